/*
 * Feeds generated code to the corvane core in two ways. The first test runs one block of valid
 * instructions under seven switch settings in lockstep and compares them after every slice. The
 * second runs random bits, a few instructions at a time, while data callbacks fail at random; it
 * compares no settings with each other and checks only the PC at undefined instructions and the
 * instruction count. Both build their machines from the same struct, whose code region the second
 * test makes writable.
 */
#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code_base = 0x10000;
constexpr u32 data_base = 0x20000;
constexpr u32 data_size = 0x8000;

// Members are initialised in the order they are declared, and cpu is created from monitor's raw
// pointer, so monitor has to stay first. It is then also destroyed after cpu.
struct machine {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_corvane, 1);
    std::unique_ptr<core> cpu = create_core(monitor.get(), arm_emulator_corvane);
    test::flat_memory mem{code_base, data_base + data_size - code_base};

    explicit machine(const corvane::switches &sw) {
        mem.protect(code_base, data_base - code_base, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = true;
        mem.eabi = false;
        corvane::set_switches(*cpu, sw);
    }
};

// Entry 0 takes the defaults, entries 1 to 5 turn off one of the five flags each, and entry 6
// turns off all five. The robustness test picks entries 0 and 6 by index and failure messages
// print the index, so the order matters. The values are positional and follow the member order of
// corvane::switches.
const corvane::switches configurations[] = {
    {},
    {false, true, true, true, true},
    {true, false, true, true, true},
    {true, true, false, true, true},
    {true, true, true, false, true},
    {true, true, true, true, false},
    {false, false, false, false, false},
};

// Random straight-line blocks of valid instructions, looping back to their
// start, sliced by a seeded random budget: every switch setting agrees after
// every slice, on state, count, memory, SVCs and exceptions.
TEST(corvane_random_blocks, switches_change_nothing) {
    for (bool thumb : {false, true}) {
        for (u64 seed : {21, 22, 23, 24}) {
            SCOPED_TRACE(fmt::format("{} seed {}", thumb ? "Thumb" : "ARM", seed));
            std::vector<std::unique_ptr<machine>> machines;
            test::instruction_generator gen(seed, data_base, data_size);
            std::vector<u8> code;
            // 0x1F00 bytes reach into a second 4 KiB page, so the block also crosses a page
            // boundary, and room is left in that page for the closing branch.
            while (code.size() < 0x1F00) {
                const auto g = thumb ? gen.thumb() : gen.arm();
                // Straight-line code only: no exclusive sequences, no BL pairs.
                if (g.count != 1 || (g.thumb && g.bytes.size() == 4)) {
                    continue;
                }
                code.insert(code.end(), g.bytes.begin(), g.bytes.end());
            }
            std::mt19937_64 rng(seed);
            core::thread_context ctx = test::random_context(rng, thumb);
            for (u32 i = 0; i < 13; i++) {
                // Makes r0 to r12 usable as base addresses: word-aligned and at least 0x100 bytes
                // from either end of the data, so small offsets stay inside. The largest draw,
                // 0x7DFF, rounds down to 0x7DFC and gives 0x27EFC.
                ctx.cpu_registers[i] = data_base + 0x100 + static_cast<u32>(rng() % (data_size - 0x200)) / 4 * 4;
            }
            ctx.cpu_registers[15] = code_base;
            std::vector<u8> data(data_size);
            for (auto &b : data) {
                b = static_cast<u8>(rng());
            }
            for (const auto &sw : configurations) {
                auto m = std::make_unique<machine>(sw);
                std::memcpy(m->mem.host(code_base), code.data(), code.size());
                // Fall through into a branch to self so that the end is reached the same way.
                if (thumb) {
                    // The PC reads 4 bytes ahead in Thumb state and 8 in ARM state, so the offsets
                    // encoded here are -2 halfwords and -2 words.
                    const u16 self = 0xE7FE;
                    std::memcpy(m->mem.host(code_base + static_cast<u32>(code.size())), &self, 2);
                } else {
                    const u32 self = 0xEAFFFFFE;
                    std::memcpy(m->mem.host(code_base + static_cast<u32>(code.size())), &self, 4);
                }
                std::memcpy(m->mem.host(data_base), data.data(), data.size());
                // Faults outside the data go on: the read gives 0, the write is dropped.
                m->mem.on_exception = [](core &, exception_type type, u32) -> std::optional<bool> {
                    if (type == exception_type::access_violation_read || type == exception_type::access_violation_write) {
                        return true;
                    }
                    return std::nullopt;
                };
                m->cpu->load_context(ctx);
                machines.push_back(std::move(m));
            }
            std::mt19937_64 slices(seed * 31);
            u64 executed = 0;
            for (int n = 0; n < 300; n++) {
                const u32 r = static_cast<u32>(slices() % 4);
                // A quarter of the slices are 1, a quarter 2 to 7 and the rest 1 to 400, about 100
                // on average. The 300 slices thus offer some 30000 instructions, well over the
                // 3968 halfwords that a Thumb block holds.
                const u32 slice = r == 0 ? 1 : (r == 1 ? 2 + static_cast<u32>(slices() % 6) : 1 + static_cast<u32>(slices() % 400));
                core::thread_context reference;
                u32 reference_count = 0;
                for (std::size_t i = 0; i < machines.size(); i++) {
                    machines[i]->cpu->run(slice);
                    core::thread_context now;
                    machines[i]->cpu->save_context(now);
                    if (i == 0) {
                        reference = now;
                        reference_count = machines[i]->cpu->get_num_instruction_executed();
                        executed += reference_count;
                        continue;
                    }
                    ASSERT_EQ(machines[i]->cpu->get_num_instruction_executed(), reference_count)
                        << "configuration " << i << " slice " << n << " pc 0x" << std::hex << reference.cpu_registers[15];
                    const auto diffs = test::compare_contexts(reference, now);
                    ASSERT_TRUE(diffs.empty()) << "configuration " << i << " slice " << n << ": " << diffs.front();
                }
            }
            std::printf("%s seed %u: %llu instructions, %zu exceptions\n", thumb ? "Thumb" : "ARM",
                static_cast<unsigned>(seed), static_cast<unsigned long long>(executed), machines[0]->mem.exceptions.size());
            EXPECT_GT(executed, 5000u);
            for (std::size_t i = 1; i < machines.size(); i++) {
                EXPECT_EQ(machines[i]->mem.svcs, machines[0]->mem.svcs) << i;
                EXPECT_EQ(machines[i]->mem.exceptions, machines[0]->mem.exceptions) << i;
                for (const auto &d : test::compare_memory(machines[0]->mem, machines[i]->mem, data_base, data_size)) {
                    ADD_FAILURE() << i << ": " << d;
                }
            }
        }
    }
}

