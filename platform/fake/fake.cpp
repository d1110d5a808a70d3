// platform/fake: platform.h over an in-memory file system and environment,
// with scriptable faults, hooks and a call log, for unit tests of the core.
#include "platform/fake/fake.h"

#include "platform/c_locale.h"
#include "platform/links.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fake {

namespace {

// Answers the platform calls from one in-memory State, so the core can run in tests without
// touching real files or starting real programs. A typical call logs itself, asks fails() whether
// a scripted fault is due, then works on the_state and sets last_error. Open files, mappings,
// processes and threads are entries in a handle table. run() executes a test body in a forked
// process and brings the resulting state back through a pipe, so that an exit, an abort or a crash
// can be examined by the parent. reset() starts a new scene and discards earlier faults and hooks.
State the_state;
std::uint32_t last_error = 0;
// A caller that reads GetLastError after a success gets this odd value rather than a plausible 0,
// so the mistake shows in its output.
constexpr std::uint32_t JUNK_ERROR = 0x0BADC0DEu;  // what a successful call leaves behind

struct Fault {
    int nth = 0;
    std::uint32_t error = 0;
    bool persistent = false;
};
Fault faults[int(Call::count_)];
int counts[int(Call::count_)];
Fault any_fault;
bool any_mask[int(Call::count_)];
int any_count = 0;
int fired = 0;
std::function<void()> hooks[int(Call::count_)];
platform::ConsoleHandler console_handler = nullptr;
bool in_run = false;
int run_pipe = -1;
pthread_t run_thread;  // the thread the run's body runs on
std::atomic<int> threads_running{0};
std::atomic<int> other_thread_calls{0};

// A call of the fake from any thread but the run's: counted, and nothing
// else done with it (the fake's state belongs to the run's thread).
bool off_the_run_thread() {
    if (!in_run || pthread_equal(pthread_self(), run_thread)) return false;
    other_thread_calls++;
    return true;
}

enum class Kind { File, Mapping, Process, Thread, Standard, Lock, Worker };
struct Object {
    Kind kind;
    std::u16string path;  // File, Lock
    bool writable = false;
    std::size_t position = 0;  // File: where ReadFile goes on
    std::uint64_t id = 0;      // Lock: the identity of the file opened
    int lock = 0;              // Lock: 0 none, 1 shared, 2 exclusive
    std::string snapshot;  // Mapping: the contents at mapping time
    int child = -1;        // Process
    pthread_t thread{};    // Worker: a thread of the core's own
    bool joined = false;
};
struct WorkerStart {
    platform::ThreadStart start;
    void* argument;
};
void* worker_main(void* arg) {
    WorkerStart w = *static_cast<WorkerStart*>(arg);
    delete static_cast<WorkerStart*>(arg);
    w.start(w.argument);
    return nullptr;
}

std::map<std::uintptr_t, Object> objects;
// Goes up by 4 and is not set back by reset(), so a handle that was closed or belongs to an
// earlier scene is not found under a new object's number.
std::uintptr_t next_handle = 0x100;
// A mapped view: its bytes end right before a page that cannot be read, so
// a read past the end of a view crashes, as it does on a real system.
struct View {
    // Start and length of the whole mapping, guard page included, as munmap needs them; data is
    // the address the caller got.
    void* region;
    std::size_t region_size;
    const char* data;
};
std::list<View> views;

const char* new_view(const std::string& contents) {
    std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    // Pages for the contents, rounded up, plus the guard. With pages of 4096, 5000 bytes take 2 +
    // 1 = 3 pages; the guard starts at 8192 and the data at 8192 - 5000 = 3192. Empty contents
    // take the guard alone.
    std::size_t pages = (contents.size() + page - 1) / page + 1;
    void* region = ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) std::abort();
    char* guard = static_cast<char*>(region) + (pages - 1) * page;
    ::mprotect(guard, page, PROT_NONE);
    // Ends the data exactly at the guard, so the start is in general not aligned to a page.
    char* data = guard - contents.size();
    std::memcpy(data, contents.data(), contents.size());
    views.push_back({region, pages * page, data});
    return data;
}

void drop_views() {
    for (const View& v : views) ::munmap(v.region, v.region_size);
    views.clear();
}

// Enters the object in the table and counts it as open. CloseHandle takes the count down again, so
// a leak shows as open_handles above its expected value.
platform::Handle new_object(Object o) {
    std::uintptr_t h = next_handle;
    next_handle += 4;
    objects[h] = std::move(o);
    the_state.open_handles++;
    return reinterpret_cast<platform::Handle>(h);
}
// Null for a handle that was closed or never given out. The pointer stays valid until that object
// is erased, even when others are added.
Object* object(platform::Handle h) {
    auto it = objects.find(reinterpret_cast<std::uintptr_t>(h));
    return it == objects.end() ? nullptr : &it->second;
}

void log(const std::string& line) {
    if (off_the_run_thread()) return;
    the_state.log.push_back(line);
}

// Runs the hook, then decides whether this call fails.
bool fails(Call c, std::uint32_t* error) {
    if (off_the_run_thread()) return false;
    int i = int(c);
    counts[i]++;
    if (hooks[i]) hooks[i]();
    Fault& f = faults[i];
    if (f.nth > 0 && (counts[i] == f.nth || (f.persistent && counts[i] > f.nth))) {
        fired++;
        *error = f.error;
        last_error = f.error;
        return true;
    }
    if (any_fault.nth > 0 && any_mask[i]) {
        any_count++;
        if (any_count == any_fault.nth || (any_fault.persistent && any_count > any_fault.nth)) {
            fired++;
            *error = any_fault.error;
            last_error = any_fault.error;
            return true;
        }
    }
    return false;
}
bool fails(Call c) {
    std::uint32_t e;
    return fails(c, &e);
}
void succeeded() { last_error = JUNK_ERROR; }

// A thread of the core's own: joined for real, never failing.
std::uint32_t wait_for_worker(Object* o, std::uint32_t milliseconds) {
    log("WaitForSingleObject thread " +
        (milliseconds == platform::INFINITE ? std::string("INFINITE") : std::to_string(milliseconds)));
    if (!o->joined) {
        ::pthread_join(o->thread, nullptr);
        o->joined = true;
        threads_running--;
    }
    succeeded();
    return platform::WAIT_OBJECT_0;
}

