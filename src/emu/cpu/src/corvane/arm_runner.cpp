/*
 * Runs ARM code in batches from a per-page table of pre-decoded operations. Building a page
 * specializes each of its 1024 words into a compact arm_op, then replaces some loop heads, pairs
 * and longer runs with fused operations. The runner looks up the entry for the current PC and
 * walks that table by slot index, keeping its position and remaining budget in locals and writing
 * them back when it leaves. Operation codes and the meaning of the operand fields are a contract
 * between the specializer, the fusion passes and the runner's switch, so they must change
 * together.
 */
#include "corvane/interpreter.h"

#include <bit>
#include <cpu/dyncom/vfp.h>

namespace tavrin::arm::corvane {

namespace {

// The count must stay below 32, since the mask is built by shifting a 32-bit one.
constexpr u32 field(u32 w, unsigned low, unsigned count) { return (w >> low) & ((1u << count) - 1); }
// The 4-bit rotation counts in steps of two. With 4 in that field and 0xFF in the low byte, the
// result is 0xFF rotated right by 8, or 0xFF000000.
constexpr u32 rotated_immediate(u32 w) { return std::rotr(w & 0xFF, static_cast<int>(field(w, 8, 4) * 2)); }

} // namespace

// Fills in the register fields up front, then picks a code for the forms the runner handles
// inline. Returning with the code still 0 means no fast form exists; build_arm_page then stores
// the raw word instead, so fields left half set on those paths do no harm. Fields are reused
// freely between codes, so read each case together with its runner counterpart.
arm_op specialize_arm(instruction ins) {
    const u32 w = ins.word();
    const u32 kind = ins.kind();
    const u32 cond = ins.cond();
    arm_op op;
    op.rd = static_cast<u8>(field(w, 12, 4));
    op.rn = static_cast<u8>(field(w, 16, 4));
    op.rm = static_cast<u8>(w & 15);
    op.shift = static_cast<u8>(field(w, 7, 5));
    op.cond = static_cast<u8>(cond);
    const bool s = w & (1u << 20);
    const bool l = s;
    const bool u = w & (1u << 23);
    const bool p = w & (1u << 24);
    const bool wb = w & (1u << 21);
    const u32 rd = op.rd;
    const u32 rn = op.rn;
    const u32 rm = op.rm;
    const u32 rs = field(w, 8, 4);

    switch (kind) {
    case kind_hint:
        op.code = 53;
        return op;
    case kind_branch_exchange:
        // A PC operand is left to the general path because r[15] is not kept current while a batch
        // runs.
        if (rm != 15) {
            op.code = field(w, 4, 2) == 3 ? 34 : 33;
            return op;
        }
        break;
    case kind_msr:
        if (!(w & (1u << 25)) && !(w & (1u << 17))) {
            op.code = 51;
            // The operand is the mask of CPSR bits to replace. Bit 19 selects the top five bits
            // and bit 18 selects bits 16 to 19, so both together give 0xF80F0000.
            op.operand = ((w & (1u << 19)) ? 0xF8000000u : 0) | ((w & (1u << 18)) ? 0x000F0000u : 0);
            return op;
        }
        break;
    case kind_vmov_core_single:
        op.code = l ? 42 : 43;
        // VFP registers are addressed as 32-bit words. For a double, bit 7 is the high register
        // bit and bit 21 picks the half: rn 3 with both set gives 32 + 6 + 1 = 39, the upper word
        // of D19.
        op.operand = (w & (1u << 8)) ? field(w, 7, 1) * 32 + rn * 2 + field(w, 21, 1) : rn * 2 + field(w, 7, 1);
        return op;
    case kind_vfp_load_store:
    case kind_vfp_load_store_multiple: {
        const bool dbl = w & (1u << 8);
        const u32 d = field(w, 22, 1);
        op.code = l ? 48 : 49;
        // From here rm holds the first VFP word index, shift the number of words and aux the
        // addressing flags, not their usual meanings.
        op.rm = static_cast<u8>(dbl ? rd * 2 + d * 32 : rd * 2 + d);
        const u32 imm = w & 0xFF;
        if (kind == kind_vfp_load_store) {
            op.shift = dbl ? 2 : 1;
            op.aux = 0;
        } else {
            // Doubles move an even number of words, but the offset below keeps the full immediate.
            // An immediate of 5 transfers 4 words and still steps the base by 20 bytes.
            op.shift = static_cast<u8>(dbl ? (imm & ~1u) : imm);
            // Bit 0 says the transfer starts at the base itself; bit 1 asks for base write-back.
            // Without bit 0 the start is the base plus the signed operand.
            op.aux = static_cast<u8>((u ? 1 : 0) | (wb ? 2 : 0));
        }
        op.operand = u ? imm * 4 : static_cast<u32>(-static_cast<s32>(imm * 4));
        return op;
    }
    case kind_vmov_core_pair:
        op.code = l ? 44 : 45;
        op.operand = (w & (1u << 8)) ? rm * 2 + field(w, 5, 1) * 32 : rm * 2 + field(w, 5, 1);
        return op;
    case kind_vcvt_from_integer_double:
        op.code = 46;
        // The integer source is a single register and the destination a double, so the extra bit
        // is the low index bit in one and worth 32 words in the other.
        op.rm = static_cast<u8>(rm * 2 + field(w, 5, 1));
        op.operand = rd * 2 + field(w, 22, 1) * 32;
        op.aux = static_cast<u8>(w & 0x80);
        return op;
    case kind_vfp_data_processing:
        op.code = 50;
        op.operand = w;
        return op;
    case kind_multiply_dual:
        op.code = 54;
        op.operand = w;
        return op;
    default:
        break;
    }

    // A load of the PC from a PC-relative literal. It is tested before the general PC rejection
    // below, which would otherwise send it to the slow path.
    if ((w & 0x0F7FF000) == 0x051FF000 && cond != 15) {
        op.code = 35;
        // The ARM PC reads as the instruction address plus 8. Folding that in here lets the runner
        // add the operand straight to the slot address.
        op.operand = (u ? (w & 0xFFF) : static_cast<u32>(-static_cast<s32>(w & 0xFFF))) + 8;
        return op;
    }
    // A PC load from a table indexed by rm with a left shift. The 8-byte PC bias is added by the
    // runner here, not stored in the operand.
    if ((w & 0x0FFFF070) == 0x079FF000 && rm != 15 && cond != 15) {
        op.code = 36;
        return op;
    }
    if (kind == kind_branch && cond != 15) {
        op.code = (w & (1u << 24)) ? 32 : 16;
        // Shifting left then right sign-extends the 24-bit offset, and the 2 is the PC bias in
        // words. The result counts slots from the branch: an encoded -2 becomes 0, a branch to
        // itself.
        op.operand = static_cast<u32>((static_cast<s32>(w << 8) >> 8) + 2);
        return op;
    }
    // LDR Rd, [PC, #±imm12]: the literal-pool load compilers put in loops.
    if (kind == kind_load_store && rn == 15 && rd != 15 && cond != 15 && (w & 0x03700000) == 0x01100000) {
        op.code = arm_ldr_literal;
        op.operand = (u ? (w & 0xFFF) : static_cast<u32>(-static_cast<s32>(w & 0xFFF))) + 8;
        return op;
    }
    // The cases below read and write r[] directly, which is wrong for the PC, and condition 15
    // marks the unconditional encoding space.
    if (rd == 15 || cond == 15 || rn == 15) {
        return op;
    }
    if (kind == kind_multiply && !s && rm != 15) {
        const bool a = w & (1u << 21);
        // In multiplies the destination sits in bits 16 to 19 and the addend in bits 12 to 15, so
        // the names rn and rd are swapped here. A plain multiply with a nonzero addend field stays
        // general.
        if (rs == 15 || (!a && rd != 0) || rn == 15 || (a && rd == 15)) {
            return op;
        }
        op.code = a ? 5 : 4;
        op.rd = static_cast<u8>(rn);
        op.rn = static_cast<u8>(rs);
        op.operand = rd;
        return op;
    }
    // The value 4 selects the signed form without accumulation or flag setting. The low half goes
    // to rd and the high half to rn, so equal registers are refused.
    if (kind == kind_multiply_long && field(w, 20, 3) == 4) {
        if (rd == rn || rm == 15 || rs == 15) {
            return op;
        }
        op.code = 6;
        op.rd = static_cast<u8>(rd);
        op.rn = static_cast<u8>(rn);
        op.operand = rs;
        return op;
    }
    if (kind == kind_data_processing) {
        const u32 opcode = field(w, 21, 4);
        if (w & (1u << 25)) {
            const u32 imm = rotated_immediate(w);
            op.operand = imm;
            if (opcode == 0) {
                op.code = s ? 39 : 37;
                // A nonzero rotation makes the flag-setting form copy bit 31 of the immediate into
                // carry; with zero rotation carry must survive.
                op.aux = static_cast<u8>(field(w, 8, 4));
            } else if (opcode == 8 && s) {
                op.code = 38;
                op.aux = static_cast<u8>(field(w, 8, 4));
            } else if (opcode == 10) {
                op.code = 15;
            } else if (opcode == 4 && !s) {
                op.code = 1;
            } else if (opcode == 2) {
                op.code = s ? 56 : 3;
            } else if (opcode == 13 && !s) {
                op.code = 10;
            } else if (opcode == 14 && !s) {
                op.code = 37;
                // Clearing bits is an AND with the inverted mask, so #0xFF becomes 0xFFFFFF00 and
                // needs no operation of its own. The inverted move below uses the same trick.
                op.operand = ~imm;
            } else if (opcode == 15 && !s) {
                op.code = 10;
                op.operand = ~imm;
            }
            return op;
        }
        // Bit 4 means the shift amount comes from a register, which the fast codes cannot express.
        if (rm == 15 || (w & 0x10)) {
            return op;
        }
        const u32 type = field(w, 5, 2);
        // Only nonzero amounts may take the right-shift codes, because a zero amount encodes a
        // shift by 32 for LSR and ASR. A zero left shift is just the plain register, so those
        // codes are shared with the branch below.
        if (op.shift != 0) {
            if (opcode == 13 && !s && type == 1) {
                op.code = 12;
            } else if (opcode == 13 && !s && type == 2) {
                op.code = 13;
            } else if (opcode == 3 && s && type == 1) {
                op.code = 9;
            } else if (type == 0) {
                if (!s && opcode == 4) {
                    op.code = 2;
                } else if (!s && opcode == 2) {
                    op.code = 7;
                } else if (!s && opcode == 13) {
                    op.code = 11;
                } else if (!s && opcode == 12) {
                    op.code = 55;
                }
            }
            return op;
        }
        if (type == 0) {
            if (opcode == 10) {
                op.code = 14;
            } else if (!s && opcode == 4) {
                op.code = 2;
            } else if (!s && opcode == 2) {
                op.code = 7;
            } else if (!s && opcode == 5) {
                op.code = 8;
            } else if (!s && opcode == 13) {
                op.code = 11;
            } else if (!s && opcode == 12) {
                op.code = 55;
            }
        }
        return op;
    }
    if (kind == kind_load_store) {
        const bool byte = w & (1u << 22);
        op.operand = u ? (w & 0xFFF) : static_cast<u32>(-static_cast<s32>(w & 0xFFF));
        if (!(w & (1u << 25))) {
            if (!p && !wb) {
                // Post-indexing writes both registers, so a load into its own base is left to the
                // general path.
                if (rn == rd) {
                    return op;
                }
                op.code = byte ? (l ? 26 : 27) : (l ? 28 : 29);
            } else if (p && !wb) {
                op.code = byte ? (l ? 19 : 20) : (l ? 17 : 18);
            } else if (p && rn != rd) {
                op.code = byte ? (l ? arm_ldrb_pre : arm_strb_pre) : (l ? arm_ldr_pre : arm_str_pre);
            }
            return op;
        }
        op.operand = 0;
        // Register offsets are fast only for word transfers that add a left-shifted index.
        if (p && u && !byte && field(w, 5, 2) == 0 && rm != 15) {
            if (wb && rn == rd) {
                return op;
            }
            op.aux = wb ? 1 : 0;
            op.code = l ? 24 : 25;
        }
        return op;
    }
    if (kind == kind_load_store_multiple) {
        const u32 list = w & 0xFFFF;
        // A base register that is also in the list needs special ordering, so it is not handled
        // inline.
        if (wb && (list & (1u << rn))) {
            return op;
        }
        const u32 count = static_cast<u32>(std::popcount(list));
        op.code = l ? 30 : 31;
        op.operand = list;
        op.shift = static_cast<u8>(count);
        // The delta is the base change after the transfer and is 0 without write-back. At most 16
        // registers give 64 bytes, so it fits in a signed byte.
        const s32 delta = wb ? (u ? 4 * static_cast<s32>(count) : -4 * static_cast<s32>(count)) : 0;
        op.rm = static_cast<u8>(static_cast<s8>(delta));
        s32 first;
        if (u) {
            first = p ? 4 : 0;
        } else {
            // The runner copies upwards from the lowest address in all four modes, so this is the
            // offset of the first word. A decrement-before push of two registers gives -8, and
            // decrement-after gives -4.
            first = p ? -4 * static_cast<s32>(count) : 4 - 4 * static_cast<s32>(count);
        }
        op.aux = static_cast<u8>(static_cast<s8>(first));
        return op;
    }
    if (kind == kind_load_store_extra) {
        // Matches the unsigned halfword forms with an added register offset and no write-back;
        // other register-offset forms stay general.
        if ((w & 0x01E00F60) == 0x01800020 && rm != 15) {
            op.code = l ? 57 : 58;
            return op;
        }
        if ((w & (1u << 22)) && !wb) {
            const u32 sh = field(w, 5, 2);
            if (sh == 2 || (!p && rn == rd)) {
                return op;
            }
            // Here aux set means post-indexed: access at the base, then add the offset.
            op.aux = p ? 0 : 1;
            op.code = l ? (sh == 1 ? 21 : 22) : 23;
            // The offset is split over two nibbles, so 3 in bits 8 to 11 and 4 in the low bits
            // give 0x34.
            const u32 imm = (field(w, 8, 4) << 4) | (w & 15);
            op.operand = u ? imm : static_cast<u32>(-static_cast<s32>(imm));
            return op;
        }
        return op;
    }
    return op;
}

// Reads 1024 words from host and builds the table in passes whose order matters: specialize and
// find loops, fuse pairs, fuse blocks, then write the end marker. Later passes match on codes that
// earlier ones leave behind.
void interpreter::build_arm_page(code_page &page, u32 base, const u8 *host) {
    // The extra slot past the page holds the end marker, which spares the runner a bounds check on
    // each step.
    page.arm_ops = arena_.make<arm_op>(1025);
    page.word_loops.clear();
    arm_op *ops = page.arm_ops.get();
    for (u32 i = 0; i < 1024; i++) {
        u32 w;
        std::memcpy(&w, host + 4 * i, 4);
        const instruction ins = decode(w, false);
        arm_op op = specialize_arm(ins);
        if (op.code == 0) {
            // General data processing gets its own code so that it can stay inside the batch.
            // Other unspecialized kinds keep 0, which ends the batch after one instruction.
            op.code = ins.kind() == kind_data_processing ? 47 : 0;
            op.kind = ins.kind();
            op.operand = w;
        }
        ops[i] = op;
        if (switches_.word_loops && op.code == 16 && op.cond == 14) {
            const s32 o = static_cast<s32>(op.operand);
            // Only short backward branches whose head lies in this page qualify. A branch in slot
            // 10 with offset -3 has its head at slot 7 and a length of 4, and those slots are
            // already specialized because the scan goes forward.
            if (o >= -15 && o <= -1 && static_cast<s32>(i) + o >= 0) {
                const u32 head = static_cast<u32>(static_cast<s32>(i) + o);
                if (auto loop = analyze_word_loop(&ops[head], static_cast<u32>(1 - o))) {
                    page.word_loops.push_back(*loop);
                    arm_op marker;
                    marker.code = 52;
                    // Condition 16 lies outside the 4-bit encoding, so the runner can spot the
                    // marker before testing conditions. The replaced head operation is still
                    // reachable as the first entry in the loop's own ops.
                    marker.cond = 16;
                    // An index is stored, since a pointer would dangle when the vector grows.
                    marker.operand = static_cast<u32>(page.word_loops.size() - 1);
                    ops[head] = marker;
                }
            }
        }
    }
    if (switches_.pair_fusion) {
        // Stops one short so that the second slot is always in the page. Only the first slot is
        // rewritten; the second stays intact for jumps into it and for runs with a budget of one.
        for (u32 i = 0; i < 1023; i++) {
            arm_op &a = ops[i];
            const arm_op &b = ops[i + 1];
            if (a.cond != 14) {
                continue;
            }
            if (a.code == 14 && b.code == 16 && b.cond < 14) {
                // The compare uses neither operand nor aux, which leaves room for the branch
                // offset and its condition.
                a.code = 40;
                a.operand = b.operand;
                a.aux = b.cond;
            } else if (b.cond == 14) {
                if (a.code == 17 && b.code == 17) {
                    // The second load keeps its own slot, and the runner reads its fields from
                    // there. Overlapping pairs are therefore fine: three loads in a row turn the
                    // first two slots into pair heads.
                    a.code = 59;
                } else if (a.code == 25 && a.aux && b.code == 18 && b.operand == 4 && b.rn == a.rn && b.rd != a.rn) {
                    a.code = 41;
                    a.operand = b.rd;
                }
            }
        }
    }
    if (switches_.block_fusion) {
        // Each start is given the number of slots left in the page, never fewer than three.
        for (u32 i = 0; i < 1022; i++) {
            fuse_arm_block(&ops[i], 1024 - i);
        }
    }
    ops[1024] = arm_op{};
    // Reaching this slot means execution ran off the page, and the batch ends with the PC at the
    // start of the next page.
    ops[1024].code = 68;
    ops[1024].cond = 14;
    account(page);
}

// Runs from the current PC until executed_ reaches limit, control leaves the page, or an operation
// needs another path. It returns false when nothing was executed, so the caller must then make
// progress some other way. The limit must not be below executed_, as the budget is an unsigned
// difference.
bool interpreter::run_arm(u32 limit) {
    const u32 pc = ctx_[15];
    const u32 b = pc & ~0xFFFu;
    const code_tlb_entry *entry = runner_entry(pc, false);
    if (!entry) {
        return false;
    }
    const arm_op *ops = entry->arm_ops;
    code_page *page = entry->pages[0];
    u32 *r = ctx_.data();
    // The flags are updated in place through this reference, whereas the PC and the instruction
    // count are stale until the exit code stores them.
    u32 &cpsr = ctx_[ctx_cpsr];
    const u32 start_count = executed_;
    u32 e = limit - executed_;
    u32 f = (pc >> 2) & 1023;
    bool leave_at = false;
    u32 leave_pc = 0;

    auto flags_nz = [&](u32 v) {
        cpsr = (cpsr & ~0xC0000000u) | (v & 0x80000000u) | (v == 0 ? 0x40000000u : 0);
    };
    // Subtraction is done as a + ~x + 1, so carry means no borrow. For 5 - 3 the wide sum is
    // 0x100000002, giving 2 with carry set; for 3 - 5 it is 0xFFFFFFFE with carry clear. Overflow
    // is set when both inputs share a sign that the result lacks.
    auto flags_add = [&](u32 a, u32 x, bool carry_in) {
        const u64 wide = u64{a} + x + carry_in;
        const u32 res = static_cast<u32>(wide);
        const bool c = wide >> 32;
        const bool v = ((a ^ res) & (x ^ res)) >> 31;
        cpsr = (cpsr & 0x0FFFFFFFu) | (res & 0x80000000u) | (res == 0 ? 0x40000000u : 0) | (c ? 0x20000000u : 0) |
               (v ? 0x10000000u : 0);
        return res;
    };
    auto at_slot = [&] { return b + 4 * f; };
    // A load of the PC: Thumb targets end the batch, ARM ones in the page go on.
    auto load_pc = [&](u32 target) -> bool {
        if (target & 1) {
            // Bit 5 is the Thumb state bit. The table holds ARM operations only, so the batch
            // cannot go on.
            cpsr |= 1u << 5;
            leave_at = true;
            leave_pc = target - 1;
            return false;
        }
        const u32 at = target & ~3u;
        if ((at & ~0xFFFu) == b) {
            f = (at - b) >> 2;
            return true;
        }
        leave_at = true;
        leave_pc = at;
        return false;
    };
    auto branch_slot = [&](u32 operand) -> bool {
        const s32 target = static_cast<s32>(f) + static_cast<s32>(operand);
        if (target >= 0 && target <= 1023) {
            f = static_cast<u32>(target);
            return true;
        }
        leave_at = true;
        // Unsigned wrap-around handles targets before the page: slot -3 gives the page base minus
        // 12.
        leave_pc = b + 4 * static_cast<u32>(target);
        return false;
    };

    while (e > 0) {
        const arm_op *op = &ops[f];
        if (op->cond == 16) {
            word_loop &loop = page->word_loops[op->operand];
            // A result of 0 means the fast loop did nothing, and the head operation is run in the
            // ordinary way below.
            const u32 m = switches_.word_loops ? run_word_loop(loop, r, e) : 0;
            if (m) {
                // The loop's CMP on the final registers decides the flags and the way out.
                const u32 counter = r[loop.counter];
                const u32 lim = r[loop.limit];
                if (loop.greater) {
                    flags_add(lim, ~counter, true);
                } else {
                    flags_add(counter, ~lim, true);
                }
                // The count m is whole passes, and each is charged at the loop's full length.
                e -= m * loop.length;
                // Equality means the loop is finished and execution resumes after its last slot.
                // Otherwise the position stays at the head for the next pass.
                f = counter == lim ? f + loop.length : f;
                // A loop whose branch sits in slot 1023 continues in the next page.
                if (f > 1023) {
                    leave_at = true;
                    leave_pc = b + 4 * f;
                    break;
                }
                continue;
            }
            op = &loop.ops[0];
        }
        if (op->cond < 14 && !condition_passed(op->cond, cpsr)) {
            // An instruction whose condition fails still uses up budget.
            e--;
            f++;
            continue;
        }
        const u32 rd = op->rd;
        const u32 rn = op->rn;
        const u32 rm = op->rm;
        const u32 sh = op->shift;
        const u32 imm = op->operand;
        bool next = true;
        bool miss = false;
        switch (op->code) {
        case 0: {
            e--;
            // The PC and count are stored before the handler runs, since it works on the shared
            // state. The batch ends here because locals such as the slot index may no longer match
            // that state afterwards.
            r[15] = at_slot();
            executed_ = limit - e;
            execute(instruction::make(op->operand, op->kind, op->cond), at_slot(), 4);
            return true;
        }
        case 1:
            r[rd] = r[rn] + imm;
            break;
        case 2:
            r[rd] = r[rn] + (r[rm] << sh);
            break;
        case 3:
            r[rd] = r[rn] - imm;
            break;
        case 4:
            r[rd] = r[rm] * r[rn];
            break;
        case 5:
            r[rd] = r[rm] * r[rn] + r[imm];
            break;
        case 6: {
            // Both factors are sign-extended before multiplying, so the high word is right for
            // negative values.
            const s64 product = s64{static_cast<s32>(r[rm])} * static_cast<s32>(r[imm]);
            r[rd] = static_cast<u32>(product);
            r[rn] = static_cast<u32>(static_cast<u64>(product) >> 32);
            break;
        }
        case 7:
            r[rd] = r[rn] - (r[rm] << sh);
            break;
        case 8:
            r[rd] = r[rn] + r[rm] + ((cpsr >> 29) & 1);
            break;
        case 9: {
            r[rd] = flags_add(r[rm] >> sh, ~r[rn], true);
            break;
        }
        case 10:
            r[rd] = imm;
            break;
        case 11:
            r[rd] = r[rm] << sh;
            break;
        case 12:
            r[rd] = r[rm] >> sh;
            break;
        case 13:
            r[rd] = static_cast<u32>(static_cast<s32>(r[rm]) >> sh);
            break;
        case 14:
            flags_add(r[rn], ~r[rm], true);
            break;
        case 15:
            flags_add(r[rn], ~imm, true);
            break;
        case 16:
            e--;
            // The budget is charged first and continue skips the common tail, which would step
            // past the target. The same pattern serves all the taken branches.
            if (branch_slot(imm)) {
                continue;
            }
            goto out;
        case 32:
            r[14] = at_slot() + 4;
            e--;
            if (branch_slot(imm)) {
                continue;
            }
            goto out;
        case 17:
        case 19:
        case 28:
        case 26: {
            const u32 at = (op->code == 17 || op->code == 19) ? r[rn] + imm : r[rn];
            const bool word = op->code == 17 || op->code == 28;
            // A null host pointer is a miss. It is checked before any register changes, so leaving
            // the batch with the PC on this slot lets the instruction be run again from the start.
            const u8 *h = tlb_host(at, word ? 4 : 1, 0);
            if (!h) {
                miss = true;
                break;
            }
            u32 v = 0;
            if (word) {
                std::memcpy(&v, h, 4);
            } else {
                v = *h;
            }
            if (op->code == 28 || op->code == 26) {
                r[rn] += imm;
            }
            r[rd] = v;
            break;
        }
        case 18:
        case 20:
        case 29:
        case 27: {
            const u32 at = (op->code == 18 || op->code == 20) ? r[rn] + imm : r[rn];
            const bool word = op->code == 18 || op->code == 29;
            u8 *h = tlb_host(at, word ? 4 : 1, 1);
            if (!h) {
                miss = true;
                break;
            }
            if (word) {
                std::memcpy(h, &r[rd], 4);
            } else {
                *h = static_cast<u8>(r[rd]);
            }
            if (op->code == 29 || op->code == 27) {
                r[rn] += imm;
            }
            break;
        }
        case 21:
        case 22:
        case 23: {
            const u32 at = op->aux ? r[rn] : r[rn] + imm;
            u8 *h = tlb_host(at, 2, op->code == 23 ? 1 : 0);
            if (!h) {
                miss = true;
                break;
            }
            if (op->code == 23) {
                const u16 v = static_cast<u16>(r[rd]);
                std::memcpy(h, &v, 2);
                if (op->aux) {
                    r[rn] += imm;
                }
            } else {
                u16 v;
                std::memcpy(&v, h, 2);
                if (op->aux) {
                    r[rn] += imm;
                }
                // Code 22 sign-extends the halfword: 0x8000 loads as 0xFFFF8000, while code 21
                // gives 0x00008000.
                r[rd] = op->code == 22 ? static_cast<u32>(static_cast<s32>(static_cast<s16>(v))) : v;
            }
            break;
        }
        case 24:
        case 25: {
            const u32 at = r[rn] + (r[rm] << sh);
            u8 *h = tlb_host(at, 4, op->code == 24 ? 0 : 1);
            if (!h) {
                miss = true;
                break;
            }
            if (op->code == 24) {
                u32 v;
                std::memcpy(&v, h, 4);
                if (op->aux) {
                    r[rn] = at;
                }
                r[rd] = v;
            } else {
                std::memcpy(h, &r[rd], 4);
                if (op->aux) {
                    r[rn] = at;
                }
            }
            break;
        }
        case 30:
        case 31: {
            const u32 count = sh;
            const u32 start = r[rn] + static_cast<u32>(static_cast<s32>(static_cast<s8>(op->aux)));
            // One lookup covers the whole transfer, so the copy loop needs no checks and cannot
            // stop halfway.
            u8 *h = tlb_host(start, 4 * count, op->code == 30 ? 0 : 1);
            if (!h) {
                miss = true;
                break;
            }
            const u32 list = imm;
            const u32 base_value = r[rn];
            // A loaded PC is held back until the base write-back is done, since acting on it
            // leaves this case.
            std::optional<u32> target;
            for (u32 i = 0; i < 16; i++) {
                if (!(list & (1u << i))) {
                    continue;
                }
                if (op->code == 30) {
                    u32 v;
                    std::memcpy(&v, h, 4);
                    if (i == 15) {
                        target = v;
                    } else {
                        r[i] = v;
                    }
                } else {
                    // A stored PC is written as the instruction address plus 8.
                    const u32 v = i == 15 ? at_slot() + 8 : r[i];
                    std::memcpy(h, &v, 4);
                }
                h += 4;
            }
            if (op->rm) {
                r[rn] = base_value + static_cast<u32>(static_cast<s32>(static_cast<s8>(op->rm)));
            }
            if (target) {
                e--;
                if (load_pc(*target)) {
                    continue;
                }
                goto out;
            }
            break;
        }
        case 33:
        case 34: {
            // The target is read before the link register is written, so a call through r14 still
            // goes to its old value.
            const u32 target = r[rm];
            if (op->code == 34) {
                r[14] = at_slot() + 4;
            }
            e--;
            if (load_pc(target)) {
                continue;
            }
            goto out;
        }
        case 35:
        case 36: {
            const u32 at = op->code == 35 ? at_slot() + imm : at_slot() + 8 + (r[rm] << sh);
            const u8 *h = tlb_host(at, 4, 0);
            if (!h) {
                miss = true;
                break;
            }
            u32 target;
            std::memcpy(&target, h, 4);
            e--;
            if (load_pc(target)) {
                continue;
            }
            goto out;
        }
        case 37:
            r[rd] = r[rn] & imm;
            break;
        case 38:
        case 39: {
            const u32 v = r[rn] & imm;
            flags_nz(v);
            if (op->aux) {
                cpsr = (cpsr & ~0x20000000u) | ((imm >> 31) << 29);
            }
            if (op->code == 39) {
                r[rd] = v;
            }
            break;
        }
        case 40:
            flags_add(r[rn], ~r[rm], true);
            // With a budget of one, only the compare runs and the untouched branch slot is
            // executed next time.
            if (e >= 2) {
                e -= 2;
                if (!condition_passed(op->aux, cpsr)) {
                    f += 2;
                    continue;
                }
                // The offset was taken from the branch slot, so the position moves there before it
                // is applied.
                f++;
                if (branch_slot(imm)) {
                    continue;
                }
                goto out;
            }
            break;
        case 41: {
            const u32 at = r[rn] + (r[rm] << sh);
            // Eight bytes from offset 4088 end exactly at the page boundary; anything later could
            // span two pages.
            if (e >= 2 && (at & 0xFFF) <= 4088) {
                u8 *h = tlb_host(at, 8, 1);
                if (h) {
                    std::memcpy(h, &r[rd], 4);
                    std::memcpy(h + 4, &r[imm], 4);
                    r[rn] = at;
                    e -= 2;
                    f += 2;
                    continue;
                }
            }
            // Fallback that performs only the first store with its write-back. The second slot
            // still holds its own store and runs next.
            u8 *h = tlb_host(at, 4, 1);
            if (!h) {
                miss = true;
                break;
            }
            std::memcpy(h, &r[rd], 4);
            r[rn] = at;
            break;
        }
        case 42:
            r[rd] = ctx_[ctx_vfp + imm];
            break;
        case 43:
            ctx_[ctx_vfp + imm] = r[rd];
            break;
        case 44:
            r[rd] = ctx_[ctx_vfp + imm];
            r[rn] = ctx_[ctx_vfp + imm + 1];
            break;
        case 45:
            ctx_[ctx_vfp + imm] = r[rd];
            ctx_[ctx_vfp + imm + 1] = r[rn];
            break;
        case 46: {
            const u32 source = ctx_[ctx_vfp + rm];
            // Each 32-bit integer is exactly representable as a double, so rounding modes play no
            // part.
            const double value =
                op->aux ? static_cast<double>(static_cast<s32>(source)) : static_cast<double>(source);
            const u64 bits = std::bit_cast<u64>(value);
            ctx_[ctx_vfp + imm] = static_cast<u32>(bits);
            ctx_[ctx_vfp + imm + 1] = static_cast<u32>(bits >> 32);
            break;
        }
        case 47: {
            const u32 next_pc = data_processing(op->operand, r, cpsr, at_slot(), 4);
            // A different address means the instruction wrote the PC, so the batch jumps within
            // the page or leaves.
            if (next_pc != at_slot() + 4) {
                e--;
                if ((next_pc & ~0xFFFu) == b) {
                    f = (next_pc - b) >> 2;
                    continue;
                }
                leave_at = true;
                leave_pc = next_pc;
                goto out;
            }
            break;
        }
        case 48:
        case 49: {
            // VFP transfers are specialized before the PC base is ruled out, so the biased PC has
            // to be handled here.
            const u32 base_value = rn == 15 ? at_slot() + 8 : r[rn];
            const u32 start = (op->aux & 1) ? base_value : base_value + imm;
            const u32 count = sh;
            u8 *h = tlb_host(start, 4 * count, op->code == 48 ? 0 : 1);
            // An empty transfer is treated as a miss and left to another path.
            if (!h || count == 0) {
                miss = true;
                break;
            }
            if (op->code == 48) {
                std::memcpy(&ctx_[ctx_vfp + rm], h, 4 * count);
            } else {
                std::memcpy(h, &ctx_[ctx_vfp + rm], 4 * count);
            }
            if (op->aux & 2) {
                r[rn] = base_value + imm;
            }
            break;
        }
        case 50:
            if (!exec_vfp_data(op->operand, at_slot())) {
                e--;
                goto out;
            }
            break;
        case 51:
            cpsr = (cpsr & ~imm) | (r[rm] & imm);
            break;
        case 53:
            break;
        case 54:
            // The condition was already tested above, so the handler is told to run
            // unconditionally.
            execute(instruction::make(op->operand, kind_multiply_dual, 14), at_slot(), 4);
            break;
        case 55:
            r[rd] = r[rn] | (r[rm] << sh);
            break;
        case 56:
            r[rd] = flags_add(r[rn], ~imm, true);
            break;
        case 57:
        case 58: {
            const u32 at = r[rn] + r[rm];
            u8 *h = tlb_host(at, 2, op->code == 57 ? 0 : 1);
            if (!h) {
                miss = true;
                break;
            }
            if (op->code == 57) {
                u16 v;
                std::memcpy(&v, h, 2);
                r[rd] = v;
            } else {
                const u16 v = static_cast<u16>(r[rd]);
                std::memcpy(h, &v, 2);
            }
            break;
        }
        case 59: {
            const u8 *h = tlb_host(r[rn] + imm, 4, 0);
            if (!h) {
                miss = true;
                break;
            }
            std::memcpy(&r[rd], h, 4);
            if (e >= 2) {
                // The first load is committed before the second is looked up. A miss then leaves
                // with the PC on the second slot, and the first is not repeated.
                e--;
                f++;
                const arm_op &second = ops[f];
                const u8 *h2 = tlb_host(r[second.rn] + second.operand, 4, 0);
                if (!h2) {
                    goto out;
                }
                std::memcpy(&r[second.rd], h2, 4);
            }
            break;
        }
        case 60:
        case 61:
        case 62:
        case 63:
        case 64:
        case 65:
        case 66:
        case 67: {
            const u32 result = run_arm_block(ops + f, *op, b + 4 * f, e);
            // result: slots done; the high bit marks a miss after them.
            const u32 done = result & 0xFF;
            // Finished slots are charged even when a miss follows, so the PC ends on the slot that
            // has to be redone.
            e -= done;
            f += done;
            if (result & 0x100) {
                goto out;
            }
            continue;
        }
        case 68:
            // The end marker is no instruction, so it costs no budget.
            goto out;
        case arm_ldr_literal: {
            const u8 *h = tlb_host(at_slot() + imm, 4, 0);
            if (!h) {
                miss = true;
                break;
            }
            std::memcpy(&r[rd], h, 4);
            break;
        }
        case arm_ldr_pre:
        case arm_ldrb_pre: {
            const u32 at = r[rn] + imm;
            const bool word = op->code == arm_ldr_pre;
            const u8 *h = tlb_host(at, word ? 4 : 1, 0);
            if (!h) {
                miss = true;
                break;
            }
            u32 v = *h;
            if (word) {
                std::memcpy(&v, h, 4);
            }
            // The base changes only after the lookup has succeeded, which keeps a miss repeatable.
            // The registers are known to differ, so the order of these two writes is free.
            r[rn] = at;
            r[rd] = v;
            break;
        }
        case arm_str_pre:
        case arm_strb_pre: {
            const u32 at = r[rn] + imm;
            const bool word = op->code == arm_str_pre;
            u8 *h = tlb_host(at, word ? 4 : 1, 1);
            if (!h) {
                miss = true;
                break;
            }
            if (word) {
                std::memcpy(h, &r[rd], 4);
            } else {
                *h = static_cast<u8>(r[rd]);
            }
            r[rn] = at;
            break;
        }
        default:
            miss = true;
            break;
        }
        if (miss) {
            break;
        }
        e--;
        if (next) {
            f++;
        }
    }
out:
    // Exits from the loop meet here to publish the count and the PC. An explicit leave address
    // wins; otherwise the PC comes from the slot index, which on a miss is the operation that did
    // not run.
    executed_ = limit - e;
    r[15] = leave_at ? leave_pc : b + 4 * f;
    return executed_ != start_count;
}

} // namespace tavrin::arm::corvane
