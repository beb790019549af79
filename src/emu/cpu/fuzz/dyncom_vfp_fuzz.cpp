// Random VFP data-processing words, FPSCR values and registers through the
// single and double cpdo entries and the FPSCR merge.
#include <cpu/dyncom/vfp.h>

#include "dyncom_fuzz_input.h"

#include <cstring>

using namespace tavrin;
using namespace tavrin::arm;
using tavrin::fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size) {
    const u8 *p = data;
    std::size_t n = size;
    const u32 word = take(p, n);
    // The vector length and stride fields included.
    const u32 fpscr = take(p, n) & 0xFFF7009F;
    u32 regs[64];
    for (u32 &r : regs) {
        r = take(p, n);
    }
    vfp_register_view view{regs};
    const u32 vfp_word = (word & 0xF0FFFEFF) | 0x0E000A00;
    const u32 ex_s = vfp_single_cpdo(&view, vfp_word, fpscr, (word >> 4) & 1);
    (void)vfp_apply_exceptions(ex_s, vfp_word, fpscr);
    const u32 ex_d = vfp_double_cpdo(&view, vfp_word | 0x100, fpscr, (word >> 5) & 1);
    (void)vfp_apply_exceptions(ex_d, vfp_word | 0x100, fpscr);
    return 0;
}
