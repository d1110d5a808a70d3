// Unpacking over the fake platform: which records are written and which are
// kept, what is created on the way, the child path, and every way of failing.
#include "fsutil/crc32.h"
#include "launcher/limits.h"
#include "payload/attached_data.h"
#include "payload/unpack.h"
#include "platform/fake/fake.h"
#include "dirspec/spec.h"
#include "tests/unit/zero_crc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

// Stays outside the unnamed namespace so that it has external linkage and code linked into this
// test can refer to it; moved inside, the name would be local to this file.
BuildConfig build_config = {u"C:\\t", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

// Has no trailing backslash, because in_target and narrow_target put one in. The failure cases
// count CreateDirectoryW calls against the depth of this path, so a deeper or shallower target
// moves the call that creates lib away from number 4.
const std::u16string TARGET = u"C:\\Users\\user\\AppData\\Local\\App\\1.0";
// Tail of the fake's CreateFileW log line for an open that writes. log_with looks for it as a
// substring, so it has to match the log's wording exactly, or the tests expecting no such line
// would pass without proving anything.
const std::string WRITE_OPEN = "access=0x40000000 share=2 disposition=2 attributes=0x0";
// Tail of the log line for the open that looks at an existing file before deciding. It is logged
// even when the file is missing, so each record leaves one such line, also on a first run.
const std::string CHECK_OPEN = "access=0x80000000 share=7 disposition=3 attributes=0x80";

// Byte i is seed + 7i + i/2048, modulo 256. The first two terms alone repeat every 256 bytes,
// which would make all full 32768-byte pieces equal. The shift adds 16 per piece, so the second
// piece starts at seed + 16 and a swapped or repeated piece shows up in a comparison.
std::string big(std::size_t size, char seed) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = char(seed + i * 7 + (i >> 11));
    return s;
}

// The body of a run: one unpacking stage into directory.  The child path
// comes back through the fake's environment, which the run brings home.
int unpack_into(const std::u16string& directory) {
    // std::copy brings no terminating zero, so the next line stores one, and directory has to
    // leave room for it. An empty directory copies nothing and leaves just the zero.
    std::copy(directory.begin(), directory.end(), target_directory);
    target_directory[directory.size()] = 0;
    open_attached_data();
    unpack_files();
    close_attached_data();
    // Reached only if unpack_files returns. A run that exits or aborts during unpacking stops
    // earlier and publishes no child path.
    fake::set_env(u"TEST_CHILD_PATH", child_path);
    return 0;
}

// The placeholder keeps "never published" apart from an empty child path, which is the correct
// result when the end record comes first.
std::u16string child_path_of_run() {
    const std::u16string* v = fake::get_env(u"TEST_CHILD_PATH");
    return v ? *v : u"(not set)";
}

// Keeps log order and matches part of a line, so "WriteFile" collects every write whatever its
// size. Because run() clears the log first, the lines belong to the latest run.
std::vector<std::string> log_with(const std::string& part) {
    std::vector<std::string> lines;
    for (const std::string& l : fake::state().log)
        if (l.find(part) != std::string::npos) lines.push_back(l);
    return lines;
}
// Compares whole lines, unlike log_with. A line that is absent gives log.size(), so a missing line
// on the left of EXPECT_LT makes the check fail.
std::size_t log_index(const std::string& line) {
    const auto& log = fake::state().log;
    return std::size_t(std::find(log.begin(), log.end(), line) - log.begin());
}

// A single-record sequence whose crc field says crc, whatever the contents.
std::string with_crc(const std::u16string& name, const std::string& contents, std::uint32_t crc) {
    std::string s = records::sequence({{name, contents}});
    // The crc follows the UTF-16 name with its terminator and eight further bytes. For
    // "sub\file.bin", 12 units, that is 2 * 13 + 8 = 34, so bytes 34 to 37 are overwritten, lowest
    // byte first. The contents stay as they were, which lets a test pair them with a crc that is
    // not theirs.
    std::size_t at = 2 * (name.size() + 1) + 8;
    for (int i = 0; i < 4; ++i) s[at + i] = char((crc >> (8 * i)) & 0xFF);
    return s;
}

