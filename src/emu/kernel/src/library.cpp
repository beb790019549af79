#include <kernel/codeseg.h>
#include <kernel/kernel.h>
#include <kernel/library.h>
#include <kernel/process.h>

#include <common/log.h>

namespace tavrin::kernel {

library::library(kernel_system *kern, codeseg *seg)
    : kernel_obj(kern, seg ? seg->name() : std::string("library"), nullptr, access_type::local_access),
      codeseg_(seg) {
    obj_type = object_type::library;
    if (codeseg_) {
        codeseg_->increase_access_count();
    }
}

std::vector<u32> library::attach(process *pr) {
    std::vector<u32> list;
    if (attached_ || !codeseg_) {
        return list;
    }
    const codeseg_state before = codeseg_->state_with(pr);
    codeseg_->attach(pr, false);
    attached_ = true;
    if (before == codeseg_state::none) {
        codeseg_->unmark();
        codeseg_->queries_call_list(pr, list, true, true);
        codeseg_->unmark();
    }
    return list;
}

bool library::attached(process *pr) { return codeseg_ && codeseg_->attached_report(pr); }

u32 library::get_ordinal_address(process *pr, u32 ordinal) {
    if (!codeseg_) {
        return 0;
    }
    if (codeseg_->state_with(pr) != codeseg_state::attach_reported) {
        if (!kern->is_first_generation()) {
            LOG_WARN(kernel, "Weird behaviour: trying to lookup when codeseg is not attached on ZUV2!");
        }
        codeseg_->attach(pr, false);
        codeseg_->unmark();
        codeseg_->attached_report(pr);
    }
    return codeseg_->lookup(pr, ordinal);
}

void library::destroy() {
    if (codeseg_) {
        codeseg *seg = codeseg_;
        codeseg_ = nullptr;
        if (attached_) {
            seg->deref(kern->crr_thread());
            seg->unmark();
        }
        seg->decrease_access_count();
    }
    kernel_obj::destroy();
}

void library::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(attached_);
}

} // namespace tavrin::kernel
