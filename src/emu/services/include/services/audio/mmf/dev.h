#pragma once

// "!MMFDevServer": the host side of the guest's DevSound proxy. Guest code
// hands it audio blocks through a shared chunk to play, or asks it for
// recorded blocks, and is told through its message queue (or kept requests
// on older phones) when the next block is wanted or ready.
//
// Threads: requests run on the OS thread under the kernel lock. The streams'
// buffer-ready callbacks run on the host audio thread and only try the kernel
// lock; the underflow event runs on the timing thread and takes it. The
// session mutex comes after the kernel lock and guards the kept requests, the
// hardware buffer record, the chunk and the activity.

#include <services/framework.h>

#include <common/host_memory_ledger.h>
#include <drivers/audio/dsp.h>
#include <kernel/thread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin {
namespace drivers {
class audio_driver;
}
namespace kernel {
class chunk;
class msg_queue;
} // namespace kernel
} // namespace tavrin

namespace tavrin::epoc {

enum mmf_state : s32 {
    mmf_state_idle = 0,
    mmf_state_playing = 1,
    mmf_state_tone_playing = 2,
    mmf_state_recording = 3,
};

// Hz of a sample-rate bit; anything else (0, masks, unknown bits) is 8000.
u32 freq_enum_to_number(u32 rate_bit);

struct mmf_capabilities {
    u32 rate;
    u32 encoding;
    u32 channels;
    u32 buffer_size;

    // Bytes per sample times channels; 0 for an unknown encoding.
    u32 average_bytes_per_sample() const;
    u32 buffer_size_recommended() const;
};
static_assert(sizeof(mmf_capabilities) == 16);

struct mmf_priority_settings {
    u8 bytes[16];
};
static_assert(sizeof(mmf_priority_settings) == 16);

struct mmf_dev_sound_proxy_settings {
    s32 mode;
    u32 reserved0;
    u32 data_type;
    mmf_capabilities caps;
    mmf_capabilities config;
    s32 max_volume;
    s32 volume;
    s32 max_gain;
    s32 gain;
    s32 balance_left;
    s32 balance_right;
    u8 reserved1[12];
    s64 volume_ramp;
    u8 reserved2[16];
};
static_assert(sizeof(mmf_dev_sound_proxy_settings) == 104);
static_assert(offsetof(mmf_dev_sound_proxy_settings, config) == 28);
static_assert(offsetof(mmf_dev_sound_proxy_settings, volume_ramp) == 80);

// Up to epoc94.
struct mmf_dev_hw_buf_v1 {
    u32 buffer_size;
    u32 last_buffer;
    u32 request_size;
    u32 chunk_op;
};
static_assert(sizeof(mmf_dev_hw_buf_v1) == 16);

// From epoc95.
struct mmf_dev_hw_buf_v2 {
    u32 reserved;
    u32 buffer_size;
    u32 last_buffer;
    u32 request_size;
    u32 chunk_op;
};
static_assert(sizeof(mmf_dev_hw_buf_v2) == 20);

enum mmf_dev_request_kind : u32 {
    mmf_dev_init_complete = 18,
    mmf_dev_buffer_to_be_filled = 19,
    mmf_dev_buffer_to_be_emptied = 20,
    mmf_dev_play_error = 21,
    mmf_dev_record_error = 22,
};

struct mmf_dev_sound_queue_item {
    u32 request_kind;
    u32 reserved0;
    u32 header_size;
    u32 header_max;
    u8 reserved1[16];
    s32 error;
    u32 reserved2;
};
static_assert(sizeof(mmf_dev_sound_queue_item) == 40);
static_assert(offsetof(mmf_dev_sound_queue_item, error) == 32);

} // namespace tavrin::epoc

namespace tavrin::service {

using audio_driver_source = std::function<drivers::audio_driver *()>;

class mmf_dev_server : public typical_server {
    audio_driver_source audio_;
    u32 flags_ = 0;

public:
    static constexpr u32 flag_report_underflow = 1;

    // Without a source the system's audio driver is used.
    mmf_dev_server(kernel_system *kern, system *sys, audio_driver_source audio = {});

    void connect(ipc_context &ctx) override;
    drivers::audio_driver *audio_driver() const;
    bool reports_underflow() const { return flags_ & flag_report_underflow; }
};

class mmf_dev_server_session : public typical_session {
public:
    mmf_dev_server_session(typical_server *svr, u64 client_ss_uid, epoc::version client_version);
    ~mmf_dev_server_session() override;

    void fetch(ipc_context *ctx) override;
    void snapshot_state(kernel::state_archive &archive) override;

    // The same as stop.
    void close();
    void complete_play(s32 code);
    void complete_record(s32 code);

