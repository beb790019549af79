// Double-precision half of the software VFP.

#include "dyncom/vfp/vfp_helper.h"

#include <common/log.h>

#include <bit>

namespace tavrin::arm {

namespace {

using u128 = unsigned __int128;

// Picks the NaN result when at least one operand is a NaN. vdm may be null for a one-operand
// operation; its class then counts as 0, so vdn must be the NaN. Quiet NaNs return VFP_NAN_FLAG
// rather than 0 because vfp_double_round recognises a prepared NaN by a non-zero exceptions word;
// vfp_double_cpdo strips the flag again at the end.
u32 vfp_propagate_nan(vfp_double *vdd, const vfp_double *vdn, const vfp_double *vdm, u32 fpscr) {
    const int tn = vfp_double_type(vdn);
    const int tm = vdm ? vfp_double_type(vdm) : 0;

    if (fpscr & FPSCR_DEFAULT_NAN) {
        *vdd = vfp_double_default_qnan;
    } else {
        // The first signalling NaN, else the first quiet one, made quiet.
        const bool first = tn == VFP_CLASS_SNAN || (tm != VFP_CLASS_SNAN && tn == VFP_CLASS_QNAN);
        *vdd = first ? *vdn : *vdm;
        vdd->significand |= VFP_DOUBLE_SIGNIFICAND_QNAN;
    }
    return (tn == VFP_CLASS_SNAN || tm == VFP_CLASS_SNAN) ? FPSCR_IOC : VFP_NAN_FLAG;
}

// Brings a denormal into the shape of a normal number, with its leading one at bit 62, so that add
// and multiply need no separate denormal case. Its exponent may end up at 0 or below. Exceptions
// are ORed into the caller's word, so several operands can be unpacked in a row.
void unpack_normalised(vfp_double *s, u64 v, u32 fpscr, u32 &exceptions) {
    exceptions |= vfp_double_unpack(s, v, fpscr);
    if (s->exponent == 0 && s->significand) {
        vfp_double_normalise_denormal(s);
    }
}

// Serves vfp_double_add once the operand with the larger exponent, passed as vdn, is an infinity
// or a NaN. That order is why only vdn is tested for an infinity facing a number.
u32 vfp_double_fadd_nonnumber(vfp_double *vdd, vfp_double *vdn, vfp_double *vdm, u32 fpscr) {
    const int tn = vfp_double_type(vdn);
    const int tm = vfp_double_type(vdm);
    const vfp_double *vdp;
    u32 exceptions = 0;

    if (tn & tm & VFP_INFINITY) {
        // Infinities of opposite signs have no meaningful sum, so this is an invalid operation.
        if (vdn->sign ^ vdm->sign) {
            exceptions = FPSCR_IOC;
            vdp = &vfp_double_default_qnan;
        } else {
            vdp = vdn;
        }
    } else if ((tn & VFP_INFINITY) && (tm & VFP_NUMBER)) {
        vdp = vdn;
    } else {
        return vfp_propagate_nan(vdd, vdn, vdm, fpscr);
    }
    *vdd = *vdp;
    return exceptions;
}

// Compares register dd with the raw bits m and writes no register. The N, Z, C and V condition
// bits come back in the same word as the exception bits: less is N, equal is Z and C, greater is
// C, unordered is C and V.
u32 vfp_compare(vfp_register_view *view, int dd, bool signal_on_qnan, u64 m, u32 fpscr) {
    const u64 d = vfp_get_double(view, static_cast<unsigned>(dd));
    u32 ret = 0;

    for (const u64 v : {m, d}) {
        if (vfp_double_packed_exponent(v) == 2047 && vfp_double_packed_mantissa(v)) {
            ret |= FPSCR_C | FPSCR_V;
            // The top mantissa bit marks a quiet NaN. A signalling NaN raises IOC in every
            // compare, a quiet one only when signal_on_qnan is set.
            if (signal_on_qnan || !(vfp_double_packed_mantissa(v) & (1ull << (VFP_DOUBLE_MANTISSA_BITS - 1)))) {
                ret |= FPSCR_IOC;
            }
        }
    }

    if (ret == 0) {
        // With equal signs the bit patterns order like integers, but reversed for negatives. For
        // example -2.0 is 0xC000000000000000 and -1.0 is 0xBFF0000000000000: the first is the
        // larger signed integer yet the smaller number, hence the XOR with the sign below.
        const s64 d_value = static_cast<s64>(d);
        const s64 m_value = static_cast<s64>(m);
        // ORing the operands and dropping the sign gives 0 only if both are zeros, so +0 and -0
        // compare equal.
        if (d == m || vfp_double_packed_abs(d | m) == 0) {
            ret |= FPSCR_Z | FPSCR_C;
        } else if (vfp_double_packed_sign(d ^ m)) {
            ret |= vfp_double_packed_sign(d) ? FPSCR_N : FPSCR_C;
        } else if ((vfp_double_packed_sign(d) != 0) ^ (d_value < m_value)) {
            ret |= FPSCR_N;
        } else if ((vfp_double_packed_sign(d) != 0) ^ (d_value > m_value)) {
            ret |= FPSCR_C;
        }
    }
    return ret;
}

// Shared by the four conversions to a 32-bit integer, whose result goes to single register sd. A
// NaN has no integer value and gives 0 with IOC.
u32 vfp_double_to_integer(vfp_register_view *view, int sd, int dm, u32 fpscr, bool is_signed) {
    vfp_double vdm;
    u32 exceptions = vfp_double_unpack(&vdm, vfp_get_double(view, static_cast<unsigned>(dm)), fpscr);
    const int tm = vfp_double_type(&vdm);
    if (tm & VFP_DENORMAL) {
        exceptions |= FPSCR_IDC;
    }
    u32 d;
    if (tm & VFP_NAN) {
        d = 0;
        exceptions |= FPSCR_IOC;
    } else {
        // 62 is the bit position of the leading one in an unpacked significand, and the exponent
        // is passed without its bias.
        d = vfp_to_integer(vdm.sign, vdm.significand, 62, vdm.exponent - 1023, (tm & VFP_ZERO) != 0, fpscr,
            is_signed, &exceptions);
    }
    vfp_put_float(view, d, static_cast<unsigned>(sd));
    return exceptions;
}

// Swaps the rounding mode for truncation and keeps the other FPSCR bits, so the z conversions can
// share the code of the plain ones.
constexpr u32 to_zero(u32 fpscr) { return (fpscr & ~FPSCR_RMODE_MASK) | FPSCR_ROUND_TOZERO; }

u64 get_d(const vfp_register_view *view, int n) { return vfp_get_double(view, static_cast<unsigned>(n)); }
void put_d(vfp_register_view *view, u64 v, int n) { vfp_put_double(view, v, static_cast<unsigned>(n)); }

} // namespace

// Shifts the leading one up to bit 62. A denormal has exponent field 0 but the scale of exponent
// 1, so a shift by bits leaves exponent 1 - bits: a leading one at bit 61 gives bits = 1 and
// exponent 0. The significand must not be 0.
void vfp_double_normalise_denormal(vfp_double *vd) {
    const int bits = 63 - vfp_fls64(vd->significand);
    if (bits) {
        vd->exponent = static_cast<s16>(vd->exponent - (bits - 1));
        vd->significand <<= bits;
    }
}

// Normalises, rounds and packs an unpacked value; the leading one may be at any bit. Exponent and
// significand of vd are overwritten. For 1.0 + 1.0 it gets exponent 1023 and significand 1 << 63,
// stores 1 << 62, and packing adds that leading one into the exponent field, giving 1024, which is
// 2.0.
u32 vfp_double_round(vfp_double *vd, u32 fpscr, u32 exceptions, u64 *packed) {
    // Infinities and prepared NaNs pass unrounded. Exponent 2047 with a significand and no
    // exceptions is instead a finite intermediate, which goes on to the overflow case below.
    if (vd->exponent == 2047 && (vd->significand == 0 || exceptions)) {
        *packed = vfp_double_pack(vd);
        return exceptions;
    }
    // Cancellation can leave a zero significand with any exponent. The exponent has to be cleared,
    // or the value would pack as a power of two.
    if (vd->significand == 0) {
        vd->exponent = 0;
        *packed = vfp_double_pack(vd);
        return exceptions;
    }

    int exponent = vd->exponent;
    u64 significand = vd->significand;

    // Moves the leading one to bit 63, which leaves 53 result bits and eleven rounding bits. The
    // exponent is now one below the final field, since packing adds the leading one to it.
    const int shift = 64 - vfp_fls64(significand);
    if (shift) {
        exponent -= shift;
        significand <<= shift;
    }

    // Exponent 0 still packs as the smallest normal number, so only negative exponents are tiny.
    // They are shifted down to denormal scale, with lost bits kept as a sticky bit so that
    // rounding still sees them.
    bool underflow = exponent < 0;
    if (underflow) {
        significand = vfp_shiftright64jamming(significand, static_cast<unsigned>(-exponent));
        exponent = 0;
        // A tiny result that fits a denormal exactly does not count as underflow.
        underflow = (significand & ((1ull << (VFP_DOUBLE_LOW_BITS + 1)) - 1)) != 0;
        // Flushing gives +0 whatever the sign was. UFC is set here, so the later underflow check
        // is switched off.
        if ((fpscr & FPSCR_FLUSH_TO_ZERO) && significand != 0) {
            vd->sign = 0;
            significand = 0;
            exceptions |= FPSCR_UFC;
            underflow = false;
        }
    }

    u64 incr = 0;
    const u32 rmode = fpscr & FPSCR_RMODE_MASK;
    if (rmode == FPSCR_ROUND_NEAREST) {
        incr = 1ull << VFP_DOUBLE_LOW_BITS;
        // The bit tested is the lowest one kept. With rounding bits of exactly 0x400, an odd
        // result gets 0x400 added and carries to the next even one; an even result gets 0x3FF,
        // reaches 0x7FF and stays.
        if ((significand & (1ull << (VFP_DOUBLE_LOW_BITS + 1))) == 0) {
            incr -= 1;
        }
    } else if (rmode == FPSCR_ROUND_TOZERO) {
        incr = 0;
    } else if ((rmode == FPSCR_ROUND_PLUSINF) ^ (vd->sign != 0)) {
        // Rounding away from zero: toward plus infinity for positive values, toward minus infinity
        // for negative ones. Any non-zero rounding bit then carries.
        incr = (1ull << (VFP_DOUBLE_LOW_BITS + 1)) - 1;
    }

    // The addition would wrap past 64 bits, so everything is halved first and the exponent raised.
    // The bit shifted out stays as sticky, or an inexact result could look exact.
    if (significand + incr < significand) {
        exponent += 1;
        significand = (significand >> 1) | (significand & 1);
        incr >>= 1;
    }

    // This has to be tested before incr is added, which changes the rounding bits.
    if (significand & ((1ull << (VFP_DOUBLE_LOW_BITS + 1)) - 1)) {
        exceptions |= FPSCR_IXC;
    }

    significand += incr;

    if (exponent >= 2046) {
        exceptions |= FPSCR_OFC | FPSCR_IXC;
        // A zero increment means rounding toward zero for this sign, so overflow stops at the
        // largest finite number. Exponent 2045 with bit 62 set packs as field 2046. Otherwise the
        // result is infinity.
        if (incr == 0) {
            vd->exponent = 2045;
            vd->significand = 0x7FFFFFFFFFFFFFFFull;
        } else {
            vd->exponent = 2047;
            vd->significand = 0;
        }
    } else {
        if ((significand >> (VFP_DOUBLE_LOW_BITS + 1)) == 0) {
            exponent = 0;
        }
        // Rounding up may have carried the value into the normal range, in which case it is no
        // underflow.
        if (exponent || significand > 0x8000000000000000ull) {
            underflow = false;
        }
        if (underflow) {
            exceptions |= FPSCR_UFC;
        }
        vd->exponent = static_cast<s16>(exponent);
        vd->significand = significand >> 1;
    }

    *packed = vfp_double_pack(vd);
    return exceptions;
}

u32 vfp_double_normaliseround(vfp_register_view *view, int dd, vfp_double *vd, u32 fpscr, u32 exceptions,
    const char *name) {
    u64 packed = 0;
    exceptions = vfp_double_round(vd, fpscr, exceptions, &packed);
    put_d(view, packed, dd);
    return exceptions;
}

// Adds two unpacked values and leaves the sum unnormalised for vfp_double_round. Both leading ones
// must lie at bit 62 or lower so that the sum fits 64 bits; a violation is logged, but the
// addition still runs.
u32 vfp_double_add(vfp_double *vdd, vfp_double *vdn, vfp_double *vdm, u32 fpscr) {
    if ((vdn->significand & (1ull << 63)) || (vdm->significand & (1ull << 63))) {
        LOG_INFO(cpu_dyncom, "VFP: bad FP values in {}", "vfp_double_add");
    }

    // The larger exponent goes first, which keeps the alignment shift from being negative. Equal
    // exponents keep their order, which decides between two NaNs of the same kind.
    if (vdn->exponent < vdm->exponent) {
        vfp_double *t = vdn;
        vdn = vdm;
        vdm = t;
    }

    if (vdn->exponent == 2047) {
        return vfp_double_fadd_nonnumber(vdd, vdn, vdm, fpscr);
    }

    *vdd = *vdn;

    const unsigned exp_diff = static_cast<unsigned>(vdn->exponent - vdm->exponent);
    u64 m_sig = vfp_shiftright64jamming(vdm->significand, exp_diff);

    if (vdn->sign ^ vdm->sign) {
        m_sig = vdn->significand - m_sig;
        // The second operand had the larger magnitude, so the difference is negated and the sign
        // flipped.
        if (static_cast<s64>(m_sig) < 0) {
            vdd->sign = vfp_sign_negate(vdd->sign);
            m_sig = 0ull - m_sig;
        } else if (m_sig == 0) {
            // Exact cancellation gives +0, but -0 when rounding toward minus infinity; 0x8000 is
            // the sign bit in unpacked form.
            vdd->sign = (fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF ? 0x8000 : 0;
        }
    } else {
        m_sig = vdn->significand + m_sig;
    }
    vdd->significand = m_sig;
    return 0;
}

// Multiplies two operands from unpack_normalised. The swap puts an infinity or NaN into vdn, so
// one exponent test finds them all.
u32 vfp_double_multiply(vfp_double *vdd, vfp_double *vdn, vfp_double *vdm, u32 fpscr) {
    if (vdn->exponent < vdm->exponent) {
        vfp_double *t = vdn;
        vdn = vdm;
        vdm = t;
    }

    vdd->sign = vdn->sign ^ vdm->sign;

    if (vdn->exponent == 2047) {
        if (vdn->significand || (vdm->exponent == 2047 && vdm->significand)) {
            return vfp_propagate_nan(vdd, vdn, vdm, fpscr);
        }
        // Infinity times zero is invalid. The significand has to be tested too, since a normalised
        // denormal can have exponent 0.
        if ((vdm->exponent | vdm->significand) == 0) {
            *vdd = vfp_double_default_qnan;
            return FPSCR_IOC;
        }
        vdd->exponent = vdn->exponent;
        vdd->significand = 0;
        return 0;
    }

    // A zero may instead sit in vdn when vdm is a denormal with a negative exponent. The product
    // below is then 0, and rounding turns it into a zero of the right sign.
    if ((vdm->exponent | vdm->significand) == 0) {
        vdd->exponent = 0;
        vdd->significand = 0;
        return 0;
    }

    // Two leading ones at bit 62 meet at bit 124 or 125, which is bit 60 or 61 of the upper half,
    // hence the + 2. For 1.0 * 1.0 the exponent is 1025 and the significand 1 << 60; rounding
    // shifts by 3 to 1022, which packs as 1023.
    vdd->exponent = static_cast<s16>(vdn->exponent + vdm->exponent - 1023 + 2);
    const u128 product = static_cast<u128>(vdn->significand) * vdm->significand;
    // A non-zero lower half survives as sticky bit 0.
    vdd->significand = static_cast<u64>(product >> 64) | (static_cast<u64>(product) != 0);
    return 0;
}

// Copy, absolute value and negation work on the packed bits, so NaNs, denormals and the rounding
// mode play no part and no exception arises.
u32 vfp_double_fcpy(vfp_register_view *view, int dd, int, int dm, u32) {
    put_d(view, get_d(view, dm), dd);
    return 0;
}

u32 vfp_double_fabs(vfp_register_view *view, int dd, int, int dm, u32) {
    put_d(view, vfp_double_packed_abs(get_d(view, dm)), dd);
    return 0;
}

u32 vfp_double_fneg(vfp_register_view *view, int dd, int, int dm, u32) {
    put_d(view, vfp_double_packed_negate(get_d(view, dm)), dd);
    return 0;
}

u32 vfp_double_fsqrt(vfp_register_view *view, int dd, int, int dm, u32 fpscr) {
    vfp_double vdm, vdd;
    // A flushed operand is +0 here, without IDC.
    vfp_double_unpack(&vdm, get_d(view, dm), fpscr);
    const int tm = vfp_double_type(&vdm);

    if (tm & (VFP_NAN | VFP_INFINITY)) {
        u32 ret;
        const vfp_double *vdp = &vdd;
        if (tm & VFP_NAN) {
            ret = vfp_propagate_nan(&vdd, &vdm, nullptr, fpscr);
        } else if (vdm.sign == 0) {
            vdp = &vdm;
            ret = 0;
        } else {
            vdp = &vfp_double_default_qnan;
            ret = FPSCR_IOC;
        }
        put_d(view, vfp_double_pack(vdp), dd);
        return ret;
    }

    // The root of a zero is that zero, sign included, so this test has to come before the one for
    // negative operands.
    if (tm & VFP_ZERO) {
        put_d(view, vfp_double_pack(&vdm), dd);
        return 0;
    }

    if (tm & VFP_DENORMAL) {
        vfp_double_normalise_denormal(&vdm);
    }

    if (vdm.sign) {
        put_d(view, vfp_double_pack(&vfp_double_default_qnan), dd);
        return FPSCR_IOC;
    }

    vdd.sign = 0;
    // Halves the unbiased exponent, rounding down: 4.0 goes from 1025 to 1024, 2.0 from 1024 to
    // 1023. The odd power left over is made up in the significand.
    vdd.exponent = static_cast<s16>(((vdm.exponent - 1023) >> 1) + 1023);
    vdd.significand = static_cast<u64>(vfp_estimate_sqrt_significand(static_cast<u32>(vdm.exponent),
                          static_cast<u32>(vdm.significand >> 32)))
                      << 31;

    // An odd biased exponent means an even power of two and needs one more shift. The next line is
    // a Newton step, estimate plus quotient; the extra 2 leans it upward, because the correction
    // below can only step down.
    vdm.significand >>= 1 + (vdm.exponent & 1);
    vdd.significand += 2 + vfp_estimate_div128to64(vdm.significand, 0, vdd.significand);

    // Near a rounding boundary the estimate is checked against the exact remainder.
    if ((vdd.significand & VFP_DOUBLE_LOW_BITS_MASK) <= 5) {
        // A value this small means the sum wrapped past 64 bits, so the root is just below the top
        // of the range.
        if (vdd.significand < 2) {
            vdd.significand = ~0ull;
        } else {
            vdm.significand <<= 2;
            u128 rem = (static_cast<u128>(vdm.significand) << 64) - static_cast<u128>(vdd.significand) * vdd.significand;
            while (static_cast<s64>(static_cast<u64>(rem >> 64)) < 0) {
                // Going from s + 1 to s lowers the square by 2s + 1, so the remainder is updated
                // without another multiplication.
                vdd.significand -= 1;
                rem += (static_cast<u128>(vdd.significand) << 1) | 1;
            }
            vdd.significand |= rem != 0;
        }
    }
    vdd.significand = vfp_shiftright64jamming(vdd.significand, 1);

    return vfp_double_normaliseround(view, dd, &vdd, fpscr, 0, "fsqrt");
}

u32 vfp_double_fcmp(vfp_register_view *view, int dd, int, int dm, u32 fpscr) {
    return vfp_compare(view, dd, false, get_d(view, dm), fpscr);
}

u32 vfp_double_fcmpe(vfp_register_view *view, int dd, int, int dm, u32 fpscr) {
    return vfp_compare(view, dd, true, get_d(view, dm), fpscr);
}

// The zero compares ignore the dm field and compare against the bits of +0.0.
u32 vfp_double_fcmpz(vfp_register_view *view, int dd, int, int, u32 fpscr) {
    return vfp_compare(view, dd, false, 0, fpscr);
}

u32 vfp_double_fcmpez(vfp_register_view *view, int dd, int, int, u32 fpscr) {
    return vfp_compare(view, dd, true, 0, fpscr);
}

// Narrows dm to single register sd. Denormals are normalised first so that their leading bits land
// in the upper 32 bits that are kept.
u32 vfp_double_fcvts(vfp_register_view *view, int sd, int, int dm, u32 fpscr) {
    vfp_double vdm;
    u32 exceptions = vfp_double_unpack(&vdm, get_d(view, dm), fpscr);
    const int tm = vfp_double_type(&vdm);

    if (tm == VFP_CLASS_SNAN) {
        exceptions |= FPSCR_IOC;
    }
    if (tm & VFP_DENORMAL) {
        vfp_double_normalise_denormal(&vdm);
    }

    vfp_single vsd;
    vsd.sign = vdm.sign;
    // Bit 62 becomes bit 30, the place of the leading one in single form, and the lower half is
    // folded into a sticky bit for rounding.
    vsd.significand = vfp_hi64to32jamming(vdm.significand);

    if (tm & (VFP_INFINITY | VFP_NAN)) {
        // Only the top of the payload survives; default-NaN mode does not apply.
        vsd.exponent = 255;
        vfp_put_float(view, vfp_single_pack(&vsd), static_cast<unsigned>(sd));
        return exceptions;
    }
    vsd.exponent = (tm & VFP_ZERO) ? 0 : static_cast<s16>(vdm.exponent - (1023 - 127));
    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, "fcvts");
}

// The exponent makes bit 0 worth one. For the integer 1, rounding shifts by 63 and lowers 1085 to
// 1022, which packs as 1023, or 1.0. Any 32-bit integer fits 53 bits, so the result is exact.
u32 vfp_double_fuito(vfp_register_view *view, int dd, int, int sm, u32 fpscr) {
    vfp_double vdm{1023 + 63 - 1, 0, vfp_get_float(view, static_cast<unsigned>(sm))};
    return vfp_double_normaliseround(view, dd, &vdm, fpscr, 0, "fuito");
}

u32 vfp_double_fsito(vfp_register_view *view, int dd, int, int sm, u32 fpscr) {
    const u32 m = vfp_get_float(view, static_cast<unsigned>(sm));
    const u16 sign = static_cast<u16>((m & 0x80000000) >> 16);
    // Unsigned negation also holds for 0x80000000, whose magnitude is again 0x80000000.
    vfp_double vdm{1023 + 63 - 1, sign, sign ? (0u - m) : m};
    return vfp_double_normaliseround(view, dd, &vdm, fpscr, 0, "fsito");
}

u32 vfp_double_ftoui(vfp_register_view *view, int sd, int, int dm, u32 fpscr) {
    return vfp_double_to_integer(view, sd, dm, fpscr, false);
}

u32 vfp_double_ftouiz(vfp_register_view *view, int sd, int, int dm, u32 fpscr) {
    return vfp_double_to_integer(view, sd, dm, to_zero(fpscr), false);
}

u32 vfp_double_ftosi(vfp_register_view *view, int sd, int, int dm, u32 fpscr) {
    return vfp_double_to_integer(view, sd, dm, fpscr, true);
}

u32 vfp_double_ftosiz(vfp_register_view *view, int sd, int, int dm, u32 fpscr) {
    return vfp_double_to_integer(view, sd, dm, to_zero(fpscr), true);
}

// Computes dd + dn * dm, with negate flipping the sign of the product, of dd, or of both. dd is
// written at the very end, so it may also be a source.
u32 vfp_double_multiply_accumulate(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr, u32 negate,
    const char *name) {
    vfp_double vdd, vdp, vdn, vdm;
    u32 exceptions = 0;

    unpack_normalised(&vdn, get_d(view, dn), fpscr, exceptions);
    unpack_normalised(&vdm, get_d(view, dm), fpscr, exceptions);
    exceptions |= vfp_double_multiply(&vdp, &vdn, &vdm, fpscr);

    // The product is rounded on its own first, as the unit does.
    u64 product = 0;
    exceptions = vfp_double_round(&vdp, fpscr, exceptions, &product);
    unpack_normalised(&vdp, product, fpscr, exceptions);
    // The sign changes after the product has been rounded, so a directed mode sees the sign it had
    // before.
    if (negate & NEG_MULTIPLY) {
        vdp.sign = vfp_sign_negate(vdp.sign);
    }

    unpack_normalised(&vdn, get_d(view, dd), fpscr, exceptions);
    if (negate & NEG_SUBTRACT) {
        vdn.sign = vfp_sign_negate(vdn.sign);
    }

    exceptions |= vfp_double_add(&vdd, &vdn, &vdp, fpscr);
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, name);
}

