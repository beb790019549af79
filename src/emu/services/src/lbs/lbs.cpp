// Threads: see the header. Positioners, kept requests and the started flag
// are touched only under the kernel lock; the fixes only under fix_lock_.
#include <services/lbs/lbs.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tavrin {

namespace {

// Serves location requests: sessions decode them, positioners hold one pending position request
// each, and a timer event answers those from the latest driver fix. A session owns its positioners
// while the server keeps plain pointers to them, so close_positioner must run before one is
// destroyed. The driver callback only stores fixes; check_update polls them and completes
// requests. The driver starts with a position request and stops when the last positioner closes.
// Loading a state takes two steps, snapshot_state and then on_state_loaded, as requests can be
// answered and timed only once the whole state is back.
constexpr u64 check_period_us = 1000000;
// Enough for the words at 0, 8 and 12. The position values start at 32, so a buffer of just this
// size gets no coordinates.
constexpr std::size_t least_position_info = 32;
constexpr std::size_t position_part_size = 112;
constexpr std::size_t course_part_size = 152;
constexpr std::size_t module_info_size = 436;
constexpr std::size_t module_status_size = 16;
constexpr std::size_t least_options = 40;
// The three times end before offset 40, where the longer record has one more word, the
// partial-update flag.
constexpr std::size_t options_with_partial = 44;
// What the guest library takes for no position known yet.
constexpr int no_known_position = -19;

struct module_row {
    u32 id;
    const char16_t *name;
    u32 technology;
};
// The order matters: a request by index counts from 0 in this table, and its length is the module
// count told to clients.
constexpr module_row modules[] = {
    {lbs_gps_module, u"TAVRIN GPS", 1},
    {lbs_network_module, u"TAVRIN Network", 2},
};

const module_row *find_module(u32 id) {
    for (const module_row &m : modules) {
        if (m.id == id) {
            return &m;
        }
    }
    return nullptr;
}

// Numbers as fetch passes them on, with the base of the client's opcode range already taken off.
enum server_request : u32 {
    srv_cancel = 0,
    srv_nothing = 1,
    srv_default_module = 2,
    srv_module_count = 3,
    srv_module_info_by_index = 4,
    srv_module_info_by_id = 5,
    srv_module_status = 6,
    srv_notify_module_status = 7,
    srv_nothing_too = 8,
};

enum positioner_request : u32 {
    pos_cancel = 0,
    pos_open_default = 1,
    pos_open_module = 2,
    pos_open_default_too = 3,
    pos_close = 4,
    pos_set_options = 7,
    pos_get_options = 8,
    pos_last_known = 9,
    pos_notify_update = 10,
    pos_unsupported = 11,
};

// A cancel names the opcode it is meant for, in the client's own numbering: 4103 is 4096 + 7, and
// fetch turns 0x40000006 into 7 as well, srv_notify_module_status.
bool cancels_status_request(u32 function) { return function == 1006 || function == 4103 || function == 0x40000006; }
// Likewise for pos_notify_update, request 10: 8202 is 8192 + 10 and 0x4000100A is 0x40001000 + 10.
bool cancels_position_request(u32 function) {
    return function == 1110 || function == 8202 || function == 0x4000100A;
}

template <typename T>
void put(std::vector<u8> &buffer, std::size_t at, T value) {
    // A value that would not fit whole is dropped, so a short client buffer is never overrun. The
    // copy by bytes also allows offsets that are not aligned for T.
    if (at + sizeof(T) <= buffer.size()) {
        std::memcpy(buffer.data() + at, &value, sizeof(T));
    }
}

template <typename T>
T get(const std::vector<u8> &buffer, std::size_t at) {
    // A field beyond the end of the buffer reads as zero.
    T value{};
    if (at + sizeof(T) <= buffer.size()) {
        std::memcpy(&value, buffer.data() + at, sizeof(T));
    }
    return value;
}

// The client's bytes of a descriptor argument (its length); none when it is
// no descriptor.
std::optional<std::vector<u8>> client_bytes(service::ipc_context *ctx, int index) {
    const u8 *at = ctx->get_descriptor_argument_ptr(index);
    if (!at) {
        return std::nullopt;
    }
    const std::size_t size = ctx->get_argument_data_size(index);
    // A copy: callers edit it and hand it to write_back, so bytes they leave alone return to the
    // client as they were.
    return std::vector<u8>(at, at + size);
}

bool write_back(service::ipc_context *ctx, int index, const std::vector<u8> &bytes) {
    return ctx->write_data_to_descriptor_argument(index, bytes.data(), static_cast<u32>(bytes.size()));
}

} // namespace

