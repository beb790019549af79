/*
 * Runs the same ARM, Thumb and VFP code from the same starting state through the dyncom
 * interpreter, Dynarmic and Unicorn, and reports differences in registers, memory and raised
 * exceptions. Unicorn supplies the expected state, and Dynarmic serves either as a second
 * reference for dyncom or as another engine under test. Each engine works on its own memory, so
 * code is copied to all of them before a case and data is brought back into step after it;
 * otherwise one difference would spread into later cases. Generated integer code must match
 * outright, while the VFP test and the sweep of Thumb halfwords also keep lists of permitted
 * differences and count their use.
 */
#include <cpu/arm_factory.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/thumb.h>
#include <cpu/dyncom/vfp.h>

#include "harness/flat_memory.h"
#include "harness/generator.h"
#include "harness/guest.h"
#include "harness/unicorn_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <map>
#include <span>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

// Code occupies 0x10000 to 0x1FFFF and data 0x20000 to 0x23FFF, one contiguous map of 0x14000
// bytes. The expressions below rely on the data following the code directly.
constexpr u32 code_page = 0x10000;
constexpr u32 data_base = 0x20000;
constexpr u32 data_size = 0x4000;
// 0x300 / 8 * 4 is 384 slots of 8 bytes, or 0xC00 bytes, so all slots lie within the first 4 KiB
// from code_page.
constexpr u32 slot_count = 0x300 / 8 * 4;

struct diff_result {
    u32 compared = 0;
    u32 skipped_capstone = 0;
    u32 skipped_unicorn = 0;
    std::vector<std::string> failures;
};

// The members depend on their order: each core is built from the monitor declared just before it,
// and reverse destruction lets the core go before that monitor.
struct engines {
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dyncom, 1);
    std::unique_ptr<dyncom_core> cpu = std::make_unique<dyncom_core>(monitor.get(), 12);
    std::unique_ptr<exclusive_monitor> jit_monitor = create_exclusive_monitor(arm_emulator_dynarmic, 1);
    std::unique_ptr<core> jit = create_core(jit_monitor.get(), arm_emulator_dynarmic);
    test::flat_memory mem{code_page, data_base + data_size - code_page};
    test::flat_memory jit_mem{code_page, data_base + data_size - code_page};

    explicit engines(bool fill_tlb) {
        // Only the part below data_base becomes read and execute; the data window behind it has to
        // stay writable for generated stores.
        mem.protect(code_page, data_base - code_page, prot_read_exec);
        jit_mem.protect(code_page, data_base - code_page, prot_read_exec);
        mem.attach(*cpu);
        mem.attach(*monitor);
        jit_mem.attach(*jit);
        jit_mem.attach(*jit_monitor);
        // This reaches only dyncom's memory. A test that wants the same for the JIT sets
        // jit_mem.fill_tlb itself.
        mem.fill_tlb = fill_tlb;
    }
};

