// The window server's one screen: its guest buffer, the 60 Hz redraw that
// composes the screen bitmap (with the buffer over it once a guest looks at
// it) and runs the redraw callbacks, the bitmap's scale, and the server's end.

#include "window_world.h"

#include <kernel/object_ix.h>
#include <kernel/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

using namespace tavrin;
using namespace tavrin::window_test;

namespace {

struct redraw_record {
    int calls = 0;
    void *userdata = nullptr;
    epoc::screen *scr = nullptr;
    bool counted = false;
    u64 texture = 0;
};

std::size_t record_redraws(epoc::screen &scr, redraw_record &rec) {
    return scr.add_screen_redraw_callback(&rec, [](void *userdata, epoc::screen *s, bool counted) {
        auto *r = static_cast<redraw_record *>(userdata);
        ++r->calls;
        r->userdata = userdata;
        r->scr = s;
        r->counted = counted;
        r->texture = s->screen_texture;
    });
}

TEST(window_server, name_follows_the_os_version) {
    for (const auto &[version, name] : {std::pair{5, "Windowserver"}, std::pair{6, "Windowserver"},
                                        std::pair{8, "!Windowserver"}, std::pair{12, "!Windowserver"}}) {
        SCOPED_TRACE(version);
        window_world w(version);
        drivers::graphics_driver *none = nullptr;
        window_server *ws = w.make_server(&none);
        EXPECT_EQ(ws->name(), name);
        EXPECT_EQ(w.kern->get_by_name_and_type<service::server>(name, kernel::object_type::server), ws);
        EXPECT_TRUE(ws->is_hle());
    }
}

TEST(window_server, screen_buffer_chunk_is_named_sized_filled_and_kept) {
    window_world w;
    drivers::graphics_driver *none = nullptr;
    window_server *ws = w.make_server(&none);
    epoc::screen *scr = ws->get_screens();
    ASSERT_TRUE(scr);
    EXPECT_EQ(ws->get_screen(-1), scr);
    EXPECT_EQ(ws->get_screen(0), scr);
    EXPECT_EQ(ws->get_screen(1), nullptr);
    EXPECT_EQ(scr->next, nullptr);
    EXPECT_EQ(scr->size(), vec2(240, 320));
    EXPECT_EQ(scr->current_mode().display_mode, epoc::display_mode_color16ma);
    EXPECT_EQ(scr->screen_buffer_byte_width(), 960);

    // Found by name as a guest opens it: a global name with no owner.
    auto *c = w.kern->get_by_name_and_type<kernel::chunk>("ScreenBuffer0", kernel::object_type::chunk);
    ASSERT_TRUE(c);
    EXPECT_EQ(c, scr->screen_buffer_chunk);
    EXPECT_EQ(c->owner_process(), nullptr);
    EXPECT_EQ(c->get_chunk_type(), kernel::chunk_type::normal);
    EXPECT_EQ(c->get_chunk_access(), kernel::chunk_access::io_mapping);
    // (240 + 100) * 320 * 4 bytes, committed in full (the model rounds to
    // whole pages); header and pixels all 0xFF.
    const u64 page = w.mem->get_page_size();
    EXPECT_GE(c->max_size(), 435200u);
    EXPECT_EQ(c->bottom_offset(), 0u);
    EXPECT_EQ(c->committed(), (435200 + page - 1) / page * page);
    ASSERT_TRUE(c->host_base());
    const auto *bytes = static_cast<const u8 *>(c->host_base());
    EXPECT_TRUE(std::all_of(bytes, bytes + c->committed(), [](u8 b) { return b == 0xFF; }));
    EXPECT_EQ(scr->screen_buffer_ptr(), bytes + 32);

    // A process that opens it sees the same memory.
    auto *pr = w.kern->create<kernel::process>(w.mem.get(), "Guest", u"", u"");
    pr->increase_access_count();
    const u32 handle = pr->process_handles.add_object(c);
    ASSERT_NE(handle, kernel::invalid_handle);
    c->open_to(pr);
    const u32 base = c->base(pr);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(pr->get_ptr_on_addr_space(base), c->host_base());
    EXPECT_EQ(pr->get_ptr_on_addr_space(base + 32 + 959), bytes + 32 + 959);

    // The guest closing its last handle leaves the buffer to the server.
    pr->process_handles.close(handle);
    EXPECT_EQ(w.kern->get_by_name_and_type<kernel::chunk>("ScreenBuffer0", kernel::object_type::chunk), c);
    EXPECT_EQ(c->host_base(), bytes);
}

TEST(window_server, the_tick_composes_the_screen_and_shows_the_buffer_once_a_guest_opens_it) {
    window_world w;
    drawing_driver driver;
    drivers::graphics_driver *current = nullptr;
    window_server *ws = w.make_server(&current);
    epoc::screen &scr = *ws->get_screens();
    redraw_record rec;
    EXPECT_EQ(record_redraws(scr, rec), 1u);
    fill_pattern(scr);

    // No driver yet: nothing is made, nothing drawn, and the redraws go on.
    w.next_redraw();
    EXPECT_EQ(rec.calls, 0);
    EXPECT_EQ(scr.screen_texture, 0u);
    EXPECT_EQ(w.timing.pending_count(), 1u);

    current = &driver;
    w.advance(window_server::redraw_interval_us - 1);
    EXPECT_EQ(rec.calls, 0) << "redrawn before its time";
    w.advance(1);
    ASSERT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.userdata, &rec);
    EXPECT_EQ(rec.scr, &scr);
    EXPECT_TRUE(rec.counted);
    ASSERT_NE(scr.screen_texture, 0u);
    EXPECT_EQ(rec.texture, scr.screen_texture);
    recording_driver::bitmap *b = driver.get(scr.screen_texture);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, vec2(240, 320));
    EXPECT_EQ(b->bpp, 32u);
    // Nobody looks at the buffer: the screen is its windows (none here).
    EXPECT_TRUE(driver.raw_uploads.empty());
    EXPECT_EQ(scr.dsa_bitmap, 0u);
    EXPECT_TRUE(std::all_of(b->pixels.begin(), b->pixels.end(), [](u32 p) { return p == 0; }));

    // A guest opens the buffer chunk: what it drew shows, all of it, at the next tick.
    auto *pr = w.kern->create<kernel::process>(w.mem.get(), "Guest", u"", u"");
    pr->increase_access_count();
    ASSERT_NE(pr->process_handles.add_object(scr.screen_buffer_chunk), kernel::invalid_handle);
    w.next_redraw();
    EXPECT_EQ(rec.calls, 2) << "one frame a tick";
    EXPECT_TRUE(scr.direct_mapped);
    ASSERT_NE(scr.dsa_bitmap, 0u);
    EXPECT_EQ(driver.get(scr.dsa_bitmap)->bpp, 32u);
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 0), vec2(240, 320)));
    for (u32 i = 0; i < 240 * 320; ++i) {
        ASSERT_EQ(b->pixels[i], pattern(i)) << "pixel " << i;
    }

    // Later guest drawing: only its row, into the same bitmaps.
    driver.draws.clear();
    const u32 red = 0xFFFF0000u;
    std::memcpy(scr.screen_buffer_ptr() + 5 * 960 + 7 * 4, &red, 4);
    w.next_redraw();
    EXPECT_EQ(rec.calls, 3);
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].source, rect(vec2(0, 5), vec2(240, 1)));
    EXPECT_EQ(b->pixels[5 * 240 + 7], red);
    EXPECT_EQ(driver.bitmaps.size(), 2u);

    // Nothing changed: nothing drawn, the picture kept.
    driver.draws.clear();
    w.next_redraw();
    EXPECT_EQ(rec.calls, 4);
    EXPECT_TRUE(driver.draws.empty());
    EXPECT_EQ(b->pixels[5 * 240 + 7], red);
    EXPECT_EQ(b->pixels[6 * 240 + 7], pattern(6 * 240 + 7));
    EXPECT_EQ(w.timing.pending_count(), 1u);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_server, a_new_driver_gets_a_bitmap_of_its_own) {
    window_world w;
    recording_driver first;
    recording_driver second;
    drivers::graphics_driver *current = &first;
    window_server *ws = w.make_server(&current);
    epoc::screen &scr = *ws->get_screens();
    redraw_record rec;
    record_redraws(scr, rec);
    fill_pattern(scr);

    w.next_redraw();
    ASSERT_TRUE(first.only_bitmap());
    const int first_lists = first.lists;

    current = &second;
    w.next_redraw();
    // The old driver is left alone: its bitmap may have gone with it.
    EXPECT_EQ(first.lists, first_lists);
    recording_driver::bitmap *b = second.only_bitmap();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->size, vec2(240, 320));
    EXPECT_EQ(rec.calls, 2);
    EXPECT_EQ(rec.texture, second.bitmaps.begin()->first);

    // Losing the driver stops the drawing; it picks up again with one.
    current = nullptr;
    w.next_redraw();
    EXPECT_EQ(rec.calls, 2);
    current = &second;
    w.next_redraw();
    EXPECT_EQ(rec.calls, 3);
    EXPECT_EQ(second.bitmaps.size(), 2u) << "a bitmap per driver change";
}

