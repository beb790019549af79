// Emitted routines run on an emulated ARM core.
#include <common/armemitter/armx_emitter.h>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#if defined(TAVRIN_HAVE_UNICORN)
#include <unicorn/unicorn.h>
#endif

using namespace tavrin;
using namespace tavrin::common;
using namespace tavrin::common::armgen;

#if defined(TAVRIN_HAVE_UNICORN)

namespace {

// Runs routines written by armx_emitter on a Unicorn engine and compares the registers, flags and
// memory they leave with values worked out in C++. Code is emitted into a host buffer,
// arm_machine::load copies it to code_base, call runs it until the stop address, and guest
// translates host pointers for addresses used inside the emitted code. run_sequence wraps this for
// single sequences and also counts the words written. The small helpers recompute, apart from the
// emitter, which constants fit an immediate and how many instructions a constant needs. Without
// Unicorn one skipped test takes the place of all of this.
constexpr u32 code_base = 0x10000;
constexpr u32 code_size = 0x10000;
// The data mapping is 0x20000 bytes long, so it ends at 0x4FFFF and also holds the stack.
constexpr u32 data_base = 0x30000;
// The stack grows down from here inside the data mapping; the tests keep their own data near
// data_base, well below it.
constexpr u32 stack_top = 0x48000;
constexpr u32 return_address = 0x8000; // mapped, never executed: the run stops there

// Owns one engine handle from constructor to destructor. Registers and memory persist between
// calls, so a reused machine must be reset by its user.
class arm_machine {
    uc_engine *uc_ = nullptr;

public:
    // Setup errors are recorded with EXPECT because googletest's fatal assertions cannot be used
    // in a constructor.
    explicit arm_machine(bool armv7) {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), UC_ERR_OK);
        // ARMv5 (as the phones) unless the v7 encodings are wanted
        EXPECT_EQ(uc_ctl_set_cpu_model(uc_, armv7 ? UC_CPU_ARM_CORTEX_A15 : UC_CPU_ARM_926), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc_, 0x8000, 0x1000, UC_PROT_ALL), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map(uc_, code_base, code_size, UC_PROT_ALL), UC_ERR_OK);
        // No execute right here: a routine that jumps into its data or stack ends in a fetch
        // error, which call reports.
        EXPECT_EQ(uc_mem_map(uc_, data_base, 0x20000, UC_PROT_READ | UC_PROT_WRITE), UC_ERR_OK);
    }
    ~arm_machine() {
        uc_close(uc_);
    }

    // The fatal assertions return from load only, so after a failure the calling test still goes
    // on.
    void load(u32 address, const u8 *bytes, std::size_t size) {
        ASSERT_EQ(uc_mem_write(uc_, address, bytes, size), UC_ERR_OK);
        // Code translated from what was there before must not run again.
        ASSERT_EQ(uc_ctl_remove_cache(uc_, address, address + size), UC_ERR_OK);
    }

    // The core registers as a new machine has them.
    void clear_registers() {
        // Covers r0 to r12 only; sp and lr are written by call, and the flags by set_flags.
        for (int reg = 0; reg <= 12; reg++) {
            set(reg, 0);
        }
    }

    // Valid for 0 to 12. Unicorn numbers sp, lr and pc apart from this run, so adding 13 or more
    // would name another register.
    void set(int reg, u32 value) {
        uc_reg_write(uc_, UC_ARM_REG_R0 + reg, &value);
    }
    u32 get(int reg) {
        u32 v = 0;
        uc_reg_read(uc_, UC_ARM_REG_R0 + reg, &v);
        return v;
    }
    u32 cpsr() {
        u32 v = 0;
        uc_reg_read(uc_, UC_ARM_REG_CPSR, &v);
        return v;
    }
    // Takes N as bit 3 down to V as bit 0 and leaves the other 28 bits, mode included, alone: 4
    // becomes 0x40000000, which is Z.
    void set_flags(u32 nzcv) {
        u32 v = cpsr();
        v = (v & 0x0FFFFFFF) | (nzcv << 28);
        uc_reg_write(uc_, UC_ARM_REG_CPSR, &v);
    }
    u32 read32(u32 address) {
        u32 v = 0;
        uc_mem_read(uc_, address, &v, 4);
        return v;
    }

    // Calls the routine at entry with lr pointing at the stop address.
    bool call(u32 entry) {
        u32 sp = stack_top, lr = return_address;
        uc_reg_write(uc_, UC_ARM_REG_SP, &sp);
        uc_reg_write(uc_, UC_ARM_REG_LR, &lr);
        // The limit of 100000 instructions ends an endless loop, but Unicorn reports that as
        // success too. Only the comparison of pc with the stop address tells a finished routine
        // from a cut-off one.
        const uc_err err = uc_emu_start(uc_, entry, return_address, 0, 100000);
        u32 pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        EXPECT_EQ(err, UC_ERR_OK) << uc_strerror(err);
        return err == UC_ERR_OK && pc == return_address;
    }
};

