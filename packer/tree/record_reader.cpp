#include "packer/tree/record_reader.h"

#include "fsutil/crc32.h"
#include "launcher/limits.h"
#include "packer/interrupt.h"
#include "packer/progress.h"
#include "packer/utf.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame progression, size hint, frame header
#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace satchel {

namespace {

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", unsigned(v));
    return buf;
}

// Decompressed content, pulled a piece at a time.
class Decoder {
public:
    Decoder(const std::uint8_t* frame, std::size_t available, std::uint64_t total, const std::string& label,
            bool quiet)
        : dctx_(ZSTD_createDCtx()), in_{frame, available, 0}, window_(new std::uint8_t[WINDOW]),
          progress_(label, total, quiet) {}
    ~Decoder() { ZSTD_freeDCtx(dctx_); }

    const std::string& error() const { return error_; }
    bool frame_done() const { return done_; }
    std::uint64_t consumed() const { return in_.pos; }
    std::uint64_t delivered() const { return delivered_; }

    // Up to max bytes in place; 0 at the end of the frame or on an error.
    std::size_t next(const std::uint8_t** p, std::size_t max) {
        while (pos_ == size_) {
            if (!refill()) return 0;
        }
        std::size_t n = std::min(max, size_ - pos_);
        *p = window_.get() + pos_;
        pos_ += n;
        delivered_ += n;
        return n;
    }

    // What the window holds from here, at least one byte, without taking it;
    // 0 at the end of the frame or on an error.
    std::size_t peek(const std::uint8_t** p) {
        while (pos_ == size_) {
            if (!refill()) return 0;
        }
        *p = window_.get() + pos_;
        return size_ - pos_;
    }
    // Takes n of the bytes peek showed.
    void skip(std::size_t n) {
        pos_ += n;
        delivered_ += n;
    }

    // Exactly n bytes; false when the content ends first or on an error.
    bool read(void* dst, std::size_t n) {
        auto* out = static_cast<std::uint8_t*>(dst);
        while (n > 0) {
            const std::uint8_t* p;
            std::size_t got = next(&p, n);
            if (got == 0) return false;
            std::memcpy(out, p, got);
            out += got;
            n -= got;
        }
        return true;
    }

    void finish_progress() { progress_.finish(); }

private:
    static constexpr std::size_t WINDOW = 1 << 17;

    bool refill() {
        if (done_ || !error_.empty()) return false;
        // Looked at between pieces of at most the window's size, so that an
        // interrupt stops a list, verify or extract of any size at once.
        if (interrupted()) {
            error_ = "interrupted";
            return false;
        }
        if (!dctx_) {
            error_ = "cannot create a decompression context (out of memory)";
            return false;
        }
        ZSTD_outBuffer out = {window_.get(), WINDOW, 0};
        std::size_t before = in_.pos;
        std::size_t r = ZSTD_decompressStream(dctx_, &out, &in_);
        if (ZSTD_isError(r)) {
            error_ = std::string("the compressed data does not decode (") + ZSTD_getErrorName(r) + ")";
            return false;
        }
        if (r == 0) done_ = true;
        pos_ = 0;
        size_ = out.pos;
        progress_.update(in_.pos);
        if (size_ == 0 && !done_ && in_.pos == in_.size && before == in_.pos) {
            error_ = "the compressed data ends before its frame does";
            return false;
        }
        return size_ > 0 || !done_;
    }

    ZSTD_DCtx* dctx_;
    ZSTD_inBuffer in_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::size_t pos_ = 0, size_ = 0;
    std::uint64_t delivered_ = 0;
    bool done_ = false;
    std::string error_;
    Progress progress_;
};

std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

std::string describe(const RecordHeader& h) {
    return "record " + std::to_string(h.index) + " '" + utf16_for_display(h.name) + "'";
}

std::string RecordSink::bad_crc(const RecordHeader& h, std::uint32_t actual) {
    return describe(h) + ": its contents do not match its crc (the record says " + hex32(h.crc) +
           ", the contents give " + hex32(actual) + ")";
}

