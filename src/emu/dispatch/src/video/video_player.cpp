/*
 * Serves the guest's video calls: each one turns a handle into a shared player, reads its
 * arguments from guest memory and drives a host player whose pictures go to a window surface.
 * Registered windows show that surface, each with its own geometry and rotation, from the first
 * play on. Pictures and the end of play arrive by callback from the host player's side, and the
 * end completes the guest's pending done request. That last step needs the kernel lock, so calls
 * that stop or pause the player let the lock go meanwhile, or raise a flag that tells the callback
 * to give up.
 */
#include "video_player.h"

#include "../media_row_guard.h"

#include <common/cvt.h>
#include <common/log.h>
#include <kernel/call_lock.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/session.h>
#include <kernel/thread.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>
#include <system/epoc/des.h>
#include <system/system.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace tavrin::dispatch {

namespace {

// These are Symbian's system-wide error codes. Guest code compares results with them, so the
// values are fixed.
constexpr s32 err_none = 0;
constexpr s32 err_not_found = -1;
constexpr s32 err_general = -2;
constexpr s32 err_cancel = -3;
constexpr s32 err_not_supported = -5;
constexpr s32 err_argument = -6;
constexpr s32 err_bad_handle = -8;
constexpr s32 err_in_use = -14;
constexpr s32 err_not_ready = -18;
// The longest full name of a file.
constexpr u32 max_guest_path_length = 256;

// A guest file opened through the file server's drives, read as a stream.
class guest_file_stream : public common::ro_stream {
    // Must stay declared before stream_, which reads through the raw file pointer: members are
    // built in this order and destroyed in reverse, so the file outlives its reader.
    std::unique_ptr<file> file_;
    ro_file_stream stream_;

public:
    explicit guest_file_stream(std::unique_ptr<file> f)
        : file_(std::move(f))
        , stream_(file_.get()) {}
    void seek(s64 offset, common::seek_where where) override { stream_.seek(offset, where); }
    bool valid() override { return stream_.valid(); }
    u64 left() override { return stream_.left(); }
    u64 tell() override { return stream_.tell(); }
    u64 size() override { return stream_.size(); }
    u64 read(void *buffer, u64 size) override { return stream_.read(buffer, size); }
};

// left, top, right, bottom as the guest writes a rectangle.
struct guest_rect {
    s32 left, top, right, bottom;
    // Turns edges into a position and a size: 10, 20, 110, 80 becomes position (10, 20) and size
    // (100, 60). The subtraction is done in 64 bits because extreme guest values would overflow an
    // s32. Edges in the wrong order, such as left 50 and right 40, give a size of -10, which
    // negative() catches.
    rect to_rect() const {
        return rect(vec2(left, top), vec2(static_cast<s32>(static_cast<s64>(right) - left),
                                         static_cast<s32>(static_cast<s64>(bottom) - top)));
    }
};
// The struct is read straight from guest memory, so its size and field order are part of the guest
// interface.
static_assert(sizeof(guest_rect) == 16);

bool negative(const rect &r) { return r.size.x < 0 || r.size.y < 0; }

// Lets the kernel lock go while the host player joins its decode thread,
// whose done callback takes it.
template <typename F>
void unlocked(kernel_system *kern, F &&f) {
    kernel::run_unlocked(kern ? &kern->kern_lock : nullptr, std::forward<F>(f));
}

// Returns a shared owner rather than a bare pointer. Several calls let the kernel lock go midway,
// and another guest thread may destroy the handle then; the player still lives until the call
// ends.
std::shared_ptr<epoc_video_player> player_of(const video_env &env, u32 handle) {
    return env.disp ? env.disp->video_players.get(handle) : nullptr;
}

} // namespace

epoc_video_player::epoc_video_player(kernel_system *kern, drivers::graphics_driver *, drivers::audio_driver *audio,
                                     bool version_1)
    : version_1_(version_1)
    , player_(drivers::new_best_video_player(audio))
    , kern_(kern) {
    make_surface();
    // The host player keeps a bare pointer to this object for both callbacks, so it has to be
    // closed before the members they use are gone. The destructor sees to that.
    player_->frame_userdata = this;
    player_->frame_callback = [](void *self, const u8 *pixels, u64 size, vec2 picture) {
        static_cast<epoc_video_player *>(self)->post_new_image(pixels, size, picture);
    };
    player_->done_userdata = this;
    player_->done_callback = [](void *self, s32 code) { static_cast<epoc_video_player *>(self)->on_play_done(code); };
}

epoc_video_player::~epoc_video_player() {
    // Raised and never lowered here: the destructor may run with the kernel lock held, and a done
    // callback waiting for that lock would keep close() from joining its thread.
    joining_under_lock_ = true;
    close();
    for (epoc_video_posting_target &t : targets_) {
        if (t.canvas) {
            std::lock_guard guard(t.canvas->scr->screen_mutex);
            // close() detaches the surface but leaves the observer in place. Without this removal
            // the window would later report its own end to a player that no longer exists.
            t.canvas->remove_canvas_observer(this);
        }
    }
}

