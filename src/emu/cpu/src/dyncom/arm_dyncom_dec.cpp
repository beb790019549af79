#include <cpu/dyncom/arm_dyncom_dec.h>
#include <cpu/dyncom/armstate.h>

namespace tavrin::arm {

namespace {

constexpr u32 bits(u32 w, int lo, int hi) {
    return (w >> lo) & static_cast<u32>((1ull << (hi - lo + 1)) - 1);
}

bool fields_match(const encoding_item &item, u32 word) {
    for (int i = 0; i < item.field_count; i++) {
        const int lo = static_cast<int>(item.fields[i][0]);
        const int hi = static_cast<int>(item.fields[i][1]);
        const u32 value = static_cast<u32>(item.fields[i][2]);
        if (lo == 0 && hi == 31) {
            if (word != value) {
                return false;
            }
        } else if (bits(word, lo, hi) != value) {
            return false;
        }
    }
    return true;
}

} // namespace

int decode_arm_instruction(u32 word, int *index) {
    for (int i = 0; i < arm_instruction_count; i++) {
        const encoding_item &row = arm_instruction[i];
        if (row.version == 10 || !fields_match(row, word)) {
            continue;
        }
        const encoding_item &ex = arm_exclusion_code[i];
        if (ex.field_count > 0 && fields_match(ex, word)) {
            continue;
        }
        *index = i;
        return 0;
    }
    return 1;
}

namespace {

// R15 as a shifter operand.
inline u32 shifter_reg(ARMul_State *cpu, u32 r) {
    if (r == 15) {
        return (cpu->Regs[15] & ~1u) + (cpu->TFlag ? 4 : 8);
    }
    return cpu->Regs[r];
}

// R15 as a base or offset in an address.
inline u32 address_reg(ARMul_State *cpu, u32 r) {
    if (r == 15) {
        return (cpu->Regs[15] & ~3u) + (cpu->TFlag ? 4 : 8);
    }
    return cpu->Regs[r];
}

inline u32 shift_amount(ARMul_State *cpu, u32 op) { return shifter_reg(cpu, (op >> 8) & 15) & 0xFF; }

} // namespace

u32 DataProcessingOperandsImmediate(ARMul_State *cpu, u32 op) {
    const u32 rot = ((op >> 8) & 15) * 2;
    const u32 imm = op & 0xFF;
    const u32 v = rot ? (imm >> rot) | (imm << (32 - rot)) : imm;
    cpu->ShifterCarryOut = rot ? v >> 31 : cpu->CFlag;
    return v;
}

u32 DataProcessingOperandsRegister(ARMul_State *cpu, u32 op) {
    cpu->ShifterCarryOut = cpu->CFlag;
    return shifter_reg(cpu, op & 15);
}

u32 DataProcessingOperandsLogicalShiftLeftByImmediate(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = (op >> 7) & 31;
    if (n == 0) {
        cpu->ShifterCarryOut = cpu->CFlag;
        return rm;
    }
    cpu->ShifterCarryOut = (rm >> (32 - n)) & 1;
    return rm << n;
}

u32 DataProcessingOperandsLogicalShiftLeftByRegister(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = shift_amount(cpu, op);
    if (n == 0) {
        cpu->ShifterCarryOut = cpu->CFlag;
        return rm;
    }
    if (n < 32) {
        cpu->ShifterCarryOut = (rm >> (32 - n)) & 1;
        return rm << n;
    }
    cpu->ShifterCarryOut = n == 32 ? rm & 1 : 0;
    return 0;
}

u32 DataProcessingOperandsLogicalShiftRightByImmediate(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = (op >> 7) & 31;
    if (n == 0) {
        cpu->ShifterCarryOut = rm >> 31;
        return 0;
    }
    cpu->ShifterCarryOut = (rm >> (n - 1)) & 1;
    return rm >> n;
}

u32 DataProcessingOperandsLogicalShiftRightByRegister(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = shift_amount(cpu, op);
    if (n == 0) {
        cpu->ShifterCarryOut = cpu->CFlag;
        return rm;
    }
    if (n < 32) {
        cpu->ShifterCarryOut = (rm >> (n - 1)) & 1;
        return rm >> n;
    }
    cpu->ShifterCarryOut = n == 32 ? rm >> 31 : 0;
    return 0;
}

u32 DataProcessingOperandsArithmeticShiftRightByImmediate(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = (op >> 7) & 31;
    if (n == 0) {
        cpu->ShifterCarryOut = rm >> 31;
        return (rm >> 31) ? 0xFFFFFFFF : 0;
    }
    cpu->ShifterCarryOut = (rm >> (n - 1)) & 1;
    return static_cast<u32>(static_cast<s32>(rm) >> n);
}

u32 DataProcessingOperandsArithmeticShiftRightByRegister(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = shift_amount(cpu, op);
    if (n == 0) {
        cpu->ShifterCarryOut = cpu->CFlag;
        return rm;
    }
    if (n < 32) {
        cpu->ShifterCarryOut = (rm >> (n - 1)) & 1;
        return static_cast<u32>(static_cast<s32>(rm) >> n);
    }
    cpu->ShifterCarryOut = rm >> 31;
    return (rm >> 31) ? 0xFFFFFFFF : 0;
}

u32 DataProcessingOperandsRotateRightByImmediate(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = (op >> 7) & 31;
    if (n == 0) {
        cpu->ShifterCarryOut = rm & 1;
        return (cpu->CFlag << 31) | (rm >> 1);
    }
    cpu->ShifterCarryOut = (rm >> (n - 1)) & 1;
    return (rm >> n) | (rm << (32 - n));
}

u32 DataProcessingOperandsRotateRightByRegister(ARMul_State *cpu, u32 op) {
    const u32 rm = shifter_reg(cpu, op & 15);
    const u32 n = shift_amount(cpu, op);
    if (n == 0) {
        cpu->ShifterCarryOut = cpu->CFlag;
        return rm;
    }
    const u32 r = n & 31;
    if (r == 0) {
        cpu->ShifterCarryOut = rm >> 31;
        return rm;
    }
    cpu->ShifterCarryOut = (rm >> (r - 1)) & 1;
    return (rm >> r) | (rm << (32 - r));
}

shifter_fn GetShifterOp(u32 w) {
    if (w & (1u << 25)) {
        return DataProcessingOperandsImmediate;
    }
    if (bits(w, 4, 11) == 0) {
        return DataProcessingOperandsRegister;
    }
    switch (bits(w, 4, 6)) {
    case 0: return DataProcessingOperandsLogicalShiftLeftByImmediate;
    case 2: return DataProcessingOperandsLogicalShiftRightByImmediate;
    case 4: return DataProcessingOperandsArithmeticShiftRightByImmediate;
    case 6: return DataProcessingOperandsRotateRightByImmediate;
    default: break;
    }
    switch (bits(w, 4, 7)) {
    case 1: return DataProcessingOperandsLogicalShiftLeftByRegister;
    case 3: return DataProcessingOperandsLogicalShiftRightByRegister;
    case 5: return DataProcessingOperandsArithmeticShiftRightByRegister;
    case 7: return DataProcessingOperandsRotateRightByRegister;
    default: return nullptr;
    }
}

namespace {

inline bool up(u32 w) { return (w >> 23) & 1; }
inline u32 apply(u32 base, u32 off, u32 w) { return up(w) ? base + off : base - off; }

u32 scaled_offset(ARMul_State *cpu, u32 w) {
    const u32 rm = address_reg(cpu, w & 15);
    const u32 n = (w >> 7) & 31;
    switch ((w >> 5) & 3) {
    case 0: return rm << n;
    case 1: return n ? rm >> n : 0;
    case 2: return n ? static_cast<u32>(static_cast<s32>(rm) >> n) : ((rm >> 31) ? 0xFFFFFFFF : 0);
    default: return n ? (rm >> n) | (rm << (32 - n)) : (cpu->CFlag << 31) | (rm >> 1);
    }
}

inline u32 rn_of(u32 w) { return (w >> 16) & 15; }
inline u32 imm8_of(u32 w) { return ((w >> 4) & 0xF0) | (w & 0xF); }
inline u32 count_of(u32 w) { return static_cast<u32>(__builtin_popcount(w & 0xFFFF)); }

} // namespace

void LnSWoUBImmediateOffset(ARMul_State *cpu, u32 w, u32 &a) { a = apply(address_reg(cpu, rn_of(w)), w & 0xFFF, w); }
void LnSWoUBRegisterOffset(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), address_reg(cpu, w & 15), w);
}
void LnSWoUBScaledRegisterOffset(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), scaled_offset(cpu, w), w);
}
void LnSWoUBImmediatePreIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), w & 0xFFF, w);
    cpu->Regs[rn_of(w)] = a;
}
void LnSWoUBRegisterPreIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), address_reg(cpu, w & 15), w);
    cpu->Regs[rn_of(w)] = a;
}
void LnSWoUBScaledRegisterPreIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), scaled_offset(cpu, w), w);
    cpu->Regs[rn_of(w)] = a;
}
void LnSWoUBImmediatePostIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    cpu->Regs[rn_of(w)] = apply(cpu->Regs[rn_of(w)], w & 0xFFF, w);
}
void LnSWoUBRegisterPostIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    cpu->Regs[rn_of(w)] = apply(cpu->Regs[rn_of(w)], address_reg(cpu, w & 15), w);
}
void LnSWoUBScaledRegisterPostIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    cpu->Regs[rn_of(w)] = apply(cpu->Regs[rn_of(w)], scaled_offset(cpu, w), w);
}
void MLnSImmediateOffset(ARMul_State *cpu, u32 w, u32 &a) { a = apply(address_reg(cpu, rn_of(w)), imm8_of(w), w); }
void MLnSRegisterOffset(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), address_reg(cpu, w & 15), w);
}
void MLnSImmediatePreIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), imm8_of(w), w);
    cpu->Regs[rn_of(w)] = a;
}
void MLnSRegisterPreIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = apply(address_reg(cpu, rn_of(w)), address_reg(cpu, w & 15), w);
    cpu->Regs[rn_of(w)] = a;
}
void MLnSImmediatePostIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    cpu->Regs[rn_of(w)] = apply(a, imm8_of(w), w);
}
void MLnSRegisterPostIndexed(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    cpu->Regs[rn_of(w)] = apply(cpu->Regs[rn_of(w)], address_reg(cpu, w & 15), w);
}
void LdnStMIncrementAfter(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w));
    if (w & (1u << 21)) {
        cpu->Regs[rn_of(w)] += 4 * count_of(w);
    }
}
void LdnStMIncrementBefore(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w)) + 4;
    if (w & (1u << 21)) {
        cpu->Regs[rn_of(w)] += 4 * count_of(w);
    }
}
void LdnStMDecrementAfter(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w)) - 4 * count_of(w) + 4;
    if (w & (1u << 21)) {
        cpu->Regs[rn_of(w)] -= 4 * count_of(w);
    }
}
void LdnStMDecrementBefore(ARMul_State *cpu, u32 w, u32 &a) {
    a = address_reg(cpu, rn_of(w)) - 4 * count_of(w);
    if (w & (1u << 21)) {
        cpu->Regs[rn_of(w)] -= 4 * count_of(w);
    }
}

