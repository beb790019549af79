// Threads: see the header. The kept data requests, their times and the
// property listeners are touched only under the kernel lock.
#include <services/sensor/sensor.h>

#include <common/log.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/system.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <thread>
#include <vector>

namespace tavrin {

namespace {

constexpr u32 channel_info_size = sizeof(epoc::sensor_channel_info);
constexpr u32 property_size = sizeof(epoc::sensor_property);
// The guest library reads a data request's answer no sooner than this.
constexpr s64 data_floor_us = 60;
// Limit for the two buffer counts a guest can ask for in start_data_listening, and the value used
// when a count is out of range.
constexpr u32 most_buffered = 4;

// Request numbers sent by the guest. Except for op_query_channels, fetch takes argument 0 of a
// request as its channel id; a number not listed here is answered with not_supported.
enum sensor_opcode : int {
    op_query_channels = 0,
    op_open_channel = 1,
    op_close_channel = 2,
    op_start_data_listening = 3,
    op_stop_data_listening = 4,
    op_request_channel_data = 5,
    op_get_property = 6,
    op_request_property_change = 7,
    op_stop_property_change_requests = 8,
    op_get_all_properties = 9,
    op_set_property = 17,
};

// The callback state whose receive_data call runs on this thread, which
// then holds the kernel lock already.
thread_local const sensor_client_session_callback_state *receiving_state = nullptr;

// The whole records that fit go into argument 1, which takes their length;
// argument 2 gets the full count (-6 when it has no room for it).
void answer_records(service::ipc_context *ctx, const void *records, std::size_t bytes, std::size_t count) {
    // The count goes first, so a failure here leaves the record buffer untouched.
    if (!ctx->write_data_to_descriptor_argument(2, static_cast<u32>(count))) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (bytes) {
        ctx->write_data_to_descriptor_argument(1, static_cast<const u8 *>(records), static_cast<u32>(bytes));
    } else {
        // With no records the length is set to 0 explicitly, or the guest's descriptor would keep
        // its old length and seem to hold records.
        ctx->set_descriptor_argument_length(1, 0);
    }
    ctx->complete(epoc::error::none);
}

// Stores a value in a record's byte field without needing alignment. Only sizeof(T) bytes change:
// a 4-byte integer leaves the rest of the field as it was. The assertion limits values to 8 bytes,
// the size of a double.
template <typename T>
void put(u8 *field, T value) {
    static_assert(sizeof(T) <= 8);
    std::memcpy(field, &value, sizeof(T));
}

template <typename T>
T get(const u8 *field) {
    T value{};
    std::memcpy(&value, field, sizeof(T));
    return value;
}

// Copies as much of the text as max_length allows and cuts the rest. The length lives in the low
// 24 bits of length_word, so the top 8 bits are kept as they were.
void set_text(epoc::sensor_text_buffer<16> &buffer, const std::string &text) {
    const u32 n = static_cast<u32>(std::min<std::size_t>(text.size(), buffer.max_length));
    std::memcpy(buffer.data, text.data(), n);
    buffer.length_word = (buffer.length_word & 0xFF000000u) | n;
}

// A property record read from a descriptor; what the guest did not supply
// keeps the defaults (an empty text buffer of 20).
std::optional<epoc::sensor_property> read_property(service::ipc_context *ctx, int index) {
    auto record = ctx->get_argument_data_from_descriptor<epoc::sensor_property>(index);
    if (!record) {
        return std::nullopt;
    }
    const std::size_t supplied = ctx->get_argument_data_size(index);
    const epoc::sensor_property defaults;
    const std::size_t text_at = offsetof(epoc::sensor_property, text);
    // The length word takes the first 4 bytes of the text field and max_length the next 4, so each
    // is replaced by its default unless the guest supplied it whole. With only 2 bytes past
    // text_at both are replaced, with 6 only max_length. The later text copies use these words as
    // bounds.
    if (supplied < text_at + 4) {
        record->text.length_word = defaults.text.length_word;
    }
    if (supplied < text_at + 8) {
        record->text.max_length = defaults.text.max_length;
    }
    return record;
}

} // namespace

// Fills a guest record from a driver property. The ids, the type and the value are set, with
// limits for numbers only; other fields keep what the caller put there, so the caller must pass an
// initialised record.
void copy_driver_sensor_property_to_client(const drivers::sensor_property_data &data, epoc::sensor_property &record) {
    record.property_id = data.property_id;
    record.item_index = data.item_index;
    record.array_index = data.array_index;
    switch (data.type) {
    case drivers::sensor_property_data::type_int:
        record.type = epoc::sensor_property_int;
        put(record.value, data.int_value);
        put(record.maximum, data.int_max);
        put(record.minimum, data.int_min);
        break;
    case drivers::sensor_property_data::type_double:
        record.type = epoc::sensor_property_real;
        put(record.value, data.double_value);
        put(record.maximum, data.double_max);
        put(record.minimum, data.double_min);
        break;
    case drivers::sensor_property_data::type_buffer: {
        record.type = epoc::sensor_property_text;
        // Bounded both by the capacity the guest declared and by the real array. A text that does
        // not fit is not cut: the old text and length stay, though the type is already set to
        // text.
        const u32 room = std::min<u32>(record.text.max_length, sizeof(record.text.data));
        if (data.buffer.size() <= room) {
            std::memcpy(record.text.data, data.buffer.data(), data.buffer.size());
            record.text.length_word =
                (record.text.length_word & 0xFF000000u) | static_cast<u32>(data.buffer.size());
        }
        break;
    }
    default:
        break;
    }
}

// The callback state is shared with the driver callbacks and may outlive the session. They reach
// the session through its pointer, which the destructor clears, and never keep a session pointer
// of their own.
sensor_client_session::sensor_client_session(service::typical_server *svr, u64 client_ss_uid,
    epoc::version client_version)
    : service::typical_session(svr, client_ss_uid, client_version)
    , callback_state_(std::make_shared<sensor_client_session_callback_state>()) {
    callback_state_->kern = svr->get_kernel();
    callback_state_->session = this;
}

sensor_client_session::~sensor_client_session() {
    // Cleared before anything else, so a callback arriving during or after the teardown finds no
    // session and does nothing.
    callback_state_->session = nullptr;
    // Listening is stopped on all channels while the sensors still exist; the sensors themselves
    // go last, after the requests that depend on them.
    for (auto &[id, sensor] : channels_) {
        sensor->cancel_data_listening();
    }
    listeners_.clear();
    // The kept messages go back unanswered: their clients are leaving.
    data_requests_.clear();
    request_times_.clear();
    channels_.clear();
}

namespace {

// A kept request of one channel as a saved state holds it.
struct held_channel_request {
    u32 channel = 0;
    service::kept_request request;
};

} // namespace

// Saves the unanswered data and property requests by channel and, on load, brings the kept
// requests in line with the saved ones. Nothing is completed in here: what needs an answer or new
// samples is put on two lists that on_state_loaded works off later. Queued property changes are
// not part of the state.
void sensor_client_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    std::vector<held_channel_request> data;
    std::vector<held_channel_request> listening;
    if (!archive.is_loading()) {
        for (const auto &[channel, req] : data_requests_) {
            data.push_back({channel, service::kept_request_of(req.get())});
        }
        for (const auto &[channel, listener] : listeners_) {
            // A listener whose last request was answered exists without one; it has nothing to
            // save.
            if (listener.request) {
                listening.push_back({channel, service::kept_request_of(listener.request.get())});
            }
        }
    }
    archive.visit(data);
    archive.visit(listening);
    if (!archive.is_loading()) {
        return;
    }
    // The requests the state held come back, those made since are forgotten
    // unanswered; channels stay as they are. What a closed channel can no
    // longer answer is answered as its close does, once the state is whole.
    system *sys = server->get_system();
    // A channel the state does not mention yields an empty request. The comparison below then
    // fails and drops a live request, and restoring it leaves a listener without one.
    const auto held_for = [](const std::vector<held_channel_request> &held, u32 channel) {
        const auto found = std::find_if(held.begin(), held.end(), [&](const auto &h) { return h.channel == channel; });
        return found == held.end() ? service::kept_request{} : found->request;
    };
    // Left by a load whose state never became whole: another load's pool.
    for (std::unique_ptr<service::ipc_context> &req : answer_after_load_) {
        req->auto_release = false;
    }
    answer_after_load_.clear();
    rearm_after_load_.clear();
    for (auto it = data_requests_.begin(); it != data_requests_.end();) {
        // A live request survives only if the state holds the very same message for its channel.
        // It then keeps its start time, and its pending call to the sensor stays valid.
        if (held_for(data, it->first).msg != it->second->msg) {
            it->second->auto_release = false;
            request_times_.erase(it->first);
            it = data_requests_.erase(it);
        } else {
            ++it;
        }
    }
    for (const held_channel_request &h : data) {
        // The message came back with the state, but its channel is closed now. It is wrapped so
        // that on_state_loaded can cancel it and the client does not wait for ever.
        if (!channels_.contains(h.channel)) {
            answer_after_load_.push_back(std::make_unique<service::ipc_context>(sys, h.request.msg));
            continue;
        }
        // Indexing creates an empty entry when the channel has no surviving request, and this
        // tells the two cases apart. If the state holds channel 1 with another message than the
        // live one, the loop above erased it, so it is made anew here and asked again.
        std::unique_ptr<service::ipc_context> &kept = data_requests_[h.channel];
        if (!kept) {
            // Its samples went to the guest that was: the channel is asked again.
            rearm_after_load_.push_back(h.channel);
            // The floor of the answer is counted from the load, since a time of the earlier run
            // means nothing now.
            request_times_[h.channel] = std::chrono::steady_clock::now();
        }
        service::restore_kept_request(kept, h.request, sys);
    }
    // Existing listeners go first: each takes its saved request, or none. The loop after it adds
    // listeners only for open channels that have none yet, so no request is restored twice.
    for (auto &[channel, listener] : listeners_) {
        service::restore_kept_request(listener.request, held_for(listening, channel), sys);
    }
    for (const held_channel_request &h : listening) {
        if (!channels_.contains(h.channel)) {
            answer_after_load_.push_back(std::make_unique<service::ipc_context>(sys, h.request.msg));
        } else if (!listeners_.contains(h.channel)) {
            service::restore_kept_request(listeners_[h.channel].request, h.request, sys);
        }
    }
}

