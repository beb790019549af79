// The guest screen buffer and the composition of the windows, through a
// recording driver that also draws rectangles and bitmaps and reads back.

#include "bounded_child.h"
#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/window/bitmap_cache.h>

#include <services/window/classes/canvases.h>
#include <services/window/classes/dsa.h>
#include <services/window/classes/wingroup.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <drivers/graphics/cmd_builder.h>
#include <kernel/chunk.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavrin::window_test {
namespace {

// Pixels read back from a driver, RGBA bytes, laid out as a 32-bit guest
// buffer holds them: blue first.
std::vector<u8> guest_bytes(std::vector<u8> rgba) {
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        std::swap(rgba[i], rgba[i + 2]);
    }
    return rgba;
}

// The same for the drawing driver's pixels, red in the low byte.
std::vector<u8> guest_bytes(const std::vector<u32> &px) {
    std::vector<u8> rgba(px.size() * 4);
    std::memcpy(rgba.data(), px.data(), rgba.size());
    return guest_bytes(std::move(rgba));
}

TEST(window_screen_buffer, dirty_rows_are_drawn_as_runs) {
    window_world w;
    drawing_driver driver;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma));
    b.compose_into(driver);
    b.scr.mark_direct_framebuffer_mapped();
    EXPECT_FALSE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));

    for (const int y : {3, 4, 5, 9}) {
        b.row(y)[17] ^= 0x55;
    }
    ASSERT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(&driver, w.kern.get());
    ASSERT_EQ(driver.draws.size(), 2u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 3), vec2(240, 3)));
    EXPECT_EQ(driver.draws[1].source, rect(vec2(0, 9), vec2(240, 1)));
    for (const auto &d : driver.draws) {
        EXPECT_EQ(d.bitmap, b.scr.dsa_bitmap);
        EXPECT_EQ(d.target, b.scr.screen_texture);
        EXPECT_EQ(d.destination, d.source) << "scale 1, upright: drawn where it was";
    }

    // Drawn rows are clean; an unchanged buffer reports nothing.
    driver.draws.clear();
    EXPECT_FALSE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(&driver, w.kern.get());
    EXPECT_TRUE(driver.draws.empty());
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_screen_buffer, an_upside_down_buffer_is_drawn_turned_from_the_far_corner) {
    window_world w;
    drawing_driver driver;
    auto conf = one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma);
    conf.modes[0].rotation = 180;
    buffer_screen b(w, conf);
    ASSERT_TRUE(b.scr.is_framebuffer_upside_down());
    b.compose_into(driver);
    b.scr.mark_direct_framebuffer_mapped();
    for (const int y : {3, 4, 5}) {
        b.row(y)[0] ^= 1;
    }
    ASSERT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(&driver, w.kern.get());
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 3), vec2(240, 3)));
    EXPECT_EQ(driver.draws[0].destination, rect(vec2(240, 317), vec2(240, 3)));

    // Padded lines (epoc95 on) are never upside down.
    b.scr.flags |= epoc::screen::flag_buffer_lines_padded;
    EXPECT_FALSE(b.scr.is_framebuffer_upside_down());
}

TEST(window_screen_buffer, a_write_past_the_smaller_depth_switches_the_buffer_mode) {
    window_world w;
    drawing_driver driver;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color64k));
    b.compose_into(driver);
    b.scr.mark_direct_framebuffer_mapped();
    ASSERT_EQ(b.scr.fb_mode, epoc::display_mode_color64k);
    const u64 small = b.scr.screen_buffer_size(epoc::display_mode_color64k);
    ASSERT_EQ(small, 480u * 320u);

    // Inside the 16-bit area: still 16-bit.
    b.scr.screen_buffer_ptr()[small - 1] ^= 0xFF;
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color64k);
    b.present(&driver, w.kern.get());
    const u64 first = b.scr.dsa_bitmap;
    ASSERT_NE(first, 0u);
    EXPECT_EQ(driver.get(first)->bpp, 16u);

    // One byte past it: the guest draws at 32 bits, every row is dirty, and
    // the buffer's bitmap is made again at that depth.
    b.scr.screen_buffer_ptr()[small] ^= 0xFF;
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color16ma);
    EXPECT_EQ(std::count(b.scr.observer.dirty_rows.begin(), b.scr.observer.dirty_rows.end(), true), 320);
    // The other source decides for itself.
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_lcd)) << "the mode changed back";
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color64k);
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color16ma);

    driver.draws.clear();
    b.present(&driver, w.kern.get());
    EXPECT_EQ(driver.get(first), nullptr) << "the 16-bit bitmap stays";
    ASSERT_NE(b.scr.dsa_bitmap, 0u);
    EXPECT_EQ(driver.get(b.scr.dsa_bitmap)->bpp, 32u);
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 0), vec2(240, 320)));

    // The first direct access starts over at the default depth; a second
    // keeps what the first found.
    b.scr.ref_dsa_usage();
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color64k);
    b.scr.screen_buffer_ptr()[small + 1] ^= 0xFF;
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.scr.ref_dsa_usage();
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color16ma);
    EXPECT_EQ(b.scr.dsa_usage, 2);
}

TEST(window_screen_buffer, padded_lines_are_uploaded_unskewed) {
    struct row {
        const char *what;
        vec2 size;
        u32 min_width;
        int stride;
        u64 per_line;
    };
    for (const row &r : {row{"minimum width 256", {240, 320}, 256, 512, 256},
                         row{"odd width", {75, 40}, 0, 152, 76},
                         row{"tight rows", {240, 320}, 0, 480, 0}}) {
        SCOPED_TRACE(r.what);
        window_world w;
        drawing_driver driver;
        buffer_screen b(w, one_mode(r.size, epoc::display_mode_color64k, epoc::display_mode_color64k), r.min_width);
        b.compose_into(driver);
        ASSERT_EQ(b.scr.screen_buffer_byte_width(), r.stride);
        for (int y = 0; y < r.size.y; ++y) {
            for (int x = 0; x < r.size.x; ++x) {
                const u16 v = static_cast<u16>(pattern(static_cast<u32>(y * r.size.x + x)));
                std::memcpy(b.row(y) + x * 2, &v, 2);
            }
        }
        // Not mapped: the whole buffer goes up.
        b.present(&driver, w.kern.get());
        ASSERT_EQ(driver.raw_uploads.size(), 1u);
        const auto &up = driver.raw_uploads[0];
        EXPECT_EQ(up.region, r.size);
        EXPECT_EQ(up.per_line, r.per_line);
        EXPECT_EQ(up.data.size(), static_cast<std::size_t>(r.stride) * r.size.y);
        const u64 line = (up.per_line ? up.per_line : static_cast<u64>(r.size.x)) * 2;
        std::size_t wrong = 0;
        for (int y = 0; y < r.size.y; ++y) {
            for (int x = 0; x < r.size.x; ++x) {
                u16 v = 0;
                std::memcpy(&v, up.data.data() + y * line + x * 2, 2);
                wrong += v != static_cast<u16>(pattern(static_cast<u32>(y * r.size.x + x)));
            }
        }
        EXPECT_EQ(wrong, 0u);
        ASSERT_EQ(driver.draws.size(), 1u);
        EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 0), r.size));
    }
}

TEST(window_screen_buffer, a_short_chunk_uploads_only_its_whole_rows) {
    window_world w;
    drawing_driver driver;
    // 24 pages: 102 rows of 960 bytes and part of one more.
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma), 0,
                    24 * 4096);
    b.compose_into(driver);
    b.scr.mark_direct_framebuffer_mapped();
    ASSERT_EQ(b.chunk->top_offset(), 24u * 4096u);
    const int rows = (24 * 4096 - 32) / 960;
    ASSERT_EQ(b.scr.observer.dirty_rows.size(), static_cast<std::size_t>(rows));
    b.row(rows - 1)[0] ^= 1;
    EXPECT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(&driver, w.kern.get());
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, rows - 1), vec2(240, 1)));
    ASSERT_EQ(driver.raw_uploads.size(), 1u);
    EXPECT_EQ(driver.raw_uploads[0].data.size(), static_cast<std::size_t>(rows) * 960);
    EXPECT_EQ(driver.raw_uploads[0].region, vec2(240, rows));
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_screen_buffer, given_rectangles_are_cut_to_the_mode) {
    window_world w;
    drawing_driver driver;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma));
    b.compose_into(driver);
    // Left, top, right, bottom.
    const rect given[] = {rect(vec2(10, 20), vec2(30, 40)), rect(vec2(200, 300), vec2(400, 400)),
                          rect(vec2(5, 5), vec2(5, 9))};
    b.present(&driver, w.kern.get(), given, 3);
    ASSERT_EQ(driver.draws.size(), 2u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(10, 20), vec2(20, 20)));
    EXPECT_EQ(driver.draws[1].source, rect(vec2(200, 300), vec2(40, 20)));
}

