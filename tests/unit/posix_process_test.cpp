// The posix platform layer's processes, for real: CreateProcessW over
// posix_spawn with the sample application as the child, waits, exit codes,
// TerminateProcess, and console events from signals on a thread of their own.
// This test links platform/posix directly, not the fake.
#include "child/windows_rules.h"
#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using platform::Handle;

// Converted once, before main runs. It is both the application to start and argument 0 of the
// command lines built below, so the child's arg[0] can be compared with SATCHEL_HELLO.
const std::u16string hello = posix::from_native_path(SATCHEL_HELLO);

// Builds one command line by letting quote_argument append each argument at the running length.
// The string returned is cut to that length, so no terminator is needed in the buffer.
std::u16string quoted(const std::vector<std::u16string>& args) {
    std::vector<char16> line(65536);
    std::size_t length = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line[length++] = u' ';
        EXPECT_TRUE(quote_argument(line.data(), line.size(), &length, args[i].c_str()));
    }
    return std::u16string(line.data(), length);
}

// A directory that lives as long as the object and goes with all its contents. Platform calls take
// the core form from path(), while the standard streams use the native `dir`.
struct Scratch {
    std::string dir;
    Scratch() {
        char t[] = "/tmp/satchel-posix-process-XXXXXX";
        // mkdtemp fills in the X's in place, which is why the template is a writable array. `dir`
        // copies the result and so outlives it.
        dir = ::mkdtemp(t);
    }
    ~Scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::u16string path(const std::string& name) const {
        return posix::from_native_path((dir + "/" + name).c_str());
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const std::string& name) const {
        std::ifstream f(dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

// The three handles count only because dwFlags says so. The fields not set here stay zero from the
// initializer.
platform::StartupInfo startup(Handle in, Handle out, Handle err) {
    platform::StartupInfo s{};
    s.cb = 104;
    s.dwFlags = platform::STARTF_USESTDHANDLES;
    s.hStdInput = in;
    s.hStdOutput = out;
    s.hStdError = err;
    return s;
}

// Check `started` first: when it is false only `error` has a meaning, and `code` is still 0. In
// `lines`, a key printed without "=" holds "(unset)", while a key never printed reads as an empty
// string.
struct Ran {
    bool started = false;
    std::uint32_t error = 0;
    std::uint32_t code = 0;
    std::string out, err;
    std::map<std::string, std::string> lines;  // KEY=VALUE lines of the output
};

// Starts `application` with `command_line`, standard output and error going
// to files, standard input from `input`; waits and reads the exit code.
Ran run_child(const std::u16string& application, const std::u16string& command_line,
              const std::string& input = "") {
    Scratch s;
    { std::ofstream(s.dir + "/in", std::ios::binary) << input; }
    // The block above has closed the stream, so all the input is written out before the child gets
    // this handle.
    Handle in = platform::CreateFileW(s.path("in").c_str(), platform::GENERIC_READ, 0,
                                      platform::OPEN_EXISTING, platform::FILE_ATTRIBUTE_NORMAL);
    Handle out = platform::CreateFileW(s.path("out").c_str(), platform::GENERIC_WRITE, 0,
                                       platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL);
    Handle err = platform::CreateFileW(s.path("err").c_str(), platform::GENERIC_WRITE, 0,
                                       platform::CREATE_ALWAYS, platform::FILE_ATTRIBUTE_NORMAL);
    platform::StartupInfo si = startup(in, out, err);
    // CreateProcessW takes a writable command line, so it gets a copy and the caller's string
    // stays as it was.
    std::u16string line = command_line;
    platform::ProcessInformation info{};
    Ran r;
    r.started = platform::CreateProcessW(application.c_str(), line.data(), true,
                                         platform::NORMAL_PRIORITY_CLASS, &si, &info);
    if (!r.started) {
        // Read at once, before the CloseHandle calls below could replace the error.
        r.error = platform::GetLastError();
    } else {
        EXPECT_TRUE(platform::CloseHandle(info.hThread));
        // The wait has to come before the exit code, which is 259 while the child runs, and before
        // the output files are read, which are complete only once it has ended.
        EXPECT_EQ(platform::WaitForSingleObject(info.hProcess, platform::INFINITE),
                  platform::WAIT_OBJECT_0);
        EXPECT_TRUE(platform::GetExitCodeProcess(info.hProcess, &r.code));
        EXPECT_TRUE(platform::CloseHandle(info.hProcess));
    }
    for (Handle h : {in, out, err}) platform::CloseHandle(h);
    r.out = s.read("out");
    r.err = s.read("err");
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        // Splits at the first "=" only: "a=b=c" gives key "a" and value "b=c". Without one,
        // substr(0, npos) makes the whole line the key. A repeated key keeps its last value.
        std::size_t eq = l.find('=');
        r.lines[l.substr(0, eq)] = eq == std::string::npos ? "(unset)" : l.substr(eq + 1);
    }
    return r;
}

// Puts the program's own path in front as argument 0, so args[0], the word that tells hello what
// to do, arrives as argument 1.
Ran run_hello(const std::vector<std::u16string>& args, const std::string& input = "") {
    std::vector<std::u16string> all = {hello};
    all.insert(all.end(), args.begin(), args.end());
    return run_child(hello, quoted(all), input);
}

// A round trip: quoted() joins the arguments, the layer splits them again, and hello prints what
// it received in escaped form. A backslash is doubled, and control and non-ASCII characters show
// as UTF-16 units, so U+1F600 appears as the pair d83d, de00.
TEST(PosixProcess, TheChildGetsTheArgumentsTheWindowsRulesSplitOff) {
    struct Case {
        std::u16string arg;
        const char* seen;  // as hello prints it
    } cases[] = {
        {u"plain", "plain"},
        {u"two words", "two words"},
        {u"", ""},
        {u"\"", "\""},
        {u"a\\\"b", "a\\\\\"b"},
        {u"C:\\dir\\", "C:\\\\dir\\\\"},
        {u"tab\there", "tab\\u0009here"},
        {u"line\nfeed", "line\\u000afeed"},
        {u"\u00e9\U0001F600", "\\u00e9\\ud83d\\ude00"},
    };
    // Argument 0 is the program and argument 1 is "args", so case i arrives as argument i + 2.
    // With nine cases argc must be 11, which also shows that the empty argument was not dropped.
    std::vector<std::u16string> args = {u"args"};
    for (const Case& c : cases) args.push_back(c.arg);
    Ran r = run_hello(args);
    ASSERT_TRUE(r.started) << r.error;
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.lines["argc"], std::to_string(2 + std::size(cases))) << r.out;
    EXPECT_EQ(r.lines["arg[0]"], SATCHEL_HELLO);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(r.lines["arg[" + std::to_string(i + 2) + "]"], cases[i].seen) << i;
}

TEST(PosixProcess, ExitCodes) {
    struct Case {
        const char16* status;
        // Only the low eight bits of an exit status reach the parent: 0x102 is 258, and 258 - 256
        // leaves 2.
        std::uint32_t code;
    } cases[] = {{u"0", 0}, {u"3", 3}, {u"255", 255}, {u"0x102", 2}};
    for (const Case& c : cases) {
        Ran r = run_hello({u"exit", c.status});
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.code, c.code) << posix::to_utf8(c.status);
    }
}

