// Launchers packed with --reuse stamp, of both targets, over real
// directories: a later start leaves the payload alone while every file looks
// as the last complete start left it, and goes the ordinary way, repairing,
// when anything differs.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

namespace fs = std::filesystem;
using support::Record;

namespace {

class Stamp : public ::testing::TestWithParam<std::string> {
protected:
    std::string target, exe, out, data;
    bool windows = false;
    support::RunOptions options;
    std::unique_ptr<support::ScratchDir> dir;

    void pack(const std::vector<std::string>& reuse) {
        target = GetParam();
        windows = support::is_windows(target);
        dir = std::make_unique<support::ScratchDir>("stamp");
        std::string program =
            support::read_file(support::build_dir() + (windows ? "/examples/hello.exe" : "/examples/hello"));
        std::string app = *dir / "app";
        fs::create_directories(app + "/lib");
        support::write_file(app + (windows ? "/hello.exe" : "/hello"), program);
        ::chmod((app + "/hello").c_str(), 0755);
        support::write_file(app + "/lib/data.txt", "the data\n");
        exe = *dir / (windows ? "launcher.exe" : "launcher");
        out = *dir / "target";
        std::vector<std::string> args = {"pack", app, "--entry", windows ? "hello.exe" : "hello", "-t", target,
                                         "-o", exe, "-q", "--spec", windows ? support::wine_path(out) : out};
        args.insert(args.end(), reuse.begin(), reuse.end());
        args.insert(args.begin(), support::satchel_bin());
        support::Result r = support::run(args);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        data = out + "/lib/data.txt";
    }
    void start(const char* when) {
        support::Result r = support::run_launcher(target, exe, {"exit", "7"}, options);
        ASSERT_EQ(r.status, 7) << when << ": " << r.out << r.err;
    }
    // The stamp made to look older than the files' last writes by a second,
    // as it is once the clock has moved on: the files then pass as settled.
    void settle() {
        auto t = fs::last_write_time(out + "/.satchel-stamp");
        fs::last_write_time(out + "/.satchel-stamp", t + std::chrono::seconds(1));
    }
    // Other contents of the same size, with the same last-write time: what
    // only the ordinary way's checksums can see.
    void edit_in_place() {
        auto t = fs::last_write_time(data);
        support::write_file(data, "THE DATA\n");
        fs::last_write_time(data, t);
    }
};

TEST_P(Stamp, ALaterStartKeepsTheFilesAsTheyLookAndAnyDifferenceRepairs) {
    pack({"--reuse", "stamp"});
    support::Result listed = support::run({support::satchel_bin(), "list", exe});
    EXPECT_NE(listed.out.find("\n  reuse                  stamp\n  payload SHA-256        "), std::string::npos)
        << listed.out;
    start("first start");
    ASSERT_TRUE(fs::is_regular_file(out + "/.satchel-stamp"));
    settle();

    // A change that keeps size and time goes unseen: the start read no payload.
    edit_in_place();
    start("stamped start");
    EXPECT_EQ(support::read_file(data), "THE DATA\n");

    struct Case {
        const char* what;
        std::function<void()> change;
        bool linux_only;
    };
    const Case cases[] = {
        {"a file of another size", [&] { support::write_file(data, "THE DATA, LONGER\n"); }, false},
        {"a file written since", [&] { fs::last_write_time(data, fs::last_write_time(data) + std::chrono::seconds(2)); }, false},
        {"a missing file", [&] { fs::remove(data); }, false},
        {"a damaged stamp",
         [&] {
             std::string s = support::read_file(out + "/.satchel-stamp");
             s[45] ^= 1;
             support::write_file(out + "/.satchel-stamp", s);
         },
         false},
        {"a stamp of another user", [&] { ASSERT_EQ(::chown((out + "/.satchel-stamp").c_str(), 65534, gid_t(-1)), 0); },
         true},
        {"a stamp others may write", [&] { ::chmod((out + "/.satchel-stamp").c_str(), 0666); }, true},
    };
    for (const Case& c : cases) {
        if (c.linux_only && (windows || ::geteuid() != 0)) continue;
        SCOPED_TRACE(c.what);
        settle();
        edit_in_place();
        c.change();
        if (fs::exists(data)) {
            ASSERT_NE(support::read_file(data), "the data\n");
        }
        start(c.what);
        EXPECT_EQ(support::read_file(data), "the data\n") << "not repaired";
        // And stamped again, by a file of the user's that nobody else may write.
        struct stat st;
        ASSERT_EQ(::stat((out + "/.satchel-stamp").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        if (!windows) {
            EXPECT_EQ(st.st_mode & 022, 0u);
        }
        settle();
        edit_in_place();
        start("after the repair");
        EXPECT_EQ(support::read_file(data), "THE DATA\n") << "no stamp after the repair";
        support::write_file(data, "the data\n");
    }
}

TEST_P(Stamp, ALauncherOfAnotherPayloadInTheSameDirectoryIsNotVouchedFor) {
    pack({"--reuse", "stamp"});
    start("first launcher");
    std::string first = exe;
    fs::rename(first, *dir / "first");
    // The same tree but for one file, so another identity.
    support::write_file(*dir / "app/lib/more.txt", "more\n");
    std::vector<std::string> args = {support::satchel_bin(), "pack", *dir / "app", "--entry",
                                     windows ? "hello.exe" : "hello", "-t", target, "-o", exe, "-q",
                                     "--spec", windows ? support::wine_path(out) : out, "--reuse", "stamp"};
    support::Result r = support::run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    settle();
    start("second launcher");
    EXPECT_TRUE(fs::is_regular_file(out + "/lib/more.txt"));
}

TEST_P(Stamp, WithoutTheOptionNoStampIsWrittenAndEveryStartChecksContents) {
    pack({});
    start("first start");
    EXPECT_FALSE(fs::exists(out + "/.satchel-stamp"));
    edit_in_place();
    start("second start");
    EXPECT_EQ(support::read_file(data), "the data\n");
}

// On Linux the stamp is a file of the launcher's own, no program: 0666 less
// the umask, never writable by group or others; the unpacked files, whose
// records carry no mode, stay executable.
TEST(StampLinux, TheStampHasTheModeOfADataFileAndTheUnpackedFilesStayPrograms) {
    support::ScratchDir dir("stamp-mode");
    support::write_file(dir / "app/hello", support::read_file(support::build_dir() + "/examples/hello"));
    support::write_file(dir / "app/lib/data.txt", "the data\n");
    const std::string exe = dir / "launcher", out = dir / "target";
    support::Result r = support::run({support::satchel_bin(), "pack", dir / "app", "--entry", "hello", "-t",
                                      "linux-x64", "-o", exe, "-q", "--spec", out, "--reuse", "stamp"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const struct {
        const char* umask;
        mode_t stamp, files;
    } cases[] = {{"022", 0644, 0755}, {"002", 0644, 0755}, {"077", 0600, 0700}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("umask ") + c.umask);
        fs::remove_all(out);
        r = support::run({"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" exit 7", exe});
        ASSERT_EQ(r.status, 7) << r.out << r.err;
        auto mode = [](const std::string& path) {
            struct stat st;
            EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
            return st.st_mode & 07777;
        };
        EXPECT_EQ(mode(out + "/.satchel-stamp"), c.stamp);
        EXPECT_EQ(mode(out + "/hello"), c.files);
        EXPECT_EQ(mode(out + "/lib/data.txt"), c.files);
        // Written again over the one there, it keeps the mode of its own.
        ::chmod((out + "/.satchel-stamp").c_str(), 0700);
        support::write_file(out + "/lib/data.txt", "THE DATA\n");
        r = support::run({"/bin/sh", "-c", std::string("umask ") + c.umask + " && exec \"$0\" exit 7", exe});
        ASSERT_EQ(r.status, 7) << r.out << r.err;
        EXPECT_EQ(support::read_file(out + "/lib/data.txt"), "the data\n");
        EXPECT_EQ(mode(out + "/.satchel-stamp"), c.stamp);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Stamp, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

}  // namespace
