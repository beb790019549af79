/*
 * Exercises the dyncom ARM interpreter at several depths: decoding single words, register banks
 * and memory access, translated blocks in the cache, and whole guest programs. Most tests place
 * machine code in a small flat memory, set pc and cpsr, run or step the core, then check
 * registers, memory, reported exceptions and the instruction count. Block tests also look inside
 * BlockMap and TransCache, which share one key layout: ASID in the upper 32 bits, guest address
 * below, and bit 0 set for Thumb. Reference results come from qemu-arm, from the Dynarmic core, or
 * from the same loop run with acceleration switched off.
 */
#include <cpu/arm_factory.h>
#include <cpu/dyncom/arm_dyncom_dec.h>
#include <cpu/dyncom/arm_dyncom_trans.h>
#include <cpu/dyncom/dyncom_core.h>

#include "arm_dynarmic.h"
#include "harness/flat_memory.h"
#include "harness/run_stopper.h"
#include "harness/guest.h"
#include "harness/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

// The flat memory starts at code and spans 0x20000 bytes, so it ends at 0x2FFFF: the first 0x10000
// bytes hold instructions and the second 0x10000, from data on, hold operands.
constexpr u32 code = 0x10000;
constexpr u32 data = 0x20000;

// Member order matters here: cpu is built from monitor.get(), and members are initialised in
// declaration order, so monitor has to stay above cpu.
struct fixture {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dyncom, 1);
    std::unique_ptr<dyncom_core> cpu;
    test::flat_memory mem{code, 0x20000};

    explicit fixture(bool accel = true) : cpu(std::make_unique<dyncom_core>(monitor.get(), 12, accel)) {
        mem.protect(code, 0x10000, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
    }
    // Writes through the host pointer, not through a guest store, so the read-exec protection of
    // the code half does not get in the way. Nothing tells the core about the change, so place
    // code before it is first run; a block already translated would not be refreshed from here.
    void arm(u32 address, std::initializer_list<u32> words) {
        for (u32 w : words) {
            std::memcpy(mem.host(address), &w, 4);
            address += 4;
        }
    }
    void thumb(u32 address, std::initializer_list<u16> halves) {
        for (u16 h : halves) {
            std::memcpy(mem.host(address), &h, 2);
            address += 2;
        }
    }
    ARMul_State &s() { return *cpu->arm_state(); }
};

TEST(dyncom_decode, example_words) {
    // Near neighbours show which bits pick a row. 0xE1A00000 is a plain mov and gives 48, while
    // adding the S bit (0xE1B00000) or a shift (0xE1A00081, lsl #1) gives 156. The condition
    // counts too: the same ldr is 180 when always executed and 181 as 0x05900000 with EQ.
    const std::pair<u32, int> cases[] = {
        {0xE1A00000, 48}, {0xE1B00000, 156}, {0xE1A00081, 156}, {0xF57FF01F, 39}, {0xE5900000, 180},
        {0x05900000, 181}, {0xE0000091, 138}, {0xEEB70A00, 183}, {0xEEB00A40, 12}, {0xEA000000, 196},
        {0xEF000005, 195}, {0xE12FFF1E, 98}, {0xE8BD8000, 161}, {0xE8FD8000, 158}, {0xE92D4000, 160},
    };
    for (auto [word, index] : cases) {
        int got = -1;
        // Zero means a row matched. The assert stops here on failure, because the index would say
        // nothing then.
        ASSERT_EQ(decode_arm_instruction(word, &got), 0) << std::hex << word;
        EXPECT_EQ(got, index) << std::hex << word;
    }
}

TEST(dyncom_decode, never_matched_rows_stay_unmatched) {
    // The fixed seed gives the same sequence on every run, so a failing word can be reproduced.
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; i++) {
        u32 w = rng();
        if (i & 1) {
            // Keeps the condition and the low 20 bits, forces bits 27 to 21 to 1110000 and picks
            // bit 20 at random. Uniform words would reach this narrow space rarely, so the odd
            // half of the samples is steered into it.
            w = (w & 0xF00FFFFF) | 0x0E000000 | ((rng() % 2) << 20); // coprocessor space
        }
        int index = -1;
        // A word that matches no row is an acceptable outcome for random input, so it is skipped.
        if (decode_arm_instruction(w, &index) == 0) {
            ASSERT_TRUE(index != 9 && index != 10 && index != 17) << std::hex << w;
        }
    }
}

TEST(dyncom_decode, shifter_and_addressing_functions) {
    fixture f;
    f.s().CFlag = 0;
    // The rotate field is 2, which means a rotation by 4: 0xFF becomes 0xF000000F. The carry out
    // is bit 31 of that result, hence 1 although CFlag is 0.
    EXPECT_EQ(DataProcessingOperandsImmediate(&f.s(), 0x2FF), 0xF000000Fu);
    EXPECT_EQ(f.s().ShifterCarryOut, 1u);
    f.s().CFlag = 1;
    // With a zero rotation there is no bit shifted out, so the shifter carry is taken from CFlag.
    EXPECT_EQ(DataProcessingOperandsImmediate(&f.s(), 0x0FF), 0xFFu);
    EXPECT_EQ(f.s().ShifterCarryOut, 1u);

    f.s().Regs[1] = 0x1000;
    u32 address = 0;
    // The list 0x4030 names three registers, so the block starts 12 bytes below the base: 0x1000 -
    // 12 = 0xFF4. The address function also does the write-back, which is why r1 has changed
    // although no store was executed.
    LdnStMDecrementBefore(&f.s(), 0xE9214030, address); // STMDB r1!, {r4, r5, lr}
    EXPECT_EQ(address, 0xFF4u);
    EXPECT_EQ(f.s().Regs[1], 0xFF4u);
    EXPECT_EQ(GetShifterOp(0xE1A00000), &DataProcessingOperandsRegister);
    EXPECT_EQ(GetAddressingOp(0xE5910004), &LnSWoUBImmediateOffset);
    EXPECT_EQ(GetAddressingOpLoadStoreT(0xE4B10004), &LnSWoUBImmediatePostIndexed);
}