// Position-info buffer: class word at 0 (bit 0 the position part, bit 2 the
// course part), module id at 8, 1 at 12; latitude, longitude (doubles) at 32
// and 40, altitude 48, horizontal and vertical accuracy 60 and 64, time 88;
// speed 112, heading 116, speed and heading accuracy 120 and 124, course and
// its accuracy (the heading again) 128 and 132. Without a fix the values are
// quiet NaNs; the time is written still.
void write_position_info(std::vector<u8> &buffer, const std::optional<drivers::location_fix> &fix, u64 time,
    u32 module_id) {
    // The client's class word asks for the parts, and the buffer must also have room: with class
    // word 5, 152 bytes get both parts, 112 bytes only the position.
    const u32 class_word = get<u32>(buffer, 0);
    put<u32>(buffer, 8, module_id);
    put<u32>(buffer, 12, 1);
    const double nan64 = std::bit_cast<double>(u64{0x7FF8000000000000});
    const float nan32 = std::bit_cast<float>(u32{0x7FC00000});
    // Takes the member to read, so that each float field falls back to NaN in the same way when
    // there is no fix.
    const auto f32 = [&](float drivers::location_fix::*field) { return fix ? (*fix).*field : nan32; };
    if ((class_word & 1) && buffer.size() >= position_part_size) {
        put<double>(buffer, 32, fix ? fix->latitude : nan64);
        put<double>(buffer, 40, fix ? fix->longitude : nan64);
        put<float>(buffer, 48, f32(&drivers::location_fix::altitude));
        put<float>(buffer, 60, f32(&drivers::location_fix::horizontal_accuracy));
        put<float>(buffer, 64, f32(&drivers::location_fix::vertical_accuracy));
        put<u64>(buffer, 88, time);
    }
    if ((class_word & 4) && buffer.size() >= course_part_size) {
        put<float>(buffer, 112, f32(&drivers::location_fix::speed));
        put<float>(buffer, 116, f32(&drivers::location_fix::heading));
        put<float>(buffer, 120, f32(&drivers::location_fix::speed_accuracy));
        put<float>(buffer, 124, f32(&drivers::location_fix::heading_accuracy));
        put<float>(buffer, 128, f32(&drivers::location_fix::heading));
        put<float>(buffer, 132, f32(&drivers::location_fix::heading_accuracy));
    }
}

lbs_server::lbs_server(kernel_system *kern, system *sys, const std::string &name)
    : service::typical_server(kern, sys, name)
    , timing_(kern->get_ntimer())
    , driver_(drivers::make_location_driver()) {
    // The timer callback holds the guard weakly and reaches the server only through owner, so an
    // event that fires late finds either no guard or a null owner instead of a destroyed server.
    guard_ = std::make_shared<lbs_update_guard>();
    guard_->kern = kern;
    guard_->owner = this;
    if (timing_) {
        update_event_ = timing_->register_event("LbsPositionUpdate",
            [weak = std::weak_ptr<lbs_update_guard>(guard_)](u64 id, s32) {
                const std::shared_ptr<lbs_update_guard> guard = weak.lock();
                if (!guard) {
                    return;
                }
                // The owner is looked at only with the kernel lock held, and the lock is kept
                // throughout check_update, which works on the positioners.
                const std::lock_guard<std::mutex> kernel_guard(guard->kern->kern_lock);
                if (!guard->kern->is_wiping_out() && guard->owner) {
                    guard->owner->check_update(id);
                }
            });
    }
}

