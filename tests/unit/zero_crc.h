// zero_crc.h: file contents whose CRC-32 is 0, for the checksum's "1 in place
// of 0" rule.
#pragma once

#include "tests/unit/records.h"

#include <cstdint>
#include <string>

namespace records {

// prefix and four bytes that bring its CRC-32 to 0.  Those four bytes move
// the register through four zero-byte steps, which the byte table lets us
// undo one by one (its entries' top bytes are all different).
inline std::string with_zero_crc(const std::string& prefix) {
    std::uint32_t table[256];
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t v = b;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        table[b] = v;
    }
    std::uint32_t want = 0xFFFFFFFFu;  // the register before the final complement
    for (int step = 0; step < 4; ++step) {
        std::uint32_t b = 0;
        while ((table[b] >> 24) != (want >> 24)) ++b;
        want = ((want ^ table[b]) << 8) | b;
    }
    std::uint32_t word = ~reference_crc32(prefix) ^ want;
    std::string out = prefix;
    for (int i = 0; i < 4; ++i) out += char((word >> (8 * i)) & 0xFF);
    return out;
}

}  // namespace records