struct scale_case {
    float x, y;
    bool scaling_disabled;
    float scale;
    vec2 size;
};

TEST(window_server, native_scale_resizes_the_bitmap_and_draws_the_buffer_again_at_that_scale) {
    const scale_case cases[] = {
        {2.0f, 2.0f, false, 2.0f, {480, 640}}, {3.0f, 2.0f, false, 2.0f, {480, 640}},
        {0.5f, 0.5f, false, 1.0f, {240, 320}}, {3.0f, 3.0f, true, 1.0f, {240, 320}},
        {1.5f, 1.5f, false, 1.5f, {360, 480}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y) + (c.scaling_disabled ? " fixed" : ""));
        window_world w;
        drawing_driver driver;
        drivers::graphics_driver *current = &driver;
        window_server *ws = w.make_server(&current);
        epoc::screen &scr = *ws->get_screens();
        if (c.scaling_disabled) {
            scr.flags |= epoc::screen::flag_content_scaling_disabled;
        }
        fill_pattern(scr);
        ws->map_screen_buffer(0);
        // As the front end does: the scale is set inside the redraw callback,
        // and the bitmap must be ready at that size when the callback draws it.
        vec2 seen;
        std::vector<u32> seen_pixels;
        scr.add_screen_redraw_callback(nullptr, [&](void *, epoc::screen *s, bool) {
            s->set_native_scale_factor(&driver, c.x, c.y);
            recording_driver::bitmap *b = driver.get(s->screen_texture);
            ASSERT_TRUE(b);
            seen = b->size;
            seen_pixels = b->pixels;
        });
        w.next_redraw();
        EXPECT_EQ(scr.native_scale_x, c.x);
        EXPECT_EQ(scr.native_scale_y, c.y);
        EXPECT_EQ(scr.display_scale_factor, c.scale);
        EXPECT_EQ(seen, c.size);
        ASSERT_EQ(seen_pixels.size(), static_cast<std::size_t>(c.size.x) * c.size.y);
        for (s32 y = 0; y < c.size.y; ++y) {
            for (s32 x = 0; x < c.size.x; ++x) {
                const u32 sx = static_cast<u32>(x * 240 / c.size.x);
                const u32 sy = static_cast<u32>(y * 320 / c.size.y);
                ASSERT_EQ(seen_pixels[static_cast<std::size_t>(y) * c.size.x + x], pattern(sy * 240 + sx))
                    << x << ", " << y;
            }
        }
        // The next redraws keep that size without resizing again.
        w.next_redraw();
        recording_driver::bitmap *b = driver.get(scr.screen_texture);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->size, c.size);
        EXPECT_EQ(b->resizes, c.scale == 1.0f ? 0 : 1);
        EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
    }
}

