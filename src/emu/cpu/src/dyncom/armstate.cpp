/*
 * Keeps the state of an emulated ARM core and does the work that needs more than a register
 * access. Construction clears the state, Reset puts it in supervisor mode, and ChangePrivilegeMode
 * then swaps banked registers while keeping Cpsr, Mode and Bank in step. The CP15 functions find a
 * coordinate in one table, check it against Mode, and read or store a slot. Memory accesses that
 * end up in the Slow functions go through callbacks on Parent, with one retry if the exception
 * handler asks for it, and page-crossing ones are split into bytes. The free functions at the end
 * compute overflow and saturation from their arguments alone.
 */
#include <cpu/dyncom/armstate.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/vfp.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin::arm {

namespace {

// CP15 coordinates to slots of the register file.
enum cp15_slot : u32 {
    CP15_MAIN_ID,
    CP15_CACHE_TYPE,
    CP15_TLB_TYPE,
    CP15_CPU_ID,
    CP15_PROCESSOR_FEATURE_0,
    CP15_PROCESSOR_FEATURE_1,
    CP15_DEBUG_FEATURE_0,
    CP15_MEMORY_MODEL_FEATURE_0,
    CP15_MEMORY_MODEL_FEATURE_1,
    CP15_MEMORY_MODEL_FEATURE_2,
    CP15_MEMORY_MODEL_FEATURE_3,
    CP15_ISA_FEATURE_0,
    CP15_ISA_FEATURE_1,
    CP15_ISA_FEATURE_2,
    CP15_ISA_FEATURE_3,
    CP15_ISA_FEATURE_4,
    CP15_CONTROL,
    CP15_AUXILIARY_CONTROL,
    CP15_COPROCESSOR_ACCESS_CONTROL,
    CP15_TRANSLATION_BASE_TABLE_0,
    CP15_TRANSLATION_BASE_TABLE_1,
    CP15_TRANSLATION_BASE_CONTROL,
    CP15_DOMAIN_ACCESS_CONTROL,
    CP15_RESERVED,
    CP15_FAULT_STATUS,
    CP15_INSTR_FAULT_STATUS,
    CP15_FAULT_ADDRESS,
    CP15_WFAR,
    CP15_WAIT_FOR_INTERRUPT,
    CP15_PHYS_ADDRESS,
    CP15_INVALIDATE_INSTR_CACHE,
    CP15_INVALIDATE_INSTR_CACHE_USING_MVA,
    CP15_INVALIDATE_INSTR_CACHE_USING_INDEX,
    CP15_FLUSH_PREFETCH_BUFFER,
    CP15_FLUSH_BRANCH_TARGET_CACHE,
    CP15_FLUSH_BRANCH_TARGET_CACHE_ENTRY,
    CP15_INVALIDATE_DATA_CACHE,
    CP15_INVALIDATE_DATA_CACHE_LINE_USING_MVA,
    CP15_INVALIDATE_DATA_CACHE_LINE_USING_INDEX,
    CP15_INVALIDATE_DATA_AND_INSTR_CACHE,
    CP15_CLEAN_DATA_CACHE,
    CP15_CLEAN_DATA_CACHE_LINE_USING_MVA,
    CP15_CLEAN_DATA_CACHE_LINE_USING_INDEX,
    CP15_DATA_SYNC_BARRIER,
    CP15_DATA_MEMORY_BARRIER,
    CP15_CLEAN_AND_INVALIDATE_DATA_CACHE,
    CP15_CLEAN_AND_INVALIDATE_DATA_CACHE_LINE_USING_MVA,
    CP15_CLEAN_AND_INVALIDATE_DATA_CACHE_LINE_USING_INDEX,
    CP15_INVALIDATE_ITLB,
    CP15_INVALIDATE_ITLB_SINGLE_ENTRY,
    CP15_INVALIDATE_ITLB_ENTRY_ON_ASID_MATCH,
    CP15_INVALIDATE_ITLB_ENTRY_ON_MVA,
    CP15_INVALIDATE_DTLB,
    CP15_INVALIDATE_DTLB_SINGLE_ENTRY,
    CP15_INVALIDATE_DTLB_ENTRY_ON_ASID_MATCH,
    CP15_INVALIDATE_DTLB_ENTRY_ON_MVA,
    CP15_INVALIDATE_UTLB,
    CP15_INVALIDATE_UTLB_SINGLE_ENTRY,
    CP15_INVALIDATE_UTLB_ENTRY_ON_ASID_MATCH,
    CP15_INVALIDATE_UTLB_ENTRY_ON_MVA,
    CP15_DATA_CACHE_LOCKDOWN,
    CP15_TLB_LOCKDOWN,
    CP15_PRIMARY_REGION_REMAP,
    CP15_NORMAL_REGION_REMAP,
    CP15_PID,
    CP15_CONTEXT_ID,
    CP15_THREAD_UPRW,
    CP15_THREAD_URO,
    CP15_THREAD_PRW,
    CP15_PERFORMANCE_MONITOR_CONTROL,
    CP15_CYCLE_COUNTER,
    CP15_COUNT_0,
    CP15_COUNT_1,
    CP15_READ_MAIN_TLB_LOCKDOWN_ENTRY,
    CP15_WRITE_MAIN_TLB_LOCKDOWN_ENTRY,
    CP15_MAIN_TLB_LOCKDOWN_VIRT_ADDRESS,
    CP15_MAIN_TLB_LOCKDOWN_PHYS_ADDRESS,
    CP15_MAIN_TLB_LOCKDOWN_ATTRIBUTE,
    CP15_TLB_DEBUG_CONTROL,
    CP15_REGISTER_COUNT,
};
// Slots run from 0 to 78, so the count is 79 and five more fit before this stops the build. New
// slots go above CP15_REGISTER_COUNT, or the count no longer covers them.
static_assert(CP15_REGISTER_COUNT <= 84);

// The values are compared for equality, not by rank. On the read side the table only separates
// none from the rest: ReadCP15Register picks out the user-readable registers by hand, so marking a
// row any for reading does not open it to user mode.
enum access : u8 { none = 0, priv = 1, any = 2 };

struct cp15_def {
    u32 crn, opc1, crm, opc2; // opc1 0xFF: any
    u32 slot;
    u8 read, write;
};

// The opc1 field of an MRC or MCR instruction is three bits wide, so 0xFF can't collide with a
// real value.
constexpr u32 X = 0xFF;

// Columns are CRn, opc1, CRm, opc2, slot, read access, write access, with the coordinates in the
// same order as the arguments of find_cp15. The search takes the first match, so a duplicate
// coordinate further down would never be reached. Rows with read access none are write-only
// operations.
const cp15_def cp15_defs[] = {
    {0, 0, 0, 0, CP15_MAIN_ID, priv, none},
    {0, 0, 0, 1, CP15_CACHE_TYPE, priv, none},
    {0, 0, 0, 3, CP15_TLB_TYPE, priv, none},
    {0, 0, 0, 5, CP15_CPU_ID, priv, none},
    {0, 0, 1, 0, CP15_PROCESSOR_FEATURE_0, priv, none},
    {0, 0, 1, 1, CP15_PROCESSOR_FEATURE_1, priv, none},
    {0, 0, 1, 2, CP15_DEBUG_FEATURE_0, priv, none},
    {0, 0, 1, 4, CP15_MEMORY_MODEL_FEATURE_0, priv, none},
    {0, 0, 1, 5, CP15_MEMORY_MODEL_FEATURE_1, priv, none},
    {0, 0, 1, 6, CP15_MEMORY_MODEL_FEATURE_2, priv, none},
    {0, 0, 1, 7, CP15_MEMORY_MODEL_FEATURE_3, priv, none},
    {0, 0, 2, 0, CP15_ISA_FEATURE_0, priv, none},
    {0, 0, 2, 1, CP15_ISA_FEATURE_1, priv, none},
    {0, 0, 2, 2, CP15_ISA_FEATURE_2, priv, none},
    {0, 0, 2, 3, CP15_ISA_FEATURE_3, priv, none},
    {0, 0, 2, 4, CP15_ISA_FEATURE_4, priv, none},
    {1, 0, 0, 0, CP15_CONTROL, priv, priv},
    {1, 0, 0, 1, CP15_AUXILIARY_CONTROL, priv, priv},
    {1, 0, 0, 2, CP15_COPROCESSOR_ACCESS_CONTROL, priv, priv},
    {2, 0, 0, 0, CP15_TRANSLATION_BASE_TABLE_0, priv, priv},
    {2, 0, 0, 1, CP15_TRANSLATION_BASE_TABLE_1, priv, priv},
    {2, 0, 0, 2, CP15_TRANSLATION_BASE_CONTROL, priv, priv},
    {3, 0, 0, 0, CP15_DOMAIN_ACCESS_CONTROL, priv, priv},
    {5, 0, 0, 0, CP15_FAULT_STATUS, priv, priv},
    {5, 0, 0, 1, CP15_INSTR_FAULT_STATUS, priv, priv},
    {6, 0, 0, 0, CP15_FAULT_ADDRESS, priv, priv},
    {6, 0, 0, 1, CP15_WFAR, priv, priv},
    {7, 0, 0, 4, CP15_WAIT_FOR_INTERRUPT, none, priv},
    {7, 0, 4, 0, CP15_PHYS_ADDRESS, priv, priv},
    {7, 0, 5, 0, CP15_INVALIDATE_INSTR_CACHE, none, priv},
    {7, 0, 5, 1, CP15_INVALIDATE_INSTR_CACHE_USING_MVA, none, priv},
    {7, 0, 5, 2, CP15_INVALIDATE_INSTR_CACHE_USING_INDEX, none, priv},
    {7, 0, 5, 6, CP15_FLUSH_BRANCH_TARGET_CACHE, none, priv},
    {7, 0, 5, 7, CP15_FLUSH_BRANCH_TARGET_CACHE_ENTRY, none, priv},
    {7, 0, 5, 4, CP15_FLUSH_PREFETCH_BUFFER, none, any},
    {7, 0, 6, 0, CP15_INVALIDATE_DATA_CACHE, none, priv},
    {7, 0, 6, 1, CP15_INVALIDATE_DATA_CACHE_LINE_USING_MVA, none, priv},
    {7, 0, 6, 2, CP15_INVALIDATE_DATA_CACHE_LINE_USING_INDEX, none, priv},
    {7, 0, 7, 0, CP15_INVALIDATE_DATA_AND_INSTR_CACHE, none, priv},
    {7, 0, 10, 0, CP15_CLEAN_DATA_CACHE, none, priv},
    {7, 0, 10, 1, CP15_CLEAN_DATA_CACHE_LINE_USING_MVA, none, priv},
    {7, 0, 10, 2, CP15_CLEAN_DATA_CACHE_LINE_USING_INDEX, none, priv},
    {7, 0, 10, 4, CP15_DATA_SYNC_BARRIER, none, any},
    {7, 0, 10, 5, CP15_DATA_MEMORY_BARRIER, none, any},
    {7, 0, 14, 0, CP15_CLEAN_AND_INVALIDATE_DATA_CACHE, none, priv},
    {7, 0, 14, 1, CP15_CLEAN_AND_INVALIDATE_DATA_CACHE_LINE_USING_MVA, none, priv},
    {7, 0, 14, 2, CP15_CLEAN_AND_INVALIDATE_DATA_CACHE_LINE_USING_INDEX, none, priv},
    {8, 0, 5, 0, CP15_INVALIDATE_ITLB, none, priv},
    {8, 0, 5, 1, CP15_INVALIDATE_ITLB_SINGLE_ENTRY, none, priv},
    {8, 0, 5, 2, CP15_INVALIDATE_ITLB_ENTRY_ON_ASID_MATCH, none, priv},
    {8, 0, 5, 3, CP15_INVALIDATE_ITLB_ENTRY_ON_MVA, none, priv},
    {8, 0, 6, 0, CP15_INVALIDATE_DTLB, none, priv},
    {8, 0, 6, 1, CP15_INVALIDATE_DTLB_SINGLE_ENTRY, none, priv},
    {8, 0, 6, 2, CP15_INVALIDATE_DTLB_ENTRY_ON_ASID_MATCH, none, priv},
    {8, 0, 6, 3, CP15_INVALIDATE_DTLB_ENTRY_ON_MVA, none, priv},
    {8, 0, 7, 0, CP15_INVALIDATE_UTLB, none, priv},
    {8, 0, 7, 1, CP15_INVALIDATE_UTLB_SINGLE_ENTRY, none, priv},
    {8, 0, 7, 2, CP15_INVALIDATE_UTLB_ENTRY_ON_ASID_MATCH, none, priv},
    {8, 0, 7, 3, CP15_INVALIDATE_UTLB_ENTRY_ON_MVA, none, priv},
    {9, 0, 0, 0, CP15_DATA_CACHE_LOCKDOWN, priv, priv},
    {10, 0, 0, 0, CP15_TLB_LOCKDOWN, priv, priv},
    {10, 0, 2, 0, CP15_PRIMARY_REGION_REMAP, priv, priv},
    {10, 0, 2, 1, CP15_NORMAL_REGION_REMAP, priv, priv},
    {13, X, 0, 0, CP15_PID, priv, priv},
    {13, X, 0, 1, CP15_CONTEXT_ID, priv, priv},
    {13, 0, 0, 2, CP15_THREAD_UPRW, any, any},
    {13, 0, 0, 3, CP15_THREAD_URO, any, priv},
    {13, X, 0, 4, CP15_THREAD_PRW, priv, priv},
    {15, 0, 12, 0, CP15_PERFORMANCE_MONITOR_CONTROL, priv, priv},
    {15, 0, 12, 1, CP15_CYCLE_COUNTER, priv, priv},
    {15, 0, 12, 2, CP15_COUNT_0, priv, priv},
    {15, 0, 12, 3, CP15_COUNT_1, priv, priv},
    {15, 5, 4, 2, CP15_READ_MAIN_TLB_LOCKDOWN_ENTRY, none, priv},
    {15, 5, 4, 4, CP15_WRITE_MAIN_TLB_LOCKDOWN_ENTRY, none, priv},
    {15, 5, 5, 2, CP15_MAIN_TLB_LOCKDOWN_VIRT_ADDRESS, priv, priv},
    {15, 5, 6, 2, CP15_MAIN_TLB_LOCKDOWN_PHYS_ADDRESS, priv, priv},
    {15, 5, 7, 2, CP15_MAIN_TLB_LOCKDOWN_ATTRIBUTE, priv, priv},
    {15, 7, 1, 0, CP15_TLB_DEBUG_CONTROL, priv, priv},
};

// Linear search by coordinate. It does not judge access rights: the caller must still check the
// read or write column of the row it gets.
const cp15_def *find_cp15(u32 crn, u32 opc1, u32 crm, u32 opc2, bool for_write) {
    for (const auto &d : cp15_defs) {
        if (d.crn != crn || d.crm != crm || d.opc2 != opc2) {
            continue;
        }
        // Registers readable with any opc1 are written only with opc1 0.
        if (d.opc1 == X ? (for_write && opc1 != 0) : d.opc1 != opc1) {
            // Example: CP15_CONTEXT_ID is {13, X, 0, 1}, so a read with opc1 3 finds it, while a
            // write with opc1 3 is skipped and ends in nullptr.
            continue;
        }
        return &d;
    }
    return nullptr;
}

} // namespace

