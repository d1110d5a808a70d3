// The packer's host calls on Linux.  Only POSIX and Linux calls live here;
// what they mean is in packer/host/host.h.
#include "packer/host/host.h"
#include "packer/host/paths.h"
#include "packer/host/posix/walk.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <memory>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace satchel::host {

namespace {
volatile std::sig_atomic_t caught = 0;
// The first signal is the one the exit status tells of.
extern "C" void on_signal(int signal) {
    if (caught == 0) caught = signal;
}

std::string system_error(int e = errno) { return std::strerror(e); }

// Writes all n bytes, as often as the kernel takes fewer; "" or the reason.
std::string write_fully(int fd, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return system_error(w < 0 ? errno : EIO);
        p += w;
        n -= std::size_t(w);
    }
    return "";
}

FileStatus status_of(const struct stat& st) {
    FileStatus out;
    out.size = S_ISREG(st.st_mode) ? std::uint64_t(st.st_size) : 0;
    out.kind = S_ISREG(st.st_mode)    ? FileKind::regular
               : S_ISDIR(st.st_mode)  ? FileKind::directory
               : S_ISLNK(st.st_mode)  ? FileKind::link
               : S_ISFIFO(st.st_mode) ? FileKind::fifo
               : S_ISSOCK(st.st_mode) ? FileKind::socket
               : S_ISBLK(st.st_mode)  ? FileKind::block_device
               : S_ISCHR(st.st_mode)  ? FileKind::character_device
                                      : FileKind::other;
    return out;
}
}  // namespace

std::string last_error_text() { return system_error(); }
std::string error_text(unsigned long code) { return system_error(int(code)); }

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string environment(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string shown_path(std::string path) { return path; }

std::string self_directory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

void catch_interrupts() {
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool interrupted() { return caught != 0; }

int interrupt_exit_status() { return 128 + int(caught); }

namespace {

// The files mapped for reading, so that a SIGBUS from a file cut short
// while it is read can be told from any other.  A fault inside one maps a
// page of zeros over the page that is gone and marks the mapping lost; the
// reading then goes on over zeros, and whoever reads asks mapping_lost
// before trusting what it read.  Any other SIGBUS takes the default action.
struct Guarded {
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<bool> lost{false};
};
Guarded guarded[8];
std::uintptr_t page_size = 4096;  // set before the handler is installed

extern "C" void on_bus_error(int, siginfo_t* info, void*) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    const std::uintptr_t page = page_size;
    for (Guarded& g : guarded) {
        std::uintptr_t start = g.start.load();
        if (!start || at - start >= g.size.load() || info->si_code == SI_USER) continue;
        void* p = reinterpret_cast<void*>(at & ~(page - 1));
        if (::mmap(p, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
        g.lost.store(true);
        return;
    }
    ::signal(SIGBUS, SIG_DFL);  // the fault recurs on return, and ends the process as it would have
}

void guard(const Mapping& m) {
    static bool installed = false;
    if (!installed) {
        page_size = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction sa = {};
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGBUS, &sa, nullptr);
        installed = true;
    }
    for (Guarded& g : guarded) {
        if (g.start.load()) continue;
        g.lost.store(false);
        g.size.store(m.size);
        g.start.store(reinterpret_cast<std::uintptr_t>(m.data));
        return;
    }
}

Guarded* guarded_for(const Mapping& m) {
    for (Guarded& g : guarded)
        if (m.data && g.start.load() == reinterpret_cast<std::uintptr_t>(m.data)) return &g;
    return nullptr;
}

}  // namespace

std::string map_read_only(const std::string& path, Mapping* out) {
    *out = {};
    // A FIFO would block the open until a writer came, and opening a device
    // can act on it: neither is opened.  O_NONBLOCK covers a FIFO put in
    // place between the look and the open.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::strerror(errno);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    std::size_t size = std::size_t(st.st_size);
    if (size == 0) {
        ::close(fd);
        static const std::uint8_t nothing = 0;
        out->data = &nothing;
        return "";
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return std::strerror(e);
    *out = {static_cast<const std::uint8_t*>(p), size};
    guard(*out);
    return "";
}

void unmap(const Mapping& m) {
    if (!m.data || !m.size) return;
    if (Guarded* g = guarded_for(m)) g->start.store(0);
    ::munmap(const_cast<std::uint8_t*>(m.data), m.size);
}

bool mapping_lost(const Mapping& m) {
    Guarded* g = guarded_for(m);
    return g && g->lost.load();
}

const char* kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::regular: return "a regular file";
        case FileKind::directory: return "a directory";
        case FileKind::link: return "a symbolic link";
        case FileKind::fifo: return "a FIFO";
        case FileKind::socket: return "a socket";
        case FileKind::block_device: return "a block device";
        case FileKind::character_device: return "a character device";
        case FileKind::other: break;
    }
    return "of an unknown kind";
}

std::string file_status(const std::string& path, bool follow, FileStatus* out) {
    struct stat st;
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return system_error();
    *out = status_of(st);
    return "";
}

std::string list_directory(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return system_error();
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
        errno = 0;
    }
    int read_error = errno;
    ::closedir(dir);
    return read_error ? system_error(read_error) : "";
}

