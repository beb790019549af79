/*
 * Defines the interface that a CPU backend implements and the callbacks through which it reaches
 * guest memory, system calls and exceptions. The callbacks are public std::function members that
 * start empty, and calling an empty one throws std::bad_function_call, so the ones a backend uses
 * have to be set before it runs. A thread's registers move in and out as one flat image through
 * save_context and load_context.
 */
#pragma once

#include <common/types.h>
#include <common/virtualmem.h>

#include <array>
#include <cstddef>
#include <functional>

namespace tavrin {

namespace arm {

enum class exception_type : u32 {
    unknown = 0,
    access_violation_read = 1,
    access_violation_write = 2,
    breakpoint = 3,
    undefined_inst = 4,
    unpredictable = 5,
    unimplemented_behaviour = 6,
};

class core {
public:
    // A thread's saved CPU state, a plain array image of 83 words.
    struct thread_context {
        std::array<u32, 16> cpu_registers{};
        u32 cpsr = 0;
        std::array<u32, 64> fpu_registers{};
        u32 fpscr = 0;
        u32 user_rw_thread_id = 0;

        // Compares member by member, FPSCR and the thread ID word included, so contexts differ
        // even if just one status flag does.
        bool operator==(const thread_context &) const = default;
    };

    std::size_t core_number = 0;

    // Reads and writes both pass the value by pointer, which leaves the return free for a bool.
    std::function<bool(u32, u8 *)> read_8bit;
    std::function<bool(u32, u8 *)> write_8bit;
    std::function<bool(u32, u16 *)> read_16bit;
    std::function<bool(u32, u16 *)> write_16bit;
    std::function<bool(u32, u32 *)> read_32bit;
    std::function<bool(u32, u32 *)> write_32bit;
    std::function<bool(u32, u64 *)> read_64bit;
    std::function<bool(u32, u64 *)> write_64bit;
    std::function<bool(u32, u32 *)> read_code;
    // Unlike the plain writes, these take two values of the access width by copy and answer with
    // an int.
    std::function<int(u32, u8, u8)> exclusive_write_8bit;
    std::function<int(u32, u16, u16)> exclusive_write_16bit;
    std::function<int(u32, u32, u32)> exclusive_write_32bit;
    std::function<int(u32, u64, u64)> exclusive_write_64bit;
    std::function<void(u32)> system_call_handler;
    std::function<bool(exception_type, u32)> exception_handler;

    virtual ~core();

    virtual void run(u32 instruction_count) = 0;
    virtual void stop() = 0;
    virtual void step() = 0;
    virtual u32 get_reg(std::size_t index) = 0;
    virtual u32 get_sp() = 0;
    virtual u32 get_pc() = 0;
    virtual u32 get_vfp(std::size_t index) = 0;
    virtual void set_reg(std::size_t index, u32 value) = 0;
    virtual void set_cpsr(u32 value) = 0;
    virtual void set_fpscr(u32 value) = 0;
    virtual void set_pc(u32 value) = 0;
    virtual void set_lr(u32 value) = 0;
    virtual void set_sp(u32 value) = 0;
    virtual void set_vfp(std::size_t index, u32 value) = 0;
    virtual u32 get_lr() = 0;
    virtual u32 get_cpsr() = 0;
    virtual u32 get_fpscr() = 0;
    virtual void save_context(thread_context &ctx) = 0;
    virtual void load_context(const thread_context &ctx) = 0;
    virtual bool is_thumb_mode() = 0;
    virtual void set_tlb_page(u32 address, u8 *host, prot protection) = 0;
    virtual void dirty_tlb_page(u32 address) = 0;
    virtual void flush_tlb() = 0;
    virtual void clear_instruction_cache() = 0;
    virtual void imb_range(u32 address, std::size_t size) = 0;
    // Does nothing by default, so a backend without per-address-space state needs no override.
    virtual void set_asid(u32 asid) {}
    virtual bool should_clear_old_memory_map() const { return true; }
    virtual u32 get_num_instruction_executed() = 0;
};

// 16 core registers, CPSR, 64 VFP words, FPSCR and the thread ID word make 16 + 1 + 64 + 1 + 1 =
// 83, so padding or an added field stops the build.
static_assert(sizeof(core::thread_context) == 83 * sizeof(u32), "thread context is an 83-word image");

} // namespace arm
} // namespace tavrin
