// config.h: the build configuration of one launcher, as the packer takes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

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
    // How a start finds the files it may reuse: "crc", the checksum of each
    // file at every start, or "stamp", a start stamp that lets a start whose
    // files are as the last complete one left them skip the payload.
    std::string reuse = "crc";
};

// The name of the start stamp in a target directory (the launcher's
// STAMP_NAME): no file of a payload that keeps a stamp may take it.
inline constexpr char16_t STAMP_FILE_NAME[] = u".satchel-stamp";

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

// Checks every value before anything is built: UTF-8 text, versions of the
// form A.B.C.D, no control characters in the resource strings.  Returns "" or
// a message naming the option.
std::string validate_config(const LauncherConfig& config);

// Checks that the launcher can expand the spec: every token known, every '{'
// closed, no stray '}'.  Returns "" or a message naming the spec.
std::string check_spec(const std::string& spec);

}  // namespace satchel
