// Multi-bitmap decoding, the buffered and the stream route, each printed as a
// ratio to memcpy of the same decoded bytes measured in the same run.
#include <loader/mbm.h>

#include "support/mbm_builder.h"

#include <common/buffer.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
namespace mb = tavrin::test::mbm;

namespace {

// Photo-like 16-bit pixels, mostly noise with flat stretches, so that the
// 6 MiB sample stores more than the 5 MiB where the stream route begins.
struct sample {
    // The decoded bytes: what the decoder must produce and what memcpy copies.
    mb::bytes pixels;
    mb::bytes file;
};

// Makes each size once and keeps it, so decoding and memcpy work on the same bytes. References
// into the map stay valid when another size is added.
const sample &make_sample(u64 mib) {
    static std::map<u64, sample> made;
    auto &s = made[mib];
    if (s.file.empty()) {
        s.pixels.resize(mib << 20);
        u32 x = 99;
        for (u64 i = 0; i < s.pixels.size(); i += 2) {
            // A fixed seed and unsigned wrap-around give the same pixels in every run; the better
            // mixed upper 16 bits are used.
            x = x * 1103515245u + 12345u;
            // Of every eight 512-byte blocks the first is flat and seven are noise. At 6 MiB that
            // is 5.25 MiB of noise, which hardly compresses and so keeps the stored size above 5
            // MiB.
            const u16 v = ((i / 512) % 8 != 0) ? static_cast<u16>(x >> 16) : static_cast<u16>(i / 4096);
            s.pixels[i] = static_cast<u8>(v);
            s.pixels[i + 1] = static_cast<u8>(v >> 8);
        }
        mb::bitmap b;
        b.width = 1024;
        // A row is 1024 pixels of 2 bytes, so 1 MiB gives 512 rows and 6 MiB gives 3072.
        b.height = static_cast<u32>(s.pixels.size() / 2048);
        b.bpp = 16;
        b.compression = 3;
        b.stored = mb::compress(16, s.pixels);
        s.file = mb::file_form({b});
        std::printf("%llu MiB sample: %llu bytes stored\n", static_cast<unsigned long long>(mib),
            static_cast<unsigned long long>(b.stored.size()));
    }
    return s;
}

void bm_decode(benchmark::State &state, u64 mib) {
    const sample &s = make_sample(mib);
    common::ro_buf_stream stream(s.file.data(), s.file.size());
    loader::mbm_file mbm(&stream);
    // Headers are read once, outside the timed loop, so only the decoding of the bitmap is
    // measured.
    if (!mbm.do_read_headers()) {
        state.SkipWithError("the sample file was refused");
        return;
    }
    std::vector<u8> out(s.pixels.size());
    for (auto _ : state) {
        // Set anew for each pass, so nothing a call does to it carries over.
        u64 size = out.size();
        mbm.read_single_bitmap(0, out.data(), size);
        benchmark::DoNotOptimize(out.data());
    }
    // Checked after the loop so that it costs no measured time. A mismatch marks the run as
    // failed, which also keeps it out of the ratios.
    if (out != s.pixels) {
        state.SkipWithError("decoded bytes differ from the source");
    }
    // Counts decoded bytes, not stored ones, to be comparable with memcpy.
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * out.size()));
}

void bm_memcpy(benchmark::State &state, u64 mib) {
    const sample &s = make_sample(mib);
    std::vector<u8> out(s.pixels.size());
    for (auto _ : state) {
        std::memcpy(out.data(), s.pixels.data(), out.size());
        benchmark::DoNotOptimize(out.data());
        // Makes the copied bytes count as read, so the compiler can't drop the copy.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<s64>(state.iterations() * out.size()));
}

// Keeps each benchmark's time per iteration while printing as usual.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            // Leaves out aggregates such as means, and failed runs, whose times say nothing.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
                // The accumulated time covers all iterations, hence the division. A repetition
                // under the same name replaces the one before.
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        // Without this call the usual table would not be printed.
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    // The last argument is the sample size in MiB. The names must match those in the pairs below,
    // or a ratio is silently left out.
    benchmark::RegisterBenchmark("mbm_decode_buffered_1MiB", bm_decode, 1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("memcpy_1MiB", bm_memcpy, 1)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("mbm_decode_stream_6MiB", bm_decode, 6)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("memcpy_6MiB", bm_memcpy, 6)->Unit(benchmark::kMicrosecond);

    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const struct {
        const char *subject;
        const char *peer;
        const char *label;
    } pairs[] = {
        {"mbm_decode_buffered_1MiB", "memcpy_1MiB", "MBM decoding, buffered route, 16 bpp, vs memcpy"},
        {"mbm_decode_stream_6MiB", "memcpy_6MiB", "MBM decoding, stream route, 16 bpp, vs memcpy"},
    };
    std::printf("\nThroughput ratios (subject / peer, same decoded bytes, same run):\n");
    for (const auto &p : pairs) {
        const auto s = reporter.seconds.find(p.subject);
        const auto q = reporter.seconds.find(p.peer);
        // A failed run is missing here as well, and a time of zero must not become a divisor.
        if (s == reporter.seconds.end() || q == reporter.seconds.end() || s->second <= 0) {
            continue; // filtered out
        }
        // Throughput is the inverse of time, so the peer's time goes on top: memcpy at 50 us
        // against decoding at 400 us gives 0.125.
        std::printf("  %-50s %8.3f\n", p.label, q->second / s->second);
    }
    return 0;
}
