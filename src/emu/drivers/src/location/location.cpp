/*
 * Makes the location driver through an installable maker, under a mutex; without a maker the
 * result is null.
 */
#include <drivers/location/location.h>

#include <mutex>

namespace tavrin::drivers {

namespace {
std::mutex maker_lock;
location_driver_maker &maker() {
    static location_driver_maker m;
    return m;
}
} // namespace

std::unique_ptr<location_driver> make_location_driver() {
    // Held while the maker runs, so it must not re-enter.
    const std::lock_guard<std::mutex> guard(maker_lock);
    return maker() ? maker()() : nullptr;
}

void set_location_driver_maker(location_driver_maker m) {
    const std::lock_guard<std::mutex> guard(maker_lock);
    maker() = std::move(m);
}

} // namespace tavrin::drivers
