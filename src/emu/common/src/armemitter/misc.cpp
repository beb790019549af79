#include <common/armemitter/armx_emitter.h>

namespace tavrin::common::armgen {

namespace {
constexpr u32 r(arm_reg reg, int shift) {
    return (static_cast<u32>(reg) & 0xF) << shift;
}
} // namespace

void armx_emitter::write_shifted_data_op(u32 op, bool s, arm_reg rd, arm_reg rm, operand2 amount) {
    write32(condition | 0x01A00000 | (s ? (1u << 20) : 0) | r(rd, 12) | amount.imm5() | ((op & 0xF) << 4) | r(rm, 0));
}

void armx_emitter::write_shifted_data_op(u32 op, bool s, arm_reg rd, arm_reg rm, arm_reg rs) {
    write32(condition | 0x01A00000 | (s ? (1u << 20) : 0) | r(rd, 12) | r(rs, 8) | ((op & 0xF) << 4) | r(rm, 0));
}

void armx_emitter::LSL(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(0, false, rd, rm, amount); }
void armx_emitter::LSR(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(2, false, rd, rm, amount); }
void armx_emitter::ASR(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(4, false, rd, rm, amount); }
void armx_emitter::LSLS(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(0, true, rd, rm, amount); }
void armx_emitter::LSRS(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(2, true, rd, rm, amount); }
void armx_emitter::ASRS(arm_reg rd, arm_reg rm, operand2 amount) { write_shifted_data_op(4, true, rd, rm, amount); }
void armx_emitter::LSL(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(1, false, rd, rm, rs); }
void armx_emitter::LSR(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(3, false, rd, rm, rs); }
void armx_emitter::ASR(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(5, false, rd, rm, rs); }
void armx_emitter::LSLS(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(1, true, rd, rm, rs); }
void armx_emitter::LSRS(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(3, true, rd, rm, rs); }
void armx_emitter::ASRS(arm_reg rd, arm_reg rm, arm_reg rs) { write_shifted_data_op(5, true, rd, rm, rs); }

void armx_emitter::MUL(arm_reg rd, arm_reg a, arm_reg b) {
    write32(condition | 0x00000090 | r(rd, 16) | r(a, 8) | r(b, 0));
}

void armx_emitter::MULS(arm_reg rd, arm_reg a, arm_reg b) {
    write32(condition | 0x00100090 | r(rd, 16) | r(a, 8) | r(b, 0));
}

void armx_emitter::MLA(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra) {
    write32(condition | 0x00200090 | r(rd, 16) | r(ra, 12) | r(rm, 8) | r(rn, 0));
}

void armx_emitter::MLAS(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra) {
    write32(condition | 0x00300090 | r(rd, 16) | r(ra, 12) | r(rm, 8) | r(rn, 0));
}

void armx_emitter::write_4op_multiply(u32 op, arm_reg lo, arm_reg hi, arm_reg a, arm_reg b) {
    write32(condition | 0x00000090 | ((op & 0xF) << 20) | r(hi, 16) | r(lo, 12) | r(a, 8) | r(b, 0));
}

void armx_emitter::UMULL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0x8, lo, hi, rm, rn); }
void armx_emitter::UMULLS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0x9, lo, hi, rm, rn); }
void armx_emitter::SMULL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xC, lo, hi, rm, rn); }
void armx_emitter::SMULLS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xD, lo, hi, rm, rn); }
void armx_emitter::UMLAL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xA, lo, hi, rm, rn); }
void armx_emitter::UMLALS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xB, lo, hi, rm, rn); }
void armx_emitter::SMLAL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xE, lo, hi, rm, rn); }
void armx_emitter::SMLALS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm) { write_4op_multiply(0xF, lo, hi, rm, rn); }

void armx_emitter::SMULxy(arm_reg rd, arm_reg rn, arm_reg rm, bool n_top, bool m_top) {
    write32(condition | 0x01600080 | r(rd, 16) | r(rm, 8) | (m_top ? 0x40u : 0) | (n_top ? 0x20u : 0) | r(rn, 0));
}

