// The haptics server: sessions' devices, the reservation queue and the one
// host vibrator.
//
// Threads: the OS thread, under the kernel lock. The kept status request is
// completed only on the OS thread too, and only while its thread lives.
#include <services/hwrm/haptics/haptics.h>

#include <common/log.h>
#include <drivers/hwrm/vibration.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>

#include <algorithm>

namespace tavrin::service {

namespace {

constexpr int first_function = 2000;
constexpr int last_function = 2010;
constexpr u16 code_open = 18;
constexpr u16 code_play_magsweep = 28;
constexpr u16 code_play_periodic = 29;
constexpr u32 max_command_size = 4096;
constexpr u32 type_writable_des8 = 4;

bool is_play(u16 code) { return code == code_play_magsweep || code == code_play_periodic; }

// Answers a kept request unless its thread has gone or the kernel is
// tearing down; the copy is dropped either way.
void answer_kept(std::unique_ptr<ipc_context> &kept, int code) {
    if (!kept) {
        return;
    }
    // Takes the request out of its slot first, so that it is empty whatever completing the request
    // leads to.
    std::unique_ptr<ipc_context> request = std::move(kept);
    if (request->requester_alive()) {
        request->complete(code);
    }
}

// A writable 8-bit descriptor of room for a u32; 0 or the error.
int u32_room(const ipc_context &ctx, int index) {
    // The flag word holds three bits of type per argument, lowest argument first. For index 1, a
    // flag of 0x20 shifted right by 3 gives 4, a writable 8-bit descriptor.
    if (((ctx.flag() >> (3 * index)) & 7) != type_writable_des8) {
        return epoc::error::bad_descriptor;
    }
    if (ctx.get_argument_max_data_size(index) < 4) {
        return epoc::error::overflow;
    }
    return 0;
}

int write_u32(ipc_context &ctx, int index, u32 value) {
    if (const int room = u32_room(ctx, index)) {
        return room;
    }
    return ctx.write_data_to_descriptor_argument(index, value) ? 0 : epoc::error::bad_descriptor;
}

} // namespace

haptics_server::haptics_server(kernel_system *kern, system *sys)
    : typical_server(kern, sys, "!hwrmhapticsserver") {}

haptics_server::~haptics_server() { shutdown(); }

// Made on first use. stop_vibrator does not go through here, so stopping never creates a vibrator
// just to silence it.
drivers::hwrm::vibrator *haptics_server::vibrator() {
    if (!vibrator_) {
        vibrator_ = drivers::hwrm::make_suitable_vibrator();
    }
    return vibrator_.get();
}

void haptics_server::stop_vibrator() {
    if (vibrator_) {
        vibrator_->stop_vibrate();
    }
}

// The sessions go while the queue and the vibrator still exist; with the
// queue empty their clean-up releases nothing and tells nobody.
void haptics_server::shutdown() {
    queue_.clear();
    if (driving_) {
        driving_ = nullptr;
        stop_vibrator();
    }
    sessions.clear();
    members_.clear();
}

// The destructor runs shutdown again, which then finds the lists empty and nothing driving.
void haptics_server::destroy() {
    shutdown();
    typical_server::destroy();
}

void haptics_server::connect(ipc_context &ctx) { connect_typical_session<haptics_session>(*this, ctx); }

// Cleaned up while still filed, so that what it releases is told to the
// others before its session goes.
void haptics_server::disconnect(ipc_context &ctx) {
    if (auto *s = session<haptics_session>(ctx.client_session_id())) {
        s->cleanup();
    }
    typical_server::disconnect(ctx);
}

// The front of the queue holds the reservation, and while the queue is empty everyone does. With A
// and B queued in that order, A holds, B is waiting and an unqueued C is not_reserved.
u32 haptics_server::reservation_status(const haptics_session *s) const {
    if (queue_.empty() || queue_.front() == s) {
        return holds;
    }
    return std::find(queue_.begin(), queue_.end(), s) == queue_.end() ? not_reserved : waiting;
}

// Brings the one vibrator into line with a session's device after a command. driving_ names the
// session whose effect it is running, and a session without output stops the vibrator only if it
// is that one.
void haptics_server::update_output(haptics_session *s, u64 now) {
    if (queue_.empty() || queue_.front() == s) {
        const auto out = s->device_.current_output(now);
        if (out && out->remaining != 0 && out->intensity != 0) {
            // Priority counts between sessions that may both play. Against a driver at 5 that
            // still has output, a session at 3 is turned away and one at 5 takes over. The effect
            // turned away keeps its state and runs out unheard.
            if (driving_ && driving_ != s && driving_->device_.current_output(now) &&
                s->device_.priority < driving_->device_.priority) {
                return;
            }
            driving_ = s;
            vibrator()->vibrate(out->remaining, out->intensity);
            return;
        }
    }
    if (driving_ == s) {
        driving_ = nullptr;
        stop_vibrator();
    }
}

void haptics_server::reserve(haptics_session *s) {
    if (std::find(queue_.begin(), queue_.end(), s) != queue_.end()) {
        return;
    }
    queue_.push_back(s);
    // While the queue was empty any session could be driving. Once there is a front, another
    // driver has lost its right, and its effects are stopped along with the vibrator.
    if (driving_ && driving_ != queue_.front()) {
        driving_->device_.stop_all();
        driving_ = nullptr;
        stop_vibrator();
    }
    notify_reservations();
}

void haptics_server::release(haptics_session *s) {
    const auto found = std::find(queue_.begin(), queue_.end(), s);
    if (found == queue_.end()) {
        return;
    }
    // Leaving from the front silences the session; one that was merely waiting has nothing to
    // stop. Whoever moves up is told so but does not start by itself: it has to send a new play.
    if (found == queue_.begin()) {
        s->device_.stop_all();
        if (driving_ == s) {
            driving_ = nullptr;
            stop_vibrator();
        }
    }
    queue_.erase(found);
    // Must follow the erase, since the statuses are worked out from the queue as it stands.
    notify_reservations();
}

// The vibrator is checked first because a session can drive it without ever having reserved, and
// release returns early for such a session.
void haptics_server::detach(haptics_session *s) {
    if (driving_ == s) {
        driving_ = nullptr;
        stop_vibrator();
    }
    release(s);
}

void haptics_server::notify_reservations() {
    // A notified session may answer its client, never leave: a copy of the
    // list is not needed, but the index is re-read each time.
    for (std::size_t i = 0; i < members_.size(); ++i) {
        haptics_session *s = members_[i];
        if (!s->status_on_) {
            continue;
        }
        const u32 now = reservation_status(s);
        // Only a change against the last known status is recorded, even if no request is waiting;
        // the flag then keeps it for the next one. Several changes in between collapse into the
        // latest.
        if (now != s->last_status_) {
            s->last_status_ = now;
            s->reservation_changed_ = true;
            s->notify_status();
        }
    }
}

haptics_session::haptics_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {
    hs()->members_.push_back(this);
}

// Clean-up comes first, as it may run through the member list; the raw pointer must then leave
// that list before the session is gone.
haptics_session::~haptics_session() {
    cleanup();
    std::erase(hs()->members_, this);
}

// Milliseconds, the unit used for the device's clock: 1234567 microseconds give 1234. Without a
// timer the time stays at 0.
u64 haptics_session::now_ms() const {
    ntimer *timing = server->get_kernel()->get_ntimer();
    return timing ? timing->microseconds() / 1000 : 0;
}

// The order matters. The kept request is cancelled first, so that detach, which may notify this
// very session, has none to answer with a status. The flags are cleared after detach because
// releasing can set reservation_changed_ again.
void haptics_session::cleanup() {
    answer_kept(pending_status_, epoc::error::cancelled);
    hs()->detach(this);
    device_.reset();
    status_on_ = false;
    reservation_changed_ = false;
    device_changed_ = false;
    device_state_ = 0;
}

void haptics_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    // The same calls serve saving and loading, so their order is the layout of the state: a field
    // added, moved or removed changes what older states mean.
    archive(status_on_, reservation_changed_, device_changed_, last_status_, device_state_);
    archive(device_.opened, device_.disabled, device_.priority, device_.strength, device_.next_effect_id);
    archive.visit(device_.effects);
    ipc_msg *held = pending_status_ ? pending_status_->msg : nullptr;
    bool signalled = pending_status_ && pending_status_->signalled;
    archive(held, signalled);
    if (!archive.is_loading()) {
        return;
    }
    // The pool came back with the state: a request kept since the save is
    // dropped unanswered, its message now someone else's; the one the state
    // held takes back the reference the pool counts for it.
    if (pending_status_ && pending_status_->msg != held) {
        pending_status_->auto_release = false;
        pending_status_.reset();
    }
    if (held && !pending_status_) {
        pending_status_ = std::make_unique<ipc_context>(server->get_system(), held);
    }
    if (pending_status_) {
        pending_status_->signalled = signalled;
    }
}

