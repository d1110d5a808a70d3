// Directory creation over the fake platform.  Every case runs in fake::run,
// so known_directories starts empty each time.  The fake's scene has
// C:\Users\user\AppData\Local (the profile C:\Users\user is {HOME}).
#include "fsutil/directories.h"

#include "buildcfg/buildcfg.h"
#include "platform/fake/fake.h"
#include "dirspec/spec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

BuildConfig build_config = {u"{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2",
                            u"SORVAN", u"SORVAN Studio Setup", u"1.43.2.0", u"1.43.2.0",
                            u"1.43.2.0", nullptr, 0};

namespace {

const std::string LOCAL = "C:\\Users\\user\\AppData\\Local";

// The paths handed to CreateDirectoryW, in order.
std::vector<std::string> created() {
    std::vector<std::string> paths;
    for (const std::string& line : fake::state().log)
        if (line.rfind("CreateDirectoryW ", 0) == 0) paths.push_back(line.substr(17));
    return paths;
}

int count_of(const std::string& path) {
    int n = 0;
    for (const std::string& p : created()) n += p == path;
    return n;
}

std::u16string u16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

void set_target_path(const std::u16string& path) {
    for (std::size_t i = 0; i <= path.size(); ++i) target_path[i] = path.c_str()[i];
}

// The shipped spec, nothing yet below the local application-data folder, and
// a first file in a\b below the target directory.  The walk goes up while a
// level cannot be made and creates the rest top-down on the way back.  The
// product directory's parent exists, so it is made on the way up already:
// 2k - 1 calls for k missing levels.  Only when that first try is refused does
// the walk reach the application-data folder itself (ERROR_ALREADY_EXISTS,
// recorded) and make the product directory on the way down: 2k + 1 calls.
TEST(Directories, ShippedSpecWithABelowTheTargetIsCreatedTopDown) {
    const std::string product = LOCAL + "\\SORVAN-Studio-Setup";
    const std::string version = product + "\\1.43.2";
    const std::string a = version + "\\a", b = a + "\\b";
    struct Row {
        const char* what;
        int refused_call;  // the CreateDirectoryW call refused once, 0 for none
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {"seven calls", 0, {b, a, version, product, version, a, b}},
        {"nine calls", 4, {b, a, version, product, LOCAL, product, version, a, b}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        if (r.refused_call) fake::fail(fake::Call::CreateDirectoryW, r.refused_call,
                                       platform::ERROR_SHARING_VIOLATION);
        fake::Outcome o = fake::run([] {
            expand_spec(target_directory, build_config.spec, PATH_CHARS);
            make_full_path();
            std::u16string dir = target_directory;
            set_target_path(dir + u"\\a\\b\\first.dat");
            std::u16string before = target_path;
            ensure_target_parents();
            if (before != target_path) return 1;  // the caller's path stays as it was
            fake::state().log.push_back("-- later files");
            for (const char16* name : {u"\\a\\b\\second.dat", u"\\a\\third.dat", u"\\fourth.dat"}) {
                set_target_path(dir + name);
                ensure_target_parents();
            }
            return 0;
        });
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
        EXPECT_EQ(created(), r.calls);
        // Later files in those directories cost no system call at all.
        const auto& log = fake::state().log;
        auto later = std::find(log.begin(), log.end(), "-- later files");
        ASSERT_NE(later, log.end());
        EXPECT_EQ(later + 1, log.end());
        for (const std::string& d : {product, version, a, b}) {
            const fake::Node* n = fake::find(u16(d));
            EXPECT_TRUE(n && n->is_dir) << d;
        }
    }
}

TEST(Directories, HomeIsEntryZeroSoTheProfileIsNeverCreated) {
    fake::reset();
    // Take the profile away: were it handed to CreateDirectoryW, it would be made.
    for (auto it = fake::state().files.begin(); it != fake::state().files.end();)
        it = it->first.rfind(u"c:\\users\\user", 0) == 0 ? fake::state().files.erase(it) : ++it;
    fake::Outcome o = fake::run([] {
        // The very first call already finds {HOME} in the list.
        bool profile = ensure_directory(u"C:\\Users\\user");
        ensure_parent_directories(u"C:\\Users\\user\\new\\file.dat");
        return profile ? 0 : 1;
    });
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
    EXPECT_EQ(created(), (std::vector<std::string>{"C:\\Users\\user\\new", "C:\\Users\\user\\new"}));
    EXPECT_EQ(fake::find(u"C:\\Users\\user"), nullptr);
    const auto& log = fake::state().log;
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "SHGetFolderPathW 40");
}

TEST(Directories, ComparisonIsExactSoOtherCaseIsItsOwnEntry) {
    fake::reset();
    fake::Outcome o = fake::run([] {
        int ok = 0;
        for (const char16* p : {u"C:\\Users\\user\\AppData", u"C:\\users\\user\\appdata",
                                u"C:\\Users\\user\\AppData", u"C:\\users\\user\\appdata",
                                u"c:\\users\\USER", u"c:\\users\\USER"})
            ok += ensure_directory(p);
        return ok;
    });
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 6)) << fake::describe(o);
    EXPECT_EQ(created(), (std::vector<std::string>{"C:\\Users\\user\\AppData",
                                                   "C:\\users\\user\\appdata",
                                                   "c:\\users\\USER"}));
}

