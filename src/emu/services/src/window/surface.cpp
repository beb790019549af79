/*
 * Keeps the picture a producer shows in a window and works out where on the screen it goes. Pixels
 * wait in a single slot under a lock until the drawing side takes them and uploads them to a
 * texture, while a driver bitmap is copied by a command list at once. Both paths move one frame
 * counter, which an attachment compares with the last frame it saw to tell whether there is
 * something new. Placement is a pure calculation on guest values, and the registry gives surfaces
 * ids without keeping them alive.
 */
#include <services/window/surface.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <drivers/video/video_player.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>

namespace tavrin::epoc {

namespace {

bool has_area(const rect &r) { return r.size.x > 0 && r.size.y > 0; }

// Clipped to (0, 0, bounds); one wholly outside becomes empty.
rect clip_to(const rect &r, vec2 bounds) {
    // The far edges are summed in 64 bits, since a corner plus a size may pass the range of an
    // int. With bounds of 15x100, a rectangle at (-10, 5) of 30x20 has edges -10 to 20 and 5 to
    // 25, and comes out at (0, 5) with size 15x20.
    const s64 left = r.top.x;
    const s64 top = r.top.y;
    const s64 right = left + r.size.x;
    const s64 bottom = top + r.size.y;
    if (right <= 0 || bottom <= 0 || left >= bounds.x || top >= bounds.y) {
        return rect{};
    }
    const s64 l = std::max<s64>(left, 0);
    const s64 t = std::max<s64>(top, 0);
    const s64 r_ = std::min<s64>(right, bounds.x);
    const s64 b = std::min<s64>(bottom, bounds.y);
    return rect{vec2(static_cast<s32>(l), static_cast<s32>(t)),
                vec2(static_cast<s32>(r_ - l), static_cast<s32>(b - t))};
}

// Right and bottom edges are exclusive, so rectangles that merely touch give an empty one. (0, 0)
// 100x50 and (80, 40) 40x40 share (80, 40) 20x10.
rect intersect(const rect &a, const rect &b) {
    const s64 l = std::max<s64>(a.top.x, b.top.x);
    const s64 t = std::max<s64>(a.top.y, b.top.y);
    const s64 r = std::min<s64>(static_cast<s64>(a.top.x) + a.size.x, static_cast<s64>(b.top.x) + b.size.x);
    const s64 bt = std::min<s64>(static_cast<s64>(a.top.y) + a.size.y, static_cast<s64>(b.top.y) + b.size.y);
    if (r <= l || bt <= t) {
        return rect{};
    }
    return rect{vec2(static_cast<s32>(l), static_cast<s32>(t)), vec2(static_cast<s32>(r - l), static_cast<s32>(bt - t))};
}

// A guest position or size at the display scale; none when it does not fit
// an int (the conversion of such a float has no defined result).
std::optional<s32> scaled(s64 v, float scale) {
    const float f = static_cast<float>(v) * scale;
    // The upper bound is exclusive because 2147483647 has no exact float. Written as a negation,
    // the test turns away NaN too. The cast then drops the fraction: 101 at scale 1.5 gives 151.
    if (!(f >= -2147483648.0f && f < 2147483648.0f)) {
        return std::nullopt;
    }
    return static_cast<s32>(f);
}

bool fits_int(s64 v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A screen rectangle in the coordinates of a window at `origin`; none when
// its corner does not fit an int there.
std::optional<rect> relative_to(const rect &r, vec2 origin) {
    const s64 x = s64(r.top.x) - origin.x;
    const s64 y = s64(r.top.y) - origin.y;
    if (!fits_int(x) || !fits_int(y)) {
        return std::nullopt;
    }
    return rect{vec2(static_cast<s32>(x), static_cast<s32>(y)), r.size};
}

} // namespace

// A bitmap and a texture take different destroy commands, so handle_is_bitmap must match what the
// handle holds. The driver is borrowed: it has to be alive still when a surface with a handle
// dies.
window_surface::~window_surface() {
    if (!handle || !driver) {
        return;
    }
    drivers::graphics_command_builder builder;
    if (handle_is_bitmap) {
        builder.destroy_bitmap(handle);
    } else {
        builder.destroy(handle);
    }
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

// Takes the spare buffer under the lock, copies without it, then puts the frame in the slot under
// it again, so a reader does not wait for the copy. A false return leaves the waiting frame and
// the counter as they were.
bool window_surface::publish_pixels(const u8 *data, u64 length, vec2 size) {
    if (!data || size.x <= 0 || size.y <= 0 ||
        static_cast<u64>(size.x) * static_cast<u64>(size.y) > drivers::max_video_picture_pixels) {
        return false;
    }
    // Four bytes a pixel: 176x208 needs 146432 bytes. The pixel limit above bounds this product;
    // data past it is ignored.
    const u64 needed = static_cast<u64>(size.x) * static_cast<u64>(size.y) * 4;
    if (length < needed) {
        return false;
    }
    // The copy goes into a buffer of an earlier frame, outside the lock.
    frame f;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        f.pixels = std::move(spare_);
    }
    f.size = size;
    f.pixels.assign(data, data + needed);
    {
        const std::lock_guard<std::mutex> guard(lock_);
        f.number = frame_counter.load() + 1;
        // The newest frame wins: one that was not taken yet is dropped here, and its buffer
        // becomes the spare if it is the larger of the two.
        if (pending_ && pending_->pixels.capacity() > spare_.capacity()) {
            spare_ = std::move(pending_->pixels);
        }
        pending_ = std::move(f);
    }
    // The counter moves after the frame is in the slot, so a reader that sees the new count finds
    // the frame there already.
    ++frame_counter;
    return true;
}

std::optional<window_surface::frame> window_surface::take_pixels() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::optional<frame> taken = std::move(pending_);
    // Moving from an optional leaves it holding a moved-from frame; without the reset the next
    // call would return that as a new picture.
    pending_.reset();
    return taken;
}

void window_surface::give_back_pixels(std::vector<u8> &&pixels) {
    const std::lock_guard<std::mutex> guard(lock_);
    // The larger buffer is kept, as it spares the next copy an allocation. A smaller one is not
    // moved from and stays with the caller.
    if (pixels.capacity() > spare_.capacity()) {
        spare_ = std::move(pixels);
    }
}

bool window_surface::publish_bitmap(drivers::graphics_driver *drv, u64 bitmap, vec2 size) {
    if (!drv || bitmap == 0 || size.x <= 0 || size.y <= 0) {
        return false;
    }
    driver = drv;
    if (!handle) {
        handle = drivers::create_bitmap(drv, size, 32, 24);
        if (!handle) {
            return false;
        }
        handle_is_bitmap = true;
        handle_size = size;
    }
    drivers::graphics_command_builder builder;
    // The resize goes into the same list ahead of the drawing, so the copy below already finds the
    // new size.
    if (handle_size != size) {
        builder.resize_bitmap(handle, size);
    }
    handle_size = size;
    builder.bind_bitmap(handle);
    // State left by earlier drawing could cut the copy or blend it with the old content, so these
    // tests are switched off first.
    for (const auto f : {drivers::graphics_feature::clipping, drivers::graphics_feature::stencil_test,
                         drivers::graphics_feature::depth_test, drivers::graphics_feature::blend,
                         drivers::graphics_feature::cull}) {
        builder.set_feature(f, false);
    }
    builder.set_color_mask(15);
    const rect whole{vec2(0, 0), size};
    builder.draw_bitmap(bitmap, 0, whole, whole, vec2(0, 0), 0.0f, 4);
    drivers::command_list list = builder.take_command_list();
    drv->submit_command_list(list);
    // Both numbers move together: the handle carries the new picture as soon as the list has run,
    // whereas after publish_pixels the published number follows in prepare.
    published_frame = ++frame_counter;
    return true;
}

// Counts a new frame without recording a command: the handle stays the same, and changed() reports
// it to the attachments.
void window_surface::republish(vec2 size) {
    handle_size = size;
    published_frame = ++frame_counter;
}

// Turns the waiting frame, if there is one, into texture content. The commands go into the
// caller's builder, so the returned handle must be drawn from that list or a later one. With
// nothing waiting the current handle is returned, which is 0 before the first picture.
u64 window_surface::prepare(drivers::graphics_driver *drv, drivers::graphics_command_builder &builder) {
    std::optional<frame> f = take_pixels();
    if (!f || !drv) {
        return handle;
    }
    driver = drv;
    // A texture is reused only at the same size. A handle left by publish_bitmap is a bitmap and
    // is replaced as well.
    if (!handle || handle_is_bitmap || handle_size != f->size) {
        if (handle) {
            if (handle_is_bitmap) {
                builder.destroy_bitmap(handle);
            } else {
                builder.destroy(handle);
            }
        }
        handle = drivers::create_texture(drv, 2, 0, drivers::texture_format::rgba, drivers::texture_format::rgba,
                                         drivers::texture_data_type::ubyte, nullptr, 0,
                                         vec3(f->size.x, f->size.y, 0), 0, 4);
        handle_is_bitmap = false;
        // After a failed creation the handle is 0 and the size empty, so the next frame tries
        // again.
        handle_size = handle ? f->size : vec2();
        if (!handle) {
            return 0;
        }
    }
    builder.update_texture(handle, reinterpret_cast<const char *>(f->pixels.data()), f->pixels.size(), 0,
                           drivers::texture_format::rgba, drivers::texture_data_type::ubyte, vec3(0, 0, 0),
                           vec3(f->size.x, f->size.y, 0), 0, 4);
    // The number of the frame itself is recorded, not the counter, which may have moved on since
    // the frame was taken.
    published_frame = f->number;
    // The builder keeps a copy: the buffer serves the next frame.
    give_back_pixels(std::move(f->pixels));
    return handle;
}

void window_surface_attachment::attach(const std::shared_ptr<window_surface> &s, const surface_configuration &conf) {
    surface = s;
    config = conf;
    // With 0 as the last seen frame, a surface whose counter has already moved counts as changed
    // right after attaching.
    last_seen_frame = 0;
}

bool window_surface_attachment::detach(const std::shared_ptr<window_surface> &s) {
    // A request that names another surface than the attached one changes nothing.
    if (!surface || surface != s) {
        return false;
    }
    surface.reset();
    last_seen_frame = 0;
    return true;
}

bool window_surface_attachment::changed() const {
    return surface && surface->frame_counter.load() != last_seen_frame;
}

// The clip is returned in unscaled screen pixels, the destination at the display scale. A window
// at (10, 20) of 100x80 with no clip, extent or rotation, at scale 2, gives clip (10, 20) 100x80
// and destination (20, 40) 200x160.
surface_placement place_surface(const surface_configuration &conf, const rect &window, vec2 surface_size,
                                float scale, int rotation) {
    const rect whole_window{vec2(0, 0), window.size};
    std::optional<rect> given_clip = conf.clip_area;
    std::optional<rect> given_extent = conf.extent;

    surface_placement out;
    out.rotation = conf.follow_screen_rotation ? rotation : conf.rotation;
    out.source = clip_to(conf.source_area.value_or(rect{vec2(0, 0), surface_size}), surface_size);
    if (conf.screen_coordinates) {
        // Both areas are moved into window coordinates here, so the rest handles one system. If
        // either does not fit, the result keeps its rotation and source and the other fields as
        // constructed.
        for (std::optional<rect> *given : {&given_clip, &given_extent}) {
            if (*given) {
                *given = relative_to(**given, window.top);
                if (!*given) {
                    return out;
                }
            }
        }
    }
    // Only the clip is cut to the window. An extent reaching outside keeps its full size, so the
    // picture is not squeezed: the clip hides the part beyond the window.
    const rect clip = clip_to(given_clip.value_or(whole_window), window.size);
    const rect extent = given_extent.value_or(whole_window);
    // The window and the guest's extent may lie anywhere: what does not fit
    // an int, on the screen or at the display scale, shows nothing.
    if (has_area(clip) && has_area(extent)) {
        const rect c = intersect(clip, extent);
        const s64 x = s64(c.top.x) + window.top.x;
        const s64 y = s64(c.top.y) + window.top.y;
        if (has_area(c) && fits_int(x) && fits_int(y)) {
            out.clip = rect{vec2(static_cast<s32>(x), static_cast<s32>(y)), c.size};
        }
    }
    const auto x = scaled(s64(window.top.x) + extent.top.x, scale);
    const auto y = scaled(s64(window.top.y) + extent.top.y, scale);
    const auto w = scaled(extent.size.x, scale);
    const auto h = scaled(extent.size.y, scale);
    // The rotation moves the position by the size.
    if (!x || !y || !w || !h || !fits_int(s64(*x) + *w) || !fits_int(s64(*y) + *h)) {
        out.clip = rect{};
        return out;
    }
    out.destination = rect{vec2(*x, *y), vec2(*w, *h)};
    // The position is moved with the size as it was before the swap, so this call has to come
    // first. Rotations of 90 and 270 then exchange width and height; 0 and 180 leave them.
    drivers::advance_draw_pos_around_origin(out.destination, out.rotation);
    if (out.rotation % 180 != 0) {
        std::swap(out.destination.size.x, out.destination.size.y);
    }
    return out;
}

// Walks the whole table: entries of dead surfaces are removed on the way, and a surface that is
// already in it gets its old id back.
surface_id surface_registry::add(const std::shared_ptr<window_surface> &s) {
    if (!s) {
        return surface_id{0, 0, 0, 0};
    }
    for (auto it = surfaces_.begin(); it != surfaces_.end();) {
        const std::shared_ptr<window_surface> held = it->second.lock();
        if (!held) {
            it = surfaces_.erase(it);
            continue;
        }
        if (held == s) {
            return it->first;
        }
        ++it;
    }
    // The counter fills the first two words, low half first: 0x100000002 gives {2, 1, 0,
    // 0x21000000}. The fixed last word keeps the id apart from the all-zero one returned for a
    // null surface.
    const surface_id id{static_cast<u32>(counter_), static_cast<u32>(counter_ >> 32), 0, 0x21000000};
    ++counter_;
    surfaces_[id] = s;
    return id;
}

std::shared_ptr<window_surface> surface_registry::find(const surface_id &id) const {
    const auto it = surfaces_.find(id);
    // A surface that has died gives null just like an unknown id. A found one stays alive for as
    // long as the caller holds the pointer.
    return it == surfaces_.end() ? nullptr : it->second.lock();
}

} // namespace tavrin::epoc
