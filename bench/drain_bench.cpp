// The launcher's drain rate: decompressed bytes per second that reach the copy
// buffer through stream_read, in COPY_CHUNK pieces as the unpacking stage
// takes a matching file's contents, beside a bare ZSTD_decompressStream loop
// over the same frame with an output buffer of the stream window's size.
// After the usual table the ratio of the two, measured in this one run, is
// printed; the reader adds one copy from the window per piece.
//
//   drain_bench [Google Benchmark flags]
//
// On a shared machine, repeat and interleave so that both sides see the same
// load; the ratios then use the medians:
//   drain_bench --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include "buildcfg/buildcfg.h"
#include "launcher/limits.h"
#include "payload/attached_data.h"

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

BuildConfig build_config = {u"C:\\bench", u"", u"", u"", u"", u"", nullptr, 0};

namespace {

constexpr std::size_t CONTENT = 128u << 20;  // decompressed bytes per pass

// Content that compresses about as well as a typical application's files:
// runs of text drawn from a small vocabulary, mixed with incompressible bytes.
std::string make_content() {
    std::mt19937_64 random(11);
    std::vector<std::string> words;
    for (int i = 0; i < 4000; ++i) {
        std::string w;
        for (int k = 0, n = 2 + int(random() % 9); k < n; ++k) w += char('a' + random() % 26);
        words.push_back(w);
    }
    std::string out;
    out.reserve(CONTENT + 64);
    while (out.size() < CONTENT) {
        if (random() % 4 == 0) {
            for (int k = 0; k < 512; ++k) out += char(random());
        } else {
            for (int k = 0; k < 64; ++k) out += words[random() % words.size()] + ' ';
        }
    }
    out.resize(CONTENT);
    return out;
}

// "KAY", one streaming frame (no content size, window log 27) and 16 bytes
// after it, as the packer lays out the attached data.
const std::string& attached() {
    static const std::string data = [] {
        std::string content = make_content();
        ZSTD_CCtx* c = ZSTD_createCCtx();
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
        ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 27);
        std::string out = "KAY";
        out.resize(3 + ZSTD_compressBound(content.size()));
        ZSTD_outBuffer o{out.data() + 3, out.size() - 3, 0};
        ZSTD_inBuffer in{content.data(), 0, 0};
        ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);  // fixes the frame: size unknown
        in.size = content.size();
        while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) != 0) {
        }
        ZSTD_freeCCtx(c);
        out.resize(3 + o.pos);
        out += std::string(16, '\0');
        std::printf("frame: %zu bytes for %zu bytes of content (ratio %.2f)\n", o.pos,
                    content.size(), double(content.size()) / double(o.pos));
        return out;
    }();
    return data;
}

std::uint8_t copy_buffer[COPY_CHUNK];

void stream_reader(benchmark::State& state) {
    const std::string& data = attached();
    build_config.attached_data = reinterpret_cast<const std::uint8_t*>(data.data());
    build_config.input_length = data.size() - 3;
    for (auto _ : state) {
        open_attached_data();
        for (std::size_t left = CONTENT; left > 0;) {
            std::size_t k = left < COPY_CHUNK ? left : COPY_CHUNK;
            stream_read(copy_buffer, k);
            benchmark::DoNotOptimize(copy_buffer);
            left -= k;
        }
        close_attached_data();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(CONTENT));
}

void bare_zstd(benchmark::State& state) {
    const std::string& data = attached();
    std::vector<std::uint8_t> window(STREAM_WINDOW);
    std::size_t total = 0;
    for (auto _ : state) {
        ZSTD_DStream* d = ZSTD_createDStream();
        ZSTD_inBuffer in{data.data() + 3, data.size() - 3 - 16, 0};
        total = 0;
        for (;;) {
            ZSTD_outBuffer out{window.data(), window.size(), 0};
            std::size_t r = ZSTD_decompressStream(d, &out, &in);
            if (ZSTD_isError(r)) {
                state.SkipWithError(ZSTD_getErrorName(r));
                break;
            }
            benchmark::DoNotOptimize(window.data());
            total += out.pos;
            if (r == 0) break;
        }
        ZSTD_freeDStream(d);
    }
    if (total != CONTENT) state.SkipWithError("frame did not decode to its content");
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(CONTENT));
}

BENCHMARK(stream_reader)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(bare_zstd)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}
    std::map<std::string, double> rate;  // name -> bytes per second (median when repeated)

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& r : runs) {
            if (r.error_occurred) continue;
            bool aggregate = r.run_type == Run::RT_Aggregate;
            if (aggregate && r.aggregate_name != "median") continue;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            std::string key = r.run_name.function_name;
            if (aggregate || !rate.count(key)) rate[key] = it->second.value;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    attached();
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double reader = reporter.rate["stream_reader"], bare = reporter.rate["bare_zstd"];
    if (reader > 0 && bare > 0)
        std::printf("\nstream_read drain %.3f GB/s, bare ZSTD_decompressStream %.3f GB/s, "
                    "ratio %.3f\n", reader / 1e9, bare / 1e9, reader / bare);
    return 0;
}
