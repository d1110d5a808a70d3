// link.h: turning attached data and a build configuration into a launcher.
#pragma once

#include "tools/config.h"

#include <string>

namespace satchel {

// Links a launcher for config.target around the attached data in the file
// attached_data_path (header, frame and trailing bytes, used unchanged) and
// writes it to output.  The launcher is the prebuilt launcher library of the
// target plus one generated unit holding the configuration and, through the
// assembler's .incbin, the attached data in the read-only data; for
// windows-x64 also the resources (manifest, version, icon).  Nothing in the
// image depends on the time or on where the intermediate files were, so the
// same inputs give the same bytes.  The output appears whole or not at all.
// Returns "" on success, else a message for the user.
std::string link_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                          const std::string& output);

// Directory holding libsatchel_launcher.a and libzstd.a for a target:
// <satchel's directory>/../lib/satchel/<target>, or $SATCHEL_LIB_DIR/<target>.
std::string launcher_library_dir(const std::string& target);

// "" when output can be written (its directory exists and it is no directory).
std::string check_output(const std::string& output);

}  // namespace satchel
