/*
 * Keeps system states as integer properties under one category and answers clients that wait for a
 * state to change. A session owns one wait record, reused for event waits and condition waits, and
 * lists its address in the server's queue. Setting a state writes the property first and then
 * walks the queue, completing the records that match and dropping them. Because the queue holds
 * plain pointers, a session must take its record out before it is destroyed. A record with an
 * empty request is not waiting, and that is what the session tests before it starts another wait.
 */
#include <services/sysagt/sysagt.h>

#include <bridge/guest_copy.h>

#include <common/log.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/property.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/des.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace tavrin {

namespace {

// These numbers arrive inside the guest's condition records, which set_conditions copies byte for
// byte, so they are part of the guest interface and can't be renumbered.
enum condition_kind : s32 { state_equal = 32, state_not_equal = 33, state_less = 34, state_greater = 35 };

// Gives null when the state was never defined. Property keys are signed, so a UID such as
// 0x80000001 becomes a negative key; set_state casts the same way when it creates one, which keeps
// both sides on the same key.
service::property *find_state(kernel_system *kern, u32 uid) {
    return service::get_prop(kern, static_cast<s32>(system_agent_category), static_cast<s32>(uid));
}

// Writes a word into the data of the descriptor at `header` in the process,
// within its maximum length; its length stays as it is.
bool fill_descriptor_word(kernel::process *pr, address header, u32 value) {
    const auto h = epoc::detail::read_header(pr, header);
    // Either field may vouch for the four bytes: length 0 with maximum 4 is accepted, length 2
    // with maximum 2 is refused.
    if (!h || std::max(h->length, h->max_length) < 4) {
        return false;
    }
    return epoc::detail::write_word(pr, h->chars, value);
}

} // namespace

bool system_agent_notify_info::conditions_met() const {
    // all_of is true for an empty range, so without this test a wait with no conditions would be
    // answered at once.
    if (conditions.empty()) {
        return false;
    }
    return std::all_of(conditions.begin(), conditions.end(), [this](const system_agent_condition &c) {
        const service::property *prop = find_state(kern, c.uid);
        // An undefined state fails its condition whatever the kind, so "not equal" isn't met by a
        // state that doesn't exist.
        if (!prop) {
            return false;
        }
        const int value = prop->get_int();
        switch (c.kind) {
        case state_equal:
            return value == c.value;
        case state_not_equal:
            return value != c.value;
        case state_less:
            return value < c.value;
        case state_greater:
            return value > c.value;
        default:
            return false;
        }
    });
}

// The record must be filled in before this call, its request above all, since an empty request is
// turned away. A record already listed is left alone, so a caller may repeat the call; a second
// entry would make notify visit the same record twice.
void system_agent_event_queue::listen(system_agent_notify_info &info) {
    const std::lock_guard guard(lock);
    if (info.request.empty() || std::find(listeners.begin(), listeners.end(), &info) != listeners.end()) {
        return;
    }
    listeners.push_back(&info);
}

// Visits the listeners in the order they joined. An answered or dead listener is erased and the
// iterator taken from erase; one that keeps waiting is stepped over. A wait is therefore answered
// once, and the client has to ask again for the next event.
void system_agent_event_queue::notify(u32 uid, u32 state) {
    const std::lock_guard guard(lock);
    for (auto it = listeners.begin(); it != listeners.end();) {
        system_agent_notify_info &info = **it;
        // A request without a status word, or whose thread is gone, has no one to answer. It is
        // emptied without being completed, which also leaves the session free to wait again.
        kernel::thread *thr = info.request.sts ? info.request.requester.resolve() : nullptr;
        if (!thr) {
            info.request = {};
            it = listeners.erase(it);
            continue;
        }
        // Condition waits ignore the UID and value passed in: setting any state makes them test
        // their whole list against the stored properties.
        if (info.condition_request) {
            if (info.conditions_met()) {
                // Conditions serve one wait. The next condition wait needs a new set_conditions
                // call first.
                info.conditions.clear();
                info.request.complete(epoc::error::none);
                it = listeners.erase(it);
            } else {
                ++it;
            }
            continue;
        }
        // A filter of -1 lets every UID through. Other filters are compared as unsigned, so a
        // watched 0x80000001, stored as a negative number, still matches.
        if (info.uid_filter != -1 && static_cast<u32>(info.uid_filter) != uid) {
            ++it;
            continue;
        }
        // The targets live in the process the request came from.
        kernel::process *pr = info.request.requester.resolve_process();
        if (!pr || thr->owning_process() != pr) {
            // Nobody is left to receive it; the others still are.
            LOG_ERROR(service_sysagt, "Awake target does not have a parent process!");
            info.request = {};
            it = listeners.erase(it);
            continue;
        }
        // A target that can't be written is logged, but the other one is still tried and the wait
        // still completes without an error.
        if (!fill_descriptor_word(pr, info.uid_target, uid)) {
            LOG_ERROR(service_sysagt, "Pointer to fill event UID is unavailable!");
        }
        if (!fill_descriptor_word(pr, info.state_target, state)) {
            LOG_ERROR(service_sysagt, "Pointer to fill event state is unavailable!");
        }
        info.request.complete(epoc::error::none);
        it = listeners.erase(it);
    }
}

