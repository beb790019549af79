#pragma once

#include <cpu/arm.h>
#include <kernel/kernel_obj.h>
#include <kernel/object_ix.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {
class memory_system;
}

namespace tavrin::kernel {

class chunk;
class thread;
class process;
class semaphore;
class thread_scheduler;

// A thread kept by its unique id and that of the process it belonged to, and
// found again in the kernel's lists when it is needed: a thread that ended and
// went, or another one made at its address later, is never taken for it.
struct thread_ref {
    kernel_system *kern = nullptr;
    u64 thread_id = 0;
    u64 process_id = 0;

    thread_ref() = default;
    // Not explicit: a request is recorded straight from the calling thread.
    thread_ref(thread *thr);

    bool empty() const { return thread_id == 0; }
    bool refers_to(const thread *thr) const;
    bool operator==(const thread_ref &other) const { return thread_id == other.thread_id; }
    // Null once the thread is gone.
    thread *resolve() const;
    // The process the thread asked from, whose memory holds its status word;
    // null once that process is gone.
    process *resolve_process() const;
};

// A pending guest request: its status word and the thread to signal.
struct notify_info {
    address sts = 0;
    thread_ref requester;
    u8 flags = 0;

    notify_info() = default;
    notify_info(address status, thread *thr, u8 flag = 0) : sts(status), requester(thr), flags(flag) {}

    bool empty() const { return sts == 0 && requester.empty(); }
    // Writes the code and signals the requester; a requester that is gone is
    // skipped (false), and nothing is completed while the kernel wipes out.
    // The record is empty afterwards either way.
    bool complete(s32 code);
    void pending();
};

struct tls_slot {
    u32 handle = 0;
    u32 uid = 0;
    address pointer = 0;
};

// Host-side local data of a thread; the guest sees only the plain words.
struct thread_local_data {
    address heap = 0;
    address scheduler = 0;
    address trap_handler = 0;
    u32 thread_id = 0;
};

// Where a thread's stack metadata block and its stack lie in guest memory.
struct stack_info {
    address metadata = 0;
    address base = 0;
};

constexpr u32 stack_metadata_size = 64;
// The guest-visible copy of the local data starts here in its chunk.
constexpr u32 local_data_guest_offset = 224;

s32 calculate_thread_priority(kernel_system *kern, process_priority pri, thread_priority prior);

constexpr u32 thread_flag_process_critical = 1;
constexpr u32 thread_flag_process_permanent = 2;
constexpr std::size_t max_tls_slots = 10000;
constexpr s32 error_timed_out = -33;

class thread : public kernel_obj {
    friend class thread_scheduler;

public:
    thread_state state = thread_state::create;
    thread_state state_before_exception = thread_state::stop;
    arm::core::thread_context ctx{};
    thread_priority priority = 0;
    s32 last_priority = 0;
    s32 real_priority = 0;
    u32 stack_size = 0;
    u32 min_heap_size = 0;
    u32 max_heap_size = 0;
    address usrdata = 0;
    s32 time_slice = 0;
    s32 timeslice_remaining = 0;
    process *own_process = nullptr;
    memory_system *mem = nullptr;
    ntimer *timing = nullptr;
    semaphore *request_sema = nullptr;
    ipc_msg *sync_msg = nullptr;
    u32 flags = 0;
    s32 leave_depth = -1;
    object_ix thread_handles;
    s32 exit_reason = 0;
    entity_exit_type exit_type = entity_exit_type::pending;
    std::u16string exit_category;
    bool sleeping = false;
    u32 last_poll_clock_id = 0;
    u64 last_poll_reading = 0;
    u32 poll_repeat = 0;
    std::vector<notify_info> logon_requests;
    std::vector<notify_info> rendezvous_requests;
    u64 create_time = 0;
    u64 active_begin = 0;
    u64 active_time = 0;
    address sleep_nof_sts = 0;
    address entry = 0;
    address allocator = 0;
    bool initial = false;
    chunk *stack_chunk = nullptr;
    chunk *name_chunk = nullptr;
    chunk *local_data_chunk = nullptr;
    thread_local_data local_data;
    std::unordered_map<u32, tls_slot> tls_slots;
    u32 exception_handler = 0;
    u32 exception_mask = 0;
    address trap_stack_head = 0;
    std::vector<u32> detach_eps;
    bool detach_handout = false;
    bool timeout_pending = false;
    int timeout_event = -1;
    kernel_obj *wait_obj = nullptr;

    // Ready-ring links and the priority of the ring they are on (-1: none),
    // so the thread leaves its ring without a search.
    thread *ready_prev = nullptr;
    thread *ready_next = nullptr;
    bool ready_linked = false;
    s32 ready_ring = -1;

    thread(kernel_system *kern, memory_system *mem, ntimer *timing, process *owner, access_type access,
           const std::string &name, address entry_point, u32 stack_size, u32 min_heap, u32 max_heap, bool initial,
           address userdata, address allocator, thread_priority pri);

    void destroy() override;
    void snapshot_state(state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;

    void reset_thread_ctx(address entry_point, address stack_top, u32 thread_id_reg, bool initial);

    // Requests and waits.
    void signal_request(int n = 1);
    void wait_for_any_request();
    s32 request_count() const;
    bool sleep(u32 us);
    bool sleep_nof(address status, u32 us);
    void notify_sleep(s32 code);
    u64 poll_clock(u32 clock_id, u64 value, u64 unit);
    void start_timeout(u64 us);
    void end_timeout_early();
    void handle_wait_object_timeout();
    void cancel_wait_object();

    // Life and death.
    void stop();
    bool kill(entity_exit_type type, const std::u16string &category, s32 reason);
    bool take_on_panic(const std::u16string &category, s32 reason);
    void owning_process(process *pr);

    // Priority, suspension, time.
    void set_priority(thread_priority pri);
    void update_priority();
    bool suspend();
    bool resume();
    bool is_suspended() const;
    void real_time_active_begin();
    void real_time_active_end();
    void add_ticks(int n);

    // Logons, TLS, traps.
    void logon(address status, bool rendezvous);
    bool logon_cancel(address status, bool rendezvous);
    void rendezvous(s32 reason);
    void finish_logons();
    bool set_tls_slot(u32 handle, u32 uid, address pointer);
    std::optional<tls_slot> get_tls_slot(u32 handle, u32 uid) const;
    std::optional<tls_slot> get_tls_slot_no_uid(u32 handle) const;
    void close_tls_slot(u32 handle);
    void create_tls_slots() { tls_slots = {}; tls_slots.max_load_factor(1.0f); }
    void destroy_tls_slots() { std::unordered_map<u32, tls_slot>().swap(tls_slots); }
    bool push_trap_frame(address frame);
    u32 pop_trap_frame();
    void call_exception_handler(s32 type);
    void restore_before_exception_state();
    int get_detach_eps_limit(u32 &count, u32 *dest);

    kernel_obj *get_object(u32 handle) { return thread_handles.get_object(handle); }
    chunk *get_stack_chunk() const { return stack_chunk; }
    stack_info get_stack_info();
    bool set_initial_userdata(address value);
    process *owning_process() const { return own_process; }
    thread_scheduler *scheduler() const;

private:
    // Where the stack was placed; it stays there when the thread changes owner.
    address stack_base_ = 0;

    // Stack, name and local-data chunks; gives the stack top and the
    // thread-ID register value.
    std::pair<address, u32> create_guest_memory(const std::string &name);
};

} // namespace tavrin::kernel
