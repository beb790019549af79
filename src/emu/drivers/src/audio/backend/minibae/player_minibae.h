#pragma once

#include "bae.h"

#include <drivers/audio/player.h>

#include <mutex>
#include <optional>

namespace tavrin::drivers {

// The one engine mixer every miniBAE player shares, made by the first song
// opened and kept until exit.
class BAEMixerWrapper {
    std::mutex lock_;
    BAEMixer mixer_ = nullptr;
    bool opened_ = false;
    bool has_bank_ = false;
    BAEBankToken bank_ = 0;
    audio_driver *bank_driver_ = nullptr;
    std::size_t bank_callback_id_ = 0;
    // A bank the driver chose since the last song was opened. The driver
    // tells it under its own lock, while the mixer takes the driver's lock
    // under `lock_` when it opens its card: so it is only noted here, under a
    // lock of its own that is held for nothing else, and loaded at the next
    // get_mixer.
    std::mutex pending_lock_;
    std::optional<host_path> pending_bank_;
    // The last bank the engine could not read, told once.
    std::optional<host_path> refused_bank_;

    void on_bank_change(midi_bank_type type, const host_path &path);
    void note_unreadable_bank(const host_path &path, BAEResult result, const char *outcome);
    void load_bank(const host_path &path);

public:
    BAEMixerWrapper() = default;
    ~BAEMixerWrapper();

    // The open mixer with its bank, or null when it cannot be made.
    BAEMixer get_mixer();
};

extern BAEMixerWrapper global_minibae_mixer;

// The MIDI player over the miniBAE engine: plays standard MIDI files with
// the shared mixer's bank.
class player_minibae : public player {
    BAESong song_ = nullptr;
    s32 repeat_count_ = 0;
    bool paused_ = false;

    bool load(BAESong song, BAEResult result);
    static void on_song_done(BAESong song, void *reference);

public:
    explicit player_minibae(audio_driver *driver);
    ~player_minibae() override;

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
    player_type get_player_type() const override { return player_type_minibae; }

    BAESong song() const { return song_; }
};

} // namespace tavrin::drivers
