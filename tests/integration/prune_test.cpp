// Launchers of the user's own over real directories: a rebuild leaves no file
// of the earlier payload behind, and the unpacks of earlier versions go once
// nothing runs from them, but never what is not theirs.  Both targets for a
// rebuild and a running version (Windows under Wine); the rest on Linux,
// where a test can also make files that are not the user's and end a
// launcher in the middle of its work.
#include "tests/integration/drills_support.h"

#include <chrono>
#include <iostream>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace drills;

// An application of hello (the sample child) and files of its own.
struct App {
    std::string target, dir, cache;
    bool windows = false;
    explicit App(const std::string& t, const std::string& scratch) : target(t), dir(scratch), cache(scratch + "/cache") {
        windows = support::is_windows(t);
    }
    std::string entry() const { return windows ? "hello.exe" : "hello"; }
    // The tree of a version: hello and the files given ('/' between levels).
    void tree(const std::string& name, const std::map<std::string, std::string>& files) const {
        std::string root = dir + "/" + name;
        fs::remove_all(root);
        support::write_file(root + "/" + entry(),
                            support::read_file(support::build_dir() + "/examples/" + entry()));
        ::chmod((root + "/" + entry()).c_str(), 0755);
        for (const auto& [rel, contents] : files) support::write_file(root + "/" + rel, contents);
    }
    // Packs tree `name` as version `version` of product `product`; the
    // launcher's path.  The spec is the default's form below the test's
    // cache: CACHE\PRODUCT\app-VERSION.
    std::string pack(const std::string& name, const std::string& version, const std::string& product = "tool",
                     const std::vector<std::string>& extra = {}) const {
        std::string exe = dir + "/" + name + "-" + product + "-" + version + (windows ? ".exe" : "");
        std::string spec = (windows ? support::wine_path(cache) : cache) + "\\{PRODUCT}\\app-{VERSION}";
        std::vector<std::string> args = {support::satchel_bin(), "pack", dir + "/" + name, "-e", entry(), "-t", target,
                                         "-o", exe, "-q", "--level", "1", "--product", product, "--version", version,
                                         "--spec", spec};
        args.insert(args.end(), extra.begin(), extra.end());
        support::Result r = support::run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return exe;
    }
    std::string unpack_dir(const std::string& version, const std::string& product = "tool") const {
        return cache + "/" + product + "/app-" + version;
    }
    Launcher launcher(const std::string& exe) const {
        Launcher l;
        l.target = target;
        l.exe = exe;
        return l;
    }
    void run(const std::string& exe, const std::vector<std::string>& args = {"exit", "5"}) const {
        support::Result r = support::run_launcher(target, exe, args);
        EXPECT_EQ(r.status, args[0] == "exit" ? std::stoi(args[1]) : 0) << exe << ": " << r.out << r.err;
        EXPECT_EQ(r.err, "");
    }
};

