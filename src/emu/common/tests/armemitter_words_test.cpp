// Fixed words, free helpers and the emitter's own bookkeeping (pool, fixups).
#include <common/armemitter/armx_emitter.h>

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;
using namespace tavrin::common::armgen;

namespace {

using emit_fn = std::function<void(armx_emitter &)>;

// Code buffer for one emitter. The 4096-byte alignment makes at(4096) a page boundary and at(16) a
// 16-byte boundary, which the alignment test counts on, and the second page leaves room for pools
// and pointers placed beyond the first. The bytes start at zero, so a word that still reads 0
// shows that nothing was written there.
struct buffer {
    alignas(4096) std::array<u8, 8192> bytes{};
    // Takes an offset in bytes, unlike word(), which takes an index in 32-bit words: the word
    // written at at(0x100) is read back as word(0x40). No bounds check is made, so targets outside
    // the buffer have to be built from integers instead.
    u8 *at(std::size_t off = 0) {
        return bytes.data() + off;
    }
    // Copies the four bytes out with memcpy, so the byte array is not read through a u32 pointer.
    // The index is multiplied by 4, which means a byte offset has to be divided by 4 before it is
    // passed in.
    u32 word(std::size_t index) const {
        u32 w;
        std::memcpy(&w, bytes.data() + index * 4, 4);
        return w;
    }
};

struct emitted {
    std::vector<u32> words;
};

// Runs one callback on a new emitter and returns copies of the words it wrote. The buffer is
// static and refilled with zeros on each call, so results must not refer to it, hence the copying.
// The flags argument sets NEON, VFPv4 and integer divide together; has_vfpv3 and has_armv7 keep
// their initial false, so a row that needs them sets them inside its own callback. No literal pool
// is flushed here, which is why pool loads show up in the tables with a zero offset, such as
// 0xE51FC000.
emitted run(const emit_fn &fn, cc_flags cc = CC_AL, bool flags = true) {
    static buffer buf;
    buf.bytes.fill(0);
    armx_emitter e(buf.at());
    e.has_neon = e.has_vfpv4 = e.has_idiva = flags;
    // The condition is set before the callback runs, so each row starts under its own condition
    // code and the callback need not set it.
    e.set_cc(cc);
    fn(e);
    emitted out;
    // The count comes from how far the code pointer has moved, in bytes, divided by 4. A callback
    // that moved the pointer backwards would therefore have its later words left out, so the rows
    // passed here emit forwards.
    const auto n = static_cast<std::size_t>(e.get_code_pointer() - buf.at()) / 4;
    for (std::size_t i = 0; i < n; i++) {
        out.words.push_back(buf.word(i));
    }
    return out;
}

// One row of a word table: the callback is run under cc and must produce exactly the listed words.
// An empty list states that the call writes nothing. The text in what serves to identify the row
// when a comparison fails.
struct word_case {
    const char *what;
    cc_flags cc;
    emit_fn emit;
    std::vector<u32> words;
};

// Compares whole vectors, so an extra or missing word fails a row just as a wrong one does. The
// flags argument of run() is left at its default of true, so the rows have NEON, VFPv4 and integer
// divide switched on.
void check_words(const std::vector<word_case> &cases) {
    test::log_capture capture; // keeps the diagnostics of the bad-operand rows out of the output
    for (const auto &c : cases) {
        const auto got = run(c.emit, c.cc);
        EXPECT_EQ(got.words, c.words) << c.what;
    }
}

// Formats words for a failure message. Each one takes eight hex digits, a space and the
// terminator, ten bytes in all, so the 16-byte scratch array has room to spare.
std::string hex(const std::vector<u32> &w) {
    std::string s;
    for (u32 v : w) {
        char b[16];
        std::snprintf(b, sizeof(b), "%08X ", v);
        s += b;
    }
    return s;
}

} // namespace

TEST(armemitter_words, core_fixed_words) {
    // The top hex digit of an ARM word is its condition: 0xE for AL, 0x1 for NE. The rows under NE
    // show which calls apply the current condition (NOP gives 0x11A00000) and which do not: SETEND
    // keeps 0xF, and the reserve_codespace filler stays at 0xE1200070. Byte counts round down to
    // whole words, so 10 bytes give two words and 3 give none. PUSH and POP take the register
    // count first; r4, r5 and lr set bits 4, 5 and 14, giving the list 0x4030.
    check_words({
        {"BX r3", CC_AL, [](armx_emitter &e) { e.B(R3); }, {0xE12FFF13}},
        {"BLX r3", CC_AL, [](armx_emitter &e) { e.BL(R3); }, {0xE12FFF33}},
        {"NOP(3) under NE", CC_NE, [](armx_emitter &e) { e.NOP(3); }, {0x11A00000, 0x11A00000, 0x11A00000}},
        {"NOP(0)", CC_AL, [](armx_emitter &e) { e.NOP(0); }, {}},
        {"NOP(-2)", CC_AL, [](armx_emitter &e) { e.NOP(-2); }, {}},
        {"SETEND big under NE", CC_NE, [](armx_emitter &e) { e.SETEND(true); }, {0xF1010200}},
        {"SETEND little under NE", CC_NE, [](armx_emitter &e) { e.SETEND(false); }, {0xF1010000}},
        {"BKPT 0x1234", CC_AL, [](armx_emitter &e) { e.BKPT(0x1234); }, {0xE1212374}},
        {"YIELD under NE", CC_NE, [](armx_emitter &e) { e.YIELD(); }, {0x1320F001}},
        {"PUSH r4 r5 lr", CC_AL, [](armx_emitter &e) { e.PUSH(3, R4, R5, R14); }, {0xE92D4030}},
        {"POP r4 r5 pc", CC_AL, [](armx_emitter &e) { e.POP(3, R4, R5, R15); }, {0xE8BD8030}},
        {"PUSH(0)", CC_AL, [](armx_emitter &e) { e.PUSH(0); }, {0xE92D0000}},
        {"reserve_codespace(10)", CC_NE, [](armx_emitter &e) { e.reserve_codespace(10); }, {0xE1200070, 0xE1200070}},
        {"reserve_codespace(3)", CC_AL, [](armx_emitter &e) { e.reserve_codespace(3); }, {}},
        {"LDRLIT", CC_NE, [](armx_emitter &e) { e.LDRLIT(R2, 0x10, true); }, {0x159F2010}},
        {"LDRLIT offset masked", CC_AL, [](armx_emitter &e) { e.LDRLIT(R2, 0x1004, false); }, {0xE51F2004}},
        {"fixup placeholder under NE", CC_NE, [](armx_emitter &e) { e.B(); }, {0x11A00000}},
        {"flush_icache writes nothing", CC_AL,
            [](armx_emitter &e) {
                // Cache maintenance must not advance the code pointer or emit anything, and the
                // section form is called here with a null, empty range. The expected word list for
                // this row is empty.
                e.flush_icache();
                e.flush_icache_section(nullptr, nullptr);
            },
            {}},
    });
}

// A branch stores (target - (position + 8)) / 4 in its low 24 bits, because the ARM program
// counter reads two instructions ahead. The four branches cover a zero offset, a negative one, a
// longer forward one and an explicit condition.
TEST(armemitter_words, branches_to_addresses) {
    buffer buf;
    armx_emitter e(buf.at());
    e.B(buf.at(8));
    e.set_code_pointer(buf.at(4));
    // A branch to itself: 4 - (4 + 8) = -8 bytes, or -2 words, which is 0xFFFFFE in 24 bits.
    e.B(buf.at(4));
    e.set_code_pointer(buf.at(8));
    // The branch sits at 8 and the target at 0x1008, so the distance past position + 8 is 0xFF8
    // bytes, or 0x3FE words. The link form changes the opcode byte from 0xEA to 0xEB.
    e.BL(buf.at(8 + 0x1000));
    e.set_cc(CC_NE);
    // The explicit GE wins over the NE set just before: the word starts with 0xA, not 0x1. Its
    // target is position + 8, so the offset field is zero.
    e.B_CC(CC_GE, buf.at(12 + 8));
    EXPECT_EQ(buf.word(0), 0xEA000000u);
    EXPECT_EQ(buf.word(1), 0xEAFFFFFEu);
    EXPECT_EQ(buf.word(2), 0xEB0003FEu);
    EXPECT_EQ(buf.word(3), 0xAA000000u);
}

// Covers branches whose target is not yet known. The call without a target writes a placeholder
// and returns a fixup holding its position, condition and link flag; set_jump_target later
// overwrites the placeholder with a branch to wherever the code pointer stands at that moment.
TEST(armemitter_words, fixups_forward_and_backward) {
    buffer buf;
    armx_emitter e(buf.at());
    const fixup_branch f = e.B();
    EXPECT_EQ(f.position, buf.at());
    // The condition is kept already shifted into bits 31 to 28, so it can be combined with the
    // branch word directly.
    EXPECT_EQ(f.condition, 0xE0000000u);
    EXPECT_FALSE(f.link);
    EXPECT_EQ(buf.word(0), 0xE1A00000u);
    e.NOP(3);
    // Three NOPs have moved the pointer to 16, so the stored offset is (16 - (0 + 8)) / 4 = 2. The
    // patch is made at f.position, and the pointer itself stays where it is.
    e.set_jump_target(f);
    EXPECT_EQ(buf.word(0), 0xEA000002u);

    // B_CC(EQ) at P, placed at P + 12; the current condition plays no part.
    e.set_code_pointer(buf.at(0x100));
    e.set_cc(CC_NE);
    // Two conditions are in play here. The placeholder NOP is written under the current NE and
    // reads 0x11A00000, while EQ travels in the fixup and appears once the branch is placed,
    // giving 0x0A000001. The offset is (0x10C - 0x108) / 4 = 1.
    const fixup_branch eq = e.B_CC(CC_EQ);
    EXPECT_EQ(buf.word(0x40), 0x11A00000u);
    e.set_code_pointer(buf.at(0x10C));
    e.set_jump_target(eq);
    EXPECT_EQ(buf.word(0x40), 0x0A000001u);

    // BL_CC keeps the link.
    e.set_cc(CC_AL);
    e.set_code_pointer(buf.at(0x200));
    const fixup_branch bl = e.BL_CC(CC_MI);
    EXPECT_TRUE(bl.link);
    // The pointer is at 0x204, just after the placeholder at 0x200, so the offset is (0x204 -
    // 0x208) / 4 = -1, or 0xFFFFFF. A jump to the very next instruction is thus a negative offset.
    // MI supplies the leading 4 and the link flag turns 0xA into 0xB.
    e.set_jump_target(bl);
    EXPECT_EQ(buf.word(0x80), 0x4BFFFFFFu);

    // A fixup taken at P + 16 and placed after moving back to P.
    e.set_code_pointer(buf.at(0x300 + 16));
    const fixup_branch back = e.BL();
    e.set_code_pointer(buf.at(0x300));
    // The fixup sits at 0x310 and the target is 0x300, so the offset is (0x300 - 0x318) / 4 = -6,
    // stored as 0xFFFFFA. Fixups can therefore be placed behind their own position as well as
    // ahead of it.
    e.set_jump_target(back);
    EXPECT_EQ(buf.word((0x300 + 16) / 4), 0xEBFFFFFAu);
    // Placing a copy with link cleared rewrites the same word from 0xEB to 0xEA with the offset
    // unchanged. This shows that the link bit is taken from the fixup rather than from the
    // placeholder, and that set_jump_target does not move the code pointer, since the second call
    // computes the same distance.
    fixup_branch back_b = back;
    back_b.link = false;
    e.set_jump_target(back_b);
    EXPECT_EQ(buf.word((0x300 + 16) / 4), 0xEAFFFFFAu);
}

