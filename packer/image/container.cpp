#include "packer/image/container.h"

#include "buildcfg/buildcfg.h"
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

// What the executable's tables say about where things are.  The regions of
// each kind are disjoint, in the file and (but for relocations) in memory,
// so that every byte is looked at once per kind and an address lies in at
// most one region.
struct Layout {
    std::vector<Region> read_only;  // candidates for the attached data
    std::vector<Region> writable;   // where the build configuration's pointer may lie
    std::vector<Region> relocations;  // ELF RELA tables
    std::uint64_t declared_end = 0;   // the furthest byte the headers place anything at
    bool satchel_section = false;     // a PE section named .satchel
    // read_only and writable by address, for lookups.
    std::vector<std::size_t> read_only_by_address, writable_by_address;
};

template <typename T>
bool load(const std::uint8_t* data, std::size_t size, std::uint64_t at, T* value) {
    if (at > size || sizeof(T) > size - at) return false;
    std::memcpy(value, data + at, sizeof(T));  // both formats are little-endian here
    return true;
}

// Whether [offset, offset + size) lies within n bytes, without wrapping.
bool within(std::uint64_t offset, std::uint64_t size, std::uint64_t n) { return offset <= n && size <= n - offset; }

std::uint64_t end_of(std::uint64_t offset, std::uint64_t size) {
    return offset > ~std::uint64_t(0) - size ? ~std::uint64_t(0) : offset + size;
}

// Something the headers place in the file at [offset, offset + size).
void declare(Layout& layout, std::uint64_t offset, std::uint64_t size) {
    if (size) layout.declared_end = std::max(layout.declared_end, end_of(offset, size));
}

bool overlap(std::uint64_t a, std::uint64_t a_size, std::uint64_t b, std::uint64_t b_size) {
    return a < end_of(b, b_size) && b < end_of(a, a_size);
}

// A region whose bytes lie in the file; anything a header says beyond the
// end of the file is not looked at, nor a region that overlaps one of its
// kind already taken (a launcher's sections never do; hostile headers that
// repeat one section a thousand times would otherwise have it searched a
// thousand times).
void add_region(std::vector<Region>& to, std::uint64_t n, Region r, bool by_address = true) {
    if (!r.size || !within(r.offset, r.size, n)) return;
    for (const Region& o : to)
        if (overlap(r.offset, r.size, o.offset, o.size) || (by_address && overlap(r.address, r.size, o.address, o.size)))
            return;
    to.push_back(r);
}

std::vector<std::size_t> by_address(const std::vector<Region>& regions) {
    std::vector<std::size_t> index(regions.size());
    for (std::size_t i = 0; i < index.size(); ++i) index[i] = i;
    std::sort(index.begin(), index.end(),
              [&](std::size_t a, std::size_t b) { return regions[a].address < regions[b].address; });
    return index;
}

// The region of regions (through its index by address) that holds address,
// or regions.size().
std::size_t region_at(const std::vector<Region>& regions, const std::vector<std::size_t>& index,
                      std::uint64_t address) {
    auto it = std::upper_bound(index.begin(), index.end(), address,
                               [&](std::uint64_t a, std::size_t i) { return a < regions[i].address; });
    if (it == index.begin()) return regions.size();
    const Region& r = regions[*(it - 1)];
    return address - r.address < r.size ? *(it - 1) : regions.size();
}

// More than any launcher has, of sections or of program headers.
constexpr std::uint64_t MAX_SECTIONS = 1024;

