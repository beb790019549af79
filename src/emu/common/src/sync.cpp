#include <common/sync.h>

#include <chrono>

namespace tavrin::common {

namespace {

using clock_type = std::chrono::steady_clock;

// The deadline of a wait starting at `from`, or nothing when the timeout is
// too long for the clock to hold (such a wait runs until woken).
bool deadline_after(clock_type::time_point from, std::uint64_t timeout_us, clock_type::time_point &deadline) {
    const auto room = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::time_point::max() - from);
    if (timeout_us >= static_cast<std::uint64_t>(room.count())) {
        return false;
    }
    deadline = from + std::chrono::microseconds(static_cast<std::int64_t>(timeout_us));
    return true;
}

} // namespace

semaphore::semaphore(int initial_count)
    : count_(initial_count) {
}

void semaphore::notify(int n) {
    if (n <= 0) {
        return;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    for (int i = 0; i < n; i++) {
        if (count_.fetch_add(1) + 1 <= 0) {
            wakeups_++;
            cond_.notify_one();
        }
    }
}

bool semaphore::wait(std::uint64_t timeout_us) {
    const auto start = clock_type::now();
    std::unique_lock<std::mutex> guard(lock_);

    if (count_.fetch_sub(1) - 1 >= 0) {
        return false;
    }

    const auto woken = [this] { return wakeups_ > 0; };

    if (timeout_us >= (std::uint64_t{1} << 63)) {
        count_.fetch_add(1);
        return true;
    }

    clock_type::time_point deadline;
    if (timeout_us == 0 || !deadline_after(start, timeout_us, deadline)) {
        cond_.wait(guard, woken);
        wakeups_--;
        return false;
    }

    if (cond_.wait_until(guard, deadline, woken)) {
        wakeups_--;
        return false;
    }

    // Timed out with no wake-up meant for anyone: withdraw, so that a notify
    // arriving later stays in the count for the next wait.
    count_.fetch_add(1);
    return true;
}

void event_impl::set() {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!flag_) {
        flag_ = true;
        cond_.notify_one();
    }
}

void event_impl::wait() {
    std::unique_lock<std::mutex> guard(lock_);
    cond_.wait(guard, [this] { return flag_; });
    flag_ = false;
}

bool event_impl::wait_for(std::uint64_t duration_us) {
    const auto start = clock_type::now();
    std::unique_lock<std::mutex> guard(lock_);

    if (duration_us != 0) {
        const auto is_set = [this] { return flag_; };
        clock_type::time_point deadline;
        if (deadline_after(start, duration_us, deadline)) {
            cond_.wait_until(guard, deadline, is_set);
        } else {
            cond_.wait(guard, is_set);
        }
    }

    if (flag_) {
        flag_ = false;
        return true;
    }
    return false;
}

void event_impl::reset() {
    const std::lock_guard<std::mutex> guard(lock_);
    flag_ = false;
}

event::event()
    : impl_(std::make_unique<event_impl>()) {
}

event::~event() = default;

void event::set() {
    impl_->set();
}

void event::wait() {
    impl_->wait();
}

bool event::wait_for(std::uint64_t duration_us) {
    return impl_->wait_for(duration_us);
}

void event::reset() {
    impl_->reset();
}

template <typename T>
bool atomic_compare_and_swap(volatile T *target, T new_value, T expected) {
    return __atomic_compare_exchange_n(target, &expected, new_value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

template bool atomic_compare_and_swap<std::uint8_t>(volatile std::uint8_t *, std::uint8_t, std::uint8_t);
template bool atomic_compare_and_swap<std::uint16_t>(volatile std::uint16_t *, std::uint16_t, std::uint16_t);
template bool atomic_compare_and_swap<std::uint32_t>(volatile std::uint32_t *, std::uint32_t, std::uint32_t);
template bool atomic_compare_and_swap<std::uint64_t>(volatile std::uint64_t *, std::uint64_t, std::uint64_t);

} // namespace tavrin::common
