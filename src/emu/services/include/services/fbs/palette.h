#pragma once

// The 256-colour palette of 8-bit colour bitmaps: the two tables the server
// starts from, and the readers that find the phone's own table inside its
// guest libraries by the few instructions of the function returning it.
// Pure functions of their arguments: any thread may call them.

#include <common/types.h>

#include <array>
#include <optional>

namespace tavrin::epoc {

// 256 entries of 0x00BBGGRR.
using palette_256 = std::array<u32, 256>;

// The table the server starts from: the old one before epoc95, the new one
// from it on.
const palette_256 &builtin_palette_256(bool new_palette);

// `code` is the host copy of a library's code, run at guest `code_address`;
// the functions are raw export entries (bit 0 set for Thumb). Every read is
// kept inside the code; none when the instructions do not match.
std::optional<palette_256> read_rom_palette_256(const u8 *code, u32 code_size, u32 code_address, u32 function_a,
    u32 function_b);
std::optional<palette_256> read_rom_gdi_palette_256(const u8 *code, u32 code_size, u32 code_address,
    u32 function);

} // namespace tavrin::epoc
