/*
 * Stands in for a host position source: the driver keeps the callback in shared state, and the
 * scoped helper calls it from there.
 */
#include "support/test_location.h"

namespace tavrin::drivers::test {

test_location_driver::~test_location_driver() = default;

void test_location_driver::start(location_fix_callback on_fix) {
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->on_fix = std::move(on_fix);
    ++state_->starts;
}

void test_location_driver::stop() {
    const std::lock_guard<std::mutex> guard(state_->lock);
    state_->on_fix = nullptr;
    ++state_->stops;
}

scoped_test_location::scoped_test_location() {
    // The maker holds its own reference to the state.
    set_location_driver_maker([s = state] { return std::make_unique<test_location_driver>(s); });
}

scoped_test_location::~scoped_test_location() { set_location_driver_maker({}); }

bool scoped_test_location::fix(const location_fix &f) {
    const std::lock_guard<std::mutex> guard(state->lock);
    if (!state->on_fix) {
        return false;
    }
    // Called under the lock, so the callback must not call start or stop.
    state->on_fix(f);
    return true;
}

} // namespace tavrin::drivers::test
