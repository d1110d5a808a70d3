// platform/posix: files and directories of the target directory over Linux.
//
// Trust.  The target directory may lie below a directory that other users
// can write to (/tmp).  Another user who could prepare a level of it could
// put a program of theirs there, with the checksum of a record (CRC-32 is
// easily forged), or a link that makes the launcher overwrite a file
// elsewhere.  So a file is opened only in a directory reached level by level
// from "/" through file descriptors, each level owned by the user or root and
// writable by nobody else; a sticky level (/tmp) may be writable by others,
// since they can then neither remove nor rename what is not theirs, but the
// directory that holds the file may not, or another user could add files to
// it.  A link on the way is followed only when it is owned by the user or
// root (it lies in a level already found sound, so nobody else put it
// there), and what it names is checked the same way.  The file itself is
// opened with O_NOFOLLOW, relative to its directory's descriptor, and is
// reused only when it too is the user's or root's and writable by nobody
// else: one that another user owns or may write counts as a mismatch, and
// is replaced, never written through.  Writing by a group counts as writing
// by the user alone when the thing is the user's and the group is the
// user's private group (accounts.cpp): what a umask of 002 gives.
//
// Writing.  CREATE_ALWAYS makes an unnamed file in the directory (O_TMPFILE)
// and CloseHandle gives it the target's name: linked when the name is free,
// else linked under a fixed temporary name ".~NAME.new" and renamed over the
// name, under an flock of the directory so that concurrent launchers never
// share the temporary name.  So a file that a running program uses, or that
// another launcher checks, is never written to; launchers that unpack the
// same files at the same time each put a complete file in place; and a
// launcher killed mid-write leaves nothing (the unnamed file goes with it).
// Killed between the link and the rename it leaves one ".~NAME.new", which
// the next write of that file removes: at most one such file per file of the
// payload.  On a file system without O_TMPFILE, or where /proc is not
// mounted (the reopen and the link go through /proc/self/fd), the file is
// written in place, as on Windows (one that is not to be trusted is removed
// first and made anew).  Every file written has its mode before it has a
// name: 0777 less the umask and less write by group and others (0666 for the
// launcher's own files, which are no programs).  It is made with it; in a directory with a default ACL, which new files take in place
// of the umask, it is set again by descriptor (fchmod narrows the ACL's mask
// too).
#include "platform/posix/posix_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace posix {