// Second half of a load, run when completing messages is possible again. It cancels what has no
// channel left, asks the sensors again for the restored data requests, then answers listeners that
// already have a change waiting.
void sensor_client_session::on_state_loaded() {
    for (std::unique_ptr<service::ipc_context> &req : answer_after_load_) {
        // A client that is gone gets no completion; its context is just dropped by the clear
        // below.
        if (req->requester_alive()) {
            req->complete(epoc::error::cancelled);
        }
    }
    answer_after_load_.clear();
    // Taken out of the member first, because a sensor may deliver at once, and the loop must not
    // depend on a list that can change meanwhile.
    const std::vector<u32> rearm = std::move(rearm_after_load_);
    rearm_after_load_.clear();
    for (const u32 channel : rearm) {
        drivers::sensor *sensor = get_sensor_channel(channel);
        // Checked for each channel, as an earlier step of this loop may have answered a request or
        // changed what is open.
        if (sensor && data_requests_.contains(channel)) {
            receive_data_for(channel, *sensor);
        }
    }
    // The ids are copied so the walk does not hold an iterator into listeners_ while requests are
    // being completed.
    std::vector<u32> listening;
    for (const auto &[channel, listener] : listeners_) {
        listening.push_back(channel);
    }
    for (const u32 channel : listening) {
        notify_next_property(channel);
    }
}

