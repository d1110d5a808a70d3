// hello: the sample application packed by the demo, and the child the tests
// start.  It tells what it was given: its arguments, the ZORBEL_ variables,
// its own path, and it ends with the status it is told to.
//
//   hello [ARG...]                 report, status 0 (when ARG is no command)
//   hello report [STATUS]          report, then exit with STATUS
//   hello args [ARG...]            the argument lines only
//   hello env NAME...              one line per variable
//   hello exit STATUS              exit with STATUS (decimal or 0x..., 32 bits)
//   hello sleep MS [COMMAND...]    print "sleeping", sleep MS ms, go on (or exit 0)
//   hello ignore-signals [COMMAND...]
//                                  ignore Ctrl+C, Ctrl+Break and close events
//                                  (SIGINT, SIGTERM, SIGHUP), then go on
//   hello streams                  read standard input to its end, write it as
//                                  "out:<text>" to standard output and as
//                                  "err:<text>" to standard error
//
// Output is ASCII lines ending in "\n" on both targets.  A value is written
// with printable ASCII as it is, a backslash as "\\", and every other UTF-16
// code unit as "\uXXXX" (four lower-case hex digits); bytes that are not
// UTF-8 (Linux) or not text (streams) as "\xHH".
//
//   argc=N, arg[I]=V       the arguments as CommandLineToArgvW splits the
//                          command line (Windows), or main's argv (Linux)
//   crt.argc=N, crt.arg[I]=V
//                          the arguments as the C runtime split them (wmain's
//                          argv on Windows; main's argv again on Linux)
//   cmdline=V              the whole command line (Windows only)
//   NAME=V, or NAME alone  a variable that is set, or one that is not
//   self=V                 the program's own path
//   parent=N               the process id of the process that started it
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <tlhelp32.h>
#else
#include <csignal>
#include <ctime>
#include <unistd.h>
#endif

namespace {

using Units = std::u16string;  // one argument, as UTF-16 code units

void put(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

std::string hex(unsigned value, int digits) {
    static const char d[] = "0123456789abcdef";
    std::string s(std::size_t(digits), '0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4) s[std::size_t(i)] = d[value & 15];
    return s;
}

std::string escape(const Units& text) {
    std::string out;
    for (char16_t c : text) {
        if (c == u'\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7F)
            out += char(c);
        else
            out += "\\u" + hex(c, 4);
    }
    return out;
}

std::string escape_bytes(const std::string& bytes) {
    std::string out;
    for (unsigned char b : bytes) {
        if (b == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b < 0x7F)
            out += char(b);
        else
            out += "\\x" + hex(b, 2);
    }
    return out;
}

#ifdef _WIN32
Units units(const wchar_t* s) { return Units(reinterpret_cast<const char16_t*>(s)); }
#else
// UTF-8 to escaped UTF-16; bytes that are no UTF-8 come out as "\xHH".
std::string escape_utf8(const char* text) {
    std::string out;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned c = *p;
        int extra = c >= 0xF0 && c < 0xF8 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : c < 0x80 ? 0 : -1;
        if (c >= 0xF8) extra = -1;
        bool ok = extra >= 0;
        for (int i = 1; ok && i <= extra; ++i) ok = (p[i] & 0xC0) == 0x80;
        if (!ok) {
            out += "\\x" + hex(c, 2);
            ++p;
            continue;
        }
        std::uint32_t cp = extra == 0 ? c : c & (0x3Fu >> extra);
        for (int i = 1; i <= extra; ++i) cp = cp << 6 | (p[i] & 0x3Fu);
        p += extra + 1;
        Units u;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u += char16_t(0xD800 + (cp >> 10));
            u += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            u += char16_t(cp);
        }
        out += escape(u);
    }
    return out;
}
#endif

struct Program {
    std::vector<std::string> args;      // escaped, for the argument lines
    std::vector<std::string> crt_args;  // escaped
    std::vector<std::string> words;     // the C runtime's arguments, for the commands
    std::string command_line;           // escaped; Windows only
};
Program program;

void print_arguments() {
    put("argc=" + std::to_string(program.args.size()));
    for (std::size_t i = 0; i < program.args.size(); ++i)
        put("arg[" + std::to_string(i) + "]=" + program.args[i]);
    put("crt.argc=" + std::to_string(program.crt_args.size()));
    for (std::size_t i = 0; i < program.crt_args.size(); ++i)
        put("crt.arg[" + std::to_string(i) + "]=" + program.crt_args[i]);
#ifdef _WIN32
    put("cmdline=" + program.command_line);
#endif
}

void print_variable(const std::string& name) {
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());
    static wchar_t value[32768];
    SetLastError(0);
    DWORD n = GetEnvironmentVariableW(wide.c_str(), value, 32768);
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        put(name);
    else
        put(name + "=" + escape(units(value)));
#else
    const char* value = std::getenv(name.c_str());
    put(value ? name + "=" + escape_utf8(value) : name);
#endif
}

void print_self() {
#ifdef _WIN32
    static wchar_t path[32768];
    GetModuleFileNameW(nullptr, path, 32768);
    put("self=" + escape(units(path)));
    DWORD parent = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    if (snapshot != INVALID_HANDLE_VALUE && Process32FirstW(snapshot, &entry)) {
        do {
            if (entry.th32ProcessID == GetCurrentProcessId()) parent = entry.th32ParentProcessID;
        } while (Process32NextW(snapshot, &entry));
    }
    put("parent=" + std::to_string(parent));
#else
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n > 0 ? n : 0] = 0;
    put("self=" + escape_utf8(path));
    put("parent=" + std::to_string(getppid()));
#endif
}

