/*
 * Recognises two shapes of short Thumb loop that stay within one 4 KiB page and turns a match into
 * a single record describing the whole loop. The entry point at the end tries a store loop that
 * counts down to zero, then a loop that counts up to a limit. The first path runs the body once on
 * symbolic values for r0 to r7 and derives per-iteration strides from where they end up. The
 * second translates the body into a small op list with memory slots. Both finish their checks
 * before allocating, so a refused loop leaves no record behind.
 */
#include <cpu/dyncom/arm_dyncom_trans.h>

#include <algorithm>
#include <cstring>

namespace tavrin::arm {

// Applies one recorded step to a 32-bit value. The operand is reinterpreted as unsigned, so adds
// and subtracts wrap. Shifts by more than 31 are undefined in C++, so the logical ones return 0
// explicitly and the arithmetic one is capped at 31, which yields the sign fill that ASR #32
// needs. Ops 8 and 9 ignore the operand.
u32 apply_accel_transform(u32 v, const accel_transform &t) {
    const u32 o = static_cast<u32>(t.operand);
    switch (t.op) {
    case 0: return o > 31 ? 0 : v << o;
    case 1: return o > 31 ? 0 : v >> o;
    case 2: return static_cast<u32>(static_cast<s32>(v) >> std::min(o, 31u));
    case 3: return v & o;
    case 4: return v | o;
    case 5: return v ^ o;
    case 6: return v + o;
    case 7: return v - o;
    case 8: return static_cast<u32>(static_cast<s8>(v));
    case 9: return static_cast<u32>(static_cast<s16>(v));
    default: return v;
    }
}

namespace {

// What is known of a register within one iteration: a fixed number, the start value of some
// register plus an offset, the loaded value after a list of transforms, or nothing usable.
enum sym_kind : u8 { sym_const = 0, sym_reg = 1, sym_loaded = 2, sym_opaque = 3 };

// `value` is the constant itself for sym_const and the offset added to `reg` for sym_reg.
// `transforms` and `count` matter for sym_loaded, where the steps are kept in the order they must
// be applied. A default-built symbol is opaque.
struct accel_sym {
    u8 kind = sym_opaque;
    u8 reg = 0;
    u8 count = 0;
    s32 value = 0;
    accel_transform transforms[8]{};
};

accel_sym constant(u32 v) {
    accel_sym s;
    s.kind = sym_const;
    s.value = static_cast<s32>(v);
    return s;
}

accel_sym opaque() { return accel_sym{}; }

// Takes the symbol by value and returns the result, so the source register keeps its own symbol.
// Constants fold at once and loaded values append a step. A register symbol survives add and
// subtract, which just move its offset: r0+4 minus 1 becomes r0+3.
accel_sym transform(accel_sym s, u8 op, s32 operand) {
    const accel_transform t{op, operand};
    switch (s.kind) {
    case sym_loaded:
        // The list holds eight steps, and a sign-extending load has already used the first. A
        // ninth step makes the value opaque, so a later store of it is refused.
        if (s.count == 8) {
            return opaque();
        }
        s.transforms[s.count++] = t;
        return s;
    case sym_reg:
        if (op == 6) {
            s.value += operand;
            return s;
        }
        if (op == 7) {
            s.value -= operand;
            return s;
        }
        return opaque();
    case sym_const: return constant(apply_accel_transform(static_cast<u32>(s.value), t));
    default: return opaque();
    }
}

// Symbolic state for one pass over the loop body. step() updates it one halfword at a time, and
// load() and store() fill `rec` along the way. try_bulk then reads the final symbols to check that
// a single pass describes all iterations.
struct bulk_analysis {
    accel_sym regs[8];
    u8 access[8]{}; // 0 unseen, 1 read first (live-in), 2 written first
    // True while the latest flag-setting instruction compares `counter` with zero. Loads and
    // stores leave it alone because they do not change the flags.
    bool marker = false;
    u8 counter = 0xFF;
    bool has_load = false;
    bool any_memory = false;
    loop_accel_inst rec{};

