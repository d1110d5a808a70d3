// The destination of extract on Linux: every level below the directory is
// reached with openat and O_NOFOLLOW from the one above.
#include "packer/tree/destination.h"

#include "fsutil/crc32.h"
#include "packer/utf.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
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

}  // namespace

struct Destination::Handles {
    int root = -1;
    int parent = -1;   // the directory of the open file
    int file = -1;
    std::string name;  // of the open file, in parent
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
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return "cannot create " + quoted(dir) + ": " + errno_text();
    h_->root = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (h_->root < 0) return "cannot open " + quoted(dir) + ": " + errno_text();
    return "";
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
        // As the launcher does: a file whose checksum already matches stays untouched.
        if (crc != 0 && std::uint64_t(st.st_size) == size) {
            int fd = ::openat(h_->parent, h_->name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            struct stat again;
            bool same = fd >= 0 && ::fstat(fd, &again) == 0 && S_ISREG(again.st_mode) && crc_of(fd, size) == crc;
            if (fd >= 0) ::close(fd);
            if (same) {
                *up_to_date = true;
                return "";
            }
        }
    } else if (errno != ENOENT) {
        return "cannot look at " + quoted(shown) + ": " + errno_text();
    }
    // O_NOFOLLOW and O_NONBLOCK: what appeared there since the look above is
    // neither followed nor waited for; fstat then insists on a regular file.
    h_->file = ::openat(h_->parent, h_->name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0777);
    if (h_->file < 0) return "cannot write " + quoted(shown) + ": " + errno_text();
    if (::fstat(h_->file, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(h_->file);
        h_->file = -1;
        return quoted(shown) + " is not a regular file; extract does not replace it";
    }
    if (::ftruncate(h_->file, 0) != 0) {
        std::string e = "cannot write " + quoted(shown) + ": " + errno_text();
        discard_file();
        return e;
    }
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
    if (::close(fd) != 0) {
        std::string e = "cannot write " + quoted(h_->shown) + ": " + errno_text();
        ::unlinkat(h_->parent, h_->name.c_str(), 0);
        return e;
    }
    return "";
}

void Destination::discard_file() {
    if (h_->file < 0) return;
    ::close(h_->file);
    h_->file = -1;
    ::unlinkat(h_->parent, h_->name.c_str(), 0);
}

}  // namespace satchel
