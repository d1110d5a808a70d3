// boxrun: starts a Windows program as Explorer starts a GUI program, with no
// standard streams at all (STARTF_USESTDHANDLES with null handles, nothing
// inherited), or with its own streams for comparison, and reports what
// windows the program showed and how it ended.
//
//   boxrun.exe null|inherit RELEASE_FILE PROGRAM [ARGUMENTS...]
//
// While the program runs, boxrun looks for a top-level window of its process.
// When one appears it prints "window: TITLE" and "text: TEXT" (the window's
// static texts, one line each), then waits until RELEASE_FILE exists (the
// test has seen the window on the X side meanwhile), or 60 s, and presses OK.
// At the end it prints "status: N", the program's exit code.  Output is UTF-8.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>

namespace {

void print(const std::wstring& text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), n, nullptr, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Quotes one argument by the rules CommandLineToArgvW undoes.
std::wstring quoted(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    std::size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

struct Search {
    DWORD pid;
    HWND found;
};

BOOL CALLBACK find_window(HWND window, LPARAM param) {
    auto* s = reinterpret_cast<Search*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid != s->pid || !IsWindowVisible(window)) return TRUE;
    s->found = window;
    return FALSE;
}

BOOL CALLBACK collect_text(HWND child, LPARAM param) {
    wchar_t kind[64] = {};
    GetClassNameW(child, kind, 64);
    if (_wcsicmp(kind, L"Static") != 0) return TRUE;
    wchar_t text[8192] = {};
    if (GetWindowTextW(child, text, 8192) > 0) reinterpret_cast<std::vector<std::wstring>*>(param)->push_back(text);
    return TRUE;
}

std::wstring title_of(HWND window) {
    wchar_t title[1024] = {};
    GetWindowTextW(window, title, 1024);
    return title;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4 || (std::wcscmp(argv[1], L"null") != 0 && std::wcscmp(argv[1], L"inherit") != 0)) {
        std::fprintf(stderr, "usage: boxrun.exe null|inherit RELEASE_FILE PROGRAM [ARGUMENTS...]\n");
        return 120;
    }
    _setmode(_fileno(stdout), _O_BINARY);  // line feeds alone, as the launcher writes them
    bool null_streams = std::wcscmp(argv[1], L"null") == 0;
    const wchar_t* release = argv[2];
    std::wstring line;
    for (int i = 3; i < argc; ++i) line += (i > 3 ? L" " : L"") + quoted(argv[i]);

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    if (!null_streams) {
        si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[3], line.data(), nullptr, nullptr, null_streams ? FALSE : TRUE, 0, nullptr, nullptr,
                        &si, &pi)) {
        std::fprintf(stderr, "boxrun: cannot start: error %lu\n", GetLastError());
        return 121;
    }
    CloseHandle(pi.hThread);

    // The program ends by itself, or shows a window first.
    for (int waited = 0; WaitForSingleObject(pi.hProcess, 50) == WAIT_TIMEOUT; waited += 50) {
        Search s{pi.dwProcessId, nullptr};
        EnumWindows(find_window, reinterpret_cast<LPARAM>(&s));
        if (!s.found) {
            if (waited > 120000) {
                std::fprintf(stderr, "boxrun: the program neither ended nor showed a window in 120 s\n");
                TerminateProcess(pi.hProcess, 125);
                return 122;
            }
            continue;
        }
        // Let the box finish making its controls before reading them.
        Sleep(200);
        print(L"window: " + title_of(s.found) + L"\n");
        std::vector<std::wstring> texts;
        EnumChildWindows(s.found, collect_text, reinterpret_cast<LPARAM>(&texts));
        for (const std::wstring& t : texts) print(L"text: " + t + L"\n");
        for (int i = 0; i < 1200 && GetFileAttributesW(release) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
        PostMessageW(s.found, WM_COMMAND, IDOK, 0);
        if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_TIMEOUT) {
            std::fprintf(stderr, "boxrun: the program did not end once its window was closed\n");
            TerminateProcess(pi.hProcess, 126);
            return 123;
        }
        break;
    }
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    print(L"status: " + std::to_wstring(code) + L"\n");
    return 0;
}
