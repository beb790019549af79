/*
 * Implements the emulated thread: its guest memory and registers, its priority, its waits and the
 * notices sent when it ends. The constructor makes the request semaphore, the message and the
 * chunks, then fills the registers from the addresses the chunks gave. State and wait_obj together
 * steer suspend, resume, timeouts and priority changes, which go to the object waited on or else
 * to the scheduler. Killing a thread stops it first, then records the exit, answers the stored
 * requests and counts the thread out of its process, which may end the process as well.
 */
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/libmanager.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/server.h>
#include <kernel/sync.h>
#include <kernel/thread.h>

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <common/random.h>

#include <mem/mem.h>

#include <algorithm>
#include <cstring>

namespace tavrin::kernel {

namespace {
// The row comes from map_process_pri_calc and the column is a negative thread code plus 8. Codes
// run from -7 to -2, so columns 1 to 6 are used.
constexpr u8 priority_table[8][8] = {
    {1, 1, 2, 3, 4, 5, 22, 0},     {3, 5, 6, 7, 8, 9, 22, 0},     {3, 10, 11, 12, 13, 14, 22, 0},
    {3, 17, 18, 19, 20, 22, 23, 0}, {9, 15, 16, 21, 24, 25, 28, 0}, {9, 15, 16, 21, 24, 25, 28, 0},
    {9, 15, 16, 21, 24, 25, 28, 0}, {18, 26, 27, 28, 29, 30, 31, 0}};

// A result of zero or more is the final priority. A negative one sends calculate_thread_priority
// to the table, where the process priority counts too.
int map_thread_priority_to_calc(thread_priority pri) {
    switch (pri) {
    case -30: return 0;
    case 100: return 1;
    case 200: return 5;
    case 250: return 7;
    case 300: return 10;
    case 350: return 12;
    case 400: return 15;
    case 500: return 23;
    case -20: return -7;
    case -10: return -6;
    case 0: return -5;
    case 10: return -4;
    case 20: return -3;
    case 30: return -2;
    default: break;
    }
    LOG_WARN(kernel, "Undefined priority.");
    return 1;
}

// Rows 4, 5 and 6 of the table are equal, so process priorities 650, 750 and 950 lead to the same
// thread priorities.
int map_process_pri_calc(process_priority pri) {
    switch (pri) {
    case 150: return 0;
    case 250: return 1;
    case 350: return 2;
    case 450: return 3;
    case 650: return 4;
    case 750: return 5;
    case 850: return 7;
    case 950: return 6;
    default: break;
    }
    LOG_WARN(kernel, "Undefined process priority");
    return 0;
}

// The library manager's thread entry routine, built on first need; 0 while it cannot be.
address first_generation_entry(kernel_system *kern) {
    hle::lib_manager *mngr = kern->get_lib_manager();
    if (!mngr) {
        return 0;
    }
    address ep = mngr->get_thread_entry_routine_address();
    if (!ep && mngr->build_zuv1_thread_bootstrap_code()) {
        ep = mngr->get_thread_entry_routine_address();
    }
    return ep;
}

// Gives one byte for each UTF-16 unit, with '?' for units of 0x80 and above. The thread keeps the
// full category in exit_category; this form goes to logs and callbacks.
std::string narrow(const std::u16string &s) {
    std::string out;
    for (char16_t c : s) {
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    }
    return out;
}
} // namespace

s32 calculate_thread_priority(kernel_system *, process_priority pri, thread_priority prior) {
    const int code = map_thread_priority_to_calc(prior);
    if (code >= 0) {
        return code;
    }
    // For process priority 350 and thread priority 0 the row is 2 and the code -5, so column 3
    // gives 12.
    return priority_table[map_process_pri_calc(pri)][code + 8];
}

// Ids are kept instead of pointers, so a holder must look the thread up again and can find it
// gone. The process id is the owner at this moment; a later change of owner does not alter it.
thread_ref::thread_ref(thread *thr) {
    if (thr) {
        kern = thr->get_kernel();
        thread_id = thr->unique_id();
        process_id = thr->own_process ? thr->own_process->unique_id() : 0;
    }
}

bool thread_ref::refers_to(const thread *thr) const { return thr && thread_id != 0 && thr->unique_id() == thread_id; }

thread *thread_ref::resolve() const {
    return (kern && thread_id) ? kern->get_by_id<thread>(object_type::thread, thread_id) : nullptr;
}

process *thread_ref::resolve_process() const {
    return (kern && process_id) ? kern->get_by_id<process>(object_type::process, process_id) : nullptr;
}

bool notify_info::complete(s32 code) {
    if (empty()) {
        return false;
    }
    // The request is taken out of the record before anything is answered, also when the requester
    // turns out to be gone, so the record is free again on every path from here.
    const thread_ref who = requester;
    const address status = sts;
    sts = 0;
    requester = thread_ref{};
    thread *thr = who.resolve();
    if (!thr || who.kern->is_wiping_out()) {
        return false;
    }
    // The status word goes out before the signal, because the woken thread looks at that word to
    // see which request finished.
    service::write_request_status(who.kern, who.resolve_process(), status, code);
    thr->signal_request(1);
    return true;
}

// Unlike complete, this neither clears the record nor signals the requester, so the request stays
// open.
void notify_info::pending() {
    if (requester.resolve()) {
        service::write_request_status(requester.kern, requester.resolve_process(), sts,
                                      static_cast<s32>(0x80000001));
    }
}

thread::thread(kernel_system *kern, memory_system *mem, ntimer *timing, process *owner, access_type access,
               const std::string &name, address entry_point, u32 stack_size, u32 min_heap, u32 max_heap,
               bool initial, address userdata, address allocator, thread_priority pri)
    : kernel_obj(kern, name, owner, access), priority(pri), min_heap_size(min_heap), max_heap_size(max_heap),
      usrdata(userdata), own_process(owner), mem(mem), timing(timing),
      thread_handles(kern, handle_array_owner::thread), entry(entry_point), allocator(allocator), initial(initial) {
    obj_type = object_type::thread;
    own_process->thread_count++;
    real_priority = last_priority = calculate_thread_priority(kern, own_process->priority, pri);
    increase_access_count();
    create_time = timing ? timing->microseconds() : 0;
    // A hundredth of the clock rate: at 200,000,000 cycles per second the slice is 2,000,000
    // ticks.
    time_slice = static_cast<s32>(static_cast<u64>(kern->get_cpu_clock_rate()) / 100);
    timeslice_remaining = time_slice;
    const u32 page = mem ? mem->get_page_size() : memory_system::default_page_size;
    // Rounds up to whole pages in 64 bits, so a size near the 32-bit limit does not wrap during
    // the addition. The mask needs a page size that is a power of two; 0x1001 bytes with
    // 0x1000-byte pages become 0x2000.
    this->stack_size = static_cast<u32>((u64{stack_size} + page - 1) & ~u64{page - 1});
    request_sema = kern->create<semaphore>(own_process, "requestSema" + std::to_string(random()), 0,
                                           access_type::local_access);
    sync_msg = kern->create_msg(owner_type::kernel);
    if (sync_msg) {
        sync_msg->msg_status = ipc_message_status::delivered;
        // Marked as the thread's own, so the pool does not hand it out again.
        sync_msg->type = ipc_message_type::sync;
    }
    // Must be set before create_guest_memory, which copies this word into the guest's local data.
    local_data.thread_id = static_cast<u32>(unique_id());
    create_tls_slots();
    const auto [stack_top, thread_id_reg] = create_guest_memory(name);
    reset_thread_ctx(entry_point, stack_top, thread_id_reg, initial);
    if (timing) {
        // The event type is shared by name: the first thread registers it and later ones find it.
        // The callback receives a thread id and looks it up under the kernel lock, so an event for
        // a thread that no longer exists does nothing.
        timeout_event = timing->get_register_event("ThreadWaitObjectTimeoutCallbackType");
        if (timeout_event < 0) {
            timeout_event = timing->register_event(
                "ThreadWaitObjectTimeoutCallbackType",
                [kern](u64 uid, s32) {
                    const std::lock_guard<std::mutex> guard(kern->kern_lock);
                    if (auto *thr = kern->get_by_id<thread>(object_type::thread, uid)) {
                        thr->handle_wait_object_timeout();
                    }
                },
                true);
        }
    }
    own_process->threads.insert(own_process->threads.begin(), this);
}

thread_scheduler *thread::scheduler() const { return kern->get_thread_scheduler(); }

// Returns the initial stack pointer and the guest address of the local data, which
// reset_thread_ctx puts into registers. Either one stays 0 when its chunk has no usable host
// memory.
std::pair<address, u32> thread::create_guest_memory(const std::string &name) {
    // A plain memory view has no model to place chunks in.
    if (!mem || !mem->get_control()) {
        return {0, 0};
    }
    const u32 page = mem->get_page_size();
    // The chunk is made reading 0xCC throughout, the metadata block cleared
    // below: laying the byte over a large stack here touched every page.
    stack_chunk = kern->create<chunk>(mem, own_process, "", 0, stack_size, stack_size, prot::read_write,
                                      chunk_type::normal, chunk_access::local, chunk_attrib::none, 0xCC);
    // Two bytes for each character and four spare, rounded up to whole pages: a name of 10
    // characters needs 24 bytes and gets one page.
    const u64 name_bytes = (u64{name.size()} * 2 + 4 + page - 1) & ~u64{page - 1};
    name_chunk = kern->create<chunk>(mem, own_process, "", 0, static_cast<u32>(name_bytes), name_bytes,
                                     prot::read_write, chunk_type::normal, chunk_access::local, chunk_attrib::none);
    local_data_chunk = kern->create<chunk>(mem, own_process, "", 0, 0x1000, 0x1000, prot::read_write,
                                           chunk_type::normal, chunk_access::local, chunk_attrib::none);

    // Each byte is widened to one UTF-16 unit. No terminator is written here; the length goes into
    // the stack metadata instead.
    if (auto *dst = static_cast<u8 *>(name_chunk->host_base()); dst && name_chunk->committed() >= name_bytes) {
        for (std::size_t i = 0; i < name.size(); ++i) {
            const char16_t unit = static_cast<u8>(name[i]);
            std::memcpy(dst + i * 2, &unit, 2);
        }
    }

    address stack_top = 0;
    stack_base_ = stack_chunk->base(own_process);
    auto *stack = static_cast<u8 *>(stack_chunk->host_base());
    if (stack && stack_size >= stack_metadata_size && stack_chunk->committed() >= stack_size) {
        // The metadata block fills the top end of the stack and the stack pointer starts at its
        // first byte. Pushes therefore grow down and away from the block, and the same address
        // tells the entry code where to find it.
        stack_top = stack_base_ + stack_size - stack_metadata_size;
        // Guest code reads these words by position, so their order is fixed. Word 3, at byte
        // offset 12, is the user data that set_initial_userdata rewrites later.
        const u32 words[16] = {0,
                               0,
                               entry,
                               usrdata,
                               0,
                               0,
                               stack_top,
                               stack_size,
                               static_cast<u32>(priority),
                               static_cast<u32>(name.size()),
                               name_chunk->base(own_process),
                               stack_metadata_size,
                               allocator,
                               min_heap_size,
                               max_heap_size,
                               0};
        u8 *block = stack + stack_size - stack_metadata_size;
        std::memset(block, 0, stack_metadata_size);
        for (u32 i = 0; i < 16; ++i) {
            // The type word stays zero.
            if (i != 1) {
                std::memcpy(block + i * 4, &words[i], 4);
            }
        }
    }

    u32 thread_id_reg = 0;
    if (auto *ld = static_cast<u8 *>(local_data_chunk->host_base()); ld && local_data_chunk->committed() >= 0x1000) {
        // Only the plain words go into guest memory; the slot table stays here.
        u8 image[184] = {};
        const u32 plain[5] = {local_data.heap, local_data.scheduler, local_data.trap_handler, local_data.thread_id, 0};
        std::memcpy(image, plain, sizeof(plain));
        // The same image is placed twice, at the start of the chunk and at
        // local_data_guest_offset. The thread register is given the address of the second one.
        std::memcpy(ld, image, sizeof(image));
        std::memset(ld + local_data_guest_offset, 0, 1024);
        std::memcpy(ld + local_data_guest_offset, image, sizeof(image));
        // Offset 12 is the thread id word. For these versions it is zeroed in the second image,
        // while the one at the start of the chunk keeps it.
        if (kern->get_epoc_version() <= 13) {
            std::memset(ld + local_data_guest_offset + 12, 0, 4);
        }
        thread_id_reg = local_data_chunk->base(own_process) + local_data_guest_offset;
    }
    return {stack_top, thread_id_reg};
}

stack_info thread::get_stack_info() {
    stack_info info;
    if (stack_chunk && stack_chunk->model_chunk()) {
        info.base = stack_base_;
        info.metadata = info.base + stack_size - stack_metadata_size;
    }
    return info;
}

// Allowed only while the thread is suspended, since a running thread may already have read the
// word. The member and the copy in the stack metadata change together, and on failure neither
// does.
bool thread::set_initial_userdata(address value) {
    if (!is_suspended() || !stack_chunk || stack_size < stack_metadata_size) {
        return false;
    }
    auto *stack = static_cast<u8 *>(stack_chunk->host_base());
    if (!stack || stack_chunk->committed() < stack_size) {
        return false;
    }
    usrdata = value;
    std::memcpy(stack + stack_size - stack_metadata_size + 12, &value, 4);
    return true;
}

void thread::reset_thread_ctx(address entry_point, address stack_top, u32 thread_id_reg, bool initial) {
    ctx = {};
    if (!kern->is_first_generation()) {
        // Other threads start in the image's entry code, which finds the
        // thread function through the stack metadata (r4 = 1); a process with
        // no image has no such code.
        const address image_entry = (initial || !own_process) ? 0 : own_process->get_entry_point_address();
        ctx.cpu_registers[15] = image_entry ? image_entry : entry_point;
    } else {
        // The entry routine finds the thread function in the stack metadata.
        ctx.cpu_registers[15] = first_generation_entry(kern);
    }
    ctx.cpu_registers[13] = stack_top;
    ctx.cpu_registers[1] = stack_top;
    // Bit 0 of the start address selects Thumb state, which is bit 0x20 of the CPSR. A start at
    // 0x8001 gives 0x20 and one at 0x8000 gives 0.
    ctx.cpsr = (ctx.cpu_registers[15] & 1) ? 0x20 : 0;
    if (!initial) {
        ctx.cpu_registers[4] = 1;
    }
    ctx.user_rw_thread_id = thread_id_reg;
}

void thread::destroy() {
    std::erase(own_process->threads, this);
    // During a wipe-out the objects are not destroyed from here; only the pointers to them are
    // dropped below.
    if (!kern->is_wiping_out()) {
        if (request_sema) {
            kern->destroy(request_sema);
        }
        for (chunk *c : {stack_chunk, name_chunk, local_data_chunk}) {
            if (c) {
                kern->destroy(c);
            }
        }
    }
    // signal_request, wait_for_any_request and request_count test this pointer, so from here on
    // they do nothing with the destroyed semaphore.
    request_sema = nullptr;
    stack_chunk = name_chunk = local_data_chunk = nullptr;
    if (!kern->is_first_generation() && timing && timeout_event >= 0) {
        timing->unschedule_event(timeout_event, unique_id());
    }
    // A thread that went through kill has already reset its handles and freed its message there.
    // This branch does that work for one destroyed while it was still alive.
    if (state != thread_state::stop) {
        if (!kern->is_wiping_out()) {
            stop();
            thread_handles.reset();
            kern->free_msg(sync_msg);
        } else if (auto *sched = scheduler()) {
            sched->stop(this);
        }
    }
    kernel_obj::destroy();
}

void thread::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    // These two words only hold their places in the sequence of fields below and belong to no
    // member of the thread.
    s32 reserved_a = 0, reserved_b = 0;
    archive(state, state_before_exception, ctx, priority, last_priority, real_priority, usrdata,
            timeslice_remaining, time_slice, request_sema, flags, sync_msg, leave_depth, reserved_a, reserved_b,
            exit_reason, sleeping, last_poll_clock_id, last_poll_reading, poll_repeat, exit_type);
    archive.visit(exit_category);
    archive.visit(logon_requests);
    archive.visit(rendezvous_requests);
    archive(create_time, active_begin, active_time, sleep_nof_sts, ready_prev, ready_next, ready_linked, ready_ring,
            exception_handler, exception_mask, trap_stack_head);
    archive.visit(detach_eps);
    archive(detach_handout, timeout_pending, wait_obj, local_data);
    thread_handles.snapshot_state(archive);
    archive.visit(tls_slots);
}

