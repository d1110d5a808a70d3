#include "packer/image/icon.h"

#include "fsutil/crc32.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace satchel {

namespace {

struct Rgba {
    double r, g, b, a;
};

// Inside a rectangle whose corners are rounded with radius rad.
bool in_rounded(double x, double y, double x0, double y0, double x1, double y1, double rad) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    double cx = std::clamp(x, x0 + rad, x1 - rad);
    double cy = std::clamp(y, y0 + rad, y1 - rad);
    return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= rad * rad;
}

// The colour of the picture at (x, y) of the unit square, y downwards.
Rgba sample(double x, double y) {
    const Rgba none = {0, 0, 0, 0};
    const Rgba strap = {0.36, 0.21, 0.09, 1};
    const Rgba leather = {0.63, 0.39, 0.18, 1};
    const Rgba flap = {0.48, 0.29, 0.12, 1};
    const Rgba seam = {0.84, 0.64, 0.40, 1};
    const Rgba brass = {0.91, 0.71, 0.29, 1};
    const Rgba brass_dark = {0.62, 0.45, 0.12, 1};
    // Buckle, on top of everything.
    if (in_rounded(x, y, 0.42, 0.50, 0.58, 0.68, 0.03))
        return in_rounded(x, y, 0.465, 0.545, 0.535, 0.635, 0.01) ? brass_dark : brass;
    // Flap over the top of the bag, with a stitched edge.
    if (in_rounded(x, y, 0.08, 0.34, 0.92, 0.60, 0.12)) {
        bool on_seam = in_rounded(x, y, 0.115, 0.34, 0.885, 0.565, 0.105) &&
                       !in_rounded(x, y, 0.13, 0.34, 0.87, 0.55, 0.09);
        bool dash = std::fmod((x + y) * 24.0, 2.0) < 1.0;
        return on_seam && dash ? seam : flap;
    }
    if (in_rounded(x, y, 0.08, 0.36, 0.92, 0.92, 0.10)) return leather;
    // Handle: the upper half of a ring.
    double dx = x - 0.5, dy = y - 0.36;
    double d2 = dx * dx + dy * dy;
    if (y <= 0.36 && d2 <= 0.25 * 0.25 && d2 >= 0.16 * 0.16) return strap;
    return none;
}

void put16(std::string& s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint32_t v) {
    put16(s, v & 0xFFFF);
    put16(s, v >> 16);
}

// One PNG chunk: length, type, data, and the CRC-32 of type and data.
void put_chunk(std::string& png, const char* type, const std::string& data) {
    auto be32 = [&png](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) png += char((v >> shift) & 0xFF);
    };
    be32(std::uint32_t(data.size()));
    std::string typed = std::string(type, 4) + data;
    png += typed;
    be32(crc32_update(0, typed.data(), typed.size()));
}

// One image as PNG (8-bit RGBA, no interlace), which icons may hold since
// Windows Vista: a fraction of the size of the same pixels as a DIB.
std::string draw(int size) {
    constexpr int SUB = 4;  // samples per pixel along each axis
    std::string rows;       // filter byte 0, then RGBA, top row first
    for (int row = 0; row < size; ++row) {
        rows += '\0';
        for (int col = 0; col < size; ++col) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < SUB; ++sy)
                for (int sx = 0; sx < SUB; ++sx) {
                    Rgba c = sample((col + (sx + 0.5) / SUB) / size, (row + (sy + 0.5) / SUB) / size);
                    r += c.r * c.a, g += c.g * c.a, b += c.b * c.a, a += c.a;
                }
            auto byte = [](double v) { return char(int(std::lround(std::clamp(v, 0.0, 1.0) * 255))); };
            double n = SUB * SUB;
            rows += a > 0 ? byte(r / a) : '\0';
            rows += a > 0 ? byte(g / a) : '\0';
            rows += a > 0 ? byte(b / a) : '\0';
            rows += byte(a / n);
        }
    }
    uLongf packed_size = compressBound(uLong(rows.size()));
    std::string packed(packed_size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
              reinterpret_cast<const Bytef*>(rows.data()), uLong(rows.size()), 9);
    packed.resize(packed_size);

    std::string header;
    for (std::uint32_t v : {std::uint32_t(size), std::uint32_t(size)})
        for (int shift = 24; shift >= 0; shift -= 8) header += char((v >> shift) & 0xFF);
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits, RGBA, deflate, no filter set, no interlace
    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", "");
    return png;
}

std::uint32_t get(const std::string& s, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + std::size_t(i)]);
    return v;
}

}  // namespace

std::string default_icon() {
    const int sizes[] = {16, 32, 48};
    std::vector<std::string> images;
    for (int s : sizes) images.push_back(draw(s));
    std::string ico;
    put16(ico, 0);
    put16(ico, 1);  // an icon, not a cursor
    put16(ico, unsigned(images.size()));
    std::uint32_t offset = std::uint32_t(6 + 16 * images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        ico += char(sizes[i]);
        ico += char(sizes[i]);
        ico += '\0';  // no palette
        ico += '\0';
        put16(ico, 1);
        put16(ico, 32);
        put32(ico, std::uint32_t(images[i].size()));
        put32(ico, offset);
        offset += std::uint32_t(images[i].size());
    }
    for (const std::string& image : images) ico += image;
    return ico;
}

std::string check_icon(const std::string& s) {
    if (s.size() < 6 || get(s, 0, 2) != 0 || get(s, 2, 2) != 1)
        return "not an .ico file (it does not begin with an icon directory)";
    std::uint32_t count = get(s, 4, 2);
    if (count == 0) return "an .ico file without images";
    if (s.size() < 6 + 16 * std::size_t(count)) return "an .ico file whose directory is cut off";
    for (std::uint32_t i = 0; i < count; ++i) {
        std::size_t entry = 6 + 16 * std::size_t(i);
        std::uint64_t size = get(s, entry + 8, 4), offset = get(s, entry + 12, 4);
        if (size == 0 || offset < 6 + 16 * std::uint64_t(count) || offset + size > s.size())
            return "an .ico file whose image " + std::to_string(i + 1) + " lies outside the file";
    }
    return "";
}

}  // namespace satchel
