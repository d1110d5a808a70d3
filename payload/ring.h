// ring.h: a bounded ring of buffers between two threads, one that fills them
// (the decoder) and one that reads them in the same order (the main thread).
//
// A slot belongs to one side at a time: the filler's from ring_free_slot to
// ring_put, the reader's from the ring_take that returns it to the next
// ring_take (or ring_stop).  Everything else is done under the ring's lock,
// which the two sides hold only to pass a slot, never while they work on one.
// The filler's last item is ring_end, at its place after the slots it put;
// the reader may stop the filler at any time with ring_stop.
#pragma once

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t RING_SLOTS = 8;

struct RingSlot {
    std::uint8_t* data;  // the slot's buffer, set by ring_init
    std::size_t size;    // bytes filled
    std::uint32_t tag;   // the filler's word about them, passed as it is
};

struct Ring {
    platform::SrwLock lock;
    platform::ConditionVariable filled;  // a slot was put, or the ring ended
    platform::ConditionVariable freed;   // a slot came back, or the reader stopped
    RingSlot slots[RING_SLOTS];
    std::size_t first;  // the oldest slot put and not taken
    std::size_t count;  // slots put and not taken
    bool held;          // the reader holds the slot before first
    bool ended;         // the filler has put its last slot
    bool stopped;       // the reader wants nothing more
};

// Empties the ring; slot i's buffer is buffers + i * slot_size.  Before
// either side runs.
void ring_init(Ring* ring, std::uint8_t* buffers, std::size_t slot_size);

// The filler's side.  The next slot to fill, once one is free; nullptr once
// the reader has stopped.
RingSlot* ring_free_slot(Ring* ring);
// Hands the slot from ring_free_slot to the reader with size bytes and tag.
void ring_put(Ring* ring, std::size_t size, std::uint32_t tag);
// Nothing more comes after the slots put so far.
void ring_end(Ring* ring);

// The reader's side.  Gives back the slot taken before and returns the next
// one in order, once one has been put; nullptr when the filler has ended
// and every slot it put has been taken.
const RingSlot* ring_take(Ring* ring);
// Gives back the slot held and stops the filler: its next ring_free_slot
// returns nullptr.
void ring_stop(Ring* ring);
