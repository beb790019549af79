// Every encoder against the GNU assembler: one source file with a line per
// case, assembled once; the words must match and objdump must read each word
// back as the same instruction.
#include <common/armemitter/armx_emitter.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <tuple>
#include <unistd.h>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;
using namespace tavrin::common::armgen;

namespace {

// Pairs each emitted instruction with its assembly text, lets the GNU assembler build all the
// texts as one source, and compares the words and then the disassembly. The build_ functions draw
// operands, call one encoder and return the text through table_builder::add, which stores a case
// with its group label, text and word. add accepts only emissions of one word, so case i stands at
// byte 4 * i of the assembled section, and the test relies on that index for both comparisons.
// normalise brings the test's spelling and that of objdump to one form. The random draws come from
// one seeded generator, so a case added in the middle changes the operands of those after it.
struct oracle_case {
    std::string member;
    std::string text;
    u32 word;
};

// Indexed by the condition code itself. Entry 14 is "always" and has an empty suffix, so it can be
// appended to a mnemonic like the others.
const char *const cond_names[15] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc", "hi", "ls", "ge", "lt", "gt", "le",
    ""};

// Holds the generator, the code buffer, the emitter and the growing table, and is passed by
// reference to each build function. The emitter keeps writing forward through the buffer, one word
// per accepted case.
class table_builder {
public:
    // The fixed seed makes a failure repeat from run to run. The distributions are left to the
    // standard library, so another library may draw other operands from the same seed.
    std::mt19937 rng{0x7A1B0C5u};
    // One mebibyte has room for 262144 one-word cases. It is sized once, because growing it would
    // move the memory the emitter points into.
    std::vector<u8> buffer = std::vector<u8>(1 << 20);
    // Declared after buffer, because members are initialised in declaration order and the emitter
    // takes the buffer's address.
    armx_emitter e{buffer.data()};
    std::vector<oracle_case> cases;
    // Emissions of a wrong length are noted here while the table is built, and the test reports
    // them together once all builders have run.
    std::vector<std::string> failures;

    table_builder() {
        // The optional instruction groups are switched on before the first case, since the table
        // includes divisions, NEON and fused multiply-adds.
        e.has_neon = e.has_vfpv3 = e.has_vfpv4 = e.has_idiva = e.has_armv7 = true;
    }

    // Both ends are included, so rnd(0, 3) has four outcomes.
    int rnd(int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(rng);
    }
    bool coin() {
        return rnd(0, 1) == 1;
    }
    // The default range stops at r12, which keeps sp, lr and pc out. Callers raise the upper end
    // to 14 where lr and sp are wanted too; none of them draws r15 here.
    arm_reg core(int lo = 0, int hi = 12) {
        return static_cast<arm_reg>(rnd(lo, hi));
    }
    // A random condition, made current; returns its suffix.
    std::string cond() {
        // Draws 0 to 16 and folds everything above 14 into 14, so the unconditional form comes up
        // three times in seventeen. The emitter keeps the condition until the next set_cc, which
        // is why callers draw it just before emitting. Where an instruction has no condition, the
        // callers ignore the returned suffix, and so check that the encoder ignores the setting.
        const int c = rnd(0, 16);
        const int cc = c > 14 ? 14 : c;
        e.set_cc(static_cast<cc_flags>(cc));
        return cond_names[cc];
    }
    arm_reg dreg(int lo = 0, int hi = 31) {
        return static_cast<arm_reg>(D0 + rnd(lo, hi));
    }
    arm_reg qreg(int lo = 0, int hi = 15) {
        return static_cast<arm_reg>(Q0 + rnd(lo, hi));
    }
    arm_reg sreg(int lo = 0, int hi = 31) {
        return static_cast<arm_reg>(S0 + rnd(lo, hi));
    }

    // Runs one emission that must write exactly one word.
    void add(const std::string &member, const std::function<std::string()> &emit) {
        // Each case starts unconditional, and the second set_cc below stops a condition chosen
        // inside emit from leaking into whatever is emitted next.
        e.set_cc(CC_AL);
        const u8 *before = e.get_code_pointer();
        const std::string text = emit();
        const u8 *after = e.get_code_pointer();
        e.set_cc(CC_AL);
        // A wrong length would push every later case off its 4 * i address. The case is therefore
        // left out of the table and the code pointer goes back, so the next case overwrites the
        // stray bytes.
        if (after - before != 4) {
            failures.push_back(fmt::format("{}: {} wrote {} bytes", member, text, after - before));
            e.set_code_pointer(const_cast<u8 *>(before));
            return;
        }
        u32 w;
        // Copied bytewise, which needs no alignment or aliasing assumption about the buffer.
        std::memcpy(&w, before, 4);
        cases.push_back({member, text, w});
    }

    std::size_t position() const {
        return cases.size() * 4;
    }
    // The host address of the next instruction. Branch cases add their distance to it, so the
    // emitter sees an absolute target while the text states only the distance.
    u8 *here() {
        return e.get_writeable_code_ptr();
    }
};

// Reads the bank from the position in arm_reg: core registers from 0, S from 16, D from 48 and Q
// from 80. So 17 prints as s1 and 65 as d17. Names such as r13 are numeric, to match objdump's raw
// register names.
std::string rn(arm_reg r) {
    const int v = static_cast<int>(r);
    if (v < 16) {
        return fmt::format("r{}", v);
    }
    if (v < 48) {
        return fmt::format("s{}", v - 16);
    }
    if (v < 80) {
        return fmt::format("d{}", v - 48);
    }
    return fmt::format("q{}", v - 80);
}

u32 size_flag(int i) {
    return 1u << i; // 0 I_8, 1 I_16, 2 I_32, 3 I_64
}
// The builders carry element sizes as an index from 0 to 3: 8 << i gives the bits for the text,
// while size_flag gives the flag for the emitter.
int size_bits(int i) {
    return 8 << i;
}
// The type suffix of a signed or unsigned element: su(1, true) is "u16".
std::string su(int i, bool u) {
    return fmt::format("{}{}", u ? "u" : "s", size_bits(i));
}

// Lists the registers one by one in rising order, without ranges: 0x4030 gives "{r4, r5, r14}".
// The order of the encoder's arguments does not matter, as the instruction holds only a mask.
std::string core_list(u16 mask) {
    std::string s = "{";
    bool first = true;
    for (int i = 0; i < 16; i++) {
        if (mask & (1 << i)) {
            s += fmt::format("{}r{}", first ? "" : ", ", i);
            first = false;
        }
    }
    return s + "}";
}

// A run of registers as first and last: ('d', 17, 3) gives "{d17-d19}", and a count of 1 gives the
// bare register, since a range needs two ends. count must be at least 1.
std::string vlist(char bank, int first, int count) {
    if (count == 1) {
        return fmt::format("{{{}{}}}", bank, first);
    }
    return fmt::format("{{{}{}-{}{}}}", bank, first, bank, first + count - 1);
}

