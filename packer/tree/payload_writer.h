// payload_writer.h: the attached data of a launcher, made from the files of a tree.
//
//   'K' 'A' 'Y'
//   one Zstandard frame, streamed (no content size), whose content is the
//     records of the files in order, then the end record
//   16 trailing bytes: five zero bytes, the 8-byte little-endian offset of
//     this very value from the start of the attached data, three zero bytes
#pragma once

#include "packer/tree/tree.h"

#include <cstddef>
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

// The compressor's jobs.  Their layout decides the frame's bytes, so it
// follows from the payload's size and the level alone, never from the number
// of threads: whole MiB, at least JOBS_AT_LEAST of them up to JOB_SIZE_MAX
// each, every job seeing the data before it as far back as the overlap, which
// zstd makes half of what it takes for the level's search (OVERLAP_LOG 8; it
// also raises a job to at least that much).  At level 19, from a 16 MiB window
// on, that is 8 MiB: jobs of 8 MiB, each after 8 MiB of the one before.  Less
// overlap shares smaller payloads among more cores, and loses more at the cuts
// (the long-distance matcher sees across them anyway); bench/README.md has the
// measurements behind these values.
constexpr std::size_t JOB_SIZE_MIN = std::size_t(1) << 20;
constexpr std::size_t JOB_SIZE_MAX = std::size_t(8) << 20;
constexpr std::uint64_t JOBS_AT_LEAST = 8;
constexpr int OVERLAP_LOG = 8;
std::size_t job_size_for(std::uint64_t sequence_bytes);

// The long-distance matcher at the levels of the optimal parser: a table of
// 1/16 of the window's positions (at most 2^24 entries), one position in 16
// entered, matches from 32 bytes (by default 1/128, one in 128, 64 bytes).
constexpr unsigned LDM_HASH_LOG_MAX = 24;
constexpr int LDM_MIN_MATCH = 32;
constexpr int LDM_HASH_RATE_LOG = 4;
unsigned ldm_hash_log_for(unsigned window_log);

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
