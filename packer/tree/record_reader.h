// record_reader.h: decoding attached data back into its file records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace satchel {

struct RecordHeader {
    std::uint64_t index = 0;  // 1 for the first record
    std::u16string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// What a command does with the records; each step returns "" or a message
// that stops the reading.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual std::string begin(const RecordHeader&) { return ""; }
    virtual std::string contents(const std::uint8_t*, std::size_t) { return ""; }
    // After the contents, which matched the record's crc.
    virtual std::string end(const RecordHeader&) { return ""; }
    // The record's crc did not match its contents; the default stops the reading.
    virtual std::string bad_crc(const RecordHeader& h, std::uint32_t actual);
};

struct ReadSummary {
    std::uint64_t records = 0;
    std::uint64_t content_bytes = 0;      // the files' bytes
    std::uint64_t decompressed = 0;       // the whole record sequence, end record included
    std::uint64_t frame_size = 0;         // compressed bytes of the frame
    std::uint64_t after_end_record = 0;   // content of the frame past the end record
    std::uint64_t window_size = 0;
    bool has_checksum = false;
};

// Decodes the frame at frame[0, available) as a launcher would (a window of
// at most 2^27 bytes), checks every record's crc against its contents and reads
// the frame to its end, so that zstd also checks the frame's own checksum.
// A failure names the record it happened in.  Progress over the compressed
// bytes is shown under label unless quiet.
std::string read_records(const std::uint8_t* frame, std::size_t available, RecordSink& sink, ReadSummary* summary,
                         const std::string& label, bool quiet);

// "record 3 'bin\app.exe'"
std::string describe(const RecordHeader& h);

}  // namespace satchel
