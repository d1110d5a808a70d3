// Files of the target directory in use elsewhere, and target paths longer
// than the old 260-character limit.
//   - A file held open by another process, for reading and shared for reading
//     only (Windows under Wine, with holder.exe): while its record differs,
//     "Error, failed to open '...' for writing." and status 2, the file left
//     as it was; with unchanged contents the run goes on beside it.
//   - The child's own file while an earlier start's child still runs: on
//     Windows the same, since a running program cannot be rewritten; on
//     Linux the new program takes the old one's name and the run goes on,
//     while the running child keeps its own file, never written to.
//   - Long paths: target paths past 260 characters (and past 400) unpack,
//     and the child beside them runs and finds them (the Windows manifest
//     declares long-path awareness).  The child itself stays at a short
//     path: Wine's CreateProcessW does not start a program whose own path is
//     longer than 260 characters.
#include "tests/integration/drills_support.h"

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace drills;

class Sharing : public ::testing::TestWithParam<std::string> {
protected:
    const std::string target = GetParam();

    std::string shown(const std::string& linux_path) const {
        return support::is_windows(target) ? support::wine_path(linux_path) : linux_path;
    }
};

// The processes that run the program at path.
std::vector<pid_t> running_program(const std::string& path) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;  // (its argument 0 is the launcher's path)
        if (fs::read_symlink(e.path() / "exe", ec).string() == path) found.push_back(std::stoi(pid));
    }
    return found;
}

