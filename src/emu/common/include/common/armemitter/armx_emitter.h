#pragma once

#include <common/log.h>
#include <common/types.h>

#include <cstdarg>
#include <cstddef>
#include <vector>

namespace tavrin::common {

// The ARM condition field, as it sits in bits 31-28 of an instruction.
enum cc_flags : u32 {
    CC_EQ = 0,
    CC_NE,
    CC_CS,
    CC_CC,
    CC_MI,
    CC_PL,
    CC_VS,
    CC_VC,
    CC_HI,
    CC_LS,
    CC_GE,
    CC_LT,
    CC_GT,
    CC_LE,
    CC_AL,
    CC_NEQ = CC_NE,
    CC_HS = CC_CS,
    CC_LO = CC_CC
};

namespace armgen {

// One number space for every register the emitter can name.
enum arm_reg : int {
    R0 = 0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, R13, R14, R15,
    R_SP = 13, R_LR = 14, R_PC = 15,

    S0 = 16, S1, S2, S3, S4, S5, S6, S7, S8, S9, S10, S11, S12, S13, S14, S15,
    S16, S17, S18, S19, S20, S21, S22, S23, S24, S25, S26, S27, S28, S29, S30, S31,

    D0 = 48, D1, D2, D3, D4, D5, D6, D7, D8, D9, D10, D11, D12, D13, D14, D15,
    D16, D17, D18, D19, D20, D21, D22, D23, D24, D25, D26, D27, D28, D29, D30, D31,

    Q0 = 80, Q1, Q2, Q3, Q4, Q5, Q6, Q7, Q8, Q9, Q10, Q11, Q12, Q13, Q14, Q15
};

// Advanced SIMD element types, ORed into one word.
constexpr u32 I_8 = 1 << 0;
constexpr u32 I_16 = 1 << 1;
constexpr u32 I_32 = 1 << 2;
constexpr u32 I_64 = 1 << 3;
constexpr u32 I_SIGNED = 1 << 4;
constexpr u32 I_UNSIGNED = 1 << 5;
constexpr u32 F_32 = 1 << 6;
constexpr u32 I_POLYNOMIAL = 1 << 7;

// Element size codes of the older vector overloads.
enum integer_size : u32 { I_I8 = 0, I_I16, I_I32, I_I64 };

// VCVT flags.
constexpr int CVT_TO_INT = 1 << 0;
constexpr int CVT_SIGNED = 1 << 1;
constexpr int CVT_ROUND_ZERO = 1 << 2;

enum NEONAlignment : u32 { ALIGN_NONE = 0, ALIGN_64 = 1, ALIGN_128 = 2, ALIGN_256 = 3 };

using VIMMMode = int;
constexpr VIMMMode VIMM___x___x = 0;
constexpr VIMMMode VIMM__x___x_ = 2;
constexpr VIMMMode VIMM_x___x__ = 4;
constexpr VIMMMode VIMMx___x___ = 6;
constexpr VIMMMode VIMM_x_x_x_x = 8;
constexpr VIMMMode VIMMx_x_x_x_ = 10;
constexpr VIMMMode VIMMxxxxxxxx = 14;
constexpr VIMMMode VIMMbits2bytes = 30;

enum class operand2_kind : u32 { immediate = 0, reg = 1, imm_shifted_reg = 2, reg_shifted_reg = 3 };
enum class shift_op : u32 { LSL = 0, LSR = 1, ASR = 2, ROR = 3 };

// A flexible second operand: a rotated 8-bit immediate or a (shifted) register.
struct operand2 {
    u32 value = 0;
    operand2_kind kind = operand2_kind::immediate;
    u8 rotation = 0;
    u8 index_or_shift = 0;
    armgen::shift_op shift_op = armgen::shift_op::LSL;

    operand2() = default;
    operand2(u32 imm)
        : value(imm) {
    }
    operand2(u8 imm, u8 rot)
        : value(imm)
        , rotation(rot) {
    }
    operand2(arm_reg reg)
        : value(static_cast<u32>(reg))
        , kind(operand2_kind::reg) {
    }
    operand2(arm_reg base, armgen::shift_op op, u8 amount)
        : value(static_cast<u32>(base))
        , kind(operand2_kind::imm_shifted_reg)
        , index_or_shift(amount)
        , shift_op(op) {
    }
    operand2(arm_reg base, armgen::shift_op op, arm_reg shift_reg)
        : value(static_cast<u32>(base))
        , kind(operand2_kind::reg_shifted_reg)
        , index_or_shift(static_cast<u8>(shift_reg))
        , shift_op(op) {
    }