// Hands out a counted copy under the lock, because a picture may be posted while close() takes the
// surface away. The caller's copy keeps the surface alive while it is used.
std::shared_ptr<epoc::window_surface> epoc_video_player::surface() const {
    std::lock_guard guard(surface_lock_);
    return surface_;
}

// Does nothing while a surface exists. It is called again on play and export because close() gives
// the surface up.
void epoc_video_player::make_surface() {
    std::lock_guard guard(surface_lock_);
    if (!surface_) {
        surface_ = std::make_shared<epoc::window_surface>();
    }
}

bool epoc_video_player::post_new_image(const u8 *pixels, u64 size, vec2 picture_size) {
    // Works on its own reference, so a close() in the meantime cannot free the surface under it.
    // Once the surface is gone the picture is dropped and the result is false.
    std::shared_ptr<epoc::window_surface> s = surface();
    return s && s->publish_pixels(pixels, size, picture_size);
}

// Guest indexes start at 1: index 1 is targets_[0]. Zero, a negative number, one past the end and
// a slot whose window is gone all give null.
epoc_video_posting_target *epoc_video_player::live_target(s32 index) {
    if (index < 1 || static_cast<std::size_t>(index) > targets_.size()) {
        return nullptr;
    }
    epoc_video_posting_target &t = targets_[static_cast<std::size_t>(index) - 1];
    return t.canvas ? &t : nullptr;
}

void epoc_video_player::attach_target(epoc_video_posting_target &t) {
    std::shared_ptr<epoc::window_surface> s = surface();
    // Before the first play this does nothing; the target only keeps its config, which goes along
    // when play() attaches it.
    if (!attached_ || !t.canvas || !s) {
        return;
    }
    epoc::screen *scr = t.canvas->scr;
    std::lock_guard guard(scr->screen_mutex);
    const bool background = (scr->flags & epoc::screen::flag_buffer_lines_padded) != 0;
    // A version 1 player takes over the window's background, so what was there is noted for
    // detach_target to put back. The reference to the old surface is weak: its owner may drop it
    // while the video plays.
    if (version_1_ && background) {
        t.previous_surface = t.canvas->background_attachment.surface;
        t.previous_config = t.canvas->background_attachment.config;
    }
    t.canvas->attach_surface(s, t.config, !background);
}

// Undoes attach_target. The earlier background returns only if it still exists and this player's
// surface is still the one shown there; if something else has replaced it since, that stays and
// only this surface is detached. It needs surface() to be set, so close() calls it before giving
// the surface up.
void epoc_video_player::detach_target(epoc_video_posting_target &t) {
    if (t.canvas) {
        std::shared_ptr<epoc::window_surface> s = surface();
        std::lock_guard guard(t.canvas->scr->screen_mutex);
        std::shared_ptr<epoc::window_surface> previous = t.previous_surface.lock();
        if (version_1_ && previous && s && t.canvas->background_attachment.surface == s) {
            t.canvas->attach_surface(previous, t.previous_config, false);
        } else if (s) {
            t.canvas->detach_surface(s);
        }
    }
    t.previous_surface.reset();
}

// Passes a changed config on to the window. The callers alter the target's stored config first, so
// the change also holds for a later attachment.
void epoc_video_player::reconfigure(epoc_video_posting_target &t) {
    std::shared_ptr<epoc::window_surface> s = surface();
    if (!t.canvas || !s) {
        return;
    }
    std::lock_guard guard(t.canvas->scr->screen_mutex);
    t.canvas->configure_surface(s, t.config);
}

