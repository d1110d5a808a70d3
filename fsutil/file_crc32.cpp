// file_crc32.cpp: the checksum of a file on disk, read through the platform
// layer's mapping.
#include "fsutil/crc32.h"

std::uint32_t file_crc32(const char16* path) {
    using namespace platform;
    Handle file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    std::uint32_t size = GetFileSize(file);
    if (size == INVALID_FILE_SIZE) {
        CloseHandle(file);
        return 0;
    }
    // An empty file cannot be mapped, so it gives 0 here as well.
    Handle mapping = CreateFileMappingW(file);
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
    std::uint32_t c = crc32(view, size);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    CloseHandle(file);
    // 0 means "no usable file", so a real checksum of 0 is given as 1.
    return c == 0 ? 1 : c;
}
