/*
 * Runs short hand-encoded ARM and Thumb programs on a Corvane core and checks registers, program
 * counter, instruction count and the callbacks that reached memory. Each test builds a fresh
 * machine, writes code through host pointers, sets the start state and calls run with an
 * instruction budget. The flat memory behind the machine records supervisor calls, exceptions and
 * access counts, which show the path an access took. Several tests repeat with the core's switches
 * on and all off, and expect the same guest-visible result from both.
 */
#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include "harness/flat_memory.h"
#include "harness/run_stopper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

// The mapped range is 0x10000 to 0x1FFFF, so addresses such as 0x1002 and 0x900000 used below lie
// outside it.
constexpr u32 base = 0x10000;
constexpr u32 size = 0x10000;

struct machine {
    // The core is created from the raw monitor pointer, so monitor must be declared before cpu.
    // Members are destroyed in reverse order, which also keeps the monitor alive until the core is
    // gone.
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_corvane, 1);
    std::unique_ptr<core> cpu = create_core(monitor.get(), arm_emulator_corvane);
    test::flat_memory mem{base, size};

    // Memory is attached to the monitor as well as the core, because exclusive accesses go through
    // the monitor's own callbacks. fill_tlb is off by default; tests that count callbacks rely on
    // that, since an access served from the TLB does not reach them.
    explicit machine(bool fill_tlb = false, corvane::switches sw = {}) {
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = fill_tlb;
        mem.eabi = false;
        mem.protect(base, size, prot_read_write_exec);
        corvane::set_switches(*cpu, sw);
    }

    // Words are copied straight into host memory, so the core gets no notice of the change. Code
    // it has already decoded stays as it was.
    void arm(u32 at, std::initializer_list<u32> words) {
        for (u32 w : words) {
            std::memcpy(mem.host(at), &w, 4);
            at += 4;
        }
    }
    void thumb(u32 at, std::initializer_list<u16> halves) {
        for (u16 h : halves) {
            std::memcpy(mem.host(at), &h, 2);
            at += 2;
        }
    }
    // Mode bits 0x10 select user mode and 0x20 is the Thumb bit. The condition flags are left
    // clear, so an EQ condition fails until an instruction sets Z.
    void start(u32 pc, bool thumb_state = false) {
        cpu->set_pc(pc);
        cpu->set_cpsr(0x10 | (thumb_state ? 0x20 : 0));
    }
    u32 word(u32 at) {
        u32 v;
        std::memcpy(&v, mem.host(at), 4);
        return v;
    }
};

// Turns off every switch that the initial-state test expects to be on, leaving the core's plain
// path to compare with the default one.
corvane::switches all_off() { return corvane::switches{false, false, false, false, false}; }

TEST(corvane_core, factory_builds_it_with_the_initial_state) {
    machine m;
    ASSERT_NE(m.cpu, nullptr);
    EXPECT_EQ(m.cpu->get_cpsr(), 0x10u);
    EXPECT_EQ(m.cpu->get_sp(), 0x10000000u);
    EXPECT_EQ(m.cpu->get_pc(), 0u);
    EXPECT_FALSE(m.cpu->should_clear_old_memory_map());
    corvane::switches sw;
    EXPECT_TRUE(corvane::get_switches(*m.cpu, sw));
    EXPECT_TRUE(sw.thumb_runner && sw.arm_runner && sw.pair_fusion && sw.block_fusion && sw.word_loops);
}

// A zero budget must not even fetch: code_reads stays 0, and r0 keeps its initial 0.
TEST(corvane_core, run_zero_executes_nothing) {
    machine m;
    m.arm(base, {0xE3A00001}); // MOV r0, #1
    m.start(base);
    m.cpu->run(0);
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 0u);
    EXPECT_EQ(m.cpu->get_pc(), base);
    EXPECT_EQ(m.cpu->get_reg(0), 0u);
    EXPECT_EQ(m.mem.calls.code_reads, 0u);
}

