// Screens (refresh pacing, scale factors, modes, callbacks), the animation
// scheduler on the world's hand-moved clock, and window surfaces with their
// registry and placement.

#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/window/classes/wingroup.h>
#include <services/window/scheduler.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <config/app_settings.h>
#include <drivers/graphics/cmd_builder.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavrin::window_test {
namespace {

// The number given here is only the mode's own label. The tests address modes by index in the
// config's list, so make_mode(2, ...) placed second is mode 1 to the screen.
epoc::config::screen_mode make_mode(int number, vec2 size, int rotation, bool valid = true) {
    epoc::config::screen_mode m;
    m.mode_number = number;
    m.size = size;
    m.rotation = rotation;
    m.valid = valid;
    return m;
}

epoc::config::screen make_config(std::vector<epoc::config::screen_mode> modes) {
    epoc::config::screen conf;
    conf.modes = std::move(modes);
    return conf;
}

TEST(window_screen, starts_on_the_first_valid_mode) {
    auto conf = make_config({make_mode(1, {10, 10}, 0, false), make_mode(2, {240, 320}, 90),
                             make_mode(3, {320, 240}, 0)});
    conf.modes[1].display_mode = epoc::display_mode_color64k;
    conf.modes[1].fb_display_mode = epoc::display_mode_color4k;
    conf.auto_clear = true;
    // The mode at index 0 is unrotated but invalid, so it may be neither the current nor the
    // physical mode. The current mode becomes index 1, the first valid one, and the physical mode
    // index 2, the valid one at rotation 0. That is why size() and current_mode().size differ
    // below.
    epoc::screen scr(0, conf, true);
    EXPECT_EQ(scr.crr_mode, 1);
    EXPECT_EQ(scr.physical_mode, 2);
    EXPECT_EQ(scr.size(), vec2(320, 240));
    EXPECT_EQ(scr.current_mode().size, vec2(240, 320));
    EXPECT_EQ(scr.rotation, 90);
    EXPECT_EQ(scr.display_mode, epoc::display_mode_color64k);
    EXPECT_EQ(scr.fb_mode, epoc::display_mode_color4k);
    EXPECT_EQ(scr.fb_default_mode, epoc::display_mode_color4k);
    EXPECT_NE(scr.flags & epoc::screen::flag_auto_clear, 0u);
    ASSERT_NE(scr.root, nullptr);
    ASSERT_NE(scr.builtin_group, nullptr);
    // No client has made a group yet, so the chain starts with the group the screen made for
    // itself.
    EXPECT_EQ(scr.get_group_chain(), static_cast<epoc::window *>(scr.builtin_group.get()));
    // The argument is an index, not a mode number: index 3 is one past the last of three modes,
    // although a mode numbered 3 exists.
    EXPECT_EQ(scr.mode_info(3), nullptr);
    EXPECT_EQ(scr.mode_info(-1), nullptr);
    int colours = -1;
    int greys = -1;
    scr.get_max_num_colors(colours, greys);
    // The count comes from the current mode's 64k colour format, 2^16 = 65536. A colour format
    // reports no greys.
    EXPECT_EQ(colours, 65536);
    EXPECT_EQ(greys, 0);
}

TEST(window_screen, vsync_delay_follows_the_refresh_tick) {
    // At 60 Hz the period is 1000000 / 60 = 16666 us in whole numbers, and the sums below rest on
    // that truncation.
    epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0)}));
    ASSERT_EQ(scr.refresh_rate, 60);
    EXPECT_EQ(scr.vsync_delay_us(1000), 0u); // the first call only stores the tick
    // The next tick is 1000 + 16666 = 17666, so the wait is 17666 - 6000 = 11666. The stored tick
    // moves forward to 17666 although that moment has not come yet.
    EXPECT_EQ(scr.vsync_delay_us(6000), 11666u);
    EXPECT_EQ(scr.vsync.last_tick_us, 17666u);
    EXPECT_EQ(scr.vsync_delay_us(10000), 7666u); // before the tick: the time left to it
    // Whole periods passed: the tick catches up and nothing is waited for.
    EXPECT_EQ(scr.vsync_delay_us(17666 + 3 * 16666 + 5), 0u);
    // The call came at 67669. The stored tick moves by whole periods to 17666 + 49998 = 67664, not
    // to the time of the call, so the ticks keep their phase.
    EXPECT_EQ(scr.vsync.last_tick_us, 17666u + 3 * 16666);
    scr.refresh_rate = 30;
    // The tick stored under the old rate is dropped: this call stores 100000 and waits for
    // nothing, like the very first one. The new period is 1000000 / 30 = 33333, which leaves 33332
    // one microsecond later.
    EXPECT_EQ(scr.vsync_delay_us(100000), 0u); // a new rate restarts
    EXPECT_EQ(scr.vsync_delay_us(100001), 33332u);
}

