/*
 * Encodes ARM Advanced SIMD (NEON) instructions as 32-bit A32 words and passes them to write32.
 * Most public methods supply a fixed opcode pattern and hand it to a shared helper for their
 * instruction shape, such as neon_3same, neon_long, neon_2reg or encode_shift_by_imm, which merges
 * in the size, sign, width and register fields. Size is a set of flags combining element width
 * with options such as I_UNSIGNED, I_POLYNOMIAL or F_32. The register and CPU checks log and let
 * encoding go on, so a logged error does not by itself mean that no word was written; a few
 * methods return early instead. The has_neon, has_vfpv3 and has_vfpv4 flags are read here and not
 * changed.
 */
#include <common/armemitter/armx_emitter.h>

#include <cstring>

namespace tavrin::common::armgen {

namespace {
// Selects the wording that log_float_message uses; no_float_check logs nothing. Some callers pass
// a plain 0, which is the same as no_float_check.
enum float_message { no_float_check = 0, float_msg_dot = 1, float_msg_plain = 2 };

// Register ids form consecutive ranges: core registers below 16, D registers from 48 to 79 and Q
// registers from 80 up. The predicates below depend on this layout, and so do DScalar and QScalar,
// which add 48 to make a D id.
bool is_core(arm_reg r) {
    return static_cast<int>(r) < 16;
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

// The operand width is read from the destination alone. The source registers are not compared with
// it, so callers must pass operands of matching class.
u32 q_bit(arm_reg Vd) {
    return is_quad(Vd) ? (1u << 6) : 0;
}

// Register number without its class offset. The dbl_ helpers split it as a five-bit D register
// number: four low bits in one field and the top bit in another.
u32 bank(arm_reg r) {
    return static_cast<u32>(subbase(r));
}

// Fields in the double layout from a bank number, whatever the register class.
u32 dbl_vd(arm_reg r) {
    // Bank number 19 is 0b10011: the low bits, 3, land in bits 12-15 and the top bit in bit 22,
    // giving 0x00403000.
    const u32 n = bank(r);
    return ((n & 0xF) << 12) | (((n >> 4) & 1) << 22);
}
u32 dbl_vn(arm_reg r) {
    // The same split for the N operand: bank number 19 gives 3 in bits 16-19 and 1 in bit 7, or
    // 0x00030080.
    const u32 n = bank(r);
    return ((n & 0xF) << 16) | (((n >> 4) & 1) << 7);
}
u32 dbl_vm(arm_reg r) {
    // The same split for the M operand: bank number 19 gives 3 in bits 0-3 and 1 in bit 5, or
    // 0x23.
    const u32 n = bank(r);
    return (n & 0xF) | (((n >> 4) & 1) << 5);
}

// The flags that carry an element width. narrow_size uses the mask to tell a Size without any
// width from one it can reduce.
constexpr u32 size_flags = I_8 | I_16 | I_32 | I_64 | F_32;

void log_float_message(int which) {
    if (which == float_msg_dot) {
        LOG_ERROR(common, "%s doesn't support float.");
    } else if (which == float_msg_plain) {
        LOG_ERROR(common, "%s doesn't support float");
    }
}

// Copies the bit pattern rather than converting the number, so 1.0f gives 0x3F800000. memcpy
// avoids the aliasing trouble of a pointer cast.
u32 float_bits(float value) {
    u32 bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// The 8-bit immediate of the one-register immediate forms, split over its fields.
u32 vimm_bits(u32 imm8) {
    // For 0xAB the top bit goes to bit 24, the next three bits (2) to bits 16-18 and the low four
    // (0xB) to bits 0-3, giving 0x0102000B.
    return (((imm8 >> 7) & 1) << 24) | (((imm8 >> 4) & 7) << 16) | (imm8 & 0xF);
}
} // namespace

// Turns the width flag into the two-bit size field, which is log2 of the element's bytes. Flags
// are tested with &, so I_16 | I_UNSIGNED still gives 1. A Size without a width logs and yields 0,
// the 8-bit code.
u32 encodedSize(u32 Size) {
    if (Size & I_8) {
        return 0;
    }
    if (Size & I_16) {
        return 1;
    }
    if (Size & (I_32 | F_32)) {
        return 2;
    }
    if (Size & I_64) {
        return 3;
    }
    LOG_ERROR(common, "Passed invalid size to integer NEON instruction");
    return 0;
}

// Packs a 32-bit lane of a D register into a register id for the by-scalar instructions. Those use
// the low four bits of the M field for the register and its fifth bit for the lane, so bank 3 with
// index 1 becomes 48 + (3 | 16) = 67. Only the first 16 D registers can be named this way.
arm_reg DScalar(arm_reg reg, int index) {
    return static_cast<arm_reg>(48 + ((bank(reg) & 15) | (static_cast<u32>(index) << 4)));
}

// As DScalar, but the index runs from 0 to 3 across a Q register. Bit 1 of the index picks the D
// half and bit 0 the lane within it: bank 2 with index 3 becomes 48 + ((2 + 1) | 16) = 67, lane 1
// of the upper half.
arm_reg QScalar(arm_reg reg, int index) {
    const u32 i = static_cast<u32>(index);
    return static_cast<arm_reg>(48 + (((bank(reg) & 15) + ((i >> 1) & 1)) | ((i & 1) << 4)));
}

// Accepts any id from 48 up, so core and single-precision registers are rejected. The callers here
// use it for its log message and do not look at the result.
bool armx_emitter::neon_check_dq(arm_reg r) {
    if (!is_dq(r)) {
        LOG_ERROR(common, "Pass invalid register to %s");
        return false;
    }
    return true;
}

void armx_emitter::neon_check_q(arm_reg r) {
    if (!is_quad(r)) {
        LOG_ERROR(common, "Pass invalid register to %s");
    }
}

void armx_emitter::neon_check_d(arm_reg r) {
    if (!is_double(r)) {
        LOG_ERROR(common, "Pass invalid register to %s");
    }
}

// Reports a CPU without NEON but does not stop the caller, which goes on to write its instruction.
void armx_emitter::neon_check_support() {
    if (!has_neon) {
        LOG_ERROR(common, "Can't use %s when CPU doesn't support it");
    }
}

// Shared encoder for three operands of equal width. int_base and float_base are separate opcodes,
// and a float_base of 0 means there is no float form. has_u lets I_UNSIGNED set bit 24; it must
// stay false where that bit tells two instructions apart. with_q is false for operations that
// exist only on D registers.
void armx_emitter::neon_3same(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm, u32 int_base, u32 float_base, bool has_u,
                              int float_msg, bool with_q) {
    neon_check_dq(Vd);
    neon_check_support();
    if ((Size & F_32) && !float_base) {
        log_float_message(float_msg);
    }
    const u32 q = with_q ? q_bit(Vd) : 0;
    const u32 regs = encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm);
    // The float opcode is already complete, so neither the size field nor the unsigned bit is
    // merged in. Adding the size code 2 at bit 20 would change bit 21, which in several float
    // opcodes separates one operation from another.
    if ((Size & F_32) && float_base) {
        write32(float_base | q | regs);
        return;
    }
    // With int_base 0xF2000310 and I_16 | I_UNSIGNED, the size adds 1 << 20 and the sign 1 << 24,
    // giving 0xF3100310 before the Q and register fields.
    write32(int_base | (encodedSize(Size) << 20) | ((has_u && (Size & I_UNSIGNED)) ? (1u << 24) : 0) | q | regs);
}

// Three registers, same length
void armx_emitter::VABA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000710, 0, true, float_msg_dot);
}
void armx_emitter::VABD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000700, 0xF3200D00, true, no_float_check);
}
// Integer VADD and VSUB differ only in bit 24, so has_u is false: honouring I_UNSIGNED would turn
// the add into a subtract. Wrapping addition needs no signedness anyway.
void armx_emitter::VADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000800, 0xF2000D00, false, no_float_check);
}
void armx_emitter::VCEQ(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF3000810, 0xF2000E00, false, no_float_check);
}
void armx_emitter::VCGE(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000310, 0xF3000E00, true, no_float_check);
}
void armx_emitter::VCGT(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000300, 0xF3200E00, true, no_float_check);
}
// There is no register form for less-or-equal, so the operands are swapped: a <= b is encoded as b
// >= a. VCLT, VACLE and VACLT work in the same way.
void armx_emitter::VCLE(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    VCGE(Size, Vd, Vm, Vn);
}
void armx_emitter::VCLT(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    VCGT(Size, Vd, Vm, Vn);
}

