// satchel help [COMMAND]: the help of satchel, or of one of its commands.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"

#include <cstdio>
#include <memory>

namespace satchel::commands {

Command add_help(CLI::App& app) {
    auto help_topic = std::make_shared<std::string>();
    CLI::App* help = app.add_subcommand("help", "the help of satchel, or of a command");
    help->add_option("COMMAND", *help_topic, "pack, list, verify, extract or completions");
    return {help, [&app, help, help_topic] {
                if (help_topic->empty()) {
                    std::printf("%s",
                                app.get_formatter()->make_help(&app, "satchel", CLI::AppFormatMode::Normal).c_str());
                    return 0;
                }
                for (CLI::App* c : app.get_subcommands([help](CLI::App* c) { return c != help; }))
                    if (*help_topic == c->get_name()) {
                        std::printf("%s", c->help("satchel").c_str());
                        return 0;
                    }
                std::string e = check_command(*help_topic);
                return error("help", EXIT_USAGE,
                             e.empty() ? "'help' is this command; 'satchel help' shows satchel's help" : e);
            }};
}

}  // namespace satchel::commands