// Finds the window in three steps: the session object from the calling thread's handle, the window
// server's client for that session, then the window inside that client. Returns the target's
// index, from 1 up, or -1 when a step fails, the window is backed up or has no screen, or it is
// already a target of this player.
s32 epoc_video_player::register_window(window_server *ws, u32 session_handle, u32 window_handle) {
    if (!ws || !kern_) {
        return -1;
    }
    auto *sess = dynamic_cast<service::session *>(kern_->get_kernel_obj_raw(session_handle, kern_->crr_thread()));
    if (!sess) {
        LOG_ERROR(hle_dispatcher, "Can't find window session with handle 0x{:X}", session_handle);
        return -1;
    }
    epoc::window_server_client *client = ws->get_client(sess->unique_id());
    if (!client) {
        LOG_ERROR(hle_dispatcher, "Unable to find real window session with ID 0x{:X}", sess->unique_id());
        return -1;
    }
    auto *canvas = dynamic_cast<epoc::canvas_base *>(client->get_object(window_handle));
    if (!canvas || canvas->win_type == epoc::window_type_backed_up || !canvas->scr) {
        LOG_ERROR(hle_dispatcher, "Unable to retrieve the drawable window object! (ID=0x{:X}, WCID=0x{:X})",
                  window_handle, sess->unique_id());
        return -1;
    }
    for (const epoc_video_posting_target &t : targets_) {
        if (t.canvas == canvas) {
            LOG_ERROR(hle_dispatcher, "Window already registered for video posting! (ID=0x{:X})", window_handle);
            return -1;
        }
    }
    epoc_video_posting_target target;
    target.canvas = canvas;
    // A new target starts with the player's present crop and rotation, so the order of setting
    // these and registering a window does not matter.
    target.config.source_area = crop_;
    // The player counts quarter turns, the window config degrees: 3 becomes 270.
    target.config.rotation = rotation_ * 90;
    target.config.follow_screen_rotation = false;
    // CVideoPlayerUtility gives its rectangles on the screen, its successor
    // in the window.
    target.config.screen_coordinates = version_1_;
    {
        // Held only for adding the observer, as attach_target further down takes the same mutex
        // itself.
        std::lock_guard guard(canvas->scr->screen_mutex);
        canvas->add_canvas_observer(this);
    }
    std::size_t slot = 0;
    // The first free slot is used again. With windows at 1, 2 and 3, unregistering 2 leaves a gap
    // that the next registration fills, again as index 2.
    while (slot < targets_.size() && targets_[slot].canvas) {
        slot++;
    }
    if (slot == targets_.size()) {
        targets_.push_back(std::move(target));
    } else {
        targets_[slot] = std::move(target);
    }
    attach_target(targets_[slot]);
    return static_cast<s32>(slot + 1);
}

void epoc_video_player::unregister_window(s32 index) {
    epoc_video_posting_target *t = live_target(index);
    if (!t) {
        return;
    }
    // Detaching and removing the observer both need the canvas pointer, so the slot is cleared
    // last. It is cleared and not erased, since erasing would shift the indexes the guest holds
    // for later windows.
    detach_target(*t);
    {
        std::lock_guard guard(t->canvas->scr->screen_mutex);
        t->canvas->remove_canvas_observer(this);
    }
    *t = epoc_video_posting_target{};
}

// One rectangle serves as both extent and clip, so the picture is placed there and nothing of it
// is cut off.
s32 epoc_video_player::set_target_rect(s32 index, const rect &r) { return set_target_geometry(index, {r, r}); }

s32 epoc_video_player::set_target_geometry(s32 index, const video_window_geometry &g) {
    epoc_video_posting_target *t = live_target(index);
    if (!t) {
        return err_bad_handle;
    }
    // Both rectangles are checked before either is stored, so a refused call leaves the old
    // geometry whole.
    if (negative(g.extent) || negative(g.clip)) {
        return err_argument;
    }
    t->config.extent = g.extent;
    t->config.clip_area = g.clip;
    reconfigure(*t);
    return err_none;
}

s32 epoc_video_player::set_crop_region(const rect &r) {
    if (r.top.x < 0 || r.top.y < 0 || negative(r)) {
        return err_argument;
    }
    // A crop of 0 by 0 means no crop. With just one side 0, the rectangle is stored as given.
    if (r.size.x == 0 && r.size.y == 0) {
        crop_.reset();
    } else {
        crop_ = r;
    }
    // One crop applies to every window of the player, and crop_ keeps it for windows registered
    // later.
    for (epoc_video_posting_target &t : targets_) {
        if (t.canvas) {
            t.config.source_area = crop_;
            reconfigure(t);
        }
    }
    return err_none;
}

void epoc_video_player::set_rotation(s32 quarter_turns) {
    // Out of range values are pulled in, not refused: 5 becomes 3, which is 270 degrees, and -1
    // becomes 0. The result replaces any rotation set for a single window.
    rotation_ = std::clamp(quarter_turns, 0, 3);
    for (epoc_video_posting_target &t : targets_) {
        if (t.canvas) {
            t.config.rotation = rotation_ * 90;
            reconfigure(t);
        }
    }
}

s32 epoc_video_player::set_window_rotation(s32 index, s32 quarter_turns) {
    epoc_video_posting_target *t = live_target(index);
    if (!t) {
        return err_bad_handle;
    }
    // Unlike set_rotation this refuses a bad value. It changes one target only and leaves
    // rotation_ alone, so windows registered later do not take it over.
    if (quarter_turns < 0 || quarter_turns > 3) {
        return err_argument;
    }
    t->config.rotation = quarter_turns * 90;
    reconfigure(*t);
    return err_none;
}