TEST(dyncom_state, fresh_state_and_mode_banks) {
    fixture f;
    auto &s = f.s();
    EXPECT_EQ(s.Mode, 16u);
    EXPECT_EQ(s.Cpsr, 0x1D0u);
    EXPECT_EQ(s.Regs[13], 0u);
    EXPECT_EQ(s.Regs[15], 0u);
    EXPECT_EQ(s.SvcRegs[0], 0x10000000u);
    // Assigning Mode directly changes the privilege seen by the CP15 reads without exchanging
    // banked registers. It is put back to 16 below so that the bank checks start from a consistent
    // user state.
    s.Mode = 19; // privileged reads below
    EXPECT_EQ(s.ReadCP15Register(0, 0, 0, 0), 0x410FB024u);
    EXPECT_EQ(s.ReadCP15Register(1, 0, 0, 0), 0x00054078u);
    s.Mode = 16;

    s.Regs[13] = 0x111;
    s.Regs[14] = 0x222;
    // Entering mode 19 stores the user r13 and r14 in their bank and brings in SvcRegs, so r13
    // shows 0x10000000. The 0x333 written there goes back to SvcRegs[0] on leaving, and 0x111 and
    // 0x222 reappear.
    s.ChangePrivilegeMode(19);
    EXPECT_EQ(s.Regs[13], 0x10000000u);
    s.Regs[13] = 0x333;
    s.ChangePrivilegeMode(16);
    EXPECT_EQ(s.Regs[13], 0x111u);
    EXPECT_EQ(s.Regs[14], 0x222u);
    EXPECT_EQ(s.SvcRegs[0], 0x333u);
    // Zero is not an ARM mode encoding. Passing through it must still end with Mode and the low
    // CPSR bits agreeing on 16.
    s.ChangePrivilegeMode(0);
    s.ChangePrivilegeMode(16);
    EXPECT_EQ(s.Mode, 16u);
    EXPECT_EQ(s.Cpsr & 0x1F, 16u);
}

TEST(dyncom_state, cp15_in_user_mode) {
    test::log_capture logs;
    fixture f;
    auto &s = f.s();
    // c13, c0, 2 is the thread ID register that user code may read and write, so the value
    // survives the round trip. The main ID register read next needs privilege: in user mode it
    // yields zero and a log line, not the ID seen in the previous test.
    s.WriteCP15Register(0x1234, 13, 0, 0, 2);
    EXPECT_EQ(s.ReadCP15Register(13, 0, 0, 2), 0x1234u);
    EXPECT_EQ(s.ReadCP15Register(0, 0, 0, 0), 0u);
    EXPECT_NE(logs.text().find("MRC CRn=0, CRm=0, OP1=0 OP2=0 is not implemented. Returning zero."), std::string::npos);
    s.WriteCP15Register(0xFFFF, 1, 0, 0, 0); // privileged only: ignored
    // Raises the mode just to read the control register back; it still holds its initial value,
    // which shows that the user-mode write had no effect.
    s.Mode = 19;
    EXPECT_EQ(s.ReadCP15Register(1, 0, 0, 0), 0x00054078u);
    s.Mode = 16;
}

TEST(dyncom_state, saturation_helpers) {
    bool q = false;
    // For the signed helper the second argument is the position of the sign bit: 7 allows -128 to
    // 127, so 200 clamps to 127. For the unsigned one it is the width: 8 allows 0 to 255, so -5
    // clamps to 0.
    EXPECT_EQ(ARMul_SignedSatQ(200, 7, &q), 127u);
    EXPECT_TRUE(q);
    EXPECT_EQ(ARMul_UnsignedSatQ(-5, 8, &q), 0u);
    EXPECT_TRUE(q);
    // q is still true from the call before. An in-range value must write false to it, so the
    // helper reports on this call alone and a caller that wants a sticky flag has to accumulate
    // it.
    EXPECT_EQ(ARMul_SignedSatQ(-3, 7, &q), static_cast<u32>(-3));
    EXPECT_FALSE(q);
    EXPECT_EQ(ARMul_SignedSaturatedAdd8(0x7F, 1), 0x7F);
    EXPECT_EQ(ARMul_SignedSaturatedSub16(0x8000, 1), 0x8000);
    EXPECT_EQ(ARMul_UnsignedSaturatedSub8(3, 5), 0);
    EXPECT_EQ(ARMul_UnsignedAbsoluteDifference(3, 250), 247);
}

TEST(dyncom_state, slow_read_retries_once) {
    test::log_capture logs;
    fixture f;
    const u32 value = 0xCAFEF00D;
    std::memcpy(f.mem.host(data), &value, 4);
    // With no handler installed, the fault is reported once and the read is tried again, which
    // succeeds. The caller gets the real value and no failure is logged.
    f.mem.inject_fault(data);
    EXPECT_EQ(f.s().ReadMemory32(data), value);
    EXPECT_EQ(f.mem.exceptions.size(), 1u);
    EXPECT_EQ(logs.text().find("Failure reading"), std::string::npos);

    f.mem.exceptions.clear();
    // A handler that returns false declines the retry. The address lies outside the flat memory,
    // so there is exactly one read callback, one exception, a result of zero and a log line.
    f.mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(false); };
    const u64 reads = f.mem.calls.reads;
    EXPECT_EQ(f.s().ReadMemory32(0x90000), 0u);
    EXPECT_EQ(f.mem.exceptions.size(), 1u);
    EXPECT_EQ(f.mem.calls.reads, reads + 1);
    EXPECT_NE(logs.text().find("Failure reading 32bit value at 0x90000"), std::string::npos);
}