    // Each register starts as its own value at the top of the iteration with offset 0, so whatever
    // offset remains at the end is its change per iteration.
    bulk_analysis() {
        for (u8 r = 0; r < 8; r++) {
            regs[r].kind = sym_reg;
            regs[r].reg = r;
            regs[r].value = 0;
        }
    }
    // The first touch fixes the access class for good. An instruction that reads and writes the
    // same register must call read() before write(), otherwise ADD r0, #4 would count as written
    // first and escape the stride check in try_bulk.
    const accel_sym &read(u32 r) {
        if (!access[r]) {
            access[r] = 1;
        }
        return regs[r];
    }
    void write(u32 r, const accel_sym &s) {
        if (!access[r]) {
            access[r] = 2;
        }
        regs[r] = s;
    }

    // Base register symbol plus constant: the start register and total offset.
    bool address(const accel_sym &a, const accel_sym &b, u8 &reg, s32 &offset) {
        // Either operand of a register-offset access may be the constant. Offsets add up: after
        // ADD r1, #8, a store to [r1, #4] is recorded as start register r1 with offset 12.
        if (a.kind == sym_reg && b.kind == sym_const) {
            reg = a.reg;
            offset = a.value + b.value;
            return true;
        }
        if (b.kind == sym_reg && a.kind == sym_const) {
            reg = b.reg;
            offset = b.value + a.value;
            return true;
        }
        return false;
    }

    bool load(u32 rd, u8 reg, s32 offset, u8 width, bool sign) {
        // One load per body, and it must come before the stores, so the loaded value never depends
        // on a store from the same iteration.
        if (any_memory || has_load) {
            return false;
        }
        has_load = any_memory = true;
        rec.has_load = 1;
        rec.load_width = width;
        rec.load_signed = sign;
        rec.load_base = reg;
        rec.load_offset = offset;
        accel_sym v;
        v.kind = sym_loaded;
        // Sign extension becomes the first transform, so the later steps work on the widened
        // 32-bit value.
        if (sign) {
            v.transforms[0] = {static_cast<u8>(width == 1 ? 8 : 9), 0};
            v.count = 1;
        }
        write(rd, v);
        return true;
    }

    u8 store_base = 0xFF;
    // Records one store, at most four per body. All stores must resolve to the same start
    // register, because the tiling check in try_bulk compares their offsets directly.
    bool store(u32 rt, u8 reg, s32 offset, u8 width) {
        const accel_sym &v = read(rt);
        if (v.kind == sym_opaque || rec.store_count == 4) {
            return false;
        }
        if (store_base != 0xFF && store_base != reg) {
            return false;
        }
        store_base = reg;
        any_memory = true;
        accel_store &s = rec.stores[rec.store_count++];
        s.offset = offset;
        s.width = width;
        // value_kind tells where the stored data comes from: 0 is a constant, 1 is the loaded
        // value run through the copied transforms, and 2 is a register's start value plus
        // `constant`.
        switch (v.kind) {
        case sym_const:
            s.value_kind = 0;
            s.constant = v.value;
            break;
        case sym_reg:
            s.value_kind = 2;
            s.value_reg = v.reg;
            s.constant = v.value;
            break;
        default:
            s.value_kind = 1;
            s.transform_count = v.count;
            std::copy(v.transforms, v.transforms + 8, s.transforms);
            break;
        }
        return true;
    }

