// Writes the upper case of every UTF-16 unit that has one, as the C.UTF-8
// locale of the building machine has it, as a C++ table for
// packer/host/posix/host.cpp:
//
//   upper_case_table OUTPUT
//
// The packer then folds names with no locale of the machine it runs on (a
// statically linked packer cannot rely on one, and a bare root has none).
#include <cstdio>
#include <cwctype>
#include <locale.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: upper_case_table OUTPUT\n");
        return 2;
    }
    locale_t unicode = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
    if (!unicode) {
        std::fprintf(stderr, "upper_case_table: the C.UTF-8 locale is missing (Debian's libc-bin has it)\n");
        return 1;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (!out) {
        std::perror(argv[1]);
        return 1;
    }
    std::fprintf(out, "// Made by packer/host/posix/generate/upper_case_table.cpp from the C.UTF-8 locale.\n"
                      "// Each unit that has an upper case in UTF-16 (surrogates have none), and that case.\n"
                      "constexpr char16_t upper_case_pairs[][2] = {\n");
    unsigned count = 0;
    for (unsigned unit = 0; unit <= 0xFFFF; ++unit) {
        if (unit >= 0xD800 && unit <= 0xDFFF) continue;
        wint_t up = ::towupper_l(wint_t(unit), unicode);
        if (up == unit || up > 0xFFFF || (up >= 0xD800 && up <= 0xDFFF)) continue;
        std::fprintf(out, "    {0x%04X, 0x%04X},\n", unit, unsigned(up));
        ++count;
    }
    std::fprintf(out, "};\n");
    bool written = std::fclose(out) == 0;
    if (!written || count < 26) {
        std::fprintf(stderr, "upper_case_table: could not write %s (%u units)\n", argv[1], count);
        return 1;
    }
    return 0;
}
