/*
 * Carries out one decoded instruction on the context array, which holds the core registers, CPSR,
 * FPSCR, thread id and VFP words. execute deals with undefined and breakpoint kinds first, then
 * moves the PC to the next instruction and dispatches by kind, so a handler touches the PC again
 * only to branch or to report a fault. The size argument, 2 or 4, tells Thumb from ARM and yields
 * the PC value an operand sees, usually address + 2 * size. Conditions are not evaluated here, and
 * operand limits such as register pairs staying in range come from the decoder.
 */
#include "corvane/interpreter.h"

#include <common/bytes.h>
#include <common/log.h>
#include <cpu/dyncom/vfp.h>

#include <atomic>
#include <bit>
#include <limits>

namespace tavrin::arm::corvane {

namespace {

constexpr u32 field(u32 w, unsigned low, unsigned count) { return (w >> low) & ((1u << count) - 1); }
constexpr u32 ror32(u32 v, u32 n) { return std::rotr(v, static_cast<int>(n & 31)); }
// The cast first drops the upper bits, so callers may pass a whole register without masking it.
constexpr s32 sext16(u32 v) { return static_cast<s16>(static_cast<u16>(v)); }
constexpr s32 sext8(u32 v) { return static_cast<s8>(static_cast<u8>(v)); }

constexpr u32 flag_n = 1u << 31;
constexpr u32 flag_z = 1u << 30;
constexpr u32 flag_c = 1u << 29;
constexpr u32 flag_v = 1u << 28;
constexpr u32 flag_q = 1u << 27;
constexpr u32 flag_t = 1u << 5;
constexpr u32 flag_e = 1u << 9;

// The carry argument is both input and output: it enters as the old C flag, and paths that shift
// nothing leave it as it was. Immediate amounts are 0 to 31, with 0 recoded for three of the four
// types; register amounts are 0 to 255 and mean what they say.
u32 shift(u32 value, u32 type, u32 amount, bool immediate, bool &carry) {
    if (immediate) {
        switch (type) {
        case 0:
            if (amount == 0) {
                return value;
            }
            carry = (value >> (32 - amount)) & 1;
            return value << amount;
        case 1:
            // An encoded amount of 0 stands for LSR #32: the result is 0 and the carry is the old
            // top bit. Shifting a 32-bit value by 32 would be undefined in C++.
            if (amount == 0) {
                carry = value >> 31;
                return 0;
            }
            carry = (value >> (amount - 1)) & 1;
            return value >> amount;
        case 2:
            if (amount == 0) {
                carry = value >> 31;
                return static_cast<u32>(static_cast<s32>(value) >> 31);
            }
            carry = (value >> (amount - 1)) & 1;
            return static_cast<u32>(static_cast<s32>(value) >> amount);
        default:
            if (amount == 0) {
                // ROR #0 encodes RRX, a 33-bit rotate through carry. Value 3 with carry set gives
                // 0x80000001 and carry 1. The old carry must be used before the next line replaces
                // it.
                const u32 result = (static_cast<u32>(carry) << 31) | (value >> 1);
                carry = value & 1;
                return result;
            }
            carry = (value >> (amount - 1)) & 1;
            return ror32(value, amount);
        }
    }
    if (amount == 0) {
        return value;
    }
    switch (type) {
    case 0:
        if (amount < 32) {
            carry = (value >> (32 - amount)) & 1;
            return value << amount;
        }
        // At exactly 32 the last bit shifted out is bit 0; beyond 32 only zeros are left to fall
        // out.
        carry = amount == 32 ? (value & 1) : false;
        return 0;
    case 1:
        if (amount < 32) {
            carry = (value >> (amount - 1)) & 1;
            return value >> amount;
        }
        carry = amount == 32 ? (value >> 31) : false;
        return 0;
    case 2:
        if (amount < 32) {
            carry = (value >> (amount - 1)) & 1;
            return static_cast<u32>(static_cast<s32>(value) >> amount);
        }
        // From 32 up, an arithmetic shift has filled the word with the sign, and the carry equals
        // the sign as well.
        carry = value >> 31;
        return static_cast<u32>(static_cast<s32>(value) >> 31);
    default:
        if ((amount & 31) == 0) {
            carry = value >> 31;
            return value;
        }
        {
            const u32 result = ror32(value, amount);
            carry = result >> 31;
            return result;
        }
    }
}

// Subtraction goes through here as a + ~b + 1, so carry means no borrow: 5 - 3 gives result 2 with
// carry 1, 3 - 5 gives 0xFFFFFFFE with carry 0.
u32 add_with_carry(u32 a, u32 b, bool carry_in, bool &carry, bool &overflow) {
    const u64 wide = static_cast<u64>(a) + b + carry_in;
    const u32 result = static_cast<u32>(wide);
    carry = wide >> 32;
    // Signed overflow happens when both operands differ in sign from the result, as in 0x7FFFFFFF
    // + 1.
    overflow = ((a ^ result) & (b ^ result)) >> 31;
    return result;
}

u32 set_nz(u32 cpsr, u32 result) {
    cpsr &= ~(flag_n | flag_z);
    cpsr |= result & flag_n;
    if (result == 0) {
        cpsr |= flag_z;
    }
    return cpsr;
}

// Clamps to a signed range of the given width, so 8 bits give -128 to 127. The width must be at
// least 1. The clamped flag is set but not cleared, which lets a caller collect it over several
// calls.
s64 saturate_signed(s64 v, u32 bits, bool &clamped) {
    const s64 hi = (s64{1} << (bits - 1)) - 1;
    const s64 lo = -(s64{1} << (bits - 1));
    if (v > hi) {
        clamped = true;
        return hi;
    }
    if (v < lo) {
        clamped = true;
        return lo;
    }
    return v;
}

// Eight bits give 0 to 255, and negative input becomes 0. As in the signed version, clamped is
// left alone when the value fits.
s64 saturate_unsigned(s64 v, u32 bits, bool &clamped) {
    const s64 hi = (s64{1} << bits) - 1;
    if (v > hi) {
        clamped = true;
        return hi;
    }
    if (v < 0) {
        clamped = true;
        return 0;
    }
    return v;
}

s32 saturate32(s64 v, bool &clamped) {
    return static_cast<s32>(saturate_signed(v, 32, clamped));
}

} // namespace

// Splits both operands into lanes, computes each in wider arithmetic, then truncates and repacks,
// so no carry crosses lanes. Bits 20-22 choose the variant: 1 to 3 are signed, 5 to 7 are the
// unsigned counterparts.
u32 parallel_arithmetic(u32 word, u32 a, u32 b, u32 &cpsr) {
    const u32 prefix = field(word, 20, 3);
    const u32 op = field(word, 5, 3);
    const bool is_signed = prefix < 4;
    const u32 kind = prefix & 3; // 1 plain (GE), 2 saturating, 3 halving
    const bool bytes = op >= 4;
    const u32 width = bytes ? 8 : 16;
    const u32 lanes = bytes ? 4 : 2;
    const u32 mask = (1u << width) - 1;
    auto lane = [&](u32 v, u32 i) -> s32 {
        const u32 raw = (v >> (i * width)) & mask;
        if (!is_signed) {
            return static_cast<s32>(raw);
        }
        return bytes ? sext8(raw) : sext16(raw);
    };
    u32 result = 0;
    u32 ge = 0;
    for (u32 i = 0; i < lanes; i++) {
        bool add;
        s32 x = lane(a, i);
        s32 y;
        switch (op) {
        case 0: // ADD16
        case 4: // ADD8
            add = true;
            y = lane(b, i);
            break;
        case 1: // ASX: low lane subtracts the high half, high lane adds the low half
            add = i == 1;
            y = lane(b, 1 - i);
            break;
        case 2: // SAX
            add = i == 0;
            y = lane(b, 1 - i);
            break;
        default: // SUB16, SUB8
            add = false;
            y = lane(b, i);
            break;
        }
        const s64 r = add ? s64{x} + y : s64{x} - y;
        s64 out = r;
        bool unused = false;
        switch (kind) {
        case 1:
            // The GE rule depends on the variant: a signed result must not be negative, an
            // unsigned add must carry out, an unsigned subtract must not borrow. For unsigned
            // bytes 200 + 100 = 300 reaches 256, so GE is set and the lane keeps 44.
            if (is_signed ? r >= 0 : (add ? r >= (s64{1} << width) : r >= 0)) {
                // A halfword lane owns two GE bits, so lane 1 sets 0xC, while a byte lane owns
                // one.
                ge |= (bytes ? 1u : 3u) << (bytes ? i : i * 2);
            }
            break;
        case 2:
            // Clamping is not recorded, since the parallel saturating forms leave the Q flag
            // alone.
            out = is_signed ? saturate_signed(r, width, unused) : saturate_unsigned(r, width, unused);
            break;
        default:
            // The extra bit of the wide result is still present, so halving does not lose the
            // carry. Negative values round down: -3 becomes -2.
            out = r >> 1;
            break;
        }
        result |= (static_cast<u32>(out) & mask) << (i * width);
    }
    // Saturating and halving forms must leave the GE bits as they were, because a later SEL reads
    // them.
    if (kind == 1) {
        cpsr = (cpsr & ~0x000F0000u) | (ge << 16);
    }
    return result;
}

// Returns the next PC instead of storing it; execute puts the returned value in r15. Operand 2 is
// computed first because the shifter may change the carry that logical operations then write to C.
u32 interpreter::data_processing(u32 w, u32 *r, u32 &cpsr, u32 address, u32 size) {
    const u32 opcode = field(w, 21, 4);
    const bool s = w & (1u << 20);
    const u32 rn = field(w, 16, 4);
    const u32 rd = field(w, 12, 4);
    bool carry = (cpsr >> 29) & 1;
    u32 op2;
    const bool immediate = w & (1u << 25);
    if (immediate) {
        const u32 rot = field(w, 8, 4) * 2;
        op2 = ror32(w & 0xFF, rot);
        // An unrotated immediate keeps the old carry. Encoded 0x4FF is 0xFF rotated right by 8,
        // which gives 0xFF000000 and carry 1.
        if (rot) {
            carry = op2 >> 31;
        }
    } else {
        const u32 rm = w & 15;
        const u32 type = field(w, 5, 2);
        if (w & 0x10) {
            const u32 rs = field(w, 8, 4);
            // With a register-specified shift the PC reads one instruction further on, address +
            // 12 in ARM state. Just the low byte of Rs counts as the amount.
            const u32 amount = (rs == 15 ? address + 3 * size : r[rs]) & 0xFF;
            const u32 vm = rm == 15 ? address + 3 * size : r[rm];
            op2 = shift(vm, type, amount, false, carry);
        } else {
            const u32 vm = rm == 15 ? address + 2 * size : r[rm];
            op2 = shift(vm, type, field(w, 7, 5), true, carry);
        }
    }
    u32 vn;
    if (rn == 15) {
        vn = address + 2 * size;
        // Thumb PC-relative address arithmetic uses a word-aligned base: at 0x1002 the PC reads
        // 0x1006 and is cut to 0x1004.
        if (size == 2 && immediate) {
            vn &= ~3u;
        }
    } else {
        vn = r[rn];
    }
    // Starts as the old V flag, so logical operations with the S bit write it back unchanged.
    bool overflow = (cpsr >> 28) & 1;
    u32 result;
    switch (opcode) {
    case 0:
    case 8:
        result = vn & op2;
        break;
    case 1:
    case 9:
        result = vn ^ op2;
        break;
    case 2:
    case 10:
        result = add_with_carry(vn, ~op2, true, carry, overflow);
        break;
    case 3:
        result = add_with_carry(op2, ~vn, true, carry, overflow);
        break;
    case 4:
    case 11:
        result = add_with_carry(vn, op2, false, carry, overflow);
        break;
    case 5:
        // The carry input comes from CPSR, not from the local carry, which the operand shifter may
        // already have overwritten.
        result = add_with_carry(vn, op2, (cpsr >> 29) & 1, carry, overflow);
        break;
    case 6:
        result = add_with_carry(vn, ~op2, (cpsr >> 29) & 1, carry, overflow);
        break;
    case 7:
        result = add_with_carry(op2, ~vn, (cpsr >> 29) & 1, carry, overflow);
        break;
    case 12:
        result = vn | op2;
        break;
    case 13:
        result = op2;
        break;
    case 14:
        result = vn & ~op2;
        break;
    default:
        result = ~op2;
        break;
    }
    if (s) {
        cpsr = set_nz(cpsr, result);
        cpsr = (cpsr & ~(flag_c | flag_v)) | (carry ? flag_c : 0) | (overflow ? flag_v : 0);
    }
    // TST, TEQ, CMP and CMN produce flags alone, so Rd must not be written.
    if (opcode >= 8 && opcode <= 11) {
        return address + size;
    }
    if (rd == 15) {
        // Aligns the new PC to 2 in Thumb or 4 in ARM. The T bit stays as it is, so arithmetic on
        // the PC does not switch state, unlike loads and BX.
        return result & ~(size - 1);
    }
    r[rd] = result;
    return address + size;
}

// Points the PC back at the instruction before reporting, since execute may already have advanced
// it. A caller must return or break afterwards without writing the PC.
void interpreter::undefined(u32 address) {
    stop();
    ctx_[15] = address;
    report(exception_type::undefined_inst, address);
}

namespace {
// Interworking write of the PC: bit 0 picks Thumb state.
inline void branch_exchange(u32 *ctx, u32 target) {
    // For example, 0x8001 continues in Thumb at 0x8000, while 0x8002 continues in ARM at 0x8000.
    if (target & 1) {
        ctx[16] |= flag_t;
        ctx[15] = target & ~1u;
    } else {
        ctx[16] &= ~flag_t;
        ctx[15] = target & ~3u;
    }
}
} // namespace

// Handles word and byte transfers. Post-indexed forms (P clear) access the unmodified base and
// write the new address back whatever the W bit says.
void interpreter::exec_load_store(u32 w, u32 address, u32 size) {
    const bool p = w & (1u << 24);
    const bool u = w & (1u << 23);
    const bool byte = w & (1u << 22);
    const bool wbit = w & (1u << 21);
    const bool load = w & (1u << 20);
    const u32 rn = field(w, 16, 4);
    const u32 rd = field(w, 12, 4);
    u32 base = ctx_[rn];
    if (rn == 15) {
        base = address + 2 * size;
        if (size == 2) {
            base &= ~3u;
        }
    }
    u32 offset;
    if (w & (1u << 25)) {
        const u32 rm = w & 15;
        // The shifter needs the real carry for RRX offsets, but its carry result is discarded
        // because address calculation does not change flags.
        bool carry = (ctx_[ctx_cpsr] >> 29) & 1;
        offset = shift(rm == 15 ? address + 2 * size : ctx_[rm], field(w, 5, 2), field(w, 7, 5), true, carry);
    } else {
        offset = w & 0xFFF;
    }
    const u32 offset_address = u ? base + offset : base - offset;
    const u32 at = p ? offset_address : base;
    const bool write_back = (!p || wbit) && rn != 15;
    if (load) {
        const u32 value = byte ? read_memory<u8>(at) : read_memory<u32>(at);
        // The base is written before the loaded value, so when Rd and Rn are the same register the
        // loaded value wins.
        if (write_back) {
            ctx_[rn] = offset_address;
        }
        if (rd == 15) {
            branch_exchange(ctx_.data(), value);
        } else {
            ctx_[rd] = value;
        }
    } else {
        // The value is taken before write-back, so storing the base register itself stores its old
        // content.
        const u32 value = rd == 15 ? address + 2 * size : ctx_[rd];
        if (byte) {
            write_memory<u8>(at, static_cast<u8>(value));
        } else {
            write_memory<u32>(at, value);
        }
        if (write_back) {
            ctx_[rn] = offset_address;
        }
    }
}

void interpreter::exec_load_store_extra(u32 w, u32 address, u32 size, bool dual) {
    const bool p = w & (1u << 24);
    const bool u = w & (1u << 23);
    const bool wbit = w & (1u << 21);
    const bool load = w & (1u << 20);
    const u32 rn = field(w, 16, 4);
    const u32 rd = field(w, 12, 4);
    const u32 sh = field(w, 5, 2);
    u32 base = ctx_[rn];
    if (rn == 15) {
        base = address + 2 * size;
        if (size == 2) {
            base &= ~3u;
        }
    }
    u32 offset;
    if (w & (1u << 22)) {
        // The 8-bit offset is split over two nibbles: 2 in bits 8-11 and 4 in bits 0-3 give 0x24.
        offset = (field(w, 8, 4) << 4) | (w & 15);
    } else {
        const u32 rm = w & 15;
        offset = rm == 15 ? address + 2 * size : ctx_[rm];
    }
    const u32 offset_address = u ? base + offset : base - offset;
    const u32 at = p ? offset_address : base;
    const bool write_back = (!p || wbit) && rn != 15;
    if (dual) {
        if (sh == 2) { // LDRD
            const u32 lo = read_memory<u32>(at);
            const u32 hi = read_memory<u32>(at + 4);
            // Both words have been read by now. Writing the base first and the pair second lets
            // loaded data win if the base is one of the pair.
            if (write_back) {
                ctx_[rn] = offset_address;
            }
            ctx_[rd] = lo;
            ctx_[rd + 1] = hi;
        } else { // STRD
            write_memory<u32>(at, ctx_[rd]);
            write_memory<u32>(at + 4, rd + 1 == 15 ? address + 2 * size : ctx_[rd + 1]);
            if (write_back) {
                ctx_[rn] = offset_address;
            }
        }
        return;
    }
    if (load) {
        u32 value;
        // The selector is 1 for an unsigned halfword, 2 for a signed byte and 3 for a signed
        // halfword; 0 is kept out by the decoder.
        if (sh == 1) {
            value = read_memory<u16>(at);
        } else if (sh == 2) {
            value = static_cast<u32>(sext8(read_memory<u8>(at)));
        } else {
            value = static_cast<u32>(sext16(read_memory<u16>(at)));
        }
        if (write_back) {
            ctx_[rn] = offset_address;
        }
        if (rd == 15) {
            branch_exchange(ctx_.data(), value);
        } else {
            ctx_[rd] = value;
        }
    } else {
        const u32 value = rd == 15 ? address + 2 * size : ctx_[rd];
        write_memory<u16>(at, static_cast<u16>(value));
        if (write_back) {
            ctx_[rn] = offset_address;
        }
    }
}

void interpreter::exec_multiple(u32 w, u32 address, u32 size) {
    const bool p = w & (1u << 24);
    const bool u = w & (1u << 23);
    const bool wbit = w & (1u << 21);
    const bool load = w & (1u << 20);
    const u32 rn = field(w, 16, 4);
    const u32 list = w & 0xFFFF;
    const u32 n = static_cast<u32>(std::popcount(list));
    const u32 base = rn == 15 ? address + 2 * size : ctx_[rn];
    // Registers go in ascending order from the lowest address, whatever the direction. With base
    // 0x1000 and three registers, decrement-before starts at 0xFF4, decrement-after at 0xFF8 and
    // increment-before at 0x1004.
    u32 at = u ? (p ? base + 4 : base) : (p ? base - 4 * n : base - 4 * n + 4);
    const u32 new_base = u ? base + 4 * n : base - 4 * n;
    // Write-back precedes the loop so that a load with the base in its list ends with the loaded
    // value.
    if (wbit && rn != 15) {
        ctx_[rn] = new_base;
    }
    std::optional<u32> target;
    for (u32 i = 0; i < 16; i++) {
        if (!(list & (1u << i))) {
            continue;
        }
        if (load) {
            const u32 value = read_memory<u32>(at);
            if (i == 15) {
                target = value;
            } else {
                ctx_[i] = value;
            }
        } else {
            // The base register may already hold its new value, so the saved original is what gets
            // stored.
            const u32 value = i == rn ? base : (i == 15 ? address + 2 * size : ctx_[i]);
            write_memory<u32>(at, value);
        }
        at += 4;
    }
    // The jump waits until the whole list is done, and a loaded bit 0 selects Thumb state as it
    // does for BX.
    if (target) {
        branch_exchange(ctx_.data(), *target);
    }
}

// Moves VFP registers as 32-bit words. The register file is one word array in which a double takes
// two neighbouring words, low word first. Single transfers scale an offset by U, while lists
// derive their start from P.
void interpreter::exec_vfp_transfer(u32 w, u32 address, u32 size, bool multiple) {
    const bool u = w & (1u << 23);
    const bool load = w & (1u << 20);
    const bool dbl = w & (1u << 8);
    const u32 rn = field(w, 16, 4);
    const u32 vd = field(w, 12, 4);
    const u32 d = field(w, 22, 1);
    const u32 imm = w & 0xFF;
    const u32 base = rn == 15 ? ((address + 2 * size) & ~3u) : ctx_[rn];
    const u32 first = dbl ? d * 32 + vd * 2 : vd * 2 + d;
    u32 count;
    u32 start;
    if (multiple) {
        const bool p = w & (1u << 24);
        // For doubles an odd count still moves the addresses but not a register: a count of 5
        // transfers four words, yet the base changes by 20 bytes.
        count = dbl ? (imm & ~1u) : imm;
        start = p ? base - imm * 4 : base;
    } else {
        count = dbl ? 2 : 1;
        start = u ? base + imm * 4 : base - imm * 4;
    }
    u32 *vfp = &ctx_[ctx_vfp];
    const bool big = ctx_[ctx_cpsr] & flag_e;
    u8 *host = nullptr;
    // The direct copy needs little-endian data and a range inside one 4 KiB page. Two words at
    // page offset 0xFF8 end exactly at 0x1000 and qualify; three do not. A null host pointer falls
    // back to word-by-word access.
    if (!big && (start & 0xFFF) + u64{count} * 4 <= 0x1000) {
        host = tlb_host(start, count * 4, load ? 0 : 1);
    }
    if (host) {
        if (load) {
            std::memcpy(vfp + first, host, count * 4);
        } else {
            std::memcpy(host, vfp + first, count * 4);
        }
    } else {
        for (u32 i = 0; i < count; i++) {
            // Under big-endian data the two words of a double trade places.
            const u32 index = first + (dbl && big ? (i ^ 1) : i);
            if (load) {
                vfp[index] = read_memory<u32>(start + 4 * i);
            } else {
                write_memory<u32>(start + 4 * i, vfp[index]);
            }
        }
    }
    // A single transfer has no write-back form, so the W bit is honoured for lists alone.
    if (multiple && (w & (1u << 21))) {
        ctx_[rn] = u ? base + imm * 4 : base - imm * 4;
    }
}

bool interpreter::exec_vfp_data(u32 w, u32 address) {
    vfp_register_view view{&ctx_[ctx_vfp]};
    const u32 fpscr = ctx_[ctx_fpscr];
    const u32 result =
        (w & (1u << 8)) ? vfp_double_cpdo(&view, w, fpscr, true) : vfp_single_cpdo(&view, w, fpscr, true);
    // This value must be tested before the plain nonzero check below, which would otherwise treat
    // it as exception bits and merge it into FPSCR.
    if (result == VFP_NO_OPERATION) {
        undefined(address);
        return false;
    }
    if (result) {
        ctx_[ctx_fpscr] = vfp_apply_exceptions(result, w, fpscr);
    }
    return true;
}

// Emulates an atomic swap by compare-and-write: read the current value, then store the new one on
// condition that memory still holds what was read. A result of 1 means stored and -1 a failed
// access; other results mean another attempt. On false, the old output is left unset.
bool interpreter::swap_memory(u32 address, u32 value, bool byte, u32 &old) {
    const bool big = ctx_[ctx_cpsr] & flag_e;
    bool reported_write = false;
    for (;;) {
        u32 current = 0;
        bool ok;
        auto read_old = [&] {
            if (byte) {
                u8 v = 0;
                const bool r = read_8bit && read_8bit(address, &v);
                current = v;
                return r;
            }
            return read_32bit && read_32bit(address, &current);
        };
        ok = read_old();
        if (!ok) {
            // After a reported read fault the access is tried once more, in case the handler has
            // made the address readable.
            if (!report(exception_type::access_violation_read, address) || !read_old()) {
                return false;
            }
        }
        int stored;
        // The comparison value stays in raw memory order, so under big-endian data just the new
        // value going in and the old value coming out are swapped: 0x11223344 is written as
        // 0x44332211.
        const u32 new_value = (!byte && big) ? common::byte_swap(value) : value;
        if (byte) {
            stored = exclusive_write_8bit ? exclusive_write_8bit(address, static_cast<u8>(new_value), static_cast<u8>(current)) : -1;
        } else {
            stored = exclusive_write_32bit ? exclusive_write_32bit(address, new_value, current) : -1;
        }
        if (stored == 1) {
            old = (!byte && big) ? common::byte_swap(current) : current;
            return true;
        }
        if (stored == -1) {
            // A write fault is reported once. If the write still fails on a later attempt, the
            // swap gives up instead of looping on the same fault.
            if (reported_write || !report(exception_type::access_violation_write, address)) {
                return false;
            }
            reported_write = true;
            continue;
        }
        // Checked before each plain retry, so that repeated contention cannot keep the thread here
        // after a stop request.
        if (stop_requested()) {
            return false;
        }
    }
}

// Precondition: size is 2 for an instruction fetched as Thumb and 4 for ARM, even when a Thumb one
// arrives as an ARM word. The early switch comes before the PC is advanced so that breakpoints and
// undefined words are reported at their own address.
void interpreter::execute(instruction ins, u32 address, u32 size) {
    const u32 w = ins.word();
    u32 *r = ctx_.data();
    u32 &cpsr = ctx_[ctx_cpsr];
    const bool thumb_state = size == 2;
    // Reads a register as an operand, with the PC two instructions ahead. The stored r15 cannot
    // serve, since it already holds the next address.
    auto R = [&](u32 n) { return n == 15 ? address + 2 * size : r[n]; };
    const u32 rn = field(w, 16, 4);
    const u32 rd = field(w, 12, 4);
    const u32 rs = field(w, 8, 4);
    const u32 rm = w & 15;

    switch (ins.kind()) {
    case kind_none:
    case kind_undefined:
        undefined(address);
        return;
    case kind_breakpoint: {
        ctx_[15] = address;
        report(exception_type::breakpoint, address);
        // The PC steps past the breakpoint only if the handler neither asked for a stop nor moved
        // the PC itself.
        if (!stop_requested() && ctx_[15] == address) {
            ctx_[15] = address + size;
        }
        return;
    }
    default:
        break;
    }

    r[15] = address + size;
    switch (ins.kind()) {
    case kind_data_processing:
        r[15] = data_processing(w, r, cpsr, address, size);
        break;
    case kind_load_store:
        exec_load_store(w, address, size);
        break;
    case kind_load_store_extra:
        exec_load_store_extra(w, address, size, false);
        break;
    case kind_load_store_double:
        exec_load_store_extra(w, address, size, true);
        break;
    case kind_load_store_multiple:
        exec_multiple(w, address, size);
        break;
    case kind_branch: {
        // Sign-extends the 24-bit field and multiplies it by 4 in one step. 0xFFFFFE becomes -8,
        // which cancels the + 8 below and branches to itself.
        const s32 offset = static_cast<s32>(w << 8) >> 6;
        const u32 target = address + 8 + static_cast<u32>(offset);
        // Condition 15 marks BLX immediate: it links, enters Thumb state and uses bit 24 as an
        // extra halfword of offset.
        if (ins.cond() == 15) {
            r[14] = address + size;
            cpsr |= flag_t;
            r[15] = target + (field(w, 24, 1) << 1);
        } else {
            if (w & (1u << 24)) {
                r[14] = address + size;
            }
            r[15] = target;
        }
        break;
    }
    case kind_branch_exchange: {
        // The target must be read before the link register is written, or BLX r14 would jump to
        // its own return address.
        const u32 target = R(rm);
        if (field(w, 4, 4) == 3) {
            r[14] = (address + size) | (thumb_state ? 1 : 0);
        }
        branch_exchange(r, target);
        break;
    }
    case kind_multiply: {
        // Multiplies keep their destination in bits 16-19 and the accumulator in bits 12-15, so
        // the names rn and rd are swapped in role here.
        u32 result = r[rm] * r[rs];
        if (w & (1u << 21)) {
            result += r[rd];
        }
        r[rn] = result;
        if (w & (1u << 20)) {
            cpsr = set_nz(cpsr, result);
        }
        break;
    }
    case kind_thumb_branch: {
        s32 offset;
        if ((w >> 11) == 28) {
            // The 11-bit field is sign-extended and doubled: 0xE7FE gives -4 and branches to
            // itself. The conditional form below does the same with 8 bits.
            offset = static_cast<s32>(w << 21) >> 20;
        } else {
            offset = static_cast<s32>(w << 24) >> 23;
        }
        r[15] = address + 4 + static_cast<u32>(offset);
        break;
    }
    case kind_thumb_bl_prefix: {
        const s32 high = static_cast<s32>(w << 21) >> 21;
        // The first half of a Thumb BL parks the upper part of the target in LR for the suffix to
        // finish. Nothing may change LR in between.
        r[14] = address + 4 + (static_cast<u32>(high) << 12);
        break;
    }
    case kind_thumb_bl_suffix: {
        // With a zero prefix at 0x1000, LR holds 0x1004; a suffix field of 0x10 gives target
        // 0x1024. LR is then replaced by the return address, 0x1005, with bit 0 marking Thumb.
        const u32 target = r[14] + (w & 0x7FF) * 2;
        r[14] = (address + size) | 1;
        if ((w >> 11) == 31) {
            r[15] = target & ~1u;
        } else {
            // The other suffix is BLX: it leaves Thumb state, so the target is aligned to a word.
            cpsr &= ~flag_t;
            r[15] = target & ~3u;
        }
        break;
    }
    case kind_svc:
        // The PC already points past the SVC when the handler runs, and a PC it sets is not
        // overwritten here.
        if (system_call_handler) {
            system_call_handler(w & 0xFFFFFF);
        }
        if (monitor_) {
            monitor_->clear_exclusive();
        }
        break;
    case kind_load_exclusive: {
        const u32 at = r[rn];
        const bool big = cpsr & flag_e;
        if (!monitor_) {
            undefined(address);
            return;
        }
        switch (field(w, 21, 2)) {
        case 0: {
            u32 v = monitor_->exclusive_read32(this, at);
            r[rd] = big ? common::byte_swap(v) : v;
            break;
        }
        case 1: {
            const u64 v = monitor_->exclusive_read64(this, at);
            u32 lo = static_cast<u32>(v);
            u32 hi = static_cast<u32>(v >> 32);
            // Each word is swapped on its own and the two keep their places, so Rd still gets the
            // low half of the 64-bit value.
            if (big) {
                lo = common::byte_swap(lo);
                hi = common::byte_swap(hi);
            }
            r[rd] = lo;
            r[(rd + 1) & 15] = hi;
            break;
        }
        case 2:
            r[rd] = monitor_->exclusive_read8(this, at);
            break;
        default: {
            u16 v = monitor_->exclusive_read16(this, at);
            r[rd] = big ? common::byte_swap(v) : v;
            break;
        }
        }
        break;
    }
    case kind_store_exclusive: {
        const u32 at = r[rn];
        const bool big = cpsr & flag_e;
        if (!monitor_) {
            undefined(address);
            return;
        }
        bool stored;
        switch (field(w, 21, 2)) {
        case 0:
            stored = monitor_->exclusive_write32(this, at, big ? common::byte_swap(r[rm]) : r[rm]);
            break;
        case 1: {
            u32 lo = r[rm];
            u32 hi = r[(rm + 1) & 15];
            if (big) {
                lo = common::byte_swap(lo);
                hi = common::byte_swap(hi);
            }
            stored = monitor_->exclusive_write64(this, at, static_cast<u64>(hi) << 32 | lo);
            break;
        }
        case 2:
            stored = monitor_->exclusive_write8(this, at, static_cast<u8>(r[rm]));
            break;
        default: {
            const u16 v = static_cast<u16>(r[rm]);
            stored = monitor_->exclusive_write16(this, at, big ? common::byte_swap(v) : v);
            break;
        }
        }
        // The architecture reports 0 for success and 1 for failure, the reverse of the bool.
        r[rd] = stored ? 0 : 1;
        break;
    }
    case kind_clear_exclusive:
        if (monitor_) {
            monitor_->clear_exclusive();
        }
        break;
    case kind_hint:
        break;
    case kind_mrs:
        r[rd] = cpsr;
        break;
    case kind_msr: {
        const u32 operand = (w & (1u << 25)) ? ror32(w & 0xFF, field(w, 8, 4) * 2) : r[rm];
        // Writable bits are limited to NZCVQ, GE and E. The mode and T bits are out of reach, so
        // MSR cannot change the instruction set.
        const u32 mask = ((w & (1u << 19)) ? 0xF8000000u : 0) | ((w & (1u << 18)) ? 0x000F0000u : 0) |
                         ((w & (1u << 17)) ? 0x00000200u : 0);
        cpsr = (cpsr & ~mask) | (operand & mask);
        break;
    }
    case kind_multiply_long: {
        u64 result;
        if (w & (1u << 22)) {
            // The signed product is turned unsigned so that the accumulate below wraps modulo 2^64
            // instead of overflowing a signed type.
            result = static_cast<u64>(s64{static_cast<s32>(r[rm])} * s64{static_cast<s32>(r[rs])});
        } else {
            result = u64{r[rm]} * r[rs];
        }
        if (w & (1u << 21)) {
            result += (u64{r[rn]} << 32) | r[rd];
        }
        r[rd] = static_cast<u32>(result);
        r[rn] = static_cast<u32>(result >> 32);
        if (w & (1u << 20)) {
            cpsr &= ~(flag_n | flag_z);
            if (result >> 63) {
                cpsr |= flag_n;
            }
            if (result == 0) {
                cpsr |= flag_z;
            }
        }
        break;
    }
    case kind_umaal: {
        // This cannot overflow: the largest product plus two values of 2^32 - 1 is exactly 2^64 -
        // 1.
        const u64 result = u64{r[rm]} * r[rs] + r[rn] + r[rd];
        r[rd] = static_cast<u32>(result);
        r[rn] = static_cast<u32>(result >> 32);
        break;
    }
    case kind_multiply_most_significant: {
        // SMMUL/SMMLA/SMMLS: Rd in 16-19, Ra in 12-15, Rm in 8-11, Rn in 0-3.
        const s64 product = s64{static_cast<s32>(r[rm])} * s64{static_cast<s32>(r[rs])};
        // Modulo 2^64, as the architecture computes it.
        const u64 acc = rd != 15 ? static_cast<u64>(r[rd]) << 32 : 0;
        u64 value = (w & 0x40) ? acc - static_cast<u64>(product) : acc + static_cast<u64>(product);
        if (w & 0x20) {
            // Adds half a unit of the upper word, so the truncation below rounds to nearest:
            // 0x180000000 yields 2 instead of 1.
            value += 0x80000000;
        }
        r[rn] = static_cast<u32>(value >> 32);
        break;
    }
    case kind_multiply_halfword: {
        const u32 op = field(w, 21, 2);
        const s32 a = (w & 0x20) ? sext16(r[rm] >> 16) : sext16(r[rm]);
        const s32 b = (w & 0x40) ? sext16(r[rs] >> 16) : sext16(r[rs]);
        switch (op) {
        case 0: {
            const s64 sum = s64{a * b} + static_cast<s32>(r[rd]);
            // A sum that does not fit 32 bits sets Q, but the wrapped value is still stored,
            // without clamping.
            if (sum != static_cast<s32>(sum)) {
                cpsr |= flag_q;
            }
            r[rn] = static_cast<u32>(sum);
            break;
        }
        case 1: {
            const s64 product = (s64{static_cast<s32>(r[rm])} * b) >> 16;
            // In this group bit 5 picks multiply-only or accumulate, not a half of Rm; the product
            // uses all of Rm and keeps the top 32 of 48 bits.
            if (w & 0x20) { // SMULWy
                r[rn] = static_cast<u32>(product);
            } else {
                const s64 sum = product + static_cast<s32>(r[rd]);
                if (sum != static_cast<s32>(sum)) {
                    cpsr |= flag_q;
                }
                r[rn] = static_cast<u32>(sum);
            }
            break;
        }
        case 2: {
            const u64 acc = (u64{r[rn]} << 32) | r[rd];
            const u64 result = acc + static_cast<u64>(s64{a * b});
            r[rd] = static_cast<u32>(result);
            r[rn] = static_cast<u32>(result >> 32);
            break;
        }
        default:
            r[rn] = static_cast<u32>(a * b);
            break;
        }
        break;
    }
    case kind_multiply_dual: {
        u32 second = r[rs];
        if (w & 0x20) {
            second = ror32(second, 16);
        }
        // Two products of -32768 by -32768 add up to 0x80000000, one more than a signed word can
        // hold, hence the 64-bit sums and the Q check.
        const s64 p1 = s64{sext16(r[rm])} * sext16(second);
        const s64 p2 = s64{sext16(r[rm] >> 16)} * sext16(second >> 16);
        const s64 sum = (w & 0x40) ? p1 - p2 : p1 + p2;
        if (w & (1u << 22)) {
            const u64 acc = (u64{r[rn]} << 32) | r[rd];
            const u64 result = acc + static_cast<u64>(sum);
            r[rd] = static_cast<u32>(result);
            r[rn] = static_cast<u32>(result >> 32);
        } else {
            s64 total = sum;
            if (rd != 15) {
                total += static_cast<s32>(r[rd]);
            }
            if (total != static_cast<s32>(total)) {
                cpsr |= flag_q;
            }
            r[rn] = static_cast<u32>(total);
        }
        break;
    }
    case kind_vmov_core_single: {
        u32 index;
        if (w & (1u << 8)) {
            // For doubles bit 21 picks the word: the high half of d1 is index 3, the same storage
            // as s3.
            index = field(w, 7, 1) * 32 + rn * 2 + field(w, 21, 1);
        } else {
            index = rn * 2 + field(w, 7, 1);
        }
        if (w & (1u << 20)) {
            r[rd] = ctx_[ctx_vfp + index];
        } else {
            ctx_[ctx_vfp + index] = r[rd];
        }
        break;
    }
    case kind_fpscr_transfer:
        if (w & (1u << 20)) {
            if (rd == 15) {
                // Rd = 15 does not mean the PC here: the NZCV flags of the last VFP compare are
                // copied into CPSR.
                cpsr = (cpsr & 0x0FFFFFFF) | (ctx_[ctx_fpscr] & 0xF0000000);
            } else {
                r[rd] = ctx_[ctx_fpscr];
            }
        } else {
            ctx_[ctx_fpscr] = r[rd];
        }
        break;
    case kind_vfp_load_store:
        exec_vfp_transfer(w, address, size, false);
        break;
    case kind_vfp_load_store_multiple:
        exec_vfp_transfer(w, address, size, true);
        break;
    case kind_vmov_core_pair: {
        const u32 index = (w & (1u << 8)) ? field(w, 5, 1) * 32 + rm * 2 : rm * 2 + field(w, 5, 1);
        if (w & (1u << 20)) {
            r[rd] = ctx_[ctx_vfp + index];
            r[rn] = ctx_[ctx_vfp + index + 1];
        } else {
            ctx_[ctx_vfp + index] = r[rd];
            ctx_[ctx_vfp + index + 1] = r[rn];
        }
        break;
    }
    case kind_vcvt_from_integer_double: {
        // The source is a single register and the target a double, so their spare bit is placed
        // differently: lowest in the source index, highest in the target. A double holds any
        // 32-bit integer exactly, so rounding mode and exception flags do not matter.
        const u32 source = ctx_[ctx_vfp + rm * 2 + field(w, 5, 1)];
        const double value = (w & 0x80) ? static_cast<double>(static_cast<s32>(source)) : static_cast<double>(source);
        const u64 bits = std::bit_cast<u64>(value);
        const u32 index = field(w, 22, 1) * 32 + rd * 2;
        ctx_[ctx_vfp + index] = static_cast<u32>(bits);
        ctx_[ctx_vfp + index + 1] = static_cast<u32>(bits >> 32);
        break;
    }
    case kind_vfp_data_processing:
        exec_vfp_data(w, address);
        break;
    case kind_clz:
        r[rd] = r[rm] ? static_cast<u32>(std::countl_zero(r[rm])) : 32;
        break;
    case kind_parallel_add_sub:
        r[rd] = parallel_arithmetic(w, r[rn], r[rm], cpsr);
        break;
    case kind_sel: {
        const u32 ge = field(cpsr, 16, 4);
        u32 result = 0;
        for (u32 i = 0; i < 4; i++) {
            const u32 mask = 0xFFu << (i * 8);
            // Each GE bit steers one byte: GE of 0011 takes the low two bytes from Rn and the
            // upper two from Rm.
            result |= ((ge >> i) & 1) ? (r[rn] & mask) : (r[rm] & mask);
        }
        r[rd] = result;
        break;
    }
    case kind_pack_halfword: {
        const u32 amount = field(w, 7, 5);
        if (w & 0x40) { // PKHTB
            // An encoded 0 means ASR #32. Shifting by 31 fills the word with the sign just the
            // same and stays within what C++ allows.
            const u32 shifted = static_cast<u32>(static_cast<s32>(r[rm]) >> (amount ? amount : 31));
            r[rd] = (r[rn] & 0xFFFF0000) | (shifted & 0xFFFF);
        } else {
            r[rd] = (r[rn] & 0xFFFF) | ((r[rm] << amount) & 0xFFFF0000);
        }
        break;
    }
    case kind_saturate: {
        const bool is_unsigned = w & (1u << 22);
        bool clamped = false;
        if ((w & 0x0FB00FF0) == 0x06A00F30) {
            // Signed widths are encoded less one: a field of 7 means 8 bits signed but 7 bits
            // unsigned.
            const u32 bits = field(w, 16, 4) + (is_unsigned ? 0 : 1);
            u32 result = 0;
            for (u32 i = 0; i < 2; i++) {
                const s64 v = sext16(r[rm] >> (16 * i));
                const s64 s = is_unsigned ? (bits ? saturate_unsigned(v, bits, clamped) : (v != 0 ? (clamped = true, 0) : 0))
                                          : saturate_signed(v, bits, clamped);
                result |= (static_cast<u32>(s) & 0xFFFF) << (16 * i);
            }
            r[rd] = result;
        } else {
            const u32 amount = field(w, 7, 5);
            s64 v;
            if (w & 0x40) {
                v = static_cast<s32>(r[rm]) >> (amount ? amount : 31);
            } else {
                // The left shift is cut to 32 bits before saturation, so bits pushed off the top
                // do not count as overflow.
                v = static_cast<s32>(r[rm] << amount);
            }
            const u32 bits = field(w, 16, 5) + (is_unsigned ? 0 : 1);
            s64 s;
            if (is_unsigned) {
                // A width of zero leaves 0 as the sole valid result, so any other value clamps and
                // sets Q.
                s = bits ? saturate_unsigned(v, bits, clamped) : (v != 0 ? (clamped = true, 0) : 0);
            } else {
                s = saturate_signed(v, bits, clamped);
            }
            r[rd] = static_cast<u32>(s);
        }
        if (clamped) {
            // Q is sticky: arithmetic sets it and leaves it set, and an MSR with the flag field is
            // what can clear it.
            cpsr |= flag_q;
        }
        break;
    }
    case kind_usad8: {
        u32 sum = 0;
        for (u32 i = 0; i < 4; i++) {
            const s32 a = (r[rm] >> (8 * i)) & 0xFF;
            const s32 b = (r[rs] >> (8 * i)) & 0xFF;
            sum += static_cast<u32>(a > b ? a - b : b - a);
        }
        // Rd = 15 encodes the form without an accumulator.
        if (rd != 15) {
            sum += r[rd];
        }
        r[rn] = sum;
        break;
    }
    case kind_saturating_add_sub: {
        bool clamped = false;
        s64 second = static_cast<s32>(r[rn]);
        if (w & (1u << 22)) {
            // Doubling saturates on its own before the add or subtract: 0x40000000 becomes
            // 0x7FFFFFFF and sets Q even if the final sum fits.
            second = saturate32(second * 2, clamped);
        }
        const s64 first = static_cast<s32>(r[rm]);
        const s64 v = (w & (1u << 21)) ? first - second : first + second;
        r[rd] = static_cast<u32>(saturate32(v, clamped));
        if (clamped) {
            cpsr |= flag_q;
        }
        break;
    }
    case kind_thread_id_rw:
        if (w & (1u << 20)) {
            r[rd] = ctx_[ctx_thread_id];
        } else {
            ctx_[ctx_thread_id] = r[rd];
        }
        break;
    case kind_reverse: {
        const u32 v = r[rm];
        if (!(w & 0x80)) {
            r[rd] = common::byte_swap(v);
        } else if (!(w & (1u << 22))) {
            // Swaps bytes inside each halfword, so 0x11223344 becomes 0x22114433. The next form
            // does this for the low half and sign-extends: 0x0080 becomes 0xFFFF8000.
            r[rd] = ((v & 0x00FF00FF) << 8) | ((v >> 8) & 0x00FF00FF);
        } else {
            r[rd] = static_cast<u32>(static_cast<s32>(static_cast<s16>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF))));
        }
        break;
    }
    case kind_extend: {
        const u32 v = ror32(r[rm], field(w, 10, 2) * 8);
        // Rn = 15 encodes the plain extend, so the PC must not be added.
        const u32 add = rn == 15 ? 0 : r[rn];
        switch (field(w, 20, 3)) {
        case 0: { // SXTB16 / SXTAB16
            // Each half is masked separately, which stops a carry out of the low sum from reaching
            // the upper half.
            const u32 lo = (add + static_cast<u32>(sext8(v))) & 0xFFFF;
            const u32 hi = ((add >> 16) + static_cast<u32>(sext8(v >> 16))) & 0xFFFF;
            r[rd] = lo | (hi << 16);
            break;
        }
        case 2:
            r[rd] = add + static_cast<u32>(sext8(v));
            break;
        case 3:
            r[rd] = add + static_cast<u32>(sext16(v));
            break;
        case 4: {
            const u32 lo = (add + (v & 0xFF)) & 0xFFFF;
            const u32 hi = ((add >> 16) + ((v >> 16) & 0xFF)) & 0xFFFF;
            r[rd] = lo | (hi << 16);
            break;
        }
        case 6:
            r[rd] = add + (v & 0xFF);
            break;
        default:
            r[rd] = add + (v & 0xFFFF);
            break;
        }
        break;
    }
    case kind_setend:
        cpsr = (w & (1u << 9)) ? (cpsr | flag_e) : (cpsr & ~flag_e);
        break;
    case kind_swap: {
        const u32 at = r[rn];
        const bool byte = w & (1u << 22);
        // A misaligned word swap is reported and stops execution without touching memory or Rd.
        if (!byte && (at & 3)) {
            report(exception_type::access_violation_read, at);
            stop();
            break;
        }
        u32 old = 0;
        if (swap_memory(at, r[rm], byte, old)) {
            r[rd] = old;
        } else {
            stop();
        }
        break;
    }
    case kind_read_id:
        // Separates VFP identification registers from the other coprocessor reads, which return 0.
        // The values are fixed and do not depend on the host.
        if ((w & 0x0F000F00) == 0x0E000A00) {
            r[rd] = rn == 0 ? 0x410120B4 : (rn == 7 ? 0x11111111 : 0);
        } else {
            r[rd] = 0;
        }
        break;
    case kind_barrier:
        // Data and instruction barriers alike become the strongest host fence.
        std::atomic_thread_fence(std::memory_order_seq_cst);
        break;
    default:
        undefined(address);
        break;
    }
}

} // namespace tavrin::arm::corvane