lbs_server::~lbs_server() {
    // Cleared first, so that a callback arriving from here on does nothing.
    guard_->owner = nullptr;
    // Sessions go first: their positioners unregister from this server.
    sessions.clear();
    if (driver_ && started_) {
        // The driver's callback captures this server, so it must be stopped before the server's
        // members go.
        driver_->stop();
    }
    started_ = false;
    // A negative id means that no event was registered; the scheduling methods make the same test.
    if (timing_ && update_event_ >= 0) {
        timing_->remove_event(update_event_);
    }
}

void lbs_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<lbs_client_session>(*this, ctx);
}

void lbs_server::on_snapshot_restored() {
    for (auto &[id, ss] : sessions) {
        // The cast relies on connect, which creates its sessions as lbs_client_session.
        static_cast<lbs_client_session *>(ss.get())->on_state_loaded();
    }
}

// Stores the fix twice: current_fix_ is dropped when the driver stops, last_known_fix_ outlives
// that and answers pos_last_known.
void lbs_server::on_fix(const drivers::location_fix &fix) {
    const std::lock_guard<std::mutex> guard(fix_lock_);
    current_fix_ = fix;
    last_known_fix_ = fix;
}

std::optional<drivers::location_fix> lbs_server::last_known_fix() {
    const std::lock_guard<std::mutex> guard(fix_lock_);
    return last_known_fix_;
}

// The caller's slot owns the new positioner and the server records a plain pointer. Ids come from
// one counter for all sessions, unlike handles, so an id alone can tell the timer event whose
// check it is.
lbs_positioner *lbs_server::new_positioner(std::unique_ptr<lbs_positioner> &owner, u32 module_id) {
    owner = std::make_unique<lbs_positioner>();
    owner->id = ++last_positioner_id_;
    owner->module_id = module_id;
    positioners_[owner->id] = owner.get();
    return owner.get();
}

void lbs_server::unschedule(lbs_positioner &p) {
    if (timing_ && update_event_ >= 0) {
        timing_->unschedule_event(update_event_, p.id);
    }
}

// Leaves p.request alone, so callers run cancel_update first, and they destroy p afterwards. Once
// the id is erased, check_update can no longer reach p.
void lbs_server::close_positioner(lbs_positioner &p) {
    unschedule(p);
    positioners_.erase(p.id);
    if (positioners_.empty() && started_) {
        if (driver_) {
            // Stopped before fix_lock_ is taken: on_fix needs that lock, so holding it here could
            // block a stop that waits for a running callback.
            driver_->stop();
        }
        started_ = false;
        const std::lock_guard<std::mutex> guard(fix_lock_);
        // Otherwise the next positioner opened could be answered with a fix from before the stop.
        current_fix_.reset();
    }
}

// May be called for each request: started_ lets only the first call through until the driver is
// stopped again.
void lbs_server::start_driver() {
    if (driver_ && !started_) {
        started_ = true;
        driver_->start([this](const drivers::location_fix &fix) { on_fix(fix); });
    }
}

// Takes an absolute time in microseconds. The old event is removed first, so a positioner has at
// most one check scheduled, and the time is kept in p.due for saved states.
void lbs_server::schedule_at(lbs_positioner &p, u64 due) {
    if (!timing_ || update_event_ < 0) {
        return;
    }
    const u64 now = timing_->microseconds();
    unschedule(p);
    p.due = due;
    // A time already past gives a delay of 0; the unsigned subtraction would otherwise wrap.
    timing_->schedule_event(due > now ? static_cast<s64>(due - now) : 0, update_event_, p.id);
}

