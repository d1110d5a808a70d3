// bytes.h: little-endian fields in byte buffers, bounds-checked by the caller.
#pragma once

#include <cstdint>
#include <string>

namespace satchel::bytes {

// Integers move to and from strings lowest byte first: get and set work in place on bytes that
// already exist, while put appends and so grows the string.
inline std::uint64_t get(const std::string& s, std::uint64_t at, int size) {
    std::uint64_t v = 0;
    // Starts at the highest byte, so 34 12 gives 0x12, then 0x1234. Without the unsigned cast, a
    // byte from 0x80 up could sign-extend over the bits above it.
    for (int i = size - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + std::uint64_t(i)]);
    return v;
}
inline std::uint16_t get16(const std::string& s, std::uint64_t at) { return std::uint16_t(get(s, at, 2)); }
inline std::uint32_t get32(const std::string& s, std::uint64_t at) { return std::uint32_t(get(s, at, 4)); }
inline std::uint64_t get64(const std::string& s, std::uint64_t at) { return get(s, at, 8); }

inline void set(std::string& s, std::uint64_t at, int size, std::uint64_t v) {
    // Bits of v beyond size bytes are dropped silently.
    for (int i = 0; i < size; ++i) s[at + std::uint64_t(i)] = char((v >> (8 * i)) & 0xFF);
}
inline void set16(std::string& s, std::uint64_t at, std::uint64_t v) { set(s, at, 2, v); }
inline void set32(std::string& s, std::uint64_t at, std::uint64_t v) { set(s, at, 4, v); }
inline void set64(std::string& s, std::uint64_t at, std::uint64_t v) { set(s, at, 8, v); }

inline void put(std::string& s, int size, std::uint64_t v) {
    for (int i = 0; i < size; ++i) s += char((v >> (8 * i)) & 0xFF);
}
inline void put16(std::string& s, std::uint64_t v) { put(s, 2, v); }
inline void put32(std::string& s, std::uint64_t v) { put(s, 4, v); }

// Needs a nonzero a, not necessarily a power of two: 13 by 8 gives 20 / 8 * 8 = 16, and 16 stays
// 16.
inline std::uint64_t align_up(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }
inline void pad_to(std::string& s, std::uint64_t a) { s.resize(align_up(s.size(), a), '\0'); }

// Whether [offset, offset + size) lies within a buffer of length n, without
// the sum wrapping around.
inline bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t n) {
    // Testing offset first keeps n - offset from wrapping; an empty range at offset n passes.
    return offset <= n && size <= n - offset;
}

}  // namespace satchel::bytes
