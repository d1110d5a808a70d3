#include "packer/tree/tree.h"

#include "launcher/limits.h"
#include "packer/host/host.h"
#include "packer/completions.h"
#include "packer/host/paths.h"
#include "packer/tree/entry_kind.h"
#include "packer/utf.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

namespace satchel {

namespace fs = std::filesystem;

namespace {

// read_records refuses a name with more units than this, so a longer one has to be refused while
// packing.
constexpr std::size_t NAME_UNITS_MAX = NAME_CHARS - 1;  // a record name without its terminator

struct Walk {
    fs::path app_real;                 // canonical, to decide whether a link stays inside
    bool windows = false;
    // excludes and leave_out point into the caller's TreeOptions, which must outlive the walk.
    const std::vector<ExcludePattern>* excludes = nullptr;
    const std::set<std::string>* leave_out = nullptr;
    std::vector<fs::path> walking;     // canonical directories from APP_DIR down to the current one
    std::vector<std::pair<std::string, SourceFile>> found;  // sort key, file
    std::vector<std::string> problems;
    // collect_tree looks the entry up here, so that an entry the walk has already complained about
    // is not also reported as not found.
    std::set<std::string> troubled;    // relative paths ('/') that have a problem of their own
    std::uint64_t excluded = 0;
    std::vector<bool> exclude_used;    // per pattern: whether it matched something
    std::string entry_refused;         // the entry's relative path, when it was refused before the walk
};

// Names come from the file system and may hold anything; bytes_for_display escapes control
// characters and malformed bytes, so a name cannot break a message into two lines.
std::string in_quotes(const std::string& host_path) {
    return "'" + bytes_for_display(host::shown_path(host_path)) + "'";
}

// Records a problem without stopping the walk. An entry that is a dangling link, for example, is
// refused before the walk and met again by add_link; the comparison with entry_refused keeps the
// second message out.
void problem(Walk& w, const std::string& rel, std::string message) {
    if (rel == w.entry_refused) return;  // said already, in the entry's own terms
    w.problems.push_back(std::move(message));
    w.troubled.insert(rel);
}

// Checks one level of a name as the host spells it.
std::string check_component(const Walk& w, const std::string& shown, const std::string& component) {
    // This test has to pass before add_file sees the name, because add_file dereferences the
    // result of utf8_to_utf16 without looking at it.
    if (!utf8_to_utf16(component))
        return in_quotes(shown) + ": the name is not valid UTF-8, so it has no UTF-16 form for the launcher";
    // A single file called 'a\b' would otherwise get the same record name as a file b in a
    // directory a.
    if (component.find('\\') != std::string::npos)
        return in_quotes(shown) + ": the name holds '\\', which the launcher reads as a directory separator";
    if (component.find(':') != std::string::npos)
        return in_quotes(shown) + ": the name holds ':', which a record name may not hold";
    if (w.windows) {
        // The bytes are taken as unsigned: where char is signed, the bytes of a non-ASCII UTF-8
        // character would be negative and count as below 0x20.
        for (unsigned char c : component)
            if (c < 0x20 || std::strchr("<>\"|?*", c))
                return in_quotes(shown) + ": the name holds a character Windows does not allow in file names";
        if (is_windows_device_name(component))
            return in_quotes(shown) + ": Windows reserves this name for a device";
        // back() needs a component that is not empty. A name such as "notes." would arrive on
        // Windows as "notes".
        if (component.back() == '.' || component.back() == ' ')
            return in_quotes(shown) + ": Windows drops a trailing dot or space, so the name would change";
    }
    return "";
}

std::string join(const std::vector<std::string>& components, char separator) {
    std::string key;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) key += separator;
        key += components[i];
    }
    return key;
}

// The sort key: '\0' between levels is below every byte a component can hold,
// so parents sort first.
std::string join_key(const std::vector<std::string>& components) { return join(components, '\0'); }

