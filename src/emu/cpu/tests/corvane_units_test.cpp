#include <cpu/arm_factory.h>

#include "corvane/interpreter.h"
#include "harness/flat_memory.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tavrin;
using namespace tavrin::arm;
using namespace tavrin::arm::corvane;

namespace {

constexpr u32 base = 0x10000;
constexpr u32 size = 0x10000;

struct thumb_decode_case {
    u16 hw;
    u32 code, op1, op2, op3;
};

TEST(corvane_thumb_decode, halfwords_become_ops) {
    const thumb_decode_case cases[] = {
        {0xB500, 62, 1, 13, 0x00},  // PUSH {lr}
        {0xB5F0, 62, 1, 13, 0x44},  // PUSH {r4-r7, lr}
        {0xBDF0, 63, 1, 13, 0x44},  // POP {r4-r7, pc}
        {0xB405, 51, 0, 13, 0x05},  // PUSH {r0, r2}
        {0xBC0A, 52, 0, 13, 0x0A},  // POP {r1, r3}
        {0x4770, 55, 0, 14, 0},     // BX lr
        {0x4788, 56, 0, 1, 0},      // BLX r1
        {0x6848, 34, 0, 1, 1},      // LDR r0, [r1, #4]
        {0x9102, 33, 1, 13, 2},     // STR r1, [sp, #8]
        {0x2A05, 9, 2, 2, 5},       // CMP r2, #5
        {0x3A05, 7, 2, 2, 5},       // SUBS r2, #5
        {0x1888, 4, 0, 1, 2},       // ADDS r0, r1, r2
        {0x0000, 1, 0, 0, 0},       // MOVS r0, r0
        {0x4348, 23, 0, 0, 1},      // MULS r0, r1
        {0xD1FE, 48, 1, 0, 0xFE},   // BNE .
        {0xE7FE, 47, 0, 7, 0xFE},   // B .
        {0xF000, 49, 0, 0, 0},      // BL high half
        {0xF800, 50, 0, 0, 0},      // BL low half
        {0xE800, 57, 0, 0, 0},      // BLX low half
        {0xBF00, 66, 0, 0, 0},      // NOP
        {0xBF40, 66, 0, 0, 0},      // SEV
        {0x4685, 26, 13, 13, 0},    // MOV sp, r0
        {0x46F7, 0, 0, 0, 0},       // MOV pc, lr
        {0x4478, 0, 0, 0, 0},       // ADD r0, pc
        {0xC103, 0, 0, 0, 0},       // STMIA r1!, {r0, r1}
        {0xC90C, 52, 0, 1, 0x0C},   // LDMIA r1!, {r2, r3}
        {0xA001, 29, 0, 15, 1},     // ADR r0
        {0xA801, 29, 0, 13, 1},     // ADD r0, sp, #4
        {0xB082, 31, 13, 13, 2},    // SUB sp, #8
        {0x4801, 32, 0, 0, 1},      // LDR r0, [pc, #4]
        {0x5A88, 44, 0, 1, 2},      // LDRH r0, [r1, r2]
        {0xDE00, 0, 0, 0, 0},       // UDF
        {0xDF01, 0, 0, 0, 0},       // SVC
        {0xBE00, 0, 0, 0, 0},       // BKPT
    };
    for (const auto &c : cases) {
        const u32 op = thumb::decode(c.hw);
        const std::string where = fmt::format("0x{:04x}", c.hw);
        EXPECT_EQ(op & 0xFF, c.code) << where;
        if (c.code) {
            EXPECT_EQ((op >> 8) & 0xFF, c.op1) << where;
            EXPECT_EQ((op >> 16) & 0xFF, c.op2) << where;
            EXPECT_EQ(op >> 24, c.op3) << where;
        }
    }
}

struct specialize_case {
    u32 word;
    u32 code;
    u32 operand;
    const char *what;
};

TEST(corvane_specialize, arm_words_become_shapes) {
    const specialize_case cases[] = {
        {0xE1B00001, 0, 0, "MOVS r0, r1 (general data processing)"},
        {0xE2810004, 1, 4, "ADD r0, r1, #4"},
        {0xE0810102, 2, 0, "ADD r0, r1, r2, LSL #2"},
        {0xE2410004, 3, 4, "SUB r0, r1, #4"},
        {0xE1500001, 14, 0, "CMP r0, r1"},
        {0xE3500007, 15, 7, "CMP r0, #7"},
        {0xEAFFFFFE, 16, 0, "B ."},
        {0xBAFFFFFB, 16, static_cast<u32>(-3), "BLT back 3"},
        {0xEB000000, 32, 2, "BL"},
        {0xE5110004, 17, static_cast<u32>(-4), "LDR r0, [r1, #-4]"},
        {0xE51FF004, 35, 4, "LDR pc, [pc, #-4]"},
        {0xE79FF101, 36, 0, "LDR pc, [pc, r1, LSL #2]"},
        {0xE8B00003, 0, 0, "LDMIA r0!, {r0, r1}"},
        {0xE3E00000, 10, 0xFFFFFFFF, "MVN r0, #0"},
        {0xE3C00003, 37, ~3u, "BIC r0, r0, #3"},
        {0xE3100001, 38, 1, "TST r0, #1"},
        {0xE1A00000, 11, 0, "MOV r0, r0"},
        {0xE12FFF1E, 33, 0, "BX lr"},
        {0xE12FFF31, 34, 0, "BLX r1"},
        {0xE128F000, 51, 0xF8000000, "MSR CPSR_f, r0"},
        {0xE320F000, 53, 0, "NOP"},
        {0xEE300A01, 50, 0xEE300A01, "VADD.F32"},
        {0xE2500001, 56, 1, "SUBS r0, r0, #1"},
        {0xE0600121, 0, 0, "RSB r0, r0, r1, LSR #2 (no S)"},
        {0xE0700121, 9, 0, "RSBS r0, r0, r1, LSR #2"},
        {0xE1A0F00E, 0, 0, "MOV pc, lr"},
        {0xE59F1008, 69, 16, "LDR r1, [pc, #8]"},
        {0xE51F1004, 69, 4, "LDR r1, [pc, #-4]"},
        {0xE5BF1004, 0, 0, "LDR r1, [pc, #4]! (write-back to pc)"},
        {0xE5DF1004, 0, 0, "LDRB r1, [pc, #4]"},
        {0xE5B21004, 70, 4, "LDR r1, [r2, #4]!"},
        {0xE5221004, 71, static_cast<u32>(-4), "STR r1, [r2, #-4]!"},
        {0xE5F21001, 72, 1, "LDRB r1, [r2, #1]!"},
        {0xE5E21001, 73, 1, "STRB r1, [r2, #1]!"},
        {0xE5B22004, 0, 0, "LDR r2, [r2, #4]! (base is the destination)"},
    };
    for (const auto &c : cases) {
        const arm_op op = specialize_arm(decode(c.word, false));
        EXPECT_EQ(op.code, c.code) << c.what;
        if (c.code) {
            EXPECT_EQ(op.operand, c.operand) << c.what;
        }
        EXPECT_EQ(op.kind, 0u) << c.what;
    }
    // The multiple transfers carry their counts, deltas and first offsets.
    const arm_op push = specialize_arm(decode(0xE92D4FF0, false)); // STMDB sp!, {r4-r11, lr}
    EXPECT_EQ(push.code, 31u);
    EXPECT_EQ(push.shift, 9u);
    EXPECT_EQ(static_cast<s8>(push.rm), -36);
    EXPECT_EQ(static_cast<s8>(push.aux), -36);
    const arm_op pop = specialize_arm(decode(0xE8BD8010, false)); // LDMIA sp!, {r4, pc}
    EXPECT_EQ(pop.code, 30u);
    EXPECT_EQ(static_cast<s8>(pop.rm), 8);
    EXPECT_EQ(pop.aux, 0u);
    const arm_op smull = specialize_arm(decode(0xE0C10392, false)); // SMULL r0, r1, r2, r3
    EXPECT_EQ(smull.code, 6u);
    EXPECT_EQ(smull.rd, 0u);
    EXPECT_EQ(smull.rn, 1u);
    EXPECT_EQ(smull.rm, 2u);
    EXPECT_EQ(smull.operand, 3u);
    const arm_op mul = specialize_arm(decode(0xE0010392, false)); // MUL r1, r2, r3
    EXPECT_EQ(mul.code, 4u);
    EXPECT_EQ(mul.rd, 1u);
    EXPECT_EQ(mul.rn, 3u);
    EXPECT_EQ(mul.rm, 2u);
}

// An interpreter on flat memory with the TLB filled by hand.
struct tlb_machine {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_corvane, 1);
    std::unique_ptr<interpreter> cpu = std::make_unique<interpreter>(monitor.get());
    test::flat_memory mem{base, size};

