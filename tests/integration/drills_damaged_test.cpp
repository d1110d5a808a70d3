// Damaged attached data in real launchers of both targets: truncated, a byte
// flipped in each kind of region (header, frame header, a compressed block,
// the fields of a record, the end record), a record length that runs past the
// content, and names that would lead out of the target directory.  Each ends
// with the launcher's own message and status, and nothing ever lands outside the
// target directory.
#include "tests/integration/drills_support.h"

#include <cstring>

namespace {

using namespace drills;

constexpr std::size_t BLOCK = 128 * 1024;

// A frame of raw blocks without a checksum: the record bytes stand in it as
// they are, so that a byte flipped in the frame is that byte of a record.
std::string raw_frame(const std::string& content) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += char(0x00);  // no content size, no checksum
    f += char(0x50);  // window log 20
    std::size_t at = 0;
    do {
        std::size_t n = std::min(content.size() - at, BLOCK);
        std::uint32_t header = std::uint32_t(at + n == content.size()) | std::uint32_t(n << 3);
        for (int i = 0; i < 3; ++i) f += char((header >> (8 * i)) & 0xFF);
        f += content.substr(at, n);
        at += n;
    } while (at < content.size());
    return f;
}

// Where byte i of the content lies in attached data made of "KAY" and a raw frame.
std::size_t raw_offset(std::size_t i) { return 3 + 6 + 3 * (i / BLOCK + 1) + i; }

struct Fields {
    std::size_t name, size, crc, contents, end;  // content offsets
};

std::vector<Fields> layout(const std::vector<Record>& records) {
    std::vector<Fields> out;
    std::size_t at = 0;
    for (const Record& r : records) {
        Fields f{};
        f.name = at;
        f.size = at + 2 * (r.name.size() + 1);
        f.crc = f.size + 8;
        f.contents = f.crc + 4;
        f.end = f.contents + r.contents.size();
        out.push_back(f);
        at = f.end;
    }
    return out;
}

std::string flip(std::string data, std::size_t at, unsigned char mask) {
    data[at] = char(data[at] ^ mask);
    return data;
}

class Damaged : public ::testing::TestWithParam<std::string> {
protected:
    const std::string target = GetParam();
    // The checker, two files and the manifest.
    std::vector<Record> files = {{u"data\\a.txt", "alpha\n" + noise(5000, 1)}, {u"b.bin", noise(3000, 2)}};
    std::vector<Record> records = payload(target, files);
    std::vector<Fields> at = layout(records);
    std::string content = support::record_bytes(records);
    std::string raw = support::attached_data(raw_frame(content));

    struct Outcome {
        support::Result result;
        bool target_created = false;
        std::vector<std::string> outside;  // entries of the scratch directory outside the target directory
    };

    // How the launcher is built: the shipped build, or one of the user's own
    // (the same spec) that decodes on one thread or ahead on a thread of its own.
    enum class Build { shipped, one_thread, ahead };

    Outcome run(const std::string& attached, const std::string& label, Build build = Build::shipped) {
        support::ScratchDir dir("damaged");
        Launcher l = pack(target, dir.path, attached, dir / "cache");
        if (build != Build::shipped) {
            std::string spec = support::is_windows(target) ? support::wine_path(l.target_dir)
                                                           : "{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2";
            std::vector<std::string> argv = {support::satchel_bin(), "pack", "--attached-data", dir / "launcher.attached",
                                             "--output", l.exe, "--target", target, "--quiet", "--spec", spec};
            if (build == Build::one_thread) argv.push_back("--one-thread");
            support::Result p = support::run(argv);
            EXPECT_EQ(p.status, 0) << p.err;
            support::Result shown = support::run({support::satchel_bin(), "list", l.exe});
            EXPECT_NE(shown.out.find(build == Build::ahead ? "threads                decode ahead\n"
                                                           : "threads                one\n"),
                      std::string::npos)
                << label << "\n" << shown.out;
        }
        Outcome o;
        o.result = support::run_launcher(target, l.exe, {}, l.options);
        o.target_created = fs::exists(l.target_dir);
        o.outside = entries_besides(dir.path, {"launcher", "launcher.exe", "launcher.attached",
                                               "cache/SORVAN-Studio-Setup/1.43.2"});
        for (const std::string& e : o.outside) ADD_FAILURE() << label << ": outside the target directory: " << e;
        // Keep what the test looks at after the scratch directory is gone.
        files_after.clear();
        if (fs::exists(l.target_dir))
            for (auto& e : fs::recursive_directory_iterator(l.target_dir))
                if (e.is_regular_file())
                    files_after[fs::relative(e.path(), l.target_dir).string()] = support::read_file(e.path());
        return o;
    }
    std::map<std::string, std::string> files_after;
};

