/*
 * Mixes the output streams into interleaved 16-bit stereo, resampling each by linear interpolation
 * and scaling it by volume. An output stream joins its driver's list in its constructor and leaves
 * it in its destructor, so the driver must outlive its streams. During a mix pass a stream pulls
 * source frames from its data callback as they are needed and keeps the leftover frames and a
 * fractional position for the next pass. Stream state and the list share the driver's one
 * recursive mutex, held for the whole pass, callbacks included.
 */
#include <libretro/audio.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::libretro {

audio_driver_libretro::audio_driver_libretro(u32 master_volume, drivers::player_type preferred)
    : drivers::audio_driver(master_volume, preferred) {}

audio_driver_libretro::~audio_driver_libretro() { drivers::BAE_DriverDeactivated(this); }

std::unique_ptr<drivers::audio_output_stream>
audio_driver_libretro::new_output_stream(u32 sample_rate, u8 channels, drivers::audio_data_callback callback) {
    // The mixer sizes each stream's buffer by its rate.
    if (!drivers::stream_format_allowed(sample_rate, channels)) {
        return nullptr;
    }
    return std::make_unique<output_stream_libretro>(this, sample_rate, channels, std::move(callback));
}

// The data callback is dropped: an input stream is built from the rate and channel count alone and
// never enters the mixer's list.
std::unique_ptr<drivers::audio_input_stream>
audio_driver_libretro::new_input_stream(u32 sample_rate, u8 channels, drivers::audio_data_callback) {
    if (!drivers::stream_format_allowed(sample_rate, channels)) {
        return nullptr;
    }
    return std::make_unique<input_stream_libretro>(this, sample_rate, channels);
}

void audio_driver_libretro::add_stream(output_stream_libretro *stream) {
    const std::lock_guard<std::recursive_mutex> guard(streams_mutex_);
    streams_.push_back(stream);
}

// Taken under the mixer's lock, so a stream destroyed on another thread waits for a running pass
// to end before its memory goes.
void audio_driver_libretro::remove_stream(output_stream_libretro *stream) {
    const std::lock_guard<std::recursive_mutex> guard(streams_mutex_);
    std::erase(streams_, stream);
}

void audio_driver_libretro::mix(s16 *out, std::size_t frames) {
    const std::size_t samples = frames * 2;
    // The buffer grows to the largest block seen and never shrinks, so only the first `samples`
    // entries are cleared and read.
    if (accumulator_.size() < samples) {
        accumulator_.resize(samples);
    }
    std::fill_n(accumulator_.begin(), samples, 0);
    {
        // Recursive because a data callback runs inside this lock and may call back into start,
        // stop or a stream's destructor on the same thread.
        const std::lock_guard<std::recursive_mutex> guard(streams_mutex_);
        // By index: a data callback may stop or even destroy streams.
        for (std::size_t i = 0; i < streams_.size(); ++i) {
            streams_[i]->mix_into(accumulator_.data(), frames, output_rate);
        }
    }
    // Streams are summed in 32 bits and clamped once at the end: two samples of 30000 add to 60000
    // and come out as 32767 instead of wrapping.
    for (std::size_t k = 0; k < samples; ++k) {
        out[k] = static_cast<s16>(std::clamp<s32>(accumulator_[k], std::numeric_limits<s16>::min(),
                                                  std::numeric_limits<s16>::max()));
    }
}

output_stream_libretro::output_stream_libretro(audio_driver_libretro *owner, u32 sample_rate, u8 channels,
                                               drivers::audio_data_callback callback)
    : drivers::audio_output_stream(owner, sample_rate, channels)
    , owner_(owner)
    , data_callback_(std::move(callback)) {
    owner_->add_stream(this);
}

output_stream_libretro::~output_stream_libretro() {
    owner_->remove_stream(this);
}