std::size_t len16(const char16* s) {
    std::size_t n = 0;
    while (s[n]) ++n;
    return n;
}
// Follows the Windows convention for sized buffers: the length without the terminator on success,
// the room needed with it when the buffer is too small. For the 7 units of "C:\Temp", a size of 7
// returns 8 and leaves the buffer alone, while a size of 8 returns 7.
std::uint32_t copy_out(const std::u16string& value, char16* buffer, std::uint32_t size) {
    if (value.size() + 1 > size) return std::uint32_t(value.size() + 1);
    std::memcpy(buffer, value.data(), value.size() * sizeof(char16));
    buffer[value.size()] = 0;
    return std::uint32_t(value.size());
}
std::u16string parent_of(const std::u16string& path) {
    std::size_t at = path.rfind(u'\\');
    // "C:\Work\a" gives "C:\Work", that gives "C:", and that gives the empty path, where
    // dir_exists also says yes.
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at);
}
// A drive ("C:") and the empty path stand for roots that always exist.
bool dir_exists(const std::u16string& path) {
    if (path.empty() || (path.size() == 2 && path[1] == u':')) return true;
    const Node* n = find(path);
    return n && n->is_dir;
}

// Links as the win32 layer treats them (platform/links.h), over the nodes.
links::Entry look_up(const char16* path) {
    const Node* n = find(path);
    if (!n) return links::Entry::unseen;
    if (!n->reparse_tag) return links::Entry::plain;
    return links::is_name_surrogate(n->reparse_tag) ? links::Entry::link : links::Entry::reparse;
}
// A link removed as DeleteFileW and RemoveDirectoryW remove one: the name
// alone, never what it stands for.  DeleteFileW takes no directory, and
// RemoveDirectoryW no file.  The entries the fake keeps below a directory
// link are what was seen through it, and go with it.
bool remove_link(const std::u16string& path, Call call) {
    if (fails(call)) return false;
    bool directory = call == Call::RemoveDirectoryW;
    auto it = the_state.files.find(fold(path));
    if (it == the_state.files.end() || it->second.is_dir != directory) {
        last_error = it == the_state.files.end() ? platform::ERROR_FILE_NOT_FOUND
                     : directory                 ? 267u  // ERROR_DIRECTORY
                                                 : platform::ERROR_ACCESS_DENIED;
        return false;
    }
    the_state.removed.push_back(std::string(call_name(call)) + " " + narrow(it->second.name));
    std::u16string below = it->first + u"\\";
    the_state.files.erase(it);
    for (auto b = the_state.files.lower_bound(below); b != the_state.files.end() && b->first.rfind(below, 0) == 0;)
        b = the_state.files.erase(b);
    return true;
}

links::Levels levels;  // the user's folders are the scene's, taken at their first use
bool link_on_the_way(const char16* path, std::size_t length) {
    if (!levels.folders_added) {
        levels.folders_added = true;
        for (const std::u16string* folder : {&the_state.profile, &the_state.local_appdata, &the_state.temp_path})
            links::add_folder(levels, folder->c_str());
    }
    return links::link_on_the_way(levels, path, length, look_up);
}

// ------------------------------------------------ serialization for run()
void put_u64(std::string& s, std::uint64_t v) { s.append(reinterpret_cast<char*>(&v), 8); }
void put_str(std::string& s, const std::string& v) {
    put_u64(s, v.size());
    s += v;
}
void put_u16(std::string& s, const std::u16string& v) {
    // The length stored is in bytes, twice the number of units; Reader::u16 halves it again.
    put_str(s, std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2));
}
// Takes fields back in the order they were put. It keeps a reference, so the string must outlive
// it.
struct Reader {
    const std::string& s;
    std::size_t at = 0;
    std::uint64_t u64() {
        std::uint64_t v = 0;
        std::memcpy(&v, s.data() + at, 8);
        at += 8;
        return v;
    }
    std::string str() {
        std::size_t n = u64();
        std::string v = s.substr(at, n);
        at += n;
        return v;
    }
    std::u16string u16() {
        std::string b = str();
        return std::u16string(reinterpret_cast<const char16*>(b.data()), b.size() / 2);
    }
};

std::string serialize(const Outcome& o) {
    const State& st = the_state;
    std::string s;
    put_u64(s, std::uint64_t(o.end));
    put_u64(s, std::uint64_t(std::int64_t(o.status)));
    put_u64(s, st.files.size());
    for (auto& [k, n] : st.files) {
        put_u16(s, k);
        put_u64(s, n.is_dir);
        put_u16(s, n.name);
        put_str(s, n.data);
        put_u64(s, std::uint64_t(n.writes));
        put_u64(s, n.reparse_tag);
        put_u64(s, n.time);
        put_u64(s, n.id);
        put_u64(s, n.foreign);
    }
    put_u64(s, st.clock);
    put_u64(s, st.env.size());
    for (auto& [k, v] : st.env) {
        put_u16(s, k);
        put_u16(s, v);
    }
    put_u64(s, st.children.size());
    for (const Child& c : st.children) {
        put_u16(s, c.application);
        put_u16(s, c.command_line);
        put_u64(s, c.terminated);
        put_u64(s, c.exit_code);
    }
    put_u64(s, std::uint64_t(st.open_handles));
    put_u64(s, std::uint64_t(st.closed_handles));
    put_u64(s, st.log.size());
    for (const std::string& l : st.log) put_str(s, l);
    put_u64(s, st.removed.size());
    for (const std::string& l : st.removed) put_str(s, l);
    put_str(s, st.out);
    put_str(s, st.err);
    put_u64(s, st.error_boxes.size());
    for (const State::ErrorBox& b : st.error_boxes) {
        put_u16(s, b.title);
        put_u16(s, b.text);
    }
    put_u64(s, std::uint64_t(fired));
    put_u64(s, std::uint64_t(threads_running.load()));
    put_u64(s, std::uint64_t(other_thread_calls.load()));
    return s;
}

Outcome deserialize(const std::string& s) {
    Reader r{s};
    Outcome o;
    o.end = Outcome::End(r.u64());
    o.status = int(std::int64_t(r.u64()));
    State& st = the_state;
    st.files.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) {
        std::u16string k = r.u16();
        Node node;
        node.is_dir = r.u64() != 0;
        node.name = r.u16();
        node.data = r.str();
        node.writes = int(r.u64());
        node.reparse_tag = std::uint32_t(r.u64());
        node.time = r.u64();
        node.id = r.u64();
        node.foreign = r.u64() != 0;
        st.files[k] = node;
    }
    st.clock = r.u64();
    st.env.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) {
        std::u16string k = r.u16();
        st.env[k] = r.u16();
    }
    st.children.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) {
        Child c;
        c.application = r.u16();
        c.command_line = r.u16();
        c.terminated = r.u64() != 0;
        c.exit_code = std::uint32_t(r.u64());
        st.children.push_back(c);
    }
    st.open_handles = int(r.u64());
    st.closed_handles = int(r.u64());
    st.log.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) st.log.push_back(r.str());
    st.removed.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) st.removed.push_back(r.str());
    st.out = r.str();
    st.err = r.str();
    st.error_boxes.clear();
    for (std::uint64_t n = r.u64(); n > 0; --n) {
        State::ErrorBox b;
        b.title = r.u16();
        b.text = r.u16();
        st.error_boxes.push_back(b);
    }
    fired = int(r.u64());
    st.threads_running_at_end = int(r.u64());
    st.calls_from_other_threads = int(r.u64());
    return o;
}