TEST(PosixProcess, TheChildInheritsTheEnvironmentAndTheStandardHandles) {
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"ZORBEL_ONEFILE_DIRECTORY", u"\\opt\\app"));
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"ZORBEL_ORIGINAL_ARGV0", u"./launch\u00e9r"));
    // A null value removes the variable, so hello prints the bare name and the lookup gives
    // "(unset)". An empty value, as for SATCHEL_EMPTY below, leaves the variable set and is
    // printed with its "=".
    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"ZORBEL_ONEFILE_PARENT", nullptr));
    Ran r = run_hello({u"report", u"5"});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.code, 5u);
    EXPECT_EQ(r.lines["ZORBEL_ONEFILE_DIRECTORY"], "/opt/app");  // a core path, set as a Linux one
    EXPECT_EQ(r.lines["ZORBEL_ORIGINAL_ARGV0"], "./launch\\u00e9r");
    EXPECT_EQ(r.lines["ZORBEL_ONEFILE_PARENT"], "(unset)");
    EXPECT_EQ(r.lines["self"], SATCHEL_HELLO);
    // The child's parent is this very process, so no helper process stands between them.
    EXPECT_EQ(r.lines["parent"], std::to_string(::getpid()));

    ASSERT_TRUE(platform::SetEnvironmentVariableW(u"SATCHEL_EMPTY", u""));
    r = run_hello({u"env", u"ZORBEL_ONEFILE_DIRECTORY", u"SATCHEL_EMPTY", u"SATCHEL_NEVER_SET"});
    EXPECT_EQ(r.out, "ZORBEL_ONEFILE_DIRECTORY=/opt/app\nSATCHEL_EMPTY=\nSATCHEL_NEVER_SET\n");
    // The variables belong to the test process, and children started by later tests would inherit
    // them.
    for (const char16* name : {u"ZORBEL_ONEFILE_DIRECTORY", u"ZORBEL_ORIGINAL_ARGV0", u"SATCHEL_EMPTY"})
        platform::SetEnvironmentVariableW(name, nullptr);

    // The same input comes back on both streams under different prefixes, so swapped output and
    // error handles would show.
    r = run_hello({u"streams"}, "in\\put\n");
    EXPECT_EQ(r.out, "out:in\\\\put\\x0a\n");
    EXPECT_EQ(r.err, "err:in\\\\put\\x0a\n");
}

