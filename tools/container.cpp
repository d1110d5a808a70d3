/*
 * Maps a file read-only and finds where the attached data lies in it. Input that starts with the
 * 'KAY' header is taken whole; otherwise the ELF or PE headers are read for read-only,
 * non-executable ranges, and those are searched for the header followed by a zstd frame. The first
 * hit with a measurable frame wins, and failing that the first hit of any kind. Errors travel as
 * strings, with an empty one meaning success. Results are offsets into the bytes passed in, so the
 * mapping must live as long as they are used to read it.
 */
#include "tools/container.h"

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace satchel {

namespace {

struct Region {
    std::uint64_t offset, size;  // in the file
};

template <typename T>
bool load(const std::uint8_t* data, std::size_t size, std::uint64_t at, T* value) {
    // Subtracting instead of adding keeps a huge offset from wrapping round. With size 64 and at
    // 62, a 4-byte value fails because 4 > 2. On failure *value keeps what it held.
    if (at > size || sizeof(T) > size - at) return false;
    std::memcpy(value, data + at, sizeof(T));  // both formats are little-endian here
    return true;
}

// ELF64, little-endian: read-only, non-executable sections that take space in the file.
std::string elf_regions(const std::uint8_t* d, std::size_t n, std::vector<Region>* out) {
    // 64 bytes is the whole ELF64 header, so the loads below, which end at 0x3E, cannot fail and
    // their results need no check.
    if (n < 64 || d[4] != 2 || d[5] != 1) return "an ELF file, but not a 64-bit little-endian one";
    std::uint64_t shoff = 0, phoff = 0;
    std::uint16_t shentsize = 0, shnum = 0, phentsize = 0, phnum = 0;
    load(d, n, 0x20, &phoff);
    load(d, n, 0x28, &shoff);
    load(d, n, 0x36, &phentsize);
    load(d, n, 0x38, &phnum);
    load(d, n, 0x3A, &shentsize);
    load(d, n, 0x3C, &shnum);
    constexpr std::uint32_t SHT_NOBITS = 8;
    constexpr std::uint64_t SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
    if (shoff && shentsize >= 64) {
        std::uint64_t count = shnum;
        if (count == 0) load(d, n, shoff + 0x20, &count);  // many sections: the count is in section 0
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t at = shoff + i * shentsize;
            std::uint32_t type = 0;
            std::uint64_t flags = 0, offset = 0, size = 0;
            if (!load(d, n, at + 4, &type) || !load(d, n, at + 8, &flags) || !load(d, n, at + 0x18, &offset) ||
                !load(d, n, at + 0x20, &size))
                return "an ELF file whose section table is cut off";
            // A NOBITS section has an offset but no bytes in the file. Without SHF_ALLOC, sections
            // that are not loaded, such as debug data, would be searched too.
            if (type != SHT_NOBITS && (flags & SHF_ALLOC) && !(flags & (SHF_WRITE | SHF_EXECINSTR)))
                out->push_back({offset, size});
        }
        // A usable section table settles the matter, even if it yields no region; program headers
        // serve only files without one.
        return "";
    }
    constexpr std::uint32_t PT_LOAD = 1, PF_X = 1, PF_W = 2;
    // An entry size below 56, the size of an ELF64 program header, keeps the loop from starting.
    // Larger entries work, since the step is phentsize.
    for (std::uint16_t i = 0; phentsize >= 56 && i < phnum; ++i) {
        std::uint64_t at = phoff + std::uint64_t(i) * phentsize;
        std::uint32_t type = 0, flags = 0;
        std::uint64_t offset = 0, filesz = 0;
        if (!load(d, n, at, &type) || !load(d, n, at + 4, &flags) || !load(d, n, at + 8, &offset) ||
            !load(d, n, at + 0x20, &filesz))
            return "an ELF file whose program headers are cut off";
        if (type == PT_LOAD && !(flags & (PF_X | PF_W))) out->push_back({offset, filesz});
    }
    return "";
}

// PE: initialized data sections that are neither writable nor executable.
std::string pe_regions(const std::uint8_t* d, std::size_t n, std::vector<Region>* out) {
    std::uint32_t pe = 0;
    if (!load(d, n, 0x3C, &pe) || pe + 24 > n || std::memcmp(d + pe, "PE\0\0", 4) != 0)
        return "an MZ file without a PE header";
    std::uint16_t sections = 0, optional_size = 0;
    load(d, n, pe + 6, &sections);
    load(d, n, pe + 20, &optional_size);
    constexpr std::uint32_t CNT_INITIALIZED_DATA = 0x40, MEM_EXECUTE = 0x20000000, MEM_WRITE = 0x80000000;
    // The table follows the 4-byte signature, the 20-byte file header and the optional header of
    // variable size. With pe at 0x80 and an optional header of 0xF0 it starts at 0x188.
    std::uint64_t table = std::uint64_t(pe) + 24 + optional_size;
    for (std::uint16_t i = 0; i < sections; ++i) {
        std::uint64_t at = table + 40u * i;
        std::uint32_t virtual_size = 0, raw_size = 0, raw_offset = 0, flags = 0;
        if (!load(d, n, at + 8, &virtual_size) || !load(d, n, at + 16, &raw_size) ||
            !load(d, n, at + 20, &raw_offset) || !load(d, n, at + 36, &flags))
            return "a PE file whose section table is cut off";
        // Raw sizes are padded to the file alignment. With a virtual size of 0x1234 and a raw size
        // of 0x1400 the region ends after 0x1234 bytes, so the padding is not counted as available
        // data.
        std::uint64_t size = virtual_size && virtual_size < raw_size ? virtual_size : raw_size;
        if ((flags & CNT_INITIALIZED_DATA) && !(flags & (MEM_EXECUTE | MEM_WRITE)))
            out->push_back({raw_offset, size});
    }
    return "";
}

}  // namespace