// ELF64, little-endian: sections by kind, or the loadable segments when the
// section table is gone.
std::string elf_layout(const std::uint8_t* d, std::size_t n, Layout* out) {
    if (n < 64 || d[4] != 2 || d[5] != 1) return "not a satchel launcher: an ELF file, but not a 64-bit little-endian one";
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
    if (phentsize >= 56 && phnum) declare(*out, phoff, std::uint64_t(phnum) * phentsize);
    if (shoff && shentsize >= 64) {
        std::uint64_t count = shnum;
        if (count == 0) load(d, n, shoff + 0x20, &count);  // many sections: the count is in section 0
        if (count == 0) count = 1;  // the table holds section 0 at least
        if (shoff > n || count > (n - shoff) / shentsize) {
            declare(*out, shoff, count > ~std::uint64_t(0) / shentsize ? ~std::uint64_t(0) : count * shentsize);
            return "";
        }
        declare(*out, shoff, count * shentsize);
        if (count > MAX_SECTIONS)
            return "an ELF file with " + std::to_string(count) + " sections (a launcher has a few dozen)";
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = shoff + i * shentsize;
            std::uint32_t type = 0;
            std::uint64_t flags = 0, address = 0, offset = 0, size = 0;
            if (!load(d, n, at + 4, &type) || !load(d, n, at + 8, &flags) || !load(d, n, at + 0x10, &address) ||
                !load(d, n, at + 0x18, &offset) || !load(d, n, at + 0x20, &size))
                return "an ELF file whose section table is cut off";
            if (type == SHT_NOBITS || type == 0) continue;
            declare(*out, offset, size);
            Region r{offset, size, address};
            if (type == SHT_RELA)
                add_region(out->relocations, n, r, false);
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
    if (phentsize >= 56 && (phoff > n || phnum > (n - phoff) / phentsize)) return "";  // cut short: declared above
    for (std::uint16_t i = 0; phentsize >= 56 && i < phnum; ++i) {
        std::uint64_t at = phoff + std::uint64_t(i) * phentsize;
        std::uint32_t type = 0, flags = 0;
        std::uint64_t offset = 0, address = 0, filesz = 0;
        if (!load(d, n, at, &type) || !load(d, n, at + 4, &flags) || !load(d, n, at + 8, &offset) ||
            !load(d, n, at + 0x10, &address) || !load(d, n, at + 0x20, &filesz))
            return "an ELF file whose program headers are cut off";
        if (type != PT_LOAD) continue;
        declare(*out, offset, filesz);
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
        return "not a satchel launcher: an MZ file without a PE header";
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
    declare(*out, table, 40u * std::uint64_t(sections));
    if (!within(table, 40u * std::uint64_t(sections), n)) return "";  // cut short
    // The certificate table of a signed file is placed by file offset.
    std::uint32_t security_offset = 0, security_size = 0;
    const std::uint64_t directories = std::uint64_t(pe) + 24 + (magic == 0x20B ? 112 : 96);
    if (optional_size >= directories - pe - 24 + 5 * 8 && load(d, n, directories + 4 * 8, &security_offset) &&
        load(d, n, directories + 4 * 8 + 4, &security_size))
        declare(*out, security_offset, security_size);
    for (std::uint16_t i = 0; i < sections; ++i) {
        std::uint64_t at = table + 40u * i;
        std::uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_offset = 0, flags = 0;
        if (!load(d, n, at + 8, &virtual_size) || !load(d, n, at + 12, &virtual_address) ||
            !load(d, n, at + 16, &raw_size) || !load(d, n, at + 20, &raw_offset) || !load(d, n, at + 36, &flags))
            return "a PE file whose section table is cut off";
        declare(*out, raw_offset, raw_size);
        if (within(at, 8, n) && std::memcmp(d + at, ".satchel", 8) == 0) out->satchel_section = true;
        std::uint64_t size = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
        Region r{raw_offset, size, image_base + virtual_address};
        if (!(flags & CNT_INITIALIZED_DATA) || (flags & MEM_EXECUTE)) continue;
        add_region(flags & MEM_WRITE ? out->writable : out->read_only, n, r);
    }
    return "";
}

const std::uint8_t HEADER[3] = {'K', 'A', 'Y'};

// A place in read-only data that looks like attached data: the header and
// the frame's magic number, both within the region.  Places compare in the
// order of the search: by region (in the tables' order), then by offset.
struct Place {
    std::size_t region = 0;
    std::uint64_t offset = 0;  // of the header, in the file
    bool operator<(const Place& o) const { return region != o.region ? region < o.region : offset < o.offset; }
};

bool looks_attached(const std::uint8_t* d, std::uint64_t at) {
    std::uint32_t magic = std::uint32_t(d[at + 3]) | std::uint32_t(d[at + 4]) << 8 | std::uint32_t(d[at + 5]) << 16 |
                          std::uint32_t(d[at + 6]) << 24;
    return std::memcmp(d + at, HEADER, 3) == 0 && magic == ZSTD_MAGICNUMBER;
}

// The place at address, with the bytes from its frame to the end of its
// region; false when no place is there.
bool place_at(const std::uint8_t* d, const Layout& layout, std::uint64_t address, Place* place, std::uint64_t* room) {
    std::size_t i = region_at(layout.read_only, layout.read_only_by_address, address);
    if (i == layout.read_only.size()) return false;
    const Region& r = layout.read_only[i];
    std::uint64_t into = address - r.address;
    if (r.size - into < 7 || !looks_attached(d, r.offset + into)) return false;
    *place = {i, r.offset + into};
    *room = r.size - into - 3;
    return true;
}

// Where a build configuration points to a place: the pointer and the input
// length are two 64-bit values side by side in writable data.  In a
// position-independent ELF image the pointer is filled in at load time, so
// the relocation that fills it says where it is.  Of all the places pointed
// to with a plausible length (at least 1, at most the bytes to the end of
// the place's region), the first place wins, with the length of the first
// pointer to it; the writable data before the relocations.  One pass over
// each, whatever the number of places.
bool pointed_place(const std::uint8_t* d, std::size_t n, const Layout& layout, Place* place,
                   std::uint64_t* length) {
    bool have = false;
    Place best;
    std::uint64_t best_length = 0;
    auto consider = [&](std::uint64_t address, std::uint64_t length_at) {
        Place p;
        std::uint64_t room = 0, len = 0;
        if (!place_at(d, layout, address, &p, &room) || !load(d, n, length_at, &len) || len < 1 || len > room) return;
        if (!have || p < best) {
            best = p;
            best_length = len;
            have = true;
        }
    };
    for (const Region& r : layout.writable) {
        const std::uint64_t end = r.offset + r.size;  // within the file (add_region)
        for (std::uint64_t at = r.offset; end - at >= 16 && at < end; at += 8) {
            std::uint64_t pointer = 0;
            load(d, n, at, &pointer);
            consider(pointer, at + 8);
        }
    }
    // A relocation only wins with a place before every one found so far: for
    // one place, the pointer in writable data comes first.
    constexpr std::uint32_t R_X86_64_RELATIVE = 8;
    for (const Region& table : layout.relocations) {
        const std::uint64_t end = table.offset + table.size;
        for (std::uint64_t at = table.offset; at < end && end - at >= 24; at += 24) {
            std::uint64_t where = 0, info = 0, addend = 0;
            load(d, n, at, &where);
            load(d, n, at + 8, &info);
            load(d, n, at + 16, &addend);
            if (std::uint32_t(info) != R_X86_64_RELATIVE) continue;
            std::size_t w = region_at(layout.writable, layout.writable_by_address, where);
            if (w == layout.writable.size()) continue;
            const Region& r = layout.writable[w];
            if (r.size - (where - r.address) < 16) continue;
            consider(addend, r.offset + (where - r.address) + 8);
        }
    }
    if (!have) return false;
    *place = best;
    *length = best_length;
    return true;
}

// The file offset of the bytes at an address, when all size of them lie in
// one read-only region, and the end of that region.
bool file_offset_of(const Layout& layout, std::uint64_t address, std::uint64_t size, std::uint64_t* offset,
                    std::uint64_t* region_end = nullptr) {
    std::size_t i = region_at(layout.read_only, layout.read_only_by_address, address);
    if (i == layout.read_only.size()) return false;
    const Region& r = layout.read_only[i];
    std::uint64_t into = address - r.address;
    if (!within(into, size, r.size)) return false;
    *offset = r.offset + into;
    if (region_end) *region_end = r.offset + r.size;
    return true;
}

// A record as the build writes it: the marker, and the placeholder's "." in
// its last field (the packer's own copy of the marker has no such tail).
bool is_record(const std::uint8_t* d, std::size_t n, std::uint64_t at) {
    static const std::uint8_t placeholder[8] = {'.', 0, 0, 0, 0, 0, 0, 0};
    return within(at, IMAGE_CONFIG_SIZE, n) &&
           std::memcmp(d + at, IMAGE_CONFIG_MARKER, sizeof IMAGE_CONFIG_MARKER) == 0 &&
           std::memcmp(d + at + IMAGE_CONFIG_PLACEHOLDER, placeholder, 8) == 0;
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
// header and the frame's magic number.  *record is the file offset of the
// record used, or of the first one found when none names attached data.
bool find_by_record(const std::uint8_t* d, std::size_t n, const Layout& layout, AttachedLocation* out,
                    std::uint64_t* record, std::uint64_t* record_address) {
    const std::uint8_t* marker = IMAGE_CONFIG_MARKER;
    bool first = true;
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
            std::uint64_t address = r.address + std::uint64_t(h - (d + r.offset));
            if (first && is_record(d, n, std::uint64_t(h - d))) {
                *record = std::uint64_t(h - d);
                *record_address = address;
                first = false;
            }
            std::uint64_t at = 0;
            if (length < 4 || length > n || !file_offset_of(layout, address + position, length + 3, &at)) continue;
            std::uint32_t magic = 0;
            load(d, n, at + 3, &magic);
            if (std::memcmp(d + at, HEADER, 3) != 0 || magic != ZSTD_MAGICNUMBER) continue;
            *out = {out->kind, at, length, {}, {}, {}, {}};
            *record = std::uint64_t(h - d);
            *record_address = address;
            std::uint64_t args = 0, env = 0;
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_FIXED_ARGS, &args);
            load(d, n, std::uint64_t(h - d) + IMAGE_CONFIG_FIXED_ENV, &env);
            if (!read_list(d, layout, address, args, &out->fixed_args))
                out->lists_problem = "its list of fixed arguments does not lie whole in its read-only data";
            if (!read_list(d, layout, address, env, &out->fixed_env))
                out->lists_problem = "its list of fixed variables does not lie whole in its read-only data";
            return true;
        }
    }
    return false;
}

