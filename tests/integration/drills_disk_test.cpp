// The target directory's file system refuses: it fills up in the middle of a
// file (a small tmpfs), a write fails outright (Windows: a target file that
// is a link to /dev/full; the Linux launcher does not write through a link
// and replaces it), or the target directory cannot be made at all (a regular
// file stands where one of its directories must go; the tests run as root,
// so permissions would not stop anything).  Each ends with the message and
// status 2, damages no other file, writes nothing elsewhere, and a later run
// with room repairs everything.  The Linux launcher writes each file under
// no name and names it once complete, so the file it was writing is not
// there at all; the Windows one leaves it cut short.
#include "tests/integration/drills_support.h"

namespace {

using namespace drills;

class Disk : public ::testing::TestWithParam<std::string> {
protected:
    const std::string target = GetParam();
    const std::string checker = support::is_windows(target) ? "checker.exe" : "checker";
    std::vector<Record> files = {{u"a.bin", noise(256 * 1024, 11)},
                                 {u"b.bin", noise(256 * 1024, 12)},
                                 {u"big\\fill.bin", noise(4 << 20, 13)},
                                 {u"z.txt", "the last file\n"}};
    std::vector<Record> records = payload(target, files);
    std::string attached = support::attached_data(frame(support::record_bytes(records)));

    // A Linux path as the launcher's messages print it: as it is on Linux,
    // the Wine form for Windows.
    std::string shown(const std::string& linux_path) const {
        return support::is_windows(target) ? support::wine_path(linux_path) : linux_path;
    }
    std::string separator() const { return support::is_windows(target) ? "\\" : "/"; }
};

const std::string WRITE_FAILED = "Error, couldn't unpack file to target path. ([Error 112] ";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// A tmpfs mounted for the test and unmounted after it.
struct Mount {
    std::string path;
    std::string error;
    Mount(const std::string& at, std::size_t bytes) : path(at) {
        fs::create_directories(at);
        support::Result r =
            support::run({"/bin/mount", "-t", "tmpfs", "-o", "size=" + std::to_string(bytes), "tmpfs", at});
        if (r.status != 0) error = r.out + r.err;
    }
    bool resize(std::size_t bytes) {
        return support::run({"/bin/mount", "-o", "remount,size=" + std::to_string(bytes), path}).status == 0;
    }
    ~Mount() {
        if (error.empty()) support::run({"/bin/umount", path});
    }
};

TEST_P(Disk, FullFileSystemEndsWithTheWriteErrorAndALaterRunRepairs) {
    support::ScratchDir dir("disk-full");
    // Room for the checker, a.bin, b.bin and a little more: big\fill.bin fills it up.
    std::size_t room = records[0].contents.size() + 2 * 256 * 1024 + 128 * 1024;
    Mount mount(dir / "mnt", (room + 4095) / 4096 * 4096);
    if (!mount.error.empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (not permitted?): " << mount.error;
    Launcher l = pack(target, dir.path, attached, mount.path);
    // Already there: the last record's file (right) and a file of no record.
    support::write_file(l.target_dir + "/z.txt", files[3].contents);
    support::write_file(l.target_dir + "/stranger.txt", "not in the payload\n");

    support::Result full = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(full.out, "");
    EXPECT_EQ(full.err.rfind(WRITE_FAILED, 0), 0u) << full.err;
    EXPECT_TRUE(ends_with(full.err, ")\n")) << full.err;
    EXPECT_EQ(full.status, 2);
    EXPECT_TRUE(files_right(l.target_dir, {records[0], records[1], records[2], records[4]}));
    if (support::is_windows(target)) {
        EXPECT_LT(fs::file_size(l.target_dir + "/big/fill.bin"), files[2].contents.size());
    } else {
        EXPECT_FALSE(fs::exists(l.target_dir + "/big/fill.bin"));
    }
    EXPECT_EQ(entries_besides(l.target_dir, {checker, "a.bin", "b.bin", "big", "z.txt", "stranger.txt"}),
              std::vector<std::string>{});
    EXPECT_EQ(support::read_file(l.target_dir + "/stranger.txt"), "not in the payload\n");
    EXPECT_FALSE(fs::exists(l.target_dir + "/manifest.txt"));

    ASSERT_TRUE(mount.resize(64 << 20));
    support::Result repaired = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(repaired.out, "files ok 4\n") << repaired.err;
    EXPECT_EQ(repaired.status, 0);
    EXPECT_TRUE(files_right(l.target_dir, records));
}

TEST_P(Disk, WriteThatFailsOutrightEndsWithTheWriteErrorAndDamagesNothingElse) {
    support::ScratchDir dir("disk-devfull");
    Launcher l = pack(target, dir.path, attached, dir / "cache");
    fs::create_directories(l.target_dir);
    fs::create_symlink("/dev/full", l.target_dir + "/b.bin");
    support::write_file(l.target_dir + "/z.txt", "an older z\n");

    support::Result r = support::run_launcher(target, l.exe, {}, l.options);
    if (!support::is_windows(target)) {
        // Not written through: the link is replaced by the file.
        EXPECT_EQ(r.out, "files ok 4\n") << r.err;
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(l.target_dir + "/b.bin")));
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
        EXPECT_TRUE(files_right(l.target_dir, records));
        return;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(WRITE_FAILED, 0), 0u) << r.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(files_right(l.target_dir, {records[0], records[1]}));
    EXPECT_EQ(support::read_file(l.target_dir + "/z.txt"), "an older z\n");
    EXPECT_FALSE(fs::exists(l.target_dir + "/big"));

    fs::remove(l.target_dir + "/b.bin");
    support::Result again = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(again.out, "files ok 4\n") << again.err;
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(files_right(l.target_dir, records));
}

TEST_P(Disk, TargetDirectoryThatCannotBeMadeEndsWithTheOpenError) {
    support::ScratchDir dir("disk-blocked");
    support::write_file(dir / "blocker", "a file where a directory must go\n");
    Launcher l = pack(target, dir.path, attached, dir / "blocker/cache");

    support::Result r = support::run_launcher(target, l.exe, {}, l.options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error, failed to open '" + shown(l.target_dir) + separator() +
                         checker + "' for writing.\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(support::read_file(dir / "blocker"), "a file where a directory must go\n");
    EXPECT_EQ(entries_besides(dir.path, {"launcher", "launcher.exe", "launcher.attached", "blocker"}),
              std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Targets, Disk, ::testing::ValuesIn(support::targets()), target_name);

}  // namespace
