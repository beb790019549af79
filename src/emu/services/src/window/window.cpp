#include <services/window/window.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <system/neighbours.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrin::epoc {

int get_bpp_from_display_mode(display_mode mode) {
    switch (mode) {
    case display_mode_gray2:
        return 1;
    case display_mode_gray4:
        return 2;
    case display_mode_gray16:
    case display_mode_color16:
        return 4;
    case display_mode_gray256:
    case display_mode_color256:
        return 8;
    case display_mode_color4k:
        return 12;
    case display_mode_color64k:
        return 16;
    case display_mode_color16mu:
    case display_mode_color16ma:
    case display_mode_color16map:
        return 32;
    default:
        return 24;
    }
}

int get_num_colors_from_display_mode(display_mode mode) {
    switch (mode) {
    case display_mode_gray2:
        return 2;
    case display_mode_gray4:
        return 4;
    case display_mode_gray16:
    case display_mode_color16:
        return 16;
    case display_mode_gray256:
    case display_mode_color256:
        return 256;
    case display_mode_color4k:
        return 4096;
    case display_mode_color64k:
        return 65536;
    case display_mode_color16m:
    case display_mode_color16mu:
    case display_mode_color16ma:
    case display_mode_color16map:
        return 16777216;
    default:
        return 0;
    }
}

bool is_display_mode_mono(display_mode mode) { return mode < display_mode_color16; }

int get_byte_width(int width, int bits_per_pixel) {
    if (width < 0) {
        return 0;
    }
    // In 64 bits: a wide line must not wrap before it is cut back to int.
    const s64 w = width;
    s64 bytes = 0;
    switch (bits_per_pixel) {
    case 1:
        bytes = ((w + 31) >> 5) << 2;
        break;
    case 2:
        bytes = ((w + 15) >> 4) << 2;
        break;
    case 4:
        bytes = ((w + 7) >> 3) << 2;
        break;
    case 8:
        bytes = ((w + 3) >> 2) << 2;
        break;
    case 12:
    case 16:
        bytes = ((w + 1) >> 1) << 2;
        break;
    case 24:
        bytes = ((3 * w + 11) / 12) * 12;
        break;
    case 32:
        bytes = w << 2;
        break;
    default:
        return 0;
    }
    return bytes > 0x7FFFFFFF ? 0 : static_cast<int>(bytes);
}

int get_approximate_pixel_to_twips_mul(epocver ver) {
    switch (static_cast<int>(ver)) {
    case 3:
        return 16;
    case 2:
    case 4:
    case 5:
    case 6:
    case 8:
        return 15;
    case 9:
    case 10:
    case 11:
    case 12:
        return 9;
    default:
        return 8;
    }
}

const screen_mode &screen::current_mode() const {
    static const screen_mode none{};
    if (modes.empty()) {
        return none;
    }
    if (crr_mode < 0 || static_cast<std::size_t>(crr_mode) >= modes.size()) {
        return modes.front();
    }
    return modes[crr_mode];
}

vec2 screen::size() const {
    for (const auto &m : modes) {
        if (m.rotation == 0) {
            return m.size;
        }
    }
    return current_mode().size;
}

int screen::screen_buffer_byte_width() const {
    const int bpp = get_bpp_from_display_mode(disp_mode);
    int width = get_byte_width(current_mode().size.x, bpp);
    if ((flags & flag_buffer_lines_padded) && bpp == 32) {
        width = (width + 63) & ~63;
    }
    return width;
}

u8 *screen::screen_buffer_ptr() {
    void *base = screen_buffer_chunk ? screen_buffer_chunk->host_base() : nullptr;
    return base ? static_cast<u8 *>(base) + screen_buffer_header_size : nullptr;
}

vec2 screen::bitmap_size() const {
    const vec2 s = current_mode().size;
    return vec2(static_cast<s32>(static_cast<float>(s.x) * display_scale_factor),
                static_cast<s32>(static_cast<float>(s.y) * display_scale_factor));
}

std::size_t screen::add_screen_redraw_callback(void *userdata, screen_redraw_callback cb) {
    const std::lock_guard<std::mutex> guard(redraw_callbacks_mutex);
    for (std::size_t i = 0; i < redraw_callbacks.size(); ++i) {
        if (!redraw_callbacks[i].cb) {
            redraw_callbacks[i] = redraw_slot{userdata, std::move(cb)};
            return i + 1;
        }
    }
    redraw_callbacks.push_back(redraw_slot{userdata, std::move(cb)});
    return redraw_callbacks.size();
}