// Single instructions (block = 1) or straight runs of `block` generated cases executed by one run().
diff_result run_diff(u64 seed, bool thumb, u32 count, u32 block) {
    diff_result result;
    // Odd seeds run with fill_tlb on and even seeds with it off, so the seed lists in the tests
    // should keep both parities.
    engines e(seed & 1);
    test::unicorn_runner unicorn(e.mem);

    // The sequence is fixed by the seed, so a reported case can be reproduced. Memory and
    // generator state carry over from case to case, so reproducing case n means running the cases
    // before it too.
    std::mt19937_64 rng(seed * 7919 + 13);
    for (u32 i = 0; i < data_size; i++) {
        *e.mem.host(data_base + i) = static_cast<u8>(rng());
    }
    // All three memories must hold the same random data before the first case, since loads put it
    // straight into the compared registers.
    std::memcpy(e.jit_mem.host(data_base), e.mem.host(data_base), data_size);
    unicorn.copy_from(e.mem, data_base, data_size);

    test::instruction_generator gen(seed, data_base, data_size);
    for (u32 n = 0; n < count; n++) {
        std::vector<test::generated_instruction> group;
        if (block > 1) {
            // The skip counter goes in by reference, since a block can drop generated cases while
            // it is being put together.
            group = test::straight_block(gen, thumb, block, result.skipped_capstone);
        } else if (auto g = thumb ? gen.thumb() : gen.arm(); test::decodes_with_capstone(g)) {
            group.push_back(std::move(g));
        } else {
            result.skipped_capstone++;
            continue;
        }
        std::vector<u8> bytes;
        // Counts instructions, not bytes or group entries: a generated case may contain several
        // instructions and says how many in its count.
        u32 steps = 0;
        for (const auto &g : group) {
            bytes.insert(bytes.end(), g.bytes.begin(), g.bytes.end());
            steps += g.count;
        }
        // A single case gets a slot of 8 bytes and a block one of 32. The whole block has to fit
        // in its slot, because the copies below write bytes.size() bytes without checking.
        const u32 span = block == 1 ? 8 : 32;
        // The slot number wraps within the same 0xC00 bytes for either span. With blocks there are
        // 384 * 8 / 32 = 96 slots, so case 100 uses slot 4 and pc is 0x10000 + 4 * 32 = 0x10080.
        const u32 pc = code_page + (n % (slot_count * 8 / span)) * span;
        std::memcpy(e.mem.host(pc), bytes.data(), bytes.size());
        std::memcpy(e.jit_mem.host(pc), bytes.data(), bytes.size());
        // Slots are used again after the wrap, so both engines must drop what they have cached for
        // this range, or they could run the code of an earlier case.
        e.cpu->imb_range(pc, span);
        e.jit->imb_range(pc, span);
        unicorn.copy_from(e.mem, pc, span);

        auto ctx = test::random_context(rng, thumb);
        ctx.cpu_registers[15] = pc;
        // Presets go over the random registers, and where two cases of a block preset the same
        // register, the later one wins. They hold at entry to the block, not at the start of their
        // own case.
        for (const auto &g : group) {
            for (const auto &[reg, value] : g.presets) {
                ctx.cpu_registers[reg] = value;
            }
        }
        unicorn.load_context(ctx);
        const std::string uc_error = unicorn.step(steps);
        if (!uc_error.empty()) {
            result.skipped_unicorn++;
            // Unicorn may have stored something before it stopped. The interpreter has not run
            // this case yet, so its memory still holds the common starting data.
            unicorn.copy_from(e.mem, data_base, data_size);
            continue;
        }
        const auto expected = unicorn.save_context();

        // The interpreter runs the two halves of a Thumb BL as two instructions.
        u32 dyncom_steps = steps;
        for (const auto &g : group) {
            // A 4-byte Thumb case with count 1 is such a pair. A block of five plain instructions
            // and one BL has steps = 6 and dyncom_steps = 7; Unicorn and Dynarmic still take 6.
            if (g.thumb && g.bytes.size() == 4 && g.count == 1) {
                dyncom_steps++;
            }
        }
        e.mem.exceptions.clear();
        e.cpu->load_context(ctx);
        // A reservation left by an earlier case could let an exclusive store succeed here that
        // fails in Unicorn.
        e.monitor->clear_exclusive();
        // Single cases go through step() and blocks through run(), so the two kinds of test cover
        // both ways into the interpreter.
        if (block == 1) {
            for (u32 k = 0; k < dyncom_steps; k++) {
                e.cpu->step();
            }
        } else {
            e.cpu->run(dyncom_steps);
        }
        core::thread_context actual;
        e.cpu->save_context(actual);

        // Dynarmic's run() may finish its block past the count, so it is stepped.
        e.jit->load_context(ctx);
        e.jit_monitor->clear_exclusive();
        for (u32 k = 0; k < steps; k++) {
            e.jit->step();
        }
        core::thread_context jit_actual;
        e.jit->save_context(jit_actual);

        // The interpreter's state is checked twice, against Unicorn here and against Dynarmic
        // below. A line without the "against Dynarmic" prefix is therefore a difference from
        // Unicorn or an exception that dyncom raised.
        auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
        auto mem_diffs = test::compare_memory(unicorn.memory(), e.mem, data_base, data_size);
        diffs.insert(diffs.end(), mem_diffs.begin(), mem_diffs.end());
        // Unicorn finished this case without an error, so an exception recorded by the interpreter
        // counts as a difference even when the registers agree.
        for (const auto &[type, data] : e.mem.exceptions) {
            diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
        }
        for (const auto &d : test::compare_contexts(jit_actual, actual, test::cpsr_compared_bits, false)) {
            diffs.push_back("against Dynarmic: " + d);
        }
        for (const auto &d : test::compare_memory(e.jit_mem, e.mem, data_base, data_size)) {
            diffs.push_back("against Dynarmic: " + d);
        }
        result.compared++;
        if (!diffs.empty()) {
            std::string text = fmt::format("seed {} case {}:", seed, n);
            for (const auto &g : group) {
                // The nested width prints ARM words and Thumb values above 0xFFFF with 8 digits,
                // and other Thumb halfwords with 4.
                text += fmt::format(" {} 0x{:0{}x} ({})", thumb ? "Thumb" : "ARM", g.word,
                    g.word > 0xFFFF || !thumb ? 8 : 4, g.kind);
            }
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            result.failures.push_back(text);
        }
        // Carry on from the same memory everywhere.
        unicorn.copy_from(e.mem, data_base, data_size);
        std::memcpy(e.jit_mem.host(data_base), e.mem.host(data_base), data_size);
    }
    return result;
}

void check(const diff_result &r, u32 asked) {
    std::printf("compared %u, skipped %u (Capstone) and %u (Unicorn)\n", r.compared, r.skipped_capstone,
        r.skipped_unicorn);
    // Guards against a run that passes because nearly everything was skipped: with 2500 cases
    // asked for, more than 2000 have to be compared.
    EXPECT_GT(r.compared, asked * 8 / 10);
    // At most 40 failures are printed in full; the size check after the loop still fails the test
    // and gives the total.
    for (std::size_t i = 0; i < r.failures.size() && i < 40; i++) {
        ADD_FAILURE() << r.failures[i];
    }
    EXPECT_EQ(r.failures.size(), 0u);
}