void epoc_video_player::play(const u64 *range) {
    // After a clip has played to its end, a plain play starts over. After a pause finished_ is
    // false, so it goes on from where it was; an explicit range needs no rewind.
    if (!range && finished_) {
        player_->set_position(0);
    }
    finished_ = false;
    // All bits set stands for no end. restore_state tests for the same value to choose between a
    // plain play and one with a range.
    play_end_ = range ? range[1] : ~u64{0};
    make_surface();
    surface()->streaming = true;
    // On a later play the windows already have the surface, so they are only marked for redrawing.
    if (attached_) {
        for (epoc_video_posting_target &t : targets_) {
            if (t.canvas) {
                std::lock_guard guard(t.canvas->scr->screen_mutex);
                t.canvas->surface_damage();
            }
        }
    } else {
        // Has to be set before the loop, because attach_target returns at once while it is false.
        attached_ = true;
        for (epoc_video_posting_target &t : targets_) {
            attach_target(t);
        }
    }
    // Started last, so that the surface and its windows are ready when the first picture comes.
    player_->play(range);
}

// Stopping may wait for the decode thread, whose done callback wants the kernel lock. A caller
// that holds that lock must therefore go through unlocked() or stop_player_holding_lock().
void epoc_video_player::stop_player() {
    player_->stop();
    if (std::shared_ptr<epoc::window_surface> s = surface()) {
        s->streaming = false;
    }
}

void epoc_video_player::pause_player() {
    player_->pause();
    if (std::shared_ptr<epoc::window_surface> s = surface()) {
        s->streaming = false;
    }
}

void epoc_video_player::set_position(u64 us) {
    player_->set_position(us);
    // The end mark is cleared, so a plain play afterwards starts from this position and not from
    // 0.
    finished_ = false;
}

namespace {

// Openings of clips, numbered across every player so that none repeats.
std::atomic<u64> clip_openings{0};

} // namespace

bool epoc_video_player::open_file(const host_path &path) {
    if (!player_->open_file(path)) {
        return false;
    }
    // Counted up before it is stored, so the first clip is number 1 and 0 is left to mean that no
    // clip is open.
    clip_ = ++clip_openings;
    return true;
}

bool epoc_video_player::open_with_custom_stream(std::unique_ptr<common::ro_stream> stream) {
    if (!stream || !player_->open_custom_io(*stream)) {
        return false;
    }
    // The host player reads through a reference to this stream, so the stream is kept here until
    // close() or the next successful opening. A failed opening leaves the clip number as it was.
    kept_stream_ = std::move(stream);
    clip_ = ++clip_openings;
    return true;
}

epoc::surface_id epoc_video_player::export_surface(epoc::surface_registry &registry) {
    make_surface();
    return registry.add(surface());
}

bool epoc_video_player::set_done_notify(const kernel::notify_info &info) {
    // Only one request can wait at a time. A second one is refused, and the first stays pending.
    if (notify.sts != 0) {
        return false;
    }
    notify = info;
    return true;
}

void epoc_video_player::cancel_done_notify() {
    if (notify.sts != 0) {
        notify.complete(err_cancel);
    }
    // Clearing the request frees the place for the next one and keeps a later end of play from
    // completing it twice.
    notify = kernel::notify_info{};
}

void epoc_video_player::close() {
    // The order matters. The host player is closed first, which ends its use of the stream and the
    // surface; the windows are detached while surface() still returns something; then the surface
    // is given up, and the stream goes last.
    player_->close();
    clip_ = 0;
    for (epoc_video_posting_target &t : targets_) {
        if (t.canvas) {
            detach_target(t);
        }
    }
    // The windows stay registered. With this false, the next play() attaches each of them again to
    // the new surface.
    attached_ = false;
    finished_ = false;
    std::shared_ptr<epoc::window_surface> gone;
    {
        std::lock_guard guard(surface_lock_);
        // Moved out under the lock, so a picture posted from now on finds no surface; the rest is
        // done on the local reference, with the lock free.
        gone = std::move(surface_);
    }
    if (gone) {
        gone->streaming = false;
    }
    kept_stream_.reset();
}

dispatch::video_player_state epoc_video_player::saved_state() const {
    dispatch::video_player_state state;
    state.notify = notify;
    // The clip's number is saved, not its path: restore_state compares it to learn whether the
    // same opening is still in place.
    state.clip = clip_;
    state.playing = player_->is_playing();
    state.finished = finished_;
    state.position_us = player_->position();
    state.end_us = play_end_;
    return state;
}

void epoc_video_player::stop_player_holding_lock() {
    // For a caller that keeps the kernel lock. While the flag is up, a done callback that cannot
    // get the lock returns without touching the request, so the join can end. It is lowered again
    // so that later plays report their end as usual.
    joining_under_lock_ = true;
    stop_player();
    joining_under_lock_ = false;
}