// The fused operations have only a float form here and need VFPv4 as well as NEON. A wrong Size or
// a missing feature is logged, and the F32 word is still written. VFMS differs from this opcode
// only in bit 21.
void armx_emitter::VFMA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    if (Size != F_32) {
        LOG_ERROR(common, "Passed invalid size to FP-only NEON instruction");
    }
    neon_check_dq(Vd);
    neon_check_support();
    if (!has_vfpv4) {
        LOG_ERROR(common, "Can't use %s when CPU doesn't support it");
    }
    write32(0xF2000C10 | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

void armx_emitter::VFMS(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    if (Size != F_32) {
        LOG_ERROR(common, "Passed invalid size to FP-only NEON instruction");
    }
    neon_check_dq(Vd);
    neon_check_support();
    if (!has_vfpv4) {
        LOG_ERROR(common, "Can't use %s when CPU doesn't support it");
    }
    write32(0xF2200C10 | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

void armx_emitter::VHADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000000, 0, true, float_msg_dot);
}
void armx_emitter::VHSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000200, 0, true, float_msg_dot);
}
void armx_emitter::VMAX(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000600, 0xF2000F00, true, no_float_check);
}
void armx_emitter::VMIN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000610, 0xF2200F00, true, no_float_check);
}
// Integer VMLA and VMLS differ only in bit 24, so the unsigned flag must not reach the word. The
// low half of a product is the same for signed and unsigned inputs.
void armx_emitter::VMLA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000900, 0xF2000D10, false, no_float_check);
}
void armx_emitter::VMLS(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF3000900, 0xF2200D10, false, no_float_check);
}
void armx_emitter::VMUL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    // For a plain multiply bit 24 means polynomial rather than unsigned. It is therefore set here,
    // and has_u is passed as false.
    const u32 base = 0xF2000910 | ((Size & I_POLYNOMIAL) ? (1u << 24) : 0);
    neon_3same(Size, Vd, Vn, Vm, base, 0xF3000D10, false, no_float_check);
}
// Pairwise add, maximum and minimum exist only for D registers, so with_q is false and the Q bit
// stays clear whatever Vd is.
void armx_emitter::VPADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000B10, 0xF3000D00, false, no_float_check, false);
}
void armx_emitter::VPMAX(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000A00, 0xF3000F00, true, no_float_check, false);
}
void armx_emitter::VPMIN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000A10, 0xF3200F00, true, no_float_check, false);
}
void armx_emitter::VQADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000010, 0, true, float_msg_plain);
}
// VQDMULH and VQRDMULH, its rounding form, are told apart by bit 24 alone, so I_UNSIGNED is
// ignored for both.
void armx_emitter::VQDMULH(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000B00, 0, false, float_msg_plain);
}
void armx_emitter::VQRDMULH(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF3000B00, 0, false, float_msg_plain);
}
void armx_emitter::VQRSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000510, 0, true, float_msg_plain);
}
void armx_emitter::VQSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000410, 0, true, float_msg_plain);
}
void armx_emitter::VQSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000210, 0, true, float_msg_plain);
}

// The absolute-value comparisons have only a float form. Passing F_32 makes neon_3same take its
// float branch, so the zero int_base is never written.
void armx_emitter::VACGE(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(F_32, Vd, Vn, Vm, 0, 0xF3000E10, false, no_float_check);
}
void armx_emitter::VACGT(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(F_32, Vd, Vn, Vm, 0, 0xF3200E10, false, no_float_check);
}
void armx_emitter::VACLE(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    VACGE(Vd, Vm, Vn);
}
void armx_emitter::VACLT(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    VACGT(Vd, Vm, Vn);
}

