#include <cpu/dyncom/thumb.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#if __has_include(<capstone/capstone.h>)
#include <capstone/capstone.h>
#define TAVRIN_HAVE_CAPSTONE 1
#endif

using namespace tavrin;
using namespace tavrin::arm;

namespace {

struct translation {
    thumb_decode_status status;
    u32 arm_word;
    u32 size;
};

translation translate(u32 address, u32 word) {
    translation t{};
    t.size = 0;
    t.arm_word = 0;
    t.status = TranslateThumbInstruction(address, word, &t.arm_word, &t.size);
    return t;
}

translation translate16(u16 h) { return translate(0x1000, h); }

struct example {
    u16 halfword;
    thumb_decode_status status;
    u32 arm_word;
};

constexpr u32 untouched = 0xDEADC0DE;

const example examples[] = {
    {0x4770, t_decoded, 0xE12FFF1E}, // BX LR
    {0x4780, t_decoded, 0xE1200030}, // BLX R0
    {0xB500, t_decoded, 0xE92D4000}, // PUSH {LR}
    {0xBD00, t_decoded, 0xE8BD8000}, // POP {PC}
    {0xB400, t_undefined, untouched}, // empty PUSH
    {0xBC00, t_undefined, untouched}, // empty POP
    {0xC90C, t_decoded, 0xE8B1000C}, // LDMIA R1!, {R2, R3}
    {0xC906, t_decoded, 0xE8910006}, // LDMIA R1, {R1, R2}: no write-back
    {0xC10C, t_decoded, 0xE8A1000C}, // STMIA R1!, {R2, R3}
    {0xDF05, t_decoded, 0xEF000005}, // SVC #5
    {0xDFFE, t_decoded, 0xEF180000},
    {0xDF18, t_decoded, 0xEF180000},
    {0xDE00, t_undefined, untouched},
    {0xD0FE, t_branch, untouched}, // BEQ
    {0x6848, t_decoded, 0xE5910004}, // LDR R0, [R1, #4]
    {0x7848, t_decoded, 0xE5D10001}, // LDRB R0, [R1, #1]
    {0x8FFF, t_decoded, 0xE1D773BE}, // LDRH R7, [R7, #62]
    {0x9BFF, t_decoded, 0xE59D33FC}, // LDR R3, [SP, #1020]
    {0x4DFF, t_decoded, 0xE59F53FC}, // LDR R5, [PC, #1020]
    {0xAFFF, t_decoded, 0xE28D7FFF}, // ADD R7, SP, #1020
    {0xA1FF, t_decoded, 0xE28F1FFF}, // ADD R1, PC, #1020
    {0xB07F, t_decoded, 0xE28DDF7F}, // ADD SP, #508
    {0xB0FF, t_decoded, 0xE24DDF7F}, // SUB SP, #508
    {0x0088, t_decoded, 0xE1B00101}, // LSLS R0, R1, #2
    {0x0800, t_decoded, 0xE1B00020}, // LSRS R0, R0, #32
    {0x1888, t_decoded, 0xE0910002}, // ADDS R0, R1, R2
    {0x1E48, t_decoded, 0xE2510001}, // SUBS R0, R1, #1
    {0x2101, t_decoded, 0xE3B11001}, // MOVS R1, #1
    {0x2AFF, t_decoded, 0xE35220FF}, // CMP R2, #255
    {0x4248, t_decoded, 0xE2710000}, // NEGS R0, R1
    {0x4348, t_decoded, 0xE0100090 | (0 << 16) | (0 << 8) | 1}, // MULS R0, R1, R0
    {0x4088, t_decoded, 0xE1B00110}, // LSLS R0, R1
    {0x41C8, t_decoded, 0xE1B00170}, // RORS R0, R1
    {0x4208, t_decoded, 0xE1100001}, // TST R0, R1
    {0x4468, t_decoded, 0xE080000D}, // ADD R0, SP
    {0x45F7, t_decoded, 0xE15F000E}, // CMP PC, LR
    {0x46C0, t_decoded, 0xE1A08008}, // MOV R8, R8
    {0x5888, t_decoded, 0xE7910002}, // LDR R0, [R1, R2]
    {0x5E88, t_decoded, 0xE19100F2}, // LDRSH R0, [R1, R2]
    {0xB208, t_decoded, 0xE6BF0071}, // SXTH R0, R1
    {0xB2C8, t_decoded, 0xE6EF0071}, // UXTB R0, R1
    {0xBA08, t_decoded, 0xE6BF0F31}, // REV R0, R1
    {0xBA48, t_decoded, 0xE6BF0FB1}, // REV16 R0, R1
    {0xBA88, t_undefined, untouched},
    {0xBAC8, t_decoded, 0xE6FF0FB1}, // REVSH R0, R1
    {0xB650, t_decoded, 0xF1010000}, // SETEND LE
    {0xB658, t_decoded, 0xF1010200}, // SETEND BE
    {0xB662, t_decoded, 0xF1080080}, // CPSIE I
    {0xB673, t_decoded, 0xF10C00C0}, // CPSID IF
    {0xB668, t_undefined, untouched},
    {0xBE12, t_decoded, 0xE1200172}, // BKPT #0x12
    {0xBF00, t_decoded, 0xE320F000}, // NOP
    {0xBF40, t_decoded, 0xE320F004}, // SEV
    {0xBF50, t_undefined, untouched},
    {0xBF08, t_undefined, untouched}, // IT
    {0xB100, t_undefined, untouched}, // CBZ
    {0xB900, t_undefined, untouched}, // CBNZ
    {0xE000, t_branch, untouched}, // B
    {0xE800, t_branch, untouched}, // BLX suffix
    {0xE801, t_undefined, untouched},
    {0xF000, t_branch, untouched}, // BL prefix
    {0xF800, t_branch, untouched}, // BL suffix
};

TEST(DyncomThumb, ExampleTable) {
    for (const example &e : examples) {
        const translation t = translate16(e.halfword);
        EXPECT_EQ(t.status, e.status) << fmt::format("{:04x}", e.halfword);
        EXPECT_EQ(t.arm_word, e.arm_word) << fmt::format("{:04x}", e.halfword);
        EXPECT_EQ(t.size, 2u);
    }
}

TEST(DyncomThumb, UpperHalfWhenAddressNotWordAligned) {
    const u32 word = (0x4770u << 16) | 0xB500; // BX LR above PUSH {LR}
    EXPECT_EQ(translate(0x1000, word).arm_word, 0xE92D4000u);
    EXPECT_EQ(translate(0x1002, word).arm_word, 0xE12FFF1Eu);
    // Any low address bits pick the upper half.
    EXPECT_EQ(translate(0x1001, word).arm_word, 0xE12FFF1Eu);
    EXPECT_EQ(translate(0x1003, word).arm_word, 0xE12FFF1Eu);
}

// The answer kind, classified from the ARMv6 Thumb encoding map.
thumb_decode_status expected_kind(u16 h) {
    const u32 top5 = h >> 11;
    if (top5 == 0x1C || top5 == 0x1E || top5 == 0x1F) {
        return t_branch;
    }
    if (top5 == 0x1D) {
        return (h & 1) ? t_undefined : t_branch;
    }
    if ((h >> 12) == 0xD) {
        const u32 cond = (h >> 8) & 15;
        return cond == 0xE ? t_undefined : (cond == 0xF ? t_decoded : t_branch);
    }
    if ((h >> 12) != 0xB) {
        return t_decoded;
    }
    const bool ok = (h & 0xFF00) == 0xB000                                 // ADD/SUB SP
                    || (h & 0xFF00) == 0xB200                              // extends
                    || ((h & 0xFE00) == 0xB400 && (h & 0x1FF) != 0)        // PUSH
                    || ((h & 0xFE00) == 0xBC00 && (h & 0x1FF) != 0)        // POP
                    || h == 0xB650 || h == 0xB658                          // SETEND
                    || (h & 0xFFE8) == 0xB660                              // CPS
                    || ((h & 0xFF00) == 0xBA00 && ((h >> 6) & 3) != 2)     // REV family
                    || (h & 0xFF00) == 0xBE00                              // BKPT
                    || ((h & 0xFF0F) == 0xBF00 && ((h >> 4) & 15) <= 4);   // hints
    return ok ? t_decoded : t_undefined;
}

TEST(DyncomThumb, SweepAnswerKinds) {
    std::vector<std::string> wrong;
    std::map<thumb_decode_status, u32> counts;
    for (u32 h = 0; h < 0x10000; h++) {
        const translation t = translate16(static_cast<u16>(h));
        counts[t.status]++;
        if (t.status != expected_kind(static_cast<u16>(h))) {
            wrong.push_back(fmt::format("{:04x}: {}", h, static_cast<u32>(t.status)));
        }
        if (t.size != 2 || ((t.status != t_decoded) != (t.arm_word == untouched))) {
            wrong.push_back(fmt::format("{:04x}: size {} word {:08x}", h, t.size, t.arm_word));
        }
        // The upper half of a word gives the same answer.
        const translation upper = translate(0x1002, (h << 16) | 0xFFFF);
        if (upper.status != t.status || upper.arm_word != t.arm_word) {
            wrong.push_back(fmt::format("{:04x}: upper half differs", h));
        }
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first " << wrong.front();
    std::printf("decoded %u, branch %u, undefined %u\n", counts[t_decoded], counts[t_branch], counts[t_undefined]);
}

#ifdef TAVRIN_HAVE_CAPSTONE

// One instruction as Capstone sees it, in a form where the Thumb and the ARM
// spellings of one operation compare equal.
struct decoded_op {
    unsigned id = 0;
    bool update_flags = false;
    bool writeback = false;
    int cps_mode = 0;
    int cps_flag = 0;
    std::vector<std::string> operands;
};

class disassembler {
public:
    disassembler() {
        cs_open(CS_ARCH_ARM, CS_MODE_ARM, &arm_);
        cs_open(CS_ARCH_ARM, CS_MODE_THUMB, &thumb_);
        cs_option(arm_, CS_OPT_DETAIL, CS_OPT_ON);
        cs_option(thumb_, CS_OPT_DETAIL, CS_OPT_ON);
    }
    ~disassembler() {
        cs_close(&arm_);
        cs_close(&thumb_);
    }

    std::optional<decoded_op> decode(u32 word, bool thumb) {
        u8 bytes[4] = {static_cast<u8>(word), static_cast<u8>(word >> 8), static_cast<u8>(word >> 16),
            static_cast<u8>(word >> 24)};
        cs_insn *insn = nullptr;
        const size_t n = cs_disasm(thumb ? thumb_ : arm_, bytes, thumb ? 2 : 4, 0x1000, 1, &insn);
        if (n != 1) {
            return std::nullopt;
        }
        decoded_op out;
        const cs_arm &d = insn->detail->arm;
        out.id = insn->id;
        out.update_flags = d.update_flags;
        out.writeback = d.writeback;
        out.cps_mode = d.cps_mode;
        out.cps_flag = d.cps_flag;
        for (int i = 0; i < d.op_count; i++) {
            const cs_arm_op &op = d.operands[i];
            switch (op.type) {
            case ARM_OP_REG:
                out.operands.push_back(fmt::format("r{}", static_cast<int>(op.reg)));
                break;
            case ARM_OP_IMM:
            case ARM_OP_PIMM:
            case ARM_OP_CIMM:
                out.operands.push_back(fmt::format("#{}", static_cast<u32>(op.imm)));
                break;
            case ARM_OP_MEM:
                out.operands.push_back(fmt::format("[r{} r{} {} {}{}]", static_cast<int>(op.mem.base),
                    static_cast<int>(op.mem.index), op.mem.scale, op.mem.disp, op.subtracted ? " -" : ""));
                break;
            default:
                out.operands.push_back(fmt::format("?{}", static_cast<int>(op.type)));
                break;
            }
            // ARM spells a shift as part of its register operand.
            if (op.shift.type >= ARM_SFT_ASR && op.shift.type <= ARM_SFT_RRX) {
                out.operands.push_back(fmt::format("#{}", op.shift.value));
            } else if (op.shift.type >= ARM_SFT_ASR_REG) {
                out.operands.push_back(fmt::format("r{}", op.shift.value));
            }
        }
        // A rotated ARM immediate comes as value and rotation.
        if (!thumb && out.operands.size() >= 2) {
            const std::string &a = out.operands[out.operands.size() - 2];
            const std::string &b = out.operands.back();
            if (a[0] == '#' && b[0] == '#' && d.op_count >= 2 && d.operands[d.op_count - 1].type == ARM_OP_IMM &&
                d.operands[d.op_count - 2].type == ARM_OP_IMM) {
                const u32 value = static_cast<u32>(d.operands[d.op_count - 2].imm);
                const u32 rot = static_cast<u32>(d.operands[d.op_count - 1].imm) & 31;
                const u32 rotated = rot ? ((value >> rot) | (value << (32 - rot))) : value;
                out.operands.pop_back();
                out.operands.back() = fmt::format("#{}", rotated);
            }
        }
        cs_free(insn, n);
        return out;
    }

private:
    csh arm_ = 0;
    csh thumb_ = 0;
};

// ARM fields the translation leaves as they come (Rn of MOV and MVN, Rd of
// the compares) are "should be zero", and the register BLX has "should be
// one" bits; Capstone refuses some such words, so they are tried canonical.
u32 canonical_arm(u32 word) {
    if ((word & 0x0FFFFFF0) == 0x01200030) {
        return word | 0x000FFF00;
    }
    if ((word & 0x0C000000) == 0) {
        const u32 opcode = (word >> 21) & 15;
        if (opcode == 13 || opcode == 15) {
            return word & ~0x000F0000u;
        }
        if (opcode >= 8 && opcode <= 11) {
            return word & ~0x0000F000u;
        }
    }
    return word;
}

// Capstone's spelling differs between the modes for a few operations.
void canonical_spelling(decoded_op &thumb, decoded_op &arm) {
    const std::string sp = fmt::format("r{}", static_cast<int>(ARM_REG_SP));
    const std::string pc = fmt::format("r{}", static_cast<int>(ARM_REG_PC));
    // ADR is ADD from the PC.
    if (thumb.id == ARM_INS_ADR && thumb.operands.size() == 2) {
        thumb.id = ARM_INS_ADD;
        thumb.operands.insert(thumb.operands.begin() + 1, pc);
    }
    // A single-register push or pop is shown as the block transfer it is.
    if (arm.writeback && !arm.operands.empty() && arm.operands[0] == sp &&
        (arm.id == ARM_INS_STMDB || arm.id == ARM_INS_LDM)) {
        arm.id = arm.id == ARM_INS_STMDB ? ARM_INS_PUSH : ARM_INS_POP;
        arm.writeback = false;
        arm.operands.erase(arm.operands.begin());
    }
    // Register addition commutes.
    for (decoded_op *d : {&thumb, &arm}) {
        if (d->id == ARM_INS_ADD && d->operands.size() == 3 && d->operands[1][0] == 'r' &&
            d->operands[2][0] == 'r' && d->operands[1] > d->operands[2]) {
            std::swap(d->operands[1], d->operands[2]);
        }
    }
}

bool same_operation(decoded_op thumb, decoded_op arm) {
    // The two-operand Thumb forms name the destination once.
    if (arm.operands.size() == thumb.operands.size() + 1 && arm.operands.size() >= 2 &&
        arm.operands[0] == arm.operands[1]) {
        arm.operands.erase(arm.operands.begin());
    }
    canonical_spelling(thumb, arm);
    return thumb.id == arm.id && thumb.update_flags == arm.update_flags && thumb.writeback == arm.writeback &&
           thumb.cps_mode == arm.cps_mode && thumb.cps_flag == arm.cps_flag && thumb.operands == arm.operands;
}

std::string describe(const std::optional<decoded_op> &d) {
    if (!d) {
        return "(none)";
    }
    std::string s = fmt::format("id {} s{} w{}", d->id, d->update_flags, d->writeback);
    for (const auto &o : d->operands) {
        s += " " + o;
    }
    return s;
}

TEST(DyncomThumb, SweepTranslatedWordsDecodeToTheSameOperation) {
    disassembler cs;
    std::vector<std::string> wrong;
    u32 decoded = 0;
    u32 compared = 0;
    u32 thumb_unknown = 0;
    for (u32 h = 0; h < 0x10000; h++) {
        const translation t = translate16(static_cast<u16>(h));
        if (t.status != t_decoded) {
            continue;
        }
        if ((h & 0xFF00) == 0xDF00 && ((h & 0xFF) == 0xFE || (h & 0xFF) == 0x18)) {
            // Reported as one number on purpose; checked in the example table.
            continue;
        }
        decoded++;
        const auto thumb = cs.decode(h, true);
        if (!thumb) {
            // Capstone refuses only unpredictable forms: BLX with its
            // should-be-zero bits set or from the PC, and block transfers
            // with an empty list.
            const bool blx_unpredictable = (h & 0xFF80) == 0x4780 && ((h & 7) != 0 || ((h >> 3) & 15) == 15);
            const bool empty_list = (h & 0xF000) == 0xC000 && (h & 0xFF) == 0;
            if (!blx_unpredictable && !empty_list) {
                wrong.push_back(fmt::format("{:04x}: unknown to Capstone", h));
            }
            thumb_unknown++;
            continue;
        }
        auto arm = cs.decode(t.arm_word, false);
        if (!arm || !same_operation(*thumb, *arm)) {
            arm = cs.decode(canonical_arm(t.arm_word), false);
        }
        compared++;
        if (!arm || !same_operation(*thumb, *arm)) {
            wrong.push_back(fmt::format("{:04x} -> {:08x}: thumb {} / arm {}", h, t.arm_word, describe(thumb),
                describe(arm)));
        }
    }
    for (size_t i = 0; i < wrong.size() && i < 40; i++) {
        ADD_FAILURE() << wrong[i];
    }
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " translated words differ";
    std::printf("compared %u, unknown to Capstone %u\n", compared, thumb_unknown);
    EXPECT_EQ(compared + thumb_unknown, decoded);
    EXPECT_GT(compared, 50000u);
}

#endif

} // namespace
