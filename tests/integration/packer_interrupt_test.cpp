// The Linux packer's long work and what it tells while it runs: an interrupt
// (SIGINT, SIGTERM) stops a pack in the middle of compression and an extract
// in the middle of a file, soon, with the status shells give a program
// stopped so (128 + the signal), and leaves nothing behind; and the progress
// line on a terminal follows what the compressor has done.
#include "tests/integration/packer_helpers.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace packer_test;

// Bytes that level 19 finds little to do with and takes its time over.
std::string noise(std::size_t size) {
    std::string s(size, '\0');
    std::uint64_t x = 99;
    for (char& c : s) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x % 251);
    }
    return s;
}

// Starts argv with env added and its standard error into err_file.
pid_t start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& err_file) {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) ::dup2(fd, 2);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    return pid;
}

// Waits for pid; after 20 s (a guard against a hang, far beyond what the
// work needs) kills it and says false.
bool ended(pid_t pid, int* status) {
    for (int i = 0; i < 2000; ++i) {
        if (::waitpid(pid, status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, status, 0);
    return false;
}

// Every file and directory below dir, relative, sorted.
std::vector<std::string> below(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Polls until what() holds, for up to 30 s.
template <class F>
bool eventually(F what, std::chrono::milliseconds step) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(step))
        if (what()) return true;
    return false;
}

TEST(PackerInterrupt, PackStopsMidCompressionWithTheSignalsStatusAndLeavesNothing) {
    support::ScratchDir dir("interrupt-pack");
    write_tree(dir / "app", {{"hello", hello_program("linux-x64")}, {"payload.bin", noise(std::size_t(48) << 20)}});
    struct Row {
        const char* name;
        int signal;
        int status;
    } rows[] = {{"SIGINT", SIGINT, 130}, {"SIGTERM", SIGTERM, 143}};
    for (const Row& r : rows) {
        std::string tmp = dir / (std::string("tmp-") + r.name), out = dir / (std::string("out-") + r.name);
        fs::create_directories(tmp);
        fs::create_directories(out);
        pid_t pid = start({support::satchel_bin(), "pack", dir / "app", "--entry", "hello", "--target", "linux-x64",
                           "--output", out + "/app", "--level", "19", "--threads", "2", "--quiet"},
                          {{"TMPDIR", tmp}}, dir / "err");
        ASSERT_GT(pid, 0);
        // Once the compressor has written a block to the scratch file (an
        // unnamed one: of the packer's descriptors, the one whose file has no
        // name), it is in the middle of its work.
        bool compressing = eventually([&] { return scratch_size(pid) > 3; }, std::chrono::milliseconds(20));
        EXPECT_TRUE(compressing) << r.name << ": the pack never began writing its frame";
        ::kill(pid, r.signal);
        int status = 0;
        ASSERT_TRUE(ended(pid, &status)) << r.name << ": still running 20 s after the signal";
        ASSERT_TRUE(WIFEXITED(status)) << r.name << ": ended by the signal, not by its own cleanup";
        EXPECT_EQ(WEXITSTATUS(status), r.status) << r.name;
        EXPECT_EQ(support::read_file(dir / "err"), "satchel pack: interrupted; nothing was left behind\n") << r.name;
        EXPECT_EQ(below(out), std::vector<std::string>()) << r.name << ": output left behind";
        EXPECT_EQ(below(tmp), std::vector<std::string>()) << r.name << ": staging left behind";
    }
}

TEST(PackerInterrupt, ExtractStopsInAFileAndRemovesIt) {
    support::ScratchDir dir("interrupt-extract");
    const std::size_t big = std::size_t(256) << 20;  // zeros: a small launcher that writes a large file
    write_tree(dir / "app", {{"hello", hello_program("linux-x64")}, {"big.bin", std::string(big, '\0')}});
    support::Result p = satchel_cli({"pack", dir / "app", "--entry", "hello", "--target", "linux-x64", "--output",
                                     dir / "launcher", "--level", "1", "--quiet"});
    ASSERT_EQ(p.status, 0) << p.err;
    fs::remove_all(dir / "app");

    pid_t pid = start({support::satchel_bin(), "extract", "--quiet", dir / "launcher", dir / "out"}, {}, dir / "err");
    ASSERT_GT(pid, 0);
    // Stopped as soon as it writes the second file (under a staging name of
    // its own, ".big.bin.<random>.partial"), once the first is in place, then
    // sent the signal, so that it is surely in the middle of that file when
    // the signal arrives.
    auto big_file = [&] {
        for (const std::string& e : below(dir / "out"))
            if (e.rfind(".big.bin.", 0) == 0) return e;
        return std::string();
    };
    bool writing = eventually(
        [&] {
            std::error_code ec;
            return fs::is_regular_file(dir / "out/hello", ec) && !big_file().empty();
        },
        std::chrono::milliseconds(1));
    ::kill(pid, SIGSTOP);
    ASSERT_TRUE(writing) << "extract never began the second file";
    std::uintmax_t written = 0;
    if (std::string e = big_file(); !e.empty()) written = fs::file_size(dir / ("out/" + e));
    EXPECT_LT(written, big) << "extract had finished the file before it was stopped";
    ::kill(pid, SIGTERM);
    ::kill(pid, SIGCONT);
    int status = 0;
    ASSERT_TRUE(ended(pid, &status)) << "still running 20 s after the signal";
    ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal, not by its own cleanup";
    EXPECT_EQ(WEXITSTATUS(status), 143);
    EXPECT_EQ(support::read_file(dir / "err"), "satchel extract: '" + (dir / "launcher") + "': interrupted\n");
    // The entry was finished and stays, like after any failure; the file it
    // was writing is gone.
    EXPECT_EQ(below(dir / "out"), std::vector<std::string>{"hello"});
}

// The progress line, read from a terminal: "packing  X of TOTAL  ...".  It
// counts what the compressor has compressed, so it reaches the total only at
// the end, rather than as soon as the files have been read.
TEST(PackerProgress, FollowsWhatTheCompressorHasDone) {
    support::ScratchDir dir("progress");
    write_tree(dir / "app", {{"hello", hello_program("linux-x64")}, {"log.txt", text_like(std::size_t(16) << 20, 7)}});
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string bin = support::satchel_bin();
        std::vector<std::string> argv = {bin, "pack", dir / "app", "--entry", "hello", "--target", "linux-x64",
                                         "--output", dir / "app.run", "--level", "19", "--threads", "2"};
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        ::_exit(127);
    }
    std::string screen;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the packer has exited
        screen.append(buf, std::size_t(n));
    }
    ::close(master);
    int status = 0;
    ASSERT_TRUE(ended(pid, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;

    std::regex line("packing  ([0-9.]+ [KMG]?i?B) of ([0-9.]+ [KMG]?i?B)");
    std::vector<std::pair<std::string, std::string>> shown;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), line); it != std::sregex_iterator(); ++it)
        shown.emplace_back((*it)[1], (*it)[2]);
    ASSERT_GE(shown.size(), 3u) << screen;
    std::size_t at_total = 0;
    for (const auto& [done, total] : shown) at_total += done == total;
    EXPECT_LE(at_total, 2u) << "the line showed the whole total " << at_total << " times of " << shown.size();
}

}  // namespace