    explicit tlb_machine(u8 code_prot = prot_read_exec) {
        mem.protect(base, size, prot_read_write_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.eabi = false;
        for (u32 page = base; page < base + 0x4000; page += 0x1000) {
            cpu->set_tlb_page(page, mem.host(page), static_cast<prot>(code_prot));
        }
        for (u32 page = base + 0x4000; page < base + size; page += 0x1000) {
            cpu->set_tlb_page(page, mem.host(page), static_cast<prot>(prot_read_write));
        }
    }
    void put32(u32 at, u32 w) { std::memcpy(mem.host(at), &w, 4); }
    void put16(u32 at, u16 h) { std::memcpy(mem.host(at), &h, 2); }
    u32 get32(u32 at) {
        u32 v;
        std::memcpy(&v, mem.host(at), 4);
        return v;
    }
};

TEST(corvane_thumb_runner, compare_and_branch_split_by_a_budget_of_one) {
    for (u16 compare : {u16{0x4288}, u16{0x2802}}) { // CMP r0, r1; CMP r0, #2
        SCOPED_TRACE(compare);
        tlb_machine m;
        m.put16(base, compare);
        m.put16(base + 2, 0xD1FD); // BNE back
        m.cpu->set_pc(base);
        m.cpu->set_cpsr(0x30);
        m.cpu->set_reg(0, 1);
        m.cpu->set_reg(1, 2);
        m.cpu->run(1);
        EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
        EXPECT_EQ(m.cpu->get_pc(), base + 2);
        EXPECT_EQ(m.cpu->get_cpsr() >> 28, 0x8u); // N from 1 - 2
        m.cpu->run(1);
        EXPECT_EQ(m.cpu->get_pc(), base);
        // Both at once: the branch is taken on the compare's flags.
        m.cpu->run(2);
        EXPECT_EQ(m.cpu->get_num_instruction_executed(), 2u);
        EXPECT_EQ(m.cpu->get_pc(), base);
        EXPECT_EQ(m.mem.calls.code_reads, 0u); // all from the predecoded page
    }
}

TEST(corvane_thumb_runner, pop_of_an_even_pc_returns_to_arm_state) {
    tlb_machine m;
    m.put16(base, 0xBDF0); // POP {r4-r7, pc}
    const u32 sp = base + 0x5000;
    for (u32 i = 0; i < 4; i++) {
        m.put32(sp + 4 * i, 40 + i);
    }
    m.put32(sp + 16, base + 0x100);
    m.cpu->set_pc(base);
    m.cpu->set_cpsr(0x30);
    m.cpu->set_sp(sp);
    m.cpu->run(1);
    EXPECT_EQ(m.cpu->get_pc(), base + 0x100);
    EXPECT_FALSE(m.cpu->is_thumb_mode());
    EXPECT_EQ(m.cpu->get_reg(7), 43u);
    EXPECT_EQ(m.cpu->get_sp(), sp + 20);
}

TEST(corvane_thumb_runner, pages_not_executable_in_the_tlb_are_never_predecoded) {
    for (u8 code_prot : {prot_read_exec, prot_read}) {
        tlb_machine m(code_prot);
        m.put16(base, 0x2001);     // MOVS r0, #1
        m.put16(base + 2, 0x3002); // ADDS r0, #2
        m.put16(base + 4, 0x3003); // ADDS r0, #3
        m.cpu->set_pc(base);
        m.cpu->set_cpsr(0x30);
        m.cpu->run(3);
        EXPECT_EQ(m.cpu->get_reg(0), 6u);
        EXPECT_EQ(m.mem.calls.code_reads, code_prot == prot_read ? 3u : 0u);
    }
}

TEST(corvane_thumb_runner, bl_pair_split_by_the_page_end) {
    for (u32 budget : {1u, 2u}) {
        tlb_machine m;
        m.put16(base + 0xFFE, 0xF000); // BL high half, last halfword of the page
        m.put16(base + 0x1000, 0xF810); // low half on the next page: + 0x20
        m.cpu->set_pc(base + 0xFFE);
        m.cpu->set_cpsr(0x30);
        m.cpu->run(budget);
        m.cpu->run(2 - budget);
        EXPECT_EQ(m.cpu->get_pc(), base + 0x1002 + 0x20);
        EXPECT_EQ(m.cpu->get_lr(), (base + 0x1002) | 1);
    }
}

// Each condition of B<cond>, alone on every NZCV and behind each compare the
// runner fuses with it on operands that set each flag both ways, branching in
// the page and out of it: the runner ends where the generic executor does,
// with the same flags and count, in one run and with a budget of one.
TEST(corvane_thumb_runner, conditional_branches_decide_as_the_generic_executor) {
    tlb_machine fast, generic;
    generic.cpu->set_switches(switches{false, false, false, false, false});
    struct operands {
        u32 a, b;
    };
    const operands pairs[] = {{5, 5}, {1, 2}, {2, 1}, {0x80000000, 1}, {0x7FFFFFFF, 0xFFFFFFFF}, {0, 0x80000000},
        {0xFFFFFFFF, 1}, {0x80000000, 0x7F}, {0, 1}};
    struct ending {
        u32 pc, cpsr, count;
        bool operator==(const ending &) const = default;
    };
    auto run = [](tlb_machine &m, u16 compare, u16 branch, u32 cpsr, operands ops, u32 budget) {
        m.put16(base, compare);
        m.put16(base + 2, branch);
        m.cpu->clear_instruction_cache();
        m.cpu->set_pc(base);
        m.cpu->set_cpsr(cpsr);
        m.cpu->set_reg(0, ops.a);
        m.cpu->set_reg(1, ops.b);
        m.cpu->set_reg(8, ops.b);
        m.cpu->run(budget);
        return ending{m.cpu->get_pc(), m.cpu->get_cpsr(), m.cpu->get_num_instruction_executed()};
    };
    u32 taken = 0, cases = 0;
    for (u32 cond = 0; cond < 14; cond++) {
        for (u32 offset : {0x01u, 0x80u}) { // two halfwords on, or back out of the page
            const u16 branch = static_cast<u16>(0xD000 | (cond << 8) | offset);
            for (u32 nzcv = 0; nzcv < 16; nzcv++) {
                SCOPED_TRACE(fmt::format("B{} alone, NZCV {:x}, offset {:#x}", cond, nzcv, offset));
                const u32 cpsr = 0x30 | (nzcv << 28);
                // MOV r0, r0 (no flags) before the branch, which then runs on the preset flags.
                const ending e = run(fast, 0x4600, branch, cpsr, {}, 2);
                EXPECT_EQ(e, run(generic, 0x4600, branch, cpsr, {}, 2));
                taken += e.pc != base + 4;
                cases++;
            }
            for (u16 compare : {u16{0x4288}, u16{0x4540}, u16{0x2800}}) { // CMP r0, r1; CMP r0, r8; CMP r0, #b
                for (const operands &p : pairs) {
                    if (compare == 0x2800 && p.b > 0xFF) {
                        continue;
                    }
                    const u16 hw = compare == 0x2800 ? static_cast<u16>(compare | p.b) : compare;
                    SCOPED_TRACE(
                        fmt::format("{:04x} then B{}, {:#x} - {:#x}, offset {:#x}", hw, cond, p.a, p.b, offset));
                    for (u32 budget : {1u, 2u}) {
                        const ending e = run(fast, hw, branch, 0x30, p, budget);
                        EXPECT_EQ(e, run(generic, hw, branch, 0x30, p, budget)) << "budget " << budget;
                        EXPECT_EQ(e.count, budget);
                        if (budget == 2) {
                            taken += e.pc != base + 4;
                            cases++;
                        }
                    }
                }
            }
        }
    }
    // Both ways, many times over.
    EXPECT_GT(taken, cases / 4);
    EXPECT_LT(taken, cases * 3 / 4);
    EXPECT_EQ(fast.mem.calls.code_reads, 0u); // the runner, not single steps
}

TEST(corvane_arm_runner, compare_and_branch_split_by_a_budget_of_one) {
    tlb_machine m;
    m.put32(base, 0xE1500001);     // CMP r0, r1
    m.put32(base + 4, 0xBAFFFFFD); // BLT back to the CMP
    m.cpu->set_pc(base + 0);
    m.cpu->set_reg(0, 1);
    m.cpu->set_reg(1, 2);
    m.cpu->run(1);
    EXPECT_EQ(m.cpu->get_pc(), base + 4);
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
    m.cpu->run(1);
    EXPECT_EQ(m.cpu->get_pc(), base);
}

TEST(corvane_arm_runner, load_of_pc_continues_in_the_page_or_ends_in_thumb) {
    for (bool thumb_target : {false, true}) {
        tlb_machine m;
        m.put32(base, 0xE51FF004); // LDR pc, [pc, #-4]: the next word
        m.put32(base + 4, thumb_target ? base + 0x41 : base + 0x40);
        m.put32(base + 0x40, 0xE3A00007); // MOV r0, #7
        m.put16(base + 0x40, thumb_target ? 0x2009 : 0x0007);
        m.cpu->set_pc(base);
        m.cpu->run(2);
        EXPECT_EQ(m.cpu->is_thumb_mode(), thumb_target);
        EXPECT_EQ(m.cpu->get_reg(0), thumb_target ? 9u : 7u);
        EXPECT_EQ(m.mem.calls.code_reads, 0u);
    }
}

TEST(corvane_word_loop, the_fill_loop_is_recognised_and_run_at_once) {
    tlb_machine m;
    const u32 words[] = {0xE7802101, 0xE2811001, 0xE1510003, 0xBAFFFFFB}; // STR r2,[r0,r1,LSL#2]; ADD; CMP r1,r3; BLT
    arm_op ops[4];
    for (u32 i = 0; i < 4; i++) {
        ops[i] = specialize_arm(decode(words[i], false));
    }
    const auto loop = analyze_word_loop(ops, 4);
    ASSERT_TRUE(loop);
    EXPECT_EQ(loop->counter, 1u);
    EXPECT_EQ(loop->limit, 3u);
    EXPECT_FALSE(loop->greater);
    EXPECT_EQ(loop->length, 4u);

    u32 regs[16] = {};
    regs[0] = base + 0x5000;
    regs[2] = 0xABCD;
    regs[3] = 2000;
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 256), 64u);
    EXPECT_EQ(regs[1], 64u);
    EXPECT_EQ(m.get32(base + 0x5000 + 63 * 4), 0xABCDu);
    EXPECT_EQ(m.get32(base + 0x5000 + 64 * 4), 0u);
    // The page end bounds a large budget.
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 1000000), 1024u - 64);
    EXPECT_EQ(regs[1], 1024u);
    // On the next page the limit does.
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 1000000), 976u);
    EXPECT_EQ(regs[1], 2000u);

    // Declines: negative counter, limit at or below the counter, small budgets.
    regs[1] = static_cast<u32>(-5);
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 100000), 0u);
    regs[1] = 0;
    regs[3] = static_cast<u32>(-3);
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 100000), 0u);
    regs[3] = 2000;
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 15), 0u);
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 16), 4u);
    // A store page the TLB does not grant.
    regs[0] = 0x900000;
    regs[1] = 0;
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 1000), 0u);
}

