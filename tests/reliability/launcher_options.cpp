// Linked into the linux-x64 launcher image of a sanitizer build, so into
// every launcher the packer writes there: the launcher leaves its memory to the end
// of the process on purpose, so leaks are not findings there.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
