// The bitmap cache's content hash over bitmaps of 176 x 208, 640 x 360 and
// 1024 x 1024 at 32 bits a pixel, against XXH3_64bits over the same bytes.
// The throughput ratio (hash MB/s over XXH3 MB/s) is printed per size at the
// end, from rounds of both interleaved (aim: at least 0.8).

#include "paired_ratio.h"

#include <services/window/bitmap_cache.h>

#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

struct hashed_bitmap {
    epoc::bitwise_bitmap record;
    std::vector<u8> pixels;
    epoc::bitmap_memory mem;

    hashed_bitmap(u32 width, u32 height) {
        pixels.resize(static_cast<std::size_t>(width) * height * 4);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            pixels[i] = static_cast<u8>(i * 131 + (i >> 9));
        }
        record.uid = epoc::bitmap_uid;
        record.byte_width = width * 4;
        record.header.header_len = loader::sbm_header::size;
        record.header.bitmap_size = static_cast<u32>(pixels.size()) + loader::sbm_header::size;
        record.header.width = width;
        record.header.height = height;
        record.header.bit_per_pixels = 32;
        mem.object = &record;
        mem.fields = record;
        mem.data = pixels.data();
        mem.data_size = pixels.size();
    }
};

const std::vector<std::pair<u32, u32>> sizes = {{176, 208}, {640, 360}, {1024, 1024}};

void bm_cache_hash(benchmark::State &state) {
    const auto [w, h] = sizes[static_cast<std::size_t>(state.range(0))];
    hashed_bitmap b(w, h);
    for (auto _ : state) {
        benchmark::DoNotOptimize(epoc::bitmap_cache::hash_bitwise_bitmap(b.mem));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(b.pixels.size()));
}

void bm_xxh3(benchmark::State &state) {
    const auto [w, h] = sizes[static_cast<std::size_t>(state.range(0))];
    hashed_bitmap b(w, h);
    for (auto _ : state) {
        benchmark::DoNotOptimize(XXH3_64bits(b.pixels.data(), b.pixels.size()));
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations()) * static_cast<s64>(b.pixels.size()));
}

BENCHMARK(bm_cache_hash)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_xxh3)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (!r.error_occurred) {
                ns[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (!reporter.ns.count("bm_cache_hash/" + std::to_string(i)) ||
            !reporter.ns.count("bm_xxh3/" + std::to_string(i))) {
            continue;
        }
        // Both over the same bytes, in interleaved rounds: the runs above
        // each meet their own load. Same bytes, so the MB/s ratio is the
        // inverse time ratio.
        hashed_bitmap b(sizes[i].first, sizes[i].second);
        u64 sink = 0;
        const double time_ratio = tavrin::bench::paired_time_ratio(
            [&] { sink += epoc::bitmap_cache::hash_bitwise_bitmap(b.mem); },
            [&] { sink += XXH3_64bits(b.pixels.data(), b.pixels.size()); });
        benchmark::DoNotOptimize(sink);
        std::printf("bitmap cache hash of %u x %u x 4: MB/s / XXH3_64bits MB/s = %.2f, median of interleaved rounds "
                    "(aim: at least 0.8)\n",
            sizes[i].first, sizes[i].second, 1.0 / time_ratio);
    }
    benchmark::Shutdown();
    return 0;
}
