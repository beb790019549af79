#include <common/worker_pool.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavrin::common {
namespace {

TEST(worker_pool, thread_count_follows_the_host_or_the_request) {
    const unsigned host = std::thread::hardware_concurrency();
    EXPECT_EQ(worker_pool::default_thread_count(), host == 0 ? 4u : host);
    EXPECT_EQ(worker_pool().thread_count(), worker_pool::default_thread_count());
    EXPECT_EQ(worker_pool(3).thread_count(), 3u);
    EXPECT_EQ(worker_pool(0).thread_count(), worker_pool::default_thread_count());
}

// Many submitters at once, each waiting for its own futures; every task
// runs once, on a pool thread, and its result reaches its own future.
TEST(worker_pool, tasks_from_many_threads_each_run_once_and_return_their_result) {
    worker_pool pool(4);
    constexpr int submitters = 4;
    constexpr int per_submitter = 500;
    std::atomic<int> runs{0};
    std::mutex ids_mut;
    std::set<std::thread::id> ids;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int s = 0; s < submitters; ++s) {
        threads.emplace_back([&, s] {
            std::vector<std::future<int>> futures;
            for (int i = 0; i < per_submitter; ++i) {
                futures.push_back(pool.submit([&, v = s * per_submitter + i] {
                    runs.fetch_add(1);
                    std::lock_guard<std::mutex> lock(ids_mut);
                    ids.insert(std::this_thread::get_id());
                    return v * 2;
                }));
            }
            for (int i = 0; i < per_submitter; ++i) {
                if (futures[i].get() != (s * per_submitter + i) * 2) {
                    wrong.fetch_add(1);
                }
            }
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    EXPECT_EQ(runs.load(), submitters * per_submitter);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(ids.size(), 4u);
    EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(worker_pool, an_exception_reaches_the_future_and_the_pool_keeps_working) {
    worker_pool pool(2);
    auto bad = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    EXPECT_THROW(bad.get(), std::runtime_error);
    EXPECT_EQ(pool.submit([] { return 7; }).get(), 7);
}

// Tasks still queued when the pool goes are run, not dropped.
TEST(worker_pool, destruction_runs_what_is_queued) {
    std::atomic<int> runs{0};
    {
        worker_pool pool(1);
        pool.submit([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
        for (int i = 0; i < 50; ++i) {
            pool.submit([&] { runs.fetch_add(1); });
        }
    }
    EXPECT_EQ(runs.load(), 50);
}

} // namespace
} // namespace tavrin::common