namespace {
// The float branch of neon_3same writes its base unchanged apart from the Q and register fields.
// That suits the bitwise operations, where bits 20-21 choose the operation instead of an element
// size.
constexpr u32 bitwise_marker = F_32; // routes the bitwise words through the size-less form
} // namespace

// Written out by hand rather than through neon_3same so that it can report three equal operands,
// which leave the register unchanged. The instruction is emitted all the same. VORR does likewise.
void armx_emitter::VAND(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (Vd == Vn && Vn == Vm) {
        LOG_ERROR(common, "All operands the same for %s is a nop");
    }
    write32(0xF2000110 | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}
void armx_emitter::VBIC(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(bitwise_marker, Vd, Vn, Vm, 0, 0xF2100110, false, no_float_check);
}
void armx_emitter::VBIF(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(bitwise_marker, Vd, Vn, Vm, 0, 0xF3300110, false, no_float_check);
}
void armx_emitter::VBIT(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(bitwise_marker, Vd, Vn, Vm, 0, 0xF3200110, false, no_float_check);
}
void armx_emitter::VBSL(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(bitwise_marker, Vd, Vn, Vm, 0, 0xF3100110, false, no_float_check);
}
// Equal operands are useful here and are not reported: a register XORed with itself becomes zero,
// which is how VMOV_immf loads 0.0.
void armx_emitter::VEOR(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    if (!is_dq(Vd)) {
        LOG_ERROR(common, "Pass invalid register to %i");
    }
    neon_check_support();
    write32(0xF3000110 | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}
void armx_emitter::VORN(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(bitwise_marker, Vd, Vn, Vm, 0, 0xF2300110, false, no_float_check);
}
void armx_emitter::VORR(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (Vd == Vn && Vn == Vm) {
        LOG_ERROR(common, "All operands the same for %s is a nop");
    }
    write32(0xF2200110 | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

// Long, wide and narrow forms
u32 armx_emitter::narrow_size(u32 Size, bool log_i8) {
    if (!(Size & size_flags)) {
        // Returning here keeps the subtraction below from wrapping 0 to 0xFFFFFFFF, which would
        // spill over the whole opcode once shifted.
        return encodedSize(Size); // logs, gives 0
    }
    if (Size & I_8) {
        // an 8-bit source cannot be narrowed; keep the size field at 0
        if (log_i8) {
            LOG_ERROR(common, "Passed invalid size to integer NEON instruction");
        }
        return 0;
    }
    return encodedSize(Size) - 1;
}

// Shared encoder for operations whose operands differ in width. The opcode fixes the widths, so no
// Q bit is added and the checks argument picks which register classes to report on. With narrow
// set, Size describes the sources and goes through narrow_size; otherwise it describes the
// narrower operands.
void armx_emitter::neon_long(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm, u32 base, bool has_u, int checks,
                             int float_msg, bool narrow) {
    // checks: 0 Vd Q, Vn D, Vm D; 1 Vd Q, Vn Q, Vm D; 2 Vd D or Q; 3 Vd not Q, Vn Q, Vm Q
    switch (checks) {
    case 0:
        neon_check_q(Vd);
        neon_check_d(Vn);
        neon_check_d(Vm);
        break;
    case 1:
        neon_check_q(Vd);
        neon_check_q(Vn);
        neon_check_d(Vm);
        break;
    case 2:
        neon_check_dq(Vd);
        break;
    default:
        if (is_quad(Vd)) {
            LOG_ERROR(common, "Pass invalid register to %s");
        }
        neon_check_q(Vn);
        neon_check_q(Vm);
        break;
    }
    neon_check_support();
    if (Size & F_32) {
        log_float_message(float_msg);
    }
    const u32 size = narrow ? narrow_size(Size, true) : encodedSize(Size);
    write32(base | (size << 20) | ((has_u && (Size & I_UNSIGNED)) ? (1u << 24) : 0) | encode_vd(Vd) | EncodeVn(Vn) |
            EncodeVm(Vm));
}

void armx_emitter::VABAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800500, true, 0, float_msg_dot, false);
}
void armx_emitter::VABDL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800700, true, 0, float_msg_dot, false);
}
void armx_emitter::VADDL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800000, true, 0, float_msg_dot, false);
}
void armx_emitter::VMLAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800800, true, 0, float_msg_dot, false);
}
void armx_emitter::VMLSL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800A00, true, 0, float_msg_dot, false);
}
void armx_emitter::VADDW(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800100, true, 1, float_msg_dot, false);
}
void armx_emitter::VMULL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    // Bit 24 still selects unsigned in the long multiply, so the polynomial variant uses bit 9
    // instead, making the base 0xF2800E00.
    const u32 base = 0xF2800C00 | ((Size & I_POLYNOMIAL) ? (1u << 9) : 0);
    neon_long(Size, Vd, Vn, Vm, base, true, 2, float_msg_plain, false);
}
void armx_emitter::VQDMLAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800900, false, 2, float_msg_plain, false);
}
void armx_emitter::VQDMLSL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800B00, false, 2, float_msg_plain, false);
}
void armx_emitter::VQDMULL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800D00, false, 2, float_msg_plain, false);
}
// VADDHN and VRADDHN, the rounding form, differ only in bit 24. has_u must remain false for both,
// or I_UNSIGNED would switch rounding on.
void armx_emitter::VADDHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF2800400, false, 3, float_msg_dot, true);
}
void armx_emitter::VRADDHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_long(Size, Vd, Vn, Vm, 0xF3800400, false, 2, float_msg_plain, true);
}

