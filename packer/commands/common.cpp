#include "packer/commands/common.h"

#include "packer/completions.h"
#include "packer/utf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace satchel::commands {

int error(const std::string& command, int status, const std::string& message) {
    std::fflush(stdout);
    // Escaped here once more, so that no name reaches the terminal raw from
    // any message (escaping leaves what it made unchanged).
    std::fprintf(stderr, "satchel%s%s: %s\n", command.empty() ? "" : " ", command.c_str(),
                 satchel::bytes_for_display(message).c_str());
    return status;
}

namespace {
const char* const COMMANDS[] = {"pack", "list", "verify", "extract", "help", "completions"};
std::vector<std::string> pending_warnings;
}  // namespace

void warn(const std::string& message) { pending_warnings.push_back(message); }
void print_warnings() {
    for (const std::string& w : pending_warnings) std::fprintf(stderr, "satchel pack: warning: %s\n", w.c_str());
    pending_warnings.clear();
}

std::string check_command(const std::string& word) {
    if (word == "-h" || word == "--help" || word == "--version") return "";
    if (word.empty() || word[0] == '-')
        return "unknown option '" + satchel::bytes_for_display(word) +
               "'; satchel itself takes --help or --version, else a command: pack, list, verify or extract";
    std::string closest;
    std::size_t best = 3;
    for (const char* c : COMMANDS) {
        if (word == c) return "";
        std::size_t d = satchel::edit_distance(word, c);
        bool prefix = word.size() >= 2 && std::string(c).rfind(word, 0) == 0;
        if (prefix) d = std::min<std::size_t>(d, 2);
        if (d < best) {
            best = d;
            closest = c;
        }
    }
    return "unknown command '" + satchel::bytes_for_display(word) +
           "'; the commands are pack, list, verify, extract, help and completions" +
           (closest.empty() ? "" : " (did you mean '" + closest + "'?)");
}

std::string whole_number(const std::string& option, const std::string& text, long low, long high,
                         const std::string& meaning, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = text.empty() ? 0 : std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high)
        return option + " '" + satchel::bytes_for_display(text) + "': " + meaning + " is a whole number from " +
               std::to_string(low) + " to " + std::to_string(high);
    *out = int(v);
    return "";
}

}  // namespace satchel::commands
