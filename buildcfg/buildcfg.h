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
    // What a launcher of the user's own does beyond unpacking and running:
    // SETTING_* bits, 0 for the shipped build, which does none of it.
    std::uint32_t options;
    // How many unpacks of the product are kept, this one included; 0: all.
    std::uint32_t keep_versions;
    // STAMP_IDENTITY_SIZE bytes that name the attached data, for every
    // launcher with settings; nullptr otherwise.
    const std::uint8_t* identity;
};

constexpr std::size_t STAMP_IDENTITY_SIZE = 32;

// The options of a launcher of the user's own.
constexpr std::uint32_t SETTING_ERROR_WINDOW = 1;  // a message nobody could read shows in a window
constexpr std::uint32_t SETTING_PRUNE = 2;         // files an earlier unpack left and this one lacks go
constexpr std::uint32_t SETTING_DECODE_AHEAD = 4;  // the frame is decoded on a thread of its own

extern BuildConfig build_config;