// Expects components that have each passed check_component. For a file reached through a link,
// read_path is where the link leads, while the record name and shown keep the place where the link
// was found.
void add_file(Walk& w, const std::vector<std::string>& components, const std::string& shown,
              const std::string& read_path, std::uint64_t size) {
    SourceFile f;
    f.path = read_path;
    f.shown = shown;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) f.name += u'\\';
        f.name += *utf8_to_utf16(components[i]);
    }
    // The limit applies to the whole relative path, so it can be tested only once the levels are
    // joined. It counts UTF-16 units: a character above U+FFFF takes two.
    if (f.name.size() > NAME_UNITS_MAX)
        return problem(w, join(components, '/'),
                       in_quotes(shown) + ": the name is " + std::to_string(f.name.size()) +
                           " UTF-16 units long; a record name holds at most " + std::to_string(NAME_UNITS_MAX));
    f.size = size;
    // The key is built from the UTF-8 components, not from f.name, so the order is that of the
    // UTF-8 bytes.
    w.found.emplace_back(join_key(components), std::move(f));
}

// Compares whole path components, so /srv/app2 is not inside /srv/app as a plain string prefix
// would suggest. The root itself does not count as inside, and both paths must be canonical for
// the answer to mean anything.
bool inside(const fs::path& real, const fs::path& root) {
    auto r = real.begin(), p = root.begin();
    for (; p != root.end(); ++p, ++r)
        if (r == real.end() || *r != *p) return false;
    return r != real.end();
}

// Declared ahead because add_link and walk_directory call each other.
void walk_directory(Walk& w, const fs::path& real_dir, const std::string& shown_dir,
                    std::vector<std::string>& components);

// A symbolic link counts as what it leads to, if that lies inside APP_DIR: a
// regular file is packed as that file, a directory as that directory.
void add_link(Walk& w, std::vector<std::string>& components, const std::string& shown, const fs::path& host_path) {
    std::string rel = join(components, '/');
    std::string real;
    if (std::string e = host::real_path(host::utf8(host_path), &real); !e.empty())
        return problem(w, rel, in_quotes(shown) + ": a symbolic link that leads nowhere (" + e + ")");
    fs::path target = host::fs_path(real);
    // A link to APP_DIR itself passes here on purpose: APP_DIR is the first element of w.walking,
    // so the test below reports it as a loop, not as a link to the outside.
    if (target != w.app_real && !inside(target, w.app_real))
        return problem(w, rel,
                       in_quotes(shown) + ": a symbolic link to " + in_quotes(real) +
                           ", outside the application directory (--exclude '" + bytes_for_display(rel) +
                           "' leaves it out)");
    host::FileStatus st;
    if (std::string e = host::file_status(real, true, &st); !e.empty())
        return problem(w, rel, in_quotes(shown) + ": " + e);
    if (st.kind == host::FileKind::directory) {
        // Only directories on the current path count, so a link to a sibling directory is packed a
        // second time under the link's name. If a/x leads to b and b/y leads to a, the walk enters
        // a, then b through x, and stops at y because a is still in w.walking.
        if (std::find(w.walking.begin(), w.walking.end(), target) != w.walking.end())
            return problem(w, rel,
                           in_quotes(shown) + ": a symbolic link to " + in_quotes(real) +
                               ", a directory that holds the link itself, so the tree would never end");
        // Reads from the target but keeps the link's shown path and components, so record names
        // and exclude patterns below it go by the link's place in the tree.
        return walk_directory(w, target, shown, components);
    }
    if (st.kind != host::FileKind::regular)
        return problem(w, rel, in_quotes(shown) + ": a symbolic link to something that is not a regular file");
    add_file(w, components, shown, real, st.size);
}

