/*
 * Puts the dyncom interpreter behind the common core interface. The core owns both the interpreter
 * state and the TLB block, and the state reaches the TLB through a plain pointer, so page mappings
 * set on the core are what the inline memory path probes.
 */
#pragma once

#include <cpu/arm.h>
#include <cpu/dyncom/armstate.h>
#include <cpu/exclusive_monitor.h>

#include <memory>

namespace tavrin::arm {

class dyncom_core : public core {
public:
    dyncom_core(exclusive_monitor *monitor, u64 page_bits, bool loop_acceleration = true);
    ~dyncom_core() override;

    void run(u32 instruction_count) override;
    void stop() override;
    void step() override;
    u32 get_reg(std::size_t index) override;
    u32 get_sp() override;
    u32 get_pc() override;
    u32 get_vfp(std::size_t index) override;
    void set_reg(std::size_t index, u32 value) override;
    void set_cpsr(u32 value) override;
    void set_fpscr(u32 value) override;
    void set_pc(u32 value) override;
    void set_lr(u32 value) override;
    void set_sp(u32 value) override;
    void set_vfp(std::size_t index, u32 value) override;
    u32 get_lr() override;
    u32 get_cpsr() override;
    u32 get_fpscr() override;
    void save_context(thread_context &ctx) override;
    void load_context(const thread_context &ctx) override;
    bool is_thumb_mode() override;
    void set_tlb_page(u32 address, u8 *host, prot protection) override;
    void dirty_tlb_page(u32 address) override;
    void flush_tlb() override;
    void clear_instruction_cache() override;
    void imb_range(u32 address, std::size_t size) override;
    void set_asid(u32 asid) override;
    // Overrides the base class answer of true.
    bool should_clear_old_memory_map() const override { return false; }
    u32 get_num_instruction_executed() override;

    // A plain pointer that carries no ownership in its type, so the monitor has to stay valid for
    // as long as the core uses it.
    exclusive_monitor *monitor;
    // The pointer is borrowed: the core keeps ownership, and it dangles once the core is
    // destroyed.
    ARMul_State *arm_state() { return state.get(); }
    const dyncom_tlb &tlb() const { return tlb_; }
    bool asid_in_use() const { return asid_in_use_; }

private:
    std::unique_ptr<ARMul_State> state;
    // Held by value, so its address stays the same for the core's lifetime and a pointer to it can
    // be kept in the state.
    dyncom_tlb tlb_;
    u32 executed = 0;
    bool asid_in_use_ = false;
};

} // namespace tavrin::arm
