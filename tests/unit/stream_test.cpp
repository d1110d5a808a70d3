// The stream reader over real zstd frames: reads of every shape against the
// window, the end of the input, and the ways the attached data can be broken.
#include "launcher/limits.h"
#include "payload/attached_data.h"
#include "platform/fake/fake.h"
#include "tests/unit/records.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

BuildConfig build_config = {u"C:\\t", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

const std::string DECODE_ERROR = "Error, couldn't decode attached data.\n";
const std::string HEADER_ERROR = "Error, couldn't find attached data header.\n";

// Content that does not repeat within a window, so a byte out of place shows.
std::string content_of(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 0x9E3779B9u;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char((x >> 16) ^ (i >> 9));
    }
    return s;
}

// Reads the content in pieces of the given sizes (the last size repeats
// until the content is used up) and compares every piece.  0 when all match,
// else 1 + the number of the first piece that differed.
int read_in_pieces(const std::string& content, const std::vector<std::size_t>& plan) {
    open_attached_data();
    std::vector<char> piece;
    std::size_t at = 0;
    for (std::size_t i = 0; at < content.size(); ++i) {
        std::size_t n = std::min(plan[std::min(i, plan.size() - 1)], content.size() - at);
        piece.assign(n, '\0');
        stream_read(piece.data(), n);
        if (std::memcmp(piece.data(), content.data() + at, n) != 0) return int(i) + 1;
        at += n;
    }
    fake::state().log.push_back("content read");
    return 0;
}

int count_in_log(const std::string& prefix) {
    int n = 0;
    for (const std::string& line : fake::state().log) n += line.rfind(prefix, 0) == 0;
    return n;
}

struct PlanCase {
    const char* what;
    std::vector<std::size_t> plan;
};

TEST(StreamRead, ReadsOfEveryShapeGiveTheContentInOrder) {
    const std::string content = content_of(3 * STREAM_WINDOW + 1001);
    const std::string data = records::attached(records::frame(content));
    const PlanCase cases[] = {
        // An 8-byte field whose first three bytes are the last three of a window.
        {"straddles the end of the window", {STREAM_WINDOW - 3, 8, 4096}},
        {"larger than the window", {2 * STREAM_WINDOW + 5, 77}},
        {"all of it at once", {3 * STREAM_WINDOW + 1001}},
        {"two bytes at a time, like a name", {1, 2}},
        {"copy chunks", {COPY_CHUNK}},
        {"odd sizes drifting across windows", {12345}},
    };
    for (const PlanCase& c : cases) {
        fake::reset();
        records::use(data);
        fake::Outcome o = fake::run([&] { return read_in_pieces(content, c.plan); });
        EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
        // One window, allocated when opening; reads allocate nothing.
        EXPECT_EQ(count_in_log("malloc"), 1) << c.what;
        EXPECT_EQ(fake::state().out, "") << c.what;
    }
}

struct NameCase {
    const char* what;
    std::size_t before;    // bytes read ahead of the name
    std::size_t units;     // of the name, before its zero unit
    std::size_t capacity;
    bool aborts;
};

// Names are taken from the window in place: a unit split between two
// windows, a name across a window boundary, and the limit, met within a
// window or on a split unit.  What follows the name is read next.
TEST(StreamReadName, NamesAcrossWindowsAndAtTheLimit) {
    const NameCase cases[] = {
        {"a unit split between two windows", STREAM_WINDOW - 3, 6, 16, false},
        {"a name across a window boundary", STREAM_WINDOW - 4, 6, 16, false},
        {"the zero unit the first of a window", STREAM_WINDOW - 12, 6, 16, false},
        {"every unit of the capacity but the terminator's", 1, 15, 16, false},
        {"no room for the terminator", 1, 16, 16, true},
        {"no room, the last unit split", STREAM_WINDOW - 31, 16, 16, true},
    };
    for (const NameCase& c : cases) {
        // Units with a zero byte in either half, so that a byte out of place shows.
        std::u16string name;
        for (std::size_t i = 0; i < c.units; ++i) name += char16(i % 2 ? 0x41 + i : 0x100 * (i + 1));
        std::string content = content_of(c.before);
        for (char16 u : name) {
            content += char(u & 0xFF);
            content += char(u >> 8);
        }
        content += std::string(2, '\0') + "tail" + content_of(STREAM_WINDOW);
        const std::string data = records::attached(records::frame(content));
        fake::reset();
        records::use(data);
        fake::Outcome o = fake::run([&] {
            open_attached_data();
            std::vector<char> ahead(c.before);
            stream_read(ahead.data(), c.before);
            std::vector<char16> got(c.capacity, u'?');
            std::size_t n = stream_read_name(got.data(), c.capacity);
            char tail[4];
            stream_read(tail, 4);
            bool same = n == name.size() && std::u16string(got.data(), n) == name && got[n] == 0 &&
                        std::memcmp(tail, "tail", 4) == 0;
            return same ? 0 : 1;
        });
        if (c.aborts)
            EXPECT_EQ(o.end, fake::Outcome::Aborted) << c.what << "\n" << fake::describe(o);
        else
            EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(fake::state().out, "") << c.what;
    }
}

