// host.h: the packer's calls to the operating system it runs on.  CMake
// compiles one implementation: host/posix/host.cpp (Linux) or
// host/win32/host.cpp (Windows, built with mingw-w64), so that no other file
// of the packer tests the operating system.  Every string here is UTF-8;
// on Windows the implementation converts to and from UTF-16 at each call
// (packer/host/paths.h does the same for std::filesystem).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace satchel::host {

// The command line as UTF-8, argv[0] first.  On Windows it is read again
// from the wide command line (the narrow argv of the C runtime holds only
// the ANSI code page), and the console's output is switched to UTF-8 so that
// names printed later show as they are.
std::vector<std::string> arguments(int argc, char** argv);

// An environment variable as UTF-8; "" when it is not set.
std::string environment(const char* name);

// The directory that holds the running packer's executable; "" when the
// system does not say.
std::string self_directory();

// A path as messages show it, in the system's own separator style: on Windows
// every '/' becomes '\' (a path made of what the user wrote and the levels
// the packer adds would otherwise mix both); elsewhere unchanged.
std::string shown_path(std::string path);

// Standard error is a terminal (a console on Windows, where escape sequences
// are then switched on for the progress line).
bool stderr_is_terminal();

// Interrupts (SIGINT, SIGTERM, SIGHUP; on Windows the console's Ctrl+C,
// Ctrl+Break and close events) set a flag that long work polls, so that the
// usual failure path removes every partial file before the packer exits.
void catch_interrupts();
bool interrupted();
// The exit status of a command that an interrupt stopped, as the system's
// shells and consoles show it: 128 plus the signal's number on Linux (130 for
// SIGINT, 143 for SIGTERM, 129 for SIGHUP); on Windows STATUS_CONTROL_C_EXIT
// (0xC000013A), which a console program stopped by Ctrl+C returns.
int interrupt_exit_status();

// A whole regular file mapped read-only.  An empty file maps to a valid
// pointer and size 0.  Anything but a regular file (a FIFO, a device) is
// refused without waiting on it.
struct Mapping {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};
std::string map_read_only(const std::string& path, Mapping* out);  // "" or what went wrong
void unmap(const Mapping& m);
// Whether the file was cut short while mapped.  On Linux the pages past its
// new end are then replaced by zeros when they are read (no SIGBUS), and
// this says so; Windows does not let a mapped file be cut short.
bool mapping_lost(const Mapping& m);

// The system's text for its last error, and for an error code (Windows:
// GetLastError, FormatMessageW; Linux: errno, strerror).
std::string last_error_text();
std::string error_text(unsigned long code);

// --- files and directories ---------------------------------------------------
// Errors are the system's own text ("No such file or directory"; on Windows
// "The system cannot find the file specified").

enum class FileKind { regular, directory, link, fifo, socket, block_device, character_device, other };
struct FileStatus {
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;  // of a regular file
};
const char* kind_name(FileKind kind);  // "a FIFO", "a socket", "a character device", ...

// What is at path: with follow, what a link leads to; without, the link
// itself (on Windows any reparse point counts as a link).
std::string file_status(const std::string& path, bool follow, FileStatus* out);
// The names in a directory, without "." and "..", in no particular order.
std::string list_directory(const std::string& path, std::vector<std::string>* names);
// The absolute path with every link resolved.
std::string real_path(const std::string& path, std::string* out);
// Makes one directory; an existing directory is no error.
std::string make_directory(const std::string& path);
std::string remove_file(const std::string& path);

// An open file, closed with the object.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // For reading.  With no_follow a link (a reparse point) is refused.
    std::string open_read(const std::string& path, bool no_follow = false);
    // For writing, made or truncated; on Linux executable (0777 & ~umask).
    // With no_follow a link (a reparse point) is refused, never written through.
    std::string create(const std::string& path, bool no_follow = false);
    std::string status(FileStatus* out) const;
    // Reads up to n bytes at offset; *got is 0 at the end of the file.
    std::string read_at(void* buffer, std::size_t n, std::uint64_t offset, std::size_t* got) const;
    std::string write_all(const void* data, std::size_t n);
    std::string close();  // reports a failed close (a write that did not land)
    bool is_open() const { return handle_ != -1; }

private:
    friend class OutputFile;     // makes scratch files
    std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE
};

// The file a command writes for the user (a launcher), made so that no name
// another user can plant is ever written through: it is staged beside its
// path in a new file under an unpredictable name (Linux: O_CREAT|O_EXCL|
// O_NOFOLLOW in the directory held open; Windows: CREATE_NEW), private while
// it is written, its mode set by descriptor, never opened again by name, and
// renamed into place whole.  One not committed is removed with the object,
// and so are the directory levels made for it.
class OutputFile {
public:
    OutputFile();
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Reaches the directory of path, making the levels that are missing
    // (0777 less the umask; removed again, deepest first and only when empty,
    // unless the file is committed).  Linux: level by level through held
    // descriptors, never by name again (packer/host/posix/walk.h: another
    // user's symbolic link in a directory that others may write is refused);
    // Windows: by path.  "" or a message that names the level.
    std::string reach(const std::string& path);
    // What is at the path in the directory reached, not followed: "" and *out,
    // with *missing when nothing is there; or the system's reason.
    std::string look(FileStatus* out, bool* missing) const;
    // Creates the staging file in the directory reached; "" or the system's
    // reason ("Permission denied").
    std::string stage();
    // A scratch file for reading and writing that no name leads to, in the
    // same directory (so on the output's own file system, whose directory is
    // already trusted): Linux: an unnamed file (O_TMPFILE), or where the file
    // system has none, one made under an unpredictable name and unlinked at
    // once; Windows: one under an unpredictable name, shared with nobody and
    // deleted when its handle is closed.  Gone when *scratch is closed, also
    // when the process is killed (Windows: by the system, at its end).
    std::string make_scratch(File* scratch);
    std::string write_all(const void* data, std::size_t n);
    std::string write_at(const void* data, std::size_t n, std::uint64_t offset);
    // Linux: makes the file executable as the umask allows (0777 less the
    // umask); then closes it and renames it to the path, replacing what is
    // there (a regular file, as the caller checked; a link itself, never
    // what it leads to).  "" or the system's reason.
    std::string commit();
    void discard();  // removes the staging file
    const std::string& path() const { return path_; }           // as given to reach
    const std::string& staged_path() const { return staged_; }  // for messages

private:
    std::intptr_t handle_ = -1;  // the staging file: a descriptor, or a HANDLE
    std::intptr_t dir_ = -1;     // Linux: the directory, held open
    std::string path_, name_, staged_, staged_name_;
    // The directory levels made, until commit keeps them (Linux: each with
    // its parent held; Windows: their paths).
    struct Made;
    std::unique_ptr<Made> made_;
};

// The upper case of one UTF-16 unit as the file system compares names: on
// Windows the system's own table, on Linux the C.UTF-8 locale's.
char16_t upper_case(char16_t unit);

}  // namespace satchel::host
