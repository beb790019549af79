#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tavrin::common {

// Guest time counts microseconds since the start of year 0 (UTC).
constexpr std::uint64_t microsecs_epoch_to_0ad = 62'168'256'000'000'000ULL;
constexpr std::uint64_t microsecs_win32_1601_epoch_to_0ad = 50'523'782'400'000'000ULL;

// Absolute times: these read the host's wall clock.
std::uint64_t get_current_utc_time_in_microseconds_since_epoch();
std::uint64_t get_current_utc_time_in_microseconds_since_0ad();
std::uint64_t get_current_utc_time_in_nanoseconds_since_epoch();
// The wall clock as of the kernel's last tick (a few milliseconds behind at
// most): for ages of a second or more asked very often, at a fraction of the
// cost of a full reading.
std::uint64_t get_coarse_utc_time_in_microseconds_since_epoch();

// Takes whole seconds since 1970 (a host file's modification time).
std::uint64_t convert_microsecs_epoch_to_0ad(std::uint64_t seconds);

// Takes a Windows file time: 100-nanosecond units since 1601.
std::uint64_t convert_microsecs_win32_1601_epoch_to_0ad(std::uint64_t file_time);

// Local offset from UTC in seconds, east positive; 0 when unknown.
int get_current_utc_offset();

// (UTC offset in seconds, daylight saving in force) of the host's local
// zone at that instant; (0, false) when unknown.
std::pair<std::int32_t, bool> get_local_time_zone_info(std::int64_t unix_seconds);

// TZ when usable, else the system zone's name, else the local abbreviation,
// else "UTC".
std::string get_current_time_zone_name();

// Marks where a host with a coarse system timer would ask for a finer period;
// this host needs nothing.
class high_resolution_timer_period_guard {
    bool toggled_ = false;

public:
    high_resolution_timer_period_guard() = default;
    ~high_resolution_timer_period_guard() = default;

    void toogle() {
        toggled_ = !toggled_;
    }
    // On or off, whichever it is now.
    void set(bool on) {
        if (toggled_ != on) {
            toogle();
        }
    }
    bool active() const { return toggled_; }
};

} // namespace tavrin::common
