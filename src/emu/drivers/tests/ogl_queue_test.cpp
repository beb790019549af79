/*
 * Checks the driver's command queue and its small queries: handle numbering, blocking when the
 * queue is full, abort, timeouts and order of execution. Where the harness is built with false as
 * its last argument, the test drains the queue itself by calling run_once inside the GL context,
 * which lets it hold the queue full or empty at will. Producers submit from other threads, and the
 * statuses written by executed commands show how far the queue has got.
 */
#include <graphics/backend/ogl/graphics_ogl.h>

#include <support/ogl_driver_harness.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace tavrin;
using namespace tavrin::drivers;
using namespace std::chrono_literals;

namespace {
// Makes the smallest list that still counts: one state change. A list with no command would not
// take a place in the queue.
command_list one_command_list(u32 pen) {
    graphics_command_builder b;
    b.set_pen_style(static_cast<pen_style>(pen));
    return b.take_command_list();
}
} // namespace

TEST(ogl_queue, handles_are_numbered_from_one_and_reused) {
    test::ogl_driver_harness harness;
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();
    const u8 data[4] = {};
    const auto hint = static_cast<buffer_upload_hint>(buffer_upload_static | buffer_upload_draw);
    EXPECT_EQ(create_buffer(driver, data, 4, hint), 1u);
    EXPECT_EQ(create_buffer(driver, data, 4, hint), 2u);
    EXPECT_EQ(create_buffer(driver, data, 4, hint), 3u);
    graphics_command_builder b;
    b.destroy(2);
    harness.submit_and_wait(b);
    // The freed number 2 is handed out again before a new 4 is used.
    EXPECT_EQ(create_buffer(driver, data, 4, hint), 2u);
    // Bitmaps count separately from buffers: the first one is number 1 with bit 32 set,
    // 0x100000001.
    EXPECT_EQ(create_bitmap(driver, vec2{ 4, 4 }, 32, 24), (u64{ 1 } << 32) | 1);
}

TEST(ogl_queue, a_full_queue_blocks_until_a_pop_and_abort_releases_everyone) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 8, 8, false);
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();

    // Fills the queue to its limit of 128. Nothing is popped meanwhile, so a lower limit would
    // hang the test here.
    for (u32 i = 0; i < 128; i++) {
        command_list list = one_command_list(i % 6);
        driver->submit_command_list(list);
    }
    std::atomic<bool> submitted{ false };
    std::thread producer([&] {
        command_list list = one_command_list(1);
        driver->submit_command_list(list);
        submitted = true;
    });
    // Gives the producer time to reach the blocking call. On a slow machine the check below could
    // pass too early, but not fail wrongly.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(submitted.load());
    // Popping one list leaves 127, the producer's list makes it 128, and the queue is full again
    // for the next step.
    EXPECT_TRUE(harness.gl().call([&] { return driver->run_once(-1); }));
    producer.join();
    EXPECT_TRUE(submitted.load());

    // Two more producers block on the full queue; one waits for a status
    // and another for a synchronous create.
    std::atomic<int> released{ 0 };
    std::vector<std::thread> blocked;
    for (int i = 0; i < 2; i++) {
        blocked.emplace_back([&] {
            command_list list = one_command_list(2);
            driver->submit_command_list(list);
            released++;
        });
    }
    // A marker no command writes here: still -100 after the abort, it shows that wait_for returned
    // without a result.
    int status = -100;
    blocked.emplace_back([&] {
        driver->wait_for(&status);
        released++;
    });
    // Starts at 99, so the 0 expected later must come from create_bitmap itself.
    std::atomic<u64> created{ 99 };
    blocked.emplace_back([&] {
        created = create_bitmap(driver, vec2{ 4, 4 }, 32, 24);
        released++;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(released.load(), 0);

    // The joins below would hang if abort failed to wake any of the four threads: two producers,
    // one waiter and one creator.
    driver->abort();
    for (std::thread &t : blocked) {
        t.join();
    }
    EXPECT_EQ(released.load(), 4);
    EXPECT_EQ(created.load(), 0u);
    EXPECT_EQ(status, -100);

    // Aborted: nothing runs, synchronous calls return at once, lists are dropped.
    EXPECT_FALSE(harness.gl().call([&] { return driver->run_once(0); }));
    EXPECT_EQ(create_bitmap(driver, vec2{ 4, 4 }, 32, 24), 0u);
    graphics_command_builder b;
    std::vector<vec2> points(100);
    b.draw_polygons(points.data(), points.size());
    command_list list = b.take_command_list();
    driver->submit_command_list(list);
    // The list is emptied although it was not queued, the same as after a normal submit.
    EXPECT_TRUE(list.empty());
}

TEST(ogl_queue, run_once_waits_as_its_timeout_says) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 8, 8, false);
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();
    // With -1 an empty queue is reported at once, without waiting.
    EXPECT_FALSE(harness.gl().call([&] { return driver->run_once(-1); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(harness.gl().call([&] { return driver->run_once(5000); }));
    // Only a lower bound is checked, a little under the timeout, so a loaded machine that wakes
    // late does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4ms);

    // Lists run in submission order, one per call.
    int first = -100;
    int second = -100;
    graphics_command_builder b;
    // present writes 0 to the given int when it is executed, so each variable tells whether its
    // list has run. Both must outlive the queued lists.
    b.present(&first);
    command_list a = b.take_command_list();
    b.present(&second);
    command_list c = b.take_command_list();
    driver->submit_command_list(a);
    driver->submit_command_list(c);
    EXPECT_TRUE(harness.gl().call([&] { return driver->run_once(0); }));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, -100);
    EXPECT_TRUE(harness.gl().call([&] { return driver->run_once(0); }));
    EXPECT_EQ(second, 0);

    // An empty list queues nothing.
    command_list empty;
    driver->submit_command_list(empty);
    EXPECT_FALSE(harness.gl().call([&] { return driver->run_once(-1); }));
}

TEST(ogl_queue, extension_answers_follow_the_host) {
    test::ogl_driver_harness harness(test::gl_flavour::desktop_33_core, 8, 8, false);
    TAVRIN_REQUIRE_GL(harness.gl());
    ASSERT_TRUE(harness.ready()) << "the driver did not come up";
    ogl_graphics_driver *driver = harness.driver();
    EXPECT_FALSE(driver->support_extension(static_cast<graphics_driver_extension>(3)));
    float range[2] = { -1, -1 };
    EXPECT_TRUE(driver->query_extension_value(graphics_driver_extension_query::point_size_range, range));
    EXPECT_GE(range[1], range[0]);
    // A null destination must be answered with false and not written to.
    EXPECT_FALSE(driver->query_extension_value(graphics_driver_extension_query::point_size_range, nullptr));
    EXPECT_GE(driver->max_texture_size(), 2048);
    EXPECT_FALSE(driver->is_stricted());
}
