/*
 * Runs single VFP data-processing words through the software and host arithmetic and checks the
 * register words and FPSCR they leave. Small encoders build an instruction from register numbers
 * and an operation index, and `run` executes it on a 64-word register file and merges the reported
 * flags. Fixed tables pin exact bits for chosen operands, and further tests cover vectors,
 * transfers, flag merging and words without an operation. The last part replays cases on Unicorn:
 * `compare_case` runs both sides from the same registers, and `pinned_rules` rewrites the
 * reference where this implementation deliberately answers differently. The encoders, `operand`,
 * `set_operand` and `result_of` share one register layout, so a change to one must be made in the
 * others.
 */
#include <cpu/dyncom/vfp.h>

#include "harness/flat_memory.h"
#include "harness/log_capture.h"
#include "harness/unicorn_runner.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

using words = std::array<u32, 64>;

// Register fields of a VFP data-processing word.
constexpr u32 sreg_d(unsigned s) { return ((s >> 1) << 12) | ((s & 1) << 22); }
// A double's number splits the other way from a single's: its low four bits fill the field and bit
// 4 goes to the spare bit. So `dreg_d(17)` is 0x00401000, while `sreg_d(17)` is 0x00408000. The n
// and m encoders follow the same pattern with their own field positions.
constexpr u32 dreg_d(unsigned d) { return ((d & 15) << 12) | ((d >> 4) << 22); }
constexpr u32 sreg_n(unsigned s) { return ((s >> 1) << 16) | ((s & 1) << 7); }
constexpr u32 dreg_n(unsigned d) { return ((d & 15) << 16) | ((d >> 4) << 7); }
constexpr u32 sreg_m(unsigned s) { return (s >> 1) | ((s & 1) << 5); }
constexpr u32 dreg_m(unsigned d) { return (d & 15) | ((d >> 4) << 5); }
// Arithmetic index: bit 3 -> 23, bit 2 -> 6, bit 1 -> 21, bit 0 -> 20.
constexpr u32 arith_bits(u32 i) { return ((i >> 3 & 1) << 23) | ((i >> 2 & 1) << 6) | ((i >> 1 & 1) << 21) | ((i & 1) << 20); }
// Extension index in the Sn field.
constexpr u32 ext_bits(u32 i) { return 0x00B00040 | sreg_n(i); }
// The two bases differ in bit 8 alone, and that is the bit `run` tests to choose between the
// single and the double entry point.
constexpr u32 single_base = 0xEE000A00;
constexpr u32 double_base = 0xEE000B00;

// The values are encoding indices, not a free numbering: `arith_bits` scatters their four bits
// over the instruction. SUB, 7, sets bits 6, 21 and 20 and gives 0x00300040; DIV, 8, sets just bit
// 23.
enum arith : u32 { MAC = 0, MSC = 1, MUL = 2, ADD = 3, NMAC = 4, NMSC = 5, NMUL = 6, SUB = 7, DIV = 8 };
// These go into the Sn field, which an extension operation does not use for a register: SQRT, 3,
// gives 0x00B100C0 from `ext_bits`. Range tests below rely on the order, with CMP to CMPEZ as the
// compares and TOUI to TOSIZ as the conversions to integer.
enum extop : u32 {
    CPY = 0, ABS = 1, NEG = 2, SQRT = 3, CMP = 8, CMPE = 9, CMPZ = 10, CMPEZ = 11, CVT = 15, UITO = 16,
    SITO = 17, TOUI = 24, TOUIZ = 25, TOSI = 26, TOSIZ = 27
};

// Runs one instruction as the corvane interpreter does: view form with
// inexact tracking, merge only a non-zero word. Answers the new FPSCR.
u32 run(words &w, u32 inst, u32 fpscr, bool track = true) {
    // The view points into the caller's array, so results land in `w` directly and the return
    // value carries the FPSCR alone.
    vfp_register_view view{w.data()};
    const u32 e = (inst & 0x100) ? vfp_double_cpdo(&view, inst, fpscr, track) : vfp_single_cpdo(&view, inst, fpscr, track);
    return e ? vfp_apply_exceptions(e, inst, fpscr) : fpscr;
}

// Values are compared as bit patterns because a floating-point comparison would treat +0 and -0 as
// equal and could not match a NaN with itself, let alone check its payload.
u32 f2u(float f) { return std::bit_cast<u32>(f); }
u64 d2u(double d) { return std::bit_cast<u64>(d); }
// Doubles overlay pairs of single registers with the low word first, so D1 is words 2 and 3 and D3
// is words 6 and 7.
u64 get_d(const words &w, unsigned n) { return w[2 * n] | (static_cast<u64>(w[2 * n + 1]) << 32); }
void put_d(words &w, unsigned n, u64 v) {
    w[2 * n] = static_cast<u32>(v);
    w[2 * n + 1] = static_cast<u32>(v >> 32);
}

// The four rounding modes sit in bits 22 and 23, flush-to-zero in bit 24 and default NaN in bit
// 25. Together they make the mask 0x03C00000 that the example tests use to part mode bits from
// result flags.
constexpr u32 RN = FPSCR_ROUND_NEAREST, RP = FPSCR_ROUND_PLUSINF, RM = FPSCR_ROUND_MINUSINF, RZ = FPSCR_ROUND_TOZERO;
constexpr u32 FZ = FPSCR_FLUSH_TO_ZERO, DN = FPSCR_DEFAULT_NAN;

// --- Single-precision examples ------------------------------------------------

struct single_case {
    const char *what;
    // The offset of 32 lets one column hold both index spaces, since the arithmetic indices end at
    // 8. Square root is written 32 + SQRT, which is 35, and the instruction builder takes the 32
    // off again.
    u32 op;   // arith index, or ext index + 32
    u32 fpscr;
    u32 n, m, d; // operand values (d is the accumulator or the compared register)
    u32 result;  // expected Sd (not checked for compares)
    u32 flags;   // expected FPSCR bits after the instruction, from a cleared FPSCR
};

// Encodes Sd = S2, Sn = S4 and Sm = S6, the words that the example test fills. An extension
// operation gets no Sn, because `ext_bits` has already put its index in that field.
u32 single_inst(u32 op) {
    return single_base | (op >= 32 ? ext_bits(op - 32) : (arith_bits(op) | sreg_n(4))) | sreg_d(2) | sreg_m(6);
}

