// crc32.cpp: the CRC-32 of zlib (ISO-HDLC), over bytes in memory (the checksum
// of a file on disk is in file_crc32.cpp, apart, as it calls the platform layer
// and the packer links this file without one).
//
// The register is reflected: bit 0 is the coefficient of the highest power,
// so one byte step is r := (r >> 8) ^ T[(r ^ x) & 0xFF].  Long inputs are
// braided: five lanes each take every fifth 4-byte word, so the five table
// walks of a 20-byte block do not wait on one another; at the end the lanes
// are folded back into one register.
#include "fsutil/crc32.h"

namespace {

constexpr std::uint32_t POLYNOMIAL = 0xEDB88320u;  // x^32 + x^26 + ... + 1, reflected
constexpr int LANES = 5;                             // independent registers in the braid
constexpr std::size_t WORD = 4;                      // bytes one lane takes at a time
constexpr std::size_t BLOCK = LANES * WORD;          // bytes of one braid block
constexpr std::size_t BRAID_MIN = 23;                // shorter inputs go byte by byte

struct Tables {
    // byte[b]: the register change for byte b, eight one-bit steps.
    std::uint32_t byte[256];
    // braid[k][b]: byte b at position k of a lane's word, moved through the
    // BLOCK zero bytes until the lane's next word.
    std::uint32_t braid[4][256];
};

constexpr std::uint32_t zero_byte_step(const std::uint32_t (&byte)[256], std::uint32_t v) {
    return (v >> 8) ^ byte[v & 0xFF];
}

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t v = b;
        for (int bit = 0; bit < 8; ++bit) v = (v & 1) ? (v >> 1) ^ POLYNOMIAL : v >> 1;
        t.byte[b] = v;
    }
    for (int k = 0; k < 4; ++k) {
        for (std::uint32_t b = 0; b < 256; ++b) {
            std::uint32_t v = b << (8 * k);
            for (std::size_t step = 0; step < BLOCK; ++step) v = zero_byte_step(t.byte, v);
            t.braid[k][b] = v;
        }
    }
    return t;
}

constexpr Tables tables = make_tables();

// Catalogue values of the tables.
static_assert(tables.byte[1] == 0x77073096u);
static_assert(tables.byte[128] == 0xEDB88320u);
static_assert(tables.braid[0][1] == 0x65673B46u);
static_assert(tables.braid[1][1] == 0xD7E28058u);
static_assert(tables.braid[2][1] == 0xEF52B6E1u);
static_assert(tables.braid[3][1] == 0x87A6CB43u);

inline std::uint32_t byte_step(std::uint32_t r, std::uint8_t x) {
    return (r >> 8) ^ tables.byte[(r ^ x) & 0xFF];
}

// A 4-byte word moved through its own four bytes.
inline std::uint32_t word_step(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) v = zero_byte_step(tables.byte, v);
    return v;
}

inline std::uint32_t braid_step(std::uint32_t x) {
    return tables.braid[0][x & 0xFF] ^ tables.braid[1][(x >> 8) & 0xFF] ^
           tables.braid[2][(x >> 16) & 0xFF] ^ tables.braid[3][x >> 24];
}

inline std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// The register after size bytes, starting from r (not complemented).
std::uint32_t crc_register(std::uint32_t r, const std::uint8_t* p, std::size_t size) {
    if (size < BRAID_MIN) {
        while (size--) r = byte_step(r, *p++);
        return r;
    }
    while (reinterpret_cast<std::uintptr_t>(p) % WORD != 0) {
        r = byte_step(r, *p++);
        --size;
    }
    std::size_t blocks = size / BLOCK;
    std::size_t tail = size % BLOCK;

    std::uint32_t c0 = r, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (std::size_t i = 1; i < blocks; ++i) {
        c0 = braid_step(c0 ^ load_le32(p));
        c1 = braid_step(c1 ^ load_le32(p + 4));
        c2 = braid_step(c2 ^ load_le32(p + 8));
        c3 = braid_step(c3 ^ load_le32(p + 12));
        c4 = braid_step(c4 ^ load_le32(p + 16));
        p += BLOCK;
    }
    // The last block folds the lanes together, each word in stream order.
    r = word_step(c0 ^ load_le32(p));
    r = word_step(c1 ^ load_le32(p + 4) ^ r);
    r = word_step(c2 ^ load_le32(p + 8) ^ r);
    r = word_step(c3 ^ load_le32(p + 12) ^ r);
    r = word_step(c4 ^ load_le32(p + 16) ^ r);
    p += BLOCK;

    while (tail--) r = byte_step(r, *p++);
    return r;
}

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t size) {
    return ~crc_register(~crc, static_cast<const std::uint8_t*>(data), size);
}