TEST(armemitter_words, state_and_alignment) {
    buffer buf;
    armx_emitter e(buf.at());
    EXPECT_EQ(e.get_code_pointer(), buf.at());
    // A newly built emitter has these CPU features off. Tests that want the shorter or optional
    // instruction forms must switch the matching flag on first.
    EXPECT_FALSE(e.has_neon || e.has_vfpv3 || e.has_vfpv4 || e.has_idiva || e.has_armv7);
    e.B(R3);
    EXPECT_EQ(e.get_code_pointer(), buf.at(4));
    EXPECT_EQ(e.get_writeable_code_ptr(), buf.at(4));

    e.set_code_pointer(buf.at(8));
    e.set_cc(CC_NE);
    // Alignment pads with BKPT words up to the next multiple of 16 and returns the new position:
    // from 8 it writes words 2 and 3. The padding carries the AL condition even though NE is
    // current, so it traps whatever the processor flags are.
    const u8 *aligned = e.align_code16();
    EXPECT_EQ(aligned, buf.at(16));
    EXPECT_EQ(buf.word(2), 0xE1200070u);
    EXPECT_EQ(buf.word(3), 0xE1200070u);
    EXPECT_EQ(e.align_code16(), buf.at(16)); // already aligned: nothing written
    // Word 4 lies at byte 16, where the pointer stands after both calls. It still reads zero, so
    // the second call added no padding.
    EXPECT_EQ(buf.word(4), 0u);

    // Starts two words short of the page boundary, so the page version has exactly words 1022 and
    // 1023 to fill. The result equals at(4096) because the buffer itself is page aligned; a less
    // strict alignment would put the boundary somewhere else.
    e.set_code_pointer(buf.at(4096 - 8));
    EXPECT_EQ(e.align_code_page(), buf.at(4096));
    EXPECT_EQ(buf.word(1022), 0xE1200070u);
    EXPECT_EQ(buf.word(1023), 0xE1200070u);
}

// Checks the reach of a BL at the start of the buffer. A signed 24-bit word count goes up to
// 0x7FFFFF, and 0x7FFFFF * 4 = 0x1FFFFFC bytes past position + 8, so that distance passes and
// 0x2000000 fails. The addresses are built as integers because they lie far outside the buffer;
// they are compared and not read.
TEST(armemitter_words, bl_in_range) {
    buffer buf;
    armx_emitter e(buf.at());
    const auto base = reinterpret_cast<std::uintptr_t>(buf.at());
    // Only 1 byte past position + 8, so the distance is small enough, but it is not a multiple of
    // 4 and cannot be stored as a word count.
    EXPECT_FALSE(e.BLInRange(reinterpret_cast<const void *>(base + 9)));
    EXPECT_TRUE(e.BLInRange(reinterpret_cast<const void *>(base + 8 + 0x1FFFFFC)));
    EXPECT_FALSE(e.BLInRange(reinterpret_cast<const void *>(base + 8 + 0x2000000)));
    EXPECT_TRUE(e.BLInRange(reinterpret_cast<const void *>(base + 8 - 0x1FFFFFC)));
}

TEST(armemitter_words, quick_call_function) {
    buffer buf;
    armx_emitter e(buf.at());
    // A near target takes a single BL and leaves the scratch register unused: (0x100 - 8) / 4 =
    // 0x3E.
    e.quick_call_function(R12, buf.at(0x100));
    EXPECT_EQ(buf.word(0), 0xEB00003Eu);
    // One gigabyte away is well beyond the 32 MB reach of BL, which forces the route through the
    // scratch register. The address is formed as an integer since it points outside the array.
    const auto far = reinterpret_cast<const void *>(reinterpret_cast<std::uintptr_t>(buf.at()) + 0x40000000);
    e.quick_call_function(R12, far);
    // MOVI2R of the low 32 bits, then BLX r12
    const u32 low = static_cast<u32>(reinterpret_cast<std::uintptr_t>(far));
    operand2 op;
    bool inv = false;
    // The buffer's address can differ between runs, so the first word of the far call is not
    // fixed. If the low 32 bits or their inverse fit an operand2, one MOV or MVN is written and
    // its contents depend on the address; only the BLX is checked then. Otherwise the constant
    // goes to the literal pool, and as the pool has not been flushed the load still has offset 0.
    // Both routes use one word for the constant, so BLX r12 is word 2 in either case.
    if (try_make_operand2_allow_inverse(low, op, &inv)) {
        EXPECT_EQ(buf.word(2), 0xE12FFF3Cu);
    } else {
        EXPECT_EQ(buf.word(1), 0xE51FC000u);
        EXPECT_EQ(buf.word(2), 0xE12FFF3Cu);
    }
}

// Five loads and a POP fill words 0 to 5, so the pool starts at byte 24. The value v1 is requested
// three times but takes one slot, which leaves three literals and puts the pointer at word 9.
TEST(armemitter_words, literal_pool_shares_equal_values) {
    buffer buf;
    armx_emitter e(buf.at());
    // None of these values fits an operand2, directly or inverted, and has_armv7 is off. MOVI2R
    // therefore has to use the pool for them; an easier constant would become a plain MOV and
    // shift the layout below.
    const u32 v1 = 0x12345678, v2 = 0x50001234, v3 = 0xCAFEBABE;
    e.MOVI2R(R0, v1);
    e.MOVI2R(R1, v2);
    e.MOVI2R(R2, v1);
    e.MOVI2R(R3, v1);
    e.MOVI2R(R4, v3);
    e.POP(1, R15);
    // The flush writes the literals at the current pointer and then patches the earlier loads with
    // their real offsets. It has to come after the last instruction that uses the pool, and at a
    // spot that execution does not fall into; here the POP into pc comes just before.
    e.flush_lit_pool();
    EXPECT_EQ(e.get_code_pointer(), buf.at(4 * 9));
    EXPECT_EQ(buf.word(6), v1);
    EXPECT_EQ(buf.word(7), v2);
    EXPECT_EQ(buf.word(8), v3);
    // load i at 4i reads slot s at 24 + 4s: offset = 24 + 4s - (4i + 8)
    const int slot_of[5] = {0, 1, 0, 0, 2};
    for (int i = 0; i < 5; i++) {
        // For load 2, which shares slot 0, the offset is 24 + 0 - (8 + 8) = 8, giving 0xE59F2008.
        // Load 3 reads the same slot from one word later and gets 24 - 20 = 4. The offsets differ
        // although the literal is shared.
        const u32 off = static_cast<u32>(24 + 4 * slot_of[i] - (4 * i + 8));
        EXPECT_EQ(buf.word(i), 0xE59F0000u | (static_cast<u32>(i) << 12) | off) << i;
    }

    // A second flush starts from an empty pool.
    e.flush_lit_pool();
    EXPECT_EQ(e.get_code_pointer(), buf.at(4 * 9));
}

TEST(armemitter_words, literal_offsets) {
    buffer buf;
    armx_emitter e(buf.at());
    e.MOVI2R(R5, 0x50001234);
    e.NOP(3);
    // The flush also sets the add bit. The load at 0 was first written as 0xE51F5000 and becomes
    // 0xE59F5008, because 16 - (0 + 8) = 8 is positive.
    e.flush_lit_pool(); // literal 16 bytes after the load
    EXPECT_EQ(buf.word(0), 0xE59F5008u);

    // A literal placed before its load (pointer moved back) subtracts.
    e.set_code_pointer(buf.at(0x100));
    // The literal is registered against the current code pointer, so this call must come right
    // before the load it belongs to, with nothing emitted in between. LDRLIT then writes the load
    // with a zero offset for the flush to fill in.
    e.add_new_lit(0xDEADBEEF);
    e.LDRLIT(R1, 0, false);
    e.set_code_pointer(buf.at(0x80));
    // The literal lands at 0x80 while its load is at 0x100: 0x80 - 0x108 = -0x88. The offset field
    // stores the size 0x88, and the cleared add bit in 0xE51F marks it as a subtraction.
    e.flush_lit_pool();
    EXPECT_EQ(buf.word(0x80 / 4), 0xDEADBEEFu);
    EXPECT_EQ(buf.word(0x100 / 4), 0xE51F1088u);

    // Destroying an emitter with pending literals leaves the load as it was.
    {
        // The inner scope ends this emitter's life without a flush. The load keeps its zero offset
        // and the next word stays zero, so the destructor does not write the pool; callers have to
        // flush before they let an emitter go.
        armx_emitter pending(buf.at(0x200));
        pending.MOVI2R(R7, 0x50001234);
    }
    EXPECT_EQ(buf.word(0x200 / 4), 0xE51F7000u);
    EXPECT_EQ(buf.word(0x204 / 4), 0u);
}

TEST(armemitter_words, register_names) {
    EXPECT_STREQ(arm_reg_as_string(R0), "r0");
    EXPECT_STREQ(arm_reg_as_string(R14), "r14");
    // The raw numbers here and below pin down the register numbering that the encoders rely on: 15
    // prints as PC rather than r15, 32 is s16, so the single registers start at 16, and the quad
    // registers start at 80. Values past the last quad register and negative ones give the text
    // (bad) instead of reading outside a name table.
    EXPECT_STREQ(arm_reg_as_string(static_cast<arm_reg>(15)), "PC");
    EXPECT_STREQ(arm_reg_as_string(static_cast<arm_reg>(32)), "s16");
    EXPECT_STREQ(arm_reg_as_string(S31), "s31");
    EXPECT_STREQ(arm_reg_as_string(D0), "d0");
    EXPECT_STREQ(arm_reg_as_string(D31), "d31");
    EXPECT_STREQ(arm_reg_as_string(static_cast<arm_reg>(80)), "q0");
    EXPECT_STREQ(arm_reg_as_string(Q15), "q15");
    EXPECT_STREQ(arm_reg_as_string(static_cast<arm_reg>(96)), "(bad)");
    EXPECT_STREQ(arm_reg_as_string(static_cast<arm_reg>(-1)), "(bad)");
}