// Sets the deadline and the first check of a new request. With the last update at 10 s, an
// interval of 5 s, a timeout of 6 s and now at 12 s, the earliest answer is at 15 s, the deadline
// at 21 s and the first check at 15 s.
void lbs_server::schedule_update(lbs_positioner &p) {
    const u64 now = timing_ ? timing_->microseconds() : 0;
    u64 earliest = now;
    if (p.updated && p.update_interval > 0) {
        earliest = std::max(now, p.last_update + static_cast<u64>(p.update_interval));
    }
    // The timeout counts from the earliest allowed answer, not from the request. A deadline of 0
    // means no limit.
    p.deadline = p.update_timeout > 0 ? earliest + static_cast<u64>(p.update_timeout) : 0;
    const u64 floor = std::max(now + check_period_us, earliest);
    // The first check is at least a second away unless the deadline is nearer: with no interval
    // and a timeout of 0.5 s it comes after 0.5 s.
    schedule_at(p, p.deadline == 0 || p.deadline >= floor ? floor : p.deadline);
}

void lbs_server::schedule_check(lbs_positioner &p, u64 time) {
    // A check never goes past the deadline: with the next one wanted at 21.4 s and a deadline of
    // 21 s, it runs at 21 s.
    schedule_at(p, p.deadline != 0 && p.deadline < time ? p.deadline : time);
}

// Ends a pending request with the given code, or drops it unanswered when there is no code. Does
// no harm when nothing is pending.
void lbs_server::cancel_update(lbs_positioner &p, std::optional<int> code) {
    unschedule(p);
    // Moving the request out empties the slot, which marks the positioner as free for a new one.
    std::unique_ptr<service::ipc_context> req = std::move(p.request);
    if (req && code && req->requester_alive()) {
        req->complete(*code);
    }
}

void lbs_server::check_update(u64 positioner_id) {
    const auto found = positioners_.find(positioner_id);
    // The event carries an id, not a pointer, so a positioner that has closed or has nothing
    // pending is simply passed over.
    if (found == positioners_.end() || !found->second->request) {
        return;
    }
    lbs_positioner &p = *found->second;
    std::optional<drivers::location_fix> fix;
    {
        const std::lock_guard<std::mutex> guard(fix_lock_);
        // Copied under the lock, so on_fix is not held up while the answer is written.
        fix = current_fix_;
    }
    const u64 now = timing_ ? timing_->microseconds() : 0;
    int result = epoc::error::none;
    if (!fix) {
        // The deadline is looked at only without a fix, so a fix that is there at the last check
        // still succeeds. It also comes before the partial case: once the time is up, the client
        // gets a timeout even if it accepts partial updates.
        if (p.deadline != 0 && p.deadline <= now) {
            result = epoc::error::timed_out;
        } else if (p.accept_partial) {
            result = 2;
        } else {
            // Nothing to answer with yet: the request stays in place and is checked again a second
            // later, or at the deadline if that is sooner.
            schedule_check(p, now + check_period_us);
            return;
        }
    }
    // Taken out before it is completed, so the positioner is free once the client learns of the
    // answer. The update time is set for timeouts too, and the next interval counts from it.
    std::unique_ptr<service::ipc_context> req = std::move(p.request);
    p.last_update = now;
    p.updated = true;
    if (!req->requester_alive()) {
        return;
    }
    if (result == epoc::error::timed_out) {
        req->complete(result);
        return;
    }
    // Read afresh, as the guest may have changed the descriptor since notify_position_update
    // tested it.
    std::optional<std::vector<u8>> buffer = client_bytes(req.get(), 0);
    if (!buffer || buffer->size() < least_position_info) {
        req->complete(epoc::error::argument);
        return;
    }
    // With result 2, a partial update, no fix is passed and the values become NaN. The time
    // written is that of the answer.
    write_position_info(*buffer, result == 0 ? fix : std::nullopt, kern->universal_time(), p.module_id);
    req->complete(write_back(req.get(), 0, *buffer) ? result : epoc::error::bad_descriptor);
}

