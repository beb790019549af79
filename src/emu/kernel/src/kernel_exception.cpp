/*
 * Turns exceptions raised by the emulated CPU into a repair, a callback or the end of the running
 * thread. A true result means the guest can go on; on false, the registers have been dumped and
 * the current thread, if there is one, killed. Instructions reported as unpredictable are emulated
 * by small handlers, cached by their encoding so that each is decoded once. The file also builds,
 * on first request, a piece of guest code that calls an exception handler and then restores the
 * saved registers.
 */
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/armemitter/armx_emitter.h>
#include <common/log.h>
#include <cpu/arm_utils.h>
#include <disasm/arm_analyser.h>
#include <disasm/disasm.h>

#include <capstone/capstone.h>

#include <array>
#include <memory>

namespace tavrin {

namespace {

constexpr u32 stub_io_low = 0x58000000;
constexpr u32 stub_io_high = 0x60000000;
constexpr u32 stub_io_size = 0x100000;
constexpr u32 custom_code_size = 0x1000;
// Bit 5 of the CPSR, set while the core runs Thumb code.
constexpr u32 cpsr_thumb_bit = 0x20;

// The core can fault with no current thread, so the log lines take their name from here and not
// from the thread directly.
std::string current_thread_name(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    return thr ? thr->name() : std::string("(none)");
}

// Reads byte by byte so an instruction across a page edge is checked on both pages.
bool read_guest_bytes(kernel::process *pr, address addr, u8 *out, std::size_t size) {
    // On failure, out may already hold the bytes read before the bad one, so callers must not use
    // it.
    if (!pr) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const auto *p = static_cast<const u8 *>(pr->get_ptr_on_addr_space(addr + static_cast<u32>(i)));
        if (!p) {
            return false;
        }
        out[i] = *p;
    }
    return true;
}

// Logs nothing if the address can't be read: a wild PC or LR is a likely reason for being here,
// and the register dump must still follow.
void log_instruction_at(kernel_system *kern, kernel::process *pr, address addr, bool thumb, const char *what) {
    std::array<u8, 4> bytes{};
    const std::size_t size = thumb ? 2 : 4;
    if (!read_guest_bytes(pr, addr, bytes.data(), size)) {
        return;
    }
    // Used only when the kernel has no disassembler of its own; it must outlive the call below, as
    // dis may point to it.
    std::unique_ptr<disasm> local;
    disasm *dis = kern->get_disasm();
    if (!dis) {
        local = std::make_unique<disasm>();
        dis = local.get();
    }
    const std::string text = dis->disassemble(bytes.data(), size, addr, thumb);
    // Guest code is little-endian: the bytes 10 BC give the Thumb halfword 0xBC10.
    const u32 raw = thumb ? static_cast<u32>(bytes[0] | (bytes[1] << 8))
                          : static_cast<u32>(bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24));
    LOG_TRACE(kernel, "{}: {} (0x{:x})", what, text, raw);
}

} // namespace

// The kernel lock is held for the whole call, breakpoint callbacks included. Fatal cases set the
// PC first, then call cpu_exception_thread_handle, which reads it back from the core.
bool kernel_system::cpu_exception_handler(arm::core *core, arm::exception_type type, u32 value) {
    const std::lock_guard<std::mutex> guard(kern_lock);
    // Some backends have moved the PC past the instruction when they report
    // it; the reported PC is the one the log and the dump must show.
    const auto at_fault = [core, value]() { core->set_pc(value & ~1u); };
    switch (type) {
    case arm::exception_type::access_violation_read:
    case arm::exception_type::access_violation_write:
        return cpu_handle_access_violation(core, value, type == arm::exception_type::access_violation_write);
    // The PC is left alone here and the thread lives on; the callbacks get the reported address.
    case arm::exception_type::breakpoint:
        call_breakpoint_hit_callbacks(core, crr_thread(), value);
        return true;
    case arm::exception_type::undefined_inst:
        LOG_ERROR(kernel, "Undefined instruction encountered in thread {}", current_thread_name(this));
        at_fault();
        cpu_exception_thread_handle(core);
        return false;
    case arm::exception_type::unpredictable:
        // Logs no error of its own on failure; the thread is then ended like any other that
        // faulted.
        if (cpu_exception_handle_unpredictable(core, value)) {
            return true;
        }
        at_fault();
        cpu_exception_thread_handle(core);
        return false;
    case arm::exception_type::unimplemented_behaviour:
        LOG_ERROR(kernel, "Unimplemented instruction behaviour in thread {}", current_thread_name(this));
        at_fault();
        cpu_exception_thread_handle(core);
        return false;
    default:
        LOG_ERROR(kernel, "Unknown exception encountered in thread {}", current_thread_name(this));
        at_fault();
        cpu_exception_thread_handle(core);
        return false;
    }
}