bool wait_for(const std::function<bool()>& ready, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Share modes exist on Windows only.
class HeldOpen : public Sharing {};

TEST_P(HeldOpen, FileHeldOpenElsewhereStopsOnlyARunThatMustRewriteIt) {
    support::ScratchDir dir("held");
    std::vector<Record> first = payload(target, {{u"a.txt", "a\n"}, {u"data\\held.bin", noise(70000, 1)}, {u"z.txt", "z\n"}});
    std::vector<Record> changed = payload(target, {{u"a.txt", "a\n"}, {u"data\\held.bin", noise(70000, 2)}, {u"z.txt", "z\n"}});
    Launcher l1 = pack(target, dir.path, support::attached_data(frame(support::record_bytes(first))), dir / "cache", "one");
    Launcher l2 = pack(target, dir.path, support::attached_data(frame(support::record_bytes(changed))), dir / "cache", "two");
    ASSERT_EQ(support::run_launcher(target, l1.exe, {}, l1.options).status, 0);

    std::string held = l1.target_dir + "/data/held.bin";
    Launcher holder{target, support::build_dir() + "/tests/drills/holder.exe", "", {}};
    Started h = start(holder, dir / "holder", {support::wine_path(held), support::wine_path(dir / "ready"),
                                               support::wine_path(dir / "release")}, false);
    ASSERT_TRUE(wait_for([&] { return fs::exists(dir / "ready"); }, 120)) << "holder.exe did not get the file";

    support::Result same = support::run_launcher(target, l1.exe, {}, l1.options);
    EXPECT_EQ(same.out, "files ok 3\n") << same.err;
    EXPECT_EQ(same.status, 0);

    support::Result differs = support::run_launcher(target, l2.exe, {}, l2.options);
    EXPECT_EQ(differs.out, "");
    EXPECT_EQ(differs.err, "Error, failed to open '" + shown(held) + "' for writing.\n");
    EXPECT_EQ(differs.status, 2);
    EXPECT_TRUE(support::read_file(held) == first[2].contents) << "the held file was touched";

    support::write_file(dir / "release", "");
    EXPECT_EQ(finish(h, target, false).status, 0);
    support::Result after = support::run_launcher(target, l2.exe, {}, l2.options);
    EXPECT_EQ(after.out, "files ok 3\n") << after.err;
    EXPECT_EQ(after.status, 0);
    EXPECT_TRUE(files_right(l2.target_dir, changed));
}

TEST_P(Sharing, RunningChildsFileCannotBeRewrittenButAnUnchangedRunGoesOn) {
    support::ScratchDir dir("running");
    std::string hello_name = support::is_windows(target) ? "hello.exe" : "hello";
    std::string hello = support::read_file(support::build_dir() + "/examples/" + hello_name);
    std::u16string name16(hello_name.begin(), hello_name.end());
    std::vector<Record> first = {{name16, hello}, {u"data.txt", "data\n"}};
    std::vector<Record> changed = {{name16, hello + std::string(64, '\0')}, {u"data.txt", "data\n"}};
    Launcher l1 = pack(target, dir.path, support::attached_data(frame(support::record_bytes(first))), dir / "cache", "one");
    Launcher l2 = pack(target, dir.path, support::attached_data(frame(support::record_bytes(changed))), dir / "cache", "two");

    // Natively the sleeping child is killed once the two runs beside it are
    // done; under Wine it is left to end by itself rather than looked for
    // among Wine's processes.
    const bool wine = support::is_windows(target);
    Started running = start(l1, dir / "sleeper", {"sleep", wine ? "25000" : "120000"}, false);
    ASSERT_TRUE(wait_for([&] { return support::read_file(dir / "sleeper.out").find("sleeping") != std::string::npos; }, 120))
        << support::read_file(dir / "sleeper.err");

    support::Result same = support::run_launcher(target, l1.exe, {"exit", "5"}, l1.options);
    EXPECT_EQ(same.status, 5) << same.out << same.err;

    std::string program = l1.target_dir + "/" + hello_name;
    std::vector<pid_t> sleeper = wine ? std::vector<pid_t>{} : running_program(program);
    if (!wine) {
        ASSERT_EQ(sleeper.size(), 1u) << "the sleeping child was not found";
    }
    support::Result differs = support::run_launcher(target, l2.exe, {"exit", "6"}, l2.options);
    if (wine) {
        EXPECT_EQ(differs.err, "Error, failed to open '" + shown(program) + "' for writing.\n");
        EXPECT_EQ(differs.status, 2);
        EXPECT_TRUE(support::read_file(program) == hello) << "the running program was touched";
    } else {
        // The new program took the name; the sleeping child's own file, no
        // longer named, is as it was.
        EXPECT_EQ(differs.status, 6) << differs.out << differs.err;
        EXPECT_TRUE(support::read_file(program) == changed[0].contents);
        EXPECT_TRUE(support::read_file("/proc/" + std::to_string(sleeper[0]) + "/exe") == hello)
            << "the running program was written to";
        ::kill(sleeper[0], SIGKILL);
    }
    finish(running, target, false);
    support::Result after = support::run_launcher(target, l2.exe, {"exit", "6"}, l2.options);
    EXPECT_EQ(after.status, 6) << after.out << after.err;
    EXPECT_TRUE(files_right(l2.target_dir, changed));
}

TEST_P(Sharing, TargetPathsPastTwoHundredSixtyCharactersUnpackAndRun) {
    support::ScratchDir dir("long");
    std::u16string deep;
    for (int level = 0; level < 5; ++level)
        deep += u"level" + std::u16string(1, char16_t(u'0' + level)) + u"-" + std::u16string(60, u'x') + u"\\";
    std::vector<Record> files = {{deep + u"inner\\" + std::u16string(100, u'f') + u".bin", noise(5000, 3)},
                                 {deep + u"second.txt", "second\n"}};
    std::vector<Record> records = payload(target, files);
    Launcher l = pack(target, dir.path, support::attached_data(frame(support::record_bytes(records))), dir / "cache");
    ASSERT_GT((shown(l.target_dir) + "\\" + to_utf8(files[1].name)).size(), 260u);
    ASSERT_GT((shown(l.target_dir) + "\\" + to_utf8(files[0].name)).size(), 400u);

    support::Result r = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(r.out, "files ok 2\n") << r.err;
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(files_right(l.target_dir, records));
    // Warm: nothing to write, the same child.
    support::Result again = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(again.out, "files ok 2\n") << again.err;
    EXPECT_EQ(again.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, Sharing, ::testing::ValuesIn(support::targets()), target_name);
INSTANTIATE_TEST_SUITE_P(Targets, HeldOpen, ::testing::Values(std::string("windows-x64")), target_name);

}  // namespace
