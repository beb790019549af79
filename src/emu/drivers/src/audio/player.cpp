/*
 * Holds the playback logic that the audio backends share. play() prepares the request through the
 * subclass hooks and opens an output stream, whose callback pulls samples through
 * data_supply_callback() and fill(), with get_more_data() refilling decoded_. When the stream
 * drains, on_drained() marks the player stopped and reports the finish. lock_ guards the decode
 * state and the finish callback, while stopped_ separates a stopped player from a paused one.
 */
#include <drivers/audio/player.h>

#include <common/buffer.h>

#include <audio/backend/ffmpeg/player_ffmpeg.h>
#include <audio/backend/minibae/player_minibae.h>
#include <audio/backend/tinysoundfont/player_tsf.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::drivers {

// Gives no value for a null stream or one longer than the limit; exactly `limit` bytes are
// accepted. Reading in pieces means an endless stream overshoots the limit by at most one piece
// before it is refused.
std::optional<std::vector<u8>> read_stream_up_to(common::rw_stream *stream, u64 limit) {
    if (!stream) {
        return std::nullopt;
    }
    std::vector<u8> bytes;
    u8 piece[16384];
    while (bytes.size() <= limit) {
        const u64 got = stream->read(piece, sizeof piece);
        if (got == 0) {
            break;
        }
        // The count is capped at the piece size, so the insert cannot run past the array whatever
        // read() returns.
        bytes.insert(bytes.end(), piece, piece + std::min<u64>(got, sizeof piece));
    }
    if (bytes.size() > limit) {
        return std::nullopt;
    }
    return bytes;
}

namespace {

// a * b / c without wrapping; saturates at the u64 maximum.
u64 mul_div_saturating(u64 a, u64 b, u64 c) {
    if (c == 0) {
        return 0;
    }
    // The product of two 64-bit values fits in 128 bits, so just the quotient needs a range check.
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b / c;
    return r > std::numeric_limits<u64>::max() ? std::numeric_limits<u64>::max() : static_cast<u64>(r);
}

} // namespace

// Callback and data are copied under the lock and used outside it. The callback may thus register
// or clear itself without deadlocking on lock_, and the pointer it gets is good for the length of
// the call.
void player::call_finish_callback() {
    player_finish_callback callback;
    std::vector<u8> userdata;
    {
        const std::lock_guard<std::mutex> guard(lock_);
        callback = finish_callback_;
        userdata = notify_userdata_;
    }
    if (callback) {
        callback(userdata.empty() ? nullptr : userdata.data());
    }
}

bool player::set_volume(u32 volume) {
    if (volume > max_volume()) {
        return false;
    }
    volume_ = volume;
    return true;
}

bool player::set_balance(s32 balance) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (balance < -100 || balance > 100) {
        return false;
    }
    balance_ = balance;
    return true;
}

bool player::notify_any_done(player_finish_callback callback, u8 *data, u64 size) {
    const std::lock_guard<std::mutex> guard(lock_);
    finish_callback_ = std::move(callback);
    // A null pointer with a size would make the assign below read from null, so it is stored as
    // empty data.
    if (!data) {
        size = 0;
    }
    notify_userdata_.assign(data, data + size);
    return true;
}

u8 *player::get_notify_userdata(u64 *size) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (size) {
        *size = notify_userdata_.size();
    }
    // This points into the stored vector, so the next notify_any_done() or clear_notify_done()
    // ends its use.
    return notify_userdata_.empty() ? nullptr : notify_userdata_.data();
}

player_finish_callback player::get_finish_callback() {
    const std::lock_guard<std::mutex> guard(lock_);
    return finish_callback_;
}

void player::clear_notify_done() {
    const std::lock_guard<std::mutex> guard(lock_);
    finish_callback_ = nullptr;
    notify_userdata_.clear();
}

player_shared::player_shared(audio_driver *driver)
    : driver_(driver) {}

player_shared::~player_shared() {
    // Subclasses release the stream in their own destructor, while their
    // hooks still exist; this is for one that did not start playing.
    if (output_) {
        output_->stop();
        output_.reset();
    }
}

