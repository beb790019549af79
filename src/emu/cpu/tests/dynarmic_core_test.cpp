/*
 * Runs short hand-assembled ARM and Thumb programs on a core over a small flat memory, then checks
 * registers, instruction counts, recorded exceptions and how often the memory callbacks were used.
 * A test writes its words straight into host memory, calls start() to load a fresh context and
 * drop old translations, sets the registers it needs, and runs. Registers come after start()
 * because it replaces the whole context. Tests about stale translations use set_pc() for their
 * second run, since start() would clear the very state they examine.
 */
#include <cpu/arm_factory.h>

#include "arm_dynarmic.h"

#include "harness/flat_memory.h"
#include "harness/guest.h"
#include "harness/run_stopper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

constexpr u32 code = 0x10000;
constexpr u32 data = 0x14000;

// The core is created from the monitor's raw pointer, so the monitor is declared first: members
// are built in that order and destroyed in reverse, which keeps it alive as long as the core. The
// memory spans 0x10000 to 0x17FFF, with code in the lower half and data in the upper.
struct dynarmic_fixture : ::testing::Test {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    std::unique_ptr<core> cpu = create_core(monitor.get(), arm_emulator_dynarmic);
    test::flat_memory mem{code, 0x8000};

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to use
        // a null core.
        ASSERT_NE(cpu, nullptr);
        mem.protect(code, 0x4000, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
    }
    // Writes through the host pointer, past the page protection and without telling the core. If
    // the address has run before, start(), imb_range() or clear_instruction_cache() must follow
    // before the new words can be relied on.
    void put_arm(u32 at, std::initializer_list<u32> words) {
        for (u32 w : words) {
            std::memcpy(mem.host(at), &w, 4);
            at += 4;
        }
    }
    void put_thumb(u32 at, std::initializer_list<u16> halves) {
        for (u16 h : halves) {
            std::memcpy(mem.host(at), &h, 2);
            at += 2;
        }
    }
    // 0x10 is user mode and 0x20 the Thumb bit, so a Thumb start loads a CPSR of 0x30. The state
    // comes from the flag alone; pc is given without bit 0 set. Values from earlier set_reg()
    // calls are lost here.
    void start(u32 pc, bool thumb = false) {
        core::thread_context ctx;
        ctx.cpsr = 0x10 | (thumb ? 0x20 : 0);
        ctx.cpu_registers[15] = pc;
        ctx.cpu_registers[13] = data + 0x3000;
        cpu->load_context(ctx);
        cpu->clear_instruction_cache();
    }
    u32 word(u32 at) {
        u32 v;
        std::memcpy(&v, mem.host(at), 4);
        return v;
    }
};

constexpr u32 svc_stop = 0xEF0000FF; // svc #0xff, which the tests use to end a run
void stop_on_svc_ff(test::flat_memory &mem) {
    // Other numbers do not stop the run, so a test can place SVCs of its own ahead of the final
    // one. Assigning on_svc replaces a handler set earlier.
    mem.on_svc = [](core &c, u32 n) {
        if (n == 0xFF) {
            c.stop();
        }
    };
}

TEST_F(dynarmic_fixture, run_zero_executes_nothing) {
    put_arm(code, {0xE3A00005, svc_stop}); // mov r0, #5
    start(code);
    cpu->run(0);
    EXPECT_EQ(cpu->get_num_instruction_executed(), 0u);
    EXPECT_EQ(cpu->get_reg(0), 0u);
    EXPECT_EQ(cpu->get_pc(), code);
}

TEST_F(dynarmic_fixture, stop_from_the_svc_handler_ends_the_run_after_it) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE3A00005, svc_stop, 0xE3A00007}); // mov r0,#5; svc; mov r0,#7
    start(code);
    cpu->run(1000);
    EXPECT_EQ(cpu->get_reg(0), 5u);
    // The PC is already past the SVC, and the third word has not run, or r0 would be 7.
    EXPECT_EQ(cpu->get_pc(), code + 8);
    EXPECT_EQ(cpu->get_num_instruction_executed(), 2u); // the SVC counts
}

TEST_F(dynarmic_fixture, stop_before_run_does_not_carry_over) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE3A00005, svc_stop});
    start(code);
    // A stop with no run in progress must not stay pending, or the run below would end early and
    // count fewer than 2 instructions.
    cpu->stop();
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 5u);
    EXPECT_EQ(cpu->get_num_instruction_executed(), 2u);
}