    // The low 12 bits of a data-processing or load/store word.
    u32 get_data() const {
        switch (kind) {
        case operand2_kind::immediate:
            return ((rotation & 15u) << 8) | (value & 0xFFu);
        case operand2_kind::reg:
            return value;
        case operand2_kind::imm_shifted_reg:
            return value | (static_cast<u32>(shift_op) << 5) | ((index_or_shift & 31u) << 7);
        case operand2_kind::reg_shifted_reg:
            return value | 0x10 | (static_cast<u32>(shift_op) << 5) | (static_cast<u32>(index_or_shift) << 8);
        default:
            LOG_ERROR(common, "GetData with Invalid Type");
            return 0;
        }
    }

    // Shift amount field (bits 11-7).
    u32 imm5() const {
        if (kind != operand2_kind::immediate) {
            LOG_ERROR(common, "Imm5 not IMM value");
        }
        return (value & 31u) << 7;
    }

    // Rotation and 8-bit value (bits 11-0), as MSR takes them.
    u32 imm12_mod() const {
        if (kind != operand2_kind::immediate) {
            LOG_ERROR(common, "Imm12Mod not IMM");
        }
        return ((rotation & 15u) << 8) | (value & 0xFFu);
    }

    // The 24-bit SVC number.
    u32 imm24() const {
        if (kind != operand2_kind::immediate) {
            LOG_ERROR(common, "Imm16 not IMM");
        }
        return value & 0x00FFFFFFu;
    }

    // The 8-bit VFP immediate split into bits 19-16 and 3-0.
    u32 imm8_vfp() const {
        if (kind != operand2_kind::immediate) {
            LOG_ERROR(common, "Imm8VFP not IMM");
        }
        return (((value >> 4) & 0xFu) << 16) | (value & 0xFu);
    }
};

bool try_make_operand2(u32 imm, operand2 &op);
bool try_make_operand2_allow_inverse(u32 imm, operand2 &op, bool *inverse);
bool try_make_operand2_allow_negation(s32 imm, operand2 &op, bool *negated);
operand2 assume_make_operand2(u32 imm);

// The 8-bit VFP immediate of a single-precision bit pattern.
bool TryMakeFloatIMM8(u32 bits, operand2 &op);

const char *arm_reg_as_string(arm_reg reg);

arm_reg subbase(arm_reg reg);
u32 encode_vd(arm_reg reg);
u32 EncodeVn(arm_reg reg);
u32 EncodeVm(arm_reg reg);
u32 encodedSize(u32 Size);
arm_reg DScalar(arm_reg reg, int index);
arm_reg QScalar(arm_reg reg, int index);

struct fixup_branch {
    u8 *position = nullptr;
    u32 condition = 0;
    bool link = false;
};

struct literal_entry {
    u8 *slot = nullptr;
    u8 *load_address = nullptr;
    u32 value = 0;
};

class armx_emitter {
public:
    bool has_neon = false;
    bool has_vfpv3 = false;
    bool has_vfpv4 = false;
    bool has_idiva = false;
    bool has_armv7 = false;

protected:
    u8 *code;
    u32 condition = 0xE0000000;
    std::vector<literal_entry> literal_pool;

    void write32(u32 word);
    u32 read32(const u8 *at) const;
    void store32(u8 *at, u32 word);

    void write_branch(const void *target, u32 base, u32 cond, const char *what);
    void write_register_list(u32 base, int count, va_list args);

    // NEON helpers
    bool neon_check_dq(arm_reg r);
    void neon_check_q(arm_reg r);
    void neon_check_d(arm_reg r);
    void neon_check_support();
    void neon_3same(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm, u32 int_base, u32 float_base, bool has_u,
                    int float_msg, bool q_bit = true);
    void neon_2reg(u32 Size, arm_reg Vd, arm_reg Vm, u32 base, bool has_float, bool has_u, int float_msg);
    void neon_long(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm, u32 base, bool has_u, int checks, int float_msg,
                   bool narrow);
    u32 narrow_size(u32 Size, bool log_i8);

public:
    explicit armx_emitter(u8 *code_ptr);
    virtual ~armx_emitter();

    armx_emitter(const armx_emitter &) = delete;
    armx_emitter &operator=(const armx_emitter &) = delete;

