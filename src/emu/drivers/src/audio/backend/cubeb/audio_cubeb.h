#pragma once

#include <drivers/audio/audio.h>

#include <cubeb/cubeb.h>

namespace tavrin::drivers {

// The audio driver over cubeb, for hosts where the emulator talks to the
// sound card itself.
class cubeb_audio_driver : public audio_driver {
    cubeb *context_ = nullptr;
    bool initialised_ = false;

public:
    cubeb_audio_driver(u32 master_volume, player_type preferred);
    ~cubeb_audio_driver() override;

    std::unique_ptr<audio_output_stream> new_output_stream(u32 sample_rate, u8 channels,
                                                           audio_data_callback callback) override;
    std::unique_ptr<audio_input_stream> new_input_stream(u32 sample_rate, u8 channels,
                                                         audio_data_callback callback) override;
    u32 native_sample_rate() override;

    bool initialised() const { return initialised_; }
};

} // namespace tavrin::drivers
