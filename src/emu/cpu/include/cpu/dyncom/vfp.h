#pragma once

#include <common/types.h>

namespace tavrin::arm {

// The 64 VFP data words: Sn is word n, Dn is words 2n (low) and 2n + 1 (high).
struct vfp_register_view {
    u32 *regs;
};

// The VFP system registers in the order the CPU state keeps them.
enum vfp_system_register : u32 {
    VFP_FPSID = 0,
    VFP_FPSCR = 1,
    VFP_FPEXC = 2,
    VFP_FPINST = 3,
    VFP_FPINST2 = 4,
    VFP_MVFR0 = 5,
    VFP_MVFR1 = 6,
    VFP_SYSTEM_REGISTER_COUNT = 7,
};

// What the VFP needs of the interpreter's CPU state: its 64 data words and
// its seven system registers. The interpreter wraps its own arrays in one.
struct vfp_state_view {
    u32 *ExtRegs;
    u32 *VfpSys;

    vfp_register_view registers() const { return vfp_register_view{ExtRegs}; }
};

// FPSCR fields.
constexpr u32 FPSCR_N = 1u << 31;
constexpr u32 FPSCR_Z = 1u << 30;
constexpr u32 FPSCR_C = 1u << 29;
constexpr u32 FPSCR_V = 1u << 28;
constexpr u32 FPSCR_NZCV = 0xF0000000;
constexpr u32 FPSCR_DEFAULT_NAN = 1u << 25;
constexpr u32 FPSCR_FLUSH_TO_ZERO = 1u << 24;
constexpr u32 FPSCR_RMODE_MASK = 3u << 22;
constexpr u32 FPSCR_ROUND_NEAREST = 0u << 22;
constexpr u32 FPSCR_ROUND_PLUSINF = 1u << 22;
constexpr u32 FPSCR_ROUND_MINUSINF = 2u << 22;
constexpr u32 FPSCR_ROUND_TOZERO = 3u << 22;
constexpr u32 FPSCR_STRIDE_MASK = 3u << 20;
constexpr u32 FPSCR_LENGTH_BIT = 16;
constexpr u32 FPSCR_LENGTH_MASK = 7u << FPSCR_LENGTH_BIT;
constexpr u32 FPSCR_IDE = 1u << 15;
constexpr u32 FPSCR_IXE = 1u << 12;
constexpr u32 FPSCR_UFE = 1u << 11;
constexpr u32 FPSCR_OFE = 1u << 10;
constexpr u32 FPSCR_DZE = 1u << 9;
constexpr u32 FPSCR_IOE = 1u << 8;
constexpr u32 FPSCR_IDC = 1u << 7;
constexpr u32 FPSCR_IXC = 1u << 4;
constexpr u32 FPSCR_UFC = 1u << 3;
constexpr u32 FPSCR_OFC = 1u << 2;
constexpr u32 FPSCR_DZC = 1u << 1;
constexpr u32 FPSCR_IOC = 1u << 0;

// Exception-word values that are not flags.
constexpr u32 VFP_NAN_FLAG = 0x100;
constexpr u32 VFP_NO_OPERATION = 0xFFFFFFFF;
constexpr u32 VFP_UNHANDLED_BOUNCE = 0xFFFFFEFF;

u32 vfp_get_float(const vfp_register_view *view, unsigned n);
void vfp_put_float(vfp_register_view *view, u32 value, unsigned n);
u64 vfp_get_double(const vfp_register_view *view, unsigned n);
void vfp_put_double(vfp_register_view *view, u64 value, unsigned n);

// One VFP data-processing instruction (CDP on coprocessor 10 or 11) on the
// register words, under fpscr's modes. The answer is the cumulative exception
// bits (plus NZCV for a compare) to merge into FPSCR, 0 for none, or
// VFP_NO_OPERATION for an encoding without an operation; FPSCR itself is not
// written. With track_inexact the host shortcuts run only while FPSCR's IXC is
// already set, since a host result never reports inexactness.
u32 vfp_single_cpdo(vfp_register_view *view, u32 inst, u32 fpscr, bool track_inexact);
u32 vfp_double_cpdo(vfp_register_view *view, u32 inst, u32 fpscr, bool track_inexact = true);

// The FPSCR after merging an exception word: a compare's NZCV replace the
// old ones, flags accumulate. VFP_NO_OPERATION leaves fpscr as it is; the
// caller raises the undefined instruction for it.
u32 vfp_apply_exceptions(u32 exceptions, u32 inst, u32 fpscr);

// Forms over the interpreter's state. The data-processing ones never track
// inexactness on the host path and leave FPSCR alone.
void VFPInit(vfp_state_view state);
u32 vfp_single_cpdo(vfp_state_view state, u32 inst, u32 fpscr);
u32 vfp_double_cpdo(vfp_state_view state, u32 inst, u32 fpscr);
void vfp_raise_exceptions(vfp_state_view state, u32 exceptions, u32 inst, u32 fpscr);

// Register transfers of the VMOV family; the core-register side is the caller's.
void VMOVBRS(vfp_state_view state, u32 to_arm, u32 t, u32 n, u32 *value);
void VMOVBRRD(vfp_state_view state, u32 to_arm, u32 t, u32 t2, u32 n, u32 *value1, u32 *value2);
void VMOVBRRSS(vfp_state_view state, u32 to_arm, u32 t, u32 t2, u32 n, u32 *value1, u32 *value2);
void VMOVI(vfp_state_view state, u32 single, u32 d, u32 imm);
void VMOVR(vfp_state_view state, u32 single, u32 d, u32 m);

} // namespace tavrin::arm