u32 vfp_double_fmac(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    return vfp_double_multiply_accumulate(view, dd, dn, dm, fpscr, 0, "fmac");
}

u32 vfp_double_fmsc(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    return vfp_double_multiply_accumulate(view, dd, dn, dm, fpscr, NEG_SUBTRACT, "fmsc");
}

u32 vfp_double_fnmac(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    return vfp_double_multiply_accumulate(view, dd, dn, dm, fpscr, NEG_MULTIPLY, "fnmac");
}

u32 vfp_double_fnmsc(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    return vfp_double_multiply_accumulate(view, dd, dn, dm, fpscr, NEG_SUBTRACT | NEG_MULTIPLY, "fnmsc");
}

u32 vfp_double_fmul(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    vfp_double vdd, vdn, vdm;
    u32 exceptions = 0;
    unpack_normalised(&vdn, get_d(view, dn), fpscr, exceptions);
    unpack_normalised(&vdm, get_d(view, dm), fpscr, exceptions);
    exceptions |= vfp_double_multiply(&vdd, &vdn, &vdm, fpscr);
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fmul");
}

u32 vfp_double_fnmul(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    vfp_double vdd, vdn, vdm;
    u32 exceptions = 0;
    unpack_normalised(&vdn, get_d(view, dn), fpscr, exceptions);
    unpack_normalised(&vdm, get_d(view, dm), fpscr, exceptions);
    exceptions |= vfp_double_multiply(&vdd, &vdn, &vdm, fpscr);
    vdd.sign = vfp_sign_negate(vdd.sign);
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fnmul");
}

