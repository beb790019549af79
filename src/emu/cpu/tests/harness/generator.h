#pragma once

#include <cpu/arm.h>

#include <common/types.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::arm::test {

// One generated test case: one instruction, or a short sequence where a
// reservation must be set up first (exclusive stores).
struct generated_instruction {
    bool thumb = false;
    std::vector<u8> bytes;
    u32 count = 1;              // instructions to execute
    std::vector<std::pair<int, u32>> presets; // registers the case needs set
    std::string kind;
    u32 word = 0;               // the instruction under test, for messages
};

// Whether Capstone decodes the generated case: one instruction, or an
// exclusive sequence whose ARM words each decode alone.
bool decodes_with_capstone(const generated_instruction &g);

// Seeded generator of valid ARMv6 user-mode instructions by encoding class:
// no PC writes (except the Thumb BL pair), no undefined, coprocessor or
// UNPREDICTABLE register combinations. Memory accesses aim at the data range.
class instruction_generator {
public:
    instruction_generator(u64 seed, u32 data_base, u32 data_size);

    generated_instruction arm();
    generated_instruction thumb();

private:
    u32 rnd(u32 n) { return static_cast<u32>(rng_() % n); }
    u32 bits(u32 n) { return static_cast<u32>(rng_()) & ((1u << n) - 1); }
    u32 cond() { return rnd(15); }
    u32 reg() { return rnd(15); }
    u32 reg_except(std::initializer_list<u32> no, u32 limit = 15);
    u32 pointer(u32 spread);

    generated_instruction arm_word(u32 word, std::string kind);
    generated_instruction arm_data_processing();
    generated_instruction arm_multiply();
    generated_instruction arm_media();
    generated_instruction arm_single_transfer();
    generated_instruction arm_double_transfer();
    generated_instruction arm_multiple_transfer();
    generated_instruction arm_swap();
    generated_instruction arm_exclusive();
    generated_instruction arm_status();

    std::mt19937_64 rng_;
    u32 data_base_;
    u32 data_size_;
};

// A straight run of `length` generated cases that each are one instruction
// of the fixed size, need no set-up and decode with Capstone, for running
// several in one go; `skipped` counts the cases Capstone refused.
std::vector<generated_instruction> straight_block(instruction_generator &gen, bool thumb, u32 length, u32 &skipped);

// One ARM VFP word: data processing, compares and conversions on D0-D15 or
// S0-S31, VMOV to and from core registers, VLDR/VSTR and VLDM/VSTM through r12.
u32 vfp_word(std::mt19937_64 &rng, std::string &what);

// A context for a VFP word at pc: random core registers with r12 pointing
// into the data range, FPSCR in the default modes (round to nearest, no flush
// to zero, no default NaN, scalar) with random flags, D16-D31 zero, and a
// third of D0-D15 small exact numbers so that results are ordinary too.
core::thread_context vfp_context(std::mt19937_64 &rng, u32 pc, u32 data_base);

} // namespace tavrin::arm::test