// Example: base + 0x804 becomes 0x10804. It holds only for code loaded at code_base from the start
// of the buffer.
u32 guest(const u8 *host, const u8 *base) {
    return code_base + static_cast<u32>(host - base);
}

// Returns an empty string when no tool is configured or it cannot be started; the caller treats
// that as a reason to skip.
std::string objdump_binary(const std::vector<u8> &bytes, std::size_t size) {
#if defined(TAVRIN_ARM_OBJDUMP)
    const std::string tool = TAVRIN_ARM_OBJDUMP;
#else
    const std::string tool;
#endif
    if (tool.empty() || tool.find("NOTFOUND") != std::string::npos) {
        return {};
    }
    const auto path = std::filesystem::temp_directory_path() /
                      fmt::format("tavrin-armemitter-exec-{}.bin", static_cast<long>(::getpid()));
    {
        // The inner scope closes the file, so its bytes are on disk before objdump opens it.
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(size));
    }
    // A raw binary has no load address, so --adjust-vma shifts the printed ones to code_base and
    // line_at can search by guest address.
    const std::string cmd = fmt::format("'{}' -D -b binary -m arm -M reg-names-raw --adjust-vma=0x{:x} '{}'", tool,
                                        code_base, path.string());
    std::string text;
    if (FILE *p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) {
            text.append(buf, n);
        }
        pclose(p);
    }
    std::filesystem::remove(path);
    return text;
}

// The disassembly text at a guest address ("" when absent).
std::string line_at(const std::string &dis, u32 address) {
    std::istringstream in(dis);
    std::string line;
    // The colon is part of the key, so 10804 cannot match the start of a longer address.
    const std::string key = fmt::format("{:x}:", address);
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first != std::string::npos && line.compare(first, key.size(), key) == 0) {
            return line;
        }
    }
    return {};
}

} // namespace

