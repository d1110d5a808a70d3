// replay.cpp: feeds attached data through the fuzz harness without libFuzzer:
// first the seed corpus, then every file named on the command line (or found
// in a directory named there).  A finding aborts, as under the fuzzer; the
// crash inputs the fuzzer keeps in tests/fuzz/regressions replay this way.
#include "tests/fuzz/seeds.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void feed(const std::string& data) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
}  // namespace

int main(int argc, char** argv) {
    LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
    for (const fuzz_seeds::Seed& s : fuzz_seeds::all()) {
        feed(s.data);
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
        } else {
            files.push_back(argv[i]);
        }
        for (const fs::path& f : files) {
            std::ifstream in(f, std::ios::binary);
            feed(std::string(std::istreambuf_iterator<char>(in), {}));
            ++count;
        }
    }
    std::printf("replay: %zu passed, 0 failed\n", count);
    return 0;
}
