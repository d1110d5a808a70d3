// The packer's host calls on Linux.  Only POSIX and Linux calls live here;
// what they mean is in packer/host/host.h.
#include "packer/host/host.h"
#include "packer/host/paths.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <dirent.h>
#include <fcntl.h>
#include <initializer_list>
#include <locale.h>
#include <memory>
#include <sys/mman.h>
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

std::string make_temp_dir(std::string* error) {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/satchel-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (::mkdtemp(buf.data())) return buf.data();  // mode 0700
    *error = std::strerror(errno);
    return "";
}

std::string map_read_only(const std::string& path, Mapping* out) {
    *out = {};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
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
    return "";
}

void unmap(const Mapping& m) {
    if (m.data && m.size) ::munmap(const_cast<std::uint8_t*>(m.data), m.size);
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

std::string File::write_all(const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(int(handle_), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return system_error(w < 0 ? errno : EIO);
        p += w;
        n -= std::size_t(w);
    }
    return "";
}

std::string File::close() {
    if (handle_ == -1) return "";
    int r = ::close(int(handle_));
    handle_ = -1;
    return r == 0 ? "" : system_error();
}

char16_t upper_case(char16_t unit) {
    static locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? char16_t(unit - 'a' + 'A') : unit;
    if (!unicode || (unit >= 0xD800 && unit <= 0xDFFF)) return unit;
    wint_t up = ::towupper_l(wint_t(unit), unicode);
    return up <= 0xFFFF ? char16_t(up) : unit;
}

}  // namespace satchel::host
