/*
 * Keeps the state of one display: its mode, focus group, scale, bitmap and callback lists. Mode
 * changes come together in set_screen_mode, which rotation and restored application settings both
 * go through; it updates the mode fields first and then informs callbacks and clients. A focus
 * change stores the settings of the group that leaves and applies those of the one that arrives,
 * possibly on another screen. Frame counting and vsync pacing share a steady clock.
 */
#include <services/window/screen.h>

#include <services/window/classes/wingroup.h>
#include <services/window/classes/wsobj.h>
#include <services/window/window.h>

#include <common/log.h>
#include <config/app_settings.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace tavrin::epoc {

namespace {

// A steady clock never runs backwards when the system time is set, which the unsigned subtractions
// on these values depend on.
u64 steady_now_us() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

template <typename F>
std::size_t screen::callback_list<F>::add(void *userdata, F cb) {
    const std::lock_guard<std::mutex> guard(lock);
    slot s{userdata, std::move(cb)};
    return slots.add(s);
}

// Waits for a fire in progress on another thread, so a removed callback does not run once this has
// returned.
template <typename F>
bool screen::callback_list<F>::remove(std::size_t id) {
    const std::lock_guard<std::mutex> guard(lock);
    return slots.remove(id);
}

// The lock is held while the callbacks run, so a callback must not add to or remove from the list
// that is calling it: the mutex is not recursive.
template <typename F>
template <typename... Args>
void screen::callback_list<F>::fire(Args &&...args) {
    const std::lock_guard<std::mutex> guard(lock);
    for (auto &s : slots) {
        if (s.cb) {
            // The arguments are passed on without forwarding, because a callback that moved from
            // one would leave it empty for the next.
            s.cb(s.userdata, args...);
        }
    }
}

screen::screen() = default;

screen::~screen() {
    abandon_copy_back();
    abandon_bitmap_request();
    // Groups unlink themselves from the root.
    builtin_group.reset();
    root.reset();
}

// Picks two modes: the first valid one becomes current, and the first valid one without rotation
// becomes the physical mode. With an invalid mode 0, mode 1 turned by 90 and an upright mode 2,
// crr_mode is 1 and physical_mode is 2.
screen::screen(int number_, const config::screen &conf, bool make_builtin_group)
    : number(number_),
      config(conf) {
    root = std::make_unique<window>(nullptr, this, nullptr, window_kind::root);
    if (make_builtin_group) {
        builtin_group = std::make_unique<window_group>(nullptr, this, root.get(), 0);
        builtin_group->flags |= window::flag_focus_receiveable;
    }
    int first_valid = -1;
    int first_upright = -1;
    // The mode index is a byte: modes past 256 are never current.
    for (std::size_t i = 0; i < std::min<std::size_t>(config.modes.size(), 256); ++i) {
        const screen_mode &m = config.modes[i];
        if (!m.valid) {
            continue;
        }
        if (first_valid < 0) {
            first_valid = static_cast<int>(i);
        }
        if (first_upright < 0 && m.rotation == 0) {
            first_upright = static_cast<int>(i);
        }
    }
    // With no valid mode the index falls back to 0; current_mode copes even with an empty list.
    crr_mode = static_cast<u8>(std::max(first_valid, 0));
    physical_mode = static_cast<u8>(first_upright >= 0 ? first_upright : crr_mode);
    const screen_mode &mode = current_mode();
    display_mode = mode.display_mode;
    fb_mode = fb_default_mode = mode.fb_display_mode;
    rotation = mode.rotation;
    if (config.auto_clear) {
        flags |= flag_auto_clear;
    }
}

// Gives a usable reference in each case: a default mode when the list is empty, and the first mode
// when the index is past the end.
const screen_mode &screen::current_mode() const {
    static const screen_mode none{};
    if (config.modes.empty()) {
        return none;
    }
    if (crr_mode >= config.modes.size()) {
        return config.modes.front();
    }
    return config.modes[crr_mode];
}

const screen_mode *screen::mode_info(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= config.modes.size()) {
        return nullptr;
    }
    return &config.modes[index];
}

// Reports the upright size whatever the current rotation. If the physical mode is itself rotated,
// the first upright mode in the list is used, and only without one does the current mode decide.
vec2 screen::size() const {
    if (const screen_mode *m = mode_info(physical_mode); m && m->rotation == 0) {
        return m->size;
    }
    for (const auto &m : config.modes) {
        if (m.rotation == 0) {
            return m.size;
        }
    }
    return current_mode().size;
}

window *screen::get_group_chain() const { return root ? root->child : nullptr; }

