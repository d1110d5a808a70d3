// launch.cpp: starting the child, waiting for it, and console events.
//
// Two threads meet here.  The main thread runs launch_child; the system runs
// on_console_event on a thread of its own whenever a console event arrives.
// They share child_process, guarded by child_lock:
//  - the main thread takes the lock to publish the handle, and again to close
//    it and clear child_process; it does not hold the lock while it waits;
//  - the handler holds the lock from reading child_process to its last use
//    of the handle (its grace wait and TerminateProcess), and never closes it.
// So the handle is closed exactly once, by the main thread, nobody touches
// it afterwards, and the handler can wait for and end the child while the
// main thread is blocked in its own wait.
#include "child/launch.h"

#include "child/command_line.h"
#include "child/fixed.h"
#include "launcher/limits.h"
#include "launcher/report.h"
#include "payload/unpack.h"
#include "dirspec/spec.h"

char16** launcher_wargv;
platform::Handle child_process;
void (*child_started)();

namespace {

platform::SrwLock child_lock;  // zero storage: unlocked
// Set by the handler, under child_lock, when it ended the child itself.
bool child_terminated;

// The status of a launcher whose child was ended by on_console_event: the
// code the system's own handling gives a process ended by a console event
// (STATUS_CONTROL_C_EXIT).  The terminated child reports 0, which must not
// pass for success when the main thread gets to return before the system's
// default handling ends the launcher.
constexpr std::uint32_t ENDED_BY_CONSOLE_EVENT = 0xC000013Au;

constexpr std::uint32_t STARTUP_INFO_BYTES = 104;  // sizeof(STARTUPINFOW) on x86-64

// One unit more than PATH_CHARS, so that a name the system cut to the
// buffer can still be told from one that fits.
constexpr std::size_t LAUNCHER_PATH_CHARS = PATH_CHARS + 1;
char16 launcher_path[LAUNCHER_PATH_CHARS];
char16 launcher_directory[LAUNCHER_PATH_CHARS];

// The launcher path up to its last backslash, which is dropped: a launcher
// in a drive root gives "C:".  A path without a backslash stays whole.
void find_launcher_directory() {
    if (launcher_path[0] == 0)
        platform::GetModuleFileNameW(launcher_path, LAUNCHER_PATH_CHARS);
    std::size_t length = 0;
    while (length < LAUNCHER_PATH_CHARS && launcher_path[length]) ++length;
    if (length == LAUNCHER_PATH_CHARS) platform::abort();

    std::size_t last_backslash = length;
    for (std::size_t i = 0; i <= length; ++i) {
        launcher_directory[i] = launcher_path[i];
        if (launcher_path[i] == u'\\') last_backslash = i;
    }
    launcher_directory[last_backslash] = 0;
}

}  // namespace

std::uint32_t launch_child() {
    find_launcher_directory();
    set_env("ZORBEL_ONEFILE_DIRECTORY", launcher_directory);
    const char16* argv0 = launcher_wargv && launcher_wargv[0] ? launcher_wargv[0] : u"";
    set_env("ZORBEL_ORIGINAL_ARGV0", argv0);
    // The fixed variables, after the launcher's own (none of them is one).
    set_fixed_environment();

    platform::StartupInfo startup{};
    startup.dwFlags = platform::STARTF_USESTDHANDLES;
    startup.hStdInput = platform::GetStdHandle(platform::STD_INPUT_HANDLE);
    startup.hStdOutput = platform::GetStdHandle(platform::STD_OUTPUT_HANDLE);
    startup.hStdError = platform::GetStdHandle(platform::STD_ERROR_HANDLE);
    startup.cb = STARTUP_INFO_BYTES;

    build_child_command_line();

    platform::ProcessInformation info{};
    if (!platform::CreateProcessW(child_path, command_line, true, platform::NORMAL_PRIORITY_CLASS,
                                  &startup, &info)) {
        std::uint32_t error = platform::GetLastError();
        report_system_error("Error, couldn't launch child", error);
        platform::exit(2);
    }
    platform::CloseHandle(info.hThread);
    if (child_started) child_started();

    std::uint32_t exit_status = 0;
    platform::Handle child = info.hProcess;
    if (!child) return 0;
    platform::AcquireSRWLockExclusive(&child_lock);
    child_process = child;
    platform::ReleaseSRWLockExclusive(&child_lock);

    platform::WaitForSingleObject(child, platform::INFINITE);
    if (!platform::GetExitCodeProcess(child, &exit_status)) exit_status = 1;

    platform::AcquireSRWLockExclusive(&child_lock);
    platform::CloseHandle(child);
    child_process = nullptr;
    bool terminated = child_terminated;
    platform::ReleaseSRWLockExclusive(&child_lock);

    return terminated ? ENDED_BY_CONSOLE_EVENT : exit_status;
}

int on_console_event(std::uint32_t control_type) {
    switch (control_type) {
        case platform::CTRL_C_EVENT:
        case platform::CTRL_BREAK_EVENT:
        case platform::CTRL_CLOSE_EVENT:
        case platform::CTRL_LOGOFF_EVENT:
        case platform::CTRL_SHUTDOWN_EVENT: break;
        default: return 0;
    }
    // The child shares the console and got the same event from the system;
    // it gets CHILD_GRACE_MS to end by itself before it is ended for it.
    platform::AcquireSRWLockExclusive(&child_lock);
    if (platform::Handle child = child_process) {
        if (platform::WaitForSingleObject(child, CHILD_GRACE_MS) != platform::WAIT_OBJECT_0) {
            child_terminated = true;
            platform::TerminateProcess(child, 0);
        }
    }
    platform::ReleaseSRWLockExclusive(&child_lock);
    return 0;  // FALSE: the system's default handling ends the launcher
}
