#include <services/window/window.h>

#include <system/system.h>

namespace tavrin {

// Apart from the rest, so that a server given its driver some other way
// needs nothing of the system object.
window_server::window_server(kernel_system *kern, system *sys)
    : window_server(kern, sys, [sys]() -> drivers::graphics_driver * {
          return sys ? sys->get_graphics_driver() : nullptr;
      }) {}

} // namespace tavrin