// Size 0 means that nothing is mapped: data_ may then point to the static byte that open uses for
// an empty file, which must not go to munmap.
MappedFile::~MappedFile() {
    if (data_ && size_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::string MappedFile::open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return "not a regular file";
    }
    size_ = std::size_t(st.st_size);
    // mmap refuses a length of 0, so an empty file gets a valid pointer to a static byte and
    // counts as success.
    if (size_ == 0) {
        ::close(fd);
        static const std::uint8_t nothing = 0;
        data_ = &nothing;
        return "";
    }
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    // Saved before close, which may overwrite errno. The mapping itself stays valid without the
    // descriptor.
    int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) {
        size_ = 0;
        return std::strerror(e);
    }
    data_ = static_cast<const std::uint8_t*>(p);
    return "";
}

std::string locate_attached_data(const std::uint8_t* d, std::size_t n, AttachedLocation* out) {
    std::vector<Region> regions;
    // Taken on the header alone, with no look at the frame. available leaves out the three header
    // bytes, so a file of 103 bytes gives 100.
    if (n >= 3 && std::memcmp(d, "KAY", 3) == 0) {
        *out = {"attached data", 0, n - 3};
        return "";
    }
    if (n >= 4 && std::memcmp(d, "\x7F" "ELF", 4) == 0) {
        out->kind = "linux-x64 launcher (ELF)";
        if (std::string e = elf_regions(d, n, &regions); !e.empty()) return e;
    } else if (n >= 2 && std::memcmp(d, "MZ", 2) == 0) {
        out->kind = "windows-x64 launcher (PE)";
        if (std::string e = pe_regions(d, n, &regions); !e.empty()) return e;
    } else {
        return "neither a launcher nor attached data (no ELF, PE or 'KAY' header)";
    }

    static const std::uint8_t marker[] = {'K', 'A', 'Y', 0x28, 0xB5, 0x2F, 0xFD};  // header, frame magic
    bool have_fallback = false;
    AttachedLocation fallback;
    for (const Region& r : regions) {
        if (r.offset > n) continue;
        std::uint64_t end = std::min<std::uint64_t>(r.offset + r.size, n);
        const std::uint8_t* p = d + r.offset;
        const std::uint8_t* stop = d + end;
        while (std::size_t(stop - p) >= sizeof marker) {
            const void* hit = ::memmem(p, std::size_t(stop - p), marker, sizeof marker);
            if (!hit) break;
            const std::uint8_t* h = static_cast<const std::uint8_t*>(hit);
            // offset points at the header, available counts from behind it to the end of the
            // region. A hit at 0x2100 in a region ending at 0x3000 gives 0x3000 - 0x2100 - 3 =
            // 0xEFD.
            AttachedLocation here{out->kind, std::uint64_t(h - d), std::uint64_t(stop - h) - 3};
            // Walks the frame's blocks without decompressing them, so a marker that merely occurs
            // in other data is passed over when no complete frame follows.
            if (!ZSTD_isError(ZSTD_findFrameCompressedSize(h + 3, std::size_t(here.available)))) {
                *out = here;
                return "";
            }
            // Only the first failed hit is kept, across all regions; it is used if no later one
            // measures up.
            if (!have_fallback) {
                fallback = here;
                have_fallback = true;
            }
            p = h + 1;
        }
    }
    // A damaged frame is still the attached data: let the decoder say where it breaks.
    if (have_fallback) {
        *out = fallback;
        return "";
    }
    return "a " + out->kind + " without attached data in its read-only data";
}

}  // namespace satchel
