// link.h: turning attached data and a build configuration into a launcher.
#pragma once

#include <string>

namespace satchel {

struct LauncherConfig {
    std::string target = "windows-x64";  // or linux-x64
    std::string spec;                    // UTF-8; stored as UTF-16
    std::string company;
    std::string product;
    std::string description;
    std::string version;
    std::string file_version;
    std::string product_version;
    std::string icon;  // windows-x64: an .ico file, empty for the default icon
};

LauncherConfig shipped_config();

// Links a launcher for config.target around the attached data in the file
// attached_data_path (header, frame and trailing bytes, used unchanged) and
// writes it to output.  The output appears whole or not at all.  Returns an
// empty string on success, else a message for the user.
std::string link_launcher(const LauncherConfig& config, const std::string& attached_data_path,
                          const std::string& output);

// Directory holding libsatchel_launcher.a and libzstd.a for a target.
std::string launcher_library_dir(const std::string& target);

bool is_known_target(const std::string& target);

}  // namespace satchel