ARMul_State::ARMul_State(dyncom_core *parent, u32 mode) : Parent(parent) {
    // Clears everything declared from Regs up to, but not including, Cpsr in one go. This depends
    // on the member order in the class: a member with a constructor must not be placed in that
    // range, and one moved behind Cpsr has to be zeroed separately, as the next two lines do.
    std::memset(Regs, 0, reinterpret_cast<u8 *>(&Cpsr) - reinterpret_cast<u8 *>(Regs));
    Cpsr = CurrentSpsr = Mode = Bank = 0;
    NFlag = ZFlag = CFlag = VFlag = ShifterCarryOut = TFlag = 0;
    TransCache.reset(new u8[trans_cache_size]);
    BlockMap.max_load_factor(1.0f);
    // Must come before the mode change, which saves registers according to the current Mode. Reset
    // leaves Mode at SVC32MODE, so for another mode the R13 it set moves to SvcRegs and R13 is
    // loaded from the new mode's bank. A mode of 0 stays in SVC32MODE.
    Reset();
    ChangePrivilegeMode(mode);
}

void ARMul_State::ResetMPCoreCP15Registers() {
    // Has to be first, since it wipes the whole file. Registers not assigned below, such as
    // CP15_CACHE_TYPE and CP15_CPU_ID, therefore read as zero after a reset.
    std::fill(std::begin(CP15), std::end(CP15), 0u);
    CP15[CP15_MAIN_ID] = 0x410FB024;
    CP15[CP15_TLB_TYPE] = 0x00000800;
    CP15[CP15_PROCESSOR_FEATURE_0] = 0x00000111;
    CP15[CP15_PROCESSOR_FEATURE_1] = 0x00000001;
    CP15[CP15_DEBUG_FEATURE_0] = 0x00000002;
    CP15[CP15_MEMORY_MODEL_FEATURE_0] = 0x01100103;
    CP15[CP15_MEMORY_MODEL_FEATURE_1] = 0x10020302;
    CP15[CP15_MEMORY_MODEL_FEATURE_2] = 0x01222000;
    CP15[CP15_ISA_FEATURE_0] = 0x00100011;
    CP15[CP15_ISA_FEATURE_1] = 0x12002111;
    CP15[CP15_ISA_FEATURE_2] = 0x11221011;
    CP15[CP15_ISA_FEATURE_3] = 0x01102131;
    CP15[CP15_ISA_FEATURE_4] = 0x00000141;
    CP15[CP15_CONTROL] = 0x00054078;
    CP15[CP15_AUXILIARY_CONTROL] = 0x0000000F;
    CP15[CP15_DATA_CACHE_LOCKDOWN] = 0xFFFFFFF0;
    CP15[CP15_PRIMARY_REGION_REMAP] = 0x00098AA4;
    CP15[CP15_NORMAL_REGION_REMAP] = 0x44E048E0;
}