// Does nothing when the record isn't listed, so callers needn't know whether it is.
void system_agent_event_queue::deque(system_agent_notify_info &info) {
    const std::lock_guard guard(lock);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &info), listeners.end());
}

void system_agent_event_queue::set_event_buffering(bool enable, u32 duration) {
    buffering = enable;
    buffering_duration = duration;
}

std::size_t system_agent_event_queue::listener_count() {
    const std::lock_guard guard(lock);
    return listeners.size();
}

system_agent_session::~system_agent_session() {
    // Leaving the queue comes first, so that notify on another thread can't reach the record while
    // it is being cancelled and destroyed.
    queue().deque(info);
    // complete() skips a thread that is gone.
    if (!info.request.empty()) {
        info.request.complete(epoc::error::cancelled);
    }
}

system_agent_event_queue &system_agent_session::queue() {
    // The cast holds because system_agent_server::connect is what creates these sessions.
    return static_cast<system_agent_server *>(server)->queue();
}

// Argument 0 is the UID and argument 1 the descriptor that receives the value. An undefined state
// is an error here, whereas get_multiple_states reports it as 0.
void system_agent_session::get_state(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_value<unsigned int>(0);
    if (!uid) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const service::property *prop = find_state(ctx->kernel(), *uid);
    if (!prop) {
        LOG_INFO(service_sysagt, "System Agent can't find state with UID 0x{:X}", *uid);
        ctx->complete(epoc::error::not_found);
        return;
    }
    const s32 value = prop->get_int();
    ctx->write_data_to_descriptor_argument(1, value);
    ctx->complete(epoc::error::none);
}

