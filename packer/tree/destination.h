// destination.h: the directory extract writes into, reached without following
// any symbolic link below it.
//
// Each system has its own implementation, in the host layer:
// packer/host/posix/destination.cpp (openat with O_NOFOLLOW, O_NONBLOCK, fstat;
// new files with O_EXCL, renamed into place) and
// packer/host/win32/destination.cpp (CreateFileW with
// FILE_FLAG_OPEN_REPARSE_POINT and a check of the attributes; every directory
// level held open, without sharing deletion, while its file is written).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace satchel {

class Destination {
public:
    Destination();
    ~Destination();
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;

    // Makes dir when it is missing and opens it.  dir and the levels above it
    // may be links (Linux: not another user's in a directory that others may
    // write, packer/host/posix/walk.h); nothing below it is followed.
    std::string open(const std::string& dir);

    // Starts the file at levels (the record name split at '\'), making the
    // directories above it; a level that is a symbolic link or no directory is
    // refused.  When a regular file there already has this size and CRC-32
    // (crc != 0), *up_to_date is set and nothing is made (Linux: only when
    // the file is the user's or root's and nobody else may write it).  A symbolic link or
    // anything but a regular file at the file's own path is refused, without
    // opening it (a FIFO there does not block).  Otherwise the contents go to a
    // new file beside it under an unpredictable name; the file at the path is
    // never opened for writing.  shown names the path in messages.
    std::string start_file(const std::vector<std::string>& levels, std::uint64_t size, std::uint32_t crc,
                           const std::string& shown, bool* up_to_date);
    std::string write(const void* data, std::size_t size);
    std::string finish_file();  // the file is complete: renamed over the record's path
    void discard_file();        // closes and removes a file that was not finished

private:
    struct Handles;  // the open directories and file, as the system has them
    std::unique_ptr<Handles> h_;
};

}  // namespace satchel