void armx_emitter::SMLAxy(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra, bool n_top, bool m_top) {
    write32(condition | 0x01000080 | r(rd, 16) | r(ra, 12) | r(rm, 8) | (m_top ? 0x40u : 0) | (n_top ? 0x20u : 0) |
            r(rn, 0));
}

void armx_emitter::SMULWy(arm_reg rd, arm_reg rn, arm_reg rm, bool m_top) {
    write32(condition | 0x012000A0 | r(rd, 16) | r(rm, 8) | (m_top ? 0x40u : 0) | r(rn, 0));
}

void armx_emitter::SMLAWy(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra, bool m_top) {
    write32(condition | 0x01200080 | r(rd, 16) | r(ra, 12) | r(rm, 8) | (m_top ? 0x40u : 0) | r(rn, 0));
}

void armx_emitter::write_signed_multiply(u32 op1, u32 op2, u32 op3, arm_reg rd, arm_reg rn, arm_reg rm) {
    write32(condition | 0x07000010 | ((op1 & 7) << 20) | r(rd, 16) | ((op2 & 0xF) << 12) | r(rn, 8) |
            ((op3 & 7) << 5) | r(rm, 0));
}

void armx_emitter::UDIV(arm_reg rd, arm_reg rn, arm_reg rm) {
    if (!has_idiva) {
        LOG_ERROR(common, "Trying to use integer divide on hardware that doesn't support it. Bad programmer.");
    }
    write32(condition | 0x0730F010 | r(rd, 16) | r(rm, 8) | r(rn, 0));
}

void armx_emitter::SDIV(arm_reg rd, arm_reg rn, arm_reg rm) {
    if (!has_idiva) {
        LOG_ERROR(common, "Trying to use integer divide on hardware that doesn't support it. Bad programmer.");
    }
    write32(condition | 0x0710F010 | r(rd, 16) | r(rm, 8) | r(rn, 0));
}

void armx_emitter::UBFX(arm_reg rd, arm_reg rn, u8 lsb, u8 width) {
    write32(condition | 0x07E00050 | (((width - 1u) & 31) << 16) | r(rd, 12) | ((lsb & 31u) << 7) | r(rn, 0));
}

void armx_emitter::SBFX(arm_reg rd, arm_reg rn, u8 lsb, u8 width) {
    write32(condition | 0x07A00050 | (((width - 1u) & 31) << 16) | r(rd, 12) | ((lsb & 31u) << 7) | r(rn, 0));
}

namespace {
u32 bitfield_msb(u8 lsb, u8 width) {
    const int msb = static_cast<int>(lsb) + static_cast<int>(width) - 1;
    return msb > 30 ? 31u : static_cast<u32>(msb) & 31;
}
} // namespace

void armx_emitter::BFI(arm_reg rd, arm_reg rn, u8 lsb, u8 width) {
    write32(condition | 0x07C00010 | (bitfield_msb(lsb, width) << 16) | r(rd, 12) | ((lsb & 31u) << 7) | r(rn, 0));
}

void armx_emitter::BFC(arm_reg rd, u8 lsb, u8 width) {
    write32(condition | 0x07C0001F | (bitfield_msb(lsb, width) << 16) | r(rd, 12) | ((lsb & 31u) << 7));
}

void armx_emitter::CLZ(arm_reg rd, arm_reg rm) {
    write32(condition | 0x016F0F10 | r(rd, 12) | r(rm, 0));
}

void armx_emitter::PLD(arm_reg rn, int offset, bool for_write) {
    const u32 magnitude = offset < 0 ? 0u - static_cast<u32>(offset) : static_cast<u32>(offset);
    if (magnitude > 4095) {
        LOG_ERROR(common, "PLD: Max 12 bits of offset allowed");
    }
    write32(0xF510F000 | (offset >= 0 ? (1u << 23) : 0) | (for_write ? 0 : (1u << 22)) | r(rn, 16) |
            (magnitude & 0xFFF));
}

void armx_emitter::SEL(arm_reg rd, arm_reg rn, arm_reg rm) {
    write32(condition | 0x06800FB0 | r(rn, 16) | r(rd, 12) | r(rm, 0));
}