namespace {

constexpr int LINKS_MAX = 40;  // as the kernel's own limit
// Directory descriptors kept open.  A test build may keep fewer, so that
// small trees fill the cache.
#ifndef SATCHEL_HELD_DIRECTORIES_MAX
#define SATCHEL_HELD_DIRECTORIES_MAX 256
#endif
constexpr std::size_t CACHED_MAX = SATCHEL_HELD_DIRECTORIES_MAX;

struct Level {
    int fd;       // O_PATH descriptor of the directory
    bool shared;  // sticky and writable by others
    bool made;    // made by this process (made_here)
    // Whether it has a default ACL, which new files take in place of the
    // umask: looked up when the first file is made in it (-1 until then).
    signed char default_acl = -1;
    // The longest name its file system takes, for a level made here: looked
    // up when the first name in it goes without a look (-1 until then, 0 if
    // it cannot be told).
    long name_max = -1;
};
struct PathHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
// The directories found sound so far, by their paths as walked ("/a/b": no
// empty or "." levels), so that the files of one directory cost one open
// each.  When full it is emptied; the descriptors handed out are used before
// the next walk.
using Levels = std::unordered_map<std::string, Level, PathHash, std::equal_to<>>;
Levels levels;
// The entries of forgotten levels, kept for the next ones with their keys'
// buffers (forget_directories_below: a host that runs the launcher's
// sequence over and over would otherwise allocate every level anew).
std::vector<Levels::node_type> spare_levels;

// The directories this process made (in walked form).  A name in one of
// them that this process has not given is not there unless another process
// put it there since: it is taken as missing without a look.  If another
// launcher did put a file there, the file is written again, and takes the
// place of that one whole, as any rewritten file does (publish_file).
std::unordered_set<std::string, PathHash, std::equal_to<>> made_here;

bool made_by_us(std::string_view path) { return made_here.find(path) != made_here.end(); }

// The names this process gave files in those directories, as one bit each
// of a fixed table, by a hash of the walked path: a bit set by another name
// only costs that name a look, so the table never grows with the tree (at
// 30,000 files about one name in 35 is looked at for nothing).
constexpr std::size_t GIVEN_BITS = std::size_t(1) << 20;
std::uint64_t given_names[GIVEN_BITS / 64];

std::size_t given_bit(std::string_view path) { return std::hash<std::string_view>{}(path) & (GIVEN_BITS - 1); }
bool maybe_given(std::string_view path) {
    std::size_t bit = given_bit(path);
    return (given_names[bit / 64] >> (bit % 64)) & 1;
}
void note_given(std::string_view path) {
    std::size_t bit = given_bit(path);
    given_names[bit / 64] |= std::uint64_t(1) << (bit % 64);
}

// The walked path of leaf in directory, in a buffer kept from call to call.
const std::string& joined(const std::string& directory, const std::string& leaf) {
    static std::string path;
    path = directory;
    if (directory != "/") path += '/';
    path += leaf;
    return path;
}

// A path with a ".." level names what another path names without it.  Once
// anything is made through one, a name may have been given under another
// path than the one it is looked for by: from then on every name is looked at.
bool made_through_parent_level = false;

bool has_parent_level(std::string_view walked) {
    for (std::size_t at = walked.find("/.."); at != std::string_view::npos; at = walked.find("/..", at + 1))
        if (at + 3 == walked.size() || walked[at + 3] == '/') return true;
    return false;
}

// A directory or file leaf made in directory (made by this process, or
// not: then nothing needs remembering).
void remember_made(bool directory_made_here, const std::string& directory, const std::string& leaf,
                   bool is_directory) {
    if (has_parent_level(directory) || leaf == "..") {
        made_through_parent_level = true;
        made_here.clear();
    } else if (is_directory && !made_through_parent_level) {
        made_here.insert(joined(directory, leaf));
    } else if (directory_made_here && !made_through_parent_level) {
        note_given(joined(directory, leaf));
    }
}

// Whether nothing can be at leaf in directory (level, if known) but what
// another process put there since this one made the directory.  A name too
// long for the file system is not free: it is looked at, and refused there
// as anywhere else, rather than when the file is given its name.
bool surely_free(Level* level, const std::string& directory, const std::string& leaf) {
    if (!level || !level->made || made_through_parent_level) return false;
    if (level->name_max < 0) {
        struct statfs fs;
        level->name_max = ::fstatfs(level->fd, &fs) == 0 && fs.f_namelen > 0 ? long(fs.f_namelen) : 0;
    }
    if (leaf.size() > std::size_t(level->name_max)) return false;
    const std::string& path = joined(directory, leaf);
    return !made_by_us(path) && !maybe_given(path);
}

uid_t user() {
    static const uid_t id = ::geteuid();  // a launcher never changes it
    return id;
}

bool owner_trusted(const struct stat& st) { return st.st_uid == user() || st.st_uid == 0; }

// Whether fd (any descriptor, O_PATH too) has an access ACL beyond its
// mode bits; one that cannot be looked up counts as there.
bool has_access_acl(int fd) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::getxattr(self, "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != EOPNOTSUPP;
}

// Whether anyone but the user may write to fd, whose status is st.  The
// group's write counts as the user's own for the user's things in the
// user's private group, unless an ACL gives it to others too (with an ACL
// the group bits are the most it gives anyone named in it).  All that is
// looked up only when a group may write.
bool others_may_write(int fd, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    return st.st_uid != user() || !is_private_group(std::uint32_t(st.st_gid)) || has_access_acl(fd);
}

// The mode of every file written: 0777 less the umask for a program (every
// unpacked file, since records carry no mode), 0666 less the umask for the
// launcher's own files; never writable by group or others.  The umask is
// read once (the launcher's one thread that makes files is the only one that
// could meet the moment it is 0).
mode_t written_mode(bool program) {
    static const mode_t mask = [] {
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mode_t((program ? 0777 : 0666) & ~mask & ~mode_t(S_IWGRP | S_IWOTH));
}

void remember(std::string_view path, int fd, bool shared) {
    if (levels.size() >= CACHED_MAX) {
        for (const auto& l : levels) ::close(l.second.fd);
        levels.clear();
    }
    if (spare_levels.empty()) {
        levels.insert_or_assign(std::string(path), Level{fd, shared, made_by_us(path)});
        return;
    }
    Levels::node_type node = std::move(spare_levels.back());
    spare_levels.pop_back();
    node.key().assign(path);
    node.mapped() = Level{fd, shared, made_by_us(path)};
    auto put = levels.insert(std::move(node));
    if (!put.inserted) {  // there already (a link's level): its entry updated
        put.position->second = Level{fd, shared, made_by_us(path)};
        spare_levels.push_back(std::move(put.node));
    }
}

// The level last found missing (walked form).  A directory made in a
// missing one is made after its parents, top-down, once the walk upwards has
// asked for the parent of every level in turn, and each of those walks meets
// the same missing level: those questions are answered from here.  Only they
// are: a level that another process has made since only sends the caller one
// level up, where the level is found made (and this forgotten).
std::string missing;

Level* known(std::string_view path) {
    auto l = levels.find(path);
    return l == levels.end() ? nullptr : &l->second;
}

// Whether a file made in the level takes the level's default ACL, in place
// of the mode it is made with less the umask; looked up once per level.
// One that cannot be looked up counts as there.
bool takes_default_acl(Level* l) {
    if (!l) return true;
    if (l->default_acl < 0) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", l->fd);
        bool has = ::getxattr(self, "system.posix_acl_default", nullptr, 0) >= 0 ||
                   (errno != ENODATA && errno != EOPNOTSUPP);
        l->default_acl = has ? 1 : 0;
    }
    return l->default_acl == 1;
}

// An absolute path in the form the walk keys its levels by, into out: "/"
// and each level after a '/', without empty or "." levels.  (".." stays a
// level: the walk opens it, so a link's ".." leads where the kernel's would.)
void walked_form(std::string_view path, std::string* out) {
    out->resize(path.size() + 1);
    char* o = out->data();
    std::size_t n = 0;
    for (std::size_t i = 0; i < path.size();) {
        while (i < path.size() && path[i] == '/') ++i;
        std::size_t start = i;
        while (i < path.size() && path[i] != '/') ++i;
        std::size_t length = i - start;
        if (length == 0 || (length == 1 && path[start] == '.')) continue;
        o[n++] = '/';
        std::memcpy(o + n, path.data() + start, length);
        n += length;
    }
    if (n == 0) o[n++] = '/';
    out->resize(n);
}

int walk(const std::string& path, bool* shared, int* links, bool ask_missing = false, bool not_known = false);

// The level of `path` (in walked form) that ends at `end`, checked below the
// directory `parent` (a descriptor of the cache; -1 for "/"); its
// descriptor, now owned by the cache, or -1 with errno set.
int step(int parent, const std::string& path, std::size_t end, bool* shared, int* links) {
    std::size_t cut = path.rfind('/', end - 1);
    std::string_view here(path.data(), parent < 0 ? 1 : end);
    static std::string name;  // used before a link's walk reuses it
    name.assign(path, cut + 1, end - cut - 1);
    int fd = parent < 0 ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)
                        : ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing.assign(here);
            errno = ENOENT;
        }
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        char target[PATH_MAX];
        ssize_t length = -1;
        int err = EACCES;  // a link another user made
        if (owner_trusted(st)) {
            length = ::readlinkat(fd, "", target, sizeof target - 1);
            err = length == 0 ? ENOENT : errno;
        }
        ::close(fd);
        if (length <= 0) {
            errno = err;
            return -1;
        }
        target[length] = 0;
        if (++*links > LINKS_MAX) {
            errno = ELOOP;
            return -1;
        }
        // A relative target starts in the link's own directory.
        std::string joined = target[0] == '/' ? std::string() : path.substr(0, cut);
        joined += '/';
        joined += target;
        std::string resolved;
        walked_form(joined, &resolved);
        int at = walk(resolved, shared, links);
        if (at < 0) return -1;
        int copy = ::fcntl(at, F_DUPFD_CLOEXEC, 0);
        if (copy < 0) return -1;
        remember(here, copy, *shared);
        return copy;
    }
    if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        errno = ENOTDIR;
        return -1;
    }
    bool others_write = others_may_write(fd, st);
    if (!owner_trusted(st) || (others_write && !(st.st_mode & S_ISVTX))) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    *shared = others_write;
    if (here == missing) missing.clear();  // made since, by another process
    remember(here, fd, *shared);
    return fd;
}

