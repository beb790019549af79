#pragma once

#include <cpu/arm.h>
#include <cpu/exclusive_monitor.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::arm {

// The protection bits as plain numbers, for tables and arithmetic in tests.
constexpr u8 prot_none = 0;
constexpr u8 prot_read = 1;
constexpr u8 prot_write = 2;
constexpr u8 prot_read_write = 3;
constexpr u8 prot_exec = 4;
constexpr u8 prot_read_exec = 5;
constexpr u8 prot_read_write_exec = 7;

} // namespace tavrin::arm

namespace tavrin::arm::test {

constexpr u32 page_size = 0x1000;

// Guest memory for CPU tests: one host buffer over [base, base + size) with a
// protection per 4 KiB page, wired to any core through its callbacks.
class flat_memory {
public:
    flat_memory(u32 base, u32 size);

    u32 base() const { return base_; }
    u32 size() const { return static_cast<u32>(bytes_.size()); }
    u8 *data() { return bytes_.data(); }
    const u8 *data() const { return bytes_.data(); }

    // Host location of [address, address + length), null when not all inside.
    u8 *host(u32 address, u32 length = 1);
    const u8 *host(u32 address, u32 length = 1) const;

    void protect(u32 address, u32 size, u8 protection);
    u8 protection(u32 address) const;

    // The page fails every access until the exception callback sees its fault.
    void inject_fault(u32 address);
    bool faulting(u32 address) const;

    // Checked accesses as the callbacks do them: every page touched needs
    // `need` and must not be faulting.
    bool read(u32 address, void *out, u32 length, u8 need = prot_read);
    bool write(u32 address, const void *value, u32 length);
    int compare_and_swap(u32 address, const void *value, const void *expected, u32 length);

    // Installs the thirteen memory callbacks and the SVC and exception recorders.
    void attach(core &c);
    // Installs the monitor's eight callbacks.
    void attach(exclusive_monitor &m);

    struct counts {
        u64 reads = 0;
        u64 writes = 0;
        u64 code_reads = 0;
        u64 exclusive_writes = 0;
    };
    counts calls;

    // After a successful slow access, enter the page into the core's TLB as a
    // memory model does.
    bool fill_tlb = false;

    std::vector<u32> svcs;
    std::vector<std::pair<exception_type, u32>> exceptions;
    // Runs after the recorders; the exception hook's answer, when it gives
    // one, replaces the default (repair injected faults, go on after a
    // breakpoint, otherwise stop and answer false).
    std::function<void(core &, u32)> on_svc;
    std::function<std::optional<bool>(core &, exception_type, u32)> on_exception;

    // ARM EABI write (r7 = 4) and exit (r7 = 1) through SVC #0.
    bool eabi = true;
    std::string output;
    std::optional<u32> exit_code;

private:
    bool check(u32 address, u32 length, u8 need) const;
    void after_slow_access(core &c, u32 address);

    u32 base_;
    std::vector<u8> bytes_;
    std::vector<u8> prot_;
    std::set<u32> faults_;
};

// A random context: any words, with the CPSR limited to user mode and the
// flag bits and the FPSCR to the bits the VFP keeps.
core::thread_context random_context(std::mt19937_64 &rng, bool thumb);

// Differences between two contexts, one line each; empty when equal. Only the
// CPSR bits in cpsr_mask are compared; VFP words and the rest only when asked.
std::vector<std::string> compare_contexts(const core::thread_context &expected, const core::thread_context &actual,
    u32 cpsr_mask = 0xFFFFFFFF, bool with_vfp = true);

// Differences between the bytes of two memories over a range.
std::vector<std::string> compare_memory(const flat_memory &expected, const flat_memory &actual, u32 address, u32 size);

// CPSR bits the engines must agree on: N Z C V Q, GE, E and T.
constexpr u32 cpsr_compared_bits = 0xF80F0220;

struct elf_image {
    u32 entry = 0;
    u32 low = 0;
    u32 high = 0;
    std::vector<std::pair<u32, u32>> segments;
};

// Loads the PT_LOAD segments of a little-endian ARM ELF32 file into memory,
// each page protected as its segment asks; nothing on a bad or foreign file.
std::optional<elf_image> load_elf(const std::string &path, flat_memory &memory);

} // namespace tavrin::arm::test