// An update's rectangles come as (x, y, width, height) and go on as their
// corners, the far edges held to an int; only the first 65,536 are taken.
TEST(window_screen_buffer, update_rectangles_become_corners_held_to_an_int) {
    struct row {
        rect given;
        rect corners;
    };
    const row rows[] = {
        {rect(vec2(10, 20), vec2(30, 40)), rect(vec2(10, 20), vec2(40, 60))},
        {rect(vec2(INT32_MAX - 5, 0), vec2(100, 1)), rect(vec2(INT32_MAX - 5, 0), vec2(INT32_MAX, 1))},
        {rect(vec2(INT32_MIN + 5, -1), vec2(-100, INT32_MIN)), rect(vec2(INT32_MIN + 5, -1), vec2(INT32_MIN, INT32_MIN))},
    };
    for (const row &r : rows) {
        const std::vector<rect> got = epoc::screen::update_corners(&r.given, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], r.corners);
    }
    const std::vector<rect> many(70000, rect(vec2(1, 1), vec2(1, 1)));
    EXPECT_EQ(epoc::screen::update_corners(many.data(), many.size()).size(), 65536u);
    EXPECT_TRUE(epoc::screen::update_corners(nullptr, 5).empty());
}

// A guest that names one rectangle per pixel of a checkerboard, each twice,
// and then one over the whole screen past the 65,536th: the union is built
// once, and every square of the board is drawn once.
TEST(window_screen_buffer, an_update_of_many_rectangles_draws_their_union_once) {
    test::expect_within_budget([]() -> int {
        window_world w;
        drawing_driver driver;
        buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma));
        b.compose_into(driver);
        std::vector<rect> given;
        for (int pass = 0; pass < 2; ++pass) {
            for (s32 y = 0; y < 320; ++y) {
                for (s32 x = (y & 1); x < 240; x += 2) {
                    given.emplace_back(vec2(x, y), vec2(x + 1, y + 1)); // left, top, right, bottom
                }
            }
        }
        given.resize(epoc::screen::max_update_rects, given.front());
        given.emplace_back(vec2(0, 0), vec2(240, 320));
        b.present(&driver, w.kern.get(), given.data(), static_cast<u32>(given.size()));
        std::vector<int> drawn(240 * 320, 0);
        for (const auto &d : driver.draws) {
            for (s32 y = d.source.top.y; y < d.source.top.y + d.source.size.y; ++y) {
                for (s32 x = d.source.top.x; x < d.source.top.x + d.source.size.x; ++x) {
                    if (x < 0 || y < 0 || x >= 240 || y >= 320) {
                        return 3;
                    }
                    ++drawn[static_cast<std::size_t>(y) * 240 + x];
                }
            }
        }
        for (s32 y = 0; y < 320; ++y) {
            for (s32 x = 0; x < 240; ++x) {
                if (drawn[static_cast<std::size_t>(y) * 240 + x] != ((x + y) % 2 == 0 ? 1 : 0)) {
                    return 4;
                }
            }
        }
        return 0;
    });
}

// The window server's first screen on the drawing driver, copying the
// composed screen back into its buffer unless asked otherwise.
struct server_screen {
    window_world w;
    drawing_driver driver;
    drivers::graphics_driver *current = &driver;
    window_server *ws = w.make_server(&current);
    epoc::screen &scr = *ws->get_screens();

    explicit server_screen(bool sync = true) { scr.sync_screen_buffer = sync; }
};

// Two blank windows under one group, the second made in front.
struct two_windows {
    std::unique_ptr<epoc::window_group> group;
    std::unique_ptr<epoc::blank_canvas> back;
    std::unique_ptr<epoc::blank_canvas> front;

    explicit two_windows(epoc::screen &scr) {
        // A group without a client links in and gets its top window here.
        group = std::make_unique<epoc::window_group>(nullptr, &scr, scr.root.get(), 1);
        group->set_position(0);
        group->top = std::make_unique<epoc::top_canvas>(nullptr, &scr, group.get());
        if (group->child != group->top.get()) {
            group->top->set_position(0);
        }
        back = std::make_unique<epoc::blank_canvas>(nullptr, &scr, group->top.get(), scr.display_mode, 2);
        front = std::make_unique<epoc::blank_canvas>(nullptr, &scr, group->top.get(), scr.display_mode, 3);
        place(*back, rect(vec2(0, 0), vec2(100, 100)), 0xFF0000FF);
        place(*front, rect(vec2(50, 50), vec2(100, 100)), 0xFF00FF00);
        scr.flags |= epoc::screen::flag_visible_regions_stale | epoc::screen::flag_dirty;
    }
    ~two_windows() {
        front.reset();
        back.reset();
        group.reset();
    }

    static void place(epoc::blank_canvas &c, const rect &r, u32 colour) {
        c.abs_rect = r;
        c.flags |= epoc::canvas_base::flag_activated;
        c.clear_color = colour;
        c.clear_color_enable = true;
    }
};

TEST(window_screen_buffer, windows_are_composed_back_to_front) {
    window_world w;
    drawing_driver driver;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
    two_windows windows(b.scr);
    b.scr.resize(&driver);
    ASSERT_NE(b.scr.screen_texture, 0u);
    ASSERT_EQ(driver.rectangles.size(), 2u);
    EXPECT_EQ(driver.rectangles[0].second, 0xFF0000FFu) << "the back window first";
    EXPECT_EQ(driver.rectangles[1].second, 0xFF00FF00u);
    const auto &px = driver.get(b.scr.screen_texture)->pixels;
    EXPECT_EQ(px[75 * 240 + 75], 0xFF00FF00u) << "the front window covers the overlap";
    EXPECT_EQ(px[10 * 240 + 10], 0xFF0000FFu);
    EXPECT_EQ(px[300 * 240 + 10], 0u);
    EXPECT_EQ(b.scr.flags & (epoc::screen::flag_dirty | epoc::screen::flag_visible_regions_stale), 0u);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_screen_buffer, sync_copies_the_composed_screen_back_only_at_scale_1) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        window_world w;
        drawing_driver driver;
        buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
        b.scr.sync_screen_buffer = true;
        b.scr.mark_direct_framebuffer_mapped();
        b.scr.display_scale_factor = scale;
        two_windows windows(b.scr);
        const std::vector<u8> before(b.scr.screen_buffer_ptr(), b.scr.screen_buffer_ptr() + 960 * 320);
        b.scr.resize(&driver);
        ASSERT_NE(b.scr.screen_texture, 0u);
        const std::vector<u8> after(b.scr.screen_buffer_ptr(), b.scr.screen_buffer_ptr() + 960 * 320);
        if (scale != 1.0f) {
            EXPECT_EQ(after, before) << "a scaled screen is no pixel copy of the buffer";
            continue;
        }
        const auto &px = driver.get(b.scr.screen_texture)->pixels;
        ASSERT_EQ(px.size(), 240u * 320u);
        EXPECT_EQ(after, guest_bytes(px));
        // The copied-back image is no guest drawing.
        EXPECT_FALSE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    }
}

std::vector<u8> buffer_bytes(epoc::screen &scr, std::size_t count) {
    return std::vector<u8>(scr.screen_buffer_ptr(), scr.screen_buffer_ptr() + count);
}