bool screen::remove_screen_redraw_callback(std::size_t id) {
    const std::lock_guard<std::mutex> guard(redraw_callbacks_mutex);
    if (id == 0 || id > redraw_callbacks.size()) {
        return false;
    }
    redraw_callbacks[id - 1] = redraw_slot{};
    return true;
}

void screen::fire_screen_redraw_callbacks(bool is_dsa) {
    const std::lock_guard<std::mutex> guard(redraw_callbacks_mutex);
    for (auto &slot : redraw_callbacks) {
        if (slot.cb) {
            slot.cb(slot.userdata, this, is_dsa);
        }
    }
}

void screen::set_native_scale_factor(drivers::graphics_driver *driver, float scale_x, float scale_y) {
    native_scale_x = scale_x;
    native_scale_y = scale_y;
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
        if (record_upload(builder)) {
            drivers::command_list list = builder.take_command_list();
            driver->submit_command_list(list);
        }
    }
}

// The bitmap holds the buffer at the display scale. It is scaled here, on the
// host, by nearest neighbour: one upload per redraw, and the bitmap is the
// exact pixel copy the front end then draws from.
bool screen::record_upload(drivers::graphics_command_builder &builder) {
    if (!screen_texture || get_bpp_from_display_mode(disp_mode) != 32) {
        return false;
    }
    const u8 *pixels = screen_buffer_ptr();
    const vec2 mode_size = current_mode().size;
    const int w = mode_size.x;
    const int h = mode_size.y;
    const u64 stride = static_cast<u64>(screen_buffer_byte_width());
    if (!pixels || w <= 0 || h <= 0) {
        return false;
    }
    // Only what the chunk has committed is read.
    const u64 needed = screen_buffer_header_size + stride * static_cast<u64>(h);
    if (screen_buffer_chunk->bottom_offset() != 0 || screen_buffer_chunk->top_offset() < needed) {
        return false;
    }
    const vec2 target = bitmap_size();
    if (target.x <= 0 || target.y <= 0) {
        return false;
    }
    if (target != texture_size) {
        builder.resize_bitmap(screen_texture, target);
        texture_size = target;
    }
    // The guest's alpha byte means nothing on the screen.
    builder.set_swizzle(screen_texture, drivers::channel_swizzle::red, drivers::channel_swizzle::green,
                        drivers::channel_swizzle::blue, drivers::channel_swizzle::one);
    if (target.x == w && target.y == h) {
        const std::size_t per_line = stride > static_cast<u64>(w) * 4 ? stride / 4 : 0;
        builder.update_bitmap(screen_texture, reinterpret_cast<const char *>(pixels), stride * h, vec2(0, 0),
                              mode_size, per_line, true);
        return true;
    }
    const u64 tw = static_cast<u64>(target.x);
    const u64 th = static_cast<u64>(target.y);
    const u64 out_stride = tw * 4;
    u8 *out = new u8[out_stride * th];
    std::vector<u32> source_x(tw);
    for (u64 dx = 0; dx < tw; ++dx) {
        source_x[dx] = static_cast<u32>(dx * static_cast<u64>(w) / tw);
    }
    u64 last_sy = ~0ull;
    for (u64 dy = 0; dy < th; ++dy) {
        const u64 sy = dy * static_cast<u64>(h) / th;
        u8 *row = out + dy * out_stride;
        if (sy == last_sy) {
            std::memcpy(row, row - out_stride, out_stride);
            continue;
        }
        const u8 *src = pixels + sy * stride;
        for (u64 dx = 0; dx < tw; ++dx) {
            std::memcpy(row + dx * 4, src + static_cast<u64>(source_x[dx]) * 4, 4);
        }
        last_sy = sy;
    }
    builder.update_bitmap(screen_texture, reinterpret_cast<const char *>(out), out_stride * th, vec2(0, 0), target,
                          0, false);
    return true;
}

} // namespace tavrin::epoc

