#include "packer/tree/payload_writer.h"

#include "fsutil/crc32.h"
#include "packer/interrupt.h"
#include "packer/progress.h"
#include "packer/utf.h"

#define ZSTD_STATIC_LINKING_ONLY  // frame progression, size hint, frame header
#include <zstd.h>

#include "packer/host/host.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <thread>

namespace satchel {

namespace {

constexpr std::size_t READ_CHUNK = 1 << 20;    // bytes read from a file at once
constexpr std::size_t STAGING_SIZE = 1 << 20;  // record bytes gathered before they go to the compressor

std::string quoted(const std::string& s) { return "'" + bytes_for_display(s) + "'"; }

// Reads up to size bytes at offset (fewer only at the end of the file).
std::string read_at(const host::File& f, void* dst, std::size_t size, std::uint64_t offset, std::size_t* done) {
    *done = 0;
    while (*done < size) {
        std::size_t n = 0;
        if (std::string e = f.read_at(static_cast<char*>(dst) + *done, size - *done, offset + *done, &n); !e.empty())
            return e;
        if (n == 0) break;
        *done += n;
    }
    return "";
}

// The record sequence, gathered into a staging buffer and streamed through one
// compression context into the output file.
class FrameWriter {
public:
    FrameWriter(host::File& out, std::uint64_t content_total, bool quiet)
        : out_(out), staging_(new char[STAGING_SIZE]), output_(new char[ZSTD_CStreamOutSize()]),
          content_total_(content_total), progress_("packing", content_total, quiet) {}
    ~FrameWriter() {
        // Freeing a context waits for the jobs its workers have begun, seconds
        // each at high levels.  After an interrupt the packer is on its way out
        // and removes its files first: the workers end with the process.
        if (!interrupted()) ZSTD_freeCCtx(cctx_);
    }

    std::string start(const CompressOptions& o, std::uint64_t total) {
        cctx_ = ZSTD_createCCtx();
        if (!cctx_) return "cannot create a compression context (out of memory)";
        unsigned threads = o.threads ? o.threads : std::max(1u, std::thread::hardware_concurrency());
        unsigned window_log = window_log_for(total);
        struct {
            ZSTD_cParameter p;
            int value;
            const char* what;
        } settings[] = {
            {ZSTD_c_compressionLevel, o.level, "compression level"},
            {ZSTD_c_windowLog, int(window_log), "window log"},
            // Long-distance matching finds repeats across the whole window, also
            // those that lie before the part of it that a job sees.
            {ZSTD_c_enableLongDistanceMatching, 1, "long-distance matching"},
            // The frame is cut into jobs of a size set here, from the payload's
            // size alone, each of which sees the end of the one before it: the
            // workers then share any payload, and the frame is the same for any
            // number of them.  (Left to itself, zstd sizes the jobs after the
            // level's search, 64 MiB at level 19: a smaller payload is one job.)
            {ZSTD_c_jobSize, int(job_size_for(total)), "job size"},
            {ZSTD_c_overlapLog, OVERLAP_LOG, "overlap log"},
            {ZSTD_c_checksumFlag, o.checksum ? 1 : 0, "content checksum"},
            // The launcher reads to the end record and needs no size; and the frame
            // must not depend on whether all of it happened to arrive in one call.
            {ZSTD_c_contentSizeFlag, 0, "content size flag"},
            // Always with workers, even one: zstd's output is the same for any
            // number of workers, but differs from that of its single-threaded mode.
            {ZSTD_c_nbWorkers, int(threads), "number of threads"},
        };
        // At the levels of the optimal parser, which weighs the long-distance
        // matches among its own, the matcher is denser than by default, so that
        // it also finds the shorter repeats that lie before a job's overlap.
        // (Below them its matches are taken as they come, and more of them
        // would cost bytes; it also runs on one thread, ahead of the jobs.)
        ZSTD_compressionParameters level_params = ZSTD_getCParams(o.level, total, 0);
        bool dense_ldm = level_params.strategy >= ZSTD_btopt;
        for (const auto& s : settings)
            if (std::string e = set(s.p, s.value, s.what); !e.empty()) return e;
        if (dense_ldm) {
            if (std::string e = set(ZSTD_c_ldmHashLog, int(ldm_hash_log_for(window_log)), "long-distance hash log");
                !e.empty())
                return e;
            if (std::string e = set(ZSTD_c_ldmMinMatch, LDM_MIN_MATCH, "long-distance minimum match"); !e.empty())
                return e;
            if (std::string e = set(ZSTD_c_ldmHashRateLog, LDM_HASH_RATE_LOG, "long-distance hash rate log");
                !e.empty())
                return e;
        }
        if (total < std::uint64_t(1) << 30)
            ZSTD_CCtx_setParameter(cctx_, ZSTD_c_srcSizeHint, int(total));
        sequence_total_ = total;
        return "";
    }