// A streaming frame whose first block ends after first bytes (a flush closes
// the block there), so that later windows end inside blocks.
std::string frame_cut_at(const std::string& content, std::size_t first) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    std::string out(ZSTD_compressBound(content.size()) + 1024, '\0');
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    ZSTD_inBuffer in{content.data(), first, 0};
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_flush) != 0) {
    }
    in.size = content.size();
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

struct EndCase {
    const char* what;
    std::size_t size;
    bool trailer;
    bool read_past;       // one more byte after the content
    bool ends_in_error;
};

// Where the frame's output ends exactly at a window boundary the reader must
// still ask the decompressor once more: output may remain although all input
// has been consumed.  Past the content, the trailing bytes are rejected as a
// frame; without them the stream is simply used up.
TEST(StreamRead, WindowFilledExactlyAtTheEndOfTheInput) {
    const EndCase cases[] = {
        {"window-sized content, nothing after the frame", 2 * STREAM_WINDOW, false, false, false},
        {"last block decoded, window full, output left", 1000 + 2 * STREAM_WINDOW, false, false, false},
        {"one byte beyond a full window", 2 * STREAM_WINDOW + 1, false, false, false},
        {"a read past it, nothing after the frame", 2 * STREAM_WINDOW, false, true, true},
        {"a read past it, trailing bytes after the frame", 2 * STREAM_WINDOW, true, true, true},
        {"a read past short content, trailing bytes", 1000, true, true, true},
    };
    for (const EndCase& c : cases) {
        const std::string content = content_of(c.size);
        // The first block holds 1000 bytes, so windows end 1000 bytes into later blocks.
        const std::string data = records::attached(frame_cut_at(content, 1000), c.trailer);
        fake::reset();
        records::use(data);
        bool read_past = c.read_past;
        fake::Outcome o = fake::run([&] {
            int r = read_in_pieces(content, {STREAM_WINDOW});
            if (r == 0 && read_past) {
                char extra;
                stream_read(&extra, 1);
            }
            return r;
        });
        EXPECT_EQ(count_in_log("content read"), 1) << c.what << "\n" << fake::describe(o);
        if (c.ends_in_error) {
            EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << c.what << "\n" << fake::describe(o);
            EXPECT_EQ(fake::state().out, DECODE_ERROR) << c.what;
        } else {
            EXPECT_TRUE(o.ended_by(fake::Outcome::Returned, 0)) << c.what << "\n" << fake::describe(o);
            EXPECT_EQ(fake::state().out, "") << c.what;
        }
    }
}

TEST(OpenAttachedData, AnyOtherHeaderEndsTheRunBeforeAnyAllocation) {
    const std::string frame = records::frame(content_of(100));
    for (const char* header : {"KAZ", "KBY", "JAY", "kay"}) {
        std::string data = records::attached(frame);
        data.replace(0, 3, header);
        fake::reset();
        records::use(data);
        fake::Outcome o = fake::run([] {
            open_attached_data();
            return 0;
        });
        EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << header << "\n" << fake::describe(o);
        EXPECT_EQ(fake::state().out, HEADER_ERROR) << header;
        EXPECT_EQ(fake::state().err, "") << header;
        EXPECT_EQ(count_in_log("malloc"), 0) << header;
    }
}

struct BrokenCase {
    const char* what;
    std::string data;
    bool content_ends;  // all the content is delivered before the failure
};

// Every break in the attached data ends the run with the decode message.
TEST(StreamRead, BrokenStreamsEndWithTheDecodeMessage) {
    // A record sequence that stops before its end record: the unpacking
    // stage's next read (a name unit) is the first read past the content.
    const std::string records_only =
        records::sequence({{u"app.exe", content_of(5000)}, {u"b.bin", content_of(300000)}}, false);
    const std::string frame = records::frame(records_only);
    // Block type 3 is reserved: the decompressor must refuse the first block.
    // The frame header is magic (4), descriptor (1) and window (1) bytes.
    std::string damaged = frame;
    ASSERT_EQ(std::uint8_t(damaged[4]), 0x00);
    damaged[6] = char(damaged[6] | 0x06);
    const BrokenCase cases[] = {
        {"no end record, trailing bytes after the frame", records::attached(frame, true), true},
        {"no end record, nothing after the frame", records::attached(frame, false), true},
        {"frame cut in half", records::attached(frame.substr(0, frame.size() / 2), false), false},
        {"frame cut short by one byte", records::attached(frame.substr(0, frame.size() - 1), false),
         false},
        {"reserved block type", records::attached(damaged, true), false},
    };
    for (const BrokenCase& c : cases) {
        fake::reset();
        records::use(c.data);
        fake::Outcome o = fake::run([&] {
            int r = read_in_pieces(records_only, {COPY_CHUNK});
            char unit[2];
            stream_read(unit, 2);
            return r;
        });
        EXPECT_TRUE(o.ended_by(fake::Outcome::Exited, 2)) << c.what << "\n" << fake::describe(o);
        EXPECT_EQ(fake::state().out, DECODE_ERROR) << c.what;
        EXPECT_EQ(count_in_log("content read"), c.content_ends ? 1 : 0) << c.what;
    }
}

}  // namespace
