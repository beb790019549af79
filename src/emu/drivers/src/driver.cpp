/*
 * Waits under mut until a status leaves -100 or the driver aborts, and reads statuses under that
 * lock.
 */
#include <drivers/driver.h>

namespace tavrin::drivers {

void driver::wait_for(int *status) {
    std::unique_lock<std::mutex> guard(mut);
    while (*status == -100) {
        if (aborted()) {
            return;
        }
        cond.wait(guard);
    }
}

int driver::status_now(const int *status) {
    const std::lock_guard<std::mutex> guard(mut);
    return *status;
}

} // namespace tavrin::drivers