void armx_emitter::PKHBT(arm_reg rd, arm_reg rn, arm_reg rm, int shift) {
    if (shift >= 32) {
        LOG_ERROR(common, "Left shift is too big!");
    }
    write32(condition | 0x06800010 | r(rn, 16) | r(rd, 12) | ((static_cast<u32>(shift) & 31) << 7) | r(rm, 0));
}

void armx_emitter::PKHTB(arm_reg rd, arm_reg rn, arm_reg rm, int shift) {
    if (shift >= 32) {
        LOG_ERROR(common, "Right shift is too big!");
    }
    write32(condition | 0x06800050 | r(rn, 16) | r(rd, 12) | ((static_cast<u32>(shift) & 31) << 7) | r(rm, 0));
}

void armx_emitter::UXTB(arm_reg rd, arm_reg rm, u8 rotation) {
    write32(condition | 0x06EF0070 | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::UXTH(arm_reg rd, arm_reg rm, u8 rotation) {
    write32(condition | 0x06FF0070 | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::SXTB(arm_reg rd, arm_reg rm, u8 rotation) {
    write32(condition | 0x06AF0070 | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::SXTH(arm_reg rd, arm_reg rm, u8 rotation) {
    write32(condition | 0x06BF0070 | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::SXTAH(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation) {
    write32(condition | 0x06B00070 | r(rn, 16) | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::UXTAH(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation) {
    write32(condition | 0x06F00070 | r(rn, 16) | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::SXTAB(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation) {
    write32(condition | 0x06A00070 | r(rn, 16) | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::UXTAB(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation) {
    write32(condition | 0x06E00070 | r(rn, 16) | r(rd, 12) | ((rotation & 3u) << 10) | r(rm, 0));
}

void armx_emitter::RBIT(arm_reg rd, arm_reg rm) { write32(condition | 0x06FF0F30 | r(rd, 12) | r(rm, 0)); }
void armx_emitter::REV(arm_reg rd, arm_reg rm) { write32(condition | 0x06BF0F30 | r(rd, 12) | r(rm, 0)); }
void armx_emitter::REV16(arm_reg rd, arm_reg rm) { write32(condition | 0x06BF0FB0 | r(rd, 12) | r(rm, 0)); }

void armx_emitter::_MSR(bool nzcvq, bool g, operand2 op) {
    write32(condition | (nzcvq ? 0x0328F000u : 0x0320F000u) | (g ? (1u << 18) : 0) | op.imm12_mod());
}

void armx_emitter::_MSR(bool nzcvq, bool g, arm_reg rn) {
    write32(condition | (nzcvq ? 0x0128F000u : 0x0120F000u) | (g ? (1u << 18) : 0) | r(rn, 0));
}

void armx_emitter::MRS(arm_reg rd) {
    write32(condition | 0x010F0000 | r(rd, 12));
}

void armx_emitter::LDREX(arm_reg rt, arm_reg rn) {
    write32(condition | 0x01900F9F | r(rn, 16) | r(rt, 12));
}

void armx_emitter::STREX(arm_reg rd, arm_reg rn, arm_reg rt) {
    write32(condition | 0x01800F90 | r(rn, 16) | r(rd, 12) | r(rt, 0));
}

void armx_emitter::DMB() {
    write32(0xF57FF05E);
}

void armx_emitter::SVC(operand2 op) {
    write32(condition | 0x0F000000 | op.imm24());
}

void armx_emitter::QADD(arm_reg rd, arm_reg rm, arm_reg rn) {
    write32(condition | 0x01000050 | r(rn, 16) | r(rd, 12) | r(rm, 0));
}

void armx_emitter::QSUB(arm_reg rd, arm_reg rm, arm_reg rn) {
    write32(condition | 0x01200050 | r(rn, 16) | r(rd, 12) | r(rm, 0));
}

void armx_emitter::QDADD(arm_reg rd, arm_reg rm, arm_reg rn) {
    write32(condition | 0x01400050 | r(rn, 16) | r(rd, 12) | r(rm, 0));
}

void armx_emitter::QDSUB(arm_reg rd, arm_reg rm, arm_reg rn) {
    write32(condition | 0x01600050 | r(rn, 16) | r(rd, 12) | r(rm, 0));
}

} // namespace tavrin::common::armgen