// Expands the 8-bit VFP immediate to single precision. Bit 7 is the sign, bit 6 fills five
// exponent bits and goes inverted into bit 30, and the low six bits land at bit 19. For 0x70 that
// is 0x3E000000 | 0x01800000 = 0x3F800000, or 1.0; for 0 it is 0x40000000, or 2.0.
float vfp_imm_value(u32 imm8) {
    const u32 b6 = (imm8 >> 6) & 1;
    const u32 bits = ((imm8 >> 7) << 31) | ((b6 ^ 1) << 30) | (b6 ? 0x3E000000u : 0) | ((imm8 & 0x3F) << 19);
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

std::string fmt_float(float f) {
    // Nine significant digits are enough to give back any single-precision value exactly.
    std::string s = fmt::format("{:.9g}", f);
    if (s.find_first_of(".e") == std::string::npos) {
        s += ".0"; // the assembler reads "#1" as an integer
    }
    return s;
}

void build_core(table_builder &t) {
    // The order must match the rows of dp_fns, because index i picks both the mnemonic and the
    // encoder.
    const char *dp[] = {"and", "eor", "sub", "rsb", "add", "adc", "sbc", "rsc", "orr", "bic"};
    using three = void (armx_emitter::*)(arm_reg, arm_reg, operand2);
    // Column 0 is the plain form and column 1 the one that sets flags. The member pointer type
    // selects the right function where a name is overloaded.
    const three dp_fns[10][2] = {{&armx_emitter::AND, &armx_emitter::ANDS}, {&armx_emitter::EOR, &armx_emitter::EORS},
        {&armx_emitter::SUB, &armx_emitter::SUBS}, {&armx_emitter::RSB, &armx_emitter::RSBS},
        {&armx_emitter::ADD, &armx_emitter::ADDS}, {&armx_emitter::ADC, &armx_emitter::ADCS},
        {&armx_emitter::SBC, &armx_emitter::SBCS}, {&armx_emitter::RSC, &armx_emitter::RSCS},
        {&armx_emitter::ORR, &armx_emitter::ORRS}, {&armx_emitter::BIC, &armx_emitter::BICS}};
    const char *shifts[] = {"lsl", "lsr", "asr", "ror"};

    // Second operands of each kind, with their text.
    auto random_op2 = [&t, &shifts](operand2 &op) -> std::string {
        // Fills op and returns the matching text in one step, so the two cannot drift apart. The
        // four kinds are immediate, plain register, register shifted by a constant and register
        // shifted by a register.
        switch (t.rnd(0, 3)) {
        case 0: {
            const int imm = t.rnd(0, 255), rot = t.rnd(0, 15);
            op = operand2(static_cast<u8>(imm), static_cast<u8>(rot));
            // The rotation is written out because one value can have several encodings. "#4, 30"
            // is 4 rotated right by 30, or 16, which also fits unrotated; naming the rotation
            // makes the assembler use the same fields as the emitter.
            return fmt::format("#{}, {}", imm, rot * 2);
        }
        case 1: {
            const arm_reg r = t.core(0, 14);
            op = operand2(r);
            return rn(r);
        }
        case 2: {
            const arm_reg r = t.core(0, 14);
            const int s = t.rnd(0, 3);
            // LSR and ASR reach 32, which the instruction stores as 0. LSL and ROR stop at 31, and
            // amount 0 is left out because for ROR that field value means RRX.
            const int amount = t.rnd(1, s == 0 || s == 3 ? 31 : 32);
            op = operand2(r, static_cast<shift_op>(s), static_cast<u8>(amount));
            return fmt::format("{}, {} #{}", rn(r), shifts[s], amount);
        }
        default: {
            // r15 is outside the range: the architecture does not allow it as an operand of a
            // register-controlled shift.
            const arm_reg r = t.core(0, 14), s_reg = t.core(0, 14);
            const int s = t.rnd(0, 3);
            op = operand2(r, static_cast<shift_op>(s), s_reg);
            return fmt::format("{}, {} {}", rn(r), shifts[s], rn(s_reg));
        }
        }
    };

    for (int i = 0; i < 10; i++) {
        for (int s = 0; s < 2; s++) {
            for (int n = 0; n < 6; n++) {
                // i and s are copied and the rest is captured by reference, which is sound since
                // add runs the function before it returns.
                t.add(dp[i], [&, i, s] {
                    operand2 op;
                    const std::string ops = random_op2(op);
                    // Draws sit in declarations, whose initialisers run from left to right. Inside
                    // a call's argument list the order would be up to the compiler, and the same
                    // seed could give other operands.
                    const arm_reg rd = t.core(0, 14), rnr = t.core(0, 14);
                    const std::string c = t.cond();
                    (t.e.*dp_fns[i][s])(rd, rnr, op);
                    return fmt::format("{}{}{} {}, {}, {}", dp[i], s ? "s" : "", c, rn(rd), rn(rnr), ops);
                });
            }
        }
    }
    using two = void (armx_emitter::*)(arm_reg, operand2);
    // Two-operand group. A name may end in the flag-setting "s"; the text builder below splits it
    // off, because the condition has to follow it.
    const struct {
        const char *name;
        two fn;
    } moves[] = {{"mov", &armx_emitter::MOV}, {"movs", &armx_emitter::MOVS}, {"mvn", &armx_emitter::MVN},
        {"mvns", &armx_emitter::MVNS}, {"tst", &armx_emitter::TST}, {"teq", &armx_emitter::TEQ},
        {"cmp", &armx_emitter::CMP}, {"cmn", &armx_emitter::CMN}};
    for (const auto &m : moves) {
        for (int n = 0; n < 8; n++) {
            t.add(m.name, [&] {
                operand2 op;
                const std::string ops = random_op2(op);
                // r0 is left out, so no plain mov in this group can be "mov r0, r0", a word
                // objdump prints as nop.
                const arm_reg rd = t.core(1, 14);
                const std::string c = t.cond();
                (t.e.*m.fn)(rd, op);
                const std::string name = m.name;
                // The base mnemonic is three letters and anything after it is the suffix: "movs"
                // with condition ne becomes "movsne", the order of unified syntax.
                const std::string base = name.substr(0, 3), sfx = name.substr(3);
                return fmt::format("{}{}{} {}, {}", base, sfx, c, rn(rd), ops);
            });
        }
    }
    for (int n = 0; n < 6; n++) {
        t.add("MOVW", [&] {
            const arm_reg rd = t.core(0, 14);
            const u32 v = static_cast<u32>(t.rnd(0, 0xFFFF));
            const std::string c = t.cond();
            t.e.MOVW(rd, v);
            return fmt::format("movw{} {}, #{}", c, rn(rd), v);
        });
        t.add("MOVT", [&] {
            const arm_reg rd = t.core(0, 14);
            // The upper end is the largest int that rnd can take, so bit 31 stays clear in this
            // case.
            const u32 v = static_cast<u32>(t.rnd(0, 0x7FFFFFFF));
            const bool top = t.coin();
            const std::string c = t.cond();
            // With top set, the encoder receives the full constant and uses its upper half, for
            // example 0x5000 of 0x50001234. Otherwise the half is passed as it is, so it is cut to
            // 16 bits first.
            t.e.MOVT(rd, top ? v : (v & 0xFFFF), top);
            return fmt::format("movt{} {}, #{}", c, rn(rd), top ? v >> 16 : v & 0xFFFF);
        });
    }

    // Fixed words and branches
    t.add("NOP", [&] {
        const std::string c = t.cond();
        t.e.NOP(1);
        // The emitter's NOP is the old register move, not the architectural hint, so it carries a
        // condition like any other mov.
        return fmt::format("mov{} r0, r0", c);
    });
    t.add("SETEND", [&] {
        // The suffix is dropped on purpose. setend has no condition field, and the word must come
        // out the same whatever condition is current.
        t.cond();
        t.e.SETEND(true);
        return std::string("setend be");
    });
    t.add("SETEND", [&] {
        t.cond();
        t.e.SETEND(false);
        return std::string("setend le");
    });
    for (int n = 0; n < 3; n++) {
        t.add("BKPT", [&] {
            const u32 v = static_cast<u32>(t.rnd(0, 0xFFFF));
            t.e.BKPT(static_cast<u16>(v));
            return fmt::format("bkpt 0x{:x}", v);
        });
        t.add("YIELD", [&] {
            const std::string c = t.cond();
            t.e.YIELD();
            return fmt::format("yield{}", c);
        });
        t.add("B(reg)", [&] {
            const arm_reg r = t.core(0, 14);
            const std::string c = t.cond();
            t.e.B(r);
            // A branch to a register is bx, and the linking one below is blx, so both can switch
            // instruction set by bit 0 of the target.
            return fmt::format("bx{} {}", c, rn(r));
        });
        t.add("BL(reg)", [&] {
            const arm_reg r = t.core(0, 14);
            const std::string c = t.cond();
            t.e.BL(r);
            return fmt::format("blx{} {}", c, rn(r));
        });
        t.add("B(addr)", [&] {
            // A distance in whole words, up to 16384 bytes either way. The text writes it relative
            // to the instruction, as in ".+64", so it is true both in the host buffer and in the
            // assembled section.
            const int d = t.rnd(-0x1000, 0x1000) * 4;
            const std::string c = t.cond();
            t.e.B(t.here() + d);
            return fmt::format("b{} .{:+}", c, d);
        });
        t.add("BL(addr)", [&] {
            const int d = t.rnd(-0x1000, 0x1000) * 4;
            const std::string c = t.cond();
            t.e.BL(t.here() + d);
            return fmt::format("bl{} .{:+}", c, d);
        });
        t.add("B_CC(addr)", [&] {
            const int d = t.rnd(-0x1000, 0x1000) * 4;
            const int cc = t.rnd(0, 14);
            // A second, unrelated condition is made current. The word must carry the one passed as
            // an argument, and the text is built from that one.
            t.cond();
            t.e.B_CC(static_cast<cc_flags>(cc), t.here() + d);
            return fmt::format("b{} .{:+}", cond_names[cc], d);
        });
        t.add("B() fixup", [&] {
            const std::string c = t.cond();
            // The branch is first written without a target. Setting the target at once aims it at
            // the current code pointer, the next instruction, hence ".+4" in the text.
            const fixup_branch f = t.e.B();
            t.e.set_jump_target(f);
            return fmt::format("b{} .+4", c);
        });
        t.add("BL_CC() fixup", [&] {
            const int cc = t.rnd(0, 14);
            t.cond();
            const fixup_branch f = t.e.BL_CC(static_cast<cc_flags>(cc));
            t.e.set_jump_target(f);
            return fmt::format("bl{} .+4", cond_names[cc]);
        });
        t.add("B_CC() fixup", [&] {
            const int cc = t.rnd(0, 14);
            t.cond();
            const fixup_branch f = t.e.B_CC(static_cast<cc_flags>(cc));
            t.e.set_jump_target(f);
            return fmt::format("b{} .+4", cond_names[cc]);
        });
        t.add("BL() fixup", [&] {
            const std::string c = t.cond();
            const fixup_branch f = t.e.BL();
            t.e.set_jump_target(f);
            return fmt::format("bl{} .+4", c);
        });
        t.add("LDRLIT", [&] {
            const arm_reg r = t.core(0, 14);
            // A 12-bit distance from the pc value, passed as a magnitude with a separate
            // direction. It starts at 1 so that the minus sign has a number to act on.
            const u32 off = static_cast<u32>(t.rnd(1, 4095));
            const bool add = t.coin();
            const std::string c = t.cond();
            t.e.LDRLIT(r, off, add);
            return fmt::format("ldr{} {}, [r15, #{}{}]", c, rn(r), add ? "" : "-", off);
        });
    }
    for (int n = 0; n < 6; n++) {
        t.add("PUSH", [&] {
            // The three ranges do not overlap, so the registers are distinct without a retry. The
            // leading argument of PUSH counts the registers that follow, r14 included.
            const arm_reg a = t.core(0, 4), b = t.core(5, 9), c3 = t.core(10, 12);
            const std::string c = t.cond();
            t.e.PUSH(4, a, b, c3, R14);
            return fmt::format("stmdb{} r13!, {}", c, core_list(static_cast<u16>((1 << a) | (1 << b) | (1 << c3) | 0x4000)));
        });
        t.add("POP", [&] {
            const arm_reg a = t.core(0, 4), b = t.core(5, 12);
            const std::string c = t.cond();
            t.e.POP(3, a, b, R15);
            // 0x8000 is the bit of r15. The text says ldm without a mode, which means increment
            // after, the mode of a pop.
            return fmt::format("ldm{} r13!, {}", c, core_list(static_cast<u16>((1 << a) | (1 << b) | 0x8000)));
        });
    }
}

void build_misc(table_builder &t) {
    const char *shifts[] = {"lsl", "lsr", "asr"};
    using imm_fn = void (armx_emitter::*)(arm_reg, arm_reg, operand2);
    using reg_fn = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg);
    // LSL and its relatives exist with a constant and with a register amount under one name. The
    // two pointer types tell the overloads apart, and the rows of both tables follow the order of
    // shifts.
    const imm_fn imm_fns[3][2] = {{&armx_emitter::LSL, &armx_emitter::LSLS}, {&armx_emitter::LSR, &armx_emitter::LSRS},
        {&armx_emitter::ASR, &armx_emitter::ASRS}};
    const reg_fn reg_fns[3][2] = {{&armx_emitter::LSL, &armx_emitter::LSLS}, {&armx_emitter::LSR, &armx_emitter::LSRS},
        {&armx_emitter::ASR, &armx_emitter::ASRS}};
    for (int k = 0; k < 3; k++) {
        for (int s = 0; s < 2; s++) {
            for (int n = 0; n < 3; n++) {
                t.add(shifts[k], [&, k, s] {
                    const arm_reg rd = t.core(0, 14), rm = t.core(0, 14);
                    // LSL ends at 31, the other two at 32. An amount of 0 is not drawn, because
                    // the encoders read it in a special way; the edge list has LSR by 0 coming out
                    // as #32.
                    const int amount = t.rnd(1, k == 0 ? 31 : 32);
                    const std::string c = t.cond();
                    (t.e.*imm_fns[k][s])(rd, rm, static_cast<u32>(amount));
                    return fmt::format("{}{}{} {}, {}, #{}", shifts[k], s ? "s" : "", c, rn(rd), rn(rm), amount);
                });
                t.add(shifts[k], [&, k, s] {
                    const arm_reg rd = t.core(), rm = t.core(), rs = t.core();
                    const std::string c = t.cond();
                    (t.e.*reg_fns[k][s])(rd, rm, rs);
                    return fmt::format("{}{}{} {}, {}, {}", shifts[k], s ? "s" : "", c, rn(rd), rn(rm), rn(rs));
                });
            }
        }
    }

    // Distinct registers, as the multiplies want them.
    auto distinct = [&t](int count) {
        // Draws again on a repeat, so count must not exceed the thirteen registers on offer. Four
        // is the highest request here.
        std::vector<arm_reg> regs;
        while (static_cast<int>(regs.size()) < count) {
            const arm_reg r = t.core(0, 12);
            if (std::find(regs.begin(), regs.end(), r) == regs.end()) {
                regs.push_back(r);
            }
        }
        return regs;
    };

    for (int n = 0; n < 4; n++) {
        t.add("MUL", [&] {
            auto r = distinct(3);
            const bool s = t.coin();
            const std::string c = t.cond();
            if (s) {
                t.e.MULS(r[0], r[1], r[2]);
            } else {
                t.e.MUL(r[0], r[1], r[2]);
            }
            // The text has the last two registers exchanged: the encoder's second parameter ends
            // up in the field that the assembler writes last. MLA below keeps the written order.
            return fmt::format("mul{}{} {}, {}, {}", s ? "s" : "", c, rn(r[0]), rn(r[2]), rn(r[1]));
        });
        t.add("MLA", [&] {
            auto r = distinct(4);
            const bool s = t.coin();
            const std::string c = t.cond();
            if (s) {
                t.e.MLAS(r[0], r[1], r[2], r[3]);
            } else {
                t.e.MLA(r[0], r[1], r[2], r[3]);
            }
            return fmt::format("mla{}{} {}, {}, {}, {}", s ? "s" : "", c, rn(r[0]), rn(r[1]), rn(r[2]), rn(r[3]));
        });
        using long_fn = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg, arm_reg);
        // The names include the flag-setting "s" where it applies, so the condition can simply be
        // appended.
        const struct {
            const char *name;
            long_fn fn;
        } longs[] = {{"umull", &armx_emitter::UMULL}, {"umulls", &armx_emitter::UMULLS}, {"smull", &armx_emitter::SMULL},
            {"smulls", &armx_emitter::SMULLS}, {"umlal", &armx_emitter::UMLAL}, {"umlals", &armx_emitter::UMLALS},
            {"smlal", &armx_emitter::SMLAL}, {"smlals", &armx_emitter::SMLALS}};
        for (const auto &l : longs) {
            t.add(l.name, [&] {
                auto r = distinct(4);
                const std::string c = t.cond();
                (t.e.*l.fn)(r[0], r[1], r[2], r[3]);
                return fmt::format("{}{} {}, {}, {}, {}", l.name, c, rn(r[0]), rn(r[1]), rn(r[2]), rn(r[3]));
            });
        }
        t.add("write_4op_multiply", [&] {
            auto r = distinct(4);
            const std::string c = t.cond();
            // The generic writer is tested on its own with the opcode for umull. It takes the last
            // two registers in the opposite order to UMULL, and the text swaps them back.
            t.e.write_4op_multiply(0x8, r[0], r[1], r[2], r[3]);
            return fmt::format("umull{} {}, {}, {}, {}", c, rn(r[0]), rn(r[1]), rn(r[3]), rn(r[2]));
        });
        t.add("SMULxy", [&] {
            auto r = distinct(3);
            // Each flag picks the top or bottom halfword of one source, the first for r[1] and the
            // second for r[2]: true and false give "smultb".
            const bool nt = t.coin(), mt = t.coin();
            const std::string c = t.cond();
            t.e.SMULxy(r[0], r[1], r[2], nt, mt);
            return fmt::format("smul{}{}{} {}, {}, {}", nt ? "t" : "b", mt ? "t" : "b", c, rn(r[0]), rn(r[1]), rn(r[2]));
        });
        t.add("SMLAxy", [&] {
            auto r = distinct(4);
            const bool nt = t.coin(), mt = t.coin();
            const std::string c = t.cond();
            t.e.SMLAxy(r[0], r[1], r[2], r[3], nt, mt);
            return fmt::format("smla{}{}{} {}, {}, {}, {}", nt ? "t" : "b", mt ? "t" : "b", c, rn(r[0]), rn(r[1]),
                               rn(r[2]), rn(r[3]));
        });
        t.add("SMULWy", [&] {
            auto r = distinct(3);
            const bool mt = t.coin();
            const std::string c = t.cond();
            t.e.SMULWy(r[0], r[1], r[2], mt);
            return fmt::format("smulw{}{} {}, {}, {}", mt ? "t" : "b", c, rn(r[0]), rn(r[1]), rn(r[2]));
        });
        t.add("SMLAWy", [&] {
            auto r = distinct(4);
            const bool mt = t.coin();
            const std::string c = t.cond();
            t.e.SMLAWy(r[0], r[1], r[2], r[3], mt);
            return fmt::format("smlaw{}{} {}, {}, {}, {}", mt ? "t" : "b", c, rn(r[0]), rn(r[1]), rn(r[2]), rn(r[3]));
        });
        t.add("write_signed_multiply", [&] {
            auto r = distinct(4);
            const std::string c = t.cond();
            switch (t.rnd(0, 2)) {
            case 0:
                // A second argument of 15 marks the form without an accumulator, so smuad and
                // smmul have three operands. The smlsd case passes a real register there, which
                // can't be 15 as distinct stops at 12. In all three the sources are printed in
                // reverse.
                t.e.write_signed_multiply(0, 15, 0, r[0], r[1], r[2]);
                return fmt::format("smuad{} {}, {}, {}", c, rn(r[0]), rn(r[2]), rn(r[1]));
            case 1:
                t.e.write_signed_multiply(0, static_cast<u32>(r[3]), 2, r[0], r[1], r[2]);
                return fmt::format("smlsd{} {}, {}, {}, {}", c, rn(r[0]), rn(r[2]), rn(r[1]), rn(r[3]));
            default:
                t.e.write_signed_multiply(5, 15, 0, r[0], r[1], r[2]);
                return fmt::format("smmul{} {}, {}, {}", c, rn(r[0]), rn(r[2]), rn(r[1]));
            }
        });
        t.add("UDIV", [&] {
            auto r = distinct(3);
            const std::string c = t.cond();
            t.e.UDIV(r[0], r[1], r[2]);
            return fmt::format("udiv{} {}, {}, {}", c, rn(r[0]), rn(r[1]), rn(r[2]));
        });
        t.add("SDIV", [&] {
            auto r = distinct(3);
            const std::string c = t.cond();
            t.e.SDIV(r[0], r[1], r[2]);
            return fmt::format("sdiv{} {}, {}, {}", c, rn(r[0]), rn(r[1]), rn(r[2]));
        });
        using bf_fn = void (armx_emitter::*)(arm_reg, arm_reg, u8, u8);
        // Bit-field group with one signature: destination, source, lowest bit and width.
        const struct {
            const char *name;
            bf_fn fn;
        } bfs[] = {{"ubfx", &armx_emitter::UBFX}, {"sbfx", &armx_emitter::SBFX}, {"bfi", &armx_emitter::BFI}};
        for (const auto &b : bfs) {
            t.add(b.name, [&] {
                const arm_reg rd = t.core(), rnr = t.core();
                // The width is limited by the start, so the field ends at bit 31 at the latest;
                // from bit 31 only width 1 is left.
                const int lsb = t.rnd(0, 31), width = t.rnd(1, 32 - lsb);
                const std::string c = t.cond();
                (t.e.*b.fn)(rd, rnr, static_cast<u8>(lsb), static_cast<u8>(width));
                return fmt::format("{}{} {}, {}, #{}, #{}", b.name, c, rn(rd), rn(rnr), lsb, width);
            });
        }
        t.add("BFC", [&] {
            const arm_reg rd = t.core();
            const int lsb = t.rnd(0, 31), width = t.rnd(1, 32 - lsb);
            const std::string c = t.cond();
            t.e.BFC(rd, static_cast<u8>(lsb), static_cast<u8>(width));
            return fmt::format("bfc{} {}, #{}, #{}", c, rn(rd), lsb, width);
        });
        t.add("CLZ", [&] {
            const arm_reg rd = t.core(), rm = t.core();
            const std::string c = t.cond();
            t.e.CLZ(rd, rm);
            return fmt::format("clz{} {}, {}", c, rn(rd), rn(rm));
        });
        t.add("PLD", [&] {
            const arm_reg r = t.core();
            // Zero becomes 1, because the text prints a signed offset and a zero one would not be
            // shown in that form. The sign goes through the encoder as part of the number.
            int off = t.rnd(-4095, 4095);
            if (off == 0) {
                off = 1;
            }
            const bool w = t.coin();
            // Preload has no condition field, so the current condition must leave no trace in the
            // word.
            t.cond();
            t.e.PLD(r, off, w);
            return fmt::format("pld{} [{}, #{}]", w ? "w" : "", rn(r), off);
        });
        t.add("SEL", [&] {
            const arm_reg rd = t.core(), a = t.core(), b = t.core();
            const std::string c = t.cond();
            t.e.SEL(rd, a, b);
            return fmt::format("sel{} {}, {}, {}", c, rn(rd), rn(a), rn(b));
        });
        t.add("PKHBT", [&] {
            const arm_reg rd = t.core(), a = t.core(), b = t.core();
            // The left shift of pkhbt stops at 31, while the right shift of pkhtb below goes to
            // 32. Neither draws 0, so the shift is present in each text.
            const int s = t.rnd(1, 31);
            const std::string c = t.cond();
            t.e.PKHBT(rd, a, b, s);
            return fmt::format("pkhbt{} {}, {}, {}, lsl #{}", c, rn(rd), rn(a), rn(b), s);
        });
        t.add("PKHTB", [&] {
            const arm_reg rd = t.core(), a = t.core(), b = t.core();
            const int s = t.rnd(1, 32);
            const std::string c = t.cond();
            t.e.PKHTB(rd, a, b, s);
            return fmt::format("pkhtb{} {}, {}, {}, asr #{}", c, rn(rd), rn(a), rn(b), s);
        });
        using ext_fn = void (armx_emitter::*)(arm_reg, arm_reg, u8);
        const struct {
            const char *name;
            ext_fn fn;
        } exts[] = {{"uxtb", &armx_emitter::UXTB}, {"uxth", &armx_emitter::UXTH}, {"sxtb", &armx_emitter::SXTB},
            {"sxth", &armx_emitter::SXTH}};
        for (const auto &x : exts) {
            t.add(x.name, [&] {
                const arm_reg rd = t.core(), rm = t.core();
                // A rotation in bytes; the text shows it in bits. 0 has no "ror" part at all,
                // hence the two formats.
                const int rot = t.rnd(0, 3);
                const std::string c = t.cond();
                (t.e.*x.fn)(rd, rm, static_cast<u8>(rot));
                return rot ? fmt::format("{}{} {}, {}, ror #{}", x.name, c, rn(rd), rn(rm), rot * 8)
                           : fmt::format("{}{} {}, {}", x.name, c, rn(rd), rn(rm));
            });
        }
        using exta_fn = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg, u8);
        const struct {
            const char *name;
            exta_fn fn;
        } extas[] = {{"sxtah", &armx_emitter::SXTAH}, {"uxtah", &armx_emitter::UXTAH}, {"sxtab", &armx_emitter::SXTAB},
            {"uxtab", &armx_emitter::UXTAB}};
        for (const auto &x : extas) {
            t.add(x.name, [&] {
                const arm_reg rd = t.core(), rnr = t.core(0, 12), rm = t.core();
                // Starts at 1, so the text has its rotation every time. The accumulator stays
                // within r0 to r12, as 15 in that field would mean the form without addition.
                const int rot = t.rnd(1, 3);
                const std::string c = t.cond();
                (t.e.*x.fn)(rd, rnr, rm, static_cast<u8>(rot));
                return fmt::format("{}{} {}, {}, {}, ror #{}", x.name, c, rn(rd), rn(rnr), rn(rm), rot * 8);
            });
        }
        using two_fn = void (armx_emitter::*)(arm_reg, arm_reg);
        const struct {
            const char *name;
            two_fn fn;
        } revs[] = {{"rbit", &armx_emitter::RBIT}, {"rev", &armx_emitter::REV}, {"rev16", &armx_emitter::REV16}};
        for (const auto &x : revs) {
            t.add(x.name, [&] {
                const arm_reg rd = t.core(), rm = t.core();
                const std::string c = t.cond();
                (t.e.*x.fn)(rd, rm);
                return fmt::format("{}{} {}, {}", x.name, c, rn(rd), rn(rm));
            });
        }
        t.add("_MSR(imm)", [&] {
            // Kind 0 writes only the flags field, kind 1 only the status field and kind 2 both.
            // The two booleans and the field name all follow from it.
            const int kind = t.rnd(0, 2);
            const bool nzcvq = kind != 1, g = kind != 0;
            const char *field = kind == 0 ? "CPSR_f" : kind == 1 ? "CPSR_s" : "CPSR_fs";
            operand2 op;
            u32 v;
            do {
                // A byte at an even position from 0 to 24 fits an immediate; try_make_operand2
                // both confirms this and fills op for the call.
                v = static_cast<u32>(t.rnd(0, 255)) << (2 * t.rnd(0, 12));
            } while (!try_make_operand2(v, op));
            const std::string c = t.cond();
            t.e._MSR(nzcvq, g, op);
            return fmt::format("msr{} {}, #{}", c, field, v);
        });
        t.add("_MSR(reg)", [&] {
            const int kind = t.rnd(0, 2);
            const bool nzcvq = kind != 1, g = kind != 0;
            const char *field = kind == 0 ? "CPSR_f" : kind == 1 ? "CPSR_s" : "CPSR_fs";
            const arm_reg r = t.core();
            const std::string c = t.cond();
            t.e._MSR(nzcvq, g, r);
            return fmt::format("msr{} {}, {}", c, field, rn(r));
        });
        t.add("MRS", [&] {
            const arm_reg r = t.core();
            const std::string c = t.cond();
            t.e.MRS(r);
            return fmt::format("mrs{} {}, CPSR", c, rn(r));
        });
        t.add("LDREX", [&] {
            const arm_reg rt = t.core(), rnr = t.core();
            const std::string c = t.cond();
            t.e.LDREX(rt, rnr);
            return fmt::format("ldrex{} {}, [{}]", c, rn(rt), rn(rnr));
        });
        t.add("STREX", [&] {
            // The status register of strex must differ from the address and the value, so all
            // three are drawn distinct. The encoder takes the address second, and the text puts it
            // last in brackets.
            auto r = distinct(3);
            const std::string c = t.cond();
            t.e.STREX(r[0], r[1], r[2]);
            return fmt::format("strex{} {}, {}, [{}]", c, rn(r[0]), rn(r[2]), rn(r[1]));
        });
        t.add("DMB", [&] {
            // The barrier is unconditional; the text stays bare whatever is drawn here.
            t.cond();
            t.e.DMB();
            return std::string("dmb st");
        });
        t.add("SVC", [&] {
            // The comment field has 24 bits. The edge list adds a wider number, whose upper bits
            // are dropped.
            const u32 v = static_cast<u32>(t.rnd(0, 0xFFFFFF));
            const std::string c = t.cond();
            t.e.SVC(v);
            return fmt::format("svc{} 0x{:x}", c, v);
        });
        using q_fn = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg);
        const struct {
            const char *name;
            q_fn fn;
        } qs[] = {{"qadd", &armx_emitter::QADD}, {"qsub", &armx_emitter::QSUB}, {"qdadd", &armx_emitter::QDADD},
            {"qdsub", &armx_emitter::QDSUB}};
        for (const auto &x : qs) {
            t.add(x.name, [&] {
                const arm_reg rd = t.core(), rm = t.core(), rnr = t.core();
                const std::string c = t.cond();
                (t.e.*x.fn)(rd, rm, rnr);
                return fmt::format("{}{} {}, {}, {}", x.name, c, rn(rd), rn(rm), rn(rnr));
            });
        }
    }
}

