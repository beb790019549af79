/*
 * Holds the dyncom interpreter's CPU state and the inline fast path for guest memory. An access
 * probes the software TLB behind TlbRef and goes to a slow function when the probe misses or the
 * access crosses a page. The condition and Thumb flags also live unpacked in words of their own,
 * so FlushFlags has to run before Cpsr is read as a whole and LoadFlags after it is written.
 * Translated records are carved one after another out of TransCache.
 */
#pragma once

#include <common/types.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace tavrin::arm {

class dyncom_core;
class exclusive_monitor;

// One guest page mapped to host memory, with a tag per kind of access, so a page can hit for reads
// and still miss for writes. The initial tags have their low bits set and therefore never equal a
// page-aligned address.
struct tlb_entry {
    u32 read_tag = 0xFFFFFFFF;
    u32 write_tag = 0xFFFFFFFF;
    u32 exec_tag = 0xFFFFFFFF;
    u8 *host_base = nullptr;
};

// Must stay a power of two, because the lookups mask the page number with this value minus one.
// With 4 KiB pages, addresses 0x200000 apart share an entry.
constexpr u32 dyncom_tlb_entries = 512;

// The core's TLB block as the state sees it through one pointer.
struct dyncom_tlb {
    tlb_entry entries[dyncom_tlb_entries];
    // The two fields describe one page size and must change together: 12 bits go with the mask
    // 0xFFF.
    u64 page_bits = 12;
    u64 page_mask = 0xFFF;
};

// Uses the key as its own hash. Where size_t has 32 bits the upper half is lost, which costs only
// collisions, since the map still compares full keys.
struct identity_hash {
    std::size_t operator()(u64 key) const noexcept { return static_cast<std::size_t>(key); }
};

// The key starts as all ones, so a fresh slot with offset 0 is not taken for a hit as long as no
// real key has that value.
struct fast_block {
    u64 key = ~0ull;
    u64 offset = 0;
};

constexpr u64 trans_cache_size = 131072000;
// Lies 2097152 bytes below the buffer size, which is room for 32768 records of 64 bytes.
constexpr u64 trans_cache_flush_limit = 128974848;
constexpr u32 fast_block_count = 2048;

// The values are the ARM mode numbers as they appear in CPSR bits 0 to 4.
enum privilege_mode : u32 {
    USER32MODE = 16,
    FIQ32MODE = 17,
    IRQ32MODE = 18,
    SVC32MODE = 19,
    ABORT32MODE = 23,
    UNDEF32MODE = 27,
    SYSTEM32MODE = 31,
};

// The atomic and the unique_ptr members make this type non-copyable. It is also large, as
// FastBlocks alone takes 2048 * 16 = 32768 bytes.
struct ARMul_State {
    // Successive words of one load or store multiple on one page.
    struct block_cursor {
        // Null tells an unused cursor from one on guest page 0, which the page field alone could
        // not.
        u8 *host = nullptr;
        u32 page = 0;
    };

    u32 Regs[16];
    // Banked copies: FIQ mode banks R8 to R14 and so needs seven words, while the other modes bank
    // just R13 and R14.
    u32 UserRegs[2];
    u32 SvcRegs[2];
    u32 AbortRegs[2];
    u32 UndefRegs[2];
    u32 IrqRegs[2];
    u32 FiqRegs[7];
    u32 Spsr[7];
    u32 CP15[84];
    u32 VfpSys[7];
    u32 ExtRegs[64];
    u32 Cpsr;
    u32 CurrentSpsr;
    u32 Mode;
    u32 Bank;
    // Each must be exactly 0 or 1, because FlushFlags shifts them without masking; a VFlag of 2
    // would set the carry bit.
    u32 NFlag, ZFlag, CFlag, VFlag;
    u32 ShifterCarryOut;
    u32 TFlag;
    // Atomic, so another thread may change it during a run without a data race.
    std::atomic<u64> InstrBudget{0};
    // Has to point at a TLB block before the first memory access, since the probes dereference it
    // directly.
    dyncom_tlb *TlbRef = nullptr;

