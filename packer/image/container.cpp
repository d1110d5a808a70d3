#include "packer/image/container.h"

#include "buildcfg/image_config.h"
#include "packer/host/host.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace satchel {

namespace {

struct Region {
    std::uint64_t offset, size;  // in the file
    std::uint64_t address;       // where the loader puts it
};

// What the executable's tables say about where things are.
struct Layout {
    std::vector<Region> read_only;  // candidates for the attached data
    std::vector<Region> writable;   // where the build configuration's pointer may lie
    std::vector<Region> relocations;  // ELF RELA tables
};

template <typename T>
bool load(const std::uint8_t* data, std::size_t size, std::uint64_t at, T* value) {
    if (at > size || sizeof(T) > size - at) return false;
    std::memcpy(value, data + at, sizeof(T));  // both formats are little-endian here
    return true;
}

// Whether [offset, offset + size) lies within n bytes, without wrapping.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t n) { return offset <= n && size <= n - offset; }

// A region whose bytes lie in the file; anything a header says beyond the
// end of the file is not looked at.
void add_region(std::vector<Region>& to, std::uint64_t n, Region r) {
    if (r.size && within(r.offset, r.size, n)) to.push_back(r);
}

// More than any launcher has, of sections or of program headers.
constexpr std::uint64_t MAX_SECTIONS = 1024;

// ELF64, little-endian: sections by kind, or the loadable segments when the
// section table is gone.
std::string elf_layout(const std::uint8_t* d, std::size_t n, Layout* out) {
    if (n < 64 || d[4] != 2 || d[5] != 1) return "an ELF file, but not a 64-bit little-endian one";
    std::uint64_t shoff = 0, phoff = 0;
    std::uint16_t shentsize = 0, shnum = 0, phentsize = 0, phnum = 0;
    load(d, n, 0x20, &phoff);
    load(d, n, 0x28, &shoff);
    load(d, n, 0x36, &phentsize);
    load(d, n, 0x38, &phnum);
    load(d, n, 0x3A, &shentsize);
    load(d, n, 0x3C, &shnum);
    constexpr std::uint32_t SHT_RELA = 4, SHT_NOBITS = 8;
    constexpr std::uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
    if (shoff && shentsize >= 64) {
        std::uint64_t count = shnum;
        if (count == 0) load(d, n, shoff + 0x20, &count);  // many sections: the count is in section 0
        if (shoff > n || count > (n - shoff) / shentsize) return "an ELF file whose section table is cut off";
        // Every place that looks like attached data is matched against every
        // section, so a hostile count costs time in the square of the file.
        if (count > MAX_SECTIONS)
            return "an ELF file with " + std::to_string(count) + " sections (a launcher has a few dozen)";
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = shoff + i * shentsize;
            std::uint32_t type = 0;
            std::uint64_t flags = 0, address = 0, offset = 0, size = 0;
            if (!load(d, n, at + 4, &type) || !load(d, n, at + 8, &flags) || !load(d, n, at + 0x10, &address) ||
                !load(d, n, at + 0x18, &offset) || !load(d, n, at + 0x20, &size))
                return "an ELF file whose section table is cut off";
            if (type == SHT_NOBITS) continue;
            Region r{offset, size, address};
            if (type == SHT_RELA)
                add_region(out->relocations, n, r);
            else if ((flags & SHF_ALLOC) && !(flags & (SHF_WRITE | SHF_EXECINSTR)))
                add_region(out->read_only, n, r);
            else if ((flags & SHF_ALLOC) && (flags & SHF_WRITE))
                add_region(out->writable, n, r);
        }
        return "";
    }
    constexpr std::uint32_t PT_LOAD = 1, PF_X = 1, PF_W = 2;
    if (phnum > MAX_SECTIONS)
        return "an ELF file with " + std::to_string(phnum) + " program headers (a launcher has a few dozen)";
    if (phentsize >= 56 && (phoff > n || phnum > (n - phoff) / phentsize))
        return "an ELF file whose program headers are cut off";
    for (std::uint16_t i = 0; phentsize >= 56 && i < phnum; ++i) {
        std::uint64_t at = phoff + std::uint64_t(i) * phentsize;
        std::uint32_t type = 0, flags = 0;
        std::uint64_t offset = 0, address = 0, filesz = 0;
        if (!load(d, n, at, &type) || !load(d, n, at + 4, &flags) || !load(d, n, at + 8, &offset) ||
            !load(d, n, at + 0x10, &address) || !load(d, n, at + 0x20, &filesz))
            return "an ELF file whose program headers are cut off";
        if (type != PT_LOAD) continue;
        if (!(flags & (PF_X | PF_W)))
            add_region(out->read_only, n, {offset, filesz, address});
        else if (flags & PF_W)
            add_region(out->writable, n, {offset, filesz, address});
    }
    return "";
}