// real_dir must be canonical, since add_link compares link targets with what is pushed on
// w.walking. components is one vector shared by the whole recursion: each level pushes a name,
// pops it again, and leaves it as it was on return.
void walk_directory(Walk& w, const fs::path& real_dir, const std::string& shown_dir,
                    std::vector<std::string>& components) {
    std::vector<std::string> names;
    // Returns before anything is pushed on w.walking, so there is nothing to undo.
    if (std::string e = host::list_directory(host::utf8(real_dir), &names); !e.empty())
        return problem(w, join(components, '/'), in_quotes(shown_dir) + ": cannot read the directory (" + e + ")");
    std::sort(names.begin(), names.end());  // messages in the same order on every file system

    w.walking.push_back(real_dir);
    for (const std::string& n : names) {
        fs::path host_path = real_dir / host::fs_path(n);
        std::string path = host::utf8(host_path);
        std::string shown = shown_dir + "/" + n;
        components.push_back(n);
        std::string rel = join(components, '/');
        host::FileStatus ls;
        if (std::string error = host::file_status(path, false, &ls); !error.empty()) {
            problem(w, rel, in_quotes(shown) + ": " + error);
        } else {
            bool link = ls.kind == host::FileKind::link;
            host::FileStatus target;  // a link that leads nowhere is refused below, unless excluded
            // A link to a directory counts as a directory when patterns are matched. The second
            // status call is made only for links.
            bool directory = ls.kind == host::FileKind::directory ||
                             (link && host::file_status(path, true, &target).empty() &&
                              target.kind == host::FileKind::directory);
            // Tested before the patterns, so that a path left out here neither marks a pattern as
            // used nor adds to the excluded count.
            if (w.leave_out->count(rel)) {
                // not the tree's: said nowhere, counted nowhere
            } else if (mark_matches(*w.excludes, rel, directory, &w.exclude_used)) {
                // An excluded directory counts once, whatever it holds, because it is never
                // entered.
                ++w.excluded;
            } else if (std::string e = check_component(w, shown, n); !e.empty()) {
                problem(w, rel, e);  // nothing below a name that has no record form
            } else if (link) {
                add_link(w, components, shown, host_path);
            } else if (ls.kind == host::FileKind::directory) {
                // host_path is canonical without another real_path call: real_dir is canonical and
                // n is not a link.
                walk_directory(w, host_path, shown, components);
            } else if (ls.kind == host::FileKind::regular) {
                add_file(w, components, shown, path, ls.size);
            } else {
                problem(w, rel, in_quotes(shown) + ": not a regular file (" + host::kind_name(ls.kind) +
                                    "); only regular files can be packed");
            }
        }
        // Every branch above must reach this line; a continue or return inside the loop would
        // leave n in the path of the names that follow.
        components.pop_back();
    }
    w.walking.pop_back();
}

// Splits the entry as written on the command line ('/' or '\' between levels).
std::string entry_components(const std::string& entry, std::vector<std::string>* out) {
    if (entry.empty()) return "the entry is empty: name the program to run, relative to APP_DIR";
    if (entry[0] == '/' || entry[0] == '\\')
        return "entry '" + bytes_for_display(entry) + "': must be relative to APP_DIR, not begin with a separator";
    // This also refuses a path with a drive letter, such as C:\app.exe.
    if (entry.find(':') != std::string::npos)
        return "entry '" + bytes_for_display(entry) + "': a record name may not hold ':'";
    std::string part;
    // Runs one step past the last character so that the final part is closed like the others.
    // "bin//./app.exe" gives "bin" and "app.exe": empty and "." parts are dropped.
    for (std::size_t i = 0; i <= entry.size(); ++i) {
        if (i == entry.size() || entry[i] == '/' || entry[i] == '\\') {
            if (part == "..")
                return "entry '" + bytes_for_display(entry) + "': a '..' component would leave APP_DIR";
            if (!part.empty() && part != ".") out->push_back(part);
            part.clear();
        } else {
            part += entry[i];
        }
    }
    // Reached by an entry such as "." or "./", whose parts were all dropped.
    if (out->empty()) return "entry '" + bytes_for_display(entry) + "': names no file";
    return "";
}

// Only s is lowered, so tail must be given in lower case. The test against 0x80 keeps the argument
// of tolower within the range it accepts.
bool ends_with_ignoring_case(const std::u16string& s, const std::u16string& tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char16_t c = s[s.size() - tail.size() + i];
        if (c < 0x80) c = char16_t(std::tolower(c));
        if (c != tail[i]) return false;
    }
    return true;
}