void epoc_video_player::restore_state(const dispatch::video_player_state *saved) {
    // A window's attachments came back as the state had them: each
    // registered window shows this player's surface again.
    if (attached_) {
        const std::shared_ptr<epoc::window_surface> s = surface();
        for (epoc_video_posting_target &t : targets_) {
            // Windows that already show the surface, as background or overlay, are skipped;
            // attaching again would make a version 1 player note its own surface as the earlier
            // background.
            if (t.canvas && s && t.canvas->background_attachment.surface != s &&
                t.canvas->overlay_attachment.surface != s) {
                attach_target(t);
            }
        }
    }
    // The saved request replaces the present one, which is not completed. Without a saved record
    // the request is simply cleared and the player is left as it is.
    notify = saved ? saved->notify : kernel::notify_info{};
    if (!saved) {
        return;
    }
    // What plays now, or is just ending, was asked for after the save.
    stop_player_holding_lock();
    // Set after the stop, so that a done callback running during the stop cannot overwrite it.
    finished_ = saved->finished;
    if (!saved->playing) {
        return;
    }
    if (saved->clip == 0 || saved->clip != clip_) {
        // The clip it played was closed since: nothing is left to end it.
        if (notify.sts != 0) {
            // The guest still waits on the request it had at the save, so that request ends as
            // cancelled instead of hanging.
            notify.complete(err_cancel);
        }
        notify = kernel::notify_info{};
        return;
    }
    // Seeking first also clears finished_, so the plain play below does not rewind. Saved at
    // 5,000,000 us with an end of 9,000,000, the clip plays that range; saved without an end, it
    // goes on from 5,000,000.
    player_->set_position(saved->position_us);
    const u64 range[2] = {saved->position_us, saved->end_us};
    play(saved->end_us == ~u64{0} ? nullptr : range);
}

void epoc_video_player::on_window_destroyed(epoc::canvas_interface *win) {
    for (epoc_video_posting_target &t : targets_) {
        if (t.canvas && static_cast<epoc::canvas_interface *>(t.canvas) == win) {
            // The window is already going, so nothing is detached from it; the slot is just
            // emptied. That keeps the destructor and later calls away from the dead pointer and
            // lets the slot be used again.
            t = epoc_video_posting_target{};
        }
    }
}

// The host player calls this when play ends, with code 0 for a normal end.
void epoc_video_player::on_play_done(s32 code) {
    if (std::shared_ptr<epoc::window_surface> s = surface()) {
        s->streaming = false;
    }
    if (!kern_) {
        return;
    }
    // The destroyer or a state load may hold the kernel lock while it joins
    // this thread.
    while (!kern_->kern_lock.try_lock()) {
        // The lock is tried again and again, not waited for, since its holder may be joining this
        // very thread; a plain lock() would then never return. Between tries the flag is read, and
        // if it is raised the callback leaves with the request untouched.
        if (joining_under_lock_.load()) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // While the kernel is being wiped out, neither the request nor the end mark is touched.
    if (!kern_->is_wiping_out()) {
        // Only a normal end counts as finished. After a failure a plain play does not rewind to
        // the start.
        finished_ = code == 0;
        if (notify.sts != 0) {
            notify.complete(code == 0 ? err_none : err_general);
        }
        // Cleared before the lock is let go, so a guest thread that wakes can set its next request
        // at once.
        notify = kernel::notify_info{};
    }
    kern_->kern_lock.unlock();
}

// Gathers what the calls below need. A null system gives an env of defaults, and a missing
// dispatcher leaves the window server null.
video_env video_env_of(system *sys) {
    video_env env;
    if (!sys) {
        return env;
    }
    env.kern = sys->get_kernel_system();
    env.disp = get_host_dispatcher(sys);
    env.audio = sys->get_audio_driver();
    env.io = sys->get_io_system();
    env.ws = env.disp ? env.disp->get_window_server() : nullptr;
    return env;
}

// Returns a handle, or 0 when there is no dispatcher, the version is neither 1 nor 2, or the
// memory charge is refused.
u32 video_player_inst(const video_env &env, u32 version) {
    if (!env.disp || (version != 1 && version != 2)) {
        return 0;
    }
    common::host_memory_charge entry;
    // The host memory is charged to the calling process before the player is built, so a refusal
    // costs nothing. The charge then moves into the player and lives as long as it does.
    if (env.kern && !entry.hold(env.kern->host_memory_account(env.kern->crr_process()),
                                epoc_video_player::entry_host_bytes)) {
        return 0;
    }
    auto player = std::make_shared<epoc_video_player>(env.kern, nullptr, env.audio, version == 1);
    player->entry_memory = std::move(entry);
    return env.disp->video_players.add(std::move(player));
}

s32 video_player_register_window(const video_env &env, u32 handle, u32 session_handle, u32 window_handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const s32 index = p->register_window(env.ws, session_handle, window_handle);
    // The player's plain -1 becomes a bad handle code here; other results are indexes from 1 up.
    return index < 0 ? err_bad_handle : index;
}

s32 video_player_unregister_window(const video_env &env, u32 handle, s32 index) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    p->unregister_window(index);
    return err_none;
}