TEST(corvane_word_loop, shapes_that_are_not_loops_of_stores) {
    auto ops_of = [](std::initializer_list<u32> words) {
        std::vector<arm_op> ops;
        for (u32 w : words) {
            ops.push_back(specialize_arm(decode(w, false)));
        }
        return ops;
    };
    // BNE in place of BLT.
    auto bne = ops_of({0xE7802101, 0xE2811001, 0xE1510003, 0x1AFFFFFB});
    EXPECT_FALSE(analyze_word_loop(bne.data(), 4));
    // No store.
    auto no_store = ops_of({0xE2822001, 0xE2811001, 0xE1510003, 0xBAFFFFFB});
    EXPECT_FALSE(analyze_word_loop(no_store.data(), 4));
    // The counter stepped by 2.
    auto by_two = ops_of({0xE7802101, 0xE2811002, 0xE1510003, 0xBAFFFFFB});
    EXPECT_FALSE(analyze_word_loop(by_two.data(), 4));

    // Loads from the area it fills: recognised, declined when run.
    auto overlap = ops_of({0xE5904010, 0xE7804101, 0xE2811001, 0xE1510003, 0xBAFFFFFA});
    const auto loop = analyze_word_loop(overlap.data(), 5);
    ASSERT_TRUE(loop);
    tlb_machine m;
    u32 regs[16] = {};
    regs[0] = base + 0x5000;
    regs[3] = 600;
    EXPECT_EQ(m.cpu->run_word_loop(*loop, regs, 10000), 0u);
    EXPECT_EQ(regs[1], 0u);
}

