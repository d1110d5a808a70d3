// platform/posix: what a launcher of the user's own calls to keep a record of
// its unpack, to lock its target directory, and to remove what an earlier
// unpack left, over Linux.
//
// The directory a call starts from is checked as CreateFileW checks a file's
// directory (files.cpp); every level below it is opened relative to the one
// above with O_NOFOLLOW, and must be a directory of the user's (or root's)
// that nobody else may write: a link there is never followed, and nothing
// is removed from a directory that another user could have prepared.
//
// The lock is an open file description's lock (F_OFD_SETLK, Linux 3.15 and
// later): like flock it belongs to the open file, so the child, which
// inherits the descriptor, holds it as long as it runs, and unlike flock it
// changes from shared to exclusive in one step, or not at all.  (flock drops
// the shared lock when the exclusive one cannot be had, and for that moment
// nothing guards the directory.)  A kernel without it refuses F_OFD_SETLK
// with EINVAL; then flock serves.
#include "platform/posix/posix_internal.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Opens the directory below (levels split by '\', none empty, "." or "..")
// in the directory `at`, one level at a time, never through a link, each
// level the user's and writable by nobody else.  A descriptor of the caller's
// own, or -1 with errno.
int open_below(int at, const std::string& below) {
    int fd = ::openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // at may be an O_PATH descriptor
    std::size_t start = 0;
    while (fd >= 0 && start < below.size()) {
        std::size_t end = below.find('/', start);
        if (end == std::string::npos) end = below.size();
        std::string level = below.substr(start, end - start);
        start = end + 1;
        if (level.empty() || level == "." || level == "..") {
            ::close(fd);
            errno = EACCES;
            return -1;
        }
        int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int err = errno;
        ::close(fd);
        if (next < 0) {
            errno = err == ELOOP ? ENOTDIR : err;
            return -1;
        }
        struct stat st;
        if (::fstat(next, &st) != 0 || !posix::reusable(next, st)) {
            ::close(next);
            errno = EACCES;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The directory base\below, opened as open_below does; -1 with the last
// error set.
int open_directory(const char16* base, const char16* below) {
    std::string walked;
    int at = posix::directory_at(base, &walked);
    if (at < 0) {
        posix::set_last_error_from_errno(errno);
        return -1;
    }
    int fd = open_below(at, posix::to_native_path(below));
    if (fd < 0) posix::set_last_error_from_errno(errno);
    return fd;
}

// Whether the entry name of the directory fd, whose status st is, is the
// user's and writable by nobody else (a link: the user's).
bool own_entry(int fd, const char* name, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return posix::trusted_owner(st);
    if (!posix::trusted_owner(st) || (st.st_mode & S_IWOTH)) return false;
    if (!(st.st_mode & S_IWGRP)) return true;
    // Group-writable: the user's private group may (files.cpp looks at the
    // ACL too, which takes a descriptor).
    int look = ::openat(fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (look < 0) return false;
    bool own = posix::reusable(look, st);
    ::close(look);
    return own;
}

platform::EntryKind kind_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return platform::EntryKind::link;
    if (S_ISDIR(st.st_mode)) return platform::EntryKind::directory;
    if (S_ISREG(st.st_mode)) return platform::EntryKind::file;
    return platform::EntryKind::other;
}

// The lock of a descriptor: OFD where the kernel has it, else flock.
bool ofd_locks = true;
int lock_descriptor(int fd, bool exclusive, bool wait) {
    if (ofd_locks) {
        struct flock range;
        std::memset(&range, 0, sizeof range);
        range.l_type = exclusive ? F_WRLCK : F_RDLCK;
        range.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file
        int r;
        while ((r = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
        }
        if (r == 0 || errno != EINVAL) return r;
        ofd_locks = false;
    }
    int r;
    while ((r = ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    // flock let the shared lock go: taken again, if it can be at once.
    if (r != 0 && exclusive && !wait) {
        int err = errno;
        ::flock(fd, LOCK_SH | LOCK_NB);
        errno = err;
    }
    return r;
}

}  // namespace

namespace platform {

bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
    int fd = posix::handle(file)->fd;
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, static_cast<char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *read = done;
            posix::set_last_error_from_errno(errno);
            return false;
        }
        if (n == 0) break;
        done += std::uint32_t(n);
    }
    *read = done;
    return true;
}

bool MoveFileExW(const char16* from, const char16* to) {
    std::string from_directory, from_leaf, to_directory, to_leaf;
    int at = posix::file_directory(from, &from_directory, &from_leaf);
    if (at < 0 || posix::file_directory(to, &to_directory, &to_leaf) < 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    if (to_directory != from_directory) {
        posix::set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    if (::renameat(at, from_leaf.c_str(), at, to_leaf.c_str()) != 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

Handle open_lock_file(const char16* path, bool /*for_removal*/) {
    std::string directory, leaf;
    int at = posix::file_directory(path, &directory, &leaf);
    if (at < 0) {
        // A directory that is not there yet: the caller makes it.
        posix::set_last_error(errno == ENOENT ? ERROR_PATH_NOT_FOUND : posix::win32_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    // Inherited by the child: no O_CLOEXEC.  Never through a link, never
    // blocking on a FIFO; a file there that another user could have put or
    // may change is no lock of ours.
    int fd = ::openat(at, leaf.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, posix::file_mode());
    if (fd < 0) {
        posix::set_last_error_from_errno(errno == ELOOP ? EACCES : errno);
        return INVALID_HANDLE_VALUE;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !posix::reusable(fd, st)) {
        ::close(fd);
        posix::set_last_error(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    posix::PosixHandle* h = posix::new_handle(posix::HandleKind::File, fd);
    h->directory = directory;
    h->leaf = leaf;
    return h;
}

bool LockFileEx(Handle lock, std::uint32_t flags) {
    posix::PosixHandle* h = posix::handle(lock);
    const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
    if (lock_descriptor(h->fd, exclusive, !(flags & LOCKFILE_FAIL_IMMEDIATELY)) != 0) {
        posix::set_last_error(errno == EAGAIN || errno == EWOULDBLOCK ? ERROR_LOCK_VIOLATION
                                                                      : posix::win32_from_errno(errno));
        return false;
    }
    if (exclusive) return true;
    // Locked: still the file at the path?  A launcher that removed the
    // directory held the lock until it had removed the file.
    struct stat locked, there;
    int at = posix::walked_directory(h->directory);
    if (::fstat(h->fd, &locked) != 0 || locked.st_nlink == 0 || at < 0 ||
        ::fstatat(at, h->leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || there.st_ino != locked.st_ino ||
        there.st_dev != locked.st_dev) {
        // The directory held may be the one removed: looked up anew next time.
        posix::forget_directory(h->directory);
        posix::set_last_error(ERROR_FILE_NOT_FOUND);
        return false;
    }
    return true;
}

bool list_directory(const char16* base, const char16* below, FoundEntry found, void* context) {
    int fd = open_directory(base, below);
    if (fd < 0) return false;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        posix::set_last_error_from_errno(errno);
        ::close(fd);
        return false;
    }
    bool whole = true;
    std::u16string name;
    for (;;) {
        errno = 0;
        struct dirent* e = ::readdir(listing);
        if (!e) {
            if (errno != 0) {
                posix::set_last_error_from_errno(errno);
                whole = false;
            }
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone since
        name = posix::from_utf8(e->d_name);
        if (!found(context, name.data(), name.size(), kind_of(st), own_entry(fd, e->d_name, st))) {
            whole = false;
            break;
        }
    }
    ::closedir(listing);
    return whole;
}

bool remove_entry(const char16* base, const char16* below, bool directory) {
    std::string path = posix::to_native_path(below);
    std::size_t cut = path.rfind('/');
    std::string leaf = cut == std::string::npos ? path : path.substr(cut + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        posix::set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    std::string walked;
    int at = posix::directory_at(base, &walked);
    int fd = at < 0 ? -1 : open_below(at, cut == std::string::npos ? std::string() : path.substr(0, cut));
    if (fd < 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    struct stat st;
    int err = 0;
    if (::fstatat(fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        err = errno;
    else if (S_ISDIR(st.st_mode) != directory || !own_entry(fd, leaf.c_str(), st))
        err = EACCES;
    else if (::unlinkat(fd, leaf.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        err = errno;
    ::close(fd);
    if (err == ENOTEMPTY || err == EEXIST) {
        posix::set_last_error(ERROR_DIR_NOT_EMPTY);
        return false;
    }
    if (err) posix::set_last_error_from_errno(err);
    return err == 0;
}

int compare_file_names(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length) {
    for (std::size_t i = 0; i < a_length && i < b_length; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return a_length == b_length ? 0 : a_length < b_length ? -1 : 1;
}

}  // namespace platform
