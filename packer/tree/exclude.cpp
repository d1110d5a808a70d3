/*
 * Decides which relative paths the patterns leave out. The constructor normalises a pattern once,
 * so matching compares '/'-separated text against a recursive glob. The lookups over a pattern
 * list all go through matches(); those that take used only ever set flags, so marks add up over
 * calls.
 */
#include "packer/tree/exclude.h"

#include <algorithm>

namespace satchel {

namespace {

// Backtracking glob match of p against s; '*' stops at '/', "**" does not.
bool glob(std::string_view p, std::string_view s) {
    while (!p.empty()) {
        if (p.substr(0, 2) == "**") {
            std::string_view rest = p.substr(2);
            // "**/" may stand for no level at all: "**/x" matches "x".
            if (!rest.empty() && rest[0] == '/' && glob(rest.substr(1), s)) return true;
            for (std::size_t i = 0; i <= s.size(); ++i)
                if (glob(rest, s.substr(i))) return true;
            return false;
        }
        if (p[0] == '*') {
            std::string_view rest = p.substr(1);
            for (std::size_t i = 0; i <= s.size(); ++i) {
                if (glob(rest, s.substr(i))) return true;
                if (i < s.size() && s[i] == '/') break;
            }
            return false;
        }
        if (s.empty()) return false;
        if (p[0] == '?' ? s[0] == '/' : p[0] != s[0]) return false;
        p.remove_prefix(1);
        s.remove_prefix(1);
    }
    return s.empty();
}

}  // namespace

// glob_ is copied from text_, not from the moved-from parameter, which relies on text_ being
// declared first.
ExcludePattern::ExcludePattern(std::string text) : text_(std::move(text)), glob_(text_) {
    // Separators are unified before the stripping, so ".\doc\" becomes "doc" for directories only.
    std::replace(glob_.begin(), glob_.end(), '\\', '/');
    while (glob_.rfind("./", 0) == 0) glob_.erase(0, 2);
    while (!glob_.empty() && glob_.back() == '/') {
        directory_only_ = true;
        glob_.pop_back();
    }
}

bool ExcludePattern::matches(std::string_view relative, bool is_directory) const {
    if (directory_only_ && !is_directory) return false;
    return glob(glob_, relative);
}

std::string check_exclude_pattern(const std::string& given) {
    std::string text = given, why;
    std::replace(text.begin(), text.end(), '\\', '/');
    // Slashes alone are caught here, ahead of the test for a leading '/'. The '..' test wraps the
    // text in slashes to find whole levels: "../x" is refused, "a..b" is not.
    if (text.empty() || text.find_first_not_of('/') == std::string::npos)
        why = "an empty pattern matches nothing";
    else if (text[0] == '/')
        why = "patterns are relative to APP_DIR, so it may not begin with '/'";
    else if (("/" + text + "/").find("/../") != std::string::npos)
        why = "a '..' level names nothing below APP_DIR";
    return why;
}

bool mark_matches(const std::vector<ExcludePattern>& patterns, std::string_view relative, bool is_directory,
                  std::vector<bool>* used) {
    bool any = false;
    // No early exit, so that each matching pattern gets its mark; used must already hold
    // patterns.size() flags.
    for (std::size_t i = 0; i < patterns.size(); ++i)
        if (patterns[i].matches(relative, is_directory)) {
            any = true;
            (*used)[i] = true;
        }
    return any;
}

bool excludes_file(const std::vector<ExcludePattern>& patterns, std::string relative, std::vector<bool>* used) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // For "a/b/c.txt" this tests "a" and "a/b" as directories, then the whole path as a file. It
    // stops at the first level that matches, so patterns matching only deeper levels stay
    // unmarked.
    for (std::size_t end = relative.find('/'); ; end = relative.find('/', end + 1)) {
        bool directory = end != std::string::npos;
        if (mark_matches(patterns, std::string_view(relative).substr(0, directory ? end : relative.size()),
                         directory, used))
            return true;
        if (!directory) return false;
    }
}

const ExcludePattern* first_match(const std::vector<ExcludePattern>& patterns, std::string_view relative,
                                  bool is_directory) {
    // The result points into the vector, so it lasts only while the vector is left unchanged.
    for (const ExcludePattern& p : patterns)
        if (p.matches(relative, is_directory)) return &p;
    return nullptr;
}

}  // namespace satchel