// The rows start with no flags set, so the last column is exactly what one instruction reports.
// For compares it also holds the condition bits: 0x6 in the top digit is equal, 0x8 less, 0x2
// greater and 0x3 unordered, with IOC in bit 0. Comparing 1 with a quiet NaN thus gives 0x30000000
// from fcmp and 0x30000001 from fcmpe.
const single_case single_cases[] = {
    {"1 + 2^-24 to nearest", ADD, RN, 0x3F800000, 0x33800000, 0, 0x3F800000, FPSCR_IXC},
    {"1 + 2^-24 toward +inf", ADD, RP, 0x3F800000, 0x33800000, 0, 0x3F800001, FPSCR_IXC},
    {"1 + 3 * 2^-25 to nearest rounds up", ADD, RN, 0x3F800000, 0x33C00000, 0, 0x3F800001, FPSCR_IXC},
    {"tie to even goes up", ADD, RN, 0x3F800001, 0x33800000, 0, 0x3F800002, FPSCR_IXC},
    {"2^127 * 2 overflows", MUL, RN, 0x7F000000, 0x40000000, 0, 0x7F800000, FPSCR_OFC | FPSCR_IXC},
    {"2^127 * 2 toward zero", MUL, RZ, 0x7F000000, 0x40000000, 0, 0x7F7FFFFF, FPSCR_OFC | FPSCR_IXC},
    {"+0 + -0", ADD, RN, 0x00000000, 0x80000000, 0, 0x00000000, 0},
    {"+0 + -0 toward -inf", ADD, RM, 0x00000000, 0x80000000, 0, 0x80000000, 0},
    {"x - x", SUB, RN, 0x40490FDB, 0x40490FDB, 0, 0x00000000, 0},
    {"x - x toward -inf", SUB, RM, 0x40490FDB, 0x40490FDB, 0, 0x80000000, 0},
    {"FZ: 2^-126 * 0.5", MUL, FZ, 0x00800000, 0x3F000000, 0, 0x00000000, FPSCR_UFC},
    {"FZ: denormal operand counts as +0", ADD, FZ, 0x00000001, 0x3F800000, 0, 0x3F800000, FPSCR_IDC},
    {"2^-126 * 0.5 makes a denormal", MUL, RN, 0x00800000, 0x3F000000, 0, 0x00400000, 0},
    {"inexact denormal underflows", MUL, RN, 0x00800001, 0x3F000000, 0, 0x00400000, FPSCR_UFC | FPSCR_IXC},
    {"inf - inf", SUB, RN, 0x7F800000, 0x7F800000, 0, 0x7FC00000, FPSCR_IOC},
    {"0 * inf", MUL, RN, 0x00000000, 0x7F800000, 0, 0x7FC00000, FPSCR_IOC},
    {"0 / 0", DIV, RN, 0x00000000, 0x00000000, 0, 0x7FC00000, FPSCR_IOC},
    {"inf / inf", DIV, RN, 0xFF800000, 0x7F800000, 0, 0x7FC00000, FPSCR_IOC},
    {"1 / 0", DIV, RN, 0x3F800000, 0x00000000, 0, 0x7F800000, FPSCR_DZC},
    {"-1 / +0", DIV, RN, 0xBF800000, 0x00000000, 0, 0xFF800000, FPSCR_DZC},
    {"1 / 3", DIV, RN, 0x3F800000, 0x40400000, 0, 0x3EAAAAAB, FPSCR_IXC},
    {"sqrt(-1)", 32 + SQRT, RN, 0, 0xBF800000, 0, 0x7FC00000, FPSCR_IOC},
    {"sqrt(-0)", 32 + SQRT, RN, 0, 0x80000000, 0, 0x80000000, 0},
    {"sqrt(2)", 32 + SQRT, RN, 0, 0x40000000, 0, 0x3FB504F3, FPSCR_IXC},
    {"sqrt(4)", 32 + SQRT, RN, 0, 0x40800000, 0, 0x40000000, 0},
    {"sqrt(+inf)", 32 + SQRT, RN, 0, 0x7F800000, 0, 0x7F800000, 0},
    {"sqrt of a flushed denormal: +0 without IDC", 32 + SQRT, FZ, 0, 0x80000001, 0, 0x00000000, 0},
    {"signalling NaN comes out quiet", ADD, RN, 0x7F800001, 0x3F800000, 0, 0x7FC00001, FPSCR_IOC},
    {"signalling NaN under DN", ADD, DN, 0x7F800001, 0x3F800000, 0, 0x7FC00000, FPSCR_IOC},
    {"second operand's signalling NaN wins", ADD, RN, 0x7FC00002, 0xFF800003, 0, 0xFFC00003, FPSCR_IOC},
    {"first quiet NaN wins", MUL, RN, 0xFFC00002, 0x7FC00003, 0, 0xFFC00002, 0},
    {"quiet NaN under DN", MUL, DN, 0xFFC00002, 0x3F800000, 0, 0x7FC00000, 0},
    {"fsub of the default NaN keeps it", SUB, RN, 0x3F800000, 0x7FC00000, 0, 0x7FC00000, 0},
    {"fsub negates another NaN first", SUB, RN, 0x3F800000, 0xFFC00000, 0, 0x7FC00000, 0},
    {"FZ: fsub of a denormal subtracts -0", SUB, FZ, 0x80000000, 0x80000001, 0, 0x80000000, FPSCR_IDC},
    {"fnmul", NMUL, RN, 0x40000000, 0x40400000, 0, 0xC0C00000, 0},
    {"fmac d + n*m", MAC, RN, 0x40000000, 0x40400000, 0x3F800000, 0x40E00000, 0},
    {"fmsc -d + n*m", MSC, RN, 0x40000000, 0x40400000, 0x3F800000, 0x40A00000, 0},
    {"fnmac d - n*m", NMAC, RN, 0x40000000, 0x40400000, 0x3F800000, 0xC0A00000, 0},
    {"fnmsc -d - n*m", NMSC, RN, 0x40000000, 0x40400000, 0x3F800000, 0xC0E00000, 0},
    // (1 + 2^-23)^2 - 1: rounding the product first loses the 2^-46 term.
    {"fmac rounds the product", MAC, RN, 0x3F800001, 0x3F800001, 0xBF800000, 0x34800000, FPSCR_IXC},
    {"fabs", 32 + ABS, RN, 0, 0xFFC00001, 0, 0x7FC00001, 0},
    {"fneg of a signalling NaN raises nothing", 32 + NEG, RN, 0, 0x7F800001, 0, 0xFF800001, 0},
    {"fcpy", 32 + CPY, FZ, 0, 0x00000001, 0, 0x00000001, 0},
    // Compares: Sd against Sm (or zero).
    {"fcmp +0 with -0", 32 + CMP, RN, 0, 0x80000000, 0x00000000, 0, 0x60000000},
    {"fcmp 1 with quiet NaN", 32 + CMP, RN, 0, 0x7FC00000, 0x3F800000, 0, 0x30000000},
    {"fcmpe 1 with quiet NaN", 32 + CMPE, RN, 0, 0x7FC00000, 0x3F800000, 0, 0x30000001},
    {"fcmp 1 with signalling NaN", 32 + CMP, RN, 0, 0x7F800001, 0x3F800000, 0, 0x30000001},
    {"fcmp -2 < -1", 32 + CMP, RN, 0, 0xBF800000, 0xC0000000, 0, 0x80000000},
    {"fcmp 2 > 1", 32 + CMP, RN, 0, 0x3F800000, 0x40000000, 0, 0x20000000},
    {"fcmp -1 < 1", 32 + CMP, RN, 0, 0x3F800000, 0xBF800000, 0, 0x80000000},
    {"fcmp -inf < max", 32 + CMP, RN, 0, 0x7F7FFFFF, 0xFF800000, 0, 0x80000000},
    {"fcmp under FZ compares denormals as stored", 32 + CMP, FZ, 0, 0x00000001, 0x00000002, 0, 0x20000000},
    {"fcmpz -1", 32 + CMPZ, RN, 0, 0x12345678, 0xBF800000, 0, 0x80000000},
    {"fcmpz signalling NaN", 32 + CMPZ, RN, 0, 0, 0x7F800001, 0, 0x30000001},
    {"fcmpz quiet NaN", 32 + CMPZ, RN, 0, 0, 0x7FC00000, 0, 0x30000000},
    {"fcmpez quiet NaN", 32 + CMPEZ, RN, 0, 0, 0x7FC00000, 0, 0x30000001},
    {"fcmpz -0", 32 + CMPZ, RN, 0, 0, 0x80000000, 0, 0x60000000},
    // Integer conversions; ties go to even (0.5 and -0.5 give 0).
    {"ftosi 2.5", 32 + TOSI, RN, 0, 0x40200000, 0, 2, FPSCR_IXC},
    {"ftosi 3.5", 32 + TOSI, RN, 0, 0x40600000, 0, 4, FPSCR_IXC},
    {"ftosi 1.5", 32 + TOSI, RN, 0, 0x3FC00000, 0, 2, FPSCR_IXC},
    {"ftosi -1.5", 32 + TOSI, RN, 0, 0xBFC00000, 0, 0xFFFFFFFE, FPSCR_IXC},
    {"ftosi -2.5", 32 + TOSI, RN, 0, 0xC0200000, 0, 0xFFFFFFFE, FPSCR_IXC},
    {"ftosi 0.5", 32 + TOSI, RN, 0, 0x3F000000, 0, 0, FPSCR_IXC},
    {"ftosi -0.5", 32 + TOSI, RN, 0, 0xBF000000, 0, 0, FPSCR_IXC},
    {"ftosi 0.7", 32 + TOSI, RN, 0, 0x3F333333, 0, 1, FPSCR_IXC},
    {"ftosi -0.7", 32 + TOSI, RN, 0, 0xBF333333, 0, 0xFFFFFFFF, FPSCR_IXC},
    {"ftosi -0.4", 32 + TOSI, RN, 0, 0xBECCCCCD, 0, 0, FPSCR_IXC},
    {"ftosi 0.4 toward +inf", 32 + TOSI, RP, 0, 0x3ECCCCCD, 0, 1, FPSCR_IXC},
    {"ftosi -0.4 toward +inf", 32 + TOSI, RP, 0, 0xBECCCCCD, 0, 0, FPSCR_IXC},
    {"ftosi -0.4 toward -inf", 32 + TOSI, RM, 0, 0xBECCCCCD, 0, 0xFFFFFFFF, FPSCR_IXC},
    {"ftosi 0.4 toward -inf", 32 + TOSI, RM, 0, 0x3ECCCCCD, 0, 0, FPSCR_IXC},
    {"ftosi 2^31", 32 + TOSI, RN, 0, 0x4F000000, 0, 0x7FFFFFFF, FPSCR_IOC},
    {"ftosi -2^31 raises IOC", 32 + TOSI, RN, 0, 0xCF000000, 0, 0x80000000, FPSCR_IOC},
    {"ftosi 2^31 - 128", 32 + TOSI, RN, 0, 0x4EFFFFFF, 0, 0x7FFFFF80, 0},
    {"ftosi -inf", 32 + TOSI, RN, 0, 0xFF800000, 0, 0x80000000, FPSCR_IOC},
    {"ftosi NaN", 32 + TOSI, RN, 0, 0x7FC00000, 0, 0, FPSCR_IOC},
    {"ftosi denormal", 32 + TOSI, RN, 0, 0x00000001, 0, 0, FPSCR_IDC | FPSCR_IXC},
    {"ftosi denormal toward +inf", 32 + TOSI, RP, 0, 0x00000001, 0, 1, FPSCR_IDC | FPSCR_IXC},
    {"ftosi flushed denormal", 32 + TOSI, FZ | RP, 0, 0x00000001, 0, 0, FPSCR_IDC},
    {"ftosi -0", 32 + TOSI, RN, 0, 0x80000000, 0, 0, 0},
    {"ftosiz -3.9 whatever the mode", 32 + TOSIZ, RM, 0, 0xC079999A, 0, 0xFFFFFFFD, FPSCR_IXC},
    {"ftoui -0.7 toward zero", 32 + TOUIZ, RN, 0, 0xBF333333, 0, 0, FPSCR_IXC},
    {"ftoui -0.7 to nearest", 32 + TOUI, RN, 0, 0xBF333333, 0, 0, FPSCR_IOC},
    {"ftoui -0.4 to nearest", 32 + TOUI, RN, 0, 0xBECCCCCD, 0, 0, FPSCR_IXC},
    {"ftoui -0.4 toward -inf", 32 + TOUI, RM, 0, 0xBECCCCCD, 0, 0, FPSCR_IOC},
    {"ftoui 0.5", 32 + TOUI, RN, 0, 0x3F000000, 0, 0, FPSCR_IXC},
    {"ftoui -0.5", 32 + TOUI, RN, 0, 0xBF000000, 0, 0, FPSCR_IXC},
    {"ftoui -1", 32 + TOUI, RN, 0, 0xBF800000, 0, 0, FPSCR_IOC},
    {"ftoui 2^32", 32 + TOUI, RN, 0, 0x4F800000, 0, 0xFFFFFFFF, FPSCR_IOC},
    {"ftoui 2^32 - 256", 32 + TOUI, RN, 0, 0x4F7FFFFF, 0, 0xFFFFFF00, 0},
    {"ftoui NaN", 32 + TOUI, RN, 0, 0xFFC00000, 0, 0, FPSCR_IOC},
    {"ftoui -inf", 32 + TOUI, RN, 0, 0xFF800000, 0, 0, FPSCR_IOC},
    {"fsito 0x80000000", 32 + SITO, RN, 0, 0x80000000, 0, 0xCF000000, 0},
    {"fsito -1", 32 + SITO, RN, 0, 0xFFFFFFFF, 0, 0xBF800000, 0},
    {"fsito 0", 32 + SITO, RN, 0, 0, 0, 0, 0},
    {"fuito 0xFFFFFFFF", 32 + UITO, RN, 0, 0xFFFFFFFF, 0, 0x4F800000, FPSCR_IXC},
    {"fuito 0xFFFFFFFF toward zero", 32 + UITO, RZ, 0, 0xFFFFFFFF, 0, 0x4F7FFFFF, FPSCR_IXC},
    {"fuito 2^24 + 1 ties to even", 32 + UITO, RN, 0, 0x01000001, 0, 0x4B800000, FPSCR_IXC},
};

TEST(DyncomVfp, SingleExamples) {
    for (const single_case &c : single_cases) {
        words w{};
        w[4] = c.n;
        w[6] = c.m;
        w[2] = c.d;
        const u32 fpscr = run(w, single_inst(c.op), c.fpscr);
        // A compare writes no register, so S2 still holds the compared operand and the row's
        // result column has no meaning.
        const bool compare = c.op >= 32 + CMP && c.op <= 32 + CMPEZ;
        if (!compare) {
            EXPECT_EQ(w[2], c.result) << c.what << fmt::format(": got {:08x}", w[2]);
        }
        // The mode bits are masked out here and checked on their own in the next line, so an
        // instruction that changed its own rounding mode would fail too.
        EXPECT_EQ(fpscr & ~0x03C00000u, c.flags) << c.what << fmt::format(": got {:08x}", fpscr);
        EXPECT_EQ(fpscr & 0x03C00000u, c.fpscr) << c.what;
    }
}

// --- Double-precision examples ------------------------------------------------

struct double_case {
    const char *what;
    // Coded as in the single table: an arithmetic index, or an extension index plus 32.
    u32 op;
    u32 fpscr;
    u64 n, m, d;
    u64 result; // Dd, or Sd for the conversions to single or integer
    u32 flags;
};

// Builds the word for the mixed register widths. D1, D2 and D3 begin at the same words as S2, S4
// and S6, so the test can load its operands in one way and read the result from word 2 onwards
// whichever width the operation uses.
u32 double_inst(u32 op) {
    const u32 ext = op >= 32 ? op - 32 : 0;
    u32 inst = double_base | (op >= 32 ? ext_bits(ext) : (arith_bits(op) | dreg_n(2)));
    // Conversions to single or to an integer leave a 32-bit result, so their destination must be
    // encoded as S2. Encoding it as D1 would put the number's bits in the wrong places.
    const bool single_dest = op >= 32 && (ext == CVT || ext >= TOUI);
    // The integer source of a conversion to double is a single register, even though the
    // instruction is a double one.
    const bool single_m = op >= 32 && (ext == UITO || ext == SITO);
    inst |= single_dest ? sreg_d(2) : dreg_d(1);
    inst |= single_m ? sreg_m(6) : dreg_m(3);
    return inst;
}