void thread::snapshot_shape(std::vector<u64> &shape) {
    shape.push_back(static_cast<u64>(exit_type));
    shape.push_back(local_data_chunk && local_data_chunk->model_chunk() ? 1 : 0);
}

void thread::signal_request(int n) {
    if (request_sema) {
        request_sema->signal(n);
    }
}

void thread::wait_for_any_request() {
    if (request_sema) {
        request_sema->wait(0);
    }
}

s32 thread::request_count() const { return request_sema ? request_sema->count() : 0; }

bool thread::sleep(u32 us) {
    if (sleeping) {
        return false;
    }
    // Set before the scheduler is asked and taken back if it refuses, so a failed call does not
    // block later sleeps. Otherwise notify_sleep clears it.
    sleeping = true;
    if (!scheduler()->sleep(this, us, true)) {
        sleeping = false;
        return false;
    }
    return true;
}

bool thread::sleep_nof(address status, u32 us) {
    // A non-zero status address makes notify_sleep complete a request when the time is up, where
    // sleep has the thread itself woken.
    sleep_nof_sts = status;
    return scheduler()->sleep(this, us, false);
}

void thread::notify_sleep(s32 code) {
    // Clearing the address after the write makes the request finish once and lets the next sleep
    // take the other path.
    if (sleep_nof_sts) {
        service::write_request_status(kern, own_process, sleep_nof_sts, code);
        sleep_nof_sts = 0;
        signal_request(1);
        return;
    }
    sleeping = false;
    scheduler()->dewait(this);
}

