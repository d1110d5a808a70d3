// The packer's host calls on Windows.  Only Windows API calls live here; what
// they mean is in tools/host/host.h.  Strings cross this file as UTF-8 and
// reach the system as UTF-16.
#include "tools/host/host.h"

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>

namespace satchel::host {

namespace {

std::atomic<bool> caught{false};

std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), int(utf16.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system's text for an error code, without the closing period and line end.
std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                   FORMAT_MESSAGE_IGNORE_INSERTS,
                               nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out = n ? narrow(std::wstring_view(text, n)) : "error " + std::to_string(code);
    if (text) ::LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out;
}

// Ctrl+C and Ctrl+Break: the work stops at its next check and cleans up.  A
// close, log-off or shutdown ends the process when the handler returns, so the
// handler waits instead and lets the main thread clean up and exit first (the
// system allows a few seconds for that).
BOOL WINAPI on_console_event(DWORD event) {
    caught = true;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    ::Sleep(INFINITE);
    return TRUE;
}

}  // namespace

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

std::string self_directory() {
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0 || n >= buf.size()) return "";
    buf.resize(n);
    return utf8(std::filesystem::path(buf).parent_path());
}

bool stderr_is_terminal() {
    HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return false;
    ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);  // for "\r...\x1b[K"
    return true;
}

void catch_interrupts() { ::SetConsoleCtrlHandler(on_console_event, TRUE); }

bool interrupted() { return caught; }

std::string make_temp_dir(std::string* error) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) {
        *error = error_text(::GetLastError());
        return "";
    }
    // The temporary directory is the user's own; the name only has to be new.
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    unsigned long long seed = (unsigned long long)now.QuadPart ^ ((unsigned long long)::GetCurrentProcessId() << 32);
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        wchar_t name[32];
        std::swprintf(name, 32, L"satchel-%06llx", (seed >> 40) & 0xFFFFFF);
        std::wstring path = std::wstring(base) + name;
        if (::CreateDirectoryW(path.c_str(), nullptr)) return narrow(path);
        DWORD e = ::GetLastError();
        if (e != ERROR_ALREADY_EXISTS) {
            *error = error_text(e);
            return "";
        }
    }
    *error = "no unused name found";
    return "";
}

std::string map_read_only(const std::string& path, Mapping* out) {
    *out = {};
    std::wstring w = wide(path);
    DWORD attributes = ::GetFileAttributesW(w.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return "not a regular file";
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
        static const std::uint8_t nothing = 0;
        out->data = &nothing;
        return "";
    }
    HANDLE mapping = ::CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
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
    if (m.data && m.size) ::UnmapViewOfFile(m.data);
}

}  // namespace satchel::host
