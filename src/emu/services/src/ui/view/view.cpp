// The view server's sessions, their event queues and the server's switches.
//
// Threads: the OS thread under the kernel lock; an event queue's own mutex
// guards its listener, queue and current event.
#include <services/ui/view/view.h>

#include <common/epocver.h>
#include <common/log.h>
#include <common/path.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <loader/rsc.h>
#include <system/epoc/des.h>
#include <vfs/stream.h>
#include <vfs/vfs.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace tavrin::ui::view {

// Validates the descriptor afresh, because the client may have changed its memory since the
// request was made. The record is copied before the length is set, so a failed copy leaves the
// descriptor's length alone.
bool write_view_event(kernel::process *pr, const event_buffer &buffer, const view_event &evt) {
    if (!pr || buffer.empty() || buffer.size < sizeof(view_event)) {
        return false;
    }
    const auto h = epoc::detail::read_header(pr, buffer.header);
    if (!h || h->kind == epoc::des_type::buf_const || h->kind == epoc::des_type::ptr_const ||
        h->max_length < sizeof(view_event)) {
        return false;
    }
    // copy_guest moves data in either direction and takes a mutable pointer, so it gets a local
    // copy of the const event. The final true selects writing to the guest.
    view_event copy = evt;
    if (!epoc::detail::copy_guest(pr, h->chars, &copy, sizeof(copy), true)) {
        return false;
    }
    epoc::des<char> des(buffer.header);
    return des.set_length(pr, sizeof(view_event));
}

// The caller must already hold `lock`, which is not recursive. An empty buffer counts as written,
// so such a requester is completed without receiving a record.
void event_queue::hand_out(view_event_and_data &&item, kernel::notify_info &request, const event_buffer &buffer) {
    // A requester that is gone gets nothing written; the completion skips it too.
    const bool gone = request.requester.resolve() == nullptr;
    const bool written = gone || buffer.empty() ||
                         write_view_event(request.requester.resolve_process(), buffer, item.evt);
    if (!written) {
        LOG_WARN(service_ui, "View event buffer can no longer take the event; dropped");
    }
    request.complete(written ? epoc::error::none : epoc::error::bad_descriptor);
    // These become current even when the write failed. The event counts as handed out, and whoever
    // waits on `handled` is still released by the next hear().
    current_message = std::move(item.message);
    current_source = item.source;
    handled = item.handled;
}

// Hands the event straight to a waiting listener, or appends it to the queue. A listener serves
// for one event and must ask again through hear() for the next one.
void event_queue::queue_event(const view_event &evt, const custom_message &message,
    const kernel::notify_info &handled_by, const std::optional<epoc::security_info> &source) {
    const std::lock_guard<std::mutex> guard(lock);
    view_event_and_data item{evt, message, handled_by, source};
    if (!listener.empty() || !listener_buffer.empty()) {
        const event_buffer buffer = listener_buffer;
        listener_buffer = {};
        hand_out(std::move(item), listener, buffer);
        // Cleared only after hand_out, which completes the request through a reference to this
        // very member.
        listener = {};
        return;
    }
    pending.push_back(std::move(item));
}

// Asking for the next event also signals that the previous one has been dealt with. That releases
// a client waiting on its activation. The request is then served from the oldest pending event or
// kept as the listener; false means one was already waiting.
bool event_queue::hear(const kernel::notify_info &request, const event_buffer &buffer) {
    const std::lock_guard<std::mutex> guard(lock);
    // This test must come before `handled` is completed, or a refused second request would release
    // the waiter too early.
    if (!listener.empty() || !listener_buffer.empty()) {
        return false;
    }
    handled.complete(epoc::error::none);
    // The source is forgotten here, but the message is not: current_message stays readable until
    // another event is handed out.
    current_source.reset();
    if (!pending.empty()) {
        view_event_and_data item = std::move(pending.front());
        pending.pop_front();
        // hand_out needs a mutable request to complete, and the parameter is const.
        kernel::notify_info now = request;
        hand_out(std::move(item), now, buffer);
        return true;
    }
    listener = request;
    listener_buffer = buffer;
    return true;
}

