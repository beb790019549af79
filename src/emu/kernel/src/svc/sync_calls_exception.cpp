/*
 * Serves the guest calls for trap handlers, leaves, trap frames and thread exceptions. Some act on
 * the current thread, and do nothing or answer 0 when there is none; the others look a thread up
 * by handle. The trap handler is held in the thread's local data and copied to guest memory when
 * it is set, and leave_start and push_trap_frame hand it back to the guest. The exception handler
 * stored on a thread decides later whether a raised exception is delivered or ends that thread.
 * The registration function at the end enters the calls in the handler map by name.
 */
#include <kernel/svc/call_support.h>
#include <kernel/svc/handlers.h>
#include <kernel/svc/sync.h>

#include <bridge/bridge.h>
#include <bridge/guest_copy.h>

#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/log.h>

#include <cpu/arm.h>

namespace tavrin::epoc {

namespace {

// Offset of the trap handler word in the guest's copy of the local data.
constexpr u32 trap_handler_word = 8;

// The guest's copy of the local data keeps the same word.
void mirror_trap_handler(kernel::thread *thr) {
    // Both are needed below: the chunk holds the guest's copy, and the process gives the address
    // space in which its base is looked up.
    if (!thr->local_data_chunk || !thr->own_process) {
        return;
    }
    // The base is asked for in the thread's own process, and a result of 0 is taken to mean that
    // there is nowhere to write.
    const address block = thr->local_data_chunk->base(thr->own_process);
    if (block == 0) {
        return;
    }
    // The word lies 8 bytes into the guest's local data, which itself begins
    // local_data_guest_offset bytes into the chunk.
    hle::write_guest_value<u32>(thr->own_process, block + kernel::local_data_guest_offset + trap_handler_word,
                                thr->local_data.trap_handler);
}

} // namespace

ptr<void> trap_handler(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    return thr ? ptr<void>(thr->local_data.trap_handler) : ptr<void>(0);
}

// Returns the previous handler so that the caller can put it back later. Without a current thread
// nothing is stored and the answer is 0.
ptr<void> set_trap_handler(kernel_system *kern, ptr<void> handler) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return ptr<void>(0);
    }
    const address old = thr->local_data.trap_handler;
    // The kernel's copy must change first, because mirror_trap_handler takes the value to write
    // from it.
    thr->local_data.trap_handler = handler.ptr_address;
    mirror_trap_handler(thr);
    return ptr<void>(old);
}

// Counts one more leave in progress and returns the handler that is to deal with it. Register 0 is
// read just for the log line, as a guess at the leave code.
ptr<void> leave_start(kernel_system *kern) {
    arm::core *cpu = kern->get_cpu();
    LOG_TRACE(kernel, "Leave started! Guess leave code: {}", cpu ? static_cast<s32>(cpu->get_reg(0)) : 0);
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return ptr<void>(0);
    }
    // With a starting depth of -1, the first leave brings it to 0 and a leave nested inside that
    // one to 1.
    thr->leave_depth++;
    return ptr<void>(thr->local_data.trap_handler);
}

void leave_end(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return;
    }
    // A matched end undoes one start, so a single leave goes from -1 to 0 and back to -1. An end
    // with no start gives -2, which the check below reports.
    thr->leave_depth--;
    // The depth starts at -1, so an end without its start shows below that.
    if (thr->leave_depth < -1) {
        LOG_CRITICAL(kernel, "Invalid leave, leave depth is negative!");
    }
    LOG_TRACE(kernel, "Leave trapped by trap handler.");
}

// Records the guest address of the frame on the current thread and answers with the trap handler.
// A refused push and a missing thread both give 0.
u32 push_trap_frame(kernel_system *kern, ptr<kernel::trap> frame) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr || !thr->push_trap_frame(frame.ptr_address)) {
        return 0;
    }
    return thr->local_data.trap_handler;
}

u32 pop_trap_frame(kernel_system *kern) {
    kernel::thread *thr = kern->crr_thread();
    if (!thr) {
        return 0;
    }
    // The head is tested before popping, so that an unmatched pop is logged and answered with 0
    // instead of reaching the thread's stack.
    if (thr->trap_stack_head == 0) {
        LOG_ERROR(kernel, "Trap frame popped from already empty stack!");
        return 0;
    }
    return thr->pop_trap_frame();
}

// An answer of 0 can mean a bad handle as well as a thread with no handler set.
u32 exception_handler(kernel_system *kern, u32 handle) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    return thr ? thr->exception_handler : 0;
}