// A test packs a sequence, then calls run() once or several times. The fake's files carry over
// from one run to the next until fake::reset(), and that is how the tests for repeated runs see
// what an earlier run left on disk.
class Unpack : public ::testing::Test {
protected:
    std::string data;  // must outlive the runs
    std::u16string directory = TARGET;

    void SetUp() override { fake::reset(); }
    // Passing false for end_record leaves the sequence without its closing record, for the test of
    // data that stops too early.
    void pack(const std::vector<records::Record>& list, bool end_record = true) {
        use_sequence(records::sequence(list, end_record));
    }
    // Takes the raw sequence, so a test can alter bytes before framing. records::use comes after
    // the assignment because assigning may move the string's buffer; data must not change again
    // before the run.
    void use_sequence(const std::string& sequence) {
        data = records::attached(records::frame(sequence));
        records::use(data);
    }
    // Clears only the log: files, armed failures and environment stay as the test set them up.
    // Counts taken from the log therefore describe one run, while a node's writes counter adds up
    // over several.
    fake::Outcome run() {
        fake::state().log.clear();
        // A member cannot be captured by name, so a local copy goes into the lambda, which then
        // does not depend on the fixture.
        std::u16string d = directory;
        return fake::run([d] { return unpack_into(d); });
    }
    // Built on TARGET, not on the directory member. Tests that change directory have to put their
    // paths together themselves.
    static std::u16string in_target(const std::u16string& name) { return TARGET + u"\\" + name; }
    static std::string narrow_target(const std::string& name) { return fake::narrow(TARGET) + "\\" + name; }
};

// Order and sizes both matter. The first record supplies the child path, APP[1] is used by index,
// and the failure tests count calls in this order. The sizes cover contents below one copy chunk,
// several chunks with a remainder, and more than a whole stream window.
const std::vector<records::Record> APP = {
    {u"app.exe", "program"},
    {u"lib\\data.bin", big(3 * COPY_CHUNK + 5, 'a')},
    {u"lib\\sub\\x.txt", "x"},
    {u"docs\\readme.txt", big(STREAM_WINDOW + 3, 'r')},
};

TEST_F(Unpack, FirstRunWritesEveryFileAndCreatesItsDirectoriesOnTheWay) {
    pack(APP);
    fake::Outcome o = run();
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
    for (const records::Record& r : APP) {
        const fake::Node* n = fake::find(in_target(r.name));
        ASSERT_TRUE(n) << fake::narrow(r.name);
        EXPECT_EQ(n->data, r.contents) << fake::narrow(r.name);
        // writes does not count WriteFile calls: data.bin takes four of them and still shows 1. It
        // tells whether a file was written once or again.
        EXPECT_EQ(n->writes, 1) << fake::narrow(r.name);
    }
    // The empty suffix stands for the target directory itself, which does not exist beforehand
    // either.
    for (const char16* d : {u"", u"\\lib", u"\\lib\\sub", u"\\docs"}) {
        const fake::Node* n = fake::find(TARGET + d);
        EXPECT_TRUE(n && n->is_dir) << fake::narrow(TARGET + d);
    }
    EXPECT_EQ(child_path_of_run(), in_target(u"app.exe"));
    // A directory is there before the first file in it is opened.
    EXPECT_LT(log_index("CreateDirectoryW " + narrow_target("lib\\sub")),
              log_index("CreateFileW " + narrow_target("lib\\sub\\x.txt") + " " + WRITE_OPEN));
    // Contents move in copy-buffer pieces, one write per piece.
    const std::vector<std::string> writes = {"WriteFile 7",     "WriteFile 32768", "WriteFile 32768",
                                             "WriteFile 32768", "WriteFile 5",     "WriteFile 1",
                                             "WriteFile 32768", "WriteFile 32768", "WriteFile 32768",
                                             "WriteFile 32768", "WriteFile 3"};
    // data.bin has 3 * 32768 + 5 = 98309 bytes, giving three full pieces and a 5; readme.txt has
    // 131075, giving four and a 3. Comparing the full list also shows that no piece spans two
    // records and that the order is that of the sequence.
    EXPECT_EQ(log_with("WriteFile"), writes);
    EXPECT_EQ(log_with("malloc").size(), 1u);  // the stream window; nothing per record
    EXPECT_EQ(fake::state().open_handles, 0);
    EXPECT_EQ(fake::state().out + fake::state().err, "");
}