// Ends only the outstanding request. Pending events stay queued for the next hear(), and `handled`
// remains uncompleted until then.
void event_queue::cancel() {
    const std::lock_guard<std::mutex> guard(lock);
    listener.complete(epoc::error::cancelled);
    listener = {};
    listener_buffer = {};
}

// Takes the lock so that listener, queue and current event are captured as one consistent state.
void event_queue::snapshot_state(kernel::state_archive &archive) {
    const std::lock_guard<std::mutex> guard(lock);
    archive.visit(pending);
    archive(listener, listener_buffer, handled);
    archive.visit(current_message);
    archive.visit(current_source);
}

// Empty until an event that carries a source has been handed out, and empty again once the client
// asks for the next event.
std::optional<epoc::security_info> event_queue::current_switch_source() const {
    const std::lock_guard<std::mutex> guard(lock);
    return current_source;
}

// Returns a copy made under the lock, so the caller can go on using it while further events
// arrive.
custom_message event_queue::current_custom_message() const {
    const std::lock_guard<std::mutex> guard(lock);
    return current_message;
}

// Uses the same either-or test as hear() and queue_event(); the three must agree on what counts as
// a waiting listener.
bool event_queue::listening() const {
    const std::lock_guard<std::mutex> guard(lock);
    return !listener.empty() || !listener_buffer.empty();
}

std::size_t event_queue::queued() const {
    const std::lock_guard<std::mutex> guard(lock);
    return pending.size();
}

} // namespace tavrin::ui::view

