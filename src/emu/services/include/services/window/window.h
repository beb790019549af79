#pragma once

// The window server as the front end sees it: screens, their composed
// bitmaps and redraw callbacks, and host input. For now it has one screen and
// shows the guest's screen buffer; windows come with the full server.

#include <common/epocver.h>
#include <common/types.h>
#include <common/vecx.h>
#include <drivers/input.h>
#include <services/framework.h>
#include <system/neighbours.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tavrin {
class system;
class kernel_system;
class window_server;
namespace drivers {
class graphics_driver;
class graphics_command_builder;
}
namespace kernel {
class chunk;
}
} // namespace tavrin

namespace tavrin::epoc {

// Guest display modes, in the window server's numbering.
enum display_mode : s32 {
    display_mode_none = 0,
    display_mode_gray2 = 1,
    display_mode_gray4 = 2,
    display_mode_gray16 = 3,
    display_mode_gray256 = 4,
    display_mode_color16 = 5,
    display_mode_color256 = 6,
    display_mode_color64k = 7,
    display_mode_color16m = 8,
    display_mode_rgb = 9,
    display_mode_color4k = 10,
    display_mode_color16mu = 11,
    display_mode_color16ma = 12,
    display_mode_color16map = 13,
};

struct screen_mode {
    int index = 0;
    vec2 size;        // pixels
    int rotation = 0; // degrees
    display_mode mode = display_mode_color16ma;
};

struct screen;

// Runs after every redraw of the screen, on the redrawing thread, with the
// kernel lock and the screen mutex held.
using screen_redraw_callback = std::function<void(void *userdata, screen *scr, bool is_dsa)>;

struct screen {
    static constexpr u32 flag_content_scaling_disabled = 1u << 5;
    // 32-bit screen-buffer lines padded to 64 bytes (epoc95 and later).
    static constexpr u32 flag_buffer_lines_padded = 1u << 6;
    // The guest screen buffer's pixels follow a header of this size.
    static constexpr u32 screen_buffer_header_size = 32;

    int number = 0;
    int rotation = 0; // degrees: 0, 90, 180 or 270
    float display_scale_factor = 1.0f;
    u64 screen_texture = 0; // driver bitmap of the composed screen
    u32 flags = 0;
    float native_scale_x = 1.0f;
    float native_scale_y = 1.0f;
    vec2 absolute_pos;
    std::vector<screen_mode> modes;
    int crr_mode = 0;
    display_mode disp_mode = display_mode_color16ma;
    kernel::chunk *screen_buffer_chunk = nullptr; // pixels start 32 bytes in
    bool direct_mapped = false;                   // a client asked for the buffer's address
    std::mutex screen_mutex;
    screen *next = nullptr;

    const screen_mode &current_mode() const;
    // Size of the first unrotated mode.
    vec2 size() const;
    int screen_buffer_byte_width() const;
    // Host address of the first pixel; null without a buffer.
    u8 *screen_buffer_ptr();

    // Ids start at 1; a freed slot is reused.
    std::size_t add_screen_redraw_callback(void *userdata, screen_redraw_callback cb);
    // False for 0 or an id that was never given out.
    bool remove_screen_redraw_callback(std::size_t id);
    void fire_screen_redraw_callbacks(bool is_dsa);

    // Stores the factors and rescales the screen bitmap by the smaller one
    // (at least 1), unless content scaling is disabled. Call it with the
    // screen mutex held, as the redraw callbacks are.
    void set_native_scale_factor(drivers::graphics_driver *driver, float scale_x, float scale_y);

    // Size of the composed screen bitmap: the current mode at the display scale.
    vec2 bitmap_size() const;

private:
    friend class tavrin::window_server;

    struct redraw_slot {
        void *userdata = nullptr;
        screen_redraw_callback cb;
    };
    std::vector<redraw_slot> redraw_callbacks;
    std::mutex redraw_callbacks_mutex;

    // The driver that made screen_texture, and the size the bitmap has now.
    drivers::graphics_driver *texture_driver = nullptr;
    vec2 texture_size;

    // Records the upload of the guest buffer into screen_texture (resized
    // first when the display scale changed); false when there is nothing
    // to upload.
    bool record_upload(drivers::graphics_command_builder &builder);
};

int get_bpp_from_display_mode(display_mode mode);
int get_num_colors_from_display_mode(display_mode mode);
bool is_display_mode_mono(display_mode mode);
int get_byte_width(int width, int bits_per_pixel);
int get_approximate_pixel_to_twips_mul(epocver ver);

} // namespace tavrin::epoc

namespace tavrin {

class window_server : public service::typical_server, public epoc::screen_host {
public:
    using driver_source = std::function<drivers::graphics_driver *()>;

    static constexpr int screen_width = 240;
    static constexpr int screen_height = 320;
    static constexpr s64 redraw_interval_us = 16666; // 60 Hz

    // As the kernel makes it: kern->create<window_server>(sys). The graphics
    // driver is the system's.
    window_server(kernel_system *kern, system *sys);
    // The same with the driver taken from `drivers` (a null system is fine).
    window_server(kernel_system *kern, system *sys, driver_source drivers);
    ~window_server() override;

    void destroy() override;

    drivers::graphics_driver *get_graphics_driver();
    // Number n, or the first screen for -1; null when there is none.
    epoc::screen *get_screen(int n);
    epoc::screen *get_screens();
    void map_direct_framebuffer(epoc::screen *scr);
    // Host input; dropped for now.
    void queue_input_from_driver(const drivers::input_event &evt);

    // The screens as the HAL and the LCD driver see them.
    bool describe_screen(int n, epoc::screen_facts &out) override;
    epoc::display_mode_facts describe_display_mode(s32 mode) override;
    void map_screen_buffer(int n) override;
    // Uploads the guest buffer when the screen has its bitmap, then runs the
    // redraw callbacks; the caller holds the kernel lock.
    void present_screen_buffer(int n, const rect *rects, std::size_t count) override;

private:
    struct tick_state;

    driver_source drivers_;
    std::unique_ptr<epoc::screen> screens_;
    std::shared_ptr<tick_state> tick_;
    int redraw_event_ = -1;
    u32 buffer_handle_ = 0;

    void create_screen_buffer(epoc::screen &scr);
    void stop_redraws();
    static void on_redraw_event(const std::shared_ptr<tick_state> &state, s32 late_us);
};

// Width and height of a screen of the window server; (0, 0) when there is
// no such server or screen.
std::pair<int, int> window_server_screen_size(service::server *winserv, int screen);

} // namespace tavrin
