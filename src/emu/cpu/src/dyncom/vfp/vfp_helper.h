#pragma once

// Working forms and building blocks shared by the single- and double-precision
// halves of the software VFP.

#include <cpu/dyncom/vfp.h>

namespace tavrin::arm {

// Operand classes; a zero and a denormal are numbers too.
enum : int {
    VFP_NUMBER = 1,
    VFP_ZERO = 2,
    VFP_DENORMAL = 4,
    VFP_INFINITY = 8,
    VFP_NAN = 16,
    VFP_SNAN = 32,
    VFP_CLASS_ZERO = VFP_NUMBER | VFP_ZERO,
    VFP_CLASS_DENORMAL = VFP_NUMBER | VFP_DENORMAL,
    VFP_CLASS_QNAN = VFP_NAN,
    VFP_CLASS_SNAN = VFP_NAN | VFP_SNAN,
};

// Operation-table flags.
enum : u32 {
    OP_SCALAR = 1,      // never iterated as a short vector
    OP_OTHER_DEST = 2,  // the destination has the other precision
    OP_SINGLE_M = 4,    // double table: m names a single register
};

// Negation selectors of the multiply-accumulate family.
enum : u32 {
    NEG_MULTIPLY = 1,
    NEG_SUBTRACT = 2,
};

// --- Single precision -------------------------------------------------------

constexpr int VFP_SINGLE_MANTISSA_BITS = 23;
constexpr int VFP_SINGLE_EXPONENT_BITS = 8;
// Guard bits below the fraction in the working significand.
constexpr int VFP_SINGLE_LOW_BITS = 32 - VFP_SINGLE_MANTISSA_BITS - 2;
constexpr u32 VFP_SINGLE_LOW_BITS_MASK = (1u << VFP_SINGLE_LOW_BITS) - 1;
constexpr u32 VFP_SINGLE_SIGNIFICAND_QNAN = 1u << (VFP_SINGLE_MANTISSA_BITS - 1 + VFP_SINGLE_LOW_BITS);

struct vfp_single {
    s16 exponent;
    u16 sign;
    u32 significand;
};

inline constexpr vfp_single vfp_single_default_qnan{255, 0, VFP_SINGLE_SIGNIFICAND_QNAN};

constexpr u32 vfp_single_packed_sign(u32 v) { return v & 0x80000000; }
constexpr u32 vfp_single_packed_negate(u32 v) { return v ^ 0x80000000; }
constexpr u32 vfp_single_packed_abs(u32 v) { return v & ~0x80000000u; }
constexpr u32 vfp_single_packed_exponent(u32 v) { return (v >> VFP_SINGLE_MANTISSA_BITS) & 0xFF; }
constexpr u32 vfp_single_packed_mantissa(u32 v) { return v & ((1u << VFP_SINGLE_MANTISSA_BITS) - 1); }

// Unpacks without flushing.
inline void vfp_single_unpack_raw(vfp_single *s, u32 v) {
    s->sign = static_cast<u16>(vfp_single_packed_sign(v) >> 16);
    s->exponent = static_cast<s16>(vfp_single_packed_exponent(v));
    u32 significand = (v << (32 - VFP_SINGLE_MANTISSA_BITS)) >> 2;
    if (s->exponent && s->exponent != 255) {
        significand |= 0x40000000;
    }
    s->significand = significand;
}

inline int vfp_single_type(const vfp_single *s) {
    int type = VFP_NUMBER;
    if (s->exponent == 255) {
        if (s->significand == 0) {
            type = VFP_INFINITY;
        } else if (s->significand & VFP_SINGLE_SIGNIFICAND_QNAN) {
            type = VFP_CLASS_QNAN;
        } else {
            type = VFP_CLASS_SNAN;
        }
    } else if (s->exponent == 0) {
        type = s->significand == 0 ? VFP_CLASS_ZERO : VFP_CLASS_DENORMAL;
    }
    return type;
}

// Unpacks; under FZ a denormal becomes +0 and the answer is IDC.
inline u32 vfp_single_unpack(vfp_single *s, u32 v, u32 fpscr) {
    vfp_single_unpack_raw(s, v);
    if ((fpscr & FPSCR_FLUSH_TO_ZERO) && (vfp_single_type(s) & VFP_DENORMAL)) {
        *s = vfp_single{0, 0, 0};
        return FPSCR_IDC;
    }
    return 0;
}

// The leading one of the significand lands in the exponent field.
inline u32 vfp_single_pack(const vfp_single *s) {
    return (static_cast<u32>(s->sign) << 16) + (static_cast<u32>(s->exponent) << VFP_SINGLE_MANTISSA_BITS) +
           (s->significand >> VFP_SINGLE_LOW_BITS);
}

// --- Double precision -------------------------------------------------------

constexpr int VFP_DOUBLE_MANTISSA_BITS = 52;
constexpr int VFP_DOUBLE_EXPONENT_BITS = 11;
constexpr int VFP_DOUBLE_LOW_BITS = 64 - VFP_DOUBLE_MANTISSA_BITS - 2;
constexpr u64 VFP_DOUBLE_LOW_BITS_MASK = (1ull << VFP_DOUBLE_LOW_BITS) - 1;
constexpr u64 VFP_DOUBLE_SIGNIFICAND_QNAN = 1ull << (VFP_DOUBLE_MANTISSA_BITS - 1 + VFP_DOUBLE_LOW_BITS);

struct vfp_double {
    s16 exponent;
    u16 sign;
    u64 significand;
};

inline constexpr vfp_double vfp_double_default_qnan{2047, 0, VFP_DOUBLE_SIGNIFICAND_QNAN};

constexpr u64 vfp_double_packed_sign(u64 v) { return v & (1ull << 63); }
constexpr u64 vfp_double_packed_negate(u64 v) { return v ^ (1ull << 63); }
constexpr u64 vfp_double_packed_abs(u64 v) { return v & ~(1ull << 63); }
constexpr u32 vfp_double_packed_exponent(u64 v) { return static_cast<u32>(v >> VFP_DOUBLE_MANTISSA_BITS) & 0x7FF; }
constexpr u64 vfp_double_packed_mantissa(u64 v) { return v & ((1ull << VFP_DOUBLE_MANTISSA_BITS) - 1); }

inline void vfp_double_unpack_raw(vfp_double *s, u64 v) {
    s->sign = static_cast<u16>(vfp_double_packed_sign(v) >> 48);
    s->exponent = static_cast<s16>(vfp_double_packed_exponent(v));
    u64 significand = (v << (64 - VFP_DOUBLE_MANTISSA_BITS)) >> 2;
    if (s->exponent && s->exponent != 2047) {
        significand |= 1ull << 62;
    }
    s->significand = significand;
}

inline int vfp_double_type(const vfp_double *s) {
    int type = VFP_NUMBER;
    if (s->exponent == 2047) {
        if (s->significand == 0) {
            type = VFP_INFINITY;
        } else if (s->significand & VFP_DOUBLE_SIGNIFICAND_QNAN) {
            type = VFP_CLASS_QNAN;
        } else {
            type = VFP_CLASS_SNAN;
        }
    } else if (s->exponent == 0) {
        type = s->significand == 0 ? VFP_CLASS_ZERO : VFP_CLASS_DENORMAL;
    }
    return type;
}

inline u32 vfp_double_unpack(vfp_double *s, u64 v, u32 fpscr) {
    vfp_double_unpack_raw(s, v);
    if ((fpscr & FPSCR_FLUSH_TO_ZERO) && (vfp_double_type(s) & VFP_DENORMAL)) {
        *s = vfp_double{0, 0, 0};
        return FPSCR_IDC;
    }
    return 0;
}

inline u64 vfp_double_pack(const vfp_double *s) {
    return (static_cast<u64>(s->sign) << 48) + (static_cast<u64>(s->exponent) << VFP_DOUBLE_MANTISSA_BITS) +
           (s->significand >> VFP_DOUBLE_LOW_BITS);
}

// --- Shared helpers ---------------------------------------------------------

constexpr u16 vfp_sign_negate(u16 sign) { return sign ^ 0x8000; }

// Right shift that ORs every bit shifted out into bit 0.
inline u32 vfp_shiftright32jamming(u32 value, unsigned shift) {
    if (shift == 0) {
        return value;
    }
    if (shift < 32) {
        return (value >> shift) | ((value << (32 - shift)) != 0);
    }
    return value != 0;
}

inline u64 vfp_shiftright64jamming(u64 value, unsigned shift) {
    if (shift == 0) {
        return value;
    }
    if (shift < 64) {
        return (value >> shift) | ((value << (64 - shift)) != 0);
    }
    return value != 0;
}

// The high word, with bit 0 set when the low word was not zero.
inline u32 vfp_hi64to32jamming(u64 value) {
    return static_cast<u32>(value >> 32) | (static_cast<u32>(value) != 0);
}

// Position of the highest set bit, 1-based; 0 for 0.
inline int vfp_fls32(u32 value) { return value ? 32 - __builtin_clz(value) : 0; }
inline int vfp_fls64(u64 value) { return value ? 64 - __builtin_clzll(value) : 0; }

// Approximations from the SoftFloat square-root and division methods.
u32 vfp_estimate_sqrt_significand(u32 exponent, u32 significand);
u64 vfp_estimate_div128to64(u64 nh, u64 nl, u64 m);

// --- Building blocks --------------------------------------------------------

u32 vfp_single_normaliseround(vfp_register_view *view, int sd, vfp_single *vs, u32 fpscr, u32 exceptions,
    const char *name);
// The rounding step alone: rounds vs and answers the packed value in *packed.
u32 vfp_single_round(vfp_single *vs, u32 fpscr, u32 exceptions, u32 *packed);
u32 vfp_single_add(vfp_single *vsd, vfp_single *vsn, vfp_single *vsm, u32 fpscr);
u32 vfp_single_multiply(vfp_single *vsd, vfp_single *vsn, vfp_single *vsm, u32 fpscr);
void vfp_single_normalise_denormal(vfp_single *vs);

u32 vfp_double_normaliseround(vfp_register_view *view, int dd, vfp_double *vd, u32 fpscr, u32 exceptions,
    const char *name);
u32 vfp_double_round(vfp_double *vd, u32 fpscr, u32 exceptions, u64 *packed);
u32 vfp_double_add(vfp_double *vdd, vfp_double *vdn, vfp_double *vdm, u32 fpscr);
u32 vfp_double_multiply(vfp_double *vdd, vfp_double *vdn, vfp_double *vdm, u32 fpscr);
void vfp_double_normalise_denormal(vfp_double *vd);

// Host single-precision multiply-accumulate for the fast path; false when
// the operands or the result need the software path.
bool vfp_host_f32_mac(u32 n, u32 m, u32 d, u32 negate, u32 &result);

// --- Operations -------------------------------------------------------------

// Single forms take the value of Sm, double forms the number of Dm (or of
// Sm for the conversions from an integer).
using vfp_single_op = u32 (*)(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr);
using vfp_double_op = u32 (*)(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr);

u32 vfp_single_fcpy(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fabs(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fneg(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fsqrt(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fcmp(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fcmpe(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fcmpz(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fcmpez(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fcvtd(vfp_register_view *, int dd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fuito(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fsito(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_ftoui(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_ftouiz(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_ftosi(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_ftosiz(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fmac(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fmsc(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fmul(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fadd(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fnmac(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fnmsc(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fnmul(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fsub(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_fdiv(vfp_register_view *, int sd, int sn, u32 m, u32 fpscr);
u32 vfp_single_multiply_accumulate(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr, u32 negate,
    const char *name);

u32 vfp_double_fcpy(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fabs(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fneg(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fsqrt(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fcmp(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fcmpe(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fcmpz(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fcmpez(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fcvts(vfp_register_view *, int sd, int dn, int dm, u32 fpscr);
u32 vfp_double_fuito(vfp_register_view *, int dd, int dn, int sm, u32 fpscr);
u32 vfp_double_fsito(vfp_register_view *, int dd, int dn, int sm, u32 fpscr);
u32 vfp_double_ftoui(vfp_register_view *, int sd, int dn, int dm, u32 fpscr);
u32 vfp_double_ftouiz(vfp_register_view *, int sd, int dn, int dm, u32 fpscr);
u32 vfp_double_ftosi(vfp_register_view *, int sd, int dn, int dm, u32 fpscr);
u32 vfp_double_ftosiz(vfp_register_view *, int sd, int dn, int dm, u32 fpscr);
u32 vfp_double_fmac(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fmsc(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fmul(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fadd(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fnmac(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fnmsc(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fnmul(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fsub(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_fdiv(vfp_register_view *, int dd, int dn, int dm, u32 fpscr);
u32 vfp_double_multiply_accumulate(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr, u32 negate,
    const char *name);

// Conversion to a 32-bit integer, shared by both precisions. The magnitude
// is significand * 2^(unbiased - lead), lead being the position of the
// significand's leading one; `zero` marks a zero operand. Rounds by fpscr's
// mode, saturates, and ORs the flags into *exceptions.
u32 vfp_to_integer(u16 sign, u64 significand, int lead, int unbiased, bool zero, u32 fpscr, bool is_signed,
    u32 *exceptions);

} // namespace tavrin::arm