s32 video_player_set_display_rect(const video_env &env, u32 handle, s32 index, hle::guest_view<> rectangle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const auto r = hle::guest_view<guest_rect>(rectangle.process(), rectangle.guest_address()).get();
    if (!r) {
        return err_argument;
    }
    p->set_target_rect(index, r->to_rect());
    return err_none;
}

s32 video_player_set_geometry(const video_env &env, u32 handle, s32 index, hle::guest_view<> geometry) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const hle::guest_view<guest_rect> rects(geometry.process(), geometry.guest_address());
    // The guest gives two rectangles in a row: the extent at byte 0 and the clip at byte 16. Both
    // must be readable before either is used.
    const auto extent = rects.get(0);
    const auto clip = rects.get(1);
    if (!extent || !clip) {
        return err_argument;
    }
    return p->set_target_geometry(index, {extent->to_rect(), clip->to_rect()});
}

s32 video_player_set_crop(const video_env &env, u32 handle, hle::guest_view<> rectangle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const auto r = hle::guest_view<guest_rect>(rectangle.process(), rectangle.guest_address()).get();
    if (!r) {
        return err_argument;
    }
    return p->set_crop_region(r->to_rect());
}

s32 video_player_set_rotation(const video_env &env, u32 handle, s32 quarter_turns) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    p->set_rotation(quarter_turns);
    return err_none;
}

s32 video_player_window_rotation(const video_env &env, u32 handle, s32 index, s32 quarter_turns) {
    auto p = player_of(env, handle);
    return p ? p->set_window_rotation(index, quarter_turns) : err_bad_handle;
}

s32 video_player_open_file(const video_env &env, u32 handle, hle::guest_view<> path_descriptor) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!path_descriptor || !env.io) {
        return err_not_found;
    }
    // The length is read from the descriptor first, so an overlong name is refused before its text
    // is copied.
    const epoc::desc<char16_t> name(path_descriptor.guest_address());
    // No file has a longer name: nothing longer is read.
    if (name.get_length(path_descriptor.process()) > max_guest_path_length) {
        return err_not_found;
    }
    const std::u16string text = name.to_std_string(path_descriptor.process());
    LOG_TRACE(hle_dispatcher, "Open a new video to play with path: {}", common::ucs2_to_utf8(text));
    // A zero character inside the name is refused, since code that stops at the first zero would
    // see a different, shorter path.
    if (text.empty() || text.find(u'\0') != std::u16string::npos) {
        return err_not_found;
    }
    const guest_path path(text);
    if (!env.io->exist(path)) {
        return err_not_found;
    }
    // Every guest file reaches the player as a stream of the file server's
    // drives, ROM images included; no guest path is handed on as a name.
    std::unique_ptr<file> f = env.io->open_file(path, open_mode_read | open_mode_binary);
    if (!f) {
        return err_not_found;
    }
    // The file exists at this point, so a failure here means the host player could not open its
    // contents.
    return p->open_with_custom_stream(std::make_unique<guest_file_stream>(std::move(f))) ? err_none
                                                                                         : err_not_supported;
}

s32 video_player_play(const video_env &env, u32 handle, hle::guest_view<> range) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    std::optional<u64> start, end;
    if (range) {
        // Two 64-bit words: the start at byte 0 and the end at byte 8. If either cannot be read,
        // the clip plays as if no range was given.
        const hle::guest_view<u64> words(range.process(), range.guest_address());
        start = words.get(0);
        end = words.get(1);
    }
    // The earlier play is ended before the new one starts, with the kernel lock let go so its done
    // callback can finish.
    unlocked(env.kern, [&] { p->stop_player(); });
    if (start && end) {
        const u64 r[2] = {*start, *end};
        p->play(r);
    } else {
        p->play(nullptr);
    }
    return err_none;
}

s32 video_player_pause(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    unlocked(env.kern, [&] { p->pause_player(); });
    return err_none;
}

s32 video_player_stop(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    unlocked(env.kern, [&] { p->stop_player(); });
    // A stopped player starts again from the beginning.
    p->set_position(0);
    return err_none;
}

// The result is 1 when a player was removed and 0 otherwise, not an error code.
s32 video_player_destroy(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return 0;
    }
    // Stopped here with the lock let go, so that little is left to wait for when the player is
    // destroyed. That happens once the last shared owner goes, which may be p at the end of this
    // call, with the kernel lock held again.
    unlocked(env.kern, [&] { p->stop_player(); });
    // Nothing is left to finish a pending done request: it is cancelled.
    p->cancel_done_notify();
    // Can still be 0: another guest thread may have removed the handle while the lock was let go.
    return env.disp->video_players.remove(handle) ? 1 : 0;
}

