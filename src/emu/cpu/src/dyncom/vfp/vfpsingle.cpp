// Single-precision half of the software VFP.

#include "dyncom/vfp/vfp_helper.h"

#include <common/log.h>

#include <bit>

namespace tavrin::arm {

namespace {

// Chooses and quiets the NaN to return; one of the operands must be a NaN. A null vsm stands for a
// missing second operand. VFP_NAN_FLAG makes the return value non-zero for quiet NaNs, which is
// how vfp_single_round knows to leave the value alone; vfp_single_cpdo removes it before
// returning.
u32 vfp_propagate_nan(vfp_single *vsd, const vfp_single *vsn, const vfp_single *vsm, u32 fpscr) {
    const int tn = vfp_single_type(vsn);
    const int tm = vsm ? vfp_single_type(vsm) : 0;

    if (fpscr & FPSCR_DEFAULT_NAN) {
        *vsd = vfp_single_default_qnan;
    } else {
        // The first signalling NaN, else the first quiet one, made quiet.
        const bool first = tn == VFP_CLASS_SNAN || (tm != VFP_CLASS_SNAN && tn == VFP_CLASS_QNAN);
        *vsd = first ? *vsn : *vsm;
        vsd->significand |= VFP_SINGLE_SIGNIFICAND_QNAN;
    }
    return (tn == VFP_CLASS_SNAN || tm == VFP_CLASS_SNAN) ? FPSCR_IOC : VFP_NAN_FLAG;
}

// After this a non-zero finite operand has its leading one at bit 30, denormals included, which
// vfp_single_multiply and vfp_single_add build on. The exceptions word is added to, not replaced.
void unpack_normalised(vfp_single *s, u32 v, u32 fpscr, u32 &exceptions) {
    exceptions |= vfp_single_unpack(s, v, fpscr);
    if (s->exponent == 0 && s->significand) {
        vfp_single_normalise_denormal(s);
    }
}

// Reached from vfp_single_add when vsn has exponent 255. Two infinities of the same sign, or an
// infinity and a number, give vsn; anything else must involve a NaN.
u32 vfp_single_fadd_nonnumber(vfp_single *vsd, vfp_single *vsn, vfp_single *vsm, u32 fpscr) {
    const int tn = vfp_single_type(vsn);
    const int tm = vfp_single_type(vsm);
    const vfp_single *vsp;
    u32 exceptions = 0;

    if (tn & tm & VFP_INFINITY) {
        if (vsn->sign ^ vsm->sign) {
            // Infinities of opposite signs.
            exceptions = FPSCR_IOC;
            vsp = &vfp_single_default_qnan;
        } else {
            vsp = vsn;
        }
    } else if ((tn & VFP_INFINITY) && (tm & VFP_NUMBER)) {
        vsp = vsn;
    } else {
        return vfp_propagate_nan(vsd, vsn, vsm, fpscr);
    }
    *vsd = *vsp;
    return exceptions;
}

// Compares sd with the raw bits m. Condition and exception bits share the returned word, and no
// register changes. A NaN on either side sets C and V, which also skips the ordering step since
// ret is no longer 0.
u32 vfp_compare(vfp_register_view *view, int sd, bool signal_on_qnan, u32 m, u32 fpscr) {
    const u32 d = vfp_get_float(view, sd);
    u32 ret = 0;

    for (const u32 v : {m, d}) {
        if (vfp_single_packed_exponent(v) == 255 && vfp_single_packed_mantissa(v)) {
            ret |= FPSCR_C | FPSCR_V;
            if (signal_on_qnan || !(vfp_single_packed_mantissa(v) & (1u << (VFP_SINGLE_MANTISSA_BITS - 1)))) {
                ret |= FPSCR_IOC;
            }
        }
    }

    if (ret == 0) {
        // Same-signed floats order like their bit patterns, reversed when negative: -2.0 is
        // 0xC0000000 and -1.0 is 0xBF800000, so as signed integers -2.0 is the larger one although
        // it compares as less. XOR with the sign undoes the reversal.
        const s32 sd_value = static_cast<s32>(d);
        const s32 sm_value = static_cast<s32>(m);
        // The second test catches +0 against -0, whose bits differ.
        if (d == m || vfp_single_packed_abs(d | m) == 0) {
            ret |= FPSCR_Z | FPSCR_C;
        } else if (vfp_single_packed_sign(d ^ m)) {
            ret |= vfp_single_packed_sign(d) ? FPSCR_N : FPSCR_C;
        } else if ((vfp_single_packed_sign(d) != 0) ^ (sd_value < sm_value)) {
            ret |= FPSCR_N;
        } else if ((vfp_single_packed_sign(d) != 0) ^ (sd_value > sm_value)) {
            ret |= FPSCR_C;
        }
    }
    return ret;
}

// Common part of the four integer conversions. The integer is stored as raw bits in sd, and a NaN
// gives 0 with IOC.
u32 vfp_single_to_integer(vfp_register_view *view, int sd, u32 m, u32 fpscr, bool is_signed) {
    vfp_single vsm;
    u32 exceptions = vfp_single_unpack(&vsm, m, fpscr);
    const int tm = vfp_single_type(&vsm);
    if (tm & VFP_DENORMAL) {
        exceptions |= FPSCR_IDC;
    }
    u32 d;
    if (tm & VFP_NAN) {
        d = 0;
        exceptions |= FPSCR_IOC;
    } else {
        // An unpacked single has its leading one at bit 30, and 127 is the exponent bias.
        d = vfp_to_integer(vsm.sign, vsm.significand, 30, vsm.exponent - 127, (tm & VFP_ZERO) != 0, fpscr,
            is_signed, &exceptions);
    }
    vfp_put_float(view, d, sd);
    return exceptions;
}

constexpr u32 to_zero(u32 fpscr) { return (fpscr & ~FPSCR_RMODE_MASK) | FPSCR_ROUND_TOZERO; }

} // namespace

// Moves the leading one of a denormal to bit 30. Exponent field 0 has the scale of exponent 1, so
// a shift by bits gives 1 - bits. The smallest denormal, with mantissa 1, ends at -22 and so still
// stands for 2 to the -149. A zero significand must be kept out.
void vfp_single_normalise_denormal(vfp_single *vs) {
    const int bits = 31 - vfp_fls32(vs->significand);
    if (bits) {
        vs->exponent = static_cast<s16>(vs->exponent - (bits - 1));
        vs->significand <<= bits;
    }
}

// Turns an unpacked value with its leading one at any bit into packed form, adding to the
// exceptions passed in. It overwrites parts of vs on the way. The exponent is held one below the
// final field because packing adds the leading one, at bit 30, into it.
u32 vfp_single_round(vfp_single *vs, u32 fpscr, u32 exceptions, u32 *packed) {
    // Infinities, and NaNs the operation has prepared, pass unchanged.
    if (vs->exponent == 255 && (vs->significand == 0 || exceptions)) {
        *packed = vfp_single_pack(vs);
        return exceptions;
    }
    // A zero has no leading one to shift up. Clearing the exponent makes it pack as a zero, with
    // the sign set by the operation.
    if (vs->significand == 0) {
        vs->exponent = 0;
        *packed = vfp_single_pack(vs);
        return exceptions;
    }

    int exponent = vs->exponent;
    u32 significand = vs->significand;

    // Leading one to bit 31: eight rounding bits lie below the result.
    const int shift = 32 - vfp_fls32(significand);
    if (shift) {
        exponent -= shift;
        significand <<= shift;
    }

    // A negative exponent means the value is below the normal range. The jamming shift brings it
    // to denormal scale and keeps lost bits as a sticky bit.
    bool underflow = exponent < 0;
    if (underflow) {
        significand = vfp_shiftright32jamming(significand, static_cast<unsigned>(-exponent));
        exponent = 0;
        // Underflow is kept only for a tiny value that is also inexact.
        underflow = (significand & ((1u << (VFP_SINGLE_LOW_BITS + 1)) - 1)) != 0;
        // Flushing happens before rounding and yields +0 with UFC, even for a negative value. IXC
        // is not added, because the significand is 0 by the time it is tested.
        if ((fpscr & FPSCR_FLUSH_TO_ZERO) && significand != 0) {
            vs->sign = 0;
            significand = 0;
            exceptions |= FPSCR_UFC;
            underflow = false;
        }
    }

    u32 incr = 0;
    const u32 rmode = fpscr & FPSCR_RMODE_MASK;
    if (rmode == FPSCR_ROUND_NEAREST) {
        // 0x80 is half of the last kept bit. When that bit is 0 the increment drops to 0x7F, so an
        // exact tie stays on the even value, while a larger remainder still carries.
        incr = 1u << VFP_SINGLE_LOW_BITS;
        if ((significand & (1u << (VFP_SINGLE_LOW_BITS + 1))) == 0) {
            incr -= 1;
        }
    } else if (rmode == FPSCR_ROUND_TOZERO) {
        incr = 0;
    } else if ((rmode == FPSCR_ROUND_PLUSINF) ^ (vs->sign != 0)) {
        // 0xFF makes any non-zero remainder carry, which rounds away from zero. It applies to
        // positive values in plus-infinity mode and negative ones in minus-infinity mode.
        incr = (1u << (VFP_SINGLE_LOW_BITS + 1)) - 1;
    }

    // Detects a wrap past 32 bits. 0xFFFFFFFF with increment 0x80 becomes 0x7FFFFFFF with 0x40,
    // the exponent goes up by one, and the sum is 0x8000003F, a clean leading one at bit 31.
    if (significand + incr < significand) {
        exponent += 1;
        significand = (significand >> 1) | (significand & 1);
        incr >>= 1;
    }

    // Has to precede the addition, since incr disturbs the eight low bits.
    if (significand & ((1u << (VFP_SINGLE_LOW_BITS + 1)) - 1)) {
        exceptions |= FPSCR_IXC;
    }

    significand += incr;

    if (exponent >= 254) {
        exceptions |= FPSCR_OFC | FPSCR_IXC;
        // If the mode rounds this sign toward zero, the result is the largest finite number:
        // exponent 253 plus the leading one packs as 254. In the other cases it overflows to
        // infinity.
        if (incr == 0) {
            vs->exponent = 253;
            vs->significand = 0x7FFFFFFF;
        } else {
            vs->exponent = 255;
            vs->significand = 0;
        }
    } else {
        if ((significand >> (VFP_SINGLE_LOW_BITS + 1)) == 0) {
            exponent = 0;
        }
        // A value that rounding has lifted into the normal range no longer counts as underflow.
        if (exponent || significand > 0x80000000) {
            underflow = false;
        }
        if (underflow) {
            exceptions |= FPSCR_UFC;
        }
        vs->exponent = static_cast<s16>(exponent);
        vs->significand = significand >> 1;
    }

    *packed = vfp_single_pack(vs);
    return exceptions;
}

// Last step of the arithmetic operations and of conversions to single: round, store in sd, and
// hand back the collected exceptions.
u32 vfp_single_normaliseround(vfp_register_view *view, int sd, vfp_single *vs, u32 fpscr, u32 exceptions,
    const char *name) {
    u32 packed = 0;
    exceptions = vfp_single_round(vs, fpscr, exceptions, &packed);
    vfp_put_float(view, packed, sd);
    return exceptions;
}

// Adds by aligning the smaller operand to the larger exponent, with a sticky bit for what is
// shifted out. Leading ones at bit 30 leave room for the carry in bit 31, so a set bit 31 on entry
// is logged. The sum is left unnormalised.
u32 vfp_single_add(vfp_single *vsd, vfp_single *vsn, vfp_single *vsm, u32 fpscr) {
    if ((vsn->significand & 0x80000000) || (vsm->significand & 0x80000000)) {
        LOG_WARN(cpu_dyncom, "bad FP values");
    }

    // n gets the larger exponent; equal ones keep the order for NaN choice.
    if (vsn->exponent < vsm->exponent) {
        vfp_single *t = vsn;
        vsn = vsm;
        vsm = t;
    }

    if (vsn->exponent == 255) {
        return vfp_single_fadd_nonnumber(vsd, vsn, vsm, fpscr);
    }

    *vsd = *vsn;

    const unsigned exp_diff = static_cast<unsigned>(vsn->exponent - vsm->exponent);
    u32 m_sig = vfp_shiftright32jamming(vsm->significand, exp_diff);

    if (vsn->sign ^ vsm->sign) {
        m_sig = vsn->significand - m_sig;
        // A negative difference shows that vsm had the larger magnitude: take the magnitude and
        // reverse the sign copied from vsn.
        if (static_cast<s32>(m_sig) < 0) {
            vsd->sign = vfp_sign_negate(vsd->sign);
            m_sig = 0u - m_sig;
        } else if (m_sig == 0) {
            // Equal operands of opposite sign give +0, except in minus-infinity mode, where the
            // result is -0.
            vsd->sign = (fpscr & FPSCR_RMODE_MASK) == FPSCR_ROUND_MINUSINF ? 0x8000 : 0;
        }
    } else {
        m_sig = vsn->significand + m_sig;
    }
    vsd->significand = m_sig;
    return 0;
}

// Multiplies normalised operands. The sign is set first because the infinity, zero and ordinary
// cases all use it; the NaN cases replace the whole value.
u32 vfp_single_multiply(vfp_single *vsd, vfp_single *vsn, vfp_single *vsm, u32 fpscr) {
    if (vsn->exponent < vsm->exponent) {
        vfp_single *t = vsn;
        vsn = vsm;
        vsm = t;
    }

    vsd->sign = vsn->sign ^ vsm->sign;

    if (vsn->exponent == 255) {
        // With vsn holding the larger exponent, vsm can be a NaN only if both exponents are 255.
        if (vsn->significand || (vsm->exponent == 255 && vsm->significand)) {
            return vfp_propagate_nan(vsd, vsn, vsm, fpscr);
        }
        // Both fields are checked, because a denormal with its leading one just below the normal
        // place is normalised to exponent 0.
        if ((vsm->exponent | vsm->significand) == 0) {
            *vsd = vfp_single_default_qnan;
            return FPSCR_IOC;
        }
        vsd->exponent = vsn->exponent;
        vsd->significand = 0;
        return 0;
    }

    if ((vsm->exponent | vsm->significand) == 0) {
        vsd->exponent = 0;
        vsd->significand = 0;
        return 0;
    }

    // Each operand's leading one at bit 30 adds one to the exponent.
    vsd->exponent = static_cast<s16>(vsn->exponent + vsm->exponent - 127 + 2);
    // The 64-bit product is exact. Its lower half is reduced to a sticky bit, which is enough for
    // correct rounding.
    vsd->significand = vfp_hi64to32jamming(static_cast<u64>(vsn->significand) * vsm->significand);
    return 0;
}

// m holds the operand's raw bits. This and the next two change at most the sign bit, so they raise
// nothing, even for a signalling NaN.
u32 vfp_single_fcpy(vfp_register_view *view, int sd, int, u32 m, u32) {
    vfp_put_float(view, m, sd);
    return 0;
}

u32 vfp_single_fabs(vfp_register_view *view, int sd, int, u32 m, u32) {
    vfp_put_float(view, vfp_single_packed_abs(m), sd);
    return 0;
}

u32 vfp_single_fneg(vfp_register_view *view, int sd, int, u32 m, u32) {
    vfp_put_float(view, vfp_single_packed_negate(m), sd);
    return 0;
}

u32 vfp_single_fsqrt(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    vfp_single vsm, vsd;
    // A flushed operand is +0 here, without IDC.
    vfp_single_unpack(&vsm, m, fpscr);
    const int tm = vfp_single_type(&vsm);

    if (tm & (VFP_NAN | VFP_INFINITY)) {
        u32 ret;
        const vfp_single *vsp = &vsd;
        if (tm & VFP_NAN) {
            ret = vfp_propagate_nan(&vsd, &vsm, nullptr, fpscr);
        } else if (vsm.sign == 0) {
            vsp = &vsm;
            ret = 0;
        } else {
            vsp = &vfp_single_default_qnan;
            ret = FPSCR_IOC;
        }
        vfp_put_float(view, vfp_single_pack(vsp), sd);
        return ret;
    }

    // Zeros return before the sign test, so the root of -0 is -0 and not an invalid operation.
    if (tm & VFP_ZERO) {
        vfp_put_float(view, vfp_single_pack(&vsm), sd);
        return 0;
    }

    if (tm & VFP_DENORMAL) {
        vfp_single_normalise_denormal(&vsm);
    }

    if (vsm.sign) {
        vfp_put_float(view, vfp_single_pack(&vfp_single_default_qnan), sd);
        return FPSCR_IOC;
    }

    vsd.sign = 0;
    // Halving rounds down, also for negative unbiased exponents. 9.0 has exponent 130, which gives
    // (3 >> 1) + 127 = 128, the exponent of 3.0.
    vsd.exponent = static_cast<s16>(((vsm.exponent - 127) >> 1) + 127);
    // The added 2 pushes the estimate up, since the loop below corrects only downward.
    vsd.significand = vfp_estimate_sqrt_significand(static_cast<u32>(vsm.exponent), vsm.significand) + 2;

    // Near a rounding boundary the estimate is checked against the exact remainder.
    if ((vsd.significand & VFP_SINGLE_LOW_BITS_MASK) <= 5) {
        // The addition of 2 wrapped past 32 bits, so the largest significand is taken instead.
        if (vsd.significand < 2) {
            vsd.significand = 0xFFFFFFFF;
        } else {
            // An even biased exponent means an odd power of two; its factor of 2, dropped when the
            // exponent was halved, returns here. The root then has its leading one at bit 31.
            vsm.significand <<= !(vsm.exponent & 1);
            const u64 term = static_cast<u64>(vsd.significand) * vsd.significand;
            s64 rem = static_cast<s64>((static_cast<u64>(vsm.significand) << 32) - term);
            // Each step lowers the root by one and adds the difference of the two squares. What is
            // left tells an exact root from an inexact one, and so decides the sticky bit and IXC.
            while (rem < 0) {
                vsd.significand -= 1;
                rem += static_cast<s64>((static_cast<u64>(vsd.significand) << 1) | 1);
            }
            vsd.significand |= rem != 0;
        }
    }
    vsd.significand = vfp_shiftright32jamming(vsd.significand, 1);

    return vfp_single_normaliseround(view, sd, &vsd, fpscr, 0, "fsqrt");
}

u32 vfp_single_fcmp(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_compare(view, sd, false, m, fpscr);
}

u32 vfp_single_fcmpe(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_compare(view, sd, true, m, fpscr);
}

// Compares with +0.0; the operand passed in is ignored. The e form below differs in raising IOC
// for quiet NaNs as well.
u32 vfp_single_fcmpz(vfp_register_view *view, int sd, int, u32, u32 fpscr) {
    return vfp_compare(view, sd, false, 0, fpscr);
}

u32 vfp_single_fcmpez(vfp_register_view *view, int sd, int, u32, u32 fpscr) {
    return vfp_compare(view, sd, true, 0, fpscr);
}

// Widens to double register dd. Denormals must be normalised here, because they become normal
// numbers in double format, whose exponent range reaches much lower.
u32 vfp_single_fcvtd(vfp_register_view *view, int dd, int, u32 m, u32 fpscr) {
    vfp_single vsm;
    u32 exceptions = vfp_single_unpack(&vsm, m, fpscr);
    const int tm = vfp_single_type(&vsm);

    if (tm == VFP_CLASS_SNAN) {
        exceptions |= FPSCR_IOC;
    }
    if (tm & VFP_DENORMAL) {
        vfp_single_normalise_denormal(&vsm);
    }

    vfp_double vdd;
    vdd.sign = vsm.sign;
    // Bit 30 moves to bit 62, the place of the leading one in double form. No bits are lost, so
    // rounding finds nothing to do.
    vdd.significand = static_cast<u64>(vsm.significand) << 32;

    if (tm & (VFP_INFINITY | VFP_NAN)) {
        // Payload and quiet bit move as they are.
        vdd.exponent = 2047;
        vfp_put_double(view, vfp_double_pack(&vdd), dd);
        return exceptions;
    }
    // Rebiasing adds 896, so 1.0 goes from 127 to 1023. A zero keeps exponent 0.
    vdd.exponent = (tm & VFP_ZERO) ? 0 : static_cast<s16>(vsm.exponent + (1023 - 127));
    return vfp_double_normaliseround(view, dd, &vdd, fpscr, exceptions, "fcvtd");
}

u32 vfp_single_fuito(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    // Exponent 157 makes bit 0 worth one. Integers over 24 bits may round: 16777217 is shifted to
    // 0x80000080, a tie, so nearest mode gives 16777216 and sets IXC.
    vfp_single vs{127 + 31 - 1, 0, m};
    return vfp_single_normaliseround(view, sd, &vs, fpscr, 0, "fuito");
}

u32 vfp_single_fsito(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    // Moves the integer's sign from bit 31 to bit 15, its place in the unpacked form. Negating as
    // unsigned keeps 0x80000000 valid as a magnitude.
    const u16 sign = static_cast<u16>((m & 0x80000000) >> 16);
    vfp_single vs{127 + 31 - 1, sign, sign ? 0u - m : m};
    return vfp_single_normaliseround(view, sd, &vs, fpscr, 0, "fsito");
}

u32 vfp_single_ftoui(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_single_to_integer(view, sd, m, fpscr, false);
}

u32 vfp_single_ftouiz(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_single_to_integer(view, sd, m, to_zero(fpscr), false);
}

u32 vfp_single_ftosi(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_single_to_integer(view, sd, m, fpscr, true);
}

u32 vfp_single_ftosiz(vfp_register_view *view, int sd, int, u32 m, u32 fpscr) {
    return vfp_single_to_integer(view, sd, m, to_zero(fpscr), true);
}

// Computes sd + sn * m with two roundings, one for the product and one for the sum. Exceptions of
// both steps are collected. sd is read as the accumulator after the product is done and written
// last, so sd and sn may be the same register.
u32 vfp_single_multiply_accumulate(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr, u32 negate,
    const char *name) {
    vfp_single vsd, vsp, vsn, vsm;
    u32 exceptions = 0;

    unpack_normalised(&vsn, vfp_get_float(view, sn), fpscr, exceptions);
    unpack_normalised(&vsm, m, fpscr, exceptions);
    exceptions |= vfp_single_multiply(&vsp, &vsn, &vsm, fpscr);

    // The product is rounded on its own first, as the unit does.
    u32 product = 0;
    exceptions = vfp_single_round(&vsp, fpscr, exceptions, &product);
    unpack_normalised(&vsp, product, fpscr, exceptions);
    // Flipping the rounded product leaves its rounding direction unaffected.
    if (negate & NEG_MULTIPLY) {
        vsp.sign = vfp_sign_negate(vsp.sign);
    }

    // vsn is reused for the accumulator. It goes first into the addition, so of two quiet NaNs the
    // accumulator's is the one returned.
    unpack_normalised(&vsn, vfp_get_float(view, sd), fpscr, exceptions);
    if (negate & NEG_SUBTRACT) {
        vsn.sign = vfp_sign_negate(vsn.sign);
    }

    exceptions |= vfp_single_add(&vsd, &vsn, &vsp, fpscr);
    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, name);
}