// The redraw tick may not wait for the driver under the kernel lock: it asks
// for the composed screen and a later tick copies it in, only when the screen
// is still at display scale 1 then.
TEST(window_screen_buffer, the_tick_copies_the_composed_screen_back_a_frame_later_at_scale_1) {
    struct scale_case {
        float asked, arrived;
        bool copied;
    };
    for (const scale_case c : {scale_case{1.0f, 1.0f, true}, scale_case{2.0f, 2.0f, false},
                               scale_case{1.0f, 2.0f, false}}) {
        SCOPED_TRACE(testing::Message() << c.asked << " then " << c.arrived);
        server_screen s;
        auto &[w, driver, current, ws, scr] = s;
        scr.display_scale_factor = c.asked;
        two_windows windows(scr);
        const std::vector<u8> before = buffer_bytes(scr, 960 * 320);

        w.next_redraw();
        ASSERT_NE(scr.screen_texture, 0u);
        EXPECT_EQ(buffer_bytes(scr, 960 * 320), before) << "the frame that asks copies nothing";
        EXPECT_EQ(scr.copy_back_pending(), c.asked == 1.0f);

        scr.display_scale_factor = c.arrived;
        w.next_redraw();
        const std::vector<u8> after = buffer_bytes(scr, 960 * 320);
        if (!c.copied) {
            EXPECT_EQ(after, before) << "a scaled screen is no pixel copy of the buffer";
            continue;
        }
        const auto &px = driver.get(scr.screen_texture)->pixels;
        ASSERT_EQ(px.size(), 240u * 320u);
        EXPECT_EQ(after, guest_bytes(px));
        EXPECT_NE(after, before);
        EXPECT_EQ(px[75 * 240 + 75], 0xFF00FF00u);
        EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
    }
}

// A reset or a device change wipes the kernel out while the driver lives on:
// the screen's bitmap and the cached textures of guest bitmaps go back to it.
TEST(window_screen_buffer, a_reset_gives_the_screen_bitmap_and_the_cached_textures_back) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    two_windows windows(scr);
    w.next_redraw();
    ASSERT_NE(scr.screen_texture, 0u);
    // A bitmap cached as a window draws it.
    host_pixel_bitmap bitmap;
    bitmap.pixel = 0xFF102030;
    drivers::graphics_command_builder builder;
    ASSERT_NE(ws->get_bitmap_cache()->add_or_get(&driver, bitmap.memory(), &builder), 0u);
    drivers::command_list list = builder.take_command_list();
    driver.submit_command_list(list);
    const std::size_t made = driver.bitmaps.size();
    ASSERT_GE(made, 2u);
    windows.front.reset();
    windows.back.reset();
    windows.group.reset();

    w.kern->reset();
    EXPECT_TRUE(driver.bitmaps.empty()) << driver.bitmaps.size() << " of " << made << " left";
}

// What the guest draws between the read and its arrival is not copied over:
// that row keeps the guest's pixels, the others take the composed screen.
TEST(window_screen_buffer, guest_drawing_after_the_read_keeps_its_rows) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    two_windows windows(scr);
    w.next_redraw();
    ASSERT_TRUE(scr.copy_back_pending());
    const u32 magenta = 0xFFFF00FFu;
    std::memcpy(scr.screen_buffer_ptr() + 7 * 960 + 3 * 4, &magenta, 4);
    w.next_redraw();

    const std::vector<u8> composed = guest_bytes(driver.get(scr.screen_texture)->pixels);
    u32 kept = 0;
    std::memcpy(&kept, scr.screen_buffer_ptr() + 7 * 960 + 3 * 4, 4);
    EXPECT_EQ(kept, magenta);
    for (const int y : {0, 6, 8, 75, 319}) {
        EXPECT_EQ(std::memcmp(scr.screen_buffer_ptr() + y * 960, &composed[static_cast<std::size_t>(y) * 960], 960), 0)
            << "row " << y;
    }
}

// A guest that maps the buffer and writes past its 16-bit area switches it
// to 32 bits; the frame that sees it cannot show it yet (its bitmap was made
// for 16 bits), so the composed screen read then lacks the guest's rows and
// must not be copied over them.
TEST(window_screen_buffer, a_mapped_buffer_keeps_rows_the_screen_had_not_shown_when_read) {
    server_screen s(false);
    auto &[w, driver, current, ws, scr] = s;
    ASSERT_EQ(scr.display_mode, epoc::display_mode_color16ma);
    scr.sync_screen_buffer = true;
    scr.fb_default_mode = epoc::display_mode_color64k;
    scr.reset_framebuffer_tracking();
    scr.mark_direct_framebuffer_mapped();
    two_windows windows(scr);
    w.next_redraw();
    w.next_redraw();
    ASSERT_EQ(scr.fb_mode, epoc::display_mode_color64k);

    const u32 magenta = 0xFFFF00FFu;
    std::vector<u8> painted(960 * 320);
    for (std::size_t i = 0; i < painted.size(); i += 4) {
        std::memcpy(&painted[i], &magenta, 4);
    }
    std::memcpy(scr.screen_buffer_ptr(), painted.data(), painted.size());
    // The windows redraw in the same frame, so it asks for the screen.
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    ASSERT_EQ(scr.fb_mode, epoc::display_mode_color16ma);
    ASSERT_TRUE(scr.copy_back_pending());
    w.next_redraw();
    w.next_redraw();
    EXPECT_EQ(buffer_bytes(scr, painted.size()), painted);
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px.size(), 240u * 320u);
    for (const std::size_t at : {std::size_t{0}, std::size_t{75 * 240 + 75}, std::size_t{319 * 240 + 239}}) {
        EXPECT_EQ(px[at], magenta) << "pixel " << at;
    }
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

// Rows copied back hold an older composition: a full redraw after it shows
// the windows as they are now, not those rows over them; a row the guest
// draws into afterwards is its drawing again and shows.
TEST(window_screen_buffer, copied_back_rows_do_not_cover_a_later_composition) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    scr.mark_direct_framebuffer_mapped();
    two_windows windows(scr);
    w.next_redraw();
    w.next_redraw();
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px.size(), 240u * 320u);
    ASSERT_EQ(buffer_bytes(scr, 960 * 320), guest_bytes(px)) << "the buffer took the screen";

    const u32 blue = 0xFF0000FFu;
    two_windows::place(*windows.front, rect(vec2(120, 200), vec2(100, 100)), blue);
    scr.flags |= epoc::screen::flag_visible_regions_stale | epoc::screen::flag_dirty;
    w.next_redraw();
    EXPECT_EQ(px[250 * 240 + 150], blue) << "the moved window shows";
    EXPECT_NE(px[75 * 240 + 75], 0xFF00FF00u) << "where it was, no longer";

    const u32 yellow = 0xFFFFFF00u;
    for (int x = 0; x < 240; ++x) {
        std::memcpy(scr.screen_buffer_ptr() + 10 * 960 + x * 4, &yellow, 4);
    }
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    w.next_redraw();
    EXPECT_EQ(px[10 * 240 + 5], yellow);
    EXPECT_EQ(px[250 * 240 + 150], blue);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

// An old guest opens the buffer and paints it between two ticks, before the
// server sees it mapped: with a read of the unmapped buffer pending (the
// guest painted the very bytes the buffer held when it was asked), or after
// one put the composed screen in. Its painting stays and is shown.
TEST(window_screen_buffer, a_guest_that_maps_the_buffer_between_ticks_keeps_its_painting) {
    for (const int ticks_unmapped : {1, 2}) {
        SCOPED_TRACE(testing::Message() << ticks_unmapped << " frames unmapped");
        server_screen s;
        auto &[w, driver, current, ws, scr] = s;
        two_windows windows(scr);
        const u32 white = 0xFFFFFFFFu;
        std::vector<u8> painted(960 * 320);
        for (std::size_t i = 0; i < painted.size(); i += 4) {
            std::memcpy(&painted[i], &white, 4);
        }
        ASSERT_EQ(buffer_bytes(scr, painted.size()), painted) << "a new buffer is white";
        for (int i = 0; i < ticks_unmapped; ++i) {
            w.next_redraw();
        }
        ASSERT_FALSE(scr.direct_mapped);
        ASSERT_EQ(scr.copy_back_pending(), ticks_unmapped == 1);
        ASSERT_EQ(buffer_bytes(scr, painted.size()) == painted, ticks_unmapped == 1);

        scr.screen_buffer_chunk->increase_access_count();
        std::memcpy(scr.screen_buffer_ptr(), painted.data(), painted.size());
        w.next_redraw();
        EXPECT_TRUE(scr.direct_mapped);
        w.next_redraw();
        EXPECT_EQ(buffer_bytes(scr, painted.size()), painted);
        const auto &px = driver.get(scr.screen_texture)->pixels;
        ASSERT_EQ(px.size(), 240u * 320u);
        for (const std::size_t at : {std::size_t{0}, std::size_t{75 * 240 + 75}, std::size_t{160 * 240 + 120}}) {
            EXPECT_EQ(px[at], white) << "pixel " << at;
        }
        EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
    }
}

