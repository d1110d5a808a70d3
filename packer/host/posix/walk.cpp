// Reaching a directory level by level on Linux (walk.h).
#include "packer/host/posix/walk.h"

#include "packer/utf.h"
#include "platform/posix/posix_internal.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace satchel::host::posix_walk {

namespace {

constexpr int LINKS_MAX = 40;  // as the kernel's own walk

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

struct Level {
    // One name still to be walked. makeable says whether a missing directory of that name may be
    // created; a missing level without it ends the walk with an error.
    std::string name;
    bool makeable = false;
};

// The levels of path, without empty ones and ".".
std::deque<Level> levels_of(const std::string& path, Make make) {
    std::deque<Level> out;
    // The bound is <= so that an empty path or a trailing slash still ends cleanly: "a//b/" gives
    // the names "a", "", "b", "", and the empty ones are dropped. ".." is kept, since after a link
    // it must be resolved from the directory really reached, not cut out of the text.
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find('/', at);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(at, end - at);
        if (!name.empty() && name != ".") out.push_back({name, make == Make::all});
        at = end + 1;
    }
    // For "a/b/" only b becomes makeable; a must exist already.
    if (make == Make::last && !out.empty() && out.back().name != "..") out.back().makeable = true;
    return out;
}

std::string joined(const std::string& where, const std::string& name) {
    if (where.empty()) return name;
    return where.back() == '/' ? where + name : where + "/" + name;
}

// Whether the directory carries an access ACL, which could let in users the mode bits do not show.
// Only "no such attribute" and "not supported" count as no; any other failure answers true, so
// that doubt makes the caller stricter.
bool has_access_acl(int fd) {
    const char* const name = "system.posix_acl_access";
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
    if (errno == ENODATA || errno == EOPNOTSUPP) return false;
    if (errno != EBADF) return true;
    // An O_PATH descriptor: read through the one /proc gives, or the
    // directory opened again for reading.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::getxattr(self, name, nullptr, 0) >= 0) return true;
    if (errno == ENODATA || errno == EOPNOTSUPP) return false;
    int again = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (again < 0) return true;
    bool present = ::fgetxattr(again, name, nullptr, 0) >= 0 || (errno != ENODATA && errno != EOPNOTSUPP);
    ::close(again);
    return present;
}

}  // namespace

