/*
 * Runs generated instructions one case at a time on the Dynarmic core and on Unicorn, and turns a
 * difference in registers or data memory, or an exception, into a test failure. A case is written
 * to the same code slot on both sides and starts from the same random context. Unicorn goes first,
 * because a refusal there drops the case before the core has changed anything. After a compared
 * case the core's memory is copied to Unicorn, so one mismatch does not spread into later cases.
 */
#include <cpu/arm_factory.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"
#include "harness/guest.h"
#include "harness/unicorn_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code_page = 0x10000;
constexpr u32 data_base = 0x20000;
constexpr u32 data_size = 0x4000;
// 0x300 / 8 * 4 is 384, and 384 slots of 8 bytes fill 0xC00 bytes. Case 384 lands on slot 0 again.
constexpr u32 slot_count = 0x300 / 8 * 4; // slots in the first 3 KiB: room for Thumb literals after them

struct diff_result {
    u32 compared = 0;
    u32 skipped_capstone = 0;
    u32 skipped_unicorn = 0;
    std::vector<std::string> failures;
};

diff_result run_diff(u64 seed, bool thumb, u32 count) {
    diff_result result;
    auto monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto cpu = create_core(monitor.get(), arm_emulator_dynarmic);
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    mem.protect(code_page, data_base - code_page, prot_read_exec);
    mem.attach(*cpu);
    mem.attach(*monitor);
    // Half the seeds go through the TLB and the library's page table.
    mem.fill_tlb = seed & 1;
    test::unicorn_runner unicorn(mem);

    std::mt19937_64 rng(seed * 7919 + 13);
    for (u32 i = 0; i < data_size; i++) {
        *mem.host(data_base + i) = static_cast<u8>(rng());
    }
    unicorn.copy_from(mem, data_base, data_size);

    test::instruction_generator gen(seed, data_base, data_size);
    for (u32 n = 0; n < count; n++) {
        const auto g = thumb ? gen.thumb() : gen.arm();
        const bool decodes = test::decodes_with_capstone(g);
        if (!decodes) {
            result.skipped_capstone++;
            continue;
        }
        const u32 pc = code_page + (n % slot_count) * 8;
        std::memcpy(mem.host(pc), g.bytes.data(), g.bytes.size());
        // Slots are reused once n passes 383, so the translation of the slot's previous
        // instruction has to go before the new one runs.
        cpu->imb_range(pc, 8);
        unicorn.copy_from(mem, pc, 8);

        auto ctx = test::random_context(rng, g.thumb);
        ctx.cpu_registers[15] = pc;
        for (const auto &[reg, value] : g.presets) {
            ctx.cpu_registers[reg] = value;
        }
        unicorn.load_context(ctx);
        const std::string uc_error = unicorn.step(g.count);
        if (!uc_error.empty()) {
            if (result.skipped_unicorn++ < 3) {
                std::printf("Unicorn refused %s 0x%x (%s): %s\n", g.thumb ? "Thumb" : "ARM", g.word, g.kind.c_str(),
                    uc_error.c_str());
            }
            // The refused step may have written some data already. The core has not run this case
            // yet, so its memory still holds the common starting state.
            unicorn.copy_from(mem, data_base, data_size);
            continue;
        }
        const auto expected = unicorn.save_context();

        mem.exceptions.clear();
        cpu->load_context(ctx);
        // Drops a reservation left by an earlier case, which could otherwise let a lone exclusive
        // store succeed.
        monitor->clear_exclusive();
        for (u32 k = 0; k < g.count; k++) {
            cpu->step();
        }
        core::thread_context actual;
        cpu->save_context(actual);

        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
        auto mem_diffs = test::compare_memory(unicorn.memory(), mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        for (const auto &[type, data] : mem.exceptions) {
            diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
        }
        result.compared++;
        if (!diffs.empty()) {
            // The word is padded to 8 hex digits for ARM and for 32-bit Thumb, and to 4 for 16-bit
            // Thumb: 0x2009 stays 0x2009.
            std::string text = fmt::format("seed {} case {}: {} word 0x{:0{}x} ({})", seed, n, g.thumb ? "Thumb" : "ARM",
                g.word, g.word > 0xFFFF || !g.thumb ? 8 : 4, g.kind);
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            result.failures.push_back(text);
        }
        // Carry on from the same memory on both sides.
        unicorn.copy_from(mem, data_base, data_size);
    }
    return result;
}

void check(const diff_result &r, u32 asked) {
    std::printf("compared %u, skipped %u (Capstone) and %u (Unicorn)\n", r.compared, r.skipped_capstone,
        r.skipped_unicorn);
    // With 2500 cases asked for, more than 2250 must have been compared, so a run that skips most
    // of its cases cannot pass for lack of failures.
    EXPECT_GT(r.compared, asked * 9 / 10);
    // Caps the output at 40 reports. The size check below fails whatever the number printed.
    for (std::size_t i = 0; i < r.failures.size() && i < 40; i++) {
        ADD_FAILURE() << r.failures[i];
    }
    EXPECT_EQ(r.failures.size(), 0u);
}

TEST(cpu_diff_dynarmic, arm_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {1, 2, 3, 4}) {
        check(run_diff(seed, false, per_seed), per_seed);
    }
}

TEST(cpu_diff_dynarmic, thumb_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {11, 12, 13, 14}) {
        check(run_diff(seed, true, per_seed), per_seed);
    }
}

} // namespace
