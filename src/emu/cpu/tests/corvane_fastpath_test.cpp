/*
 * Runs small guest programs on the corvane core and checks that neither its switches nor its code
 * cache change what a guest can observe. The lockstep test drives one machine per switch setting
 * through the same slices and holds the others to the first. The other tests run a program on
 * Dynarmic, then on corvane, and compare the final states. Each machine has its own guest memory,
 * so a fault has to be injected into every one alike.
 */
#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/corvane_programs.h"
#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <gtest/gtest.h>

#include <random>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

using machine = test::engine_machine;
const auto &configurations = test::switch_configurations;

class corvane_programs : public ::testing::TestWithParam<int> {
protected:
    // GoogleTest calls this once, before the first test of the suite, so both tests reuse the
    // built files. An empty path counts as a failed build, and each test asserts on the paths it
    // uses.
    static void SetUpTestSuite() {
        arm_elf = test::build_program("arm_fast", test::fast_path_program);
        undefined_elf = test::build_program("undefined", test::undefined_program);
    }
    static std::string arm_elf;
    static std::string undefined_elf;
};
std::string corvane_programs::arm_elf;
std::string corvane_programs::undefined_elf;

// Every switch setting gives the same state and count after every slice of a
// seeded random sequence, 1 included.
TEST_F(corvane_programs, switches_change_nothing_slice_by_slice) {
    ASSERT_FALSE(arm_elf.empty());
    // The seed picks the slicing, so the first program runs with three different sequences of
    // slice lengths. The C++ standard fixes the generator's output, so the seed printed with a
    // failure is enough to replay it.
    const std::pair<std::string, u64> runs[] = {{arm_elf, 1}, {arm_elf, 2}, {arm_elf, 3},
        {test::guest_program_path("thumb_mem.elf"), 4}, {test::guest_program_path("kernel_c.elf"), 5},
        {test::guest_program_path("branchy.elf"), 6}, {test::guest_program_path("exclusive_counter.elf"), 7},
        {test::guest_program_path("hot_paths_arm_short.elf"), 8},
        {test::guest_program_path("hot_paths_thumb_short.elf"), 9}};
    for (const auto &[path, seed] : runs) {
        SCOPED_TRACE(path);
        std::vector<std::unique_ptr<machine>> machines;
        for (const auto &c : configurations) {
            machines.push_back(std::make_unique<machine>(arm_emulator_corvane, true, &c.sw));
            ASSERT_TRUE(test::start_guest(*machines.back()->cpu, machines.back()->mem, path));
            // The first access of the fill buffer faults; the handler maps it and the access is retried.
            machines.back()->mem.inject_fault(0x20000 + 0x3000);
        }
        std::mt19937_64 rng(seed);
        u64 total = 0;
        bool done = false;
        for (int slice_no = 0; slice_no < 100000 && !done; slice_no++) {
            const u32 r = static_cast<u32>(rng() % 10);
            // Three draws in ten give a slice of 1, three give 1 to 8 and four give 1 to 700.
            // Short slices stop between instructions that a fast path would run together. With r =
            // 4 and a second draw of 13, the slice is 1 + 13 % 8 = 6.
            const u32 slice = r < 3 ? 1 : (r < 6 ? 1 + static_cast<u32>(rng() % 8) : 1 + static_cast<u32>(rng() % 700));
            core::thread_context reference;
            u32 reference_count = 0;
            for (std::size_t i = 0; i < machines.size(); i++) {
                auto &m = *machines[i];
                m.cpu->run(slice);
                core::thread_context ctx;
                m.cpu->save_context(ctx);
                if (i == 0) {
                    reference = ctx;
                    reference_count = m.cpu->get_num_instruction_executed();
                    total += reference_count;
                    continue;
                }
                ASSERT_EQ(m.cpu->get_num_instruction_executed(), reference_count)
                    << configurations[i].name << ", seed " << seed << ", slice " << slice_no << " of " << slice
                    << " at pc 0x" << std::hex << reference.cpu_registers[15];
                const auto diffs = test::compare_contexts(reference, ctx);
                ASSERT_TRUE(diffs.empty()) << configurations[i].name << ", seed " << seed << ", slice " << slice_no
                                           << ": " << diffs.front();
            }
            // Read after all machines have run the slice, so they stop after the same number of
            // slices. One that has not exited by then shows as an unequal exit_code below.
            done = machines[0]->mem.exit_code.has_value();
        }
        ASSERT_TRUE(done);
        for (std::size_t i = 1; i < machines.size(); i++) {
            EXPECT_EQ(machines[i]->mem.exit_code, machines[0]->mem.exit_code) << configurations[i].name;
            EXPECT_EQ(machines[i]->mem.svcs, machines[0]->mem.svcs) << configurations[i].name;
            EXPECT_EQ(machines[i]->mem.exceptions, machines[0]->mem.exceptions) << configurations[i].name;
            for (const auto &d : test::compare_memory(machines[0]->mem, machines[i]->mem, test::guest_memory_base,
                     test::guest_memory_size)) {
                ADD_FAILURE() << configurations[i].name << ": " << d;
            }
        }
        EXPECT_GT(total, 500u);
    }
}

