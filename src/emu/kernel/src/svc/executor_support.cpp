/*
 * Gives executor handlers their way back to the guest and their access to its descriptors.
 * executor_return_handle stores a handle and then ends in executor_complete, as its error paths
 * do, so a handler must not complete the request again after calling it. The readers only report
 * failure and leave the completion to the handler.
 */
#include <kernel/svc/call_support.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/svc/executor.h>
#include <kernel/thread.h>

#include <bridge/guest_copy.h>
#include <common/cvt.h>
#include <system/epoc/des.h>

namespace tavrin::epoc {

int executor_complete(kernel_system *kern, request_status *status, kernel::thread *caller, int code) {
    (void)kern;
    if (caller) {
        kernel::notify_info info;
        info.sts = status ? status->guest : 0;
        info.requester = caller;
        // With a status address the code is delivered through the notification. Without one the
        // thread is only signalled once, so that its wait still ends, and the code survives just
        // as the return value.
        if (info.sts != 0) {
            info.complete(code);
        } else {
            caller->signal_request(1);
        }
    }
    return code;
}

int executor_return_handle(kernel_system *kern, request_status *status, kernel::thread *caller,
                           address desc_address, u32 handle) {
    kernel::process *pr = caller ? caller->owning_process() : nullptr;
    if (!pr || desc_address == 0) {
        return executor_complete(kern, status, caller, error::argument);
    }
    // The data address comes from the descriptor's kind; the word is written
    // through the bounded copy.
    const auto header = detail::read_header(pr, desc_address);
    // The data address is held in a wider type, so it is checked before the cast, which would
    // otherwise cut it down to some other guest address.
    if (!header || header->chars > 0xFFFFFFFFull ||
        !hle::write_guest_value<u32>(pr, static_cast<address>(header->chars), handle)) {
        return executor_complete(kern, status, caller, error::argument);
    }
    return executor_complete(kern, status, caller, 0);
}

std::optional<std::string> executor_name(kernel::thread *caller, address desc_address) {
    kernel::process *pr = caller ? caller->owning_process() : nullptr;
    if (!pr || desc_address == 0) {
        return std::nullopt;
    }
    // A header that reads but whose characters run into unmapped memory is
    // no name either, rather than an empty one.
    const auto text = svc::read_des<char16_t>(pr, desc_address);
    if (!text) {
        return std::nullopt;
    }
    return common::ucs2_to_utf8(*text);
}

bool executor_read_data(kernel::thread *caller, address desc_address, void *out, std::size_t size) {
    kernel::process *pr = caller ? caller->owning_process() : nullptr;
    const auto header = detail::read_header(pr, desc_address);
    // The end is compared, not the start: data may finish exactly at guest_address_end but not run
    // past it.
    if (!header || header->chars + size > detail::guest_address_end) {
        return false;
    }
    return hle::read_guest(pr, static_cast<address>(header->chars), out, size);
}

} // namespace tavrin::epoc