void build_loadstore(table_builder &t) {
    // The position is also the row number that write_store_op expects. Rows 0 to 3 are word and
    // byte accesses; rows 4 to 7 are halfword and signed ones, whose addressing is narrower.
    const char *names[8] = {"str", "ldr", "strb", "ldrb", "strh", "ldrh", "ldrsb", "ldrsh"};
    const char *shifts[] = {"lsl", "lsr", "asr", "ror"};
    for (u32 row = 0; row < 8; row++) {
        for (int n = 0; n < 12; n++) {
            t.add(names[row], [&, row] {
                const arm_reg rt = t.core(0, 12);
                arm_reg rnr;
                // Draws again until the base differs from the data register, since write-back into
                // a register that is also transferred has no defined result. The base may be r13.
                do {
                    rnr = t.core(0, 13);
                } while (rnr == rt);
                const int form = t.rnd(0, 2); // offset, pre-indexed, post-indexed
                // Post-indexed is index off. Write-back is requested only for the pre-indexed
                // form, as post-indexing updates the base by its nature.
                const bool index = form != 2, wb = form == 1;
                // Shifted register offsets exist only for rows 0 to 3, so the other rows choose
                // between a constant and a plain register.
                const int kind = t.rnd(0, row < 4 ? 2 : 1);
                operand2 op;
                std::string off;
                bool add = true;
                if (kind == 0) {
                    // The halfword and signed rows have 8 bits for the offset, the others 12. The
                    // value starts at 1, because a negative zero has no text of its own.
                    int v = t.rnd(1, row < 4 ? 4095 : 255);
                    if (t.coin()) {
                        v = -v;
                    }
                    // A constant carries its direction in its own sign, so -8 is passed as
                    // 0xFFFFFFF8 while add stays true. For register offsets below, add alone
                    // decides the sign.
                    op = operand2(static_cast<u32>(v));
                    off = fmt::format("#{}", v);
                } else {
                    const arm_reg rm = t.core(0, 12);
                    add = t.coin();
                    if (kind == 1) {
                        op = operand2(rm);
                        off = fmt::format("{}{}", add ? "" : "-", rn(rm));
                    } else {
                        const int s = t.rnd(0, 3);
                        const int amount = t.rnd(1, s == 0 || s == 3 ? 31 : 32);
                        op = operand2(rm, static_cast<shift_op>(s), static_cast<u8>(amount));
                        off = fmt::format("{}{}, {} #{}", add ? "" : "-", rn(rm), shifts[s], amount);
                    }
                }
                const std::string c = t.cond();
                t.e.write_store_op(row, rt, rnr, op, add, index, wb);
                // With post-indexing the offset stands outside the brackets, and no exclamation
                // mark is written.
                if (!index) {
                    return fmt::format("{}{} {}, [{}], {}", names[row], c, rn(rt), rn(rnr), off);
                }
                return fmt::format("{}{} {}, [{}, {}]{}", names[row], c, rn(rt), rn(rnr), off, wb ? "!" : "");
            });
        }
    }
    using mem_fn = void (armx_emitter::*)(arm_reg, arm_reg, operand2, bool, bool, bool);
    // The named members in the order of names. The loop above tests the common writer, this one
    // that each member passes the right row to it.
    const mem_fn members[8] = {&armx_emitter::STR, &armx_emitter::LDR, &armx_emitter::STRB, &armx_emitter::LDRB,
        &armx_emitter::STRH, &armx_emitter::LDRH, &armx_emitter::LDRSB, &armx_emitter::LDRSH};
    for (u32 row = 0; row < 8; row++) {
        t.add(names[row], [&, row] {
            // The ranges do not overlap, so the base cannot equal the data register. 255 is the
            // limit that all eight rows share.
            const arm_reg rt = t.core(0, 6), rnr = t.core(7, 12);
            const int v = t.rnd(1, 255);
            const std::string c = t.cond();
            (t.e.*members[row])(rt, rnr, static_cast<u32>(v), true, true, false);
            return fmt::format("{}{} {}, [{}, #{}]", names[row], c, rn(rt), rn(rnr), v);
        });
    }

    auto mask_without = [&t](arm_reg base) {
        u16 m = 0;
        while (!m) {
            // Takes out the base, r13 and r15 and tries again if nothing is left, since an empty
            // list is not a valid transfer. Without the base in the list, write-back is well
            // defined.
            m = static_cast<u16>(t.rnd(1, 0xFFFF) & ~(1 << base) & ~(1 << 13) & ~(1 << 15));
        }
        return m;
    };
    // The index is 1 for upward plus 2 for before: downward with before gives 2, "db", the mode of
    // a push.
    const char *modes[4] = {"da", "ia", "db", "ib"}; // add, before
    for (int n = 0; n < 6; n++) {
        t.add("STMBitmask/LDMBitmask", [&] {
            const arm_reg base = t.core(0, 12);
            const u16 m = mask_without(base);
            const bool add = t.coin(), before = t.coin(), wb = t.coin(), load = t.coin();
            const std::string c = t.cond();
            if (load) {
                t.e.LDMBitmask(base, add, before, wb, m);
            } else {
                t.e.STMBitmask(base, add, before, wb, m);
            }
            return fmt::format("{}{}{} {}{}, {}", load ? "ldm" : "stm", modes[(add ? 1 : 0) + (before ? 2 : 0)], c,
                               rn(base), wb ? "!" : "", core_list(m));
        });
        t.add("STM/LDM", [&] {
            const arm_reg base = t.core(0, 5);
            // Separate ranges keep the registers distinct, rising and different from the base, so
            // no retry is needed. The 2 in the calls is the count of registers that follow.
            const arm_reg a = t.core(6, 9), b = t.core(10, 12);
            const bool add = t.coin(), before = t.coin(), wb = t.coin(), load = t.coin();
            const std::string c = t.cond();
            if (load) {
                t.e.LDM(base, add, before, wb, 2, a, b);
            } else {
                t.e.STM(base, add, before, wb, 2, a, b);
            }
            return fmt::format("{}{}{} {}{}, {}", load ? "ldm" : "stm", modes[(add ? 1 : 0) + (before ? 2 : 0)], c,
                               rn(base), wb ? "!" : "", core_list(static_cast<u16>((1 << a) | (1 << b))));
        });
        t.add("STMFD/LDMFD/STMIA/LDMIA", [&] {
            const arm_reg base = t.core(0, 5);
            const arm_reg a = t.core(6, 9), b = t.core(10, 12);
            const bool wb = t.coin();
            const int which = t.rnd(0, 3);
            const std::string c = t.cond();
            // The stack names translate to modes: a full descending store is "db" and the matching
            // load is "ia". That is why two entries are equal.
            const char *mn[4] = {"stmdb", "ldmia", "stmia", "ldmia"};
            switch (which) {
            case 0:
                t.e.STMFD(base, wb, 2, a, b);
                break;
            case 1:
                t.e.LDMFD(base, wb, 2, a, b);
                break;
            case 2:
                t.e.STMIA(base, wb, 2, a, b);
                break;
            default:
                t.e.LDMIA(base, wb, 2, a, b);
                break;
            }
            return fmt::format("{}{} {}{}, {}", mn[which], c, rn(base), wb ? "!" : "",
                               core_list(static_cast<u16>((1 << a) | (1 << b))));
        });
        t.add("write_reg_store_op", [&] {
            const arm_reg base = t.core(0, 12);
            const u16 m = mask_without(base);
            const std::string c = t.cond();
            // Calls the shared writer with the raw operation bits for ldmia; the flag after the
            // base adds the write-back.
            t.e.write_reg_store_op(0x89, base, true, m);
            return fmt::format("ldmia{} {}!, {}", c, rn(base), core_list(m));
        });
    }
}

void build_vfp(table_builder &t) {
    using three = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg);
    // The single and double forms share one function, which tells them apart by the register bank.
    const struct {
        const char *name;
        three fn;
    } ops[] = {{"vmla", &armx_emitter::VMLA}, {"vnmla", &armx_emitter::VNMLA}, {"vmls", &armx_emitter::VMLS},
        {"vnmls", &armx_emitter::VNMLS}, {"vadd", &armx_emitter::VADD}, {"vsub", &armx_emitter::VSUB},
        {"vmul", &armx_emitter::VMUL}, {"vnmul", &armx_emitter::VNMUL}, {"vdiv", &armx_emitter::VDIV}};
    for (const auto &o : ops) {
        for (int n = 0; n < 4; n++) {
            t.add(o.name, [&] {
                // One draw decides the bank for all three operands, because an instruction cannot
                // mix them, and also the .f32 or .f64 suffix.
                const bool dbl = t.coin();
                const arm_reg d = dbl ? t.dreg() : t.sreg(), a = dbl ? t.dreg() : t.sreg(), b = dbl ? t.dreg() : t.sreg();
                const std::string c = t.cond();
                (t.e.*o.fn)(d, a, b);
                return fmt::format("{}{}.f{} {}, {}, {}", o.name, c, dbl ? 64 : 32, rn(d), rn(a), rn(b));
            });
        }
    }
    using two = void (armx_emitter::*)(arm_reg, arm_reg);
    const struct {
        const char *name;
        two fn;
    } twos[] = {{"vabs", &armx_emitter::VABS}, {"vneg", &armx_emitter::VNEG}, {"vsqrt", &armx_emitter::VSQRT},
        {"vcmp", &armx_emitter::VCMP}, {"vcmpe", &armx_emitter::VCMPE}};
    for (const auto &o : twos) {
        for (int n = 0; n < 3; n++) {
            t.add(o.name, [&] {
                const bool dbl = t.coin();
                const arm_reg d = dbl ? t.dreg() : t.sreg(), m = dbl ? t.dreg() : t.sreg();
                const std::string c = t.cond();
                (t.e.*o.fn)(d, m);
                return fmt::format("{}{}.f{} {}, {}", o.name, c, dbl ? 64 : 32, rn(d), rn(m));
            });
        }
    }
    for (int n = 0; n < 3; n++) {
        t.add("VCMP(zero)", [&] {
            // The comparison with zero is the overload with a single register. e selects the
            // variant that also raises an exception on quiet NaNs.
            const bool dbl = t.coin(), e = t.coin();
            const arm_reg d = dbl ? t.dreg() : t.sreg();
            const std::string c = t.cond();
            if (e) {
                t.e.VCMPE(d);
            } else {
                t.e.VCMP(d);
            }
            return fmt::format("vcmp{}{}.f{} {}, #0", e ? "e" : "", c, dbl ? 64 : 32, rn(d));
        });
        t.add("VLDR/VSTR", [&] {
            const bool dbl = t.coin(), load = t.coin();
            const arm_reg d = dbl ? t.dreg() : t.sreg(), r = t.core(0, 14);
            // The instruction stores the offset as 8 bits of words, so the reachable distances are
            // multiples of 4 up to 1020. The sign is chosen separately.
            int off = t.rnd(1, 255) * 4;
            if (t.coin()) {
                off = -off;
            }
            const std::string c = t.cond();
            if (load) {
                t.e.VLDR(d, r, static_cast<s16>(off));
            } else {
                t.e.VSTR(d, r, static_cast<s16>(off));
            }
            return fmt::format("{}{} {}, [{}, #{}]", load ? "vldr" : "vstr", c, rn(d), rn(r), off);
        });
        t.add("VLDM/VSTM", [&] {
            // Decides how the first register is named. A Q register stands for its two D halves,
            // and both the count and the text are then in D registers.
            const int kind = t.rnd(0, 2); // S, D, Q first register
            const int which = t.rnd(0, 3);
            // The decrement-before forms exist only with write-back, so it is forced for the last
            // two functions and random for the first two.
            const bool wb = which >= 2 ? true : t.coin();
            const arm_reg base = t.core(0, 12);
            int first, count;
            arm_reg first_reg;
            char bank;
            if (kind == 0) {
                first = t.rnd(0, 31);
                // The list may not run past s31, and an S list can be as long as the whole bank.
                count = t.rnd(1, 32 - first);
                first_reg = static_cast<arm_reg>(S0 + first);
                bank = 's';
            } else if (kind == 1) {
                first = t.rnd(0, 31);
                // At most 16 double registers fit one transfer, and the list may not pass d31.
                // Starting at d20 the limit is therefore 12.
                count = t.rnd(1, std::min(16, 32 - first));
                first_reg = static_cast<arm_reg>(D0 + first);
                bank = 'd';
            } else {
                const int q = t.rnd(0, 15);
                // Q3, for instance, starts at d6.
                first = 2 * q;
                count = t.rnd(1, std::min(16, 32 - first));
                first_reg = static_cast<arm_reg>(Q0 + q);
                bank = 'd';
            }
            const char *mn[4] = {"vldmia", "vstmia", "vldmdb", "vstmdb"};
            const std::string c = t.cond();
            switch (which) {
            case 0:
                t.e.VLDMIA(base, wb, first_reg, count);
                break;
            case 1:
                t.e.VSTMIA(base, wb, first_reg, count);
                break;
            case 2:
                t.e.VLDMDB(base, wb, first_reg, count);
                break;
            default:
                t.e.VSTMDB(base, wb, first_reg, count);
                break;
            }
            return fmt::format("{}{} {}{}, {}", mn[which], c, rn(base), wb ? "!" : "", vlist(bank, first, count));
        });
        t.add("write_vreg_store_op", [&] {
            const arm_reg base = t.core(0, 12);
            // The highest list is d20 to d27, inside the bank, so no limit on count is needed.
            const int first = t.rnd(0, 20), count = t.rnd(1, 8);
            const std::string c = t.cond();
            t.e.write_vreg_store_op(0xC9, base, true, false, static_cast<arm_reg>(D0 + first), static_cast<u8>(count));
            return fmt::format("vldmia{} {}, {}", c, rn(base), vlist('d', first, count));
        });
        t.add("VMRS/VMSR", [&] {
            const arm_reg r = t.core(0, 14);
            // The transfers between the status register and the core: the flags alone, the whole
            // register read, and the whole register written.
            const int which = t.rnd(0, 2);
            const std::string c = t.cond();
            if (which == 0) {
                t.e.VMRS_APSR();
                return fmt::format("vmrs{} APSR_nzcv, fpscr", c);
            }
            if (which == 1) {
                t.e.VMRS(r);
                return fmt::format("vmrs{} {}, fpscr", c, rn(r));
            }
            t.e.VMSR(r);
            return fmt::format("vmsr{} fpscr, {}", c, rn(r));
        });
        t.add("VMOV(imm)", [&] {
            const bool dbl = t.coin();
            const arm_reg d = dbl ? t.dreg() : t.sreg();
            const u32 imm8 = static_cast<u32>(t.rnd(0, 255));
            const std::string c = t.cond();
            // The operand holds the 8-bit code, not a float. The text has the value that
            // vfp_imm_value derives from it, so the assembler must arrive back at the same code.
            t.e.VMOV(d, operand2(imm8));
            return fmt::format("vmov{}.f{} {}, #{}", c, dbl ? 64 : 32, rn(d), fmt_float(vfp_imm_value(imm8)));
        });
        t.add("VMOV(reg, reg)", [&] {
            // VMOV picks its encoding from the banks of its two arguments. The five cases cover
            // core to single and back, double, single and quad.
            const std::string c = t.cond();
            switch (t.rnd(0, 4)) {
            case 0: {
                const arm_reg r = t.core(0, 14), s = t.sreg();
                t.e.VMOV(r, s);
                return fmt::format("vmov{} {}, {}", c, rn(r), rn(s));
            }
            case 1: {
                const arm_reg r = t.core(0, 14), s = t.sreg();
                t.e.VMOV(s, r);
                return fmt::format("vmov{} {}, {}", c, rn(s), rn(r));
            }
            case 2: {
                const arm_reg a = t.dreg(), b = t.dreg();
                t.e.VMOV(a, b);
                return fmt::format("vmov{}.f64 {}, {}", c, rn(a), rn(b));
            }
            case 3: {
                const arm_reg a = t.sreg(), b = t.sreg();
                t.e.VMOV(a, b);
                return fmt::format("vmov{}.f32 {}, {}", c, rn(a), rn(b));
            }
            default: {
                const arm_reg a = t.qreg(), b = t.qreg();
                t.e.VMOV(a, b);
                // A quad move is really vorr with the source twice. It is a NEON instruction
                // without a condition field, so the suffix is left out of this text.
                return fmt::format("vorr {}, {}, {}", rn(a), rn(b), rn(b));
            }
            }
        });
        t.add("VMOV(3 regs)", [&] {
            // The two core registers come from separate ranges, because loading both halves of a D
            // register into the same one is undefined.
            const arm_reg d = t.dreg(), a = t.core(0, 6), b = t.core(7, 12);
            const bool to_d = t.coin();
            const std::string c = t.cond();
            // The order of the arguments gives the direction: with the D register first, the pair
            // is written into it.
            if (to_d) {
                t.e.VMOV(d, a, b);
                return fmt::format("vmov{} {}, {}, {}", c, rn(d), rn(a), rn(b));
            }
            t.e.VMOV(a, b, d);
            return fmt::format("vmov{} {}, {}, {}", c, rn(a), rn(b), rn(d));
        });
        t.add("VMOV(Dn, rt, high)", [&] {
            const arm_reg d = t.dreg(), r = t.core(0, 12);
            const bool high = t.coin();
            const std::string c = t.cond();
            t.e.VMOV(d, r, high);
            return fmt::format("vmov{}.32 {}[{}], {}", c, rn(d), high ? 1 : 0, rn(r));
        });
        t.add("VMOV_neon(lane)", [&] {
            const int sz = t.rnd(0, 2);
            // A D register has 8, 4 or 2 lanes for sizes 0 to 2, and index stays below that.
            const int lanes = 8 >> sz;
            const int index = t.rnd(0, lanes - 1);
            const arm_reg d = t.dreg(), r = t.core(0, 12);
            const bool to_core = t.coin();
            const bool u = t.coin();
            const std::string c = t.cond();
            const u32 size = size_flag(sz) | (sz < 2 ? (u ? I_UNSIGNED : I_SIGNED) : (u ? F_32 : I_SIGNED));
            if (to_core) {
                t.e.VMOV_neon(sz == 2 && u ? F_32 : size, r, d, index);
                // Sign matters only when a narrow lane is widened into a core register. A 32-bit
                // lane fills it completely, so the type is plain "32". In the other direction only
                // the size is printed.
                const std::string dt = sz == 2 ? "32" : su(sz, u);
                return fmt::format("vmov{}.{} {}, {}[{}]", c, dt, rn(r), rn(d), index);
            }
            t.e.VMOV_neon(size, d, r, index);
            return fmt::format("vmov{}.{} {}[{}], {}", c, size_bits(sz), rn(d), index, rn(r));
        });
        t.add("VCVT(vfp)", [&] {
            // The operand banks and the flags together choose the conversion. Forms 0 and 1 are
            // single to single, 2 and 3 take a double source, and 4 to 6 have a double
            // destination.
            const int form = t.rnd(0, 6);
            const bool sgn = t.coin(), rz = t.coin();
            const std::string c = t.cond();
            const arm_reg sd = t.sreg(), sm = t.sreg(), dd = t.dreg(), dm = t.dreg();
            const char *it = sgn ? "s32" : "u32";
            switch (form) {
            case 0:
                t.e.VCVT(sd, sm, sgn ? CVT_SIGNED : 0);
                return fmt::format("vcvt{}.f32.{} {}, {}", c, it, rn(sd), rn(sm));
            case 1:
                t.e.VCVT(sd, sm, CVT_TO_INT | (sgn ? CVT_SIGNED : 0) | (rz ? CVT_ROUND_ZERO : 0));
                // Without the round-to-zero flag the conversion follows the mode in the status
                // register, which the assembler writes as vcvtr.
                return fmt::format("vcvt{}{}.{}.f32 {}, {}", rz ? "" : "r", c, it, rn(sd), rn(sm));
            case 2:
                t.e.VCVT(sd, dm, 0);
                return fmt::format("vcvt{}.f32.f64 {}, {}", c, rn(sd), rn(dm));
            case 3:
                t.e.VCVT(sd, dm, CVT_TO_INT | (sgn ? CVT_SIGNED : 0) | (rz ? CVT_ROUND_ZERO : 0));
                return fmt::format("vcvt{}{}.{}.f64 {}, {}", rz ? "" : "r", c, it, rn(sd), rn(dm));
            case 4:
                t.e.VCVT(dd, sm, 0);
                return fmt::format("vcvt{}.f64.f32 {}, {}", c, rn(dd), rn(sm));
            case 5:
                // With a double destination and a single source, the integer flag describes the
                // source: the S register holds an integer and the result is a double. Flag 0 means
                // that it holds a float, as in the case before.
                t.e.VCVT(dd, sm, CVT_TO_INT | (sgn ? CVT_SIGNED : 0));
                return fmt::format("vcvt{}.f64.{} {}, {}", c, it, rn(dd), rn(sm));
            default: {
                // double to double: the integer-to-float word with bit 8, read through the D layout
                const int m = t.rnd(0, 15);
                t.e.VCVT(dd, static_cast<arm_reg>(D0 + m), 0);
                // The source field is laid out as for a D register, but the instruction reads an S
                // register, so the number doubles: d3 is read as s6. m stops at 15 because only s0
                // to s31 exist.
                return fmt::format("vcvt{}.f64.u32 {}, s{}", c, rn(dd), 2 * m);
            }
            }
        });
    }
}

