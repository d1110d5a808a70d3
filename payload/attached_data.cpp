#include "payload/attached_data.h"

#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "launcher/report.h"
#include "platform/platform.h"

#include <cstring>
#include <zstd.h>

namespace {

// The compressed stream is read in place from the launcher's image; decoded
// bytes pass through one window.  Between reads, window.size is the number of
// valid bytes in the window and window.pos the read position.
ZSTD_inBuffer input;
ZSTD_outBuffer window;
ZSTD_DStream* decompressor;

}  // namespace

void open_attached_data() {
    const std::uint8_t* data = build_config.attached_data;
    if (data[0] != ATTACHED_HEADER[0] || data[1] != ATTACHED_HEADER[1] ||
        data[2] != ATTACHED_HEADER[2])
        fatal_error("Error, couldn't find attached data header.");
    void* buffer = platform::malloc(STREAM_WINDOW);
    if (!buffer) fatal_error("Error, couldn't allocate memory.");
    decompressor = ZSTD_createDStream();
    if (!decompressor) fatal_error("Error, couldn't allocate memory.");
    window.dst = buffer;
    window.size = 0;
    window.pos = 0;
    input.src = data + ATTACHED_HEADER_SIZE;
    input.size = static_cast<std::size_t>(build_config.input_length);
    input.pos = 0;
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
        if (input.pos < input.size) refill = true;
        if (!refill) fatal_error("Error, couldn't decode attached data.");
        window.size = STREAM_WINDOW;
        window.pos = 0;
        std::size_t result = ZSTD_decompressStream(decompressor, &window, &input);
        if (ZSTD_isError(result)) fatal_error("Error, couldn't decode attached data.");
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
        if (n == capacity) platform::abort();
        // A unit split across two windows, or none left here: read as a field.
        std::uint8_t pair[2];
        stream_read(pair, 2);
        auto unit = static_cast<char16>(pair[0] | pair[1] << 8);
        if (unit != 0 && n == capacity - 1) platform::abort();
        out[n] = unit;
        if (unit == 0) return n;
        ++n;
    }
}

void close_attached_data() {
    ZSTD_freeDStream(decompressor);
    decompressor = nullptr;
    platform::free(window.dst);
    window = ZSTD_outBuffer{};
}