TEST(window_screen, native_scale_sets_the_display_scale) {
    struct row {
        float x, y;
        bool shader;
        float expected;
    };
    // The display scale is the smaller of the two factors (3 and 2 give 2) and does not go below 1
    // (0.5 gives 1). With content scaling disabled it stays at 1 whatever the factors are. The
    // native factors are kept as given in each case.
    const row rows[] = {{3.0f, 2.0f, false, 2.0f}, {0.5f, 0.5f, false, 1.0f}, {3.0f, 2.0f, true, 1.0f}};
    for (const auto &r : rows) {
        // The sums are 5, 1 and 6, so the trace tells the rows apart when one fails.
        SCOPED_TRACE(r.x + r.y + r.shader);
        epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0)}));
        if (r.shader) {
            scr.flags |= epoc::screen::flag_content_scaling_disabled;
        }
        scr.set_native_scale_factor(nullptr, r.x, r.y);
        EXPECT_EQ(scr.display_scale_factor, r.expected);
        EXPECT_EQ(scr.native_scale_x, r.x);
        EXPECT_EQ(scr.native_scale_y, r.y);
    }
}

TEST(window_screen, settings_are_applied_and_stored) {
    epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0), make_mode(2, {320, 240}, 90)}));
    // Raises the display scale to 2 first, so that its fall to 1 below can be put down to the
    // restored settings.
    scr.set_native_scale_factor(nullptr, 2.0f, 2.0f);
    config::app_setting setting;
    setting.fps = 30;
    setting.screen_mode = 1;
    setting.screen_upscale = 1.5f;
    // A non-zero upscale method sets the flag that disables content scaling, and the display scale
    // falls back to 1 with it. Method 0, restored at the end of the test, clears the flag again.
    setting.screen_upscale_method = 1;
    // Without a server the mode stays.
    scr.restore_from_config(nullptr, setting, nullptr);
    EXPECT_EQ(scr.crr_mode, 0);
    EXPECT_EQ(scr.refresh_rate, 30);
    EXPECT_NE(scr.flags & epoc::screen::flag_content_scaling_disabled, 0u);
    EXPECT_EQ(scr.display_scale_factor, 1.0f);
    EXPECT_EQ(scr.upscale, 1.5f);

    config::app_setting stored;
    scr.store_to_config(nullptr, stored);
    EXPECT_EQ(stored.fps, 30u);
    // Storing writes the mode the screen is really in. The restore asked for mode 1 but could not
    // switch, so 0 is stored and not the 1 that was asked for.
    EXPECT_EQ(stored.screen_mode, 0);
    EXPECT_EQ(stored.screen_upscale_method, 1u);
    EXPECT_EQ(stored.screen_upscale, 1.5f);

    setting.screen_upscale_method = 0;
    scr.restore_from_config(nullptr, setting, nullptr);
    EXPECT_EQ(scr.flags & epoc::screen::flag_content_scaling_disabled, 0u);
}

TEST(window_screen, rotation_picks_a_mode_unless_the_orientation_is_locked) {
    epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0), make_mode(2, {320, 240}, 90, false),
                                     make_mode(3, {320, 240}, 90)}));
    std::vector<int> previous;
    // The callback is told the index of the mode being left; the new one can already be read from
    // the screen. The lambda captures nothing, so the vector travels through the user pointer.
    scr.add_screen_mode_change_callback(&previous, [](void *u, epoc::screen *, int prev) {
        static_cast<std::vector<int> *>(u)->push_back(prev);
    });
    // When no mode has the asked rotation, the current mode stays and no callback fires: the
    // vector checked below holds just the one later change.
    scr.set_rotation(nullptr, nullptr, 270); // no such mode
    EXPECT_EQ(scr.crr_mode, 0);
    scr.set_rotation(nullptr, nullptr, 90); // the invalid mode 2 is passed over
    EXPECT_EQ(scr.crr_mode, 2);
    EXPECT_EQ(scr.rotation, 90);
    EXPECT_EQ(previous, std::vector<int>{0});
    // A new size: the regions are worked out again at once, and the whole
    // screen is drawn anew.
    EXPECT_EQ(scr.flags & epoc::screen::flag_visible_regions_stale, 0u);
    EXPECT_NE(scr.flags & epoc::screen::flag_dirty, 0u);

    // Under the lock a rotation no longer picks a mode; it is kept as a software rotation instead.
    // The value is the asked angle itself, not its difference from the mode's 90 degrees: asking
    // for 180 gives 180.
    scr.set_orientation_lock(nullptr, true);
    scr.set_rotation(nullptr, nullptr, 0);
    EXPECT_EQ(scr.crr_mode, 2);
    EXPECT_EQ(scr.software_rotation, 0);
    scr.set_rotation(nullptr, nullptr, 180);
    EXPECT_EQ(scr.software_rotation, 180);
    scr.set_orientation_lock(nullptr, false);
    scr.set_orientation_lock(nullptr, true); // locking again clears the software rotation
    EXPECT_EQ(scr.software_rotation, 0);

    // The current mode again fires nothing; an invalid one is refused.
    scr.set_screen_mode(nullptr, nullptr, 2);
    // Index 1 exists but its mode is marked invalid, and index 7 lies past the list. Both leave
    // the mode as it was.
    scr.set_screen_mode(nullptr, nullptr, 1);
    scr.set_screen_mode(nullptr, nullptr, 7);
    EXPECT_EQ(scr.crr_mode, 2);
    EXPECT_EQ(previous.size(), 1u);
}

