// The EGL controller's contexts, surfaces, current contexts and errors,
// with contexts that record what the controller asks of them and a driver
// that keeps every list handed to it.

#include "libraries/egl/egl_controller.h"

#include <dispatch/dispatcher.h>

#include "gles_world.h"
#include "recording_graphics.h"

#include "libraries/egl/egl_entries.h"

#include <drivers/graphics/commands.h>
#include <services/window/classes/winuser.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::recording_graphics;

// What happened to the probe contexts, in order, by handle.
struct context_log {
    // Entries are a verb, a space and the probe's name, such as "flush a". Several tests compare
    // the whole vector, so an extra, missing or reordered call fails them as well as a wrong one.
    std::vector<std::string> events;
    bool has(const std::string &event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    long count(const std::string &event) const { return std::count(events.begin(), events.end(), event); }
};

// Logs the calls that matter to a context's life and puts marked commands into the lists, so that
// a test can check both the order of the calls and what reached the driver. It keeps a reference
// to the log, which must outlive it because the destructor still writes there.
class probe_context : public egl_context {
public:
    probe_context(context_log &log, std::string name)
        : log_(log)
        , name_(std::move(name)) {}
    ~probe_context() override { log_.events.push_back("deleted " + name_); }

    // Adds one destroy command with the word 0xD000 + id to the builder it is given, then lets the
    // base class do its part. The word tells whose clean-up a list carries: for id 3 it is 0xD003.
    // Nothing is handed over here, so that is left to the caller.
    void destroy(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder) override {
        log_.events.push_back("destroy " + name_);
        builder.destroy(0xD000 + id);
        egl_context::destroy(driver, builder);
    }
    // Hands over the probe's own list. Without this a command recorded in cmd_builder would stay
    // there, and a test could not find it among the driver's lists after a switch.
    void flush_to_driver(egl_controller &, drivers::graphics_driver *driver, bool) override {
        log_.events.push_back("flush " + name_);
        hand_over_commands(driver, cmd_builder);
    }
    egl_context_type context_type() const override { return egl_context_type::es1; }
    void init_context_state() override {}
    void on_being_set_current() override { log_.events.push_back("current " + name_); }
    void forget_driver_bindings() override { log_.events.push_back("forget " + name_); }

private:
    context_log &log_;
    std::string name_;
};

// Plain numbers serve as thread uids: the controller keys current contexts and errors by them, so
// these tests need no kernel thread.
constexpr u64 thread_a = 0x11;
constexpr u64 thread_b = 0x22;

class egl_controller_test : public ::testing::Test {
protected:
    // The order of these members matters. They are destroyed last to first, so the controller goes
    // while the driver it was given and the log its probes write "deleted" to are both still
    // there.
    recording_graphics driver;
    context_log log;
    std::unique_ptr<egl_controller> controller = make_egl_controller(&driver);

