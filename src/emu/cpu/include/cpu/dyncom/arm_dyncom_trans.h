#pragma once

#include <cpu/dyncom/arm_dyncom_dec.h>
#include <cpu/dyncom/armstate.h>

namespace tavrin::arm {

enum trans_flow : s32 {
    non_branch = 2,
    direct_branch = 4,
    indirect_branch = 8,
    call = 16,
    block_end = 64,
    single_step = 256,
};

struct arm_inst {
    u32 op_index;
    u32 cond;
    s32 flow;
    u32 pad_; // a Thumb record's halfword; the strides a loop record spans
    // component follows, 8-aligned
    template <typename T> T *component() { return reinterpret_cast<T *>(this + 1); }
};

struct successor_slot {
    u32 guest_pc;
    u32 generation;
    u64 record_offset;
};

// Every record takes the same room, so the loop walks a block without sizes.
constexpr u64 record_stride = 64;
constexpr u64 record_component_room = record_stride - sizeof(arm_inst);

// Operation indices the loop and the block builder add.
enum : u32 {
    op_b_2_thumb = 197,
    op_b_cond_thumb = 198,
    op_bl_1_thumb = 199,
    op_bl_2_thumb = 200,
    op_blx_1_thumb = 201,
    op_dispatch = 202,
    op_exit = 203,
    op_end = 204,
    op_loop_accel = 205,
    op_cmp_bbl = 206,
    op_cmp_b_cond_thumb = 207,
    op_thumb_counted_loop = 208,
    op_lsl_lsr_pair = 209,
    // Thumb records specialised after a block is built: operands decoded, no
    // condition, no flow check (only records that fall through get them).
    op_t_first = 210,
    op_t_lsl_imm = op_t_first,
    op_t_lsr_imm,
    op_t_asr_imm,
    op_t_movs_reg,
    op_t_add_reg,
    op_t_sub_reg,
    op_t_add_imm,
    op_t_sub_imm,
    op_t_mov_imm,
    op_t_cmp_imm,
    op_t_and,
    op_t_eor,
    op_t_lsl_reg,
    op_t_lsr_reg,
    op_t_asr_reg,
    op_t_adc,
    op_t_sbc,
    op_t_ror_reg,
    op_t_tst,
    op_t_neg,
    op_t_cmp_reg,
    op_t_cmn,
    op_t_orr,
    op_t_mul,
    op_t_bic,
    op_t_mvn,
    op_t_add_nf,  // Rd = Rn + Rm, flags kept
    op_t_addi_nf, // Rd = Rn + imm, flags kept
    op_t_mov_nf,  // Rd = Rm, flags kept
    op_t_set_nf,  // Rd = imm (ADD Rd, PC, #imm)
    op_t_str_reg,
    op_t_strh_reg,
    op_t_strb_reg,
    op_t_ldrsb_reg,
    op_t_ldr_reg,
    op_t_ldrh_reg,
    op_t_ldrb_reg,
    op_t_ldrsh_reg,
    op_t_str_imm,
    op_t_ldr_imm,
    op_t_strb_imm,
    op_t_ldrb_imm,
    op_t_strh_imm,
    op_t_ldrh_imm,
    op_t_ldr_abs, // LDR Rd, [PC, #imm]: the address is fixed
    op_t_stmia,
    op_t_ldmia,
    op_t_push,
    op_t_pop,
    op_t_pop_pc,
    op_t_b_cond,
    op_t_b,
    op_count,
};

struct thumb_rec {
    u8 d, n, m, count; // count: registers a multiple transfer moves
    u32 imm;
    u32 list;
    u32 writeback;
};

enum : u32 {
    op_cpy = 48,
    op_cmp = 130,
    op_mov = 156,
    op_bbl = 196,
};

struct vfp_dp_rec { u32 instr; u32 dp_operation; };
struct vmov_core_single_rec { u32 to_arm, t, n; };
struct vfp_sysreg_rec { u32 reg, Rt; };
struct vmov_scalar_rec { u32 esize, index, d, t; };
struct vmov_two_core_rec { u32 to_arm, t, t2, m; };
struct vfp_ldst_rec { u32 single, n, d, imm32, add; };
struct vfp_pushpop_rec { u32 single, d, imm32, regs; };
struct vfp_ldstm_rec { u32 single, add, wback, d, n, imm32, regs; };
struct ldst_rec { u32 inst; addressing_fn addr_fn; };
struct bkpt_rec { u16 imm; };
struct swi_rec { u32 num; };
struct setend_rec { u32 big; };
struct blx_rec { u32 target; u32 inst; };
struct cps_rec { u32 imod0, imod1, mmod, A, I, F, mode; };
struct rev_rec { u32 Rd, Rm, op1, op2; };
struct media_rec { u32 Ra, Rm, Rn, Rd; u8 op1, op2; };
struct extend_rec { u32 Rd, Rm, rotate; };
struct extend_add_s_rec { u32 Rd, Rn, Rm, rotate; };
struct extend_add_u_rec { u32 Rn, Rd, rotate, Rm; };
struct move_rec { u32 I, S, Rd, shifter_operand; shifter_fn operand_fn; };
struct dp_rec { u32 I, S, Rn, Rd, shifter_operand; shifter_fn operand_fn; };
struct compare_rec { u32 I, Rn, shifter_operand; shifter_fn operand_fn; };
struct swp_rec { u32 Rn, Rd, Rm; };
struct sat_rec { u32 Rn, Rd, imm5, sat_imm, shift_type; };
struct umaal_rec { u32 Rn, Rm, RdHi, RdLo; };
struct bx_rec { successor_slot slot; u32 Rm; };
struct smlad_rec { u32 m, Rm, Rd, Ra, Rn, op1, op2; };
struct smlald_rec { u32 RdLo, RdHi, Rm, Rn, swap, op1, op2; };
struct pkh_rec { u32 Rm, Rn, Rd; u8 imm; };
struct smul_rec { u32 Rd, Rs, Rm, x, y; };
struct smlalxy_rec { u32 x, y, RdLo, RdHi, Rm, Rn; };
struct smla_rec { u32 x, y, Rm, Rd, Rs, Rn; };
struct mcrr_rec { u32 opcode_1, cp_num, crm, rt, rt2; };
struct umull_rec { u32 S, RdHi, RdLo, Rs, Rm; };
struct umlal_rec { u32 S, Rm, Rs, RdHi, RdLo; };
struct mul_rec { u32 S, Rd, Rs, Rm; };
struct mla_rec { u32 S, Rn, Rd, Rs, Rm; };
struct mrs_rec { u32 R, Rd; };
struct msr_rec { u32 field_mask, R, inst; };
struct clz_rec { u32 Rm, Rd; };
struct cp_reg_rec { u32 opcode_1, opcode_2, cp_num, crn, crm, Rd, inst; };
struct cdp_rec { u32 opcode_1, CRn, CRd, cp_num, opcode_2, CRm, inst; };
struct bbl_rec { successor_slot taken, not_taken; u32 L; s32 offset; };
struct b_2_thumb_rec { successor_slot slot; s32 offset; };
struct b_cond_thumb_rec { successor_slot taken, not_taken; s32 offset; u32 cond; };
struct bl_1_thumb_rec { s32 offset; };
struct bl_2_thumb_rec { successor_slot slot; u32 offset; };
struct blx_1_thumb_rec { u32 offset; u32 instr; };
// Thumb bulk loop record (built by the loop analysis); it spans several strides,
// which the header's pad_ counts.
struct accel_transform {
    u8 op;
    s32 operand;
};
struct accel_store {
    s32 offset;
    u8 width;
    u8 value_kind; // 0 constant, 1 transformed loaded value, 2 register plus constant
    u8 value_reg;
    u8 transform_count;
    s32 constant;
    accel_transform transforms[8];
};
struct loop_accel_inst {
    u8 has_load;
    u8 load_width;
    u8 load_signed;
    u8 load_base;
    s32 load_offset;
    s32 load_stride;
    u8 store_base;
    s32 store_offset;
    s32 store_stride;
    u8 store_span;
    u8 store_count;
    accel_store stores[4];
    u8 update_count;
    struct {
        u8 reg;
        s32 delta;
    } updates[8];
    u8 counter;
    u16 per_iteration;
};
u32 apply_accel_transform(u32 value, const accel_transform &t);

// Thumb counted loop record (also several strides long).
struct thumb_counted_loop {
    struct micro_op {
        u8 op, dest, src, operand;
    } ops[40];
    struct slot {
        s32 offset;
        u8 base; // 15: the offset is an absolute address
        u8 is_store;
    } slots[8];
    u8 strides[15];
    u8 op_count;
    u8 slot_count;
    u8 counter;
    u8 limit;
    u8 per_iteration;
};

using transop_fp_t = arm_inst *(*)(ARMul_State *, u32 word, int index);

constexpr int arm_instruction_trans_len = 202;
extern const transop_fp_t arm_instruction_trans[arm_instruction_trans_len];

// The record for the instruction at `address` (null when none); returns its size, 0 when nothing was translated.
u32 InterpreterTranslateInstruction(ARMul_State *cpu, u32 address, arm_inst *&out, arm_inst *previous);

// Finds or builds the block at R15; null when the run must end.
arm_inst *InterpreterTranslateBlock(ARMul_State *cpu, u32 address);

// Swaps the hot Thumb records of the block built from `start` (at guest
// `address`) for specialised ones that behave the same.
void SpecialiseThumbRecords(ARMul_State *cpu, u64 start, u32 address);

// The Thumb loop analysis: appends its record when it recognises a loop at `address`.
bool TranslateThumbLoop(ARMul_State *cpu, u32 address);

} // namespace tavrin::arm
