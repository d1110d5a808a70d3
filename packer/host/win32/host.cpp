// The packer's host calls on Windows.  Only Windows API calls live here; what
// they mean is in packer/host/host.h.  Strings cross this file as UTF-8 and
// reach the system as UTF-16.
#include "packer/host/host.h"
#include "packer/host/paths.h"

#include <windows.h>
#include <ntsecapi.h>  // RtlGenRandom
#include <shellapi.h>

#include <atomic>
#include <cstdio>

namespace satchel::host {

namespace {

// Set on the thread Windows starts for a console event and read by interrupted() from the working
// thread, hence atomic. Nothing here sets it back to false, so once an event has arrived it stays
// in force until the process ends.
std::atomic<bool> caught{false};

// Asks for the length first and converts second. The source length is passed explicitly, so the
// count has no terminating null and out holds exactly n units. An empty input returns early
// because both conversion calls reject a length of 0; a failed count gives an empty string.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

// The reverse of wide(), by the same two calls: "é" is one UTF-16 unit and makes n = 2 bytes.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A path for the wide file calls.  An absolute path past MAX_PATH goes in the
// \\?\ form, which has no such limit: backslashes only, '.' and '..' taken
// out by name as Windows itself would.
std::wstring system_path(std::string_view utf8) {
    std::wstring w = wide(utf8);
    if (w.size() < MAX_PATH - 12 || w.rfind(L"\\\\?\\", 0) == 0) return w;
    std::filesystem::path p(w);
    if (!p.is_absolute()) return w;
    std::wstring normal = p.lexically_normal().make_preferred().wstring();
    if (normal.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + normal.substr(2);
    return L"\\\\?\\" + normal;
}

}  // namespace

// The system's text for an error code, without the closing period and line end.
std::string error_text(unsigned long code) {
    wchar_t* text = nullptr;
    // The system allocates the text, which is why the address of the pointer is passed in the
    // place of a buffer and LocalFree releases it below. IGNORE_INSERTS leaves marks such as %1 in
    // the text as they are; without it the call would look for arguments that are not given.
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // A code the system has no text for still gives a usable reason: 4242 would read "error 4242".
    std::string out = n ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

namespace {

// Ctrl+C and Ctrl+Break: the work stops at its next check and cleans up.  A
// close, log-off or shutdown ends the process when the handler returns, so the
// handler waits instead and lets the main thread clean up and exit first (the
// system allows a few seconds for that).
BOOL WINAPI on_console_event(DWORD event) {
    // Set before the event type is looked at, so that the waiting branch below also tells the main
    // thread to stop.
    caught = true;
    // TRUE marks the event as handled, which keeps the default handler from ending the process at
    // once.
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::Sleep(INFINITE);
    return TRUE;
}

// Has to run straight after the call that failed: a later API call, CloseHandle included, may
// overwrite the thread's error code. Where something must be closed first, the functions below
// take the code or the text beforehand.
std::string last_error() { return error_text(::GetLastError()); }

// The order of the tests decides. The handle type comes first, because callers pass attributes of
// 0 for a device or a pipe, which would otherwise count as a regular file. The reparse point comes
// before the directory, because a junction carries both attributes and has to be reported as a
// link.
FileStatus status_of(DWORD attributes, std::uint64_t size, DWORD type = FILE_TYPE_DISK) {
    FileStatus out;
    if (type == FILE_TYPE_CHAR) out.kind = FileKind::character_device;
    else if (type == FILE_TYPE_PIPE) out.kind = FileKind::fifo;
    else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) out.kind = FileKind::link;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY) out.kind = FileKind::directory;
    else out.kind = FileKind::regular;
    // The size has a meaning for regular files only; for the other kinds it is 0, whatever the
    // system reported.
    out.size = out.kind == FileKind::regular ? size : 0;
    return out;
}

// The classes keep their handle as an integer, with -1 for none, which is the value of
// INVALID_HANDLE_VALUE.
HANDLE handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Writes all n bytes, in pieces WriteFile takes; "" or the reason.
std::string write_fully(HANDLE h, const void* data, std::size_t n) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        // WriteFile counts in a DWORD, so a size_t above 4 GiB would be cut short by the cast.
        // Pieces of at most 0x40000000 bytes (1 GiB) avoid that: 2.5 GiB goes out as 1, 1 and 0.5
        // GiB.
        DWORD want = DWORD(n < 0x40000000 ? n : 0x40000000), written = 0;
        if (!::WriteFile(h, p, want, &written, nullptr)) return last_error();
        // A write that succeeds but takes nothing would repeat this loop for good, so it is
        // reported as a write fault.
        if (written == 0) return error_text(ERROR_WRITE_FAULT);
        p += written;
        n -= written;
    }
    return "";
}

