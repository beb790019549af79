// The instruction-memory barrier call on the Dynarmic backend over 4 KiB and
// 64 KiB, against the JIT's own discard of the same range called directly.
// The ratios are printed by the kernel benchmarks' main.
#include "support/harness.h"

#include "bench_ratios.h"

#include <kernel/scheduler.h>
#include <kernel/svc/memory_calls.h>

#include <cpu/arm_factory.h>
#include <cpu/exclusive_monitor.h>

#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <string>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

// Compares the kernel's barrier function with the core method of the same name, on one shared
// world of a JIT core, a kernel and mapped guest memory. Static initialisation registers the
// benchmarks and the pairs of names whose times are to be compared, while the world is built only
// when a benchmark first asks for it. If no core can be created, the world stays without a kernel
// and both benchmarks skip with an error.
constexpr address code = 0x20000;

// A Dynarmic core under a kernel with one current thread, the range mapped.
struct barrier_world {
    // The kernel is given raw pointers to the settings, timer, core and memory, so they are
    // declared before it and destroyed after it.
    config::state settings;
    ntimer timing{484000000};
    test::flat_guest_memory mem;
    std::unique_ptr<arm::exclusive_monitor> monitor;
    std::unique_ptr<arm::core> cpu;
    std::unique_ptr<kernel_system> kern;

    barrier_world() {
        monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
        cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
        if (!cpu) {
            // Leaves `kern` null, which the destructor tolerates and the benchmarks must check
            // for.
            return;
        }
        // 0x10000 is 65,536 bytes, exactly the largest range benchmarked; a larger Arg needs a
        // larger mapping.
        mem.map(code, 0x10000);
        kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&mem);
        kern->set_epoc_version(12);
        auto *pr = kern->create<process>(&mem, "bench", u"", u"");
        auto *thr = kern->create<thread>(&mem, &timing, pr, access_type::local_access, "main", code, 0x1000, 0, 0,
                                         false, 0, 0, 0);
        auto *sched = kern->get_thread_scheduler();
        sched->dewait(thr);
        sched->switch_context(sched->current_thread(), thr);
    }
    ~barrier_world() {
        // The timer stops while the kernel it was passed to still exists.
        timing.stop();
        kern.reset();
    }
};

barrier_world &world() {
    static barrier_world w;
    return w;
}

void bm_imb_range_call(benchmark::State &state) {
    barrier_world &w = world();
    // The core is tested first because without it `kern` is null and must not be dereferenced.
    if (!w.cpu || !w.kern->crr_process()) {
        state.SkipWithError("no Dynarmic backend");
        return;
    }
    const auto size = static_cast<u32>(state.range(0));
    for (auto _ : state) {
        epoc::imb_range(w.kern.get(), code, size);
        benchmark::ClobberMemory();
    }
}

void bm_dynarmic_invalidate_range(benchmark::State &state) {
    barrier_world &w = world();
    if (!w.cpu) {
        state.SkipWithError("no Dynarmic backend");
        return;
    }
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        w.cpu->imb_range(code, size);
        benchmark::ClobberMemory();
    }
}

[[maybe_unused]] const int ratios = [] {
    // Kept for the program's life: the lines point into them.
    static std::deque<std::string> texts;
    // These sizes must match the Arg values below, since Google Benchmark names a run by function
    // and argument, as in bm_imb_range_call/4096.
    for (const char *size : {"4096", "65536"}) {
        texts.push_back(std::string("bm_imb_range_call/") + size);
        // A deque's push_back leaves existing elements in place, so this pointer survives the
        // later ones; a vector could move the strings and leave it dangling.
        const char *measured = texts.back().c_str();
        texts.push_back(std::string("bm_dynarmic_invalidate_range/") + size);
        const char *baseline = texts.back().c_str();
        texts.push_back(std::string("imb_range over ") + size +
                        " bytes on Dynarmic: %.1f ns, %.2f x Dynarmic's own cache invalidation of the range\n");
        add_bench_ratio({measured, baseline, texts.back().c_str()});
    }
    return 0;
}();

} // namespace

BENCHMARK(bm_imb_range_call)->Arg(4096)->Arg(65536);
BENCHMARK(bm_dynarmic_invalidate_range)->Arg(4096)->Arg(65536);