// Hand-checked words of the encoders, with their texts.
void build_edges(table_builder &t) {
    // A fixed condition, the expected text and the call. The second argument of emit is the
    // address of the instruction itself, from which branch cases compute their target.
    struct edge {
        cc_flags cc;
        const char *text;
        std::function<void(armx_emitter &, u8 *)> emit;
    };
    // Fixed cases for behaviour that random operands rarely reach. A field of 20 bits from bit 20
    // is cut to 12, a rotation of 5 is taken modulo 4 and gives ror #8, and a Q register given to
    // a D instruction stands for its lower half, so Q15 reads as d30. NEON entries set condition
    // ne but have no suffix in their text, since they must ignore it. The later entries check that
    // the constant helpers settle on one instruction where one is enough.
    const std::vector<edge> edges = {
        {CC_AL, "bx r3", [](armx_emitter &e, u8 *) { e.B(R3); }},
        {CC_NE, "movne r0, r0", [](armx_emitter &e, u8 *) { e.NOP(1); }},
        {CC_NE, "setend be", [](armx_emitter &e, u8 *) { e.SETEND(true); }},
        {CC_AL, "bkpt 0x1234", [](armx_emitter &e, u8 *) { e.BKPT(0x1234); }},
        {CC_AL, "b .+8", [](armx_emitter &e, u8 *p) { e.B(p + 8); }},
        {CC_AL, "b .+0", [](armx_emitter &e, u8 *p) { e.B(p); }},
        {CC_AL, "bl .+4096", [](armx_emitter &e, u8 *p) { e.BL(p + 0x1000); }},
        {CC_NE, "bge .+64", [](armx_emitter &e, u8 *p) { e.B_CC(CC_GE, p + 64); }},
        {CC_AL, "stmdb r13!, {r4, r5, r14}", [](armx_emitter &e, u8 *) { e.PUSH(3, R4, R5, R14); }},
        {CC_AL, "ldm r13!, {r4, r5, r15}", [](armx_emitter &e, u8 *) { e.POP(3, R4, R5, R15); }},
        {CC_AL, "add r13, r13, #4", [](armx_emitter &e, u8 *) { e.ADD(R13, R13, 4u); }},
        {CC_AL, "sub r13, r13, r3", [](armx_emitter &e, u8 *) { e.SUB(R13, R13, R3); }},
        {CC_AL, "mov r14, r15", [](armx_emitter &e, u8 *) { e.MOV(R14, R15); }},
        {CC_AL, "cmp r6, r4", [](armx_emitter &e, u8 *) { e.CMP(R6, R4); }},
        {CC_AL, "mov r6, #0", [](armx_emitter &e, u8 *) { e.MOV(R6, 0u); }},
        {CC_AL, "lsr r1, r3, #4", [](armx_emitter &e, u8 *) { e.MOV(R1, operand2(R3, shift_op::LSR, 4)); }},
        {CC_AL, "add r1, r2, r3, asr r5", [](armx_emitter &e, u8 *) { e.ADD(R1, R2, operand2(R3, shift_op::ASR, R5)); }},
        {CC_AL, "movw r1, #0x1234", [](armx_emitter &e, u8 *) { e.MOVW(R1, 0x1234u); }},
        {CC_AL, "movt r12, #0x5000", [](armx_emitter &e, u8 *) { e.MOVT(R12, 0x50001234u, true); }},
        {CC_AL, "mov r12, #404", [](armx_emitter &e, u8 *) { e.MOVI2R(R12, 0x194, true); }},
        {CC_AL, "mvn r12, #255", [](armx_emitter &e, u8 *) { e.MOVI2R(R12, 0xFFFFFF00, true); }},
        {CC_NE, "lslne r1, r2, #5", [](armx_emitter &e, u8 *) { e.LSL(R1, R2, 5u); }},
        {CC_NE, "lsrne r1, r2, #32", [](armx_emitter &e, u8 *) { e.LSR(R1, R2, 0u); }},
        {CC_NE, "lsrne r1, r2, r5", [](armx_emitter &e, u8 *) { e.LSR(R1, R2, R5); }},
        {CC_NE, "mulne r1, r3, r2", [](armx_emitter &e, u8 *) { e.MUL(R1, R2, R3); }},
        {CC_NE, "mlane r1, r2, r3, r4", [](armx_emitter &e, u8 *) { e.MLA(R1, R2, R3, R4); }},
        {CC_NE, "umullne r1, r2, r3, r4", [](armx_emitter &e, u8 *) { e.UMULL(R1, R2, R3, R4); }},
        {CC_NE, "smlalsne r1, r2, r3, r4", [](armx_emitter &e, u8 *) { e.SMLALS(R1, R2, R3, R4); }},
        {CC_NE, "smultbne r1, r2, r3", [](armx_emitter &e, u8 *) { e.SMULxy(R1, R2, R3, true, false); }},
        {CC_NE, "smlawtne r1, r2, r3, r4", [](armx_emitter &e, u8 *) { e.SMLAWy(R1, R2, R3, R4, true); }},
        {CC_NE, "udivne r1, r2, r3", [](armx_emitter &e, u8 *) { e.UDIV(R1, R2, R3); }},
        {CC_NE, "ubfxne r1, r2, #3, #4", [](armx_emitter &e, u8 *) { e.UBFX(R1, R2, 3, 4); }},
        {CC_NE, "bfine r1, r2, #3, #4", [](armx_emitter &e, u8 *) { e.BFI(R1, R2, 3, 4); }},
        {CC_NE, "bfcne r1, #3, #4", [](armx_emitter &e, u8 *) { e.BFC(R1, 3, 4); }},
        {CC_NE, "bfine r1, r2, #20, #12", [](armx_emitter &e, u8 *) { e.BFI(R1, R2, 20, 20); }},
        {CC_NE, "pld [r2, #291]", [](armx_emitter &e, u8 *) { e.PLD(R2, 0x123, false); }},
        {CC_NE, "pldw [r2, #291]", [](armx_emitter &e, u8 *) { e.PLD(R2, 0x123, true); }},
        {CC_NE, "pld [r2, #-16]", [](armx_emitter &e, u8 *) { e.PLD(R2, -16, false); }},
        {CC_NE, "pkhtbne r1, r2, r3, asr #32", [](armx_emitter &e, u8 *) { e.PKHTB(R1, R2, R3, 32); }},
        {CC_NE, "pkhbtne r1, r2, r3, lsl #4", [](armx_emitter &e, u8 *) { e.PKHBT(R1, R2, R3, 4); }},
        {CC_NE, "uxtbne r1, r2, ror #8", [](armx_emitter &e, u8 *) { e.UXTB(R1, R2, 5); }},
        {CC_NE, "msrne CPSR_fs, #18", [](armx_emitter &e, u8 *) { e._MSR(true, true, 0x12u); }},
        {CC_NE, "msrne CPSR_s, r3", [](armx_emitter &e, u8 *) { e._MSR(false, true, R3); }},
        {CC_NE, "mrsne r1, CPSR", [](armx_emitter &e, u8 *) { e.MRS(R1); }},
        {CC_NE, "strexne r1, r3, [r2]", [](armx_emitter &e, u8 *) { e.STREX(R1, R2, R3); }},
        {CC_NE, "ldrexne r1, [r2]", [](armx_emitter &e, u8 *) { e.LDREX(R1, R2); }},
        {CC_NE, "dmb st", [](armx_emitter &e, u8 *) { e.DMB(); }},
        {CC_AL, "svc 0x800000", [](armx_emitter &e, u8 *) { e.SVC(0x1800000u); }},
        {CC_NE, "qaddne r1, r2, r3", [](armx_emitter &e, u8 *) { e.QADD(R1, R2, R3); }},
        {CC_AL, "ldr r1, [r2, #8]", [](armx_emitter &e, u8 *) { e.LDR(R1, R2, 8u, true, true, false); }},
        {CC_AL, "ldr r1, [r2, #8]!", [](armx_emitter &e, u8 *) { e.LDR(R1, R2, 8u, false, true, true); }},
        {CC_AL, "ldr r1, [r2], #8", [](armx_emitter &e, u8 *) { e.LDR(R1, R2, 8u, true, false, false); }},
        {CC_AL, "ldr r1, [r2, #-8]", [](armx_emitter &e, u8 *) { e.LDR(R1, R2, static_cast<u32>(-8), true, true, false); }},
        {CC_AL, "ldr r1, [r2, -r3]!", [](armx_emitter &e, u8 *) { e.LDR(R1, R2, operand2(R3), false, true, true); }},
        {CC_AL, "str r1, [r2, r3, lsl #2]",
            [](armx_emitter &e, u8 *) { e.STR(R1, R2, operand2(R3, shift_op::LSL, 2), true, true, false); }},
        {CC_AL, "ldrh r1, [r2, #35]", [](armx_emitter &e, u8 *) { e.LDRH(R1, R2, 0x23u, true, true, false); }},
        {CC_AL, "ldrsb r1, [r2, #8]", [](armx_emitter &e, u8 *) { e.LDRSB(R1, R2, 8u, true, true, false); }},
        {CC_AL, "strh r1, [r2, r3]", [](armx_emitter &e, u8 *) { e.STRH(R1, R2, operand2(R3), true, true, false); }},
        {CC_AL, "ldrsh r1, [r2, #-8]", [](armx_emitter &e, u8 *) { e.LDRSH(R1, R2, static_cast<u32>(-8), true, true, false); }},
        {CC_AL, "str r3, [r13]", [](armx_emitter &e, u8 *) { e.STR(R3, R13, 0u, true, true, false); }},
        {CC_AL, "stmdb r13!, {r4, r5, r14}", [](armx_emitter &e, u8 *) { e.STMFD(R13, true, 3, R4, R5, R14); }},
        {CC_AL, "ldm r2!, {r0, r1}", [](armx_emitter &e, u8 *) { e.LDMIA(R2, true, 2, R0, R1); }},
        {CC_AL, "stmdb r2!, {r0, r1}", [](armx_emitter &e, u8 *) { e.STM(R2, false, true, true, 2, R0, R1); }},
        {CC_AL, "stmib r2!, {r0, r1, r15}", [](armx_emitter &e, u8 *) { e.STMBitmask(R2, true, true, true, 0x8003); }},
        {CC_AL, "vadd.f32 s1, s2, s3", [](armx_emitter &e, u8 *) { e.VADD(S1, S2, S3); }},
        {CC_AL, "vadd.f64 d17, d2, d19", [](armx_emitter &e, u8 *) { e.VADD(D17, D2, D19); }},
        {CC_AL, "vdiv.f32 s1, s2, s3", [](armx_emitter &e, u8 *) { e.VDIV(S1, S2, S3); }},
        {CC_AL, "vnmla.f64 d17, d2, d19", [](armx_emitter &e, u8 *) { e.VNMLA(D17, D2, D19); }},
        {CC_AL, "vabs.f32 s1, s3", [](armx_emitter &e, u8 *) { e.VABS(S1, S3); }},
        {CC_AL, "vneg.f64 d17, d19", [](armx_emitter &e, u8 *) { e.VNEG(D17, D19); }},
        {CC_AL, "vsqrt.f32 s1, s3", [](armx_emitter &e, u8 *) { e.VSQRT(S1, S3); }},
        {CC_AL, "vcmp.f32 s1, s3", [](armx_emitter &e, u8 *) { e.VCMP(S1, S3); }},
        {CC_AL, "vcmpe.f64 d17, #0", [](armx_emitter &e, u8 *) { e.VCMPE(D17); }},
        {CC_AL, "vmrs APSR_nzcv, fpscr", [](armx_emitter &e, u8 *) { e.VMRS_APSR(); }},
        {CC_AL, "vmsr fpscr, r3", [](armx_emitter &e, u8 *) { e.VMSR(R3); }},
        {CC_AL, "vldmia r2, {s4-s6}", [](armx_emitter &e, u8 *) { e.VLDMIA(R2, false, S4, 3); }},
        {CC_AL, "vldmia r2!, {d17-d19}", [](armx_emitter &e, u8 *) { e.VLDMIA(R2, true, D17, 3); }},
        {CC_AL, "vstmdb r2!, {d17-d19}", [](armx_emitter &e, u8 *) { e.VSTMDB(R2, true, D17, 3); }},
        {CC_AL, "vldr s3, [r2, #8]", [](armx_emitter &e, u8 *) { e.VLDR(S3, R2, 8); }},
        {CC_AL, "vldr d17, [r2, #-1020]", [](armx_emitter &e, u8 *) { e.VLDR(D17, R2, -1020); }},
        {CC_AL, "vmov r3, s5", [](armx_emitter &e, u8 *) { e.VMOV(R3, S5); }},
        {CC_AL, "vmov s5, r3", [](armx_emitter &e, u8 *) { e.VMOV(S5, R3); }},
        {CC_AL, "vmov.f64 d17, d2", [](armx_emitter &e, u8 *) { e.VMOV(D17, D2); }},
        {CC_AL, "vorr q1, q2, q2", [](armx_emitter &e, u8 *) { e.VMOV(Q1, Q2); }},
        {CC_AL, "vmov.f32 s1, #1.0", [](armx_emitter &e, u8 *) { e.VMOV(S1, operand2(0x70u)); }},
        {CC_AL, "vmov.f64 d17, #1.0", [](armx_emitter &e, u8 *) { e.VMOV(D17, operand2(0x70u)); }},
        {CC_AL, "vmov d17, r2, r3", [](armx_emitter &e, u8 *) { e.VMOV(D17, R2, R3); }},
        {CC_AL, "vmov r2, r3, d17", [](armx_emitter &e, u8 *) { e.VMOV(R2, R3, D17); }},
        {CC_AL, "vmov.32 d17[1], r2", [](armx_emitter &e, u8 *) { e.VMOV(D17, R2, true); }},
        {CC_AL, "vmov.s8 r2, d17[5]", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_8 | I_SIGNED, R2, D17, 5); }},
        {CC_AL, "vmov.u16 r2, d17[1]", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_16 | I_UNSIGNED, R2, D17, 1); }},
        {CC_AL, "vcvt.f32.u32 s1, s2", [](armx_emitter &e, u8 *) { e.VCVT(S1, S2, 0); }},
        {CC_AL, "vcvtr.s32.f32 s1, s2", [](armx_emitter &e, u8 *) { e.VCVT(S1, S2, 3); }},
        {CC_AL, "vcvt.s32.f32 s1, s2", [](armx_emitter &e, u8 *) { e.VCVT(S1, S2, 7); }},
        {CC_AL, "vcvt.f32.f64 s1, d17", [](armx_emitter &e, u8 *) { e.VCVT(S1, D17, 0); }},
        {CC_AL, "vcvt.u32.f64 s1, d17", [](armx_emitter &e, u8 *) { e.VCVT(S1, D17, 5); }},
        {CC_AL, "vcvt.f64.f32 d17, s3", [](armx_emitter &e, u8 *) { e.VCVT(D17, S3, 0); }},
        {CC_AL, "vcvt.f64.s32 d17, s3", [](armx_emitter &e, u8 *) { e.VCVT(D17, S3, 3); }},
        {CC_NE, "vadd.i32 d0, d1, d2", [](armx_emitter &e, u8 *) { e.VADD(I_32, D0, D1, D2); }},
        {CC_NE, "vadd.f32 q0, q1, q2", [](armx_emitter &e, u8 *) { e.VADD(F_32, Q0, Q1, Q2); }},
        {CC_NE, "vadd.i64 d31, d30, d15", [](armx_emitter &e, u8 *) { e.VADD(I_64, D31, Q15, D15); }},
        {CC_NE, "vaba.u16 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VABA(I_UNSIGNED | I_16, D1, D2, D4); }},
        {CC_NE, "vabd.f32 q1, q2, q4", [](armx_emitter &e, u8 *) { e.VABD(F_32, Q1, Q2, Q4); }},
        {CC_NE, "vacge.f32 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VACGE(D1, D2, D4); }},
        {CC_NE, "vacge.f32 d1, d4, d2", [](armx_emitter &e, u8 *) { e.VACLE(D1, D2, D4); }},
        {CC_NE, "vhadd.u8 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VHADD(I_UNSIGNED | I_8, D1, D2, D4); }},
        {CC_NE, "vmax.u32 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VMAX(I_UNSIGNED | I_32, D1, D2, D4); }},
        {CC_NE, "vqadd.u16 q1, q2, q4", [](armx_emitter &e, u8 *) { e.VQADD(I_UNSIGNED | I_16, Q1, Q2, Q4); }},
        {CC_NE, "vqdmulh.s16 q1, q2, q4", [](armx_emitter &e, u8 *) { e.VQDMULH(I_16, Q1, Q2, Q4); }},
        {CC_NE, "vmul.p8 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VMUL(I_POLYNOMIAL | I_8, D1, D2, D4); }},
        {CC_NE, "vqshl.u32 d1, d4, d2", [](armx_emitter &e, u8 *) { e.VQSHL(I_UNSIGNED | I_32, D1, D2, D4); }},
        {CC_NE, "vpadd.i16 d2, d4, d8", [](armx_emitter &e, u8 *) { e.VPADD(I_16, Q1, Q2, Q4); }},
        {CC_NE, "vceq.i16 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VCEQ(I_UNSIGNED | I_16, D1, D2, D4); }},
        {CC_NE, "vcgt.f32 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VCGT(F_32 | I_UNSIGNED, D1, D2, D4); }},
        {CC_NE, "vqrshl.u64 q1, q4, q2", [](armx_emitter &e, u8 *) { e.VQRSHL(I_UNSIGNED | I_64, Q1, Q2, Q4); }},
        {CC_NE, "vabal.u8 q1, d2, d4", [](armx_emitter &e, u8 *) { e.VABAL(I_UNSIGNED | I_8, Q1, D2, D4); }},
        {CC_NE, "vaddl.u32 q1, d2, d4", [](armx_emitter &e, u8 *) { e.VADDL(I_UNSIGNED | I_32, Q1, D2, D4); }},
        {CC_NE, "vmull.p8 q1, d2, d4", [](armx_emitter &e, u8 *) { e.VMULL(I_POLYNOMIAL | I_8, Q1, D2, D4); }},
        {CC_NE, "vaddw.s16 q1, q2, d4", [](armx_emitter &e, u8 *) { e.VADDW(I_16, Q1, Q2, D4); }},
        {CC_NE, "vqdmlal.s32 q1, d2, d4", [](armx_emitter &e, u8 *) { e.VQDMLAL(I_32, Q1, D2, D4); }},
        {CC_NE, "vaddhn.i16 d1, q2, q4", [](armx_emitter &e, u8 *) { e.VADDHN(I_16, D1, Q2, Q4); }},
        {CC_NE, "vraddhn.i64 d1, q2, q4", [](armx_emitter &e, u8 *) { e.VRADDHN(I_64, D1, Q2, Q4); }},
        {CC_NE, "vmla.f32 d1, d2, d3[1]", [](armx_emitter &e, u8 *) { e.VMLA_scalar(F_32, D1, D2, DScalar(D3, 1)); }},
        {CC_NE, "vmul.f32 q1, q2, d3[1]", [](armx_emitter &e, u8 *) { e.VMUL_scalar(F_32, Q1, Q2, QScalar(Q1, 3)); }},
        {CC_NE, "vabs.s16 d1, d2", [](armx_emitter &e, u8 *) { e.VABS(I_16, D1, D2); }},
        {CC_NE, "vabs.f32 q1, q2", [](armx_emitter &e, u8 *) { e.VABS(F_32, Q1, Q2); }},
        {CC_NE, "vcle.s32 d17, d2, #0", [](armx_emitter &e, u8 *) { e.VCLE(I_32, D17, D2); }},
        {CC_NE, "vcnt.8 d1, d2", [](armx_emitter &e, u8 *) { e.VCNT(I_8, D1, D2); }},
        {CC_NE, "vpadal.u32 q1, q2", [](armx_emitter &e, u8 *) { e.VPADAL(I_UNSIGNED | I_32, Q1, Q2); }},
        {CC_NE, "vmvn q1, q2", [](armx_emitter &e, u8 *) { e.VMVN(Q1, Q2); }},
        {CC_NE, "vdup.16 q1, d2[3]", [](armx_emitter &e, u8 *) { e.VDUP(I_16, Q1, D2, 3); }},
        {CC_NE, "vext.8 q1, q2, q4, #9", [](armx_emitter &e, u8 *) { e.VEXT(Q1, Q2, Q4, 9); }},
        {CC_NE, "vrshl.s8 d1, d4, d2", [](armx_emitter &e, u8 *) { e.VRSHL(I_SIGNED | I_8, D1, D2, D4); }},
        {CC_NE, "vshl.s8 d1, d2, d4", [](armx_emitter &e, u8 *) { e.VSHL(I_SIGNED | I_8, D1, D2, D4); }},
        {CC_NE, "vsub.i16 q1, q2, q4", [](armx_emitter &e, u8 *) { e.VSUB(I_16, Q1, Q2, Q4); }},
        {CC_NE, "vsubl.u16 q1, d2, d4", [](armx_emitter &e, u8 *) { e.VSUBL(I_UNSIGNED | I_16, Q1, D2, D4); }},
        {CC_NE, "vsubhn.i32 d1, q2, q4", [](armx_emitter &e, u8 *) { e.VSUBHN(I_32, D1, Q2, Q4); }},
        {CC_NE, "vrecpe.f32 q1, q2", [](armx_emitter &e, u8 *) { e.VRECPE(F_32, Q1, Q2); }},
        {CC_NE, "vtrn.16 q1, q2", [](armx_emitter &e, u8 *) { e.VTRN(I_16, Q1, Q2); }},
        {CC_NE, "vrev64.8 q1, q2", [](armx_emitter &e, u8 *) { e.VREV64(I_8, Q1, Q2); }},
        {CC_NE, "vmovl.u32 q1, d2", [](armx_emitter &e, u8 *) { e.VMOVL(I_UNSIGNED | I_32, Q1, D2); }},
        {CC_NE, "vqmovn.u16 d1, q2", [](armx_emitter &e, u8 *) { e.VQMOVN(I_UNSIGNED | I_16, D1, Q2); }},
        {CC_NE, "vcvt.f32.u32 q1, q2", [](armx_emitter &e, u8 *) { e.VCVT(F_32 | I_UNSIGNED, Q1, Q2); }},
        {CC_NE, "vcvt.f32.f16 q1, d2", [](armx_emitter &e, u8 *) { e.VCVTF32F16(Q1, D2); }},
        {CC_NE, "vdup.16 q1, r3", [](armx_emitter &e, u8 *) { e.VDUP(I_16, Q1, R3); }},
        {CC_NE, "vdup.32 d17, r3", [](armx_emitter &e, u8 *) { e.VDUP(I_32, D17, R3); }},
        {CC_NE, "vadd.i32 d17, d2, d20", [](armx_emitter &e, u8 *) { e.VADD(I_I32, D17, D2, D20); }},
        {CC_NE, "vshl.i16 d1, d2, #3", [](armx_emitter &e, u8 *) { e.VSHL(I_UNSIGNED | I_16, D1, D2, 3); }},
        {CC_NE, "vshr.s64 d1, d2, #1", [](armx_emitter &e, u8 *) { e.VSHR(I_SIGNED | I_64, D1, D2, 1); }},
        {CC_NE, "vshrn.i32 d1, q2, #3", [](armx_emitter &e, u8 *) { e.VSHRN(I_32, D1, Q2, 3); }},
        {CC_NE, "vshll.s8 q1, d2, #3", [](armx_emitter &e, u8 *) { e.VSHLL(I_SIGNED | I_8, Q1, D2, 3); }},
        {CC_NE, "vshll.i16 q1, d2, #16", [](armx_emitter &e, u8 *) { e.VSHLL(I_16, Q1, D2, 16); }},
        {CC_NE, "vld1.32 {d17-d18}, [r2]", [](armx_emitter &e, u8 *) { e.VLD1(I_32, D17, R2, 2, ALIGN_NONE, R15); }},
        {CC_NE, "vst1.8 {d2-d3}, [r2]!", [](armx_emitter &e, u8 *) { e.VST1(I_8, Q1, R2, 2, ALIGN_NONE, R13); }},
        {CC_NE, "vld1.16 {d17[1]}, [r2 :16]", [](armx_emitter &e, u8 *) { e.VLD1_lane(I_16, D17, R2, 1, true, R15); }},
        {CC_NE, "vld1.32 {d3[1]}, [r2]", [](armx_emitter &e, u8 *) { e.VLD1_lane(I_32, Q1, R2, 3, false, R15); }},
        {CC_NE, "vld1.16 {d2[], d3[]}, [r2]!", [](armx_emitter &e, u8 *) { e.VLD1_all_lanes(I_16, Q1, R2, false, R13); }},
        {CC_NE, "vmov.i32 d1, #0xa500", [](armx_emitter &e, u8 *) { e.VMOV_imm(I_32, D1, 2, 0xA5); }},
        {CC_NE, "vmov.i64 d1, #0xff00ff0000ff00ff", [](armx_emitter &e, u8 *) { e.VMOV_imm(I_64, D1, 30, 0xA5); }},
        {CC_NE, "vorr.i16 d1, #0xa500", [](armx_emitter &e, u8 *) { e.VORR_imm(I_16, D1, 10, 0xA5); }},
        {CC_NE, "vbic.i32 d1, #0xa50000", [](armx_emitter &e, u8 *) { e.VBIC_imm(I_32, D1, 4, 0xA5); }},
        {CC_NE, "vmvn.i32 q1, #0x1200", [](armx_emitter &e, u8 *) { e.VMVN_imm(I_32, Q1, 2, 0x12); }},
        {CC_NE, "vmov.f32 d1, #1.0", [](armx_emitter &e, u8 *) { e.VMOV_immf(D1, 1.0f); }},
        {CC_NE, "veor d1, d1, d1", [](armx_emitter &e, u8 *) { e.VMOV_immf(D1, 0.0f); }},
        {CC_NE, "vmov.i32 d1, #0x1200", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_32, D1, 0x1200u); }},
        {CC_NE, "vmov.i16 d1, #0x1200", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_16, D1, 0x1200u); }},
        {CC_NE, "vmov.i64 d1, #0xff0000ffff0000ff", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_32, D1, 0xFF0000FFu); }},
        {CC_NE, "vmov.i8 q1, #0xff", [](armx_emitter &e, u8 *) { e.VMOV_neon(I_8, Q1, 0x12FFu); }},
        // one-word results of the generic writers and the constant loaders
        {CC_NE, "addne r1, r2, #4", [](armx_emitter &e, u8 *) { e.write_instruction(4, R1, R2, 4u, false); }},
        {CC_AL, "lsrs r1, r2, #7", [](armx_emitter &e, u8 *) { e.write_shifted_data_op(2, true, R1, R2, 7u); }},
        {CC_AL, "ror r1, r2, r3", [](armx_emitter &e, u8 *) { e.write_shifted_data_op(7, false, R1, R2, R3); }},
        {CC_GT, "vaddgt.f32 s1, s2, s3", [](armx_emitter &e, u8 *) { e.write_vfp_data_op(4, S1, S2, S3); }},
        {CC_NE, "vrev32.8 q1, q2", [](armx_emitter &e, u8 *) { e.VREVX(1, I_8, Q1, Q2); }},
        {CC_AL, "vld1.16 {d3-d5}, [r4], r5",
            [](armx_emitter &e, u8 *) { e.write_vldst1(true, I_16, D3, R4, 3, ALIGN_NONE, R5); }},
        {CC_AL, "vst1.8 {d7[3]}, [r4]", [](armx_emitter &e, u8 *) { e.write_vldst1_lane(false, I_8, D7, R4, 3, false, R15); }},
        {CC_NE, "bkpt 0x0000", [](armx_emitter &e, u8 *) { e.reserve_codespace(7); }},
        {CC_AL, "bl .+256", [](armx_emitter &e, u8 *p) { e.quick_call_function(R12, p + 256); }},
        {CC_AL, "mov r3, #0xff000000", [](armx_emitter &e, u8 *) { e.MOVI2R(R3, 0xFF000000u, true); }},
        {CC_LT, "mvnlt r3, #0x3fc", [](armx_emitter &e, u8 *) { e.MOVI2R(R3, ~0x3FCu, true); }},
        {CC_AL, "mov r3, #0x3f800000", [](armx_emitter &e, u8 *) { e.MOVI2FR(R3, 1.0f); }},
        {CC_AL, "mov r1, #0x80000000", [](armx_emitter &e, u8 *) { e.try_set_value_two_op(R1, 0x80000000u); }},
        {CC_AL, "sub r1, r2, #16", [](armx_emitter &e, u8 *) { e.TryADDI2R(R1, R2, 0u - 16u); }},
        {CC_AL, "add r1, r2, #16", [](armx_emitter &e, u8 *) { e.TrySUBI2R(R1, R2, 0u - 16u); }},
        {CC_AL, "bic r1, r2, #0xff", [](armx_emitter &e, u8 *) { e.TryANDI2R(R1, R2, 0xFFFFFF00u); }},
        {CC_AL, "orr r1, r2, #0xff00", [](armx_emitter &e, u8 *) { e.TryORI2R(R1, R2, 0xFF00u); }},
        {CC_AL, "eor r1, r2, #0xc0000000", [](armx_emitter &e, u8 *) { e.TryEORI2R(R1, R2, 0xC0000000u); }},
        {CC_AL, "cmn r1, #4", [](armx_emitter &e, u8 *) { e.TryCMPI2R(R1, 0u - 4u); }},
        {CC_AL, "tst r1, #1", [](armx_emitter &e, u8 *) { e.TryTSTI2R(R1, 1u); }},
        {CC_AL, "add r1, r2, #0x400", [](armx_emitter &e, u8 *) { e.ADDI2R(R1, R2, 0x400u, R12); }},
        {CC_AL, "sub r1, r2, #0x400", [](armx_emitter &e, u8 *) { e.SUBI2R(R1, R2, 0x400u, R12); }},
        {CC_AL, "and r1, r2, #0xf", [](armx_emitter &e, u8 *) { e.ANDI2R(R1, R2, 0xFu, R12); }},
        {CC_AL, "orr r1, r2, #0xf0", [](armx_emitter &e, u8 *) { e.ORI2R(R1, R2, 0xF0u, R12); }},
        {CC_AL, "eor r1, r2, #0xf00", [](armx_emitter &e, u8 *) { e.EORI2R(R1, R2, 0xF00u, R12); }},
        {CC_AL, "cmp r1, #0xf000", [](armx_emitter &e, u8 *) { e.CMPI2R(R1, 0xF000u, R12); }},
        {CC_AL, "tst r1, #0xf0000", [](armx_emitter &e, u8 *) { e.TSTI2R(R1, 0xF0000u, R12); }},
        {CC_AL, "vmov.f32 s1, #-2.0", [](armx_emitter &e, u8 *) { e.MOVI2F(S1, 2.0f, R2, true); }},
        {CC_AL, "vmov.f32 d1, #1.0", [](armx_emitter &e, u8 *) { e.MOVI2F_neon(D1, 1.0f, R2, false); }},
    };
    for (const auto &edge_case : edges) {
        t.add("edge list", [&] {
            // Replaces the "always" condition that add has just set; add restores it afterwards.
            t.e.set_cc(edge_case.cc);
            // here() is read before anything is emitted, so it is the address of this very
            // instruction.
            edge_case.emit(t.e, t.here());
            return std::string(edge_case.text);
        });
    }
}

