// Random ARM words through the interpreter's decoder, then one of them
// executed from random registers and flags.
#include <cpu/dyncom/arm_dyncom_dec.h>

#include "dyncom_fuzz_input.h"

#include <cstring>

using namespace tavrin;
using namespace tavrin::arm;
using tavrin::fuzz::take;

extern "C" int LLVMFuzzerTestOneInput(const u8 *data, std::size_t size) {
    static fuzz::dyncom_machine m;
    const u8 *p = data;
    std::size_t n = size;
    const u32 word = take(p, n);
    int index = 0;
    (void)decode_arm_instruction(word, &index);

    core::thread_context ctx{};
    for (u32 i = 0; i < 15; i++) {
        ctx.cpu_registers[i] = take(p, n);
    }
    const u32 flags = take(p, n);
    for (u32 &s : ctx.fpu_registers) {
        s = take(p, n);
    }
    // One input word feeds both status registers; this mask drops bits 8 to 15, so no VFP
    // exception trap is enabled.
    ctx.fpscr = flags & 0xFFF7009F;
    // User mode with bit 5 clear, so the word runs as ARM: flags of 0xFFFFFFFF give 0xF80F0210.
    ctx.cpsr = 0x10 | (flags & 0xF80F0200);
    ctx.cpu_registers[15] = 0x10000;
    std::memcpy(m.mem.host(0x10000), &word, 4);
    m.cpu.load_context(ctx);
    m.cpu.step();
    // The machine is static, so records left here would pile up over later inputs.
    m.mem.exceptions.clear();
    m.mem.svcs.clear();
    return 0;
}
