#pragma once

#include <common/container.h>
#include <common/host_memory_ledger.h>
#include <common/path.h>
#include <common/types.h>
#include <config/config.h>
#include <config/panic_blacklist.h>
#include <cpu/arm.h>
#include <kernel/ipc.h>
#include <kernel/kernel_obj.h>
#include <kernel/neighbours.h>
#include <kernel/object_ix.h>
#include <kernel/types.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace tavrin {

class host_path;
class memory_system;
class io_system;
class disasm;

namespace arm {
class arm_analyser;
}

namespace hle {
class lib_manager;
}

namespace kernel {
class thread;
class process;
class chunk;
class codeseg;
class thread_scheduler;
class btrace;
class codedump_collector;
struct snapshot;
class image_cache;
enum class snapshot_error : int;
} // namespace kernel

namespace ldd {
class factory;
}

namespace config {
class app_settings;
}

namespace loader {
struct rom;
}

class system;

using epocver_value = int;

struct find_result {
    u32 handle = 0;
    u64 object_uid = 0;
    kernel::kernel_obj *object = nullptr;
};

namespace kernel {
struct handle_info {
    u32 num_open_in_current_thread = 0;
    u32 num_open_in_current_process = 0;
    u32 num_threads = 0;
    u32 num_processes = 0;
};
} // namespace kernel

using ipc_send_callback = std::function<void(const std::string &, int, const ipc_arg &, address, kernel::thread *)>;
using ipc_complete_callback = std::function<void(ipc_msg *, int)>;
using thread_kill_callback = std::function<void(kernel::thread *, const std::string &, int)>;
using breakpoint_hit_callback = std::function<void(arm::core *, kernel::thread *, u32)>;
using process_switch_callback = std::function<void(arm::core *, kernel::process *, kernel::process *)>;
using codeseg_loaded_callback = std::function<void(const std::string &, kernel::process *, kernel::codeseg *)>;
using imb_range_callback = std::function<void(kernel::process *, u32, std::size_t)>;
using ldd_factory_function = std::unique_ptr<ldd::factory> (*)(system *);
using ldd_factory_request_callback = std::function<ldd_factory_function(const char *)>;
using process_uid_type_change_callback = std::function<void(kernel::process *, std::tuple<u32, u32, u32>)>;
using guomen_process_run_callback = std::function<bool(kernel::process *)>;
using process_exit_callback = std::function<void(kernel::process *)>;

// A handler for one unpredictable instruction; true: advance the PC past it.
using unpredictable_handler = std::function<bool(arm::core *)>;

class kernel_system {
    std::array<std::vector<std::unique_ptr<kernel::kernel_obj>>, kernel::object_type_count> objects_;
    mutable std::atomic<u64> uid_counter_{0};
    // Read without the kernel lock by host threads (audio, timing, sensors).
    std::atomic<bool> wiping_{false};
    std::vector<kernel::kernel_obj *> destroying_;
    std::array<std::unique_ptr<ipc_msg>, 4096> msgs_;
    std::unique_ptr<kernel::object_ix> kernel_handles_;

    ntimer *timing_;
    arm::core *cpu_;
    memory_system *mem_ = nullptr;
    const config::state *settings_;
    // Borrowed from the front end; null when no per-application settings are
    // kept. Read on the OS thread only.
    config::app_settings *app_settings_;
    // Read once, when the kernel is built.
    config::panic_blacklist panic_list_;
    std::unique_ptr<kernel::thread_scheduler> sched_;

    epocver_value kern_ver_ = 12;
    int language_ = 1;
    u64 base_time_ = 0;
    s32 utc_offset_ = 0;
    u32 cpu_hz_ = 434000000;
    u64 last_activity_ = 0;
    int realtime_ipc_event_ = -1;
    s32 next_asid_ = 1;

    system *sys_ = nullptr;
    io_system *io_ = nullptr;
    disasm *disasm_ = nullptr;
    std::unique_ptr<hle::lib_manager> lib_mngr_;
    std::unique_ptr<kernel::btrace> btrace_;
    std::unique_ptr<kernel::codedump_collector> codedump_collector_;
    kernel::neighbour_services neighbours_;

