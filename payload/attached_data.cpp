#include "payload/attached_data.h"

#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "launcher/report.h"
#include "payload/ring.h"
#include "platform/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDStream_advanced, ZSTD_customMem
#include <zstd.h>

namespace {

// The compressed stream is read in place from the launcher's image; decoded
// bytes pass through one window.  Between reads, window.size is the number of
// valid bytes in the window and window.pos the read position.
ZSTD_inBuffer input;
ZSTD_outBuffer window;
ZSTD_DStream* decompressor;

// Decoding ahead (SETTING_DECODE_AHEAD, with more than one processor): a
// thread of its own makes the decompression calls, each into a slot of the
// ring, exactly the calls the reader below would make itself, one after the
// other, each offered a whole STREAM_WINDOW; the window is then the slot
// taken last.  The decoder touches the input and the decompressor alone, and
// makes no platform call but the ring's; it stops at its first call that
// fails or that the reader would not have made, or when the reader stops it.
Ring ring;
void* buffers;                     // the ring's slots, or the one stream window
platform::Handle decoder;          // the decoder's thread while it may run
// What the decompression call that filled the window left: whether input
// remained after it, and whether it filled the whole window.  The reader's
// refill test (stream_read) is made on them.
bool after_input_left;
constexpr std::uint32_t INPUT_LEFT = 1, WINDOW_FULL = 2;  // a slot's tag

std::uint32_t decode_ahead(void*) {
    bool full = false;
    for (;;) {
        // The reader's refill test, with the flag it carries within a read.
        if (input.pos >= input.size && !full) break;
        RingSlot* slot = ring_free_slot(&ring);
        if (!slot) return 0;
        ZSTD_outBuffer out{slot->data, STREAM_WINDOW, 0};
        std::size_t result = ZSTD_decompressStream(decompressor, &out, &input);
        if (ZSTD_isError(result)) break;
        full = out.pos == STREAM_WINDOW;
        if (out.pos > 0) ring_put(&ring, out.pos, (input.pos < input.size ? INPUT_LEFT : 0) | (full ? WINDOW_FULL : 0));
    }
    ring_end(&ring);  // the reader finds the decode error here, after every slot before it
    return 0;
}

// Stops the decoder, waits until its thread has ended and releases the ring
// and the decompressor; afterwards nothing of the attached data is read.
void stop_decoder() {
    if (!decoder) return;
    set_before_ending(nullptr);
    ring_stop(&ring);
    // A wait that fails leaves the thread as it is, and its buffers with it.
    if (platform::WaitForSingleObject(decoder, platform::INFINITE) != platform::WAIT_OBJECT_0) return;
    platform::CloseHandle(decoder);
    decoder = nullptr;
    ZSTD_freeDStream(decompressor);
    decompressor = nullptr;
    platform::free(buffers);
    buffers = nullptr;
    window = ZSTD_outBuffer{};
}

// The decompressor's window, which it allocates at the start of the frame:
// a fresh block of up to 2^27 bytes that its first pass writes page by page,
// each write a page fault on the decoder's thread.  The decompressor gets its
// blocks from the C runtime's heap as it would by itself, and the first one
// of a MiB or more is noted, so that the main thread, which mostly waits for
// the decoder, can have its pages made present a little ahead of the output
// (populate_ahead).  Smaller windows are not worth it.
constexpr std::size_t WINDOW_BLOCK_MIN = std::size_t(1) << 20;
std::atomic<std::uint8_t*> window_block{nullptr};
std::size_t window_block_size;  // set before window_block, read after it
std::size_t populated;          // bytes of the block made present
std::uint64_t delivered;        // bytes the decoder has handed over so far

void* decompressor_alloc(void*, std::size_t size) {
    void* block = std::malloc(size);
    if (block && size >= WINDOW_BLOCK_MIN && !window_block.load(std::memory_order_relaxed) && window_block_size == 0) {
        window_block_size = size;
        window_block.store(static_cast<std::uint8_t*>(block), std::memory_order_release);
    }
    return block;
}
void decompressor_free(void*, void* block) {
    // (Should the main thread make pages of the block present meanwhile, it
    // costs memory, nothing else.)
    if (block && block == window_block.load(std::memory_order_relaxed))
        window_block.store(nullptr, std::memory_order_relaxed);
    std::free(block);
}

// The window's pages up to the ring and a quarter of a MiB past the output
// handed over: the decoder is never further ahead than the ring, so the
// pages made present past what it writes stay within that.
void populate_ahead(std::size_t handed) {
    delivered += handed;
    std::uint8_t* block = window_block.load(std::memory_order_acquire);
    if (!block) return;
    std::uint64_t want = delivered + RING_SLOTS * STREAM_WINDOW + STREAM_WINDOW * 2;
    if (want > window_block_size) want = window_block_size;
    if (populated >= want) return;
    platform::populate_pages(block + populated, static_cast<std::size_t>(want) - populated);
    populated = static_cast<std::size_t>(want);
}

[[noreturn]] void decode_error() { fatal_error("Error, couldn't decode attached data."); }

}  // namespace