TEST(window_server, redraw_callback_ids_reuse_free_slots) {
    window_world w;
    drivers::graphics_driver *none = nullptr;
    epoc::screen &scr = *w.make_server(&none)->get_screens();
    auto noop = [](void *, epoc::screen *, bool) {};
    EXPECT_EQ(scr.add_screen_redraw_callback(nullptr, noop), 1u);
    EXPECT_EQ(scr.add_screen_redraw_callback(nullptr, noop), 2u);
    EXPECT_FALSE(scr.remove_screen_redraw_callback(0));
    EXPECT_FALSE(scr.remove_screen_redraw_callback(3));
    EXPECT_TRUE(scr.remove_screen_redraw_callback(1));
    EXPECT_TRUE(scr.remove_screen_redraw_callback(1));

    int fired = 0;
    EXPECT_EQ(scr.add_screen_redraw_callback(&fired, [](void *u, epoc::screen *, bool) { ++*static_cast<int *>(u); }),
              1u);
    scr.fire_screen_redraw_callbacks(false);
    EXPECT_EQ(fired, 1);
}

TEST(window_server, screen_size_for_the_hal) {
    window_world w;
    drivers::graphics_driver *none = nullptr;
    window_server *ws = w.make_server(&none);
    EXPECT_EQ(window_server_screen_size(ws, 0), std::make_pair(240, 320));
    EXPECT_EQ(window_server_screen_size(ws, -1), std::make_pair(240, 320));
    EXPECT_EQ(window_server_screen_size(ws, 1), std::make_pair(0, 0));
    EXPECT_EQ(window_server_screen_size(nullptr, 0), std::make_pair(0, 0));

    // Turned to a landscape mode, the HAL still gives the hardware's size;
    // the composed bitmap follows the mode.
    epoc::screen *scr = ws->get_screen(0);
    ASSERT_NE(scr, nullptr);
    epoc::screen_mode upright = scr->current_mode();
    upright.size = vec2(240, 320);
    upright.rotation = 0;
    upright.valid = true;
    epoc::screen_mode turned = upright;
    turned.size = vec2(320, 240);
    turned.rotation = 90;
    scr->config.modes = {turned, upright};
    scr->physical_mode = 1;
    scr->crr_mode = 0;
    scr->display_scale_factor = 2.0f;
    EXPECT_EQ(window_server_screen_size(ws, 0), std::make_pair(240, 320));
    EXPECT_EQ(scr->bitmap_size(), vec2(640, 480));
    epoc::screen_facts facts;
    ASSERT_TRUE(ws->describe_screen(0, facts));
    EXPECT_EQ(facts.size, vec2(240, 320));
    EXPECT_EQ(facts.mode_size, vec2(320, 240));
}