// A driver that never answers the read keeps the frames going and is asked
// once; a new driver drops that read and is asked afresh.
TEST(window_screen_buffer, an_unanswered_read_back_holds_back_only_the_copy) {
    window_world w;
    recording_driver silent; // knows no read-back: leaves its status pending
    drawing_driver second;
    drivers::graphics_driver *current = &silent;
    window_server *ws = w.make_server(&current);
    epoc::screen &scr = *ws->get_screens();
    scr.sync_screen_buffer = true;
    int frames = 0;
    scr.add_screen_redraw_callback(&frames, [](void *f, epoc::screen *, bool) { ++*static_cast<int *>(f); });
    two_windows windows(scr);
    const std::vector<u8> before = buffer_bytes(scr, 960 * 320);

    for (int i = 0; i < 3; ++i) {
        w.next_redraw();
    }
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(scr.copy_back_pending());
    EXPECT_EQ(std::count(silent.errors.begin(), silent.errors.end(), "unexpected opcode 29"), 1)
        << "one read at a time";
    EXPECT_EQ(buffer_bytes(scr, 960 * 320), before);

    current = &second;
    w.next_redraw();
    w.next_redraw();
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(buffer_bytes(scr, 960 * 320), guest_bytes(second.get(scr.screen_texture)->pixels));
}

// A direct screen access running on a window, as a client's request and
// region fetch leave it. Made after the window, so gone before it.
struct running_access {
    epoc::dsa access{nullptr};

    running_access(epoc::screen &scr, epoc::canvas_base &canvas) {
        scr.recalculate_visible_regions(false);
        access.husband = &canvas;
        access.visible_region = canvas.visible_region;
        access.state_ = epoc::dsa::state::running;
        canvas.add_dsa_active(&access);
        scr.ref_dsa_usage();
    }
};

void paint(epoc::screen &scr, const rect &r, u32 colour) {
    for (s32 y = r.top.y; y < r.top.y + r.size.y; ++y) {
        for (s32 x = r.top.x; x < r.top.x + r.size.x; ++x) {
            std::memcpy(scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * 960 + x * 4, &colour, 4);
        }
    }
}

u32 buffer_pixel(epoc::screen &scr, s32 x, s32 y) {
    u32 v = 0;
    std::memcpy(&v, scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * 960 + x * 4, 4);
    return v;
}

// A buffer the copy-back filled, then a direct access on the front window
// that has since turned red: the presents of that window's area draw only
// the pixels the guest changed, never the older picture copied back there,
// and the copy-back goes on outside the window.
TEST(window_screen_buffer, a_direct_access_present_over_copied_pixels_shows_only_the_guests) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    two_windows windows(scr);
    w.next_redraw();
    w.next_redraw();
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px.size(), 240u * 320u);
    ASSERT_EQ(buffer_pixel(scr, 100, 100), 0xFF00FF00u) << "the buffer took the screen";

    running_access dsa(scr, *windows.front);
    const u32 red = 0xFFFF0000u;
    windows.front->clear_color = red;
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    ASSERT_NE(scr.dsa_bitmap, 0u);
    EXPECT_EQ(px[100 * 240 + 100], red) << "the full redraw's present leaves the newer window";

    const u32 magenta = 0xFFFF00FFu;
    paint(scr, rect(vec2(60, 60), vec2(10, 10)), magenta);
    driver.draws.clear();
    const rect window_area(vec2(50, 50), vec2(100, 100));
    ws->present_screen_buffer(0, &window_area, 1);
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(60, 60), vec2(10, 10)));
    EXPECT_EQ(px[65 * 240 + 65], magenta);
    EXPECT_EQ(px[100 * 240 + 100], red);

    // The copy-back serves the rest of the screen and leaves the window's
    // area to the guest.
    const u32 blue = 0xFF0000FFu;
    windows.back->clear_color = blue + 1;
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    w.next_redraw();
    EXPECT_EQ(buffer_pixel(scr, 10, 10), blue + 1);
    EXPECT_EQ(buffer_pixel(scr, 65, 65), magenta);
    EXPECT_EQ(buffer_pixel(scr, 100, 100), 0xFF00FF00u) << "what the guest had there stays";
    EXPECT_EQ(px[100 * 240 + 100], red);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

// The animation scheduler's redraw reads the screen before it presents the
// buffer: that read lacks the guest's drawing, and must not replace it in
// the direct access's area.
TEST(window_screen_buffer, a_read_before_the_present_keeps_the_direct_access_area) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    two_windows windows(scr);
    w.next_redraw();
    running_access dsa(scr, *windows.front);
    w.next_redraw();
    const u32 magenta = 0xFFFF00FFu;
    paint(scr, rect(vec2(50, 50), vec2(100, 100)), magenta);
    const rect window_area(vec2(50, 50), vec2(100, 100));
    ws->present_screen_buffer(0, &window_area, 1);
    w.next_redraw();
    ASSERT_FALSE(scr.copy_back_pending());

    windows.front->clear_color = 0xFFFF0000u;
    {
        const std::lock_guard<std::mutex> guard(scr.screen_mutex);
        scr.flags |= epoc::screen::flag_dirty;
        scr.redraw(&driver);
        ASSERT_TRUE(scr.copy_back_pending());
        const rect whole(vec2(0, 0), vec2(240, 320)); // left, top, right, bottom
        scr.present_framebuffer(&driver, w.kern.get(), &whole, 1, false);
    }
    w.next_redraw();
    EXPECT_EQ(buffer_pixel(scr, 100, 100), magenta);
    const auto &px = driver.get(scr.screen_texture)->pixels;
    EXPECT_EQ(px[100 * 240 + 100], magenta);
    EXPECT_EQ(buffer_pixel(scr, 10, 10), 0xFFFF0000u) << "outside the window the screen is copied";
}

// A guest that draws into a buffer it did not map shows its drawing when it
// asks for the update: a read taken in between must not overwrite it, and
// the update then presents it.
TEST(window_screen_buffer, drawing_not_yet_presented_keeps_its_rows_until_the_guest_presents) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    two_windows windows(scr);
    w.next_redraw();
    w.next_redraw();
    ASSERT_EQ(buffer_pixel(scr, 10, 10), 0xFFFF0000u) << "the red back window, red in bits 16 to 23";

    const u32 magenta = 0xFFFF00FFu;
    paint(scr, rect(vec2(0, 20), vec2(240, 4)), magenta);
    windows.back->clear_color = 0xFF000080u;
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    ASSERT_TRUE(scr.copy_back_pending());
    w.next_redraw();
    EXPECT_EQ(buffer_pixel(scr, 10, 22), magenta);
    EXPECT_EQ(buffer_pixel(scr, 10, 10), 0xFF800000u);

    // As the screen-update call does it: its bitmap is made on the way.
    {
        const std::lock_guard<std::mutex> kernel_guard(w.kern->kern_lock);
        const std::lock_guard<std::mutex> guard(scr.screen_mutex);
        const rect rows(vec2(0, 20), vec2(240, 24)); // left, top, right, bottom
        scr.present_framebuffer(&driver, w.kern.get(), &rows, 1);
    }
    const auto &px = driver.get(scr.screen_texture)->pixels;
    EXPECT_EQ(px[22 * 240 + 10], magenta);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

// One pixel the guest changes in a copied-back row of a mapped buffer is
// drawn alone: the rest of the row holds the older picture.
TEST(window_screen_buffer, a_changed_pixel_in_a_copied_row_is_presented_alone) {
    server_screen s;
    auto &[w, driver, current, ws, scr] = s;
    scr.mark_direct_framebuffer_mapped();
    two_windows windows(scr);
    w.next_redraw();
    // The first frames show the buffer over everything; a full redraw shows
    // the windows, and they are copied back.
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    w.next_redraw();
    ASSERT_EQ(buffer_pixel(scr, 50, 10), 0xFFFF0000u);

    const u32 red = 0xFFFF0000u;
    windows.back->clear_color = red;
    scr.flags |= epoc::screen::flag_dirty;
    w.next_redraw();
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px[10 * 240 + 50], red);

    const u32 yellow = 0xFFFFFF00u;
    paint(scr, rect(vec2(5, 10), vec2(1, 1)), yellow);
    driver.draws.clear();
    w.next_redraw();
    EXPECT_EQ(px[10 * 240 + 5], yellow);
    EXPECT_EQ(px[10 * 240 + 50], red);
    bool drew_pixel = false;
    for (const auto &d : driver.draws) {
        if (d.bitmap == scr.dsa_bitmap) {
            EXPECT_EQ(d.source, rect(vec2(5, 10), vec2(1, 1)));
            drew_pixel = true;
        }
    }
    EXPECT_TRUE(drew_pixel);
}

