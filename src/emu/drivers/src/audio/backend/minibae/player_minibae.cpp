/*
 * Connects the emulator's MIDI player interface to the engine, with one mixer shared by the
 * players and one song for each. The mixer is created, opened and given a bank when the first song
 * is opened, and each later opening goes through the same path, which is also where a changed bank
 * takes effect. Opening a song replaces the one before it; playing then sets the volume and starts
 * it. The engine reports a song's end through a static callback that leads back to the player.
 */
#include "player_minibae.h"

#include <audio/backend/bae_platimpl/bae_platimpl.h>

#include <common/buffer.h>
#include <common/log.h>
#include <common/path.h>

#include <algorithm>
#include <vector>

namespace tavrin::drivers {

namespace {

constexpr const char *default_bank = "resources/defaultbank.hsb";

// Maps a volume in tenths to fixed point, where 65536 is full: 5 gives 32768. The ull constant
// makes the product 64-bit, so it cannot overflow before the division.
BAE_UNSIGNED_FIXED fixed_volume(u32 volume) { return static_cast<BAE_UNSIGNED_FIXED>(volume * 65536ull / 10); }

} // namespace

BAEMixerWrapper global_minibae_mixer;

BAEMixerWrapper::~BAEMixerWrapper() {
    if (mixer_) {
        BAEMixer_Delete(mixer_);
        mixer_ = nullptr;
    }
    // A driver that went away took its callbacks with it.
    if (bank_callback_id_ && bank_driver_ && bank_driver_ == BAE_GetActiveAudioDriver()) {
        bank_driver_->remove_bank_change_callback(bank_callback_id_);
    }
}

// Each stage is remembered on its own, so after a failure the next call takes up at the stage that
// failed. Null means that no song can be created now.
BAEMixer BAEMixerWrapper::get_mixer() {
    audio_driver *register_on = nullptr;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (!mixer_) {
            mixer_ = BAEMixer_New();
            if (!mixer_) {
                return nullptr;
            }
        }
        if (!opened_) {
            // The engine uses the rate, the 64 voices and the request for the card; it ignores the
            // other arguments.
            if (BAEMixer_Open(mixer_, 44100, 2, 7, 64, 0, 32, true) != BAE_NO_ERROR) {
                LOG_ERROR(driver_audio, "Failed to open miniBae mixer!");
                return nullptr;
            }
            opened_ = true;
        }
        std::optional<host_path> pending;
        {
            const std::lock_guard<std::mutex> noted(pending_lock_);
            pending.swap(pending_bank_);
        }
        // With no bank loaded yet the noted path is dropped, because the code below asks the
        // driver for its current one anyway.
        if (pending && has_bank_) {
            load_bank(*pending);
        }
        audio_driver *driver = BAE_GetActiveAudioDriver();
        // A bank that failed is tried again: its path may have been put right.
        if (!has_bank_) {
            const host_path built_in = runtime_resource_path(host_path(default_bank));
            host_path path = built_in;
            if (driver) {
                if (const auto chosen = driver->get_bank_path(midi_bank_type_hsb); chosen && !chosen->empty()) {
                    path = *chosen;
                }
            }
            BAEResult r = BAEMixer_AddBankFromFile(mixer_, path.c_str(), &bank_);
            // A bank the engine cannot read (another maker's HSB, a damaged
            // file) is no reason for every song to fail: ours plays instead.
            if (r != BAE_NO_ERROR && path != built_in) {
                note_unreadable_bank(path, r, "the built-in bank plays instead");
                r = BAEMixer_AddBankFromFile(mixer_, built_in.c_str(), &bank_);
            }
            if (r != BAE_NO_ERROR) {
                LOG_ERROR(driver_audio, "Failed to load miniBae banks!");
                return nullptr;
            }
            has_bank_ = true;
        }
        if (driver && driver != bank_driver_) {
            bank_driver_ = driver;
            register_on = driver;
        }
    }
    // Outside our lock: the driver calls the callback under its own.
    if (register_on) {
        const std::size_t id = register_on->add_bank_change_callback(
            [this](midi_bank_type type, const host_path &path) { on_bank_change(type, path); });
        const std::lock_guard<std::mutex> guard(lock_);
        bank_callback_id_ = id;
    }
    return mixer_;
}

// Takes only pending_lock_. The driver calls this under its own lock, and get_mixer calls the
// driver while holding lock_, so waiting for lock_ here could deadlock. The path is just noted and
// is loaded when the next song is opened.
void BAEMixerWrapper::on_bank_change(midi_bank_type type, const host_path &path) {
    if (type != midi_bank_type_hsb) {
        return;
    }
    const std::lock_guard<std::mutex> guard(pending_lock_);
    pending_bank_ = path;
}

// Under lock_. Once per path: every song opened would tell it again.
void BAEMixerWrapper::note_unreadable_bank(const host_path &path, BAEResult result, const char *outcome) {
    if (refused_bank_ == path) {
        return;
    }
    refused_bank_ = path;
    LOG_WARN(driver_audio, "The HSB bank {} cannot be read (error {}): {}", path.string(), result, outcome);
    if (const audio_driver *driver = BAE_GetActiveAudioDriver()) {
        driver->tell_user("The MIDI bank " + path.string() + " cannot be read: " + outcome);
    }
}