TEST(cpu_diff_dyncom, arm_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {1, 2, 3, 4}) {
        check(run_diff(seed, false, per_seed, 1), per_seed);
    }
}

TEST(cpu_diff_dyncom, thumb_instructions_match_unicorn) {
    constexpr u32 per_seed = 2500;
    for (u64 seed : {11, 12, 13, 14}) {
        check(run_diff(seed, true, per_seed, 1), per_seed);
    }
}

TEST(cpu_diff_dyncom, arm_straight_runs_match_unicorn) {
    constexpr u32 per_seed = 500;
    for (u64 seed : {21, 22}) {
        // Here per_seed counts blocks, so one seed asks for 500 blocks of 6 generated cases.
        check(run_diff(seed, false, per_seed, 6), per_seed);
    }
}

TEST(cpu_diff_dyncom, thumb_straight_runs_match_unicorn) {
    constexpr u32 per_seed = 500;
    for (u64 seed : {31, 32}) {
        check(run_diff(seed, true, per_seed, 6), per_seed);
    }
}

// Register operands of a VFP data-processing word, as the instruction names them.
struct vfp_operands {
    // Bit 8 of the word. It gives the operand size, except for conversions from an integer, whose
    // source is a single register in either case.
    bool dbl;
    u32 op;  // the arithmetic index, or 16 + the extension index
    u64 d, n, m;
};

vfp_operands vfp_operands_of(u32 word, const core::thread_context &ctx) {
    const auto &f = ctx.fpu_registers;
    auto single = [&](u32 index) -> u64 { return f[index & 31]; };
    // A double is two neighbouring words with the low one first: D3 is f[6] | f[7] << 32. The
    // index mask keeps to D0-D15.
    auto dbl = [&](u32 index) -> u64 { return f[2 * (index & 15)] | (static_cast<u64>(f[2 * (index & 15) + 1]) << 32); };
    vfp_operands o;
    o.dbl = (word & 0x100) != 0;
    // Bits 23, 21 and 20 become bits 3, 1 and 0 of the index, and bit 6 becomes bit 2. VADD gives
    // 3, and VSUB, which differs from it in bit 6, gives 7.
    const u32 arith = ((word >> 20) & 0xB) | ((word >> 4) & 4);
    // Index 15 marks the extension group, numbered by bits 19-16 followed by bit 7. For
    // 0xEEBD0AC0, a signed conversion toward zero, arith is 15, bits 19-16 are 13 and bit 7 is 1,
    // so op is 16 + 27 = 43.
    o.op = arith == 15 ? 16 + (((word >> 15) & 0x1E) | ((word >> 7) & 1)) : arith;
    const u32 vd = (word >> 12) & 15, vn = (word >> 16) & 15, vm = word & 15;
    const bool m_single = !o.dbl || o.op == 16 + 16 || o.op == 16 + 17; // from an integer
    // A single register number takes its low bit from elsewhere in the word: vd = 3 with bit 22
    // set is S7. Sn uses bit 7 and Sm bit 5 in the same way.
    o.d = o.dbl ? dbl(vd) : single(2 * vd + ((word >> 22) & 1));
    o.n = o.dbl ? dbl(vn) : single(2 * vn + ((word >> 7) & 1));
    o.m = m_single ? single(2 * vm + ((word >> 5) & 1)) : dbl(vm);
    return o;
}

// Bit 8 is left out of the mask, so single and double words both pass. Bit 4 must be clear, which
// keeps register transfers out.
bool is_data_processing(u32 word) { return (word & 0x0F000E10) == 0x0E000A00; }
// An exponent of all zeros means zero or a denormal, and one of all ones an infinity or a NaN;
// anything between is normal. The value must have the size o.dbl gives, so integer sources do not
// belong here.
bool normal(const vfp_operands &o, u64 v) {
    const u32 e = o.dbl ? static_cast<u32>((v >> 52) & 0x7FF) : static_cast<u32>((v >> 23) & 0xFF);
    return e != 0 && e != (o.dbl ? 0x7FFu : 0xFFu);
}
bool normal_or_zero(const vfp_operands &o, u64 v) {
    // The sign bit is masked off, so -0 counts as zero.
    return normal(o, v) || (v & (o.dbl ? ~(1ull << 63) : 0x7FFFFFFFull)) == 0;
}
double value_of(const vfp_operands &o, u64 v) {
    // Widening a float to double is exact, so the range checks on the result see the operand's
    // true value.
    return o.dbl ? std::bit_cast<double>(v) : static_cast<double>(std::bit_cast<float>(static_cast<u32>(v)));
}

