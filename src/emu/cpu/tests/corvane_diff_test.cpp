/*
 * Runs generated instructions and whole guest programs on corvane and on a reference, Unicorn or
 * Dynarmic, and reports each difference in the state they end with. The instruction tests write
 * code into a small slot, load one random context into both sides, run the reference and then
 * corvane, and compare registers and data memory. The two sides have separate memories that must
 * be equal before a case starts, so the loops bring them back in step after a case that could have
 * left them apart. Random state comes from fixed seeds and carries over from case to case, so
 * replaying case n means running the ones before it.
 */
#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"
#include "harness/guest.h"
#include "harness/unicorn_runner.h"

#include <gtest/gtest.h>

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <map>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code_page = 0x10000;
constexpr u32 data_base = 0x20000;
constexpr u32 data_size = 0x4000;
// 96 * 4 = 384 slots of 8 bytes, which is 0xC00 bytes, so the code stays well below data_base.
constexpr u32 slot_count = 0x300 / 8 * 4;

// Disassembles for failure texts only. The bytes are placed at code_page whatever slot they ran
// in, so a printed branch target is relative to 0x10000 and not to the real pc. Gives "?" when
// Capstone can't be opened or decodes nothing.
std::string disassemble(const std::vector<u8> &bytes, bool thumb) {
    csh handle;
    if (cs_open(CS_ARCH_ARM, thumb ? CS_MODE_THUMB : CS_MODE_ARM, &handle) != CS_ERR_OK) {
        return "?";
    }
    cs_insn *insn = nullptr;
    const std::size_t got = cs_disasm(handle, bytes.data(), bytes.size(), code_page, 0, &insn);
    std::string text;
    for (std::size_t i = 0; i < got; i++) {
        text += fmt::format("{}{} {}", i ? "; " : "", insn[i].mnemonic, insn[i].op_str);
    }
    if (insn) {
        cs_free(insn, got);
    }
    cs_close(&handle);
    return text.empty() ? "?" : text;
}

// Tally of one differential run. A case that differs still counts as compared, and failures holds
// one text per such case, so its size is the number of failing cases.
struct diff_result {
    u32 compared = 0;
    u32 skipped = 0;
    std::vector<std::string> failures;
};

// The counterpart of a default switches{}, which leaves the fast paths on.
corvane::switches all_off() { return corvane::switches{false, false, false, false, false}; }

