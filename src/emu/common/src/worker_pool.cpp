// Worker threads run `run`; submitters and the destructor take `mut_` for the
// queue and the stop flag.
#include <common/worker_pool.h>

#include <common/thread.h>

namespace tavrin::common {

std::size_t worker_pool::default_thread_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

worker_pool::worker_pool(std::size_t threads) {
    if (threads == 0) {
        threads = default_thread_count();
    }
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { run(); });
    }
}

worker_pool::~worker_pool() {
    {
        std::lock_guard<std::mutex> lock(mut_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread &t : workers_) {
        t.join();
    }
}

void worker_pool::enqueue(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(mut_);
        queue_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void worker_pool::run() {
    set_thread_name("Worker pool");
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock<std::mutex> lock(mut_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

} // namespace tavrin::common
