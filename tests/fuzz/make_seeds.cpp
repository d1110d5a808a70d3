// make_seeds: writes a seed corpus into a directory, one file per seed: the
// core harness's (attached data), or with --inspect the inspection
// harness's (launcher-like files and raw attached data).
#include "tests/fuzz/seeds.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    bool inspect = argc == 3 && std::strcmp(argv[1], "--inspect") == 0;
    if (argc != 2 && !inspect) {
        std::fprintf(stderr, "usage: make_seeds [--inspect] DIR\n");
        return 2;
    }
    const char* dir = argv[argc - 1];
    std::filesystem::create_directories(dir);
    for (const fuzz_seeds::Seed& s : inspect ? fuzz_seeds::inspect_all() : fuzz_seeds::all()) {
        std::ofstream out(std::filesystem::path(dir) / s.name, std::ios::binary | std::ios::trunc);
        out.write(s.data.data(), std::streamsize(s.data.size()));
    }
    return 0;
}
