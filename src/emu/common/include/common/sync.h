#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace tavrin::common {

// Counting semaphore. A negative count is the number of waiting threads, a
// positive one the permits a wait takes without blocking.
class semaphore {
    std::mutex lock_;
    std::condition_variable cond_;
    std::atomic<int> count_;
    // Wake-ups granted by notify and not yet taken; a waiter leaves only
    // with one of these (or a permit), never on a spurious wake-up.
    int wakeups_ = 0;

public:
    explicit semaphore(int initial_count);

    semaphore(const semaphore &) = delete;
    semaphore &operator=(const semaphore &) = delete;

    // Adds n permits, waking one waiter for each; n <= 0 does nothing.
    void notify(int n = 1);

    // Takes a permit. A timeout of 0 waits forever; one of 2^63 or more only
    // takes a permit that is already there. Returns true when it timed out,
    // in which case the count is as before the call.
    bool wait(std::uint64_t timeout_us = 0);
};

// Auto-reset event: a set releases one wait and is consumed by it.
class event_impl {
    bool flag_ = false;
    std::condition_variable cond_;
    std::mutex lock_;

public:
    void set();
    void wait();
    // True when the event was set within the duration (and is now consumed);
    // a duration of 0 only tests and consumes.
    bool wait_for(std::uint64_t duration_us);
    void reset();
};

class event {
    std::unique_ptr<event_impl> impl_;

public:
    event();
    ~event();

    event(const event &) = delete;
    event &operator=(const event &) = delete;

    void set();
    void wait();
    bool wait_for(std::uint64_t duration_us);
    void reset();
};

// Sequentially consistent compare-and-swap; note the new value comes before
// the expected one. True when the store happened. Instantiated for unsigned
// 8-, 16-, 32- and 64-bit words.
template <typename T>
bool atomic_compare_and_swap(volatile T *target, T new_value, T expected);

extern template bool atomic_compare_and_swap<std::uint8_t>(volatile std::uint8_t *, std::uint8_t, std::uint8_t);
extern template bool atomic_compare_and_swap<std::uint16_t>(volatile std::uint16_t *, std::uint16_t, std::uint16_t);
extern template bool atomic_compare_and_swap<std::uint32_t>(volatile std::uint32_t *, std::uint32_t, std::uint32_t);
extern template bool atomic_compare_and_swap<std::uint64_t>(volatile std::uint64_t *, std::uint64_t, std::uint64_t);

// Guest memory is shared with host threads that complete requests while guest
// code runs: a naturally aligned word moves whole, as on the phone, and the
// two sides never race. False when the word is not aligned, for a byte copy.
template <typename T> inline bool load_shared_word(const void *from, T &value) {
    if (reinterpret_cast<std::uintptr_t>(from) % sizeof(T) != 0) {
        return false;
    }
    value = __atomic_load_n(static_cast<const T *>(from), __ATOMIC_RELAXED);
    return true;
}

template <typename T> inline bool store_shared_word(void *to, T value) {
    if (reinterpret_cast<std::uintptr_t>(to) % sizeof(T) != 0) {
        return false;
    }
    __atomic_store_n(static_cast<T *>(to), value, __ATOMIC_RELAXED);
    return true;
}

} // namespace tavrin::common
