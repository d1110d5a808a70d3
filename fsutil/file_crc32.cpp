// file_crc32.cpp: the checksum of a file on disk, read through the platform
// layer's mapping.
#include "fsutil/crc32.h"

std::uint32_t file_crc32(const char16* path) {
    using namespace platform;
    // Anything but a regular file (a directory, a FIFO, a device, a link) is
    // refused by the open, without blocking, and so gives 0.
    Handle file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    // The whole size, so that a file of 4 GiB or more is checked in full.  An
    // empty file gives 0 (it is never mapped).
    std::uint64_t size = 0;
    if (!GetFileSizeEx(file, &size) || size == 0 || std::uint64_t(std::size_t(size)) != size) {
        CloseHandle(file);
        return 0;
    }
    // A mapping of exactly the size just read: it cannot be made when the
    // file has become shorter since, and the checksum never reads past it.
    Handle mapping = CreateFileMappingW(file, size);
    if (!mapping) {
        CloseHandle(file);
        return 0;
    }
    const void* view = MapViewOfFile(mapping);
    if (!view) {
        CloseHandle(mapping);
        CloseHandle(file);
        return 0;
    }
    std::uint32_t c = crc32(view, static_cast<std::size_t>(size));
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    // 0 means "no usable file", so a real checksum of 0 is given as 1.
    return c == 0 ? 1 : c;
}