namespace {

// The front-most focusable group, when it has a client.
window_group *focusable_group(const screen &scr) {
    for (window *w = scr.get_group_chain(); w; w = w->sibling) {
        if (w->kind == window_kind::group && (w->flags & window::flag_focus_receiveable)) {
            // A focusable group without a client ends the search with null; groups behind it are
            // not considered.
            return w->client ? static_cast<window_group *>(w) : nullptr;
        }
    }
    return nullptr;
}

} // namespace

// Works out the focus anew from the group order. Only the server's focus screen sends gain and
// loss; on another screen a change is merely recorded. When the focus screen has no candidate
// left, the first other screen with one takes over. A group passed as destroying gets no loss
// notice, and its settings are not stored.
window_group *screen::update_focus(window_server *server, window_group *destroying) {
    window_group *fresh = focusable_group(*this);
    window_group *old = focus;
    focus = fresh;
    const bool is_focus_screen = server && server->focus_screen == this;

    screen *other = nullptr;
    window_group *other_group = nullptr;
    if (is_focus_screen && !fresh) {
        for (screen *s = server->get_screens(); s; s = s->next) {
            if (s == this) {
                continue;
            }
            if (window_group *g = focusable_group(*s)) {
                other = s;
                other_group = g;
                break;
            }
        }
    }
    // Old and fresh may both be null while another screen can take over, so equality alone is not
    // enough to stop here.
    if (old == fresh && !other) {
        return old;
    }
    drivers::graphics_driver *driver = server ? server->get_graphics_driver() : nullptr;
    if (old && old != destroying && is_focus_screen) {
        if (fresh) {
            // Must come before restore_from_config, which overwrites the values saved here, and
            // before the scaling flag is cleared below, since that flag is saved too.
            store_to_config(driver, old->setting);
        }
        old->lost_focus();
        flags &= ~flag_content_scaling_disabled;
    }
    if (other) {
        // The new focus is in place before the notices go out, so code reached through them sees
        // the new state.
        server->focus_screen = other;
        other->focus = other_group;
        other_group->gain_focus();
        other->restore_from_config(driver, other_group->setting, server);
        server->send_focus_group_change_events(other);
        other->fire_focus_change_callbacks(focus_change_target);
        return other_group;
    }
    if (is_focus_screen && fresh) {
        fresh->gain_focus();
        restore_from_config(driver, fresh->setting, server);
        server->send_focus_group_change_events(this);
        fire_focus_change_callbacks(focus_change_target);
        return fresh;
    }
    return nullptr;
}

void screen::get_max_num_colors(int &colours, int &greys) const {
    const int count = get_num_colors_from_display_mode(display_mode);
    const bool colour = is_display_mode_color(display_mode);
    colours = colour ? count : 0;
    greys = colour ? 0 : count;
}

int screen::screen_buffer_byte_width(epoc::display_mode m) const {
    const int bpp = get_bpp_from_display_mode(m);
    // The minimum width can make rows longer than the mode needs. The cap of 1 << 20 pixels keeps
    // the value within s32 and the byte width of a 32-bit row within int.
    const int pixels = std::max(current_mode().size.x, static_cast<s32>(std::min<u32>(min_buffer_width, 1u << 20)));
    int width = get_byte_width(pixels, bpp);
    if ((flags & flag_buffer_lines_padded) && bpp == 32) {
        // Rounds up to a multiple of 64 bytes: 1000 becomes 1024, and 1024 stays.
        width = (width + 63) & ~63;
    }
    return width;
}

// The pixels begin after a header in the chunk. The result is null while there is no chunk or no
// host address, so callers must test it.
u8 *screen::screen_buffer_ptr() {
    void *base = screen_buffer_chunk ? screen_buffer_chunk->host_base() : nullptr;
    return base ? static_cast<u8 *>(base) + screen_buffer_header_size : nullptr;
}

vec2 screen::bitmap_size() const {
    const vec2 s = current_mode().size;
    // The cast drops the fraction: 175 pixels at scale 1.5 are 262.5, giving 262.
    return vec2(static_cast<s32>(static_cast<float>(s.x) * display_scale_factor),
                static_cast<s32>(static_cast<float>(s.y) * display_scale_factor));
}

std::size_t screen::add_screen_redraw_callback(void *userdata, screen_redraw_callback cb) {
    return redraw_callbacks.add(userdata, std::move(cb));
}

bool screen::remove_screen_redraw_callback(std::size_t id) { return redraw_callbacks.remove(id); }

void screen::fire_screen_redraw_callbacks(bool counted) {
    if (counted) {
        count_frame();
    }
    redraw_callbacks.fire(this, counted);
}