// Of the general registers only R13 and R15 are set; the constructor has zeroed the others
// beforehand.
void ARMul_State::Reset() {
    VFPInit(vfp_state_view{ExtRegs, VfpSys});
    Regs[13] = 0x10000000;
    Regs[15] = 0;
    // The low five bits are 0x13, the supervisor mode number, so Cpsr agrees with Mode and Bank
    // below. ChangePrivilegeMode relies on that agreement when it replaces the mode bits.
    Cpsr = 0x1D3;
    Mode = SVC32MODE;
    Bank = 3;
    ResetMPCoreCP15Registers();
}

// Works in two halves: the first switch stores the live registers in the bank of the old mode, the
// second loads those of the new one. R15 is not banked and stays as it is. Mode 0 means no change,
// and asking for the current mode does nothing.
void ARMul_State::ChangePrivilegeMode(u32 mode) {
    if (mode == 0 || mode == Mode) {
        return;
    }
    switch (Mode) {
    case USER32MODE:
    // User and system mode share one R13/R14 pair and have no SPSR, so nothing is stored in Spsr
    // here and CurrentSpsr is not reloaded when either is entered.
    case SYSTEM32MODE:
        UserRegs[0] = Regs[13];
        UserRegs[1] = Regs[14];
        break;
    case FIQ32MODE:
        std::copy(Regs + 8, Regs + 15, FiqRegs);
        Spsr[1] = CurrentSpsr;
        break;
    case IRQ32MODE:
        IrqRegs[0] = Regs[13];
        IrqRegs[1] = Regs[14];
        Spsr[2] = CurrentSpsr;
        break;
    case SVC32MODE:
        SvcRegs[0] = Regs[13];
        SvcRegs[1] = Regs[14];
        Spsr[3] = CurrentSpsr;
        break;
    case ABORT32MODE:
        AbortRegs[0] = Regs[13];
        AbortRegs[1] = Regs[14];
        Spsr[4] = CurrentSpsr;
        break;
    case UNDEF32MODE:
        UndefRegs[0] = Regs[13];
        UndefRegs[1] = Regs[14];
        Spsr[5] = CurrentSpsr;
        break;
    default:
        break;
    }
    auto load2 = [this](const u32 *bank) {
        Regs[13] = bank[0];
        Regs[14] = bank[1];
    };
    switch (mode) {
    case USER32MODE:
        load2(UserRegs);
        Bank = 0;
        break;
    case FIQ32MODE:
        std::copy(FiqRegs, FiqRegs + 7, Regs + 8);
        CurrentSpsr = Spsr[1];
        Bank = 1;
        break;
    case IRQ32MODE:
        load2(IrqRegs);
        CurrentSpsr = Spsr[2];
        Bank = 2;
        break;
    case SVC32MODE:
        load2(SvcRegs);
        CurrentSpsr = Spsr[3];
        Bank = 3;
        break;
    case ABORT32MODE:
        load2(AbortRegs);
        CurrentSpsr = Spsr[4];
        Bank = 4;
        break;
    case UNDEF32MODE:
        load2(UndefRegs);
        CurrentSpsr = Spsr[5];
        Bank = 5;
        break;
    case SYSTEM32MODE:
        load2(UserRegs);
        // System mode has its own Bank number although it uses the same registers as user mode,
        // whose Bank is 0. There is no Spsr entry behind it in this function, unlike banks 1 to 5.
        Bank = 7;
        break;
    default:
        break;
    }
    // Mode must still hold the old mode here, because its bits are the ones removed; the
    // assignment below has to stay last. From supervisor to user mode, 0x1D3 loses 0x13 to give
    // 0x1C0, then gains 0x10 to give 0x1D0, with flags and interrupt bits kept.
    Cpsr = mode | (Cpsr & ~Mode);
    Mode = mode;
}

