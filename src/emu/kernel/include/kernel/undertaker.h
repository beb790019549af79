/*
 * Declares a kernel object with room for one notification request and one handle address.
 */
#pragma once

#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

namespace tavrin::kernel {

class undertaker : public kernel_obj {
    notify_info nof_{};
    address handle_addr_ = 0;

public:
    explicit undertaker(kernel_system *kern);

    bool logon(thread *requester, address status, address handle_address);
    bool logon_cancel();
    void complete(thread *dead_thread);
    // Read from nof_ itself instead of a separate flag, so the two cannot disagree.
    bool is_pending() const { return !nof_.empty(); }

    void do_state(common::chunkyseri &seri) override;
    void snapshot_state(state_archive &archive) override;
};

} // namespace tavrin::kernel