lbs_client_session::lbs_client_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version) {}

lbs_client_session::~lbs_client_session() {
    // The client is leaving: kept requests go back unanswered.
    for (auto &[handle, p] : positioners_) {
        // Without a code the request is dropped, not completed. The server's pointer must go as
        // well before the map is cleared below.
        lbs()->cancel_update(*p, std::nullopt);
        lbs()->close_positioner(*p);
    }
    positioners_.clear();
    status_request_.reset();
}

namespace {

// A positioner's pending request as a saved state holds it, with its timing.
struct held_position_request {
    u32 handle = 0;
    u64 positioner_id = 0;
    service::kept_request request;
    // Both are absolute timer times, so they still fit after a load, when the timer's clock is
    // restored as well.
    u64 deadline = 0;
    u64 due = 0;
    u64 last_update = 0;
    bool updated = false;
};

} // namespace

// Saves and loads through the same calls, so positions and status must stay in this order. When
// loading, it restores the requests but answers and schedules nothing; on_state_loaded does that.
void lbs_client_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    std::vector<held_position_request> positions;
    service::kept_request status = service::kept_request_of(status_request_.get());
    if (!archive.is_loading()) {
        for (const auto &[handle, p] : positioners_) {
            if (p->request) {
                positions.push_back({handle, p->id, service::kept_request_of(p->request.get()), p->deadline, p->due,
                    p->last_update, p->updated});
            }
        }
    }
    archive.visit(positions);
    archive(status);
    if (!archive.is_loading()) {
        return;
    }
    system *sys = server->get_system();
    // Left by a load whose state never became whole: another load's pool.
    for (std::unique_ptr<service::ipc_context> &req : answer_after_load_) {
        // These contexts must not release their messages when destroyed, as the messages are not
        // from the present pool.
        req->auto_release = false;
    }
    answer_after_load_.clear();
    reschedule_after_load_.clear();
    service::restore_kept_request(status_request_, status, sys);
    for (auto &[handle, p] : positioners_) {
        const u32 h = handle;
        const u64 id = p->id;
        // Both numbers must agree: a handle counts only within its session, so the same handle may
        // by now stand for a positioner with another id.
        const auto held = std::find_if(positions.begin(), positions.end(),
            [h, id](const held_position_request &r) { return r.handle == h && r.positioner_id == id; });
        if (held == positions.end()) {
            // The positioner had nothing pending in the saved state, so its present request and
            // its timer event both go.
            lbs()->unschedule(*p);
            service::restore_kept_request(p->request, {}, sys);
            continue;
        }
        service::restore_kept_request(p->request, held->request, sys);
        p->deadline = held->deadline;
        p->due = held->due;
        p->last_update = held->last_update;
        p->updated = held->updated;
        reschedule_after_load_.push_back(handle);
        // What is left after the loop are saved requests whose positioner no longer exists.
        positions.erase(held);
    }
    for (const held_position_request &gone : positions) {
        // If handles 1 and 2 had requests when saved and 2 has been closed since, 1 goes on
        // waiting and 2 lands here, to be answered as cancelled.
        answer_after_load_.push_back(std::make_unique<service::ipc_context>(sys, gone.request.msg));
    }
}

// Second step of a load. Both lists are emptied, so running it again without another load does
// nothing.
void lbs_client_session::on_state_loaded() {
    for (std::unique_ptr<service::ipc_context> &req : answer_after_load_) {
        if (req->requester_alive()) {
            req->complete(epoc::error::cancelled);
        }
    }
    answer_after_load_.clear();
    // The timer runs on the restored clock now: the checks come when the
    // state had them due.
    for (const u32 handle : reschedule_after_load_) {
        const auto found = positioners_.find(handle);
        if (found != positioners_.end() && found->second->request) {
            // The driver may have been stopped since the state was saved, and a restored request
            // needs it running to get a fix.
            lbs()->start_driver();
            lbs()->schedule_at(*found->second, found->second->due);
        }
    }
    reschedule_after_load_.clear();
}

