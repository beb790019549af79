#include <kernel/ntimer.h>

#include <common/thread.h>

#include <algorithm>
#include <cctype>

namespace tavrin {

realtime_level get_realtime_level_from_string(const char *text) {
    std::string s = text ? text : "";
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "high") {
        return realtime_level_high;
    }
    if (s == "low") {
        return realtime_level_low;
    }
    return realtime_level_mid;
}

const char *get_string_of_realtime_level(realtime_level level) {
    switch (level) {
    case realtime_level_low:
        return "low";
    case realtime_level_mid:
        return "mid";
    case realtime_level_high:
        return "high";
    }
    return nullptr;
}

ntimer::ntimer(u32 frequency) : clock_(common::make_teletimer(frequency)), frequency_(frequency) {
    hr_guard_.set(true);
}

ntimer::~ntimer() {
    stop_thread();
    const std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    event_types_.clear();
}

void ntimer::stop_thread() {
    if (!timer_thread_.joinable()) {
        return;
    }
    should_stop_ = true;
    should_paused_ = false;
    new_event_.set();
    pause_event_.set();
    timer_thread_.join();
}

void ntimer::reset() {
    stop_thread();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        events_.clear();
        clock_->stop();
        clock_->start();
    }
    should_stop_ = false;
    new_event_.reset();
    pause_event_.reset();
    timer_thread_ = std::thread([this] { loop(); });
}

void ntimer::stop() {
    stop_thread();
    const std::lock_guard<std::mutex> guard(lock_);
    events_.clear();
    clock_->stop();
}

void ntimer::wipeout() { stop(); }

void ntimer::set_realtime_level(realtime_level level) {
    const std::lock_guard<std::mutex> guard(lock_);
    level_ = level;
    hr_guard_.set(level != realtime_level_low);
}

u64 ntimer::microseconds() { return clock_->microseconds(); }

u64 ntimer::ticks() { return static_cast<u64>((static_cast<unsigned __int128>(microseconds()) * frequency_) / 1000000); }

void ntimer::set_clock_frequency_mhz(u32 mhz) {
    if (clock_->set_target_frequency(mhz * 1000000)) {
        frequency_ = mhz * 1000000;
    }
}

int ntimer::register_event(const std::string &name, timed_callback callback, bool snapshot) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < event_types_.size(); ++i) {
        if (!event_types_[i].callback) {
            event_types_[i] = event_type{std::move(callback), name, snapshot};
            return static_cast<int>(i);
        }
    }
    event_types_.push_back(event_type{std::move(callback), name, snapshot});
    return static_cast<int>(event_types_.size() - 1);
}

int ntimer::get_register_event(const std::string &name) {
    const std::lock_guard<std::mutex> guard(lock_);
    for (std::size_t i = 0; i < event_types_.size(); ++i) {
        if (event_types_[i].callback && event_types_[i].name == name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void ntimer::remove_event(int type) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (type < 0 || static_cast<std::size_t>(type) >= event_types_.size()) {
        return;
    }
    event_types_[type].callback = nullptr;
    std::erase_if(events_, [type](const event &e) { return e.event_type == type; });
}

void ntimer::unregister_all_events() {
    const std::lock_guard<std::mutex> guard(lock_);
    event_types_.clear();
}

void ntimer::sort_events() {
    std::stable_sort(events_.begin(), events_.end(),
                     [](const event &a, const event &b) { return a.event_time > b.event_time; });
}

void ntimer::schedule_event(s64 delay_us, int type, u64 userdata) {
    const s64 now = static_cast<s64>(microseconds());
    schedule_event_at(static_cast<u64>(std::max<s64>(0, now + delay_us)), type, userdata);
}

void ntimer::schedule_event_at(u64 time_us, int type, u64 userdata) {
    const std::lock_guard<std::mutex> guard(lock_);
    const bool wake = events_.empty() || time_us < events_.back().event_time;
    events_.push_back(event{type, time_us, userdata});
    sort_events();
    if (wake) {
        new_event_.set();
    }
}

bool ntimer::unschedule_event(int type, u64 userdata) {
    const std::lock_guard<std::mutex> guard(lock_);
    auto it = std::find_if(events_.begin(), events_.end(), [&](const event &e) {
        return e.event_type == type && e.event_user_data == userdata;
    });
    if (it == events_.end()) {
        return false;
    }
    events_.erase(it);
    return true;
}

u64 ntimer::set_paused(bool paused) {
    if (paused) {
        std::unique_lock<std::mutex> guard(lock_);
        should_paused_ = true;
        clock_->stop();
        if (std::this_thread::get_id() != timer_thread_id_) {
            callback_done_.wait(guard, [this] { return !callback_running_; });
        }
        return 0;
    }
    u64 stopped_us = 0;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (!should_paused_) {
            return 0;
        }
        stopped_us = clock_->resume();
        should_paused_ = false;
    }
    new_event_.set();
    pause_event_.set();
    return stopped_us;
}

std::vector<ntimer::event> ntimer::snapshot_events() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::vector<event> out;
    for (const auto &e : events_) {
        if (e.event_type >= 0 && static_cast<std::size_t>(e.event_type) < event_types_.size() &&
            event_types_[e.event_type].snapshot) {
            out.push_back(e);
        }
    }
    return out;
}

void ntimer::rewind(u64 time_us, const std::vector<event> &saved) {
    const std::lock_guard<std::mutex> guard(lock_);
    const u64 now = clock_->microseconds();
    std::erase_if(events_, [this](const event &e) {
        return e.event_type >= 0 && static_cast<std::size_t>(e.event_type) < event_types_.size() &&
               event_types_[e.event_type].snapshot;
    });
    for (auto &e : events_) {
        e.event_time = e.event_time < now ? time_us : time_us + (e.event_time - now);
    }
    events_.insert(events_.end(), saved.begin(), saved.end());
    sort_events();
    clock_->set_frozen_microseconds(time_us);
}

std::size_t ntimer::pending_count() {
    const std::lock_guard<std::mutex> guard(lock_);
    return events_.size();
}

std::pair<u64, bool> ntimer::advance() {
    std::unique_lock<std::mutex> guard(lock_);
    const u64 now = clock_->microseconds();
    while (!should_paused_ && !events_.empty() && events_.back().event_time <= now) {
        const event evt = events_.back();
        events_.pop_back();
        timed_callback cb;
        if (evt.event_type >= 0 && static_cast<std::size_t>(evt.event_type) < event_types_.size()) {
            cb = event_types_[evt.event_type].callback;
        }
        callback_running_ = true;
        guard.unlock();
        if (cb) {
            cb(evt.event_user_data, static_cast<s32>(now - evt.event_time));
        }
        guard.lock();
        callback_running_ = false;
        callback_done_.notify_all();
    }
    if (!should_paused_ && !events_.empty()) {
        const u64 due = events_.back().event_time;
        return {due > now ? due - now : 0, true};
    }
    return {0, false};
}

void ntimer::loop() {
    common::set_thread_name("Timing thread");
    common::set_thread_priority(common::thread_priority::very_high);
    {
        const std::lock_guard<std::mutex> guard(lock_);
        timer_thread_id_ = std::this_thread::get_id();
    }
    while (!should_stop_) {
        while (!should_stop_ && !should_paused_) {
            const auto [wait_us, pending] = advance();
            if (!pending) {
                new_event_.wait();
            } else if (wait_us > 32) {
                // At every level, "high" included, the thread wakes for the
                // earliest due event.
                new_event_.wait_for(wait_us);
            }
        }
        if (should_paused_ && !should_stop_) {
            pause_event_.wait();
        }
    }
}

} // namespace tavrin