bool player_shared::play() {
    if (output_) {
        // A paused stream simply resumes. One still playing restarts from 0, while a stopped one
        // starts at the position last set.
        if (output_->is_pausing() && !stopped_.load()) {
            return output_->start();
        }
        if (!stopped_.load()) {
            position_ = 0;
        }
        // Set before stop(), so that a drain reported meanwhile finds the player stopped and does
        // not call the finish callback.
        stopped_ = true;
        if (!output_->stop()) {
            return false;
        }
    }
    if (!reset_request() || !is_ready_to_play()) {
        return false;
    }
    const u64 start_at = position_.load();
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (start_at != 0 && !set_position_for_custom_format(start_at)) {
            return false;
        }
        read_offset_ = 0;
        flags_ = 0;
        append_ = false;
        silence_frames_left_ = 0;
        decoded_.clear();
        base_frame_ = 0;
        stopped_ = false;
        // A format set while the last stream played takes effect here, with
        // the stream made for it.
        play_freq_ = dest_freq_.load();
        play_channels_ = dest_channels_.load();
    }
    // Done after lock_ is let go: the old stream's callback takes that lock, and a stream that
    // waits for its callback while closing would hang.
    output_.reset();
    if (!driver_ || !stream_format_allowed(play_freq_, play_channels_)) {
        // With no driver or no usable format, play still succeeds, but output_ stays null and
        // is_playing() reports false.
        return true;
    }
    output_ = driver_->new_output_stream(play_freq_, static_cast<u8>(play_channels_),
                                         [this](s16 *out, u64 frames) { return data_supply_callback(out, frames); });
    if (!output_) {
        return true;
    }
    output_->drained_callback = [this]() { on_drained(); };
    output_->set_volume(static_cast<float>(volume_) / static_cast<float>(max_volume()));
    return output_->start();
}

bool player_shared::stop() {
    stopped_ = true;
    position_ = 0;
    return output_ ? output_->stop() : true;
}

// stopped_ is left alone, which is how play() knows to resume and not restart.
void player_shared::pause() {
    if (output_) {
        output_->pause();
    }
}

bool player_shared::is_playing() {
    if (stopped_.load() || !output_) {
        return false;
    }
    return output_->is_playing();
}

bool player_shared::set_volume(u32 volume) {
    if (volume > max_volume()) {
        return false;
    }
    // Kept even without a stream, as play() applies it to the next one.
    volume_ = volume;
    if (output_) {
        output_->set_volume(static_cast<float>(volume) / static_cast<float>(max_volume()));
    }
    return true;
}

// `times` counts the extra passes, so 2 plays the sound three times; a negative count is never
// used up and repeats without end. Negative silence becomes 0 before the unsigned cast.
void player_shared::set_repeat(s32 times, s64 silence_us) {
    repeats_left_ = times;
    silence_us_ = static_cast<u64>(std::max<s64>(silence_us, 0));
}

