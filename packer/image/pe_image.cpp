// pe_image.cpp: a windows-x64 launcher from the prebuilt PE image.
//
// The image as linked ends with its last section (no overlay) and has room
// in its headers for one more section header.  The packer appends one
// section, .satchel, after the last section in both the file and the address
// space: initialized data that is only read (never written or executed),
// holding
//
//   the resources (manifest, version, icon group), which the resource data
//   directory names, padded to 16 bytes;
//   the configuration's strings, then the attached data.
//
// One section rather than two saves up to a file alignment (512 bytes) of
// padding.  It fills in the placeholder record in .rdata with positions relative to the
// record (buildcfg/image_config.h).  Then the header's section count,
// SizeOfImage, SizeOfInitializedData, the resource data directory and the
// checksum are brought in line; TimeDateStamp stays 0 and DllCharacteristics
// stay as linked.
//
// Reading back (for list and verify): the subsystem, the signature, the icon
// group and the version resource of any PE file, each bounds-checked.
#include "packer/image/image.h"

#include "buildcfg/image_config.h"
#include "packer/image/bytes.h"
#include "packer/image/container.h"
#include "packer/image/resources.h"

#include <algorithm>
#include <vector>

namespace satchel {

namespace {

using bytes::align_up;
using bytes::get16;
using bytes::get32;
using bytes::set16;
using bytes::set32;

constexpr std::uint32_t INITIALIZED_DATA = 0x00000040, MEM_EXECUTE = 0x20000000, MEM_READ = 0x40000000,
                        MEM_WRITE = 0x80000000;

struct Section {
    std::uint32_t virtual_size, virtual_address, raw_size, raw_offset, flags;
};

}  // namespace

std::string plan_pe_launcher(std::string image, const LauncherConfig& config, const ConfigBlock& block,
                             LauncherPlan* plan) {
    const std::uint64_t n = image.size();
    if (n < 0x40 || image.compare(0, 2, "MZ") != 0) return "not a PE file";
    const std::uint64_t pe = get32(image, 0x3C);
    if (!bytes::within(pe, 24 + 240, n) || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0)
        return "not a PE file";
    const std::uint64_t coff = pe + 4, opt = pe + 24;
    const std::uint16_t count = get16(image, coff + 2), opt_size = get16(image, coff + 16);
    if (get16(image, opt) != 0x20B || opt_size < 240) return "not a PE32+ image";
    if (get32(image, opt + 108) < 16) return "its optional header has too few data directories";
    const std::uint32_t section_align = get32(image, opt + 32), file_align = get32(image, opt + 36);
    const std::uint32_t headers_size = get32(image, opt + 60);
    if (section_align == 0 || file_align == 0 || section_align % file_align != 0) return "odd alignments";
    const std::uint64_t table = opt + opt_size;
    if (!bytes::within(table, 40 * std::uint64_t(count + 1), std::min<std::uint64_t>(headers_size, n)))
        return "no room for one more section header";
    for (std::uint64_t at = table + 40 * std::uint64_t(count); at < table + 40 * std::uint64_t(count + 1); ++at)
        if (image[at] != 0) return "no room for one more section header";
    const std::uint64_t resources_dir = opt + 112 + 8 * 2, security_dir = opt + 112 + 8 * 4;
    if (get32(image, resources_dir) || get32(image, resources_dir + 4)) return "it has resources already";
    if (get32(image, security_dir + 4)) return "it is signed";

    std::vector<Section> sections;
    std::uint64_t file_end = headers_size, address_end = 0;
    for (std::uint16_t i = 0; i < count; ++i) {
        std::uint64_t at = table + 40 * std::uint64_t(i);
        Section s{get32(image, at + 8), get32(image, at + 12), get32(image, at + 16), get32(image, at + 20),
                  get32(image, at + 36)};
        if (s.raw_size && !bytes::within(s.raw_offset, s.raw_size, n)) return "a section lies outside the file";
        if (s.raw_size) file_end = std::max<std::uint64_t>(file_end, s.raw_offset + std::uint64_t(s.raw_size));
        address_end = std::max<std::uint64_t>(address_end,
                                              s.virtual_address + std::uint64_t(std::max(s.virtual_size, s.raw_size)));
        sections.push_back(s);
    }
    if (file_end != n) return "it has bytes after its last section";

    // The placeholder record must lie in read-only initialized data.
    std::uint64_t record = 0, record_address = 0;
    if (std::string e = find_config_record(image, &record); !e.empty()) return e;
    bool placed = false;
    for (const Section& s : sections) {
        if (record < s.raw_offset || record - s.raw_offset + IMAGE_CONFIG_SIZE > std::min(s.raw_size, s.virtual_size)) continue;
        if (!(s.flags & INITIALIZED_DATA) || (s.flags & (MEM_WRITE | MEM_EXECUTE))) return "its record is not in read-only data";
        record_address = s.virtual_address + (record - s.raw_offset);
        placed = true;
    }
    if (!placed) return "its record lies in no section";

    const std::uint64_t address = align_up(address_end, section_align), offset = n;
    std::string rsrc;
    if (std::string e = build_windows_resources(config, std::uint32_t(address), &rsrc); !e.empty()) return e;
    const std::uint64_t rsrc_size = rsrc.size();
    bytes::pad_to(rsrc, 16);
    const std::uint64_t block_address = address + rsrc.size();
    const std::uint64_t size = rsrc.size() + block.strings.size() + block.data_size;
    const std::uint64_t raw = align_up(size, file_align);
    const std::uint64_t image_size = align_up(address + size, section_align);
    if (image_size > 0xFFFFFFFFu - section_align || offset + raw > 0xFFFFFFFFu)
        return "the attached data is too large for a PE image (at most 4 GiB in all)";

    fill_config_record(image, record, record_address, block, block_address);
    const std::uint64_t header = table + 40 * std::uint64_t(count);
    image.replace(header, 8, ".satchel");
    set32(image, header + 8, size);
    set32(image, header + 12, address);
    set32(image, header + 16, raw);
    set32(image, header + 20, offset);
    set32(image, header + 36, INITIALIZED_DATA | MEM_READ);
    set16(image, coff + 2, count + 1u);
    set32(image, opt + 8, get32(image, opt + 8) + raw);  // SizeOfInitializedData
    set32(image, opt + 56, image_size);
    set32(image, opt + 64, 0);  // the checksum, computed over the whole file as it is written
    set32(image, resources_dir, address);
    set32(image, resources_dir + 4, rsrc_size);

    plan->head = std::move(image);
    plan->head += rsrc;
    plan->head += block.strings;
    plan->data_size = block.data_size;
    plan->tail.assign(raw - size, '\0');
    plan->checksum_at = opt + 64;
    return "";
}

}  // namespace satchel

