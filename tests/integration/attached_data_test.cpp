// Launchers of both targets around attached data made by the zstd tool: what
// the stream reader accepts and how it refuses the rest.
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;
using support::Record;

namespace {

struct Launcher {
    support::ScratchDir dir;
    std::string exe;
    std::string target_dir;  // where the launcher unpacks
    support::RunOptions options;
};

// Packs attached data into a launcher whose target directory lies in the
// test's scratch directory.
void make_launcher(Launcher& l, const std::string& target, const std::string& data) {
    std::string attached = l.dir / "attached.bin";
    support::write_file(attached, data);
    l.exe = l.dir / (support::is_windows(target) ? "launcher.exe" : "launcher");
    l.target_dir = l.dir / "target";
    std::vector<std::string> extra;
    if (support::is_windows(target)) {
        extra = {"--spec", support::wine_path(l.target_dir)};
    } else {
        l.options.env["XDG_CACHE_HOME"] = l.dir / "cache";
        l.target_dir = l.dir / "cache/SORVAN-Studio-Setup/1.43.2";
    }
    support::pack_attached(target, attached, l.exe, extra);
}

// A payload that compresses into real blocks (not raw ones), so that a
// flipped byte lands in entropy-coded data.
std::string text_payload() {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    return s;
}

class AttachedData : public ::testing::TestWithParam<std::string> {};

TEST_P(AttachedData, WrongHeaderIsRefusedBeforeAnythingIsCreated) {
    std::string frame = support::zstd_cli_compress(support::record_bytes({}));
    for (std::string header : {"KAZ", "KBY"}) {
        Launcher l{support::ScratchDir("header")};
        make_launcher(l, GetParam(), support::attached_data(frame, header));
        support::Result r = support::run_launcher(GetParam(), l.exe, {}, l.options);
        EXPECT_EQ(r.out, "Error, couldn't find attached data header.\n") << header;
        EXPECT_EQ(r.err, "") << header;
        EXPECT_EQ(r.status, 2) << header;
        EXPECT_FALSE(fs::exists(l.target_dir)) << header;
        EXPECT_FALSE(fs::exists(l.dir / "cache")) << header;
    }
}

TEST_P(AttachedData, BrokenStreamsEndWithTheDecodeError) {
    std::vector<Record> one = {{u"app.bin", text_payload()}};
    std::string whole = support::zstd_cli_compress(support::record_bytes(one));
    std::string damaged = whole;
    damaged[damaged.size() / 2] = char(damaged[damaged.size() / 2] ^ 0x5A);
    std::string no_end = support::zstd_cli_compress(support::record_bytes(one, false));
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"truncated frame", support::attached_data(whole.substr(0, whole.size() / 2), "KAY", false)},
        {"damaged block", support::attached_data(damaged)},
        {"no end record, trailing bytes", support::attached_data(no_end)},
        {"no end record, nothing after the frame", support::attached_data(no_end, "KAY", false)},
        {"garbage instead of a frame", support::attached_data(std::string(64, 'x'))},
    };
    for (const Case& c : cases) {
        Launcher l{support::ScratchDir("decode")};
        make_launcher(l, GetParam(), c.data);
        support::Result r = support::run_launcher(GetParam(), l.exe, {}, l.options);
        EXPECT_EQ(r.out, "Error, couldn't decode attached data.\n") << c.name << "\n" << r.err;
        EXPECT_EQ(r.status, 2) << c.name;
    }
}

// A well-formed sequence is read to its end record: with no file record there
// is no child to start, so the run ends with the launch error and nothing else.
TEST_P(AttachedData, WellFormedSequenceIsReadToItsEndRecord) {
    for (bool trailer : {true, false}) {
        Launcher l{support::ScratchDir("wellformed")};
        make_launcher(l, GetParam(),
                      support::attached_data(support::zstd_cli_compress(support::record_bytes({})),
                                             "KAY", trailer));
        support::Result r = support::run_launcher(GetParam(), l.exe, {}, l.options);
        EXPECT_EQ(r.out, "") << r.err;
        EXPECT_EQ(r.err.rfind("Error, couldn't launch child ([Error ", 0), 0u) << r.err;
        EXPECT_EQ(r.status, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, AttachedData, ::testing::ValuesIn(support::targets()),
                         [](const auto& p) { return p.param == "linux-x64" ? "linux" : "windows"; });

}  // namespace
