#pragma once

// The application list server: the registrations of every drive (resource
// registration files above OS version 6, AIF files up to it), read on a
// worker pool and kept in step with drive mounts; executables in the
// \sys\bin and \system\programs folders without a registration are listed
// by their third UID after a full scan. Launches what it lists.
//
// Threads: a full scan runs on its caller's thread (the OS thread, or the
// front end holding the kernel lock); the drive-change callback on the
// thread that mounts; the loads on the pool's workers. `list_mut` guards the
// registration list and nothing else; it is never held while waiting for
// the pool.

#include <services/applist/registration.h>
#include <services/applist/registry.h>
#include <system/epoc/apa_command_line.h>

#include <kernel/thread.h>

#include <common/epocver.h>
#include <common/language.h>
#include <common/types.h>
#include <common/vecx.h>
#include <services/framework.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tavrin {
class system;
class io_system;
class kernel_system;
class fbs_server;
class fs_server;
class file;
enum class drive_action : s32;
struct listed_registration_folder;
struct registration_listing;
namespace common {
class worker_pool;
}
namespace kernel {
class process;
}

const char *get_app_list_server_name_by_epocver(epocver ver);

// The guest's application information block: UID, then the executable
// path, caption and short caption as 256-unit buffer descriptors.
inline constexpr std::size_t apa_app_info_block_size = 1564;
inline constexpr std::size_t apa_capability_block_size = 64;
std::vector<u8> app_info_block(const apa_app_registry &reg);
std::vector<u8> capability_block(const apa_capability &caps);
// True for a negative mode; without views only for mode 0; else when a view
// has the mode.
bool supports_screen_mode(const apa_app_registry &reg, s32 mode);

class applist_server;

// One client connection: its filtered iteration and its list-change request.
class applist_session : public service::typical_session {
public:
    enum class app_filter_method : s32 {
        by_flags = 1,
        none = 2
    };

    applist_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    void fetch(service::ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    void get_next_app(service::ipc_context *ctx);
    void get_filtered_apps_by_flags(service::ipc_context *ctx);
    void set_list_change_notify(service::ipc_context *ctx);
    void cancel_list_change_notify(service::ipc_context *ctx);

private:
    u64 index = 0;
    u32 attribute_mask = 0;
    u32 attribute_value = 0;
    s32 screen_mode = 0;
    app_filter_method method = app_filter_method::none;
    kernel::notify_info change_notify;

    applist_server *owner() const;
};

class applist_server : public service::typical_server {
public:
    using launch_callback = std::function<void(kernel::process *)>;
    using exit_callback = std::function<void(kernel::process *)>;

    // The launcher of old-architecture applications, built as DLLs.
    static constexpr const char16_t *app_runner = u"apprun.exe";
    static constexpr u32 opl_program_word = 0x100055C1;
    static constexpr u32 opl_runtime_uid = 0x10005D2E;

    // Executables whose guest path is longer than this are not registered.
    static constexpr std::size_t max_full_name_length = 256;

    // As the kernel makes it: kern->create<applist_server>(sys).
    applist_server(kernel_system *kern, system *sys);
    explicit applist_server(system *sys);
    ~applist_server() override;

    // Finds the font and bitmap server and reads the list: the first
    // look-up does it. True when the list changed.
    bool init();

    // A pointer into the list: valid until the list next changes.
    apa_app_registry *get_registration(u32 uid);
    // A copy taken under the list's mutex, safe beside a running scan.
    std::optional<apa_app_registry> find_registration(u32 uid);
    // Launching this UID starts a host-launched process whose command line
    // names the application by `name`; get_registration finds the UID even
    // without an executable of its own (registrations() lists the drives').
    void add_app_uid_to_host_launch_name(u32 uid, const std::u16string &name);
    // Empty when the UID runs as guest code.
    std::u16string host_launch_name(u32 uid) const;
    // Fills the command line from the registration and starts it: an OPL
    // program through its runtime, a DLL-built one through the launcher.
    // `on_process` sees the new process at once, `on_exit` the application
    // when it exits (a launcher hands it on to what it started).
    bool launch_app(apa_app_registry &registration, epoc::apa::command_line &cmd, u64 *thread_id,
        launch_callback on_process, exit_callback on_exit = {});
    // The core: creates the process, passes the launch data, links it to
    // its parent, hooks its exit and runs it. False when it cannot be made.
    bool launch_app(const guest_path &exe, const std::u16string &command_line, u64 *thread_id,
        kernel::process *parent, u32 app_uid, exit_callback on_exit, const std::string *opaque_data,
        launch_callback on_process = {});
    // A guest's launch by command line; the thread id goes to argument 1
    // when asked for.
    void launch_app(service::ipc_context *ctx, bool return_thread_id);

