#pragma once

#include <drivers/audio/audio.h>
#include <drivers/video/video_player.h>

#include <common/buffer.h>
#include <common/sync.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::drivers {

// Microseconds between pictures for a stream's real base and average frame
// rates: the first of them that is positive and finite, 0 when neither is
// (the timestamps pace then). A rate of 0/0 never divides.
u64 video_frame_interval_us(AVRational real_base_rate, AVRational average_rate);
// The same for a rate the user set: 0 unless positive and finite.
u64 video_frame_interval_us(double fps);

// Demuxes with FFmpeg through a stream of ours, decodes video and audio on
// one decode thread, converts every picture to RGBA at its own size and
// plays the sound through an output stream of the audio driver fed from a
// PCM ring (single producer: the decode thread; single consumer: the host
// audio thread).
class alignas(128) video_player_ffmpeg : public video_player {
    static constexpr u64 ring_samples = 0x20000;
    static constexpr u64 ring_mask = ring_samples - 1;

    std::unique_ptr<audio_output_stream> output_;
    std::unique_ptr<std::thread> decode_thread_;
    std::deque<AVPacket *> audio_queue_;
    std::mutex audio_queue_lock_;
    alignas(128) std::atomic<u64> ring_read_{0};
    alignas(128) std::atomic<u64> ring_write_{0};
    // Only what the decoder wrote is ever read: not cleared.
    alignas(128) std::array<s16, ring_samples> ring_;
    common::event wake_;
    std::atomic<bool> stop_{true};
    std::atomic<s64> position_{0};
    s64 start_position_ = 0;
    s64 end_position_ = -1;
    audio_driver *driver_;

    AVIOContext *io_ = nullptr;
    AVFormatContext *input_ = nullptr;
    AVCodecContext *audio_decoder_ = nullptr;
    AVCodecContext *video_decoder_ = nullptr;
    AVFrame *audio_frame_ = nullptr;
    SwrContext *converter_ = nullptr;
    // The file of open_file; a custom stream is its owner's.
    std::unique_ptr<common::ro_std_file_stream> file_;
    int audio_stream_index_ = -1;
    int video_stream_index_ = -1;
    std::atomic<u32> volume_{10};
    std::atomic<float> frame_rate_{1.0f};
    // Microseconds between pictures from the stream's rates, 0 when it has
    // none that divides.
    u64 stream_interval_us_ = 0;
    bool fps_set_ = false;
    bool pacing_ = true;
    u64 last_frame_time_ = 0;
    std::atomic<u64> picture_size_{0}; // width in the low word, height in the high
    std::atomic<u64> opened_size_{0};  // the decoder's size at open, alike
    // Decode thread: one packet's converted sound, kept so that its storage
    // serves every packet; what the ring had no room for waits there, from
    // converted_written_ (bytes) on, before the next packet is decoded.
    std::vector<u8> converted_;
    std::size_t converted_written_ = 0;
    u32 out_rate_ = 0;
    u32 out_channels_ = 0;

    bool open_stream(common::ro_stream *stream);
    bool prepare_codecs();
    // The decode thread: the loop; a host allocation that fails in it ends
    // the playback as a decode error does.
    void run_decode_thread();
    void video_audio_decode_loop();
    void decode_pending_audio();
    void decode_audio_frames(std::vector<u8> &converted);
    // Writes what the ring has room for of the converted sound; true once
    // all of it is in.
    bool write_ring();
    bool sound_waiting() const { return converted_written_ < converted_.size(); }
    u64 video_audio_callback(s16 *out, u64 frames);
    void reset_contexts();
    void call_done(s32 code);
    void sleep_unless_stopped(u64 us);

public:
    explicit video_player_ffmpeg(audio_driver *driver);
    ~video_player_ffmpeg() override;

    bool open_file(const host_path &path) override;
    bool open_custom_io(common::ro_stream &stream) override;
    void close() override;
    void play(const u64 *range) override;
    void pause() override { stop(); }
    void stop() override;
    bool is_playing() const override { return decode_thread_ && !stop_.load(); }
    u32 max_volume() const override { return 10; }
    u32 volume() const override { return volume_.load(); }
    bool set_volume(u32 volume) override;
    u64 duration() const override;
    u64 position() const override;
    void set_position(u64 us) override;
    vec2 get_video_size() const override;
    void set_fps(float fps) override;
    float get_fps() const override { return frame_rate_.load(); }

    // Benchmarks decode as fast as they can.
    void set_pacing(bool on) { pacing_ = on; }
    audio_output_stream *output_stream() { return output_.get(); }
};

} // namespace tavrin::drivers
