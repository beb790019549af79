#pragma once

// The power state properties, defined when the server is made.
//
// Threads: the OS thread, under the kernel lock.

#include <common/types.h>

namespace tavrin {
class kernel_system;
}

namespace tavrin::epoc::hwrm::power {

constexpr u32 state_category = 0x10205041;

class resource_data {
public:
    explicit resource_data(kernel_system *kern);
};

} // namespace tavrin::epoc::hwrm::power
