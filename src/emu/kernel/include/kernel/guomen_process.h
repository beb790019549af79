#pragma once

#include <kernel/process.h>

#include <string>
#include <utility>

namespace tavrin::kernel {

// A process that stands for a program run by the host: the guest can log on
// to it and rendezvous with it, but its primary thread never runs guest code.
class guomen_process : public process {
    bool has_run_ = false;

    bool run_once();

public:
    guomen_process(kernel_system *kern, memory_system *mem, const std::u16string &command_line);

    void snapshot_state(state_archive &archive) override;
    bool handle_rendezvous_request(notify_info &request) override;
    bool run() override;

    bool has_run() const { return has_run_; }
};

} // namespace tavrin::kernel