namespace tavrin {

using ui::view::view_id;

namespace {

constexpr int epoc81a = static_cast<int>(epocver::epoc81a);
constexpr int epoc93fp2 = static_cast<int>(epocver::epoc93fp2);

// KErrUnknown: no switch has told this session where it came from.
constexpr int error_no_switch_source = -19;

// This server's numbering of the requests, after renumbering.
enum view_opcode : s32 {
    op_add_view = 2,
    op_remove_view = 3,
    op_request_view_event = 4,
    op_request_view_event_cancel = 5,
    op_activate_view_and_wait = 6,
    op_get_custom_message = 7,
    op_deactivate_view = 9,
    op_request_deactivation_notification = 10,
    op_request_activation_notification = 11,
    op_activate_view = 13,
    op_deactivate_view_b = 14,
    op_check_source_of_view_switch = 16,
    op_async_message_for_client_to_panic_with = 17,
    op_no_operation = 18,
    op_deactivate_view_c = 20,
    op_get_priority = 21,
    op_set_background_colour = 22,
    op_get_current_active_view_id = 23,
    op_get_priority_b = 105,
    op_get_priority_c = 112,
};

// The 16-byte activation record of the oldest clients.
struct legacy_activation {
    view_id id;
    u32 message_uid = 0;
    u32 message_length = 0;
};
// The record is copied raw from guest memory, so its size is pinned: 8 bytes of view id and two
// 4-byte fields.
static_assert(sizeof(legacy_activation) == 16);

// Capability numbers a policy may name, or the empty place.
bool valid_policy_capability(u8 c) { return c < 20 || c == epoc::security_policy::no_capability; }

// The policy arrives as raw client bytes, so its type and capability numbers are checked before
// use. Types below cap3 skip the capability test, and cap7 has its extra slots tested as well.
bool valid_policy(const epoc::security_policy &policy) {
    if (policy.type > epoc::security_policy::vendor_id_cap3) {
        return false;
    }
    if (policy.type >= epoc::security_policy::cap3 &&
        !std::all_of(std::begin(policy.caps), std::end(policy.caps), valid_policy_capability)) {
        return false;
    }
    return policy.type != epoc::security_policy::cap7 ||
           std::all_of(std::begin(policy.extra), std::end(policy.extra), valid_policy_capability);
}

// A view id in a descriptor argument; none when the argument holds less.
std::optional<view_id> view_id_argument(service::ipc_context *ctx, int index) {
    // A longer argument is accepted, and only its leading bytes are used as the id.
    if (ctx->get_argument_data_size(index) < sizeof(view_id)) {
        return std::nullopt;
    }
    return ctx->get_argument_data_from_descriptor<view_id>(index);
}

// The header address of a descriptor argument; none when the argument is a
// value on a second-generation kernel.
std::optional<address> descriptor_argument(service::ipc_context *ctx, int index) {
    // A bit within the argument type rather than a type value: types 4 and 5 both carry it, type 3
    // does not.
    constexpr int arg_type_descriptor = 4;
    if (!ctx->msg || index < 0 || index > 3) {
        return std::nullopt;
    }
    kernel_system *kern = ctx->kernel();
    // The type bits are consulted only on versions above epoc81a; otherwise the argument word is
    // taken as an address as it stands.
    if (kern && above_epoc81a(kern->get_epoc_version()) && !(ctx->msg->args.get_arg_type(index) & arg_type_descriptor)) {
        return std::nullopt;
    }
    return static_cast<address>(ctx->msg->args.args[index]);
}

// The bytes of a custom-message descriptor, at most `limit` of them: a
// zero-filled buffer of that length, filled from the descriptor when its
// bytes can be read. Never longer than the descriptor itself.
std::vector<u8> read_custom_message(service::ipc_context *ctx, int index, u64 limit) {
    const auto header = descriptor_argument(ctx, index);
    kernel::process *pr = ctx->client_process();
    const auto h = header ? epoc::detail::read_header(pr, *header) : std::nullopt;
    if (!h) {
        return {};
    }
    // The smallest of three sizes wins: the caller's limit, the descriptor's length and
    // max_custom_message_size. A limit of 100 on a 40-byte descriptor gives 40.
    u64 size = std::min<u64>(limit, h->length);
    if (size > ui::view::max_custom_message_size) {
        LOG_WARN(service_ui, "Custom message of {} bytes cut to {}", size, ui::view::max_custom_message_size);
        size = ui::view::max_custom_message_size;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(size), 0);
    // A failed copy may have filled part of the buffer, so it is zeroed again. The length is kept,
    // and the event later reports that length as the message size.
    if (!epoc::detail::copy_guest(pr, h->chars, bytes.data(), size, false)) {
        std::fill(bytes.begin(), bytes.end(), u8{0});
    }
    return bytes;
}

void complete_write(service::ipc_context *ctx, bool written, int error) {
    ctx->complete(written ? epoc::error::none : error);
}

} // namespace

std::string get_view_server_name_by_epocver(int epocver) {
    return epocver <= static_cast<int>(epocver::epoc80) ? "ViewServer" : "!ViewServer";
}

// Maps a client's request number to view_opcode. Versions before epoc81a already use that
// numbering. On epoc81a, numbers up to 8 sit one higher, so 3 becomes 2, op_add_view; from 9 on
// they match.
s32 renumber_view_opcode(int epocver, s32 opcode) {
    if (epocver < epoc81a) {
        return opcode;
    }
    if (epocver == epoc81a) {
        return opcode <= 8 ? opcode - 1 : opcode;
    }
    // Closes a gap of one: 12 becomes 13, op_activate_view. This must come first, because the
    // version-specific tests below compare the shifted number. On epoc93fp2, for example, a
    // client's 20 becomes 21 here and then op_set_background_colour.
    if (opcode >= 12 && opcode <= 22) {
        ++opcode;
    }
    if (epocver == epoc93fp2) {
        // These two swapped places in this release only.
        if (opcode == 21) {
            return op_set_background_colour;
        }
        if (opcode == 22) {
            return op_get_priority;
        }
        return opcode;
    }
    const bool older_table = epocver == static_cast<int>(epocver::epoc81b) ||
                             epocver == static_cast<int>(epocver::epoc91) ||
                             epocver == static_cast<int>(epocver::epoc95) || epocver == 7;
    // Also works on shifted numbers: a client's 19 becomes 20 and then op_set_background_colour,
    // while 18 becomes 19 and then 20, op_deactivate_view_c. Returning at once keeps that 20 from
    // being mapped again.
    if (older_table) {
        if (opcode == 20) {
            return op_set_background_colour;
        }
        if (opcode == 18 || opcode == 19) {
            return opcode + 1;
        }
    }
    return opcode;
}

view_session::view_session(service::typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

// The cast holds because view_server::connect creates these sessions with itself as their server.
view_server *view_session::owner() const { return static_cast<view_server *>(server); }

// active_index is a position in `views`, so the two must be saved and restored together.
void view_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    archive(panic_notification, wants_activation_notification, wants_deactivation_notification, activation_filter,
        deactivation_filter, app_uid, active_index);
    archive.visit(views);
    events.snapshot_state(archive);
}

// A negative or out-of-range index means that this session has no active view.
std::optional<view_id> view_session::active_view() const {
    if (active_index < 0 || static_cast<std::size_t>(active_index) >= views.size()) {
        return std::nullopt;
    }
    return views[static_cast<std::size_t>(active_index)];
}

// An unknown id leaves the index as it was, so callers check registration first, as activate_view
// does. If an id was added twice, the first entry is chosen.
void view_session::set_active_view(const view_id &id) {
    const auto it = std::find(views.begin(), views.end(), id);
    if (it != views.end()) {
        active_index = static_cast<s32>(it - views.begin());
    }
}

// The server calls this on its view sessions for each activation. The wish is good for one
// notification and must be renewed by another request; an empty filter matches any view.
void view_session::on_view_activation(const view_id &id) {
    if (!wants_activation_notification || !(activation_filter.empty() || activation_filter == id)) {
        return;
    }
    wants_activation_notification = false;
    events.queue_event({ui::view::view_event_activation_notification, id, {}, 0, 0}, {}, {}, std::nullopt);
}

// Deactivation keeps its own flag and filter, so a session can wait for both transitions at once
// and use up one without touching the other.
void view_session::on_view_deactivation(const view_id &id) {
    if (!wants_deactivation_notification || !(deactivation_filter.empty() || deactivation_filter == id)) {
        return;
    }
    wants_deactivation_notification = false;
    events.queue_event({ui::view::view_event_deactivation_notification, id, {}, 0, 0}, {}, {}, std::nullopt);
}

void view_session::add_view(service::ipc_context *ctx) {
    const auto id = view_id_argument(ctx, 0);
    if (!id) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The first view added binds the session to its application, and views of other applications
    // are refused from then on. Zero stands for not yet bound.
    if (app_uid == 0) {
        app_uid = id->app_uid;
    } else if (id->app_uid != app_uid) {
        LOG_WARN(service_ui, "View of application 0x{:X} refused by the session of 0x{:X}", id->app_uid, app_uid);
        ctx->complete(epoc::error::argument);
        return;
    }
    views.push_back(*id);
    ctx->complete(epoc::error::none);
}

void view_session::remove_view(service::ipc_context *ctx) {
    const auto id = view_id_argument(ctx, 0);
    if (!id) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const auto it = std::find(views.begin(), views.end(), *id);
    if (it == views.end()) {
        LOG_ERROR(service_ui, "View ID can not be found!");
        ctx->complete(epoc::error::not_found);
        return;
    }
    const s32 index = static_cast<s32>(it - views.begin());
    // The active view has to be deactivated first; erasing it would leave active_index pointing at
    // a neighbour or past the end.
    if (index == active_index) {
        LOG_ERROR(service_ui, "Can't remove active view!");
        ctx->complete(epoc::error::in_use);
        return;
    }
    views.erase(it);
    // Erasing an earlier entry shifts the rest down, so the index follows its view: with the third
    // of three active (2), removing the first gives 1.
    if (index < active_index) {
        --active_index;
    }
    ctx->complete(epoc::error::none);
}

void view_session::request_view_event(service::ipc_context *ctx) {
    const auto header = descriptor_argument(ctx, 0);
    kernel::process *pr = ctx->client_process();
    const auto h = header ? epoc::detail::read_header(pr, *header) : std::nullopt;
    // The record must fit both what the client says it holds and its room,
    // and the room must be mapped now; it is checked again when written.
    std::array<u8, sizeof(ui::view::view_event)> probe{};
    if (!h || h->length < probe.size() || h->max_length < probe.size() || h->kind == epoc::des_type::buf_const ||
        h->kind == epoc::des_type::ptr_const || !epoc::detail::copy_guest(pr, h->chars, probe.data(), probe.size(), false)) {
        LOG_ERROR(service_ui, "Size of view event buffer is not sufficient enough!");
        ctx->complete(epoc::error::argument);
        return;
    }
    const kernel::notify_info request(ctx->msg->request_sts, ctx->msg->own_thr);
    // On success the request is left open. The event queue completes it through the notify_info,
    // either when an event is handed out or on cancel, so completing it here as well would signal
    // the client twice.
    if (!events.hear(request, {*header, h->max_length})) {
        ctx->complete(epoc::error::already_exists);
    }
}

void view_session::request_view_event_cancel(service::ipc_context *ctx) {
    // Two requests finish here: the outstanding event request with `cancelled`, then this one with
    // `none`.
    events.cancel();
    ctx->complete(epoc::error::none);
}

// Collects id, message uid and message from whichever argument layout the client's version uses,
// then lets the server make the switch. With `wait`, the reply is held back until the activation
// event has been dealt with.
void view_session::activate_view(service::ipc_context *ctx, bool wait) {
    kernel_system *kern = server->get_kernel();
    std::optional<view_id> id;
    u32 message_uid = 0;
    std::vector<u8> message;
    // From epoc7 on, the id, uid and message are separate arguments. Older clients pass one
    // 16-byte record in argument 0 and the message in argument 1, limited to the length the record
    // states.
    if (kern->get_epoc_version() >= static_cast<int>(epocver::epoc7)) {
        id = view_id_argument(ctx, 0);
        if (id) {
            message_uid = ctx->get_argument_value<u32>(1).value_or(0);
            message = read_custom_message(ctx, 2, ui::view::max_custom_message_size);
        }
    } else {
        const auto record = ctx->get_argument_data_from_descriptor<legacy_activation>(0);
        if (record) {
            id = record->id;
            message_uid = record->message_uid;
            message = read_custom_message(ctx, 1, record->message_length);
        }
    }
    if (!id) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The search covers this session's own list only, so a client cannot activate a view that
    // another session registered.
    if (std::find(views.begin(), views.end(), *id) == views.end()) {
        LOG_ERROR(service_ui, "View ID can not be found!");
        ctx->complete(epoc::error::not_found);
        return;
    }
    kernel::process *pr = ctx->client_process();
    const epoc::security_info source = pr ? pr->get_sec_info() : epoc::security_info{};
    // The notify_info travels with the activation event, becomes `handled` when the event is
    // handed out, and is completed by the following hear(). Without `wait` an empty one goes
    // along.
    const kernel::notify_info handled_by =
        wait ? kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr) : kernel::notify_info{};
    owner()->make_view_active(this, *id, {std::move(message), message_uid}, source, handled_by);
    // A waiting client must not be completed here, since that would end its wait before the event
    // was dealt with.
    if (!wait) {
        ctx->complete(epoc::error::none);
    }
}

