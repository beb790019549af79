// DevSound sessions: initialise, configuration queries, the shared chunk and
// its hardware buffer record, playback and recording through DSP streams.
//
// Threads: requests on the OS thread under the kernel lock; the streams'
// buffer-ready callbacks on the host audio thread, which only try the kernel
// lock; the underflow event on the timing thread, which takes it. The session
// mutex comes second and guards the kept requests, the record, the chunk and
// the activity; stream starts and stops stay outside it, since they take the
// driver's lock, which the audio thread holds around its callbacks. Recorded
// blocks are filled in host memory on the audio thread and copied into the
// chunk, looked up afresh, under the kernel lock.
#include <services/audio/mmf/dev.h>

#include <common/log.h>
#include <config/config.h>
#include <kernel/call_lock.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/msg_queue.h>
#include <kernel/ntimer.h>
#include <kernel/process.h>
#include <kernel/session.h>
#include <kernel/state_archive.h>
#include <kernel/svc/call_support.h>
#include <kernel/thread.h>
#include <system/epoc/des.h>
#include <system/system.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tavrin::epoc {

u32 freq_enum_to_number(u32 rate_bit) {
    switch (rate_bit) {
    case 1: return 8000;
    case 2: return 11025;
    case 4: return 16000;
    case 8: return 22050;
    case 16: return 32000;
    case 32: return 44100;
    case 64: return 48000;
    case 128: return 88200;
    case 256: return 96000;
    case 512: return 12000;
    case 1024: return 24000;
    case 2048: return 64000;
    default: return 8000;
    }
}

u32 mmf_capabilities::average_bytes_per_sample() const {
    u32 bytes = 0;
    if (encoding == 1 || encoding == 4 || encoding == 8) {
        bytes = 1;
    } else if (encoding == 2) {
        bytes = 2;
    }
    return bytes * channels;
}

u32 mmf_capabilities::buffer_size_recommended() const {
    const u64 size = u64{average_bytes_per_sample()} * freq_enum_to_number(rate) / 4;
    return static_cast<u32>(size / 2048 * 2048);
}

} // namespace tavrin::epoc

namespace tavrin::service {

namespace {

constexpr const char *underflow_event_name = "MMFUnderflowEvent";
constexpr u64 underflow_delay_us = 100000;
constexpr s32 err_general = -2;

u32 rounded(u32 size) { return static_cast<u32>((u64{size} + 2047) / 2048 * 2048); }

// Buffer size for a configured rate and channel count.
u32 config_buffer_size(u32 hz, u32 channels) {
    u32 base = 2048;
    switch (hz) {
    case 16000:
    case 22050: base = 4096; break;
    case 24000:
    case 32000: base = 8192; break;
    case 44100:
    case 48000:
    case 64000: base = 12288; break;
    case 88200:
    case 96000: base = 16384; break;
    default: break;
    }
    const u64 size = u64{base} * std::max<u32>(channels, 1);
    return size == 0 ? 2048 : static_cast<u32>(std::min<u64>(size, 16384));
}

std::optional<epoc::mmf_dev_sound_proxy_settings> read_settings(ipc_context *ctx, int index) {
    return ctx->get_argument_data_from_descriptor<epoc::mmf_dev_sound_proxy_settings>(index);
}

void write_settings(ipc_context *ctx, int index, const epoc::mmf_dev_sound_proxy_settings &s) {
    ctx->write_data_to_descriptor_argument(index, reinterpret_cast<const u8 *>(&s), sizeof(s), nullptr, true);
}

// Answers a settings query: the guest's record comes back with fill's
// change, or fill's error completes it unwritten.
template <typename F>
void answer_settings(ipc_context *ctx, F &&fill) {
    auto settings = read_settings(ctx, 2);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const int err = fill(*settings);
    if (err == 0) {
        write_settings(ctx, 2, *settings);
    }
    ctx->complete(err);
}

} // namespace

mmf_dev_server::mmf_dev_server(kernel_system *kern, system *sys, audio_driver_source audio)
    : typical_server(kern, sys, "!MMFDevServer")
    , audio_(std::move(audio)) {
    const config::state *conf = kern ? kern->get_settings() : nullptr;
    if (conf && conf->report_mmfdev_underflow) {
        flags_ |= flag_report_underflow;
    }
}

void mmf_dev_server::connect(ipc_context &ctx) { connect_typical_session<mmf_dev_server_session>(*this, ctx); }

drivers::audio_driver *mmf_dev_server::audio_driver() const {
    if (audio_) {
        return audio_();
    }
    return sys ? sys->get_audio_driver() : nullptr;
}

struct mmf_dev_server_session::op_row {
    int a;
    int b;
    int b_also;
    void (mmf_dev_server_session::*handler)(ipc_context *);
};

// Function numbers of the older (A) and newer (B) proxies; -1: none.
const mmf_dev_server_session::op_row mmf_dev_server_session::ops[] = {
    {52, 0, 65, &mmf_dev_server_session::complete_zero},
    {0, 1, -1, &mmf_dev_server_session::init0},
    {3, 4, -1, &mmf_dev_server_session::init3},
    {4, 5, -1, &mmf_dev_server_session::capabilities},
    {5, 6, -1, &mmf_dev_server_session::get_config},
    {6, 7, -1, &mmf_dev_server_session::set_config},
    {7, 8, -1, &mmf_dev_server_session::max_volume},
    {8, 9, -1, &mmf_dev_server_session::volume},
    {9, 10, -1, &mmf_dev_server_session::set_volume},
    {10, 11, -1, &mmf_dev_server_session::max_gain},
    {11, 12, -1, &mmf_dev_server_session::gain},
    {12, 13, -1, &mmf_dev_server_session::set_gain},
    {13, 14, -1, &mmf_dev_server_session::play_balance},
    {14, 15, -1, &mmf_dev_server_session::set_play_balance},
    {19, 55, -1, &mmf_dev_server_session::get_buffer},
    {20, -1, -1, &mmf_dev_server_session::cancel_get_buffer},
    {21, -1, -1, &mmf_dev_server_session::complete_error},
    {22, -1, -1, &mmf_dev_server_session::cancel_complete_error},
    {25, 25, -1, &mmf_dev_server_session::play_init},
    {26, 26, -1, &mmf_dev_server_session::record_init},
    {27, 27, -1, &mmf_dev_server_session::play_data},
    {28, 28, -1, &mmf_dev_server_session::record_data},
    {29, 29, 62, &mmf_dev_server_session::stop},
    {37, 38, -1, &mmf_dev_server_session::set_volume_ramp},
    {38, 39, -1, &mmf_dev_server_session::get_supported_input_data_types},
    {40, 41, -1, &mmf_dev_server_session::copy_fourcc_array},
    {-1, 42, -1, &mmf_dev_server_session::samples_recorded},
    {42, 43, -1, &mmf_dev_server_session::samples_played},
    {44, 45, -1, &mmf_dev_server_session::set_priority_settings},
    {-1, 56, -1, &mmf_dev_server_session::get_recorded_buffer},
};

mmf_dev_server_session::mmf_dev_server_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version)
    : typical_session(svr, client_ss_uid, client_version) {}

