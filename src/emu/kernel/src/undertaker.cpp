/*
 * Notifies a waiting thread that another thread has died and gives it a handle to the dead one.
 * logon stores a single request with the guest address for the handle, and logon_cancel ends it
 * with -3. When a thread dies, kernel_system::complete_undertakers passes it to each undertaker in
 * the kernel's list, and complete does nothing where no request is stored.
 */
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/undertaker.h>

#include <bridge/guest_copy.h>
#include <common/chunkyseri.h>
#include <common/log.h>
#include <common/random.h>

namespace tavrin::kernel {

undertaker::undertaker(kernel_system *kern)
    : kernel_obj(kern, "Undertaker" + std::to_string(random()), nullptr, access_type::local_access) {
    obj_type = object_type::undertaker;
}

bool undertaker::logon(thread *requester, address status, address handle_address) {
    // One request at a time: a second logon is refused and leaves the stored status and handle
    // address untouched.
    if (!nof_.empty()) {
        return false;
    }
    nof_ = notify_info{status, requester};
    handle_addr_ = handle_address;
    return true;
}

bool undertaker::logon_cancel() {
    if (nof_.empty()) {
        return false;
    }
    nof_.complete(-3);
    return true;
}

void undertaker::complete(thread *dead_thread) {
    if (nof_.empty()) {
        return;
    }
    // A requester that went, or is itself the one that died, gets no handle.
    thread *requester = nof_.requester.resolve();
    if (!requester || requester == dead_thread || requester->state == thread_state::stop) {
        // The request is dropped without completing its status, since there is no live thread left
        // to receive it.
        nof_ = notify_info{};
        return;
    }
    process *pr = nof_.requester.resolve_process();
    // The handle is opened only where it can be written: one the guest
    // cannot learn would stay open in its table.
    if (pr && hle::copy_range(pr, handle_addr_, 4, hle::guest_access::write).mapped()) {
        const u32 handle = kern->open_handle_with_thread(requester, dead_thread, owner_type::thread);
        // On failure the guest's handle word is left as it was; the request still completes below.
        if (handle == invalid_handle) {
            LOG_ERROR(kernel, "Unable to clone new handle to notify undertaker!");
        } else {
            pr->write_u32(handle_addr_, handle);
        }
    } else {
        LOG_WARN(kernel, "Thread handle pointer is invalid (0x{:X})", handle_addr_);
    }
    // Comes after the handle is written, so a requester woken by the status finds the handle in
    // place. The code is -13 whether or not a handle could be delivered.
    nof_.complete(-13);
}

void undertaker::do_state(common::chunkyseri &seri) {
    kernel_obj::do_state(seri);
    seri.absorb(nof_.sts);
    seri.absorb(nof_.flags);
    seri.absorb(handle_addr_);
}

void undertaker::snapshot_state(state_archive &archive) {
    kernel_obj::snapshot_state(archive);
    archive(nof_, handle_addr_);
}

} // namespace tavrin::kernel

namespace tavrin {

void kernel_system::complete_undertakers(kernel::thread *dead) {
    // Nobody is notified while the kernel is being wiped out, when requesters and processes are
    // themselves being torn down.
    if (is_wiping_out() || !dead) {
        return;
    }
    for (auto &obj : list(kernel::object_type::undertaker)) {
        static_cast<kernel::undertaker *>(obj.get())->complete(dead);
    }
}

} // namespace tavrin