// A blank window that notes the screen's damage whenever it is drawn.
struct damage_noting_canvas : epoc::blank_canvas {
    using blank_canvas::blank_canvas;
    common::region seen;
    u8 pending = 0;

    bool draw(drivers::graphics_command_builder &builder) override {
        seen = scr->damage;
        pending = scr->damage_pending;
        return blank_canvas::draw(builder);
    }
};

// A red window at (0, 0) of 120 x 120 with a background surface of its
// size, and a child window in front that reaches past its right edge.
struct surface_scene {
    std::unique_ptr<epoc::window_group> group;
    std::unique_ptr<epoc::blank_canvas> parent;
    std::unique_ptr<damage_noting_canvas> child;
    std::shared_ptr<epoc::window_surface> surface = std::make_shared<epoc::window_surface>();
    drivers::graphics_driver &driver;
    u64 frame = 0;

    surface_scene(epoc::screen &scr, drivers::graphics_driver &d) : driver(d) {
        group = std::make_unique<epoc::window_group>(nullptr, &scr, scr.root.get(), 1);
        group->top = std::make_unique<epoc::top_canvas>(nullptr, &scr, group.get());
        parent = std::make_unique<epoc::blank_canvas>(nullptr, &scr, group->top.get(), scr.display_mode, 2);
        child = std::make_unique<damage_noting_canvas>(nullptr, &scr, parent.get(), scr.display_mode, 3);
        two_windows::place(*parent, rect(vec2(0, 0), vec2(120, 120)), 0xFFFF0000u);
        two_windows::place(*child, rect(vec2(20, 100), vec2(200, 40)), 0xFF00FF00u);
        frame = drivers::create_bitmap(&driver, vec2(120, 120), 32, 24);
        new_frame();
        parent->attach_surface(surface, epoc::surface_configuration{}, false);
        scr.flags |= epoc::screen::flag_visible_regions_stale | epoc::screen::flag_dirty;
    }
    ~surface_scene() {
        child.reset();
        parent.reset();
        group.reset();
    }
    bool new_frame() { return surface->publish_bitmap(&driver, frame, vec2(120, 120)); }
};

// A new frame of a window's background surface shows through its child
// windows: a screen that collects damage gathers what they show of it and
// redraws only that, keeping the rest of its picture; with automatic
// clearing, without padded lines or without a new frame the screen stays
// undirty.
TEST(window_screen_buffer, a_new_surface_frame_under_child_windows_is_collected_as_damage) {
    struct damage_case {
        const char *name;
        u32 flags;
        bool new_frame;
        bool collected;
    };
    const u32 padded = epoc::screen::flag_buffer_lines_padded;
    for (const damage_case c : {damage_case{"collects", padded, true, true},
                                damage_case{"auto clear", padded | epoc::screen::flag_auto_clear, true, false},
                                damage_case{"unpadded", 0, true, false},
                                damage_case{"same frame", padded, false, false}}) {
        SCOPED_TRACE(c.name);
        window_world w;
        window_test::pixel_driver px;
        epoc::screen scr(0, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma));
        scr.flags = (scr.flags & ~epoc::screen::flag_auto_clear) | c.flags;
        scr.use_bitmap(&px, drivers::create_bitmap(&px, vec2(240, 320), 32, 24), vec2(240, 320));
        surface_scene scene(scr, px);
        auto compose = [&] {
            drivers::graphics_command_builder builder;
            scr.redraw(builder, true);
            drivers::command_list list = builder.take_command_list();
            px.submit_command_list(list);
        };
        compose();
        ASSERT_FALSE(scene.parent->background_attachment.changed());
        EXPECT_FALSE(scene.parent->visible_region.contains(vec2(30, 110)));
        EXPECT_EQ(scene.parent->surface_visible_region().contains(vec2(30, 110)), scr.collects_damage())
            << "the surface shows through the child window only where damage is collected";
        EXPECT_FALSE(scene.parent->surface_visible_region().contains(vec2(130, 110))) << "cut to the window";

        auto &pixels = px.get(scr.screen_texture)->pixels;
        const u32 marker = 0xFF123456u;
        pixels[300 * 240 + 200] = marker; // covered by no window
        if (c.new_frame) {
            ASSERT_TRUE(scene.new_frame());
        }
        compose();
        if (c.collected) {
            ASSERT_EQ(scene.child->seen.rects_.size(), 1u);
            EXPECT_EQ(scene.child->seen.rects_[0], rect(vec2(20, 100), vec2(100, 20))) << "cut to the parent";
            EXPECT_EQ(scene.child->pending, 1);
        } else {
            EXPECT_TRUE(scene.child->seen.rects_.empty());
            EXPECT_EQ(scene.child->pending, 0);
        }
        EXPECT_EQ(pixels[300 * 240 + 200], marker) << "outside the damage the picture stays";
        EXPECT_FALSE(scr.redrew_in_full());
        EXPECT_TRUE(scr.damage.rects_.empty());
        EXPECT_EQ(scr.damage_pending, 0);
        EXPECT_EQ(scr.flags & epoc::screen::flag_dirty, 0u);
    }
}

// The full redraw that collected damage causes clears what a mapped buffer
// had put on the screen: the tick shows the buffer again.
TEST(window_screen_buffer, a_redraw_made_full_by_damage_shows_a_mapped_buffer_again) {
    server_screen s(false);
    auto &[w, driver, current, ws, scr] = s;
    scr.flags = (scr.flags & ~epoc::screen::flag_auto_clear) | epoc::screen::flag_buffer_lines_padded;
    ASSERT_EQ(scr.screen_buffer_byte_width(scr.fb_mode), 960);
    scr.mark_direct_framebuffer_mapped();
    w.next_redraw(); // makes the screen's bitmaps
    surface_scene scene(scr, driver);
    const u32 magenta = 0xFFFF00FFu;
    paint(scr, rect(vec2(0, 200), vec2(240, 2)), magenta);
    w.next_redraw();
    w.next_redraw();
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px[201 * 240 + 10], magenta);

    ASSERT_TRUE(scene.new_frame());
    w.next_redraw();
    EXPECT_TRUE(scr.redrew_in_full());
    EXPECT_EQ(px[201 * 240 + 10], magenta);
}

// The same paths on the real OpenGL driver (llvmpipe on a headless EGL
// context): the composed screen bitmap read back.
struct gl_screen {
    drivers::test::ogl_driver_harness gl;
    drivers::graphics_driver *driver() { return gl.driver(); }

    // The composed bitmap's pixels as 0xAARRGGBB, whichever way round the
    // driver reads red and blue: `red_first` says which.
    std::vector<u32> read(const epoc::screen &scr, bool red_first = true) {
        const vec2 size = scr.bitmap_size();
        std::vector<u8> bytes(static_cast<std::size_t>(size.x) * size.y * 4);
        std::vector<u32> out;
        if (!drivers::read_bitmap(driver(), scr.screen_texture, vec2(0, 0), size, 32, bytes.data())) {
            return out;
        }
        out.resize(bytes.size() / 4);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const u8 *p = &bytes[i * 4];
            const u32 r = red_first ? p[0] : p[2];
            const u32 b = red_first ? p[2] : p[0];
            out[i] = (static_cast<u32>(p[3]) << 24) | (r << 16) | (static_cast<u32>(p[1]) << 8) | b;
        }
        return out;
    }
};

// Fills rows of the buffer, laid out at 32 bits whatever depth it is read
// in now, with one colour.
void fill_rows(buffer_screen &b, int from, int to, u32 colour) {
    const vec2 size = b.scr.current_mode().size;
    const int stride = b.scr.screen_buffer_byte_width(epoc::display_mode_color16ma);
    for (int y = from; y < to; ++y) {
        for (int x = 0; x < size.x; ++x) {
            std::memcpy(b.scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * stride + x * 4, &colour, 4);
        }
    }
}

// A composition that clears the screen bitmap (the screen is dirty).
void clear_screen(epoc::screen &scr, drivers::graphics_driver *driver) {
    scr.flags |= epoc::screen::flag_dirty;
    drivers::graphics_command_builder builder;
    scr.redraw(builder, true);
    drivers::command_list list = builder.take_command_list();
    driver->submit_command_list(list);
}