// Under lock_, with the mixer open.
void BAEMixerWrapper::load_bank(const host_path &path) {
    BAEBankToken token = 0;
    if (const BAEResult r = BAEMixer_AddBankFromFile(mixer_, path.c_str(), &token); r != BAE_NO_ERROR) {
        note_unreadable_bank(path, r, "the bank in use stays");
        LOG_ERROR(driver_audio, "Failed to new miniBae banks!");
        return;
    }
    // The old bank goes only after the new one is in, so a failed load leaves the music as it was.
    // Unloading cuts the voices that still play from it.
    if (has_bank_) {
        BAEMixer_UnloadBank(mixer_, bank_);
    }
    bank_ = token;
    has_bank_ = true;
    // After a success a path refused earlier may be reported again.
    refused_bank_.reset();
}

player_minibae::player_minibae(audio_driver *driver) { BAE_SetActiveAudioDriver(driver); }

// Deleting the song takes the engine's lock, under which callbacks run, so none can reach this
// player afterwards.
player_minibae::~player_minibae() {
    paused_ = false;
    if (song_) {
        BAESong_Delete(song_);
        song_ = nullptr;
    }
}

// Runs inside the engine's slice with its lock held, so the finish handler must not delete or open
// songs from here.
void player_minibae::on_song_done(BAESong, void *reference) {
    static_cast<player_minibae *>(reference)->call_finish_callback();
}

// Takes over the new song: a failed one is deleted here and the previous song stays in place.
bool player_minibae::load(BAESong song, BAEResult result) {
    if (result != BAE_NO_ERROR) {
        LOG_ERROR(driver_audio, "Encounter error trying to load MIDI song: {}", result);
        BAESong_Delete(song);
        return false;
    }
    BAESong_SetCallback(song, on_song_done, this);
    if (song_) {
        BAESong_Delete(song_);
    }
    song_ = song;
    paused_ = false;
    return true;
}

bool player_minibae::open_url(const std::string &path) {
    // A null mixer makes BAESong_New return null, so one check covers both failures.
    BAESong song = BAESong_New(global_minibae_mixer.get_mixer());
    if (!song) {
        return false;
    }
    return load(song, BAESong_LoadMidiFromFile(song, path.c_str(), true));
}

bool player_minibae::open_custom(common::rw_stream *stream) {
    const auto read = read_stream_up_to(stream, max_midi_bytes);
    if (!read) {
        return false;
    }
    const std::vector<u8> &bytes = *read;
    BAESong song = BAESong_New(global_minibae_mixer.get_mixer());
    if (!song) {
        return false;
    }
    return load(song, BAESong_LoadMidiFromMemory(song, bytes.data(), static_cast<u32>(bytes.size()), true));
}

// A paused song continues from its place. Otherwise the stored volume is applied first, since a
// new song starts at the engine's full volume.
bool player_minibae::play() {
    if (!song_) {
        return false;
    }
    if (paused_) {
        BAESong_Resume(song_);
        paused_ = false;
        return true;
    }
    const BAE_UNSIGNED_FIXED v = fixed_volume(volume_);
    BAESong_Fade(song_, v, v, 0);
    const BAEResult r = BAESong_Start(song_, 0);
    if (r != BAE_NO_ERROR) {
        LOG_ERROR(driver_audio, "Encounter error trying to play MIDI: {}", r);
        return false;
    }
    return true;
}

// Clearing paused_ makes the next play start the song afresh instead of resuming it. Having no
// song counts as success.
bool player_minibae::stop() {
    if (!song_) {
        return true;
    }
    paused_ = false;
    const BAEResult r = BAESong_Stop(song_, true);
    if (r != BAE_NO_ERROR) {
        LOG_ERROR(driver_audio, "Encounter error trying to stop MIDI: {}", r);
        return false;
    }
    return true;
}

void player_minibae::pause() {
    if (!paused_ && song_) {
        BAESong_Pause(song_);
        paused_ = true;
    }
}

// The value is kept even without a song, and play applies it later.
bool player_minibae::set_volume(u32 volume) {
    if (volume > max_volume()) {
        return false;
    }
    volume_ = volume;
    if (song_) {
        const BAEResult r = BAESong_SetVolume(song_, fixed_volume(volume));
        if (r != BAE_NO_ERROR) {
            LOG_ERROR(driver_audio, "Encounter error trying to set MIDI song volume: {}", r);
            return false;
        }
    }
    return true;
}

void player_minibae::set_repeat(s32 times, s64 silence_us) {
    if (!song_) {
        return;
    }
    repeat_count_ = times;
    // The count is of extra passes. Negative values mean endless, and the cap keeps large ones
    // within s16 before the cast.
    BAESong_SetLoops(song_, times < 0 ? BAE_ENDLESS_LOOPS : static_cast<s16>(std::min<s32>(times, BAE_ENDLESS_LOOPS)));
    // The guest's silence between passes, as the other players keep it.
    BAESong_SetLoopSilence(song_, static_cast<u32>(std::clamp<s64>(silence_us, 0, 0xFFFFFFFF)));
}

void player_minibae::set_position(u64 us) {
    if (song_) {
        BAESong_SetMicrosecondPosition(song_, static_cast<u32>(std::min<u64>(us, 0xFFFFFFFF)));
    }
}

u64 player_minibae::position() {
    u32 us = 0;
    if (song_) {
        BAESong_GetMicrosecondPosition(song_, &us);
    }
    return us;
}

// A paused song still counts as playing, because the engine does not report it as done.
bool player_minibae::is_playing() {
    bool done = true;
    return song_ && BAESong_IsDone(song_, &done) == BAE_NO_ERROR && !done;
}

} // namespace tavrin::drivers
