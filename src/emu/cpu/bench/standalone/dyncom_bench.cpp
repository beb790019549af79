// Guest instructions per second of the dyncom interpreter beside the Dynarmic
// backend on the same guest programs; for the Thumb loop programs also dyncom
// with its loop acceleration off, and the guest's copy rate beside the host's
// memcpy. Usage: tavrin_cpu_dyncom_bench [seconds per figure]
#include <cpu/arm_factory.h>
#include <cpu/dyncom/dyncom_core.h>

#include "harness/corvane_programs.h"
#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

using clock_type = std::chrono::steady_clock;

// Bottom-tested Thumb fill and copy loops over 32 KiB, the shapes the loop
// accelerator takes, 40 times over: a word memset, a word memcpy and a byte
// memcpy of 4 KiB. Exits with a byte of the copy.
const char *const bulk_program = R"(
    .syntax unified
    .section .text.start
    .arm
    .global _start
_start:
    adr     r0, main + 1
    bx      r0
    .thumb
    .thumb_func
main:
    movs    r6, #40
1:  ldr     r0, =buf_a
    ldr     r1, =0x5A5AC3C3
    adds    r1, r1, r6
    ldr     r2, =8192
2:  str     r1, [r0]
    adds    r0, r0, #4
    subs    r2, r2, #1
    bne     2b
    ldr     r0, =buf_b
    ldr     r1, =buf_a
    ldr     r2, =8192
3:  ldr     r3, [r1]
    str     r3, [r0]
    adds    r1, r1, #4
    adds    r0, r0, #4
    subs    r2, r2, #1
    bne     3b
    ldr     r0, =buf_a
    ldr     r1, =buf_b
    adds    r1, r1, #1
    ldr     r2, =4096
4:  ldrb    r3, [r1]
    strb    r3, [r0]
    adds    r1, r1, #1
    adds    r0, r0, #1
    subs    r2, r2, #1
    bne     4b
    subs    r6, r6, #1
    bne     1b
    ldr     r1, =buf_a
    ldrb    r0, [r1, #5]
    movs    r7, #1
    svc     #0
    .ltorg
    .bss
    .balign 4096
buf_a:  .space 32768
buf_b:  .space 32768
)";

// Bytes each pass of a program copies with its memcpy loops, and the size of
// one copy, for the host's memcpy at the same size.
struct copies {
    u64 bytes_per_pass;
    std::size_t chunk;
};

struct program {
    const char *name;
    std::string path;
    bool thumb_loops;
    std::optional<copies> copy;
};

struct outcome {
    u64 instructions = 0;
    u64 passes = 0;
    double seconds = 0;
    std::string output;
    std::optional<u32> exit_code;

    double best = 0; // the fastest pass: a busy machine slows some passes, never speeds one

    double per_second() const {
        return best > 0 && passes ? static_cast<double>(instructions) / static_cast<double>(passes) / best : 0;
    }
};

struct machine {
    std::unique_ptr<exclusive_monitor> monitor;
    std::unique_ptr<core> cpu;
    test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};

    // The Dynarmic backend from the factory, or dyncom with its loop
    // acceleration on or off.
    machine(arm_emulator_type type, bool acceleration) {
        monitor = create_exclusive_monitor(type, 1);
        if (type == arm_emulator_dyncom) {
            cpu = std::make_unique<dyncom_core>(monitor.get(), 12, acceleration);
        } else {
            cpu = create_core(monitor.get(), type);
        }
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = true;
    }
};

// One pass from the ELF's entry to its exit call, on fresh memory contents;
// the engine keeps what it has built.
std::optional<outcome> run_once(machine &m, const std::string &path) {
    std::memset(m.mem.data(), 0, m.mem.size());
    m.mem.exit_code.reset();
    m.mem.output.clear();
    m.mem.svcs.clear();
    m.mem.exceptions.clear();
    if (!test::start_guest(*m.cpu, m.mem, path)) {
        return std::nullopt;
    }
    const auto begin = clock_type::now();
    const auto result = test::run_guest(*m.cpu, m.mem, 1000000, 1ull << 40);
    outcome o;
    o.seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    o.instructions = result.instructions;
    o.output = result.output;
    o.exit_code = result.exit_code;
    if (!o.exit_code) {
        return std::nullopt;
    }
    return o;
}

struct engine {
    arm_emulator_type type;
    bool acceleration;
};

// A warm-up pass on each engine, then one pass on each in turn until every
// one has spent `budget` seconds: the engines share the machine's load, so
// their ratios hold on a busy machine too. Empty for an engine whose passes
// did not all end as its first did.
std::vector<std::optional<outcome>> measure_together(
    const std::vector<engine> &engines, const program &p, double budget) {
    std::vector<std::unique_ptr<machine>> machines;
    std::vector<std::optional<outcome>> totals(engines.size());
    for (std::size_t i = 0; i < engines.size(); i++) {
        machines.push_back(std::make_unique<machine>(engines[i].type, engines[i].acceleration));
        // With an address space named, the context loaded at each pass's
        // start keeps the translated blocks.
        machines[i]->cpu->set_asid(1);
        if (auto first = run_once(*machines[i], p.path)) {
            totals[i] = outcome{};
            totals[i]->output = first->output;
            totals[i]->exit_code = first->exit_code;
        }
    }
    for (bool more = true; more;) {
        more = false;
        for (std::size_t i = 0; i < engines.size(); i++) {
            auto &total = totals[i];
            if (!total || (total->passes && total->seconds >= budget)) {
                continue;
            }
            const auto o = run_once(*machines[i], p.path);
            if (!o || o->output != total->output || o->exit_code != total->exit_code) {
                total.reset();
                continue;
            }
            total->instructions += o->instructions;
            total->seconds += o->seconds;
            total->best = total->passes ? std::min(total->best, o->seconds) : o->seconds;
            total->passes++;
            more = true;
        }
    }
    return totals;
}