    // CPU exceptions: the analyser made on first need and the handlers of
    // unpredictable instructions, by instruction word.
    std::unique_ptr<arm::arm_analyser> analyser_;
    std::map<u32, unpredictable_handler> unpredictable_handlers_;
    kernel::chunk *custom_code_chunk_ = nullptr;
    u32 custom_code_offset_ = 0;

    // Boot servers: the one whose readiness is awaited, the starts queued
    // behind it and the processes that run once none is pending.
    u64 pending_boot_server_ = 0;
    std::vector<std::pair<guest_path, bool>> boot_server_queue_;
    std::vector<u64> run_after_boot_list_;
    kernel::process *nanokern_pr_ = nullptr;

    // Snapshots: the generation, weak references to the live ones and the
    // objects the guest destroyed that a live snapshot may bring back.
    u32 snapshot_generation_ = 0;
    std::vector<std::weak_ptr<kernel::snapshot>> snapshots_;
    std::vector<std::unique_ptr<kernel::kernel_obj>> retired_objects_;
    // The buffers of the snapshot released last, for the next capture.
    std::shared_ptr<kernel::image_cache> image_cache_;
    // The size of the last capture's field bytes: the next one takes that
    // room at once rather than copying what it holds at each growth.
    std::size_t last_archive_bytes_ = 0;

    // The ROM's host mapping (length 0: a mapped file) and the chunks the
    // kernel makes for itself; the chunks go with a wipe-out.
    void *rom_map_ = nullptr;
    std::size_t rom_map_size_ = 0;
    address rom_base_ = 0;
    u64 rom_size_ = 0;
    kernel::chunk *rom_chunk_ = nullptr;
    // The loaded ROM's header and directory tree (not owned).
    const loader::rom *rom_info_ = nullptr;
    kernel::chunk *global_data_chunk_ = nullptr;
    kernel::chunk *static_data_chunk_ = nullptr;
    u64 static_data_fill_ = 0;
    kernel::chunk *dll_global_chunk_ = nullptr;
    u32 dll_global_fill_ = 0;
    std::map<u32, std::pair<u32, u32>> dll_global_map_;

    void forget_kernel_chunks();
    address put_static_data(const void *data, std::size_t size, u64 advance);

    common::identity_container<ipc_send_callback> ipc_send_callbacks_;
    common::identity_container<ipc_complete_callback> ipc_complete_callbacks_;
    common::identity_container<thread_kill_callback> thread_kill_callbacks_;
    common::identity_container<breakpoint_hit_callback> breakpoint_callbacks_;
    common::identity_container<process_switch_callback> process_switch_callbacks_;
    common::identity_container<codeseg_loaded_callback> codeseg_loaded_callbacks_;
    common::identity_container<imb_range_callback> imb_range_callbacks_;
    common::identity_container<ldd_factory_request_callback> ldd_factory_callbacks_;
    common::identity_container<process_uid_type_change_callback> uid_change_callbacks_;
    common::identity_container<guomen_process_run_callback> guomen_run_callbacks_;
    common::identity_container<process_exit_callback> process_exit_callbacks_;
    // Callback ids later layers keep from one reset to the next; see
    // exchange_kept_callback. OS thread, under the system mutex.
    std::unordered_map<int, std::size_t> kept_callbacks_;

    // The host memory guest requests hold: the system's total and one
    // account per process, closed at the process's exit and forgotten when
    // the process object goes (ids come again after a rewind).
    std::unique_ptr<common::host_memory_ledger> host_memory_;
    std::unordered_map<u64, std::shared_ptr<common::host_memory_account>> host_memory_accounts_;
    void close_host_memory_account(kernel::process *pr);

    void teardown_list(kernel::object_type type);
    void install_cpu_callbacks();

public:
    std::mutex kern_lock;

    kernel_system(ntimer *timing, arm::core *cpu, const config::state *settings,
                  config::app_settings *app_settings = nullptr);
    kernel_system(system *sys, ntimer *timing, io_system *io, const config::state *settings,
                  arm::core *cpu, disasm *dis, config::app_settings *app_settings = nullptr);
    ~kernel_system();

