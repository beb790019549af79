/*
 * Runs output and input streams over cubeb through one shared base, which owns the cubeb stream
 * and receives its callbacks. Each data callback first asks the derived class whether to idle, and
 * otherwise passes the buffer to the caller's function. Idle and delivered frames are counted
 * separately, so the position leaves out silence. Callbacks reach virtual methods of the derived
 * classes, whose destructors therefore end the stream themselves.
 */
#include "stream_cubeb.h"

#include <common/log.h>

#include <algorithm>
#include <cstring>

namespace tavrin::drivers {

cubeb_audio_stream_base::cubeb_audio_stream_base(cubeb *context, u32 sample_rate, u8 channels,
                                                 audio_data_callback callback, bool is_input)
    : callback_(std::move(callback))
    , channels_(channels) {
    cubeb_stream_params params{};
    params.format = CUBEB_SAMPLE_S16LE;
    params.rate = sample_rate;
    params.channels = channels;
    params.layout = channels == 1 ? CUBEB_LAYOUT_MONO : CUBEB_LAYOUT_STEREO;
    params.prefs = CUBEB_STREAM_PREF_NONE;
    // A default of 100 ms in frames, for example 4410 at 44100 Hz, used when cubeb cannot tell its
    // minimum.
    u32 latency = sample_rate * 100 / 1000;
    u32 minimum = 0;
    if (cubeb_get_min_latency(context, &params, &minimum) == CUBEB_OK) {
        latency = minimum;
    } else {
        LOG_ERROR(driver_audio, "Error trying to get minimum latency. Use default");
    }
    // Direction is chosen by which of the two parameter slots is filled. cubeb keeps this object's
    // address for its callbacks, so the object must stay where it is.
    if (cubeb_stream_init(context, &stream_, "TAVRIN StreamPeam", nullptr, is_input ? &params : nullptr, nullptr,
                          is_input ? nullptr : &params, latency, data_redirector, state_redirector,
                          this) != CUBEB_OK) {
        stream_ = nullptr;
        LOG_CRITICAL(driver_audio, "Error trying to initialize cubeb stream!");
    }
}

cubeb_audio_stream_base::~cubeb_audio_stream_base() { destroy_stream(); }

// Derived destructors call this before their part of the object is gone, since a callback still
// running would need their should_stream_idle. Clearing stream_ makes the second call, from the
// base destructor, do nothing.
void cubeb_audio_stream_base::destroy_stream() {
    if (stream_) {
        cubeb_stream_stop(stream_);
        cubeb_stream_destroy(stream_);
        stream_ = nullptr;
    }
}

long cubeb_audio_stream_base::data_redirector(cubeb_stream *, void *user, const void *input, void *output,
                                              long frames) {
    auto *self = static_cast<cubeb_audio_stream_base *>(user);
    // An input buffer marks a capture stream. The const is cast away so that both directions can
    // use the same callback type.
    s16 *buffer = static_cast<s16 *>(input ? const_cast<void *>(input) : output);
    if (frames <= 0 || !buffer) {
        return 0;
    }
    // Idling reports every frame as handled, because a smaller count tells cubeb that the stream
    // is ending. Output is silenced and captured input is dropped.
    if (self->should_stream_idle()) {
        if (!input) {
            std::memset(buffer, 0, static_cast<std::size_t>(frames) * self->channels_ * sizeof(s16));
        }
        self->idle_frames_ += static_cast<u64>(frames);
        return frames;
    }
    if (!self->callback_) {
        return 0;
    }
    // The callback's count is capped at the request, so cubeb is not told of more frames than the
    // buffer holds.
    const u64 done = std::min<u64>(self->callback_(buffer, static_cast<u64>(frames)), static_cast<u64>(frames));
    self->given_frames_ += done;
    return static_cast<long>(done);
}

void cubeb_audio_stream_base::state_redirector(cubeb_stream *, void *user, cubeb_state state) {
    if (state == CUBEB_STATE_DRAINED) {
        static_cast<cubeb_audio_stream_base *>(user)->on_drained();
    }
}

// Starting a running stream succeeds without calling cubeb again. After a failure started_ stays
// false, so a later call tries anew.
bool cubeb_audio_stream_base::start_stream() {
    if (!started_.load()) {
        if (!stream_ || cubeb_stream_start(stream_) != CUBEB_OK) {
            return false;
        }
        started_ = true;
        idle_frames_ = 0;
    }
    return true;
}

bool cubeb_audio_stream_base::stop_stream() {
    if (started_.load()) {
        if (!stream_ || cubeb_stream_stop(stream_) != CUBEB_OK) {
            return false;
        }
        started_ = false;
    }
    return true;
}

// Takes the idle frames out of cubeb's position and caps the rest at what the callback delivered.
// At position 48000 with 4800 idle and 50000 given it reports 43200. A position not above the idle
// count gives 0, where the unsigned subtraction would wrap.
bool cubeb_audio_stream_base::stream_position(u64 *frames) {
    uint64_t position = 0;
    if (!stream_ || !frames || cubeb_stream_get_position(stream_, &position) != CUBEB_OK) {
        return false;
    }
    const u64 idle = idle_frames_.load();
    *frames = std::min<u64>(position > idle ? position - idle : 0, given_frames_.load());
    return true;
}

cubeb_audio_output_stream::cubeb_audio_output_stream(audio_driver *driver, cubeb *context, u32 sample_rate,
                                                     u8 channels, audio_data_callback callback)
    : audio_output_stream(driver, sample_rate, channels)
    , cubeb_audio_stream_base(context, sample_rate, channels, std::move(callback), false) {
    // cubeb starts a stream at full volume: the master volume holds from its first sample.
    if (stream_) {
        set_volume(volume_);
    }
}

cubeb_audio_output_stream::~cubeb_audio_output_stream() { destroy_stream(); }

bool cubeb_audio_output_stream::start() {
    // A paused stream never stopped: it only output silence.
    if (pausing_.exchange(false)) {
        return true;
    }
    return start_stream();
}

bool cubeb_audio_output_stream::stop() {
    const bool ok = stop_stream();
    if (ok) {
        // Cleared so that the next start really starts cubeb; a leftover pause would make it
        // return early.
        pausing_ = false;
    }
    return ok;
}

// cubeb keeps running; the next data callback sees the flag and outputs silence without asking the
// caller for data.
void cubeb_audio_output_stream::pause() { pausing_ = true; }

// The master volume is a percentage: master 50 and volume 0.8 set cubeb to 0.4. volume_ keeps the
// unscaled 0.8, so applying it again after a master change does not scale it twice. On failure it
// keeps its old value.
bool cubeb_audio_output_stream::set_volume(float volume) {
    const float master = driver_ ? static_cast<float>(driver_->get_master_volume()) / 100.0f : 1.0f;
    if (!stream_ || cubeb_stream_set_volume(stream_, master * volume) != CUBEB_OK) {
        return false;
    }
    volume_ = volume;
    return true;
}

bool cubeb_audio_output_stream::should_stream_idle() {
    return pausing_.load() || (driver_ && driver_->suspended());
}

// Reached when cubeb has played out the last frames after the callback gave fewer than requested.
void cubeb_audio_output_stream::on_drained() {
    if (drained_callback) {
        drained_callback();
    }
}

cubeb_audio_input_stream::cubeb_audio_input_stream(audio_driver *driver, cubeb *context, u32 sample_rate,
                                                   u8 channels, audio_data_callback callback)
    : audio_input_stream(driver, sample_rate, channels)
    , cubeb_audio_stream_base(context, sample_rate, channels, std::move(callback), true) {}

cubeb_audio_input_stream::~cubeb_audio_input_stream() { destroy_stream(); }

bool cubeb_audio_input_stream::should_stream_idle() { return driver_ && driver_->suspended(); }

} // namespace tavrin::drivers
