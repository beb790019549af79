// Cost of one executive call: a guest loop of trivial calls through the
// kernel's dispatch on Dynarmic and on the interpreters, against the same
// loop with a NOP, against Unicorn with an interrupt hook that returns at
// once, and against qemu-arm running a static Linux loop of getpid.
//
// Usage: tavrin_kernel_svc_loop_bench [iterations]   (default 10^7)
#include "support/harness.h"

#include <bridge/bridge.h>
#include <kernel/libmanager.h>

#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"

#include <benchmark/benchmark.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::kernel;

namespace {

constexpr u32 code_base = 0x10000;
constexpr u32 code_size = 0x10000;
constexpr u32 trivial_svc = 0xBE; // math_rand's number on the second generation
constexpr u32 stop_svc = 0x7F;
constexpr u32 arm_nop = 0xE1A00000; // mov r0, r0
// Address of the stop call, the fifth word of the loop program: four words of 4 bytes come before
// it.
constexpr u32 loop_end = code_base + 0x10;

// ldr r4, =n; loop: <body>; subs r4, r4, #1; bne loop; svc stop; b .
std::vector<u32> loop_words(u32 body, u32 n) {
    // In ARM state pc reads as the instruction's address plus 8, so the load takes its word from 0
    // + 8 + 0x18 = 0x20, the ninth entry. The branch at +0x0C holds -4 words: 0x0C + 8 - 16 =
    // 0x04, the body. Moving or adding a word means working out both again. The body must leave r4
    // alone, and n must not be 0, since subs would wrap and run 2^32 rounds.
    std::vector<u32> w = {
        0xE59F4018,              // ldr r4, [pc, #0x18] -> the word at +0x20
        body,                    // +0x04
        0xE2544001,              // subs r4, r4, #1
        0x1AFFFFFC,              // bne +0x04
        0xEF000000 | stop_svc,   // +0x10
        0xEAFFFFFE,              // b .
        0, 0,
        n,                       // +0x20
    };
    return w;
}

// The call number fills the low 24 bits: 0xBE gives 0xEF0000BE. A larger number would spill into
// the condition and opcode bits.
u32 svc_word(u32 n) { return 0xEF000000 | n; }

// Zeroed before each timed run and compared with n after it, to prove that the calls got through
// to the handler.
u64 trivial_calls = 0;

// A handler with nothing to do, bridged as every real one is.
s32 bench_trivial(kernel_system *) {
    ++trivial_calls;
    // The state lives across calls, so each call does a little real work and returns a changing
    // value.
    static u32 x = 2463534242u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<s32>(x);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// ns per loop iteration on one of our backends, through the kernel's dispatch.
std::optional<double> run_tavrin(arm_emulator_type type, bool with_svc, u32 n) {
    config::state settings;
    ntimer timing{484000000};
    test::flat_guest_memory kmem;
    auto monitor = arm::create_exclusive_monitor(type, 1);
    auto cpu = arm::create_core(monitor.get(), type);
    if (!cpu) {
        // An empty result makes print_row show the backend as unavailable, so the other rows still
        // come out.
        return std::nullopt;
    }
    arm::test::flat_memory memory{code_base, code_size};
    memory.attach(*cpu);
    if (monitor) {
        memory.attach(*monitor);
    }
    memory.protect(code_base, code_size, arm::prot_read_write_exec);
    const auto words = loop_words(with_svc ? svc_word(trivial_svc) : arm_nop, n);
    std::memcpy(memory.host(code_base, static_cast<u32>(words.size() * 4)), words.data(), words.size() * 4);

    std::optional<double> result;
    {
        // The kernel installs its executive-call entry over the recorder.
        auto kern = std::make_unique<kernel_system>(&timing, cpu.get(), &settings);
        kern->install_memory(&kmem);
        kern->set_epoc_version(static_cast<int>(epocver::epoc94));
        auto &table = kern->get_lib_manager()->get_svc_table();
        // Replaces whatever the table holds under this number, so the loop's call goes through the
        // kernel's own dispatch to the counting handler.
        table[trivial_svc] = hle::epoc_import_func{hle::bridge(&bench_trivial), "math_rand"};
        arm::core *c = cpu.get();
        // The stop entry takes the raw handler signature and is not bridged. It keeps a plain
        // pointer to the core, which outlives the kernel built in this block.
        table[stop_svc] = hle::epoc_import_func{[c](kernel_system *, process *, arm::core *) { c->stop(); }, "stop"};

        arm::core::thread_context ctx;
        // User mode in ARM state: the mode bits are 0x10 and the Thumb bit is clear, as the
        // program is made of 32-bit ARM words.
        ctx.cpsr = 0x10;
        ctx.cpu_registers[13] = code_base + code_size - 0x100;
        ctx.cpu_registers[15] = code_base;
        cpu->load_context(ctx);
        // An iteration is three instructions, and the load and the stop call add two, so the loop
        // needs 3n + 2. For n = 10000000 the limit is 30000016, which lets a complete run finish
        // but ends one that has gone astray.
        const u64 budget = u64{3} * n + 16;
        trivial_calls = 0;
        const auto t0 = std::chrono::steady_clock::now();
        // Some backends stop at each call; keep running until the stop call.
        u64 spent = 0;
        // A pc one or two words past the stop call, 0x10014 or 0x10018, counts as finished.
        while (cpu->get_pc() != loop_end + 4 && cpu->get_pc() != loop_end + 8 && spent < budget) {
            cpu->run(static_cast<u32>(std::min<u64>(budget - spent, 0xFFFFFFF0u)));
            const u32 executed = cpu->get_num_instruction_executed();
            // A backend that reports no instructions is still charged one, so the budget runs out
            // and the loop ends even without progress.
            spent += executed ? executed : 1;
        }
        const double s = seconds_since(t0);
        // r4 counts down to 0 only if all n rounds ran; any other value means the time does not
        // cover the whole loop.
        if (cpu->get_reg(4) != 0) {
            std::printf("  warning: loop stopped early, r4 = %u\n", cpu->get_reg(4));
            timing.stop();
            return std::nullopt;
        }
        // A loop that never reached the handler measures nothing.
        if (with_svc && trivial_calls != n) {
            std::printf("  warning: %llu handler calls for %u iterations\n",
                static_cast<unsigned long long>(trivial_calls), n);
            timing.stop();
            return std::nullopt;
        }
        // 0.05 s for 10000000 iterations gives 5 ns. The few instructions outside the loop and any
        // translation done during run are spread over n as well.
        result = s * 1e9 / n;
        // Each way out of this block stops the timer while the kernel still exists.
        timing.stop();
    }
    return result;
}

void uc_intr_return(uc_engine *, u32, void *) {}

// The same loop on Unicorn; the final call is never reached (stop address).
std::optional<double> run_unicorn(bool with_svc, u32 n) {
    uc_engine *uc = nullptr;
    if (uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc) != UC_ERR_OK) {
        return std::nullopt;
    }
    // Unicorn accepts a model only before the engine is initialised, so this has to come ahead of
    // the mapping and the register access.
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_1176);
    std::vector<u8> mem(code_size);
    const auto words = loop_words(with_svc ? svc_word(trivial_svc) : arm_nop, n);
    std::memcpy(mem.data(), words.data(), words.size() * 4);
    // Unicorn works directly on this vector's storage and does not copy it, so the vector must
    // live until uc_close.
    uc_mem_map_ptr(uc, code_base, code_size, UC_PROT_ALL, mem.data());
    uc_hook hook;
    // A begin address above the end address, 1 and 0, makes the hook apply everywhere.
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void *>(&uc_intr_return), nullptr, 1, 0);
    const auto t0 = std::chrono::steady_clock::now();
    // Emulation ends when pc reaches loop_end, before the stop call there runs. The two zeros set
    // no time limit and no instruction limit.
    const uc_err err = uc_emu_start(uc, code_base, loop_end, 0, 0);
    const double s = seconds_since(t0);
    // Starts at 1 so that a failed register read cannot pass for a finished loop.
    u32 r4 = 1;
    uc_reg_read(uc, UC_ARM_REG_R4, &r4);
    uc_close(uc);
    if (err != UC_ERR_OK || r4 != 0) {
        std::printf("  unicorn: %s, r4 = %u\n", uc_strerror(err), r4);
        return std::nullopt;
    }
    return s * 1e9 / n;
}