[[noreturn]] void finish(std::uint32_t status) {
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    ExitProcess(status);
#else
    std::exit(int(status & 0xFF));
#endif
}

std::uint32_t number(const std::string& text) {
    return std::uint32_t(std::strtoul(text.c_str(), nullptr, 0));
}

void sleep_ms(std::uint32_t ms) {
#ifdef _WIN32
    Sleep(ms);
#else
    timespec left{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
#endif
}

#ifdef _WIN32
BOOL WINAPI swallow(DWORD) { return TRUE; }
#endif

void ignore_signals() {
#ifdef _WIN32
    SetConsoleCtrlHandler(nullptr, TRUE);
    SetConsoleCtrlHandler(swallow, TRUE);
#else
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
#endif
}

void streams() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    std::string input;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) input.append(buf, n);
    put("out:" + escape_bytes(input));
    std::string err = "err:" + escape_bytes(input) + "\n";
    std::fwrite(err.data(), 1, err.size(), stderr);
}

[[noreturn]] void run(std::size_t at) {
    const std::vector<std::string>& w = program.words;
    const std::string command = at < w.size() ? w[at] : "";
    if (command == "args") {
        print_arguments();
        finish(0);
    }
    if (command == "env") {
        for (std::size_t i = at + 1; i < w.size(); ++i) print_variable(w[i]);
        finish(0);
    }
    if (command == "exit") finish(at + 1 < w.size() ? number(w[at + 1]) : 0);
    if (command == "sleep") {
        put("sleeping");
        std::fflush(stdout);
        sleep_ms(at + 1 < w.size() ? number(w[at + 1]) : 0);
        if (at + 2 >= w.size()) finish(0);
        run(at + 2);
    }
    if (command == "ignore-signals") {
        ignore_signals();
        if (at + 1 >= w.size()) finish(0);
        run(at + 1);
    }
    if (command == "streams") {
        streams();
        finish(0);
    }
    // The report, for "report [STATUS]" and for anything that is no command.
    print_arguments();
    for (const char* name :
         {"ZORBEL_ONEFILE_PARENT", "ZORBEL_ONEFILE_DIRECTORY", "ZORBEL_ORIGINAL_ARGV0"})
        print_variable(name);
    print_self();
    finish(command == "report" && at + 1 < w.size() ? number(w[at + 1]) : 0);
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    const wchar_t* line = GetCommandLineW();
    program.command_line = escape(units(line));
    int count = 0;
    wchar_t** split = CommandLineToArgvW(line, &count);
    for (int i = 0; split && i < count; ++i) program.args.push_back(escape(units(split[i])));
    for (int i = 0; i < argc; ++i) {
        program.crt_args.push_back(escape(units(argv[i])));
        // Commands and their operands are ASCII; anything else is no command.
        std::string word;
        for (const wchar_t* p = argv[i]; *p; ++p) word += *p < 0x80 ? char(*p) : '?';
        program.words.push_back(word);
    }
    run(1);
}
#else
int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) {
        program.args.push_back(escape_utf8(argv[i]));
        program.crt_args.push_back(escape_utf8(argv[i]));
        program.words.push_back(argv[i]);
    }
    run(1);
}
#endif
