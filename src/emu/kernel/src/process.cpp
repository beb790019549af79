/*
 * Carries a guest process from creation to its end. Construction attaches a code segment and makes
 * the primary thread, which is then scheduled separately. Killing marks the exit first, so nested
 * calls return at once, then ends the threads, tells the waiters and gives back handles, chunks,
 * arguments and references. A process holds a reference on itself until killed, and each child
 * holds one on its parent. The guest memory helpers work through the process's address space id
 * and fail without one.
 */
#include <kernel/chunk.h>
#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/sync.h>

#include <bridge/guest_copy.h>
#include <config/app_settings.h>
#include <common/algorithm.h>
#include <common/log.h>
#include <common/sync.h>

#include <mem/chunk.h>
#include <mem/control.h>
#include <mem/mem.h>

#include <fmt/format.h>

#include <cstring>

namespace tavrin::kernel {

process::process(kernel_system *kern, memory_system *mem, const std::string &name, const std::u16string &exe_path,
                 const std::u16string &cmd_line, bool with_address_space)
    : kernel_obj(kern, name, nullptr, access_type::local_access), creation_name(obj_name), mem(mem),
      exe_path(exe_path), cmd_args(cmd_line), process_handles(kern, handle_array_owner::process) {
    obj_type = object_type::process;
    // The process's own reference, which the last step of kill gives back.
    increase_access_count();
    if (with_address_space) {
        mem::control_base *control = mem ? mem->get_control() : nullptr;
        if (control) {
            mm_impl_ = mem::make_new_mem_model_process(control, control->model_type());
            const int id = mm_impl_ ? mm_impl_->address_space_id() : -1;
            // With no id to be had, asid stays empty and creation_failed_ tells the creator. The
            // model process is dropped so that it isn't mistaken for a usable address space.
            if (id < 0) {
                LOG_ERROR(kernel, "No address space left for process {}", obj_name);
                mm_impl_.reset();
                creation_failed_ = true;
            } else {
                asid = id;
            }
        } else {
            asid = kern->allocate_address_space_id();
        }
    }
    generation = refresh_generation();
}

// One more than the highest generation among processes still referenced that share uid3 and name,
// regardless of case. If two such processes have 1 and 3, the result is 4; with none it is 1. The
// kernel process has 0.
s32 process::refresh_generation() const {
    if (flags & process_flag_kernel_process) {
        return 0;
    }
    s32 highest = 0;
    for (auto &obj : kern->list(object_type::process)) {
        auto *pr = static_cast<process *>(obj.get());
        if (pr->get_access_count() > 0 && pr->uid3 == uid3 &&
            common::compare_ignore_case(pr->obj_name.c_str(), obj_name.c_str()) == 0) {
            highest = std::max(highest, pr->generation);
        }
    }
    return highest + 1;
}

// Process "app" with uid3 0x10001234 and generation 2 reads "app[10001234]0002". The kernel
// process has no generation part.
std::string process::name() const {
    std::string out = fmt::format("{}[{:08x}]", obj_name, uid3);
    if (!(flags & process_flag_kernel_process)) {
        out += fmt::format("{:04x}", generation & 0xFFFF);
    }
    return out;
}

void process::rename(const std::string &new_name) {
    obj_name = new_name;
    generation = refresh_generation();
}

void process::set_uid_type(std::tuple<u32, u32, u32> uids) {
    const auto old = get_uid_type();
    std::tie(uid1, uid2, uid3) = uids;
    // Generation and settings both depend on uid3, so they are brought up to date before the
    // callbacks run and see the process.
    generation = refresh_generation();
    reload_compat_setting();
    kern->run_uid_of_process_change_callback(this, old);
    // By index: a callback may register another, which moves the slots.
    const std::tuple<u32, u32, u32> now = uids;
    for (std::size_t id = 1; id <= uid_type_change_callbacks_.size(); ++id) {
        // Copied, since the callback may move or remove the stored entry while it runs. Ids begin
        // at 1, which leaves 0 free to mean that registration was refused.
        process_uid_type_change_callback_elem elem = *uid_type_change_callbacks_.get(id);
        if (!is_process_uid_type_change_callback_elem_free(elem) && elem.second) {
            elem.second(elem.first, now);
        }
    }
}

std::size_t process::register_uid_type_change_callback(void *user_data, process_uid_type_change_fn callback) {
    if (!user_data || !callback) {
        return 0;
    }
    process_uid_type_change_callback_elem elem{user_data, std::move(callback)};
    return uid_type_change_callbacks_.add(elem);
}

bool process::unregister_uid_type_change_callback(std::size_t id) { return uid_type_change_callbacks_.remove(id); }

void process::reload_compat_setting() {
    config::app_settings *settings = kern->get_app_settings();
    const config::app_setting *setting = settings ? settings->get_setting(uid3) : nullptr;
    if (!setting) {
        // A uid without a setting of its own takes the defaults, not what an
        // earlier uid's gave.
        time_delay = 0;
        inherit_setting = true;
        return;
    }
    time_delay = setting->time_delay;
    inherit_setting = setting->should_child_inherit_setting;
}

namespace {
// The position in this list is the capability's bit number, so the order matters: bit 13, mask
// 0x2000, is NetworkServices.
const char *const capability_names[20] = {
    "TCB",           "CommDD",         "PowerMgmt",   "MultimediaDD", "ReadDeviceData", "WriteDeviceData", "DRM",
    "TrustedUI",     "ProtServ",       "DiskAdmin",   "NetworkControl", "AllFiles",     "SwEvent",
    "NetworkServices", "LocalServices", "ReadUserData", "WriteUserData", "Location",     "SurroundingsDD",
    "UserEnvironment"};
} // namespace

// Works once per process: with a code segment already set, or none given, it returns false and
// changes nothing. The uids are written directly, so the uid change callbacks don't run.
bool process::construct_with_codeseg(codeseg *cs, u32 stack_size, u32 heap_min, u32 heap_max,
                                     process_priority pri) {
    if (code_seg || !cs) {
        return false;
    }
    code_seg = cs;
    std::tie(uid1, uid2, uid3) = cs->get_uids();
    const bool attached = cs->attach(this, false);
    cs->unmark();
    // A false result from attach isn't enough to give up: if there is an attach record for this
    // process, the code is in place and construction goes on.
    if (!attached && !cs->get_attach_record(this)) {
        // Nothing of the image is in place: there is nothing to run.
        LOG_ERROR(kernel, "Unable to attach {} to process {}", cs->name(), obj_name);
        code_seg = nullptr;
        return false;
    }
    cs->attached_report(this);
    sec_info = cs->get_sec_info();
    priority = pri;
    if (!kern->is_first_generation()) {
        std::string caps;
        for (u32 i = 0; i < 20; ++i) {
            if (sec_info.caps & (u64{1} << i)) {
                caps += capability_names[i];
                caps += ' ';
            }
        }
        LOG_INFO(kernel, "Process {} capabilities: {}", obj_name, caps.empty() ? std::string("None") : caps);
    }
    exe_path = cs->get_full_path().text();
    cs->get_code_run_addr(this);
    create_prim_thread(cs->get_entry_point(this), stack_size, heap_min, heap_max, 0);
    // Needs the uid3 taken from the code segment above, as settings are looked up by it.
    reload_compat_setting();
    return true;
}

address process::get_entry_point_address() { return code_seg ? code_seg->get_entry_point(this) : 0; }

// Answering false makes logon put the request on the waiting list.
bool process::handle_rendezvous_request(notify_info &) { return false; }

void process::detach_attached_code() {
    while (codeseg_attached_info *rec = attached_code.front()) {
        // Unlinked before the detach, so the list gets shorter on each turn and the loop ends
        // whatever detach does with the record.
        rec->process_link.unlink();
        rec->parent_seg->detach(this, true);
    }
}

// Makes the thread but doesn't start it; run hands it to the scheduler. The lock made alongside is
// destroyed in kill.
thread *process::create_prim_thread(address entry, u32 stack_size, u32 heap_min, u32 heap_max,
                                    thread_priority pri) {
    primary_thread = kern->create<thread>(mem, kern->get_ntimer(), this, access_type::local_access, "Main", entry,
                                          stack_size, heap_min, heap_max, true, 0, 0, pri);
    primary_thread->flags = thread_flag_process_permanent;
    dll_lock = kern->create<mutex>(kern->get_ntimer(), this, "dllLockMutexProcess" + std::to_string(uid3), false,
                                   access_type::local_access);
    return primary_thread;
}

// The address space, and with it its id, goes with the process.
process::~process() = default;

void process::release_data_chunks() {
    chunk *dll = dll_static_chunk;
    // Cleared before the chunk is destroyed, so a nested call can't destroy it twice. While the
    // kernel is wiping out, the chunks are just forgotten here.
    dll_static_chunk = nullptr;
    if (dll && !kern->is_wiping_out()) {
        kern->destroy(dll);
    }
    // Records of code placed in ROM BSS chunks decommit there: they go first.
    detach_attached_code();
    auto bss = std::move(rom_bss_chunks);
    // A moved-from map has no guaranteed content, so it is emptied explicitly.
    rom_bss_chunks.clear();
    if (kern->is_wiping_out()) {
        return;
    }
    for (auto &[key, c] : bss) {
        kern->destroy(c);
    }
}

// Every bit asked for must be held: with caps 0x3, asking for 0x5 fails because bit 2 is missing.
// The first generation passes each check.
bool process::has(u64 caps) const {
    return kern->is_first_generation() || (sec_info.caps & caps) == caps;
}

std::optional<u32> process::read_dword_data_from(process *other, address addr) {
    mem::control_base *control = mem ? mem->get_control() : nullptr;
    // The right to look into another process belongs to the process this is called on: it must be
    // the kernel process or hold the TCB capability. The other process is not asked.
    if (!other || !control || !(flags & process_flag_kernel_process || has(epoc::cap_tcb))) {
        return std::nullopt;
    }
    const auto id_of = [](process *p) {
        // The kernel process, or one without an address space, is addressed as space 0.
        return p->has_address_space() && !(p->flags & process_flag_kernel_process) ? *p->asid : 0;
    };
    return control->read_dword_data_from(id_of(other), id_of(this), addr);
}

bool process::write_dword_data_to(process *other, address addr, u32 value) {
    mem::control_base *control = mem ? mem->get_control() : nullptr;
    if (!other || !control || !(flags & process_flag_kernel_process || has(epoc::cap_tcb))) {
        return false;
    }
    const auto id_of = [](process *p) {
        return p->has_address_space() && !(p->flags & process_flag_kernel_process) ? *p->asid : 0;
    };
    return control->write_dword_data_to(id_of(other), id_of(this), addr, value);
}

// Makes one chunk per process on first use and commits just the piece asked for, at the offset of
// addr from the chunk's base. The chunk may span 32 MB on the first generation and 128 MB on later
// ones. The caller's offset is written only on success.
chunk *process::get_dll_static_chunk(address addr, u32 size, u32 *offset) {
    if (!dll_static_chunk) {
        const u64 max = kern->is_first_generation() ? 0x2000000 : 0x8000000;
        dll_static_chunk = kern->create<chunk>(mem, this, "", 0, 0, max, prot::read_write, chunk_type::disconnected,
                                               chunk_access::dll_static_data, chunk_attrib::anonymous);
    }
    // A chunk that couldn't be backed with memory stays recorded, so later calls fail here without
    // creating another.
    if (!dll_static_chunk->model_chunk()) {
        return nullptr;
    }
    const u32 base = dll_static_chunk->base(this);
    if (addr < base) {
        LOG_ERROR(kernel, "Target address is invalid for DLL static");
        return nullptr;
    }
    const u32 off = addr - base;
    // Summed in 64 bits, so an offset near the top can't wrap round and pass. The bound is tested
    // before the commit is tried.
    if (u64{off} + size > dll_static_chunk->max_size() || !dll_static_chunk->commit(off, size)) {
        LOG_WARN(kernel, "Fail to commit DLL static data!");
        return nullptr;
    }
    if (offset) {
        *offset = off;
    }
    return dll_static_chunk;
}

chunk *process::get_rom_bss_chunk(address addr) {
    mem::control_base *control = mem ? mem->get_control() : nullptr;
    u32 start = 0;
    if (control && control->model_type() == mem::mem_model_type_multiple) {
        start = kern->is_first_generation() ? 0x80000000 : 0x38000000;
    } else if (control && control->model_type() == mem::mem_model_type_flexible) {
        start = 0x78000000;
    }
    // A memory model without a case above leaves start at 0, and then every address is refused.
    // Otherwise the window is 128 MB long from start.
    if (start == 0 || addr < start || addr >= start + 0x8000000u) {
        LOG_ERROR(kernel, "ROM BSS chunk has invalid address! (value=0x{:X})", addr);
        return nullptr;
    }
    // Chunks are shared by 1 MB sections: 0x38123456 has the key 0x38100000, and a second library
    // in that section gets the same chunk.
    const u32 key = addr & 0xFFF00000;
    if (auto it = rom_bss_chunks.find(key); it != rom_bss_chunks.end()) {
        return it->second;
    }
    chunk *c = kern->create<chunk>(mem, this, fmt::format("RomBssChunkSect{:X}For{}", key, unique_id()), 0, 0,
                                   0x100000, prot::read_write, chunk_type::disconnected, chunk_access::dll_static_data,
                                   chunk_attrib::none, 0, false, key);
    if (!c->model_chunk()) {
        // Not recorded, so the next call for this section tries again.
        kern->destroy(c);
        return nullptr;
    }
    rom_bss_chunks.emplace(key, c);
    return c;
}

// Killing first lets waiters and exit callbacks be served while the object is still whole.
void process::destroy() {
    if (!kern->is_wiping_out()) {
        kill(entity_exit_type::kill, u"Kill", 0);
    }
    kernel_obj::destroy();
}

bool process::run() {
    return primary_thread && kern->get_thread_scheduler()->schedule(primary_thread);
}

void process::kill(entity_exit_type type, const std::u16string &category, s32 reason) {
    if (exit_type != entity_exit_type::pending) {
        return;
    }
    exit_reason = reason;
    // Set before the threads end and the callbacks run, since either may lead back here, and the
    // test at the top then stops them. The reason must be in place as well, as the waiters are
    // completed with it.
    exit_type = type;
    exit_category = category;
    // Walks a copy, because a thread that ends may change the list. Threads that have already
    // ended keep their own exit type and reason.
    auto lst = threads;
    threads.clear();
    for (thread *thr : lst) {
        if (thr->exit_type == entity_exit_type::pending) {
            thr->kill(type, u"Domino", reason);
        }
    }
    if (!kern->is_wiping_out()) {
        kern->call_process_exit_callbacks(this);
        finish_logons();
        process_handles.reset();
    }
    auto kids = std::move(children);
    children.clear();
    for (process *child : kids) {
        // Children live on without a parent. Each one took a reference on this process in
        // add_child_process, so one is given back for each child let go.
        if (child->parent == this) {
            child->parent = nullptr;
            decrease_access_count();
        }
    }
    if (parent) {
        std::erase(parent->children, this);
        process *p = parent;
        // The link is cleared before the reference goes, as the parent may not outlive it.
        parent = nullptr;
        p->decrease_access_count();
    }
    if (dll_lock) {
        mutex *lock = dll_lock;
        dll_lock = nullptr;
        kern->destroy(lock);
    }
    release_data_chunks();
    for (auto &arg : args) {
        if (arg.obj) {
            // The slot is emptied before the release, so nothing reached from there finds a
            // pointer to an object that may be gone.
            kernel_obj *o = arg.obj;
            arg = pass_arg{};
            o->decrease_access_count();
        }
    }
    if (!kern->is_wiping_out()) {
        // The reference taken in the constructor. It has to go last, as it may be the only one
        // still keeping the process alive.
        decrease_access_count();
    }
}

// A slot can be filled once and stays taken until its handle is fetched or the process is killed.
// A refused call leaves the slot as it was.
bool process::set_arg_slot(u8 slot, const u8 *data, std::size_t size, bool is_handle) {
    if (slot >= 16 || args[slot].used) {
        return false;
    }
    kernel_obj *obj = nullptr;
    if (is_handle) {
        if (size < 4) {
            return false;
        }
        u32 handle = 0;
        std::memcpy(&handle, data, 4);
        // The handle is resolved as the current thread sees it, and the object itself is stored,
        // since the number would mean nothing in the new process's table.
        obj = kern->get_kernel_obj_raw(handle, kern->crr_thread());
        // A handle that names no object is refused.
        if (!obj) {
            return false;
        }
        obj->increase_access_count();
    }
    args[slot].used = true;
    args[slot].obj = obj;
    args[slot].data.assign(data, data + size);
    return true;
}

// An unused slot in range comes back as an argument with used false; no value at all means the
// number was out of range. The copy holds no reference on its object.
std::optional<pass_arg> process::get_arg_slot(u8 slot) const {
    if (slot >= 16) {
        return std::nullopt;
    }
    return args[slot];
}

std::optional<u32> process::get_handle_from_arg_slot(u8 slot, object_type type, owner_type owner) {
    // kill clears the parent link of its children, so this also fails once the parent has ended.
    if (!parent) {
        LOG_ERROR(kernel, "This process is a wild child, can't get handle from environment argument!");
        return std::nullopt;
    }
    if (slot >= 16 || !args[slot].used || !args[slot].obj) {
        return std::nullopt;
    }
    kernel_obj *obj = args[slot].obj;
    if (obj->get_object_type() != type) {
        LOG_ERROR(kernel, "Handle points to object with wrong requested type! (objtype={}, requested={})",
                  static_cast<int>(obj->get_object_type()), static_cast<int>(type));
        return std::nullopt;
    }
    // The new handle is made before the slot's reference is given back, so the object is held
    // throughout. The slot is then empty and a second fetch fails. After a wrong type it stays
    // filled, and a call with the right one still works.
    const u32 h = kern->mirror(obj, owner);
    args[slot] = pass_arg{};
    obj->decrease_access_count();
    return h;
}

// The guest can't ask for a handle in the kernel's table.
std::optional<u32> process::get_handle_from_arg_slot_guest(u8 slot, object_type type, owner_type owner) {
    if (owner == owner_type::kernel) {
        return std::nullopt;
    }
    return get_handle_from_arg_slot(slot, type, owner);
}

void *process::get_ptr_on_addr_space(address addr) {
    if (!mem || !asid) {
        return nullptr;
    }
    return mem->get_real_pointer(addr, *asid);
}

void process::refresh_space_view() {
    view_mem_ = mem;
    has_view_ = mem && asid && mem->get_space_view(*asid, view_);
}

namespace {

// The host bytes of the guest word at addr, through `host_of` (a guest
// address to its host byte, or null). Its two ends nearly always lie in one
// run of host memory: two look-ups then. Otherwise byte by byte, so a word
// across a page edge is checked on both pages.
template <typename Lookup>
bool word_bytes(address addr, u8 *(&ptrs)[4], Lookup &&host_of) {
    // Refuses a word that would run past the top of the address space: 0xFFFFFFFC is the last
    // address allowed.
    if (u64{addr} + 4 > (u64{1} << 32)) {
        return false;
    }
    u8 *const first = host_of(addr);
    // Four bytes touch two pages at most, so if both ends lie three bytes apart on the host, the
    // two between them are in place too.
    if (first && host_of(addr + 3) == first + 3) {
        for (u32 i = 0; i < 4; ++i) {
            ptrs[i] = first + i;
        }
        return true;
    }
    for (u32 i = 0; i < 4; ++i) {
        ptrs[i] = host_of(addr + i);
        if (!ptrs[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool process::read_u32(address addr, u32 &value) {
    if (!mem || !asid || addr == 0) {
        return false;
    }
    u8 *ptrs[4];
    const s32 space = *asid;
    if (!word_bytes(addr, ptrs, [&](address a) { return static_cast<u8 *>(mem->get_real_pointer(a, space)); })) {
        return false;
    }
    // The guest may be polling the word from its own thread.
    if (ptrs[3] == ptrs[0] + 3 && common::load_shared_word(ptrs[0], value)) {
        return true;
    }
    // Put together with the lowest address as the lowest byte: 78 56 34 12 reads as 0x12345678.
    // Used when the word isn't in one run or the shared load declined it.
    value = 0;
    for (u32 i = 0; i < 4; ++i) {
        value |= static_cast<u32>(*ptrs[i]) << (8 * i);
    }
    return true;
}

bool process::write_u32(address addr, u32 value) {
    if (!mem || !asid || addr == 0) {
        return false;
    }
    // Only where the guest itself may write: not its code, its constant
    // data (read-only on the host as well) or the ROM.
    hle::detail::translator translate(this, hle::guest_access::write);
    u8 *ptrs[4];
    if (!word_bytes(addr, ptrs, [&](address a) { return translate.at(a); })) {
        return false;
    }
    if (ptrs[3] == ptrs[0] + 3 && common::store_shared_word(ptrs[0], value)) {
        return true;
    }
    // By now all four bytes have been found writable, so a word across a page edge is not left
    // half written because its second page is refused.
    for (u32 i = 0; i < 4; ++i) {
        *ptrs[i] = static_cast<u8>(value >> (8 * i));
    }
    return true;
}

void process::finish_logons() {
    kern->boot_server_settled(this);
    // Both lists are taken out before the first completion, so a request added meanwhile can't
    // disturb the loops.
    auto logons = std::move(logon_requests);
    auto rends = std::move(rendezvous_requests);
    logon_requests.clear();
    rendezvous_requests.clear();
    // A requester that is gone is skipped by the completion.
    for (auto &n : logons) {
        n.complete(exit_reason);
    }
    for (auto &n : rends) {
        n.complete(exit_reason);
    }
    // A copy of each, by index: a callback may add others (to a child) or
    // drop its own.
    for (std::size_t id = 1; id <= exit_callbacks_.size(); ++id) {
        const process_exit_fn callback = *exit_callbacks_.get(id);
        if (callback) {
            callback(this);
        }
    }
}

std::size_t process::logon(process_exit_fn callback) {
    if (!callback) {
        return 0;
    }
    return exit_callbacks_.add(callback);
}

bool process::logon_cancel(std::size_t id) { return exit_callbacks_.remove(id); }

void process::logon(address status, bool rendezvous) {
    thread *caller = kern->crr_thread();
    // With no threads left the process won't end again, so the request completes at once with the
    // stored reason instead of waiting for good.
    if (thread_count == 0) {
        notify_info info{status, caller, 0};
        info.complete(exit_reason);
        return;
    }
    notify_info info{status, caller, 0};
    if (rendezvous) {
        if (!handle_rendezvous_request(info)) {
            rendezvous_requests.push_back(info);
        }
        return;
    }
    logon_requests.push_back(info);
}

bool process::logon_cancel(address status, bool rendezvous) {
    auto &lst = rendezvous ? rendezvous_requests : logon_requests;
    // Only the caller's own request goes: a thread of another process may
    // wait with a status word at the same address.
    const thread *caller = kern->crr_thread();
    auto it = std::find_if(lst.begin(), lst.end(), [status, caller](const notify_info &n) {
        // When no thread is current, the status address alone decides.
        return n.sts == status && (!caller || n.requester.refers_to(caller));
    });
    if (it == lst.end()) {
        return false;
    }
    // Copied because the erase destroys the entry. The request is still completed, with -3, so its
    // thread isn't left waiting.
    notify_info info = *it;
    lst.erase(it);
    info.complete(-3);
    return true;
}

void process::rendezvous(s32 reason) {
    // Kept in the field that later completions read, until kill overwrites it. Logon requests are
    // left waiting, as the process hasn't ended.
    exit_reason = reason;
    auto lst = std::move(rendezvous_requests);
    rendezvous_requests.clear();
    for (auto &n : lst) {
        const thread *to = n.requester.resolve();
        LOG_TRACE(kernel, "Rendezvous to: {}", to ? to->name() : std::string("(none)"));
        n.complete(reason);
    }
    kern->boot_server_settled(this);
}

// The reference keeps the parent object alive for as long as the child points to it. It goes back
// when either of the two is killed or the child is detached.
void process::add_child_process(process *child) {
    children.push_back(child);
    child->parent = this;
    increase_access_count();
}

bool process::has_child_process(process *child) const {
    return std::find(children.begin(), children.end(), child) != children.end();
}

void process::detatch_from_parent() {
    if (parent) {
        std::erase(parent->children, this);
        process *p = parent;
        parent = nullptr;
        p->decrease_access_count();
    }
}

// Climbs as long as the parent passes its settings on. The parent's flag decides, not the child's:
// under a parent with inherit_setting false, the child is its own answer.
process *process::get_final_setting_process() {
    process *p = this;
    while (p->parent && p->parent->inherit_setting) {
        p = p->parent;
    }
    return p;
}

// Saving and loading run the same calls, so the order here is the layout of the record. Exit
// callbacks, uid change callbacks and the address space id are not part of it.
void process::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(uid1, uid2, uid3);
    archive.visit(creation_name);
    archive(dll_static_chunk);
    archive.visit(args);
    archive.visit(exe_path);
    archive.visit(cmd_args);
    archive(flags, priority, exit_reason, exit_type);
    archive.visit(exit_category);
    archive.visit(logon_requests);
    archive.visit(rendezvous_requests);
    archive(thread_count, dll_lock, sec_info);
    archive.visit(rom_bss_chunks);
    archive.visit(threads);
    archive(code_seg, attached_code.head.prev, attached_code.head.next);
    archive.visit(children);
    archive(parent, time_delay, tick_count_mask, inherit_setting, generation, primary_thread);
    process_handles.snapshot_state(archive);
}

void process::snapshot_shape(std::vector<u64> &shape) {
    shape.push_back(static_cast<u64>(exit_type));
    shape.push_back(has_address_space() ? 1 : 0);
}

bool process::satisfy(const epoc::security_policy &policy, epoc::security_info *missing) const {
    if (kern->is_first_generation()) {
        return true;
    }
    epoc::security_info scratch;
    // A caller that doesn't care what is missing may pass null; the check then writes its findings
    // to a local that is thrown away.
    return policy.check(sec_info, missing ? *missing : scratch);
}

} // namespace tavrin::kernel
