// Snapshot capture and restore bandwidth over a chunk of committed pages,
// against memcpy and memcmp over the same number of bytes.
#include "support/model_kernel.h"

#include <kernel/snapshot.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// 32 MiB, which is 8192 pages of 0x1000 bytes. Each benchmark handles this many bytes per
// iteration, so their rates compare directly.
constexpr std::size_t image_bytes = std::size_t{32} << 20;
constexpr std::size_t page = 0x1000;

// One process with a disconnected chunk whose pages all hold data, the
// event timer paused as a capture needs it.
struct bench_world {
    test::model_kernel k{mem::mem_model_type_multiple};
    chunk *data = nullptr;

    bench_world() {
        process *pr = k.make_process("bench");
        data = k.make_chunk(pr, chunk_type::disconnected, chunk_access::local, 0, 0, image_bytes);
        data->commit(0, image_bytes);
        auto *words = static_cast<u32 *>(data->host_base());
        u32 x = 2463534242u;
        // A xorshift sequence fills the chunk; its seed must not be zero, or it would stay at
        // zero. The OR with 1 touches only the stored word, not the state, and makes every word
        // nonzero, so no page is blank.
        for (std::size_t i = 0; i < image_bytes / 4; ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            words[i] = x | 1;
        }
        k.timing.set_paused(true);
    }

    std::shared_ptr<snapshot> capture() {
        snapshot_error err = snapshot_error::none;
        auto snap = k.kern->capture_snapshot(err);
        // A failed capture ends the program, so callers use the returned snapshot without a null
        // check.
        if (!snap) {
            std::fprintf(stderr, "capture failed: %s\n", snapshot_error_to_string(err));
            std::abort();
        }
        return snap;
    }
};

bench_world &world() {
    // Built on the first call, which the benchmarks make before their timed loops. All of them
    // share this one chunk, so one that changes it must put the contents back.
    static bench_world w;
    return w;
}

std::vector<u8> &buffer(int which) {
    // Both buffers start with the same bytes, and filling them touches their pages up front, so
    // bm_memcpy does not pay for first use of its destination.
    static std::vector<u8> bufs[2] = {std::vector<u8>(image_bytes, 0x5A), std::vector<u8>(image_bytes, 0x5A)};
    return bufs[which];
}

void bm_memcpy(benchmark::State &state) {
    auto &src = buffer(0);
    auto &dst = buffer(1);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), image_bytes);
        // Makes the compiler treat the copied bytes as read, so the memcpy cannot be dropped.
        benchmark::ClobberMemory();
    }
    // This call creates the bytes_per_second counter that rate_reporter looks up; a benchmark
    // without it would get no stored rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// A capture writes into memory it has just allocated; so does this copy.
void bm_memcpy_fresh(benchmark::State &state) {
    auto &src = buffer(0);
    for (auto _ : state) {
        std::vector<u8> dst;
        // Reserving and then inserting writes each byte once. A vector constructed at full size
        // would be zero-filled first and so written twice.
        dst.reserve(image_bytes);
        dst.insert(dst.end(), src.begin(), src.end());
        benchmark::DoNotOptimize(dst.data());
        state.PauseTiming();
        // Swapping with an empty vector frees the storage while the clock is stopped, just as
        // bm_capture drops its snapshot untimed.
        std::vector<u8>().swap(dst);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

void bm_memcmp(benchmark::State &state) {
    auto &a = buffer(0);
    auto &b = buffer(1);
    // With equal contents memcmp has to go through to the last byte; a difference would let it
    // return early.
    std::memcpy(b.data(), a.data(), image_bytes);
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), image_bytes));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

void bm_capture(benchmark::State &state) {
    auto &w = world();
    for (auto _ : state) {
        auto snap = w.capture();
        benchmark::DoNotOptimize(snap.get());
        state.PauseTiming();
        snap.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// Restored right after capture: every page is compared, none written.
void bm_restore_unchanged(benchmark::State &state) {
    auto &w = world();
    // One snapshot serves all iterations. Nothing writes to the chunk between restores, so it
    // keeps matching.
    auto snap = w.capture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(w.k.kern->restore_snapshot(*snap));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// Every page differs in its last word: compared through, then rewritten.
void bm_restore_every_page(benchmark::State &state) {
    auto &w = world();
    auto snap = w.capture();
    auto *bytes = static_cast<u8 *>(w.data->host_base());
    for (auto _ : state) {
        state.PauseTiming();
        // Offsets run 0xFFC, 0x1FFC and so on, one per page. XOR with 0xFF always changes the
        // byte, and since each restore brings back the captured value, the next round differs
        // again; without the restore a second XOR would cancel the first.
        for (std::size_t at = page - 4; at < image_bytes; at += page) {
            bytes[at] ^= 0xFF;
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(w.k.kern->restore_snapshot(*snap));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image_bytes));
}

// The unit changes only how times are shown; the ratios come from bytes per second.
BENCHMARK(bm_memcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_memcpy_fresh)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_memcmp)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_capture)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_restore_unchanged)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_restore_every_page)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's bandwidth for the ratios printed at the end.
class rate_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rates;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (!run.error_occurred && it != run.counters.end()) {
                rates[run.benchmark_name()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A name with no stored rate reads as 0. An iteration of 32 MiB in 4 ms is 8388608000 bytes
    // per second, which prints as 8000 MB/s, so MB here means 1024 * 1024 bytes.
    const auto mbs = [&](const char *name) { return reporter.rates[name] / (1024.0 * 1024.0); };
    const double copy = mbs("bm_memcpy"), fresh = mbs("bm_memcpy_fresh"), compare = mbs("bm_memcmp");
    const double capture = mbs("bm_capture"), unchanged = mbs("bm_restore_unchanged"),
                 every = mbs("bm_restore_every_page");
    // These two are divisors below, so if either benchmark was filtered out or failed, none of the
    // four lines is printed. The fresh copy has its own zero test.
    if (copy > 0 && compare > 0) {
        std::printf("snapshot capture: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f\n", capture, copy, capture / copy);
        std::printf("snapshot capture: %.0f MB/s, memcpy into a new buffer %.0f MB/s, ratio %.2f\n", capture, fresh,
                    fresh > 0 ? capture / fresh : 0.0);
        std::printf("snapshot restore, nothing changed: %.0f MB/s, memcmp %.0f MB/s, ratio %.2f\n", unchanged,
                    compare, unchanged / compare);
        std::printf("snapshot restore, every page changed: %.0f MB/s, memcpy %.0f MB/s, ratio %.2f\n", every, copy,
                    every / copy);
    }
    benchmark::Shutdown();
    return 0;
}
