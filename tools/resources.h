// resources.h: the executable resources of a windows-x64 launcher.
#pragma once

#include "tools/link.h"

#include <string>

namespace satchel {

// Writes a resource script (manifest, version resource, icon group) and the
// files it names into dir.  Returns the script's path, or an empty string
// with *error set.
std::string write_windows_resources(const LauncherConfig& config, const std::string& dir,
                                    std::string* error);

}  // namespace satchel