namespace tavrin {

// What the timing thread's event reaches the server through: the server
// clears `owner` when it goes, under `lock`, so an event already running
// finds nothing to do.
struct window_server::tick_state {
    std::mutex lock;
    window_server *owner = nullptr;
    kernel_system *kern = nullptr;
    ntimer *timing = nullptr;
    int event = -1;
};

namespace {
std::string server_name(kernel_system *kern) {
    const char *name = get_winserv_name_by_epocver(static_cast<epocver>(kern->get_epoc_version()));
    return name ? name : "";
}
} // namespace

window_server::window_server(kernel_system *kern, system *sys, driver_source drivers)
    : service::typical_server(kern, sys, server_name(kern)),
      drivers_(std::move(drivers)) {
    screens_ = std::make_unique<epoc::screen>();
    epoc::screen &scr = *screens_;
    scr.number = 0;
    scr.modes.push_back(epoc::screen_mode{0, vec2(screen_width, screen_height), 0, epoc::display_mode_color16ma});
    scr.crr_mode = 0;
    scr.disp_mode = epoc::display_mode_color16ma;
    if (kern->get_epoc_version() >= static_cast<int>(epocver::epoc95)) {
        scr.flags |= epoc::screen::flag_buffer_lines_padded;
    }
    create_screen_buffer(scr);

    tick_ = std::make_shared<tick_state>();
    tick_->owner = this;
    tick_->kern = kern;
    tick_->timing = kern->get_ntimer();
    if (tick_->timing) {
        std::weak_ptr<tick_state> weak = tick_;
        redraw_event_ = tick_->timing->register_event("WsScreenRedrawEvent", [weak](u64, s32 late) {
            if (auto state = weak.lock()) {
                on_redraw_event(state, late);
            }
        });
        tick_->event = redraw_event_;
        tick_->timing->schedule_event(redraw_interval_us, redraw_event_, 0);
    }
}

window_server::~window_server() { stop_redraws(); }

void window_server::destroy() {
    stop_redraws();
    // Counts do not move while the kernel wipes out; otherwise the handle
    // kept on the buffer goes with the server.
    if (buffer_handle_ && buffer_handle_ != kernel::invalid_handle && !kern->is_wiping_out()) {
        kern->close(buffer_handle_);
    }
    buffer_handle_ = 0;
    for (epoc::screen *scr = screens_.get(); scr; scr = scr->next) {
        scr->screen_buffer_chunk = nullptr;
    }
    service::typical_server::destroy();
}

void window_server::stop_redraws() {
    if (!tick_) {
        return;
    }
    {
        // Waits for a redraw in progress to finish.
        const std::lock_guard<std::mutex> guard(tick_->lock);
        tick_->owner = nullptr;
    }
    if (tick_->timing && redraw_event_ >= 0) {
        tick_->timing->remove_event(redraw_event_);
    }
    redraw_event_ = -1;
    tick_.reset();
}

void window_server::create_screen_buffer(epoc::screen &scr) {
    const vec2 s = scr.size();
    // As the guest's own server computes it, in 32 bits.
    const s32 size = static_cast<s32>(static_cast<u32>((s.x + 100) * s.y) * 4u);
    if (size <= 0) {
        return;
    }
    const std::string name = "ScreenBuffer" + std::to_string(scr.number);
    auto *c = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, name, 0, static_cast<u32>(size),
                                          static_cast<u64>(size), prot::read_write, kernel::chunk_type::normal,
                                          kernel::chunk_access::io_mapping, kernel::chunk_attrib::none, 0xFF);
    if (!c || !c->host_base()) {
        LOG_ERROR(service_window, "Unable to create the screen buffer {}", name);
        if (c) {
            kern->destroy(c);
        }
        return;
    }
    // The server keeps the buffer for as long as it lives: a guest that
    // closes its last handle to it must not take it away.
    buffer_handle_ = kern->open_handle(c, kernel::owner_type::kernel);
    scr.screen_buffer_chunk = c;
}

void window_server::on_redraw_event(const std::shared_ptr<tick_state> &state, s32 late_us) {
    struct wanted_bitmap {
        epoc::screen *scr;
        vec2 size;
        u64 handle = 0;
    };
    drivers::graphics_driver *driver = nullptr;
    std::vector<wanted_bitmap> wanted;
    {
        const std::lock_guard<std::mutex> guard(state->lock);
        if (!state->owner) {
            return;
        }
        driver = state->owner->get_graphics_driver();
        for (epoc::screen *scr = state->owner->screens_.get(); driver && scr; scr = scr->next) {
            const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
            if (!scr->screen_texture || scr->texture_driver != driver) {
                wanted.push_back({scr, scr->bitmap_size()});
            }
        }
    }
    // Making a bitmap waits for the driver's thread: no lock is held meanwhile.
    for (auto &w : wanted) {
        if (w.size.x > 0 && w.size.y > 0) {
            w.handle = drivers::create_bitmap(driver, w.size, 32, 0);
        }
    }

    const std::lock_guard<std::mutex> kernel_guard(state->kern->kern_lock);
    const std::lock_guard<std::mutex> guard(state->lock);
    window_server *ws = state->owner;
    if (!ws) {
        return;
    }
    drivers::graphics_driver *now = ws->get_graphics_driver();
    for (epoc::screen *scr = ws->screens_.get(); scr; scr = scr->next) {
        const std::lock_guard<std::mutex> screen_guard(scr->screen_mutex);
        if (scr->texture_driver != now) {
            // The old bitmap went with its driver, or belongs to one that may be gone.
            scr->screen_texture = 0;
            scr->texture_driver = nullptr;
            scr->texture_size = vec2();
        }
        if (!scr->screen_texture && now == driver) {
            for (const auto &w : wanted) {
                if (w.scr == scr && w.handle) {
                    scr->screen_texture = w.handle;
                    scr->texture_driver = driver;
                    scr->texture_size = w.size;
                }
            }
        }
        if (!now || !scr->screen_texture) {
            continue;
        }
        drivers::graphics_command_builder builder;
        if (scr->record_upload(builder)) {
            drivers::command_list list = builder.take_command_list();
            now->submit_command_list(list);
        }
        scr->fire_screen_redraw_callbacks(true);
    }
    if (state->timing && state->event >= 0) {
        const s64 late = std::clamp<s64>(late_us, 0, redraw_interval_us);
        state->timing->schedule_event(redraw_interval_us - late, state->event, 0);
    }
}

