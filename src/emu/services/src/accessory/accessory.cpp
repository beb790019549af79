// The accessory server of a phone without accessories.
//
// Threads: the OS thread, under the kernel lock.
#include <services/accessory/accessory.h>

#include <common/epocver.h>
#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>

#include <utility>
#include <vector>

namespace tavrin::service {

namespace {

// A notification already waiting is answered, not dropped: the new request
// is refused, so no client waits on a request that nobody holds.
void keep_notification(ipc_context *ctx, kernel::notify_info &slot) {
    // An empty slot is the only state in which a new request is taken, so both the cancel
    // functions and the session's close path put an empty notify_info back after answering.
    if (!slot.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // On this path ctx is left uncompleted on purpose. The client's answer comes later through the
    // slot, which keeps the status address and the thread needed to deliver it.
    slot = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

// Two requests are answered here: the held one with cancelled, then the cancel call itself with 0.
// Emptying the slot in between lets keep_notification accept the next request instead of refusing
// it as in use.
void cancel_notification(ipc_context *ctx, kernel::notify_info &slot) {
    slot.complete(epoc::error::cancelled);
    slot = kernel::notify_info();
    ctx->complete(0);
}

} // namespace

accessory_server::accessory_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "!AccServer") {}

void accessory_server::connect(ipc_context &ctx) { connect_typical_session<accessory_session>(*this, ctx); }

accessory_session::accessory_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {}

// Function numbers changed meaning at epoc94. The session asks this on each call, while a single
// connection subsession is handed the answer once, when it is created.
bool accessory_session::newer_numbering() const {
    return server->get_kernel()->get_epoc_version() >= static_cast<int>(epocver::epoc94);
}

// Handles count from 1: snapshot_state reaches slot i as handle i + 1. A free or unknown handle
// gives null, which callers must test for.
accessory_subsession *accessory_session::subsession(u32 handle) {
    auto *slot = subsessions_.get(handle);
    return slot ? slot->get() : nullptr;
}

// The subsession goes into the table first, because its handle exists only from then on. The
// handle is written to argument 3 before the request completes, so a client that sees 0 can
// already read it.
void accessory_session::create_subsession(ipc_context *ctx, std::unique_ptr<accessory_subsession> sub) {
    const u32 handle = static_cast<u32>(subsessions_.add(sub));
    int error = 0;
    if (!ctx->write_data_to_descriptor_argument<u32>(3, handle, &error)) {
        // A client that cannot learn the handle could never close it.
        subsessions_.remove(handle);
        ctx->complete(error);
        return;
    }
    ctx->complete(0);
}

// Functions that open a subsession are matched first; whatever is left is routed by the handle in
// argument 3. The subsession then completes the request itself, so nothing is completed here after
// its fetch.
void accessory_session::fetch(ipc_context *ctx) {
    const int function = ctx->msg->function;
    const bool newer = newer_numbering();
    if (function == 0) {
        create_subsession(ctx, std::make_unique<accessory_mode_subsession>());
        return;
    }
    // The same number can mean different things: 7 opens a connection under the older numbering
    // but asks for the status under the newer one, and 9 is the other way round. The numbering
    // therefore has to be settled before the function is compared.
    if (newer ? (function == 23 || function == 9) : function == 7) {
        create_subsession(ctx, std::make_unique<accessory_single_connection_subsession>(newer));
        return;
    }
    const u32 handle = ctx->get_argument_value<u32>(3).value_or(0);
    accessory_subsession *sub = subsession(handle);
    if (!sub) {
        LOG_ERROR(service_accessory, "Unimplemented opcode for accessory session 0x{:X}", function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    // True means that the subsession has handled and answered its close function. The slot is
    // removed last, since sub and kept point into the object that the removal destroys.
    if (sub->fetch(ctx)) {
        // Its kept notifications go with it, answered: nobody else holds them.
        for (std::size_t r = 0; r < sub->request_count(); ++r) {
            kernel::notify_info &kept = sub->request(r);
            if (!kept.empty()) {
                kept.complete(epoc::error::cancelled);
                kept = kernel::notify_info();
            }
        }
        subsessions_.remove(handle);
    }
}

// Saving and loading run through the same archive calls, so their order and number must match.
// Loading restores notifications into subsessions that already exist and creates none. The records
// are read to the end before any is applied, so a slot that does not match cannot shift the
// reading of later ones.
void accessory_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    u32 count = static_cast<u32>(subsessions_.size());
    archive(count);
    // Per slot: its kind (0 free) and its notifications, as saved.
    std::vector<std::pair<u8, std::vector<kernel::notify_info>>> saved;
    for (u32 i = 0; i < count; ++i) {
        // While loading, the live table is ignored here: the kind just read decides how many
        // notifications follow.
        accessory_subsession *sub = archive.is_loading() ? nullptr : subsession(i + 1);
        u8 kind = sub ? sub->kind() : 0;
        archive(kind);
        std::vector<kernel::notify_info> requests;
        // These numbers must agree with request_count() of each kind, because the restoring loop
        // indexes the saved list up to that count.
        const std::size_t n = kind == 2 ? 2 : kind == 1 ? 1 : 0;
        for (std::size_t r = 0; r < n; ++r) {
            kernel::notify_info info = sub ? sub->request(r) : kernel::notify_info();
            archive(info);
            requests.push_back(info);
        }
        saved.emplace_back(kind, std::move(requests));
    }
    if (!archive.is_loading()) {
        return;
    }
    for (std::size_t i = 0; i < subsessions_.size(); ++i) {
        accessory_subsession *sub = subsession(static_cast<u32>(i + 1));
        if (!sub) {
            continue;
        }
        // A live slot past the saved count, or of another kind than the saved one, has its
        // notifications emptied.
        const bool same = i < saved.size() && saved[i].first == sub->kind();
        for (std::size_t r = 0; r < sub->request_count(); ++r) {
            sub->request(r) = same ? saved[i].second[r] : kernel::notify_info();
        }
    }
}

void accessory_single_connection_subsession::get_accessory_connection_status(ipc_context *ctx) {
    LOG_TRACE(service_accessory, "GetAccessoryConnectionStatus stubbed to all not available");
    const epoc::acc::generic_id_array status{};
    int error = 0;
    // The zeroed status goes to argument 0. If it cannot be written, the client gets the write
    // error instead of a success with no data behind it.
    if (!ctx->write_data_to_descriptor_argument(0, status, &error)) {
        ctx->complete(error);
        return;
    }
    ctx->complete(0);
}

bool accessory_single_connection_subsession::fetch(ipc_context *ctx) {
    return newer_ ? fetch_newer(ctx) : fetch_older(ctx);
}

bool accessory_single_connection_subsession::fetch_newer(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 7:
    case 25:
        get_accessory_connection_status(ctx);
        return false;
    case 8:
        ctx->complete(0);
        return false;
    case 24:
        // Returning true after completing makes the session cancel the kept notifications and
        // remove this subsession.
        ctx->complete(0);
        return true;
    case 26:
        keep_notification(ctx, new_accessory_new_);
        return false;
    case 27:
        cancel_notification(ctx, new_accessory_new_);
        return false;
    default:
        LOG_ERROR(service_accessory, "Unimplemented opcode for Accessory connection subsession 0x{:X}",
            ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return false;
    }
}

// Each numbering has its own notification slot, and newer_ selects the switch, so a request kept
// by function 11 is cancelled by 12 and not by 27.
bool accessory_single_connection_subsession::fetch_older(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 9:
        get_accessory_connection_status(ctx);
        return false;
    case 11:
        LOG_TRACE(service_accessory, "Notify new accessory connect stubbed (missing arugments)");
        keep_notification(ctx, new_accessory_old_);
        return false;
    case 12:
        cancel_notification(ctx, new_accessory_old_);
        return false;
    default:
        LOG_ERROR(service_accessory, "Unimplemented opcode for Accessory single connection subsession 0x{:X}",
            ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return false;
    }
}

bool accessory_mode_subsession::fetch(ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 1:
        ctx->complete(0);
        return true;
    case 2:
    case 3: {
        // Both queries report mode 0 as a 64-bit value in argument 0, and the request completes
        // with the write's own error when that fails.
        const u64 mode = 0;
        int error = 0;
        ctx->complete(ctx->write_data_to_descriptor_argument(0, mode, &error) ? 0 : error);
        return false;
    }
    case 4:
        keep_notification(ctx, mode_changed_);
        return false;
    case 5:
        cancel_notification(ctx, mode_changed_);
        return false;
    case 6:
        ctx->complete(0);
        return false;
    default:
        LOG_ERROR(service_accessory, "Unimplemented opcode for Accessory mode subsession 0x{:X}",
            ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return false;
    }
}

} // namespace tavrin::service