TEST_F(dynarmic_fixture, run_reports_the_ticks_it_counted) {
    // A loop of 3 instructions, 1000 times: the budget ends it part-way.
    put_arm(code, {0xE3A00000, 0xE2800001, 0xE3500C01, 0x1AFFFFFC, svc_stop});
    // The words are mov r0,#0, then add r0,r0,#1, cmp r0,#0x100 and a bne back to the add.
    // Finishing the loop would take 1 + 3 * 256 = 769 instructions, so a budget of 50 always ends
    // inside it.
    start(code);
    cpu->run(50);
    // If the run ends after 52 instructions, that is the mov and 17 passes of 3, so r0 is 17 and
    // (52 - 1) / 3 agrees. The tolerance of 1 covers an end within a pass.
    const u32 ran = cpu->get_num_instruction_executed();
    EXPECT_GE(ran, 50u);
    EXPECT_LT(ran, 60u); // at most one block past the budget
    // r0 counts loop passes: 1 + 3 per pass.
    EXPECT_NEAR(static_cast<double>(cpu->get_reg(0)), (ran - 1) / 3.0, 1.0);
    // The count belongs to the latest run or step and does not add up: it goes from 50 or more to
    // 1.
    cpu->step();
    EXPECT_EQ(cpu->get_num_instruction_executed(), 1u);
}

TEST_F(dynarmic_fixture, svc_numbers) {
    put_arm(code, {0xEF123456, svc_stop});
    put_thumb(code + 0x100, {0xDF12, 0xDFFE, 0xDF18, 0xDF00, 0xDFFF});
    stop_on_svc_ff(mem);
    start(code);
    cpu->run(10);
    start(code + 0x100, true);
    cpu->run(10);
    // ARM passes on its 24-bit immediate. The five Thumb halfwords are expected as 0x12, 0x180000,
    // 0x180000, 0 and 0xFF, so a Thumb immediate is not always reported as it stands: SVC 0xFE and
    // SVC 0x18 both arrive as 0x180000 here.
    EXPECT_EQ(mem.svcs, (std::vector<u32>{0x123456, 0xFF, 0x12, 0x180000, 0x180000, 0, 0xFF}));
}

TEST_F(dynarmic_fixture, svc_handler_may_move_the_pc_and_switch_state) {
    put_arm(code, {0xEF000001, 0xE3A00001, svc_stop});
    put_thumb(code + 0x200, {0x2009, 0xDFFF}); // movs r0, #9; svc #0xff
    mem.on_svc = [&](core &c, u32 n) {
        if (n == 1) {
            // Both changes must hold once the handler returns: the new PC points at Thumb code,
            // and bit 5 of the CPSR selects the state to decode it in. Resuming at code + 4
            // instead would leave 1 in r0.
            c.set_pc(code + 0x200);
            c.set_cpsr(c.get_cpsr() | 0x20);
        } else if (n == 0xFF) {
            c.stop();
        }
    };
    start(code);
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 9u);
    EXPECT_TRUE(cpu->is_thumb_mode());
}

TEST_F(dynarmic_fixture, breakpoint_reports_its_address_and_execution_goes_on) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE1200071, 0xE3A00005, svc_stop}); // bkpt #1; mov r0,#5
    put_thumb(code + 0x100, {0xBE07, 0x2006, 0xDFFF});  // bkpt #7; movs r0,#6
    start(code);
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 5u);
    start(code + 0x100, true);
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 6u);
    ASSERT_EQ(mem.exceptions.size(), 2u);
    // The reported value is the address of the BKPT, not its immediate, which is 1 in the ARM
    // program and 7 in the Thumb one. The Thumb address comes without bit 0.
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::breakpoint, code));
    EXPECT_EQ(mem.exceptions[1], std::make_pair(exception_type::breakpoint, code + 0x100));
}

TEST_F(dynarmic_fixture, step_on_a_breakpoint) {
    put_arm(code, {0xE1200070, 0xE3A00005}); // bkpt #0; mov r0,#5
    start(code);
    // The step has to move past the BKPT. If the PC stayed on it, the next step would report it
    // again and never reach the mov.
    cpu->step();
    ASSERT_EQ(mem.exceptions.size(), 1u);
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::breakpoint, code));
    EXPECT_EQ(cpu->get_pc(), code + 4);
    cpu->step();
    EXPECT_EQ(cpu->get_reg(0), 5u);
}

TEST_F(dynarmic_fixture, imb_range_drops_translated_code) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE3A00005, svc_stop}); // mov r0,#5
    start(code);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(0), 5u);
    put_arm(code, {0xE3A00006}); // mov r0,#6
    cpu->imb_range(code, 4);
    // Only the PC is reset. start() would clear the whole instruction cache, and the test would
    // then pass even if imb_range() did nothing.
    cpu->set_pc(code);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(0), 6u);
}

