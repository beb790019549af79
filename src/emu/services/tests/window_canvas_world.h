#pragma once

// A client session with one window group that makes canvases through command
// buffers, and the window opcodes the canvas tests send.

#include "window_world.h"

#include <services/window/classes/winuser.h>
#include <services/window/screen.h>

#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::window_test {

namespace canvas_ops {

enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    win_destroy = 0,
    win_set_extent = 1,
    win_set_pos = 8,
    win_set_size = 9,
    win_position = 11,
    win_abs_position = 12,
    win_size = 13,
    win_activate = 14,
    win_invalidate = 15,
    win_invalidate_full = 16,
    win_begin_redraw = 17,
    win_begin_redraw_full = 18,
    win_end_redraw = 19,
    win_inquire_offset = 25,
    win_set_background_color = 30,
    win_set_visible = 32,
    win_scroll = 33,
    win_background_color_or_none = 39,
    win_get_invalid_region = 51,
    win_get_invalid_region_count = 52,
    win_set_shape = 55,
    win_required_display_mode = 65,
    win_alloc_pointer_buffer = 74,
    win_enable_visibility_events = 117,
    win_set_background_surface = 131,
    win_set_surface_configuration = 138,
    win_remove_background_surface = 140,
    win_get_surface_configuration = 142,
    win_fix_native_orientation = 153,
    win_unknown = 240,
};

} // namespace canvas_ops

struct canvas_session : session_world {
    static constexpr u32 session_handle = 0;
    u32 group = 0;

    explicit canvas_session(int os = 12, address status_at = 0x10100)
        : session_world(os, epoc::version{1, 0, 152}, status_at) {
        group = static_cast<u32>(run(command_buffer().to(session_handle, canvas_ops::op_create_window_group,
                                                          command_buffer::words(0x6A, 1))));
        EXPECT_GT(group, 0u);
    }

    s32 cmd(u32 handle, u16 opcode, const std::vector<u8> &data = {}) {
        return run(command_buffer().to(handle, opcode, data));
    }

    // A window of `type` under `parent` (the group when 0).
    u32 make_window(u32 client_handle, u32 type = epoc::window_type_redraw, u32 parent = 0) {
        const s32 handle = cmd(session_handle, canvas_ops::op_create_window_base,
                               command_buffer::words(parent ? parent : group, client_handle, type, 0));
        EXPECT_GT(handle, 0);
        return static_cast<u32>(handle);
    }

    template <typename T = epoc::canvas_base>
    T *get(u32 handle) {
        return dynamic_cast<T *>(client->get_object(handle));
    }

    epoc::screen *screen() { return ws->get_screens(); }
};

// The picture a screen should show, as opaque 0xAARRGGBB words, and how many
// of its pixels a driver bitmap gets wrong. Red and blue are read in the
// driver's order: the tests use colours whose red and blue are equal, and
// compare opaque (a cleared background has alpha 0).
struct expected_picture {
    vec2 size;
    std::vector<u32> want;

    expected_picture(vec2 size, u32 background)
        : size(size), want(static_cast<std::size_t>(size.x) * static_cast<std::size_t>(size.y), background) {}

    void paint(const rect &r, u32 colour) {
        for (s32 y = r.top.y; y < r.top.y + r.size.y; ++y) {
            for (s32 x = r.top.x; x < r.top.x + r.size.x; ++x) {
                want[static_cast<std::size_t>(y) * static_cast<std::size_t>(size.x) + static_cast<std::size_t>(x)] =
                    colour;
            }
        }
    }

    std::size_t mismatches(drivers::graphics_driver *driver, u64 bitmap) const {
        std::vector<u8> bytes(want.size() * 4);
        if (!drivers::read_bitmap(driver, bitmap, vec2(0, 0), size, 32, bytes.data())) {
            return want.size();
        }
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const u32 got = 0xFF000000u | (u32(bytes[i * 4]) << 16) | (u32(bytes[i * 4 + 1]) << 8) | bytes[i * 4 + 2];
            wrong += got != want[i];
        }
        return wrong;
    }
};

} // namespace tavrin::window_test
