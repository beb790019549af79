/*
 * Swaps the host's vibrator maker for one whose vibrators append to a log shared with the
 * recorder, and puts the former maker back when the recorder goes.
 */
#include "test_vibrator.h"

#include <utility>

namespace tavrin::drivers::test {

recording_vibrator::recording_vibrator(std::shared_ptr<vibration_log> log)
    : log_(std::move(log)) {}

void recording_vibrator::vibrate(u32 duration, s16 intensity) {
    const std::lock_guard<std::mutex> guard(log_->lock);
    log_->calls.push_back(vibrated(duration, intensity));
}

void recording_vibrator::stop_vibrate() {
    const std::lock_guard<std::mutex> guard(log_->lock);
    log_->calls.push_back(stopped());
}

vibrator_recorder::vibrator_recorder() {
    std::shared_ptr<vibration_log> log = log_;
    // The maker holds its own share of the log, so a vibrator that outlives the recorder still
    // writes to live memory.
    before_ = hwrm::set_vibrator_maker([log]() -> std::unique_ptr<hwrm::vibrator> {
        {
            const std::lock_guard<std::mutex> guard(log->lock);
            ++log->made;
        }
        return std::make_unique<recording_vibrator>(log);
    });
}

vibrator_recorder::~vibrator_recorder() { hwrm::set_vibrator_maker(std::move(before_)); }

std::vector<vibration_call> vibrator_recorder::take() {
    const std::lock_guard<std::mutex> guard(log_->lock);
    // The list is emptied under the same lock that copies in new calls, so a call lands in exactly
    // one take.
    return std::exchange(log_->calls, {});
}

std::size_t vibrator_recorder::made() const {
    const std::lock_guard<std::mutex> guard(log_->lock);
    return log_->made;
}

} // namespace tavrin::drivers::test
