/*
 * Stands in for a CPU in kernel tests: register accessors and context switches work on one stored
 * thread_context, while TLB, ASID, stop and instruction cache calls are listed or counted for a
 * test to inspect. No guest code executes; run only sets the executed count and calls on_run,
 * where a test can act as the guest. The records are not cleared here, so they build up over the
 * core's life.
 */
#pragma once

#include <cpu/arm.h>

#include <atomic>
#include <functional>
#include <vector>

namespace tavrin::kernel::test {

// A core that runs nothing but records what the kernel asks of it.
class mock_core : public arm::core {
    thread_context ctx_{};
    u32 executed_ = 0;

public:
    // All three kinds share one list, which keeps their relative order; a flush carries address 0.
    struct tlb_call {
        enum kind_t { set, dirty, flush } kind;
        u32 address;
    };

    std::vector<tlb_call> tlb_calls;
    std::vector<u32> asids;
    std::atomic<int> stops{0};
    std::vector<thread_context> loaded;
    int icache_clears = 0;
    // Instructions each run pretends to spend; at most the count asked for.
    u32 scripted_budget = 0xFFFFFFFF;
    std::function<void(mock_core &)> on_run;

    void run(u32 count) override {
        // Set before the hook, so on_run can already read it: a count of 20000 with a budget of
        // 100 reports 100.
        executed_ = std::min(count, scripted_budget);
        if (on_run) {
            on_run(*this);
        }
    }
    void stop() override { stops++; }
    void step() override { executed_ = 1; }
    // The mask keeps the index inside the array, so 16 wraps to register 0.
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
    void load_context(const thread_context &c) override {
        ctx_ = c;
        // A copy, so later register writes leave the recorded context as it was loaded.
        loaded.push_back(c);
    }
    // Bit 5 of the CPSR is the Thumb state bit.
    bool is_thumb_mode() override { return ctx_.cpsr & 0x20; }
    void set_tlb_page(u32 a, u8 *, prot) override { tlb_calls.push_back({tlb_call::set, a}); }
    void dirty_tlb_page(u32 a) override { tlb_calls.push_back({tlb_call::dirty, a}); }
    void flush_tlb() override { tlb_calls.push_back({tlb_call::flush, 0}); }
    void clear_instruction_cache() override { icache_clears++; }
    void imb_range(u32, std::size_t) override {}
    void set_asid(u32 asid) override { asids.push_back(asid); }
    bool should_clear_old_memory_map() const override { return false; }
    u32 get_num_instruction_executed() override { return executed_; }
};

} // namespace tavrin::kernel::test