TEST_F(dynarmic_fixture, undefined_word_reports_4) {
    put_arm(code, {0xE3A00005, 0xE7F000F0, 0xE3A00007, svc_stop}); // udf
    start(code);
    cpu->run(100);
    ASSERT_FALSE(mem.exceptions.empty());
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::undefined_inst, code + 4));
    EXPECT_EQ(cpu->get_reg(0), 5u); // the fixture's handler stopped the run there
}

TEST_F(dynarmic_fixture, unpredictable_reports_the_address_with_the_thumb_bit) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE8900000, svc_stop});        // ldm r0, {}
    put_thumb(code + 0x100, {0xC800, 0xDFFF});     // ldmia r0!, {}
    mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(true); };
    start(code);
    // Has to follow start(), which loads a context of its own. r0 is the base register of the load
    // with an empty register list.
    cpu->set_reg(0, data);
    cpu->run(10);
    start(code + 0x100, true);
    cpu->set_reg(0, data);
    cpu->run(10);
    ASSERT_EQ(mem.exceptions.size(), 2u);
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::unpredictable, code));
    EXPECT_EQ(mem.exceptions[1], std::make_pair(exception_type::unpredictable, code + 0x101));
}

TEST_F(dynarmic_fixture, thread_id_registers) {
    stop_on_svc_ff(mem);
    // mrc p15,0,r0,c13,c0,3; mrc p15,0,r1,c13,c0,2; mcr p15,0,r2,c7,c10,5 (a barrier)
    put_arm(code, {0xEE1D0F70, 0xEE1D1F50, 0xEE072FBA, svc_stop});
    start(code);
    // Saving first keeps the PC, mode and stack that start() loaded, so that only r0, r1 and the
    // thread ID differ after the reload. Both registers begin as all ones, so the 0 expected in r0
    // must have been written by the first MRC.
    core::thread_context ctx;
    cpu->save_context(ctx);
    ctx.cpu_registers[0] = ctx.cpu_registers[1] = 0xFFFFFFFF;
    ctx.user_rw_thread_id = 0x600DF00D;
    cpu->load_context(ctx);
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 0u);
    EXPECT_EQ(cpu->get_reg(1), 0x600DF00Du);
    EXPECT_TRUE(mem.exceptions.empty());
}

TEST_F(dynarmic_fixture, contexts_survive_load_and_save_on_two_cores) {
    auto other = create_core(monitor.get(), arm_emulator_dynarmic);
    std::mt19937_64 rng(1234);
    for (int i = 0; i < 200; i++) {
        auto ctx = test::random_context(rng, i & 1);
        // Any CPSR but the reserved bits 20-23: other modes, IT, J, A, I, F, E included.
        ctx.cpsr = (static_cast<u32>(rng()) & 0xFF0FFFDF) | ((i & 1) ? 0x20 : 0);
        // The mask above also clears bit 5, which i then decides: odd contexts are Thumb and even
        // ones ARM. That is what is_thumb_mode() is compared with below.
        core::thread_context a, b;
        cpu->load_context(ctx);
        cpu->save_context(a);
        // The second core loads what the first one saved, not ctx itself, so b shows that a
        // context can pass from core to core without loss.
        other->load_context(a);
        other->save_context(b);
        ASSERT_EQ(test::compare_contexts(ctx, a), std::vector<std::string>{}) << "context " << i;
        ASSERT_EQ(test::compare_contexts(ctx, b), std::vector<std::string>{}) << "context " << i;
        EXPECT_EQ(cpu->get_vfp(5), ctx.fpu_registers[5]);
        EXPECT_EQ(cpu->is_thumb_mode(), (i & 1) != 0);
    }
}

// Values go in through the single setters and come out through save_context() or the getters, so
// the two ways of reaching the state must agree. Index 63 is the last of the 64 single words in
// the VFP register bank.
TEST_F(dynarmic_fixture, accessors_reach_the_same_state) {
    cpu->set_reg(3, 33);
    cpu->set_sp(0x1234);
    cpu->set_lr(0x5678);
    cpu->set_pc(0x9ABC);
    cpu->set_vfp(63, 0xDEAD);
    cpu->set_fpscr(0x03000000);
    core::thread_context ctx;
    cpu->save_context(ctx);
    EXPECT_EQ(ctx.cpu_registers[3], 33u);
    EXPECT_EQ(ctx.cpu_registers[13], 0x1234u);
    EXPECT_EQ(cpu->get_sp(), 0x1234u);
    EXPECT_EQ(cpu->get_lr(), 0x5678u);
    EXPECT_EQ(cpu->get_pc(), 0x9ABCu);
    EXPECT_EQ(ctx.fpu_registers[63], 0xDEADu);
    EXPECT_EQ(cpu->get_fpscr(), 0x03000000u);
}