// Advanced SIMD ------------------------------------------------------------

// A D or Q register (the destination decides, the sources follow).
struct vregs {
    // Destination, first and second source; q records the bank so the caller need not work it out
    // again.
    arm_reg d, n, m;
    bool q;
};

// The braces are evaluated from left to right, so the three draws have a fixed order. When Q is
// not allowed no coin is drawn at all.
vregs same_shape(table_builder &t, bool allow_q = true) {
    const bool q = allow_q && t.coin();
    if (q) {
        return {t.qreg(), t.qreg(), t.qreg(), true};
    }
    return {t.dreg(), t.dreg(), t.dreg(), false};
}

using neon3 = void (armx_emitter::*)(u32, arm_reg, arm_reg, arm_reg);
using neon2 = void (armx_emitter::*)(u32, arm_reg, arm_reg);
using plain3 = void (armx_emitter::*)(arm_reg, arm_reg, arm_reg);

// One row for each three-register NEON instruction. kind and the size limits say which type
// suffixes are legal, and the loop draws only within them.
struct neon3_row {
    const char *name;
    neon3 fn;
    int kind;     // 0 signed/unsigned, 1 integer (i), 2 untyped size (.8), 3 signed only
    int min_size; // 0..3
    int max_size;
    bool has_float;
    bool quad;      // Q forms allowed
    // Set where the emitter's parameters and the assembler's order differ.
    bool swap;      // text order Vd, Vm, Vn
    const char *float_name = nullptr; // text mnemonic of the float form when it differs
};

