#pragma once

#include "harness/flat_memory.h"
#include "harness/guest.h"

#include <cpu/arm_factory.h>
#include <cpu/corvane/corvane.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::arm::test {

// Guest programs for corvane's fast paths, shared by its tests and its
// benchmark; assembled and linked when the program using them runs.

// ARM: the fill loop and its declined twins, an STMDB over a page end, a
// word load at 0xFFE, fused blocks, VFP, SVCs, a BKPT and interworking.
extern const char *const fast_path_program;
// A Thumb undefined instruction after some ARM and Thumb work.
extern const char *const undefined_program;
// Code over 600 pages, more than the 512-entry TLB maps at once: each page adds
// and branches to the next, 40 times over.
extern const char *const wide_program;
// A Thumb-heavy loop: word copies, halfword loads, compares and calls.
extern const char *const thumb_loops_program;

// Memory the wide program needs.
constexpr u32 wide_memory_size = 0x300000;

// Assembles and links `source` as <name>.elf in a folder of this process
// (removed when it ends); the path, or empty when the tools fail.
std::string build_program(const std::string &name, const std::string &source);

// Compiles the C integer kernel of the guest programs for Thumb state
// (ARMv6 Thumb, soft float), `iterations` passes; empty on failure.
std::string build_thumb_kernel(const std::string &name, u32 iterations);

// One engine with its monitor over flat memory that fills the TLB.
struct engine_machine {
    std::unique_ptr<exclusive_monitor> monitor;
    std::unique_ptr<core> cpu;
    flat_memory mem;

    engine_machine(arm_emulator_type type, bool fill_tlb, const corvane::switches *sw = nullptr,
        u32 memory_size = guest_memory_size);
};

struct switch_configuration {
    const char *name;
    corvane::switches sw;
};

// All on, each fast path off on its own, all off; in that order.
extern const std::array<switch_configuration, 7> switch_configurations;
inline const switch_configuration &all_on() { return switch_configurations.front(); }
inline const switch_configuration &all_off() { return switch_configurations.back(); }

} // namespace tavrin::arm::test
