/*
 * Runs small ARM guest programs on dynarmic cores over a flat memory and holds the outcome against
 * an independent reference. Exit code and output are compared with qemu-arm, a run split across
 * two cores with an unbroken one, and the analyser's decoding with an objdump listing. A core must
 * be attached to its memory before start_guest loads the program, and run_guest then carries it to
 * its exit call.
 */
#include <cpu/arm_factory.h>
#include <disasm/arm_analyser.h>

#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

struct dynarmic_machine {
    // Must stay declared above cpu, whose initializer reads it. Members are destroyed in reverse
    // order, so the core also goes before its monitor.
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    std::unique_ptr<core> cpu = create_core(monitor.get(), arm_emulator_dynarmic);
    test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};

    explicit dynarmic_machine(bool fill_tlb = true) {
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = fill_tlb;
    }
};

class guest_programs : public ::testing::TestWithParam<const char *> {};

TEST_P(guest_programs, match_qemu) {
    const std::string path = test::guest_program_path(GetParam());
    if (!test::qemu_available()) {
        GTEST_SKIP() << "qemu-arm is not available";
    }
    const auto qemu = test::run_qemu(path);
    ASSERT_TRUE(qemu.ran) << "qemu-arm did not run " << path << " to its exit";
    // Each pass builds a fresh machine, so nothing written by the callback run can leak into the
    // TLB run.
    for (bool fill_tlb : {false, true}) {
        SCOPED_TRACE(fill_tlb ? "through the TLB" : "through the callbacks");
        dynarmic_machine m(fill_tlb);
        ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
        const auto result = test::run_guest(*m.cpu, m.mem, 100000, 50000000);
        ASSERT_TRUE(result.exit_code) << "no exit call; exceptions: " << m.mem.exceptions.size();
        EXPECT_EQ(*result.exit_code, static_cast<u32>(qemu.exit_code));
        EXPECT_EQ(result.output, qemu.output);
        EXPECT_TRUE(m.mem.exceptions.empty());
        EXPECT_GT(result.instructions, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(elf, guest_programs,
    ::testing::Values("checksum.elf", "thumb_mem.elf", "branchy.elf", "exclusive_counter.elf", "kernel_c.elf"),
    [](const auto &info) {
        std::string name = info.param;
        // Cuts at the dot, turning "thumb_mem.elf" into "thumb_mem", because gtest allows only
        // letters, digits and underscores in these names.
        return name.substr(0, name.find('.'));
    });

TEST(guest_handoff, a_context_moved_between_cores_mid_run_ends_the_same) {
    for (const char *name : {"checksum.elf", "thumb_mem.elf", "exclusive_counter.elf"}) {
        SCOPED_TRACE(name);
        const std::string path = test::guest_program_path(name);
        dynarmic_machine whole;
        ASSERT_TRUE(test::start_guest(*whole.cpu, whole.mem, path));
        const auto expected = test::run_guest(*whole.cpu, whole.mem, 1000000, 50000000);
        ASSERT_TRUE(expected.exit_code);

        // Both cores on one memory; the first runs a slice, the second takes over.
        dynarmic_machine first;
        // Shares the first core's monitor and memory, so registers are the state that has to be
        // carried over by hand.
        auto second = create_core(first.monitor.get(), arm_emulator_dynarmic);
        first.mem.attach(*second);
        ASSERT_TRUE(test::start_guest(*first.cpu, first.mem, path));
        first.cpu->run(777);
        // The slice must end before the guest does, or there would be nothing left to hand over.
        ASSERT_FALSE(first.mem.exit_code);
        const u32 first_ran = first.cpu->get_num_instruction_executed();
        core::thread_context ctx;
        first.cpu->save_context(ctx);
        second->load_context(ctx);
        // The second core never goes through start_guest; it continues from the loaded context
        // alone.
        const auto rest = test::run_guest(*second, first.mem, 1000000, 50000000);
        ASSERT_TRUE(rest.exit_code);
        EXPECT_EQ(*rest.exit_code, *expected.exit_code);
        EXPECT_EQ(rest.output, expected.output);
        // The two parts must add up exactly, which shows that no instruction was lost or run twice
        // at the switch.
        EXPECT_EQ(first_ran + rest.instructions, expected.instructions);

        core::thread_context a, b;
        whole.cpu->save_context(a);
        second->save_context(b);
        // Comparing with an empty list rather than testing for emptiness makes gtest print the
        // differences on failure.
        EXPECT_EQ(test::compare_contexts(a, b), std::vector<std::string>{});
        EXPECT_EQ(test::compare_memory(whole.mem, first.mem, whole.mem.base(), whole.mem.size()),
            std::vector<std::string>{});
    }
}

// Capstone's sizes and branch targets over the guest programs against objdump's.
TEST(guest_disassembly, sizes_and_branch_targets_match_objdump) {
    // Groups are the address, the first code word, an optional second halfword, the mnemonic and
    // the operands. Headers, labels and blank lines do not match and are skipped.
    const std::regex line(R"(^\s*([0-9a-f]+):\t([0-9a-f]{4,8})( [0-9a-f]{4})?\s*\t(\S+)\t?(.*)$)");
    // The whole mnemonic must match, so "bic" is not taken for a branch, while "bls" is read as b
    // with the condition ls.
    const std::regex branch(R"(^(b|bl|blx)(eq|ne|cs|cc|hs|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?(\.n|\.w)?$)");
    // Needs an address followed by a symbol, so a register branch such as "blx r3" has only its
    // size checked.
    const std::regex target(R"(^([0-9a-f]+) <)");
    for (const char *name : {"checksum.elf", "thumb_mem.elf", "branchy.elf", "exclusive_counter.elf", "kernel_c.elf"}) {
        SCOPED_TRACE(name);
        const std::string path = test::guest_program_path(name);
        test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};
        ASSERT_TRUE(test::load_elf(path, mem));
        auto analyser = make_analyser(arm_disassembler_backend_capstone, [&](u32 a) {
            u32 w = 0;
            // An address with no host memory behind it reads as zero.
            if (const u8 *p = mem.host(a, 4)) {
                std::memcpy(&w, p, 4);
            }
            return w;
        });
        const std::string command = std::string("'") + TAVRIN_ARM_OBJDUMP + "' -d '" + path + "'";
        FILE *pipe = popen(command.c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        std::string listing;
        char buffer[4096];
        for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
            listing.append(buffer, n);
        }
        pclose(pipe);

        std::istringstream in(listing);
        int checked = 0, branches = 0;
        for (std::string text; std::getline(in, text);) {
            std::smatch m;
            if (!std::regex_match(text, m, line)) {
                continue;
            }
            const std::string mnemonic = m[4];
            if (mnemonic[0] == '.') {
                continue; // literal pool data
            }
            const u32 address = std::stoul(m[1], nullptr, 16);
            // Four digits in the first group mean a Thumb halfword: one alone is 2 bytes, a pair
            // is 4. ARM code is printed as eight digits and is 4 bytes.
            const bool thumb = m[2].length() == 4;
            const u32 size = thumb ? (m[3].matched ? 4 : 2) : 4;
            // Bit 0 selects Thumb decoding, so a Thumb instruction at 0x8000 is requested as
            // 0x8001.
            auto inst = analyser->next_instruction(address | (thumb ? 1 : 0));
            ASSERT_NE(inst, nullptr) << text;
            EXPECT_EQ(inst->size, size) << text;
            checked++;
            std::smatch t;
            const std::string operands = m[5];
            if (std::regex_match(mnemonic, branch) && std::regex_search(operands, t, target)) {
                ASSERT_FALSE(inst->operands.empty()) << text;
                EXPECT_EQ(inst->operands[0].type, 2u) << text;
                // The operand holds the absolute target as objdump prints it, not an offset from
                // the instruction.
                EXPECT_EQ(inst->operands[0].value, std::stoul(t[1], nullptr, 16)) << text;
                EXPECT_NE(inst->groups & arm_group_jump, 0u) << text;
                branches++;
            }
        }
        // popen can succeed even when the command itself fails; these floors keep an empty listing
        // from passing.
        EXPECT_GT(checked, 10);
        EXPECT_GT(branches, 0);
    }
}

} // namespace
