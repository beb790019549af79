#include <common/armemitter/armx_emitter.h>

#include <cstring>

namespace tavrin::common::armgen {

namespace {
struct vfp_form {
    int opc1;
    int opc2;
};

struct vfp_row {
    const char *name;
    vfp_form sd;
    vfp_form q;
};

constexpr vfp_row vfp_rows[15] = {
    {"VMLA", {0xE0, 0xA0}, {-1, -1}},
    {"VNMLA", {0xE1, 0xA4}, {-1, -1}},
    {"VMLS", {0xE0, 0xA4}, {-1, -1}},
    {"VNMLS", {0xE1, 0xA0}, {-1, -1}},
    {"VADD", {0xE3, 0xA0}, {-1, -1}},
    {"VSUB", {0xE3, 0xA4}, {-1, -1}},
    {"VMUL", {0xE2, 0xA0}, {-1, -1}},
    {"VNMUL", {0xE2, 0xA4}, {-1, -1}},
    {"VABS", {0xEB, 0xAC}, {-1, -1}},
    {"VDIV", {0xE8, 0xA0}, {-1, -1}},
    {"VNEG", {0xEB, 0xA4}, {-1, -1}},
    {"VSQRT", {0xEB, 0xAC}, {-1, -1}},
    {"VCMP", {0xEB, 0xA4}, {-1, -1}},
    {"VCMPE", {0xEB, 0xAC}, {-1, -1}},
    {"VABSi", {-1, -1}, {0x3B, 0x30}},
};

bool is_core(arm_reg r) {
    return static_cast<int>(r) < 16;
}
bool is_single(arm_reg r) {
    return static_cast<int>(r) >= 16 && static_cast<int>(r) < 48;
}
bool is_double(arm_reg r) {
    return static_cast<int>(r) >= 48 && static_cast<int>(r) < 80;
}
bool is_dq(arm_reg r) {
    return static_cast<int>(r) >= 48;
}
bool is_quad(arm_reg r) {
    return static_cast<int>(r) >= 80;
}

u32 bank(arm_reg r) {
    return static_cast<u32>(subbase(r));
}

// Register fields from a bank number, in the single or the double layout.
u32 field_vd(u32 n, bool dbl) {
    return dbl ? (((n & 0xF) << 12) | (((n >> 4) & 1) << 22)) : ((((n >> 1) & 0xF) << 12) | ((n & 1) << 22));
}
u32 field_vn(u32 n, bool dbl) {
    return dbl ? (((n & 0xF) << 16) | (((n >> 4) & 1) << 7)) : ((((n >> 1) & 0xF) << 16) | ((n & 1) << 7));
}
u32 field_vm(u32 n, bool dbl) {
    return dbl ? ((n & 0xF) | (((n >> 4) & 1) << 5)) : (((n >> 1) & 0xF) | ((n & 1) << 5));
}

// A D register number in the Vn position of the core/lane moves.
u32 lane_reg_bits(arm_reg r) {
    const u32 n = bank(r);
    return ((n & 0xF) << 16) | (((n >> 4) & 1) << 7);
}

int reg_size(arm_reg r) {
    if (is_quad(r)) {
        return 4;
    }
    if (is_double(r)) {
        return 2;
    }
    return 1;
}

u32 float_bits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}
} // namespace

arm_reg subbase(arm_reg reg) {
    const int v = static_cast<int>(reg);
    if (v >= 80) {
        return static_cast<arm_reg>(2 * (v - 80));
    }
    if (v >= 48) {
        return static_cast<arm_reg>(v - 48);
    }
    if (v >= 16) {
        return static_cast<arm_reg>(v - 16);
    }
    return reg;
}

u32 encode_vd(arm_reg reg) {
    return field_vd(bank(reg), is_dq(reg));
}

u32 EncodeVn(arm_reg reg) {
    return field_vn(bank(reg), is_dq(reg));
}

u32 EncodeVm(arm_reg reg) {
    return field_vm(bank(reg), is_dq(reg));
}

