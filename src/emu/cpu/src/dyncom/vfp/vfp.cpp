/*
 * Supplies the precision-independent part of the software VFP: register-bank access, the register
 * moves, FPSCR updates, and the arithmetic that the single and double halves share. S and D
 * registers overlay one array of 64 words, with Dn held in words 2n and 2n+1, low word first. The
 * cpdo wrappers run an operation on a register view and return its exception bits;
 * vfp_raise_exceptions() is what folds such bits into the stored FPSCR. Index masks keep register
 * numbers inside the bank.
 */
#include "dyncom/vfp/vfp_helper.h"

#include <common/log.h>

#include <bit>

namespace tavrin::arm {

u32 vfp_get_float(const vfp_register_view *view, unsigned n) { return view->regs[n & 63]; }

void vfp_put_float(vfp_register_view *view, u32 value, unsigned n) { view->regs[n & 63] = value; }

u64 vfp_get_double(const vfp_register_view *view, unsigned n) {
    n &= 31;
    return static_cast<u64>(view->regs[2 * n]) | (static_cast<u64>(view->regs[2 * n + 1]) << 32);
}

void vfp_put_double(vfp_register_view *view, u64 value, unsigned n) {
    n &= 31;
    view->regs[2 * n] = static_cast<u32>(value);
    view->regs[2 * n + 1] = static_cast<u32>(value >> 32);
}

void VFPInit(vfp_state_view state) {
    state.VfpSys[VFP_FPSID] = 0x410120B4;
    // Zero selects round to nearest, with flush-to-zero off and no flags raised.
    state.VfpSys[VFP_FPSCR] = 0;
    state.VfpSys[VFP_FPEXC] = 0;
    state.VfpSys[VFP_FPINST] = 0xEE000A00;
    state.VfpSys[VFP_FPINST2] = 0;
    state.VfpSys[VFP_MVFR0] = 0x11111111;
    state.VfpSys[VFP_MVFR1] = 0;
}

void VMOVBRS(vfp_state_view state, u32 to_arm, u32 t, u32 n, u32 *value) {
    if (to_arm) {
        *value = state.ExtRegs[n & 63];
    } else {
        state.ExtRegs[n & 63] = *value;
    }
}

void VMOVBRRD(vfp_state_view state, u32 to_arm, u32 t, u32 t2, u32 n, u32 *value1, u32 *value2) {
    // The masked index is even, so low + 1 is at most 63 and needs no mask of its own.
    const u32 low = (2 * n) & 63;
    if (to_arm) {
        *value1 = state.ExtRegs[low];
        *value2 = state.ExtRegs[low + 1];
    } else {
        state.ExtRegs[low] = *value1;
        state.ExtRegs[low + 1] = *value2;
    }
}

void VMOVBRRSS(vfp_state_view state, u32 to_arm, u32 t, u32 t2, u32 n, u32 *value1, u32 *value2) {
    const u32 first = n & 63;
    // Masked separately because the pair may start at an odd register: n = 63 wraps to word 0
    // instead of reading past the bank.
    const u32 second = (n + 1) & 63;
    if (to_arm) {
        *value1 = state.ExtRegs[first];
        *value2 = state.ExtRegs[second];
    } else {
        state.ExtRegs[first] = *value1;
        state.ExtRegs[second] = *value2;
    }
}

void VMOVI(vfp_state_view state, u32 single, u32 d, u32 imm) {
    if (single) {
        state.ExtRegs[d & 63] = imm;
    } else {
        // imm supplies only the upper word of a double: 0x3FF00000 yields 1.0.
        const u32 low = (2 * d) & 63;
        state.ExtRegs[low] = 0;
        state.ExtRegs[low + 1] = imm;
    }
}

void VMOVR(vfp_state_view state, u32 single, u32 d, u32 m) {
    if (single) {
        state.ExtRegs[d & 63] = state.ExtRegs[m & 63];
    } else {
        const u32 to = (2 * d) & 63;
        const u32 from = (2 * m) & 63;
        // Copying raw words keeps NaN payloads intact and raises no flags.
        state.ExtRegs[to] = state.ExtRegs[from];
        state.ExtRegs[to + 1] = state.ExtRegs[from + 1];
    }
}

u32 vfp_apply_exceptions(u32 exceptions, u32 inst, u32 fpscr) {
    // No operation ran, so nothing may change; the caller traps it.
    if (exceptions == VFP_NO_OPERATION) {
        return fpscr;
    }
    if (exceptions == VFP_UNHANDLED_BOUNCE) {
        LOG_CRITICAL(cpu_dyncom, "unhandled bounce {:x}", inst);
    }
    // Condition flags from a compare replace the old ones, while the cumulative exception bits are
    // only ever ORed in. With fpscr 0x60000010 and exceptions 0x80000000 the result is 0x80000010.
    if (exceptions & FPSCR_NZCV) {
        fpscr &= ~FPSCR_NZCV;
    }
    return fpscr | exceptions;
}

void vfp_raise_exceptions(vfp_state_view state, u32 exceptions, u32 inst, u32 fpscr) {
    state.VfpSys[VFP_FPSCR] = vfp_apply_exceptions(exceptions, inst, fpscr);
}

u32 vfp_single_cpdo(vfp_state_view state, u32 inst, u32 fpscr) {
    vfp_register_view view = state.registers();
    return vfp_single_cpdo(&view, inst, fpscr, false);
}

u32 vfp_double_cpdo(vfp_state_view state, u32 inst, u32 fpscr) {
    vfp_register_view view = state.registers();
    return vfp_double_cpdo(&view, inst, fpscr, false);
}

// Table lookup followed by Newton steps for the root. The significand must lie in [2^30, 2^31);
// anything else is logged but still processed. The exponent's parity decides the scaling:
// 0x40000000 gives 0x80000000 when odd and 0xB504F333, sqrt(2) * 2^31, when even.
u32 vfp_estimate_sqrt_significand(u32 exponent, u32 significand) {
    static constexpr u16 sqrt_oddadjust[] = {0x0004, 0x0022, 0x005D, 0x00B1, 0x011D, 0x019F, 0x0236, 0x02E0, 0x039C,
        0x0468, 0x0545, 0x0631, 0x072B, 0x0832, 0x0946, 0x0A67};
    static constexpr u16 sqrt_evenadjust[] = {0x0A2D, 0x08AF, 0x075A, 0x0629, 0x051A, 0x0429, 0x0356, 0x029E,
        0x0200, 0x0179, 0x0109, 0x00AF, 0x0068, 0x0034, 0x0012, 0x0002};

    if ((significand & 0xC0000000) != 0x40000000) {
        LOG_WARN(cpu_dyncom, "VFP: estimate_sqrt: invalid significand");
    }

    u32 a = significand << 1;
    const u32 index = (a >> 27) & 15;
    u32 z;
    if (exponent & 1) {
        z = 0x4000 + (a >> 17) - sqrt_oddadjust[index];
        z = ((a / z) << 14) + (z << 15);
        a >>= 1;
    } else {
        z = 0x8000 + (a >> 17) - sqrt_evenadjust[index];
        z = a / z + z;
        // Shifting 0x20000 left by 15 would overflow to 0, so the estimate is capped at the
        // largest value that fits.
        z = (z >= 0x20000) ? 0xFFFF8000 : (z << 15);
        // With z <= a the final quotient would reach 2^31 and the sum could overflow 32 bits. Bit
        // 31 of a is set here, so the signed shift keeps the top bit of the root.
        if (z <= a) {
            return static_cast<u32>(static_cast<s32>(a) >> 1);
        }
    }
    const u64 v = (static_cast<u64>(a) << 31) / z;
    return static_cast<u32>(v + (z >> 1));
}

// Estimates (nh:nl) / m as two 32-bit digits, each found by dividing by the upper half of m. For
// nh = 2^62, nl = 0 and m = 2^63 it returns 2^63.
u64 vfp_estimate_div128to64(u64 nh, u64 nl, u64 m) {
    using u128 = unsigned __int128;
    // The quotient would not fit 64 bits. This also catches m == 0.
    if (nh >= m) {
        return ~0ull;
    }
    const u64 mh = m >> 32;
    u64 z;
    if ((mh << 32) <= nh) {
        z = 0xFFFFFFFF00000000ull;
    } else {
        z = (nh / mh) << 32;
    }
    // Remainder of the first estimate, corrected while negative.
    u128 rem = ((static_cast<u128>(nh) << 64) | nl) - static_cast<u128>(m) * z;
    // Leaving out the low half of m can only make the first digit too large. Taking one off that
    // digit returns m << 32 to the remainder.
    const u128 step = static_cast<u128>(m) << 32;
    while (static_cast<s64>(static_cast<u64>(rem >> 64)) < 0) {
        z -= 0x100000000ull;
        rem += step;
    }
    // The second digit gets no such correction, so the result may slightly exceed the true
    // quotient.
    const u64 remh = static_cast<u64>(rem >> 32);
    if ((mh << 32) <= remh) {
        z |= 0xFFFFFFFF;
    } else {
        z |= remh / mh;
    }
    return z;
}

u32 vfp_to_integer(u16 sign, u64 significand, int lead, int unbiased, bool zero, u32 fpscr, bool is_signed,
    u32 *exceptions) {
    using u128 = unsigned __int128;
    const u32 rmode = fpscr & FPSCR_RMODE_MASK;
    const bool negative = sign != 0;

    if (zero) {
        return 0;
    }

    // Out of range (infinity included): saturate.
    if (unbiased >= (is_signed ? 31 : 32)) {
        *exceptions |= FPSCR_IOC;
        if (is_signed) {
            return negative ? 0x80000000 : 0x7FFFFFFF;
        }
        return negative ? 0 : 0xFFFFFFFF;
    }

    if (unbiased >= -1) {
        // 0.5 <= |x| < limit: integer part above bit 64, fraction below.
        const u128 x = (static_cast<u128>(significand) << 65) >> (lead - unbiased + 1);
        // x has 64 fraction bits, so d is the integer part and rem the exact fraction: 2.5 gives d
        // = 2 and rem = 2^63.
        u64 d = static_cast<u64>(x >> 64);
        const u64 rem = static_cast<u64>(x);

        u64 incr = 0;
        if (rmode == FPSCR_ROUND_NEAREST) {
            // Rounding up happens when rem + incr wraps. An even d gets one less than half, so
            // ties go to even: 2.5 stays 2, while 3.5 becomes 4.
            incr = 0x8000000000000000ull - ((d & 1) == 0 ? 1 : 0);
        } else if (rmode == FPSCR_ROUND_TOZERO) {
            incr = 0;
        } else if ((rmode == FPSCR_ROUND_PLUSINF) ^ negative) {
            // Rounding away from zero: all ones makes any nonzero rem wrap and leaves an exact
            // value alone.
            incr = ~0ull;
        }
        if (rem + incr < rem) {
            d += 1;
        }

        if (is_signed) {
            // Rounding can carry d to 0x80000000, which only a negative result can hold. To
            // nearest, 2147483647.5 saturates with IOC, but -2147483647.5 gives 0x80000000 with
            // IXC.
            const u64 limit = 0x7FFFFFFFull + (negative ? 1 : 0);
            if (d > limit) {
                *exceptions |= FPSCR_IOC;
                d = limit;
            } else if (rem) {
                *exceptions |= FPSCR_IXC;
            }
            const u32 magnitude = static_cast<u32>(d);
            return negative ? (0u - magnitude) : magnitude;
        }
        // Tested after rounding, so to nearest -0.5 becomes 0 and is merely inexact, whereas -0.75
        // becomes -1 and is invalid.
        if (negative && d != 0) {
            *exceptions |= FPSCR_IOC;
            return 0;
        }
        if (d > 0xFFFFFFFFull) {
            *exceptions |= FPSCR_IOC;
            return 0xFFFFFFFF;
        }
        if (rem) {
            *exceptions |= FPSCR_IXC;
        }
        return static_cast<u32>(d);
    }

    // 0 < |x| < 0.5: only the directed modes leave zero.
    if (rmode == FPSCR_ROUND_PLUSINF && !negative) {
        *exceptions |= FPSCR_IXC;
        return 1;
    }
    if (rmode == FPSCR_ROUND_MINUSINF && negative) {
        // Rounding down gives -1, which an unsigned result cannot express.
        if (is_signed) {
            *exceptions |= FPSCR_IXC;
            return 0xFFFFFFFF;
        }
        *exceptions |= FPSCR_IOC;
        return 0;
    }
    *exceptions |= FPSCR_IXC;
    return 0;
}

namespace {
// Normal or zero, by the bit pattern so that no host mode interferes.
bool f32_normal(u32 v) {
    const u32 e = vfp_single_packed_exponent(v);
    return e != 0 && e != 255;
}
bool f32_zero(u32 v) { return vfp_single_packed_abs(v) == 0; }
} // namespace

// Result is meaningful only when this returns true: a rejected sum has already been written to it.
// No exception flags are reported.
bool vfp_host_f32_mac(u32 n, u32 m, u32 d, u32 negate, u32 &result) {
    if (!f32_normal(d) && !f32_zero(d)) {
        return false;
    }
    float p = std::bit_cast<float>(n) * std::bit_cast<float>(m);
    const u32 pbits = std::bit_cast<u32>(p);
    // A zero product is accepted only if an operand was zero; from two nonzero operands it means
    // underflow.
    if (!f32_zero(n) && !f32_zero(m)) {
        if (!f32_normal(pbits)) {
            return false;
        }
    } else if (!f32_normal(pbits) && !f32_zero(pbits)) {
        return false;
    }
    float fd = std::bit_cast<float>(d);
    if (negate & NEG_MULTIPLY) {
        p = -p;
    }
    // Negates the addend, not the product: with n = 2, m = 3, d = 1, NEG_SUBTRACT alone gives 5
    // and both selectors give -7.
    if (negate & NEG_SUBTRACT) {
        fd = -fd;
    }
    // Two roundings, as the unit's multiply-accumulate does.
    const float sum = fd + p;
    result = std::bit_cast<u32>(sum);
    return f32_normal(result) || f32_zero(result);
}

} // namespace tavrin::arm
