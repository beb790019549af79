/*
 * Keeps room for a single notification request, nof_, beside the changes_ word; a request counts
 * as pending exactly while that slot is not empty.
 */
#pragma once

#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

namespace tavrin::kernel {

class change_notifier : public kernel_obj {
    notify_info nof_{};
    u32 changes_ = 0;

public:
    explicit change_notifier(kernel_system *kern);

    bool logon(address status);
    bool logon_cancel();
    void notify_change_requester();
    bool is_pending() const { return !nof_.empty(); }

    void do_state(common::chunkyseri &seri) override;
    void snapshot_state(state_archive &archive) override;
};

} // namespace tavrin::kernel