mmf_dev_server_session::~mmf_dev_server_session() {
    // First: no callback runs once the stream is gone, and no recorded block
    // lands in the chunk.
    stream_.reset();
    cancel_underflow();
    kernel_system *k = kern();
    if (k && !k->is_wiping_out()) {
        if (auto *queue = event_queue()) {
            queue->decrease_access_count();
        }
        // The chunk goes with its last reference: a guest handle may hold it.
        deref_audio_buffer_chunk();
    }
}

kernel_system *mmf_dev_server_session::kern() const { return server ? server->get_kernel() : nullptr; }

bool mmf_dev_server_session::numbering_a() const {
    const int ver = kern()->get_epoc_version();
    return ver == static_cast<int>(epocver::epoc91) || ver == static_cast<int>(epocver::epoc93fp1) ||
           ver == static_cast<int>(epocver::epoc93fp2) || ver == static_cast<int>(epocver::epoc94);
}

bool mmf_dev_server_session::record_v2() const {
    return kern()->get_epoc_version() >= static_cast<int>(epocver::epoc95);
}

drivers::dsp_output_stream *mmf_dev_server_session::output() const {
    return stream_ && !stream_->is_recording() ? dynamic_cast<drivers::dsp_output_stream *>(stream_.get())
                                               : nullptr;
}

drivers::dsp_input_stream *mmf_dev_server_session::input() const {
    return dynamic_cast<drivers::dsp_input_stream *>(stream_.get());
}

kernel::chunk *mmf_dev_server_session::chunk() const {
    return chunk_id_ ? kern()->get_by_id<kernel::chunk>(kernel::object_type::chunk, chunk_id_) : nullptr;
}

kernel::msg_queue *mmf_dev_server_session::event_queue() const {
    return queue_id_ ? kern()->get_by_id<kernel::msg_queue>(kernel::object_type::msg_queue, queue_id_) : nullptr;
}

void mmf_dev_server_session::fetch(ipc_context *ctx) {
    const int function = ctx->msg->function;
    if (kern()->get_epoc_version() == static_cast<int>(epocver::epoc91) && function == 46) {
        set_priority_settings(ctx);
        return;
    }
    const bool a = numbering_a();
    for (const op_row &row : ops) {
        if (a ? row.a == function : (row.b == function || row.b_also == function)) {
            (this->*row.handler)(ctx);
            return;
        }
    }
    LOG_ERROR(service_mmfaudio, "Unimplemented MMF dev server session opcode {}", function);
    ctx->complete(epoc::error::not_supported);
}

