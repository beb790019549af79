#include <common/sync.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace tavrin::common;
using namespace std::chrono_literals;

namespace {

// A timeout this long only takes a permit that is already there.
constexpr std::uint64_t no_wait = std::uint64_t{1} << 63;

bool try_take(semaphore &s) {
    return !s.wait(no_wait);
}

// Takes every permit there is and answers how many.
int drain(semaphore &s) {
    int n = 0;
    while (try_take(s)) {
        n++;
    }
    return n;
}

// Waits (generously) until the condition holds; false when it never did.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

} // namespace

TEST(semaphore, initial_permits_are_taken_without_blocking) {
    semaphore s(2);
    EXPECT_FALSE(s.wait(0));
    EXPECT_FALSE(s.wait(0));

    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        EXPECT_FALSE(s.wait(0));
        returned = true;
    });

    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(returned.load());
    s.notify(1);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(drain(s), 0);
}

TEST(semaphore, timed_out_wait_gives_its_unit_back) {
    semaphore s(0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.wait(1000));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1ms);

    // The count is back at 0: one notify makes exactly one permit.
    s.notify(1);
    EXPECT_EQ(drain(s), 1);
}

TEST(semaphore, overlong_timeout_only_tests) {
    semaphore s(0);
    EXPECT_TRUE(s.wait(no_wait));
    EXPECT_TRUE(s.wait(~std::uint64_t{0}));
    s.notify(2);
    EXPECT_FALSE(s.wait(no_wait));
    EXPECT_EQ(drain(s), 1);
}

TEST(semaphore, notify_of_several_wakes_the_waiter_and_keeps_the_rest) {
    semaphore s(0);
    std::atomic<bool> returned = false;
    std::thread waiter([&] {
        EXPECT_FALSE(s.wait(0));
        returned = true;
    });

    // Give the waiter time to block, so that the notify finds it waiting.
    std::this_thread::sleep_for(20ms);
    s.notify(3);
    waiter.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(drain(s), 2);
}

TEST(semaphore, notify_of_nothing_does_nothing) {
    semaphore s(1);
    s.notify(0);
    s.notify(-3);
    EXPECT_EQ(drain(s), 1);
}

TEST(semaphore, a_timed_waiter_is_released_by_a_notify) {
    semaphore s(0);
    std::atomic<bool> timed_out = true;
    std::thread waiter([&] { timed_out = s.wait(60'000'000); });
    std::this_thread::sleep_for(10ms);
    s.notify(1);
    waiter.join();
    EXPECT_FALSE(timed_out.load());
    EXPECT_EQ(drain(s), 0);
}

// Eight threads: four give permits in bursts, four take them, two with
// untimed waits and two with short timeouts that often expire. A permit may
// neither vanish (a withdrawn waiter swallowing it) nor appear (a wake-up
// taken as a permit): every one given is taken exactly once.
TEST(semaphore, stress_conserves_permits) {
    semaphore s(0);
    constexpr int producers = 4;
    constexpr int consumers = 4;
    constexpr int rounds = 5000;

    std::atomic<int> given = 0;
    std::atomic<int> taken = 0;
    std::atomic<int> timeouts = 0;
    std::atomic<bool> done = false;
    std::atomic<int> finished = 0;

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            std::mt19937 rng(p);
            for (int i = 0; i < rounds; i++) {
                const int burst = 1 + static_cast<int>(rng() % 3);
                given += burst;
                s.notify(burst);
                if (rng() % 8 == 0) {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int c = 0; c < consumers; c++) {
        threads.emplace_back([&, c] {
            std::mt19937 rng(100 + c);
            const bool timed = c % 2 == 1;
            while (!done) {
                const std::uint64_t timeout = timed ? 1 + rng() % 50 : 0;
                if (s.wait(timeout)) {
                    timeouts++;
                } else {
                    taken++;
                }
            }
            finished++;
        });
    }

    for (int p = 0; p < producers; p++) {
        threads[p].join();
    }
    const int total = given.load();
    const bool all_taken = eventually([&] { return taken.load() >= total; });
    EXPECT_TRUE(all_taken) << "taken " << taken.load() << " of " << total;

    // Release the untimed waiters; whatever they or the others take of these
    // extra permits is counted like any other.
    done = true;
    int extra = 0;
    const bool all_finished = eventually([&] {
        if (finished.load() == consumers) {
            return true;
        }
        s.notify(1);
        extra++;
        return false;
    });
    ASSERT_TRUE(all_finished);
    for (int c = 0; c < consumers; c++) {
        threads[producers + c].join();
    }

    const int left = drain(s);
    EXPECT_EQ(taken.load() + left, total + extra);
    EXPECT_GT(timeouts.load(), 0);

    // Nobody is waiting any more, so the count is exactly 0.
    s.notify(1);
    EXPECT_EQ(drain(s), 1);
}

TEST(event, two_sets_release_one_wait) {
    event e;
    e.set();
    e.set();
    e.wait();
    EXPECT_FALSE(e.wait_for(0));
}

TEST(event, wait_for_tests_and_consumes) {
    event e;
    EXPECT_FALSE(e.wait_for(0));

    e.set();
    EXPECT_TRUE(e.wait_for(0));
    EXPECT_FALSE(e.wait_for(0));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(e.wait_for(2000));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);

    e.set();
    e.reset();
    EXPECT_FALSE(e.wait_for(0));
}