TEST(window_screen_buffer_gl, only_the_dirty_rows_reach_the_screen_bitmap) {
    gl_screen g;
    TAVRIN_REQUIRE_GL(g.gl.gl());
    ASSERT_TRUE(g.gl.ready());
    window_world w;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
    fill_rows(b, 0, 320, 0xFF00FF00u);
    b.compose_into(*g.driver());
    b.scr.mark_direct_framebuffer_mapped();
    clear_screen(b.scr, g.driver());
    EXPECT_FALSE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));

    fill_rows(b, 3, 6, 0xFFFF00FFu);
    fill_rows(b, 9, 10, 0xFFFF00FFu);
    ASSERT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(g.driver(), nullptr);
    const std::vector<u32> px = g.read(b.scr);
    ASSERT_EQ(px.size(), 240u * 320u);
    for (int y = 0; y < 320; ++y) {
        const bool drawn = (y >= 3 && y < 6) || y == 9;
        // Rows never drawn keep the cleared screen, though the buffer is green there.
        const u32 want = drawn ? 0xFFFF00FFu : 0u;
        std::size_t wrong = 0;
        for (int x = 0; x < 240; ++x) {
            wrong += px[static_cast<std::size_t>(y) * 240 + x] != want;
        }
        EXPECT_EQ(wrong, 0u) << "row " << y << " first pixel " << std::hex << px[static_cast<std::size_t>(y) * 240];
    }
}

// 5-6-5 to 8-8-8 as the driver's sampler widens it.
u32 widen565(u16 v) {
    const u32 r = (v >> 11) & 31, g = (v >> 5) & 63, b = v & 31;
    return 0xFF000000u | (((r * 255 + 15) / 31) << 16) | (((g * 255 + 31) / 63) << 8) | ((b * 255 + 15) / 31);
}

bool near_colour(u32 a, u32 b) {
    for (int shift = 0; shift < 32; shift += 8) {
        if (std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)) > 1) {
            return false;
        }
    }
    return true;
}

TEST(window_screen_buffer_gl, sixteen_bit_buffers_with_padded_or_odd_rows_present_unskewed) {
    struct row {
        const char *what;
        vec2 size;
        u32 min_width;
        int stride;
    };
    for (const row &r : {row{"240 pixels, minimum width 256", {240, 320}, 256, 512},
                         row{"odd width", {75, 40}, 0, 152}}) {
        SCOPED_TRACE(r.what);
        gl_screen g;
        TAVRIN_REQUIRE_GL(g.gl.gl());
        ASSERT_TRUE(g.gl.ready());
        window_world w;
        w.settings.enable_nearest_neighbor_filter = true;
        buffer_screen b(w, one_mode(r.size, epoc::display_mode_color64k, epoc::display_mode_color64k), r.min_width);
        ASSERT_EQ(b.scr.screen_buffer_byte_width(), r.stride);
        b.compose_into(*g.driver());
        clear_screen(b.scr, g.driver());
        for (int y = 0; y < r.size.y; ++y) {
            for (int x = 0; x < r.size.x; ++x) {
                const u16 v = static_cast<u16>(pattern(static_cast<u32>(y * r.size.x + x)));
                std::memcpy(b.row(y) + x * 2, &v, 2);
            }
        }
        b.present(g.driver(), w.kern.get());
        const u16 first = static_cast<u16>(pattern(0));
        const bool red_first = near_colour(g.read(b.scr, true).at(0), widen565(first));
        const std::vector<u32> px = g.read(b.scr, red_first);
        ASSERT_EQ(px.size(), static_cast<std::size_t>(r.size.x) * r.size.y);
        std::size_t wrong = 0;
        for (int i = 0; i < r.size.x * r.size.y; ++i) {
            wrong += !near_colour(px[i], widen565(static_cast<u16>(pattern(static_cast<u32>(i)))));
        }
        EXPECT_EQ(wrong, 0u) << "first pixel " << std::hex << px[0] << " want " << widen565(first);
    }
}

TEST(window_screen_buffer_gl, a_write_past_the_sixteen_bit_area_shows_the_buffer_at_32_bits) {
    gl_screen g;
    TAVRIN_REQUIRE_GL(g.gl.gl());
    ASSERT_TRUE(g.gl.ready());
    window_world w;
    w.settings.enable_nearest_neighbor_filter = true;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color64k));
    b.compose_into(*g.driver());
    b.scr.mark_direct_framebuffer_mapped();
    clear_screen(b.scr, g.driver());
    // The guest draws green at 32 bits over the whole buffer.
    fill_rows(b, 0, 320, 0xFF00FF00u);
    ASSERT_TRUE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    EXPECT_EQ(b.scr.fb_mode, epoc::display_mode_color16ma);
    b.present(g.driver(), w.kern.get());
    EXPECT_EQ(b.scr.dsa_bitmap_mode, epoc::display_mode_color16ma);
    const std::vector<u32> px = g.read(b.scr);
    ASSERT_EQ(px.size(), 240u * 320u);
    EXPECT_EQ(std::count(px.begin(), px.end(), 0xFF00FF00u), 240 * 320) << std::hex << px[0];
}

// Two blank windows composed on the driver: the back one blue-grey, the
// front one green over part of it, black where no window is.
TEST(window_screen_buffer_gl, windows_compose_back_to_front_and_an_undirty_frame_keeps_its_pixels) {
    gl_screen g;
    TAVRIN_REQUIRE_GL(g.gl.gl());
    ASSERT_TRUE(g.gl.ready());
    window_world w;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
    two_windows windows(b.scr);
    two_windows::place(*windows.back, rect(vec2(0, 0), vec2(100, 100)), 0xFF808080u);
    b.scr.resize(g.driver());
    ASSERT_NE(b.scr.screen_texture, 0u);
    std::vector<u32> want(240 * 320, 0u);
    for (int y = 0; y < 320; ++y) {
        for (int x = 0; x < 240; ++x) {
            if (x >= 50 && x < 150 && y >= 50 && y < 150) {
                want[y * 240 + x] = 0xFF00FF00u;
            } else if (x < 100 && y < 100) {
                want[y * 240 + x] = 0xFF808080u;
            }
        }
    }
    EXPECT_EQ(g.read(b.scr), want);

    // Nothing dirty: blank windows do not draw and the clear leaves colour alone.
    b.scr.redraw(g.driver());
    EXPECT_EQ(g.read(b.scr), want);
}

TEST(window_screen_buffer_gl, at_display_scale_2_a_one_pixel_line_is_two_pixels_high) {
    gl_screen g;
    TAVRIN_REQUIRE_GL(g.gl.gl());
    ASSERT_TRUE(g.gl.ready());
    window_world w;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
    b.scr.display_scale_factor = 2.0f;
    two_windows windows(b.scr);
    // The back window is one pixel high: a horizontal line at y = 7.
    two_windows::place(*windows.back, rect(vec2(10, 7), vec2(20, 1)), 0xFFFFFFFFu);
    two_windows::place(*windows.front, rect(vec2(200, 300), vec2(1, 1)), 0xFF00FF00u);
    b.scr.resize(g.driver());
    ASSERT_EQ(b.scr.bitmap_size(), vec2(480, 640));
    const std::vector<u32> px = g.read(b.scr);
    ASSERT_EQ(px.size(), 480u * 640u);
    for (int y = 10; y < 20; ++y) {
        for (int x = 15; x < 65; ++x) {
            const bool on = y >= 14 && y < 16 && x >= 20 && x < 60;
            EXPECT_EQ(px[y * 480 + x], on ? 0xFFFFFFFFu : 0u) << x << ", " << y;
        }
    }
}