// The six strings of the record at record (address record_address): each a
// position from the record to UTF-16 units closed by a zero unit, all in one
// read-only region.
void read_record_strings(const std::uint8_t* d, std::size_t n, const Layout& layout, std::uint64_t record,
                         std::uint64_t record_address, LauncherFacts* facts) {
    std::optional<std::u16string>* strings[6] = {&facts->spec,    &facts->company,      &facts->product,
                                                 &facts->version, &facts->file_version, &facts->product_version};
    constexpr std::uint64_t MAX_UNITS = 1 << 16;
    for (int i = 0; i < 6; ++i) {
        std::uint64_t position = 0, at = 0, end = 0;
        if (!load(d, n, record + IMAGE_CONFIG_STRINGS + 8 * std::uint64_t(i), &position) ||
            !file_offset_of(layout, record_address + position, 2, &at, &end))
            continue;
        std::u16string s;
        for (; end - at >= 2 && s.size() < MAX_UNITS; at += 2) {
            char16_t unit = char16_t(d[at] | d[at + 1] << 8);
            if (unit == 0) {
                *strings[i] = s;
                break;
            }
            s += unit;
        }
    }
    // A position before the record's own end is none (an earlier layout
    // holds its placeholder there).
    std::uint64_t stamp = 0, at = 0;
    if (load(d, n, record + IMAGE_CONFIG_STAMP, &stamp) && stamp >= IMAGE_CONFIG_SIZE &&
        file_offset_of(layout, record_address + stamp, 32, &at))
        facts->stamp_identity.assign(reinterpret_cast<const char*>(d + at), 32);
    std::uint64_t settings = 0;
    if (load(d, n, record + IMAGE_CONFIG_SETTINGS, &settings) && settings >= IMAGE_CONFIG_SIZE &&
        file_offset_of(layout, record_address + settings, SETTINGS_SIZE, &at)) {
        facts->settings = true;
        load(d, n, at + SETTINGS_OPTIONS, &facts->options);
        load(d, n, at + SETTINGS_KEEP_VERSIONS, &facts->keep_versions);
        facts->identity.assign(reinterpret_cast<const char*>(d + at + SETTINGS_IDENTITY), STAMP_IDENTITY_SIZE);
    }
}

