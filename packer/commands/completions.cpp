// satchel completions SHELL: a completion script of every command and option.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/completions.h"
#include "packer/utf.h"

#include <algorithm>
#include <cstdio>
#include <memory>

namespace satchel::commands {

Command add_completions(CLI::App& app) {
    auto shell = std::make_shared<std::string>();
    CLI::App* completions = app.add_subcommand("completions", "a shell completion script for bash or powershell");
    completions->add_option("SHELL", *shell, "bash or powershell");
    completions->footer("bash:        satchel completions bash > ~/.local/share/bash-completion/completions/satchel\n"
                        "PowerShell:  satchel completions powershell | Out-String | Invoke-Expression\n"
                        "             (in your $PROFILE)");
    return {completions, [&app, completions, shell] {
                if (std::find(satchel::COMPLETION_SHELLS.begin(), satchel::COMPLETION_SHELLS.end(), *shell) ==
                    satchel::COMPLETION_SHELLS.end())
                    return error("completions", EXIT_USAGE,
                                 shell->empty() ? "SHELL is needed: bash or powershell"
                                                : "'" + satchel::bytes_for_display(*shell) +
                                                      "': the shells are bash and powershell");
                const std::vector<CLI::App*> commands = app.get_subcommands([](CLI::App*) { return true; });
                std::vector<satchel::CompletedCommand> words;
                for (CLI::App* c : commands) {
                    satchel::CompletedCommand cc{c->get_name(), {}, {}};
                    for (const CLI::Option* o : c->get_options()) {
                        if (o->get_positional()) continue;
                        satchel::CompletedOption co;
                        for (const std::string& n : o->get_lnames()) co.names.push_back("--" + n);
                        for (const std::string& n : o->get_snames()) co.names.push_back("-" + n);
                        if (o->check_lname("target")) co.values = {"windows-x64", "linux-x64"};
                        cc.options.push_back(co);
                    }
                    // help takes the name of any other command
                    if (c->get_name() == "help")
                        for (CLI::App* other : commands)
                            if (other != c) cc.words.push_back(other->get_name());
                    if (c == completions) cc.words = satchel::COMPLETION_SHELLS;
                    words.push_back(cc);
                }
                std::printf("%s", satchel::completion_script(*shell, words).c_str());
                return 0;
            }};
}

}  // namespace satchel::commands
