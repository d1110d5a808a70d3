// The record of an unpack, the lock of its directory, pruning and the removal
// of earlier versions, over the fake platform: which calls a start makes and
// in what order, what goes and what stays, and that nothing of it changes
// how a start ends.  A launcher without settings (the shipped build) makes
// none of these calls.
#include "launcher/launcher.h"
#include "payload/record.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

BuildConfig build_config = {u"C:\\Cache\\tool\\app-2.0", u"Acme", u"tool", u"2.0", u"2.0", u"2.0", nullptr, 0};

namespace {

const std::u16string cache = u"C:\\Cache\\tool";
const std::u16string target = cache + u"\\app-2.0";
const std::u16string record_path = target + u"\\.satchel-record";
const std::u16string lock_path = target + u"\\.satchel-lock";

std::uint8_t identity_a[STAMP_IDENTITY_SIZE] = {1, 2, 3};
std::uint8_t identity_b[STAMP_IDENTITY_SIZE] = {4, 5, 6};

// The calls a start makes for its record, its lock and what it removes, and
// its child's start, in order.
std::vector<std::string> prune_calls() {
    std::vector<std::string> out;
    for (const std::string& line : fake::state().log) {
        if (line.rfind("CreateProcessW", 0) == 0) {
            out.push_back("CreateProcessW");
            continue;
        }
        for (const char* prefix : {"open_lock_file", "LockFileEx", "ReadFile", "MoveFileExW", "list_directory",
                                   "remove_entry", "CloseHandle lock"})
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        if (line.rfind("CreateFileW", 0) == 0 && line.find(".satchel-record") != std::string::npos)
            out.push_back(line.substr(0, line.find(" access")));
    }
    return out;
}

// The head's checksum of a record made right again after a change to it.
void fix_head_crc(std::string& r) {
    std::size_t at = 48;
    for (int text = 0; text < 3; ++text)
        at += 2 + 2 * (std::size_t(std::uint8_t(r[at])) | std::size_t(std::uint8_t(r[at + 1])) << 8);
    std::uint32_t crc = records::reference_crc32(r.substr(0, at));
    for (int i = 0; i < 4; ++i) r[at + std::size_t(i)] = char(crc >> (8 * i));
}

bool has(const std::u16string& path) { return fake::find(path) != nullptr; }

class Prune : public ::testing::Test {
protected:
    std::vector<std::string> data;  // every payload used, kept for the runs
    void SetUp() override {
        fake::reset();
        fake::add_dir(u"C:\\Cache");
        build_config.spec = u"C:\\Cache\\tool\\app-2.0";
        build_config.product = u"tool";
        build_config.company = u"Acme";
        build_config.version = u"2.0";
        build_config.options = SETTING_PRUNE;
        build_config.keep_versions = 2;
        build_config.identity = identity_a;
        build_config.stamp_identity = nullptr;
        fake::state().child_exit_code = 7;
    }
    void TearDown() override {
        build_config.options = 0;
        build_config.keep_versions = 0;
        build_config.identity = nullptr;
        build_config.stamp_identity = nullptr;
    }
    void payload(const std::vector<records::Record>& files, const std::uint8_t* identity) {
        data.push_back(records::attached(records::frame(records::sequence(files))));
        records::use(data.back());
        build_config.identity = identity;
    }
    fake::Outcome start() {
        fake::state().log.clear();
        fake::state().children.clear();
        return fake::run([] { return int(run_launcher()); });
    }
    void expect_child_ran(const fake::Outcome& o) {
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
        EXPECT_EQ(o.status, 7);
        ASSERT_EQ(fake::state().children.size(), 1u);
        EXPECT_EQ(fake::state().out + fake::state().err, "");
    }
    // A version of the product, unpacked by a start of its own, its record
    // written when the fake's clock reads later than every earlier one's.
    void unpack_version(const std::u16string& version, const std::uint8_t* identity) {
        std::u16string spec = cache + u"\\app-" + version;
        static std::vector<std::u16string> specs, versions;
        specs.push_back(spec);
        versions.push_back(version);
        build_config.spec = specs.back().c_str();
        build_config.version = versions.back().c_str();
        payload({{u"tool.exe", "program " + fake::narrow(version)}, {u"data.txt", "data"}}, identity);
        expect_child_ran(start());
        build_config.spec = u"C:\\Cache\\tool\\app-2.0";
        build_config.version = u"2.0";
    }
};

TEST_F(Prune, TheFirstStartLocksReadsUnpacksStartsTheChildThenWritesItsRecord) {
    payload({{u"tool.exe", "program"}, {u"plugins\\a.dll", "a"}}, identity_a);
    expect_child_ran(start());
    const std::vector<std::string> expected = {
        "open_lock_file " + fake::narrow(lock_path),  // the directory is not there yet
        "open_lock_file " + fake::narrow(lock_path),
        "LockFileEx shared",
        "CreateFileW " + fake::narrow(record_path),
        "CreateProcessW",
        "list_directory C:\\Cache\\tool | ",
        "CreateFileW " + fake::narrow(record_path) + ".new",
        "MoveFileExW " + fake::narrow(record_path) + ".new -> " + fake::narrow(record_path),
    };
    EXPECT_EQ(prune_calls(), expected);
    EXPECT_TRUE(has(record_path));
    EXPECT_TRUE(has(lock_path));
    EXPECT_FALSE(has(record_path + u".new"));

    // The next start of the same payload: the lock, one read of the record's
    // head, and nothing written, listed or removed.
    expect_child_ran(start());
    const std::vector<std::string> warm = {
        "open_lock_file " + fake::narrow(lock_path),
        "LockFileEx shared",
        "CreateFileW " + fake::narrow(record_path),
        "ReadFile " + std::to_string(fake::find(record_path)->data.size()),
        "CreateProcessW",
    };
    EXPECT_EQ(prune_calls(), warm);
    // The lock is never closed before the launcher ends: the child inherits it.
    EXPECT_EQ(std::count(fake::state().log.begin(), fake::state().log.end(), "CloseHandle lock"), 0);
}

TEST_F(Prune, WithoutSettingsNoneOfItRuns) {
    payload({{u"tool.exe", "program"}, {u"old.txt", "old"}}, identity_a);
    expect_child_ran(start());
    for (auto [options, keep] : {std::pair<std::uint32_t, std::uint32_t>{0, 0}, {SETTING_ERROR_WINDOW, 0}}) {
        build_config.options = options;
        build_config.keep_versions = keep;
        payload({{u"tool.exe", "program"}}, identity_b);
        expect_child_ran(start());
        for (const std::string& line : fake::state().log)
            for (const char* call : {"open_lock_file", "LockFileEx", "ReadFile", "MoveFileExW", "list_directory",
                                     "remove_entry"})
                EXPECT_NE(line.rfind(call, 0), 0u) << line;
        for (const std::string& line : fake::state().log) EXPECT_EQ(line.find(".satchel-"), std::string::npos) << line;
        EXPECT_TRUE(has(target + u"\\old.txt"));
    }
    // Without an identity (a build configuration of old) neither.
    build_config.options = SETTING_PRUNE;
    build_config.keep_versions = 2;
    build_config.identity = nullptr;
    records::use(data.back());
    expect_child_ran(start());
    for (const std::string& line : fake::state().log) EXPECT_EQ(line.find(".satchel-"), std::string::npos) << line;
}

TEST_F(Prune, ARebuildWithoutAFileRemovesItAndTheDirectoriesItLeavesEmptyButNothingElse) {
    payload({{u"tool.exe", "program"},
             {u"plugins\\a.dll", "a"},
             {u"plugins\\b.dll", "b"},
             {u"gone\\deep\\x.txt", "x"},
             {u"Readme.txt", "r"}},
            identity_a);
    expect_child_ran(start());
    fake::add_file(target + u"\\plugins\\settings.ini", "the application's own");
    fake::add_file(target + u"\\cache.db", "the application's own");

    payload({{u"tool.exe", "program"}, {u"plugins\\a.dll", "a"}, {u"README.TXT", "r"}}, identity_b);
    const std::size_t recorded = fake::find(record_path)->data.size();
    expect_child_ran(start());
    const std::vector<std::string> expected = {
        "open_lock_file " + fake::narrow(lock_path),
        "LockFileEx shared",
        "CreateFileW " + fake::narrow(record_path),
        "ReadFile " + std::to_string(recorded),
        "LockFileEx exclusive",
        // In the order of the names: a directory's go together, then it.
        "remove_entry " + fake::narrow(target) + " | gone\\deep\\x.txt",
        "remove_entry " + fake::narrow(target) + " | gone\\deep (directory)",
        "remove_entry " + fake::narrow(target) + " | gone (directory)",
        "remove_entry " + fake::narrow(target) + " | plugins\\b.dll",
        "remove_entry " + fake::narrow(target) + " | plugins (directory)",
        "LockFileEx shared",
        "CreateProcessW",
        "list_directory C:\\Cache\\tool | ",
        "CreateFileW " + fake::narrow(record_path) + ".new",
        "MoveFileExW " + fake::narrow(record_path) + ".new -> " + fake::narrow(record_path),
    };
    EXPECT_EQ(prune_calls(), expected);
    EXPECT_FALSE(has(target + u"\\plugins\\b.dll"));
    EXPECT_FALSE(has(target + u"\\gone"));
    EXPECT_TRUE(has(target + u"\\plugins\\a.dll"));
    EXPECT_TRUE(has(target + u"\\plugins\\settings.ini"));
    EXPECT_TRUE(has(target + u"\\cache.db"));
    // The same name in other letters is the same file where names are so
    // compared (the fake's file system, as Windows).
    EXPECT_TRUE(has(target + u"\\readme.txt"));

    // And the next start of it touches nothing.
    expect_child_ran(start());
    for (const std::string& line : prune_calls()) {
        EXPECT_EQ(line.rfind("remove_entry", 0), std::string::npos) << line;
        EXPECT_EQ(line.rfind("MoveFileExW", 0), std::string::npos) << line;
    }
}

TEST_F(Prune, AnOldEntryInTheWayOfANewOneGoesBeforeTheNewOneIsWritten) {
    payload({{u"tool.exe", "program"}, {u"plugins", "a file"}, {u"lib\\x.so", "x"}, {u"lib\\sub\\y.so", "y"}},
            identity_a);
    expect_child_ran(start());
    payload({{u"tool.exe", "program"}, {u"plugins\\a.dll", "a"}, {u"lib", "a file now"}}, identity_b);
    expect_child_ran(start());
    EXPECT_TRUE(fake::find(target + u"\\plugins")->is_dir);
    EXPECT_EQ(fake::find(target + u"\\plugins\\a.dll")->data, "a");
    EXPECT_EQ(fake::find(target + u"\\lib")->data, "a file now");
    // Each removed before the file that needed its place was written.
    const auto& log = fake::state().log;
    auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line) - log.begin(); };
    const std::string t = fake::narrow(target);
    EXPECT_LT(at("remove_entry " + t + " | plugins"), at("CreateDirectoryW " + t + "\\plugins"));
    EXPECT_LT(at("remove_entry " + t + " | lib (directory)"),
              at("CreateFileW " + t + "\\lib access=0x40000000 share=2 disposition=2 attributes=0x0"));
    EXPECT_LT(at("remove_entry " + t + " | lib\\sub (directory)"), at("remove_entry " + t + " | lib (directory)"));

    // A directory in the way that holds a file of the application's stays,
    // and the start ends as a start that cannot write its file does.
    payload({{u"tool.exe", "program"}, {u"plugins\\a.dll", "a"}, {u"lib\\z.so", "z"}}, identity_a);
    expect_child_ran(start());
    fake::add_file(target + u"\\lib\\mine", "the application's own");
    payload({{u"tool.exe", "program"}, {u"plugins\\a.dll", "a"}, {u"lib", "a file now"}}, identity_b);
    fake::Outcome o = start();
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().err, "Error, failed to open '" + t + "\\lib' for writing.\n");
    EXPECT_TRUE(has(target + u"\\lib\\mine"));
}

