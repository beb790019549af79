/*
 * Lets a thread wait for system changes through a single request slot, nof_, and a set of held
 * changes, changes_. A logon takes the slot and completes at once if changes are held; otherwise
 * the request waits for a notification or a cancel.
 */
#include <kernel/change_notifier.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>

#include <common/chunkyseri.h>
#include <common/random.h>

namespace tavrin::kernel {

change_notifier::change_notifier(kernel_system *kern)
    : kernel_obj(kern, "changenotifier" + std::to_string(random()), nullptr, access_type::local_access) {
    obj_type = object_type::change_notifier;
    // A new notifier holds every change, so the first logon returns at once.
    changes_ = kern->get_epoc_version() < 13 ? 0x7F : 0x17F;
}

bool change_notifier::logon(address status) {
    // A request whose thread went is no longer pending.
    if (!nof_.empty() && !nof_.requester.resolve()) {
        nof_ = notify_info{};
    }
    if (!nof_.empty()) {
        // One live request at a time: a second logon fails and leaves the first untouched.
        return false;
    }
    nof_ = notify_info{status, kern->crr_thread()};
    nof_.pending();
    if (changes_ != 0) {
        const u32 held = changes_;
        // Emptied before completion so that a set is reported once: 0x7F goes out as the
        // completion code, and the next logon finds 0 and waits.
        changes_ = 0;
        nof_.complete(static_cast<s32>(held));
    }
    return true;
}

bool change_notifier::logon_cancel() {
    if (nof_.empty()) {
        return false;
    }
    return nof_.complete(-3);
}

void change_notifier::notify_change_requester() { nof_.complete(0); }

void change_notifier::do_state(common::chunkyseri &seri) {
    kernel_obj::do_state(seri);
    seri.absorb(nof_.sts);
    seri.absorb(nof_.flags);
    seri.absorb(changes_);
}

void change_notifier::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(nof_, changes_);
}

} // namespace tavrin::kernel