u32 vfp_double_fadd(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    vfp_double vdd, vdn, vdm;
    u32 exceptions = 0;
    unpack_normalised(&vdn, get_d(view, dn), fpscr, exceptions);
    unpack_normalised(&vdm, get_d(view, dm), fpscr, exceptions);
    exceptions |= vfp_double_add(&vdd, &vdn, &vdm, fpscr);
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fadd");
}

u32 vfp_double_fsub(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    vfp_double vdd, vdn, vdm;
    u32 exceptions = 0;
    unpack_normalised(&vdn, get_d(view, dn), fpscr, exceptions);
    unpack_normalised(&vdm, get_d(view, dm), fpscr, exceptions);
    // Subtraction adds the negated operand, NaNs included.
    vdm.sign = vfp_sign_negate(vdm.sign);
    exceptions |= vfp_double_add(&vdd, &vdn, &vdm, fpscr);
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fsub");
}

// Divides dn by dm. Special operands are settled first and written directly; what remains is
// finite and non-zero, and goes through an estimated quotient that is corrected where rounding
// depends on it.
u32 vfp_double_fdiv(vfp_register_view *view, int dd, int dn, int dm, u32 fpscr) {
    vfp_double vdd, vdn, vdm;
    u32 exceptions = vfp_double_unpack(&vdn, get_d(view, dn), fpscr);
    exceptions |= vfp_double_unpack(&vdm, get_d(view, dm), fpscr);

    vdd.sign = vdn.sign ^ vdm.sign;
    const int tn = vfp_double_type(&vdn);
    const int tm = vfp_double_type(&vdm);

    if (tn & VFP_NAN) {
        exceptions |= vfp_propagate_nan(&vdd, &vdn, &vdm, fpscr);
        put_d(view, vfp_double_pack(&vdd), dd);
        return exceptions;
    }
    if (tm & VFP_NAN) {
        exceptions |= vfp_propagate_nan(&vdd, &vdm, &vdn, fpscr);
        put_d(view, vfp_double_pack(&vdd), dd);
        return exceptions;
    }
    // A bit common to both classes means infinity over infinity or zero over zero, both invalid.
    if (tm & tn & (VFP_INFINITY | VFP_ZERO)) {
        put_d(view, vfp_double_pack(&vfp_double_default_qnan), dd);
        return FPSCR_IOC;
    }
    if ((tn & VFP_INFINITY) || (tm & VFP_ZERO)) {
        // Infinity over zero is an exact infinity; only a finite dividend counts as division by
        // zero.
        if (!(tn & VFP_INFINITY)) {
            exceptions |= FPSCR_DZC;
        }
        vdd.exponent = 2047;
        vdd.significand = 0;
        put_d(view, vfp_double_pack(&vdd), dd);
        return exceptions;
    }
    if ((tm & VFP_INFINITY) || (tn & VFP_ZERO)) {
        vdd.exponent = 0;
        vdd.significand = 0;
        put_d(view, vfp_double_pack(&vdd), dd);
        return exceptions;
    }

    if (tn & VFP_DENORMAL) {
        vfp_double_normalise_denormal(&vdn);
    }
    if (tm & VFP_DENORMAL) {
        vfp_double_normalise_denormal(&vdm);
    }

    vdd.exponent = static_cast<s16>(vdn.exponent - vdm.exponent + 1023 - 1);
    // The divisor's leading one moves to bit 63. If the dividend is not smaller than the divisor
    // it is halved, so that the quotient fits 64 bits: 1.0 / 1.0 starts at exponent 1022, ends at
    // 1023 and gives the quotient 1 << 62.
    vdm.significand <<= 1;
    if (vdm.significand <= (2 * vdn.significand)) {
        vdn.significand >>= 1;
        vdd.exponent++;
    }
    vdd.significand = vfp_estimate_div128to64(vdn.significand, 0, vdm.significand);
    // With the leading one at bit 62, both exact results and halfway points have nine zero low
    // bits. Only near those can a small error of the estimate change the rounding.
    if ((vdd.significand & 0x1FF) <= 2) {
        // Exact remainder: step the estimate down while it is too large.
        u128 rem = (static_cast<u128>(vdn.significand) << 64) - static_cast<u128>(vdm.significand) * vdd.significand;
        while (static_cast<s64>(static_cast<u64>(rem >> 64)) < 0) {
            vdd.significand -= 1;
            rem += vdm.significand;
        }
        vdd.significand |= static_cast<u64>(rem) != 0;
    }

    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fdiv");
}

