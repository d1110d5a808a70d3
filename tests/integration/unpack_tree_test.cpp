// A real tree through real launchers of both targets: what lands on disk, what
// a second run leaves alone, and what it repairs.
#include "tests/support/support.h"
#include "packer/utf.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using support::Record;

namespace {

std::string utf8(const std::u16string& s) { return satchel::utf16_to_utf8(s).value(); }

// Record names separate directories with backslashes for both targets, while the checks open files
// by host paths, so docs\readme.txt becomes docs/readme.txt.
std::string linux_rel(const std::u16string& name) {
    std::string s = utf8(name);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

// Compressible but not trivially so: a file that spans many windows.
std::string big_contents(std::size_t size) {
    // The fixed seed gives the same bytes on every run.
    std::mt19937 rng(7);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 64) {
        // One random value serves 64 bytes. The shift runs from 0 to 23, so each block repeats a
        // 24-byte pattern of letters from a to p: byte 24 equals byte 0. The last block stops at
        // size.
        std::uint32_t v = rng();
        for (std::size_t k = 0; k < 64 && i + k < size; ++k) s[i + k] = char('a' + (v >> (k % 24)) % 16);
    }
    return s;
}

class UnpackTree : public ::testing::TestWithParam<std::string> {};

TEST_P(UnpackTree, LandsByteForByteIsReusedAndRepaired) {
    const std::string target = GetParam();
    const bool windows = support::is_windows(target);
    std::string program = support::read_file(support::build_dir() + (windows ? "/examples/hello.exe" : "/examples/hello"));
    std::vector<Record> tree = {
        {windows ? u"hello.exe" : u"hello", program},
        {u"empty.txt", ""},
        {u"docs\\readme.txt", "read me\n"},
        {u"docs\\deep\\er\\still\\file.bin", std::string(70000, '\x01')},
        {u"donn\u00e9es\\r\u00e9sum\u00e9.txt", "accents\n"},
        {u"\u65e5\u672c\\\U0001D11E.txt", "non-BMP name\n"},
        {u"big\\large.bin", big_contents((std::size_t(1) << 27) + 12345)},
    };
    support::ScratchDir dir("tree");
    std::string frame = support::zstd_cli_compress(support::record_bytes(tree), {"-3", "-T0"});
    support::write_file(dir / "attached.bin", support::attached_data(frame));
    std::string exe = dir / (windows ? "launcher.exe" : "launcher");
    std::string out = dir / "target";
    support::RunOptions o;
    // For Linux, XDG_CACHE_HOME must take out before "/unpacked" is appended, since the checks
    // look for the tree in the unpacked directory below the cache directory.
    std::vector<std::string> extra;
    if (windows)
        extra = {"--spec", support::wine_path(out)};
    else
        extra = {"--spec", "{CACHE_DIR}\\unpacked"}, o.env["XDG_CACHE_HOME"] = out, out += "/unpacked";
    support::pack_attached(target, dir / "attached.bin", exe, extra);

    // A failed ASSERT leaves only this lambda, not the test. Contents are compared inside
    // EXPECT_TRUE so that a mismatch does not print over 128 MiB.
    auto check_tree = [&](const char* when) {
        for (const Record& r : tree) {
            std::string path = out + "/" + linux_rel(r.name);
            ASSERT_TRUE(fs::is_regular_file(path)) << when << ": " << path;
            EXPECT_TRUE(support::read_file(path) == r.contents) << when << ": " << path;
        }
    };

    support::Result r = support::run_launcher(target, exe, {"exit", "7"}, o);
    ASSERT_EQ(r.status, 7) << r.out << r.err;
    check_tree("first run");

    // Taken before the damage, as the baseline that shows which files the second run left alone.
    std::map<std::string, fs::file_time_type> times;
    for (const Record& rec : tree) times[linux_rel(rec.name)] = fs::last_write_time(out + "/" + linux_rel(rec.name));
    // Damage one file, keeping its size, and truncate another.
    std::string readme = out + "/docs/readme.txt";
    // Both texts are 8 bytes, so the size cannot give this change away; the truncated file differs
    // in size as well.
    support::write_file(readme, "READ ME\n");
    fs::resize_file(out + "/big/large.bin", 1000);

    r = support::run_launcher(target, exe, {"exit", "0"}, o);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    check_tree("repairing run");
    for (const Record& rec : tree) {
        std::string rel = linux_rel(rec.name);
        // The two damaged files must be rewritten, so their times may change; the empty file's
        // time is not compared either.
        if (rel == "docs/readme.txt" || rel == "big/large.bin" || rel == "empty.txt") continue;
        EXPECT_EQ(fs::last_write_time(out + "/" + rel), times[rel]) << rel << " was rewritten";
    }
}

// Test name suffixes may not contain a hyphen, hence the mapping. A second target other than
// linux-x64 would produce a duplicate name.
INSTANTIATE_TEST_SUITE_P(Targets, UnpackTree, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

}  // namespace
