/*
 * Turns an application directory into the ordered list of files to pack, or into a message saying
 * what cannot be packed. collect_tree checks the root and the entry, walks the tree depth first,
 * then sorts the result so that the entry leads and the rest follow in byte order. A Walk carries
 * the settings and the growing result through the recursion. Errors are strings, empty for
 * success, and the first one ends the work. Names are checked level by level before conversion to
 * UTF-16, while clashes of letter case need the whole list and so come last.
 */
#include "tools/payload/tree.h"

#include "launcher/limits.h"
#include "tools/utf.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <locale.h>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace satchel {

namespace {

constexpr std::size_t NAME_UNITS_MAX = NAME_CHARS - 1;  // a record name without its terminator

struct Walk {
    std::string app_dir;        // as given, for messages
    std::string app_real;       // canonical, to decide whether a link stays inside
    bool windows = false;
    std::vector<std::pair<std::string, SourceFile>> found;  // sort key, file
};

std::string quoted(const std::string& host_path) { return "'" + bytes_for_display(host_path) + "'"; }

std::string errno_text(int e) { return std::strerror(e); }

bool is_device_name(const std::string& component) {
    // Windows opens a device for these, whatever the extension: "nul.txt" is NUL.
    std::string base = component.substr(0, component.find('.'));
    while (!base.empty() && base.back() == ' ') base.pop_back();
    for (char& c : base) c = char(std::toupper(static_cast<unsigned char>(c)));
    static const std::set<std::string> devices = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
    if (devices.count(base)) return true;
    return base.size() == 4 && (base.rfind("COM", 0) == 0 || base.rfind("LPT", 0) == 0) &&
           base[3] >= '1' && base[3] <= '9';
}

// Checks one level of a name as the host spells it.
std::string check_component(const Walk& w, const std::string& shown, const std::string& component) {
    // This test protects add_file, which dereferences the conversion of the same component without
    // checking it.
    if (!utf8_to_utf16(component))
        return quoted(shown) + ": the name is not valid UTF-8, so it has no UTF-16 form for the launcher";
    if (component.find('\\') != std::string::npos)
        return quoted(shown) + ": the name holds '\\', which the launcher reads as a directory separator";
    if (component.find(':') != std::string::npos)
        return quoted(shown) + ": the name holds ':', which a record name may not hold";
    if (w.windows) {
        // The unsigned type matters: as signed chars, the bytes of a non-ASCII name would be
        // negative and pass for control characters.
        for (unsigned char c : component)
            if (c < 0x20 || std::strchr("<>\"|?*", c))
                return quoted(shown) + ": the name holds a character Windows does not allow in file names";
        if (is_device_name(component))
            return quoted(shown) + ": Windows reserves this name for a device";
        if (component.back() == '.' || component.back() == ' ')
            return quoted(shown) + ": Windows drops a trailing dot or space, so the name would change";
    }
    return "";
}

// Builds the sort key of a path. With '/' (0x2F) as separator, a.txt would sort before a/b because
// '.' is 0x2E; with '\0' a/b comes first, and the contents of a directory stay together.
std::string join_key(const std::vector<std::string>& components) {
    std::string key;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) key += '\0';  // below every byte a component can hold: parents sort first
        key += components[i];
    }
    return key;
}

// The record is named after components, while its bytes are to be read from read_path; the two
// differ for a symbolic link. Each component must have passed check_component.
std::string add_file(Walk& w, const std::vector<std::string>& components, const std::string& shown,
                     const std::string& read_path, std::uint64_t size) {
    SourceFile f;
    f.path = read_path;
    f.shown = shown;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i) f.name += u'\\';
        f.name += *utf8_to_utf16(components[i]);
    }
    // Separators count too: bin\app.exe is 11 units.
    if (f.name.size() > NAME_UNITS_MAX)
        return quoted(shown) + ": the name is " + std::to_string(f.name.size()) +
               " UTF-16 units long; a record name holds at most " + std::to_string(NAME_UNITS_MAX);
    f.size = size;
    w.found.emplace_back(join_key(components), std::move(f));
    return "";
}

