#pragma once

#include <drivers/audio/audio.h>

#include <common/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::common {
class rw_stream;
}

namespace tavrin::drivers {

using player_finish_callback = std::function<void(u8 *userdata)>;

// The largest MIDI file the MIDI players take.
inline constexpr u64 max_midi_bytes = 16ull << 20;

// Everything `stream` gives until it runs dry, read in pieces since a guest
// stream may not know its size; nullopt for a null stream or past `limit`.
std::optional<std::vector<u8>> read_stream_up_to(common::rw_stream *stream, u64 limit);

// A host audio player: opens a file or a guest data stream, plays it through
// a host output stream and reports the end of playback through its finish
// callback.
class player {
protected:
    u32 volume_ = 5;
    s32 balance_ = 0;
    std::vector<u8> notify_userdata_;
    player_finish_callback finish_callback_;
    std::mutex lock_;

    // Copies the finish callback and the userdata under the lock, then calls
    // the copy outside it, so that the callback may come back into the player.
    void call_finish_callback();

public:
    player() = default;
    virtual ~player() = default;

    player(const player &) = delete;
    player &operator=(const player &) = delete;

    virtual bool play() = 0;
    virtual bool record() = 0;
    virtual bool stop() = 0;
    virtual void pause() = 0;
    virtual bool crop() = 0;
    virtual bool open_url(const std::string &path) = 0;
    virtual bool open_custom(common::rw_stream *stream) = 0;

    virtual u32 max_volume() const { return 10; }
    virtual u32 volume() const { return volume_; }
    virtual bool set_volume(u32 volume);
    virtual s32 balance() const { return balance_; }
    virtual bool set_balance(s32 balance);

    virtual bool notify_any_done(player_finish_callback callback, u8 *data, u64 size);
    // The stored bytes, null when none; the count goes to `size` when given.
    virtual u8 *get_notify_userdata(u64 *size);
    virtual player_finish_callback get_finish_callback();
    virtual void clear_notify_done();

    // Repetitions after the first play (negative: forever) and the silence
    // before each one.
    virtual void set_repeat(s32 times, s64 silence_us) = 0;
    virtual void set_position(u64 us) = 0;
    virtual u64 position() = 0;
    virtual u64 duration() { return 0; }

    virtual bool set_dest_freq(u32 freq) = 0;
    virtual bool set_dest_channel_count(u32 count) = 0;
    virtual bool set_dest_encoding(u32 encoding) = 0;
    virtual void set_dest_container_format(u32 format) = 0;
    virtual u32 get_dest_freq() = 0;
    virtual u32 get_dest_channel_count() = 0;
    virtual u32 get_dest_encoding() = 0;

    virtual bool is_playing() = 0;
    virtual player_type get_player_type() const = 0;
};

enum player_shared_flags : u32 {
    player_shared_flag_eos = 1 << 0,
};

// A player that decodes into a PCM buffer and feeds one host output stream;
// subclasses supply the decoding through the backend hooks.
//
// Threads: guest calls on the OS thread; the data-supply callback (and the
// decoding hooks it calls) and the drained handler on the host audio thread.
// The lock guards the buffer, its read offset, the flags, the play format and
// the notification; the stopped flag, the position and the destination format
// are atomic.
class player_shared : public player {
protected:
    audio_driver *driver_;
    std::string url_;
    std::vector<u8> decoded_;
    // The destination format as last set or opened; it takes effect at the
    // next play.
    std::atomic<u32> dest_freq_{0};
    std::atomic<u32> dest_encoding_{0};
    std::atomic<u32> dest_channels_{0};
    std::atomic<u32> dest_container_{0};
    // The format of the host stream that plays: taken from the destination
    // at each play, under the lock; what the decoder writes into the buffer.
    u32 play_freq_ = 0;
    u32 play_channels_ = 0;
    u64 read_offset_ = 0;
    u32 flags_ = 0;
    std::atomic<bool> stopped_{false};
    std::atomic<u64> position_{0};
    std::atomic<u64> base_frame_{0};
    std::atomic<s32> repeats_left_{0};
    std::atomic<u64> silence_us_{0};
    bool append_ = false;
    // Frames of silence still to play before the next repetition.
    u64 silence_frames_left_ = 0;
    std::unique_ptr<audio_output_stream> output_;

    // Host audio thread, under the lock.
    u64 data_supply_callback(s16 *out, u64 frames);
    void on_drained();
    u64 fill(s16 *out, u64 done, u64 frames);

    // Backend hooks.
    virtual bool is_ready_to_play() = 0;
    virtual bool make_backend_source() = 0;
    virtual bool reset_request() = 0;
    // Called with the lock held when the buffer is used up and the end of the
    // stream is not reached: replaces (or, with the append flag, extends) the
    // decoded buffer, or sets the end-of-stream flag.
    virtual void get_more_data() = 0;
    virtual bool set_position_for_custom_format(u64 us) = 0;

public:
    explicit player_shared(audio_driver *driver);
    ~player_shared() override;

    bool play() override;
    bool record() override { return false; }
    bool stop() override;
    void pause() override;
    bool crop() override { return false; }

    bool set_volume(u32 volume) override;
    void set_repeat(s32 times, s64 silence_us) override;
    void set_position(u64 us) override;
    u64 position() override;

    bool set_dest_freq(u32 freq) override;
    bool set_dest_channel_count(u32 count) override;
    bool set_dest_encoding(u32 encoding) override;
    void set_dest_container_format(u32 format) override;
    u32 get_dest_freq() override { return dest_freq_; }
    u32 get_dest_channel_count() override { return dest_channels_; }
    u32 get_dest_encoding() override { return dest_encoding_; }

    bool is_playing() override;

    audio_output_stream *output_stream() { return output_.get(); }
};

// The player of the kind, or null for a kind this build cannot make.
std::unique_ptr<player> new_audio_player(audio_driver *driver, player_type type);

} // namespace tavrin::drivers
