// records.h: attached data for unit tests, made with libzstd in the test.
#pragma once

#include "buildcfg/buildcfg.h"
#include "tests/support/frames.h"

#include <zstd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace records {

struct Record {
    std::u16string name;
    std::string contents;
    std::uint32_t crc = 0;  // 0: compute (CRC-32, 1 in place of 0)
};

inline std::uint32_t reference_crc32(const std::string& data) {
    std::uint32_t r = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        r ^= b;
        for (int k = 0; k < 8; ++k) r = (r & 1) ? 0xEDB88320u ^ (r >> 1) : r >> 1;
    }
    return r ^ 0xFFFFFFFFu;
}

inline std::string sequence(const std::vector<Record>& list, bool with_end = true) {
    std::string out;
    auto put = [&out](std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xFF);
    };
    for (const Record& r : list) {
        for (char16_t c : r.name) put(c, 2);
        put(0, 2);
        put(r.contents.size(), 8);
        std::uint32_t crc = r.crc;
        if (crc == 0) {
            crc = reference_crc32(r.contents);
            if (crc == 0) crc = 1;
        }
        put(crc, 4);
        out += r.contents;
    }
    if (with_end) put(0, 2);
    return out;
}

// One streaming frame (no content size), as the packer makes them.
inline std::string frame(const std::string& content, int level = 3) { return frames::streaming(content, level); }

// "KAY", the frame, and the 16 bytes the packer appends.
inline std::string attached(const std::string& frame_bytes, bool trailer = true) {
    std::string out = "KAY" + frame_bytes;
    if (trailer) {
        out += std::string(5, '\0');
        std::uint64_t at = out.size();
        for (int i = 0; i < 8; ++i) out += char((at >> (8 * i)) & 0xFF);
        out += std::string(3, '\0');
    }
    return out;
}

// Points the build configuration at data (which must outlive the runs).
inline void use(const std::string& data) {
    build_config.attached_data = reinterpret_cast<const std::uint8_t*>(data.data());
    build_config.input_length = data.size() - 3;
}

}  // namespace records
