// inspect_seeds.cpp: the seed corpus of the inspection harness.  Small ELF
// and PE files made by hand around attached data, as the packer's launchers
// hold it: the 'KAY' header and the frame in read-only data, and a build
// configuration in writable data whose pointer (directly, or through an ELF
// relocation) holds its address, followed by the length of the frame.
#include "tests/fuzz/seeds.h"

#include <cstdint>
#include <string>

namespace fuzz_seeds {

namespace {

void put_at(std::string& f, std::size_t at, std::uint64_t v, int bytes) {
    if (f.size() < at + std::size_t(bytes)) f.resize(at + std::size_t(bytes), '\0');
    for (int i = 0; i < bytes; ++i) f[at + std::size_t(i)] = char((v >> (8 * i)) & 0xFF);
}

void align(std::string& f, std::size_t to) { f.resize((f.size() + to - 1) / to * to, '\0'); }

enum class ElfKind { Sections, Relocated, SegmentsOnly };

// An ELF64 executable for x86-64 around attached data, a decoy header and
// bytes of code before it when asked.
std::string elf(const std::string& attached, ElfKind kind, bool decoy) {
    constexpr std::uint64_t BASE = 0x400000;
    std::string f(64, '\0');
    f.replace(0, 4, "\x7F" "ELF");
    f[4] = 2;  // 64-bit
    f[5] = 1;  // little-endian
    f[6] = 1;
    put_at(f, 0x10, kind == ElfKind::Relocated ? 3 : 2, 2);  // DYN (position-independent) or EXEC
    put_at(f, 0x12, 0x3E, 2);
    put_at(f, 0x14, 1, 4);
    put_at(f, 0x34, 64, 2);
    put_at(f, 0x36, 56, 2);
    put_at(f, 0x3A, 64, 2);
    // Program headers: one read-only and one writable loadable segment.
    const std::size_t ph = f.size();
    f.resize(ph + 2 * 56, '\0');
    align(f, 64);
    const std::size_t text = f.size();
    f += std::string(48, '\x90');  // code
    align(f, 16);
    const std::size_t rodata = f.size();
    f += "version 1.0";
    if (decoy) f += std::string("KAY\x28\xB5\x2F\xFD", 7) + "broken";  // a header and magic, no whole frame
    align(f, 8);
    const std::size_t kay = f.size();
    f += attached;
    const std::size_t rodata_end = f.size();
    align(f, 64);
    const std::size_t data = f.size();
    std::uint64_t pointer = kind == ElfKind::Relocated ? 0 : BASE + kay;
    put_at(f, data, 0x1122334455667788ull, 8);  // an unrelated value
    put_at(f, data + 8, pointer, 8);
    put_at(f, data + 16, attached.size() - 3, 8);
    const std::size_t data_end = f.size();
    align(f, 8);
    const std::size_t rela = f.size();
    if (kind == ElfKind::Relocated) {
        put_at(f, rela, BASE + data + 8, 8);  // where
        put_at(f, rela + 8, 8, 8);            // R_X86_64_RELATIVE
        put_at(f, rela + 16, BASE + kay, 8);  // the address it gets
    }
    const std::size_t rela_end = f.size();

    put_at(f, ph, 1, 4);  // PT_LOAD
    put_at(f, ph + 4, 4, 4);  // R
    put_at(f, ph + 8, rodata, 8);
    put_at(f, ph + 0x10, BASE + rodata, 8);
    put_at(f, ph + 0x20, rodata_end - rodata, 8);
    put_at(f, ph + 56, 1, 4);
    put_at(f, ph + 56 + 4, 6, 4);  // RW
    put_at(f, ph + 56 + 8, data, 8);
    put_at(f, ph + 56 + 0x10, BASE + data, 8);
    put_at(f, ph + 56 + 0x20, data_end - data, 8);
    put_at(f, 0x20, ph, 8);
    put_at(f, 0x38, 2, 2);
    if (kind == ElfKind::SegmentsOnly) return f;

    // Sections: null, .text, .rodata, .data, .rela.dyn.
    align(f, 8);
    const std::size_t sh = f.size();
    struct Section {
        std::uint32_t type;
        std::uint64_t flags, offset, size;
    };
    const Section sections[] = {{0, 0, 0, 0},
                                {1, 2 | 4, text, rodata - text},
                                {1, 2, rodata, rodata_end - rodata},
                                {1, 2 | 1, data, data_end - data},
                                {4, 2, rela, rela_end - rela}};
    std::size_t n = kind == ElfKind::Relocated ? 5 : 4;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t at = sh + 64 * i;
        put_at(f, at + 4, sections[i].type, 4);
        put_at(f, at + 8, sections[i].flags, 8);
        put_at(f, at + 0x10, sections[i].type ? BASE + sections[i].offset : 0, 8);
        put_at(f, at + 0x18, sections[i].offset, 8);
        put_at(f, at + 0x20, sections[i].size, 8);
    }
    put_at(f, 0x28, sh, 8);
    put_at(f, 0x3C, n, 2);
    return f;
}

// A PE32+ executable for x86-64: .text, .rdata around attached data, .data
// with the build configuration.
std::string pe(const std::string& attached, bool decoy) {
    constexpr std::uint64_t IMAGE_BASE = 0x140000000ull;
    std::string f(0x40, '\0');
    f[0] = 'M';
    f[1] = 'Z';
    put_at(f, 0x3C, 0x40, 4);
    f += std::string("PE\0\0", 4);
    put_at(f, 0x44, 0x8664, 2);
    put_at(f, 0x46, 3, 2);       // sections
    put_at(f, 0x54, 0xF0, 2);    // optional header size
    put_at(f, 0x56, 0x22, 2);
    put_at(f, 0x58, 0x20B, 2);   // PE32+
    put_at(f, 0x58 + 24, IMAGE_BASE, 8);
    put_at(f, 0x58 + 0xEF, 0, 1);
    const std::size_t table = 0x58 + 0xF0;
    f.resize(table + 3 * 40, '\0');
    align(f, 0x200);
    const std::size_t text = f.size();
    f += std::string(64, '\xCC');
    align(f, 0x200);
    const std::size_t rdata = f.size();
    f += "satchel launcher";
    if (decoy) f += std::string("KAY\x28\xB5\x2F\xFD", 7) + "broken";
    align(f, 16);
    const std::size_t kay = f.size();
    f += attached;
    const std::size_t rdata_size = f.size() - rdata;
    align(f, 0x200);
    const std::size_t data = f.size();
    put_at(f, data + 16, IMAGE_BASE + 0x2000 + (kay - rdata), 8);
    put_at(f, data + 24, attached.size() - 3, 8);
    align(f, 0x200);
    const std::size_t data_size = f.size() - data;

    struct Section {
        const char* name;
        std::uint32_t virtual_size, address, raw_size, raw_offset, flags;
    };
    const Section sections[] = {
        {".text", 64, 0x1000, std::uint32_t(rdata - text), std::uint32_t(text), 0x60000020},
        {".rdata", std::uint32_t(rdata_size), 0x2000, std::uint32_t((rdata_size + 0x1FF) / 0x200 * 0x200),
         std::uint32_t(rdata), 0x40000040},
        {".data", 32, std::uint32_t(0x2000 + (rdata_size + 0xFFF) / 0x1000 * 0x1000), std::uint32_t(data_size),
         std::uint32_t(data), 0xC0000040},
    };
    for (std::size_t i = 0; i < 3; ++i) {
        std::size_t at = table + 40 * i;
        f.replace(at, std::char_traits<char>::length(sections[i].name), sections[i].name);
        put_at(f, at + 8, sections[i].virtual_size, 4);
        put_at(f, at + 12, sections[i].address, 4);
        put_at(f, at + 16, sections[i].raw_size, 4);
        put_at(f, at + 20, sections[i].raw_offset, 4);
        put_at(f, at + 36, sections[i].flags, 4);
    }
    return f;
}

}  // namespace

std::vector<Seed> inspect_all() {
    std::vector<Seed> out;
    std::vector<Seed> raw = all();
    for (const Seed& s : raw) out.push_back({"raw-" + s.name, s.data});
    const Seed* small = &raw[0];
    const Seed* some = &raw[0];
    for (const Seed& s : raw) {
        if (s.name == "directories") small = &s;
        if (s.name == "checksums") some = &s;
    }
    out.push_back({"elf-sections", elf(small->data, ElfKind::Sections, false)});
    out.push_back({"elf-relocated", elf(small->data, ElfKind::Relocated, true)});
    out.push_back({"elf-segments", elf(some->data, ElfKind::SegmentsOnly, false)});
    out.push_back({"elf-sections-decoy", elf(some->data, ElfKind::Sections, true)});
    out.push_back({"pe", pe(small->data, false)});
    out.push_back({"pe-decoy", pe(some->data, true)});
    return out;
}

}  // namespace fuzz_seeds
