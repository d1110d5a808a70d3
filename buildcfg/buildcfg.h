// buildcfg.h: the build configuration of a launcher, as the core reads it.
//
// In a launcher image the values come from the image's build configuration
// record, which the packer fills in (image_config.h; load_build_config sets
// build_config from it at the start).  The unit tests define build_config
// themselves.  The attached data sits in the launcher's read-only data;
// `attached_data` is its address and `input_length` the number of bytes after
// the three-byte header that go to the decompressor.  `fixed_args` and
// `fixed_env` are the lists of fixed arguments and variables for the child
// (image_config.h gives their form), null when the launcher has none.
#pragma once

#include "platform/platform.h"

#include <cstddef>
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
    const char16* fixed_args;
    const char16* fixed_env;
    // STAMP_IDENTITY_SIZE bytes that name the attached data, when the
    // launcher keeps a start stamp (payload/stamp.h); nullptr otherwise.
    const std::uint8_t* stamp_identity;
};

constexpr std::size_t STAMP_IDENTITY_SIZE = 32;

extern BuildConfig build_config;