// The maps hold pointers into files, which must not change while this runs.
void check_case_collisions(const std::vector<SourceFile>& files, std::vector<std::string>* problems) {
    std::map<std::u16string, const SourceFile*> by_name;
    std::map<std::u16string, const SourceFile*> directories;  // folded directory -> a file inside it
    for (const SourceFile& f : files) {
        std::u16string folded = fold_case(f.name);
        // emplace keeps the first file of a name, so three files that fold to one name give two
        // messages, both naming the first.
        auto [it, fresh] = by_name.emplace(folded, &f);
        if (!fresh)
            problems->push_back(in_quotes(it->second->shown) + " and " + in_quotes(f.shown) +
                                ": the names differ only in letter case, and Windows would merge them into one file");
        // Records each directory above the file: BIN\SUB\A.TXT enters BIN and BIN\SUB. Any file
        // inside will do for the message, so the first one stays.
        for (std::size_t i = 0; i < folded.size(); ++i)
            if (folded[i] == u'\\') directories.emplace(folded.substr(0, i), &f);
    }
    for (const auto& [folded, dir_file] : directories)
        if (auto it = by_name.find(folded); it != by_name.end())
            problems->push_back(in_quotes(it->second->shown) + " and " + in_quotes(dir_file->shown) +
                                ": Windows cannot hold a file and a directory whose names differ only in letter case");
}

// The pattern that leaves out the entry or one of the directories above it.
const ExcludePattern* entry_exclusion(const std::vector<ExcludePattern>& excludes,
                                      const std::vector<std::string>& parts) {
    // Tests each level from the top, because the walk does not enter an excluded directory and
    // would never reach the entry in it. For bin/app.exe it tries "bin" as a directory, then
    // "bin/app.exe" as a file.
    std::string rel;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        rel += (i ? "/" : "") + parts[i];
        if (const ExcludePattern* p = first_match(excludes, rel, i + 1 < parts.size())) return p;
    }
    return nullptr;
}

}  // namespace

