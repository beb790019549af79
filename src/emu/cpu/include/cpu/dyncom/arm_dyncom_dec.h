/*
 * Declares the table-driven ARM decoder and the helpers that compute shifter operands and
 * load/store addresses. Decoding turns a word into a table row, while the Get functions turn it
 * into a function pointer. Translated records have room for such a pointer, so the form can be
 * chosen once and then called on each execution.
 */
#pragma once

#include <common/types.h>

namespace tavrin::arm {

struct ARMul_State;

struct encoding_item {
    const char *name;
    int field_count;
    int version;
    // A row {25, 27, 5}, for example, asks for bits 25 to 27 to hold binary 101.
    u32 fields[7][3]; // low bit, high bit, value; 0..31 compares the whole word
};

// Rows run from 0 to 196 and the translator's own operation indices start at 197 (op_b_2_thumb),
// so an added row would collide with them unless they move too.
constexpr int arm_instruction_count = 197;

extern const encoding_item arm_instruction[arm_instruction_count];
extern const encoding_item arm_exclusion_code[arm_instruction_count];

// 0 and the row on a match, 1 when no row claims the word.
int decode_arm_instruction(u32 word, int *index);

using shifter_fn = u32 (*)(ARMul_State *, u32 shifter_operand);
using addressing_fn = void (*)(ARMul_State *, u32 word, u32 &address);

shifter_fn GetShifterOp(u32 word);
addressing_fn GetAddressingOp(u32 word);
addressing_fn GetAddressingOpLoadStoreT(u32 word);

// These share the shifter_fn signature and return just the operand, so a second output such as the
// shifter carry has to go through the state.
u32 DataProcessingOperandsImmediate(ARMul_State *, u32);
u32 DataProcessingOperandsRegister(ARMul_State *, u32);
u32 DataProcessingOperandsLogicalShiftLeftByImmediate(ARMul_State *, u32);
u32 DataProcessingOperandsLogicalShiftLeftByRegister(ARMul_State *, u32);
u32 DataProcessingOperandsLogicalShiftRightByImmediate(ARMul_State *, u32);
u32 DataProcessingOperandsLogicalShiftRightByRegister(ARMul_State *, u32);
u32 DataProcessingOperandsArithmeticShiftRightByImmediate(ARMul_State *, u32);
u32 DataProcessingOperandsArithmeticShiftRightByRegister(ARMul_State *, u32);
u32 DataProcessingOperandsRotateRightByImmediate(ARMul_State *, u32);
u32 DataProcessingOperandsRotateRightByRegister(ARMul_State *, u32);

// The address comes back through the reference. By the ARM rules, base 0x1000 with offset 4
// accesses 0x1004 when pre-indexed and 0x1000 when post-indexed, and both leave 0x1004 in the base
// register.
void LnSWoUBImmediateOffset(ARMul_State *, u32, u32 &);
void LnSWoUBRegisterOffset(ARMul_State *, u32, u32 &);
void LnSWoUBScaledRegisterOffset(ARMul_State *, u32, u32 &);
void LnSWoUBImmediatePreIndexed(ARMul_State *, u32, u32 &);
void LnSWoUBRegisterPreIndexed(ARMul_State *, u32, u32 &);
void LnSWoUBScaledRegisterPreIndexed(ARMul_State *, u32, u32 &);
void LnSWoUBImmediatePostIndexed(ARMul_State *, u32, u32 &);
void LnSWoUBRegisterPostIndexed(ARMul_State *, u32, u32 &);
void LnSWoUBScaledRegisterPostIndexed(ARMul_State *, u32, u32 &);
void MLnSImmediateOffset(ARMul_State *, u32, u32 &);
void MLnSRegisterOffset(ARMul_State *, u32, u32 &);
void MLnSImmediatePreIndexed(ARMul_State *, u32, u32 &);
void MLnSRegisterPreIndexed(ARMul_State *, u32, u32 &);
void MLnSImmediatePostIndexed(ARMul_State *, u32, u32 &);
void MLnSRegisterPostIndexed(ARMul_State *, u32, u32 &);
// For three registers and base 0x1000, the lowest word accessed under the ARM rules is 0x1000,
// 0x1004, 0xFF8 and 0xFF4 for these four in order.
void LdnStMIncrementAfter(ARMul_State *, u32, u32 &);
void LdnStMIncrementBefore(ARMul_State *, u32, u32 &);
void LdnStMDecrementAfter(ARMul_State *, u32, u32 &);
void LdnStMDecrementBefore(ARMul_State *, u32, u32 &);

} // namespace tavrin::arm
