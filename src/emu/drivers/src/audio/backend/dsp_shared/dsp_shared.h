#pragma once

#include <drivers/audio/audio.h>
#include <drivers/audio/dsp.h>

#include <common/ring.h>

#include <deque>

namespace tavrin::drivers {

using dsp_ring = common::ring_buffer<s16, dsp_ring_samples>;

// Output over one host stream at the stream's own rate and channel count. The
// ring has one producer: write() on the guest's thread for PCM, the audio
// thread itself for what it decodes.
class dsp_output_stream_shared : public dsp_output_stream {
protected:
    audio_driver *driver_;
    std::unique_ptr<audio_output_stream> host_;
    std::unique_ptr<dsp_ring> ring_;
    std::atomic<u64> average_request_{0};
    std::atomic<bool> stopped_{true};
    std::atomic<bool> notified_{false};
    std::atomic<u64> last_write_size_{0};
    // Decoded bytes of one callback, kept to allocate once.
    std::vector<u8> decoded_;

    u64 low_water_mark() const;
    u64 data_callback(s16 *out, u64 frames);
    bool make_host_stream();

    // Guest thread: keeps a block of another format than PCM; false refuses it.
    virtual bool queue_data_decode(const u8 *data, u64 size) = 0;
    // Audio thread: fills `out` with PCM at the stream's rate and channels.
    virtual bool decode_data(std::vector<u8> &out) = 0;
    virtual bool internal_decode_running_out();
    // Audio thread, before decoding: what else it must put into the ring.
    virtual void before_decode() {}

public:
    explicit dsp_output_stream_shared(audio_driver *driver);
    ~dsp_output_stream_shared() override;

    bool set_properties(u32 sample_rate, u8 channels) override;
    bool start() override;
    bool stop() override;
    bool is_playing() const override { return !stopped_.load(); }
    bool write(const u8 *data, u32 size) override;
    bool claim_more_buffer_request() override;
    void volume(u32 v) override;
    using dsp_output_stream::volume;

    // Releases the host stream: no data callback runs after it.
    void shutdown_stream();
    std::size_t ring_fill() const { return ring_->size(); }
};

// Input over one host stream. Recorded samples go into the oldest queued
// buffer, in host memory, or wait in the ring for the next one. The record
// callback runs on the host's audio thread under the request mutex, which
// guards the queue; the buffer-ready callback runs with neither held.
class dsp_input_stream_shared : public dsp_input_stream {
    struct request {
        dsp_input_target target;
        std::vector<u8> bytes;
        u64 id;
    };

    audio_driver *driver_;
    std::unique_ptr<audio_input_stream> host_;
    std::unique_ptr<dsp_ring> ring_;
    std::mutex request_mutex_;
    std::deque<request> requests_;
    // Bytes of the oldest request already filled.
    u32 filled_ = 0;
    u64 next_request_id_ = 1;
    std::vector<s16> scratch_;

    u64 record_data_callback(const s16 *in, u64 frames);
    bool make_host_stream();

public:
    explicit dsp_input_stream_shared(audio_driver *driver);
    ~dsp_input_stream_shared() override;

    bool set_properties(u32 sample_rate, u8 channels) override;
    void get_supported_formats(std::vector<u32> &out) override { out.clear(); }
    bool start() override;
    bool stop() override;
    bool is_recording() const override;
    u64 real_time_position() override;
    bool read(u32 size, dsp_input_target target) override;
    std::optional<dsp_filled_buffer> take_filled() override;
    void clear_requests() override;
    std::vector<dsp_queued_read> queued_reads() override;
    std::size_t pending_requests();
};

} // namespace tavrin::drivers