// Slows down a thread that spins on a clock. While the same clock keeps giving the same reading
// the repeats are counted, and after enough of them the thread sleeps until the reading would
// change.
u64 thread::poll_clock(u32 clock_id, u64 value, u64 unit) {
    const u64 reading = unit ? value / unit : 0;
    if (clock_id != last_poll_clock_id || reading != last_poll_reading) {
        last_poll_clock_id = clock_id;
        last_poll_reading = reading;
        poll_repeat = 0;
        return reading;
    }
    // The first 255 repeats return at once; the 256th goes on to the sleep.
    if (++poll_repeat <= 255) {
        return reading;
    }
    poll_repeat = 0;
    // A sleep or a timed request is already under way, so a second one must not be started over
    // it.
    if (sleep_nof_sts || sleeping) {
        return reading;
    }
    // Time left until the next reading: with a value of 5300 and a unit of 1000 the reading is 5,
    // the wait 700, and the caller is given 6.
    const u64 wait_us = (reading + 1) * unit - value;
    if (!sleep(static_cast<u32>(wait_us))) {
        return reading;
    }
    // The caller gets the reading that will hold once the sleep is over. Storing it makes the next
    // poll with that reading count as a repeat.
    last_poll_reading = reading + 1;
    return reading + 1;
}

void thread::start_timeout(u64 us) {
    // One timeout at a time: a second start while one is pending leaves the first unchanged.
    if (timeout_pending || !timing) {
        return;
    }
    timing->schedule_event(static_cast<s64>(us), timeout_event, unique_id());
    timeout_pending = true;
}

