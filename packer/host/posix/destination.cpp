// The destination of extract on Linux: the directory is reached as pack
// reaches its output's (walk.h), every level below it with openat and
// O_NOFOLLOW from the one above, and every file is written new, under an
// unpredictable name beside its own (O_CREAT|O_EXCL), and renamed over that
// name once it is complete: a file already there, a hard link to a file
// outside the directory included, is replaced, never opened for writing.  A
// file whose checksum matches is kept only when the launcher would reuse it:
// the user's or root's, and writable by nobody else.
#include "packer/tree/destination.h"

#include "fsutil/crc32.h"
#include "packer/host/posix/walk.h"
#include "packer/utf.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace satchel {

namespace {

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

std::string errno_text() { return std::strerror(errno); }

const char* kind_of(mode_t m) {
    if (S_ISLNK(m)) return "a symbolic link";
    if (S_ISDIR(m)) return "a directory";
    if (S_ISFIFO(m)) return "a FIFO";
    if (S_ISSOCK(m)) return "a socket";
    if (S_ISREG(m)) return "a regular file";
    return "a device";
}

// The CRC-32 of the open regular file as the launcher compares it (0 stands
// for none); 0 when its size is not the record's or a read fails.
std::uint32_t crc_of(int fd, std::uint64_t size) {
    std::vector<char> buf(1 << 20);
    std::uint32_t crc = 0;
    std::uint64_t seen = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
        crc = crc32_update(crc, buf.data(), std::size_t(n));
        seen += std::uint64_t(n);
        if (seen > size) return 0;
    }
    if (n < 0 || seen != size) return 0;
    return crc == 0 ? 1 : crc;
}

// Sixteen hexadecimal digits from the kernel's random source; "" when it fails.
std::string random_suffix() {
    std::uint64_t bits = 0;
    for (std::size_t got = 0; got < sizeof bits;) {
        ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return "";
        got += std::size_t(n);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

struct Destination::Handles {
    int root = -1;
    int parent = -1;   // the directory of the open file
    int file = -1;
    std::string name;     // of the file, in parent
    std::string staged;   // the name the open file is written under, in parent
    std::string shown;

    void close_parent() {
        if (parent >= 0 && parent != root) ::close(parent);
        parent = -1;
    }
};

Destination::Destination() : h_(new Handles) {}

Destination::~Destination() {
    discard_file();
    h_->close_parent();
    if (h_->root >= 0) ::close(h_->root);
}

std::string Destination::open(const std::string& dir) {
    // dir and the levels above it are reached as pack reaches its output's
    // directory: another user's link in a directory that others may write is
    // not followed.  dir itself is made when it is missing.
    std::vector<host::posix_walk::MadeLevel> made;
    std::string e;
    h_->root = host::posix_walk::reach_directory(dir, host::posix_walk::Make::last, &made, &e);
    host::posix_walk::keep_made(&made);
    return h_->root < 0 ? "cannot write into " + quoted(dir) + ": " + e : "";
}

std::string Destination::start_file(const std::vector<std::string>& levels, std::uint64_t size, std::uint32_t crc,
                                    const std::string& shown, bool* up_to_date) {
    *up_to_date = false;
    discard_file();
    h_->close_parent();
    h_->shown = shown;
    int dir = h_->root;
    std::string so_far;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        so_far += (i ? "/" : "") + levels[i];
        if (::mkdirat(dir, levels[i].c_str(), 0777) != 0 && errno != EEXIST) {
            std::string e = "cannot create " + quoted(so_far) + " below the directory: " + errno_text();
            if (dir != h_->root) ::close(dir);
            return e;
        }
        int next = ::openat(dir, levels[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int open_error = errno;
        if (next < 0) {
            struct stat st;
            std::string e = "cannot open " + quoted(so_far) + " below the directory: " + std::strerror(open_error);
            if (::fstatat(dir, levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                e = quoted(so_far) + " below the directory is a symbolic link; extract never follows one";
            else if (::fstatat(dir, levels[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
                e = quoted(so_far) + " below the directory is " + kind_of(st.st_mode) + ", not a directory";
            if (dir != h_->root) ::close(dir);
            return e;
        }
        if (dir != h_->root) ::close(dir);
        dir = next;
    }
    h_->parent = dir;
    h_->name = levels.back();

    struct stat st;
    if (::fstatat(h_->parent, h_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode))
            return quoted(shown) + " is " + kind_of(st.st_mode) +
                   ", not a regular file; extract does not replace it (remove it first)";
        // As the launcher does: a file whose checksum already matches stays
        // untouched, when it is the user's (or root's) and nobody else may
        // write it.  Another user's, or one others may write, could hold
        // anything with a forged CRC-32: it is replaced by a new file.
        if (crc != 0 && std::uint64_t(st.st_size) == size) {
            int fd = ::openat(h_->parent, h_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat again;
            bool same = fd >= 0 && ::fstat(fd, &again) == 0 && S_ISREG(again.st_mode) &&
                        host::posix_walk::owner_trusted(again) && !host::posix_walk::others_may_write(fd, again) &&
                        crc_of(fd, size) == crc;
            if (fd >= 0) ::close(fd);
            if (same) {
                *up_to_date = true;
                return "";
            }
        }
    } else if (errno != ENOENT) {
        return "cannot look at " + quoted(shown) + ": " + errno_text();
    }
    // A new file under a name nobody can guess: O_EXCL never opens what is
    // there, a link included.
    std::string base = "." + h_->name.substr(0, 200) + ".";
    for (int attempt = 0; attempt < 16 && h_->file < 0; ++attempt) {
        std::string suffix = random_suffix();
        if (suffix.empty()) return "cannot write " + quoted(shown) + ": no random name: " + errno_text();
        h_->staged = base + suffix + ".partial";
        h_->file = ::openat(h_->parent, h_->staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0777);
        if (h_->file < 0 && errno != EEXIST) return "cannot write " + quoted(shown) + ": " + errno_text();
    }
    if (h_->file < 0) return "cannot write " + quoted(shown) + ": no unused name found beside it";
    return "";
}

std::string Destination::write(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (h_->file >= 0 && size > 0) {
        ssize_t w = ::write(h_->file, p, size);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return "cannot write " + quoted(h_->shown) + ": " + errno_text();
        p += w;
        size -= std::size_t(w);
    }
    return "";
}

std::string Destination::finish_file() {
    if (h_->file < 0) return "";
    int fd = h_->file;
    h_->file = -1;
    // Whatever is at the name now (it was a regular file or nothing at the
    // look above) is replaced, not written through.
    if (::close(fd) != 0 || ::renameat(h_->parent, h_->staged.c_str(), h_->parent, h_->name.c_str()) != 0) {
        std::string e = "cannot write " + quoted(h_->shown) + ": " + errno_text();
        ::unlinkat(h_->parent, h_->staged.c_str(), 0);
        return e;
    }
    return "";
}

void Destination::discard_file() {
    if (h_->file < 0) return;
    ::close(h_->file);
    h_->file = -1;
    ::unlinkat(h_->parent, h_->staged.c_str(), 0);
}

}  // namespace satchel