    std::unique_ptr<u8[]> TransCache;
    u64 TransCacheTop = 0;
    std::unordered_map<u64, u64, identity_hash> BlockMap;
    u32 Asid = 0;
    fast_block FastBlocks[fast_block_count];
    u32 CacheGeneration = 2;

    dyncom_core *Parent = nullptr;

    ARMul_State(dyncom_core *parent, u32 mode);

    void ChangePrivilegeMode(u32 mode);
    void Reset();
    void ResetMPCoreCP15Registers();

    bool RaiseException(int type, u32 address);
    void RaiseSystemCall(u32 number);

    // Tests the E bit in Cpsr itself. FlushFlags leaves that bit alone, so the answer does not
    // depend on when the flags were last flushed.
    bool BigEndian() const { return (Cpsr >> 9) & 1; }

    // TLB probe: host address of a hit, else null. The access must lie in one page.
    u8 *LookupRead(u32 address) const {
        // With 4 KiB pages, 0x00403010 has page number 0x403 and lands in entry 3, as does
        // 0x00203010. The tag comparison with the full page address tells them apart.
        const tlb_entry &e = TlbRef->entries[(address >> TlbRef->page_bits) & (dyncom_tlb_entries - 1)];
        const u32 page = address & ~static_cast<u32>(TlbRef->page_mask);
        if (e.host_base && e.read_tag == page) {
            return e.host_base + (address & TlbRef->page_mask);
        }
        return nullptr;
    }
    u8 *LookupWrite(u32 address) const {
        const tlb_entry &e = TlbRef->entries[(address >> TlbRef->page_bits) & (dyncom_tlb_entries - 1)];
        const u32 page = address & ~static_cast<u32>(TlbRef->page_mask);
        if (e.host_base && e.write_tag == page) {
            return e.host_base + (address & TlbRef->page_mask);
        }
        return nullptr;
    }
    u8 *LookupCode(u32 address) const {
        const tlb_entry &e = TlbRef->entries[(address >> TlbRef->page_bits) & (dyncom_tlb_entries - 1)];
        const u32 page = address & ~static_cast<u32>(TlbRef->page_mask);
        // A match on any tag will do, so a page entered for data access serves instruction fetches
        // as well.
        if (e.host_base && (e.read_tag == page || e.write_tag == page || e.exec_tag == page)) {
            return e.host_base + (address & TlbRef->page_mask);
        }
        return nullptr;
    }
    bool InOnePage(u32 address, u32 size) const {
        // For 4 KiB pages, a word at offset 0xFFC ends at 0x1000 and fits, while one at 0xFFE ends
        // at 0x1002 and does not. The sum is 64-bit, so it cannot wrap.
        return (address & TlbRef->page_mask) + size <= TlbRef->page_mask + 1;
    }

    u8 ReadMemory8(u32 address) {
        if (u8 *p = LookupRead(address)) {
            return *p;
        }
        return ReadMemory8Slow(address);
    }
    u16 ReadMemory16(u32 address) {
        if (InOnePage(address, 2)) {
            if (u8 *p = LookupRead(address)) {
                u16 v;
                // The guest address may be unaligned, which memcpy allows and a u16 dereference
                // would not.
                std::memcpy(&v, p, 2);
                return BigEndian() ? __builtin_bswap16(v) : v;
            }
        }
        // The slow result is returned as it is, so any byte swap for big-endian state has to
        // happen inside that function.
        return ReadMemory16Slow(address);
    }
    u32 ReadMemory32(u32 address) {
        if (InOnePage(address, 4)) {
            if (u8 *p = LookupRead(address)) {
                u32 v;
                std::memcpy(&v, p, 4);
                return BigEndian() ? __builtin_bswap32(v) : v;
            }
        }
        return ReadMemory32Slow(address);
    }
    void WriteMemory8(u32 address, u8 value) {
        if (u8 *p = LookupWrite(address)) {
            *p = value;
            return;
        }
        WriteMemory8Slow(address, value);
    }
    void WriteMemory16(u32 address, u16 value) {
        // Swapping before the probe serves both paths: the slow function receives a value already
        // in memory order and must not swap it again.
        if (BigEndian()) {
            value = __builtin_bswap16(value);
        }
        if (InOnePage(address, 2)) {
            if (u8 *p = LookupWrite(address)) {
                std::memcpy(p, &value, 2);
                return;
            }
        }
        WriteMemory16Slow(address, value);
    }
    void WriteMemory32(u32 address, u32 value) {
        if (BigEndian()) {
            value = __builtin_bswap32(value);
        }
        if (InOnePage(address, 4)) {
            if (u8 *p = LookupWrite(address)) {
                std::memcpy(p, &value, 4);
                return;
            }
        }
        WriteMemory32Slow(address, value);
    }

