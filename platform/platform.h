// platform.h: the operating-system calls the launcher core makes, and nothing more.
//
// Every call keeps its Win32 name and shape: the arguments that matter, the
// results the core relies on and GetLastError-style error codes.  CMake links
// exactly one implementation:
//   win32/  the real Windows API (windows-x64 launcher)
//   posix/  Linux calls giving the same results (linux-x64 launcher)
//   fake/   an in-memory, scriptable implementation for unit tests
//
// Strings are UTF-16 code units (char16) on every target.  Paths use '\'
// between levels; the posix layer maps '\' to '/' at the system call.
#pragma once

#include <cstddef>
#include <cstdint>

using char16 = char16_t;

namespace platform {

using Handle = void*;
inline Handle const INVALID_HANDLE_VALUE = reinterpret_cast<Handle>(~std::uintptr_t(0));

// Error codes the core compares or prints.
constexpr std::uint32_t ERROR_SUCCESS = 0;
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
constexpr std::uint32_t ERROR_HANDLE_DISK_FULL = 39;
constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr std::uint32_t ERROR_DISK_FULL = 112;
constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;

// ---------------------------------------------------------------- errors
std::uint32_t GetLastError();
// FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
// FORMAT_MESSAGE_ALLOCATE_BUFFER, no source, code, language 1033, &text, 0, no
// inserts).  Returns the text's length, 0 when the system has none.  The buffer
// is the system's and is never released.  posix: strerror of the mapped errno.
std::uint32_t FormatMessageA(std::uint32_t code, char** text);

// ---------------------------------------------------------------- environment
// Units stored, terminator excluded; 0 when absent or empty; more than size
// when the value does not fit.
std::uint32_t GetEnvironmentVariableW(const char16* name, char16* buffer, std::uint32_t size);
// value == nullptr removes the variable.  Processes started later inherit it.
// posix: ZORBEL_ONEFILE_DIRECTORY (the launcher's directory) is a core path
// and is set with '/'; every other value is set as it is written.
bool SetEnvironmentVariableW(const char16* name, const char16* value);

// ---------------------------------------------------------------- process
bool SetDllDirectoryW(const char16* path);  // posix: nothing to do, true
std::uint32_t GetCurrentProcessId();
// GetModuleFileNameW(NULL, buffer, size): the launcher's own full path; when
// too long it is cut to size - 1 units and terminated, and size is returned
// (older Windows left it unterminated); 0 on failure.
std::uint32_t GetModuleFileNameW(char16* buffer, std::uint32_t size);
const char16* GetCommandLineW();
// The Windows splitting rules; the vector is never released.  nullptr on failure.
char16** CommandLineToArgvW(const char16* command_line, int* count);
// The C runtime's own wide argument vector as split before the entry point.
char16** c_runtime_wargv();
// The separator between levels in a path the child is handed inside an
// argument or a variable: '\' (win32), '/' (posix, where the layer cannot
// tell such a path from other text at the system call).
char16 child_path_separator();

constexpr std::uint32_t STD_INPUT_HANDLE = 0xFFFFFFF6u;   // (DWORD)-10
constexpr std::uint32_t STD_OUTPUT_HANDLE = 0xFFFFFFF5u;  // (DWORD)-11
constexpr std::uint32_t STD_ERROR_HANDLE = 0xFFFFFFF4u;   // (DWORD)-12
Handle GetStdHandle(std::uint32_t which);

constexpr std::uint32_t STARTF_USESTDHANDLES = 0x100;
constexpr std::uint32_t NORMAL_PRIORITY_CLASS = 0x20;
struct StartupInfo {  // the STARTUPINFOW fields the core sets
    std::uint32_t cb;
    std::uint32_t dwFlags;
    Handle hStdInput;
    Handle hStdOutput;
    Handle hStdError;
};
struct ProcessInformation {
    Handle hProcess;
    Handle hThread;
    std::uint32_t dwProcessId;
    std::uint32_t dwThreadId;
};
// CreateProcessW(application, command_line (writable), NULL, NULL, inherit,
// flags, NULL environment, NULL directory, startup, info).  posix: the command
// line is split back by the Windows rules and spawned with posix_spawn;
// argument 0, a path, reaches the child with '/' for '\'.
bool CreateProcessW(const char16* application, char16* command_line, bool inherit_handles,
                    std::uint32_t creation_flags, const StartupInfo* startup,
                    ProcessInformation* info);

constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;
constexpr std::uint32_t WAIT_OBJECT_0 = 0;
constexpr std::uint32_t WAIT_TIMEOUT = 258;
constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
std::uint32_t WaitForSingleObject(Handle handle, std::uint32_t milliseconds);
bool GetExitCodeProcess(Handle process, std::uint32_t* exit_code);
bool TerminateProcess(Handle process, std::uint32_t exit_code);
// posix: closing a file opened with CREATE_ALWAYS puts it in its place; false
// (with the error) when that fails.
bool CloseHandle(Handle handle);

// A slim reader/writer lock used exclusively; zero-initialised storage is an
// unlocked lock (SRWLOCK_INIT).
struct SrwLock {
    void* state;
};
void AcquireSRWLockExclusive(SrwLock* lock);
void ReleaseSRWLockExclusive(SrwLock* lock);

// ---------------------------------------------------------------- threads
// The launcher's one thread of its own: the decoder that runs ahead of the
// files' work in the user's own builds (the shipped build makes none).
//
// The processors this process may run on, at least 1.  win32: the bits of
// GetProcessAffinityMask; posix: sched_getaffinity.
std::uint32_t processor_count();
using ThreadStart = std::uint32_t (*)(void* argument);
// CreateThread(NULL, a reserve of 1 MiB, start, argument, 0, NULL): the
// thread runs start(argument); nullptr on failure.  WaitForSingleObject(thread,
// INFINITE) waits until start has returned, and CloseHandle releases the
// handle.  posix: pthread_create with every signal blocked in the new thread,
// so that the console signals still reach the signal thread alone.
Handle CreateThread(ThreadStart start, void* argument);
// A condition variable used with an SrwLock held exclusively; zero-initialised
// storage is CONDITION_VARIABLE_INIT.
struct ConditionVariable {
    void* state;
};
// SleepConditionVariableSRW(variable, lock, INFINITE, 0): releases the lock,
// sleeps until woken (or spuriously), and holds the lock again on return.
void SleepConditionVariableSRW(ConditionVariable* variable, SrwLock* lock);
// WakeConditionVariable: wakes one thread that sleeps on the variable, if any.
void WakeConditionVariable(ConditionVariable* variable);
// Makes the pages of a block of the process's own heap memory present, as
// the first write to each would, without writing (their contents stay as
// they are), so that another thread writing there first takes no page fault.
// A hint: nothing is reported.  posix: madvise(MADV_POPULATE_WRITE); win32
// and the fake: nothing.
void populate_pages(void* address, std::size_t size);

// ---------------------------------------------------------------- console
constexpr std::uint32_t CTRL_C_EVENT = 0;
constexpr std::uint32_t CTRL_BREAK_EVENT = 1;
constexpr std::uint32_t CTRL_CLOSE_EVENT = 2;
constexpr std::uint32_t CTRL_LOGOFF_EVENT = 5;
constexpr std::uint32_t CTRL_SHUTDOWN_EVENT = 6;
using ConsoleHandler = int (*)(std::uint32_t control_type);  // returns a BOOL
// posix: SIGINT -> CTRL_C_EVENT, SIGHUP -> CTRL_CLOSE_EVENT, SIGTERM ->
// CTRL_SHUTDOWN_EVENT, delivered on a thread of their own; when the handler
// returns FALSE the signal's default action follows.
bool SetConsoleCtrlHandler(ConsoleHandler handler, bool add);

// ---------------------------------------------------------------- paths and directories
// Writes the temporary directory (ending in '\') with its terminator when it
// fits in size units; leaves buffer untouched otherwise.  Returns its length.
std::uint32_t GetTempPathW(std::uint32_t size, char16* buffer);
constexpr int CSIDL_LOCAL_APPDATA = 28;
constexpr int CSIDL_PROFILE = 40;
constexpr std::uint32_t MAX_PATH = 260;
// SHGetFolderPathW(NULL, csidl, NULL, SHGFP_TYPE_CURRENT, buffer of MAX_PATH).
// 0 (S_OK) on success; any other value is a failure.  posix: the profile is
// $HOME, else the home directory of the user's passwd entry.
std::int32_t SHGetFolderPathW(int csidl, char16* buffer);
// GetFullPathNameW(path, size, buffer, NULL): length without terminator when it
// fits; 0 on failure; the needed size (terminator included) when it does not.
std::uint32_t GetFullPathNameW(const char16* path, std::uint32_t size, char16* buffer);
// CreateDirectoryW(path, NULL).  On failure GetLastError gives
// ERROR_ALREADY_EXISTS when the directory (or anything else) is already there.
//   win32: a directory that is a link (a symbolic link, a junction, a mount
//   point: see links.h), or that lies below one, is refused with
//   ERROR_ACCESS_DENIED, below the user's own folders; any other reparse
//   point is a directory like any other.
//   posix: created with mode 0755 & ~umask; a directory already there that
//   fails the check CreateFileW makes of its levels (or is a link owned by
//   another user) is refused with ERROR_ACCESS_DENIED.
bool CreateDirectoryW(const char16* path);

// ---------------------------------------------------------------- time
void QueryPerformanceCounter(std::int64_t* counter);
// 100 ns intervals since 1601-01-01 00:00 UTC.
void GetSystemTimeAsFileTime(std::uint64_t* file_time);

// ---------------------------------------------------------------- files
constexpr std::uint32_t GENERIC_READ = 0x80000000u;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000u;
constexpr std::uint32_t FILE_SHARE_READ = 1;
constexpr std::uint32_t FILE_SHARE_WRITE = 2;
constexpr std::uint32_t FILE_SHARE_DELETE = 4;
constexpr std::uint32_t CREATE_NEW = 1;  // made only where nothing is (win32: in a link's place)
constexpr std::uint32_t CREATE_ALWAYS = 2;
constexpr std::uint32_t OPEN_EXISTING = 3;
constexpr std::uint32_t FILE_ATTRIBUTE_NORMAL = 0x80;
// CreateFileW(path, access, share, NULL, disposition, attributes, NULL).
// INVALID_HANDLE_VALUE on failure.  Only a regular file is opened: a
// directory, a device or a FIFO is refused (ERROR_ACCESS_DENIED) without
// blocking, and a link in place of the file is never followed.
//   win32: a file that lies below a link is refused with
//   ERROR_ACCESS_DENIED, as CreateDirectoryW refuses a directory.  A file
//   that is a link is refused as well, except that CREATE_ALWAYS removes the
//   link (never what it stands for) and makes a new file in its place
//   (links.h); a file that is any other reparse point is read through its
//   filter.
//   posix: share modes are not enforced; files created are executable (mode
//   0777 & ~umask, less write by group and others, set by descriptor), but
//   for those created with FILE_ATTRIBUTE_NORMAL, the launcher's own files
//   (mode 0666 & ~umask, less the same).  A
//   file is opened only in a directory whose every level is owned by the
//   user or root and writable by nobody else (a sticky level such as /tmp
//   may be writable by others, except the file's own directory; the user's
//   private group counts as the user); otherwise ERROR_ACCESS_DENIED.  An
//   existing file is opened only when it too passes that check (else
//   ERROR_ACCESS_DENIED).  CREATE_ALWAYS writes a new file that takes the
//   path's place when its handle is closed (the file that was there, a
//   running program perhaps, is never written to).
Handle CreateFileW(const char16* path, std::uint32_t access, std::uint32_t share,
                   std::uint32_t disposition, std::uint32_t attributes);
// GetFileSizeEx(file, &size): the whole 64-bit size; false on failure.
bool GetFileSizeEx(Handle file, std::uint64_t* size);
// CreateFileMappingW(file, NULL, PAGE_READONLY, size >> 32, size & 0xFFFFFFFF,
// NULL): a read-only mapping of the first size bytes, which the file must
// hold (nullptr when it is shorter now); size 0 maps the whole file.  nullptr
// on failure (an empty file cannot be mapped).
Handle CreateFileMappingW(Handle file, std::uint64_t size);
// MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0): the whole mapping; nullptr
// on failure.
const void* MapViewOfFile(Handle mapping);
bool UnmapViewOfFile(const void* view);
bool WriteFile(Handle file, const void* data, std::uint32_t size, std::uint32_t* written);

// GetFileAttributesExW(path, GetFileExInfoStandard, &data), narrowed to what
// a start stamp compares: the size, the last-write time and, where the
// system gives one without an open, the file's identity.  False when the
// path names nothing, or anything but a regular file that the launcher
// would reuse: a directory or a reparse point (win32), a file in a level
// that fails the check CreateFileW makes, a link, or a file that is not the
// user's (or root's) or that others may write to (posix).
//   win32: time is ftLastWriteTime, id is 0.
//   posix: time is st_mtim in nanoseconds, id is st_ino.
struct FileStamp {
    std::uint64_t size;
    std::uint64_t time;
    std::uint64_t id;
};
bool GetFileAttributesExW(const char16* path, FileStamp* stamp);

// ---------------------------------------------------------------- an unpack's record, lock and removal
// What a launcher of the user's own calls to keep a record of its unpack, to
// guard its target directory with a lock, and to remove what an earlier
// unpack left (payload/record.h, payload/versions.h).  The shipped build
// calls none of them.
constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;

// ReadFile(file, buffer, size, &read, NULL): up to size bytes from the
// file's position on; fewer only at its end.  False on failure.
bool ReadFile(Handle file, void* buffer, std::uint32_t size, std::uint32_t* read);

// MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING) for two names in one
// directory, which is checked as CreateFileW checks a file's: `to` takes
// the file of `from` in one step, whatever it named before (a link there is
// replaced, never followed).
bool MoveFileExW(const char16* from, const char16* to);

// The lock file of a target directory, opened, or made where there is none
// (a file there is never replaced: the launchers that hold it must all hold
// the same one).  Checked as CreateFileW checks a file that it reuses; its
// handle is inherited by the child.
//   win32: CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ |
//   FILE_SHARE_WRITE, inheritable, OPEN_ALWAYS); while another process holds
//   it for removal, tried again for up to two seconds.  for_removal asks for
//   DELETE access as well, which fails (ERROR_SHARING_VIOLATION) while any
//   other process has the file open: a child that outlived its launcher
//   keeps the directory by its inherited handle, since Windows releases a
//   process's byte-range locks when it ends.
//   posix: opened without O_CLOEXEC (mode 0666 & ~umask, less write by group
//   and others); for_removal changes nothing.
Handle open_lock_file(const char16* path, bool for_removal);

// LockFileEx(lock, flags, 0, 1, 0, &overlapped) on the lock of a handle of
// open_lock_file:
//   0: shared, waiting while another holds it exclusively.  Then the file at
//      the lock's path is checked to be the one locked: false with
//      ERROR_FILE_NOT_FOUND when it is not (it was removed meanwhile, with
//      its directory perhaps).  A lock held exclusively becomes shared
//      without ever being released in between.
//   LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY: exclusive, or false
//      at once (ERROR_LOCK_VIOLATION) while another holds it; a shared lock
//      held stays held when it fails.
// The lock lasts until the last handle to it is closed (posix: the child's
// inherited descriptor too; an open file description's lock, F_OFD_SETLK,
// which changes from shared to exclusive in one step, else flock).
constexpr std::uint32_t LOCKFILE_FAIL_IMMEDIATELY = 1;
constexpr std::uint32_t LOCKFILE_EXCLUSIVE_LOCK = 2;
bool LockFileEx(Handle lock, std::uint32_t flags);

// What an entry of a directory is: a link is any symbolic link (win32: a
// name surrogate, links.h), whatever it leads to.
enum class EntryKind : std::uint8_t { file, directory, link, other };
// One entry of a listed directory, its name of length units (not
// terminated after them).  own: the user's (or root's) and writable by
// nobody else, as CreateFileW reuses a file (win32: every entry).
// Returning false stops the listing.
using FoundEntry = bool (*)(void* context, const char16* name, std::size_t length, EntryKind kind, bool own);
// FindFirstFileW / FindNextFileW over the directory base\below (below ""
// for base itself), "." and ".." left out.  base is checked as CreateFileW
// checks a file's directory; no level of below is followed if it is a link
// (win32: nor any level below the user's folders).  False when the
// directory cannot be listed or found returned false.
bool list_directory(const char16* base, const char16* below, FoundEntry found, void* context);

// Removes base\below (below not empty), levels below base never followed
// if they are links: with directory false, a file or a link (the link
// itself, never what it leads to: DeleteFileW, or RemoveDirectoryW for a
// link to a directory); with directory true, an empty directory
// (RemoveDirectoryW).  Only what is the user's and writable by nobody else
// (as list_directory's own), a link only when it is the user's; false
// otherwise (ERROR_ACCESS_DENIED), and when nothing is there or a
// directory is not empty.
bool remove_entry(const char16* base, const char16* below, bool directory);

// Orders two names as the target's file system tells names apart: < 0, 0
// or > 0.  win32: CompareStringOrdinal ignoring case (NTFS's upper-case
// comparison); posix: unit by unit.
int compare_file_names(const char16* a, std::size_t a_length, const char16* b, std::size_t b_length);

// ---------------------------------------------------------------- C runtime
// The launcher's output and ending.  Standard C on both targets, routed here
// so that the fake can capture them.
int puts(const char* text);                     // standard output, adds '\n'
// The C runtime's snprintf: at most size - 1 characters and a terminating
// zero; integers and narrow strings only (win32 formats with msvcrt's own).
int snprintf(char* buffer, std::size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int fprintf_stderr(const char* format, ...)  // narrow only, no %ls
    __attribute__((format(printf, 1, 2)));
// One UTF-16 value printed through a narrow format holding exactly one "%ls",
// whole whatever its characters.  posix: UTF-8 with '/' for '\' (a path as
// it is on disk; a directory spec's separators alike).  win32: UTF-16 to a
// console, UTF-8 to a file or a pipe.
int fprintf_stderr_ls(const char* format, const char16* value);
[[noreturn]] void exit(int status);
// An abnormal end with no message of the runtime's own and no window:
// win32: the standard streams flushed, then status 3.
[[noreturn]] void abort();
void* malloc(std::size_t size);
void free(void* block);
char16* _wcsdup(const char16* text);  // nullptr when out of memory
// mbstowcs of one narrow character and its terminator into room for 2 units.
std::size_t mbstowcs(char16* out, const char* in, std::size_t max);
bool iswdigit(char16 unit);           // iswctype(unit, _DIGIT)
int _wcsicmp(const char16* a, const char16* b);  // case-insensitive compare
int wcscmp(const char16* a, const char16* b);

// ---------------------------------------------------------------- a message in a window
// Whether the standard stream `which` (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE)
// can take a message: false when its handle is null or INVALID_HANDLE_VALUE,
// or GetFileType gives FILE_TYPE_UNKNOWN with an error: what a GUI program
// started without streams (from Explorer, say) has.
//   posix: whether the descriptor is open.
bool std_stream_usable(std::uint32_t which);
// MessageBoxW(NULL, text, title, MB_OK | MB_ICONERROR | MB_SETFOREGROUND |
// MB_TOPMOST), returning once it is closed; true when it was shown.  An
// empty title gives the system's own ("Error").  user32 is loaded only here,
// from the system directory alone (the launcher's own imports name no
// user32).  False, showing nothing, where nobody could answer a box (the
// process's window station is not visible: a service, a task run without a
// desktop) or user32 cannot be had.
//   posix: false, nothing to show it with.
bool show_error_box(const char16* title, const char16* text);

}  // namespace platform
