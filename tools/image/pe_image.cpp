// pe_image.cpp: a windows-x64 launcher from the prebuilt PE image.
//
// The image as linked ends with its last section (no overlay) and has room
// in its headers for two more section headers.  The packer appends, after
// the last section in both the file and the address space:
//
//   .rsrc      the resources (manifest, version, icon group), read-only
//   .satchel   the configuration's strings, then the attached data, read-only
//
// both initialized data that is only read (never written or executed), and
// fills in the placeholder record in .rdata with positions relative to the
// record (buildcfg/image_config.h).  Then the header's section count,
// SizeOfImage, SizeOfInitializedData, the resource data directory and the
// checksum are brought in line; TimeDateStamp stays 0 and DllCharacteristics
// stay as linked.
#include "tools/image/image.h"

#include "tools/image/bytes.h"
#include "tools/image/resources.h"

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
    if (!bytes::within(table, 40 * std::uint64_t(count + 2), std::min<std::uint64_t>(headers_size, n)))
        return "no room for two more section headers";
    for (std::uint64_t at = table + 40 * std::uint64_t(count); at < table + 40 * std::uint64_t(count + 2); ++at)
        if (image[at] != 0) return "no room for two more section headers";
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
        if (record < s.raw_offset || record - s.raw_offset + 88 > std::min(s.raw_size, s.virtual_size)) continue;
        if (!(s.flags & INITIALIZED_DATA) || (s.flags & (MEM_WRITE | MEM_EXECUTE))) return "its record is not in read-only data";
        record_address = s.virtual_address + (record - s.raw_offset);
        placed = true;
    }
    if (!placed) return "its record lies in no section";

    const std::uint64_t rsrc_address = align_up(address_end, section_align);
    std::string rsrc;
    if (std::string e = build_windows_resources(config, std::uint32_t(rsrc_address), &rsrc); !e.empty()) return e;
    const std::uint64_t rsrc_offset = n, rsrc_raw = align_up(rsrc.size(), file_align);
    const std::uint64_t data_address = align_up(rsrc_address + rsrc.size(), section_align);
    const std::uint64_t data_offset = rsrc_offset + rsrc_raw;
    const std::uint64_t data_size = block.strings.size() + block.data_size;
    const std::uint64_t data_raw = align_up(data_size, file_align);
    const std::uint64_t image_size = align_up(data_address + data_size, section_align);
    if (image_size > 0xFFFFFFFFu - section_align || data_offset + data_raw > 0xFFFFFFFFu)
        return "the attached data is too large for a PE image (at most 4 GiB in all)";

    fill_config_record(image, record, record_address, block, data_address);
    auto section_header = [&](std::uint64_t at, const char* name, std::uint64_t vsize, std::uint64_t address,
                              std::uint64_t raw, std::uint64_t offset) {
        image.replace(at, 8, std::string(name, 8));
        set32(image, at + 8, vsize);
        set32(image, at + 12, address);
        set32(image, at + 16, raw);
        set32(image, at + 20, offset);
        set32(image, at + 36, INITIALIZED_DATA | MEM_READ);
    };
    section_header(table + 40 * std::uint64_t(count), ".rsrc\0\0\0", rsrc.size(), rsrc_address, rsrc_raw, rsrc_offset);
    section_header(table + 40 * std::uint64_t(count + 1), ".satchel", data_size, data_address, data_raw, data_offset);
    set16(image, coff + 2, count + 2u);
    set32(image, opt + 8, get32(image, opt + 8) + rsrc_raw + data_raw);  // SizeOfInitializedData
    set32(image, opt + 56, image_size);
    set32(image, opt + 64, 0);  // the checksum, computed over the whole file as it is written
    set32(image, resources_dir, rsrc_address);
    set32(image, resources_dir + 4, rsrc.size());

    plan->head = std::move(image);
    plan->head += rsrc;
    plan->head.resize(data_offset, '\0');
    plan->head += block.strings;
    plan->data_size = block.data_size;
    plan->tail.assign(data_raw - data_size, '\0');
    plan->checksum_at = opt + 64;
    return "";
}

}  // namespace satchel
