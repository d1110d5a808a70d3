// platform/win32: a message in a window, for a launcher whose standard
// streams lead nowhere.  user32 is not among the launcher's imports: a start
// that goes well never loads it, and a failing one loads it from the system
// directory alone, so that no user32.dll beside the launcher (in a downloads
// folder, say) is ever taken for it.
#include "platform/platform.h"

#include <windows.h>

namespace platform {

bool std_stream_usable(std::uint32_t which) {
    HANDLE handle = ::GetStdHandle(which);
    if (!handle || handle == INVALID_HANDLE_VALUE) return false;
    // FILE_TYPE_UNKNOWN is also the answer for a handle of a kind the system
    // cannot name; only with an error is there nothing behind it.
    ::SetLastError(NO_ERROR);
    return ::GetFileType(handle) != FILE_TYPE_UNKNOWN || ::GetLastError() == NO_ERROR;
}

namespace {

// The procedure `name` of module as a pointer of type F, or null.  (Through a
// pointer to a function without parameters, as GetProcAddress's FARPROC is one
// of another type.)
template <typename F>
F procedure(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace

bool show_error_box(const char16* title, const char16* text) {
    HMODULE user32 = ::LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!user32) return false;
    using GetProcessWindowStationFn = HWINSTA(WINAPI*)();
    using GetUserObjectInformationWFn = BOOL(WINAPI*)(HANDLE, int, PVOID, DWORD, LPDWORD);
    using MessageBoxWFn = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    auto station_of = procedure<GetProcessWindowStationFn>(user32, "GetProcessWindowStation");
    auto information = procedure<GetUserObjectInformationWFn>(user32, "GetUserObjectInformationW");
    auto message_box = procedure<MessageBoxWFn>(user32, "MessageBoxW");
    if (!station_of || !information || !message_box) return false;
    // A window station that is not visible (a service's, a task's run without
    // a desktop) shows nothing: a box there would wait for a click forever.
    HWINSTA station = station_of();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!station || !information(station, UOI_FLAGS, &flags, sizeof flags, &needed) ||
        !(flags.dwFlags & WSF_VISIBLE))
        return false;
    // An empty product: the system's own title ("Error") rather than none.
    const wchar_t* caption = title && *title ? reinterpret_cast<const wchar_t*>(title) : nullptr;
    return message_box(nullptr, reinterpret_cast<const wchar_t*>(text), caption,
                       MB_OK | MB_ICONERROR | MB_SETFOREGROUND | MB_TOPMOST) != 0;
}

}  // namespace platform
