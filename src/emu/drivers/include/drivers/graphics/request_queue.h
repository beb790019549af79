#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tavrin {

// How long a waiter that expects an answer soon looks for it before it
// sleeps: about a thread wake-up's latency on a busy host.
inline constexpr int spin_micros = 20;

// Looks at ready() for up to micros microseconds, giving the core away
// between looks (the thread looked for may be waiting for it on a busy
// machine); true once ready() holds.
template <typename Ready>
bool look_for_a_while(Ready ready, int micros = spin_micros) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (unsigned n = 1; !ready(); ++n) {
        std::this_thread::yield();
        if ((n & 3) == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
    return true;
}

// Bounded FIFO with abort, for many producers and consumers. Once aborted,
// pushes are dropped and pops yield nothing; values still queued are
// destroyed with the queue, so T should free what it owns.
template <typename T>
class request_queue {
    std::deque<T> items;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::mutex items_lock;
    std::atomic<bool> abort_flag{ false };
    // items.size(), for a consumer that looks before it sleeps.
    std::atomic<std::size_t> queued{ 0 };
    int max_pending;

public:
    explicit request_queue(int capacity = 128)
        : max_pending(capacity) {
    }

    request_queue(const request_queue &) = delete;
    request_queue &operator=(const request_queue &) = delete;

    void set_capacity(int capacity) {
        const std::lock_guard<std::mutex> guard(items_lock);
        max_pending = capacity;
        not_full.notify_all();
    }

    // Blocks while the queue is full. False when the value was dropped
    // because the queue is aborted (it is then destroyed here).
    bool push(T value) {
        {
            std::unique_lock<std::mutex> guard(items_lock);
            not_full.wait(guard, [this] {
                return abort_flag.load() || static_cast<int>(items.size()) < max_pending;
            });
            if (abort_flag.load()) {
                return false;
            }
            items.push_back(std::move(value));
            queued.store(items.size(), std::memory_order_release);
        }
        not_empty.notify_one();
        return true;
    }

    // Timeout in microseconds: 0 waits without limit, above 0 waits once at
    // most that long, negative does not wait. look_first: a consumer that
    // expects a push soon (its producer waits for an answer it just gave)
    // looks for it a short while before it sleeps.
    std::optional<T> pop(int timeout = 0, bool look_first = false) {
        if (look_first && timeout >= 0) {
            // Spares the producer's push a wake-up of this consumer.
            look_for_a_while([this] { return queued.load(std::memory_order_acquire) != 0 || abort_flag.load(); },
                timeout > 0 && timeout < spin_micros ? timeout : spin_micros);
        }
        std::unique_lock<std::mutex> guard(items_lock);
        if (timeout == 0) {
            not_empty.wait(guard, [this] {
                return abort_flag.load() || !items.empty();
            });
        } else if (timeout > 0 && items.empty()) {
            not_empty.wait_for(guard, std::chrono::microseconds(timeout));
        }
        if (abort_flag.load() || items.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(items.front()));
        items.pop_front();
        queued.store(items.size(), std::memory_order_release);
        guard.unlock();
        not_full.notify_one();
        return value;
    }

    void abort() {
        {
            const std::lock_guard<std::mutex> guard(items_lock);
            abort_flag = true;
        }
        not_full.notify_all();
        not_empty.notify_all();
    }

    bool aborted() const {
        return abort_flag.load();
    }

    std::size_t size() {
        const std::lock_guard<std::mutex> guard(items_lock);
        return items.size();
    }
};

} // namespace tavrin
