#include <dispatch/dispatcher.h>

namespace tavrin::dispatch {

host_dispatcher::host_dispatcher(kernel_system *kern, ntimer *timing)
    : kern_(kern)
    , timing_(timing) {}

void host_dispatcher::set_graphics_driver(drivers::graphics_driver *driver) { driver_ = driver; }

// It holds no driver objects, media or deferred lists yet.
void host_dispatcher::shutdown(drivers::graphics_driver *) {}

std::shared_ptr<egl_snapshot> host_dispatcher::save_graphics() {
    auto copy = std::make_shared<egl_snapshot>();
    copy->driver = driver_;
    return copy;
}

std::unique_ptr<dispatcher> make_dispatcher(kernel_system *kern, ntimer *timing) {
    return std::make_unique<host_dispatcher>(kern, timing);
}

} // namespace tavrin::dispatch

namespace tavrin::dispatch::libraries {

void register_functions(kernel_system *, dispatcher *) {}

} // namespace tavrin::dispatch::libraries