TEST(dyncom_state, big_endian_halfword_on_both_paths) {
    fixture f;
    *f.mem.host(data) = 0x12;
    *f.mem.host(data + 1) = 0x34;
    // Bit 9 of the CPSR is the E bit. The bytes 0x12, 0x34 then read as 0x1234, where
    // little-endian order would give 0x3412.
    f.s().Cpsr |= 1u << 9;
    EXPECT_EQ(f.s().ReadMemory16(data), 0x1234);
    // The first read had no TLB entry and went through the memory callback; from here the page is
    // mapped, so the same address is read directly and must be swapped the same way.
    f.cpu->set_tlb_page(data, f.mem.host(data), prot::read);
    EXPECT_EQ(f.s().ReadMemory16(data), 0x1234);
}

TEST(dyncom_state, page_crossing_access_splits_per_page) {
    fixture f;
    // Only the first page is in the TLB: the word crossing into the next page must not read past it.
    std::vector<u8> page(0x1000, 0xAA);
    // The TLB points at a separate buffer full of 0xAA instead of the flat memory, so the result
    // reveals where each byte came from.
    f.cpu->set_tlb_page(data, page.data(), prot::read);
    for (u32 i = 0; i < 4; i++) {
        *f.mem.host(data + 0x1000 + i) = static_cast<u8>(0x10 + i);
    }
    // The two bytes at 0xFFE and 0xFFF come from the mapped buffer (0xAA, 0xAA), the next two from
    // the callback (0x10, 0x11). In little-endian order that makes 0x1110AAAA.
    EXPECT_EQ(f.s().ReadMemory32(data + 0xFFE), 0x1110AAAAu);
}

TEST(dyncom_core, tlb_tags_and_protection) {
    fixture f;
    std::vector<u8> page(0x1000);
    f.cpu->set_tlb_page(data, page.data(), prot::read);
    // The table is indexed by the low nine bits of the page number, here 0x20. Being a reference,
    // e shows the effect of the later calls on the same slot.
    const auto &e = f.cpu->tlb().entries[(data >> 12) & 511];
    EXPECT_EQ(e.read_tag, data);
    // An absent permission is stored as an all-ones tag. A page address has its low 12 bits clear,
    // so it cannot equal this value.
    EXPECT_EQ(e.write_tag, 0xFFFFFFFFu);
    EXPECT_EQ(e.exec_tag, 0xFFFFFFFFu);
    // Code fetches hit on any tag.
    EXPECT_NE(f.s().LookupCode(data), nullptr);
    EXPECT_EQ(f.s().LookupWrite(data), nullptr);
    // 0x200000 is 512 pages, so the index wraps to the same slot. The tag belongs to a different
    // page and the entry must survive.
    f.cpu->dirty_tlb_page(data + 0x200000); // same index, another page
    EXPECT_EQ(e.read_tag, data);
    f.cpu->dirty_tlb_page(data);
    EXPECT_EQ(e.host_base, nullptr);
    // Mapping with no permission at all leaves the page unreadable even though a host pointer was
    // supplied.
    f.cpu->set_tlb_page(data, page.data(), static_cast<prot>(0));
    EXPECT_EQ(f.s().LookupRead(data), nullptr);
}

TEST(dyncom_core, step_and_budget) {
    fixture f;
    // The branch sits at code + 12 and its offset is -20 from pc, which reads as code + 20, so it
    // returns to code.
    f.arm(code, {0xE2800001, 0xE2800001, 0xE2800001, 0xEAFFFFFB}); // add r0, #1 x3; b back
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    f.cpu->run(0);
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 0u);
    f.cpu->step();
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 1u);
    EXPECT_EQ(f.cpu->get_reg(0), 1u);
    EXPECT_EQ(f.cpu->get_pc(), code + 4);
    // Starting at code + 4, ten instructions are add, add, b, then add, add, add, b, and three
    // more adds. That is eight adds on top of the one stepped, hence r0 = 9. The count starts
    // again with each run, so it is 10 and not 11. The run also passes through code, where step()
    // has already left a one-instruction block.
    f.cpu->run(10);
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 10u);
    EXPECT_EQ(f.cpu->get_reg(0), 9u);
    f.cpu->stop(); // before a run: no effect on it
    f.cpu->run(4);
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 4u);
}

TEST(dyncom_core, stop_from_another_thread) {
    fixture f;
    // The branch returns to the add and not to the svc, so the svc executes once and the loop then
    // runs on without calling out.
    f.arm(code, {0xEF000001, 0xE2800001, 0xEAFFFFFD}); // svc #1; add r0, r0, #1; b .-4
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    test::run_stopper stopper(f.mem, *f.cpu);
    // The budget is far too large to run out in practice, so a count below it shows that the stop
    // request ended the run.
    f.cpu->run(0xFFFFFFFF);
    stopper.join();
    EXPECT_LT(f.cpu->get_num_instruction_executed(), 0xFFFFFFFFu);
    EXPECT_GT(f.cpu->get_num_instruction_executed(), 0u);
}