u32 vfp_single_fmac(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    return vfp_single_multiply_accumulate(view, sd, sn, m, fpscr, 0, "fmac");
}

// With d the accumulator, the variants are d + n * m for fmac, -d + n * m here, d - n * m for
// fnmac and -d - n * m for fnmsc.
u32 vfp_single_fmsc(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    return vfp_single_multiply_accumulate(view, sd, sn, m, fpscr, NEG_SUBTRACT, "fmsc");
}

u32 vfp_single_fnmac(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    return vfp_single_multiply_accumulate(view, sd, sn, m, fpscr, NEG_MULTIPLY, "fnmac");
}

u32 vfp_single_fnmsc(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    return vfp_single_multiply_accumulate(view, sd, sn, m, fpscr, NEG_SUBTRACT | NEG_MULTIPLY, "fnmsc");
}

u32 vfp_single_fmul(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    vfp_single vsd, vsn, vsm;
    u32 exceptions = 0;
    unpack_normalised(&vsn, vfp_get_float(view, sn), fpscr, exceptions);
    unpack_normalised(&vsm, m, fpscr, exceptions);
    exceptions |= vfp_single_multiply(&vsd, &vsn, &vsm, fpscr);
    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, "fmul");
}

u32 vfp_single_fnmul(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    vfp_single vsd, vsn, vsm;
    u32 exceptions = 0;
    unpack_normalised(&vsn, vfp_get_float(view, sn), fpscr, exceptions);
    unpack_normalised(&vsm, m, fpscr, exceptions);
    exceptions |= vfp_single_multiply(&vsd, &vsn, &vsm, fpscr);
    vsd.sign = vfp_sign_negate(vsd.sign);
    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, "fnmul");
}