// Covers shared pool literals, a store and load, a loop with a backward fixup and a call through a
// register in one routine. The loop adds 3 until r5 is 30, and the result is 0x12345678 +
// 0x50001234 - 0x23456780 + 30 = 0x3EEF014A.
TEST(armemitter_exec, routine_of_the_system_members) {
    std::vector<u8> buf(0x1000, 0);
    u8 *const base = buf.data();
    armx_emitter e(base);

    // A leaf function later in the buffer: r0 = r0 - r1 + r5.
    u8 *const func = base + 0x804; // an address no immediate can hold

    e.PUSH(2, R4, R14);
    const u8 *load_a = e.get_code_pointer();
    e.MOVI2R(R0, 0x12345678);
    const u8 *load_b = e.get_code_pointer();
    e.MOVI2R(R1, 0x12345678); // shares the literal of r0
    const u8 *load_c = e.get_code_pointer();
    e.MOVI2R(R2, 0x50001234);
    e.MOVI2R(R3, data_base + 0x1234); // pool as well
    e.STR(R2, R3, 4u, true, true, false);
    e.LDR(R4, R3, 4u, true, true, false);
    e.ADD(R0, R0, R4);
    e.LSL(R1, R1, 4);
    e.MOV(R5, 0u);
    u8 *const loop_start = e.get_writeable_code_ptr();
    e.ADD(R5, R5, 3u);
    e.CMP(R5, 30u);
    const fixup_branch exit = e.B_CC(CC_EQ);
    const fixup_branch back = e.B();
    u8 *const after_loop = e.get_writeable_code_ptr();
    // set_jump_target aims a fixup at the current code pointer, so the pointer steps back to the
    // loop start for the backward branch. Without the return to after_loop the next instructions
    // would overwrite the loop.
    e.set_code_pointer(loop_start);
    e.set_jump_target(back); // backward: to the loop's start
    e.set_code_pointer(after_loop);
    e.set_jump_target(exit);
    const u8 *load_func = e.get_code_pointer();
    // The constant must be the guest address, since the emulated core cannot reach the host
    // pointer.
    e.MOVI2R(R12, guest(func, base));
    e.BL(R12);
    e.STR(R0, R3, 0u, true, true, false);
    e.POP(2, R4, R15);
    const u8 *pool = e.get_code_pointer();
    // The pool follows the POP into r15, so execution never runs into the literals.
    e.flush_lit_pool();
    const u8 *end = e.get_code_pointer();
    EXPECT_EQ(end - pool, 4 * 4); // four distinct literals for five loads

    e.set_code_pointer(func);
    e.SUB(R0, R0, R1);
    e.ADD(R0, R0, R5);
    e.B(R14);

    arm_machine m(false);
    m.load(code_base, base, buf.size());
    ASSERT_TRUE(m.call(code_base));
    const u32 expected = 0x12345678u + 0x50001234u - (0x12345678u << 4) + 30u;
    EXPECT_EQ(m.get(0), expected);
    EXPECT_EQ(m.get(5), 30u);
    EXPECT_EQ(m.read32(data_base + 0x1234), expected);
    EXPECT_EQ(m.read32(data_base + 0x1238), 0x50001234u);
    EXPECT_EQ(m.get(4), 0u); // restored by the POP (was 0 on entry)

    const std::string dis = objdump_binary(buf, 0x1000);
    if (dis.empty()) {
        GTEST_SKIP() << "arm-none-eabi-objdump is not installed";
    }
    // Literal loads name their slots, and shared values share one slot.
    auto literal_of = [&](const u8 *load) {
        const std::string line = line_at(dis, guest(load, base));
        std::smatch mm;
        EXPECT_TRUE(std::regex_search(line, mm, std::regex(R"(ldr\s+r\d+, \[(?:pc|r15), #\d+\]\s+@ 0x([0-9a-f]+))"))) << line;
        return mm.size() > 1 ? static_cast<u32>(std::stoul(mm[1], nullptr, 16)) : 0u;
    };
    const u32 slot_a = literal_of(load_a), slot_b = literal_of(load_b), slot_c = literal_of(load_c);
    EXPECT_EQ(slot_a, slot_b);
    EXPECT_NE(slot_a, slot_c);
    // The value asked for first gets the first slot of the pool.
    EXPECT_EQ(slot_a, guest(pool, base));
    EXPECT_EQ(m.read32(slot_a), 0x12345678u);
    EXPECT_EQ(m.read32(slot_c), 0x50001234u);
    EXPECT_EQ(m.read32(literal_of(load_func)), guest(func, base));
    // Branches go where they were meant to.
    EXPECT_NE(line_at(dis, guest(back.position, base)).find(fmt::format("b\t0x{:x}", guest(loop_start, base))),
              std::string::npos)
        << line_at(dis, guest(back.position, base));
    EXPECT_NE(line_at(dis, guest(exit.position, base)).find(fmt::format("beq\t0x{:x}", guest(after_loop, base))),
              std::string::npos)
        << line_at(dis, guest(exit.position, base));
}

// r0 goes 1, 11, 21 when both calls return and the branch falls through; the path at 0x300 would
// leave 0xEE instead. lr is saved first because each BL overwrites it.
TEST(armemitter_exec, branches_to_addresses_and_calls) {
    std::vector<u8> buf(0x1000, 0);
    u8 *const base = buf.data();
    armx_emitter e(base);
    u8 *const callee = base + 0x400;
    e.PUSH(1, R14);
    e.MOV(R0, 1u);
    e.BL(callee);                       // r0 += 10
    e.CMP(R0, 11u);
    e.B_CC(CC_NE, base + 0x300);        // not taken
    e.quick_call_function(R12, callee); // r0 += 10
    e.POP(1, R15);
    e.set_code_pointer(base + 0x300);
    e.MOV(R0, 0xEEu);
    e.POP(1, R15);
    e.set_code_pointer(callee);
    e.ADD(R0, R0, 10u);
    e.B(R14);

    arm_machine m(false);
    m.load(code_base, base, buf.size());
    ASSERT_TRUE(m.call(code_base));
    EXPECT_EQ(m.get(0), 21u);
}

