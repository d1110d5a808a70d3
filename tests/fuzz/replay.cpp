// replay.cpp: feeds inputs through a fuzz harness without libFuzzer: first
// its seed corpus, then every file named on the command line (or found in a
// directory named there, names beginning with '.' left out).  A
// finding aborts, as under the fuzzer; the kept corpus and the crash inputs
// kept in the regression directories replay this way.  Built once per
// harness (FUZZ_REPLAY_INSPECT: the inspection harness).
#include "tests/fuzz/seeds.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;

extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {
void feed(const std::string& data) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}
}  // namespace

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
    std::size_t count = 0;
#ifdef FUZZ_REPLAY_INSPECT
    const std::vector<fuzz_seeds::Seed> seeds = fuzz_seeds::inspect_all();
#else
    const std::vector<fuzz_seeds::Seed> seeds = fuzz_seeds::all();
#endif
    for (const fuzz_seeds::Seed& s : seeds) {
        feed(s.data);
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        std::vector<fs::path> files;
        if (fs::is_directory(argv[i])) {
            for (const auto& e : fs::directory_iterator(argv[i]))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
            // By name, so that a pair kept for the state one input leaves
            // to the next runs in its order.
            std::sort(files.begin(), files.end());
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
