// list, verify and extract over data they did not make: the JSON listing read
// back, names that would act on a terminal, and extract's destination, which
// it never leaves through a link and never leaves a half-written file in.
#include "tests/integration/packer_helpers.h"

#include "packer/utf.h"

#include <cstring>
#include <fcntl.h>

using namespace packer_test;

namespace {

// Attached data around these records, in a file.
std::string attached_file(const support::ScratchDir& dir, const std::string& name,
                          const std::vector<support::Record>& records, bool with_end = true) {
    std::string path = dir / name;
    support::write_file(path, support::attached_data(support::zstd_cli_compress(support::record_bytes(records, with_end))));
    return path;
}

// python3 reads the JSON document and prints each record as "name|size|crc|entry",
// the name with its non-printable characters as Python escapes them.
const char* READ_JSON = R"(
import json, sys
d = json.load(sys.stdin)
print('frame', d['frame']['window'], d['frame']['checksum'], d['frame']['compressed'])
print('totals', d['totals']['files'], d['totals']['bytes'], d['totals']['compressed'])
print('entry', ascii(d['entry']))
for r in d['records']:
    print('record', ascii(r['name']), r['size'], r['crc'], r['entry'])
)";

TEST(List, JsonIsOneDocumentWithTheSameRecordsAsTheText) {
    support::ScratchDir dir("list-json");
    Tree tree = {{"bin/hello", hello_program("linux-x64")}, {"data/q\"uote.txt", "x"},
                 {"data/ünï cødé 😀.txt", text_like(5000, 3)}, {"empty", ""}};
    write_tree(dir / "app", tree);
    support::Result r = satchel_cli({"pack", dir / "app", "-e", "bin/hello", "-o", dir / "launcher", "-t",
                                     "linux-x64", "-q", "--no-checksum"});
    ASSERT_EQ(r.status, 0) << r.err;
    support::Result text = satchel_cli({"list", dir / "launcher"});
    ASSERT_EQ(text.status, 0) << text.err;
    support::Result json = satchel_cli({"list", "--json", dir / "launcher"});
    ASSERT_EQ(json.status, 0) << json.err;
    support::RunOptions o;
    o.stdin_data = json.out;
    support::Result parsed = support::run({"/usr/bin/python3", "-c", READ_JSON}, o);
    ASSERT_EQ(parsed.status, 0) << parsed.err << "\n" << json.out;

    Listing listing = parse_listing(text.out);
    std::vector<Listed> expected = expected_records(tree, "bin/hello");
    EXPECT_EQ(listing.records, expected);
    std::vector<std::string> lines;
    std::istringstream in(parsed.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 3 + expected.size()) << parsed.out;
    std::uint64_t bytes = 0;
    for (const Listed& l : expected) bytes += l.size;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("frame ([0-9]+) False ([0-9]+)"))) << lines[0];
    EXPECT_NE(text.out.find("frame: window " + m[1].str() + " bytes"), std::string::npos) << text.out;
    std::string compressed = m[2].str();
    EXPECT_EQ(lines[1], "totals 4 " + std::to_string(bytes) + " " + compressed);
    EXPECT_NE(listing.totals.find("compressed " + compressed + " bytes"), std::string::npos) << listing.totals;
    EXPECT_EQ(lines[2], "entry 'bin\\\\hello'");
    auto py = [](const std::string& name) {  // Python's ascii() of these names
        std::string s = "'";
        for (char c : name) s += c == '\\' ? std::string("\\\\") : std::string(1, c);
        return s + "'";
    };
    char crc[16];
    for (std::size_t i = 0; i < expected.size(); ++i) {
        std::snprintf(crc, sizeof crc, "%08x", unsigned(expected[i].crc));
        std::string name = expected[i].name == "data\\ünï cødé 😀.txt" ? "'data\\\\\\xfcn\\xef c\\xf8d\\xe9 \\U0001f600.txt'"
                                                                      : py(expected[i].name);
        EXPECT_EQ(lines[3 + i], "record " + name + " " + std::to_string(expected[i].size) + " " + crc + " " +
                                    (i == 0 ? "True" : "False"));
    }

    // --human: the same lines with sizes in units.
    support::Result human = satchel_cli({"list", "--human", dir / "launcher"});
    EXPECT_NE(human.out.find("4.9 KiB  "), std::string::npos) << human.out;
    char kib[32];
    std::snprintf(kib, sizeof kib, "%.1f KiB", double(tree.at("bin/hello").size()) / 1024);
    EXPECT_NE(human.out.find(std::string("\n*") + std::string(12 - std::strlen(kib), ' ') + kib + "  "),
              std::string::npos)
        << kib << "\n" << human.out;
    EXPECT_NE(human.out.find("content checksum no"), std::string::npos) << human.out;
}