// Setting the current mode again tells no one, but brings the screen's
// bitmap to the mode's size at the present scale.
TEST(window_screen, the_current_mode_again_resizes_the_bitmap_only) {
    window_world w;
    drawing_driver driver;
    epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0)}));
    scr.use_bitmap(&driver, drivers::create_bitmap(&driver, vec2(240, 320), 32, 24), vec2(240, 320));
    ASSERT_NE(scr.screen_texture, 0u);
    int told = 0;
    scr.add_screen_mode_change_callback(&told, [](void *u, epoc::screen *, int) { ++*static_cast<int *>(u); });
    // Writing the field resizes nothing by itself. The bitmap was made for scale 1 and stays
    // 240x320 until the mode is set again.
    scr.display_scale_factor = 2.0f;
    scr.set_screen_mode(nullptr, &driver, 0);
    EXPECT_EQ(told, 0);
    EXPECT_EQ(scr.crr_mode, 0);
    const drawing_driver::bitmap *b = driver.only_bitmap();
    ASSERT_NE(b, nullptr);
    // The one bitmap is resized in place to 240 * 2 by 320 * 2. A replacement would show as a
    // second bitmap or as one without a resize.
    EXPECT_EQ(b->resizes, 1);
    EXPECT_EQ(b->size, vec2(480, 640));
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_screen, callback_ids_reuse_free_slots) {
    epoc::screen scr(0, make_config({make_mode(1, {240, 320}, 0)}));
    int fired = 0;
    auto count = [](void *u, epoc::window_group *, epoc::focus_change_property) { ++*static_cast<int *>(u); };
    // Ids are the slot's index plus one, which leaves 0 free to mean no callback.
    EXPECT_EQ(scr.add_focus_change_callback(&fired, count), 1u);
    EXPECT_EQ(scr.add_focus_change_callback(&fired, count), 2u);
    EXPECT_FALSE(scr.remove_focus_change_callback(0));
    // Two slots exist, so id 3 lies just past the end, as 0 lies just before the start.
    EXPECT_FALSE(scr.remove_focus_change_callback(3));
    EXPECT_TRUE(scr.remove_focus_change_callback(1));
    EXPECT_TRUE(scr.remove_focus_change_callback(1)); // removed already: still true, nothing changes
    scr.fire_focus_change_callbacks(epoc::focus_change_target);
    // Slot 1 is empty by now, so the single call comes from id 2. The id of a live callback does
    // not shift when another is removed.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(scr.add_focus_change_callback(&fired, count), 1u);
}

// A screen whose redraws are counted, with the time each one ran.
struct scheduled_screen {
    window_world &w;
    recording_driver driver;
    epoc::screen scr;
    std::vector<u64> redraws;

    scheduled_screen(window_world &world, int number)
        : w(world),
          scr(number, make_config({make_mode(1, {240, 320}, 0)})) {
        // A redraw without a bitmap only asks for one and does not reach the redraw callbacks. Any
        // non-zero handle is enough to get past that.
        scr.use_bitmap(&driver, 1, vec2(240, 320));
        scr.add_screen_redraw_callback(this, [](void *u, epoc::screen *, bool) {
            auto *self = static_cast<scheduled_screen *>(u);
            self->redraws.push_back(self->w.now);
        });
    }
};

TEST(animation_scheduler, two_requests_redraw_once_at_the_later_due_time) {
    window_world w;
    scheduled_screen s(w, 0);
    // The last argument is the number of screens served. With 1, only screen number 0 is accepted.
    epoc::animation_scheduler sched(w.kern.get(), &w.timing, 1);
    sched.schedule(&s.driver, &s.scr, 10000);
    w.advance(100);
    // Before the scan has run, a second request for the same screen replaces the first one's due
    // time with the later of the two. One entry is held per screen, so 10000 is gone.
    sched.schedule(&s.driver, &s.scr, 20000);
    ASSERT_NE(sched.get_scheduled_screen_update(0), nullptr);
    EXPECT_EQ(sched.get_scheduled_screen_update(0)->due_us, 20000u);
    w.advance(400); // the scan, 500 us after the first request
    EXPECT_TRUE(s.redraws.empty());
    // The clock goes from 500 to 19999, one microsecond short of the due time, and the next step
    // of 1 lands on it exactly.
    w.advance(19499);
    EXPECT_TRUE(s.redraws.empty());
    w.advance(1);
    EXPECT_EQ(s.redraws, std::vector<u64>{20000});
    // The entry is cleared once the redraw has run, so a later request starts afresh.
    EXPECT_EQ(sched.get_scheduled_screen_update(0), nullptr);
    w.advance(100000);
    EXPECT_EQ(s.redraws.size(), 1u);
}

TEST(animation_scheduler, a_hundred_requests_within_the_scan_delay_cost_one_redraw) {
    window_world w;
    scheduled_screen s(w, 0);
    epoc::animation_scheduler sched(w.kern.get(), &w.timing, 1);
    for (int i = 0; i < 100; ++i) {
        // The requests fall at 0, 4, ... 396, all before the scan at 500 that the first one set.
        // The scan's time counts from the first request and is not pushed back by the others.
        sched.schedule(&s.driver, &s.scr, w.now); // due already
        w.advance(4);
    }
    EXPECT_TRUE(s.redraws.empty());
    w.advance(100); // the scan redraws at once
    // The last due time, 396, has passed when the scan runs, so the redraw happens inside the scan
    // at 500 and no further event is armed.
    EXPECT_EQ(s.redraws, std::vector<u64>{500});
    w.advance(50000);
    EXPECT_EQ(s.redraws.size(), 1u);
}