TEST(window_screen_buffer_gl, sync_copies_the_composed_screen_into_the_buffer_only_at_scale_1) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        gl_screen g;
        TAVRIN_REQUIRE_GL(g.gl.gl());
        ASSERT_TRUE(g.gl.ready());
        window_world w;
        buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16mu, epoc::display_mode_color16mu));
        b.scr.sync_screen_buffer = true;
        b.scr.mark_direct_framebuffer_mapped();
        b.scr.display_scale_factor = scale;
        two_windows windows(b.scr);
        const std::vector<u8> before(b.scr.screen_buffer_ptr(), b.scr.screen_buffer_ptr() + 960 * 320);
        b.scr.resize(g.driver());
        const std::vector<u8> after(b.scr.screen_buffer_ptr(), b.scr.screen_buffer_ptr() + 960 * 320);
        if (scale != 1.0f) {
            EXPECT_EQ(after, before) << "a scaled screen is no pixel copy of the buffer";
            continue;
        }
        std::vector<u8> composed(960 * 320);
        ASSERT_TRUE(drivers::read_bitmap(g.driver(), b.scr.screen_texture, vec2(0, 0), vec2(240, 320), 32,
                                         composed.data()));
        EXPECT_EQ(after, guest_bytes(composed));
        EXPECT_NE(after, before);
        EXPECT_FALSE(b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    }
}

