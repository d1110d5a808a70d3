// Starting the child, waiting for it and console events, over the fake
// platform: the calls and their order, the exit status in every case, and
// what the console handler does before, while and after the child runs.
#include "buildcfg/buildcfg.h"
#include "child/launch.h"
#include "launcher/launcher.h"
#include "payload/unpack.h"
#include "dirspec/spec.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// The launcher code reads this one global. A test that changes a field has to put it back, or the
// tests after it run with the changed value.
BuildConfig build_config = {u"C:\\Cache", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

const std::u16string app = u"C:\\Cache\\app.exe";

// The scene every case starts from: a launcher at C:\Apps\launcher.exe,
// started as "..\Apps\launcher" with one argument, and the unpacked child.
void scene() {
    // The reset comes first because everything below is written into the fake's state.
    fake::reset();
    // The raw command line and the argument vector describe the same start and have to be changed
    // together: the log shows the launcher using GetCommandLineW as well as the runtime's vector.
    fake::state().command_line = u"\"..\\Apps\\launcher\" a";
    fake::state().wargv = {u"..\\Apps\\launcher", u"a"};
    fake::add_dir(u"C:\\Cache");
    // The file has to exist for the fake to start it. The case "missing file" removes it and gets
    // error 2.
    fake::add_file(app, "MZ");
}

int launch() {
    // launch_child takes argument 0 as typed from launcher_wargv, so the vector is set before the
    // call.
    launcher_wargv = platform::c_runtime_wargv();
    // The copy brings no terminating zero. It relies on child_path being all zero beforehand, just
    // as the test with an empty child path does.
    std::copy(app.begin(), app.end(), child_path);
    // The status has 32 bits. A crash status such as 0xC0000005 turns negative as an int, and the
    // tests cast it back before comparing.
    return int(launch_child());
}

// As the run sequence does it: the handler is registered before the child starts.
int supervised_launch() {
    if (!platform::SetConsoleCtrlHandler(on_console_event, true)) return -1;
    return launch();
}

// The log without the console-event bookkeeping of the fake.
std::vector<std::string> log_of(const std::vector<std::string>& prefixes) {
    // Keeps the lines that begin with one of the prefixes, in log order. A line that matched two
    // of them would be added twice, so no prefix passed here may be the beginning of another.
    std::vector<std::string> out;
    for (const std::string& line : fake::state().log)
        for (const std::string& p : prefixes)
            if (line.rfind(p, 0) == 0) out.push_back(line);
    return out;
}

// Compares whole lines, unlike log_of: "CloseHandle thread" and "CloseHandle process" are counted
// apart, and a line must be given with all its arguments.
int count(const std::string& line) {
    const auto& log = fake::state().log;
    return int(std::count(log.begin(), log.end(), line));
}

TEST(LaunchChild, StartsWaitsAndClosesInOrder) {
    scene();
    fake::state().child_exit_code = 3;
    fake::Outcome o = fake::run(launch);
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    EXPECT_EQ(o.status, 3);
    // The order matters in several places. The variables are set before CreateProcessW, since the
    // child gets its environment at that moment. The thread handle is not needed for the wait and
    // is closed ahead of it. The process handle has to stay open until the exit code has been
    // read.
    std::vector<std::string> expected = {
        "GetModuleFileNameW 4097",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_DIRECTORY=C:\\Apps",
        "SetEnvironmentVariableW ZORBEL_ORIGINAL_ARGV0=..\\Apps\\launcher",
        "GetStdHandle -10",
        "GetStdHandle -11",
        "GetStdHandle -12",
        "GetCommandLineW",
        "CommandLineToArgvW",
        "GetModuleFileNameW 4096",
        "CreateProcessW C:\\Cache\\app.exe | C:\\Apps\\launcher.exe a inherit=1 flags=0x20 "
        "std=0x100 cb=104 handles=0x10,0x11,0x12",
        "CloseHandle thread",
        "WaitForSingleObject INFINITE",
        "GetExitCodeProcess",
        "CloseHandle process",
    };
    // The whole log is compared, so one call too many fails the test just as a missing one does.
    EXPECT_EQ(fake::state().log, expected);
    // Both handles that CreateProcessW gave out must be closed again by the time the launcher
    // returns.
    EXPECT_EQ(fake::state().open_handles, 0);
    EXPECT_EQ(fake::state().out, "");
    EXPECT_EQ(fake::state().err, "");
    // The child's argument 0 is the launcher's path; the variable keeps the name as typed.
    ASSERT_EQ(fake::state().children.size(), 1u);
    EXPECT_EQ(fake::state().children[0].application, app);
    EXPECT_EQ(*fake::get_env(u"ZORBEL_ORIGINAL_ARGV0"), u"..\\Apps\\launcher");
}

// A list as the packer writes it: the count, then each string closed by a zero unit.
std::u16string list_of(std::initializer_list<std::u16string> strings) {
    // The count takes one unit, then the strings follow. For "a" and "bc" the list is 2, a, 0, b,
    // c, 0. With zeros inside, a reader has to go by the count, and an empty list is a single 0.
    std::u16string list(1, char16(strings.size()));
    for (const std::u16string& s : strings) list += s + u'\0';
    return list;
}

// Fixed variables are set after the launcher's own, {APP} expanded; fixed
// arguments follow argument 0.  Nothing else changes in the sequence.
TEST(LaunchChild, FixedVariablesAndArgumentsReachTheChild) {
    scene();
    const std::u16string args = list_of({u"{APP}\\main.js", u"--x"});
    // The three entries cover a plain {APP}, doubled braces and an empty value. In {{{APP}}} each
    // doubled brace gives one literal brace around the expanded name, so OPTS becomes {C:\Cache}
    // -v.
    const std::u16string env = list_of({u"PYTHONHOME={APP}", u"OPTS={{{APP}}} -v", u"EMPTY="});
    // The configuration holds only pointers into args and env, so both strings have to outlive the
    // run.
    build_config.fixed_args = args.c_str();
    build_config.fixed_env = env.c_str();
    std::copy(u"C:\\Cache", u"C:\\Cache" + 9, target_directory);
    fake::Outcome o = fake::run(launch);
    // Cleared before the first ASSERT. A failure there leaves the function, and the configuration
    // would keep pointers to strings that no longer exist.
    build_config.fixed_args = build_config.fixed_env = nullptr;
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    // The fixed variables come after the launcher's two, so one of the same name would replace the
    // launcher's value. On the command line the fixed arguments stand between argument 0 and the
    // user's own a.
    std::vector<std::string> expected = {
        "GetModuleFileNameW 4097",
        "SetEnvironmentVariableW ZORBEL_ONEFILE_DIRECTORY=C:\\Apps",
        "SetEnvironmentVariableW ZORBEL_ORIGINAL_ARGV0=..\\Apps\\launcher",
        "SetEnvironmentVariableW PYTHONHOME=C:\\Cache",
        "SetEnvironmentVariableW OPTS={C:\\Cache} -v",
        "SetEnvironmentVariableW EMPTY=",
        "GetStdHandle -10",
        "GetStdHandle -11",
        "GetStdHandle -12",
        "GetCommandLineW",
        "CommandLineToArgvW",
        "GetModuleFileNameW 4096",
        "CreateProcessW C:\\Cache\\app.exe | C:\\Apps\\launcher.exe C:\\Cache\\main.js --x a inherit=1 "
        "flags=0x20 std=0x100 cb=104 handles=0x10,0x11,0x12",
        "CloseHandle thread",
        "WaitForSingleObject INFINITE",
        "GetExitCodeProcess",
        "CloseHandle process",
    };
    EXPECT_EQ(fake::state().log, expected);
}

TEST(LaunchChild, AFixedVariableTooLongStartsNoChild) {
    scene();
    std::u16string value = u"X=";
    // Each {APP} is 5 units and expands to the 8 of C:\Cache. The list entry has about 25000
    // units, and only expansion takes it past the 32767 that Windows allows for a variable.
    for (int i = 0; i < 5000; ++i) value += u"{APP}";  // 40000 units expanded
    const std::u16string env = list_of({value});
    build_config.fixed_env = env.c_str();
    std::copy(u"C:\\Cache", u"C:\\Cache" + 9, target_directory);
    fake::Outcome o = fake::run(launch);
    build_config.fixed_env = nullptr;
    // The run aborts without a message rather than exiting with a status, and no child is started
    // with the variable missing or cut short.
    EXPECT_EQ(o.end, fake::Outcome::Aborted) << fake::describe(o);
    EXPECT_EQ(fake::calls_made(fake::Call::CreateProcessW), 0);
    EXPECT_EQ(fake::state().out, "");
    EXPECT_EQ(fake::state().err, "");
}

TEST(LaunchChild, ExitStatus) {
    struct Case {
        const char* what;
        std::uint32_t child_code;
        // In this case GetExitCodeProcess fails. The child did run, but its code is unknown, so
        // the launcher returns 1 and not the 7 set in the fake.
        bool exit_code_unreadable;
        // CreateProcessW succeeds but hands back a null process handle. There is nothing to wait
        // for or to read, so the result is 0 and the child's 7 is never seen.
        bool no_process_handle;
        std::uint32_t status;
    } cases[] = {
        {"the child's code", 3, false, false, 3},
        {"all 32 bits of a crash status", 0xC0000005u, false, false, 0xC0000005u},
        {"a child that ends with 0", 0, false, false, 0},
        {"exit code cannot be read", 7, true, false, 1},
        {"no process handle", 7, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scene();
        fake::state().child_exit_code = c.child_code;
        fake::state().child_handle_null = c.no_process_handle;
        if (c.exit_code_unreadable)
            fake::fail(fake::Call::GetExitCodeProcess, 1, platform::ERROR_INVALID_HANDLE);
        fake::Outcome o = fake::run(launch);
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
        EXPECT_EQ(std::uint32_t(o.status), c.status);
        // The thread handle is closed in every case, also when there is no process handle.
        EXPECT_EQ(count("CloseHandle thread"), 1);
        if (c.no_process_handle) {
            EXPECT_EQ(fake::calls_made(fake::Call::WaitForSingleObject), 0);
            EXPECT_EQ(fake::calls_made(fake::Call::GetExitCodeProcess), 0);
        } else {
            EXPECT_EQ(count("CloseHandle process"), 1);
        }
    }
}

TEST(LaunchChild, AChildThatCannotStartIsReportedWithStatus2) {
    struct Case {
        const char* what;
        bool unpacked;  // false: the child path names nothing
        // Zero means that no failure is injected. In that row the fake refuses by itself because
        // the file is gone, which has to give the same message as an injected error 2.
        std::uint32_t error;
        const char* message;
    } cases[] = {
        {"refused", true, platform::ERROR_FILE_NOT_FOUND,
         "Error, couldn't launch child ([Error 2] The system cannot find the file specified.)\n"},
        {"access denied", true, platform::ERROR_ACCESS_DENIED,
         "Error, couldn't launch child ([Error 5] Access is denied.)\n"},
        {"missing file", false, 0,
         "Error, couldn't launch child ([Error 2] The system cannot find the file specified.)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scene();
        // The fake keeps its files under folded names, so the key has to be folded before it is
        // erased.
        if (!c.unpacked) fake::state().files.erase(fake::fold(app));
        if (c.error) fake::fail(fake::Call::CreateProcessW, 1, c.error);
        fake::Outcome o = fake::run(launch);
        // launch_child does not return here: it ends the process itself with status 2. Without a
        // child there are no handles, so neither a wait nor a close may follow.
        EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
        EXPECT_EQ(fake::state().err, c.message);
        EXPECT_EQ(fake::state().out, "");
        EXPECT_EQ(fake::calls_made(fake::Call::WaitForSingleObject), 0);
        EXPECT_EQ(fake::calls_made(fake::Call::CloseHandle), 0);
    }
}

TEST(LaunchChild, AnEmptyChildPathIsStillStartedAndRefused) {
    scene();
    fake::Outcome o = fake::run([] {
        // Only the argument vector is set, and child_path stays empty. The launcher does not check
        // for that itself but leaves the refusal to CreateProcessW.
        launcher_wargv = platform::c_runtime_wargv();
        return int(launch_child());
    });
    EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << fake::describe(o);
    // The two spaces after the call's name are the empty application path. The command line is
    // built as usual, and the error is 3 where a missing file gives 2.
    EXPECT_EQ(count("CreateProcessW  | C:\\Apps\\launcher.exe a inherit=1 flags=0x20 std=0x100 "
                    "cb=104 handles=0x10,0x11,0x12"), 1);
    EXPECT_EQ(fake::state().err,
              "Error, couldn't launch child ([Error 3] The system cannot find the path specified.)\n");
}

TEST(LaunchChild, LauncherDirectory) {
    struct Case {
        std::u16string launcher_path;
        std::u16string directory;
    } cases[] = {
        {u"C:\\Apps\\launcher.exe", u"C:\\Apps"},
        {u"C:\\launcher.exe", u"C:"},  // a drive root: no backslash left
        {u"\\\\server\\share\\launcher.exe", u"\\\\server\\share"},
        {u"launcher.exe", u"launcher.exe"},  // no backslash: the whole name
        {u"", u""},
        // cut by the system to the 4097-unit buffer
        {u"C:\\" + std::u16string(4000, u'x') + u"\\" + std::u16string(1000, u'y'),
         u"C:\\" + std::u16string(4000, u'x')},
    };
    // The last row has 3 + 4000 + 1 + 1000 = 5004 units. A buffer of 4097 keeps 4096 of them and a
    // zero, which cuts the name after 92 of the y. The last backslash, at index 4003, is still
    // inside, so the directory comes out whole.
    for (const Case& c : cases) {
        SCOPED_TRACE(fake::narrow(c.launcher_path));
        scene();
        fake::state().module_file_name = c.launcher_path;
        // An empty name ends the launcher at the child's argument 0, after the variable is set.
        fake::run(launch);
        // The variable is read from the fake after the run, so it can be checked even in the row
        // where the launcher ends early.
        const std::u16string* v = fake::get_env(u"ZORBEL_ONEFILE_DIRECTORY");
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, c.directory);
    }
}

// ------------------------------------------------------------ console events

// Raises one console event from inside the first call of `during`, as the
// system does from a thread of its own, and notes the handler's answer.
void raise_during(fake::Call during, std::uint32_t type) {
    // The handler itself calls WaitForSingleObject, which runs this hook again when that is the
    // call being watched. The flag is therefore set before the event is raised, or the hook would
    // call itself without end. The lambda is mutable because the flag lives in its own capture.
    fake::on_call(during, [type, raised = false]() mutable {
        if (raised) return;
        raised = true;
        // The handler runs to its end inside the intercepted call, so its log lines always fall
        // between that call and the main thread's next one.
        int result = fake::raise_console_event(type);
        fake::state().log.push_back("handler returned " + std::to_string(result));
    });
}

// The calls that show how main thread and handler share the child. The prefix WaitForSingleObject
// covers both the endless wait and the handler's wait of 5000, while closing the thread handle is
// left out.
const std::vector<std::string> supervision = {"console event", "handler returned",
                                              "WaitForSingleObject", "TerminateProcess",
                                              "GetExitCodeProcess", "CloseHandle process"};

TEST(ConsoleEvent, DuringUnpackingFindsNoChild) {
    fake::reset();
    std::string data = records::attached(records::frame(
        records::sequence({{u"app.exe", "program"}, {u"lib\\data.bin", "data"}})));
    records::use(data);
    raise_during(fake::Call::CreateFileW, platform::CTRL_C_EVENT);
    // The full sequence runs here, not supervised_launch, because the event has to arrive while
    // files are still being written.
    fake::Outcome o = fake::run([] { return int(run_launcher()); });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    // With no child published, the handler neither waits nor terminates. Its 0 tells Windows to
    // pass the event to the next handler, by default the one that ends the process. The fake has
    // no such step, so the run goes on and starts the child.
    std::vector<std::string> expected = {"console event 0", "handler returned 0",
                                         "WaitForSingleObject INFINITE", "GetExitCodeProcess",
                                         "CloseHandle process"};
    EXPECT_EQ(log_of(supervision), expected);
}

TEST(ConsoleEvent, WhileTheChildRuns) {
    struct Case {
        const char* what;
        std::uint32_t grace_wait;  // how the handler's wait ends
        bool terminated;
    } cases[] = {
        {"the child ends within the grace period", platform::WAIT_OBJECT_0, false},
        {"the child is still running", platform::WAIT_TIMEOUT, true},
        {"the grace wait fails", platform::WAIT_FAILED, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        scene();
        fake::state().child_exit_code = 7;
        fake::state().grace_wait_result = c.grace_wait;
        // The event arrives inside the main thread's endless wait, the usual state of a running
        // launcher.
        raise_during(fake::Call::WaitForSingleObject, platform::CTRL_C_EVENT);
        fake::Outcome o = fake::run(supervised_launch);
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
        std::vector<std::string> expected = {"WaitForSingleObject INFINITE", "console event 0",
                                             "WaitForSingleObject 5000"};
        // Only WAIT_OBJECT_0 spares the child: a failed wait is treated like a timeout. The child
        // is ended with code 0, so the launcher cannot simply pass on the code it reads
        // afterwards.
        if (c.terminated) expected.push_back("TerminateProcess 0");
        expected.insert(expected.end(),
                        {"handler returned 0", "GetExitCodeProcess", "CloseHandle process"});
        EXPECT_EQ(log_of(supervision), expected);
        ASSERT_EQ(fake::state().children.size(), 1u);
        EXPECT_EQ(fake::state().children[0].terminated, c.terminated);
        // The handler closes nothing. The process handle stays with the main thread, which reads
        // the exit code and closes it once.
        EXPECT_EQ(fake::state().open_handles, 0);
        if (c.terminated) {
            EXPECT_EQ(fake::state().children[0].exit_code, 0u);
            // Ended by the handler: the launcher must not report success.
            EXPECT_EQ(std::uint32_t(o.status), 0xC000013Au);
        } else {
            EXPECT_EQ(o.status, 7);
        }
    }
}

TEST(ConsoleEvent, HandledAndIgnoredTypes) {
    struct Case {
        std::uint32_t type;
        bool handled;
    } cases[] = {
        {0, true},  {1, true},  {2, true},  {3, false},          {4, false},
        {5, true},  {6, true},  {7, false}, {0x7FFFFFFFu, false}, {0xFFFFFFFFu, false},
    };
    // Types 3 and 4 lie between the handled ones, so a simple range check would not do. The last
    // two rows are the largest positive 32-bit value and the one with all bits set.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        scene();
        // With a timeout, a handled event leaves both the wait and the termination in the log, and
        // an ignored one leaves neither.
        fake::state().grace_wait_result = platform::WAIT_TIMEOUT;
        raise_during(fake::Call::WaitForSingleObject, c.type);
        fake::Outcome o = fake::run(supervised_launch);
        ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
        // The answer is 0 for handled and ignored types alike, so only the calls below tell them
        // apart.
        EXPECT_EQ(count("handler returned 0"), 1);
        EXPECT_EQ(count("WaitForSingleObject 5000"), c.handled ? 1 : 0);
        EXPECT_EQ(count("TerminateProcess 0"), c.handled ? 1 : 0);
    }
}

TEST(ConsoleEvent, WhileTheExitCodeIsReadAndAfterTheHandleIsClosed) {
    // While the main thread reads the exit code, the handle is still published.
    scene();
    fake::state().child_exit_code = 9;
    // The child has already ended at this point. The handler still finds the handle and waits on
    // it, but does not terminate, and the child's 9 comes through unchanged.
    raise_during(fake::Call::GetExitCodeProcess, platform::CTRL_BREAK_EVENT);
    fake::Outcome o = fake::run(supervised_launch);
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    EXPECT_EQ(o.status, 9);
    std::vector<std::string> expected = {"WaitForSingleObject INFINITE", "GetExitCodeProcess",
                                         "console event 1", "WaitForSingleObject 5000",
                                         "handler returned 0", "CloseHandle process"};
    EXPECT_EQ(log_of(supervision), expected);

    // Once the main thread has closed the handle, the handler leaves it alone.
    scene();
    // A timeout is set so that a handler still using the closed handle would show up with a wait
    // and a termination.
    fake::state().grace_wait_result = platform::WAIT_TIMEOUT;
    o = fake::run([] {
        supervised_launch();
        // Raised in the same run, after the launch has returned, so the handler is still
        // registered and sees what the main thread left behind.
        int result = fake::raise_console_event(platform::CTRL_CLOSE_EVENT);
        fake::state().log.push_back("handler returned " + std::to_string(result));
        return 0;
    });
    ASSERT_EQ(o.end, fake::Outcome::Returned) << fake::describe(o);
    expected = {"WaitForSingleObject INFINITE", "GetExitCodeProcess", "CloseHandle process",
                "console event 2", "handler returned 0"};
    EXPECT_EQ(log_of(supervision), expected);
}

}  // namespace
