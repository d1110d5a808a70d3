// config.h: the build configuration of one launcher, as the packer takes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace satchel {

struct LauncherConfig {
    std::string target = "windows-x64";  // or linux-x64
    std::string spec;                    // UTF-8 here; UTF-16 in the launcher
    std::string company;
    std::string product;
    std::string description;             // windows-x64 version resource
    std::string version;
    std::string file_version;
    std::string product_version;
    std::string icon;                    // windows-x64: an .ico file, empty for the default icon
    // For the child: arguments between argument 0 and the caller's, and
    // NAME=VALUE variables, both as the user wrote them ({APP}, {{, }}).
    std::vector<std::string> fixed_args;
    std::vector<std::string> fixed_env;
};

// The shipped build's values: what every option defaults to.
LauncherConfig shipped_config();

bool is_known_target(const std::string& target);

// "A.B.C.D", four decimal numbers of at most 65535 each.
std::optional<std::array<std::uint16_t, 4>> parse_version(const std::string& text);

// A version as the user may write it, completed to four numbers: "1.2.3" is
// "1.2.3.0" and "1.2" is "1.2.0.0"; anything else is returned unchanged (and
// parse_version then says whether it is a version).
std::string complete_version(const std::string& text);

// Where a spec the Linux launcher takes as relative would lead: "C:\apps\x"
// has a drive letter, which Linux does not have, so the launcher makes
// "C:/apps/x" below the directory it is started from.  Returns "" for a spec
// without a drive letter, else that relative path.
std::string linux_drive_letter_path(const std::string& spec);

// Checks every value before anything is built: UTF-8 text with no control
// character (C0, DEL, C1) in any, versions of the form A.B.C.D.  Returns "" or
// a message naming the option.
std::string validate_config(const LauncherConfig& config);

// Checks the fixed arguments and variables: UTF-8 text whose braces are
// {APP}, {{ or }}, each at most 32767 UTF-16 units, at most 65535 of each;
// every variable NAME=VALUE with a name of its own that the launcher does not
// set itself (ZORBEL_ONEFILE_*, ZORBEL_ORIGINAL_ARGV0; for windows-x64 names
// are compared ignoring letter case).  Returns "" or a message naming the option.
std::string check_fixed(const LauncherConfig& config);

// The record name a fixed argument names when it is "{APP}\NAME" (or
// "{APP}/NAME"), with '\' between levels; "" for any other argument.
std::u16string fixed_argument_record(const std::string& argument);

// Checks that the launcher can expand the spec: every token known, every '{'
// closed, no stray '}'.  Returns "" or a message naming the spec.
std::string check_spec(const std::string& spec);

}  // namespace satchel