    // State and buffer
    void set_code_pointer(u8 *ptr);
    const u8 *get_code_pointer() const;
    u8 *get_writeable_code_ptr();
    void set_cc(cc_flags cc);
    void reserve_codespace(u32 bytes);
    const u8 *align_code16();
    const u8 *align_code_page();
    void flush_icache();
    void flush_icache_section(u8 *start, u8 *end);

    // Fixed words
    void NOP(int count);
    void SETEND(bool big_endian);
    void BKPT(u16 imm);
    void YIELD();
    void B(arm_reg rm);
    void BL(arm_reg rm);

    // Branches to an address
    void B(const void *target);
    void BL(const void *target);
    void B_CC(cc_flags cc, const void *target);
    bool BLInRange(const void *target) const;
    void quick_call_function(arm_reg scratch, const void *func);

    // Forward branches
    fixup_branch B();
    fixup_branch BL();
    fixup_branch B_CC(cc_flags cc);
    fixup_branch BL_CC(cc_flags cc);
    void set_jump_target(const fixup_branch &branch);

    // Register lists
    void PUSH(int count, ...);
    void POP(int count, ...);

    // Literal pool
    void add_new_lit(u32 value);
    void flush_lit_pool();
    void LDRLIT(arm_reg rt, u32 offset, bool add);

    // Data processing
    void write_instruction(u32 row, arm_reg rd, arm_reg rn, operand2 op, bool set_flags = false);
    void AND(arm_reg rd, arm_reg rn, operand2 op);
    void ANDS(arm_reg rd, arm_reg rn, operand2 op);
    void EOR(arm_reg rd, arm_reg rn, operand2 op);
    void EORS(arm_reg rd, arm_reg rn, operand2 op);
    void SUB(arm_reg rd, arm_reg rn, operand2 op);
    void SUBS(arm_reg rd, arm_reg rn, operand2 op);
    void RSB(arm_reg rd, arm_reg rn, operand2 op);
    void RSBS(arm_reg rd, arm_reg rn, operand2 op);
    void ADD(arm_reg rd, arm_reg rn, operand2 op);
    void ADDS(arm_reg rd, arm_reg rn, operand2 op);
    void ADC(arm_reg rd, arm_reg rn, operand2 op);
    void ADCS(arm_reg rd, arm_reg rn, operand2 op);
    void SBC(arm_reg rd, arm_reg rn, operand2 op);
    void SBCS(arm_reg rd, arm_reg rn, operand2 op);
    void RSC(arm_reg rd, arm_reg rn, operand2 op);
    void RSCS(arm_reg rd, arm_reg rn, operand2 op);
    void TST(arm_reg rn, operand2 op);
    void TEQ(arm_reg rn, operand2 op);
    void CMP(arm_reg rn, operand2 op);
    void CMN(arm_reg rn, operand2 op);
    void ORR(arm_reg rd, arm_reg rn, operand2 op);
    void ORRS(arm_reg rd, arm_reg rn, operand2 op);
    void MOV(arm_reg rd, operand2 op);
    void MOVS(arm_reg rd, operand2 op);
    void BIC(arm_reg rd, arm_reg rn, operand2 op);
    void BICS(arm_reg rd, arm_reg rn, operand2 op);
    void MVN(arm_reg rd, operand2 op);
    void MVNS(arm_reg rd, operand2 op);
    void MOVW(arm_reg rd, operand2 op);
    void MOVT(arm_reg rd, operand2 op, bool top_bits = false);

