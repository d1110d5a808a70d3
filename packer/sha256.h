// sha256.h: SHA-256 (FIPS 180-4), for the identity a launcher's start stamp
// names its attached data by.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace satchel {

class Sha256 {
public:
    Sha256();
    void add(const void* data, std::size_t size);
    std::array<std::uint8_t, 32> finish();

private:
    void block(const std::uint8_t* p);
    std::uint32_t state_[8];
    std::uint8_t pending_[64];
    std::size_t pending_size_ = 0;
    std::uint64_t length_ = 0;
};

}  // namespace satchel
