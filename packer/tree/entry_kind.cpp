#include "packer/tree/entry_kind.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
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

std::uint32_t le(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + std::size_t(i)];
    return v;
}

struct Kind {
    bool windows_ok = false;
    bool linux_ok = false;
    std::string what;  // "an ELF executable for Linux"
};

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

Kind classify_elf(const std::vector<unsigned char>& b) {
    if (b.size() < 20) return {false, false, "a truncated ELF file"};
    if (b[4] != 2) return {false, false, "a 32-bit ELF file"};
    if (b[5] != 1) return {false, false, "a big-endian ELF file"};
    std::uint32_t type = le(b, 16, 2), machine = le(b, 18, 2);
    if (type != 2 && type != 3) return {false, false, "an ELF file that is not an executable (an object file or a core dump)"};
    if (machine != ELF_MACHINE_X86_64) return {false, false, "an ELF executable for " + elf_machine(machine)};
    return {false, true, "an ELF executable for Linux"};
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
    return {true, false, "a PE executable for Windows"};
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

    Kind k;
    if (b.empty())
        k.what = "an empty file";
    else if (b.size() >= 4 && std::memcmp(b.data(), "\x7f" "ELF", 4) == 0)
        k = classify_elf(b);
    else if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z')
        k = classify_pe(b, in);
    else if (b.size() >= 2 && b[0] == '#' && b[1] == '!')
        k = {false, true, "a script beginning with #!"};
    else
        k.what = "neither a program nor a script beginning with #!";

    bool windows = target == "windows-x64";
    if (windows ? k.windows_ok : k.linux_ok) return "";
    return k.what + (windows ? "; windows-x64 runs only PE executables (PE32+ for x86-64)"
                             : "; linux-x64 runs only x86-64 ELF executables and scripts beginning with #!");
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