std::size_t screen::add_focus_change_callback(void *userdata, focus_change_callback cb) {
    return focus_callbacks.add(userdata, std::move(cb));
}

bool screen::remove_focus_change_callback(std::size_t id) { return focus_callbacks.remove(id); }

void screen::fire_focus_change_callbacks(focus_change_property prop) { focus_callbacks.fire(focus, prop); }

std::size_t screen::add_screen_mode_change_callback(void *userdata, screen_mode_change_callback cb) {
    return mode_callbacks.add(userdata, std::move(cb));
}

bool screen::remove_screen_mode_change_callback(std::size_t id) { return mode_callbacks.remove(id); }

void screen::fire_screen_mode_change_callbacks(int previous_mode) { mode_callbacks.fire(this, previous_mode); }

// Counts frames in windows of at least one second. If 30 frames were counted and the next comes
// after the second is over, last_second becomes 30 and that frame opens the new window as number
// 1. A window closes only when a frame arrives, so the last figure stands while nothing is drawn.
void screen::count_frame() {
    const u64 now = steady_now_us();
    if (fps.frames != 0 && now - fps.window_start_us < 1000000) {
        ++fps.frames;
        return;
    }
    fps.last_second = fps.frames;
    fps.window_start_us = now;
    fps.frames = 1;
}

u64 screen::vsync_delay_us() { return vsync_delay_us(steady_now_us()); }

// Returns how long to wait for the next tick. At rate 50 the period is 20000: with the last tick
// at 100000, a call at 105000 moves the tick to 120000 and returns 15000, and a call at 106000
// then returns 14000 without moving it. Had the first call come at 145000, the tick would move to
// 140000 and the result be 0.
u64 screen::vsync_delay_us(u64 now) {
    // A changed rate starts a new rhythm from now without delay. The zero test also protects the
    // division below.
    if (refresh_rate == 0 || refresh_rate != vsync.rate) {
        vsync.rate = refresh_rate;
        vsync.last_tick_us = now;
        return 0;
    }
    if (now < vsync.last_tick_us) {
        return vsync.last_tick_us - now;
    }
    const u64 period = 1000000 / refresh_rate;
    const u64 elapsed = now - vsync.last_tick_us;
    if (elapsed < period) {
        vsync.last_tick_us += period;
        return vsync.last_tick_us - now;
    }
    vsync.last_tick_us += (elapsed / period) * period;
    return 0;
}