    // One body halfword; false fails the analysis.
    bool step(u32 h) {
        const u32 rd = h & 7;
        const u32 rs = (h >> 3) & 7;
        switch (h >> 11) {
        case 0:
        case 1:
        case 2: { // shifts by immediate
            const u32 op = (h >> 11) & 3;
            u32 imm = (h >> 6) & 31;
            // The Thumb encoding uses 0 for a shift of 32 in LSR and ASR, while LSL #0 is a plain
            // move.
            if (op != 0 && imm == 0) {
                imm = 32;
            }
            const accel_sym &m = read(rs);
            write(rd, m.kind == sym_reg ? opaque() : transform(m, static_cast<u8>(op), static_cast<s32>(imm)));
            marker = false;
            return true;
        }
        case 3: {
            const u32 op = (h >> 9) & 3;
            const u32 rn = (h >> 6) & 7;
            const accel_sym src = read(rs);
            // With op 2 or 3 the `rn` bits hold a 3-bit immediate instead of a register. ADD r2,
            // r0, #4 makes r2 the symbol r0+4, so a store through r2 still counts as based on r0.
            if (op >= 2) {
                const u8 t = op == 2 ? 6 : 7;
                write(rd, transform(src, t, static_cast<s32>(rn)));
                // SUB Rd, Rd, #1 sets Z when the result reaches zero, so it can serve as the loop
                // test without a CMP.
                marker = op == 3 && rn == 1 && rd == rs;
                if (marker) {
                    counter = static_cast<u8>(rd);
                }
                return true;
            }
            const accel_sym n = read(rn);
            // One side has to be a constant. Addition may swap its operands, but subtraction needs
            // the constant on the right; two register symbols have no single start register and
            // become opaque.
            if (n.kind == sym_const) {
                write(rd, transform(src, op == 0 ? 6 : 7, n.value));
            } else if (op == 0 && src.kind == sym_const) {
                write(rd, transform(n, 6, src.value));
            } else {
                write(rd, opaque());
            }
            marker = false;
            return true;
        }
        case 4: // MOV imm8
            write((h >> 8) & 7, constant(h & 0xFF));
            marker = false;
            return true;
        case 5: { // CMP imm8
            const u32 r = (h >> 8) & 7;
            const accel_sym &v = read(r);
            // The compared register must still hold its own start value plus an offset, not a copy
            // of another register.
            marker = (h & 0xFF) == 0 && v.kind == sym_reg && v.reg == r;
            if (marker) {
                counter = static_cast<u8>(r);
            }
            return true;
        }
        case 6:
        case 7: { // ADD, SUB imm8
            const u32 r = (h >> 8) & 7;
            const u32 imm = h & 0xFF;
            const bool sub = (h >> 11) == 7;
            const accel_sym v = read(r);
            write(r, transform(v, sub ? 7 : 6, static_cast<s32>(imm)));
            marker = sub && imm == 1;
            if (marker) {
                counter = static_cast<u8>(r);
            }
            return true;
        }
        case 8:
            if (h & 0x400) {
                return false; // hi-register forms and BX
            }
            return alu((h >> 6) & 15, rd, rs);
        case 10:
        case 11: { // register offset
            const u32 op = (h >> 9) & 7;
            const u32 rm = (h >> 6) & 7;
            u8 reg;
            s32 off;
            if (!address(read(rs), read(rm), reg, off)) {
                return false;
            }
            // Indexed by the op field. The sign-extending loads, 3 and 7, have their own cases so
            // that they can pass `sign` as true.
            static constexpr u8 widths[8] = {4, 2, 1, 1, 4, 2, 1, 2};
            switch (op) {
            case 0:
            case 1:
            case 2: return store(rd, reg, off, widths[op]);
            case 3: return load(rd, reg, off, 1, true);
            case 7: return load(rd, reg, off, 2, true);
            default: return load(rd, reg, off, widths[op], false);
            }
        }
        case 12:
        case 13:
        case 14:
        case 15: { // immediate offset word and byte
            const bool byte = (h >> 12) & 1;
            const bool ld = (h >> 11) & 1;
            // The 5-bit field counts access units, so words scale by 4. For example 0x6041 gives
            // imm 4, rs 0 and rd 1, a word store of r1 to [r0, #4].
            const u32 imm = ((h >> 6) & 31) * (byte ? 1 : 4);
            u8 reg;
            s32 off;
            if (!address(read(rs), constant(imm), reg, off)) {
                return false;
            }
            return ld ? load(rd, reg, off, byte ? 1 : 4, false) : store(rd, reg, off, byte ? 1 : 4);
        }
        case 16:
        case 17: { // halfword immediate
            const u32 imm = ((h >> 6) & 31) * 2;
            u8 reg;
            s32 off;
            if (!address(read(rs), constant(imm), reg, off)) {
                return false;
            }
            return (h >> 11) & 1 ? load(rd, reg, off, 2, false) : store(rd, reg, off, 2);
        }
        default: return false;
        }
    }