std::string real_path(const std::string& path, std::string* out) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return system_error();
    *out = real.get();
    return "";
}

std::string make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return "";
    int e = errno;
    struct stat st;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "";
    return system_error(e);
}

std::string remove_file(const std::string& path) { return ::unlink(path.c_str()) == 0 ? "" : system_error(); }

File::~File() {
    if (handle_ != -1) ::close(int(handle_));
}

std::string File::open_read(const std::string& path, bool no_follow) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
    if (fd < 0) return system_error();
    handle_ = fd;
    return "";
}

std::string File::create(const std::string& path, bool no_follow) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), 0777);
    if (fd < 0) return system_error();
    handle_ = fd;
    return "";
}

std::string File::status(FileStatus* out) const {
    struct stat st;
    if (::fstat(int(handle_), &st) != 0) return system_error();
    *out = status_of(st);
    return "";
}

std::string File::read_at(void* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) const {
    for (;;) {
        ssize_t r = ::pread(int(handle_), buffer, n, off_t(offset));
        if (r >= 0) {
            *got = std::size_t(r);
            return "";
        }
        if (errno != EINTR) return system_error();
    }
}

std::string File::write_all(const void* data, std::size_t n) { return write_fully(int(handle_), data, n); }

std::string File::close() {
    if (handle_ == -1) return "";
    int r = ::close(int(handle_));
    handle_ = -1;
    return r == 0 ? "" : system_error();
}

