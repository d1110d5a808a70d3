// seeds.cpp: the seed corpus.  Each seed is attached data that a launcher
// unpacks completely; together they cover the shapes the reader must handle:
// no record, one record, directories, contents larger than the stream
// window, records straddling window edges, empty contents, checksums that
// let a record be kept, frames with and without a content checksum or size,
// raw and compressed blocks, several frames, a skippable frame, and the
// longest name allowed.
#include "tests/fuzz/seeds.h"
#include "tests/support/frames.h"

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>

namespace fuzz_seeds {

namespace {

struct Rec {
    std::u16string name;
    std::string contents;
    std::optional<std::uint32_t> crc;  // nullopt: the right one
};

void put(std::string& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
}

std::uint32_t checksum(const std::string& s) {
    std::uint32_t c = std::uint32_t(::crc32(0, reinterpret_cast<const Bytef*>(s.data()), uInt(s.size())));
    return c == 0 ? 1 : c;
}

std::string records(const std::vector<Rec>& recs, bool end = true) {
    std::string out;
    for (const Rec& r : recs) {
        for (char16_t c : r.name) put(out, c, 2);
        put(out, 0, 2);
        put(out, r.contents.size(), 8);
        put(out, r.crc ? *r.crc : checksum(r.contents), 4);
        out += r.contents;
    }
    if (end) put(out, 0, 2);
    return out;
}

// Bytes that do not compress, from a fixed generator.
std::string noise(std::size_t n, std::uint32_t seed) {
    std::string s(n, '\0');
    for (char& c : s) {
        seed ^= seed << 13;
        seed ^= seed >> 17;
        seed ^= seed << 5;
        c = char(seed);
    }
    return s;
}

std::string text(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the sample\n";
    s.resize(n);
    return s;
}

// A frame of raw blocks, by hand: the bytes of the records stand in it as
// they are, so a mutation of the frame is a mutation of the records.
std::string raw_frame(const std::string& content) {
    std::string f = "\x28\xB5\x2F\xFD";
    f += char(0x00);  // no content size, no checksum, not single-segment
    f += char(0x50);  // window log 20
    std::size_t at = 0;
    do {
        std::size_t n = std::min<std::size_t>(content.size() - at, 128 * 1024);
        bool last = at + n == content.size();
        std::uint32_t header = std::uint32_t(last) | (0u << 1) | std::uint32_t(n << 3);
        put(f, header, 3);
        f += content.substr(at, n);
        at += n;
    } while (at < content.size());
    return f;
}

}  // namespace

std::string stream_frame(const std::string& content, int level, bool with_checksum) {
    return frames::streaming(content, level, with_checksum);
}

std::string attach(const std::string& frame, bool trailer) {
    std::string out = "KAY" + frame;
    if (trailer) {
        out += std::string(5, '\0');
        put(out, out.size(), 8);
        out += std::string(3, '\0');
    }
    return out;
}

std::vector<Seed> all() {
    const std::string script = "#!/bin/sh\necho hello\n";
    std::vector<Seed> s;
    s.push_back({"empty", attach(stream_frame(records({}), 3, true))});
    s.push_back({"one-record", attach(stream_frame(records({{u"app", script}}), 3, true))});
    s.push_back({"one-record-no-trailer", attach(stream_frame(records({{u"app", script}}), 3, true), false)});
    s.push_back({"directories",
                 attach(stream_frame(records({{u"app", script},
                                              {u"lib\\core.dat", text(3000)},
                                              {u"lib\\plugins\\a.dat", text(100)},
                                              {u"lib\\plugins\\b.dat", noise(200, 7)},
                                              {u"share\\doc\\readme.txt", "read me\n"}}),
                                     3, false))});
    // Contents larger than the stream window, then a record right behind them.
    s.push_back({"large", attach(stream_frame(records({{u"app", script},
                                                       {u"big.bin", text(300000)},
                                                       {u"after", "x"}}),
                                              1, true))});
    // A size field that straddles the window's edge: the first record's
    // contents end 3 bytes before it.
    {
        std::size_t first = 131072 - 3 - (2 * 4 + 8 + 4) - 2 * 2;
        s.push_back({"window-edge", attach(stream_frame(records({{u"app", text(first)}, {u"b", "tail"}}), 1, false))});
    }
    // Empty contents (crc 1), a crc of 0 (kept as missing), a wrong crc, and
    // one name twice with different contents.
    s.push_back({"checksums", attach(stream_frame(records({{u"app", script},
                                                           {u"empty", ""},
                                                           {u"never", "not written", 0u},
                                                           {u"liar", "contents", 0x12345678u},
                                                           {u"twice", "first"},
                                                           {u"twice", "second"}}),
                                                  3, false))});
    s.push_back({"raw-blocks", attach(raw_frame(records({{u"app", noise(600, 3)}, {u"d\\e", noise(300, 5)}})))});
    s.push_back({"raw-blocks-no-trailer",
                 attach(raw_frame(records({{u"app", script}, {u"x", "y"}})), false)});
    // The records split over two frames, and a skippable frame in front.
    {
        std::string all_records = records({{u"app", script}, {u"two", text(500)}});
        std::string f = stream_frame(all_records.substr(0, 20), 3, true) +
                        stream_frame(all_records.substr(20), 3, true);
        s.push_back({"two-frames", attach(f)});
        std::string skippable = "\x50\x2A\x4D\x18";
        put(skippable, 4, 4);
        skippable += "skip";
        s.push_back({"skippable-frame", attach(skippable + stream_frame(all_records, 3, true))});
    }
    // A frame that carries its content size (made in one call).
    {
        std::string content = records({{u"app", script}, {u"sized", text(2000)}});
        std::string f(ZSTD_compressBound(content.size()), '\0');
        f.resize(ZSTD_compress(f.data(), f.size(), content.data(), content.size(), 5));
        s.push_back({"content-size", attach(f)});
    }
    // 1023 units, in directories of 200 so that no level passes the file
    // system's limit for one name.
    {
        std::u16string longest;
        while (longest.size() < 1023) longest += longest.size() % 201 == 200 ? u'\\' : u'n';
        s.push_back({"longest-name", attach(stream_frame(records({{u"app", script}, {longest, "n"}}), 3, false))});
    }
    s.push_back({"unicode-names", attach(stream_frame(records({{u"\u00e4pp", script},
                                                              {u"\u65e5\u672c\\\U0001F600.txt", "smile"}}),
                                                     3, false))});
    return s;
}

}  // namespace fuzz_seeds
