// platform/win32: the program entry of the windows-x64 launcher, a GUI
// program with a wide entry point and no console of its own.
#include <windows.h>

#include <cstdint>
#include <cstdlib>

std::uint32_t run_launcher();

extern "C" int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    std::exit(int(run_launcher()));
}