TEST(dyncom_core, svc_stop_ends_run_after_svc) {
    fixture f;
    f.mem.eabi = false;
    f.arm(code, {0xEF000042, 0xE2800001, 0xE2800001});
    // stop() is called while the svc is being executed, in contrast to a stop before the run, and
    // takes effect as soon as the svc is done. The count is 1, pc is at the next instruction and
    // neither add has run. The recorded number 0x42 is the immediate of the instruction word.
    f.mem.on_svc = [](core &c, u32) { c.stop(); };
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    f.cpu->run(100);
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 1u);
    EXPECT_EQ(f.cpu->get_pc(), code + 4);
    ASSERT_EQ(f.mem.svcs.size(), 1u);
    EXPECT_EQ(f.mem.svcs[0], 0x42u);
}

TEST(dyncom_core, bkpt_and_undefined_report_their_address) {
    fixture f;
    // bkpt, add r0, #1, udf. Execution carries on after the breakpoint, so the add still happens.
    // Both exceptions carry the address of the instruction itself, not of the one after it.
    f.arm(code, {0xE1200070, 0xE2800001, 0xE7F000F0});
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    f.cpu->run(10);
    ASSERT_EQ(f.mem.exceptions.size(), 2u);
    EXPECT_EQ(f.mem.exceptions[0], std::make_pair(exception_type::breakpoint, code));
    EXPECT_EQ(f.mem.exceptions[1], std::make_pair(exception_type::undefined_inst, code + 8));
    EXPECT_EQ(f.cpu->get_reg(0), 1u);
}

TEST(dyncom_core, thumb_undefined_third_instruction_ends_block) {
    fixture f;
    f.thumb(code, {0x3001, 0x3001, 0xDE00});
    f.cpu->set_pc(code);
    // 0x30 is user mode with the T bit set, so the halfwords are taken as Thumb: two adds to r0
    // and an undefined instruction. The adds ahead of it must complete, and the exception must
    // point to code + 4.
    f.cpu->set_cpsr(0x30);
    f.cpu->run(10);
    EXPECT_EQ(f.cpu->get_reg(0), 2u);
    ASSERT_EQ(f.mem.exceptions.size(), 1u);
    EXPECT_EQ(f.mem.exceptions[0], std::make_pair(exception_type::undefined_inst, code + 4));
}

TEST(dyncom_core, block_stops_at_page_boundary) {
    fixture f;
    // Leaves room for two ARM instructions before the page ends, at 0x10FF8 and 0x10FFC; the third
    // add starts the next page.
    const u32 start = code + 0x1000 - 8;
    f.arm(start, {0xE2800001, 0xE2800001});
    f.arm(code + 0x1000, {0xE2800001, 0xEAFFFFFE});
    f.cpu->set_pc(start);
    f.cpu->set_cpsr(0x10);
    f.cpu->run(3);
    auto &s = f.s();
    const u64 key = start;
    // ARM code without an ASID, so the key is just the address.
    ASSERT_TRUE(s.BlockMap.count(key));
    // BlockMap holds byte offsets into TransCache, and the records of a block follow each other at
    // a distance of record_stride.
    auto *first = reinterpret_cast<arm_inst *>(s.TransCache.get() + s.BlockMap[key]);
    auto *second = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(first) + record_stride);
    EXPECT_EQ(first->flow, non_branch);
    // An add does not branch, yet this one closes its block, because the next instruction is on
    // another page. That page gets a block of its own, checked below.
    EXPECT_EQ(second->flow, block_end);
    EXPECT_TRUE(s.BlockMap.count(code + 0x1000));
    EXPECT_EQ(f.cpu->get_reg(0), 3u);
}

TEST(dyncom_core, asids_and_context_flush) {
    fixture f;
    f.arm(code, {0xE2800001, 0xEAFFFFFD});
    f.cpu->set_cpsr(0x10);
    // Zeroed so that nothing but pc and the user-mode cpsr differs from zero.
    core::thread_context ctx{};
    ctx.cpsr = 0x10;
    ctx.cpu_registers[15] = code;
    f.cpu->load_context(ctx);
    f.cpu->run(4);
    EXPECT_FALSE(f.s().BlockMap.empty());
    const u32 gen = f.s().CacheGeneration;
    f.cpu->load_context(ctx); // no ASIDs yet: flushes
    EXPECT_TRUE(f.s().BlockMap.empty());
    EXPECT_EQ(f.s().CacheGeneration, gen + 1);

    // From here on every load_context is preceded by an ASID. The blocks of both address spaces
    // then live side by side under separate keys, and the switch needs no flush.
    f.cpu->set_asid(1);
    f.cpu->load_context(ctx);
    f.cpu->run(4);
    f.cpu->set_asid(2);
    f.cpu->load_context(ctx);
    f.cpu->run(4);
    const u64 k1 = (1ull << 32) | code;
    const u64 k2 = (2ull << 32) | code;
    ASSERT_TRUE(f.s().BlockMap.count(k1));
    ASSERT_TRUE(f.s().BlockMap.count(k2));
    // The same guest address has been translated twice, once per ASID, into different places in
    // the cache.
    EXPECT_NE(f.s().BlockMap[k1], f.s().BlockMap[k2]);
    EXPECT_EQ(f.s().CacheGeneration, gen + 1); // kept across the switches
}

TEST(dyncom_core, arm_and_thumb_blocks_of_one_address_differ) {
    fixture f;
    f.arm(code, {0xE2800001}); // as Thumb: 0x0001 0xE280 (movs r1, r0; b ...)
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    f.cpu->step();
    // Bit 0 of the key is clear for ARM and set for Thumb, so the same bytes can have one
    // translation for each instruction set.
    EXPECT_TRUE(f.s().BlockMap.count(code));
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x30);
    f.cpu->step();
    EXPECT_TRUE(f.s().BlockMap.count(code | 1));
}