// prot 0 to 7 against a load, a store and a fetch: what still reaches the callbacks.
TEST_F(dynarmic_fixture, tlb_protection_decides_what_reaches_the_callbacks) {
    stop_on_svc_ff(mem);
    // The memory itself allows every access, so one that misses the TLB still succeeds through a
    // callback. The results are therefore the same on both paths, and only the call counters tell
    // them apart.
    mem.protect(code, 0x8000, prot_read_write_exec);
    put_arm(code, {0xE5910000, svc_stop}); // ldr r0, [r1]
    put_arm(code + 0x100, {0xE5812000, svc_stop}); // str r2, [r1]
    const u32 value = 0xA5A5A5A5;
    std::memcpy(mem.host(data), &value, 4);
    for (u32 p = 0; p < 8; p++) {
        SCOPED_TRACE(testing::Message() << "prot " << p);
        auto run_at = [&](u32 pc) {
            start(pc);
            cpu->set_reg(1, data);
            cpu->set_reg(2, 0x1000 + p);
            // Flushing comes before the two set_tlb_page() calls, or it would remove the entries
            // under test. It clears what the previous protection left behind.
            cpu->flush_tlb();
            cpu->set_tlb_page(data, mem.host(data), static_cast<prot>(p));
            cpu->set_tlb_page(code, mem.host(code), static_cast<prot>(p));
            // Cleared last, so the counters cover the run and none of the setup.
            mem.calls = {};
            cpu->run(10);
        };
        // The store half of the previous pass left 0x1000 + p - 1 in this word.
        std::memcpy(mem.host(data), &value, 4);
        run_at(code);
        EXPECT_EQ(mem.calls.reads, 0u); // loads hit whatever the protection
        EXPECT_EQ(cpu->get_reg(0), value);
        // A fetch stays off the callbacks only if the entry allows both read and execute; without
        // either one, code_reads goes above zero. The exact number of fetches is left open.
        EXPECT_EQ(mem.calls.code_reads > 0, !(p & prot_exec) || !(p & prot_read)) << "fetch";

        run_at(code + 0x100);
        // Write permission without read is not enough for the direct path: such a store still
        // makes one callback. The stored value contains p, so a word left over from another pass
        // cannot satisfy the last check.
        const bool fast_store = p == prot_read_write || p == prot_read_write_exec;
        EXPECT_EQ(mem.calls.writes, fast_store ? 0u : 1u) << "store";
        EXPECT_EQ(word(data), 0x1000 + p);
    }
}

TEST_F(dynarmic_fixture, no_store_reaches_a_read_only_page) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE5812000, svc_stop}); // str r2, [r1]
    mem.protect(data, 0x1000, prot_read);
    start(code);
    cpu->set_reg(1, data + 8);
    cpu->set_reg(2, 77);
    cpu->set_tlb_page(data, mem.host(data), static_cast<prot>(prot_read));
    // Returning false leaves the fault unrepaired, so the store is dropped and reported once.
    mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(false); };
    cpu->run(10);
    EXPECT_EQ(word(data + 8), 0u);
    ASSERT_EQ(mem.exceptions.size(), 1u);
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::access_violation_write, data + 8));
}

TEST_F(dynarmic_fixture, dirty_tlb_page_leaves_another_page_of_the_same_index) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE5910000, svc_stop}); // ldr r0, [r1]
    // 512 pages of 0x1000 bytes are 0x200000, so the alias is 0x214000. Page numbers 20 and 532
    // both give index 20 modulo 512.
    const u32 alias = data + 512 * 0x1000; // same entry, another page
    cpu->set_tlb_page(data, mem.host(data), static_cast<prot>(prot_read_write));
    cpu->dirty_tlb_page(alias);
    start(code);
    cpu->set_reg(1, data);
    mem.calls = {};
    cpu->run(10);
    EXPECT_EQ(mem.calls.reads, 0u);

    // An address anywhere in the page drops its entry, here one 0x10 bytes in. The counters are
    // not cleared again, so the single read is the total over both runs.
    cpu->dirty_tlb_page(data + 0x10);
    start(code);
    cpu->set_reg(1, data);
    cpu->run(10);
    EXPECT_EQ(mem.calls.reads, 1u);
}