bool have_tool(const char *name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Builds a static ARM Linux program of n getpid calls (or NOPs) into dir.
std::string build_linux_loop(const std::filesystem::path &dir, bool with_svc, u32 n) {
    // The count is part of the name, so the long program and the one-iteration program can sit in
    // the same directory.
    const std::string stem = std::string(with_svc ? "svc" : "nop") + "_" + std::to_string(n);
    const auto src = dir / (stem + ".S");
    const auto exe = dir / stem;
    std::ofstream out(src);
    // Under the ARM EABI r7 holds the Linux call number: 20 is getpid, 1 is exit. r7 is set once,
    // outside the loop, so the loop body stays one instruction as in loop_words. The exit status
    // of 0 is what time_command takes as success, and the literal pool comes after the exit call,
    // where it is never executed.
    out << ".arm\n.global _start\n_start:\n"
        << "    ldr r4, =" << n << "\n"
        << "    mov r7, #20\n"
        << "1:  " << (with_svc ? "svc 0" : "mov r0, r0") << "\n"
        << "    subs r4, r4, #1\n"
        << "    bne 1b\n"
        << "    mov r0, #0\n"
        << "    mov r7, #1\n"
        << "    svc 0\n"
        << ".ltorg\n";
    // Closing flushes the source to disk before the compiler reads it.
    out.close();
    const std::string cmd = "arm-none-eabi-gcc -nostdlib -static -marm -o '" + exe.string() + "' '" + src.string() +
                            "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        return {};
    }
    return exe.string();
}