void mmf_dev_server_session::complete_zero(ipc_context *ctx) { ctx->complete(0); }

void mmf_dev_server_session::init0(ipc_context *ctx) { init(ctx, false); }
void mmf_dev_server_session::init3(ipc_context *ctx) { init(ctx, true); }

void mmf_dev_server_session::init(ipc_context *ctx, bool with_type) {
    if (stream_ && output() && stream_->is_playing()) {
        ctx->complete(epoc::error::in_use);
        return;
    }
    const auto settings = read_settings(ctx, 1);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const s32 mode = settings->mode;
    if (mode != epoc::mmf_state_playing && mode != epoc::mmf_state_tone_playing &&
        mode != epoc::mmf_state_recording) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    if (!numbering_a() && !set_event_msg_queue(ctx)) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    // The stream's ring and queue are the client's host memory, charged
    // before the stream is made.
    if (!stream_charge_.hold(ctx->client_memory_account(),
                             drivers::dsp_stream_fixed_bytes(mode == epoc::mmf_state_recording))) {
        LOG_WARN(service_mmfaudio, "DevSound is refused a stream: the client holds its budget of host memory");
        fail_init(ctx, epoc::error::no_memory);
        return;
    }
    init_mode_ = static_cast<epoc::mmf_state>(mode);
    init_stream_through_state();
    if (!with_type) {
        send_event_to_msg_queue(epoc::mmf_dev_init_complete, 0);
        ctx->complete(0);
        return;
    }
    if (stream_ && stream_->format(settings->data_type)) {
        send_event_to_msg_queue(epoc::mmf_dev_init_complete, 0);
        ctx->complete(0);
        return;
    }
    LOG_ERROR(service_mmfaudio, "Failed to set target audio format");
    fail_init(ctx, err_general);
}

void mmf_dev_server_session::fail_init(ipc_context *ctx, s32 error) {
    if (event_queue()) {
        send_event_to_msg_queue(epoc::mmf_dev_init_complete, error);
        ctx->complete(0);
    } else {
        ctx->complete(error);
    }
}

bool mmf_dev_server_session::set_event_msg_queue(ipc_context *ctx) {
    const auto handle = ctx->get_argument_value<u32>(2);
    auto *queue = handle ? epoc::svc::object_of<kernel::msg_queue>(kern(), *handle, ctx->msg->own_thr) : nullptr;
    if (!queue) {
        return false;
    }
    queue->increase_access_count();
    if (auto *old = event_queue()) {
        old->decrease_access_count();
    }
    queue_id_ = queue->unique_id();
    return true;
}

void mmf_dev_server_session::send_event_to_msg_queue(u32 kind, s32 error) {
    kernel::msg_queue *queue = event_queue();
    if (!queue) {
        return;
    }
    epoc::mmf_dev_sound_queue_item item{};
    item.request_kind = kind;
    item.header_size = 16;
    item.header_max = 16;
    item.error = error;
    if (!queue->send(&item, sizeof(item))) {
        LOG_WARN(service_mmfaudio, "DevSound event {} does not fit the client's queue", kind);
    }
}

void mmf_dev_server_session::init_stream_through_state() {
    drivers::audio_driver *driver = dev_server()->audio_driver();
    if (init_mode_ != epoc::mmf_state_playing && init_mode_ != epoc::mmf_state_tone_playing &&
        init_mode_ != epoc::mmf_state_recording) {
        LOG_ERROR(service_mmfaudio, "Unsupported MMF state {}", static_cast<s32>(init_mode_));
        return;
    }
    if (stream_) {
        stream_->stop();
    }
    if (auto *old_input = input()) {
        old_input->clear_requests();
    }
    stream_.reset();
    pcm_written_ = 0;
    if (!driver) {
        LOG_ERROR(service_mmfaudio, "No audio driver: DevSound plays and records nothing");
        return;
    }
    const u32 hz = epoc::freq_enum_to_number(config_.rate);
    const u8 channels = static_cast<u8>(std::clamp<u32>(config_.channels, 1, 2));
    if (init_mode_ == epoc::mmf_state_recording) {
        auto in = drivers::new_dsp_in_stream(driver, drivers::dsp_stream_backend_ffmpeg);
        if (!in) {
            return;
        }
        in->set_properties(hz, channels);
        stream_ = std::move(in);
        stream_->register_callback(
            drivers::dsp_stream_notification_buffer_ready, [this](void *) { return on_input_buffer_ready(); },
            nullptr);
        return;
    }
    auto out = drivers::new_dsp_out_stream(driver, drivers::dsp_stream_backend_ffmpeg);
    if (!out) {
        return;
    }
    out->set_properties(hz, channels);
    out->volume(volume_);
    stream_ = std::move(out);
    stream_->register_callback(
        drivers::dsp_stream_notification_buffer_ready, [this](void *) { return on_output_buffer_ready(); }, nullptr);
}

