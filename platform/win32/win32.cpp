// platform/win32: the real Windows API behind platform.h.  Only Win32 calls
// and the conversions between char16 and WCHAR may live here.
#include "platform/platform.h"
#include "platform/links.h"
#include "platform/win32/win32_internal.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <cstring>

static_assert(sizeof(wchar_t) == sizeof(char16), "WCHAR is a UTF-16 code unit");

namespace {
inline const wchar_t* w(const char16* s) { return reinterpret_cast<const wchar_t*>(s); }
inline wchar_t* w(char16* s) { return reinterpret_cast<wchar_t*>(s); }
}  // namespace

namespace platform {

std::uint32_t GetLastError() { return ::GetLastError(); }

std::uint32_t FormatMessageA(std::uint32_t code, char** text) {
    return ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                FORMAT_MESSAGE_ALLOCATE_BUFFER,
                            nullptr, code, 1033, reinterpret_cast<LPSTR>(text), 0, nullptr);
}

std::uint32_t GetEnvironmentVariableW(const char16* name, char16* buffer, std::uint32_t size) {
    return ::GetEnvironmentVariableW(w(name), w(buffer), size);
}
bool SetEnvironmentVariableW(const char16* name, const char16* value) {
    return ::SetEnvironmentVariableW(w(name), w(value)) != 0;
}

bool SetDllDirectoryW(const char16* path) { return ::SetDllDirectoryW(w(path)) != 0; }
std::uint32_t GetCurrentProcessId() { return ::GetCurrentProcessId(); }
std::uint32_t GetModuleFileNameW(char16* buffer, std::uint32_t size) {
    return ::GetModuleFileNameW(nullptr, w(buffer), size);
}
const char16* GetCommandLineW() { return reinterpret_cast<const char16*>(::GetCommandLineW()); }
char16** CommandLineToArgvW(const char16* command_line, int* count) {
    return reinterpret_cast<char16**>(::CommandLineToArgvW(w(command_line), count));
}
char16** c_runtime_wargv() { return reinterpret_cast<char16**>(__wargv); }

char16 child_path_separator() { return u'\\'; }

Handle GetStdHandle(std::uint32_t which) { return ::GetStdHandle(which); }

bool CreateProcessW(const char16* application, char16* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const StartupInfo* startup,
                    ProcessInformation* info) {
    STARTUPINFOW si;
    ZeroMemory(&si, sizeof si);
    si.cb = startup->cb;
    si.dwFlags = startup->dwFlags;
    si.hStdInput = startup->hStdInput;
    si.hStdOutput = startup->hStdOutput;
    si.hStdError = startup->hStdError;
    PROCESS_INFORMATION pi;
    ZeroMemory(&pi, sizeof pi);
    BOOL ok = ::CreateProcessW(w(application), w(command_line), nullptr, nullptr,
                               inherit_handles ? TRUE : FALSE, creation_flags, nullptr, nullptr,
                               &si, &pi);
    info->hProcess = pi.hProcess;
    info->hThread = pi.hThread;
    info->dwProcessId = pi.dwProcessId;
    info->dwThreadId = pi.dwThreadId;
    return ok != 0;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    return ::WaitForSingleObject(handle, milliseconds);
}
bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) {
    DWORD code = 0;
    BOOL ok = ::GetExitCodeProcess(process, &code);
    *exit_code = code;
    return ok != 0;
}
bool TerminateProcess(Handle process, std::uint32_t exit_code) {
    return ::TerminateProcess(process, exit_code) != 0;
}
bool CloseHandle(Handle handle) { return ::CloseHandle(handle) != 0; }

static_assert(sizeof(SrwLock) == sizeof(SRWLOCK), "SrwLock mirrors SRWLOCK");
void AcquireSRWLockExclusive(SrwLock* lock) {
    ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock));
}
void ReleaseSRWLockExclusive(SrwLock* lock) {
    ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(lock));
}

std::uint32_t processor_count() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0)
        return std::uint32_t(__builtin_popcountll(process_mask));
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? info.dwNumberOfProcessors : 1;
}

