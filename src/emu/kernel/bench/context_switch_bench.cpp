// A context switch between threads of two processes, against copying 83 words
// and flushing a 512-entry table. This file also holds the main of the
// kernel's benchmarks, which prints every ratio from the one run.
//
// The baseline used to copy into a local the loop never read and to fill a
// local table the compiler turned into a plain store loop, while the core's
// flush went through the library's memset: the copy was optimised away and
// the two sides did different work, so the switch came out cheaper than its
// own parts. Both sides now do their copy and flush through the same
// out-of-line routines on memory the compiler must assume is read.
#include "support/harness.h"

#include "bench_ratios.h"

#include <benchmark/benchmark.h>

#include <iterator>
#include <vector>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// One entry of a software TLB as the JIT keeps it.
struct tlb_entry {
    u32 tag = 0xFFFFFFFF;
    u8 *host = nullptr;
};

using tlb_table = std::array<tlb_entry, 512>;

[[gnu::noinline]] void copy_context(arm::core::thread_context &dst, const arm::core::thread_context &src) {
    dst = src;
    benchmark::ClobberMemory();
}

[[gnu::noinline]] void flush_table(tlb_table &table) {
    for (tlb_entry &e : table) {
        e.tag = 0xFFFFFFFF;
        e.host = nullptr;
    }
    benchmark::ClobberMemory();
}

// A core whose context and TLB operations cost what a real backend's do at
// least: the 83-word copies and the 512-entry flush.
class costed_core : public test::mock_core {
    thread_context ctx_{};
    tlb_table tlb_{};

public:
    u64 space_changes = 0;

    void save_context(thread_context &c) override { copy_context(c, ctx_); }
    void load_context(const thread_context &c) override { copy_context(ctx_, c); }
    void flush_tlb() override { flush_table(tlb_); }
    void set_asid(u32) override { ++space_changes; }
};

struct switch_world {
    ntimer timing{484000000};
    costed_core core;
    config::state settings;
    kernel_system kern{&timing, &core, &settings};
    thread_scheduler *sched = nullptr;

    switch_world() {
        auto *p1 = kern.create<process>(nullptr, "A", u"", u"");
        auto *p2 = kern.create<process>(nullptr, "B", u"", u"");
        auto *a = kern.create<thread>(nullptr, &timing, p1, access_type::local_access, "a", 0, 0x1000, 0, 0, true, 0,
                                      0, 0);
        auto *b = kern.create<thread>(nullptr, &timing, p2, access_type::local_access, "b", 0, 0x1000, 0, 0, true, 0,
                                      0, 0);
        sched = kern.get_thread_scheduler();
        a->resume();
        sched->reschedule();
        b->resume();
    }
};

void bm_copy_83_words_and_flush_512_entries(benchmark::State &state) {
    arm::core::thread_context src{}, dst{};
    tlb_table table{};
    for (auto _ : state) {
        src.cpu_registers[0]++;
        copy_context(dst, src);
        flush_table(table);
        benchmark::DoNotOptimize(dst);
        benchmark::DoNotOptimize(table);
    }
}

void bm_context_switch_between_processes(benchmark::State &state) {
    static switch_world w;
    const u64 changes = w.core.space_changes;
    for (auto _ : state) {
        // The running thread spends its budget; the ring turns to the other
        // process's thread.
        thread *cur = w.sched->current_thread();
        cur->add_ticks(cur->time_slice);
        w.sched->reschedule();
    }
    if (w.core.space_changes - changes != static_cast<u64>(state.iterations())) {
        state.SkipWithError("a reschedule did not switch processes");
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (!r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

using ratio_line = bench_ratio;

// The figures the kernel's benchmarks report, with what each is set against.
const ratio_line ratio_lines[] = {
    {"bm_context_switch_between_processes", "bm_copy_83_words_and_flush_512_entries",
     "context switch between two processes: %.1f ns, %.2f x copying 83 words and flushing a 512-entry table\n"},
    {"bm_svc_round_trip", "bm_mutex_and_function_call",
     "executive call round trip: %.1f ns, %.2f x an uncontended mutex lock and unlock plus a std::function call\n"},
    {"bm_ipc_round_trip", "bm_svc_round_trip",
     "IPC round trip to a host echo server: %.1f ns, %.2f x the executive call round trip\n"},
};

std::vector<bench_ratio> &added_ratios() {
    static std::vector<bench_ratio> lines;
    return lines;
}

} // namespace

int add_bench_ratio(const bench_ratio &line) {
    added_ratios().push_back(line);
    return static_cast<int>(added_ratios().size());
}

BENCHMARK(bm_copy_83_words_and_flush_512_entries);
BENCHMARK(bm_context_switch_between_processes);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto &t = reporter.times;
    std::vector<bench_ratio> lines(std::begin(ratio_lines), std::end(ratio_lines));
    lines.insert(lines.end(), added_ratios().begin(), added_ratios().end());
    for (const bench_ratio &line : lines) {
        if (t.count(line.measured) && t.count(line.baseline) && t[line.baseline] > 0) {
            std::printf(line.text, t[line.measured], t[line.measured] / t[line.baseline]);
        }
    }
    benchmark::Shutdown();
    return 0;
}