addressing_fn GetAddressingOp(u32 w) {
    const u32 W = (w >> 21) & 1;
    const u32 T = bits(w, 24, 27);
    const bool zero11_4 = bits(w, 4, 11) == 0;
    const bool b4 = (w >> 4) & 1;
    if (W == 0 && T == 5) return LnSWoUBImmediateOffset;
    if (W == 0 && T == 7 && zero11_4) return LnSWoUBRegisterOffset;
    if (W == 0 && T == 7 && !b4) return LnSWoUBScaledRegisterOffset;
    if (W == 1 && T == 5) return LnSWoUBImmediatePreIndexed;
    if (W == 1 && T == 7 && zero11_4) return LnSWoUBRegisterPreIndexed;
    if (W == 1 && T == 7 && !b4) return LnSWoUBScaledRegisterPreIndexed;
    if (W == 0 && T == 4) return LnSWoUBImmediatePostIndexed;
    if (W == 0 && T == 6 && zero11_4) return LnSWoUBRegisterPostIndexed;
    if (W == 0 && T == 6 && !b4) return LnSWoUBScaledRegisterPostIndexed;
    const u32 sel = (((w >> 22) & 1) << 3) | (W << 2) | (((w >> 7) & 1) << 1) | b4;
    if (T == 1) {
        switch (sel) {
        case 0b1011: return MLnSImmediateOffset;
        case 0b0011: return MLnSRegisterOffset;
        case 0b1111: return MLnSImmediatePreIndexed;
        case 0b0111: return MLnSRegisterPreIndexed;
        default: break;
        }
    }
    if (T == 0) {
        switch (sel) {
        case 0b1011: return MLnSImmediatePostIndexed;
        case 0b0011: return MLnSRegisterPostIndexed;
        default: break;
        }
    }
    if (bits(w, 25, 27) == 4) {
        switch (bits(w, 23, 24)) {
        case 0: return LdnStMDecrementAfter;
        case 1: return LdnStMIncrementAfter;
        case 2: return LdnStMDecrementBefore;
        default: return LdnStMIncrementBefore;
        }
    }
    return nullptr;
}

addressing_fn GetAddressingOpLoadStoreT(u32 w) {
    switch (bits(w, 25, 27)) {
    case 2: return LnSWoUBImmediatePostIndexed;
    case 3: return LnSWoUBScaledRegisterPostIndexed;
    default: return nullptr;
    }
}

} // namespace tavrin::arm
