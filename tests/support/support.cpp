/*
 * Starts programs for the tests and builds the paths and bytes they work on. run() is the centre:
 * it forks a child with an adjusted environment, feeds its standard input, collects both output
 * streams under a time limit and turns the way it ended into a Result. run_launcher(),
 * zstd_cli_compress() and pack_attached() prepare an argv and go through it. Windows launchers
 * take a detour: their command line travels in an environment variable and their exit code comes
 * back in a file. Temporary files live in a ScratchDir, which must outlive the last read from it.
 */
#include "tests/support/support.h"

#include "child/windows_rules.h"
#include "packer/utf.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pwd.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;
namespace fs = std::filesystem;

namespace support {

std::string build_dir() { return SATCHEL_BUILD_DIR; }
std::string source_dir() { return SATCHEL_SOURCE_DIR; }
std::string satchel_bin() { return SATCHEL_BIN; }

// The process id keeps test programs running side by side apart, the counter keeps directories of
// one name apart within a process: the first "zstd" in process 4711 is scratch/zstd-4711-0, a
// "winrun" after it winrun-4711-1.
ScratchDir::ScratchDir(const std::string& name) {
    static int counter = 0;
    std::string base = build_dir() + "/scratch";
    fs::create_directories(base);
    path = base + "/" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    // Process ids come round again, so a directory kept by an earlier run may have this very name.
    fs::remove_all(path);
    fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
    // The variable counts as soon as it is set, even to nothing. Removal takes an error_code
    // because an exception must not leave a destructor.
    if (!std::getenv("SATCHEL_KEEP_SCRATCH")) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

std::string toolless_path() {
    std::string dir = build_dir() + "/tests/toolless-path";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
}

Result run(const std::vector<std::string>& argv, const RunOptions& given) {
    // The packer needs no program of any kind: it always runs with a PATH
    // that leads to none (no compiler, assembler, linker or resource compiler).
    RunOptions options = given;
    // A PATH the caller puts in env wins. The test is an exact match on argv[0], so a packer
    // started through another program keeps the inherited PATH.
    if (!argv.empty() && argv[0] == satchel_bin() && !options.env.count("PATH")) options.env["PATH"] = toolless_path();
    Result r;
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (::pipe(out_pipe) || ::pipe(err_pipe) || ::pipe(in_pipe)) return r;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string key = kv.substr(0, kv.find('='));
        // An inherited variable that env sets again is dropped, so that the child never sees the
        // name twice. unset_env acts on inherited variables alone: a name in both is still set,
        // from env.
        bool drop = options.env.count(key) != 0;
        for (const std::string& u : options.unset_env) drop = drop || u == key;
        if (!drop) env_strings.push_back(kv);
    }
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // These pointers lead into env_strings, which must not grow or change from here until the
    // exec. The lists are made before the fork, so the child has nothing to allocate.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> cargv;
    for (std::string& s : args) cargv.push_back(s.data());
    cargv.push_back(nullptr);

    pid_t pid = ::fork();
    // The child leads a process group of its own, so that the kill(-pid) at the time limit also
    // reaches the programs it started.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(in_pipe[0], 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        // Were the child to keep in_pipe[1], it would hold its own standard input open and never
        // read end of file.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            ::close(fd);
        // The directory changes before the exec, so a relative argv[0] is looked up from cwd.
        // Status 126 means that cwd could not be entered, 127 that the program could not be
        // started.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(cargv[0], cargv.data(), envp.data());
        ::execvpe(cargv[0], cargv.data(), envp.data());
        std::fprintf(stderr, "cannot run %s: %s\n", cargv[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Standard input is fed from a thread of its own, so that a child that
    // writes while it reads never waits on a full pipe.
    ::signal(SIGPIPE, SIG_IGN);
    int feed = in_pipe[1];
    // Capturing options by reference is sound because the thread is joined before run() returns.
    // With SIGPIPE ignored, a child that stops reading makes write() fail, which ends the loop;
    // closing the pipe then gives the child its end of file, at once when there is no data.
    std::thread feeder([feed, &options] {
        std::size_t done = 0;
        while (done < options.stdin_data.size()) {
            ssize_t n = ::write(feed, options.stdin_data.data() + done,
                                options.stdin_data.size() - done);
            if (n <= 0) break;
            done += std::size_t(n);
        }
        ::close(feed);
    });
    std::time_t deadline = std::time(nullptr) + options.timeout_s;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    // Runs until both streams reach end of file, which needs each process holding a write end to
    // close it, not just the child. The one-second poll lets the deadline be checked even while
    // the child is silent.
    while (open_count > 0) {
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got <= 0) {
                ::close(fds[i].fd);
                // poll() skips negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open_count;
            } else {
                (i == 0 ? r.out : r.err).append(buf, std::size_t(got));
            }
        }
        if (std::time(nullptr) > deadline) {
            ::kill(-pid, SIGKILL);
            r.err += "\n[support::run: timed out]\n";
            break;
        }
    }
    for (pollfd& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    feeder.join();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.signal = WTERMSIG(status);
        // As a shell reports it: SIGKILL (9) gives 138 - 1 = 137. The signaled flag tells this
        // from a plain exit with 137.
        r.status = 128 + r.signal;
    }
    return r;
}

const std::vector<std::string>& targets() {
    static const std::vector<std::string> t = {"linux-x64", "windows-x64"};
    return t;
}

bool is_windows(const std::string& target) { return target == "windows-x64"; }

std::string wine_drive_c() {
    // The prefix tests/wine-run runs in: $SATCHEL_WINEPREFIX, else $WINEPREFIX, else the build tree's.
    const char* p = std::getenv("SATCHEL_WINEPREFIX");
    if (!p || !*p) p = std::getenv("WINEPREFIX");
    return std::string(p && *p ? p : build_dir() + "/wineprefix") + "/drive_c";
}

std::string wine_local_appdata() {
    const char* user = std::getenv("USER");
    std::string name = user && *user ? user : "";
    if (name.empty()) {
        passwd* pw = ::getpwuid(::getuid());
        name = pw ? pw->pw_name : "root";
    }
    return wine_drive_c() + "/users/" + name + "/AppData/Local";
}

// Wine shows the Linux root as drive Z:, so /tmp/a/../b becomes Z:\tmp\b. The ".." is resolved by
// text alone, without following symbolic links.
std::string wine_path(const std::string& linux_path) {
    std::string p = fs::absolute(linux_path).lexically_normal().string();
    for (char& c : p)
        if (c == '/') c = '\\';
    return "Z:" + p;
}

namespace {
// Text that does not convert becomes an empty string, with no error raised.
std::u16string to16(const std::string& s) { return satchel::utf8_to_utf16(s).value_or(u""); }
std::string to8(const std::u16string& s) { return satchel::utf16_to_utf8(s).value_or(""); }
}  // namespace

Result run_launcher(const std::string& target, const std::string& launcher,
                    const std::vector<std::string>& args, const RunOptions& options) {
    if (!is_windows(target)) {
        // SATCHEL_LAUNCHER_PREFIX: a command the launcher runs under, split at
        // blanks (for instance "valgrind -q --error-exitcode=99 --leak-check=no").
        std::vector<std::string> argv;
        if (const char* prefix = std::getenv("SATCHEL_LAUNCHER_PREFIX")) {
            std::istringstream words(prefix);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        argv.push_back(options.argv0.empty() ? fs::absolute(launcher).string() : options.argv0);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, options);
    }
    // Through winrun, so that the command line is exact and all 32 bits of
    // the exit code come back.
    std::vector<char16_t> line(1 << 16);
    // The end of the text in line so far, handed from one quote_argument() call to the next; the
    // blank between arguments is added here.
    std::size_t length = 0;
    std::u16string arg0 = to16(options.argv0.empty() ? wine_path(launcher) : options.argv0);
    quote_argument(line.data(), line.size(), &length, arg0.c_str());
    for (const std::string& a : args) {
        line[length++] = u' ';
        std::u16string a16 = to16(a);
        quote_argument(line.data(), line.size(), &length, a16.c_str());
    }
    ScratchDir tmp("winrun");
    std::string exit_file = tmp / "exit";
    RunOptions o = options;
    o.env["SATCHEL_RAW_CMDLINE"] = to8(std::u16string(line.data(), length));
    o.env["SATCHEL_EXIT_FILE"] = wine_path(exit_file);
    o.env["SATCHEL_BUILD_DIR"] = build_dir();  // the Wine prefix of this build tree
    Result r = run({SATCHEL_WINE_RUN, build_dir() + "/tests/winrun.exe"}, o);
    std::ifstream in(exit_file);
    unsigned long code = 0;
    // The file's number replaces the status from run(), which holds just 8 bits. It wraps into an
    // int: 3221225786 (0xC000013A) becomes -1073741510. If no number can be read, the status from
    // run() stays and err says so.
    if (in >> code) r.status = int(std::uint32_t(code));
    else r.err += "\n[support::run_launcher: no exit code from winrun, status " + std::to_string(r.status) + "]\n";
    return r;
}

// The common CRC-32, as in zlib: "123456789" gives 0xCBF43926, and empty data gives 0.
std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    std::uint32_t r = 0xFFFFFFFFu;
    for (unsigned char b : data) r = (r >> 8) ^ table[(r ^ b) & 0xFF];
    return r ^ 0xFFFFFFFFu;
}