void mmf_dev_server_session::capabilities(ipc_context *ctx) {
    answer_settings(ctx, [this](epoc::mmf_dev_sound_proxy_settings &s) {
        s.caps = {0xFFF, 2, init_mode_ == epoc::mmf_state_recording ? 1u : 3u, 4096};
        return 0;
    });
}

void mmf_dev_server_session::get_config(ipc_context *ctx) {
    answer_settings(ctx, [this](epoc::mmf_dev_sound_proxy_settings &s) {
        s.config = config_;
        return 0;
    });
}

void mmf_dev_server_session::set_config(ipc_context *ctx) {
    if (!stream_) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    const auto settings = read_settings(ctx, 1);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    config_ = settings->config;
    const u32 hz = epoc::freq_enum_to_number(config_.rate);
    config_.buffer_size = config_buffer_size(hz, config_.channels);
    stream_->set_properties(hz, static_cast<u8>(std::clamp<u32>(config_.channels, 1, 2)));
    ctx->complete(0);
}

void mmf_dev_server_session::max_volume(ipc_context *ctx) {
    answer_settings(ctx, [](epoc::mmf_dev_sound_proxy_settings &s) {
        s.max_volume = 10;
        return 0;
    });
}

void mmf_dev_server_session::volume(ipc_context *ctx) {
    answer_settings(ctx, [this](epoc::mmf_dev_sound_proxy_settings &s) {
        s.volume = static_cast<s32>(volume_);
        return 0;
    });
}

void mmf_dev_server_session::set_volume(ipc_context *ctx) {
    const auto settings = read_settings(ctx, 1);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    // Below zero is silence, not the loudest.
    volume_ = settings->volume < 0 ? 0 : std::min<u32>(static_cast<u32>(settings->volume), 10);
    if (auto *out = output()) {
        out->volume(volume_);
    }
    ctx->complete(0);
}

int mmf_dev_server_session::recording_check() const {
    if (!stream_) {
        return epoc::error::argument;
    }
    if (init_mode_ != epoc::mmf_state_recording || !input()) {
        return epoc::error::not_supported;
    }
    return 0;
}

void mmf_dev_server_session::max_gain(ipc_context *ctx) {
    answer_settings(ctx, [this](epoc::mmf_dev_sound_proxy_settings &s) {
        const int err = recording_check();
        if (err == 0) {
            s.max_gain = input()->max_gain();
        }
        return err;
    });
}

void mmf_dev_server_session::gain(ipc_context *ctx) {
    answer_settings(ctx, [this](epoc::mmf_dev_sound_proxy_settings &s) {
        const int err = recording_check();
        if (err == 0) {
            s.gain = input()->gain();
        }
        return err;
    });
}

void mmf_dev_server_session::set_gain(ipc_context *ctx) {
    if (init_mode_ != epoc::mmf_state_recording) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    const auto settings = read_settings(ctx, 1);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (auto *in = input()) {
        in->gain(static_cast<u8>(settings->gain & 0xFF));
    }
    ctx->complete(0);
}

void mmf_dev_server_session::play_balance(ipc_context *ctx) {
    auto settings = read_settings(ctx, 2);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    settings->balance_left = balance_left_;
    settings->balance_right = balance_right_;
    write_settings(ctx, 2, *settings);
    ctx->complete(0);
}

void mmf_dev_server_session::set_play_balance(ipc_context *ctx) {
    const auto settings = read_settings(ctx, 1);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    balance_left_ = settings->balance_left;
    balance_right_ = settings->balance_right;
    ctx->complete(0);
}

void mmf_dev_server_session::set_volume_ramp(ipc_context *ctx) {
    const auto settings = read_settings(ctx, 2);
    if (!settings) {
        ctx->complete(epoc::error::argument);
        return;
    }
    volume_ramp_ = static_cast<u32>(settings->volume_ramp & 0xFFFFFFFF);
    ctx->complete(0);
}

void mmf_dev_server_session::set_priority_settings(ipc_context *ctx) {
    const auto bytes = ctx->get_argument_value<std::string>(1);
    if (!bytes) {
        ctx->complete(epoc::error::argument);
        return;
    }
    priority_ = {};
    std::memcpy(priority_.bytes, bytes->data(), std::min<std::size_t>(bytes->size(), sizeof(priority_.bytes)));
    ctx->complete(0);
}

void mmf_dev_server_session::get_supported_input_data_types(ipc_context *ctx) {
    data_types_ = {drivers::pcm8_fourcc, drivers::pcm16_fourcc, drivers::mp3_fourcc, 0x43414120, 0x56415720};
    const u32 count = static_cast<u32>(data_types_.size());
    ctx->write_data_to_descriptor_argument(2, count);
    ctx->complete(0);
}