// A touch with no window under it changes nothing on the screen.
TEST(window_server, a_touch_with_no_window_leaves_the_screen) {
    window_world w;
    drawing_driver driver;
    drivers::graphics_driver *current = &driver;
    window_server *ws = w.make_server(&current);
    fill_pattern(*ws->get_screens());
    ws->map_screen_buffer(0);
    drivers::input_event touch;
    touch.type = drivers::input_event_type::touch;
    touch.mouse_.pos_x = 10;
    touch.mouse_.pos_y = 20;
    ws->queue_input_from_driver(touch);
    w.next_redraw();
    EXPECT_EQ(driver.get(ws->get_screens()->screen_texture)->pixels[0], pattern(0));
}

TEST(window_server, redraws_end_with_the_server) {
    window_world w;
    recording_driver driver;
    drivers::graphics_driver *current = &driver;
    window_server *ws = w.make_server(&current);
    redraw_record rec;
    record_redraws(*ws->get_screens(), rec);
    w.next_redraw();
    ASSERT_EQ(rec.calls, 1);

    // A kernel reset takes every server and chunk with it.
    w.kern->reset();
    EXPECT_EQ(w.timing.pending_count(), 0u);
    w.next_redraw();
    w.next_redraw();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(w.kern->get_by_name_and_type<kernel::chunk>("ScreenBuffer0", kernel::object_type::chunk), nullptr);

    // A server made afresh redraws again.
    window_server *again = w.make_server(&current);
    redraw_record rec2;
    record_redraws(*again->get_screens(), rec2);
    w.next_redraw();
    EXPECT_EQ(rec2.calls, 1);
    EXPECT_EQ(rec.calls, 1);
}

// On the real timing thread: a server destroyed while its redraws run never
// calls back afterwards, and the destruction does not wait on a lock the
// redraw holds forever.
TEST(window_server, destroyed_while_the_timing_thread_redraws) {
    window_world w;
    w.timing.reset(); // a running clock and the timing thread
    recording_driver driver;
    drivers::graphics_driver *current = &driver;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        window_server *ws = w.make_server(&current);
        std::mutex m;
        std::condition_variable cv;
        std::atomic<int> calls{0};
        ws->get_screens()->add_screen_redraw_callback(nullptr, [&](void *, epoc::screen *, bool) {
            {
                const std::lock_guard<std::mutex> guard(m);
                ++calls;
            }
            cv.notify_all();
        });
        {
            std::unique_lock<std::mutex> lk(m);
            ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return calls >= 2; }));
        }
        {
            // As the system's reset does it, under the kernel lock.
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            w.kern->reset();
        }
        const int after = calls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(calls.load(), after);
    }
    w.timing.stop();
}

} // namespace