int set_exception_handler(kernel_system *kern, u32 handle, u32 handler, u32 mask) {
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    thr->exception_handler = handler;
    thr->exception_mask = mask;
    return 0;
}

// Same call with the handle as the last argument; this wrapper just restores the order.
int set_exception_handler_zuv1(kernel_system *kern, u32 handler, u32 mask, u32 handle) {
    return set_exception_handler(kern, handle, handler, mask);
}

// The answer rests on whether a handler is set; the type and the aborted flag play no part in it.
int is_exception_handled(kernel_system *kern, u32 handle, int type, bool aborted) {
    static_cast<void>(type);
    static_cast<void>(aborted);
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    return thr->exception_handler != 0 ? 1 : 0;
}

int is_exception_handled_zuv1(kernel_system *kern, int type, u32 handle) {
    return is_exception_handled(kern, handle, type, false);
}

// With a handler set, another thread gets it called and the result is 0, while the current thread
// gets a general error. With no handler, the target thread is ended and the result is
// not_supported.
int raise_exception_zuv1(kernel_system *kern, int type, u32 handle) {
    LOG_ERROR(kernel, "Exception with type {} is thrown", type);
    kernel::thread *thr = svc::object_of<kernel::thread>(kern, handle);
    if (!thr) {
        return error::bad_handle;
    }
    const bool self = thr == kern->crr_thread();
    if (thr->exception_handler != 0) {
        if (self) {
            return error::general;
        }
        thr->call_exception_handler(type);
        return 0;
    }
    // The exit differs by target: the current thread panics with KERN-EXEC 3, another thread is
    // killed with the reason error::died.
    if (self) {
        LOG_ERROR(kernel, "Raising exception on same thread with no handler!");
        thr->kill(kernel::entity_exit_type::panic, u"KERN-EXEC", 3);
    } else {
        thr->kill(kernel::entity_exit_type::kill, u"EXCEPTION", error::died);
    }
    return error::not_supported;
}

// Finds the code segment that covers a run address in the current process and returns its
// exception descriptor, or 0 when no segment covers it.
u32 exception_descriptor(kernel_system *kern, u32 addr) {
    kernel::process *pr = kern->crr_process();
    for (const auto &obj : kern->list(kernel::object_type::codeseg)) {
        auto *seg = dynamic_cast<kernel::codeseg *>(obj.get());
        if (!seg) {
            continue;
        }
        const u32 run = seg->get_code_run_addr(pr);
        // A segment not placed in this process would otherwise claim the null page.
        if (run == 0) {
            continue;
        }
        // The sum is made in 64 bits because a segment near the top of the address space would
        // wrap: 0xFFFFF000 plus 0x2000 is 0x1000 in 32 bits, and no address could pass both tests.
        const u64 end = u64{run} + seg->get_code_size();
        if (addr >= run && u64{addr} <= end) {
            return seg->get_exception_descriptor(pr);
        }
    }
    return 0;
}

void restore_thread_exception_state(kernel_system *kern) {
    if (kernel::thread *thr = kern->crr_thread()) {
        thr->restore_before_exception_state();
    }
}

} // namespace tavrin::epoc

namespace tavrin::epoc::svc {

// The strings are keys: bind_rows looks a handler up by the name in its numbering row, so a name
// changed here must change there too.
void add_exception_handlers(handler_map &handlers) {
    add_handler<&epoc::trap_handler>(handlers, "trap_handler");
    add_handler<&epoc::set_trap_handler>(handlers, "set_trap_handler");
    add_handler<&epoc::leave_start>(handlers, "leave_start");
    add_handler<&epoc::leave_end>(handlers, "leave_end");
    add_handler<&epoc::push_trap_frame>(handlers, "push_trap_frame");
    add_handler<&epoc::pop_trap_frame>(handlers, "pop_trap_frame");
    add_handler<&epoc::exception_handler>(handlers, "exception_handler");
    add_handler<&epoc::set_exception_handler>(handlers, "set_exception_handler");
    add_handler<&epoc::set_exception_handler_zuv1>(handlers, "set_exception_handler_zuv1");
    add_handler<&epoc::is_exception_handled>(handlers, "is_exception_handled");
    add_handler<&epoc::is_exception_handled_zuv1>(handlers, "is_exception_handled_zuv1");
    add_handler<&epoc::raise_exception_zuv1>(handlers, "raise_exception_zuv1");
    add_handler<&epoc::exception_descriptor>(handlers, "exception_descriptor");
    add_handler<&epoc::restore_thread_exception_state>(handlers, "restore_thread_exception_state");
}

} // namespace tavrin::epoc::svc
