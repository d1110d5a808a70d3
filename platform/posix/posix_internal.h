// posix_internal.h: what the files of the posix layer share.
#pragma once

#include "platform/platform.h"

#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/types.h>

struct stat;

namespace posix {

// UTF-16 <-> the system's bytes (posix.cpp tells how).  Bytes -> UTF-16 ->
// bytes gives back any byte string: what is not UTF-8 travels as U+DC80..
// U+DCFF, one unit a byte, and a '\' as U+DC5C, which is never a separator.
std::string to_utf8(const char16* text);
void to_utf8(const char16* text, std::string* out);  // into out's buffer
// The UTF-8 of units units of text into out, which has room for three bytes
// a unit; the bytes written.
std::size_t encode_utf8(const char16* text, std::size_t units, char* out);
std::u16string from_utf8(const char* text);
// A core path ('\' separators) as a Linux path ('/'), and back; a '\' of
// the Linux path is U+DC5C in the core's.
std::string to_native_path(const char16* path);
void to_native_path(const char16* path, std::string* out);
std::u16string from_native_path(const char* path);

// Sets the thread's last error from errno through the mapping table.
void set_last_error_from_errno(int err);
void set_last_error(std::uint32_t code);
std::uint32_t win32_from_errno(int err);

// The user's account (accounts.cpp), from the text of /etc/passwd and
// /etc/group.  The home directory of the first entry of uid, when it is
// absolute; the private group of uid (its primary group, named as the user,
// with no other member), when it has one; and the name of the first entry of
// uid, when it is not empty.
bool home_in_passwd(std::string_view passwd, std::uint32_t uid, std::string* home);
bool private_group_in(std::string_view passwd, std::string_view group, std::uint32_t uid, std::uint32_t* gid);
bool name_in_passwd(std::string_view passwd, std::uint32_t uid, std::string* name);
// The same over the system's files: the home directory of uid, whether gid
// is the private group of the effective user (looked up once a process), and
// the name of uid.
bool passwd_home(std::uint32_t uid, std::string* home);
bool is_private_group(std::uint32_t gid);
bool passwd_name(std::uint32_t uid, std::string* name);

// The argument vector main() received.
void set_main_arguments(int argc, char** argv);
// The bytes of the launcher's own absolute path, links resolved, into path
// (size bytes, not terminated): from /proc/self/exe, or without /proc from
// the name the kernel was given at exec.  Their count, or -1 with errno.
ssize_t own_path(char* path, std::size_t size);

}  // namespace posix

namespace posix {

enum class HandleKind { File, Mapping, Process, Thread, Standard };
struct PosixHandle {
    HandleKind kind;
    int fd;               // File, Standard; Mapping: the file's descriptor (not owned)
    std::size_t size = 0; // Mapping
    std::int64_t size_at_open = -1;  // File opened for reading only: its size then
    int pid = -1;         // Process
    int pidfd = -1;       // Process: readable once the child has ended
    bool reaped = false;  // Process: waitpid done, exit_code final
    bool forced = false;  // Process: TerminateProcess chose exit_code
    std::uint32_t exit_code = 0;
    // File opened with CREATE_ALWAYS: an unnamed file that takes the name
    // leaf in its directory when closed (publish_file).
    bool unnamed = false;
    int descriptors = -1;        // this process's /proc/self/fd, which names it
    bool name_was_free = false;  // nothing was at the name when it was opened
    std::string directory;       // the directory's Linux path
    std::string leaf;
    // Thread made by CreateThread (a child's thread handle has none of this).
    bool own_thread = false;
    bool joined = false;         // pthread_join done
    pthread_t thread{};
    platform::ThreadStart start = nullptr;
    void* argument = nullptr;
};
PosixHandle* new_handle(HandleKind kind, int fd);
// Forgets the directories checked at and below path (a Linux path as the
// walk spells it, "/a/b"), closing their descriptors.  Only for a host that
// runs the launcher's sequence more than once in one process and removes
// what a run made (the fuzz harness).
void forget_directories_below(const std::string& path);
// For the same host: the descriptor held for the directory `path` (spelt as
// above), or -1; and that one directory forgotten, its descriptor closed.
int held_directory(std::string_view path);
void forget_directory(std::string_view path);
// For prune.cpp, what files.cpp checks (walked paths: "/a/b", as above).
// The directory at path (a core path), or the directory of the file at path
// with its last level in *leaf, checked as CreateFileW checks the directory
// of a file; its descriptor, which the cache holds (never closed by the
// caller), or -1 with errno.  walked_directory: the same by walked path.
int directory_at(const char16* path, std::string* walked);
int file_directory(const char16* path, std::string* directory, std::string* leaf);
int walked_directory(const std::string& walked);
// Whether what fd is (st its status) is the user's or root's; and, beyond
// that, writable by nobody else, as a file is that CreateFileW reuses.
bool trusted_owner(const struct stat& st);
bool reusable(int fd, const struct stat& st);
// The mode of the launcher's own files (0666 less the umask, less write by
// group and others).
unsigned file_mode();
// Views of files up to this size are read into memory; larger ones mapped.
constexpr std::size_t COPIED_VIEW_MAX = 64 * 1024;
// Gives a CREATE_ALWAYS file its name (files.cpp); false with the last error
// set when it cannot.
bool publish_file(PosixHandle* file);

// After the child has been reaped: the signal that ended it (0 when it
// exited), and the exit code the launcher's core was given for it.
int child_signal();
std::uint32_t child_signal_code();
// Ends the launcher by the child's signal when status is the code that
// stands for it (no core file of its own); returns otherwise.
void end_like_child(std::uint32_t status);
// A thread made by CreateThread (threads.cpp): WaitForSingleObject joins it
// (INFINITE; a timed wait looks whether it has ended), CloseHandle detaches
// it when it was not joined.
std::uint32_t wait_for_thread(PosixHandle* thread, std::uint32_t milliseconds);
void release_thread(PosixHandle* thread);
inline PosixHandle* handle(platform::Handle h) { return static_cast<PosixHandle*>(h); }

}  // namespace posix