namespace {
// What the new thread is to run; freed by the thread before it runs it.
struct ThreadCall {
    ThreadStart start;
    void* argument;
};
DWORD WINAPI thread_trampoline(LPVOID parameter) {
    ThreadCall call = *static_cast<ThreadCall*>(parameter);
    std::free(parameter);
    return call.start(call.argument);
}
}  // namespace
Handle CreateThread(ThreadStart start, void* argument) {
    auto* call = static_cast<ThreadCall*>(std::malloc(sizeof(ThreadCall)));
    if (!call) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    *call = ThreadCall{start, argument};
    HANDLE thread = ::CreateThread(nullptr, 1 << 20, thread_trampoline, call, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        DWORD error = ::GetLastError();
        std::free(call);
        ::SetLastError(error);
    }
    return thread;
}

static_assert(sizeof(ConditionVariable) == sizeof(CONDITION_VARIABLE), "ConditionVariable mirrors CONDITION_VARIABLE");
void SleepConditionVariableSRW(ConditionVariable* variable, SrwLock* lock) {
    ::SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(variable), reinterpret_cast<PSRWLOCK>(lock),
                                INFINITE, 0);
}
void WakeConditionVariable(ConditionVariable* variable) {
    ::WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(variable));
}
// The pages come in at their first write, as they would anyway.
void populate_pages(void*, std::size_t) {}

namespace {
ConsoleHandler registered_handler = nullptr;
BOOL WINAPI console_trampoline(DWORD type) { return registered_handler(type); }
}  // namespace
bool SetConsoleCtrlHandler(ConsoleHandler handler, bool add) {
    registered_handler = handler;
    return ::SetConsoleCtrlHandler(console_trampoline, add ? TRUE : FALSE) != 0;
}

std::uint32_t GetTempPathW(std::uint32_t size, char16* buffer) {
    return ::GetTempPathW(size, w(buffer));
}
std::int32_t SHGetFolderPathW(int csidl, char16* buffer) {
    return ::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, w(buffer));
}
std::uint32_t GetFullPathNameW(const char16* path, std::uint32_t size, char16* buffer) {
    return ::GetFullPathNameW(w(path), size, w(buffer), nullptr);
}
namespace {
// Links: see platform/links.h.  A level is looked up by name, through its
// attributes, and only a reparse point through its directory entry, which
// holds the tag.  (Under Wine a lookup costs less than a tenth of the check
// of a small file, a handle query more.  Wine shows its host's symbolic links
// to directories and its mount points as reparse points with a tag of 0, no
// name surrogate: they are followed there, as the host follows them.)  The
// last error stays the one of GetFileAttributesW.
links::Entry look_up(const char16* path, DWORD* found) {
    DWORD attributes = ::GetFileAttributesW(w(path));
    if (attributes == INVALID_FILE_ATTRIBUTES) return links::Entry::unseen;
    *found = attributes;
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return links::Entry::plain;
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW(w(path), &entry);
    if (find == INVALID_HANDLE_VALUE) return links::Entry::link;
    ::FindClose(find);
    return links::is_name_surrogate(entry.dwReserved0) ? links::Entry::link : links::Entry::reparse;
}
links::Entry look_up(const char16* path) {
    DWORD attributes = 0;
    return look_up(path, &attributes);
}

links::Levels levels;  // zero-initialised: no folders yet, nothing found clear

// Whether a level of path[0, length) below the user's folders is a link.
bool link_on_the_way(const char16* path, std::size_t length) {
    if (!levels.folders_added) {
        levels.folders_added = true;
        wchar_t folder[MAX_PATH + 1];
        const int folders[] = {CSIDL_PROFILE, CSIDL_LOCAL_APPDATA};
        for (int csidl : folders)
            if (::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, folder) == S_OK)
                links::add_folder(levels, reinterpret_cast<const char16*>(folder));
        DWORD n = ::GetTempPathW(MAX_PATH + 1, folder);
        if (n > 0 && n <= MAX_PATH) links::add_folder(levels, reinterpret_cast<const char16*>(folder));
    }
    return links::link_on_the_way(levels, path, length, look_up);
}

std::size_t length_of(const char16* path) {
    std::size_t n = 0;
    while (path[n]) ++n;
    return n;
}

}  // namespace

// For prune.cpp (win32_internal.h).
links::Entry win32_look_up(const char16* path) { return look_up(path); }
bool win32_link_on_the_way(const char16* path, std::size_t length) { return link_on_the_way(path, length); }