// ---------------------------------------------------------------- reading back
namespace satchel {

namespace {

struct Reader {
    const std::uint8_t* d;
    std::size_t n;
    bool ok(std::uint64_t at, std::uint64_t size) const { return bytes::within(at, size, n); }
    std::uint32_t u(std::uint64_t at, int size) const {
        std::uint32_t v = 0;
        if (!ok(at, std::uint64_t(size))) return 0;
        for (int i = size - 1; i >= 0; --i) v = v << 8 | d[at + std::uint64_t(i)];
        return v;
    }
};

// A node of a version resource at [at, limit): its key, its value and where
// its children lie, each part on a 4-byte boundary from the resource's start.
struct VersionNode {
    std::u16string key;
    std::uint64_t value = 0, value_size = 0, children = 0, end = 0;
    bool text = false;
};

bool version_node_at(const Reader& r, std::uint64_t base, std::uint64_t at, std::uint64_t limit, VersionNode* node) {
    if (limit - at < 6) return false;
    std::uint64_t length = r.u(at, 2), value_length = r.u(at + 2, 2);
    if (length < 6 || length > limit - at) return false;
    node->end = at + length;
    node->text = r.u(at + 4, 2) == 1;
    node->key.clear();
    std::uint64_t p = at + 6;
    for (;; p += 2) {
        if (node->end - p < 2) return false;
        char16_t unit = char16_t(r.u(p, 2));
        if (unit == 0) break;
        node->key += unit;
    }
    p += 2;
    auto aligned = [&](std::uint64_t v) { return base + bytes::align_up(v - base, 4); };
    node->value = std::min(aligned(p), node->end);
    node->value_size = std::min(value_length * (node->text ? 2 : 1), node->end - node->value);
    node->children = std::min(aligned(node->value + node->value_size), node->end);
    return true;
}

// The children of a node, in turn.
template <typename F>
void each_child(const Reader& r, std::uint64_t base, const VersionNode& parent, F&& f) {
    std::uint64_t at = parent.children;
    VersionNode child;
    while (at < parent.end && version_node_at(r, base, at, parent.end, &child)) {
        f(child);
        at = base + bytes::align_up(child.end - base, 4);
    }
}

}  // namespace

void read_pe_facts(const std::uint8_t* d, std::size_t n, LauncherFacts* out) {
    Reader r{d, n};
    out->pe = true;
    const std::uint64_t pe = r.u(0x3C, 4), opt = pe + 24;
    if (!r.ok(pe, 24) || r.u(pe, 4) != 0x00004550) return;
    const std::uint64_t optional_size = r.u(pe + 20, 2), count = std::min<std::uint64_t>(r.u(pe + 6, 2), 96);
    const bool plus = r.u(opt, 2) == 0x20B;
    if (optional_size >= 70) out->subsystem = std::uint16_t(r.u(opt + 68, 2));
    const std::uint64_t directories = opt + (plus ? 112 : 96);
    const std::uint64_t directory_count = std::min<std::uint64_t>(r.u(opt + (plus ? 108 : 92), 4),
                                                                  (optional_size - std::min(optional_size, directories - opt)) / 8);
    auto directory = [&](std::uint64_t i, std::uint32_t* where, std::uint32_t* size) {
        *where = i < directory_count ? r.u(directories + 8 * i, 4) : 0;
        *size = i < directory_count ? r.u(directories + 8 * i + 4, 4) : 0;
    };

    // A signature: the certificate table (placed by file offset) holds a
    // PKCS #7 signed-data certificate.
    std::uint32_t security = 0, security_size = 0;
    directory(4, &security, &security_size);
    out->signature = security_size >= 8 && r.ok(security, security_size) && r.u(security + 6, 2) == 2;

    // Resources: placed by address; a section's raw data holds them.
    const std::uint64_t table = opt + optional_size;
    auto file_offset = [&](std::uint64_t rva, std::uint64_t size, std::uint64_t* at) {
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t s = table + 40 * i;
            std::uint64_t address = r.u(s + 12, 4), raw_size = r.u(s + 16, 4), raw_offset = r.u(s + 20, 4);
            if (rva < address || rva - address >= raw_size || raw_size - (rva - address) < size) continue;
            *at = raw_offset + (rva - address);
            return r.ok(*at, size);
        }
        return false;
    };
    std::uint32_t resources_rva = 0, resources_size = 0;
    directory(2, &resources_rva, &resources_size);
    std::uint64_t root = 0;
    if (!resources_size || !file_offset(resources_rva, 16, &root)) return;
    // The first entry of a resource directory with this id (or the first of
    // all for id 0): the offset, from the resources' start, that it holds.
    constexpr std::uint32_t SUBDIRECTORY = 0x80000000u;
    auto entry = [&](std::uint64_t dir_rva, std::uint32_t id, std::uint32_t* to) {
        std::uint64_t at = 0;
        if (!file_offset(dir_rva, 16, &at)) return false;
        std::uint64_t entries = std::uint64_t(r.u(at + 12, 2)) + r.u(at + 14, 2);
        for (std::uint64_t i = 0; i < entries; ++i) {
            std::uint64_t e = 0;
            if (!file_offset(dir_rva + 16 + 8 * i, 8, &e)) return false;
            if (id && r.u(e, 4) != id) continue;
            *to = r.u(e + 4, 4);
            return true;
        }
        return false;
    };
    std::uint32_t to = 0;
    out->icon = entry(resources_rva, 14, &to);
    // The version resource: type 16, its first name, its first language.
    std::uint32_t name = 0, language = 0;
    if (!entry(resources_rva, 16, &to) || !(to & SUBDIRECTORY) ||
        !entry(resources_rva + (to & ~SUBDIRECTORY), 0, &name) || !(name & SUBDIRECTORY) ||
        !entry(resources_rva + (name & ~SUBDIRECTORY), 0, &language) || (language & SUBDIRECTORY))
        return;
    std::uint64_t data_entry = 0, base = 0;
    if (!file_offset(resources_rva + std::uint64_t(language), 16, &data_entry)) return;
    const std::uint64_t data_size = r.u(data_entry + 4, 4);
    if (!file_offset(r.u(data_entry, 4), data_size, &base)) return;
    VersionNode info;
    if (!version_node_at(r, base, base, base + data_size, &info) || info.key != u"VS_VERSION_INFO") return;
    if (info.value_size >= 24 && r.u(info.value, 4) == 0xFEEF04BDu) {
        auto four = [&](std::uint64_t at) {
            std::uint32_t high = r.u(at, 4), low = r.u(at + 4, 4);
            return std::array<std::uint16_t, 4>{std::uint16_t(high >> 16), std::uint16_t(high), std::uint16_t(low >> 16),
                                                std::uint16_t(low)};
        };
        out->fixed_file_version = four(info.value + 8);
        out->fixed_product_version = four(info.value + 16);
    }
    each_child(r, base, info, [&](const VersionNode& file_info) {
        if (file_info.key != u"StringFileInfo") return;
        each_child(r, base, file_info, [&](const VersionNode& strings) {
            each_child(r, base, strings, [&](const VersionNode& s) {
                std::optional<std::u16string>* field = s.key == u"FileDescription"  ? &out->description
                                                       : s.key == u"LegalCopyright" ? &out->copyright
                                                                                    : nullptr;
                if (!field || *field || !s.text) return;
                std::u16string text;
                for (std::uint64_t at = s.value; at + 2 <= s.value + s.value_size; at += 2) {
                    char16_t unit = char16_t(r.u(at, 2));
                    if (unit == 0) break;
                    text += unit;
                }
                *field = text;
            });
        });
    });
}

}  // namespace satchel