// Adding 1 to `d2u(1.0)` gives the next double up, 1 + 2^-52. In the fmac row its square is 1 +
// 2^-51 + 2^-104; rounding the product drops the last term, and adding -1 leaves 2^-51 with IXC.
// In the denormal fcvts row, 2^-140 is 512 steps of 2^-149, hence 0x00000200.
const double_case double_cases[] = {
    {"1 + 2^-53 to nearest", ADD, RN, d2u(1.0), d2u(0x1p-53), 0, d2u(1.0), FPSCR_IXC},
    {"1 + 2^-53 toward +inf", ADD, RP, d2u(1.0), d2u(0x1p-53), 0, d2u(1.0) + 1, FPSCR_IXC},
    {"2^1023 * 2", MUL, RN, d2u(0x1p1023), d2u(2.0), 0, 0x7FF0000000000000, FPSCR_OFC | FPSCR_IXC},
    {"2^1023 * 2 toward zero", MUL, RZ, d2u(0x1p1023), d2u(2.0), 0, 0x7FEFFFFFFFFFFFFF, FPSCR_OFC | FPSCR_IXC},
    {"+0 + -0 toward -inf", ADD, RM, 0, 0x8000000000000000, 0, 0x8000000000000000, 0},
    {"1 / 3", DIV, RN, d2u(1.0), d2u(3.0), 0, d2u(1.0 / 3.0), FPSCR_IXC},
    {"1 / 0", DIV, RN, d2u(1.0), 0, 0, 0x7FF0000000000000, FPSCR_DZC},
    {"0 / 0", DIV, RN, 0, 0, 0, 0x7FF8000000000000, FPSCR_IOC},
    {"sqrt(2)", 32 + SQRT, RN, 0, d2u(2.0), 0, d2u(1.4142135623730951), FPSCR_IXC},
    {"sqrt(-0)", 32 + SQRT, RN, 0, 0x8000000000000000, 0, 0x8000000000000000, 0},
    {"sqrt(-1)", 32 + SQRT, RN, 0, d2u(-1.0), 0, 0x7FF8000000000000, FPSCR_IOC},
    {"FZ: 2^-1022 * 0.5", MUL, FZ, 0x0010000000000000, d2u(0.5), 0, 0, FPSCR_UFC},
    {"fsub negates a NaN operand", SUB, RN, d2u(1.0), 0x7FF8000000000000, 0, 0xFFF8000000000000, 0},
    {"signalling NaN comes out quiet", MUL, RN, 0x7FF0000000000001, d2u(1.0), 0, 0x7FF8000000000001, FPSCR_IOC},
    {"fmac rounds the product", MAC, RN, d2u(1.0) + 1, d2u(1.0) + 1, d2u(-1.0), d2u(0x1p-51), FPSCR_IXC},
    {"fcmp +0 with -0", 32 + CMP, RN, 0, 0x8000000000000000, 0, 0, 0x60000000},
    {"fcmpe 1 with quiet NaN", 32 + CMPE, RN, 0, 0x7FF8000000000000, d2u(1.0), 0, 0x30000001},
    {"fcmp -2 < -1", 32 + CMP, RN, 0, d2u(-1.0), d2u(-2.0), 0, 0x80000000},
    {"fcmpz signalling NaN", 32 + CMPZ, RN, 0, 0, 0x7FF0000000000001, 0, 0x30000001},
    {"ftosi 2147483647.6 rounds out of range", 32 + TOSI, RN, 0, d2u(2147483647.6), 0, 0x7FFFFFFF, FPSCR_IOC},
    {"ftosi 2147483647.4", 32 + TOSI, RN, 0, d2u(2147483647.4), 0, 0x7FFFFFFF, FPSCR_IXC},
    {"ftosi -2147483648.0 raises IOC", 32 + TOSI, RN, 0, d2u(-2147483648.0), 0, 0x80000000, FPSCR_IOC},
    {"ftosi -2147483647.6 rounds to -2^31", 32 + TOSI, RN, 0, d2u(-2147483647.6), 0, 0x80000000, FPSCR_IXC},
    {"ftosi 0.5", 32 + TOSI, RN, 0, d2u(0.5), 0, 0, FPSCR_IXC},
    {"ftosi -0.5", 32 + TOSI, RN, 0, d2u(-0.5), 0, 0, FPSCR_IXC},
    {"ftosi 2.5", 32 + TOSI, RN, 0, d2u(2.5), 0, 2, FPSCR_IXC},
    {"ftosi -3.5", 32 + TOSI, RN, 0, d2u(-3.5), 0, 0xFFFFFFFC, FPSCR_IXC},
    {"ftosiz -3.9", 32 + TOSIZ, RP, 0, d2u(-3.9), 0, 0xFFFFFFFD, FPSCR_IXC},
    {"ftoui 4294967296.0", 32 + TOUI, RN, 0, d2u(4294967296.0), 0, 0xFFFFFFFF, FPSCR_IOC},
    {"ftoui 4294967295.6 rounds out of range", 32 + TOUI, RN, 0, d2u(4294967295.6), 0, 0xFFFFFFFF, FPSCR_IOC},
    {"ftoui 4294967295.4", 32 + TOUI, RN, 0, d2u(4294967295.4), 0, 0xFFFFFFFF, FPSCR_IXC},
    {"ftoui -0.7 to nearest", 32 + TOUI, RN, 0, d2u(-0.7), 0, 0, FPSCR_IOC},
    {"ftoui -0.7 toward zero", 32 + TOUIZ, RN, 0, d2u(-0.7), 0, 0, FPSCR_IXC},
    {"ftoui NaN", 32 + TOUI, RN, 0, 0x7FF8000000000000, 0, 0, FPSCR_IOC},
    {"fsito 0x80000000 exact", 32 + SITO, RN, 0, 0x80000000, 0, d2u(-2147483648.0), 0},
    {"fuito 0xFFFFFFFF exact", 32 + UITO, RN, 0, 0xFFFFFFFF, 0, d2u(4294967295.0), 0},
    {"fcvts 1/3", 32 + CVT, RN, 0, d2u(1.0 / 3.0), 0, 0x3EAAAAAB, FPSCR_IXC},
    {"fcvts overflow", 32 + CVT, RN, 0, d2u(1e39), 0, 0x7F800000, FPSCR_OFC | FPSCR_IXC},
    {"fcvts to a denormal", 32 + CVT, RN, 0, d2u(0x1p-140), 0, 0x00000200, 0},
    {"fcvts underflow to zero", 32 + CVT, RN, 0, d2u(0x1p-160), 0, 0, FPSCR_UFC | FPSCR_IXC},
    {"fcvts flushed output", 32 + CVT, FZ, 0, d2u(0x1p-140), 0, 0, FPSCR_UFC},
    {"fcvts signalling NaN keeps the top payload", 32 + CVT, RN, 0, 0x7FF0000020000000, 0, 0x7F800001, FPSCR_IOC},
    {"fcvts signalling NaN with a low payload becomes infinity", 32 + CVT, RN, 0, 0xFFF0000000000001, 0,
        0xFF800000, FPSCR_IOC},
    {"fcvts quiet NaN", 32 + CVT, DN, 0, 0xFFF8000000000000, 0, 0xFFC00000, 0},
};

TEST(DyncomVfp, DoubleExamples) {
    for (const double_case &c : double_cases) {
        words w{};
        put_d(w, 2, c.n);
        put_d(w, 3, c.m);
        put_d(w, 1, c.d);
        // 99 lies outside the five-bit extension indices, so for an arithmetic row each test on
        // `ext` below is false.
        const u32 ext = c.op >= 32 ? c.op - 32 : 99;
        if (ext == UITO || ext == SITO) {
            w[6] = static_cast<u32>(c.m);
            w[7] = 0;
        }
        const u32 fpscr = run(w, double_inst(c.op), c.fpscr);
        const bool compare = ext >= CMP && ext <= CMPEZ;
        const bool single_dest = ext == CVT || (ext >= TOUI && ext <= TOSIZ);
        if (!compare) {
            // A 32-bit result fills S2 alone. Reading D1 would mix in S3, which the instruction
            // does not write.
            const u64 got = single_dest ? w[2] : get_d(w, 1);
            EXPECT_EQ(got, c.result) << c.what << fmt::format(": got {:016x}", got);
        }
        EXPECT_EQ(fpscr & ~0x03C00000u, c.flags) << c.what << fmt::format(": got {:08x}", fpscr);
    }
}

// Widening has its own test because it is a single-precision word with a double destination, a mix
// neither instruction builder produces. The fraction moves up by 29 bits, so payload 1 in
// 0x7F800001 becomes 0x20000000 in the low word of the result.
TEST(DyncomVfp, SingleToDouble) {
    struct {
        u32 m;
        u32 fpscr;
        u64 result;
        u32 flags;
    } const cases[] = {
        {0x3F800000, RN, d2u(1.0), 0},
        {0x00000001, RN, d2u(0x1p-149), 0},
        {0x80000001, FZ, 0, FPSCR_IDC},
        {0xFF800000, RN, 0xFFF0000000000000, 0},
        {0x7F800001, RN, 0x7FF0000020000000, FPSCR_IOC},   // stays signalling
        {0x7FC00001, DN, 0x7FF8000020000000, 0},           // default NaN mode does not apply
    };
    for (const auto &c : cases) {
        words w{};
        w[6] = c.m;
        const u32 fpscr = run(w, single_base | ext_bits(CVT) | dreg_d(4) | sreg_m(6), c.fpscr);
        EXPECT_EQ(get_d(w, 4), c.result) << fmt::format("{:08x}", c.m);
        EXPECT_EQ(fpscr & ~0x03C00000u, c.flags) << fmt::format("{:08x}", c.m);
    }
}

// --- Dispatch, vectors, merge ---------------------------------------------------

TEST(DyncomVfp, ShortVectorsIterateWithinTheirBank) {
    // The length field holds the number of iterations less one, so 3 means four of them.
    const u32 len3 = 3u << FPSCR_LENGTH_BIT;
    const u32 stride2 = FPSCR_STRIDE_MASK;
    // Register Si holds i + 1. The values are distinct, so a sum shows which registers were read:
    // S16 + S24 is 17 + 25.
    auto fill = [](words &w) {
        for (unsigned i = 0; i < 32; i++) {
            w[i] = f2u(static_cast<float>(i + 1));
        }
    };
    const u32 add = single_base | arith_bits(ADD);
    {
        words w{};
        fill(w);
        run(w, add | sreg_d(8) | sreg_n(16) | sreg_m(24), len3);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(w[8 + i], f2u(static_cast<float>(17 + i + 25 + i))) << i;
        }
        // S12 is the first register past the four written ones and must keep its 13.
        EXPECT_EQ(w[12], f2u(13.0f));
    }
    {
        // A first-bank Sm stays the same scalar.
        words w{};
        fill(w);
        // S0 lies in the first bank, so its value 1 is added in all four iterations while Sn moves
        // on from S16 to S19.
        run(w, add | sreg_d(8) | sreg_n(16) | sreg_m(0), len3);
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(w[8 + i], f2u(static_cast<float>(17 + i + 1))) << i;
        }
    }
    {
        // A first-bank destination makes it scalar.
        words w{};
        fill(w);
        run(w, add | sreg_d(0) | sreg_n(16) | sreg_m(24), len3);
        EXPECT_EQ(w[0], f2u(17.0f + 25.0f));
        // S1 would be the second destination if the operation had iterated, so its old value shows
        // that a single iteration ran.
        EXPECT_EQ(w[1], f2u(2.0f));
    }
    {
        // S14 with stride 2 wraps: S14, S8, S10, S12; Sn wraps the same way.
        words w{};
        fill(w);
        run(w, add | sreg_d(14) | sreg_n(22) | sreg_m(30), len3 | stride2);
        const unsigned d[] = {14, 8, 10, 12};
        const unsigned n[] = {22, 16, 18, 20};
        const unsigned m[] = {30, 24, 26, 28};
        for (unsigned i = 0; i < 4; i++) {
            EXPECT_EQ(w[d[i]], f2u(static_cast<float>(n[i] + 1 + m[i] + 1))) << i;
        }
        // S9 and S15 lie between the registers that stride 2 visits, so both keep their old
        // values.
        EXPECT_EQ(w[9], f2u(10.0f));
        EXPECT_EQ(w[15], f2u(16.0f));
    }
    {
        // Sm read again each time: an iteration sees the one before (d = m's bank).
        words w{};
        fill(w);
        // Length 1 gives two iterations: S9 = S16 + S8 = 17 + 9 = 26, then S10 = S17 + S9 = 18 +
        // 26. Had Sm been read in advance, S10 would have been 18 + 10.
        run(w, add | sreg_d(9) | sreg_n(16) | sreg_m(8), 1u << FPSCR_LENGTH_BIT);
        EXPECT_EQ(w[9], f2u(17.0f + 9.0f));
        EXPECT_EQ(w[10], f2u(18.0f + 26.0f)); // S9 was just written
    }
    {
        // Compares never iterate; doubles iterate in banks of four.
        words w{};
        for (unsigned i = 0; i < 16; i++) {
            put_d(w, i, d2u(static_cast<double>(i)));
        }
        // Three iterations from D6 run D6, D7 and then wrap to D4, since the bank is D4 to D7. The
        // operands wrap alike, D10, D11, D8 and D14, D15, D12. D5 is the one register of the bank
        // left alone.
        run(w, double_base | arith_bits(MUL) | dreg_d(6) | dreg_n(10) | dreg_m(14), 2u << FPSCR_LENGTH_BIT);
        EXPECT_EQ(get_d(w, 6), d2u(10.0 * 14.0));
        EXPECT_EQ(get_d(w, 7), d2u(11.0 * 15.0));
        EXPECT_EQ(get_d(w, 4), d2u(8.0 * 12.0));
        EXPECT_EQ(get_d(w, 5), d2u(5.0));
    }
    {
        // Every iteration runs and the flags gather.
        words w{};
        fill(w);
        // S17 divides in the second iteration, so S9 = 26 / 0 raises DZC, while S8 = 25 / 17 is
        // inexact and raises IXC. Both must appear in the one returned FPSCR.
        w[17] = 0;
        const u32 fpscr = run(w, single_base | arith_bits(DIV) | sreg_d(8) | sreg_n(24) | sreg_m(16), len3);
        EXPECT_EQ(w[9], 0x7F800000u);      // 26 / 0
        EXPECT_EQ(fpscr & (FPSCR_DZC | FPSCR_IXC), FPSCR_DZC | FPSCR_IXC);
    }
}