    u8 ReadMemory8Slow(u32 address);
    u16 ReadMemory16Slow(u32 address);
    u32 ReadMemory32Slow(u32 address);
    u64 ReadMemory64Slow(u32 address);
    void WriteMemory8Slow(u32 address, u8 value);
    void WriteMemory16Slow(u32 address, u16 value);
    void WriteMemory32Slow(u32 address, u32 value);
    void WriteMemory64Slow(u32 address, u64 value);

    u32 ReadMemory32Block(u32 address, block_cursor &cursor);
    void WriteMemory32Block(u32 address, u32 value, block_cursor &cursor);

    u32 ReadCode(u32 address);

    u32 ReadCP15Register(u32 crn, u32 opc1, u32 crm, u32 opc2) const;
    void WriteCP15Register(u32 value, u32 crn, u32 opc1, u32 crm, u32 opc2);

    exclusive_monitor *exmonitor() const;
    dyncom_core *parent() const { return Parent; }

    // Flags into and out of the CPSR word.
    void FlushFlags() {
        // The mask clears bits 28 to 31 and bit 5 and keeps the rest, mode and endianness
        // included. With N, C and T set, a Cpsr of 0x10 becomes 0xA0000030.
        Cpsr = (Cpsr & 0x0FFFFFDF) | (NFlag << 31) | (ZFlag << 30) | (CFlag << 29) | (VFlag << 28) | (TFlag << 5);
    }
    void LoadFlags() {
        // Has to follow a direct write to Cpsr, or the next FlushFlags would put the old flags
        // back.
        NFlag = (Cpsr >> 31) & 1;
        ZFlag = (Cpsr >> 30) & 1;
        CFlag = (Cpsr >> 29) & 1;
        VFlag = (Cpsr >> 28) & 1;
        TFlag = (Cpsr >> 5) & 1;
    }

    // Translation cache.
    void FlushTranslationCache();
    // Hands out the space at the current top and moves the top up. It neither rounds nor compares
    // with the buffer size, so the caller keeps the top within bounds and picks sizes that leave
    // the next record aligned.
    u8 *AllocRecord(u64 size) {
        u8 *p = TransCache.get() + TransCacheTop;
        TransCacheTop += size;
        return p;
    }

    // Off for tests and benchmarks that compare against the plain loop.
    bool LoopAcceleration = true;
};

u8 ARMul_UnsignedAbsoluteDifference(u8 a, u8 b);
// Signed overflow, judged with the result the caller already has: 0x7FFFFFFF + 1 overflows,
// 0xFFFFFFFF + 1 does not.
u32 AddOverflow(u32 a, u32 b, u32 result);
u32 SubOverflow(u32 a, u32 b, u32 result);
u32 ARMul_AddOverflowQ(u32 a, u32 b);
u8 ARMul_SignedSaturatedAdd8(u8 a, u8 b);
u8 ARMul_SignedSaturatedSub8(u8 a, u8 b);
u16 ARMul_SignedSaturatedAdd16(u16 a, u16 b);
u16 ARMul_SignedSaturatedSub16(u16 a, u16 b);
u8 ARMul_UnsignedSaturatedAdd8(u8 a, u8 b);
u16 ARMul_UnsignedSaturatedAdd16(u16 a, u16 b);
u8 ARMul_UnsignedSaturatedSub8(u8 a, u8 b);
u16 ARMul_UnsignedSaturatedSub16(u16 a, u16 b);
u32 ARMul_SignedSatQ(s32 value, u8 shift, bool *saturated);
u32 ARMul_UnsignedSatQ(s32 value, u8 shift, bool *saturated);

} // namespace tavrin::arm
