#include "packer/tree/entry_kind.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <vector>

namespace satchel {

namespace {

constexpr std::size_t HEAD_SIZE = 4096;             // bytes looked at
constexpr std::uint16_t ELF_MACHINE_X86_64 = 62;    // EM_X86_64
constexpr std::uint16_t PE_MACHINE_AMD64 = 0x8664;  // IMAGE_FILE_MACHINE_AMD64
constexpr std::uint16_t PE_MACHINE_I386 = 0x14C;
constexpr std::uint16_t PE_MACHINE_ARM64 = 0xAA64;
constexpr std::uint16_t PE_OPTIONAL_PE32 = 0x10B;
constexpr std::uint16_t PE_OPTIONAL_PE32_PLUS = 0x20B;
constexpr std::uint16_t PE_FILE_EXECUTABLE = 0x0002;  // IMAGE_FILE_EXECUTABLE_IMAGE
constexpr std::uint16_t PE_FILE_DLL = 0x2000;         // IMAGE_FILE_DLL
constexpr std::size_t PE_COFF_END = 24;                 // "PE\0\0" and the file header, before the optional one
constexpr std::size_t PE_SIZE_OF_HEADERS = 60;          // its offset in the optional header
constexpr std::size_t PE_SECTION_SIZE = 40;             // IMAGE_SECTION_HEADER

std::uint32_t le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + std::size_t(i)];
    return v;
}

struct Kind {
    bool windows_ok = false;
    bool linux_ok = false;
    std::string what;  // "an ELF executable for Linux"
    // The bytes that the headers say the program has: the headers and tables
    // themselves, and every section (PE) or segment (ELF) stored in the file.
    std::uint64_t needed = 0;
    std::string parts;  // what `needed` covers, for the message
};

std::uint64_t le64(const std::vector<unsigned char>& b, std::size_t at) {
    return std::uint64_t(le(b, at, 4)) | std::uint64_t(le(b, at + 4, 4)) << 32;
}

// The first `want` bytes of each of `count` entries of `size` bytes at
// `offset`, one after another, as far as the file holds them.
std::vector<unsigned char> read_table(std::ifstream& in, std::uint64_t offset, std::size_t count, std::size_t size,
                                      std::size_t want) {
    std::vector<unsigned char> t(count * want);
    for (std::size_t i = 0; i < count; ++i) {
        in.clear();
        in.seekg(std::streamoff(offset + std::uint64_t(i) * size));
        if (!in.read(reinterpret_cast<char*>(t.data() + i * want), std::streamsize(want))) {
            t.resize(i * want);
            break;
        }
    }
    return t;
}

// The end of the region [offset, offset + size), at most `cap`, so that
// nothing a hostile header says can overflow.
std::uint64_t end_of(std::uint64_t offset, std::uint64_t size, std::uint64_t cap) {
    return offset > cap || size > cap - offset ? cap : offset + size;
}

std::string elf_machine(std::uint32_t m) {
    switch (m) {
    case 3: return "x86 (32-bit)";
    case 40: return "ARM (32-bit)";
    case 62: return "x86-64";
    case 183: return "AArch64";
    case 243: return "RISC-V";
    default: return "machine " + std::to_string(m);
    }
}

std::string pe_machine(std::uint32_t m) {
    switch (m) {
    case PE_MACHINE_I386: return "x86 (32-bit)";
    case PE_MACHINE_AMD64: return "x86-64";
    case PE_MACHINE_ARM64: return "ARM64";
    default: {
        char buf[32];
        std::snprintf(buf, sizeof buf, "machine 0x%04X", unsigned(m));
        return buf;
    }
    }
}

constexpr std::size_t ELF_HEADER_SIZE = 64;          // Elf64_Ehdr
constexpr std::size_t ELF_PROGRAM_HEADER_SIZE = 56;  // Elf64_Phdr
constexpr std::uint32_t ELF_PN_XNUM = 0xFFFF;        // the count is kept elsewhere
constexpr std::uint64_t NO_END = ~std::uint64_t(0);

Kind classify_elf(const std::vector<unsigned char>& b, std::ifstream& in) {
    if (b.size() < 20) return {false, false, "a truncated ELF file"};
    if (b[4] != 2) return {false, false, "a 32-bit ELF file"};
    if (b[5] != 1) return {false, false, "a big-endian ELF file"};
    std::uint32_t type = le(b, 16, 2), machine = le(b, 18, 2);
    if (type != 2 && type != 3) return {false, false, "an ELF file that is not an executable (an object file or a core dump)"};
    if (machine != ELF_MACHINE_X86_64) return {false, false, "an ELF executable for " + elf_machine(machine)};
    Kind k{false, true, "an ELF executable for Linux", ELF_HEADER_SIZE, "its program headers and segments"};
    if (b.size() < ELF_HEADER_SIZE) return k;
    // Every segment the loader maps from the file: the program header table,
    // then each entry's p_offset + p_filesz.
    std::uint64_t table = le64(b, 32);
    std::uint32_t entry_size = le(b, 54, 2), count = le(b, 56, 2);
    if (count == 0 || count == ELF_PN_XNUM || entry_size < ELF_PROGRAM_HEADER_SIZE) return k;
    k.needed = std::max(k.needed, end_of(table, std::uint64_t(entry_size) * count, NO_END));
    std::vector<unsigned char> t = read_table(in, table, count, entry_size, ELF_PROGRAM_HEADER_SIZE);
    for (std::size_t i = 0; i < t.size(); i += ELF_PROGRAM_HEADER_SIZE)
        k.needed = std::max(k.needed, end_of(le64(t, i + 8), le64(t, i + 32), NO_END));
    return k;
}