    // Registers a probe and returns its handle. The controller takes the context over, which
    // leaves the caller's pointer null; from then on a test reaches the context through its
    // handle.
    u32 add(const std::string &name) {
        std::unique_ptr<egl_context> context = std::make_unique<probe_context>(log, name);
        const u32 handle = controller->add_context(context);
        EXPECT_EQ(context, nullptr);
        return handle;
    }
    // Makes a 16 x 16 surface with neither window nor screen. The bitmap is a bare number that no
    // driver made; it is there to be recognised in the destroy commands later.
    u32 add_surface(u64 bitmap) {
        auto surface = std::make_unique<egl_surface>(nullptr, nullptr, vec2(16, 16), bitmap, egl_config{});
        return controller->add_managed_surface(surface);
    }
    // What the eglMakeCurrent entry function does after make_current.
    void bind(u32 context_handle, u32 surface_handle) {
        // Both handles must name living objects, since the pointers are used at once. One surface
        // takes the draw and the read role, and the link is set in both directions: context to
        // surface and surface to context.
        egl_context *context = controller->get_context(context_handle);
        egl_surface *surface = controller->get_managed_surface(surface_handle);
        context->draw_surface = context->read_surface = surface;
        context->draw_surface_handle = context->read_surface_handle = surface_handle;
        surface->bound_context = context;
    }
    // The bitmap handles of the destroy commands that reached the driver, in order. A destroy
    // still waiting in some context's list does not show up here.
    std::vector<u64> destroyed_bitmaps() const { return driver.words_of(drivers::graphics_driver_destroy_bitmap); }
};

// Handles start at 1 and the lowest free slot is taken, not the one freed last. Slots 2 and then 1
// are freed here; the next three contexts get 1, 2 and, with 3 still in use, 4.
TEST_F(egl_controller_test, handles_reuse_the_lowest_free_slot) {
    EXPECT_EQ(add("a"), 1u);
    EXPECT_EQ(add("b"), 2u);
    EXPECT_EQ(add("c"), 3u);
    controller->remove_context(2);
    controller->remove_context(1);
    EXPECT_EQ(controller->get_context(1), nullptr);
    EXPECT_EQ(add("d"), 1u);
    EXPECT_EQ(controller->get_context(1)->handle, 1u);
    EXPECT_EQ(add("e"), 2u);
    EXPECT_EQ(add("f"), 4u);

    // Surfaces are numbered in a table of their own: the first is 1 although a context holds
    // handle 1 too.
    EXPECT_EQ(add_surface(0x50), 1u);
    EXPECT_EQ(add_surface(0x51), 2u);
    controller->destroy_managed_surface(1);
    EXPECT_EQ(add_surface(0x52), 1u);
    EXPECT_EQ(controller->get_managed_surface(1)->driver_bitmap, 0x52u);
}

TEST_F(egl_controller_test, stale_handles_resolve_to_nothing_and_are_ignored) {
    add("a");
    add_surface(0x50);
    controller->remove_context(1);
    // The four kinds of handle that name no context: zero, one that was freed, the next one not
    // yet given out, and one far past the table. Making one of them current succeeds and leaves
    // the thread without a context.
    for (const u32 handle : {0u, 1u, 2u, 999u}) {
        EXPECT_EQ(controller->get_context(handle), nullptr) << handle;
        controller->remove_context(handle);
        EXPECT_TRUE(controller->make_current(thread_a, handle));
        EXPECT_EQ(controller->current_context(thread_a), nullptr);
    }
    // Handle 1 is left out because it names the living surface, which must still be there at the
    // end.
    for (const u32 handle : {0u, 2u, 999u}) {
        EXPECT_EQ(controller->get_managed_surface(handle), nullptr) << handle;
        controller->destroy_managed_surface(handle);
    }
    // Handle 1 was removed again in the loop, so a count of one shows that a second removal
    // destroys nothing.
    EXPECT_EQ(log.count("destroy a"), 1);
    EXPECT_NE(controller->get_managed_surface(1), nullptr);
}

TEST_F(egl_controller_test, a_context_not_current_is_destroyed_at_once_with_its_list_handed_over) {
    const u32 a = add("a");
    // The id has to be read before the removal, which frees the context at once as no thread has
    // it current.
    const u64 id = controller->get_context(a)->id;
    controller->remove_context(a);
    // The destroy hook must run before the object is deleted, since it is the one that records the
    // driver clean-up.
    EXPECT_EQ(log.events, (std::vector<std::string>{"destroy a", "deleted a"}));
    EXPECT_EQ(driver.words_of(drivers::graphics_driver_destroy_object), std::vector<u64>{0xD000 + id});
}

TEST_F(egl_controller_test, making_the_same_context_current_again_releases_nothing) {
    const u32 a = add("a");
    const u32 s = add_surface(0x50);
    controller->make_current(thread_a, a);
    bind(a, s);
    controller->make_current(thread_a, a);
    // The hook for becoming current runs on both calls, but there is no flush between them, and
    // the surface stays bound.
    EXPECT_EQ(log.events, (std::vector<std::string>{"current a", "current a"}));
    EXPECT_EQ(controller->get_managed_surface(s)->bound_context, controller->get_context(a));
}

TEST_F(egl_controller_test, switching_flushes_the_old_context_and_unbinds_its_surfaces) {
    const u32 a = add("a");
    const u32 b = add("b");
    const u32 s = add_surface(0x50);
    controller->make_current(thread_a, a);
    bind(a, s);
    controller->get_context(a)->cmd_builder.destroy(0x1234); // something recorded while current
    controller->make_current(thread_a, b);

    // The old context is flushed before the new one becomes current, so its commands go to the
    // driver ahead of anything the new one records.
    EXPECT_EQ(log.events, (std::vector<std::string>{"current a", "flush a", "current b"}));
    EXPECT_EQ(controller->current_context(thread_a), controller->get_context(b));
    EXPECT_EQ(controller->get_context(b)->associated_thread_uid, thread_a);
    egl_context *old = controller->get_context(a);
    EXPECT_EQ(old->draw_surface, nullptr);
    EXPECT_EQ(old->read_surface, nullptr);
    EXPECT_EQ(old->draw_surface_handle, s) << "handles keep their values";
    EXPECT_EQ(controller->get_managed_surface(s)->bound_context, nullptr);
    EXPECT_EQ(driver.words_of(drivers::graphics_driver_destroy_object), std::vector<u64>{0x1234})
        << "what was recorded reached the driver";

    controller->make_current(thread_a, 0);
    EXPECT_EQ(controller->current_context(thread_a), nullptr);
}

TEST_F(egl_controller_test, a_context_current_on_two_threads_lives_until_both_release_it) {
    const u32 a = add("a");
    const u32 other = add("other");
    const u32 s = add_surface(0x50);
    controller->make_current(thread_a, a);
    controller->make_current(thread_b, a);
    bind(a, s);

    // Both objects are current or bound, so these calls just mark them dead_pending. Their handles
    // go on resolving until the last thread lets go.
    controller->remove_context(a);
    controller->destroy_managed_surface(s);
    ASSERT_NE(controller->get_context(a), nullptr) << "a dead-pending context still resolves";
    EXPECT_TRUE(controller->get_context(a)->dead_pending);
    EXPECT_TRUE(controller->get_managed_surface(s)->dead_pending);
    EXPECT_FALSE(log.has("destroy a"));

    controller->make_current(thread_a, 0);
    ASSERT_NE(controller->get_context(a), nullptr) << "thread b still has it current";
    EXPECT_FALSE(log.has("destroy a"));
    EXPECT_EQ(controller->current_context(thread_b), controller->get_context(a));
    EXPECT_EQ(controller->get_context(a)->draw_surface, controller->get_managed_surface(s));
    EXPECT_TRUE(destroyed_bitmaps().empty());

    // Thread b still renders with it; under ASan a freed context would show here.
    controller->get_context(a)->cmd_builder.destroy(0x77);
    // The last release. It destroys the context without a flush, yet 0x77 must still arrive: what
    // was recorded goes out together with the clean-up commands.
    controller->make_current(thread_b, other);
    EXPECT_EQ(controller->get_context(a), nullptr);
    EXPECT_EQ(controller->get_managed_surface(s), nullptr);
    EXPECT_EQ(log.count("destroy a"), 1);
    EXPECT_TRUE(log.has("deleted a"));
    EXPECT_FALSE(log.has("flush a")) << "a dead-pending context is not flushed";
    EXPECT_EQ(destroyed_bitmaps(), std::vector<u64>{0x50});
    // The probe's own 0xD000 word is in these lists too, so the test searches for 0x77 and does
    // not compare the whole vector.
    const auto objects = driver.words_of(drivers::graphics_driver_destroy_object);
    EXPECT_NE(std::find(objects.begin(), objects.end(), 0x77u), objects.end());
    EXPECT_EQ(add("next"), a) << "its slot is free again";
}

TEST_F(egl_controller_test, a_surface_destroyed_while_bound_goes_with_its_contexts_release) {
    const u32 a = add("a");
    const u32 s = add_surface(0x50);
    const u32 idle = add_surface(0x60);
    controller->make_current(thread_a, a);
    bind(a, s);

    controller->destroy_managed_surface(idle);
    EXPECT_EQ(destroyed_bitmaps(), std::vector<u64>{0x60}) << "an unbound surface goes at once";
    controller->destroy_managed_surface(s);
    EXPECT_NE(controller->get_managed_surface(s), nullptr);
    // Still the one bitmap of the idle surface: destroying the bound one has sent nothing so far.
    EXPECT_EQ(destroyed_bitmaps().size(), 1u);

    controller->make_current(thread_a, 0);
    EXPECT_EQ(controller->get_managed_surface(s), nullptr);
    EXPECT_EQ(destroyed_bitmaps(), (std::vector<u64>{0x60, 0x50}));
    // The context was not destroyed, so it outlives its surface. Its pointer must be null by now,
    // or it would lead to freed memory.
    ASSERT_NE(controller->get_context(a), nullptr);
    EXPECT_EQ(controller->get_context(a)->draw_surface, nullptr);
}

// A surface two threads' contexts draw to, destroyed meanwhile, stays
// while either still has it: it goes with the last release only.
TEST_F(egl_controller_test, a_surface_bound_on_two_threads_goes_with_the_last_release) {
    const u32 a = add("a");
    const u32 b = add("b");
    const u32 s = add_surface(0x50);
    controller->make_current(thread_a, a);
    bind(a, s);
    controller->make_current(thread_b, b);
    // This second bind overwrites the surface's single back link, which now names b although a
    // still draws to the surface. The surface therefore has two users and one link.
    bind(b, s);
    controller->destroy_managed_surface(s);
    ASSERT_NE(controller->get_managed_surface(s), nullptr);

    controller->make_current(thread_a, 0);
    egl_surface *surface = controller->get_managed_surface(s);
    ASSERT_NE(surface, nullptr) << "thread b still draws to it";
    // The release by a must clear a's own pointers and leave the link to b alone, as b is still
    // drawing.
    EXPECT_EQ(surface->bound_context, controller->get_context(b));
    EXPECT_EQ(controller->get_context(b)->draw_surface, surface);
    EXPECT_TRUE(destroyed_bitmaps().empty());
    EXPECT_EQ(controller->get_context(a)->draw_surface, nullptr);

    controller->make_current(thread_b, 0);
    EXPECT_EQ(controller->get_managed_surface(s), nullptr);
    EXPECT_EQ(destroyed_bitmaps(), std::vector<u64>{0x50});
}

TEST_F(egl_controller_test, errors_are_per_thread_replaced_and_read_once) {
    EXPECT_EQ(controller->pop_error(thread_a), 0u);
    EXPECT_EQ(controller->pop_egl_error(thread_a), 0x3000u);

    controller->push_egl_error(thread_a, 0x3005);
    // Replaces the 0x3005 pushed just before. One EGL error is held for a thread, so the next read
    // gives 0x300D and the one after it 0x3000, the value for no error.
    controller->push_egl_error(thread_a, 0x300D);
    controller->push_error(thread_a, 0x500);
    controller->push_error(thread_b, 0x502);
    EXPECT_EQ(controller->pop_egl_error(thread_b), 0x3000u) << "EGL and GL errors are apart";
    EXPECT_EQ(controller->pop_egl_error(thread_a), 0x300Du);
    EXPECT_EQ(controller->pop_egl_error(thread_a), 0x3000u);
    EXPECT_EQ(controller->pop_error(thread_a), 0x500u);
    EXPECT_EQ(controller->pop_error(thread_a), 0u);

    // The context forms use the thread it was last made current on.
    const u32 a = add("a");
    controller->make_current(thread_b, a);
    egl_context *context = controller->get_context(a);
    // Reads the 0x502 that was pushed by thread uid further up, which shows that both forms reach
    // the same stored error.
    EXPECT_EQ(controller->pop_error(context), 0x502u);
    controller->push_error(context, 0x501);
    EXPECT_EQ(controller->pop_error(thread_b), 0x501u);
    controller->push_error(nullptr, 0x505);
    EXPECT_EQ(controller->pop_error(nullptr), 0u);
    // The typed zero picks the overload for a thread uid, while nullptr picks the one for a
    // context. Both are read, so an error filed under thread 0 would be noticed.
    EXPECT_EQ(controller->pop_error(u64{0}), 0u) << "a null context stores nothing";
}

TEST_F(egl_controller_test, shutdown_destroys_everything_and_hands_the_bitmaps_over) {
    add_surface(0x50);
    add_surface(0x51);
    controller->shutdown();
    // There is no context here whose list could carry the destroys, so the controller has to hand
    // over a list of its own.
    EXPECT_EQ(destroyed_bitmaps(), (std::vector<u64>{0x50, 0x51})) << "surfaces alone still reach the driver";
    EXPECT_EQ(controller->get_managed_surface(1), nullptr);

    const u32 a = add("a");
    // The controller can be used again after a shutdown, and its handles start from 1 once more.
    EXPECT_EQ(a, 1u);
    controller->make_current(thread_a, a);
    controller.reset(); // the destructor shuts down, a current context too
    EXPECT_EQ(log.events, (std::vector<std::string>{"current a", "destroy a", "deleted a"}));
}


// A window of its own, outside any window server: enough for a surface to
// attach to, observe and be resized by.
class egl_window_surface_test : public ::testing::Test {
protected:
    recording_graphics driver;
    context_log log;
    epoc::screen scr;
    std::unique_ptr<epoc::canvas_base> window = std::make_unique<epoc::canvas_base>(
        nullptr, nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color16ma, 1);
    probe_context context{log, "a"};