// A symbolic link counts as the regular file it leads to, if that lies inside APP_DIR.
std::string add_link(Walk& w, const std::vector<std::string>& components, const std::string& shown,
                     const std::string& host_path) {
    // realpath follows the whole chain of links and returns memory from malloc, hence free as the
    // deleter.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(host_path.c_str(), nullptr), &std::free);
    if (!real)
        return quoted(shown) + ": a symbolic link that leads nowhere (" + errno_text(errno) + ")";
    std::string target = real.get();
    // The '/' keeps siblings out: for /srv/app, /srv/app/x is inside and /srv/app2/x is not. Both
    // paths are canonical, so a link on the way to APP_DIR itself does not upset the comparison.
    if (target.rfind(w.app_real + "/", 0) != 0)
        return quoted(shown) + ": a symbolic link to " + quoted(target) +
               ", outside the application directory";
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return quoted(shown) + ": " + errno_text(errno);
    // Because the walk does not descend through links, a link to a parent directory cannot send it
    // round in circles.
    if (S_ISDIR(st.st_mode))
        return quoted(shown) + ": a symbolic link to a directory; only links to regular files are followed";
    if (!S_ISREG(st.st_mode))
        return quoted(shown) + ": a symbolic link to something that is not a regular file";
    return add_file(w, components, shown, target, std::uint64_t(st.st_size));
}

// components is a stack holding the path from the root to the current item, pushed and popped
// around each one, so the caller gets it back unchanged. The listing is read whole and closed
// before descending, so one directory is open at a time however deep the tree. An empty directory
// adds nothing.
std::string walk_directory(Walk& w, const std::string& host_dir, const std::string& shown_dir,
                           std::vector<std::string>& components) {
    DIR* dir = ::opendir(host_dir.c_str());
    if (!dir) return quoted(shown_dir) + ": cannot read the directory (" + errno_text(errno) + ")";
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared again after push_back, which may have changed it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        errno = 0;
    }
    // Saved at once because closedir may overwrite errno.
    int read_error = errno;
    ::closedir(dir);
    if (read_error) return quoted(shown_dir) + ": cannot read the directory (" + errno_text(read_error) + ")";
    std::sort(names.begin(), names.end());  // so that the first refusal does not depend on the listing

    for (const std::string& n : names) {
        std::string host_path = host_dir + "/" + n;
        std::string shown = shown_dir + "/" + n;
        if (std::string e = check_component(w, shown, n); !e.empty()) return e;
        components.push_back(n);
        struct stat st;
        std::string error;
        // lstat, not stat, so that a link is seen as a link and goes to add_link.
        if (::lstat(host_path.c_str(), &st) != 0) {
            error = quoted(shown) + ": " + errno_text(errno);
        } else if (S_ISDIR(st.st_mode)) {
            error = walk_directory(w, host_path, shown, components);
        } else if (S_ISREG(st.st_mode)) {
            error = add_file(w, components, shown, host_path, std::uint64_t(st.st_size));
        } else if (S_ISLNK(st.st_mode)) {
            error = add_link(w, components, shown, host_path);
        } else {
            error = quoted(shown) + ": not a regular file (" +
                    (S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISSOCK(st.st_mode) ? "a socket" : "a device") +
                    "); only regular files can be packed";
        }
        components.pop_back();
        if (!error.empty()) return error;
    }
    return "";
}

// Splits the entry as written on the command line ('/' or '\' between levels).
std::string entry_components(const std::string& entry, std::vector<std::string>* out) {
    if (entry.empty()) return "the entry is empty: name the program to run, relative to APP_DIR";
    if (entry[0] == '/' || entry[0] == '\\')
        return "entry '" + bytes_for_display(entry) + "': must be relative to APP_DIR, not begin with a separator";
    if (entry.find(':') != std::string::npos)
        return "entry '" + bytes_for_display(entry) + "': a record name may not hold ':'";
    std::string part;
    // Runs one step past the last character so that the final part is handled like the others.
    // ./bin//app.exe gives bin and app.exe, as "." and empty parts are dropped; ".." is refused
    // even where it would stay inside, as in bin/../app.exe.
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
    if (out->empty()) return "entry '" + bytes_for_display(entry) + "': names no file";
    return "";
}

// Only ASCII letters of s are folded, and to lower case, so tail must be given in lower case:
// run.BAT matches .bat.
bool ends_with_ignoring_case(const std::u16string& s, const std::u16string& tail) {
    if (s.size() < tail.size()) return false;
    for (std::size_t i = 0; i < tail.size(); ++i) {
        char16_t c = s[s.size() - tail.size() + i];
        if (c < 0x80) c = char16_t(std::tolower(c));
        if (c != tail[i]) return false;
    }
    return true;
}

