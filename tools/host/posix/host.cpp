// The packer's host calls on Linux.  Only POSIX and Linux calls live here;
// what they mean is in tools/host/host.h.
#include "tools/host/host.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace satchel::host {

namespace {
// A signal handler may portably write a volatile sig_atomic_t, so the handler does nothing more
// than that. Nothing resets the flag: after the first signal interrupted() stays true.
volatile std::sig_atomic_t caught = 0;
extern "C" void on_signal(int) { caught = 1; }
}  // namespace

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

std::string self_directory() {
    // With an error_code, read_symlink reports a missing or unreadable /proc here instead of
    // throwing.
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : exe.parent_path().string();
}

bool stderr_is_terminal() { return ::isatty(2) == 1; }

void catch_interrupts() {
    // The flags stay 0, without SA_RESTART, so a blocking call cut short by one of these signals
    // can fail with EINTR, and its caller has to expect that.
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

bool interrupted() { return caught != 0; }

std::string make_temp_dir(std::string* error) {
    const char* t = std::getenv("TMPDIR");
    std::string pattern = std::string(t && *t ? t : "/tmp") + "/satchel-XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable copy that ends in a zero
    // byte.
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
        // mmap refuses a length of 0, hence this static byte. The size stays 0, which makes unmap
        // leave the pointer alone.
        static const std::uint8_t nothing = 0;
        out->data = &nothing;
        return "";
    }
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved first because close may change errno. The mapping itself outlives the descriptor.
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return std::strerror(e);
    *out = {static_cast<const std::uint8_t*>(p), size};
    return "";
}

void unmap(const Mapping& m) {
    if (m.data && m.size) ::munmap(const_cast<std::uint8_t*>(m.data), m.size);
}

}  // namespace satchel::host
