// fake.h: the control surface of the fake platform used by unit tests.
//
// The fake implements platform.h over an in-memory file system and
// environment.  A test sets the scene, arms faults, and runs core code through
// `fake::run`, which forks, so that every run starts from the core's fresh
// static state, captures how the run ended, and brings the fake's final state
// (files, environment, call log, output) back into the test process.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fake {

enum class Call {
    GetEnvironmentVariableW, SetEnvironmentVariableW, SetDllDirectoryW, GetCurrentProcessId,
    GetModuleFileNameW, GetCommandLineW, CommandLineToArgvW, GetStdHandle, CreateProcessW,
    WaitForSingleObject, GetExitCodeProcess, TerminateProcess, CloseHandle,
    SetConsoleCtrlHandler, GetTempPathW, SHGetFolderPathW, GetFullPathNameW, CreateDirectoryW,
    QueryPerformanceCounter, GetSystemTimeAsFileTime, CreateFileW, GetFileSizeEx,
    CreateFileMappingW, MapViewOfFile, UnmapViewOfFile, WriteFile, FormatMessageA, malloc,
    _wcsdup, mbstowcs, GetFileAttributesExW,
    CreateThread,
    // A launcher of the user's own: its record, its lock, what it removes.
    ReadFile, MoveFileExW, open_lock_file, LockFileEx, list_directory, remove_entry,
    // Not called by the core: CreateFileW removes with these a link in place
    // of a file it makes anew (platform/links.h).  They can fail like the
    // others, and are not logged: the CreateFileW line stands for them.
    DeleteFileW, RemoveDirectoryW,
    std_stream_usable, show_error_box,
    count_
};
const char* call_name(Call c);

struct Node {
    bool is_dir = false;
    std::u16string name;  // as created (the key is folded)
    std::string data;
    int writes = 0;       // times opened for writing (CREATE_ALWAYS)
    std::uint32_t reparse_tag = 0;  // a reparse point's tag (as Windows has them); 0 for none
    std::uint64_t time = 0;  // last write, on the fake's clock (State::clock)
    std::uint64_t id = 0;    // the file's identity, new with each file made
    bool foreign = false;    // another user's, or writable by others: never removed
};

struct Child {  // a started child as the fake sees it
    std::u16string application;
    std::u16string command_line;
    bool terminated = false;
    std::uint32_t exit_code = 0;
};

struct State {
    // file system: key = path with ASCII letters folded, as Windows compares
    std::map<std::u16string, Node> files;
    // environment: key folded as well
    std::map<std::u16string, std::u16string> env;
    std::u16string module_file_name = u"C:\\Apps\\launcher.exe";
    std::u16string command_line = u"launcher.exe";
    std::vector<std::u16string> wargv = {u"launcher.exe"};
    char16 child_path_separator = u'\\';  // '/' plays the posix layer
    std::u16string temp_path = u"C:\\Temp\\";
    std::u16string profile = u"C:\\Users\\user";
    std::u16string local_appdata = u"C:\\Users\\user\\AppData\\Local";
    std::u16string current_directory = u"C:\\Work";
    std::uint32_t pid = 4242;
    std::int64_t performance_counter = 123456789;
    std::uint64_t file_time = 133000000000000000ull;
    // The file system's clock: every file made or written moves it on by one
    // and takes its value as its last-write time (and a new file its id).
    std::uint64_t clock = 1000;

    // children
    std::vector<Child> children;
    std::uint32_t child_exit_code = 0;
    bool child_handle_null = false;     // CreateProcessW succeeds with no process handle
    std::uint32_t grace_wait_result = platform::WAIT_OBJECT_0;  // answer to a timed wait
    int open_handles = 0;
    int closed_handles = 0;
    // Lock files (folded paths) that other processes hold: 1 shared, 2
    // exclusively.  LockFileEx cannot have a lock exclusively while another
    // holds it; a shared one it takes (the fake does not wait).
    std::map<std::u16string, int> locks_elsewhere;

    // threads: the processors the core is told of (with 1 it runs no thread
    // of its own); a thread it makes runs for real.  Its wait and its close
    // are logged ("WaitForSingleObject thread INFINITE", "CloseHandle
    // worker"), never fail and do not count among the calls a fault selects.
    std::uint32_t processors = 1;
    // Found when the run ended: threads made and not yet waited for, and
    // calls of the fake made on any thread but the run's own (not logged).
    int threads_running_at_end = 0;
    int calls_from_other_threads = 0;

    // Standard streams that lead nowhere (a GUI program started without
    // them): GetStdHandle gives null for them and std_stream_usable false.
    bool no_std_output = false;
    bool no_std_error = false;

    // what happened
    std::vector<std::string> log;
    // the links CreateFileW removed, as "DeleteFileW <path>" or
    // "RemoveDirectoryW <path>", in order
    std::vector<std::string> removed;
    std::string out;  // standard output
    std::string err;  // standard error
    struct ErrorBox {
        std::u16string title;
        std::u16string text;
    };
    std::vector<ErrorBox> error_boxes;  // shown by show_error_box, in order
};

State& state();
void reset();

// Faults: fail the n-th call (1-based) of `call` with `error`, once or from
// then on.  The failing call returns its failure value and sets the last error.
void fail(Call call, int nth, std::uint32_t error, bool persistent = false);
// Fail the n-th call among all calls marked in `mask` (a sweep).
void fail_any(int nth, std::uint32_t error, bool persistent, const std::vector<Call>& mask);
int faults_fired();
int calls_made(Call call);

// A hook runs before the call computes its result.
void on_call(Call call, std::function<void()> hook);
// Deliver a console event through the handler the core registered; returns
// the handler's result (-1 when none is registered).
int raise_console_event(std::uint32_t type);

// Helpers for scenes.
void add_dir(const std::u16string& path);
void add_file(const std::u16string& path, const std::string& data);
const Node* find(const std::u16string& path);
// Makes the file or directory at path a reparse point with this tag, for
// example 0xA0000003 (a junction) or 0x80000017 (a file compact /exe made).
// The fake follows no reparse point: what lies below one is its own entries.
void set_reparse_tag(const std::u16string& path, std::uint32_t tag);
void set_env(const std::u16string& name, const std::u16string& value);
const std::u16string* get_env(const std::u16string& name);
std::u16string fold(const std::u16string& s);

// How a run ended.
struct Outcome {
    enum End { Returned, Exited, Aborted, Crashed } end = Returned;
    int status = 0;        // returned value or exit status; signal for Crashed
    bool ended_by(End e, int s) const { return end == e && status == s; }
};
// Runs body in a child process over the current fake state; afterwards the
// fake state here is the child's final state.
Outcome run(const std::function<int()>& body);

std::string narrow(const std::u16string& s);  // ASCII view for messages
std::string describe(const Outcome& o);

}  // namespace fake