// On first-generation systems, a fault in the stub I/O range is answered by mapping memory there,
// and true lets the access run again. Any other address ends the thread.
bool kernel_system::cpu_handle_access_violation(arm::core *core, u32 addr, bool is_write) {
    if (is_first_generation() && addr >= stub_io_low && addr <= stub_io_high) {
        if (setup_stub_io_mapping(addr)) {
            return true;
        }
        // A retry would only fault again.
        LOG_ERROR(kernel, "Stub I/O mapping at 0x{:X} could not be made for thread {}", addr,
                  current_thread_name(this));
        cpu_exception_thread_handle(core);
        return false;
    }
    LOG_ERROR(kernel, "Access violation {} address 0x{:X} in thread {}", is_write ? "writing" : "reading", addr,
              current_thread_name(this));
    cpu_exception_thread_handle(core);
    return false;
}

kernel::chunk *kernel_system::setup_stub_io_mapping(u32 addr) {
    auto *c = create<kernel::chunk>(mem_, nullptr, "StubIOMapping", 0, stub_io_size, stub_io_size, prot::read_write,
                                    kernel::chunk_type::normal, kernel::chunk_access::io_mapping,
                                    kernel::chunk_attrib::none, 0, false, addr);
    // The chunk object exists even when its memory could not be set up, so success shows only in
    // model_chunk. The failed object is destroyed here, and the caller gets null.
    if (!c->model_chunk()) {
        destroy(c);
        return nullptr;
    }
    return c;
}

// Expects the PC to be at the faulting instruction already. Works without a current thread too, in
// which case the registers are only dumped.
void kernel_system::cpu_exception_thread_handle(arm::core *core) {
    kernel::process *pr = crr_process();
    const u32 pc = core->get_pc();
    const u32 lr = core->get_lr();
    // The PC may have had bit 0 cleared, so the instruction set comes from the CPSR. LR still
    // carries it in bit 0: 0x8001 is logged as Thumb code at 0x8000.
    const bool thumb = core->get_cpsr() & cpsr_thumb_bit;
    log_instruction_at(this, pr, pc, thumb, "Last instruction");
    log_instruction_at(this, pr, lr & ~1u, lr & 1, "LR instruction");

    core->stop();
    kernel::thread *thr = crr_thread();
    if (thr) {
        // The registers must be copied out of the core before the dump, which prints the saved
        // context, and before the thread is killed.
        core->save_context(thr->ctx);
        arm::dump_context(thr->ctx);
        thr->kill(kernel::entity_exit_type::terminate, u"KERN-EXEC", 3);
    } else {
        arm::core::thread_context ctx{};
        core->save_context(ctx);
        arm::dump_context(ctx);
    }
}