    // Room in the staging buffer (at least one byte after make_room).
    char* room(std::size_t* size) {
        *size = STAGING_SIZE - used_;
        return staging_.get() + used_;
    }
    void commit(std::size_t n) { used_ += n; }
    std::string make_room() { return used_ == STAGING_SIZE ? flush(ZSTD_e_continue) : ""; }

    std::string put(const void* data, std::size_t size) {
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            if (std::string e = make_room(); !e.empty()) return e;
            std::size_t free_bytes;
            char* dst = room(&free_bytes);
            std::size_t n = std::min(free_bytes, size);
            std::memcpy(dst, p, n);
            commit(n);
            p += n;
            size -= n;
        }
        return "";
    }
    std::string put_le(std::uint64_t v, int bytes) {
        unsigned char b[8];
        for (int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
        return put(b, std::size_t(bytes));
    }

    std::string finish() {
        std::string e = flush(ZSTD_e_end);
        progress_.finish();
        return e;
    }
    std::uint64_t frame_size() const { return frame_size_; }

private:
    std::string set(ZSTD_cParameter p, int value, const char* what) {
        std::size_t r = ZSTD_CCtx_setParameter(cctx_, p, value);
        if (ZSTD_isError(r))
            return std::string("cannot set the ") + what + " to " + std::to_string(value) + ": " + ZSTD_getErrorName(r);
        return "";
    }

    // What the workers have compressed, not what they have been given (which
    // runs up to a few jobs ahead), shown against the files' bytes as in the
    // summary: the record sequence's names and sizes are counted pro rata.
    void show_progress() {
        ZSTD_frameProgression p = ZSTD_getFrameProgression(cctx_);
        std::uint64_t done = std::min<std::uint64_t>(p.consumed, sequence_total_);
        progress_.update(sequence_total_ ? std::uint64_t(double(done) / double(sequence_total_) * double(content_total_))
                                         : 0);
    }

    std::string flush(ZSTD_EndDirective mode) {
        ZSTD_inBuffer in = {staging_.get(), used_, 0};
        for (;;) {
            // Each call returns once the workers have taken input or produced
            // output (at most a block's work), so an interrupt is seen soon.
            if (interrupted()) return "interrupted";
            ZSTD_outBuffer out = {output_.get(), ZSTD_CStreamOutSize(), 0};
            std::size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
            if (ZSTD_isError(left)) return std::string("compression failed: ") + ZSTD_getErrorName(left);
            if (out.pos)
                if (std::string e = out_.write_all(output_.get(), out.pos); !e.empty())
                    return "cannot write the attached data: " + e;
            frame_size_ += out.pos;
            show_progress();
            bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (done) break;
        }
        used_ = 0;
        return "";
    }

    host::File& out_;
    ZSTD_CCtx* cctx_ = nullptr;
    std::unique_ptr<char[]> staging_;
    std::size_t used_ = 0;
    std::unique_ptr<char[]> output_;
    std::uint64_t frame_size_ = 0;
    std::uint64_t sequence_total_ = 0;
    std::uint64_t content_total_;
    Progress progress_;
};

std::string changed(const SourceFile& f, const std::string& how) {
    return quoted(f.shown) + " changed while it was packed (" + how + "); pack again once it is left alone";
}

std::uint32_t record_crc(std::uint32_t crc) { return crc == 0 ? 1 : crc; }

// One file's record: size and CRC-32 from a first read, then the contents from
// a second read whose size and CRC-32 must agree with the first.
std::string put_file(FrameWriter& w, const SourceFile& f, char* buffer) {
    host::File in;
    if (std::string e = in.open_read(f.path); !e.empty()) return "cannot read " + quoted(f.shown) + ": " + e;
    host::FileStatus st;
    if (std::string e = in.status(&st); !e.empty()) return "cannot read " + quoted(f.shown) + ": " + e;
    if (st.kind != host::FileKind::regular) return changed(f, "it is no longer a regular file");
    if (st.size != f.size)
        return changed(f, "its size went from " + std::to_string(f.size) + " to " + std::to_string(st.size));

    std::uint32_t crc = 0;
    std::uint64_t seen = 0;
    for (;;) {
        // Ask for one byte more than expected at the end, to notice a file that grew.
        std::size_t want = std::size_t(std::min<std::uint64_t>(READ_CHUNK, f.size - seen + 1));
        std::size_t n = 0;
        if (std::string e = read_at(in, buffer, want, seen, &n); !e.empty())
            return "cannot read " + quoted(f.shown) + ": " + e;
        if (n == 0) break;
        crc = crc32_update(crc, buffer, std::size_t(n));
        seen += std::uint64_t(n);
        if (seen > f.size) return changed(f, "it grew past " + std::to_string(f.size) + " bytes");
    }
    if (seen != f.size)
        return changed(f, "it shrank to " + std::to_string(seen) + " of " + std::to_string(f.size) + " bytes");
    crc = record_crc(crc);

    for (char16_t unit : f.name)
        if (std::string e = w.put_le(unit, 2); !e.empty()) return e;
    if (std::string e = w.put_le(0, 2); !e.empty()) return e;
    if (std::string e = w.put_le(f.size, 8); !e.empty()) return e;
    if (std::string e = w.put_le(crc, 4); !e.empty()) return e;

    std::uint32_t again = 0;
    std::uint64_t done = 0;
    while (done < f.size) {
        if (std::string e = w.make_room(); !e.empty()) return e;
        std::size_t room;
        char* dst = w.room(&room);
        std::size_t want = std::size_t(std::min<std::uint64_t>(room, f.size - done));
        std::size_t n = 0;
        if (std::string e = read_at(in, dst, want, done, &n); !e.empty())
            return "cannot read " + quoted(f.shown) + ": " + e;
        if (n == 0) return changed(f, "it shrank below " + std::to_string(f.size) + " bytes");
        again = crc32_update(again, dst, std::size_t(n));
        w.commit(std::size_t(n));
        done += std::uint64_t(n);
    }
    char extra;
    std::size_t n = 0;
    if (read_at(in, &extra, 1, f.size, &n).empty() && n > 0) return changed(f, "it grew past " + std::to_string(f.size) + " bytes");
    if (record_crc(again) != crc) return changed(f, "its contents differ between two reads");
    return "";
}

}  // namespace

unsigned window_log_for(std::uint64_t content_bytes) {
    unsigned log = WINDOW_LOG_MIN;
    while (log < WINDOW_LOG_MAX && (std::uint64_t(1) << log) < content_bytes) ++log;
    return log;
}

std::size_t job_size_for(std::uint64_t sequence_bytes) {
    std::uint64_t job = (sequence_bytes / JOBS + JOB_SIZE_MIN - 1) / JOB_SIZE_MIN * JOB_SIZE_MIN;
    return std::size_t(std::clamp<std::uint64_t>(job, JOB_SIZE_MIN, JOB_SIZE_MAX));
}

unsigned ldm_hash_log_for(unsigned window_log) {
    return std::clamp<unsigned>(window_log - 2, ZSTD_LDM_HASHLOG_MIN, LDM_HASH_LOG_MAX);
}

std::uint64_t record_sequence_size(const std::vector<SourceFile>& files) {
    std::uint64_t total = 2;  // the end record
    for (const SourceFile& f : files) total += 2 * (f.name.size() + 1) + 8 + 4 + f.size;
    return total;
}

std::string write_attached_data(const std::vector<SourceFile>& files, const CompressOptions& options, host::File& out,
                                std::uint64_t* frame_size) {
    const std::string cannot_write = "cannot write the attached data: ";
    if (std::string e = out.write_all("KAY", 3); !e.empty()) return cannot_write + e;

    std::uint64_t total = record_sequence_size(files);
    std::uint64_t content = 0;
    for (const SourceFile& f : files) content += f.size;
    FrameWriter w(out, content, options.quiet);
    if (std::string e = w.start(options, total); !e.empty()) return e;
    std::unique_ptr<char[]> buffer(new char[READ_CHUNK]);
    for (const SourceFile& f : files) {
        if (interrupted()) return "interrupted";
        if (std::string e = put_file(w, f, buffer.get()); !e.empty()) return e;
    }
    if (std::string e = w.put_le(0, 2); !e.empty()) return e;
    if (std::string e = w.finish(); !e.empty()) return e;

    unsigned char trailer[TRAILER_SIZE] = {};
    std::uint64_t offset = 3 + w.frame_size() + 5;  // of the value itself
    for (int i = 0; i < 8; ++i) trailer[5 + i] = static_cast<unsigned char>(offset >> (8 * i));
    if (std::string e = out.write_all(trailer, sizeof trailer); !e.empty()) return cannot_write + e;
    if (frame_size) *frame_size = w.frame_size();
    return "";
}

}  // namespace satchel
