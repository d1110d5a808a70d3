/*
 * Creates a temporary directory on construction and deletes it on destruction, discarding the
 * error code of the removal.
 */
#include "packer/temp_dir.h"

#include "packer/host/host.h"
#include "packer/host/paths.h"

#include <filesystem>

namespace satchel {

TempDir::TempDir() { path_ = host::make_temp_dir(&error_); }

TempDir::~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(host::fs_path(path_), ec);
}

}  // namespace satchel