// A handle opened with FILE_FLAG_OPEN_REPARSE_POINT that is a link (a
// symbolic link, a junction or another reparse point).
bool is_reparse_point(HANDLE h) {
    // Tells a link from its target only when the handle was opened without following; a handle
    // opened the usual way describes what the link leads to.
    BY_HANDLE_FILE_INFORMATION info;
    return ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

const char* const LINK_REFUSED = "it is a link (a reparse point), which is not followed";

}  // namespace

std::string last_error_text() { return last_error(); }

// The parameters are ignored because main's argv is in the process's ANSI code page, which cannot
// hold every name. The command line is read again as UTF-16 and split by the system's rules; the
// program's name stays at index 0. If the split fails the list is empty, without even that name.
std::vector<std::string> arguments(int, char**) {
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> out;
    int n = 0;
    wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
    if (!argv) return out;
    for (int i = 0; i < n; ++i) out.push_back(narrow(argv[i]));
    ::LocalFree(argv);
    return out;
}

std::string environment(const char* name) {
    std::wstring w = wide(name);
    // With no buffer the call returns the size needed including the terminating null, so a
    // variable set to "" gives 1 and a missing one 0. Both end up as "" for the caller.
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) return "";
    std::wstring value(n, L'\0');
    n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
    // On success the second call counts without the null, so this drops it: "abc" gives 4 above
    // and 3 here.
    value.resize(n);
    return narrow(value);
}

std::string shown_path(std::string path) {
    for (char& c : path)
        if (c == '/') c = '\\';
    return path;
}

std::string self_directory() {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    // A result equal to the buffer size means that the path was cut off, and its parent could be a
    // wrong directory; "" is returned instead.
    if (n == 0 || n >= buf.size()) return "";
    buf.resize(n);
    return utf8(std::filesystem::path(buf).parent_path());
}

bool stderr_is_terminal() {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, so it is the test itself: with stderr sent
    // to a file or a pipe it fails and the answer is false. Asking also changes the console, by
    // the mode set below.
    if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
    ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);  // for "\r...\x1b[K"
    return true;
}

void catch_interrupts() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return caught; }

// The status Windows itself gives a process ended by Ctrl+C, so a parent sees the same whether the
// work cleaned up first or not. As an int it is negative.
int interrupt_exit_status() { return int(STATUS_CONTROL_C_EXIT); }

// On success the caller owns the view and gives it back through unmap(); on failure *out stays
// empty. Both handles are closed before the return in either case.
std::string map_read_only(const std::string& path, Mapping* out) {
    *out = {};
    std::wstring w = system_path(path);
    DWORD attributes = ::GetFileAttributesW(w.c_str());
    // Asked beforehand because CreateFileW without FILE_FLAG_BACKUP_SEMANTICS refuses a directory
    // with "access denied", which would mislead. If the attributes cannot be read, the open below
    // gives the reason.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "not a regular file";
    // Without FILE_SHARE_WRITE the open fails while another handle has the file open for writing.
    // FILE_SHARE_DELETE still lets others rename it or mark it for deletion.
    HANDLE file = ::CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return error_text(::GetLastError());
    LARGE_INTEGER size;
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileSizeEx(file, &size)) {
        ::CloseHandle(file);
        return "not a regular file";
    }
    if (size.QuadPart == 0) {
        ::CloseHandle(file);
        // CreateFileMappingW fails on a file of length 0. An empty file is therefore a success
        // with a non-null pointer to a static byte and size 0, the size left by the reset above.
        static const std::uint8_t nothing = 0;
        out->data = &nothing;
        return "";
    }
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // Kept before CloseHandle can overwrite it; the same is done after MapViewOfFile.
    DWORD e = ::GetLastError();
    ::CloseHandle(file);
    if (!mapping) return error_text(e);
    // The view keeps the mapping alive after both handles are closed.
    void* p = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    e = ::GetLastError();
    ::CloseHandle(mapping);
    if (!p) return error_text(e);
    *out = {static_cast<const std::uint8_t*>(p), std::size_t(size.QuadPart)};
    return "";
}

