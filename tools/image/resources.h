// resources.h: the executable resources of a windows-x64 launcher.
#pragma once

#include "tools/config.h"

#include <string>

namespace satchel {

// Writes a resource script and the files it names into dir:
//   - the application manifest: longPathAware, asInvoker, common controls 6,
//     and the supported Windows versions;
//   - the version resource: CompanyName, ProductName, FileDescription,
//     FileVersion and ProductVersion from the configuration, and the numeric
//     file and product versions;
//   - the icon group, from config.icon or the default icon.
// Returns the script's path, or an empty string with *error set.
std::string write_windows_resources(const LauncherConfig& config, const std::string& dir, std::string* error);

// The manifest text.
const char* manifest_text();

}  // namespace satchel