    bool alu(u32 op, u32 rd, u32 rm) {
        marker = false;
        const accel_sym d = read(rd);
        const accel_sym m = read(rm);
        // Used for AND, EOR and ORR, which are commutative, so the loaded value may be on either
        // side. Register symbols cannot absorb bitwise steps and give an opaque result.
        auto combine = [&](u8 t) {
            if (d.kind == sym_const && m.kind == sym_const) {
                return transform(d, t, m.value);
            }
            if (d.kind == sym_loaded && m.kind == sym_const) {
                return transform(d, t, m.value);
            }
            if (m.kind == sym_loaded && d.kind == sym_const) {
                return transform(m, t, d.value);
            }
            return opaque();
        };
        switch (op) {
        case 0: write(rd, combine(3)); return true;  // AND
        case 1: write(rd, combine(5)); return true;  // EOR
        case 12: write(rd, combine(4)); return true; // ORR
        case 2:
        case 3:
        case 4: { // shifts by register
            // ALU ops 2, 3 and 4 map to transforms 0, 1 and 2. The shift amount must be a known
            // constant below 32.
            const u8 t = static_cast<u8>(op - 2);
            if (m.kind == sym_const && static_cast<u32>(m.value) < 32 && (d.kind == sym_const || d.kind == sym_loaded)) {
                write(rd, transform(d, t, m.value));
            } else {
                write(rd, opaque());
            }
            return true;
        }
        case 8:
        case 10:
        case 11: return true; // TST, CMP, CMN only read
        case 9: write(rd, m.kind == sym_const ? constant(0u - static_cast<u32>(m.value)) : opaque()); return true;
        case 13:
            write(rd, d.kind == sym_const && m.kind == sym_const
                          ? constant(static_cast<u32>(d.value) * static_cast<u32>(m.value))
                          : opaque());
            return true;
        case 14:
            write(rd, m.kind == sym_const && (d.kind == sym_const || d.kind == sym_loaded)
                          ? transform(d, 3, ~m.value)
                          : opaque());
            return true;
        case 15:
            if (m.kind == sym_const) {
                write(rd, constant(~static_cast<u32>(m.value)));
            } else if (m.kind == sym_loaded) {
                write(rd, transform(m, 5, -1));
            } else {
                write(rd, opaque());
            }
            return true;
        default: return false; // ADC, SBC, ROR
        }
    }
};

// Fetches the aligned word and picks the half selected by bit 1, so 0x1002 returns the upper 16
// bits of the word at 0x1000.
u16 halfword_at(ARMul_State *cpu, u32 pc) {
    const u32 w = cpu->ReadCode(pc & ~3u);
    return static_cast<u16>((pc & 2) ? w >> 16 : w);
}

// Matches a body of up to 23 halfwords closed by a BNE back to `address`. Returns true once the
// record is allocated and filled, false with nothing allocated.
bool try_bulk(ARMul_State *cpu, u32 address) {
    bulk_analysis a;
    u32 pc = address;
    // Starts at 1 to include the closing branch, so at the end it is the number of instructions
    // per iteration.
    u32 count = 1;
    while (true) {
        if ((pc & ~0xFFFu) != (address & ~0xFFFu)) {
            return false;
        }
        const u32 h = halfword_at(cpu, pc);
        if ((h >> 12) == 0xD) {
            const u32 cond = (h >> 8) & 15;
            // Branch offsets are in halfwords relative to pc + 4. A branch at address+6 with low
            // byte 0xFB, or -5, lands on address+6+4-10, which is the loop start.
            const u32 target = pc + 4 + static_cast<u32>(static_cast<s32>(static_cast<s8>(h & 0xFF)) * 2);
            if (cond != 1 || target != address) {
                return false;
            }
            break;
        }
        if (count >= 24 || !a.step(h)) {
            return false;
        }
        count++;
        pc += 2;
    }
    loop_accel_inst &r = a.rec;
    if (r.store_count == 0 || !a.marker || a.counter > 7) {
        return false;
    }
    const accel_sym &c = a.regs[a.counter];
    // The net change must be exactly -1 so that the start value gives the iteration count: from 3
    // the test sees 2, 1, 0 and the loop ends after three passes.
    if (c.kind != sym_reg || c.reg != a.counter || c.value != -1) {
        return false;
    }
    s32 delta[8]{};
    for (u32 reg = 0; reg < 8; reg++) {
        // A register written before it is read carries nothing into the next iteration. One read
        // first does, so it must end as itself plus a constant, and that constant is its stride.
        if (a.access[reg] == 1) {
            const accel_sym &s = a.regs[reg];
            if (s.kind != sym_reg || s.reg != reg) {
                return false;
            }
            delta[reg] = s.value;
        }
    }
    if (a.store_base > 7 || a.access[a.store_base] != 1) {
        return false;
    }
    // The stores must tile 0..span-1 without overlap.
    s32 lowest = r.stores[0].offset;
    for (u32 i = 1; i < r.store_count; i++) {
        lowest = std::min(lowest, r.stores[i].offset);
    }
    u8 covered = 0;
    u32 span = 0;
    for (u32 i = 0; i < r.store_count; i++) {
        const s32 rel = r.stores[i].offset - lowest;
        // Coverage is one bit per byte in a u8, which limits the pattern to 8 bytes.
        if (rel + r.stores[i].width > 8) {
            return false;
        }
        for (u32 b = 0; b < r.stores[i].width; b++) {
            const u8 bit = static_cast<u8>(1u << (rel + b));
            if (covered & bit) {
                return false;
            }
            covered |= bit;
        }
        span = std::max<u32>(span, static_cast<u32>(rel) + r.stores[i].width);
    }
    // Rejects gaps. Byte stores at 0 and 2 give covered 0b101 with span 3, which differs from
    // 0b111. Word stores at 0 and 4 give 0xFF with span 8 and pass.
    if (covered != static_cast<u8>((1u << span) - 1)) {
        return false;
    }
    // The store address must move up by at least the span, otherwise the next iteration would
    // overwrite bytes from this one.
    if (delta[a.store_base] < static_cast<s32>(span)) {
        return false;
    }
    for (u32 i = 0; i < r.store_count; i++) {
        const accel_store &s = r.stores[i];
        if (s.value_kind == 2 && delta[s.value_reg] != 0) {
            return false; // a register value that moves per iteration is not a fill
        }
    }
    if (r.has_load && (r.load_base > 7 || a.access[r.load_base] != 1 || delta[r.load_base] < 1)) {
        return false;
    }
    r.load_stride = r.has_load ? delta[r.load_base] : 0;
    r.store_base = a.store_base;
    r.store_offset = lowest;
    r.store_stride = delta[a.store_base];
    r.store_span = static_cast<u8>(span);
    r.counter = a.counter;
    r.per_iteration = static_cast<u16>(count);
    for (u8 reg = 0; reg < 8; reg++) {
        // Registers with a net change are listed, including the counter with -1. Unchanged ones
        // need no update.
        if (a.access[reg] == 1 && delta[reg] != 0) {
            r.updates[r.update_count].reg = reg;
            r.updates[r.update_count].delta = delta[reg];
            r.update_count++;
        }
    }

    // Header and payload are rounded up to whole record_stride units, and that unit count is also
    // kept in pad_.
    constexpr u64 strides = (sizeof(arm_inst) + sizeof(loop_accel_inst) + record_stride - 1) / record_stride;
    auto *inst = reinterpret_cast<arm_inst *>(cpu->AllocRecord(strides * record_stride));
    inst->op_index = op_loop_accel;
    inst->cond = 14;
    inst->flow = non_branch;
    inst->pad_ = static_cast<u32>(strides);
    std::memcpy(inst->component<loop_accel_inst>(), &r, sizeof(r));
    return true;
}

// Matches a body closed by a register CMP and a BLT back to `address`, with a counter that grows
// by 1 towards an unchanged limit. Body instructions become ops in program order. Their flag
// results are not kept, since the final CMP rewrites all flags and no accepted instruction reads
// them.
bool try_counted(ARMul_State *cpu, u32 address) {
    thumb_counted_loop r{};
    // A register stays a candidate while add-immediates are its sole change and their sum fits in
    // 8 bits. Bases, counter and limit must all be candidates when the loop closes.
    bool candidate[15];
    u32 stride[15]{};
    std::fill(candidate, candidate + 15, true);
    bool base_used[16]{};
    bool any_store = false;
    auto emit = [&](u8 op, u8 dest, u8 src, u8 operand) {
        r.ops[r.op_count++] = {op, dest, src, operand};
    };
    auto drop = [&](u32 reg) {
        if (reg < 15) {
            candidate[reg] = false;
        }
    };
    auto add_imm = [&](u32 reg, u32 imm) {
        emit(3, static_cast<u8>(reg), static_cast<u8>(reg), static_cast<u8>(imm));
        if (reg < 15 && candidate[reg]) {
            stride[reg] += imm;
            if (stride[reg] > 255) {
                candidate[reg] = false;
            }
        }
    };
    // Expresses an address relative to the base's value at the start of the iteration, so adds
    // already made are folded in: after ADD r0, #4, an access to [r0, #8] gets offset 12. Base 15
    // means the offset is already an absolute address. Returns the slot index, or -1 to refuse.
    auto add_slot = [&](u32 base, s32 offset, bool store) -> int {
        if (r.slot_count == 8) {
            return -1;
        }
        if (base != 15) {
            if (!candidate[base]) {
                return -1;
            }
            offset += static_cast<s32>(stride[base]);
            base_used[base] = true;
        }
        r.slots[r.slot_count] = {offset, static_cast<u8>(base), static_cast<u8>(store)};
        any_store |= store;
        return r.slot_count++;
    };
    const u32 page = address & ~0xFFFu;
    u32 pc = address;
    // One pass can emit two ops, as STMIA does, so a pass that starts at 38 ends with at most 40.
    while ((pc & ~0xFFFu) == page && r.op_count <= 38) {
        const u32 h = halfword_at(cpu, pc);
        const u32 rd = h & 7;
        const u32 rs = (h >> 3) & 7;
        int cmp_n = -1, cmp_m = -1;
        if ((h >> 6) == 0x10A) {
            cmp_n = static_cast<int>(rd);
            cmp_m = static_cast<int>(rs);
        } else if ((h >> 8) == 0x45) {
            // The high-register form keeps bit 3 of the first register in bit 7 of the opcode:
            // 0x4588 gives n = 8 and m = 1.
            cmp_n = static_cast<int>((h & 7) | ((h >> 4) & 8));
            cmp_m = static_cast<int>((h >> 3) & 15);
        }
        // A register compare is accepted solely as the end of the loop, so the next halfword must
        // be the closing BLT.
        if (cmp_n >= 0) {
            const u32 next = pc + 2;
            if ((next & ~0xFFFu) != page) {
                return false;
            }
            const u32 b = halfword_at(cpu, next);
            const u32 target = next + 4 + static_cast<u32>(static_cast<s32>(static_cast<s8>(b & 0xFF)) * 2);
            if ((b >> 8) != 0xDB || target != address) {
                return false;
            }
            const u32 n = static_cast<u32>(cmp_n), m = static_cast<u32>(cmp_m);
            if (n == m || n == 15 || m == 15 || !any_store || r.op_count == 0 || !candidate[n] || !candidate[m] ||
                stride[n] != 1 || stride[m] != 0) {
                return false;
            }
            // A base may have been overwritten after its slot was made, which would break the
            // fixed stride, so the bases are checked again here.
            for (u32 reg = 0; reg < 15; reg++) {
                if (base_used[reg] && !candidate[reg]) {
                    return false;
                }
            }
            r.counter = static_cast<u8>(n);
            r.limit = static_cast<u8>(m);
            // Counts the CMP and the branch too. With the loop at 0x100 and the branch at 0x108
            // this is 8 / 2 + 1 = 5.
            r.per_iteration = static_cast<u8>((next - address) / 2 + 1);
            for (u32 reg = 0; reg < 15; reg++) {
                r.strides[reg] = static_cast<u8>(stride[reg]);
            }
            constexpr u64 strides =
                (sizeof(arm_inst) + sizeof(thumb_counted_loop) + record_stride - 1) / record_stride;
            auto *inst = reinterpret_cast<arm_inst *>(cpu->AllocRecord(strides * record_stride));
            inst->op_index = op_thumb_counted_loop;
            inst->cond = 14;
            inst->flow = non_branch;
            inst->pad_ = static_cast<u32>(strides);
            std::memcpy(inst->component<thumb_counted_loop>(), &r, sizeof(r));
            return true;
        }
        switch (h >> 11) {
        case 6: add_imm((h >> 8) & 7, h & 0xFF); break; // ADD Rd, #imm8
        case 3:
            if (((h >> 9) & 3) == 2) { // ADD Rd, Rs, #imm3
                if (rd != rs) {
                    return false;
                }
                add_imm(rd, (h >> 6) & 7);
            } else if (((h >> 9) & 3) <= 1) { // ADD, SUB Rd, Rs, Rn
                emit(((h >> 9) & 1) ? 4 : 2, static_cast<u8>(rd), static_cast<u8>(rs), static_cast<u8>((h >> 6) & 7));
                drop(rd);
            } else {
                return false;
            }
            break;
        case 4: // MOV Rd, #imm8
            emit(1, static_cast<u8>((h >> 8) & 7), 0, static_cast<u8>(h & 0xFF));
            drop((h >> 8) & 7);
            break;
        case 0:
        case 1:
        case 2: {
            u32 imm = (h >> 6) & 31;
            if ((h >> 11) != 0 && imm == 0) {
                imm = 32;
            }
            emit(static_cast<u8>(9 + (h >> 11)), static_cast<u8>(rd), static_cast<u8>(rs), static_cast<u8>(imm));
            drop(rd);
            break;
        }
        case 8:
            if (!(h & 0x400)) {
                u8 op;
                switch ((h >> 6) & 15) {
                case 0: op = 6; break;
                case 1: op = 8; break;
                case 12: op = 7; break;
                case 13: op = 5; break;
                default: return false;
                }
                emit(op, static_cast<u8>(rd), static_cast<u8>(rd), static_cast<u8>(rs));
                drop(rd);
            } else {
                const u32 sub = (h >> 8) & 3;
                const u32 d = (h & 7) | ((h >> 4) & 8);
                const u32 m = (h >> 3) & 15;
                // Lets through the high-register ADD and MOV. PC is refused as source or
                // destination, and SP as destination.
                if ((sub != 0 && sub != 2) || m == 15 || d == 13 || d == 15) {
                    return false;
                }
                if (sub == 0) {
                    emit(2, static_cast<u8>(d), static_cast<u8>(d), static_cast<u8>(m));
                } else {
                    emit(0, static_cast<u8>(d), 0, static_cast<u8>(m));
                }
                drop(d);
            }
            break;
        case 9: { // LDR Rd, [PC, #imm8*4]
            const u32 reg = (h >> 8) & 7;
            // The PC reads as the aligned instruction address plus 4. At 0x102 with an imm8 of 2
            // the literal is at 0x100 + 4 + 8 = 0x10C.
            const int slot = add_slot(15, static_cast<s32>((pc & ~3u) + 4 + (h & 0xFF) * 4), false);
            if (slot < 0) {
                return false;
            }
            emit(12, static_cast<u8>(reg), static_cast<u8>(slot), 0);
            drop(reg);
            break;
        }
        case 12:
        case 13: { // STR, LDR Rd, [Rb, #imm5*4]
            const bool load = (h >> 11) & 1;
            const int slot = add_slot(rs, static_cast<s32>(((h >> 6) & 31) * 4), !load);
            if (slot < 0) {
                return false;
            }
            emit(load ? 12 : 13, static_cast<u8>(rd), static_cast<u8>(slot), 0);
            if (load) {
                drop(rd);
            }
            break;
        }
        case 18:
        case 19: { // STR, LDR Rd, [SP, #imm8*4]
            const bool load = (h >> 11) & 1;
            const u32 reg = (h >> 8) & 7;
            const int slot = add_slot(13, static_cast<s32>((h & 0xFF) * 4), !load);
            if (slot < 0) {
                return false;
            }
            emit(load ? 12 : 13, static_cast<u8>(reg), static_cast<u8>(slot), 0);
            if (load) {
                drop(reg);
            }
            break;
        }
        case 24: { // STMIA Rb!, {one register}
            const u32 rb = (h >> 8) & 7;
            const u32 list = h & 0xFF;
            // Exactly one register may be listed, tested by clearing the lowest set bit, and it
            // must not be the base.
            if (list == 0 || (list & (list - 1)) || (list & (1u << rb))) {
                return false;
            }
            // The slot has to be made before the base advances, because the store uses the address
            // from before the writeback.
            const int slot = add_slot(rb, 0, true);
            if (slot < 0) {
                return false;
            }
            emit(13, static_cast<u8>(__builtin_ctz(list)), static_cast<u8>(slot), 0);
            add_imm(rb, 4);
            break;
        }
        default: return false;
        }
        pc += 2;
    }
    return false;
}

} // namespace

// Returns true if a record was emitted for the loop at `address`. The first matcher needs a
// closing BNE and the second a BLT, so at most one of them can accept a given loop.
bool TranslateThumbLoop(ARMul_State *cpu, u32 address) {
    return try_bulk(cpu, address) || try_counted(cpu, address);
}

} // namespace tavrin::arm
