// buildcfg.h: the build configuration a launcher is linked with.
//
// Each launcher is linked from the prebuilt launcher library of its target and
// one generated unit that defines `build_config` (the packer writes it; the
// shipped values are in shipped.h).  The attached data sits in the launcher's
// read-only data; `attached_data` is its address and `input_length` the number
// of bytes after the three-byte header that go to the decompressor.
#pragma once

#include "platform/platform.h"

#include <cstdint>

struct BuildConfig {
    const char16* spec;  // the directory spec, tokens unexpanded
    const char16* company;
    const char16* product;
    const char16* version;
    const char16* file_version;
    const char16* product_version;
    const std::uint8_t* attached_data;
    std::uint64_t input_length;
};

extern BuildConfig build_config;
