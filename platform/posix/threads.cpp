// platform/posix: the launcher's own thread and the condition variables that
// hand work between it and the main thread, over POSIX threads.
#include "platform/posix/posix_internal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace posix {
namespace {

constexpr std::size_t THREAD_STACK = std::size_t(1) << 20;

void* thread_main(void* arg) {
    auto* t = static_cast<PosixHandle*>(arg);
    t->start(t->argument);
    return nullptr;
}

// The mutex behind an SrwLock (process.cpp makes it on the first acquire;
// a lock that is held has one).
pthread_mutex_t* mutex_of(platform::SrwLock* lock) {
    return reinterpret_cast<std::atomic<pthread_mutex_t*>*>(&lock->state)->load(std::memory_order_acquire);
}

// The condition behind a ConditionVariable, made on first use; nullptr when
// none has been made and make is false (nobody has slept on it yet).
pthread_cond_t* cond_of(platform::ConditionVariable* variable, bool make) {
    auto* slot = reinterpret_cast<std::atomic<pthread_cond_t*>*>(&variable->state);
    pthread_cond_t* c = slot->load(std::memory_order_acquire);
    if (c || !make) return c;
    auto* fresh = new pthread_cond_t;
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(fresh, &attr);
    pthread_condattr_destroy(&attr);
    pthread_cond_t* expected = nullptr;
    if (slot->compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
    pthread_cond_destroy(fresh);
    delete fresh;
    return expected;
}

}  // namespace

std::uint32_t wait_for_thread(PosixHandle* t, std::uint32_t milliseconds) {
    if (t->joined) return platform::WAIT_OBJECT_0;
    if (milliseconds == platform::INFINITE) {
        int err = ::pthread_join(t->thread, nullptr);
        if (err != 0) {
            set_last_error_from_errno(err);
            return platform::WAIT_FAILED;
        }
        t->joined = true;
        return platform::WAIT_OBJECT_0;
    }
    timespec deadline;
    ::clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += time_t(milliseconds / 1000);
    deadline.tv_nsec += long(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int err = ::pthread_timedjoin_np(t->thread, nullptr, &deadline);
    if (err == ETIMEDOUT) return platform::WAIT_TIMEOUT;
    if (err != 0) {
        set_last_error_from_errno(err);
        return platform::WAIT_FAILED;
    }
    t->joined = true;
    return platform::WAIT_OBJECT_0;
}

void release_thread(PosixHandle* t) {
    if (!t->joined) ::pthread_detach(t->thread);
}

}  // namespace posix

namespace platform {

std::uint32_t processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return std::uint32_t(n);
    }
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);  // more processors than a cpu_set_t holds
    return online > 0 ? std::uint32_t(online) : 1;
}

Handle CreateThread(ThreadStart start, void* argument) {
    posix::PosixHandle* t = posix::new_handle(posix::HandleKind::Thread, -1);
    t->own_thread = true;
    t->start = start;
    t->argument = argument;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, posix::THREAD_STACK);
    // The new thread starts with every signal blocked (it inherits the mask
    // of this one for the moment of its creation): a console signal goes to
    // the signal thread, whenever this thread is made.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    int err = ::pthread_create(&t->thread, &attr, posix::thread_main, t);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete t;
        posix::set_last_error_from_errno(err);
        return nullptr;
    }
    return t;
}

void SleepConditionVariableSRW(ConditionVariable* variable, SrwLock* lock) {
    ::pthread_cond_wait(posix::cond_of(variable, true), posix::mutex_of(lock));
}

void populate_pages(void* address, std::size_t size) {
    // Whole pages only: the first and last may be shared with other blocks,
    // which a write-populate would not harm, but they are the block's own
    // first writes' anyway.  Before Linux 5.14 madvise refuses the advice.
    std::uintptr_t page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(address) + size) & ~(page - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

void WakeConditionVariable(ConditionVariable* variable) {
    // Nobody can sleep on a condition that has not been made yet.
    if (pthread_cond_t* c = posix::cond_of(variable, false)) ::pthread_cond_signal(c);
}

}  // namespace platform
