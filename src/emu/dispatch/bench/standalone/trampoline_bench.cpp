// 10^6 guest glColor4f calls through a trampoline into the dispatch table on
// the Dynarmic backend, against the same loop calling a routine that makes a
// no-op executive call: the ratio is what the trampoline, the number look-up
// and the four-float bridge add to a guest-to-host call.
#include "../../tests/dispatch_world.h"

#include <chrono>
#include <cstdio>

#include "support/counting_new.h"

using namespace tavrin;
using namespace tavrin::dispatch::test;
using tavrin::test::counting_new::allocations;
using tavrin::test::counting_new::counting;

namespace {

struct loop_run {
    double ns_per_call = -1;
    long allocations = 0;
};

constexpr u32 calls = 1000000;
constexpr u32 svc_nothing = 0x102;

// Loads four floats, calls `target` and counts r5 down to 0, then exits.
std::vector<u32> loop_program(u32 target) {
    std::vector<u32> prog;
    load(prog, 5, calls);
    const u32 top = static_cast<u32>(prog.size());
    load(prog, 0, 0x3F800000);
    load(prog, 1, 0x3F000000);
    load(prog, 2, 0x3E800000);
    load(prog, 3, 0x3F800000);
    call(prog, target);
    prog.push_back(0xE2555001); // subs r5, r5, #1
    const u32 here = static_cast<u32>(prog.size());
    prog.push_back(0x1A000000u | ((top - here - 2) & 0xFFFFFF)); // bne top
    prog.push_back(0xEF000000u | svc_exit);
    prog.push_back(0xEAFFFFFE);
    return prog;
}

loop_run run_loop(bool through_table) {
    dispatch_world w;
    if (!w.cpu) {
        return {};
    }
    w.kern->get_lib_manager()->get_svc_table()[svc_nothing] =
        hle::epoc_import_func{[](kernel_system *, kernel::process *, arm::core *) {}, "nothing"};
    u32 target = 0;
    if (through_table) {
        target = w.trampoline(0, 0x1125); // glColor4f
    } else {
        target = trampolines;
        w.put(target, {0xEF000000u | svc_nothing, dispatch::trampoline_return});
    }
    w.put(code_base, loop_program(target));
    allocations.store(0);
    counting.store(true);
    const auto start = std::chrono::steady_clock::now();
    w.run({}, 1 << 20);
    const auto took = std::chrono::steady_clock::now() - start;
    counting.store(false);
    if (w.kern->crr_thread()) {
        return {};
    }
    return {std::chrono::duration<double, std::nano>(took).count() / calls, allocations.load()};
}

// The best of a few runs: the machine's other load only ever adds time. The
// allocations are the fewest seen, as translation work varies between runs.
loop_run best_run(bool through_table) {
    loop_run best;
    for (int i = 0; i < 5; ++i) {
        const loop_run r = run_loop(through_table);
        if (r.ns_per_call <= 0) {
            continue;
        }
        if (best.ns_per_call < 0 || r.ns_per_call < best.ns_per_call) {
            best.ns_per_call = r.ns_per_call;
        }
        if (best.allocations == 0 || r.allocations < best.allocations) {
            best.allocations = r.allocations;
        }
    }
    return best;
}

} // namespace

int main() {
    const loop_run base = best_run(false);
    const loop_run table = best_run(true);
    if (base.ns_per_call <= 0 || table.ns_per_call <= 0) {
        std::printf("trampoline dispatch: the Dynarmic backend could not run the loop\n");
        return 1;
    }
    std::printf("trampoline dispatch: %.1f ns per glColor4f call, %.1f ns per no-op executive call, ratio %.2f "
                "(aim: at most 1.5)\n",
                table.ns_per_call, base.ns_per_call, table.ns_per_call / base.ns_per_call);
    // Set-up and translation allocate a fixed amount; anything near one per
    // call would show as hundreds of thousands here.
    std::printf("trampoline dispatch: %ld allocations in %u glColor4f calls, %ld in as many executive calls "
                "(%.6f per call; aim: none per call)\n",
                table.allocations, calls, base.allocations,
                static_cast<double>(table.allocations - base.allocations) / calls);
    return 0;
}