// One generated instruction at a time (block 1), or straight runs of `block`
// of them run in one go, from the same random state, on Unicorn and on
// corvane; registers, flags and data memory must end the same.
diff_result run_unicorn_diff(u64 seed, bool thumb, u32 count, const corvane::switches &sw, bool fill_tlb, u32 block = 1) {
    diff_result result;
    auto monitor = create_exclusive_monitor(arm_emulator_corvane, 1);
    auto cpu = create_core(monitor.get(), arm_emulator_corvane);
    EXPECT_TRUE(corvane::set_switches(*cpu, sw));
    // One mapping covers code and data: 0x24000 - 0x10000 = 0x14000 bytes. The code part is made
    // read and execute for the guest, and the test itself writes instructions through host().
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    mem.protect(code_page, data_base - code_page, prot_read_exec);
    mem.attach(*cpu);
    mem.attach(*monitor);
    mem.fill_tlb = fill_tlb;
    test::unicorn_runner unicorn(mem);

    // Separate from the generator's own seed, so contexts and instructions come from different
    // streams. Seed 101 gives 799832 here.
    std::mt19937_64 rng(seed * 7919 + 13);
    for (u32 i = 0; i < data_size; i++) {
        *mem.host(data_base + i) = static_cast<u8>(rng());
    }
    // Unicorn works on its own copy of memory, so each change made through mem has to be copied
    // over before it runs.
    unicorn.copy_from(mem, data_base, data_size);

    test::instruction_generator gen(seed, data_base, data_size);
    // Room for one case. The longest blocks used below are 14 instructions, at most 14 * 4 = 56
    // bytes in ARM state, which fits in 64.
    const u32 span = block == 1 ? 8 : 64;
    for (u32 n = 0; n < count; n++) {
        std::vector<test::generated_instruction> group;
        if (block > 1) {
            group = test::straight_block(gen, thumb, block, result.skipped);
        } else if (auto g = thumb ? gen.thumb() : gen.arm(); test::decodes_with_capstone(g)) {
            group.push_back(std::move(g));
        } else {
            // A rejected instruction still uses up one of the count cases, which is why check
            // allows for a shortfall.
            result.skipped++;
            continue;
        }
        std::vector<u8> bytes;
        u32 unicorn_steps = 0;
        // Kept apart from unicorn_steps because of Thumb BL. Its first halfword 0xF000 is stored
        // low byte first, so bytes[1] is 0xF0, and 0xF0 >> 3 is 30: that entry adds 2 here.
        u32 steps = 0;
        for (const auto &g : group) {
            bytes.insert(bytes.end(), g.bytes.begin(), g.bytes.end());
            unicorn_steps += g.count;
            // A Thumb BL pair is one instruction to Unicorn and two halves here.
            steps += g.thumb && g.bytes.size() == 4 && (g.bytes[1] >> 3) == 30 ? 2 : g.count;
        }
        // Slots are used in rotation. Single case 385 takes slot 385 % 384 = 1, at 0x10008; with
        // blocks there are 384 * 8 / 64 = 48 slots, so case 50 takes slot 2, at 0x10080.
        const u32 pc = code_page + (n % (slot_count * 8 / span)) * span;
        std::memcpy(mem.host(pc), bytes.data(), bytes.size());
        // A slot is reused with new code once the rotation wraps, so the core must be told of the
        // changed range before it runs there again.
        cpu->imb_range(pc, span);
        unicorn.copy_from(mem, pc, span);

        auto ctx = test::random_context(rng, thumb);
        ctx.cpu_registers[15] = pc;
        // Presets replace random register values after the context is drawn. The context is loaded
        // once per case, so in a block only the first instruction's presets take effect here.
        for (const auto &[reg, value] : group[0].presets) {
            ctx.cpu_registers[reg] = value;
        }
        unicorn.load_context(ctx);
        // A non-empty result means Unicorn couldn't finish the case. It may have stored something
        // before it stopped, so its data is restored from mem, which corvane hasn't touched yet
        // for this case.
        if (!unicorn.step(unicorn_steps).empty()) {
            result.skipped++;
            unicorn.copy_from(mem, data_base, data_size);
            continue;
        }
        const auto expected = unicorn.save_context();

        // Exceptions are cleared before each run because whatever is left in the list afterwards
        // is reported as a difference for this case: Unicorn finished it without an error, so
        // corvane must too.
        mem.exceptions.clear();
        cpu->load_context(ctx);
        // Drops any reservation left by an earlier case, which could otherwise let a
        // store-exclusive succeed in this one.
        monitor->clear_exclusive();
        // Alternate single steps with one run of the whole case; blocks always run.
        if (block > 1 || (n & 1)) {
            cpu->run(steps);
            // run must stop after exactly the number asked for, with a BL pair counted as two.
            EXPECT_EQ(cpu->get_num_instruction_executed(), steps);
        } else {
            for (u32 k = 0; k < steps; k++) {
                cpu->step();
            }
        }
        core::thread_context actual;
        cpu->save_context(actual);

        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
        // Compares the whole data area, so a store to a wrong address shows up as well as a wrong
        // value.
        auto mem_diffs = test::compare_memory(unicorn.memory(), mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        for (const auto &[type, data] : mem.exceptions) {
            diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
        }
        result.compared++;
        if (!diffs.empty()) {
            std::string text = fmt::format("seed {} case {}:", seed, n);
            for (const auto &g : group) {
                text += fmt::format("\n  {} word 0x{:0{}x} ({}) `{}`", thumb ? "Thumb" : "ARM", g.word,
                    g.word > 0xFFFF || !thumb ? 8 : 4, g.kind, disassemble(g.bytes, thumb));
            }
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            result.failures.push_back(text);
        }
        // Unicorn takes over corvane's data even after a mismatch, so one bad store is reported
        // once and not again in each later case.
        unicorn.copy_from(mem, data_base, data_size);
    }
    return result;
}

// Fails a run that compared too little, since an empty failure list would then prove nothing. For
// 2000 cases more than 1600 must have been compared. At most 30 texts are printed; the last
// expectation gives the full number.
void check(const diff_result &r, u32 asked) {
    EXPECT_GT(r.compared, asked * 8 / 10) << "skipped " << r.skipped;
    for (std::size_t i = 0; i < r.failures.size() && i < 30; i++) {
        ADD_FAILURE() << r.failures[i];
    }
    EXPECT_EQ(r.failures.size(), 0u);
}

TEST(corvane_diff_unicorn, arm_instructions) {
    constexpr u32 per_seed = 2000;
    // seed & 1 sets fill_tlb, so 101 and 103 run with it and 102 without. Seed 104 then repeats
    // the test with the switches off, which holds the plain paths to the same reference.
    for (u64 seed : {101, 102, 103}) {
        check(run_unicorn_diff(seed, false, per_seed, corvane::switches{}, seed & 1), per_seed);
    }
    check(run_unicorn_diff(104, false, per_seed, all_off(), true), per_seed);
}

TEST(corvane_diff_unicorn, thumb_instructions) {
    constexpr u32 per_seed = 2000;
    for (u64 seed : {111, 112, 113}) {
        check(run_unicorn_diff(seed, true, per_seed, corvane::switches{}, seed & 1), per_seed);
    }
    check(run_unicorn_diff(114, true, per_seed, all_off(), true), per_seed);
}

// Straight runs with every fast path on, through the TLB for odd seeds.
TEST(corvane_diff_unicorn, arm_straight_blocks) {
    constexpr u32 per_seed = 600;
    // Here a case is a block, so check wants more than 480 of the 600 blocks compared. The trace
    // adds the block length, which the failure text doesn't carry.
    for (const auto &[seed, block] : {std::pair<u64, u32>{121, 6}, {122, 6}, {123, 14}, {124, 14}}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        check(run_unicorn_diff(seed, false, per_seed, corvane::switches{}, seed & 1, block), per_seed);
    }
}

TEST(corvane_diff_unicorn, thumb_straight_blocks) {
    constexpr u32 per_seed = 600;
    for (const auto &[seed, block] : {std::pair<u64, u32>{131, 6}, {132, 6}, {133, 14}, {134, 14}}) {
        SCOPED_TRACE(testing::Message() << "blocks of " << block);
        check(run_unicorn_diff(seed, true, per_seed, corvane::switches{}, seed & 1, block), per_seed);
    }
}

// The same generated instructions against the Dynarmic backend, on memories of
// their own, unaligned and thread-ID forms included; exception reports too.
diff_result run_dynarmic_diff(u64 seed, bool thumb, u32 count) {
    diff_result result;
    // Builds both sides alike except for the backend. The monitor goes into the caller's pointer
    // because the core is created with its raw address; monitors and memories are declared before
    // the cores below, so they are destroyed after them.
    auto make = [](arm_emulator_type type, std::unique_ptr<exclusive_monitor> &monitor, test::flat_memory &mem) {
        monitor = create_exclusive_monitor(type, 1);
        auto cpu = create_core(monitor.get(), type);
        mem.protect(code_page, data_base - code_page, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = true;
        mem.eabi = false;
        return cpu;
    };
    std::unique_ptr<exclusive_monitor> ref_monitor, monitor;
    test::flat_memory ref_mem{code_page, data_base + data_size - code_page};
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    auto ref = make(arm_emulator_dynarmic, ref_monitor, ref_mem);
    auto cpu = make(arm_emulator_corvane, monitor, mem);
    std::mt19937_64 rng(seed * 104729 + 7);
    for (u32 i = 0; i < data_size; i++) {
        *mem.host(data_base + i) = *ref_mem.host(data_base + i) = static_cast<u8>(rng());
    }
    test::instruction_generator gen(seed, data_base, data_size);
    for (u32 n = 0; n < count; n++) {
        // Nothing is filtered or skipped in this loop, so compared always ends equal to count.
        const auto g = thumb ? gen.thumb() : gen.arm();
        const u32 pc = code_page + (n % slot_count) * 8;
        std::memcpy(mem.host(pc), g.bytes.data(), g.bytes.size());
        std::memcpy(ref_mem.host(pc), g.bytes.data(), g.bytes.size());
        cpu->imb_range(pc, 8);
        ref->imb_range(pc, 8);
        auto ctx = test::random_context(rng, g.thumb);
        ctx.cpu_registers[15] = pc;
        for (const auto &[reg, value] : g.presets) {
            ctx.cpu_registers[reg] = value;
        }
        // The reference is stepped g.count times and corvane runs steps, which differ for a Thumb
        // BL pair: one step there, two halves here.
        u32 steps = g.count;
        if (g.thumb && g.bytes.size() == 4 && (g.bytes[1] >> 3) == 30) {
            steps = 2;
        }
        ref_mem.exceptions.clear();
        mem.exceptions.clear();
        ref->load_context(ctx);
        ref_monitor->clear_exclusive();
        for (u32 k = 0; k < g.count; k++) {
            ref->step();
        }
        cpu->load_context(ctx);
        monitor->clear_exclusive();
        cpu->run(steps);
        core::thread_context expected, actual;
        ref->save_context(expected);
        cpu->save_context(actual);
        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, true);
        auto mem_diffs = test::compare_memory(ref_mem, mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        // Both sides may raise an exception or an SVC, but the recorded lists must match in
        // content and order, not just in length.
        if (mem.exceptions != ref_mem.exceptions || mem.svcs != ref_mem.svcs) {
            diffs.push_back(fmt::format("exceptions {} against {}, SVCs {} against {}", mem.exceptions.size(),
                ref_mem.exceptions.size(), mem.svcs.size(), ref_mem.svcs.size()));
        }
        result.compared++;
        if (!diffs.empty()) {
            std::string text = fmt::format("seed {} case {}: {} word 0x{:0{}x} ({}) `{}`", seed, n,
                g.thumb ? "Thumb" : "ARM", g.word, g.word > 0xFFFF || !g.thumb ? 8 : 4, g.kind,
                disassemble(g.bytes, g.thumb));
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            result.failures.push_back(text);
            // Only needed after a difference, when the data areas may no longer agree. The
            // reference's bytes win, so later cases start level.
            std::memcpy(mem.host(data_base), ref_mem.host(data_base), data_size);
        }
        // SVC lists are emptied after each case; left to grow, one mismatch would make all later
        // cases fail too.
        ref_mem.svcs.clear();
        mem.svcs.clear();
    }
    return result;
}

TEST(corvane_diff_dynarmic, arm_and_thumb_instructions) {
    constexpr u32 per_seed = 2000;
    for (u64 seed : {201, 202}) {
        // ARM uses seeds 201 and 202, Thumb 211 and 212.
        check(run_dynarmic_diff(seed, false, per_seed), per_seed);
        check(run_dynarmic_diff(seed + 10, true, per_seed), per_seed);
    }
}

// The same lockstep scheme as run_unicorn_diff, for single VFP words from one fixed seed. Each
// word comes with a label in what, which groups the failures at the end.
TEST(corvane_diff_unicorn, vfp_instructions) {
    auto monitor = create_exclusive_monitor(arm_emulator_corvane, 1);
    auto cpu = create_core(monitor.get(), arm_emulator_corvane);
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    mem.protect(code_page, data_base - code_page, prot_read_exec);
    mem.attach(*cpu);
    mem.attach(*monitor);
    mem.fill_tlb = true;
    test::unicorn_runner unicorn(mem);
    std::mt19937_64 rng(4242);
    for (u32 i = 0; i < data_size; i++) {
        *mem.host(data_base + i) = static_cast<u8>(rng());
    }
    unicorn.copy_from(mem, data_base, data_size);
    std::map<std::string, u32> failures_by_kind;
    std::vector<std::string> failures;
    u32 compared = 0;
    constexpr u32 cases = 3000;
    for (u32 n = 0; n < cases; n++) {
        std::string what;
        const u32 word = test::vfp_word(rng, what);
        const u32 pc = code_page + (n % slot_count) * 8;
        std::memcpy(mem.host(pc), &word, 4);
        cpu->imb_range(pc, 8);
        unicorn.copy_from(mem, pc, 8);
        const auto ctx = test::vfp_context(rng, pc, data_base);
        unicorn.load_context(ctx);
        if (!unicorn.step(1).empty()) {
            unicorn.copy_from(mem, data_base, data_size);
            continue;
        }
        auto expected = unicorn.save_context();
        mem.exceptions.clear();
        cpu->load_context(ctx);
        cpu->step();
        core::thread_context actual;
        cpu->save_context(actual);
        // Copies corvane's own values into the expected side, so registers 32 to 63 can't show a
        // difference; the comparison with Unicorn covers 0 to 31.
        for (u32 i = 32; i < 64; i++) {
            expected.fpu_registers[i] = actual.fpu_registers[i];
        }
        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, true);
        auto mem_diffs = test::compare_memory(unicorn.memory(), mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        for (const auto &[type, data] : mem.exceptions) {
            diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
        }
        compared++;
        if (!diffs.empty()) {
            failures_by_kind[what]++;
            std::string text = fmt::format("case {}: 0x{:08x} {} `{}`", n, word, what, disassemble({static_cast<u8>(word),
                static_cast<u8>(word >> 8), static_cast<u8>(word >> 16), static_cast<u8>(word >> 24)}, false));
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            failures.push_back(text);
        }
        unicorn.copy_from(mem, data_base, data_size);
    }
    // The tally counts every failing case by label, while only the first 20 texts are printed
    // below.
    for (const auto &[kind, count] : failures_by_kind) {
        std::printf("differences in %s: %u\n", kind.c_str(), count);
    }
    // Cases that Unicorn couldn't run are left out without a count, so this floor limits them:
    // more than 2700 of 3000 must be compared.
    EXPECT_GT(compared, cases * 9 / 10);
    for (std::size_t i = 0; i < failures.size() && i < 20; i++) {
        ADD_FAILURE() << failures[i];
    }
    EXPECT_EQ(failures.size(), 0u);
}

// The guest programs on corvane and on the Dynarmic backend end alike.
struct machine {
    // Declared before cpu so that it is destroyed after the core that was created with its
    // address.
    std::unique_ptr<exclusive_monitor> monitor;
    std::unique_ptr<core> cpu;
    test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};

    machine(arm_emulator_type type, bool fill_tlb) {
        monitor = create_exclusive_monitor(type, 1);
        cpu = create_core(monitor.get(), type);
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = fill_tlb;
    }
};

class corvane_guest : public ::testing::TestWithParam<const char *> {};

TEST_P(corvane_guest, matches_dynarmic) {
    const std::string path = test::guest_program_path(GetParam());
    // The reference runs once and its final state serves both corvane passes. Each pass builds a
    // new machine, so nothing carries over from the first to the second.
    machine reference(arm_emulator_dynarmic, true);
    ASSERT_TRUE(test::start_guest(*reference.cpu, reference.mem, path));
    const auto expected = test::run_guest(*reference.cpu, reference.mem, 100000, 50000000);
    // Checks that the program exited at all, not that its code is zero; the value is read through
    // the pointer syntax below, which needs it to be present.
    ASSERT_TRUE(expected.exit_code);
    core::thread_context expected_ctx;
    reference.cpu->save_context(expected_ctx);

    for (bool fill_tlb : {false, true}) {
        SCOPED_TRACE(fill_tlb ? "through the TLB" : "through the callbacks");
        machine m(arm_emulator_corvane, fill_tlb);
        ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
        const auto result = test::run_guest(*m.cpu, m.mem, 100000, 50000000);
        ASSERT_TRUE(result.exit_code) << "no exit; exceptions " << m.mem.exceptions.size()
                                      << (m.mem.exceptions.empty() ? "" : fmt::format(" last {} at 0x{:x}",
                                             static_cast<u32>(m.mem.exceptions.back().first),
                                             m.mem.exceptions.back().second));
        EXPECT_EQ(*result.exit_code, *expected.exit_code);
        EXPECT_EQ(result.output, expected.output);
        // The Dynarmic backend counts a Thumb BL pair as one instruction, corvane as two halves.
        EXPECT_GE(result.instructions, expected.instructions);
        EXPECT_EQ(m.mem.svcs, reference.mem.svcs);
        EXPECT_EQ(m.mem.exceptions, reference.mem.exceptions);
        core::thread_context ctx;
        m.cpu->save_context(ctx);
        for (const auto &d : test::compare_contexts(expected_ctx, ctx, test::cpsr_compared_bits, true)) {
            ADD_FAILURE() << d;
        }
        // Covers the whole guest memory, code and stack included, not just a data window as in the
        // instruction tests.
        for (const auto &d : test::compare_memory(reference.mem, m.mem, m.mem.base(), m.mem.size())) {
            ADD_FAILURE() << d;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(elf, corvane_guest,
    ::testing::Values("checksum.elf", "thumb_mem.elf", "branchy.elf", "exclusive_counter.elf", "kernel_c.elf"),
    [](const auto &info) {
        // GoogleTest parameter names can't contain a dot, so the extension is cut off:
        // "thumb_mem.elf" becomes "thumb_mem". The names must also stay unique without it.
        std::string name = info.param;
        return name.substr(0, name.find('.'));
    });

} // namespace
