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

void close_attached_data() {
    ZSTD_freeDStream(decompressor);
    decompressor = nullptr;
    platform::free(window.dst);
    window = ZSTD_outBuffer{};
}
