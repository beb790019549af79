#pragma once

#include <common/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::kernel {

class process;

// What the executive calls ask of the system core and the HLE dispatcher.
// The system installs them when it builds the kernel; a missing one answers
// as "not supported" at the call.
//
// Guest buffers are handed over as guest addresses in the calling process
// (0 when the guest's address is not mapped), never as host pointers: the
// services reach them through the bounded guest copy.
struct neighbour_services {
    // HAL function of a group (low 16 bits of the word, device in the high
    // 16) with the guest's two argument addresses.
    std::function<int(u32 group_device, u32 function, kernel::process *pr, address a1, address a2)> do_hal;
    // One HAL attribute answered into the guest buffer or descriptor at out.
    std::function<int(u32 attribute, kernel::process *pr, address out)> do_hal_by_data_num;
    // The dispatch function registered for a number; it reads its own
    // arguments from the guest's registers and stack.
    std::function<void(u32 number)> dispatcher_do_resolve;
    // A raw event, as a copy of the bytes of the guest's record.
    std::function<void(const u8 *event, std::size_t size)> dispatcher_do_event_add;
    // What the system's table of panic descriptions says of a panic; none
    // when it says nothing.
    std::function<std::optional<std::string>(const std::string &category, int reason)> panic_description;
    // Logs the queue of the guest active scheduler at the address, read
    // through the process.
    std::function<void(kernel::process *pr, address scheduler)> dump_active_scheduler;
};

} // namespace tavrin::kernel
