// CRC-32 throughput: the launcher's braided CRC beside zlib's crc32 and a
// plain byte-at-a-time table loop, on a large buffer (a big file checked
// through its mapping) and on a 4 KiB one (a small file).  After the usual
// table, the ratios of the three, measured in this one run, are printed.
//
//   crc32_bench [Google Benchmark flags]
//
// On a shared machine, repeat and interleave so that both sides see the same
// load; the ratios then use the medians:
//   crc32_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include "fsutil/crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr std::size_t LARGE = 256u << 20;
constexpr std::size_t SMALL = 4096;

const std::vector<std::uint8_t>& buffer() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(LARGE);
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i < d.size(); i += 8) {
            std::uint64_t v = random();
            for (int k = 0; k < 8; ++k) d[i + k] = std::uint8_t(v >> (8 * k));
        }
        return d;
    }();
    return data;
}

std::uint32_t byte_table[256];

std::uint32_t bytewise_crc(const std::uint8_t* p, std::size_t n) {
    std::uint32_t r = 0xFFFFFFFFu;
    while (n--) r = (r >> 8) ^ byte_table[(r ^ *p++) & 0xFF];
    return ~r;
}

void run(benchmark::State& state, std::uint32_t (*crc)(const std::uint8_t*, std::size_t)) {
    std::size_t size = std::size_t(state.range(0));
    const std::uint8_t* data = buffer().data();
    std::uint32_t expected = std::uint32_t(::crc32_z(0, data, size));
    std::uint32_t got = 0;
    for (auto _ : state) {
        got = crc(data, size);
        benchmark::DoNotOptimize(got);
    }
    if (got != expected) state.SkipWithError("wrong CRC-32");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(size));
}

void braided(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return crc32(p, n); });
}
void zlib(benchmark::State& state) {
    run(state, [](const std::uint8_t* p, std::size_t n) { return std::uint32_t(::crc32_z(0, p, n)); });
}
void bytewise(benchmark::State& state) { run(state, bytewise_crc); }

BENCHMARK(braided)->Arg(LARGE)->Arg(SMALL);
BENCHMARK(zlib)->Arg(LARGE)->Arg(SMALL);
BENCHMARK(bytewise)->Arg(LARGE)->Arg(SMALL);

// Keeps each benchmark's throughput (the median when repeated) for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> rate;  // "name/size" -> bytes per second

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            std::string key = r.run_name.str();
            if (aggregate || !rate.count(key)) rate[key] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (std::uint32_t b = 0; b < 256; ++b) {
        std::uint32_t v = b;
        for (int k = 0; k < 8; ++k) v = (v & 1) ? (v >> 1) ^ 0xEDB88320u : v >> 1;
        byte_table[b] = v;
    }
    buffer();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\n%-10s %12s %12s %12s %13s %16s\n", "buffer", "braided", "zlib", "bytewise",
                "braided/zlib", "braided/bytewise");
    for (std::size_t size : {LARGE, SMALL}) {
        std::string s = std::to_string(size);
        double b = reporter.rate["braided/" + s], z = reporter.rate["zlib/" + s],
               y = reporter.rate["bytewise/" + s];
        if (b == 0 || z == 0 || y == 0) continue;
        std::printf("%-10s %7.2f GB/s %7.2f GB/s %7.2f GB/s %11.3f %15.3f\n",
                    size == LARGE ? "256 MiB" : "4 KiB", b / 1e9, z / 1e9, y / 1e9, b / z, b / y);
    }
    return 0;
}
