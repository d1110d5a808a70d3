// growing_bytes.h: the bytes of a file the launcher writes for itself (the
// start stamp, the record of an unpack), collected as the files go by.
#pragma once

#include <cstddef>
#include <cstdint>

// Grown by doubling from 4 KiB and kept for the process; once an allocation
// fails nothing more is added and `whole` says so, so that no file is written
// from what is left.
struct GrowingBytes {
    std::uint8_t* data = nullptr;
    std::size_t size = 0, room = 0;
    bool whole = true;

    void put(const void* bytes, std::size_t n);
};
