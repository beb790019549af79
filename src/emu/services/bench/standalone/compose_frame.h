#pragma once

// The composition benchmarks' frame: 20 windows of 200 store commands each
// (rectangles and lines), tiled four across, replayed window by window into
// one command builder.

#include <services/window/bitmap_cache.h>
#include <services/window/classes/store.h>

#include <drivers/graphics/cmd_builder.h>

#include <memory>
#include <vector>

namespace tavrin::bench {

constexpr int compose_window_count = 20;
constexpr int compose_commands_per_window = 200;
constexpr int compose_window_width = 60;
constexpr int compose_window_height = 64;
// The screen the tiles cover.
constexpr int compose_screen_width = 4 * compose_window_width;
constexpr int compose_screen_height = 5 * compose_window_height;

// Command i of a window: every third a line, the rest rectangles.
inline epoc::gdi_store_command compose_command(int i) {
    epoc::gdi_store_command cmd;
    cmd.type = (i % 3 == 0) ? epoc::gdi_store_command_draw_line : epoc::gdi_store_command_draw_rect;
    if (cmd.type == epoc::gdi_store_command_draw_line) {
        cmd.payload.draw_line = {vec4(9, 9, 9, 255), 1, vec2(i % 50, i % 40), vec2(i % 70, i % 30), vec2(1, 1)};
    } else {
        cmd.payload.draw_rect.color = vec4(i & 0xFF, 20, 30, 255);
        cmd.payload.draw_rect.rect_ = rect(vec2(i % 60, i % 50), vec2(10 + i % 20, 8));
    }
    return cmd;
}

struct compose_frame {
    epoc::bitmap_cache cache{nullptr};
    std::vector<std::unique_ptr<epoc::gdi_store_command_segment>> windows;
    std::vector<common::region> clips;
    std::vector<vec2> origins;

    compose_frame() {
        for (int w = 0; w < compose_window_count; ++w) {
            auto seg = std::make_unique<epoc::gdi_store_command_segment>();
            for (int i = 0; i < compose_commands_per_window; ++i) {
                seg->add_command(compose_command(i));
            }
            windows.push_back(std::move(seg));
            const vec2 origin((w % 4) * compose_window_width, (w / 4) * compose_window_height);
            common::region clip;
            clip.add_rect(rect(origin, vec2(compose_window_width, compose_window_height)));
            clips.push_back(clip);
            origins.push_back(origin);
        }
    }

    // Replays every window into the builder, each clipped to its own tile.
    void build(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) {
        for (int w = 0; w < compose_window_count; ++w) {
            builder.set_feature(drivers::graphics_feature::clipping, true);
            builder.clip_bitmap_region(clips[w], 1.0f);
            epoc::gdi_command_builder gdi(driver, builder, cache, drivers::filter_option::linear, origins[w], 1.0f,
                                          clips[w], false);
            gdi.build_segment(*windows[w]);
        }
    }
};

} // namespace tavrin::bench