bool is_windows_device_name(const std::string& component) {
    // Cuts at the first dot, not the last, so "nul.tar.gz" gives "nul"; the spaces dropped next
    // make "nul .txt" the same device.
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (devices.count(base)) return true;
    if (base.rfind("COM", 0) != 0 && base.rfind("LPT", 0) != 0) return false;
    // What follows the three letters must be exactly one digit: "COM" leaves nothing and "COM10"
    // leaves two characters, so both are ordinary names.
    std::string digit = base.substr(3);
    // One ASCII digit, or a superscript one, two or three: U+00B9, U+00B2, U+00B3,
    // two bytes each in UTF-8.
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
           digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// The result has as many units as the name, since each unit is replaced by one unit; surrogates
// are passed on singly.
std::u16string fold_case(const std::u16string& name) {
    std::u16string out = name;
    for (char16_t& c : out) c = host::upper_case(c);
    return out;
}

// "; did you mean 'bin/app.exe'?" for an entry that is not there: at most
// three files of the tree whose path, or whose last level, is a few edits
// from the entry's, the closest first; "" when none is that close.
std::string closest_files(const std::vector<std::pair<std::string, SourceFile>>& found,
                          const std::vector<std::string>& entry_parts) {
    const std::string wanted = join(entry_parts, '/');
    const std::string wanted_name = entry_parts.empty() ? wanted : entry_parts.back();
    const std::size_t most = std::max<std::size_t>(2, wanted_name.size() / 3);
    std::vector<std::pair<std::size_t, std::string>> near;
    for (const auto& [key, f] : found) {
        std::string rel = utf16_to_utf8(f.name).value_or(std::string());
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const std::string name = rel.substr(rel.rfind('/') + 1);
        std::size_t d = std::min(edit_distance(wanted, rel), edit_distance(wanted_name, name));
        if (d <= most) near.emplace_back(d, rel);
    }
    std::stable_sort(near.begin(), near.end());
    if (near.size() > 3) near.resize(3);
    std::string out;
    for (std::size_t i = 0; i < near.size(); ++i)
        out += std::string(i == 0 ? "; did you mean " : i + 1 == near.size() ? " or " : ", ") + "'" +
               bytes_for_display(near[i].second) + "'";
    return out.empty() ? out : out + "?";
}

TreeResult collect_tree(const std::string& app_dir_as_given, const std::string& entry, const TreeOptions& options) {
    TreeResult result;
    std::string app_dir = app_dir_as_given;
    while (app_dir.size() > 1 && app_dir.back() == '/') app_dir.pop_back();  // "app/" shows as "app/x"
    Walk w;
    w.windows = options.target == "windows-x64";
    w.excludes = &options.excludes;
    w.leave_out = &options.leave_out;
    w.exclude_used.assign(options.excludes.size(), false);
    host::FileStatus st;
    std::string error = host::file_status(app_dir, true, &st);
    if (!error.empty() || st.kind != host::FileKind::directory) {
        result.problems.push_back("application directory " + in_quotes(app_dir) + ": " +
                                  (!error.empty() ? error : "not a directory"));
        return result;
    }
    std::string app_real;
    if (std::string re = host::real_path(app_dir, &app_real); !re.empty()) {
        result.problems.push_back("application directory " + in_quotes(app_dir) + ": " + re);
        return result;
    }
    w.app_real = host::fs_path(app_real);

    std::vector<std::string> entry_parts;
    std::string entry_shown = app_dir;
    std::size_t entry_missing = std::size_t(-1);  // the problem that says the entry is not there
    if (std::string e = entry_components(entry, &entry_parts); !e.empty()) {
        w.problems.push_back(e);
    } else {
        for (const std::string& p : entry_parts) entry_shown += "/" + p;
        host::FileStatus link_st, target_st;
        std::string lec = host::file_status(entry_shown, false, &link_st);
        std::string tec = host::file_status(entry_shown, true, &target_st);
        if (const ExcludePattern* p = entry_exclusion(options.excludes, entry_parts)) {
            w.problems.push_back("entry " + in_quotes(entry_shown) + ": --exclude '" + bytes_for_display(p->text()) +
                                 "' leaves out the program the launcher runs");
        } else if (!lec.empty()) {
            std::error_code ec;
            if (fs::symlink_status(host::fs_path(entry_shown), ec).type() == fs::file_type::not_found)
                entry_missing = w.problems.size();
            w.problems.push_back("entry " + in_quotes(entry_shown) + ": " + lec);
        } else if (link_st.kind == host::FileKind::link && !tec.empty()) {
            w.problems.push_back("entry " + in_quotes(entry_shown) + ": a symbolic link that leads nowhere");
        } else if (!tec.empty() || target_st.kind != host::FileKind::regular) {
            w.problems.push_back("entry " + in_quotes(entry_shown) +
                                 ": not a regular file; the entry is the program the launcher runs");
        }
    }
    bool entry_ok = w.problems.empty();
    if (!entry_ok) w.entry_refused = join(entry_parts, '/');

    std::vector<std::string> components;
    walk_directory(w, w.app_real, app_dir, components);
    result.excluded = w.excluded;
    result.exclude_used = w.exclude_used;

    std::string entry_key = join_key(entry_parts);
    std::stable_sort(w.found.begin(), w.found.end(), [&](const auto& a, const auto& b) {
        bool a_entry = a.first == entry_key, b_entry = b.first == entry_key;
        if (a_entry != b_entry) return a_entry;
        return a.first < b.first;
    });
    bool entry_found = !w.found.empty() && w.found.front().first == entry_key;
    if (entry_missing < w.problems.size()) w.problems[entry_missing] += closest_files(w.found, entry_parts);
    for (auto& [key, f] : w.found) result.files.push_back(std::move(f));
    if (entry_ok && !entry_found && !w.troubled.count(join(entry_parts, '/')))
        w.problems.push_back("entry " + in_quotes(entry_shown) + ": not found below the application directory");

    if (entry_found) {
        const SourceFile& first = result.files.front();
        std::string read_error, kind;
        if (w.windows &&
            (ends_with_ignoring_case(first.name, u".bat") || ends_with_ignoring_case(first.name, u".cmd")))
            w.problems.push_back("entry " + in_quotes(first.shown) +
                                 ": a .bat or .cmd entry would have its arguments parsed by the command "
                                 "interpreter; run a program that starts it instead");
        else if (kind = check_entry_kind(first.path, options.target, &read_error); !read_error.empty())
            w.problems.push_back("entry " + in_quotes(first.shown) + ": cannot read it (" + read_error + ")");
        else if (!kind.empty())
            w.problems.push_back("entry " + in_quotes(first.shown) + ": " + kind);
    }
    if (w.windows) check_case_collisions(result.files, &w.problems);
    result.problems = std::move(w.problems);
    if (!result.problems.empty()) result.files.clear();
    return result;
}

}  // namespace satchel