void player_shared::set_position(u64 us) {
    u64 frame = 0;
    if (output_ && !stopped_.load() && !output_->current_frame_position(&frame)) {
        frame = 0;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    position_ = us;
    // position() counts from this frame on. After a seek to 5000000 us at frame 44100, frame 66150
    // at 44100 Hz reads as 5500000 us.
    base_frame_ = frame;
    // Before the first play there is nothing to seek yet.
    if (output_ && !stopped_.load()) {
        decoded_.clear();
        read_offset_ = 0;
        // Without this, a seek after the end of the data would leave fill() with nothing to do.
        flags_ &= ~player_shared_flag_eos;
        silence_frames_left_ = 0;
        set_position_for_custom_format(us);
    }
}

u64 player_shared::position() {
    const u64 pos = position_.load();
    if (stopped_.load() || !output_ || play_freq_ == 0) {
        return pos;
    }
    u64 frames = 0;
    if (!output_->current_frame_position(&frames)) {
        return pos;
    }
    const u64 base = base_frame_.load();
    // The stream may report a frame before the base; that counts as nothing played, where a plain
    // subtraction would wrap.
    const u64 played = frames > base ? frames - base : 0;
    return pos + mul_div_saturating(played, 1000000, play_freq_);
}

// Waits for the next play(); the running stream and position() keep using play_freq_.
bool player_shared::set_dest_freq(u32 freq) {
    if (freq > max_stream_sample_rate) {
        return false;
    }
    dest_freq_ = freq;
    return true;
}

bool player_shared::set_dest_channel_count(u32 count) {
    // More than a host stream holds would not survive the stream's u8.
    if (count > max_stream_channels) {
        return false;
    }
    dest_channels_ = count;
    return true;
}

bool player_shared::set_dest_encoding(u32 encoding) {
    dest_encoding_ = encoding;
    return true;
}

void player_shared::set_dest_container_format(u32 format) { dest_container_ = format; }

// Writes from frame `done` up to `frames` and returns the new count, which falls short at the end
// of the data. The caller holds lock_.
u64 player_shared::fill(s16 *out, u64 done, u64 frames) {
    const u64 channels = play_channels_;
    // The silence between repeats is counted, not held in the buffer: a
    // guest may ask for hours of it.
    if (silence_frames_left_ > 0 && done < frames) {
        const u64 take = std::min(frames - done, silence_frames_left_);
        std::memset(out + done * channels, 0, take * channels * sizeof(s16));
        done += take;
        silence_frames_left_ -= take;
    }
    while (done < frames && !(flags_ & player_shared_flag_eos)) {
        if (read_offset_ >= decoded_.size()) {
            get_more_data();
            // A refill may leave a buffer shorter than the old offset; the clamp keeps the
            // subtraction below from wrapping.
            if (read_offset_ > decoded_.size()) {
                read_offset_ = decoded_.size();
            }
        }
        const u64 available = (decoded_.size() - read_offset_) / (channels * sizeof(s16));
        const u64 take = std::min(frames - done, available);
        if (take > 0) {
            std::memcpy(out + done * channels, decoded_.data() + read_offset_, take * channels * sizeof(s16));
            read_offset_ += take * channels * sizeof(s16);
            done += take;
        }
    }
    return done;
}

u64 player_shared::data_supply_callback(s16 *out, u64 frames) {
    const std::lock_guard<std::mutex> guard(lock_);
    // fill() divides by the channel count.
    if (play_channels_ == 0) {
        return 0;
    }
    u64 done = fill(out, 0, frames);
    while (done < frames) {
        const s32 left = repeats_left_.load();
        if (left == 0) {
            break;
        }
        if (left > 0) {
            repeats_left_ = left - 1;
        }
        reset_request();
        read_offset_ = 0;
        flags_ = 0;
        decoded_.clear();
        // Half a second of silence at 44100 Hz makes 22050 frames, which fill() writes before the
        // next pass.
        silence_frames_left_ = mul_div_saturating(play_freq_, silence_us_.load(), 1000000);
        append_ = true;
        if (flags_ & player_shared_flag_eos) {
            break;
        }
        const u64 before = done;
        done = fill(out, done, frames);
        // A pass that adds nothing ends the loop, or an empty sound on endless repeat would spin
        // here with the lock held.
        if (done == before) {
            break;
        }
    }
    return done;
}

void player_shared::on_drained() {
    // The exchange lets one caller through per play, so the finish callback runs once, and not at
    // all after stop().
    if (stopped_.exchange(true)) {
        return;
    }
    position_ = 0;
    call_finish_callback();
}

std::unique_ptr<player> new_audio_player(audio_driver *driver, player_type type) {
    switch (type) {
    case player_type_ffmpeg:
        return std::make_unique<player_ffmpeg>(driver);
    case player_type_minibae:
        return std::make_unique<player_minibae>(driver);
    case player_type_tsf:
        return std::make_unique<player_tsf>(driver);
    default:
        return nullptr;
    }
}

} // namespace tavrin::drivers