namespace {

// An operation and its operand rules: OP_SCALAR forbids iteration, OP_OTHER_DEST makes the
// destination a single register, OP_SINGLE_M does so for the source.
struct double_op {
    vfp_double_op fn;
    u32 flags;
};

// Indexed by fop_to_idx, so the order is fixed by the instruction bits, and try_host uses the same
// numbers. Unlisted entries have a null fn.
constexpr double_op fops[16] = {
    {vfp_double_fmac, 0},
    {vfp_double_fmsc, 0},
    {vfp_double_fmul, 0},
    {vfp_double_fadd, 0},
    {vfp_double_fnmac, 0},
    {vfp_double_fnmsc, 0},
    {vfp_double_fnmul, 0},
    {vfp_double_fsub, 0},
    {vfp_double_fdiv, 0},
};

constexpr double_op fops_ext[32] = {
    {vfp_double_fcpy, 0},
    {vfp_double_fabs, 0},
    {vfp_double_fneg, 0},
    {vfp_double_fsqrt, 0},
    {},
    {},
    {},
    {},
    {vfp_double_fcmp, OP_SCALAR},
    {vfp_double_fcmpe, OP_SCALAR},
    {vfp_double_fcmpz, OP_SCALAR},
    {vfp_double_fcmpez, OP_SCALAR},
    {},
    {},
    {},
    {vfp_double_fcvts, OP_SCALAR | OP_OTHER_DEST},
    {vfp_double_fuito, OP_SCALAR | OP_SINGLE_M},
    {vfp_double_fsito, OP_SCALAR | OP_SINGLE_M},
    {},
    {},
    {},
    {},
    {},
    {},
    {vfp_double_ftoui, OP_SCALAR | OP_OTHER_DEST},
    {vfp_double_ftouiz, OP_SCALAR | OP_OTHER_DEST},
    {vfp_double_ftosi, OP_SCALAR | OP_OTHER_DEST},
    {vfp_double_ftosiz, OP_SCALAR | OP_OTHER_DEST},
};

constexpr u32 FOP_MASK = 0x00B00040;
constexpr u32 FOP_EXT = 0x00B00040;
// FPSCR bits 22 to 25: rounding mode, flush-to-zero and default NaN. The host shortcut needs them
// all clear.
constexpr u32 HOST_MODE_MASK = 0x03C00000;

// Bits 23, 21 and 20 become index bits 3, 1 and 0, and bit 6 becomes bit 2. Add has 21 and 20 set,
// giving 3; subtract also has bit 6, giving 7.
constexpr u32 fop_to_idx(u32 inst) { return ((inst & 0x00B00000) >> 20) | ((inst & (1u << 6)) >> 4); }
constexpr u32 fext_to_idx(u32 inst) { return ((inst & 0x000F0000) >> 15) | ((inst & (1u << 7)) >> 7); }

// A register number is a four-bit field plus one extra bit, which is the lowest bit for singles
// and the highest for doubles. Field 3 with the extra bit set is single 7 but double 19.
constexpr unsigned vfp_get_sd(u32 inst) { return ((inst & 0x0000F000) >> 11) | ((inst & (1u << 22)) >> 22); }
constexpr unsigned vfp_get_dd(u32 inst) { return ((inst & 0x0000F000) >> 12) | ((inst & (1u << 22)) >> 18); }
constexpr unsigned vfp_get_sm(u32 inst) { return ((inst & 0x0000000F) << 1) | ((inst & (1u << 5)) >> 5); }
constexpr unsigned vfp_get_dm(u32 inst) { return (inst & 0x0000000F) | ((inst & (1u << 5)) >> 1); }
constexpr unsigned vfp_get_dn(u32 inst) { return ((inst & 0x000F0000) >> 16) | ((inst & (1u << 7)) >> 3); }

// For vectors the registers form banks of four, and stepping wraps within a bank.
constexpr unsigned freg_bank(unsigned x) { return x & 0x1C; }
constexpr unsigned freg_idx(unsigned x) { return x & 3; }

bool is_normal(u64 v) {
    const u32 e = vfp_double_packed_exponent(v);
    return e != 0 && e != 2047;
}

// Tries host arithmetic for add, subtract, multiply and divide. Operands and result must be normal
// numbers, so zeros, infinities, NaNs and denormals are left to the software path. No register is
// written before it returns false.
bool try_host(vfp_register_view *view, u32 inst, unsigned dd, unsigned dn, unsigned dm) {
    const u64 n = vfp_get_double(view, dn);
    const u64 m = vfp_get_double(view, dm);
    if (!is_normal(n) || !is_normal(m)) {
        return false;
    }
    const double a = std::bit_cast<double>(n);
    const double b = std::bit_cast<double>(m);
    double r;
    switch (fop_to_idx(inst)) {
    case 3:
        r = a + b;
        break;
    case 7:
        r = a - b;
        break;
    case 2:
        r = a * b;
        break;
    case 8:
        r = a / b;
        break;
    default:
        return false;
    }
    const u64 result = std::bit_cast<u64>(r);
    if (!is_normal(result)) {
        return false;
    }
    vfp_put_double(view, result, dd);
    return true;
}

} // namespace

