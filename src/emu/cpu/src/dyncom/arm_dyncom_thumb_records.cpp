/*
 * Rewrites the freshly translated records of one Thumb block so that common instructions get
 * dedicated operations instead of the general ARM ones. The pass walks the translation cache from
 * the block's start to its top, decodes the halfword saved in each general record, and overwrites
 * the operation index and component in place. Records keep their size and position. It has to run
 * once fusion is done and the flows are settled, since it reads both.
 */
#include <cpu/dyncom/arm_dyncom_trans.h>

#include <bit>

namespace tavrin::arm {

namespace {

static_assert(sizeof(thumb_rec) <= record_component_room);

constexpr u32 bits(u32 value, unsigned high, unsigned low) { return (value >> low) & ((1u << (high - low + 1)) - 1); }

// The specialised operation for halfword `h` at `pc`, or 0 to keep the
// general record. Only forms whose registers are R0-R14 are taken, so no
// handler needs the R15-as-operand rules.
u32 specialise(u32 h, u32 pc, thumb_rec &t) {
    t.d = static_cast<u8>(bits(h, 2, 0));
    t.n = static_cast<u8>(bits(h, 5, 3));
    t.m = static_cast<u8>(bits(h, 8, 6));
    switch (bits(h, 15, 11)) {
    case 0x00: // LSL #imm; #0 is MOVS
        t.m = t.n;
        t.imm = bits(h, 10, 6);
        return t.imm ? op_t_lsl_imm : op_t_movs_reg;
    case 0x01: // LSR, ASR #imm; #0 means #32
    case 0x02:
        t.m = t.n;
        // An encoded shift of 0 stands for 32, so LSRS R0, R1, #0 is stored with imm 32.
        t.imm = bits(h, 10, 6) ? bits(h, 10, 6) : 32;
        return bits(h, 15, 11) == 1 ? op_t_lsr_imm : op_t_asr_imm;
    case 0x03: {
        static constexpr u32 ops[4] = {op_t_add_reg, op_t_sub_reg, op_t_add_imm, op_t_sub_imm};
        // Bits 8-6 are either Rm or a 3-bit immediate, so both fields are filled and the chosen
        // operation uses the one it needs.
        t.imm = t.m;
        return ops[bits(h, 10, 9)];
    }
    case 0x04:
    case 0x05:
    case 0x06:
    case 0x07: {
        static constexpr u32 ops[4] = {op_t_mov_imm, op_t_cmp_imm, op_t_add_imm, op_t_sub_imm};
        t.d = t.n = static_cast<u8>(bits(h, 10, 8));
        t.imm = bits(h, 7, 0);
        return ops[bits(h, 12, 11)];
    }
    case 0x08:
        if (!bits(h, 10, 10)) {
            static constexpr u32 ops[16] = {op_t_and, op_t_eor, op_t_lsl_reg, op_t_lsr_reg, op_t_asr_reg, op_t_adc,
                op_t_sbc, op_t_ror_reg, op_t_tst, op_t_neg, op_t_cmp_reg, op_t_cmn, op_t_orr, op_t_mul, op_t_bic,
                op_t_mvn};
            // Rd is also the first operand; Rm (bits 5-3) the second.
            t.m = t.n;
            // Must follow the copy of n into m, because it overwrites the Rm number held there.
            t.n = t.d;
            return ops[bits(h, 9, 6)];
        } else {
            const u32 d = bits(h, 2, 0) | (bits(h, 7, 7) << 3);
            const u32 m = bits(h, 6, 3);
            if (d == 15 || m == 15) {
                return 0;
            }
            t.d = t.n = static_cast<u8>(d);
            t.m = static_cast<u8>(m);
            switch (bits(h, 9, 8)) {
            case 0: return op_t_add_nf;
            case 1: return op_t_cmp_reg;
            case 2: return op_t_mov_nf;
            default: return 0;
            }
        }
    case 0x09:
        t.d = static_cast<u8>(bits(h, 10, 8));
        // The PC reads as the instruction's address plus 4, rounded down to a word. At pc 0x1002
        // with an immediate of 3 this gives 0x1000 + 4 + 12 = 0x1010.
        t.imm = (pc & ~3u) + 4 + bits(h, 7, 0) * 4;
        return op_t_ldr_abs;
    case 0x0A:
    case 0x0B: {
        static constexpr u32 ops[8] = {op_t_str_reg, op_t_strh_reg, op_t_strb_reg, op_t_ldrsb_reg, op_t_ldr_reg,
            op_t_ldrh_reg, op_t_ldrb_reg, op_t_ldrsh_reg};
        return ops[bits(h, 11, 9)];
    }
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F: {
        static constexpr u32 ops[4] = {op_t_str_imm, op_t_ldr_imm, op_t_strb_imm, op_t_ldrb_imm};
        const u32 op = bits(h, 12, 11);
        t.imm = bits(h, 10, 6) * (op < 2 ? 4 : 1);
        return ops[op];
    }
    case 0x10:
    case 0x11:
        t.imm = bits(h, 10, 6) * 2;
        return bits(h, 11, 11) ? op_t_ldrh_imm : op_t_strh_imm;
    case 0x12:
    case 0x13:
        t.d = static_cast<u8>(bits(h, 10, 8));
        t.n = 13;
        t.imm = bits(h, 7, 0) * 4;
        return bits(h, 11, 11) ? op_t_ldr_imm : op_t_str_imm;
    case 0x14: // ADD Rd, PC, #imm: a fixed value
        t.d = static_cast<u8>(bits(h, 10, 8));
        t.imm = (pc & ~3u) + 4 + bits(h, 7, 0) * 4;
        return op_t_set_nf;
    case 0x15:
        t.d = static_cast<u8>(bits(h, 10, 8));
        t.n = 13;
        t.imm = bits(h, 7, 0) * 4;
        return op_t_addi_nf;
    case 0x16:
    case 0x17:
        if (bits(h, 11, 8) == 0) { // ADD/SUB SP, SP, #imm
            t.d = t.n = 13;
            t.imm = bits(h, 6, 0) * 4;
            if (bits(h, 7, 7)) {
                // Subtraction becomes addition modulo 2^32: SUB SP, #16 stores 0xFFFFFFF0.
                t.imm = 0u - t.imm;
            }
            return op_t_addi_nf;
        }
        if ((h & 0xF600) == 0xB400 && bits(h, 8, 0) != 0) {
            const bool load = bits(h, 11, 11);
            const bool r = bits(h, 8, 8);
            t.list = bits(h, 7, 0) | (r ? (load ? 0x8000u : 0x4000u) : 0);
            t.count = static_cast<u8>(std::popcount(t.list));
            t.n = 13;
            t.writeback = 1;
            if (!load) {
                return op_t_push;
            }
            // The count was taken with PC or LR included. POP {R4, PC} leaves list 0x10 but count
            // 2.
            t.list &= 0xFF;
            return r ? op_t_pop_pc : op_t_pop;
        }
        return 0;
    case 0x18:
    case 0x19:
        t.n = static_cast<u8>(bits(h, 10, 8));
        t.list = bits(h, 7, 0);
        if (t.list == 0) {
            return 0;
        }
        t.count = static_cast<u8>(std::popcount(t.list));
        if (bits(h, 11, 11)) {
            // A base register that is also loaded keeps the loaded value, so there is no
            // write-back then.
            t.writeback = !(t.list & (1u << t.n));
            return op_t_ldmia;
        }
        t.writeback = 1;
        return op_t_stmia;
    default: return 0;
    }
}

} // namespace

void SpecialiseThumbRecords(ARMul_State *cpu, u64 start, u32 address) {
    u8 *const cache = cpu->TransCache.get();
    u64 offset = start;
    u32 pc = address;
    // The fused shift pair reads its second record as the general one.
    bool second_of_pair = false;
    while (offset < cpu->TransCacheTop) {
        auto *inst = reinterpret_cast<arm_inst *>(cache + offset);
        // The pad_ of a loop record is its length in records. pc stays put, so the records behind
        // it are matched from the same address.
        if (inst->op_index == op_loop_accel || inst->op_index == op_thumb_counted_loop) {
            offset += inst->pad_ * record_stride;
            continue;
        }
        offset += record_stride;
        const u32 here = pc;
        pc += 2;
        const bool keep = second_of_pair;
        second_of_pair = false;
        if (inst->op_index == op_b_cond_thumb) {
            inst->op_index = op_t_b_cond;
            continue;
        }
        if (inst->op_index == op_b_2_thumb) {
            inst->op_index = op_t_b;
            continue;
        }
        // Thumb branch records have pad_ 0, which would decode as MOVS R0, R0, so they must not
        // reach the decoder. The two fused kinds still carry the halfword of their first
        // instruction.
        if (inst->op_index >= op_b_2_thumb && inst->op_index != op_cmp_b_cond_thumb &&
            inst->op_index != op_lsl_lsr_pair) {
            continue;
        }
        thumb_rec t{};
        const u32 op = specialise(inst->pad_, here, t);
        // A record that ends its block (page end, a failed decode after it)
        // keeps the general handler, which checks the flow.
        // POP with PC ends its block and dispatches itself.
        const s32 flow = op == op_t_pop_pc ? indirect_branch : non_branch;
        if (op == 0 || keep || inst->flow != flow) {
            // Reached only when the general record stays. If the first half of a pair is
            // specialised, the pair splits and its second half may be specialised too.
            second_of_pair = inst->op_index == op_lsl_lsr_pair;
            continue;
        }
        inst->op_index = op;
        *inst->component<thumb_rec>() = t;
    }
}

} // namespace tavrin::arm