    kernel_system(const kernel_system &) = delete;
    kernel_system &operator=(const kernel_system &) = delete;

    void reset();
    void wipeout();
    bool is_wiping_out() const { return wiping_.load(); }
    // Before a wipe-out: marks the kernel as wiping out, then waits for a host
    // callback that holds the kernel lock to finish, so that every later one
    // sees the mark. Not with the kernel lock held.
    void fence_host_callbacks();

    // Object model.
    template <typename T, typename... Args>
    T *create(Args &&...args) {
        auto obj = std::make_unique<T>(this, std::forward<Args>(args)...);
        T *raw = obj.get();
        objects_[static_cast<int>(raw->get_object_type())].push_back(std::move(obj));
        return raw;
    }
    // Files an object made elsewhere (a logical device or channel from a
    // provider) under the list of its type, which then owns it.
    template <typename T>
    T *adopt(std::unique_ptr<T> obj) {
        T *raw = obj.get();
        objects_[static_cast<int>(raw->get_object_type())].push_back(std::move(obj));
        return raw;
    }

    u64 next_uid() const { return uid_counter_.fetch_add(1) + 1; }
    // The ids given so far, and a way back to such a count once every object
    // given a later id is gone (after a device reset, or a snapshot loaded
    // while no other is held), so that what runs again gets the same ids.
    u64 uids_given() const { return uid_counter_.load(); }
    void rewind_uids(u64 given);
    bool destroy(kernel::kernel_obj *obj);
    std::optional<find_result> find_object(const std::string &pattern, int start, kernel::object_type type,
                                           bool use_full_name);
    kernel::kernel_obj *get_object_from_find_handle(u32 find_handle);
    kernel::kernel_obj *get_by_name_and_type_raw(const std::string &name, kernel::object_type type, bool ignore_case);
    template <typename T>
    T *get_by_name_and_type(const std::string &name, kernel::object_type type, bool ignore_case = false) {
        return dynamic_cast<T *>(get_by_name_and_type_raw(name, type, ignore_case));
    }
    kernel::kernel_obj *get_by_id_raw(kernel::object_type type, u64 uid);
    template <typename T>
    T *get_by_id(kernel::object_type type, u64 uid) {
        return dynamic_cast<T *>(get_by_id_raw(type, uid));
    }
    bool get_info(kernel::kernel_obj *obj, kernel::handle_info &info);
    const std::vector<std::unique_ptr<kernel::kernel_obj>> &list(kernel::object_type type) const {
        return objects_[static_cast<int>(type)];
    }
    void complete_undertakers(kernel::thread *dead);

    // Message pool.
    ipc_msg *create_msg(kernel::owner_type owner);
    ipc_msg *get_msg(int id);
    void free_msg(ipc_msg *msg);
    void destroy_msg(ipc_msg *msg);

    // Handles.
    kernel::object_ix *kernel_handles() { return kernel_handles_.get(); }
    kernel::kernel_obj *get_kernel_obj_raw(u32 handle, kernel::thread *thr);
    int close(u32 handle);
    u32 open_handle(kernel::kernel_obj *obj, kernel::owner_type owner);
    u32 open_handle_with_thread(kernel::thread *thr, kernel::kernel_obj *obj, kernel::owner_type owner);
    u32 mirror(kernel::thread *thr, u32 handle, kernel::owner_type owner);
    u32 mirror(kernel::kernel_obj *obj, kernel::owner_type owner);
    // The forms fed by guest-chosen owner types: the kernel's table is refused.
    u32 open_handle_guest(kernel::kernel_obj *obj, kernel::owner_type owner);
    u32 mirror_guest(kernel::thread *thr, u32 handle, kernel::owner_type owner);