// The same programs on the Dynarmic backend: registers, flags, memory, SVC
// numbers and exception reports agree.
TEST_F(corvane_programs, match_dynarmic) {
    ASSERT_FALSE(arm_elf.empty());
    ASSERT_FALSE(undefined_elf.empty());
    for (const auto &path : {arm_elf, undefined_elf}) {
        SCOPED_TRACE(path);
        machine reference(arm_emulator_dynarmic, true);
        ASSERT_TRUE(test::start_guest(*reference.cpu, reference.mem, path));
        reference.mem.inject_fault(0x20000 + 0x3000);
        test::run_guest(*reference.cpu, reference.mem, 100000, 10000000);
        core::thread_context expected;
        reference.cpu->save_context(expected);
        for (const auto &c : {configurations[0], configurations[6]}) {
            SCOPED_TRACE(c.name);
            machine m(arm_emulator_corvane, true, &c.sw);
            ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
            m.mem.inject_fault(0x20000 + 0x3000);
            test::run_guest(*m.cpu, m.mem, 100000, 10000000);
            core::thread_context ctx;
            m.cpu->save_context(ctx);
            if (!m.mem.exceptions.empty() && m.mem.exceptions.back().first == exception_type::undefined_inst) {
                // corvane leaves the PC at the undefined instruction; the report carries the same address.
                EXPECT_EQ(ctx.cpu_registers[15], m.mem.exceptions.back().second);
                // The PC has just been checked against the report, so the reference value is put
                // in to keep the register comparison from flagging it. The reported addresses of
                // both backends are still compared at the end.
                ctx.cpu_registers[15] = expected.cpu_registers[15];
            }
            for (const auto &d : test::compare_contexts(expected, ctx, test::cpsr_compared_bits, true)) {
                ADD_FAILURE() << d;
            }
            for (const auto &d : test::compare_memory(reference.mem, m.mem, m.mem.base(), m.mem.size())) {
                ADD_FAILURE() << d;
            }
            EXPECT_EQ(m.mem.exit_code, reference.mem.exit_code);
            EXPECT_EQ(m.mem.output, reference.mem.output);
            EXPECT_EQ(m.mem.svcs, reference.mem.svcs);
            EXPECT_EQ(m.mem.exceptions, reference.mem.exceptions);
        }
    }
}

} // namespace

namespace {

// More code pages than the cache holds: pages are dropped and rebuilt on the
// way, the least recently entered first, and nothing of it shows. Then the
// default cache holds them all.
TEST(corvane_page_cache, code_over_more_than_512_pages_runs_as_on_dynarmic) {
    std::string source = test::wide_program;
    // Cuts the program to the 3 rounds that the instruction count below relies on. If the text
    // were missing, find would return npos and replace would throw, so the change cannot be lost
    // unnoticed.
    source.replace(source.find("=40"), 3, "=3");
    const std::string path = test::build_program("wide_short", source);
    ASSERT_FALSE(path.empty());
    machine reference(arm_emulator_dynarmic, true, nullptr, test::wide_memory_size);
    ASSERT_TRUE(test::start_guest(*reference.cpu, reference.mem, path));
    test::run_guest(*reference.cpu, reference.mem, 100000, 10000000);
    // Without this, a corvane run that also failed to exit would pass the comparison, as two empty
    // optionals are equal.
    ASSERT_TRUE(reference.mem.exit_code);
    core::thread_context expected;
    reference.cpu->save_context(expected);
    auto small_cache = configurations[0];
    small_cache.name = "a cache of 40 pages";
    small_cache.sw.code_cache_bytes = 40 * 0x5000;
    for (const auto &c : {small_cache, configurations[0], configurations[6]}) {
        machine m(arm_emulator_corvane, true, &c.sw, test::wide_memory_size);
        ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
        const auto result = test::run_guest(*m.cpu, m.mem, 100000, 10000000);
        EXPECT_EQ(m.mem.exit_code, reference.mem.exit_code) << c.name;
        // Three rounds of 600 * 4 + 2 = 2402 instructions and 5 outside them make 7211. The count
        // must match exactly with the small cache too, so dropping and rebuilding a page may
        // neither repeat nor skip an instruction.
        EXPECT_EQ(result.instructions, 2u + 3 * (600 * 4 + 2) + 3) << c.name;
        core::thread_context ctx;
        m.cpu->save_context(ctx);
        for (const auto &d : test::compare_contexts(expected, ctx, test::cpsr_compared_bits, true)) {
            ADD_FAILURE() << c.name << ": " << d;
        }
        // The small cache is left out because it has to rebuild dropped pages on later rounds. For
        // the default size, 602 leaves room for one read for each of 600 pages and two more;
        // reading them on every round would take about 1800.
        if (c.sw.arm_runner && c.sw.code_cache_bytes != small_cache.sw.code_cache_bytes) {
            // A page is translated once, not again on each of the three
            // rounds when a data page has taken its TLB entry.
            EXPECT_LE(m.mem.calls.code_reads, 602u) << c.name;
        }
    }
}

} // namespace