const char* const DECODE = "Error, couldn't decode attached data.\n";

TEST_P(Damaged, TruncatedOrBrokenFramesEndWithTheDecodeErrorAndKeepWhatWasWritten) {
    std::string compressed = support::attached_data(frame(content, true));
    std::size_t r1_middle = raw_offset(at[1].contents + 2000);
    // (Of a frame cut short, the last window's worth may be lost before the
    // error: the decoder takes in the rest of the input while it still holds
    // output, and the reader then finds the input used up.  So only whole
    // frames promise the checker whole.)
    struct Case {
        const char* name;
        std::string data;
        bool checker_written;  // the first record is whole, and so is the frame
    } cases[] = {
        {"header only", raw.substr(0, 3), false},
        {"cut inside the frame header", raw.substr(0, 3 + 4), false},
        {"cut inside a record's contents", raw.substr(0, r1_middle), false},
        {"cut inside the end record", raw.substr(0, raw_offset(content.size() - 1)), false},
        {"magic number flipped", flip(raw, 3, 0x01), false},
        {"reserved bit of the frame header set", flip(raw, 3 + 4, 0x08), false},
        {"window too large for the decoder", flip(raw, 3 + 5, 0xA8), false},
        {"block type flipped to reserved", flip(raw, 3 + 6, 0x06), false},
        {"byte flipped in a compressed block", flip(compressed, compressed.size() / 2, 0x5A), false},
        {"size runs past the content", flip(raw, raw_offset(at[2].size + 7), 0x01), true},
        {"end record is not empty", flip(raw, raw_offset(at.back().end), 0x01), true},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.data, c.name);
        EXPECT_EQ(o.result.out, DECODE) << c.name << "\n" << o.result.err;
        EXPECT_EQ(o.result.err, "") << c.name;
        EXPECT_EQ(o.result.status, 2) << c.name;
        if (c.checker_written) {
            const std::string& checker = files_after[support::is_windows(target) ? "checker.exe" : "checker"];
            EXPECT_TRUE(checker == records[0].contents) << c.name << ": checker of " << checker.size() << " bytes";
        }
    }
}

