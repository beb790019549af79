// One EGL surface that two guest threads draw to with contexts of their own,
// each guest thread on a host thread of its own. The host threads take turns
// under the kernel lock, as the OS thread and a saved-state load do, while
// the driver's thread runs the command lists they hand over.

#include "egl_world.h"

#include "libraries/egl/egl_entries.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

// Destroyed while both threads draw to it, the surface stays bound to both,
// neither may bind it again, and it goes when the second lets go of it,
// whichever that is.
TEST(egl_threads, a_surface_two_threads_draw_to_goes_when_the_last_lets_go) {
    egl_world w;
    ASSERT_TRUE(w.start()) << "the world could not start";
    kernel::thread *second = w.make_thread("eglsecond");
    const address size = w.put(std::vector<u32>{0x3057, 8, 0x3056, 8, 0x3038});
    const address no_attributes = w.put(std::vector<u32>{0x3038});
    const u32 shared = w.call_as(w.thr, create_pbuffer, {1, 6, size});
    const u32 other = w.call_as(w.thr, create_pbuffer, {1, 6, size});
    const u32 contexts[2] = {w.call_as(w.thr, create_context, {1, 6, 0, no_attributes}),
                             w.call_as(second, create_context, {1, 6, 0, no_attributes})};
    ASSERT_NE(shared * other * contexts[0] * contexts[1], 0u);

    constexpr int rounds = 16;
    std::latch both_bound(2);
    std::latch destroyed(1);
    struct outcome {
        u32 bound = 0;
        u32 refused = 0;
        u32 refusal = 0;
        u32 moved_on = 0;
        u32 released = 0;
    };
    outcome seen[2];
    const auto draw = [&](kernel::thread *as, float red) {
        w.call_as(as, gl_clear_color, {fbits(red), 0, 0, fbits(1)});
        w.call_as(as, gl_clear, {0x4000});
        w.call_as(as, gl_flush);
    };
    const auto run = [&](int i, kernel::thread *as) {
        outcome &out = seen[i];
        out.bound = w.call_as(as, make_current, {1, shared, shared, contexts[i]});
        for (int round = 0; round < rounds; ++round) {
            draw(as, static_cast<float>(i));
        }
        both_bound.arrive_and_wait();
        destroyed.wait();
        out.refused = w.call_as(as, make_current, {1, shared, shared, contexts[i]});
        out.refusal = w.call_as(as, 0x110E);
        for (int round = 0; round < rounds; ++round) {
            draw(as, static_cast<float>(i));
        }
        out.moved_on = w.call_as(as, make_current, {1, other, other, contexts[i]});
        draw(as, static_cast<float>(i));
        out.released = w.call_as(as, make_current, {1, 0, 0, 0});
    };
    std::thread first_host([&] { run(0, w.thr); });
    std::thread second_host([&] { run(1, second); });
    both_bound.wait();
    EXPECT_EQ(w.call_as(w.thr, destroy_surface, {1, shared}), 1u);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        egl_surface *waiting = w.egl->get_managed_surface(shared);
        EXPECT_NE(waiting, nullptr) << "both threads still draw to it";
        EXPECT_TRUE(waiting && waiting->dead_pending);
    }
    destroyed.count_down();
    first_host.join();
    second_host.join();

    for (const outcome &out : seen) {
        EXPECT_EQ(out.bound, 1u);
        EXPECT_EQ(out.refused, 0u);
        EXPECT_EQ(out.refusal, egl_error::bad_surface);
        EXPECT_EQ(out.moved_on, 1u);
        EXPECT_EQ(out.released, 1u);
    }
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    EXPECT_EQ(w.egl->get_managed_surface(shared), nullptr);
    egl_surface *kept = w.egl->get_managed_surface(other);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->bound_context, nullptr);
    EXPECT_EQ(w.egl->current_context(w.thr->unique_id()), nullptr);
    EXPECT_EQ(w.egl->current_context(second->unique_id()), nullptr);
}

} // namespace
} // namespace tavrin::dispatch::test
