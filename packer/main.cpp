// satchel: builds launchers that carry an application, and inspects them.
// main picks the command; each command, in packer/commands/, declares its
// options and runs.
#include "packer/commands/commands.h"
#include "packer/commands/common.h"
#include "packer/completions.h"
#include "packer/host/host.h"
#include "packer/interrupt.h"
#include "packer/tree/digest.h"
#include "packer/utf.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <string>
#include <vector>

#ifndef SATCHEL_VERSION
// Used when the build defines no version. It has to be a string literal, because the version flag
// joins it to "satchel " by literal concatenation.
#define SATCHEL_VERSION "0"
#endif

using namespace satchel::commands;

namespace {

// CLI11's message for a parse error, as one line that names the option.
std::string parse_error_text(const CLI::ParseError& e) {
    // Works on the wording of CLI11's messages, since the exception is taken here only as text. A
    // message that fits none of the patterns below is still reported, escaped and on one line, so
    // a different wording costs clarity but loses no error.
    std::string what = e.what();
    const std::string extras = "The following arguments were not expected: ";
    if (what.rfind(extras, 0) == 0)
        return "unknown option or unexpected argument: " + satchel::bytes_for_display(what.substr(extras.size()));
    // Done before any escaping: a line break left in the text would otherwise show up as an escape
    // sequence in the middle of the message.
    std::replace(what.begin(), what.end(), '\n', ' ');
    // "--level: 1 required N missing" and "--entry: At Most 1 required but received 2"
    std::size_t colon = what.find(": ");
    // Only messages that begin with an option name are rewritten. Finding a colon also proves that
    // the text is not empty, so what[0] can be read.
    if (colon != std::string::npos && what[0] == '-') {
        std::string option = what.substr(0, colon), rest = what.substr(colon + 2);
        const std::string required = "1 required ", missing = " missing", at_most = "At Most 1 required but received ";
        // For "--level: 1 required N missing", rest is "1 required N missing", 20 characters;
        // taking off the 11 in front and the 8 behind leaves "N", and the result is "--level needs
        // a value (N)". The size test keeps the two fixed parts from overlapping and makes sure
        // that something stands between them.
        if (rest.rfind(required, 0) == 0 && rest.size() > required.size() + missing.size() &&
            rest.compare(rest.size() - missing.size(), missing.size(), missing) == 0)
            return satchel::bytes_for_display(option) + " needs a value (" +
                   rest.substr(required.size(), rest.size() - required.size() - missing.size()) + ")";
        // "--entry: At Most 1 required but received 2" becomes "--entry is given 2 times; it takes
        // one value"; what follows the fixed words is the count.
        if (rest.rfind(at_most, 0) == 0)
            return satchel::bytes_for_display(option) + " is given " + rest.substr(at_most.size()) +
                   " times; it takes one value";
    }
    return satchel::bytes_for_display(what);
}

}  // namespace

int main(int system_argc, char** system_argv) {
    // The arguments in UTF-8 on every system (Windows: from the wide command line).
    std::vector<std::string> arguments = satchel::host::arguments(system_argc, system_argv);
    std::vector<char*> pointers;
    for (std::string& a : arguments) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    int argc = int(arguments.size());
    char** argv = pointers.data();
    if (argc < 2)
        return error("", EXIT_USAGE, "a command is needed: pack, list, verify or extract ('satchel --help' says more)");
    if (argv[1] == std::string(satchel::TREE_DIGEST_OPTION))  // for the CMake package's build step
        return satchel::tree_digest_command({argv + 2, argv + argc});
    if (std::string e = check_command(argv[1]); !e.empty()) return error("", EXIT_USAGE, e);

    // Named here, so that the usage lines say "satchel" and not the path the
    // packer was started by (satchel.exe with its whole directory on Windows).
    CLI::App app{"satchel: ship an application as one executable that unpacks and runs it", "satchel"};
    app.set_version_flag("--version", "satchel " SATCHEL_VERSION);
    app.require_subcommand(1);
    app.footer("Run 'satchel COMMAND --help' for the options of a command.\n"
               "Exit status: 0 done, 1 refused or failed, 2 a wrong command line, 128 + N stopped by\n"
               "signal N (130 Ctrl+C, 143 SIGTERM; on Windows 0xC000013A), with what it made removed.");

    // Each command declares its options on app, in the order of the help.
    const std::vector<Command> commands = {add_pack(app),    add_list(app), add_verify(app),
                                           add_extract(app), add_help(app), add_completions(app)};
    auto active = [&]() -> std::string {
        for (const Command& c : commands)
            if (c.subcommand->parsed()) return c.subcommand->get_name();
        return "";
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return error(active(), EXIT_USAGE, parse_error_text(e));
    }
    std::string command = active();
    // From here on an interrupt stops the command at its next look, which
    // removes what it made and exits with interrupt_exit_status().
    satchel::catch_interrupts();
    for (const Command& cmd : commands)
        if (CLI::App* c = cmd.subcommand; c->parsed() && !c->remaining().empty()) {
            // A misspelt option gets the closest one named ("--entrypoint": "--entry").
            std::string word = c->remaining()[0], suggestion;
            if (word.size() > 1 && word[0] == '-') {
                std::vector<std::string> names;
                for (const CLI::Option* o : c->get_options()) {
                    for (const std::string& n : o->get_lnames()) names.push_back("--" + n);
                    for (const std::string& n : o->get_snames()) names.push_back("-" + n);
                }
                suggestion = satchel::closest_word(word.substr(0, word.find('=')), names);
            }
            return error(command, EXIT_USAGE,
                         "unknown option or unexpected argument '" + satchel::bytes_for_display(word) + "'" +
                             (suggestion.empty() ? "" : "; did you mean '" + suggestion + "'?") + " ('satchel " +
                             command + " --help' lists the options)");
        }
    for (const Command& c : commands)
        if (c.subcommand->parsed()) return c.run();
    return error("", EXIT_USAGE, "a command is needed: pack, list, verify or extract ('satchel --help' says more)");
}
