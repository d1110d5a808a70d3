// The ring between the decoder and the main thread, and the stream reader
// decoding ahead over it, with real threads of the posix layer, built with
// ThreadSanitizer: every slot arrives whole and in order, an end comes after
// every slot put before it, a stop frees a filler that waits, and no access
// of one side to a slot or to the ring races with the other's.
#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "payload/attached_data.h"
#include "payload/ring.h"
#include "platform/platform.h"
#include "tests/support/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

BuildConfig build_config = {u"", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

constexpr std::size_t SLOT = 4096;

// What slot number i holds: its size and every byte follow from i.
std::size_t size_of(std::uint32_t i) { return 1 + (i * 2654435761u) % SLOT; }
std::uint8_t byte_of(std::uint32_t i, std::size_t k) { return std::uint8_t(i * 31 + k * 7); }

struct Filler {
    Ring* ring;
    std::uint32_t slots;  // to put before the end
    std::uint32_t put = 0;
    bool stopped = false;
};

std::uint32_t fill(void* argument) {
    auto* f = static_cast<Filler*>(argument);
    for (std::uint32_t i = 0; i < f->slots; ++i) {
        RingSlot* slot = ring_free_slot(f->ring);
        if (!slot) {
            f->stopped = true;
            return 0;
        }
        std::size_t n = size_of(i);
        for (std::size_t k = 0; k < n; ++k) slot->data[k] = byte_of(i, k);
        ring_put(f->ring, n, i);
        f->put = i + 1;
    }
    ring_end(f->ring);
    return 0;
}

constexpr std::uint32_t ALL = ~0u;

// Takes up to `take` slots (or ALL), checking each; the number taken.
std::uint32_t read_slots(Ring* ring, std::uint32_t take) {
    std::uint32_t i = 0;
    for (; i < take; ++i) {
        const RingSlot* slot = ring_take(ring);
        if (!slot) break;
        EXPECT_EQ(slot->tag, i);
        EXPECT_EQ(slot->size, size_of(i));
        for (std::size_t k = 0; k < slot->size; ++k)
            if (slot->data[k] != byte_of(i, k)) {
                ADD_FAILURE() << "slot " << i << " byte " << k;
                break;
            }
    }
    return i;
}

struct RingTest : ::testing::Test {
    std::vector<std::uint8_t> buffers = std::vector<std::uint8_t>(RING_SLOTS * SLOT);
    Ring ring{};
    void SetUp() override { ring_init(&ring, buffers.data(), SLOT); }
    void join(platform::Handle thread) {
        ASSERT_EQ(platform::WaitForSingleObject(thread, platform::INFINITE), platform::WAIT_OBJECT_0);
        EXPECT_TRUE(platform::CloseHandle(thread));
    }
};

TEST_F(RingTest, EverySlotArrivesInOrderThenTheEnd) {
    for (std::uint32_t slots : {0u, 1u, std::uint32_t(RING_SLOTS), 20000u}) {
        SetUp();
        Filler f{&ring, slots};
        platform::Handle thread = platform::CreateThread(fill, &f);
        ASSERT_NE(thread, nullptr);
        EXPECT_EQ(read_slots(&ring, ALL), slots);
        EXPECT_EQ(ring_take(&ring), nullptr);  // and it stays ended
        join(thread);
        EXPECT_EQ(f.put, slots);
        EXPECT_FALSE(f.stopped);
    }
}

// Stopped after each number of slots taken, the filler waiting on a full
// ring, or filling, or already ended: it returns, and its thread is joined.
TEST_F(RingTest, AStopEndsTheFillerWhereverItIs) {
    for (std::uint32_t taken = 0; taken < 3 * RING_SLOTS; ++taken) {
        SetUp();
        Filler f{&ring, 2 * RING_SLOTS};
        platform::Handle thread = platform::CreateThread(fill, &f);
        ASSERT_NE(thread, nullptr);
        std::uint32_t got = read_slots(&ring, taken);
        ring_stop(&ring);
        join(thread);
        EXPECT_EQ(got, std::min(taken, 2 * std::uint32_t(RING_SLOTS)));
        // What it put is no more than the reader took, the slots it could
        // hold and the one it was filling.
        EXPECT_LE(f.put, got + RING_SLOTS);
        if (taken < RING_SLOTS) {
            EXPECT_TRUE(f.stopped) << taken;
        }
    }
}

TEST_F(RingTest, TheMainThreadSeesTheThreadEnd) {
    Filler f{&ring, 5};
    platform::Handle thread = platform::CreateThread(fill, &f);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(read_slots(&ring, ALL), 5u);
    // Ended: a timed wait sees it at once, then an unbounded one.
    EXPECT_EQ(platform::WaitForSingleObject(thread, 60000), platform::WAIT_OBJECT_0);
    join(thread);
}

std::string content_of(std::size_t size) {
    std::string s(size, '\0');
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char((x >> 16) ^ (i >> 12));
    }
    return s;
}

// A streaming frame with a window of 8 MiB: the decompressor's window block
// is one whose pages the main thread has made present ahead of the decoder.
std::string frame_with_large_window(const std::string& content) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 23);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    std::string out(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer o{out.data(), out.size(), 0};
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(o.pos);
    return out;
}

// The stream reader over a real frame: the decoder's thread fills the ring
// while the reader takes the content in pieces of every size, then closes
// (which stops the decoder at once if it is still ahead).
TEST(StreamReaderAhead, ReadsTheWholeContentAndClosesAnywhere) {
    if (platform::processor_count() < 2) GTEST_SKIP() << "one processor: the reader decodes itself";
    const std::string content = content_of(5 * RING_SLOTS * STREAM_WINDOW / 2);
    std::string data = "KAY" + frame_with_large_window(content);
    build_config.attached_data = reinterpret_cast<const std::uint8_t*>(data.data());
    build_config.input_length = data.size() - 3;
    build_config.options = SETTING_DECODE_AHEAD;
    const std::size_t pieces[] = {2, 8, 4096, COPY_CHUNK, STREAM_WINDOW + 3};
    for (std::size_t piece : pieces) {
        for (std::size_t stop_at : {std::size_t(0), content.size() / 7, content.size()}) {
            open_attached_data();
            std::vector<char> buffer(piece);
            std::size_t at = 0;
            while (at < stop_at) {
                std::size_t n = std::min(piece, stop_at - at);
                stream_read(buffer.data(), n);
                ASSERT_EQ(std::memcmp(buffer.data(), content.data() + at, n), 0) << piece << " at " << at;
                at += n;
            }
            close_attached_data();
        }
    }
    build_config.options = 0;
}

}  // namespace
