// platform/posix: Linux calls behind platform.h, giving the results the core
// relies on from their Win32 namesakes.  Only Linux calls and the UTF-16 /
// UTF-8 and '\' / '/' conversions may live here.
#include "platform/posix/posix_internal.h"

#include "child/windows_rules.h"
#include "platform/c_locale.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace posix {

namespace {
thread_local std::uint32_t last_error = 0;
int main_argc = 0;
char** main_argv = nullptr;

struct ErrnoMap {
    int err;
    std::uint32_t code;
};
// One errno per line; the first line for a code is the one FormatMessageA shows.
const ErrnoMap errno_map[] = {
    {ENOENT, platform::ERROR_FILE_NOT_FOUND},
    {ENOTDIR, platform::ERROR_PATH_NOT_FOUND},
    {EACCES, platform::ERROR_ACCESS_DENIED},
    {EPERM, platform::ERROR_ACCESS_DENIED},
    {EISDIR, platform::ERROR_ACCESS_DENIED},
    {EROFS, 19},  // ERROR_WRITE_PROTECT
    {EBADF, platform::ERROR_INVALID_HANDLE},
    {ENOMEM, platform::ERROR_NOT_ENOUGH_MEMORY},
    {ETXTBSY, platform::ERROR_SHARING_VIOLATION},
    {EBUSY, platform::ERROR_SHARING_VIOLATION},
    {EINVAL, platform::ERROR_INVALID_PARAMETER},
    {ENOSPC, platform::ERROR_DISK_FULL},
    {EDQUOT, platform::ERROR_DISK_FULL},
    {EFBIG, platform::ERROR_DISK_FULL},
    {EEXIST, platform::ERROR_ALREADY_EXISTS},
    {ENAMETOOLONG, platform::ERROR_FILENAME_EXCED_RANGE},
    {ENOEXEC, 193},  // ERROR_BAD_EXE_FORMAT
    {EIO, 1117},     // ERROR_IO_DEVICE
    {ELOOP, 1921},   // ERROR_CANT_RESOLVE_FILENAME
    {EMFILE, 4},     // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},
    {ECHILD, platform::ERROR_INVALID_HANDLE},
};
}  // namespace

std::uint32_t win32_from_errno(int err) {
    for (const ErrnoMap& m : errno_map)
        if (m.err == err) return m.code;
    return 0x20000000u | std::uint32_t(err);  // customer bit: an unmapped errno
}

static int errno_from_win32(std::uint32_t code) {
    if (code & 0x20000000u) return int(code & 0xFFFFu);
    for (const ErrnoMap& m : errno_map)
        if (m.code == code) return m.err;
    return 0;
}

void set_last_error(std::uint32_t code) { last_error = code; }
void set_last_error_from_errno(int err) { last_error = win32_from_errno(err); }

