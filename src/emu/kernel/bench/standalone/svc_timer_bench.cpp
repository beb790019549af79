// Host CPU time per second of wall time while a guest thread on Dynarmic
// spins on tick_count, against the same thread spinning on a NOP loop. The
// busy-poll throttle puts the spinner to sleep until the next tick, so with
// cpu-load-save on the OS thread idles and the ratio should stay far below 1.
//
// Usage: tavrin_kernel_svc_timer_bench [seconds per run]   (default 1)
#include "support/harness.h"

#include <bridge/bridge.h>
#include <kernel/libmanager.h>
#include <kernel/svc/timer_calls.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code_base = 0x10000;
constexpr u32 code_size = 0x40000;
constexpr u32 tick_count_svc = 0x5; // its number on the second generation
constexpr u32 arm_nop = 0xE1A00000; // mov r0, r0
constexpr u32 branch_back = 0xEAFFFFFD; // b to the word before

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct result {
    double cpu_per_wall = 0;
    u64 polls = 0;
};

u64 polls = 0;

u32 counted_tick_count(kernel_system *kern) {
    ++polls;
    return epoc::tick_count(kern);
}

// One guest thread running `body; b body` for the given wall time, through
// the system loop the guest tests use, idling the OS thread when nothing runs.
std::optional<result> run(bool poll_ticks, double seconds) {
    config::state settings;
    settings.cpu_load_save = true;
    ntimer timing{484000000};
    test::flat_guest_memory kmem;
    auto monitor = arm::create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto cpu = arm::create_core(monitor.get(), arm_emulator_dynarmic);
    if (!cpu) {
        return std::nullopt;
    }
    arm::test::flat_memory memory{code_base, code_size};
    memory.attach(*cpu);
    memory.attach(*monitor);
    memory.protect(code_base, code_size, arm::prot_read_write_exec);
    const u32 words[] = {poll_ticks ? (0xEF000000u | tick_count_svc) : arm_nop, branch_back};
    std::memcpy(memory.host(code_base, sizeof(words)), words, sizeof(words));

    std::optional<result> out;
    {
        auto kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(static_cast<int>(epocver::epoc94));
        kern->get_lib_manager()->get_svc_table()[tick_count_svc] =
            hle::epoc_import_func{hle::bridge(&counted_tick_count), "tick_count"};
        auto *pr = kern->create<process>(&kmem, "B", u"", u"");
        pr->priority = 450;
        pr->increase_access_count();
        auto *t = kern->create<thread>(&kmem, &timing, pr, access_type::local_access, "spin", code_base, 0x1000, 0, 0,
                                       false, 0, 0, 0);
        t->ctx.cpu_registers[15] = code_base;
        t->ctx.cpu_registers[13] = code_base + code_size - 0x100;
        t->ctx.cpsr = 0x10;
        t->increase_access_count();
        timing.reset();
        t->resume();

        polls = 0;
        const auto wall0 = std::chrono::steady_clock::now();
        const double cpu0 = process_cpu_seconds();
        auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(); };
        {
            const std::lock_guard<std::mutex> guard(kern->kern_lock);
            kern->get_thread_scheduler()->reschedule();
            while (elapsed() < seconds) {
                thread *crr = kern->crr_thread();
                if (!crr) {
                    // Parks until the wake-up readies the sleeper.
                    kern->get_thread_scheduler()->reschedule();
                    continue;
                }
                const s32 budget = crr->timeslice_remaining ? crr->timeslice_remaining : crr->time_slice;
                kern->kern_lock.unlock();
                cpu->run(static_cast<u32>(std::min<s32>(budget, 100000)));
                kern->kern_lock.lock();
                crr->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
                kern->get_thread_scheduler()->reschedule();
            }
        }
        const double wall = elapsed();
        const double cpu_s = process_cpu_seconds() - cpu0;
        timing.stop();
        out = result{cpu_s / wall, polls};
    }
    return out;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::max(0.1, std::atof(argv[1])) : 1.0;
    const auto nop = run(false, seconds);
    const auto ticks = run(true, seconds);
    if (!nop || !ticks) {
        std::printf("tick_count spin: skipped, no Dynarmic backend\n");
        return 0;
    }
    std::printf("NOP spin:        %.3f s host CPU per s wall\n", nop->cpu_per_wall);
    std::printf("tick_count spin: %.3f s host CPU per s wall (%llu reads)\n", ticks->cpu_per_wall,
                static_cast<unsigned long long>(ticks->polls));
    std::printf("tick_count spin vs NOP spin, CPU per wall second: %.3f\n",
                nop->cpu_per_wall > 0 ? ticks->cpu_per_wall / nop->cpu_per_wall : 0.0);
    benchmark::DoNotOptimize(seconds);
    return 0;
}
