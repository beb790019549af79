/*
 * Runs the instruction decoder over fixed words and checks the kind, condition and record word it
 * returns, without running a guest. The first test takes a table of ARM and Thumb encodings
 * through decode one row at a time, so the order of rows doesn't matter. The second calls the two
 * VFP predicates directly, with accepted words set beside near misses. The last sweeps the
 * condition field. A mismatch doesn't stop a test, so one run reports all the rows that fail.
 */
#include <cpu/corvane/decoder.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

using namespace tavrin;
using namespace tavrin::arm::corvane;

namespace {

// One row of the classification table. For ARM rows the record word equals the encoding. Thumb
// rows hold a single halfword, and their record word is either that halfword (the branch, BL half,
// breakpoint and undefined rows) or an ARM word in its place: 0x4788 becomes 0xE12FFF31.
struct decode_case {
    u32 encoding;
    bool thumb;
    u32 kind;
    // For ARM this is the top four bits of the encoding, so 0x1A000000 gives 1 and 0xF57FF01F
    // gives 15. The Thumb conditional branch 0xD1FE gives 1 from bits 8 to 11; the other Thumb
    // rows expect 14.
    u32 cond;
    u32 word; // expected record word
    const char *what;
};

TEST(corvane_decoder, words_classify_to_their_kinds) {
    // Several rows are near neighbours that must land in different kinds. 0xE1C000D0 loads a pair
    // starting at r0 and is accepted, while 0xE1C010D0 starts at the odd r1 and is undefined.
    // 0xE8BD8000 lists one register; 0xE8100000 lists none and is undefined. Each Thumb BL
    // halfword is classified by itself.
    const decode_case cases[] = {
        {0xE1A00000, false, kind_data_processing, 14, 0xE1A00000, "MOV r0, r0"},
        {0xE1B0F00E, false, kind_undefined, 14, 0xE1B0F00E, "MOVS pc, lr"},
        {0xF57FF01F, false, kind_clear_exclusive, 15, 0xF57FF01F, "CLREX"},
        {0xF1010200, false, kind_setend, 15, 0xF1010200, "SETEND BE"},
        {0xF5D1F000, false, kind_hint, 15, 0xF5D1F000, "PLD [r1]"},
        {0xFA000000, false, kind_branch, 15, 0xFA000000, "BLX imm"},
        {0xEF000000, false, kind_svc, 14, 0xEF000000, "SVC 0"},
        {0xE1200070, false, kind_breakpoint, 14, 0xE1200070, "BKPT"},
        {0xE1C000D0, false, kind_load_store_double, 14, 0xE1C000D0, "LDRD r0, [r0]"},
        {0xE1C010D0, false, kind_undefined, 14, 0xE1C010D0, "LDRD r1 (odd)"},
        {0x1A000000, false, kind_branch, 1, 0x1A000000, "BNE"},
        {0xE12FFF1E, false, kind_branch_exchange, 14, 0xE12FFF1E, "BX lr"},
        {0xE0010392, false, kind_multiply, 14, 0xE0010392, "MUL r1, r2, r3"},
        {0xE0C10392, false, kind_multiply_long, 14, 0xE0C10392, "SMULL"},
        {0xE0410392, false, kind_umaal, 14, 0xE0410392, "UMAAL"},
        {0xE5912004, false, kind_load_store, 14, 0xE5912004, "LDR r2, [r1, #4]"},
        {0xE1D120B2, false, kind_load_store_extra, 14, 0xE1D120B2, "LDRH"},
        {0xE92D4FF0, false, kind_load_store_multiple, 14, 0xE92D4FF0, "STMDB sp!, {r4-r11, lr}"},
        {0xE8BD8000, false, kind_load_store_multiple, 14, 0xE8BD8000, "POP {pc}"},
        {0xE8100000, false, kind_undefined, 14, 0xE8100000, "LDM empty list"},
        {0xE1920F9F, false, kind_load_exclusive, 14, 0xE1920F9F, "LDREX"},
        {0xE1820F93, false, kind_store_exclusive, 14, 0xE1820F93, "STREX"},
        {0xE320F000, false, kind_hint, 14, 0xE320F000, "NOP"},
        {0xE10F0000, false, kind_mrs, 14, 0xE10F0000, "MRS r0, CPSR"},
        {0xE128F001, false, kind_msr, 14, 0xE128F001, "MSR CPSR_f, r1"},
        {0xE16F1F12, false, kind_clz, 14, 0xE16F1F12, "CLZ"},
        {0xE1010082, false, kind_multiply_halfword, 14, 0xE1010082, "SMLABB"},
        {0xE6110F12, false, kind_parallel_add_sub, 14, 0xE6110F12, "SADD16"},
        {0xE6810FB2, false, kind_sel, 14, 0xE6810FB2, "SEL"},
        {0xE6810012, false, kind_pack_halfword, 14, 0xE6810012, "PKHBT"},
        {0xE6AF1012, false, kind_saturate, 14, 0xE6AF1012, "SSAT"},
        {0xE781F312, false, kind_usad8, 14, 0xE781F312, "USAD8"},
        {0xE1021051, false, kind_saturating_add_sub, 14, 0xE1021051, "QADD"},
        {0xEE1D0F50, false, kind_thread_id_rw, 14, 0xEE1D0F50, "MRC TPIDRURW"},
        {0xEE1D0F70, false, kind_read_id, 14, 0xEE1D0F70, "MRC TPIDRURO"},
        {0xEEF00A10, false, kind_read_id, 14, 0xEEF00A10, "VMRS r0, FPSID"},
        {0xEE070F9A, false, kind_barrier, 14, 0xEE070F9A, "DSB"},
        {0xE6BF0F31, false, kind_reverse, 14, 0xE6BF0F31, "REV"},
        {0xE6AF0071, false, kind_extend, 14, 0xE6AF0071, "SXTB"},
        {0xE7000011, false, kind_multiply_dual, 14, 0xE7000011, "SMLAD"},
        {0xE1020091, false, kind_swap, 14, 0xE1020091, "SWP r0, r1, [r2]"},
        {0xE7510211, false, kind_multiply_most_significant, 14, 0xE7510211, "SMMLA"},
        {0xEE000A10, false, kind_vmov_core_single, 14, 0xEE000A10, "VMOV s0, r0"},
        {0xEEE10A10, false, kind_fpscr_transfer, 14, 0xEEE10A10, "VMSR FPSCR, r0"},
        {0xEEF1FA10, false, kind_fpscr_transfer, 14, 0xEEF1FA10, "VMRS APSR_nzcv"},
        {0xED900A00, false, kind_vfp_load_store, 14, 0xED900A00, "VLDR s0, [r0]"},
        {0xEC510B10, false, kind_vmov_core_pair, 14, 0xEC510B10, "VMOV r0, r1, d0"},
        {0xEEB80BC0, false, kind_vcvt_from_integer_double, 14, 0xEEB80BC0, "VCVT.F64.S32"},
        {0xEE300A01, false, kind_vfp_data_processing, 14, 0xEE300A01, "VADD.F32"},
        {0xED2D8B10, false, kind_vfp_load_store_multiple, 14, 0xED2D8B10, "VPUSH {d8-d15}"},
        {0xEC900B22, false, kind_undefined, 14, 0xEC900B22, "VLDM 17 doubles"},
        {0xE7F000F0, false, kind_undefined, 14, 0xE7F000F0, "permanently undefined"},
        // Thumb.
        {0xBE00, true, kind_breakpoint, 14, 0xBE00, "BKPT"},
        {0xD1FE, true, kind_thumb_branch, 1, 0xD1FE, "BNE"},
        {0xE7FE, true, kind_thumb_branch, 14, 0xE7FE, "B ."},
        {0xF000, true, kind_thumb_bl_prefix, 14, 0xF000, "BL high"},
        {0xF800, true, kind_thumb_bl_suffix, 14, 0xF800, "BL low"},
        {0xE800, true, kind_thumb_bl_suffix, 14, 0xE800, "BLX low"},
        {0xDE00, true, kind_undefined, 14, 0xDE00, "UDF"},
        {0xE801, true, kind_undefined, 14, 0xE801, "BLX low, odd"},
        {0x4788, true, kind_branch_exchange, 14, 0xE12FFF31, "BLX r1"},
        {0xDF05, true, kind_svc, 14, 0xEF000005, "SVC 5"},
        {0xDFFE, true, kind_svc, 14, 0xEF180000, "SVC 0xFE"},
        {0x1C08, true, kind_data_processing, 14, 0xE2901000, "ADDS r0, r1, #0"},
    };
    for (const auto &c : cases) {
        const instruction ins = decode(c.encoding, c.thumb);
        const std::string where = fmt::format("{} 0x{:x} ({})", c.thumb ? "Thumb" : "ARM", c.encoding, c.what);
        EXPECT_EQ(static_cast<u32>(ins.kind()), c.kind) << where;
        EXPECT_EQ(ins.cond(), c.cond) << where;
        // Thumb data processing checks the top six bits and leaves the word column unread.
        // Condition 14 is 1110 and ARM data processing has 00 in bits 27 and 26, which together
        // make 111000, or 0x38.
        if (c.kind != kind_data_processing || !c.thumb) {
            EXPECT_EQ(ins.word(), c.word) << where;
        } else {
            // The translator's exact choice of ARM form is its own; it is ARM data processing.
            EXPECT_EQ(ins.word() >> 26, 0x38u) << where;
        }
        // The top 16 bits of the record must stay zero for every row, undefined ones included.
        EXPECT_EQ(ins.raw >> 48, 0u) << where;
    }
}

TEST(corvane_decoder, vfp_acceptance_tests) {
    // False means that the word isn't VFP arithmetic, not that it is undefined: 0xEE000A10 is
    // refused here, yet the table above expects kind_vmov_core_single for it. Some refusals hang
    // on one bit: 0xEE800A01 passes, and the same word with bit 6 set, 0xEE800A41, does not.
    const std::pair<u32, bool> arithmetic[] = {
        {0xEE300A01, true},  // VADD.F32
        {0xEE800A01, true},  // VDIV.F32
        {0xEE800A41, false}, // op 4 with bit 6
        {0xEEB40A41, true},  // VCMP.F32
        {0xEEB50A40, true},  // VCMP.F32 #0
        {0xEEB50A41, false}, // compare with zero naming a register
        {0xEEB10AC0, true},  // VSQRT.F32
        {0xEEB80AC0, true},  // VCVT.F32.S32
        {0xEEB70AC0, true},  // VCVT.F64.F32
        {0xEEB70A40, false}, // opc2 7 without bit 7
        {0xEEBD0AC0, true},  // VCVT.S32.F32
        {0xEEB00A00, false}, // VMOV immediate
        {0xEEBA0A40, false}, // fixed point
        {0xEE000A10, false}, // VMOV core (bit 4)
    };
    for (const auto &[w, ok] : arithmetic) {
        EXPECT_EQ(vfp_arithmetic(w), ok) << fmt::format("0x{:08x}", w);
    }
    // The low byte counts words, and a double takes two. 0x20 is 32 words, so 16 doubles, the most
    // allowed; 0x22 makes 17 and is refused. The list must also end inside the register file: 32
    // singles fit from s0 but not from s1, and 16 doubles from d16 end exactly at d31.
    const std::pair<u32, bool> multiple[] = {
        {0xED2D8B10, true},  // VPUSH {d8-d15}
        {0xECBD8B10, true},  // VPOP {d8-d15}
        {0xEC900B22, false}, // 17 doubles
        {0xEC900B20, true},  // 16 doubles
        {0xEC900A20, true},  // 32 singles
        {0xECD00A20, false}, // s1 + 32 singles
        {0xEC900B00, false}, // empty
        {0xED900B02, false}, // P and U both set (that is VLDR)
        {0xEC9F0A01, false}, // base r15
        {0xECF00B20, true},  // d16-d31
        {0xECF00B22, false}, // d16 + 17
    };
    for (const auto &[w, ok] : multiple) {
        EXPECT_EQ(vfp_multiple(w), ok) << fmt::format("0x{:08x}", w);
    }
}

TEST(corvane_decoder, conditions_come_from_the_word) {
    // Stops at 14 because 15 in the top bits selects the unconditional encodings, which decode to
    // other kinds, as 0xF57FF01F does above. With c = 1 the word is 0x11A00000, a MOV that keeps
    // its kind under each condition.
    for (u32 c = 0; c < 15; c++) {
        const instruction ins = decode((c << 28) | 0x01A00000, false);
        EXPECT_EQ(ins.cond(), c);
        EXPECT_EQ(ins.kind(), kind_data_processing);
    }
    // The translator's unconditional words keep condition 14 in Thumb state.
    EXPECT_EQ(decode(0x4240, true).cond(), 14u);
}

} // namespace
