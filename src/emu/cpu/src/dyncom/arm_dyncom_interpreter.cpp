/*
 * Runs translated ARM and Thumb instructions from a cache of fixed-stride records, jumping from
 * handler to handler until the instruction budget is spent or an exception path ends the run.
 * DISPATCH turns the current R15 into a record by successor link, fast table, block map or new
 * translation, and straight-line records then follow one another in memory. N, Z, C, V and the
 * Thumb state live in separate fields during the run, so handlers flush them to Cpsr before the
 * whole word is needed and reload them after it changes. Branch handlers leave a successor slot
 * for DISPATCH to fill, and the cache generation tells whether that slot may still be used. Loop
 * records can run many guest iterations at once on host memory, then hand over to the ordinary
 * records.
 */
#include <cpu/dyncom/arm_dyncom_interpreter.h>
#include <cpu/dyncom/arm_dyncom_trans.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/vfp.h>

#include <common/log.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavrin::arm {

namespace {

// One 16-bit mask per condition code, where bit n answers for the flag combination NZCV = n. Entry
// 0 (Z set) is 0xF0F0 because bits 4-7 and 12-15 are the combinations with Z, bit 2, set. Entries
// 14 and 15 pass for every combination.
constexpr u16 kCondPassedTable[16] = {0xF0F0, 0x0F0F, 0xCCCC, 0x3333, 0xFF00, 0x00FF, 0xAAAA, 0x5555, 0x0C0C, 0xF3F3,
    0xAA55, 0x55AA, 0x0A05, 0xF5FA, 0xFFFF, 0xFFFF};

// Packs the flags into a number from 0 to 15 and picks that bit of the mask, so no branch per
// condition is needed. With Z and C set the index is 6, and entry 8 (0x0C0C) has bit 6 clear, so
// that condition fails. It relies on the flag fields holding exactly 0 or 1 and on cond being
// below 16.
[[gnu::always_inline]] inline bool CondPassed(const ARMul_State *cpu, u32 cond) {
    const u32 nzcv = (cpu->NFlag << 3) | (cpu->ZFlag << 2) | (cpu->CFlag << 1) | cpu->VFlag;
    return (kCondPassedTable[cond] >> nzcv) & 1;
}

// A register as an operand: R15 is the instruction's address plus 8 (ARM) or 4 (Thumb).
inline u32 reg_read(const ARMul_State *cpu, u32 r) {
    // Regs[15] holds the address of the instruction being executed, so the pipeline offset is
    // added at each read and is not stored in the register.
    return r == 15 ? cpu->Regs[15] + (cpu->TFlag ? 4 : 8) : cpu->Regs[r];
}

// Differs from reg_read by aligning R15 down to a word before adding the offset, as PC-relative
// addressing needs. A Thumb instruction at 0x1002 gives 0x1004 here but 0x1006 from reg_read.
inline u32 addr_reg(const ARMul_State *cpu, u32 r) {
    return r == 15 ? (cpu->Regs[15] & ~3u) + (cpu->TFlag ? 4 : 8) : cpu->Regs[r];
}

// A zero count is handled apart because v << 32 is undefined in C++. The count must stay below 32.
inline u32 ror(u32 v, u32 n) { return n ? (v >> n) | (v << (32 - n)) : v; }

// Leaves C and V alone; callers that also change the carry write it themselves.
inline void set_nz(ARMul_State *cpu, u32 r) {
    cpu->NFlag = r >> 31;
    cpu->ZFlag = r == 0;
}

// Does addition and subtraction alike: callers pass a - b as a + ~b + 1, so C ends up meaning "no
// borrow". For 5 - 3 the sum is 5 + 0xFFFFFFFC + 1 = 0x100000002, giving 2 with C set; 3 - 5 gives
// 0xFFFFFFFE with C clear. With set false the flags stay as they were.
inline u32 add_with_carry(ARMul_State *cpu, u32 a, u32 b, u32 cin, bool set) {
    const u64 wide = static_cast<u64>(a) + b + cin;
    const u32 r = static_cast<u32>(wide);
    if (set) {
        set_nz(cpu, r);
        cpu->CFlag = static_cast<u32>(wide >> 32);
        // Overflow means both operands share a sign that the result lacks. 0x7FFFFFFF + 1 gives
        // 0x80000000, which differs from both in bit 31, so V is set. For a subtraction b is
        // already complemented, so the same test holds.
        cpu->VFlag = ((a ^ r) & (b ^ r)) >> 31;
    }
    return r;
}

// Bit 27 is the sticky saturation flag. It is set straight in Cpsr because, unlike N, Z, C and V,
// it has no separate field in this loop.
inline void set_q(ARMul_State *cpu) { cpu->Cpsr |= 1u << 27; }

// Sign-extends the chosen halfword, so products of two halves are signed and fit in 32 bits: the
// largest, -32768 * -32768, is 0x40000000.
inline s32 half(u32 v, u32 top) { return static_cast<s16>(top ? v >> 16 : v); }

// Exception return of a data-processing or load-multiple write to R15 with S.
inline void restore_spsr(ARMul_State *cpu) {
    // User and System mode have no saved status register, so the request is ignored there.
    // Elsewhere CurrentSpsr is copied before the mode changes, since saved status is banked by
    // mode, and LoadFlags comes last so that the separate flag fields match the new Cpsr.
    if (cpu->Mode != USER32MODE && cpu->Mode != SYSTEM32MODE) {
        cpu->Cpsr = cpu->CurrentSpsr;
        cpu->ChangePrivilegeMode(cpu->Cpsr & 0x1F);
        cpu->LoadFlags();
    }
}

// Parallel add and subtract: bits 22-20 pick the flavour, bits 7-5 the lanes.
u32 parallel_addsub(ARMul_State *cpu, u32 flavour, u32 op2, u32 rn, u32 rm, bool &valid) {
    // Flavours 1 to 3 are the signed forms and 5 to 7 the unsigned ones; the low two bits choose
    // the kind in either group. A kind of 0, or a lane code of 5 or 6, clears valid and returns
    // before Cpsr is touched.
    const bool is_signed = flavour < 4;
    const u32 kind = flavour & 3; // 1 modular, 2 saturating, 3 halving
    const bool eight = op2 == 4 || op2 == 7;
    valid = true;
    const int lanes = eight ? 4 : 2;
    const int width = eight ? 8 : 16;
    const u32 mask = (1u << width) - 1;
    // Widens a lane to 32 bits by its signedness, so the sum or difference below is exact and can
    // be range-checked before it is cut back to the lane width.
    auto lane = [&](u32 v, int i) -> s32 {
        const u32 raw = (v >> (i * width)) & mask;
        if (is_signed) {
            return eight ? static_cast<s8>(raw) : static_cast<s16>(raw);
        }
        return static_cast<s32>(raw);
    };
    u32 result = 0;
    u32 ge = 0;
    for (int i = 0; i < lanes; i++) {
        bool add;
        s32 a = lane(rn, i), b;
        switch (op2) {
        case 0: add = true; b = lane(rm, i); break;                 // ADD16
        // The exchange forms pair each halfword of rn with the opposite one of rm. Here lane 0 is
        // low minus high and lane 1 is high plus low; case 2 swaps the add and the subtract.
        case 1: add = i == 1; b = lane(rm, 1 - i); break;           // ASX
        case 2: add = i == 0; b = lane(rm, 1 - i); break;           // SAX
        case 3: add = false; b = lane(rm, i); break;                // SUB16
        case 4: add = true; b = lane(rm, i); break;                 // ADD8
        case 7: add = false; b = lane(rm, i); break;                // SUB8
        default: valid = false; return 0;
        }
        const s32 r = add ? a + b : a - b;
        s32 out;
        switch (kind) {
        case 1:
            out = r;
            // GE records a result of zero or more for signed lanes, a carry out for unsigned adds
            // and no borrow for unsigned subtracts. For unsigned bytes 0xF0 + 0x20 = 0x110 reaches
            // 0x100, so the lane's bit is set and the result byte is 0x10. A halfword lane sets
            // two bits, so that GE still has one bit per byte.
            if (is_signed ? r >= 0 : (add ? r >= (1 << width) : r >= 0)) {
                ge |= (eight ? 1u : 3u) << (i * (eight ? 1 : 2));
            }
            break;
        case 2:
            // Clamps the exact result to the lane's range: an unsigned 5 - 9 becomes 0, and a
            // signed halfword sum of 40000 becomes 32767. Q is not touched by these forms.
            out = is_signed ? std::clamp(r, -(1 << (width - 1)), (1 << (width - 1)) - 1)
                            : std::clamp(r, 0, static_cast<s32>(mask));
            break;
        // Halving works on the full-width result, so the carry bit is kept: 0xF0 + 0x20 = 0x110
        // halves to 0x88.
        case 3: out = r >> 1; break;
        default: valid = false; return 0;
        }
        result |= (static_cast<u32>(out) & mask) << (i * width);
    }
    // The modular kinds replace the whole GE field, bits 16-19, which SEL_L reads later.
    // Saturating and halving kinds leave it alone.
    if (kind == 1) {
        cpu->Cpsr = (cpu->Cpsr & ~0x000F0000u) | (ge << 16);
    }
    return result;
}

// Clamps to the signed 32-bit range. q is set when clamping happens and is never cleared here, so
// one flag can gather the outcome of several calls, as QADD_L does.
s32 sat32(s64 v, bool &q) {
    if (v > 0x7FFFFFFF) {
        q = true;
        return 0x7FFFFFFF;
    }
    if (v < -0x80000000ll) {
        q = true;
        return static_cast<s32>(0x80000000u);
    }
    return static_cast<s32>(v);
}

// The common shifter shapes computed in line; the rest go through the record's routine.
// Forced in line: the main loop is too big for the compiler to choose it.
[[gnu::always_inline]] inline u32 shifter(ARMul_State *cpu, shifter_fn fn, u32 op) {
    // Rotates an 8-bit value right by twice the 4-bit field. An operand of 0x4FF rotates 0xFF by
    // 8, giving 0xFF000000 with a carry out of 1. A zero rotation passes the current carry
    // through, so a flag-setting logical instruction leaves C unchanged.
    if (fn == DataProcessingOperandsImmediate) {
        const u32 rot = ((op >> 8) & 15) * 2;
        const u32 v = ror(op & 0xFF, rot);
        cpu->ShifterCarryOut = rot ? v >> 31 : cpu->CFlag;
        return v;
    }
    const u32 rmn = op & 15;
    if (fn == DataProcessingOperandsRegister) {
        // ShifterCarryOut is written on each inline path even when nothing is shifted, because
        // callers copy it into CFlag without asking which operand form was used.
        cpu->ShifterCarryOut = cpu->CFlag;
        return rmn == 15 ? (cpu->Regs[15] & ~1u) + (cpu->TFlag ? 4 : 8) : cpu->Regs[rmn];
    }
    // R15 needs the pipeline offset, so its shifted forms are left to the record's routine.
    if (rmn != 15) {
        const u32 rm = cpu->Regs[rmn];
        const u32 n = (op >> 7) & 31;
        if (fn == DataProcessingOperandsLogicalShiftLeftByImmediate) {
            // The carry is the last bit shifted out at the top, bit 32 - n. A count of zero must
            // not reach that shift by 32, and means no shift with the carry kept.
            cpu->ShifterCarryOut = n ? (rm >> (32 - n)) & 1 : cpu->CFlag;
            return n ? rm << n : rm;
        }
        if (fn == DataProcessingOperandsLogicalShiftRightByImmediate) {
            // An encoded count of zero stands for 32 here, unlike the left shift: the result is 0
            // and the carry is bit 31.
            cpu->ShifterCarryOut = n ? (rm >> (n - 1)) & 1 : rm >> 31;
            return n ? rm >> n : 0;
        }
        if (fn == DataProcessingOperandsArithmeticShiftRightByImmediate) {
            cpu->ShifterCarryOut = n ? (rm >> (n - 1)) & 1 : rm >> 31;
            // Zero again stands for 32. Shifting by 31 already fills the word with the sign bit,
            // so it gives the same value without an undefined host shift.
            return static_cast<u32>(static_cast<s32>(rm) >> (n ? n : 31));
        }
    }
    return fn(cpu, op);
}

// The immediate and register offset forms without write-back, in line.
[[gnu::always_inline]] inline void address_of(ARMul_State *cpu, addressing_fn fn, u32 w, u32 &a) {
    // Bit 23 of the instruction word picks between adding and subtracting the offset in the inline
    // forms. Other forms, including those that update the base register, run through fn, so this
    // must be called exactly once per executed instruction.
    if (fn == LnSWoUBImmediateOffset) {
        const u32 rn = addr_reg(cpu, (w >> 16) & 15);
        a = (w & (1u << 23)) ? rn + (w & 0xFFF) : rn - (w & 0xFFF);
    } else if (fn == LnSWoUBRegisterOffset) {
        const u32 rn = addr_reg(cpu, (w >> 16) & 15);
        const u32 rm = addr_reg(cpu, w & 15);
        a = (w & (1u << 23)) ? rn + rm : rn - rm;
    } else if (fn == MLnSImmediateOffset) {
        const u32 rn = addr_reg(cpu, (w >> 16) & 15);
        // The 8-bit offset is split in the instruction: bits 11-8 are the high nibble and bits 3-0
        // the low one. A word ending in 0xA05 gives 0xA5.
        const u32 imm = ((w >> 4) & 0xF0) | (w & 0xF);
        a = (w & (1u << 23)) ? rn + imm : rn - imm;
    } else {
        fn(cpu, w, a);
    }
}

// A word access whose page the TLB holds, in line; anything else goes the
// accessor's whole way, so the outcome is the accessor's.
[[gnu::always_inline]] inline u32 read_word(ARMul_State *cpu, u32 a) {
    const dyncom_tlb &tlb = *cpu->TlbRef;
    // The TLB is indexed directly by the low bits of the page number, which requires
    // dyncom_tlb_entries to be a power of two. Different pages can share an entry, so the tag must
    // be compared before the entry is used.
    const tlb_entry &e = tlb.entries[(a >> tlb.page_bits) & (dyncom_tlb_entries - 1)];
    const u32 mask = static_cast<u32>(tlb.page_mask);
    // The offset test keeps all four bytes inside the page: with a page mask of 0xFFF the last
    // accepted offset is 0xFFC. An entry without host memory, a tag mismatch or big-endian data
    // takes the accessor instead. Unaligned addresses within the page are fine, as memcpy does the
    // access.
    if (e.read_tag == (a & ~mask) && e.host_base && (a & mask) <= mask - 3 && !cpu->BigEndian()) {
        u32 v;
        std::memcpy(&v, e.host_base + (a & mask), 4);
        return v;
    }
    return cpu->ReadMemory32(a);
}

[[gnu::always_inline]] inline void write_word(ARMul_State *cpu, u32 a, u32 v) {
    const dyncom_tlb &tlb = *cpu->TlbRef;
    const tlb_entry &e = tlb.entries[(a >> tlb.page_bits) & (dyncom_tlb_entries - 1)];
    const u32 mask = static_cast<u32>(tlb.page_mask);
    // Tests write_tag rather than read_tag, so a page entered for reading alone still goes through
    // WriteMemory32.
    if (e.write_tag == (a & ~mask) && e.host_base && (a & mask) <= mask - 3 && !cpu->BigEndian()) {
        std::memcpy(e.host_base + (a & mask), &v, 4);
        return;
    }
    cpu->WriteMemory32(a, v);
}

vfp_state_view vfp_view(ARMul_State *cpu) { return vfp_state_view{cpu->ExtRegs, cpu->VfpSys}; }

} // namespace