TEST(DyncomVfp, InexactTrackingAndHostPaths) {
    const u32 div = single_base | arith_bits(DIV) | sreg_d(2) | sreg_n(4) | sreg_m(6);
    words w{};
    w[4] = f2u(1.0f);
    w[6] = f2u(3.0f);
    // Strict tracking with IXC clear: the software path reports IXC.
    EXPECT_EQ(run(w, div, 0, true), FPSCR_IXC);
    EXPECT_EQ(w[2], f2u(1.0f / 3.0f));
    // Without tracking the host result stands and reports nothing.
    w[2] = 0;
    // S2 was cleared just before, so the quotient checked next must come from this run and not
    // from the tracked one above.
    EXPECT_EQ(run(w, div, 0, false), 0u);
    EXPECT_EQ(w[2], f2u(1.0f / 3.0f));

    // The interpreter's state form never tracks inexactness.
    std::array<u32, VFP_SYSTEM_REGISTER_COUNT> sys{};
    // The state form keeps the system registers in a second array. It shares `w` with the view
    // form, so operands put into `w` later reach both.
    vfp_state_view state{w.data(), sys.data()};
    VFPInit(state);
    EXPECT_EQ(vfp_single_cpdo(state, div, 0), 0u);

    // Doubles: a zero or a denormal operand takes the software path.
    const u32 dadd = double_base | arith_bits(ADD) | dreg_d(1) | dreg_n(2) | dreg_m(3);
    const u32 ddiv = double_base | arith_bits(DIV) | dreg_d(1) | dreg_n(2) | dreg_m(3);
    put_d(w, 2, d2u(1.0));
    put_d(w, 3, d2u(3.0));
    // 1 / 3 is inexact, so a return of 0 tells that the host took it. The same instruction run
    // with tracking two lines further on reports IXC.
    EXPECT_EQ(vfp_double_cpdo(state, ddiv, 0), 0u);
    EXPECT_EQ(get_d(w, 1), d2u(1.0 / 3.0));
    EXPECT_EQ(run(w, ddiv, 0, true), FPSCR_IXC);
    put_d(w, 3, 1); // smallest denormal
    // 1 plus the smallest denormal cannot be exact. The state form does not track inexactness on
    // the host, so IXC here is the sign that the software path ran.
    EXPECT_EQ(vfp_double_cpdo(state, dadd, 0), FPSCR_IXC);
    put_d(w, 3, 0);
    EXPECT_EQ(vfp_double_cpdo(state, dadd, 0), 0u);
    EXPECT_EQ(get_d(w, 1), d2u(1.0));
    // Modes the host cannot honour go to the software path too.
    put_d(w, 3, d2u(3.0));
    EXPECT_EQ(vfp_double_cpdo(state, ddiv, RP), FPSCR_IXC);
    // The nearest double to 1/3 lies just below it, so rounding toward plus infinity must give the
    // next bit pattern up. A host division in nearest mode would miss by that one step.
    EXPECT_EQ(get_d(w, 1), d2u(1.0 / 3.0) + 1);
}

TEST(DyncomVfp, SystemRegistersAndTransfers) {
    words w{};
    std::array<u32, VFP_SYSTEM_REGISTER_COUNT> sys;
    // A filler that is not zero makes the check cover the zero words as well: initialisation has
    // to write them, not merely leave them.
    sys.fill(0xAAAAAAAA);
    vfp_state_view state{w.data(), sys.data()};
    VFPInit(state);
    EXPECT_EQ(sys, (std::array<u32, 7>{0x410120B4, 0, 0, 0xEE000A00, 0, 0x11111111, 0}));

    u32 a = 0x11111111, b = 0x22222222;
    // The second argument gives the direction: 0 moves the value into the register, 1 moves the
    // register out to the value. The pair transfers below use it the same way.
    VMOVBRS(state, 0, 0, 5, &a);
    EXPECT_EQ(w[5], a);
    u32 out = 0;
    VMOVBRS(state, 1, 0, 5, &out);
    EXPECT_EQ(out, a);
    // Register 3 is D3 here, so the first value goes to word 6, its low half, and the second to
    // word 7.
    VMOVBRRD(state, 0, 0, 1, 3, &a, &b);
    EXPECT_EQ(w[6], a);
    EXPECT_EQ(w[7], b);
    u32 c = 0, d = 0;
    VMOVBRRD(state, 1, 0, 1, 3, &c, &d);
    EXPECT_EQ(c, a);
    EXPECT_EQ(d, b);
    VMOVBRRSS(state, 0, 0, 1, 9, &b, &a);
    EXPECT_EQ(w[9], b);
    EXPECT_EQ(w[10], a);
    VMOVI(state, 1, 12, 0x3F800000);
    EXPECT_EQ(w[12], 0x3F800000u);
    // With 0 as second argument the target is a double: the immediate becomes the high word and
    // the low word is cleared. 0x3FF00000 in D8 is therefore 1.0, in words 16 and 17.
    VMOVI(state, 0, 8, 0x3FF00000);
    EXPECT_EQ(w[16], 0u);
    EXPECT_EQ(w[17], 0x3FF00000u);
    VMOVR(state, 1, 13, 12);
    EXPECT_EQ(w[13], 0x3F800000u);
    VMOVR(state, 0, 2, 8);
    EXPECT_EQ(get_d(w, 2), get_d(w, 8));
    // The last single pair wraps instead of leaving the file.
    VMOVBRRSS(state, 0, 0, 1, 63, &a, &b);
    EXPECT_EQ(w[63], a);
    EXPECT_EQ(w[0], b);
}

TEST(DyncomVfp, ExceptionMerge) {
    // Condition bits in the exception word replace the old ones as a group, so N goes and C comes
    // in, while the cumulative bit 4 stays.
    EXPECT_EQ(vfp_apply_exceptions(0x20000000, 0, 0x80000010), 0x20000010u);
    // Without condition bits in the word the old N survives, and the new flag is added to those
    // already set.
    EXPECT_EQ(vfp_apply_exceptions(FPSCR_IOC, 0, 0x80000010), 0x80000011u);
    EXPECT_EQ(vfp_apply_exceptions(0, 0, 0x12345678), 0x12345678u);
    // The value that marks a word without an operation must not be merged as if it were flags; the
    // FPSCR comes back as it was.
    EXPECT_EQ(vfp_apply_exceptions(VFP_NO_OPERATION, 0, 0x80000010), 0x80000010u);

    // The capture has to exist before the call whose message it is to hold.
    test::log_capture log;
    vfp_apply_exceptions(VFP_UNHANDLED_BOUNCE, 0xEEB00A40, 0);
    // Searching backwards from position 0 can match at the very start only, so this tests that the
    // log begins with the critical level.
    EXPECT_EQ(log.text().rfind("critical|", 0), 0u) << log.text();
    EXPECT_NE(log.text().find("unhandled bounce eeb00a40"), std::string::npos) << log.text();

    words w{};
    std::array<u32, VFP_SYSTEM_REGISTER_COUNT> sys{};
    vfp_state_view state{w.data(), sys.data()};
    // This form stores the merged word in the system registers instead of returning it: the
    // conditions 0x9 give way to 0x6 and bit 0 is kept.
    vfp_raise_exceptions(state, 0x60000000, 0, 0x90000001);
    EXPECT_EQ(sys[VFP_FPSCR], 0x60000001u);
}

TEST(DyncomVfp, EncodingsWithoutOperation) {
    test::log_capture log;
    std::vector<u32> empty;
    for (const u32 base : {single_base, double_base}) {
        // The indices 9 to 14 follow DIV without an operation. 15 is left out because
        // `arith_bits(15)` is 0x00B00040, the very pattern that introduces the extension
        // operations.
        for (u32 i = 9; i < 15; i++) {
            empty.push_back(base | arith_bits(i) | sreg_d(3) | sreg_n(5) | sreg_m(7));
        }
        // These are the five-bit indices that `extop` has no name for. An operation added there
        // must be taken out of this list.
        for (const u32 i : {4u, 5u, 6u, 7u, 12u, 13u, 14u, 18u, 19u, 20u, 21u, 22u, 23u, 28u, 29u, 30u, 31u}) {
            empty.push_back(base | ext_bits(i) | sreg_d(3) | sreg_m(7));
        }
    }
    for (const u32 inst : empty) {
        words w;
        for (unsigned i = 0; i < 64; i++) {
            // Neighbouring registers differ by one bit step from 1.0 upwards, so even a stray copy
            // from one register to another changes the array.
            w[i] = 0x3F800000 + i;
        }
        const words before = w;
        for (const bool track : {false, true}) {
            // The values cover a clear FPSCR, one with flags to preserve, and one with IXC set and
            // a vector length of four, so that neither the host shortcut nor the iteration may act
            // on such a word.
            for (const u32 fpscr : {0u, 0x80000010u, FPSCR_IXC | (3u << FPSCR_LENGTH_BIT)}) {
                vfp_register_view view{w.data()};
                const u32 e = (inst & 0x100) ? vfp_double_cpdo(&view, inst, fpscr, track)
                                             : vfp_single_cpdo(&view, inst, fpscr, track);
                EXPECT_EQ(e, VFP_NO_OPERATION) << fmt::format("{:08x}", inst);
                EXPECT_EQ(vfp_apply_exceptions(e, inst, fpscr), fpscr);
                EXPECT_EQ(w, before) << fmt::format("{:08x}", inst);
            }
        }
    }
    // The single form names the extension index; the double form is silent.
    const std::string text = log.text();
    EXPECT_EQ(text.rfind("critical|", 0), 0u);
    EXPECT_NE(text.find(fmt::format("could not find single op 4, inst=0x{:x}", single_base | ext_bits(4) | sreg_d(3) |
                                                                               sreg_m(7))),
        std::string::npos);
    EXPECT_EQ(text.find(fmt::format("inst=0x{:x}", double_base | ext_bits(4) | sreg_d(3) | sreg_m(7))),
        std::string::npos);
}

