/*
 * Owns the kernel's objects, IPC messages, kernel handle table and host callbacks, and serves the
 * lookups and handle calls made on them. Objects sit in one list per type, in ascending id order,
 * which lookups by id rely on. reset wipes everything and then builds a fresh scheduler;
 * set_epoc_version builds the library manager and installs the CPU callbacks. Teardown follows a
 * fixed order under wiping_, during which destroy does nothing. The timer event registered here
 * takes kern_lock before it touches this state.
 */
#include <kernel/btrace.h>
#include <kernel/codedump_collector.h>
#include <kernel/kernel.h>
#include <kernel/libmanager.h>
#include <kernel/snapshot.h>

#include <disasm/arm_analyser.h>
#include <kernel/legacy/sync_object.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>
#include <kernel/thread.h>
#include <kernel/timer.h>

#include <common/algorithm.h>
#include <common/chunkyseri.h>
#include <common/log.h>
#include <common/wildcard.h>
#include <config/config.h>

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <utility>

namespace tavrin {

namespace {

// Settings are in MiB and the ledger takes bytes: 64 becomes 64 * 1048576 = 67108864. Without
// settings both budgets are the defaults.
common::host_memory_ledger::budgets host_memory_budgets(const config::state *settings) {
    constexpr u64 mib = 1ull << 20;
    if (!settings) {
        return {common::host_memory_ledger::default_per_process_mib * mib,
                common::host_memory_ledger::default_total_mib * mib};
    }
    // A budget of 0 would refuse every guest: it keeps the default.
    const u64 per_process = settings->host_memory_per_process_mib ? settings->host_memory_per_process_mib
                                                                   : common::host_memory_ledger::default_per_process_mib;
    const u64 total = settings->host_memory_total_mib ? settings->host_memory_total_mib
                                                      : common::host_memory_ledger::default_total_mib;
    return {per_process * mib, total * mib};
}

// 719528 days of 86400 seconds, scaled to microseconds; the product, about 6.2e16, needs 64 bits.
constexpr u64 microseconds_from_0ad_to_1970 = 62167219200ULL * 1000000ULL;

u64 host_utc_microseconds_since_0ad() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return microseconds_from_0ad_to_1970 +
           static_cast<u64>(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

s32 host_utc_offset_seconds() {
    std::time_t t = std::time(nullptr);
    std::tm local{};
    // localtime_r fills tm_gmtoff with the seconds east of UTC, daylight saving included: two
    // hours ahead gives 7200, five behind gives -18000.
    localtime_r(&t, &local);
    return static_cast<s32>(local.tm_gmtoff);
}
} // namespace

kernel_system::kernel_system(ntimer *timing, arm::core *cpu, const config::state *settings,
                             config::app_settings *app_settings)
    : kernel_system(nullptr, timing, nullptr, settings, cpu, nullptr, app_settings) {}

kernel_system::kernel_system(system *sys, ntimer *timing, io_system *io, const config::state *settings,
                             arm::core *cpu, disasm *dis, config::app_settings *app_settings)
    : timing_(timing), cpu_(cpu), settings_(settings), app_settings_(app_settings), sys_(sys), io_(io),
      disasm_(dis) {
    host_memory_ = std::make_unique<common::host_memory_ledger>(host_memory_budgets(settings));
    codedump_collector_ = std::make_unique<kernel::codedump_collector>();
    // Must exist before reset, whose wipeout calls into the handle table without a null test.
    kernel_handles_ = std::make_unique<kernel::object_ix>(this, kernel::handle_array_owner::kernel);
    reset();
}

kernel_system::~kernel_system() {
    // wipeout still uses the scheduler, the trace and the handle table, so they are released only
    // after it.
    wipeout();
    // Its timer event goes with it.
    sched_.reset();
    // These callbacks reach this kernel: a later kernel on the same timer
    // must register its own.
    if (timing_) {
        for (const char *name : {"TimerCallback", "ThreadWaitObjectTimeoutCallbackType"}) {
            const int type = timing_->get_register_event(name);
            if (type >= 0) {
                timing_->remove_event(type);
            }
        }
    }
    lib_mngr_.reset();
    btrace_.reset();
    kernel_handles_.reset();
}

void kernel_system::teardown_list(kernel::object_type type) {
    auto &lst = objects_[static_cast<int>(type)];
    // destroy runs on the whole list before anything is deleted, so an object can still reach its
    // neighbours while it shuts down.
    for (auto &obj : lst) {
        obj->destroy();
    }
    lst.clear();
}

void kernel_system::fence_host_callbacks() {
    // The flag goes up before the lock is taken: a callback already inside kern_lock is waited
    // for, and one that enters later finds the flag set. The lock itself is released on return,
    // while the flag stays up until wipeout ends.
    wiping_ = true;
    const std::lock_guard<std::mutex> guard(kern_lock);
}

void kernel_system::wipeout() {
    // Makes destroy return at once, so an object whose last count drops during teardown is not
    // erased from a list that is being walked.
    wiping_ = true;
    drop_snapshots();
    forget_boot_servers();
    // Released before its objects go; counts do not move while wiping out.
    kernel_handles_->reset();
    if (realtime_ipc_event_ >= 0 && timing_) {
        timing_->remove_event(realtime_ipc_event_);
        // Set to -1 so that a second wipeout does not remove the event again.
        realtime_ipc_event_ = -1;
    }
    using kernel::object_type;
    // Objects that threads wait on or own go while the threads still exist, since their
    // destructors may write to the waiters, as condvar's does.
    for (auto t : {object_type::session, object_type::server, object_type::timer, object_type::condvar,
                   object_type::mutex, object_type::sema, object_type::change_notifier, object_type::undertaker,
                   object_type::prop_ref, object_type::prop}) {
        teardown_list(t);
    }
    for (auto &msg : msgs_) {
        if (msg) {
            // Links to thread and session are cut and the count is set to 0, so the destructor
            // skips unref: the sessions were deleted above.
            msg->own_thr = nullptr;
            msg->msg_session = nullptr;
            msg->ref_count = 0;
            msg.reset();
        }
    }
    // Threads and processes are shut down here but stay listed until the chunks, libraries, code
    // segments and queues are gone, so pointers to them hold meanwhile.
    for (auto &obj : objects_[static_cast<int>(object_type::thread)]) {
        obj->destroy();
    }
    for (auto &obj : objects_[static_cast<int>(object_type::process)]) {
        obj->destroy();
    }
    for (auto t : {object_type::chunk, object_type::library, object_type::codeseg}) {
        teardown_list(t);
    }
    // Its lists ran through the code segments just deleted.
    if (codedump_collector_) {
        codedump_collector_->forget_all();
    }
    for (auto t : {object_type::msg_queue, object_type::logical_channel, object_type::logical_device}) {
        teardown_list(t);
    }
    objects_[static_cast<int>(object_type::thread)].clear();
    objects_[static_cast<int>(object_type::process)].clear();
    if (sched_) {
        sched_->forget_all();
    }
    if (btrace_) {
        btrace_->close_trace_session();
    }
    custom_code_chunk_ = nullptr;
    nanokern_pr_ = nullptr;
    if (cpu_) {
        cpu_->clear_instruction_cache();
    }
    // The ROM chunk went with the chunks; the host mapping, its place and the
    // image it came from go now, so a device without ROM has nothing in ROM.
    rom_chunk_ = nullptr;
    unmap_rom();
    rom_info_ = nullptr;
    // Every process went; what their objects still hold goes back.
    for (auto &[id, account] : host_memory_accounts_) {
        account->close();
    }
    host_memory_accounts_.clear();
    wiping_ = false;
}

void kernel_system::reset() {
    wipeout();
    // The old scheduler gives up its timer event before the new one registers.
    sched_.reset();
    sched_ = std::make_unique<kernel::thread_scheduler>(this, timing_, cpu_);
    btrace_ = std::make_unique<kernel::btrace>(this, io_);
    if (timing_) {
        // The event carries a thread id, not a pointer: if the thread is gone when it fires, the
        // lookup gives null and nothing happens.
        realtime_ipc_event_ = timing_->register_event("RealTimeIpc", [this](u64 uid, s32) {
            const std::lock_guard<std::mutex> guard(kern_lock);
            if (auto *thr = get_by_id<kernel::thread>(kernel::object_type::thread, uid)) {
                thr->signal_request(1);
            }
        });
    }
    forget_kernel_chunks();
    // The host clock is read only here; universal_time adds the timer's microseconds to it.
    base_time_ = host_utc_microseconds_since_0ad();
    utc_offset_ = host_utc_offset_seconds();
    cpu_hz_ = 434000000;
    // 0 makes inactivity_time start counting at its first call.
    last_activity_ = 0;
    if (cpu_) {
        cpu_->clear_instruction_cache();
    }
}

// True means that the object is gone, is on its way out or was null; false means that its type is
// not accepted or it is not in its list. While wiping out nothing is done, as the teardown deletes
// the object itself.
bool kernel_system::destroy(kernel::kernel_obj *obj) {
    if (!obj || wiping_) {
        return true;
    }
    const int type = static_cast<int>(obj->get_object_type());
    if (type < 0 || type >= kernel::object_type_count || type == 10) {
        return false;
    }
    auto &lst = objects_[type];
    auto finder = [obj](const std::unique_ptr<kernel::kernel_obj> &p) { return p.get() == obj; };
    if (std::find_if(lst.begin(), lst.end(), finder) == lst.end()) {
        return false;
    }
    // Destroying may drop the last count of the object itself (a process whose
    // last thread ends in its kill): the outer call finishes the job.
    if (std::find(destroying_.begin(), destroying_.end(), obj) != destroying_.end()) {
        return true;
    }
    destroying_.push_back(obj);
    obj->destroy();
    destroying_.erase(std::find(destroying_.begin(), destroying_.end(), obj));
    // Searched again, because destroy can add or remove entries and make an earlier iterator
    // useless.
    auto it = std::find_if(lst.begin(), lst.end(), finder);
    if (it != lst.end()) {
        // Taken out of the list before its entry is erased, so the list is whole again before the
        // object goes to retire_object.
        std::unique_ptr<kernel::kernel_obj> owned = std::move(*it);
        lst.erase(it);
        if (type == static_cast<int>(kernel::object_type::process)) {
            // Kept past the exit to refuse late requests; none can come now.
            const u64 id = owned->unique_id();
            if (const auto found = host_memory_accounts_.find(id); found != host_memory_accounts_.end()) {
                found->second->close();
                host_memory_accounts_.erase(found);
            }
            if (lib_mngr_) {
                lib_mngr_->forget_trampoline_hooks(id);
            }
        }
        retire_object(std::move(owned));
    }
    return true;
}

std::optional<find_result> kernel_system::find_object(const std::string &pattern, int start,
                                                       kernel::object_type type, bool use_full_name) {
    const int t = static_cast<int>(type);
    // Find handles keep the type in four bits: types 16 and up would come
    // back as another kind of object.
    if (t < 0 || t >= 16 || t >= kernel::object_type_count || t == 10) {
        return std::nullopt;
    }
    // Guests walk a list one call per object with the same pattern: keep the
    // last one compiled.
    thread_local std::string cached_pattern;
    thread_local std::unique_ptr<RE2> cached_regex;
    if (!cached_regex || cached_pattern != pattern) {
        // Compiled per host thread, so no lock is needed, and a changed pattern replaces the last
        // one.
        cached_regex = std::make_unique<RE2>(common::wildcard_to_regex_string(pattern, false));
        cached_pattern = pattern;
    }
    const RE2 &regex = *cached_regex;
    if (!regex.ok()) {
        return std::nullopt;
    }
    auto &lst = objects_[t];
    // A returned handle can be passed back as start. A match at index 4 of type 3 gives
    // 0x30000005, whose low 28 bits are 5, so the next search begins right after it; 0 begins at
    // the front.
    const std::size_t first = static_cast<u32>(start) & 0x0FFFFFFF;
    for (std::size_t i = first; i < lst.size(); ++i) {
        const std::string candidate = use_full_name ? lst[i]->full_name() : lst[i]->name();
        if (RE2::FullMatch(candidate, regex)) {
            find_result res;
            res.handle = static_cast<u32>((static_cast<u64>(t) << 28) | ((i + 1) & 0x0FFFFFFF));
            // The handle is only a position and holds while no earlier entry is erased; the id
            // stays with the object.
            res.object_uid = lst[i]->unique_id();
            res.object = lst[i].get();
            return res;
        }
    }
    return std::nullopt;
}

kernel::kernel_obj *kernel_system::get_object_from_find_handle(u32 find_handle) {
    const int type = static_cast<int>(find_handle >> 28);
    const bool served = type <= 8 || type == 12 || type == 14 || type == 15;
    if (!served) {
        return nullptr;
    }
    // Undoes the + 1 of find_object: 0x30000005 gives index 4. An index field of 0 wraps to
    // 0xFFFFFFFF and fails the size test.
    const u32 index = (find_handle & 0x0FFFFFFF) - 1;
    auto &lst = objects_[type];
    if (index >= lst.size()) {
        return nullptr;
    }
    return lst[index].get();
}

kernel::kernel_obj *kernel_system::get_by_name_and_type_raw(const std::string &name, kernel::object_type type,
                                                            bool ignore_case) {
    const int t = static_cast<int>(type);
    if (t < 0 || t >= kernel::object_type_count) {
        return nullptr;
    }
    for (auto &obj : objects_[t]) {
        const std::string full = obj->full_name();
        if (ignore_case ? common::compare_ignore_case(full.c_str(), name.c_str()) == 0 : full == name) {
            return obj.get();
        }
    }
    return nullptr;
}

kernel::kernel_obj *kernel_system::get_by_id_raw(kernel::object_type type, u64 uid) {
    const int t = static_cast<int>(type);
    if (t < 0 || t >= kernel::object_type_count) {
        return nullptr;
    }
    auto &lst = objects_[t];
    // The binary search needs the list in ascending id order, so new objects must go to the end
    // with an id above all those listed.
    auto it = std::lower_bound(lst.begin(), lst.end(), uid,
                               [](const std::unique_ptr<kernel::kernel_obj> &p, u64 id) { return p->unique_id() < id; });
    if (it == lst.end() || (*it)->unique_id() != uid) {
        return nullptr;
    }
    return it->get();
}

bool kernel_system::get_info(kernel::kernel_obj *obj, kernel::handle_info &info) {
    if (!obj) {
        return false;
    }
    kernel::thread *thr = crr_thread();
    kernel::process *pr = crr_process();
    info.num_open_in_current_thread = thr ? thr->thread_handles.count(obj) : 0;
    info.num_open_in_current_process = pr ? pr->process_handles.count(obj) : 0;
    info.num_threads = 0;
    info.num_processes = 0;
    // The casts below rely on list 0 holding threads and list 1 processes. These counts are of
    // tables that hold the object, not of handles, so two handles in one thread add 1.
    for (auto &t : objects_[0]) {
        if (static_cast<kernel::thread *>(t.get())->thread_handles.has(obj)) {
            ++info.num_threads;
        }
    }
    for (auto &p : objects_[1]) {
        if (static_cast<kernel::process *>(p.get())->process_handles.has(obj)) {
            ++info.num_processes;
        }
    }
    return true;
}

ipc_msg *kernel_system::create_msg(kernel::owner_type) {
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
        auto &slot = msgs_[i];
        // Messages are made on first use and then reused. An existing slot is free only if its
        // type is pool and its count is 0.
        if (!slot) {
            slot = std::make_unique<ipc_msg>(crr_thread());
        } else if (!(slot->type == ipc_message_type::pool && slot->ref_count == 0)) {
            continue;
        }
        slot->own_thr = crr_thread();
        // Ids start at 1, so slot 0 is message 1 and get_msg(0) gives null.
        slot->id = static_cast<u32>(i + 1);
        // A reused message still reads as free here; the caller must change its type or take a
        // reference before the next create_msg, which would hand it out again.
        return slot.get();
    }
    return nullptr;
}

ipc_msg *kernel_system::get_msg(int id) {
    if (id < 1 || id > 4096) {
        return nullptr;
    }
    return msgs_[id - 1].get();
}

// Puts an unreferenced message back in the pool; its memory stays for create_msg. With references
// left, nothing changes.
void kernel_system::free_msg(ipc_msg *msg) {
    if (msg && msg->ref_count == 0) {
        msg->type = ipc_message_type::pool;
        msg->ref_count = 0;
    }
}

void kernel_system::destroy_msg(ipc_msg *msg) {
    // The pointer is compared with the slot, so a message that is not the one stored under its id
    // is left alone.
    if (msg && msg->id >= 1 && msg->id <= 4096 && msgs_[msg->id - 1].get() == msg) {
        msgs_[msg->id - 1].reset();
    }
}

kernel::thread *kernel_system::crr_thread() { return sched_ ? sched_->current_thread() : nullptr; }
kernel::process *kernel_system::crr_process() { return sched_ ? sched_->current_process() : nullptr; }

kernel::kernel_obj *kernel_system::get_kernel_obj_raw(u32 handle, kernel::thread *thr) {
    // Bit 15 is masked out, so the two special handles match with or without it. They name the
    // running thread and process, whatever thr is.
    const u32 masked = handle & 0xFFFF7FFF;
    if (masked == kernel::current_thread_handle) {
        kernel::thread *crr = crr_thread();
        return crr ? get_by_id_raw(kernel::object_type::thread, crr->unique_id()) : nullptr;
    }
    if (masked == kernel::current_process_handle) {
        kernel::process *crr = crr_process();
        return crr ? get_by_id_raw(kernel::object_type::process, crr->unique_id()) : nullptr;
    }
    const auto info = kernel::inspect_handle(handle);
    if (info.kernel_owned) {
        return kernel_handles_->get_object(handle);
    }
    if (!thr) {
        return nullptr;
    }
    if (info.thread_owned) {
        return thr->thread_handles.get_object(handle);
    }
    return thr->own_process ? thr->own_process->process_handles.get_object(handle) : nullptr;
}

int kernel_system::close(u32 handle) {
    // With bit 15 set a handle cannot be closed; no table is asked.
    if (handle & 0x8000) {
        return -1;
    }
    const auto info = kernel::inspect_handle(handle);
    if (info.kernel_owned) {
        return kernel_handles_->close(handle);
    }
    if (info.thread_owned) {
        kernel::thread *thr = crr_thread();
        return thr ? thr->thread_handles.close(handle) : -1;
    }
    kernel::process *pr = crr_process();
    return pr ? pr->process_handles.close(handle) : -1;
}

u32 kernel_system::open_handle(kernel::kernel_obj *obj, kernel::owner_type owner) {
    return open_handle_with_thread(crr_thread(), obj, owner);
}

u32 kernel_system::open_handle_with_thread(kernel::thread *thr, kernel::kernel_obj *obj, kernel::owner_type owner) {
    if (!obj) {
        return kernel::invalid_handle;
    }
    if (owner == kernel::owner_type::kernel) {
        // Kernel handles need no thread, and open_to is not called for them.
        return kernel_handles_->add_object(obj);
    }
    if (!thr || (owner != kernel::owner_type::process && owner != kernel::owner_type::thread)) {
        return kernel::invalid_handle;
    }
    kernel::object_ix *table = nullptr;
    if (owner == kernel::owner_type::thread) {
        table = &thr->thread_handles;
    } else if (thr->own_process) {
        table = &thr->own_process->process_handles;
    }
    if (!table) {
        return kernel::invalid_handle;
    }
    const u32 h = table->add_object(obj);
    // The object learns of the new user only once the table has accepted it; own_process may be
    // null for a thread-owned handle.
    if (h != kernel::invalid_handle) {
        obj->open_to(thr->own_process);
    }
    return h;
}

u32 kernel_system::open_handle_guest(kernel::kernel_obj *obj, kernel::owner_type owner) {
    // Guests may not place entries in the kernel's own table.
    if (owner == kernel::owner_type::kernel) {
        return kernel::invalid_handle;
    }
    return open_handle(obj, owner);
}

u32 kernel_system::mirror(kernel::thread *thr, u32 handle, kernel::owner_type owner) {
    // The handle is read in the running thread's tables, and the new one is opened in those of
    // thr, which may be another thread.
    kernel::kernel_obj *obj = get_kernel_obj_raw(handle, crr_thread());
    if (!obj) {
        return kernel::invalid_handle;
    }
    return open_handle_with_thread(thr, obj, owner);
}

u32 kernel_system::mirror_guest(kernel::thread *thr, u32 handle, kernel::owner_type owner) {
    if (owner == kernel::owner_type::kernel) {
        return kernel::invalid_handle;
    }
    return mirror(thr, handle, owner);
}

u32 kernel_system::mirror(kernel::kernel_obj *obj, kernel::owner_type owner) {
    return open_handle_with_thread(crr_thread(), obj, owner);
}

void kernel_system::reschedule() {
    // std::mutex is not recursive, so this must not be called with kern_lock held.
    const std::lock_guard<std::mutex> guard(kern_lock);
    sched_->reschedule();
}

void kernel_system::prepare_reschedule() {
    if (cpu_) {
        cpu_->stop();
    }
}

void kernel_system::unschedule_wakeup() { sched_->unschedule_wakeup(); }

void kernel_system::stop_cores_idling() {
    if (should_core_idle_when_inactive() && sched_) {
        sched_->stop_idling();
    }
}

void kernel_system::install_cpu_callbacks() {
    if (!cpu_) {
        return;
    }
    cpu_->system_call_handler = [this](u32 n) {
        if (kern_ver_ == 9 && n != 0xFF && is_address_in_rom(cpu_->get_pc())) {
            // Calls made from inside the ROM image come through a veneer whose
            // return lies in R12.
            const u32 r12 = cpu_->get_reg(12);
            // Bit 0x20 of the CPSR is the ARM Thumb state, and bit 0 of a return address asks for
            // it: 0x50001235 continues at 0x50001234 in Thumb state. The bit is cleared first so
            // that an even address returns to ARM state.
            u32 cpsr = cpu_->get_cpsr() & ~0x20u;
            if (r12 & 1) {
                cpsr |= 0x20;
            }
            cpu_->set_cpsr(cpsr);
            cpu_->set_pc(r12 & ~1u);
        }
        if (lib_mngr_) {
            lib_mngr_->call_svc(n);
        }
        if (is_first_generation() && n != 0xFF) {
            // Here the return is made after the call, so LR is read with whatever value the call
            // left in it.
            const u32 lr = cpu_->get_lr();
            u32 cpsr = cpu_->get_cpsr() & ~0x20u;
            if (lr & 1) {
                cpsr |= 0x20;
            }
            cpu_->set_cpsr(cpsr);
            cpu_->set_pc(lr & ~1u);
        }
    };
    cpu_->exception_handler = [this](arm::exception_type type, u32 data) {
        return cpu_exception_handler(cpu_, type, data);
    };
}

void kernel_system::set_epoc_version(epocver_value ver) {
    kern_ver_ = ver;
    // The old manager is destroyed before the new one is built, so the two do not overlap.
    lib_mngr_.reset();
    lib_mngr_ = std::make_unique<hle::lib_manager>(this, io_, mem_);
    install_cpu_callbacks();
}

u64 kernel_system::universal_time() {
    u64 t = base_time_ + (timing_ ? timing_->microseconds() : 0);
    if (is_first_generation()) {
        // Rounds down to steps of 1/64 second: 40000 loses 40000 % 15625 = 8750 and becomes 31250.
        t -= t % 15625;
    }
    return t;
}

// Widened before the product, as 7200 * 1000000 does not fit in 32 bits; a negative offset wraps
// in the unsigned sum and so subtracts.
u64 kernel_system::home_time() { return universal_time() + static_cast<s64>(utc_offset_) * 1000000; }

u64 kernel_system::inactivity_time() {
    const u64 now = timing_ ? timing_->microseconds() : 0;
    // 0 stands for not started: the first call sets the mark and returns 0. Later results are
    // whole seconds, so 2500000 microseconds give 2.
    if (last_activity_ == 0) {
        last_activity_ = now;
    }
    return (now - last_activity_) / 1000000;
}

void kernel_system::reset_inactivity_time() { last_activity_ = timing_ ? timing_->microseconds() : 0; }

namespace {
template <typename C, typename T>
std::size_t add_to(C &container, T cb) {
    return container.add(cb);
}

template <typename C, typename... A>
void call_all(C &container, A &&...args) {
    for (auto &cb : container) {
        if (cb) {
            // Passed as lvalues and not forwarded, since a callback that moved an argument away
            // would leave the next one without it.
            cb(args...);
        }
    }
}
} // namespace

// The returned id belongs to this event's own container and is good only for the matching
// unregister call, here and in the functions that follow.
std::size_t kernel_system::register_ipc_send_callback(ipc_send_callback cb) { return add_to(ipc_send_callbacks_, cb); }
std::size_t kernel_system::register_ipc_complete_callback(ipc_complete_callback cb) {
    return add_to(ipc_complete_callbacks_, cb);
}
std::size_t kernel_system::register_thread_kill_callback(thread_kill_callback cb) {
    return add_to(thread_kill_callbacks_, cb);
}
std::size_t kernel_system::register_breakpoint_hit_callback(breakpoint_hit_callback cb) {
    return add_to(breakpoint_callbacks_, cb);
}
std::size_t kernel_system::register_process_switch_callback(process_switch_callback cb) {
    return add_to(process_switch_callbacks_, cb);
}
std::size_t kernel_system::register_codeseg_loaded_callback(codeseg_loaded_callback cb) {
    return add_to(codeseg_loaded_callbacks_, cb);
}
std::size_t kernel_system::register_imb_range_callback(imb_range_callback cb) {
    return add_to(imb_range_callbacks_, cb);
}
std::size_t kernel_system::register_ldd_factory_request_callback(ldd_factory_request_callback cb) {
    return add_to(ldd_factory_callbacks_, cb);
}
std::size_t kernel_system::register_uid_process_change_callback(process_uid_type_change_callback cb) {
    return add_to(uid_change_callbacks_, cb);
}
std::size_t kernel_system::register_guomen_process_run_callback(guomen_process_run_callback cb) {
    return add_to(guomen_run_callbacks_, cb);
}
std::size_t kernel_system::register_process_exit_callback(process_exit_callback cb) {
    return add_to(process_exit_callbacks_, cb);
}

bool kernel_system::unregister_ipc_send_callback(std::size_t id) { return ipc_send_callbacks_.remove(id); }
bool kernel_system::unregister_ipc_complete_callback(std::size_t id) { return ipc_complete_callbacks_.remove(id); }
bool kernel_system::unregister_thread_kill_callback(std::size_t id) { return thread_kill_callbacks_.remove(id); }
bool kernel_system::unregister_breakpoint_hit_callback(std::size_t id) { return breakpoint_callbacks_.remove(id); }
bool kernel_system::unregister_process_switch_callback(std::size_t id) {
    return process_switch_callbacks_.remove(id);
}
bool kernel_system::unregister_codeseg_loaded_callback(std::size_t id) {
    return codeseg_loaded_callbacks_.remove(id);
}
bool kernel_system::unregister_imb_range_callback(std::size_t id) { return imb_range_callbacks_.remove(id); }
bool kernel_system::unregister_ldd_factory_request_callback(std::size_t id) {
    return ldd_factory_callbacks_.remove(id);
}
bool kernel_system::unregister_uid_of_process_change_callback(std::size_t id) {
    return uid_change_callbacks_.remove(id);
}
bool kernel_system::unregister_guomen_process_run_callback(std::size_t id) {
    return guomen_run_callbacks_.remove(id);
}
bool kernel_system::unregister_process_exit_callback(std::size_t id) { return process_exit_callbacks_.remove(id); }

// Remembers one callback id per key and hands back the one it replaces, with 0 meaning none. For a
// new key, storing 7 returns 0, then 9 returns 7, then 0 returns 9 and drops the key. It
// unregisters nothing; the caller can do that with the returned id.
std::size_t kernel_system::exchange_kept_callback(int key, std::size_t id) {
    if (id == 0) {
        const auto it = kept_callbacks_.find(key);
        if (it == kept_callbacks_.end()) {
            return 0;
        }
        const std::size_t before = it->second;
        kept_callbacks_.erase(it);
        return before;
    }
    return std::exchange(kept_callbacks_[key], id);
}

void kernel_system::call_ipc_send_callbacks(const std::string &server, int function, const ipc_arg &args,
                                            address status, kernel::thread *thr) {
    call_all(ipc_send_callbacks_, server, function, args, status, thr);
}
void kernel_system::call_ipc_complete_callbacks(ipc_msg *msg, int code) {
    call_all(ipc_complete_callbacks_, msg, code);
}
void kernel_system::call_thread_kill_callbacks(kernel::thread *thr, const std::string &category, int reason) {
    call_all(thread_kill_callbacks_, thr, category, reason);
}
void kernel_system::call_breakpoint_hit_callbacks(arm::core *core, kernel::thread *thr, u32 addr) {
    call_all(breakpoint_callbacks_, core, thr, addr);
}
void kernel_system::call_process_switch_callbacks(arm::core *core, kernel::process *old_p, kernel::process *new_p) {
    call_all(process_switch_callbacks_, core, old_p, new_p);
}
void kernel_system::run_codeseg_loaded_callback(const std::string &name, kernel::process *pr, kernel::codeseg *cs) {
    call_all(codeseg_loaded_callbacks_, name, pr, cs);
}
void kernel_system::run_imb_range_callback(kernel::process *pr, u32 addr, std::size_t size) {
    call_all(imb_range_callbacks_, pr, addr, size);
}
void kernel_system::run_uid_of_process_change_callback(kernel::process *pr, std::tuple<u32, u32, u32> old_uids) {
    call_all(uid_change_callbacks_, pr, old_uids);
}
void kernel_system::call_process_exit_callbacks(kernel::process *pr) {
    // Callbacks run before the account is closed, so they can still use it for the process.
    call_all(process_exit_callbacks_, pr);
    close_host_memory_account(pr);
}

std::shared_ptr<common::host_memory_account> kernel_system::host_memory_account(kernel::process *pr) {
    const u64 key = pr ? pr->unique_id() : 0;
    auto &account = host_memory_accounts_[key];
    // A closed account that is still listed is returned as it is, so an exited process does not
    // get a fresh one.
    if (!account) {
        account = host_memory_->open_account();
    }
    return account;
}

// What the process's objects still hold goes back; they may outlive it.
void kernel_system::close_host_memory_account(kernel::process *pr) {
    if (!pr) {
        return;
    }
    // A process that never charged has no account to close; a closed one
    // stays listed so that a late request of the process is refused.
    const auto found = host_memory_accounts_.find(pr->unique_id());
    if (found != host_memory_accounts_.end()) {
        found->second->close();
    }
}

// Every process given an id past `given` is gone by now, and its account
// and hooks went with its object: nothing keyed by such an id is left for a
// process that receives it again.
void kernel_system::rewind_uids(u64 given) { uid_counter_.store(given); }

ldd_factory_function kernel_system::suitable_ldd_instantiate_func(const char *name) {
    for (auto &cb : ldd_factory_callbacks_) {
        if (cb) {
            // The first callback that knows the name decides; the rest are not asked. Null means
            // that none did.
            if (auto fn = cb(name)) {
                return fn;
            }
        }
    }
    return nullptr;
}

bool kernel_system::handle_guomen_process_run(kernel::process *pr) {
    for (auto &cb : guomen_run_callbacks_) {
        // Stops at the first callback that takes the process; false lets run_once report that it
        // has not run.
        if (cb && cb(pr)) {
            return true;
        }
    }
    return false;
}

bool kernel_system::should_panic_be_blocked(kernel::thread *thr, const std::string &category, int reason) {
    // The list is matched on the process name too, so without a process nothing can be blocked.
    if (!thr || !thr->own_process) {
        return false;
    }
    return panic_list_.should_be_blocked(thr->own_process->raw_name(), thr->name(), category, reason);
}

void kernel_system::do_state(common::chunkyseri &seri) { seri.section("Kernel", 1, 1); }

} // namespace tavrin
