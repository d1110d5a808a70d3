// inspect_harness.cpp: the packer's inspection code (what `satchel list`,
// `verify` and `extract` run before they act) around arbitrary files.
//
// Each input is a whole file: a launcher of either target, raw attached data,
// or anything else.  locate_attached_data reads its ELF or PE tables; where
// it finds attached data, read_records decodes the frame there through a sink
// that checks what it is handed.  The harness decodes the same frame with its
// own reading of the record layout and compares: the records, in order, with
// their names, sizes and contents; whether the reading must succeed; and the
// summary's counts.  A crash, a sanitizer report, a location outside the file
// or any disagreement aborts the process, so libFuzzer keeps the input.
//
// Frames whose contents pass DECODE_BUDGET bytes are only located, not read:
// a few bytes can stand for gigabytes, and reading them costs only time.
#include "launcher/limits.h"
#include "packer/image/container.h"
#include "packer/tree/record_reader.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::size_t DECODE_BUDGET = std::size_t(16) << 20;

[[noreturn]] void finding(const std::string& what) {
    std::fprintf(stderr, "\n==== satchel inspect fuzz finding: %s\n", what.c_str());
    std::abort();
}

std::uint32_t checksum(const std::string& s) {
    std::uint32_t c = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
    return c == 0 ? 1 : c;
}

// ------------------------------------------------------------------ the model
struct Record {
    std::u16string name;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::string contents;  // as far as the frame holds them
    bool complete = false;
};

enum class Frame { Complete, Error, Truncated, OverBudget };

struct Model {
    Frame frame = Frame::Complete;
    std::string decoded;          // the frame's content, as far as it decodes
    std::vector<Record> records;  // every record whose name was read
    bool end_record = false;      // the records end with the end record
    bool name_limit = false;      // a name ran past NAME_CHARS - 1 units
    bool good = false;            // every record complete with its crc, then the end record
    std::size_t after_end = 0;    // content behind the end record
};

// The first frame at frame[0, available), decoded with libzstd's own limits
// (which the reader keeps: a window of at most 2^27 bytes).  A new stream
// each time, as the reader's: one reset after a frame that ended short can
// take a damaged frame for a whole one (libzstd 1.5.4).
Frame decode(const std::uint8_t* frame, std::size_t available, std::string* out) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> stream(ZSTD_createDStream(), ZSTD_freeDStream);
    ZSTD_DStream* d = stream.get();
    if (!d) finding("no decompression stream (out of memory)");
    ZSTD_inBuffer in{frame, available, 0};
    static std::vector<char> window(1 << 17);
    for (;;) {
        ZSTD_outBuffer o{window.data(), window.size(), 0};
        std::size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) return Frame::Error;
        out->append(window.data(), o.pos);
        if (out->size() > DECODE_BUDGET) return Frame::OverBudget;
        if (r == 0) return Frame::Complete;
        if (o.pos == 0 && in.pos == in.size) return Frame::Truncated;
    }
}

Model model_of(const std::uint8_t* frame, std::size_t available) {
    Model m;
    m.frame = decode(frame, available, &m.decoded);
    const std::string& d = m.decoded;
    std::size_t pos = 0;
    auto take = [&](std::size_t n, std::uint64_t* v) {
        if (d.size() - pos < n) return false;
        *v = 0;
        for (std::size_t i = n; i > 0; --i) *v = *v << 8 | static_cast<unsigned char>(d[pos + i - 1]);
        pos += n;
        return true;
    };
    for (;;) {
        Record r;
        std::uint64_t unit;
        for (;;) {
            if (!take(2, &unit)) return m;
            if (unit == 0) break;
            if (r.name.size() == NAME_CHARS - 1) {
                m.name_limit = true;
                return m;
            }
            r.name += char16_t(unit);
        }
        if (r.name.empty()) break;
        m.records.push_back(r);
        Record& rec = m.records.back();
        std::uint64_t crc;
        if (!take(8, &rec.size) || !take(4, &crc)) return m;
        rec.crc = std::uint32_t(crc);
        std::size_t have = std::size_t(std::min<std::uint64_t>(rec.size, d.size() - pos));
        rec.contents = d.substr(pos, have);
        pos += have;
        rec.complete = have == rec.size;
        if (!rec.complete) return m;
    }
    m.end_record = true;
    m.after_end = d.size() - pos;
    m.good = m.frame == Frame::Complete;
    for (const Record& r : m.records) m.good = m.good && checksum(r.contents) == r.crc;
    return m;
}

