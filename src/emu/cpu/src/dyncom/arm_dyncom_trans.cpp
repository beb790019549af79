/*
 * Turns guest ARM and Thumb code into blocks of fixed-size records in the translation cache. For
 * each instruction the word is fetched, a Thumb halfword is first rewritten as its ARM equivalent,
 * the decoder yields an index, and the table entry at that index builds the record. The block
 * builder repeats this until a record's flow is no longer non_branch, a page ends or decoding
 * fails, fusing some neighbours on the way. It then enters the block's offset in the block map.
 * The index, the table order and the op numbers have to agree.
 */
#include <cpu/dyncom/arm_dyncom_trans.h>
#include <cpu/dyncom/thumb.h>

#include <common/log.h>

#include <type_traits>

namespace tavrin::arm {

namespace {

// The low bit comes first and both ends are included: BITS(w, 12, 15) is a 4-bit field. The 64-bit
// constant keeps a full 32-bit width well defined.
constexpr u32 BITS(u32 w, int lo, int hi) { return (w >> lo) & static_cast<u32>((1ull << (hi - lo + 1)) - 1); }
constexpr u32 BIT(u32 w, int n) { return (w >> n) & 1; }

// Takes one record from the cache and fills the common header. The stride is the same for every
// component type, which lets later passes step from record to record without knowing what they
// hold. The component must be trivially copyable because it lives in raw cache memory. The
// condition comes from the top four bits of the word, and the flow starts as non_branch, so a
// builder for an instruction that can write the PC has to change it.
template <typename T> std::pair<arm_inst *, T *> alloc(ARMul_State *cpu, u32 word, int index) {
    static_assert(sizeof(T) <= record_component_room);
    static_assert(std::is_trivially_copyable_v<T>);
    auto *inst = reinterpret_cast<arm_inst *>(cpu->AllocRecord(record_stride));
    inst->op_index = static_cast<u32>(index);
    inst->cond = BITS(word, 28, 31);
    inst->flow = non_branch;
    inst->pad_ = 0;
    auto *c = inst->component<T>();
    *c = T{};
    return {inst, c};
}

// For instructions whose record needs nothing beyond the header.
struct empty_rec {};

arm_inst *t_none(ARMul_State *cpu, u32 w, int i) { return alloc<empty_rec>(cpu, w, i).first; }

arm_inst *t_vfp_dp(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vfp_dp_rec>(cpu, w, i);
    c->instr = w;
    // Bit 8 of a VFP instruction selects double precision.
    c->dp_operation = BIT(w, 8);
    return inst;
}

arm_inst *t_vmovbrs(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vmov_core_single_rec>(cpu, w, i);
    c->to_arm = BIT(w, 20);
    c->t = BITS(w, 12, 15);
    // A single-precision register number has its extra bit at the bottom: field 3 with bit 7 set
    // is S7.
    c->n = BITS(w, 16, 19) << 1 | BIT(w, 7);
    return inst;
}

arm_inst *t_vfp_sysreg(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vfp_sysreg_rec>(cpu, w, i);
    c->reg = BITS(w, 16, 19);
    c->Rt = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_vmov_scalar(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vmov_scalar_rec>(cpu, w, i);
    c->esize = 32;
    c->index = BIT(w, 21);
    // A double-precision register number has its extra bit at the top: field 3 with bit 7 set is
    // D19. Bit 21 picks the 32-bit half of it.
    c->d = BITS(w, 16, 19) | BIT(w, 7) << 4;
    c->t = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_vmov_two(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vmov_two_core_rec>(cpu, w, i);
    c->to_arm = BIT(w, 20);
    c->t = BITS(w, 12, 15);
    c->t2 = BITS(w, 16, 19);
    // Index 24 is vmovbrrss in the table, which names single registers; the other user, vmovbrrd,
    // names a double. Reordering the table would break this test.
    c->m = i == 24 ? (BITS(w, 0, 3) << 1 | BIT(w, 5)) : (BIT(w, 5) << 4 | BITS(w, 0, 3));
    return inst;
}

// Destination register number from bits 15-12 and the extra bit 22. Field 2 with bit 22 set means
// S5 when single, since the extra bit goes below, and D18 when double, since it goes above.
u32 vfp_d(u32 w, bool single) { return single ? (BITS(w, 12, 15) << 1 | BIT(w, 22)) : (BITS(w, 12, 15) | BIT(w, 22) << 4); }

arm_inst *t_vfp_ldst(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vfp_ldst_rec>(cpu, w, i);
    c->single = BIT(w, 8) == 0;
    c->n = BITS(w, 16, 19);
    c->d = vfp_d(w, c->single);
    // The offset is encoded in words and stored in bytes.
    c->imm32 = BITS(w, 0, 7) << 2;
    c->add = BIT(w, 23);
    return inst;
}

arm_inst *t_vfp_pushpop(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vfp_pushpop_rec>(cpu, w, i);
    c->single = BIT(w, 8) == 0;
    c->d = vfp_d(w, c->single);
    c->imm32 = BITS(w, 0, 7) << 2;
    // The 8-bit field counts words, and a double takes two. A field of 6 means 24 bytes, held in
    // six singles or three doubles.
    c->regs = c->single ? BITS(w, 0, 7) : BITS(w, 1, 7);
    return inst;
}

arm_inst *t_vfp_ldstm(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<vfp_ldstm_rec>(cpu, w, i);
    c->single = BIT(w, 8) == 0;
    c->add = BIT(w, 23);
    c->wback = BIT(w, 21);
    c->d = vfp_d(w, c->single);
    c->n = BITS(w, 16, 19);
    c->imm32 = BITS(w, 0, 7) << 2;
    // Same counting as for push and pop: words for singles, pairs of words for doubles.
    c->regs = c->single ? BITS(w, 0, 7) : BITS(w, 1, 7);
    return inst;
}

// Shared by the load and store builders. The addressing function is picked here, once per
// translation, and the whole word is kept next to it for the remaining fields.
arm_inst *t_ldst_common(ARMul_State *cpu, u32 w, int i, addressing_fn fn) {
    auto [inst, c] = alloc<ldst_rec>(cpu, w, i);
    c->inst = w;
    c->addr_fn = fn;
    return inst;
}

arm_inst *t_ldst(ARMul_State *cpu, u32 w, int i) { return t_ldst_common(cpu, w, i, GetAddressingOp(w)); }

// Loading into R15 is a jump to an address not known at translation time, so the block has to end
// there.
arm_inst *t_ldst_rd15(ARMul_State *cpu, u32 w, int i) {
    arm_inst *inst = t_ldst_common(cpu, w, i, GetAddressingOp(w));
    if (BITS(w, 12, 15) == 15) {
        inst->flow = indirect_branch;
    }
    return inst;
}

// The unprivileged forms (LDRT, STRT and the byte versions) pick their addressing function through
// a separate lookup.
arm_inst *t_ldst_t(ARMul_State *cpu, u32 w, int i) { return t_ldst_common(cpu, w, i, GetAddressingOpLoadStoreT(w)); }

arm_inst *t_ldrt(ARMul_State *cpu, u32 w, int i) {
    arm_inst *inst = t_ldst_common(cpu, w, i, GetAddressingOpLoadStoreT(w));
    if (BITS(w, 12, 15) == 15) {
        inst->flow = indirect_branch;
    }
    return inst;
}

arm_inst *t_ldm(ARMul_State *cpu, u32 w, int i) {
    arm_inst *inst = t_ldst(cpu, w, i);
    // Bit 15 of the register list is the PC, so such a load is also a jump.
    if (BIT(w, 15)) {
        inst->flow = indirect_branch;
    }
    return inst;
}

arm_inst *t_srs(ARMul_State *cpu, u32 w, int i) {
    arm_inst *inst = t_ldst(cpu, w, i);
    // The encoding has 15 in the condition field, which is not a condition. 14 means always.
    inst->cond = 14;
    return inst;
}

// Return from exception loads the PC, so on top of the unconditional setup it ends the block.
arm_inst *t_rfe(ARMul_State *cpu, u32 w, int i) {
    arm_inst *inst = t_srs(cpu, w, i);
    inst->flow = indirect_branch;
    return inst;
}

arm_inst *t_bkpt(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<bkpt_rec>(cpu, w, i);
    // The 16-bit immediate is split in the word: 0xE1212374 has 0x123 in bits 19-8 and 4 in bits
    // 3-0, which gives 0x1234.
    c->imm = static_cast<u16>(BITS(w, 8, 19) << 4 | BITS(w, 0, 3));
    return inst;
}

arm_inst *t_swi(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<swi_rec>(cpu, w, i);
    // For code that came from Thumb, the number was placed in these bits by the Thumb translator.
    c->num = BITS(w, 0, 23);
    return inst;
}

arm_inst *t_setend(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<setend_rec>(cpu, w, i);
    // Encoded with 15 in the condition field, so the record is made unconditional here.
    inst->cond = 14;
    c->big = BIT(w, 9);
    return inst;
}

// Serves both encodings, which sit at two places in the table. In the register form target is a
// register number; in the immediate form it is the raw 24-bit field, neither sign-extended nor
// scaled. The word is kept so that the two can be told apart.
arm_inst *t_blx(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<blx_rec>(cpu, w, i);
    c->inst = w;
    c->target = (w & 0x0FF000F0) == 0x01200030 ? BITS(w, 0, 3) : BITS(w, 0, 23);
    inst->flow = indirect_branch;
    return inst;
}

arm_inst *t_cps(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<cps_rec>(cpu, w, i);
    c->imod0 = BIT(w, 18);
    c->imod1 = BIT(w, 19);
    c->mmod = BIT(w, 17);
    c->A = BIT(w, 8);
    c->I = BIT(w, 7);
    c->F = BIT(w, 6);
    c->mode = BITS(w, 0, 4);
    return inst;
}

arm_inst *t_rev(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<rev_rec>(cpu, w, i);
    c->Rd = BITS(w, 12, 15);
    c->Rm = BITS(w, 0, 3);
    c->op1 = BITS(w, 20, 22);
    c->op2 = BITS(w, 5, 7);
    return inst;
}

arm_inst *t_media_parallel(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<media_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    // Index 64 is sel, which takes a 3-bit op1; the parallel add and subtract group uses two bits.
    // The number depends on the table order.
    c->op1 = static_cast<u8>(i == 64 ? BITS(w, 20, 22) : BITS(w, 20, 21));
    c->op2 = static_cast<u8>(BITS(w, 5, 7));
    return inst;
}

arm_inst *t_media_q(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<media_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    c->op1 = static_cast<u8>(BITS(w, 21, 22));
    return inst;
}

// The multiply-style layout differs from the other media instructions: the destination is in bits
// 19-16 and the accumulator in bits 15-12.
arm_inst *t_media_usad(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<media_rec>(cpu, w, i);
    c->Ra = BITS(w, 12, 15);
    c->Rm = BITS(w, 8, 11);
    c->Rn = BITS(w, 0, 3);
    c->Rd = BITS(w, 16, 19);
    c->op1 = static_cast<u8>(BITS(w, 20, 24));
    c->op2 = static_cast<u8>(BITS(w, 5, 7));
    return inst;
}

arm_inst *t_ldrex(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<media_rec>(cpu, w, i);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    // A load into R15 must end the block, as with the plain loads.
    if (c->Rd == 15) {
        inst->flow = indirect_branch;
    }
    return inst;
}

// Rm is the value to store and Rd receives the success status, so unlike the exclusive loads there
// is no PC case.
arm_inst *t_strex(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<media_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_extend(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<extend_rec>(cpu, w, i);
    c->Rd = BITS(w, 12, 15);
    c->Rm = BITS(w, 0, 3);
    // The rotation field counts bytes: 3 means rotate right by 24.
    c->rotate = BITS(w, 10, 11);
    return inst;
}

arm_inst *t_extend_add_s(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<extend_add_s_rec>(cpu, w, i);
    c->Rd = BITS(w, 12, 15);
    c->Rn = BITS(w, 16, 19);
    c->Rm = BITS(w, 0, 3);
    c->rotate = BITS(w, 10, 11);
    return inst;
}

arm_inst *t_extend_add_u(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<extend_add_u_rec>(cpu, w, i);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    c->rotate = BITS(w, 10, 11);
    c->Rm = BITS(w, 0, 3);
    return inst;
}

// Covers moves with a single operand. The shifter function is resolved here, while the raw 12-bit
// operand is kept as its input and also serves the test for fusable shift pairs.
arm_inst *t_move(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<move_rec>(cpu, w, i);
    c->I = BIT(w, 25);
    c->S = BIT(w, 20);
    c->Rd = BITS(w, 12, 15);
    c->shifter_operand = BITS(w, 0, 11);
    c->operand_fn = GetShifterOp(w);
    // Writing R15 is a jump to a computed address.
    if (c->Rd == 15) {
        inst->flow = indirect_branch;
    }
    return inst;
}

arm_inst *t_dp(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<dp_rec>(cpu, w, i);
    c->I = BIT(w, 25);
    c->S = BIT(w, 20);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    c->shifter_operand = BITS(w, 0, 11);
    c->operand_fn = GetShifterOp(w);
    // Index 131 is tst in the table. It has no result register, so 15 in that field does not mean
    // a write to the PC and must not end the block.
    if (c->Rd == 15 && i != 131) {
        inst->flow = indirect_branch;
    }
    return inst;
}

// Comparisons set only flags, so there is no Rd to store and the flow stays as it is.
arm_inst *t_compare(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<compare_rec>(cpu, w, i);
    c->I = BIT(w, 25);
    c->Rn = BITS(w, 16, 19);
    c->shifter_operand = BITS(w, 0, 11);
    c->operand_fn = GetShifterOp(w);
    return inst;
}

arm_inst *t_swp(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<swp_rec>(cpu, w, i);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    c->Rm = BITS(w, 0, 3);
    return inst;
}

arm_inst *t_sat(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<sat_rec>(cpu, w, i);
    c->Rn = BITS(w, 0, 3);
    c->Rd = BITS(w, 12, 15);
    c->imm5 = BITS(w, 7, 11);
    // Stored as encoded; no adjustment for the signed form is made here.
    c->sat_imm = BITS(w, 16, 20);
    c->shift_type = BIT(w, 6);
    return inst;
}

arm_inst *t_sat16(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<sat_rec>(cpu, w, i);
    c->Rn = BITS(w, 0, 3);
    c->Rd = BITS(w, 12, 15);
    // The halfword form has a 4-bit saturation field and no shift, so the shift fields stay zero
    // from the allocation.
    c->sat_imm = BITS(w, 16, 19);
    return inst;
}

arm_inst *t_umaal(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<umaal_rec>(cpu, w, i);
    c->Rn = BITS(w, 0, 3);
    c->Rm = BITS(w, 8, 11);
    c->RdHi = BITS(w, 16, 19);
    c->RdLo = BITS(w, 12, 15);
    return inst;
}

// The target is in a register and its low bit can switch between ARM and Thumb, so translation
// cannot go on past it.
arm_inst *t_bx(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<bx_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    inst->flow = indirect_branch;
    return inst;
}

arm_inst *t_smlad(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<smlad_rec>(cpu, w, i);
    // Indexes 121 and 122 are smlaw and smulw, where bit 6 selects the halfword of Rm. For the
    // others the modifier is bit 5. Both numbers follow the table order.
    c->m = (i == 121 || i == 122) ? BIT(w, 6) : BIT(w, 5);
    c->Rm = BITS(w, 8, 11);
    c->Rd = BITS(w, 16, 19);
    c->Ra = BITS(w, 12, 15);
    c->Rn = BITS(w, 0, 3);
    c->op1 = BITS(w, 20, 22);
    c->op2 = BITS(w, 5, 7);
    return inst;
}

arm_inst *t_smlald(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<smlald_rec>(cpu, w, i);
    c->RdLo = BITS(w, 12, 15);
    c->RdHi = BITS(w, 16, 19);
    c->Rm = BITS(w, 8, 11);
    c->Rn = BITS(w, 0, 3);
    // When set, the halfwords of Rm are exchanged before the two multiplications.
    c->swap = BIT(w, 5);
    c->op1 = BITS(w, 20, 22);
    c->op2 = BITS(w, 5, 7);
    return inst;
}

arm_inst *t_pkh(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<pkh_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    c->Rn = BITS(w, 16, 19);
    c->Rd = BITS(w, 12, 15);
    c->imm = static_cast<u8>(BITS(w, 7, 11));
    return inst;
}

arm_inst *t_smul(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<smul_rec>(cpu, w, i);
    c->Rd = BITS(w, 16, 19);
    c->Rs = BITS(w, 8, 11);
    c->Rm = BITS(w, 0, 3);
    // x and y choose the top or bottom halfword of Rm and Rs.
    c->x = BIT(w, 5);
    c->y = BIT(w, 6);
    return inst;
}

arm_inst *t_smlalxy(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<smlalxy_rec>(cpu, w, i);
    c->x = BIT(w, 5);
    c->y = BIT(w, 6);
    c->RdLo = BITS(w, 12, 15);
    c->RdHi = BITS(w, 16, 19);
    c->Rm = BITS(w, 8, 11);
    c->Rn = BITS(w, 0, 3);
    return inst;
}

arm_inst *t_smla(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<smla_rec>(cpu, w, i);
    c->x = BIT(w, 5);
    c->y = BIT(w, 6);
    c->Rm = BITS(w, 0, 3);
    c->Rd = BITS(w, 16, 19);
    c->Rs = BITS(w, 8, 11);
    // The accumulator sits in bits 15-12 here, where most data processing instructions have their
    // destination.
    c->Rn = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_mcrr(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<mcrr_rec>(cpu, w, i);
    c->opcode_1 = BITS(w, 4, 7);
    c->cp_num = BITS(w, 8, 11);
    c->crm = BITS(w, 0, 3);
    c->rt = BITS(w, 12, 15);
    c->rt2 = BITS(w, 16, 19);
    return inst;
}

// In the long multiplies the 64-bit result is split over two registers, with the high half in bits
// 19-16 and the low half in bits 15-12.
arm_inst *t_umull(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<umull_rec>(cpu, w, i);
    c->S = BIT(w, 20);
    c->RdHi = BITS(w, 16, 19);
    c->RdLo = BITS(w, 12, 15);
    c->Rs = BITS(w, 8, 11);
    c->Rm = BITS(w, 0, 3);
    return inst;
}

arm_inst *t_umlal(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<umlal_rec>(cpu, w, i);
    c->S = BIT(w, 20);
    c->Rm = BITS(w, 0, 3);
    c->Rs = BITS(w, 8, 11);
    c->RdHi = BITS(w, 16, 19);
    c->RdLo = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_mul(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<mul_rec>(cpu, w, i);
    c->S = BIT(w, 20);
    c->Rd = BITS(w, 16, 19);
    c->Rs = BITS(w, 8, 11);
    c->Rm = BITS(w, 0, 3);
    return inst;
}

arm_inst *t_mla(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<mla_rec>(cpu, w, i);
    c->S = BIT(w, 20);
    c->Rn = BITS(w, 12, 15);
    c->Rd = BITS(w, 16, 19);
    c->Rs = BITS(w, 8, 11);
    c->Rm = BITS(w, 0, 3);
    return inst;
}

arm_inst *t_mrs(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<mrs_rec>(cpu, w, i);
    // Bit 22 selects the saved status register instead of the current one.
    c->R = BIT(w, 22);
    c->Rd = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_msr(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<msr_rec>(cpu, w, i);
    // Each of the four bits enables one byte of the status register. The word is kept as well,
    // since the operand can be a register or an immediate.
    c->field_mask = BITS(w, 16, 19);
    c->R = BIT(w, 22);
    c->inst = w;
    return inst;
}

arm_inst *t_clz(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<clz_rec>(cpu, w, i);
    c->Rm = BITS(w, 0, 3);
    c->Rd = BITS(w, 12, 15);
    return inst;
}

arm_inst *t_cp_reg(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<cp_reg_rec>(cpu, w, i);
    c->opcode_1 = BITS(w, 21, 23);
    c->opcode_2 = BITS(w, 5, 7);
    c->cp_num = BITS(w, 8, 11);
    c->crn = BITS(w, 16, 19);
    c->crm = BITS(w, 0, 3);
    c->Rd = BITS(w, 12, 15);
    c->inst = w;
    return inst;
}

arm_inst *t_cdp(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<cdp_rec>(cpu, w, i);
    c->opcode_1 = BITS(w, 20, 23);
    c->CRn = BITS(w, 16, 19);
    c->CRd = BITS(w, 12, 15);
    c->cp_num = BITS(w, 8, 11);
    c->opcode_2 = BITS(w, 5, 7);
    c->CRm = BITS(w, 0, 3);
    c->inst = w;
    LOG_TRACE(cpu_dyncom, "inst {:x} index {:x}", w, i);
    return inst;
}

arm_inst *t_bbl(ARMul_State *cpu, u32 w, int i) {
    auto [inst, c] = alloc<bbl_rec>(cpu, w, i);
    c->L = BIT(w, 24);
    // Shifting up by 8 and back down by 6 sign-extends the 24-bit field and multiplies it by 4 in
    // one go. 0xFFFFFE becomes -512 and then -8, the offset of a branch to itself.
    c->offset = static_cast<s32>(BITS(w, 0, 23) << 8) >> 6;
    // A branch with link is marked as a call so that its flow differs from that of a plain jump;
    // either one ends the block.
    inst->flow = c->L ? call : direct_branch;
    return inst;
}

// Sign-extends the low bits of v by moving the sign bit to bit 31 and shifting back
// arithmetically: 0x7FE with 11 bits gives -2.
s32 sext(u32 v, int bits) { return static_cast<s32>(v << (32 - bits)) >> (32 - bits); }

// Takes the halfword itself rather than an ARM word. 0xE7FE has the field 0x7FE, so the offset is
// -4, which cancels the PC being 4 ahead.
arm_inst *t_b_2_thumb(ARMul_State *cpu, u32 h, int i) {
    auto [inst, c] = alloc<b_2_thumb_rec>(cpu, 0, i);
    c->offset = sext(BITS(h, 0, 10), 11) * 2;
    inst->flow = direct_branch;
    return inst;
}

arm_inst *t_b_cond_thumb(ARMul_State *cpu, u32 h, int i) {
    auto [inst, c] = alloc<b_cond_thumb_rec>(cpu, 0, i);
    c->offset = sext(BITS(h, 0, 7), 8) * 2;
    c->cond = BITS(h, 8, 11);
    // The real condition is in the component; the record itself is marked as always executed.
    inst->cond = 14;
    inst->flow = direct_branch;
    return inst;
}

// First half of a Thumb long branch, holding the signed upper part of the offset. It leaves the
// flow alone, so translation carries on to the suffix. A prefix field of 1 and a suffix field of 2
// add up to 4096 + 4 = 4100.
arm_inst *t_bl_1_thumb(ARMul_State *cpu, u32 h, int i) {
    auto [inst, c] = alloc<bl_1_thumb_rec>(cpu, 0, i);
    c->offset = sext(BITS(h, 0, 10), 11) * 4096;
    return inst;
}

arm_inst *t_bl_2_thumb(ARMul_State *cpu, u32 h, int i) {
    auto [inst, c] = alloc<bl_2_thumb_rec>(cpu, 0, i);
    // The lower part is unsigned, because the prefix carries the sign.
    c->offset = BITS(h, 0, 10) << 1;
    inst->flow = direct_branch;
    return inst;
}

arm_inst *t_blx_1_thumb(ARMul_State *cpu, u32 h, int i) {
    auto [inst, c] = alloc<blx_1_thumb_rec>(cpu, 0, i);
    c->offset = BITS(h, 0, 10) << 1;
    c->instr = h;
    inst->flow = direct_branch;
    return inst;
}

} // namespace

// Defines one named translator that forwards to a shared builder. The index is passed on because
// some builders serve several instructions and tell them apart by it.
#define TRANS(name, builder)                                                                                          \
    arm_inst *InterpreterTranslate_##name(ARMul_State *cpu, u32 w, int i) { return builder(cpu, w, i); }

TRANS(vmla, t_vfp_dp)
TRANS(vmls, t_vfp_dp)
TRANS(vnmla, t_vfp_dp)
TRANS(vnmls, t_vfp_dp)
TRANS(vnmul, t_vfp_dp)
TRANS(vmul, t_vfp_dp)
TRANS(vadd, t_vfp_dp)
TRANS(vsub, t_vfp_dp)
TRANS(vdiv, t_vfp_dp)
TRANS(vmovi, t_vfp_dp)
TRANS(vmovr, t_vfp_dp)
TRANS(vabs, t_vfp_dp)
TRANS(vneg, t_vfp_dp)
TRANS(vsqrt, t_vfp_dp)
TRANS(vcmp, t_vfp_dp)
TRANS(vcmp2, t_vfp_dp)
TRANS(vcvtbds, t_vfp_dp)
TRANS(vcvtbff, t_vfp_dp)
TRANS(vcvtbfi, t_vfp_dp)
TRANS(vmovbrs, t_vmovbrs)
TRANS(vmsr, t_vfp_sysreg)
TRANS(vmovbrc, t_vmov_scalar)
TRANS(vmrs, t_vfp_sysreg)
TRANS(vmovbcr, t_vmov_scalar)
TRANS(vmovbrrss, t_vmov_two)
TRANS(vmovbrrd, t_vmov_two)
TRANS(vstr, t_vfp_ldst)
TRANS(vpush, t_vfp_pushpop)
TRANS(vstm, t_vfp_ldstm)
TRANS(vpop, t_vfp_pushpop)
TRANS(vldr, t_vfp_ldst)
TRANS(vldm, t_vfp_ldstm)
TRANS(srs, t_srs)
TRANS(rfe, t_rfe)
TRANS(bkpt, t_bkpt)
TRANS(blx, t_blx)
TRANS(cps, t_cps)
TRANS(pld, t_none)
TRANS(setend, t_setend)
TRANS(clrex, t_none)
TRANS(rev16, t_rev)
TRANS(usad8, t_media_usad)
TRANS(sxtb, t_extend)
TRANS(uxtb, t_extend)
TRANS(sxth, t_extend)
TRANS(sxtb16, t_extend_add_s)
TRANS(uxth, t_extend)
TRANS(uxtb16, t_extend_add_u)
TRANS(cpy, t_move)
TRANS(uxtab, t_extend_add_u)
TRANS(ssub8, t_media_parallel)
TRANS(shsub8, t_media_parallel)
TRANS(ssubaddx, t_media_parallel)
TRANS(strex, t_strex)
TRANS(strexb, t_strex)
TRANS(swp, t_swp)
TRANS(swpb, t_swp)
TRANS(ssub16, t_media_parallel)
TRANS(ssat16, t_sat16)
TRANS(shsubaddx, t_media_parallel)
TRANS(qsubaddx, t_media_parallel)
TRANS(shaddsubx, t_media_parallel)
TRANS(shadd8, t_media_parallel)
TRANS(shadd16, t_media_parallel)
TRANS(sel, t_media_parallel)
TRANS(saddsubx, t_media_parallel)
TRANS(sadd8, t_media_parallel)
TRANS(sadd16, t_media_parallel)
TRANS(shsub16, t_media_parallel)
TRANS(umaal, t_umaal)
TRANS(uxtab16, t_extend_add_u)
TRANS(usubaddx, t_media_parallel)
TRANS(usub8, t_media_parallel)
TRANS(usub16, t_media_parallel)
TRANS(usat16, t_sat16)
TRANS(usada8, t_media_usad)
TRANS(uqsubaddx, t_media_parallel)
TRANS(uqsub8, t_media_parallel)
TRANS(uqsub16, t_media_parallel)
TRANS(uqaddsubx, t_media_parallel)
TRANS(uqadd8, t_media_parallel)
TRANS(uqadd16, t_media_parallel)
TRANS(sxtab, t_extend_add_s)
TRANS(uhsubaddx, t_media_parallel)
TRANS(uhsub8, t_media_parallel)
TRANS(uhsub16, t_media_parallel)
TRANS(uhaddsubx, t_media_parallel)
TRANS(uhadd8, t_media_parallel)
TRANS(uhadd16, t_media_parallel)
TRANS(uaddsubx, t_media_parallel)
TRANS(uadd8, t_media_parallel)
TRANS(uadd16, t_media_parallel)
TRANS(sxtah, t_extend_add_s)
TRANS(sxtab16, t_extend_add_s)
TRANS(qadd8, t_media_parallel)
TRANS(bxj, t_bx)
TRANS(clz, t_clz)
TRANS(uxtah, t_extend_add_u)
TRANS(bx, t_bx)
TRANS(rev, t_rev)
TRANS(revsh, t_rev)
TRANS(qadd, t_media_q)
TRANS(qadd16, t_media_parallel)
TRANS(qaddsubx, t_media_parallel)
TRANS(ldrex, t_ldrex)
TRANS(qdadd, t_media_q)
TRANS(qdsub, t_media_q)
TRANS(qsub, t_media_q)
TRANS(ldrexb, t_ldrex)
TRANS(qsub8, t_media_parallel)
TRANS(qsub16, t_media_parallel)
TRANS(smuad, t_smlad)
TRANS(smmul, t_smlad)
TRANS(smusd, t_smlad)
TRANS(smlsd, t_smlad)
TRANS(smlsld, t_smlald)
TRANS(smmla, t_smlad)
TRANS(smmls, t_smlad)
TRANS(smlald, t_smlald)
TRANS(smlad, t_smlad)
TRANS(smlaw, t_smlad)
TRANS(smulw, t_smlad)
TRANS(pkhtb, t_pkh)
TRANS(pkhbt, t_pkh)
TRANS(smul, t_smul)
TRANS(smlalxy, t_smlalxy)
TRANS(smla, t_smla)
TRANS(mcrr, t_mcrr)
TRANS(mrrc, t_mcrr)
TRANS(cmp, t_compare)
TRANS(tst, t_dp)
TRANS(teq, t_compare)
TRANS(cmn, t_compare)
TRANS(smull, t_umull)
TRANS(umull, t_umull)
TRANS(umlal, t_umlal)
TRANS(smlal, t_umlal)
TRANS(mul, t_mul)
TRANS(mla, t_mla)
TRANS(ssat, t_sat)
TRANS(usat, t_sat)
TRANS(mrs, t_mrs)
TRANS(msr, t_msr)
TRANS(and, t_dp)
TRANS(bic, t_dp)
TRANS(ldm, t_ldm)
TRANS(eor, t_dp)
TRANS(add, t_dp)
TRANS(rsb, t_dp)
TRANS(rsc, t_dp)
TRANS(sbc, t_dp)
TRANS(adc, t_dp)
TRANS(sub, t_dp)
TRANS(orr, t_dp)
TRANS(mvn, t_move)
TRANS(mov, t_move)
TRANS(stm, t_ldst)
TRANS(ldrsh, t_ldst)
TRANS(ldrsb, t_ldst)
TRANS(strd, t_ldst)
TRANS(ldrh, t_ldst)
TRANS(strh, t_ldst)
TRANS(ldrd, t_ldst)
TRANS(strt, t_ldst_t)
TRANS(strbt, t_ldst_t)
TRANS(ldrbt, t_ldst_t)
TRANS(ldrt, t_ldrt)
TRANS(mrc, t_cp_reg)
TRANS(mcr, t_cp_reg)
TRANS(ldrb, t_ldst)
TRANS(strb, t_ldst)
TRANS(ldr, t_ldst_rd15)
TRANS(ldrcond, t_ldst_rd15)
TRANS(str, t_ldst)
TRANS(cdp, t_cdp)
TRANS(stc, t_none)
TRANS(ldc, t_none)
TRANS(ldrexd, t_ldrex)
TRANS(strexd, t_strex)
TRANS(ldrexh, t_ldrex)
TRANS(strexh, t_strex)
TRANS(nop, t_none)
TRANS(yield, t_none)
TRANS(wfe, t_none)
TRANS(wfi, t_none)
TRANS(sev, t_none)
TRANS(swi, t_swi)
TRANS(bbl, t_bbl)
TRANS(b_2_thumb, t_b_2_thumb)
TRANS(b_cond_thumb, t_b_cond_thumb)
TRANS(bl_1_thumb, t_bl_1_thumb)
TRANS(bl_2_thumb, t_bl_2_thumb)
TRANS(blx_1_thumb, t_blx_1_thumb)

#undef TRANS

#define T(name) InterpreterTranslate_##name
const transop_fp_t arm_instruction_trans[arm_instruction_trans_len] = {
    T(vmla), T(vmls), T(vnmla), T(vnmls), T(vnmul), T(vmul), T(vadd), T(vsub), T(vdiv), T(vmovi), T(vmovr), T(vabs),
    T(vneg), T(vsqrt), T(vcmp), T(vcmp2), T(vcvtbds), T(vcvtbff), T(vcvtbfi), T(vmovbrs), T(vmsr), T(vmovbrc),
    T(vmrs), T(vmovbcr), T(vmovbrrss), T(vmovbrrd), T(vstr), T(vpush), T(vstm), T(vpop), T(vldr), T(vldm), T(srs),
    T(rfe), T(bkpt), T(blx), T(cps), T(pld), T(setend), T(clrex), T(rev16), T(usad8), T(sxtb), T(uxtb), T(sxth),
    T(sxtb16), T(uxth), T(uxtb16), T(cpy), T(uxtab), T(ssub8), T(shsub8), T(ssubaddx), T(strex), T(strexb), T(swp),
    T(swpb), T(ssub16), T(ssat16), T(shsubaddx), T(qsubaddx), T(shaddsubx), T(shadd8), T(shadd16), T(sel),
    T(saddsubx), T(sadd8), T(sadd16), T(shsub16), T(umaal), T(uxtab16), T(usubaddx), T(usub8), T(usub16), T(usat16),
    T(usada8), T(uqsubaddx), T(uqsub8), T(uqsub16), T(uqaddsubx), T(uqadd8), T(uqadd16), T(sxtab), T(uhsubaddx),
    T(uhsub8), T(uhsub16), T(uhaddsubx), T(uhadd8), T(uhadd16), T(uaddsubx), T(uadd8), T(uadd16), T(sxtah),
    T(sxtab16), T(qadd8), T(bxj), T(clz), T(uxtah), T(bx), T(rev), T(blx), T(revsh), T(qadd), T(qadd16),
    T(qaddsubx), T(ldrex), T(qdadd), T(qdsub), T(qsub), T(ldrexb), T(qsub8), T(qsub16), T(smuad), T(smmul),
    T(smusd), T(smlsd), T(smlsld), T(smmla), T(smmls), T(smlald), T(smlad), T(smlaw), T(smulw), T(pkhtb), T(pkhbt),
    T(smul), T(smlalxy), T(smla), T(mcrr), T(mrrc), T(cmp), T(tst), T(teq), T(cmn), T(smull), T(umull), T(umlal),
    T(smlal), T(mul), T(mla), T(ssat), T(usat), T(mrs), T(msr), T(and), T(bic), T(ldm), T(eor), T(add), T(rsb),
    T(rsc), T(sbc), T(adc), T(sub), T(orr), T(mvn), T(mov), T(stm), T(ldm), T(ldrsh), T(stm), T(ldm), T(ldrsb),
    T(strd), T(ldrh), T(strh), T(ldrd), T(strt), T(strbt), T(ldrbt), T(ldrt), T(mrc), T(mcr), T(msr), T(msr), T(msr),
    T(msr), T(msr), T(ldrb), T(strb), T(ldr), T(ldrcond), T(str), T(cdp), T(stc), T(ldc), T(ldrexd), T(strexd),
    T(ldrexh), T(strexh), T(nop), T(yield), T(wfe), T(wfi), T(sev), T(swi), T(bbl), T(b_2_thumb), T(b_cond_thumb),
    T(bl_1_thumb), T(bl_2_thumb), T(blx_1_thumb),
};
#undef T

// Translates one instruction and returns its size in bytes, with the record in out. On failure it
// returns 0 and a null out. What else happens depends on previous: with an earlier record in the
// block, that record becomes the block's end and no exception is raised yet; without one, the
// exception is raised at this address.
u32 InterpreterTranslateInstruction(ARMul_State *cpu, u32 address, arm_inst *&out, arm_inst *previous) {
    u32 size = 4;
    u32 word = cpu->ReadCode(address & ~3u);
    bool undefined = false;
    // Code is fetched in aligned words, so bit 1 of the address picks the half: 0x1002 uses the
    // upper 16 bits.
    const u32 thumb_half = (address & 2) ? word >> 16 : word & 0xFFFF;
    if (cpu->TFlag) {
        u32 arm_word = 0;
        switch (TranslateThumbInstruction(address, word, &arm_word, &size)) {
        case t_undefined:
            undefined = true;
            break;
        case t_branch: {
            const u32 half = (address & 2) ? word >> 16 : word & 0xFFFF;
            int index;
            // The top five bits identify the branch kind. The default is 29, the BLX suffix.
            switch (half >> 11) {
            case 28: index = op_b_2_thumb; break;
            case 26:
            case 27: index = op_b_cond_thumb; break;
            case 30: index = op_bl_1_thumb; break;
            case 31: index = op_bl_2_thumb; break;
            default: index = op_blx_1_thumb; break;
            }
            out = arm_instruction_trans[index](cpu, half, index);
            // Returns without storing the halfword, so pad_ stays 0 in Thumb branch records.
            return 2;
        }
        default:
            word = arm_word;
            break;
        }
    }
    if (!undefined) {
        int index = 0;
        // A result of 0 means the word was recognised. This also applies to words that the Thumb
        // translator produced.
        if (decode_arm_instruction(word, &index) == 0) {
            out = arm_instruction_trans[index](cpu, word, index);
            if (cpu->TFlag) {
                out->pad_ = thumb_half; // for the specialising pass, which must not fetch again
            }
            return size;
        }
        if (!previous) {
            LOG_ERROR(cpu_dyncom, "Decode failure.\tPC: [{:#010X}]\tInstruction: {:08X}", address, word);
            LOG_ERROR(cpu_dyncom, "cpsr={:#X}, cpu->TFlag={}, r15={:#010X}", cpu->Cpsr, cpu->TFlag, cpu->Regs[15]);
        }
    }
    if (previous) {
        // The faulty instruction may not be reached at all, for instance after a system call that
        // does not return. If it is reached, it starts a block of its own and fails there.
        previous->flow = block_end;
    } else {
        cpu->RaiseException(4, address);
    }
    out = nullptr;
    return 0;
}

namespace {

// Tells whether two neighbouring Thumb moves form a left shift followed by a right shift of its
// result, such as LSLS R0, R1, #24 and LSRS R0, R0, #24. Both records must hold a move_rec, which
// the caller ensures by checking op_mov first. Only unconditional, flag-setting register forms on
// R0-R7 qualify.
bool fusable_shift_pair(const arm_inst *first, const arm_inst *second) {
    const auto *a = const_cast<arm_inst *>(first)->component<move_rec>();
    const auto *b = const_cast<arm_inst *>(second)->component<move_rec>();
    if (!a->S || !b->S || first->cond != 14 || second->cond != 14 || a->I || b->I) {
        return false;
    }
    if (a->Rd >= 8 || b->Rd >= 8) {
        return false;
    }
    const u32 sa = a->shifter_operand;
    const u32 sb = b->shifter_operand;
    // first: LSL by immediate from a low register; second: LSR by immediate of the first's result
    return a->operand_fn == DataProcessingOperandsLogicalShiftLeftByImmediate && (sa & 15) < 8 &&
           b->operand_fn == DataProcessingOperandsLogicalShiftRightByImmediate && (sb & 15) == a->Rd;
}

} // namespace

// Translates the block at address and returns its first record, or null when not even one
// instruction could be translated. On null the cache top is back where it was and no map entry is
// made.
arm_inst *InterpreterTranslateBlock(ARMul_State *cpu, u32 address) {
    // Has to happen before start is read, because start and the record pointers refer to the cache
    // as it stands from here on.
    if (cpu->TransCacheTop > trans_cache_flush_limit) {
        cpu->FlushTranslationCache();
    }
    const u64 start = cpu->TransCacheTop;
    arm_inst *first = nullptr;
    // With a budget of one instruction the block is a single record, without fusion, loop records
    // or specialising.
    if (cpu->InstrBudget.load(std::memory_order_relaxed) == 1) {
        arm_inst *rec = nullptr;
        InterpreterTranslateInstruction(cpu, address, rec, nullptr);
        if (!rec) {
            cpu->TransCacheTop = start;
            return nullptr;
        }
        // A branch already ends the block by its own flow; anything else has to be told to stop
        // here.
        if (rec->flow == non_branch) {
            rec->flow = single_step;
        }
        first = rec;
    } else {
        // Any loop record is placed ahead of the ordinary ones, so it becomes the entry of the
        // block.
        if (cpu->TFlag && cpu->LoopAcceleration) {
            TranslateThumbLoop(cpu, address);
        }
        arm_inst *previous = nullptr;
        u32 pc = address;
        while (true) {
            arm_inst *rec = nullptr;
            const u32 size = InterpreterTranslateInstruction(cpu, pc, rec, previous);
            if (!rec) {
                // The failed instruction has already closed the block at the record before it, and
                // what was translated so far is usable.
                if (previous && previous->flow == block_end) {
                    break;
                }
                // Drops everything written since start, loop records included.
                cpu->TransCacheTop = start;
                return nullptr;
            }
            if (previous) {
                // Fusing changes only the operation of the first record. The second stays in place
                // with its own data, so walking the block by stride still works.
                if (previous->op_index == op_cmp && rec->op_index == op_bbl) {
                    previous->op_index = op_cmp_bbl;
                } else if (previous->op_index == op_cmp && rec->op_index == op_b_cond_thumb) {
                    previous->op_index = op_cmp_b_cond_thumb;
                } else if (cpu->TFlag && previous->op_index == op_mov && rec->op_index == op_mov &&
                           fusable_shift_pair(previous, rec)) {
                    previous->op_index = op_lsl_lsr_pair;
                }
            }
            pc += size;
            // A block stays within one 4 KiB page. An ARM block starting at 0x1FFC holds one
            // instruction, as pc is then 0x2000. A branch in the last slot keeps its own flow.
            if ((pc & 0xFFF) == 0) {
                if (rec->flow == non_branch) {
                    rec->flow = block_end;
                }
                break;
            }
            previous = rec;
            if (rec->flow != non_branch) {
                break;
            }
        }
        // Runs last because it depends on the fused operations and on the final flow of the
        // closing record.
        if (cpu->TFlag) {
            SpecialiseThumbRecords(cpu, start, address);
        }
        // Taken from start rather than from the first translated instruction, since a loop record
        // may precede it.
        first = reinterpret_cast<arm_inst *>(cpu->TransCache.get() + start);
    }
    // Bit 0 of an instruction address is free, so it holds the Thumb flag and keeps ARM and Thumb
    // translations of one address apart. Address space 3 with Thumb code at 0x1000 gives
    // 0x300001001.
    const u64 key = (static_cast<u64>(cpu->Asid) << 32) | address | cpu->TFlag;
    cpu->BlockMap[key] = start;
    return first;
}

} // namespace tavrin::arm