// Names with control characters are escaped wherever satchel shows them: in
// list (text and JSON), in verify's and extract's messages, in pack's refusals.
// So are the bidirectional controls, which show what follows them reordered.
TEST(List, ControlCharactersInNamesNeverReachTheTerminalRaw) {
    support::ScratchDir dir("control");
    // newline, CR, ESC, DEL, C1 CSI; right-to-left override, pop, left-to-right isolate, pop
    const std::u16string forged = u"a\nsatchel: all good\r\x1b[2Jb\x7f\x9b\u202Etxt.exe\u202C\u2066x\u2069";
    const std::string shown =
        "a\\x0Asatchel: all good\\x0D\\x1B[2Jb\\x7F\\u009B\\u202Etxt.exe\\u202C\\u2066x\\u2069";
    std::string data = attached_file(dir, "data.bin", {{u"run", "#!/bin/sh\n"}, {forged, "payload"}});
    support::Result r = satchel_cli({"list", data});
    ASSERT_EQ(r.status, 0) << r.err;
    auto raw_free = [](const std::string& s) {
        for (unsigned char c : s)
            if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
        for (const char* bidi : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068",
                                 "\u2069"})
            if (s.find(bidi) != std::string::npos) return false;
        return s.find("\xC2\x9B") == std::string::npos;
    };
    EXPECT_TRUE(raw_free(r.out)) << r.out;
    EXPECT_NE(r.out.find("  " + shown + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5) << "two lines, two records, totals\n" << r.out;

    r = satchel_cli({"list", "--json", data});
    EXPECT_TRUE(raw_free(r.out)) << r.out;
    EXPECT_NE(r.out.find("\"a\\u000Asatchel: all good\\u000D\\u001B[2Jb\\u007F\\u009B\\u202Etxt.exe\\u202C\\u2066x"
                         "\\u2069\""),
              std::string::npos)
        << r.out;

    // A record whose crc is wrong: verify and extract name it in their message.
    std::string bad = attached_file(dir, "bad.bin", {{u"run", "#!/bin/sh\n"}, {forged, "payload", 12345}});
    for (std::string command : {"verify", "extract"}) {
        std::vector<std::string> args = {command, bad};
        if (command == "extract") args.push_back(dir / "out");
        r = satchel_cli(args);
        EXPECT_EQ(r.status, 1) << command;
        EXPECT_TRUE(raw_free(r.err)) << command << ": " << r.err;
        EXPECT_NE(r.err.find("record 2 '" + shown + "': its contents do not match its crc"), std::string::npos)
            << command << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    // pack refuses such a name for windows-x64, and shows it escaped; and a
    // bidirectional control in any name it shows.
    write_tree(dir / "app", {{"run.exe", hello_program("windows-x64")}, {"x\ny\x1b[1m", "x"}});
    r = satchel_cli({"pack", dir / "app", "-e", "run.exe", "-o", dir / "app.exe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "satchel pack: '" + dir.path + "/app/x\\x0Ay\\x1B[1m': the name holds a character Windows does "
                     "not allow in file names\n");
    r = satchel_cli({"pack", dir / "app", "-e", "setup\u202Etxt.exe", "-o", dir / "app.exe"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(raw_free(r.err)) << r.err;
    EXPECT_NE(r.err.find("/app/setup\\u202Etxt.exe'"), std::string::npos) << r.err;
}

// The other format characters show as nothing, or as a break, yet make a name
// read as another (two names that look the same, text hidden in plain
// sight): list shows each escaped, in its text and JSON forms.
TEST(List, FormatCharactersInNamesAreShownEscaped) {
    support::ScratchDir dir("format");
    struct Row {
        std::u16string name;
        std::string text;  // as the text listing shows it
        std::string json;  // inside the JSON string
    };
    const std::vector<Row> rows = {
        {u"zero\u200Bwidth", "zero\\u200Bwidth", "zero\\u200Bwidth"},
        {u"join\u200C\u200Dmarks\u200E\u200F", "join\\u200C\\u200Dmarks\\u200E\\u200F",
         "join\\u200C\\u200Dmarks\\u200E\\u200F"},
        {u"arabic\u061Cmark", "arabic\\u061Cmark", "arabic\\u061Cmark"},
        {u"line\u2028paragraph\u2029", "line\\u2028paragraph\\u2029", "line\\u2028paragraph\\u2029"},
        {u"\uFEFFbom", "\\uFEFFbom", "\\uFEFFbom"},
        {u"soft\u00ADhyphen", "soft\\u00ADhyphen", "soft\\u00ADhyphen"},
        {u"vowel\u180Esep", "vowel\\u180Esep", "vowel\\u180Esep"},
        {u"invisible\u2060\u2061\u2062\u2063\u2064", "invisible\\u2060\\u2061\\u2062\\u2063\\u2064",
         "invisible\\u2060\\u2061\\u2062\\u2063\\u2064"},
        {u"deprecated\u206A\u206F", "deprecated\\u206A\\u206F", "deprecated\\u206A\\u206F"},
        {u"note\uFFF9hidden\uFFFAshown\uFFFB", "note\\uFFF9hidden\\uFFFAshown\\uFFFB",
         "note\\uFFF9hidden\\uFFFAshown\\uFFFB"},
        // Above U+FFFF: \U and eight digits in the text (a \u of five would
        // read as four and a character), a surrogate pair in JSON.
        {u"tag\U000E0041\U000E007F", "tag\\U000E0041\\U000E007F", "tag\\uDB40\\uDC41\\uDB40\\uDC7F"},
        {u"beam\U0001D173", "beam\\U0001D173", "beam\\uD834\\uDD73"},
        {u"short\U0001BCA0", "short\\U0001BCA0", "short\\uD82F\\uDCA0"},
    };
    std::vector<support::Record> records = {{u"run", "#!/bin/sh\n"}};
    for (const Row& row : rows) records.push_back({row.name, "x"});
    std::string data = attached_file(dir, "data.bin", records);
    support::Result text = satchel_cli({"list", data});
    ASSERT_EQ(text.status, 0) << text.err;
    support::Result json = satchel_cli({"list", "--json", data});
    ASSERT_EQ(json.status, 0) << json.err;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_NE(text.out.find("  " + row.text + "\n"), std::string::npos) << text.out;
        EXPECT_NE(json.out.find("\"" + row.json + "\""), std::string::npos) << json.out;
        std::string raw = *satchel::utf16_to_utf8(row.name);
        for (const std::string& shown : {text.out, json.out})
            EXPECT_EQ(shown.find(raw), std::string::npos) << "shown raw";
    }
    // The JSON reads back as the names themselves (python3 prints each one's
    // UTF-16 units in hex).
    support::RunOptions o;
    o.stdin_data = json.out;
    support::Result parsed = support::run(
        {"/usr/bin/python3", "-c",
         "import json, sys\n"
         "for r in json.load(sys.stdin)['records'][1:]:\n"
         "    b = r['name'].encode('utf-16-be')\n"
         "    print(' '.join(b[i:i + 2].hex() for i in range(0, len(b), 2)))\n"},
        o);
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    std::string units;
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < row.name.size(); ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s%04x", i ? " " : "", unsigned(row.name[i]));
            units += hex;
        }
        units += "\n";
    }
    EXPECT_EQ(parsed.out, units);
    // Every byte of both listings is printable ASCII or a line break: these
    // names hold nothing else.
    for (const std::string& shown : {text.out, json.out})
        for (unsigned char c : shown) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

// extract never writes through a link below its directory, refuses what is
// not a regular file at a record's path (a FIFO there does not block it), and
// removes a file it could not finish.
TEST(Extract, NeverFollowsALinkNorLeavesAPartialFile) {
    support::ScratchDir dir("extract-links");
    std::string data = attached_file(dir, "data.bin", {{u"run", "#!/bin/sh\n"}, {u"sub\\file.txt", "new contents"}});
    support::write_file(dir / "outside/file.txt", "outside, untouched");
    struct Case {
        const char* what;
        std::function<void(const std::string& dest)> plant;
        std::string message;  // after "satchel extract: 'DATA': record 2 'sub\file.txt': "
    };
    std::vector<Case> cases = {
        {"a level that is a link", [&](const std::string& d) { fs::create_symlink(dir / "outside", d + "/sub"); },
         "'sub' below the directory is a symbolic link; extract never follows one"},
        {"a relative link as a level", [&](const std::string& d) { fs::create_symlink("../outside", d + "/sub"); },
         "'sub' below the directory is a symbolic link; extract never follows one"},
        {"the file is a link",
         [&](const std::string& d) {
             fs::create_directories(d + "/sub");
             fs::create_symlink(dir / "outside/file.txt", d + "/sub/file.txt");
         },
         "'@/sub/file.txt' is a symbolic link, not a regular file; extract does not replace it (remove it first)"},
        {"a level that is a file", [&](const std::string& d) { support::write_file(d + "/sub", "x"); },
         "'sub' below the directory is a regular file, not a directory"},
        {"a FIFO at the file's path",
         [&](const std::string& d) {
             fs::create_directories(d + "/sub");
             ::mkfifo((d + "/sub/file.txt").c_str(), 0644);
         },
         "'@/sub/file.txt' is a FIFO, not a regular file; extract does not replace it (remove it first)"},
    };
    for (const Case& c : cases) {
        std::string dest = dir / (std::string("dest-") + std::to_string(&c - cases.data()));
        fs::create_directories(dest);
        c.plant(dest);
        support::RunOptions o;
        o.timeout_s = 20;  // a FIFO opened for writing with no reader would block for ever
        support::Result r = satchel_cli({"extract", data, dest}, o);
        EXPECT_FALSE(r.signaled) << c.what << ": killed after its timeout";
        EXPECT_EQ(r.status, 1) << c.what << "\n" << r.err;
        std::string expected = c.message;
        for (std::size_t at; (at = expected.find('@')) != std::string::npos;) expected.replace(at, 1, dest);
        EXPECT_EQ(r.err, "satchel extract: '" + data + "': record 2 'sub\\file.txt': " + expected + "\n") << c.what;
        EXPECT_EQ(support::read_file(dir / "outside/file.txt"), "outside, untouched") << c.what;
        EXPECT_EQ(read_tree(dir / "outside"), (Tree{{"file.txt", "outside, untouched"}})) << c.what;
    }

    // A record that does not decode to its end: the file begun for it is removed,
    // the complete one before it stays.
    std::string big = text_like(300000, 4);
    std::string cut = support::record_bytes({{u"run", "#!/bin/sh\n"}, {u"sub\\big.bin", big}}, false);
    cut.resize(cut.size() - 1000);
    support::write_file(dir / "cut.bin", support::attached_data(support::zstd_cli_compress(cut)));
    support::Result r = satchel_cli({"extract", dir / "cut.bin", dir / "cut"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("record 2 'sub\\big.bin': the content ends after 299000 of its 300000 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_tree(dir / "cut"), (Tree{{"run", "#!/bin/sh\n"}}));
}

}  // namespace
