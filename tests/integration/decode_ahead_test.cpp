// Real launchers of the user's own that decode ahead: a second thread while
// they unpack (and none with --one-thread, --shipped or one processor), gone
// before the child starts; the same files cold and warm, on both targets.
#include "tests/integration/packer_helpers.h"

#include <sstream>

namespace {

using namespace packer_test;

// An application of several MiB, so that the decoder has the whole ring to
// run ahead in, with files of every size in a few levels.
Tree application(const std::string& entry, const std::string& entry_contents) {
    Tree t = {{entry, entry_contents}};
    for (int i = 0; i < 30; ++i) t["lib/small/f" + std::to_string(i) + ".txt"] = text_like(700 + 1300 * i, 11 + i);
    t["lib/big.bin"] = text_like(3 << 20, 5);
    t["data/two.bin"] = text_like(300000, 6);
    return t;
}

struct Built {
    std::string exe;
    std::string cache;  // XDG_CACHE_HOME of a linux-x64 launcher
    std::string target_dir;
};

Built pack_app(const support::ScratchDir& dir, const std::string& target, const std::string& name,
               const std::vector<std::string>& options) {
    Built b;
    b.exe = dir / (name + (support::is_windows(target) ? ".exe" : ""));
    b.cache = dir / (name + "-cache");
    b.target_dir = b.cache + "/" + name;
    std::string spec = support::is_windows(target) ? support::wine_path(b.target_dir) : "{CACHE_DIR}\\" + name;
    std::vector<std::string> args = {"pack", dir / "app", "-e", support::is_windows(target) ? "run.exe" : "run",
                                     "-o", b.exe, "-t", target, "-q", "--level", "1", "--spec", spec};
    args.insert(args.end(), options.begin(), options.end());
    support::Result p = satchel_cli(args);
    EXPECT_EQ(p.status, 0) << p.err;
    return b;
}

support::Result start(const std::string& target, const Built& b, const std::vector<std::string>& prefix = {}) {
    support::RunOptions o;
    o.env["XDG_CACHE_HOME"] = b.cache;
    if (prefix.empty()) return support::run_launcher(target, b.exe, {}, o);
    std::vector<std::string> argv = prefix;
    argv.push_back(b.exe);
    return support::run(argv, o);
}

// The threads a linux-x64 launcher makes, as strace sees them (the signal
// thread is one), and what it did.
int threads_made(const Built& b, const std::vector<std::string>& before, support::Result* r) {
    support::ScratchDir trace("strace");
    std::string log = trace / "log";
    std::vector<std::string> prefix = before;
    for (const char* a : {"strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o"}) prefix.push_back(a);
    prefix.push_back(log);
    *r = start("linux-x64", b, prefix);
    std::istringstream lines(support::read_file(log));
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find("CLONE_THREAD") != std::string::npos;
    return n;
}

bool have_strace() { return support::run({"/bin/sh", "-c", "command -v strace"}).status == 0; }

// The child looks at its parent, the launcher, which waits for it: the main
// thread and the signal thread, nothing of the decoder.
const char* COUNT_PARENT_THREADS = "#!/bin/sh\nls /proc/$PPID/task | wc -l\n";

TEST(DecodeAhead, OnLinuxASecondThreadWhileUnpackingAndNoneBesideTheChild) {
    if (!have_strace()) GTEST_SKIP() << "strace is missing (scripts/setup.sh installs it)";
    support::ScratchDir dir("ahead");
    Tree app = application("run", COUNT_PARENT_THREADS);
    write_tree(dir / "app", app);
    ::chmod((dir / "app/run").c_str(), 0755);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> before;  // what the launcher is started under
        int threads;
    } cases[] = {
        {"decode ahead", {}, {}, 2},
        {"decode ahead, one processor", {}, {"taskset", "-c", "0"}, 1},
        {"--one-thread", {"--one-thread"}, {}, 1},
        {"--shipped", {"--shipped"}, {}, 1},
    };
    for (const Case& c : cases) {
        Built b = pack_app(dir, "linux-x64", "l" + std::to_string(&c - cases), c.options);
        for (const char* start_kind : {"cold", "warm"}) {
            std::string what = std::string(c.name) + ", " + start_kind;
            support::Result r;
            EXPECT_EQ(threads_made(b, c.before, &r), c.threads) << what;
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_EQ(std::atoi(r.out.c_str()), 2) << what << ": the launcher's threads beside the child: " << r.out;
            bool shipped = c.options == std::vector<std::string>{"--shipped"};
            expect_same_tree(app, shipped ? read_tree(b.target_dir) : unpacked_tree(b.target_dir), what);
        }
    }
}

// Under Wine the windows-x64 launcher of the user's own, decoding ahead,
// unpacks the same files cold and warm as the one that decodes on one thread,
// and runs the child.
TEST(DecodeAhead, UnderWineAUserBuildUnpacksAndRunsColdAndWarm) {
    support::ScratchDir dir("ahead");
    Tree app = application("run.exe", hello_program("windows-x64"));
    write_tree(dir / "app", app);
    for (bool ahead : {true, false}) {
        Built b = pack_app(dir, "windows-x64", ahead ? "ahead" : "one", ahead ? std::vector<std::string>{}
                                                                                : std::vector<std::string>{"--one-thread"});
        support::Result shown = satchel_cli({"list", b.exe});
        EXPECT_NE(shown.out.find(ahead ? "threads                decode ahead" : "threads                one"),
                  std::string::npos)
            << shown.out;
        for (const char* start_kind : {"cold", "warm", "warm after a change"}) {
            std::string what = std::string(ahead ? "decode ahead" : "--one-thread") + ", " + start_kind;
            if (std::string(start_kind) == "warm after a change")
                support::write_file(b.target_dir + "/lib/small/f7.txt", "changed");
            support::Result r = support::run_launcher("windows-x64", b.exe, {"report", "7"});
            EXPECT_EQ(r.status, 7) << what << "\n" << r.out << r.err;
            EXPECT_NE(r.out.find("argc="), std::string::npos) << what << "\n" << r.out;
            expect_same_tree(app, unpacked_tree(b.target_dir), what);
        }
    }
}

}  // namespace
