#pragma once

#include <common/container.h>
#include <common/path.h>
#include <common/types.h>
#include <drivers/driver.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::drivers {

enum player_type : u32 {
    player_type_ffmpeg = 1,
    player_type_minibae = 2,
    player_type_tsf = 3,
};

enum midi_bank_type : u32 {
    midi_bank_type_hsb = 0,
    midi_bank_type_sf2 = 1,
};

enum audio_driver_backend : u32 {
    audio_driver_backend_cubeb = 0,
};

// Bits of the driver's suspend set.
enum audio_suspend_reason : u32 {
    audio_suspend_reason_system_paused = 2,
};

// The formats a host stream takes: mono or stereo, at most twice the highest
// rate the guest's sound APIs name (96 kHz). Every stream, and every row that
// sets a stream's format, refuses the rest, so that no mixer sizes a buffer by
// a rate or channel count a guest or a file made up.
inline constexpr u32 max_stream_sample_rate = 192000;
inline constexpr u32 max_stream_channels = 2;

constexpr bool stream_format_allowed(u32 sample_rate, u32 channels) {
    return sample_rate >= 1 && sample_rate <= max_stream_sample_rate && channels >= 1 &&
           channels <= max_stream_channels;
}

// Fills up to `frames` interleaved frames into the buffer (output) or takes
// `frames` recorded frames from it (input); returns the frames done.
using audio_data_callback = std::function<u64(s16 *buffer, u64 frames)>;
using master_volume_change_callback = std::function<void(u32 old_volume, u32 new_volume)>;
using bank_change_callback = std::function<void(midi_bank_type type, const host_path &path)>;

class audio_output_stream;
class audio_input_stream;

// The host's sound: makes PCM streams and keeps the master volume, the two
// MIDI bank paths and the preferred MIDI player.
class audio_driver : public driver {
    common::identity_container<master_volume_change_callback> master_volume_callbacks_;
    common::identity_container<bank_change_callback> bank_change_callbacks_;
    player_type preferred_midi_;
    host_path bank_paths_[2];
    std::function<void(std::string)> user_notice_;

protected:
    u32 master_volume_;

public:
    // Reasons the streams are silent; raised by their owner with fetch_or.
    std::atomic<u32> suspend_reasons{0};

private:
    std::mutex driver_mutex_;

public:
    audio_driver(u32 master_volume, player_type preferred);
    ~audio_driver() override = default;

    void run() override {}
    void abort() override {}
    bool aborted() const override { return false; }

    virtual std::unique_ptr<audio_output_stream> new_output_stream(u32 sample_rate, u8 channels,
                                                                   audio_data_callback callback) = 0;
    virtual std::unique_ptr<audio_input_stream> new_input_stream(u32 sample_rate, u8 channels,
                                                                 audio_data_callback callback) = 0;
    // Hz, 0 when the backend cannot tell.
    virtual u32 native_sample_rate() = 0;
    virtual void resume(audio_suspend_reason reason);

    // Player kinds that may play the data, best first.
    std::vector<player_type> get_suitable_player_types(const std::string &file_name);
    std::vector<player_type> get_suitable_player_types(common::ro_stream &stream);

    void set_preferred_midi_backend(player_type type);
    player_type get_preferred_midi_backend() const { return preferred_midi_; }

    std::optional<host_path> get_bank_path(midi_bank_type type) const;
    void set_bank_path(midi_bank_type type, const host_path &path);

    std::size_t add_bank_change_callback(bank_change_callback callback);
    bool remove_bank_change_callback(std::size_t id);
    std::size_t add_master_volume_change_callback(master_volume_change_callback callback);
    bool remove_master_volume_change_callback(std::size_t id);

    // Where a notice for the user goes (the frontend's screen); set once by
    // the driver's owner before any stream or player is made.
    void set_user_notice(std::function<void(std::string)> notice) { user_notice_ = std::move(notice); }
    // Tells the user something the log alone would hide; nothing without a
    // place to show it. Any thread.
    void tell_user(std::string text) const {
        if (user_notice_) {
            user_notice_(std::move(text));
        }
    }

    void master_volume(u32 volume);
    u32 get_master_volume() const { return master_volume_; }
    bool suspended() const { return suspend_reasons.load() != 0; }
};

// A host PCM output stream pulling from its data callback.
class audio_output_stream {
    std::size_t volume_callback_id_ = 0;

protected:
    audio_driver *driver_;

public:
    u32 sample_rate;
    u32 channels;
    // Called once when the source has run dry; owners set it after creation.
    std::function<void()> drained_callback;

    audio_output_stream(audio_driver *driver, u32 sample_rate, u32 channels);
    virtual ~audio_output_stream();

    audio_output_stream(const audio_output_stream &) = delete;
    audio_output_stream &operator=(const audio_output_stream &) = delete;

    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual void pause() = 0;
    virtual bool is_playing() = 0;
    virtual bool is_pausing() = 0;
    // 0.0 to 1.0, applied times master volume / 100.
    virtual bool set_volume(float volume) = 0;
    virtual float get_volume() const = 0;
    // Frames played since the last start.
    virtual bool current_frame_position(u64 *frames) = 0;
};

// A host PCM input stream pushing recorded frames to its data callback.
class audio_input_stream {
protected:
    audio_driver *driver_;

public:
    u32 sample_rate;
    u32 channels;

    audio_input_stream(audio_driver *driver, u32 sample_rate, u32 channels)
        : driver_(driver)
        , sample_rate(sample_rate)
        , channels(channels) {}
    virtual ~audio_input_stream() = default;

    audio_input_stream(const audio_input_stream &) = delete;
    audio_input_stream &operator=(const audio_input_stream &) = delete;

    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool is_recording() = 0;
    virtual bool current_frame_position(u64 *frames) = 0;
};

// A host driver for the backend, or null when this build has none for it.
std::unique_ptr<audio_driver> make_audio_driver(audio_driver_backend backend, u32 master_volume,
                                                player_type preferred);

// Every driver's destructor calls this first, so that the MIDI engine lets go
// of the stream it made on the driver (its audio card).
void BAE_DriverDeactivated(audio_driver *driver);

} // namespace tavrin::drivers