// An instruction whose condition fails still uses one unit of the budget. The Thumb case branches
// to itself, so a branch taken by mistake would leave the pc at base instead of base + 2.
TEST(corvane_core, failed_condition_counts_and_advances) {
    for (bool thumb_state : {false, true}) {
        machine m;
        if (thumb_state) {
            m.thumb(base, {0xD0FE}); // BEQ .
        } else {
            m.arm(base, {0x03A00001}); // MOVEQ r0, #1
        }
        m.start(base, thumb_state);
        m.cpu->run(1);
        EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
        EXPECT_EQ(m.cpu->get_pc(), base + (thumb_state ? 2 : 4));
        EXPECT_EQ(m.cpu->get_reg(0), 0u);
    }
}

// The SVC is the second instruction, so the handler must already see base + 2 * step, the address
// after it: 0x10008 in ARM state, 0x10004 in Thumb. The stop made inside the handler ends the run
// after 2 of 100 instructions, and r0 staying 1 shows that the third never ran.
TEST(corvane_core, svc_handler_sees_the_return_address_and_its_stop_ends_run) {
    struct svc_case {
        bool thumb;
        u32 code_word;
        u32 number;
    };
    // ARM passes its 24-bit immediate unchanged and Thumb normally its 8-bit one, but Thumb
    // immediates 0xFE and 0x18 are both expected to arrive as 0x180000.
    const svc_case cases[] = {
        {false, 0xEF123456, 0x123456},
        {true, 0xDF05, 5},
        {true, 0xDFFE, 0x180000},
        {true, 0xDF18, 0x180000},
    };
    for (const auto &c : cases) {
        for (const auto &sw : {corvane::switches{}, all_off()}) {
            machine m(true, sw);
            if (c.thumb) {
                m.thumb(base, {0x2001, static_cast<u16>(c.code_word), 0x2002}); // MOVS r0, #1; SVC; MOVS r0, #2
            } else {
                m.arm(base, {0xE3A00001, c.code_word, 0xE3A00002});
            }
            m.start(base, c.thumb);
            u32 seen_pc = 0;
            m.mem.on_svc = [&](core &cpu, u32) {
                seen_pc = cpu.get_pc();
                cpu.stop();
            };
            m.cpu->run(100);
            const u32 step = c.thumb ? 2 : 4;
            ASSERT_EQ(m.mem.svcs.size(), 1u);
            EXPECT_EQ(m.mem.svcs[0], c.number);
            EXPECT_EQ(seen_pc, base + 2 * step);
            EXPECT_EQ(m.cpu->get_num_instruction_executed(), 2u);
            EXPECT_EQ(m.cpu->get_pc(), base + 2 * step);
            EXPECT_EQ(m.cpu->get_reg(0), 1u);
        }
    }
}

// The breakpoint counts as one of the two instructions in the budget. If the handler leaves the pc
// alone, execution goes on behind the breakpoint and r0 becomes 1; if it sets the pc to base + 2 *
// step, that address is kept and r0 becomes 2.
TEST(corvane_core, breakpoint_continues_or_follows_its_handler) {
    for (bool thumb_state : {false, true}) {
        for (bool redirect : {false, true}) {
            machine m;
            const u32 step = thumb_state ? 2 : 4;
            if (thumb_state) {
                m.thumb(base, {0xBE01, 0x2001, 0x2002, 0x2003});
            } else {
                m.arm(base, {0xE1200071, 0xE3A00001, 0xE3A00002, 0xE3A00003});
            }
            m.start(base, thumb_state);
            m.mem.on_exception = [&](core &cpu, exception_type type, u32) -> std::optional<bool> {
                if (type == exception_type::breakpoint && redirect) {
                    cpu.set_pc(base + 2 * step);
                }
                return std::nullopt;
            };
            m.cpu->run(2);
            ASSERT_EQ(m.mem.exceptions.size(), 1u);
            EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::breakpoint, base));
            EXPECT_EQ(m.cpu->get_reg(0), redirect ? 2u : 1u);
            EXPECT_EQ(m.cpu->get_num_instruction_executed(), 2u);
        }
    }
}

