// object_next over a process of 1,000 threads: a walk of "*" (one match per
// call, the common loop of user code) and a pattern only the last thread
// matches (the whole list per call). The pattern compile alone shows how much
// of a call a cached pattern would save.
#include "support/harness.h"

#include <common/wildcard.h>
#include <kernel/svc/handle_calls.h>

#include <re2/re2.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr address name_des = 0x11000;
constexpr address record_at = 0x13000;
constexpr int thread_count = 1000;

struct thread_world {
    tavrin::kernel::test::kernel_harness h{12};
    process *pr = nullptr;

    thread_world() {
        pr = h.make_process("P");
        thread *first = nullptr;
        for (int i = 0; i < thread_count; ++i) {
            thread *t = h.make_thread(pr, "T" + std::to_string(i));
            first = first ? first : t;
        }
        h.run_as(first);
    }

    void set_pattern(const std::string &pattern) {
        h.mem.set_word(name_des, (3u << 28) | static_cast<u32>(pattern.size()));
        h.mem.set_word(name_des + 4, 64);
        h.mem.write(name_des + 8, pattern.data(), pattern.size());
    }
};

void bm_object_next_walk_all(benchmark::State &state) {
    thread_world w;
    int start = 0;
    for (auto _ : state) {
        w.set_pattern("*");
        w.h.mem.set_word(record_at, static_cast<u32>(start));
        const int res = epoc::object_next(w.h.kern.get(), 0, name_des, record_at);
        benchmark::DoNotOptimize(res);
        start = res == 0 ? static_cast<int>(w.h.mem.word(record_at) & 0x0FFFFFFF) : 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_object_next_scan_to_last(benchmark::State &state) {
    thread_world w;
    const std::string last = "*::T" + std::to_string(thread_count - 1);
    for (auto _ : state) {
        w.set_pattern(last);
        w.h.mem.set_word(record_at, 0);
        benchmark::DoNotOptimize(epoc::object_next(w.h.kern.get(), 0, name_des, record_at));
    }
    state.SetItemsProcessed(state.iterations());
}

void bm_wildcard_pattern_compile(benchmark::State &state) {
    const std::string pattern = "*";
    for (auto _ : state) {
        const RE2 regex(common::wildcard_to_regex_string(pattern, false));
        benchmark::DoNotOptimize(regex.ok());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(bm_wildcard_pattern_compile);
BENCHMARK(bm_object_next_walk_all);
BENCHMARK(bm_object_next_scan_to_last);