// dyncom runs VFP data processing with inexact tracking off, so what its host
// arithmetic takes leaves IXC as it was even when the result was rounded. In
// the default modes (the only ones here) and as a scalar that is: the single
// VMUL, VNMUL, VADD, VSUB, VDIV and the four multiply-accumulates with normal
// or zero operands and accumulator; the double VMUL, VADD, VSUB and VDIV with
// normal operands; and the single conversions from an integer, and toward
// zero to an integer from a normal or zero value in range.
bool dyncom_host_arithmetic_takes(u32 word, const core::thread_context &ctx) {
    if (!is_data_processing(word)) {
        return false;
    }
    const vfp_operands o = vfp_operands_of(word, ctx);
    if (o.dbl) {
        // These are VMUL (2), VADD (3), VSUB (7) and VDIV (8). A zero operand is enough to leave
        // this set, unlike in the single cases below.
        return (o.op == 2 || o.op == 3 || o.op == 7 || o.op == 8) && normal(o, o.n) && normal(o, o.m);
    }
    switch (o.op) {
    case 0: case 1: case 4: case 5: // the multiply-accumulates
        // Multiply-accumulates also read the destination, so the accumulator in o.d has to qualify
        // as well.
        return normal_or_zero(o, o.d) && normal_or_zero(o, o.n) && normal_or_zero(o, o.m);
    case 2: case 3: case 6: case 7: case 8:
        return normal_or_zero(o, o.n) && normal_or_zero(o, o.m);
    case 16 + 16: case 16 + 17: // from an integer
        return true;
    case 16 + 25: // to unsigned toward zero
        // The sign bit test turns away -0 as well as negative numbers. The upper limit is
        // exclusive: 4294967040, the largest float below 2^32, passes and 2^32 does not.
        return normal_or_zero(o, o.m) && !(o.m & 0x80000000) && value_of(o, o.m) < 0x1p32;
    case 16 + 27: // to signed toward zero
        // Both limits are exclusive, so exactly -2^31 is not covered although it fits a signed
        // word.
        return normal_or_zero(o, o.m) && value_of(o, o.m) > -0x1p31 && value_of(o, o.m) < 0x1p31;
    default:
        return false;
    }
}

// A conversion to an integer: the value it converts and how it rounds it.
struct to_integer {
    bool is = false;
    bool to_signed = false;
    bool toward_zero = false;
    u64 bits = 0;
    double value = 0;
    double rounded = 0;
};

to_integer to_integer_of(u32 word, const core::thread_context &ctx) {
    to_integer t;
    const vfp_operands o = vfp_operands_of(word, ctx);
    // Operations 16 + 24 to 16 + 27 are the four conversions to an integer: the upper two are
    // signed, and an odd number means toward zero. For other words the result keeps is = false,
    // which callers must check before using the rest.
    if (!is_data_processing(word) || o.op < 16 + 24 || o.op > 16 + 27) {
        return t;
    }
    t.is = true;
    t.to_signed = o.op >= 16 + 26;
    t.toward_zero = (o.op & 1) != 0;
    t.bits = o.m;
    t.value = value_of(o, o.m);
    // nearbyint follows the host's rounding mode, by default to nearest with ties to even: 2.5
    // becomes 2, as it does with trunc, but 3.5 becomes 4 instead of 3.
    t.rounded = t.toward_zero ? std::trunc(t.value) : std::nearbyint(t.value);
    return t;
}

// The interpreters raise IDC for a denormal converted to an integer, with or
// without flush to zero.
bool denormal_to_integer(u32 word, const core::thread_context &ctx) {
    const to_integer t = to_integer_of(word, ctx);
    const vfp_operands o = vfp_operands_of(word, ctx);
    // Values that are neither normal nor zero are denormals, infinities and NaNs; taking out the
    // last two leaves the denormals.
    return t.is && !normal_or_zero(o, t.bits) && !std::isnan(t.value) && !std::isinf(t.value);
}

// The interpreters' single VSUB negates a NaN subtrahend (other than the
// default NaN), their double VSUB every NaN subtrahend; the hardware passes
// it on as it is.
bool sub_negates_a_nan_subtrahend(u32 word, const core::thread_context &ctx) {
    const vfp_operands o = vfp_operands_of(word, ctx);
    return is_data_processing(word) && o.op == 7 && std::isnan(value_of(o, o.m));
}

// The interpreters' precision conversions keep a signalling NaN's quiet bit clear.
bool conversion_keeps_a_signalling_nan(u32 word, const core::thread_context &ctx) {
    const vfp_operands o = vfp_operands_of(word, ctx);
    // The quiet bit is the top fraction bit of the source: bit 51 of a double, bit 22 of a single.
    // A NaN with it clear is a signalling one.
    const u64 quiet = o.dbl ? 1ull << 51 : 1u << 22;
    return is_data_processing(word) && o.op == 16 + 15 && std::isnan(value_of(o, o.m)) && !(o.m & quiet);
}

// The JIT may leave out IOC, and report IXC in its place, when a conversion
// to an integer saturates or meets a NaN.
bool jit_saturates_without_ioc(u32 word, const core::thread_context &ctx) {
    const to_integer t = to_integer_of(word, ctx);
    if (!t.is) {
        return false;
    }
    if (std::isnan(t.value)) {
        return true;
    }
    // The limits apply to the rounded value. 4294967295.5 fits an unsigned word toward zero, as
    // 4294967295, but saturates to nearest, where the tie goes to 4294967296. -0.5 toward zero
    // gives -0, which is not below 0, so it is left to the next rule.
    return t.to_signed ? (t.rounded >= 0x1p31 || t.rounded < -0x1p31) : (t.rounded >= 0x1p32 || t.rounded < 0);
}