namespace {

// Sixteen hexadecimal digits from the kernel's random source.
std::string random_suffix(std::string* error) {
    std::uint64_t bits = 0;
    for (std::size_t got = 0; got < sizeof bits;) {
        ssize_t n = ::getrandom(reinterpret_cast<char*>(&bits) + got, sizeof bits - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = system_error(n < 0 ? errno : EIO);
            return "";
        }
        got += std::size_t(n);
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
    return text;
}

}  // namespace

struct OutputFile::Made {
    std::vector<posix_walk::MadeLevel> levels;
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    discard();
    if (dir_ != -1) ::close(int(dir_));
    if (made_) posix_walk::remove_made(&made_->levels);
}

std::string OutputFile::reach(const std::string& path) {
    path_ = path;
    std::size_t slash = path.rfind('/');
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (name_.empty() || name_ == "." || name_ == "..") return "it names a directory, not a file";
    if (!made_) made_ = std::make_unique<Made>();
    std::string e;
    int d = posix_walk::reach_directory(dir, posix_walk::Make::all, &made_->levels, &e);
    if (d < 0) return e;
    if (dir_ != -1) ::close(int(dir_));
    dir_ = d;
    return "";
}

std::string OutputFile::look(FileStatus* out, bool* missing) const {
    struct stat st;
    *missing = false;
    if (::fstatat(int(dir_), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        *out = status_of(st);
        return "";
    }
    if (errno != ENOENT) return system_error();
    *missing = true;
    return "";
}

std::string OutputFile::stage() {
    if (dir_ == -1) return "its directory was not reached";
    // ".NAME.<16 random digits>.partial", within the 255 bytes a name may have.
    std::string base = "." + name_.substr(0, 200) + ".";
    std::size_t slash = path_.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string e, suffix = random_suffix(&e);
        if (suffix.empty()) return e;
        std::string name = base + suffix + ".partial";
        // O_EXCL: a name that exists, a link included, is never opened.
        int fd = ::openat(int(dir_), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            handle_ = fd;
            staged_name_ = name;
            staged_ = dir + name;
            return "";
        }
        if (errno != EEXIST) return system_error();
    }
    return "no unused name found";
}

std::string OutputFile::make_scratch(File* scratch) {
    if (dir_ == -1) return "its directory was not reached";
    int fd = ::openat(int(dir_), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return system_error();
    // A file system without unnamed files: a new file under a name nobody
    // can guess, unlinked at once (checked to be this file, and to have no
    // name left: one that another user moved away first is not used).
    std::string base = "." + name_.substr(0, 200) + ".";
    for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
        std::string why, suffix = random_suffix(&why);
        if (suffix.empty()) return why;
        std::string name = base + suffix + ".scratch";
        fd = ::openat(int(dir_), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno != EEXIST) return system_error();
            continue;
        }
        struct stat mine, named;
        bool same = ::fstat(fd, &mine) == 0 &&
                    ::fstatat(int(dir_), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    named.st_dev == mine.st_dev && named.st_ino == mine.st_ino;
        int e = same && ::unlinkat(int(dir_), name.c_str(), 0) == 0 ? 0 : errno;
        if (!same || e != 0 || ::fstat(fd, &mine) != 0 || mine.st_nlink != 0) {
            ::close(fd);
            return same && e != 0 ? system_error(e) : "the scratch file was moved away before it could be unnamed";
        }
    }
    if (fd < 0) return "no unused name found";
    if (scratch->handle_ != -1) ::close(int(scratch->handle_));
    scratch->handle_ = fd;
    return "";
}

std::string OutputFile::write_all(const void* data, std::size_t n) { return write_fully(int(handle_), data, n); }

std::string OutputFile::write_at(const void* data, std::size_t n, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(int(handle_), p, n, off_t(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return system_error(w < 0 ? errno : EIO);
        p += w;
        n -= std::size_t(w);
        offset += std::uint64_t(w);
    }
    return "";
}

std::string OutputFile::commit() {
    if (handle_ == -1) return "it was not staged";
    // The umask is read by setting it (and put back at once): the packer
    // creates no other file meanwhile.
    mode_t mask = ::umask(077);
    ::umask(mask);
    int fd = int(handle_);
    if (::fchmod(fd, 0777 & ~mask) != 0) return system_error();
    // The staging name must still be this file: another user who can write
    // the directory (without the sticky bit) could have moved it away and put
    // something else there, which is then not moved into place.
    struct stat mine, named;
    if (::fstat(fd, &mine) != 0) return system_error();
    if (::fstatat(int(dir_), staged_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != mine.st_dev ||
        named.st_ino != mine.st_ino)
        return staged_ + " was replaced while it was written";
    handle_ = -1;
    if (::close(fd) != 0) return system_error();
    if (::renameat(int(dir_), staged_name_.c_str(), int(dir_), name_.c_str()) != 0) return system_error();
    staged_name_.clear();
    if (made_) posix_walk::keep_made(&made_->levels);
    return "";
}

void OutputFile::discard() {
    if (handle_ != -1) ::close(int(handle_));
    handle_ = -1;
    if (!staged_name_.empty()) ::unlinkat(int(dir_), staged_name_.c_str(), 0);
    staged_name_.clear();
}

}  // namespace satchel::host