void mmf_dev_server_session::copy_fourcc_array(ipc_context *ctx) {
    if (!data_types_.empty()) {
        ctx->write_data_to_descriptor_argument(2, reinterpret_cast<const u8 *>(data_types_.data()),
            static_cast<u32>(data_types_.size() * 4), nullptr, true);
    }
    ctx->complete(0);
}

void mmf_dev_server_session::samples_played(ipc_context *ctx) {
    if (!stream_) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    const u32 played = static_cast<u32>(stream_->samples_played());
    ctx->write_data_to_descriptor_argument(2, played);
    ctx->complete(0);
}

void mmf_dev_server_session::samples_recorded(ipc_context *ctx) {
    if (!stream_ || init_mode_ != epoc::mmf_state_recording) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    const u32 recorded = static_cast<u32>(stream_->samples_played());
    ctx->write_data_to_descriptor_argument(2, recorded);
    ctx->complete(0);
}

void mmf_dev_server_session::complete_error(ipc_context *ctx) {
    const std::lock_guard guard(lock_);
    error_request_ = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
}

void mmf_dev_server_session::cancel_complete_error(ipc_context *ctx) {
    {
        const std::lock_guard guard(lock_);
        error_request_.complete(epoc::error::cancelled);
    }
    ctx->complete(0);
}

void mmf_dev_server_session::cancel_get_buffer(ipc_context *ctx) {
    {
        const std::lock_guard guard(lock_);
        buffer_request_.complete(epoc::error::cancelled);
        hw_buf_des_ = 0;
    }
    ctx->complete(0);
}

bool mmf_dev_server_session::prepare_audio_buffer_chunk() {
    kernel::chunk *c = chunk();
    // The memory model may reserve more than was asked: the committed size
    // is what the guest can fill.
    if (c && c->committed() >= config_.buffer_size) {
        return false;
    }
    deref_audio_buffer_chunk();
    kernel_system *k = kern();
    const std::string name = "MMFBufferDevChunk" + std::to_string(unique_id());
    c = k->create<kernel::chunk>(k->get_memory_system(), nullptr, name, 0, config_.buffer_size, config_.buffer_size,
        prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::io_mapping, kernel::chunk_attrib::none);
    if (!c || !c->host_base()) {
        LOG_ERROR(service_mmfaudio, "Unable to create the DevSound buffer chunk");
        if (c) {
            k->destroy(c);
        }
        return false;
    }
    c->increase_access_count();
    chunk_id_ = c->unique_id();
    handle_given_ = false;
    return true;
}

void mmf_dev_server_session::deref_audio_buffer_chunk() {
    // No recorded block may land in a chunk that is gone.
    if (auto *in = input()) {
        in->clear_requests();
    }
    if (kernel::chunk *c = chunk()) {
        c->decrease_access_count();
    }
    chunk_id_ = 0;
}

bool mmf_dev_server_session::write_hw_buf(u32 chunk_op, u32 last_buffer) {
    kernel::process *pr =
        hw_buf_des_ ? kern()->get_by_id<kernel::process>(kernel::object_type::process, hw_buf_process_) : nullptr;
    const auto header = pr ? epoc::detail::read_header(pr, hw_buf_des_) : std::nullopt;
    const u32 size = record_v2() ? sizeof(epoc::mmf_dev_hw_buf_v2) : sizeof(epoc::mmf_dev_hw_buf_v1);
    if (!header || header->max_length < size) {
        return false;
    }
    const u32 buffer = rounded(config_.buffer_size);
    u8 bytes[sizeof(epoc::mmf_dev_hw_buf_v2)]{};
    if (record_v2()) {
        const epoc::mmf_dev_hw_buf_v2 record{0, buffer, last_buffer, buffer, chunk_op};
        std::memcpy(bytes, &record, sizeof(record));
    } else {
        const epoc::mmf_dev_hw_buf_v1 record{buffer, last_buffer, buffer, chunk_op};
        std::memcpy(bytes, &record, sizeof(record));
    }
    if (!epoc::detail::copy_guest(pr, header->chars, bytes, size, true)) {
        return false;
    }
    return epoc::des<char>(hw_buf_des_).set_length(pr, *header, size);
}

void mmf_dev_server_session::do_set_buffer_to_be_filled() {
    if (buffer_request_.empty()) {
        return;
    }
    const bool fresh = prepare_audio_buffer_chunk();
    kernel::chunk *c = chunk();
    if (!c) {
        buffer_request_.complete(err_general);
        return;
    }
    if (!fresh) {
        chunk_handle_ = 0;
        write_hw_buf(0, 0);
        buffer_request_.complete(0);
        return;
    }
    kernel::thread *thr = buffer_request_.requester.resolve();
    const u32 handle = thr ? kern()->open_handle_with_thread(thr, c, kernel::owner_type::thread)
                           : kernel::invalid_handle;
    if (handle == kernel::invalid_handle) {
        chunk_handle_ = 0;
        buffer_request_.complete(err_general);
        return;
    }
    chunk_handle_ = handle;
    write_hw_buf(1, 0);
    buffer_request_.complete(static_cast<s32>(handle));
}

