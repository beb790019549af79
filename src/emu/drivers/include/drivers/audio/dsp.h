#pragma once

// Raw audio channels of the guest: it writes PCM or compressed blocks to an
// output stream and is told when it may write more, or hands buffers to an
// input stream and is told when they are full.

#include <common/types.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::drivers {

class audio_driver;

// Four-character codes, the first character in the lowest byte.
constexpr u32 pcm16_fourcc = 0x36315020; // " P16"
constexpr u32 pcm8_fourcc = 0x38502020;  // "  P8"
constexpr u32 amr_fourcc = 0x524D4120;   // " AMR"
constexpr u32 mp3_fourcc = 0x33504D20;   // " MP3"

// Samples a stream's ring keeps, whatever the guest asks.
constexpr std::size_t dsp_ring_samples = 0x20000;

enum dsp_stream_notification_type : u32 {
    dsp_stream_notification_buffer_ready = 0,
    dsp_stream_notification_stream_stopped = 1,
};

enum dsp_stream_backend : u32 {
    dsp_stream_backend_ffmpeg = 0,
};

using dsp_stream_notify_callback = std::function<bool(void *userdata)>;

class dsp_stream {
protected:
    std::atomic<u64> samples_played_{0};
    std::atomic<u64> samples_copied_{0};
    std::atomic<u32> sample_rate_{0};
    std::atomic<u32> channels_{0};
    std::atomic<u32> format_{0};

    dsp_stream_notify_callback stream_stopped_callback_;
    dsp_stream_notify_callback buffer_ready_callback_;
    void *stream_stopped_userdata_ = nullptr;
    void *buffer_ready_userdata_ = nullptr;
    // Guards the two callbacks and their userdata.
    std::mutex stream_mutex_;

public:
    virtual ~dsp_stream() = default;

    virtual u64 samples_played() const { return samples_played_.load(); }
    virtual u64 samples_copied() const { return samples_copied_.load(); }
    virtual u32 format() const { return format_.load(); }
    virtual bool format(u32 code) {
        format_ = code;
        return true;
    }
    // Microseconds.
    virtual u64 position();
    virtual u64 real_time_position() { return position(); }
    virtual bool set_properties(u32 sample_rate, u8 channels) = 0;
    virtual void get_supported_formats(std::vector<u32> &out) = 0;
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void register_callback(dsp_stream_notification_type type, dsp_stream_notify_callback callback,
                                   void *userdata);
    virtual void *get_userdata(dsp_stream_notification_type type);
    virtual void reset_stat() {
        samples_played_ = 0;
        samples_copied_ = 0;
    }

    virtual bool is_playing() const = 0;
    virtual bool is_recording() const = 0;

    u32 sample_rate() const { return sample_rate_.load(); }
    u32 channels() const { return channels_.load(); }
    // Saved states bring the counters back.
    void set_stats(u64 played, u64 copied) {
        samples_played_ = played;
        samples_copied_ = copied;
    }

protected:
    // Copies of a callback and its userdata, taken under the stream mutex.
    std::pair<dsp_stream_notify_callback, void *> callback_copy(dsp_stream_notification_type type);
};

class dsp_output_stream : public dsp_stream {
protected:
    u32 volume_ = 10;

public:
    // Compressed bytes not yet decoded; a write beyond is refused.
    static constexpr std::size_t max_queued_bytes = 1024 * 1024;

    bool is_recording() const override { return false; }
    // False when the block was refused.
    virtual bool write(const u8 *data, u32 size) = 0;
    // Whether the guest may be asked for its next block at once.
    virtual bool claim_more_buffer_request() { return false; }
    virtual u32 volume() const { return volume_; }
    virtual void volume(u32 v) = 0;
    virtual u32 max_volume() const { return 10; }
};

// Where a recorded buffer is to go: the kernel object whose memory holds it
// (a process, a chunk) and the address in it. The stream only carries it:
// the audio thread fills host memory, and the owner translates the target
// when it takes the full buffer, under the kernel lock.
struct dsp_input_target {
    u64 owner_id = 0;
    u32 address = 0;
};

// A buffer waiting in an input stream's queue.
struct dsp_queued_read {
    dsp_input_target target;
    u32 size = 0;
};

// A full buffer taken out of an input stream's queue.
struct dsp_filled_buffer {
    dsp_input_target target;
    std::vector<u8> bytes;
};

class dsp_input_stream : public dsp_stream {
protected:
    u8 gain_ = 0;

public:
    // What one stream queues at most: a guest that keeps queueing buffers
    // nothing fills (the front end records nothing) is refused, not given
    // more host memory.
    static constexpr std::size_t max_requests = 16;
    static constexpr u32 max_request_bytes = 1024 * 1024;

    bool is_playing() const override { return false; }
    // Queues a buffer of `size` bytes for the recorded samples; buffer_ready
    // says when it is full. False when it is larger than max_request_bytes or
    // the queue is full. A stop forgets every queued buffer and what was
    // recorded for none of them.
    virtual bool read(u32 size, dsp_input_target target) = 0;
    // From the buffer_ready callback: takes the oldest buffer out of the queue
    // when it is full; none otherwise.
    virtual std::optional<dsp_filled_buffer> take_filled() = 0;
    // Forgets every queued buffer without notifying.
    virtual void clear_requests() = 0;
    // The queued buffers, oldest first, for a saved state.
    virtual std::vector<dsp_queued_read> queued_reads() = 0;
    virtual u8 max_gain() const { return 10; }
    virtual void gain(u8 v) { gain_ = v > max_gain() ? max_gain() : v; }
    virtual u8 gain() const { return gain_; }
};

// Host memory a stream holds whatever its guest queues: its ring and, for an
// output stream, the compressed blocks it may keep.
inline u64 dsp_stream_fixed_bytes(bool input) {
    const u64 ring = dsp_ring_samples * sizeof(s16);
    return input ? ring : ring + dsp_output_stream::max_queued_bytes;
}

std::unique_ptr<dsp_output_stream> new_dsp_out_stream(audio_driver *driver, dsp_stream_backend backend);
std::unique_ptr<dsp_input_stream> new_dsp_in_stream(audio_driver *driver, dsp_stream_backend backend);

} // namespace tavrin::drivers