// The result tells the caller whether to try the access again. Callers here pass 1 for a failed
// read or code fetch and 2 for a failed write.
bool ARMul_State::RaiseException(int type, u32 address) {
    return Parent->exception_handler(static_cast<exception_type>(type), address);
}

void ARMul_State::RaiseSystemCall(u32 number) { Parent->system_call_handler(number); }

exclusive_monitor *ARMul_State::exmonitor() const { return Parent->monitor; }

namespace {

// Tries the callback, lets the exception handler react to a failure, and tries once more if the
// handler returned true. When that fails too, or the handler declines, the error is logged and the
// caller gets 0, so it can't tell a failed read from a stored zero.
template <typename T, typename Read>
T slow_read(ARMul_State &s, u32 address, Read &&read, const char *what) {
    T value = 0;
    if (read(address, &value)) {
        return value;
    }
    if (s.RaiseException(1, address)) {
        // Drops whatever the failed first attempt may have left in value.
        value = 0;
        if (read(address, &value)) {
            return value;
        }
    }
    LOG_ERROR(cpu_dyncom, "Failure reading {} value at 0x{:X}", what, address);
    return 0;
}

// Same order as slow_read with exception type 2. The callback receives the address of the local
// copy of value, and a write that fails for good is logged and dropped.
template <typename T, typename Write>
void slow_write(ARMul_State &s, u32 address, T value, Write &&write, const char *what) {
    if (write(address, &value)) {
        return;
    }
    if (s.RaiseException(2, address)) {
        if (write(address, &value)) {
            return;
        }
    }
    LOG_ERROR(cpu_dyncom, "Failure writing {} value at 0x{:X}", what, address);
}

} // namespace

