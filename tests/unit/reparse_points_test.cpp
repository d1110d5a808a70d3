// Reparse points below the target directory, over the fake platform, which
// applies the win32 layer's rules to its own file system: a link (a symbolic
// link, a junction, a mount point) below the user's folders is refused like a
// directory that cannot be made, and nothing is read or written through it;
// any other reparse point (a file compact /exe made, a deduplicated file, a
// cloud placeholder) is an ordinary file or directory.  The core's calls are
// the same as for a directory that the platform refuses.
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

const std::u16string LOCAL = u"C:\\Users\\user\\AppData\\Local";
const std::u16string APP = LOCAL + u"\\App";
const std::u16string TARGET = APP + u"\\1.0";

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
    std::u16string path;         // below TARGET; "" is TARGET itself, "..." one level up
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
};

std::u16string at(const std::u16string& path) {
    if (path == u"...") return APP;
    if (path == u"....") return LOCAL;
    return path.empty() ? TARGET : in_target(path);
}

void check(const Row& r) {
    fake::reset();
    for (const Entry& e : r.scene) {
        if (e.dir)
            fake::add_dir(at(e.path));
        else
            fake::add_file(at(e.path), e.contents);
        if (e.tag) fake::set_reparse_tag(at(e.path), e.tag);
    }
    if (r.refused_call)
        fake::fail(fake::Call::CreateDirectoryW, r.refused_call, platform::ERROR_SHARING_VIOLATION);
    std::string data = records::attached(records::frame(records::sequence(r.records)));
    records::use(data);
    fake::Outcome o = fake::run(unpack_into_target);

    std::vector<std::string> mkdirs;
    for (const std::u16string& d : r.mkdirs) mkdirs.push_back(narrow(d));
    EXPECT_EQ(calls_of("CreateDirectoryW "), mkdirs);
    if (r.status == 0) {
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o) << fake::state().err;
        for (const records::Record& rec : r.records) {
            const fake::Node* n = fake::find(in_target(rec.name));
            ASSERT_TRUE(n) << narrow(rec.name);
            EXPECT_EQ(n->data, rec.contents) << narrow(rec.name);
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
        // A file that is a link: refused, never written through.
        {"a record's file a symbolic link",
         {{u"...", true, 0, ""}, {u"", true, 0, ""}, {u"app.exe", false, SYMLINK, ""}},
         2, u"app.exe", {T}},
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