TEST_F(Prune, WhileAnotherStartHoldsTheLockNothingIsRemovedOrWrittenUntilALaterStart) {
    payload({{u"tool.exe", "program"}, {u"old.txt", "old"}}, identity_a);
    expect_child_ran(start());
    std::string first_record = fake::find(record_path)->data;
    payload({{u"tool.exe", "program"}}, identity_b);
    fake::state().locks_elsewhere[fake::fold(lock_path)] = 1;
    expect_child_ran(start());
    EXPECT_TRUE(has(target + u"\\old.txt"));
    EXPECT_EQ(fake::find(record_path)->data, first_record);
    for (const std::string& line : prune_calls()) EXPECT_EQ(line.rfind("list_directory", 0), std::string::npos);

    fake::state().locks_elsewhere.clear();
    expect_child_ran(start());
    EXPECT_FALSE(has(target + u"\\old.txt"));
    EXPECT_NE(fake::find(record_path)->data, first_record);
}

TEST_F(Prune, AStartEndedWhilePruningLeavesTheOldRecordAndTheNextOneFinishes) {
    std::vector<records::Record> files = {{u"tool.exe", "program"}};
    for (int i = 0; i < 6; ++i) files.push_back({u"old\\f" + std::u16string(1, char16_t(u'0' + i)), "x"});
    payload(files, identity_a);
    expect_child_ran(start());
    std::string first_record = fake::find(record_path)->data;
    payload({{u"tool.exe", "program"}}, identity_b);
    fake::on_call(fake::Call::remove_entry, [] {
        if (fake::calls_made(fake::Call::remove_entry) == 3) platform::exit(9);
    });
    fake::Outcome killed = start();
    ASSERT_TRUE(killed.ended_by(fake::Outcome::Exited, 9)) << fake::describe(killed);
    fake::on_call(fake::Call::remove_entry, nullptr);
    EXPECT_FALSE(has(target + u"\\old\\f0"));
    EXPECT_TRUE(has(target + u"\\old\\f5"));
    EXPECT_EQ(fake::find(record_path)->data, first_record);

    expect_child_ran(start());
    EXPECT_FALSE(has(target + u"\\old"));
    EXPECT_NE(fake::find(record_path)->data, first_record);
}

