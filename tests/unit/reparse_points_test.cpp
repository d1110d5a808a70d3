// Reparse points below the target directory, over the fake platform, which
// applies the win32 layer's rules to its own file system: a link (a symbolic
// link, a junction, a mount point) below the user's folders is refused like a
// directory that cannot be made, and nothing is read or written through it;
// a link in place of a file is removed and a new file written there; any
// other reparse point (a file compact /exe made, a deduplicated file, a cloud
// placeholder) is an ordinary file or directory.  The core's calls are the
// same as for a directory that the platform refuses, or for a file that is
// not there.
#include "payload/attached_data.h"
#include "payload/unpack.h"
#include "platform/fake/fake.h"
#include "platform/links.h"
#include "dirspec/spec.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

BuildConfig build_config = {u"C:\\t", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

constexpr std::uint32_t JUNCTION = 0xA0000003u;   // IO_REPARSE_TAG_MOUNT_POINT
constexpr std::uint32_t SYMLINK = 0xA000000Cu;    // IO_REPARSE_TAG_SYMLINK
constexpr std::uint32_t WOF = 0x80000017u;        // compact /exe
constexpr std::uint32_t DEDUP = 0x80000013u;      // data deduplication
constexpr std::uint32_t CLOUD = 0x9000601Au;      // a cloud files placeholder
constexpr std::uint32_t LX_SYMLINK = 0xA000001Du; // a symbolic link made by WSL

const std::u16string LOCAL = u"C:\\Users\\user\\AppData\\Local";
const std::u16string APP = LOCAL + u"\\App";
const std::u16string TARGET = APP + u"\\1.0";
const std::u16string DOCUMENTS = u"C:\\Users\\user\\Documents";  // where links lead

const std::vector<records::Record> RECORDS = {
    {u"app.exe", "program"},
    {u"lib\\data.bin", "data"},
    {u"lib\\sub\\x.txt", "x"},
};

std::u16string in_target(const std::u16string& name) { return TARGET + u"\\" + name; }
std::string narrow(const std::u16string& s) { return fake::narrow(s); }

std::vector<std::string> calls_of(const std::string& prefix) {
    std::vector<std::string> lines;
    for (const std::string& l : fake::state().log)
        if (l.rfind(prefix, 0) == 0) lines.push_back(l.substr(prefix.size()));
    return lines;
}

int unpack_into_target() {
    std::copy(TARGET.begin(), TARGET.end(), target_directory);
    target_directory[TARGET.size()] = 0;
    open_attached_data();
    unpack_files();
    close_attached_data();
    return 0;
}

struct Entry {
    std::u16string path;         // below TARGET; "" is TARGET itself, "..." one level up,
                                 // "C:..." as it is
    bool dir;
    std::uint32_t tag;           // 0: no reparse point
    std::string contents;        // of a file
};

struct Row {
    const char* what;
    std::vector<Entry> scene;
    int status;                          // 0, or 2 with the message below
    std::u16string refused;              // the file whose open fails, when status is 2
    std::vector<std::u16string> mkdirs;  // the CreateDirectoryW paths, in order
    std::vector<records::Record> records = RECORDS;
    int refused_call = 0;                // a CreateDirectoryW call refused once, 0 for none
    std::vector<std::string> removed = {};  // the links removed, as the fake notes them
    fake::Call failing = fake::Call::count_;  // a removal that fails, count_ for none
};

std::u16string at(const std::u16string& path) {
    if (path == u"...") return APP;
    if (path == u"....") return LOCAL;
    if (path.rfind(u"C:", 0) == 0) return path;
    return path.empty() ? TARGET : in_target(path);
}

bool is_record(const Row& r, const std::u16string& path) {
    return std::any_of(r.records.begin(), r.records.end(),
                       [&](const records::Record& rec) { return fake::fold(in_target(rec.name)) == fake::fold(path); });
}

// A link where a record's file goes, or anything below one: what a run that
// replaces it takes away.
bool replaced(const Row& r, const Entry& e) {
    for (const Entry& link : r.scene) {
        if (!(link.tag & 0x20000000u) || !is_record(r, at(link.path))) continue;
        std::u16string l = fake::fold(at(link.path)), p = fake::fold(at(e.path));
        if (p == l || p.rfind(l + u"\\", 0) == 0) return true;
    }
    return false;
}

fake::Outcome run_scene(const Row& r, bool with_replaced) {
    fake::reset();
    for (const Entry& e : r.scene) {
        if (!with_replaced && replaced(r, e)) continue;
        if (e.dir)
            fake::add_dir(at(e.path));
        else
            fake::add_file(at(e.path), e.contents);
        if (e.tag) fake::set_reparse_tag(at(e.path), e.tag);
    }
    if (r.refused_call)
        fake::fail(fake::Call::CreateDirectoryW, r.refused_call, platform::ERROR_SHARING_VIOLATION);
    if (r.failing != fake::Call::count_) fake::fail(r.failing, 1, platform::ERROR_ACCESS_DENIED);
    std::string data = records::attached(records::frame(records::sequence(r.records)));
    records::use(data);
    return fake::run(unpack_into_target);
}

void check(const Row& r) {
    fake::Outcome o = run_scene(r, true);

    std::vector<std::string> mkdirs;
    for (const std::u16string& d : r.mkdirs) mkdirs.push_back(narrow(d));
    EXPECT_EQ(calls_of("CreateDirectoryW "), mkdirs);
    EXPECT_EQ(fake::state().removed, r.removed);
    if (r.status == 0) {
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o) << fake::state().err;
        for (const records::Record& rec : r.records) {
            const fake::Node* n = fake::find(in_target(rec.name));
            ASSERT_TRUE(n) << narrow(rec.name);
            EXPECT_FALSE(n->is_dir) << narrow(rec.name);
            EXPECT_EQ(n->data, rec.contents) << narrow(rec.name);
        }
        // A link where a file goes is gone, what was seen through it with
        // it; everything else, what the links stand for included, is as it
        // was, unless a record names it.
        fake::State after = fake::state();
        for (const Entry& e : r.scene) {
            const fake::Node* n = fake::find(at(e.path));
            if (is_record(r, at(e.path))) {
                if (replaced(r, e)) {
                    EXPECT_EQ(n->reparse_tag, 0u) << narrow(at(e.path));
                    EXPECT_EQ(n->writes, 1) << narrow(at(e.path));
                }
                continue;
            }
            if (replaced(r, e)) {
                EXPECT_FALSE(n) << narrow(at(e.path)) << " outlived the link it was seen through";
                continue;
            }
            ASSERT_TRUE(n) << narrow(at(e.path));
            EXPECT_EQ(n->is_dir, e.dir) << narrow(at(e.path));
            EXPECT_EQ(n->reparse_tag, e.tag) << narrow(at(e.path));
            if (!e.dir) {
                EXPECT_EQ(n->data, e.contents) << narrow(at(e.path));
            }
            EXPECT_EQ(n->writes, 0) << narrow(at(e.path));
        }
        // The core's calls are those of a run that finds no file there.
        if (!r.removed.empty()) {
            run_scene(r, false);
            EXPECT_EQ(after.log, fake::state().log);
        }
        return;
    }
    ASSERT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().err, "Error, failed to open '" + narrow(in_target(r.refused)) + "' for writing.\n");
    // Nothing was written, or made, through a link: every entry of the
    // scene is as it was, and nothing new lies below a link.
    for (const Entry& e : r.scene) {
        const fake::Node* n = fake::find(at(e.path));
        ASSERT_TRUE(n);
        if (!e.dir) {
            EXPECT_EQ(n->data, e.contents) << narrow(at(e.path));
        }
        EXPECT_EQ(n->writes, 0) << narrow(at(e.path));
        if (!(e.tag & 0x20000000u)) continue;
        std::u16string below = fake::fold(at(e.path) + u"\\");
        for (const auto& [key, node] : fake::state().files) {
            if (key.rfind(below, 0) != 0) continue;
            EXPECT_TRUE(std::any_of(r.scene.begin(), r.scene.end(),
                                    [&](const Entry& s) { return fake::fold(at(s.path)) == key; }))
                << narrow(node.name) << " appeared below a link";
        }
    }
}