TEST_F(dynarmic_fixture, replaced_entry_leaves_the_page_table) {
    // A write-enabled page displaced by another of the same index must not
    // keep taking stores.
    stop_on_svc_ff(mem);
    put_arm(code, {0xE5812000, svc_stop});
    test::flat_memory far{data + 512 * 0x1000, 0x1000};
    cpu->set_tlb_page(data, mem.host(data), static_cast<prot>(prot_read_write));
    // Takes over the index that the data page was using. A store through the old pointer would
    // also leave 99 in the word, so only the callback count shows that the displaced entry was
    // really given up.
    cpu->set_tlb_page(far.base(), far.host(far.base()), prot::read);
    start(code);
    cpu->set_reg(1, data);
    cpu->set_reg(2, 99);
    mem.calls = {};
    cpu->run(10);
    EXPECT_EQ(mem.calls.writes, 1u);
    EXPECT_EQ(word(data), 99u);
}

// Loads from code pages may be folded into the translated code; whatever
// changes the page afterwards, the next run reads what the page holds now. The
// load sits at the end of one page and its literal starts the next.
TEST_F(dynarmic_fixture, literal_loads_follow_every_change_of_their_page) {
    stop_on_svc_ff(mem);
    // In ARM state the PC reads as the instruction's address plus 8, so the load's operand is
    // 0x10FF0 + 8 + 8 = 0x11000, the first word of the next page.
    const u32 load = code + 0xFF0;
    const u32 literal = code + 0x1000;
    put_arm(load, {0xE59F0008, svc_stop}); // ldr r0, [pc, #8]
    test::flat_memory other{literal, 0x1000};
    // change is applied after the literal has been rewritten and before the second run. faults
    // marks a change that takes the page away: a read fault at the literal is then expected
    // instead of the new value.
    struct case_ {
        const char *what;
        u8 protection;
        std::function<void(core &, test::flat_memory &, test::flat_memory &)> change;
        bool faults = false;
    } const cases[] = {
        {"read-only data page, nothing told", prot_read, [](core &, test::flat_memory &, test::flat_memory &) {}},
        {"page dropped from the TLB", prot_read_exec,
            [](core &c, test::flat_memory &, test::flat_memory &) { c.dirty_tlb_page(literal); }},
        {"page unmapped", prot_read_exec,
            [](core &c, test::flat_memory &m, test::flat_memory &) {
                m.protect(literal, 0x1000, prot_none);
                c.dirty_tlb_page(literal);
            },
            true},
        {"page mapped to other memory", prot_read_exec,
            [](core &c, test::flat_memory &, test::flat_memory &o) {
                c.set_tlb_page(literal, o.host(literal), prot::read_exec);
            }},
        {"page made writable", prot_read_exec,
            [](core &c, test::flat_memory &m, test::flat_memory &) {
                c.set_tlb_page(literal, m.host(literal), prot::read_write_exec);
            }},
        {"IMB over the literal alone", prot_read_exec,
            [](core &c, test::flat_memory &, test::flat_memory &) { c.imb_range(literal, 4); }},
        {"instruction cache cleared", prot_read_exec,
            [](core &c, test::flat_memory &, test::flat_memory &) { c.clear_instruction_cache(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem.protect(literal, 0x1000, c.protection);
        mem.exceptions.clear();
        mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(false); };
        put_arm(literal, {0x11111111});
        other.protect(literal, 0x1000, prot_read_exec);
        std::memcpy(other.host(literal), "\x22\x22\x22\x22", 4);
        start(load);
        // The entries left by the previous case go first, so that each case starts from exactly
        // the two pages set below.
        cpu->flush_tlb();
        cpu->set_tlb_page(code, mem.host(code), prot::read_exec);
        cpu->set_tlb_page(literal, mem.host(literal), static_cast<prot>(c.protection));
        mem.calls = {};
        cpu->run(10);
        EXPECT_EQ(cpu->get_reg(0), 0x11111111u);
        // No read callback was made, so the value came through the TLB entry or from the
        // translated code. That is the state in which an old value could survive.
        EXPECT_EQ(mem.calls.reads, 0u);

        // A plain host write, which the core cannot notice. What it learns about the page comes
        // from change() alone, and in the first case it learns nothing.
        put_arm(literal, {0x22222222});
        c.change(*cpu, mem, other);
        // Clearing r0 keeps a value from the first run out of the check, and set_pc() keeps the
        // translation from that run in play.
        cpu->set_reg(0, 0);
        cpu->set_pc(load);
        cpu->run(10);
        if (c.faults) {
            EXPECT_EQ(mem.exceptions, (std::vector<std::pair<exception_type, u32>>{
                                          {exception_type::access_violation_read, literal}}));
        } else {
            EXPECT_EQ(cpu->get_reg(0), 0x22222222u);
            EXPECT_TRUE(mem.exceptions.empty());
        }
    }
}

// The first read of the word fails and raises the exception, and the repeated read gives r0 its
// value. The store after it shows that the run then carries on as usual.
TEST_F(dynarmic_fixture, fault_repaired_by_the_handler_is_retried_once) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE5910000, 0xE5812004, svc_stop}); // ldr r0,[r1]; str r2,[r1,#4]
    const u32 value = 0x5EED;
    std::memcpy(mem.host(data), &value, 4);
    mem.inject_fault(data);
    start(code);
    cpu->set_reg(1, data);
    cpu->set_reg(2, 0xBEEF);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(0), value);
    EXPECT_EQ(word(data + 4), 0xBEEFu);
    ASSERT_EQ(mem.exceptions.size(), 1u);
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::access_violation_read, data));
    EXPECT_EQ(mem.calls.reads, 2u); // the failing read and its one retry
}