void thread::end_timeout_early() {
    if (timing && timeout_pending) {
        timing->unschedule_event(timeout_event, unique_id());
    }
    timeout_pending = false;
}

void thread::cancel_wait_object() {
    if (!wait_obj) {
        return;
    }
    switch (wait_obj->get_object_type()) {
    case object_type::sema:
        if (auto *s = dynamic_cast<semaphore *>(wait_obj)) {
            s->cancel_wait(this);
        }
        break;
    case object_type::mutex:
        if (auto *m = dynamic_cast<mutex *>(wait_obj)) {
            m->cancel_wait(this);
        }
        break;
    case object_type::condvar:
        static_cast<condvar *>(wait_obj)->cancel_wait(this);
        break;
    default:
        break;
    }
}

void thread::handle_wait_object_timeout() {
    // The flag is cleared when a wait ends early, so an event that still arrives afterwards is
    // ignored.
    if (!timeout_pending) {
        return;
    }
    timeout_pending = false;
    if (!wait_obj) {
        LOG_ERROR(kernel, "A pending wait object timed out on thread {} where there's no wait object active!",
                  name());
        return;
    }
    if (kern->is_first_generation()) {
        return;
    }
    // Read before the wait is cancelled, since cancelling may change the state.
    const bool suspended = state == thread_state::wait_fast_sema_suspend ||
                           state == thread_state::wait_mutex_suspend ||
                           state == thread_state::wait_condvar_suspend;
    cancel_wait_object();
    // A suspended waiter loses its wait but not its suspension: it moves to the plain wait state,
    // and resume lets it run later. Waking it here would undo the suspend.
    if (suspended) {
        state = thread_state::wait;
    } else {
        scheduler()->dewait(this);
    }
    // r0 carries the result of the wait, so the guest sees the timeout as its return value.
    ctx.cpu_registers[0] = static_cast<u32>(error_timed_out);
}

