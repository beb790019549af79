/*
 * Keeps a list of timed events against one clock, together with the table of event types that
 * holds their callbacks. A type is registered first, and its number is then used to schedule or
 * unschedule events. The pending events can be taken out as plain values and given back to
 * rewind() along with a time.
 */
#pragma once

#include <common/sync.h>
#include <common/teletimer.h>
#include <common/time.h>
#include <common/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin {

using timed_callback = std::function<void(u64 userdata, s32 cycles_late)>;

enum realtime_level : s32 { realtime_level_low = 0, realtime_level_mid = 1, realtime_level_high = 2 };

realtime_level get_realtime_level_from_string(const char *text);
const char *get_string_of_realtime_level(realtime_level level);

class ntimer {
public:
    // Names its type by number and holds no pointer or callback, so a copied list of events stays
    // meaningful only while the same numbers stand for the same registered types.
    struct event {
        s32 event_type = -1;
        u64 event_time = 0;
        u64 event_user_data = 0;

        // Compares all three fields, so events of one type due at the same time still differ when
        // their user data differs.
        bool operator==(const event &) const = default;
    };

    struct event_type {
        timed_callback callback;
        std::string name;
        bool snapshot = false;
    };

private:
    std::vector<event> events_;
    std::mutex lock_;
    common::event new_event_;
    common::event pause_event_;
    std::unique_ptr<common::teletimer> clock_;
    std::thread timer_thread_;
    std::vector<event_type> event_types_;
    u32 frequency_;
    std::atomic<bool> should_stop_{false};
    // Atomic because is_paused() reads it without taking lock_.
    std::atomic<bool> should_paused_{false};
    bool callback_running_ = false;
    std::condition_variable callback_done_;
    std::thread::id timer_thread_id_;
    common::high_resolution_timer_period_guard hr_guard_;
    std::atomic<realtime_level> level_{realtime_level_mid};

    void loop();
    void stop_thread();
    void sort_events();

public:
    explicit ntimer(u32 frequency);
    ~ntimer();

    ntimer(const ntimer &) = delete;
    ntimer &operator=(const ntimer &) = delete;

    void reset();
    void stop();
    void wipeout();

    void set_realtime_level(realtime_level level);
    realtime_level get_realtime_level() const { return level_.load(); }

    u64 microseconds();
    u64 ticks();
    // Whole megahertz, with the remainder dropped: a frequency_ of 1500000 gives 1, and anything
    // below 1000000 gives 0.
    u32 get_clock_frequency_mhz() const { return frequency_ / 1000000; }
    void set_clock_frequency_mhz(u32 mhz);

    int register_event(const std::string &name, timed_callback callback, bool snapshot = false);
    int get_register_event(const std::string &name);
    void remove_event(int event_type);
    void unregister_all_events();

    // The delay is relative and signed, while schedule_event_at() takes an unsigned point in time;
    // both are in microseconds.
    void schedule_event(s64 delay_us, int event_type, u64 userdata);
    void schedule_event_at(u64 time_us, int event_type, u64 userdata);
    bool unschedule_event(int event_type, u64 userdata);

    // Resuming answers how many microseconds the clock stood still (0 for a
    // pause, or when it was not paused).
    u64 set_paused(bool paused);
    bool is_paused() const { return should_paused_.load(); }

    std::vector<event> snapshot_events();
    void rewind(u64 time_us, const std::vector<event> &saved);

    // One pass over due events: (time to the next one, whether one is pending).
    std::pair<u64, bool> advance();

    // Test access: the clock itself, so a test can freeze it at a reading.
    common::teletimer *clock() { return clock_.get(); }
    std::size_t pending_count();
    // Stays true from the thread's start until it is joined, even if its function has already
    // returned.
    bool timing_thread_running() const { return timer_thread_.joinable(); }
};

} // namespace tavrin
