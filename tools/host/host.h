// host.h: the packer's calls to the operating system it runs on.  CMake
// compiles one implementation: host/posix/host.cpp (Linux) or
// host/win32/host.cpp (Windows, built with mingw-w64), so that no other file
// of the packer tests the operating system.  Every string here is UTF-8;
// on Windows the implementation converts to and from UTF-16 at each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace satchel::host {

// The command line as UTF-8, argv[0] first.  On Windows it is read again
// from the wide command line (the narrow argv of the C runtime holds only
// the ANSI code page), and the console's output is switched to UTF-8 so that
// names printed later show as they are.
std::vector<std::string> arguments(int argc, char** argv);

// A UTF-8 path for std::filesystem, and back.  Narrow strings given to
// std::filesystem directly are read in the ANSI code page on Windows.
inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// The directory that holds the running packer's executable; "" when the
// system does not say.
std::string self_directory();

// Standard error is a terminal (a console on Windows, where escape sequences
// are then switched on for the progress line).
bool stderr_is_terminal();

// Interrupts (SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl+C,
// Ctrl+Break and close events) set a flag that long work polls, so that the
// usual failure path removes every partial file before the packer exits.
void catch_interrupts();
bool interrupted();

// Makes a new directory that only this user can use, below $TMPDIR or /tmp
// (on Windows below GetTempPathW), named satchel-XXXXXX.  Returns its path, or
// "" with *error saying why.
std::string make_temp_dir(std::string* error);

// A whole regular file mapped read-only.  An empty file maps to a valid
// pointer and size 0.
struct Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
std::string map_read_only(const std::string& path, Mapping* out);  // "" or what went wrong
void unmap(const Mapping& m);

}  // namespace satchel::host
