// elf_image.cpp: a linux-x64 launcher from the prebuilt ELF image.
//
// The image is linked with one read-only PT_LOAD segment of its own, last in
// memory and in the file, holding only the section .satchel
// (buildcfg/elf_image.ld).  The packer replaces that section's contents with
// the configuration's strings and the attached data, grows the segment and
// the section to match, and moves what follows in the file (sections that
// are not loaded, and the section header table) back by the same amount, a
// multiple of 16 so every alignment holds.  It fills in the placeholder
// record in .rodata with positions relative to the record
// (buildcfg/image_config.h).  The program header table stays where it is.
#include "packer/image/image.h"

#include "buildcfg/image_config.h"
#include "packer/image/bytes.h"

#include <algorithm>

namespace satchel {

namespace {

using bytes::get16;
using bytes::get32;
using bytes::get64;
using bytes::set64;

constexpr std::uint32_t PT_LOAD = 1, PF_X = 1, PF_W = 2, SHT_NOBITS = 8;
constexpr std::uint64_t SHF_ALLOC = 2;

}  // namespace

std::string plan_elf_launcher(std::string image, const ConfigBlock& block, LauncherPlan* plan) {
    const std::uint64_t n = image.size();
    if (n < 64 || image.compare(0, 4, "\x7F" "ELF") != 0 || image[4] != 2 || image[5] != 1)
        return "not a 64-bit little-endian ELF file";
    const std::uint64_t phoff = get64(image, 0x20), shoff = get64(image, 0x28);
    const std::uint16_t phentsize = get16(image, 0x36), phnum = get16(image, 0x38);
    const std::uint16_t shentsize = get16(image, 0x3A), shnum = get16(image, 0x3C), shstrndx = get16(image, 0x3E);
    if (phentsize != 56 || shentsize != 64 || !bytes::within(phoff, 56 * std::uint64_t(phnum), n) ||
        !bytes::within(shoff, 64 * std::uint64_t(shnum), n) || shstrndx >= shnum)
        return "its header tables lie outside the file";
    const std::uint64_t names_at = shoff + 64 * std::uint64_t(shstrndx);
    const std::uint64_t names_off = get64(image, names_at + 0x18), names_size = get64(image, names_at + 0x20);
    if (!bytes::within(names_off, names_size, n)) return "its section names lie outside the file";

    // The section .satchel and the segment that is exactly it.
    std::uint64_t section = 0;
    for (std::uint16_t i = 0; i < shnum; ++i) {
        std::uint64_t at = shoff + 64 * std::uint64_t(i);
        std::uint32_t name = get32(image, at);
        if (name < names_size && image.compare(names_off + name, 9, std::string(".satchel\0", 9)) == 0 &&
            names_size - name >= 9)
            section = at;
    }
    if (!section) return "it has no .satchel section";
    const std::uint64_t offset = get64(image, section + 0x18), old_size = get64(image, section + 0x20);
    const std::uint64_t address = get64(image, section + 0x10);
    if (!bytes::within(offset, old_size, n) || get32(image, section + 4) == SHT_NOBITS)
        return "its .satchel section lies outside the file";
    std::uint64_t segment = 0, record = 0, record_address = 0;
    if (std::string e = find_config_record(image, &record); !e.empty()) return e;
    for (std::uint16_t i = 0; i < phnum; ++i) {
        std::uint64_t at = phoff + 56 * std::uint64_t(i);
        if (get32(image, at) != PT_LOAD) continue;
        std::uint32_t flags = get32(image, at + 4);
        std::uint64_t p_offset = get64(image, at + 8), p_vaddr = get64(image, at + 0x10);
        std::uint64_t p_filesz = get64(image, at + 0x20), p_memsz = get64(image, at + 0x28);
        if (p_offset == offset && p_filesz == old_size && p_memsz == old_size && p_vaddr == address) {
            if (flags & (PF_W | PF_X)) return "its .satchel segment is not read-only";
            segment = at;
        } else if (p_vaddr + p_memsz > address) {
            return "its .satchel segment is not the last in memory";
        } else if (p_offset + p_filesz > offset) {
            return "its .satchel segment is not the last in the file";
        }
        if (record >= p_offset && record - p_offset + IMAGE_CONFIG_SIZE <= p_filesz && !(flags & (PF_W | PF_X)))
            record_address = p_vaddr + (record - p_offset);
    }
    if (!segment) return "no segment holds exactly its .satchel section";
    if (!record_address) return "its record is not in read-only data";

    // Everything after the old contents moves back by shift, a multiple of 16.
    const std::uint64_t new_size = block.strings.size() + block.data_size;
    const std::uint64_t shift = bytes::align_up(std::max(new_size, old_size) - old_size, 16);
    fill_config_record(image, record, record_address, block, address);
    set64(image, segment + 0x20, new_size);
    set64(image, segment + 0x28, new_size);
    set64(image, section + 0x20, new_size);
    const std::uint64_t old_end = offset + old_size;
    for (std::uint16_t i = 0; i < shnum; ++i) {
        std::uint64_t at = shoff + 64 * std::uint64_t(i);
        std::uint64_t s_offset = get64(image, at + 0x18);
        if (at != section && s_offset >= old_end && get32(image, at + 4) != 0) {
            if (get64(image, at + 8) & SHF_ALLOC) return "a loaded section follows .satchel in the file";
            set64(image, at + 0x18, s_offset + shift);
        }
    }
    if (shoff < old_end) return "its section header table lies before .satchel";
    set64(image, 0x28, shoff + shift);

    plan->head = image.substr(0, offset) + block.strings;
    plan->data_size = block.data_size;
    plan->tail.assign(old_size + shift - new_size, '\0');
    plan->tail += image.substr(old_end);
    plan->checksum_at = 0;
    return "";
}

}  // namespace satchel