// Each failure must come back from CreateProcessW itself, with its own error, and not as the exit
// code of a child that started and then failed.
TEST(PosixProcess, AChildThatCannotStart) {
    Scratch s;
    { std::ofstream(s.dir + "/not-a-program") << "just text"; }
    ::chmod((s.dir + "/not-a-program").c_str(), 0644);
    struct Case {
        const char* what;
        std::u16string application;
        std::uint32_t error;
    } cases[] = {
        {"missing", s.path("missing"), platform::ERROR_FILE_NOT_FOUND},
        {"empty path", u"", platform::ERROR_FILE_NOT_FOUND},
        {"a directory", posix::from_native_path(s.dir.c_str()), platform::ERROR_ACCESS_DENIED},
        {"not executable", s.path("not-a-program"), platform::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        Ran r = run_child(c.application, u"x");
        EXPECT_FALSE(r.started) << c.what;
        EXPECT_EQ(r.error, c.error) << c.what;
    }
}

// The caller owns both members: the process goes to CloseHandle, the descriptor to close.
struct Started {
    Handle process = nullptr;
    int out_fd = -1;  // the child's standard output, a pipe
};

// Starts hello with a pipe as standard output and waits for its "sleeping".
Started start_sleeper(const std::vector<std::u16string>& args) {
    int fds[2];
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors; it should hold the
    // write end only as its standard output.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    Handle out = posix::new_handle(posix::HandleKind::File, fds[1]);
    platform::StartupInfo si =
        startup(platform::GetStdHandle(platform::STD_INPUT_HANDLE), out,
                platform::GetStdHandle(platform::STD_ERROR_HANDLE));
    std::vector<std::u16string> all = {hello};
    all.insert(all.end(), args.begin(), args.end());
    std::u16string line = quoted(all);
    platform::ProcessInformation info{};
    EXPECT_TRUE(platform::CreateProcessW(hello.c_str(), line.data(), true,
                                         platform::NORMAL_PRIORITY_CLASS, &si, &info));
    platform::CloseHandle(info.hThread);
    // This process must give up its write end before it reads. Otherwise a child that ended
    // without printing would leave the loop below waiting for an end of file that never comes.
    platform::CloseHandle(out);
    std::string seen;
    char c;
    while (seen.find("sleeping\n") == std::string::npos && ::read(fds[0], &c, 1) == 1) seen += c;
    EXPECT_EQ(seen, "sleeping\n");
    return {info.hProcess, fds[0]};
}

TEST(PosixProcess, WaitsTerminationAndExitCodes) {
    Started child = start_sleeper({u"sleep", u"600000"});
    std::uint32_t code = 0;
    EXPECT_EQ(platform::WaitForSingleObject(child.process, 0), platform::WAIT_TIMEOUT);
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, &code));
    EXPECT_EQ(code, 259u);  // STILL_ACTIVE
    // The code given here is the one reported later. A child ended by a signal sent directly gets
    // 128 plus the signal number instead, such as 143 for SIGTERM.
    EXPECT_TRUE(platform::TerminateProcess(child.process, 77));
    EXPECT_EQ(platform::WaitForSingleObject(child.process, platform::INFINITE),
              platform::WAIT_OBJECT_0);
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, &code));
    EXPECT_EQ(code, 77u);
    // An ended child keeps its code.
    EXPECT_FALSE(platform::TerminateProcess(child.process, 5));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, &code));
    EXPECT_EQ(code, 77u);
    EXPECT_TRUE(platform::CloseHandle(child.process));
    ::close(child.out_fd);
}