// Sends the outcome and state to the parent, then leaves through _exit, which runs no exit
// handlers and flushes none of the stdio buffers inherited from the parent.
[[noreturn]] void finish_run(Outcome::End end, int status) {
    Outcome o;
    o.end = end;
    o.status = status;
    std::string s = serialize(o);
    std::size_t done = 0;
    while (done < s.size()) {
        // A pipe may take only part of the data at a time, so the rest is offered again from where
        // it stopped.
        ssize_t n = ::write(run_pipe, s.data() + done, s.size() - done);
        if (n <= 0) break;
        done += std::size_t(n);
    }
    ::close(run_pipe);
    ::_exit(0);
}

}  // namespace

const char* call_name(Call c) {
    static const char* names[] = {
        "GetEnvironmentVariableW", "SetEnvironmentVariableW", "SetDllDirectoryW",
        "GetCurrentProcessId", "GetModuleFileNameW", "GetCommandLineW", "CommandLineToArgvW",
        "GetStdHandle", "CreateProcessW", "WaitForSingleObject", "GetExitCodeProcess",
        "TerminateProcess", "CloseHandle", "SetConsoleCtrlHandler", "GetTempPathW",
        "SHGetFolderPathW", "GetFullPathNameW", "CreateDirectoryW", "QueryPerformanceCounter",
        "GetSystemTimeAsFileTime", "CreateFileW", "GetFileSizeEx", "CreateFileMappingW",
        "MapViewOfFile", "UnmapViewOfFile", "WriteFile", "FormatMessageA", "malloc", "_wcsdup",
        "mbstowcs", "GetFileAttributesExW", "CreateThread", "ReadFile", "MoveFileExW", "open_lock_file",
        "LockFileEx", "list_directory", "remove_entry", "DeleteFileW", "RemoveDirectoryW", "std_stream_usable",
        "show_error_box"};
    static_assert(sizeof names / sizeof names[0] == int(Call::count_));
    return names[int(c)];
}

State& state() { return the_state; }

void reset() {
    the_state = State{};
    for (int i = 0; i < int(Call::count_); ++i) {
        faults[i] = Fault{};
        counts[i] = 0;
        hooks[i] = nullptr;
        any_mask[i] = false;
    }
    any_fault = Fault{};
    any_count = 0;
    fired = 0;
    threads_running = 0;
    other_thread_calls = 0;
    console_handler = nullptr;
    objects.clear();
    drop_views();
    last_error = 0;
    levels = links::Levels{};
    for (const char16* d : {u"C:\\Users", u"C:\\Users\\user", u"C:\\Users\\user\\AppData",
                            u"C:\\Users\\user\\AppData\\Local", u"C:\\Temp", u"C:\\Work",
                            u"C:\\Apps"})
        add_dir(d);
    add_file(u"C:\\Apps\\launcher.exe", "MZ");
}

// Replaces this call's earlier fault but not its count. nth is therefore counted from reset():
// after two calls, a fault with nth = 3 hits the next one.
void fail(Call call, int nth, std::uint32_t error, bool persistent) {
    faults[int(call)] = Fault{nth, error, persistent};
}
// Unlike fail(), starts its count afresh, so nth is counted from here. The mask replaces the
// earlier one.
void fail_any(int nth, std::uint32_t error, bool persistent, const std::vector<Call>& mask) {
    any_fault = Fault{nth, error, persistent};
    any_count = 0;
    for (bool& m : any_mask) m = false;
    for (Call c : mask) any_mask[int(c)] = true;
}
int faults_fired() { return fired; }
int calls_made(Call call) { return counts[int(call)]; }
void on_call(Call call, std::function<void()> hook) { hooks[int(call)] = std::move(hook); }

// Calls the registered handler directly, on the caller's thread, and returns its answer, or -1
// when none is registered.
int raise_console_event(std::uint32_t type) {
    log("console event " + std::to_string(type));
    return console_handler ? console_handler(type) : -1;
}

// Makes the keys of files and env, so lookups ignore the case of ASCII letters. Other letters stay
// distinct, and a node's name keeps the spelling it was given.
std::u16string fold(const std::u16string& s) {
    std::u16string f = s;
    for (char16& c : f)
        if (c >= u'A' && c <= u'Z') c = char16(c + 32);
    return f;
}
void add_dir(const std::u16string& path) {
    Node& n = the_state.files[fold(path)];
    n.is_dir = true;
    n.name = path;
}
void add_file(const std::u16string& path, const std::string& data) {
    Node& n = the_state.files[fold(path)];
    n.is_dir = false;
    n.name = path;
    n.data = data;
    // Each call moves the clock and gives the node a new identity, even when the path existed, so
    // a test can use it to stand for a file that was replaced. Opening an existing file through
    // CreateFileW changes its time but keeps its id.
    n.time = ++the_state.clock;
    n.id = the_state.clock;
}
const Node* find(const std::u16string& path) {
    auto it = the_state.files.find(fold(path));
    return it == the_state.files.end() ? nullptr : &it->second;
}
void set_reparse_tag(const std::u16string& path, std::uint32_t tag) {
    // Expects a path added before; for an unknown one the lookup creates a node with an empty
    // name.
    the_state.files[fold(path)].reparse_tag = tag;
}
void set_env(const std::u16string& name, const std::u16string& value) {
    the_state.env[fold(name)] = value;
}
const std::u16string* get_env(const std::u16string& name) {
    auto it = the_state.env.find(fold(name));
    return it == the_state.env.end() ? nullptr : &it->second;
}

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16 c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            out += buf;
        }
    }
    return out;
}

// Takes the texts from the_state, not from the outcome, so it describes the latest run and must be
// called before reset() or another run.
std::string describe(const Outcome& o) {
    // Indexed by Outcome::End, so the words must keep the order of its values.
    static const char* ends[] = {"returned", "exited", "aborted", "crashed"};
    return std::string(ends[o.end]) + " " + std::to_string(o.status) + "\nstdout: " +
           the_state.out + "\nstderr: " + the_state.err;
}

