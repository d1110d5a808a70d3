// The run sequence over the fake platform: the order of its stages and how
// each way of failing ends the run.
#include "launcher/launcher.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

// Runs the whole launcher against the fake platform and judges it by the call log, the captured
// streams, the fake files and the recorded children. The fixture builds a two-file payload and
// points the global build_config at it, so a test sets up its case by changing the spec, the
// environment, the payload bytes or a call that is to fail, and then runs run_launcher. Early
// failures are checked twice: by their message, and by the absence from the log of calls that
// belong to later stages.
BuildConfig build_config = {u"{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2",
                            u"SORVAN", u"SORVAN Studio Setup", u"1.43.2.0", u"1.43.2.0",
                            u"1.43.2.0", nullptr, 0};

namespace {

// What the configured spec expands to under the fake's local application-data folder; the expected
// paths of the child and the unpacked file are built on it.
const std::u16string target = u"C:\\Users\\user\\AppData\\Local\\SORVAN-Studio-Setup\\1.43.2";

// Finds the first log line that starts with prefix, so a call's arguments can be left out or given
// in part. npos means the call was not logged, which the failure tests use as proof that a stage
// was not reached.
std::size_t index_of(const std::string& prefix) {
    const auto& log = fake::state().log;
    for (std::size_t i = 0; i < log.size(); ++i)
        if (log[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

class RunSequence : public ::testing::Test {
protected:
    // Owns the bytes that build_config.attached_data points into, so it has to live as long as the
    // test's runs. Assigning to it again after use() could leave that pointer dangling; changing a
    // byte in place is fine.
    std::string data;
    void SetUp() override {
        fake::reset();
        data = records::attached(records::frame(records::sequence(
            {{u"app.exe", "program"}, {u"lib\\data.bin", std::string(100000, 'd')}})));
        records::use(data);
        // build_config is a global that outlasts each test, and some tests replace the spec, so it
        // is put back here before every one.
        build_config.spec = u"{CACHE_DIR}\\SORVAN-Studio-Setup\\1.43.2";
    }
};

TEST_F(RunSequence, StagesRunInOrderAndTheChildsCodeIsTheStatus) {
    // This code does not fit a positive int: it passes through the lambda's int result as
    // -1073741819, and the cast back to 32 unsigned bits below restores 0xC0000005.
    fake::state().child_exit_code = 0xC0000005u;
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    EXPECT_EQ(std::uint32_t(o.status), 0xC0000005u);
    // Log prefixes in the order their first matches must appear. Other calls may come between
    // them, and a later repeat of a call is not looked at.
    const char* order[] = {
        "SetDllDirectoryW \"\"",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_START (remove)",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_TIME_US (remove)",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_RANDOM (remove)",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_PARENT=4242",
        "SHGetFolderPathW 28",
        "GetFullPathNameW",
        "SetConsoleCtrlHandler",
        "malloc 131072",
        "CreateFileW",
        "CreateProcessW",
        "WaitForSingleObject INFINITE",
    };
    std::size_t last = 0;
    for (const char* step : order) {
        std::size_t at = index_of(step);
        // Stops at a missing step, because npos is the largest size_t and would pass the order
        // check below.
        ASSERT_NE(at, std::string::npos) << step;
        EXPECT_GE(at, last) << step;
        last = at;
    }
    EXPECT_EQ(fake::state().out, "");
    EXPECT_EQ(fake::state().err, "");
    ASSERT_EQ(fake::state().children.size(), 1u);
    EXPECT_EQ(fake::state().children[0].application, target + u"\\app.exe");
    const fake::Node* n = fake::find(target + u"\\lib\\data.bin");
    ASSERT_TRUE(n);
    // The larger file is compared whole, so a piece lost or repeated while unpacking would show.
    EXPECT_EQ(n->data, std::string(100000, 'd'));
}

TEST_F(RunSequence, LeftoverPerRunValuesAreRemovedAndTheParentIsThisLauncher) {
    fake::set_env(u"ZORBEL_ONEFILE_START", u"1");
    fake::set_env(u"ZORBEL_ONEFILE_TIME_US", u"2");
    fake::set_env(u"ZORBEL_ONEFILE_RANDOM", u"3");
    // A parent value left by another launcher: it must be overwritten with this process's id,
    // whereas the other three must be gone afterwards.
    fake::set_env(u"ZORBEL_ONEFILE_PARENT", u"999");
    fake::state().pid = 31337;
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    EXPECT_EQ(fake::get_env(u"ZORBEL_ONEFILE_START"), nullptr);
    EXPECT_EQ(fake::get_env(u"ZORBEL_ONEFILE_TIME_US"), nullptr);
    EXPECT_EQ(fake::get_env(u"ZORBEL_ONEFILE_RANDOM"), nullptr);
    ASSERT_NE(fake::get_env(u"ZORBEL_ONEFILE_PARENT"), nullptr);
    EXPECT_EQ(*fake::get_env(u"ZORBEL_ONEFILE_PARENT"), u"31337");
}

TEST_F(RunSequence, PidTokenGivesTheLaunchersOwnId) {
    build_config.spec = u"C:\\x\\{PID}";
    // A stale parent id that differs from the process id, so a directory named 999 would show that
    // the token was taken from the environment instead of the running process.
    fake::set_env(u"ZORBEL_ONEFILE_PARENT", u"999");
    fake::state().pid = 77;
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    ASSERT_EQ(fake::state().children.size(), 1u);
    EXPECT_EQ(fake::state().children[0].application, u"C:\\x\\77\\app.exe");
}

TEST_F(RunSequence, HandlerRefusedEndsTheRunBeforeTheAttachedDataIsTouched) {
    fake::fail(fake::Call::SetConsoleCtrlHandler, 1, platform::ERROR_INVALID_PARAMETER);
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().out, "Error, failed to register signal handler.\n");
    // No allocation and no file opened: the handler is registered before unpacking starts, so its
    // refusal leaves nothing half written.
    EXPECT_EQ(index_of("malloc"), std::string::npos);
    EXPECT_EQ(index_of("CreateFileW"), std::string::npos);
}

TEST_F(RunSequence, FailedExpansionStillMakesTheFullPathThenNamesTheSpecAsConfigured) {
    build_config.spec = u"C:\\apps\\{NO_SUCH_TOKEN}\\x";
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    EXPECT_EQ(fake::state().err, "Error, couldn't runtime expand spec 'C:\\apps\\{NO_SUCH_TOKEN}\\x'.\n");
    // The failure is reported only after the path made so far has gone through GetFullPathNameW;
    // the prefix stops before the unknown token, so what stands in its place is left open.
    std::size_t full = index_of("GetFullPathNameW C:\\apps\\");
    EXPECT_NE(full, std::string::npos);
    // The run aborts before the handler stage.
    EXPECT_EQ(index_of("SetConsoleCtrlHandler"), std::string::npos);
}

TEST_F(RunSequence, WrongHeaderEndsWithItsMessageAndNothingOnDisk) {
    // Turns the leading "KAY" into "KBY" in the very buffer build_config points at, so use() need
    // not be called again.
    data[1] = 'B';
    // A copy taken before the run; only the number of entries is compared with it afterwards.
    auto before = fake::state().files;
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().out, "Error, couldn't find attached data header.\n");
    EXPECT_EQ(fake::state().files.size(), before.size());
    EXPECT_EQ(index_of("malloc"), std::string::npos);
}

TEST_F(RunSequence, WindowThatCannotBeAllocatedIsReported) {
    // Refuses the first allocation of the run, which ends it through the fatal path: message on
    // standard output, exit status 2.
    fake::fail(fake::Call::malloc, 1, platform::ERROR_NOT_ENOUGH_MEMORY);
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    EXPECT_EQ(fake::state().out, "Error, couldn't allocate memory.\n");
}

// A launcher whose settings ask for the error window, started without
// streams (from Explorer): each ending that prints shows its message in a
// box titled with the product, then ends as it always has.
struct WindowCase {
    const char* what;
    std::uint32_t options;
    bool no_output, no_error;
    std::function<void(std::string& data)> scene;
    fake::Outcome::End end;
    int status;
    std::u16string box;  // empty: none
    const char* out;
    const char* err;
};

TEST_F(RunSequence, WithTheErrorWindowAMessageNoStreamTakesShowsInABoxTitledWithTheProduct) {
    using End = fake::Outcome::End;
    auto header = [](std::string& d) { d[1] = 'B'; };
    auto blocked = [](std::string&) { fake::add_file(target, "a file in the way"); };
    auto no_child = [](std::string&) { fake::fail(fake::Call::CreateProcessW, 1, platform::ERROR_FILE_NOT_FOUND); };
    auto bad_spec = [](std::string&) { build_config.spec = u"C:\\{NO_SUCH_TOKEN}"; };
    const std::u16string open_line = u"Error, failed to open '" + target + u"\\app.exe' for writing.";
    const char* const open_err = "Error, failed to open 'C:\\Users\\user\\AppData\\Local\\SORVAN-Studio-Setup\\1.43.2"
                                 "\\app.exe' for writing.\n";
    const WindowCase cases[] = {
        {"wrong header, no streams", SETTING_ERROR_WINDOW, true, true, header, End::Exited, 2,
         u"Error, couldn't find attached data header.", "", ""},
        {"a file in the way of the cache, no streams", SETTING_ERROR_WINDOW, true, true, blocked, End::Exited, 2,
         open_line, "", ""},
        {"the child cannot start, no standard error", SETTING_ERROR_WINDOW, false, true, no_child, End::Exited, 2,
         u"Error, couldn't launch child ([Error 2] The system cannot find the file specified.)", "", ""},
        {"the spec does not expand, no streams", SETTING_ERROR_WINDOW, true, true, bad_spec, End::Aborted, 0,
         u"Error, couldn't runtime expand spec 'C:\\{NO_SUCH_TOKEN}'.", "", ""},
        {"the other settings alone show nothing", SETTING_PRUNE, true, true, header, End::Exited, 2, u"",
         "Error, couldn't find attached data header.\n", ""},
        {"streams that take it: no box", SETTING_ERROR_WINDOW, false, false, blocked, End::Exited, 2, u"", "",
         open_err},
        {"standard output alone gone, the message for standard error", SETTING_ERROR_WINDOW, true, false, blocked,
         End::Exited, 2, u"", "", open_err},
    };
    for (const WindowCase& c : cases) {
        SetUp();
        build_config.options = c.options;
        fake::state().no_std_output = c.no_output;
        fake::state().no_std_error = c.no_error;
        c.scene(data);
        fake::Outcome o = fake::run([] { return int(run_launcher()); });
        build_config.options = 0;
        EXPECT_EQ(o.end, c.end) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(o.status, c.status) << c.what;
        const auto& boxes = fake::state().error_boxes;
        if (c.box.empty()) {
            EXPECT_TRUE(boxes.empty()) << c.what;
            EXPECT_EQ(index_of("show_error_box"), std::string::npos) << c.what;
        } else {
            ASSERT_EQ(boxes.size(), 1u) << c.what;
            EXPECT_TRUE(boxes[0].title == u"SORVAN Studio Setup") << c.what;
            EXPECT_TRUE(boxes[0].text == c.box) << c.what << ": " << fake::narrow(boxes[0].text);
            // The box is the run's last word: nothing but its ending follows it.
            const auto& log = fake::state().log;
            std::size_t at = index_of("show_error_box \"SORVAN Studio Setup\" | ");
            ASSERT_NE(at, std::string::npos) << c.what;
            EXPECT_EQ(log.size(), at + 2) << c.what;
            EXPECT_TRUE(at > 0 && log[at - 1].rfind("std_stream_usable ", 0) == 0) << c.what;
        }
        EXPECT_EQ(fake::state().out, c.out) << c.what;
        EXPECT_EQ(fake::state().err, c.err) << c.what;
        if (!(c.options & SETTING_ERROR_WINDOW)) {
            EXPECT_EQ(fake::calls_made(fake::Call::std_stream_usable), 0) << c.what;
        }
    }
}

// Without the setting (the shipped build), no stream leading nowhere adds a
// call: the run's trace is the one it has always been.
TEST_F(RunSequence, WithoutTheErrorWindowStreamsLeadingNowhereChangeNoCall) {
    data[1] = 'B';
    fake::Outcome with_streams = fake::run([] { return int(run_launcher()); });
    std::vector<std::string> trace = fake::state().log;
    SetUp();
    data[1] = 'B';
    fake::state().no_std_output = true;
    fake::state().no_std_error = true;
    fake::Outcome without = fake::run([] { return int(run_launcher()); });
    EXPECT_TRUE(with_streams.ended_by(fake::Outcome::Exited, 2)) << fake::describe(with_streams);
    EXPECT_TRUE(without.ended_by(fake::Outcome::Exited, 2)) << fake::describe(without);
    EXPECT_EQ(fake::state().log, trace);
    EXPECT_TRUE(fake::state().error_boxes.empty());
}

}  // namespace