// The directory `path` (in walked form), checked level by level below the
// deepest one met before; its descriptor (owned by the cache) or -1 with
// errno set.  With ask_missing, the level last found missing is taken as
// still missing.  not_known: the caller has looked the whole path up already.
int walk(const std::string& path, bool* shared, int* links, bool ask_missing, bool not_known) {
    bool below_missing = !missing.empty() && path.compare(0, missing.size(), missing) == 0 &&
                         (path.size() == missing.size() || path[missing.size()] == '/');
    if (ask_missing && below_missing) {
        errno = ENOENT;
        return -1;
    }
    // Up from the whole path to the deepest known level: each level is the
    // path cut before one more '/'.  Below the level last found missing,
    // nothing has been walked since (that walk would have found it), so the
    // search starts above it: the files of a directory still to be made
    // each look up one level, not every level below.
    std::size_t end = path.size();
    if (not_known && end > 1) end = path.rfind('/', end - 1);
    if (below_missing) end = std::min(end, missing.rfind('/'));
    int fd = -1;
    for (;;) {
        std::string_view level(path.data(), end == 0 ? 1 : end);
        if (const Level* l = known(level)) {
            fd = l->fd;
            *shared = l->shared;
            break;
        }
        if (end == 0) break;
        end = path.rfind('/', end - 1);
    }
    if (fd < 0) {
        fd = step(-1, path, 1, shared, links);
        if (fd < 0) return -1;
        end = 0;
    }
    if (path.size() == 1) return fd;  // "/"
    // Down, one level at a time.
    while (end < path.size()) {
        std::size_t next = path.find('/', end + 1);
        if (next == std::string::npos) next = path.size();
        fd = step(fd, path, next, shared, links);
        if (fd < 0) return -1;
        end = next;
    }
    return fd;
}

