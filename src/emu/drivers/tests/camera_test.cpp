// The camera collection the system sees: the null one unless another is
// installed, and the test cameras' thread discipline that the camera server
// and the dispatch functions rely on.
#include "support/test_camera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tavrin::drivers {
namespace {

TEST(camera_collection, an_installed_collection_replaces_the_null_one_until_removed) {
    camera::collection *null_one = camera::get_collection();
    // With no cameras there is still a collection object to ask: it counts 0 and makes null
    // cameras, so callers need no null check on the collection.
    ASSERT_NE(null_one, nullptr);
    EXPECT_EQ(null_one->count(), 0u);
    EXPECT_EQ(null_one->make_camera(0), nullptr);
    {
        test::test_camera_collection cams(2);
        // Declared after cams, so it is destroyed first and takes the collection out before cams
        // itself is gone.
        test::installed_cameras installed(&cams);
        EXPECT_EQ(camera::get_collection(), &cams);
        EXPECT_EQ(camera::get_collection()->count(), 2u);
        EXPECT_NE(camera::get_collection()->make_camera(1), nullptr);
        // Indexes run from 0 to count - 1, so 2 is already outside.
        EXPECT_EQ(camera::get_collection()->make_camera(2), nullptr);
    }
    EXPECT_EQ(camera::get_collection(), null_one);
}

TEST(camera_collection, callbacks_come_from_the_cameras_thread_and_stop_waits_for_them) {
    test::test_camera_collection cams(1);
    auto cam = cams.make_camera(0);
    ASSERT_NE(cam, nullptr);
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> other_thread{true};
    std::atomic<bool> in_callback{false};
    std::atomic<int> frames{0};
    auto &control = *cams.cameras[0];
    // With automatic frames set, the camera's thread delivers these 16 bytes again and again
    // without a push.
    control.auto_frame.bytes.assign(16, 0x5A);
    cam->start_feed({4, 4}, camera::frame_format_bitmap_16m, [] { return true; },
        [&](const u8 *data, std::size_t size, s32 status) {
            in_callback = true;
            // Once false it stays false, so a single callback on the caller's thread is enough to
            // fail the test.
            other_thread = other_thread && std::this_thread::get_id() != caller;
            EXPECT_EQ(size, 16u);
            EXPECT_EQ(status, 0);
            EXPECT_EQ(data[3], 0x5A);
            // Stretches the callback, so that a stop_feed that did not wait would be likely to
            // return while in_callback is still true.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            ++frames;
            in_callback = false;
        });
    while (frames < 3) {
        std::this_thread::yield();
    }
    cam->stop_feed();
    // Nothing runs once stop_feed returned.
    EXPECT_FALSE(in_callback);
    const int after_stop = frames;
    // A frame pushed after the stop is counted as dropped and does not reach the callback.
    control.push_frame({{1, 2, 3}, 0});
    EXPECT_EQ(frames, after_stop);
    EXPECT_TRUE(other_thread);
    EXPECT_GE(control.frames_dropped.load(), 1);
}

TEST(camera_collection, a_feed_that_does_not_want_a_frame_drops_it) {
    test::test_camera_collection cams(1);
    auto cam = cams.make_camera(0);
    int frames = 0;
    bool want = false;
    cam->start_feed({1, 1}, camera::frame_format_bitmap_4k, [&] { return want; },
        [&](const u8 *, std::size_t, s32) { ++frames; });
    cams.cameras[0]->push_frame({{1}, 0});
    // Read straight after the push, so push_frame must have settled the frame, delivered or
    // dropped, by the time it returns.
    EXPECT_EQ(frames, 0);
    want = true;
    cams.cameras[0]->push_frame({{1}, 0});
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(cams.cameras[0]->frames_dropped.load(), 1);
}

} // namespace
} // namespace tavrin::drivers
