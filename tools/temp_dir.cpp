/*
 * Creates a uniquely named scratch directory under TMPDIR, or /tmp when that is unset or empty,
 * and removes it with its contents on destruction.
 */
#include "tools/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace satchel {

TempDir::TempDir() {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/satchel-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data())) path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace satchel