u8 ARMul_State::ReadMemory8Slow(u32 address) {
    return slow_read<u8>(*this, address, Parent->read_8bit, "8bit");
}

// A page-crossing access goes out per byte, so each page is checked on its own.
u16 ARMul_State::ReadMemory16Slow(u32 address) {
    u16 v;
    if (InOnePage(address, 2)) {
        v = slow_read<u16>(*this, address, Parent->read_16bit, "16bit");
    } else {
        v = static_cast<u16>(ReadMemory8(address) | (ReadMemory8(address + 1) << 8));
    }
    // Both paths build the value in little-endian order first, so one swap at the end serves both.
    // Bytes 12 34 give 0x3412, and 0x1234 in big-endian mode.
    return BigEndian() ? __builtin_bswap16(v) : v;
}

u32 ARMul_State::ReadMemory32Slow(u32 address) {
    u32 v;
    if (InOnePage(address, 4)) {
        v = slow_read<u32>(*this, address, Parent->read_32bit, "32bit");
    } else {
        v = 0;
        for (u32 i = 0; i < 4; i++) {
            // The cast comes before the shift because a u8 is promoted to int, and shifting the
            // top byte by 24 would run into the sign bit.
            v |= static_cast<u32>(ReadMemory8(address + i)) << (8 * i);
        }
    }
    return BigEndian() ? __builtin_bswap32(v) : v;
}

