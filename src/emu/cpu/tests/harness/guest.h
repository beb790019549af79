#pragma once

#include "harness/flat_memory.h"

#include <optional>
#include <string>

namespace tavrin::arm::test {

// Where the guest programs' ELFs lie and the memory they all fit in.
constexpr u32 guest_memory_base = 0x10000;
constexpr u32 guest_memory_size = 0x40000;

std::string guest_program_path(const std::string &name);

struct guest_result {
    std::string output;
    std::optional<u32> exit_code;
    u64 instructions = 0;
};

// Runs from the loaded state in slices until the exit call, or until the
// instruction limit; each slice's count is added up.
guest_result run_guest(core &c, flat_memory &memory, u32 slice, u64 limit);

// Loads an ELF into the memory and points the core at its entry.
std::optional<elf_image> start_guest(core &c, flat_memory &memory, const std::string &path);

// The same ELF under qemu-arm: what it wrote to standard output and its exit status.
struct qemu_result {
    bool ran = false;
    std::string output;
    int exit_code = -1;
};
qemu_result run_qemu(const std::string &path);
// Whether the build found qemu-arm: the one reason to skip a comparison with it.
bool qemu_available();

bool decodes_with_capstone(const std::vector<u8> &bytes, bool thumb, u32 count);

} // namespace tavrin::arm::test
