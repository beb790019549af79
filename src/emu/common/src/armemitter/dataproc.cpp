#include <common/armemitter/armx_emitter.h>

#include <cstring>

namespace tavrin::common::armgen {

namespace {
// Opcode per operand kind; MOVW and MOVT only take an immediate.
constexpr int op_table[18][4] = {
    {16, 0, 0, 0},     // AND
    {17, 1, 1, 1},     // EOR
    {18, 2, 2, 2},     // SUB
    {19, 3, 3, 3},     // RSB
    {20, 4, 4, 4},     // ADD
    {21, 5, 5, 5},     // ADC
    {22, 6, 6, 6},     // SBC
    {23, 7, 7, 7},     // RSC
    {24, 8, 8, 8},     // TST
    {25, 9, 9, 9},     // TEQ
    {26, 10, 10, 10},  // CMP
    {27, 11, 11, 11},  // CMN
    {28, 12, 12, 12},  // ORR
    {29, 13, 13, 13},  // MOV
    {30, 14, 14, 14},  // BIC
    {31, 15, 15, 15},  // MVN
    {24, -1, -1, -1},  // MOVW
    {26, -1, -1, -1},  // MOVT
};

enum : u32 {
    row_and = 0, row_eor, row_sub, row_rsb, row_add, row_adc, row_sbc, row_rsc, row_tst, row_teq, row_cmp,
    row_cmn, row_orr, row_mov, row_bic, row_mvn, row_movw, row_movt
};

constexpr u32 rotl(u32 v, u32 n) {
    n &= 31;
    return n ? ((v << n) | (v >> (32 - n))) : v;
}

constexpr u32 rotr(u32 v, u32 n) {
    n &= 31;
    return n ? ((v >> n) | (v << (32 - n))) : v;
}

u32 float_bits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

bool try_make_operand2(u32 imm, operand2 &op) {
    for (u32 r = 0; r < 16; r++) {
        const u32 v = rotl(imm, 2 * r);
        if (v < 256) {
            op = operand2(static_cast<u8>(v), static_cast<u8>(r));
            return true;
        }
    }
    return false;
}

bool try_make_operand2_allow_inverse(u32 imm, operand2 &op, bool *inverse) {
    if (try_make_operand2(imm, op)) {
        *inverse = false;
        return true;
    }
    if (try_make_operand2(~imm, op)) {
        *inverse = true;
        return true;
    }
    return false;
}

bool try_make_operand2_allow_negation(s32 imm, operand2 &op, bool *negated) {
    if (try_make_operand2(static_cast<u32>(imm), op)) {
        *negated = false;
        return true;
    }
    if (try_make_operand2(0u - static_cast<u32>(imm), op)) {
        *negated = true;
        return true;
    }
    return false;
}

operand2 assume_make_operand2(u32 imm) {
    operand2 op;
    if (!try_make_operand2(imm, op)) {
        LOG_ERROR(common, "Could not make assumed operand2.");
        return operand2(0u);
    }
    return op;
}

void armx_emitter::write_instruction(u32 row, arm_reg rd, arm_reg rn, operand2 op, bool set_flags) {
    const u32 kind = static_cast<u32>(op.kind) & 3;
    u32 data;
    int opcode;
    if (row == row_movw || row == row_movt) {
        // Only the immediate form exists; any other operand is read as its value.
        opcode = op_table[row][0];
        data = (op.value & 0xFFF) | (((op.value >> 12) & 0xF) << 16);
    } else {
        // rows past the table name no data-processing opcode
        opcode = row < row_movw ? op_table[row][kind] : 0;
        data = op.get_data();
    }
    write32(condition | (static_cast<u32>(opcode) << 21) | (set_flags ? (1u << 20) : 0) |
            ((static_cast<u32>(rn) & 0xF) << 16) | ((static_cast<u32>(rd) & 0xF) << 12) | data);
}

void armx_emitter::AND(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_and, rd, rn, op, false); }
void armx_emitter::ANDS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_and, rd, rn, op, true); }
void armx_emitter::EOR(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_eor, rd, rn, op, false); }
void armx_emitter::EORS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_eor, rd, rn, op, true); }
void armx_emitter::SUB(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_sub, rd, rn, op, false); }
void armx_emitter::SUBS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_sub, rd, rn, op, true); }
void armx_emitter::RSB(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_rsb, rd, rn, op, false); }
void armx_emitter::RSBS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_rsb, rd, rn, op, true); }
void armx_emitter::ADD(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_add, rd, rn, op, false); }
void armx_emitter::ADDS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_add, rd, rn, op, true); }
void armx_emitter::ADC(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_adc, rd, rn, op, false); }
void armx_emitter::ADCS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_adc, rd, rn, op, true); }
void armx_emitter::SBC(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_sbc, rd, rn, op, false); }
void armx_emitter::SBCS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_sbc, rd, rn, op, true); }
void armx_emitter::RSC(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_rsc, rd, rn, op, false); }
void armx_emitter::RSCS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_rsc, rd, rn, op, true); }
void armx_emitter::TST(arm_reg rn, operand2 op) { write_instruction(row_tst, R0, rn, op, true); }
void armx_emitter::TEQ(arm_reg rn, operand2 op) { write_instruction(row_teq, R0, rn, op, true); }
void armx_emitter::CMP(arm_reg rn, operand2 op) { write_instruction(row_cmp, R0, rn, op, true); }
void armx_emitter::CMN(arm_reg rn, operand2 op) { write_instruction(row_cmn, R0, rn, op, true); }
void armx_emitter::ORR(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_orr, rd, rn, op, false); }
void armx_emitter::ORRS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_orr, rd, rn, op, true); }
void armx_emitter::MOV(arm_reg rd, operand2 op) { write_instruction(row_mov, rd, R0, op, false); }
void armx_emitter::MOVS(arm_reg rd, operand2 op) { write_instruction(row_mov, rd, R0, op, true); }
void armx_emitter::BIC(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_bic, rd, rn, op, false); }
void armx_emitter::BICS(arm_reg rd, arm_reg rn, operand2 op) { write_instruction(row_bic, rd, rn, op, true); }
void armx_emitter::MVN(arm_reg rd, operand2 op) { write_instruction(row_mvn, rd, R0, op, false); }
void armx_emitter::MVNS(arm_reg rd, operand2 op) { write_instruction(row_mvn, rd, R0, op, true); }
void armx_emitter::MOVW(arm_reg rd, operand2 op) { write_instruction(row_movw, rd, R0, op, false); }