// Both threads wait on the same process handle at once. The endless wait must neither hold up the
// timed one nor miss the end that the other thread brings about.
TEST(PosixProcess, OneThreadWaitsWithoutLimitWhileAnotherEndsTheChild) {
    Started child = start_sleeper({u"sleep", u"600000"});
    std::uint32_t grace = 0;
    bool terminated = false;
    // As the console handler does while the main thread waits.
    std::thread handler([&] {
        grace = platform::WaitForSingleObject(child.process, 100);
        if (grace != platform::WAIT_OBJECT_0) terminated = platform::TerminateProcess(child.process, 0);
    });
    EXPECT_EQ(platform::WaitForSingleObject(child.process, platform::INFINITE),
              platform::WAIT_OBJECT_0);
    // `grace` and `terminated` are plain variables written by the other thread, so they may be
    // read only after the join.
    handler.join();
    EXPECT_EQ(grace, platform::WAIT_TIMEOUT);
    EXPECT_TRUE(terminated);
    // Starts at 1, so the 0 expected below must have been stored by the call.
    std::uint32_t code = 1;
    EXPECT_TRUE(platform::GetExitCodeProcess(child.process, &code));
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(platform::CloseHandle(child.process));
    ::close(child.out_fd);
}

// ------------------------------------------------------------ console events

int report_fd = -1;
// Set in the forked process before the handler is registered, so that the handler can tell whether
// it runs on that thread.
pthread_t main_thread;
// Atomic because the handler changes it on one thread while a body may poll it on another.
std::atomic<bool> consume = false;

// Writes the control type and then 1 on the main thread or 0 on another. The line goes out before
// `consume` is cleared, so a body that sees the flag drop can exit at once without losing the
// report.
int handler(std::uint32_t type) {
    char line[32];
    int n = std::snprintf(line, sizeof line, "%u %d\n", type,
                          pthread_equal(pthread_self(), main_thread) ? 1 : 0);
    if (::write(report_fd, line, std::size_t(n)) != n) std::abort();
    return consume.exchange(false);  // only the first event is consumed
}

// `status` is the raw value from waitpid, to be taken apart with the W macros; `report` holds the
// handler's lines in the order written.
struct Ending {
    int status;
    std::string report;
};