// Vm is meant to be an id built by DScalar or QScalar, which already holds the lane number. In the
// by-scalar layout bit 6 is part of the opcode, so the quad flag moves to bit 24 and q_bit cannot
// be used. Any Size without F_32 logs and writes nothing.
void armx_emitter::VMLA_scalar(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (!(Size & F_32)) {
        LOG_ERROR(common, "VMLA_scalar only supports float atm");
        return;
    }
    write32(0xF2A00140 | (is_quad(Vd) ? (1u << 24) : 0) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

// Uses the same layout as VMLA_scalar, with the lane inside Vm and the quad flag in bit 24.
void armx_emitter::VMUL_scalar(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (!(Size & F_32)) {
        LOG_ERROR(common, "VMUL_scalar only supports float atm");
        return;
    }
    write32(0xF2A00940 | (is_quad(Vd) ? (1u << 24) : 0) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

// Two registers
void armx_emitter::neon_2reg(u32 Size, arm_reg Vd, arm_reg Vm, u32 base, bool has_float, bool has_u, int float_msg) {
    neon_check_dq(Vd);
    neon_check_support();
    if (Size & F_32) {
        log_float_message(float_msg);
    }
    // The compare with zero at base 0xF3B10100 with F_32 adds size code 2 at bit 18 and the float
    // flag at bit 10, giving 0xF3B90500.
    write32(base | (encodedSize(Size) << 18) | ((has_float && (Size & F_32)) ? (1u << 10) : 0) |
            ((has_u && (Size & I_UNSIGNED)) ? (1u << 7) : 0) | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

// In this group bit 7 is part of the opcode, as in VABS (0x300) against VNEG (0x380), so has_u is
// false. The two-operand comparisons below test each lane against zero.
void armx_emitter::VABS(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10300, true, false, 0); }
void armx_emitter::VNEG(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10380, true, false, 0); }
void armx_emitter::VCEQ(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10100, true, false, 0); }
void armx_emitter::VCGE(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10080, true, false, 0); }
void armx_emitter::VCGT(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10000, true, false, 0); }
void armx_emitter::VCLE(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10180, true, false, 0); }
void armx_emitter::VCLT(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B10200, true, false, 0); }
void armx_emitter::VCLS(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_2reg(Size, Vd, Vm, 0xF3B00400, false, false, float_msg_dot);
}
void armx_emitter::VCLZ(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B00480, false, false, 0); }
// Bits are counted per byte, so I_8 is the one valid element size. Others are logged, and their
// size code still goes into the word.
void armx_emitter::VCNT(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (!(Size & I_8)) {
        LOG_ERROR(common, "Can only use I_8 with %s");
    }
    write32(0xF3B00500 | (encodedSize(Size) << 18) | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}
void armx_emitter::VQABS(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_2reg(Size, Vd, Vm, 0xF3B00700, false, false, float_msg_plain);
}
void armx_emitter::VQNEG(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_2reg(Size, Vd, Vm, 0xF3B00780, false, false, float_msg_plain);
}
// The pairwise widening adds need to know how to extend their inputs, so has_u is true and
// I_UNSIGNED sets bit 7.
void armx_emitter::VPADAL(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_2reg(Size, Vd, Vm, 0xF3B00600, false, true, float_msg_plain);
}
void armx_emitter::VPADDL(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_2reg(Size, Vd, Vm, 0xF3B00200, false, true, float_msg_plain);
}
void armx_emitter::VMVN(arm_reg Vd, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    write32(0xF3B00580 | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

// Copies one lane of Vm to every lane of Vd. The lowest set bit of the four-bit field marks the
// element size and the bits above it hold the index: I_16 with index 3 gives 3 * 4 + 2 = 14, or
// 0b1110. The index must stay within 0-7, 0-3 or 0-1 for 8, 16 and 32 bits, since the mask drops
// higher bits and so selects another lane.
void armx_emitter::VDUP(u32 Size, arm_reg Vd, arm_reg Vm, u8 index) {
    neon_check_dq(Vd);
    neon_check_dq(Vm);
    neon_check_support();
    u32 imm4 = 0;
    if (Size & I_8) {
        imm4 = index * 2u + 1;
    } else if (Size & I_16) {
        imm4 = index * 4u + 2;
    } else if (Size & (I_32 | F_32)) {
        imm4 = index * 8u + 4;
    }
    write32(0xF3B00C00 | ((imm4 & 0xF) << 16) | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

// The index counts bytes, whatever the lanes hold, and marks where the extracted run begins in Vn
// before it continues into Vm. Just its low four bits are kept.
void armx_emitter::VEXT(arm_reg Vd, arm_reg Vn, arm_reg Vm, u8 index) {
    neon_check_dq(Vd);
    neon_check_support();
    write32(0xF2B00000 | ((index & 15u) << 8) | q_bit(Vd) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

// Second group
void armx_emitter::VRHADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000100, 0, true, float_msg_plain);
}
void armx_emitter::VRSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000500, 0, true, float_msg_plain);
}
// The parameters follow assembly order: destination, value, then per-lane shift counts. The names
// therefore run Vm before Vn, and the count register ends up in the N field.
void armx_emitter::VSHL(u32 Size, arm_reg Vd, arm_reg Vm, arm_reg Vn) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000400, 0, true, float_msg_plain);
}
void armx_emitter::VSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF3000800, 0xF2200D00, false, no_float_check);
}
// A bit test does not depend on number format, so F_32 is accepted without a message and encoded
// as a 32-bit element.
void armx_emitter::VTST(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(Size, Vd, Vn, Vm, 0xF2000810, 0, false, no_float_check);
}

// Size describes the narrow inputs and I_UNSIGNED chooses how they are widened. I_16 | I_UNSIGNED
// turns the base into 0xF3900200.
void armx_emitter::VSUBL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_q(Vd);
    neon_check_support();
    write32(0xF2800200 | (encodedSize(Size) << 20) | ((Size & I_UNSIGNED) ? (1u << 24) : 0) | encode_vd(Vd) |
            EncodeVn(Vn) | EncodeVm(Vm));
}

void armx_emitter::VSUBW(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_q(Vd);
    neon_check_support();
    write32(0xF2800300 | (encodedSize(Size) << 20) | ((Size & I_UNSIGNED) ? (1u << 24) : 0) | encode_vd(Vd) |
            EncodeVn(Vn) | EncodeVm(Vm));
}

// Size is that of the wide sources and narrow_size lowers it. Bit 24 would select the rounding
// form, VRSUBHN, so I_UNSIGNED is left out.
void armx_emitter::VSUBHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    if (is_quad(Vd)) {
        LOG_ERROR(common, "Pass invalid register to %s");
    }
    neon_check_support();
    write32(0xF2800600 | (narrow_size(Size, false) << 20) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

void armx_emitter::VRSUBHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    if (Size & F_32) {
        LOG_ERROR(common, "%s doesn't support float");
    }
    write32(0xF3800600 | (narrow_size(Size, false) << 20) | encode_vd(Vd) | EncodeVn(Vn) | EncodeVm(Vm));
}