// Bit 0 of pc says whether the instruction is Thumb. Looks for a cached handler first, then
// decodes the instruction and builds one for register MOV or POP. Returns false for anything else,
// with the core untouched.
bool kernel_system::cpu_exception_handle_unpredictable(arm::core *core, u32 pc) {
    const bool thumb = pc & 1;
    const u32 at = pc & ~1u;
    const u32 size = thumb ? 2 : 4;
    kernel::process *pr = crr_process();

    u32 word = 0;
    if (!pr || !pr->read_u32(at, word)) {
        word = 0;
    }
    // A Thumb instruction is the low halfword of the little-endian word; the
    // high one is the next instruction and would mix up handlers.
    const u32 key = thumb ? (word & 0xFFFF) : word;

    // A handler returns true if execution should go on at the next instruction, and false if it
    // has set the PC itself.
    const auto advance = [core, at, size](bool yes) {
        if (yes) {
            core->set_pc(at + size);
        }
    };

    if (auto it = unpredictable_handlers_.find(key); it != unpredictable_handlers_.end()) {
        advance(it->second(core));
        return true;
    }

    if (!analyser_) {
        // The analyser is kept for later calls, so its reader asks for the current process each
        // time. Capturing pr would tie it to the process that faulted first.
        analyser_ = arm::make_analyser(arm::arm_disassembler_backend_capstone, [this](u32 addr) -> u32 {
            u32 w = 0;
            kernel::process *p = crr_process();
            if (!p || !p->read_u32(addr, w)) {
                return 0;
            }
            return w;
        });
    }
    if (!analyser_) {
        return false;
    }
    // Takes pc with bit 0 still in place, unlike the memory read above.
    auto inst = analyser_->next_instruction(pc);
    if (!inst) {
        return false;
    }

    unpredictable_handler handler;
    if (inst->id == ARM_INS_MOV && inst->operands.size() == 2 && inst->operands[0].type == ARM_OP_REG &&
        inst->operands[1].type == ARM_OP_REG) {
        const u32 dest = inst->operands[0].value;
        const u32 src = inst->operands[1].value;
        if (dest > 15 || src > 15) {
            return false;
        }
        // Captures only register numbers, not the core or the address, so the cached handler
        // serves the same encoding wherever it turns up again.
        handler = [dest, src](arm::core *c) -> bool {
            const u32 value = c->get_reg(src);
            if (dest == 15) {
                u32 cpsr = c->get_cpsr() & ~cpsr_thumb_bit;
                if (value & 1) {
                    cpsr |= cpsr_thumb_bit;
                }
                c->set_cpsr(cpsr);
                c->set_pc(value & ~1u);
                return false;
            }
            c->set_reg(dest, value);
            return true;
        };
    } else if (inst->id == ARM_INS_POP) {
        // One bit for each register in the list: R0, R4 and PC give 0x8011.
        u32 mask = 0;
        for (const auto &op : inst->operands) {
            if (op.type == ARM_OP_REG && op.value < 16) {
                mask |= 1u << op.value;
            }
        }
        // Loads the lowest register from the lowest address. With mask 0x8011 and SP at 0x1000, R0
        // comes from 0x1000, R4 from 0x1004 and PC from 0x1008, and SP ends at 0x100C.
        handler = [mask](arm::core *c) -> bool {
            const u32 sp = c->get_reg(13);
            u32 k = 0;
            u32 new_pc = 0;
            bool pc_loaded = false;
            for (u32 i = 0; i < 16; ++i) {
                if (!(mask & (1u << i))) {
                    continue;
                }
                // The slot is counted before the read, so a word that can't be read still takes
                // its four bytes and its register keeps the old value.
                const u32 from = sp + 4 * k++;
                u32 value = 0;
                if (!c->read_32bit || !c->read_32bit(from, &value)) {
                    LOG_WARN(kernel, "Failed to read DWORD for POP at address 0x{:X}", from);
                    continue;
                }
                if (i == 15) {
                    // Held back until the loop is done, so that SP is final and the Thumb bit is
                    // set before the PC changes.
                    new_pc = value;
                    pc_loaded = true;
                } else {
                    c->set_reg(i, value);
                }
            }
            c->set_reg(13, sp + 4 * k);
            if (pc_loaded) {
                // A popped PC is where execution goes; it must not be stepped over.
                u32 cpsr = c->get_cpsr() & ~cpsr_thumb_bit;
                // Bit 0 of the popped value selects the instruction set: 0x8001 continues in Thumb
                // code at 0x8000.
                if (new_pc & 1) {
                    cpsr |= cpsr_thumb_bit;
                }
                c->set_cpsr(cpsr);
                c->set_pc(new_pc & ~1u);
                return false;
            }
            return true;
        };
    } else {
        return false;
    }

    // Run before it is moved into the cache; after the move, handler is no longer usable.
    advance(handler(core));
    unpredictable_handlers_.emplace(key, std::move(handler));
    return true;
}

// Does nothing once the chunk exists. After a failure the pointer stays null, so the next call
// tries again.
void kernel_system::setup_custom_code() {
    if (custom_code_chunk_) {
        return;
    }
    auto *c = create<kernel::chunk>(mem_, nullptr, "Custom advance code", 0, custom_code_size, custom_code_size,
                                    prot::read_write_exec, kernel::chunk_type::normal,
                                    kernel::chunk_access::kernel_mapping, kernel::chunk_attrib::none);
    auto *host = static_cast<u8 *>(c->host_base());
    // The code is written through the host pointer, so the whole size must be committed first.
    if (!host || c->committed() < custom_code_size) {
        destroy(c);
        return;
    }
    custom_code_chunk_ = c;
    custom_code_offset_ = 0;

    using namespace common::armgen;
    armx_emitter emitter(host + custom_code_offset_);
    // Entered with the handler's address in R1 and seven saved words (28 bytes) on the stack. The
    // extra 4 bytes make 32, a multiple of 8, which the ARM calling convention asks for at a call.
    emitter.SUB(R_SP, R_SP, 4);
    emitter.BL(R1);
    // In ARM state PC reads as the current instruction plus 8, so LR gets the address of the ADD
    // that follows the SVC.
    emitter.MOV(R_LR, R_PC);
    emitter.SVC(0xC20000);
    emitter.ADD(R_SP, R_SP, 4);
    // SP is back at its entry value, so this takes the seven saved words; the last goes into PC
    // and leaves the stub.
    emitter.POP(7, R0, R1, R2, R3, R12, R_LR, R_PC);
    emitter.flush_lit_pool();
    if (cpu_) {
        // The code was written from the host side, so the CPU must drop anything it holds for this
        // range.
        cpu_->imb_range(c->base(nullptr), custom_code_size);
    }
}

// Returns the guest address of the stub, or 0 if its chunk could not be made.
u32 kernel_system::get_exception_handler_guard() {
    setup_custom_code();
    if (!custom_code_chunk_) {
        return 0;
    }
    return custom_code_chunk_->base(nullptr) + custom_code_offset_;
}

} // namespace tavrin