TEST(armemitter_words, operand2_searches) {
    // An operand2 immediate is an 8-bit value rotated right by twice the rotation field. For 0x3FC
    // that is 0xFF rotated right by 30, so the field is 15; for 0xFF000000 it is 0xFF rotated by
    // 8, so the field is 4. The constant 0x101 spans nine bits and cannot be made. 0x3C0 has
    // several encodings (0x0F with 13, 0x3C with 14, 0xF0 with 15), and the table requires the one
    // with the smallest rotation.
    struct {
        u32 imm;
        bool ok;
        u32 value;
        u8 rotation;
    } cases[] = {
        {0xFF, true, 0xFF, 0},
        {0x3FC, true, 0xFF, 15},
        {0xFF000000, true, 0xFF, 4},
        {0x3C0, true, 0x0F, 13},
        {0x101, false, 0, 0},
        {0, true, 0, 0},
    };
    for (const auto &c : cases) {
        operand2 op;
        ASSERT_EQ(try_make_operand2(c.imm, op), c.ok) << std::hex << c.imm;
        // The value and rotation are compared just for successful searches; the test makes no
        // promise about what a failed search leaves in op.
        if (c.ok) {
            EXPECT_EQ(op.kind, operand2_kind::immediate);
            EXPECT_EQ(op.value, c.value) << std::hex << c.imm;
            EXPECT_EQ(op.rotation, c.rotation) << std::hex << c.imm;
        }
    }

    operand2 op;
    bool flag = true;
    // The inverse of 0xFFFFFF00 is 0xFF, which fits, so op receives the inverted value and the
    // flag tells the caller to switch to the complementary instruction, such as MVN in place of
    // MOV.
    ASSERT_TRUE(try_make_operand2_allow_inverse(0xFFFFFF00, op, &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(op.value, 0xFFu);
    // The flag comes in as true from the call above, so reading false afterwards shows that a
    // direct match clears it and does not just leave it alone.
    ASSERT_TRUE(try_make_operand2_allow_inverse(0xFF, op, &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(try_make_operand2_allow_inverse(0x12345678, op, &flag));

    // Negation works in the same way for pairs like ADD and SUB: -16 does not fit, 16 does, so op
    // holds 16 and the flag is set. 0x12345 spans 17 bits and its negation is wider still, so that
    // search fails.
    ASSERT_TRUE(try_make_operand2_allow_negation(-16, op, &flag));
    EXPECT_TRUE(flag);
    EXPECT_EQ(op.value, 16u);
    ASSERT_TRUE(try_make_operand2_allow_negation(16, op, &flag));
    EXPECT_FALSE(flag);
    EXPECT_FALSE(try_make_operand2_allow_negation(0x12345, op, &flag));

    // For callers that already know the constant fits, since there is no success result to test.
    // The diagnostics test covers a constant that does not fit, which is logged and yields the
    // value 0.
    const operand2 assumed = assume_make_operand2(0xFF000000);
    EXPECT_EQ(assumed.value, 0xFFu);
    EXPECT_EQ(assumed.rotation, 4);

    // Encodings of the four kinds
    EXPECT_EQ(operand2(0x12, 4).get_data(), 0x412u);
    EXPECT_EQ(operand2(0x1234u).get_data(), 0x34u); // high bits ignored
    EXPECT_EQ(operand2(R3).get_data(), 3u);
    // An immediate shift puts the amount at bit 7 and the shift type at bit 5: (4 << 7) + (1 << 5)
    // + 3 = 0x223.
    EXPECT_EQ(operand2(R3, shift_op::LSR, 4).get_data(), 0x223u);
    // A shift by register puts the shifting register at bit 8 and sets bit 4 to tell the two forms
    // apart: 0x500 + 0x40 + 0x10 + 3 = 0x553.
    EXPECT_EQ(operand2(R3, shift_op::ASR, R5).get_data(), 0x553u);
}

TEST(armemitter_words, data_processing_and_constants) {
    // The Try helpers return false and write nothing when they find no short form, and several
    // rows check both. ADD of 0x1234 splits into 0x1200 and 0x34, with the second instruction
    // reading the destination of the first; 0xFFFFEDCC is -0x1234 and uses two SUBs. AND with
    // 0xFFFF clears the two upper bytes with BIC. The helpers without Try take a scratch register
    // as their last argument and load the constant into it when no short form exists.
    check_words({
        {"ADD sp, sp, #4", CC_AL, [](armx_emitter &e) { e.ADD(R13, R13, 4); }, {0xE28DD004}},
        {"SUB sp, sp, r3", CC_AL, [](armx_emitter &e) { e.SUB(R13, R13, R3); }, {0xE04DD003}},
        {"MOV lr, pc", CC_AL, [](armx_emitter &e) { e.MOV(R14, R15); }, {0xE1A0E00F}},
        {"CMP r6, r4", CC_AL, [](armx_emitter &e) { e.CMP(R6, R4); }, {0xE1560004}},
        {"MOV r6, #0", CC_AL, [](armx_emitter &e) { e.MOV(R6, 0u); }, {0xE3A06000}},
        {"MOV r1, r3 LSR 4", CC_AL, [](armx_emitter &e) { e.MOV(R1, operand2(R3, shift_op::LSR, 4)); }, {0xE1A01223}},
        {"ADD r1, r2, r3 ASR r5", CC_AL, [](armx_emitter &e) { e.ADD(R1, R2, operand2(R3, shift_op::ASR, R5)); },
            {0xE0821553}},
        {"MOVW r1, #0x1234", CC_AL, [](armx_emitter &e) { e.MOVW(R1, 0x1234u); }, {0xE3011234}},
        {"MOVT r12, top", CC_AL, [](armx_emitter &e) { e.MOVT(R12, 0x50001234u, true); }, {0xE345C000}},
        {"MOVT r12, #0x1234", CC_AL, [](armx_emitter &e) { e.MOVT(R12, 0x1234u); }, {0xE341C234}},
        {"TST under NE", CC_NE, [](armx_emitter &e) { e.TST(R1, 0xFFu); }, {0x131100FF}},
        {"MOVI2R 0x194", CC_AL, [](armx_emitter &e) { e.MOVI2R(R12, 0x194, true); }, {0xE3A0CF65}},
        {"MOVI2R 0xFFFFFF00", CC_AL, [](armx_emitter &e) { e.MOVI2R(R12, 0xFFFFFF00, true); }, {0xE3E0C0FF}},
        {"MOVI2R pool", CC_AL, [](armx_emitter &e) { e.MOVI2R(R12, 0x50001234, true); }, {0xE51FC000}},
        {"MOVI2R pool under NE", CC_NE, [](armx_emitter &e) { e.MOVI2R(R3, 0x50001234, false); }, {0x151F3000}},
        {"MOVI2R v7 no optimise", CC_AL,
            [](armx_emitter &e) {
                // With the ARMv7 flag on and the last argument false, MOVI2R writes the full MOVW
                // and MOVT pair even though 0x194 would fit a single MOV. The length then does not
                // depend on the value.
                e.has_armv7 = true;
                e.MOVI2R(R12, 0x194, false);
            },
            {0xE300C194, 0xE340C000}},
        {"MOVI2R v7 MOVW only", CC_AL,
            [](armx_emitter &e) {
                // With the last argument true, the MOVT is dropped when the upper half is zero, so
                // 0x1234 takes one instruction. MOVW splits its 16 bits: the top 4 go to bits 19
                // to 16 and the other 12 to the bottom, hence 0xE301C234.
                e.has_armv7 = true;
                e.MOVI2R(R12, 0x1234, true);
            },
            {0xE301C234}},
        {"MOVI2FR 1.0", CC_AL, [](armx_emitter &e) { e.MOVI2FR(R2, 1.0f); }, {0xE3A025FE}},
        {"MOVI2FR -2.0", CC_AL, [](armx_emitter &e) { e.MOVI2FR(R2, 2.0f, true); }, {0xE3A02103}},
        {"TryADDI2R 0x1234", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryADDI2R(R1, R2, 0x1234)); },
            {0xE2821C12, 0xE2811034}},
        {"TryADDI2R 0xFFFFEDCC", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryADDI2R(R1, R2, 0xFFFFEDCC)); },
            {0xE2421C12, 0xE2411034}},
        {"TryADDI2R 0x12345", CC_AL, [](armx_emitter &e) { EXPECT_FALSE(e.TryADDI2R(R1, R2, 0x12345)); }, {}},
        {"TryADDI2R 0 same reg", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryADDI2R(R1, R1, 0)); }, {}},
        {"TryADDI2R 0", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryADDI2R(R1, R2, 0)); }, {0xE1A01002}},
        {"TrySUBI2R 4", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TrySUBI2R(R1, R2, 4)); }, {0xE2421004}},
        {"TryANDI2R 0xFFFF", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryANDI2R(R1, R2, 0xFFFF)); },
            {0xE3C218FF, 0xE3C114FF}},
        {"TryANDI2R 0xFFFF v7", CC_AL,
            [](armx_emitter &e) {
                // ARMv7 adds bit-field extraction, so keeping the low 16 bits becomes one UBFX in
                // place of two BICs.
                e.has_armv7 = true;
                EXPECT_TRUE(e.TryANDI2R(R1, R2, 0xFFFF));
            },
            {0xE7EF1052}},
        {"TryANDI2R 0x55555555", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryANDI2R(R1, R2, 0x55555555)); },
            {0xE3C210AA, 0xE3C11CAA, 0xE3C118AA, 0xE3C114AA}},
        {"TryANDI2R 0x55555555 v7", CC_AL,
            [](armx_emitter &e) {
                // The same constant takes four BICs without ARMv7. With it, MOVW, MOVT and AND
                // through a scratch register need three words, so the Try form declines and leaves
                // the choice to its caller.
                e.has_armv7 = true;
                EXPECT_FALSE(e.TryANDI2R(R1, R2, 0x55555555));
            },
            {}},
        {"TryANDI2R 0", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryANDI2R(R1, R2, 0)); }, {0xE3A01000}},
        {"TryORI2R 0x0FF00FF0", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryORI2R(R1, R2, 0x0FF00FF0)); },
            {0xE3821EFF, 0xE38116FF}},
        {"TryORI2R 0xFFFFFEFF", CC_AL, [](armx_emitter &e) { EXPECT_FALSE(e.TryORI2R(R1, R2, 0xFFFFFEFF)); }, {}},
        {"TryORI2R 0x12345678", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryORI2R(R1, R2, 0x12345678)); },
            {0xE3821F9E, 0xE3811B15, 0xE381178D, 0xE3811281}},
        {"TryORI2R 0x12345678 v7", CC_AL,
            [](armx_emitter &e) {
                // Same trade as for AND: four ORRs are accepted without ARMv7 and refused with it,
                // where loading the constant in two instructions is shorter.
                e.has_armv7 = true;
                EXPECT_FALSE(e.TryORI2R(R1, R2, 0x12345678));
            },
            {}},
        {"two op 0x80000001", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.try_set_value_two_op(R1, 0x80000001)); },
            {0xE3A01001, 0xE3811102}},
        {"two op 0x12345678", CC_AL, [](armx_emitter &e) { EXPECT_FALSE(e.try_set_value_two_op(R1, 0x12345678)); }, {}},
        {"two op 0", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.try_set_value_two_op(R1, 0)); }, {0xE3A01000}},
        {"TryCMPI2R -4", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryCMPI2R(R1, 0xFFFFFFFC)); }, {0xE3710004}},
        {"TryTSTI2R fails", CC_AL, [](armx_emitter &e) { EXPECT_FALSE(e.TryTSTI2R(R1, 0xFFFFFFFC)); }, {}},
        {"TryEORI2R", CC_AL, [](armx_emitter &e) { EXPECT_TRUE(e.TryEORI2R(R1, R2, 0xFF00)); }, {0xE2221CFF}},
        {"ANDI2R v7 fallback", CC_AL,
            [](armx_emitter &e) {
                e.has_armv7 = true;
                // This is the path taken when TryANDI2R declines: r12 receives 0x55555555 through
                // MOVW and MOVT, and the AND then uses it as a register. The scratch register is
                // overwritten, so it must not hold a live value or be the source operand.
                e.ANDI2R(R1, R2, 0x55555555, R12);
            },
            {0xE305C555, 0xE345C555, 0xE002100C}},
        {"CMPI2R pool fallback", CC_AL, [](armx_emitter &e) { e.CMPI2R(R1, 0x12345, R12); }, {0xE51FC000, 0xE151000C}},
        {"SUBI2R fallback", CC_AL, [](armx_emitter &e) { e.SUBI2R(R1, R2, 0x12345, R12); }, {0xE51FC000, 0xE042100C}},
        {"SUBI2R short", CC_AL, [](armx_emitter &e) { e.SUBI2R(R1, R2, 0x10, R12); }, {0xE2421010}},
    });
}