// Performs the refinement step that goes with the VRECPE estimate. VRSQRTS plays the same part for
// VRSQRTE.
void armx_emitter::VRECPS(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(F_32, Vd, Vn, Vm, 0, 0xF2000F10, false, no_float_check);
}

void armx_emitter::VRSQRTS(arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    neon_3same(F_32, Vd, Vn, Vm, 0, 0xF2200F10, false, no_float_check);
}

void armx_emitter::VSWP(arm_reg Vd, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    write32(0xF3B20000 | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

// Widens four half-precision values from a D register into a Q register, and VCVTF16F32 narrows
// them back. The opcode fixes both widths, so no Q bit is set. Neither method checks registers or
// CPU support, so the caller must know that the half-precision conversions are available.
void armx_emitter::VCVTF32F16(arm_reg Vd, arm_reg Vm) {
    write32(0xF3B60700 | dbl_vd(Vd) | dbl_vm(Vm));
}

void armx_emitter::VCVTF16F32(arm_reg Vd, arm_reg Vm) {
    write32(0xF3B60600 | dbl_vd(Vd) | dbl_vm(Vm));
}

// The estimate works on 32-bit lanes only, so the size is fixed in the base. F_32 sets bit 8 for
// the float form; without it the unsigned integer form is encoded.
void armx_emitter::VRECPE(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    write32(0xF3BB0400 | ((Size & F_32) ? (1u << 8) : 0) | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

void armx_emitter::VRSQRTE(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_dq(Vd);
    neon_check_support();
    write32(0xF3BB0480 | ((Size & F_32) ? (1u << 8) : 0) | q_bit(Vd) | dbl_vd(Vd) | EncodeVm(Vm));
}

// These three permutations write both registers, so Vm does not keep its value. They only move
// bits, and F_32 therefore encodes as an ordinary 32-bit element.
void armx_emitter::VTRN(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B20080, false, false, 0); }
void armx_emitter::VUZP(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B20100, false, false, 0); }
void armx_emitter::VZIP(u32 Size, arm_reg Vd, arm_reg Vm) { neon_2reg(Size, Vd, Vm, 0xF3B20180, false, false, 0); }

void armx_emitter::VMOVL(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_q(Vd);
    neon_check_d(Vm);
    neon_check_support();
    if (!(Size & (I_SIGNED | I_UNSIGNED))) {
        LOG_ERROR(common, "Must specify I_SIGNED or I_UNSIGNED in VMOVL");
    }
    // The widening move is encoded as a long left shift by zero, where the field holds the source
    // width itself: I_8 puts 1 at bit 19, which reads as 8 in the six-bit immediate. I_16 and I_32
    // give 16 and 32 in the same way.
    u32 imm3 = 0;
    if (Size & I_32) {
        imm3 = 4;
    } else if (Size & I_16) {
        imm3 = 2;
    } else if (Size & I_8) {
        imm3 = 1;
    }
    write32(0xF2800A10 | ((Size & I_UNSIGNED) ? (1u << 24) : 0) | (imm3 << 19) | encode_vd(Vd) | EncodeVm(Vm));
}

void armx_emitter::VMOVN(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_d(Vd);
    neon_check_q(Vm);
    neon_check_support();
    if (Size & I_8) {
        LOG_ERROR(common, "%s cannot narrow from I_8");
    }
    write32(0xF3B20200 | (narrow_size(Size, false) << 18) | encode_vd(Vd) | EncodeVm(Vm));
}

// Here I_UNSIGNED describes both source and result and sets bit 6. VQMOVUN is the separate case of
// signed input saturated to an unsigned result.
void armx_emitter::VQMOVN(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_d(Vd);
    neon_check_q(Vm);
    neon_check_support();
    if (!(Size & (I_SIGNED | I_UNSIGNED))) {
        LOG_ERROR(common, "Must specify I_SIGNED or I_UNSIGNED in %s NEON");
    }
    if (Size & I_8) {
        LOG_ERROR(common, "%s cannot narrow from I_8");
    }
    write32(0xF3B20280 | ((Size & I_UNSIGNED) ? (1u << 6) : 0) | (narrow_size(Size, false) << 18) | encode_vd(Vd) |
            EncodeVm(Vm));
}

void armx_emitter::VQMOVUN(u32 Size, arm_reg Vd, arm_reg Vm) {
    neon_check_d(Vd);
    neon_check_q(Vm);
    neon_check_support();
    if (Size & I_8) {
        LOG_ERROR(common, "%s cannot narrow from I_8");
    }
    write32(0xF3B20240 | (narrow_size(Size, false) << 18) | encode_vd(Vd) | EncodeVm(Vm));
}

// Size names the destination type. With I_32 the conversion goes from float to integer and sets
// bit 8; without it, from integer to float. The sign flag describes the integer side, so it is
// needed in both directions.
void armx_emitter::VCVT(u32 Size, arm_reg Vd, arm_reg Vm) {
    if (!(Size & (I_SIGNED | I_UNSIGNED))) {
        LOG_ERROR(common, "Must specify I_SIGNED or I_UNSIGNED in VCVT NEON");
    }
    write32(0xF3BB0600 | ((Size & I_32) ? (1u << 8) : 0) | ((Size & I_UNSIGNED) ? (1u << 7) : 0) | q_bit(Vd) |
            encode_vd(Vd) | EncodeVm(Vm));
}

// op picks the group in which elements are reversed: 0 for 64 bits, 1 for 32 and 2 for 16. Size is
// the element being moved and has to be smaller than that group.
void armx_emitter::VREVX(u32 op, u32 Size, arm_reg Vd, arm_reg Vm) {
    write32(0xF3B00000 | ((op & 3) << 7) | (encodedSize(Size) << 18) | q_bit(Vd) | encode_vd(Vd) | EncodeVm(Vm));
}

void armx_emitter::VREV64(u32 Size, arm_reg Vd, arm_reg Vm) { VREVX(0, Size, Vd, Vm); }
void armx_emitter::VREV32(u32 Size, arm_reg Vd, arm_reg Vm) { VREVX(1, Size, Vd, Vm); }
void armx_emitter::VREV16(u32 Size, arm_reg Vd, arm_reg Vm) { VREVX(2, Size, Vd, Vm); }

// Copies a core register into every lane. This uses the coprocessor-style transfer layout, not the
// NEON data layout, so the destination goes into the N field and rt into bits 12-15. Bit 22 marks
// 8-bit lanes and bit 5 marks 16-bit lanes; with neither, the lanes are 32 bits wide, which covers
// F_32.
void armx_emitter::VDUP(u32 Size, arm_reg Vd, arm_reg rt) {
    neon_check_dq(Vd);
    if (!is_core(rt)) {
        LOG_ERROR(common, "Pass invalid register to %s");
    }
    neon_check_support();
    u32 lanes = 0;
    if (Size & I_8) {
        lanes = 1u << 22;
    } else if (Size & I_16) {
        lanes = 1u << 5;
    }
    write32((is_quad(Vd) ? 0xEEA00B10u : 0xEE800B10u) | ((static_cast<u32>(rt) & 0xF) << 12) | lanes |
            dbl_vn(Vd));
}

void armx_emitter::VABD(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    write32(0xF3000D00 | ((static_cast<u32>(size) & 3) << 20) | q_bit(Vd) | dbl_vd(Vd) | dbl_vn(Vn) | dbl_vm(Vm));
}

// Integer-only overload: the low two bits of the enum value go straight into the size field,
// without flag lookup, checks or logging.
void armx_emitter::VADD(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    write32(0xF2000800 | ((static_cast<u32>(size) & 3) << 20) | q_bit(Vd) | dbl_vd(Vd) | dbl_vn(Vn) | dbl_vm(Vm));
}

void armx_emitter::VSUB(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm) {
    write32(0xF3000840 | ((static_cast<u32>(size) & 3) << 20) | dbl_vd(Vd) | dbl_vn(Vn) | dbl_vm(Vm));
}

// Shifts by immediate
void armx_emitter::encode_shift_by_imm(u32 Size, arm_reg Vd, arm_reg Vm, int shift, u8 opcode, bool quad,
                                       bool inverse_shift, bool halve_result) {
    neon_check_dq(Vd);
    neon_check_support();
    if (Size & F_32) {
        LOG_ERROR(common, "%s doesn't support float");
    }
    int esize = 0;
    // The low four bits of Size hold the width flag, so the sign and other option flags do not
    // disturb the switch.
    switch (Size & 0xF) {
    case I_8:
        esize = 8;
        break;
    case I_16:
        esize = 16;
        break;
    case I_32:
        esize = 32;
        break;
    case I_64:
        esize = 64;
        break;
    default:
        break;
    }
    int imm;
    if (inverse_shift && halve_result) {
        if (shift > esize / 2) {
            LOG_ERROR(common, "Amount %d too large for narrowing shift (max %d)");
        }
        // This is the right-shift formula applied to the half-width result, 2 * (esize / 2) -
        // shift. An I_16 source shifted by 3 gives 13, in the 8-15 range that marks 8-bit results.
        imm = esize - shift;
    } else if (inverse_shift) {
        // Right shifts count down from twice the width: I_16 by 3 gives 29. The amount must be
        // from 1 to esize, because 0 would give 32 and be read as a 32-bit element.
        imm = 2 * esize - shift;
    } else {
        // Left shifts count up from the width: I_16 by 3 gives 19. The amount must be from 0 to
        // esize - 1, as I_8 by 8 would give 16 and be read as a 16-bit shift by 0.
        imm = esize + shift;
    }
    const u32 uimm = static_cast<u32>(imm);
    // The seventh bit of the value, set for 64-bit elements, is stored apart in bit 7. A 64-bit
    // left shift by 5 gives 69, so bit 7 is set and the six-bit field holds 5.
    write32(0xF2800010 | ((Size & I_UNSIGNED) ? (1u << 24) : 0) | ((uimm & 0x3F) << 16) | (((uimm >> 6) & 1) << 7) |
            ((opcode & 0xFu) << 8) | (quad ? (1u << 6) : 0) | encode_vd(Vd) | EncodeVm(Vm));
}

// A left shift has no signedness, and bit 24 with this opcode would encode a shift-and-insert, so
// I_UNSIGNED is removed first.
void armx_emitter::VSHL(u32 Size, arm_reg Vd, arm_reg Vm, int shift) {
    encode_shift_by_imm(Size & ~I_UNSIGNED, Vd, Vm, shift, 5, is_quad(Vd), false, false);
}

// The unsigned flag is kept because it decides between a logical and an arithmetic right shift.
void armx_emitter::VSHR(u32 Size, arm_reg Vd, arm_reg Vm, int shift) {
    encode_shift_by_imm(Size, Vd, Vm, shift, 0, is_quad(Vd), true, false);
}

// Size is the wide source. I_UNSIGNED is stripped because bit 24 with this opcode would select a
// saturating narrowing shift.
void armx_emitter::VSHRN(u32 Size, arm_reg Vd, arm_reg Vm, int shift) {
    encode_shift_by_imm(Size & ~I_UNSIGNED, Vd, Vm, shift, 8, false, true, true);
}

void armx_emitter::VSHLL(u32 Size, arm_reg Vd, arm_reg Vm, int shift) {
    // A shift by the full element width has its own opcode, since the general form cannot hold it:
    // 8 + 8 = 16 would be read as a 16-bit element. The width flag counts bytes, so 8 * (Size &
    // 15) is the width in bits.
    if (shift == static_cast<int>(8 * (Size & 15))) {
        u32 base = 0xF3B20300;
        if (Size & I_8) {
            base = 0xF3B20300;
        } else if (Size & I_16) {
            base = 0xF3B60300;
        } else if (Size & I_32) {
            base = 0xF3BA0300;
        } else {
            LOG_ERROR(common, "Cannot VSHLL 64-bit elements");
        }
        write32(base | encode_vd(Vd) | EncodeVm(Vm));
        return;
    }
    encode_shift_by_imm(Size & ~I_UNSIGNED, Vd, Vm, shift, 10, false, false, false);
}

// Element loads and stores
void armx_emitter::write_vldst1(bool load, u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align,
                                arm_reg Rm) {
    u32 type = 0;
    switch (regs) {
    case 1:
        type = 0x700;
        if (align & 1) {
            LOG_ERROR(common, "align & 1 must be == 0");
        }
        break;
    case 2:
        type = 0xA00;
        if (align == 3) {
            LOG_ERROR(common, "align must be != 3");
        }
        break;
    case 3:
        type = 0x600;
        if (align & 1) {
            LOG_ERROR(common, "align & 1 must be == 0");
        }
        break;
    case 4:
        type = 0x200;
        break;
    default:
        LOG_ERROR(common, "Invalid number of registers passed to vector load/store");
        break;
    }
    const u32 size = encodedSize(Size);
    const u32 n = bank(Vd);
    write32((load ? 0xF4200000u : 0xF4000000u) | ((static_cast<u32>(Rn) & 0xF) << 16) | ((n & 0xF) << 12) |
            (((n >> 4) & 1) << 22) | type | (size << 6) | ((static_cast<u32>(align) & 3) << 4) |
            (static_cast<u32>(Rm) & 0xF));
}

void armx_emitter::VLD1(u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align, arm_reg Rm) {
    neon_check_support();
    write_vldst1(true, Size, Vd, Rn, regs, align, Rm);
}

void armx_emitter::VST1(u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align, arm_reg Rm) {
    neon_check_support();
    write_vldst1(false, Size, Vd, Rn, regs, align, Rm);
}

// Loads or stores a single lane. The index field combines the lane number with the alignment hint,
// and the place where the lane starts depends on the element size.
void armx_emitter::write_vldst1_lane(bool load, u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm) {
    u32 d = bank(Vd);
    u32 l = static_cast<u32>(lane);
    // The instruction can name only a D register, so a lane in the upper half of a Q register
    // moves to the next one. With 32-bit elements, lane 3 becomes lane 1 of the following D
    // register.
    if (is_quad(Vd) && lane >= 2) {
        d += 1;
        l -= 2;
    }
    u32 size = 0;
    u32 index = 0;
    if (Size & I_8) {
        size = 0;
        index = l << 1;
    } else if (Size & I_16) {
        size = 1;
        index = (l << 2) | (aligned ? 1u : 0);
    } else if (Size & (I_32 | F_32)) {
        size = 2;
        // For 32-bit elements the lane is the top bit of the field and the value 3 in the low bits
        // requests alignment: lane 1 aligned gives 8 | 3 = 11. The 16-bit form uses a single low
        // bit, and 8-bit elements have no alignment to request.
        index = (l << 3) | (aligned ? 3u : 0);
    } else if (Size & I_64) {
        size = 3;
        index = 0;
    } else {
        LOG_ERROR(common, "Passed invalid size to integer NEON instruction");
        index = l << 1;
    }
    write32((load ? 0xF4A00000u : 0xF4800000u) | ((static_cast<u32>(Rn) & 0xF) << 16) | ((d & 0xF) << 12) |
            (((d >> 4) & 1) << 22) | (size << 10) | ((index & 0xF) << 4) | (static_cast<u32>(Rm) & 0xF));
}

void armx_emitter::VLD1_lane(u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm) {
    neon_check_support();
    write_vldst1_lane(true, Size, Vd, Rn, lane, aligned, Rm);
}

void armx_emitter::VST1_lane(u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm) {
    neon_check_support();
    write_vldst1_lane(false, Size, Vd, Rn, lane, aligned, Rm);
}

// Loads one element and copies it to every lane. For a Q register, bit 5 asks for two consecutive
// D registers to be filled. No CPU check is made here, unlike in the other VLD1 methods.
void armx_emitter::VLD1_all_lanes(u32 Size, arm_reg Vd, arm_reg Rn, bool aligned, arm_reg Rm) {
    const u32 size = encodedSize(Size);
    write32(0xF4A00C00 | (size << 6) | (aligned ? (1u << 4) : 0) | (is_quad(Vd) ? (1u << 5) : 0) |
            ((static_cast<u32>(Rn) & 0xF) << 16) | encode_vd(Vd) | (static_cast<u32>(Rm) & 0xF));
}

// Immediates
void armx_emitter::write_vimm(arm_reg Vd, int cmode, u8 imm8, int op) {
    write32(0xF2800010 | q_bit(Vd) | ((static_cast<u32>(cmode) << 8) & 0xFFF) | ((static_cast<u32>(op) & 1) << 5) |
            vimm_bits(imm8) | encode_vd(Vd));
}

namespace {
// Even modes 0 to 6 place the byte at one of four positions in a 32-bit lane, and 8 and 10 at one
// of two in a 16-bit lane. Size is compared for equality, so an additional flag such as I_UNSIGNED
// makes the pair invalid.
bool bitwise_imm_pair(u32 Size, VIMMMode mode) {
    return (Size == I_32 && (mode == 0 || mode == 2 || mode == 4 || mode == 6)) ||
           (Size == I_16 && (mode == 8 || mode == 10));
}
} // namespace

void armx_emitter::VMOV_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8) {
    neon_check_support();
    const bool valid = bitwise_imm_pair(Size, mode) || (Size == I_8 && mode == 14) || (Size == I_64 && mode == 30);
    if (!valid) {
        LOG_ERROR(common, "Bad Size or type specified: Size %i Type %i");
        return;
    }
    // Mode 30 is cmode 14 with op set, which is why the low four bits are kept and op is derived
    // from the mode. In that form each bit of imm8 fills a whole byte of the 64-bit lane, so 0x0F
    // produces 0x00000000FFFFFFFF.
    write_vimm(Vd, mode & 15, static_cast<u8>(imm8), mode == 30 ? 1 : 0);
}

void armx_emitter::VORR_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8) {
    neon_check_support();
    if (!bitwise_imm_pair(Size, mode)) {
        LOG_ERROR(common, "Bad Size or type specified in VORR_imm");
        return;
    }
    // The odd cmode next to each placement turns the move into an OR with the register's present
    // contents. VBIC_imm uses the same odd values with op set to 1 to clear those bits.
    write_vimm(Vd, mode + 1, static_cast<u8>(imm8), 0);
}