Kind classify_pe(const std::vector<unsigned char>& b, std::ifstream& in) {
    if (b.size() < 0x40) return {false, false, "a truncated DOS/PE file"};
    std::uint32_t pe = le(b, 0x3C, 4);
    std::vector<unsigned char> h(26);
    in.clear();
    in.seekg(std::streamoff(pe));
    if (!in.read(reinterpret_cast<char*>(h.data()), std::streamsize(h.size())) || std::memcmp(h.data(), "PE\0\0", 4) != 0)
        return {false, false, "a DOS program, not a PE executable"};
    std::uint32_t machine = le(h, 4, 2), characteristics = le(h, 22, 2), magic = le(h, 24, 2);
    if (characteristics & PE_FILE_DLL) return {false, false, "a Windows DLL, not a program"};
    if (!(characteristics & PE_FILE_EXECUTABLE)) return {false, false, "a PE object that is not an executable image"};
    if (machine != PE_MACHINE_AMD64 || magic != PE_OPTIONAL_PE32_PLUS)
        return {false, false,
                "a PE executable for " + pe_machine(machine) + (magic == PE_OPTIONAL_PE32 ? " (PE32)" : "")};
    // The headers (SizeOfHeaders), the section table after the optional
    // header, and each section's raw data (PointerToRawData + SizeOfRawData).
    Kind k{true, false, "a PE executable for Windows", 0, "its headers and sections"};
    std::uint32_t sections = le(h, 6, 2), optional_size = le(h, 20, 2);
    std::uint64_t table = std::uint64_t(pe) + PE_COFF_END + optional_size;
    k.needed = end_of(table, std::uint64_t(sections) * PE_SECTION_SIZE, NO_END);
    std::vector<unsigned char> optional =
        read_table(in, std::uint64_t(pe) + PE_COFF_END, 1, PE_SIZE_OF_HEADERS + 4, PE_SIZE_OF_HEADERS + 4);
    if (!optional.empty()) k.needed = std::max(k.needed, std::uint64_t(le(optional, PE_SIZE_OF_HEADERS, 4)));
    std::vector<unsigned char> t = read_table(in, table, sections, PE_SECTION_SIZE, PE_SECTION_SIZE);
    for (std::size_t i = 0; i < t.size(); i += PE_SECTION_SIZE) {
        std::uint32_t raw_size = le(t, i + 16, 4), raw_at = le(t, i + 20, 4);
        if (raw_size != 0) k.needed = std::max(k.needed, end_of(raw_at, raw_size, NO_END));
    }
    return k;
}

}  // namespace

std::string check_entry_kind(const std::string& path, const std::string& target, std::string* read_error) {
    read_error->clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *read_error = std::strerror(errno);
        return "";
    }
    std::vector<unsigned char> b(HEAD_SIZE);
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(b.size()));
    if (in.bad()) {
        *read_error = "cannot read it";
        return "";
    }
    b.resize(std::size_t(in.gcount()));
    in.clear();
    in.seekg(0, std::ios::end);
    std::uint64_t file_size = std::uint64_t(std::streamoff(in.tellg()));

    Kind k;
    if (b.empty())
        k.what = "an empty file";
    else if (b.size() >= 4 && std::memcmp(b.data(), "\x7f" "ELF", 4) == 0)
        k = classify_elf(b, in);
    else if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z')
        k = classify_pe(b, in);
    else if (b.size() >= 2 && b[0] == '#' && b[1] == '!')
        k = {false, true, "a script beginning with #!"};
    else
        k.what = "neither a program nor a script beginning with #!";

    bool windows = target == "windows-x64";
    if (windows ? k.windows_ok : k.linux_ok) {
        // Cut short, as a download that stopped early: the system would
        // refuse to start it ("not a valid application", "Exec format error").
        if (k.needed <= file_size) return "";
        return k.what + " that is cut short: " + k.parts + " reach byte " + std::to_string(k.needed) +
               ", and the file has only " + std::to_string(file_size) + " bytes";
    }
    // A program of the other target says which --target takes it.
    if (windows)
        return k.what + "; windows-x64 runs only PE executables (PE32+ for x86-64)" +
               (k.linux_ok ? "; for Linux, add --target linux-x64" : "");
    return k.what + "; linux-x64 runs only x86-64 ELF executables and scripts beginning with #!" +
           (k.windows_ok ? "; for Windows, pack with --target windows-x64" : "");
}

unsigned pe_subsystem(const std::string& path) {
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())), std::ios::binary);
    std::vector<unsigned char> dos(0x40), field(2);
    if (!in.read(reinterpret_cast<char*>(dos.data()), std::streamsize(dos.size())) || dos[0] != 'M' || dos[1] != 'Z')
        return 0;
    std::vector<unsigned char> signature(4);
    std::uint32_t pe = le(dos, 0x3C, 4);
    in.seekg(std::streamoff(pe));
    if (!in.read(reinterpret_cast<char*>(signature.data()), 4) || std::memcmp(signature.data(), "PE\0\0", 4) != 0)
        return 0;
    // The optional header follows the 20-byte file header; Subsystem is at 68 in it.
    in.seekg(std::streamoff(pe) + 4 + 20 + 68);
    if (!in.read(reinterpret_cast<char*>(field.data()), 2)) return 0;
    return le(field, 0, 2);
}

}  // namespace satchel
