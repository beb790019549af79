/*
 * Makes a vibrator through an installable maker, falling back to the null vibrator when no maker
 * is set or it returns null.
 */
#include <drivers/hwrm/vibration.h>

#include <mutex>
#include <utility>

namespace tavrin::drivers::hwrm {

namespace {

std::mutex maker_lock;
vibrator_maker installed_maker;

} // namespace

std::unique_ptr<vibrator> make_suitable_vibrator() {
    // Held while the maker runs, so the maker must not call back into these functions.
    const std::lock_guard<std::mutex> guard(maker_lock);
    if (installed_maker) {
        if (auto made = installed_maker()) {
            return made;
        }
    }
    return std::make_unique<vibrator_null>();
}

vibrator_maker set_vibrator_maker(vibrator_maker maker) {
    const std::lock_guard<std::mutex> guard(maker_lock);
    return std::exchange(installed_maker, std::move(maker));
}

} // namespace tavrin::drivers::hwrm