// Text between the core and Linux.
//
// The core's strings are UTF-16; Linux hands over bytes, UTF-8 by custom
// only.  Every byte string the launcher takes in (its arguments, its
// variables, its own path, the current directory, the folders of $HOME,
// $XDG_CACHE_HOME and $TMPDIR) must come out at the child exactly as it came
// in, so the conversion to UTF-16 keeps every byte:
//  - a well-formed UTF-8 sequence becomes its character;
//  - any other byte becomes the lone low surrogate U+DC00 + byte, one unit
//    a byte: a stray continuation byte, C0, C1, F5..FF, the lead of a cut-off
//    sequence, and each byte of an overlong form (C0 AE, the encoded NUL
//    C0 80), of an encoded surrogate (ED A0 80) or of a code point above
//    U+10FFFF.  Only bytes from 80 up are escaped (ASCII is always UTF-8), so
//    these are U+DC80..U+DCFF;
//  - a '\' becomes U+DC5C.  To the core '\' separates levels; on Linux it is
//    a character like any other, which a directory's name may hold, and as
//    U+DC5C it is never cut at nor mapped to '/'.  In a path '/' separates
//    levels and becomes the core's '\' (from_native_path).
//   "a\xff\xc0\xae"  <=>  u"a\xDCFF\xDCC0\xDCAE"
//   "/x\\y/z"        <=>  u"\\x\xDC5Cy\\z"       (a path)
// Back to bytes, a lone U+DC5C or U+DC80..U+DCFF gives its byte again; every
// other character its UTF-8 form, an unpaired surrogate other than these its
// three-byte form (ED xx xx), which comes back as three escapes and so as the
// same three bytes.  In a path the core's '\' becomes '/'.
//
// A fixed value (the directory spec, the --arg and --env texts, record
// names) is the configuration's own UTF-16 and may hold such a unit for real
// (the packer writes none: it takes its texts as well-formed UTF-8, so only a
// hand-made configuration does).  The core joins fixed and learnt text into
// one string ({APP}/main.js, a target directory below the cache folder), so
// where a unit came from is not known here, and another form for a fixed one
// would give one unit two meanings.  So U+DC5C and U+DC80..U+DCFF stand for
// their byte wherever they come from, and what a fixed one can do is bounded
// by that: it makes no '/', NUL, '.', '=' or quote (U+DC00..U+DC7F other than
// U+DC5C keep their three-byte form), so it cannot add a level, name a
// parent, cut a string or split a variable; U+DC5C is a '\' that is never a
// separator: in a path it stays inside its level, in a value it is what a
// written '\' is too; and U+DC80..U+DCFF make bytes from 80 up, which at most
// spell a character that is not ASCII (U+DCC3 U+DCA9 give C3 A9, U+00E9).
namespace {

constexpr char16 ESCAPED_BACKSLASH = 0xDC5C;

// The unit a byte below 80 becomes; '/' the core's '\' in a path.
template <bool PATH>
inline char16 from_ascii(unsigned c) {
    if (c == '\\') return ESCAPED_BACKSLASH;
    if (PATH && c == '/') return u'\\';
    return char16(c);
}

// The length of the well-formed UTF-8 sequence at p (a lead byte from C0 up),
// 0 when there is none.  p is terminated: a cut-off sequence meets the zero.
inline int sequence_length(const unsigned char* p) {
    unsigned c = p[0];
    auto tail = [&](int i, unsigned low, unsigned high) { return p[i] >= low && p[i] <= high; };
    if (c >= 0xC2 && c <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // E0: no overlong form; ED: no surrogate.
        unsigned low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        // F0: no overlong form; F4: nothing above U+10FFFF.
        unsigned low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
        return tail(1, low, high) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

template <bool PATH>
std::u16string decode(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::u16string out(std::strlen(text), u'\0');  // never more units than bytes
    char16* o = out.data();
    while (*p) {
        unsigned c = *p;
        if (c < 0x80) {
            *o++ = from_ascii<PATH>(c);
            ++p;
            continue;
        }
        int length = c >= 0xC2 ? sequence_length(p) : 0;
        if (length == 0) {
            *o++ = char16(0xDC00 + c);  // not UTF-8: the byte, escaped
            ++p;
            continue;
        }
        std::uint32_t cp = c & (0x7Fu >> length);
        for (int i = 1; i < length; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
        p += length;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *o++ = char16(0xD800 + (cp >> 10));
            *o++ = char16(0xDC00 + (cp & 0x3FF));
        } else {
            *o++ = char16(cp);
        }
    }
    out.resize(std::size_t(o - out.data()));
    return out;
}

// The bytes of units units of text into out, which has room for three bytes
// a unit; a '\' unit becomes `backslash`.  The bytes written.
template <char BACKSLASH>
std::size_t encode(const char16* text, std::size_t units, char* out) {
    char* o = out;
    const char16* end = text + units;
    for (const char16* p = text; p < end; ++p) {
        std::uint32_t c = *p;
        if (c < 0x80) {
            *o++ = c == u'\\' ? BACKSLASH : char(c);
            continue;
        }
        if (c < 0x800) {
            *o++ = char(0xC0 | (c >> 6));
            *o++ = char(0x80 | (c & 0x3F));
            continue;
        }
        if (c >= 0xD800 && c <= 0xDFFF) {
            if (c <= 0xDBFF && p + 1 < end && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
                c = 0x10000 + ((c - 0xD800) << 10) + (std::uint32_t(p[1]) - 0xDC00);
                ++p;
                *o++ = char(0xF0 | (c >> 18));
                *o++ = char(0x80 | ((c >> 12) & 0x3F));
                *o++ = char(0x80 | ((c >> 6) & 0x3F));
                *o++ = char(0x80 | (c & 0x3F));
                continue;
            }
            if (c == ESCAPED_BACKSLASH || (c >= 0xDC80 && c <= 0xDCFF)) {
                *o++ = char(c & 0xFF);  // an escaped byte
                continue;
            }
            // Any other unpaired surrogate: its three-byte form, below.
        }
        *o++ = char(0xE0 | (c >> 12));
        *o++ = char(0x80 | ((c >> 6) & 0x3F));
        *o++ = char(0x80 | (c & 0x3F));
    }
    return std::size_t(o - out);
}

std::size_t length_of(const char16* text) {
    std::size_t units = 0;
    while (text[units]) ++units;
    return units;
}

}  // namespace

std::size_t encode_utf8(const char16* text, std::size_t units, char* out) {
    return encode<'\\'>(text, units, out);
}

void to_utf8(const char16* text, std::string* out) {
    std::size_t units = length_of(text);
    out->resize(3 * units);  // at most three bytes a unit, four a pair
    out->resize(encode<'\\'>(text, units, out->data()));
}

std::string to_utf8(const char16* text) {
    std::string out;
    to_utf8(text, &out);
    return out;
}

std::u16string from_utf8(const char* text) { return decode<false>(text); }

void to_native_path(const char16* path, std::string* out) {
    std::size_t units = length_of(path);
    out->resize(3 * units);
    out->resize(encode<'/'>(path, units, out->data()));
}

std::string to_native_path(const char16* path) {
    std::string s;
    to_native_path(path, &s);
    return s;
}

std::u16string from_native_path(const char* path) { return decode<true>(path); }

void set_main_arguments(int argc, char** argv) {
    main_argc = argc;
    main_argv = argv;
}

ssize_t own_path(char* path, std::size_t size) {
    // Once /proc has failed to tell it, the name from exec serves every call.
    static std::string from_exec;
    static int failure = ENOENT;  // why there is none
    static bool without_proc = false;
    if (!without_proc) {
        ssize_t n = ::readlink("/proc/self/exe", path, size);
        if (n > 0) return n;
        without_proc = true;
        // The name execve was given, as the caller wrote it: relative to the
        // current directory (which the launcher never changes) and through
        // any links, each resolved where it lies, as the kernel walked it,
        // so that the directory is the one /proc would name.
        const char* name = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
        char resolved[PATH_MAX];
        if (name && *name && ::realpath(name, resolved)) from_exec = resolved;
        else if (name && *name) failure = errno;
    }
    if (from_exec.empty()) {
        errno = failure;
        return -1;
    }
    std::size_t n = std::min(from_exec.size(), size);  // cut as readlink cuts
    std::memcpy(path, from_exec.data(), n);
    return ssize_t(n);
}

int saved_argc() { return main_argc; }
char** saved_argv() { return main_argv; }

}  // namespace posix

namespace platform {

using posix::from_native_path;
using posix::from_utf8;
using posix::to_native_path;
using posix::to_utf8;

namespace {
struct View {
    const void* begin;
    std::size_t size;
    bool copied;  // read into memory rather than mapped
};
std::vector<View>& views() {
    static std::vector<View> v;
    return v;
}

// A view must stay readable to its end, as on Windows, where a file that is
// mapped cannot be cut short.  Here another process may truncate it (a
// second launcher rewriting the same file), and reading a page past the new
// end raises SIGBUS.  Such a page is replaced by a page of zeros: the
// checksum over the view then differs and the file is written anew.  Faults
// outside the views keep their default action.
constexpr int GUARDED_VIEWS = 16;
std::atomic<std::uintptr_t> guarded_begin[GUARDED_VIEWS];
std::atomic<std::uintptr_t> guarded_end[GUARDED_VIEWS];
std::uintptr_t page_size = 0;

void on_view_fault(int sig, siginfo_t* info, void*) {
    auto at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (int i = 0; i < GUARDED_VIEWS; ++i) {
        if (at >= guarded_begin[i].load() && at < guarded_end[i].load()) {
            void* page = reinterpret_cast<void*>(at & ~(page_size - 1));
            if (::mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
                return;
        }
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void guard_view(const void* view, std::size_t size) {
    static bool installed = false;
    if (!installed) {
        page_size = std::uintptr_t(::sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_view_fault;
        action.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGBUS, &action, nullptr);
        installed = true;
    }
    for (int i = 0; i < GUARDED_VIEWS; ++i) {
        if (guarded_end[i].load() != 0) continue;
        guarded_begin[i].store(reinterpret_cast<std::uintptr_t>(view));
        guarded_end[i].store(reinterpret_cast<std::uintptr_t>(view) + size);
        return;
    }
}

void unguard_view(const void* view) {
    for (int i = 0; i < GUARDED_VIEWS; ++i) {
        if (guarded_begin[i].load() != reinterpret_cast<std::uintptr_t>(view)) continue;
        guarded_end[i].store(0);
        guarded_begin[i].store(0);
    }
}
std::uint32_t copy_out(const std::u16string& value, char16* buffer, std::uint32_t size) {
    // Windows' convention for "fill a buffer": the length without terminator
    // when it fits, else the size needed with the terminator.
    if (value.size() + 1 > size) return std::uint32_t(value.size() + 1);
    std::memcpy(buffer, value.data(), value.size() * sizeof(char16));
    buffer[value.size()] = 0;
    return std::uint32_t(value.size());
}
}  // namespace

std::uint32_t GetLastError() { return posix::last_error; }

std::uint32_t FormatMessageA(std::uint32_t code, char** text) {
    int err = posix::errno_from_win32(code);
    if (code == 0) {
        *text = const_cast<char*>("The operation completed successfully.\r\n");
        return std::uint32_t(std::strlen(*text));
    }
    if (err == 0) {
        *text = nullptr;
        posix::set_last_error(317);  // ERROR_MR_MID_NOT_FOUND
        return 0;
    }
    std::string s = std::strerror(err);
    s += ".\r\n";
    *text = strdup(s.c_str());  // the system's buffer: never released
    return *text ? std::uint32_t(s.size()) : 0;
}

std::uint32_t GetEnvironmentVariableW(const char16* name, char16* buffer, std::uint32_t size) {
    const char* v = std::getenv(to_utf8(name).c_str());
    if (!v) {
        posix::set_last_error(203);  // ERROR_ENVVAR_NOT_FOUND
        return 0;
    }
    std::u16string value = from_utf8(v);
    if (value.empty()) {
        if (size > 0) buffer[0] = 0;
        return 0;
    }
    return copy_out(value, buffer, size);
}

namespace {
bool is_launcher_directory(const char16* name) {
    const char16* mine = u"ZORBEL_ONEFILE_DIRECTORY";
    while (*name && *name == *mine) ++name, ++mine;
    return *name == *mine;
}
}  // namespace

bool SetEnvironmentVariableW(const char16* name, const char16* value) {
    static std::string n, v;  // the launcher sets its variables from one thread
    to_utf8(name, &n);
    // The launcher's directory is the one value the core gives as a path of
    // its own, with '\' between levels: a Linux child gets it as a Linux
    // path.  Every other value (the fixed variables, argument 0 as given,
    // the per-run values) is text, set as it is written, a '\' in it too.
    if (value && is_launcher_directory(name)) to_native_path(value, &v);
    else if (value) to_utf8(value, &v);
    int r = value ? ::setenv(n.c_str(), v.c_str(), 1) : ::unsetenv(n.c_str());
    if (r != 0) posix::set_last_error_from_errno(errno);
    return r == 0;
}

bool SetDllDirectoryW(const char16*) { return true; }

std::uint32_t GetCurrentProcessId() { return std::uint32_t(::getpid()); }

std::uint32_t GetModuleFileNameW(char16* buffer, std::uint32_t size) {
    char path[PATH_MAX + 1];
    ssize_t n = posix::own_path(path, PATH_MAX);
    if (n <= 0) {
        posix::set_last_error_from_errno(errno);
        return 0;
    }
    path[n] = 0;
    std::u16string value = from_native_path(path);
    if (size == 0) return 0;
    if (value.size() + 1 > size) {
        // As Windows does: cut to the buffer, terminated, and report its size.
        std::memcpy(buffer, value.data(), (size - 1) * sizeof(char16));
        buffer[size - 1] = 0;
        posix::set_last_error(122);  // ERROR_INSUFFICIENT_BUFFER
        return size;
    }
    return copy_out(value, buffer, size);
}

const char16* GetCommandLineW() {
    static std::u16string line;
    static bool built = false;
    if (!built) {
        // Argument 0 runs to the next quote under the Windows rules, with no
        // escapes: it is written in quotes and without any quote of its own,
        // so that it cannot swallow the arguments after it.  The others are
        // quoted so that the Windows rules give them back unchanged.
        for (int i = 0; i < posix::saved_argc(); ++i) {
            std::u16string arg = from_utf8(posix::saved_argv()[i]);
            if (i == 0) {
                line += u'"';
                for (char16 c : arg)
                    if (c != u'"') line += c;
                line += u'"';
                continue;
            }
            std::vector<char16> quoted(2 * arg.size() + 3);
            std::size_t length = 0;
            quote_argument(quoted.data(), quoted.size(), &length, arg.c_str());
            line += u' ';
            line.append(quoted.data(), length);
        }
        built = true;
    }
    return line.c_str();
}

char16** CommandLineToArgvW(const char16* command_line, int* count) {
    return split_command_line(command_line, count);
}

char16 child_path_separator() { return u'/'; }

char16** c_runtime_wargv() {
    // Never destroyed, like the runtime's own vector: it is read until the end.
    static std::vector<char16*>& vec = *new std::vector<char16*>;
    if (vec.empty()) {
        for (int i = 0; i < posix::saved_argc(); ++i) {
            std::u16string arg = from_utf8(posix::saved_argv()[i]);
            char16* copy = static_cast<char16*>(std::malloc((arg.size() + 1) * sizeof(char16)));
            std::memcpy(copy, arg.c_str(), (arg.size() + 1) * sizeof(char16));
            vec.push_back(copy);
        }
        vec.push_back(nullptr);
    }
    return vec.data();
}

std::uint32_t GetTempPathW(std::uint32_t size, char16* buffer) {
    const char* t = std::getenv("TMPDIR");
    std::u16string value = from_native_path(t && *t ? t : "/tmp");
    if (value.empty() || value.back() != u'\\') value += u'\\';
    return copy_out(value, buffer, size);
}

std::int32_t SHGetFolderPathW(int csidl, char16* buffer) {
    const std::int32_t E_FAIL = std::int32_t(0x80004005u);
    std::string path;
    const char* home = std::getenv("HOME");
    // Without $HOME, the home directory of the user's passwd entry, as
    // other Linux programs find it (read from /etc/passwd itself: see
    // accounts.cpp).
    std::string from_passwd;
    if ((!home || !*home) && posix::passwd_home(std::uint32_t(::geteuid()), &from_passwd)) home = from_passwd.c_str();
    if (csidl == CSIDL_PROFILE) {
        if (!home || !*home) return E_FAIL;
        path = home;
    } else if (csidl == CSIDL_LOCAL_APPDATA) {
        const char* cache = std::getenv("XDG_CACHE_HOME");
        if (cache && *cache == '/') {
            path = cache;
        } else {
            if (!home || !*home) return E_FAIL;
            path = std::string(home) + "/.cache";
        }
    } else {
        return E_FAIL;
    }
    std::u16string value = from_native_path(path.c_str());
    if (value.size() + 1 > MAX_PATH) return E_FAIL;
    copy_out(value, buffer, MAX_PATH);
    return 0;
}

std::uint32_t GetFullPathNameW(const char16* path, std::uint32_t size, char16* buffer) {
    if (!path[0]) {
        posix::set_last_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    static std::u16string full;  // its buffer kept from call to call
    if (path[0] == u'\\' || path[0] == u'/') {
        full = path;
    } else {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) {
            posix::set_last_error_from_errno(errno);
            return 0;
        }
        full = from_native_path(cwd);
        if (full.empty() || full.back() != u'\\') full += u'\\';
        full += path;
    }
    for (char16& c : full)
        if (c == u'/') c = u'\\';
    return copy_out(full, buffer, size);
}

void QueryPerformanceCounter(std::int64_t* counter) {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    *counter = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void GetSystemTimeAsFileTime(std::uint64_t* file_time) {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    *file_time = 116444736000000000ull + std::uint64_t(ts.tv_sec) * 10000000ull +
                 std::uint64_t(ts.tv_nsec) / 100;
}

const void* MapViewOfFile(Handle mapping) {
    posix::PosixHandle* m = posix::handle(mapping);
    if (m->size <= posix::COPIED_VIEW_MAX) {
        // A small file is read into memory: one call, where a mapping costs
        // three and a page fault.  A file cut short since its size was taken
        // reads as zeros past its new end, as a mapped view's lost pages do.
        auto* copy = static_cast<char*>(std::malloc(m->size));
        if (!copy) {
            posix::set_last_error(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        std::size_t got = 0;
        while (got < m->size) {
            ssize_t n = ::pread(m->fd, copy + got, m->size - got, off_t(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                int err = errno;
                std::free(copy);
                posix::set_last_error_from_errno(err);
                return nullptr;
            }
            if (n == 0) break;
            got += std::size_t(n);
        }
        std::memset(copy + got, 0, m->size - got);
        views().push_back({copy, m->size, true});
        return copy;
    }
    void* p = ::mmap(nullptr, m->size, PROT_READ, MAP_SHARED, m->fd, 0);
    if (p == MAP_FAILED) {
        posix::set_last_error_from_errno(errno);
        return nullptr;
    }
    ::madvise(p, m->size, MADV_SEQUENTIAL);  // the checksum reads it once, front to back
    views().push_back({p, m->size, false});
    guard_view(p, m->size);
    return p;
}

bool UnmapViewOfFile(const void* view) {
    std::vector<View>& all = views();
    auto it = std::find_if(all.begin(), all.end(), [&](const View& v) { return v.begin == view; });
    if (it == all.end()) {
        posix::set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (it->copied) {
        std::free(const_cast<void*>(view));
    } else {
        unguard_view(view);
        ::munmap(const_cast<void*>(view), it->size);
    }
    *it = all.back();
    all.pop_back();
    return true;
}

bool WriteFile(Handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    int fd = posix::handle(file)->fd;
    const char* p = static_cast<const char*>(data);
    std::uint32_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, p + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            *written = done;
            posix::set_last_error_from_errno(errno);
            return false;
        }
        done += std::uint32_t(n);
    }
    *written = done;
    return true;
}

int puts(const char* text) { return std::puts(text); }

int snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int fprintf_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vfprintf(stderr, format, args);
    va_end(args);
    return n;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
int fprintf_stderr_ls(const char* format, const char16* value) {
    // %ls would convert through the C locale; print the UTF-8 form instead,
    // with '/' between levels: the value is a target path, shown as it is on
    // disk, or a directory spec, whose '\' stand for the same separators.
    std::string f = format;
    std::size_t at = f.find("%ls");
    if (at != std::string::npos) f.replace(at, 3, "%s");
    return std::fprintf(stderr, f.c_str(), to_native_path(value).c_str());
}
#pragma GCC diagnostic pop

void exit(int status) { std::exit(status); }
void abort() { std::abort(); }
void* malloc(std::size_t size) { return std::malloc(size); }
void free(void* block) { std::free(block); }

char16* _wcsdup(const char16* text) {
    std::size_t n = 0;
    while (text[n]) ++n;
    auto* copy = static_cast<char16*>(std::malloc((n + 1) * sizeof(char16)));
    if (copy) std::memcpy(copy, text, (n + 1) * sizeof(char16));
    return copy;
}

std::size_t mbstowcs(char16* out, const char* in, std::size_t max) {
    return c_locale::mbstowcs(out, in, max);
}

bool iswdigit(char16 unit) { return c_locale::iswdigit(unit); }
int _wcsicmp(const char16* a, const char16* b) { return c_locale::wcsicmp(a, b); }
int wcscmp(const char16* a, const char16* b) { return c_locale::wcscmp(a, b); }

}  // namespace platform
