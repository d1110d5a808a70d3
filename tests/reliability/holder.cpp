// holder.exe: holds a file open for reading, sharing it for reading only,
// until it is told to let go, as another program using a file of the target
// directory would.
//   holder FILE READY RELEASE
// opens FILE (GENERIC_READ, FILE_SHARE_READ), creates the file READY, waits
// until the file RELEASE exists (at most two minutes), then closes FILE.
// Status 0, or 1 when FILE cannot be opened.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 1;
    HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(ready);
    for (int i = 0; i < 2400 && GetFileAttributesW(argv[3]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    CloseHandle(file);
    return 0;
}
