#include "support/fake_backend.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/request_queue.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace tavrin;
using namespace tavrin::drivers;
using namespace tavrin::drivers::test;

namespace {
using steady = std::chrono::steady_clock;

command_list list_with_payload() {
    graphics_command_builder builder;
    const vec2 points[] = { { 0, 0 }, { 4, 4 }, { 8, 0 } };
    builder.draw_polygons(points, 3);
    builder.set_brush_color_detail(vec4(1, 2, 3, 4));
    return builder.take_command_list();
}

void fill_queue(queued_test_driver &driver, int n) {
    for (int i = 0; i < n; i++) {
        command_list list = list_with_payload();
        driver.submit_command_list(list);
    }
}

// True when the future is still not ready after a while.
template <typename T>
bool still_blocked(std::future<T> &f) {
    return f.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout;
}

class queued_driver : public ::testing::Test {
protected:
    queued_test_driver driver;

    void SetUp() override {
        install_fake_backend();
    }
    void TearDown() override {
        override_opengl_object_makers(nullptr);
    }
};
} // namespace

TEST(request_queue, first_in_first_out_and_timeouts) {
    request_queue<int> queue(4);
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    EXPECT_EQ(queue.pop(-1), 1);
    EXPECT_EQ(queue.pop(0), 2);
    EXPECT_EQ(queue.pop(-1), std::nullopt); // does not wait

    const auto start = steady::now();
    EXPECT_EQ(queue.pop(5000), std::nullopt);
    EXPECT_GE(steady::now() - start, std::chrono::milliseconds(4));

    queue.abort();
    EXPECT_FALSE(queue.push(3));
    EXPECT_EQ(queue.pop(0), std::nullopt); // aborted: no wait, nothing
}

TEST(request_queue, aborted_queue_yields_nothing_even_when_it_holds_values) {
    request_queue<int> queue(4);
    queue.push(1);
    queue.abort();
    EXPECT_EQ(queue.pop(-1), std::nullopt);
    EXPECT_EQ(queue.size(), 1u);
}

TEST_F(queued_driver, lists_run_in_submission_order_one_per_run_once) {
    graphics_command_builder builder;
    builder.set_brush_color_detail(vec4(1, 1, 1, 1));
    builder.set_brush_color_detail(vec4(2, 2, 2, 2));
    command_list first = builder.take_command_list();
    builder.set_brush_color_detail(vec4(3, 3, 3, 3));
    command_list second = builder.take_command_list();
    driver.submit_command_list(first);
    driver.submit_command_list(second);
    EXPECT_EQ(first.commands_, nullptr); // taken

    EXPECT_TRUE(driver.run_once(-1));
    EXPECT_EQ(driver.brush_rgba[0], 2.0f); // both commands, in order
    EXPECT_TRUE(driver.run_once(-1));
    EXPECT_EQ(driver.brush_rgba[0], 3.0f);
    EXPECT_FALSE(driver.run_once(-1));

    command_list empty;
    driver.submit_command_list(empty);
    EXPECT_EQ(driver.queued(), 0u);
}

TEST_F(queued_driver, a_full_queue_blocks_the_producer_until_a_pop) {
    fill_queue(driver, 128);
    ASSERT_EQ(driver.queued(), 128u);

    auto producer = std::async(std::launch::async, [&] {
        command_list list = list_with_payload();
        driver.submit_command_list(list);
    });
    EXPECT_TRUE(still_blocked(producer));
    EXPECT_TRUE(driver.run_once(-1));
    producer.get();
    EXPECT_EQ(driver.queued(), 128u);
}

TEST_F(queued_driver, abort_releases_submitters_and_waiters) {
    fill_queue(driver, 127);
    int present_status = graphics_status_pending;
    graphics_command_builder builder;
    builder.present(&present_status);
    command_list with_present = builder.take_command_list();
    driver.submit_command_list(with_present); // the 128th: never executed

    auto submitter = std::async(std::launch::async, [&] {
        command_list list = list_with_payload();
        driver.submit_command_list(list);
    });
    auto synchronous = std::async(std::launch::async, [&] { return create_bitmap(&driver, vec2(4, 4), 32, 24); });
    auto waiter = std::async(std::launch::async, [&] { driver.wait_for(&present_status); });
    EXPECT_TRUE(still_blocked(submitter));
    EXPECT_TRUE(still_blocked(synchronous));
    EXPECT_TRUE(still_blocked(waiter));

    // The abort lets each of them go.
    driver.abort();
    submitter.get();
    EXPECT_EQ(synchronous.get(), 0u);
    waiter.get();
    EXPECT_EQ(present_status, graphics_status_pending);

    // From now on nothing waits and nothing runs.
    EXPECT_EQ(create_buffer(&driver, nullptr, 4, buffer_upload_static | buffer_upload_draw), 0u);
    u8 pixels[4];
    EXPECT_FALSE(read_bitmap(&driver, (1ull << 32) | 1, vec2(0, 0), vec2(1, 1), 32, pixels));
    EXPECT_EQ(read_framebuffer(&driver, 0, vec2(0, 0), vec2(1, 1), texture_format::rgba, texture_data_type::ubyte,
                  pixels),
        graphics_status_pending);
    EXPECT_FALSE(driver.run_once(0));

    // Dropped here and at destruction with the 128 still queued: the leak
    // checker sees every payload freed.
    fill_queue(driver, 3);
}

TEST_F(queued_driver, executor_thread_runs_synchronous_calls) {
    executor_thread executor(driver);
    EXPECT_EQ(create_buffer(&driver, nullptr, 4, buffer_upload_static | buffer_upload_draw), 1u);
    EXPECT_EQ(create_bitmap(&driver, vec2(1, 1), 32, 24), (1ull << 32) | 1);
}