// How many places are checked for a whole frame, at most: the check walks
// the frame's blocks to its end, and every place of a region could start a
// walk over the same blocks (a launcher's own attached data is the first).
constexpr int WHOLE_FRAME_CHECKS = 16;

}  // namespace

MappedFile::~MappedFile() { host::unmap({data_, size_}); }

std::string MappedFile::open(const std::string& path) {
    host::Mapping m;
    std::string e = host::map_read_only(path, &m);
    data_ = m.data;
    size_ = m.size;
    return e;
}

bool MappedFile::lost() const { return host::mapping_lost({data_, size_}); }

std::string locate_attached_data(const std::uint8_t* d, std::size_t n, AttachedLocation* out) {
    Layout layout;
    *out = {};
    if (n >= 3 && std::memcmp(d, HEADER, 3) == 0) {
        *out = {"attached data", 0, n - 3, {}};
        return "";
    }
    if (n >= 4 && std::memcmp(d, "\x7F" "ELF", 4) == 0) {
        out->kind = "linux-x64 launcher (ELF)";
        if (std::string e = elf_layout(d, n, &layout); !e.empty()) return e;
    } else if (n >= 2 && std::memcmp(d, "MZ", 2) == 0) {
        out->kind = "windows-x64 launcher (PE)";
        if (std::string e = pe_layout(d, n, &layout); !e.empty()) return e;
    } else {
        return "not a satchel launcher nor attached data (no ELF, PE or 'KAY' header)";
    }
    layout.read_only_by_address = by_address(layout.read_only);
    layout.writable_by_address = by_address(layout.writable);
    const bool pe = out->kind[0] == 'w';
    const std::string format = pe ? "PE" : "ELF";

    if (layout.declared_end > n) {
        const std::uint8_t* marker = IMAGE_CONFIG_MARKER;
        bool satchel = layout.satchel_section;
        for (const std::uint8_t* p = d; !satchel;) {
            p = std::search(p, d + n, marker, marker + sizeof IMAGE_CONFIG_MARKER);
            if (p == d + n) break;
            satchel = is_record(d, n, std::uint64_t(p - d));
            ++p;
        }
        std::string where = "its headers place data up to byte " + std::to_string(layout.declared_end) +
                            ", and the file ends at byte " + std::to_string(n);
        if (satchel) return "a satchel launcher (" + format + ") cut short: " + where;
        return "a" + std::string(pe ? " " : "n ") + format + " file cut short or damaged: " + where +
               " (what is left holds no satchel build configuration)";
    }

    // A launcher written from a prebuilt image says where its attached data
    // is, in its build configuration record.
    std::uint64_t record = 0, record_address = 0;
    bool found = find_by_record(d, n, layout, out, &record, &record_address);
    if (record) {
        out->facts.record = true;
        read_record_strings(d, n, layout, record, record_address, &out->facts);
        if (pe) read_pe_facts(d, n, &out->facts);
    }
    if (found) return "";

    // Otherwise (launchers linked by earlier packers): the header, then the
    // magic number that opens every Zstandard frame.  The two are matched
    // apart, so that this program's own read-only data never holds the whole
    // marker (it would find itself).  A build configuration that points to a
    // place settles it, and gives the exact input length the launcher hands
    // to its decompressor.
    Place place;
    std::uint64_t length = 0;
    if (pointed_place(d, n, layout, &place, &length)) {
        *out = {out->kind, place.offset, length, out->facts};
        return "";
    }
    int checks = 0;
    for (const Region& r : layout.read_only) {
        const std::uint8_t* p = d + r.offset;
        const std::uint8_t* stop = d + r.offset + r.size;  // within the file (add_region)
        while (std::size_t(stop - p) >= 7 && checks < WHOLE_FRAME_CHECKS) {
            const std::uint8_t* h = std::search(p, stop - 4, HEADER, HEADER + 3);
            if (h == stop - 4) break;
            p = h + 1;
            if (!looks_attached(d, std::uint64_t(h - d))) continue;
            std::uint64_t room = std::uint64_t(stop - h) - 3;
            ++checks;
            if (!ZSTD_isError(ZSTD_findFrameCompressedSize(h + 3, std::size_t(room)))) {
                *out = {out->kind, std::uint64_t(h - d), room, out->facts};
                return "";
            }
        }
    }
    if (record && out->facts.spec && *out->facts.spec == u".")
        return "a satchel launcher image without attached data (satchel pack writes launchers from it)";
    return "not a satchel launcher: a" + std::string(pe ? " " : "n ") + format +
           " program with neither a build configuration nor attached data";
}

}  // namespace satchel
