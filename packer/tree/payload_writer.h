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

namespace host {
class File;
}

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
// of threads: JOBS jobs of whole MiB (fewer when a job would be smaller than
// JOB_SIZE_MIN, more when it would be larger than JOB_SIZE_MAX), every job
// seeing the data before it as far back as the overlap, which zstd makes half
// of what it takes for the level's search (OVERLAP_LOG 8), raising a job to at
// least that much.  At level 19, from a 16 MiB window on, the overlap is 8 MiB:
// a 61.5 MiB payload is 8 jobs of 8 MiB, each after 8 MiB of the one before;
// 637 MiB are 16 jobs of 40 MiB.  Less overlap shares small payloads among
// more cores and loses more at the cuts (the long-distance matcher sees across
// them anyway); smaller jobs cost more, for every job reads its overlap
// first.  bench/README.md has the measurements behind these values.
constexpr std::size_t JOB_SIZE_MIN = std::size_t(1) << 20;
constexpr std::size_t JOB_SIZE_MAX = std::size_t(64) << 20;
constexpr std::uint64_t JOBS = 16;
constexpr int OVERLAP_LOG = 8;
std::size_t job_size_for(std::uint64_t sequence_bytes);

// The long-distance matcher at the levels of the optimal parser: a table of a
// quarter of the window's positions (at most 2^24 entries, 128 MiB), one
// position in four entered, matches from 16 bytes (by default 1/128, one in
// 128, 64 bytes), so that it also finds the shorter repeats further back than
// a job's overlap.
constexpr unsigned LDM_HASH_LOG_MAX = 24;
constexpr int LDM_MIN_MATCH = 16;
constexpr int LDM_HASH_RATE_LOG = 2;
unsigned ldm_hash_log_for(unsigned window_log);

// Bytes of the record sequence (records and end record) for these files.
std::uint64_t record_sequence_size(const std::vector<SourceFile>& files);

// Writes the attached data for the files to out, a file open for writing at
// its start (pack's scratch file, reached by its descriptor alone), and
// leaves it open.  Each file is read twice, once for its size and CRC-32
// (which its record carries ahead of the contents) and once for the contents;
// a file whose size or contents differ between the two reads is refused.
// Returns "" or a message naming the file.  *frame_size, when given,
// receives the compressed size.
std::string write_attached_data(const std::vector<SourceFile>& files, const CompressOptions& options, host::File& out,
                                std::uint64_t* frame_size = nullptr);

}  // namespace satchel
