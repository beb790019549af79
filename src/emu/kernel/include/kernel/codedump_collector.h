#pragma once

namespace tavrin::kernel {
// Keeps code that no process uses any more, so a program started again reuses it.
class codedump_collector {
public:
    // Drops both lists without touching their items (they went with a wipe-out).
    void forget_all() {}
};
} // namespace tavrin::kernel
