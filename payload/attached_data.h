// attached_data.h: the attached data and the stream reader over it.
//
// Layout of the attached data (input length L after the header):
//
//   offset  size          content
//   0       3             'K' 'A' 'Y'                   ATTACHED_HEADER
//   3       frame length  one Zstandard frame
//   3 + f   L - f         bytes never interpreted (16 from the packer)
//
// The frame's decompressed content is a sequence of file records closed by an
// end record, byte to byte with no padding:
//
//   name      2 * (n + 1)  n >= 1 UTF-16LE units, then a zero unit; '\' between levels
//   size      8            unsigned 64-bit little-endian: bytes of contents
//   crc       4            unsigned 32-bit little-endian: CRC-32, 1 in place of 0
//   contents  size         the file's bytes
//
//   end record: one zero unit (2 bytes), nothing after it.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

constexpr std::uint8_t ATTACHED_HEADER[3] = {'K', 'A', 'Y'};  // starts the attached data
constexpr std::size_t ATTACHED_HEADER_SIZE = 3;               // bytes before the frame
constexpr std::size_t RECORD_SIZE_FIELD = 8;                  // bytes of a record's size
constexpr std::size_t RECORD_CRC_FIELD = 4;                   // bytes of a record's crc

// Checks the header, allocates the stream window and creates the decompressor.
void open_attached_data();
// Copies exactly n >= 1 bytes of decompressed content to dst, or ends the process.
void stream_read(void* dst, std::size_t n);
// Copies UTF-16LE units to out up to and including the first zero unit, and
// returns the number before it.  A zero unit that would not fit in
// `capacity` units is a broken limit: the process is aborted once the last
// unit that fits has been read and is not zero.
std::size_t stream_read_name(char16* out, std::size_t capacity);
// Releases the decompressor, then the stream window.
void close_attached_data();
