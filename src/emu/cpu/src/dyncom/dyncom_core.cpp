/*
 * Drives an ARM guest on the dyncom interpreter and exposes its registers, thread contexts, TLB
 * and translation cache. Nearly all guest state sits in one ARMul_State, which the constructor
 * creates and points at this object's tlb_, so mappings set here reach the interpreter through
 * that pointer. run() stores an instruction budget, enters the main loop and keeps the count it
 * reports; stop() zeroes the same atomic budget.
 */
#include <cpu/dyncom/arm_dyncom_interpreter.h>
#include <cpu/dyncom/dyncom_core.h>
#include <cpu/dyncom/vfp.h>

namespace tavrin::arm {

dyncom_core::dyncom_core(exclusive_monitor *monitor, u64 page_bits, bool loop_acceleration) : monitor(monitor) {
    tlb_.page_bits = page_bits;
    // Keeps the offset bits within a page: page_bits 12 gives 0xFFF. The modulo holds the shift
    // count below 32, as shifting a u32 by its full width is undefined.
    tlb_.page_mask = static_cast<u32>(~(0xFFFFFFFFu << (page_bits % 32)));
    state = std::make_unique<ARMul_State>(this, USER32MODE);
    state->TlbRef = &tlb_;
    state->LoopAcceleration = loop_acceleration;
}

dyncom_core::~dyncom_core() = default;

void dyncom_core::run(u32 instruction_count) {
    executed = 0;
    state->InstrBudget.store(instruction_count, std::memory_order_relaxed);
    unsigned count = 0;
    InterpreterMainLoop(state.get(), count);
    executed = count;
}

void dyncom_core::stop() { state->InstrBudget.store(0, std::memory_order_relaxed); }

void dyncom_core::step() { run(1); }

u32 dyncom_core::get_reg(std::size_t index) { return state->Regs[index & 15]; }
u32 dyncom_core::get_sp() { return state->Regs[13]; }
u32 dyncom_core::get_pc() { return state->Regs[15]; }
u32 dyncom_core::get_vfp(std::size_t index) { return state->ExtRegs[index & 63]; }
void dyncom_core::set_reg(std::size_t index, u32 value) { state->Regs[index & 15] = value; }
void dyncom_core::set_cpsr(u32 value) { state->Cpsr = value; }
void dyncom_core::set_fpscr(u32 value) { state->VfpSys[VFP_FPSCR] = value; }
void dyncom_core::set_pc(u32 value) { state->Regs[15] = value; }
void dyncom_core::set_lr(u32 value) { state->Regs[14] = value; }
void dyncom_core::set_sp(u32 value) { state->Regs[13] = value; }
void dyncom_core::set_vfp(std::size_t index, u32 value) { state->ExtRegs[index & 63] = value; }
u32 dyncom_core::get_lr() { return state->Regs[14]; }
u32 dyncom_core::get_cpsr() { return state->Cpsr; }
u32 dyncom_core::get_fpscr() { return state->VfpSys[VFP_FPSCR]; }

void dyncom_core::save_context(thread_context &ctx) {
    std::copy(state->Regs, state->Regs + 16, ctx.cpu_registers.begin());
    ctx.cpsr = state->Cpsr;
    std::copy(state->ExtRegs, state->ExtRegs + 64, ctx.fpu_registers.begin());
    ctx.fpscr = state->VfpSys[VFP_FPSCR];
    ctx.user_rw_thread_id = state->ReadCP15Register(13, 0, 0, 2);
}

void dyncom_core::load_context(const thread_context &ctx) {
    // The incoming thread may run in another address space, with other code at the same addresses,
    // so cached translations are dropped unless set_asid() has been called.
    if (!asid_in_use_) {
        state->FlushTranslationCache();
    }
    std::copy(ctx.cpu_registers.begin(), ctx.cpu_registers.end(), state->Regs);
    std::copy(ctx.fpu_registers.begin(), ctx.fpu_registers.end(), state->ExtRegs);
    state->Cpsr = ctx.cpsr;
    state->WriteCP15Register(ctx.user_rw_thread_id, 13, 0, 0, 2);
    state->VfpSys[VFP_FPSCR] = ctx.fpscr;
}

bool dyncom_core::is_thumb_mode() { return (state->Cpsr >> 5) & 1; }

void dyncom_core::set_tlb_page(u32 address, u8 *host, prot protection) {
    // Direct-mapped: a new page replaces whatever held the slot. The mask acts as a modulo only
    // while dyncom_tlb_entries is a power of two.
    tlb_entry &e = tlb_.entries[(address >> tlb_.page_bits) & (dyncom_tlb_entries - 1)];
    const u32 page = address & ~static_cast<u32>(tlb_.page_mask);
    const u32 p = static_cast<u32>(protection);
    // host is the byte for address itself, so the page offset is taken off. With 12 page bits,
    // 0x00345678 gives page 0x00345000 and host - 0x678.
    e.host_base = host ? host - (address & tlb_.page_mask) : nullptr;
    // A denied access gets an all-ones tag, whose offset bits are set, so it cannot equal a
    // page-aligned address.
    e.read_tag = (p & 1) ? page : 0xFFFFFFFF;
    e.write_tag = (p & 2) ? page : 0xFFFFFFFF;
    e.exec_tag = (p & 4) ? page : 0xFFFFFFFF;
}

void dyncom_core::dirty_tlb_page(u32 address) {
    tlb_entry &e = tlb_.entries[(address >> tlb_.page_bits) & (dyncom_tlb_entries - 1)];
    const u32 page = address & ~static_cast<u32>(tlb_.page_mask);
    // Another page may own this slot by now; its entry must survive.
    if (e.read_tag == page || e.write_tag == page || e.exec_tag == page) {
        e = tlb_entry{};
    }
}

void dyncom_core::flush_tlb() {
    for (auto &e : tlb_.entries) {
        e = tlb_entry{};
    }
}

void dyncom_core::clear_instruction_cache() { state->FlushTranslationCache(); }

// The range is ignored and the whole cache dropped.
void dyncom_core::imb_range(u32, std::size_t) { state->FlushTranslationCache(); }

void dyncom_core::set_asid(u32 asid) {
    state->Asid = asid;
    asid_in_use_ = true;
}

u32 dyncom_core::get_num_instruction_executed() { return executed; }

} // namespace tavrin::arm
