/*
 * Plays a parsed MIDI file through a SoundFont synthesiser from the host stream's callback. The
 * open methods parse a file and swap it in, play sets the current message to 0 and starts the
 * stream, and data_callback then has fill render blocks, dispatch the messages due in them and
 * pass the samples through the ring. render_lock_ keeps the song, its position and the synthesiser
 * steady while a block is made. The stream is stopped and the finish callback called with that
 * lock released.
 */
#include "player_tsf.h"

#include <common/buffer.h>
#include <common/log.h>
#include <common/path.h>

#include <algorithm>
#include <cmath>

namespace tavrin::drivers {

namespace {

constexpr const char *default_bank = "resources/defaultbank.sf2";
// MIDI files are read whole; larger ones are refused.

std::unique_ptr<tsf::synth> load_bank(const host_path &path) {
    common::ro_std_file_stream stream(path);
    return tsf::synth::load(stream);
}

} // namespace

// 1.0 gives 32767.5, cut to 32767, and 0.5 gives 16383. The clamp comes before the cast because
// converting an out-of-range double to s16 is undefined.
s16 float_to_s16(float x) {
    const double v = std::trunc(static_cast<double>(x) * 32767.5);
    return static_cast<s16>(std::clamp(v, -32768.0, 32767.0));
}

player_tsf::player_tsf(audio_driver *driver)
    : driver_(driver) {
    // A null driver is allowed: the player then has no stream and uses the default bank.
    if (driver_) {
        output_ = driver_->new_output_stream(sample_rate, 2,
                                             [this](s16 *out, u64 frames) { return data_callback(out, frames); });
    }
    host_path path = runtime_resource_path(host_path(default_bank));
    if (driver_) {
        // A bank already chosen through the driver wins over the default one; an empty path counts
        // as no choice.
        if (const auto chosen = driver_->get_bank_path(midi_bank_type_sf2); chosen && !chosen->empty()) {
            path = *chosen;
        }
    }
    synth_ = load_bank(path);
    // Without a bank the object stays usable but mute: the open methods and play return false, and
    // bank changes are not listened for.
    if (!synth_) {
        LOG_ERROR(driver_audio, "Failed to load SF2 bank: {}", path.string());
        return;
    }
    // Channel 9 is the General MIDI drum channel, and bank 128 is where SoundFonts keep
    // percussion.
    synth_->channel_set_bank_preset(9, 128, 0);
    synth_->set_output(sample_rate, 0.0f);
    if (driver_) {
        bank_callback_id_ = driver_->add_bank_change_callback(
            [this](midi_bank_type type, const host_path &p) { on_bank_change(type, p); });
    }
}

// The stream and the bank callback both hold a pointer to this object, so both are cut off before
// any member is destroyed.
player_tsf::~player_tsf() {
    if (output_) {
        output_->stop();
    }
    if (driver_ && bank_callback_id_) {
        driver_->remove_bank_change_callback(bank_callback_id_);
    }
    // The stream goes first: its callback reaches everything below.
    output_.reset();
}

// The new bank is read with no lock held, so a slow load does not hold up fill; only the swap is
// done under the lock. A bank that cannot be loaded leaves the old one playing.
void player_tsf::on_bank_change(midi_bank_type type, const host_path &path) {
    if (type != midi_bank_type_sf2) {
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(render_lock_);
        if (!synth_) {
            return;
        }
    }
    auto fresh = load_bank(path);
    if (!fresh) {
        LOG_ERROR(driver_audio, "Fail to load new SF2 bank for TSF!");
        return;
    }
    fresh->set_output(sample_rate, 0.0f);
    const std::lock_guard<std::mutex> guard(render_lock_);
    synth_ = std::move(fresh);
}

// Parses into a separate object first, so a refused file leaves the current song and its playback
// untouched.
bool player_tsf::open_bytes(const std::vector<u8> &bytes) {
    auto parsed = std::make_unique<midi::file>();
    std::string error;
    if (!midi::parse(bytes.data(), bytes.size(), *parsed, &error)) {
        LOG_WARN(driver_audio, "MIDI file refused: {}", error);
        return false;
    }
    bool was_playing = false;
    {
        const std::lock_guard<std::mutex> guard(render_lock_);
        was_playing = current_ >= 0;
        // fill keeps a reference to the message list for as long as it holds the lock, so the list
        // may only be replaced under it, and the index must not outlive the list it belongs to.
        current_ = -1;
        messages_ = std::move(parsed);
    }
    // Done after the lock is released, since the stream's callback takes the same lock.
    if (was_playing && output_) {
        output_->stop();
    }
    return true;
}

bool player_tsf::open_url(const std::string &path) {
    if (!synth_) {
        return false;
    }
    common::ro_std_file_stream stream{host_path(path)};
    if (!stream.valid() || stream.left() > max_midi_bytes) {
        return false;
    }
    std::vector<u8> bytes(static_cast<std::size_t>(stream.left()));
    // Cut down to what was really read, so that the parser does not take the unread zero bytes for
    // file data.
    bytes.resize(static_cast<std::size_t>(stream.read(bytes.data(), bytes.size())));
    return open_bytes(bytes);
}

bool player_tsf::open_custom(common::rw_stream *stream) {
    if (!synth_) {
        return false;
    }
    const auto bytes = read_stream_up_to(stream, max_midi_bytes);
    return bytes && open_bytes(*bytes);
}

bool player_tsf::play() {
    // A paused stream just goes on: current_ and time_ms_ are left alone, so the song resumes
    // where it was.
    if (output_ && output_->is_pausing()) {
        return output_->start();
    }
    if (!synth_ || !messages_) {
        return false;
    }
    {
        const std::lock_guard<std::mutex> guard(render_lock_);
        // Playing twice is harmless: a song under way is not restarted.
        if (current_ >= 0) {
            return true;
        }
        current_ = 0;
        time_ms_ = 0;
    }
    if (output_) {
        output_->start();
    }
    return true;
}

// Only marks the song as not playing. The stream is left running and fill gives it zeros from then
// on.
bool player_tsf::stop() {
    if (messages_) {
        const std::lock_guard<std::mutex> guard(render_lock_);
        current_ = -1;
    }
    return true;
}

void player_tsf::pause() {
    if (output_) {
        output_->pause();
    }
}

bool player_tsf::set_volume(u32 volume) {
    if (volume > max_volume()) {
        return false;
    }
    volume_ = volume;
    // The player's volume counts in tenths of the stream's: 10 becomes 1.0.
    return output_ ? output_->set_volume(static_cast<float>(volume) / 10.0f) : true;
}

void player_tsf::set_repeat(s32 times, s64 silence_us) {
    const std::lock_guard<std::mutex> guard(render_lock_);
    repeat_count_ = times;
    repeats_left_ = times;
    // Negative silence becomes none, and the upper bound is the largest value the u32 field holds,
    // a little over 71 minutes.
    silence_us_ = static_cast<u32>(std::clamp<s64>(silence_us, 0, 0xFFFFFFFF));
}

void player_tsf::set_position(u64) { LOG_ERROR(driver_audio, "Set position is not yet supported with TSF driver!"); }

u64 player_tsf::position() {
    u64 frames = 0;
    if (!output_ || output_->sample_rate == 0 || !output_->current_frame_position(&frames)) {
        return 0;
    }
    // The product is taken in 128 bits so that a large frame count cannot overflow; 44100 frames
    // at 44100 Hz give 1000000 microseconds. It is the stream's position, not one counted from the
    // song's messages.
    return static_cast<u64>(static_cast<unsigned __int128>(frames) * 1000000 / output_->sample_rate);
}

bool player_tsf::is_playing() {
    const std::lock_guard<std::mutex> guard(render_lock_);
    return current_ >= 0;
}

u64 player_tsf::data_callback(s16 *out, u64 frames) {
    // In pieces well below the ring's size, so that the ring can hold each.
    constexpr u64 piece = 8192;
    const u64 total = frames;
    while (frames > piece) {
        fill(out, piece);
        out += piece * 2;
        frames -= piece;
    }
    fill(out, frames);
    return total;
}

// Produces exactly frames stereo frames: it renders whole blocks until the ring holds enough, then
// pops what was asked for. What is left of the last block waits in the ring for the next call.
void player_tsf::fill(s16 *out, u64 frames) {
    const u64 wanted = frames * 2;
    bool finished = false;
    {
        std::unique_lock<std::mutex> guard(render_lock_);
        if (!synth_ || current_ < 0 || !messages_) {
            guard.unlock();
            std::fill(out, out + wanted, s16{0});
            return;
        }
        const std::vector<midi::message> &list = messages_->messages;
        while (ring_.size() < wanted && current_ >= 0) {
            const double block_start_ms = time_ms_;
            // The clock is moved to the end of the block, about 1.45 ms on, so the loop below
            // takes every message that falls before that.
            time_ms_ += block_frames * 1000.0 / sample_rate;
            // Each message takes effect at its own frame of the block: the
            // block is rendered up to it first.
            u32 rendered = 0;
            while (static_cast<u64>(current_) < list.size() && list[static_cast<std::size_t>(current_)].ms <= time_ms_) {
                const midi::message &m = list[static_cast<std::size_t>(current_++)];
                // A message 0.5 ms into the block lands at 22.05, so frame 22. The clamp keeps
                // rounding from going outside the block.
                const double into = (m.ms - block_start_ms) * sample_rate / 1000.0;
                const u32 at = static_cast<u32>(std::clamp(std::lround(into), 0l, static_cast<long>(block_frames)));
                if (at > rendered) {
                    synth_->render_float(block_ + rendered * 2, at - rendered, false);
                    rendered = at;
                }
                // key and value hold the two data bytes whatever the message: the note and
                // velocity, the controller and its value, or the program number in key.
                switch (m.type) {
                case midi::message_note_off:
                    synth_->channel_note_off(m.channel, m.key);
                    break;
                case midi::message_note_on:
                    if (synth_->channel_exists(m.channel)) {
                        synth_->channel_note_on(m.channel, m.key, m.value / 127.0f);
                    }
                    break;
                case midi::message_control_change:
                    synth_->channel_midi_control(m.channel, m.key, m.value);
                    break;
                case midi::message_program_change:
                    synth_->channel_set_presetnumber(m.channel, m.key, m.channel == 9);
                    // Controller 120 is All Sound Off, so notes of the old program do not ring on
                    // after the change.
                    synth_->channel_midi_control(m.channel, 120, 0);
                    break;
                case midi::message_pitch_bend:
                    synth_->channel_set_pitchwheel(m.channel, m.pitch_bend);
                    break;
                default:
                    break;
                }
            }
            if (rendered < block_frames) {
                synth_->render_float(block_ + rendered * 2, block_frames - rendered, false);
            }
            for (u32 i = 0; i < block_frames * 2; i++) {
                staging_[i] = float_to_s16(block_[i]);
            }
            ring_.push(staging_, block_frames * 2);
            if (static_cast<u64>(current_) < list.size()) {
                continue;
            }
            // The list has ended.
            const u64 silence = static_cast<u64>(silence_us_) * sample_rate;
            if (silence >= 1000000) {
                u64 zeros = std::min<u64>(silence / 1000000 * 2, ring_.free_space());
                const s16 none[256] = {};
                while (zeros > 0) {
                    const std::size_t n = static_cast<std::size_t>(std::min<u64>(zeros, 256));
                    ring_.push(none, n);
                    zeros -= n;
                }
            }
            // Repeats come on top of the first pass: 2 gives three passes. A negative count is
            // never lowered and so repeats until stopped.
            if (repeats_left_ == 0) {
                current_ = -1;
                finished = true;
                break;
            }
            time_ms_ = 0;
            current_ = 0;
            if (repeats_left_ > 0) {
                repeats_left_--;
            }
        }
    }
    const std::size_t got = ring_.pop(out, static_cast<std::size_t>(wanted));
    // When the song ended with less than was asked for, the rest of the buffer is silence.
    std::fill(out + got, out + wanted, s16{0});
    // Outside the render lock, on a copy: the callback may come back in.
    if (finished) {
        call_finish_callback();
    }
}

} // namespace tavrin::drivers