namespace {
// A link where the call would go: ERROR_ACCESS_DENIED.
bool refuse() {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
}
Handle refuse_open() {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
}
}  // namespace

bool CreateDirectoryW(const char16* path) {
    // Nothing is made through a link: a directory below one cannot be made.
    std::size_t length = length_of(path);
    if (link_on_the_way(path, links::parent_length(path, length))) return refuse();
    if (::CreateDirectoryW(w(path), nullptr)) return true;
    DWORD error = ::GetLastError();
    if (error == ERROR_ALREADY_EXISTS && link_on_the_way(path, length)) return refuse();
    ::SetLastError(error);
    return false;
}

void QueryPerformanceCounter(std::int64_t* counter) {
    LARGE_INTEGER value;
    ::QueryPerformanceCounter(&value);
    *counter = value.QuadPart;
}
void GetSystemTimeAsFileTime(std::uint64_t* file_time) {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    *file_time = (std::uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

Handle CreateFileW(const char16* path, std::uint32_t access, std::uint32_t share,
                   std::uint32_t disposition, std::uint32_t attributes) {
    // Nothing is read or written through a link, in place of the file or on
    // the way to it; a link in place of a file made anew is replaced by one.
    std::size_t length = length_of(path);
    if (link_on_the_way(path, links::parent_length(path, length))) return refuse_open();
    DWORD found = 0;
    links::Entry entry = look_up(path, &found);
    switch (links::open_name(disposition, entry, (found & FILE_ATTRIBUTE_DIRECTORY) != 0)) {
        case links::Open::refuse:
            return refuse_open();
        case links::Open::remove_file_link:
            if (!::DeleteFileW(w(path))) return INVALID_HANDLE_VALUE;
            return ::CreateFileW(w(path), access, share, nullptr, CREATE_NEW,
                                 attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        case links::Open::remove_directory_link:
            if (!::RemoveDirectoryW(w(path))) return INVALID_HANDLE_VALUE;
            return ::CreateFileW(w(path), access, share, nullptr, CREATE_NEW,
                                 attributes | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        case links::Open::as_it_is:
            break;
    }
    if (disposition != OPEN_EXISTING)
        return ::CreateFileW(w(path), access, share, nullptr, disposition, attributes, nullptr);
    // Not there: the lookup's own error, with no open to try.
    if (entry == links::Entry::unseen) {
        DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return INVALID_HANDLE_VALUE;
    }
    // A plain file opens as itself, whatever takes its place meanwhile (a link
    // would open with no data); another reparse point through its filter,
    // which provides the file's data.  A directory does not open without
    // backup semantics.
    DWORD flags = attributes | (entry == links::Entry::reparse ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return ::CreateFileW(w(path), access, share, nullptr, disposition, flags, nullptr);
}
bool GetFileSizeEx(Handle file, std::uint64_t* size) {
    LARGE_INTEGER value;
    if (!::GetFileSizeEx(file, &value)) return false;
    *size = std::uint64_t(value.QuadPart);
    return true;
}
Handle CreateFileMappingW(Handle file, std::uint64_t size) {
    // A mapping of exactly size bytes: the file cannot be cut below it while
    // the mapping exists, and it cannot be made when the file is shorter.
    return ::CreateFileMappingW(file, nullptr, PAGE_READONLY, DWORD(size >> 32), DWORD(size), nullptr);
}
const void* MapViewOfFile(Handle mapping) { return ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0); }
bool UnmapViewOfFile(const void* view) { return ::UnmapViewOfFile(view) != 0; }
bool WriteFile(Handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    DWORD count = 0;
    BOOL ok = ::WriteFile(file, data, size, &count, nullptr);
    *written = count;
    return ok != 0;
}

// As CreateFileW would open it: not below a link, and not a link itself.
bool GetFileAttributesExW(const char16* path, FileStamp* stamp) {
    if (link_on_the_way(path, links::parent_length(path, length_of(path)))) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(w(path), GetFileExInfoStandard, &data)) return false;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && look_up(path) != links::Entry::reparse) return false;
    stamp->size = std::uint64_t(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
    stamp->time = std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32 | data.ftLastWriteTime.dwLowDateTime;
    stamp->id = 0;
    return true;
}

int puts(const char* text) { return std::puts(text); }
// The launcher formats with msvcrt's own _vsnprintf and _vscprintf.  In C++
// mingw-w64 routes the standard names to a replacement printf of its own,
// with floating-point conversions the launcher never uses: 19 KiB of it.
int snprintf(char* buffer, std::size_t size, const char* format, ...) {
    if (size == 0) return -1;
    va_list args;
    va_start(args, format);
    int n = ::_vsnprintf(buffer, size - 1, format, args);
    va_end(args);
    buffer[n < 0 ? size - 1 : std::size_t(n)] = 0;
    return n;
}
int fprintf_stderr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = ::_vscprintf(format, args);
    va_end(args);
    char* text = n < 0 ? nullptr : static_cast<char*>(std::malloc(std::size_t(n) + 1));
    if (text) ::_vsnprintf(text, std::size_t(n) + 1, format, again);
    va_end(again);
    if (!text) return -1;
    std::size_t written = std::fwrite(text, 1, std::size_t(n), stderr);
    std::fflush(stderr);
    return written == std::size_t(n) ? n : -1;
}
int fprintf_stderr_ls(const char* format, const char16* value) {
    // The C runtime's %ls stops at the first character the narrow code page
    // lacks; the message is made here instead, whole: UTF-16 to a console,
    // UTF-8 to a file or a pipe.
    // Plain C buffers here: std::wstring would bring operator new and, with
    // it, the runtime's exception and terminate machinery into the launcher.
    const char* at = std::strstr(format, "%ls");
    std::size_t before = at ? std::size_t(at - format) : std::strlen(format);
    std::size_t value_units = at ? std::wcslen(w(value)) : 0;
    std::size_t after = at ? std::strlen(at + 3) : 0;
    std::size_t units = before + value_units + after;
    wchar_t* text = static_cast<wchar_t*>(std::malloc((units + 1) * sizeof(wchar_t)));
    if (!text) return -1;
    std::size_t n = 0;
    for (std::size_t i = 0; i < before; ++i) text[n++] = wchar_t(static_cast<unsigned char>(format[i]));
    if (at) {
        std::memcpy(text + n, w(value), value_units * sizeof(wchar_t));
        n += value_units;
        for (const char* p = at + 3; *p; ++p) text[n++] = wchar_t(static_cast<unsigned char>(*p));
    }
    text[n] = 0;
    std::fflush(stdout);
    std::fflush(stderr);
    HANDLE out = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0, done = 0;
    if (out && out != INVALID_HANDLE_VALUE && ::GetConsoleMode(out, &mode))
        return ::WriteConsoleW(out, text, DWORD(n), &done, nullptr) ? int(done) : -1;
    int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, int(n), nullptr, 0, nullptr, nullptr);
    char* utf8 = static_cast<char*>(std::malloc(std::size_t(bytes > 0 ? bytes : 0) + 1));
    if (!utf8) return -1;
    if (bytes > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, int(n), utf8, bytes, nullptr, nullptr);
    std::size_t length = std::size_t(bytes > 0 ? bytes : 0);
    std::size_t written = std::fwrite(utf8, 1, length, stderr);
    std::fflush(stderr);
    return written == length ? int(written) : -1;
}
void exit(int status) { std::exit(status); }
void abort() {
    // Not the runtime's abort: that may show an "abnormal program
    // termination" box (a GUI program, or the error mode set so), which waits
    // for a click.  Status 3, as the runtime's abort ends.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), 3);
    ::ExitProcess(3);
}
void* malloc(std::size_t size) { return std::malloc(size); }
void free(void* block) { std::free(block); }
char16* _wcsdup(const char16* text) { return reinterpret_cast<char16*>(::_wcsdup(w(text))); }
std::size_t mbstowcs(char16* out, const char* in, std::size_t max) {
    return std::mbstowcs(w(out), in, max);
}
bool iswdigit(char16 unit) { return std::iswctype(unit, _DIGIT) != 0; }
int _wcsicmp(const char16* a, const char16* b) { return ::_wcsicmp(w(a), w(b)); }
int wcscmp(const char16* a, const char16* b) { return std::wcscmp(w(a), w(b)); }

}  // namespace platform