// Resuming keeps the buffered samples, the position and the frame count; a fresh start resets
// them. Starting a stream that already plays changes nothing.
bool output_stream_libretro::start() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    if (paused_) {
        paused_ = false;
    } else if (!playing_) {
        playing_ = true;
        ended_ = false;
        pending_samples_.clear();
        position_ = 0.0;
        frames_played_ = 0;
    }
    return true;
}

bool output_stream_libretro::stop() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    playing_ = false;
    paused_ = false;
    ended_ = false;
    pending_samples_.clear();
    position_ = 0.0;
    return true;
}

void output_stream_libretro::pause() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    paused_ = true;
}

bool output_stream_libretro::is_playing() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    return playing_;
}

bool output_stream_libretro::is_pausing() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    return paused_;
}

bool output_stream_libretro::set_volume(float volume) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    volume_ = volume;
    return true;
}

bool output_stream_libretro::current_frame_position(u64 *frames) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->streams_mutex_);
    *frames = frames_played_;
    return true;
}

void output_stream_libretro::mix_into(s32 *acc, std::size_t frames, u32 out_rate) {
    if (frames == 0 || !playing_ || paused_ || owner_->suspended() || sample_rate == 0 || channels == 0) {
        return;
    }
    const double step = static_cast<double>(sample_rate) / out_rate;
    const std::size_t ch = channels;
    std::size_t available = pending_samples_.size() / ch;
    if (!ended_) {
        // The last output frame interpolates between source frames j and j + 1, hence the + 2. At
        // step 0.5 with 3 frames from position 0, that is floor(1.0) + 2 = 3 source frames.
        const auto needed = static_cast<std::size_t>(std::floor(step * static_cast<double>(frames - 1) + position_)) + 2;
        if (available < needed) {
            pending_samples_.resize(needed * ch);
            const u64 asked = needed - available;
            u64 got = data_callback_ ? data_callback_(pending_samples_.data() + available * ch, asked) : 0;
            got = std::min(got, asked);
            // A short delivery marks the end of the stream: the rest of this block is padded with
            // silence and the stream closes below.
            if (got < asked) {
                std::fill(pending_samples_.begin() + static_cast<std::ptrdiff_t>((available + got) * ch),
                          pending_samples_.end(), s16{0});
                ended_ = true;
            }
            available = needed;
        }
    }
    const float gain = volume_ * (static_cast<float>(owner_->get_master_volume()) / 100.0f);
    const s16 *s = pending_samples_.data();
    for (std::size_t i = 0; i < frames; ++i) {
        const double p = step * static_cast<double>(i) + position_;
        const auto j = static_cast<std::size_t>(std::floor(p));
        if (j + 1 >= available) {
            break;
        }
        const auto f = static_cast<float>(p - static_cast<double>(j));
        const float l0 = s[j * ch];
        const float left = l0 + (static_cast<float>(s[(j + 1) * ch]) - l0) * f;
        float right = left;
        if (ch >= 2) {
            const float r0 = s[j * ch + 1];
            right = r0 + (static_cast<float>(s[(j + 1) * ch + 1]) - r0) * f;
        }
        acc[2 * i] += static_cast<s32>(left * gain);
        acc[2 * i + 1] += static_cast<s32>(right * gain);
    }
    const double end = step * static_cast<double>(frames) + position_;
    // Whole frames are dropped and the fraction is carried over. In the example above end is 1.5,
    // so 1 frame goes and position_ becomes 0.5, which keeps the blocks joined without a jump.
    const auto consumed = std::min(available, static_cast<std::size_t>(std::floor(end)));
    pending_samples_.erase(pending_samples_.begin(), pending_samples_.begin() + static_cast<std::ptrdiff_t>(consumed * ch));
    position_ = std::max(0.0, end - static_cast<double>(consumed));
    frames_played_ += consumed;
    if (ended_) {
        playing_ = false;
        ended_ = false;
        pending_samples_.clear();
        position_ = 0.0;
        // Called last, after the state is reset, so a start() from inside it begins afresh.
        if (drained_callback) {
            drained_callback();
        }
    }
}

} // namespace tavrin::libretro
