#include <common/bits.h>
#include <common/teletimer.h>

#include <chrono>

namespace tavrin::common {

namespace {

constexpr std::int64_t frozen_bit = std::int64_t(1ULL << 63);
constexpr std::int64_t reading_mask = ~frozen_bit;

// Added to the clock so that "now - reading" stays positive (a running
// state) for any reading the timer is set to short of 2^62 microseconds,
// even on a clock that starts near 0 at boot.
constexpr std::int64_t clock_base = std::int64_t(1) << 62;

} // namespace

std::uint64_t monotonic_clock_microseconds() {
    const auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

basic_teletimer_micro::basic_teletimer_micro(std::uint32_t frequency, teletimer_clock clock)
    : state_(frozen_bit)
    , frequency_(frequency)
    , clock_(clock ? clock : monotonic_clock_microseconds) {
}

std::int64_t basic_teletimer_micro::now() const {
    return static_cast<std::int64_t>(clock_() & static_cast<std::uint64_t>(clock_base - 1)) + clock_base;
}

void basic_teletimer_micro::start() {
    state_.store(now(), std::memory_order_release);
}

void basic_teletimer_micro::stop() {
    const std::int64_t state = state_.load(std::memory_order_acquire);
    if (state & frozen_bit) {
        return;
    }
    const std::int64_t current = now();
    stop_time_ = current;
    const std::int64_t elapsed = current > state ? current - state : 0;
    state_.store((elapsed & reading_mask) | frozen_bit, std::memory_order_release);
}

std::uint64_t basic_teletimer_micro::resume() {
    const std::int64_t state = state_.load(std::memory_order_acquire);
    if (!(state & frozen_bit)) {
        return 0;
    }
    const std::int64_t reading = state & reading_mask;
    const std::int64_t current = now();
    // A reading beyond the clock cannot be kept; the timer then runs from
    // the clock's own count rather than looking frozen.
    state_.store(current > reading ? current - reading : 0, std::memory_order_release);
    return current >= stop_time_ ? static_cast<std::uint64_t>(current - stop_time_) : 0;
}

void basic_teletimer_micro::set_frozen_microseconds(std::uint64_t us) {
    const std::int64_t state = state_.load(std::memory_order_acquire);
    if (!(state & frozen_bit)) {
        return;
    }
    state_.store((static_cast<std::int64_t>(us) & reading_mask) | frozen_bit, std::memory_order_release);
}

bool basic_teletimer_micro::set_target_frequency(std::uint32_t hz) {
    frequency_.store(hz, std::memory_order_relaxed);
    return true;
}

std::uint64_t basic_teletimer_micro::microseconds() {
    const std::int64_t state = state_.load(std::memory_order_acquire);
    if (state & frozen_bit) {
        return static_cast<std::uint64_t>(state & reading_mask);
    }
    const std::int64_t current = now();
    return current > state ? static_cast<std::uint64_t>(current - state) : 0;
}

std::uint64_t basic_teletimer_micro::ticks() {
    return multiply_and_divide_qwords(microseconds(), frequency_.load(std::memory_order_relaxed), 1'000'000);
}

std::uint64_t basic_teletimer_micro::nanoseconds() {
    return microseconds() * 1000;
}

std::unique_ptr<teletimer> make_teletimer(std::uint32_t frequency) {
    return std::make_unique<basic_teletimer_micro>(frequency);
}

} // namespace tavrin::common
