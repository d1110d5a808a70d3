// image.cpp: the build configuration of a launcher image (linked only into
// the images, never into the libraries the tests use); the layout is in
// image_config.h.
#include "buildcfg/image_config.h"

#include "buildcfg/buildcfg.h"

#include <cstddef>
#include <cstring>

BuildConfig build_config;

// The placeholder the packer fills in.  `used`: nothing may drop it, and it
// must stay one object in read-only data.
extern "C" __attribute__((used)) const ImageConfig satchel_image_config = {
    {IMAGE_CONFIG_MARKER[0], IMAGE_CONFIG_MARKER[1], IMAGE_CONFIG_MARKER[2], IMAGE_CONFIG_MARKER[3],
     IMAGE_CONFIG_MARKER[4], IMAGE_CONFIG_MARKER[5], IMAGE_CONFIG_MARKER[6], IMAGE_CONFIG_MARKER[7],
     IMAGE_CONFIG_MARKER[8], IMAGE_CONFIG_MARKER[9], IMAGE_CONFIG_MARKER[10], IMAGE_CONFIG_MARKER[11],
     IMAGE_CONFIG_MARKER[12], IMAGE_CONFIG_MARKER[13], IMAGE_CONFIG_MARKER[14], IMAGE_CONFIG_MARKER[15]},
    {IMAGE_CONFIG_PLACEHOLDER, IMAGE_CONFIG_PLACEHOLDER + 2, IMAGE_CONFIG_PLACEHOLDER + 2,
     IMAGE_CONFIG_PLACEHOLDER + 2, IMAGE_CONFIG_PLACEHOLDER + 2, IMAGE_CONFIG_PLACEHOLDER + 2,
     IMAGE_CONFIG_PLACEHOLDER},
    0,
    0,
    0,
    0,
    0,
    {u'.', 0, 0, 0},
    0};

// BuildConfig's seven pointers lie side by side in the order of the record's
// positions, so one loop sets them all (a few bytes of code in the launcher).
static_assert(offsetof(BuildConfig, spec) == 0 && offsetof(BuildConfig, attached_data) == 6 * sizeof(void*) &&
              offsetof(ImageConfig, positions) == IMAGE_CONFIG_STRINGS &&
              offsetof(ImageConfig, input_length) == IMAGE_CONFIG_INPUT_LENGTH &&
              offsetof(ImageConfig, fixed_args) == IMAGE_CONFIG_FIXED_ARGS &&
              offsetof(ImageConfig, fixed_env) == IMAGE_CONFIG_FIXED_ENV &&
              offsetof(ImageConfig, stamp) == IMAGE_CONFIG_STAMP &&
              offsetof(ImageConfig, settings) == IMAGE_CONFIG_SETTINGS &&
              offsetof(ImageConfig, placeholder) == IMAGE_CONFIG_PLACEHOLDER);

namespace {

// What a position leads to, or null for none.
template <typename T>
const T* at(std::uintptr_t self, std::int64_t position) {
    return position ? reinterpret_cast<const T*>(self + static_cast<std::uintptr_t>(position)) : nullptr;
}

}  // namespace

void load_build_config() {
    // Read through a volatile view: the compiler knows the placeholder's
    // values and would otherwise use them instead of what the packer wrote.
    const volatile ImageConfig* c = &satchel_image_config;
    const std::uintptr_t self = reinterpret_cast<std::uintptr_t>(c);
    auto* out = reinterpret_cast<unsigned char*>(&build_config);
    for (std::size_t i = 0; i < 7; ++i) {
        std::uintptr_t p = self + static_cast<std::uintptr_t>(c->positions[i]);
        std::memcpy(out + i * sizeof p, &p, sizeof p);
    }
    build_config.input_length = c->input_length;
    build_config.fixed_args = at<char16>(self, c->fixed_args);
    build_config.fixed_env = at<char16>(self, c->fixed_env);
    build_config.stamp_identity = at<std::uint8_t>(self, c->stamp);
    if (const std::uint8_t* settings = at<std::uint8_t>(self, c->settings)) {
        std::memcpy(&build_config.options, settings + SETTINGS_OPTIONS, sizeof build_config.options);
        std::memcpy(&build_config.keep_versions, settings + SETTINGS_KEEP_VERSIONS, sizeof build_config.keep_versions);
        build_config.identity = settings + SETTINGS_IDENTITY;
    }
}