TEST(armemitter_words, shift_multiply_misc) {
    // Out-of-range operands are reduced to their field here. ASRS by 33 encodes 1, a UXTB rotation
    // of 5 encodes 1, and SVC 0x1800000 keeps its low 24 bits. BFI at bit 20 with width 20 would
    // end at bit 39, so its top bit is held at 31. Where a register is passed as an immediate its
    // number is used, so LSL by operand2(R5) gives the same word as LSL #5. PLD and DMB have no
    // condition field and start with 0xF even under NE.
    check_words({
        {"LSL #5", CC_NE, [](armx_emitter &e) { e.LSL(R1, R2, 5); }, {0x11A01282}},
        {"LSL operand2 reg", CC_NE, [](armx_emitter &e) { e.LSL(R1, R2, operand2(R5)); }, {0x11A01282}},
        {"LSR #0", CC_NE, [](armx_emitter &e) { e.LSR(R1, R2, 0); }, {0x11A01022}},
        {"LSR r5", CC_NE, [](armx_emitter &e) { e.LSR(R1, R2, R5); }, {0x11A01532}},
        {"ASRS #33", CC_NE, [](armx_emitter &e) { e.ASRS(R1, R2, 33); }, {0x11B010C2}},
        {"MUL", CC_NE, [](armx_emitter &e) { e.MUL(R1, R2, R3); }, {0x10010293}},
        {"MLA", CC_NE, [](armx_emitter &e) { e.MLA(R1, R2, R3, R4); }, {0x10214392}},
        {"UMULL", CC_NE, [](armx_emitter &e) { e.UMULL(R1, R2, R3, R4); }, {0x10821493}},
        {"SMLALS", CC_NE, [](armx_emitter &e) { e.SMLALS(R1, R2, R3, R4); }, {0x10F21493}},
        {"SMULTB", CC_NE, [](armx_emitter &e) { e.SMULxy(R1, R2, R3, true, false); }, {0x116103A2}},
        {"SMLAWT", CC_NE, [](armx_emitter &e) { e.SMLAWy(R1, R2, R3, R4, true); }, {0x112143C2}},
        {"UDIV", CC_NE, [](armx_emitter &e) { e.UDIV(R1, R2, R3); }, {0x1731F312}},
        {"UBFX", CC_NE, [](armx_emitter &e) { e.UBFX(R1, R2, 3, 4); }, {0x17E311D2}},
        {"BFI", CC_NE, [](armx_emitter &e) { e.BFI(R1, R2, 3, 4); }, {0x17C61192}},
        {"BFC", CC_NE, [](armx_emitter &e) { e.BFC(R1, 3, 4); }, {0x17C6119F}},
        {"BFI msb clamped", CC_NE, [](armx_emitter &e) { e.BFI(R1, R2, 20, 20); }, {0x17DF1A12}},
        {"PLD", CC_NE, [](armx_emitter &e) { e.PLD(R2, 0x123, false); }, {0xF5D2F123}},
        {"PLDW", CC_NE, [](armx_emitter &e) { e.PLD(R2, 0x123, true); }, {0xF592F123}},
        {"PLD -16", CC_NE, [](armx_emitter &e) { e.PLD(R2, -16, false); }, {0xF552F010}},
        {"PLD 0x800", CC_NE, [](armx_emitter &e) { e.PLD(R2, 0x800, false); }, {0xF5D2F800}},
        {"PKHTB 32", CC_NE, [](armx_emitter &e) { e.PKHTB(R1, R2, R3, 32); }, {0x16821053}},
        {"PKHBT 4", CC_NE, [](armx_emitter &e) { e.PKHBT(R1, R2, R3, 4); }, {0x16821213}},
        {"UXTB rot 1", CC_NE, [](armx_emitter &e) { e.UXTB(R1, R2, 1); }, {0x16EF1472}},
        {"UXTB rot 5", CC_NE, [](armx_emitter &e) { e.UXTB(R1, R2, 5); }, {0x16EF1472}},
        {"MSR imm", CC_NE, [](armx_emitter &e) { e._MSR(true, true, 0x12u); }, {0x132CF012}},
        {"MSR reg", CC_NE, [](armx_emitter &e) { e._MSR(false, true, R3); }, {0x1124F003}},
        {"MRS", CC_NE, [](armx_emitter &e) { e.MRS(R1); }, {0x110F1000}},
        {"STREX", CC_NE, [](armx_emitter &e) { e.STREX(R1, R2, R3); }, {0x11821F93}},
        {"LDREX", CC_NE, [](armx_emitter &e) { e.LDREX(R1, R2); }, {0x11921F9F}},
        {"DMB", CC_NE, [](armx_emitter &e) { e.DMB(); }, {0xF57FF05E}},
        {"SVC 0x800000", CC_AL, [](armx_emitter &e) { e.SVC(0x800000u); }, {0xEF800000}},
        {"SVC 0x1800000", CC_AL, [](armx_emitter &e) { e.SVC(0x1800000u); }, {0xEF800000}},
        {"SVC r3", CC_AL, [](armx_emitter &e) { e.SVC(R3); }, {0xEF000003}},
        {"QADD", CC_NE, [](armx_emitter &e) { e.QADD(R1, R2, R3); }, {0x11031052}},
    });
}

TEST(armemitter_words, loads_and_stores) {
    // The three flags after the offset are add, pre-index and writeback. For immediates the
    // direction comes from the sign of the offset, so the first flag has no effect there: 8 with
    // false still adds, and -8 with true still subtracts. For a register offset the first flag
    // decides, and false gives -r3. Word offsets keep 12 bits (0x1008 becomes 8) and halfword
    // offsets keep 8 (0x123 becomes 0x23, split into two nibbles). Unsupported shifted offsets are
    // replaced by a BKPT 2 under the current condition.
    check_words({
        {"LDR #8", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, 8u, true, true, false); }, {0xE5921008}},
        {"LDR #8 pre wb", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, 8u, false, true, true); }, {0xE5B21008}},
        {"LDR #8 post", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, 8u, true, false, false); }, {0xE4921008}},
        {"LDR #-8", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, static_cast<u32>(-8), true, true, false); },
            {0xE5121008}},
        {"LDR -r3 wb", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, operand2(R3), false, true, true); }, {0xE7321003}},
        {"STR r3 LSL 2", CC_AL,
            [](armx_emitter &e) { e.STR(R1, R2, operand2(R3, shift_op::LSL, 2), true, true, false); }, {0xE7821103}},
        {"LDRH #0x23", CC_AL, [](armx_emitter &e) { e.LDRH(R1, R2, 0x23u, true, true, false); }, {0xE1D212B3}},
        {"LDRSB #8", CC_AL, [](armx_emitter &e) { e.LDRSB(R1, R2, 8u, true, true, false); }, {0xE1D210D8}},
        {"STRH r3", CC_AL, [](armx_emitter &e) { e.STRH(R1, R2, operand2(R3), true, true, false); }, {0xE18210B3}},
        {"LDRSH #-8", CC_AL, [](armx_emitter &e) { e.LDRSH(R1, R2, static_cast<u32>(-8), true, true, false); },
            {0xE15210F8}},
        {"LDRH shifted reg", CC_AL,
            [](armx_emitter &e) { e.LDRH(R1, R2, operand2(R3, shift_op::LSL, 2), true, true, false); }, {0xE1200072}},
        {"STR reg-shifted reg", CC_NE,
            [](armx_emitter &e) { e.STR(R1, R2, operand2(R3, shift_op::LSR, R5), true, true, false); }, {0x11200072}},
        {"STR r3, [sp]", CC_AL, [](armx_emitter &e) { e.STR(R3, R13, 0u, true, true, false); }, {0xE58D3000}},
        {"LDRH magnitude masked", CC_AL, [](armx_emitter &e) { e.LDRH(R1, R2, 0x123u, true, true, false); },
            {0xE1D212B3}},
        {"LDR magnitude masked", CC_AL, [](armx_emitter &e) { e.LDR(R1, R2, 0x1008u, true, true, false); },
            {0xE5921008}},
        {"STMFD", CC_AL, [](armx_emitter &e) { e.STMFD(R13, true, 3, R4, R5, R14); }, {0xE92D4030}},
        {"LDMIA", CC_AL, [](armx_emitter &e) { e.LDMIA(R2, true, 2, R0, R1); }, {0xE8B20003}},
        {"STM db wb", CC_AL, [](armx_emitter &e) { e.STM(R2, false, true, true, 2, R0, R1); }, {0xE9220003}},
        {"STMBitmask", CC_AL, [](armx_emitter &e) { e.STMBitmask(R2, true, true, true, 0x8003); }, {0xE9A28003}},
        {"LDMBitmask under NE", CC_NE, [](armx_emitter &e) { e.LDMBitmask(R2, true, false, false, 0x00F0); },
            {0x189200F0}},
        {"LDMFD", CC_AL, [](armx_emitter &e) { e.LDMFD(R13, true, 2, R4, R15); }, {0xE8BD8010}},
        {"STMIA", CC_AL, [](armx_emitter &e) { e.STMIA(R0, false, 1, R1); }, {0xE8800002}},
        {"LDM ib", CC_AL, [](armx_emitter &e) { e.LDM(R0, true, true, false, 1, R1); }, {0xE9900002}},
        {"list reg modulo 32", CC_AL, [](armx_emitter &e) { e.PUSH(2, S16 /* 32 -> bit 0 */, R1); }, {0xE92D0003}},
        {"write_reg_store_op", CC_AL, [](armx_emitter &e) { e.write_reg_store_op(0x89, R3, true, 0x0F); },
            {0xE8B3000F}},
    });
}

TEST(armemitter_words, vfp) {
    // Single registers put their lowest bit in a separate flag bit, while doubles put their
    // highest bit there. S1 and D17 therefore both set bit 22, with register fields 0 and 1. VLDR
    // and VSTR store the offset in words, so 8 becomes 2, and -1020 becomes 0xFF with the add bit
    // clear. Moves between one core register and a double write nothing. A quad move is a NEON
    // instruction, so it starts with 0xF even under NE.
    check_words({
        {"VADD s", CC_AL, [](armx_emitter &e) { e.VADD(S1, S2, S3); }, {0xEE710A21}},
        {"VADD d", CC_AL, [](armx_emitter &e) { e.VADD(D17, D2, D19); }, {0xEE721B23}},
        {"VDIV s", CC_AL, [](armx_emitter &e) { e.VDIV(S1, S2, S3); }, {0xEEC10A21}},
        {"VNMLA d", CC_AL, [](armx_emitter &e) { e.VNMLA(D17, D2, D19); }, {0xEE521B63}},
        {"VABS", CC_AL, [](armx_emitter &e) { e.VABS(S1, S3); }, {0xEEF00AE1}},
        {"VNEG d", CC_AL, [](armx_emitter &e) { e.VNEG(D17, D19); }, {0xEEF11B63}},
        {"VSQRT", CC_AL, [](armx_emitter &e) { e.VSQRT(S1, S3); }, {0xEEF10AE1}},
        {"VCMP", CC_AL, [](armx_emitter &e) { e.VCMP(S1, S3); }, {0xEEF40A61}},
        {"VCMPE zero", CC_AL, [](armx_emitter &e) { e.VCMPE(D17); }, {0xEEF51BC0}},
        {"VMRS_APSR", CC_AL, [](armx_emitter &e) { e.VMRS_APSR(); }, {0xEEF1FA10}},
        {"VMSR", CC_AL, [](armx_emitter &e) { e.VMSR(R3); }, {0xEEE13A10}},
        {"VMRS r3 under NE", CC_NE, [](armx_emitter &e) { e.VMRS(R3); }, {0x1EF13A10}},
        {"VLDMIA s", CC_AL, [](armx_emitter &e) { e.VLDMIA(R2, false, S4, 3); }, {0xEC922A03}},
        {"VLDMIA d wb", CC_AL, [](armx_emitter &e) { e.VLDMIA(R2, true, D17, 3); }, {0xECF21B06}},
        {"VLDMIA q", CC_AL, [](armx_emitter &e) { e.VLDMIA(R2, false, Q1, 2); }, {0xEC922B04}},
        {"VSTMDB d", CC_AL, [](armx_emitter &e) { e.VSTMDB(R2, true, D17, 3); }, {0xED621B06}},
        {"VLDMDB no wb", CC_AL, [](armx_emitter &e) { e.VLDMDB(R2, false, S4, 3); }, {0xED122A03}},
        {"VLDR s", CC_AL, [](armx_emitter &e) { e.VLDR(S3, R2, 8); }, {0xEDD21A02}},
        {"VLDR d -1020", CC_AL, [](armx_emitter &e) { e.VLDR(D17, R2, -1020); }, {0xED521BFF}},
        {"VSTR bad", CC_AL, [](armx_emitter &e) { e.VSTR(S3, R2, 6); }, {0xEDC21A01}},
        {"VSTR 1024 masked", CC_AL, [](armx_emitter &e) { e.VSTR(S3, R2, 1024); }, {0xEDC21A00}},
        {"VMOV r3, s5", CC_AL, [](armx_emitter &e) { e.VMOV(R3, S5); }, {0xEE123A90}},
        {"VMOV s5, r3", CC_AL, [](armx_emitter &e) { e.VMOV(S5, R3); }, {0xEE023A90}},
        {"VMOV r3, d2", CC_AL, [](armx_emitter &e) { e.VMOV(R3, D2); }, {}},
        {"VMOV d2, r3", CC_AL, [](armx_emitter &e) { e.VMOV(D2, R3); }, {}},
        {"VMOV d17, d2", CC_AL, [](armx_emitter &e) { e.VMOV(D17, D2); }, {0xEEF01B42}},
        {"VMOV q1, q2", CC_NE, [](armx_emitter &e) { e.VMOV(Q1, Q2); }, {0xF2242154}},
        {"VMOV s3, s3", CC_AL, [](armx_emitter &e) { e.VMOV(S3, S3); }, {0xEEF01A61}},
        {"VMOV s1, d2", CC_AL, [](armx_emitter &e) { e.VMOV(S1, D2); }, {0xEEF00A41}},
        {"VMOV s1, #1.0", CC_AL, [](armx_emitter &e) { e.VMOV(S1, operand2(0x70u)); }, {0xEEF70A00}},
        {"VMOV d17, #1.0", CC_AL, [](armx_emitter &e) { e.VMOV(D17, operand2(0x70u)); }, {0xEEF71B00}},
        {"VMOV d17, r2, r3", CC_AL, [](armx_emitter &e) { e.VMOV(D17, R2, R3); }, {0xEC432B31}},
        {"VMOV r2, r3, d17", CC_AL, [](armx_emitter &e) { e.VMOV(R2, R3, D17); }, {0xEC532B31}},
        {"VMOV s2, r2, r3", CC_AL, [](armx_emitter &e) { e.VMOV(S2, R2, R3); }, {}},
        {"VMOV d17[1], r2", CC_AL, [](armx_emitter &e) { e.VMOV(D17, R2, true); }, {0xEE212B90}},
        {"VMOV_neon s8", CC_AL, [](armx_emitter &e) { e.VMOV_neon(I_8 | I_SIGNED, R2, D17, 5); }, {0xEE712BB0}},
        {"VMOV_neon u16", CC_AL, [](armx_emitter &e) { e.VMOV_neon(I_16 | I_UNSIGNED, R2, D17, 1); }, {0xEE912BF0}},
        {"VMOV_neon 32 no sign", CC_AL, [](armx_emitter &e) { e.VMOV_neon(I_32, R2, D17, 1); }, {0xEE312B90}},
        {"VMOV_neon to lane", CC_AL, [](armx_emitter &e) { e.VMOV_neon(I_32, D17, R2, 1); }, {0xEE212B90}},
        {"VMOV_neon q", CC_AL, [](armx_emitter &e) { e.VMOV_neon(I_32, R2, Q1, 1); }, {}},
        {"MOVI2F vfpv3", CC_AL,
            [](armx_emitter &e) {
                // With VFPv3 on, 1.0 fits the 8-bit float immediate and takes one VMOV. The next
                // two rows leave the flag off, so the constant goes through r2: a MOV when its
                // bits fit an operand2, as those of 1.0 do, and a pool load for 0.1.
                e.has_vfpv3 = true;
                e.MOVI2F(S1, 1.0f, R2, false);
            },
            {0xEEF70A00}},
        {"MOVI2F core", CC_AL, [](armx_emitter &e) { e.MOVI2F(S1, 1.0f, R2, false); }, {0xE3A025FE, 0xEE002A90}},
        {"MOVI2F pool", CC_AL, [](armx_emitter &e) { e.MOVI2F(S1, 0.1f, R2, false); }, {0xE51F2000, 0xEE002A90}},
        {"VCVT s s 0", CC_AL, [](armx_emitter &e) { e.VCVT(S1, S2, 0); }, {0xEEF80A41}},
        {"VCVT s s 3", CC_AL, [](armx_emitter &e) { e.VCVT(S1, S2, 3); }, {0xEEFD0A41}},
        {"VCVT s s 7", CC_AL, [](armx_emitter &e) { e.VCVT(S1, S2, 7); }, {0xEEFD0AC1}},
        {"VCVT s d 0", CC_AL, [](armx_emitter &e) { e.VCVT(S1, D17, 0); }, {0xEEF70BE1}},
        {"VCVT s d 5", CC_AL, [](armx_emitter &e) { e.VCVT(S1, D17, 5); }, {0xEEFC0BE1}},
        {"VCVT d s 0", CC_AL, [](armx_emitter &e) { e.VCVT(D17, S3, 0); }, {0xEEF71AE1}},
        {"VCVT d s 3", CC_AL, [](armx_emitter &e) { e.VCVT(D17, S3, 3); }, {0xEEF81BE1}},
        {"VCVT d d 3", CC_AL, [](armx_emitter &e) { e.VCVT(D17, D2, 3); }, {0xEEFD1B42}},
    });
}