u32 vfp_single_fadd(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    vfp_single vsd, vsn, vsm;
    u32 exceptions = 0;
    unpack_normalised(&vsn, vfp_get_float(view, sn), fpscr, exceptions);
    unpack_normalised(&vsm, m, fpscr, exceptions);
    exceptions |= vfp_single_add(&vsd, &vsn, &vsm, fpscr);
    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, "fadd");
}

// Reduces subtraction to addition with a changed sign bit. The flushed case is handled here
// because the replaced operand is a zero, for which vfp_single_fadd would no longer report IDC; it
// is ORed in at the end.
u32 vfp_single_fsub(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    u32 exceptions = 0;
    if ((fpscr & FPSCR_FLUSH_TO_ZERO) && vfp_single_packed_exponent(m) == 0 && vfp_single_packed_mantissa(m)) {
        // A flushed subtrahend counts as -0.
        m = 0x80000000;
        exceptions = FPSCR_IDC;
    } else if (m != 0x7FC00000) {
        m = vfp_single_packed_negate(m);
    }
    return vfp_single_fadd(view, sd, sn, m, fpscr) | exceptions;
}

// Divides sn by m. NaNs, infinities and zeros are answered directly, so the integer division below
// gets two non-zero normalised significands.
u32 vfp_single_fdiv(vfp_register_view *view, int sd, int sn, u32 m, u32 fpscr) {
    vfp_single vsd, vsn, vsm;
    u32 exceptions = vfp_single_unpack(&vsn, vfp_get_float(view, sn), fpscr);
    exceptions |= vfp_single_unpack(&vsm, m, fpscr);

    vsd.sign = vsn.sign ^ vsm.sign;
    const int tn = vfp_single_type(&vsn);
    const int tm = vfp_single_type(&vsm);

    if (tn & VFP_NAN) {
        exceptions |= vfp_propagate_nan(&vsd, &vsn, &vsm, fpscr);
        vfp_put_float(view, vfp_single_pack(&vsd), sd);
        return exceptions;
    }
    if (tm & VFP_NAN) {
        exceptions |= vfp_propagate_nan(&vsd, &vsm, &vsn, fpscr);
        vfp_put_float(view, vfp_single_pack(&vsd), sd);
        return exceptions;
    }
    // The two classes share the infinity or the zero bit, so the quotient is undefined.
    if (tm & tn & (VFP_INFINITY | VFP_ZERO)) {
        vfp_put_float(view, vfp_single_pack(&vfp_single_default_qnan), sd);
        return FPSCR_IOC;
    }
    if ((tn & VFP_INFINITY) || (tm & VFP_ZERO)) {
        // DZC is raised for a finite dividend only, since infinity over zero is exact.
        if (!(tn & VFP_INFINITY)) {
            exceptions |= FPSCR_DZC;
        }
        vsd.exponent = 255;
        vsd.significand = 0;
        vfp_put_float(view, vfp_single_pack(&vsd), sd);
        return exceptions;
    }
    if ((tm & VFP_INFINITY) || (tn & VFP_ZERO)) {
        vsd.exponent = 0;
        vsd.significand = 0;
        vfp_put_float(view, vfp_single_pack(&vsd), sd);
        return exceptions;
    }

    if (tn & VFP_DENORMAL) {
        vfp_single_normalise_denormal(&vsn);
    }
    if (tm & VFP_DENORMAL) {
        vfp_single_normalise_denormal(&vsm);
    }

    vsd.exponent = static_cast<s16>(vsn.exponent - vsm.exponent + 127 - 1);
    vsm.significand <<= 1;
    // Halving a dividend that is not smaller than the divisor keeps the quotient within 32 bits,
    // with its leading one at bit 30. For 1.0 / 1.0 the quotient is (1 << 61) / (1 << 31) = 1 <<
    // 30, and the exponent goes from 126 to 127.
    if (vsm.significand <= (2 * vsn.significand)) {
        vsn.significand >>= 1;
        vsd.exponent++;
    }
    const u64 dividend = static_cast<u64>(vsn.significand) << 32;
    vsd.significand = static_cast<u32>(dividend / vsm.significand);
    // The division truncates. If any of the low six bits is set, the value already lies off an
    // exact result or a halfway point; if they are all 0, a remainder has to be recorded as a
    // sticky bit, or rounding would take the quotient for exact or a tie.
    if ((vsd.significand & 0x3F) == 0) {
        vsd.significand |= (static_cast<u64>(vsm.significand) * vsd.significand != dividend);
    }

    return vfp_single_normaliseround(view, sd, &vsd, fpscr, exceptions, "fdiv");
}

