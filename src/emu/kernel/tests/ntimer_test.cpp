#include <kernel/ntimer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace tavrin;

namespace {
void freeze(ntimer &t, u64 us) {
    t.clock()->stop();
    t.clock()->set_frozen_microseconds(us);
}

// Up to ten seconds: only a hang ends the wait unanswered.
bool wait_until(const std::function<bool()> &cond) {
    for (int i = 0; i < 10000 && !cond(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
}
} // namespace

TEST(ntimer, due_events_run_earliest_first_and_equal_times_newest_first) {
    ntimer t(484000000);
    freeze(t, 1000);
    std::vector<std::pair<u64, s32>> ran;
    const int type = t.register_event("e", [&](u64 data, s32 late) { ran.emplace_back(data, late); });
    t.schedule_event_at(1500, type, 1);
    t.schedule_event_at(1500, type, 2);
    t.schedule_event_at(1200, type, 3);
    t.schedule_event_at(900, type, 4);
    auto [wait, pending] = t.advance();
    EXPECT_TRUE(pending);
    EXPECT_EQ(wait, 200u);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0], (std::pair<u64, s32>{4, 100}));
    freeze(t, 1500);
    std::tie(wait, pending) = t.advance();
    EXPECT_FALSE(pending);
    EXPECT_EQ(ran, (std::vector<std::pair<u64, s32>>{{4, 100}, {3, 300}, {2, 0}, {1, 0}}));
}

TEST(ntimer, event_types_reuse_removed_slots) {
    ntimer t(484000000);
    freeze(t, 0);
    const int a = t.register_event("a", [](u64, s32) {});
    const int b = t.register_event("b", [](u64, s32) {});
    t.schedule_event(10, b, 0);
    t.remove_event(b);
    EXPECT_EQ(t.pending_count(), 0u);
    EXPECT_EQ(t.get_register_event("b"), -1);
    EXPECT_EQ(t.get_register_event("a"), a);
    EXPECT_EQ(t.register_event("c", [](u64, s32) {}), b);
    EXPECT_FALSE(t.unschedule_event(a, 42));
}

TEST(ntimer, level_strings) {
    EXPECT_EQ(get_realtime_level_from_string("HIGH"), realtime_level_high);
    EXPECT_EQ(get_realtime_level_from_string("Low"), realtime_level_low);
    EXPECT_EQ(get_realtime_level_from_string("fast"), realtime_level_mid);
    EXPECT_STREQ(get_string_of_realtime_level(realtime_level_mid), "mid");
    EXPECT_EQ(get_string_of_realtime_level(static_cast<realtime_level>(7)), nullptr);
}

TEST(ntimer, rewind_moves_pending_events_to_the_new_base) {
    ntimer t(484000000);
    freeze(t, 1000);
    const int keep = t.register_event("keep", [](u64, s32) {}, false);
    const int snap = t.register_event("snap", [](u64, s32) {}, true);
    t.schedule_event_at(1500, keep, 1);
    t.schedule_event_at(500, keep, 2);
    t.schedule_event_at(1700, snap, 3);
    auto saved = t.snapshot_events();
    ASSERT_EQ(saved.size(), 1u);
    t.rewind(5000, {ntimer::event{snap, 5100, 9}});
    EXPECT_EQ(t.microseconds(), 5000u);
    auto all = t.snapshot_events();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].event_user_data, 9u);
    EXPECT_TRUE(t.unschedule_event(keep, 1));
    EXPECT_TRUE(t.unschedule_event(keep, 2));
}

TEST(ntimer, paused_clock_runs_no_callbacks_and_resumes_where_it_stopped) {
    ntimer t(484000000);
    std::atomic<int> ran{0};
    const int type = t.register_event("e", [&](u64, s32) { ran++; });
    t.reset();
    t.set_paused(true);
    const u64 frozen = t.microseconds();
    t.schedule_event(0, type, 0);
    t.schedule_event(500, type, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(t.microseconds(), frozen);
    const auto resumed = std::chrono::steady_clock::now();
    t.set_paused(false);
    EXPECT_TRUE(wait_until([&] { return ran.load() == 2; }));
    const u64 moved = t.microseconds() - frozen;
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - resumed);
    EXPECT_GE(t.microseconds(), frozen);
    // No more than the host clock since the resume: the pause is not counted.
    EXPECT_LE(moved, static_cast<u64>(since.count()) + 1);
    t.stop();
    EXPECT_FALSE(t.timing_thread_running());
}

TEST(ntimer, level_high_still_fires_due_events) {
    ntimer t(484000000);
    t.set_realtime_level(realtime_level_high);
    std::atomic<int> ran{0};
    const int type = t.register_event("e", [&](u64, s32) { ran++; });
    t.reset();
    t.schedule_event(100, type, 0);
    t.schedule_event(3000, type, 0);
    EXPECT_TRUE(wait_until([&] { return ran.load() == 2; }));
}

TEST(ntimer, unpause_answers_how_long_the_clock_stood_still) {
    ntimer t(484000000);
    t.reset();
    EXPECT_EQ(t.set_paused(false), 0u); // not paused
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(t.set_paused(true), 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(t.set_paused(true), 0u); // a second pause keeps the first stop
    const u64 stopped = t.set_paused(false);
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before);
    EXPECT_GE(stopped, 30000u);
    EXPECT_LE(stopped, static_cast<u64>(waited.count()));
    EXPECT_EQ(t.set_paused(false), 0u);
    t.stop();
}
