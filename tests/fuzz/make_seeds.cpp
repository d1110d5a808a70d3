// make_seeds: writes the seed corpus into a directory, one file per seed.
#include "tests/fuzz/seeds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    std::filesystem::create_directories(argv[1]);
    for (const fuzz_seeds::Seed& s : fuzz_seeds::all()) {
        std::ofstream out(std::filesystem::path(argv[1]) / s.name, std::ios::binary | std::ios::trunc);
        out.write(s.data.data(), std::streamsize(s.data.size()));
    }
    return 0;
}