// The JIT converts a value between -1 and 0 toward zero to the unsigned 0
// without IXC.
bool jit_truncates_to_unsigned_zero_exactly(u32 word, const core::thread_context &ctx) {
    const to_integer t = to_integer_of(word, ctx);
    // Both limits are exclusive: -1 itself saturates and falls under the rule above, and 0
    // converts exactly.
    return t.is && !t.to_signed && t.toward_zero && t.value < 0 && t.value > -1;
}

// A written-down difference from Unicorn: the cases it covers, the FPSCR bits
// in which it may differ, and the bits of the destination's upper word.
struct vfp_rule {
    const char *why;
    // Decided from the instruction and the starting context alone, never from what an engine
    // produced, so a rule cannot widen itself to fit a wrong result.
    bool (*applies)(u32 word, const core::thread_context &ctx);
    u32 fpscr_bits;
    // Applied only to the register word that destination_upper_word() picks. The lower word of a
    // double has no allowance.
    u32 result_bits;
};

// In the last entry, 0x00480000 joins two quiet bits, because the destination may have either
// size: bit 22 of a single and bit 19 of a double's upper word.
const vfp_rule dyncom_rules[] = {
    {"host arithmetic leaves IXC alone", dyncom_host_arithmetic_takes, FPSCR_IXC, 0},
    {"a denormal converted to an integer raises IDC", denormal_to_integer, FPSCR_IDC, 0},
    {"VSUB negates a NaN subtrahend", sub_negates_a_nan_subtrahend, 0, 0x80000000},
    {"a precision conversion keeps a signalling NaN", conversion_keeps_a_signalling_nan, 0, 0x00480000},
};
const vfp_rule jit_rules[] = {
    {"a saturating conversion to an integer without IOC", jit_saturates_without_ioc, FPSCR_IOC | FPSCR_IXC, 0},
    {"-1 < x < 0 toward zero to the unsigned 0 without IXC", jit_truncates_to_unsigned_zero_exactly, FPSCR_IXC, 0},
};

// The word holding the sign of an instruction's destination: Sd, or the upper
// word of Dd (the conversions to an integer and VCVT write the other kind).
u32 destination_upper_word(u32 word, const core::thread_context &ctx) {
    const vfp_operands o = vfp_operands_of(word, ctx);
    const u32 vd = (word >> 12) & 15;
    const bool single = o.dbl == (o.op == 16 + 15 || o.op >= 16 + 24);
    // For a single destination with vd = 3 and bit 22 set this is word 7, S7 itself. For D3 it is
    // also word 7, the half that holds the sign, exponent and top fraction bits.
    return single ? 2 * vd + ((word >> 22) & 1) : 2 * vd + 1;
}