TEST(armemitter_words, float_imm8) {
    // The 8-bit float form holds a sign, a 3-bit exponent and 4 fraction bits, which covers sizes
    // from 0.125 to 31.0. The table takes both ends of that range, then 32.0 just above it, 0.1,
    // which has too many fraction bits, and 0.0, which has no encoding at all.
    struct {
        float value;
        bool ok;
        u32 imm;
    } cases[] = {{1.0f, true, 0x70}, {-2.0f, true, 0x80}, {31.0f, true, 0x3F}, {0.125f, true, 0x40},
        {0.1f, false, 0}, {0.0f, false, 0}, {32.0f, false, 0}};
    for (const auto &c : cases) {
        u32 bits;
        std::memcpy(&bits, &c.value, 4);
        // Seeded with 0xAB so that the check below can tell a failed conversion from one that
        // wrote something: on failure op must still hold the seed.
        operand2 op(0xABu);
        ASSERT_EQ(TryMakeFloatIMM8(bits, op), c.ok) << c.value;
        EXPECT_EQ(op.value, c.ok ? c.imm : 0xABu) << c.value;
    }
}

TEST(armemitter_words, neon_conventions) {
    // Registers split into four low bits in the field and a fifth bit elsewhere. D17 gives field 1
    // plus bit 22. A quad register counts as its first double, so Q9 is encoded as D18 and Q15 as
    // D30.
    EXPECT_EQ(encode_vd(D17), 0x00401000u);
    EXPECT_EQ(encode_vd(Q9), 0x00402000u);
    EXPECT_EQ(EncodeVn(Q15), 0x000E0080u);
    // Single registers keep their lowest bit apart instead: 3 becomes field 1 with bit 5 set. Core
    // registers go the same way, so R5 becomes field 2 with bit 5 set.
    EXPECT_EQ(EncodeVm(S3), 0x00000021u);
    EXPECT_EQ(EncodeVm(R5), 0x00000022u);
    EXPECT_EQ(subbase(Q15), 30);
    EXPECT_EQ(subbase(S31), 31);
    EXPECT_EQ(subbase(R7), 7);
    // A scalar operand is passed as a double register whose number carries the lane at bit 4: D3
    // lane 1 is 3 + 16 = D19. This leaves four bits for the register itself, so D19 is first
    // reduced to D3 in the next line.
    EXPECT_EQ(DScalar(D3, 1), D19);
    EXPECT_EQ(DScalar(D19, 0), D3);
    // Lanes 2 and 3 of a quad lie in its upper double. Q1 covers D2 and D3, so lane 3 is D3 lane
    // 1, which is passed as D19. Q9 starts at D18, and the four-bit register field reduces that to
    // D2.
    EXPECT_EQ(QScalar(Q1, 3), D19);
    EXPECT_EQ(QScalar(Q9, 0), D2);

    test::log_capture capture;
    // When several size bits are set, the smallest size wins: 8 bits before 32, 16 before 64, and
    // F_32 counts as 32 before I_64. The codes 0 to 3 stand for 8, 16, 32 and 64 bits.
    EXPECT_EQ(encodedSize(I_8 | I_32), 0u);
    EXPECT_EQ(encodedSize(F_32), 2u);
    EXPECT_EQ(encodedSize(F_32 | I_64), 2u);
    EXPECT_EQ(encodedSize(I_16 | I_64), 1u);
    EXPECT_EQ(encodedSize(I_64 | I_UNSIGNED), 3u);
    // The valid sizes must have logged nothing, so the single line expected after the next call
    // can be put down to that call. I_SIGNED alone has no size bit; it is reported and falls back
    // to code 0.
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(encodedSize(I_SIGNED), 0u);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("Passed invalid size to integer NEON instruction"), std::string::npos);
}