void armx_emitter::VBIC_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8) {
    neon_check_support();
    if (!bitwise_imm_pair(Size, mode)) {
        LOG_ERROR(common, "Bad Size or type specified in VBIC_imm");
        return;
    }
    write_vimm(Vd, mode + 1, static_cast<u8>(imm8), 1);
}

void armx_emitter::VMVN_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8) {
    neon_check_support();
    if (!bitwise_imm_pair(Size, mode)) {
        LOG_ERROR(common, "Bad Size or type specified in VMVN_imm");
        return;
    }
    // An even cmode with op set writes the inverse of the placed byte. Adding 1 to the mode here
    // would encode VBIC_imm instead.
    write_vimm(Vd, mode, static_cast<u8>(imm8), 1);
}

void armx_emitter::VMOV_immf(arm_reg Vd, float value) {
    // Zero has no code in the eight-bit float format, so the register is XORed with itself. The
    // comparison also holds for -0.0f, which therefore loads as +0.0.
    if (value == 0.0f) {
        // VEOR makes the NEON-support check itself
        VEOR(Vd, Vd, Vd);
        return;
    }
    neon_check_support();
    u32 imm8 = 0;
    if (value == 1.5f) {
        // Only these three constants are recognised. Their codes hold sign, a short exponent and
        // four fraction bits, so 1.5 differs from 1.0 just by the 8 in the fraction.
        imm8 = 0x78;
    } else if (value == 1.0f) {
        imm8 = 0x70;
    } else if (value == -1.0f) {
        imm8 = 0xF0;
    } else {
        LOG_ERROR(common, "%s: Invalid floating point immediate");
    }
    write32((is_quad(Vd) ? 0xF2800F50u : 0xF2800F10u) | vimm_bits(imm8) | encode_vd(Vd));
}