// Null when there is no system or no sensor driver; query_channels then reports no sensors, and
// open_channel fails.
drivers::sensor_driver *sensor_client_session::driver() const {
    system *sys = server->get_system();
    return sys ? sys->get_sensor_driver() : nullptr;
}

// Null for a channel this session has not opened. The session keeps ownership: the pointer is
// valid until close_channel or the destructor.
drivers::sensor *sensor_client_session::get_sensor_channel(u32 channel) {
    const auto found = channels_.find(channel);
    return found == channels_.end() ? nullptr : found->second.get();
}

// Dispatches one request. The query is handled first because its argument 0 is a descriptor and
// not a channel id.
void sensor_client_session::fetch(service::ipc_context *ctx) {
    const int op = ctx->msg->function;
    if (op == op_query_channels) {
        query_channels(ctx);
        return;
    }
    // A missing argument becomes channel 0 and goes through the same lookup as any other id.
    const u32 channel = ctx->get_argument_value<u32>(0).value_or(0);
    switch (op) {
    case op_open_channel:
        open_channel(ctx, channel);
        break;
    case op_close_channel:
        close_channel(ctx, channel);
        break;
    case op_start_data_listening:
        start_data_listening(ctx, channel);
        break;
    case op_stop_data_listening:
        stop_data_listening(ctx, channel);
        break;
    case op_request_channel_data:
        request_channel_data(ctx, channel);
        break;
    case op_get_property:
        get_property(ctx, channel);
        break;
    case op_request_property_change:
        request_property_change(ctx, channel);
        break;
    case op_stop_property_change_requests:
        stop_property_change_requests(ctx, channel);
        break;
    case op_get_all_properties:
        get_all_properties(ctx, channel);
        break;
    case op_set_property:
        set_property(ctx, channel);
        break;
    default:
        LOG_ERROR(service_sensor, "Unimplemented opcode for Sensor server 0x{:X}", static_cast<u32>(op));
        ctx->complete(epoc::error::not_supported);
        break;
    }
}