namespace {

// Undoes each of the sixteen even rotations and looks for a result below 256. 0xFF000000 rotated
// left by 8 gives 0xFF and fits; 0x101 spans nine bits and does not. Rotation 0 is separate
// because a shift by 32 is undefined.
bool is_operand2(u32 v) {
    for (int r = 0; r < 16; r++) {
        const u32 x = r ? ((v << (2 * r)) | (v >> (32 - 2 * r))) : v;
        if (x < 256) {
            return true;
        }
    }
    return false;
}

// Pieces of the BIC (count_not_all_set) or ORR scans, counted independently.
int pieces(u32 value, bool count_not_all_set) {
    int n = 0;
    // A bit pair that needs work opens an 8-bit piece: 6 here plus the loop's 2 skip it.
    // 0x00FF00FF needs two pieces when clear bits are counted, at bits 8 and 24.
    for (int i = 0; i < 32; i += 2) {
        const u32 b = i ? ((value >> i) | (value << (32 - i))) : value;
        if (count_not_all_set ? (b & 3) != 3 : (b & 3) != 0) {
            n++;
            i += 6;
        }
    }
    return n;
}

// The same count in units of bit pairs, so 3 plus the loop's 1 skip a byte. Zero gives 0, and
// 0x12345678 gives 4, from bits 2, 10, 18 and 28.
int two_op_pieces(u32 value) {
    int n = 0;
    for (int i = 0; i < 16; i++) {
        if ((value >> (2 * i)) & 3) {
            n++;
            i += 3;
        }
    }
    return n;
}

// Carry means no borrow, as on ARM. 0 - 1 gives 8 (N only); 0x80000000 - 1 gives 3 (C and V).
u32 nzcv_sub(u32 a, u32 b) {
    const u32 r = a - b;
    const u32 n = r >> 31, z = r == 0, c = a >= b, v = ((a ^ b) & (a ^ r)) >> 31;
    return (n << 3) | (z << 2) | (c << 1) | v;
}

// One emitted sequence followed by a return, run with r2 = rn_value.
struct run_result {
    // Also true when the emission declined and nothing was run, so callers check their own answer
    // flag as well.
    bool ok = false;
    int words = 0;
    u32 r0 = 0, r12 = 0, nzcv = 0;
};

// emit returns whether it wrote a sequence; on false nothing is executed and only words is filled
// in. The architecture flag is set before emit because the constant loaders choose their encodings
// by it.
template <typename Emit>
run_result run_sequence(bool armv7, u32 rn_value, Emit emit) {
    static std::vector<u8> buf(0x1000);
    std::fill(buf.begin(), buf.end(), 0);
    armx_emitter e(buf.data());
    e.has_armv7 = armv7;
    run_result out;
    const bool wrote = emit(e);
    // Counted before the return and the pool are added, so a pool load counts as one word.
    out.words = static_cast<int>((e.get_code_pointer() - buf.data()) / 4);
    if (!wrote) {
        out.ok = true;
        return out;
    }
    e.B(R14);
    e.flush_lit_pool();
    // One machine per architecture for the thousands of sequences: making
    // one takes longer than running them.
    static arm_machine v5(false), v7(true);
    arm_machine &m = armv7 ? v7 : v5;
    m.clear_registers();
    m.load(code_base, buf.data(), buf.size());
    // Marker values: a sequence that fails to write r0, or that touches r12 without need, shows up
    // in the result.
    m.set(0, 0xDEADBEEF);
    m.set(2, rn_value);
    m.set(12, 0x5C5C5C5C);
    m.set_flags(0);
    out.ok = m.call(code_base);
    out.r0 = m.get(0);
    out.r12 = m.get(12);
    out.nzcv = m.cpsr() >> 28;
    return out;
}

} // namespace