u64 ARMul_State::ReadMemory64Slow(u32 address) {
    u64 v;
    if (InOnePage(address, 8)) {
        v = slow_read<u64>(*this, address, Parent->read_64bit, "64bit");
    } else {
        v = 0;
        for (u32 i = 0; i < 8; i++) {
            // Widening to u64 is essential here: shifts go up to 56, beyond the width of int.
            v |= static_cast<u64>(ReadMemory8(address + i)) << (8 * i);
        }
    }
    // Each 32-bit half is swapped on its own, so the word from the lower address stays in the low
    // half. Bytes 01 to 08 load as 0x0807060504030201 and become 0x0506070801020304, not the fully
    // reversed 0x0102030405060708.
    if (BigEndian()) {
        const u32 lo = __builtin_bswap32(static_cast<u32>(v));
        const u32 hi = __builtin_bswap32(static_cast<u32>(v >> 32));
        v = (static_cast<u64>(hi) << 32) | lo;
    }
    return v;
}

void ARMul_State::WriteMemory8Slow(u32 address, u8 value) {
    slow_write<u8>(*this, address, value, Parent->write_8bit, "8bit");
}

// Unlike the Slow reads, the Slow writes never swap bytes. The value must arrive in memory order
// already, which is how WriteMemory32Block hands it over.
void ARMul_State::WriteMemory16Slow(u32 address, u16 value) {
    if (InOnePage(address, 2)) {
        slow_write<u16>(*this, address, value, Parent->write_16bit, "16bit");
        return;
    }
    WriteMemory8(address, static_cast<u8>(value));
    WriteMemory8(address + 1, static_cast<u8>(value >> 8));
}

void ARMul_State::WriteMemory32Slow(u32 address, u32 value) {
    if (InOnePage(address, 4)) {
        slow_write<u32>(*this, address, value, Parent->write_32bit, "32bit");
        return;
    }
    // The lowest byte goes to the lowest address. For 0x11223344 starting two bytes before a page
    // end, 44 and 33 land on the first page, 22 and 11 on the next. Bytes already stored remain if
    // a later one fails.
    for (u32 i = 0; i < 4; i++) {
        WriteMemory8(address + i, static_cast<u8>(value >> (8 * i)));
    }
}

void ARMul_State::WriteMemory64Slow(u32 address, u64 value) {
    if (InOnePage(address, 8)) {
        slow_write<u64>(*this, address, value, Parent->write_64bit, "64bit");
        return;
    }
    for (u32 i = 0; i < 8; i++) {
        WriteMemory8(address + i, static_cast<u8>(value >> (8 * i)));
    }
}

