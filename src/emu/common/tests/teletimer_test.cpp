#include <common/teletimer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

using namespace tavrin::common;

namespace {

// A clock the test moves by hand; it starts near 0 as a boot-time clock does.
std::atomic<std::uint64_t> fake_now{0};

std::uint64_t fake_clock() {
    return fake_now.load();
}

class teletimer_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
    }

    static void advance(std::uint64_t us) {
        fake_now += us;
    }
};

} // namespace

TEST_F(teletimer_fixture, new_timer_is_frozen_at_zero) {
    basic_teletimer_micro timer(1'000'000, fake_clock);
    advance(5'000'000);
    EXPECT_EQ(timer.microseconds(), 0u);
    EXPECT_EQ(timer.ticks(), 0u);
    EXPECT_EQ(timer.nanoseconds(), 0u);
}

TEST_F(teletimer_fixture, stop_freezes_and_resume_continues) {
    basic_teletimer_micro timer(1'000'000, fake_clock);
    timer.start();
    EXPECT_EQ(timer.microseconds(), 0u);

    advance(1'500'000);
    EXPECT_EQ(timer.microseconds(), 1'500'000u);
    timer.stop();
    EXPECT_EQ(timer.microseconds(), 1'500'000u);
    EXPECT_EQ(timer.ticks(), 1'500'000u);
    EXPECT_EQ(timer.nanoseconds(), 1'500'000'000u);

    // Stopping again changes nothing.
    advance(2'000'000);
    timer.stop();
    EXPECT_EQ(timer.microseconds(), 1'500'000u);

    // Resume answers the pause since the first stop.
    EXPECT_EQ(timer.resume(), 2'000'000u);
    EXPECT_EQ(timer.microseconds(), 1'500'000u);
    advance(500'000);
    EXPECT_EQ(timer.microseconds(), 2'000'000u);

    // Resuming a running timer does nothing.
    EXPECT_EQ(timer.resume(), 0u);
    EXPECT_EQ(timer.microseconds(), 2'000'000u);

    // Start restarts from 0, running or not.
    timer.start();
    EXPECT_EQ(timer.microseconds(), 0u);
    advance(7);
    EXPECT_EQ(timer.microseconds(), 7u);
}

TEST_F(teletimer_fixture, frozen_reading_can_be_set_only_while_frozen) {
    basic_teletimer_micro timer(1'000'000, fake_clock);
    timer.set_frozen_microseconds(123'456);
    EXPECT_EQ(timer.microseconds(), 123'456u);

    timer.resume();
    advance(10);
    timer.set_frozen_microseconds(5);
    EXPECT_EQ(timer.microseconds(), 123'466u);

    timer.stop();
    timer.set_frozen_microseconds(5);
    EXPECT_EQ(timer.microseconds(), 5u);
}

TEST_F(teletimer_fixture, a_large_reading_keeps_running_after_resume) {
    // Far more than the clock has counted since boot.
    basic_teletimer_micro timer(1'000'000, fake_clock);
    timer.set_frozen_microseconds(40'000'000'000'000ULL);
    timer.resume();
    advance(250);
    EXPECT_EQ(timer.microseconds(), 40'000'000'000'250ULL);
    timer.stop();
    EXPECT_EQ(timer.microseconds(), 40'000'000'000'250ULL);
}

TEST_F(teletimer_fixture, ticks_follow_the_frequency_with_a_wide_product) {
    basic_teletimer_micro timer(484'000'000, fake_clock);
    timer.set_frozen_microseconds(40'000'000'000'000ULL);
    EXPECT_EQ(timer.ticks(), 19'360'000'000'000'000ULL);

    EXPECT_TRUE(timer.set_target_frequency(1000));
    EXPECT_EQ(timer.ticks(), 40'000'000'000ULL);

    timer.set_frozen_microseconds(1'999);
    EXPECT_EQ(timer.ticks(), 1u);
}

TEST(teletimer, readers_on_other_threads_see_whole_states) {
    // The real clock: only lower bounds, no upper bounds on elapsed time.
    auto timer = make_teletimer(1'000'000);
    EXPECT_EQ(timer->microseconds(), 0u);

    // A reader racing a stop may see a few microseconds more than the frozen
    // reading, but never a frozen state taken for a running one or the
    // reverse, which would read as ages.
    std::atomic<bool> done = false;
    std::atomic<std::uint64_t> highest = 0;
    std::thread reader([&] {
        while (!done) {
            const std::uint64_t now = timer->microseconds();
            if (now > highest) {
                highest = now;
            }
        }
    });

    timer->start();
    for (int i = 0; i < 20; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        timer->stop();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        timer->resume();
    }
    timer->stop();
    done = true;
    reader.join();

    // At least the running sleeps, none of the paused ones.
    const std::uint64_t reading = timer->microseconds();
    EXPECT_GE(reading, 20u * 500u);
    EXPECT_LT(highest.load(), reading + 60'000'000u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(timer->microseconds(), reading);
}