// The undefined instruction is counted, giving 2 with the move before it, but the pc stays on it
// and the run ends there despite a budget of 50. One of the ARM words, 0xE1B0F00E, is MOVS pc, lr,
// which is expected to be reported as undefined here.
TEST(corvane_core, undefined_words_report_four_with_pc_unchanged) {
    struct undefined_case {
        bool thumb;
        u32 word;
    };
    for (const auto &c : {undefined_case{false, 0xE7F000F0}, undefined_case{false, 0xE1B0F00E},
             undefined_case{true, 0xDE00}, undefined_case{true, 0xE801}}) {
        machine m;
        if (c.thumb) {
            m.thumb(base, {0x2001, static_cast<u16>(c.word)});
        } else {
            m.arm(base, {0xE3A00001, c.word});
        }
        m.start(base, c.thumb);
        m.cpu->run(50);
        const u32 at = base + (c.thumb ? 2 : 4);
        ASSERT_EQ(m.mem.exceptions.size(), 1u) << std::hex << c.word;
        EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::undefined_inst, at));
        EXPECT_EQ(m.cpu->get_pc(), at);
        EXPECT_EQ(m.cpu->get_num_instruction_executed(), 2u);
    }
}

TEST(corvane_core, contexts_move_whole_between_cores) {
    machine a;
    machine b;
    core::thread_context ctx;
    u32 *words = reinterpret_cast<u32 *>(&ctx);
    // The context is treated as 83 consecutive words, each given a different value so that swapped
    // or dropped fields show up. Word 80 is the last VFP register, 81 the FPSCR and 82 the thread
    // id; a change to the layout of thread_context means changing these indices too.
    for (u32 i = 0; i < 83; i++) {
        words[i] = 0x1000 * i + 7;
    }
    a.cpu->load_context(ctx);
    core::thread_context out;
    a.cpu->save_context(out);
    b.cpu->load_context(out);
    core::thread_context back;
    b.cpu->save_context(back);
    EXPECT_EQ(back, ctx);
    EXPECT_EQ(back.user_rw_thread_id, 0x1000u * 82 + 7);
    EXPECT_EQ(b.cpu->get_vfp(63), 0x1000u * 80 + 7);
    EXPECT_EQ(b.cpu->get_fpscr(), 0x1000u * 81 + 7);
}

// Without an address space id, load_context has to discard decoded code; with one set, decoded
// code survives the switch. Each load resets r0, so the second run gives 2 from the new ADD, or 1
// when the old decoded ADD is reused with id 3.
TEST(corvane_core, load_context_without_asid_decodes_again) {
    for (bool use_asid : {false, true}) {
        machine m(false, all_off());
        m.arm(base, {0xE2800001}); // ADD r0, r0, #1
        if (use_asid) {
            m.cpu->set_asid(3);
        }
        core::thread_context ctx;
        ctx.cpsr = 0x10;
        ctx.cpu_registers[15] = base;
        m.cpu->load_context(ctx);
        m.cpu->run(1);
        EXPECT_EQ(m.mem.calls.code_reads, 1u);
        // The code changes behind the core's back: only a fresh decode sees it.
        m.arm(base, {0xE2800002});
        m.cpu->load_context(ctx);
        m.cpu->run(1);
        EXPECT_EQ(m.mem.calls.code_reads, use_asid ? 1u : 2u);
        EXPECT_EQ(m.cpu->get_reg(0), use_asid ? 1u : 2u);
    }
}