// Serves the message of the event last handed out. Reading does not use it up, so a client may
// fetch it again until the next event arrives.
void view_session::get_custom_message(service::ipc_context *ctx) {
    const ui::view::custom_message message = events.current_custom_message();
    int error = epoc::error::none;
    const bool written = ctx->write_data_to_descriptor_argument(0, message.bytes.data(),
        static_cast<u32>(message.bytes.size()), &error, true);
    complete_write(ctx, written, error);
}

// Acts on the server's active view, whichever session owns it, and succeeds even when none is
// active.
void view_session::deactivate_view(service::ipc_context *ctx) {
    owner()->deactivate_active_view();
    ctx->complete(epoc::error::none);
}

// Only arms the notification: this request completes at once, and the transition itself arrives
// later as an event in the session's queue. Asking again for the same kind replaces the earlier
// filter.
void view_session::notify_next_transition(service::ipc_context *ctx, bool activation) {
    const auto filter = view_id_argument(ctx, 0);
    if (!filter) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (activation) {
        wants_activation_notification = true;
        activation_filter = *filter;
    } else {
        wants_deactivation_notification = true;
        deactivation_filter = *filter;
    }
    ctx->complete(epoc::error::none);
}

// Tests the client that caused the current switch against a policy supplied by the caller. The
// verdict, 1 or 0, goes to argument 2; a failed policy is still a successful request.
void view_session::check_source_of_view_switch(service::ipc_context *ctx) {
    const auto source = events.current_switch_source();
    if (!source) {
        ctx->complete(error_no_switch_source);
        return;
    }
    const auto policy = ctx->get_argument_data_from_descriptor<epoc::security_policy>(0);
    // The size must match exactly here, unlike view ids, where a longer argument is accepted.
    if (!policy || ctx->get_argument_data_size(0) != sizeof(epoc::security_policy)) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    if (!valid_policy(*policy)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    epoc::security_info missing;
    const u32 passed = policy->check(*source, missing) ? 1 : 0;
    complete_write(ctx, ctx->write_data_to_descriptor_argument<u32>(2, passed), epoc::error::bad_descriptor);
}

// The request is deliberately not completed in this method; its notify_info is kept in the
// session, and a later call replaces it.
void view_session::async_message_for_client_to_panic_with(service::ipc_context *ctx) {
    panic_notification = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void view_session::get_priority(service::ipc_context *ctx) {
    int error = epoc::error::none;
    const bool written = ctx->write_data_to_descriptor_argument<s32>(0, owner()->get_priority(), &error);
    complete_write(ctx, written, error);
}

void view_session::get_current_active_view_id(service::ipc_context *ctx) {
    // With no active view, the client receives a default view id and a successful completion
    // rather than an error.
    const view_id active = owner()->active_view().value_or(view_id{});
    int error = epoc::error::none;
    const bool written = ctx->write_data_to_descriptor_argument<view_id>(0, active, &error);
    complete_write(ctx, written, error);
}

// Translates the request number once and stores it back in the message, so nothing further on may
// renumber it: on epoc81a a second pass would turn 3, already mapped to 2, into 1.
void view_session::fetch(service::ipc_context *ctx) {
    const s32 opcode = renumber_view_opcode(server->get_kernel()->get_epoc_version(), ctx->msg->function);
    ctx->msg->function = opcode;
    switch (opcode) {
    case op_add_view:
        add_view(ctx);
        break;
    case op_remove_view:
        remove_view(ctx);
        break;
    case op_request_view_event:
        request_view_event(ctx);
        break;
    case op_request_view_event_cancel:
        request_view_event_cancel(ctx);
        break;
    case op_activate_view_and_wait:
        activate_view(ctx, true);
        break;
    case op_get_custom_message:
        get_custom_message(ctx);
        break;
    case op_deactivate_view:
    case op_deactivate_view_b:
    case op_deactivate_view_c:
        deactivate_view(ctx);
        break;
    case op_request_deactivation_notification:
        notify_next_transition(ctx, false);
        break;
    case op_request_activation_notification:
        notify_next_transition(ctx, true);
        break;
    case op_activate_view:
        activate_view(ctx, false);
        break;
    case op_check_source_of_view_switch:
        check_source_of_view_switch(ctx);
        break;
    case op_async_message_for_client_to_panic_with:
        async_message_for_client_to_panic_with(ctx);
        break;
    case op_no_operation:
        ctx->complete(epoc::error::none);
        break;
    case op_get_priority:
    case op_get_priority_b:
    case op_get_priority_c:
        get_priority(ctx);
        break;
    case op_set_background_colour:
        LOG_WARN(service_ui, "SetBackgroundColor stubbed");
        ctx->complete(epoc::error::none);
        break;
    case op_get_current_active_view_id:
        get_current_active_view_id(ctx);
        break;
    default:
        LOG_ERROR(service_ui, "Unimplemented view session opcode {}", opcode);
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

view_server::view_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, get_view_server_name_by_epocver(kern->get_epoc_version())) {}

// Looks for the priority resource from drive Z down to A and stops at the first drive where it
// opens, even if its content is too short. Both outcomes return true, and the priority stays 0
// unless four bytes were found.
bool view_server::init(io_system *io) {
    priority = 0;
    for (int d = static_cast<int>(drive_z); io && d >= static_cast<int>(drive_a); --d) {
        const auto drv = static_cast<drive_number>(d);
        if (!io->get_drive_entry(drv)) {
            continue;
        }
        std::u16string path = u":\\resource\\apps\\PrioritySet.rsc";
        // The path begins with the colon, so putting the drive letter in front completes it, as in
        // Z:\resource\apps\PrioritySet.rsc.
        path.insert(path.begin(), drive_to_char16(drv));
        const auto p = guest_path::try_from_utf16(path);
        std::unique_ptr<file> f = p ? io->open_file(*p, open_mode_read | open_mode_binary) : nullptr;
        if (!f) {
            continue;
        }
        ro_file_stream stream(f.get());
        loader::rsc_file rsc(&stream);
        const std::vector<u8> value = rsc.read(2);
        if (value.size() >= 4) {
            std::memcpy(&priority, value.data(), 4);
        } else {
            LOG_WARN(service_ui, "Priority set resource holds no priority; priority set to standard 0.");
        }
        initialised = true;
        return true;
    }
    LOG_WARN(service_ui, "Can't find priority set resource file for view server! Priority set to standard 0.");
    return true;
}

void view_server::connect(service::ipc_context &ctx) {
    if (!searched) {
        // Set before the search, so drives are scanned on the first connection only, even when
        // nothing is found.
        searched = true;
        init(kern->get_io_system());
    }
    // Without a version no view session is created, but the base connect still runs.
    if (const auto version = get_version(&ctx)) {
        create_session_impl<view_session>(ctx.client_session_id(), *version);
    }
    service::server::connect(ctx);
}

// At most one session should have an active view, which make_view_active keeps up by clearing the
// old one before setting the next. That is why the first match is enough.
view_session *view_server::active_view_session() {
    for (auto &[id, ss] : sessions) {
        auto *view = dynamic_cast<view_session *>(ss.get());
        if (view && view->active_view()) {
            return view;
        }
    }
    return nullptr;
}

std::optional<view_id> view_server::active_view() {
    view_session *ss = active_view_session();
    return ss ? ss->active_view() : std::nullopt;
}

void view_server::call_activation_listener(const view_id &id) {
    for (auto &[uid, ss] : sessions) {
        if (auto *view = dynamic_cast<view_session *>(ss.get())) {
            view->on_view_activation(id);
        }
    }
}

void view_server::call_deactivation_listener(const view_id &id) {
    for (auto &[uid, ss] : sessions) {
        if (auto *view = dynamic_cast<view_session *>(ss.get())) {
            view->on_view_deactivation(id);
        }
    }
}

// Order matters throughout: the old view gets its deactivation event, is cleared and is announced
// as gone; then the new one is set, gets its event and is announced. Since the old and new
// sessions can be the same, their events must also be queued in this order.
void view_server::make_view_active(view_session *requester, const view_id &id,
    const ui::view::custom_message &message, const epoc::security_info &source,
    const kernel::notify_info &handled_by) {
    // Stays a default id when nothing was active, and the activation event then carries that as
    // its previous view.
    view_id previous;
    if (view_session *old = active_view_session()) {
        previous = *old->active_view();
        old->queue().queue_event({ui::view::view_event_deactivate, previous, id, 0, 0}, {}, {}, std::nullopt);
        // Must precede set_active_view: if the requester also owns the old view, clearing later
        // would wipe out the new choice.
        old->clear_active_view();
        call_deactivation_listener(previous);
    }
    requester->set_active_view(id);
    // Carries only the message's uid and size; the bytes stay with the queued item, and the client
    // fetches them through get_custom_message.
    const ui::view::view_event activate{ui::view::view_event_activate, id, previous, message.uid,
        static_cast<s32>(message.bytes.size())};
    // Queued before the listeners are called, so a requester that also asked for activation
    // notices sees its own activation first. The source goes only with this event, not with the
    // deactivation.
    requester->queue().queue_event(activate, message, handled_by, source);
    call_activation_listener(id);
}

void view_server::deactivate_active_view() {
    view_session *old = active_view_session();
    if (!old) {
        return;
    }
    // Copied out before clear_active_view, because the id is still needed for the listeners
    // afterwards.
    const view_id previous = *old->active_view();
    // The empty second id tells the client that no view follows, whereas make_view_active puts the
    // next view there.
    old->queue().queue_event({ui::view::view_event_deactivate, previous, {}, 0, 0}, {}, {}, std::nullopt);
    old->clear_active_view();
    call_deactivation_listener(previous);
}

} // namespace tavrin