std::string read_records(const std::uint8_t* frame, std::size_t available, RecordSink& sink, ReadSummary* summary,
                         const std::string& label, bool quiet) {
    *summary = ReadSummary{};
    std::size_t whole = ZSTD_findFrameCompressedSize(frame, available);
    std::uint64_t total = ZSTD_isError(whole) ? available : whole;
    ZSTD_frameHeader fh;
    if (ZSTD_getFrameHeader(&fh, frame, available) == 0) {
        summary->window_size = fh.windowSize;
        summary->has_checksum = fh.checksumFlag != 0;
    }
    Decoder d(frame, available, total, label, quiet);
    auto failed = [&](const std::string& where, const std::string& what) {
        d.finish_progress();
        summary->frame_size = d.consumed();
        return where + ": " + (d.error().empty() ? what : d.error());
    };

    RecordHeader h;
    RecordHeader previous;  // the last record read whole; index 0 before the first
    for (std::uint64_t index = 1;; ++index) {
        h = RecordHeader{};
        h.index = index;
        // Where a name that does not end lies, said only when it is needed.
        auto naming = [&] {
            return "record " + std::to_string(index) +
                   (previous.index == 0 ? " (the first)" : ", after " + describe(previous));
        };
        // The name's units are taken from the window in place; a unit whose
        // two bytes lie in two windows waits in low for its high byte.
        int low = -1;
        for (bool closed = false; !closed;) {
            const std::uint8_t* p;
            std::size_t n = d.peek(&p), i = 0;
            if (n == 0) return failed(naming(), "the content ends inside a name, before the end record");
            for (; i < n; ++i) {
                if (low < 0) {
                    low = p[i];
                    continue;
                }
                char16_t unit = char16_t(low | p[i] << 8);
                low = -1;
                if (unit == 0) {
                    closed = true;
                    ++i;
                    break;
                }
                if (h.name.size() == NAME_CHARS - 1) {
                    d.skip(i + 1);
                    return failed(naming(),
                                  "its name is longer than " + std::to_string(NAME_CHARS - 1) + " UTF-16 units");
                }
                h.name += unit;
            }
            d.skip(i);
        }
        if (h.name.empty()) break;  // the end record
        std::uint8_t fields[12];
        if (!d.read(fields, sizeof fields))
            return failed(describe(h), "the content ends inside the record's size and crc");
        h.size = le(fields, 8);
        h.crc = std::uint32_t(le(fields + 8, 4));
        if (std::string e = sink.begin(h); !e.empty()) return failed(describe(h), e);
        std::uint32_t crc = 0;
        std::uint64_t left = h.size;
        while (left > 0) {
            const std::uint8_t* p;
            std::size_t n = d.next(&p, std::size_t(std::min<std::uint64_t>(left, 1 << 20)));
            if (n == 0)
                return failed(describe(h), "the content ends after " + std::to_string(h.size - left) + " of its " +
                                               std::to_string(h.size) + " bytes");
            crc = crc32_update(crc, p, n);
            if (std::string e = sink.contents(p, n); !e.empty()) return failed(describe(h), e);
            left -= n;
        }
        if (crc == 0) crc = 1;
        if (crc != h.crc) {
            if (std::string e = sink.bad_crc(h, crc); !e.empty()) {
                d.finish_progress();
                summary->frame_size = d.consumed();
                return e;
            }
        }
        if (std::string e = sink.end(h); !e.empty()) return failed(describe(h), e);
        ++summary->records;
        summary->content_bytes += h.size;
        previous.index = h.index;
        previous.name = h.name;
    }
    summary->decompressed = d.delivered();
    // Read the frame to its end: zstd checks the frame's checksum there.
    const std::uint8_t* p;
    while (std::size_t n = d.next(&p, std::size_t(1) << 20)) summary->after_end_record += n;
    d.finish_progress();
    summary->frame_size = d.consumed();
    if (!d.error().empty()) return "after the end record: " + d.error();
    return "";
}

}  // namespace satchel