TEST_F(dynarmic_fixture, fault_that_stays_gives_zero_and_one_retry) {
    put_arm(code, {0xE5910000, svc_stop});
    // Claims that a read fault was repaired without mapping anything, so the retry fails as well.
    // The second failure is not raised again: two reads, one exception, and r0 goes from 0x77 to
    // 0.
    mem.on_exception = [](core &, exception_type type, u32) {
        return std::optional<bool>(type == exception_type::access_violation_read);
    };
    start(code);
    cpu->set_reg(0, 0x77);
    cpu->set_reg(1, 0x90000); // unmapped
    stop_on_svc_ff(mem);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(0), 0u);
    EXPECT_EQ(mem.calls.reads, 2u);
    EXPECT_EQ(mem.exceptions.size(), 1u);
}

// 0x90000 lies outside the memory, which ends at 0x17FFF. The failed fetch arrives with the same
// exception type as a failed data read, so a handler cannot tell them apart by type.
TEST_F(dynarmic_fixture, unmapped_code_is_reported_as_a_read_fault) {
    start(0x90000);
    cpu->run(10);
    ASSERT_FALSE(mem.exceptions.empty());
    EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::access_violation_read, 0x90000u));
}

// A handler that neither repairs the code page nor stops the core: the slice
// ends at the word that cannot be fetched, which is reported twice (the read,
// then the JIT's no-execute fault) and not counted.
TEST_F(dynarmic_fixture, unreadable_code_left_as_it_is_ends_the_slice) {
    const u32 page = code + 0x3000;
    mem.protect(page, 0x1000, prot_none);
    struct case_ {
        const char *what;
        u32 pc;
        bool thumb;
        // Counts only what completed before the unreadable page: the mov and the branch give 2,
        // the lone mov at page - 4 gives 1, and a start on the page itself gives 0.
        u32 executed;
    } const cases[] = {
        {"at the start of the slice", page, false, 0},
        {"in Thumb state", page, true, 0},
        {"after a branch to it", code, false, 2},    // mov r0, #5; b page
        {"running into it", page - 4, false, 1},     // mov r0, #6
    };
    // A branch offset is counted in words from the branch's address plus 8. The branch sits at
    // code + 4, hence the 12: (0x3000 - 12) >> 2 is 0xBFD, and 0x1000C + 0xBFD * 4 is 0x13000, the
    // page.
    put_arm(code, {0xE3A00005, 0xEA000000 | (((page - code - 12) >> 2) & 0xFFFFFF)});
    put_arm(page - 4, {0xE3A00006});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem.exceptions.clear();
        mem.on_exception = [](core &core, exception_type, u32) {
            if (core.get_pc() > 0x20000) {
                core.stop(); // only so that a failing run comes back
            }
            return std::optional<bool>(false);
        };
        start(c.pc, c.thumb);
        cpu->run(1000);
        EXPECT_EQ(cpu->get_num_instruction_executed(), c.executed);
        EXPECT_EQ(cpu->get_pc(), page);
        EXPECT_EQ(cpu->is_thumb_mode(), c.thumb);
        EXPECT_EQ(mem.exceptions, (std::vector<std::pair<exception_type, u32>>{
                                      {exception_type::access_violation_read, page}, {exception_type::unknown, page}}));
    }
    // Once the page is readable the next slice runs it: the faulting block is gone.
    stop_on_svc_ff(mem);
    mem.on_exception = nullptr;
    mem.protect(page, 0x1000, prot_read_exec);
    put_arm(page, {0xE3A00007, svc_stop});
    // Neither start() nor set_pc() is called: the PC still stands on the page after the last case,
    // and the instruction cache has not been cleared. The core must fetch the new words without
    // further help.
    cpu->set_cpsr(0x10);
    cpu->run(100);
    EXPECT_EQ(cpu->get_reg(0), 7u);
    EXPECT_EQ(cpu->get_num_instruction_executed(), 2u);
}