void mmf_dev_server_session::get_buffer(ipc_context *ctx) {
    const std::lock_guard guard(lock_);
    if (!buffer_request_.empty()) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    buffer_request_ = kernel::notify_info(ctx->msg->request_sts, ctx->msg->own_thr);
    kernel::process *pr = ctx->client_process();
    if (!pr || !ctx->get_descriptor_argument_ptr(2, hle::guest_access::write)) {
        hw_buf_des_ = 0;
        buffer_request_.complete(epoc::error::argument);
        return;
    }
    hw_buf_process_ = pr->unique_id();
    hw_buf_des_ = static_cast<address>(ctx->msg->args.args[2]);
    if (record_v2() && init_mode_ != epoc::mmf_state_recording) {
        do_set_buffer_to_be_filled();
    }
}

void mmf_dev_server_session::arm_underflow() {
    ntimer *timing = kern()->get_ntimer();
    if (!timing) {
        return;
    }
    if (underflow_event_ < 0) {
        underflow_event_ = timing->get_register_event(underflow_event_name);
        if (underflow_event_ < 0) {
            kernel_system *k = kern();
            underflow_event_ = timing->register_event(
                underflow_event_name,
                [k](u64 session_id, s32) {
                    const std::lock_guard guard(k->kern_lock);
                    auto *svr = k->get_by_name_and_type<mmf_dev_server>("!MMFDevServer",
                                                                         kernel::object_type::server);
                    if (auto *ss = svr ? svr->session<mmf_dev_server_session>(session_id) : nullptr) {
                        ss->complete_play(epoc::error::underflow);
                    }
                },
                true);
        }
    }
    // At most one pending event per session.
    timing->unschedule_event(underflow_event_, unique_id());
    timing->schedule_event(static_cast<s64>(underflow_delay_us), underflow_event_, unique_id());
}

void mmf_dev_server_session::cancel_underflow() {
    if (underflow_event_ < 0 || !dev_server()->reports_underflow()) {
        return;
    }
    if (ntimer *timing = kern() ? kern()->get_ntimer() : nullptr) {
        timing->unschedule_event(underflow_event_, unique_id());
    }
}

void mmf_dev_server_session::do_report_buffer_to_be_filled() {
    const bool had_chunk = chunk() != nullptr;
    if (event_queue()) {
        send_event_to_msg_queue(epoc::mmf_dev_buffer_to_be_filled, 0);
    } else if (!buffer_request_.empty()) {
        do_set_buffer_to_be_filled();
    }
    if (had_chunk && dev_server()->reports_underflow()) {
        arm_underflow();
    }
}

void mmf_dev_server_session::play_init(ipc_context *ctx) {
    std::unique_lock guard(lock_);
    if (active_mode_ != epoc::mmf_state_idle) {
        ctx->complete(active_mode_ == epoc::mmf_state_recording ? epoc::error::not_ready : 0);
        return;
    }
    active_mode_ = init_mode_;
    do_report_buffer_to_be_filled();
    guard.unlock();
    if (stream_) {
        stream_->start();
    }
    ctx->complete(0);
}

void mmf_dev_server_session::play_data(ipc_context *ctx) {
    std::unique_lock guard(lock_);
    if (active_mode_ != epoc::mmf_state_playing && active_mode_ != epoc::mmf_state_tone_playing) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    if (dev_server()->reports_underflow()) {
        cancel_underflow();
    }
    u32 size = 0;
    if (record_v2()) {
        const auto record = ctx->get_argument_data_from_descriptor<epoc::mmf_dev_hw_buf_v2>(1);
        if (!record) {
            ctx->complete(epoc::error::argument);
            return;
        }
        last_buffer_ = record->last_buffer;
        size = record->request_size;
    } else {
        const auto record = ctx->get_argument_data_from_descriptor<epoc::mmf_dev_hw_buf_v1>(1);
        if (!record) {
            ctx->complete(epoc::error::argument);
            return;
        }
        last_buffer_ = record->last_buffer;
        size = record->request_size;
    }
    kernel::chunk *c = chunk();
    auto *out = output();
    if (size > 0 && (!c || size > c->committed())) {
        ctx->complete(epoc::error::argument);
        return;
    }
    if (out && size > 0 && out->write(static_cast<const u8 *>(c->host_base()), size)) {
        if (out->format() == drivers::pcm16_fourcc) {
            pcm_written_ += size / 2;
        } else if (out->format() == drivers::pcm8_fourcc) {
            pcm_written_ += size;
        }
    }
    if (out && u64{size} * 16 == config_.buffer_size && out->format() == drivers::pcm16_fourcc) {
        config_.buffer_size = std::clamp<u32>(config_.buffer_size * 16, 2048, 16384);
    }
    ctx->complete(0);
    if (!last_buffer_ && (event_queue() || !buffer_request_.empty()) && out && out->claim_more_buffer_request()) {
        do_report_buffer_to_be_filled();
    }
}