// Paths whose lengths differ by a multiple of 256 are looked up among the
// same entries, and each is still told apart.  Forgetting the list (as a
// host that runs the sequence again does) leaves nothing of it behind.
TEST(Directories, KnownDirectoriesAcrossLengthClassesAndAfterForgetting) {
    fake::reset();
    fake::add_dir(u"C:\\d");
    const std::u16string a = u"C:\\d\\a";
    const std::u16string b = a + std::u16string(256, u'b');
    const std::u16string c = a + std::u16string(512, u'c');
    fake::Outcome o = fake::run([&] {
        int ok = 0;
        for (int round = 0; round < 2; ++round) {
            for (const std::u16string* p : {&a, &b, &c, &b, &a, &c}) ok += ensure_directory(p->c_str());
            forget_known_directories();
        }
        return ok;
    });
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 12)) << fake::describe(o);
    // Once per round each: the second time within a round it is known.
    for (const std::u16string* p : {&a, &b, &c}) EXPECT_EQ(count_of(fake::narrow(*p)), 2);
}

// What the platform answers decides: an existing directory counts as made and
// is recorded; any other refusal is not, and is asked again next time.
TEST(Directories, OnlyConfirmedDirectoriesAreRecorded) {
    struct Row {
        std::uint32_t error;
        bool first_result;
        int calls;  // CreateDirectoryW calls for three requests of the same path
    };
    const Row rows[] = {
        {platform::ERROR_ALREADY_EXISTS, true, 1},
        {platform::ERROR_ACCESS_DENIED, false, 2},
        {platform::ERROR_PATH_NOT_FOUND, false, 2},
        {platform::ERROR_DISK_FULL, false, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        fake::reset();
        fake::fail(fake::Call::CreateDirectoryW, 1, r.error);
        fake::Outcome o = fake::run([] {
            int results = 0;
            for (int i = 0; i < 3; ++i) results = results << 1 | int(ensure_directory(u"C:\\new"));
            return results;
        });
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
        EXPECT_EQ(o.status, (r.first_result ? 4 : 0) | 3);
        EXPECT_EQ(count_of("C:\\new"), r.calls);
    }
}

TEST(Directories, DriveAndRootlessPathsAreNeverHandedOver) {
    struct Row {
        const char* what;
        std::u16string path;
        bool seeds;  // ensure_directory is reached, which seeds {HOME}
    };
    const Row rows[] = {
        {"no backslash", u"file.dat", false},
        {"backslash first only", u"\\file.dat", false},
        {"empty", u"", false},
        {"in a drive root", u"C:\\file.dat", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        std::u16string path = r.path;
        fake::Outcome o = fake::run([&] {
            set_target_path(path);
            ensure_target_parents();
            return 0;
        });
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
        if (r.seeds)
            EXPECT_EQ(fake::state().log, (std::vector<std::string>{"SHGetFolderPathW 40"}));
        else
            EXPECT_EQ(fake::state().log, std::vector<std::string>{});
    }
    fake::reset();
    fake::Outcome o = fake::run([] { return int(ensure_directory(u"Z:")); });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 1)) << fake::describe(o);
    EXPECT_EQ(created(), std::vector<std::string>{});
}

TEST(Directories, AfterFullListNothingMoreIsRecorded) {
    fake::reset();
    fake::add_dir(u"C:\\d");
    fake::Outcome o = fake::run([] {
        // {HOME} and 1023 more fill the list.
        for (int i = 0; i < KNOWN_DIRECTORIES_MAX - 1; ++i)
            if (!ensure_directory(u16("C:\\d\\a" + std::to_string(i)).c_str())) return 1;
        fake::state().log.push_back("-- full");
        ensure_directory(u"C:\\d\\a1022");  // the last one recorded
        ensure_directory(u"C:\\d\\extra");
        ensure_directory(u"C:\\d\\extra");
        ensure_directory(u"C:\\Users\\user");
        return 0;
    });
    ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
    const auto& log = fake::state().log;
    auto full = std::find(log.begin(), log.end(), "-- full");
    ASSERT_NE(full, log.end());
    EXPECT_EQ(full - log.begin(), 1 + 1023);  // seeding, then one call each
    EXPECT_EQ(std::vector<std::string>(full + 1, log.end()),
              (std::vector<std::string>{"CreateDirectoryW C:\\d\\extra",
                                        "CreateDirectoryW C:\\d\\extra"}));
    EXPECT_TRUE(fake::find(u"C:\\d\\extra"));
}

