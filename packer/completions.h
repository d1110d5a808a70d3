// completions.h: shell completion scripts for satchel, made from the options
// the command line itself defines, so that they never fall behind it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace satchel {

struct CompletedOption {
    std::vector<std::string> names;   // "--entry", "-e"
    std::vector<std::string> values;  // the values it takes, when they are few ("windows-x64", "linux-x64")
};

struct CompletedCommand {
    std::string name;                 // "pack"
    std::vector<CompletedOption> options;
    std::vector<std::string> words;   // what it takes in place of files ("bash", "powershell" for completions)
};

// The shells a script is made for.
inline const std::vector<std::string> COMPLETION_SHELLS = {"bash", "powershell"};

// The script for a shell of COMPLETION_SHELLS that completes the commands,
// their options and the values of those that take few; other arguments
// complete as file names.  Commands complete for "satchel" and "satchel.exe".
std::string completion_script(const std::string& shell, const std::vector<CompletedCommand>& commands);

// The Levenshtein distance of two words: insertions, deletions and
// substitutions of one byte.
std::size_t edit_distance(const std::string& a, const std::string& b);

// The closest of the candidates to a misspelt word: one at most two edits
// away, one the word begins with ("--entrypoint" for "--entry"), or one that
// begins with the word (three characters at least); "" when none is close.
std::string closest_word(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace satchel
