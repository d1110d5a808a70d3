// A launcher with one byte of its compressed stream flipped: `verify` names
// the first record it cannot confirm, and the launcher itself does not end
// with status 0 after unpacking wrong bytes while the frame has its checksum.
#include "tests/integration/packer_helpers.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

using namespace packer_test;

namespace {

std::string entry_for(const std::string& target) { return support::is_windows(target) ? "app.exe" : "app"; }

struct Packed {
    std::string exe;
    std::size_t frame = 0;   // offset of the frame in the launcher
    std::size_t length = 0;  // compressed bytes
};

Packed pack(const support::ScratchDir& dir, const std::string& target, const Tree& tree, const std::string& name,
            bool checksum) {
    std::string app = dir / ("tree-" + name);
    write_tree(app, tree);
    Packed p;
    p.exe = dir / (name + (support::is_windows(target) ? ".exe" : ""));
    std::vector<std::string> args = {"pack", app, "--entry", entry_for(target), "--output", p.exe, "--target",
                                     target, "--level", "3", "--quiet"};
    if (support::is_windows(target)) {
        args.push_back("--spec");
        args.push_back(support::wine_path(dir / ("unpacked-" + name)));
    } else {
        args.push_back("--spec");
        args.push_back("{CACHE_DIR}\\unpacked-" + name);
    }
    if (!checksum) args.push_back("--no-checksum");
    support::Result r = satchel_cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string bytes = support::read_file(p.exe);
    p.frame = bytes.find(std::string("KAY\x28\xB5\x2F\xFD", 7));
    EXPECT_NE(p.frame, std::string::npos);
    p.frame += 3;
    p.length = ZSTD_findFrameCompressedSize(bytes.data() + p.frame, bytes.size() - p.frame);
    EXPECT_FALSE(ZSTD_isError(p.length));
    return p;
}

std::string flipped(const Packed& p, std::size_t at, const std::string& name) {
    std::string bytes = support::read_file(p.exe);
    bytes[p.frame + at] = char(bytes[p.frame + at] ^ 0x10);
    std::string out = fs::path(p.exe).parent_path().string() + "/" + name + fs::path(p.exe).extension().string();
    support::write_file(out, bytes);
    fs::permissions(out, fs::perms::owner_exec, fs::perm_options::add);
    return out;
}

// A record named in verify's message, as "record N 'NAME'".
std::string named_record(const std::string& message) {
    std::smatch m;
    static const std::regex re(R"(record [0-9]+ '([^']*)')");
    return std::regex_search(message, m, re) ? m[1].str() : "";
}

class Damage : public ::testing::TestWithParam<std::string> {};

TEST_P(Damage, CompressedBlocksEndInTheDecodeError) {
    const std::string target = GetParam();
    support::ScratchDir dir("damage");
    Tree tree = {{entry_for(target), hello_program(target)}};
    for (int i = 0; i < 10; ++i) tree["docs/part" + std::to_string(i) + ".txt"] = text_like(200000, std::uint32_t(i + 1));
    Packed p = pack(dir, target, tree, "text", true);
    for (int quarter = 1; quarter <= 3; ++quarter) {
        std::string exe = flipped(p, p.length * std::size_t(quarter) / 4, "flipped" + std::to_string(quarter));
        support::Result v = satchel_cli({"verify", exe});
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        std::string name = named_record(v.err);
        std::replace(name.begin(), name.end(), '\\', '/');
        EXPECT_EQ(tree.count(name), 1u)
            << "verify names a record of the tree: " << v.err;

        support::RunOptions o;
        o.env["XDG_CACHE_HOME"] = dir.path;
        support::Result r = support::run_launcher(target, exe, {}, o);
        EXPECT_EQ(r.status, 2) << "at quarter " << quarter << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Error, couldn't decode attached data.\n");
    }
}

// Bytes that do not compress travel in raw blocks, where a flipped byte is a
// wrong byte and nothing else: only the checksums can notice it.
TEST_P(Damage, RawBlocksAreCaughtByTheFrameChecksum) {
    const std::string target = GetParam();
    support::ScratchDir dir("damage-raw");
    std::string noise(std::size_t(1) << 20, '\0');
    std::uint64_t x = 88172645463325252ull;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x >> 32);
    }
    Tree tree = {{entry_for(target), hello_program(target)}, {"noise.bin", noise}};
    for (bool checksum : {true, false}) {
        std::string name = checksum ? "checked" : "unchecked";
        Packed p = pack(dir, target, tree, name, checksum);
        std::string exe = flipped(p, p.length / 2, name + "-flipped");

        support::Result v = satchel_cli({"verify", exe});
        EXPECT_EQ(v.status, 1) << v.out << v.err;
        EXPECT_EQ(named_record(v.err), "noise.bin") << v.err;
        // The frame's checksum is checked with its last block, the record's crc after its contents.
        EXPECT_NE(v.err.find(checksum ? "doesn't match checksum" : "do not match its crc"), std::string::npos)
            << v.err;

        support::RunOptions o;
        o.env["XDG_CACHE_HOME"] = dir.path;
        support::Result r = support::run_launcher(target, exe, {}, o);
        std::string unpacked = support::read_file(dir / ("unpacked-" + name + "/noise.bin"));
        EXPECT_NE(unpacked, noise);
        if (checksum) {
            EXPECT_EQ(r.status, 2) << r.out << r.err;
            EXPECT_EQ(r.out, "Error, couldn't decode attached data.\n");
        } else {
            // What --no-checksum gives up: the launcher cannot tell, and runs the child.
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(unpacked.size(), noise.size());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Damage, ::testing::ValuesIn(support::targets()),
                         [](const auto& param) { return param.param == "linux-x64" ? "linux" : "windows"; });

}  // namespace