TEST(armemitter_words, neon_words_ignore_the_condition) {
    // These rows run under NE, yet the NEON words start with 0xF because that encoding has no
    // condition field; VDUP from a core register is written as AL. VACLE and VACLT swap their
    // sources and use the VACGE and VACGT opcodes. Left shifts store size + amount (16 + 3 =
    // 0x13), right shifts 2 * size - amount (32 - 3 = 0x1D). Immediate bytes are scattered over
    // three fields: 0xA5 puts 1 in bit 24, 010 in bits 18 to 16 and 0101 at the bottom.
    check_words({
        {"VADD i32", CC_NE, [](armx_emitter &e) { e.VADD(I_32, D0, D1, D2); }, {0xF2210802}},
        {"VADD f32 q", CC_NE, [](armx_emitter &e) { e.VADD(F_32, Q0, Q1, Q2); }, {0xF2020D44}},
        {"VADD i64 d31", CC_NE, [](armx_emitter &e) { e.VADD(I_64, D31, Q15, D15); }, {0xF27EF88F}},
        {"VADD S vd", CC_NE, [](armx_emitter &e) { e.VADD(I_8, S0, D1, D2); }, {0xF2010802}},
        // three registers
        {"VABA", CC_NE, [](armx_emitter &e) { e.VABA(I_UNSIGNED | I_16, D1, D2, D4); }, {0xF3121714}},
        {"VABD f32 q", CC_NE, [](armx_emitter &e) { e.VABD(F_32, Q1, Q2, Q4); }, {0xF3242D48}},
        {"VACGE", CC_NE, [](armx_emitter &e) { e.VACGE(D1, D2, D4); }, {0xF3021E14}},
        {"VACLE", CC_NE, [](armx_emitter &e) { e.VACLE(D1, D2, D4); }, {0xF3041E12}},
        {"VACLT", CC_NE, [](armx_emitter &e) { e.VACLT(D1, D2, D4); }, {0xF3241E12}},
        {"VHADD", CC_NE, [](armx_emitter &e) { e.VHADD(I_UNSIGNED | I_8, D1, D2, D4); }, {0xF3021004}},
        {"VMAX", CC_NE, [](armx_emitter &e) { e.VMAX(I_UNSIGNED | I_32, D1, D2, D4); }, {0xF3221604}},
        {"VQADD", CC_NE, [](armx_emitter &e) { e.VQADD(I_UNSIGNED | I_16, Q1, Q2, Q4); }, {0xF3142058}},
        {"VQDMULH", CC_NE, [](armx_emitter &e) { e.VQDMULH(I_16, Q1, Q2, Q4); }, {0xF2142B48}},
        {"VMUL p8", CC_NE, [](armx_emitter &e) { e.VMUL(I_POLYNOMIAL | I_8, D1, D2, D4); }, {0xF3021914}},
        {"VQSHL", CC_NE, [](armx_emitter &e) { e.VQSHL(I_UNSIGNED | I_32, D1, D2, D4); }, {0xF3221414}},
        {"VPADD q", CC_NE, [](armx_emitter &e) { e.VPADD(I_16, Q1, Q2, Q4); }, {0xF2142B18}},
        {"VAND same", CC_NE, [](armx_emitter &e) { e.VAND(D3, D3, D3); }, {0xF2033113}},
        {"VFMA i32", CC_NE, [](armx_emitter &e) { e.VFMA(I_32, D1, D2, D4); }, {0xF2021C14}},
        {"VCEQ", CC_NE, [](armx_emitter &e) { e.VCEQ(I_UNSIGNED | I_16, D1, D2, D4); }, {0xF3121814}},
        {"VCGT f", CC_NE, [](armx_emitter &e) { e.VCGT(F_32 | I_UNSIGNED, D1, D2, D4); }, {0xF3221E04}},
        {"VQRSHL", CC_NE, [](armx_emitter &e) { e.VQRSHL(I_UNSIGNED | I_64, Q1, Q2, Q4); }, {0xF3342558}},
        {"VABA f32", CC_NE, [](armx_emitter &e) { e.VABA(F_32, D1, D2, D4); }, {0xF2221714}},
        // long, wide, narrow, by scalar
        {"VABAL", CC_NE, [](armx_emitter &e) { e.VABAL(I_UNSIGNED | I_8, Q1, D2, D4); }, {0xF3822504}},
        {"VABAL d", CC_NE, [](armx_emitter &e) { e.VABAL(I_8, D1, D2, D4); }, {0xF2821504}},
        {"VADDL", CC_NE, [](armx_emitter &e) { e.VADDL(I_UNSIGNED | I_32, Q1, D2, D4); }, {0xF3A22004}},
        {"VABDL", CC_NE, [](armx_emitter &e) { e.VABDL(I_SIGNED | I_16, Q1, D2, D4); }, {0xF2922704}},
        {"VMLAL", CC_NE, [](armx_emitter &e) { e.VMLAL(I_16, Q1, D2, D4); }, {0xF2922804}},
        {"VMLSL", CC_NE, [](armx_emitter &e) { e.VMLSL(I_UNSIGNED | I_32, Q1, D2, D4); }, {0xF3A22A04}},
        {"VMULL u8", CC_NE, [](armx_emitter &e) { e.VMULL(I_UNSIGNED | I_8, Q1, D2, D4); }, {0xF3822C04}},
        {"VMULL p8", CC_NE, [](armx_emitter &e) { e.VMULL(I_POLYNOMIAL | I_8, Q1, D2, D4); }, {0xF2822E04}},
        {"VADDW", CC_NE, [](armx_emitter &e) { e.VADDW(I_16, Q1, Q2, D4); }, {0xF2942104}},
        {"VQDMULL", CC_NE, [](armx_emitter &e) { e.VQDMULL(I_16 | I_UNSIGNED, Q1, D2, D4); }, {0xF2922D04}},
        {"VQDMLAL", CC_NE, [](armx_emitter &e) { e.VQDMLAL(I_32 | I_UNSIGNED, Q1, D2, D4); }, {0xF2A22904}},
        {"VQDMLSL", CC_NE, [](armx_emitter &e) { e.VQDMLSL(I_16, Q1, D2, D4); }, {0xF2922B04}},
        {"VADDHN i16", CC_NE, [](armx_emitter &e) { e.VADDHN(I_16, D1, Q2, Q4); }, {0xF2841408}},
        {"VADDHN i64", CC_NE, [](armx_emitter &e) { e.VADDHN(I_64, D1, Q2, Q4); }, {0xF2A41408}},
        {"VRADDHN i64", CC_NE, [](armx_emitter &e) { e.VRADDHN(I_64, D1, Q2, Q4); }, {0xF3A41408}},
        {"VADDHN i8", CC_NE, [](armx_emitter &e) { e.VADDHN(I_8, D1, Q2, Q4); }, {0xF2841408}},
        {"VMLA_scalar", CC_NE, [](armx_emitter &e) { e.VMLA_scalar(F_32, D1, D2, DScalar(D3, 1)); }, {0xF2A21163}},
        {"VMUL_scalar", CC_NE, [](armx_emitter &e) { e.VMUL_scalar(F_32, Q1, Q2, QScalar(Q1, 3)); }, {0xF3A42963}},
        {"VMLA_scalar int", CC_NE, [](armx_emitter &e) { e.VMLA_scalar(I_32, D1, D2, D3); }, {}},
        // two registers, duplicate, extract
        {"VABS i16", CC_NE, [](armx_emitter &e) { e.VABS(I_16, D1, D2); }, {0xF3B51302}},
        {"VABS f32 q", CC_NE, [](armx_emitter &e) { e.VABS(F_32, Q1, Q2); }, {0xF3B92744}},
        {"VNEG f32", CC_NE, [](armx_emitter &e) { e.VNEG(F_32, D1, D2); }, {0xF3B91782}},
        {"VCEQ #0", CC_NE, [](armx_emitter &e) { e.VCEQ(I_8, D1, D2); }, {0xF3B11102}},
        {"VCGT #0 f q", CC_NE, [](armx_emitter &e) { e.VCGT(F_32, Q1, Q2); }, {0xF3B92444}},
        {"VCLT #0", CC_NE, [](armx_emitter &e) { e.VCLT(I_16, D1, D2); }, {0xF3B51202}},
        {"VCLE #0 d17", CC_NE, [](armx_emitter &e) { e.VCLE(I_32, D17, D2); }, {0xF3F91182}},
        {"VCGE #0 d17", CC_NE, [](armx_emitter &e) { e.VCGE(I_32, D17, D2); }, {0xF3F91082}},
        {"VCLS", CC_NE, [](armx_emitter &e) { e.VCLS(I_8, D1, D2); }, {0xF3B01402}},
        {"VCLZ q", CC_NE, [](armx_emitter &e) { e.VCLZ(I_32, Q1, Q2); }, {0xF3B824C4}},
        {"VCNT", CC_NE, [](armx_emitter &e) { e.VCNT(I_8, D1, D2); }, {0xF3B01502}},
        {"VCNT i16", CC_NE, [](armx_emitter &e) { e.VCNT(I_16, D1, D2); }, {0xF3B41502}},
        {"VPADDL", CC_NE, [](armx_emitter &e) { e.VPADDL(I_UNSIGNED | I_8, D1, D2); }, {0xF3B01282}},
        {"VPADAL", CC_NE, [](armx_emitter &e) { e.VPADAL(I_UNSIGNED | I_32, Q1, Q2); }, {0xF3B826C4}},
        {"VQABS", CC_NE, [](armx_emitter &e) { e.VQABS(I_16, D1, D2); }, {0xF3B41702}},
        {"VQNEG", CC_NE, [](armx_emitter &e) { e.VQNEG(I_8, Q1, Q2); }, {0xF3B027C4}},
        {"VMVN", CC_NE, [](armx_emitter &e) { e.VMVN(Q1, Q2); }, {0xF3B025C4}},
        {"VDUP i8 1", CC_NE, [](armx_emitter &e) { e.VDUP(I_8, D1, D2, 1); }, {0xF3B31C02}},
        {"VDUP i16 q 3", CC_NE, [](armx_emitter &e) { e.VDUP(I_16, Q1, D2, 3); }, {0xF3BE2C42}},
        {"VDUP i32 1", CC_NE, [](armx_emitter &e) { e.VDUP(I_32, D1, D2, 1); }, {0xF3BC1C02}},
        {"VDUP i64", CC_NE, [](armx_emitter &e) { e.VDUP(I_64, D1, D2, 1); }, {0xF3B01C02}},
        {"VDUP i32 index 2 masked", CC_NE, [](armx_emitter &e) { e.VDUP(I_32, D1, D2, 2); }, {0xF3B41C02}},
        {"VEXT", CC_NE, [](armx_emitter &e) { e.VEXT(D1, D2, D4, 3); }, {0xF2B21304}},
        {"VEXT q", CC_NE, [](armx_emitter &e) { e.VEXT(Q1, Q2, Q4, 9); }, {0xF2B42948}},
        {"VEXT 19", CC_NE, [](armx_emitter &e) { e.VEXT(D1, D2, D4, 19); }, {0xF2B21304}},
        // second group
        {"VRHADD", CC_NE, [](armx_emitter &e) { e.VRHADD(I_UNSIGNED | I_16, D1, D2, D4); }, {0xF3121104}},
        {"VRHADD f", CC_NE, [](armx_emitter &e) { e.VRHADD(F_32, D1, D2, D4); }, {0xF2221104}},
        {"VRSHL", CC_NE, [](armx_emitter &e) { e.VRSHL(I_SIGNED | I_8, D1, D2, D4); }, {0xF2021504}},
        {"VSHL reg", CC_NE, [](armx_emitter &e) { e.VSHL(I_SIGNED | I_8, D1, D2, D4); }, {0xF2041402}},
        {"VSUB i16 q", CC_NE, [](armx_emitter &e) { e.VSUB(I_16, Q1, Q2, Q4); }, {0xF3142848}},
        {"VSUB f32", CC_NE, [](armx_emitter &e) { e.VSUB(F_32, D1, D2, D4); }, {0xF2221D04}},
        {"VTST", CC_NE, [](armx_emitter &e) { e.VTST(I_16, D1, D2, D4); }, {0xF2121814}},
        {"VTST f32", CC_NE, [](armx_emitter &e) { e.VTST(F_32, D1, D2, D4); }, {0xF2221814}},
        {"VRECPS", CC_NE, [](armx_emitter &e) { e.VRECPS(D1, D2, D4); }, {0xF2021F14}},
        {"VRSQRTS", CC_NE, [](armx_emitter &e) { e.VRSQRTS(Q1, Q2, Q4); }, {0xF2242F58}},
        {"VSUBL", CC_NE, [](armx_emitter &e) { e.VSUBL(I_UNSIGNED | I_16, Q1, D2, D4); }, {0xF3922204}},
        {"VSUBW", CC_NE, [](armx_emitter &e) { e.VSUBW(I_16, Q1, Q2, D4); }, {0xF2942304}},
        {"VSUBHN", CC_NE, [](armx_emitter &e) { e.VSUBHN(I_32, D1, Q2, Q4); }, {0xF2941608}},
        {"VRSUBHN", CC_NE, [](armx_emitter &e) { e.VRSUBHN(I_16, D1, Q2, Q4); }, {0xF3841608}},
        {"VRECPE f q", CC_NE, [](armx_emitter &e) { e.VRECPE(F_32, Q1, Q2); }, {0xF3BB2544}},
        {"VRECPE i32", CC_NE, [](armx_emitter &e) { e.VRECPE(I_32, D1, D2); }, {0xF3BB1402}},
        {"VRSQRTE f", CC_NE, [](armx_emitter &e) { e.VRSQRTE(F_32, D1, D2); }, {0xF3BB1582}},
        {"VSWP", CC_NE, [](armx_emitter &e) { e.VSWP(D1, D2); }, {0xF3B21002}},
        {"VTRN", CC_NE, [](armx_emitter &e) { e.VTRN(I_16, Q1, Q2); }, {0xF3B620C4}},
        {"VUZP", CC_NE, [](armx_emitter &e) { e.VUZP(I_8, D1, D2); }, {0xF3B21102}},
        {"VZIP", CC_NE, [](armx_emitter &e) { e.VZIP(I_16, Q1, Q2); }, {0xF3B621C4}},
        {"VREV32", CC_NE, [](armx_emitter &e) { e.VREV32(I_16, D1, D2); }, {0xF3B41082}},
        {"VREV64 q", CC_NE, [](armx_emitter &e) { e.VREV64(I_8, Q1, Q2); }, {0xF3B02044}},
        {"VMOVL s8", CC_NE, [](armx_emitter &e) { e.VMOVL(I_SIGNED | I_8, Q1, D2); }, {0xF2882A12}},
        {"VMOVL u32", CC_NE, [](armx_emitter &e) { e.VMOVL(I_UNSIGNED | I_32, Q1, D2); }, {0xF3A02A12}},
        {"VMOVN", CC_NE, [](armx_emitter &e) { e.VMOVN(I_32, D1, Q2); }, {0xF3B61204}},
        {"VQMOVN u16", CC_NE, [](armx_emitter &e) { e.VQMOVN(I_UNSIGNED | I_16, D1, Q2); }, {0xF3B212C4}},
        {"VQMOVUN", CC_NE, [](armx_emitter &e) { e.VQMOVUN(I_SIGNED | I_32, D1, Q2); }, {0xF3B61244}},
        {"VQMOVN no sign", CC_NE, [](armx_emitter &e) { e.VQMOVN(I_32, D1, Q2); }, {0xF3B61284}},
        {"VCVT s32", CC_NE, [](armx_emitter &e) { e.VCVT(I_SIGNED | I_32, D1, D2); }, {0xF3BB1702}},
        {"VCVT f32 u", CC_NE, [](armx_emitter &e) { e.VCVT(F_32 | I_UNSIGNED, Q1, Q2); }, {0xF3BB26C4}},
        {"VCVT f32 no sign", CC_NE, [](armx_emitter &e) { e.VCVT(F_32, D1, D2); }, {0xF3BB1602}},
        {"VCVTF32F16", CC_NE, [](armx_emitter &e) { e.VCVTF32F16(Q1, D2); }, {0xF3B62702}},
        {"VCVTF16F32", CC_NE, [](armx_emitter &e) { e.VCVTF16F32(D1, Q2); }, {0xF3B61604}},
        {"VDUP core q", CC_NE, [](armx_emitter &e) { e.VDUP(I_16, Q1, R3); }, {0xEEA23B30}},
        {"VDUP core d17", CC_NE, [](armx_emitter &e) { e.VDUP(I_32, D17, R3); }, {0xEE813B90}},
        {"VADD size code", CC_NE, [](armx_emitter &e) { e.VADD(I_I32, D17, D2, D20); }, {0xF2621824}},
        {"VABD size code", CC_NE, [](armx_emitter &e) { e.VABD(I_I32, Q1, Q2, Q9); }, {0xF3242D62}},
        {"VSUB size code", CC_NE, [](armx_emitter &e) { e.VSUB(I_I8, Q1, Q2, Q9); }, {0xF3042862}},
        // shifts, element loads and stores, immediates
        {"VSHL imm", CC_NE, [](armx_emitter &e) { e.VSHL(I_UNSIGNED | I_16, D1, D2, 3); }, {0xF2931512}},
        {"VSHL imm q", CC_NE, [](armx_emitter &e) { e.VSHL(I_32, Q1, Q2, 7); }, {0xF2A72554}},
        {"VSHR u16", CC_NE, [](armx_emitter &e) { e.VSHR(I_UNSIGNED | I_16, D1, D2, 3); }, {0xF39D1012}},
        {"VSHR s64", CC_NE, [](armx_emitter &e) { e.VSHR(I_SIGNED | I_64, D1, D2, 1); }, {0xF2BF1092}},
        {"VSHRN", CC_NE, [](armx_emitter &e) { e.VSHRN(I_32, D1, Q2, 3); }, {0xF29D1814}},
        {"VSHRN u16", CC_NE, [](armx_emitter &e) { e.VSHRN(I_UNSIGNED | I_16, D1, Q2, 3); }, {0xF28D1814}},
        {"VSHLL", CC_NE, [](armx_emitter &e) { e.VSHLL(I_SIGNED | I_8, Q1, D2, 3); }, {0xF28B2A12}},
        {"VSHLL max", CC_NE, [](armx_emitter &e) { e.VSHLL(I_16, Q1, D2, 16); }, {0xF3B62302}},
        {"VLD1", CC_NE, [](armx_emitter &e) { e.VLD1(I_32, D17, R2, 2, ALIGN_NONE, R15); }, {0xF4621A8F}},
        {"VST1", CC_NE, [](armx_emitter &e) { e.VST1(I_8, Q1, R2, 2, ALIGN_NONE, R13); }, {0xF4022A0D}},
        {"VLD1_lane", CC_NE, [](armx_emitter &e) { e.VLD1_lane(I_16, D17, R2, 1, true, R15); }, {0xF4E2145F}},
        {"VLD1_lane q", CC_NE, [](armx_emitter &e) { e.VLD1_lane(I_32, Q1, R2, 3, false, R15); }, {0xF4A2388F}},
        {"VLD1_all_lanes", CC_NE, [](armx_emitter &e) { e.VLD1_all_lanes(I_16, Q1, R2, false, R13); }, {0xF4A22C6D}},
        {"VMOV_imm", CC_NE, [](armx_emitter &e) { e.VMOV_imm(I_32, D1, 2, 0xA5); }, {0xF3821215}},
        {"VMOV_imm 64", CC_NE, [](armx_emitter &e) { e.VMOV_imm(I_64, D1, 30, 0xA5); }, {0xF3821E35}},
        {"VMOV_imm bad", CC_NE, [](armx_emitter &e) { e.VMOV_imm(I_32, D1, 8, 0xA5); }, {}},
        {"VORR_imm", CC_NE, [](armx_emitter &e) { e.VORR_imm(I_16, D1, 10, 0xA5); }, {0xF3821B15}},
        {"VBIC_imm", CC_NE, [](armx_emitter &e) { e.VBIC_imm(I_32, D1, 4, 0xA5); }, {0xF3821535}},
        {"VMVN_imm", CC_NE, [](armx_emitter &e) { e.VMVN_imm(I_32, Q1, 2, 0x12); }, {0xF2812272}},
        {"VMOV_immf", CC_NE, [](armx_emitter &e) { e.VMOV_immf(D1, 1.0f); }, {0xF2871F10}},
        {"VMOV_immf 0", CC_NE, [](armx_emitter &e) { e.VMOV_immf(D1, 0.0f); }, {0xF3011111}},
        {"VMOV_immf -0", CC_NE, [](armx_emitter &e) { e.VMOV_immf(Q1, -0.0f); }, {0xF3022152}},
        {"VMOV_neon i32", CC_NE, [](armx_emitter &e) { e.VMOV_neon(I_32, D1, 0x1200u); }, {0xF2811212}},
        {"VMOV_neon i16", CC_NE, [](armx_emitter &e) { e.VMOV_neon(I_16, D1, 0x1200u); }, {0xF2811A12}},
        {"VMOV_neon bytes", CC_NE, [](armx_emitter &e) { e.VMOV_neon(I_32, D1, 0xFF0000FFu); }, {0xF3811E39}},
        {"VMOV_neon i8 q", CC_NE, [](armx_emitter &e) { e.VMOV_neon(I_8, Q1, 0x12FFu); }, {0xF3872E5F}},
        {"VMOV_neon none fits", CC_NE, [](armx_emitter &e) { e.VMOV_neon(I_32, D1, 0x12345678u); }, {0xF2801010}},
        {"MOVI2F_neon vfpv3", CC_NE,
            [](armx_emitter &e) {
                // With VFPv3 the value fits a single NEON immediate move. The row after it leaves
                // the flag off and goes through r2 and VDUP; it runs under AL because its first
                // word is an ordinary core MOV that does take the current condition.
                e.has_vfpv3 = true;
                e.MOVI2F_neon(D1, 1.0f, R2, false);
            },
            {0xF2871F10}},
        {"MOVI2F_neon core", CC_AL, [](armx_emitter &e) { e.MOVI2F_neon(D1, 1.0f, R2, false); },
            {0xE3A025FE, 0xEE812B10}},
    });
}

