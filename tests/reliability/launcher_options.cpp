// Linked into every linux-x64 launcher that the packer builds in a sanitizer
// build (through sanitized-g++): the launcher leaves its memory to the end
// of the process on purpose, so leaks are not findings there.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
