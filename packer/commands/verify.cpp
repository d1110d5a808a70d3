// satchel verify FILE: decodes everything and checks each record's crc.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/inspect.h"

#include <memory>

namespace satchel::commands {

Command add_verify(CLI::App& app) {
    struct Options {
        satchel::InspectOptions inspect;
        std::string file;
    };
    auto o = std::make_shared<Options>();
    CLI::App* verify = app.add_subcommand("verify", "decode everything and check each record's crc");
    verify->allow_extras();
    verify->add_option("FILE", o->file, "a launcher of either target, or an attached-data file");
    verify->add_flag("--quiet,-q", o->inspect.quiet, "no progress line");
    verify->footer("Exits with 1 and names the first record that does not match its crc or does not decode.");
    return {verify, [o] {
                if (o->file.empty())
                    return error("verify", EXIT_USAGE, "FILE is needed: the launcher or attached-data file to read");
                return satchel::verify_command(o->file, o->inspect);
            }};
}

}  // namespace satchel::commands