TEST(corvane_blocks, fusion_and_its_budget_and_tlb_exits) {
    // ADD r4, r5, r6; STRH r4, [r8, #2]; EOR r9, r9, r4; RSB r10, r9, #3; ORR r11, r10, r4, LSL #1
    const u32 words[] = {0xE0854006, 0xE1C840B2, 0xE0299004, 0xE269A003, 0xE18AB084};
    arm_op ops[5];
    for (u32 i = 0; i < 5; i++) {
        const instruction ins = decode(words[i], false);
        ops[i] = specialize_arm(ins);
        if (ops[i].code == 0 && ins.kind() == kind_data_processing) {
            ops[i].code = arm_data_processing;
            ops[i].operand = words[i];
        }
    }
    fuse_arm_block(ops, 5);
    EXPECT_EQ(ops[0].code, 64u);
    arm_op short_ops[5];
    std::copy(ops, ops + 5, short_ops);
    short_ops[0].code = 2;
    fuse_arm_block(short_ops, 4); // the page ends inside the block
    EXPECT_EQ(short_ops[0].code, 2u);

    tlb_machine m;
    m.cpu->set_reg(5, 10);
    m.cpu->set_reg(6, 5);
    m.cpu->set_reg(8, base + 0x5000);
    EXPECT_EQ(m.cpu->run_arm_block(ops, ops[0], base, 4), 1u); // a budget of 4 runs the ADD only
    EXPECT_EQ(m.cpu->get_reg(4), 15u);
    EXPECT_EQ(m.cpu->get_reg(9), 0u);
    EXPECT_EQ(m.cpu->run_arm_block(ops, ops[0], base, 5), 5u);
    EXPECT_EQ(m.get32(base + 0x5000) >> 16, 15u);
    EXPECT_EQ(m.cpu->get_reg(11), (3u - 15u) | (15u << 1));
    // The STRH misses the TLB: the ADD is done and counted, the rest is not.
    m.cpu->set_reg(8, 0x900000);
    m.cpu->set_reg(9, 0);
    EXPECT_EQ(m.cpu->run_arm_block(ops, ops[0], base, 5), 1u | 0x100u);
    EXPECT_EQ(m.cpu->get_reg(9), 0u);
}

