/*
 * Checks when each kind of timer request falls due, and how it completes, is cancelled or is
 * deferred. The fixture owns a kernel with one running thread and one timer, and its clock moves
 * only when a test sets it. A test sets the clock, issues a request, reads the due time from the
 * queued event, then advances the clock, runs the due events and looks at the status word and the
 * thread's request count.
 */
#include "support/harness.h"

#include <kernel/timer.h>

#include <gtest/gtest.h>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::kernel_harness;

namespace {
constexpr address status_addr = 0x10100;

struct timer_fixture : public ::testing::Test {
    kernel_harness h;
    // Members are initialised in the order they are declared, so the harness must stay first and
    // the process ahead of its thread.
    process *pr = h.make_process("P");
    thread *thr = h.make_thread(pr, "Main");
    timer *tm = h.kern->create<timer>(&h.timing, "t", access_type::local_access);

    timer_fixture() {
        h.kern->set_base_time(0);
        h.run_as(thr);
    }

    u64 due() {
        auto evts = h.timing.snapshot_events();
        for (auto &e : evts) {
            // Events are matched by the timer's id. When none is queued the result is the largest
            // u64, which equals no expected time.
            if (e.event_user_data == tm->unique_id()) {
                return e.event_time;
            }
        }
        return ~0ULL;
    }

    void fire_at(u64 us) {
        // The clock goes first, since it decides which events are due.
        h.set_clock(us);
        h.run_due_events();
    }
};
} // namespace

TEST_F(timer_fixture, due_times_of_each_request_kind) {
    struct row {
        const char *what;
        u64 now;
        std::function<bool()> request;
        u64 expected;
    };
    // Short delays are raised to 30 us. A tick is 15625 us; off a boundary, counting starts at the
    // next one, so two ticks from 15626 end at tick 4, 62500. High-resolution requests round up to
    // a millisecond and add one: 2501 becomes 3000, then 4000. Zero ticks count as one.
    const row rows[] = {
        {"after 0", 1000, [&] { return tm->after(thr, status_addr, 0); }, 1030},
        {"after 10", 1000, [&] { return tm->after(thr, status_addr, 10); }, 1030},
        {"after 100", 1000, [&] { return tm->after(thr, status_addr, 100); }, 1100},
        {"tick queue 1 us on a boundary", 15625, [&] { return tm->after_tick_queue(thr, status_addr, 1); }, 31250},
        {"tick queue 1 us before one", 15624, [&] { return tm->after_tick_queue(thr, status_addr, 1); }, 15625},
        {"tick queue 2 ticks on a boundary", 15625, [&] { return tm->after_tick_queue(thr, status_addr, -2); },
         46875},
        {"tick queue 2 ticks off one", 15626, [&] { return tm->after_tick_queue(thr, status_addr, -2); }, 62500},
        {"high res 1 us", 2500, [&] { return tm->after_high_res(thr, status_addr, 1); }, 4000},
        {"high res 1500 us", 2500, [&] { return tm->after_high_res(thr, status_addr, 1500); }, 5000},
        {"ticks 0", 31250, [&] { return tm->after_ticks(thr, status_addr, 0); }, 46875},
        {"ticks 2 on a boundary", 31250, [&] { return tm->after_ticks(thr, status_addr, 2); }, 62500},
        {"ticks 2 off one", 31251, [&] { return tm->after_ticks(thr, status_addr, 2); }, 78125},
    };
    for (const row &r : rows) {
        h.set_clock(r.now);
        ASSERT_TRUE(r.request()) << r.what;
        EXPECT_EQ(due(), r.expected) << r.what;
        // One request at a time.
        EXPECT_FALSE(tm->after(thr, status_addr, 5)) << r.what;
        EXPECT_TRUE(tm->cancel_request());
        EXPECT_EQ(static_cast<s32>(h.mem.word(status_addr)), -3);
    }
    EXPECT_FALSE(tm->cancel_request());
}

TEST_F(timer_fixture, firing_completes_and_signals) {
    h.set_clock(1000);
    ASSERT_TRUE(tm->after(thr, status_addr, 500));
    // One microsecond early must not complete the request.
    fire_at(1499);
    EXPECT_TRUE(tm->is_outstanding());
    fire_at(1500);
    EXPECT_FALSE(tm->is_outstanding());
    EXPECT_EQ(h.mem.word(status_addr), 0u);
    EXPECT_EQ(thr->request_count(), 1);
}

