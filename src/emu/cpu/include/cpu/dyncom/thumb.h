#pragma once

#include <common/types.h>

namespace tavrin::arm {

enum thumb_decode_status : u32 {
    t_undefined = 0,
    t_branch = 2,
    t_decoded = 3,
};

// Turns the 16-bit Thumb instruction at `address` into the ARM word that does
// the same work. `word` is the aligned code word holding it (its upper half
// when address bits 0-1 are not zero). *arm_word stays 0xDEADC0DE unless the
// answer is t_decoded; *size is always 2. Branches (B, B<cond>, the BL and BLX
// halves) need Thumb semantics and are only reported.
thumb_decode_status TranslateThumbInstruction(u32 address, u32 word, u32 *arm_word, u32 *size);

} // namespace tavrin::arm
