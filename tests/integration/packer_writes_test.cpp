// The packer's and extract's own writes, where another user may be:
//   - pack writes nothing through a name another user plants beside the
//     output (a second uid, nobody, plants links in a loop at the names a
//     partial output is likely to have, in a sticky directory writable by all
//     and in directories writable by all or by nobody's group without the
//     sticky bit, where fs.protected_symlinks gives no protection);
//   - extract replaces a hard link at a record's path, never writes through
//     it, also when the record fails its CRC-32; an interrupted extract
//     leaves no partial file;
//   - pack fails at once, before any compression, when the output, the
//     launcher image or the icon cannot be used, and says why.  (The
//     temporary directory, where the compression stages its data, is a
//     missing one: an error that names anything else came before it.)
#include "tests/integration/packer_helpers.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace packer_test;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A process of nobody's that, for up to a minute, removes whatever is at each
// of paths and puts there a symbolic link to victim, again and again.
pid_t start_planter(const std::vector<std::string>& paths, const std::string& victim) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(NOGROUP) != 0 || ::setuid(NOBODY) != 0) ::_exit(3);
        std::time_t end = std::time(nullptr) + 60;
        while (std::time(nullptr) < end)
            for (const std::string& p : paths) {
                ::unlink(p.c_str());
                ::symlink(victim.c_str(), p.c_str());
            }
        ::_exit(0);
    }
    return pid;
}

std::string windows_packer() { return support::build_dir() + "/bin/satchel.exe"; }

support::Result under_wine(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {SATCHEL_WINE_RUN, windows_packer()};
    argv.insert(argv.end(), args.begin(), args.end());
    support::RunOptions o;
    o.env["SATCHEL_BUILD_DIR"] = support::build_dir();
    return support::run(argv, o);
}

bool owned_link(const std::string& path, uid_t uid) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid == uid;
}

TEST(PackWrites, NothingIsWrittenThroughANameAnotherUserPlantsBesideTheOutput) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (to act as a second user)";
    support::ScratchDir dir("pack-planted");
    std::string victim = dir / "root-only.txt";
    write_tree(dir / "app", {{"run", linux_script()}, {"data.txt", text_like(20000, 3)}});
    std::string attached = dir / "attached.bin";
    support::write_file(attached, support::attached_data(support::zstd_cli_compress(
                                      support::record_bytes({{u"run", linux_script()}}))));
    const mode_t mask = ::umask(022);
    ::umask(mask);

    struct Scene {
        const char* what;
        fs::perms mode;
        gid_t group;
        bool windows_packer;  // satchel.exe under Wine
    } scenes[] = {
        {"sticky and writable by all, as /tmp", fs::perms(01777), 0, false},
        {"writable by all, not sticky", fs::perms(0777), 0, false},
        {"writable by the other user's group, not sticky", fs::perms(0770), NOGROUP, false},
        {"satchel.exe, writable by all, not sticky", fs::perms(0777), 0, true},
    };
    for (const Scene& scene : scenes) {
        SCOPED_TRACE(scene.what);
        if (scene.windows_packer && !fs::exists(windows_packer())) continue;  // built without it
        support::write_file(victim, "root's own\n");
        fs::permissions(victim, fs::perms(0600));
        std::string shared = dir / ("shared-" + std::to_string(&scene - scenes));
        fs::create_directories(shared);
        ASSERT_EQ(::chown(shared.c_str(), 0, scene.group), 0);
        fs::permissions(shared, scene.mode);
        std::string out = shared + "/L";
        std::vector<std::string> planted;
        for (const char* name : {".L.partial", "L.partial", ".L.tmp", "L.tmp", "L~", ".L.swp"})
            planted.push_back(shared + "/" + name);
        pid_t planter = start_planter(planted, victim);
        ASSERT_GT(planter, 0);
        // Seen once is enough: the planter removes each link before it puts
        // the next, so a second look may fall between the two.
        bool seen = false;
        for (int i = 0; i < 2000 && !(seen = owned_link(planted[0], NOBODY)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(seen) << "the second user planted nothing";

        auto path = [&](const std::string& p) { return scene.windows_packer ? support::wine_path(p) : p; };
        for (int i = 0; i < (scene.windows_packer ? 6 : 24); ++i) {
            std::vector<std::string> args =
                i % 2 ? std::vector<std::string>{"pack", path(dir / "app"), "--entry", "run", "--target", "linux-x64",
                                                 "--output", path(out), "--level", "1", "--quiet"}
                      : std::vector<std::string>{"pack", "--attached-data", path(attached), "--target", "linux-x64",
                                                 "--output", path(out)};
            support::Result r = scene.windows_packer ? under_wine(args) : satchel_cli(args);
            EXPECT_EQ(r.status, 0) << "pack " << i << ": " << r.err;
            EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
        }
        ::kill(planter, SIGKILL);
        int status = 0;
        ::waitpid(planter, &status, 0);

        std::string now = support::read_file(victim);
        EXPECT_TRUE(now == "root's own\n") << "written through a planted link: it holds " << now.size() << " bytes";
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        ASSERT_EQ(::lstat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (!scene.windows_packer) {
            EXPECT_EQ(st.st_mode & 07777, 0777u & ~mask);
        }
        EXPECT_EQ(satchel_cli({"verify", out}).status, 0);
        // Only the launcher and the planted links: no partial file is left.
        for (const std::string& p : planted) fs::remove(p);
        EXPECT_EQ(entries(shared), std::vector<std::string>{"L"});
    }
}

// A launcher of two records, the second (a.txt) with the bytes given and the
// CRC-32 given (or its own).
std::string attached_with(const support::ScratchDir& dir, const std::string& name, const std::string& contents,
                          std::optional<std::uint32_t> crc = std::nullopt) {
    std::string path = dir / name;
    support::write_file(path, support::attached_data(support::zstd_cli_compress(
                                  support::record_bytes({{u"run", linux_script()}, {u"a.txt", contents, crc}}))));
    return path;
}

TEST(ExtractWrites, AHardLinkAtARecordsPathIsReplacedNotWrittenThrough) {
    support::ScratchDir dir("extract-hardlink");
    const std::string contents = "the record's bytes\n";
    struct Case {
        const char* what;
        std::optional<std::uint32_t> crc;
        int status;
    } cases[] = {
        {"a record that matches its crc", std::nullopt, 0},
        {"a record that fails its crc", record_crc(contents) ^ 1, 1},
    };
    for (bool windows : {false, true})
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (windows ? ", satchel.exe" : ""));
        if (windows && !fs::exists(windows_packer())) continue;  // built without it
        std::string data = attached_with(dir, "data.bin", contents, c.crc);
        std::string outside = dir / "outside.txt", dest = dir / "dest";
        fs::remove_all(dest);
        fs::create_directories(dest);
        support::write_file(outside, "outside the directory, its own bytes\n");
        fs::create_hard_link(outside, dest + "/a.txt");

        support::Result r = windows ? under_wine({"extract", support::wine_path(data), support::wine_path(dest)})
                                    : satchel_cli({"extract", data, dest});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(support::read_file(outside), "outside the directory, its own bytes\n");
        if (c.status == 0) {
            EXPECT_EQ(support::read_file(dest + "/a.txt"), contents);
            EXPECT_EQ(fs::hard_link_count(outside), 1u);
        } else {
            EXPECT_NE(r.err.find("record 2 'a.txt'"), std::string::npos) << r.err;
            EXPECT_EQ(fs::hard_link_count(outside), 2u) << "the link at the record's path was removed";
        }
        EXPECT_EQ(entries(dest), (std::vector<std::string>{"a.txt", "run"}));
    }
}

