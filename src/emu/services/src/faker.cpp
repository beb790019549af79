// Guest call chains (see faker.h).
//
// Threads: the OS thread, under the kernel lock.

#include <services/faker.h>

#include <common/armemitter/armx_emitter.h>
#include <common/log.h>
#include <cpu/arm.h>
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <cstring>

namespace tavrin::service {

namespace {
constexpr u32 trampoline_uid1 = 0x1000007A;
constexpr u32 executive_wait_for_any_request = 0x800000;
constexpr u32 executive_trampoline = 0xFF;
constexpr u32 primary_stack_size = 0x10000;
constexpr u32 primary_heap_min = 0x10000;
constexpr u32 primary_heap_max = 0xF0000;
constexpr kernel::process_priority faker_priority = 450;
} // namespace

// The routine has a start-up part that ends in the wait, and a loop at word_offset that asks the
// host for work, calls what the control chunk describes and asks again. The host jumps into it by
// wait_offset and call_offset, so adding or removing an instruction means checking those offsets.
void trampoline::emit(std::array<u8, size> &block) {
    using namespace common::armgen;
    block.fill(0);
    armx_emitter e(block.data());
    // Start-up: the two user-library calls, then the control chunk's address
    // into r11 and a wait until the first guest call is queued.
    e.MOV(R0, 4);
    e.MOV(R1, 13);
    // An ARM instruction reads the PC as its own address plus 8. This is the third instruction, at
    // offset 8, so the PC reads as 0x10 and the sum lands on data_offset.
    e.ADD(R11, R_PC, data_offset - 0x10);
    e.LDR(R12, R11, 4);
    e.PUSH(1, R11);
    e.BL(R12);
    e.LDR(R12, R11, 8);
    e.BL(R12);
    e.POP(1, R11);
    e.LDR(R11, R11, 0);
    e.SVC(executive_wait_for_any_request);
    e.B(block.data() + word_offset);
    // 0x30 to 0x3F stay zero: the host finds the faker by the word's address.
    e.set_code_pointer(block.data() + word_offset);
    e.SVC(executive_trampoline);
    // r11 holds the control chunk's address here. Its first five words are the function and then
    // r0 to r3, the order in which fill_call lays them out.
    e.LDR(R12, R11, 0);
    e.LDR(R0, R11, 4);
    e.LDR(R1, R11, 8);
    e.LDR(R2, R11, 12);
    e.LDR(R3, R11, 16);
    e.PUSH(1, R11);
    e.BL(R12);
    e.POP(1, R11);
    e.B(block.data() + word_offset);
}

// The queue ends in an empty step: filling it appends a new empty one, which is returned. A step
// already filled passes the request to its owner instead. Queueing a callback does not signal the
// thread; a guest call does.
faker::chain *faker::chain::then(void *data, callback fn) {
    if (kind != empty) {
        return owner->then(data, fn);
    }
    kind = host_callback;
    func = fn;
    userdata = data;
    next = std::make_unique<chain>(owner);
    return next.get();
}

faker::chain *faker::chain::then(ptr<void> fn) { return fill_call(fn, 0, 0); }
faker::chain *faker::chain::then(ptr<void> fn, u32 a0) { return fill_call(fn, a0, 0); }
faker::chain *faker::chain::then(ptr<void> fn, u32 a0, u32 a1) { return fill_call(fn, a0, a1); }

faker::chain *faker::chain::fill_call(ptr<void> fn, u32 a0, u32 a1) {
    if (kind != empty) {
        return owner->last()->fill_call(fn, a0, a1);
    }
    // The thread waits while no guest call is queued: the first one wakes it.
    bool queued = false;
    for (const chain *step = owner->head_.get(); step; step = step->next.get()) {
        queued = queued || step->kind == guest_call;
    }
    // One signal serves a whole queue, because after a call the thread returns to the hook by
    // itself and goes back to the wait when walk finds nothing.
    if (!queued) {
        if (kernel::thread *t = owner->main_thread()) {
            t->signal_request(1);
        }
    }
    kind = guest_call;
    call = {fn.ptr_address, a0, a1, 0, 0};
    next = std::make_unique<chain>(owner);
    return next.get();
}

faker::faker(kernel_system *kern, hle::lib_manager *mngr, const std::string &name, u32 uid) {
    initialise(kern, mngr, name, uid);
}

faker::~faker() {
    // hook_address_ is set near the end of initialise, so a faker whose set-up stopped earlier has
    // no hook to replace.
    if (hook_address_ && kern_ && process_) {
        if (hle::lib_manager *mngr = kern_->get_lib_manager()) {
            // The process stays with the kernel: its thread parks in the wait
            // rather than spinning through a word nobody answers.
            const u32 wait = hook_address_ - trampoline_offset_ + trampoline::wait_offset;
            // The old hook holds a pointer to this faker and must go. The new one captures just
            // the wait address, by value, so it can outlive the faker.
            mngr->remove_trampoline_hook(hook_address_, process_->unique_id());
            mngr->add_trampoline_hook(hook_address_, process_->unique_id(),
                                      [wait](arm::core *cpu) { cpu->set_pc(wait); });
        }
    }
    // Iteratively, so that a long chain does not recurse.
    while (head_) {
        // The move takes next out of the old head before that head is deleted, so the delete finds
        // nothing further to destroy.
        head_ = std::move(head_->next);
    }
}

// The order matters: the segments are attached before their addresses in the process are asked
// for, the data words are written before any guest code runs, and the hook is in place before run.
// A false return leaves the members made so far in place.
bool faker::initialise(kernel_system *kern, hle::lib_manager *mngr, const std::string &name, u32 uid) {
    kern_ = kern;
    if (!kern || !mngr) {
        return false;
    }
    memory_system *mem = kern->get_memory_system();
    process_ = kern->create<kernel::process>(mem, name, u"Nowhere", u"");
    if (!process_) {
        LOG_ERROR(service_track, "Unable to create the process of faker {}", name);
        return false;
    }
    control_ = kern->create<kernel::chunk>(mem, process_, name + "_HLEControl", 0, control_size, control_size,
                                           prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::local,
                                           kernel::chunk_attrib::none);
    auto *control_host = control_ ? static_cast<u8 *>(control_->host_base()) : nullptr;
    if (!control_host || control_->committed() < control_size) {
        LOG_ERROR(service_track, "Unable to create the control chunk of faker {}", name);
        return false;
    }
    // The pool starts pool_offset bytes into the chunk, because walk writes the words of the
    // current call at the chunk's start.
    allocator_ = std::make_unique<common::block_allocator>(control_host + pool_offset, control_size - pool_offset);

    kernel::codeseg *euser = mngr->load(guest_path(u"euser.dll"));
    if (!euser) {
        LOG_ERROR(service_track, "Faker {} cannot load euser.dll", name);
        return false;
    }
    // The segment is found by name, so a later faker reuses the one already made, and uid3 stays
    // that of the faker that created it.
    auto *seg = kern->get_by_name_and_type<kernel::codeseg>(trampoline::segment_name, kernel::object_type::codeseg);
    if (!seg) {
        std::array<u8, trampoline::size> block{};
        trampoline::emit(block);
        kernel::codeseg_create_info info;
        info.uid1 = trampoline_uid1;
        info.uid2 = 0;
        info.uid3 = uid;
        info.code_size = trampoline::size;
        info.text_size = trampoline::size;
        info.code_data = block.data();
        seg = kern->create<kernel::codeseg>(trampoline::segment_name, info);
        if (!seg) {
            LOG_ERROR(service_track, "Unable to create the trampoline of faker {}", name);
            return false;
        }
        seg->set_loading(false);
    }
    trampoline_offset_ = trampoline::word_offset;
    data_offset_ = trampoline::data_offset;

    seg->attach(process_, false);
    seg->unmark();
    euser->attach(process_, false);
    euser->unmark();
    const u32 run = seg->get_code_run_addr(process_);
    if (!run) {
        LOG_ERROR(service_track, "The trampoline of faker {} is not placed", name);
        return false;
    }
    // The routine is shared, so these words are the latest faker's: the hook
    // sets r11 itself before every call.
    const u32 words[3] = {control_->base(process_), euser->lookup(process_, trampoline::euser_first_ordinal),
                          euser->lookup(process_, trampoline::euser_second_ordinal)};
    for (u32 i = 0; i < 3; ++i) {
        if (!process_->write_u32(run + data_offset_ + i * 4, words[i])) {
            LOG_ERROR(service_track, "Unable to write the data words of faker {}", name);
            return false;
        }
    }

    head_ = std::make_unique<chain>(this);
    if (!process_->construct_with_codeseg(seg, primary_stack_size, primary_heap_min, primary_heap_max,
                                          faker_priority)) {
        LOG_ERROR(service_track, "Unable to construct the process of faker {}", name);
        return false;
    }
    kernel::thread *t = main_thread();
    if (!t) {
        return false;
    }
    t->rename(name + "_HLETHread");
    hook_address_ = run + trampoline_offset_;
    // The routine's segment is shared between fakers, so the hook is registered for this process's
    // id as well as for the address.
    mngr->add_trampoline_hook(hook_address_, process_->unique_id(),
                              [this](arm::core *cpu) { enter_from_guest(cpu); });
    return process_->run();
}

// The head is made here when initialise stopped before creating it, so callers always get a step.
faker::chain *faker::last() {
    if (!head_) {
        head_ = std::make_unique<chain>(this);
    }
    chain *step = head_.get();
    while (step->next) {
        step = step->next.get();
    }
    return step;
}

// The host pointer must lie inside the control chunk: its distance from the host base is added to
// the guest base, so a block 0x40 bytes in is at base + 0x40.
u32 faker::guest_address_of(const u8 *host) const {
    const auto *base = static_cast<const u8 *>(control_->host_base());
    return control_->base(process_) + static_cast<u32>(host - base);
}

// Advances the queue by one guest call or by a whole run of callbacks, and answers false when
// nothing is queued. For a guest call G, callbacks C1 and C2 and a guest call H, the first walk
// loads G, the second runs C1 and C2, and the third loads H.
bool faker::walk() {
    if (!head_ || head_->kind == chain::empty) {
        return false;
    }
    if (head_->kind == chain::host_callback) {
        while (head_ && head_->kind == chain::host_callback) {
            // Unlinked first: the callback may queue further steps.
            std::unique_ptr<chain> step = std::move(head_);
            head_ = std::move(step->next);
            step->func(this, step->userdata);
            // What was made for the callback is done with once it has run.
            for (u8 *temp : step->temps) {
                allocator_->freep(temp);
            }
        }
        return true;
    }
    // The previous call's temporaries are kept until now, so that callbacks queued after that call
    // can still read what it wrote to them.
    for (u8 *temp : current_temps_) {
        allocator_->freep(temp);
    }
    current_temps_.clear();
    std::memcpy(control_->host_base(), head_->call.data(), sizeof(head_->call));
    current_temps_ = std::move(head_->temps);
    std::unique_ptr<chain> step = std::move(head_);
    head_ = std::move(step->next);
    return true;
}

// Runs callbacks on the host until a guest call comes up, then points the thread at the code that
// makes the call.
void faker::enter_from_guest(arm::core *cpu) {
    const u32 routine = hook_address_ - trampoline_offset_;
    for (;;) {
        // Read before walk, which unlinks the step.
        const u32 kind = head_ ? head_->kind : u32{chain::empty};
        if (!walk()) {
            // Nothing queued: the thread waits for the next first guest call.
            cpu->set_pc(routine + trampoline::wait_offset);
            return;
        }
        if (kind == chain::guest_call) {
            cpu->set_reg(11, control_->base(process_));
            cpu->set_pc(routine + trampoline::call_offset);
            return;
        }
    }
}

// The block belongs to the empty step at the end of the queue, so it must be made before the call
// to then that uses it: that call fills the same step. Answers 0 when there is no pool or the pool
// has no room.
u32 faker::new_temporary_argument_with_size(u32 size, u8 **host) {
    if (!allocator_) {
        return 0;
    }
    auto *block = static_cast<u8 *>(allocator_->allocate(size));
    if (!block) {
        return 0;
    }
    last()->temps.push_back(block);
    if (host) {
        *host = block;
    }
    return guest_address_of(block);
}

// The index follows the order in which the temporaries of the latest loaded guest call were made.
u8 *faker::get_last_temporary_argument_impl(int index) {
    if (index < 0 || static_cast<std::size_t>(index) >= current_temps_.size()) {
        return nullptr;
    }
    return current_temps_[static_cast<std::size_t>(index)];
}

// r0 still holds the guest function's result in the hook: after the call the routine just restores
// r11 and branches back to its SVC.
u32 faker::get_native_return_value() {
    kernel::thread *t = main_thread();
    if (!t) {
        return 0;
    }
    // Inside the hook the thread's registers are the CPU's, not yet saved.
    if (kern_->crr_thread() == t && kern_->get_cpu()) {
        return kern_->get_cpu()->get_reg(0);
    }
    return t->ctx.cpu_registers[0];
}

kernel::thread *faker::main_thread() {
    return process_ && !process_->threads.empty() ? process_->threads.front() : nullptr;
}

// Takes one step of the queue for a caller that holds the faker as a plain pointer, which must
// really point to a faker.
bool faker_next_hook(void *f) { return static_cast<faker *>(f)->walk(); }

} // namespace tavrin::service