// The redraw tick on the driver's own thread: the read comes back while
// later frames go on, and lands in the buffer only at display scale 1.
TEST(window_screen_buffer_gl, the_tick_copies_the_composed_screen_into_the_buffer_only_at_scale_1) {
    for (const float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        gl_screen g;
        TAVRIN_REQUIRE_GL(g.gl.gl());
        ASSERT_TRUE(g.gl.ready());
        window_world w;
        drivers::graphics_driver *current = g.driver();
        window_server *ws = w.make_server(&current);
        epoc::screen &scr = *ws->get_screens();
        scr.sync_screen_buffer = true;
        scr.display_scale_factor = scale;
        two_windows windows(scr);
        const std::vector<u8> before = buffer_bytes(scr, 960 * 320);
        // A frame at most every few milliseconds, until the copy lands (ten
        // seconds at most at scale 1, where it comes; a fifth of one else).
        for (int i = 0; i < (scale == 1.0f ? 2000 : 200) && buffer_bytes(scr, 960 * 320) == before; ++i) {
            w.next_redraw();
            std::this_thread::sleep_for(std::chrono::milliseconds(scale == 1.0f ? 5 : 1));
        }
        const std::vector<u8> after = buffer_bytes(scr, 960 * 320);
        if (scale != 1.0f) {
            EXPECT_EQ(after, before) << "a scaled screen is no pixel copy of the buffer";
            continue;
        }
        std::vector<u8> composed(960 * 320);
        ASSERT_TRUE(drivers::read_bitmap(g.driver(), scr.screen_texture, vec2(0, 0), vec2(240, 320), 32,
                                         composed.data()));
        EXPECT_EQ(after, guest_bytes(composed));
        EXPECT_NE(after, before);
        // The copied-back image is no guest drawing.
        EXPECT_FALSE(scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    }
}

// One pixel of a buffer row at bpp, pixels below 8 bits from the lowest
// bits of their byte.
u32 pixel_at(const u8 *row, int bpp, int x) {
    if (bpp < 8) {
        const int bit = x * bpp;
        return (row[bit / 8] >> (bit % 8)) & ((1u << bpp) - 1);
    }
    const std::size_t bytes = bpp == 12 ? 2 : static_cast<std::size_t>(bpp / 8);
    u32 v = 0;
    std::memcpy(&v, row + x * bytes, bytes);
    return v;
}

// The screen reads its buffer at `mode` from now on.
void read_buffer_at(epoc::screen &scr, epoc::display_mode mode) {
    scr.display_mode = scr.fb_default_mode = mode;
    scr.reset_framebuffer_tracking();
}

// Colours as the canvases keep them, red in the low byte.
constexpr u32 orange = 0xFF2080F0u; // red F0, green 80, blue 20
constexpr u32 navy = 0xFFC04010u;   // red 10, green 40, blue C0
constexpr u32 teal = 0xFF90A000u;   // red 00, green A0, blue 90

struct depth_case {
    const char *name;
    epoc::display_mode mode;
    // Orange, navy and the bare screen at that depth; palette modes copy nothing.
    u32 back, front, bare;
    bool copied;
};

// Every depth a screen mode reads its buffer in: the grey levels and
// palettes a ROM's display word names, 4K, 64K, 16M and the 32-bit ones.
const depth_case depth_cases[] = {
    {"gray2", epoc::display_mode_gray2, 1, 0, 0, true},
    {"gray4", epoc::display_mode_gray4, 2, 1, 0, true},
    {"color16", epoc::display_mode_color16, 0, 0, 0, false},
    {"color256", epoc::display_mode_color256, 0, 0, 0, false},
    {"color4k", epoc::display_mode_color4k, 0x0F82, 0x014C, 0, true},
    {"color64k", epoc::display_mode_color64k, 0xF404, 0x1218, 0, true},
    {"color16m", epoc::display_mode_color16m, 0xF08020, 0x1040C0, 0, true},
    {"color16mu", epoc::display_mode_color16mu, 0xFFF08020u, 0xFF1040C0u, 0, true},
    {"color16ma", epoc::display_mode_color16ma, 0xFFF08020u, 0xFF1040C0u, 0, true},
};

// The tick's copy-back on llvmpipe puts the composed screen into the buffer
// in the buffer's own layout: the orange back window, the navy front one
// over it and the bare screen, each as the guest writes that colour.
TEST(window_screen_buffer_gl, the_copy_back_writes_the_composed_screen_at_the_buffers_depth) {
    for (const depth_case &c : depth_cases) {
        SCOPED_TRACE(c.name);
        gl_screen g;
        TAVRIN_REQUIRE_GL(g.gl.gl());
        ASSERT_TRUE(g.gl.ready());
        window_world w;
        drivers::graphics_driver *current = g.driver();
        window_server *ws = w.make_server(&current);
        epoc::screen &scr = *ws->get_screens();
        scr.sync_screen_buffer = true;
        read_buffer_at(scr, c.mode);
        two_windows windows(scr);
        two_windows::place(*windows.back, rect(vec2(0, 0), vec2(100, 100)), orange);
        two_windows::place(*windows.front, rect(vec2(50, 50), vec2(100, 100)), navy);
        const int bpp = epoc::get_bpp_from_display_mode(c.mode);
        const int stride = scr.screen_buffer_byte_width(c.mode);
        const std::size_t bytes = static_cast<std::size_t>(stride) * 320;
        const std::vector<u8> before = buffer_bytes(scr, bytes);
        w.next_redraw();
        ASSERT_NE(scr.screen_texture, 0u);
        if (!c.copied) {
            EXPECT_FALSE(scr.copy_back_pending()) << "no read is asked for";
            w.next_redraw();
            EXPECT_EQ(buffer_bytes(scr, bytes), before);
            continue;
        }
        for (int i = 0; i < 2000 && buffer_bytes(scr, bytes) == before; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            w.next_redraw();
        }
        const u8 *pixels = scr.screen_buffer_ptr();
        auto at = [&](int x, int y) { return pixel_at(pixels + static_cast<std::size_t>(y) * stride, bpp, x); };
        std::size_t wrong = 0;
        for (int y = 0; y < 320; ++y) {
            for (int x = 0; x < 240; ++x) {
                const bool front = x >= 50 && x < 150 && y >= 50 && y < 150;
                const bool back = x < 100 && y < 100;
                wrong += at(x, y) != (front ? c.front : back ? c.back : c.bare);
            }
        }
        EXPECT_EQ(wrong, 0u) << std::hex << "back " << at(10, 10) << " front " << at(75, 75) << " bare "
                             << at(200, 300);
        // The copied-back image is no guest drawing.
        scr.mark_direct_framebuffer_mapped();
        EXPECT_FALSE(scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    }
}

// A pixel of the composed screen bitmap on llvmpipe, 0xRRGGBB.
u32 screen_rgb(gl_screen &g, const epoc::screen &scr, int x, int y) {
    const std::vector<u32> px = g.read(scr);
    return px.empty() ? 0xDEADBEEFu : px[static_cast<std::size_t>(y) * 240 + x] & 0xFFFFFF;
}

// A mapped buffer the copy-back filled with the orange window, which has
// since turned teal. The guest paints one pixel yellow after a read was
// asked for: the write-back leaves it, the present shows it alone, and the
// rest of its row, still the orange copied back, never covers the teal.
TEST(window_screen_buffer_gl, one_changed_pixel_of_a_copied_row_is_shown_alone_and_kept_by_the_write_back) {
    struct yellow_case {
        epoc::display_mode mode;
        u32 yellow;
    };
    for (const yellow_case c : {yellow_case{epoc::display_mode_color4k, 0x0FF0},
                                yellow_case{epoc::display_mode_color64k, 0xFFE0},
                                yellow_case{epoc::display_mode_color16m, 0xFFFF00},
                                yellow_case{epoc::display_mode_color16ma, 0xFFFFFF00u}}) {
        const depth_case &d = *std::find_if(std::begin(depth_cases), std::end(depth_cases),
                                            [&](const depth_case &e) { return e.mode == c.mode; });
        SCOPED_TRACE(d.name);
        gl_screen g;
        TAVRIN_REQUIRE_GL(g.gl.gl());
        ASSERT_TRUE(g.gl.ready());
        window_world w;
        w.settings.enable_nearest_neighbor_filter = true;
        drivers::graphics_driver *current = g.driver();
        window_server *ws = w.make_server(&current);
        epoc::screen &scr = *ws->get_screens();
        scr.sync_screen_buffer = true;
        read_buffer_at(scr, c.mode);
        scr.mark_direct_framebuffer_mapped();
        two_windows windows(scr);
        two_windows::place(*windows.back, rect(vec2(0, 0), vec2(240, 100)), orange);
        const int bpp = epoc::get_bpp_from_display_mode(c.mode);
        const int stride = scr.screen_buffer_byte_width(c.mode);
        auto buffer_at = [&](int x, int y) {
            return pixel_at(scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * stride, bpp, x);
        };
        auto settle = [&] {
            for (int i = 0; i < 2000 && scr.copy_back_pending(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                w.next_redraw();
            }
        };
        // The first frames show the buffer over everything; full redraws
        // show the windows until they are copied back.
        for (int i = 0; i < 50 && buffer_at(50, 10) != d.back; ++i) {
            scr.flags |= epoc::screen::flag_dirty;
            w.next_redraw();
            settle();
        }
        ASSERT_EQ(buffer_at(50, 10), d.back);

        // The window turns teal; the full redraw asks for the screen again.
        windows.back->clear_color = teal;
        scr.flags |= epoc::screen::flag_dirty;
        w.next_redraw();
        ASSERT_TRUE(scr.copy_back_pending());
        ASSERT_EQ(screen_rgb(g, scr, 50, 10), 0x00A090u) << std::hex << screen_rgb(g, scr, 50, 10);
        const std::size_t unit = bpp == 12 ? 2 : static_cast<std::size_t>(bpp / 8);
        std::memcpy(scr.screen_buffer_ptr() + static_cast<std::size_t>(10) * stride + 5 * unit, &c.yellow, unit);
        settle();
        w.next_redraw();
        EXPECT_EQ(buffer_at(5, 10), c.yellow) << "the write-back keeps the guest's pixel";
        EXPECT_EQ(buffer_at(4, 10), d.back) << "its row stays what was copied";
        EXPECT_EQ(buffer_at(6, 10), d.back);
        EXPECT_NE(buffer_at(50, 20), d.back) << "the other rows take the teal screen";
        EXPECT_EQ(screen_rgb(g, scr, 5, 10), 0xFFFF00u) << std::hex << screen_rgb(g, scr, 5, 10);
        for (const int x : {4, 6, 50, 239}) {
            EXPECT_EQ(screen_rgb(g, scr, x, 10), 0x00A090u) << "x " << x << std::hex << ": "
                                                             << screen_rgb(g, scr, x, 10);
        }
    }
}

// Below 8 bits a byte of pixels is either copied back or the guest's: one
// pixel the guest changes in a copied row brings the pixels that share its
// byte with it, and nothing else of the row; the write-back keeps the byte.
TEST(window_screen_buffer, a_changed_pixel_below_8_bits_is_presented_with_its_byte) {
    struct sub_byte_case {
        epoc::display_mode mode;
        u32 guest_level;
        rect byte_of_pixel_5;
    };
    for (const sub_byte_case c : {sub_byte_case{epoc::display_mode_gray2, 0, rect(vec2(0, 10), vec2(8, 1))},
                                  sub_byte_case{epoc::display_mode_gray4, 3, rect(vec2(4, 10), vec2(4, 1))}}) {
        const depth_case &d = *std::find_if(std::begin(depth_cases), std::end(depth_cases),
                                            [&](const depth_case &e) { return e.mode == c.mode; });
        SCOPED_TRACE(d.name);
        server_screen s;
        auto &[w, driver, current, ws, scr] = s;
        read_buffer_at(scr, c.mode);
        scr.mark_direct_framebuffer_mapped();
        two_windows windows(scr);
        two_windows::place(*windows.back, rect(vec2(0, 0), vec2(240, 100)), orange);
        const int bpp = epoc::get_bpp_from_display_mode(c.mode);
        const int stride = scr.screen_buffer_byte_width(c.mode);
        u8 *row = scr.screen_buffer_ptr() + static_cast<std::size_t>(10) * stride;
        w.next_redraw();
        scr.flags |= epoc::screen::flag_dirty;
        w.next_redraw();
        w.next_redraw();
        ASSERT_EQ(pixel_at(row, bpp, 50), d.back);

        windows.back->clear_color = teal;
        scr.flags |= epoc::screen::flag_dirty;
        w.next_redraw();
        ASSERT_TRUE(scr.copy_back_pending());
        const int bit = 5 * bpp;
        row[bit / 8] = static_cast<u8>((row[bit / 8] & ~(((1u << bpp) - 1) << (bit % 8))) | (c.guest_level << (bit % 8)));
        driver.draws.clear();
        w.next_redraw();
        std::vector<rect> shown;
        for (const auto &draw : driver.draws) {
            if (draw.bitmap == scr.dsa_bitmap) {
                shown.push_back(draw.source);
            }
        }
        EXPECT_EQ(shown, std::vector<rect>{c.byte_of_pixel_5});
        EXPECT_EQ(pixel_at(row, bpp, 5), c.guest_level) << "the write-back keeps the guest's byte";
        EXPECT_EQ(pixel_at(row, bpp, 4), d.back);
        EXPECT_EQ(pixel_at(row, bpp, 6), d.back);
        EXPECT_EQ(pixel_at(row, bpp, 50), d.back) << "the rest of the row stays what was copied";
        EXPECT_EQ(driver.get(scr.screen_texture)->pixels[10 * 240 + 50], teal);

        driver.draws.clear();
        w.next_redraw();
        const auto dsa_bitmap = scr.dsa_bitmap;
        EXPECT_TRUE(std::none_of(driver.draws.begin(), driver.draws.end(),
                                 [&](const auto &draw) { return draw.bitmap == dsa_bitmap; }))
            << "a byte shown is not shown again";
        EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
    }
}

// The animation scheduler's redraw that collected damage clears the screen
// in full: it shows a mapped buffer again, though the screen was not dirty
// when the redraw began.
TEST(window_screen_buffer, a_scheduled_redraw_made_full_by_damage_shows_a_mapped_buffer_again) {
    window_world w;
    drawing_driver driver;
    buffer_screen b(w, one_mode({240, 320}, epoc::display_mode_color16ma, epoc::display_mode_color16ma));
    epoc::screen &scr = b.scr;
    scr.flags = (scr.flags & ~epoc::screen::flag_auto_clear) | epoc::screen::flag_buffer_lines_padded;
    b.compose_into(driver);
    scr.mark_direct_framebuffer_mapped();
    surface_scene scene(scr, driver);
    epoc::animation_scheduler sched(w.kern.get(), &w.timing, 1);
    auto scheduled_redraw = [&] {
        sched.schedule(&driver, &scr, w.now);
        w.advance(epoc::animation_scheduler::scan_delay_us + 100);
    };
    scheduled_redraw();
    ASSERT_EQ(scr.flags & epoc::screen::flag_dirty, 0u);

    const u32 magenta = 0xFFFF00FFu;
    paint(scr, rect(vec2(0, 200), vec2(240, 2)), magenta);
    ASSERT_TRUE(scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh));
    b.present(&driver, w.kern.get()); // makes the buffer's bitmap
    const auto &px = driver.get(scr.screen_texture)->pixels;
    ASSERT_EQ(px[201 * 240 + 10], magenta);

    ASSERT_TRUE(scene.new_frame());
    driver.draws.clear();
    scheduled_redraw();
    EXPECT_TRUE(scr.redrew_in_full());
    EXPECT_EQ(px[201 * 240 + 10], magenta);
    EXPECT_EQ(px[50 * 240 + 50], 0xFFFFFFFFu) << "the whole buffer, white, over the windows";
}

} // namespace
} // namespace tavrin::window_test
