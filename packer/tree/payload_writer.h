// payload_writer.h: the attached data of a launcher, made from the files of a tree.
//
//   'K' 'A' 'Y'
//   one Zstandard frame, streamed (no content size), whose content is the
//     records of the files in order, then the end record
//   16 trailing bytes: five zero bytes, the 8-byte little-endian offset of
//     this very value from the start of the attached data, three zero bytes
#pragma once

#include "packer/tree/tree.h"

#include <cstdint>
#include <string>
#include <vector>

namespace satchel {

struct CompressOptions {
    int level = 19;
    unsigned threads = 0;  // 0: one per core
    bool checksum = true;  // the frame's content checksum
    bool quiet = false;    // no progress line
};

constexpr unsigned WINDOW_LOG_MAX = 27;  // the largest window a launcher's decompressor admits
constexpr unsigned WINDOW_LOG_MIN = 10;  // the smallest window a frame can declare
constexpr std::size_t TRAILER_SIZE = 16;

// The window log for content of n bytes: the smallest window that holds all of
// it, so that small launchers need less memory to unpack; 27 at most.
unsigned window_log_for(std::uint64_t content_bytes);

// Bytes of the record sequence (records and end record) for these files.
std::uint64_t record_sequence_size(const std::vector<SourceFile>& files);

// Writes the attached data for the files to out_path.  Each file is read twice,
// once for its size and CRC-32 (which its record carries ahead of the contents)
// and once for the contents; a file whose size or contents differ between the
// two reads is refused.  Returns "" or a message naming the file.
// *frame_size, when given, receives the compressed size.
std::string write_attached_data(const std::vector<SourceFile>& files, const CompressOptions& options,
                                const std::string& out_path, std::uint64_t* frame_size = nullptr);

}  // namespace satchel