TEST(animation_scheduler, an_earlier_request_rearms_and_a_later_one_does_not) {
    window_world w;
    scheduled_screen s(w, 0);
    epoc::animation_scheduler sched(w.kern.get(), &w.timing, 1);
    sched.schedule(&s.driver, &s.scr, 20000);
    w.advance(500); // armed for 20,000
    // Once an event is armed the rule turns round: the earlier time wins. This request comes at
    // 500, its scan runs at 1000 and moves the event from 20000 to 5000.
    sched.schedule(&s.driver, &s.scr, 5000);
    w.advance(500); // re-armed for 5,000
    w.advance(4000);
    EXPECT_EQ(s.redraws, std::vector<u64>{5000});
    // The clock passes 20000 on its way to 25000. A second redraw here would mean that the
    // replaced event was still in the queue.
    w.advance(20000);
    EXPECT_EQ(s.redraws.size(), 1u);

    sched.schedule(&s.driver, &s.scr, 30000);
    w.advance(500);
    sched.schedule(&s.driver, &s.scr, 40000); // later than the armed event: left alone
    w.advance(500);
    // The clock stands at 26000, so this steps 4000 to the armed time.
    w.advance(30000 - w.now);
    EXPECT_EQ(s.redraws, (std::vector<u64>{5000, 30000}));
    // The clock passes 40000 without another redraw: the later request was absorbed by the redraw
    // at 30000 and not kept for afterwards.
    w.advance(20000);
    EXPECT_EQ(s.redraws.size(), 2u);
}

TEST(animation_scheduler, screens_past_the_count_and_cancelled_requests_redraw_nothing) {
    window_world w;
    scheduled_screen first(w, 0);
    scheduled_screen beyond(w, 1);
    epoc::animation_scheduler sched(w.kern.get(), &w.timing, 1);
    sched.schedule(&beyond.driver, &beyond.scr, 0);
    // A screen number outside the count is turned away at once, before any timing event is made
    // for it.
    EXPECT_EQ(w.timing.pending_count(), 0u);
    sched.schedule(&first.driver, &first.scr, 0);
    // The scan may still come at 500, but it must find nothing to do for screen 0.
    sched.unschedule(0);
    w.advance(1000);
    EXPECT_TRUE(first.redraws.empty());

    // Forgetting drops an armed event.
    sched.schedule(&first.driver, &first.scr, 10000);
    // The scan has run by now, and with the due time still ahead an event is armed. This is a
    // different state from the unscheduled request above, where only the scan was waiting.
    w.advance(500);
    sched.forget_due_times();
    w.advance(20000);
    EXPECT_TRUE(first.redraws.empty());
    EXPECT_TRUE(beyond.redraws.empty());

    sched.schedule(&first.driver, &first.scr, 0);
    // The result tells whether there was anything to cancel: the waiting scan the first time,
    // nothing the second time.
    EXPECT_TRUE(sched.cancel_all());
    EXPECT_FALSE(sched.cancel_all());
    w.advance(1000);
    EXPECT_TRUE(first.redraws.empty());
    EXPECT_EQ(w.timing.pending_count(), 0u);
}

TEST(window_surface, the_registry_hands_out_ids) {
    epoc::surface_registry reg;
    // A null surface gets the all-zero id and uses up no number, so the first real surface below
    // still gets 1.
    EXPECT_EQ(reg.add(nullptr), (epoc::surface_id{0, 0, 0, 0}));
    auto a = std::make_shared<epoc::window_surface>();
    auto b = std::make_shared<epoc::window_surface>();
    const epoc::surface_id ida = reg.add(a);
    EXPECT_EQ(ida, (epoc::surface_id{1, 0, 0, 0x21000000}));
    // Adding a surface that is already registered gives back its id instead of making a second
    // entry.
    EXPECT_EQ(reg.add(a), ida);
    const epoc::surface_id idb = reg.add(b);
    EXPECT_EQ(idb, (epoc::surface_id{2, 0, 0, 0x21000000}));
    EXPECT_EQ(reg.find(ida), a);
    // The whole id has to match. The first part is that of b, but the last part differs.
    EXPECT_EQ(reg.find(epoc::surface_id{2, 0, 0, 0}), nullptr);

    // This releases the last owner. The registry does not keep surfaces alive, so the lookup fails
    // although the entry is still counted until the next add.
    a.reset();
    EXPECT_EQ(reg.find(ida), nullptr);
    EXPECT_EQ(reg.size(), 2u);
    auto c = std::make_shared<epoc::window_surface>();
    // Numbers are not reused: a's 1 is free again, yet c gets 3, so an old id cannot come to name
    // a new surface.
    EXPECT_EQ(reg.add(c), (epoc::surface_id{3, 0, 0, 0x21000000}));
    EXPECT_EQ(reg.size(), 2u); // the stale entry went on the way
}

