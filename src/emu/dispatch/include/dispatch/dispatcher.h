#pragma once

// The one object behind the two dispatch executive calls: it runs the host
// function registered under a dispatch number, owns the guest chunks of the
// trampolines and identity strings, and carries the hand-over points between
// the audio threads, exited processes, saved states and the OS thread.

#include <dispatch/media.h>
#include <dispatch/patch_tables.h>
#include <dispatch/screen_post.h>
#include <dispatch/table.h>
#include <dispatch/text_input.h>
#include <dispatch/tls.h>

#include <system/neighbours.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
class memory_system;
class ntimer;
class window_server;
class system;
namespace kernel {
class chunk;
class process;
} // namespace kernel
namespace hle {
class lib_manager;
}
namespace drivers {
class graphics_driver;
}
} // namespace tavrin

namespace tavrin::dispatch {

class egl_controller;

inline constexpr u32 trampoline_chunk_size = 0x4000;
inline constexpr u32 static_data_chunk_size = 0x4000;
inline constexpr u32 trampoline_size = 12;
inline constexpr u32 trampoline_svc = 0xEFC10001;
inline constexpr u32 trampoline_return = 0xE12FFF1E;

class host_dispatcher : public dispatcher {
public:
    host_dispatcher(kernel_system *kern, ntimer *timing);
    ~host_dispatcher() override;

    host_dispatcher(const host_dispatcher &) = delete;
    host_dispatcher &operator=(const host_dispatcher &) = delete;

    // Runs the row of `number` on the guest's registers; logs and changes
    // nothing when there is none. The caller holds the kernel lock.
    void resolve(system *sys, u32 number);
    // The same with the table to look in (tests bring their own).
    void resolve_in(const dispatch_table &table, system *sys, u32 number);

    // Audio threads that could not take the kernel lock hand their
    // completions over here.
    // `by` is the medium that defers: only it is completed for the handle.
    void defer_player_notify(u32 handle, dsp_medium &by);
    void defer_stream_buffer_notify(u32 handle, dsp_medium &by);
    void complete_deferred_player_notifies_locked();
    void complete_deferred_stream_notifies_locked();
    // Audio-thread callbacks that found the kernel lock taken, counted for
    // the benchmarks (each deferred notice, and each input buffer kept for
    // the next callback).
    void note_kernel_lock_miss() { kernel_lock_misses_.fetch_add(1, std::memory_order_relaxed); }
    u64 kernel_lock_misses() const { return kernel_lock_misses_.load(std::memory_order_relaxed); }

    void on_process_exit(kernel::process *pr);
    void flush_pending_teardown() override;

    host_state save_host_state() override;
    void restore_host_state(const host_state &state, drivers::audio_driver *audio) override;
    std::shared_ptr<egl_snapshot> save_graphics() override;
    bool can_restore(const egl_snapshot &copy) override;
    bool restore_graphics(const egl_snapshot &copy) override;

    void set_graphics_driver(drivers::graphics_driver *driver) override;
    void shutdown(drivers::graphics_driver *driver) override;

    // A raw event the guest added; type 5 refreshes every screen.
    void add_event(system *sys, u8 type);
    void update_all_screens(system *sys);

    // Patching and trampolines.
    bool patch_libraries(const std::u16string &path, const patch_info *infos, std::size_t count);
    // The trampoline of a named dispatch function (case-sensitive, whole
    // name), made on the first look-up when no patched export has one; 0 for
    // an unknown name.
    u32 lookup_dispatcher_function_by_symbol(const char *name);
    // Guest address of the new copy; 0 when the id has a string already or
    // the chunk is full.
    u32 add_static_string(u32 id, const std::string &text);
    u32 retrieve_static_string(u32 id) const;
    // A trampoline for the number at the next free offset; 0 when the chunk is full.
    u32 write_trampoline(u32 number);