// The VFP words through the interpreter and the JIT, each against Unicorn.
TEST(cpu_diff_dyncom, vfp_words_match_unicorn) {
    engines e(true);
    e.jit_mem.fill_tlb = true;
    test::unicorn_runner unicorn(e.mem);
    std::mt19937_64 rng(4343);
    for (u32 i = 0; i < data_size; i++) {
        *e.mem.host(data_base + i) = static_cast<u8>(rng());
    }
    std::memcpy(e.jit_mem.host(data_base), e.mem.host(data_base), data_size);
    unicorn.copy_from(e.mem, data_base, data_size);

    struct engine {
        const char *name;
        core &cpu;
        test::flat_memory &mem;
        // Each engine has its own list, so a difference known for the interpreter is not excused
        // in the JIT, nor the other way round.
        std::span<const vfp_rule> rules;
    } const engines_run[] = {
        {"dyncom", *e.cpu, e.mem, dyncom_rules},
        {"Dynarmic", *e.jit, e.jit_mem, jit_rules},
    };
    std::map<std::string, u32> allowed;
    std::vector<std::string> failures;
    u32 compared = 0;
    constexpr u32 cases = 4000;
    for (u32 n = 0; n < cases; n++) {
        std::string what;
        const u32 word = test::vfp_word(rng, what);
        const u32 pc = code_page + (n % slot_count) * 8;
        // Only 4 of the slot's 8 bytes are written, which is enough because each engine runs
        // exactly one instruction.
        std::memcpy(e.mem.host(pc), &word, 4);
        std::memcpy(e.jit_mem.host(pc), &word, 4);
        e.cpu->imb_range(pc, 8);
        e.jit->imb_range(pc, 8);
        unicorn.copy_from(e.mem, pc, 8);
        const auto ctx = test::vfp_context(rng, pc, data_base);
        unicorn.load_context(ctx);
        if (!unicorn.step(1).empty()) {
            // Neither engine under test has run yet, so e.mem still has the data this case started
            // from.
            unicorn.copy_from(e.mem, data_base, data_size);
            continue;
        }
        const auto expected = unicorn.save_context();
        compared++;
        for (const auto &r : engines_run) {
            r.mem.exceptions.clear();
            r.cpu.load_context(ctx);
            r.cpu.step();
            core::thread_context actual;
            r.cpu.save_context(actual);
            // Copied for each engine, because the registers replaced below come from that engine's
            // own result.
            auto reference = expected;
            // D16-D31 are not in VFPv2.
            for (u32 i = 32; i < 64; i++) {
                reference.fpu_registers[i] = actual.fpu_registers[i];
            }
            // Used for the raw result and again for the patched one. Memory and exceptions are
            // read afresh both times, so a rule can excuse FPSCR and register bits but never a
            // wrong store or an exception.
            auto diffs_from = [&](const core::thread_context &got) {
                auto diffs = test::compare_contexts(reference, got, test::cpsr_compared_bits, true);
                for (const auto &d : test::compare_memory(unicorn.memory(), r.mem, data_base, data_size)) {
                    diffs.push_back(d);
                }
                for (const auto &[type, data] : r.mem.exceptions) {
                    diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
                }
                return diffs;
            };
            const auto diffs = diffs_from(actual);
            if (diffs.empty()) {
                continue;
            }
            u32 fpscr_bits = 0, result_bits = 0;
            std::string why;
            for (const vfp_rule &rule : r.rules) {
                if (rule.applies(word, ctx)) {
                    // Several rules may apply to one word, and their allowances add up.
                    fpscr_bits |= rule.fpscr_bits;
                    result_bits |= rule.result_bits;
                    why += std::string(why.empty() ? "" : "; ") + rule.why;
                }
            }
            auto patched = actual;
            // Takes the permitted bits from the reference and leaves the others as the engine
            // produced them. If only IXC is permitted and IOC differs too, the patched state still
            // differs and the case fails.
            patched.fpscr = (actual.fpscr & ~fpscr_bits) | (reference.fpscr & fpscr_bits);
            const u32 upper = destination_upper_word(word, ctx);
            // With no result bits granted, the mask is 0 and the register keeps its value, so the
            // chosen index has no effect then.
            patched.fpu_registers[upper] =
                (actual.fpu_registers[upper] & ~result_bits) | (reference.fpu_registers[upper] & result_bits);
            if (!why.empty() && diffs_from(patched).empty()) {
                // Counted by engine and reason, so the printed totals show how often each
                // allowance was needed. An applicable rule is not counted when the raw state
                // already matched.
                allowed[fmt::format("{}: {}", r.name, why)]++;
                continue;
            }
            std::string text = fmt::format("{} case {}: 0x{:08x} {} with FPSCR 0x{:08x}", r.name, n, word, what, ctx.fpscr);
            for (const auto &d : diffs) {
                text += "\n    " + d;
            }
            failures.push_back(text);
        }
        // Every engine goes on from Unicorn's memory.
        std::memcpy(e.mem.host(data_base), unicorn.memory().host(data_base), data_size);
        std::memcpy(e.jit_mem.host(data_base), unicorn.memory().host(data_base), data_size);
    }
    for (const auto &[why, count] : allowed) {
        std::printf("allowed (%u): %s\n", count, why.c_str());
    }
    EXPECT_GT(compared, cases * 9 / 10);
    for (std::size_t i = 0; i < failures.size() && i < 40; i++) {
        ADD_FAILURE() << failures[i];
    }
    EXPECT_EQ(failures.size(), 0u);
}

} // namespace