// ------------------------------------------------------------------ the sink
// What read_records hands over, checked as it comes.
class CheckingSink : public satchel::RecordSink {
public:
    std::vector<Record> seen;  // as handed over
    std::uint64_t ended = 0;   // records passed to end()

    std::string begin(const satchel::RecordHeader& h) override {
        if (h.index != seen.size() + 1) finding("record index " + std::to_string(h.index) + " out of order");
        if (h.name.empty() || h.name.size() > NAME_CHARS - 1) finding("a record begun with a name of no or too many units");
        if (!seen.empty() && !seen.back().complete) finding("a record begun before the last one ended");
        Record r;
        r.name = h.name;
        r.size = h.size;
        r.crc = h.crc;
        seen.push_back(r);
        return "";
    }
    std::string contents(const std::uint8_t* p, std::size_t n) override {
        if (seen.empty() || seen.back().complete) finding("contents outside a record");
        Record& r = seen.back();
        if (n == 0 || n > r.size - r.contents.size()) finding("contents past the record's size");
        r.contents.append(reinterpret_cast<const char*>(p), n);
        return "";
    }
    std::string end(const satchel::RecordHeader& h) override {
        Record& r = last_whole(h);
        if (checksum(r.contents) != h.crc) finding("end() for a record whose contents do not match its crc");
        ++ended;
        return "";
    }
    std::string bad_crc(const satchel::RecordHeader& h, std::uint32_t actual) override {
        Record& r = last_whole(h);
        if (checksum(r.contents) == h.crc || actual != checksum(r.contents))
            finding("bad_crc() with the wrong checksum");
        return RecordSink::bad_crc(h, actual);
    }

private:
    Record& last_whole(const satchel::RecordHeader& h) {
        if (seen.empty() || seen.back().name != h.name || seen.back().size != h.size)
            finding("a record ended that was not the one begun");
        Record& r = seen.back();
        if (r.contents.size() != r.size) finding("a record ended before all its contents");
        r.complete = true;
        return r;
    }
};

void check_read(const std::uint8_t* frame, std::size_t available) {
    Model m = model_of(frame, available);
    if (m.frame == Frame::OverBudget) return;
    CheckingSink sink;
    satchel::ReadSummary s;
    std::string e = satchel::read_records(frame, available, sink, &s, "fuzz", true);

    // The records handed over are the model's, in order, as far as they came.
    if (sink.seen.size() > m.records.size()) finding("more records handed over than the frame holds");
    for (std::size_t i = 0; i < sink.seen.size(); ++i) {
        const Record& a = sink.seen[i];
        const Record& b = m.records[i];
        if (a.name != b.name || a.size != b.size || a.crc != b.crc)
            finding("record " + std::to_string(i + 1) + " handed over with another name, size or crc");
        if (a.contents != b.contents.substr(0, a.contents.size()))
            finding("record " + std::to_string(i + 1) + " handed over with other contents");
    }
    if (s.frame_size > available) finding("a frame size past the bytes available");

    if (e.empty()) {
        if (!m.good) finding("the reading succeeded over a frame that is not whole, or a bad record");
        if (s.records != m.records.size() || sink.ended != m.records.size() || sink.seen.size() != m.records.size())
            finding("success without every record");
        std::uint64_t bytes = 0;
        for (const Record& r : m.records) bytes += r.size;
        if (s.content_bytes != bytes) finding("the summary's content bytes differ");
        if (s.after_end_record != m.after_end) finding("the summary's bytes after the end record differ");
        if (s.decompressed + s.after_end_record != m.decoded.size()) finding("the summary's decompressed size differs");
    } else if (m.good) {
        finding("the reading failed over a good frame: " + e);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A block of exactly the input's size, so that a read past its end is seen.
    std::unique_ptr<std::uint8_t[]> file(new std::uint8_t[size ? size : 1]);
    if (size) std::memcpy(file.get(), data, size);
    satchel::AttachedLocation where;
    std::string e = satchel::locate_attached_data(file.get(), size, &where);
    if (!e.empty()) return 0;
    if (where.offset > size || size - where.offset < 3 || std::memcmp(file.get() + where.offset, "KAY", 3) != 0)
        finding("attached data located where no header is");
    if (where.available > size - where.offset - 3) finding("attached data located past the end of the file");
    check_read(file.get() + where.offset + 3, std::size_t(where.available));
    return 0;
}