TEST_F(Unpack, SecondRunOverUnchangedFilesOpensNothingForWritingYetReadsToTheEndRecord) {
    pack(APP);
    ASSERT_TRUE(run().ended_by(fake::Outcome::Returned, 0));
    // A copy, not a reference, so that it keeps the state after the first run while the second one
    // works on the live files.
    auto before = fake::state().files;
    fake::Outcome o = run();
    // Returning at all means the end record was read, so every record's
    // contents were drained exactly: a byte too many or too few would have
    // misread the following names.
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
    EXPECT_EQ(log_with(WRITE_OPEN), std::vector<std::string>{});
    EXPECT_EQ(log_with("CreateDirectoryW"), std::vector<std::string>{});
    // One check per record and, by the lines above, no other kind of open for writing: the
    // decision was made for every file, not skipped.
    EXPECT_EQ(log_with(CHECK_OPEN).size(), APP.size());
    EXPECT_EQ(fake::state().files.size(), before.size());
    // Still 1 from the first run; a rewrite with identical contents would leave the data the same
    // but raise this to 2.
    for (const records::Record& r : APP) EXPECT_EQ(fake::find(in_target(r.name))->writes, 1);
    EXPECT_EQ(child_path_of_run(), in_target(u"app.exe"));
    EXPECT_EQ(fake::state().open_handles, 0);
}

// The record's crc against the file_crc32 of what is on disk decides alone.
struct DecisionCase {
    const char* what;
    const char* on_disk;  // nullptr: no file
    std::string contents;
    std::uint32_t crc;  // the record's crc field
    bool written;
};

TEST_F(Unpack, OnlyTheChecksumDecidesWhetherAFileIsWritten) {
    // A file with this content has a true CRC-32 of 0, which the checksum reports as 1. Record crc
    // 1 must therefore keep it and record crc 0 must rewrite it.
    const std::string zero = records::with_zero_crc("data whose CRC-32 is zero");
    const std::string other = "a different, longer file";
    const std::uint32_t program = records::reference_crc32("program");
    // A missing file counts as 0, so a record crc of 0 matches it and nothing is created. The size
    // 0 cases carry crc 1 and expect a write even over an empty file, so an empty file must not
    // count as 1 the way a non-empty file with CRC-32 0 does. The contents column is never
    // compared with the disk: "other contents" is kept because its crc agrees.
    const DecisionCase cases[] = {
        {"missing", nullptr, "program", program, true},
        {"same", "program", "program", program, false},
        {"changed, same size", "progrAm", "program", program, true},
        {"other contents, the record's crc", other.c_str(), "program",
         records::reference_crc32(other), false},
        {"on-disk CRC-32 0 counts as 1", zero.c_str(), "program", 1, false},
        {"on-disk CRC-32 0 differs from crc 0", zero.c_str(), "program", 0, true},
        {"crc 0 matches a missing file", nullptr, "program", 0, false},
        {"size 0, no file", nullptr, "", 1, true},
        {"size 0 over an empty file", "", "", 1, true},
        {"size 0 over a file", "program", "", 1, true},
    };
    const std::u16string name = u"sub\\file.bin";
    for (const DecisionCase& c : cases) {
        // SetUp runs once per test, not per case, so each case clears the fake itself; otherwise a
        // file from the previous case would decide the next one.
        fake::reset();
        if (c.on_disk) {
            // The parents are added along with the file, so the disk looks as an earlier run would
            // have left it.
            fake::add_dir(TARGET);
            fake::add_dir(in_target(u"sub"));
            fake::add_file(in_target(name), c.on_disk);
        }
        // Taken after the case's own files are in place, so any growth comes from the run.
        auto before = fake::state().files;
        use_sequence(with_crc(name, c.contents, c.crc));
        fake::Outcome o = run();
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
        const fake::Node* n = fake::find(in_target(name));
        if (c.written) {
            ASSERT_TRUE(n) << c.what;
            EXPECT_EQ(n->data, c.contents) << c.what;
            // Holds for files that were there before as well: add_file does not count as a write,
            // so a single rewrite gives 1.
            EXPECT_EQ(n->writes, 1) << c.what;
        } else {
            // Not even a directory is made for a record that is kept.
            EXPECT_EQ(log_with(WRITE_OPEN), std::vector<std::string>{}) << c.what;
            EXPECT_EQ(log_with("CreateDirectoryW"), std::vector<std::string>{}) << c.what;
            EXPECT_EQ(fake::state().files.size(), before.size()) << c.what;
            if (c.on_disk) {
                ASSERT_TRUE(n) << c.what;
                EXPECT_EQ(n->data, c.on_disk) << c.what;
            }
        }
    }
}