TEST(armemitter_words, diagnostics) {
    // One row per diagnostic. The message is compared as written, with its percent placeholders
    // still in place, because the log line carries them unreplaced. The word count records what
    // the emitter does after complaining: most rows still write one word, and those with 0 give up
    // the instruction. With flags false the row runs without NEON, VFPv4 and integer divide.
    struct diag_case {
        const char *what;
        emit_fn emit;
        std::string message;
        spdlog::level::level_enum level;
        int words; // words written
        bool flags;
    };
    constexpr auto err = spdlog::level::err;
    const std::vector<diag_case> cases = {
        {"GetData", [](armx_emitter &e) {
             operand2 bad;
             // Forces an operand kind outside the enum's four, which no constructor call here
             // produces, to reach the fallback branch of get_data. The MOV is still written.
             bad.kind = static_cast<operand2_kind>(7);
             e.MOV(R1, bad);
         }, "GetData with Invalid Type", err, 1, true},
        {"assume", [](armx_emitter &e) { EXPECT_EQ(assume_make_operand2(0x101).value, 0u); },
            "Could not make assumed operand2.", err, 0, true},
        {"Imm5", [](armx_emitter &e) { e.LSL(R1, R2, operand2(R5)); }, "Imm5 not IMM value", err, 1, true},
        {"UDIV", [](armx_emitter &e) { e.UDIV(R1, R2, R3); },
            "Trying to use integer divide on hardware that doesn't support it. Bad programmer.", err, 1, false},
        {"SDIV", [](armx_emitter &e) { e.SDIV(R1, R2, R3); },
            "Trying to use integer divide on hardware that doesn't support it. Bad programmer.", err, 1, false},
        {"PLD", [](armx_emitter &e) { e.PLD(R2, 4096); }, "PLD: Max 12 bits of offset allowed", err, 1, true},
        {"PKHBT", [](armx_emitter &e) { e.PKHBT(R1, R2, R3, 32); }, "Left shift is too big!", err, 1, true},
        {"PKHTB", [](armx_emitter &e) { e.PKHTB(R1, R2, R3, 32); }, "Right shift is too big!", err, 1, true},
        {"MSR", [](armx_emitter &e) { e._MSR(true, false, operand2(R3)); }, "Imm12Mod not IMM", err, 1, true},
        {"SVC", [](armx_emitter &e) { e.SVC(R3); }, "Imm16 not IMM", err, 1, true},
        {"LDRH shifted",
            [](armx_emitter &e) { e.LDRH(R1, R2, operand2(R3, shift_op::LSL, 2), true, true, false); },
            "LDRH does not support 2", err, 1, true},
        {"STR reg shift",
            [](armx_emitter &e) { e.STR(R1, R2, operand2(R3, shift_op::LSR, R5), true, true, false); },
            "STR does not support 3", err, 1, true},
        {"VADD q", [](armx_emitter &e) { e.VADD(Q1, Q2, Q3); }, "VADD does not support NEON", err, 1, true},
        {"VMOV same", [](armx_emitter &e) { e.VMOV(S3, S3); }, "VMOV %s, %s - same register", spdlog::level::warn, 1,
            true},
        {"VMOV sizes", [](armx_emitter &e) { e.VMOV(S1, D2); }, "SrcSize: %i (%s)  DestDize: %i (%s)", err, 1, true},
        {"Imm8VFP", [](armx_emitter &e) { e.VMOV(S1, operand2(R3)); }, "Imm8VFP not IMM", err, 1, true},
        {"VMOV_neon sign", [](armx_emitter &e) { e.VMOV_neon(I_32, R2, D17, 1); },
            "Must specify I_SIGNED or I_UNSIGNED in VMOV), unless F_32", err, 1, true},
        {"VLDMDB", [](armx_emitter &e) { e.VLDMDB(R2, false, S4, 3); }, "Writeback is required for VLDMDB", err, 1,
            true},
        {"VSTMDB", [](armx_emitter &e) { e.VSTMDB(R2, false, S4, 3); }, "Writeback is required for VSTMDB", err, 1,
            true},
        {"VLDM pc", [](armx_emitter &e) { e.VLDMIA(R15, true, D0, 2); },
            "VLDM/VSTM cannot use WriteBack with PC (PC is deprecated anyway.)", err, 1, true},
        {"VLDR", [](armx_emitter &e) { e.VLDR(S3, R2, 1024); }, "VLDR: Bad offset %08x", err, 1, true},
        {"VSTR", [](armx_emitter &e) { e.VSTR(S3, R2, 6); }, "VSTR: Bad offset %08x", err, 1, true},
        {"NEON reg", [](armx_emitter &e) { e.VADD(I_8, S0, D1, D2); }, "Pass invalid register to %s", err, 1, true},
        {"VEOR reg", [](armx_emitter &e) { e.VEOR(S0, D1, D2); }, "Pass invalid register to %i", err, 1, true},
        {"NEON flag", [](armx_emitter &e) { e.VADD(I_8, D0, D1, D2); }, "Can't use %s when CPU doesn't support it",
            err, 1, false},
        {"VFMA v4", [](armx_emitter &e) {
             // This row starts with the features off. NEON is switched back on so that its own
             // check passes and the one reported line comes from the VFPv4 requirement.
             e.has_neon = true;
             e.VFMA(F_32, D1, D2, D4);
         }, "Can't use %s when CPU doesn't support it", err, 1, false},
        {"size", [](armx_emitter &e) { e.VADD(I_SIGNED, D0, D1, D2); }, "Passed invalid size to integer NEON instruction",
            err, 1, true},
        {"float.", [](armx_emitter &e) { e.VABA(F_32, D1, D2, D4); }, "%s doesn't support float.", err, 1, true},
        {"float", [](armx_emitter &e) { e.VQADD(F_32, D1, D2, D4); }, "%s doesn't support float", err, 1, true},
        {"FP only", [](armx_emitter &e) { e.VFMA(F_32 | I_SIGNED, D1, D2, D4); },
            "Passed invalid size to FP-only NEON instruction", err, 1, true},
        {"VORR same", [](armx_emitter &e) { e.VORR(D3, D3, D3); }, "All operands the same for %s is a nop", err, 1,
            true},
        {"VCNT", [](armx_emitter &e) { e.VCNT(I_16, D1, D2); }, "Can only use I_8 with %s", err, 1, true},
        {"VMLA_scalar", [](armx_emitter &e) { e.VMLA_scalar(I_32, D1, D2, D3); }, "VMLA_scalar only supports float atm",
            err, 0, true},
        {"VMUL_scalar", [](armx_emitter &e) { e.VMUL_scalar(I_32, D1, D2, D3); }, "VMUL_scalar only supports float atm",
            err, 0, true},
        {"VABAL d", [](armx_emitter &e) { e.VABAL(I_8, D1, D2, D4); }, "Pass invalid register to %s", err, 1, true},
        {"VADDHN q", [](armx_emitter &e) { e.VADDHN(I_16, Q1, Q2, Q4); }, "Pass invalid register to %s", err, 1, true},
        {"VADDHN i8", [](armx_emitter &e) { e.VADDHN(I_8, D1, Q2, Q4); },
            "Passed invalid size to integer NEON instruction", err, 1, true},
        {"VRADDHN none", [](armx_emitter &e) { e.VRADDHN(I_SIGNED, D1, Q2, Q4); },
            "Passed invalid size to integer NEON instruction", err, 1, true},
        {"VSUBL d", [](armx_emitter &e) { e.VSUBL(I_8, D1, D2, D4); }, "Pass invalid register to %s", err, 1, true},
        {"VSUBHN q", [](armx_emitter &e) { e.VSUBHN(I_32, Q1, Q2, Q4); }, "Pass invalid register to %s", err, 1, true},
        {"VRHADD f", [](armx_emitter &e) { e.VRHADD(F_32, D1, D2, D4); }, "%s doesn't support float", err, 1, true},
        {"VMOVL", [](armx_emitter &e) { e.VMOVL(I_8, Q1, D2); }, "Must specify I_SIGNED or I_UNSIGNED in VMOVL", err, 1,
            true},
        {"VMOVN i8", [](armx_emitter &e) { e.VMOVN(I_8, D1, Q2); }, "%s cannot narrow from I_8", err, 1, true},
        {"VMOVN none", [](armx_emitter &e) { e.VMOVN(I_SIGNED, D1, Q2); },
            "Passed invalid size to integer NEON instruction", err, 1, true},
        {"VQMOVN", [](armx_emitter &e) { e.VQMOVN(I_32, D1, Q2); }, "Must specify I_SIGNED or I_UNSIGNED in %s NEON",
            err, 1, true},
        {"VCVT", [](armx_emitter &e) { e.VCVT(F_32, D1, D2); }, "Must specify I_SIGNED or I_UNSIGNED in VCVT NEON", err,
            1, true},
        {"VDUP core", [](armx_emitter &e) { e.VDUP(I_32, D1, S3); }, "Pass invalid register to %s", err, 1, true},
        {"VSHRN", [](armx_emitter &e) { e.VSHRN(I_32, D1, Q2, 17); },
            "Amount %d too large for narrowing shift (max %d)", err, 1, true},
        {"VSHLL", [](armx_emitter &e) { e.VSHLL(I_64, Q1, D2, 64); }, "Cannot VSHLL 64-bit elements", err, 1, true},
        {"VSHL f", [](armx_emitter &e) { e.VSHL(F_32 | I_32, D1, D2, 3); }, "%s doesn't support float", err, 1, true},
        {"VLD1 1 reg", [](armx_emitter &e) { e.VLD1(I_8, D1, R2, 1, ALIGN_64); }, "align & 1 must be == 0", err, 1,
            true},
        {"VLD1 align", [](armx_emitter &e) { e.VLD1(I_8, D1, R2, 2, ALIGN_256); }, "align must be != 3", err, 1, true},
        {"VLD1 regs", [](armx_emitter &e) { e.VLD1(I_8, D1, R2, 5); },
            "Invalid number of registers passed to vector load/store", err, 1, true},
        {"VLD1 size", [](armx_emitter &e) { e.VST1(I_SIGNED, D1, R2, 4); },
            "Passed invalid size to integer NEON instruction", err, 1, true},
        {"VLD1_lane size", [](armx_emitter &e) { e.VLD1_lane(I_SIGNED, D1, R2, 1, false); },
            "Passed invalid size to integer NEON instruction", err, 1, true},
        {"VMOV_imm", [](armx_emitter &e) { e.VMOV_imm(I_32, D1, 8, 0xA5); }, "Bad Size or type specified: Size %i Type %i",
            err, 0, true},
        {"VORR_imm", [](armx_emitter &e) { e.VORR_imm(I_8, D1, 14, 0xA5); }, "Bad Size or type specified in VORR_imm",
            err, 0, true},
        {"VBIC_imm", [](armx_emitter &e) { e.VBIC_imm(I_16, D1, 2, 0xA5); }, "Bad Size or type specified in VBIC_imm",
            err, 0, true},
        {"VMVN_imm", [](armx_emitter &e) { e.VMVN_imm(I_64, D1, 30, 0xA5); }, "Bad Size or type specified in VMVN_imm",
            err, 0, true},
        {"VMOV_immf", [](armx_emitter &e) { e.VMOV_immf(D1, 2.5f); }, "%s: Invalid floating point immediate", err, 1,
            true},
        {"VMOV_immf 0 neon", [](armx_emitter &e) { e.VMOV_immf(D1, 0.0f); }, "Can't use %s when CPU doesn't support it",
            err, 1, false},
    };

    for (const auto &c : cases) {
        // A new capture for each row keeps earlier messages out of the count, and it has to exist
        // before run() is called to see the output.
        test::log_capture capture;
        const auto got = run(c.emit, CC_AL, c.flags);
        EXPECT_EQ(static_cast<int>(got.words.size()), c.words) << c.what << ": " << hex(got.words);
        const auto lines = capture.lines();
        // Exactly one line is required, so a second complaint about the same operand fails the
        // row. ASSERT ends the test here because the checks below read lines[0].
        ASSERT_EQ(lines.size(), 1u) << c.what;
        // The level name is rebuilt from data and size because spdlog returns its own string view
        // type, which need not be a std::string_view.
        const std::string level = std::string(spdlog::level::to_string_view(c.level).data(),
                                              spdlog::level::to_string_view(c.level).size());
        EXPECT_EQ(lines[0].substr(0, level.size() + 1), level + "|") << c.what << ": " << lines[0];
        const std::string tail = "[Common]: " + c.message;
        // Guards the subtraction in the next check: on a line shorter than the tail the unsigned
        // difference would wrap and substr would throw.
        ASSERT_GE(lines[0].size(), tail.size()) << c.what;
        // Compares the end of the line, so nothing may follow the message. The text in front of it
        // holds the source path, which is checked apart because it varies from row to row.
        EXPECT_EQ(lines[0].substr(lines[0].size() - tail.size()), tail) << c.what << ": " << lines[0];
        EXPECT_NE(lines[0].find("src/emu/common/"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("/armemitter"), std::string::npos) << lines[0];
    }
}

TEST(armemitter_words, header_messages_name_the_header) {
    test::log_capture capture;
    // LSL and SVC report from code in the header, so their lines must give a path under include,
    // while the UDIV check further down must name the source directory. The path therefore follows
    // the place where the log call stands, not the caller in the test.
    run([](armx_emitter &e) {
        e.LSL(R1, R2, operand2(R5));
        e.SVC(R3);
    });
    for (const auto &line : capture.lines()) {
        EXPECT_NE(line.find("src/emu/common/include/common/armemitter"), std::string::npos) << line;
    }
    capture.clear();
    // Runs with flags false, so has_idiva is off and UDIV logs its message. The capture was
    // cleared just before, which is why exactly one line is expected.
    run([](armx_emitter &e) { e.UDIV(R1, R2, R3); }, CC_AL, false);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("src/emu/common/src/armemitter"), std::string::npos);
}