// PE: initialized data sections, read-only or writable (never executable ones).
std::string pe_layout(const std::uint8_t* d, std::size_t n, Layout* out) {
    std::uint32_t pe = 0;
    if (!load(d, n, 0x3C, &pe) || std::uint64_t(pe) + 24 > n || std::memcmp(d + pe, "PE\0\0", 4) != 0)
        return "an MZ file without a PE header";
    std::uint16_t sections = 0, optional_size = 0, magic = 0;
    load(d, n, pe + 6, &sections);
    load(d, n, pe + 20, &optional_size);
    load(d, n, pe + 24, &magic);
    std::uint64_t image_base = 0;
    if (magic == 0x20B) {
        load(d, n, pe + 24 + 24, &image_base);
    } else {
        std::uint32_t base32 = 0;
        load(d, n, pe + 24 + 28, &base32);
        image_base = base32;
    }
    constexpr std::uint32_t CNT_INITIALIZED_DATA = 0x40, MEM_EXECUTE = 0x20000000, MEM_WRITE = 0x80000000;
    if (sections > 96) return "a PE file with " + std::to_string(sections) + " sections (Windows loads at most 96)";
    std::uint64_t table = std::uint64_t(pe) + 24 + optional_size;
    for (std::uint16_t i = 0; i < sections; ++i) {
        std::uint64_t at = table + 40u * i;
        std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0, flags = 0;
        if (!load(d, n, at + 8, &virtual_size) || !load(d, n, at + 12, &virtual_address) ||
            !load(d, n, at + 16, &raw_size) || !load(d, n, at + 20, &raw_offset) || !load(d, n, at + 36, &flags))
            return "a PE file whose section table is cut off";
        std::uint64_t size = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
        Region r{raw_offset, size, image_base + virtual_address};
        if (!(flags & CNT_INITIALIZED_DATA) || (flags & MEM_EXECUTE)) continue;
        add_region(flags & MEM_WRITE ? out->writable : out->read_only, n, r);
    }
    return "";
}

// The input length of a build configuration whose attached-data pointer holds
// address: the pointer and the length are two 64-bit values side by side.  In
// a position-independent ELF image the pointer is filled in at load time, so
// the relocation that fills it says where it is.  0 when there is none.
std::uint64_t input_length_for(const std::uint8_t* d, std::size_t n, const Layout& layout, std::uint64_t address,
                               std::uint64_t room) {
    auto plausible = [&](std::uint64_t length) { return length >= 1 && length <= room; };
    for (const Region& r : layout.writable) {
        const std::uint64_t end = r.offset + r.size;  // within the file (add_region)
        for (std::uint64_t at = r.offset; end - at >= 16 && at < end; at += 8) {
            std::uint64_t pointer = 0, length = 0;
            load(d, n, at, &pointer);
            if (pointer == address && load(d, n, at + 8, &length) && plausible(length)) return length;
        }
    }
    constexpr std::uint32_t R_X86_64_RELATIVE = 8;
    for (const Region& table : layout.relocations) {
        const std::uint64_t end = table.offset + table.size;
        for (std::uint64_t at = table.offset; at < end && end - at >= 24; at += 24) {
            std::uint64_t where = 0, info = 0, addend = 0;
            load(d, n, at, &where);
            load(d, n, at + 8, &info);
            load(d, n, at + 16, &addend);
            if (std::uint32_t(info) != R_X86_64_RELATIVE || addend != address) continue;
            for (const Region& r : layout.writable) {
                if (where < r.address || where - r.address > r.size || r.size - (where - r.address) < 16) continue;
                std::uint64_t length;
                if (load(d, n, r.offset + (where - r.address) + 8, &length) && plausible(length)) return length;
            }
        }
    }
    return 0;
}