// The directory's descriptor when it passes; -1 with errno otherwise.  A
// directory that is to hold files may not be writable by others at all.
// `path` is absolute and in walked form.  ask_missing: see walk.
// *level (when asked for) is its entry among the levels found sound, or
// null.
int sound_directory(const std::string& path, bool holds_files, bool ask_missing = false, Level** level = nullptr) {
    if (path.empty() || path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    bool shared = false;
    int fd = -1;
    Level* l = known(path);
    if (l) {  // the usual case: a directory met before
        fd = l->fd;
        shared = l->shared;
    } else {
        int links = 0;
        fd = walk(path, &shared, &links, ask_missing, true);
        if (level && fd >= 0) l = known(path);
    }
    if (level) *level = l;
    if (fd >= 0 && holds_files && shared) {
        errno = EACCES;
        return -1;
    }
    return fd;
}

bool separator(char16 c) { return c == u'\\' || c == u'/'; }

// A core path as an absolute Linux path cut into its directory (in walked
// form) and its last level.  False when there is no last level.  An
// absolute path takes one pass: its levels are converted one by one, the
// empty and "." ones left out.
bool split_path(const char16* path, std::string* directory, std::string* leaf) {
    std::size_t units = 0;
    while (path[units]) ++units;
    if (units == 0) return false;
    if (!separator(path[0])) {  // relative: below the working directory
        static std::string native;
        to_native_path(path, &native);
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return false;
        native = std::string(cwd) + "/" + native;
        std::size_t slash = native.rfind('/');
        leaf->assign(native, slash + 1);
        walked_form(std::string_view(native).substr(0, slash), directory);
        return !leaf->empty() && *leaf != "." && *leaf != "..";
    }
    std::size_t last = units;  // where the last level begins
    while (!separator(path[last - 1])) --last;
    // The core asks for the levels of one path one after another, each
    // sharing all but its last levels with the one before: the conversion
    // starts after the longest run of levels the last one shares with it.
    // (`ends`: the unit after each level of the last directory part, and the
    // length of its conversion there.)
    static std::u16string last_units;
    static std::string last_converted;
    static std::vector<std::pair<std::size_t, std::size_t>> ends;
    auto shared_to = [&](std::size_t k) {
        std::size_t e = ends[k].first;
        // A level of this path ends there too, and all before it is the same.
        return e < last && separator(path[e]) && std::memcmp(path, last_units.data(), e * sizeof(char16)) == 0;
    };
    std::size_t kept = 0;  // levels of `ends` that still hold
    if (!ends.empty() && shared_to(0)) {
        std::size_t low = 0, high = ends.size() - 1;  // shared_to(low) holds
        while (low < high) {
            std::size_t mid = (low + high + 1) / 2;
            if (shared_to(mid)) low = mid;
            else high = mid - 1;
        }
        kept = low + 1;
    }
    std::size_t i = kept ? ends[kept - 1].first : 0;
    std::size_t n = kept ? ends[kept - 1].second : 0;
    ends.resize(kept);
    last_converted.resize(n + 3 * (last - i) + 1);
    char* o = last_converted.data();
    while (i < last) {
        while (i < last && separator(path[i])) ++i;
        std::size_t start = i;
        while (i < last && !separator(path[i])) ++i;
        std::size_t length = i - start;
        if (length == 0 || (length == 1 && path[start] == u'.')) continue;
        o[n++] = '/';
        n += encode_utf8(path + start, length, o + n);
        ends.emplace_back(i, n);
    }
    last_converted.resize(n);
    last_units.assign(path, last);
    directory->assign(last_converted);
    if (n == 0) *directory = "/";
    leaf->resize(3 * (units - last));
    leaf->resize(encode_utf8(path + last, units - last, leaf->data()));
    return !leaf->empty() && *leaf != "." && *leaf != "..";
}

platform::Handle refuse(int err) {
    set_last_error_from_errno(err);
    return platform::INVALID_HANDLE_VALUE;
}

// Opens an existing regular file without following a link and without
// blocking on a FIFO or a device; fd or -1 with errno.  *size: its size.
// A file that another user owns or may write is refused too (the status
// the open needs anyway tells, unless a group may write).
int open_regular(int directory, const std::string& leaf, int access, std::uint64_t* size) {
    int fd = ::openat(directory, leaf.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owner_trusted(st) || others_may_write(fd, st)) {
        ::close(fd);
        errno = EACCES;  // as Windows refuses a directory
        return -1;
    }
    // Back to blocking writes (a read goes through a mapping).
    if (access != O_RDONLY) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *size = std::uint64_t(st.st_size);
    return fd;
}

std::string temporary_name(const std::string& leaf) {
    std::string name = ".~" + leaf + ".new";
    if (name.size() <= NAME_MAX) return name;
    // A name near the limit: its start and a hash of the whole.
    std::uint32_t h = 2166136261u;
    for (unsigned char c : leaf) h = (h ^ c) * 16777619u;
    char tail[16];
    std::snprintf(tail, sizeof tail, ".%08x.new", h);
    return ".~" + leaf.substr(0, NAME_MAX - 2 - std::strlen(tail)) + tail;
}

}  // namespace

