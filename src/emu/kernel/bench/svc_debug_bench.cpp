// hle_dispatch_2 through its table entry (argument bridge, PC read, trampoline
// word through the bounded copy, the dispatcher hook) to a dispatch function
// that does nothing, against a direct std::function call of the same stub.
#include "support/harness.h"

#include <kernel/svc/handlers.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// Times a kernel call from its handler table entry down to a small counting stub, and compares
// that with calling the stub itself. One world object holds a test kernel, a few words of guest
// code and the stub; the kernel's resolve hook forwards to that same stub, so both sides end in
// identical work. Two benchmarks time one side each, and a third alternates them in batches to
// report nanoseconds per call and their ratio.
constexpr address trampoline = 0x14000;
constexpr u32 dispatch_number = 0x1000;

struct dispatch_world {
    test::kernel_harness h{12};
    u64 reached = 0;
    std::function<void(u32)> stub;
    const hle::epoc_import_func *entry = nullptr;

    dispatch_world() {
        process *pr = h.make_process("P");
        pr->increase_access_count();
        thread *thr = h.make_thread(pr, "Main");
        thr->increase_access_count();
        h.run_as(thr);
        // An SVC instruction, then `bx lr`, then the dispatch number as plain data; the stub
        // counts a call only if it receives that third word.
        h.mem.set_word(trampoline, 0xEF000000u | 0xC10001u);
        h.mem.set_word(trampoline + 4, 0xE12FFF1Eu);
        h.mem.set_word(trampoline + 8, dispatch_number);
        // This lambda and the hook below capture `this`, so the world must not be copied or moved
        // once built.
        stub = [this](u32 number) {
            reached += number == dispatch_number;
            benchmark::DoNotOptimize(number);
        };
        h.kern->neighbours().dispatcher_do_resolve = [this](u32 number) { stub(number); };
        entry = &epoc::svc::all_handlers().at("hle_dispatch_2");
    }

    void dispatch() {
        // The word after the SVC, where the PC stands once the call is taken; set anew so that
        // each dispatch starts alike.
        h.core.set_pc(trampoline + 4);
        entry->func(h.kern.get(), h.kern->crr_process(), &h.core);
    }
};

void bm_hle_dispatch_2(benchmark::State &state) {
    dispatch_world w;
    for (auto _ : state) {
        w.dispatch();
    }
    // Any shortfall means some timed calls ended early or carried another number.
    if (w.reached != static_cast<u64>(state.iterations())) {
        state.SkipWithError("the dispatch function was not reached");
    }
}

void bm_direct_std_function(benchmark::State &state) {
    dispatch_world w;
    for (auto _ : state) {
        w.stub(dispatch_number);
        benchmark::ClobberMemory();
    }
}

// Both in one run, so the ratio comes from one machine state.
void bm_hle_dispatch_2_ratio(benchmark::State &state) {
    using clock = std::chrono::steady_clock;
    // Spreads the three clock reads of an iteration over 2,000 calls. With 10 iterations each side
    // makes 10,000 calls, so 400,000 ns in total gives 40 ns per call.
    constexpr int batch = 1000;
    dispatch_world w;
    clock::duration dispatched{}, direct{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < batch; ++i) {
            w.dispatch();
        }
        const auto t1 = clock::now();
        for (int i = 0; i < batch; ++i) {
            w.stub(dispatch_number);
            benchmark::ClobberMemory();
        }
        const auto t2 = clock::now();
        dispatched += t1 - t0;
        direct += t2 - t1;
    }
    const double calls = static_cast<double>(state.iterations()) * batch;
    const double dispatch_ns = std::chrono::duration<double, std::nano>(dispatched).count() / calls;
    const double direct_ns = std::chrono::duration<double, std::nano>(direct).count() / calls;
    state.counters["dispatch_ns"] = dispatch_ns;
    state.counters["direct_ns"] = direct_ns;
    state.counters["ratio"] = direct_ns > 0 ? dispatch_ns / direct_ns : 0;
}

} // namespace

BENCHMARK(bm_hle_dispatch_2);
BENCHMARK(bm_direct_std_function);
BENCHMARK(bm_hle_dispatch_2_ratio);
