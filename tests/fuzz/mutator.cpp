// mutator.cpp: mutations that know the shape of attached data.
//
// Byte-level mutations of the compressed frame mostly end in the decoder's
// error.  To reach the record logic as often, two of three mutations decode
// the first frame, change the decoded records (a name, a size, a crc, a
// record more or less, the end record) or their bytes, and compress the
// result again, as a streaming frame with or without a checksum or as raw
// blocks.  The third kind is libFuzzer's own byte mutation of the whole input.
#include "tests/support/frames.h"

#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

namespace {

constexpr std::size_t MAX_DECODED = 1 << 20;

struct Field {
    std::size_t name_at, name_end;  // bytes of the name's units, terminator excluded
    std::size_t size_at;            // the 8-byte size; crc follows
    std::size_t end;                // one past the contents
};

std::uint64_t get(const std::string& d, std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int i = bytes; i > 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + std::size_t(i) - 1]);
    return v;
}

void set(std::string& d, std::size_t at, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) d[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

// The records as far as they are well formed, into out.
void records(const std::string& d, std::vector<Field>& out) {
    out.clear();
    std::size_t pos = 0;
    while (pos + 2 <= d.size()) {
        Field f{};
        f.name_at = pos;
        while (pos + 2 <= d.size() && get(d, pos, 2) != 0) pos += 2;
        if (pos + 2 > d.size() || pos == f.name_at) break;
        f.name_end = pos;
        pos += 2;
        if (pos + 12 > d.size()) break;
        f.size_at = pos;
        std::uint64_t size = get(d, pos, 8);
        pos += 12;
        if (size > d.size() - pos) break;
        pos += std::size_t(size);
        f.end = pos;
        out.push_back(f);
    }
}

std::string units(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    return out;
}

const std::u16string NAMES[] = {
    u"..\\x", u"a\\..\\..\\x", u"a\\..\\b", u"\\x", u"/x", u"C:\\x", u"C:x", u"a/../../x", u"..",
    u".", u"a\\", u"a\\\\b", u"a\\.\\b", u"\\\\?\\C:\\x", u"con", u"... ", u".. \\x", u"a/b",
    u"app", u"app\\x", u"lib", u"lib\\core.dat", std::u16string(1023, u'x'), std::u16string(1024, u'y'),
    std::u16string(300, u'd') + u"\\" + std::u16string(300, u'e'),
};

// One decompression context for the whole run, reset before each use (as
// frames::streaming keeps its compression context): a new one costs far more
// than the few records it decodes.
ZSTD_DStream* decoder() {
    static ZSTD_DStream* d = ZSTD_createDStream();
    ZSTD_DCtx_reset(d, ZSTD_reset_session_and_parameters);
    return d;
}

// splitmix64, seeded for each mutation: a Mersenne twister's state costs
// more to seed than most mutations take.
struct Rng {
    std::uint64_t state;
    explicit Rng(unsigned int seed) : state(seed) {}
    std::uint32_t operator()() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15u);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        return std::uint32_t((z ^ (z >> 31)) >> 32);
    }
};

bool decode_first_frame(const std::uint8_t* data, std::size_t size, std::string* content, std::size_t* frame_size) {
    if (size < 3) return false;
    std::size_t n = ZSTD_findFrameCompressedSize(data + 3, size - 3);
    if (ZSTD_isError(n)) return false;
    ZSTD_DStream* d = decoder();
    ZSTD_inBuffer in{data + 3, n, 0};
    std::string& out = *content;
    out.clear();
    char window[65536];
    bool ok = true;
    for (;;) {
        ZSTD_outBuffer o{window, sizeof window, 0};
        std::size_t r = ZSTD_decompressStream(d, &o, &in);
        if (ZSTD_isError(r)) {
            ok = false;
            break;
        }
        out.append(window, o.pos);
        if (out.size() > MAX_DECODED) {
            ok = false;
            break;
        }
        if (r == 0 || (o.pos == 0 && in.pos == in.size)) break;
    }
    if (!ok) return false;
    *frame_size = n;
    return true;
}

