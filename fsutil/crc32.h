// crc32.h: the CRC-32 of zlib (reflected polynomial 0xEDB88320), and the
// checksum of a file on disk.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

// CRC-32 of size bytes, continuing from crc (0 to start).
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size);
inline std::uint32_t crc32(const void* data, std::size_t size) { return crc32_update(0, data, size); }

// The CRC-32 of the file's bytes with 1 in place of 0, or 0 when there is no
// usable file (missing, unreadable, empty or not mappable).
std::uint32_t file_crc32(const char16* path);