void thread::stop() {
    // The thread has to leave the object's list of waiters before the scheduler stops it;
    // otherwise the object could later pick a thread that no longer runs.
    if (!kern->is_first_generation() && !kern->is_wiping_out() && wait_obj) {
        end_timeout_early();
        cancel_wait_object();
    }
    scheduler()->stop(this);
}

// Returns true when the panic is to go ahead and false when it is blocked. The scheduler dump is
// only diagnostic and has no effect on the answer.
bool thread::take_on_panic(const std::u16string &category, s32 reason) {
    // The active scheduler's panics: its queue tells which object went wrong.
    const bool scheduler_panic = category == u"E32USER-CBase" &&
                                 (reason == 41 || reason == 42 || reason == 43 || reason == 46);
    if (scheduler_panic && local_data.scheduler && own_process &&
        own_process->get_ptr_on_addr_space(local_data.scheduler)) {
        if (const auto &dump = kern->neighbours().dump_active_scheduler) {
            dump(own_process, local_data.scheduler);
        }
    }
    return !kern->should_panic_be_blocked(this, narrow(category), reason);
}

bool thread::kill(entity_exit_type type, const std::u16string &category, s32 reason) {
    if (state == thread_state::stop) {
        return false;
    }
    const std::string cat = narrow(category);
    std::string description;
    if (const auto &describe = kern->neighbours().panic_description) {
        if (const auto text = describe(cat, reason)) {
            description = "(" + *text + ")";
        }
    }
    switch (type) {
    case entity_exit_type::kill:
        LOG_TRACE(kernel, "Thread {} forcefully killed with category: {} and exit code: {} {}", name(), cat, reason,
                  description);
        break;
    case entity_exit_type::panic:
        LOG_TRACE(kernel, "Thread {} panicked with category: {} and exit code: {} {}", name(), cat, reason,
                  description);
        break;
    default:
        LOG_TRACE(kernel, "Thread {} terminated peacefully with category: {} and exit code: {}", name(), cat,
                  reason);
        break;
    }
    // A blocked panic leaves before the stop, so the thread goes on living, yet the caller is
    // still told true.
    if (type == entity_exit_type::panic && !take_on_panic(category, reason)) {
        LOG_INFO(kernel, "Panic for the thread is blocked");
        return true;
    }
    stop();
    // The exit details must be in place before finish_logons, which sends exit_reason to every
    // waiter.
    exit_reason = reason;
    exit_type = type;
    exit_category = category;
    if (!kern->is_wiping_out()) {
        thread_handles.reset();
        kern->free_msg(sync_msg);
    }
    finish_logons();
    kern->complete_undertakers(this);
    kern->call_thread_kill_callbacks(this, cat, reason);
    if (own_process->thread_count > 0) {
        own_process->thread_count--;
    }
    // The last thread to leave takes the process with it. With the permanent flag any exit of this
    // thread does so, and with the critical flag only a panic.
    if (own_process->thread_count == 0) {
        own_process->kill(type, category, reason);
    } else if ((flags & thread_flag_process_permanent) ||
               ((flags & thread_flag_process_critical) && type == entity_exit_type::panic)) {
        own_process->kill(type, category, reason);
    }
    kern->prepare_reschedule();
    // Gives back the count taken in the constructor. It stays at the end because the steps above
    // still use the thread.
    decrease_access_count();
    return true;
}