    // A full scan; true when the list changed. Without a file system the
    // list is emptied.
    bool rescan_registries(io_system *io);
    void on_drive_change(void *userdata, drive_number drive, drive_action action);

    // One candidate, new or old architecture; true when the list changed.
    bool load_registry(io_system *io, const guest_path &path, drive_number drive, language lang);
    bool load_registry_oldarch(io_system *io, const guest_path &path, drive_number drive, language lang);
    void rescan_registries_on_drive_newarch(io_system *io, drive_number drive, std::vector<guest_path> &out);
    void rescan_registries_on_drive_newarch_with_path(io_system *io, drive_number drive,
        const std::u16string &pattern, std::vector<guest_path> &out);
    void rescan_registries_on_drive_oldarch(io_system *io, drive_number drive, std::vector<guest_path> &out);
    bool delete_registry(const guest_path &path);
    void remove_registries_on_drive(drive_number drive);
    void sort_registry_list();

    // Snapshots taken under the mutex: by UID, and the list in its order.
    std::map<u32, apa_app_registry> registrations() const;
    std::vector<apa_app_registry> registration_list() const;
    u32 scanned_drive_mask() const { return drive_mask.load(); }
    std::size_t pool_thread_count();
    // Files a record read elsewhere, as a scan would, and sorts the list.
    bool add_registration(apa_app_registry reg);

    // -3 below epoc7, -2 for epoc7 and epoc80, -1 for epoc81a, 0 above.
    int legacy_level() const;
    void connect(service::ipc_context &ctx) override;
    // The base state, the list, the host-launch map, the flags word and the
    // icons held.
    void snapshot_state(kernel::state_archive &archive) override;
    // The base shape, then each registration's UID and file time.
    void snapshot_shape(std::vector<u64> &shape) override;

    // The handlers of the server's own requests (the session dispatches).
    void get_app_info(service::ipc_context *ctx);
    void get_capability(service::ipc_context *ctx, int uid_index, int out_index);
    void app_count(service::ipc_context *ctx);
    void app_language(service::ipc_context *ctx);
    void default_screen_number(service::ipc_context *ctx);
    void is_accepted_to_run(service::ipc_context *ctx);
    void get_preferred_buf_size(service::ipc_context *ctx);
    void app_info_provided_by_reg_file(service::ipc_context *ctx);
    void get_app_owned_files(service::ipc_context *ctx);
    void is_program(service::ipc_context *ctx);
    void get_native_executable_name_if_non_native(service::ipc_context *ctx);
    void get_app_executable_name(service::ipc_context *ctx, u32 uid);
    void get_app_executable_name_given_app_uid(service::ipc_context *ctx);

    // Recognition and document handlers.
    void recognize_data(service::ipc_context *ctx);
    void recognize_data_by_file_handle(service::ipc_context *ctx);
    void get_app_for_data_type(service::ipc_context *ctx);
    void get_app_for_document(service::ipc_context *ctx);
    void get_app_for_document_by_file_handle(service::ipc_context *ctx);
    void get_app_for_document_impl(service::ipc_context *ctx, const guest_path &path);
    void get_app_executable_name_given_document(service::ipc_context *ctx);
    void get_supported_data_types_phase1(service::ipc_context *ctx);
    void get_supported_data_types_phase2(service::ipc_context *ctx);
    u32 find_handler(std::string_view mime, u32 default_uid);