TEST(ReparsePoints, LinksAreRefusedLikeDirectoriesThatCannotBeMadeOthersAreOrdinary) {
    const std::u16string T = TARGET, L = in_target(u"lib"), S = in_target(u"lib\\sub");
    const Row rows[] = {
        // A link as a record's own directory: refused at its CreateDirectoryW,
        // and the file below it is not opened either.
        {"a junction as a record's directory",
         {{u"...", true, 0, ""}, {u"", true, 0, ""}, {u"lib", true, JUNCTION, ""}},
         2, u"lib\\data.bin", {T, L, L}},
        // A link further up: the level below it, found there through it, is
        // refused as well, so the walk goes up to the link and down again.
        {"a junction above a record's directory",
         {{u"...", true, 0, ""}, {u"", true, 0, ""}, {u"lib", true, JUNCTION, ""}, {u"lib\\sub", true, 0, ""}},
         2, u"lib\\sub\\x.txt", {T, S, L, L, S}, {RECORDS[0], RECORDS[2]}},
        // The target directory itself a symbolic link: its first file is refused.
        {"the target directory a symbolic link",
         {{u"...", true, 0, ""}, {u"", true, SYMLINK, ""}},
         2, u"app.exe", {T, APP, T}},
        // Every file right, but behind a link: not reused, and not rewritten.
        {"a warm start through a junction",
         {{u"...", true, 0, ""}, {u"", true, 0, ""}, {u"app.exe", false, 0, "program"},
          {u"lib", true, JUNCTION, ""}, {u"lib\\data.bin", false, 0, "data"}, {u"lib\\sub", true, 0, ""},
          {u"lib\\sub\\x.txt", false, 0, "x"}},
         2, u"lib\\data.bin", {L, T, L}},
        // The user's own folders are the system's: a relocated local
        // application-data folder is used as it is, confirmed and remembered
        // when the walk reaches it (the product directory refused once).
        {"the local application-data folder a junction",
         {{u"....", true, JUNCTION, ""}},
         0, u"", {T, APP, LOCAL, APP, T, L, S}, RECORDS, 2},
        // Other reparse points are files and directories like any other:
        // reused when they match, written when not, remembered when confirmed.
        {"a warm start over compressed, deduplicated and placeholder entries",
         {{u"...", true, 0, ""}, {u"", true, CLOUD, ""}, {u"app.exe", false, WOF, "program"},
          {u"lib", true, DEDUP, ""}, {u"lib\\data.bin", false, DEDUP, "data"}, {u"lib\\sub", true, 0, ""},
          {u"lib\\sub\\x.txt", false, CLOUD, "x"}},
         0, u"", {}},
        {"a cold start into directories that are other reparse points",
         {{u"...", true, 0, ""}, {u"", true, CLOUD, ""}, {u"lib", true, DEDUP, ""},
          {u"app.exe", false, WOF, "old"}},
         0, u"", {T, L, S}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        check(r);
    }
}

// A link where a record's file goes is not that file, only a name for
// another: it is removed, never what it stands for, and the file written in
// its place, start after start.  A link at a directory level stays refused.
TEST(ReparsePoints, ALinkInPlaceOfAFileIsReplacedByTheFile) {
    const std::u16string T = TARGET, L = in_target(u"lib"), S = in_target(u"lib\\sub");
    const std::u16string KEEP = DOCUMENTS + u"\\keep", KEEP_EXE = DOCUMENTS + u"\\keep.exe";
    // What the links stand for: a directory with a file in it, and a file.
    const std::vector<Entry> base = {
        {u"...", true, 0, ""}, {u"", true, 0, ""}, {DOCUMENTS, true, 0, ""}, {KEEP, true, 0, ""},
        {KEEP + u"\\secret.txt", false, 0, "secret"}, {KEEP_EXE, false, 0, "precious"},
    };
    auto scene = [&](std::vector<Entry> more) {
        std::vector<Entry> all = base;
        all.insert(all.end(), more.begin(), more.end());
        return all;
    };
    auto removed = [](const char* call, const std::u16string& name) {
        return std::vector<std::string>{std::string(call) + " " + narrow(in_target(name))};
    };
    const Row rows[] = {
        // Each kind of link where a file goes: removed by the call that
        // takes that kind, the file written in its place.
        {"a symbolic link to a file", scene({{u"app.exe", false, SYMLINK, ""}}),
         0, u"", {T, L, S}, RECORDS, 0, removed("DeleteFileW", u"app.exe")},
        {"a symbolic link made by WSL", scene({{u"app.exe", false, LX_SYMLINK, ""}}),
         0, u"", {T, L, S}, RECORDS, 0, removed("DeleteFileW", u"app.exe")},
        {"a symbolic link to a directory", scene({{u"app.exe", true, SYMLINK, ""}}),
         0, u"", {T, L, S}, RECORDS, 0, removed("RemoveDirectoryW", u"app.exe")},
        // What the fake holds below a directory link is what was seen
        // through it: it goes with the link.
        {"a junction, a file seen through it",
         scene({{u"app.exe", true, JUNCTION, ""}, {u"app.exe\\secret.txt", false, 0, "secret"}}),
         0, u"", {T, L, S}, RECORDS, 0, removed("RemoveDirectoryW", u"app.exe")},
        // A volume mount point has a junction's tag and is removed alike (the
        // volume stays as it is).
        {"a volume mount point",
         scene({{u"app.exe", true, JUNCTION, ""}, {u"app.exe\\System Volume Information", true, 0, ""}}),
         0, u"", {T, L, S}, RECORDS, 0, removed("RemoveDirectoryW", u"app.exe")},
        // A link at a later record's file, its directory already there, on a
        // start where the other files are right.
        {"a warm start, a record's file further on a link",
         scene({{u"app.exe", false, 0, "program"}, {u"lib", true, 0, ""}, {u"lib\\data.bin", false, SYMLINK, ""},
                {u"lib\\sub", true, 0, ""}, {u"lib\\sub\\x.txt", false, 0, "x"}}),
         0, u"", {L}, RECORDS, 0, removed("DeleteFileW", u"lib\\data.bin")},

        // A link that cannot be removed stays, and the open fails as it does
        // today: nothing written, in its place or through it.
        {"a symbolic link to a file that cannot be removed", scene({{u"app.exe", false, SYMLINK, ""}}),
         2, u"app.exe", {T}, RECORDS, 0, {}, fake::Call::DeleteFileW},
        {"a junction that cannot be removed", scene({{u"app.exe", true, JUNCTION, ""}}),
         2, u"app.exe", {T}, RECORDS, 0, {}, fake::Call::RemoveDirectoryW},

        // A directory where a file goes, a link to nothing: refused by the
        // open itself, as always, and left as it is.
        {"a plain directory", scene({{u"app.exe", true, 0, ""}, {u"app.exe\\inner.txt", false, 0, "inner"}}),
         2, u"app.exe", {T}},
        {"a deduplicated directory", scene({{u"app.exe", true, DEDUP, ""}}),
         2, u"app.exe", {T}},

        // A link at a directory level of a record's file, of any kind: the
        // directory is refused and the file below it with it.
        {"a symbolic link to a directory as a record's directory", scene({{u"lib", true, SYMLINK, ""}}),
         2, u"lib\\data.bin", {T, L, L}},
        {"a junction as a record's directory", scene({{u"lib", true, JUNCTION, ""}}),
         2, u"lib\\data.bin", {T, L, L}},
        {"a file link as a record's directory", scene({{u"lib", false, SYMLINK, ""}}),
         2, u"lib\\data.bin", {T, L, L}},
        {"a junction further up, a link at the file",
         scene({{u"lib", true, JUNCTION, ""}, {u"lib\\sub", true, 0, ""}, {u"lib\\sub\\x.txt", false, SYMLINK, ""}}),
         2, u"lib\\sub\\x.txt", {T, S, L, L, S}, {RECORDS[0], RECORDS[2]}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        check(r);
    }
}

// The rule itself: which tags are links, which part of a path is the
// system's, and that the levels a path shares with the one looked at last are
// not looked up again.
std::vector<std::u16string> looked_up;
std::u16string link_level;
links::Entry look_up(const char16* path) {
    looked_up.push_back(path);
    return path == link_level ? links::Entry::link : links::Entry::plain;
}

TEST(ReparsePoints, TheRuleLooksAtTheLevelsBelowTheUsersFoldersOnce) {
    for (std::uint32_t tag : {JUNCTION, SYMLINK, 0xA0000019u /* a Unix socket's link */})
        EXPECT_TRUE(links::is_name_surrogate(tag)) << std::hex << tag;
    for (std::uint32_t tag : {WOF, DEDUP, CLOUD, 0x80000014u /* NFS */, 0x8000001Bu /* app execution alias */})
        EXPECT_FALSE(links::is_name_surrogate(tag)) << std::hex << tag;

    links::Levels levels{};
    links::add_folder(levels, u"C:\\Users\\user");
    links::add_folder(levels, u"D:\\Local\\");
    links::add_folder(levels, u"C:\\Temp\\");
    const struct {
        std::u16string path;
        std::size_t trusted;
    } parts[] = {
        {u"C:\\Users\\user\\App\\x", 13},
        {u"c:\\users\\USER\\App", 13},   // letters compared without case
        {u"C:\\Users\\username\\App", 2},  // a folder ends at a separator
        {u"C:\\Users\\user", 13},
        {u"D:\\Local\\App", 8},           // the folder's own separator does not count
        {u"C:\\Temp\\a", 7},
        {u"C:\\Apps\\a", 2},
        {u"\\\\server\\share\\a\\b", 14},
        {u"\\\\?\\C:\\a", 6},
    };
    for (const auto& p : parts)
        EXPECT_EQ(links::trusted_length(levels, p.path.c_str(), p.path.size()), p.trusted) << narrow(p.path);

    const struct {
        std::u16string directory;
        std::vector<std::u16string> looked_up;
        bool link;
    } walks[] = {
        {u"C:\\Users\\user\\App\\1.0\\lib", {u"C:\\Users\\user\\App", u"C:\\Users\\user\\App\\1.0",
                                                u"C:\\Users\\user\\App\\1.0\\lib"}, false},
        {u"C:\\Users\\user\\App\\1.0\\lib", {}, false},                        // all found clear just now
        {u"C:\\Users\\user\\App\\1.0", {}, false},                              // a part of it
        {u"C:\\Users\\user\\App\\1.0\\doc\\x", {u"C:\\Users\\user\\App\\1.0\\doc",
                                                 u"C:\\Users\\user\\App\\1.0\\doc\\x"}, false},
        {u"C:\\Users\\user\\App\\1.0\\do", {u"C:\\Users\\user\\App\\1.0\\do"}, false},  // a name's prefix is not a level
        {u"C:\\Users\\user\\App\\2.0\\link\\sub", {u"C:\\Users\\user\\App\\2.0",
                                                    u"C:\\Users\\user\\App\\2.0\\link"}, true},
        {u"C:\\Users\\user\\App\\2.0\\link\\sub", {u"C:\\Users\\user\\App\\2.0",  // not remembered
                                                    u"C:\\Users\\user\\App\\2.0\\link"}, true},
        {u"C:\\Users\\user", {}, false},
    };
    link_level = u"C:\\Users\\user\\App\\2.0\\link";
    for (const auto& w : walks) {
        looked_up.clear();
        EXPECT_EQ(links::link_on_the_way(levels, w.directory.c_str(), w.directory.size(), look_up), w.link)
            << narrow(w.directory);
        EXPECT_EQ(looked_up, w.looked_up) << narrow(w.directory);
    }
}

}  // namespace