// Any data-processing word, any FPSCR (vector lengths and strides included)
// and any register contents stay inside the 64 words.
TEST(DyncomVfp, RandomWordsStayInTheRegisterFile) {
    std::mt19937_64 rng(2024);
    // 16 guard words lie on each side of the 64 registers. The view starts at word 16, so a
    // register index slightly below 0 or above 63 hits a guard.
    std::array<u32, 64 + 32> buffer;
    for (int i = 0; i < 300000; i++) {
        buffer.fill(0xCAFEF00D);
        vfp_register_view view{buffer.data() + 16};
        for (unsigned w = 0; w < 64; w++) {
            view.regs[w] = static_cast<u32>(rng());
        }
        // The mask leaves bits 27 to 24, 11 to 9 and 4 to the constant, which keeps the word a VFP
        // data-processing one. Bit 8 stays random and selects single or double, and the operation
        // and register fields are random as well.
        const u32 inst = 0x0E000A00 | (static_cast<u32>(rng()) & 0xF0FFF1EF);
        const u32 fpscr = static_cast<u32>(rng());
        const bool track = rng() % 2;
        const u32 e = (inst & 0x100) ? vfp_double_cpdo(&view, inst, fpscr, track)
                                     : vfp_single_cpdo(&view, inst, fpscr, track);
        vfp_apply_exceptions(e, inst, fpscr);
        for (unsigned g = 0; g < 16; g++) {
            // An assertion that ends the test is used because the guards are refilled on each
            // pass; the first bad word is the useful one.
            ASSERT_EQ(buffer[g], 0xCAFEF00Du);
            ASSERT_EQ(buffer[16 + 64 + g], 0xCAFEF00Du);
        }
    }
}

// --- Host arithmetic cross-check -----------------------------------------------

// In round-to-nearest without FZ, DN or traps, random normal operands give
// the host's IEEE results on the software path too.
TEST(DyncomVfp, SoftwareMatchesHostArithmetic) {
    std::mt19937_64 rng(1234);
    auto random_normal_f = [&] {
        for (;;) {
            const u32 v = static_cast<u32>(rng());
            const u32 e = (v >> 23) & 0xFF;
            // Biased exponents 40 to 215 mean operands from 2^-87 to just under 2^89, with no
            // zero, denormal, infinity or NaN among them. Results may still leave the normal
            // range: 2^88 * 2^88 must become infinity on both sides.
            if (e >= 40 && e <= 215) {
                return v;
            }
        }
    };
    auto random_normal_d = [&] {
        for (;;) {
            const u64 v = rng();
            const u32 e = (v >> 52) & 0x7FF;
            if (e >= 300 && e <= 1750) {
                return v;
            }
        }
    };
    u32 mismatches = 0;
    for (int i = 0; i < 200000; i++) {
        const u32 op = static_cast<u32>(rng() % 5);
        // `op` picks from this list and from the lists of host results below, so the three must
        // keep the same order.
        const u32 index = std::array<u32, 5>{ADD, SUB, MUL, DIV, NMUL}[op];
        {
            words w{};
            w[4] = random_normal_f();
            w[6] = random_normal_f();
            const float a = std::bit_cast<float>(w[4]), b = std::bit_cast<float>(w[6]);
            const float expect = std::array<float, 5>{a + b, a - b, a * b, a / b, -(a * b)}[op];
            // Tracking is on and IXC starts clear, which sends the instruction down the software
            // path; otherwise the host would be compared with itself.
            run(w, single_base | arith_bits(index) | sreg_d(2) | sreg_n(4) | sreg_m(6), 0, true);
            mismatches += w[2] != f2u(expect);
        }
        {
            words w{};
            put_d(w, 2, random_normal_d());
            put_d(w, 3, random_normal_d());
            const double a = std::bit_cast<double>(get_d(w, 2)), b = std::bit_cast<double>(get_d(w, 3));
            const double expect = std::array<double, 5>{a + b, a - b, a * b, a / b, -(a * b)}[op];
            run(w, double_base | arith_bits(index) | dreg_d(1) | dreg_n(2) | dreg_m(3), 0, true);
            mismatches += get_d(w, 1) != d2u(expect);
        }
        if (i % 8 == 0) {
            words w{};
            // The sign is cleared because the root of a negative number is a NaN and not an
            // arithmetic result to compare.
            w[6] = random_normal_f() & 0x7FFFFFFF;
            run(w, single_base | ext_bits(SQRT) | sreg_d(2) | sreg_m(6), 0, true);
            mismatches += w[2] != f2u(std::sqrt(std::bit_cast<float>(w[6])));
            put_d(w, 3, random_normal_d() & ~(1ull << 63));
            run(w, double_base | ext_bits(SQRT) | dreg_d(1) | dreg_m(3), 0, true);
            mismatches += get_d(w, 1) != d2u(std::sqrt(std::bit_cast<double>(get_d(w, 3))));
            // Multiply-accumulate rounds twice, as the host does step by step.
            w[2] = random_normal_f();
            w[4] = random_normal_f();
            w[6] = random_normal_f();
            // The product is stored as a float first, so it is rounded once here and the
            // subtraction rounds again. A fused operation would round once and could differ in the
            // last bit.
            const float p = std::bit_cast<float>(w[4]) * std::bit_cast<float>(w[6]);
            const float expect = std::bit_cast<float>(w[2]) - p;
            run(w, single_base | arith_bits(NMAC) | sreg_d(2) | sreg_n(4) | sreg_m(6), 0, true);
            // Cases whose product or final result is zero, denormal, infinite or NaN are left out
            // of the count.
            mismatches += std::isnormal(expect) && std::isnormal(p) && w[2] != f2u(expect);
        }
    }
    EXPECT_EQ(mismatches, 0u);
}

// The host path (inexact tracking off) stores the same bits as the
// software path wherever it takes an instruction.
TEST(DyncomVfp, HostPathMatchesSoftwarePath) {
    std::mt19937_64 rng(99);
    const u32 single_ops[] = {single_base | arith_bits(ADD), single_base | arith_bits(SUB), single_base | arith_bits(MUL),
        single_base | arith_bits(NMUL), single_base | arith_bits(DIV), single_base | arith_bits(MAC),
        single_base | arith_bits(MSC), single_base | arith_bits(NMAC), single_base | arith_bits(NMSC),
        single_base | ext_bits(UITO), single_base | ext_bits(SITO), single_base | ext_bits(TOUIZ),
        single_base | ext_bits(TOSIZ), single_base | ext_bits(ABS), single_base | ext_bits(NEG),
        single_base | ext_bits(CPY)};
    const u32 double_ops[] = {double_base | arith_bits(ADD), double_base | arith_bits(SUB),
        double_base | arith_bits(MUL), double_base | arith_bits(DIV)};
    // Mixes four kinds of word: any bits at all, zeros and denormals, values from 0.5 to just
    // under 8, and a signed zero, 2^-126 or 2^-125. The last kind and the denormals bring results
    // close to the underflow limit.
    auto value = [&]() -> u32 {
        switch (rng() % 4) {
        case 0:
            return static_cast<u32>(rng());
        case 1:
            return static_cast<u32>(rng()) & 0x807FFFFF; // zeros and denormals
        case 2:
            return 0x3F000000 + static_cast<u32>(rng() % 0x02000000);
        default:
            return (static_cast<u32>(rng()) & 0x80000000) | (static_cast<u32>(rng() % 3) << 23);
        }
    };
    u32 differ = 0;
    for (int i = 0; i < 100000; i++) {
        words a;
        for (auto &x : a) {
            x = value();
        }
        // Both runs need the same start, so the copy is taken before the first one writes its
        // result.
        words b = a;
        const bool dbl = i % 3 == 0;
        const u32 inst = (dbl ? double_ops[rng() % 4] : single_ops[rng() % 16]) | (dbl ? dreg_d(1) | dreg_n(2) | dreg_m(3) : sreg_d(2) | sreg_n(4) | sreg_m(6));
        run(a, inst, 0, false);
        run(b, inst, 0, true);
        // All 64 words are compared, which also catches a write to the wrong register. The
        // returned FPSCR values are ignored, because the untracked run may leave out IXC.
        differ += a != b;
    }
    EXPECT_EQ(differ, 0u);
}

// --- Against Unicorn -------------------------------------------------------------

constexpr u32 code_base = 0x10000;
// Room for 16384 different instructions at 8 bytes each; `place` throws once they are used up.
constexpr u32 code_size = 0x20000;

// Unicorn as an ARM1176 VFP, one instruction per call.
class reference_vfp {
public:
    reference_vfp() : layout_(code_base, code_size) {
        // The memory is given its access rights before the runner is built from it.
        layout_.protect(code_base, code_size, prot_read_write_exec);
        uc_ = std::make_unique<test::unicorn_runner>(layout_);
    }

    // False when Unicorn refused the instruction.
    bool run(words &w, u32 &fpscr, u32 inst) {
        core::thread_context ctx;
        // The FPSCR goes in through VMSR as well: vector length and stride
        // written from outside do not always reach Unicorn's translation.
        ctx.cpu_registers[0] = fpscr;
        // Execution starts at the VMSR that `place` puts in front of the instruction, which is why
        // R0 holds the FPSCR.
        ctx.cpu_registers[15] = place(inst);
        ctx.cpsr = 0x10;
        ctx.fpu_registers = w;
        ctx.fpscr = fpscr;
        uc_->load_context(ctx);
        // Two steps: the VMSR and then the instruction under test. On an error the caller's
        // registers and FPSCR are left as they were.
        const std::string err = uc_->step(2);
        if (!err.empty()) {
            return false;
        }
        const core::thread_context out = uc_->save_context();
        w = out.fpu_registers;
        fpscr = out.fpscr;
        return true;
    }

private:
    // Gives each distinct instruction one lasting slot, so repeated cases reuse the code already
    // in place. The map's size doubles as the number of the next free slot: the third new
    // instruction goes to 0x10010.
    u32 place(u32 inst) {
        auto it = placed_.find(inst);
        if (it != placed_.end()) {
            return it->second;
        }
        const u32 at = code_base + 8 * static_cast<u32>(placed_.size());
        if (at + 8 > code_base + code_size) {
            throw std::runtime_error("code page full");
        }
        const u32 pair[2] = {0xEEE10A10, inst}; // VMSR FPSCR, R0
        std::memcpy(layout_.host(at, 8), pair, 8);
        // The runner already exists by now, so the new pair has to be copied over to it after
        // being written to the layout.
        uc_->copy_from(layout_, at, 8);
        placed_.emplace(inst, at);
        return at;
    }

    test::flat_memory layout_;
    std::unique_ptr<test::unicorn_runner> uc_;
    std::map<u32, u32> placed_;
};

// Signed zeros, denormals, the limits of the normal range, infinities, and quiet and signalling
// NaNs, with halves for rounding ties and values on both sides of 2^31 and 2^32 for the integer
// conversions.
const u32 single_values[] = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x807FFFFF, 0x00400000,
    0x00800000, 0x80800000, 0x00800001, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000,
    0x7FC12345, 0x7F800001, 0xFF812345, 0x7FA00000, 0x3F000000, 0xBF000000, 0x3FC00000, 0xBFC00000, 0x40200000,
    0xC0200000, 0x3F800000, 0xBF800000, 0x40600000, 0x3F333333, 0xBF333333, 0xBECCCCCD, 0x4EFFFFFF, 0x4F000000,
    0x4F000001, 0xCF000000, 0xCF000001, 0xCEFFFFFF, 0x4F7FFFFF, 0x4F800000, 0x4F800001, 0x3EAAAAAB, 0x33800000,
    0x7F000000, 0x00FFFFFF, 0x01000000, 0x3F7FFFFF, 0x0C000000, 0x5E800000};