// The load starts at offset 0xFFE, so two bytes lie in one page and two in the next. Both pages
// have TLB entries, yet each entry covers one page only, so the whole word must come from a single
// read callback and not from the first page's host pointer.
TEST(corvane_core, word_load_across_the_page_end_goes_through_the_callback) {
    for (const auto &sw : {corvane::switches{}, all_off()}) {
        for (bool thumb_state : {false, true}) {
            machine m(false, sw);
            const u32 data = base + 0x2000;
            m.cpu->set_tlb_page(data, m.mem.host(data), static_cast<prot>(prot_read_write));
            m.cpu->set_tlb_page(base, m.mem.host(base), static_cast<prot>(prot_read_exec));
            m.cpu->set_tlb_page(data + 0x1000, m.mem.host(data + 0x1000), static_cast<prot>(prot_read_write));
            const u32 value = 0xA1B2C3D4;
            std::memcpy(m.mem.host(data + 0xFFE), &value, 4);
            if (thumb_state) {
                m.thumb(base, {0x6808}); // LDR r0, [r1]
            } else {
                m.arm(base, {0xE5910000}); // LDR r0, [r1]
            }
            m.start(base, thumb_state);
            m.cpu->set_reg(1, data + 0xFFE);
            m.cpu->run(1);
            EXPECT_EQ(m.cpu->get_reg(0), value);
            EXPECT_EQ(m.mem.calls.reads, 1u);
            EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
        }
    }
}

// The load is served by the TLB entry and makes no callback, while the store to the same page
// lacks write permission there and makes one. Code sits in the page at base, which has no entry,
// so both fetches are counted.
TEST(corvane_core, read_only_tlb_page_still_sends_writes_and_fetches_out) {
    machine m;
    const u32 data = base + 0x2000;
    m.cpu->set_tlb_page(data, m.mem.host(data), static_cast<prot>(prot_read));
    m.arm(base, {0xE5910000, 0xE5812004}); // LDR r0, [r1]; STR r2, [r1, #4]
    m.start(base);
    m.cpu->set_reg(1, data);
    m.cpu->set_reg(2, 0x55);
    m.cpu->run(2);
    EXPECT_EQ(m.mem.calls.reads, 0u);
    EXPECT_EQ(m.mem.calls.writes, 1u);
    EXPECT_EQ(m.mem.calls.code_reads, 2u);
    EXPECT_EQ(m.word(data + 4), 0x55u);
}

// SWP needs a word-aligned address, and 0x1002 is not one. Even though the handler answers true,
// the instruction is not retried: there is one exception, one counted instruction, and r0 is
// untouched.
TEST(corvane_core, misaligned_swp_reports_a_read_fault_and_stops) {
    machine m;
    m.arm(base, {0xE1020091, 0xE3A00009}); // SWP r0, r1, [r2]; MOV r0, #9
    m.start(base);
    m.cpu->set_reg(2, 0x1002);
    m.mem.on_exception = [](core &, exception_type, u32) -> std::optional<bool> { return true; };
    m.cpu->run(10);
    ASSERT_EQ(m.mem.exceptions.size(), 1u);
    EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::access_violation_read, 0x1002u));
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
    EXPECT_EQ(m.cpu->get_reg(0), 0u);
}

TEST(corvane_core, swp_exchanges_through_the_callbacks) {
    machine m;
    const u32 data = base + 0x3000;
    const u32 old = 0x11223344;
    std::memcpy(m.mem.host(data), &old, 4);
    // The second swap works on the result of the first. Memory then holds 0xCAFEBABE, so SWPB
    // returns the low byte 0xBE and replaces it with 0x77, leaving 0xCAFEBA77.
    m.arm(base, {0xE1020091, 0xE1423094}); // SWP r0, r1, [r2]; SWPB r3, r4, [r2]
    m.start(base);
    m.cpu->set_reg(1, 0xCAFEBABE);
    m.cpu->set_reg(2, data);
    m.cpu->set_reg(4, 0x77);
    m.cpu->run(2);
    EXPECT_EQ(m.cpu->get_reg(0), old);
    EXPECT_EQ(m.cpu->get_reg(3), 0xBEu);
    EXPECT_EQ(m.word(data), 0xCAFEBA77u);
    EXPECT_TRUE(m.mem.exceptions.empty());
}

