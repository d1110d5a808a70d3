// platform/posix: processes, waits, locks and console events over Linux.
#include "platform/posix/posix_internal.h"

#include "child/windows_rules.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace posix {

PosixHandle* new_handle(HandleKind kind, int fd) {
    auto* h = new PosixHandle{};
    h->kind = kind;
    h->fd = fd;
    return h;
}

namespace {

PosixHandle std_handles[3] = {
    {HandleKind::Standard, 0}, {HandleKind::Standard, 1}, {HandleKind::Standard, 2}};

// The main thread and the console handler's thread may use one child at the
// same time (one waits without a limit while the other waits for a grace
// period, terminates, or reads the exit code).  This lock guards each child's
// state and the reaping: a child is reaped only under it, so its pid cannot
// be taken by another process while TerminateProcess holds the lock.  It is
// never held while a thread blocks.
std::mutex process_state;

// The signal mask the launcher had before the console signals were blocked;
// children start with it.
sigset_t start_mask;
bool start_mask_saved = false;

// The signal that ended the child reaped last; 0 when it exited.
int last_child_signal = 0;

// Collects the child's status once it has ended; keeps a forced exit code.
// Called with process_state held.
void reap(PosixHandle* p, bool block) {
    if (p->reaped) return;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(p->pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != p->pid) return;
    p->reaped = true;
    if (p->forced) return;
    if (WIFEXITED(status)) {
        p->exit_code = std::uint32_t(WEXITSTATUS(status));
        last_child_signal = 0;
    } else if (WIFSIGNALED(status)) {
        // The core sees 128 + n, as a shell shows it; the launcher itself
        // ends by the signal (end_like_child).
        p->exit_code = 128u + std::uint32_t(WTERMSIG(status));
        last_child_signal = WTERMSIG(status);
    }
}

// True once the child has ended, without reaping it, so that two threads
// can wait on it at the same time.  Called with process_state held.
bool has_ended_locked(PosixHandle* p) {
    if (p->reaped) return true;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
        r = ::waitid(P_PID, id_t(p->pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    return r == 0 && info.si_pid == p->pid;
}

bool has_ended(PosixHandle* p) {
    std::lock_guard<std::mutex> hold(process_state);
    return has_ended_locked(p);
}

std::int64_t now_ms() {
    timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int child_signal() { return last_child_signal; }
std::uint32_t child_signal_code() { return 128u + std::uint32_t(last_child_signal); }

void end_like_child(std::uint32_t status) {
    int sig = last_child_signal;
    if (sig == 0 || status != child_signal_code()) return;
    // What the caller would have seen running the child itself: the same
    // signal.  No core file of the launcher's own (the child's, if any, is
    // the one that tells), and the default action whatever was set.
    std::fflush(stdout);
    std::fflush(stderr);
    struct rlimit none {};
    ::setrlimit(RLIMIT_CORE, &none);
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // A signal whose default action does not end a process: the status stays.
}

}  // namespace posix

namespace platform {

Handle GetStdHandle(std::uint32_t which) {
    int fd = which == STD_INPUT_HANDLE ? 0 : which == STD_OUTPUT_HANDLE ? 1 : 2;
    if (::fcntl(fd, F_GETFD) < 0) return nullptr;  // not open: no handle, as on Windows
    return &posix::std_handles[fd];
}

bool CreateProcessW(const char16* application, char16* command_line, bool /*inherit_handles*/,
                    std::uint32_t /*creation_flags*/, const StartupInfo* startup,
                    ProcessInformation* info) {
    *info = ProcessInformation{};
    int count = 0;
    char16** args = split_command_line(command_line, &count);
    if (!args) {
        posix::set_last_error(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Argument 0 is the program's path, in the core's form with '\'; the
    // child gets it as a Linux path.  The others go as they are.
    std::vector<std::string> utf8;
    for (int i = 0; i < count; ++i)
        utf8.push_back(i == 0 ? posix::to_native_path(args[i]) : posix::to_utf8(args[i]));
    std::free(args);
    std::vector<char*> argv;
    for (std::string& s : utf8) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::string path = posix::to_native_path(application);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (startup->dwFlags & STARTF_USESTDHANDLES) {
        Handle std_in[3] = {startup->hStdInput, startup->hStdOutput, startup->hStdError};
        for (int fd = 0; fd < 3; ++fd) {
            Handle h = std_in[fd];
            if (h && h != INVALID_HANDLE_VALUE && posix::handle(h)->fd != fd)
                posix_spawn_file_actions_adddup2(&actions, posix::handle(h)->fd, fd);
        }
    }
    // The child gets the signal mask the launcher started with, not the one
    // that keeps the console signals for the launcher's signal thread.  The
    // dispositions are left alone: the launcher catches nothing, so a signal
    // its own creator ignored stays ignored in the child, as the console's
    // ignore flag is inherited on Windows.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t mask;
    if (posix::start_mask_saved)
        mask = posix::start_mask;
    else
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    posix_spawnattr_setsigmask(&attr, &mask);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    int err = path.empty() ? ENOENT : ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) {
        posix::set_last_error_from_errno(err);
        return false;
    }
    posix::PosixHandle* process = posix::new_handle(posix::HandleKind::Process, -1);
    process->pid = pid;
    process->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    info->hProcess = process;
    info->hThread = posix::new_handle(posix::HandleKind::Thread, -1);
    info->dwProcessId = std::uint32_t(pid);
    info->dwThreadId = std::uint32_t(pid);
    return true;
}

std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds) {
    posix::PosixHandle* p = posix::handle(handle);
    if (p && p->kind == posix::HandleKind::Thread && p->own_thread) return posix::wait_for_thread(p, milliseconds);
    if (!p || p->kind != posix::HandleKind::Process) {
        posix::set_last_error(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    std::int64_t deadline = posix::now_ms() + milliseconds;
    for (;;) {
        if (posix::has_ended(p)) return WAIT_OBJECT_0;
        std::int64_t left = milliseconds == INFINITE ? -1 : deadline - posix::now_ms();
        if (milliseconds != INFINITE && left <= 0) return WAIT_TIMEOUT;
        if (p->pidfd >= 0) {
            pollfd pfd{p->pidfd, POLLIN, 0};
            int r = ::poll(&pfd, 1, left < 0 ? -1 : int(left));
            if (r < 0 && errno != EINTR) {
                posix::set_last_error_from_errno(errno);
                return WAIT_FAILED;
            }
        } else {
            ::usleep(1000);  // no pidfd on this kernel: poll the child's state
        }
    }
}

bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code) {
    posix::PosixHandle* p = posix::handle(process);
    if (!p || p->kind != posix::HandleKind::Process) {
        posix::set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> hold(posix::process_state);
    if (!posix::has_ended_locked(p)) {
        *exit_code = 259;  // STILL_ACTIVE
        return true;
    }
    posix::reap(p, true);
    *exit_code = p->exit_code;
    return true;
}

bool TerminateProcess(Handle process, std::uint32_t exit_code) {
    posix::PosixHandle* p = posix::handle(process);
    if (!p || p->kind != posix::HandleKind::Process) {
        posix::set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> hold(posix::process_state);
    // As on Windows, a child that has already ended cannot be terminated and
    // keeps its own exit code.
    if (posix::has_ended_locked(p)) {
        posix::set_last_error(ERROR_ACCESS_DENIED);
        return false;
    }
    // Not reaped (that needs the lock), so the pid is still the child's.
    if (::kill(p->pid, SIGKILL) != 0) {
        posix::set_last_error_from_errno(errno);
        return false;
    }
    p->forced = true;
    p->exit_code = exit_code;
    return true;
}

bool CloseHandle(Handle handle) {
    posix::PosixHandle* p = posix::handle(handle);
    if (!p || p == INVALID_HANDLE_VALUE || p->kind == posix::HandleKind::Standard) {
        posix::set_last_error(ERROR_INVALID_HANDLE);
        return false;
    }
    switch (p->kind) {
        case posix::HandleKind::File: {
            bool placed = !p->unnamed || posix::publish_file(p);
            std::uint32_t error = platform::GetLastError();
            ::close(p->fd);
            if (!placed) {
                delete p;
                posix::set_last_error(error);
                return false;
            }
            break;
        }
        case posix::HandleKind::Process: {
            std::lock_guard<std::mutex> hold(posix::process_state);
            posix::reap(p, false);
            if (p->pidfd >= 0) ::close(p->pidfd);
            break;
        }
        case posix::HandleKind::Thread:
            if (p->own_thread) posix::release_thread(p);
            break;
        default: break;
    }
    delete p;
    return true;
}

void AcquireSRWLockExclusive(SrwLock* lock) {
    auto* slot = reinterpret_cast<std::atomic<pthread_mutex_t*>*>(&lock->state);
    pthread_mutex_t* m = slot->load(std::memory_order_acquire);
    if (!m) {
        auto* fresh = new pthread_mutex_t;
        pthread_mutex_init(fresh, nullptr);
        pthread_mutex_t* expected = nullptr;
        if (slot->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
            m = fresh;
        } else {
            pthread_mutex_destroy(fresh);
            delete fresh;
            m = expected;
        }
    }
    pthread_mutex_lock(m);
}

void ReleaseSRWLockExclusive(SrwLock* lock) {
    auto* slot = reinterpret_cast<std::atomic<pthread_mutex_t*>*>(&lock->state);
    pthread_mutex_unlock(slot->load(std::memory_order_acquire));
}

namespace {
ConsoleHandler console_handler = nullptr;

std::uint32_t control_type_of(int sig) {
    switch (sig) {
        case SIGINT: return CTRL_C_EVENT;
        case SIGHUP: return CTRL_CLOSE_EVENT;
        default: return CTRL_SHUTDOWN_EVENT;  // SIGTERM
    }
}

// The signals are blocked in every thread of the launcher; this thread takes
// them one at a time, as Windows runs a console handler on a thread of its own.
void* signal_thread(void* arg) {
    sigset_t* set = static_cast<sigset_t*>(arg);
    for (;;) {
        int sig = 0;
        if (sigwait(set, &sig) != 0) continue;
        if (console_handler && console_handler(control_type_of(sig))) continue;
        // Not handled: the signal's default action ends the launcher.
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
    }
    return nullptr;
}
}  // namespace

bool SetConsoleCtrlHandler(ConsoleHandler handler, bool add) {
    if (!add) {
        console_handler = nullptr;
        return true;
    }
    static sigset_t set;
    static bool started = false;
    console_handler = handler;
    if (started) return true;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &set, &posix::start_mask) != 0) {
        posix::set_last_error(ERROR_INVALID_PARAMETER);
        return false;
    }
    posix::start_mask_saved = true;
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, signal_thread, &set);
    if (err != 0) {
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        posix::set_last_error_from_errno(err);
        return false;
    }
    pthread_detach(thread);
    started = true;
    return true;
}

}  // namespace platform
