// The commands of satchel.  Each declares itself and its options on the app
// (satchel's help, the help of the command and the completion scripts all
// come from those declarations) and runs when the parse has chosen it.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>

namespace satchel::commands {

struct Command {
    CLI::App* subcommand = nullptr;  // the subcommand, with the options it was given
    std::function<int()> run;  // the command, once a command line has chosen it; its exit status
};

// In the order of satchel's help.
Command add_pack(CLI::App& app);
Command add_list(CLI::App& app);
Command add_verify(CLI::App& app);
Command add_extract(CLI::App& app);
Command add_help(CLI::App& app);         // prints the help of satchel or of its other commands
Command add_completions(CLI::App& app);  // the script completes every command satchel has

}  // namespace satchel::commands
