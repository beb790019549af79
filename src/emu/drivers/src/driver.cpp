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

} // namespace tavrin::drivers