void build_neon(table_builder &t) {
    t.e.set_cc(CC_AL);
    // The less-than comparisons have no encoding of their own: VCLE and VCLT are written as vcge
    // and vcgt with the sources exchanged, so they use those names with swap set. VQSHL and its
    // rounding relatives are swapped because the count comes first in the parameters. The doubling
    // multiplies start at 16 bits and the pairwise ones are limited to D registers.
    const neon3_row rows3[] = {
        {"vaba", &armx_emitter::VABA, 0, 0, 2, false, true, false},
        {"vabd", &armx_emitter::VABD, 0, 0, 2, true, true, false},
        {"vadd", &armx_emitter::VADD, 1, 0, 3, true, true, false},
        {"vceq", &armx_emitter::VCEQ, 1, 0, 2, true, true, false},
        {"vcge", &armx_emitter::VCGE, 0, 0, 2, true, true, false},
        {"vcgt", &armx_emitter::VCGT, 0, 0, 2, true, true, false},
        {"vcge", &armx_emitter::VCLE, 0, 0, 2, true, true, true},
        {"vcgt", &armx_emitter::VCLT, 0, 0, 2, true, true, true},
        {"vhadd", &armx_emitter::VHADD, 0, 0, 2, false, true, false},
        {"vhsub", &armx_emitter::VHSUB, 0, 0, 2, false, true, false},
        {"vmax", &armx_emitter::VMAX, 0, 0, 2, true, true, false},
        {"vmin", &armx_emitter::VMIN, 0, 0, 2, true, true, false},
        {"vmla", &armx_emitter::VMLA, 1, 0, 2, true, true, false},
        {"vmls", &armx_emitter::VMLS, 1, 0, 2, true, true, false},
        {"vmul", &armx_emitter::VMUL, 1, 0, 2, true, true, false},
        {"vpadd", &armx_emitter::VPADD, 1, 0, 2, true, false, false},
        {"vpmax", &armx_emitter::VPMAX, 0, 0, 2, true, false, false},
        {"vpmin", &armx_emitter::VPMIN, 0, 0, 2, true, false, false},
        {"vqadd", &armx_emitter::VQADD, 0, 0, 3, false, true, false},
        {"vqsub", &armx_emitter::VQSUB, 0, 0, 3, false, true, false},
        {"vqdmulh", &armx_emitter::VQDMULH, 3, 1, 2, false, true, false},
        {"vqrdmulh", &armx_emitter::VQRDMULH, 3, 1, 2, false, true, false},
        {"vqshl", &armx_emitter::VQSHL, 0, 0, 3, false, true, true},
        {"vqrshl", &armx_emitter::VQRSHL, 0, 0, 3, false, true, true},
        {"vrhadd", &armx_emitter::VRHADD, 0, 0, 2, false, true, false},
        {"vrshl", &armx_emitter::VRSHL, 0, 0, 3, false, true, true},
        {"vsub", &armx_emitter::VSUB, 1, 0, 3, true, true, false},
        {"vtst", &armx_emitter::VTST, 2, 0, 2, false, true, false},
    };
    for (const auto &r : rows3) {
        for (int n = 0; n < 6; n++) {
            t.add(r.name, [&] {
                const vregs v = same_shape(t, r.quad);
                // A quarter of the cases use the float type where the instruction has one.
                const bool fl = r.has_float && t.rnd(0, 3) == 0;
                const int sz = t.rnd(r.min_size, r.max_size);
                const bool u = r.kind == 0 && t.coin();
                // These encodings have no condition field, so a random current condition must not
                // change the word; the text never shows it.
                t.cond();
                std::string dt;
                u32 size;
                if (fl) {
                    // The sign flag has no meaning for floats and is added at random to check that
                    // it is ignored.
                    size = F_32 | (t.coin() ? I_SIGNED : 0);
                    dt = "f32";
                } else {
                    // When the case is not unsigned, the signed flag is sometimes present and
                    // sometimes absent. Both must give the same word, so signed is the default.
                    size = size_flag(sz) | (u ? I_UNSIGNED : (t.coin() ? I_SIGNED : 0));
                    // Kinds 0 and 3 name the sign, as in "s16", kind 1 has the neutral "i16" and
                    // kind 2 just the number of bits.
                    dt = r.kind == 0 || r.kind == 3 ? su(sz, u) : r.kind == 1 ? fmt::format("i{}", size_bits(sz))
                                                                              : fmt::format("{}", size_bits(sz));
                }
                (t.e.*r.fn)(size, v.d, v.n, v.m);
                // Only the text changes order; the call keeps the emitter's own.
                const arm_reg a = r.swap ? v.m : v.n, b = r.swap ? v.n : v.m;
                return fmt::format("{}.{} {}, {}, {}", r.name, dt, rn(v.d), rn(a), rn(b));
            });
        }
    }
    // VSHL (register): the parameters name the values first, then the counts.
    for (int n = 0; n < 4; n++) {
        t.add("vshl(reg)", [&] {
            const vregs v = same_shape(t);
            const int sz = t.rnd(0, 3);
            const bool u = t.coin();
            t.e.VSHL(size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED), v.d, v.m, v.n);
            return fmt::format("vshl.{} {}, {}, {}", su(sz, u), rn(v.d), rn(v.m), rn(v.n));
        });
        t.add("vmul.p8", [&] {
            const vregs v = same_shape(t);
            // Polynomial multiplication is tested at 8 bits only, where the flag takes the place
            // of a sign.
            t.e.VMUL(I_POLYNOMIAL | I_8, v.d, v.n, v.m);
            return fmt::format("vmul.p8 {}, {}, {}", rn(v.d), rn(v.n), rn(v.m));
        });
        t.add("vfma/vfms", [&] {
            const vregs v = same_shape(t);
            const bool s = t.coin();
            if (s) {
                t.e.VFMS(F_32, v.d, v.n, v.m);
            } else {
                t.e.VFMA(F_32, v.d, v.n, v.m);
            }
            return fmt::format("{}.f32 {}, {}, {}", s ? "vfms" : "vfma", rn(v.d), rn(v.n), rn(v.m));
        });
        t.add("vrecps/vrsqrts", [&] {
            const vregs v = same_shape(t);
            const bool s = t.coin();
            if (s) {
                t.e.VRSQRTS(v.d, v.n, v.m);
            } else {
                t.e.VRECPS(v.d, v.n, v.m);
            }
            return fmt::format("{}.f32 {}, {}, {}", s ? "vrsqrts" : "vrecps", rn(v.d), rn(v.n), rn(v.m));
        });
    }
    // Instructions without a size argument. typed adds ".f32" to the comparisons of absolute
    // values; the bitwise operations have no type.
    const struct {
        const char *name;
        plain3 fn;
        bool swap;
        bool typed;
    } plains[] = {{"vacge", &armx_emitter::VACGE, false, true}, {"vacgt", &armx_emitter::VACGT, false, true},
        {"vacge", &armx_emitter::VACLE, true, true}, {"vacgt", &armx_emitter::VACLT, true, true},
        {"vand", &armx_emitter::VAND, false, false}, {"vbic", &armx_emitter::VBIC, false, false},
        {"vbif", &armx_emitter::VBIF, false, false}, {"vbit", &armx_emitter::VBIT, false, false},
        {"vbsl", &armx_emitter::VBSL, false, false}, {"veor", &armx_emitter::VEOR, false, false},
        {"vorn", &armx_emitter::VORN, false, false}, {"vorr", &armx_emitter::VORR, false, false}};
    for (const auto &p : plains) {
        for (int n = 0; n < 4; n++) {
            t.add(p.name, [&] {
                vregs v = same_shape(t);
                // vorr with two equal sources is a register move, and the tools print it as vmov.
                // The second source therefore steps to the next register, from the last of the
                // bank back to the first.
                if (v.n == v.m) {
                    v.m = static_cast<arm_reg>(v.q ? Q0 + ((v.m - Q0 + 1) % 16) : D0 + ((v.m - D0 + 1) % 32));
                }
                (t.e.*p.fn)(v.d, v.n, v.m);
                const arm_reg a = p.swap ? v.m : v.n, b = p.swap ? v.n : v.m;
                return fmt::format("{}{} {}, {}, {}", p.name, p.typed ? ".f32" : "", rn(v.d), rn(a), rn(b));
            });
        }
    }

    // Long, wide and narrow
    const struct {
        // Instructions whose operands have different widths. kind gives the banks of the three
        // registers as well as the spelling of the type.
        const char *name;
        neon3 fn;
        int kind; // 0 long s/u, 1 wide s/u, 2 narrow i, 3 long signed 16/32
        int min_size, max_size;
    } longs[] = {{"vabal", &armx_emitter::VABAL, 0, 0, 2}, {"vabdl", &armx_emitter::VABDL, 0, 0, 2},
        {"vaddl", &armx_emitter::VADDL, 0, 0, 2}, {"vmlal", &armx_emitter::VMLAL, 0, 0, 2},
        {"vmlsl", &armx_emitter::VMLSL, 0, 0, 2}, {"vmull", &armx_emitter::VMULL, 0, 0, 2},
        {"vsubl", &armx_emitter::VSUBL, 0, 0, 2}, {"vqdmlal", &armx_emitter::VQDMLAL, 3, 1, 2},
        {"vqdmlsl", &armx_emitter::VQDMLSL, 3, 1, 2}, {"vqdmull", &armx_emitter::VQDMULL, 3, 1, 2},
        {"vaddw", &armx_emitter::VADDW, 1, 0, 2}, {"vsubw", &armx_emitter::VSUBW, 1, 0, 2},
        {"vaddhn", &armx_emitter::VADDHN, 2, 1, 3}, {"vraddhn", &armx_emitter::VRADDHN, 2, 1, 3},
        {"vsubhn", &armx_emitter::VSUBHN, 2, 1, 3}, {"vrsubhn", &armx_emitter::VRSUBHN, 2, 1, 3}};
    for (const auto &l : longs) {
        for (int n = 0; n < 5; n++) {
            t.add(l.name, [&] {
                const int sz = t.rnd(l.min_size, l.max_size);
                const bool u = (l.kind == 0 || l.kind == 1) && t.coin();
                // The size is that of the source elements. A narrowing vaddhn.i16 thus yields
                // bytes, which is why those rows begin at index 1 and reach 64 bits.
                const u32 size = size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED);
                std::string dt = l.kind == 2 ? fmt::format("i{}", size_bits(sz)) : su(sz, u);
                arm_reg d, a, b;
                // Narrowing reads two Q registers into a D. Wide adds a D to a Q, and long
                // combines two D registers into a Q.
                if (l.kind == 2) {
                    d = t.dreg();
                    a = t.qreg();
                    b = t.qreg();
                } else if (l.kind == 1) {
                    d = t.qreg();
                    a = t.qreg();
                    b = t.dreg();
                } else {
                    d = t.qreg();
                    a = t.dreg();
                    b = t.dreg();
                }
                (t.e.*l.fn)(size, d, a, b);
                return fmt::format("{}.{} {}, {}, {}", l.name, dt, rn(d), rn(a), rn(b));
            });
        }
    }
    t.add("vmull.p8", [&] {
        const arm_reg d = t.qreg(), a = t.dreg(), b = t.dreg();
        t.e.VMULL(I_POLYNOMIAL | I_8, d, a, b);
        return fmt::format("vmull.p8 {}, {}, {}", rn(d), rn(a), rn(b));
    });
    for (int n = 0; n < 6; n++) {
        t.add("by scalar", [&] {
            const bool q = t.coin(), mul = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg(), a = q ? t.qreg() : t.dreg();
            // A 32-bit scalar can lie only in d0 to d15, because one bit of the register field is
            // spent on the lane index.
            const int reg = t.rnd(0, 15), index = t.rnd(0, 1);
            const arm_reg scalar = DScalar(static_cast<arm_reg>(D0 + reg), index);
            if (mul) {
                t.e.VMUL_scalar(F_32, d, a, scalar);
            } else {
                t.e.VMLA_scalar(F_32, d, a, scalar);
            }
            return fmt::format("{}.f32 {}, {}, d{}[{}]", mul ? "vmul" : "vmla", rn(d), rn(a), reg, index);
        });
        t.add("by scalar (Q)", [&] {
            // The four lanes of a quad register are counted through its two halves: Q1 with index
            // 3 is d3[1]. Q7 is the last whose halves lie within d15.
            const int qr = t.rnd(0, 7), index = t.rnd(0, 3);
            const arm_reg d = t.qreg(), a = t.qreg();
            t.e.VMUL_scalar(F_32, d, a, QScalar(static_cast<arm_reg>(Q0 + qr), index));
            return fmt::format("vmul.f32 {}, {}, d{}[{}]", rn(d), rn(a), 2 * qr + (index >> 1), index & 1);
        });
    }

    // Two registers
    const struct {
        // The same idea for two registers. suffix holds the ", #0" of the comparisons with zero,
        // which the call does not need since the overload implies it.
        const char *name;
        neon2 fn;
        int kind; // 0 signed, 1 integer i, 2 untyped, 3 s/u, 4 signed with zero operand, 5 integer with zero
        // The limits mark which sizes have an encoding. vuzp and vzip end at 16 bits, as their
        // 32-bit D forms are only another name for vtrn, and the reversals need elements narrower
        // than the group they reverse.
        int min_size, max_size;
        bool has_float;
        const char *suffix;
    } twos[] = {{"vabs", &armx_emitter::VABS, 0, 0, 2, true, ""}, {"vneg", &armx_emitter::VNEG, 0, 0, 2, true, ""},
        {"vceq", &armx_emitter::VCEQ, 5, 0, 2, true, ", #0"}, {"vcge", &armx_emitter::VCGE, 4, 0, 2, true, ", #0"},
        {"vcgt", &armx_emitter::VCGT, 4, 0, 2, true, ", #0"}, {"vcle", &armx_emitter::VCLE, 4, 0, 2, true, ", #0"},
        {"vclt", &armx_emitter::VCLT, 4, 0, 2, true, ", #0"}, {"vcls", &armx_emitter::VCLS, 0, 0, 2, false, ""},
        {"vclz", &armx_emitter::VCLZ, 1, 0, 2, false, ""}, {"vcnt", &armx_emitter::VCNT, 2, 0, 0, false, ""},
        {"vqabs", &armx_emitter::VQABS, 0, 0, 2, false, ""}, {"vqneg", &armx_emitter::VQNEG, 0, 0, 2, false, ""},
        {"vpadal", &armx_emitter::VPADAL, 3, 0, 2, false, ""}, {"vpaddl", &armx_emitter::VPADDL, 3, 0, 2, false, ""},
        {"vtrn", &armx_emitter::VTRN, 2, 0, 2, false, ""}, {"vuzp", &armx_emitter::VUZP, 2, 0, 1, false, ""},
        {"vzip", &armx_emitter::VZIP, 2, 0, 1, false, ""}, {"vrev64", &armx_emitter::VREV64, 2, 0, 2, false, ""},
        {"vrev32", &armx_emitter::VREV32, 2, 0, 1, false, ""}, {"vrev16", &armx_emitter::VREV16, 2, 0, 0, false, ""}};
    for (const auto &r : twos) {
        for (int n = 0; n < 5; n++) {
            t.add(r.name, [&] {
                const bool q = t.coin();
                const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
                // One case in three is a float where the row allows it.
                const bool fl = r.has_float && t.rnd(0, 2) == 0;
                const int sz = t.rnd(r.min_size, r.max_size);
                const bool u = r.kind == 3 && t.coin();
                std::string dt;
                u32 size;
                if (fl) {
                    size = F_32;
                    dt = "f32";
                } else {
                    // Unsigned is requested only for kind 3; the other kinds get the signed flag,
                    // and their text shows it just for kinds 0 and 4.
                    size = size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED);
                    switch (r.kind) {
                    case 0:
                    case 4:
                        dt = su(sz, false);
                        break;
                    case 3:
                        dt = su(sz, u);
                        break;
                    case 1:
                    case 5:
                        dt = fmt::format("i{}", size_bits(sz));
                        break;
                    default:
                        dt = fmt::format("{}", size_bits(sz));
                        break;
                    }
                }
                (t.e.*r.fn)(size, d, m);
                return fmt::format("{}.{} {}, {}{}", r.name, dt, rn(d), rn(m), r.suffix);
            });
        }
    }
    for (int n = 0; n < 4; n++) {
        t.add("vmvn/vswp", [&] {
            const bool q = t.coin(), swp = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
            if (swp) {
                t.e.VSWP(d, m);
            } else {
                t.e.VMVN(d, m);
            }
            return fmt::format("{} {}, {}", swp ? "vswp" : "vmvn", rn(d), rn(m));
        });
        t.add("vdup(scalar)", [&] {
            const bool q = t.coin();
            const int sz = t.rnd(0, 2);
            const arm_reg d = q ? t.qreg() : t.dreg(), m = t.dreg();
            // The source is a D register whatever the destination, so the limit is the lane count
            // of 64 bits: 8, 4 or 2.
            const int index = t.rnd(0, (8 >> sz) - 1);
            t.e.VDUP(size_flag(sz) | (sz == 2 && t.coin() ? F_32 : 0), d, m, static_cast<u8>(index));
            return fmt::format("vdup.{} {}, {}[{}]", size_bits(sz), rn(d), rn(m), index);
        });
        t.add("vext", [&] {
            const vregs v = same_shape(t);
            // The byte offset must stay inside one operand: below 16 for Q and below 8 for D
            // registers.
            const int index = t.rnd(0, v.q ? 15 : 7);
            t.e.VEXT(v.d, v.n, v.m, static_cast<u8>(index));
            return fmt::format("vext.8 {}, {}, {}, #{}", rn(v.d), rn(v.n), rn(v.m), index);
        });
        t.add("vrecpe/vrsqrte", [&] {
            const bool q = t.coin(), fl = t.coin(), sq = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
            if (sq) {
                t.e.VRSQRTE(fl ? F_32 : I_32, d, m);
            } else {
                t.e.VRECPE(fl ? F_32 : I_32, d, m);
            }
            // The integer estimates exist only for unsigned values, so I_32 without a sign flag is
            // printed as u32.
            return fmt::format("{}.{} {}, {}", sq ? "vrsqrte" : "vrecpe", fl ? "f32" : "u32", rn(d), rn(m));
        });
        t.add("vmovl", [&] {
            const int sz = t.rnd(0, 2);
            const bool u = t.coin();
            const arm_reg d = t.qreg(), m = t.dreg();
            // The flag gives the narrow source size; each result element is twice as wide.
            t.e.VMOVL(size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED), d, m);
            return fmt::format("vmovl.{} {}, {}", su(sz, u), rn(d), rn(m));
        });
        t.add("vmovn/vqmovn/vqmovun", [&] {
            // The size is again that of the wide source, from 16 to 64 bits. The variant without
            // saturation ignores the sign, which its text shows as "i".
            const int sz = t.rnd(1, 3), which = t.rnd(0, 2);
            const bool u = t.coin();
            const arm_reg d = t.dreg(), m = t.qreg();
            const u32 size = size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED);
            if (which == 0) {
                t.e.VMOVN(size, d, m);
                return fmt::format("vmovn.i{} {}, {}", size_bits(sz), rn(d), rn(m));
            }
            if (which == 1) {
                t.e.VQMOVN(size, d, m);
                return fmt::format("vqmovn.{} {}, {}", su(sz, u), rn(d), rn(m));
            }
            // Takes signed input and saturates it to unsigned output, so the signed flag is fixed
            // and the unsigned coin is not used.
            t.e.VQMOVUN(size_flag(sz) | I_SIGNED, d, m);
            return fmt::format("vqmovun.s{} {}, {}", size_bits(sz), rn(d), rn(m));
        });
        t.add("vcvt(neon)", [&] {
            const bool q = t.coin(), to_int = t.coin(), u = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
            // The base type names the result: F_32 converts to float and I_32 to an integer. The
            // sign flag belongs to the integer side in both directions.
            t.e.VCVT((to_int ? I_32 : F_32) | (u ? I_UNSIGNED : I_SIGNED), d, m);
            return to_int ? fmt::format("vcvt.{}32.f32 {}, {}", u ? "u" : "s", rn(d), rn(m))
                          : fmt::format("vcvt.f32.{}32 {}, {}", u ? "u" : "s", rn(d), rn(m));
        });
        t.add("vcvt f16", [&] {
            const bool up = t.coin();
            // Half precision needs half the space, so the D register holds the four 16-bit values
            // and the Q register the four floats.
            const arm_reg q = t.qreg(), d = t.dreg();
            if (up) {
                t.e.VCVTF32F16(q, d);
                return fmt::format("vcvt.f32.f16 {}, {}", rn(q), rn(d));
            }
            t.e.VCVTF16F32(d, q);
            return fmt::format("vcvt.f16.f32 {}, {}", rn(d), rn(q));
        });
        t.add("vdup(core)", [&] {
            const bool q = t.coin();
            const int sz = t.rnd(0, 2);
            const arm_reg d = q ? t.qreg() : t.dreg(), r = t.core(0, 12);
            // The text carries no suffix here, so the current condition must not reach the word.
            t.cond();
            t.e.VDUP(sz == 2 && t.coin() ? F_32 : size_flag(sz), d, r);
            return fmt::format("vdup.{} {}, {}", size_bits(sz), rn(d), rn(r));
        });
        t.add("integer_size overloads", [&] {
            const int which = t.rnd(0, 2);
            const int sz = t.rnd(0, 3);
            if (which == 0) {
                const vregs v = same_shape(t);
                // The enumerators are numbered like the size index, so the cast yields the element
                // size directly.
                t.e.VADD(static_cast<integer_size>(sz), v.d, v.n, v.m);
                return fmt::format("vadd.i{} {}, {}, {}", size_bits(sz), rn(v.d), rn(v.n), rn(v.m));
            }
            const arm_reg d = t.qreg(), a = t.qreg(), b = t.qreg();
            if (which == 1) {
                t.e.VABD(I_I32, d, a, b);
                return fmt::format("vabd.f32 {}, {}, {}", rn(d), rn(a), rn(b));
            }
            t.e.VSUB(static_cast<integer_size>(sz), d, a, b);
            return fmt::format("vsub.i{} {}, {}, {}", size_bits(sz), rn(d), rn(a), rn(b));
        });

        // Shifts by immediate
        t.add("vshl(imm)", [&] {
            const bool q = t.coin();
            const int sz = t.rnd(0, 3);
            // A left shift may be 0 but must stay below the element width.
            const int shift = t.rnd(0, size_bits(sz) - 1);
            const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
            t.e.VSHL(size_flag(sz) | (t.coin() ? I_UNSIGNED : 0), d, m, shift);
            return fmt::format("vshl.i{} {}, {}, #{}", size_bits(sz), rn(d), rn(m), shift);
        });
        t.add("vshr", [&] {
            const bool q = t.coin(), u = t.coin();
            const int sz = t.rnd(0, 3);
            // A right shift goes from 1 up to the full element width; 0 has no encoding.
            const int shift = t.rnd(1, size_bits(sz));
            const arm_reg d = q ? t.qreg() : t.dreg(), m = q ? t.qreg() : t.dreg();
            t.e.VSHR(size_flag(sz) | (u ? I_UNSIGNED : I_SIGNED), d, m, shift);
            return fmt::format("vshr.{} {}, {}, #{}", su(sz, u), rn(d), rn(m), shift);
        });
        t.add("vshrn", [&] {
            const int sz = t.rnd(1, 3);
            // The limit is the width of the narrowed result: for a 32-bit source, at most 16.
            const int shift = t.rnd(1, size_bits(sz) / 2);
            const arm_reg d = t.dreg(), m = t.qreg();
            t.e.VSHRN(size_flag(sz), d, m, shift);
            return fmt::format("vshrn.i{} {}, {}, #{}", size_bits(sz), rn(d), rn(m), shift);
        });
        t.add("vshll", [&] {
            const int sz = t.rnd(0, 2);
            // A shift by the full element width has an encoding of its own that does not depend on
            // the sign, so the text changes from "s" to "i". Drawing it half the time covers both
            // encodings.
            const bool max = t.coin();
            const int shift = max ? size_bits(sz) : t.rnd(1, size_bits(sz) - 1);
            const arm_reg d = t.qreg(), m = t.dreg();
            t.e.VSHLL(size_flag(sz) | I_SIGNED, d, m, shift);
            return max ? fmt::format("vshll.i{} {}, {}, #{}", size_bits(sz), rn(d), rn(m), shift)
                       : fmt::format("vshll.s{} {}, {}, #{}", size_bits(sz), rn(d), rn(m), shift);
        });
        t.add("encode_shift_by_imm", [&] {
            const arm_reg d = t.dreg(), m = t.dreg();
            const int shift = t.rnd(1, 15);
            // The shared encoder is called directly, and with these arguments it must give the
            // word of vshr.u16. One D shape and one element size are enough, as the members above
            // cover the rest.
            t.e.encode_shift_by_imm(I_16 | I_UNSIGNED, d, m, shift, 0, false, true, false);
            return fmt::format("vshr.u16 {}, {}, #{}", rn(d), rn(m), shift);
        });

        // Element loads and stores
        auto address = [&t](arm_reg base, int align_bits) {
            // The last register field doubles as the addressing mode: 15 means no write-back, 13
            // means advance by the transferred size, and any other register is added afterwards.
            // The text and the register are returned together so that they agree.
            const int post = t.rnd(0, 2);
            const arm_reg rm = post == 0 ? R15 : post == 1 ? R13 : t.core(0, 12);
            std::string a = align_bits ? fmt::format("[{} :{}]", rn(base), align_bits) : fmt::format("[{}]", rn(base));
            if (post == 1) {
                a += "!";
            } else if (post == 2) {
                a += ", " + rn(rm);
            }
            return std::pair<std::string, arm_reg>(a, rm);
        };
        t.add("vld1/vst1", [&] {
            const int regs = t.rnd(1, 4), sz = t.rnd(0, 3);
            // The list has to end at d31 or before, so the start depends on its length.
            const int first = t.rnd(0, 32 - regs);
            const bool load = t.coin();
            int align = 0;
            if (regs == 2 || regs == 4) {
                // align counts up from "none", and the text needs bits: 32 << align gives 64, 128
                // and 256 for 1 to 3. The largest is only for four registers.
                align = t.rnd(0, regs == 2 ? 2 : 3);
            } else if (t.coin()) {
                align = 2 & (regs == 1 ? 0 : 2); // one or three registers take no 128-bit alignment
            }
            arm_reg base = t.core(0, 12);
            auto [addr, rm] = address(base, align ? 32 << align : 0);
            // The offset register should not be the base as well. The base steps to the next
            // register, r12 wrapping to r0, and the address is drawn again because its text
            // already names the old one.
            if (rm == base) {
                base = static_cast<arm_reg>((base + 1) % 13);
                std::tie(addr, rm) = address(base, align ? 32 << align : 0);
            }
            const arm_reg d = static_cast<arm_reg>(D0 + first);
            if (load) {
                t.e.VLD1(size_flag(sz), d, base, regs, static_cast<NEONAlignment>(align), rm);
            } else {
                t.e.VST1(size_flag(sz), d, base, regs, static_cast<NEONAlignment>(align), rm);
            }
            return fmt::format("{}.{} {}, {}", load ? "vld1" : "vst1", size_bits(sz), vlist('d', first, regs), addr);
        });
        t.add("vld1/vst1 lane", [&] {
            const int sz = t.rnd(0, 2);
            // Alignment is requested only for 16 and 32 bits; a single byte has none to state.
            const bool load = t.coin(), aligned = sz > 0 && t.coin(), q = t.coin();
            const int lanes = 8 >> sz;
            const arm_reg base = t.core(0, 12);
            auto [addr, rm] = address(base, aligned ? size_bits(sz) : 0);
            int lane, dnum;
            arm_reg v;
            // Only 32-bit lanes are tested through a Q register, where 0 to 3 count across both
            // halves. Lanes 2 and 3 lie in the upper D register: Q1 lane 3 is d3[1].
            if (q && sz == 2) {
                const int qn = t.rnd(0, 15);
                lane = t.rnd(0, 3);
                v = static_cast<arm_reg>(Q0 + qn);
                dnum = 2 * qn + (lane >= 2 ? 1 : 0);
            } else {
                dnum = t.rnd(0, 31);
                lane = t.rnd(0, lanes - 1);
                v = static_cast<arm_reg>(D0 + dnum);
            }
            if (load) {
                t.e.VLD1_lane(size_flag(sz), v, base, lane, aligned, rm);
            } else {
                t.e.VST1_lane(size_flag(sz), v, base, lane, aligned, rm);
            }
            // The assembler wants the index within the D register, so the upper half starts again
            // at 0.
            const int shown = (q && sz == 2 && lane >= 2) ? lane - 2 : lane;
            return fmt::format("{}.{} {{d{}[{}]}}, {}", load ? "vld1" : "vst1", size_bits(sz), dnum, shown, addr);
        });
        t.add("vld1 all lanes", [&] {
            const int sz = t.rnd(0, 2);
            const bool q = t.coin(), aligned = sz > 0 && t.coin();
            const arm_reg base = t.core(0, 12);
            auto [addr, rm] = address(base, aligned ? size_bits(sz) : 0);
            const arm_reg v = q ? t.qreg() : t.dreg();
            t.e.VLD1_all_lanes(size_flag(sz), v, base, aligned, rm);
            // subbase gives the number of the D register at which v starts, and a quad destination
            // fills that one and the next.
            const int dn = static_cast<int>(subbase(v));
            const std::string list = q ? fmt::format("{{d{}[], d{}[]}}", dn, dn + 1) : fmt::format("{{d{}[]}}", dn);
            return fmt::format("vld1.{} {}, {}", size_bits(sz), list, addr);
        });

        // Immediates
        t.add("vmov/vorr/vbic/vmvn imm", [&] {
            const bool q = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg();
            const int which = t.rnd(0, 3);
            // Starts at 1. Zero would be the same value under every shift, and the assembler's
            // choice of mode could then differ from the one requested.
            const int imm8 = t.rnd(1, 255);
            const bool i16 = t.coin();
            // The mode encodes the element size and the byte position. 0, 2, 4 and 6 put the byte
            // at bits 0, 8, 16 and 24 of a word; 8 and 10 put it at bits 0 and 8 of a halfword.
            const int mode = i16 ? 8 + 2 * t.rnd(0, 1) : 2 * t.rnd(0, 3);
            const u32 size = i16 ? I_16 : I_32;
            // Mode 4 with 0xA5 gives 0xA50000, and mode 10 with the same byte gives 0xA500.
            const u32 value = static_cast<u32>(imm8) << (i16 ? (mode - 8) * 4 : mode * 4);
            const char *names[4] = {"vmov", "vorr", "vbic", "vmvn"};
            switch (which) {
            case 0:
                t.e.VMOV_imm(size, d, mode, imm8);
                break;
            case 1:
                t.e.VORR_imm(size, d, mode, imm8);
                break;
            case 2:
                t.e.VBIC_imm(size, d, mode, imm8);
                break;
            default:
                t.e.VMVN_imm(size, d, mode, imm8);
                break;
            }
            return fmt::format("{}.i{} {}, #0x{:x}", names[which], i16 ? 16 : 32, rn(d), value);
        });
        t.add("vmov imm i8/i64", [&] {
            const bool q = t.coin(), i64 = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg();
            const int imm8 = t.rnd(0, 255);
            if (!i64) {
                t.e.VMOV_imm(I_8, d, 14, imm8);
                return fmt::format("vmov.i8 {}, #0x{:x}", rn(d), imm8);
            }
            t.e.VMOV_imm(I_64, d, 30, imm8);
            u64 v = 0;
            // In this mode every bit of the immediate becomes a whole byte: 0xA5 has bits 0, 2, 5
            // and 7 set and yields 0xFF00FF0000FF00FF.
            for (int b = 0; b < 8; b++) {
                if (imm8 & (1 << b)) {
                    v |= u64{0xFF} << (8 * b);
                }
            }
            return fmt::format("vmov.i64 {}, #0x{:x}", rn(d), v);
        });
        t.add("write_vimm", [&] {
            const arm_reg d = t.dreg();
            const int imm8 = t.rnd(0, 255);
            // The raw writer with mode 14 and operation 0 must give the same word as the byte form
            // of VMOV_imm.
            t.e.write_vimm(d, 14, static_cast<u8>(imm8), 0);
            return fmt::format("vmov.i8 {}, #0x{:x}", rn(d), imm8);
        });
        t.add("vmov_immf", [&] {
            const bool q = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg();
            // All three have an 8-bit VFP form, so a single instruction is enough.
            const float values[3] = {1.0f, 1.5f, -1.0f};
            const float v = values[t.rnd(0, 2)];
            t.e.VMOV_immf(d, v);
            return fmt::format("vmov.f32 {}, #{}", rn(d), fmt_float(v));
        });
        t.add("vmov_neon(value)", [&] {
            const bool q = t.coin();
            const arm_reg d = q ? t.qreg() : t.dreg();
            // VMOV_neon finds the encoding from the value alone. Each case builds a value for one
            // form and names the form expected. The byte is nonzero, so the shifted values stay
            // distinct.
            const u32 b = static_cast<u32>(t.rnd(1, 255));
            switch (t.rnd(0, 6)) {
            case 0: {
                const int sh = 8 * t.rnd(0, 3);
                t.e.VMOV_neon(I_32, d, b << sh);
                return fmt::format("vmov.i32 {}, #0x{:x}", rn(d), b << sh);
            }
            case 1: {
                const int sh = 8 * t.rnd(0, 1);
                t.e.VMOV_neon(I_16, d, b << sh);
                return fmt::format("vmov.i16 {}, #0x{:x}", rn(d), b << sh);
            }
            case 2:
                // The form that fills the bits below the byte with ones: 0x12 gives 0x12FF. The
                // next case does the same with sixteen ones.
                t.e.VMOV_neon(I_32, d, (b << 8) | 0xFF);
                return fmt::format("vmov.i32 {}, #0x{:x}", rn(d), (b << 8) | 0xFF);
            case 3:
                t.e.VMOV_neon(I_32, d, (b << 16) | 0xFFFF);
                return fmt::format("vmov.i32 {}, #0x{:x}", rn(d), (b << 16) | 0xFFFF);
            case 4:
                t.e.VMOV_neon(I_8, d, b);
                return fmt::format("vmov.i8 {}, #0x{:x}", rn(d), b);
            case 5: {
                const u32 imm8 = b | 1; // keeps the pattern out of the integer forms
                // The float form is requested by the bit pattern of the value, so the float is
                // copied into an integer before the call.
                const float f = vfp_imm_value(imm8);
                u32 bits;
                std::memcpy(&bits, &f, 4);
                t.e.VMOV_neon(F_32, d, bits);
                return fmt::format("vmov.f32 {}, #{}", rn(d), fmt_float(f));
            }
            default: {
                // Four random bits choose which bytes of the word are 0xFF.
                const u32 bytes = b & 0xF;
                u32 x = 0;
                for (int i = 0; i < 4; i++) {
                    if (bytes & (1u << i)) {
                        x |= 0xFFu << (8 * i);
                    }
                }
                // Patterns that a simpler form also covers are replaced: repeated bytes, a single
                // byte at any position, and bytes followed by ones. For them the text could not
                // predict vmov.i64.
                if ((x & 0xFF) * 0x01010101u == x || x <= 0xFF || (x & ~0xFF00u) == 0 || (x & ~0xFF0000u) == 0 ||
                    (x & ~0xFF000000u) == 0 || (x & 0xFFFF00FFu) == 0xFFu || (x & 0xFF00FFFFu) == 0xFFFFu) {
                    x = 0xFF0000FFu; // a pattern only the byte-mask form takes
                }
                t.e.VMOV_neon(I_32, d, x);
                // The word is repeated in both halves of the 64-bit text, so 0xFF0000FF becomes
                // 0xFF0000FFFF0000FF.
                u64 v = 0;
                for (int i = 0; i < 8; i++) {
                    if (x & (0xFFu << (8 * (i & 3)))) {
                        v |= u64{0xFF} << (8 * i);
                    }
                }
                return fmt::format("vmov.i64 {}, #0x{:x}", rn(d), v);
            }
            }
        });
    }
}