TEST(window_surface, published_pixels_are_checked_and_the_last_frame_wins) {
    epoc::window_surface s;
    // A 4x3 picture at 4 bytes a pixel needs 48 bytes. The first call below offers 47 and is
    // refused.
    std::vector<u8> pixels(4 * 3 * 4, 0x11);
    EXPECT_FALSE(s.publish_pixels(pixels.data(), pixels.size() - 1, vec2(4, 3)));
    EXPECT_FALSE(s.publish_pixels(nullptr, pixels.size(), vec2(4, 3)));
    EXPECT_FALSE(s.publish_pixels(pixels.data(), pixels.size(), vec2(0, 3)));
    EXPECT_FALSE(s.publish_pixels(pixels.data(), pixels.size(), vec2(4, -3)));
    // A size past any video picture is refused before its bytes are read
    // (the length claims what the buffer does not hold).
    EXPECT_FALSE(s.publish_pixels(pixels.data(), u64{1} << 40, vec2(16384, 16384)));
    // This has 17 * 2^20 pixels, or 71303168 bytes, far below the claimed 2^40. The length check
    // would let it pass, so the limit on the picture's size has to refuse it.
    EXPECT_FALSE(s.publish_pixels(pixels.data(), u64{1} << 40, vec2(1 << 20, 17)));
    // Refused frames are not counted, so the first accepted one becomes number 1.
    EXPECT_EQ(s.frame_counter.load(), 0u);
    EXPECT_FALSE(s.take_pixels().has_value());

    EXPECT_TRUE(s.publish_pixels(pixels.data(), pixels.size(), vec2(4, 3)));
    // 23 bytes are offered and the 2x2 frame uses the first 16.
    std::vector<u8> second(2 * 2 * 4 + 7, 0x22); // longer than needed: only the frame is kept
    EXPECT_TRUE(s.publish_pixels(second.data(), second.size(), vec2(2, 2)));
    // The counter counts frames published, not frames taken. The first frame was replaced before
    // anyone took it, so the one taken carries number 2.
    EXPECT_EQ(s.frame_counter.load(), 2u);
    const auto taken = s.take_pixels();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->number, 2u);
    EXPECT_EQ(taken->size, vec2(2, 2));
    EXPECT_EQ(taken->pixels, std::vector<u8>(16, 0x22));
    // Taking a frame empties the slot, so the same frame is not handed out twice.
    EXPECT_FALSE(s.take_pixels().has_value());

    epoc::window_surface_attachment att;
    auto shared = std::make_shared<epoc::window_surface>();
    att.attach(shared, {});
    // Attaching notes the surface's present state, so only what is published afterwards counts as
    // a change.
    EXPECT_FALSE(att.changed());
    shared->republish(vec2(2, 2));
    EXPECT_TRUE(att.changed());
    // Detaching names the surface it is meant for. Another surface leaves the attachment alone,
    // which is why the next detach still succeeds.
    EXPECT_FALSE(att.detach(std::make_shared<epoc::window_surface>()));
    EXPECT_TRUE(att.detach(shared));
    // With nothing attached there is no change to report, although the republished frame was still
    // outstanding.
    EXPECT_FALSE(att.changed());
}

// Textures as well as bitmaps, and every command kept by its opcode.
class surface_driver : public recording_driver {
public:
    struct upload {
        u64 handle;
        std::vector<u8> bytes;
    };
    std::vector<u16> opcodes;
    std::vector<vec2> textures_made;
    std::vector<upload> uploads;
    std::vector<u64> destroyed;

    // Texture commands are answered here, and what this class does not know goes on to
    // recording_driver, which keeps the bitmaps. The opcode is stored first, so commands that are
    // otherwise ignored show in the list too.
    void dispatch(drivers::command &cmd) override {
        opcodes.push_back(cmd.opcode_);
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_texture: {
            // The handle is taken before the list grows, so the first texture is 0x1000 and the
            // second 0x1001. The tests rely on these values.
            const u64 handle = 0x1000 + textures_made.size();
            // The size is packed into one 64-bit word, width in the low half and height in the
            // high half: 4x1 arrives as 0x100000004.
            textures_made.emplace_back(static_cast<s32>(cmd.data_[5] & 0xFFFFFFFF), static_cast<s32>(cmd.data_[5] >> 32));
            // The caller's result pointer travels as a plain number. The lambda captures the
            // pointer and the handle by value, so it does not depend on this function's locals.
            auto *result = reinterpret_cast<u64 *>(cmd.data_[8]);
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            return;
        }
        case drivers::graphics_driver_update_texture: {
            const auto *data = reinterpret_cast<const u8 *>(cmd.data_[1]);
            // The bytes are copied because the command only points at them. The tests compare them
            // after the list has been run.
            uploads.push_back({cmd.data_[0], std::vector<u8>(data, data + cmd.data_[2])});
            return;
        }
        case drivers::graphics_driver_destroy_object:
        case drivers::graphics_driver_destroy_bitmap:
            destroyed.push_back(cmd.data_[0]);
            // Both kinds of destruction are noted, but only a bitmap is known to the base class
            // and has to be removed there as well.
            if (cmd.opcode_ == drivers::graphics_driver_destroy_bitmap) {
                recording_driver::dispatch(cmd);
            }
            return;
        // Accepted without effect. A source bitmap that this driver never made can therefore be
        // bound and drawn.
        case drivers::graphics_driver_bind_bitmap:
        case drivers::graphics_driver_set_feature:
        case drivers::graphics_driver_set_color_mask:
        case drivers::graphics_driver_draw_bitmap:
            return;
        default:
            recording_driver::dispatch(cmd);
        }
    }
};

