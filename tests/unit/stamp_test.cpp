// The start stamp over the fake platform: a start whose stamp vouches for
// every file decodes nothing, and every way a stamp can be wrong sends the
// start the ordinary way, which repairs what differs and stamps again.
#include "launcher/launcher.h"
#include "payload/stamp.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

BuildConfig build_config = {u"C:\\Cache\\app", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

const std::u16string target = u"C:\\Cache\\app";
const std::u16string stamp_path = target + u"\\.satchel-stamp";
const std::uint8_t identity[STAMP_IDENTITY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const std::uint8_t other_identity[STAMP_IDENTITY_SIZE] = {9};

// Whether the run decoded the attached data: the stream window is its first
// allocation.
bool decoded() {
    const auto& log = fake::state().log;
    return std::find(log.begin(), log.end(), "malloc 131072") != log.end();
}

fake::Node& node(const std::u16string& path) {
    fake::Node* n = const_cast<fake::Node*>(fake::find(path));
    EXPECT_TRUE(n) << fake::narrow(path);
    static fake::Node none;
    return n ? *n : none;
}

class Stamp : public ::testing::Test {
protected:
    std::string data;
    void SetUp() override {
        fake::reset();
        data = records::attached(records::frame(records::sequence(
            {{u"app.exe", "program"}, {u"lib\\data.bin", std::string(5000, 'd')}, {u"lib\\empty", ""}})));
        records::use(data);
        build_config.stamp_identity = identity;
        fake::state().child_exit_code = 7;
    }
    void TearDown() override { build_config.stamp_identity = nullptr; }

    fake::Outcome start() {
        fake::state().log.clear();
        fake::state().children.clear();
        return fake::run([] { return int(run_launcher()); });
    }
    // A start that ran the child as it should, with its status.
    void expect_child_ran(const fake::Outcome& o) {
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o) << fake::state().err;
        EXPECT_EQ(o.status, 7);
        ASSERT_EQ(fake::state().children.size(), 1u);
        EXPECT_EQ(fake::state().children[0].application, target + u"\\app.exe");
        EXPECT_EQ(fake::state().out + fake::state().err, "");
    }
};

TEST_F(Stamp, AStartAfterACompleteOneDecodesNothingAndRunsTheSameChild) {
    expect_child_ran(start());
    EXPECT_TRUE(decoded());
    ASSERT_TRUE(fake::find(stamp_path));

    fake::Outcome warm = start();
    expect_child_ran(warm);
    EXPECT_FALSE(decoded());
    // One look at each file and at the stamp; the stamp's contents read; no
    // file of the payload opened, nothing written.
    int looks = 0, opens = 0, writes = 0;
    for (const std::string& line : fake::state().log) {
        looks += line.rfind("GetFileAttributesExW", 0) == 0;
        opens += line.rfind("CreateFileW", 0) == 0;
        writes += line.rfind("WriteFile", 0) == 0;
    }
    EXPECT_EQ(looks, 4);
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(writes, 0);
    auto first_look = std::find_if(fake::state().log.begin(), fake::state().log.end(), [](const std::string& l) {
        return l.rfind("GetFileAttributesExW", 0) == 0;
    });
    ASSERT_NE(first_look, fake::state().log.end());
    EXPECT_EQ(*first_look, "GetFileAttributesExW " + fake::narrow(stamp_path));
}

TEST_F(Stamp, EveryDifferenceSendsTheStartTheOrdinaryWayWhichRepairsAndStampsAgain) {
    const std::u16string data_bin = target + u"\\lib\\data.bin";
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"a file of another size", [&] { node(data_bin).data += "x"; }},
        {"a file written since", [&] { node(data_bin).time = ++fake::state().clock; }},
        {"a file replaced by another", [&] { node(data_bin).id = ++fake::state().clock; }},
        {"a missing file", [&] { fake::state().files.erase(fake::fold(data_bin)); }},
        {"a missing stamp", [&] { fake::state().files.erase(fake::fold(stamp_path)); }},
        {"a stamp of other attached data", [&] { build_config.stamp_identity = other_identity; }},
        {"a damaged stamp", [&] { node(stamp_path).data[60] ^= 1; }},
        {"a stamp cut short", [&] { node(stamp_path).data.resize(node(stamp_path).data.size() - 5); }},
        {"an empty stamp", [&] { node(stamp_path).data.clear(); }},
        {"a stamp no older than a file", [&] { node(stamp_path).time = node(data_bin).time; }},
        {"a stamp the system will not vouch for (not the user's)",
         [&] { fake::fail(fake::Call::GetFileAttributesExW, 1, platform::ERROR_ACCESS_DENIED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        expect_child_ran(start());
        c.change();
        if (fake::find(data_bin)) node(data_bin).data[0] = 'X';  // caught only by the ordinary way's checksums
        fake::Outcome o = start();
        expect_child_ran(o);
        EXPECT_TRUE(decoded());
        fake::fail(fake::Call::GetFileAttributesExW, 0, 0);
        EXPECT_EQ(node(data_bin).data, std::string(5000, 'd'));
        // Stamped again: the next start of the same launcher decodes nothing.
        expect_child_ran(start());
        EXPECT_FALSE(decoded());
        build_config.stamp_identity = identity;
    }
}

TEST_F(Stamp, AStartEndedBeforeItsStampLeavesNoneThatVouches) {
    // Ended between the last file and the stamp: no stamp.
    fake::on_call(fake::Call::CreateFileW, [] {
        if (fake::state().log.back().find(".satchel-stamp") != std::string::npos) platform::exit(9);
    });
    fake::Outcome killed = start();
    ASSERT_TRUE(killed.ended_by(fake::Outcome::Exited, 9)) << fake::describe(killed);
    fake::on_call(fake::Call::CreateFileW, nullptr);
    EXPECT_FALSE(fake::find(stamp_path));
    expect_child_ran(start());
    EXPECT_TRUE(decoded());

    // Ended while repairing a file, with the old stamp in place: the file's
    // new time does not match it.
    node(target + u"\\lib\\data.bin").data += "x";
    fake::on_call(fake::Call::WriteFile, [] { platform::exit(9); });
    killed = start();
    ASSERT_TRUE(killed.ended_by(fake::Outcome::Exited, 9)) << fake::describe(killed);
    fake::on_call(fake::Call::WriteFile, nullptr);
    expect_child_ran(start());
    EXPECT_TRUE(decoded());
    EXPECT_EQ(node(target + u"\\lib\\data.bin").data, std::string(5000, 'd'));
}

TEST_F(Stamp, AStampThatCannotBeWrittenChangesNoEnding) {
    fake::on_call(fake::Call::CreateFileW, [] {
        if (fake::state().log.back().find(".satchel-stamp") != std::string::npos)
            fake::fail(fake::Call::CreateFileW, fake::calls_made(fake::Call::CreateFileW), platform::ERROR_DISK_FULL);
    });
    expect_child_ran(start());
    EXPECT_FALSE(fake::find(stamp_path));
}

TEST_F(Stamp, WithoutAStampIdentityNothingIsLookedAtOrWritten) {
    build_config.stamp_identity = nullptr;
    expect_child_ran(start());
    expect_child_ran(start());
    EXPECT_TRUE(decoded());
    for (const std::string& line : fake::state().log) EXPECT_EQ(line.rfind("GetFileAttributesExW", 0), std::string::npos);
    EXPECT_FALSE(fake::find(stamp_path));
}

}  // namespace