// Finds a one-instruction encoding for a repeated constant. The value is first spread over 32
// bits, so that I_8 with 0x12 becomes 0x12121212, and the tests then look for a layout that can
// express it. The first match wins; 2.0f, or 0x40000000, is caught as a top byte under cmode 6
// before the float form is tried. Callers should pass a value that fits one of the layouts, as
// MOVI2F_neon makes sure of beforehand.
void armx_emitter::VMOV_neon(u32 type, arm_reg Vd, u32 value) {
    u32 x = value;
    if (type == I_8) {
        x = (value & 0xFF) * 0x01010101u;
    } else if (type == I_16) {
        x = (value & 0xFFFF) * 0x00010001u;
    }

    u32 cmode = 0;
    u32 op = 0;
    u32 imm8 = 0;
    operand2 fimm;
    if (x <= 0xFF) {
        cmode = 0;
        imm8 = x;
    } else if ((x & ~0x0000FF00u) == 0) {
        cmode = 2;
        imm8 = x >> 8;
    } else if ((x & ~0x00FF0000u) == 0) {
        cmode = 4;
        imm8 = x >> 16;
    } else if ((x & ~0xFF000000u) == 0) {
        cmode = 6;
        imm8 = x >> 24;
    } else if ((x & 0xFF00FF00u) == 0 && (x >> 16) == (x & 0xFF)) {
        // Both 16-bit halves must match, since the immediate is repeated in each: 0x00AB00AB fits
        // here, and 0xAB00AB00 fits the next case.
        cmode = 8;
        imm8 = x & 0xFF;
    } else if ((x & 0x00FF00FFu) == 0 && (x >> 24) == ((x >> 8) & 0xFF)) {
        cmode = 10;
        imm8 = (x >> 8) & 0xFF;
    } else if ((x & 0xFFFF00FFu) == 0x000000FFu) {
        // The cmode 12 and 13 layouts fill everything below the byte with ones: 0x0000ABFF uses
        // the first and 0x00ABFFFF the second.
        cmode = 12;
        imm8 = (x >> 8) & 0xFF;
    } else if ((x & 0xFF00FFFFu) == 0x0000FFFFu) {
        cmode = 13;
        imm8 = (x >> 16) & 0xFF;
    } else if (x == (value & 0xFF) * 0x01010101u) {
        cmode = 14;
        imm8 = value & 0xFF;
    } else if (TryMakeFloatIMM8(x, fimm)) {
        cmode = 15;
        imm8 = fimm.value & 0xFF;
    } else {
        // The last resort is the form where each immediate bit stands for a whole byte, so every
        // byte must be 0x00 or 0xFF. 0xFF00FFFF gives the bits 0b1011.
        bool bytes_mask = true;
        u32 bits = 0;
        for (int n = 0; n < 4; n++) {
            const u32 b = (x >> (8 * n)) & 0xFF;
            if (b == 0xFF) {
                bits |= 1u << n;
            } else if (b != 0) {
                bytes_mask = false;
            }
        }
        if (bytes_mask) {
            cmode = 14;
            op = 1;
            // The immediate covers 64 bits, so the four-bit pattern is repeated to put the same
            // value in both 32-bit halves: 0xB becomes 0xBB.
            imm8 = bits | (bits << 4);
        }
    }
    write32((is_quad(Vd) ? 0xF2800050u : 0xF2800010u) | (cmode << 8) | (op << 5) | vimm_bits(imm8) | encode_vd(Vd));
}

// Loads one float into every lane of Vd. If the eight-bit float format can hold it, a single
// instruction is enough and temp is left alone. Otherwise the bits are built in temp and copied
// across, so temp must be a core register whose contents may be lost.
void armx_emitter::MOVI2F_neon(arm_reg Vd, float value, arm_reg temp, bool negate) {
    // The sign is flipped before the bits are taken, so the encodability test and both load paths
    // see the final value.
    const u32 bits = float_bits(negate ? -value : value);
    operand2 op;
    if (has_vfpv3 && TryMakeFloatIMM8(bits, op)) {
        VMOV_neon(F_32, Vd, bits);
        return;
    }
    MOVI2R(temp, bits, true);
    VDUP(F_32, Vd, temp);
}

} // namespace tavrin::common::armgen
