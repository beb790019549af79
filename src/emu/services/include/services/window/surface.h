#pragma once

// Host-side content other subsystems produce for a window: the EGL swap
// publishes a rendered driver bitmap, the video player publishes decoded
// frames as pixels. Canvases attach a surface and draw it where
// place_surface puts it; surfaces the guest names by id live in the
// registry.
//
// Producers publish from their own threads, the timing thread takes and
// draws: the pending frame and the buffer kept for the next one are under
// the surface's mutex and the frame counter is atomic, so changed() takes no
// lock.

#include <common/types.h>
#include <common/vecx.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::kernel {
class state_archive;
}

namespace tavrin::drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace tavrin::drivers

namespace tavrin::epoc {

struct window_surface {
    struct frame {
        vec2 size;
        std::vector<u8> pixels; // 32-bit pixels, rows packed
        u64 number = 0;
    };

    std::atomic<u64> frame_counter{0};
    // Set while a player streams frames into it: each composition that
    // shows it asks for the next.
    std::atomic<bool> streaming{false};
    drivers::graphics_driver *driver = nullptr; // the one last used
    u64 handle = 0;                             // own driver bitmap or texture
    bool handle_is_bitmap = false;
    vec2 handle_size;
    u64 published_frame = 0; // the frame now in handle

    window_surface() = default;
    ~window_surface();
    window_surface(const window_surface &) = delete;
    window_surface &operator=(const window_surface &) = delete;

    // False for null data, a size not positive both ways or of more pixels
    // than a video picture has, or fewer than width x height x 4 bytes.
    // Replaces a pending frame not yet taken; the copy goes into the buffer
    // of an earlier frame.
    bool publish_pixels(const u8 *data, u64 length, vec2 size);
    std::optional<frame> take_pixels();
    // A taken frame's buffer, for a later publish_pixels to copy into.
    void give_back_pixels(std::vector<u8> &&pixels);
    // Copies `bitmap` into the surface's own driver bitmap.
    bool publish_bitmap(drivers::graphics_driver *drv, u64 bitmap, vec2 size);
    // The same content as a new frame (a restored EGL state).
    void republish(vec2 size);
    // Records the upload of a pending frame into the own texture; the own
    // handle (0 when none could be made).
    u64 prepare(drivers::graphics_driver *drv, drivers::graphics_command_builder &builder);

private:
    std::mutex lock_;
    std::optional<frame> pending_;
    // The largest buffer of the frames taken or replaced, kept for the next.
    std::vector<u8> spare_;
};

struct surface_configuration {
    std::optional<rect> extent;      // window-local; absent: the whole window
    std::optional<rect> clip_area;   // window-local; absent: the whole window
    std::optional<rect> source_area; // surface pixels; absent: the whole surface
    s32 rotation = 0;                // degrees
    bool follow_screen_rotation = false;
    // The extent and clip are the screen's: each placement takes them where
    // the window is then, so a window that moves leaves the picture in place.
    bool screen_coordinates = false;
};

struct window_surface_attachment {
    std::shared_ptr<window_surface> surface;
    surface_configuration config;
    u64 last_seen_frame = 0;

    void attach(const std::shared_ptr<window_surface> &s, const surface_configuration &conf);
    // False unless `s` is the attached surface.
    bool detach(const std::shared_ptr<window_surface> &s);
    bool changed() const;
};

struct surface_placement {
    rect destination; // screen pixels at the display scale, moved for the rotation
    rect source;      // surface pixels
    rect clip;        // absolute, unscaled; empty: nothing shows
    s32 rotation = 0;
};

// `window` is the canvas's absolute rectangle.
surface_placement place_surface(const surface_configuration &conf, const rect &window, vec2 surface_size,
                                float scale, int rotation);

using surface_id = std::array<u32, 4>;

class surface_registry {
public:
    // The surface's id, the same for the same surface; a new one is
    // (counter low, counter high, 0, 0x21000000). A null surface is all zeros.
    surface_id add(const std::shared_ptr<window_surface> &s);
    // Null once the surface is gone.
    std::shared_ptr<window_surface> find(const surface_id &id) const;
    std::size_t size() const { return surfaces_.size(); }
    // The ids and the counter; the surfaces stay where they are.
    void snapshot_state(kernel::state_archive &archive);

private:
    std::map<surface_id, std::weak_ptr<window_surface>> surfaces_;
    u64 counter_ = 1;
};

} // namespace tavrin::epoc