Outcome run(const std::function<int()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        run_pipe = fds[1];
        run_thread = pthread_self();
        in_run = true;
        int status = body();
        finish_run(Outcome::Returned, status);
    }
    ::close(fds[1]);
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, std::size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (data.empty()) {
        Outcome o;
        o.end = Outcome::Crashed;
        o.status = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
        return o;
    }
    return deserialize(data);
}

}  // namespace fake

// ====================================================================== platform.h
namespace platform {

using fake::Call;
using fake::the_state;

std::uint32_t GetLastError() { return fake::last_error; }

// On success the caller owns the text, which strdup allocates and platform::free releases. On
// failure text is null and the return value 0.
std::uint32_t FormatMessageA(std::uint32_t code, char** text) {
    std::uint32_t e;
    if (fake::fails(Call::FormatMessageA, &e)) {
        *text = nullptr;
        return 0;
    }
    // A few texts in the system's own form, line end included.
    const char* t = nullptr;
    switch (code) {
        case 2: t = "The system cannot find the file specified.\r\n"; break;
        case 3: t = "The system cannot find the path specified.\r\n"; break;
        case 5: t = "Access is denied.\r\n"; break;
        case 32: t = "The process cannot access the file because it is being used by another process.\r\n"; break;
        case 87: t = "The parameter is incorrect.\r\n"; break;
        case 112: t = "There is not enough space on the disk.\r\n"; break;
        case 0xE0000001u: t = "\r\n\r\n"; break;  // a text made only of line ends
        default: break;
    }
    if (!t) {
        *text = nullptr;
        fake::last_error = 317;
        return 0;
    }
    *text = strdup(t);
    fake::succeeded();
    return std::uint32_t(std::strlen(t));
}

std::uint32_t GetEnvironmentVariableW(const char16* name, char16* buffer, std::uint32_t size) {
    fake::log("GetEnvironmentVariableW " + fake::narrow(name));
    if (fake::fails(Call::GetEnvironmentVariableW)) return 0;
    const std::u16string* v = fake::get_env(name);
    // A missing variable and an empty one both return 0; only last_error tells them apart, 203
    // here and JUNK_ERROR for the empty one.
    if (!v) {
        fake::last_error = 203;
        return 0;
    }
    fake::succeeded();
    if (v->empty()) {
        if (size) buffer[0] = 0;
        return 0;
    }
    return fake::copy_out(*v, buffer, size);
}

bool SetEnvironmentVariableW(const char16* name, const char16* value) {
    fake::log("SetEnvironmentVariableW " + fake::narrow(name) +
              (value ? "=" + fake::narrow(value) : " (remove)"));
    if (fake::fails(Call::SetEnvironmentVariableW)) return false;
    // A null value removes the variable, while an empty string is stored as a variable that
    // exists.
    if (value)
        fake::set_env(name, value);
    else
        the_state.env.erase(fake::fold(name));
    fake::succeeded();
    return true;
}

bool SetDllDirectoryW(const char16* path) {
    fake::log("SetDllDirectoryW \"" + fake::narrow(path) + "\"");
    if (fake::fails(Call::SetDllDirectoryW)) return false;
    fake::succeeded();
    return true;
}

std::uint32_t GetCurrentProcessId() {
    // The result is dropped because this call has no way to report failure; asking still counts
    // the call and runs its hook. GetCommandLineW and the clock calls do the same.
    fake::fails(Call::GetCurrentProcessId);
    return the_state.pid;
}

std::uint32_t GetModuleFileNameW(char16* buffer, std::uint32_t size) {
    fake::log("GetModuleFileNameW " + std::to_string(size));
    if (fake::fails(Call::GetModuleFileNameW)) return 0;
    const std::u16string& v = the_state.module_file_name;
    if (size == 0) return 0;
    // Here a short buffer gets a cut, terminated text and size is returned, not the room needed as
    // in copy_out. For the 20 units of "C:\Apps\launcher.exe", a size of 10 stores 9 units and
    // returns 10. The test for size 0 above keeps size - 1 from wrapping.
    if (v.size() + 1 > size) {
        std::memcpy(buffer, v.data(), (size - 1) * sizeof(char16));
        buffer[size - 1] = 0;
        fake::last_error = 122;
        return size;
    }
    fake::succeeded();
    return fake::copy_out(v, buffer, size);
}

const char16* GetCommandLineW() {
    fake::log("GetCommandLineW");
    fake::fails(Call::GetCommandLineW);
    return the_state.command_line.c_str();
}

}  // namespace platform

#include "child/windows_rules.h"

namespace platform {

char16** CommandLineToArgvW(const char16* command_line, int* count) {
    fake::log("CommandLineToArgvW");
    if (fake::fails(Call::CommandLineToArgvW)) return nullptr;
    fake::succeeded();
    return split_command_line(command_line, count);
}

char16 child_path_separator() { return the_state.child_path_separator; }

// The array belongs to this function and is rebuilt on each call, so an earlier result must not be
// used after a new one. The strings are separate copies, which leaves the_state.wargv untouched by
// a caller that edits them.
char16** c_runtime_wargv() {
    static std::vector<char16*> vec;
    vec.clear();
    for (const std::u16string& a : the_state.wargv) {
        auto* copy = static_cast<char16*>(std::malloc((a.size() + 1) * sizeof(char16)));
        std::memcpy(copy, a.c_str(), (a.size() + 1) * sizeof(char16));
        vec.push_back(copy);
    }
    vec.push_back(nullptr);
    return vec.data();
}

}  // namespace platform