// executed_out carries the count in both directions: counting goes on from the caller's value and
// is compared with InstrBudget, so both must use the same starting point. On exit the new count is
// stored there and returned.
unsigned InterpreterMainLoop(ARMul_State *cpu, unsigned &executed_out) {
    // Counted in a local the compiler keeps in a register; nothing reads the
    // caller's count before the loop returns.
    unsigned executed = executed_out;
#define OP(label) &&label
    // Indexed by a record's op_index, using the GNU labels-as-values extension. Position is
    // meaning: the numbers tested inside the handlers are positions in this table, so inserting or
    // moving an entry means changing those tests as well. Several instructions share a label and
    // are told apart by op_index.
    static const void *const ops[op_count] = {
        // 0-18 VFP data processing
        OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP),
        OP(VMOVI_L), OP(VMOVR_L), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP), OP(VFP_DP),
        OP(VFP_DP),
        // 19-31
        OP(VMOVBRS_L), OP(VMSR_L), OP(VMOVBRC_L), OP(VMRS_L), OP(VMOVBCR_L), OP(VMOVBRRSS_L), OP(VMOVBRRD_L),
        OP(VSTR_L), OP(VPUSH_L), OP(VSTM_L), OP(VPOP_L), OP(VLDR_L), OP(VLDM_L),
        // 32-39
        OP(SRS_L), OP(RFE_L), OP(BKPT_L), OP(BLX_L), OP(CPS_L), OP(PLD_L), OP(SETEND_L), OP(CLREX_L),
        // 40-49
        OP(REV_L), OP(USAD_L), OP(EXTEND_L), OP(EXTEND_L), OP(EXTEND_L), OP(SXTAB16_L), OP(EXTEND_L), OP(UXTAB16_L),
        OP(CPY_L), OP(UXTAB_L),
        // 50-59
        OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(STREX_L), OP(STREX_L), OP(SWP_L), OP(SWP_L), OP(PAR_L), OP(SSAT16_L),
        OP(PAR_L),
        // 60-69
        OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(SEL_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(UMAAL_L),
        // 70-79
        OP(UXTAB16_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(USAT16_L), OP(USAD_L), OP(PAR_L), OP(PAR_L), OP(PAR_L),
        OP(PAR_L),
        // 80-89
        OP(PAR_L), OP(PAR_L), OP(SXTAB_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L), OP(PAR_L),
        // 90-99
        OP(PAR_L), OP(PAR_L), OP(SXTAB_L), OP(SXTAB16_L), OP(PAR_L), OP(BX_L), OP(CLZ_L), OP(UXTAB_L), OP(BX_L),
        OP(REV_L),
        // 100-109
        OP(BLX_L), OP(REV_L), OP(QADD_L), OP(PAR_L), OP(PAR_L), OP(LDREX_L), OP(QADD_L), OP(QADD_L), OP(QADD_L),
        OP(LDREX_L),
        // 110-119
        OP(PAR_L), OP(PAR_L), OP(SMLAD_L), OP(SMMLA_L), OP(SMLAD_L), OP(SMLAD_L), OP(SMLALD_L), OP(SMMLA_L),
        OP(SMMLA_L), OP(SMLALD_L),
        // 120-129
        OP(SMLAD_L), OP(SMLAW_L), OP(SMLAW_L), OP(PKH_L), OP(PKH_L), OP(SMUL_L), OP(SMLALXY_L), OP(SMLA_L), OP(MCRR_L),
        OP(MCRR_L),
        // 130-139
        OP(CMP_L), OP(TST_L), OP(TEQ_L), OP(CMN_L), OP(UMULL_L), OP(UMULL_L), OP(UMLAL_L), OP(UMLAL_L), OP(MUL_L),
        OP(MLA_L),
        // 140-149
        OP(SSAT_L), OP(SSAT_L), OP(MRS_L), OP(MSR_L), OP(DP_L), OP(DP_L), OP(LDM_L), OP(DP_L), OP(DP_L), OP(DP_L),
        // 150-159
        OP(DP_L), OP(DP_L), OP(DP_L), OP(DP_L), OP(DP_L), OP(MOVE_L), OP(MOVE_L), OP(STM_L), OP(LDM_L), OP(LDRH_L),
        // 160-169
        OP(STM_L), OP(LDM_L), OP(LDRH_L), OP(STRH_L), OP(LDRH_L), OP(STRH_L), OP(LDRH_L), OP(STR_L), OP(STR_L),
        OP(LDR_L),
        // 170-179
        OP(LDR_L), OP(MRC_L), OP(MCR_L), OP(MSR_L), OP(MSR_L), OP(MSR_L), OP(MSR_L), OP(MSR_L), OP(LDR_L), OP(STR_L),
        // 180-189
        OP(LDR_L), OP(LDR_L), OP(STR_L), OP(CDP_L), OP(PLD_L), OP(PLD_L), OP(LDREX_L), OP(STREX_L), OP(LDREX_L),
        OP(STREX_L),
        // 190-196
        OP(PLD_L), OP(HINT_L), OP(HINT_L), OP(HINT_L), OP(HINT_L), OP(SWI_L), OP(BBL_L),
        // 197-201
        OP(B_2_THUMB_L), OP(B_COND_THUMB_L), OP(BL_1_THUMB_L), OP(BL_2_THUMB_L), OP(BLX_1_THUMB_L),
        // 202-209
        OP(DISPATCH_OP), OP(EXIT), OP(END), OP(LOOP_ACCEL_L), OP(CMP_BBL_L), OP(CMP_B_COND_THUMB_L), OP(COUNTED_L),
        OP(LSL_LSR_L),
        // 210- specialised Thumb records
        OP(T_LSL_IMM), OP(T_LSR_IMM), OP(T_ASR_IMM), OP(T_MOVS_REG), OP(T_ADD_REG), OP(T_SUB_REG), OP(T_ADD_IMM),
        OP(T_SUB_IMM), OP(T_MOV_IMM), OP(T_CMP_IMM), OP(T_AND), OP(T_EOR), OP(T_LSL_REG), OP(T_LSR_REG),
        OP(T_ASR_REG), OP(T_ADC), OP(T_SBC), OP(T_ROR_REG), OP(T_TST), OP(T_NEG), OP(T_CMP_REG), OP(T_CMN), OP(T_ORR),
        OP(T_MUL), OP(T_BIC), OP(T_MVN), OP(T_ADD_NF), OP(T_ADDI_NF), OP(T_MOV_NF), OP(T_SET_NF), OP(T_STR_REG),
        OP(T_STRH_REG), OP(T_STRB_REG), OP(T_LDRSB_REG), OP(T_LDR_REG), OP(T_LDRH_REG), OP(T_LDRB_REG),
        OP(T_LDRSH_REG), OP(T_STR_IMM), OP(T_LDR_IMM), OP(T_STRB_IMM), OP(T_LDRB_IMM), OP(T_STRH_IMM),
        OP(T_LDRH_IMM), OP(T_LDR_ABS), OP(T_STMIA), OP(T_LDMIA), OP(T_PUSH), OP(T_POP), OP(T_POP_PC), OP(T_B_COND),
        OP(T_B)};
    // Catches an added or dropped entry but not two entries in the wrong order.
    static_assert(sizeof(ops) / sizeof(ops[0]) == op_count);
#undef OP

    arm_inst *inst_base = nullptr;
    // Points into the branch record just executed, at the place where its successor may be
    // remembered. Null means the next DISPATCH has nothing to link, as after a computed write to
    // R15.
    successor_slot *slot = nullptr;
    // The cache generation under which the current block was entered. Once it differs from
    // CacheGeneration, records and slots reached from that block may belong to dropped code.
    u32 entry_generation = cpu->CacheGeneration;
    // Links and lookup tables store offsets from this base, not pointers. The base is read once,
    // so the buffer must stay in place while the loop runs.
    u8 *const cache = cpu->TransCache.get();

    // Read anew before each record, so a budget lowered by a handler or from elsewhere takes
    // effect at the next instruction. Relaxed order is enough because no other data is passed
    // along with it.
    auto budget = [cpu]() { return cpu->InstrBudget.load(std::memory_order_relaxed); };

// Depends on the current Thumb flag, so a handler that changes state must work out the instruction
// size first.
#define ISIZE (cpu->TFlag ? 2u : 4u)
#define INC_PC (cpu->Regs[15] += ISIZE)
// Moves on once the handler has updated R15. A record that ends its block goes to DISPATCH;
// otherwise the next record lies one stride further. The budget is tested before the count goes
// up, so on exit R15 names an instruction that has not run and is not counted.
#define GOTO_NEXT                                                                                                     \
    do {                                                                                                              \
        if (inst_base->flow != non_branch) {                                                                          \
            slot = nullptr;                                                                                           \
            goto DISPATCH;                                                                                            \
        }                                                                                                             \
        inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);                  \
        if (budget() <= executed) {                                                                                   \
            goto END;                                                                                                 \
        }                                                                                                             \
        executed++;                                                                                                   \
        goto *ops[inst_base->op_index];                                                                               \
    } while (0)
// Condition 14 is tested first to spare unconditional instructions the table lookup.
#define COND_PASSED (inst_base->cond == 14 || CondPassed(cpu, inst_base->cond))
#define REC(T) auto *c = inst_base->component<T>()

    // Must precede the first record, because conditions and arithmetic use the separate flag
    // fields and not Cpsr.
    cpu->LoadFlags();

DISPATCH: {
    // Drops the low address bits for the current state, so handlers may store an unaligned target
    // in R15: 0x1003 becomes 0x1002 in Thumb and 0x1000 in ARM state.
    cpu->Regs[15] &= cpu->TFlag ? ~1u : ~3u;
    const u32 pc = cpu->Regs[15];
    // Bit 0 is free after the alignment and carries the Thumb state, so one address decoded as ARM
    // and as Thumb gives two different blocks.
    const u32 tagged = pc | cpu->TFlag;
    // Checked before the slot is read, because a slot lives inside the cache and may be gone after
    // a generation change.
    const bool slot_live = slot && entry_generation == cpu->CacheGeneration;
    // The stored target must match as well, since an indirect branch such as BX_L may go elsewhere
    // each time. A mismatch falls to the lookup below, which then links the slot to the new
    // target.
    if (slot_live && slot->generation == entry_generation && slot->guest_pc == tagged) {
        inst_base = reinterpret_cast<arm_inst *>(cache + slot->record_offset);
    } else {
        // The address space identifier fills the upper half, so equal addresses in two address
        // spaces keep separate translations.
        const u64 key = (static_cast<u64>(cpu->Asid) << 32) | tagged;
        fast_block &fb = cpu->FastBlocks[((cpu->Asid ^ pc) >> 1) & (fast_block_count - 1)];
        u64 offset;
        // Neither this table nor BlockMap is checked against the generation, so whatever drops
        // translated code has to drop their entries too, or a hit would jump into dead records.
        if (fb.key == key) {
            offset = fb.offset;
        } else if (auto it = cpu->BlockMap.find(key); it != cpu->BlockMap.end()) {
            offset = it->second;
        } else {
            // Avoids translating a block that has no budget left to run.
            if (budget() <= executed) {
                goto END;
            }
            arm_inst *built = InterpreterTranslateBlock(cpu, pc);
            // When no block can be built the run ends with R15 still at the address that failed.
            if (!built) {
                goto END;
            }
            offset = static_cast<u64>(reinterpret_cast<u8 *>(built) - cache);
        }
        // Refreshes the direct-mapped entry after a BlockMap hit or a translation, replacing
        // whichever block shared its index.
        fb.key = key;
        fb.offset = offset;
        // The generation is compared again because translation may have changed it, and then the
        // slot may no longer exist.
        if (slot && entry_generation == cpu->CacheGeneration) {
            slot->guest_pc = tagged;
            slot->generation = cpu->CacheGeneration;
            slot->record_offset = offset;
        }
        inst_base = reinterpret_cast<arm_inst *>(cache + offset);
    }
    slot = nullptr;
    if (budget() <= executed) {
        goto END;
    }
    executed++;
    // Taken after a possible translation, so the block is tied to the generation it belongs to.
    entry_generation = cpu->CacheGeneration;
    goto *ops[inst_base->op_index];
}

DISPATCH_OP:
    slot = nullptr;
    goto DISPATCH;

// Two ways out. END writes the separate flags back to Cpsr first. EXIT is for paths that flushed
// before raising an exception: a second flush there could overwrite flags the handler placed in
// Cpsr.
END:
    cpu->FlushFlags();
EXIT:
    // Leaves no budget behind, so InstrBudget has to be set again before another run can execute
    // anything.
    cpu->InstrBudget.store(0, std::memory_order_relaxed);
    executed_out = executed;
    return executed;

    // ---- data processing ----
