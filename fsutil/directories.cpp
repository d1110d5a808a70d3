// directories.cpp: the directories above a file, created top-down on demand.
//
// known_directories remembers every directory the platform has confirmed
// (created now, or already there), exactly as it was spelled, so further files
// in it cost no system call.  Entry 0 is the user's profile folder ({HOME}),
// placed before anything else is looked at: the walk upwards stops there and
// never tries to create it.  A drive designator ("C:") is never handed to the
// platform either.
#include "fsutil/directories.h"

#include "launcher/report.h"
#include "dirspec/spec.h"

char16 target_path[PATH_CHARS];

namespace {

char16* known_directories[KNOWN_DIRECTORIES_MAX];
std::size_t known_lengths[KNOWN_DIRECTORIES_MAX];  // of each entry, in units
int known_count = 0;
// The entries by their lengths modulo LENGTH_CLASSES, newest first, so that
// a path is compared only with the entries of its own class: class_newest
// holds the newest entry of each class and older_in_class the next older
// one of each entry, as entry number + 1 (0 ends a class).  The levels of
// one deep path all differ in length, so each class holds few of them.
constexpr std::size_t LENGTH_CLASSES = 256;
int class_newest[LENGTH_CLASSES];
int older_in_class[KNOWN_DIRECTORIES_MAX];

// The expansion of {HOME}; it outlives the first call so that a profile
// folder whose copy could not be recorded is still recognised there.
char16 home[PATH_CHARS];

std::size_t length_of(const char16* path) {
    std::size_t n = 0;
    while (path[n]) ++n;
    return n;
}

bool is_drive(const char16* path) { return path[0] != 0 && path[1] == u':' && path[2] == 0; }

// A copy that cannot be made is not recorded: the directory still exists,
// it only costs a system call the next time.
void remember(const char16* path, std::size_t length) {
    if (known_count >= KNOWN_DIRECTORIES_MAX) return;
    char16* copy = platform::_wcsdup(path);
    if (!copy) return;
    known_lengths[known_count] = length;
    known_directories[known_count] = copy;
    int& newest = class_newest[length % LENGTH_CLASSES];
    older_in_class[known_count] = newest;
    newest = ++known_count;
}

// Entry 0.  False when its copy could not be made; the list then stays
// empty, and the next call tries again.
bool seed_home() {
    if (!expand_spec(home, u"{HOME}", PATH_CHARS)) spec_expand_failed(u"{HOME}");
    remember(home, length_of(home));
    return known_count > 0;
}

// The last backslash after the first unit (a backslash there is a root, not
// a separator); 0 when there is none.
std::size_t last_separator(const char16* path, std::size_t length) {
    for (std::size_t i = length; i > 1; --i)
        if (path[i - 1] == u'\\') return i - 1;
    return 0;
}

// The directory made, or found there already; remembered when seeded.
bool make_directory(const char16* path, std::size_t length, bool seeded) {
    if (!platform::CreateDirectoryW(path) &&
        platform::GetLastError() != platform::ERROR_ALREADY_EXISTS)
        return false;
    // Only behind {HOME}: entry 0 is always the profile folder.
    if (seeded) remember(path, length);
    return true;
}

// ensure_directory, for a path of `length` units.
bool ensure_directory_of_length(const char16* path, std::size_t length) {
    bool seeded = known_count > 0 || seed_home();
    if (!seeded && platform::wcscmp(path, home) == 0) return true;
    // Newest first: the files of one directory come one after another.  The
    // lengths first: the levels of one path share all but their last units.
    for (int e = class_newest[length % LENGTH_CLASSES]; e != 0; e = older_in_class[e - 1])
        if (known_lengths[e - 1] == length && platform::wcscmp(path, known_directories[e - 1]) == 0) return true;
    if (is_drive(path)) return true;
    return make_directory(path, length, seeded);
}

}  // namespace

bool ensure_directory(const char16* path) { return ensure_directory_of_length(path, length_of(path)); }

// Each level is the path cut at one more backslash, so one working copy
// serves the whole walk: going up writes a terminator over a separator, going
// down puts the separator back.  The calls are those of the plain recursion
//   ensure(parent) || (walk(parent), ensure(parent))
// in the same order, without a stack frame (and a path copy) per level.
void ensure_parent_directories(const char16* path) {
    char16 work[PATH_CHARS];
    std::size_t length = 0;
    for (; path[length]; ++length) {
        if (length + 1 >= PATH_CHARS) abort_launcher();
        work[length] = path[length];
    }
    work[length] = 0;

    // Up: one level per refusal, until a level is there (known, a drive,
    // created or already existing) or there is no level above.
    std::size_t missing = 0;
    for (;;) {
        std::size_t cut = last_separator(work, length);
        if (cut == 0) break;
        work[cut] = 0;
        if (ensure_directory_of_length(work, cut)) {
            work[cut] = u'\\';  // back to the lowest refused level
            break;
        }
        length = cut;
        ++missing;
    }

    // Down: every refused level once more, top first; results are not looked
    // at (a level still missing shows up as the failure of the file's open).
    while (missing > 0) {
        // A level this walk found missing on its way up: neither {HOME},
        // nor a drive, nor known, so only made.
        make_directory(work, length, known_count > 0 || seed_home());
        if (--missing == 0) break;
        work[length] = u'\\';
        while (work[length]) ++length;
    }
}

void ensure_target_parents() { ensure_parent_directories(target_path); }

void forget_known_directories() {
    for (int i = 0; i < known_count; ++i) {
        platform::free(known_directories[i]);
        class_newest[known_lengths[i] % LENGTH_CLASSES] = 0;
    }
    known_count = 0;
}