TEST(corvane_core, id_registers_read_fixed_values) {
    machine m;
    m.arm(base, {0xEEF00A10, 0xEEF71A10, 0xEEF62A10, 0xEE1D3F70}); // VMRS r0..r2 of FPSID, MVFR0, MVFR1; TPIDRURO
    m.start(base);
    // r3 starts at 5 so that the zero read from TPIDRURO can be told apart from a register that
    // was not written.
    m.cpu->set_reg(3, 5);
    m.cpu->run(4);
    EXPECT_EQ(m.cpu->get_reg(0), 0x410120B4u);
    EXPECT_EQ(m.cpu->get_reg(1), 0x11111111u);
    EXPECT_EQ(m.cpu->get_reg(2), 0u);
    EXPECT_EQ(m.cpu->get_reg(3), 0u);
}

// The value written by the guest must also appear in the saved context, since that is how it
// follows a thread from core to core.
TEST(corvane_core, thread_id_register_reads_back) {
    machine m;
    m.arm(base, {0xEE0D1F50, 0xEE1D0F50}); // MCR TPIDRURW, r1; MRC r0, TPIDRURW
    m.start(base);
    m.cpu->set_reg(1, 0xDEADBEEF);
    m.cpu->run(2);
    EXPECT_EQ(m.cpu->get_reg(0), 0xDEADBEEFu);
    core::thread_context ctx;
    m.cpu->save_context(ctx);
    EXPECT_EQ(ctx.user_rw_thread_id, 0xDEADBEEFu);
}

// The first access faults once, memory repairs it, and the load is repeated. The retry costs no
// extra budget: three instructions complete within run(3), and the store to the same page raises
// no second exception.
TEST(corvane_core, fault_on_an_unmapped_page_is_repaired_and_retried) {
    for (const auto &sw : {corvane::switches{}, all_off()}) {
        machine m(true, sw);
        const u32 data = base + 0x4000;
        const u32 value = 0x600DF00D;
        std::memcpy(m.mem.host(data), &value, 4);
        m.mem.inject_fault(data);
        m.arm(base, {0xE5910000, 0xE5812004, 0xE3A03007}); // LDR r0, [r1]; STR r2, [r1, #4]; MOV r3, #7
        m.start(base);
        m.cpu->set_reg(1, data);
        m.cpu->set_reg(2, 0x42);
        m.cpu->run(3);
        ASSERT_EQ(m.mem.exceptions.size(), 1u);
        EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::access_violation_read, data));
        EXPECT_EQ(m.cpu->get_reg(0), value);
        EXPECT_EQ(m.word(data + 4), 0x42u);
        EXPECT_EQ(m.cpu->get_reg(3), 7u);
    }
}

// Here the fault is not repaired. The load still finishes with 0 in r0, which is why r0 starts at
// 99, and it is counted with the pc moved past it. The MOV behind it does not run.
TEST(corvane_core, declined_fault_reads_zero_and_stops) {
    machine m;
    m.arm(base, {0xE5910000, 0xE3A03007});
    m.start(base);
    m.cpu->set_reg(0, 99);
    m.cpu->set_reg(1, 0x900000); // no memory there
    m.cpu->run(10);
    ASSERT_EQ(m.mem.exceptions.size(), 1u);
    EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::access_violation_read, 0x900000u));
    EXPECT_EQ(m.cpu->get_reg(0), 0u);
    EXPECT_EQ(m.cpu->get_pc(), base + 4);
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 1u);
}

// Unlike a declined data fault, a failed fetch counts nothing and leaves the pc on the address
// that could not be read. It is reported with the same read violation type.
TEST(corvane_core, failed_fetch_reports_and_runs_nothing) {
    machine m;
    m.start(0x900000);
    m.cpu->run(10);
    ASSERT_EQ(m.mem.exceptions.size(), 1u);
    EXPECT_EQ(m.mem.exceptions[0], std::make_pair(exception_type::access_violation_read, 0x900000u));
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 0u);
    EXPECT_EQ(m.cpu->get_pc(), 0x900000u);
}

