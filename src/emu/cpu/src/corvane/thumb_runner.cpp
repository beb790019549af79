#include "corvane/interpreter.h"

#include <bit>

namespace tavrin::arm::corvane {

namespace {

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

constexpr u32 bits(u32 v, unsigned low, unsigned count) { return (v >> low) & ((1u << count) - 1); }
constexpr u32 pack(u32 code, u32 op1, u32 op2, u32 op3) {
    return (code & 0xFF) | ((op1 & 0xFF) << 8) | ((op2 & 0xFF) << 16) | ((op3 & 0xFF) << 24);
}
constexpr u32 code_of(u32 op) { return op & 0xFF; }
constexpr u32 op1_of(u32 op) { return (op >> 8) & 0xFF; }
constexpr u32 op2_of(u32 op) { return (op >> 16) & 0xFF; }
constexpr u32 op3_of(u32 op) { return op >> 24; }

} // namespace

u32 thumb::decode(u16 halfword) {
    const u32 hw = halfword;
    if (hw < 0x1800) {
        return pack(thumb_lsl_imm + bits(hw, 11, 2), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 5));
    }
    if (hw < 0x2000) {
        return pack(thumb_add_reg + bits(hw, 9, 2), bits(hw, 0, 3), bits(hw, 3, 3), bits(hw, 6, 3));
    }
    if (hw < 0x4000) {
        static constexpr u8 codes[4] = {thumb_mov_imm, thumb_cmp_imm, thumb_add_imm, thumb_sub_imm};
        const u32 rd = bits(hw, 8, 3);
        return pack(codes[bits(hw, 11, 2)], rd, rd, hw & 0xFF);
    }
    if (hw < 0x4400) {
        return pack(thumb_and + bits(hw, 6, 4), bits(hw, 0, 3), bits(hw, 0, 3), bits(hw, 3, 3));
    }
    const u32 rm_hi = bits(hw, 3, 4);
    const u32 rd_hi = (bits(hw, 7, 1) << 3) | bits(hw, 0, 3);
    if (hw < 0x4700 && rm_hi != 15 && rd_hi != 15) {
        static constexpr u8 codes[3] = {thumb_add_hi, thumb_cmp_hi, thumb_mov_hi};
        return pack(codes[bits(hw, 8, 2)], rd_hi, rd_hi, rm_hi);
    }
    if ((hw & 0xFF07) == 0x4700 && rm_hi != 15) {
        return pack((hw & 0x80) ? thumb_blx_reg : thumb_bx, 0, rm_hi, 0);
    }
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
        return pack((hw & 0x800) ? thumb_ldr_imm : thumb_str_imm, bits(hw, 8, 3), 13, hw & 0xFF);
    }
    if ((hw >> 8) == 0xB0) {
        return pack((hw & 0x80) ? thumb_sub_sp : thumb_add_sp, 13, 13, hw & 0x7F);
    }
    if ((hw & 0xF600) == 0xB400 && (hw & 0x1FF) != 0) {
        const bool pop = hw & 0x800;
        const u32 list = hw & 0xFF;
        const u32 lowest = list ? static_cast<u32>(std::countr_zero(list)) : 0;
        const u32 count = static_cast<u32>(std::popcount(list));
        const bool contiguous = list == 0 || ((list >> lowest) & ((list >> lowest) + 1)) == 0;
        if (contiguous) {
            return pack(pop ? thumb_pop_run : thumb_push_run, bits(hw, 8, 1), 13, lowest | (count << 4));
        }
        return pack(pop ? thumb_ldm : thumb_stm, bits(hw, 8, 1), 13, list);
    }
    if (hw <= 0xBF40 && (hw & 0xFF0F) == 0xBF00) {
        return pack(thumb_nop, 0, 0, 0);
    }
    if ((hw >> 12) == 12 && (hw & 0xFF) != 0 && !((hw >> bits(hw, 8, 3)) & 1)) {
        return pack((hw & 0x800) ? thumb_ldm : thumb_stm, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if ((hw >> 11) == 30) {
        return pack(thumb_bl_prefix, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if ((hw >> 11) == 31) {
        return pack(thumb_bl_suffix, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    if (hw >= 0xD000 && hw <= 0xDDFF) {
        return pack(thumb_b_cond, bits(hw, 8, 4), 0, hw & 0xFF);
    }
    if ((hw >> 11) == 28) {
        return pack(thumb_b, 0, bits(hw, 8, 3), hw & 0xFF);
    }
    return pack(thumb_slow, 0, 0, 0);
}

void interpreter::build_thumb_page(code_page &page, const u8 *host) {
    page.thumb_ops = arena_.make<u32>(2048);
    u32 *ops = page.thumb_ops.get();
    for (u32 i = 0; i < 2048; i++) {
        u16 hw;
        std::memcpy(&hw, host + 2 * i, 2);
        ops[i] = thumb::decode(hw);
    }
    account(page);
    if (!switches_.pair_fusion) {
        return;
    }
    for (u32 i = 1; i < 2048; i++) {
        const u32 first = ops[i - 1];
        const u32 second = ops[i];
        const u32 c1 = code_of(first);
        const u32 c2 = code_of(second);
        u32 fused = 0;
        if ((c1 == thumb_cmp_reg || c1 == thumb_cmp_hi) && c2 == thumb_b_cond) {
            fused = thumb_cmp_branch;
        } else if (c1 == thumb_cmp_imm && c2 == thumb_b_cond) {
            fused = thumb_cmp_imm_branch;
        } else if (c1 == thumb_lsl_imm && op3_of(first) == 0 && c2 == thumb_lsl_imm && op3_of(second) != 0 &&
                   op1_of(second) == op1_of(first) && op2_of(second) == op1_of(first)) {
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
            ops[i - 1] = (first & ~0xFFu) | fused;
        }
    }
}

bool interpreter::run_thumb(u32 limit) {
    const u32 pc = ctx_[15];
    const u32 b = pc & ~0xFFFu;
    const code_tlb_entry *entry = runner_entry(pc, true);
    if (!entry) {
        return false;
    }
    const u32 *ops = entry->thumb_ops;
    u32 *r = ctx_.data();
    u32 &cpsr_word = ctx_[ctx_cpsr];
    const u32 start_count = executed_;
    s32 n = static_cast<s32>(limit - executed_);
    s32 u = static_cast<s32>((pc >> 1) & 2047);

    // N and Z live as the value that set them: N is its top bit, Z that it
    // is zero; one store per flag-setting op instead of two tests.
    u32 n_value = cpsr_word & 0x80000000u;
    u32 z_value = (cpsr_word >> 30) & 1 ? 0 : 1;
    // C and V as words holding 0 or 1: no conversions to bool on the way.
    u32 fc = (cpsr_word >> 29) & 1;
    u32 fv = (cpsr_word >> 28) & 1;
    bool leave_arm = false; // the runner ends in ARM state
    u32 leave_pc = 0;
    bool leave_at = false; // PC given explicitly by leave_pc

    auto nz = [&](u32 v) {
        n_value = v;
        z_value = v;
    };
    auto add = [&](u32 a, u32 x, u32 carry_in) {
        const u64 wide = u64{a} + x + carry_in;
        const u32 res = static_cast<u32>(wide);
        fc = static_cast<u32>(wide >> 32);
        fv = ((a ^ res) & (x ^ res)) >> 31;
        nz(res);
        return res;
    };
    auto sub = [&](u32 a, u32 x) { return add(a, ~x, true); };
    auto passed = [&](u32 cond) {
        const u32 flags = ((n_value >> 31) << 3) | (u32{z_value == 0} << 2) | (fc << 1) | fv;
        return cond >= 14 || ((condition_masks[cond] >> flags) & 1);
    };
    auto here = [&] { return b + 2 * static_cast<u32>(u); };
    // Interworking target of BX and POP: continue in the page or leave.
    auto branch_to = [&](u32 target) -> bool {
        if (target & 1) {
            const u32 at = target - 1;
            if ((at & ~0xFFFu) == b) {
                u = static_cast<s32>((at - b) >> 1);
                return true;
            }
            leave_at = true;
            leave_pc = at;
            return false;
        }
        leave_arm = true;
        leave_pc = target & ~3u;
        return false;
    };
    auto lsl_imm = [&](u32 op) {
        const u32 v = r[op2_of(op)];
        const u32 s = op3_of(op);
        u32 res = v;
        if (s) {
            fc = (v >> (32 - s)) & 1;
            res = v << s;
        }
        r[op1_of(op)] = res;
        nz(res);
    };
    // Loads and stores answer false on a TLB miss; nothing has changed then.
    auto ldr_imm = [&](u32 op) {
        const u32 at = r[op2_of(op)] + op3_of(op) * 4;
        const u8 *h = tlb_host(at, 4, 0);
        if (!h) {
            return false;
        }
        u32 v;
        std::memcpy(&v, h, 4);
        r[op1_of(op)] = v;
        return true;
    };
    auto str_imm = [&](u32 op) {
        const u32 at = r[op2_of(op)] + op3_of(op) * 4;
        u8 *h = tlb_host(at, 4, 1);
        if (!h) {
            return false;
        }
        std::memcpy(h, &r[op1_of(op)], 4);
        return true;
    };
    auto ldrh_reg = [&](u32 op) {
        const u32 at = r[op2_of(op)] + r[op3_of(op)];
        const u8 *h = tlb_host(at, 2, 0);
        if (!h) {
            return false;
        }
        u16 v;
        std::memcpy(&v, h, 2);
        r[op1_of(op)] = v;
        return true;
    };
    // PUSH/POP and STMIA/LDMIA over a register mask plus LR or PC.
    auto transfer = [&](bool load, u32 rn, u32 list, bool extra) -> int {
        const u32 count = register_count(list) + (extra ? 1 : 0);
        const bool push = !load && rn == 13;
        const u32 start = push ? r[13] - 4 * count : r[rn];
        u8 *h = tlb_host(start, 4 * count, load ? 0 : 1);
        if (!h || count == 0) {
            return 0;
        }
        r[rn] = push ? start : r[rn] + 4 * count;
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
                u32 v;
                std::memcpy(&v, h, 4);
                leave_pc = v;
                return 2;
            }
            std::memcpy(h, &r[14], 4);
        }
        return 1;
    };

    while (n > 0 && static_cast<u32>(u) < 2048) {
        const u32 op = ops[u];
        const u32 code = code_of(op);
        const u32 a1 = op1_of(op);
        const u32 a2 = op2_of(op);
        const u32 a3 = op3_of(op);
        bool next = true;
        bool stop_here = false;
        switch (code) {
        case thumb_lsl_imm:
            lsl_imm(op);
            break;
        case thumb_lsr_imm: {
            const u32 v = r[a2];
            u32 res;
            if (a3 == 0) {
                fc = v >> 31;
                res = 0;
            } else {
                fc = (v >> (a3 - 1)) & 1;
                res = v >> a3;
            }
            r[a1] = res;
            nz(res);
            break;
        }
        case thumb_asr_imm: {
            const u32 v = r[a2];
            u32 res;
            if (a3 == 0) {
                fc = v >> 31;
                res = static_cast<u32>(static_cast<s32>(v) >> 31);
            } else {
                fc = (v >> (a3 - 1)) & 1;
                res = static_cast<u32>(static_cast<s32>(v) >> a3);
            }
            r[a1] = res;
            nz(res);
            break;
        }
        case thumb_add_reg:
            r[a1] = add(r[a2], r[a3], false);
            break;
        case thumb_sub_reg:
            r[a1] = sub(r[a2], r[a3]);
            break;
        case thumb_add_imm:
            r[a1] = add(r[a2], a3, false);
            break;
        case thumb_sub_imm:
            r[a1] = sub(r[a2], a3);
            break;
        case thumb_mov_imm:
            r[a1] = a3;
            nz(a3);
            break;
        case thumb_cmp_imm:
            sub(r[a1], a3);
            break;
        case thumb_and:
            r[a1] &= r[a3];
            nz(r[a1]);
            break;
        case thumb_eor:
            r[a1] ^= r[a3];
            nz(r[a1]);
            break;
        case thumb_lsl_reg:
        case thumb_lsr_reg:
        case thumb_asr_reg:
        case thumb_ror: {
            const u32 s = r[a3] & 0xFF;
            const u32 v = r[a1];
            u32 res = v;
            if (s != 0) {
                switch (code) {
                case thumb_lsl_reg:
                    fc = s < 32 ? (v >> (32 - s)) & 1 : (s == 32 ? v & 1 : 0);
                    res = s < 32 ? v << s : 0;
                    break;
                case thumb_lsr_reg:
                    fc = s < 32 ? (v >> (s - 1)) & 1 : (s == 32 ? v >> 31 : 0);
                    res = s < 32 ? v >> s : 0;
                    break;
                case thumb_asr_reg:
                    fc = s < 32 ? (v >> (s - 1)) & 1 : v >> 31;
                    res = static_cast<u32>(static_cast<s32>(v) >> (s < 32 ? s : 31));
                    break;
                default:
                    res = std::rotr(v, static_cast<int>(s & 31));
                    fc = res >> 31;
                    break;
                }
            }
            r[a1] = res;
            nz(res);
            break;
        }
        case thumb_adc:
            r[a1] = add(r[a1], r[a3], fc);
            break;
        case thumb_sbc:
            r[a1] = add(r[a1], ~r[a3], fc);
            break;
        case thumb_tst:
            nz(r[a1] & r[a3]);
            break;
        case thumb_neg:
            r[a1] = sub(0, r[a3]);
            break;
        case thumb_cmp_reg:
        case thumb_cmp_hi:
            sub(r[a1], r[a3]);
            break;
        case thumb_cmn:
            add(r[a1], r[a3], false);
            break;
        case thumb_orr:
            r[a1] |= r[a3];
            nz(r[a1]);
            break;
        case thumb_mul:
            r[a1] *= r[a3];
            nz(r[a1]);
            break;
        case thumb_bic:
            r[a1] &= ~r[a3];
            nz(r[a1]);
            break;
        case thumb_mvn:
            r[a1] = ~r[a3];
            nz(r[a1]);
            break;
        case thumb_mov_hi:
            r[a1] = r[a3];
            break;
        case thumb_add_hi:
            r[a1] += r[a3];
            break;
        case thumb_add_pc_sp:
            r[a1] = (a2 == 15 ? ((here() & ~3u) + 4) : r[13]) + a3 * 4;
            break;
        case thumb_add_sp:
            r[13] += a3 * 4;
            break;
        case thumb_sub_sp:
            r[13] -= a3 * 4;
            break;
        case thumb_ldr_literal: {
            const u8 *h = tlb_host((here() & ~3u) + 4 + a3 * 4, 4, 0);
            if (!h) {
                stop_here = true;
                break;
            }
            std::memcpy(&r[a1], h, 4);
            break;
        }
        case thumb_str_imm:
            stop_here = !str_imm(op);
            break;
        case thumb_ldr_imm:
            stop_here = !ldr_imm(op);
            break;
        case thumb_strb_imm:
        case thumb_strb_reg: {
            const u32 at = r[a2] + (code == thumb_strb_imm ? a3 : r[a3]);
            u8 *h = tlb_host(at, 1, 1);
            if (!h) {
                stop_here = true;
                break;
            }
            *h = static_cast<u8>(r[a1]);
            break;
        }
        case thumb_ldrb_imm:
        case thumb_ldrb_reg:
        case thumb_ldrsb_reg: {
            const u32 at = r[a2] + (code == thumb_ldrb_imm ? a3 : r[a3]);
            const u8 *h = tlb_host(at, 1, 0);
            if (!h) {
                stop_here = true;
                break;
            }
            r[a1] = code == thumb_ldrsb_reg ? static_cast<u32>(static_cast<s32>(static_cast<s8>(*h))) : *h;
            break;
        }
        case thumb_strh_imm:
        case thumb_strh_reg: {
            const u32 at = r[a2] + (code == thumb_strh_imm ? a3 * 2 : r[a3]);
            u8 *h = tlb_host(at, 2, 1);
            if (!h) {
                stop_here = true;
                break;
            }
            const u16 v = static_cast<u16>(r[a1]);
            std::memcpy(h, &v, 2);
            break;
        }
        case thumb_ldrh_imm:
        case thumb_ldrsh_reg: {
            const u32 at = r[a2] + (code == thumb_ldrh_imm ? a3 * 2 : r[a3]);
            const u8 *h = tlb_host(at, 2, 0);
            if (!h) {
                stop_here = true;
                break;
            }
            u16 v;
            std::memcpy(&v, h, 2);
            r[a1] = code == thumb_ldrsh_reg ? static_cast<u32>(static_cast<s32>(static_cast<s16>(v))) : v;
            break;
        }
        case thumb_ldrh_reg:
            stop_here = !ldrh_reg(op);
            break;
        case thumb_str_reg:
        case thumb_ldr_reg: {
            const u32 at = r[a2] + r[a3];
            u8 *h = tlb_host(at, 4, code == thumb_ldr_reg ? 0 : 1);
            if (!h) {
                stop_here = true;
                break;
            }
            if (code == thumb_ldr_reg) {
                std::memcpy(&r[a1], h, 4);
            } else {
                std::memcpy(h, &r[a1], 4);
            }
            break;
        }
        case thumb_b: {
            const s32 off = static_cast<s32>(((a2 << 8) | a3) << 21) >> 21;
            u += off + 2;
            next = false;
            break;
        }
        case thumb_b_cond:
            if (passed(a1)) {
                u += static_cast<s32>(static_cast<s8>(a3)) + 2;
                next = false;
            }
            break;
        case thumb_bl_prefix: {
            const s32 high = static_cast<s32>(((a2 << 8) | a3) << 21) >> 21;
            r[14] = here() + 4 + (static_cast<u32>(high) << 12);
            break;
        }
        case thumb_bl_suffix: {
            const u32 target = (r[14] + ((a2 << 8) | a3) * 2) & ~1u;
            r[14] = (here() + 2) | 1;
            next = false;
            if ((target & ~0xFFFu) == b) {
                u = static_cast<s32>((target - b) >> 1);
            } else {
                leave_at = true;
                leave_pc = target;
                u = -1;
            }
            break;
        }
        case thumb_stm:
        case thumb_push_run:
        case thumb_ldm:
        case thumb_pop_run: {
            const bool load = code == thumb_ldm || code == thumb_pop_run;
            u32 list = a3;
            if (code == thumb_push_run || code == thumb_pop_run) {
                const u32 count = a3 >> 4;
                list = ((1u << count) - 1) << (a3 & 15);
            }
            const int done = transfer(load, a2, list, a1 != 0);
            if (done == 0) {
                stop_here = true;
                break;
            }
            if (done == 2) {
                // POP {.., pc}
                const u32 target = leave_pc;
                n--;
                if (code == thumb_pop_run) {
                    if (branch_to(target)) {
                        continue;
                    }
                    goto out;
                }
                if (target & 1) {
                    leave_at = true;
                    leave_pc = target & ~1u;
                } else {
                    leave_arm = true;
                    leave_pc = target & ~3u;
                }
                goto out;
            }
            break;
        }
        case thumb_bx:
        case thumb_blx_reg: {
            const u32 target = r[a2];
            if (code == thumb_blx_reg) {
                r[14] = (here() + 2) | 1;
            }
            n--;
            if (branch_to(target)) {
                continue;
            }
            goto out;
        }
        case thumb_blx_suffix: {
            const u32 target = (r[14] + ((a2 << 8) | a3) * 2) & ~3u;
            r[14] = (here() + 2) | 1;
            n--;
            leave_arm = true;
            leave_pc = target;
            goto out;
        }
        case thumb_nop:
            break;
        case thumb_cmp_branch:
        case thumb_cmp_imm_branch: {
            sub(r[a1], code == thumb_cmp_branch ? r[a3] : a3);
            if (n >= 2) {
                const u32 second = ops[u + 1];
                n -= 2;
                if (passed(op1_of(second))) {
                    u += 1 + static_cast<s32>(static_cast<s8>(op3_of(second))) + 2;
                } else {
                    u += 2;
                }
                continue;
            }
            break;
        }
        case thumb_mov_lsl: {
            const u32 v = r[a2];
            if (n >= 2) {
                const u32 s = op3_of(ops[u + 1]);
                fc = (v >> (32 - s)) & 1;
                r[a1] = v << s;
                nz(r[a1]);
                n -= 2;
                u += 2;
                continue;
            }
            r[a1] = v;
            nz(v);
            break;
        }
        case thumb_ldr_mov:
        case thumb_ldr_ldr:
        case thumb_lsl_ldrh:
        case thumb_str_add: {
            const u32 second = ops[u + 1];
            if (code == thumb_lsl_ldrh) {
                lsl_imm(op);
            } else if (code == thumb_str_add) {
                if (!str_imm(op)) {
                    stop_here = true;
                    break;
                }
            } else if (!ldr_imm(op)) {
                stop_here = true;
                break;
            }
            if (n < 2) {
                break;
            }
            n--;
            u++;
            switch (code) {
            case thumb_ldr_mov: {
                const u32 v = r[op2_of(second)];
                r[op1_of(second)] = v;
                nz(v);
                break;
            }
            case thumb_ldr_ldr:
                if (!ldr_imm(second)) {
                    goto out;
                }
                break;
            case thumb_lsl_ldrh:
                if (!ldrh_reg(second)) {
                    goto out;
                }
                break;
            default:
                r[op1_of(second)] = add(r[op2_of(second)], r[op3_of(second)], false);
                break;
            }
            break;
        }
        case thumb_bl_pair:
        case thumb_blx_pair: {
            const s32 high = static_cast<s32>(((a2 << 8) | a3) << 21) >> 21;
            const u32 base_target = here() + 4 + (static_cast<u32>(high) << 12);
            r[14] = base_target;
            if (n < 2) {
                break;
            }
            const u32 second = ops[u + 1];
            const u32 target = base_target + ((op2_of(second) << 8) | op3_of(second)) * 2;
            r[14] = here() + 5;
            n -= 2;
            if (code == thumb_blx_pair) {
                leave_arm = true;
                leave_pc = target & ~3u;
                goto out;
            }
            if ((target & ~0xFFFu) == b && n > 0) {
                u = static_cast<s32>((target - b) >> 1);
                continue;
            }
            leave_at = true;
            leave_pc = target;
            goto out;
        }
        default:
            stop_here = true;
            break;
        }
        if (stop_here) {
            break;
        }
        n--;
        if (next) {
            u++;
        }
    }
out:
    executed_ = limit - static_cast<u32>(n);
    if (leave_arm) {
        cpsr_word &= ~(1u << 5);
        r[15] = leave_pc;
    } else if (leave_at) {
        r[15] = leave_pc;
    } else {
        r[15] = b + 2 * static_cast<u32>(u);
    }
    cpsr_word = (cpsr_word & 0x0FFFFFFF) | (n_value & 0x80000000u) | (z_value == 0 ? 0x40000000u : 0) |
                (fc << 29) | (fv << 28);
    return executed_ != start_count;
}

} // namespace tavrin::arm::corvane