void mutate_records(std::string& d, Rng& rng) {
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    static std::vector<Field> recs;  // its buffer kept, as the strings' below
    records(d, recs);
    if (recs.empty() || pick(8) == 0) {
        // The bytes themselves, record boundaries or not.
        std::size_t size = d.size();
        d.resize(size * 2 + 64);
        d.resize(LLVMFuzzerMutate(reinterpret_cast<std::uint8_t*>(d.data()), size, d.size()));
        return;
    }
    const Field& f = recs[pick(recs.size())];
    switch (pick(9)) {
        case 0: {  // another name
            std::u16string name = NAMES[pick(sizeof NAMES / sizeof NAMES[0])];
            d.replace(f.name_at, f.name_end - f.name_at, units(name));
            break;
        }
        case 1: {  // a name that is another record's, or an extension of it
            const Field& g = recs[pick(recs.size())];
            std::string other = d.substr(g.name_at, g.name_end - g.name_at);
            if (pick(2)) other += units(u"\\sub");
            d.replace(f.name_at, f.name_end - f.name_at, other);
            break;
        }
        case 2: {  // the size
            std::uint64_t size = get(d, f.size_at, 8);
            const std::uint64_t choices[] = {size + 1, size - 1, 0, ~std::uint64_t(0), std::uint64_t(1) << 32,
                                             size + 131072, d.size() - f.size_at - 12};
            set(d, f.size_at, choices[pick(sizeof choices / sizeof choices[0])], 8);
            break;
        }
        case 3: {  // the crc
            std::uint32_t crc = std::uint32_t(get(d, f.size_at + 8, 4));
            const std::uint32_t choices[] = {0, 1, crc ^ 1, std::uint32_t(rng()),
                                             std::uint32_t(get(d, recs[pick(recs.size())].size_at + 8, 4))};
            set(d, f.size_at + 8, choices[pick(sizeof choices / sizeof choices[0])], 4);
            break;
        }
        case 4:  // the record once more, behind itself
            d.insert(f.end, d.substr(f.name_at, f.end - f.name_at));
            break;
        case 5:  // the record left out
            d.erase(f.name_at, f.end - f.name_at);
            break;
        case 6:  // no end record, or bytes behind it
            if (pick(2))
                d.resize(recs.back().end);
            else
                d += std::string(1 + pick(16), char(rng()));
            break;
        case 7:  // cut anywhere inside the record
            d.resize(f.name_at + pick(f.end - f.name_at + 1));
            break;
        default: {  // a byte of the record's fields
            std::size_t at = f.name_at + pick(f.size_at + 12 - f.name_at);
            d[at] = char(d[at] ^ (1u << pick(8)));
            break;
        }
    }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t max_size,
                                               unsigned int seed) {
    Rng rng(seed);
    static std::string content, frame;
    std::size_t frame_size = 0;
    if (rng() % 3 == 0 || !decode_first_frame(data, size, &content, &frame_size))
        return LLVMFuzzerMutate(data, size, max_size);
    mutate_records(content, rng);
    if (content.size() > MAX_DECODED) return LLVMFuzzerMutate(data, size, max_size);

    switch (rng() % 4) {
        case 0: frames::streaming(content, &frame, 1, true); break;
        case 1: frames::streaming(content, &frame, 3, false); break;
        default: {
            // Raw blocks: the records stand in the frame as they are.
            frame.assign("\x28\xB5\x2F\xFD\x00\x50", 6);
            std::size_t at = 0;
            do {
                std::size_t n = std::min<std::size_t>(content.size() - at, 128 * 1024);
                std::uint32_t header = std::uint32_t(at + n == content.size()) | std::uint32_t(n << 3);
                for (int i = 0; i < 3; ++i) frame += char((header >> (8 * i)) & 0xFF);
                frame.append(content, at, n);
                at += n;
            } while (at < content.size());
        }
    }
    // Whatever followed the frame stays behind it.
    std::size_t trailing = size - 3 - frame_size;
    std::size_t total = 3 + frame.size() + trailing;
    if (total > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memmove(data + 3 + frame.size(), data + 3 + frame_size, trailing);
    std::memcpy(data, "KAY", 3);
    std::memcpy(data + 3, frame.data(), frame.size());
    return total;
}