    void SetUp() override {
        // A 20 x 10 window on a screen at scale 2 stands for a bitmap of 40 x 20 pixels. The
        // surface counts in window units and the bitmap in scaled pixels.
        window->abs_rect.size = vec2(20, 10);
        scr.display_scale_factor = 2.0f;
    }
};

TEST_F(egl_window_surface_test, a_window_surface_attaches_observes_and_detaches) {
    {
        egl_surface surface(window.get(), &scr, vec2(20, 10), 0x50, egl_config{});
        ASSERT_NE(surface.window_surface, nullptr);
        EXPECT_EQ(window->background_attachment.surface, surface.window_surface);
        // Turned with the screen, as the window's own content is.
        EXPECT_TRUE(window->background_attachment.config.follow_screen_rotation);
        EXPECT_EQ(surface.current_scale, 2.0f);
    }
    EXPECT_EQ(window->background_attachment.surface, nullptr);

    // A window that goes first leaves the surface working off-screen.
    auto surface = std::make_unique<egl_surface>(window.get(), &scr, vec2(20, 10), 0x50, egl_config{});
    window.reset();
    // The surface must drop its pointer when the window goes, because its destructor detaches from
    // the window if it still has one.
    EXPECT_EQ(surface->canvas, nullptr);
    surface.reset(); // must not reach the window (ASan)
}

TEST_F(egl_window_surface_test, a_resize_re_creates_the_bitmap_at_the_screen_scale_at_the_next_scale) {
    egl_surface surface(window.get(), &scr, vec2(20, 10), 0x50, egl_config{egl_config::depth16_bit});
    context.draw_surface = &surface;
    // The surface took scale 2 from the screen when it was made, so there is nothing to redo: no
    // bitmap is made and the context is not told to forget its bindings.
    surface.scale(&context, &driver);
    EXPECT_TRUE(driver.bitmaps_made.empty()) << "already at the screen's scale";
    EXPECT_TRUE(log.events.empty());

    window->set_extent(vec2(0, 0), vec2(30, 15));
    EXPECT_EQ(surface.size, vec2(30, 15));
    // The new size is taken over at once, but the bitmap is not. A scale of 0 matches no real
    // screen scale and so marks the bitmap as out of date until the next scaling.
    EXPECT_EQ(surface.current_scale, 0.0f);
    surface.scale_and_bind(&context, &driver);
    ASSERT_EQ(driver.bitmaps_made.size(), 1u);
    const u64 made = driver.bitmaps_made[0].handle;
    // The new size times the screen's scale: 30 x 15 at 2 gives 60 x 30.
    EXPECT_EQ(driver.bitmaps_made[0].size, vec2(60, 30));
    EXPECT_EQ(driver.bitmaps_made[0].depth_bits, 16u);
    EXPECT_EQ(surface.driver_bitmap, made);
    EXPECT_EQ(surface.current_scale, 2.0f);
    // The stretch drew in 2D: the context sends its program and textures
    // to the driver again.
    EXPECT_EQ(log.events, (std::vector<std::string>{"forget a"}));

    hand_over_commands(&driver, context.cmd_builder);
    // The order counts: the new bitmap becomes the target, the old one is drawn into it and is
    // destroyed after that draw has read it. The last bind leaves the new bitmap as the target for
    // what the context draws next.
    EXPECT_EQ(driver.last_opcodes(),
              (std::vector<u32>{drivers::graphics_driver_bind_bitmap, drivers::graphics_driver_draw_bitmap,
                                drivers::graphics_driver_destroy_bitmap, drivers::graphics_driver_bind_bitmap}));
    EXPECT_EQ(driver.lists.back()[1].word0, 0x50u) << "the old picture is stretched over the new bitmap";
    EXPECT_EQ(driver.lists.back()[2].word0, 0x50u);
    EXPECT_EQ(driver.lists.back()[3].word0, made);

    // A window grown past what a surface may be keeps a surface of that.
    window->set_extent(vec2(0, 0), vec2(5000, 15));
    EXPECT_EQ(surface.size, vec2(egl_surface::max_side, 15));
}

// eglMakeCurrent onto another surface lets go of the old one: destroyed
// meanwhile, it stays while a context of another thread draws to it. The
// guest threads are the emulator's, all run by the one OS thread: nothing
// here runs on two host threads.
TEST(egl_make_current_rows, a_surface_dropped_on_one_thread_stays_while_another_draws_to_it) {
    recording_graphics driver;
    test::gles_world w(&driver);
    // The world gives the surface as a pointer, so its handle is found by trying 1, 2 and so on.
    // The assertion ends the search if none of the first handles matches.
    u32 shared = 0;
    while (w.controller->get_managed_surface(++shared) != w.surface) {
        ASSERT_LT(shared, 8u);
    }
    kernel::thread *other = w.h.make_thread(w.pr, "other");
    const u32 second = w.add_context();
    w.controller->make_current(other->unique_id(), second);
    egl_context *drawing = w.controller->get_context(second);
    // Sets just this side of the link: the surface's bound_context is not touched and so does not
    // name this context yet.
    drawing->draw_surface = drawing->read_surface = w.surface;
    auto next = std::make_unique<egl_surface>(nullptr, nullptr, vec2(16, 16), 0x61, egl_config{3u << 1});
    const u32 next_handle = w.controller->add_managed_surface(next);
    w.controller->destroy_managed_surface(shared);
    ASSERT_TRUE(w.surface->dead_pending);

    EXPECT_EQ(w.call(0x1111, {1, next_handle, next_handle, w.context_handle}), 1u);
    ASSERT_EQ(w.controller->get_managed_surface(shared), w.surface) << "the other thread still draws to it";
    // The link has moved on to the context that still draws, although nothing in this test set it.
    EXPECT_EQ(w.surface->bound_context, drawing);
    EXPECT_TRUE(driver.words_of(drivers::graphics_driver_destroy_bitmap).empty());

    w.h.run_as(other);
    EXPECT_EQ(w.call(0x1111, {1, next_handle, next_handle, second}), 1u);
    EXPECT_EQ(w.controller->get_managed_surface(shared), nullptr);
    // The surface has left the table already, but its bitmap is looked for after this call, by
    // which time the command that destroys it has reached the driver.
    w.call(0x113A);
    EXPECT_EQ(driver.words_of(drivers::graphics_driver_destroy_bitmap), std::vector<u64>{0x51});
    // Takes the second context off its thread before the world is torn down, then goes back to the
    // world's own thread.
    w.controller->clear_current(other->unique_id());
    w.h.run_as(w.thr);
}

// A context current on two threads that one of them lets go of starts a
// new list, with other contexts' lists free to run before it: its next draw
// sends its vertex buffers again (the driver's slots are shared), and what
// its draws pushed reaches the driver ahead of them.
TEST(egl_make_current_rows, a_context_one_of_two_threads_lets_go_of_sends_its_vertex_data_again) {
    recording_graphics driver;
    test::gles_world w(&driver);
    kernel::thread *other = w.h.make_thread(w.pr, "other");
    // Counts the attach commands over all lists the driver has kept, so the number grows whenever
    // a draw sends its buffers again.
    const auto attached = [&] { return driver.commands_of(drivers::graphics_driver_attach_vertex_buffers).size(); };
    // Positions from a buffer object, so that a draw pushes nothing.
    w.call(0x118C, {1, test::gles_world::out_at});
    w.call(0x1185, {0x8892, w.out<u32>(1)[0]});
    // 36 bytes are nine floats, three components for each of the three vertices drawn below.
    w.call(0x1186, {0x8892, 36, w.put<float>(0, std::vector<float>(9, 0.5f)), 0x88E4});
    w.call(0x1182, {3, 0x1406, 0, 0});
    w.call(0x1138, {0x8074});
    w.controller->make_current(other->unique_id(), w.context_handle);
    w.call(0x1135, {4, 0, 3});
    w.controller->make_current(other->unique_id(), 0);
    ASSERT_EQ(attached(), 1u);
    // Nothing about the buffers has changed since the first draw. They are sent again purely
    // because that draw's list was handed over when the other thread let go.
    w.call(0x1135, {4, 0, 3});
    w.call(0x113A);
    EXPECT_EQ(w.error(), 0u);
    EXPECT_EQ(attached(), 2u) << "the new list binds the buffers it draws from";

    // Client positions: pushed into a staging buffer whose upload must go
    // before the list that draws from it.
    w.call(0x1185, {0x8892, 0});
    w.call(0x1182, {3, 0x1406, 0, w.put<float>(0x100, std::vector<float>(9, 0.25f))});
    w.controller->make_current(other->unique_id(), w.context_handle);
    // Earlier lists are dropped so that the order read below comes from this one draw.
    driver.lists.clear();
    w.call(0x1135, {4, 0, 3});
    w.controller->make_current(other->unique_id(), 0);
    ASSERT_FALSE(driver.lists.empty());
    std::vector<u32> order;
    // The upload and the draw may sit in different lists, so all lists are walked in the order
    // they arrived and flattened into one sequence.
    for (const auto &list : driver.lists) {
        for (const recording_graphics::recorded &r : list) {
            if (r.opcode == drivers::graphics_driver_update_buffer || r.opcode == drivers::graphics_driver_draw_array) {
                order.push_back(r.opcode);
            }
        }
    }
    EXPECT_EQ(order, (std::vector<u32>{drivers::graphics_driver_update_buffer, drivers::graphics_driver_draw_array}));
    w.call(0x113A);
}

// Fails in two ways. Kind 0 throws bad_alloc itself; kind 1 asks a vector for more than max_size,
// which throws length_error, a type that is not derived from bad_alloc. The wrapper has to turn
// both into the same EGL error, and the return is not reached.
u32 failing_row(system *, u32 kind) {
    if (kind == 0) {
        throw std::bad_alloc();
    }
    std::vector<u8>().reserve(std::vector<u8>().max_size() + 1);
    return 1;
}

// An allocation that fails inside an EGL row ends it with EGL_BAD_ALLOC and
// EGL_FALSE; the system goes on.
TEST(egl_make_current_rows, an_allocation_failure_inside_a_row_is_egl_bad_alloc) {
    recording_graphics driver;
    test::gles_world w(&driver);
    for (const u32 kind : {0u, 1u}) {
        EXPECT_EQ(egl_row<&failing_row>::call(nullptr, kind), 0u);
        // Reading the error clears it, so the second round proves that kind 1 set it anew.
        EXPECT_EQ(w.call(0x110E), 0x3003u);
    }
    EXPECT_EQ(w.call(0x110E), 0x3000u);
}

TEST(egl_controller_owner, the_dispatcher_makes_its_controller_with_the_driver_and_renews_it_at_shutdown) {
    recording_graphics driver;
    host_dispatcher dispatcher(nullptr, nullptr);
    EXPECT_EQ(dispatcher.get_egl_controller(), nullptr);
    dispatcher.set_graphics_driver(&driver);
    egl_controller *controller = dispatcher.get_egl_controller();
    ASSERT_NE(controller, nullptr);
    EXPECT_EQ(controller->graphics_driver(), &driver);
    auto surface = std::make_unique<egl_surface>(nullptr, nullptr, vec2(8, 8), 0x50, egl_config{});
    ASSERT_EQ(controller->add_managed_surface(surface), 1u);

    dispatcher.shutdown(&driver);
    // The surface's bitmap is given back through the driver during shutdown. The pointer fetched
    // earlier is not used from here on; the controller is asked for again and starts with an empty
    // table.
    EXPECT_EQ(driver.words_of(drivers::graphics_driver_destroy_bitmap), std::vector<u64>{0x50});
    ASSERT_NE(dispatcher.get_egl_controller(), nullptr);
    EXPECT_EQ(dispatcher.get_egl_controller()->get_managed_surface(1), nullptr);
}

} // namespace
} // namespace tavrin::dispatch
