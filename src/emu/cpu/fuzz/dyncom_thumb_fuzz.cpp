// Random Thumb halfword pairs through the interpreter's Thumb translation,
// then executed as Thumb from random registers and flags.
#include <cpu/dyncom/thumb.h>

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
    // Both halves of the word, as the first and as the second halfword.
    for (const u32 address : {0x10000u, 0x10002u}) {
        u32 arm_word = 0, length = 0;
        (void)TranslateThumbInstruction(address, word, &arm_word, &length);
    }

    core::thread_context ctx{};
    for (u32 i = 0; i < 15; i++) {
        ctx.cpu_registers[i] = take(p, n);
    }
    const u32 flags = take(p, n);
    ctx.cpsr = 0x30 | (flags & 0xF80F0200);
    ctx.cpu_registers[15] = 0x10000 | (flags & 2);
    std::memcpy(m.mem.host(0x10000), &word, 4);
    std::memcpy(m.mem.host(0x10004), &word, 4);
    m.cpu.load_context(ctx);
    m.cpu.step();
    m.mem.exceptions.clear();
    m.mem.svcs.clear();
    return 0;
}