// Maps two opcode families onto the same request numbers. 4101 is server request 5 and 8202
// positioner request 10. In the 0x40000000 family the server numbers skip 1: 0x40000000 is 0,
// 0x40000001 is 2 and 0x40000006 is 7, while positioner numbers follow 0x40001000 without a gap.
void lbs_client_session::fetch(service::ipc_context *ctx) {
    const u32 function = static_cast<u32>(ctx->msg->function);
    if (function >= 4096 && function < 8192) {
        fetch_server(ctx, function - 4096);
    } else if (function >= 8192 && function < 12288) {
        fetch_positioner(ctx, function - 8192);
    } else if (function == 0x40000000) {
        fetch_server(ctx, 0);
    } else if (function > 0x40000000 && function < 0x40001000) {
        fetch_server(ctx, function - 0x40000000 + 1);
    } else if (function >= 0x40001000 && function < 0x40002000) {
        fetch_positioner(ctx, function - 0x40001000);
    } else {
        LOG_ERROR(service_lbs, "Unimplemented location server opcode 0x{:X}", function);
        ctx->complete(epoc::error::not_supported);
    }
}

void lbs_client_session::module_info(service::ipc_context *ctx, std::optional<u32> index) {
    const module_row *m = nullptr;
    if (index) {
        // An index past the table, such as 2 with two modules, ends as not found.
        m = *index < std::size(modules) ? &modules[*index] : nullptr;
    } else if (const auto id = ctx->get_argument_data_from_descriptor<u32>(0, true)) {
        m = find_module(*id);
    }
    if (!m) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    std::optional<std::vector<u8>> record = client_bytes(ctx, 1);
    if (!record || record->size() < module_info_size) {
        ctx->complete(epoc::error::argument);
        return;
    }
    std::vector<u8> &r = *record;
    const std::u16string name(m->name);
    put<u32>(r, 8, m->id);
    put<u32>(r, 12, 1);
    // The name is laid out as a descriptor with its own buffer: the length in the low bits under
    // the type, then the maximum of 64, then the text from 24. Ten characters give 0x3000000A.
    put<u32>(r, 16, 0x30000000u | static_cast<u32>(name.size()));
    put<u32>(r, 20, 64);
    for (std::size_t i = 0; i < name.size() && i < 64; ++i) {
        put<u16>(r, 24 + i * 2, static_cast<u16>(name[i]));
    }
    put<u32>(r, 340, m->technology);
    put<u32>(r, 344, 1);
    put<u32>(r, 348, 15);
    put<u32>(r, 352, 7);
    for (std::size_t at = 356; at <= 376; at += 4) {
        put<u32>(r, at, 1);
    }
    put<u32>(r, 432, 1);
    ctx->complete(write_back(ctx, 1, r) ? epoc::error::none : epoc::error::bad_descriptor);
}