bool mmf_dev_server_session::on_output_buffer_ready() {
    bool taken = false;
    kernel::run_if_free(kern()->kern_lock, [&] {
        taken = true;
        bool ended = false;
        {
            const std::lock_guard guard(lock_);
            if (active_mode_ != epoc::mmf_state_idle) {
                if (!last_buffer_) {
                    do_report_buffer_to_be_filled();
                } else if (pcm_unplayed()) {
                    // The last block plays to its end first; the stream asks
                    // again at its next callback.
                    taken = false;
                } else {
                    finish(epoc::mmf_dev_play_error, epoc::error::underflow);
                    ended = true;
                }
            }
        }
        // Stream calls stay outside the session mutex: the driver's lock is
        // taken inside them, and the audio thread holds it around this callback.
        if (ended) {
            stop_stream();
        }
    });
    return taken;
}

bool mmf_dev_server_session::pcm_unplayed() const {
    auto *out = output();
    return out && out->is_playing() && out->samples_played() < pcm_written_;
}

void mmf_dev_server_session::stop_stream() {
    if (stream_) {
        stream_->stop();
        // What the stop dropped never plays.
        pcm_written_ = stream_->samples_played();
    }
}

void mmf_dev_server_session::stop_activity() {
    active_mode_ = epoc::mmf_state_idle;
    if (dev_server()->reports_underflow()) {
        cancel_underflow();
    }
    deref_audio_buffer_chunk();
}

void mmf_dev_server_session::finish(u32 event_kind, s32 code) {
    stop_activity();
    if (event_queue()) {
        send_event_to_msg_queue(event_kind, code);
    } else {
        error_request_.complete(code);
    }
}

void mmf_dev_server_session::complete_play(s32 code) {
    {
        const std::lock_guard guard(lock_);
        finish(epoc::mmf_dev_play_error, code);
    }
    stop_stream();
}

void mmf_dev_server_session::complete_record(s32 code) {
    {
        const std::lock_guard guard(lock_);
        finish(epoc::mmf_dev_record_error, code);
    }
    stop_stream();
}

void mmf_dev_server_session::do_submit_buffer_data_receive() {
    if (event_queue()) {
        prepare_audio_buffer_chunk();
    } else if (buffer_request_.empty()) {
        return;
    } else {
        const bool fresh = prepare_audio_buffer_chunk();
        kernel::chunk *c = chunk();
        if (c && fresh) {
            kernel::thread *thr = buffer_request_.requester.resolve();
            const u32 handle = thr ? kern()->open_handle_with_thread(thr, c, kernel::owner_type::thread)
                                   : kernel::invalid_handle;
            chunk_handle_ = handle == kernel::invalid_handle ? 0 : handle;
            write_hw_buf(1, 0);
        } else if (c) {
            chunk_handle_ = 0;
            write_hw_buf(0, 0);
        }
    }
    queue_receive();
}

void mmf_dev_server_session::queue_receive() {
    auto *in = input();
    kernel::chunk *c = chunk();
    if (!in || !c) {
        return;
    }
    // The chunk is named by id: the block is copied into it when it is full.
    const u32 size = static_cast<u32>(std::min<u64>(rounded(config_.buffer_size), c->committed()));
    in->read(size, {chunk_id_, 0});
}

void mmf_dev_server_session::deliver_recorded() {
    auto *in = input();
    std::optional<drivers::dsp_filled_buffer> full = in ? in->take_filled() : std::nullopt;
    kernel::chunk *c = full && full->target.owner_id == chunk_id_ ? chunk() : nullptr;
    if (!c || !c->host_base() || full->bytes.size() > c->committed()) {
        return;
    }
    std::memcpy(c->host_base(), full->bytes.data(), full->bytes.size());
}

void mmf_dev_server_session::record_init(ipc_context *ctx) {
    std::unique_lock guard(lock_);
    if (active_mode_ == epoc::mmf_state_recording) {
        ctx->complete(0);
        return;
    }
    if (active_mode_ != epoc::mmf_state_idle) {
        ctx->complete(epoc::error::not_ready);
        return;
    }
    active_mode_ = init_mode_;
    do_submit_buffer_data_receive();
    guard.unlock();
    if (stream_) {
        stream_->start();
    }
    ctx->complete(0);
}

void mmf_dev_server_session::record_data(ipc_context *ctx) {
    if (active_mode_ != epoc::mmf_state_recording) {
        ctx->complete(epoc::error::not_supported);
        return;
    }
    {
        const std::lock_guard guard(lock_);
        do_submit_buffer_data_receive();
    }
    ctx->complete(0);
}

