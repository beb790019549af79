/*
 * Backs the arm::core interface with plain arrays, so code under test can read and write registers
 * while no instruction executes. The indexed and named accessors share one storage: r13, r14 and
 * r15 are SP, LR and PC, so a value set by set_sp is also seen by get_reg(13). Setters of the
 * interface store and then count; a test that fills the public fields directly leaves the counters
 * alone and can read total_writes after the call it checks.
 */
#pragma once

#include <cpu/arm.h>

#include <array>

namespace tavrin::hle::test {

// A core that runs nothing: a register file, PC, SP and a Thumb flag, with a
// count of register writes so a test can tell what a bridge touched.
class fake_core : public arm::core {
public:
    std::array<u32, 16> regs{};
    // Bit 0x20 is clear, so a new core reports ARM state until set_thumb or set_cpsr sets it.
    u32 cpsr = 0x10;
    u32 fpscr = 0;
    std::array<u32, 64> vfp{};
    std::array<int, 16> reg_writes{};
    int other_writes = 0;

    void run(u32) override {}
    void stop() override {}
    void step() override {}
    u32 get_reg(std::size_t i) override { return regs.at(i); }
    u32 get_sp() override { return regs[13]; }
    u32 get_pc() override { return regs[15]; }
    u32 get_vfp(std::size_t i) override { return vfp.at(i); }
    void set_reg(std::size_t i, u32 v) override {
        // at() throws std::out_of_range for an index above 15, before anything is stored or
        // counted.
        regs.at(i) = v;
        reg_writes.at(i)++;
    }
    void set_cpsr(u32 v) override {
        cpsr = v;
        other_writes++;
    }
    void set_fpscr(u32 v) override {
        fpscr = v;
        other_writes++;
    }
    void set_pc(u32 v) override { set_reg(15, v); }
    void set_lr(u32 v) override { set_reg(14, v); }
    void set_sp(u32 v) override { set_reg(13, v); }
    void set_vfp(std::size_t i, u32 v) override {
        vfp.at(i) = v;
        other_writes++;
    }
    u32 get_lr() override { return regs[14]; }
    u32 get_cpsr() override { return cpsr; }
    u32 get_fpscr() override { return fpscr; }
    void save_context(thread_context &ctx) override {
        ctx.cpu_registers = regs;
        ctx.cpsr = cpsr;
        ctx.fpu_registers = vfp;
        ctx.fpscr = fpscr;
    }
    void load_context(const thread_context &ctx) override {
        regs = ctx.cpu_registers;
        cpsr = ctx.cpsr;
        vfp = ctx.fpu_registers;
        fpscr = ctx.fpscr;
        // A whole context counts as one write, and reg_writes stays as it was even though the
        // registers changed.
        other_writes++;
    }
    bool is_thumb_mode() override { return (cpsr & 0x20) != 0; }
    // Changes only the Thumb bit and is not counted, unlike set_cpsr.
    void set_thumb(bool on) { cpsr = on ? (cpsr | 0x20) : (cpsr & ~0x20u); }
    void set_tlb_page(u32, u8 *, prot) override {}
    void dirty_tlb_page(u32) override {}
    void flush_tlb() override {}
    void clear_instruction_cache() override {}
    void imb_range(u32, std::size_t) override {}
    u32 get_num_instruction_executed() override { return 0; }

    int total_writes() const {
        int n = other_writes;
        for (int w : reg_writes) {
            n += w;
        }
        return n;
    }
};

} // namespace tavrin::hle::test
