// The packer's host layer on Linux (packer/host/posix), over real files: what
// the packer relies on when it reads a tree, writes output and cleans up.
#include "tests/support/support.h"
#include "packer/host/host.h"
#include "packer/host/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using satchel::host::FileKind;
namespace host = satchel::host;

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the next call already sees the whole text.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Reads up to the end-of-stream iterator that {} stands for. Opening follows links, so on a link
// this gives the text of its target.
std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Host, StatusTellsEachKindAndFollowsLinksOnlyWhenAsked) {
    support::ScratchDir dir("host-status");
    write(dir / "file", "12345");
    ::mkdir((dir / "sub").c_str(), 0777);
    ::symlink("file", (dir / "to-file").c_str());
    ::symlink("sub", (dir / "to-sub").c_str());
    ::symlink("nowhere", (dir / "dangling").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // The expected size is zero for all but regular files. An lstat of to-file would give 4, the
    // length of the link text "file", so the raw value is not what file_status may pass on.
    struct Row {
        const char* name;
        bool follow;
        FileKind kind;
        std::uint64_t size;
    } rows[] = {
        {"file", false, FileKind::regular, 5},    {"sub", false, FileKind::directory, 0},
        {"to-file", false, FileKind::link, 0},    {"to-file", true, FileKind::regular, 5},
        {"to-sub", false, FileKind::link, 0},     {"to-sub", true, FileKind::directory, 0},
        {"dangling", false, FileKind::link, 0},   {"fifo", false, FileKind::fifo, 0},
        {"/dev/null", false, FileKind::character_device, 0},
    };
    for (const Row& r : rows) {
        host::FileStatus st;
        // A name that starts with a slash is used as it stands, so /dev/null is not looked up
        // below the scratch directory.
        std::string path = r.name[0] == '/' ? r.name : dir / r.name;
        EXPECT_EQ(host::file_status(path, r.follow, &st), "") << r.name;
        EXPECT_EQ(int(st.kind), int(r.kind)) << r.name << (r.follow ? " followed" : "");
        EXPECT_EQ(st.size, r.size) << r.name;
    }
    host::FileStatus st;
    // The same link gave a status above when it was not followed. Asked to follow, the call fails
    // on the target, with the same text as for a name that does not exist.
    EXPECT_EQ(host::file_status(dir / "dangling", true, &st), "No such file or directory");
    EXPECT_EQ(host::file_status(dir / "missing", false, &st), "No such file or directory");
}

TEST(Host, CreateWithNoFollowRefusesALinkAndLeavesItsTargetAlone) {
    support::ScratchDir dir("host-nofollow");
    write(dir / "target", "keep me");
    ::symlink("target", (dir / "link").c_str());
    host::File f;
    // Only the failure is checked here, not its text, since an empty string is how the host layer
    // reports success.
    EXPECT_NE(f.create(dir / "link", true), "");
    // A refused create must leave the object closed, as the same File is used again for the next
    // attempts.
    EXPECT_FALSE(f.is_open());
    EXPECT_NE(f.open_read(dir / "link", true), "");
    EXPECT_EQ(contents(dir / "target"), "keep me");
    // Without no_follow the link is written through, as the caller asked.
    ASSERT_EQ(f.create(dir / "link"), "");
    ASSERT_EQ(f.write_all("new", 3), "");
    EXPECT_EQ(f.close(), "");
    EXPECT_EQ(contents(dir / "target"), "new");
}

TEST(Host, CreateTruncatesAndReadAtStopsAtTheEnd) {
    support::ScratchDir dir("host-rw");
    write(dir / "f", "a much longer old text");
    host::File w;
    // The old text has 22 bytes and the new one 5. Without truncation the size below would stay
    // 22, with the old tail behind "hello".
    ASSERT_EQ(w.create(dir / "f"), "");
    ASSERT_EQ(w.write_all("hello", 5), "");
    ASSERT_EQ(w.close(), "");
    host::File r;
    ASSERT_EQ(r.open_read(dir / "f"), "");
    host::FileStatus st;
    ASSERT_EQ(r.status(&st), "");
    EXPECT_EQ(int(st.kind), int(FileKind::regular));
    EXPECT_EQ(st.size, 5u);
    char buf[16];
    // Starts at a value that no read here can return, so a call that succeeds without setting the
    // count is noticed.
    std::size_t got = 99;
    // Asking for 16 bytes at offset 1 of a 5-byte file gives the 4 that are left. A short read is
    // a success, and the count alone tells how much of the buffer is valid.
    ASSERT_EQ(r.read_at(buf, sizeof buf, 1, &got), "");
    EXPECT_EQ(std::string(buf, got), "ello");
    // At the end (offset 5) and far beyond it (1000) a read still succeeds, with a count of 0.
    ASSERT_EQ(r.read_at(buf, sizeof buf, 5, &got), "");
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(r.read_at(buf, sizeof buf, 1000, &got), "");
    EXPECT_EQ(got, 0u);
}

// The output is staged under a new name each time, private while it is
// written, made executable as the umask allows by descriptor, and renamed
// over the path: a link there is replaced, never followed.  Not committed, it
// leaves nothing.
TEST(Host, OutputFileIsStagedUnderANewNameAndRenamedIntoPlace) {
    support::ScratchDir dir("host-output");
    write(dir / "elsewhere", "not to be touched");
    ::symlink("elsewhere", (dir / "out").c_str());
    // Both are staged for the same path before either is committed, so two writers of one output
    // must not share a staging file.
    host::OutputFile a, b;
    ASSERT_EQ(a.stage(dir / "out"), "");
    ASSERT_EQ(b.stage(dir / "out"), "");
    EXPECT_NE(a.staged_path(), b.staged_path());
    // The staging file lies beside the output, which keeps the final rename within one directory.
    EXPECT_EQ(a.staged_path().rfind(dir / ".out.", 0), 0u) << a.staged_path();
    struct stat st;
    ASSERT_EQ(::lstat(a.staged_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(a.write_all("hello, world", 12), "");
    // Offset 7 of "hello, world" is the w, so patching one byte there turns the text into "hello,
    // Jorld" without changing its length.
    EXPECT_EQ(a.write_at("J", 1, 7), "");
    // With a umask of 027, commit must turn 0600 into 0777 & ~027 = 0750. The umask belongs to the
    // whole process, so it is put back right after the commit.
    const mode_t mask = ::umask(027);
    EXPECT_EQ(a.commit(), "");
    ::umask(mask);
    EXPECT_EQ(contents(dir / "out"), "hello, Jorld");
    // lstat rather than stat: had the link survived, stat would follow it and report a regular
    // file all the same.
    ASSERT_EQ(::lstat((dir / "out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(contents(dir / "elsewhere"), "not to be touched");
    // Once b is discarded, the listing must show neither staging name: a's was renamed away and
    // b's is removed.
    b.discard();
    std::vector<std::string> names;
    ASSERT_EQ(host::list_directory(dir.path, &names), "");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "out"}));
    host::OutputFile c;
    // Staging already fails when the parent directory is missing, before any output is written.
    EXPECT_EQ(c.stage(dir / "missing/out"), "No such file or directory");
}

TEST(Host, DirectoriesListMakeAndRefuse) {
    support::ScratchDir dir("host-dirs");
    EXPECT_EQ(host::make_directory(dir / "d"), "");
    EXPECT_EQ(host::make_directory(dir / "d"), "");  // already there: fine
    write(dir / "file", "");
    EXPECT_EQ(host::make_directory(dir / "file"), "File exists");  // not a directory
    EXPECT_EQ(host::make_directory(dir / "no/such"), "No such file or directory");
    std::vector<std::string> names;
    ASSERT_EQ(host::list_directory(dir.path, &names), "");
    // A directory is listed in no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "file"}));
    EXPECT_EQ(host::list_directory(dir / "file", &names), "Not a directory");
    EXPECT_EQ(host::remove_file(dir / "file"), "");
    EXPECT_EQ(host::remove_file(dir / "file"), "No such file or directory");
}

TEST(Host, RealPathResolvesEveryLink) {
    support::ScratchDir dir("host-real");
    ::mkdir((dir / "a").c_str(), 0777);
    write(dir / "a/f", "");
    ::symlink("a", (dir / "l").c_str());
    std::string real, expected;
    // The expected path is resolved too, because the scratch directory may itself lie behind a
    // link.
    ASSERT_EQ(host::real_path(dir / "a/f", &expected), "");
    ASSERT_EQ(host::real_path(dir / "l/./f", &real), "");
    EXPECT_EQ(real, expected);
    EXPECT_EQ(expected.front(), '/');
}

TEST(Host, TempDirIsNewPrivateAndBelowTmpdir) {
    support::ScratchDir dir("host-tmp");
    const char* old = std::getenv("TMPDIR");
    // The value is copied because setenv may invalidate the pointer that getenv returned. From
    // here on, old only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("TMPDIR", dir.path.c_str(), 1);
    std::string error;
    std::string a = host::make_temp_dir(&error), b = host::make_temp_dir(&error);
    // Restored before the first ASSERT, which would leave the function on failure. A variable that
    // was not set is removed again rather than left empty.
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
    ASSERT_FALSE(a.empty()) << error;
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir.path + "/satchel-", 0), 0u) << a;
    struct stat st;
    ASSERT_EQ(::stat(a.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ::setenv("TMPDIR", (dir / "missing").c_str(), 1);
    // Failure is an empty path, with the reason in the error string.
    EXPECT_EQ(host::make_temp_dir(&error), "");
    EXPECT_EQ(error, "No such file or directory");
    old ? ::setenv("TMPDIR", saved.c_str(), 1) : ::unsetenv("TMPDIR");
}

TEST(Host, MappingTakesRegularFilesOnly) {
    support::ScratchDir dir("host-map");
    write(dir / "f", "abc");
    write(dir / "empty", "");
    host::Mapping m;
    ASSERT_EQ(host::map_read_only(dir / "f", &m), "");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data), m.size), "abc");
    host::unmap(m);
    ASSERT_EQ(host::map_read_only(dir / "empty", &m), "");
    // mmap refuses a length of zero, yet an empty file must count as mapped: data is non-null and
    // only the size is 0.
    EXPECT_NE(m.data, nullptr);
    EXPECT_EQ(m.size, 0u);
    host::unmap(m);
    // A directory can be opened for reading, so the kind has to be checked and gets a message of
    // its own.
    EXPECT_EQ(host::map_read_only(dir.path, &m), "not a regular file");
    EXPECT_EQ(host::map_read_only(dir / "missing", &m), "No such file or directory");
    EXPECT_EQ(m.data, nullptr);
}

TEST(Host, UpperCaseFoldsLettersAndLeavesTheRest) {
    struct Row {
        char16_t in, out;
    } rows[] = {{u'a', u'A'}, {u'Z', u'Z'}, {u'1', u'1'}, {u'_', u'_'}, {u'\u00e9', u'\u00c9'},
                {u'\u03c9', u'\u03a9'}, {u'\u0436', u'\u0416'}, {u'\u00df', u'\u00df'}, {u'\xd83d', u'\xd83d'}};
    // The sharp s has no upper case of one unit and 0xD83D is half of a surrogate pair, so both
    // come back unchanged. The casts make a failure print numbers.
    for (const Row& r : rows) EXPECT_EQ(int(host::upper_case(r.in)), int(r.out)) << int(r.in);
}

TEST(Host, PathsGoThroughUtf8BothWays) {
    std::string name = "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac";
    // The accented letter takes two bytes and each of the two characters after the slash three.
    // They must come back byte for byte, also when only the last path component is taken.
    EXPECT_EQ(host::utf8(host::fs_path(name)), name);
    EXPECT_EQ(host::utf8(host::fs_path(name).filename()), "\xe6\x97\xa5\xe6\x9c\xac");
}

}  // namespace