// Host memcpy bytes per second at `chunk` bytes a copy.
double host_memcpy_rate(std::size_t chunk, double budget) {
    std::vector<u8> from(chunk, 0x5A), to(chunk);
    u64 bytes = 0;
    const auto begin = clock_type::now();
    double seconds = 0;
    do {
        for (int i = 0; i < 256; i++) {
            std::memcpy(to.data(), from.data(), chunk);
            // Keeps the copies from being merged or dropped.
            asm volatile("" : : "r"(to.data()), "r"(from.data()) : "memory");
        }
        bytes += 256 * chunk;
        seconds = std::chrono::duration<double>(clock_type::now() - begin).count();
    } while (seconds < budget);
    return static_cast<double>(bytes) / seconds;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

} // namespace

int main(int argc, char **argv) {
    const double budget = argc > 1 ? std::max(0.01, std::atof(argv[1])) : 0.5;

    const std::vector<program> programs = {
        {"C kernel (ARM)", test::guest_program_path("kernel_bench.elf"), false, std::nullopt},
        {"CRC/sort/matrix ARM", test::guest_program_path("hot_paths_arm.elf"), false, std::nullopt},
        {"CRC/sort/matrix Thumb", test::guest_program_path("hot_paths_thumb.elf"), false, std::nullopt},
        // memcpy of 64 and 11 bytes
        {"Thumb memset/memcpy", test::guest_program_path("thumb_mem.elf"), true, copies{75, 64}},
        // 32 KiB by words and 4 KiB by bytes, 40 times
        {"Thumb bulk 32 KiB", test::build_program("dyncom_bulk", bulk_program), true, copies{40 * (32768 + 4096), 32768}},
        {"Thumb loops", test::build_program("thumb_loops", test::thumb_loops_program), true, std::nullopt},
    };

    std::printf("Guest instructions per second, steady state: the best of %.2f s of passes after a warm-up one,\n"
                "the engines of a row taking turns\n",
        budget);
    std::printf("%-22s %12s %10s %10s %8s %10s %8s %12s %9s\n", "program", "instr/pass", "dyncom", "Dynarmic", "dc/D",
        "accel off", "on/off", "copy MB/s", "/memcpy");

    int status = 0;
    for (const program &p : programs) {
        if (p.path.empty()) {
            std::printf("%-22s could not be built\n", p.name);
            status = 1;
            continue;
        }
        std::vector<engine> engines = {{arm_emulator_dynarmic, true}, {arm_emulator_dyncom, true}};
        if (p.thumb_loops) {
            engines.push_back({arm_emulator_dyncom, false});
        }
        auto measured = measure_together(engines, p, budget);
        const auto &dyn = measured[0];
        const auto &on = measured[1];
        const std::optional<outcome> off = p.thumb_loops ? measured[2] : std::nullopt;
        if (!dyn || !on || (p.thumb_loops && !off)) {
            std::printf("%-22s did not run to its exit on every engine\n", p.name);
            status = 1;
            continue;
        }
        bool agree = on->output == dyn->output && on->exit_code == dyn->exit_code;
        std::printf("%-22s %12llu %8.1f M %8.1f M %8.3g", p.name,
            static_cast<unsigned long long>(on->instructions / on->passes), on->per_second() / 1e6,
            dyn->per_second() / 1e6, ratio(on->per_second(), dyn->per_second()));
        if (off) {
            agree = agree && off->output == dyn->output && off->exit_code == dyn->exit_code;
            // Guest instructions are the same with and without acceleration,
            // so the rate ratio is the speed-up.
            std::printf(" %8.1f M %8.3g", off->per_second() / 1e6, ratio(on->per_second(), off->per_second()));
        } else {
            std::printf(" %10s %8s", "-", "-");
        }
        if (p.copy) {
            const double guest_rate = static_cast<double>(p.copy->bytes_per_pass * on->passes) / on->seconds;
            const double host_rate = host_memcpy_rate(p.copy->chunk, budget / 4);
            std::printf(" %12.1f %9.3g", guest_rate / 1e6, ratio(guest_rate, host_rate));
        }
        std::printf("%s\n", agree ? "" : "  (results differ from Dynarmic!)");
        std::fflush(stdout);
        if (!agree) {
            status = 1;
        }
    }
    std::printf("\ndc/D = dyncom / Dynarmic; on/off = loop acceleration on / off; copy MB/s = bytes the program's\n"
                "memcpy loops move per second of its whole run on dyncom, /memcpy = that over the host's memcpy\n"
                "at the size of one copy.\n");
    return status;
}
