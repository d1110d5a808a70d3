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
    std::string copyright;               // windows-x64 LegalCopyright; empty: none
    // The output's file name for the version resource's OriginalFilename, and
    // the sign that InternalName is the product: the user's own launchers
    // have both, the shipped build neither (empty).
    std::string original_filename;
    std::string version;
    std::string file_version;
    std::string product_version;
    std::string icon;                    // windows-x64: an .ico file, empty for the default icon
    // For the child: arguments between argument 0 and the caller's, and
    // NAME=VALUE variables, both as the user wrote them ({APP}, {{, }}).
    std::vector<std::string> fixed_args;
    std::vector<std::string> fixed_env;
    // How a start finds the files it may reuse: "crc", the checksum of each
    // file at every start, or "stamp", a start stamp that lets a start whose
    // files are as the last complete one left them skip the payload.
    std::string reuse = "crc";
    // What a launcher of the user's own does beyond unpacking and running
    // (the launcher's SETTING_* options); none of it for the shipped build.
    bool error_window = false;
    bool prune = false;
    bool decode_ahead = false;
    std::uint32_t keep_versions = 0;  // unpacks of the product kept; 0: every one
    // Whether the launcher carries a settings block at all.
    bool has_settings() const { return error_window || prune || decode_ahead || keep_versions != 0; }
};

// The name of the start stamp in a target directory (the launcher's
// STAMP_NAME): no file of a payload that keeps a stamp may take it.
inline constexpr char16_t STAMP_FILE_NAME[] = u".satchel-stamp";
// The files a launcher that keeps a record of its unpack has in its target
// directory besides the payload's (the launcher's RECORD_NAME,
// RECORD_NEW_NAME and LOCK_NAME).
inline constexpr char16_t RECORD_FILE_NAME[] = u".satchel-record";
inline constexpr char16_t RECORD_NEW_FILE_NAME[] = u".satchel-record.new";
inline constexpr char16_t LOCK_FILE_NAME[] = u".satchel-lock";
// The versions a launcher of the user's own keeps, its own included.
inline constexpr std::uint32_t DEFAULT_KEEP_VERSIONS = 2;

// The names of the files the launcher of config keeps for itself at the top
// of its target directory, which no file of its payload may take: in every
// build of the user's own all of them (so that a later build that keeps
// them meets no file of the application there), with --shipped those it
// uses (the stamp with --reuse stamp, the record and the lock when it
// prunes or removes versions).
std::vector<std::u16string> reserved_file_names(const LauncherConfig& config, bool user_build);

// The shipped build's values, which --shipped selects.
LauncherConfig shipped_config();

// What a launcher is without identity options: the user's own.  PRODUCT is the
// output's file name without its extension, COMPANY is empty, VERSION is
// 1.0.0.0, the spec keeps different products and versions apart, the
// version resource names the output's file, and it prunes what an earlier
// unpack left and keeps two versions.
inline constexpr char DEFAULT_SPEC[] = "{CACHE_DIR}\\{PRODUCT}\\app-{VERSION}";
inline constexpr char DEFAULT_VERSION[] = "1.0.0.0";
LauncherConfig user_config(const std::string& output_file_name);

// The output's file name without ".exe" in any letter case ("Editor-Setup.exe"
// is "Editor-Setup"); every other dot stays ("plug-1.1", "tool.v2.linux"), and
// a name that is only ".exe" is kept whole.
std::string product_from_file_name(const std::string& file_name);

bool is_known_target(const std::string& target);

// The four numbers of a version as package managers write it: two to four
// decimal numbers of at most 65535 each, zero-filled ("1.2" is 1.2.0.0),
// optionally followed by a pre-release or build part that begins with '-',
// '+', '~' or a letter and holds only letters, digits and ". - + ~ _"
// ("0.28.2-beta" is 0.28.2.0, "7.0.0-dev.20260707.2" is 7.0.0.0).  Nothing
// when the text cannot be mapped so.
std::optional<std::array<std::uint16_t, 4>> parse_version(const std::string& text);

// A version as the user may write it: a tag's leading 'v' or 'V' goes
// ("v1.2.3" is 1.2.3), numbers only are completed to four
// ("1.2.3" is "1.2.3.0", "1.2" is "1.2.0.0"); anything else, a pre-release
// part included, is returned unchanged, to be used whole as text (and
// parse_version then says whether it is a version).
std::string complete_version(const std::string& text);

// The text with the spec tokens that stand for build configuration values
// ({COMPANY}, {PRODUCT}, {VERSION}, {FILE_VERSION}, {PRODUCT_VERSION},
// matched ignoring case) replaced by those values; the other tokens are kept.
std::string expand_config_tokens(const std::string& spec, const LauncherConfig& config);

// Where the summary says a launcher unpacks: the spec with the configuration's
// values put in, in the target's own form (a linux-x64 launcher takes every
// '\\' of its spec for '/', so it is shown with '/').
std::string shown_target_directory(const LauncherConfig& config);

// Whether a file name ends in ".exe", in any letter case.
bool ends_with_exe(const std::string& name);

// One-line warnings about a spec that packs but is likely not what was meant:
// a literal version in it while --version is given (version_given), a
// relative one, a '..' level.  None for a spec that is fine.
std::vector<std::string> spec_warnings(const LauncherConfig& config, bool version_given);

// Where a spec the Linux launcher takes as relative would lead: "C:\apps\x"
// has a drive letter, which Linux does not have, so the launcher makes
// "C:/apps/x" below the directory it is started from.  Returns "" for a spec
// without a drive letter, else that relative path.
std::string linux_drive_letter_path(const std::string& spec);

// Checks every value before anything is built: UTF-8 text with no control
// character (C0, DEL, C1) and no format character (utf.h) in any, versions of
// the form A.B.C.D.  Returns "" or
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

// What a spec's form makes the launcher do, judged by the launcher's own scan
// of it (dirspec/scan.h).  The problem is "" for a spec whose every brace is
// part of a known token.  Else it names the spec and what is wrong, and the
// outcome says what the launcher does: it stops at its start on a token it
// does not know (or a name too long for any), and reads the other forms its
// own way: "{a{HOME}\z" as "{HOME}\z" (the "{a" dropped), "{TEMP}\x{abc" as
// "{TEMP}\x", "{TEMP}\a}b" with its '}' as a character.  What depends on
// values known only at start (lengths, folders) is not judged here.
struct SpecCheck {
    std::string problem;
    std::string outcome;
};
SpecCheck check_spec(const std::string& spec);

}  // namespace satchel
