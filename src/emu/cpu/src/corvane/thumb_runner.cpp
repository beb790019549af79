// The corvane interpreter's Thumb page runner: pages decoded into compact
// ops, run as threaded code against the TLB. Runs on the thread inside
// interpreter::run, the OS thread, on the interpreter's own state alone.
#include "corvane/interpreter.h"

#include <bit>
#include <iterator>
#include <limits>

namespace tavrin::arm::corvane {

namespace {

// The value is the low byte of a packed op and the index into the handler table of run_thumb, so
// both must keep the same order. Several runs of values also follow the instruction encoding:
// decode adds opcode bits to thumb_lsl_imm, thumb_add_reg, thumb_and, thumb_str_imm and
// thumb_str_reg, so reordering inside those runs would decode to the wrong operation.
enum thumb_code : u8 {
    thumb_slow = 0,
    thumb_lsl_imm = 1,
    thumb_lsr_imm = 2,
    thumb_asr_imm = 3,
    thumb_add_reg = 4,
    thumb_sub_reg = 5,
    thumb_add_imm = 6,
    thumb_sub_imm = 7,
    thumb_mov_imm = 8,
    thumb_cmp_imm = 9,
    thumb_and = 10,
    thumb_eor = 11,
    thumb_lsl_reg = 12,
    thumb_lsr_reg = 13,
    thumb_asr_reg = 14,
    thumb_adc = 15,
    thumb_sbc = 16,
    thumb_ror = 17,
    thumb_tst = 18,
    thumb_neg = 19,
    thumb_cmp_reg = 20,
    thumb_cmn = 21,
    thumb_orr = 22,
    thumb_mul = 23,
    thumb_bic = 24,
    thumb_mvn = 25,
    thumb_mov_hi = 26,
    thumb_add_hi = 27,
    thumb_cmp_hi = 28,
    thumb_add_pc_sp = 29,
    thumb_add_sp = 30,
    thumb_sub_sp = 31,
    thumb_ldr_literal = 32,
    thumb_str_imm = 33,
    thumb_ldr_imm = 34,
    thumb_strb_imm = 35,
    thumb_ldrb_imm = 36,
    thumb_strh_imm = 37,
    thumb_ldrh_imm = 38,
    thumb_str_reg = 39,
    thumb_strh_reg = 40,
    thumb_strb_reg = 41,
    thumb_ldrsb_reg = 42,
    thumb_ldr_reg = 43,
    thumb_ldrh_reg = 44,
    thumb_ldrb_reg = 45,
    thumb_ldrsh_reg = 46,
    thumb_b = 47,
    thumb_b_cond = 48,
    thumb_bl_prefix = 49,
    thumb_bl_suffix = 50,
    thumb_stm = 51,
    thumb_ldm = 52,
    thumb_cmp_branch = 53,
    thumb_mov_lsl = 54,
    thumb_bx = 55,
    thumb_blx_reg = 56,
    thumb_blx_suffix = 57,
    thumb_ldr_mov = 58,
    thumb_ldr_ldr = 59,
    thumb_lsl_ldrh = 60,
    thumb_str_add = 61,
    thumb_push_run = 62,
    thumb_pop_run = 63,
    thumb_bl_pair = 64,
    thumb_blx_pair = 65,
    thumb_nop = 66,
    thumb_cmp_imm_branch = 67, // CMP Rn, #imm then B<cond>
    // What a page holds beyond the decoder's codes: shapes the runner takes
    // without a test of its own operands. LDMIA/STMIA Rn!, {Rx} of one
    // register other than Rn:
    thumb_ldm_one = 68,
    thumb_stm_one = 69,
    // B<cond> and the two fused compares with their branch, one code per
    // condition 0-13, so that the condition is known where it is tested.
    thumb_b_cond_first = 70,
    // With 14 codes per group the branches take 70-83, the register compares 84-97 and the
    // immediate compares 98-111. That makes thumb_code_count 112, which still fits the code byte
    // of an op.
    thumb_cmp_reg_branch_first = thumb_b_cond_first + 14,
    thumb_cmp_imm_branch_first = thumb_cmp_reg_branch_first + 14,
    thumb_code_count = thumb_cmp_imm_branch_first + 14,
};

// Registers in an 8-bit list; a table, since the build targets hosts
// without a population-count instruction.
constexpr auto register_counts = [] {
    std::array<u8, 256> t{};
    for (u32 i = 0; i < 256; i++) {
        t[i] = static_cast<u8>(std::popcount(i));
    }
    return t;
}();
inline u32 register_count(u32 list) { return register_counts[list & 0xFF]; }

// `count` must stay below 32, since shifting 1u by 32 is undefined.
constexpr u32 bits(u32 v, unsigned low, unsigned count) { return (v >> low) & ((1u << count) - 1); }
// Layout of an op: code in bits 0-7, then op1, op2 and op3 in a byte each. ADD r1, r2, r3 (0x18D1)
// becomes code 4 with operands 1, 2, 3, packed as 0x03020104.
constexpr u32 pack(u32 code, u32 op1, u32 op2, u32 op3) {
    return (code & 0xFF) | ((op1 & 0xFF) << 8) | ((op2 & 0xFF) << 16) | ((op3 & 0xFF) << 24);
}
constexpr u32 code_of(u32 op) { return op & 0xFF; }
constexpr u32 op1_of(u32 op) { return (op >> 8) & 0xFF; }
constexpr u32 op2_of(u32 op) { return (op >> 16) & 0xFF; }
constexpr u32 op3_of(u32 op) { return op >> 24; }

} // namespace

u32 thumb::decode(u16 halfword) {
    // The tests run in order and lean on the earlier ones: a bare upper bound such as `hw <
    // 0x2000` means a range only because lower values have already returned. Whatever matches
    // nothing ends as thumb_slow, on which the runner leaves.
    const u32 hw = halfword;
    if (hw < 0x1800) {
        // Bits 11-12 can only be 0, 1 or 2 below 0x1800, which picks LSL, LSR or ASR. The amount
        // is stored as encoded, so 0 keeps its special meaning for the handlers.
        return pack(thumb_lsl_imm + bits(hw, 11, 2), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 5));
    }
    if (hw < 0x2000) {
        // Bit 10 tells a register from a 3-bit immediate and bit 9 ADD from SUB, so op3 is a
        // register number for the first two codes and a plain value for the other two.
        return pack(thumb_add_reg + bits(hw, 9, 2), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 3));
    }
    if (hw < 0x4000) {
        static constexpr u8 codes[4] = {thumb_mov_imm, thumb_cmp_imm, thumb_add_imm, thumb_sub_imm};
        const u32 rd = bits(hw, 8, 3);
        // Rd goes into both op1 and op2 so that ADD and SUB with an 8-bit immediate share the
        // handlers of the three-operand forms. ADD r1, #5 (0x3105) packs as add_imm with operands
        // 1, 1, 5.
        return pack(codes[bits(hw, 11, 2)], rd, rd, hw & 0xFF);
    }
    if (hw < 0x4400) {
        return pack(thumb_and + bits(hw, 6, 4), bits(hw, 0, 3), bits(hw, 0, 3), bits(hw, 3, 3));
    }
    const u32 rm_hi = bits(hw, 3, 4);
    const u32 rd_hi = (bits(hw, 7, 1) << 3) | bits(hw, 0, 3);
    // Forms that name PC are left to thumb_slow: the handlers read the register array directly,
    // and its PC word is not updated while ops of the page run.
    if (hw < 0x4700 && rm_hi != 15 && rd_hi != 15) {
        static constexpr u8 codes[3] = {thumb_add_hi, thumb_cmp_hi, thumb_mov_hi};
        return pack(codes[bits(hw, 8, 2)], rd_hi, rd_hi, rm_hi);
    }
    if ((hw & 0xFF07) == 0x4700 && rm_hi != 15) {
        return pack((hw & 0x80) ? thumb_blx_reg : thumb_bx, 0, rm_hi, 0);
    }
    // The 11-bit offset of this and the other long branches is split, with its high three bits in
    // op2 and its low eight in op3. An odd halfword here matches no later test and becomes
    // thumb_slow.
    if ((hw & 0xF801) == 0xE800) {
        return pack(thumb_blx_suffix, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if ((hw >> 11) == 9) {
        return pack(thumb_ldr_literal, bits(hw, 8, 3), 0, hw & 0xFF);
    }
    if ((hw >> 12) == 5) {
        return pack(thumb_str_reg + bits(hw, 9, 3), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 3));
    }
    if (hw >= 0x6000 && hw <= 0x8FFF) {
        return pack(thumb_str_imm + ((hw - 0x6000) >> 11), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 5));
    }
    if ((hw >> 12) == 10) {
        return pack(thumb_add_pc_sp, bits(hw, 8, 3), (hw & 0x800) ? 13 : 15, hw & 0xFF);
    }
    if ((hw >> 12) == 9) {
        // SP-relative loads and stores reuse the word handlers with 13 as base. Their immediate
        // has eight bits instead of five, which fits op3, and the handler scales both by 4.
        return pack((hw & 0x800) ? thumb_ldr_imm : thumb_str_imm, bits(hw, 8, 3), 13, hw & 0xFF);
    }
    if ((hw >> 8) == 0xB0) {
        return pack((hw & 0x80) ? thumb_sub_sp : thumb_add_sp, 13, 13, hw & 0x7F);
    }
    // PUSH and POP, with op1 telling whether LR or PC joins the list. An empty list without either
    // is refused here, so the handlers get at least one word to move.
    if ((hw & 0xF600) == 0xB400 && (hw & 0x1FF) != 0) {
        const bool pop = hw & 0x800;
        const u32 list = hw & 0xFF;
        const u32 lowest = list ? static_cast<u32>(std::countr_zero(list)) : 0;
        const u32 count = static_cast<u32>(std::popcount(list));
        // Adding 1 to a run of ones shifted down to bit 0 clears them all, so the AND is zero only
        // for a run. For {r4-r6} the list 0x70 shifts to 7, and 7 & 8 is 0; for {r4, r6} 0x50
        // shifts to 5, and 5 & 6 is 4.
        const bool contiguous = list == 0 || ((list >> lowest) & ((list >> lowest) + 1)) == 0;
        if (contiguous) {
            // A run is described by its lowest register in the low four bits and its length above
            // them: {r4-r6} gives 0x34. A list of LR or PC alone has length 0.
            return pack(pop ? thumb_pop_run : thumb_push_run, bits(hw, 8, 1), 13, lowest | (count << 4));
        }
        return pack(pop ? thumb_ldm : thumb_stm, bits(hw, 8, 1), 13, list);
    }
    // The hints 0xBF00 to 0xBF40 in steps of 0x10 do nothing here. A nonzero low digit or a higher
    // hint number goes to thumb_slow.
    if (hw <= 0xBF40 && (hw & 0xFF0F) == 0xBF00) {
        return pack(thumb_nop, 0, 0, 0);
    }
    // LDMIA and STMIA with an empty list or with the base in the list go to thumb_slow. The
    // transfer handlers rely on that when they write the base back before moving the registers.
    if ((hw >> 12) == 12 && (hw & 0xFF) != 0 && !((hw >> bits(hw, 8, 3)) & 1)) {
        return pack((hw & 0x800) ? thumb_ldm : thumb_stm, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if ((hw >> 11) == 30) {
        return pack(thumb_bl_prefix, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if ((hw >> 11) == 31) {
        return pack(thumb_bl_suffix, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    // Stopping at 0xDDFF keeps the condition in op1 between 0 and 13. specialize_thumb_page adds
    // it to the first code of a 14-code group, so 14 or 15 would land in the next group or past
    // the table.
    if (hw >= 0xD000 && hw <= 0xDDFF) {
        return pack(thumb_b_cond, bits(hw, 8, 4), 0, hw & 0xFF);
    }
    if ((hw >> 11) == 28) {
        return pack(thumb_b, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    return pack(thumb_slow, 0, 0, 0);
}

namespace {

// The pairs of neighbouring ops that run as one; the second keeps its own
// code, so that a branch to it still works.
void fuse_thumb_page(u32 *ops) {
    // Each step changes only the op before `i`, so both ops it looks at still have their decoded
    // codes. Pairs may therefore overlap: of three word loads in a row, the first and the second
    // both become thumb_ldr_ldr. The last op of the page never starts a pair, so no pair reads
    // past the page.
    for (u32 i = 1; i < 2048; i++) {
        const u32 first = ops[i - 1];
        const u32 second = ops[i];
        const u32 c1 = code_of(first);
        const u32 c2 = code_of(second);
        u32 fused = 0;
        if ((c1 == thumb_cmp_reg || c1 == thumb_cmp_hi) && c2 == thumb_b_cond) {
            // The high-register compare can share this code because it keeps its two registers in
            // op1 and op3, as the low one does.
            fused = thumb_cmp_branch;
        } else if (c1 == thumb_cmp_imm && c2 == thumb_b_cond) {
            fused = thumb_cmp_imm_branch;
        } else if (c1 == thumb_lsl_imm && op3_of(first) == 0 && c2 == thumb_lsl_imm && op3_of(second) != 0 &&
                   op1_of(second) == op1_of(first) && op2_of(second) == op1_of(first)) {
            // MOV Rd, Rm is encoded as LSL by 0. The second shift must read and write that same
            // Rd, so the intermediate value never has to be stored, and its amount must not be 0,
            // because the handler shifts right by 32 minus it.
            fused = thumb_mov_lsl;
        } else if (c1 == thumb_lsl_imm && op3_of(first) != 0 && c2 == thumb_ldrh_reg) {
            fused = thumb_lsl_ldrh;
        } else if (c1 == thumb_ldr_imm && c2 == thumb_lsl_imm && op3_of(second) == 0) {
            fused = thumb_ldr_mov;
        } else if (c1 == thumb_ldr_imm && c2 == thumb_ldr_imm) {
            fused = thumb_ldr_ldr;
        } else if (c1 == thumb_str_imm && c2 == thumb_add_reg) {
            fused = thumb_str_add;
        } else if (c1 == thumb_bl_prefix && c2 == thumb_bl_suffix) {
            fused = thumb_bl_pair;
        } else if (c1 == thumb_bl_prefix && c2 == thumb_blx_suffix) {
            fused = thumb_blx_pair;
        }
        if (fused) {
            // Only the code byte changes. The operands stay those of the first instruction, and
            // the handler reads the second's from the next op, whose operand bytes are valid even
            // when that op starts a pair itself.
            ops[i - 1] = (first & ~0xFFu) | fused;
        }
    }
}

// Codes of the runner's own for shapes it takes faster, after fusion.
void specialize_thumb_page(u32 *ops) {
    for (u32 i = 0; i < 2048; i++) {
        const u32 op = ops[i];
        u32 code = code_of(op);
        switch (code) {
        case thumb_b_cond:
            code = thumb_b_cond_first + op1_of(op);
            break;
        case thumb_cmp_branch:
        case thumb_cmp_imm_branch: {
            // Fusion made these only before a B<cond> of the same page.
            const u32 cond = op1_of(ops[i + 1]);
            // A register compare followed by BNE, condition 1, gets code 84 + 1 = 85.
            code = (code == thumb_cmp_branch ? thumb_cmp_reg_branch_first : thumb_cmp_imm_branch_first) + cond;
            break;
        }
        case thumb_ldm:
        case thumb_stm: {
            const u32 rn = op2_of(op);
            const u32 list = op3_of(op);
            // `rn < 8` keeps PUSH and POP out, whose op2 is 13; a PUSH writes below its base and
            // would not fit the ascending handler.
            if (op1_of(op) == 0 && rn < 8 && std::has_single_bit(list) && !((list >> rn) & 1)) {
                code = code == thumb_ldm ? thumb_ldm_one : thumb_stm_one;
                // Here op1 changes meaning from the LR/PC flag to the register number: LDMIA r0!,
                // {r3} has list 0x08 and gets op1 = 3. The `continue` skips the common store
                // below, which would put the old operands back.
                ops[i] = pack(code, static_cast<u32>(std::countr_zero(list)), rn, 0);
                continue;
            }
            break;
        }
        default:
            break;
        }
        ops[i] = (op & ~0xFFu) | code;
    }
}

} // namespace

// `host` must give the 4096 bytes of the page. The array comes zeroed from the arena, so the extra
// op at index 2048 is already thumb_slow without being written.
void interpreter::build_thumb_page(code_page &page, const u8 *host) {
    // One op past the page's: code 0, where running straight on leaves.
    page.thumb_ops = arena_.make<u32>(thumb_page_ops);
    u32 *ops = page.thumb_ops.get();
    for (u32 i = 0; i < 2048; i++) {
        u16 hw;
        std::memcpy(&hw, host + 2 * i, 2);
        ops[i] = thumb::decode(hw);
    }
    account(page);
    // Fusion has to come first, since it looks for thumb_b_cond, which specializing replaces.
    // Specializing runs even with fusion switched off, because the handler table sends a plain
    // thumb_b_cond to the slow exit.
    if (switches_.pair_fusion) {
        fuse_thumb_page(ops);
    }
    specialize_thumb_page(ops);
}

namespace {

// Condition `cond` (0-13) on the runner's flags: N is the sign of `nz`, Z
// that its low word is zero.
template <u32 cond> inline bool holds(s64 nz, u32 fc, u32 fv) {
    // N is read from the 64-bit sign and Z from the low 32 bits, so the two are independent and
    // can both be set. As `cond` is a template argument, one comparison is left in each instance.
    const bool n = nz < 0;
    const bool z = static_cast<u32>(nz) == 0;
    const bool c = fc != 0;
    const bool v = fv != 0;
    if constexpr (cond == 0) {
        return z;
    } else if constexpr (cond == 1) {
        return !z;
    } else if constexpr (cond == 2) {
        return c;
    } else if constexpr (cond == 3) {
        return !c;
    } else if constexpr (cond == 4) {
        return n;
    } else if constexpr (cond == 5) {
        return !n;
    } else if constexpr (cond == 6) {
        return v;
    } else if constexpr (cond == 7) {
        return !v;
    } else if constexpr (cond == 8) {
        return c && !z;
    } else if constexpr (cond == 9) {
        return !c || z;
    } else if constexpr (cond == 10) {
        return n == v;
    } else if constexpr (cond == 11) {
        return n != v;
    } else if constexpr (cond == 12) {
        return !z && n == v;
    } else {
        static_assert(cond == 13);
        return z || n != v;
    }
}

// Joins the split offset and sign-extends it from 11 bits by moving its top bit to bit 31 and
// back. 0x7FE gives -2, and since branches add 2 more halfwords for the PC being 4 bytes ahead,
// that is a branch to itself.
constexpr s32 offset11(u32 op) { return static_cast<s32>(((op2_of(op) << 8) | op3_of(op)) << 21) >> 21; }
// The offset in halfwords of a conditional branch: 0xFC gives -4, which with the 2 added by the
// handlers lands two ops before the branch.
constexpr s32 offset8(u32 op) { return static_cast<s8>(op3_of(op)); }

} // namespace

// Threaded code: every handler ends in a dispatch of its own, so that each
// op's successor is predicted apart from the others'.
bool interpreter::run_thumb(u32 limit) {
    const u32 pc = ctx_[15];
    const u32 b = pc & ~0xFFFu;
    const code_tlb_entry *entry = runner_entry(pc, true);
    if (!entry) {
        // Nothing has changed at this point. False always means that no instruction ran, here as
        // at the end of the function.
        return false;
    }
    // One page's ops serve the whole call. A jump to another page leaves the runner with PC on the
    // target instead of switching arrays.
    const u32 *const ops = entry->thumb_ops;
    auto &r = ctx_; // through this, as the TLB is: one register less
    u32 &cpsr_word = ctx_[ctx_cpsr];
    const u32 start_count = executed_;
    // u is the next op. The budget runs out where u reaches stop_at going
    // straight on, so a branch moves stop_at as far as it moves u, less what
    // it executed; the page end is the op past the page's.
    s64 u = (pc >> 1) & 2047;
    // The remaining budget is always stop_at - u. With u = 100 and 10 instructions left, stop_at
    // is 110; a branch at op 103 to op 50 moves it by 50 - 103 - 1 to 56, leaving 6 after the 4
    // that ran. Both are signed because a backward branch can take them below 0.
    s64 stop_at = u + static_cast<s32>(limit - executed_);

    // N and Z as the sign-extended value that set them: N is its sign, Z
    // that its low word is zero; one store per flag-setting op.
    const bool n_in = cpsr_word >> 31;
    const bool z_in = (cpsr_word >> 30) & 1;
    // Picks a value for each of the four incoming states: the smallest s64 is negative with a zero
    // low word, so N and Z both hold; -1 is N alone, 0 is Z alone and 1 is neither. No 32-bit
    // result sets both, but a CPSR set from outside can.
    s64 nz = n_in ? (z_in ? std::numeric_limits<s64>::min() : -1) : (z_in ? 0 : 1);
    // C and V as words holding 0 or 1.
    u32 fc = (cpsr_word >> 29) & 1;
    u32 fv = (cpsr_word >> 28) & 1;
    u32 leave_pc = 0;
    u32 op = 0;

    auto set_nz = [&](u32 v) { nz = static_cast<s32>(v); };
    // Carry is an unsigned wrap, seen as a result below the first operand. Overflow needs both
    // operands to differ in sign from the result: 0x7FFFFFFF + 1 gives V = 1 and C = 0.
    auto add = [&](u32 a, u32 x) {
        const u32 res = a + x;
        fc = res < a;
        fv = ((a ^ res) & (x ^ res)) >> 31;
        set_nz(res);
        return res;
    };
    // C means no borrow, as ARM defines it: 5 - 5 sets C and Z, 3 - 5 clears C and sets N.
    // Overflow needs operands of different sign and a result whose sign differs from the first:
    // 0x80000000 - 1 sets V.
    auto sub = [&](u32 a, u32 x) {
        const u32 res = a - x;
        fc = a >= x;
        fv = ((a ^ x) & (a ^ res)) >> 31;
        set_nz(res);
        return res;
    };
    // The 64-bit sum keeps the carry in bit 32, even when the carry in is what causes the wrap.
    // SBC passes the complement of its operand: 5 - 3 with C set is 5 + 0xFFFFFFFC + 1, which is 2
    // with a carry out.
    auto add_carry = [&](u32 a, u32 x) {
        const u64 wide = u64{a} + x + fc;
        const u32 res = static_cast<u32>(wide);
        fc = static_cast<u32>(wide >> 32);
        fv = ((a ^ res) & (x ^ res)) >> 31;
        set_nz(res);
        return res;
    };
    // An ALU op's result into Rd, with N and Z.
    auto result = [&](u32 o, u32 res) {
        // C and V are left alone, as the logical operations and MUL need.
        r[op1_of(o)] = res;
        set_nz(res);
    };
    // LSL, LSR, ASR and ROR of Rd by the low byte of Rm; C is the last bit
    // shifted out, and stays for a shift by 0.
    auto shift_by_register = [&](u32 o, u32 code) {
        const u32 s = r[op3_of(o)] & 0xFF;
        const u32 v = r[op1_of(o)];
        u32 res = v;
        // Amounts from 32 to 255 are possible and need cases of their own, since C++ leaves a
        // shift of a 32-bit value by 32 or more undefined.
        if (s != 0) {
            switch (code) {
            case thumb_lsl_reg:
                // By exactly 32 the last bit out is bit 0; beyond that only zeros leave. LSR
                // mirrors this with bit 31.
                fc = s < 32 ? (v >> (32 - s)) & 1 : (s == 32 ? v & 1 : 0);
                res = s < 32 ? v << s : 0;
                break;
            case thumb_lsr_reg:
                fc = s < 32 ? (v >> (s - 1)) & 1 : (s == 32 ? v >> 31 : 0);
                res = s < 32 ? v >> s : 0;
                break;
            case thumb_asr_reg:
                // From 32 on, both the result and C are copies of the sign bit, which a shift by
                // 31 produces.
                fc = s < 32 ? (v >> (s - 1)) & 1 : v >> 31;
                res = static_cast<u32>(static_cast<s32>(v) >> (s < 32 ? s : 31));
                break;
            default:
                // The last bit rotated out lands in bit 31, so C is read from the result. A
                // nonzero multiple of 32 leaves the value as it is but still sets C from bit 31.
                res = std::rotr(v, static_cast<int>(s & 31));
                fc = res >> 31;
                break;
            }
        }
        result(o, res);
    };
    // The address of the current op, derived from u because the PC word is written only on
    // leaving. An instruction that reads PC sees this plus 4.
    auto here = [&] { return b + 2 * static_cast<u32>(u); };
    // Host bytes of a data access through the TLB alone; false on a miss.
    // The entry is the first byte's and the tag is compared with the last
    // byte's page, which a page crossing makes another. A tag that matches
    // always comes with its host page.
    auto data = [&](u32 at, u32 length, bool write, u8 *&h) {
        const tlb_entry &e = tlb_[(at >> 12) & (tlb_size - 1)];
        // A word at 0x1FFE ends at 0x2001, so the tag of the entry for page 0x1000 is compared
        // with 0x2000 and cannot match. An empty entry never matches either, as its tag 0xFFFFFFFF
        // is not page-aligned.
        if ((write ? e.write_tag : e.read_tag) != ((at + length - 1) & ~0xFFFu)) {
            return false;
        }
        h = e.host + (at & 0xFFF);
        return true;
    };
    // Loads and stores of the width and signedness of `type` answer false
    // on a TLB miss; nothing has changed then.
    auto load = [&](u32 at, u32 rd, auto type) {
        u8 *h = nullptr;
        if (!data(at, sizeof(type), false, h)) {
            return false;
        }
        // `type` serves as the buffer and also picks the extension: the byte 0xFF becomes 0xFF
        // through u8 and 0xFFFFFFFF through s8. memcpy puts no alignment demand on the host
        // address.
        std::memcpy(&type, h, sizeof(type));
        r[rd] = static_cast<u32>(static_cast<s32>(type));
        return true;
    };
    auto store = [&](u32 at, u32 rd, auto type) {
        u8 *h = nullptr;
        if (!data(at, sizeof(type), true, h)) {
            return false;
        }
        type = static_cast<decltype(type)>(r[rd]);
        std::memcpy(h, &type, sizeof(type));
        return true;
    };
    auto load_imm = [&](u32 o) { return load(r[op2_of(o)] + op3_of(o) * 4, op1_of(o), u32{}); };
    auto store_imm = [&](u32 o) { return store(r[op2_of(o)] + op3_of(o) * 4, op1_of(o), u32{}); };
    auto load_half_reg = [&](u32 o) { return load(r[op2_of(o)] + r[op3_of(o)], op1_of(o), u16{}); };
    auto shift_left_imm = [&](u32 o) {
        const u32 v = r[op2_of(o)];
        const u32 s = op3_of(o);
        u32 res = v;
        // LSL by 0 is the MOV form and keeps C. Without the test, the carry line would shift by
        // 32.
        if (s) {
            fc = (v >> (32 - s)) & 1;
            res = v << s;
        }
        r[op1_of(o)] = res;
        set_nz(res);
    };
    // STMIA/LDMIA over a register mask, and PUSH/POP of one with LR or PC
    // (`extra`); a POP's PC value comes back in leave_pc. False on a miss.
    auto transfer = [&](bool load, u32 rn, u32 list, bool extra) {
        const u32 count = register_count(list) + (extra ? 1 : 0);
        const bool push = !load && rn == 13;
        const u32 start = push ? r[13] - 4 * count : r[rn];
        u8 *h = nullptr;
        // One lookup covers the whole block, at most nine words, and it comes before any write. On
        // a miss the base and registers are untouched and the instruction can be run again from
        // the start.
        if (count == 0 || !data(start, 4 * count, !load, h)) {
            return false;
        }
        r[rn] = push ? start : r[rn] + 4 * count;
        // Clears the lowest set bit each round, so the lowest register goes with the lowest
        // address. LR or PC follows at the highest one.
        for (u32 left = list & 0xFF; left; left &= left - 1) {
            const u32 i = static_cast<u32>(std::countr_zero(left));
            if (load) {
                std::memcpy(&r[i], h, 4);
            } else {
                std::memcpy(h, &r[i], 4);
            }
            h += 4;
        }
        if (extra) {
            if (load) {
                std::memcpy(&leave_pc, h, 4);
            } else {
                std::memcpy(h, &r[14], 4);
            }
        }
        return true;
    };
// The budget is tested before the op is read. Running straight off the page needs no test: u is
// then 2048, whose op is thumb_slow, and PC becomes the start of the next page.
#define TAVRIN_DISPATCH()                                                                                              \
    do {                                                                                                               \
        if (u >= stop_at) {                                                                                            \
            goto out;                                                                                                  \
        }                                                                                                              \
        op = ops[u];                                                                                                   \
        goto *handlers[code_of(op)];                                                                                   \
    } while (false)
// Moving u by one while stop_at stays put is what counts the instruction.
#define TAVRIN_NEXT()                                                                                                  \
    do {                                                                                                               \
        ++u;                                                                                                           \
        TAVRIN_DISPATCH();                                                                                             \
    } while (false)
    // The second instruction of a fused pair runs only within the budget:
    // with one instruction left, the first runs alone.
#define TAVRIN_PAIR_WITHIN_BUDGET()                                                                                    \
    do {                                                                                                               \
        if (stop_at - u < 2) {                                                                                         \
            TAVRIN_NEXT();                                                                                             \
        }                                                                                                              \
    } while (false)
    // One load or store: on to the next op when it was done, out when it missed.
#define TAVRIN_ACCESS(done)                                                                                            \
    do {                                                                                                               \
        if (!(done)) {                                                                                                 \
            goto out;                                                                                                  \
        }                                                                                                              \
        TAVRIN_NEXT();                                                                                                 \
    } while (false)
    // On at op `to` of the page, after `count` instructions from u; a target
    // outside the page leaves with PC on it.
#define TAVRIN_JUMP(to, count)                                                                                         \
    do {                                                                                                               \
        const s64 to_ = (to);                                                                                          \
        stop_at += to_ - u - (count);                                                                                  \
        u = to_;                                                                                                       \
        if (static_cast<u64>(u) >= 2048) {                                                                             \
            goto out;                                                                                                  \
        }                                                                                                              \
        TAVRIN_DISPATCH();                                                                                             \
    } while (false)
    // Leaves with PC = `target` after `count` instructions from u, in ARM
    // state when `label` is out_arm.
#define TAVRIN_LEAVE(target, count, label)                                                                             \
    do {                                                                                                               \
        leave_pc = (target);                                                                                           \
        u += (count);                                                                                                  \
        goto label;                                                                                                    \
    } while (false)
    // Interworking target of BX, BLX and POP after one instruction: on in
    // the page, or out.
#define TAVRIN_BRANCH_TO(target)                                                                                       \
    do {                                                                                                               \
        const u32 target_ = (target);                                                                                  \
        if (!(target_ & 1)) {                                                                                          \
            TAVRIN_LEAVE(target_ & ~3u, 1, out_arm);                                                                   \
        }                                                                                                              \
        if (((target_ - 1) & ~0xFFFu) == b) {                                                                          \
            TAVRIN_JUMP(static_cast<s64>((target_ - 1 - b) >> 1), 1);                                                  \
        }                                                                                                              \
        TAVRIN_LEAVE(target_ - 1, 1, out_at);                                                                          \
    } while (false)
// Expands a macro for conditions 0 to 13 in order. The table entries and the handlers both come
// from it, which keeps the order the same as that of the enum's groups.
#define TAVRIN_CONDITIONS(X) X(0) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13)
#define TAVRIN_B_COND_LABEL(c) &&b_cond_##c,
#define TAVRIN_CMP_REG_LABEL(c) &&cmp_reg_branch_##c,
#define TAVRIN_CMP_IMM_LABEL(c) &&cmp_imm_branch_##c,

    // B<cond> (48) and the two fused compares (53, 67) never stay in a
    // built page: specialize_thumb_page gives them a code per condition.
    static const void *const handlers[] = {&&slow, &&lsl_imm, &&lsr_imm, &&asr_imm, &&add_reg, &&sub_reg, &&add_imm,
        &&sub_imm, &&mov_imm, &&cmp_imm, &&and_reg, &&eor_reg, &&lsl_reg, &&lsr_reg, &&asr_reg, &&adc_reg, &&sbc_reg,
        &&ror_reg, &&tst_reg, &&neg_reg, &&cmp_reg, &&cmn_reg, &&orr_reg, &&mul_reg, &&bic_reg, &&mvn_reg, &&mov_hi,
        &&add_hi, &&cmp_reg, &&add_pc_sp, &&add_sp, &&sub_sp, &&ldr_literal, &&str_imm, &&ldr_imm, &&strb_imm,
        &&ldrb_imm, &&strh_imm, &&ldrh_imm, &&str_reg, &&strh_reg, &&strb_reg, &&ldrsb_reg, &&ldr_reg, &&ldrh_reg,
        &&ldrb_reg, &&ldrsh_reg, &&branch, &&slow, &&bl_prefix, &&bl_suffix, &&stm, &&ldm, &&slow, &&mov_lsl, &&bx,
        &&blx_reg, &&blx_suffix, &&ldr_mov, &&ldr_ldr, &&lsl_ldrh, &&str_add, &&push_run, &&pop_run, &&bl_pair,
        &&blx_pair, &&nop, &&slow, &&ldm_one, &&stm_one, TAVRIN_CONDITIONS(TAVRIN_B_COND_LABEL)
            TAVRIN_CONDITIONS(TAVRIN_CMP_REG_LABEL) TAVRIN_CONDITIONS(TAVRIN_CMP_IMM_LABEL)};
    // This catches a missing or extra entry, but not two that changed places; the order has to be
    // kept by hand.
    static_assert(std::size(handlers) == thumb_code_count);

    TAVRIN_DISPATCH();

slow:
    // Leaves with PC on the op that was not run. If it was the first of the call, run_thumb
    // returns false.
    goto out;
lsl_imm:
    shift_left_imm(op);
    TAVRIN_NEXT();
lsr_imm: {
    const u32 v = r[op2_of(op)];
    const u32 s = op3_of(op);
    // An encoded amount of 0 means a shift by 32: C is bit 31 and the result is 0.
    fc = (v >> (s ? s - 1 : 31)) & 1;
    const u32 res = s ? v >> s : 0;
    r[op1_of(op)] = res;
    set_nz(res);
    TAVRIN_NEXT();
}
asr_imm: {
    const u32 v = r[op2_of(op)];
    const u32 s = op3_of(op);
    // As with LSR, 0 stands for 32. The result is then 32 copies of the sign bit, which a shift by
    // 31 gives without an undefined C++ shift.
    fc = (v >> (s ? s - 1 : 31)) & 1;
    const u32 res = static_cast<u32>(static_cast<s32>(v) >> (s ? s : 31));
    r[op1_of(op)] = res;
    set_nz(res);
    TAVRIN_NEXT();
}
add_reg:
    r[op1_of(op)] = add(r[op2_of(op)], r[op3_of(op)]);
    TAVRIN_NEXT();
sub_reg:
    r[op1_of(op)] = sub(r[op2_of(op)], r[op3_of(op)]);
    TAVRIN_NEXT();
add_imm:
    r[op1_of(op)] = add(r[op2_of(op)], op3_of(op));
    TAVRIN_NEXT();
sub_imm:
    r[op1_of(op)] = sub(r[op2_of(op)], op3_of(op));
    TAVRIN_NEXT();
mov_imm:
    r[op1_of(op)] = op3_of(op);
    set_nz(op3_of(op));
    TAVRIN_NEXT();
cmp_imm:
    sub(r[op1_of(op)], op3_of(op));
    TAVRIN_NEXT();
and_reg:
    result(op, r[op1_of(op)] & r[op3_of(op)]);
    TAVRIN_NEXT();
eor_reg:
    result(op, r[op1_of(op)] ^ r[op3_of(op)]);
    TAVRIN_NEXT();
lsl_reg:
    shift_by_register(op, thumb_lsl_reg);
    TAVRIN_NEXT();
lsr_reg:
    shift_by_register(op, thumb_lsr_reg);
    TAVRIN_NEXT();
asr_reg:
    shift_by_register(op, thumb_asr_reg);
    TAVRIN_NEXT();
ror_reg:
    shift_by_register(op, thumb_ror);
    TAVRIN_NEXT();
adc_reg:
    r[op1_of(op)] = add_carry(r[op1_of(op)], r[op3_of(op)]);
    TAVRIN_NEXT();
sbc_reg:
    // A - B - (1 - C) equals A + ~B + C, so the adder yields the right C and V for the subtraction
    // too.
    r[op1_of(op)] = add_carry(r[op1_of(op)], ~r[op3_of(op)]);
    TAVRIN_NEXT();
tst_reg:
    set_nz(r[op1_of(op)] & r[op3_of(op)]);
    TAVRIN_NEXT();
neg_reg:
    // C ends up set only when the operand is 0, as nothing else can be taken from 0 without a
    // borrow.
    r[op1_of(op)] = sub(0, r[op3_of(op)]);
    TAVRIN_NEXT();
cmp_reg:
    sub(r[op1_of(op)], r[op3_of(op)]);
    TAVRIN_NEXT();
cmn_reg:
    add(r[op1_of(op)], r[op3_of(op)]);
    TAVRIN_NEXT();
orr_reg:
    result(op, r[op1_of(op)] | r[op3_of(op)]);
    TAVRIN_NEXT();
mul_reg:
    result(op, r[op1_of(op)] * r[op3_of(op)]);
    TAVRIN_NEXT();
bic_reg:
    result(op, r[op1_of(op)] & ~r[op3_of(op)]);
    TAVRIN_NEXT();
mvn_reg:
    result(op, ~r[op3_of(op)]);
    TAVRIN_NEXT();
mov_hi:
    // MOV and ADD on high registers leave the flags alone, unlike their low-register forms, so
    // neither goes through `add` or `result`.
    r[op1_of(op)] = r[op3_of(op)];
    TAVRIN_NEXT();
add_hi:
    r[op1_of(op)] += r[op3_of(op)];
    TAVRIN_NEXT();
add_pc_sp:
    // The PC value is rounded down to a word: at 0x8002 it reads as 0x8006 and counts as 0x8004,
    // which is also what (0x8002 & ~3) + 4 gives.
    r[op1_of(op)] = (op2_of(op) == 15 ? ((here() & ~3u) + 4) : r[13]) + op3_of(op) * 4;
    TAVRIN_NEXT();
add_sp:
    r[13] += op3_of(op) * 4;
    TAVRIN_NEXT();
sub_sp:
    r[13] -= op3_of(op) * 4;
    TAVRIN_NEXT();
ldr_literal:
    // The literal goes through the read tag like other data, even when it lies in the page being
    // executed, so a page that grants only execution misses here.
    TAVRIN_ACCESS(load((here() & ~3u) + 4 + op3_of(op) * 4, op1_of(op), u32{}));
str_imm:
    TAVRIN_ACCESS(store_imm(op));
ldr_imm:
    TAVRIN_ACCESS(load_imm(op));
strb_imm:
    TAVRIN_ACCESS(store(r[op2_of(op)] + op3_of(op), op1_of(op), u8{}));
ldrb_imm:
    TAVRIN_ACCESS(load(r[op2_of(op)] + op3_of(op), op1_of(op), u8{}));
strh_imm:
    TAVRIN_ACCESS(store(r[op2_of(op)] + op3_of(op) * 2, op1_of(op), u16{}));
ldrh_imm:
    TAVRIN_ACCESS(load(r[op2_of(op)] + op3_of(op) * 2, op1_of(op), u16{}));
str_reg:
    TAVRIN_ACCESS(store(r[op2_of(op)] + r[op3_of(op)], op1_of(op), u32{}));
strh_reg:
    TAVRIN_ACCESS(store(r[op2_of(op)] + r[op3_of(op)], op1_of(op), u16{}));
strb_reg:
    TAVRIN_ACCESS(store(r[op2_of(op)] + r[op3_of(op)], op1_of(op), u8{}));
ldrsb_reg:
    TAVRIN_ACCESS(load(r[op2_of(op)] + r[op3_of(op)], op1_of(op), s8{}));
ldr_reg:
    TAVRIN_ACCESS(load(r[op2_of(op)] + r[op3_of(op)], op1_of(op), u32{}));
ldrh_reg:
    TAVRIN_ACCESS(load_half_reg(op));
ldrb_reg:
    TAVRIN_ACCESS(load(r[op2_of(op)] + r[op3_of(op)], op1_of(op), u8{}));
ldrsh_reg:
    TAVRIN_ACCESS(load(r[op2_of(op)] + r[op3_of(op)], op1_of(op), s16{}));
branch:
    TAVRIN_JUMP(u + offset11(op) + 2, 1);
bl_prefix:
    // The first half of a long call only parks the upper part of the target in LR. The second half
    // finds it there, even if it runs in a later call or sits at the start of the next page.
    r[14] = here() + 4 + (static_cast<u32>(offset11(op)) << 12);
    TAVRIN_NEXT();
bl_suffix: {
    // The target must be taken from LR before the next line replaces LR with the return address.
    // Bit 0 of that address is set so that returning through BX comes back in Thumb state.
    const u32 target = (r[14] + ((op2_of(op) << 8) | op3_of(op)) * 2) & ~1u;
    r[14] = (here() + 2) | 1;
    if ((target & ~0xFFFu) == b) {
        TAVRIN_JUMP(static_cast<s64>((target - b) >> 1), 1);
    }
    TAVRIN_LEAVE(target, 1, out_at);
}
stm:
    if (!transfer(false, op2_of(op), op3_of(op), op1_of(op) != 0)) {
        goto out;
    }
    TAVRIN_NEXT();
ldm:
    if (!transfer(true, op2_of(op), op3_of(op), op1_of(op) != 0)) {
        goto out;
    }
    if (op1_of(op)) {
        // POP {.., pc} of a list that is not a run always ends the runner.
        if (leave_pc & 1) {
            TAVRIN_LEAVE(leave_pc & ~1u, 1, out_at);
        }
        TAVRIN_LEAVE(leave_pc & ~3u, 1, out_arm);
    }
    TAVRIN_NEXT();
push_run: {
    const u32 first = op3_of(op) & 15;
    const u32 count = op3_of(op) >> 4;
    const u32 total = count + op1_of(op);
    // The registers of a run are neighbours in the context array, so one copy moves them. PUSH
    // {r4-r6, lr} has first 4, count 3 and total 4: it starts at SP - 16, puts r4 to r6 at offsets
    // 0 to 8 and LR at 12.
    const u32 start = r[13] - 4 * total;
    u8 *h = nullptr;
    if (total == 0 || !data(start, 4 * total, true, h)) {
        goto out;
    }
    r[13] = start;
    std::memcpy(h, &r[first], 4 * count);
    if (op1_of(op)) {
        std::memcpy(h + 4 * count, &r[14], 4);
    }
    TAVRIN_NEXT();
}
pop_run: {
    const u32 first = op3_of(op) & 15;
    const u32 count = op3_of(op) >> 4;
    const u32 total = count + op1_of(op);
    const u32 start = r[13];
    u8 *h = nullptr;
    // As in push_run, the lookup precedes the SP update, so a miss leaves the instruction wholly
    // undone.
    if (total == 0 || !data(start, 4 * total, false, h)) {
        goto out;
    }
    r[13] = start + 4 * total;
    std::memcpy(&r[first], h, 4 * count);
    if (!op1_of(op)) {
        TAVRIN_NEXT();
    }
    u32 target;
    std::memcpy(&target, h + 4 * count, 4);
    // Unlike the general LDM handler, this one can stay in the runner when the return address lies
    // in the same page.
    TAVRIN_BRANCH_TO(target);
}
bx:
    TAVRIN_BRANCH_TO(r[op2_of(op)]);
blx_reg: {
    // Read before LR is written, because LR itself may be the register that holds the target.
    const u32 target = r[op2_of(op)];
    r[14] = (here() + 2) | 1;
    TAVRIN_BRANCH_TO(target);
}
blx_suffix: {
    // The target is ARM code, hence the word alignment and the exit that clears the Thumb bit,
    // even when it lies in this page.
    const u32 target = (r[14] + ((op2_of(op) << 8) | op3_of(op)) * 2) & ~3u;
    r[14] = (here() + 2) | 1;
    TAVRIN_LEAVE(target, 1, out_arm);
}
nop:
    TAVRIN_NEXT();

    // Fused pairs: with a budget of one only the first instruction runs.
mov_lsl: {
    const u32 v = r[op2_of(op)];
    // The shared budget macro does not fit, because here the first instruction's result is written
    // only when it runs alone. Otherwise the second overwrites Rd, N, Z and C, and neither touches
    // V.
    if (stop_at - u < 2) {
        r[op1_of(op)] = v;
        set_nz(v);
        TAVRIN_NEXT();
    }
    const u32 s = op3_of(ops[u + 1]);
    // The amount is 1 to 31, as fusion refuses 0 for the second shift.
    fc = (v >> (32 - s)) & 1;
    r[op1_of(op)] = v << s;
    set_nz(v << s);
    u += 2;
    TAVRIN_DISPATCH();
}
ldr_mov: {
    if (!load_imm(op)) {
        goto out;
    }
    TAVRIN_PAIR_WITHIN_BUDGET();
    const u32 second = ops[u + 1];
    // Read after the load, since the MOV often takes the register just loaded and must see the new
    // value.
    const u32 v = r[op2_of(second)];
    r[op1_of(second)] = v;
    set_nz(v);
    u += 2;
    TAVRIN_DISPATCH();
}
ldr_ldr:
    if (!load_imm(op)) {
        goto out;
    }
    TAVRIN_PAIR_WITHIN_BUDGET();
    // A miss on the second leaves with the first done and counted.
    ++u;
    if (!load_imm(ops[u])) {
        goto out;
    }
    TAVRIN_NEXT();
lsl_ldrh:
    shift_left_imm(op);
    TAVRIN_PAIR_WITHIN_BUDGET();
    ++u;
    // The registers are read after the shift, so an index that was just scaled is used with its
    // new value. On a miss the shift stands and PC is on the load.
    if (!load_half_reg(ops[u])) {
        goto out;
    }
    TAVRIN_NEXT();
str_add: {
    // A miss on the store leaves before the addition, so neither instruction counts as run.
    if (!store_imm(op)) {
        goto out;
    }
    TAVRIN_PAIR_WITHIN_BUDGET();
    const u32 second = ops[u + 1];
    r[op1_of(second)] = add(r[op2_of(second)], r[op3_of(second)]);
    u += 2;
    TAVRIN_DISPATCH();
}
bl_pair:
blx_pair: {
    const u32 base_target = here() + 4 + (static_cast<u32>(offset11(op)) << 12);
    // LR gets the prefix's result before the budget test. If only one instruction may run, the
    // suffix later starts from exactly what an unfused prefix would have left.
    r[14] = base_target;
    TAVRIN_PAIR_WITHIN_BUDGET();
    const u32 second = ops[u + 1];
    const u32 target = base_target + ((op2_of(second) << 8) | op3_of(second)) * 2;
    // u is still at the prefix, so the return address is 4 bytes on, plus 1 for Thumb state: a
    // pair at 0x8010 leaves 0x8015.
    r[14] = here() + 5;
    if (code_of(op) == thumb_blx_pair) {
        TAVRIN_LEAVE(target & ~3u, 2, out_arm);
    }
    if ((target & ~0xFFFu) == b) {
        TAVRIN_JUMP(static_cast<s64>((target - b) >> 1), 2);
    }
    TAVRIN_LEAVE(target, 2, out_at);
}
    // The one register is not the base, so the order of the two writes is free.
ldm_one: {
    const u32 rn = op2_of(op);
    const u32 at = r[rn];
    if (!load(at, op1_of(op), u32{})) {
        goto out;
    }
    r[rn] = at + 4;
    TAVRIN_NEXT();
}
stm_one: {
    const u32 rn = op2_of(op);
    const u32 at = r[rn];
    if (!store(at, op1_of(op), u32{})) {
        goto out;
    }
    r[rn] = at + 4;
    TAVRIN_NEXT();
}

    // CMP Rn with `operand`, then B<c>.
#define TAVRIN_COMPARE_AND_BRANCH(c, operand)                                                                          \
    sub(r[op1_of(op)], operand);                                                                                       \
    TAVRIN_PAIR_WITHIN_BUDGET();                                                                                       \
    if (holds<c>(nz, fc, fv)) {                                                                                        \
        TAVRIN_JUMP(u + 1 + offset8(ops[u + 1]) + 2, 2);                                                               \
    }                                                                                                                  \
    u += 2;                                                                                                            \
    TAVRIN_DISPATCH();
// Makes three handlers per condition. In the fused ones the compare sets the flags before the
// budget test, so it stands even when the branch has to wait. The branch sits at u + 1 and its
// offset counts from there: a compare at op 10 with a branch offset of -4 goes to 11 - 4 + 2 = op
// 9, and two instructions are counted.
#define TAVRIN_CONDITION_HANDLERS(c)                                                                                   \
    b_cond_##c:                                                                                                        \
    if (holds<c>(nz, fc, fv)) {                                                                                        \
        TAVRIN_JUMP(u + offset8(op) + 2, 1);                                                                           \
    }                                                                                                                  \
    TAVRIN_NEXT();                                                                                                     \
    cmp_reg_branch_##c:                                                                                                \
    TAVRIN_COMPARE_AND_BRANCH(c, r[op3_of(op)])                                                                        \
    cmp_imm_branch_##c:                                                                                                \
    TAVRIN_COMPARE_AND_BRANCH(c, op3_of(op))
    TAVRIN_CONDITIONS(TAVRIN_CONDITION_HANDLERS)

#undef TAVRIN_CONDITION_HANDLERS
#undef TAVRIN_COMPARE_AND_BRANCH
#undef TAVRIN_CMP_IMM_LABEL
#undef TAVRIN_CMP_REG_LABEL
#undef TAVRIN_B_COND_LABEL
#undef TAVRIN_CONDITIONS
#undef TAVRIN_BRANCH_TO
#undef TAVRIN_LEAVE
#undef TAVRIN_JUMP
#undef TAVRIN_ACCESS
#undef TAVRIN_PAIR_WITHIN_BUDGET
#undef TAVRIN_NEXT
#undef TAVRIN_DISPATCH

out:
    // u may lie outside the page after a jump, and the unsigned arithmetic still gives the right
    // address: with b = 0x8000, u = 2048 gives 0x9000 and u = -3 gives 0x7FFA.
    leave_pc = b + 2 * static_cast<u32>(u);
    goto out_at;
out_arm:
    // Clears the Thumb bit and falls through; the flag update below keeps the low 28 bits and so
    // this change.
    cpsr_word &= ~(1u << 5);
out_at:
    r[15] = leave_pc;
    // What is left of the budget is stop_at - u on each path here, since the leaving branches add
    // their own count to u first.
    executed_ = limit - static_cast<u32>(stop_at - u);
    // fc and fv are shifted straight into place, so every handler must leave them at exactly 0 or
    // 1.
    cpsr_word = (cpsr_word & 0x0FFFFFFF) | (nz < 0 ? 0x80000000u : 0) | (static_cast<u32>(nz) == 0 ? 0x40000000u : 0) |
                (fc << 29) | (fv << 28);
    // True only if at least one instruction ran, so that a caller can tell progress from an op
    // this runner could not start.
    return executed_ != start_count;
}

} // namespace tavrin::arm::corvane