namespace {

// An operation with its flags. OP_SCALAR keeps it from running over a vector, and OP_OTHER_DEST
// decodes the destination as a double register.
struct single_op {
    vfp_single_op fn;
    u32 flags;
};

// The position is the value of fop_to_idx, which the host shortcut also switches on, so entries
// cannot be moved. Positions after the divide have a null fn.
constexpr single_op fops[16] = {
    {vfp_single_fmac, 0},
    {vfp_single_fmsc, 0},
    {vfp_single_fmul, 0},
    {vfp_single_fadd, 0},
    {vfp_single_fnmac, 0},
    {vfp_single_fnmsc, 0},
    {vfp_single_fnmul, 0},
    {vfp_single_fsub, 0},
    {vfp_single_fdiv, 0},
};

// Second table, indexed by fext_to_idx, for instructions whose operation bits are all set. Empty
// entries are undefined operations, which vfp_single_cpdo logs and rejects.
constexpr single_op fops_ext[32] = {
    {vfp_single_fcpy, 0},
    {vfp_single_fabs, 0},
    {vfp_single_fneg, 0},
    {vfp_single_fsqrt, 0},
    {},
    {},
    {},
    {},
    {vfp_single_fcmp, OP_SCALAR},
    {vfp_single_fcmpe, OP_SCALAR},
    {vfp_single_fcmpz, OP_SCALAR},
    {vfp_single_fcmpez, OP_SCALAR},
    {},
    {},
    {},
    {vfp_single_fcvtd, OP_SCALAR | OP_OTHER_DEST},
    {vfp_single_fuito, OP_SCALAR},
    {vfp_single_fsito, OP_SCALAR},
    {},
    {},
    {},
    {},
    {},
    {},
    {vfp_single_ftoui, OP_SCALAR},
    {vfp_single_ftouiz, OP_SCALAR},
    {vfp_single_ftosi, OP_SCALAR},
    {vfp_single_ftosiz, OP_SCALAR},
};

constexpr u32 FOP_MASK = 0x00B00040;
constexpr u32 FOP_EXT = 0x00B00040;
// Modes a host result cannot honour: DN, FZ, directed rounding, trap enables.
constexpr u32 HOST_MODE_MASK = 0x03C09F00;

constexpr u32 fop_to_idx(u32 inst) { return ((inst & 0x00B00000) >> 20) | ((inst & (1u << 6)) >> 4); }
// Bits 19 to 16 form the upper index bits and bit 7 the lowest, so field 8 with bit 7 clear is 16,
// the unsigned integer conversion.
constexpr u32 fext_to_idx(u32 inst) { return ((inst & 0x000F0000) >> 15) | ((inst & (1u << 7)) >> 7); }

// Singles take the extra bit as the lowest bit of the number, doubles as the highest.
constexpr unsigned vfp_get_sd(u32 inst) { return ((inst & 0x0000F000) >> 11) | ((inst & (1u << 22)) >> 22); }
constexpr unsigned vfp_get_dd(u32 inst) { return ((inst & 0x0000F000) >> 12) | ((inst & (1u << 22)) >> 18); }
constexpr unsigned vfp_get_sm(u32 inst) { return ((inst & 0x0000000F) << 1) | ((inst & (1u << 5)) >> 5); }
constexpr unsigned vfp_get_sn(u32 inst) { return ((inst & 0x000F0000) >> 15) | ((inst & (1u << 7)) >> 7); }

// The 32 singles form four banks of eight. With a stride of 2, s14 is followed by s8, not s16.
constexpr unsigned freg_bank(unsigned x) { return x & 0x18; }
constexpr unsigned freg_idx(unsigned x) { return x & 7; }

// Accepts zeros and normal numbers, and so keeps denormals, infinities and NaNs away from host
// arithmetic.
bool normal_or_zero(u32 v) {
    const u32 e = vfp_single_packed_exponent(v);
    return (e != 0 && e != 255) || vfp_single_packed_abs(v) == 0;
}
bool is_normal(u32 v) {
    const u32 e = vfp_single_packed_exponent(v);
    return e != 0 && e != 255;
}
bool is_zero(u32 v) { return vfp_single_packed_abs(v) == 0; }

// The host shortcut; true when it has done the instruction.
bool try_host(vfp_register_view *view, u32 inst, bool ext, bool iterated, u32 fpscr, unsigned sd, unsigned sn,
    unsigned sm) {
    const u32 m = vfp_get_float(view, sm);
    const bool plain_modes = (fpscr & HOST_MODE_MASK) == 0;
    if (ext) {
        switch (fext_to_idx(inst)) {
        case 0:
        case 1:
        case 2:
            // Pure bit moves do not depend on the FPSCR modes, but only a single one is done here;
            // vectors go to the loop in vfp_single_cpdo.
            if (iterated) {
                return false;
            }
            vfp_put_float(view,
                fext_to_idx(inst) == 0 ? m : (fext_to_idx(inst) == 1 ? vfp_single_packed_abs(m) : vfp_single_packed_negate(m)),
                sd);
            return true;
        case 16:
            if (!plain_modes) {
                return false;
            }
            vfp_put_float(view, std::bit_cast<u32>(static_cast<float>(m)), sd);
            return true;
        case 17:
            if (!plain_modes) {
                return false;
            }
            vfp_put_float(view, std::bit_cast<u32>(static_cast<float>(static_cast<s32>(m))), sd);
            return true;
        case 25: {
            // Negative inputs, -0 among them, and values from 2 to the 32 upward are left to the
            // table path. Converting an out-of-range float to an integer is undefined in C++, so
            // the range must be checked before the cast.
            if (!plain_modes || vfp_single_packed_sign(m) || !normal_or_zero(m)) {
                return false;
            }
            const float f = std::bit_cast<float>(m);
            if (!(f < 4294967296.0f)) {
                return false;
            }
            vfp_put_float(view, static_cast<u32>(f), sd);
            return true;
        }
        case 27: {
            if (!plain_modes || !normal_or_zero(m)) {
                return false;
            }
            const float f = std::bit_cast<float>(m);
            // Both limits are exclusive. -2147483648 itself would fit, but simply takes the table
            // path. The cast truncates, as the round-to-zero conversion requires.
            if (!(f > -2147483648.0f && f < 2147483648.0f)) {
                return false;
            }
            vfp_put_float(view, static_cast<u32>(static_cast<s32>(f)), sd);
            return true;
        }
        default:
            // The compares give the same answer on the table path.
            return false;
        }
    }

    if (iterated || !plain_modes) {
        return false;
    }
    const u32 n = vfp_get_float(view, sn);
    if (!normal_or_zero(n) || !normal_or_zero(m)) {
        return false;
    }
    const float fn = std::bit_cast<float>(n);
    const float fm = std::bit_cast<float>(m);
    u32 result = 0;
    switch (fop_to_idx(inst)) {
    case 2:
    case 6: {
        const float p = fn * fm;
        result = std::bit_cast<u32>(fop_to_idx(inst) == 6 ? -p : p);
        // A zero product is accepted only if an operand was zero. From two non-zero operands it
        // means underflow, which has to be reported by the software path.
        if (!is_normal(result) && !(is_zero(result) && (is_zero(n) || is_zero(m)))) {
            return false;
        }
        break;
    }
    case 3:
    case 7:
        result = std::bit_cast<u32>(fop_to_idx(inst) == 3 ? fn + fm : fn - fm);
        // A zero is fine here, because a sum of normal floats is zero only by exact cancellation.
        if (!normal_or_zero(result)) {
            return false;
        }
        break;
    case 8:
        // Division by zero has to raise DZC, which this path cannot report.
        if (is_zero(m)) {
            return false;
        }
        result = std::bit_cast<u32>(fn / fm);
        if (!is_normal(result) && !(is_zero(result) && is_zero(n))) {
            return false;
        }
        break;
    case 0:
    case 1:
    case 4:
    case 5: {
        // Indexed like the first table, so entries 0, 1, 4 and 5 must match the signs given by the
        // four multiply-accumulate functions.
        static constexpr u32 negate[8] = {0, NEG_SUBTRACT, 0, 0, NEG_MULTIPLY, NEG_SUBTRACT | NEG_MULTIPLY, 0, 0};
        if (!vfp_host_f32_mac(n, m, vfp_get_float(view, sd), negate[fop_to_idx(inst)], result)) {
            return false;
        }
        break;
    }
    default:
        return false;
    }
    vfp_put_float(view, result, sd);
    return true;
}

} // namespace

