// satchel: builds launchers that carry an application, and inspects them.
#include "tools/link.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"satchel: ship an application as one executable"};
    app.set_version_flag("--version", "satchel 0.1.0");
    app.require_subcommand(1);

    satchel::LauncherConfig config = satchel::shipped_config();
    std::string attached_data;
    std::string output;
    bool quiet = false;
    CLI::App* pack = app.add_subcommand("pack", "build a launcher");
    pack->add_option("--attached-data", attached_data,
                     "link a launcher around attached data made elsewhere, unchanged")
        ->required();
    pack->add_option("--output,-o", output, "the launcher to write")->required();
    pack->add_option("--target", config.target, "windows-x64 (default) or linux-x64")
        ->check(CLI::IsMember({"windows-x64", "linux-x64"}));
    pack->add_option("--spec", config.spec, "directory spec of the target directory");
    pack->add_option("--company", config.company, "COMPANY value");
    pack->add_option("--product", config.product, "PRODUCT value");
    pack->add_option("--description", config.description, "file description (windows-x64)");
    pack->add_option("--version", config.version, "VERSION value");
    pack->add_option("--file-version", config.file_version, "FILE_VERSION value");
    pack->add_option("--product-version", config.product_version, "PRODUCT_VERSION value");
    pack->add_flag("--quiet,-q", quiet, "no progress output");

    CLI11_PARSE(app, argc, argv);

    if (pack->parsed()) {
        std::string error = satchel::link_launcher(config, attached_data, output);
        if (!error.empty()) {
            std::fprintf(stderr, "satchel: %s\n", error.c_str());
            return 1;
        }
        return 0;
    }
    return 0;
}
