// image_config.h: the build configuration as it lies in a launcher image.
//
// The build links one finished launcher image per target around a
// placeholder of this record (image.cpp); the packer writes every launcher
// from that image without a compiler or linker.  It finds the placeholder by
// its marker (images are stripped, so there are no symbols to go by), fills
// in the fields in place, and puts the strings and the attached data into
// read-only data it adds at the end of the image (packer/image/).
//
// Every position is a byte offset from the record's own address, so the
// launcher needs no relocation and no knowledge of where the loader put the
// image: it adds the offset to the address of the record.  All fields are
// little-endian, the record is 16-byte aligned and never written at run time.
//
//   offset  size  field
//   0       16    IMAGE_CONFIG_MARKER
//   16      8     spec             UTF-16 strings, each closed by a zero unit
//   24      8     company
//   32      8     product
//   40      8     version
//   48      8     file_version
//   56      8     product_version
//   64      8     attached_data    the 'KAY' header, the frame, trailing bytes
//   72      8     input_length     bytes after the header for the decompressor
//   80      8     fixed_args       a list (below); 0: none
//   88      8     fixed_env        a list of NAME=VALUE strings; 0: none
//   96      8     stamp            the payload's identity (32 bytes) when the
//                                  launcher keeps a start stamp; 0 otherwise
//   104     8     settings         the settings block (below); 0: none
//   112     8     placeholder      UTF-16 ".", then zero units
//   120     8     zero
//
// The settings block, 16-aligned, holds what a launcher of the user's own does
// beyond unpacking and running; a launcher without one (the shipped build's)
// does none of it:
//
//   offset  size  field
//   0       4     options          SETTING_* bits
//   4       4     keep_versions    unpacks of the product kept; 0: every one
//   8       8     zero
//   16      32    identity         the attached data's SHA-256
//
// A list is UTF-16 units: first the number of strings n (1 to 65535), then
// the n strings, each closed by a zero unit.  The strings hold the text as
// the packer was given it: "{APP}" stands for the target directory, "{{" for
// "{" and "}}" for "}" (child/fixed.h).
//
//   --arg "{APP}\main.js" --arg -v  =>  2, "{APP}\main.js", 0, "-v", 0
//
// The placeholder's spec is "." (placeholder), its other strings empty (the
// zero unit at 106), its lists absent and its attached data the placeholder's
// bytes, so the bare image starts, finds no attached data header and says so.
//
// A position below the record's size reads as none: a record of an earlier,
// shorter layout holds its placeholder where a later one has a position.
#pragma once

#include <cstdint>

inline constexpr unsigned char IMAGE_CONFIG_MARKER[16] = {'s', 'a', 't', 'c', 'h', 'e', 'l', '-',
                                                          'b', 'u', 'i', 'l', 'd', 'c', 'f', 1};
inline constexpr std::uint64_t IMAGE_CONFIG_SIZE = 128;
inline constexpr std::uint64_t IMAGE_CONFIG_STRINGS = 16;  // the first of the six strings
inline constexpr std::uint64_t IMAGE_CONFIG_ATTACHED = 64;
inline constexpr std::uint64_t IMAGE_CONFIG_INPUT_LENGTH = 72;
inline constexpr std::uint64_t IMAGE_CONFIG_FIXED_ARGS = 80;
inline constexpr std::uint64_t IMAGE_CONFIG_FIXED_ENV = 88;
inline constexpr std::uint64_t IMAGE_CONFIG_STAMP = 96;
inline constexpr std::uint64_t IMAGE_CONFIG_SETTINGS = 104;
inline constexpr std::uint64_t IMAGE_CONFIG_PLACEHOLDER = 112;

inline constexpr std::uint64_t SETTINGS_SIZE = 48;
inline constexpr std::uint64_t SETTINGS_OPTIONS = 0;
inline constexpr std::uint64_t SETTINGS_KEEP_VERSIONS = 4;
inline constexpr std::uint64_t SETTINGS_IDENTITY = 16;

struct alignas(16) ImageConfig {
    unsigned char marker[16];
    // spec, company, product, version, file_version, product_version, then
    // attached_data: the order of BuildConfig's pointers.
    std::int64_t positions[7];
    std::uint64_t input_length;
    std::int64_t fixed_args;  // 0: none
    std::int64_t fixed_env;   // 0: none
    std::int64_t stamp;       // 0: no stamp
    std::int64_t settings;    // 0: none
    std::uint16_t placeholder[4];
    std::uint64_t zero;
};
static_assert(sizeof(ImageConfig) == IMAGE_CONFIG_SIZE && sizeof(ImageConfig) % 16 == 0);

// Fills build_config from the image's record (image.cpp; the program entry
// of a launcher image calls it first).
void load_build_config();