s32 video_player_set_done_notify(const video_env &env, u32 handle, address status) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // The status address is stored together with the calling thread, and the request is completed
    // later by the end of play or a cancel.
    if (!p->set_done_notify(kernel::notify_info(status, env.kern ? env.kern->crr_thread() : nullptr))) {
        LOG_ERROR(driver_video, "There's already a pending done notification!");
        return err_in_use;
    }
    return err_none;
}

s32 video_player_cancel_done_notify(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    p->cancel_done_notify();
    return err_none;
}

s32 video_player_close(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // close() does not let the kernel lock go itself, so the player is stopped here first, where
    // the done callback can still get the lock.
    unlocked(env.kern, [&] { p->stop_player(); });
    p->set_position(0);
    p->close();
    return err_none;
}

s32 video_player_set_position(const video_env &env, u32 handle, hle::guest_view<> time) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // The time is copied out of guest memory before the lock is let go, so a guest thread running
    // meanwhile cannot change it.
    const auto us = hle::guest_view<u64>(time.process(), time.guest_address()).get();
    if (!us) {
        return err_argument;
    }
    unlocked(env.kern, [&] { p->set_position(*us); });
    return err_none;
}

s32 video_player_position(const video_env &env, u32 handle, hle::guest_view<> time) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // Times are passed in microseconds as a 64-bit value, the same unit that set_position takes.
    const u64 us = p->host()->position();
    return hle::guest_view<u64>(time.process(), time.guest_address()).set(us) ? err_none : err_argument;
}

s32 video_player_duration(const video_env &env, u32 handle, hle::guest_view<> time) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    const u64 us = p->host()->duration();
    return hle::guest_view<u64>(time.process(), time.guest_address()).set(us) ? err_none : err_argument;
}

s32 video_player_max_volume(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    return p ? static_cast<s32>(p->host()->max_volume()) : err_bad_handle;
}

s32 video_player_current_volume(const video_env &env, u32 handle) {
    auto p = player_of(env, handle);
    return p ? static_cast<s32>(p->host()->volume()) : err_bad_handle;
}

s32 video_player_set_volume(const video_env &env, u32 handle, s32 volume) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    // Taken unsigned, as the host player clamps it: a negative one is loudest.
    return p->host()->set_volume(static_cast<u32>(volume)) ? err_none : err_argument;
}

s32 video_player_frame_size(const video_env &env, u32 handle, hle::guest_view<> size) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!size) {
        return err_argument;
    }
    const vec2 s = p->host()->get_video_size();
    // The size is not known until a clip with a picture is open, so the guest is told to try later
    // and its buffer is left alone.
    if (s.x <= 0 || s.y == 0) {
        return err_not_ready;
    }
    // Width first, then height, 8 bytes in all.
    const s32 words[2] = {s.x, s.y};
    return size.write_bytes(0, words, sizeof(words)) ? err_none : err_argument;
}

s32 video_player_surface_id(const video_env &env, u32 handle, hle::guest_view<> id) {
    auto p = player_of(env, handle);
    if (!p) {
        return err_bad_handle;
    }
    if (!id) {
        return err_argument;
    }
    // Tested before the export, because export_surface would make a surface and put it in the
    // registry.
    if (!env.ws || p->host()->get_video_size().x <= 0) {
        return err_not_ready;
    }
    const epoc::surface_id sid = p->export_surface(env.ws->surfaces);
    return id.write_bytes(0, sid.data(), sizeof(sid)) ? err_none : err_argument;
}