// The interpreter fallback adds no ticks, so a guest looping on a handed-back
// instruction (an RFE to itself) would keep re-entering the JIT: the slice ends.
TEST_F(dynarmic_fixture, looping_on_the_interpreter_fallback_ends_the_slice) {
    put_arm(code, {0xF8900A00}); // rfeia r0
    // The frame returns to code in user mode, so each RFE leads straight back to itself.
    const u32 frame[2] = {0x10, code}; // the interpreter reads the CPSR first
    std::memcpy(mem.host(data), frame, sizeof(frame));
    u32 frame_reads = 0;
    // The capture copies the current callback before the assignment replaces it, so the new one
    // counts and forwards the read instead of calling itself.
    cpu->read_32bit = [&, read = cpu->read_32bit](u32 address, u32 *value) {
        if (++frame_reads == 100000) {
            cpu->stop(); // only so that a failing run comes back
        }
        return read(address, value);
    };
    start(code);
    cpu->set_reg(0, data);
    cpu->run(1000);
    EXPECT_EQ(cpu->get_pc(), code);
    EXPECT_EQ(cpu->get_num_instruction_executed(), 0u);
    // The upper bound is 2 * 1000 * 4 = 8000 reads, far below the 100000 at which the hook stops
    // the core, so a run that only the hook ended fails the test.
    EXPECT_GT(frame_reads, 0u);
    // Two words a pass; each entry may spend the budget's ticks on passes.
    EXPECT_LE(frame_reads, 2u * 1000 * 4);
    EXPECT_TRUE(mem.exceptions.empty());
}

TEST_F(dynarmic_fixture, page_straddling_access_is_split_at_the_page_end) {
    stop_on_svc_ff(mem);
    put_arm(code, {0xE5910000, 0xE5812000, svc_stop}); // ldr r0,[r1]; str r2,[r1]
    // 0x14FFE leaves two bytes on the first page and puts two at 0x15000. Read as little-endian,
    // the bytes 1, 2, 3, 4 make 0x04030201.
    const u32 at = data + 0xFFE;
    const u8 bytes[4] = {1, 2, 3, 4};
    std::memcpy(mem.host(at), bytes, 4);
    cpu->set_tlb_page(data, mem.host(data), static_cast<prot>(prot_read_write));
    cpu->set_tlb_page(data + 0x1000, mem.host(data + 0x1000), static_cast<prot>(prot_read_write));
    start(code);
    cpu->set_reg(1, at);
    cpu->set_reg(2, 0xA1B2C3D4);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(0), 0x04030201u);
    EXPECT_EQ(word(at), 0xA1B2C3D4u);
    EXPECT_TRUE(mem.exceptions.empty());
}