// Random words and halfwords over memory whose callbacks fail at random: no
// crash, and every undefined instruction reports 4 with the PC left on it.
// CORVANE_ROBUST_WORDS sets the number of words (a million for the full run).
TEST(corvane_robustness, random_words_over_failing_memory) {
    u32 total = 20000;
    if (const char *env = std::getenv("CORVANE_ROBUST_WORDS")) {
        // Text that is not a number gives 0; no round then runs and the check on undefined at the
        // end fails.
        total = static_cast<u32>(std::strtoul(env, nullptr, 10));
    }
    for (bool thumb : {false, true}) {
        for (const auto &sw : {configurations[0], configurations[6]}) {
            machine m(sw);
            // This one generator supplies the code, the contexts, the failing accesses and the
            // repairs. Each callback draws from it, so the number of memory accesses shifts
            // everything drawn later.
            std::mt19937_64 rng(thumb ? 77 : 78);
            m.mem.protect(code_base, data_base - code_base, prot_read_write_exec);
            // Wrap the data callbacks so that about one access in eight fails.
            auto flaky = [&rng](auto inner) {
                // inner is a copy of the old callback, so assigning the wrapper to the same member
                // does not make it call itself. The draw comes first, and a failed access never
                // reaches inner, so a failed write leaves memory as it was.
                return [inner, &rng](u32 address, auto *value) { return (rng() & 7) != 0 && inner(address, value); };
            };
            m.cpu->read_8bit = flaky(m.cpu->read_8bit);
            m.cpu->read_16bit = flaky(m.cpu->read_16bit);
            m.cpu->read_32bit = flaky(m.cpu->read_32bit);
            m.cpu->write_8bit = flaky(m.cpu->write_8bit);
            m.cpu->write_16bit = flaky(m.cpu->write_16bit);
            m.cpu->write_32bit = flaky(m.cpu->write_32bit);
            u32 undefined = 0;
            m.mem.on_exception = [&](core &c, exception_type type, u32 data) -> std::optional<bool> {
                if (type == exception_type::undefined_inst) {
                    undefined++;
                    EXPECT_EQ(c.get_pc(), data);
                }
                if (type == exception_type::breakpoint) {
                    return true;
                }
                // Repair about half of the faults.
                const bool repaired = rng() & 1;
                if (!repaired) {
                    c.stop();
                }
                return repaired;
            };
            // One start for each instruction slot of the 4 KiB page. For a total of 20000, Thumb
            // takes 10 rounds, the last with 1568 starts, and ARM takes 20, the last with 544.
            const u32 per_page = thumb ? 2048 : 1024;
            for (u32 done = 0; done < total; done += per_page) {
                // A fresh page of random code each round.
                for (u32 off = 0; off < 0x1000; off += 4) {
                    const u32 w = static_cast<u32>(rng());
                    std::memcpy(m.mem.host(code_base + off), &w, 4);
                }
                // The words were written through the host pointer, which the core does not see.
                // Without this call it could go on running operations decoded from the previous
                // round's page.
                m.cpu->imb_range(code_base, 0x1000);
                for (u32 i = 0; i < per_page && done + i < total; i++) {
                    core::thread_context ctx = test::random_context(rng, thumb);
                    for (u32 r = 0; r < 15; r++) {
                        if (rng() & 1) {
                            // Not rounded to a word, so unaligned addresses occur as well. The
                            // registers that are skipped keep their random values and may point
                            // anywhere.
                            ctx.cpu_registers[r] = data_base + static_cast<u32>(rng() % data_size);
                        }
                    }
                    // Replaces whatever the loop gave SP with the middle of the data, which leaves
                    // 0x4000 bytes for pushes below it and pops above it.
                    ctx.cpu_registers[13] = data_base + data_size / 2;
                    ctx.cpu_registers[15] = code_base + i * (thumb ? 2 : 4);
                    m.cpu->load_context(ctx);
                    m.cpu->run(1 + static_cast<u32>(rng() % 3));
                    // Only an upper bound holds, because a fault that is not repaired stops the
                    // core before the budget is used up.
                    EXPECT_LE(m.cpu->get_num_instruction_executed(), 3u);
                }
            }
            // Shows that the PC check in the handler has run at least once.
            EXPECT_GT(undefined, 0u);
        }
    }
}

} // namespace
