// platform/win32: the program entry of the windows-x64 launcher, a GUI
// program with a wide entry point and no console of its own.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>

std::uint32_t run_launcher();
void load_build_config();


extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    load_build_config();
    // The launcher's messages end in a line feed alone, as on Linux.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The launcher's own aborts never reach the runtime's abort (see
    // platform::abort); one from inside the runtime reports on standard
    // error rather than in a message box that waits for a click.
    _set_error_mode(_OUT_TO_STDERR);
    std::exit(int(run_launcher()));
}
