/*
 * Joins fixed runs of three or five decoded ARM ops into one block op, and carries out many passes
 * of simple word-storing loops in one call. Fusing rewrites only the head op's code, so
 * run_arm_block takes the single codes from the same table that matching uses. For loops,
 * analyze_word_loop checks the shape without register values, and run_word_loop then works out
 * addresses and values from the live registers. Both runners report how much they did, which can
 * be less than the block or loop holds.
 */
#include "corvane/interpreter.h"

#include <bit>

namespace tavrin::arm::corvane {

namespace {

// Ops 0 to 4 of each fused block; 0 ends the three-op form.
constexpr u8 dp = arm_data_processing;
// Row b belongs to fused code 60 + b. Matching and execution both read this table, and the
// template instantiations below repeat rows 5, 6 and 7, so the two have to change together.
constexpr u8 block_patterns[8][5] = {
    {dp, dp, 55, 57, 2},  // 60
    {11, 57, dp, 58, 1},  // 61
    {dp, 55, 57, 2, 23},  // 62
    {23, dp, dp, 55, 57}, // 63
    {2, 23, dp, dp, 55},  // 64
    {57, 2, 23, dp, dp},  // 65
    {55, 57, 2, 23, dp},  // 66
    {6, dp, dp, 0, 0},    // 67
};

// Condition 14 is ARM's "always", so ops inside a block need no flag test. Data processing into
// r15 is refused because it would branch out of the middle of a block.
bool op_matches(const arm_op &op, u8 code) {
    return op.code == code && op.cond == 14 && (code != dp || op.rd != 15);
}

bool pattern_matches(const arm_op *ops, u32 remaining, u32 block) {
    const u32 length = block == 7 ? 3 : 5;
    if (remaining < length) {
        return false;
    }
    for (u32 i = 0; i < length; i++) {
        if (!op_matches(ops[i], block_patterns[block][i])) {
            return false;
        }
    }
    return true;
}

} // namespace

template <u8... codes> bool matches_arm_block(const arm_op *ops, u32 remaining) {
    constexpr u8 list[] = {codes...};
    constexpr u32 length = sizeof...(codes);
    if (length == 5 ? remaining <= 4 : remaining < length) {
        return false;
    }
    for (u32 i = 0; i < length; i++) {
        if (!op_matches(ops[i], list[i])) {
            return false;
        }
    }
    return true;
}

template bool matches_arm_block<57, 2, 23, dp, dp>(const arm_op *, u32);
template bool matches_arm_block<55, 57, 2, 23, dp>(const arm_op *, u32);
template bool matches_arm_block<6, dp, dp>(const arm_op *, u32);

// Leaves the head's operands and the following ops as they were, so the head can still be run
// alone. The head is read before remaining is looked at, so ops must hold at least one op.
void fuse_arm_block(arm_op *ops, u32 remaining) {
    if (ops[0].cond != 14) {
        return;
    }
    if (remaining > 4) {
        switch (ops[0].code) {
        case 2:
            if (pattern_matches(ops, remaining, 4)) {
                ops[0].code = 64;
                return;
            }
            break;
        case 11:
            if (pattern_matches(ops, remaining, 1)) {
                ops[0].code = 61;
                return;
            }
            break;
        case 23:
            if (pattern_matches(ops, remaining, 3)) {
                ops[0].code = 63;
                return;
            }
            break;
        case dp:
            if (ops[0].rd != 15) {
                if (pattern_matches(ops, remaining, 0)) {
                    ops[0].code = 60;
                    return;
                }
                if (pattern_matches(ops, remaining, 2)) {
                    ops[0].code = 62;
                    return;
                }
            }
            break;
        default:
            break;
        }
    }
    // Heads 57, 55 and 6 are not handled by the switch above. With three or four ops left only the
    // last pattern can match, so 6, dp, dp still becomes 67.
    if (matches_arm_block<57, 2, 23, dp, dp>(ops, remaining)) {
        ops[0].code = 65;
    } else if (matches_arm_block<55, 57, 2, 23, dp>(ops, remaining)) {
        ops[0].code = 66;
    } else if (matches_arm_block<6, dp, dp>(ops, remaining)) {
        ops[0].code = 67;
    }
}

// Goes by the code passed in, since fusing has overwritten the head's own. False means tlb_host
// gave no host memory; no register or memory has been changed by then, so the op can be executed
// again by other means.
bool interpreter::exec_block_op(const arm_op &op, u32 code, u32 address) {
    u32 *r = ctx_.data();
    switch (code) {
    case 1:
        r[op.rd] = r[op.rn] + op.operand;
        return true;
    case 2:
        r[op.rd] = r[op.rn] + (r[op.rm] << op.shift);
        return true;
    case 6: {
        // The whole product is formed before either half is written, so a destination may also be
        // a source. For -1 times 2, rd gets 0xFFFFFFFE and rn 0xFFFFFFFF.
        const s64 product = s64{static_cast<s32>(r[op.rm])} * static_cast<s32>(r[op.operand]);
        r[op.rd] = static_cast<u32>(product);
        r[op.rn] = static_cast<u32>(static_cast<u64>(product) >> 32);
        return true;
    }
    case 11:
        r[op.rd] = r[op.rm] << op.shift;
        return true;
    case 55:
        r[op.rd] = r[op.rn] | (r[op.rm] << op.shift);
        return true;
    case 23: {
        // With aux set, the base alone is the address and the operand is added after the store:
        // base 0x1000 and operand 2 store at 0x1000 and leave 0x1002.
        const u32 at = op.aux ? r[op.rn] : r[op.rn] + op.operand;
        u8 *h = tlb_host(at, 2, 1);
        if (!h) {
            return false;
        }
        const u16 v = static_cast<u16>(r[op.rd]);
        std::memcpy(h, &v, 2);
        if (op.aux) {
            r[op.rn] += op.operand;
        }
        return true;
    }
    case 57:
    case 58: {
        const u32 at = r[op.rn] + r[op.rm];
        u8 *h = tlb_host(at, 2, code == 57 ? 0 : 1);
        if (!h) {
            return false;
        }
        if (code == 57) {
            u16 v;
            std::memcpy(&v, h, 2);
            r[op.rd] = v;
        } else {
            const u16 v = static_cast<u16>(r[op.rd]);
            std::memcpy(h, &v, 2);
        }
        return true;
    }
    default: // data processing; none of a block's writes r15
        data_processing(op.operand, r, ctx_[ctx_cpsr], address, 4);
        return true;
    }
}

// Returns the number of ops done. If op i fails, the result is i with 0x100 set: 0x102 means two
// ops are complete and the third is not, so test that bit before using the count.
u32 interpreter::run_arm_block(const arm_op *ops, const arm_op &head, u32 address, u32 budget) {
    const u32 block = head.code - 60u;
    const u32 length = block == 7 ? 3 : 5;
    // A block runs whole or is cut to its first op: with five ops, a budget of 3 gives one op and
    // a budget of 5 gives all.
    const u32 count = budget < length ? 1 : length;
    for (u32 i = 0; i < count; i++) {
        if (!exec_block_op(ops[i], block_patterns[block][i], address + 4 * i)) {
            return i | 0x100;
        }
    }
    return count;
}

// Accepts n ops ending in a register compare and a backward branch, with a counter that goes up by
// one. Apart from the counter, no register may carry a value from one pass to the next; this lets
// run_word_loop describe each register by a first value and a step.
std::optional<word_loop> analyze_word_loop(const arm_op *ops, u32 n) {
    if (n < 4 || n > 16) {
        return std::nullopt;
    }
    const arm_op &branch = ops[n - 1];
    const arm_op &compare = ops[n - 2];
    // The branch operand counts ops from the branch itself: for n = 6 the branch is op 5, and -5
    // leads back to op 0. Conditions 11 and 12 are signed less than and greater than.
    if (branch.code != arm_b || static_cast<s32>(branch.operand) != 1 - static_cast<s32>(n) ||
        (branch.cond != 11 && branch.cond != 12)) {
        return std::nullopt;
    }
    if (compare.code != arm_cmp_reg || compare.cond != 14) {
        return std::nullopt;
    }
    word_loop loop;
    loop.greater = branch.cond == 12;
    loop.counter = loop.greater ? compare.rm : compare.rn;
    loop.limit = loop.greater ? compare.rn : compare.rm;
    u32 inputs = 0;
    u32 written = 0;
    u32 stored = 0;
    u32 counter_writes = 0;
    auto read = [&](u32 reg) {
        if (!(written & (1u << reg))) {
            inputs |= 1u << reg;
        }
    };
    for (u32 i = 0; i + 2 < n; i++) {
        const arm_op &op = ops[i];
        if (op.cond != 14) {
            return std::nullopt;
        }
        u32 writes = 0;
        switch (op.code) {
        case arm_add_imm:
        case arm_sub_imm:
        case arm_ldr_imm:
            read(op.rn);
            writes = 1u << op.rd;
            break;
        case arm_add_reg:
            read(op.rn);
            read(op.rm);
            writes = 1u << op.rd;
            break;
        case arm_mov_imm:
            writes = 1u << op.rd;
            break;
        case arm_mov_lsl:
            read(op.rm);
            writes = 1u << op.rd;
            break;
        case arm_str_imm:
            read(op.rn);
            read(op.rd);
            stored++;
            break;
        case arm_str_reg:
            read(op.rn);
            read(op.rm);
            read(op.rd);
            // Write-back both reads and writes rn, so it passes the final test only if an earlier
            // op of the same pass has already set rn.
            if (op.aux) {
                writes = 1u << op.rn;
            }
            stored++;
            break;
        case arm_ldm:
        case arm_stm:
            if (op.rm != 0 || (op.operand & 0x8000)) {
                return std::nullopt;
            }
            read(op.rn);
            if (op.code == arm_ldm) {
                writes = op.operand;
            } else {
                for (u32 reg = 0; reg < 16; reg++) {
                    if (op.operand & (1u << reg)) {
                        read(reg);
                    }
                }
                stored += op.shift;
            }
            break;
        default:
            return std::nullopt;
        }
        if (writes & (1u << loop.counter)) {
            if (op.code != arm_add_imm || op.rn != loop.counter || op.operand != 1) {
                return std::nullopt;
            }
            counter_writes++;
        }
        written |= writes;
    }
    if (counter_writes != 1 || stored < 1 || stored > 16 || loop.counter == loop.limit) {
        return std::nullopt;
    }
    // A body with r3 = r3 + 4 fails here, as r3 is both taken in and written. r3 = r0 + 4 passes
    // if r0 is not written in the loop.
    if ((inputs & written) & ~(1u << loop.counter)) {
        return std::nullopt;
    }
    for (u32 i = 0; i < n; i++) {
        loop.ops[i] = ops[i];
    }
    loop.length = n;
    loop.written = written;
    return loop;
}

// Returns the passes done, with regs as they stand after the last one, or 0 with registers and
// guest memory unchanged. The body is walked once on models that gather loads and stores, and
// nothing is written until the checks have passed.
u32 interpreter::run_word_loop(const word_loop &loop, u32 *regs, u32 budget) {
    u32 c = budget / loop.length;
    if (c <= 3 || static_cast<s32>(regs[loop.counter]) < 0) {
        return 0;
    }
    struct model {
        u32 value;
        s32 stride;
    };
    std::array<model, 16> m{};
    for (u32 i = 0; i < 16; i++) {
        m[i] = {regs[i], i == loop.counter ? 1 : 0};
    }
    struct store {
        u8 *host;
        s32 stride;
        u32 value;
    };
    std::array<store, 16> stores{};
    u32 store_count = 0;
    std::array<const u8 *, 16> loads{};
    u32 load_count = 0;

    auto add_store = [&](u32 address, s32 stride, u32 reg) -> bool {
        if (stride <= 0 || m[reg].stride != 0 || store_count >= stores.size()) {
            return false;
        }
        u8 *h = tlb_host(address, 4, 1);
        if (!h) {
            return false;
        }
        const u32 offset = address & 0xFFF;
        // Counts the passes whose word stays inside the page, since the host pointer covers that
        // page only. Offset 0xFF0 with stride 4 gives (4092 - 4080) / 4 + 1 = 4 passes, the last
        // at 0xFFC.
        const u64 fit = (4092u - offset) / static_cast<u32>(stride) + 1;
        if (fit < c) {
            c = static_cast<u32>(fit);
        }
        stores[store_count++] = {h, stride, m[reg].value};
        return true;
    };
    auto add_load = [&](u32 address, u32 reg) -> bool {
        if (load_count >= loads.size()) {
            return false;
        }
        const u8 *h = tlb_host(address, 4, 0);
        if (!h) {
            return false;
        }
        u32 v;
        // The word is read once and taken as constant for all passes, which holds only while no
        // store of the loop touches it; the overlap test further down makes sure of that.
        std::memcpy(&v, h, 4);
        loads[load_count++] = h;
        m[reg] = {v, 0};
        return true;
    };

    for (u32 i = 0; i + 2 < loop.length; i++) {
        const arm_op &op = loop.ops[i];
        switch (op.code) {
        case arm_add_imm:
            m[op.rd] = {m[op.rn].value + op.operand, m[op.rn].stride};
            break;
        case arm_sub_imm:
            m[op.rd] = {m[op.rn].value - op.operand, m[op.rn].stride};
            break;
        case arm_add_reg:
            m[op.rd] = {m[op.rn].value + (m[op.rm].value << op.shift),
                static_cast<s32>(static_cast<u32>(m[op.rn].stride) + (static_cast<u32>(m[op.rm].stride) << op.shift))};
            break;
        case arm_mov_imm:
            m[op.rd] = {op.operand, 0};
            break;
        case arm_mov_lsl:
            m[op.rd] = {m[op.rm].value << op.shift, static_cast<s32>(static_cast<u32>(m[op.rm].stride) << op.shift)};
            break;
        case arm_ldr_imm:
            if (m[op.rn].stride != 0 || !add_load(m[op.rn].value + op.operand, op.rd)) {
                return 0;
            }
            break;
        case arm_ldm: {
            if (m[op.rn].stride != 0) {
                return 0;
            }
            u32 at = m[op.rn].value + static_cast<u32>(static_cast<s32>(static_cast<s8>(op.aux)));
            for (u32 reg = 0; reg < 16; reg++) {
                if (op.operand & (1u << reg)) {
                    if (!add_load(at, reg)) {
                        return 0;
                    }
                    at += 4;
                }
            }
            break;
        }
        case arm_str_imm:
            if (!add_store(m[op.rn].value + op.operand, m[op.rn].stride, op.rd) || c <= 3) {
                return 0;
            }
            break;
        case arm_str_reg: {
            const u32 address = m[op.rn].value + (m[op.rm].value << op.shift);
            const s32 stride =
                static_cast<s32>(static_cast<u32>(m[op.rn].stride) + (static_cast<u32>(m[op.rm].stride) << op.shift));
            if (!add_store(address, stride, op.rd) || c <= 3) {
                return 0;
            }
            if (op.aux) {
                m[op.rn] = {address, stride};
            }
            break;
        }
        case arm_stm: {
            u32 at = m[op.rn].value + static_cast<u32>(static_cast<s32>(static_cast<s8>(op.aux)));
            for (u32 reg = 0; reg < 16; reg++) {
                if (op.operand & (1u << reg)) {
                    if (!add_store(at, m[op.rn].stride, reg)) {
                        return 0;
                    }
                    at += 4;
                }
            }
            if (c < 4) {
                return 0;
            }
            break;
        }
        default:
            return 0;
        }
    }
    const model &limit = m[loop.limit];
    // The counter as it was when the loop was entered.
    const s32 start = static_cast<s32>(regs[loop.counter]);
    if (limit.stride != 0 || start >= static_cast<s32>(limit.value)) {
        return 0;
    }
    // The counter is raised before it is compared, so going from 0 to a limit of 10 takes 10
    // passes, or c if that is smaller.
    const u32 iterations = std::min<u64>(static_cast<u64>(static_cast<s64>(static_cast<s32>(limit.value)) - start), c);
    if (iterations <= 3) {
        return 0;
    }
    if (load_count && store_count) {
        for (u32 s = 0; s < store_count; s++) {
            const u8 *lo = stores[s].host;
            const u8 *hi = lo + static_cast<u64>(iterations - 1) * static_cast<u32>(stores[s].stride) + 4;
            for (u32 l = 0; l < load_count; l++) {
                // Host addresses are compared, so two guest addresses that map the same memory are
                // caught too.
                if (loads[l] < hi && loads[l] + 4 > lo) {
                    return 0;
                }
            }
        }
    }
    // The order of passes and ops is kept because stores may overlap: with offsets 0 and 4 and
    // stride 4, the second store of one pass is overwritten by the first store of the next.
    for (u32 it = 0; it < iterations; it++) {
        for (u32 s = 0; s < store_count; s++) {
            std::memcpy(stores[s].host + static_cast<u64>(it) * static_cast<u32>(stores[s].stride), &stores[s].value, 4);
        }
    }
    for (u32 reg = 0; reg < 16; reg++) {
        if (loop.written & (1u << reg)) {
            // Models hold first-pass values, so the last pass lies iterations - 1 strides on. A
            // counter entering at 0 has model value 1 after its add, and 10 passes leave 1 + 9 =
            // 10.
            regs[reg] = m[reg].value + (iterations - 1) * static_cast<u32>(m[reg].stride);
        }
    }
    return iterations;
}

} // namespace tavrin::arm::corvane
