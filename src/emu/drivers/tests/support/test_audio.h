#pragma once

// A deterministic audio driver for tests: nothing plays by itself. A test
// pulls N frames from the streams on its own thread, or starts a thread that
// pulls at jittered intervals; every output stream keeps what it produced
// (at its own rate, no resampling) and input streams record from samples the
// test hands over, for instance read from a WAV file.

#include <drivers/audio/audio.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::drivers::test {

struct wav_data {
    u32 sample_rate = 0;
    u32 channels = 0;
    std::vector<s16> samples; // interleaved
};

// 16-bit PCM WAV only; nullopt for anything else or a broken file.
std::optional<wav_data> read_wav(const std::string &path);
bool write_wav(const std::string &path, const wav_data &data);

// Power of one frequency in a block of mono samples, relative to the block's
// total power (1.0 for a pure tone at that frequency).
double goertzel_ratio(const std::vector<s16> &mono, u32 sample_rate, double frequency);
// Best normalised correlation of `got` against `want` over lags up to
// `max_lag` frames either way (decoders differ in the delay they keep).
double best_correlation(const std::vector<s16> &want, const std::vector<s16> &got, u32 channels, int max_lag);
// The DTMF keys multimon-ng hears in mono samples, in order, by way of files
// in `folder`; nullopt when multimon-ng or sox is not installed.
std::optional<std::string> dtmf_keys_by_multimon(const std::vector<s16> &mono, u32 sample_rate,
                                                 const std::string &folder);
// The given channel of interleaved samples.
std::vector<s16> channel_of(const std::vector<s16> &interleaved, u32 channels, u32 channel);

class test_audio_driver;

class test_output_stream : public audio_output_stream {
    friend class test_audio_driver;

    test_audio_driver *owner_;
    audio_data_callback callback_;
    bool playing_ = false;
    bool pausing_ = false;
    float volume_ = 1.0f;
    u64 frames_played_ = 0;
    std::vector<s16> heard_;
    // The callback's buffer, kept from pull to pull.
    std::vector<s16> buffer_;

public:
    test_output_stream(test_audio_driver *owner, u32 sample_rate, u32 channels, audio_data_callback callback);
    ~test_output_stream() override;

    bool start() override;
    bool stop() override;
    void pause() override;
    bool is_playing() override;
    bool is_pausing() override;
    bool set_volume(float volume) override;
    float get_volume() const override;
    bool current_frame_position(u64 *frames) override;

    // Takes and clears what the stream has output so far.
    std::vector<s16> take_heard();

    // Under the driver's lock.
    void pull_locked(u64 frames);
};

class test_input_stream : public audio_input_stream {
    friend class test_audio_driver;

    test_audio_driver *owner_;
    audio_data_callback callback_;
    bool recording_ = false;
    u64 frames_recorded_ = 0;
    std::size_t source_pos_ = 0;

public:
    test_input_stream(test_audio_driver *owner, u32 sample_rate, u32 channels, audio_data_callback callback);
    ~test_input_stream() override;

    bool start() override;
    bool stop() override;
    bool is_recording() override;
    bool current_frame_position(u64 *frames) override;

    void push_locked(u64 frames);
};

class test_audio_driver : public audio_driver {
    friend class test_output_stream;
    friend class test_input_stream;

    // Held around every callback; recursive, as a callback may stop its stream.
    std::recursive_mutex lock_;
    std::vector<test_output_stream *> outputs_;
    std::vector<test_input_stream *> inputs_;
    std::vector<s16> input_source_;
    u32 native_rate_;
    std::atomic<u64> callbacks_{0};
    std::atomic<u32> output_streams_made_{0};
    // What streams that are gone had output and nobody took.
    std::vector<s16> gone_heard_;

    std::thread puller_;
    std::mutex puller_lock_;
    std::condition_variable puller_wake_;
    bool puller_quit_ = false;

public:
    bool refuse_streams = false;
    bool refuse_start = false;

    explicit test_audio_driver(u32 native_rate = 44100, u32 master_volume = 100);
    ~test_audio_driver() override;

    std::unique_ptr<audio_output_stream> new_output_stream(u32 sample_rate, u8 channels,
                                                           audio_data_callback callback) override;
    std::unique_ptr<audio_input_stream> new_input_stream(u32 sample_rate, u8 channels,
                                                         audio_data_callback callback) override;
    u32 native_sample_rate() override { return native_rate_; }

    // Runs one data callback of `frames` frames on every playing output
    // stream, on the caller's thread.
    void pull(u64 frames);
    // The same for the input streams: they record the next `frames` frames of
    // the input source (silence once it has run out).
    void push_input(u64 frames);
    // Recorded samples, interleaved at the channel count of the streams that
    // record them.
    void set_input_source(std::vector<s16> samples);
    bool set_input_source_from_wav(const std::string &path);

    // A thread that pulls between min and max frames every 0 to max_gap_us
    // microseconds (fixed seed), until stop_pulling.
    void start_pulling(u64 min_frames, u64 max_frames, u32 max_gap_us, u32 seed = 1);
    void stop_pulling();

    // Output of the only (or the last made) output stream.
    test_output_stream *last_output();
    test_input_stream *last_input();
    std::size_t output_count();
    // What every output stream has output since the last call, for streams
    // of one format: the streams gone since then first, then the others in
    // the order they were made.
    std::vector<s16> take_all_heard();

    u64 callbacks() const { return callbacks_.load(); }
    u32 output_streams_made() const { return output_streams_made_.load(); }
};

} // namespace tavrin::drivers::test
