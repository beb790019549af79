// Guest instructions per second of the Dynarmic backend on the C kernel,
// beside qemu-arm on the same ELF and the same C built for the host.
#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"
#include "harness/guest.h"

#include "../tests/guest/kernel.h"

#include <chrono>
#include <cstdio>
#include <cstring>

using namespace tavrin;
using namespace tavrin::arm;

namespace {
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point t) {
    return std::chrono::duration<double>(clock_type::now() - t).count();
}
} // namespace

int main() {
    const std::string path = test::guest_program_path("kernel_bench.elf");
    double best = 1e30;
    u64 instructions = 0;
    std::string output;
    for (int round = 0; round < 3; round++) {
        auto monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
        auto cpu = create_core(monitor.get(), arm_emulator_dynarmic);
        test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = true;
        if (!test::start_guest(*cpu, mem, path)) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            return 1;
        }
        const auto start = clock_type::now();
        const auto result = test::run_guest(*cpu, mem, 1000000, 1ull << 40);
        const double took = seconds_since(start);
        if (!result.exit_code) {
            std::fprintf(stderr, "the guest program did not exit\n");
            return 1;
        }
        instructions = result.instructions;
        output = result.output;
        best = std::min(best, took);
    }
    const double ips = instructions / best;
    std::printf("dynarmic: %llu guest instructions in %.3f s: %.1f million instructions per second\n",
        static_cast<unsigned long long>(instructions), best, ips / 1e6);

    const auto qemu_start = clock_type::now();
    const auto qemu = test::run_qemu(path);
    const double qemu_took = seconds_since(qemu_start);
    if (qemu.ran && qemu.output == output) {
        std::printf("qemu-arm -cpu arm1176: %.3f s (%.1f million per second); dynarmic / qemu speed: %.2f\n",
            qemu_took, instructions / qemu_took / 1e6, qemu_took / best);
    } else {
        std::printf("qemu-arm: not run or different output\n");
    }

    double native_best = 1e30;
    // The kernel keeps a byte table across calls: only the first result is
    // the guest program's.
    unsigned first = 0;
    for (int round = 0; round < 3; round++) {
        const auto start = clock_type::now();
        volatile unsigned sink = kernel_run(KERNEL_BENCH_ITERATIONS);
        native_best = std::min(native_best, seconds_since(start));
        if (round == 0) {
            first = sink;
        }
    }
    unsigned guest_result = 0;
    std::memcpy(&guest_result, output.data(), std::min<std::size_t>(4, output.size()));
    std::printf("native -O2: %.4f s; dynarmic / native time: %.1f%s\n", native_best, best / native_best,
        first == guest_result ? "" : " (results differ!)");
    return 0;
}