std::optional<double> time_command(const std::string &exe) {
    const std::string cmd = "qemu-arm '" + exe + "' >/dev/null 2>&1";
    // The time includes starting the shell and qemu-arm, which run_qemu subtracts.
    const auto t0 = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) {
        return std::nullopt;
    }
    return seconds_since(t0);
}

// ns per iteration, the start-up of a one-iteration run taken off.
std::optional<double> run_qemu(const std::filesystem::path &dir, bool with_svc, u32 n) {
    const std::string big = build_linux_loop(dir, with_svc, n);
    const std::string one = build_linux_loop(dir, with_svc, 1);
    if (big.empty() || one.empty()) {
        return std::nullopt;
    }
    const auto t_one = time_command(one);
    const auto t_big = time_command(big);
    if (!t_one || !t_big) {
        return std::nullopt;
    }
    // The short run contains one iteration, so the difference covers n - 1. With 0.01 s and 0.51 s
    // at n = 10000000 that is about 50 ns. n = 1 would divide by zero, so main demands at least 2.
    return (*t_big - *t_one) * 1e9 / (n - 1);
}

// An empty member means that run failed or its backend was not available.
struct figures {
    std::optional<double> svc;
    std::optional<double> nop;
};

void print_row(const char *name, const figures &f, std::optional<double> unicorn_svc) {
    if (!f.svc) {
        std::printf("%-22s unavailable\n", name);
        return;
    }
    std::printf("%-22s svc loop %8.2f ns/iter", name, *f.svc);
    if (f.nop) {
        // The difference is the cost of the call over the NOP it replaces: 12 ns against 2 ns
        // prints a ratio of 6.00 and 10.00 ns per call.
        std::printf("  nop loop %7.2f ns/iter  svc/nop %6.2f  per call %8.2f ns", *f.nop, *f.svc / *f.nop,
            *f.svc - *f.nop);
    }
    if (unicorn_svc) {
        // Below 1 means this backend's loop is faster than Unicorn's.
        std::printf("  vs unicorn %5.2fx", *f.svc / *unicorn_svc);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
    u32 n = 10'000'000;
    if (argc > 1) {
        n = static_cast<u32>(std::strtoul(argv[1], nullptr, 10));
        // Text that is not a number parses as 0 and is turned away here too.
        if (n < 2 || n > 100'000'000) {
            std::fprintf(stderr, "iterations must be 2 .. 10^8\n");
            return 2;
        }
    }
    std::printf("Executive-call loop, %u iterations (one call or NOP, a subs and a bne each)\n", n);

    // Braced initialisers run left to right, so the loop with calls is timed before the one with
    // NOPs. Unicorn goes first because the rows of the others are set against its figure.
    const figures uni{run_unicorn(true, n), run_unicorn(false, n)};
    const figures dyn{run_tavrin(arm_emulator_dynarmic, true, n), run_tavrin(arm_emulator_dynarmic, false, n)};
    const figures cor{run_tavrin(arm_emulator_corvane, true, n), run_tavrin(arm_emulator_corvane, false, n)};
    const figures dc{run_tavrin(arm_emulator_dyncom, true, n), run_tavrin(arm_emulator_dyncom, false, n)};

    print_row("dynarmic", dyn, uni.svc);
    print_row("corvane (interpreter)", cor, uni.svc);
    print_row("dyncom (interpreter)", dc, uni.svc);
    // No reference is passed here, as the row would only be compared with itself.
    print_row("unicorn 2 (INTR hook)", uni, std::nullopt);

    if (have_tool("qemu-arm") && have_tool("arm-none-eabi-gcc")) {
        std::error_code ec;
        // mkdtemp writes the final name over the X characters, so this must be a writable array,
        // and it returns a pointer into it.
        char tmpl[] = "/tmp/svc_loop_bench_XXXXXX";
        const char *made = mkdtemp(tmpl);
        if (!made) {
            std::printf("qemu-arm: skipped, no temporary directory\n");
        } else {
            const std::filesystem::path dir{made};
            const figures q{run_qemu(dir, true, n), run_qemu(dir, false, n)};
            print_row("qemu-arm (getpid)", q, uni.svc);
            if (q.svc && dyn.svc) {
                std::printf("dynarmic svc loop vs qemu-arm getpid loop: %.2fx\n", *dyn.svc / *q.svc);
            }
            // The error_code overload does not throw on a failed removal, so leftover files cannot
            // end the program before it returns.
            std::filesystem::remove_all(dir, ec);
        }
    } else {
        std::printf("qemu-arm: skipped, qemu-arm or arm-none-eabi-gcc missing\n");
    }
    benchmark::DoNotOptimize(n);
    return 0;
}