void armx_emitter::MOVT(arm_reg rd, operand2 op, bool top_bits) {
    write_instruction(row_movt, rd, R0, top_bits ? operand2(op.value >> 16) : op, false);
}

void armx_emitter::MOVI2R(arm_reg rd, u32 value, bool optimize) {
    if (!optimize && has_armv7) {
        MOVW(rd, operand2(value & 0xFFFF));
        MOVT(rd, operand2(value >> 16));
        return;
    }
    operand2 op;
    bool inverse = false;
    if (try_make_operand2_allow_inverse(value, op, &inverse)) {
        if (inverse) {
            MVN(rd, op);
        } else {
            MOV(rd, op);
        }
        return;
    }
    if (has_armv7) {
        MOVW(rd, operand2(value & 0xFFFF));
        if (value >= 0x10000) {
            MOVT(rd, operand2(value >> 16));
        }
        return;
    }
    add_new_lit(value);
    write32(condition | 0x051F0000 | ((static_cast<u32>(rd) & 0xF) << 12));
}

void armx_emitter::MOVI2FR(arm_reg rd, float value, bool negate) {
    MOVI2R(rd, float_bits(negate ? -value : value), true);
}

bool armx_emitter::try_set_value_two_op(arm_reg rd, u32 value) {
    int pieces = 0;
    for (u32 i = 0; i < 16; i++) {
        if ((value >> (2 * i)) & 3) {
            pieces++;
            i += 3;
        }
    }
    if (pieces > 2) {
        return false;
    }
    if (value == 0) {
        MOV(rd, operand2(0u));
        return true;
    }
    bool first = true;
    for (u32 i = 0; i < 16; i++) {
        if ((value >> (2 * i)) & 3) {
            const operand2 imm(static_cast<u8>((value >> (2 * i)) & 0xFF), static_cast<u8>((16 - i) & 15));
            if (first) {
                MOV(rd, imm);
                first = false;
            } else {
                ORR(rd, rd, imm);
            }
            i += 3;
        }
    }
    return true;
}

bool armx_emitter::TryADDI2R(arm_reg rd, arm_reg rn, u32 value) {
    if (value == 0) {
        if (rd != rn) {
            MOV(rd, operand2(rn));
        }
        return true;
    }
    operand2 op;
    bool negated = false;
    if (try_make_operand2_allow_negation(static_cast<s32>(value), op, &negated)) {
        if (negated) {
            SUB(rd, rn, op);
        } else {
            ADD(rd, rn, op);
        }
        return true;
    }
    if (value < 0x10000) {
        ADD(rd, rn, operand2(static_cast<u8>(value >> 8), 12));
        ADD(rd, rd, operand2(static_cast<u8>(value & 0xFF), 0));
        return true;
    }
    const u32 negation = 0u - value;
    if (negation < 0x10000) {
        SUB(rd, rn, operand2(static_cast<u8>(negation >> 8), 12));
        SUB(rd, rd, operand2(static_cast<u8>(negation & 0xFF), 0));
        return true;
    }
    return false;
}

bool armx_emitter::TrySUBI2R(arm_reg rd, arm_reg rn, u32 value) {
    return TryADDI2R(rd, rn, 0u - value);
}