drivers::graphics_driver *window_server::get_graphics_driver() { return drivers_ ? drivers_() : nullptr; }

epoc::screen *window_server::get_screen(int n) {
    for (epoc::screen *scr = screens_.get(); scr; scr = scr->next) {
        if (n == -1 || scr->number == n) {
            return scr;
        }
    }
    return nullptr;
}

epoc::screen *window_server::get_screens() { return screens_.get(); }

void window_server::map_direct_framebuffer(epoc::screen *scr) {
    // Every redraw uploads the buffer already; only the mark is kept.
    if (scr && scr->screen_buffer_chunk && !(scr->flags & epoc::screen::flag_buffer_lines_padded)) {
        scr->direct_mapped = true;
    }
}

void window_server::queue_input_from_driver(const drivers::input_event &) {}

bool window_server::describe_screen(int n, epoc::screen_facts &out) {
    epoc::screen *scr = get_screen(n);
    if (!scr) {
        return false;
    }
    const epoc::screen_mode &mode = scr->current_mode();
    out.size = scr->size();
    out.mode_size = mode.size;
    out.mode_rotation = mode.rotation;
    out.display_mode = scr->disp_mode;
    out.buffer_byte_width = scr->screen_buffer_byte_width();
    const int bpp = epoc::get_bpp_from_display_mode(scr->disp_mode);
    out.width_line_bytes = epoc::get_byte_width(mode.size.x, bpp);
    out.height_line_bytes = epoc::get_byte_width(mode.size.y, bpp);
    out.twips_per_pixel = epoc::get_approximate_pixel_to_twips_mul(static_cast<epocver>(kern->get_epoc_version()));
    out.buffer = scr->screen_buffer_chunk;
    out.display_scale = scr->display_scale_factor;
    out.bitmap = scr->screen_texture;
    return true;
}

epoc::display_mode_facts window_server::describe_display_mode(s32 mode) {
    const auto m = static_cast<epoc::display_mode>(mode);
    return {epoc::get_bpp_from_display_mode(m), epoc::get_num_colors_from_display_mode(m),
            epoc::is_display_mode_mono(m)};
}

void window_server::map_screen_buffer(int n) { map_direct_framebuffer(get_screen(n)); }

void window_server::present_screen_buffer(int n, const rect *, std::size_t count) {
    epoc::screen *scr = get_screen(n);
    if (!scr || count == 0) {
        return;
    }
    // The whole buffer goes up: the bitmap takes one upload either way.
    drivers::graphics_driver *driver = get_graphics_driver();
    const std::lock_guard<std::mutex> guard(scr->screen_mutex);
    if (driver && scr->screen_texture && scr->texture_driver == driver) {
        drivers::graphics_command_builder builder;
        if (scr->record_upload(builder)) {
            drivers::command_list list = builder.take_command_list();
            driver->submit_command_list(list);
        }
    }
    scr->fire_screen_redraw_callbacks(true);
}

std::pair<int, int> window_server_screen_size(service::server *winserv, int screen) {
    auto *ws = dynamic_cast<window_server *>(winserv);
    epoc::screen *scr = ws ? ws->get_screen(screen) : nullptr;
    if (!scr) {
        return {0, 0};
    }
    const vec2 s = scr->current_mode().size;
    return {s.x, s.y};
}

} // namespace tavrin