// Runs a data-processing instruction, on the host where the result is sure to match, otherwise
// through the tables. It returns exception bits, with condition bits for compares, or
// VFP_NO_OPERATION. track_inexact tells whether the caller needs IXC reported.
u32 vfp_single_cpdo(vfp_register_view *view, u32 inst, u32 fpscr, bool track_inexact) {
    const bool ext = (inst & FOP_MASK) == FOP_EXT;
    const single_op &fop = ext ? fops_ext[fext_to_idx(inst)] : fops[fop_to_idx(inst)];

    const unsigned vecstride = 1 + ((fpscr & FPSCR_STRIDE_MASK) == FPSCR_STRIDE_MASK);
    unsigned dest = (fop.flags & OP_OTHER_DEST) ? vfp_get_dd(inst) : vfp_get_sd(inst);
    unsigned sn = vfp_get_sn(inst);
    unsigned sm = vfp_get_sm(inst);

    // A destination in the first bank makes the operation scalar.
    u32 veclen = 0;
    if (!(fop.flags & OP_SCALAR) && freg_bank(dest) != 0) {
        // The length stays in place within the FPSCR word, which is why the loop advances by 1 <<
        // FPSCR_LENGTH_BIT. A field of 0 gives one pass, a field of 7 gives eight.
        veclen = fpscr & FPSCR_LENGTH_MASK;
    }

    // A host result never reports inexactness, so with tracking it may only
    // stand once IXC is set anyway.
    if ((!track_inexact || (fpscr & FPSCR_IXC)) && fop.fn &&
        try_host(view, inst, ext, veclen != 0, fpscr, dest, sn, sm)) {
        return 0;
    }

    if (!fop.fn) {
        LOG_CRITICAL(cpu_dyncom, "could not find single op {}, inst=0x{:x}", fext_to_idx(inst), inst);
        return VFP_NO_OPERATION;
    }

    u32 exceptions = 0;
    for (u32 vecitr = 0; vecitr <= veclen; vecitr += 1u << FPSCR_LENGTH_BIT) {
        // Read again each time: an earlier iteration may have written it.
        const u32 m = vfp_get_float(view, sm);
        exceptions |= fop.fn(view, static_cast<int>(dest), static_cast<int>(sn), m, fpscr);

        // Every iteration runs, whatever the earlier ones raised.
        dest = freg_bank(dest) + ((freg_idx(dest) + vecstride) & 7);
        sn = freg_bank(sn) + ((freg_idx(sn) + vecstride) & 7);
        // A source in the first bank is not advanced, so a vector can be combined with one scalar.
        if (freg_bank(sm) != 0) {
            sm = freg_bank(sm) + ((freg_idx(sm) + vecstride) & 7);
        }
    }
    // The NaN marker is internal to the rounding step and must not reach the caller as an
    // exception bit.
    return exceptions & ~VFP_NAN_FLAG;
}

} // namespace tavrin::arm
