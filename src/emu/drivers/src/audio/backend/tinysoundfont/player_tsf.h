/*
 * Declares the SoundFont MIDI player and the state its control methods share with the host
 * stream's callback. Control calls set up a song and its position, and the callback advances them
 * under render_lock_. The ring and the two block buffers are used only by fill, which can
 * therefore drain the ring after letting the lock go.
 */
#pragma once

#include <drivers/audio/player.h>
#include <drivers/audio/soundfont/midi_file.h>

#include "synth.h"

#include <common/ring.h>

#include <memory>
#include <mutex>

namespace tavrin::drivers {

// The MIDI player over the SoundFont synthesiser: sequences the file's
// messages itself and renders 64-frame blocks into a ring that its own
// 44.1 kHz stereo host stream drains.
class alignas(128) player_tsf : public player {
public:
    static constexpr u32 sample_rate = 44100;
    static constexpr u32 block_frames = 64;

private:
    // Not owned, and may be null; it is used until the destructor has removed the bank callback.
    audio_driver *driver_;
    std::unique_ptr<audio_output_stream> output_;
    std::mutex render_lock_;
    // Null when no bank could be loaded at construction, and it then stays null.
    std::unique_ptr<tsf::synth> synth_;
    std::unique_ptr<midi::file> messages_;
    // Index of the current message; -1 while not playing.
    s64 current_ = -1;
    s32 repeat_count_ = 0;
    // Counted down by fill at the end of each pass; negative means without end.
    s32 repeats_left_ = 0;
    u32 silence_us_ = 0;
    // Song time at the end of the last block rendered, back to 0 for each pass.
    double time_ms_ = 0;
    // Counted in samples, not frames: room for 32768 stereo frames, against the 8192 that
    // data_callback asks of fill at a time.
    common::ring_buffer<s16, 65536> ring_;
    float block_[block_frames * 2] = {};
    s16 staging_[block_frames * 2] = {};
    // Zero while no callback is registered.
    std::size_t bank_callback_id_ = 0;

    u64 data_callback(s16 *out, u64 frames);
    void fill(s16 *out, u64 frames);
    bool open_bytes(const std::vector<u8> &bytes);
    void on_bank_change(midi_bank_type type, const host_path &path);

public:
    explicit player_tsf(audio_driver *driver);
    ~player_tsf() override;

    bool play() override;
    bool record() override { return false; }
    bool stop() override;
    void pause() override;
    bool crop() override { return false; }
    bool open_url(const std::string &path) override;
    bool open_custom(common::rw_stream *stream) override;

    bool set_volume(u32 volume) override;
    void set_repeat(s32 times, s64 silence_us) override;
    void set_position(u64 us) override;
    u64 position() override;

    bool set_dest_freq(u32) override { return false; }
    bool set_dest_channel_count(u32) override { return false; }
    bool set_dest_encoding(u32) override { return false; }
    void set_dest_container_format(u32) override {}
    u32 get_dest_freq() override { return 0; }
    u32 get_dest_channel_count() override { return 0; }
    u32 get_dest_encoding() override { return 0; }

    bool is_playing() override;
    player_type get_player_type() const override { return player_type_tsf; }

    bool has_soundfont() const { return synth_ != nullptr; }
};

// trunc(x * 32767.5), saturated.
s16 float_to_s16(float x);

} // namespace tavrin::drivers