// Forks a process that registers `handler` and then runs `body`; the test
// process sends `signals` once the body reports that it is ready.
Ending with_handler(const std::vector<int>& signals, bool consume_first,
                    const std::function<int()>& body) {
    // `report` carries the handler's lines and `ready` a single byte that says the handler is in
    // place.
    int report[2], ready[2];
    EXPECT_EQ(::pipe2(report, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // Output still buffered here would be copied into the forked process and could be printed
    // twice.
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        ::close(ready[0]);
        report_fd = report[1];
        main_thread = pthread_self();
        consume = consume_first;
        // Registration comes before the ready byte, so no signal from the test can arrive while
        // the default action still applies. Codes 120 and 121 set a failed setup apart from the
        // codes the bodies return.
        if (!platform::SetConsoleCtrlHandler(handler, true)) ::_exit(120);
        if (::write(ready[1], "r", 1) != 1) ::_exit(121);
        ::_exit(body());
    }
    ::close(report[1]);
    ::close(ready[1]);
    char c;
    // If the forked process ends early, its write end closes and this read returns 0, so the test
    // fails here and does not hang.
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    for (int sig : signals) ::kill(pid, sig);
    std::string text;
    char buf[256];
    // Reads to the end of file, which comes when the forked process has ended: this process closed
    // its write end, and close-on-exec keeps the pipe out of started programs. Reading before
    // waitpid also means a full pipe cannot block the writer.
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(report[0]);
    ::close(ready[0]);
    return {status, text};
}

// pause returns whenever a signal handler has run on this thread, hence the loop: only a signal
// that kills the process ends this body.
int wait_forever() {
    for (;;) ::pause();
}

// The handler returns 0, so the event counts as unhandled and the process must then die of the
// same signal. Whoever waits for it sees that signal and not an ordinary exit code.
TEST(PosixConsoleEvents, SignalsReachTheHandlerOnItsOwnThreadThenEndTheProcess) {
    struct Case {
        int sig;
        const char* report;  // control type, and whether it ran on the main thread
    } cases[] = {
        {SIGINT, "0 0\n"},   // CTRL_C_EVENT
        {SIGHUP, "2 0\n"},   // CTRL_CLOSE_EVENT
        {SIGTERM, "6 0\n"},  // CTRL_SHUTDOWN_EVENT
    };
    for (const Case& c : cases) {
        Ending e = with_handler({c.sig}, false, wait_forever);
        EXPECT_TRUE(WIFSIGNALED(e.status) && WTERMSIG(e.status) == c.sig) << c.sig;
        EXPECT_EQ(e.report, c.report) << c.sig;
    }
}

TEST(PosixConsoleEvents, AHandledEventDoesNotEndTheProcess) {
    Ending e = with_handler({SIGINT}, true, [] {
        // Ends when the handler has seen the event and let the process live.
        for (;;) {
            ::usleep(1000);
            // The flag starts true and the handler's exchange clears it, so code 7 proves both
            // that the handler ran and that the process survived.
            if (!consume) return 7;
        }
    });
    EXPECT_TRUE(WIFEXITED(e.status) && WEXITSTATUS(e.status) == 7) << e.status;
    EXPECT_EQ(e.report, "0 0\n");
}

TEST(PosixConsoleEvents, ChildrenGetTheSignalStateTheLauncherStartedWith) {
    struct Case {
        const char* what;
        std::vector<std::u16string> args;
        std::vector<int> signals;
        bool launcher_ignores_sighup;  // as under nohup
        std::uint32_t code;
    } cases[] = {
        // SIGTERM ends the child: its code is 128 + 15.
        {"default", {u"sleep", u"600000"}, {SIGTERM}, false, 143},
        // The child's own choice still counts: it ignores the three signals.
        {"ignoring", {u"ignore-signals", u"sleep", u"1000", u"exit", u"9"},
         {SIGINT, SIGHUP, SIGTERM}, false, 9},
        // What the launcher's creator ignored stays ignored in the child.
        {"inherited", {u"sleep", u"1000", u"exit", u"9"}, {SIGHUP}, true, 9},
    };
    for (const Case& c : cases) {
        const Case* k = &c;
        // An ignored signal stays ignored across fork and exec, so setting it here, before
        // with_handler forks, makes the launcher start with it.
        if (c.launcher_ignores_sighup) std::signal(SIGHUP, SIG_IGN);
        Ending e = with_handler({}, false, [k] {
            // Returns only after the child has printed "sleeping", so in the "ignoring" case its
            // earlier argument has already taken effect when the signals are sent.
            Started child = start_sleeper(k->args);
            for (int sig : k->signals) ::kill(pid_t(posix::handle(child.process)->pid), sig);
            // A child that kept the signals blocked would sleep on: end it, with 0.
            if (platform::WaitForSingleObject(child.process, 30000) != platform::WAIT_OBJECT_0)
                platform::TerminateProcess(child.process, 0);
            platform::WaitForSingleObject(child.process, platform::INFINITE);
            std::uint32_t code = 0;
            platform::GetExitCodeProcess(child.process, &code);
            // The child's code becomes the forked launcher's own exit code. The expected values,
            // 143 and 9, fit in eight bits and differ from the 0 given to a child that had to be
            // ended.
            return int(code);
        });
        EXPECT_TRUE(WIFEXITED(e.status) && std::uint32_t(WEXITSTATUS(e.status)) == c.code)
            << c.what << ": " << e.status;
        // The signals go to the child alone, so the launcher's handler must have nothing to
        // report.
        EXPECT_EQ(e.report, "") << c.what;
        // Undone in the test process, or the next case and later tests would start with SIGHUP
        // ignored too.
        std::signal(SIGHUP, SIG_DFL);
    }
}

// ------------------------------------------------------------ threads of the launcher's own

// The signals the launcher's own thread has blocked, as it sees them.
std::atomic<int> thread_blocks = -1;
std::uint32_t look_at_the_mask(void*) {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    thread_blocks = (sigismember(&mask, SIGINT) ? 1 : 0) + (sigismember(&mask, SIGTERM) ? 2 : 0) +
                    (sigismember(&mask, SIGHUP) ? 4 : 0);
    return 0;
}

// Whenever it is made, even before the console handler blocks them here, a
// thread of the launcher's own takes no console signal: they are left to the
// signal thread.
TEST(PosixThreads, AThreadOfTheLaunchersOwnBlocksTheConsoleSignalsAndIsWaitedFor) {
    sigset_t none, before;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, &before);
    thread_blocks = -1;
    platform::Handle t = platform::CreateThread(look_at_the_mask, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(platform::WaitForSingleObject(t, platform::INFINITE), platform::WAIT_OBJECT_0);
    EXPECT_EQ(thread_blocks.load(), 7);
    // Waited for once, it stays ended.
    EXPECT_EQ(platform::WaitForSingleObject(t, 0), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(platform::CloseHandle(t));
    // This thread's own mask is as it was.
    sigset_t now;
    pthread_sigmask(SIG_BLOCK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGINT));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

TEST(PosixThreads, ATimedWaitForAThreadThatRunsTimesOut) {
    static std::atomic<bool> go{false};
    go = false;
    platform::Handle t = platform::CreateThread(
        [](void*) -> std::uint32_t {
            while (!go) ::usleep(1000);
            return 0;
        },
        nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(platform::WaitForSingleObject(t, 20), platform::WAIT_TIMEOUT);
    go = true;
    EXPECT_EQ(platform::WaitForSingleObject(t, platform::INFINITE), platform::WAIT_OBJECT_0);
    EXPECT_TRUE(platform::CloseHandle(t));
    EXPECT_GE(platform::processor_count(), 1u);
}

// The pages of a fresh block made present without a write: resident after,
// what was written before still there.
TEST(PosixThreads, PopulatedPagesArePresentAndKeepTheirContents) {
    const std::size_t size = std::size_t(8) << 20;
    auto* block = static_cast<unsigned char*>(std::malloc(size));  // above the mmap threshold: fresh pages
    ASSERT_NE(block, nullptr);
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    auto resident = [&] {
        std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(block) + page - 1) & ~(page - 1);
        std::size_t pages = (size - (start - reinterpret_cast<std::uintptr_t>(block))) / page;
        std::vector<unsigned char> in(pages);
        EXPECT_EQ(::mincore(reinterpret_cast<void*>(start), pages * page, in.data()), 0);
        std::size_t n = 0;
        for (unsigned char c : in) n += c & 1;
        return std::make_pair(n, pages);
    };
    block[size / 2] = 0x5A;
    EXPECT_LT(resident().first, resident().second / 2);
    platform::populate_pages(block, size);
    auto [n, pages] = resident();
    EXPECT_EQ(n, pages);
    EXPECT_EQ(block[size / 2], 0x5A);
    EXPECT_EQ(block[size / 4], 0);
    std::free(block);
}

// ------------------------------------------------------------ argument vectors

TEST(PosixArguments, CommandLineAndArgumentZero) {
    // Argument 0 with a quote and a space must not swallow the arguments after it.
    char a0[] = "./odd\"na me", a1[] = "x", a2[] = "", a3[] = "y z\\";
    char* argv[] = {a0, a1, a2, a3, nullptr};
    posix::set_main_arguments(4, argv);
    int count = 0;
    char16** split = platform::CommandLineToArgvW(platform::GetCommandLineW(), &count);
    ASSERT_TRUE(split);
    std::vector<std::u16string> got(split, split + count);
    std::free(split);
    // (A '\' of an argument is U+DC5C to the core, and a '\' again for the child.)
    std::vector<std::u16string> expected = {u"./oddna me", u"x", u"", u"y z\xDC5C"};
    EXPECT_EQ(got, expected);
    // The C runtime's argument 0 is main's, unchanged.
    EXPECT_EQ(std::u16string(platform::c_runtime_wargv()[0]), u"./odd\"na me");
}

}  // namespace
