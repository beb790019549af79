// Random words, FPSCR values and registers through the interpreter's decoder,
// its Thumb translation, the VFP data-processing entries and one executed
// instruction of each set.
#include <cpu/arm_factory.h>
#include <cpu/dyncom/arm_dyncom_dec.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/thumb.h>
#include <cpu/dyncom/vfp.h>

#include "harness/flat_memory.h"

#include <cstring>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

struct machine {
    // Must stay declared before cpu, whose initializer takes the raw pointer.
    std::unique_ptr<exclusive_monitor> monitor = create_exclusive_monitor(arm_emulator_dyncom, 1);
    dyncom_core cpu{monitor.get(), 12};
    test::flat_memory mem{0x10000, 0x10000};
    machine() {
        mem.protect(0x10000, 0x1000, prot_read_exec);
        mem.attach(cpu);
        mem.attach(*monitor);
        mem.eabi = false;
        mem.on_exception = [](core &, exception_type, u32) { return std::optional<bool>(false); };
    }
};

// Six bytes of input give one full word, then one with its upper half zero, then zeros for every
// later call.
u32 take(const u8 *&p, std::size_t &n) {
    u32 v = 0;
    const std::size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size) {
    static machine m;
    const u8 *p = data;
    std::size_t n = size;
    const u32 word = take(p, n);
    const u32 fpscr = take(p, n) & 0xFFF7009F;
    int index = 0;
    (void)decode_arm_instruction(word, &index);
    u32 arm_word = 0, length = 0;
    (void)TranslateThumbInstruction(0x10000 | (word & 2), word, &arm_word, &length);

    u32 regs[64];
    for (u32 &r : regs) {
        r = take(p, n);
    }
    vfp_register_view view{regs};
    // Bits 24 to 27 and 8 are cleared, then 25 to 27, 11 and 9 set: a VFP data-processing word,
    // single precision while bit 8 is clear. A zero word gives 0x0E000A00 here and 0x0E000B00 for
    // the double call.
    const u32 vfp_word = (word & 0xF0FFFEFF) | 0x0E000A00;
    const u32 ex_s = vfp_single_cpdo(&view, vfp_word, fpscr, (word >> 4) & 1);
    (void)vfp_apply_exceptions(ex_s, vfp_word, fpscr);
    const u32 ex_d = vfp_double_cpdo(&view, vfp_word | 0x100, fpscr, true);
    (void)vfp_apply_exceptions(ex_d, vfp_word | 0x100, fpscr);

    // One instruction of each set from random registers.
    core::thread_context ctx{};
    // Stops short of regs[15], which supplies the status flags below.
    for (u32 i = 0; i < 15; i++) {
        ctx.cpu_registers[i] = regs[i];
    }
    std::memcpy(ctx.fpu_registers.data(), regs, sizeof(regs));
    ctx.fpscr = fpscr;
    for (bool thumb : {false, true}) {
        std::memcpy(m.mem.host(0x10000), &word, 4);
        // Bit 5 selects Thumb: with regs[15] all ones, the first round runs under 0xF80F0210 and
        // the second under 0xF80F0230.
        ctx.cpsr = 0x10 | (regs[15] & 0xF80F0200) | (thumb ? 0x20 : 0);
        ctx.cpu_registers[15] = 0x10000;
        // Loading again in the second round starts the Thumb step from the same registers, not
        // from what the ARM step left.
        m.cpu.load_context(ctx);
        m.cpu.step();
    }
    m.mem.exceptions.clear();
    m.mem.svcs.clear();
    return 0;
}