void screen::set_native_scale_factor(drivers::graphics_driver *driver, float scale_x, float scale_y) {
    native_scale_x = scale_x;
    native_scale_y = scale_y;
    // The smaller factor lets the picture fit both ways, and it never goes below 1: 2.5 by 2 gives
    // 2, and 0.5 by 0.5 gives 1. The native factors are stored even when content scaling is off.
    const float scale =
        (flags & flag_content_scaling_disabled) ? 1.0f : std::max(1.0f, std::min(scale_x, scale_y));
    if (scale == display_scale_factor) {
        return;
    }
    display_scale_factor = scale;
    // The caller draws the bitmap at the new scale right after this: it must
    // have that size and content before the caller's list runs.
    if (driver && screen_texture && driver == texture_driver) {
        drivers::graphics_command_builder builder;
        follow_bitmap_size(builder);
        redraw(builder, true);
        // The redraw covers pixels the application wrote directly, so each row is marked dirty and
        // the framebuffer is recorded again in the same command list, after the redraw.
        if (direct_mapped || dsa_usage > 0) {
            std::fill(observer.dirty_rows.begin(), observer.dirty_rows.end(), true);
            record_framebuffer(builder, nullptr, nullptr, 0);
        }
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
}

void screen::try_change_display_rescale(drivers::graphics_driver *driver, float factor) {
    if (display_scale_factor == factor) {
        return;
    }
    display_scale_factor = factor;
    // A bitmap handle means something only to the driver that made it, so another driver must not
    // be given it. Here the new content is left to a later redraw through flag_dirty.
    if (driver && screen_texture && driver == texture_driver) {
        const vec2 target = bitmap_size();
        drivers::graphics_command_builder builder;
        builder.resize_bitmap(screen_texture, target);
        texture_size = target;
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
        flags |= flag_dirty;
    }
}

void screen::set_screen_mode(window_server *server, drivers::graphics_driver *driver, int index) {
    const screen_mode *mode = mode_info(index);
    // The current mode is stored in a byte, so an index above 255 would wrap round to a different
    // mode.
    if (!mode || !mode->valid || index > 255) {
        return;
    }
    const int old = crr_mode;
    const screen_mode *before = mode_info(old);
    // Compared before display_mode is overwritten below; the later steps need to know whether the
    // depth really changed.
    const bool same_depth = mode->display_mode == display_mode;
    if (index != old) {
        LOG_TRACE(service_window, "Screen mode changed to {}", index);
    }
    // Direct access to pixels of another depth stops before anyone hears of
    // the new mode.
    if (!same_depth) {
        abort_all_dsas(2);
    }
    crr_mode = static_cast<u8>(index);
    rotation = mode->rotation;
    if (index == old) {
        // The same mode again: the bitmap follows the mode's size at the
        // present scale.
        if (driver && screen_texture && driver == texture_driver) {
            resize(driver);
        }
        return;
    }
    display_mode = mode->display_mode;
    fb_default_mode = fb_mode = mode->fb_display_mode;
    reset_framebuffer_tracking();
    discard_dsa_texture(driver);
    // A bitmap not made yet is made at the new size by the redraw tick.
    if (driver && screen_texture && driver == texture_driver) {
        resize(driver);
    }
    // Sent once the mode fields are updated, so listeners that query the screen get the new mode,
    // with the old index as their argument.
    fire_screen_mode_change_callbacks(old);
    if (server) {
        server->send_screen_change_events(this);
    }
    if (!before || before->size != mode->size || !same_depth) {
        // A change of depth has already ended direct access above, so it is not aborted twice.
        if (same_depth) {
            abort_all_dsas(3);
        }
        // A new size or depth redraws the whole screen, whatever the regions say.
        flags |= flag_dirty;
        need_update_visible_regions(true);
        recalculate_visible_regions(true);
    }
}

// Under the orientation lock the mode stays and only software_rotation is noted, which key
// shipping uses to turn scancodes. Otherwise the first valid mode with this rotation is set, and
// if there is none nothing changes.
void screen::set_rotation(window_server *server, drivers::graphics_driver *driver, int degrees) {
    if (flags & flag_orientation_locked) {
        software_rotation = degrees;
        return;
    }
    for (std::size_t i = 0; i < config.modes.size(); ++i) {
        if (config.modes[i].valid && config.modes[i].rotation == degrees) {
            software_rotation = 0;
            set_screen_mode(server, driver, static_cast<int>(i));
            return;
        }
    }
}

void screen::set_orientation_lock(drivers::graphics_driver *, bool lock) {
    const bool locked = (flags & flag_orientation_locked) != 0;
    // Returning early keeps a repeated lock from resetting a software rotation noted since the
    // first one.
    if (lock == locked) {
        return;
    }
    if (lock) {
        flags |= flag_orientation_locked;
        software_rotation = 0;
    } else {
        flags &= ~flag_orientation_locked;
    }
}

void screen::restore_from_config(drivers::graphics_driver *driver, const tavrin::config::app_setting &setting,
                                 window_server *server) {
    if (server && setting.screen_mode != crr_mode && mode_info(setting.screen_mode)) {
        set_screen_mode(server, driver, setting.screen_mode);
    }
    // refresh_rate is a byte: a setting of 300 becomes 255 here, where a bare cast would give 44.
    refresh_rate = static_cast<u8>(std::min<u32>(setting.fps, 255));
    flags &= ~flag_content_scaling_disabled;
    if (setting.screen_upscale_method != 0) {
        flags |= flag_content_scaling_disabled;
        if (driver) {
            try_change_display_rescale(driver, 1.0f);
        } else {
            // Without a driver no bitmap can be resized, so only the factor is recorded.
            display_scale_factor = 1.0f;
        }
    }
    upscale = setting.screen_upscale;
    if (driver) {
        driver->set_upscale_shader(setting.filter_shader_path);
    }
}

// The counterpart of restore_from_config. A frame rate that was capped there is written back as
// the capped value.
void screen::store_to_config(drivers::graphics_driver *driver, tavrin::config::app_setting &setting) {
    setting.fps = refresh_rate;
    setting.screen_mode = crr_mode;
    setting.screen_upscale_method = (flags & flag_content_scaling_disabled) ? 1 : 0;
    setting.screen_upscale = upscale;
    if (driver) {
        setting.filter_shader_path = driver->get_active_upscale_shader();
    }
}

// A zero handle means no bitmap and clears the driver and size with it, which keeps the
// texture_driver checks elsewhere consistent. The previous handle is only forgotten here, not
// destroyed.
void screen::use_bitmap(drivers::graphics_driver *driver, u64 handle, vec2 size) {
    screen_texture = handle;
    texture_driver = handle ? driver : nullptr;
    texture_size = handle ? size : vec2();
}

} // namespace tavrin::epoc
