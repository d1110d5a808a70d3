// satchel --tree-digest, which the CMake package's build step compares
// between builds: every change a pack would see changes it, and reading the
// tree does not.
#include "tests/integration/packer_helpers.h"

#include <functional>

using namespace packer_test;

namespace {

std::string digest(const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"--tree-digest"};
    args.insert(args.end(), paths.begin(), paths.end());
    support::Result r = satchel_cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 65u) << r.out;  // 64 hex digits and a newline
    return r.out;
}

}  // namespace

// Each change in turn, to one tree: the digest differs from the one before
// the change, and is the same when taken again with nothing changed.
TEST(TreeDigest, EveryChangeChangesItAndNothingElseDoes) {
    support::ScratchDir dir("tree-digest");
    const std::string app = dir / "app", icon = dir / "app.ico";
    fs::create_directories(app + "/data");
    fs::create_directories(app + "/sub/deep");
    support::write_file(app + "/hello", "#!/bin/sh\n");
    support::write_file(app + "/data/note.txt", "a note\n");
    support::write_file(app + "/data/semi;colon.txt", "one\n");
    support::write_file(app + "/sub/deep/file", "deep\n");
    support::write_file(dir / "outside.txt", "outside\n");
    support::write_file(icon, "icon");
    fs::create_symlink("data/note.txt", app + "/link");
    auto later = [](const std::string& p) { fs::last_write_time(p, fs::last_write_time(p) + std::chrono::seconds(1)); };
    const struct {
        const char* what;
        std::function<void()> change;
    } cases[] = {
        {"a file's contents and size", [&] { support::write_file(app + "/data/note.txt", "another note\n"); }},
        {"a file's time only", [&] { later(app + "/sub/deep/file"); }},
        {"a file whose name holds ';'", [&] { support::write_file(app + "/data/semi;colon.txt", "two\n"); }},
        {"a file added deep down", [&] { support::write_file(app + "/sub/deep/new", ""); }},
        {"a file renamed, its time kept", [&] { fs::rename(app + "/sub/deep/new", app + "/sub/deep/new2"); }},
        {"a file whose name holds a newline", [&] { support::write_file(app + "/sub/two\nlines", ""); }},
        {"a file removed", [&] { fs::remove(app + "/sub/deep/file"); }},
        {"an empty directory added", [&] { fs::create_directory(app + "/empty"); }},
        {"a link led elsewhere", [&] {
             fs::remove(app + "/link");
             fs::create_symlink("data/semi;colon.txt", app + "/link");
         }},
        {"what a link leads to changed", [&] { support::write_file(app + "/data/semi;colon.txt", "three\n"); }},
        {"a link leading out, and what it leads to", [&] { fs::create_symlink("../outside.txt", app + "/out"); }},
        {"the file outside changed", [&] { support::write_file(dir / "outside.txt", "changed\n"); }},
        {"a dangling link", [&] { fs::create_symlink("nowhere", app + "/dangling"); }},
        {"the icon, a second path", [&] { support::write_file(icon, "another icon"); }},
    };
    std::string before = digest({app, icon});
    EXPECT_EQ(digest({app, icon}), before) << "taken twice";
    for (const auto& c : cases) {
        c.change();
        std::string after = digest({app, icon});
        EXPECT_NE(after, before) << c.what;
        support::read_file(app + "/data/note.txt");
        EXPECT_EQ(digest({app, icon}), after) << "taken again after: " << c.what;
        before = after;
    }
    // The paths are part of it: the same files given in another order, or
    // one path fewer, differ.
    EXPECT_NE(digest({icon, app}), before);
    EXPECT_NE(digest({app}), before);

    support::Result none = satchel_cli({"--tree-digest"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "satchel: --tree-digest needs a path: --tree-digest PATH...\n");
}