TEST(dyncom_core, nearly_full_cache_flushes_once) {
    fixture f;
    f.arm(code, {0xE2800001, 0xEAFFFFFD});
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    auto &s = f.s();
    // Moves the fill mark just past the limit without translating anything, so the next
    // translation has to flush first.
    s.TransCacheTop = trans_cache_flush_limit + 1;
    const u32 gen = s.CacheGeneration;
    f.cpu->run(3);
    EXPECT_EQ(s.CacheGeneration, gen + 1);
    // The mark restarted near zero, and the blocks made after the flush take little room. The
    // generation rose by exactly one, so they did not cause another flush.
    EXPECT_LT(s.TransCacheTop, 4096u);
    EXPECT_EQ(f.cpu->get_reg(0), 2u);
}

TEST(dyncom_core, single_step_block_is_marked) {
    fixture f;
    f.arm(code, {0xE2800001});
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x10);
    f.cpu->step();
    auto &s = f.s();
    ASSERT_TRUE(s.BlockMap.count(code));
    // A step translates a single instruction and marks its record single_step, distinct from the
    // non_branch and block_end marks that run() produces.
    EXPECT_EQ(reinterpret_cast<arm_inst *>(s.TransCache.get() + s.BlockMap[code])->flow, single_step);
}

TEST(dyncom_core, context_moves_to_dynarmic_and_back) {
    fixture f;
    auto jit_monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto jit = create_core(jit_monitor.get(), arm_emulator_dynarmic);
    std::mt19937_64 rng(3);
    core::thread_context ctx = test::random_context(rng, false);
    // Set to a known value so that the thread ID can be checked by itself at the end, after it has
    // travelled through both cores.
    ctx.user_rw_thread_id = 0xABCD1234;
    f.cpu->load_context(ctx);
    core::thread_context out;
    f.cpu->save_context(out);
    EXPECT_EQ(out, ctx);
    jit->load_context(out);
    core::thread_context back;
    jit->save_context(back);
    f.cpu->load_context(back);
    f.cpu->save_context(out);
    EXPECT_EQ(out, ctx);
    EXPECT_EQ(out.user_rw_thread_id, 0xABCD1234u);
}

// One core with its monitor and memory for running whole programs. As in the fixture, monitor must
// be declared before cpu, which keeps a raw pointer argument taken from it.
struct guest_machine {
    std::unique_ptr<exclusive_monitor> monitor;
    std::unique_ptr<core> cpu;
    test::flat_memory mem{test::guest_memory_base, test::guest_memory_size};
    guest_machine(arm_emulator_type type, bool fill_tlb, bool accel = true) {
        monitor = create_exclusive_monitor(type, 1);
        // The accel switch is a constructor argument of dyncom_core and create_core is not given
        // it, so dyncom is built directly. For other types the flag has no effect.
        if (type == arm_emulator_dyncom) {
            cpu = std::make_unique<dyncom_core>(monitor.get(), 12, accel);
        } else {
            cpu = create_core(monitor.get(), type);
        }
        mem.attach(*cpu);
        mem.attach(*monitor);
        mem.fill_tlb = fill_tlb;
    }
};

class dyncom_guest : public ::testing::TestWithParam<const char *> {};

TEST_P(dyncom_guest, matches_qemu_and_survives_handoff) {
    const std::string path = test::guest_program_path(GetParam());
    if (!test::qemu_available()) {
        GTEST_SKIP() << "qemu-arm is not available";
    }
    const auto qemu = test::run_qemu(path);
    ASSERT_TRUE(qemu.ran) << "qemu-arm did not run " << path << " to its exit";
    // Runs the program once with each memory path, since the direct and the callback accesses are
    // separate code that must agree with qemu.
    for (bool fill_tlb : {false, true}) {
        SCOPED_TRACE(fill_tlb ? "through the TLB" : "through the callbacks");
        guest_machine m(arm_emulator_dyncom, fill_tlb);
        ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
        const auto result = test::run_guest(*m.cpu, m.mem, 100000, 50000000);
        // Checked with an assert because the optional is dereferenced right below.
        ASSERT_TRUE(result.exit_code) << "no exit call; exceptions: " << m.mem.exceptions.size();
        EXPECT_EQ(*result.exit_code, static_cast<u32>(qemu.exit_code));
        EXPECT_EQ(result.output, qemu.output);
        EXPECT_TRUE(m.mem.exceptions.empty());
    }

    // Handed between dyncom and the Dynarmic backend every slice, over one memory.
    guest_machine d(arm_emulator_dyncom, true);
    auto jit_monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto jit = create_core(jit_monitor.get(), arm_emulator_dynarmic);
    // Both cores and both monitors use this one memory, so a context is all that has to move at a
    // handover.
    d.mem.attach(*jit);
    d.mem.attach(*jit_monitor);
    d.mem.attach(*d.cpu);
    d.mem.attach(*d.monitor);
    ASSERT_TRUE(test::start_guest(*d.cpu, d.mem, path));
    core *cores[2] = {d.cpu.get(), jit.get()};
    u64 total = 0;
    // The limit on the total ends the loop for a guest that does not exit; the assert on exit_code
    // then reports it.
    for (int turn = 0; !d.mem.exit_code && total < 50000000; turn++) {
        core *from = cores[turn & 1];
        core *to = cores[(turn + 1) & 1];
        // A short slice gives many handovers at varied points of the program, including the middle
        // of loops.
        from->run(777);
        total += from->get_num_instruction_executed();
        core::thread_context ctx;
        from->save_context(ctx);
        to->load_context(ctx);
        if (!d.mem.exceptions.empty()) {
            break;
        }
    }
    ASSERT_TRUE(d.mem.exit_code.has_value());
    EXPECT_EQ(*d.mem.exit_code, static_cast<u32>(qemu.exit_code));
    EXPECT_EQ(d.mem.output, qemu.output);
}

