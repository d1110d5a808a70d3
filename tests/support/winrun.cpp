// winrun: starts a Windows program with an exact command line and reports
// all 32 bits of its exit code, which `wine PROGRAM` cannot (its status holds
// only the low 8 bits).  The command line comes from SATCHEL_RAW_CMDLINE and
// the exit code goes, in decimal, to the file named by SATCHEL_EXIT_FILE.
// Both variables are removed before the program starts.
#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain() {
    static wchar_t line[32768];
    static wchar_t exit_file[4096];
    if (!GetEnvironmentVariableW(L"SATCHEL_RAW_CMDLINE", line, 32768) ||
        !GetEnvironmentVariableW(L"SATCHEL_EXIT_FILE", exit_file, 4096)) {
        std::fprintf(stderr, "winrun: SATCHEL_RAW_CMDLINE and SATCHEL_EXIT_FILE are needed\n");
        return 120;
    }
    SetEnvironmentVariableW(L"SATCHEL_RAW_CMDLINE", nullptr);
    SetEnvironmentVariableW(L"SATCHEL_EXIT_FILE", nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "winrun: cannot start: error %lu\n", GetLastError());
        return 121;
    }
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    FILE* f = _wfopen(exit_file, L"w");
    if (f) {
        std::fprintf(f, "%lu\n", code);
        std::fclose(f);
    }
    return int(code & 0xFF);
}