void lbs_client_session::fetch_server(service::ipc_context *ctx, u32 request) {
    switch (request) {
    case srv_cancel: {
        // An argument that cannot be read counts as 0, which matches no opcode that can be
        // cancelled.
        const u32 function = ctx->get_argument_value<u32>(0).value_or(0);
        if (!cancels_status_request(function)) {
            ctx->complete(epoc::error::not_supported);
            return;
        }
        if (!status_request_) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        // Two completions follow: the kept request ends as cancelled, then the cancel call itself
        // succeeds.
        std::unique_ptr<service::ipc_context> req = std::move(status_request_);
        if (req->requester_alive()) {
            req->complete(epoc::error::cancelled);
        }
        ctx->complete(epoc::error::none);
        return;
    }
    case srv_nothing:
    case srv_nothing_too:
        ctx->complete(epoc::error::none);
        return;
    case srv_default_module:
    case srv_module_count: {
        const u32 value = request == srv_default_module ? lbs_gps_module : static_cast<u32>(std::size(modules));
        ctx->complete(ctx->write_data_to_descriptor_argument(0, value) ? epoc::error::none
                                                                       : epoc::error::argument);
        return;
    }
    case srv_module_info_by_index: {
        const auto index = ctx->get_argument_value<u32>(0);
        if (!index) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        module_info(ctx, index);
        return;
    }
    case srv_module_info_by_id:
        module_info(ctx, std::nullopt);
        return;
    case srv_module_status: {
        const auto id = ctx->get_argument_data_from_descriptor<u32>(0, true);
        if (!id || !find_module(*id)) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        std::optional<std::vector<u8>> record = client_bytes(ctx, 1);
        if (!record || record->size() < module_status_size) {
            ctx->complete(epoc::error::argument);
            return;
        }
        put<u32>(*record, 8, 6);
        put<u32>(*record, 12, 1);
        ctx->complete(write_back(ctx, 1, *record) ? epoc::error::none : epoc::error::bad_descriptor);
        return;
    }
    case srv_notify_module_status:
        // A session keeps one status request at a time; a second is refused and the first stays
        // pending.
        if (status_request_) {
            ctx->complete(epoc::error::in_use);
            return;
        }
        status_request_ = std::make_unique<service::ipc_context>(*ctx);
        // The kept copy answers this message later, so ctx must not release it on return.
        ctx->auto_release = false;
        return;
    default:
        LOG_ERROR(service_lbs, "Unimplemented location server request {}", request);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

void lbs_client_session::open_positioner(service::ipc_context *ctx, u32 module_id) {
    const u32 handle = last_handle_ + 1;
    // A handle the guest is not told is no positioner of its own.
    if (!ctx->write_data_to_descriptor_argument(3, handle)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Moves on only once the guest has the handle. Closing never lowers it, so a closed handle is
    // not given out again in the running session.
    last_handle_ = handle;
    // The index operator makes an empty slot, which new_positioner fills.
    lbs()->new_positioner(positioners_[handle], module_id);
    ctx->complete(epoc::error::none);
}

void lbs_client_session::fetch_positioner(service::ipc_context *ctx, u32 request) {
    // The open requests come before the handle lookup, as for them argument 3 is where the new
    // handle is written, not one to read.
    if (request == pos_open_default || request == pos_open_default_too) {
        open_positioner(ctx, lbs_gps_module);
        return;
    }
    if (request == pos_open_module) {
        const auto id = ctx->get_argument_data_from_descriptor<u32>(0, true);
        if (!id || !find_module(*id)) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        open_positioner(ctx, *id);
        return;
    }
    const auto handle = ctx->get_argument_value<u32>(3);
    // An unreadable handle argument is treated like an unknown handle.
    const auto found = handle ? positioners_.find(*handle) : positioners_.end();
    if (found == positioners_.end()) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    lbs_positioner &p = *found->second;
    switch (request) {
    case pos_cancel: {
        const u32 function = ctx->get_argument_value<u32>(0).value_or(0);
        if (!cancels_position_request(function) || !p.request) {
            ctx->complete(epoc::error::not_found);
            return;
        }
        lbs()->cancel_update(p, epoc::error::cancelled);
        ctx->complete(epoc::error::none);
        return;
    }
    case pos_close: {
        // The order is fixed: answer the pending request, take the positioner off the server and
        // its timer, then erase it, which destroys p.
        lbs()->cancel_update(p, epoc::error::cancelled);
        lbs()->close_positioner(p);
        positioners_.erase(found);
        ctx->complete(epoc::error::none);
        return;
    }
    case 5:
    case 6:
        ctx->complete(epoc::error::none);
        return;
    case pos_set_options:
        set_update_options(ctx, p);
        return;
    case pos_get_options:
        get_update_options(ctx, p);
        return;
    case pos_last_known:
        last_known_position(ctx);
        return;
    case pos_notify_update:
        notify_position_update(ctx, p);
        return;
    case pos_unsupported:
        ctx->complete(epoc::error::not_supported);
        return;
    default:
        LOG_ERROR(service_lbs, "Unimplemented positioner request {}", request);
        ctx->complete(epoc::error::not_supported);
        return;
    }
}

void lbs_client_session::set_update_options(service::ipc_context *ctx, lbs_positioner &p) {
    const std::optional<std::vector<u8>> record = client_bytes(ctx, 0);
    if (!record || record->size() < least_options) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const s64 interval = get<s64>(*record, 8);
    const s64 timeout = get<s64>(*record, 16);
    const s64 max_age = get<s64>(*record, 24);
    // Zero switches a limit off. Otherwise the timeout must exceed the interval, so 5 s with 5 s
    // is refused and 6 s with 5 s passes, and the maximum age must stay below a nonzero interval.
    if (interval < 0 || timeout < 0 || max_age < 0 || (timeout != 0 && timeout <= interval) ||
        (max_age != 0 && interval != 0 && max_age >= interval)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Stored only after all checks, so a refused record changes nothing. A pending request keeps
    // its deadline, but check_update reads accept_partial afresh.
    p.update_interval = interval;
    p.update_timeout = timeout;
    p.max_update_age = max_age;
    // A record without the flag turns partial updates off, even if they were on before.
    p.accept_partial = record->size() >= options_with_partial && get<u32>(*record, 40) != 0;
    ctx->complete(epoc::error::none);
}

void lbs_client_session::get_update_options(service::ipc_context *ctx, lbs_positioner &p) {
    std::optional<std::vector<u8>> record = client_bytes(ctx, 0);
    if (!record || record->size() < least_options) {
        ctx->complete(epoc::error::argument);
        return;
    }
    put<s64>(*record, 8, p.update_interval);
    put<s64>(*record, 16, p.update_timeout);
    put<s64>(*record, 24, p.max_update_age);
    // The flag is written only where the client's record has room for it; a shorter one still gets
    // the three times.
    if (record->size() >= options_with_partial) {
        put<u32>(*record, 40, p.accept_partial ? 1 : 0);
    }
    ctx->complete(write_back(ctx, 0, *record) ? epoc::error::none : epoc::error::bad_descriptor);
}

void lbs_client_session::last_known_position(service::ipc_context *ctx) {
    const std::optional<drivers::location_fix> fix = lbs()->last_known_fix();
    // Tested before the buffer, so without a fix the client gets this code even if its descriptor
    // is unusable.
    if (!fix) {
        ctx->complete(no_known_position);
        return;
    }
    std::optional<std::vector<u8>> buffer = client_bytes(ctx, 0);
    if (!buffer || buffer->size() < least_position_info) {
        ctx->complete(epoc::error::argument);
        return;
    }
    write_position_info(*buffer, fix, server->get_kernel()->universal_time(), 0);
    ctx->complete(write_back(ctx, 0, *buffer) ? epoc::error::none : epoc::error::bad_descriptor);
}

void lbs_client_session::notify_position_update(service::ipc_context *ctx, lbs_positioner &p) {
    if (p.request) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // Refused before anything is kept, so a bad buffer neither starts the driver nor occupies the
    // positioner.
    if (ctx->get_argument_data_size(0) < least_position_info || !ctx->get_descriptor_argument_ptr(0)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    lbs()->start_driver();
    p.request = std::make_unique<service::ipc_context>(*ctx);
    ctx->auto_release = false;
    // Comes after the request is stored, as check_update ignores a positioner without one.
    lbs()->schedule_update(p);
}

} // namespace tavrin