namespace platform {

Handle GetStdHandle(std::uint32_t which) {
    fake::log("GetStdHandle " + std::to_string(std::int32_t(which)));
    fake::fails(Call::GetStdHandle);
    if ((which == STD_OUTPUT_HANDLE && the_state.no_std_output) ||
        (which == STD_ERROR_HANDLE && the_state.no_std_error))
        return nullptr;
    // Stable pseudo handles, one per stream.
    return reinterpret_cast<Handle>(std::uintptr_t(0x10 + (0xFFFFFFF6u - which)));
}

// A failure armed for it makes a stream that leads nowhere.
bool std_stream_usable(std::uint32_t which) {
    bool usable = !fake::fails(Call::std_stream_usable) &&
                  !((which == STD_OUTPUT_HANDLE && the_state.no_std_output) ||
                    (which == STD_ERROR_HANDLE && the_state.no_std_error));
    fake::log("std_stream_usable " + std::to_string(std::int32_t(which)) + (usable ? " yes" : " no"));
    return usable;
}

// A failure armed for it plays a window station that nobody sees: nothing shown.
bool show_error_box(const char16* title, const char16* text) {
    if (fake::fails(Call::show_error_box)) {
        fake::log("show_error_box (not shown)");
        return false;
    }
    fake::log("show_error_box \"" + fake::narrow(title) + "\" | " + fake::narrow(text));
    the_state.error_boxes.push_back({title, text});
    return true;
}

bool CreateProcessW(const char16* application, char16* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const StartupInfo* startup,
                    ProcessInformation* info) {
    auto bits = [](Handle h) { return std::size_t(reinterpret_cast<std::uintptr_t>(h)); };
    char flags[128];
    // The startup fields go into the log line because nothing else keeps them; a test checks
    // inheritance, flags and standard handles there.
    std::snprintf(flags, sizeof flags, " inherit=%d flags=0x%x std=0x%x cb=%u handles=%#zx,%#zx,%#zx",
                  int(inherit_handles), creation_flags, startup->dwFlags, startup->cb,
                  bits(startup->hStdInput), bits(startup->hStdOutput), bits(startup->hStdError));
    fake::log("CreateProcessW " + fake::narrow(application) + " | " +
              fake::narrow(command_line) + flags);
    *info = ProcessInformation{};
    if (fake::fails(Call::CreateProcessW)) return false;
    // The program has to be a file of the scene. Nothing is run: success only records a Child
    // whose exit code was chosen in advance.
    const fake::Node* n = fake::find(application);
    if (!application[0] || !n || n->is_dir) {
        fake::last_error = application[0] ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        return false;
    }
    fake::Child c;
    c.application = application;
    c.command_line = command_line;
    c.exit_code = the_state.child_exit_code;
    the_state.children.push_back(c);
    int index = int(the_state.children.size()) - 1;
    // Lets a test have a start that succeeds without a process handle; the thread handle is still
    // given and has to be closed.
    if (!the_state.child_handle_null) {
        fake::Object p{fake::Kind::Process};
        p.child = index;
        info->hProcess = fake::new_object(p);
    }
    info->hThread = fake::new_object(fake::Object{fake::Kind::Thread});
    info->dwProcessId = 1000 + std::uint32_t(index);
    fake::succeeded();
    return true;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    if (fake::Object* w = fake::object(handle); w && w->kind == fake::Kind::Worker)
        return fake::wait_for_worker(w, milliseconds);
    fake::log("WaitForSingleObject " +
              (milliseconds == INFINITE ? std::string("INFINITE") : std::to_string(milliseconds)));
    if (fake::fails(Call::WaitForSingleObject)) return WAIT_FAILED;
    fake::Object* o = fake::object(handle);
    if (!o || o->kind != fake::Kind::Process) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return WAIT_FAILED;
    }
    fake::succeeded();
    // An unbounded wait sees the child end; a bounded one gets the scripted
    // answer at once (the fake keeps its own clock), unless it was terminated.
    if (milliseconds == INFINITE || the_state.children[std::size_t(o->child)].terminated)
        return WAIT_OBJECT_0;
    return the_state.grace_wait_result;
}


// Gives the scripted code, or the one passed to TerminateProcess, at any time: there is no
// separate answer for a child that is still running.
bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) {
    fake::log("GetExitCodeProcess");
    if (fake::fails(Call::GetExitCodeProcess)) return false;
    fake::Object* o = fake::object(process);
    if (!o || o->kind != fake::Kind::Process) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    *exit_code = the_state.children[std::size_t(o->child)].exit_code;
    fake::succeeded();
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t exit_code) {
    fake::log("TerminateProcess " + std::to_string(exit_code));
    if (fake::fails(Call::TerminateProcess)) return false;
    fake::Object* o = fake::object(process);
    if (!o || o->kind != fake::Kind::Process) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    fake::Child& c = the_state.children[std::size_t(o->child)];
    c.terminated = true;
    c.exit_code = exit_code;
    fake::succeeded();
    return true;
}

bool CloseHandle(Handle handle) {
    fake::Object* o = fake::object(handle);
    static const char* kinds[] = {"file", "mapping", "process", "thread", "standard", "lock", "worker"};
    fake::log(std::string("CloseHandle ") + (o ? kinds[int(o->kind)] : "invalid"));
    if (o && o->kind == fake::Kind::Worker) {
        if (!o->joined) ::pthread_detach(o->thread);
    } else if (fake::fails(Call::CloseHandle)) {
        return false;
    }
    if (!o) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    fake::objects.erase(reinterpret_cast<std::uintptr_t>(handle));
    the_state.open_handles--;
    the_state.closed_handles++;
    fake::succeeded();
    return true;
}

void AcquireSRWLockExclusive(SrwLock* lock) {
    // The lock's state word holds a pointer to a mutex, made at the first acquire; zero means not
    // made yet.
    auto* slot = reinterpret_cast<std::mutex**>(&lock->state);
    static std::mutex guard;
    {
        // Guards only the creation, so two threads cannot each make a mutex for the same lock. It
        // is released before the wait below, since holding it there would stall users of every
        // other lock.
        std::lock_guard<std::mutex> g(guard);
        if (!*slot) *slot = new std::mutex;
    }
    (*slot)->lock();
}
void ReleaseSRWLockExclusive(SrwLock* lock) {
    (*reinterpret_cast<std::mutex**>(&lock->state))->unlock();
}

std::uint32_t processor_count() {
    fake::log("processor_count");
    return the_state.processors;
}

