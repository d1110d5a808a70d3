#include "payload/ring.h"

namespace {

// A side that waits is woken once half the ring is there for it (or at the
// end, or at a stop), not at every slot: each wake costs both threads a trip
// through the kernel, and neither side is held up by it, for the other side
// has half the ring to work in meanwhile.  A waiting reader finds no slot
// put, so the count passes this value on its way up; a waiting filler finds
// every slot taken, so the slots in use pass it on their way down.
constexpr std::size_t WAKE_AT = RING_SLOTS / 2;

// Locked and unlocked by hand, not by a guard object: a destructor around
// calls the compiler cannot see into makes it emit unwinding code, which
// pulls the C++ runtime's exception support (some 90 KiB) into the launcher.
void lock(Ring* ring) { platform::AcquireSRWLockExclusive(&ring->lock); }
void unlock(Ring* ring) { platform::ReleaseSRWLockExclusive(&ring->lock); }

}  // namespace

void ring_init(Ring* ring, std::uint8_t* buffers, std::size_t slot_size) {
    for (std::size_t i = 0; i < RING_SLOTS; ++i) ring->slots[i] = RingSlot{buffers + i * slot_size, 0, 0};
    ring->first = 0;
    ring->count = 0;
    ring->held = false;
    ring->ended = false;
    ring->stopped = false;
}

RingSlot* ring_free_slot(Ring* ring) {
    lock(ring);
    // Free: neither put and waiting nor held by the reader.
    while (!ring->stopped && ring->count + (ring->held ? 1 : 0) == RING_SLOTS)
        platform::SleepConditionVariableSRW(&ring->freed, &ring->lock);
    RingSlot* slot = ring->stopped ? nullptr : &ring->slots[(ring->first + ring->count) % RING_SLOTS];
    unlock(ring);
    return slot;
}

void ring_put(Ring* ring, std::size_t size, std::uint32_t tag) {
    lock(ring);
    RingSlot& slot = ring->slots[(ring->first + ring->count) % RING_SLOTS];
    slot.size = size;
    slot.tag = tag;
    ring->count++;
    if (ring->count == WAKE_AT) platform::WakeConditionVariable(&ring->filled);
    unlock(ring);
}

void ring_end(Ring* ring) {
    lock(ring);
    ring->ended = true;
    platform::WakeConditionVariable(&ring->filled);
    unlock(ring);
}

const RingSlot* ring_take(Ring* ring) {
    lock(ring);
    if (ring->held) {
        ring->held = false;
        if (ring->count == RING_SLOTS - WAKE_AT) platform::WakeConditionVariable(&ring->freed);
    }
    while (ring->count == 0 && !ring->ended) platform::SleepConditionVariableSRW(&ring->filled, &ring->lock);
    const RingSlot* slot = nullptr;
    if (ring->count != 0) {
        slot = &ring->slots[ring->first];
        ring->first = (ring->first + 1) % RING_SLOTS;
        ring->count--;
        ring->held = true;
    }
    unlock(ring);
    return slot;
}

void ring_stop(Ring* ring) {
    lock(ring);
    ring->held = false;
    ring->stopped = true;
    platform::WakeConditionVariable(&ring->freed);
    unlock(ring);
}