// Argument 0 is the count, argument 1 a packed array of UIDs and argument 2 receives the values in
// the same order.
void system_agent_session::get_multiple_states(service::ipc_context *ctx) {
    const auto count = ctx->get_argument_value<unsigned int>(0);
    if (!count) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Widened before multiplying: in 32 bits a count of 0x40000001 would give 4 bytes and slip
    // past the size checks below.
    const u64 bytes = u64{*count} * 4;
    kernel::process *pr = ctx->client_process();
    const auto uids = epoc::detail::read_header(pr, static_cast<address>(ctx->msg->args.args[1]));
    const auto out = epoc::detail::read_header(pr, static_cast<address>(ctx->msg->args.args[2]));
    if (!uids || !out || ctx->get_argument_max_data_size(1) < bytes || ctx->get_argument_max_data_size(2) < bytes) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The headers are the guest's to write: the words they promise must be in
    // its memory before the host sizes anything by them.
    if (bytes > std::numeric_limits<std::size_t>::max() ||
        !hle::copy_range(pr, uids->chars, static_cast<std::size_t>(bytes)).mapped() ||
        !hle::copy_range(pr, out->chars, static_cast<std::size_t>(bytes), hle::guest_access::write).mapped()) {
        ctx->complete(epoc::error::argument);
        return;
    }
    std::vector<u32> values(*count);
    if (!epoc::detail::copy_guest(pr, uids->chars, values.data(), bytes, false)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The buffer is reused in place, each UID being replaced by its state's value. An undefined
    // state still fills its slot, so later results stay lined up with their UIDs.
    for (u32 &v : values) {
        const service::property *prop = find_state(ctx->kernel(), v);
        if (!prop) {
            LOG_INFO(service_sysagt, "System Agent can't find state with UID 0x{:X}, set result to 0", v);
        }
        v = prop ? static_cast<u32>(prop->get_int()) : 0;
    }
    int error = 0;
    if (!ctx->write_data_to_descriptor_argument(2, reinterpret_cast<const u8 *>(values.data()),
            static_cast<u32>(bytes), &error)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    ctx->complete(epoc::error::none);
}

// On success nothing is completed here; the answer comes later from notify, a cancel or the
// session's end. With any_state false, the UID descriptor works both ways: it holds the UID to
// watch now and receives the UID of the event later.
void system_agent_session::notify_event(service::ipc_context *ctx, bool any_state) {
    const auto uid_target = ctx->get_argument_value<unsigned int>(0);
    const auto state_target = ctx->get_argument_value<unsigned int>(1);
    kernel::process *pr = ctx->client_process();
    if (!uid_target || !state_target || !epoc::detail::read_header(pr, *uid_target) ||
        !epoc::detail::read_header(pr, *state_target)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // A session has room for one wait. Going on would overwrite the record and lose the request
    // already pending in it.
    if (!info.request.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    s32 filter = -1;
    if (!any_state) {
        const auto h = epoc::detail::read_header(pr, *uid_target);
        const auto watched = std::max(h->length, h->max_length) >= 4 ? epoc::detail::read_word(pr, h->chars)
                                                                       : std::nullopt;
        if (!watched) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        filter = static_cast<s32>(*watched);
    }
    info.uid_filter = filter;
    info.uid_target = *uid_target;
    info.state_target = *state_target;
    info.kern = ctx->kernel();
    // The record may last have served a condition wait, so the flag has to be put back.
    info.condition_request = false;
    info.request = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    queue().listen(info);
}

void system_agent_session::notify_condition(service::ipc_context *ctx) {
    if (!info.request.empty()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // Must be set before conditions_met, which looks the states up through it.
    info.kern = ctx->kernel();
    info.condition_request = true;
    // The queue is examined only when a state is set. Without this test, a client waiting for
    // "greater than 3" on a state already at 5 would sleep until some later change.
    if (info.conditions_met()) {
        info.conditions.clear();
        ctx->complete(epoc::error::none);
        return;
    }
    info.request = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    queue().listen(info);
}

// Answers two requests: the pending wait with cancelled, then the cancel call itself with success,
// also when nothing was waiting.
void system_agent_session::notify_event_cancel(service::ipc_context *ctx) {
    if (!info.request.empty()) {
        info.request.complete(epoc::error::cancelled);
        info.request = {};
        queue().deque(info);
    }
    ctx->complete(epoc::error::none);
}

void system_agent_session::set_conditions(service::ipc_context *ctx) {
    const auto count = ctx->get_argument_value<unsigned int>(0);
    const auto records = ctx->get_argument_value<std::string>(1);
    // Dividing the size, not multiplying the count, keeps a huge count from overflowing. Bytes for
    // three records with a count of 4 are refused; bytes beyond the count are ignored.
    if (!count || *count == 0 || !records || records->size() / sizeof(system_agent_condition) < *count) {
        ctx->complete(epoc::error::argument);
        return;
    }
    info.conditions.resize(*count);
    // The guest's bytes become the structs directly, so system_agent_condition must keep the
    // guest's field order and sizes.
    std::memcpy(info.conditions.data(), records->data(), info.conditions.size() * sizeof(system_agent_condition));
    ctx->complete(epoc::error::none);
}

void system_agent_session::set_state(service::ipc_context *ctx) {
    const auto uid = ctx->get_argument_value<unsigned int>(0);
    const auto value = ctx->get_argument_value<unsigned int>(1);
    if (!uid || !value) {
        ctx->complete(epoc::error::argument);
        return;
    }
    kernel_system *kern = ctx->kernel();
    service::property *prop = find_state(kern, *uid);
    // The first write to a UID defines its property, so a state comes into being by being set.
    if (!prop) {
        prop = kern->create<service::property>();
        prop->first = static_cast<s32>(system_agent_category);
        prop->second = static_cast<s32>(*uid);
        prop->define(service::property_type::int_data, 4);
    }
    prop->set_int(static_cast<int>(*value));
    // Must follow set_int, because condition waits read the stored property and not the value
    // passed here. It runs even when the value is unchanged, so setting the same value again also
    // wakes listeners.
    queue().notify(*uid, *value);
    ctx->complete(epoc::error::none);
}

void system_agent_session::set_event_buffering(service::ipc_context *ctx) {
    const auto enable = ctx->get_argument_value<unsigned int>(0);
    const auto duration = ctx->get_argument_value<unsigned int>(1);
    if (!enable || !duration) {
        ctx->complete(epoc::error::argument);
        return;
    }
    queue().set_event_buffering(*enable != 0, *duration);
    ctx->complete(epoc::error::none);
}

void system_agent_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    // A listener made since the state was taken is forgotten unanswered:
    // its status word may be the restored guest's for something else.
    archive(info.request, info.uid_target, info.state_target, info.uid_filter, info.kern, info.condition_request);
    archive.visit(info.conditions);
    // The queue's addresses aren't saved, so after a load the session adds or removes its own
    // record to agree with the restored request. Both calls are harmless when the queue already
    // agrees.
    if (!archive.is_loading()) {
        return;
    }
    if (info.request.empty()) {
        queue().deque(info);
    } else {
        queue().listen(info);
    }
}

// A handler either completes the message or, for the waits in 2, 3 and 4, may leave it pending.
// Numbers without a case, such as 6 and 7, are answered as not supported.
void system_agent_session::fetch(service::ipc_context *ctx) {
    switch (ctx->msg->function) {
    case 0:
        get_state(ctx);
        return;
    case 1:
        get_multiple_states(ctx);
        return;
    case 2:
        notify_event(ctx, false);
        return;
    case 3:
        notify_event(ctx, true);
        return;
    case 4:
        notify_condition(ctx);
        return;
    case 5:
        notify_event_cancel(ctx);
        return;
    case 8:
        set_conditions(ctx);
        return;
    case 9:
        set_state(ctx);
        return;
    case 10:
        set_event_buffering(ctx);
        return;
    default:
        LOG_ERROR(service_sysagt, "Unimplemented opcode for System Agent server 0x{:X}", ctx->msg->function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

system_agent_server::system_agent_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "SystemAgent") {}

system_agent_server::~system_agent_server() {
    // Sessions leave the queue as they go, so they go before it does.
    sessions.clear();
}

void system_agent_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<system_agent_session>(*this, ctx);
}

} // namespace tavrin