// Moves the thread to another process. Null or the present owner changes nothing.
void thread::owning_process(process *pr) {
    process *old = own_process;
    if (!pr || old == pr) {
        return;
    }
    // The old owner loses the thread, with the usual exit rules at zero.
    std::erase(old->threads, this);
    pr->thread_count++;
    // The new owner is held before the old one is let go at the end, so the thread has a counted
    // owner throughout.
    pr->increase_access_count();
    pr->threads.insert(pr->threads.begin(), this);
    own_process = pr;
    owner = pr;
    // The name and stack chunks change hands; their memory stays mapped where
    // it is, so the stack keeps its address. The local-data chunk and the
    // request semaphore stay with the old owner and hold it, and with it the
    // address space that memory lives in, until the thread goes.
    kernel_obj *kernel_obj::*const owner_of = &thread::owner;
    for (chunk *c : {stack_chunk, name_chunk}) {
        // Only a chunk that still belongs to the old process moves, and each one carries one
        // access count from the old owner to the new.
        if (c && c->*owner_of == old) {
            pr->increase_access_count();
            c->*owner_of = pr;
            old->decrease_access_count();
        }
    }
    real_priority = calculate_thread_priority(kern, pr->priority, priority);
    last_priority = real_priority;
    // Going from 1 to 0 ends the old process, while a count already at 0 is left alone. A thread
    // that has not exited has the type pending, which is passed on as kill.
    if (old->thread_count > 0 && --old->thread_count == 0) {
        old->kill(exit_type == entity_exit_type::pending ? entity_exit_type::kill : exit_type, u"Kill", 0);
    }
    old->decrease_access_count();
}

void thread::set_priority(thread_priority pri) {
    priority = pri;
    update_priority();
    kern->prepare_reschedule();
}

void thread::update_priority() {
    last_priority = real_priority;
    const s32 new_pri = calculate_thread_priority(kern, own_process->priority, priority);
    // The ready queue is arranged by real_priority, so the thread must leave under its old value
    // and enter again under the new one. Changing the value while it is linked would make the
    // queue look in the wrong place.
    if (ready_linked) {
        scheduler()->dequeue_thread_from_ready(this);
        real_priority = new_pri;
        scheduler()->queue_thread_ready(this);
    } else {
        real_priority = new_pri;
    }
    // The object waited on orders its waiters by priority as well and has to be told of the
    // change.
    if (!kern->is_first_generation() && wait_obj) {
        switch (wait_obj->get_object_type()) {
        case object_type::sema:
            if (auto *s = dynamic_cast<semaphore *>(wait_obj)) {
                s->priority_change();
            }
            break;
        case object_type::mutex:
            if (auto *m = dynamic_cast<mutex *>(wait_obj)) {
                m->priority_change(this);
            }
            break;
        case object_type::condvar:
            static_cast<condvar *>(wait_obj)->priority_change();
            break;
        default:
            break;
        }
    }
}

// A thread that was created but not yet started counts as suspended, so resume is also what starts
// it.
bool thread::is_suspended() const {
    return state == thread_state::create || state == thread_state::wait ||
           state == thread_state::wait_mutex_suspend || state == thread_state::wait_fast_sema_suspend ||
           state == thread_state::wait_condvar_suspend;
}

// No count of suspensions is kept: suspending twice succeeds both times, and a single resume
// undoes both.
bool thread::suspend() {
    if (is_suspended()) {
        return true;
    }
    // A waiter moves to its object's suspended list and stays off every ring.
    if (state == thread_state::wait_fast_sema || state == thread_state::wait_mutex ||
        state == thread_state::wait_condvar || state == thread_state::hold_mutex_pending) {
        if (!wait_obj) {
            return false;
        }
        if (auto *s = dynamic_cast<semaphore *>(wait_obj)) {
            return s->suspend_waiting_thread(this);
        }
        if (auto *m = dynamic_cast<mutex *>(wait_obj)) {
            return m->suspend_thread(this);
        }
        if (auto *c = dynamic_cast<condvar *>(wait_obj)) {
            return c->suspend_thread(this);
        }
        if (auto *ls = dynamic_cast<legacy::semaphore *>(wait_obj)) {
            return ls->suspend_waiting_thread(this);
        }
        if (auto *lm = dynamic_cast<legacy::mutex *>(wait_obj)) {
            return lm->suspend_waiting_thread(this);
        }
        return false;
    }
    // The thread is not waiting on an object, so the scheduler takes it out of running. The state
    // changes only after that has worked.
    if (!scheduler()->wait(this)) {
        return false;
    }
    state = thread_state::wait;
    return true;
}