TEST_F(Unpack, EmptyRecordIsWrittenAgainOnEveryRun) {
    pack({{u"app.exe", "program"}, {u"empty.dat", ""}});
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(run().ended_by(fake::Outcome::Returned, 0));
        // Run 1 opens both files for writing and makes one WriteFile call, for the 7 bytes of
        // "program". Later runs keep app.exe and open only empty.dat, with no WriteFile at all,
        // since there are no bytes to move.
        EXPECT_EQ(log_with(WRITE_OPEN).size(), i == 1 ? 2u : 1u) << "run " << i;
        EXPECT_EQ(log_with("WriteFile").size(), i == 1 ? 1u : 0u) << "run " << i;
        // Rises by one on each run although no byte is ever written: creating the file anew is
        // what counts here.
        EXPECT_EQ(fake::find(in_target(u"empty.dat"))->writes, i);
    }
}

// directory goes to the run exactly as given, and child_path is the expected join, with doubled or
// leading backslashes kept.
struct ChildPathCase {
    const char* what;
    std::u16string directory;
    std::vector<records::Record> list;
    std::u16string child_path;
    std::string first_open;  // the first CreateFileW line's path, "" for none
};

TEST_F(Unpack, FirstRecordsTargetPathIsTheChildPath) {
    const ChildPathCase cases[] = {
        {"first of several", u"C:\\Work\\app", {{u"bin\\run.exe", "r"}, {u"x", "x"}},
         u"C:\\Work\\app\\bin\\run.exe", "C:\\Work\\app\\bin\\run.exe"},
        // The separator goes in whatever the directory ends with.
        {"directory ending in a backslash", u"C:\\Work\\", {{u"run.exe", "r"}},
         u"C:\\Work\\\\run.exe", "C:\\Work\\\\run.exe"},
        {"empty directory", u"", {{u"run.exe", "r"}}, u"\\run.exe", "\\run.exe"},
        {"end record first", u"C:\\Work\\app", {}, u"", ""},
    };
    for (const ChildPathCase& c : cases) {
        fake::reset();
        directory = c.directory;
        pack(c.list);
        fake::Outcome o = run();
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(child_path_of_run(), c.child_path) << c.what;
        std::vector<std::string> opens = log_with("CreateFileW");
        // With the end record first there is no record to look at, so no file may be opened, and
        // the child path is empty rather than "(not set)".
        if (c.first_open.empty()) {
            EXPECT_EQ(opens, std::vector<std::string>{}) << c.what;
        } else {
            ASSERT_FALSE(opens.empty()) << c.what;
            // The very first open is the check on the joined path, so the child path and the path
            // used for the file are shown to be the same one.
            EXPECT_EQ(opens[0], "CreateFileW " + c.first_open + " " + CHECK_OPEN) << c.what;
            EXPECT_TRUE(fake::find(c.child_path)) << c.what;
        }
    }
}

