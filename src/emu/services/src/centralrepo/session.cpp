// Client sessions and the repositories they open. OS thread only (see
// centralrepo.h).
#include <services/centralrepo/centralrepo.h>

#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <common/log.h>

#include <algorithm>

namespace tavrin {

namespace {

constexpr int opcode_init = 0;
constexpr int opcode_cancel_all_notify = 22;
constexpr int opcode_close = 35;
constexpr int subsession_argument = 3;

} // namespace

void central_repo_client_subsession::handle_message(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case opcode_cancel_all_notify:
        cancel_all_notify_requests();
        ctx->complete(epoc::error::none);
        return;
    case 1: case 2: case 3:        // create a setting
    case 5: case 7: case 9:        // get a value
    case 6: case 8: case 10:       // set a value
    case 11: case 12: case 14: case 15: // find
    case 18:                       // the rest of a find
    case 19: case 20: case 23:     // notification check and requests
    case 21: case 24:              // notification cancels
    case 25:                       // reset a setting
    case 27: case 28: case 29:     // transactions
        not_yet_supported(ctx);
        return;
    default:
        // The server registers no other opcode.
        LOG_ERROR(service_cenrep, "Unhandled message opcode for cenrep 0x{:X}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

void central_repo_client_subsession::not_yet_supported(service::ipc_context *ctx) {
    LOG_ERROR(service_cenrep, "Repo 0x{:X}: operation 0x{:X} is not supported yet", repo->uid, ctx->msg->function);
    ctx->complete(epoc::error::not_supported);
}

void central_repo_client_subsession::cancel_all_notify_requests() {
    for (cenrep_notify_info &request : notify_requests) {
        request.sts.complete(epoc::error::cancelled);
    }
    notify_requests.clear();
}

bool central_repo_client_subsession::write_changes(io_system *io, device_manager *devices) {
    return server->write_repo_if_changed(io, devices, *repo);
}

void central_repo_client_session::handle_message(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case opcode_close:
        close(ctx);
        return;
    case opcode_init:
        init(ctx);
        return;
    default:
        break;
    }
    central_repo_client_subsession *target = resolve_subsession(ctx);
    if (!target) {
        LOG_ERROR(service_cenrep, "Subsession ID passed not found 0x{:X}",
            ctx->get_argument_value<u32>(subsession_argument).value_or(0));
        ctx->complete(epoc::error::argument);
        return;
    }
    target->handle_message(ctx);
}

central_repo_client_subsession *central_repo_client_session::resolve_subsession(service::ipc_context *ctx) {
    const auto id = ctx->get_argument_value<u32>(subsession_argument);
    if (id) {
        if (central_repo_client_subsession *found = subsession(*id)) {
            return found;
        }
    }
    // The epoc91 client library does not always send the id.
    const kernel_system *kern = server->get_kernel();
    if (kern && kern->get_epoc_version() == static_cast<int>(epocver::epoc91) && subsessions.size() == 1) {
        return &subsessions.begin()->second;
    }
    return nullptr;
}

void central_repo_client_session::init(service::ipc_context *ctx) {
    const u32 uid = ctx->get_argument_value<u32>(0).value_or(0);
    central_repo *repo = server->load_repo_with_lookup(server->get_io(), server->get_devices(), uid);
    if (!repo) {
        LOG_TRACE(service_cenrep, "Repository not found with UID 0x{:X}", uid);
        ctx->complete(epoc::error::not_found);
        return;
    }
    const u32 id = ++id_counter;
    const auto [it, added] = subsessions.try_emplace(id, server, repo);
    if (!added) {
        // The repository was counted for a subsession that does not exist.
        repo->access_count--;
        ctx->complete(epoc::error::no_memory);
        return;
    }
    repo->attached_subsessions.push_back(&it->second);
    ctx->write_data_to_descriptor_argument<u32>(subsession_argument, id);
    ctx->complete(epoc::error::none);
}

void central_repo_client_session::close(service::ipc_context *ctx) {
    central_repo_client_subsession *target = resolve_subsession(ctx);
    if (!target) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    u32 id = 0;
    for (const auto &[key, sub] : subsessions) {
        if (&sub == target) {
            id = key;
        }
    }
    ctx->complete(closerep(server->get_io(), server->get_devices(), id));
}

void central_repo_client_session::closerep(io_system *io, device_manager *devices,
    subsession_map::iterator position) {
    central_repo_client_subsession &sub = position->second;
    central_repo &repo = *sub.repo;
    sub.write_changes(io, devices);
    LOG_TRACE(service_cenrep, "Repo 0x{:X}: changes saved", repo.uid);
    const auto attached = std::find(repo.attached_subsessions.begin(), repo.attached_subsessions.end(), &sub);
    if (attached != repo.attached_subsessions.end()) {
        repo.attached_subsessions.erase(attached);
    }
    if (repo.access_count == 0) {
        LOG_ERROR(service_cenrep, "Repo 0x{:X} has access count to be negative!", repo.uid);
    } else {
        repo.access_count--;
    }
}

int central_repo_client_session::closerep(io_system *io, device_manager *devices, u32 id) {
    const auto it = subsessions.find(id);
    if (it == subsessions.end()) {
        return epoc::error::not_found;
    }
    closerep(io, devices, it);
    // Pending notifications go with it, not completed.
    subsessions.erase(it);
    return epoc::error::none;
}

void central_repo_client_session::close_all(io_system *io, device_manager *devices) {
    for (auto it = subsessions.begin(); it != subsessions.end(); ++it) {
        closerep(io, devices, it);
    }
    subsessions.clear();
}

} // namespace tavrin