// Frames of a stream copy into the buffers of the frames before them: one
// taken and given back, or one replaced before it was taken.
TEST(window_surface, published_pixels_reuse_the_buffers_of_earlier_frames) {
    epoc::window_surface s;
    const std::vector<u8> a(8 * 8 * 4, 0x11), b(8 * 8 * 4, 0x22), c(4 * 4 * 4, 0x33);
    ASSERT_TRUE(s.publish_pixels(a.data(), a.size(), vec2(8, 8)));
    auto first = s.take_pixels();
    ASSERT_TRUE(first.has_value());
    // Moving a vector keeps its allocation, so this address still identifies the buffer after it
    // has been given back.
    const u8 *first_buffer = first->pixels.data();
    s.give_back_pixels(std::move(first->pixels));
    // The second frame has the same 256 bytes as the first and fits the returned buffer without a
    // new allocation.
    ASSERT_TRUE(s.publish_pixels(b.data(), b.size(), vec2(8, 8)));
    // Replaced before the timing thread took it: its buffer serves the next.
    ASSERT_TRUE(s.publish_pixels(c.data(), c.size(), vec2(4, 4)));
    auto second = s.take_pixels();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->size, vec2(4, 4));
    EXPECT_EQ(second->pixels, c);
    ASSERT_TRUE(s.publish_pixels(a.data(), a.size(), vec2(8, 8)));
    auto third = s.take_pixels();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->pixels, a);
    // The second frame, b, sat in the first buffer when c replaced it, which freed that buffer
    // again. The c frame lies in a buffer of its own that the test still holds, so the match also
    // shows that c was not written over b's buffer.
    EXPECT_EQ(third->pixels.data(), first_buffer);
}

TEST(window_surface, prepare_uploads_the_last_frame_into_its_texture) {
    // Declared outside the block because the surface destroys its texture through the driver when
    // the block ends.
    surface_driver driver;
    {
        epoc::window_surface s;
        drivers::graphics_command_builder idle;
        EXPECT_EQ(s.prepare(&driver, idle), 0u); // nothing published yet
        std::vector<u8> first(2 * 2 * 4, 0x11);
        std::vector<u8> second(2 * 2 * 4, 0x22);
        ASSERT_TRUE(s.publish_pixels(first.data(), first.size(), vec2(2, 2)));
        ASSERT_TRUE(s.publish_pixels(second.data(), second.size(), vec2(2, 2)));
        drivers::graphics_command_builder b;
        const u64 tex = s.prepare(&driver, b);
        // The handle is known before the list is submitted: the texture is created at once, while
        // the upload is only recorded in the builder.
        EXPECT_EQ(tex, 0x1000u);
        drivers::command_list list = b.take_command_list();
        driver.submit_command_list(list);
        // Two frames were published but only the newest is uploaded. The published frame number
        // still becomes 2, as it follows the frame's number and not the count of uploads.
        ASSERT_EQ(driver.uploads.size(), 1u);
        EXPECT_EQ(driver.uploads[0].handle, tex);
        EXPECT_EQ(driver.uploads[0].bytes, second);
        EXPECT_EQ(s.published_frame, 2u);

        // The same size reuses the texture; another size makes a new one.
        ASSERT_TRUE(s.publish_pixels(first.data(), first.size(), vec2(2, 2)));
        drivers::graphics_command_builder again;
        EXPECT_EQ(s.prepare(&driver, again), tex);
        // 4x1 has the same 16 bytes as 2x2, so the change of shape and not of byte count has to
        // bring the new texture.
        std::vector<u8> wide(4 * 1 * 4, 0x33);
        ASSERT_TRUE(s.publish_pixels(wide.data(), wide.size(), vec2(4, 1)));
        drivers::graphics_command_builder resized;
        EXPECT_EQ(s.prepare(&driver, resized), 0x1001u);
        drivers::command_list rl = resized.take_command_list();
        driver.submit_command_list(rl);
        EXPECT_EQ(driver.textures_made, (std::vector<vec2>{vec2(2, 2), vec2(4, 1)}));
        EXPECT_EQ(driver.destroyed, std::vector<u64>{tex});
        EXPECT_EQ(s.published_frame, 4u);
    }
    // The surface's own texture goes with it.
    EXPECT_EQ(driver.destroyed, (std::vector<u64>{0x1000, 0x1001}));
}

TEST(window_surface, a_published_bitmap_is_copied_into_the_surface_bitmap) {
    surface_driver driver;
    epoc::window_surface s;
    // A zero handle or an empty size is refused before the surface makes a bitmap of its own.
    EXPECT_FALSE(s.publish_bitmap(&driver, 0, vec2(8, 8)));
    EXPECT_FALSE(s.publish_bitmap(&driver, 7, vec2(0, 8)));
    EXPECT_TRUE(driver.bitmaps.empty());
    ASSERT_TRUE(s.publish_bitmap(&driver, 7, vec2(8, 8)));
    EXPECT_TRUE(s.handle_is_bitmap);
    ASSERT_EQ(driver.bitmaps.size(), 1u);
    // The surface draws from its own copy, so the one bitmap the driver knows is the surface's and
    // not the source handle 7.
    EXPECT_EQ(driver.bitmaps.begin()->first, s.handle);
    EXPECT_EQ(s.published_frame, 1u);
    // 16x4 has the same area as 8x8, but the shape differs, so the surface's bitmap is resized in
    // place and keeps its handle.
    ASSERT_TRUE(s.publish_bitmap(&driver, 7, vec2(16, 4)));
    EXPECT_EQ(driver.bitmaps.begin()->second.size, vec2(16, 4));
    EXPECT_EQ(driver.bitmaps.begin()->second.resizes, 1);
    EXPECT_EQ(s.published_frame, 2u);
    EXPECT_TRUE(driver.errors.empty()) << driver.errors.front();
}