Handle CreateThread(ThreadStart start, void* argument) {
    fake::log("CreateThread");
    if (fake::fails(Call::CreateThread)) return nullptr;
    fake::Object w{fake::Kind::Worker};
    auto* call = new fake::WorkerStart{start, argument};
    if (::pthread_create(&w.thread, nullptr, fake::worker_main, call) != 0) {
        delete call;
        fake::last_error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    fake::threads_running++;
    fake::succeeded();
    return fake::new_object(w);
}

namespace {
std::condition_variable_any* condition_of(ConditionVariable* variable) {
    auto* slot = reinterpret_cast<std::condition_variable_any**>(&variable->state);
    static std::mutex guard;
    std::lock_guard<std::mutex> g(guard);
    if (!*slot) *slot = new std::condition_variable_any;
    return *slot;
}
}  // namespace

// Not logged: the two threads come here in an order of their own.
void SleepConditionVariableSRW(ConditionVariable* variable, SrwLock* lock) {
    std::unique_lock<std::mutex> held(**reinterpret_cast<std::mutex**>(&lock->state), std::adopt_lock);
    condition_of(variable)->wait(held);
    held.release();
}
void WakeConditionVariable(ConditionVariable* variable) { condition_of(variable)->notify_one(); }
void populate_pages(void*, std::size_t) {}  // a hint with nothing to see: not logged

bool SetConsoleCtrlHandler(ConsoleHandler handler, bool add) {
    fake::log("SetConsoleCtrlHandler");
    if (fake::fails(Call::SetConsoleCtrlHandler)) return false;
    // Keeps a single handler: adding replaces the one before, and removing clears it whichever
    // handler is named.
    fake::console_handler = add ? handler : nullptr;
    fake::succeeded();
    return true;
}

std::uint32_t GetTempPathW(std::uint32_t size, char16* buffer) {
    fake::log("GetTempPathW " + std::to_string(size));
    if (fake::fails(Call::GetTempPathW)) return 0;
    fake::succeeded();
    return fake::copy_out(the_state.temp_path, buffer, size);
}

std::int32_t SHGetFolderPathW(int csidl, char16* buffer) {
    fake::log("SHGetFolderPathW " + std::to_string(csidl));
    std::uint32_t e;
    // Returns the error itself, as this call reports by value and 0 means success. A fault
    // scripted with error 0 gets a failing code instead, so that it is still seen as a failure.
    if (fake::fails(Call::SHGetFolderPathW, &e)) return e ? std::int32_t(e) : std::int32_t(0x80004005u);
    const std::u16string& v = csidl == CSIDL_PROFILE ? the_state.profile : the_state.local_appdata;
    // The call takes no buffer size and assumes MAX_PATH units, terminator included, so a longer
    // folder is an error here.
    if (v.size() + 1 > MAX_PATH) return std::int32_t(0x80004005u);
    fake::copy_out(v, buffer, MAX_PATH);
    fake::succeeded();
    return 0;
}

std::uint32_t GetFullPathNameW(const char16* path, std::uint32_t size, char16* buffer) {
    fake::log("GetFullPathNameW " + fake::narrow(path));
    if (fake::fails(Call::GetFullPathNameW)) return 0;
    std::u16string p = path;
    if (p.empty()) {
        fake::last_error = ERROR_INVALID_PARAMETER;
        return 0;
    }
    std::u16string full;
    // A path with a drive or a leading double backslash is returned unchanged. With the current
    // directory C:\Work, "\x" becomes "C:\x" and "a\b" becomes "C:\Work\a\b". Levels of "." and
    // ".." are not resolved.
    if ((p.size() >= 2 && p[1] == u':') || (p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\'))
        full = p;
    else if (p[0] == u'\\')
        full = the_state.current_directory.substr(0, 2) + p;
    else
        full = the_state.current_directory + u"\\" + p;
    fake::succeeded();
    return fake::copy_out(full, buffer, size);
}

// Makes one level only, so a caller has to create parents first. The order of the checks decides
// which error is seen when several apply.
bool CreateDirectoryW(const char16* path) {
    fake::log("CreateDirectoryW " + fake::narrow(path));
    if (fake::fails(Call::CreateDirectoryW)) return false;
    std::u16string p = path;
    if (fake::link_on_the_way(path, links::parent_length(path, p.size()))) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    if (fake::find(p) || (p.size() == 2 && p[1] == u':')) {
        // A link standing at the path itself is denied rather than reported as existing, so a
        // caller that accepts ERROR_ALREADY_EXISTS does not go on through the link.
        fake::last_error = fake::link_on_the_way(path, p.size()) ? ERROR_ACCESS_DENIED : ERROR_ALREADY_EXISTS;
        return false;
    }
    if (!fake::dir_exists(fake::parent_of(p))) {
        fake::last_error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    fake::add_dir(p);
    fake::succeeded();
    return true;
}

// The value stands still until a test changes it, for example from a hook on this call.
void QueryPerformanceCounter(std::int64_t* counter) {
    fake::fails(Call::QueryPerformanceCounter);
    *counter = the_state.performance_counter;
}

void GetSystemTimeAsFileTime(std::uint64_t* file_time) {
    fake::fails(Call::GetSystemTimeAsFileTime);
    *file_time = the_state.file_time;
}

Handle CreateFileW(const char16* path, std::uint32_t access, std::uint32_t share,
                   std::uint32_t disposition, std::uint32_t attributes) {
    char args[96];
    std::snprintf(args, sizeof args, " access=0x%x share=%u disposition=%u attributes=0x%x",
                  access, share, disposition, attributes);
    fake::log("CreateFileW " + fake::narrow(path) + args);
    if (fake::fails(Call::CreateFileW)) return INVALID_HANDLE_VALUE;
    std::u16string p = path;
    if (fake::link_on_the_way(path, links::parent_length(path, p.size()))) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    fake::Node* n = const_cast<fake::Node*>(fake::find(p));
    links::Open open = links::open_name(disposition, fake::look_up(path), n && n->is_dir);
    switch (open) {
        case links::Open::refuse:
            fake::last_error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        case links::Open::remove_file_link:
        case links::Open::remove_directory_link:
            if (!fake::remove_link(p, open == links::Open::remove_directory_link ? Call::RemoveDirectoryW
                                                                                 : Call::DeleteFileW))
                return INVALID_HANDLE_VALUE;
            disposition = CREATE_NEW;
            n = const_cast<fake::Node*>(fake::find(p));
            break;
        case links::Open::as_it_is:
            break;
    }
    if (disposition == OPEN_EXISTING) {
        if (!n) {
            fake::last_error = fake::dir_exists(fake::parent_of(p)) ? ERROR_FILE_NOT_FOUND
                                                                    : ERROR_PATH_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        if (n->is_dir) {
            fake::last_error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
    } else {
        if (n && disposition == CREATE_NEW) {
            fake::last_error = 80;  // ERROR_FILE_EXISTS
            return INVALID_HANDLE_VALUE;
        }
        if (n && n->is_dir) {
            fake::last_error = ERROR_ACCESS_DENIED;
            return INVALID_HANDLE_VALUE;
        }
        if (!fake::dir_exists(fake::parent_of(p))) {
            fake::last_error = ERROR_PATH_NOT_FOUND;
            return INVALID_HANDLE_VALUE;
        }
        if (!n) fake::add_file(p, "");
        n = const_cast<fake::Node*>(fake::find(p));
        n->data.clear();
        n->writes++;
        n->time = ++the_state.clock;
    }
    fake::Object o{fake::Kind::File};
    o.path = n->name;
    o.writable = (access & GENERIC_WRITE) != 0;
    fake::succeeded();
    return fake::new_object(o);
}

// Reads the node's present size, so data appended since the file was opened is included.
bool GetFileSizeEx(Handle file, std::uint64_t* size) {
    fake::log("GetFileSizeEx");
    if (fake::fails(Call::GetFileSizeEx)) return false;
    fake::Object* o = fake::object(file);
    const fake::Node* n = o ? fake::find(o->path) : nullptr;
    if (!n) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    fake::succeeded();
    *size = n->data.size();
    return true;
}

Handle CreateFileMappingW(Handle file, std::uint64_t size) {
    fake::log("CreateFileMappingW " + std::to_string(size));
    if (fake::fails(Call::CreateFileMappingW)) return nullptr;
    fake::Object* o = fake::object(file);
    const fake::Node* n = o ? fake::find(o->path) : nullptr;
    if (!n) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // Windows maps the size asked for, which a read-only file must hold; 0
    // stands for the whole file, and an empty file is not mapped.
    if (n->data.empty() || n->data.size() < size) {
        fake::last_error = 1006;  // ERROR_FILE_INVALID
        return nullptr;
    }
    fake::Object m{fake::Kind::Mapping};
    // The bytes are copied now, so later writes to the file do not show in this mapping.
    m.snapshot = size == 0 ? n->data : n->data.substr(0, std::size_t(size));
    fake::succeeded();
    return fake::new_object(m);
}

const void* MapViewOfFile(Handle mapping) {
    fake::log("MapViewOfFile");
    if (fake::fails(Call::MapViewOfFile)) return nullptr;
    fake::Object* o = fake::object(mapping);
    if (!o || o->kind != fake::Kind::Mapping) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return nullptr;
    }
    // The view gets its own copy of the bytes and stays readable after the mapping's handle is
    // closed, until UnmapViewOfFile or reset() drops it.
    const char* view = fake::new_view(o->snapshot);
    fake::succeeded();
    return view;
}

bool UnmapViewOfFile(const void* view) {
    fake::log("UnmapViewOfFile");
    if (fake::fails(Call::UnmapViewOfFile)) return false;
    for (auto it = fake::views.begin(); it != fake::views.end(); ++it) {
        // Only the exact address MapViewOfFile returned is accepted. The entry is erased, so
        // unmapping the same view twice fails.
        if (it->data == view) {
            ::munmap(it->region, it->region_size);
            fake::views.erase(it);
            fake::succeeded();
            return true;
        }
    }
    fake::last_error = ERROR_INVALID_PARAMETER;
    return false;
}

bool WriteFile(Handle file, const void* data, std::uint32_t size, std::uint32_t* written) {
    fake::log("WriteFile " + std::to_string(size));
    *written = 0;
    if (fake::fails(Call::WriteFile)) return false;
    fake::Object* o = fake::object(file);
    fake::Node* n = o ? const_cast<fake::Node*>(fake::find(o->path)) : nullptr;
    if (!n || !o->writable) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Handles keep no position: data always goes to the end of the file, which matches writing in
    // sequence because opening for writing has emptied it.
    n->data.append(static_cast<const char*>(data), size);
    // The clock steps at every write, so two files never share a time by chance. A stamp written
    // after the files is newer than all of them, as files_as_stamped demands.
    n->time = ++the_state.clock;
    *written = size;
    fake::succeeded();
    return true;
}

bool GetFileAttributesExW(const char16* path, FileStamp* stamp) {
    fake::log("GetFileAttributesExW " + fake::narrow(path));
    if (fake::fails(Call::GetFileAttributesExW)) return false;
    std::u16string p = path;
    const fake::Node* n = fake::find(p);
    // As CreateFileW opens a file: not below a link, and not a link itself.
    if (fake::link_on_the_way(path, links::parent_length(path, p.size())) ||
        (n && fake::look_up(path) == links::Entry::link)) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    // Directories are refused as well, since the look is meant for files. The stamp is filled in
    // only on success.
    if (!n || n->is_dir) {
        fake::last_error = n ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        return false;
    }
    stamp->size = n->data.size();
    stamp->time = n->time;
    stamp->id = n->id;
    fake::succeeded();
    return true;
}

bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read) {
    fake::log("ReadFile " + std::to_string(size));
    *read = 0;
    if (fake::fails(Call::ReadFile)) return false;
    fake::Object* o = fake::object(file);
    const fake::Node* n = o && o->kind == fake::Kind::File ? fake::find(o->path) : nullptr;
    if (!n) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    std::size_t left = o->position < n->data.size() ? n->data.size() - o->position : 0;
    std::size_t k = left < size ? left : size;
    std::memcpy(buffer, n->data.data() + o->position, k);
    o->position += k;
    *read = std::uint32_t(k);
    fake::succeeded();
    return true;
}

namespace {
std::u16string joined(const char16* base, const char16* below) {
    std::u16string full = base;
    if (below[0]) full += u"\\" + std::u16string(below);
    return full;
}
}  // namespace

bool MoveFileExW(const char16* from, const char16* to) {
    fake::log("MoveFileExW " + fake::narrow(from) + " -> " + fake::narrow(to));
    if (fake::fails(Call::MoveFileExW)) return false;
    std::u16string f = from, t = to;
    if (fake::link_on_the_way(from, links::parent_length(from, f.size())) ||
        fake::link_on_the_way(to, links::parent_length(to, t.size()))) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    auto source = the_state.files.find(fake::fold(f));
    const fake::Node* there = fake::find(t);
    if (source == the_state.files.end() || source->second.is_dir || (there && there->is_dir && !there->reparse_tag)) {
        fake::last_error = source == the_state.files.end() ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return false;
    }
    fake::Node moved = source->second;
    moved.name = t;
    the_state.files.erase(source);
    the_state.files[fake::fold(t)] = moved;
    fake::succeeded();
    return true;
}

Handle open_lock_file(const char16* path, bool for_removal) {
    fake::log("open_lock_file " + fake::narrow(path) + (for_removal ? " for removal" : ""));
    if (fake::fails(Call::open_lock_file)) return INVALID_HANDLE_VALUE;
    std::u16string p = path;
    if (fake::link_on_the_way(path, links::parent_length(path, p.size()))) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    if (!fake::dir_exists(fake::parent_of(p))) {
        fake::last_error = ERROR_PATH_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    const fake::Node* n = fake::find(p);
    if (n && (n->is_dir || n->foreign || fake::look_up(path) == links::Entry::link)) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    if (!n) fake::add_file(p, "");
    fake::Object o{fake::Kind::Lock};
    o.path = p;
    o.id = fake::find(p)->id;
    fake::succeeded();
    return fake::new_object(o);
}

bool LockFileEx(Handle lock, std::uint32_t flags) {
    const bool exclusive = (flags & LOCKFILE_EXCLUSIVE_LOCK) != 0;
    fake::log(std::string("LockFileEx ") + (exclusive ? "exclusive" : "shared"));
    if (fake::fails(Call::LockFileEx)) return false;
    fake::Object* o = fake::object(lock);
    if (!o || o->kind != fake::Kind::Lock) {
        fake::last_error = ERROR_INVALID_HANDLE;
        return false;
    }
    auto elsewhere = the_state.locks_elsewhere.find(fake::fold(o->path));
    int other = elsewhere == the_state.locks_elsewhere.end() ? 0 : elsewhere->second;
    if (exclusive) {
        if (other != 0) {
            fake::last_error = ERROR_LOCK_VIOLATION;
            return false;
        }
        o->lock = 2;
    } else {
        o->lock = 1;
        const fake::Node* n = fake::find(o->path);
        if (!n || n->id != o->id) {  // removed since it was opened
            fake::last_error = ERROR_FILE_NOT_FOUND;
            return false;
        }
    }
    fake::succeeded();
    return true;
}

bool list_directory(const char16* base, const char16* below, FoundEntry found, void* context) {
    fake::log("list_directory " + fake::narrow(base) + " | " + fake::narrow(below));
    if (fake::fails(Call::list_directory)) return false;
    std::u16string full = joined(base, below);
    const fake::Node* dir = fake::find(full);
    if (fake::link_on_the_way(full.c_str(), full.size())) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    if (!dir || !dir->is_dir) {
        fake::last_error = dir ? 267u : ERROR_PATH_NOT_FOUND;  // ERROR_DIRECTORY
        return false;
    }
    // The entries as they are now: found may remove what it is given.
    std::vector<std::pair<std::u16string, fake::Node>> entries;
    std::u16string prefix = fake::fold(full) + u"\\";
    for (auto it = the_state.files.lower_bound(prefix); it != the_state.files.end() && it->first.rfind(prefix, 0) == 0;
         ++it)
        if (it->first.find(u'\\', prefix.size()) == std::u16string::npos) entries.push_back(*it);
    fake::succeeded();
    for (const auto& [key, n] : entries) {
        std::u16string name = n.name.substr(n.name.rfind(u'\\') + 1);
        EntryKind kind = n.reparse_tag && links::is_name_surrogate(n.reparse_tag) ? EntryKind::link
                         : n.is_dir                                                ? EntryKind::directory
                                                                                   : EntryKind::file;
        if (!found(context, name.data(), name.size(), kind, !n.foreign)) return false;
    }
    return true;
}

bool remove_entry(const char16* base, const char16* below, bool directory) {
    fake::log("remove_entry " + fake::narrow(base) + " | " + fake::narrow(below) + (directory ? " (directory)" : ""));
    if (fake::fails(Call::remove_entry)) return false;
    std::u16string full = joined(base, below);
    if (fake::link_on_the_way(full.c_str(), links::parent_length(full.c_str(), full.size()))) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    auto it = the_state.files.find(fake::fold(full));
    if (it == the_state.files.end()) {
        fake::last_error = ERROR_FILE_NOT_FOUND;
        return false;
    }
    fake::Node& n = it->second;
    const bool link = n.reparse_tag && links::is_name_surrogate(n.reparse_tag);
    if (n.foreign || (directory && (link || !n.is_dir)) || (!directory && n.is_dir && !link)) {
        fake::last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    std::u16string below_key = it->first + u"\\";
    auto child = the_state.files.lower_bound(below_key);
    bool empty = child == the_state.files.end() || child->first.rfind(below_key, 0) != 0;
    if (directory && !empty) {
        fake::last_error = ERROR_DIR_NOT_EMPTY;
        return false;
    }
    the_state.files.erase(it);
    // A link's entries are what was seen through it, and go with it.
    for (child = the_state.files.lower_bound(below_key);
         child != the_state.files.end() && child->first.rfind(below_key, 0) == 0;)
        child = the_state.files.erase(child);
    fake::succeeded();
    return true;
}

int compare_file_names(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length) {
    // As the fake's file system tells names apart: ASCII letters without case.
    for (std::size_t i = 0; i < a_length && i < b_length; ++i) {
        char16 x = links::fold(a[i]), y = links::fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return a_length == b_length ? 0 : a_length < b_length ? -1 : 1;
}

int puts(const char* text) {
    the_state.out += text;
    the_state.out += '\n';
    return 1;
}

int snprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

// Text beyond the buffer is cut in err, while the return value is the full length, as with
// vsnprintf.
int fprintf_stderr(const char* format, ...) {
    char buf[8192];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    the_state.err += buf;
    return n;
}

// Replaces the first %ls by hand, because the platform's 16-bit units are not the wchar_t that %ls
// takes on this host. Nothing else in the format is interpreted.
int fprintf_stderr_ls(const char* format, const char16* value) {
    std::string f = format;
    std::size_t at = f.find("%ls");
    if (at != std::string::npos) f.replace(at, 3, fake::narrow(value));
    the_state.err += f;
    return int(f.size());
}

// Inside run() this reports Exited with the status and does not come back. Outside it, the test
// program itself ends.
void exit(int status) {
    fake::log("exit " + std::to_string(status));
    if (fake::in_run) fake::finish_run(fake::Outcome::Exited, status);
    std::exit(status);
}

// Checked for in_run like exit, so a deliberate abort arrives as Aborted, with its log and state,
// and not as Crashed.
void abort() {
    fake::log("abort");
    if (fake::in_run) fake::finish_run(fake::Outcome::Aborted, 0);
    std::abort();
}

void* malloc(std::size_t size) {
    fake::log("malloc " + std::to_string(size));
    if (fake::fails(Call::malloc)) return nullptr;
    return std::malloc(size);
}

// Releases blocks from malloc and _wcsdup as well as the texts of FormatMessageA, since all of
// them come from the host's allocator.
void free(void* block) { std::free(block); }

char16* _wcsdup(const char16* text) {
    if (fake::fails(Call::_wcsdup)) return nullptr;
    std::size_t n = fake::len16(text);
    auto* copy = static_cast<char16*>(std::malloc((n + 1) * sizeof(char16)));
    std::memcpy(copy, text, (n + 1) * sizeof(char16));
    return copy;
}

std::size_t mbstowcs(char16* out, const char* in, std::size_t max) {
    // A scripted fault gives the same answer as a byte outside ASCII, the one input
    // c_locale::mbstowcs refuses.
    if (fake::fails(Call::mbstowcs)) return std::size_t(-1);
    return c_locale::mbstowcs(out, in, max);
}

bool iswdigit(char16 unit) { return c_locale::iswdigit(unit); }
int _wcsicmp(const char16* a, const char16* b) { return c_locale::wcsicmp(a, b); }
int wcscmp(const char16* a, const char16* b) { return c_locale::wcscmp(a, b); }

}  // namespace platform