bool thread::resume() {
    switch (state) {
    case thread_state::create:
    case thread_state::wait:
        return scheduler()->dewait(this);
    case thread_state::wait_fast_sema_suspend:
    case thread_state::wait_mutex_suspend:
    case thread_state::wait_condvar_suspend:
        // The cast also gives null when there is no wait object, so that case falls through to the
        // false at the end.
        if (auto *s = dynamic_cast<semaphore *>(wait_obj)) {
            return s->unsuspend_waiting_thread(this);
        }
        if (auto *m = dynamic_cast<mutex *>(wait_obj)) {
            return m->unsuspend_thread(this);
        }
        if (auto *c = dynamic_cast<condvar *>(wait_obj)) {
            return c->unsuspend_thread(this);
        }
        if (auto *ls = dynamic_cast<legacy::semaphore *>(wait_obj)) {
            return ls->unsuspend_waiting_thread(this);
        }
        if (auto *lm = dynamic_cast<legacy::mutex *>(wait_obj)) {
            return lm->unsuspend_waiting_thread(this);
        }
        return false;
    default:
        // The thread is not suspended, so there is nothing to undo and the call counts as a
        // success.
        return true;
    }
}

void thread::real_time_active_begin() { active_begin = timing ? timing->microseconds() : 0; }

void thread::real_time_active_end() {
    const u64 now = timing ? timing->microseconds() : 0;
    // The difference is unsigned, so an end time before the start would wrap to a huge value; such
    // a span adds nothing.
    if (now > active_begin) {
        active_time += now - active_begin;
    }
}

// Uses up ticks of the slice and stops at zero: 30 left with 50 spent gives 0, not -20.
void thread::add_ticks(int n) { timeslice_remaining = std::max(0, timeslice_remaining - n); }

void thread::logon(address status, bool rendezvous) {
    thread *caller = kern->crr_thread();
    // A stopped thread will send no more notices, so the request is answered at once with the exit
    // reason, for a rendezvous too.
    if (state == thread_state::stop) {
        notify_info info{status, caller, 0};
        info.complete(exit_reason);
        return;
    }
    (rendezvous ? rendezvous_requests : logon_requests).push_back(notify_info{status, caller, 0});
}

bool thread::logon_cancel(address status, bool rendezvous) {
    auto &lst = rendezvous ? rendezvous_requests : logon_requests;
    // Only the caller's own request goes: a thread of another process may
    // wait with a status word at the same address.
    const thread *caller = get_kernel()->crr_thread();
    auto it = std::find_if(lst.begin(), lst.end(), [status, caller](const notify_info &n) {
        return n.sts == status && (!caller || n.requester.refers_to(caller));
    });
    if (it == lst.end()) {
        return false;
    }
    // Copied out before the erase, which invalidates the iterator. The caller then receives -3 and
    // a signal like any other completion.
    notify_info info = *it;
    lst.erase(it);
    info.complete(-3);
    return true;
}

void thread::rendezvous(s32 reason) {
    // The list is taken out first, so a request added while these are being answered waits for the
    // next rendezvous.
    auto lst = std::move(rendezvous_requests);
    rendezvous_requests.clear();
    for (auto &n : lst) {
        n.complete(reason);
    }
}

// Rendezvous waiters are answered as well, since a thread that has ended can no longer reach its
// rendezvous and they would wait forever.
void thread::finish_logons() {
    auto logons = std::move(logon_requests);
    auto rends = std::move(rendezvous_requests);
    logon_requests.clear();
    rendezvous_requests.clear();
    for (auto &n : logons) {
        n.complete(exit_reason);
    }
    for (auto &n : rends) {
        n.complete(exit_reason);
    }
}

bool thread::set_tls_slot(u32 handle, u32 uid, address pointer) {
    // Setting a handle that already exists replaces its entry, even when the table is full; the
    // limit applies to new handles only.
    auto it = tls_slots.find(handle);
    if (it != tls_slots.end()) {
        it->second = tls_slot{handle, uid, pointer};
        return true;
    }
    if (tls_slots.size() >= max_tls_slots) {
        LOG_ERROR(kernel, "TLS slot count overloaded (10000 reached and can not grow more!)");
        return false;
    }
    tls_slots.emplace(handle, tls_slot{handle, uid, pointer});
    return true;
}

