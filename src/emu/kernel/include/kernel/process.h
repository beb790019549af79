#pragma once

#include <kernel/codeseg_link.h>
#include <kernel/kernel_obj.h>
#include <kernel/object_ix.h>
#include <kernel/thread.h>

#include <common/container.h>
#include <system/epoc/security.h>

#include <mem/page.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace tavrin::mem {
class mem_model_process;
}

namespace tavrin::epoc {
// The debug capability: TCB stands for it.
constexpr u64 cap_tcb = u64{1} << 0;
} // namespace tavrin::epoc

namespace tavrin::kernel {

class chunk;
class mutex;
class codeseg;
struct codeseg_attached_info;

struct pass_arg {
    bool used = false;
    kernel_obj *obj = nullptr;
    std::vector<u8> data;
};

constexpr u32 process_flag_kernel_process = 1;

// Told the new UID triple when the process's UIDs change; the user data
// given at registration comes first.
using process_uid_type_change_fn = std::function<void(void *, const std::tuple<u32, u32, u32> &)>;
using process_uid_type_change_callback_elem = std::pair<void *, process_uid_type_change_fn>;
// Told the process when it ends, after its logons are completed.
using process_exit_fn = std::function<void(process *)>;

inline bool is_process_uid_type_change_callback_elem_free(process_uid_type_change_callback_elem &elem) {
    return elem.first == nullptr;
}
inline void make_process_uid_type_change_callback_elem_free(process_uid_type_change_callback_elem &elem) {
    elem.first = nullptr;
    elem.second = nullptr;
}

// A guest process. Over a memory model it owns its address space there; over
// a plain memory view an id stands in for one.
class process : public kernel_obj {
    std::unique_ptr<mem::mem_model_process> mm_impl_;
    bool creation_failed_ = false;
    memory_system *view_mem_ = nullptr;
    mem::space_view view_;
    bool has_view_ = false;

    // Host callbacks: no guest sees them, and a snapshot leaves them alone.
    common::identity_container<process_uid_type_change_callback_elem> uid_type_change_callbacks_{
        is_process_uid_type_change_callback_elem_free, make_process_uid_type_change_callback_elem_free};
    common::identity_container<process_exit_fn> exit_callbacks_;

    void release_data_chunks();
    void detach_attached_code();
    void refresh_space_view();

public:
    u32 uid1 = 0, uid2 = 0, uid3 = 0;
    std::string creation_name;
    memory_system *mem;
    std::array<pass_arg, 16> args{};
    std::u16string exe_path;
    std::u16string cmd_args;
    object_ix process_handles;
    u32 flags = 0;
    process_priority priority = 350;
    s32 exit_reason = 0;
    entity_exit_type exit_type = entity_exit_type::pending;
    std::u16string exit_category = u"None";
    std::vector<notify_info> logon_requests;
    std::vector<notify_info> rendezvous_requests;
    u32 thread_count = 0;
    mutex *dll_lock = nullptr;
    std::vector<thread *> threads;
    std::vector<process *> children;
    process *parent = nullptr;
    u32 time_delay = 0;
    u32 tick_count_mask = 0xFFFFFFFF;
    bool inherit_setting = true;
    s32 generation = 0;
    thread *primary_thread = nullptr;
    std::optional<s32> asid;
    chunk *dll_static_chunk = nullptr;
    // ROM BSS chunks by the megabyte they serve.
    std::map<u32, chunk *> rom_bss_chunks;
    epoc::security_info sec_info;
    // The primary code segment (not owned) and the attach records of every
    // code segment placed in this process, newest first.
    codeseg *code_seg = nullptr;
    queue_head<codeseg_attached_info> attached_code;

    process(kernel_system *kern, memory_system *mem, const std::string &name, const std::u16string &exe_path,
            const std::u16string &cmd_line, bool with_address_space = true);

    ~process() override;
    void destroy() override;
    std::string name() const override;
    void rename(const std::string &new_name) override;
    void snapshot_state(state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &shape) override;
    // False: the request is queued until the process rendezvous.
    virtual bool handle_rendezvous_request(notify_info &request);
    virtual bool run();
    virtual void kill(entity_exit_type type, const std::u16string &category, s32 reason);

