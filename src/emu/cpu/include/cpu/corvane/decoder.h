#pragma once

#include <common/types.h>

namespace tavrin::arm::corvane {

enum instruction_kind : u8 {
    kind_none = 0,
    kind_undefined = 1,
    kind_data_processing = 2,
    kind_load_store = 3,
    kind_load_store_multiple = 4,
    kind_branch = 5,
    kind_branch_exchange = 6,
    kind_multiply = 7,
    kind_load_store_extra = 8,
    kind_thumb_branch = 9,
    kind_thumb_bl_prefix = 10,
    kind_thumb_bl_suffix = 11,
    kind_svc = 12,
    kind_load_exclusive = 13,
    kind_store_exclusive = 14,
    kind_clear_exclusive = 15,
    kind_hint = 16,
    kind_mrs = 17,
    kind_msr = 18,
    kind_multiply_long = 19,
    kind_umaal = 20,
    kind_multiply_most_significant = 21,
    kind_vmov_core_single = 22,
    kind_fpscr_transfer = 23,
    kind_vfp_load_store = 24,
    kind_vmov_core_pair = 25,
    kind_vcvt_from_integer_double = 26,
    kind_vfp_data_processing = 27,
    kind_vfp_load_store_multiple = 28,
    kind_clz = 29,
    kind_multiply_halfword = 30,
    kind_parallel_add_sub = 31,
    kind_sel = 32,
    kind_pack_halfword = 33,
    kind_saturate = 34,
    kind_usad8 = 35,
    kind_saturating_add_sub = 36,
    kind_thread_id_rw = 37,
    kind_reverse = 38,
    kind_extend = 39,
    kind_load_store_double = 40,
    kind_breakpoint = 41,
    kind_setend = 42,
    kind_multiply_dual = 43,
    kind_swap = 44,
    kind_read_id = 45,
    kind_barrier = 46,
};

// One classified instruction as a plain 64-bit value: the ARM encoding (or a
// Thumb-only halfword) in bits 0-31, the kind in 32-39, the condition in 40-47.
struct instruction {
    u64 raw = 0;

    static constexpr instruction make(u32 word, u32 kind, u32 cond) {
        return instruction{static_cast<u64>(word) | (static_cast<u64>(kind & 0xFF) << 32) |
                           (static_cast<u64>(cond & 0xFF) << 40)};
    }
    constexpr u32 word() const { return static_cast<u32>(raw); }
    constexpr instruction_kind kind() const { return static_cast<instruction_kind>((raw >> 32) & 0xFF); }
    constexpr u32 cond() const { return static_cast<u32>((raw >> 40) & 0xFF); }
    constexpr bool empty() const { return kind() == kind_none; }
};

// In Thumb state the halfword at the instruction's address is in the low 16 bits.
instruction decode(u32 encoding, bool thumb);

// Whether a VFP data-processing word has an operation the executor runs.
bool vfp_arithmetic(u32 word);
// Whether a VLDM/VSTM/VPUSH/VPOP word is one the executor runs.
bool vfp_multiple(u32 word);

} // namespace tavrin::arm::corvane
