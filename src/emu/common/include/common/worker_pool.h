#pragma once

// A fixed set of worker threads running submitted tasks in submission
// order. Any thread may submit and wait; the queue is guarded by the pool's
// own mutex. Destroying the pool runs what is queued, then joins.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavrin::common {

class worker_pool {
public:
    // One thread per hardware thread, 4 when the host reports none.
    static std::size_t default_thread_count();

    explicit worker_pool(std::size_t threads = default_thread_count());
    ~worker_pool();

    worker_pool(const worker_pool &) = delete;
    worker_pool &operator=(const worker_pool &) = delete;

    std::size_t thread_count() const { return workers_.size(); }

    // The future holds the task's result, or the exception it threw.
    template <typename F>
    std::future<std::invoke_result_t<std::decay_t<F>>> submit(F &&task) {
        using result = std::invoke_result_t<std::decay_t<F>>;
        auto job = std::make_shared<std::packaged_task<result()>>(std::forward<F>(task));
        std::future<result> done = job->get_future();
        enqueue([job] { (*job)(); });
        return done;
    }

private:
    std::mutex mut_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;

    void enqueue(std::function<void()> job);
    void run();
};

} // namespace tavrin::common