// Keeps pointers into files, which must not change meanwhile. Names are compared in folded form:
// Readme.txt and README.txt both become README.TXT and are refused.
std::string check_case_collisions(const std::vector<SourceFile>& files) {
    std::map<std::u16string, const SourceFile*> by_name;
    std::map<std::u16string, const SourceFile*> directories;  // folded directory -> a file inside it
    for (const SourceFile& f : files) {
        std::u16string folded = fold_case(f.name);
        auto [it, fresh] = by_name.emplace(folded, &f);
        if (!fresh)
            return quoted(it->second->shown) + " and " + quoted(f.shown) +
                   ": the names differ only in letter case, and Windows would merge them into one file";
        // Notes each directory above the file: LIB\X\A.DLL gives LIB and LIB\X. The first file
        // seen in a directory stays as its example.
        for (std::size_t i = 0; i < folded.size(); ++i)
            if (folded[i] == u'\\') directories.emplace(folded.substr(0, i), &f);
    }
    // A file Data and a file data/x.txt clash here, because the folded directory DATA is also a
    // file's name.
    for (const auto& [folded, dir_file] : directories)
        if (auto it = by_name.find(folded); it != by_name.end())
            return quoted(it->second->shown) + " and " + quoted(dir_file->shown) +
                   ": Windows cannot hold a file and a directory whose names differ only in letter case";
    return "";
}

}  // namespace

// Folds to upper case one UTF-16 unit at a time, so length and separators stay put. Surrogates are
// left alone, since half a pair is no character. The locale is made once and does not depend on
// the process's own; if it cannot be made, only ASCII is folded.
std::u16string fold_case(const std::u16string& name) {
    static locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    std::u16string out = name;
    for (char16_t& c : out) {
        if (c < 0x80)
            c = char16_t(std::toupper(c));
        else if (unicode && (c < 0xD800 || c > 0xDFFF))
            c = char16_t(::towupper_l(wint_t(c), unicode));
    }
    return out;
}

// files is replaced only after the walk and the entry have passed, but the Windows checks at the
// end can still fail with it filled, so its content counts only on success.
std::string collect_tree(const std::string& app_dir_as_given, const std::string& entry, const std::string& target,
                         std::vector<SourceFile>* files) {
    std::string app_dir = app_dir_as_given;
    while (app_dir.size() > 1 && app_dir.back() == '/') app_dir.pop_back();  // "app/" shows as "app/x"
    Walk w;
    w.app_dir = app_dir;
    w.windows = target == "windows-x64";
    struct stat st;
    if (::stat(app_dir.c_str(), &st) != 0)
        return "application directory " + quoted(app_dir) + ": " + errno_text(errno);
    if (!S_ISDIR(st.st_mode)) return "application directory " + quoted(app_dir) + ": not a directory";
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(app_dir.c_str(), nullptr), &std::free);
    if (!real) return "application directory " + quoted(app_dir) + ": " + errno_text(errno);
    w.app_real = real.get();
    if (w.app_real == "/") w.app_real.clear();  // so that "/" + path is inside

    std::vector<std::string> entry_parts;
    if (std::string e = entry_components(entry, &entry_parts); !e.empty()) return e;
    std::string entry_shown = app_dir;
    for (const std::string& p : entry_parts) entry_shown += "/" + p;
    // lstat tells a missing entry from a link that leads nowhere. For a link, the stat that
    // follows refills st, so the regular-file test looks at the target.
    if (::lstat(entry_shown.c_str(), &st) != 0)
        return "entry " + quoted(entry_shown) + ": " + errno_text(errno);
    if (S_ISLNK(st.st_mode) && ::stat(entry_shown.c_str(), &st) != 0)
        return "entry " + quoted(entry_shown) + ": a symbolic link that leads nowhere";
    if (!S_ISREG(st.st_mode))
        return "entry " + quoted(entry_shown) + ": not a regular file; the entry is the program the launcher runs";

    std::vector<std::string> components;
    if (std::string e = walk_directory(w, app_dir, app_dir, components); !e.empty()) return e;

    std::string entry_key = join_key(entry_parts);
    // The entry compares below everything else, and the rest go by key. With entry bin/app.exe,
    // the order becomes bin/app.exe, a.txt, bin/x.dll.
    std::stable_sort(w.found.begin(), w.found.end(), [&](const auto& a, const auto& b) {
        bool a_entry = a.first == entry_key, b_entry = b.first == entry_key;
        if (a_entry != b_entry) return a_entry;
        return a.first < b.first;
    });
    // lstat can accept a spelling the walk did not find, such as APP.EXE for app.exe on a
    // case-insensitive host file system.
    if (w.found.empty() || w.found.front().first != entry_key)
        return "entry " + quoted(entry_shown) + ": not found below the application directory";
    files->clear();
    for (auto& [key, f] : w.found) files->push_back(std::move(f));

    if (w.windows) {
        const SourceFile& first = files->front();
        if (ends_with_ignoring_case(first.name, u".bat") || ends_with_ignoring_case(first.name, u".cmd"))
            return "entry " + quoted(first.shown) +
                   ": a .bat or .cmd entry would have its arguments parsed by the command interpreter; "
                   "run a program that starts it instead";
        if (std::string e = check_case_collisions(*files); !e.empty()) return e;
    }
    return "";
}

}  // namespace satchel