TEST_P(Damaged, WrongHeaderCreatesNothing) {
    Outcome o = run(flip(raw, 1, 0x01), "header");
    EXPECT_EQ(o.result.out, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(o.result.status, 2);
    EXPECT_FALSE(o.target_created);
}

// A record's fields damaged into other well-formed values: the launcher uses
// them as they stand, and the child sees the consequence.
TEST_P(Damaged, FlippedRecordFieldsAreUsedAsTheyStand) {
    const std::string checker = support::is_windows(target) ? "checker.exe" : "checker";
    {
        // "data\a.txt" becomes "data\c.txt": written there, and the child misses a.txt.
        Outcome o = run(flip(raw, raw_offset(at[1].name + 2 * 5), 0x02), "name");
        EXPECT_EQ(o.result.out, "file wrong data\\a.txt\n") << o.result.err;
        EXPECT_EQ(o.result.status, 3);
        EXPECT_EQ(files_after["data/c.txt"], files[0].contents);
        EXPECT_EQ(files_after.count("data/a.txt"), 0u);
    }
    {
        // A crc of 0 stands for a missing file: b.bin is never created.
        std::string data = raw;
        for (int i = 0; i < 4; ++i) data[raw_offset(at[2].crc) + std::size_t(i)] = 0;
        Outcome o = run(data, "crc 0");
        EXPECT_EQ(o.result.out, "file wrong b.bin\n") << o.result.err;
        EXPECT_EQ(o.result.status, 3);
        EXPECT_EQ(files_after.count("b.bin"), 0u);
        EXPECT_EQ(files_after["data/a.txt"], files[0].contents);
    }
    {
        // A wrong crc never matches: the file is written from the contents.
        Outcome o = run(flip(raw, raw_offset(at[2].crc + 1), 0x10), "crc");
        EXPECT_EQ(o.result.out, "files ok 2\n") << o.result.err;
        EXPECT_EQ(o.result.status, 0);
        EXPECT_EQ(files_after["b.bin"], files[1].contents);
        EXPECT_TRUE(files_after[checker] == records[0].contents);
    }
}

// Names that would lead out of the target directory are refused as
// undecodable before anything is done for them; the files before stay.
TEST_P(Damaged, NamesLeadingOutOfTheTargetDirectoryAreRefused) {
    const std::u16string names[] = {u"..\\escaped",  u"sub\\..\\..\\escaped", u"sub\\..\\kept-inside",
                                    u"\\escaped",    u"/escaped",            u"C:\\escaped",
                                    u"C:escaped",    u"sub/../../escaped",   u"..",
                                    u"sub\\..",      u"sub\\..\\..\\..\\..\\..\\..\\..\\..\\..\\tmp\\escaped"};
    for (const std::u16string& name : names) {
        std::vector<Record> recs = {records[0], {name, "escaped contents\n"}, records[3]};
        Outcome o = run(support::attached_data(frame(support::record_bytes(recs), false)), to_utf8(name));
        EXPECT_EQ(o.result.out, DECODE) << to_utf8(name) << "\n" << o.result.err;
        EXPECT_EQ(o.result.status, 2) << to_utf8(name);
        EXPECT_EQ(files_after.size(), 1u) << to_utf8(name);  // the checker alone
    }
}

// A block damaged halfway through the payload, well past what the decoder
// holds ahead: every build writes exactly the same files, the records before
// the break whole, none after it, and ends with the decode message.
TEST_P(Damaged, ADecodeErrorHalfwayEndsAlikeWithAndWithoutTheThread) {
    std::vector<Record> recs = {records[0]};
    for (int i = 0; i < 40; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.bin", i);
        recs.push_back({std::u16string(name, name + std::strlen(name)), noise(30000 + 977 * std::size_t(i), 10 + i)});
    }
    recs.push_back({u"cut.bin", noise(600000, 90)});
    recs.push_back({u"after\\after.bin", noise(50000, 91)});
    recs.push_back(records.back());
    std::vector<Fields> where = layout(recs);
    std::string data = support::attached_data(raw_frame(support::record_bytes(recs)));
    // The block that holds the middle of cut.bin: its type becomes the reserved one.
    std::size_t block = (where[41].contents + 300000) / BLOCK;
    data[3 + 6 + block * (BLOCK + 3)] = char(data[3 + 6 + block * (BLOCK + 3)] | 0x06);

    std::map<std::string, std::string> shipped_files;
    for (Build build : {Build::shipped, Build::one_thread, Build::ahead}) {
        const char* name = build == Build::shipped ? "--shipped" : build == Build::one_thread ? "--one-thread" : "decode ahead";
        Outcome o = run(data, name, build);
        EXPECT_EQ(o.result.out, DECODE) << name << "\n" << o.result.err;
        EXPECT_EQ(o.result.err, "") << name;
        EXPECT_EQ(o.result.status, 2) << name;
        for (std::size_t i = 0; i <= 40; ++i)
            EXPECT_TRUE(files_after[native(recs[i].name)] == recs[i].contents) << name << ": " << native(recs[i].name);
        EXPECT_EQ(files_after.count("after/after.bin"), 0u) << name;
        EXPECT_EQ(files_after.count("manifest.txt"), 0u) << name;
        // The file the break cuts: partly written on Windows; on Linux a file
        // takes its name only once complete.
        if (support::is_windows(target)) {
            ASSERT_EQ(files_after.count("cut.bin"), 1u) << name;
            EXPECT_LT(files_after["cut.bin"].size(), recs[41].contents.size()) << name;
        } else {
            EXPECT_EQ(files_after.count("cut.bin"), 0u) << name;
        }
        if (build == Build::shipped) {
            shipped_files = files_after;
        } else {
            // A launcher of the user's own holds its directory's lock from its
            // first look at a file; its record comes only after a whole unpack.
            EXPECT_EQ(files_after.erase(".satchel-lock"), 1u) << name;
            EXPECT_EQ(files_after.count(".satchel-record"), 0u) << name;
            EXPECT_TRUE(files_after == shipped_files) << name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Damaged, ::testing::ValuesIn(support::targets()), target_name);

}  // namespace
