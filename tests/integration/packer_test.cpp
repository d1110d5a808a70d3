// The packer end to end: a real tree packed for both targets comes back byte
// for byte through `extract` and through a real run of the launcher, `list`
// shows every record, and packing is reproducible.
#include "tests/integration/packer_helpers.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

using namespace packer_test;

namespace {

std::string short_name(const testing::TestParamInfo<std::string>& info) {
    return info.param == "linux-x64" ? "linux" : "windows";
}

std::string entry_for(const std::string& target) {
    return support::is_windows(target) ? "bin/hello.exe" : "bin/hello";
}

// The application tree: nested directories, names beyond ASCII and beyond the
// BMP, an empty file, a file larger than the 2^27-byte window, and a few
// thousand small files.
Tree application_tree(const std::string& target) {
    Tree t;
    t[entry_for(target)] = hello_program(target);
    t["empty"] = "";
    t["README.txt"] = "the sample application\n";
    t["docs/ünïcødé/naïve café.txt"] = "Latin-1 and beyond\n";
    t["docs/日本語/テキスト.txt"] = text_like(5000, 7);
    t["music/𝄞 clef 😀.txt"] = "outside the basic multilingual plane\n";
    t["deep/a/b/c/d/e/f/g/h/leaf.bin"] = std::string("\0\1\2\3\xff", 5);
    t["data/big.bin"] = text_like((std::size_t(130) << 20) + 12345, 42);
    for (int d = 0; d < 30; ++d)
        for (int f = 0; f < 100; ++f)
            t["many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"] =
                "file " + std::to_string(f) + " of directory " + std::to_string(d) + "\n" +
                text_like(std::size_t(f * 7 % 300), std::uint32_t(d * 100 + f + 1));
    return t;
}

struct Frame {
    std::string launcher;
    std::size_t start = 0;   // of the frame, after the header
    std::size_t length = 0;
    ZSTD_frameHeader header{};
};

Frame frame_of(const std::string& path) {
    Frame f;
    f.launcher = support::read_file(path);
    std::size_t at = f.launcher.find(std::string("KAY\x28\xB5\x2F\xFD", 7));
    EXPECT_NE(at, std::string::npos);
    if (at == std::string::npos) return f;
    f.start = at + 3;
    f.length = ZSTD_findFrameCompressedSize(f.launcher.data() + f.start, f.launcher.size() - f.start);
    EXPECT_FALSE(ZSTD_isError(f.length));
    EXPECT_EQ(ZSTD_getFrameHeader(&f.header, f.launcher.data() + f.start, f.launcher.size() - f.start), 0u);
    return f;
}

std::string decompress(const Frame& f) {
    std::string out;
    ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_inBuffer in = {f.launcher.data() + f.start, f.length, 0};
    std::vector<char> buf(1 << 16);
    for (;;) {
        ZSTD_outBuffer o = {buf.data(), buf.size(), 0};
        std::size_t r = ZSTD_decompressStream(d, &o, &in);
        EXPECT_FALSE(ZSTD_isError(r));
        out.append(buf.data(), o.pos);
        if (r == 0 || ZSTD_isError(r)) break;
    }
    ZSTD_freeDStream(d);
    return out;
}

class RoundTrip : public ::testing::TestWithParam<std::string> {};

TEST_P(RoundTrip, ExtractAndRunGiveTheTreeBackByteForByte) {
    const std::string target = GetParam();
    support::ScratchDir dir("roundtrip");
    Tree tree = application_tree(target);
    write_tree(dir / "tree", tree);
    std::string exe = dir / (support::is_windows(target) ? "launcher.exe" : "launcher");
    std::string target_dir = dir / "unpacked";
    std::string spec = support::is_windows(target) ? support::wine_path(target_dir) : "{CACHE_DIR}\\unpacked";

    support::Result r = satchel_cli({"pack", dir / "tree", "--entry", entry_for(target), "--output", exe, "--target",
                                 target, "--level", "3", "--spec", spec});
    ASSERT_EQ(r.status, 0) << r.err;
    // Not on a terminal: no progress line, but the summary, with the target
    // (for windows-x64 a console launcher, since hello.exe is a console
    // program), the product named after the output, its version and the spec
    // as given (in the target's own form: '/' for linux-x64), on one line,
    // and the hint that this much is checked at every start.
    const std::string summary = r.err.substr(0, r.err.find('\n') + 1);
    EXPECT_EQ(r.err.substr(summary.size()).rfind("satchel: hint: every start decodes and checks all ", 0), 0u) << r.err;
    EXPECT_EQ(summary.rfind("satchel: " + exe + ": " + std::to_string(tree.size()) + " files, ", 0), 0u) << summary;
    const std::string tail = "; a " + target + (support::is_windows(target) ? " console" : "") +
                             " launcher of 'launcher' 1.0.0.0 that unpacks to " +
                             (support::is_windows(target) ? spec : "{CACHE_DIR}/unpacked") + "\n";
    EXPECT_TRUE(summary.size() > tail.size() &&
                summary.compare(summary.size() - tail.size(), tail.size(), tail) == 0)
        << summary;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "no progress line off a terminal: " << r.err;
    EXPECT_EQ(frame_of(exe).header.windowSize, 1u << 27) << "the largest window for content above 2^27 bytes";

    r = satchel_cli({"list", exe});
    ASSERT_EQ(r.status, 0) << r.err;
    Listing listing = parse_listing(r.out);
    std::vector<Listed> expected = expected_records(tree, entry_for(target));
    EXPECT_EQ(listing.records, expected);
    std::uint64_t bytes = 0;
    for (const auto& [rel, contents] : tree) bytes += contents.size();
    EXPECT_EQ(listing.totals.rfind(std::to_string(tree.size()) + " files, " + std::to_string(bytes) + " bytes, compressed ", 0),
              0u)
        << listing.totals;

    r = satchel_cli({"extract", exe, dir / "extracted"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_same_tree(tree, read_tree(dir / "extracted"), "extract");

    support::RunOptions o;
    o.env["XDG_CACHE_HOME"] = dir.path;
    support::Result run = support::run_launcher(target, exe, {"exit", "7"}, o);
    EXPECT_EQ(run.status, 7) << run.out << run.err;
    expect_same_tree(tree, unpacked_tree(target_dir), "launcher run");
}

INSTANTIATE_TEST_SUITE_P(Targets, RoundTrip, ::testing::ValuesIn(support::targets()), short_name);

// --- the attached data as the launcher reads it ---------------------------------

// Header, one frame without a content size whose window is the smallest that
// holds the content, the checksum unless --no-checksum, the 16 trailing bytes;
// the frame's content is the record sequence, byte for byte.
TEST(Layout, AttachedDataIsTheRecordSequenceInOneFrame) {
    support::ScratchDir dir("layout");
    write_tree(dir / "app", {{"run", "#!/bin/sh\n"}, {"a/\u00fc\U0001D11E.txt", "x"}, {"a/empty", ""},
                             {"b", text_like(3000, 2)}});
    std::string content = support::record_bytes({{u"run", "#!/bin/sh\n"},
                                                 {u"a\\empty", ""},
                                                 {u"a\\\u00fc\U0001D11E.txt", "x"},
                                                 {u"b", text_like(3000, 2)}});
    for (bool checksum : {true, false}) {
        std::vector<std::string> args = {"pack", dir / "app", "--entry", "run", "--output", dir / "launcher",
                                         "--target", "linux-x64"};
        if (!checksum) args.push_back("--no-checksum");
        support::Result r = satchel_cli(args);
        ASSERT_EQ(r.status, 0) << r.err;
        Frame f = frame_of(dir / "launcher");
        ASSERT_NE(f.start, 0u);
        EXPECT_EQ(f.header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
        EXPECT_EQ(f.header.checksumFlag, checksum ? 1u : 0u);
        EXPECT_EQ(std::uint8_t(f.launcher[f.start + 4]), checksum ? 0x04 : 0x00) << "frame header descriptor";
        std::uint64_t window = 1024;
        while (window < content.size()) window *= 2;
        EXPECT_EQ(f.header.windowSize, window) << "the smallest window that holds " << content.size() << " bytes";
        EXPECT_EQ(decompress(f), content);

        std::string trailer = f.launcher.substr(f.start + f.length, 16);
        std::uint64_t offset = 0;
        for (int i = 7; i >= 0; --i) offset = (offset << 8) | std::uint8_t(trailer[5 + std::size_t(i)]);
        EXPECT_EQ(trailer.substr(0, 5), std::string(5, '\0'));
        EXPECT_EQ(offset, 3 + f.length + 5) << "the value's own offset from the start of the attached data";
        EXPECT_EQ(trailer.substr(13, 3), std::string(3, '\0'));
    }
}

// --- reproducibility ---------------------------------------------------------

std::vector<std::string> listing_order(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// Writes the tree's files in the given order of paths.
void write_in_order(const std::string& root, const Tree& tree, bool reverse) {
    std::vector<std::string> order;
    for (const auto& [rel, contents] : tree) order.push_back(rel);
    if (reverse) std::reverse(order.begin(), order.end());
    for (const std::string& rel : order) support::write_file(root + "/" + rel, tree.at(rel));
}

class Reproducible : public ::testing::TestWithParam<std::string> {};

TEST_P(Reproducible, SameTreeGivesTheSameBytesWhateverThreadsOrListingOrder) {
    const std::string target = GetParam();
    // Enough content for several compression jobs, so that the thread count matters.
    Tree tree;
    tree[entry_for(target)] = hello_program(target);
    tree["data/log.txt"] = text_like(std::size_t(12) << 20, 3);
    for (int i = 0; i < 200; ++i) tree["conf/" + std::to_string(i * 37 % 1000) + ".ini"] = text_like(std::size_t(i * 13), std::uint32_t(i + 5));
    MemoryDir trees;
    write_in_order(trees / "a", tree, false);
    write_in_order(trees / "b", tree, true);
    if (listing_order(trees / "a/conf") == listing_order(trees / "b/conf"))
        GTEST_SKIP() << "this file system lists both copies in the same order (no tmpfs at /dev/shm)";

    support::ScratchDir dir("repro");
    std::vector<std::string> common = {"--entry", entry_for(target), "--target", target, "--level", "3", "--quiet",
                                       "--shipped"};  // the product is not the output's name
    auto pack = [&](const std::string& app, const std::string& out, const std::string& threads) {
        std::vector<std::string> args = {"pack", app, "--output", out, "--threads", threads};
        args.insert(args.end(), common.begin(), common.end());
        support::Result r = satchel_cli(args);
        EXPECT_EQ(r.status, 0) << r.err;
    };
    // The compressor's jobs are laid out by the payload alone: one thread, two
    // and more threads than jobs give the same frame.
    pack(trees / "a", dir / "one", "1");
    std::string one = support::read_file(dir / "one");
    ASSERT_GT(one.size(), std::size_t(1) << 16);
    for (const char* threads : {"2", "15"}) {
        pack(trees / "b", dir / threads, threads);
        std::string other = support::read_file(dir / threads);
        EXPECT_TRUE(one == other) << "launchers of 1 and " << threads << " threads differ (" << one.size() << " and "
                                  << other.size() << " bytes)";
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Reproducible, ::testing::ValuesIn(support::targets()), short_name);

// --- inspecting what this packer did not write --------------------------------

// Attached data from the zstd tool (another window, no checksum, other trailing
// bytes) in a raw file, in launchers of both targets, and in a Linux launcher
// whose section table is gone: list finds the same records in all of them.
TEST(Inspect, FindsAttachedDataItDidNotWrite) {
    support::ScratchDir dir("foreign");
    std::vector<support::Record> records = {{u"run.exe", "MZ fake program"}, {u"lib\\data.bin", text_like(300000, 9)},
                                            {u"empty", ""}};
    std::string data = support::attached_data(support::zstd_cli_compress(support::record_bytes(records), {"-3", "--no-check"}));
    support::write_file(dir / "attached.bin", data);
    std::vector<std::string> files = {dir / "attached.bin"};
    for (const std::string& target : support::targets()) {
        std::string exe = dir / ("launcher-" + target);
        support::pack_attached(target, dir / "attached.bin", exe);
        files.push_back(exe);
    }
    // ELF without section headers: the program headers still say where the read-only data is.
    std::string elf = support::read_file(dir / "launcher-linux-x64");
    std::memset(&elf[0x28], 0, 8);   // e_shoff
    std::memset(&elf[0x3C], 0, 4);   // e_shnum, e_shstrndx
    support::write_file(dir / "no-sections", elf);
    files.push_back(dir / "no-sections");

    std::vector<Listed> expected = {{"run.exe", 15, record_crc("MZ fake program")},
                                    {"lib\\data.bin", 300000, record_crc(records[1].contents)},
                                    {"empty", 0, 1}};
    for (const std::string& f : files) {
        support::Result r = satchel_cli({"list", f});
        EXPECT_EQ(r.status, 0) << f << "\n" << r.err;
        EXPECT_EQ(parse_listing(r.out).records, expected) << f;
        r = satchel_cli({"verify", f});
        EXPECT_EQ(r.status, 0) << f << "\n" << r.err;
    }
    support::Result r = satchel_cli({"list", support::satchel_bin()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "satchel list: '" + support::satchel_bin() +
                         "': not a satchel launcher: an ELF program with neither a build configuration nor attached "
                         "data\n");

    // Linking around given attached data takes a spec the launcher will not
    // expand, with a warning; packing a tree refuses it.
    r = satchel_cli({"pack", "--attached-data", dir / "attached.bin", "--output", dir / "odd", "--target",
                     "linux-x64", "--spec", "{NOPE}"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: --spec '{NOPE}'"), std::string::npos) << r.err;
    support::write_file(dir / "tree/run", linux_script());
    r = satchel_cli({"pack", dir / "tree", "--entry", "run", "--output", dir / "refused", "--target", "linux-x64",
                     "--spec", "{NOPE}"});
    EXPECT_EQ(r.status, 2) << "a spec the launcher cannot expand is a wrong value\n" << r.err;
    EXPECT_FALSE(fs::exists(dir / "refused"));
}

// --- the command line -----------------------------------------------------------

TEST(CommandLine, HelpForEveryCommandAndVersion) {
    for (std::string command : {"pack", "list", "verify", "extract"}) {
        support::Result r = satchel_cli({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command << "\n" << r.out;
    }
    support::Result pack = satchel_cli({"pack", "--help"});
    EXPECT_NE(pack.out.find("Empty directories are not represented"), std::string::npos) << pack.out;
    support::Result v = satchel_cli({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out.rfind("satchel ", 0), 0u) << v.out;

    // Usage errors are told apart from refusals.
    EXPECT_EQ(satchel_cli({"pack", "--output", "x"}).status, 2);
    EXPECT_EQ(satchel_cli({"pack", "dir", "--output", "x"}).status, 2) << "APP_DIR without --entry";
    EXPECT_EQ(satchel_cli({"pack", "dir", "--entry", "a", "--output", "x", "--level", "0"}).status, 2);
    EXPECT_EQ(satchel_cli({"frobnicate"}).status, 2);
}

// Runs the packer with standard error on a terminal and returns what it showed.
std::string on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {support::satchel_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::vector<char*> c;
        for (std::string& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        seen.append(buf, std::size_t(n));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
    return seen;
}

TEST(Progress, ShownOnATerminalUnlessQuiet) {
    support::ScratchDir dir("progress");
    write_tree(dir / "app", {{"run", "#!/bin/sh\n"}, {"data", text_like(std::size_t(8) << 20, 5)}});
    std::vector<std::string> pack = {"pack", dir / "app", "--entry", "run", "--output", dir / "out", "--target",
                                     "linux-x64", "--level", "1"};
    std::string shown = on_terminal(pack);
    EXPECT_NE(shown.find("packing  "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" of 8.0 MiB"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/s"), std::string::npos) << shown;
    EXPECT_NE(shown.find("2 files, 8.0 MiB, compressed to "), std::string::npos) << shown;
    // The progress line counts the files' bytes, as the summary does; it is
    // cleared before the summary is printed.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex("\r\x1b\\[K[^\r]*satchel: [^:]*: 2 files, ([0-9.]+ [A-Za-z]+), ")))
        << shown;
    EXPECT_NE(shown.find(" of " + m[1].str() + "  "), std::string::npos) << shown;
    for (std::string command : {"verify", "extract"}) {
        std::vector<std::string> args = {command, dir / "out"};
        if (command == "extract") args.push_back(dir / "x");
        shown = on_terminal(args);
        EXPECT_NE(shown.find(command == "verify" ? "verifying  " : "extracting  "), std::string::npos) << shown;
    }
    pack.push_back("--quiet");
    EXPECT_EQ(on_terminal(pack), "");
}

}  // namespace