    // Scheduling.
    kernel::thread_scheduler *get_thread_scheduler() { return sched_.get(); }
    kernel::thread *crr_thread();
    kernel::process *crr_process();
    void reschedule();
    void prepare_reschedule();
    void unschedule_wakeup();
    arm::core *get_cpu() { return cpu_; }
    ntimer *get_ntimer() { return timing_; }
    // Asked by the system loop at each step; the kernel never asks for an end.
    bool should_terminate() const { return false; }
    bool should_core_idle_when_inactive() const { return settings_ && settings_->cpu_load_save; }
    void stop_cores_idling();

    // Version, memory and time.
    void set_epoc_version(epocver_value ver);
    epocver_value get_epoc_version() const { return kern_ver_; }
    bool is_first_generation() const { return kern_ver_ <= 6; }
    system *get_system() { return sys_; }
    // The system core's and the dispatcher's services for executive calls.
    kernel::neighbour_services &neighbours() { return neighbours_; }
    io_system *get_io_system() { return io_; }
    void set_io_system(io_system *io) { io_ = io; }
    disasm *get_disasm() { return disasm_; }
    void set_disasm(disasm *dis) { disasm_ = dis; }
    const config::state *get_settings() const { return settings_; }
    config::app_settings *get_app_settings() const { return app_settings_; }
    common::host_memory_ledger &host_memory() { return *host_memory_; }
    // The account of a process, opened on first need (the kernel's own for
    // no process); a process that exited has a closed one.
    std::shared_ptr<common::host_memory_account> host_memory_account(kernel::process *pr);
    hle::lib_manager *get_lib_manager() { return lib_mngr_.get(); }
    kernel::btrace *get_btrace() { return btrace_.get(); }
    kernel::codedump_collector *get_codedump_collector() { return codedump_collector_.get(); }
    kernel::codeseg *pull_codeseg_by_ep(address ep);
    kernel::codeseg *pull_codeseg_by_uids(u32 uid1, u32 uid2, u32 uid3);
    void install_memory(memory_system *mem) { mem_ = mem; }
    memory_system *get_memory_system() { return mem_; }
    s32 allocate_address_space_id() { return next_asid_++; }
    void set_current_language(int lang) { language_ = lang; }
    int get_current_language() const { return language_; }
    u32 get_cpu_clock_rate() const { return cpu_hz_; }
    void set_cpu_clock_rate(u32 hz) { cpu_hz_ = hz; }
    u64 universal_time();
    u64 home_time();
    s32 utc_offset() const { return utc_offset_; }
    void set_base_time(u64 t) { base_time_ = t; }
    void advance_base_time(u64 d) { base_time_ += d; }
    u64 inactivity_time();
    void reset_inactivity_time();

    // ROM mapping and the kernel-made chunks.
    bool map_rom(u32 base, const host_path &path);
    void unmap_rom();
    bool is_address_in_rom(u32 addr) const;
    // The ROM image's bytes as the host maps them; empty without a ROM.
    std::span<const u8> rom_host_image() const;
    // Set by whoever loads the ROM image; null on a device without one.
    void set_rom_info(const loader::rom *rom) { rom_info_ = rom; }
    const loader::rom *get_rom_info() const { return rom_info_; }
    address get_global_user_data_pointer();
    void setup_custom_static_data_chunk();
    // 0 when the data would pass the end of the static data chunk.
    address put_global_kernel_string(const std::string &str);
    address put_static_array(const u32 *words, std::size_t count);
    address put_global_kernel_binary(const u8 *bytes, std::size_t size);
    bool allocate_global_dll_space(u32 code_addr, u32 size, address *guest_addr, u8 **host_ptr = nullptr);
    address get_global_dll_space(u32 code_addr, u8 **host_ptr = nullptr, u32 *size = nullptr);

