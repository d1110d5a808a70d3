// exclude.h: the --exclude patterns, matched against paths relative to APP_DIR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace satchel {

// One pattern over a relative path with '/' between levels, matched against
// the whole path (not just its last level):
//   *        any run of characters within one level (no '/')
//   ?        one character other than '/'
//   **       any run of characters across levels; "**/" also matches no level
//   a trailing '/'   the pattern matches directories only
// '\' separates levels as '/' does (a record name cannot hold a '\').
// For example "**/*.pyc" matches "a.pyc" and "x/y/a.pyc"; "tests/" matches the
// directory tests at the top and so everything below it; "doc/*.txt" matches
// "doc/a.txt" but not "doc/x/a.txt".  A pattern is compared byte by byte, so
// any UTF-8 character matches itself and '?' one byte of it.
class ExcludePattern {
public:
    explicit ExcludePattern(std::string text);
    bool matches(std::string_view relative, bool is_directory) const;
    const std::string& text() const { return text_; }

private:
    std::string text_;     // as given, for messages
    std::string glob_;     // without the trailing '/' and any leading "./"
    bool directory_only_ = false;
};

// "" or why the pattern cannot match anything (empty, absolute, a '..' level).
std::string check_exclude_pattern(const std::string& text);

// Whether any pattern matches; every pattern that does is marked in used
// (one flag per pattern).
bool mark_matches(const std::vector<ExcludePattern>& patterns, std::string_view relative, bool is_directory,
                  std::vector<bool>* used);

// Whether the patterns leave out a file at this relative path ('/' or '\'
// between levels), itself or through a directory above it; the patterns that
// do are marked in used.  A file that is not there yet is judged by its name.
bool excludes_file(const std::vector<ExcludePattern>& patterns, std::string relative, std::vector<bool>* used);

// The first pattern that matches, or nullptr.
const ExcludePattern* first_match(const std::vector<ExcludePattern>& patterns, std::string_view relative,
                                  bool is_directory);

}  // namespace satchel