// arm prepares the fake for one case, by making a numbered call fail or by putting something in
// the way on disk. err and out are the complete expected outputs, not parts of them.
struct FailureCase {
    const char* what;
    std::function<void()> arm;
    std::string err;
    std::string out;
};

// Each failure ends the run with its message and status 2; what was written
// before it stays.
TEST_F(Unpack, FailuresEndTheRunWithTheirMessage) {
    const std::string data_path = narrow_target("lib\\data.bin");
    // Every case strikes at data.bin. CreateFileW calls run check and write for app.exe, then
    // check and write for data.bin, so the fourth is its open for writing. WriteFile call 1 is
    // app.exe's 7 bytes, 2 and 3 are data.bin's first two pieces. Changing APP or the number of
    // opens per file shifts these numbers. An error code of 0xFFFFFFFF is printed as a signed
    // number, hence -1, with empty text.
    const FailureCase cases[] = {
        {"open for writing refused",
         [] { fake::fail(fake::Call::CreateFileW, 4, platform::ERROR_SHARING_VIOLATION); },
         "Error, failed to open '" + data_path + "' for writing.\n", ""},
        {"a directory where the file goes", [] { fake::add_dir(in_target(u"lib\\data.bin")); },
         "Error, failed to open '" + data_path + "' for writing.\n", ""},
        {"its directory refused",
         // Calls 1 to 3 make the target directory for app.exe; 4 is lib.
         [] { fake::fail(fake::Call::CreateDirectoryW, 4, platform::ERROR_ACCESS_DENIED, true); },
         "Error, failed to open '" + data_path + "' for writing.\n", ""},
        {"disk full in the second piece",
         [] { fake::fail(fake::Call::WriteFile, 3, platform::ERROR_DISK_FULL); },
         "Error, couldn't unpack file to target path. ([Error 112] There is not enough space on "
         "the disk.)\n",
         ""},
        {"write refused, code without text",
         [] { fake::fail(fake::Call::WriteFile, 2, 0xFFFFFFFFu); },
         "Error, couldn't unpack file to target path. ([Error -1] )\n", ""},
        {"the file not put in its place when closed",
         // Close 1 is app.exe's; 2 is data.bin's (nothing was there to check).
         [] { fake::fail(fake::Call::CloseHandle, 2, platform::ERROR_DISK_FULL); },
         "Error, couldn't unpack file to target path. ([Error 112] There is not enough space on "
         "the disk.)\n",
         ""},
    };
    for (const FailureCase& c : cases) {
        // Has to come before arm, which puts its directory or failure into the fresh state.
        fake::reset();
        c.arm();
        pack(APP);
        fake::Outcome o = run();
        EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(fake::state().err, c.err) << c.what;
        // Empty in every case: these messages go to the error stream, whereas the decode message
        // is expected on standard output.
        EXPECT_EQ(fake::state().out, c.out) << c.what;
        const fake::Node* first = fake::find(in_target(u"app.exe"));
        ASSERT_TRUE(first) << c.what;
        EXPECT_EQ(first->data, "program") << c.what;
        // x.txt is the record right after data.bin, so its absence shows that the run stopped at
        // the failure instead of going on with the next file.
        EXPECT_FALSE(fake::find(in_target(u"lib\\sub\\x.txt"))) << c.what;
    }
}