const std::uint8_t HEADER[3] = {'K', 'A', 'Y'};

// The file offset of the bytes at an address, when all size of them lie in
// one read-only region.
bool file_offset_of(const Layout& layout, std::uint64_t address, std::uint64_t size, std::uint64_t* offset) {
    for (const Region& r : layout.read_only) {
        if (address < r.address) continue;
        std::uint64_t into = address - r.address;
        if (!within(into, size, r.size)) continue;
        *offset = r.offset + into;
        return true;
    }
    return false;
}

// A list of the build configuration (buildcfg/image_config.h) at address: its
// count and strings must lie in one read-only region.  A position before the
// record's own end is none (a record of an earlier layout holds its
// placeholder there).
bool read_list(const std::uint8_t* d, const Layout& layout, std::uint64_t record_address, std::uint64_t position,
               std::vector<std::u16string>* out) {
    if (position < IMAGE_CONFIG_SIZE) return true;
    const std::uint64_t address = record_address + position;
    for (const Region& r : layout.read_only) {
        if (address < r.address || address - r.address >= r.size) continue;
        std::uint64_t at = r.offset + (address - r.address);
        const std::uint64_t end = r.offset + r.size;  // within the file (add_region)
        auto unit = [&](std::uint16_t* u) {
            if (end - at < 2) return false;
            std::memcpy(u, d + at, 2);
            at += 2;
            return true;
        };
        std::uint16_t count = 0;
        if (!unit(&count)) return false;
        for (std::uint16_t i = 0; i < count; ++i) {
            std::u16string s;
            for (std::uint16_t u = 0;;) {
                if (!unit(&u)) {
                    out->clear();
                    return false;
                }
                if (u == 0) break;
                s += char16_t(u);
            }
            out->push_back(std::move(s));
        }
        return true;
    }
    return false;
}

// The attached data as a build configuration record (buildcfg/image_config.h)
// places it: the record's positions count from its own address, and the
// attached data it names must lie whole in read-only data, begin with the
// header and the frame's magic number.
bool find_by_record(const std::uint8_t* d, std::size_t n, const Layout& layout, AttachedLocation* out) {
    const std::uint8_t* marker = IMAGE_CONFIG_MARKER;
    for (const Region& r : layout.read_only) {
        const std::uint8_t* p = d + r.offset;
        const std::uint8_t* stop = d + r.offset + r.size;
        while (std::size_t(stop - p) >= IMAGE_CONFIG_SIZE) {
            const std::uint8_t* h = std::search(p, stop, marker, marker + sizeof IMAGE_CONFIG_MARKER);
            if (h == stop || std::size_t(stop - h) < IMAGE_CONFIG_SIZE) break;
            p = h + 1;
            std::uint64_t position = 0, length = 0;
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_ATTACHED, &position);
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_INPUT_LENGTH, &length);
            std::uint64_t record_address = r.address + std::uint64_t(h - (d + r.offset));
            std::uint64_t at = 0;
            if (length < 4 || length > n || !file_offset_of(layout, record_address + position, length + 3, &at))
                continue;
            std::uint32_t magic = 0;
            load(d, n, at + 3, &magic);
            if (std::memcmp(d + at, HEADER, 3) != 0 || magic != ZSTD_MAGICNUMBER) continue;
            *out = {out->kind, at, length, {}, {}, {}};
            std::uint64_t args = 0, env = 0;
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_FIXED_ARGS, &args);
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_FIXED_ENV, &env);
            if (!read_list(d, layout, record_address, args, &out->fixed_args))
                out->lists_problem = "its list of fixed arguments does not lie whole in its read-only data";
            if (!read_list(d, layout, record_address, env, &out->fixed_env))
                out->lists_problem = "its list of fixed variables does not lie whole in its read-only data";
            return true;
        }
    }
    return false;
}

}  // namespace