INSTANTIATE_TEST_SUITE_P(elf, dyncom_guest,
    ::testing::Values("checksum.elf", "thumb_mem.elf", "branchy.elf", "exclusive_counter.elf", "kernel_c.elf"),
    [](const auto &info) {
        // Test name suffixes may hold only letters, digits and underscores, so the part from the
        // dot on is cut: "thumb_mem.elf" becomes "thumb_mem".
        std::string name = info.param;
        return name.substr(0, name.find('.'));
    });

} // namespace

namespace {
TEST(dyncom_core, thumb_bl_pair_stepped) {
    fixture f;
    // A Thumb bl made of two halves that are stepped separately. The first puts pc + (1 << 12) in
    // lr, with pc reading as code + 4. The second adds 0x146 * 2 = 0x28C to lr to form the target,
    // and leaves the return address code + 4 in lr with bit 0 set for Thumb.
    f.thumb(code, {0xF001, 0xF946});
    f.cpu->set_pc(code);
    f.cpu->set_cpsr(0x30);
    f.cpu->step();
    EXPECT_EQ(f.cpu->get_reg(14), code + 4 + 0x1000);
    EXPECT_EQ(f.cpu->get_pc(), code + 2);
    f.cpu->step();
    EXPECT_EQ(f.cpu->get_num_instruction_executed(), 1u);
    EXPECT_EQ(f.cpu->get_reg(14), (code + 4) | 1);
    EXPECT_EQ(f.cpu->get_pc(), code + 4 + 0x1000 + 0x28C);
}
} // namespace

namespace {
TEST(dyncom_core, thumb_bl_pair_random_contexts) {
    fixture f;
    f.mem.fill_tlb = true;
    f.thumb(code, {0xF001, 0xF946});
    std::mt19937_64 rng(9);
    for (int i = 0; i < 50; i++) {
        auto ctx = test::random_context(rng, true);
        // Everything else stays random: the target depends on the address of the pair alone, so no
        // register or flag may change it.
        ctx.cpu_registers[15] = code;
        f.cpu->load_context(ctx);
        f.cpu->step();
        f.cpu->step();
        ASSERT_EQ(f.cpu->get_pc(), code + 4 + 0x1000 + 0x28C) << i << " cpsr " << std::hex << ctx.cpsr;
    }
}
} // namespace

namespace {
TEST(dyncom_core, dynarmic_fallback_runs_on_the_interpreter) {
    auto monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    auto jit = std::make_unique<dynarmic_core>(monitor.get());
    test::flat_memory mem{code, 0x20000};
    mem.protect(code, 0x10000, prot_read_exec);
    mem.attach(*jit);
    mem.attach(*monitor);
    const u32 words[] = {0xE0810002, 0xE5843000}; // add r0, r1, r2; str r3, [r4]
    std::memcpy(mem.host(code), words, sizeof(words));
    jit->set_cpsr(0x10);
    jit->set_pc(code);
    jit->set_reg(1, 5);
    jit->set_reg(2, 7);
    jit->set_reg(3, 0x11223344);
    jit->set_reg(4, data);
    // Runs both instructions on the interpreter and brings the results back into the jit: r0 = 5 +
    // 7 = 12, the store reaches memory and pc advances by 8.
    jit->interpreter_fallback(2);
    EXPECT_EQ(jit->get_reg(0), 12u);
    EXPECT_EQ(jit->get_pc(), code + 8);
    u32 stored = 0;
    std::memcpy(&stored, mem.host(data), 4);
    EXPECT_EQ(stored, 0x11223344u);

    // Callbacks installed again later are the ones the fallback uses.
    test::flat_memory other{code, 0x20000};
    other.protect(code, 0x10000, prot_read_exec);
    other.attach(*jit);
    std::memcpy(other.host(code), words, sizeof(words));
    jit->set_pc(code);
    // r3 and r4 still hold the value and the address, so the store repeats. Finding the value in
    // the second memory shows that the fallback did not hold on to the first set of callbacks.
    jit->interpreter_fallback(2);
    std::memcpy(&stored, other.host(data), 4);
    EXPECT_EQ(stored, 0x11223344u);
}

TEST(dyncom_core, factory_builds_dyncom_for_types_3_0_and_2) {
    for (auto type : {arm_emulator_dyncom, arm_emulator_unicorn, arm_emulator_vesko}) {
        auto monitor = create_exclusive_monitor(type, 1);
        auto cpu = create_core(monitor.get(), type);
        ASSERT_NE(cpu, nullptr) << type;
        // The cast checks the concrete class, so it is not enough that the factory returned some
        // working core.
        EXPECT_NE(dynamic_cast<dyncom_core *>(cpu.get()), nullptr) << type;
    }
}
} // namespace