    kernel::chunk *get_trampoline_chunk() const { return trampoline_chunk_; }
    kernel::chunk *get_static_data_chunk() const { return static_data_chunk_; }
    u32 get_trampoline_offset() const { return trampoline_offset_; }
    drivers::graphics_driver *get_graphics_driver() const { return driver_; }
    // EGL contexts, surfaces and per-thread state; made with the first driver.
    egl_controller *get_egl_controller() const { return egl_.get(); }
    kernel_system *get_kernel_system() const { return kern_; }
    ntimer *get_ntimer() const { return timing_; }
    window_server *get_window_server() const { return winserv_; }

    // The table patching and name look-ups use; the program's own unless a
    // test sets another.
    void use_table(const dispatch_table *table) { table_ = table; }

    // What a type-5 raw event runs: make_dispatcher sets the raw refresh of
    // every screen.
    std::function<void(system *)> refresh_screens;

    // Screen posting and refresh waits; the guest's text-input session.
    screen_post_transferer screen_post;
    ehui_input_view_controller input_view;
    // Host TLS sessions of guest processes.
    tls_controller tls;

    dsp_manager dsp;
    object_manager<epoc_video_player> video_players;
    object_manager<epoc_camera> cameras;

private:
    struct deferred_list {
        std::mutex lock;
        std::vector<u32> handles;
        std::atomic<bool> pending{false};

        void add(u32 handle);
        // Empty unless something was deferred since the last take.
        std::vector<u32> take();
        void clear();
    };

    // The medium of a handle for a completion, or null (dropped silently).
    std::shared_ptr<dsp_medium> medium_for(u32 handle, dsp_medium_kind kind);
    void complete_deferred(deferred_list &list, dsp_medium_kind kind);
    // Audio thread: queues the handle and wakes an idle core.
    void defer_notice(deferred_list &list, u32 handle, dsp_medium &by);
    bool thread_exists(const kernel::thread_ref &who) const;
    bool write_patch(u32 addr, u32 tramp, bool many_args);

    kernel::chunk *trampoline_chunk_ = nullptr;
    kernel::chunk *static_data_chunk_ = nullptr;
    hle::lib_manager *lib_mngr_ = nullptr;
    memory_system *mem_ = nullptr;
    kernel_system *kern_ = nullptr;
    u32 trampoline_offset_ = 0;
    u32 static_data_offset_ = 0;
    std::map<u32, u32> static_strings_;
    std::map<std::string, u32, std::less<>> trampoline_cache_;
    // Rows whose exception was logged already (one line each).
    std::set<u32> failed_rows_;
    bool static_strings_registered_ = false;

    std::vector<std::shared_ptr<dsp_medium>> teardown_list_;
    std::mutex teardown_mutex_;
    std::atomic<bool> teardown_pending_{false};
    deferred_list deferred_players_;
    std::atomic<u64> kernel_lock_misses_{0};
    deferred_list deferred_streams_;

    std::size_t process_exit_callback_id_ = 0;
    window_server *winserv_ = nullptr;
    ntimer *timing_ = nullptr;
    drivers::graphics_driver *driver_ = nullptr;
    const dispatch_table *table_ = nullptr;
    std::unique_ptr<egl_controller> egl_;
};

std::unique_ptr<dispatcher> make_dispatcher(kernel_system *kern, ntimer *timing);

// The system's dispatcher as the host dispatcher; null when there is none.
host_dispatcher *get_host_dispatcher(system *sys);

// The identity strings glGetString, eglQueryString and vgGetString return.
std::string get_es1_extensions(drivers::graphics_driver *driver);
std::string get_es2_extensions(drivers::graphics_driver *driver);

} // namespace tavrin::dispatch

namespace tavrin::dispatch::libraries {

// Patches the guest libraries of the running OS version to jump to dispatch
// functions. Runs once per start, before the first guest process.
void register_functions(kernel_system *kern, dispatcher *disp);

// The libraries patched for an OS version and setting, in order.
struct library_patch {
    const char *path;
    const patch_info *infos;
    std::size_t count;
};
std::vector<library_patch> libraries_to_patch(int epocver, bool hw_gles1);

} // namespace tavrin::dispatch::libraries