TEST(Directories, CopyThatCannotBeMadeIsNotRecorded) {
    struct Row {
        const char* what;
        int failing_copy;  // 1: the copy of {HOME}; 2: the first directory's
        bool persistent;
        std::vector<std::string> log;
    };
    const std::string seed = "SHGetFolderPathW 40", make = "CreateDirectoryW C:\\new";
    // The five requests: C:\new, the profile, C:\new, C:\new, the profile.
    const Row rows[] = {
        {"the directory's copy", 2, false, {seed, make, make}},
        // The list stays empty, so the next call seeds again.
        {"the copy of {HOME}", 1, false, {seed, make, seed, make}},
        // Nothing is ever recorded; the profile is still never handed over.
        {"every copy", 1, true, {seed, make, seed, seed, make, seed, make, seed}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fake::reset();
        fake::fail(fake::Call::_wcsdup, r.failing_copy, platform::ERROR_NOT_ENOUGH_MEMORY,
                   r.persistent);
        fake::Outcome o = fake::run([] {
            int ok = 0;
            for (const char16* p : {u"C:\\new", u"C:\\Users\\user", u"C:\\new", u"C:\\new",
                                    u"C:\\Users\\user"})
                ok += ensure_directory(p);
            return ok;
        });
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 5)) << fake::describe(o);
        EXPECT_EQ(fake::state().log, r.log);
    }
}

TEST(Directories, HomeThatCannotBeExpandedEndsTheRunAtTheFirstCall) {
    fake::reset();
    fake::fail(fake::Call::SHGetFolderPathW, 1, 0);
    fake::Outcome o = fake::run([] {
        set_target_path(u"C:\\Users\\user\\AppData\\Local\\x\\file.dat");
        ensure_target_parents();
        return 0;
    });
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    EXPECT_EQ(fake::state().err, "Error, couldn't runtime expand spec '{HOME}'.\n");
    EXPECT_EQ(fake::state().out, "");
    EXPECT_EQ(created(), std::vector<std::string>{});
}

TEST(Directories, PathOfPathCharsUnitsAborts) {
    fake::reset();
    fake::Outcome o = fake::run([] {
        std::u16string path = u"C:\\" + std::u16string(PATH_CHARS - 3, u'x');
        ensure_parent_directories(path.c_str());
        return 0;
    });
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    EXPECT_EQ(created(), std::vector<std::string>{});
}

// The deepest path that fits PATH_CHARS: 2045 directory levels below C:.  A
// walk that kept a frame and a path copy per level would run out of stack.
// When creating, the list is filled first with short unrelated entries: every
// level is still created, none is recorded, and comparisons stay short.
TEST(Directories, DeepestPathThatFits) {
    std::u16string path = u"C:";
    for (int i = 0; i < 2046; ++i) path += u"\\a";
    path += u"b";
    ASSERT_EQ(path.size(), PATH_CHARS - 1);
    std::vector<std::string> levels;  // levels[0] = C:\a ... levels[2044] = the parent
    std::string level = "C:";
    for (int i = 0; i < 2045; ++i) levels.push_back(level += "\\a");

    struct Row {
        const char* what;
        bool refused;
    };
    for (Row r : {Row{"created", false}, Row{"refused", true}}) {
        SCOPED_TRACE(r.what);
        fake::reset();
        fake::add_dir(u"C:\\d");
        fake::Outcome o = fake::run([&] {
            if (!r.refused)
                for (int i = 0; i < KNOWN_DIRECTORIES_MAX - 1; ++i)
                    ensure_directory(u16("C:\\d\\" + std::to_string(i)).c_str());
            else
                fake::fail(fake::Call::CreateDirectoryW, 1, platform::ERROR_ACCESS_DENIED, true);
            fake::state().log.clear();
            set_target_path(path);
            ensure_target_parents();
            return 0;
        });
        ASSERT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << fake::describe(o);
        // Up from the parent to the first level that can be made (C:\a when
        // creating; none, up to the drive, when refused), then down again.
        std::vector<std::string> expected;
        std::size_t top = r.refused ? 2045 : 2044;  // levels refused on the way up
        for (std::size_t i = 0; i < top; ++i) expected.push_back(levels[2044 - i]);
        if (!r.refused) expected.push_back(levels[0]);
        for (std::size_t i = top; i > 0; --i) expected.push_back(levels[2045 - i]);
        std::vector<std::string> got = created();
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
        EXPECT_EQ(fake::find(u16(levels.back())) != nullptr, !r.refused);
    }
}

}  // namespace
