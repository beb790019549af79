/*
 * Builds random ARM, Thumb and VFP test cases as raw instruction bytes, with the register values a
 * case needs beforehand. arm() and thumb() pick an encoding class and fill its fields from one
 * seeded random engine, steering around field values that name another instruction or an
 * unpredictable one. Cases that reach memory through a base register carry presets, which have to
 * be loaded before the case runs. vfp_word() and vfp_context() belong together through r12: the
 * word addresses memory by it and the context points it into the data range. Adding or removing a
 * draw changes the cases that follow for the same seed.
 */
#include "harness/generator.h"
#include "harness/guest.h"

#include <algorithm>
#include <cstring>

namespace tavrin::arm::test {

namespace {
void put32(std::vector<u8> &out, u32 w) {
    for (int i = 0; i < 4; i++) {
        out.push_back(static_cast<u8>(w >> (8 * i)));
    }
}
void put16(std::vector<u8> &out, u32 h) {
    out.push_back(static_cast<u8>(h));
    out.push_back(static_cast<u8>(h >> 8));
}
} // namespace

// The data range must reach at least 0x1800 bytes to each side of its middle: a base can lie 0x800
// away and a 12-bit offset adds up to 0xFFF more.
instruction_generator::instruction_generator(u64 seed, u32 data_base, u32 data_size)
    : rng_(seed)
    , data_base_(data_base)
    , data_size_(data_size) {}

// Draws again until the register is not in the list, so the remaining ones stay equally likely.
// The loop needs at least one value below limit outside the list. With the default limit of 15, PC
// cannot come out.
u32 instruction_generator::reg_except(std::initializer_list<u32> no, u32 limit) {
    for (;;) {
        const u32 r = rnd(limit);
        bool bad = false;
        for (u32 n : no) {
            bad |= (n == r);
        }
        if (!bad) {
            return r;
        }
    }
}

// An 8-byte aligned address in the middle of the data range, leaving room
// for any offset the encodings can add or subtract.
u32 instruction_generator::pointer(u32 spread) {
    // With spread 0x800 and a middle of 0x20000 the result runs from 0x1F800 to 0x207F8. Rounding
    // down to a multiple of 8 keeps doubleword transfers aligned too.
    const u32 middle = data_base_ + data_size_ / 2;
    return (middle - spread + rnd(2 * spread)) & ~7u;
}

generated_instruction instruction_generator::arm_word(u32 word, std::string kind) {
    generated_instruction g;
    g.thumb = false;
    put32(g.bytes, word);
    g.word = word;
    g.kind = std::move(kind);
    return g;
}

// The draw weights the classes: data processing gets two tenths plus three quarters of the last
// tenth, 27.5% in all, and MRS gets 2.5%.
generated_instruction instruction_generator::arm() {
    switch (rnd(10)) {
    case 0:
    case 1:
        return arm_data_processing();
    case 2:
        return arm_multiply();
    case 3:
        return arm_media();
    case 4:
        return arm_single_transfer();
    case 5:
        return arm_double_transfer();
    case 6:
        return arm_multiple_transfer();
    case 7:
        return arm_swap();
    case 8:
        return arm_exclusive();
    default:
        return rnd(4) == 0 ? arm_status() : arm_data_processing();
    }
}

generated_instruction instruction_generator::arm_data_processing() {
    const u32 op = bits(4);
    u32 s = bits(1);
    // TST, TEQ, CMP and CMN exist only with S set; the same opcodes with S clear encode other
    // instructions, such as MRS.
    const bool compare = op >= 8 && op <= 11;
    if (compare) {
        s = 1;
    }
    // Compares write no register, so their Rd field should be zero. The same goes for Rn in MOV
    // (13) and MVN (15), which take no first operand.
    const u32 rd = compare ? 0 : reg();
    const u32 rn = (op == 13 || op == 15) ? 0 : reg();
    u32 w = (cond() << 28) | (op << 21) | (s << 20) | (rn << 16) | (rd << 12);
    switch (rnd(3)) {
    case 0:
        w |= (1u << 25) | (bits(4) << 8) | bits(8);
        break;
    case 1:
        w |= (bits(5) << 7) | (bits(2) << 5) | reg();
        break;
    default:
        // Shift by register: bit 4 is set and bit 7 must stay clear, since both set would select
        // multiplies and halfword transfers.
        w |= (reg() << 8) | (bits(2) << 5) | (1u << 4) | reg();
        break;
    }
    return arm_word(w, "data processing");
}

generated_instruction instruction_generator::arm_multiply() {
    const u32 c = cond() << 28;
    const u32 rd = reg(), rn = reg(), rs = reg(), rm = reg();
    const u32 hi = reg();
    // The halves of a 64-bit result must go to different registers, otherwise the instruction is
    // UNPREDICTABLE.
    const u32 lo = reg_except({hi});
    switch (rnd(12)) {
    case 0:
        return arm_word(c | (bits(1) << 20) | (rd << 16) | (rs << 8) | 0x90 | rm, "MUL");
    case 1:
        return arm_word(c | 0x00200000 | (bits(1) << 20) | (rd << 16) | (rn << 12) | (rs << 8) | 0x90 | rm, "MLA");
    case 2:
        return arm_word(c | 0x00400000 | (hi << 16) | (lo << 12) | (rs << 8) | 0x90 | rm, "UMAAL");
    case 3:
        return arm_word(c | ((0x4 | bits(2)) << 21) | (bits(1) << 20) | (hi << 16) | (lo << 12) | (rs << 8) | 0x90 | rm,
            "long multiply");
    case 4:
        return arm_word(c | 0x01000000 | (rd << 16) | (rn << 12) | (rs << 8) | 0x80 | (bits(2) << 5) | rm, "SMLAxy");
    // Bit 5 tells SMLAWy (clear) from SMULWy (set, next case), so only bit 6, the choice of
    // halfword, is random.
    case 5:
        return arm_word(c | 0x01200000 | (rd << 16) | (rn << 12) | (rs << 8) | 0x80 | (bits(1) << 6) | rm, "SMLAWy");
    case 6:
        return arm_word(c | 0x01200000 | (rd << 16) | (rs << 8) | 0xA0 | (bits(1) << 6) | rm, "SMULWy");
    case 7:
        return arm_word(c | 0x01400000 | (hi << 16) | (lo << 12) | (rs << 8) | 0x80 | (bits(2) << 5) | rm, "SMLALxy");
    case 8:
        return arm_word(c | 0x01600000 | (rd << 16) | (rs << 8) | 0x80 | (bits(2) << 5) | rm, "SMULxy");
    case 9: {
        // SMLAD/SMLSD, SMUAD/SMUSD with Ra = 15.
        const u32 ra = rnd(16);
        return arm_word(c | 0x07000000 | (rd << 16) | (ra << 12) | (rm << 8) | (bits(2) << 5) | 0x10 | rn,
            "dual multiply");
    }
    case 10:
        return arm_word(c | 0x07400000 | (hi << 16) | (lo << 12) | (rm << 8) | (bits(2) << 5) | 0x10 | rn,
            "long dual multiply");
    default: {
        const bool subtract = bits(1);
        // Ra 15 turns the adding form into SMMUL but has no such meaning for SMMLS, so the
        // subtracting form draws from r0-r14.
        const u32 ra = subtract ? reg() : rnd(16);
        return arm_word(c | 0x07500000 | (rd << 16) | (ra << 12) | (rm << 8) | (subtract ? 0xC0 : 0) |
                            (bits(1) << 5) | 0x10 | rn,
            "most significant multiply");
    }
    }
}

generated_instruction instruction_generator::arm_media() {
    const u32 c = cond() << 28;
    const u32 rd = reg(), rn = reg(), rm = reg();
    switch (rnd(11)) {
    case 0:
        return arm_word(c | 0x01000050 | (bits(2) << 21) | (rn << 16) | (rd << 12) | rm, "saturating add");
    case 1:
        return arm_word(c | 0x06A00010 | (bits(1) << 22) | (bits(5) << 16) | (rd << 12) | (bits(5) << 7) |
                            (bits(1) << 6) | rn,
            "SSAT/USAT");
    case 2:
        return arm_word(c | 0x06A00F30 | (bits(1) << 22) | (bits(4) << 16) | (rd << 12) | rn, "SSAT16/USAT16");
    case 3: {
        // These are the prefixes S, Q, SH, U, UQ and UH; 0 and 4 are undefined. The second table
        // leaves out 5 and 6 for the same reason.
        static constexpr u32 op1s[] = {1, 2, 3, 5, 6, 7};
        static constexpr u32 op2s[] = {0, 1, 2, 3, 4, 7};
        return arm_word(c | 0x06000F10 | (op1s[rnd(6)] << 20) | (rn << 16) | (rd << 12) | (op2s[rnd(6)] << 5) | rm,
            "parallel add/subtract");
    }
    case 4: {
        // Values 1 and 5 are not extend instructions. Rn may come out as 15 here, which gives the
        // plain extend without an addition; bits 11-10 rotate the source by 0, 8, 16 or 24.
        static constexpr u32 ops[] = {0, 2, 3, 4, 6, 7};
        return arm_word(c | 0x06800070 | (ops[rnd(6)] << 20) | (rnd(16) << 16) | (rd << 12) | (bits(2) << 10) | rm,
            "extend");
    }
    case 5:
        return arm_word(c | 0x06800010 | (rn << 16) | (rd << 12) | (bits(5) << 7) | (bits(1) << 6) | rm, "PKH");
    case 6:
        return arm_word(c | 0x06800FB0 | (rn << 16) | (rd << 12) | rm, "SEL");
    case 7: {
        static constexpr u32 revs[] = {0x06BF0F30, 0x06BF0FB0, 0x06FF0FB0};
        return arm_word(c | revs[rnd(3)] | (rd << 12) | rm, "REV");
    }
    case 8:
        return arm_word(c | 0x0780F010 | (rd << 16) | (rm << 8) | rn, "USAD8");
    case 9:
        return arm_word(c | 0x07800010 | (rd << 16) | (reg() << 12) | (rm << 8) | rn, "USADA8");
    default:
        return arm_word(c | 0x016F0F10 | (rd << 12) | rm, "CLZ");
    }
}

generated_instruction instruction_generator::arm_single_transfer() {
    const u32 c = cond() << 28;
    const u32 rn = reg_except({13}, 15);
    u32 p = bits(1), u = bits(1), w = bits(1), l = bits(1);
    if (!p) {
        w = 0; // post-indexed with W set is the user-mode form
    }
    const bool writeback = !p || w;
    // Writing back to the register that is also transferred is UNPREDICTABLE; without write-back
    // the two may coincide.
    const u32 rt = writeback ? reg_except({rn}) : reg();
    generated_instruction g;
    const u32 base = pointer(0x800);
    if (rnd(2) == 0) {
        // Word or byte.
        const u32 b = bits(1);
        u32 word = c | 0x04000000 | (p << 24) | (u << 23) | (b << 22) | (w << 21) | (l << 20) | (rn << 16) | (rt << 12);
        if (rnd(2) == 0) {
            u32 imm = bits(12);
            if (!b) {
                // Word offsets are cut to multiples of 4, which keeps the access aligned on an
                // 8-byte aligned base. Byte transfers keep odd offsets.
                imm &= ~3u;
            }
            word |= imm;
            g = arm_word(word, b ? "LDRB/STRB immediate" : "LDR/STR immediate");
            g.presets = {{static_cast<int>(rn), base}};
        } else {
            const u32 rm = reg_except(writeback ? std::initializer_list<u32>{rn, rt} : std::initializer_list<u32>{rn, rt});
            // The shift is LSL by 0 to 2 on a preset of at most 63 * 8 = 504, so the offset
            // reaches 2016 and stays a multiple of 8.
            word |= 0x02000000 | (rnd(3) << 7) | rm;
            g = arm_word(word, b ? "LDRB/STRB register" : "LDR/STR register");
            g.presets = {{static_cast<int>(rn), base}, {static_cast<int>(rm), rnd(64) * 8}};
        }
    } else {
        // Halfword and signed forms.
        const u32 sh = l ? 1 + rnd(3) : 1;
        u32 word = c | (p << 24) | (u << 23) | (w << 21) | (l << 20) | (rn << 16) | (rt << 12) | 0x90 | (sh << 5);
        if (rnd(2) == 0) {
            u32 imm = bits(8);
            if (sh != 2) {
                imm &= ~1u;
            }
            // Bit 22 selects the immediate form, whose offset is split: 0xA6 puts 0xA in bits 11-8
            // and 6 in bits 3-0.
            word |= 0x00400000 | ((imm >> 4) << 8) | (imm & 0xF);
            g = arm_word(word, "halfword/signed immediate");
            g.presets = {{static_cast<int>(rn), base}};
        } else {
            const u32 rm = reg_except({rn, rt});
            word |= rm;
            g = arm_word(word, "halfword/signed register");
            g.presets = {{static_cast<int>(rn), base}, {static_cast<int>(rm), rnd(64) * 8}};
        }
    }
    return g;
}

generated_instruction instruction_generator::arm_double_transfer() {
    const u32 c = cond() << 28;
    const u32 rt = rnd(7) * 2; // even, below r14
    u32 p = bits(1), u = bits(1), w = bits(1);
    if (!p) {
        w = 0;
    }
    const bool writeback = !p || w;
    const u32 rn = writeback ? reg_except({rt, rt + 1, 13}) : reg_except({13});
    const bool store = bits(1);
    // Bit 20 stays clear in both directions; this field alone tells LDRD (2) from STRD (3).
    const u32 sh = store ? 3 : 2;
    u32 word = c | (p << 24) | (u << 23) | (w << 21) | (rn << 16) | (rt << 12) | 0x90 | (sh << 5);
    generated_instruction g;
    if (rnd(2) == 0) {
        const u32 imm = bits(8) & ~7u;
        word |= 0x00400000 | ((imm >> 4) << 8) | (imm & 0xF);
        g = arm_word(word, store ? "STRD immediate" : "LDRD immediate");
        g.presets = {{static_cast<int>(rn), pointer(0x800)}};
    } else {
        const u32 rm = reg_except({rn, rt, rt + 1});
        word |= rm;
        g = arm_word(word, store ? "STRD register" : "LDRD register");
        g.presets = {{static_cast<int>(rn), pointer(0x800)}, {static_cast<int>(rm), rnd(64) * 8}};
    }
    return g;
}

generated_instruction instruction_generator::arm_multiple_transfer() {
    const u32 c = cond() << 28;
    const u32 rn = reg();
    const u32 p = bits(1), u = bits(1), w = bits(1), l = bits(1);
    u32 list = bits(15);
    if (w) {
        list &= ~(1u << rn);
    }
    // An empty list is UNPREDICTABLE. The test has to follow the removal of the base: with W set,
    // rn 3 and a drawn list of 0x0008, nothing is left.
    if (list == 0) {
        list = 1u << reg_except({rn});
    }
    generated_instruction g =
        arm_word(c | 0x08000000 | (p << 24) | (u << 23) | (w << 21) | (l << 20) | (rn << 16) | list, l ? "LDM" : "STM");
    g.presets = {{static_cast<int>(rn), pointer(0x800)}};
    return g;
}

generated_instruction instruction_generator::arm_swap() {
    const u32 rn = reg();
    const u32 rt = reg_except({rn});
    const u32 rt2 = reg_except({rn});
    generated_instruction g =
        arm_word((cond() << 28) | 0x01000090 | (bits(1) << 22) | (rn << 16) | (rt << 12) | rt2, "SWP");
    g.presets = {{static_cast<int>(rn), pointer(0x800)}};
    return g;
}

generated_instruction instruction_generator::arm_exclusive() {
    // 0 word, 1 doubleword, 2 byte, 3 halfword, as bits 22-21 number them.
    const u32 size = bits(2);
    const u32 c = cond() << 28;
    const u32 rn = reg();
    const bool dword = size == 1;
    // A doubleword needs an even first register, at most r12, and neither half may be the base.
    // For the load this also preserves the address that a following STREX uses.
    auto pick_rt = [&]() {
        for (;;) {
            const u32 r = dword ? rnd(7) * 2 : reg();
            if (r != rn && !(dword && r + 1 == rn)) {
                return r;
            }
        }
    };
    const u32 rt = pick_rt();
    const u32 rt_load = pick_rt();
    const u32 rd = reg_except({rn, rt, dword ? rt + 1 : rt});
    const u32 ldrex = c | 0x01900F9F | (size << 21) | (rn << 16) | (rt_load << 12);
    const u32 strex = c | 0x01800F90 | (size << 21) | (rn << 16) | (rd << 12) | rt;
    generated_instruction g;
    g.thumb = false;
    switch (rnd(3)) {
    case 0:
        g = arm_word(ldrex, "LDREX");
        break;
    // The load's condition is replaced by AL (0xE), so the reservation is made whatever the flags
    // are. The store keeps its random condition and may still be skipped.
    case 1:
        // A reservation first, then the store that it lets through.
        put32(g.bytes, (ldrex & 0x0FFFFFFF) | 0xE0000000);
        put32(g.bytes, strex);
        g.count = 2;
        g.word = strex;
        g.kind = "LDREX then STREX";
        break;
    default:
        put32(g.bytes, 0xF57FF01F); // CLREX: no reservation, the store fails
        put32(g.bytes, strex);
        g.count = 2;
        g.word = strex;
        g.kind = "STREX without reservation";
        break;
    }
    // This has to come after the switch, since the LDREX case assigns a whole new value to g.
    g.presets = {{static_cast<int>(rn), pointer(0x800)}};
    return g;
}

generated_instruction instruction_generator::arm_status() {
    return arm_word((cond() << 28) | 0x010F0000 | (reg() << 12), "MRS");
}

generated_instruction instruction_generator::thumb() {
    generated_instruction g;
    g.thumb = true;
    const u32 rd = bits(3), rn = bits(3), rm = bits(3);
    u32 h = 0;
    auto low_pointer = [&](u32 r) { g.presets.emplace_back(static_cast<int>(r), pointer(0x400)); };
    switch (rnd(20)) {
    case 0:
        h = (rnd(3) << 11) | (bits(5) << 6) | (rm << 3) | rd;
        g.kind = "shift immediate";
        break;
    case 1:
        h = 0x1800 | (bits(2) << 9) | (bits(3) << 6) | (rn << 3) | rd;
        g.kind = "add/subtract";
        break;
    case 2:
        h = 0x2000 | (bits(2) << 11) | (rd << 8) | bits(8);
        g.kind = "immediate";
        break;
    case 3:
    case 4:
        h = 0x4000 | (bits(4) << 6) | (rm << 3) | rd;
        g.kind = "ALU";
        break;
    case 5: {
        // High-register ADD, CMP, MOV: one of the two is r8-r14, neither is PC.
        const u32 op = rnd(3);
        u32 d = rnd(15), m = rnd(15);
        // Moves m up to r8-r14 when both came out low. Operation 3 is not drawn above, because it
        // encodes BX and BLX.
        if (d < 8 && m < 8) {
            m = 8 + rnd(7);
        }
        // The top bit of d goes to bit 7, apart from its low three, while m fits whole in bits
        // 6-3: MOV r10, r3 gives 0x469A.
        h = 0x4400 | (op << 8) | ((d >> 3) << 7) | (m << 3) | (d & 7);
        g.kind = "high register";
        break;
    }
    case 6:
    case 7: {
        const u32 op = bits(3);
        const u32 m = rnd(7);
        // Adding 1 to 7 modulo 8 makes the base differ from m, so their presets cannot collide: m
        // = 6 and a draw of 4 give 11 & 7 = 3.
        const u32 n = (m + 1 + rnd(7)) & 7;
        h = 0x5000 | (op << 9) | (m << 6) | (n << 3) | rd;
        low_pointer(n);
        g.presets.emplace_back(static_cast<int>(m), rnd(32) * 8);
        g.kind = "load/store register";
        break;
    }
    case 8:
        // The instruction scales this offset by the access size, so it needs no masking: up to 124
        // bytes for words, 62 for halfwords, 31 for bytes.
        h = 0x6000 | (bits(1) << 11) | (bits(5) << 6) | (rn << 3) | rd;
        low_pointer(rn);
        g.kind = "LDR/STR immediate";
        break;
    case 9:
        h = 0x7000 | (bits(1) << 11) | (bits(5) << 6) | (rn << 3) | rd;
        low_pointer(rn);
        g.kind = "LDRB/STRB immediate";
        break;
    case 10:
        h = 0x8000 | (bits(1) << 11) | (bits(5) << 6) | (rn << 3) | rd;
        low_pointer(rn);
        g.kind = "LDRH/STRH immediate";
        break;
    case 11:
        h = 0x9000 | (bits(1) << 11) | (rd << 8) | bits(8);
        low_pointer(13);
        g.kind = "SP-relative";
        break;
    case 12:
        h = 0x4800 | (rd << 8) | bits(6); // literal within the code page
        g.kind = "LDR literal";
        break;
    case 13:
        h = 0xA000 | (bits(1) << 11) | (rd << 8) | bits(8);
        g.kind = "ADD PC/SP";
        break;
    case 14:
        h = 0xB000 | (bits(1) << 7) | bits(7);
        g.kind = "adjust SP";
        break;
    case 15:
        if (rnd(2)) {
            h = 0xB200 | (bits(2) << 6) | (rm << 3) | rd; // SXTH SXTB UXTH UXTB
        } else {
            static constexpr u32 revs[] = {0, 1, 3}; // REV REV16 REVSH
            h = 0xBA00 | (revs[rnd(3)] << 6) | (rm << 3) | rd;
        }
        g.kind = "extend/reverse";
        break;
    case 16: {
        const bool pop = bits(1);
        u32 list = bits(8);
        // Bit 8 adds LR to a PUSH but would make a POP load PC.
        const u32 extra = pop ? 0 : bits(1);
        if (list == 0 && !extra) {
            list = 1;
        }
        h = (pop ? 0xBC00 : 0xB400) | (extra << 8) | list;
        low_pointer(13);
        g.kind = pop ? "POP" : "PUSH";
        break;
    }
    case 17: {
        const bool load = bits(1);
        u32 list = bits(8);
        if (!load) {
            // Thumb STMIA writes the base back, so the base is kept out of a stored list. A load
            // may include it, and then the loaded value stays in the register.
            list &= ~(1u << rn);
        }
        if (list == 0) {
            // The next register, wrapping from r7 to r0, differs from the base, so the rule above
            // still holds.
            list = 1u << ((rn + 1) & 7);
        }
        h = 0xC000 | (load << 11) | (rn << 8) | list;
        low_pointer(rn);
        g.kind = load ? "LDMIA" : "STMIA";
        break;
    }
    case 18: {
        // Forward only, so the target stays in the mapped code range: Unicorn
        // fetches at the target before it counts the BL done.
        const u32 offset = bits(14);
        // The offset counts halfwords. Its upper three bits go into the first half, whose sign bit
        // stays clear, and its low eleven into the second: 0x1234 gives 0xF002 and 0xFA34. The
        // farthest target is 0x3FFF * 2 = 32766 bytes ahead.
        put16(g.bytes, 0xF000 | (offset >> 11));
        put16(g.bytes, 0xF800 | (offset & 0x7FF));
        g.word = (0xF000 | (offset >> 11)) << 16 | 0xF800 | (offset & 0x7FF);
        g.kind = "BL pair";
        return g;
    }
    default:
        h = 0x4000 | (bits(4) << 6) | (rm << 3) | rd;
        g.kind = "ALU";
        break;
    }
    put16(g.bytes, h);
    g.word = h;
    return g;
}

bool decodes_with_capstone(const generated_instruction &g) {
    if (g.count == 1) {
        return decodes_with_capstone(g.bytes, g.thumb, 1);
    }
    // Words are tried one by one in ARM mode, because the cases with a higher count come from
    // arm_exclusive().
    for (std::size_t off = 0; off + 4 <= g.bytes.size(); off += 4) {
        if (!decodes_with_capstone({g.bytes.begin() + off, g.bytes.begin() + off + 4}, false, 1)) {
            return false;
        }
    }
    return true;
}

std::vector<generated_instruction> straight_block(instruction_generator &gen, bool thumb, u32 length, u32 &skipped) {
    std::vector<generated_instruction> block;
    while (block.size() < length) {
        auto g = thumb ? gen.thumb() : gen.arm();
        // This drops transfers through a base register, the exclusive sequences and the four-byte
        // BL pair, whose jump would leave the block. None of these add to skipped.
        if (g.count != 1 || !g.presets.empty() || g.bytes.size() != (thumb ? 2u : 4u)) {
            continue;
        }
        if (!decodes_with_capstone(g)) {
            skipped++;
            continue;
        }
        block.push_back(std::move(g));
    }
    return block;
}

u32 vfp_word(std::mt19937_64 &rng, std::string &what) {
    static const std::pair<u32, const char *> arithmetic[] = {
        {0x0E000A00, "VMLA"}, {0x0E000A40, "VMLS"}, {0x0E100A00, "VNMLS"}, {0x0E100A40, "VNMLA"},
        {0x0E200A00, "VMUL"}, {0x0E200A40, "VNMUL"}, {0x0E300A00, "VADD"}, {0x0E300A40, "VSUB"},
        {0x0E800A00, "VDIV"},
    };
    static const std::pair<u32, const char *> unary[] = {
        {0x0EB00A40, "VMOV"}, {0x0EB00AC0, "VABS"}, {0x0EB10A40, "VNEG"}, {0x0EB10AC0, "VSQRT"},
        {0x0EB40A40, "VCMP"}, {0x0EB40AC0, "VCMPE"}, {0x0EB50A40, "VCMP #0"}, {0x0EB70AC0, "VCVT (size)"},
        {0x0EB80A40, "VCVT from unsigned"}, {0x0EB80AC0, "VCVT from signed"}, {0x0EBC0AC0, "VCVT to unsigned"},
        {0x0EBD0AC0, "VCVT to signed"}, {0x0EBC0A40, "VCVTR to unsigned"}, {0x0EBD0A40, "VCVTR to signed"},
    };
    const u32 cond = 0xE0000000;
    const bool dbl = rng() & 1;
    const u32 vd = static_cast<u32>(rng() % 16);
    const u32 vn = static_cast<u32>(rng() % 16);
    const u32 vm = static_cast<u32>(rng() % 16);
    // Singles use the D, N and M bits as the low bit of the register number.
    const u32 low_bits = dbl ? 0 : ((static_cast<u32>(rng() & 1) << 22) | (static_cast<u32>(rng() & 1) << 7) |
                                       (static_cast<u32>(rng() & 1) << 5));
    // An S register is numbered field * 2 + extra bit: vd 5 with D set is S11. Doubles keep the
    // extra bits zero, as setting one would name D16-D31.
    const u32 regs = (vd << 12) | (vn << 16) | vm | low_bits | (dbl ? 0x100 : 0);
    switch (rng() % 7) {
    case 6: {
        // VLDM/VSTM through r12, increment after or decrement before with write-back.
        what = "VLDM/VSTM";
        const bool load = rng() & 1;
        // Decrement needs write-back: with bit 21 clear, the same P and U bits would encode
        // VLDR/VSTR.
        const bool decrement = rng() & 1;
        u32 word = cond | 0x0C000A00 | (load ? 1u << 20 : 0) | (12u << 16) |
                   (decrement ? (1u << 24) | (1u << 21) : (1u << 23) | (static_cast<u32>(rng() & 1) << 21));
        if (dbl) {
            // The count is capped so that the run ends at D15 at the latest: from D14 it is 1 or
            // 2. The immediate counts words, hence 2 * n.
            const u32 n = 1 + static_cast<u32>(rng() % std::min<u32>(4, 16 - vd));
            word |= 0x100 | (vd << 12) | (2 * n);
        } else {
            const u32 d = static_cast<u32>(rng() & 1);
            const u32 first = vd * 2 + d;
            const u32 n = 1 + static_cast<u32>(rng() % std::min<u32>(8, 32 - first));
            word |= (d << 22) | (vd << 12) | n;
        }
        return word;
    }
    case 0:
    case 1: {
        const auto &[w, name] = arithmetic[rng() % std::size(arithmetic)];
        what = std::string(name) + (dbl ? ".F64" : ".F32");
        return cond | w | regs;
    }
    case 2:
    case 3: {
        const auto &[w, name] = unary[rng() % std::size(unary)];
        what = std::string(name) + (dbl ? " (double)" : " (single)");
        // In one-operand forms the Vn field and bit 7 belong to the opcode, so the random values
        // there are cleared first. A leftover vn of 1 would turn VABS into VSQRT.
        u32 word = cond | w | (regs & ~(0xFu << 16) & ~(1u << 7));
        if ((w & 0x000F0000) == 0x00050000) {
            word &= ~0x2Fu; // compare with zero names no register
        }
        return word;
    }
    case 4: {
        what = "VMOV core";
        const u32 rt = static_cast<u32>(rng() % 13);
        return cond | ((rng() & 1) ? 0x0E100A10 : 0x0E000A10) | (vn << 16) | (rt << 12) | (static_cast<u32>(rng() & 1) << 7);
    }
    default: {
        what = "VLDR/VSTR";
        // r12 holds a data pointer; offsets stay in the buffer.
        const u32 imm = static_cast<u32>(rng() % 64);
        return cond | ((rng() & 1) ? 0x0D100A00 : 0x0D000A00) | (1u << 23) | (12u << 16) | (vd << 12) | imm |
               (dbl ? 0x100 : (static_cast<u32>(rng() & 1) << 22));
    }
    }
}

core::thread_context vfp_context(std::mt19937_64 &rng, u32 pc, u32 data_base) {
    auto ctx = random_context(rng, false);
    ctx.cpu_registers[15] = pc;
    // r12 lies 0x100 to 0x10FC bytes into the data. The margin below covers a decrementing
    // VLDM/VSTM, which moves at most 32 bytes. Above, a double at the largest offset ends at
    // 0x10FC + 252 + 8 = 0x1200, so the range must be at least that long.
    ctx.cpu_registers[12] = data_base + 0x100 + static_cast<u32>(rng() % 0x1000) / 4 * 4;
    // Keeps the condition flags (31-28) and the cumulative exception flags (7 and 4-0); the trap
    // enable bits are cleared along with the modes.
    ctx.fpscr &= 0xF000009F;
    ctx.user_rw_thread_id = 0;
    for (u32 i = 32; i < 64; i++) {
        ctx.fpu_registers[i] = 0;
    }
    for (u32 i = 0; i < 32; i += 2) {
        if (rng() % 3 == 0) {
            // Gives quarters from -25 to 24.75, exact in single and double precision: a draw of 30
            // becomes -70 / 4 = -17.5.
            const double v = static_cast<double>(static_cast<int>(rng() % 200) - 100) / 4;
            u64 bits;
            std::memcpy(&bits, &v, 8);
            // Low word first, as S(2n) is the lower half of Dn. For these values that word is
            // zero, so the even single reads as 0.
            ctx.fpu_registers[i] = static_cast<u32>(bits);
            ctx.fpu_registers[i + 1] = static_cast<u32>(bits >> 32);
        }
    }
    return ctx;
}

} // namespace tavrin::arm::test