// The directories below cache/product, sorted.
std::vector<std::string> unpacks(const App& app, const std::string& product = "tool") {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app.cache + "/" + product)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Waits (up to two minutes) until what is true.
bool eventually(const std::function<bool()>& what) {
    for (int i = 0; i < 12000; ++i) {
        if (what()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class Prune : public ::testing::TestWithParam<std::string> {};

// Rebuilt at the same version without a file: the file is gone, and so is the
// directory it leaves empty; a file the application made stays, and so does
// a directory that holds one.  A later start writes nothing.
TEST_P(Prune, ARebuildWithoutAFileLeavesNothingOfItBehind) {
    support::ScratchDir scratch("prune-rebuild-" + GetParam());
    App app(GetParam(), scratch.path);
    app.tree("v1", {{"plugins/a.sh", "a"}, {"plugins/b.sh", "b"}, {"old/only.txt", "o"}, {"data.txt", "1"},
                    {"swap", "a file"}, {"turn/inner.txt", "in a directory"}});
    app.run(app.pack("v1", "1.0.0.0"));
    const std::string dir = app.unpack_dir("1.0.0.0");
    ASSERT_TRUE(fs::is_regular_file(dir + "/plugins/b.sh"));
    support::write_file(dir + "/plugins/settings.ini", "the application's own");
    support::write_file(dir + "/cache.db", "the application's own");

    // An old file where a directory now is, and the reverse.
    app.tree("v1b", {{"plugins/a.sh", "a"}, {"data.txt", "2"}, {"swap/inner.txt", "now in a directory"},
                     {"turn", "now a file"}});
    std::string rebuilt = app.pack("v1b", "1.0.0.0");
    app.run(rebuilt);
    EXPECT_EQ(support::read_file(dir + "/swap/inner.txt"), "now in a directory");
    EXPECT_EQ(support::read_file(dir + "/turn"), "now a file");
    EXPECT_FALSE(fs::exists(dir + "/plugins/b.sh"));
    EXPECT_FALSE(fs::exists(dir + "/old"));
    EXPECT_EQ(support::read_file(dir + "/plugins/a.sh"), "a");
    EXPECT_EQ(support::read_file(dir + "/data.txt"), "2");
    EXPECT_EQ(support::read_file(dir + "/plugins/settings.ini"), "the application's own");
    EXPECT_EQ(support::read_file(dir + "/cache.db"), "the application's own");
    EXPECT_TRUE(fs::is_regular_file(dir + "/.satchel-record"));
    EXPECT_TRUE(fs::is_regular_file(dir + "/.satchel-lock"));
    EXPECT_FALSE(fs::exists(dir + "/.satchel-record.new"));

    // The next start of the same launcher leaves the record as it is.
    auto written = fs::last_write_time(dir + "/.satchel-record");
    std::string record = support::read_file(dir + "/.satchel-record");
    app.run(rebuilt);
    EXPECT_EQ(fs::last_write_time(dir + "/.satchel-record"), written);
    EXPECT_EQ(support::read_file(dir + "/.satchel-record"), record);

    // --no-prune leaves such files where they are.
    app.tree("v1c", {{"data.txt", "3"}});
    app.run(app.pack("v1c", "1.0.0.0", "tool", {"--no-prune"}));
    EXPECT_EQ(support::read_file(dir + "/plugins/a.sh"), "a");
}

// A launcher started in the background whose child reads its standard
// input, a pipe, to its end: it runs until the test closes the pipe.
struct Running {
    pid_t pid = -1;
    int input = -1;
    std::string out_path;
};
Running start_holding(const App& app, const std::string& exe, const std::string& stem) {
    Running r;
    r.out_path = stem + ".out";
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::vector<std::string> argv;
    if (app.windows) argv.push_back(SATCHEL_WINE_RUN);
    for (const std::string& a : {exe, std::string("sleep"), std::string("0"), std::string("streams")}) argv.push_back(a);
    r.pid = ::fork();
    if (r.pid == 0) {
        int out = ::open(r.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fds[0], 0);
        ::dup2(out, 1);
        ::setenv("SATCHEL_BUILD_DIR", support::build_dir().c_str(), 1);
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ::close(fds[0]);
    r.input = fds[1];
    return r;
}

// A version from which a program runs is kept while it runs, also when its
// launcher was killed and only the program runs on; the others but the
// newest go.
TEST_P(Prune, AVersionWhoseProgramRunsIsKeptUntilItEnds) {
    support::ScratchDir scratch("prune-running-" + GetParam());
    App app(GetParam(), scratch.path);
    for (const char* v : {"1.0.0.0", "2.0.0.0", "3.0.0.0"}) app.tree(std::string("t") + v, {{"version.txt", v}});
    std::string v1 = app.pack("t1.0.0.0", "1.0.0.0"), v2 = app.pack("t2.0.0.0", "2.0.0.0"), v3 = app.pack("t3.0.0.0", "3.0.0.0");
    app.run(v1);
    Running running = start_holding(app, v1, scratch / "v1");
    ASSERT_TRUE(eventually([&] { return support::read_file(running.out_path).find("sleeping") != std::string::npos; }));
    app.run(v2);
    app.run(v3);
    EXPECT_EQ(unpacks(app), (std::vector<std::string>{"app-1.0.0.0", "app-2.0.0.0", "app-3.0.0.0"}));

    // The launcher killed, its program runs on from the directory.
    ::kill(running.pid, SIGKILL);
    ::waitpid(running.pid, nullptr, 0);
    app.tree("t3.0.0.0b", {{"version.txt", "3.0.0.0 again"}});
    app.run(app.pack("t3.0.0.0b", "3.0.0.0"));
    EXPECT_EQ(unpacks(app), (std::vector<std::string>{"app-1.0.0.0", "app-2.0.0.0", "app-3.0.0.0"}));
    EXPECT_TRUE(fs::is_regular_file(app.unpack_dir("1.0.0.0") + "/" + app.entry()));

    // Once it has ended, the next start that writes a new record removes it.
    ::close(running.input);
    if (!app.windows) {
        ASSERT_TRUE(eventually([&] {
            int fd = ::open((app.unpack_dir("1.0.0.0") + "/.satchel-lock").c_str(), O_RDWR | O_CLOEXEC);
            struct flock range {};
            range.l_type = F_WRLCK;
            bool free = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &range) == 0;
            if (fd >= 0) ::close(fd);
            return free;
        }));
    } else {
        // No process of Wine's runs the program any more.
        ASSERT_TRUE(eventually([&] {
            for (const auto& e : fs::directory_iterator("/proc")) {
                std::string line = support::read_file(e.path().string() + "/cmdline");
                if (line.find("app-1.0.0.0\\hello.exe") != std::string::npos) return false;
            }
            return true;
        }));
    }
    app.tree("t3.0.0.0c", {{"version.txt", "3.0.0.0 once more"}});
    app.run(app.pack("t3.0.0.0c", "3.0.0.0"));
    EXPECT_EQ(unpacks(app), (std::vector<std::string>{"app-2.0.0.0", "app-3.0.0.0"}));
}

INSTANTIATE_TEST_SUITE_P(Targets, Prune, ::testing::ValuesIn(support::targets()), target_name);

// What is not an unpack of the product stays: another product's directory
// beside it, one of the product's that holds a file another user may write,
// one without a record, the old default form {PRODUCT}/{VERSION}, a link.
TEST(PruneLinux, WhatIsNotTheProductsStays) {
    support::ScratchDir scratch("prune-foreign");
    App app("linux-x64", scratch.path);
    app.tree("t", {{"data.txt", "d"}});
    app.run(app.pack("t", "1.0.0.0"));
    app.run(app.pack("t", "2.0.0.0"));
    app.run(app.pack("t", "3.0.0.0"));  // 1.0.0.0 goes
    EXPECT_EQ(unpacks(app), (std::vector<std::string>{"app-2.0.0.0", "app-3.0.0.0"}));

    // Another product in the same directory, by the spec.
    std::string spec = app.cache + "\\tool\\app-{VERSION}";
    support::Result r = support::run({support::satchel_bin(), "pack", scratch / "t", "-e", "hello", "-t", "linux-x64",
                                      "-o", scratch / "other", "-q", "--product", "other", "--version", "0.5.0.0", "--spec",
                                      spec});
    ASSERT_EQ(r.status, 0) << r.err;
    app.run(scratch / "other");
    ASSERT_TRUE(fs::is_regular_file(app.unpack_dir("0.5.0.0") + "/.satchel-record"));
    // 2.0.0.0 gets a file that others may write.
    support::write_file(app.unpack_dir("2.0.0.0") + "/shared.txt", "x");
    ::chmod((app.unpack_dir("2.0.0.0") + "/shared.txt").c_str(), 0666);
    // A directory of the user's with no record, the old form, a link.
    support::write_file(app.unpack_dir("mine") + "/notes.txt", "mine");
    support::write_file(app.cache + "/tool/1.0.0.0/hello", "the old form");
    fs::create_directories(scratch / "elsewhere");
    support::write_file(scratch / "elsewhere/keep.txt", "keep");
    fs::create_directory_symlink(scratch / "elsewhere", app.unpack_dir("link"));

    app.run(app.pack("t", "4.0.0.0"));
    app.run(app.pack("t", "5.0.0.0"));
    // Kept: 5.0.0.0 and the newest other (4.0.0.0); 3.0.0.0 removed; 2.0.0.0 whole; the rest untouched.
    EXPECT_EQ(unpacks(app), (std::vector<std::string>{"1.0.0.0", "app-0.5.0.0", "app-2.0.0.0", "app-4.0.0.0", "app-5.0.0.0",
                                                      "app-link", "app-mine"}));
    EXPECT_TRUE(fs::is_regular_file(app.unpack_dir("2.0.0.0") + "/hello"));
    EXPECT_TRUE(fs::is_regular_file(app.unpack_dir("2.0.0.0") + "/.satchel-record"));
    EXPECT_TRUE(fs::is_regular_file(app.unpack_dir("0.5.0.0") + "/hello"));
    EXPECT_EQ(support::read_file(scratch / "elsewhere/keep.txt"), "keep");
    EXPECT_TRUE(fs::is_symlink(app.unpack_dir("link")));

    // Another user's unpack of the product (as root the test can make one).
    if (::geteuid() == 0) {
        ::chmod((app.unpack_dir("2.0.0.0") + "/shared.txt").c_str(), 0644);
        for (const auto& e : fs::recursive_directory_iterator(app.unpack_dir("2.0.0.0")))
            ASSERT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(app.unpack_dir("2.0.0.0").c_str(), 65534, 65534), 0);
        app.run(app.pack("t", "6.0.0.0"));
        EXPECT_TRUE(fs::is_regular_file(app.unpack_dir("2.0.0.0") + "/hello"));
        EXPECT_FALSE(fs::exists(app.unpack_dir("4.0.0.0")));
    }
}

// Whether some of the 20,000 files below dir have gone and some not.
bool partly_gone(const std::string& dir) {
    int gone = 0, there = 0;
    for (int i = 0; i < 20000; i += 500) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%05d", i);
        (fs::exists(dir + name) ? there : gone)++;
    }
    return gone > 0 && there > 0;
}

// Ended (SIGKILL) in the middle of pruning 20,000 files, or of removing an
// earlier version of as many: the next start finishes the work.  The kill
// lands once some of the files have gone and some not; a start that ends
// first is tried again (a few times).
TEST(PruneLinux, AStartKilledWhilePruningOrRemovingIsFinishedByTheNext) {
    support::ScratchDir scratch("prune-killed");
    App app("linux-x64", scratch.path);
    std::map<std::string, std::string> many;
    for (int i = 0; i < 20000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "many/f%05d", i);
        many[name] = "x";
    }
    app.tree("big", many);
    app.tree("small", {{"data.txt", "d"}});
    const std::string dir = app.unpack_dir("1.0.0.0");
    int landed = 0;
    for (int attempt = 0; attempt < 5 && landed == 0; ++attempt) {
        app.run(app.pack("big", "1.0.0.0"));
        ASSERT_TRUE(fs::is_regular_file(dir + "/many/f19999"));
        Started s = start(app.launcher(app.pack("small", "1.0.0.0")), scratch / "pruning", {"exit", "0"}, false);
        bool ended = false;
        while (!(ended = ::waitpid(s.pid, nullptr, WNOHANG) == s.pid)) {
            if (partly_gone(dir + "/many")) {
                ::kill(s.pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (ended) continue;
        finish(s, app.target, false);
        ++landed;
        EXPECT_TRUE(fs::is_directory(dir + "/many"));
        app.run(app.pack("small", "1.0.0.0"));
        EXPECT_FALSE(fs::exists(dir + "/many"));
    }
    RecordProperty("kills_while_pruning", landed);

    // An earlier version whose application made 20,000 files.
    int removing = 0;
    for (int attempt = 0; attempt < 5 && removing == 0; ++attempt) {
        fs::remove_all(app.cache);
        app.run(app.pack("small", "1.0.0.0"));
        for (int i = 0; i < 20000; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/made/f%05d", i);
            support::write_file(dir + name, "");
        }
        Started s = start(app.launcher(app.pack("small", "2.0.0.0", "tool", {"--keep-versions", "1"})),
                          scratch / "removing", {"exit", "0"}, false);
        bool ended = false;
        while (!(ended = ::waitpid(s.pid, nullptr, WNOHANG) == s.pid)) {
            if (partly_gone(dir + "/made")) {
                ::kill(s.pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (ended) continue;
        finish(s, app.target, false);
        ++removing;
        EXPECT_TRUE(fs::is_regular_file(dir + "/.satchel-record"));
        app.run(app.pack("small", "2.0.0.0", "tool", {"--keep-versions", "1"}));
        EXPECT_EQ(unpacks(app), std::vector<std::string>{"app-2.0.0.0"});
    }
    RecordProperty("kills_while_removing", removing);
    std::cout << "[ drill    ] kills that landed while pruning: " << landed << ", while removing: " << removing
              << "\n";
}

}  // namespace