// Text normalisation ------------------------------------------------------

std::string trim(const std::string &s) {
    // Blank or empty input gives an empty string instead of an invalid range.
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) {
        return "";
    }
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Brings a number to one spelling: hexadecimal becomes decimal, and a fraction its shortest %g
// form. "0x10" and "16" both yield "16".
std::string number_token(const std::string &tok) {
    if (tok.find('.') != std::string::npos && tok.find("0x") == std::string::npos) {
        char *end = nullptr;
        const double d = std::strtod(tok.c_str(), &end);
        // The whole token must parse as a number; otherwise it is returned unchanged.
        if (end && *end == 0) {
            return fmt::format("{:g}", d);
        }
        return tok;
    }
    errno = 0;
    const bool neg = !tok.empty() && tok[0] == '-';
    const unsigned long long v = std::strtoull(neg ? tok.c_str() + 1 : tok.c_str(), nullptr, 0);
    if (neg) {
        // Negative values become their 32-bit pattern, so "-16" yields 4294967280 and matches a
        // tool that prints the unsigned form.
        return fmt::format("{}", static_cast<u32>(0u - static_cast<u32>(v)));
    }
    return fmt::format("{}", v);
}

// Both sides go through the same steps, and the later ones rely on what the earlier ones did: the
// aliases expect single spaces, and numbers are rewritten last. address is needed for branches,
// whose target objdump prints in absolute form. is_objdump enables the repairs that read its
// comments.
std::string normalise(std::string s, std::size_t address, bool is_objdump) {
    std::string comment;
    for (const char mark : {'@', ';'}) {
        const auto at = s.find(mark);
        if (at != std::string::npos) {
            // The comment is cut from the instruction but kept, because nop and the VFP immediates
            // are settled further down with its help.
            comment = s.substr(at + 1);
            s = s.substr(0, at);
        }
    }
    // Drops the symbol that objdump adds after an address, such as " <name>".
    if (const auto sym = s.find(" <"); sym != std::string::npos && s.back() == '>') {
        s = s.substr(0, sym);
    }
    for (char &ch : s) {
        if (ch == '\t') {
            ch = ' ';
        }
    }
    s = trim(s);
    // one space after the mnemonic, none elsewhere around separators
    std::string out;
    // The first space separates the mnemonic and is kept. A later one survives only between two
    // words, as in "lsl #2", and goes when it touches a comma, bracket or brace. "ldr r1, [r2, r3,
    // lsl #2]" becomes "ldr r1,[r2,r3,lsl #2]".
    bool seen_space = false;
    for (std::size_t i = 0; i < s.size(); i++) {
        const char ch = s[i];
        if (ch == ' ') {
            if (!seen_space) {
                out += ' ';
                seen_space = true;
            } else if (!out.empty() && out.back() != ' ' && out.back() != ',' && out.back() != '{' &&
                       out.back() != '[' && i + 1 < s.size() && s[i + 1] != ',' && s[i + 1] != ' ' &&
                       s[i + 1] != '}' && s[i + 1] != ']') {
                out += ' ';
            }
            continue;
        }
        // Takes back a space that was kept just before a separator. The test on the first space
        // protects the one after the mnemonic.
        if ((ch == ',' || ch == '}' || ch == ']') && !out.empty() && out.back() == ' ' && seen_space &&
            out.find(' ') != out.size() - 1) {
            out.pop_back();
        }
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    s = out;

    // Synonyms, applied in this order. Register names come first, so that a later pattern such as
    // the shifted mov sees only numbered registers. "push {r4,lr}" ends as "stmdb r13!,{r4,r14}",
    // and "mov r1,r3,lsr #4" as "lsr r1,r3,#4". The table is static because building regular
    // expressions is slow and this runs twice for each case.
    static const std::vector<std::pair<std::regex, std::string>> aliases = {
        {std::regex(R"(\bsp\b)"), "r13"},
        {std::regex(R"(\blr\b)"), "r14"},
        {std::regex(R"(\bpc\b)"), "r15"},
        {std::regex(R"(\bip\b)"), "r12"},
        {std::regex(R"(\bfp\b)"), "r11"},
        {std::regex(R"(\bsl\b)"), "r10"},
        {std::regex(R"(\bsb\b)"), "r9"},
        {std::regex(R"(^push(\w*) )"), "stmdb$1 r13!,"},
        {std::regex(R"(^pop(\w*) )"), "ldm$1 r13!,"},
        {std::regex(R"(^vpush(\w*) )"), "vstmdb$1 r13!,"},
        {std::regex(R"(^vpop(\w*) )"), "vldmia$1 r13!,"},
        {std::regex(R"(^ldmia)"), "ldm"},
        {std::regex(R"(^ldmfd)"), "ldm"},
        {std::regex(R"(^stmia)"), "stm"},
        {std::regex(R"(^stmea)"), "stm"},
        {std::regex(R"(^stmfd)"), "stmdb"},
        {std::regex(R"(^mov(s?)((?:eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?) (r\d+),(r\d+),(lsl|lsr|asr|ror) (\S+)$)"),
            "$5$1$2 $3,$4,$6"},
        {std::regex(R"(\{d(\d+)\[\]-d(\d+)\[\]\})"), "{d$1[],d$2[]}"},
        {std::regex(R"(^vmov((?:eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?) (q\d+),(q\d+)$)"), "vorr$1 $2,$3,$3"},
    };
    for (const auto &[re, repl] : aliases) {
        s = std::regex_replace(s, re, repl);
    }
    // objdump prints the register move used as a no-op as "nop" and names the real instruction in
    // its comment. Only then is it turned back, so the architectural hint would still count as
    // different.
    if (is_objdump && s == "nop" && comment.find("mov r0, r0") != std::string::npos) {
        s = "mov r0,r0";
    }
    // VFP immediates: objdump shows imm8, its comment the value.
    if (is_objdump && std::regex_search(s, std::regex(R"(^vmov\w*\.f(32|64) s|^vmov\w*\.f(32|64) d)")) &&
        s.find('#') != std::string::npos && s.rfind('[') == std::string::npos) {
        std::istringstream words(comment);
        // The value is the last word of the comment. A hexadecimal word there is not the value,
        // and then the operand stays as it was.
        std::string last, w;
        while (words >> w) {
            last = w;
        }
        if (!last.empty() && last.find("0x") == std::string::npos) {
            s = s.substr(0, s.find('#') + 1) + last;
        }
    }
    // Branch targets relative to the instruction.
    static const std::regex branch(R"(^(bl?(?:eq|ne|cs|cc|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?) (\S+)$)");
    std::smatch m;
    // Matches b and bl with an optional condition and one operand. bx, blx and bic do not fit the
    // pattern and go on to the steps below.
    if (std::regex_match(s, m, branch)) {
        const std::string target = m[2];
        long rel;
        if (target[0] == '.') {
            rel = std::strtol(target.c_str() + 1, nullptr, 10);
        } else {
            // objdump's target is absolute, so the address of the instruction is taken off: target
            // 0x60 at 0x20 is +64. The subtraction wraps in 32 bits and the signed cast restores
            // backward distances.
            rel = static_cast<s32>(static_cast<u32>(std::strtoul(target.c_str(), nullptr, 16)) -
                                   static_cast<u32>(address));
        }
        return fmt::format("{} .{:+}", std::string(m[1]), rel);
    }
    // Float immediates compare as values.
    static const std::regex float_imm(R"(^(vmov\w*\.f(?:32|64) [^#]*#)(\S+)$)");
    if (std::regex_match(s, m, float_imm)) {
        // Parsing both sides makes "1.0" and "1.000000e+00" the same "1". The result is returned
        // at once, as no integer rule applies to it.
        return std::string(m[1]) + fmt::format("{:g}", std::strtod(std::string(m[2]).c_str(), nullptr));
    }
    // objdump names the integer left shift by its signed type.
    s = std::regex_replace(s, std::regex(R"(^vshl\.s(\d+) (.*#\d+)$)"), "vshl.i$1 $2");
    // Explicit rotations of data-processing immediates become the value.
    static const std::regex rotated(R"(#(-?(?:0x)?[0-9a-f]+),#?(\d+)$)");
    static const std::regex dp(R"(^(and|eor|sub|rsb|add|adc|sbc|rsc|orr|bic|mov|mvn|tst|teq|cmp|cmn|msr))");
    // Only data-processing mnemonics are treated this way, because a pair of numbers at the end
    // means something else in a bit-field instruction such as ubfx.
    if (std::regex_search(s, dp) && std::regex_search(s, m, rotated)) {
        const u32 v = static_cast<u32>(std::strtoll(std::string(m[1]).c_str(), nullptr, 0));
        const u32 r = static_cast<u32>(std::stoul(m[2])) & 31;
        // "#4,30" becomes "#16". Rotation 0 is separate, since a shift by 32 would be undefined.
        const u32 value = r ? ((v >> r) | (v << (32 - r))) : v;
        s = s.substr(0, static_cast<std::size_t>(m.position(0))) + fmt::format("#{}", value);
    }
    // Numbers in one form.
    static const std::regex num(R"((^|[#,\[ ])(-?(?:0x[0-9a-f]+|[0-9]+(?:\.[0-9]+)?(?:e[-+]?[0-9]+)?))(?=$|[,\]\} ]))");
    std::string result;
    auto begin = s.cbegin();
    // A number counts only after a separator and before another, so the digits in r12 or d3 are
    // left alone. Text between the matches is copied as it stands.
    for (std::sregex_iterator it(s.begin(), s.end(), num), end; it != end; ++it) {
        result.append(begin, s.cbegin() + it->position(2));
        result += number_token((*it)[2]);
        // Continues after the number itself, not after the whole match, because the match also
        // includes the separator in front.
        begin = s.cbegin() + it->position(2) + it->length(2);
    }
    result.append(begin, s.cend());
    s = result;
    // "#0.0" and "#0" are one zero.
    s = std::regex_replace(s, std::regex(R"(#0\.0$)"), "#0");
    return s;
}

// Returns true only when the command started and ended with status 0. The output is handed over on
// failure too, as it then holds the error messages. Only standard output is captured, so callers
// that want the errors redirect them.
bool run_tool(const std::string &cmd, std::string *output) {
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) {
        return false;
    }
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    const int rc = pclose(p);
    if (output) {
        *output = out;
    }
    return rc == 0;
}

} // namespace