    drivers::dsp_stream *stream() const { return stream_.get(); }
    u32 buffer_size() const { return config_.buffer_size; }
    epoc::mmf_state active_mode() const { return active_mode_; }

    // Audio thread: the stream's data ran low, or a recorded block is in.
    bool on_output_buffer_ready();
    bool on_input_buffer_ready();

private:
    struct op_row;
    static const op_row ops[];

    kernel_system *kern() const;
    mmf_dev_server *dev_server() const { return static_cast<mmf_dev_server *>(server); }
    bool numbering_a() const;
    bool record_v2() const;

    // Requests.
    void init0(ipc_context *ctx);
    void init3(ipc_context *ctx);
    void capabilities(ipc_context *ctx);
    void get_config(ipc_context *ctx);
    void set_config(ipc_context *ctx);
    void max_volume(ipc_context *ctx);
    void volume(ipc_context *ctx);
    void set_volume(ipc_context *ctx);
    void max_gain(ipc_context *ctx);
    void gain(ipc_context *ctx);
    void set_gain(ipc_context *ctx);
    void play_balance(ipc_context *ctx);
    void set_play_balance(ipc_context *ctx);
    void get_buffer(ipc_context *ctx);
    void cancel_get_buffer(ipc_context *ctx);
    void complete_error(ipc_context *ctx);
    void cancel_complete_error(ipc_context *ctx);
    void play_init(ipc_context *ctx);
    void record_init(ipc_context *ctx);
    void play_data(ipc_context *ctx);
    void record_data(ipc_context *ctx);
    void stop(ipc_context *ctx);
    void set_volume_ramp(ipc_context *ctx);
    void get_supported_input_data_types(ipc_context *ctx);
    void copy_fourcc_array(ipc_context *ctx);
    void samples_recorded(ipc_context *ctx);
    void samples_played(ipc_context *ctx);
    void set_priority_settings(ipc_context *ctx);
    void get_recorded_buffer(ipc_context *ctx);
    void complete_zero(ipc_context *ctx);

    void init(ipc_context *ctx, bool with_type);
    // The failure of an initialisation: through the event queue when there is one.
    void fail_init(ipc_context *ctx, s32 error);
    bool set_event_msg_queue(ipc_context *ctx);
    void send_event_to_msg_queue(u32 kind, s32 error);
    void init_stream_through_state();
    drivers::dsp_output_stream *output() const;
    drivers::dsp_input_stream *input() const;
    // 0 when a recording stream is there to ask for its gain, else the error.
    int recording_check() const;

    kernel::chunk *chunk() const;
    kernel::msg_queue *event_queue() const;
    // Under the session mutex.
    bool prepare_audio_buffer_chunk();
    void deref_audio_buffer_chunk();
    void do_set_buffer_to_be_filled();
    void do_report_buffer_to_be_filled();
    void do_submit_buffer_data_receive();
    // Queues the chunk's size of recording on the input stream.
    void queue_receive();
    // A full recorded block into the chunk it was queued for, when that is
    // still the session's.
    void deliver_recorded();
    // The hardware buffer record: chunk operation and rounded sizes.
    bool write_hw_buf(u32 chunk_op, u32 last_buffer);
    void arm_underflow();
    void cancel_underflow();
    // Under the session mutex; the stream is stopped apart, outside it.
    void stop_activity();
    void stop_stream();
    // PCM written that the stream has not played yet.
    bool pcm_unplayed() const;
    // Ends the activity with an error event, or the kept error request.
    void finish(u32 event_kind, s32 code);

    epoc::mmf_priority_settings priority_{};
    u32 last_buffer_ = 0;
    std::vector<u32> data_types_;
    epoc::mmf_capabilities config_{1, 2, 1, 4096};
    u32 reserved_ = 0;
    epoc::mmf_state active_mode_ = epoc::mmf_state_idle;
    epoc::mmf_state init_mode_ = epoc::mmf_state_idle;
    // Kernel objects are named by id and looked up at each use.
    u64 chunk_id_ = 0;
    u32 chunk_handle_ = 0;
    bool handle_given_ = false;
    kernel::notify_info error_request_;
    kernel::notify_info buffer_request_;
    // The descriptor of the kept buffer request, in the requester's process.
    u64 hw_buf_process_ = 0;
    address hw_buf_des_ = 0;
    // What the stream holds, on the client's account; the stream goes first.
    common::host_memory_charge stream_charge_;
    std::unique_ptr<drivers::dsp_stream> stream_;
    std::mutex lock_;
    u32 volume_ = 5;
    u32 volume_ramp_ = 0;
    s32 balance_left_ = 50;
    s32 balance_right_ = 50;
    int underflow_event_ = -1;
    u64 queue_id_ = 0;
    // PCM samples handed to the stream since it was made or last stopped.
    u64 pcm_written_ = 0;
};

} // namespace tavrin::service