bool TryMakeFloatIMM8(u32 bits, operand2 &op) {
    if (bits & 0x7FFFF) {
        return false;
    }
    const u32 b30 = (bits >> 30) & 1;
    for (int i = 25; i <= 29; i++) {
        if (((bits >> i) & 1) == b30) {
            return false;
        }
    }
    const u32 imm = (((bits >> 24) & 0xC0) | ((bits >> 19) & 0x3F)) ^ 0x40;
    op = operand2(imm);
    return true;
}

void armx_emitter::write_vfp_data_op(u32 row, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    const vfp_row &entry = vfp_rows[row < 15 ? row : 0];
    const bool q = is_quad(Vd);
    const vfp_form form = q ? entry.q : entry.sd;
    if (form.opc1 < 0) {
        LOG_ERROR(common, "{} does not support {}", entry.name, q ? "NEON" : "VFP");
    }
    // A missing form contributes no opcode bits.
    const u32 opc1 = form.opc1 < 0 ? 0 : static_cast<u32>(form.opc1);
    const u32 opc2 = form.opc2 < 0 ? 0 : static_cast<u32>(form.opc2);
    write32((q ? (0xF0000000u | (1u << 6)) : condition) | (opc1 << 20) | (is_double(Vd) ? 0x100u : 0) | (opc2 << 4) |
            encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

void armx_emitter::VMLA(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(0, Vd, Vn, Vm); }
void armx_emitter::VNMLA(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(1, Vd, Vn, Vm); }
void armx_emitter::VMLS(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(2, Vd, Vn, Vm); }
void armx_emitter::VNMLS(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(3, Vd, Vn, Vm); }
void armx_emitter::VADD(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(4, Vd, Vn, Vm); }
void armx_emitter::VSUB(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(5, Vd, Vn, Vm); }
void armx_emitter::VMUL(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(6, Vd, Vn, Vm); }
void armx_emitter::VNMUL(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(7, Vd, Vn, Vm); }
void armx_emitter::VDIV(arm_reg Vd, arm_reg Vn, arm_reg Vm) { write_vfp_data_op(9, Vd, Vn, Vm); }
void armx_emitter::VABS(arm_reg Vd, arm_reg Vm) { write_vfp_data_op(8, Vd, D0, Vm); }
void armx_emitter::VNEG(arm_reg Vd, arm_reg Vm) { write_vfp_data_op(10, Vd, D1, Vm); }
void armx_emitter::VSQRT(arm_reg Vd, arm_reg Vm) { write_vfp_data_op(11, Vd, D1, Vm); }
void armx_emitter::VCMP(arm_reg Vd, arm_reg Vm) { write_vfp_data_op(12, Vd, D4, Vm); }
void armx_emitter::VCMPE(arm_reg Vd, arm_reg Vm) { write_vfp_data_op(13, Vd, D4, Vm); }
void armx_emitter::VCMP(arm_reg Vd) { write_vfp_data_op(12, Vd, D5, D0); }
void armx_emitter::VCMPE(arm_reg Vd) { write_vfp_data_op(13, Vd, D5, D0); }

void armx_emitter::VLDR(arm_reg Vd, arm_reg rn, s16 offset) {
    const u32 magnitude = offset < 0 ? static_cast<u32>(-static_cast<int>(offset)) : static_cast<u32>(offset);
    if (magnitude & 0xC03) {
        LOG_ERROR(common, "VLDR: Bad offset %08x");
    }
    write32(condition | 0x0D100A00 | (is_dq(Vd) ? 0x100u : 0) | (offset >= 0 ? (1u << 23) : 0) |
            ((static_cast<u32>(rn) & 0xF) << 16) | encode_vd(Vd) | ((magnitude >> 2) & 0xFF));
}

void armx_emitter::VSTR(arm_reg Vd, arm_reg rn, s16 offset) {
    const u32 magnitude = offset < 0 ? static_cast<u32>(-static_cast<int>(offset)) : static_cast<u32>(offset);
    if (magnitude & 0xC03) {
        LOG_ERROR(common, "VSTR: Bad offset %08x");
    }
    write32(condition | 0x0D000A00 | (is_dq(Vd) ? 0x100u : 0) | (offset >= 0 ? (1u << 23) : 0) |
            ((static_cast<u32>(rn) & 0xF) << 16) | encode_vd(Vd) | ((magnitude >> 2) & 0xFF));
}

void armx_emitter::write_vreg_store_op(u32 op, arm_reg rn, bool is_double_reg, bool write_back, arm_reg first,
                                       u8 count) {
    if (rn == R_PC && write_back) {
        LOG_ERROR(common, "VLDM/VSTM cannot use WriteBack with PC (PC is deprecated anyway.)");
    }
    const u32 words = is_double_reg ? (static_cast<u32>(count) * 2) & 0xFF : count;
    write32(condition | (op << 20) | (write_back ? (1u << 21) : 0) | ((static_cast<u32>(rn) & 0xF) << 16) |
            encode_vd(first) | (is_double_reg ? 0xB00u : 0xA00u) | words);
}

void armx_emitter::VLDMIA(arm_reg rn, bool write_back, arm_reg first, int count) {
    write_vreg_store_op(0xC9, rn, is_dq(first), write_back, first, static_cast<u8>(count & 0xFF));
}

void armx_emitter::VSTMIA(arm_reg rn, bool write_back, arm_reg first, int count) {
    write_vreg_store_op(0xC8, rn, is_dq(first), write_back, first, static_cast<u8>(count & 0xFF));
}

void armx_emitter::VLDMDB(arm_reg rn, bool write_back, arm_reg first, int count) {
    if (!write_back) {
        LOG_ERROR(common, "Writeback is required for VLDMDB");
    }
    write_vreg_store_op(0xD1, rn, is_dq(first), write_back, first, static_cast<u8>(count & 0xFF));
}

void armx_emitter::VSTMDB(arm_reg rn, bool write_back, arm_reg first, int count) {
    if (!write_back) {
        LOG_ERROR(common, "Writeback is required for VSTMDB");
    }
    write_vreg_store_op(0xD0, rn, is_dq(first), write_back, first, static_cast<u8>(count & 0xFF));
}

void armx_emitter::VMRS_APSR() {
    write32(condition | 0x0EF1FA10);
}

void armx_emitter::VMRS(arm_reg rt) {
    write32(condition | 0x0EF10A10 | ((static_cast<u32>(rt) & 0xF) << 12));
}

void armx_emitter::VMSR(arm_reg rt) {
    write32(condition | 0x0EE10A10 | ((static_cast<u32>(rt) & 0xF) << 12));
}

void armx_emitter::VMOV(arm_reg Vd, operand2 imm) {
    write32(condition | 0x0EB00A00 | (is_dq(Vd) ? 0x100u : 0) | imm.imm8_vfp() | encode_vd(Vd));
}

void armx_emitter::VMOV(arm_reg dest, arm_reg src) {
    if (dest == src) {
        LOG_WARN(common, "VMOV %s, %s - same register");
    }
    if (is_core(dest)) {
        if (is_single(src)) {
            write32(condition | 0x0E100A10 | ((static_cast<u32>(dest) & 0xF) << 12) | EncodeVn(src));
            return;
        }
        if (is_dq(src)) {
            return;
        }
    } else if (is_core(src)) {
        if (is_single(dest)) {
            write32(condition | 0x0E000A10 | ((static_cast<u32>(src) & 0xF) << 12) | EncodeVn(dest));
        }
        return;
    }

    if (reg_size(dest) != reg_size(src)) {
        LOG_ERROR(common, "SrcSize: %i (%s)  DestDize: %i (%s)");
    }

    const u32 s = bank(src);
    if (is_double(dest)) {
        write32(condition | 0x0EB00B40 | field_vd(bank(dest), true) | field_vm(s, true));
    } else if (is_quad(dest)) {
        write32(0xF2200150 | field_vd(bank(dest), true) | field_vn(s, true) | field_vm(s, true));
    } else {
        write32(condition | 0x0EB00A40 | field_vd(bank(dest), false) | field_vm(s, false));
    }
}

void armx_emitter::VMOV(arm_reg a, arm_reg b, arm_reg c) {
    if (is_dq(a) && is_core(b) && is_core(c)) {
        write32(condition | 0x0C400B10 | ((static_cast<u32>(c) & 0xF) << 16) | ((static_cast<u32>(b) & 0xF) << 12) |
                EncodeVm(a));
    } else if (is_core(a) && is_core(b) && is_dq(c)) {
        write32(condition | 0x0C500B10 | ((static_cast<u32>(b) & 0xF) << 16) | ((static_cast<u32>(a) & 0xF) << 12) |
                EncodeVm(c));
    }
}

void armx_emitter::VMOV(arm_reg Dn, arm_reg rt, bool high) {
    write32(condition | 0x0E000B10 | (high ? (1u << 21) : 0) | ((static_cast<u32>(rt) & 0xF) << 12) |
            lane_reg_bits(Dn));
}

void armx_emitter::VMOV_neon(u32 size, arm_reg a, arm_reg b, int index) {
    const u32 part = size & ~(I_SIGNED | I_UNSIGNED);
    const u32 idx = static_cast<u32>(index);
    u32 opc1 = 0;
    u32 opc2 = 0;
    if (part == I_8) {
        opc1 = 2 | ((idx >> 2) & 1);
        opc2 = idx & 3;
    } else if (part == I_16) {
        opc1 = (idx >> 1) & 1;
        opc2 = (idx & 1) ? 3 : 1;
    } else if (part == I_32 || part == F_32) {
        opc1 = idx & 1;
        opc2 = 0;
    }
    const u32 lanes = ((opc1 & 3) << 21) | ((opc2 & 3) << 5);

    if (is_core(a) && is_double(b)) {
        if (!(size & (I_SIGNED | I_UNSIGNED | F_32))) {
            LOG_ERROR(common, "Must specify I_SIGNED or I_UNSIGNED in VMOV), unless F_32");
        }
        write32(condition | 0x0E100B10 | ((size & I_UNSIGNED) ? (1u << 23) : 0) | ((static_cast<u32>(a) & 0xF) << 12) |
                lane_reg_bits(b) | lanes);
    } else if (is_double(a) && is_core(b)) {
        write32(condition | 0x0E000B10 | ((static_cast<u32>(b) & 0xF) << 12) | lane_reg_bits(a) | lanes);
    }
}

void armx_emitter::MOVI2F(arm_reg dest, float value, arm_reg temp, bool negate) {
    const u32 bits = float_bits(negate ? -value : value);
    operand2 op;
    if (has_vfpv3 && TryMakeFloatIMM8(bits, op)) {
        VMOV(dest, op);
        return;
    }
    MOVI2R(temp, bits, true);
    VMOV(dest, temp);
}

void armx_emitter::VCVT(arm_reg dest, arm_reg src, int flags) {
    const bool dest_double = is_dq(dest);
    const bool src_double = is_dq(src);
    const bool to_int = flags & CVT_TO_INT;
    const bool is_signed = flags & CVT_SIGNED;
    const bool round_zero = flags & CVT_ROUND_ZERO;

    u32 word;
    if (dest_double == src_double) {
        if (to_int) {
            word = 0x0EBC0A40 | (is_signed ? (1u << 16) : 0) | (round_zero ? (1u << 7) : 0);
        } else {
            word = 0x0EB80A40 | (is_signed ? (1u << 7) : 0);
        }
        if (dest_double) {
            word |= 0x100;
        }
    } else if (!dest_double) {
        word = to_int ? (0x0EBC0B40 | (is_signed ? (1u << 16) : 0) | (round_zero ? (1u << 7) : 0)) : 0x0EB70BC0;
    } else {
        word = to_int ? (0x0EB80B40 | (is_signed ? (1u << 7) : 0)) : 0x0EB70AC0;
    }
    write32(condition | word | field_vd(bank(dest), dest_double) | field_vm(bank(src), src_double));
}

} // namespace tavrin::common::armgen
