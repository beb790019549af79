#pragma once

#include <drivers/audio/audio.h>

#include <cstddef>
#include <mutex>
#include <vector>

namespace tavrin::libretro {

class output_stream_libretro;

// The audio driver of the libretro front end: no device and no thread. Once
// per video frame the frontend thread asks it for stereo frames at 44,100 Hz,
// mixed from every playing stream.
class audio_driver_libretro : public drivers::audio_driver {
    friend class output_stream_libretro;

    std::recursive_mutex streams_mutex_;
    std::vector<output_stream_libretro *> streams_;
    std::vector<s32> accumulator_;

public:
    static constexpr u32 output_rate = 44100;

    audio_driver_libretro(u32 master_volume, drivers::player_type preferred);
    ~audio_driver_libretro() override;

    std::unique_ptr<drivers::audio_output_stream> new_output_stream(u32 sample_rate, u8 channels,
                                                                    drivers::audio_data_callback callback) override;
    std::unique_ptr<drivers::audio_input_stream> new_input_stream(u32 sample_rate, u8 channels,
                                                                  drivers::audio_data_callback callback) override;
    u32 native_sample_rate() override { return output_rate; }

    // Fills `frames` interleaved stereo frames.
    void mix(s16 *out, std::size_t frames);

    void add_stream(output_stream_libretro *stream);
    void remove_stream(output_stream_libretro *stream);
};

class output_stream_libretro : public drivers::audio_output_stream {
    audio_driver_libretro *owner_;
    drivers::audio_data_callback data_callback_;
    bool playing_ = false;
    bool paused_ = false;
    bool ended_ = false;
    float volume_ = 1.0f;
    std::vector<s16> pending_samples_;
    double position_ = 0.0;
    u64 frames_played_ = 0;

public:
    output_stream_libretro(audio_driver_libretro *owner, u32 sample_rate, u8 channels,
                           drivers::audio_data_callback callback);
    ~output_stream_libretro() override;

    bool start() override;
    bool stop() override;
    void pause() override;
    bool is_playing() override;
    bool is_pausing() override;
    bool set_volume(float volume) override;
    float get_volume() const override { return volume_; }
    bool current_frame_position(u64 *frames) override;

    // Adds `frames` output frames at out_rate to acc; the driver's stream
    // lock is held.
    void mix_into(s32 *acc, std::size_t frames, u32 out_rate);
};

// Audio input is not offered: streams exist but never record.
class input_stream_libretro : public drivers::audio_input_stream {
public:
    using drivers::audio_input_stream::audio_input_stream;

    bool start() override { return false; }
    bool stop() override { return true; }
    bool is_recording() override { return false; }
    bool current_frame_position(u64 *frames) override {
        *frames = 0;
        return true;
    }
};

} // namespace tavrin::libretro