// Each record is its name in UTF-16 units, a zero unit, 8 bytes of size, 4 of CRC-32 and the
// contents, numbers low byte first. Name "a" with contents "x" takes 2 + 2 + 8 + 4 + 1 = 17 bytes.
// The end mark is a zero unit where the next name would start. A size or crc set in the record is
// written as given, even if it contradicts the contents.
std::string record_bytes(const std::vector<Record>& records, bool with_end) {
    std::string out;
    auto put = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
    };
    for (const Record& r : records) {
        for (char16_t c : r.name) put(c, 2);
        put(0, 2);
        put(r.size ? *r.size : r.contents.size(), 8);
        std::uint32_t crc = r.crc ? *r.crc : crc32_of(r.contents);
        // A computed checksum of 0 is stored as 1, as happens for an empty file; a 0 set by the
        // caller stays 0.
        if (!r.crc && crc == 0) crc = 1;
        put(crc, 4);
        out += r.contents;
    }
    if (with_end) put(0, 2);
    return out;
}

std::string zstd_cli_compress(const std::string& data, const std::vector<std::string>& options) {
    ScratchDir tmp("zstd");
    std::string in = tmp / "in";
    write_file(in, data);
    // From standard input, so that the frame carries no content size.
    std::vector<std::string> argv = {"/usr/bin/zstd", "-q", "-c"};
    argv.insert(argv.end(), options.begin(), options.end());
    RunOptions o;
    o.stdin_data = data;
    Result r = run(argv, o);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

std::string attached_data(const std::string& frame, const std::string& header, bool trailer) {
    std::string out = header + frame;
    if (trailer) {
        out += std::string(5, '\0');
        // The offset is that of its own field, past the five zeros. With no header and a 100-byte
        // frame it is 105, and the whole is 100 + 5 + 8 + 3 = 116 bytes.
        std::uint64_t offset = out.size();
        for (int i = 0; i < 8; ++i) out += char((offset >> (8 * i)) & 0xFF);
        out += std::string(3, '\0');
    }
    return out;
}

void write_file(const std::string& path, const std::string& data) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), std::streamsize(data.size()));
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string pack_attached(const std::string& target, const std::string& attached_path,
                          const std::string& output, const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {satchel_bin(), "pack", "--attached-data", attached_path,
                                     "--output", output, "--target", target, "--quiet", "--shipped"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Result r = run(argv);
    // EXPECT, since ASSERT cannot be used in a function that returns a value: after a failed pack
    // the test goes on with the path.
    EXPECT_EQ(r.status, 0) << "satchel pack failed:\n" << r.out << r.err;
    return output;
}

}  // namespace support
