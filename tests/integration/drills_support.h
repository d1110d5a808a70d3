// drills_support.h: what the fault drills share.  A drill packs a real
// launcher whose first record is the checker (tests/reliability/checker.cpp),
// which checks every other file of the payload against a manifest record,
// runs it (natively or under Wine), and looks at what is on disk afterwards.
#pragma once

#include "tests/support/support.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace drills {

namespace fs = std::filesystem;
using support::Record;

inline std::string target_name(const ::testing::TestParamInfo<std::string>& info) {
    return info.param == "linux-x64" ? "linux" : "windows";
}

// A Zstandard frame as the packer writes it: streaming (no content size),
// with a content checksum unless told otherwise.
inline std::string frame(const std::string& content, bool checksum = true, int level = 1) {
    return frames::streaming(content, level, checksum);
}

// Bytes that do not compress (so that the frame, and the write, are large).
inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = char(x >> (8 * k));
    }
    return s;
}

inline std::string checker_path(const std::string& target) {
    return support::build_dir() + "/tests/drills/" + (support::is_windows(target) ? "checker.exe" : "checker");
}

inline std::string to_utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The records of a drill's payload: the checker first, the files, and the
// manifest that lists the files (not the checker, not itself).
inline std::vector<Record> payload(const std::string& target, const std::vector<Record>& files) {
    std::vector<Record> all;
    all.push_back({support::is_windows(target) ? u"checker.exe" : u"checker",
                   support::read_file(checker_path(target))});
    std::string manifest;
    for (const Record& r : files) {
        char crc[16];
        std::snprintf(crc, sizeof crc, "%08x", support::crc32_of(r.contents));
        manifest += std::string(crc) + " " + std::to_string(r.contents.size()) + " " + to_utf8(r.name) + "\n";
    }
    all.insert(all.end(), files.begin(), files.end());
    all.push_back({u"manifest.txt", manifest});
    return all;
}

// A packed launcher and where it unpacks.
struct Launcher {
    std::string target;
    std::string exe;
    std::string target_dir;  // Linux path of the target directory
    support::RunOptions options;
};

// Packs attached data into a launcher in dir.  linux-x64 keeps the shipped
// spec with XDG_CACHE_HOME=cache_home; windows-x64 gets the target directory
// as its spec.
inline Launcher pack(const std::string& target, const std::string& dir, const std::string& attached,
                     const std::string& cache_home, const std::string& name = "launcher") {
    Launcher l;
    l.target = target;
    std::string data_path = dir + "/" + name + ".attached";
    support::write_file(data_path, attached);
    l.exe = dir + "/" + name + (support::is_windows(target) ? ".exe" : "");
    std::vector<std::string> extra;
    l.target_dir = cache_home + "/SORVAN-Studio-Setup/1.43.2";
    if (support::is_windows(target))
        extra = {"--spec", support::wine_path(l.target_dir)};
    else
        l.options.env["XDG_CACHE_HOME"] = cache_home;
    support::pack_attached(target, data_path, l.exe, extra);
    return l;
}

inline std::string native(const std::u16string& name) {
    std::string s = to_utf8(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Every record's file is in the target directory, byte for byte.
inline ::testing::AssertionResult files_right(const std::string& target_dir, const std::vector<Record>& records) {
    for (const Record& r : records) {
        std::string path = target_dir + "/" + native(r.name);
        if (!fs::is_regular_file(path)) return ::testing::AssertionFailure() << "missing: " << path;
        if (support::read_file(path) != r.contents) return ::testing::AssertionFailure() << "wrong: " << path;
    }
    return ::testing::AssertionSuccess();
}

// Everything below dir except the given paths (relative), what lies in them
// and the directories above them; sorted.
inline std::vector<std::string> entries_besides(const std::string& dir, const std::vector<std::string>& expected) {
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), dir).string();
        bool known = false;
        for (const std::string& e : expected)
            known = known || rel == e || e.rfind(rel + "/", 0) == 0 || rel.rfind(e + "/", 0) == 0;
        if (!known) found.push_back(rel);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A launcher started in the background, its output going to files.
struct Started {
    pid_t pid = -1;
    std::string out_path, err_path, exit_path;
};

// Starts the launcher without waiting.  linux-x64 runs natively; windows-x64
// under Wine, directly (so that pid is the launcher's own process) unless
// exact_status is set, when winrun starts it and reports its whole exit code.
// With a gate (a pipe from pipe2 with O_CLOEXEC) the process waits until the
// pipe is closed before it starts, so that several can be let go at once.
inline Started start(const Launcher& l, const std::string& stem, const std::vector<std::string>& args,
                     bool exact_status, const int* gate = nullptr) {
    Started s;
    s.out_path = stem + ".out";
    s.err_path = stem + ".err";
    s.exit_path = stem + ".exit";
    std::map<std::string, std::string> env = l.options.env;
    env["SATCHEL_BUILD_DIR"] = support::build_dir();  // the Wine prefix run_launcher uses too
    std::vector<std::string> argv;
    if (!support::is_windows(l.target)) {
        argv.push_back(l.exe);
    } else if (!exact_status) {
        argv = {SATCHEL_WINE_RUN, l.exe};
    } else {
        argv = {SATCHEL_WINE_RUN, support::build_dir() + "/tests/winrun.exe"};
        std::string line = "\"" + support::wine_path(l.exe) + "\"";
        for (const std::string& a : args) line += " " + a;
        env["SATCHEL_RAW_CMDLINE"] = line;
        env["SATCHEL_EXIT_FILE"] = support::wine_path(s.exit_path);
    }
    if (!support::is_windows(l.target) || !exact_status) argv.insert(argv.end(), args.begin(), args.end());
    s.pid = ::fork();
    if (s.pid == 0) {
        if (gate) {
            ::close(gate[1]);
            char c;
            while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        int out = ::open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return s;
}

struct Ended {
    int status = -1;   // the exit code (the whole of it with exact_status), 128 + signal when killed
    bool killed = false;
    std::string out, err;
};

inline Ended finish(const Started& s, const std::string& target, bool exact_status) {
    Ended e;
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        e.status = WEXITSTATUS(status);
    } else {
        e.killed = true;
        e.status = 128 + WTERMSIG(status);
    }
    if (support::is_windows(target) && exact_status) {
        std::string code = support::read_file(s.exit_path);
        e.status = code.empty() ? -1 : int(std::uint32_t(std::stoul(code)));
    }
    e.out = support::read_file(s.out_path);
    e.err = support::read_file(s.err_path);
    return e;
}

}  // namespace drills
