#pragma once

#include <cpu/arm.h>
#include <cpu/corvane/corvane.h>
#include <cpu/corvane/decoder.h>
#include <cpu/exclusive_monitor.h>

#include "corvane/page_arena.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tavrin::arm::corvane {

// One predecoded ARM slot of a page (see arm_runner.cpp).
struct arm_op {
    u8 code = 0;
    u8 kind = 0;
    u8 rd = 0;
    u8 rn = 0;
    u8 rm = 0;
    u8 shift = 0;
    u8 aux = 0;
    u8 cond = 0;
    u32 operand = 0;
};

struct word_loop {
    std::array<arm_op, 16> ops{};
    u32 length = 0;
    u32 counter = 0;
    u32 limit = 0;
    u32 written = 0;
    bool greater = false;
};

enum arm_code : u8 {
    arm_slow = 0,
    arm_add_imm = 1,
    arm_add_reg = 2,
    arm_sub_imm = 3,
    arm_smull = 6,
    arm_mov_imm = 10,
    arm_mov_lsl = 11,
    arm_cmp_reg = 14,
    arm_b = 16,
    arm_ldr_imm = 17,
    arm_str_imm = 18,
    arm_strh_imm = 23,
    arm_str_reg = 25,
    arm_ldm = 30,
    arm_stm = 31,
    arm_data_processing = 47,
    arm_word_loop = 52,
    arm_orr_lsl = 55,
    arm_ldrh_reg = 57,
    arm_strh_reg = 58,
    arm_end = 68,
    // LDR from the literal pool and the pre-indexed write-back forms
    // LDR/STR(B) Rd, [Rn, #±imm]! (Rn not Rd): compiled loops are full of them.
    arm_ldr_literal = 69,
    arm_ldr_pre = 70,
    arm_str_pre = 71,
    arm_ldrb_pre = 72,
    arm_strb_pre = 73,
};

namespace thumb {
u32 decode(u16 halfword);
}

arm_op specialize_arm(instruction ins);
void fuse_arm_block(arm_op *ops, u32 remaining);
template <u8... codes> bool matches_arm_block(const arm_op *ops, u32 remaining);
std::optional<word_loop> analyze_word_loop(const arm_op *ops, u32 n);

// Condition masks of the ARM conditions 0-13, bit NZCV set when the condition holds.
inline constexpr u16 condition_masks[14] = {0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555, 0x0C0C,
    0xF3F3, 0xAA55, 0x55AA, 0x0A05, 0xF5FA};

inline bool condition_passed(u32 cond, u32 cpsr) {
    if (cond >= 14) {
        return true;
    }
    return (condition_masks[cond] >> (cpsr >> 28)) & 1;
}

u32 parallel_arithmetic(u32 word, u32 a, u32 b, u32 &cpsr);

class interpreter final : public core {
public:
    static constexpr u32 slot_count = 4096;
    static constexpr u32 tlb_size = 512;
    // Execute translations kept beside the data TLB: 64 MiB of code, more
    // than the code cache's default budget holds.
    static constexpr u32 code_tlb_size = 16384;
    static constexpr u32 invalid_tag = 0xFFFFFFFF;
    // A Thumb page's ops and one past them, where the runner leaves.
    static constexpr u32 thumb_page_ops = 2049;

    struct code_page {
        u64 key = 0;
        u64 last_use = 0;
        std::size_t bytes = 0; // what its arrays hold, as counted in cache_bytes_
        const u8 *host = nullptr; // the host page the runner's ops were built from
        page_arena::array<instruction> decoded;
        page_arena::array<arm_op> arm_ops;
        std::vector<word_loop> word_loops;
        page_arena::array<u32> thumb_ops;
    };

    struct tlb_entry {
        u32 read_tag = invalid_tag;
        u32 write_tag = invalid_tag;
        u32 execute_tag = invalid_tag;
        u8 *host = nullptr;
    };

    // An execute translation the data TLB gave, kept when a data page takes
    // its entry there, with the pages built for it and their ops, so that
    // entering a page reads one line. Valid while its epoch is the
    // interpreter's: a TLB flush, an address-space change or dropped pages
    // end them all at once.
    struct alignas(64) code_tlb_entry {
        u32 tag = invalid_tag;
        u32 epoch = 0;
        const u8 *host = nullptr;
        const arm_op *arm_ops = nullptr;
        const u32 *thumb_ops = nullptr;
        std::array<code_page *, 2> pages{}; // ARM, Thumb
        u64 last_use = 0; // of its pages, handed to them before an eviction
    };

    // Context word indices.
    static constexpr std::size_t ctx_cpsr = 16;
    static constexpr std::size_t ctx_vfp = 17;
    static constexpr std::size_t ctx_fpscr = 81;
    static constexpr std::size_t ctx_thread_id = 82;

    explicit interpreter(exclusive_monitor *monitor);
    ~interpreter() override;