void unmap(const Mapping& m) {
    // The size is tested too, since the data of an empty file points to a static byte and not to a
    // view.
    if (m.data && m.size) ::UnmapViewOfFile(m.data);
}

bool mapping_lost(const Mapping&) { return false; }  // the file cannot shrink while it is mapped

const char* kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::regular: return "a regular file";
        case FileKind::directory: return "a directory";
        case FileKind::link: return "a link (a reparse point)";
        case FileKind::fifo: return "a pipe";
        case FileKind::socket: return "a socket";
        case FileKind::block_device: return "a block device";
        case FileKind::character_device: return "a character device";
        case FileKind::other: break;
    }
    return "of an unknown kind";
}

std::string file_status(const std::string& path, bool follow, FileStatus* out) {
    std::wstring w = system_path(path);
    // The attribute query does not follow a link at the path, so a link is reported as one. The
    // other branch opens the path, which follows it, and asks the handle.
    if (!follow) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) return last_error();
        *out = status_of(data.dwFileAttributes, (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
        return "";
    }
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory, and
    // FILE_READ_ATTRIBUTES with full sharing avoids clashes with programs that hold the file.
    HANDLE h = ::CreateFileW(w.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info;
    DWORD type = ::GetFileType(h);
    bool ok = ::GetFileInformationByHandle(h, &info);
    // A device or a pipe has no file information, so a failure there is no error: the handle type
    // alone gives the kind. The text is taken before CloseHandle can change the error code.
    std::string e = ok || type != FILE_TYPE_DISK ? "" : last_error();
    ::CloseHandle(h);
    if (!e.empty()) return e;
    *out = ok ? status_of(info.dwFileAttributes & ~DWORD(FILE_ATTRIBUTE_REPARSE_POINT),
                          (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow, type)
              : status_of(0, 0, type);
    return "";
}

std::string list_directory(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    std::wstring pattern = system_path(path);
    // "C:\dir" becomes "C:\dir\*", and a path that already ends in a separator gets only the star.
    // An empty path gives "*", the working directory.
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW found;
    HANDLE h = ::FindFirstFileW(pattern.c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    DWORD e = 0;
    do {
        std::wstring_view n = found.cFileName;
        if (n != L"." && n != L"..") names->push_back(narrow(n));
    } while (::FindNextFileW(h, &found) || (e = ::GetLastError()) != ERROR_NO_MORE_FILES);
    ::FindClose(h);
    return e == ERROR_NO_MORE_FILES ? "" : error_text(e);
}

std::string real_path(const std::string& path, std::string* out) {
    HANDLE h = ::CreateFileW(system_path(path).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), DWORD(buf.size()), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    std::string e = n == 0 || n >= buf.size() ? last_error() : "";
    ::CloseHandle(h);
    if (!e.empty()) return e;
    buf.resize(n);
    if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0) buf = L"\\\\" + buf.substr(8);
    else if (buf.rfind(L"\\\\?\\", 0) == 0) buf = buf.substr(4);
    *out = narrow(buf);
    return "";
}

std::string make_directory(const std::string& path) {
    std::wstring w = system_path(path);
    if (::CreateDirectoryW(w.c_str(), nullptr)) return "";
    // Taken before the attribute query, which may replace it.
    DWORD e = ::GetLastError();
    DWORD attributes = ::GetFileAttributesW(w.c_str());
    // ERROR_ALREADY_EXISTS comes for a file of that name as well, so only an existing directory
    // counts as success. A link to a directory has the directory attribute and passes too;
    // Destination::start_file opens the level afterwards to tell them apart.
    if (e == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return "";
    return error_text(e);
}

std::string remove_file(const std::string& path) {
    // Deletes a symbolic link itself, not the file it leads to.
    return ::DeleteFileW(system_path(path).c_str()) ? "" : last_error();
}

File::~File() {
    // Nobody can be told of a failure here; close() is the way to learn of one.
    if (handle_ != -1) ::CloseHandle(handle(handle_));
}

std::string File::open_read(const std::string& path, bool no_follow) {
    HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (no_follow && is_reparse_point(h)) {
        ::CloseHandle(h);
        return LINK_REFUSED;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return "";
}

std::string File::create(const std::string& path, bool no_follow) {
    // Opened first and emptied after, so that a link is seen before anything
    // is written through it.
    HANDLE h = ::CreateFileW(system_path(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | (no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0), nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    if (no_follow && is_reparse_point(h)) {
        ::CloseHandle(h);
        return LINK_REFUSED;
    }
    // OPEN_ALWAYS keeps the old content, so the file is cut to length 0 here, after the link
    // check. CREATE_ALWAYS would empty it during the open.
    if (!::SetEndOfFile(h)) {  // the new handle's position is 0
        std::string e = last_error();
        ::CloseHandle(h);
        return e;
    }
    handle_ = reinterpret_cast<std::intptr_t>(h);
    return "";
}

std::string File::status(FileStatus* out) const {
    DWORD type = ::GetFileType(handle(handle_));
    BY_HANDLE_FILE_INFORMATION info;
    if (type != FILE_TYPE_DISK) {
        *out = status_of(0, 0, type);
        return "";
    }
    if (!::GetFileInformationByHandle(handle(handle_), &info)) return last_error();
    *out = status_of(info.dwFileAttributes, (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return "";
}

// Reads at most 1 GiB per call and may give less than n, so a caller wanting all of it goes on
// from offset + *got. *got is set only on success.
std::string File::read_at(void* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) const {
    OVERLAPPED at = {};
    // The 64-bit offset travels in two halves: 0x100000010 is Offset 0x10 and OffsetHigh 1.
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD read = 0;
    DWORD want = DWORD(n < 0x40000000 ? n : 0x40000000);
    if (!::ReadFile(handle(handle_), buffer, want, &read, &at)) {
        DWORD e = ::GetLastError();
        // With an explicit offset, reading at or past the end fails with this code instead of
        // giving 0 bytes; it is turned into a success with *got = 0.
        if (e != ERROR_HANDLE_EOF) return error_text(e);
        read = 0;
    }
    *got = read;
    return "";
}

std::string File::write_all(const void* data, std::size_t n) { return write_fully(handle(handle_), data, n); }

std::string File::close() {
    if (handle_ == -1) return "";
    bool ok = ::CloseHandle(handle(handle_));
    handle_ = -1;
    return ok ? "" : last_error();
}

// The directories reach() made and nobody has committed yet. commit() empties the list to keep
// them; otherwise the destructor removes them.
struct OutputFile::Made {
    std::vector<std::filesystem::path> levels;  // outermost first
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
    // Comes first, because the staged file lies in the deepest directory and would keep it from
    // being empty.
    discard();
    // The directory levels made for an output that was not committed, deepest
    // first, each only when it is empty.
    if (made_) {
        std::error_code ec;
        for (auto it = made_->levels.rbegin(); it != made_->levels.rend(); ++it) std::filesystem::remove(*it, ec);
    }
}

// Runs before look(), stage() and the rest, which work from path_. The path is kept as given and
// made absolute again by those, so with a relative one the working directory has to stay the same
// until commit().
std::string OutputFile::reach(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(fs_path(path), ec);
    if (ec) return ec.message();
    path_ = path;
    name_ = utf8(p.filename());
    if (name_.empty() || name_ == "." || name_ == "..") return "it names a directory, not a file";
    if (!made_) made_ = std::make_unique<Made>();
    std::vector<std::filesystem::path> missing;
    // Climbs from the parent to the first level that exists, collecting innermost first. For
    // C:\a\b\c\f with only C:\a there, missing is C:\a\b\c, C:\a\b, and the reversed loop below
    // makes C:\a\b first.
    for (std::filesystem::path l = p.parent_path(); !l.empty() && !std::filesystem::exists(l, ec); l = l.parent_path()) {
        missing.push_back(l);
        // A root is its own parent; without this a drive that does not exist would keep the loop
        // running.
        if (l == l.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // False without an error means that the directory appeared in the meantime, made by
        // someone else. It still enters the list, and being empty is what the removal depends on.
        if (!std::filesystem::create_directory(*it, ec) && ec)
            return "cannot make '" + utf8(*it) + "': " + ec.message();
        made_->levels.push_back(*it);
    }
    if (!std::filesystem::is_directory(p.parent_path(), ec))
        return "its directory " + utf8(p.parent_path()) + " is not a directory";
    return "";
}

std::string OutputFile::look(FileStatus* out, bool* missing) const {
    *missing = false;
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(fs_path(path_), ec);
    if (ec) return ec.message();
    std::wstring w = system_path(utf8(p));
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(w.c_str(), GetFileExInfoStandard, &data)) {
        DWORD e = ::GetLastError();
        // A missing file and a missing directory above it both count as "nothing there"; any other
        // failure is a reason to stop.
        if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return error_text(e);
        *missing = true;
        return "";
    }
    *out = status_of(data.dwFileAttributes, (std::uint64_t(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    return "";
}

namespace {

// ".NAME.<16 random digits>.KIND" beside path, made only where no file of
// that name is (CREATE_NEW); the handle, or INVALID_HANDLE_VALUE with *error.
HANDLE new_beside(const std::filesystem::path& path, const wchar_t* kind, DWORD access, DWORD share, DWORD flags,
                  std::filesystem::path* made, std::string* error) {
    // At most 200 units of the name are kept, so the result fits the usual limit of 255 per name:
    // 1 + 200 + 1 + 16 + 1 + 7 = 226 with "partial" or "scratch".
    std::wstring base = path.filename().wstring().substr(0, 200);
    for (int attempt = 0; attempt < 16; ++attempt) {
        unsigned long long bits = 0;
        if (!RtlGenRandom(&bits, sizeof bits)) {
            *error = last_error();
            return INVALID_HANDLE_VALUE;
        }
        wchar_t suffix[20];
        std::swprintf(suffix, 20, L"%016llx", bits);
        std::filesystem::path named = path.parent_path() / (L"." + base + L"." + suffix + L"." + kind);
        HANDLE h = ::CreateFileW(system_path(utf8(named)).c_str(), access, share, nullptr, CREATE_NEW, flags, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            *made = named;
            return h;
        }
        // Only a name already taken is worth another try with new digits; a missing directory or a
        // refused access would fail all 16 times.
        if (DWORD e = ::GetLastError(); e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
            *error = error_text(e);
            return INVALID_HANDLE_VALUE;
        }
    }
    *error = "no unused name found";
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::string OutputFile::stage() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(fs_path(path_), ec);
    if (ec) return ec.message();
    // Held without FILE_SHARE_DELETE while it is written, so that nobody
    // renames it away or replaces it meanwhile.
    std::filesystem::path staged;
    std::string e;
    HANDLE h = new_beside(p, L"partial", GENERIC_WRITE, FILE_SHARE_READ, FILE_ATTRIBUTE_NORMAL, &staged, &e);
    if (h == INVALID_HANDLE_VALUE) return e;
    handle_ = reinterpret_cast<std::intptr_t>(h);
    // staged_name_ is the one commit() and discard() work with and clear: while it is not empty,
    // there is a file to move or delete.
    staged_ = staged_name_ = utf8(staged);
    return "";
}

std::string OutputFile::make_scratch(File* scratch) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(fs_path(path_), ec);
    if (ec) return ec.message();
    // Shared with nobody (no other handle, so nobody renames or reads it)
    // and deleted when the handle is closed, by the system too when the
    // process ends.
    std::filesystem::path named;
    std::string e;
    HANDLE h = new_beside(p, L"scratch", GENERIC_READ | GENERIC_WRITE, 0,
                          FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, &named, &e);
    if (h == INVALID_HANDLE_VALUE) return e;
    // The old scratch file is let go only once the new one exists, so a failure leaves *scratch as
    // it was. Closing its handle also deletes it if it was made here.
    if (scratch->handle_ != -1) ::CloseHandle(handle(scratch->handle_));
    scratch->handle_ = reinterpret_cast<std::intptr_t>(h);
    return "";
}

std::string OutputFile::write_all(const void* data, std::size_t n) { return write_fully(handle(handle_), data, n); }

// The handle is synchronous, so a write with an offset also moves the position that write_all()
// uses: 8 bytes written at 0 leave the next write_all() at 8. Overwriting earlier bytes therefore
// belongs after the last sequential write.
std::string OutputFile::write_at(const void* data, std::size_t n, std::uint64_t offset) {
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        OVERLAPPED at = {};
        at.Offset = DWORD(offset);
        at.OffsetHigh = DWORD(offset >> 32);
        DWORD want = DWORD(n < 0x40000000 ? n : 0x40000000), written = 0;
        if (!::WriteFile(handle(handle_), p, want, &written, &at)) return last_error();
        if (written == 0) return error_text(ERROR_WRITE_FAULT);
        p += written;
        n -= written;
        offset += written;
    }
    return "";
}

std::string OutputFile::commit() {
    if (handle_ == -1) return "it was not staged";
    HANDLE h = handle(handle_);
    // Cleared before the close, so that discard() does not close the same handle again if a step
    // below fails. staged_name_ is still set then, and discard() deletes the file.
    handle_ = -1;
    // The close has to precede the move: the handle was opened without FILE_SHARE_DELETE, and the
    // rename would fail while it is open.
    if (!::CloseHandle(h)) return last_error();
    // MoveFileExW replaces a link at the path itself, never what it leads to.
    if (!::MoveFileExW(system_path(staged_name_).c_str(), system_path(utf8(fs_path(path_))).c_str(),
                       MOVEFILE_REPLACE_EXISTING))
        return last_error();
    staged_name_.clear();
    // The directories now hold the finished output and are no longer the destructor's to remove.
    if (made_) made_->levels.clear();
    return "";
}

// May be called at any stage and more than once: after a commit or an earlier discard there is
// neither handle nor name left. The handle is closed first, since it does not share deletion.
void OutputFile::discard() {
    if (handle_ != -1) ::CloseHandle(handle(handle_));
    handle_ = -1;
    if (!staged_name_.empty()) ::DeleteFileW(system_path(staged_name_).c_str());
    staged_name_.clear();
}

// Works on one UTF-16 unit and gives one back. ASCII is done by arithmetic, 'b' (0x62) - 0x61 +
// 0x41 = 'B' (0x42), and the rest by the invariant locale, so the user's language does not change
// the result.
char16_t upper_case(char16_t unit) {
    if (unit < 0x80) return unit >= 'a' && unit <= 'z' ? char16_t(unit - 'a' + 'A') : unit;
    // Half of a surrogate pair is no character by itself, so characters beyond U+FFFF keep their
    // case.
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    wchar_t in = wchar_t(unit), out = in;
    if (::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, &in, 1, &out, 1, nullptr, nullptr, 0) != 1) return unit;
    return char16_t(out);
}

}  // namespace satchel::host