TEST(armemitter_exec, constant_loaders_leave_the_value) {
    std::mt19937 rng(0xC0457u);
    std::vector<u32> values = {0, 1, 0xFF, 0x100, 0x101, 0x3FC, 0xFF000000, 0xFFFFFF00, 0x80000001, 0x0000FFFF,
        0x00010000, 0x12345678, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFEDCC, 0x55555555, 0x0FF00FF0, 0xFFFFFEFF};
    for (int i = 0; i < 80; i++) {
        const u32 v = rng();
        values.push_back(v);
        values.push_back(v & 0xFFFF);
        values.push_back(v & 0xFF00FF);
    }
    for (const bool armv7 : {false, true}) {
        for (const u32 v : values) {
            SCOPED_TRACE(fmt::format("value {:08X} armv7 {}", v, armv7));
            const bool imm = is_operand2(v) || is_operand2(~v);

            // MOVI2R with optimisation: one word, or MOVW (+ MOVT), or one load of the pool.
            auto r = run_sequence(armv7, 0, [&](armx_emitter &e) {
                e.MOVI2R(R0, v, true);
                return true;
            });
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.r0, v);
            // For 0x12345678 this is two words with the v7 encodings and one pool load without
            // them; 0xFFFFFF00 is one MVN on either.
            EXPECT_EQ(r.words, imm ? 1 : (armv7 ? (v >= 0x10000 ? 2 : 1) : 1));

            if (armv7) {
                r = run_sequence(true, 0, [&](armx_emitter &e) {
                    e.MOVI2R(R0, v, false);
                    return true;
                });
                EXPECT_EQ(r.r0, v);
                // Without optimisation both halves are written, even for a value such as 0.
                EXPECT_EQ(r.words, 2);
            }

            // try_set_value_two_op
            bool answered = false;
            r = run_sequence(armv7, 0, [&](armx_emitter &e) {
                answered = e.try_set_value_two_op(R0, v);
                return answered;
            });
            EXPECT_EQ(answered, two_op_pieces(v) <= 2);
            if (answered) {
                EXPECT_EQ(r.r0, v);
                // Zero has no pieces but still takes one instruction to load.
                EXPECT_EQ(r.words, std::max(1, two_op_pieces(v)));
            } else {
                EXPECT_EQ(r.words, 0);
            }
        }
    }
}

