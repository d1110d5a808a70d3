// frames.h: Zstandard frames as the packer writes them (streaming, so the
// frame header holds no content size), made with libzstd in the test.
#pragma once

#include <zstd.h>

#include <string>

namespace frames {

// One compression context per thread, reset for each frame: the fuzz
// mutator makes a frame for most of its mutations.
// Into *out, whose buffer is kept.
inline void streaming(const std::string& content, std::string* out, int level = 3, bool checksum = false) {
    struct Context {
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ~Context() { ZSTD_freeCCtx(c); }
    };
    thread_local Context context;
    ZSTD_CCtx* c = context.c;
    ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    out->resize(ZSTD_compressBound(content.size()) + 64);
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    ZSTD_outBuffer o{out->data(), out->size(), 0};
    for (;;) {
        std::size_t r = ZSTD_compressStream2(c, &o, &in, ZSTD_e_end);
        if (r == 0 || ZSTD_isError(r)) break;
    }
    out->resize(o.pos);
}

inline std::string streaming(const std::string& content, int level = 3, bool checksum = false) {
    std::string out;
    streaming(content, &out, level, checksum);
    return out;
}

}  // namespace frames
