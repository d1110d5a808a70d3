// The packer's host layer on Linux (packer/host/posix), over real files: what
// the packer relies on when it reads a tree, writes output and cleans up.
#include "tests/support/support.h"
#include "packer/host/host.h"
#include "packer/host/paths.h"
#include "tests/unit/unnamed_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
    host::OutputFile a, b;
    ASSERT_EQ(a.reach(dir / "out"), "");
    host::FileStatus st_out;
    bool missing = true;
    ASSERT_EQ(a.look(&st_out, &missing), "");
    EXPECT_FALSE(missing);
    EXPECT_EQ(int(st_out.kind), int(FileKind::link));
    ASSERT_EQ(a.stage(), "");
    ASSERT_EQ(b.reach(dir / "out"), "");
    ASSERT_EQ(b.stage(), "");
    EXPECT_NE(a.staged_path(), b.staged_path());
    EXPECT_EQ(a.staged_path().rfind(dir / ".out.", 0), 0u) << a.staged_path();
    struct stat st;
    ASSERT_EQ(::lstat(a.staged_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(a.write_all("hello, world", 12), "");
    EXPECT_EQ(a.write_at("J", 1, 7), "");
    const mode_t mask = ::umask(027);
    EXPECT_EQ(a.commit(), "");
    ::umask(mask);
    EXPECT_EQ(contents(dir / "out"), "hello, Jorld");
    ASSERT_EQ(::lstat((dir / "out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(contents(dir / "elsewhere"), "not to be touched");
    b.discard();
    std::vector<std::string> names;
    ASSERT_EQ(host::list_directory(dir.path, &names), "");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"elsewhere", "out"}));
    write(dir / "plain", "");
    host::OutputFile c;
    EXPECT_EQ(c.reach(dir / "plain/out"), "'" + dir / "plain" + "' is not a directory");
}

// The levels missing above the output are made, and removed again (deepest
// first, only when empty) unless the output is committed.
TEST(Host, OutputFileMakesTheMissingLevelsAndRemovesThemUnlessCommitted) {
    support::ScratchDir dir("host-output-levels");
    {
        host::OutputFile a;
        ASSERT_EQ(a.reach(dir / "a/b/c/out"), "");
        ASSERT_EQ(a.stage(), "");
        EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/c"));
        write(dir / "a/kept", "someone else's");  // a level not empty stays
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "a/b"));
    EXPECT_EQ(contents(dir / "a/kept"), "someone else's");
    {
        host::OutputFile a;
        ASSERT_EQ(a.reach(dir / "x/y/out"), "");
        ASSERT_EQ(a.stage(), "");
        ASSERT_EQ(a.commit(), "");
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "x/y/out"));
}

// The scratch file has no name: the directory holds nothing new while it is
// open, it reads back what was written by its descriptor, and when the
// directory is renamed away and another put in its place, it is still the
// same file.
TEST(Host, ScratchFileHasNoNameAndIsReachedByItsDescriptorAlone) {
    support::ScratchDir dir("host-scratch");
    ::mkdir((dir / "out").c_str(), 0777);
    host::OutputFile o;
    ASSERT_EQ(o.reach(dir / "out/launcher"), "");
    host::File scratch;
    ASSERT_EQ(o.make_scratch(&scratch), "");
    ASSERT_TRUE(scratch.is_open());
    ASSERT_EQ(scratch.write_all("KAY and more", 12), "");
    std::vector<std::string> names;
    ASSERT_EQ(host::list_directory(dir / "out", &names), "");
    EXPECT_EQ(names, std::vector<std::string>{});
    ::rename((dir / "out").c_str(), (dir / "moved").c_str());
    ::mkdir((dir / "out").c_str(), 0777);
    write(dir / "out/attached.bin", "forged");
    host::FileStatus st;
    ASSERT_EQ(scratch.status(&st), "");
    EXPECT_EQ(int(st.kind), int(FileKind::regular));
    EXPECT_EQ(st.size, 12u);
    char buf[16];
    std::size_t got = 0;
    ASSERT_EQ(scratch.read_at(buf, sizeof buf, 0, &got), "");
    EXPECT_EQ(std::string(buf, got), "KAY and more");
    EXPECT_EQ(scratch.close(), "");
    ASSERT_EQ(host::list_directory(dir / "moved", &names), "");
    EXPECT_EQ(names, std::vector<std::string>{});
}

// Where the file system has no unnamed files, the scratch file is made under
// a new name and unlinked at once: it works the same and leaves no name.
TEST(Host, ScratchFileWithoutUnnamedFilesIsUnlinkedAtOnce) {
    support::ScratchDir dir("host-scratch-named");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!unnamed_files::refuse_unnamed_files()) ::_exit(3);
        if (::open(dir.path.c_str(), O_TMPFILE | O_RDWR, 0600) >= 0 || errno != EOPNOTSUPP) ::_exit(4);
        host::OutputFile o;
        host::File scratch;
        if (!o.reach(dir / "launcher").empty() || !o.make_scratch(&scratch).empty()) ::_exit(5);
        std::vector<std::string> names;
        if (!host::list_directory(dir.path, &names).empty() || !names.empty()) ::_exit(6);
        char buf[8];
        std::size_t got = 0;
        if (!scratch.write_all("KAY", 3).empty() || !scratch.read_at(buf, sizeof buf, 0, &got).empty() ||
            std::string(buf, got) != "KAY")
            ::_exit(7);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    std::vector<std::string> names;
    ASSERT_EQ(host::list_directory(dir.path, &names), "");
    EXPECT_EQ(names, std::vector<std::string>{});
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

// A FIFO is refused before anything waits on it (an open for reading would
// block until a writer came), and a device is not opened at all.
TEST(Host, MappingRefusesAFifoAndADeviceAtOnce) {
    support::ScratchDir dir("host-map-fifo");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    host::Mapping m;
    EXPECT_EQ(host::map_read_only(dir / "fifo", &m), "not a regular file");
    EXPECT_EQ(host::map_read_only("/dev/zero", &m), "not a regular file");
    EXPECT_EQ(m.data, nullptr);
}

// A file cut short while it is mapped: the pages past its new end read as
// zeros instead of raising SIGBUS, and the mapping says it was cut.
TEST(Host, MappingOfAFileCutShortReadsZerosAndSaysSo) {
    support::ScratchDir dir("host-map-cut");
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    write(dir / "f", std::string(3 * page, 'x'));
    write(dir / "g", "still whole");
    host::Mapping m, other;
    ASSERT_EQ(host::map_read_only(dir / "f", &m), "");
    ASSERT_EQ(host::map_read_only(dir / "g", &other), "");
    EXPECT_FALSE(host::mapping_lost(m));
    ASSERT_EQ(::truncate((dir / "f").c_str(), 100), 0);
    volatile const std::uint8_t* p = m.data;
    EXPECT_EQ(p[50], 'x');
    EXPECT_EQ(p[2 * page + 7], 0);
    EXPECT_EQ(p[page], 0);
    EXPECT_TRUE(host::mapping_lost(m));
    EXPECT_FALSE(host::mapping_lost(other));
    host::unmap(m);
    host::unmap(other);
    // A new mapping of the same file starts sound.
    ASSERT_EQ(host::map_read_only(dir / "f", &m), "");
    EXPECT_EQ(m.size, 100u);
    EXPECT_FALSE(host::mapping_lost(m));
    host::unmap(m);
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