TEST(armemitter_words, branch_range_messages) {
    test::log_capture capture;
    buffer buf;
    const auto base = reinterpret_cast<std::uintptr_t>(buf.at());
    // The three targets sit around the limits of a branch at the start of the buffer: 0x1FFFFFC
    // past position + 8 is the last one accepted, 0x2000000 the first one refused. Backwards,
    // -0x2000000 is reported too, although a signed 24-bit word count could hold it, so the
    // accepted range is symmetric.
    const auto far = reinterpret_cast<const void *>(base + 8 + 0x2000000);
    const auto near = reinterpret_cast<const void *>(base + 8 + 0x1FFFFFC);
    const auto far_back = reinterpret_cast<const void *>(base + 8 - 0x2000000);
    const void *at = buf.at();

    struct {
        const char *name;
        std::function<void(armx_emitter &, const void *)> emit;
    } members[] = {
        {"B", [](armx_emitter &e, const void *t) { e.B(t); }},
        {"BL", [](armx_emitter &e, const void *t) { e.BL(t); }},
        {"B_CC", [](armx_emitter &e, const void *t) { e.B_CC(CC_EQ, t); }},
    };
    for (const auto &m : members) {
        for (const void *target : {near, far, far_back}) {
            capture.clear();
            // A new emitter on each pass puts every branch at word 0, so the distances worked out
            // from base hold for all three members.
            armx_emitter e(buf.at());
            m.emit(e, target);
            // The branch takes its four bytes even when the target is out of range, so the
            // position of the code that follows does not depend on the error.
            EXPECT_EQ(e.get_code_pointer(), buf.at(4)) << m.name;
            const auto lines = capture.lines();
            if (target == near) {
                EXPECT_TRUE(lines.empty()) << m.name;
                // 0x1FFFFFC / 4 = 0x7FFFFF, the largest positive offset. The top byte is masked
                // off because it differs between B, BL and the conditional form.
                EXPECT_EQ(buf.word(0) & 0x00FFFFFF, 0x007FFFFFu);
            } else {
                ASSERT_EQ(lines.size(), 1u) << m.name;
                EXPECT_EQ(lines[0].substr(0, 6), "error|");
                // The message names the branch position first and the target second. Both are void
                // pointers, so fmt prints them as addresses.
                const std::string text = fmt::format("{} out of range ({} calls {})", m.name, at, target);
                EXPECT_NE(lines[0].find("[Common]: " + text), std::string::npos) << lines[0];
            }
        }
    }

    // set_jump_target: the code position, then the placeholder's.
    for (const std::size_t d : {std::size_t{0x1FFFFFC}, std::size_t{0x2000000}}) {
        capture.clear();
        armx_emitter e(buf.at());
        const fixup_branch f = e.B();
        u8 *target = reinterpret_cast<u8 *>(base + 8 + d);
        // The pointer is moved far outside the buffer just to serve as the target. Nothing is
        // emitted there; set_jump_target writes at the fixup's position, which is still word 0.
        e.set_code_pointer(target);
        e.set_jump_target(f);
        const auto lines = capture.lines();
        if (d == 0x1FFFFFC) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(buf.word(0), 0xEA7FFFFFu);
        } else {
            ASSERT_EQ(lines.size(), 1u);
            const std::string text =
                fmt::format("SetJumpTarget out of range ({} calls {})", static_cast<const void *>(target), at);
            EXPECT_NE(lines[0].find("[Common]: " + text), std::string::npos) << lines[0];
            // After the error the word is still an unconditional B. The offset bits are left
            // unchecked because the distance does not fit them.
            EXPECT_EQ(buf.word(0) & 0xFF000000, 0xEA000000u);
        }
    }
}

TEST(armemitter_words, literal_out_of_reach_is_reported_and_masked) {
    test::log_capture capture;
    static buffer buf;
    armx_emitter e(buf.at());
    e.MOVI2R(R1, 0x50001234);
    // The load is at 0, so the offset is 0x1004 - 8 = 0xFFC, the largest multiple of 4 that fits
    // the 12-bit field.
    e.set_code_pointer(buf.at(4 + 0x1000)); // literal at 0x1004: 0xFFC past load + 8 is fine ...
    e.flush_lit_pool();
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(buf.word(0), 0xE59F1FFCu);

    armx_emitter far(buf.at(0x100));
    far.MOVI2R(R1, 0x50001234);
    // The load sits at 0x100 and the literal at 0x110C, an offset of 0x1004, which needs 13 bits.
    // The flush logs one error and stores the low 12 bits, 0x004, so the patched load no longer
    // points at its literal and the log line is the sign of that.
    far.set_code_pointer(buf.at(0x100 + 8 + 0x1004));
    far.flush_lit_pool();
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].substr(0, 6), "error|");
    // the offset stays in its 12-bit field: the register field is untouched
    EXPECT_EQ(buf.word(0x40), 0xE59F1004u);
}