    // Callback registries.
    std::size_t register_ipc_send_callback(ipc_send_callback cb);
    std::size_t register_ipc_complete_callback(ipc_complete_callback cb);
    std::size_t register_thread_kill_callback(thread_kill_callback cb);
    std::size_t register_breakpoint_hit_callback(breakpoint_hit_callback cb);
    std::size_t register_process_switch_callback(process_switch_callback cb);
    std::size_t register_codeseg_loaded_callback(codeseg_loaded_callback cb);
    std::size_t register_imb_range_callback(imb_range_callback cb);
    std::size_t register_ldd_factory_request_callback(ldd_factory_request_callback cb);
    std::size_t register_uid_process_change_callback(process_uid_type_change_callback cb);
    std::size_t register_guomen_process_run_callback(guomen_process_run_callback cb);
    std::size_t register_process_exit_callback(process_exit_callback cb);
    bool unregister_ipc_send_callback(std::size_t id);
    bool unregister_ipc_complete_callback(std::size_t id);
    bool unregister_thread_kill_callback(std::size_t id);
    bool unregister_breakpoint_hit_callback(std::size_t id);
    bool unregister_process_switch_callback(std::size_t id);
    bool unregister_codeseg_loaded_callback(std::size_t id);
    bool unregister_imb_range_callback(std::size_t id);
    bool unregister_ldd_factory_request_callback(std::size_t id);
    bool unregister_uid_of_process_change_callback(std::size_t id);
    bool unregister_guomen_process_run_callback(std::size_t id);
    bool unregister_process_exit_callback(std::size_t id);
    // The id kept under a caller's key is replaced by `id` (0 forgets it) and
    // the one before answered. The ids go with this kernel: a kernel made
    // later, even at the same address, starts with none.
    std::size_t exchange_kept_callback(int key, std::size_t id);
    void call_ipc_send_callbacks(const std::string &server, int function, const ipc_arg &args, address status,
                                 kernel::thread *thr);
    void call_ipc_complete_callbacks(ipc_msg *msg, int code);
    void call_thread_kill_callbacks(kernel::thread *thr, const std::string &category, int reason);
    void call_breakpoint_hit_callbacks(arm::core *core, kernel::thread *thr, u32 addr);
    void call_process_switch_callbacks(arm::core *core, kernel::process *old_p, kernel::process *new_p);
    void run_codeseg_loaded_callback(const std::string &name, kernel::process *pr, kernel::codeseg *cs);
    void run_imb_range_callback(kernel::process *pr, u32 addr, std::size_t size);
    void run_uid_of_process_change_callback(kernel::process *pr, std::tuple<u32, u32, u32> old_uids);
    void call_process_exit_callbacks(kernel::process *pr);
    ldd_factory_function suitable_ldd_instantiate_func(const char *name);
    bool handle_guomen_process_run(kernel::process *pr);
    bool should_panic_be_blocked(kernel::thread *thr, const std::string &category, int reason);

    void do_state(common::chunkyseri &seri);

    // CPU exceptions.
    bool cpu_exception_handler(arm::core *core, arm::exception_type type, u32 value);
    bool cpu_exception_handle_unpredictable(arm::core *core, u32 pc);
    void cpu_exception_thread_handle(arm::core *core);
    bool cpu_handle_access_violation(arm::core *core, u32 address, bool is_write);
    kernel::chunk *setup_stub_io_mapping(u32 address);
    void setup_custom_code();
    u32 get_exception_handler_guard();

    // Spawning and boot servers.
    kernel::process *spawn_new_process(const guest_path &path, const std::u16string &command_line, u64 uid,
                                       u32 stack_size, int *error = nullptr);
    bool start_boot_server(const guest_path &path, bool wait_for_readiness);
    bool run_after_boot_servers(kernel::process *pr);
    void boot_server_settled(kernel::process *pr);
    void start_bootload();
    void setup_nanokern_controller();
    // Called by the servers that make a process for a guest, once it is
    // spawned; a new process needs nothing more of the kernel.
    void setup_new_process(kernel::process *) {}
    kernel::process *get_nanokern_controller() { return nanokern_pr_; }
    void forget_boot_servers();

    // Snapshots.
    std::shared_ptr<kernel::snapshot> capture_snapshot(kernel::snapshot_error &error);
    kernel::snapshot_error restore_snapshot(kernel::snapshot &snap);
    void drop_snapshots();
    void retire_object(std::unique_ptr<kernel::kernel_obj> obj);
    bool held_by_snapshot(u64 id) const;
};

} // namespace tavrin
