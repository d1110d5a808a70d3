# Cross build for windows-x64 with the mingw-w64 toolchain whose C++ runtime
# has std::thread (POSIX threads over winpthread), for the packer satchel.exe.
# The launcher keeps the win32 thread model (cmake/mingw-w64-x86_64.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