namespace {

struct loop_case {
    const char *name;
    std::vector<u16> code;
    // Start values of r0, r1 and r2. The copy and fill loops use them as destination, source or
    // fill value, and down counter. The counted loops use r0 as the counter, r1 as the pointer and
    // r2 as the limit.
    u32 dst, src, count;
    u32 budget;
    bool big_endian;
};

// ctx and memory describe the finished loop, while executed covers the first run alone, the one
// limited by the budget.
struct loop_outcome {
    core::thread_context ctx;
    std::vector<u8> memory;
    u32 executed = 0;
    bool accelerated = false;
};

// Runs one loop to its end from a fixed starting state, so that two calls differing in accel can
// be compared field by field.
loop_outcome run_loop(const loop_case &lc, bool accel) {
    fixture f(accel);
    f.mem.fill_tlb = true;
    f.mem.protect(data, 0x10000, prot_read_write);
    for (u32 i = 0; i < 0x10000; i++) {
        *f.mem.host(data + i) = static_cast<u8>(i * 7 + 3);
    }
    for (std::size_t i = 0; i < lc.code.size(); i++) {
        std::memcpy(f.mem.host(code + 2 * static_cast<u32>(i)), &lc.code[i], 2);
    }
    // bkpt after the loop ends the run
    const u16 bkpt = 0xBE00;
    std::memcpy(f.mem.host(code + 2 * static_cast<u32>(lc.code.size())), &bkpt, 2);
    // The breakpoint behind the loop stops the core and counts as handled, which also leaves an
    // entry in exceptions that marks the loop as finished.
    f.mem.on_exception = [](core &c, exception_type t, u32) -> std::optional<bool> {
        if (t == exception_type::breakpoint) {
            c.stop();
            return true;
        }
        return std::nullopt;
    };
    core::thread_context ctx{};
    // 0x30 selects user mode and Thumb; 0x200 is the E bit, which makes data accesses big-endian.
    ctx.cpsr = 0x30 | (lc.big_endian ? 0x200 : 0);
    ctx.cpu_registers[0] = lc.dst;
    ctx.cpu_registers[1] = lc.src;
    ctx.cpu_registers[2] = lc.count;
    ctx.cpu_registers[15] = code;
    f.cpu->load_context(ctx);
    // Fill the TLB with the pages the loop touches, as a memory model would after its first accesses.
    for (u32 p = data; p < data + 0x10000; p += 0x1000) {
        f.cpu->set_tlb_page(p, f.mem.host(p), prot::read | prot::write);
    }
    f.cpu->run(lc.budget);
    loop_outcome out;
    out.executed = f.cpu->get_num_instruction_executed();
    // A run cut short by its budget is finished by a second one.
    if (f.mem.exceptions.empty()) {
        f.cpu->run(1000000);
    }
    f.cpu->save_context(out.ctx);
    out.memory.assign(f.mem.host(data), f.mem.host(data) + 0x10000);
    // The accelerated record stands first in its block, so looking at the first record of each
    // block is enough.
    for (const auto &[key, offset] : f.s().BlockMap) {
        const u32 op = reinterpret_cast<arm_inst *>(f.s().TransCache.get() + offset)->op_index;
        if (op == op_loop_accel || op == op_thumb_counted_loop) {
            out.accelerated = true;
        }
    }
    return out;
}

// memcpy by bytes: ldrb r3,[r1]; strb r3,[r0]; adds r1,#1; adds r0,#1; subs r2,#1; bne
const std::vector<u16> byte_copy = {0x780B, 0x7003, 0x3101, 0x3001, 0x3A01, 0xD1F9};
// memset by words: str r1,[r0]; adds r0,#4; subs r2,#1; bne
const std::vector<u16> word_fill = {0x6001, 0x3004, 0x3A01, 0xD1FB};
// memcpy by words: ldr r3,[r1]; str r3,[r0]; adds r1,#4; adds r0,#4; subs r2,#1; bne
const std::vector<u16> word_copy = {0x680B, 0x6003, 0x3104, 0x3004, 0x3A01, 0xD1F9};

TEST(dyncom_loops, acceleration_on_and_off_agree) {
    // The page cases cross at different moments: with source 0x1FC0 and destination 0x8F80, the
    // source changes page after 64 bytes and the destination after 128. The unaligned fill from
    // 0x4FF2 has a word at 0x4FFE that lies half in each page. In the last case the loop needs
    // 6000 instructions, so a budget of 1234 ends in iteration 206.
    const loop_case cases[] = {
        {"byte copy", byte_copy, data + 0x8000, data + 0x100, 1000, 100000, false},
        {"byte copy across pages", byte_copy, data + 0x8F80, data + 0x1FC0, 600, 100000, false},
        {"word fill", word_fill, data + 0x4000, 0xDEADBEEF, 3000, 100000, false},
        {"word fill across pages, unaligned", word_fill, data + 0x4FF2, 0x01020304, 100, 100000, false},
        {"word copy", word_copy, data + 0x9000, data + 0x3000, 900, 100000, false},
        {"counter of one", word_copy, data + 0x9000, data + 0x3000, 1, 100000, false},
        {"big-endian data", word_copy, data + 0x9000, data + 0x3001, 50, 100000, true},
        {"budget ends inside", byte_copy, data + 0x8000, data + 0x100, 1000, 1234, false},
    };
    for (const auto &lc : cases) {
        SCOPED_TRACE(lc.name);
        const auto plain = run_loop(lc, false);
        const auto fast = run_loop(lc, true);
        EXPECT_FALSE(plain.accelerated);
        EXPECT_TRUE(fast.accelerated);
        EXPECT_EQ(fast.ctx, plain.ctx);
        EXPECT_TRUE(fast.memory == plain.memory);
        // At most one loop iteration (plus the loop record) past the budget.
        const u32 per_iteration = static_cast<u32>(lc.code.size());
        // The bulk path may finish an iteration it has begun, so 1234 may grow to 1241 at most for
        // a loop of six instructions.
        EXPECT_LE(fast.executed, lc.budget + per_iteration + 1);
        if (lc.budget < 100000) {
            // Without acceleration the budget is exact. The other cases reach their breakpoint
            // long before 100000, so equality is not expected of them.
            EXPECT_EQ(plain.executed, lc.budget);
        }
    }
}

// str r0,[r1]; adds r1,#4; adds r0,#1; cmp r0,r2; blt
const std::vector<u16> counted_store = {0x6008, 0x3104, 0x3001, 0x4290, 0xDBFA};
// ldr r3,[r1]; adds r3,r3,r0 (add r3, r3, r0); str r3,[r1]; adds r1,#4; adds r0,#1; cmp r0,r2; blt
const std::vector<u16> counted_update = {0x680B, 0x181B, 0x600B, 0x3104, 0x3001, 0x4290, 0xDBF8};

TEST(dyncom_loops, counted_loops_agree_and_keep_the_budget) {
    // These loops count up and compare at the bottom, so a limit one above the start still runs
    // the body once. The store from 0x2F00 leaves its page after 64 words. With 700 rounds of five
    // instructions, a budget of 999 stops four instructions into round 200.
    const loop_case cases[] = {
        {"counted store", counted_store, 0, data + 0x2000, 700, 100000, false},
        {"counted store across a page", counted_store, 0, data + 0x2F00, 200, 100000, false},
        {"counted read-modify-write", counted_update, 5, data + 0x6000, 300, 100000, false},
        {"limit one above", counted_store, 0, data + 0x2000, 1, 100000, false},
        {"unaligned slot", counted_store, 0, data + 0x2002, 100, 100000, false},
        {"big-endian", counted_store, 0, data + 0x2000, 100, 100000, true},
        {"budget ends inside", counted_store, 0, data + 0x2000, 700, 999, false},
    };
    for (const auto &lc : cases) {
        SCOPED_TRACE(lc.name);
        const auto plain = run_loop(lc, false);
        const auto fast = run_loop(lc, true);
        EXPECT_TRUE(fast.accelerated);
        EXPECT_EQ(fast.ctx, plain.ctx);
        EXPECT_TRUE(fast.memory == plain.memory);
        // Unlike the bulk loops, these get no allowance past the budget.
        EXPECT_LE(fast.executed, lc.budget);
    }
}

TEST(dyncom_loops, a_loop_with_a_second_load_is_not_accelerated) {
    // ldrb r3,[r1]; ldrb r4,[r1,#1]; strb r3,[r0]; adds r1,#1; adds r0,#1; subs r2,#1; bne
    const loop_case lc{"two loads", {0x780B, 0x784C, 0x7003, 0x3101, 0x3001, 0x3A01, 0xD1F8}, data + 0x8000,
        data + 0x100, 100, 100000, false};
    // The extra load fills r4 and feeds no store. A bulk copy would move the right bytes but skip
    // r4, so comparing the context with the plain run matters as much as the flag.
    const auto fast = run_loop(lc, true);
    EXPECT_FALSE(fast.accelerated);
    EXPECT_EQ(fast.ctx, run_loop(lc, false).ctx);
}

// The loops of thumb_mem.elf: the memset loop is the bulk shape and gets its
// record; the memcpy loops test their counter at the top and close with an
// unconditional branch, which neither analysis takes.
TEST(dyncom_loops, thumb_mem_program_loops) {
    guest_machine m(arm_emulator_dyncom, true);
    ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, test::guest_program_path("thumb_mem.elf")));
    const auto result = test::run_guest(*m.cpu, m.mem, 100000, 1000000);
    ASSERT_TRUE(result.exit_code);
    auto &state = *static_cast<dyncom_core &>(*m.cpu).arm_state();
    std::vector<std::vector<u16>> accelerated;
    u32 thumb_blocks = 0;
    for (const auto &[key, offset] : state.BlockMap) {
        // The cast drops the ASID in the upper half of the key and the mask drops the Thumb bit,
        // leaving the guest address.
        const u32 address = static_cast<u32>(key) & ~1u;
        if ((key & 1) == 0) {
            continue;
        }
        thumb_blocks++;
        const u32 op = reinterpret_cast<arm_inst *>(state.TransCache.get() + offset)->op_index;
        if (op == op_loop_accel || op == op_thumb_counted_loop) {
            // Takes the first four halfwords at the block address, which is the whole length of
            // the memset loop expected below.
            std::vector<u16> body(4);
            std::memcpy(body.data(), m.mem.host(address), 8);
            accelerated.push_back(body);
        }
    }
    // Makes sure that Thumb code was really translated, so that the comparison below looks at a
    // meaningful set of blocks.
    EXPECT_GT(thumb_blocks, 5u);
    // strb r1,[r0]; adds r0,#1; subs r2,#1; bne
    const std::vector<std::vector<u16>> expected = {{0x7001, 0x3001, 0x3A01, 0xD1FB}};
    EXPECT_EQ(accelerated, expected);
}

TEST_P(dyncom_guest, same_result_without_loop_acceleration) {
    const std::string path = test::guest_program_path(GetParam());
    if (!test::qemu_available()) {
        GTEST_SKIP() << "qemu-arm is not available";
    }
    const auto qemu = test::run_qemu(path);
    ASSERT_TRUE(qemu.ran) << "qemu-arm did not run " << path << " to its exit";
    // The third argument turns loop acceleration off, while the first dyncom_guest test leaves it
    // on. Both are held to the qemu result, so a mismatch in just one of them points to the loop
    // records.
    guest_machine m(arm_emulator_dyncom, true, false);
    ASSERT_TRUE(test::start_guest(*m.cpu, m.mem, path));
    const auto result = test::run_guest(*m.cpu, m.mem, 100000, 50000000);
    ASSERT_TRUE(result.exit_code);
    EXPECT_EQ(*result.exit_code, static_cast<u32>(qemu.exit_code));
    EXPECT_EQ(result.output, qemu.output);
}

} // namespace