void open_attached_data() {
    const std::uint8_t* data = build_config.attached_data;
    if (data[0] != ATTACHED_HEADER[0] || data[1] != ATTACHED_HEADER[1] ||
        data[2] != ATTACHED_HEADER[2])
        fatal_error("Error, couldn't find attached data header.");
    bool ahead = (build_config.options & SETTING_DECODE_AHEAD) && platform::processor_count() > 1;
    buffers = platform::malloc(ahead ? RING_SLOTS * STREAM_WINDOW : STREAM_WINDOW);
    if (!buffers) fatal_error("Error, couldn't allocate memory.");
    window_block = nullptr;
    window_block_size = 0;
    populated = 0;
    delivered = 0;
    decompressor = ahead ? ZSTD_createDStream_advanced(ZSTD_customMem{decompressor_alloc, decompressor_free, nullptr})
                         : ZSTD_createDStream();
    if (!decompressor) fatal_error("Error, couldn't allocate memory.");
    window.dst = buffers;
    window.size = 0;
    window.pos = 0;
    input.src = data + ATTACHED_HEADER_SIZE;
    input.size = static_cast<std::size_t>(build_config.input_length);
    input.pos = 0;
    after_input_left = input.pos < input.size;
    if (ahead) {
        ring_init(&ring, static_cast<std::uint8_t*>(buffers), STREAM_WINDOW);
        // On the main thread, after the console handler: on Linux the console
        // signals are blocked by then, in this thread and so in the decoder.
        // Without a thread the reader decodes itself, into the first slot.
        decoder = platform::CreateThread(decode_ahead, nullptr);
        if (decoder) set_before_ending(stop_decoder);
    }
}

void stream_read(void* dst, std::size_t n) {
    auto* out = static_cast<std::uint8_t*>(dst);
    // Whether the decompressor may still hold output for this read: set while
    // input remains, or when the last call filled the whole window (the frame
    // may have more than fitted, even with all input consumed).
    bool refill = false;
    for (;;) {
        std::size_t available = window.size - window.pos;
        if (available > 0) {
            std::size_t k = available < n ? available : n;
            std::memcpy(out, static_cast<std::uint8_t*>(window.dst) + window.pos, k);
            window.pos += k;
            out += k;
            n -= k;
            if (n == 0) return;
            continue;
        }
        if (decoder) {
            // The call the decoder made here, if this read would have made it.
            if (!after_input_left && !refill) decode_error();
            const RingSlot* slot = ring_take(&ring);
            if (!slot) decode_error();
            window.dst = slot->data;
            window.size = slot->size;
            window.pos = 0;
            after_input_left = (slot->tag & INPUT_LEFT) != 0;
            refill = (slot->tag & WINDOW_FULL) != 0;
            populate_ahead(slot->size);
            continue;
        }
        if (input.pos < input.size) refill = true;
        if (!refill) decode_error();
        window.size = STREAM_WINDOW;
        window.pos = 0;
        std::size_t result = ZSTD_decompressStream(decompressor, &window, &input);
        if (ZSTD_isError(result)) decode_error();
        std::size_t produced = window.pos;
        refill = produced == STREAM_WINDOW;
        window.size = produced;
        window.pos = 0;
    }
}

std::size_t stream_read_name(char16* out, std::size_t capacity) {
    std::size_t n = 0;  // units stored
    for (;;) {
        // The whole units in the window, taken in place, as many as fit.
        const auto* at = static_cast<const std::uint8_t*>(window.dst) + window.pos;
        std::size_t units = (window.size - window.pos) / 2;
        if (units > capacity - n) units = capacity - n;
        for (std::size_t i = 0; i < units; ++i) {
            auto unit = static_cast<char16>(at[2 * i] | at[2 * i + 1] << 8);
            out[n + i] = unit;
            if (unit == 0) {
                window.pos += 2 * (i + 1);
                return n + i;
            }
        }
        n += units;
        window.pos += 2 * units;
        if (n == capacity) abort_launcher();
        // A unit split across two windows, or none left here: read as a field.
        std::uint8_t pair[2];
        stream_read(pair, 2);
        auto unit = static_cast<char16>(pair[0] | pair[1] << 8);
        if (unit != 0 && n == capacity - 1) abort_launcher();
        out[n] = unit;
        if (unit == 0) return n;
        ++n;
    }
}

void close_attached_data() {
    if (decoder) {
        stop_decoder();
        return;
    }
    ZSTD_freeDStream(decompressor);
    decompressor = nullptr;
    platform::free(buffers);
    buffers = nullptr;
    window = ZSTD_outBuffer{};
}
