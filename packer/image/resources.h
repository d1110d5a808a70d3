// resources.h: the executable resources of a windows-x64 launcher, written
// by the packer itself as the bytes of a PE resource section.
#pragma once

#include "packer/config.h"

#include <cstdint>
#include <string>

namespace satchel {

// The resource section of a launcher, to be placed at relative virtual
// address rva (data entries hold addresses):
//   - the application manifest (type 24, id 1): longPathAware, asInvoker,
//     common controls 6, and the supported Windows versions;
//   - the version resource (type 16, id 1): CompanyName, ProductName,
//     FileDescription, FileVersion and ProductVersion from the configuration,
//     for the user's own launchers also InternalName (the product) and
//     OriginalFilename (the output's file name), LegalCopyright when given,
//     and the numeric file and product versions;
//   - the icon group (type 14, id 1) and its images (type 3, ids 1..n), from
//     config.icon or the default icon.
// All in language 0x409, US English.  Returns "" with *section set, or a
// message for the user.
std::string build_windows_resources(const LauncherConfig& config, std::uint32_t rva, std::string* section);

// The manifest text.
const char* manifest_text();

}  // namespace satchel