bool owner_trusted(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// With an ACL the group bits of the mode hold its mask, so a clear S_IWGRP also rules out writing
// through an ACL entry for a named user or group. A group-writable directory passes only when it
// is the user's own, its group is private and no ACL is present.
bool others_may_write(int fd, const struct stat& st) {
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    return st.st_uid != ::geteuid() || !posix::is_private_group(std::uint32_t(st.st_gid)) || has_access_acl(fd);
}

std::string owner_text(uid_t uid) {
    // From /etc/passwd, read as the launcher reads it, not through the name
    // service, which a statically linked packer cannot load: an account kept
    // elsewhere, or one in a root without the file, shows as its number.
    std::string name, id = "uid " + std::to_string(uid);
    if (!posix::passwd_name(std::uint32_t(uid), &name)) return id;
    return bytes_for_display(name) + " (" + id + ")";
}

// Returns an O_PATH descriptor that the caller must close, or -1 with *error set. Levels created
// before a failure stay in *made, so the caller must hand that to keep_made or remove_made in
// either case.
int reach_directory(const std::string& path, Make make, std::vector<MadeLevel>* made, std::string* error) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::deque<Level> todo = levels_of(path, make);
    std::string where = absolute ? "/" : "";  // the level held, as messages name it
    int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + quoted(absolute ? "/" : ".") + ": " + std::strerror(errno);
        return -1;
    }
    // Closes the level held, so anything else that is open must be closed before calling it, and
    // errno saved before that close.
    auto fail = [&](const std::string& message) {
        ::close(fd);
        *error = message;
        return -1;
    };
    int links = 0;
    while (!todo.empty()) {
        Level level = todo.front();
        todo.pop_front();
        const std::string here = joined(where, level.name);
        // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so the checks and the
        // readlinkat below concern the same object even if the name is changed meanwhile.
        int next = ::openat(fd, level.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && level.makeable) {
            bool mine = ::mkdirat(fd, level.name.c_str(), 0777) == 0;
            // EEXIST means somebody else made the level first: it is used, but not recorded, so
            // remove_made never touches it.
            if (!mine && errno != EEXIST) return fail("cannot make " + quoted(here) + ": " + std::strerror(errno));
            next = ::openat(fd, level.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            struct stat st;
            if (mine && next >= 0 && ::fstat(next, &st) == 0 && S_ISDIR(st.st_mode)) {
                // The record needs its own descriptor of the parent, because fd is closed as the
                // walk moves down.
                int parent = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (parent >= 0) made->push_back({parent, level.name, st.st_dev, st.st_ino});
            }
        }
        if (next < 0) return fail("cannot open " + quoted(here) + ": " + std::strerror(errno));
        struct stat st;
        if (::fstat(next, &st) != 0) {
            int e = errno;
            ::close(next);
            return fail("cannot look at " + quoted(here) + ": " + std::strerror(e));
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            fd = next;
            where = here;
            continue;
        }
        if (!S_ISLNK(st.st_mode)) {
            ::close(next);
            return fail(quoted(here) + " is not a directory");
        }
        struct stat dir;
        // In a directory of mode 1777, a link owned by uid 1001 is refused to a user with uid
        // 1000, while root's is followed. A failed fstat refuses too.
        if (!owner_trusted(st) && (::fstat(fd, &dir) != 0 || others_may_write(fd, dir))) {
            ::close(next);
            return fail(quoted(here) + " is a symbolic link owned by " + owner_text(st.st_uid) +
                        " in a directory that others may write, so it is not followed (only the user's own links "
                        "and root's are followed there)");
        }
        char target[PATH_MAX];
        ssize_t length = ::readlinkat(next, "", target, sizeof target);
        int e = errno;
        ::close(next);
        if (length < 0) return fail("cannot read the link " + quoted(here) + ": " + std::strerror(e));
        // A result that fills the buffer may have been cut short, so it counts as too long.
        if (length == 0 || std::size_t(length) >= sizeof target)
            return fail("cannot follow the link " + quoted(here) + ": " + std::strerror(length ? ENAMETOOLONG : ENOENT));
        // The count covers the whole walk, links met inside targets included, so a loop ends at
        // the 41st.
        if (++links > LINKS_MAX) return fail("cannot follow the link " + quoted(here) + ": " + std::strerror(ELOOP));
        std::string to(target, std::size_t(length));
        // The target's levels go ahead of what remains. Under Make::last, a final link to "x/y"
        // lets y be made but not x; a link earlier in the path lets nothing be made.
        std::deque<Level> more = levels_of(to, level.makeable ? make : Make::none);
        todo.insert(todo.begin(), more.begin(), more.end());
        // A relative target goes on from fd, the directory that holds the link; an absolute one
        // starts over at the root.
        if (to[0] == '/') {
            int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            if (root < 0) return fail("cannot open '/': " + std::string(std::strerror(errno)));
            ::close(fd);
            fd = root;
            where = "/";
        }
    }
    return fd;
}

void remove_made(std::vector<MadeLevel>* made) {
    // Deepest first, since a directory can be removed only once it is empty. The device and inode
    // must still match, so a directory put in its place stays, and AT_REMOVEDIR fails harmlessly
    // on one that has gained entries.
    for (auto it = made->rbegin(); it != made->rend(); ++it) {
        struct stat st;
        if (::fstatat(it->parent, it->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_dev == it->dev && st.st_ino == it->ino)
            ::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR);
    }
    keep_made(made);
}

// Leaves the directories in place and closes only the parent descriptors; the cleared list makes a
// later remove_made do nothing.
void keep_made(std::vector<MadeLevel>* made) {
    for (MadeLevel& m : *made) ::close(m.parent);
    made->clear();
}

}  // namespace satchel::host::posix_walk
