#pragma once

#include <common/types.h>

#include <map>
#include <string>
#include <vector>

namespace tavrin::guestkit {

// One R_ARM_ABS32 relocation kept by the linker: the place, as an offset in
// its section, and the value the linked word holds.
struct elf_abs32 {
    u32 offset = 0;
    u32 value = 0;
};

// A guest program linked with the kit's script: one code, one data section.
struct elf_program {
    u32 entry = 0;
    u32 code_base = 0;
    u32 data_base = 0;
    std::vector<u8> code;
    std::vector<u8> data;
    u32 bss_size = 0;
    std::vector<elf_abs32> code_relocs;
    std::vector<elf_abs32> data_relocs;
    // Global and local symbols by name (value as linked, bit 0 for Thumb).
    std::map<std::string, u32> symbols;
};

// Throws `refusal` for a file that is no 32-bit little-endian ARM ELF, lacks
// .text, or holds a relocation the loader could not apply.
elf_program read_elf(const std::string &path);

} // namespace tavrin::guestkit
