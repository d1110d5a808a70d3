// bytes_child: a child for the linux-x64 launcher's tests that shows the
// exact bytes it was given, each as two lower-case hex digits:
//   arg=HEX    one line per argument, argument 0 first
//   self=HEX   its own path (/proc/self/exe)
//   env=HEX    one line per NAME=VALUE string of its environment
// It ends with status 0.
#include <cstdio>
#include <string>
#include <unistd.h>

extern char** environ;

namespace {

void put(const char* key, const char* bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string line = key;
    line += '=';
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes); *p; ++p) {
        line += digits[*p >> 4];
        line += digits[*p & 15];
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) put("arg", argv[i]);
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    put("self", self);
    for (char** e = environ; *e; ++e) put("env", *e);
    return 0;
}