std::optional<tls_slot> thread::get_tls_slot(u32 handle, u32 uid) const {
    auto it = tls_slots.find(handle);
    // An entry stored under another uid is treated as missing, so a handle alone is not enough
    // here.
    if (it == tls_slots.end() || it->second.uid != uid) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<tls_slot> thread::get_tls_slot_no_uid(u32 handle) const {
    auto it = tls_slots.find(handle);
    if (it == tls_slots.end()) {
        return std::nullopt;
    }
    return it->second;
}

void thread::close_tls_slot(u32 handle) { tls_slots.erase(handle); }

bool thread::push_trap_frame(address frame) {
    // Both words must be writable before either is written.
    if (!hle::copy_range(own_process, frame + 64, 4, hle::guest_access::write).mapped() ||
        !hle::copy_range(own_process, frame + 72, 4, hle::guest_access::write).mapped()) {
        return false;
    }
    // The frames form a linked list in guest memory: the word at offset 64 holds the previous head
    // and the one at 72 the trap handler in force at the time. The head moves only after both are
    // written.
    own_process->write_u32(frame + 64, trap_stack_head);
    own_process->write_u32(frame + 72, local_data.trap_handler);
    trap_stack_head = frame;
    return true;
}

u32 thread::pop_trap_frame() {
    if (trap_stack_head == 0) {
        return 0;
    }
    const u32 head = trap_stack_head;
    u32 next = 0;
    // If the link cannot be read the list ends here, but the frame itself is still returned.
    if (!own_process->read_u32(head + 64, next)) {
        next = 0;
    }
    trap_stack_head = next;
    return head;
}

void thread::call_exception_handler(s32 type) {
    // The stop state in this member means that no exception is being handled, so a second one
    // during the handler is refused.
    if (state_before_exception != thread_state::stop) {
        return;
    }
    // The guard is ARM code that returns with a POP into PC: a Thumb thread
    // goes back to Thumb state through bit 0 of its saved PC.
    constexpr u32 cpsr_thumb_bit = 0x20;
    const u32 guard = kern->get_exception_handler_guard();
    const bool thumb = guard && (ctx.cpsr & cpsr_thumb_bit);
    const u32 saved_pc = thumb ? (ctx.cpu_registers[15] | 1u) : ctx.cpu_registers[15];
    // Pushed from the top down, so r0 ends up lowest and the saved PC highest, the order in which
    // a POP takes them back. From a stack pointer of 0x1000 the words fill 0xFE4 to 0xFFF.
    const u32 regs[7] = {saved_pc,              ctx.cpu_registers[14], ctx.cpu_registers[12], ctx.cpu_registers[3],
                         ctx.cpu_registers[2],  ctx.cpu_registers[1],  ctx.cpu_registers[0]};
    u32 sp = ctx.cpu_registers[13];
    for (u32 r : regs) {
        sp -= 4;
        // The stack pointer register is updated only after all seven writes, so a failure here
        // leaves the registers as they were.
        if (!own_process->write_u32(sp, r)) {
            LOG_ERROR(kernel, "Stack of thread {} overflowed", name());
            return;
        }
    }
    ctx.cpu_registers[13] = sp;
    state_before_exception = state;
    // A thread blocked on its request semaphore could not run the handler, so it is woken with a
    // signal of its own.
    if (state == thread_state::wait_fast_sema) {
        signal_request(1);
    }
    ctx.cpu_registers[0] = static_cast<u32>(type);
    ctx.cpu_registers[1] = exception_handler;
    // The guard calls the handler and then restores the state from before
    // the exception; without it the handler is entered directly.
    if (!guard) {
        LOG_ERROR(kernel, "No exception handler guard for thread {}", name());
        ctx.cpu_registers[15] = exception_handler;
        return;
    }
    ctx.cpsr &= ~cpsr_thumb_bit;
    ctx.cpu_registers[15] = guard;
}

void thread::restore_before_exception_state() {
    // Takes back the signal that call_exception_handler added, so the request count is not left
    // one too high and the thread returns to its wait.
    if (state_before_exception == thread_state::wait_fast_sema) {
        wait_for_any_request();
    }
    state_before_exception = thread_state::stop;
}

// Hands out the stored addresses in batches. On entry count is the room in dest, and on return it
// is the number given. With five entries and room for two, the calls give 2, 2 and 1, and the next
// gives 0 with -25, which also ends the handout.
int thread::get_detach_eps_limit(u32 &count, u32 *dest) {
    if (!detach_handout) {
        detach_handout = true;
    }
    const u32 n = std::min<u32>(count, static_cast<u32>(detach_eps.size()));
    if (dest) {
        std::copy(detach_eps.begin(), detach_eps.begin() + n, dest);
    }
    // Entries leave the list as they are handed out, so the next call goes on where this one
    // stopped.
    detach_eps.erase(detach_eps.begin(), detach_eps.begin() + n);
    count = n;
    if (n > 0) {
        return 0;
    }
    detach_handout = false;
    return -25;
}

} // namespace tavrin::kernel