// Pages without write access are read through the callbacks and the TLB; only
// a whole access inside a page whose entry is its own skips the memory.
TEST_F(dynarmic_fixture, reads_from_read_only_pages_at_the_page_end_and_on_a_taken_entry) {
    // reads is the expected number of read callbacks. At offset 0xFFE two bytes lie on each page.
    // If the second page has no entry, its two bytes are read one by one, which gives 2, and a
    // retry of the first makes 3. With the entry taken by another page, the whole word goes
    // through one call.
    struct read_case {
        const char *name;
        u32 offset;
        bool second_in_tlb;
        bool entry_taken;
        bool second_faulting;
        u64 reads;
    };
    const read_case cases[] = {
        {"inside the page", 0x10, false, false, false, 0},
        {"across into a page in the TLB", 0xFFE, true, false, false, 0},
        {"across into a page outside it, byte by byte", 0xFFE, false, false, false, 2},
        {"entry taken by another page", 0x10, false, true, false, 1},
        {"across into a faulting page, its first byte retried", 0xFFE, false, false, true, 3},
    };
    put_arm(code, {0xE5910000, svc_stop}); // ldr r0, [r1]
    const u8 bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    std::memcpy(mem.host(data + 0xFFC), bytes, sizeof(bytes));
    std::memcpy(mem.host(data + 0x10), bytes, sizeof(bytes));
    mem.protect(data, 0x2000, prot_read);
    test::flat_memory alias{data + 512 * 0x1000, 0x1000};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const u32 at = data + c.offset;
        stop_on_svc_ff(mem);
        mem.exceptions.clear();
        start(code);
        cpu->flush_tlb();
        cpu->set_tlb_page(data, mem.host(data), prot::read);
        if (c.second_in_tlb) {
            cpu->set_tlb_page(data + 0x1000, mem.host(data + 0x1000), prot::read);
        }
        if (c.entry_taken) {
            // Has to come after the entry for data, which shares its index and is pushed out by
            // this call. In the other order the alias would be the one to go.
            cpu->set_tlb_page(alias.base(), alias.host(alias.base()), prot::read);
        }
        if (c.second_faulting) {
            mem.inject_fault(data + 0x1000);
        }
        cpu->set_reg(1, at);
        mem.calls = {};
        cpu->run(10);
        // The expected word is 0x44332211 at offset 0x10 and 0x66554433 at 0xFFE, so bytes joined
        // in the wrong order across the page end would show.
        EXPECT_EQ(cpu->get_reg(0), word(at));
        EXPECT_EQ(mem.calls.reads, c.reads);
        if (c.second_faulting) {
            ASSERT_EQ(mem.exceptions.size(), 1u);
            EXPECT_EQ(mem.exceptions[0], std::make_pair(exception_type::access_violation_read, data + 0x1000));
        } else {
            EXPECT_TRUE(mem.exceptions.empty());
        }
    }
}

TEST_F(dynarmic_fixture, exclusive_store_to_an_unmapped_address_fails) {
    stop_on_svc_ff(mem);
    // ldrex r0,[r1]; strex r2,r3,[r1]
    put_arm(code, {0xE1910F9F, 0xE1812F93, svc_stop});
    mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(false); };
    start(code);
    cpu->set_reg(1, 0x90000);
    cpu->run(10);
    // STREX writes 0 for success and 1 for failure. The handler repairs nothing, so the guest has
    // to be told that the store failed.
    EXPECT_EQ(cpu->get_reg(2), 1u);
}

TEST_F(dynarmic_fixture, exclusive_pair_through_the_jit) {
    stop_on_svc_ff(mem);
    // ldrex r0,[r1]; add r0,r0,#1; strex r2,r0,[r1]; strex r3,r0,[r1]
    put_arm(code, {0xE1910F9F, 0xE2800001, 0xE1812F90, 0xE1813F90, svc_stop});
    const u32 v = 41;
    std::memcpy(mem.host(data), &v, 4);
    start(code);
    cpu->set_reg(1, data);
    cpu->run(10);
    EXPECT_EQ(cpu->get_reg(2), 0u);
    // The first STREX uses up the reservation taken by the LDREX, so the second fails although
    // nothing else touched the word. Memory goes from 41 to 42 once.
    EXPECT_EQ(cpu->get_reg(3), 1u);
    EXPECT_EQ(word(data), 42u);
}

TEST_F(dynarmic_fixture, stop_from_another_thread_ends_a_long_run) {
    // mvn r0, #0; svc #1; 1: subs r0, r0, #1; bne 1b: 2^32 passes, more than
    // the budget's instructions.
    put_arm(code, {0xE3E00000, 0xEF000001, 0xE2500001, 0x1AFFFFFD});
    start(code);
    test::run_stopper stopper(mem, *cpu);
    const u32 budget = 0xF0000000;
    cpu->run(budget);
    // Joined before the checks, so the other thread has finished by the time the core's state is
    // read.
    stopper.join();
    const u32 ran = cpu->get_num_instruction_executed();
    EXPECT_GT(ran, 0u);
    EXPECT_LT(ran, budget);
    // At an instruction boundary inside the loop, the count agreeing with r0.
    const u32 pc = cpu->get_pc();
    EXPECT_TRUE(pc == code + 8 || pc == code + 12) << std::hex << pc;
    // r0 starts at 0xFFFFFFFF and drops by one per subs, so the difference is the number of subs
    // executed. Stopping right after the third subs gives 2 + 5 = 7 instructions against a
    // computed 2 + 2 * 3 = 8, which the tolerance of 2 allows.
    const u32 passes = 0xFFFFFFFFu - cpu->get_reg(0);
    EXPECT_NEAR(static_cast<double>(ran), 2.0 + 2.0 * passes, 2.0);
}

} // namespace