// The extract is stopped (SIGSTOP) once the large record's file has begun,
// given the signal, and let go: it ends by its own cleanup, and leaves the
// complete first file and nothing of the large one.
// Stops pid and returns once it is stopped.
void stop(pid_t pid) {
    ::kill(pid, SIGSTOP);
    for (int i = 0; i < 5000; ++i) {
        std::string stat = support::read_file("/proc/" + std::to_string(pid) + "/stat");
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && stat.compare(close, 4, ") T ") == 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(ExtractWrites, AnInterruptedExtractRemovesItsPartialFile) {
    support::ScratchDir dir("extract-interrupt");
    write_tree(dir / "app", {{"run", linux_script()}});
    {
        std::ofstream big(dir / "app/big.bin");
    }
    fs::resize_file(dir / "app/big.bin", std::uintmax_t(512) << 20);  // a hole: zeros that take no disk
    std::string launcher = dir / "launcher";
    support::Result packed = satchel_cli({"pack", dir / "app", "--entry", "run", "--target", "linux-x64", "--output",
                                          launcher, "--level", "1", "--quiet"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::remove_all(dir / "app");

    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal == SIGINT ? "SIGINT" : "SIGTERM");
        bool landed = false;
        for (int attempt = 0; attempt < 5 && !landed; ++attempt) {
            std::string dest = dir / "dest";
            fs::remove_all(dest);
            fs::create_directories(dest);
            pid_t pid = ::fork();
            if (pid == 0) {
                int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 1);
                ::dup2(null, 2);
                ::execl(support::satchel_bin().c_str(), "satchel", "extract", launcher.c_str(), dest.c_str(),
                        "--quiet", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ASSERT_GT(pid, 0);
            // Stopped as soon as anything besides "run" has bytes in it.
            bool begun = false;
            for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                 !begun && std::chrono::steady_clock::now() < until;) {
                std::error_code ec;
                for (const auto& e : fs::directory_iterator(dest, ec))
                    if (e.path().filename() != "run" && fs::file_size(e.path(), ec) > 0 && !ec) begun = true;
                if (begun) stop(pid);
                if (int status = 0; !begun && ::waitpid(pid, &status, WNOHANG) == pid) break;
            }
            if (!begun) continue;  // it ended before it could be caught: try again
            std::vector<std::string> during = entries(dest);
            bool unfinished = true;
            for (const std::string& e : during)
                if (e == "big.bin" && fs::file_size(dest + "/big.bin") == (std::uintmax_t(512) << 20)) unfinished = false;
            if (!unfinished) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                continue;
            }
            landed = true;
            ::kill(pid, signal);
            ::kill(pid, SIGCONT);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal, not by its own cleanup";
            EXPECT_NE(WEXITSTATUS(status), 0);
            EXPECT_EQ(entries(dest), std::vector<std::string>{"run"}) << "while it was stopped: " << during.size()
                                                                       << " entries";
        }
        EXPECT_TRUE(landed) << "no extract was caught while it wrote the large file";
    }
}

TEST(PackWrites, WhatCannotBeUsedIsFoundBeforeAnyCompression) {
    support::ScratchDir dir("pack-fail-fast");
    fs::permissions(dir.path, fs::perms(0755));
    write_tree(dir / "app", {{"run", linux_script()},
                             {"hello.exe", hello_program("windows-x64")},
                             {"data.txt", text_like(20000, 5)}});
    support::write_file(dir / "bad.ico", "not an icon at all");
    fs::create_directories(dir / "root-only");  // 0755 and root's: nobody cannot write here
    if (::geteuid() != 0) fs::permissions(dir / "root-only", fs::perms(0555));  // nor its owner, who runs the test
    fs::create_directories(dir / "empty-lib");
    // A packer copied without its lib/.
    fs::create_directories(dir / "alone/bin");
    fs::copy_file(support::satchel_bin(), dir / "alone/bin/satchel");
    fs::create_directories(dir / "out");

    const std::vector<std::string> linux_app = {"pack", dir / "app", "--entry", "run", "--target", "linux-x64"};
    const std::vector<std::string> windows_app = {"pack", dir / "app", "--entry", "hello.exe", "--target",
                                                  "windows-x64"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Case {
        const char* what;
        std::vector<std::string> argv;  // after the program
        std::string program;            // "" for the packer of the build
        bool as_nobody;
        std::map<std::string, std::string> env;
        std::string message;            // the whole of standard error
    };
    const std::string out = dir / "out/L";
    std::vector<Case> cases = {
        {"an output directory the user cannot write", with(linux_app, {"--output", dir / "root-only/L"}), "", true,
         {}, "satchel pack: cannot create '" + (dir / "root-only/L") + "': Permission denied\n"},
        {"a launcher image that is missing", with(linux_app, {"--output", out}), "", false,
         {{"SATCHEL_LIB_DIR", dir / "empty-lib"}},
         "satchel pack: the linux-x64 launcher image '" + (dir / "empty-lib/linux-x64/launcher") +
             "' cannot be read: No such file or directory (it is looked for in SATCHEL_LIB_DIR, which must hold "
             "linux-x64/)\n"},
        {"a packer without its lib/", with(linux_app, {"--output", out}), dir / "alone/bin/satchel", false, {},
         "satchel pack: the linux-x64 launcher image '" + (dir / "alone/lib/satchel/linux-x64/launcher") +
             "' cannot be read: No such file or directory (the packer looks for it in lib/satchel/ beside the "
             "directory that holds the packer; set SATCHEL_LIB_DIR to a directory that holds linux-x64/ to use "
             "another)\n"},
        {"an icon that is no icon", with(windows_app, {"--output", out, "--icon", dir / "bad.ico"}), "", false, {},
         "satchel pack: --icon '" + (dir / "bad.ico") + "': "},
        {"an icon that is missing", with(windows_app, {"--output", out, "--icon", dir / "none.ico"}), "", false, {},
         "satchel pack: --icon '" + (dir / "none.ico") + "': cannot read it: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string program = c.program.empty() ? support::satchel_bin() : c.program;
        std::vector<std::string> argv = {program};
        if (c.as_nobody && ::geteuid() == 0)
            argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        support::RunOptions o;
        o.env = c.env;
        o.env["TMPDIR"] = dir / "no-such-temporary-directory";
        o.env["PATH"] = support::toolless_path();
        if (!c.env.count("SATCHEL_LIB_DIR")) o.unset_env.push_back("SATCHEL_LIB_DIR");
        support::Result r = support::run(argv, o);
        EXPECT_EQ(r.status, 1) << r.err;
        if (c.message.back() == '\n')
            EXPECT_EQ(r.err, c.message);
        else
            EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(entries(dir / "out"), std::vector<std::string>{});
        EXPECT_EQ(entries(dir / "root-only"), std::vector<std::string>{});
    }
}

}  // namespace
