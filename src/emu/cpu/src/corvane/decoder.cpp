/*
 * Sorts a 32-bit ARM word or a 16-bit Thumb halfword into one kind value and packs it with the
 * word and its condition. ARM words run through an ordered chain of mask tests where the first
 * match wins, and a second pass may then overrule that result. Thumb breakpoints, branches and BLX
 * by register are matched directly; other halfwords are rewritten as ARM words and take the ARM
 * path. The VFP predicates also bound register ranges, which the executor relies on when it
 * indexes the register file.
 */
#include <cpu/corvane/decoder.h>
#include <cpu/dyncom/thumb.h>

namespace tavrin::arm::corvane {

namespace {

constexpr u32 field(u32 w, unsigned low, unsigned count) { return (w >> low) & ((1u << count) - 1); }

u32 classify_arm(u32 w) {
    const u32 cond = w >> 28;
    const u32 rn = field(w, 16, 4);
    const u32 rd = field(w, 12, 4);
    const u32 rs = field(w, 8, 4);
    const u32 rm = field(w, 0, 4);
    const bool l = w & (1u << 20);
    const bool b = w & (1u << 22);

    // Words with condition 15 form a separate encoding space, so the masks below would misread
    // them. adjust_arm picks out the few that are supported.
    if (cond == 15) {
        return kind_undefined;
    }
    const u32 bx = w & 0x0FFFFFF0;
    if (bx == 0x012FFF10 || bx == 0x012FFF20 || bx == 0x012FFF30) {
        return kind_branch_exchange;
    }
    if ((w & 0x0FF000F0) == 0x01200070) {
        return kind_breakpoint;
    }
    if ((w & 0x0FFF0FF0) == 0x06BF0F30 || (w & 0x0FBF0FF0) == 0x06BF0FB0) {
        return kind_reverse;
    }
    if ((w & 0x0F8003F0) == 0x06800070 && field(w, 20, 2) != 1) {
        return kind_extend;
    }
    // Rd must be even and at most 13, so the pair ends at r13 or lower. P clear with W set is
    // refused, and the register form needs bits 8-11 zero and Rm other than the PC.
    if ((w & 0x0E1000D0) == 0x000000D0 && (w & 0x01200000) != 0x00200000 && !(w & (1u << 12)) && rd <= 13 &&
        (b || (rs == 0 && rm != 15))) {
        return kind_load_store_double;
    }
    if ((w & 0x0FF000F0) == 0x01600010) {
        return kind_clz;
    }
    if ((w & 0x0F900FF0) == 0x01000050) {
        return kind_saturating_add_sub;
    }
    if ((w & 0x0FF00030) == 0x06800010) {
        return kind_pack_halfword;
    }
    if ((w & 0x0FA00030) == 0x06A00010 || (w & 0x0FB00FF0) == 0x06A00F30) {
        return kind_saturate;
    }
    if ((w & 0x0FF000F0) == 0x07800010) {
        return kind_usad8;
    }
    if ((w & 0x0FF00FF0) == 0x06800FB0) {
        return kind_sel;
    }
    // Operations 5 and 6 and a zero prefix have no meaning here; parallel_arithmetic has no check
    // for them and depends on this filter.
    if ((w & 0x0F800F10) == 0x06000F10 && field(w, 20, 2) != 0) {
        const u32 op = field(w, 5, 3);
        if (op <= 4 || op == 7) {
            return kind_parallel_add_sub;
        }
    }
    if ((w & 0x0F900090) == 0x01000080) {
        return kind_multiply_halfword;
    }
    // In the long form (bit 22) Rd and Rn receive the two result halves, so they must differ. In
    // the short form Rd = 15 is allowed and means no accumulator.
    if ((w & 0x0FB00090) == 0x07000010 && rm != 15 && rs != 15 && rn != 15 && (!b || (rd != 15 && rd != rn))) {
        return kind_multiply_dual;
    }
    if ((w & 0x0FB00FF0) == 0x01000090 && rn != rd && rn != rm && rn != 15 && rd != 15 && rm != 15) {
        return kind_swap;
    }
    if ((w & 0x0FFFFFF0) == 0x0320F000 && rm < 5) {
        return kind_hint;
    }
    if ((w & 0x0FFF0FFF) == 0x0E1D0F70 && rd != 15) {
        return kind_read_id;
    }
    {
        const u32 m = w & 0x0FFF0FFF;
        if (m == 0x0E070F95 || m == 0x0E070F9A || m == 0x0E070FBA) {
            return kind_barrier;
        }
    }
    if ((w & 0x0FEF0FFF) == 0x0E0D0F50 && rd != 15) {
        return kind_thread_id_rw;
    }
    if ((w & 0x0FE00ED0) == 0x0C400A10) {
        bool ok;
        if (!(w & (1u << 8))) {
            // Vm = 15 with bit 5 set is s31, and the pair would run on to a register 32 that does
            // not exist.
            ok = rn != 15 && (w & 0x2F) != 0x2F && rd != 15;
        } else {
            ok = rd != 15 && rn != 15;
        }
        if (ok && l && rn == rd) {
            ok = false;
        }
        if (ok) {
            return kind_vmov_core_pair;
        }
    }
    // Must stay ahead of vfp_arithmetic, which accepts these words too (operation 7, extension 8)
    // and would claim them as general VFP work.
    if ((w & 0x0FBF0F50) == 0x0EB80B40) {
        return kind_vcvt_from_integer_double;
    }
    if (vfp_arithmetic(w)) {
        return kind_vfp_data_processing;
    }
    if (vfp_multiple(w)) {
        return kind_vfp_load_store_multiple;
    }
    if (rd != 15 && ((w & 0x0FE00F7F) == 0x0E000A10 || (w & 0x0FC00F7F) == 0x0E000B10)) {
        return kind_vmov_core_single;
    }
    if (rd != 15 && (w & 0x0FF00FFF) == 0x0EF00A10 && (rn == 0 || rn == 6 || rn == 7)) {
        return kind_read_id;
    }
    if ((w & 0x0FEF0FFF) == 0x0EE10A10 && !(rd == 15 && !l)) {
        return kind_fpscr_transfer;
    }
    if ((w & 0x0F200E00) == 0x0D000A00) {
        return kind_vfp_load_store;
    }
    if (rd != 15 && (w & 0x0F900FFF) == 0x01900F9F) {
        return kind_load_exclusive;
    }
    if (rm != 15 && (w & 0x0F900FF0) == 0x01800F90) {
        return kind_store_exclusive;
    }
    if ((w & 0x0FFF0FFF) == 0x010F0000) {
        return kind_mrs;
    }
    // A zero field mask is excluded because the immediate form with Rn = 0 is the hint space
    // tested earlier.
    if (rn != 0 && ((rm != 15 && (w & 0x0FF0FFF0) == 0x0120F000) || (w & 0x0FF0F000) == 0x0320F000)) {
        return kind_msr;
    }
    if ((w & 0x0FF000F0) == 0x00400090) {
        return kind_umaal;
    }
    if ((w & 0x0FF000D0) == 0x07500010 || (rd != 15 && (w & 0x0FF000D0) == 0x075000D0)) {
        return kind_multiply_most_significant;
    }
    if ((w & 0x0F8000F0) == 0x00800090) {
        return kind_multiply_long;
    }
    if ((w & 0x0FC000F0) == 0x00000090) {
        return kind_multiply;
    }
    if ((w & 0x0E000090) == 0x00000090 && field(w, 5, 2) != 0) {
        bool ok = true;
        if ((w & 0x01200000) == 0x00200000) {
            ok = rd != 15 && rn != rd && rn != 15 && (b || (rs == 0 && rm != 15));
        }
        // Stores with these bits equal to 2 or 3 are doubleword transfers. Those that failed the
        // stricter test above must not slip in here as halfword stores.
        if (ok && (l || field(w, 5, 2) == 1)) {
            return kind_load_store_extra;
        }
    }
    const u32 op = field(w, 26, 2);
    bool try_multiple = false;
    if (op == 0) {
        // Two holes in the data-processing space are left out: compare opcodes without the S bit,
        // and register forms with bits 4 and 7 both set, where multiplies and extra loads live.
        if ((w & 0x01900000) != 0x01000000 && (w & 0x02000090) != 0x00000090) {
            return kind_data_processing;
        }
        try_multiple = true;
    } else if (op == 1) {
        if ((w & 0x02000010) != 0x02000010) {
            return kind_load_store;
        }
        try_multiple = true;
    } else {
        try_multiple = true;
    }
    if (try_multiple && (w & 0x0E400000) == 0x08000000 && (w & 0xFFFF) != 0) {
        return kind_load_store_multiple;
    }
    if ((w & 0x0F000000) == 0x0F000000) {
        return kind_svc;
    }
    return kind_undefined;
}

u32 adjust_arm(u32 w, u32 kind) {
    // B, BL and the condition-15 BLX all have 101 in bits 25-27. classify_arm leaves them
    // undefined, so this is where they get their kind.
    if (field(w, 25, 3) == 5) {
        kind = kind_branch;
    }
    if ((w & 0xFD70F000) == 0xF550F000 && !((w & (1u << 25)) && (w & (1u << 4)))) {
        kind = kind_hint;
    }
    // CPS changes processor state that the executor does not model, so valid forms become hints.
    // With bit 19 set at least one of bits 6-8 must be set; without it, only a pure mode change
    // passes.
    if ((w & 0xFFF1FE20) == 0xF1000000 && ((w & (1u << 17)) || (w & 0x1F) == 0)) {
        const bool ok = (w & (1u << 19)) ? field(w, 6, 3) != 0 : (w & 0x000601C0) == 0x00020000;
        if (ok) {
            kind = kind_hint;
        }
    }
    if ((w & 0xFFFFFDFF) == 0xF1010000) {
        kind = kind_setend;
    }
    if (w == 0xF57FF01F) {
        kind = kind_clear_exclusive;
    }
    // With the S bit and the PC as destination, ARM defines an exception return rather than plain
    // arithmetic, so data_processing is not given these words.
    if (kind == kind_data_processing && (w & (1u << 20)) && field(w, 12, 4) == 15) {
        kind = kind_undefined;
    }
    return kind;
}

instruction decode_thumb(u32 hw) {
    hw &= 0xFFFF;
    if ((hw & 0xFF00) == 0xBE00) {
        return instruction::make(hw, kind_breakpoint, 14);
    }
    // Conditions 14 and 15 are not branches in this group and fall through to the translator.
    if ((hw & 0xF000) == 0xD000 && field(hw, 8, 4) < 14) {
        return instruction::make(hw, kind_thumb_branch, field(hw, 8, 4));
    }
    switch (hw >> 11) {
    case 28:
        return instruction::make(hw, kind_thumb_branch, 14);
    case 29:
        if (!(hw & 1)) {
            return instruction::make(hw, kind_thumb_bl_suffix, 14);
        }
        break;
    case 30:
        return instruction::make(hw, kind_thumb_bl_prefix, 14);
    case 31:
        return instruction::make(hw, kind_thumb_bl_suffix, 14);
    default:
        break;
    }
    if ((hw & 0xFF87) == 0x4780) {
        // Builds the ARM BLX word from the register in bits 3-6: 0x4798 gives 0xE12FFF33, which is
        // BLX r3.
        return instruction::make(0xE12FFF30 | field(hw, 3, 4), kind_branch_exchange, 14);
    }
    u32 arm_word = 0;
    u32 size = 0;
    if (TranslateThumbInstruction(0, hw, &arm_word, &size) == t_decoded) {
        // The result carries the ARM word and its condition, so execute can recognise Thumb origin
        // only by the size passed to it.
        const instruction as_arm = decode(arm_word, false);
        return as_arm;
    }
    return instruction::make(hw, kind_undefined, 14);
}

} // namespace

instruction decode(u32 encoding, bool thumb) {
    if (thumb) {
        return decode_thumb(encoding);
    }
    const u32 kind = adjust_arm(encoding, classify_arm(encoding));
    return instruction::make(encoding, kind, encoding >> 28);
}

bool vfp_arithmetic(u32 w) {
    if ((w & 0x0F000E10) != 0x0E000A00) {
        return false;
    }
    // Gathers bits 23, 21 and 20 into one number. 0x0E800A00 gives 4, division, which is valid
    // only with bit 6 clear; 7 with bit 6 set is the extension group selected by bits 16-19.
    const u32 op = (field(w, 23, 1) << 2) | (field(w, 21, 1) << 1) | field(w, 20, 1);
    if (op <= 3) {
        return true;
    }
    if (op == 4 && !(w & (1u << 6))) {
        return true;
    }
    if (!((w & (1u << 6)) && op == 7)) {
        return false;
    }
    switch (field(w, 16, 4)) {
    case 4:
    case 0:
    case 1:
    case 8:
    case 12:
    case 13:
        return true;
    case 5:
        // Compare with zero has no second operand, so its register bits must be zero.
        return (w & 0xF) == 0 && !(w & (1u << 5));
    case 7:
        return (w & (1u << 7)) != 0;
    default:
        return false;
    }
}

bool vfp_multiple(u32 w) {
    if ((w & 0x0E000E00) != 0x0C000A00 || field(w, 16, 4) == 15 || (w & 0x01200000) == 0x01000000) {
        return false;
    }
    const bool p = w & (1u << 24);
    const bool u = w & (1u << 23);
    // Just increment-after (U alone) and decrement-before (P alone) exist for VFP lists.
    if (p == u) {
        return false;
    }
    const bool dbl = w & (1u << 8);
    u32 count = w & 0xFF;
    if (dbl) {
        // An odd word count for doubles includes one extra word that holds no register; it is
        // dropped here, while exec_vfp_transfer still counts it in addresses.
        count &= ~1u;
    }
    if (count == 0 || (dbl && count > 32)) {
        return false;
    }
    const u32 vd = field(w, 12, 4);
    const u32 d = field(w, 22, 1);
    const u32 first = dbl ? vd * 2 + d * 32 : vd * 2 + d;
    // Keeps the list inside the register file. Starting at d31, first is 62: two words end at 64
    // and pass, four would end at 66 and are refused.
    return first + count <= (dbl ? 64u : 32u);
}

} // namespace tavrin::arm::corvane
