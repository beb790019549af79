#pragma once

#include <kernel/kernel_obj.h>

#include <vector>

namespace tavrin::common {
class chunkyseri;
}

namespace tavrin::kernel {

class codeseg;
class process;

// The guest's handle on a code segment: attaches a DLL to its process and
// looks exports up by ordinal.
class library : public kernel_obj {
    codeseg *codeseg_;
    bool attached_ = false;

public:
    library(kernel_system *kern, codeseg *seg);

    void destroy() override;
    void do_state(common::chunkyseri &) override {}
    void snapshot_state(state_archive &archive) override;
    void snapshot_shape(std::vector<u64> &) override {}

    // The entry points the guest must call with the attach reason; empty
    // when nothing new was attached.
    std::vector<u32> attach(process *pr);
    bool attached(process *pr);
    u32 get_ordinal_address(process *pr, u32 ordinal);

    codeseg *get_codeseg() const { return codeseg_; }
    bool is_attached() const { return attached_; }
};

} // namespace tavrin::kernel
