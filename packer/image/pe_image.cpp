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
#include "packer/image/image.h"

#include "buildcfg/image_config.h"
#include "packer/image/bytes.h"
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
