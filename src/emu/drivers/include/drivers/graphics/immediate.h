#pragma once

// A list run on the thread that submits it, for drivers with nothing to
// queue it for (the fuzzers' and tests' stand-ins for the host's).
//
// Threads: the submitter's.

#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>

#include <utility>

namespace tavrin::drivers {

// Takes the list (it is left empty) and dispatches each command in order,
// freeing what the command owns once it ran.
inline void run_immediately(graphics_driver &driver, command_list &list) {
    command_list taken = std::move(list);
    for (u64 i = 0; i < taken.size_; ++i) {
        driver.dispatch(taken.commands_[i]);
        free_command_payload(taken.commands_[i]);
    }
}

} // namespace tavrin::drivers
