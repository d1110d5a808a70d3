// satchel extract FILE DIR: unpacks the files without running anything.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/inspect.h"

#include <memory>

namespace satchel::commands {

Command add_extract(CLI::App& app) {
    struct Options {
        satchel::InspectOptions inspect;
        std::string file, extract_dir;
    };
    auto o = std::make_shared<Options>();
    CLI::App* extract = app.add_subcommand("extract", "unpack the files without running anything");
    extract->allow_extras();
    extract->add_option("FILE", o->file, "a launcher of either target, or an attached-data file");
    extract->add_option("DIR", o->extract_dir, "where the files go");
    extract->add_flag("--quiet,-q", o->inspect.quiet, "no progress line");
    extract->footer("Files land below DIR as the launcher writes them below its target directory: a file\n"
                    "that already has the record's size and crc is left alone.  Extract never follows a\n"
                    "symbolic link below DIR: a level or a file that is one, or anything at a record's\n"
                    "path that is not a regular file, is refused; a file it could not finish is removed.");
    return {extract, [o] {
                if (o->file.empty())
                    return error("extract", EXIT_USAGE, "FILE is needed: the launcher or attached-data file to read");
                if (o->extract_dir.empty()) return error("extract", EXIT_USAGE, "DIR is needed: where the files go");
                return satchel::extract_command(o->file, o->extract_dir, o->inspect);
            }};
}

}  // namespace satchel::commands
