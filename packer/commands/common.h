// What the commands of satchel share: the exit statuses, the one-line error,
// the warnings said after a pack, and the checks of words and numbers.
#pragma once

#include <string>

namespace satchel::commands {

constexpr int EXIT_REFUSED = 1;  // the work could not be done; nothing was left behind
constexpr int EXIT_USAGE = 2;    // the command line was wrong

// Every error is one line on standard error: "satchel: ..." or, for what a
// command itself says, "satchel COMMAND: ...".  Returns status.
int error(const std::string& command, int status, const std::string& message);

// Warnings about a pack: said once the launcher is written, beside the
// summary, so that a refusal stays the one line it is.
void warn(const std::string& message);
void print_warnings();

// "" when argv[1] is a command or an option of satchel itself; else the
// message, which suggests the closest command: one at most two edits away, or
// one that the word begins ("ext" for extract).
std::string check_command(const std::string& word);

// A value that must be a whole number in [low, high]; "" or the message.
std::string whole_number(const std::string& option, const std::string& text, long low, long high,
                         const std::string& meaning, int* out);

}  // namespace satchel::commands