// Speeds up runs of word reads: the cursor remembers the host address of the last page, so further
// words on that page skip the lookup. The caller keeps the cursor across the run, and it is only
// good while that page's mapping stays the same.
u32 ARMul_State::ReadMemory32Block(u32 address, block_cursor &cursor) {
    const u32 offset = address & static_cast<u32>(TlbRef->page_mask);
    // page_mask + 1 is the page size. With 4 KiB pages, offset 0xFFC still fits (0x1000 <=
    // 0x1000), while 0xFFE would cross the end and takes the slow path.
    if (offset + 4 <= TlbRef->page_mask + 1) {
        if (cursor.host && address - offset == cursor.page) {
            u32 v;
            std::memcpy(&v, cursor.host + offset, 4);
            return BigEndian() ? __builtin_bswap32(v) : v;
        }
        if (u8 *p = LookupRead(address)) {
            // Stores the start of the page, not the address of this word, so that any later offset
            // in the page can simply be added.
            cursor.host = p - offset;
            cursor.page = address - offset;
            u32 v;
            std::memcpy(&v, p, 4);
            return BigEndian() ? __builtin_bswap32(v) : v;
        }
    }
    // The slow path runs callbacks and perhaps the exception handler, so the remembered page is
    // forgotten and the next word does a fresh lookup. ReadMemory32Slow swaps by itself, hence no
    // swap here.
    cursor.host = nullptr;
    return ReadMemory32Slow(address);
}

// Counterpart of ReadMemory32Block. Don't share one cursor between the two: a page found by
// LookupRead would then be written without ever passing LookupWrite.
void ARMul_State::WriteMemory32Block(u32 address, u32 value, block_cursor &cursor) {
    // Swapped once up front, because all three ways out below expect memory order.
    if (BigEndian()) {
        value = __builtin_bswap32(value);
    }
    const u32 offset = address & static_cast<u32>(TlbRef->page_mask);
    if (offset + 4 <= TlbRef->page_mask + 1) {
        if (cursor.host && address - offset == cursor.page) {
            std::memcpy(cursor.host + offset, &value, 4);
            return;
        }
        if (u8 *p = LookupWrite(address)) {
            cursor.host = p - offset;
            cursor.page = address - offset;
            std::memcpy(p, &value, 4);
            return;
        }
    }
    cursor.host = nullptr;
    WriteMemory32Slow(address, value);
}

// Fetches are not swapped, whatever BigEndian says: instructions are taken as little-endian even
// when data is big-endian. A failed lookup follows the same single-retry scheme as slow_read, but
// through read_code.
u32 ARMul_State::ReadCode(u32 address) {
    if (u8 *p = LookupCode(address)) {
        u32 v;
        std::memcpy(&v, p, 4);
        return v;
    }
    u32 value = 0;
    if (Parent->read_code(address, &value)) {
        return value;
    }
    if (RaiseException(1, address)) {
        value = 0;
        if (Parent->read_code(address, &value)) {
            return value;
        }
    }
    LOG_ERROR(cpu_dyncom, "Failure reading 32bit CODE value at 0x{:X}", address);
    return 0;
}

u32 ARMul_State::ReadCP15Register(u32 crn, u32 opc1, u32 crm, u32 opc2) const {
    // These two thread registers are readable in every mode, so they are answered before the mode
    // check.
    if (crn == 13 && opc1 == 0 && crm == 0) {
        if (opc2 == 3) {
            return CP15[CP15_THREAD_URO];
        }
        if (opc2 == 2) {
            return CP15[CP15_THREAD_UPRW];
        }
    }
    // User mode goes straight to the error below, as does a write-only row. Reading CP15_MAIN_ID
    // thus returns the stored value in a privileged mode, but 0 and a log line in user mode.
    if (Mode != USER32MODE) {
        if (const cp15_def *d = find_cp15(crn, opc1, crm, opc2, false); d && d->read != none) {
            return CP15[d->slot];
        }
    }
    LOG_ERROR(cpu_dyncom, "MRC CRn={}, CRm={}, OP1={} OP2={} is not implemented. Returning zero.", crn, crm, opc1,
        opc2);
    return 0;
}

void ARMul_State::WriteCP15Register(u32 value, u32 crn, u32 opc1, u32 crm, u32 opc2) {
    const cp15_def *d = find_cp15(crn, opc1, crm, opc2, true);
    // Unknown coordinates and read-only registers are ignored without a log line, and so is a
    // user-mode write to a register marked priv.
    if (!d || d->write == none) {
        return;
    }
    if (d->write == any || Mode != USER32MODE) {
        if (d->slot == CP15_PHYS_ADDRESS) {
            LOG_ERROR(cpu_dyncom, "Unimplemented virtual to physical address");
            return;
        }
        // Storing the value is the whole effect at this point, also for rows named after cache,
        // TLB or barrier operations.
        CP15[d->slot] = value;
    }
}