namespace {

// These rows fit the plain calls above to the table's form: each builds a fresh env from the
// system and ignores the second argument. This one takes no version from the guest and makes a
// version 1 player.
u32 row_inst(system *sys, u32) { return video_player_inst(video_env_of(sys), 1); }
u32 row_inst_with_version(system *sys, u32, u32 version) { return video_player_inst(video_env_of(sys), version); }
s32 row_register_window(system *sys, u32, u32 h, u32 session, u32 window) {
    return video_player_register_window(video_env_of(sys), h, session, window);
}
s32 row_unregister_window(system *sys, u32, u32 h, s32 index) {
    return video_player_unregister_window(video_env_of(sys), h, index);
}
s32 row_set_display_rect(system *sys, u32, u32 h, s32 index, hle::guest_view<> r) {
    return video_player_set_display_rect(video_env_of(sys), h, index, r);
}
s32 row_set_geometry(system *sys, u32, u32 h, s32 index, hle::guest_view<> g) {
    return video_player_set_geometry(video_env_of(sys), h, index, g);
}
s32 row_set_crop(system *sys, u32, u32 h, hle::guest_view<> r) { return video_player_set_crop(video_env_of(sys), h, r); }
s32 row_set_rotation(system *sys, u32, u32 h, s32 q) { return video_player_set_rotation(video_env_of(sys), h, q); }
s32 row_window_rotation(system *sys, u32, u32 h, s32 index, s32 q) {
    return video_player_window_rotation(video_env_of(sys), h, index, q);
}
s32 row_open_file(system *sys, u32, u32 h, hle::guest_view<> path) {
    return video_player_open_file(video_env_of(sys), h, path);
}
s32 row_play(system *sys, u32, u32 h, hle::guest_view<> range) { return video_player_play(video_env_of(sys), h, range); }
s32 row_pause(system *sys, u32, u32 h) { return video_player_pause(video_env_of(sys), h); }
s32 row_stop(system *sys, u32, u32 h) { return video_player_stop(video_env_of(sys), h); }
s32 row_destroy(system *sys, u32, u32 h) { return video_player_destroy(video_env_of(sys), h); }
s32 row_set_done_notify(system *sys, u32, u32 h, ptr<void> status) {
    return video_player_set_done_notify(video_env_of(sys), h, status.ptr_address);
}
s32 row_cancel_done_notify(system *sys, u32, u32 h) { return video_player_cancel_done_notify(video_env_of(sys), h); }
s32 row_close(system *sys, u32, u32 h) { return video_player_close(video_env_of(sys), h); }
s32 row_set_position(system *sys, u32, u32 h, hle::guest_view<> t) {
    return video_player_set_position(video_env_of(sys), h, t);
}
s32 row_position(system *sys, u32, u32 h, hle::guest_view<> t) { return video_player_position(video_env_of(sys), h, t); }
s32 row_duration(system *sys, u32, u32 h, hle::guest_view<> t) { return video_player_duration(video_env_of(sys), h, t); }
s32 row_max_volume(system *sys, u32, u32 h) { return video_player_max_volume(video_env_of(sys), h); }
s32 row_current_volume(system *sys, u32, u32 h) { return video_player_current_volume(video_env_of(sys), h); }
s32 row_set_volume(system *sys, u32, u32 h, s32 v) { return video_player_set_volume(video_env_of(sys), h, v); }
s32 row_frame_size(system *sys, u32, u32 h, hle::guest_view<> s) {
    return video_player_frame_size(video_env_of(sys), h, s);
}
s32 row_surface_id(system *sys, u32, u32 h, hle::guest_view<> id) {
    return video_player_surface_id(video_env_of(sys), h, id);
}

} // namespace

// Guest code picks a call by its number, so an entry's number has to stay as it is. The numbers
// have gaps and do not follow the order of the functions above. Each row is wrapped in
// guarded_media_row.
void register_video_functions(table_builder &rows) {
    rows.add(0x0080, guarded_media_row<&row_inst>);
    rows.add(0x0081, guarded_media_row<&row_register_window>);
    rows.add(0x0082, guarded_media_row<&row_set_display_rect>);
    rows.add(0x0083, guarded_media_row<&row_open_file>);
    rows.add(0x0085, guarded_media_row<&row_play>);
    rows.add(0x0086, guarded_media_row<&row_pause>);
    rows.add(0x0087, guarded_media_row<&row_stop>);
    rows.add(0x0088, guarded_media_row<&row_destroy>);
    rows.add(0x008C, guarded_media_row<&row_set_done_notify>);
    rows.add(0x008D, guarded_media_row<&row_cancel_done_notify>);
    rows.add(0x008E, guarded_media_row<&row_close>);
    rows.add(0x008F, guarded_media_row<&row_set_position>);
    rows.add(0x0090, guarded_media_row<&row_position>);
    rows.add(0x0091, guarded_media_row<&row_duration>);
    rows.add(0x0092, guarded_media_row<&row_max_volume>);
    rows.add(0x0093, guarded_media_row<&row_current_volume>);
    rows.add(0x0094, guarded_media_row<&row_set_volume>);
    rows.add(0x0095, guarded_media_row<&row_set_rotation>);
    rows.add(0x0096, guarded_media_row<&row_unregister_window>);
    rows.add(0x0097, guarded_media_row<&row_set_geometry>);
    // The later way to make a player, with the version given by the guest; 0x0080 stays for
    // callers that give none.
    rows.add(0x0098, guarded_media_row<&row_inst_with_version>);
    rows.add(0x0099, guarded_media_row<&row_set_crop>);
    rows.add(0x009A, guarded_media_row<&row_frame_size>);
    rows.add(0x009B, guarded_media_row<&row_window_rotation>);
    rows.add(0x009C, guarded_media_row<&row_surface_id>);
}

} // namespace tavrin::dispatch
