// An unpredictable register move reported again and again: the first report
// of a word decodes it, later ones run the kept handler.
#include "support/harness.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code = 0x10000;

struct bench_kernel {
    test::kernel_harness h;
    thread *thr;

    bench_kernel() {
        thr = h.make_thread(h.make_process("bench"), "worker");
        h.run_as(thr);
        // Made on the first report; not what is measured.
        h.mem.set_word(code, 0xE1A0000F);
        // The priming word is mov r0, pc. Its rm is 15, which distinct_moves leaves out, so
        // priming uses up none of the words bm_first_report times.
        h.kern->cpu_exception_handler(&h.core, arm::exception_type::unpredictable, code);
    }
    void report(u32 word) {
        // Word and pc are set again for each report, so a call does not depend on what the last
        // one left there. Both benchmarks carry this cost in their timed loops.
        h.mem.set_word(code, word);
        h.core.set_pc(code);
        benchmark::DoNotOptimize(h.kern->cpu_exception_handler(&h.core, arm::exception_type::unpredictable, code));
    }
};

// Every "mov<cond> rd, rm" with rd and rm below r15: each is a new word.
std::vector<u32> distinct_moves() {
    std::vector<u32> out;
    for (u32 cond = 0; cond < 15; ++cond) {
        for (u32 rd = 0; rd < 15; ++rd) {
            for (u32 rm = 0; rm < 15; ++rm) {
                // 14 values of rm remain for each rd, so the list has 15 * 15 * 14 = 3150 words.
                // Condition 14 with rd 0 and rm 1 gives 0xE1A00001, the word bm_repeated_report
                // uses.
                if (rd != rm) {
                    out.push_back((cond << 28) | 0x01A00000 | (rd << 12) | rm);
                }
            }
        }
    }
    return out;
}

void bm_first_report(benchmark::State &state) {
    static const std::vector<u32> words = distinct_moves();
    auto k = std::make_unique<bench_kernel>();
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == words.size()) {
            state.PauseTiming();
            // A word is new only to a kernel that has not met it, so the list restarts on a fresh
            // one, built off the clock.
            k = std::make_unique<bench_kernel>();
            next = 0;
            state.ResumeTiming();
        }
        k->report(words[next++]);
    }
}

void bm_repeated_report(benchmark::State &state) {
    bench_kernel k;
    // Decoded here, ahead of the loop, so that each timed call is a repeat.
    k.report(0xE1A00001);
    for (auto _ : state) {
        k.report(0xE1A00001);
    }
}

BENCHMARK(bm_first_report);
BENCHMARK(bm_repeated_report);

class time_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ns;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (!run.error_occurred) {
                // Neither benchmark sets a time unit, so this is in the library's default,
                // nanoseconds.
                ns[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    time_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // operator[] yields 0 for a benchmark that was filtered out or failed; the test below then
    // skips the line and its division.
    const double first = reporter.ns["bm_first_report"], repeated = reporter.ns["bm_repeated_report"];
    if (first > 0 && repeated > 0) {
        std::printf("unpredictable move: first report %.0f ns, repeated %.0f ns, ratio %.2f\n", first, repeated,
                    first / repeated);
    }
    benchmark::Shutdown();
    return 0;
}