namespace {

// Closes a level's descriptor and drops its entry, kept for another level.
Levels::iterator drop(Levels::iterator l) {
    ::close(l->second.fd);
    auto next = std::next(l);
    if (spare_levels.size() < CACHED_MAX) spare_levels.push_back(levels.extract(l));
    else levels.erase(l);
    return next;
}

}  // namespace

void forget_directories_below(const std::string& path) {
    for (auto l = levels.begin(); l != levels.end();) {
        bool below = l->first.compare(0, path.size(), path) == 0 &&
                     (l->first.size() == path.size() || l->first[path.size()] == '/');
        l = below ? drop(l) : std::next(l);
    }
    missing.clear();
    made_here.clear();
    std::memset(given_names, 0, sizeof given_names);
    made_through_parent_level = false;
}

void forget_directory(std::string_view path) {
    auto l = levels.find(path);
    if (l != levels.end()) drop(l);
}

int held_directory(std::string_view path) {
    const Level* l = known(path);
    return l ? l->fd : -1;
}

namespace {

// This process's /proc/self/fd, opened once: the reopen and the link of
// each written file then look up one name instead of the whole path.  (A
// process made by fork has its own.)  -1 without /proc.
int own_descriptors() {
    static int fd = -1;
    static pid_t owner = -1;
    pid_t now = ::getpid();
    if (owner != now) {
        if (fd >= 0) ::close(fd);
        fd = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
        owner = now;
    }
    return fd;
}

// Set once this process has found no /proc/self/fd: an unnamed file could
// then be neither reopened nor named, so files are written in place
// (CreateFileW).
bool without_proc = false;

// Whether a link by descriptor alone (AT_EMPTY_PATH) is allowed: a kernel
// that allows it only with CAP_DAC_READ_SEARCH refuses it with ENOENT,
// once, and /proc serves from then on.
bool link_by_descriptor = true;

}  // namespace