void haptics_session::write_u32_answer(ipc_context *ctx, u32 value) { ctx->complete(write_u32(*ctx, 0, value)); }

void haptics_session::fetch(ipc_context *ctx) {
    const int function = ctx->msg->function;
    // Function 2001 has to come first in a session; until then the others get bad_handle, even
    // unknown ones. Setting the changed flag makes the first status request report the current
    // reservation at once instead of waiting for a change.
    if (function == 2001) {
        if (status_on_) {
            ctx->complete(epoc::error::already_exists);
            return;
        }
        status_on_ = true;
        last_status_ = hs()->reservation_status(this);
        reservation_changed_ = true;
        ctx->complete(0);
        return;
    }
    if (!status_on_) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    if (function < first_function || function > last_function) {
        LOG_ERROR(service_hwrm, "Unimplemented opcode for haptics session 0x{:X}", function);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    switch (function) {
    case 2003:
        write_u32_answer(ctx, 3);
        return;
    case 2006:
        // A missing argument counts as -1 and is refused like any other non-zero value.
        if (ctx->get_argument_value<s32>(0).value_or(-1) != 0) {
            ctx->complete(epoc::error::access_denied);
            return;
        }
        hs()->reserve(this);
        ctx->complete(0);
        return;
    case 2007:
        hs()->release(this);
        ctx->complete(0);
        return;
    case 2008:
        // Leaves the session as if 2001 had never been called, so the client has to start with it
        // again.
        cleanup();
        ctx->complete(0);
        return;
    case 2009:
        write_u32_answer(ctx, hs()->reservation_status(this));
        return;
    case 2010:
        hold_status_request(ctx);
        return;
    default:
        // Functions 2000, 2002, 2004 and 2005 arrive here; each carries a device command in
        // argument 0.
        execute(ctx);
        return;
    }
}

// Keeps the request open until there is something to report. Argument 0 picks what: 0 for
// reservation changes, 1 for device changes, 2 for either. One request is held at a time, and a
// second is refused rather than replacing the first.
void haptics_session::hold_status_request(ipc_context *ctx) {
    if (ctx->get_argument_value<u32>(0).value_or(0) > 2) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (pending_status_) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    pending_status_ = std::make_unique<ipc_context>(*ctx);
    ctx->auto_release = false;
    // A change may have been recorded while no request was waiting; it is delivered straight away.
    notify_status();
}

void haptics_session::notify_status() {
    if (!pending_status_) {
        return;
    }
    const u32 kind = pending_status_->get_argument_value<u32>(0).value_or(0);
    bool device_report = false;
    // A reservation change wins when the client accepts both, and the device change stays flagged
    // for the next request. With nothing to report of the kind asked for, the request stays where
    // it is.
    if (!reservation_changed_ || kind == 1) {
        if (!device_changed_ || kind == 0) {
            return;
        }
        device_report = true;
    }
    std::unique_ptr<ipc_context> request = std::move(pending_status_);
    // Argument 1 says which report this is, 0 for reservation and 1 for device. Argument 2 then
    // carries the reservation status or a fixed 2, and argument 3 is written for device reports
    // alone.
    int error = write_u32(*request, 1, device_report ? 1 : 0);
    if (!error) {
        error = write_u32(*request, 2, device_report ? 2 : last_status_);
    }
    if (!error && device_report) {
        error = write_u32(*request, 3, device_state_);
    }
    // Cleared only once the report was written: after a failed write the change is still there for
    // the client's next request.
    if (!error) {
        (device_report ? device_changed_ : reservation_changed_) = false;
    }
    answer_kept(request, error);
}

void haptics_session::execute(ipc_context *ctx) {
    const int function = ctx->msg->function;
    const std::size_t size = ctx->get_argument_data_size(0);
    std::optional<std::string> bytes;
    // The size is checked before the data is fetched, so an oversized command is not copied. Two
    // bytes is the least that can hold a code.
    if (size >= 2 && size <= max_command_size) {
        bytes = ctx->get_argument_value<std::string>(0);
    }
    if (!bytes || bytes->size() < 2 || bytes->size() > max_command_size) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const std::vector<u8> command(bytes->begin(), bytes->end());
    const u16 code = static_cast<u16>(command[0] | (command[1] << 8));
    // The open command and function 2004 go together: either without the other is refused. Play
    // commands are accepted through 2002 alone.
    if ((function == 2004) != (code == code_open) || (is_play(code) && function != 2002)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (is_play(code)) {
        const u32 status = hs()->reservation_status(this);
        // A waiting session is told its play succeeded, though nothing is played and no effect id
        // is written; an unreserved one gets in_use.
        if (status == haptics_server::waiting) {
            ctx->complete(0);
            return;
        }
        if (status == haptics_server::not_reserved) {
            ctx->complete(epoc::error::in_use);
            return;
        }
    }
    const s32 state = ctx->get_argument_value<s32>(2).value_or(0);
    if (function == 2004 && state != 1 && state != 2) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    const u64 now = now_ms();
    // Runs on a copy, so a refused command or an answer that cannot be delivered leaves the
    // session's device as it was. Otherwise an effect could be playing whose id the client never
    // received.
    epoc::haptics::device next = device_;
    const epoc::haptics::result answer = next.execute(command, now);
    if (answer.status != 0) {
        ctx->complete(answer.status);
        return;
    }
    if (!answer.payload.empty()) {
        // Type and room are checked before writing, so a short buffer gets overflow instead of a
        // truncated answer.
        if (((ctx->flag() >> 3) & 7) != type_writable_des8) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
        if (ctx->get_argument_max_data_size(1) < answer.payload.size()) {
            ctx->complete(epoc::error::overflow);
            return;
        }
        if (!ctx->write_data_to_descriptor_argument(1, answer.payload.data(),
                static_cast<u32>(answer.payload.size()))) {
            ctx->complete(epoc::error::bad_descriptor);
            return;
        }
    }
    device_ = next;
    if (function == 2004) {
        device_state_ = static_cast<u32>(state);
        device_changed_ = true;
        notify_status();
    } else if (code != 9 && code != 17 && code != 27) {
        // Codes 9, 17 and 27 only read from the device and skip this. The rest may change what
        // should be heard, property changes included, since disabling has to silence the vibrator.
        hs()->update_output(this, now);
    }
    ctx->complete(0);
}

} // namespace tavrin::service