bool mmf_dev_server_session::on_input_buffer_ready() {
    return kernel::run_if_free(kern()->kern_lock, [this] {
        bool ended = false;
        {
            const std::lock_guard guard(lock_);
            if (active_mode_ != epoc::mmf_state_idle) {
                if (last_buffer_) {
                    finish(epoc::mmf_dev_record_error, epoc::error::underflow);
                    ended = true;
                } else {
                    deliver_recorded();
                    if (event_queue()) {
                        send_event_to_msg_queue(epoc::mmf_dev_buffer_to_be_emptied, 0);
                    } else {
                        buffer_request_.complete(static_cast<s32>(chunk_handle_));
                    }
                }
            }
        }
        if (ended) {
            stop_stream();
        }
    });
}

void mmf_dev_server_session::get_recorded_buffer(ipc_context *ctx) {
    const std::lock_guard guard(lock_);
    kernel::chunk *c = chunk();
    if (!c) {
        ctx->complete(epoc::error::bad_handle);
        return;
    }
    if (!ctx->get_descriptor_argument_ptr(2, hle::guest_access::write)) {
        ctx->complete(epoc::error::argument);
        return;
    }
    const u32 buffer = rounded(config_.buffer_size);
    epoc::mmf_dev_hw_buf_v2 record{0, buffer, 0, buffer, 0};
    if (handle_given_) {
        ctx->write_data_to_descriptor_argument(2, record);
        ctx->complete(0);
        return;
    }
    const u32 handle = kern()->open_handle_with_thread(ctx->msg->own_thr, c, kernel::owner_type::thread);
    if (handle == kernel::invalid_handle) {
        ctx->write_data_to_descriptor_argument(2, record);
        ctx->complete(err_general);
        return;
    }
    record.chunk_op = 1;
    handle_given_ = true;
    ctx->write_data_to_descriptor_argument(2, record);
    ctx->complete(static_cast<s32>(handle));
}

void mmf_dev_server_session::stop(ipc_context *ctx) {
    stop_stream();
    {
        const std::lock_guard guard(lock_);
        stop_activity();
    }
    if (kernel::msg_queue *queue = event_queue()) {
        std::vector<u8> item(queue->message_size());
        while (queue->receive(item.data(), static_cast<u32>(item.size()))) {
        }
    }
    ctx->complete(0);
}

void mmf_dev_server_session::close() {
    stop_stream();
    const std::lock_guard guard(lock_);
    stop_activity();
}

void mmf_dev_server_session::snapshot_state(kernel::state_archive &archive) {
    typical_session::snapshot_state(archive);
    std::unique_lock guard(lock_);
    const epoc::mmf_state old_init_mode = init_mode_;
    bool stream_present = stream_ != nullptr;
    u64 played = stream_ ? stream_->samples_played() : 0;
    u64 copied = stream_ ? stream_->samples_copied() : 0;
    u32 data_type = stream_ ? stream_->format() : 0;
    u32 active = static_cast<u32>(active_mode_);
    u32 initialised = static_cast<u32>(init_mode_);
    archive(priority_, last_buffer_, data_types_, config_, reserved_, active, initialised, chunk_id_, chunk_handle_,
        handle_given_, error_request_, buffer_request_, hw_buf_process_, hw_buf_des_, volume_, volume_ramp_,
        balance_left_, balance_right_, queue_id_, stream_present, played, copied, data_type);
    if (!archive.is_loading()) {
        return;
    }
    active_mode_ = static_cast<epoc::mmf_state>(active);
    init_mode_ = static_cast<epoc::mmf_state>(initialised);
    // The stream is worked outside the session mutex, as everywhere.
    guard.unlock();
    if (stream_) {
        stream_->stop();
    }
    // Blocks queued before the load were for the chunk of another time.
    if (auto *in = input()) {
        in->clear_requests();
    }
    if (!stream_present) {
        stream_.reset();
        stream_charge_.release();
        return;
    }
    if (!stream_ || (old_init_mode == epoc::mmf_state_recording) != (init_mode_ == epoc::mmf_state_recording)) {
        init_stream_through_state();
    }
    if (!stream_) {
        return;
    }
    if (stream_->format() != data_type) {
        stream_->format(data_type);
    }
    stream_->set_properties(epoc::freq_enum_to_number(config_.rate),
        static_cast<u8>(std::clamp<u32>(config_.channels, 1, 2)));
    if (auto *out = output()) {
        out->volume(volume_);
    }
    if (active_mode_ == epoc::mmf_state_recording) {
        const std::lock_guard relock(lock_);
        queue_receive();
    }
    if (active_mode_ != epoc::mmf_state_idle) {
        stream_->start();
    }
    stream_->set_stats(played, copied);
}

} // namespace tavrin::service