bool publish_file(PosixHandle* file) {
    // The file is named only once nothing has it open for writing: a program
    // that another launcher starts the moment it has its name must not find
    // it busy.  So it is reopened for reading, and the writing descriptor
    // closed, first.
    int fds = file->descriptors;
    char self[64];
    std::snprintf(self, sizeof self, "%d", file->fd);
    int reading = ::openat(fds, self, O_RDONLY | O_CLOEXEC);
    if (reading < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    ::close(file->fd);
    file->fd = reading;
    std::snprintf(self, sizeof self, "%d", file->fd);
    int directory = sound_directory(file->directory, true);
    if (directory < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    // The unnamed file linked at a name: by its descriptor where that is
    // allowed, else through /proc.
    auto link_at = [&](const std::string& name) {
        if (link_by_descriptor) {
            if (::linkat(file->fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0) return true;
            if (errno != ENOENT) return false;
            link_by_descriptor = false;
        }
        return ::linkat(fds, self, directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    if (file->name_was_free) {
        if (link_at(file->leaf)) return true;
        if (errno != EEXIST) {
            set_last_error_from_errno(errno);
            return false;
        }
    }
    // The name is taken: link under the temporary name, then rename over
    // it, holding the directory's lock so that no two launchers share the
    // temporary name at once.  A temporary name already there is then a
    // killed run's: removed.
    int lock = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        int err = errno;
        if (lock >= 0) ::close(lock);
        set_last_error_from_errno(err);
        return false;
    }
    std::string temporary = temporary_name(file->leaf);
    bool linked = link_at(temporary);
    if (!linked && errno == EEXIST && ::unlinkat(directory, temporary.c_str(), 0) == 0) linked = link_at(temporary);
    int err = linked ? 0 : errno;
    if (linked && ::renameat(directory, temporary.c_str(), directory, file->leaf.c_str()) != 0) {
        err = errno;
        ::unlinkat(directory, temporary.c_str(), 0);
    }
    ::close(lock);  // and with it the lock
    if (err != 0) set_last_error_from_errno(err);
    return err == 0;
}

int directory_at(const char16* path, std::string* walked) {
    static std::string native;
    to_native_path(path, &native);
    if (native.empty() || native[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    walked_form(native, walked);
    return sound_directory(*walked, true);
}

int file_directory(const char16* path, std::string* directory, std::string* leaf) {
    if (!split_path(path, directory, leaf)) {
        errno = EACCES;
        return -1;
    }
    return sound_directory(*directory, true);
}

int walked_directory(const std::string& walked) { return sound_directory(walked, true); }
bool trusted_owner(const struct stat& st) { return owner_trusted(st); }
bool reusable(int fd, const struct stat& st) { return owner_trusted(st) && !others_may_write(fd, st); }
unsigned file_mode() { return unsigned(written_mode(false)); }

}  // namespace posix

namespace platform {

// The launcher makes its files and directories from one thread: the calls
// below keep their path buffers from call to call.
Handle CreateFileW(const char16* path, std::uint32_t access, std::uint32_t /*share*/,
                   std::uint32_t disposition, std::uint32_t attributes) {
    static std::string directory, leaf;
    if (!posix::split_path(path, &directory, &leaf)) return posix::refuse(EACCES);
    posix::Level* level = nullptr;
    int at = posix::sound_directory(directory, true, false, &level);
    if (at < 0) return posix::refuse(errno);
    int mode = (access & GENERIC_WRITE) ? ((access & GENERIC_READ) ? O_RDWR : O_WRONLY) : O_RDONLY;
    std::uint64_t size = 0;
    bool surely_free = posix::surely_free(level, directory, leaf);
    if (disposition != CREATE_ALWAYS) {
        if (surely_free && mode == O_RDONLY) return posix::refuse(ENOENT);
        int fd = posix::open_regular(at, leaf, mode, &size);
        if (fd < 0) return posix::refuse(errno);
        posix::PosixHandle* h = posix::new_handle(posix::HandleKind::File, fd);
        // Opened for reading only: the size taken at the open serves
        // GetFileSizeEx.  (Launchers give a name to a new file each time, so
        // an opened file keeps its size; one cut short by other means since
        // reads as zeros past its end, or refuses its mapping, as when it is
        // cut between the two calls.)
        if (mode == O_RDONLY) h->size_at_open = std::int64_t(size);
        return h;
    }
    // A name given in a directory made here is looked at from now on: the
    // file is there until the run ends, unless it cannot be made.
    posix::remember_made(level && level->made, directory, leaf, false);
    struct stat st;
    bool name_free = surely_free || ::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    if (name_free && !surely_free && errno != ENOENT) return posix::refuse(errno);
    if (!name_free && S_ISDIR(st.st_mode)) return posix::refuse(EISDIR);
    // Made with its mode: the umask takes nothing more from it.  Only a
    // default ACL, which stands in for the umask, makes it set again.
    bool mode_given = !posix::takes_default_acl(level);
    const mode_t file_mode = posix::written_mode(!(attributes & FILE_ATTRIBUTE_NORMAL));
    int fd = posix::without_proc
                 ? -1
                 : ::openat(at, ".", (mode == O_RDONLY ? O_WRONLY : mode) | O_TMPFILE | O_CLOEXEC, file_mode);
    // An unnamed file is reopened and named through /proc/self/fd.  The
    // first one made shows whether there is one; without it (a bare chroot,
    // a build sandbox) this file and all after it are written in place.
    int descriptors = fd >= 0 ? posix::own_descriptors() : -1;
    if (fd >= 0 && descriptors < 0) {
        ::close(fd);
        fd = -1;
        posix::without_proc = true;
    }
    auto set_mode = [&] {
        if (mode_given || ::fchmod(fd, file_mode) == 0) return true;
        int err = errno;
        ::close(fd);
        errno = err;
        return false;
    };
    if (fd >= 0) {
        if (!set_mode()) return posix::refuse(errno);
        posix::PosixHandle* h = posix::new_handle(posix::HandleKind::File, fd);
        h->unnamed = true;
        h->descriptors = descriptors;
        h->name_was_free = name_free;
        h->directory = directory;
        h->leaf = leaf;
        return h;
    }
    if (!posix::without_proc && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return posix::refuse(errno);
    // No unnamed files here, or no /proc to name them by: in place, but only
    // through the user's own file.  Anything else at the name (a link, a
    // FIFO, a device, a file that another user owns or may write) is removed
    // and the file made anew, as an unnamed file's rename would replace it:
    // the directory is sound, so nobody else can put another in its place.
    auto create = [&] { return ::openat(at, leaf.c_str(), mode | O_CREAT | O_EXCL | O_CLOEXEC, file_mode); };
    if (name_free) {
        fd = create();
        if (fd < 0 && errno != EEXIST) return posix::refuse(errno);
    }
    if (fd < 0) {
        // Looked at without opening it (another user's file may not even be
        // readable).
        int look = ::openat(at, leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        bool replace = look >= 0 && ::fstat(look, &st) == 0 && !S_ISDIR(st.st_mode) &&
                       (!S_ISREG(st.st_mode) || !posix::owner_trusted(st) || posix::others_may_write(look, st));
        if (look >= 0) ::close(look);
        if (replace) {
            if (::unlinkat(at, leaf.c_str(), 0) != 0) return posix::refuse(errno);
            fd = create();
            if (fd < 0) return posix::refuse(errno);
        } else {
            fd = posix::open_regular(at, leaf, mode, &size);
            if (fd < 0) return posix::refuse(errno);
            if (::ftruncate(fd, 0) != 0) {
                int err = errno;
                ::close(fd);
                return posix::refuse(err);
            }
            mode_given = false;  // an old file keeps its mode until it is set
        }
    }
    if (!set_mode()) return posix::refuse(errno);
    return posix::new_handle(posix::HandleKind::File, fd);
}

bool GetFileSizeEx(Handle file, std::uint64_t* size) {
    if (posix::handle(file)->size_at_open >= 0) {
        *size = std::uint64_t(posix::handle(file)->size_at_open);
        return true;
    }
    struct stat st;
    if (::fstat(posix::handle(file)->fd, &st) != 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    *size = std::uint64_t(st.st_size);
    return true;
}

Handle CreateFileMappingW(Handle file, std::uint64_t size) {
    int fd = posix::handle(file)->fd;
    if (size != 0 && size <= posix::COPIED_VIEW_MAX) {
        // Its view is read, not mapped: a file shorter by then reads as
        // zeros past its end, and nothing can fault.
        posix::PosixHandle* m = posix::new_handle(posix::HandleKind::Mapping, fd);
        m->size = std::size_t(size);
        return m;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        posix::set_last_error_from_errno(errno);
        return nullptr;
    }
    std::uint64_t now = std::uint64_t(st.st_size);
    if (now == 0 || now < size) {
        posix::set_last_error(1006);  // ERROR_FILE_INVALID, as for an empty file on Windows
        return nullptr;
    }
    posix::PosixHandle* m = posix::new_handle(posix::HandleKind::Mapping, fd);
    m->size = std::size_t(size == 0 ? now : size);
    return m;
}

bool CreateDirectoryW(const char16* path) {
    static std::string parent, leaf, made;
    if (!posix::split_path(path, &parent, &leaf)) {
        // "/" or a path ending in a separator, "." or "..": there already, if
        // sound.  The part before the last separator is in walked form
        // already, and a ".." stays a level of it.
        if (!posix::separator(path[0])) {
            posix::set_last_error_from_errno(EINVAL);
            return false;
        }
        static std::string walked;
        walked = parent;
        if (leaf == "..") walked.append(walked == "/" ? ".." : "/..");
        if (posix::sound_directory(walked, false) < 0) {
            posix::set_last_error_from_errno(errno);
            return false;
        }
        posix::set_last_error(ERROR_ALREADY_EXISTS);
        return false;
    }
    // The parent of a level that the caller makes top-down, once it has gone
    // up past every missing one.
    int at = posix::sound_directory(parent, false, true);
    if (at < 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    // Never writable by others, whatever the umask: the next run checks it.
    if (::mkdirat(at, leaf.c_str(), 0755) == 0) {
        posix::missing.clear();
        posix::remember_made(true, parent, leaf, true);
        return true;
    }
    if (errno != EEXIST) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    // There already: usable only if it passes as a level.
    posix::missing.clear();
    made = posix::joined(parent, leaf);
    if (posix::sound_directory(made, false) < 0) {
        posix::set_last_error_from_errno(errno == ENOTDIR ? EEXIST : errno);
        return false;
    }
    posix::set_last_error(ERROR_ALREADY_EXISTS);
    return false;
}

// One look at a file, without opening it: a start stamp compares what it
// finds with what the last complete start left.  Its directory is checked
// as for an open; the file itself must be the user's (or root's) and
// writable by nobody else, or it is not vouched for.  (A file its group may
// write is not vouched for even in the user's private group: that takes a
// descriptor to look at its ACL, and the launcher never writes one so.)
bool GetFileAttributesExW(const char16* path, FileStamp* stamp) {
    static std::string directory, leaf;
    if (!posix::split_path(path, &directory, &leaf)) return false;
    int at = posix::sound_directory(directory, true);
    if (at < 0) return false;
    struct stat st;
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) || !posix::owner_trusted(st) || (st.st_mode & (S_IWGRP | S_IWOTH))) return false;
    stamp->size = std::uint64_t(st.st_size);
    stamp->time = std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + std::uint64_t(st.st_mtim.tv_nsec);
    stamp->id = std::uint64_t(st.st_ino);
    return true;
}

}  // namespace platform