MappedFile::~MappedFile() { host::unmap({data_, size_}); }

std::string MappedFile::open(const std::string& path) {
    host::Mapping m;
    std::string e = host::map_read_only(path, &m);
    data_ = m.data;
    size_ = m.size;
    return e;
}

std::string locate_attached_data(const std::uint8_t* d, std::size_t n, AttachedLocation* out) {
    Layout layout;
    if (n >= 3 && std::memcmp(d, HEADER, 3) == 0) {
        *out = {"attached data", 0, n - 3};
        return "";
    }
    if (n >= 4 && std::memcmp(d, "\x7F" "ELF", 4) == 0) {
        out->kind = "linux-x64 launcher (ELF)";
        if (std::string e = elf_layout(d, n, &layout); !e.empty()) return e;
    } else if (n >= 2 && std::memcmp(d, "MZ", 2) == 0) {
        out->kind = "windows-x64 launcher (PE)";
        if (std::string e = pe_layout(d, n, &layout); !e.empty()) return e;
    } else {
        return "neither a launcher nor attached data (no ELF, PE or 'KAY' header)";
    }

    // A launcher written from a prebuilt image says where its attached data
    // is, in its build configuration record.
    if (find_by_record(d, n, layout, out)) return "";

    // Otherwise (launchers linked by earlier packers): the header, then the
    // magic number that opens every Zstandard frame.  The two are matched
    // apart, so that this program's own read-only data never holds the whole
    // marker (it would find itself).
    const std::size_t marker_size = 3 + 4;
    bool have_whole = false;
    AttachedLocation whole;
    for (const Region& r : layout.read_only) {
        const std::uint8_t* p = d + r.offset;
        const std::uint8_t* stop = d + r.offset + r.size;  // within the file (add_region)
        while (std::size_t(stop - p) >= marker_size) {
            const std::uint8_t* h = std::search(p, stop - 4, HEADER, HEADER + 3);
            if (h == stop - 4) break;
            std::uint32_t magic = std::uint32_t(h[3]) | std::uint32_t(h[4]) << 8 | std::uint32_t(h[5]) << 16 |
                                  std::uint32_t(h[6]) << 24;
            if (magic != ZSTD_MAGICNUMBER) {
                p = h + 1;
                continue;
            }
            std::uint64_t room = std::uint64_t(stop - h) - 3;
            // A build configuration that points here settles it, and gives the
            // exact input length the launcher hands to its decompressor.
            std::uint64_t address = r.address + std::uint64_t(h - (d + r.offset));
            if (std::uint64_t length = input_length_for(d, n, layout, address, room)) {
                *out = {out->kind, std::uint64_t(h - d), length};
                return "";
            }
            if (!have_whole && !ZSTD_isError(ZSTD_findFrameCompressedSize(h + 3, std::size_t(room)))) {
                whole = {out->kind, std::uint64_t(h - d), room};
                have_whole = true;
            }
            p = h + 1;
        }
    }
    if (have_whole) {
        *out = whole;
        return "";
    }
    return "a " + out->kind + " without attached data in its read-only data";
}

}  // namespace satchel
