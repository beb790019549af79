#pragma once

// The guest's video players: a host video player and the window surface its
// pictures reach the guest's windows through, behind 1-based handles of the
// dispatcher's table.

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>

#include <bridge/guest_view.h>
#include <bridge/ptr.h>
#include <common/host_memory_ledger.h>
#include <common/vecx.h>
#include <drivers/video/video_player.h>
#include <kernel/thread.h>
#include <services/window/classes/winuser.h>
#include <services/window/surface.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin {
class io_system;
class window_server;
} // namespace tavrin

namespace tavrin::dispatch {

// One window the guest registered for video posting; free while its canvas
// is null.
struct epoc_video_posting_target {
    epoc::canvas_base *canvas = nullptr;
    epoc::surface_configuration config;
    // The window's background before this player's (version 1 puts it back).
    std::weak_ptr<epoc::window_surface> previous_surface;
    epoc::surface_configuration previous_config;
};

struct video_window_geometry {
    rect extent;
    rect clip;
};

class epoc_video_player : public epoc::canvas_observer {
public:
    epoc_video_player(kernel_system *kern, drivers::graphics_driver *driver, drivers::audio_driver *audio,
                      bool version_1);
    ~epoc_video_player() override;

    epoc_video_player(const epoc_video_player &) = delete;
    epoc_video_player &operator=(const epoc_video_player &) = delete;

    // 1-based target index, or -1.
    s32 register_window(window_server *ws, u32 session_handle, u32 window_handle);
    void unregister_window(s32 index);
    s32 set_target_rect(s32 index, const rect &r);
    s32 set_target_geometry(s32 index, const video_window_geometry &g);
    s32 set_crop_region(const rect &r);
    void set_rotation(s32 quarter_turns);
    s32 set_window_rotation(s32 index, s32 quarter_turns);
    void play(const u64 *range);
    // The host player's stop (joins its decode thread: the caller holds no
    // lock the done callback takes), then the surface stops streaming.
    void stop_player();
    void pause_player();
    void set_position(u64 us);
    bool open_file(const host_path &path);
    bool open_with_custom_stream(std::unique_ptr<common::ro_stream> stream);
    bool post_new_image(const u8 *pixels, u64 size, vec2 picture_size);
    epoc::surface_id export_surface(epoc::surface_registry &registry);
    bool set_done_notify(const kernel::notify_info &info);
    void cancel_done_notify();
    void close();

    void on_window_size_changed(epoc::canvas_interface *) override {}
    void on_window_destroyed(epoc::canvas_interface *win) override;

    // Saved states, under the kernel lock. The playback comes back as the
    // state left it: stopped, or playing the same clip from the saved
    // position, so that a request pending at the save is answered; one whose
    // clip is gone is answered -3. A player the state lacks (null) keeps its
    // playback and forgets its request. Either way the registered windows
    // show this player's surface again.
    dispatch::video_player_state saved_state() const;
    void restore_state(const dispatch::video_player_state *saved);

    drivers::video_player *host() const { return player_.get(); }
    std::shared_ptr<epoc::window_surface> surface() const;
    bool attached() const { return attached_; }
    bool finished() const { return finished_; }
    s32 rotation() const { return rotation_; }
    const std::vector<epoc_video_posting_target> &targets() const { return targets_; }

    // The done request; under the kernel lock (saved states keep it by slot).
    kernel::notify_info notify;

    // The player, its host player and its surface, on its maker's account,
    // taken before it is made: made without end, players grew the host
    // without bound before any clip was opened.
    static constexpr u64 entry_host_bytes = 16 * 1024;
    common::host_memory_charge entry_memory;

private:
    void make_surface();
    void attach_target(epoc_video_posting_target &t);
    void detach_target(epoc_video_posting_target &t);
    void reconfigure(epoc_video_posting_target &t);
    void on_play_done(s32 code);
    epoc_video_posting_target *live_target(s32 index);
    // Stops the host player while this thread holds the kernel lock.
    void stop_player_holding_lock();

    mutable std::mutex surface_lock_;
    std::shared_ptr<epoc::window_surface> surface_;
    bool attached_ = false;
    bool finished_ = false;
    bool version_1_;
    std::optional<rect> crop_;
    std::unique_ptr<drivers::video_player> player_;
    std::vector<epoc_video_posting_target> targets_;
    std::unique_ptr<common::ro_stream> kept_stream_;
    s32 rotation_ = 0;
    kernel_system *kern_;
    // The opening of the clip the host player has (0: none), and the end
    // of the range the last play asked for (all ones: none).
    u64 clip_ = 0;
    u64 play_end_ = ~u64{0};
    // Set while a thread that may hold the kernel lock joins the decode
    // thread (the destructor, a state load): a done callback waiting for the
    // lock then gives up.
    std::atomic<bool> joining_under_lock_{false};
};

// What the video functions need of the system, so that tests can bring
// their own kernel and window server.
struct video_env {
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
    drivers::audio_driver *audio = nullptr;
    io_system *io = nullptr;
    window_server *ws = nullptr;
};

video_env video_env_of(system *sys);

// The functions behind the rows; the caller holds the kernel lock.
u32 video_player_inst(const video_env &env, u32 version);
s32 video_player_register_window(const video_env &env, u32 handle, u32 session_handle, u32 window_handle);
s32 video_player_unregister_window(const video_env &env, u32 handle, s32 index);
s32 video_player_set_display_rect(const video_env &env, u32 handle, s32 index, hle::guest_view<> rectangle);
s32 video_player_set_geometry(const video_env &env, u32 handle, s32 index, hle::guest_view<> geometry);
s32 video_player_set_crop(const video_env &env, u32 handle, hle::guest_view<> rectangle);
s32 video_player_set_rotation(const video_env &env, u32 handle, s32 quarter_turns);
s32 video_player_window_rotation(const video_env &env, u32 handle, s32 index, s32 quarter_turns);
s32 video_player_open_file(const video_env &env, u32 handle, hle::guest_view<> path_descriptor);
s32 video_player_play(const video_env &env, u32 handle, hle::guest_view<> range);
s32 video_player_pause(const video_env &env, u32 handle);
s32 video_player_stop(const video_env &env, u32 handle);
s32 video_player_destroy(const video_env &env, u32 handle);
s32 video_player_set_done_notify(const video_env &env, u32 handle, address status);
s32 video_player_cancel_done_notify(const video_env &env, u32 handle);
s32 video_player_close(const video_env &env, u32 handle);
s32 video_player_set_position(const video_env &env, u32 handle, hle::guest_view<> time);
s32 video_player_position(const video_env &env, u32 handle, hle::guest_view<> time);
s32 video_player_duration(const video_env &env, u32 handle, hle::guest_view<> time);
s32 video_player_max_volume(const video_env &env, u32 handle);
s32 video_player_current_volume(const video_env &env, u32 handle);
s32 video_player_set_volume(const video_env &env, u32 handle, s32 volume);
s32 video_player_frame_size(const video_env &env, u32 handle, hle::guest_view<> size);
s32 video_player_surface_id(const video_env &env, u32 handle, hle::guest_view<> id);

void register_video_functions(table_builder &rows);

} // namespace tavrin::dispatch
