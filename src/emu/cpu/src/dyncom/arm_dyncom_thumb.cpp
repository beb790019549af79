#include <cpu/dyncom/thumb.h>

namespace tavrin::arm {

namespace {

constexpr u32 bits(u32 value, unsigned high, unsigned low) { return (value >> low) & ((1u << (high - low + 1)) - 1); }

// Format 4 (register data processing), by bits 9-6.
u32 translate_alu(u32 h) {
    const u32 rd = bits(h, 2, 0);
    const u32 rm = bits(h, 5, 3);
    static constexpr u32 base[16] = {0xE0100000, 0xE0300000, 0xE1B00010, 0xE1B00030, 0xE1B00050, 0xE0B00000,
        0xE0D00000, 0xE1B00070, 0xE1100000, 0xE2700000, 0xE1500000, 0xE1700000, 0xE1900000, 0xE0100090,
        0xE1D00000, 0xE1F00000};
    const u32 op = bits(h, 9, 6);
    const u32 word = base[op];
    switch (op) {
    case 2: // LSL, LSR, ASR, ROR by register: MOVS Rd, Rd, shift Rs
    case 3:
    case 4:
    case 7:
        return word | (rm << 8) | (rd << 12) | rd;
    case 9: // NEG: RSBS Rd, Rm, #0
        return word | (rm << 16) | (rd << 12);
    case 13: // MULS Rd, Rm, Rd
        return word | (rd << 16) | (rd << 8) | rm;
    default:
        return word | (rd << 16) | (rd << 12) | rm;
    }
}

// Format 5 (high registers and BX/BLX), by bits 9-6.
u32 translate_hi(u32 h) {
    const u32 d = bits(h, 2, 0) | (bits(h, 7, 7) << 3);
    const u32 m = bits(h, 6, 3);
    switch (bits(h, 9, 6)) {
    case 0:
    case 1:
    case 2:
    case 3:
        return 0xE0800000 | (d << 12) | (d << 16) | m;
    case 4:
    case 5:
    case 6:
    case 7:
        return 0xE1500000 | (d << 16) | m;
    case 8:
    case 9:
    case 10:
    case 11:
        return 0xE1A00000 | (d << 12) | m;
    case 12:
    case 13:
        return 0xE12FFF10 | m;
    default:
        return 0xE1200030 | m;
    }
}

// Bits 15-12 = 1011.
thumb_decode_status translate_misc(u32 h, u32 *out) {
    const u32 op = bits(h, 11, 8);
    const u32 rd = bits(h, 2, 0);
    const u32 rm = bits(h, 5, 3);
    if (op == 0xE) { // BKPT
        *out = 0xE1200070 | (bits(h, 7, 4) << 8) | bits(h, 3, 0);
        return t_decoded;
    }
    if (op == 0x2) { // SXTH, SXTB, UXTH, UXTB
        static constexpr u32 base[4] = {0xE6BF0070, 0xE6AF0070, 0xE6FF0070, 0xE6EF0070};
        *out = base[bits(h, 7, 6)] | rm | (rd << 12);
        return t_decoded;
    }
    if (op == 0x0) { // ADD/SUB SP, SP, #imm7 * 4
        *out = (bits(h, 7, 7) ? 0xE24DDF00 : 0xE28DDF00) | bits(h, 6, 0);
        return t_decoded;
    }
    if ((h & ~8u) == 0xB650 || (h & 0xFFE8) == 0xB660) {
        if (bits(h, 5, 5)) { // CPS
            *out = 0xF1080000 | (bits(h, 4, 4) << 18) | (bits(h, 2, 0) << 6);
        } else { // SETEND
            *out = 0xF1010000 | (bits(h, 3, 3) << 9);
        }
        return t_decoded;
    }
    if (op == 0xA) { // REV, REV16, (undefined), REVSH
        static constexpr u32 base[4] = {0xE6BF0F30, 0xE6BF0FB0, 0, 0xE6FF0FB0};
        const u32 kind = bits(h, 7, 6);
        if (kind == 2) {
            return t_undefined;
        }
        *out = base[kind] | rm | (rd << 12);
        return t_decoded;
    }
    if (h <= 0xBF40 && (h & 0xFF0F) == 0xBF00) { // NOP, YIELD, WFE, WFI, SEV
        *out = 0xE320F000 | bits(h, 7, 4);
        return t_decoded;
    }
    if ((h & 0xF600) == 0xB400 && bits(h, 8, 0) != 0) { // PUSH, POP
        const bool load = bits(h, 11, 11);
        const bool r = bits(h, 8, 8);
        const u32 base = load ? (r ? 0xE8BD8000 : 0xE8BD0000) : (r ? 0xE92D4000 : 0xE92D0000);
        *out = base | bits(h, 7, 0);
        return t_decoded;
    }
    // CBZ, CBNZ, IT and the rest of the space.
    return t_undefined;
}

} // namespace

thumb_decode_status TranslateThumbInstruction(u32 address, u32 word, u32 *arm_word, u32 *size) {
    *arm_word = 0xDEADC0DE;
    *size = 2;
    const u32 h = (address & 3) ? (word >> 16) : (word & 0xFFFF);

    const u32 rd = bits(h, 2, 0);
    const u32 rn = bits(h, 5, 3);
    u32 out = 0;

    switch (bits(h, 15, 11)) {
    case 0x00: // LSL, LSR, ASR #imm: MOVS Rd, Rm, shift #imm
    case 0x01:
    case 0x02:
        out = 0xE1B00000 | (bits(h, 10, 6) << 7) | (bits(h, 12, 11) << 5) | rn | (rd << 12);
        break;
    case 0x03: { // ADDS/SUBS register or 3-bit immediate
        static constexpr u32 base[4] = {0xE0900000, 0xE0500000, 0xE2900000, 0xE2500000};
        out = base[bits(h, 10, 9)] | bits(h, 8, 6) | (rn << 16) | (rd << 12);
        break;
    }
    case 0x04: // MOVS, CMP, ADDS, SUBS with an 8-bit immediate
    case 0x05:
    case 0x06:
    case 0x07: {
        static constexpr u32 base[4] = {0xE3B00000, 0xE3500000, 0xE2900000, 0xE2500000};
        const u32 r = bits(h, 10, 8);
        out = base[bits(h, 12, 11)] | bits(h, 7, 0) | (r << 12) | (r << 16);
        break;
    }
    case 0x08:
        out = bits(h, 10, 10) ? translate_hi(h) : translate_alu(h);
        break;
    case 0x09: // LDR Rd, [PC, #imm8 * 4]
        out = 0xE59F0000 | (bits(h, 10, 8) << 12) | (bits(h, 7, 0) << 2);
        break;
    case 0x0A: // load/store with register offset
    case 0x0B: {
        static constexpr u32 base[8] = {0xE7800000, 0xE18000B0, 0xE7C00000, 0xE19000D0, 0xE7900000, 0xE19000B0,
            0xE7D00000, 0xE19000F0};
        out = base[bits(h, 11, 9)] | bits(h, 8, 6) | (rn << 16) | (rd << 12);
        break;
    }
    case 0x0C: // STR, LDR, STRB, LDRB with immediate offset
    case 0x0D:
    case 0x0E:
    case 0x0F: {
        static constexpr u32 base[4] = {0xE5800000, 0xE5900000, 0xE5C00000, 0xE5D00000};
        const u32 op = bits(h, 12, 11);
        const u32 offset = bits(h, 10, 6) * (op < 2 ? 4 : 1);
        out = base[op] | offset | (rn << 16) | (rd << 12);
        break;
    }
    case 0x10: // STRH, LDRH with immediate offset
    case 0x11: {
        const u32 offset = bits(h, 10, 6) * 2;
        out = (bits(h, 11, 11) ? 0xE1D000B0 : 0xE1C000B0) | ((offset >> 4) << 8) | (offset & 0xF) | (rn << 16) |
              (rd << 12);
        break;
    }
    case 0x12: // STR, LDR SP-relative
    case 0x13:
        out = (bits(h, 11, 11) ? 0xE59D0000 : 0xE58D0000) | (bits(h, 10, 8) << 12) | (bits(h, 7, 0) << 2);
        break;
    case 0x14: // ADD Rd, PC or SP, #imm8 * 4 (the rotation scales it)
    case 0x15:
        out = (bits(h, 11, 11) ? 0xE28D0F00 : 0xE28F0F00) | bits(h, 7, 0) | (bits(h, 10, 8) << 12);
        break;
    case 0x16:
    case 0x17:
        if (translate_misc(h, &out) == t_undefined) {
            return t_undefined;
        }
        break;
    case 0x18: // STMIA Rn!, list
        out = 0xE8A00000 | bits(h, 7, 0) | (bits(h, 10, 8) << 16);
        break;
    case 0x19: { // LDMIA Rn{!}, list: no write-back when the list holds Rn
        const u32 r = bits(h, 10, 8);
        const u32 list = bits(h, 7, 0);
        out = ((list & (1u << r)) ? 0xE8900000 : 0xE8B00000) | list | (r << 16);
        break;
    }
    case 0x1A:
    case 0x1B: {
        const u32 cond = bits(h, 11, 8);
        if (cond == 0xE) {
            return t_undefined;
        }
        if (cond != 0xF) {
            return t_branch;
        }
        const u32 imm = bits(h, 7, 0);
        // Both numbers reach the kernel as SVC 0x180000, as on the JIT backend.
        out = (imm == 0xFE || imm == 0x18) ? 0xEF180000 : (0xEF000000 | imm);
        break;
    }
    case 0x1C: // B
        return t_branch;
    case 0x1D: // BLX suffix: bit 0 must be clear
        return (h & 1) ? t_undefined : t_branch;
    default: // BL/BLX prefix, BL suffix
        return t_branch;
    }

    *arm_word = out;
    return t_decoded;
}

} // namespace tavrin::arm