DP_L: {
    // Serves the two-operand arithmetic and logical instructions, and TST_L as well. Both operands
    // are read before any register or flag is written, so Rd may equal a source register.
    REC(dp_rec);
    if (COND_PASSED) {
        u32 rn;
        if (c->Rn == 15) {
            rn = cpu->Regs[15] + (cpu->TFlag ? 4 : 8);
            // Thumb has one form of this addition that uses a word-aligned PC, and the record does
            // not tell it from the others, so the instruction is read again. At 0x1002 the
            // halfword is the upper half of the word at 0x1000, and if its top five bits are 0x14
            // the base is 0x1004 instead of 0x1006.
            if (cpu->TFlag && inst_base->op_index == 148) {
                const u32 word = cpu->ReadCode(cpu->Regs[15] & ~3u);
                const u32 h = (cpu->Regs[15] & 2) ? word >> 16 : word & 0xFFFF;
                if ((h >> 11) == 0x14) {
                    rn = (cpu->Regs[15] & ~3u) + 4;
                }
            }
        } else {
            rn = cpu->Regs[c->Rn];
        }
        const u32 op2 = shifter(cpu, c->operand_fn, c->shifter_operand);
        // With R15 as destination the S bit does not mean "set flags" but "return from exception",
        // handled below by restore_spsr.
        const bool s = c->S && c->Rd != 15;
        u32 r = 0;
        bool logical = false;
        switch (inst_base->op_index) {
        case 144: r = rn & op2; logical = true; break;
        case 145: r = rn & ~op2; logical = true; break;
        case 147: r = rn ^ op2; logical = true; break;
        case 154: r = rn | op2; logical = true; break;
        case 131: r = rn & op2; logical = true; break;
        // These cases differ only in operand order, complement and carry in. 153 and 151 compute
        // rn - op2, 149 and 150 swap the operands. The variants with CFlag continue a longer
        // number: a clear carry, meaning an earlier borrow, takes away one more.
        case 148: r = add_with_carry(cpu, rn, op2, 0, s); break;
        case 152: r = add_with_carry(cpu, rn, op2, cpu->CFlag, s); break;
        case 153: r = add_with_carry(cpu, rn, ~op2, 1, s); break;
        case 151: r = add_with_carry(cpu, rn, ~op2, cpu->CFlag, s); break;
        case 149: r = add_with_carry(cpu, op2, ~rn, 1, s); break;
        case 150: r = add_with_carry(cpu, op2, ~rn, cpu->CFlag, s); break;
        default: break;
        }
        // The test form has no destination and sets flags whatever the S bit says. V keeps its
        // value, as for the other logical operations.
        if (inst_base->op_index == 131) {
            set_nz(cpu, r);
            cpu->CFlag = cpu->ShifterCarryOut;
            INC_PC;
            GOTO_NEXT;
        }
        // The shifter's carry becomes C for logical results alone; the arithmetic cases already
        // took C from add_with_carry.
        if (logical && s) {
            set_nz(cpu, r);
            cpu->CFlag = cpu->ShifterCarryOut;
        }
        cpu->Regs[c->Rd] = r;
        if (c->Rd == 15) {
            if (c->S) {
                // May change mode and instruction state, which is why R15 is aligned later, in
                // DISPATCH, and not here.
                restore_spsr(cpu);
            }
            slot = nullptr;
            goto DISPATCH;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
// Index 155 is the inverted move. The inversion follows the shifter, so the carry still comes from
// the operand before it was inverted.
MOVE_L: {
    REC(move_rec);
    if (COND_PASSED) {
        u32 r = shifter(cpu, c->operand_fn, c->shifter_operand);
        if (inst_base->op_index == 155) {
            r = ~r;
        }
        if (c->S && c->Rd != 15) {
            set_nz(cpu, r);
            cpu->CFlag = cpu->ShifterCarryOut;
        }
        cpu->Regs[c->Rd] = r;
        if (c->Rd == 15) {
            if (c->S) {
                restore_spsr(cpu);
            }
            slot = nullptr;
            goto DISPATCH;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
// A move that never touches the flags. Writing R15 keeps the current instruction state, because
// TFlag is not taken from the value.
CPY_L: {
    REC(move_rec);
    if (COND_PASSED) {
        cpu->Regs[c->Rd] = shifter(cpu, c->operand_fn, c->shifter_operand);
        if (c->Rd == 15) {
            slot = nullptr;
            goto DISPATCH;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
CMP_L: {
    REC(compare_rec);
    if (COND_PASSED) {
        const u32 rn = reg_read(cpu, c->Rn);
        // Subtracts by complement and discards the result; all four flags come from the sum.
        add_with_carry(cpu, rn, ~shifter(cpu, c->operand_fn, c->shifter_operand), 1, true);
    }
    INC_PC;
    GOTO_NEXT;
}
CMN_L: {
    REC(compare_rec);
    if (COND_PASSED) {
        const u32 rn = reg_read(cpu, c->Rn);
        add_with_carry(cpu, rn, shifter(cpu, c->operand_fn, c->shifter_operand), 0, true);
    }
    INC_PC;
    GOTO_NEXT;
}
TST_L:
    goto DP_L;
TEQ_L: {
    REC(compare_rec);
    if (COND_PASSED) {
        const u32 rn = reg_read(cpu, c->Rn);
        const u32 r = rn ^ shifter(cpu, c->operand_fn, c->shifter_operand);
        // V is left alone, since an exclusive or has no overflow.
        set_nz(cpu, r);
        cpu->CFlag = cpu->ShifterCarryOut;
    }
    INC_PC;
    GOTO_NEXT;
}
// A compare joined with the conditional branch after it. The branch keeps its own record one
// stride further, so it can also be reached alone, and its handler is entered directly without the
// table jump.
CMP_BBL_L:
CMP_B_COND_THUMB_L: {
    REC(compare_rec);
    if (COND_PASSED) {
        const u32 rn = reg_read(cpu, c->Rn);
        add_with_carry(cpu, rn, ~shifter(cpu, c->operand_fn, c->shifter_operand), 1, true);
    }
    INC_PC;
    // Read before inst_base moves on, because the branch record has a different op_index.
    const bool thumb = inst_base->op_index == op_cmp_b_cond_thumb;
    inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);
    // The pair still counts as two instructions. R15 already points at the branch, so a run that
    // stops here resumes at the branch with the flags set.
    if (budget() <= executed) {
        goto END;
    }
    executed++;
    if (thumb) {
        goto B_COND_THUMB_L;
    }
    goto BBL_L;
}
// Runs a Thumb left shift and the right shift after it as one step, the usual way to extract a bit
// field. With both counts 24, 0x1234ABCD becomes 0xCD000000 and then 0xCD.
LSL_LSR_L: {
    REC(move_rec);
    const u32 first = shifter(cpu, c->operand_fn, c->shifter_operand);
    const u32 carry1 = cpu->ShifterCarryOut;
    // Written before the second half runs, as that shift may read this register.
    cpu->Regs[c->Rd] = first;
    cpu->Regs[15] += 2;
    arm_inst *second = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);
    // The first shift's flags are stored only if the run stops between the two, because the second
    // shift overwrites N, Z and C.
    if (budget() <= executed) {
        set_nz(cpu, first);
        cpu->CFlag = carry1;
        goto END;
    }
    executed++;
    auto *c2 = second->component<move_rec>();
    const u32 n = (c2->shifter_operand >> 7) & 31;
    const u32 v = cpu->Regs[c2->shifter_operand & 15];
    u32 r;
    // An encoded count of zero means a shift by 32: the result is 0 and the carry is the old top
    // bit.
    if (n == 0) {
        r = 0;
        cpu->CFlag = v >> 31;
    } else {
        r = v >> n;
        cpu->CFlag = (v >> (n - 1)) & 1;
    }
    cpu->Regs[c2->Rd] = r;
    // A right shift by at least one clears bit 31, so N can be fixed at 0.
    cpu->NFlag = 0;
    cpu->ZFlag = r == 0;
    cpu->Regs[15] += 2;
    // Lets GOTO_NEXT use the second record's flow and position, so the pair is stepped over as a
    // whole.
    inst_base = second;
    GOTO_NEXT;
}
CLZ_L: {
    REC(clz_rec);
    if (COND_PASSED) {
        const u32 v = reg_read(cpu, c->Rm);
        // __builtin_clz is undefined for zero, where the instruction must give 32.
        cpu->Regs[c->Rd] = v ? static_cast<u32>(__builtin_clz(v)) : 32;
    }
    INC_PC;
    GOTO_NEXT;
}

    // ---- multiplies ----
MUL_L: {
    REC(mul_rec);
    if (COND_PASSED) {
        // The low 32 bits of a product are the same for signed and unsigned operands, so one form
        // serves both. C and V are not changed.
        const u32 r = cpu->Regs[c->Rm] * cpu->Regs[c->Rs];
        cpu->Regs[c->Rd] = r;
        if (c->S) {
            set_nz(cpu, r);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
MLA_L: {
    REC(mla_rec);
    if (COND_PASSED) {
        const u32 r = cpu->Regs[c->Rm] * cpu->Regs[c->Rs] + cpu->Regs[c->Rn];
        cpu->Regs[c->Rd] = r;
        if (c->S) {
            set_nz(cpu, r);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
UMULL_L: {
    REC(umull_rec);
    if (COND_PASSED) {
        u64 r;
        // Index 135 multiplies unsigned and 134 signed. The operands must be widened before the
        // product: 0xFFFFFFFF squared is 0xFFFFFFFE00000001 unsigned but 1 when signed.
        if (inst_base->op_index == 135) {
            r = static_cast<u64>(cpu->Regs[c->Rm]) * cpu->Regs[c->Rs];
        } else {
            r = static_cast<u64>(static_cast<s64>(static_cast<s32>(cpu->Regs[c->Rm])) *
                                 static_cast<s32>(cpu->Regs[c->Rs]));
        }
        cpu->Regs[c->RdLo] = static_cast<u32>(r);
        cpu->Regs[c->RdHi] = static_cast<u32>(r >> 32);
        if (c->S) {
            cpu->NFlag = static_cast<u32>(r >> 63);
            cpu->ZFlag = r == 0;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
UMLAL_L: {
    REC(umlal_rec);
    if (COND_PASSED) {
        u64 r;
        // The accumulator is read in full before either half is overwritten. The sum wraps at 64
        // bits.
        const u64 acc = (static_cast<u64>(cpu->Regs[c->RdHi]) << 32) | cpu->Regs[c->RdLo];
        if (inst_base->op_index == 136) {
            r = static_cast<u64>(cpu->Regs[c->Rm]) * cpu->Regs[c->Rs] + acc;
        } else {
            r = static_cast<u64>(static_cast<s64>(static_cast<s32>(cpu->Regs[c->Rm])) *
                                 static_cast<s32>(cpu->Regs[c->Rs])) + acc;
        }
        cpu->Regs[c->RdLo] = static_cast<u32>(r);
        cpu->Regs[c->RdHi] = static_cast<u32>(r >> 32);
        if (c->S) {
            cpu->NFlag = static_cast<u32>(r >> 63);
            cpu->ZFlag = r == 0;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
UMAAL_L: {
    REC(umaal_rec);
    if (COND_PASSED) {
        // Adding both words cannot overflow: the largest product, (2^32 - 1)^2, plus twice 2^32 -
        // 1 is exactly 2^64 - 1.
        const u64 r = static_cast<u64>(cpu->Regs[c->Rn]) * cpu->Regs[c->Rm] + cpu->Regs[c->RdLo] + cpu->Regs[c->RdHi];
        cpu->Regs[c->RdLo] = static_cast<u32>(r);
        cpu->Regs[c->RdHi] = static_cast<u32>(r >> 32);
    }
    INC_PC;
    GOTO_NEXT;
}
SMUL_L: {
    REC(smul_rec);
    if (COND_PASSED) {
        cpu->Regs[c->Rd] = static_cast<u32>(half(cpu->Regs[c->Rm], c->x) * half(cpu->Regs[c->Rs], c->y));
    }
    INC_PC;
    GOTO_NEXT;
}
SMLA_L: {
    REC(smla_rec);
    if (COND_PASSED) {
        const u32 p = static_cast<u32>(half(cpu->Regs[c->Rm], c->x) * half(cpu->Regs[c->Rs], c->y));
        const u32 a = cpu->Regs[c->Rn];
        // Overflow of the accumulate sets Q, yet the stored result wraps and is not clamped. The
        // product itself always fits in 32 bits.
        if (ARMul_AddOverflowQ(p, a)) {
            set_q(cpu);
        }
        cpu->Regs[c->Rd] = p + a;
    }
    INC_PC;
    GOTO_NEXT;
}
// Multiplies two chosen halfwords and adds the sign-extended product to the 64-bit pair. It wraps
// on overflow and does not set Q.
SMLALXY_L: {
    REC(smlalxy_rec);
    if (COND_PASSED) {
        const s64 p = static_cast<s64>(half(cpu->Regs[c->Rn], c->x)) * half(cpu->Regs[c->Rm], c->y);
        const u64 acc = (static_cast<u64>(cpu->Regs[c->RdHi]) << 32) | cpu->Regs[c->RdLo];
        const u64 r = acc + static_cast<u64>(p);
        cpu->Regs[c->RdLo] = static_cast<u32>(r);
        cpu->Regs[c->RdHi] = static_cast<u32>(r >> 32);
    }
    INC_PC;
    GOTO_NEXT;
}
SMLAW_L: {
    REC(smlad_rec);
    if (COND_PASSED) {
        // A 32 by 16 bit product needs 48 bits, of which the upper 32 are kept. 0x00020000 times 3
        // is 0x60000, giving 6. Index 121 then adds Ra and may set Q; the other index stores the
        // value as it is.
        const s64 p = static_cast<s64>(static_cast<s32>(cpu->Regs[c->Rn])) * half(cpu->Regs[c->Rm], c->m);
        const u32 r = static_cast<u32>(static_cast<u64>(p) >> 16);
        if (inst_base->op_index == 121) {
            const u32 a = cpu->Regs[c->Ra];
            if (ARMul_AddOverflowQ(r, a)) {
                set_q(cpu);
            }
            cpu->Regs[c->Rd] = r + a;
        } else {
            cpu->Regs[c->Rd] = r;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
SMLAD_L: {
    REC(smlad_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn];
        // c->m exchanges the halves of Rm, so the two products pair low with high.
        const u32 rm = c->m ? ror(cpu->Regs[c->Rm], 16) : cpu->Regs[c->Rm];
        const s32 p1 = half(rn, 0) * half(rm, 0);
        const s32 p2 = half(rn, 1) * half(rm, 1);
        const bool subtract = inst_base->op_index == 114 || inst_base->op_index == 115;
        u32 r;
        // The difference of two halfword products stays within plus or minus 0x7FFF8000, so it
        // cannot overflow. The sum can: twice 0x40000000 is 0x80000000, which sets Q.
        if (subtract) {
            r = static_cast<u32>(p1 - p2);
        } else {
            r = static_cast<u32>(p1) + static_cast<u32>(p2);
            if (ARMul_AddOverflowQ(static_cast<u32>(p1), static_cast<u32>(p2))) {
                set_q(cpu);
            }
        }
        // 15 in the accumulator field means there is no accumulator. The add is a second place
        // where Q can be set.
        if (c->Ra != 15) {
            const u32 a = cpu->Regs[c->Ra];
            if (ARMul_AddOverflowQ(r, a)) {
                set_q(cpu);
            }
            r += a;
        }
        cpu->Regs[c->Rd] = r;
    }
    INC_PC;
    GOTO_NEXT;
}
SMLALD_L: {
    REC(smlald_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn];
        const u32 rm = c->swap ? ror(cpu->Regs[c->Rm], 16) : cpu->Regs[c->Rm];
        const s64 p1 = static_cast<s64>(half(rn, 0)) * half(rm, 0);
        const s64 p2 = static_cast<s64>(half(rn, 1)) * half(rm, 1);
        // Index 116 subtracts the second product. The sum is taken in 64 bits and added to the
        // register pair modulo 2^64, without touching Q.
        const s64 sum = inst_base->op_index == 116 ? p1 - p2 : p1 + p2;
        const u64 acc = (static_cast<u64>(cpu->Regs[c->RdHi]) << 32) | cpu->Regs[c->RdLo];
        const u64 r = acc + static_cast<u64>(sum);
        cpu->Regs[c->RdLo] = static_cast<u32>(r);
        cpu->Regs[c->RdHi] = static_cast<u32>(r >> 32);
    }
    INC_PC;
    GOTO_NEXT;
}
SMMLA_L: {
    REC(smlad_rec);
    if (COND_PASSED) {
        const s64 p = static_cast<s64>(static_cast<s32>(cpu->Regs[c->Rn])) * static_cast<s32>(cpu->Regs[c->Rm]);
        u64 r = static_cast<u64>(p);
        // Indices 117 and 118 place Ra in the upper word and add or subtract the full product, so
        // the low word still carries or borrows. With Ra = 5 and a product of 1, subtracting gives
        // 4 in the upper word.
        if (c->Ra != 15 && inst_base->op_index == 117) {
            r += static_cast<u64>(cpu->Regs[c->Ra]) << 32;
        } else if (c->Ra != 15 && inst_base->op_index == 118) {
            r = (static_cast<u64>(cpu->Regs[c->Ra]) << 32) - r;
        }
        // Rounds to nearest rather than down by adding half of the upper word's unit: a product of
        // 0x180000000 yields 2 with rounding and 1 without.
        if (c->m) {
            r += 0x80000000u;
        }
        cpu->Regs[c->Rd] = static_cast<u32>(r >> 32);
    }
    INC_PC;
    GOTO_NEXT;
}

    // ---- media ----
PAR_L: {
    REC(media_rec);
    if (COND_PASSED) {
        u32 flavour;
        // op_index gives only the flavour; the lane arrangement comes from the record's op2 field.
        // The numbers must stay in step with the positions of PAR_L in the jump table.
        switch (inst_base->op_index) {
        case 50: case 52: case 57: case 65: case 66: case 67: flavour = 1; break;
        case 60: case 94: case 103: case 104: case 110: case 111: flavour = 2; break;
        case 51: case 59: case 61: case 62: case 63: case 68: flavour = 3; break;
        case 71: case 72: case 73: case 89: case 90: case 91: flavour = 5; break;
        case 76: case 77: case 78: case 79: case 80: case 81: flavour = 6; break;
        default: flavour = 7; break;
        }
        bool valid;
        const u32 r = parallel_addsub(cpu, flavour, c->op2, reg_read(cpu, c->Rn), reg_read(cpu, c->Rm), valid);
        // An operation that parallel_addsub does not know puts 0 in Rd and leaves GE alone.
        cpu->Regs[c->Rd] = valid ? r : 0;
    }
    INC_PC;
    GOTO_NEXT;
}
SEL_L: {
    REC(media_rec);
    if (COND_PASSED) {
        // Uses the GE bits left by an earlier modular parallel operation, one per byte. With GE =
        // 0101 binary, bytes 0 and 2 come from Rn and bytes 1 and 3 from Rm.
        const u32 ge = (cpu->Cpsr >> 16) & 15;
        const u32 rn = reg_read(cpu, c->Rn), rm = reg_read(cpu, c->Rm);
        u32 r = 0;
        for (int i = 0; i < 4; i++) {
            const u32 m = 0xFFu << (8 * i);
            r |= ((ge >> i) & 1) ? (rn & m) : (rm & m);
        }
        cpu->Regs[c->Rd] = r;
    }
    INC_PC;
    GOTO_NEXT;
}
QADD_L: {
    REC(media_rec);
    if (COND_PASSED) {
        const s32 rm = static_cast<s32>(reg_read(cpu, c->Rm));
        s32 rn = static_cast<s32>(reg_read(cpu, c->Rn));
        bool q = false;
        // The doubling saturates by itself before the main step, and either step sets Q. An Rn of
        // 0x60000000 doubles to 0x7FFFFFFF, so Q is set even if the final sum fits.
        if (c->op1 & 2) {
            rn = sat32(static_cast<s64>(rn) * 2, q);
        }
        // Rm is the left operand of the subtraction, the reverse of most two-operand instructions
        // here.
        const s32 r = (c->op1 & 1) ? sat32(static_cast<s64>(rm) - rn, q) : sat32(static_cast<s64>(rm) + rn, q);
        if (q) {
            set_q(cpu);
        }
        cpu->Regs[c->Rd] = static_cast<u32>(r);
    }
    INC_PC;
    GOTO_NEXT;
}
USAD_L: {
    REC(media_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn], rm = cpu->Regs[c->Rm];
        u32 sum = 0;
        for (int i = 0; i < 4; i++) {
            // Adds up four byte differences, at most 4 * 255 = 1020, so the sum cannot overflow
            // before the optional accumulator in Ra is added.
            sum += ARMul_UnsignedAbsoluteDifference(static_cast<u8>(rn >> (8 * i)), static_cast<u8>(rm >> (8 * i)));
        }
        if (c->Ra != 15) {
            sum += cpu->Regs[c->Ra];
        }
        cpu->Regs[c->Rd] = sum;
    }
    INC_PC;
    GOTO_NEXT;
}
SSAT_L: {
    REC(sat_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn];
        // Shifts before saturating. An arithmetic shift count of zero stands for 32, and shifting
        // by 31 gives that same all-sign value.
        const s32 op = c->shift_type ? static_cast<s32>(rn) >> (c->imm5 ? c->imm5 : 31)
                                     : static_cast<s32>(rn << c->imm5);
        bool q = false;
        u32 r;
        // Index 140 saturates to a signed range and the other to an unsigned one; both take the
        // shifted operand as signed.
        if (inst_base->op_index == 140) {
            r = ARMul_SignedSatQ(op, static_cast<u8>(c->sat_imm), &q);
        } else {
            r = ARMul_UnsignedSatQ(op, static_cast<u8>(c->sat_imm), &q);
        }
        if (q) {
            set_q(cpu);
        }
        cpu->Regs[c->Rd] = r;
    }
    INC_PC;
    GOTO_NEXT;
}
SSAT16_L: {
    REC(sat_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn];
        // Each half has its own flag, so the outcome of the second call cannot hide saturation in
        // the first.
        bool q0 = false, q1 = false;
        const u32 lo = ARMul_SignedSatQ(static_cast<s16>(rn), static_cast<u8>(c->sat_imm), &q0);
        const u32 hi = ARMul_SignedSatQ(static_cast<s16>(rn >> 16), static_cast<u8>(c->sat_imm), &q1);
        if (q0 || q1) {
            set_q(cpu);
        }
        cpu->Regs[c->Rd] = (lo & 0xFFFF) | (hi << 16);
    }
    INC_PC;
    GOTO_NEXT;
}
USAT16_L: {
    REC(sat_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn];
        bool q0 = false, q1 = false;
        // The halves are read as signed although the target range is unsigned, so a negative half
        // saturates to 0.
        const u32 lo = ARMul_UnsignedSatQ(static_cast<s16>(rn), static_cast<u8>(c->sat_imm), &q0);
        const u32 hi = ARMul_UnsignedSatQ(static_cast<s16>(rn >> 16), static_cast<u8>(c->sat_imm), &q1);
        if (q0 || q1) {
            set_q(cpu);
        }
        cpu->Regs[c->Rd] = (lo & 0xFFFF) | (hi << 16);
    }
    INC_PC;
    GOTO_NEXT;
}
PKH_L: {
    REC(pkh_rec);
    if (COND_PASSED) {
        const u32 rn = cpu->Regs[c->Rn], rm = cpu->Regs[c->Rm];
        // Index 124 joins the low half of Rn with the high half of Rm shifted left. The other form
        // keeps Rn's high half and takes the low half of Rm after an arithmetic right shift, where
        // a count of zero stands for 32.
        if (inst_base->op_index == 124) {
            cpu->Regs[c->Rd] = (rn & 0xFFFF) | ((rm << c->imm) & 0xFFFF0000);
        } else {
            const u32 sh = static_cast<u32>(static_cast<s32>(rm) >> (c->imm ? c->imm : 31));
            cpu->Regs[c->Rd] = (rn & 0xFFFF0000) | (sh & 0xFFFF);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
REV_L: {
    REC(rev_rec);
    if (COND_PASSED) {
        const u32 rm = cpu->Regs[c->Rm];
        u32 r;
        // The op1 and op2 fields tell three reversals apart. For 0x11223344 the first gives
        // 0x44332211 and the second, working within halfwords, 0x22114433. The last swaps the low
        // two bytes and sign-extends, so 0x0080 becomes 0xFFFF8000.
        if (c->op1 == 3 && c->op2 == 1) {
            r = __builtin_bswap32(rm);
        } else if (c->op1 == 3 && c->op2 == 5) {
            r = ((rm & 0x00FF00FF) << 8) | ((rm & 0xFF00FF00) >> 8);
        } else {
            r = static_cast<u32>(static_cast<s16>(static_cast<u16>(((rm & 0xFF) << 8) | ((rm >> 8) & 0xFF))));
        }
        cpu->Regs[c->Rd] = r;
    }
    INC_PC;
    GOTO_NEXT;
}
EXTEND_L: {
    REC(extend_rec);
    if (COND_PASSED) {
        // rotate counts bytes, so the rotation brings any one of the four bytes to the bottom
        // before the extension cuts it out.
        const u32 v = ror(cpu->Regs[c->Rm], c->rotate * 8);
        u32 r;
        switch (inst_base->op_index) {
        case 42: r = static_cast<u32>(static_cast<s8>(v)); break;
        case 43: r = v & 0xFF; break;
        case 44: r = static_cast<u32>(static_cast<s16>(v)); break;
        default: r = v & 0xFFFF; break;
        }
        cpu->Regs[c->Rd] = r;
    }
    INC_PC;
    GOTO_NEXT;
}
SXTAB_L: {
    REC(extend_add_s_rec);
    if (COND_PASSED) {
        const u32 v = ror(cpu->Regs[c->Rm], c->rotate * 8);
        // Index 82 extends a byte and the other a halfword; the addition wraps and sets no flags.
        const u32 ext = inst_base->op_index == 82 ? static_cast<u32>(static_cast<s8>(v))
                                                 : static_cast<u32>(static_cast<s16>(v));
        cpu->Regs[c->Rd] = cpu->Regs[c->Rn] + ext;
    }
    INC_PC;
    GOTO_NEXT;
}
SXTAB16_L: {
    REC(extend_add_s_rec);
    if (COND_PASSED) {
        const u32 v = ror(cpu->Regs[c->Rm], c->rotate * 8);
        u32 lo = static_cast<u32>(static_cast<s8>(v));
        u32 hi = static_cast<u32>(static_cast<s8>(v >> 16));
        // With 15 in the Rn field this is a plain extension of two bytes.
        if (c->Rn != 15) {
            lo += cpu->Regs[c->Rn];
            hi += cpu->Regs[c->Rn] >> 16;
        }
        // Each half is cut to 16 bits, so a carry out of the low half does not reach the high one.
        cpu->Regs[c->Rd] = (lo & 0xFFFF) | (hi << 16);
    }
    INC_PC;
    GOTO_NEXT;
}
UXTAB_L: {
    REC(extend_add_u_rec);
    if (COND_PASSED) {
        const u32 v = ror(cpu->Regs[c->Rm], c->rotate * 8);
        // Index 49 takes a byte and the other a halfword, both zero-extended.
        const u32 ext = inst_base->op_index == 49 ? (v & 0xFF) : (v & 0xFFFF);
        cpu->Regs[c->Rd] = cpu->Regs[c->Rn] + ext;
    }
    INC_PC;
    GOTO_NEXT;
}
UXTAB16_L: {
    REC(extend_add_u_rec);
    if (COND_PASSED) {
        const u32 v = ror(cpu->Regs[c->Rm], c->rotate * 8);
        u32 lo = v & 0xFF;
        u32 hi = (v >> 16) & 0xFF;
        // As in SXTAB16_L, 15 in the Rn field drops the addition and the halves do not carry into
        // each other.
        if (c->Rn != 15) {
            lo += cpu->Regs[c->Rn];
            hi += cpu->Regs[c->Rn] >> 16;
        }
        cpu->Regs[c->Rd] = (lo & 0xFFFF) | (hi << 16);
    }
    INC_PC;
    GOTO_NEXT;
}

    // ---- loads and stores ----
#define ADDRESS(c, addr)                                                                                              \
    if (!(c)->addr_fn) {                                                                                              \
        LOG_ERROR(cpu_dyncom, "Undefined load/store addressing mode (instruction 0x{:08X}) at 0x{:08X}", (c)->inst,   \
            cpu->Regs[15]);                                                                                           \
        cpu->FlushFlags();                                                                                            \
        cpu->RaiseException(4, cpu->Regs[15]);                                                                        \
        goto EXIT;                                                                                                    \
    }                                                                                                                 \
    address_of(cpu, (c)->addr_fn, (c)->inst, addr)

LDR_L: {
    REC(ldst_rec);
    // Index 180 runs without looking at the condition field.
    if (inst_base->op_index == 180 || COND_PASSED) {
        u32 addr;
        // ADDRESS also handles a record without an addressing routine: it flushes the flags,
        // raises exception 4 at the current instruction and leaves through EXIT. It may update the
        // base register, so values that must predate that are read before it.
        ADDRESS(c, addr);
        const u32 rd = (c->inst >> 12) & 15;
        const u32 op = inst_base->op_index;
        // Indices 169 and 170 access memory with user rights. The mode is switched only around the
        // access: the address has already been formed with the current mode's registers, and the
        // old mode is back before Rd is written.
        const bool user = op == 170 || op == 169;
        const u32 old_mode = cpu->Mode;
        if (user) {
            cpu->ChangePrivilegeMode(USER32MODE);
        }
        u32 value;
        if (op == 178 || op == 169) {
            value = cpu->ReadMemory8(addr);
        } else {
            value = cpu->ReadMemory32(addr);
        }
        if (user) {
            cpu->ChangePrivilegeMode(old_mode);
        }
        // Loading R15 is a branch that can change state: bit 0 of the value selects Thumb and is
        // removed from the address.
        if (rd == 15) {
            cpu->TFlag = value & 1;
            cpu->Regs[15] = value & ~1u;
            slot = nullptr;
            goto DISPATCH;
        }
        cpu->Regs[rd] = value;
    }
    INC_PC;
    GOTO_NEXT;
}
STR_L: {
    REC(ldst_rec);
    if (COND_PASSED) {
        const u32 rd = (c->inst >> 12) & 15;
        // Read before ADDRESS, because the addressing may update the base and Rd can be the same
        // register.
        const u32 value = reg_read(cpu, rd);
        u32 addr;
        ADDRESS(c, addr);
        const u32 op = inst_base->op_index;
        // Indices 167 and 168 are the stores with user rights, wrapped in a mode switch like the
        // loads.
        const bool user = op == 167 || op == 168;
        const u32 old_mode = cpu->Mode;
        if (user) {
            cpu->ChangePrivilegeMode(USER32MODE);
        }
        if (op == 179 || op == 168) {
            cpu->WriteMemory8(addr, static_cast<u8>(value));
        } else {
            cpu->WriteMemory32(addr, value);
        }
        if (user) {
            cpu->ChangePrivilegeMode(old_mode);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
LDRH_L: {
    REC(ldst_rec);
    if (COND_PASSED) {
        u32 addr;
        ADDRESS(c, addr);
        const u32 rd = (c->inst >> 12) & 15;
        switch (inst_base->op_index) {
        case 164: cpu->Regs[rd] = cpu->ReadMemory16(addr); break;
        case 162: cpu->Regs[rd] = static_cast<u32>(static_cast<s8>(cpu->ReadMemory8(addr))); break;
        case 159: cpu->Regs[rd] = static_cast<u32>(static_cast<s16>(cpu->ReadMemory16(addr))); break;
        default: {
            // The doubleword form. Both words are read before either register is written, and the
            // mask wraps the second register number so the index stays within the sixteen
            // registers.
            const u32 lo = cpu->ReadMemory32(addr);
            const u32 hi = cpu->ReadMemory32(addr + 4);
            cpu->Regs[rd] = lo;
            cpu->Regs[(rd + 1) & 15] = hi;
            break;
        }
        }
    }
    INC_PC;
    GOTO_NEXT;
}
STRH_L: {
    REC(ldst_rec);
    if (COND_PASSED) {
        const u32 rd = (c->inst >> 12) & 15;
        // Both values are taken before ADDRESS may change the base. v2 is used by the doubleword
        // form alone.
        const u32 v1 = reg_read(cpu, rd);
        const u32 v2 = reg_read(cpu, (rd + 1) & 15);
        u32 addr;
        ADDRESS(c, addr);
        if (inst_base->op_index == 165) {
            cpu->WriteMemory16(addr, static_cast<u16>(v1));
        } else {
            cpu->WriteMemory32(addr, v1);
            cpu->WriteMemory32(addr + 4, v2);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
LDM_L: {
    REC(ldst_rec);
    if (COND_PASSED) {
        u32 addr;
        ADDRESS(c, addr);
        const u32 list = c->inst & 0xFFFF;
        const bool s = (c->inst >> 22) & 1;
        // Shared by the accesses of one transfer and passed back to the block accessor each time,
        // so it must start fresh for each instruction.
        ARMul_State::block_cursor cursor;
        // S without R15 in the list loads the user registers: outside user mode R13 and R14 go to
        // UserRegs[0] and UserRegs[1] instead of the current bank.
        if (s && !(list & 0x8000)) {
            for (u32 i = 0; i < 15; i++) {
                if (!((list >> i) & 1)) {
                    continue;
                }
                const u32 v = cpu->ReadMemory32Block(addr, cursor);
                addr += 4;
                if (i >= 13 && cpu->Mode != USER32MODE) {
                    cpu->UserRegs[i - 13] = v;
                } else {
                    cpu->Regs[i] = v;
                }
            }
        } else {
            // Only the listed registers are visited, lowest first.
            for (u32 left = list & 0x7FFF; left; left &= left - 1) {
                cpu->Regs[std::countr_zero(left)] = cpu->ReadMemory32Block(addr, cursor);
                addr += 4;
            }
            if (list & 0x8000) {
                const u32 v = cpu->ReadMemory32Block(addr, cursor);
                // With S this is an exception return: mode and state come from the saved status
                // word, so bit 0 of the loaded address does not choose Thumb. Without S it does.
                if (s) {
                    restore_spsr(cpu);
                    cpu->Regs[15] = v;
                } else {
                    cpu->TFlag = v & 1;
                    cpu->Regs[15] = v & ~1u;
                }
                slot = nullptr;
                goto DISPATCH;
            }
        }
    }
    INC_PC;
    GOTO_NEXT;
}
STM_L: {
    REC(ldst_rec);
    if (COND_PASSED) {
        const u32 rn = (c->inst >> 16) & 15;
        // Saved before ADDRESS may write the base back, so that a base register in its own list is
        // stored with its old value.
        const u32 old_rn = cpu->Regs[rn];
        u32 addr;
        ADDRESS(c, addr);
        const u32 list = c->inst & 0xFFFF;
        const bool s = (c->inst >> 22) & 1;
        ARMul_State::block_cursor cursor;
        for (u32 left = list; left; left &= left - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(left));
            u32 v;
            if (i == 15) {
                // The stored R15 is the instruction's address plus 8.
                v = cpu->Regs[15] + 8;
            } else if (i == rn) {
                v = old_rn;
            } else if (s && i >= 13 && cpu->Mode != USER32MODE) {
                v = cpu->UserRegs[i - 13];
            } else {
                v = cpu->Regs[i];
            }
            cpu->WriteMemory32Block(addr, v, cursor);
            addr += 4;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
SWP_L: {
    REC(swp_rec);
    if (COND_PASSED) {
        const u32 addr = cpu->Regs[c->Rn];
        // Both registers are read before the load result is written, so Rd may equal Rm or Rn.
        // Index 55 swaps a word and the other a byte, which is zero-extended.
        const u32 value = cpu->Regs[c->Rm];
        if (inst_base->op_index == 55) {
            const u32 old = cpu->ReadMemory32(addr);
            cpu->WriteMemory32(addr, value);
            cpu->Regs[c->Rd] = old;
        } else {
            const u32 old = cpu->ReadMemory8(addr);
            cpu->WriteMemory8(addr, static_cast<u8>(value));
            cpu->Regs[c->Rd] = old;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
LDREX_L: {
    REC(media_rec);
    if (COND_PASSED) {
        const u32 addr = cpu->Regs[c->Rn];
        exclusive_monitor *m = cpu->exmonitor();
        core *self = cpu->parent();
        // Loads through the exclusive monitor on behalf of this core, so a later exclusive store
        // can find out whether the reservation still holds. The default case reads 64 bits and
        // puts the low word in Rd and the high word in the next register.
        switch (inst_base->op_index) {
        case 105: cpu->Regs[c->Rd] = m->exclusive_read32(self, addr); break;
        case 109: cpu->Regs[c->Rd] = m->exclusive_read8(self, addr); break;
        case 188: cpu->Regs[c->Rd] = m->exclusive_read16(self, addr); break;
        default: {
            const u64 v = m->exclusive_read64(self, addr);
            cpu->Regs[c->Rd] = static_cast<u32>(v);
            cpu->Regs[(c->Rd + 1) & 15] = static_cast<u32>(v >> 32);
            break;
        }
        }
        if (c->Rd == 15) {
            slot = nullptr;
            goto DISPATCH;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
STREX_L: {
    REC(media_rec);
    if (COND_PASSED) {
        const u32 addr = cpu->Regs[c->Rn];
        exclusive_monitor *m = cpu->exmonitor();
        core *self = cpu->parent();
        const u32 rt = cpu->Regs[c->Rm];
        bool ok;
        switch (inst_base->op_index) {
        case 53: ok = m->exclusive_write32(self, addr, rt); break;
        case 54: ok = m->exclusive_write8(self, addr, static_cast<u8>(rt)); break;
        case 189: ok = m->exclusive_write16(self, addr, static_cast<u16>(rt)); break;
        default: {
            const u32 rt2 = cpu->Regs[(c->Rm + 1) & 15];
            // Puts the two registers in memory order: with rt = 1 and rt2 = 2 the value is
            // 0x0000000200000001, or 0x0000000100000002 for big-endian data.
            const u64 v = cpu->BigEndian() ? (static_cast<u64>(rt) << 32) | rt2 : (static_cast<u64>(rt2) << 32) | rt;
            ok = m->exclusive_write64(self, addr, v);
            break;
        }
        }
        // 0 reports that the store took place and 1 that it failed. Guest retry loops test this
        // value.
        cpu->Regs[c->Rd] = ok ? 0 : 1;
    }
    INC_PC;
    GOTO_NEXT;
}
CLREX_L:
    cpu->exmonitor()->clear_exclusive();
    INC_PC;
    GOTO_NEXT;
PLD_L:
    INC_PC;
    GOTO_NEXT;
// Hints are logged and otherwise do nothing; the core does not wait here.
HINT_L:
    if (COND_PASSED) {
        switch (inst_base->op_index) {
        case 191: LOG_TRACE(cpu_dyncom, "YIELD executed."); break;
        case 192: LOG_TRACE(cpu_dyncom, "WFE executed."); break;
        case 193: LOG_TRACE(cpu_dyncom, "WFI executed."); break;
        default: LOG_TRACE(cpu_dyncom, "SEV executed."); break;
        }
    }
    INC_PC;
    GOTO_NEXT;

    // ---- branches ----
BBL_L: {
    // Each outcome has its own successor slot, so a branch that goes both ways keeps both links.
    // The untaken path goes through DISPATCH too, since the block ends at this record.
    REC(bbl_rec);
    if (COND_PASSED) {
        // The link is taken from R15 before the branch overwrites it.
        if (c->L) {
            cpu->Regs[14] = cpu->Regs[15] + 4;
        }
        cpu->Regs[15] = cpu->Regs[15] + 8 + static_cast<u32>(c->offset);
        slot = &c->taken;
    } else {
        cpu->Regs[15] += 4;
        slot = &c->not_taken;
    }
    goto DISPATCH;
}
BX_L: {
    REC(bx_rec);
    if (COND_PASSED) {
        // Read while TFlag still has its old value, as reading R15 depends on the state.
        const u32 target = reg_read(cpu, c->Rm);
        cpu->TFlag = target & 1;
        cpu->Regs[15] = target & ~1u;
        // One slot for a target that can vary. DISPATCH compares the target each time and links
        // again when it changes, so this pays off while the branch keeps going to one place.
        slot = &c->slot;
        goto DISPATCH;
    }
    INC_PC;
    slot = nullptr;
    goto DISPATCH;
}
BLX_L: {
    REC(blx_rec);
    // Separates the register form from the immediate one, which has no condition and always
    // switches to Thumb.
    if ((c->inst & 0x0FF000F0) == 0x01200030) {
        if (COND_PASSED) {
            // The target is read before the link register is written, so a call through R14 works.
            // The return address uses the size and Thumb bit of the calling state.
            const u32 target = reg_read(cpu, c->target);
            cpu->Regs[14] = (cpu->Regs[15] + ISIZE) | cpu->TFlag;
            cpu->TFlag = target & 1;
            cpu->Regs[15] = target & ~1u;
        } else {
            INC_PC;
        }
    } else {
        // Shifting left by 8 and back by 6 sign-extends the 24-bit field and multiplies it by
        // four. Bit 24 adds a halfword: for 0xFB000001 the offset is 4 and the target is the
        // instruction's address + 8 + 4 + 2.
        const s32 off = static_cast<s32>(c->inst << 8) >> 6;
        cpu->Regs[14] = cpu->Regs[15] + 4;
        cpu->TFlag = 1;
        cpu->Regs[15] = cpu->Regs[15] + 8 + static_cast<u32>(off) + (((c->inst >> 24) & 1) << 1);
    }
    slot = nullptr;
    goto DISPATCH;
}
B_2_THUMB_L: {
    REC(b_2_thumb_rec);
    cpu->Regs[15] = cpu->Regs[15] + 4 + static_cast<u32>(c->offset);
    slot = &c->slot;
    goto DISPATCH;
}
B_COND_THUMB_L: {
    REC(b_cond_thumb_rec);
    // Uses the condition kept in the branch's own component and not the one in the record header.
    if (CondPassed(cpu, c->cond)) {
        cpu->Regs[15] = cpu->Regs[15] + 4 + static_cast<u32>(c->offset);
        slot = &c->taken;
    } else {
        cpu->Regs[15] += 2;
        slot = &c->not_taken;
    }
    goto DISPATCH;
}
// First half of a two-part Thumb call. It leaves the partial target in R14 for the second half, so
// the run may stop between the two without losing anything.
BL_1_THUMB_L: {
    REC(bl_1_thumb_rec);
    cpu->Regs[14] = cpu->Regs[15] + 4 + static_cast<u32>(c->offset);
    cpu->Regs[15] += 2;
    GOTO_NEXT;
}
BL_2_THUMB_L: {
    REC(bl_2_thumb_rec);
    // The target must be formed before R14 receives the return address, which has bit 0 set so
    // that returning stays in Thumb state.
    const u32 target = cpu->Regs[14] + c->offset;
    cpu->Regs[14] = (cpu->Regs[15] + 2) | 1;
    cpu->Regs[15] = target;
    slot = &c->slot;
    goto DISPATCH;
}
BLX_1_THUMB_L: {
    REC(blx_1_thumb_rec);
    // Switches to ARM state, so the target is aligned to a word.
    const u32 target = (cpu->Regs[14] + c->offset) & ~3u;
    cpu->Regs[14] = (cpu->Regs[15] + 2) | 1;
    cpu->TFlag = 0;
    cpu->Regs[15] = target;
    slot = nullptr;
    goto DISPATCH;
}

    // ---- status and system ----
MRS_L: {
    REC(mrs_rec);
    if (COND_PASSED) {
        if (c->R) {
            cpu->Regs[c->Rd] = cpu->CurrentSpsr;
        } else {
            // Cpsr is out of date for the separately held flags until they are flushed.
            cpu->FlushFlags();
            cpu->Regs[c->Rd] = cpu->Cpsr;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
MSR_L: {
    REC(msr_rec);
    if (COND_PASSED) {
        const u32 w = c->inst;
        u32 operand;
        if (w & (1u << 25)) {
            const u32 rot = ((w >> 8) & 15) * 2;
            operand = ror(w & 0xFF, rot);
        } else {
            operand = cpu->Regs[w & 15];
        }
        u32 mask = 0;
        // Each bit of field_mask opens one byte of the register: 1001 binary gives 0xFF0000FF.
        for (u32 i = 0; i < 4; i++) {
            if ((c->field_mask >> i) & 1) {
                mask |= 0xFFu << (8 * i);
            }
        }
        if (!c->R) {
            bool apply = true;
            if (cpu->Mode == USER32MODE) {
                // User mode may change bits 31-27, the GE bits and bit 9, the one SETEND_L writes.
                // Interrupt masks and mode bits keep their values.
                mask &= 0xF80F0200;
            } else if (operand & ((1u << 24) | (1u << 5))) {
                LOG_DEBUG(cpu_dyncom, "inst is {:x}", w);
                apply = false;
            } else {
                mask &= 0xF80F03DF;
            }
            if (apply) {
                // The flush brings Cpsr up to date before the masked merge; otherwise flags
                // outside the mask would return to old values. LoadFlags then picks up those that
                // were written.
                cpu->FlushFlags();
                cpu->Cpsr = (operand & mask) | (cpu->Cpsr & ~mask);
                cpu->ChangePrivilegeMode(cpu->Cpsr & 0x1F);
                cpu->LoadFlags();
            }
        } else if (cpu->Mode != USER32MODE && cpu->Mode != SYSTEM32MODE) {
            const u32 m = mask & ~0x06F0FC00u;
            cpu->CurrentSpsr = (cpu->CurrentSpsr & ~m) | (operand & m);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
CPS_L: {
    REC(cps_rec);
    // Ignored in user mode. imod1 says that the interrupt mask bits change, and imod0 whether the
    // named ones are set or cleared. No flush is needed, as N, Z, C and V live outside Cpsr during
    // the run.
    if (cpu->Mode != USER32MODE) {
        if (c->imod1) {
            const u32 bitsv = (c->A << 8) | (c->I << 7) | (c->F << 6);
            if (c->imod0) {
                cpu->Cpsr |= bitsv;
            } else {
                cpu->Cpsr &= ~bitsv;
            }
        }
        if (c->mmod) {
            cpu->Cpsr = (cpu->Cpsr & ~0x1Fu) | c->mode;
            cpu->ChangePrivilegeMode(c->mode);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
SETEND_L: {
    REC(setend_rec);
    if (c->big) {
        cpu->Cpsr |= 1u << 9;
    } else {
        cpu->Cpsr &= ~(1u << 9);
    }
    LOG_WARN(cpu_dyncom, "SETEND {} executed", c->big ? "BE" : "LE");
    INC_PC;
    GOTO_NEXT;
}
SRS_L: {
    REC(ldst_rec);
    u32 addr;
    ADDRESS(c, addr);
    cpu->WriteMemory32(addr, cpu->Regs[14]);
    cpu->WriteMemory32(addr + 4, cpu->CurrentSpsr);
    INC_PC;
    GOTO_NEXT;
}
RFE_L: {
    REC(ldst_rec);
    u32 addr;
    ADDRESS(c, addr);
    const u32 new_cpsr = cpu->ReadMemory32(addr);
    const u32 new_pc = cpu->ReadMemory32(addr + 4);
    cpu->Cpsr = new_cpsr;
    cpu->ChangePrivilegeMode(new_cpsr & 0x1F);
    cpu->LoadFlags();
    cpu->Regs[15] = new_pc;
    slot = nullptr;
    goto DISPATCH;
}
SWI_L: {
    REC(swi_rec);
    // R15 advances before the call, so the handler sees the return address and any move it makes
    // shows up as a difference from advanced.
    INC_PC;
    if (COND_PASSED) {
        const u32 advanced = cpu->Regs[15];
        const u32 generation = cpu->CacheGeneration;
        cpu->FlushFlags();
        cpu->RaiseSystemCall(c->num);
        cpu->exmonitor()->clear_exclusive();
        cpu->LoadFlags();
        // A handler that moved the thread, or dropped the translated code, resumes at dispatch.
        if (cpu->Regs[15] != advanced || generation != cpu->CacheGeneration) {
            slot = nullptr;
            goto DISPATCH;
        }
    }
    GOTO_NEXT;
}
BKPT_L: {
    REC(bkpt_rec);
    if (COND_PASSED) {
        LOG_DEBUG(cpu_dyncom, "Breakpoint instruction hit. Immediate: {:#010X}", static_cast<u32>(c->imm));
        // Unlike SWI_L, R15 stays on the breakpoint while the exception is handled and advances
        // afterwards only if the handler did not move it.
        const u32 pc = cpu->Regs[15];
        const u32 generation = cpu->CacheGeneration;
        cpu->FlushFlags();
        cpu->RaiseException(3, pc);
        cpu->LoadFlags();
        // A handler that sets the budget to zero stops the run here, with R15 still at the
        // breakpoint. The flags were reloaded just before, so END writes back the handler's
        // values.
        if (budget() == 0) {
            goto END;
        }
        if (cpu->Regs[15] != pc || generation != cpu->CacheGeneration) {
            slot = nullptr;
            goto DISPATCH;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
MRC_L: {
    REC(cp_reg_rec);
    if (COND_PASSED && c->cp_num == 15) {
        const u32 v = cpu->ReadCP15Register(c->crn, c->opcode_1, c->crm, c->opcode_2);
        // 15 as the destination puts the top four bits of the value into N, Z, C and V.
        // Coprocessors other than 15 are passed over.
        if (c->Rd == 15) {
            cpu->NFlag = v >> 31;
            cpu->ZFlag = (v >> 30) & 1;
            cpu->CFlag = (v >> 29) & 1;
            cpu->VFlag = (v >> 28) & 1;
        } else {
            cpu->Regs[c->Rd] = v;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
MCR_L: {
    REC(cp_reg_rec);
    if (COND_PASSED) {
        if (c->Rd == 15) {
            LOG_DEBUG(cpu_dyncom, "inst is {:x}", c->inst);
        } else if (c->cp_num == 15) {
            cpu->WriteCP15Register(cpu->Regs[c->Rd], c->crn, c->opcode_1, c->crm, c->opcode_2);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
MCRR_L: {
    REC(mcrr_rec);
    if (COND_PASSED) {
        // Both directions are logged and change no register.
        if (inst_base->op_index == 128) {
            LOG_ERROR(cpu_dyncom, "MCRR executed | Coprocessor: {}, CRm {}, opc1: {}, Rt: {}, Rt2: {}", c->cp_num,
                c->crm, c->opcode_1, c->rt, c->rt2);
        } else {
            LOG_ERROR(cpu_dyncom, "MRRC executed | Coprocessor: {}, CRm {}, opc1: {}, Rt: {}, Rt2: {}", c->cp_num,
                c->crm, c->opcode_1, c->rt, c->rt2);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
CDP_L: {
    // If the condition passes, this is raised as exception 4 at the instruction itself, and EXIT
    // follows because the flags are already flushed.
    if (COND_PASSED) {
        cpu->FlushFlags();
        cpu->RaiseException(4, cpu->Regs[15]);
        goto EXIT;
    }
    INC_PC;
    GOTO_NEXT;
}

    // ---- VFP ----
VFP_DP: {
    REC(vfp_dp_rec);
    if (COND_PASSED) {
        const u32 fpscr = cpu->VfpSys[VFP_FPSCR];
        // The routine returns exception bits. VFP_NO_OPERATION means it did not recognise the
        // instruction, which becomes exception 4. Other nonzero values go to vfp_raise_exceptions
        // with the FPSCR value from before the operation.
        const u32 ex = c->dp_operation ? vfp_double_cpdo(vfp_view(cpu), c->instr, fpscr)
                                       : vfp_single_cpdo(vfp_view(cpu), c->instr, fpscr);
        if (ex == VFP_NO_OPERATION) {
            cpu->FlushFlags();
            cpu->RaiseException(4, cpu->Regs[15]);
            goto EXIT;
        }
        if (ex != 0) {
            vfp_raise_exceptions(vfp_view(cpu), ex, c->instr, fpscr);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
VMOVI_L:
VMOVR_L:
    goto VFP_DP;
VMOVBRS_L: {
    REC(vmov_core_single_rec);
    if (COND_PASSED) {
        VMOVBRS(vfp_view(cpu), c->to_arm, c->t, c->n, &cpu->Regs[c->t]);
    }
    INC_PC;
    GOTO_NEXT;
}
VMOVBRRSS_L: {
    REC(vmov_two_core_rec);
    if (COND_PASSED) {
        VMOVBRRSS(vfp_view(cpu), c->to_arm, c->t, c->t2, c->m, &cpu->Regs[c->t], &cpu->Regs[c->t2]);
    }
    INC_PC;
    GOTO_NEXT;
}
VMOVBRRD_L: {
    REC(vmov_two_core_rec);
    if (COND_PASSED) {
        VMOVBRRD(vfp_view(cpu), c->to_arm, c->t, c->t2, c->m, &cpu->Regs[c->t], &cpu->Regs[c->t2]);
    }
    INC_PC;
    GOTO_NEXT;
}
VMOVBRC_L: {
    REC(vmov_scalar_rec);
    if (COND_PASSED) {
        // ExtRegs holds 32-bit words, so double register d takes words 2d and 2d + 1 and index
        // picks one of them: d = 3 with index 1 is word 7.
        cpu->ExtRegs[(c->index + 2 * c->d) & 63] = cpu->Regs[c->t];
    }
    INC_PC;
    GOTO_NEXT;
}
VMOVBCR_L: {
    REC(vmov_scalar_rec);
    if (COND_PASSED) {
        cpu->Regs[c->t] = cpu->ExtRegs[(c->index + 2 * c->d) & 63];
    }
    INC_PC;
    GOTO_NEXT;
}
VMSR_L: {
    REC(vfp_sysreg_rec);
    if (COND_PASSED) {
        const u32 v = cpu->Regs[c->Rt];
        // Register 1, the FPSCR, can be written in any mode; the other three are ignored in user
        // mode.
        if (c->reg == 1) {
            cpu->VfpSys[VFP_FPSCR] = v;
        } else if (cpu->Mode != USER32MODE) {
            switch (c->reg) {
            case 8: cpu->VfpSys[VFP_FPEXC] = v; break;
            case 9: cpu->VfpSys[VFP_FPINST] = v; break;
            case 10: cpu->VfpSys[VFP_FPINST2] = v; break;
            default: break;
            }
        }
    }
    INC_PC;
    GOTO_NEXT;
}
VMRS_L: {
    REC(vfp_sysreg_rec);
    if (COND_PASSED) {
        const bool priv = cpu->Mode != USER32MODE;
        switch (c->reg) {
        case 0: cpu->Regs[c->Rt] = cpu->VfpSys[VFP_FPSID]; break;
        case 1:
            // 15 as the destination copies the floating-point compare flags into N, Z, C and V, so
            // ordinary conditions can test them. R15 itself is not written.
            if (c->Rt == 15) {
                const u32 f = cpu->VfpSys[VFP_FPSCR];
                cpu->NFlag = f >> 31;
                cpu->ZFlag = (f >> 30) & 1;
                cpu->CFlag = (f >> 29) & 1;
                cpu->VFlag = (f >> 28) & 1;
            } else {
                cpu->Regs[c->Rt] = cpu->VfpSys[VFP_FPSCR];
            }
            break;
        case 6: cpu->Regs[c->Rt] = cpu->VfpSys[VFP_MVFR1]; break;
        case 7: cpu->Regs[c->Rt] = cpu->VfpSys[VFP_MVFR0]; break;
        // Registers 8 to 10 are readable outside user mode only; otherwise Rt keeps its value.
        case 8: if (priv) cpu->Regs[c->Rt] = cpu->VfpSys[VFP_FPEXC]; break;
        case 9: if (priv) cpu->Regs[c->Rt] = cpu->VfpSys[VFP_FPINST]; break;
        case 10: if (priv) cpu->Regs[c->Rt] = cpu->VfpSys[VFP_FPINST2]; break;
        default: break;
        }
    }
    INC_PC;
    GOTO_NEXT;
}
// The word at the lower address is the low half of the register, or the high half for big-endian
// data. Both reads finish before the register changes, and the mask keeps idx even and at most 62,
// so idx + 1 stays in range.
#define VFP_LOAD_DOUBLE(addr, d)                                                                                      \
    do {                                                                                                              \
        const u32 w0 = cpu->ReadMemory32(addr), w1 = cpu->ReadMemory32((addr) + 4);                                  \
        const u32 idx = ((d) * 2) & 63;                                                                               \
        cpu->ExtRegs[idx] = cpu->BigEndian() ? w1 : w0;                                                               \
        cpu->ExtRegs[idx + 1] = cpu->BigEndian() ? w0 : w1;                                                           \
    } while (0)
// The mirror of the load: it chooses which half goes first, so a value stored and loaded with the
// same byte order comes back unchanged.
#define VFP_STORE_DOUBLE(addr, d)                                                                                     \
    do {                                                                                                              \
        const u32 idx = ((d) * 2) & 63;                                                                               \
        const u32 lo = cpu->ExtRegs[idx], hi = cpu->ExtRegs[idx + 1];                                                 \
        cpu->WriteMemory32(addr, cpu->BigEndian() ? hi : lo);                                                         \
        cpu->WriteMemory32((addr) + 4, cpu->BigEndian() ? lo : hi);                                                   \
    } while (0)
VSTR_L:
VLDR_L: {
    REC(vfp_ldst_rec);
    if (COND_PASSED) {
        // A PC-relative address starts from the word-aligned instruction address plus 8.
        const u32 base = c->n == 15 ? (cpu->Regs[15] & ~3u) + 8 : cpu->Regs[c->n];
        const u32 addr = c->add ? base + c->imm32 : base - c->imm32;
        const bool load = inst_base->op_index == 30;
        if (c->single) {
            if (load) {
                cpu->ExtRegs[c->d & 63] = cpu->ReadMemory32(addr);
            } else {
                cpu->WriteMemory32(addr, cpu->ExtRegs[c->d & 63]);
            }
        } else if (load) {
            VFP_LOAD_DOUBLE(addr, c->d);
        } else {
            VFP_STORE_DOUBLE(addr, c->d);
        }
    }
    INC_PC;
    GOTO_NEXT;
}
VPUSH_L:
VPOP_L: {
    REC(vfp_pushpop_rec);
    if (COND_PASSED) {
        const bool load = inst_base->op_index == 29;
        // A push begins at the lowered address and still works upwards, so the first register ends
        // at the lowest address, where a pop starts.
        u32 addr = load ? cpu->Regs[13] : cpu->Regs[13] - c->imm32;
        for (u32 i = 0; i < c->regs; i++) {
            if (c->single) {
                if (load) {
                    cpu->ExtRegs[(c->d + i) & 63] = cpu->ReadMemory32(addr);
                } else {
                    cpu->WriteMemory32(addr, cpu->ExtRegs[(c->d + i) & 63]);
                }
                addr += 4;
            } else {
                if (load) {
                    VFP_LOAD_DOUBLE(addr, c->d + i);
                } else {
                    VFP_STORE_DOUBLE(addr, c->d + i);
                }
                addr += 8;
            }
        }
        // R13 moves after the last transfer, by imm32, which must equal the total size of the
        // registers transferred.
        cpu->Regs[13] = load ? cpu->Regs[13] + c->imm32 : cpu->Regs[13] - c->imm32;
    }
    INC_PC;
    GOTO_NEXT;
}
VSTM_L:
VLDM_L: {
    REC(vfp_ldstm_rec);
    if (COND_PASSED) {
        const bool load = inst_base->op_index == 31;
        const u32 base = c->n == 15 ? cpu->Regs[15] + 8 : cpu->Regs[c->n];
        // The decrementing form also transfers upwards, starting imm32 bytes below the base.
        u32 addr = c->add ? base : base - c->imm32;
        for (u32 i = 0; i < c->regs; i++) {
            if (c->single) {
                if (load) {
                    cpu->ExtRegs[(c->d + i) & 63] = cpu->ReadMemory32(addr);
                } else {
                    cpu->WriteMemory32(addr, cpu->ExtRegs[(c->d + i) & 63]);
                }
                addr += 4;
            } else {
                if (load) {
                    VFP_LOAD_DOUBLE(addr, c->d + i);
                } else {
                    VFP_STORE_DOUBLE(addr, c->d + i);
                }
                addr += 8;
            }
        }
        if (c->wback) {
            // Computed from the base saved before the transfers, so addr being advanced does not
            // matter.
            cpu->Regs[c->n] = c->add ? base + c->imm32 : base - c->imm32;
        }
    }
    INC_PC;
    GOTO_NEXT;
}

    // ---- loop records ----
LOOP_ACCEL_L: {
    // Runs many iterations of a recognised load and store loop directly on host memory. Whatever
    // it cannot do it leaves to the ordinary records that follow, so stopping early, or doing
    // nothing, is always allowed. Regs[15] is not advanced here, so the record jumped to at the
    // end must belong to the same guest address.
    const loop_accel_inst &a = *inst_base->component<loop_accel_inst>();
    const u32 counter = cpu->Regs[a.counter];
    if (!cpu->BigEndian() && counter >= 2) {
        const u64 b = budget();
        const u64 remaining = b > executed ? b - executed : 0;
        // Leaves at least one iteration to the ordinary records, which then handle the loop's
        // exit. The budget part rounds up, so at least one iteration is tried; the budget test
        // below ends the run if that passes the limit.
        u64 n = std::min<u64>(counter - 1, remaining / a.per_iteration + 1);
        const u32 page_size = static_cast<u32>(cpu->TlbRef->page_mask) + 1;
        u32 load_addr = a.has_load ? cpu->Regs[a.load_base] + static_cast<u32>(a.load_offset) : 0;
        u32 store_addr = cpu->Regs[a.store_base] + static_cast<u32>(a.store_offset);
        // Values that stay the same in all iterations are worked out once. The array has four
        // places, so store_count must not exceed 4, and a register used for kind 2 must not change
        // inside the loop.
        u32 fixed[4];
        for (u32 i = 0; i < a.store_count; i++) {
            const accel_store &st = a.stores[i];
            fixed[i] = st.value_kind == 2 ? cpu->Regs[st.value_reg] + static_cast<u32>(st.constant)
                                          : static_cast<u32>(st.constant);
        }
        u64 done = 0;
        while (done < n) {
            // One page pair at a time, so no host access leaves a page.
            u64 chunk = n - done;
            u8 *src = nullptr;
            if (a.has_load) {
                const u32 off = load_addr & (page_size - 1);
                // An access that crosses a page, or a page with no host memory to read, ends the
                // bulk part. Iterations already done are still accounted for below.
                if (off + a.load_width > page_size || !(src = cpu->LookupRead(load_addr))) {
                    break;
                }
                // Counts the iterations whose access starts and ends in this page. With 4096-byte
                // pages, offset 4088, width 4 and stride 4 that is (4096 - 4088 - 4) / 4 + 1 = 2.
                // The stride must not be zero, and addresses are taken to move upwards.
                chunk = std::min<u64>(chunk, (page_size - off - a.load_width) / a.load_stride + 1);
            }
            const u32 soff = store_addr & (page_size - 1);
            u8 *dst;
            if (soff + a.store_span > page_size || !(dst = cpu->LookupWrite(store_addr))) {
                break;
            }
            // store_span covers all the stores of one iteration together, so a single check is
            // enough for the group.
            chunk = std::min<u64>(chunk, (page_size - soff - a.store_span) / a.store_stride + 1);
            for (u64 k = 0; k < chunk; k++) {
                // Starts at zero so that a narrower load leaves the upper bytes clear; the
                // transforms work on the whole word.
                u32 loaded = 0;
                if (a.has_load) {
                    std::memcpy(&loaded, src, a.load_width);
                    src += a.load_stride;
                }
                // Stores follow the load within each iteration, so when source and destination
                // overlap a later load sees earlier stores, as in the guest loop.
                for (u32 i = 0; i < a.store_count; i++) {
                    const accel_store &st = a.stores[i];
                    u32 v = fixed[i];
                    if (st.value_kind == 1) {
                        v = loaded;
                        for (u32 t = 0; t < st.transform_count; t++) {
                            v = apply_accel_transform(v, st.transforms[t]);
                        }
                    }
                    // dst stands for the address at store_offset, so the other stores are placed
                    // relative to it. The low st.width bytes of v are written.
                    std::memcpy(dst + (st.offset - a.store_offset), &v, st.width);
                }
                dst += a.store_stride;
            }
            done += chunk;
            load_addr += static_cast<u32>(chunk * static_cast<u64>(a.load_stride));
            store_addr += static_cast<u32>(chunk * static_cast<u64>(a.store_stride));
        }
        if (done) {
            for (u32 i = 0; i < a.update_count; i++) {
                // Moves the loop's registers forward in one step. A counter of 10 with a delta of
                // -1 and nine iterations done ends at 1.
                cpu->Regs[a.updates[i].reg] += static_cast<u32>(static_cast<s64>(a.updates[i].delta) * static_cast<s64>(done));
            }
            executed += static_cast<unsigned>(done * a.per_iteration);
        }
    }
    // pad_ is the distance in records to the one that runs next, covered in two steps around the
    // budget test.
    inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + (inst_base->pad_ - 1) * record_stride);
    if (budget() <= executed) {
        goto END;
    }
    inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);
    executed++;
    goto *ops[inst_base->op_index];
}
COUNTED_L: {
    // Runs an upward-counting Thumb loop from a short list of decoded operations, with memory
    // reached through pointers checked beforehand. All checks come before the first operation, so
    // a refusal leaves registers and memory untouched for the ordinary records.
    const thumb_counted_loop &L = *inst_base->component<thumb_counted_loop>();
    executed--; // the record itself does not count
    const u64 b = budget();
    // The budget may have been lowered meanwhile; without this test the subtraction below would
    // wrap to a huge number.
    if (b > executed) {
        const u64 remaining = b - executed;
        const s32 span = static_cast<s32>(cpu->Regs[L.limit] - cpu->Regs[L.counter]);
        // Leaves the last iteration to the ordinary records and stays within the budget. With
        // counter 0, limit 100, 250 instructions left and 5 per iteration, n is min(99, 50) = 50.
        u64 n = span >= 2 ? std::min<u64>(static_cast<u64>(span) - 1, remaining / L.per_iteration) : 0;
        bool refuse = span < 2 || remaining < 2u * L.per_iteration || cpu->BigEndian();
        // Holds one host pointer per memory slot, so slot_count must not exceed 8.
        u8 *host[8];
        const u32 mask = static_cast<u32>(cpu->TlbRef->page_mask);
        for (u32 i = 0; i < L.slot_count && !refuse; i++) {
            const auto &sl = L.slots[i];
            // A base of 15 marks a fixed address, held entirely in the offset; such a slot does
            // not move between iterations.
            const u32 addr = sl.base == 15 ? static_cast<u32>(sl.offset) : cpu->Regs[sl.base] + static_cast<u32>(sl.offset);
            const u32 off = addr & mask;
            const tlb_entry &e = cpu->TlbRef->entries[(addr >> cpu->TlbRef->page_bits) & (dyncom_tlb_entries - 1)];
            const u32 pg = addr & ~mask;
            // Each slot must be word-aligned and already in the TLB with the right kind of access.
            // Nothing is looked up further here, so an absent page just means the ordinary records
            // run and may bring it in.
            if ((addr & 3) || off > mask - 3 || !e.host_base || (sl.is_store ? e.write_tag : e.read_tag) != pg) {
                refuse = true;
                break;
            }
            host[i] = e.host_base + off;
            const u32 st = sl.base == 15 ? 0 : L.strides[sl.base];
            if (st) {
                if (st % 4) {
                    refuse = true;
                    break;
                }
                // Cuts n so that the slot stays in its page: with mask 0xFFF, offset 0xFF0 and
                // stride 4 it allows (0xFFC - 0xFF0) / 4 + 1 = 4. A downward stride is huge as an
                // unsigned value, limits n to 1 and so prevents the bulk run.
                n = std::min<u64>(n, (mask - 3 - off) / st + 1);
            }
        }
        if (!refuse && n >= 2) {
            u32 *R = cpu->Regs;
            for (u64 it = 0; it < n; it++) {
                for (u32 k = 0; k < L.op_count; k++) {
                    // The operations update the guest registers directly, the counter and the
                    // bases included. Slot addresses come from the iteration number and not from
                    // those registers, so the recorded strides must match what the operations add
                    // to each base.
                    const auto &o = L.ops[k];
                    switch (o.op) {
                    case 0: R[o.dest] = R[o.operand]; break;
                    case 1: R[o.dest] = o.operand; break;
                    case 2: R[o.dest] = R[o.src] + R[o.operand]; break;
                    case 3: R[o.dest] = R[o.src] + o.operand; break;
                    case 4: R[o.dest] = R[o.src] - R[o.operand]; break;
                    case 5: R[o.dest] = R[o.src] * R[o.operand]; break;
                    case 6: R[o.dest] = R[o.src] & R[o.operand]; break;
                    case 7: R[o.dest] = R[o.src] | R[o.operand]; break;
                    case 8: R[o.dest] = R[o.src] ^ R[o.operand]; break;
                    // Counts above 31 are undefined for a host shift, so they give 0 here; the
                    // arithmetic shift below is held at 31 and fills with the sign.
                    case 9: R[o.dest] = o.operand > 31 ? 0 : R[o.src] << o.operand; break;
                    case 10: R[o.dest] = o.operand > 31 ? 0 : R[o.src] >> o.operand; break;
                    case 11: R[o.dest] = static_cast<u32>(static_cast<s32>(R[o.src]) >> std::min<u32>(o.operand, 31)); break;
                    case 12: {
                        const auto &sl = L.slots[o.src];
                        const u32 st = sl.base == 15 ? 0 : L.strides[sl.base];
                        std::memcpy(&R[o.dest], host[o.src] + it * st, 4);
                        break;
                    }
                    // For a store, dest names the register being written out and src the slot, the
                    // same layout as for a load.
                    case 13: {
                        const auto &sl = L.slots[o.src];
                        const u32 st = sl.base == 15 ? 0 : L.strides[sl.base];
                        std::memcpy(host[o.src] + it * st, &R[o.dest], 4);
                        break;
                    }
                    default: break;
                    }
                }
            }
            // The operations above set no flags, so this final compare of counter with limit
            // leaves them as the loop's own compare would, ready for what runs next.
            add_with_carry(cpu, R[L.counter], ~R[L.limit], 1, true);
            executed += static_cast<unsigned>(n * L.per_iteration);
        }
    }
    inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + (inst_base->pad_ - 1) * record_stride);
    if (budget() <= executed) {
        goto END;
    }
    inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);
    // Counts the record entered next, making up for the decrement at the top.
    executed++;
    goto *ops[inst_base->op_index];
}


    // ---- specialised Thumb records ----
    // Each behaves as the general record of the same instruction; none is
    // conditional or ends a block, so the next record follows directly.
#define T_REC const thumb_rec *t = inst_base->component<thumb_rec>()
// Shorter than GOTO_NEXT: the size is always two bytes and the record's flow is not tested, so it
// must not be used by a record that ends a block.
#define T_NEXT                                                                                                        \
    do {                                                                                                              \
        cpu->Regs[15] += 2;                                                                                           \
        inst_base = reinterpret_cast<arm_inst *>(reinterpret_cast<u8 *>(inst_base) + record_stride);                  \
        if (budget() <= executed) {                                                                                   \
            goto END;                                                                                                 \
        }                                                                                                             \
        executed++;                                                                                                   \
        goto *ops[inst_base->op_index];                                                                               \
    } while (0)
// Evaluates its argument twice, so pass a plain variable.
#define T_NZ(r)                                                                                                       \
    do {                                                                                                              \
        cpu->NFlag = (r) >> 31;                                                                                       \
        cpu->ZFlag = (r) == 0;                                                                                        \
    } while (0)
// For results that set N and Z and keep C and V. The expression is evaluated in full before Rd is
// written, so it may use Rd as a source.
#define T_ALU(label, expr)                                                                                            \
    label: {                                                                                                          \
        T_REC;                                                                                                        \
        u32 *const R = cpu->Regs;                                                                                     \
        const u32 r = (expr);                                                                                         \
        R[t->d] = r;                                                                                                  \
        T_NZ(r);                                                                                                      \
        T_NEXT;                                                                                                       \
    }
// For results that set all four flags. Passing store as false makes a compare out of the same
// body. A cin of CFlag is read as an argument, before add_with_carry replaces it.
#define T_ARITH(label, a, b, cin, store)                                                                              \
    label: {                                                                                                          \
        T_REC;                                                                                                        \
        u32 *const R = cpu->Regs;                                                                                     \
        const u32 r = add_with_carry(cpu, (a), (b), (cin), true);                                                     \
        if (store) {                                                                                                  \
            R[t->d] = r;                                                                                              \
        }                                                                                                             \
        T_NEXT;                                                                                                       \
    }

T_LSL_IMM: {
    T_REC;
    const u32 v = cpu->Regs[t->m];
    const u32 r = v << t->imm;
    // Needs a count from 1 to 31, since zero would shift by 32 here. A shift by zero keeps the
    // carry, which is what T_MOVS_REG does.
    cpu->CFlag = (v >> (32 - t->imm)) & 1;
    cpu->Regs[t->d] = r;
    T_NZ(r);
    T_NEXT;
}
T_LSR_IMM: {
    T_REC;
    const u32 v = cpu->Regs[t->m];
    // The count may be 32. Widening to 64 bits makes that shift defined and gives 0, while the
    // carry becomes bit 31. A count of zero would break the carry line below.
    const u32 r = static_cast<u32>(static_cast<u64>(v) >> t->imm);
    cpu->CFlag = (v >> (t->imm - 1)) & 1;
    cpu->Regs[t->d] = r;
    T_NZ(r);
    T_NEXT;
}
T_ASR_IMM: {
    T_REC;
    const u32 v = cpu->Regs[t->m];
    // For a count of 32, shifting by 31 gives the same sign-filled word.
    const u32 r = static_cast<u32>(static_cast<s32>(v) >> std::min<u32>(t->imm, 31));
    cpu->CFlag = (v >> (t->imm - 1)) & 1;
    cpu->Regs[t->d] = r;
    T_NZ(r);
    T_NEXT;
}
// Subtractions pass the complement and a carry in of 1, or the current C where a borrow continues.
// T_NEG is 0 + ~m + 1: for m = 0 the sum is 0x100000000, so the result is 0 with Z and C set. The
// compares use the same sums without storing them.
T_ALU(T_MOVS_REG, R[t->m])
T_ARITH(T_ADD_REG, R[t->n], R[t->m], 0, true)
T_ARITH(T_SUB_REG, R[t->n], ~R[t->m], 1, true)
T_ARITH(T_ADD_IMM, R[t->n], t->imm, 0, true)
T_ARITH(T_SUB_IMM, R[t->n], ~t->imm, 1, true)
T_ALU(T_MOV_IMM, t->imm)
T_ARITH(T_CMP_IMM, R[t->n], ~t->imm, 1, false)
T_ALU(T_AND, R[t->n] & R[t->m])
T_ALU(T_EOR, R[t->n] ^ R[t->m])
T_ALU(T_ORR, R[t->n] | R[t->m])
T_ALU(T_BIC, R[t->n] & ~R[t->m])
T_ALU(T_MVN, ~R[t->m])
T_ALU(T_MUL, R[t->m] * R[t->n])
T_ARITH(T_ADC, R[t->n], R[t->m], cpu->CFlag, true)
T_ARITH(T_SBC, R[t->n], ~R[t->m], cpu->CFlag, true)
T_ARITH(T_NEG, 0, ~R[t->m], 1, true)
T_ARITH(T_CMP_REG, R[t->n], ~R[t->m], 1, false)
T_ARITH(T_CMN, R[t->n], R[t->m], 0, false)
T_TST: {
    T_REC;
    // Neither C nor V changes, and the result is dropped.
    const u32 r = cpu->Regs[t->n] & cpu->Regs[t->m];
    T_NZ(r);
    T_NEXT;
}
T_LSL_REG:
T_LSR_REG:
T_ASR_REG:
T_ROR_REG: {
    // By the low byte of Rs, as the general shifter does it.
    T_REC;
    const u32 v = cpu->Regs[t->n];
    const u32 n = cpu->Regs[t->m] & 0xFF;
    u32 r = v;
    // A count of zero keeps the value and the carry, but N and Z are still set from the value.
    if (n != 0) {
        switch (inst_base->op_index) {
        case op_t_lsl_reg:
            // Counts reach 255. At 32 the last bit out is bit 0 and the result is 0; above 32 the
            // carry is 0 as well. The right shift mirrors this with bit 31.
            cpu->CFlag = n < 32 ? (v >> (32 - n)) & 1 : (n == 32 ? v & 1 : 0);
            r = n < 32 ? v << n : 0;
            break;
        case op_t_lsr_reg:
            cpu->CFlag = n < 32 ? (v >> (n - 1)) & 1 : (n == 32 ? v >> 31 : 0);
            r = n < 32 ? v >> n : 0;
            break;
        case op_t_asr_reg:
            // From 32 upwards both the result and the carry are copies of the sign bit.
            cpu->CFlag = n < 32 ? (v >> (n - 1)) & 1 : v >> 31;
            r = static_cast<u32>(static_cast<s32>(v) >> std::min<u32>(n, 31));
            break;
        default: {
            // The rotation repeats every 32: a count of 40 acts as 8. A nonzero multiple of 32
            // leaves the value alone but still copies bit 31 to the carry.
            const u32 k = n & 31;
            cpu->CFlag = k ? (v >> (k - 1)) & 1 : v >> 31;
            r = ror(v, k);
            break;
        }
        }
    }
    cpu->Regs[t->d] = r;
    T_NZ(r);
    T_NEXT;
}
// The four records ending in _NF leave the flags as they are, so a compare before them still
// decides a branch after them.
T_ADD_NF: {
    T_REC;
    cpu->Regs[t->d] = cpu->Regs[t->n] + cpu->Regs[t->m];
    T_NEXT;
}
T_ADDI_NF: {
    T_REC;
    cpu->Regs[t->d] = cpu->Regs[t->n] + t->imm;
    T_NEXT;
}
T_MOV_NF: {
    T_REC;
    cpu->Regs[t->d] = cpu->Regs[t->m];
    T_NEXT;
}
T_SET_NF: {
    T_REC;
    cpu->Regs[t->d] = t->imm;
    T_NEXT;
}

    // Loads and stores: the same accessors in the same order as the general
    // records, so a fault is raised at the same point with the same state.
#define T_ADDR_REG (cpu->Regs[t->n] + cpu->Regs[t->m])
#define T_ADDR_IMM (cpu->Regs[t->n] + t->imm)
// The read argument is an expression that uses the macro's local a as its address. The address is
// formed before Rd is written, so Rd may be the base.
#define T_LOAD(label, addr, read)                                                                                     \
    label: {                                                                                                          \
        T_REC;                                                                                                        \
        const u32 a = (addr);                                                                                         \
        cpu->Regs[t->d] = (read);                                                                                     \
        T_NEXT;                                                                                                       \
    }
// The write argument uses the locals a and v. The value is read before the address is formed.
#define T_STORE(label, addr, write)                                                                                   \
    label: {                                                                                                          \
        T_REC;                                                                                                        \
        const u32 v = cpu->Regs[t->d];                                                                                \
        const u32 a = (addr);                                                                                         \
        write;                                                                                                        \
        T_NEXT;                                                                                                       \
    }
// Word transfers use the inline TLB path; bytes and halfwords call the accessors, with sign
// extension added around the call where needed. T_LDR_ABS takes its whole address from imm, so R15
// is not read at run time.
T_LOAD(T_LDR_REG, T_ADDR_REG, read_word(cpu, a))
T_LOAD(T_LDRH_REG, T_ADDR_REG, cpu->ReadMemory16(a))
T_LOAD(T_LDRB_REG, T_ADDR_REG, cpu->ReadMemory8(a))
T_LOAD(T_LDRSB_REG, T_ADDR_REG, static_cast<u32>(static_cast<s8>(cpu->ReadMemory8(a))))
T_LOAD(T_LDRSH_REG, T_ADDR_REG, static_cast<u32>(static_cast<s16>(cpu->ReadMemory16(a))))
T_LOAD(T_LDR_IMM, T_ADDR_IMM, read_word(cpu, a))
T_LOAD(T_LDRH_IMM, T_ADDR_IMM, cpu->ReadMemory16(a))
T_LOAD(T_LDRB_IMM, T_ADDR_IMM, cpu->ReadMemory8(a))
T_LOAD(T_LDR_ABS, t->imm, read_word(cpu, a))
T_STORE(T_STR_REG, T_ADDR_REG, write_word(cpu, a, v))
T_STORE(T_STRH_REG, T_ADDR_REG, cpu->WriteMemory16(a, static_cast<u16>(v)))
T_STORE(T_STRB_REG, T_ADDR_REG, cpu->WriteMemory8(a, static_cast<u8>(v)))
T_STORE(T_STR_IMM, T_ADDR_IMM, write_word(cpu, a, v))
T_STORE(T_STRH_IMM, T_ADDR_IMM, cpu->WriteMemory16(a, static_cast<u16>(v)))
T_STORE(T_STRB_IMM, T_ADDR_IMM, cpu->WriteMemory8(a, static_cast<u8>(v)))

    // Multiple transfers write the base back before the first access, as the
    // general records' addressing does.
T_LDMIA:
T_POP:
T_POP_PC: {
    T_REC;
    u32 addr = cpu->Regs[t->n];
    // When the base is in the list, the loaded value is written later and wins over this update.
    // For T_POP_PC count has to include the R15 word, or R13 would end one word short.
    if (t->writeback) {
        cpu->Regs[t->n] = addr + 4u * t->count;
    }
    // Needs exactly one register in the list, because countr_zero of an empty list is 32 and
    // outside the register array. T_POP_PC is kept out, as its list need not name a register.
    if (t->count == 1 && inst_base->op_index != op_t_pop_pc) {
        // One word: the block cursor would only add a lookup.
        cpu->Regs[std::countr_zero(t->list)] = read_word(cpu, addr);
        T_NEXT;
    }
    ARMul_State::block_cursor cursor;
    for (u32 left = t->list; left; left &= left - 1) {
        cpu->Regs[std::countr_zero(left)] = cpu->ReadMemory32Block(addr, cursor);
        addr += 4;
    }
    if (inst_base->op_index == op_t_pop_pc) {
        // R15 is not in the list walked above; it is read last, from the highest address, and bit
        // 0 selects the state to continue in.
        const u32 v = cpu->ReadMemory32Block(addr, cursor);
        cpu->TFlag = v & 1;
        cpu->Regs[15] = v & ~1u;
        slot = nullptr;
        goto DISPATCH;
    }
    T_NEXT;
}
T_STMIA:
T_PUSH: {
    T_REC;
    // Kept because the base is rewritten before the stores, and a base in its own list is stored
    // with this older value.
    const u32 old = cpu->Regs[t->n];
    u32 addr = old;
    if (inst_base->op_index == op_t_push) {
        // A push starts at the lowest address of the new area: with R13 at 0x1000 and three
        // registers it begins at 0xFF4 and works upwards.
        addr -= 4u * t->count;
        cpu->Regs[t->n] = addr;
    } else {
        cpu->Regs[t->n] = addr + 4u * t->count;
    }
    ARMul_State::block_cursor cursor;
    for (u32 left = t->list; left; left &= left - 1) {
        const u32 i = static_cast<u32>(std::countr_zero(left));
        cpu->WriteMemory32Block(addr, i == t->n ? old : cpu->Regs[i], cursor);
        addr += 4;
    }
    T_NEXT;
}

    // Direct branches follow their successor link without the dispatch's
    // lookups when it is still good.
T_B_COND: {
    // Same branch as B_COND_THUMB_L, but ending in T_FOLLOW instead of DISPATCH.
    REC(b_cond_thumb_rec);
    if (CondPassed(cpu, c->cond)) {
        cpu->Regs[15] = cpu->Regs[15] + 4 + static_cast<u32>(c->offset);
        slot = &c->taken;
    } else {
        cpu->Regs[15] += 2;
        slot = &c->not_taken;
    }
    goto T_FOLLOW;
}
T_B: {
    REC(b_2_thumb_rec);
    cpu->Regs[15] = cpu->Regs[15] + 4 + static_cast<u32>(c->offset);
    slot = &c->slot;
    goto T_FOLLOW;
}
// Reached with slot set by the two handlers above. When the link matches the generation and the
// target, the next record is entered at once; R15 needs no alignment, since a Thumb branch moves
// it by even amounts. Otherwise slot stays set, so DISPATCH fills it for the next time.
T_FOLLOW:
    if (slot->generation == entry_generation && entry_generation == cpu->CacheGeneration &&
        slot->guest_pc == (cpu->Regs[15] | cpu->TFlag)) {
        inst_base = reinterpret_cast<arm_inst *>(cache + slot->record_offset);
        slot = nullptr;
        if (budget() <= executed) {
            goto END;
        }
        executed++;
        goto *ops[inst_base->op_index];
    }
    goto DISPATCH;

#undef T_REC
#undef T_NEXT
#undef T_NZ
#undef T_ALU
#undef T_ARITH
#undef T_ADDR_REG
#undef T_ADDR_IMM
#undef T_LOAD
#undef T_STORE

#undef ISIZE
#undef INC_PC
#undef GOTO_NEXT
#undef COND_PASSED
#undef REC
#undef ADDRESS
#undef VFP_LOAD_DOUBLE
#undef VFP_STORE_DOUBLE
}

} // namespace tavrin::arm