TEST_F(timer_fixture, lock_points_of_the_second) {
    // Each point, issued early in a second that follows a completed lock.
    const u64 expected_ticks[12] = {5, 11, 16, 21, 27, 32, 37, 43, 48, 53, 59, 64};
    h.set_clock(200000);
    // No lock has completed yet, so the first request is missed: it ends with -2 at the next full
    // second. That completion is the reference for the requests below.
    ASSERT_TRUE(tm->lock(thr, status_addr, 3));
    EXPECT_TRUE(tm->is_missed());
    EXPECT_EQ(due(), 1000000u);
    fire_at(1000000);
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_addr)), -2);

    // Each request is issued at the previous completion, so all twelve fall in second 1.
    u64 now = 1000000;
    for (s32 point = 0; point < 12; ++point) {
        h.set_clock(now);
        ASSERT_TRUE(tm->lock(thr, status_addr, point));
        EXPECT_FALSE(tm->is_missed()) << point;
        // Point n lies (n + 1) * 64 / 12 ticks into the second, rounded to the nearest tick. Point
        // 0 is due at tick 64 + 5, 1078125 us.
        const u64 want = (64 + expected_ticks[point]) * tick_us;
        EXPECT_EQ(due(), want) << point;
        fire_at(want);
        EXPECT_EQ(h.mem.word(status_addr), 0u) << point;
        now = want;
    }
    // A point already passed in this second would fall more than 64 ticks
    // after the last completion: missed, due at the next second.
    h.set_clock(now + 6 * tick_us);
    ASSERT_TRUE(tm->lock(thr, status_addr, 0));
    EXPECT_TRUE(tm->is_missed());
    EXPECT_EQ(due(), 3000000u);
    fire_at(due());
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_addr)), -2);

    // More than a second after the last completion: missed again.
    const u64 late = h.timing.microseconds() + 1500000;
    h.set_clock(late);
    ASSERT_TRUE(tm->lock(thr, status_addr, 4));
    EXPECT_TRUE(tm->is_missed());
    // The clock stood at 3000000, so late is 4500000 and the request is due at 5000000.
    EXPECT_EQ(due(), (late / 1000000 + 1) * 1000000);
    fire_at(due());
    EXPECT_EQ(static_cast<s32>(h.mem.word(status_addr)), -2);
}

TEST_F(timer_fixture, a_request_still_marked_pending_is_deferred_up_to_eight_times) {
    h.set_clock(1000);
    ASSERT_TRUE(tm->after(thr, status_addr, 100));
    // Sets bit 1 of the word after the status, and nothing in the test clears it before the timer
    // fires.
    notify_info(status_addr, thr, 0).pending();
    EXPECT_EQ(h.mem.word(status_addr + 4) & 2, 2u);
    u64 now = 1100;
    int deferrals = 0;
    while (tm->is_outstanding() && deferrals < 20) {
        fire_at(now);
        now += 100;
        ++deferrals;
    }
    // Eight firings are put off and the ninth completes, clearing the mark. The loop's limit of 20
    // stops a timer that never completes.
    EXPECT_EQ(deferrals, 9);
    EXPECT_EQ(h.mem.word(status_addr), 0u);
    EXPECT_EQ(h.mem.word(status_addr + 4) & 2, 0u);
}

TEST_F(timer_fixture, unmapped_status_is_not_written_but_signals) {
    h.set_clock(0);
    ASSERT_TRUE(tm->after(thr, 0x7000000, 50));
    fire_at(50);
    EXPECT_EQ(thr->request_count(), 1);
}

TEST_F(timer_fixture, destroyed_timer_is_not_found_by_its_event) {
    h.set_clock(0);
    ASSERT_TRUE(tm->after(thr, status_addr, 50));
    // A completion would write 0 here, so 77 surviving shows that the event left in the queue did
    // nothing.
    h.mem.set_word(status_addr, 77);
    h.kern->destroy(tm);
    fire_at(100);
    EXPECT_EQ(h.mem.word(status_addr), 77u);
}
