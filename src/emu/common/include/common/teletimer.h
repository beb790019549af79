#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavrin::common {

// A pausable microsecond stopwatch with a tick rate.
class teletimer {
public:
    virtual ~teletimer() = default;

    // Runs from a reading of 0 (also when already running).
    virtual void start() = 0;
    // Freezes the reading; nothing when already frozen.
    virtual void stop() = 0;
    // Runs again from the frozen reading and answers the pause's length in
    // microseconds; 0 and nothing done when running.
    virtual std::uint64_t resume() = 0;
    // Only while frozen.
    virtual void set_frozen_microseconds(std::uint64_t us) = 0;
    virtual bool set_target_frequency(std::uint32_t hz) = 0;

    virtual std::uint64_t ticks() = 0;
    virtual std::uint64_t microseconds() = 0;
    virtual std::uint64_t nanoseconds() = 0;
};

// Microseconds of a clock that never goes back.
using teletimer_clock = std::uint64_t (*)();

std::uint64_t monotonic_clock_microseconds();

class basic_teletimer_micro : public teletimer {
    // Bit 63 set: frozen, bits 0-62 the reading. Clear: running, the clock
    // time at which the reading was 0.
    std::atomic<std::int64_t> state_;
    std::int64_t stop_time_ = 0;
    std::atomic<std::uint32_t> frequency_;
    teletimer_clock clock_;

    std::int64_t now() const;

public:
    // Frozen at 0. The clock is for tests; the timer runs on a monotonic
    // clock so that wall-clock changes do not move intervals.
    explicit basic_teletimer_micro(std::uint32_t frequency, teletimer_clock clock = monotonic_clock_microseconds);

    void start() override;
    void stop() override;
    std::uint64_t resume() override;
    void set_frozen_microseconds(std::uint64_t us) override;
    bool set_target_frequency(std::uint32_t hz) override;

    std::uint64_t ticks() override;
    std::uint64_t microseconds() override;
    std::uint64_t nanoseconds() override;
};

std::unique_ptr<teletimer> make_teletimer(std::uint32_t frequency);

} // namespace tavrin::common