// The double counterparts, with extra values around the limits of single precision for fcvts.
// 3.4028235677973366e38 lies halfway between the largest single and 2^128, so rounding to nearest
// takes it to infinity.
const u64 double_values[] = {0, 0x8000000000000000, 1, 0x8000000000000001, 0x000FFFFFFFFFFFFF, 0x800FFFFFFFFFFFFF,
    0x0008000000000000, 0x0010000000000000, 0x8010000000000000, 0x0010000000000001, 0x7FEFFFFFFFFFFFFF,
    0xFFEFFFFFFFFFFFFF, 0x7FF0000000000000, 0xFFF0000000000000, 0x7FF8000000000000, 0xFFF8000000000000,
    0x7FF8000012345678, 0x7FF0000000000001, 0xFFF0000012345678, 0x7FF4000000000000, 0x7FF0000020000000,
    d2u(0.5), d2u(-0.5), d2u(1.5), d2u(-1.5), d2u(2.5), d2u(-2.5), d2u(1.0), d2u(-1.0), d2u(3.5), d2u(0.7),
    d2u(-0.7), d2u(-0.4), d2u(2147483647.6), d2u(2147483648.0), d2u(2147483647.0), d2u(-2147483648.0),
    d2u(-2147483648.6), d2u(-2147483647.6), d2u(4294967295.0), d2u(4294967295.6), d2u(4294967296.0),
    d2u(1.0 / 3.0), d2u(0x1p1023), d2u(3.4028234663852886e38), d2u(3.4028235677973366e38), d2u(1.1754943508222875e-38),
    d2u(1.1754942e-38), d2u(1.401298464324817e-45), d2u(0x1p-1000), d2u(0x1p600)};

const u32 integer_values[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x01000001, 0x00FFFFFF, 12345,
    static_cast<u32>(-12345), 0x7FFFFF80, 0xFFFFFF7F};

struct op_desc {
    const char *name;
    // Tells the width of the operands, not of the result: fcvtd has false here and writes D4,
    // fcvts has true and writes S2. Code that handles a result must go by `dest`.
    bool dbl;
    u32 inst;
    int arity;        // 1: m, 2: n and m, 3: d, n and m, 4: d and m (compare), 5: d (compare with zero)
    bool int_source;  // m is an integer
    int dest;         // 0 none, 1 single S2, 2 double D1, 3 double D4
    u32 id;
};

// The order carries meaning. The rules below treat `o_mac` to `o_nmsc` as the multiply-accumulates
// and everything from `o_toui` on as conversions to integer, and the vector test takes the ids
// below `o_cmp`.
enum op_id : u32 {
    o_add, o_sub, o_mul, o_nmul, o_div, o_mac, o_msc, o_nmac, o_nmsc, o_sqrt, o_abs, o_neg, o_cpy, o_cmp, o_cmpe,
    o_cmpz, o_cmpez, o_cvt, o_uito, o_sito, o_toui, o_touiz, o_tosi, o_tosiz
};

// Lists the operations in their single and double forms with fixed registers: d in S2 or D1, n in
// S4 or D2, m in S6 or D3. `operand`, `set_operand` and `result_of` assume just these places.
std::vector<op_desc> all_ops() {
    std::vector<op_desc> ops;
    const u32 s3 = sreg_d(2) | sreg_n(4) | sreg_m(6);
    const u32 d3 = dreg_d(1) | dreg_n(2) | dreg_m(3);
    struct arith_entry {
        const char *name;
        u32 index;
        int arity;
        u32 id;
    } const arith_entries[] = {{"add", ADD, 2, o_add}, {"sub", SUB, 2, o_sub}, {"mul", MUL, 2, o_mul},
        {"nmul", NMUL, 2, o_nmul}, {"div", DIV, 2, o_div}, {"mac", MAC, 3, o_mac}, {"msc", MSC, 3, o_msc},
        {"nmac", NMAC, 3, o_nmac}, {"nmsc", NMSC, 3, o_nmsc}};
    for (const auto &a : arith_entries) {
        ops.push_back({a.name, false, single_base | arith_bits(a.index) | s3, a.arity, false, 1, a.id});
        ops.push_back({a.name, true, double_base | arith_bits(a.index) | d3, a.arity, false, 2, a.id});
    }
    struct ext_entry {
        const char *name;
        u32 index;
        int arity;
        u32 id;
    } const ext_entries[] = {{"sqrt", SQRT, 1, o_sqrt}, {"abs", ABS, 1, o_abs}, {"neg", NEG, 1, o_neg},
        {"cpy", CPY, 1, o_cpy}, {"cmp", CMP, 4, o_cmp}, {"cmpe", CMPE, 4, o_cmpe}, {"cmpz", CMPZ, 5, o_cmpz},
        {"cmpez", CMPEZ, 5, o_cmpez}};
    for (const auto &e : ext_entries) {
        // Compares, arity 4 and 5, leave their answer in the FPSCR and have no result register.
        const int dest = e.arity >= 4 ? 0 : 1;
        // The compares with zero have a zero Sm field.
        const bool zero = e.arity == 5;
        ops.push_back({e.name, false, single_base | ext_bits(e.index) | sreg_d(2) | (zero ? 0 : sreg_m(6)), e.arity,
            false, dest, e.id});
        ops.push_back({e.name, true, double_base | ext_bits(e.index) | dreg_d(1) | (zero ? 0 : dreg_m(3)), e.arity,
            false, dest ? 2 : 0, e.id});
    }
    ops.push_back({"fcvtd", false, single_base | ext_bits(CVT) | dreg_d(4) | sreg_m(6), 1, false, 3, o_cvt});
    ops.push_back({"fcvts", true, double_base | ext_bits(CVT) | sreg_d(2) | dreg_m(3), 1, false, 1, o_cvt});
    ops.push_back({"uito", false, single_base | ext_bits(UITO) | sreg_d(2) | sreg_m(6), 1, true, 1, o_uito});
    ops.push_back({"sito", false, single_base | ext_bits(SITO) | sreg_d(2) | sreg_m(6), 1, true, 1, o_sito});
    ops.push_back({"uito", true, double_base | ext_bits(UITO) | dreg_d(1) | sreg_m(6), 1, true, 2, o_uito});
    ops.push_back({"sito", true, double_base | ext_bits(SITO) | dreg_d(1) | sreg_m(6), 1, true, 2, o_sito});
    struct conv_entry {
        const char *name;
        u32 index;
        u32 id;
    } const conv_entries[] = {{"toui", TOUI, o_toui}, {"touiz", TOUIZ, o_touiz}, {"tosi", TOSI, o_tosi},
        {"tosiz", TOSIZ, o_tosiz}};
    for (const auto &c : conv_entries) {
        ops.push_back({c.name, false, single_base | ext_bits(c.index) | sreg_d(2) | sreg_m(6), 1, false, 1, c.id});
        ops.push_back({c.name, true, double_base | ext_bits(c.index) | sreg_d(2) | dreg_m(3), 1, false, 1, c.id});
    }
    return ops;
}

struct vcase {
    // Points to a descriptor owned elsewhere, which must stay in place for as long as the case is
    // used.
    const op_desc *op;
    words w;
    u32 fpscr;
};

// Operand words of a case: d, n, m as the op reads them.
u64 operand(const vcase &c, char which) {
    if (!c.op->dbl) {
        return c.w[which == 'd' ? 2 : which == 'n' ? 4 : 6];
    }
    // The integer source of a double operation is S6 alone; reading D3 would add whatever S7
    // holds.
    if (which == 'm' && c.op->int_source) {
        return c.w[6];
    }
    return get_d(c.w, which == 'd' ? 1 : which == 'n' ? 2 : 3);
}

// The width of `v` is taken from the operation's operands, so this is meant for values from
// `operand` and not for results. An integer source has no denormals and must be kept out by the
// caller.
bool is_denormal(const vcase &c, u64 v) {
    if (c.op->dbl) {
        return ((v >> 52) & 0x7FF) == 0 && (v & 0xFFFFFFFFFFFFFull) != 0;
    }
    return ((v >> 23) & 0xFF) == 0 && (v & 0x7FFFFF) != 0;
}

bool any_denormal_operand(const vcase &c) {
    if (c.op->int_source) {
        return false;
    }
    for (const char which : {'d', 'n', 'm'}) {
        // Registers the operation does not read may hold any bits, so the arity decides which ones
        // count: m except in a compare with zero, n for two and three operands, d for accumulators
        // and compares.
        const bool read = which == 'm' ? c.op->arity != 5 : which == 'n' ? (c.op->arity == 2 || c.op->arity == 3)
                                                                          : (c.op->arity >= 3);
        if (read && is_denormal(c, operand(c, which))) {
            return true;
        }
    }
    return false;
}

// Fetches the result at the width and place given by `dest`. Without a result register it answers
// 0, so both sides look equal to a rule that compares results.
u64 result_of(const op_desc &op, const words &w) {
    switch (op.dest) {
    case 1:
        return w[2];
    case 2:
        return get_d(w, 1);
    case 3:
        return get_d(w, 4);
    default:
        return 0;
    }
}

// Writes the result register and nothing else, so a wrong value in another register still shows as
// a difference after a rule has applied.
void set_result(const op_desc &op, words &w, u64 v) {
    switch (op.dest) {
    case 1:
        w[2] = static_cast<u32>(v);
        break;
    case 2:
        put_d(w, 1, v);
        break;
    case 3:
        put_d(w, 4, v);
        break;
    default:
        break;
    }
}

bool result_is_double(const op_desc &op) { return op.dest >= 2; }
u64 sign_bit(const op_desc &op) { return result_is_double(op) ? (1ull << 63) : 0x80000000ull; }
bool result_is_zero(const op_desc &op, u64 v) { return (v & ~sign_bit(op)) == 0; }
bool result_is_nan(const op_desc &op, u64 v) {
    return result_is_double(op) ? ((v >> 52) & 0x7FF) == 0x7FF && (v & 0xFFFFFFFFFFFFFull)
                                : ((v >> 23) & 0xFF) == 0xFF && (v & 0x7FFFFF);
}

// Results that this implementation pins where VFP hardware differs. Each
// rule rewrites the reference result into the pinned one when its case
// applies; the names say what is pinned.
struct pinned_rule {
    const char *name;
    // Answers true after changing the reference registers or flags to the pinned outcome, and
    // false with both untouched. The implementation's own result is passed as const, so a rule
    // cannot alter it.
    bool (*applies)(const vcase &c, const words &ours, u32 ours_fpscr, words &ref, u32 &ref_fpscr);
};