TEST(armemitter_exec, register_with_constant_forms) {
    std::mt19937 rng(0x1A2B3u);
    std::vector<u32> values = {0, 4, 0xFFFFFFFC, 0x1234, 0xFFFFEDCC, 0x12345, 0xFFFF, 0x55555555, 0x0FF00FF0,
        0xFFFFFEFF, 0x12345678, 0x80000000, 0x7FFFFFFF, 0x00FFFFFF, 0xFFFFFF00};
    for (int i = 0; i < 60; i++) {
        const u32 v = rng();
        values.push_back(v);
        values.push_back(v >> 16);
        values.push_back(v | 0xFFFF0000u);
    }
    enum { add, sub, and_, orr, eor, cmp, tst };
    const char *names[] = {"ADD", "SUB", "AND", "ORR", "EOR", "CMP", "TST"};

    for (const bool armv7 : {false, true}) {
        for (const u32 v : values) {
            const u32 rn_value = rng();
            for (int op = add; op <= tst; op++) {
                SCOPED_TRACE(fmt::format("{} {:08X} rn {:08X} armv7 {}", names[op], v, rn_value, armv7));
                // The expected outcome of the Try form, by the rules of the searches.
                bool want_ok = true;
                int want_words = 1;
                const bool fits = is_operand2(v), fits_neg = is_operand2(0u - v), fits_inv = is_operand2(~v);
                switch (op) {
                case add:
                case sub: {
                    // A subtraction is judged as the addition of the negated constant, so one set
                    // of limits serves both.
                    const u32 a = op == add ? v : 0u - v;
                    if (a == 0) {
                        want_words = 1; // MOV r0, r2
                    } else if (is_operand2(a) || is_operand2(0u - a)) {
                        want_words = 1;
                    } else if (a < 0x10000 || (0u - a) < 0x10000) {
                        // Sixteen bits split into two bytes: 0x1234 is added as 0x1200 and 0x34.
                        want_words = 2;
                    } else {
                        want_ok = false;
                    }
                    break;
                }
                case and_: {
                    if (v == 0 || fits || fits_inv) {
                        want_words = 1;
                    } else if (armv7 && (v & (v + 1)) == 0) {
                        // v & (v + 1) is zero only for a run of ones from bit 0, such as 0xFFFF.
                        want_words = 1;
                    } else {
                        want_words = pieces(v, true);
                        want_ok = !(armv7 && want_words > 3);
                    }
                    break;
                }
                case orr: {
                    if (v == 0 || fits) {
                        want_words = 1;
                    } else {
                        want_words = pieces(v, false);
                        // 0xFFFFFEFF has four ORR pieces while its inverse 0x100 fits an
                        // immediate, so the Try form declines it.
                        want_ok = !((fits_inv && want_words >= 3) || (armv7 && want_words >= 4));
                    }
                    break;
                }
                case eor:
                    want_ok = v == 0 || fits;
                    break;
                case cmp:
                    want_ok = fits || fits_neg;
                    break;
                default:
                    want_ok = fits;
                    break;
                }

                bool answered = false;
                auto r = run_sequence(armv7, rn_value, [&](armx_emitter &e) {
                    switch (op) {
                    case add:
                        answered = e.TryADDI2R(R0, R2, v);
                        break;
                    case sub:
                        answered = e.TrySUBI2R(R0, R2, v);
                        break;
                    case and_:
                        answered = e.TryANDI2R(R0, R2, v);
                        break;
                    case orr:
                        answered = e.TryORI2R(R0, R2, v);
                        break;
                    case eor:
                        answered = e.TryEORI2R(R0, R2, v);
                        break;
                    case cmp:
                        answered = e.TryCMPI2R(R2, v);
                        break;
                    default:
                        answered = e.TryTSTI2R(R2, v);
                        break;
                    }
                    return answered;
                });
                ASSERT_TRUE(r.ok);
                EXPECT_EQ(answered, want_ok);
                if (!answered) {
                    EXPECT_EQ(r.words, 0);
                } else {
                    EXPECT_EQ(r.words, want_words);
                }
                auto check = [&](const run_result &res) {
                    switch (op) {
                    case add:
                        EXPECT_EQ(res.r0, rn_value + v);
                        break;
                    case sub:
                        EXPECT_EQ(res.r0, rn_value - v);
                        break;
                    case and_:
                        EXPECT_EQ(res.r0, rn_value & v);
                        break;
                    case orr:
                        EXPECT_EQ(res.r0, rn_value | v);
                        break;
                    case eor:
                        EXPECT_EQ(res.r0, rn_value ^ v);
                        break;
                    case cmp:
                        EXPECT_EQ(res.nzcv, nzcv_sub(rn_value, v));
                        break;
                    default: {
                        const u32 x = rn_value & v;
                        // Only N and Z are compared, as TST takes C from the rotation of its
                        // immediate and leaves V alone.
                        EXPECT_EQ(res.nzcv >> 2, ((x >> 31) << 1) | (x == 0 ? 1u : 0u));
                        break;
                    }
                    }
                };
                if (answered) {
                    check(r);
                }

                // The scratch forms always reach the result; the scratch is written only on the fallback.
                r = run_sequence(armv7, rn_value, [&](armx_emitter &e) {
                    switch (op) {
                    case add:
                        e.ADDI2R(R0, R2, v, R12);
                        break;
                    case sub:
                        e.SUBI2R(R0, R2, v, R12);
                        break;
                    case and_:
                        e.ANDI2R(R0, R2, v, R12);
                        break;
                    case orr:
                        e.ORI2R(R0, R2, v, R12);
                        break;
                    case eor:
                        e.EORI2R(R0, R2, v, R12);
                        break;
                    case cmp:
                        e.CMPI2R(R2, v, R12);
                        break;
                    default:
                        e.TSTI2R(R2, v, R12);
                        break;
                    }
                    return true;
                });
                ASSERT_TRUE(r.ok);
                check(r);
                // When the Try form succeeded, r12 must still hold its marker; otherwise it must
                // hold the constant itself.
                if (answered) {
                    EXPECT_EQ(r.r12, 0x5C5C5C5Cu);
                } else {
                    EXPECT_EQ(r.r12, v);
                }
                if (op == and_ && !armv7) {
                    EXPECT_TRUE(answered); // without the v7 encodings ANDI2R never falls back
                }
            }
        }
    }
}

TEST(armemitter_exec, float_constant_into_a_core_register) {
    for (const float f : {1.0f, 0.1f, -3.5f, 1e30f}) {
        auto r = run_sequence(false, 0, [&](armx_emitter &e) {
            e.MOVI2FR(R0, f, false);
            return true;
        });
        u32 bits;
        std::memcpy(&bits, &f, 4);
        EXPECT_EQ(r.r0, bits) << f;
        r = run_sequence(false, 0, [&](armx_emitter &e) {
            e.MOVI2FR(R0, f, true);
            return true;
        });
        // The last argument of MOVI2FR asks for the negated value, which differs in bit 31 alone:
        // 0x3F800000 becomes 0xBF800000.
        EXPECT_EQ(r.r0, bits ^ 0x80000000u) << f;
    }
}

#else

// Keeps the suite visible in the results as skipped instead of silently absent.
TEST(armemitter_exec, needs_unicorn) {
    GTEST_SKIP() << "Unicorn (libunicorn-dev) is not installed";
}

#endif
