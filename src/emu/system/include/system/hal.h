#pragma once

namespace tavrin {
class system;
}

namespace tavrin::epoc {

// Registers the device's HAL groups with the system at every reset. No group
// is emulated yet, so nothing is added.
void init_hal(system *sys);

} // namespace tavrin::epoc