    void run(u32 instruction_count) override;
    void stop() override { stop_requested_.store(true, std::memory_order_release); }
    void step() override { run(1); }
    u32 get_reg(std::size_t index) override { return ctx_[index & 15]; }
    u32 get_sp() override { return ctx_[13]; }
    u32 get_pc() override { return ctx_[15]; }
    u32 get_vfp(std::size_t index) override { return ctx_[ctx_vfp + (index & 63)]; }
    void set_reg(std::size_t index, u32 value) override { ctx_[index & 15] = value; }
    void set_cpsr(u32 value) override { ctx_[ctx_cpsr] = value; }
    void set_fpscr(u32 value) override { ctx_[ctx_fpscr] = value; }
    void set_pc(u32 value) override { ctx_[15] = value; }
    void set_lr(u32 value) override { ctx_[14] = value; }
    void set_sp(u32 value) override { ctx_[13] = value; }
    void set_vfp(std::size_t index, u32 value) override { ctx_[ctx_vfp + (index & 63)] = value; }
    u32 get_lr() override { return ctx_[14]; }
    u32 get_cpsr() override { return ctx_[ctx_cpsr]; }
    u32 get_fpscr() override { return ctx_[ctx_fpscr]; }
    void save_context(thread_context &ctx) override;
    void load_context(const thread_context &ctx) override;
    bool is_thumb_mode() override { return (ctx_[ctx_cpsr] >> 5) & 1; }
    void set_tlb_page(u32 address, u8 *host, prot protection) override;
    void dirty_tlb_page(u32 address) override;
    void flush_tlb() override;
    void clear_instruction_cache() override { drop_pages(); }
    void imb_range(u32 address, std::size_t size) override { drop_pages(); }
    void set_asid(u32 asid) override;
    bool should_clear_old_memory_map() const override { return false; }
    u32 get_num_instruction_executed() override { return executed_; }

    void set_switches(const switches &s);
    const switches &get_switches() const { return switches_; }

    // Used by the fast paths.
    code_page &lookup_page(u32 page_number, bool thumb);
    // The page if it is cached; never adds one.
    code_page *find_page(u32 page_number, bool thumb);
    void execute(instruction ins, u32 address, u32 size);
    u32 data_processing(u32 word, u32 *regs, u32 &cpsr, u32 address, u32 size);
    bool stop_requested() const { return stop_requested_.load(std::memory_order_acquire); }

    // Host pointer of [address, address + length) when the TLB grants the
    // access (`which`: 0 read, 1 write, 2 execute) and it stays in the page.
    u8 *tlb_host(u32 address, u32 length, int which) const {
        if ((address & 0xFFF) + length > 0x1000) {
            return nullptr;
        }
        const tlb_entry &e = tlb_[(address >> 12) & (tlb_size - 1)];
        const u32 page = address & ~0xFFFu;
        const u32 tag = which == 0 ? e.read_tag : which == 1 ? e.write_tag : e.execute_tag;
        if (tag != page) {
            return nullptr;
        }
        return e.host + (address & 0xFFF);
    }

    // The TLB entry of the code page at `pc` when it grants execution. A
    // page already built whose entry another page has taken is asked of
    // read_code once, which refills it, rather than left to single steps.
    const tlb_entry *code_entry(u32 pc, bool thumb);
    // The code TLB entry of `pc` with the runner's ops of the instruction set
    // built from the host page it executes from; null when the page is not
    // executable in the TLB.
    const code_tlb_entry *runner_entry(u32 pc, bool thumb) {
        code_tlb_entry &c = code_tlb_at(pc);
        if (c.tag == (pc & ~0xFFFu) && c.epoch == code_epoch_ && c.pages[thumb]) {
            c.last_use = ++use_clock_;
            return &c;
        }
        return enter_page(pc, thumb);
    }

    template <typename T> T read_memory(u32 address);
    template <typename T> void write_memory(u32 address, T value);
    // A fetch of the aligned word; false when it failed.
    bool fetch(u32 address, u32 &out);

    // Word loops and fused blocks need the TLB; see fusion.cpp.
    u32 run_word_loop(const word_loop &loop, u32 *regs, u32 budget);
    u32 run_arm_block(const arm_op *ops, const arm_op &head, u32 address, u32 budget);
    bool exec_block_op(const arm_op &op, u32 code, u32 address);

    u32 *regs() { return ctx_.data(); }
    u32 &cpsr() { return ctx_[ctx_cpsr]; }

private:
    void drop_pages();
    // runner_entry past a code TLB miss or a page not built yet.
    const code_tlb_entry *enter_page(u32 pc, bool thumb);
    code_tlb_entry &code_tlb_at(u32 address) { return code_tlb_[(address >> 12) & (code_tlb_size - 1)]; }
    // Ends every code TLB entry: their translations and page pointers.
    void end_code_epoch();
    // Brings the page's share of the cache budget up to date after one of
    // its arrays was made.
    void account(code_page &page);
    void evict_least_recent();
    void single_step(u32 pc, bool thumb);
    template <typename T> bool slow_read(u32 address, T &out);
    template <typename T> bool slow_write(u32 address, T value);
    bool report(exception_type type, u32 data);
    bool swap_memory(u32 address, u32 value, bool byte, u32 &old);

    bool run_thumb(u32 limit);
    bool run_arm(u32 limit);
    void build_thumb_page(code_page &page, const u8 *host);
    void build_arm_page(code_page &page, u32 base, const u8 *host);

    void exec_load_store(u32 w, u32 address, u32 size);
    void exec_load_store_extra(u32 w, u32 address, u32 size, bool dual);
    void exec_multiple(u32 w, u32 address, u32 size);
    void exec_vfp_transfer(u32 w, u32 address, u32 size, bool multiple);
    bool exec_vfp_data(u32 w, u32 address);
    void undefined(u32 address);

    page_arena arena_; // before everything holding its arrays
    std::unordered_map<u64, std::unique_ptr<code_page>> pages_;
    std::array<code_page *, slot_count> slots_{};
    std::size_t cache_bytes_ = 0;
    u64 use_clock_ = 0;
    std::array<u32, 83> ctx_{};
    std::array<tlb_entry, tlb_size> tlb_{};
    page_arena::array<code_tlb_entry> code_tlb_;
    u32 code_epoch_ = 1;
    exclusive_monitor *monitor_;
    u32 asid_ = 0;
    u32 executed_ = 0;
    bool asid_in_use_ = false;
    std::atomic<bool> stop_requested_{false};
    switches switches_{};
};

} // namespace tavrin::arm::corvane