TEST_F(Unpack, PartlyWrittenFileStaysAndTheNextRunRewritesIt) {
    pack(APP);
    // Call 3 is data.bin's second piece, after app.exe's single write and data.bin's first piece.
    fake::fail(fake::Call::WriteFile, 3, platform::ERROR_DISK_FULL);
    ASSERT_TRUE(run().ended_by(fake::Outcome::Exited, 2));
    // Just the first 32768 bytes: the failed piece adds nothing, and the file is not removed.
    EXPECT_EQ(fake::find(in_target(u"lib\\data.bin"))->data, APP[1].contents.substr(0, COPY_CHUNK));
    // Calls are numbered from 1, so 0 matches none and takes the failure back. The files must
    // stay, which rules out fake::reset() here.
    fake::fail(fake::Call::WriteFile, 0, 0);
    ASSERT_TRUE(run().ended_by(fake::Outcome::Returned, 0));
    // app.exe is complete and kept. The partial data.bin has a different checksum from its record,
    // so it is rewritten like any changed file.
    EXPECT_EQ(log_with(WRITE_OPEN).size(), 3u);  // data.bin and the two after it
    for (const records::Record& r : APP) EXPECT_EQ(fake::find(in_target(r.name))->data, r.contents);
}

TEST_F(Unpack, SequenceWithoutEndRecordEndsWithTheDecodeMessageAfterItsFiles) {
    // The frame itself is whole; only the sequence inside lacks its end. That is noticed when the
    // next record is wanted, after all four files have been written.
    pack(APP, false);
    fake::Outcome o = run();
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().out, "Error, couldn't decode attached data.\n");
    for (const records::Record& r : APP) EXPECT_EQ(fake::find(in_target(r.name))->data, r.contents);
}

// Lengths are in UTF-16 units without the terminator. directory_units and name_units are chosen so
// that a case breaks one of the two limits while the other still holds, or sits just inside a
// limit.
struct LimitCase {
    const char* what;
    std::size_t directory_units;  // after "C:\Work\"
    std::size_t name_units;
    bool aborts;
    bool on_disk = false;  // the long record's file is already there, unchanged
};

// Broken limits end the run through abort, after the earlier records' files
// were written and before anything of the offending record is.
TEST_F(Unpack, TargetPathAndNameLimitsAbort) {
    // The directory is 8 + (PATH_CHARS - 1 - 1000 - 1 - 8) = PATH_CHARS - 1002 units long. With
    // the separator and a 1000-unit name this makes PATH_CHARS - 1, which leaves one unit for the
    // terminator; a name of 1001 is one too many. The name cases use a directory of 11 units, so
    // there the path limit does not interfere.
    const std::size_t base = 8;  // "C:\Work\"
    const LimitCase cases[] = {
        {"target path of PATH_CHARS - 1 units", PATH_CHARS - 1 - 1000 - 1 - base, 1000, false},
        {"target path of PATH_CHARS units", PATH_CHARS - 1 - 1000 - 1 - base, 1001, true},
        // The limit holds before the file is looked at: a kept file would
        // need nothing else that could stop the run.
        {"target path of PATH_CHARS units, file kept", PATH_CHARS - 1 - 1000 - 1 - base, 1001, true,
         true},
        {"target path far too long", PATH_CHARS - 1 - 1000 - 1 - base, NAME_CHARS - 1, true},
        {"name of NAME_CHARS - 1 units", 3, NAME_CHARS - 1, false},
        {"name of NAME_CHARS units", 3, NAME_CHARS, true},
        {"name far beyond NAME_CHARS", 3, 3 * NAME_CHARS, true},
    };
    for (const LimitCase& c : cases) {
        fake::reset();
        directory = u"C:\\Work\\" + std::u16string(c.directory_units, u'd');
        std::u16string long_name = u"n" + std::u16string(c.name_units - 1, u'm');
        // The short records on either side show where the run stops: a.txt must be written, and
        // z.txt must not be once the long record aborts.
        pack({{u"a.txt", "first"}, {long_name, "long"}, {u"z.txt", "last"}});
        // Same contents as the record, so the checksum would keep this file and no open for
        // writing would follow.
        if (c.on_disk) fake::add_file(directory + u"\\" + long_name, "long");
        fake::Outcome o = run();
        const fake::Node* first = fake::find(directory + u"\\a.txt");
        EXPECT_TRUE(first && first->data == "first") << c.what;
        const fake::Node* n = fake::find(directory + u"\\" + long_name);
        if (c.aborts) {
            EXPECT_EQ(o.end, fake::Outcome::Aborted) << c.what << "\n" << fake::describe(o);
            // An abort neither creates the long file nor removes one that was there, so it exists
            // exactly when the case put it there.
            EXPECT_EQ(n != nullptr, c.on_disk) << c.what;
            EXPECT_FALSE(fake::find(directory + u"\\z.txt")) << c.what;
            // The one open for writing is a.txt's. A second would mean the limit was tested too
            // late.
            EXPECT_EQ(log_with(WRITE_OPEN).size(), 1u) << c.what;
            // abort ends the run without any message, unlike the failures that exit with status 2.
            EXPECT_EQ(fake::state().out + fake::state().err, "") << c.what;
        } else {
            EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
            EXPECT_TRUE(n && n->data == "long") << c.what;
        }
    }
}