bool armx_emitter::TryANDI2R(arm_reg rd, arm_reg rn, u32 value) {
    if (value == 0) {
        MOV(rd, operand2(0u));
        return true;
    }
    operand2 op;
    bool inverse = false;
    if (try_make_operand2_allow_inverse(value, op, &inverse)) {
        if (inverse) {
            BIC(rd, rn, op);
        } else {
            AND(rd, rn, op);
        }
        return true;
    }
    if (has_armv7) {
        for (u32 w = 1; w < 32; w++) {
            if (value == (1u << w) - 1) {
                write32(condition | 0x07E00050 | ((w - 1) << 16) | ((static_cast<u32>(rd) & 0xF) << 12) |
                        (static_cast<u32>(rn) & 0xF));
                return true;
            }
        }
    }
    int pieces = 0;
    for (u32 i = 0; i < 32; i += 2) {
        const u32 b = rotr(value, i);
        if ((b & 3) != 3) {
            pieces++;
            i += 6;
        }
    }
    if (has_armv7 && pieces > 3) {
        return false;
    }
    bool first = true;
    for (u32 i = 0; i < 32; i += 2) {
        const u32 b = rotr(value, i);
        if ((b & 3) != 3) {
            const operand2 imm(static_cast<u8>(~b & 0xFF), static_cast<u8>(i == 0 ? 0 : 16 - i / 2));
            BIC(rd, first ? rn : rd, imm);
            first = false;
            i += 6;
        }
    }
    return true;
}

bool armx_emitter::TryORI2R(arm_reg rd, arm_reg rn, u32 value) {
    if (value == 0) {
        if (rd != rn) {
            MOV(rd, operand2(rn));
        }
        return true;
    }
    operand2 op;
    if (try_make_operand2(value, op)) {
        ORR(rd, rn, op);
        return true;
    }
    int pieces = 0;
    for (u32 i = 0; i < 32; i += 2) {
        const u32 b = rotr(value, i);
        if ((b & 3) != 0) {
            pieces++;
            i += 6;
        }
    }
    operand2 inverse_op;
    if (try_make_operand2(~value, inverse_op) && pieces >= 3) {
        return false;
    }
    if (has_armv7 && pieces >= 4) {
        return false;
    }
    bool first = true;
    for (u32 i = 0; i < 32; i += 2) {
        const u32 b = rotr(value, i);
        if ((b & 3) != 0) {
            const operand2 imm(static_cast<u8>(b & 0xFF), static_cast<u8>(i == 0 ? 0 : 16 - i / 2));
            ORR(rd, first ? rn : rd, imm);
            first = false;
            i += 6;
        }
    }
    return true;
}

bool armx_emitter::TryEORI2R(arm_reg rd, arm_reg rn, u32 value) {
    if (value == 0) {
        if (rd != rn) {
            MOV(rd, operand2(rn));
        }
        return true;
    }
    operand2 op;
    if (try_make_operand2(value, op)) {
        EOR(rd, rn, op);
        return true;
    }
    return false;
}

bool armx_emitter::TryCMPI2R(arm_reg rn, u32 value) {
    operand2 op;
    bool negated = false;
    if (try_make_operand2_allow_negation(static_cast<s32>(value), op, &negated)) {
        if (negated) {
            CMN(rn, op);
        } else {
            CMP(rn, op);
        }
        return true;
    }
    return false;
}

bool armx_emitter::TryTSTI2R(arm_reg rn, u32 value) {
    operand2 op;
    if (try_make_operand2(value, op)) {
        TST(rn, op);
        return true;
    }
    return false;
}

void armx_emitter::ADDI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryADDI2R(rd, rn, value)) {
        MOVI2R(scratch, value, true);
        ADD(rd, rn, operand2(scratch));
    }
}

void armx_emitter::SUBI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryADDI2R(rd, rn, 0u - value)) {
        MOVI2R(scratch, value, true);
        SUB(rd, rn, operand2(scratch));
    }
}

void armx_emitter::ANDI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryANDI2R(rd, rn, value)) {
        MOVI2R(scratch, value, true);
        AND(rd, rn, operand2(scratch));
    }
}

void armx_emitter::ORI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryORI2R(rd, rn, value)) {
        MOVI2R(scratch, value, true);
        ORR(rd, rn, operand2(scratch));
    }
}

void armx_emitter::EORI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryEORI2R(rd, rn, value)) {
        MOVI2R(scratch, value, true);
        EOR(rd, rn, operand2(scratch));
    }
}

void armx_emitter::CMPI2R(arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryCMPI2R(rn, value)) {
        MOVI2R(scratch, value, true);
        CMP(rn, operand2(scratch));
    }
}

void armx_emitter::TSTI2R(arm_reg rn, u32 value, arm_reg scratch) {
    if (!TryTSTI2R(rn, value)) {
        MOVI2R(scratch, value, true);
        TST(rn, operand2(scratch));
    }
}

} // namespace tavrin::common::armgen
