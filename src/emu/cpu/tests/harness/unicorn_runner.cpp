/*
 * Runs guest instructions on Unicorn over a private copy of a fixture's memory. The constructor
 * takes over the layout and page protections but no bytes, so copy_from has to bring in the code
 * and data before a run. After that the order is load_context, step, save_context. load_context
 * also notes the Thumb state in thumb_, which step needs for its start address. Setup errors
 * throw, while an error during a step comes back as text.
 */
#include "harness/unicorn_runner.h"

#include <unicorn/unicorn.h>

#include <cstring>
#include <stdexcept>

namespace tavrin::arm::test {

namespace {
// A table, since Unicorn numbers SP, LR and PC apart from R0 to R12. The index isn't checked and
// must be 0 to 15.
int reg_id(int i) {
    static constexpr int ids[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
        UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
        UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    return ids[i];
}

void check(uc_err err, const char *what) {
    if (err != UC_ERR_OK) {
        throw std::runtime_error(std::string(what) + ": " + uc_strerror(err));
    }
}
} // namespace

unicorn_runner::unicorn_runner(const flat_memory &layout)
    : memory_(layout.base(), layout.size()) {
    check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
    // The model has to be chosen before Unicorn sets up its CPU, which the first mapping or
    // register access brings about.
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_1176), "cpu model");
    for (u32 off = 0; off < layout.size(); off += page_size) {
        const u32 address = layout.base() + off;
        const u8 p = layout.protection(address);
        memory_.protect(address, page_size, p);
        // Unicorn works directly on memory_'s bytes, so guest stores show up there without a copy.
        // The mask keeps the read, write and execute bits.
        check(uc_mem_map_ptr(uc_, address, page_size, p & 7, memory_.host(address)), "map");
    }
    // Coprocessors 10 and 11 open to user code, and the VFP switched on.
    u32 cpacr = 0x00F00000;
    check(uc_reg_write(uc_, UC_ARM_REG_C1_C0_2, &cpacr), "cpacr");
    u32 fpexc = 0x40000000;
    check(uc_reg_write(uc_, UC_ARM_REG_FPEXC, &fpexc), "fpexc");
}

unicorn_runner::~unicorn_runner() {
    if (uc_) {
        // The destructor body runs before memory_ is destroyed, so the engine is gone before the
        // pages it maps.
        uc_close(uc_);
    }
}

void unicorn_runner::copy_from(const flat_memory &source, u32 address, u32 size) {
    const u8 *from = source.host(address, size);
    u8 *to = memory_.host(address, size);
    if (!from || !to) {
        throw std::out_of_range("copy outside the mapped memory");
    }
    std::memcpy(to, from, size);
    // The memcpy goes around Unicorn, which could otherwise go on running blocks translated from
    // the old bytes.
    uc_ctl_remove_cache(uc_, address, address + size);
}

void unicorn_runner::load_context(const core::thread_context &ctx) {
    u32 cpsr = ctx.cpsr;
    // CPSR goes before the registers: on ARM a mode change swaps in that mode's own SP and LR.
    check(uc_reg_write(uc_, UC_ARM_REG_CPSR, &cpsr), "cpsr");
    // Unicorn takes the state from the start address, not from the CPSR write.
    thumb_ = (ctx.cpsr & 0x20) != 0;
    for (int i = 0; i < 16; i++) {
        u32 v = ctx.cpu_registers[i];
        check(uc_reg_write(uc_, reg_id(i), &v), "reg");
    }
    for (int i = 0; i < 32; i++) {
        // Each D register is two context words, low word first: D1 is made of words 2 and 3.
        u64 d = static_cast<u64>(ctx.fpu_registers[2 * i]) | (static_cast<u64>(ctx.fpu_registers[2 * i + 1]) << 32);
        check(uc_reg_write(uc_, UC_ARM_REG_D0 + i, &d), "vfp");
    }
    u32 fpscr = ctx.fpscr;
    check(uc_reg_write(uc_, UC_ARM_REG_FPSCR, &fpscr), "fpscr");
}

core::thread_context unicorn_runner::save_context() {
    core::thread_context ctx;
    for (int i = 0; i < 16; i++) {
        uc_reg_read(uc_, reg_id(i), &ctx.cpu_registers[i]);
    }
    uc_reg_read(uc_, UC_ARM_REG_CPSR, &ctx.cpsr);
    for (int i = 0; i < 32; i++) {
        u64 d = 0;
        uc_reg_read(uc_, UC_ARM_REG_D0 + i, &d);
        ctx.fpu_registers[2 * i] = static_cast<u32>(d);
        ctx.fpu_registers[2 * i + 1] = static_cast<u32>(d >> 32);
    }
    uc_reg_read(uc_, UC_ARM_REG_FPSCR, &ctx.fpscr);
    return ctx;
}

std::string unicorn_runner::step(u32 count) {
    u32 pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
    const u64 begin = pc | (thumb_ ? 1 : 0);
    // Bit 0 of the start address selects Thumb. The end address is out of the way so that the
    // count ends the run; a count of 0 would mean no limit to Unicorn.
    const uc_err err = uc_emu_start(uc_, begin, 0xFFFFFFFF, 0, count);
    if (err != UC_ERR_OK) {
        u32 at = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &at);
        // Both addresses are printed in decimal, and the second still has the Thumb bit: a start
        // at 0x1000 in Thumb state reads 4097.
        return std::string(uc_strerror(err)) + " at pc " + std::to_string(at) + " from " + std::to_string(begin);
    }
    return {};
}

} // namespace tavrin::arm::test