// The rules run in this order on one reference, and a later rule sees what an earlier one changed.
// Each should test narrowly for its case, since a rule that accepts too much would hide a real
// difference.
const pinned_rule pinned_rules[] = {
    {"flush-to-zero gives +0 (inputs and results), whatever sign follows from it",
        [](const vcase &c, const words &ours, u32, words &ref, u32 &) {
            const op_desc &op = *c.op;
            if (!(c.fpscr & FZ) || op.dest == 0) {
                return false;
            }
            const u64 a = result_of(op, ours), b = result_of(op, ref);
            // The two results must differ in the sign and in nothing else; equal results end here
            // as well.
            if ((a ^ b) != sign_bit(op)) {
                return false;
            }
            // A flushed zero, or the infinity of a division by a flushed zero.
            const bool zeros = result_is_zero(op, a) && result_is_zero(op, b);
            const u64 infinity = result_is_double(op) ? 0x7FF0000000000000ull : 0x7F800000ull;
            // 1 / 0x80000001 under FZ is an example: the denormal counts as +0 here and gives plus
            // infinity, while a divisor flushed to -0 gives minus infinity.
            const bool divided_by_flushed =
                op.id == o_div && (a & ~sign_bit(op)) == infinity && is_denormal(c, operand(c, 'm'));
            if (!zeros && !divided_by_flushed) {
                return false;
            }
            set_result(op, ref, a);
            return true;
        }},
    {"single fsub negates a NaN subtrahend other than 0x7FC00000; double fsub negates every NaN",
        [](const vcase &c, const words &ours, u32, words &ref, u32 &) {
            const op_desc &op = *c.op;
            if (op.id != o_sub) {
                return false;
            }
            const u64 a = result_of(op, ours), b = result_of(op, ref);
            // Taking 0xFFC00000 from 1 gives 0x7FC00000 here, since the subtrahend is negated
            // first, against 0xFFC00000 when the NaN is passed on unchanged. The XOR of the two is
            // exactly the sign bit.
            if (a == b || !result_is_nan(op, a) || (a ^ b) != sign_bit(op)) {
                return false;
            }
            set_result(op, ref, a);
            return true;
        }},
    {"ftosi saturates with IOC from -2^31 on, -2^31 itself included",
        [](const vcase &c, const words &ours, u32, words &ref, u32 &ref_fpscr) {
            const u64 m = operand(c, 'm');
            // Negative floats grow as unsigned bit patterns with their magnitude. The range from
            // the pattern of -2^31 up to, but without, minus infinity therefore holds the finite
            // values at or below -2^31.
            const bool at_limit = c.op->dbl ? (m >= d2u(-2147483648.0) && m < 0xFFF0000000000000ull)
                                            : (m >= 0xCF000000 && m < 0xFF800000);
            // Both sides must already agree on 0x80000000 and differ over IOC. The rewrite then
            // adds IOC and removes IXC, unless IXC was set before the instruction, because
            // cumulative flags are not cleared.
            if ((c.op->id != o_tosi && c.op->id != o_tosiz) || !at_limit || (ref_fpscr & FPSCR_IOC) ||
                ours[2] != 0x80000000 || ref[2] != 0x80000000) {
                return false;
            }
            // Saturation reports IOC in place of the rounding's IXC.
            ref_fpscr = (ref_fpscr | FPSCR_IOC) & ~(FPSCR_IXC & ~c.fpscr);
            return true;
        }},
    {"a denormal converted to an integer raises IDC without FZ too",
        [](const vcase &c, const words &, u32, words &, u32 &ref_fpscr) {
            const u32 id = c.op->id;
            // Under FZ the rule steps aside, as it does when the reference has IDC already.
            if (id < o_toui || (c.fpscr & FZ) || !is_denormal(c, operand(c, 'm')) || (ref_fpscr & FPSCR_IDC)) {
                return false;
            }
            ref_fpscr |= FPSCR_IDC;
            return true;
        }},
    {"fcvtd and fcvts keep a signalling NaN's quiet bit and ignore default-NaN mode",
        [](const vcase &c, const words &ours, u32, words &ref, u32 &) {
            const op_desc &op = *c.op;
            if (op.id != o_cvt) {
                return false;
            }
            const u64 m = operand(c, 'm');
            u64 pinned;
            if (!op.dbl) {
                if (((m >> 23) & 0xFF) != 0xFF || !(m & 0x7FFFFF)) {
                    return false;
                }
                // Keeps the sign, sets the exponent to all ones and moves the fraction up 29 bits
                // without setting the quiet bit: 0x7F800001 becomes 0x7FF0000020000000.
                pinned = ((m & 0x80000000ull) << 32) | 0x7FF0000000000000ull | ((m & 0x7FFFFFull) << 29);
            } else {
                if (((m >> 52) & 0x7FF) != 0x7FF || !(m & 0xFFFFFFFFFFFFFull)) {
                    return false;
                }
                // The reverse drops the low 29 fraction bits. 0xFFF0000012345678 has nothing above
                // them, so the pinned result is 0xFF800000, an infinity.
                pinned = ((m >> 32) & 0x80000000ull) | 0x7F800000ull | ((m >> 29) & 0x7FFFFFull);
            }
            // The rewrite needs the implementation to give exactly the pinned bits; any other NaN
            // result stays a failure.
            if (result_of(op, ref) == pinned || result_of(op, ours) != pinned) {
                return false;
            }
            set_result(op, ref, pinned);
            return true;
        }},
    {"square root flushes a denormal without IDC",
        [](const vcase &c, const words &, u32, words &, u32 &ref_fpscr) {
            if (c.op->id != o_sqrt || !(c.fpscr & FZ) || !is_denormal(c, operand(c, 'm')) || !(ref_fpscr & FPSCR_IDC)) {
                return false;
            }
            // Only the flag is rewritten. If the root itself differs, the comparison still fails.
            ref_fpscr &= ~FPSCR_IDC;
            return true;
        }},
    {"fdiv of zero by zero answers IOC alone",
        [](const vcase &c, const words &, u32, words &, u32 &ref_fpscr) {
            // The denormal operand is what made the reference add IDC. The smallest denormal
            // divided by zero under FZ is such a case: it becomes 0 / 0 and answers IOC here.
            if (c.op->id != o_div || !(c.fpscr & FZ) || !any_denormal_operand(c) || !(ref_fpscr & FPSCR_IOC) ||
                !(ref_fpscr & FPSCR_IDC)) {
                return false;
            }
            ref_fpscr &= ~FPSCR_IDC;
            return true;
        }},
    {"a result (or mac product) rounded up to the smallest normal is tiny only when exactly there",
        [](const vcase &c, const words &ours, u32 ours_fpscr, words &ref, u32 &ref_fpscr) {
            const op_desc &op = *c.op;
            if (op.dest == 0 || (ours_fpscr & FPSCR_UFC) || !(ref_fpscr & FPSCR_UFC)) {
                return false;
            }
            // The sign is removed so that one comparison with the smallest normal serves positive
            // and negative results.
            const u64 v = result_of(op, ours) & ~sign_bit(op);
            const u64 min_normal = result_is_double(op) ? 0x0010000000000000ull : 0x00800000ull;
            // The same holds for the rounded product of a multiply-accumulate.
            bool product_there = false;
            if (!op.dbl && op.id >= o_mac && op.id <= o_nmsc) {
                // Two 24-bit significands multiply into at most 48 bits, so the double holds the
                // product exactly and shows where it lay before rounding.
                const double p = std::fabs(static_cast<double>(std::bit_cast<float>(static_cast<u32>(operand(c, 'n')))) *
                                           static_cast<double>(std::bit_cast<float>(static_cast<u32>(operand(c, 'm')))));
                // True between the largest denormal single, 2^-126 - 2^-149, and the smallest
                // normal one, 2^-126, with both ends left out. Such a product can round up to the
                // smallest normal.
                product_there = p < 0x1p-126 && p > 0x1p-126 - 0x1p-149;
            }
            // The results themselves must agree, so the rule can excuse a difference in the UFC
            // flag and no difference in value.
            if ((v != min_normal && !product_there) || result_of(op, ref) != result_of(op, ours)) {
                return false;
            }
            ref_fpscr &= ~FPSCR_UFC;
            return true;
        }},
};

// Totals for one test. `pinned` counts the cases settled by each rule under its name, and the
// length of `failures` is the true number of failures even though many of its entries may be
// empty.
struct diff_stats {
    u64 compared = 0;
    u64 refused = 0;
    std::map<std::string, u64> pinned;
    std::vector<std::string> failures;
};

std::string show(const words &w, u32 fpscr) {
    return fmt::format("S2={:08x} D1={:016x} D4={:016x} fpscr={:08x}", w[2], get_d(w, 1), get_d(w, 4), fpscr);
}

// Runs a case on both sides and sorts the outcome. Exact agreement ends it at once; otherwise the
// reference is first rerun in another mode where that gives the pinned answer, and then passed
// through the rules. The case fails if registers or FPSCR still differ after that. `rerun` must
// execute the same instruction on the reference with the registers and FPSCR it is given.
void compare_case(reference_vfp &ref, const vcase &c, diff_stats &stats,
    const std::function<bool(const vcase &, words &, u32 &)> &rerun) {
    words ours = c.w;
    const u32 ours_fpscr = run(ours, c.op->inst, c.fpscr, true);
    words theirs = c.w;
    u32 theirs_fpscr = c.fpscr;
    // A refusal is counted and not compared; `finish` then fails the test if there was one.
    if (!ref.run(theirs, theirs_fpscr, c.op->inst)) {
        stats.refused++;
        return;
    }
    stats.compared++;
    if (ours == theirs && ours_fpscr == theirs_fpscr) {
        return;
    }
    // Compares take their operands as stored: the reference without FZ says
    // what that gives.
    std::vector<std::string> used;
    if ((c.op->arity == 4 || c.op->arity == 5) && (c.fpscr & FZ) && any_denormal_operand(c)) {
        words again = c.w;
        u32 again_fpscr = c.fpscr & ~FZ;
        if (rerun(c, again, again_fpscr)) {
            theirs = again;
            // The rerun had FZ switched off, so the bit is put back before the FPSCRs are
            // compared.
            theirs_fpscr = again_fpscr | FZ;
            used.push_back("compares take their operands unflushed under FZ");
        }
    }
    // fnmul negates before rounding: in a directed mode that is the
    // reference's product rounded the other way.
    const u32 rmode = c.fpscr & FPSCR_RMODE_MASK;
    // Rounding -x up equals rounding x down and negating it. With RP here the reference is
    // therefore rerun in RM, and the original mode is then restored in its FPSCR. Nearest and
    // toward zero are symmetric and need no rerun.
    if (c.op->id == o_nmul && (rmode == RP || rmode == RM)) {
        words again = c.w;
        u32 again_fpscr = (c.fpscr & ~FPSCR_RMODE_MASK) | (rmode == RP ? RM : RP);
        if (rerun(c, again, again_fpscr)) {
            theirs = again;
            theirs_fpscr = (again_fpscr & ~FPSCR_RMODE_MASK) | rmode;
            used.push_back("fnmul inverts the sign before rounding");
        }
    }
    for (const pinned_rule &rule : pinned_rules) {
        // Stops as soon as both sides agree, so rules that were not needed are neither applied nor
        // counted.
        if (ours == theirs && ours_fpscr == theirs_fpscr) {
            break;
        }
        if (rule.applies(c, ours, ours_fpscr, theirs, theirs_fpscr)) {
            used.push_back(rule.name);
        }
    }
    // The names are counted only when the rewrites explained the whole difference. A case that is
    // still wrong goes to the failures and leaves the pinned counts alone.
    if (ours == theirs && ours_fpscr == theirs_fpscr) {
        for (const auto &u : used) {
            stats.pinned[u]++;
        }
        return;
    }
    if (stats.failures.size() < 30) {
        std::string differ;
        for (unsigned i = 0; i < 64; i++) {
            if (ours[i] != theirs[i]) {
                differ += fmt::format(" w{}: {:08x} (was {:08x}) vs {:08x}", i, ours[i], c.w[i], theirs[i]);
            }
        }
        stats.failures.push_back(fmt::format("{} {} inst {:08x} fpscr {:08x} d={:x} n={:x} m={:x}:\n  ours   {}\n  theirs {}\n {}",
            c.op->dbl ? "double" : "single", c.op->name, c.op->inst, c.fpscr, operand(c, 'd'), operand(c, 'n'),
            operand(c, 'm'), show(ours, ours_fpscr), show(theirs, theirs_fpscr), differ));
    } else {
        // After 30 described failures an empty entry keeps the count right without building more
        // text.
        stats.failures.push_back("");
    }
}

// The writing counterpart of `operand`; both must name the same registers, or a case would be
// judged by values the instruction never read.
void set_operand(vcase &c, char which, u64 v) {
    if (!c.op->dbl) {
        c.w[which == 'd' ? 2 : which == 'n' ? 4 : 6] = static_cast<u32>(v);
    } else if (which == 'm' && c.op->int_source) {
        c.w[6] = static_cast<u32>(v);
    } else {
        put_d(c.w, which == 'd' ? 1 : which == 'n' ? 2 : 3, v);
    }
}