// These steps belong together. Setting TransCacheTop to 0 lets new translations reuse the buffer
// without freeing it, so no lookup may still lead to an old block. The new CacheGeneration makes
// the flush visible to code that remembered the previous number.
void ARMul_State::FlushTranslationCache() {
    BlockMap.clear();
    TransCacheTop = 0;
    CacheGeneration++;
    for (auto &f : FastBlocks) {
        // All ones serves as the key of an empty entry, so a stale entry no longer matches.
        f.key = ~0ull;
    }
}

u8 ARMul_UnsignedAbsoluteDifference(u8 a, u8 b) { return a > b ? a - b : b - a; }

// Signed addition overflows when both operands have the same sign and the result has the other;
// bit 31 of the expression says so. 0x7FFFFFFF + 1 = 0x80000000 returns 1.
u32 AddOverflow(u32 a, u32 b, u32 result) { return ((~(a ^ b)) & (a ^ result)) >> 31; }

// For a subtraction the operands must differ in sign, and the result must differ from a.
// 0x80000000 - 1 = 0x7FFFFFFF returns 1.
u32 SubOverflow(u32 a, u32 b, u32 result) { return ((a ^ b) & (a ^ result)) >> 31; }

u32 ARMul_AddOverflowQ(u32 a, u32 b) { return AddOverflow(a, b, a + b); }

u8 ARMul_SignedSaturatedAdd8(u8 a, u8 b) {
    // The bytes are sign-extended and added as int, so the true sum is known before clamping: 0x7F
    // + 0x01 is 128 and becomes 0x7F, 0x80 + 0xFF is -129 and becomes 0x80.
    const int r = static_cast<s8>(a) + static_cast<s8>(b);
    return static_cast<u8>(std::clamp(r, -128, 127));
}
u8 ARMul_SignedSaturatedSub8(u8 a, u8 b) {
    const int r = static_cast<s8>(a) - static_cast<s8>(b);
    return static_cast<u8>(std::clamp(r, -128, 127));
}
u16 ARMul_SignedSaturatedAdd16(u16 a, u16 b) {
    const int r = static_cast<s16>(a) + static_cast<s16>(b);
    return static_cast<u16>(std::clamp(r, -32768, 32767));
}
u16 ARMul_SignedSaturatedSub16(u16 a, u16 b) {
    const int r = static_cast<s16>(a) - static_cast<s16>(b);
    return static_cast<u16>(std::clamp(r, -32768, 32767));
}
// The sum is computed as int and can't wrap before the limit applies: 200 + 100 gives 300, then
// 255.
u8 ARMul_UnsignedSaturatedAdd8(u8 a, u8 b) { return static_cast<u8>(std::min(a + b, 255)); }
u16 ARMul_UnsignedSaturatedAdd16(u16 a, u16 b) { return static_cast<u16>(std::min(a + b, 65535)); }
// Comparing first avoids a negative difference that would wrap when narrowed: 3 - 5 yields 0, not
// 254.
u8 ARMul_UnsignedSaturatedSub8(u8 a, u8 b) { return a < b ? 0 : a - b; }
u16 ARMul_UnsignedSaturatedSub16(u16 a, u16 b) { return a < b ? 0 : a - b; }

// Limits value to -2^s up to 2^s - 1, a signed range of s + 1 bits. The flag is written on every
// call, also when nothing was limited.
u32 ARMul_SignedSatQ(s32 value, u8 shift, bool *saturated) {
    const u32 s = shift % 32;
    // What remains above the low s bits is 0 or -1 exactly when the value fits. With s = 7, 200
    // leaves 1 and becomes 127, -200 leaves -2 and becomes -128, while -128 leaves -1 and passes
    // unchanged.
    const s32 h = value >> s;
    *saturated = !(h == 0 || h == -1);
    if (h > 0) {
        return static_cast<u32>((1ull << s) - 1);
    }
    if (h < -1) {
        return static_cast<u32>(-(static_cast<s64>(1) << s));
    }
    return static_cast<u32>(value);
}

u32 ARMul_UnsignedSatQ(s32 value, u8 shift, bool *saturated) {
    // Upper limit of an unsigned range of s bits: shift 8 gives 255, so 300 becomes 255 and -5
    // becomes 0. Shift 0 gives a limit of 0.
    const u32 m = static_cast<u32>((1ull << (shift % 32)) - 1);
    if (value < 0) {
        *saturated = true;
        return 0;
    }
    // Negative values have already returned, so the cast keeps the number as it is.
    if (static_cast<u32>(value) > m) {
        *saturated = true;
        return m;
    }
    *saturated = false;
    return static_cast<u32>(value);
}

} // namespace tavrin::arm