TEST(corvane_blocks, a_block_whose_store_misses_leaves_with_pc_at_the_store) {
    tlb_machine m;
    const u32 words[] = {0xE0854006, 0xE1C840B2, 0xE0299004, 0xE269A003, 0xE18AB084, 0xEAFFFFFE};
    for (u32 i = 0; i < 6; i++) {
        m.put32(base + 4 * i, words[i]);
    }
    m.cpu->set_pc(base);
    m.cpu->set_reg(5, 10);
    m.cpu->set_reg(6, 5);
    m.cpu->set_reg(8, base + 0xF000);
    m.cpu->dirty_tlb_page(base + 0xF000); // the STRH goes to the callback
    m.cpu->run(5);
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 5u);
    EXPECT_EQ(m.mem.calls.writes, 1u);
    EXPECT_EQ(m.get32(base + 0xF000) >> 16, 15u);
    EXPECT_EQ(m.cpu->get_pc(), base + 20);
}

} // namespace

namespace {

// What befalls a code page after the runner has built it and a data page has
// taken its entry in the data TLB, so that only the code TLB still holds it.
enum class code_page_change { none, unmapped, loses_execute, filled_without_execute, flushed, remapped };

struct code_page_case {
    const char *name;
    code_page_change change;
    bool faults;   // the fetch fails: reported at the page, nothing run
    u32 expected;  // r0 otherwise
};

TEST(corvane_code_tlb, a_built_page_runs_without_refills_and_sees_every_change_of_its_mapping) {
    constexpr u32 page = base + 0x1000;
    constexpr u32 other = base + 0x3000; // host bytes the page is remapped to
    const code_page_case cases[] = {
        {"kept", code_page_change::none, false, 7},
        {"unmapped", code_page_change::unmapped, true, 0},
        {"loses execute", code_page_change::loses_execute, true, 0},
        {"filled again without execute", code_page_change::filled_without_execute, true, 0},
        {"TLB flushed", code_page_change::flushed, true, 0},
        {"remapped to other bytes", code_page_change::remapped, false, 11},
    };
    for (const bool thumb : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(fmt::format("{} {}", thumb ? "Thumb" : "ARM", c.name));
            tlb_machine m;
            m.mem.fill_tlb = true;
            if (thumb) {
                m.put16(page, 0x2005);     // MOVS r0, #5
                m.put16(page + 2, 0x3002); // ADDS r0, #2
                m.put16(page + 4, 0xE7FE); // B .
                m.put16(other, 0x2009);    // MOVS r0, #9
                m.put16(other + 2, 0x3002);
                m.put16(other + 4, 0xE7FE);
            } else {
                m.put32(page, 0xE3A00005);     // MOV r0, #5
                m.put32(page + 4, 0xE2800002); // ADD r0, r0, #2
                m.put32(page + 8, 0xEAFFFFFE); // B .
                m.put32(other, 0xE3A00009);    // MOV r0, #9
                m.put32(other + 4, 0xE2800002);
                m.put32(other + 8, 0xEAFFFFFE);
            }
            const u32 cpsr = thumb ? 0x30 : 0x10;
            m.cpu->set_pc(page);
            m.cpu->set_cpsr(cpsr);
            m.cpu->run(3);
            ASSERT_EQ(m.cpu->get_reg(0), 7u);
            ASSERT_EQ(m.mem.calls.code_reads, 0u);
            // A data page 2 MiB above takes the page's data TLB entry.
            m.cpu->set_tlb_page(page + 0x200000, m.mem.host(base + 0x5000), static_cast<prot>(prot_read_write));
            switch (c.change) {
            case code_page_change::none:
                break;
            case code_page_change::unmapped:
                m.mem.protect(page, 0x1000, prot_none);
                m.cpu->dirty_tlb_page(page);
                break;
            case code_page_change::loses_execute:
                m.mem.protect(page, 0x1000, prot_read_write);
                m.cpu->dirty_tlb_page(page);
                break;
            case code_page_change::filled_without_execute:
                m.mem.protect(page, 0x1000, prot_read_write);
                m.cpu->set_tlb_page(page, m.mem.host(page), static_cast<prot>(prot_read_write));
                break;
            case code_page_change::flushed:
                m.mem.protect(page, 0x1000, prot_read_write);
                m.cpu->flush_tlb();
                break;
            case code_page_change::remapped:
                m.cpu->dirty_tlb_page(page);
                m.cpu->set_tlb_page(page, m.mem.host(other), static_cast<prot>(prot_read_exec));
                break;
            }
            m.cpu->set_reg(0, 0);
            m.cpu->set_pc(page);
            m.cpu->set_cpsr(cpsr);
            m.cpu->run(3);
            if (c.faults) {
                ASSERT_EQ(m.mem.exceptions.size(), 1u);
                EXPECT_EQ(m.mem.exceptions[0].first, exception_type::access_violation_read);
                EXPECT_EQ(m.mem.exceptions[0].second, page);
                EXPECT_EQ(m.cpu->get_num_instruction_executed(), 0u);
                EXPECT_EQ(m.cpu->get_pc(), page);
            } else {
                EXPECT_TRUE(m.mem.exceptions.empty());
                EXPECT_EQ(m.cpu->get_num_instruction_executed(), 3u);
                EXPECT_EQ(m.mem.calls.code_reads, 0u);
            }
            EXPECT_EQ(m.cpu->get_reg(0), c.expected);
        }
    }
}

} // namespace