TEST(event, a_set_from_another_thread_releases_the_waiter) {
    event e;
    std::atomic<bool> got = false;
    std::thread waiter([&] { got = e.wait_for(60'000'000); });
    std::this_thread::sleep_for(10ms);
    e.set();
    waiter.join();
    EXPECT_TRUE(got.load());
    EXPECT_FALSE(e.wait_for(0));

    std::thread blocker([&] { e.wait(); });
    std::this_thread::sleep_for(10ms);
    e.set();
    blocker.join();
    EXPECT_FALSE(e.wait_for(0));
}

// Eight threads in four pairs bounce a turn back and forth through two
// events per pair; a lost or doubled set would stall a pair or let it run
// ahead of its partner.
TEST(event, stress_ping_pong_loses_no_set) {
    constexpr int pairs = 4;
    constexpr int rounds = 3000;

    struct pair_state {
        event ping;
        event pong;
        std::atomic<int> turn{0};
        std::atomic<int> errors{0};
    };
    std::vector<std::unique_ptr<pair_state>> states;
    for (int i = 0; i < pairs; i++) {
        states.push_back(std::make_unique<pair_state>());
    }

    std::vector<std::thread> threads;
    for (int i = 0; i < pairs; i++) {
        pair_state &st = *states[i];
        threads.emplace_back([&st] {
            for (int r = 0; r < rounds; r++) {
                st.ping.wait();
                if (st.turn.load() != 2 * r + 1) {
                    st.errors++;
                }
                st.turn++;
                st.pong.set();
            }
        });
        threads.emplace_back([&st] {
            for (int r = 0; r < rounds; r++) {
                st.turn++;
                st.ping.set();
                // Short timed waits that expire now and then, then succeed.
                while (!st.pong.wait_for(20)) {
                }
                if (st.turn.load() != 2 * r + 2) {
                    st.errors++;
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }

    for (const auto &st : states) {
        EXPECT_EQ(st->turn.load(), 2 * rounds);
        EXPECT_EQ(st->errors.load(), 0);
        EXPECT_FALSE(st->ping.wait_for(0));
        EXPECT_FALSE(st->pong.wait_for(0));
    }
}

template <typename T>
class compare_and_swap : public ::testing::Test {};

using cas_widths = ::testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(compare_and_swap, cas_widths);

TYPED_TEST(compare_and_swap, stores_only_over_the_expected_value) {
    using T = TypeParam;
    // The top bit of each width takes part in the comparison.
    const T high = static_cast<T>(T{1} << (sizeof(T) * 8 - 1));

    volatile T target = 5;
    EXPECT_TRUE(atomic_compare_and_swap<T>(&target, T{7}, T{5}));
    EXPECT_EQ(target, T{7});
    EXPECT_FALSE(atomic_compare_and_swap<T>(&target, T{9}, T{6}));
    EXPECT_EQ(target, T{7});

    target = static_cast<T>(high | 7);
    EXPECT_FALSE(atomic_compare_and_swap<T>(&target, T{1}, T{7}));
    EXPECT_TRUE(atomic_compare_and_swap<T>(&target, T{1}, static_cast<T>(high | 7)));
    EXPECT_EQ(target, T{1});
}

TEST(compare_and_swap_threads, increments_are_not_lost) {
    volatile std::uint32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; i++) {
                std::uint32_t seen;
                do {
                    seen = __atomic_load_n(&counter, __ATOMIC_SEQ_CST);
                } while (!atomic_compare_and_swap<std::uint32_t>(&counter, seen + 1, seen));
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(counter, 80000u);
}
