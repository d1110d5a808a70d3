// satchel list FILE: the records of a launcher or of attached data.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/inspect.h"

#include <memory>

namespace satchel::commands {

Command add_list(CLI::App& app) {
    struct Options {
        satchel::InspectOptions inspect;
        std::string file;
    };
    auto o = std::make_shared<Options>();
    CLI::App* list = app.add_subcommand("list", "list the records of a launcher or attached data");
    list->allow_extras();
    list->add_option("FILE", o->file, "a launcher of either target, or an attached-data file");
    list->add_flag("--human,-H", o->inspect.human, "sizes in KiB, MiB and GiB (default: bytes)");
    list->add_flag("--json", o->inspect.json, "one JSON document instead of the text (default: text)");
    list->add_flag("--quiet,-q", o->inspect.quiet, "accepted for symmetry; list shows no progress line");
    list->footer("Prints what the file is, the launcher's configuration (spec, company, product, versions;\n"
                 "for windows-x64 also description, copyright, subsystem, icon and signature), the frame's window and\n"
                 "checksum flag, the fixed arguments and variables the child is given, one line per record\n"
                 "as it is read (size, crc, name; the entry, which the launcher runs, marked '*'), then the\n"
                 "totals.  Names are shown with control characters escaped (\\x0A); --json gives the same\n"
                 "as one JSON document: {\"file\", \"kind\", \"configuration\": {...}, \"fixed_args\",\n"
                 " \"fixed_env\", \"records\": [{\"name\", \"size\", \"crc\", \"entry\"}], \"entry\",\n"
                 " \"frame\": {\"window\", \"checksum\", \"compressed\"}, \"totals\": {\"files\", \"bytes\",\n"
                 " \"compressed\"}} with crc as 8 hexadecimal digits.");
    return {list, [o] {
                if (o->file.empty())
                    return error("list", EXIT_USAGE, "FILE is needed: the launcher or attached-data file to read");
                return satchel::list_command(o->file, o->inspect);
            }};
}

}  // namespace satchel::commands