// The bytes in memory are 44 33 22 11, so big-endian loads give 0x44332211, 0x4433 and 0x44.
// Storing the swapped word swaps it again and restores 0x11223344. Instruction fetch is not
// affected by SETEND, so the code words stay in their usual order.
TEST(corvane_core, big_endian_data_swaps_words_and_halfwords) {
    machine m;
    const u32 data = base + 0x2000;
    const u32 value = 0x11223344;
    std::memcpy(m.mem.host(data), &value, 4);
    // SETEND BE; LDR r0, [r1]; LDRH r2, [r1]; LDRB r3, [r1]; STR r0, [r1, #4]; SETEND LE
    m.arm(base, {0xF1010200, 0xE5910000, 0xE1D120B0, 0xE5D13000, 0xE5810004, 0xF1010000});
    m.start(base);
    m.cpu->set_reg(1, data);
    m.cpu->run(6);
    EXPECT_EQ(m.cpu->get_reg(0), 0x44332211u);
    EXPECT_EQ(m.cpu->get_reg(2), 0x4433u);
    EXPECT_EQ(m.cpu->get_reg(3), 0x44u);
    EXPECT_EQ(m.word(data + 4), value);
    EXPECT_EQ(m.cpu->get_cpsr() & 0x200, 0u);
}

// A stop made before run has no effect, so this one must land while the loop is running; the SVC
// ahead of the loop is an event that can occur only once run is under way. The pc must rest on the
// branch, and a count below the full budget shows that the stop ended the run.
TEST(corvane_core, stop_from_another_thread_ends_an_endless_loop) {
    for (bool thumb_state : {false, true}) {
        machine m(true);
        if (thumb_state) {
            m.thumb(base, {0xDF01, 0xE7FE}); // SVC #1; B .
        } else {
            m.arm(base, {0xEF000001, 0xEAFFFFFE});
        }
        m.start(base, thumb_state);
        test::run_stopper stopper(m.mem, *m.cpu);
        m.cpu->run(0xFFFFFFFF);
        stopper.join();
        EXPECT_LT(m.cpu->get_num_instruction_executed(), 0xFFFFFFFFu);
        EXPECT_EQ(m.cpu->get_pc(), base + (thumb_state ? 2 : 4));
    }
}

// run starts with any earlier stop request dropped, so both moves execute and r0 ends at 2.
TEST(corvane_core, stop_before_run_does_not_carry_over) {
    machine m;
    m.arm(base, {0xE3A00001, 0xE3A00002});
    m.start(base);
    m.cpu->stop();
    m.cpu->run(2);
    EXPECT_EQ(m.cpu->get_num_instruction_executed(), 2u);
    EXPECT_EQ(m.cpu->get_reg(0), 2u);
}

} // namespace

namespace {

TEST(corvane_core, conversion_rounds_ties_to_even_and_sets_inexact) {
    const std::pair<float, u32> cases[] = {{0.5f, 0}, {-0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {-2.5f, static_cast<u32>(-2)}, {3.0f, 3}};
    for (const auto &[value, expected] : cases) {
        for (const auto &sw : {corvane::switches{}, all_off()}) {
            machine m(true, sw);
            m.arm(base, {0xEEBD0A60}); // VCVTR.S32.F32 s0, s1 (rounding from FPSCR)
            m.start(base);
            u32 bits;
            std::memcpy(&bits, &value, 4);
            m.cpu->set_vfp(1, bits);
            m.cpu->set_fpscr(0);
            m.cpu->run(1);
            EXPECT_EQ(m.cpu->get_vfp(0), expected) << value;
            // Bit 0x10 is the cumulative inexact flag. Converting the expected integer back to
            // float tells whether anything was lost: 3 returns 3.0, so the flag stays clear, while
            // 2 differs from 2.5, so it must be set.
            EXPECT_EQ(m.cpu->get_fpscr() & 0x10, value == static_cast<float>(static_cast<s32>(expected)) ? 0u : 0x10u)
                << value;
            EXPECT_TRUE(m.mem.exceptions.empty());
        }
    }
}

} // namespace