// Every single failure of a file or directory call, transient or lasting:
// each run either succeeds with every file exact, or ends with one of the
// unpacking stage's messages and status 2.
TEST_F(Unpack, FaultSweepNeverEndsInSuccessWithAWrongFile) {
    // Covers the calls for checking, creating and writing files. Calls outside this list, such as
    // malloc, are left to succeed, since their failure would end with messages not accepted below.
    const std::vector<fake::Call> mask = {
        fake::Call::CreateFileW,     fake::Call::GetFileSizeEx, fake::Call::CreateFileMappingW,
        fake::Call::MapViewOfFile,   fake::Call::WriteFile,   fake::Call::CreateDirectoryW,
        fake::Call::UnmapViewOfFile, fake::Call::CloseHandle};
    for (bool persistent : {false, true}) {
        // Has no upper bound because the number of calls is not known beforehand: each round fails
        // the next call, until a run finishes without reaching it.
        for (int nth = 1;; ++nth) {
            fake::reset();
            // A second pass over existing files reaches the mapping calls.
            pack(APP);
            fake::add_dir(TARGET);
            fake::add_file(in_target(u"app.exe"), "program");
            // Armed after the files are set up and right before the run, so that the count starts
            // with the run's own calls.
            fake::fail_any(nth, platform::ERROR_ACCESS_DENIED, persistent, mask);
            fake::Outcome o = run();
            // The run made fewer than nth such calls, so nothing was disturbed and it must
            // succeed. Every reachable call has then been failed once, and the sweep for this mode
            // is done.
            if (fake::faults_fired() == 0) {
                EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0));
                break;
            }
            std::string where = std::string(persistent ? "persistent" : "transient") +
                                " fault at call " + std::to_string(nth) + "\n" + fake::describe(o);
            // A run may get over a fault, but then each file has to be exact; success with a
            // damaged or missing file is the outcome this test exists to catch.
            if (o.end == fake::Outcome::Returned) {
                EXPECT_EQ(o.status, 0) << where;
                for (const records::Record& r : APP)
                    EXPECT_EQ(fake::find(in_target(r.name))->data, r.contents) << where;
            } else {
                EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << where;
                // rfind with position 0 can match only at the start, so this tests for a prefix;
                // the rest of the message depends on the path or error.
                bool listed = fake::state().err.rfind("Error, failed to open '", 0) == 0 ||
                              fake::state().err.rfind("Error, couldn't unpack file to target path.", 0) == 0;
                EXPECT_TRUE(listed) << where;
            }
            // Stops the sweep should the fault keep firing for ever, which would otherwise be an
            // endless loop.
            ASSERT_LT(nth, 200);
        }
    }
}

}  // namespace
