// platform/win32: the program entry of the console-subsystem windows-x64
// launcher (satchel pack --console).  Started from a console it shares that
// console with its child; everything after the entry is the same as in the
// GUI launcher, which takes its arguments from GetCommandLineW as well.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>

std::uint32_t run_launcher();
void load_build_config();

extern "C" int wmain(int, wchar_t**) {
    load_build_config();
    // The launcher's messages end in a line feed alone, as on Linux.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::exit(int(run_launcher()));
}
