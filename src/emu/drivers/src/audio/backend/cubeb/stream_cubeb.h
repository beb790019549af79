#pragma once

#include <drivers/audio/audio.h>

#include <cubeb/cubeb.h>

#include <atomic>

namespace tavrin::drivers {

// Owns one cubeb stream and turns cubeb's callbacks into calls of the
// stream's data callback, on cubeb's own thread.
class cubeb_audio_stream_base {
protected:
    cubeb_stream *stream_ = nullptr;
    audio_data_callback callback_;
    // Frames output or discarded as silence since the last start.
    std::atomic<u64> idle_frames_{0};
    // Frames the source gave or took: a position past them is the device's
    // own jump (after an underrun), not audio played.
    std::atomic<u64> given_frames_{0};
    u8 channels_;
    std::atomic<bool> started_{false};

    static long data_redirector(cubeb_stream *stream, void *user, const void *input, void *output, long frames);
    static void state_redirector(cubeb_stream *stream, void *user, cubeb_state state);

    bool start_stream();
    bool stop_stream();
    bool stream_position(u64 *frames);
    // Run by each derived destructor, while its overrides still exist.
    void destroy_stream();

public:
    cubeb_audio_stream_base(cubeb *context, u32 sample_rate, u8 channels, audio_data_callback callback, bool is_input);
    virtual bool should_stream_idle() = 0;
    virtual ~cubeb_audio_stream_base();
    virtual void on_drained() {}

    bool valid() const { return stream_ != nullptr; }
};

class cubeb_audio_output_stream : public audio_output_stream, public cubeb_audio_stream_base {
    std::atomic<bool> pausing_{false};
    float volume_ = 1.0f;

public:
    cubeb_audio_output_stream(audio_driver *driver, cubeb *context, u32 sample_rate, u8 channels,
                              audio_data_callback callback);
    ~cubeb_audio_output_stream() override;

    bool start() override;
    bool stop() override;
    void pause() override;
    bool is_playing() override { return started_.load(); }
    bool is_pausing() override { return pausing_.load(); }
    bool set_volume(float volume) override;
    float get_volume() const override { return volume_; }
    bool current_frame_position(u64 *frames) override { return stream_position(frames); }

    bool should_stream_idle() override;
    void on_drained() override;
};

class cubeb_audio_input_stream : public audio_input_stream, public cubeb_audio_stream_base {
public:
    cubeb_audio_input_stream(audio_driver *driver, cubeb *context, u32 sample_rate, u8 channels,
                             audio_data_callback callback);
    ~cubeb_audio_input_stream() override;

    bool start() override { return start_stream(); }
    bool stop() override { return stop_stream(); }
    bool is_recording() override { return started_.load(); }
    bool current_frame_position(u64 *frames) override { return stream_position(frames); }

    bool should_stream_idle() override;
};

} // namespace tavrin::drivers
