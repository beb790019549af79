// Random ARM words through the interpreter's decoder, then one of them
// executed from random registers and flags.
#include <cpu/arm_factory.h>
#include <cpu/dyncom/arm_dyncom_dec.h>
#include <cpu/dyncom/dyncom_core.h>

#include "harness/flat_memory.h"

#include <cstring>

using namespace tavrin;
using namespace tavrin::arm;

namespace {

struct machine {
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
    ctx.fpscr = flags & 0xFFF7009F;
    ctx.cpsr = 0x10 | (flags & 0xF80F0200);
    ctx.cpu_registers[15] = 0x10000;
    std::memcpy(m.mem.host(0x10000), &word, 4);
    m.cpu.load_context(ctx);
    m.cpu.step();
    m.mem.exceptions.clear();
    m.mem.svcs.clear();
    return 0;
}