// Finds the sensors that match the guest's record. With room for 2 records and 5 matches, two
// records are written and the count says 5, so the guest can tell that its buffer was too small.
void sensor_client_session::query_channels(service::ipc_context *ctx) {
    const auto query = ctx->get_argument_data_from_descriptor<epoc::sensor_channel_info>(0);
    if (!query || !ctx->get_descriptor_argument_ptr(1)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    drivers::sensor_driver *sensors = driver();
    if (!sensors) {
        // No driver is not an error for a query: the guest gets an empty list and success.
        answer_records(ctx, nullptr, 0, 0);
        return;
    }
    // Zero fields stay wildcards; the texts and the id are never asked for.
    drivers::sensor_info host_query;
    host_query.channel_type = query->channel_type;
    host_query.data_type = query->data_type;
    host_query.quantity = static_cast<s32>(query->quantity);
    const std::vector<drivers::sensor_info> matches = sensors->queries_active_sensor(host_query);

    // Only whole records that fit are written; the count stays the full one.
    const std::size_t room = ctx->get_argument_max_data_size(1) / channel_info_size;
    const std::size_t written = std::min(room, matches.size());
    std::vector<epoc::sensor_channel_info> records(written);
    for (std::size_t i = 0; i < written; ++i) {
        const drivers::sensor_info &m = matches[i];
        epoc::sensor_channel_info &r = records[i];
        r.channel_id = m.channel_id;
        r.context_type = 0;
        r.quantity = static_cast<u32>(m.quantity);
        r.channel_type = m.channel_type;
        set_text(r.first_text, m.location);
        set_text(r.second_text, m.vendor);
        r.item_size = m.data_item_size;
        r.data_type = m.data_type;
    }
    answer_records(ctx, records.data(), written * channel_info_size, matches.size());
}

// Opens a channel and tells the guest its packet size. The sensor enters channels_ only after
// every step that can fail; until then an early return destroys it and leaves no trace of the
// channel.
void sensor_client_session::open_channel(service::ipc_context *ctx, u32 channel) {
    if (channels_.contains(channel)) {
        LOG_ERROR(service_sensor, "Channel with ID {} is already opened!", channel);
        ctx->complete(epoc::error::already_exists);
        return;
    }
    drivers::sensor_driver *sensors = driver();
    if (!sensors) {
        LOG_ERROR(service_sensor, "No sensor driver available, unable to open channel {}", channel);
        ctx->complete(epoc::error::not_supported);
        return;
    }
    std::unique_ptr<drivers::sensor> sensor = sensors->new_sensor_controller(channel);
    // A channel of empty records could never deliver, and would divide by 0.
    if (!sensor || sensor->data_packet_size() == 0) {
        LOG_ERROR(service_sensor, "Failed to instantiate a new sensor controller for channel!");
        ctx->complete(epoc::error::general);
        return;
    }
    const u32 four = 4;
    const u32 packet = sensor->data_packet_size();
    // Without both answers the guest cannot use the channel: it stays closed.
    if (!ctx->write_data_to_descriptor_argument(1, four) || !ctx->write_data_to_descriptor_argument(2, packet)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // The lambda holds the shared state, not the session, so it can still be called after the
    // session has gone.
    sensor->set_property_change_callback([state = callback_state_, channel](const drivers::sensor_property_data &d) {
        if (state->session) {
            state->session->store_changed_property(channel, d);
        }
    });
    channels_.emplace(channel, std::move(sensor));
    ctx->complete(epoc::error::none);
}

// Forgets a channel's data request and its start time. With a code the client is answered, if it
// still lives; without one the request is dropped silently. Nothing happens if none is kept.
void sensor_client_session::drop_data_request(u32 channel, std::optional<int> code) {
    request_times_.erase(channel);
    const auto found = data_requests_.find(channel);
    if (found == data_requests_.end()) {
        return;
    }
    // Moved out of the map before it is completed, so the channel already counts as free when the
    // client's request finishes.
    std::unique_ptr<service::ipc_context> req = std::move(found->second);
    data_requests_.erase(found);
    if (code && req->requester_alive()) {
        req->complete(*code);
    }
}

// Removes the whole listener, so changes still queued for the channel are lost with it. Its
// request may be empty, when the last one was answered and no new one came.
void sensor_client_session::drop_property_listener(u32 channel, std::optional<int> code) {
    const auto found = listeners_.find(channel);
    if (found == listeners_.end()) {
        return;
    }
    std::unique_ptr<service::ipc_context> req = std::move(found->second.request);
    listeners_.erase(found);
    if (req && code && req->requester_alive()) {
        req->complete(*code);
    }
}

void sensor_client_session::close_channel(service::ipc_context *ctx, u32 channel) {
    const auto found = channels_.find(channel);
    if (found == channels_.end()) {
        LOG_ERROR(service_sensor, "Channel with ID {} is not yet opened!", channel);
        ctx->complete(epoc::error::not_ready);
        return;
    }
    // The waiting requests are cancelled while the channel still exists, and completed before the
    // close itself, so the client has its answers when the close returns.
    drop_data_request(channel, epoc::error::cancelled);
    drop_property_listener(channel, epoc::error::cancelled);
    // The sensor leaves the map before it is destroyed. A callback made during its destruction
    // then finds neither a request nor a channel.
    std::unique_ptr<drivers::sensor> sensor = std::move(found->second);
    channels_.erase(found);
    sensor.reset();
    ctx->complete(epoc::error::none);
}

void sensor_client_session::start_data_listening(service::ipc_context *ctx, u32 channel) {
    struct listen_record {
        u32 desired;
        u32 maximum;
        u32 buffering_period;
    };
    const auto record = ctx->get_argument_data_from_descriptor<listen_record>(1);
    if (!record) {
        ctx->complete(epoc::error::argument);
        return;
    }
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // A desired count outside 1 to 4 becomes 4; a maximum below desired or above 4 becomes 4 as
    // well, which keeps 1 <= desired <= maximum <= 4. So 0 and 0 give 4 and 4, 3 and 1 give 3 and
    // 4, while 2 and 3 pass unchanged.
    const u32 desired = record->desired >= 1 && record->desired <= most_buffered ? record->desired : most_buffered;
    const u32 maximum = record->maximum < desired || record->maximum > most_buffered ? most_buffered : record->maximum;
    if (!sensor->listen_for_data(desired, maximum, record->buffering_period)) {
        LOG_ERROR(service_sensor, "Failed to listen for channel data!");
        ctx->complete(epoc::error::general);
        return;
    }
    ctx->complete(epoc::error::none);
}

void sensor_client_session::stop_data_listening(service::ipc_context *ctx, u32 channel) {
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    // The sensor is stopped before the request is cancelled, so the request is not left to a
    // sensor that will deliver nothing more.
    sensor->cancel_data_listening();
    drop_data_request(channel, epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

// Keeps the message and answers it when samples arrive. Only one request may wait for a channel; a
// second gets in_use and does not disturb the first.
void sensor_client_session::request_channel_data(service::ipc_context *ctx, u32 channel) {
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    if (data_requests_.contains(channel)) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    // Argument 1 receives the samples, argument 2 the two 32-bit counts, hence the minimum of 8
    // bytes.
    if (!ctx->get_descriptor_argument_ptr(1) || !ctx->get_descriptor_argument_ptr(2) ||
        ctx->get_argument_max_data_size(2) < 8) {
        ctx->complete(epoc::error::bad_descriptor);
        return;
    }
    // The kept copy now stands for the message, so auto_release is switched off on ctx. The
    // request and its time must both be stored before the sensor is asked, because the samples may
    // be delivered inside that very call.
    data_requests_.emplace(channel, std::make_unique<service::ipc_context>(*ctx));
    ctx->auto_release = false;
    request_times_[channel] = std::chrono::steady_clock::now();
    receive_data_for(channel, *sensor);
}

// Asks the sensor for samples and routes them to the kept request. The callback may run at once on
// this thread, where the kernel lock is already held, or later, where it must take it.
// receiving_state tells the two apart; locking again on the same thread would hang, as std::mutex
// is not recursive.
void sensor_client_session::receive_data_for(u32 channel, drivers::sensor &sensor) {
    const std::shared_ptr<sensor_client_session_callback_state> state = callback_state_;
    // The previous value is put back at the end rather than null, so a nested call for another
    // session does not make the outer one forget that it holds the lock.
    const sensor_client_session_callback_state *outer = receiving_state;
    receiving_state = state.get();
    sensor.receive_data([state, channel](const u8 *samples, std::size_t count) {
        if (receiving_state == state.get()) {
            if (state->session) {
                state->session->complete_channel_data_request_locked(channel, samples, count);
            }
            return;
        }
        // The kernel comes from the shared state, since the session may be gone by now. Whether it
        // still exists is tested only under the lock, so it cannot disappear between the test and
        // the use.
        kernel_system *kern = state->kern;
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        if (kern->is_wiping_out() || !state->session) {
            return;
        }
        state->session->complete_channel_data_request_locked(channel, samples, count);
    });
    receiving_state = outer;
}

// Answers the kept data request of a channel; the caller must hold the kernel lock. Samples that
// arrive with no request waiting are dropped. The request leaves the map first, so whatever the
// outcome a new one can be made.
void sensor_client_session::complete_channel_data_request_locked(u32 channel, const u8 *samples,
    std::size_t count) {
    const auto found = data_requests_.find(channel);
    if (found == data_requests_.end()) {
        return;
    }
    std::unique_ptr<service::ipc_context> req = std::move(found->second);
    data_requests_.erase(found);
    std::optional<std::chrono::steady_clock::time_point> asked;
    if (const auto t = request_times_.find(channel); t != request_times_.end()) {
        asked = t->second;
        request_times_.erase(t);
    }
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor || !req->requester_alive()) {
        return;
    }
    // Tested again because time has passed since the request was accepted, and one restored from a
    // saved state did not come through request_channel_data in this run.
    if (!req->get_descriptor_argument_ptr(1) || !req->get_descriptor_argument_ptr(2)) {
        req->complete(epoc::error::bad_descriptor);
        return;
    }
    if (req->get_argument_max_data_size(2) < 8) {
        req->complete(epoc::error::overflow);
        return;
    }
    const std::size_t packet = sensor->data_packet_size();
    // Only whole packets are written. With packets of 16 bytes, room for 40 and 3 samples, two
    // fit: 32 bytes are written and the header reads 3 delivered, 1 left out.
    const std::size_t room = packet ? req->get_argument_max_data_size(1) / packet : 0;
    const std::size_t fits = std::min(room, count);
    const u32 header[2] = {static_cast<u32>(count), static_cast<u32>(count - fits)};
    bool ok = req->write_data_to_descriptor_argument(2, reinterpret_cast<const u8 *>(header), sizeof(header));
    ok = ok && (fits == 0 || !samples ? req->set_descriptor_argument_length(1, 0)
                                      : req->write_data_to_descriptor_argument(1, samples,
                                            static_cast<u32>(fits * packet)));
    if (!ok) {
        req->complete(epoc::error::bad_descriptor);
        return;
    }
    // Samples that come later than the floor are answered without a wait. An early one delays the
    // completion by 60 us at most, counted from the request; the kernel lock is held meanwhile, so
    // the floor must stay short.
    if (asked) {
        // A host sleep this short overshoots by the timer slack (about 50 us
        // on Linux), doubling the wait: the rest of the floor is spun.
        const auto until = *asked + std::chrono::microseconds(data_floor_us);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
    }
    req->complete(epoc::error::none);
}

// The record serves both ways: its ids select the property, and the answer is written over it, so
// fields the driver does not supply return to the guest as they came.
void sensor_client_session::get_property(service::ipc_context *ctx, u32 channel) {
    auto record = read_property(ctx, 1);
    if (!record) {
        ctx->complete(epoc::error::argument);
        return;
    }
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    drivers::sensor_property_data data;
    if (!sensor->get_property(record->property_id, record->item_index, record->array_index, data)) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    copy_driver_sensor_property_to_client(data, *record);
    // A descriptor too short for the record is a bad argument, not success.
    const bool written = ctx->write_data_to_descriptor_argument(1, *record);
    ctx->complete(written ? epoc::error::none : epoc::error::argument);
}

// Fills as many whole records as the buffer holds and reports the full number: with room for 3 of
// 7 properties the guest gets 3 records and the count 7.
void sensor_client_session::get_all_properties(service::ipc_context *ctx, u32 channel) {
    const u8 *held = ctx->get_descriptor_argument_ptr(1);
    if (!held) {
        ctx->complete(epoc::error::argument);
        return;
    }
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    const std::vector<drivers::sensor_property_data> all = sensor->get_all_properties(nullptr);
    const std::size_t written = std::min(all.size(), ctx->get_argument_max_data_size(1) / property_size);
    // What the conversion leaves alone keeps what the buffer held.
    std::vector<epoc::sensor_property> records(written);
    if (written) {
        std::memcpy(records.data(), held, written * property_size);
    }
    for (std::size_t i = 0; i < written; ++i) {
        copy_driver_sensor_property_to_client(all[i], records[i]);
    }
    answer_records(ctx, records.data(), written * property_size, all.size());
}

// Converts the guest's record to the driver's form and passes it on; a value the sensor refuses is
// answered with argument.
void sensor_client_session::set_property(service::ipc_context *ctx, u32 channel) {
    const auto record = read_property(ctx, 1);
    if (!record) {
        ctx->complete(epoc::error::argument);
        return;
    }
    drivers::sensor *sensor = get_sensor_channel(channel);
    if (!sensor) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    drivers::sensor_property_data data;
    switch (record->type) {
    case epoc::sensor_property_text: {
        // The length comes from the guest: its low 24 bits are taken and capped to the array, so a
        // false length cannot read past the record.
        const u32 length = std::min<u32>(record->text.length_word & 0xFFFFFF, sizeof(record->text.data));
        data.set_buffer(std::string(reinterpret_cast<const char *>(record->text.data), length),
            record->item_index);
        break;
    }
    case epoc::sensor_property_real:
        data.set_double(get<double>(record->value), record->item_index);
        break;
    // Any type other than text and real is taken as an integer, unknown values included.
    default:
        data.set_int(get<s32>(record->value), record->item_index);
        break;
    }
    data.array_index = record->array_index;
    data.property_id = record->property_id;
    ctx->complete(sensor->set_property(data) ? epoc::error::none : epoc::error::argument);
}

// Keeps the message until a property changes. The first request creates the channel's listener,
// which stays after the answer and collects changes, so none is missed between one request and the
// next. If a change is already waiting, the request is answered at once.
void sensor_client_session::request_property_change(service::ipc_context *ctx, u32 channel) {
    if (!get_sensor_channel(channel)) {
        ctx->complete(epoc::error::not_found);
        return;
    }
    property_listener &listener = listeners_[channel];
    if (listener.request) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    listener.request = std::make_unique<service::ipc_context>(*ctx);
    ctx->auto_release = false;
    notify_next_property(channel);
}

// Called from the sensor's property callback. A change on a channel that nobody has asked about is
// not kept; otherwise it is queued even when no request is waiting.
void sensor_client_session::store_changed_property(u32 channel, const drivers::sensor_property_data &data) {
    const auto found = listeners_.find(channel);
    if (found == listeners_.end()) {
        return;
    }
    found->second.changes.push_back(data);
    notify_next_property(channel);
}

// Pairs the oldest queued change with the waiting request, and does nothing unless both are there.
// One request takes one change: with three queued, the first is delivered and two wait for later
// requests.
void sensor_client_session::notify_next_property(u32 channel) {
    const auto found = listeners_.find(channel);
    if (found == listeners_.end() || !found->second.request || found->second.changes.empty()) {
        return;
    }
    property_listener &listener = found->second;
    epoc::sensor_property record;
    copy_driver_sensor_property_to_client(listener.changes.front(), record);
    listener.changes.pop_front();
    // Taking the request out leaves the listener without one, so the client's next request is
    // accepted and not refused as in_use.
    std::unique_ptr<service::ipc_context> req = std::move(listener.request);
    if (!req->requester_alive()) {
        return;
    }
    req->complete(req->write_data_to_descriptor_argument(1, record) ? epoc::error::none
                                                                      : epoc::error::bad_descriptor);
}

// Cancels the waiting request, if any, and discards the queued changes. It succeeds even when
// there was no listener; a later request starts with an empty queue.
void sensor_client_session::stop_property_change_requests(service::ipc_context *ctx, u32 channel) {
    drop_property_listener(channel, epoc::error::cancelled);
    ctx->complete(epoc::error::none);
}

sensor_server::sensor_server(kernel_system *kern, system *sys)
    : service::typical_server(kern, sys, "!SensorServer") {}

// Runs the second half of the load for all sessions. The cast holds because connect creates
// sessions of this one type only.
void sensor_server::on_snapshot_restored() {
    for (auto &[id, ss] : sessions) {
        static_cast<sensor_client_session *>(ss.get())->on_state_loaded();
    }
}

void sensor_server::connect(service::ipc_context &ctx) {
    service::connect_typical_session<sensor_client_session>(*this, ctx);
}

} // namespace tavrin