    // Icons. An icon is named by the handles the guest receives for its
    // picture and mask (ROM address, else server id, else 0), never by a
    // pointer into memory; `pr` is the process whose view reads ROM icons.
    struct app_icon {
        int index = 0;
        u32 picture = 0;
        u32 mask = 0;
        vec2 size; // the picture's
    };
    // Icon `index`, when it exists and its picture can be found.
    std::optional<app_icon> get_icon(const apa_app_registry &reg, int index, kernel::process *pr);
    // The last icon of exactly `size`, else the largest not above its area.
    std::optional<app_icon> get_icon_by_size(const apa_app_registry &reg, vec2 size, kernel::process *pr);
    // The icon an application list shows.
    std::optional<app_icon> get_list_icon(const apa_app_registry &reg, kernel::process *pr);
    void get_app_icon(service::ipc_context *ctx, bool size_by_index);
    void get_app_icon_sizes(service::ipc_context *ctx, bool check_buffer_size);
    void get_app_icon_file_name(service::ipc_context *ctx);

    // Under the list's mutex: the next registration from `from` on that
    // passes the filter, as its information block; none past the end.
    std::optional<std::pair<u64, std::vector<u8>>> next_app_after(u64 from, s32 mode, u32 mask, u32 value);
    std::size_t registration_count() const;

private:
    mutable std::mutex list_mut;
    std::vector<apa_app_registry> regs;
    // Under `list_mut`: where each record of `regs` is, by path key and UID.
    registry_index regs_index_;
    // Host-launched UIDs and their host-launch names, under `list_mut`. A
    // name is no registration: the guest finds it only beside one.
    std::map<u32, std::u16string> host_launch_names;
    // Under `list_mut`: the icon bitmaps this list made and holds a reference
    // on, by their id at the font and bitmap server.
    std::unordered_set<u32> held_icons_;
    // The server bitmap ids of a record's icons.
    static std::vector<u32> icon_ids(const apa_app_registry &reg);
    // Under `list_mut`, with the commit of the record: its icons are held.
    void hold_icons(const apa_app_registry &reg);
    // Under `list_mut`: gives back every held icon that no listed record
    // names any more; run after each change of the list.
    void release_unlisted_icons();
    std::atomic<u32> drive_mask{0};
    // Bit 0: the list was read (by the first look-up).
    std::atomic<u32> state_flags{0};
    void ensure_initialised();
    std::size_t drive_change_handle = 0;
    io_system *watched_io = nullptr;
    // Exit hooks by process unique id; the OS thread, under the kernel lock.
    struct exit_hook {
        exit_callback on_exit;
        guest_path app_folder;
        bool hand_on = true; // false: a child's hook, which only reports
    };
    std::map<u64, exit_hook> exit_hooks;
    std::size_t process_exit_handle = 0;
    void on_process_exit(kernel::process *pr);
    // Made at the first scan: a server that never scans starts no threads.
    std::unique_ptr<common::worker_pool> pool;
    std::once_flag pool_made;
    common::worker_pool &workers();
    // Found on the OS thread (init, the first icon or file request); the
    // scan's workers only read `fbs` after init.
    fbs_server *fbs = nullptr;
    fs_server *fs = nullptr;
    // The file behind a client's file-server session and file handles.
    file *client_file(service::ipc_context *ctx, int session_index, int file_index);

    bool new_architecture() const;
    fbs_server *find_fbs();
    // With `listing`, the new architecture's folders are kept as listed
    // for the loads that follow.
    void collect_candidates(io_system *io, drive_number drive, std::vector<guest_path> &out,
        registration_listing *listing = nullptr);
    void list_registration_folder(io_system *io, drive_number drive, const std::u16string &pattern,
        std::vector<guest_path> &out, registration_listing *listing);
    // Loads the candidates in contiguous blocks, one task per pool thread;
    // `on_drive` forces every candidate onto that drive. `listing`, when
    // given, is where the candidates were collected.
    bool load_candidates(io_system *io, const std::vector<guest_path> &candidates,
        std::optional<drive_number> on_drive, language lang, const registration_listing *listing = nullptr);
    // A candidate whose folder listing (or null) answers its variants.
    bool load_registry(io_system *io, const guest_path &path, drive_number drive, language lang,
        const listed_registration_folder *folder);
    // Removes the record of `path` when its time differs (`removed` says
    // so); false when it is listed with this very time (nothing to do).
    bool drop_stale(const guest_path &path, u64 modified, bool &removed);
    bool add_unregistered_executables(io_system *io);
    bool launch_on_host(const std::u16string &name, epoc::apa::command_line &cmd, u64 *thread_id,
        launch_callback on_process);
};

} // namespace tavrin