// Decodes a data-processing instruction and runs it once or over a short vector. The result
// carries exception bits and, for compares, condition bits, or is VFP_NO_OPERATION if the table
// has no entry.
u32 vfp_double_cpdo(vfp_register_view *view, u32 inst, u32 fpscr, bool track_inexact) {
    const bool ext = (inst & FOP_MASK) == FOP_EXT;
    const double_op &fop = ext ? fops_ext[fext_to_idx(inst)] : fops[fop_to_idx(inst)];
    if (!fop.fn) {
        return VFP_NO_OPERATION;
    }

    // The stride is 2 when both stride bits are set, otherwise 1.
    const unsigned vecstride = 1 + ((fpscr & FPSCR_STRIDE_MASK) == FPSCR_STRIDE_MASK);
    unsigned dest = (fop.flags & OP_OTHER_DEST) ? vfp_get_sd(inst) : vfp_get_dd(inst);
    unsigned dn = vfp_get_dn(inst);
    unsigned dm = (fop.flags & OP_SINGLE_M) ? vfp_get_sm(inst) : vfp_get_dm(inst);

    u32 veclen = 0;
    // A destination in the first bank makes the operation scalar.
    if (!(fop.flags & OP_SCALAR) && freg_bank(dest) != 0) {
        veclen = fpscr & FPSCR_LENGTH_MASK;
    }

    // As for single precision: with tracking, host results only once IXC is set.
    if (!ext && veclen == 0 && (fpscr & HOST_MODE_MASK) == 0 && (!track_inexact || (fpscr & FPSCR_IXC)) &&
        try_host(view, inst, dest, dn, dm)) {
        return 0;
    }

    u32 exceptions = 0;
    // veclen keeps the length field at its place in the FPSCR, so the counter steps by that
    // field's lowest bit. A field of 3 gives four iterations.
    for (u32 vecitr = 0; vecitr <= veclen; vecitr += 1u << FPSCR_LENGTH_BIT) {
        exceptions |= fop.fn(view, static_cast<int>(dest), static_cast<int>(dn), static_cast<int>(dm), fpscr);

        dest = freg_bank(dest) + ((freg_idx(dest) + vecstride) & 3);
        dn = freg_bank(dn) + ((freg_idx(dn) + vecstride) & 3);
        // A second operand in the first bank stays put, so one scalar is applied to the whole
        // vector.
        if (freg_bank(dm) != 0) {
            dm = freg_bank(dm) + ((freg_idx(dm) + vecstride) & 3);
        }
    }
    return exceptions & ~VFP_NAN_FLAG;
}

} // namespace tavrin::arm