// Goes through four stages: build the table, assemble its texts, compare the words, compare the
// disassembly. Fatal assertions guard what the next stage needs; individual mismatches are
// collected so that one run shows them all.
TEST(armemitter_oracle, every_encoder_matches_the_assembler) {
#if defined(TAVRIN_ARM_AS) && defined(TAVRIN_ARM_OBJDUMP) && defined(TAVRIN_ARM_OBJCOPY)
    const std::string as = TAVRIN_ARM_AS, objdump = TAVRIN_ARM_OBJDUMP, objcopy = TAVRIN_ARM_OBJCOPY;
#else
    const std::string as, objdump, objcopy;
#endif
    // A missing tool skips the test instead of failing it. An empty assembler path stands for all
    // three, because the paths are either all defined or all empty.
    if (as.empty() || as.find("NOTFOUND") != std::string::npos || objdump.find("NOTFOUND") != std::string::npos ||
        objcopy.find("NOTFOUND") != std::string::npos) {
        GTEST_SKIP() << "arm-none-eabi binutils are not installed";
    }

    table_builder t;
    // Edge cases come first and draw nothing from the generator, so adding one leaves the random
    // operands of the other builders unchanged.
    build_edges(t);
    build_core(t);
    build_misc(t);
    build_loadstore(t);
    build_vfp(t);
    build_neon(t);
    // Reported without stopping, since the remaining table is still consistent.
    for (const auto &f : t.failures) {
        ADD_FAILURE() << f;
    }
    // Guards against a table that is nearly empty, with which the comparisons below would pass
    // without checking much.
    ASSERT_GT(t.cases.size(), 500u);
    RecordProperty("cases", static_cast<int>(t.cases.size()));

    // The process number keeps two runs at the same time from overwriting each other's files.
    const auto dir = std::filesystem::temp_directory_path() /
                     fmt::format("tavrin-armemitter-oracle-{}", static_cast<long>(::getpid()));
    std::filesystem::create_directories(dir);
    const auto src = dir / "table.s", obj = dir / "table.o", bin = dir / "table.bin";
    {
        // The stream is closed at the end of this block, so the assembler reads a complete file.
        std::ofstream out(src);
        // Unified syntax puts the flag-setting "s" before the condition, as the texts do. The
        // extensions are needed for the divisions and for pldw. No labels or alignment follow, so
        // the section holds one word for each line.
        out << ".syntax unified\n.arch armv7-a\n.fpu neon-vfpv4\n.arch_extension idiv\n.arch_extension mp\n.arm\n";
        for (const auto &c : t.cases) {
            out << c.text << "\n";
        }
    }
    std::string log;
    const bool assembled =
        run_tool(fmt::format("'{}' -o '{}' '{}' 2>&1", as, obj.string(), src.string()), &log);
    // The log is cut at 8000 characters, because one bad spelling can bring a long list of
    // messages.
    ASSERT_TRUE(assembled) << log.substr(0, 8000);
    // Keeps only the code section as raw bytes, so a file offset is an instruction address.
    ASSERT_TRUE(run_tool(fmt::format("'{}' -O binary -j .text '{}' '{}' 2>&1", objcopy, obj.string(), bin.string()),
                         &log))
        << log;

    std::ifstream in(bin, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // If the assembler produced more or less than a word for some line, the indices would no
    // longer pair up, so the test stops here.
    ASSERT_EQ(bytes.size(), t.cases.size() * 4);

    std::map<std::string, int> per_member;
    int word_mismatches = 0;
    for (std::size_t i = 0; i < t.cases.size(); i++) {
        u32 w;
        // Both words are read in host byte order. The file is little-endian like the emitter's
        // output, so equal bytes compare as equal.
        std::memcpy(&w, bytes.data() + i * 4, 4);
        per_member[t.cases[i].member]++;
        if (w != t.cases[i].word) {
            word_mismatches++;
            ADD_FAILURE() << t.cases[i].member << ": \"" << t.cases[i].text << "\" emitted "
                          << fmt::format("{:08X}", t.cases[i].word) << ", assembler " << fmt::format("{:08X}", w);
        }
    }
    EXPECT_EQ(word_mismatches, 0);

    // Disassemble and compare texts.
    std::string dis;
    // Reads the object and not the raw file, so it is decoded for the architecture named in the
    // source. Addresses start at 0, as nothing has been linked.
    ASSERT_TRUE(run_tool(fmt::format("'{}' -d -M reg-names-raw '{}'", objdump, obj.string()), &dis));
    std::istringstream lines(dis);
    std::string line;
    // An instruction row has an address, eight hexadecimal digits and the text. Headings, labels
    // and blank lines do not match and are passed over.
    static const std::regex row(R"(^\s*([0-9a-f]+):\s+([0-9a-f]{8})\s+(.*)$)");
    std::size_t compared = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) {
            continue;
        }
        const std::size_t address = std::stoul(m[1], nullptr, 16);
        // The address leads straight back to the case, because every case is four bytes long.
        const std::size_t index = address / 4;
        if (index >= t.cases.size()) {
            continue;
        }
        compared++;
        // The label and the raw line are added to a failure, so the difference can be traced
        // without the temporary files.
        const std::string want = normalise(t.cases[index].text, address, false);
        const std::string got = normalise(m[3], address, true);
        EXPECT_EQ(got, want) << t.cases[index].member << " at " << fmt::format("{:x}", address) << ": " << line;
    }
    // Makes sure that no case was passed over, for example because objdump shortened its listing
    // or printed a row in another shape.
    EXPECT_EQ(compared, t.cases.size());
    // Reached only when no fatal assertion fired; after a failed assembly the directory stays
    // behind with the source in it.
    std::filesystem::remove_all(dir);
}
