/*
 * Implements the core interface over a plain register context, without executing anything. The
 * setters and load_context() write that context, and the getters and save_context() read it back,
 * so a test sees just the values it stored. Running, stepping and the TLB and cache calls leave it
 * unchanged.
 */
#pragma once

#include <cpu/arm.h>

namespace tavrin::arm::test {

// A core that runs nothing: a processor identity for monitor tests.
class null_core : public core {
public:
    explicit null_core(std::size_t number = 0) { core_number = number; }

    void run(u32) override {}
    void stop() override {}
    void step() override {}
    // The mask wraps the index instead of letting it pass the sixteen registers: 16 reads r0.
    // get_vfp() does the same at 64.
    u32 get_reg(std::size_t i) override { return ctx_.cpu_registers[i & 15]; }
    u32 get_sp() override { return ctx_.cpu_registers[13]; }
    u32 get_pc() override { return ctx_.cpu_registers[15]; }
    u32 get_vfp(std::size_t i) override { return ctx_.fpu_registers[i & 63]; }
    void set_reg(std::size_t i, u32 v) override { ctx_.cpu_registers[i & 15] = v; }
    void set_cpsr(u32 v) override { ctx_.cpsr = v; }
    void set_fpscr(u32 v) override { ctx_.fpscr = v; }
    void set_pc(u32 v) override { ctx_.cpu_registers[15] = v; }
    void set_lr(u32 v) override { ctx_.cpu_registers[14] = v; }
    void set_sp(u32 v) override { ctx_.cpu_registers[13] = v; }
    void set_vfp(std::size_t i, u32 v) override { ctx_.fpu_registers[i & 63] = v; }
    u32 get_lr() override { return ctx_.cpu_registers[14]; }
    u32 get_cpsr() override { return ctx_.cpsr; }
    u32 get_fpscr() override { return ctx_.fpscr; }
    void save_context(thread_context &c) override { c = ctx_; }
    void load_context(const thread_context &c) override { ctx_ = c; }
    // Bit 5 of the CPSR is the T bit, so set_cpsr(0x30) switches this to true.
    bool is_thumb_mode() override { return ctx_.cpsr & 0x20; }
    void set_tlb_page(u32, u8 *, prot) override {}
    void dirty_tlb_page(u32) override {}
    void flush_tlb() override {}
    void clear_instruction_cache() override {}
    void imb_range(u32, std::size_t) override {}
    u32 get_num_instruction_executed() override { return 0; }

private:
    thread_context ctx_{};
};

} // namespace tavrin::arm::test