    std::string raw_name() const { return obj_name; }
    s32 refresh_generation() const;
    std::tuple<u32, u32, u32> get_uid_type() const { return {uid1, uid2, uid3}; }
    void set_uid_type(std::tuple<u32, u32, u32> uids);
    // The id (from 1) of the callback; the user data must not be null.
    std::size_t register_uid_type_change_callback(void *user_data, process_uid_type_change_fn callback);
    bool unregister_uid_type_change_callback(std::size_t id);
    // The time delay and the inheritance of settings from the application
    // settings of uid3; without any, no delay.
    void reload_compat_setting();
    // Attaches the primary code segment and makes the primary thread; false
    // when the process has one already or the attach failed.
    bool construct_with_codeseg(codeseg *cs, u32 stack_size, u32 heap_min, u32 heap_max, process_priority pri);
    codeseg *get_codeseg() const { return code_seg; }
    address get_entry_point_address();
    thread *create_prim_thread(address entry, u32 stack_size, u32 heap_min, u32 heap_max, thread_priority pri);

    bool set_arg_slot(u8 slot, const u8 *data, std::size_t size, bool is_handle);
    std::optional<pass_arg> get_arg_slot(u8 slot) const;
    std::optional<u32> get_handle_from_arg_slot(u8 slot, object_type type, owner_type owner);
    // Guest-fed form: the kernel's table is refused.
    std::optional<u32> get_handle_from_arg_slot_guest(u8 slot, object_type type, owner_type owner);

    kernel_obj *get_object(u32 handle) { return process_handles.get_object(handle); }
    int close_handle(u32 handle) { return process_handles.close(handle); }

    // Guest memory of this process; null when the address does not map.
    void *get_ptr_on_addr_space(address addr);
    // The page directories behind get_ptr_on_addr_space, for copies that
    // translate page by page; null over a memory view without them. Taken
    // once per memory view: the address space is the process's for its life.
    const mem::space_view *space_view() {
        if (view_mem_ != mem) {
            refresh_space_view();
        }
        return has_view_ ? &view_ : nullptr;
    }
    bool read_u32(address addr, u32 &value);
    bool write_u32(address addr, u32 value);
    bool has_address_space() const { return asid.has_value(); }
    // The memory model's process; null over a plain memory view.
    mem::mem_model_process *address_space() { return mm_impl_.get(); }
    // True when no address space was left for it: spawning refuses it.
    bool creation_failed() const { return creation_failed_; }

    // Another process's words, for the debug executive call: served only to
    // the kernel's own process or to a holder of TCB.
    std::optional<u32> read_dword_data_from(process *other, address addr);
    bool write_dword_data_to(process *other, address addr, u32 value);
    // Null when the address lies below the chunk or the commit failed.
    chunk *get_dll_static_chunk(address addr, u32 size, u32 *offset = nullptr);
    chunk *get_rom_bss_chunk(address addr);

    const epoc::security_info &get_sec_info() const { return sec_info; }
    // Always true on the first generation; else the policy's check, with what
    // is lacking written to `missing` when one is given.
    bool satisfy(const epoc::security_policy &policy, epoc::security_info *missing = nullptr) const;
    // True when every capability bit given is held (always on the first generation).
    bool has(u64 caps) const;

    void finish_logons();
    void logon(address status, bool rendezvous);
    bool logon_cancel(address status, bool rendezvous);
    // A host callback run when the process ends; its id (from 1) frees it.
    std::size_t logon(process_exit_fn callback);
    bool logon_cancel(std::size_t id);
    void rendezvous(s32 reason);
    void add_child_process(process *child);
    bool has_child_process(process *child) const;
    void detatch_from_parent();
    process *get_final_setting_process();
    u32 get_time_delay() { return get_final_setting_process()->time_delay; }
    void set_time_delay(u32 d) { time_delay = d; }
};

} // namespace tavrin::kernel
