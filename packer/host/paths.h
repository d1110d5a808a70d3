// paths.h: UTF-8 paths for std::filesystem, and back.  A narrow string given
// to std::filesystem directly is read in the ANSI code page on Windows, so
// every path the packer holds (UTF-8) goes through these.  (Apart from
// host.h so that <filesystem>, and std::quoted with it, stays out of files
// that do not need it.)
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace satchel::host {

inline std::filesystem::path fs_path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string utf8(const std::filesystem::path& p) {
    std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace satchel::host