TEST(window_surface, placement_of_a_surface_on_its_window) {
    // The window lies at (10, 20) and covers x 10 to 110 and y 20 to 70. The surface is 64x32
    // throughout.
    const rect window{vec2(10, 20), vec2(100, 50)};
    struct row {
        const char *name;
        epoc::surface_configuration conf;
        float scale;
        int screen_rotation;
        // The destination is expected in scaled pixels, the source in the surface's pixels and the
        // clip in unscaled screen coordinates.
        rect destination, source, clip;
        int rotation;
    };
    // At 90 degrees the anchor moves to the far edge, 10 + 100 = 110, and width and height change
    // places to 50x100. The clip does not turn.
    epoc::surface_configuration turned;
    turned.rotation = 90;
    epoc::surface_configuration follows;
    follows.rotation = 90;
    // The screen's rotation replaces the configured 90 and is not added to it. At 180 the anchor
    // is the opposite corner, (10 + 100, 20 + 50) = (110, 70).
    follows.follow_screen_rotation = true;
    epoc::surface_configuration left_clip;
    // Relative to the window this ends at x = 0, exactly on its left edge. Touching is not
    // overlapping, so the clip is empty while the destination stays whole.
    left_clip.clip_area = rect{vec2(-30, 0), vec2(30, 50)};
    epoc::surface_configuration parts;
    // On screen the extent spans x 15 to 55 and y 25 to 55, and at scale 2 its destination is (30,
    // 50) with size 80x60. The clip area spans x 30 to 230 and y 20 to 40; cut to the extent it is
    // (30, 25) with size 25x15. The source, cut to 64x32, keeps 56x24.
    parts.extent = rect{vec2(5, 5), vec2(40, 30)};
    parts.clip_area = rect{vec2(20, 0), vec2(200, 20)};
    parts.source_area = rect{vec2(8, 8), vec2(100, 100)};
    // The guest's extents may lie anywhere.
    epoc::surface_configuration far_extent;
    // The value fits an int by itself, but adding the window's x of 10 passes the limit by 5.
    far_extent.extent = rect{vec2(INT32_MAX - 5, 0), vec2(100, 50)};
    epoc::surface_configuration wide_at_scale;
    // 0x50000000 is 1342177280, which fits, but twice that at scale 2 is 2684354560 and does not.
    wide_at_scale.extent = rect{vec2(0, 0), vec2(0x50000000, 50)};
    epoc::surface_configuration turned_far;
    turned_far.rotation = 90;
    // Position and width each fit, but a turn of 90 degrees anchors at their sum, which is
    // 0x80000000 even before the window's x is added. The rotation is still reported.
    turned_far.extent = rect{vec2(0x40000000, 0), vec2(0x40000000, 10)};
    epoc::surface_configuration on_screen;
    // The rectangles are already screen positions, so the window's corner is not added: (30, 40)
    // at scale 2 gives (60, 80). The window still limits the clip.
    on_screen.screen_coordinates = true;
    on_screen.extent = rect{vec2(30, 40), vec2(50, 20)};
    on_screen.clip_area = rect{vec2(20, 30), vec2(200, 30)};
    epoc::surface_configuration far_on_screen;
    far_on_screen.screen_coordinates = true;
    // Here the lower limit is passed: taking the window's x of 10 from INT32_MIN + 5 goes 5 below
    // it.
    far_on_screen.extent = rect{vec2(INT32_MIN + 5, 0), vec2(100, 50)};
    const row rows[] = {
        {"screen rectangles: the picture where they say, cut to the window", on_screen, 2.0f, 0,
         rect{vec2(60, 80), vec2(100, 40)}, rect{vec2(0, 0), vec2(64, 32)}, rect{vec2(30, 40), vec2(50, 20)}, 0},
        {"a screen rectangle whose corner in the window passes an int shows nothing", far_on_screen, 1.0f, 0, rect{},
         rect{vec2(0, 0), vec2(64, 32)}, rect{}, 0},
        {"an extent whose position passes an int shows nothing", far_extent, 1.0f, 0, rect{},
         rect{vec2(0, 0), vec2(64, 32)}, rect{}, 0},
        {"an extent whose size passes an int at the scale shows nothing", wide_at_scale, 2.0f, 0, rect{},
         rect{vec2(0, 0), vec2(64, 32)}, rect{}, 0},
        {"a turned extent whose far edge passes an int shows nothing", turned_far, 1.0f, 0, rect{},
         rect{vec2(0, 0), vec2(64, 32)}, rect{}, 90},
        {"no rectangles: the whole surface over the whole window", {}, 1.0f, 0, rect{vec2(10, 20), vec2(100, 50)},
         rect{vec2(0, 0), vec2(64, 32)}, rect{vec2(10, 20), vec2(100, 50)}, 0},
        {"at 90 degrees the destination turns", turned, 1.0f, 0, rect{vec2(110, 20), vec2(50, 100)},
         rect{vec2(0, 0), vec2(64, 32)}, rect{vec2(10, 20), vec2(100, 50)}, 90},
        {"following the screen's rotation", follows, 1.0f, 180, rect{vec2(110, 70), vec2(100, 50)},
         rect{vec2(0, 0), vec2(64, 32)}, rect{vec2(10, 20), vec2(100, 50)}, 180},
        {"a clip area left of the window shows nothing", left_clip, 1.0f, 0, rect{vec2(10, 20), vec2(100, 50)},
         rect{vec2(0, 0), vec2(64, 32)}, rect{}, 0},
        {"extent, clip and source cut each other; the scale applies to the destination", parts, 2.0f, 0,
         rect{vec2(30, 50), vec2(80, 60)}, rect{vec2(8, 8), vec2(56, 24)}, rect{vec2(30, 25), vec2(25, 15)}, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const epoc::surface_placement p = epoc::place_surface(r.conf, window, vec2(64, 32), r.scale, r.screen_rotation);
        EXPECT_EQ(p.destination, r.destination);
        EXPECT_EQ(p.source, r.source);
        EXPECT_EQ(p.clip, r.clip);
        EXPECT_EQ(p.rotation, r.rotation);
    }
}

// Runs what it is given only when the test says, as the front end's thread
// does at its next frame.
class later_driver : public pixel_driver {
public:
    std::vector<drivers::command_list> queued;
    // While set, submitted lists wait in the queue. The tests clear it for work that has to be
    // finished within the call.
    bool hold = true;
    void submit_command_list(drivers::command_list &list) override {
        if (hold) {
            queued.push_back(std::move(list));
        } else {
            pixel_driver::submit_command_list(list);
        }
    }
    void run_queued() {
        // The queue is moved out before anything runs, so a list submitted meanwhile waits for the
        // next call instead of growing the vector being walked. The clear gives the moved-from
        // vector a known state.
        std::vector<drivers::command_list> lists = std::move(queued);
        queued.clear();
        for (drivers::command_list &l : lists) {
            // The base version is named outright; going through the override would put the list
            // back in the queue while hold is set.
            pixel_driver::submit_command_list(l);
        }
    }
};

// The redraw runs with the kernel lock and the screen mutex held: a missing
// screen bitmap is asked for without waiting, and the redraw after it is
// made composes into it.
TEST(window_screen, a_redraw_without_a_bitmap_asks_for_one_and_composes_once_it_is_made) {
    // Declared before the world so that it outlives the world and the screen that use it.
    later_driver later;
    session_world w;
    w.drv = &later;
    epoc::screen *scr = w.ws->get_screens();
    ASSERT_EQ(scr->screen_texture, 0u);
    int redraws = 0;
    scr->add_screen_redraw_callback(&redraws, [](void *u, epoc::screen *, bool) { ++*static_cast<int *>(u); });

    scr->redraw(&later);
    EXPECT_EQ(scr->screen_texture, 0u);
    EXPECT_EQ(redraws, 0);
    scr->redraw(&later);
    EXPECT_EQ(later.queued.size(), 1u); // one request at a time
    later.run_queued();
    // Running the queue made the bitmap, but the screen picks it up only at its next redraw. That
    // redraw is also the first to compose and to tell the callback.
    scr->redraw(&later);
    ASSERT_NE(scr->screen_texture, 0u);
    EXPECT_EQ(later.get(scr->screen_texture)->size, scr->bitmap_size());
    EXPECT_EQ(redraws, 1);
    later.run_queued();
    // The composing redraw has asked for no further bitmap.
    EXPECT_EQ(later.bitmaps.size(), 1u);

    // A driver that runs at once gives the bitmap within the same redraw.
    session_world now;
    epoc::screen *other = now.ws->get_screens();
    other->redraw(&now.driver);
    EXPECT_NE(other->screen_texture, 0u);
    EXPECT_EQ(now.driver.bitmaps.size(), 1u);
}

// A bitmap asked for while the screen got one another way is destroyed.
TEST(window_screen, a_requested_bitmap_the_screen_no_longer_needs_is_destroyed) {
    later_driver later;
    session_world w;
    w.drv = &later;
    epoc::screen *scr = w.ws->get_screens();
    scr->redraw(&later);
    // A request is open here; running the queue below makes its bitmap without the screen having
    // collected it.
    ASSERT_TRUE(scr->screen_bitmap_requested());
    const vec2 size = scr->bitmap_size();
    later.run_queued();
    // The handle must be known when create_bitmap returns, so its list has to run inside the call
    // instead of waiting in the queue.
    later.hold = false;
    const u64 own = drivers::create_bitmap(&later, size, 32, 24);
    later.hold = true;
    scr->use_bitmap(&later, own, size);
    scr->collect_screen_bitmap(&later);
    // The destruction of the spare bitmap was itself queued, since hold is set again. Two bitmaps
    // were made, and only after this run is the screen's own the single one left.
    later.run_queued();
    EXPECT_FALSE(scr->screen_bitmap_requested());
    EXPECT_EQ(scr->screen_texture, own);
    EXPECT_EQ(later.bitmaps.size(), 1u);
}

} // namespace
} // namespace tavrin::window_test