class DyncomVfpReference : public ::testing::Test {
protected:
    void SetUp() override {
        ops_ = all_ops();
        // Reruns go through the same Unicorn instance, where the instruction already has its slot.
        rerun_ = [this](const vcase &c, words &w, u32 &fpscr) { return ref_.run(w, fpscr, c.op->inst); };
    }

    // Prints the totals and the use of each pinned rule, then fails the test for any difference or
    // refusal. Empty entries give no message of their own but do count in the size check.
    void finish(const diff_stats &stats) {
        std::printf("compared %llu, refused by the reference %llu\n", static_cast<unsigned long long>(stats.compared),
            static_cast<unsigned long long>(stats.refused));
        for (const auto &[name, count] : stats.pinned) {
            std::printf("  pinned (%s): %llu\n", name.c_str(), static_cast<unsigned long long>(count));
        }
        for (const auto &f : stats.failures) {
            if (!f.empty()) {
                ADD_FAILURE() << f;
            }
        }
        EXPECT_EQ(stats.failures.size(), 0u);
        EXPECT_EQ(stats.refused, 0u);
    }

    // Picks the edge list that fits the operation's source and adds `randoms` random patterns of
    // the same width. Integer sources come first, because they are 32 bits wide even for a double
    // operation.
    std::vector<u64> values_for(const op_desc &op, std::mt19937_64 &rng, int randoms) {
        std::vector<u64> v;
        if (op.int_source) {
            v.assign(std::begin(integer_values), std::end(integer_values));
            for (int i = 0; i < randoms; i++) {
                v.push_back(static_cast<u32>(rng()));
            }
        } else if (op.dbl) {
            v.assign(std::begin(double_values), std::end(double_values));
            for (int i = 0; i < randoms; i++) {
                v.push_back(rng());
            }
        } else {
            v.assign(std::begin(single_values), std::end(single_values));
            for (int i = 0; i < randoms; i++) {
                v.push_back(static_cast<u32>(rng()));
            }
        }
        return v;
    }

    // Cases keep pointers into this vector, so it must not grow or shrink once `SetUp` has filled
    // it.
    std::vector<op_desc> ops_;
    reference_vfp ref_;
    std::function<bool(const vcase &, words &, u32 &)> rerun_;
};

// The first four entries are the plain rounding modes. The vector test picks from those by index,
// so they have to stay in front.
const u32 all_modes[] = {RN, RP, RM, RZ, RN | FZ, RP | FZ, RM | FZ, RZ | FZ, RN | DN, RP | DN, RM | DN, RZ | DN,
    RN | FZ | DN, RP | FZ | DN, RM | FZ | DN, RZ | FZ | DN};

// Every operation over the edge values and some random ones, in all
// rounding modes with FZ and DN on and off.
TEST_F(DyncomVfpReference, EdgeValuesInEveryMode) {
    std::mt19937_64 rng(7);
    diff_stats stats;
    for (const op_desc &op : ops_) {
        const std::vector<u64> values = values_for(op, rng, 6);
        const std::vector<u64> accumulators =
            op.dbl ? std::vector<u64>{0, 0x8000000000000000, d2u(1.0), 0xFFF0000000000000, 0x7FF8000000000000,
                         0x7FF0000000000001, 1, 0x7FEFFFFFFFFFFFFF}
                   : std::vector<u64>{0, 0x80000000, 0x3F800000, 0xFF800000, 0x7FC00000, 0x7F800001, 1, 0x7F7FFFFF};
        for (const u32 mode : all_modes) {
            // One case is reused for the whole mode. `compare_case` works on copies, so registers
            // that are not operands stay zero throughout.
            vcase c{&op, {}, mode};
            switch (op.arity) {
            case 1:
            case 5:
                for (const u64 m : values) {
                    // A compare with zero reads its one operand from the destination field, hence
                    // d and not m.
                    set_operand(c, op.arity == 1 ? 'm' : 'd', m);
                    compare_case(ref_, c, stats, rerun_);
                }
                break;
            case 2:
            case 4:
                for (const u64 n : values) {
                    for (const u64 m : values) {
                        set_operand(c, op.arity == 2 ? 'n' : 'd', n);
                        set_operand(c, 'm', m);
                        compare_case(ref_, c, stats, rerun_);
                    }
                }
                break;
            case 3:
                // Every pair with one accumulator per pair, picked in turn.
                for (size_t i = 0; i < values.size(); i++) {
                    for (size_t j = 0; j < values.size(); j++) {
                        set_operand(c, 'n', values[i]);
                        set_operand(c, 'm', values[j]);
                        // For a fixed `i`, eight successive values of `j` go through all eight
                        // accumulators, and the factor 7 shifts the starting point with `i`. In
                        // nearest mode the pair (1, 0) takes entry 7 and (1, 1) entry 0.
                        set_operand(c, 'd', accumulators[(i * 7 + j + mode) % accumulators.size()]);
                        compare_case(ref_, c, stats, rerun_);
                    }
                }
                break;
            }
        }
    }
    finish(stats);
}

// Random operands with random modes, and with IXC already set so that the
// host shortcuts take part.
TEST_F(DyncomVfpReference, RandomOperands) {
    std::mt19937_64 rng(11);
    diff_stats stats;
    // Draws any bits or an edge value one time in four each, and an ordinary magnitude otherwise.
    // Purely random patterns would have exponents too far apart for most sums to depend on both
    // operands.
    auto pick = [&](const op_desc &op) -> u64 {
        const u64 r = rng();
        switch (r % 4) {
        case 0: // anything
            return op.dbl && !op.int_source ? rng() : static_cast<u32>(rng());
        case 1: // an edge value
            if (op.int_source) {
                return integer_values[rng() % std::size(integer_values)];
            }
            return op.dbl ? double_values[rng() % std::size(double_values)] : single_values[rng() % std::size(single_values)];
        default: // ordinary magnitudes
            if (op.int_source) {
                // The random shift spreads the integers over all widths, so small ones turn up as
                // well as those with more bits than a single can hold.
                return static_cast<u32>(rng()) >> (rng() % 32);
            }
            if (op.dbl) {
                // Exponents 900 to 1149 give magnitudes from 2^-123 to just under 2^127, which lie
                // within the normal range of a single when fcvts narrows them.
                return (rng() & 0x800FFFFFFFFFFFFFull) | ((900 + rng() % 250) << 52);
            }
            // Exponents 100 to 159 give magnitudes from 2^-27 to just under 2^33, so the integer
            // conversions meet fractions as well as values out of range.
            return (static_cast<u32>(rng()) & 0x807FFFFF) | static_cast<u32>((100 + rng() % 60) << 23);
        }
    };
    for (const op_desc &op : ops_) {
        for (int i = 0; i < 3000; i++) {
            vcase c{&op, {}, all_modes[rng() % 16] | ((rng() % 2) ? FPSCR_IXC : 0)};
            if (rng() % 4 == 0) {
                // IXC is already set, so tracking has nothing left to find out and the host may do
                // the arithmetic.
                c.fpscr = FPSCR_IXC; // plain modes: the host paths
            }
            // The other registers are filled too, so that a write to a wrong place changes a word
            // with a known random value. The operands are set afterwards and overwrite their own
            // words.
            for (auto &x : c.w) {
                x = static_cast<u32>(rng());
            }
            set_operand(c, 'd', pick(op));
            set_operand(c, 'n', pick(op));
            set_operand(c, 'm', pick(op));
            compare_case(ref_, c, stats, rerun_);
        }
    }
    finish(stats);
}

// Single-precision short vectors over random registers and lengths.
// Unicorn (QEMU 5.0) steps wrongly when a vector wraps round its bank or
// uses stride 2, and its double-precision vectors go astray, so only single
// vectors that stay inside their bank with stride 1 are compared; the other
// cases are in ShortVectorsIterateWithinTheirBank.
TEST_F(DyncomVfpReference, ShortVectors) {
    std::mt19937_64 rng(5);
    diff_stats stats;
    std::vector<op_desc> vector_ops;
    for (const op_desc &op : ops_) {
        // Keeps the single-precision operations that iterate with a single result; compares and
        // conversions are left out by the id limit.
        if (!op.dbl && op.arity <= 3 && op.dest != 3 && !op.int_source && op.id < o_cmp) {
            vector_ops.push_back(op);
        }
    }
    struct vector_case {
        // Held by value, since each case has its own register numbers. The cases are all built
        // before any is run, because the vector may move its elements while it grows.
        op_desc op;
        u32 len;
    };
    std::vector<vector_case> cases;
    for (int i = 0; i < 8000; i++) {
        op_desc op = vector_ops[rng() % vector_ops.size()];
        op.dest = 0; // all words are compared
        const unsigned bank = op.dbl ? 4 : 8;
        const u32 len = static_cast<u32>(rng() % bank);
        // A register whose run of len + 1 stays in its bank; bank 0 is scalar.
        auto reg = [&](bool vector_bank) {
            const unsigned first = vector_bank ? 1 + static_cast<unsigned>(rng() % 3) : static_cast<unsigned>(rng() % 4);
            // The offset goes up to bank - len - 1, so the last register is at most the bank's
            // last. With length field 5 the offset is 0 to 2, and 2 + 5 = 7 is still inside a bank
            // of eight.
            return first * bank + static_cast<unsigned>(rng() % (bank - len));
        };
        const bool ext = (op.inst & 0x00B00040) == 0x00B00040;
        // The Sn field of an extension operation holds its index.
        op.inst &= ~(0x0040F02Fu | (ext ? 0 : 0x000F0080u));
        // One destination in eight may come from any bank, the first included, where the operation
        // turns scalar. Sn is drawn from the vector banks, and Sm from any bank about half of the
        // time, which mixes scalar and vector second operands.
        const unsigned d = reg(rng() % 8 != 0), n = reg(true), m = reg(rng() % 2);
        if (op.dbl) {
            op.inst |= dreg_d(d) | dreg_m(m) | (ext ? 0 : dreg_n(n));
        } else {
            op.inst |= sreg_d(d) | sreg_m(m) | (ext ? 0 : sreg_n(n));
        }
        cases.push_back({op, len});
    }
    for (const vector_case &vc : cases) {
        // The FPSCR combines the length with a plain rounding mode and, one time in three, a set
        // IXC, which lets the host path run vectors too. FZ, DN and stride 2 stay off.
        vcase c{&vc.op, {}, (vc.len << FPSCR_LENGTH_BIT) | all_modes[rng() % 4] | ((rng() % 3 == 0) ? FPSCR_IXC : 0)};
        for (auto &x : c.w) {
            x = (rng() % 8 == 0) ? static_cast<u32>(rng())
                                 : ((static_cast<u32>(rng()) & 0x807FFFFF) | static_cast<u32>((110 + rng() % 30) << 23));
        }
        // `dest` is 0 in these cases, so the rules that examine a result stand aside and the 64
        // words have to match as they are.
        compare_case(ref_, c, stats, rerun_);
    }
    finish(stats);
}

// The reference also refuses what has no operation here.
TEST_F(DyncomVfpReference, NoOperationIsUndefinedThere) {
    // Samples both index spaces at both widths; each of these words is also among those that
    // `EncodingsWithoutOperation` expects to have no effect.
    for (const u32 inst : {single_base | arith_bits(9), double_base | arith_bits(12), single_base | ext_bits(5),
             double_base | ext_bits(20), single_base | ext_bits(29)}) {
        words w{};
        u32 fpscr = 0;
        EXPECT_FALSE(ref_.run(w, fpscr, inst)) << fmt::format("{:08x}", inst);
    }
}

} // namespace