    // Constant loading
    void MOVI2R(arm_reg rd, u32 value, bool optimize = true);
    void MOVI2FR(arm_reg rd, float value, bool negate = false);
    bool try_set_value_two_op(arm_reg rd, u32 value);
    bool TryADDI2R(arm_reg rd, arm_reg rn, u32 value);
    bool TrySUBI2R(arm_reg rd, arm_reg rn, u32 value);
    bool TryANDI2R(arm_reg rd, arm_reg rn, u32 value);
    bool TryORI2R(arm_reg rd, arm_reg rn, u32 value);
    bool TryEORI2R(arm_reg rd, arm_reg rn, u32 value);
    bool TryCMPI2R(arm_reg rn, u32 value);
    bool TryTSTI2R(arm_reg rn, u32 value);
    void ADDI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch);
    void SUBI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch);
    void ANDI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch);
    void ORI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch);
    void EORI2R(arm_reg rd, arm_reg rn, u32 value, arm_reg scratch);
    void CMPI2R(arm_reg rn, u32 value, arm_reg scratch);
    void TSTI2R(arm_reg rn, u32 value, arm_reg scratch);

    // Shifts, multiplies and the rest
    void write_shifted_data_op(u32 op, bool s, arm_reg rd, arm_reg rm, operand2 amount);
    void write_shifted_data_op(u32 op, bool s, arm_reg rd, arm_reg rm, arm_reg rs);
    void LSL(arm_reg rd, arm_reg rm, operand2 amount);
    void LSR(arm_reg rd, arm_reg rm, operand2 amount);
    void ASR(arm_reg rd, arm_reg rm, operand2 amount);
    void LSLS(arm_reg rd, arm_reg rm, operand2 amount);
    void LSRS(arm_reg rd, arm_reg rm, operand2 amount);
    void ASRS(arm_reg rd, arm_reg rm, operand2 amount);
    void LSL(arm_reg rd, arm_reg rm, arm_reg rs);
    void LSR(arm_reg rd, arm_reg rm, arm_reg rs);
    void ASR(arm_reg rd, arm_reg rm, arm_reg rs);
    void LSLS(arm_reg rd, arm_reg rm, arm_reg rs);
    void LSRS(arm_reg rd, arm_reg rm, arm_reg rs);
    void ASRS(arm_reg rd, arm_reg rm, arm_reg rs);
    void MUL(arm_reg rd, arm_reg a, arm_reg b);
    void MULS(arm_reg rd, arm_reg a, arm_reg b);
    void MLA(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra);
    void MLAS(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra);
    void write_4op_multiply(u32 op, arm_reg lo, arm_reg hi, arm_reg a, arm_reg b);
    void UMULL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void UMULLS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void SMULL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void SMULLS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void UMLAL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void UMLALS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void SMLAL(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void SMLALS(arm_reg lo, arm_reg hi, arm_reg rn, arm_reg rm);
    void SMULxy(arm_reg rd, arm_reg rn, arm_reg rm, bool n_top, bool m_top);
    void SMLAxy(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra, bool n_top, bool m_top);
    void SMULWy(arm_reg rd, arm_reg rn, arm_reg rm, bool m_top);
    void SMLAWy(arm_reg rd, arm_reg rn, arm_reg rm, arm_reg ra, bool m_top);
    void write_signed_multiply(u32 op1, u32 op2, u32 op3, arm_reg rd, arm_reg rn, arm_reg rm);
    void UDIV(arm_reg rd, arm_reg rn, arm_reg rm);
    void SDIV(arm_reg rd, arm_reg rn, arm_reg rm);
    void UBFX(arm_reg rd, arm_reg rn, u8 lsb, u8 width);
    void SBFX(arm_reg rd, arm_reg rn, u8 lsb, u8 width);
    void BFI(arm_reg rd, arm_reg rn, u8 lsb, u8 width);
    void BFC(arm_reg rd, u8 lsb, u8 width);
    void CLZ(arm_reg rd, arm_reg rm);
    void PLD(arm_reg rn, int offset, bool for_write = false);
    void SEL(arm_reg rd, arm_reg rn, arm_reg rm);
    void PKHBT(arm_reg rd, arm_reg rn, arm_reg rm, int shift);
    void PKHTB(arm_reg rd, arm_reg rn, arm_reg rm, int shift);
    void UXTB(arm_reg rd, arm_reg rm, u8 rotation = 0);
    void UXTH(arm_reg rd, arm_reg rm, u8 rotation = 0);
    void SXTB(arm_reg rd, arm_reg rm, u8 rotation = 0);
    void SXTH(arm_reg rd, arm_reg rm, u8 rotation = 0);
    void SXTAH(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation = 0);
    void UXTAH(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation = 0);
    void SXTAB(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation = 0);
    void UXTAB(arm_reg rd, arm_reg rn, arm_reg rm, u8 rotation = 0);
    void RBIT(arm_reg rd, arm_reg rm);
    void REV(arm_reg rd, arm_reg rm);
    void REV16(arm_reg rd, arm_reg rm);
    void _MSR(bool nzcvq, bool g, operand2 op);
    void _MSR(bool nzcvq, bool g, arm_reg rn);
    void MRS(arm_reg rd);
    void LDREX(arm_reg rt, arm_reg rn);
    void STREX(arm_reg rd, arm_reg rn, arm_reg rt);
    void DMB();
    void SVC(operand2 op);
    void QADD(arm_reg rd, arm_reg rm, arm_reg rn);
    void QSUB(arm_reg rd, arm_reg rm, arm_reg rn);
    void QDADD(arm_reg rd, arm_reg rm, arm_reg rn);
    void QDSUB(arm_reg rd, arm_reg rm, arm_reg rn);

    // Loads and stores
    void write_store_op(u32 row, arm_reg rt, arm_reg rn, operand2 offset, bool reg_add, bool index, bool write_back);
    void STR(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
             bool write_back = false);
    void LDR(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
             bool write_back = false);
    void STRB(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
              bool write_back = false);
    void LDRB(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
              bool write_back = false);
    void STRH(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
              bool write_back = false);
    void LDRH(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
              bool write_back = false);
    void LDRSB(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
               bool write_back = false);
    void LDRSH(arm_reg rt, arm_reg rn, operand2 offset = operand2(0u), bool reg_add = true, bool index = true,
               bool write_back = false);
    void write_reg_store_op(u32 op, arm_reg rn, bool write_back, u16 reg_list);
    void STMFD(arm_reg rn, bool write_back, int count, ...);
    void LDMFD(arm_reg rn, bool write_back, int count, ...);
    void STMIA(arm_reg rn, bool write_back, int count, ...);
    void LDMIA(arm_reg rn, bool write_back, int count, ...);
    void STM(arm_reg rn, bool add, bool before, bool write_back, int count, ...);
    void LDM(arm_reg rn, bool add, bool before, bool write_back, int count, ...);
    void STMBitmask(arm_reg rn, bool add, bool before, bool write_back, u16 mask);
    void LDMBitmask(arm_reg rn, bool add, bool before, bool write_back, u16 mask);

    // VFP
    void write_vfp_data_op(u32 row, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLA(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VNMLA(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLS(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VNMLS(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADD(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSUB(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMUL(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VNMUL(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VDIV(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VABS(arm_reg Vd, arm_reg Vm);
    void VNEG(arm_reg Vd, arm_reg Vm);
    void VSQRT(arm_reg Vd, arm_reg Vm);
    void VCMP(arm_reg Vd, arm_reg Vm);
    void VCMPE(arm_reg Vd, arm_reg Vm);
    void VCMP(arm_reg Vd);
    void VCMPE(arm_reg Vd);
    void VLDR(arm_reg Vd, arm_reg rn, s16 offset);
    void VSTR(arm_reg Vd, arm_reg rn, s16 offset);
    void write_vreg_store_op(u32 op, arm_reg rn, bool is_double, bool write_back, arm_reg first, u8 count);
    void VLDMIA(arm_reg rn, bool write_back, arm_reg first, int count);
    void VSTMIA(arm_reg rn, bool write_back, arm_reg first, int count);
    void VLDMDB(arm_reg rn, bool write_back, arm_reg first, int count);
    void VSTMDB(arm_reg rn, bool write_back, arm_reg first, int count);
    void VMRS_APSR();
    void VMRS(arm_reg rt);
    void VMSR(arm_reg rt);
    void VMOV(arm_reg Vd, operand2 imm);
    void VMOV(arm_reg dest, arm_reg src);
    void VMOV(arm_reg a, arm_reg b, arm_reg c);
    void VMOV(arm_reg Dn, arm_reg rt, bool high);
    void VMOV_neon(u32 size, arm_reg a, arm_reg b, int index);
    void MOVI2F(arm_reg dest, float value, arm_reg temp, bool negate = false);
    void VCVT(arm_reg dest, arm_reg src, int flags);

    // NEON three registers, same length
    void VABA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VABD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VCEQ(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VCGE(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VCGT(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VCLE(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VCLT(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VFMA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VFMS(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VHADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VHSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMAX(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMIN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLA(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLS(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMUL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VPADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VPMAX(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VPMIN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQDMULH(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQRDMULH(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQRSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VACGE(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VACGT(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VACLE(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VACLT(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VAND(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VBIC(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VBIF(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VBIT(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VBSL(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VEOR(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VORN(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VORR(arm_reg Vd, arm_reg Vn, arm_reg Vm);

    // NEON long, wide, narrow and by-scalar
    void VABAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VABDL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADDL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLSL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMULL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQDMLAL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQDMLSL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VQDMULL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADDW(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADDHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VRADDHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMLA_scalar(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VMUL_scalar(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);

    // NEON two registers, duplicate scalar, extract
    void VABS(u32 Size, arm_reg Vd, arm_reg Vm);
    void VNEG(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCEQ(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCGE(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCGT(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCLE(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCLT(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCLS(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCLZ(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCNT(u32 Size, arm_reg Vd, arm_reg Vm);
    void VQABS(u32 Size, arm_reg Vd, arm_reg Vm);
    void VQNEG(u32 Size, arm_reg Vd, arm_reg Vm);
    void VPADAL(u32 Size, arm_reg Vd, arm_reg Vm);
    void VPADDL(u32 Size, arm_reg Vd, arm_reg Vm);
    void VMVN(arm_reg Vd, arm_reg Vm);
    void VDUP(u32 Size, arm_reg Vd, arm_reg Vm, u8 index);
    void VEXT(arm_reg Vd, arm_reg Vn, arm_reg Vm, u8 index);

    // NEON second group
    void VRHADD(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VRSHL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSHL(u32 Size, arm_reg Vd, arm_reg Vm, arm_reg Vn);
    void VSUB(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VTST(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSUBL(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSUBW(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSUBHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VRSUBHN(u32 Size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VRECPS(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VRSQRTS(arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSWP(arm_reg Vd, arm_reg Vm);
    void VCVTF32F16(arm_reg Vd, arm_reg Vm);
    void VCVTF16F32(arm_reg Vd, arm_reg Vm);
    void VRECPE(u32 Size, arm_reg Vd, arm_reg Vm);
    void VRSQRTE(u32 Size, arm_reg Vd, arm_reg Vm);
    void VTRN(u32 Size, arm_reg Vd, arm_reg Vm);
    void VUZP(u32 Size, arm_reg Vd, arm_reg Vm);
    void VZIP(u32 Size, arm_reg Vd, arm_reg Vm);
    void VMOVL(u32 Size, arm_reg Vd, arm_reg Vm);
    void VMOVN(u32 Size, arm_reg Vd, arm_reg Vm);
    void VQMOVN(u32 Size, arm_reg Vd, arm_reg Vm);
    void VQMOVUN(u32 Size, arm_reg Vd, arm_reg Vm);
    void VCVT(u32 Size, arm_reg Vd, arm_reg Vm);
    void VREVX(u32 op, u32 Size, arm_reg Vd, arm_reg Vm);
    void VREV64(u32 Size, arm_reg Vd, arm_reg Vm);
    void VREV32(u32 Size, arm_reg Vd, arm_reg Vm);
    void VREV16(u32 Size, arm_reg Vd, arm_reg Vm);
    void VDUP(u32 Size, arm_reg Vd, arm_reg rt);
    void VABD(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VADD(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm);
    void VSUB(integer_size size, arm_reg Vd, arm_reg Vn, arm_reg Vm);

    // NEON shifts by immediate, element loads and stores, immediates
    void encode_shift_by_imm(u32 Size, arm_reg Vd, arm_reg Vm, int shift, u8 opcode, bool quad, bool inverse_shift,
                             bool halve_result);
    void VSHL(u32 Size, arm_reg Vd, arm_reg Vm, int shift);
    void VSHR(u32 Size, arm_reg Vd, arm_reg Vm, int shift);
    void VSHRN(u32 Size, arm_reg Vd, arm_reg Vm, int shift);
    void VSHLL(u32 Size, arm_reg Vd, arm_reg Vm, int shift);
    void write_vldst1(bool load, u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align, arm_reg Rm);
    void VLD1(u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align = ALIGN_NONE, arm_reg Rm = R_PC);
    void VST1(u32 Size, arm_reg Vd, arm_reg Rn, int regs, NEONAlignment align = ALIGN_NONE, arm_reg Rm = R_PC);
    void write_vldst1_lane(bool load, u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm);
    void VLD1_lane(u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm = R_PC);
    void VST1_lane(u32 Size, arm_reg Vd, arm_reg Rn, int lane, bool aligned, arm_reg Rm = R_PC);
    void VLD1_all_lanes(u32 Size, arm_reg Vd, arm_reg Rn, bool aligned, arm_reg Rm = R_PC);
    void write_vimm(arm_reg Vd, int cmode, u8 imm8, int op);
    void VMOV_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8);
    void VORR_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8);
    void VBIC_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8);
    void VMVN_imm(u32 Size, arm_reg Vd, VIMMMode mode, int imm8);
    void VMOV_immf(arm_reg Vd, float value);
    void VMOV_neon(u32 type, arm_reg Vd, u32 value);
    void MOVI2F_neon(arm_reg Vd, float value, arm_reg temp, bool negate = false);
};

} // namespace armgen
} // namespace tavrin::common