TEST_F(Prune, ARecordThatDoesNotCheckIsNoneAndNothingIsRemoved) {
    struct Case {
        const char* what;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"another magic", [](std::string& r) { r[7] = '9'; }},
        {"a damaged head", [](std::string& r) { r[60] ^= 1; }},
        {"a damaged name", [](std::string& r) { r[r.size() - 8] ^= 1; }},
        {"cut short", [](std::string& r) { r.resize(r.size() - 3); }},
        {"longer than it says", [](std::string& r) { r += "x"; }},
        {"empty", [](std::string& r) { r.clear(); }},
        {"a size beyond the bound",
         [](std::string& r) {
             std::uint32_t big = std::uint32_t(RECORD_BYTES_MAX + 1);
             for (int i = 0; i < 4; ++i) r[8 + std::size_t(i)] = char(big >> (8 * i));
             fix_head_crc(r);
         }},
        {"a size short of its names",
         [](std::string& r) {
             r[8] = char(r[8] - 2);
             fix_head_crc(r);
         }},
        {"one name more than it holds",
         [](std::string& r) {
             r[12] = char(r[12] + 1);
             fix_head_crc(r);
         }},
        {"a text longer than the head",
         [](std::string& r) {
             r[48] = char(0xFF);
             r[49] = char(0x7F);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        payload({{u"tool.exe", "program"}, {u"old.txt", "old"}}, identity_a);
        expect_child_ran(start());
        c.damage(const_cast<fake::Node*>(fake::find(record_path))->data);
        payload({{u"tool.exe", "program"}}, identity_b);
        expect_child_ran(start());
        EXPECT_TRUE(has(target + u"\\old.txt"));
        for (const std::string& line : prune_calls()) EXPECT_EQ(line.rfind("remove_entry", 0), std::string::npos);
        // A record of this unpack now.
        expect_child_ran(start());
        EXPECT_EQ(prune_calls().size(), 5u);
    }
}

TEST_F(Prune, ANameThatLeadsOutsideMakesTheRecordNone) {
    fake::add_dir(cache);
    fake::add_file(cache + u"\\x.txt", "outside");
    // Unpacking refuses such a record outright; a record that names it is made
    // by hand from one that names "aa\x.txt".
    payload({{u"tool.exe", "program"}, {u"aa\\x.txt", "x"}}, identity_a);
    expect_child_ran(start());
    std::string& r = const_cast<fake::Node*>(fake::find(record_path))->data;
    std::size_t at = r.find(std::string("a\0a\0\\\0x\0", 8));
    ASSERT_NE(at, std::string::npos);
    r[at] = r[at + 2] = '.';
    // The record's checksum made right again: only the name is wrong.
    std::uint32_t crc = records::reference_crc32(r.substr(0, r.size() - 4));
    for (int i = 0; i < 4; ++i) r[r.size() - 4 + std::size_t(i)] = char(crc >> (8 * i));
    payload({{u"tool.exe", "program"}}, identity_b);
    expect_child_ran(start());
    EXPECT_TRUE(has(cache + u"\\x.txt"));
    EXPECT_TRUE(has(target + u"\\aa\\x.txt"));
}

TEST_F(Prune, OnlyWhatIsTheUsersAndNoLinkIsRemoved) {
    payload({{u"tool.exe", "program"}, {u"theirs.txt", "t"}, {u"linked\\x.txt", "x"}, {u"link.txt", "l"}}, identity_a);
    expect_child_ran(start());
    const_cast<fake::Node*>(fake::find(target + u"\\theirs.txt"))->foreign = true;
    // linked is now a junction: what lies below it is not removed through it.
    fake::set_reparse_tag(target + u"\\linked", 0xA0000003u);
    // link.txt is now a symbolic link: removed as itself.
    fake::set_reparse_tag(target + u"\\link.txt", 0xA000000Cu);
    payload({{u"tool.exe", "program"}}, identity_b);
    expect_child_ran(start());
    EXPECT_TRUE(has(target + u"\\theirs.txt"));
    EXPECT_TRUE(has(target + u"\\linked\\x.txt"));
    EXPECT_FALSE(has(target + u"\\link.txt"));
}

// Every call of the record, the lock and the removals failing in turn, once
// and from then on (with an error that does not say "not there" or "not
// yours"): the start ends as ever, and a later start puts everything right.
TEST_F(Prune, NoFaultOfTheRecordTheLockOrARemovalChangesHowAStartEnds) {
    const std::vector<fake::Call> mask = {fake::Call::ReadFile,       fake::Call::MoveFileExW,
                                          fake::Call::open_lock_file, fake::Call::LockFileEx,
                                          fake::Call::list_directory, fake::Call::remove_entry};
    int fired = 1;
    for (int nth = 1; fired > 0; ++nth) {
        for (bool persistent : {false, true}) {
            SCOPED_TRACE(std::to_string(nth) + (persistent ? " on" : " once"));
            SetUp();
            build_config.keep_versions = 1;
            unpack_version(u"1.0", identity_b);
            payload({{u"tool.exe", "program"}, {u"old.txt", "old"}}, identity_a);
            expect_child_ran(start());
            unpack_version(u"1.0", identity_b);
            payload({{u"tool.exe", "program"}}, identity_b);
            fake::fail_any(nth, platform::ERROR_SHARING_VIOLATION, persistent, mask);
            expect_child_ran(start());
            fired = fake::faults_fired();
            fake::fail_any(0, 0, false, mask);
            EXPECT_TRUE(has(target + u"\\tool.exe"));
            // A later start without faults leaves the directory as it should be.
            expect_child_ran(start());
            EXPECT_FALSE(has(target + u"\\old.txt"));
            EXPECT_TRUE(has(record_path));
        }
        ASSERT_LT(nth, 60);
        if (fired == 0) RecordProperty("calls_swept", nth - 1);
    }
}

TEST_F(Prune, TheUnpacksOfEarlierVersionsGoOnceTheChildRunsButTheNewestOtherOne) {
    build_config.keep_versions = 2;
    unpack_version(u"1.0", identity_b);
    unpack_version(u"1.1", identity_b);
    unpack_version(u"1.2", identity_b);
    // 1.2's first start kept 1.1 and removed 1.0.
    EXPECT_FALSE(has(cache + u"\\app-1.0"));
    EXPECT_TRUE(has(cache + u"\\app-1.1"));
    build_config.keep_versions = 20;
    unpack_version(u"1.0", identity_b);
    fake::add_file(cache + u"\\app-1.1\\written by the application.txt", "");
    // Not unpacks of this product: another product's, none of ours, a link,
    // one with a file that is not the user's.
    build_config.product = u"other";
    unpack_version(u"0.9", identity_b);
    build_config.product = u"tool";
    fake::add_dir(cache + u"\\app-mine");
    fake::add_file(cache + u"\\app-mine\\notes.txt", "");
    fake::add_dir(cache + u"\\app-junction");
    fake::set_reparse_tag(cache + u"\\app-junction", 0xA0000003u);
    build_config.company = u"Acme";
    unpack_version(u"0.8", identity_b);  // written last: kept
    unpack_version(u"0.7", identity_b);
    const_cast<fake::Node*>(fake::find(cache + u"\\app-0.8\\data.txt"))->foreign = true;
    fake::add_dir(cache + u"\\1.0.0.0");  // the old default form
    fake::add_file(cache + u"\\1.0.0.0\\tool.exe", "");

    build_config.keep_versions = 2;
    payload({{u"tool.exe", "program"}}, identity_a);
    expect_child_ran(start());
    // Kept: this one, the newest other (0.7), and what is not ours.
    EXPECT_TRUE(has(target + u"\\tool.exe"));
    EXPECT_TRUE(has(cache + u"\\app-0.7\\tool.exe"));
    EXPECT_FALSE(has(cache + u"\\app-1.0"));
    EXPECT_FALSE(has(cache + u"\\app-1.1"));
    EXPECT_FALSE(has(cache + u"\\app-1.2"));
    EXPECT_TRUE(has(cache + u"\\app-0.9\\.satchel-record"));  // another product's
    EXPECT_TRUE(has(cache + u"\\app-mine\\notes.txt"));
    EXPECT_TRUE(has(cache + u"\\app-junction"));
    EXPECT_TRUE(has(cache + u"\\1.0.0.0\\tool.exe"));
    // 0.8 holds a file that is not the user's: left whole.
    EXPECT_TRUE(has(cache + u"\\app-0.8\\tool.exe"));
    EXPECT_TRUE(has(cache + u"\\app-0.8\\.satchel-record"));
    // The removal of each: its lock, exclusively, before anything of it; its
    // record and lock last.
    std::vector<std::string> calls = prune_calls();
    const std::string v11 = fake::narrow(cache) + " | app-1.1";
    auto at = [&](const std::string& line) { return std::find(calls.begin(), calls.end(), line) - calls.begin(); };
    std::ptrdiff_t lock = at("open_lock_file " + fake::narrow(cache) + "\\app-1.1\\.satchel-lock for removal");
    EXPECT_LT(lock, at("remove_entry " + v11 + "\\tool.exe"));
    EXPECT_LT(at("remove_entry " + v11 + "\\tool.exe"), at("remove_entry " + v11 + "\\.satchel-record"));
    EXPECT_LT(at("remove_entry " + v11 + "\\.satchel-record"), at("remove_entry " + v11 + "\\.satchel-lock"));
    EXPECT_LT(at("remove_entry " + v11 + "\\.satchel-lock"), at("remove_entry " + v11 + " (directory)"));
    EXPECT_LT(at("CreateProcessW"), lock);
    EXPECT_LT(lock, at("MoveFileExW " + fake::narrow(record_path) + ".new -> " + fake::narrow(record_path)));

    // A later start of the same launcher scans nothing.
    expect_child_ran(start());
    for (const std::string& line : prune_calls()) EXPECT_EQ(line.rfind("list_directory", 0), std::string::npos);
}

TEST_F(Prune, AnUnpackThatAProgramRunsFromStaysForALaterStart) {
    unpack_version(u"1.0", identity_b);
    unpack_version(u"1.1", identity_b);
    fake::state().locks_elsewhere[fake::fold(cache + u"\\app-1.0\\.satchel-lock")] = 1;
    payload({{u"tool.exe", "program"}}, identity_a);
    expect_child_ran(start());
    EXPECT_TRUE(has(cache + u"\\app-1.0\\tool.exe"));
    EXPECT_TRUE(has(cache + u"\\app-1.1\\tool.exe"));
    // Once nothing runs from it, the next start that writes a record removes it.
    fake::state().locks_elsewhere.clear();
    payload({{u"tool.exe", "program 2"}}, identity_b);
    expect_child_ran(start());
    EXPECT_FALSE(has(cache + u"\\app-1.0"));
    EXPECT_TRUE(has(cache + u"\\app-1.1\\tool.exe"));
}

TEST_F(Prune, AStartEndedWhileRemovingAVersionLeavesItFoundByTheNextStart) {
    unpack_version(u"1.0", identity_b);
    for (int i = 0; i < 5; ++i) fake::add_file(cache + u"\\app-1.0\\made" + std::u16string(1, char16_t(u'0' + i)), "");
    unpack_version(u"1.1", identity_b);
    build_config.keep_versions = 1;
    payload({{u"tool.exe", "program"}}, identity_a);
    fake::on_call(fake::Call::remove_entry, [] {
        if (fake::calls_made(fake::Call::remove_entry) == 8) platform::exit(9);
    });
    // Ended while it removed what the application made in 1.0 (1.1, the
    // newest, goes first: its two files, record, lock and directory).
    fake::Outcome killed = start();
    ASSERT_TRUE(killed.ended_by(fake::Outcome::Exited, 9)) << fake::describe(killed);
    fake::on_call(fake::Call::remove_entry, nullptr);
    EXPECT_FALSE(has(cache + u"\\app-1.1"));
    EXPECT_TRUE(has(cache + u"\\app-1.0\\.satchel-record"));
    EXPECT_FALSE(has(cache + u"\\app-1.0\\data.txt"));
    EXPECT_FALSE(has(record_path));

    // The next start of the same launcher: no record of its own yet, so it
    // looks at the versions again.
    expect_child_ran(start());
    EXPECT_FALSE(has(cache + u"\\app-1.0"));
    EXPECT_FALSE(has(cache + u"\\app-1.1"));
    EXPECT_TRUE(has(record_path));
}

TEST_F(Prune, OnlyATargetDirectoryNamedAppDashHasVersionsBesideIt) {
    unpack_version(u"1.0", identity_b);
    unpack_version(u"1.1", identity_b);
    build_config.spec = u"C:\\Cache\\tool\\current";
    payload({{u"tool.exe", "program"}}, identity_a);
    expect_child_ran(start());
    EXPECT_TRUE(has(u"C:\\Cache\\tool\\current\\.satchel-record"));
    for (const std::string& line : prune_calls()) EXPECT_EQ(line.rfind("list_directory", 0), std::string::npos);
    EXPECT_TRUE(has(cache + u"\\app-1.0\\tool.exe"));
}

TEST_F(Prune, AStampVouchesOnlyForAStartWhoseRecordIsItsOwn) {
    auto decoded = [] {
        const auto& log = fake::state().log;
        return std::find(log.begin(), log.end(), "malloc 131072") != log.end();
    };
    build_config.stamp_identity = identity_a;
    payload({{u"tool.exe", "program"}, {u"old.txt", "old"}}, identity_a);
    expect_child_ran(start());
    expect_child_ran(start());
    EXPECT_FALSE(decoded());
    // The record another's (as a start killed before its own record leaves
    // it): the stamp is not enough, the start unpacks and records.
    std::string& r = const_cast<fake::Node*>(fake::find(record_path))->data;
    r[20] ^= 1;  // another identity
    fix_head_crc(r);
    expect_child_ran(start());
    EXPECT_TRUE(decoded());
    expect_child_ran(start());
    EXPECT_FALSE(decoded());
}

TEST_F(Prune, ALockFileRemovedWhileWaitingForItIsOpenedAgain) {
    payload({{u"tool.exe", "program"}}, identity_a);
    expect_child_ran(start());
    // Another launcher removes the directory while this one waits for the lock.
    fake::on_call(fake::Call::LockFileEx, [] {
        if (fake::calls_made(fake::Call::LockFileEx) != 1) return;
        for (auto it = fake::state().files.begin(); it != fake::state().files.end();)
            it = it->first.rfind(fake::fold(target), 0) == 0 ? fake::state().files.erase(it) : std::next(it);
    });
    expect_child_ran(start());
    fake::on_call(fake::Call::LockFileEx, nullptr);
    const std::vector<std::string> head = {"open_lock_file " + fake::narrow(lock_path), "LockFileEx shared",
                                           "CloseHandle lock", "open_lock_file " + fake::narrow(lock_path),
                                           "open_lock_file " + fake::narrow(lock_path), "LockFileEx shared"};
    std::vector<std::string> calls = prune_calls();
    calls.resize(head.size());
    EXPECT_EQ(calls, head);
    EXPECT_TRUE(has(target + u"\\tool.exe"));
    EXPECT_TRUE(has(record_path));
}

}  // namespace