namespace {

// Which row of the Thumb translation a halfword falls in, for the allowlist.
std::string thumb_row(u32 h) {
    if ((h >> 12) == 0xB) {
        // The mask leaves bits 11, 9 and 7-0 free, so this matches 0xB1, 0xB3, 0xB9 and 0xBB with
        // any low byte. The word "undefined" in these labels matters: the sweep searches for it.
        if ((h & 0xF500) == 0xB100) {
            return "1011 miscellaneous: CBZ/CBNZ, undefined in the Thumb translation";
        }
        if ((h & 0xFF00) == 0xBF00) {
            return "1011 miscellaneous: IT and the hints above SEV, undefined in the Thumb translation";
        }
        // This also labels valid halfwords such as PUSH and POP, so the label alone does not prove
        // a halfword undefined; the sweep asks the translation as well.
        return "1011 miscellaneous: anything else is undefined";
    }
    if ((h >> 8) == 0xDE) {
        return "1101 with condition 1110: undefined";
    }
    if ((h >> 11) == 0x1D) {
        return "11101 BLX suffix with bit 0 set: undefined";
    }
    // Names the row by its top five bits: 0x4701 gives "row 01000".
    return fmt::format("row {:05b}", h >> 11);
}

// The forms Unicorn refuses as invalid that the Thumb translation runs, each
// under its row; nullptr for any other.
const char *refused_form(u32 h) {
    if ((h & 0xFF00) == 0x4700 && (h & 7) != 0) {
        // Bits 2-0 should be zero; the translation takes only Rm (bits 6-3).
        return (h & 0x80) ? "row 01000 bit 10 set, high-register operation 14-15 BLX Rm with bits 2-0 non-zero"
                          : "row 01000 bit 10 set, high-register operation 12-13 BX Rm with bits 2-0 non-zero";
    }
    // Bits 7-0 are the register list and must be empty. Bit 11 tells load from store, and bits
    // 10-8 are the base register, which may be any of the eight.
    if ((h & 0xF0FF) == 0xC000) {
        return (h & 0x800) ? "row 1100x LDMIA Rn!, with an empty register list"
                           : "row 1100x STMIA Rn!, with an empty register list";
    }
    if (h == 0xBF10 || h == 0xBF20) {
        return "row 1011 NOP, YIELD, WFE, WFI, SEV: YIELD and WFE";
    }
    return nullptr;
}

TEST(cpu_diff_dyncom, thumb_sweep_of_every_halfword) {
    constexpr u32 sweep_data = 0x20000;
    constexpr u32 sweep_data_size = 0x2000;
    // Half way into the 64 KiB of code, which leaves room for short branches both ways to land on
    // mapped code.
    constexpr u32 pc = 0x18000;
    engines e(true);
    test::unicorn_runner unicorn(e.mem);
    std::mt19937_64 rng(77);
    for (u32 i = 0; i < sweep_data_size; i++) {
        *e.mem.host(sweep_data + i) = static_cast<u8>(rng());
    }
    std::memcpy(e.jit_mem.host(sweep_data), e.mem.host(sweep_data), sweep_data_size);
    unicorn.copy_from(e.mem, sweep_data, sweep_data_size);
    // Restored after each halfword. Together with the single ctx below, this gives every halfword
    // the same starting state, so a result does not depend on what ran before it.
    std::vector<u8> pristine(e.mem.host(sweep_data), e.mem.host(sweep_data) + sweep_data_size);

    auto ctx = test::random_context(rng, true);
    for (u32 r = 0; r < 8; r++) {
        // Word-aligned addresses from 0x20400 to 0x213FC, so small immediate offsets stay inside
        // the window. Register-offset forms add two of them, giving at least 0x40800, which is
        // past the end of the map at 0x24000.
        ctx.cpu_registers[r] = sweep_data + 0x400 + (static_cast<u32>(rng()) % 0x400) * 4;
    }
    // Leaves 0x800 bytes above for SP-relative accesses, whose largest offset is 1020, and plenty
    // below for pushes.
    ctx.cpu_registers[13] = sweep_data + 0x1800;
    ctx.cpu_registers[15] = pc;

    u32 compared = 0, undefined_both = 0, exception_entries = 0, faulted_both = 0;
    std::map<std::string, u32> allowed;
    std::vector<std::string> failures;
    for (u32 h = 0; h < 0x10000; h++) {
        // The BL and BLX halves run as pairs.
        u16 code[2] = {static_cast<u16>(h), 0xF800};
        u32 dyncom_steps = 1;
        bool pair = false;
        // A prefix (0xF000-0xF7FF) is followed by the suffix 0xF800 with offset 0. A suffix under
        // test (0xE800-0xEFFF or 0xF800-0xFFFF) goes second, behind the prefix 0xF000. The
        // interpreter needs two steps for a pair where Unicorn and Dynarmic take one.
        if ((h >> 11) == 0x1E) {
            pair = true;
            dyncom_steps = 2;
        } else if ((h >> 11) == 0x1F || (h >> 11) == 0x1D) {
            code[0] = 0xF000;
            code[1] = static_cast<u16>(h);
            pair = true;
            dyncom_steps = 2;
        }
        std::memcpy(e.mem.host(pc), code, 4);
        std::memcpy(e.jit_mem.host(pc), code, 4);
        e.cpu->imb_range(pc, 4);
        e.jit->imb_range(pc, 4);
        unicorn.copy_from(e.mem, pc, 4);

        e.mem.exceptions.clear();
        e.mem.svcs.clear();
        e.cpu->load_context(ctx);
        // Stops at the first exception, so the second half of a pair does not run after the first
        // has raised one.
        for (u32 k = 0; k < dyncom_steps && e.mem.exceptions.empty(); k++) {
            e.cpu->step();
        }
        core::thread_context actual;
        e.cpu->save_context(actual);
        const bool dyncom_undefined =
            !e.mem.exceptions.empty() && e.mem.exceptions.back().first == exception_type::undefined_inst;
        if (thumb_row(h).find("undefined") != std::string::npos && !pair) {
            // Every halfword the translation calls undefined must raise type 4 at its address.
            u32 arm_word = 0, size = 0;
            if (TranslateThumbInstruction(pc, h, &arm_word, &size) == t_undefined) {
                EXPECT_TRUE(dyncom_undefined && e.mem.exceptions.back().second == pc) << std::hex << h;
            }
        }

        unicorn.load_context(ctx);
        const std::string uc_error = unicorn.step(1);
        // SVC and BKPT enter an exception, so they are only counted and neither engine's result is
        // compared.
        const bool svc_or_bkpt = (h >> 8) == 0xDF || (h >> 8) == 0xBE;
        if (svc_or_bkpt) {
            exception_entries++;
        } else if (!uc_error.empty()) {
            const auto at = uc_error.find(" at pc ");
            const bool dyncom_faulted =
                !e.mem.exceptions.empty() && (e.mem.exceptions.back().first == exception_type::access_violation_read ||
                                                 e.mem.exceptions.back().first == exception_type::access_violation_write);
            // The order of these branches matters: agreement on an undefined instruction comes
            // first, then agreement on a data fault. The fetch test keeps a jump to unmapped code
            // out of the data-fault count.
            if (dyncom_undefined) {
                undefined_both++;
            } else if (dyncom_faulted && uc_error.find("UNMAPPED") != std::string::npos &&
                       uc_error.find("FETCH") == std::string::npos) {
                faulted_both++;
            } else if (uc_error.find("FETCH") != std::string::npos && at != std::string::npos) {
                // A jump out of the mapped code: Unicorn stops fetching at the target
                // (an ARM-state target keeps its bit 1 there; fetches align it).
                const u32 target = static_cast<u32>(std::stoul(uc_error.substr(at + 7)));
                // CPSR bit 5 is the Thumb state. In ARM state a target of 0x30006 is compared as
                // 0x30004; in Thumb state only bit 0 is dropped.
                const u32 aligned = (actual.cpsr & 0x20) ? target & ~1u : target & ~3u;
                compared++;
                if (aligned != actual.cpu_registers[15]) {
                    failures.push_back(fmt::format("0x{:04x}: jump to 0x{:x}, dyncom at 0x{:x}", h, target,
                        actual.cpu_registers[15]));
                }
            } else if (uc_error.find("INSN_INVALID") != std::string::npos && refused_form(h)) {
                allowed[std::string("Unicorn refuses, the translation runs it: ") + refused_form(h)]++;
            } else {
                failures.push_back(fmt::format("0x{:04x}: Unicorn refused ({}) what dyncom ran", h, uc_error));
            }
        } else if (dyncom_undefined) {
            // Not a failure at this point, but a row that expected_allowed does not list, or a
            // changed count, fails the comparison at the end.
            allowed["Unicorn runs what the translation calls undefined: " + thumb_row(h)]++;
        } else {
            const auto expected = unicorn.save_context();
            auto diffs = test::compare_contexts(expected, actual, test::cpsr_compared_bits, false);
            for (const auto &d : test::compare_memory(unicorn.memory(), e.mem, sweep_data, sweep_data_size)) {
                diffs.push_back(d);
            }
            for (const auto &[type, data] : e.mem.exceptions) {
                diffs.push_back(fmt::format("exception {} with 0x{:x}", static_cast<u32>(type), data));
            }
            e.jit_mem.exceptions.clear();
            e.jit->load_context(ctx);
            e.jit->step();
            core::thread_context jit_actual;
            e.jit->save_context(jit_actual);
            // Dynarmic is a second opinion only where it raised nothing; when it does raise an
            // exception, the comparison with Unicorn stands alone.
            if (e.jit_mem.exceptions.empty()) {
                for (const auto &d : test::compare_contexts(jit_actual, actual, test::cpsr_compared_bits, false)) {
                    diffs.push_back("against Dynarmic: " + d);
                }
            }
            compared++;
            if (!diffs.empty()) {
                std::string text = fmt::format("0x{:04x}:", h);
                for (const auto &d : diffs) {
                    text += "\n    " + d;
                }
                failures.push_back(text);
            }
        }
        // Same memory everywhere for the next halfword.
        std::memcpy(e.mem.host(sweep_data), pristine.data(), sweep_data_size);
        std::memcpy(e.jit_mem.host(sweep_data), pristine.data(), sweep_data_size);
        unicorn.copy_from(e.mem, sweep_data, sweep_data_size);
    }
    for (const auto &[why, n] : allowed) {
        std::printf("allowed (%u): %s\n", n, why.c_str());
    }
    std::printf("compared %u, undefined on both %u, faulted on both %u, exception entries skipped %u\n", compared,
        undefined_both, faulted_both, exception_entries);
    for (std::size_t i = 0; i < failures.size() && i < 40; i++) {
        ADD_FAILURE() << failures[i];
    }
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_GT(compared, 50000u);
    // Each difference covers exactly its encodings: BX and BLX with non-zero
    // bits 2-0, LDMIA and STMIA with an empty list, YIELD and WFE; and the
    // ARMv7 CBZ, CBNZ, IT and hints that this translation leaves undefined.
    const std::string refused = "Unicorn refuses, the translation runs it: ";
    const std::string runs = "Unicorn runs what the translation calls undefined: ";
    // BX and BLX each have 128 halfwords, 16 of them with bits 2-0 zero, which leaves 112. The
    // empty lists give one per base register, 8 each. CBZ and CBNZ are 4 * 256 = 1024, and the
    // 0xBF row is 256 less the five from NOP to SEV, 251. A sample halfword fetches each label, so
    // the texts cannot drift apart.
    const std::map<std::string, u32> expected_allowed = {
        {refused + refused_form(0x4701), 112},
        {refused + refused_form(0x4781), 112},
        {refused + refused_form(0xC000), 8},
        {refused + refused_form(0xC800), 8},
        {refused + refused_form(0xBF10), 2},
        {runs + thumb_row(0xB100), 1024},
        {runs + thumb_row(0xBF50), 251},
    };
    // Compares whole maps, so a reason that no longer occurs fails the test just as a new one
    // does.
    EXPECT_EQ(allowed, expected_allowed);
}

} // namespace
