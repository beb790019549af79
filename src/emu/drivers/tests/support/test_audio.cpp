/*
 * Lets tests run audio code without a sound device, and judges what came out. A fake driver keeps
 * lists of its streams; pull makes the output streams call their callbacks and stores the samples
 * after volume, while push_input feeds a prepared source to the input streams. One recursive lock
 * in the driver guards all stream state and is held during callbacks, so a callback may call back
 * into the streams. Time passes only through pull and push_input, called by the test or, for pull,
 * by a background thread. Free functions read and write WAV files, compare signals and detect
 * tones.
 */
#include "test_audio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <random>

namespace tavrin::drivers::test {

namespace {

// The top byte is widened to unsigned before the shift, as an int shifted by 24 could run into the
// sign bit.
u32 le32(const u8 *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 le16(const u8 *p) { return static_cast<u16>(p[0] | (p[1] << 8)); }

void put32(std::vector<u8> &out, u32 v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<u8>(v >> (8 * i)));
    }
}
void put16(std::vector<u8> &out, u16 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

} // namespace

// Loads the whole file, then walks its chunks until the first "data" chunk that follows a format.
// Yields nothing if the file can't be opened, is not 16-bit PCM, or has a chunk that runs past the
// end.
std::optional<wav_data> read_wav(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        return std::nullopt;
    }
    std::vector<u8> bytes;
    u8 chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    std::fclose(f);
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        return std::nullopt;
    }
    wav_data out;
    bool have_format = false;
    std::size_t at = 12;
    // Each step needs room for a tag and a size. A 16-byte "fmt " chunk at 12 has its body at 20,
    // and the next chunk is at 36.
    while (at + 8 <= bytes.size()) {
        const u32 size = le32(bytes.data() + at + 4);
        const std::size_t body = at + 8;
        // Compared with what is left rather than by adding to body. The loop condition keeps body
        // within the file, so the subtraction can't wrap.
        if (size > bytes.size() - body) {
            return std::nullopt;
        }
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            const u16 tag = le16(bytes.data() + body);
            out.channels = le16(bytes.data() + body + 2);
            out.sample_rate = le32(bytes.data() + body + 4);
            const u16 bits = le16(bytes.data() + body + 14);
            // Plain PCM, or the extensible form that sox writes for it.
            if ((tag != 1 && tag != 0xFFFE) || bits != 16 || out.channels == 0) {
                return std::nullopt;
            }
            have_format = true;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && have_format) {
            // Samples stay interleaved, and an odd last byte is dropped.
            out.samples.resize(size / 2);
            for (std::size_t i = 0; i < out.samples.size(); ++i) {
                out.samples[i] = static_cast<s16>(le16(bytes.data() + body + 2 * i));
            }
            return out;
        }
        // An odd-sized chunk is followed by a pad byte that its size doesn't count.
        at = body + size + (size & 1);
    }
    return std::nullopt;
}

bool write_wav(const std::string &path, const wav_data &data) {
    std::vector<u8> out;
    const u32 bytes = static_cast<u32>(data.samples.size() * 2);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The 36 is what follows this word apart from the samples: 4 for "WAVE", 8 + 16 for the format
    // chunk and 8 for the data header.
    put32(out, 36 + bytes);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(out, 16);
    put16(out, 1);
    put16(out, static_cast<u16>(data.channels));
    put32(out, data.sample_rate);
    // Bytes per second, then bytes per frame: 176400 and 4 for 44100 Hz stereo.
    put32(out, data.sample_rate * data.channels * 2);
    put16(out, static_cast<u16>(data.channels * 2));
    put16(out, 16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(out, bytes);
    for (const s16 s : data.samples) {
        put16(out, static_cast<u16>(s));
    }
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        return false;
    }
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // The close comes first in the test so that the file is closed even after a short write; it
    // can also report a write that failed late.
    return std::fclose(f) == 0 && ok;
}

// Slides got against want and returns the highest normalised correlation over lags of up to
// max_lag frames each way. 1 means the same shape at any loudness. Only the first channel is
// compared, and channels must not be zero. The result stays -1 when nothing could be compared, as
// with silence or clips of 4096 frames or fewer.
double best_correlation(const std::vector<s16> &want, const std::vector<s16> &got, u32 channels, int max_lag) {
    double best = -1;
    const s64 frames = static_cast<s64>(std::min(want.size(), got.size()) / channels);
    const s64 got_frames = static_cast<s64>(got.size() / channels);
    const s16 *const w = want.data();
    const s16 *const g = got.data();
    for (int lag = -max_lag; lag <= max_lag; lag += 1) {
        // The frames whose lagged partner exists, so that the loop itself
        // compares nothing but its counter.
        const s64 first = std::max<s64>(2048, -lag);
        const s64 end = std::min<s64>(frames - 2048, got_frames - lag);
        double xy = 0, xx = 0, yy = 0;
        // Every third frame is enough for the sums and cuts the work to a third.
        for (s64 f = first; f < end; f += 3) {
            const double x = w[f * channels], y = g[(f + lag) * channels];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        if (xx > 0 && yy > 0) {
            best = std::max(best, xy / std::sqrt(xx * yy));
        }
    }
    return best;
}

// Share of the signal's energy at one frequency, by the Goertzel recurrence: about 1 for a pure
// tone there, near 0 for one well away from it. Empty or silent input gives 0 instead of dividing
// by zero.
double goertzel_ratio(const std::vector<s16> &mono, u32 sample_rate, double frequency) {
    if (mono.empty() || sample_rate == 0) {
        return 0.0;
    }
    const double w = 2.0 * std::numbers::pi * frequency / sample_rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0.0;
    double s2 = 0.0;
    double total = 0.0;
    for (const s16 v : mono) {
        const double x = v;
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += x * x;
    }
    if (total == 0.0) {
        return 0.0;
    }
    // The last two states are enough for the power. For samples 1, 0, -1, 0 at a quarter of the
    // sample rate, coeff is about 0, s1 ends at 0 and s2 at -2, so the power is 4; total is 2 and
    // the ratio is 4 / (2 * 4 / 2) = 1.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure tone of N samples gives power N^2 A^2 / 4 against total N A^2 / 2.
    return power / (total * static_cast<double>(mono.size()) / 2.0);
}

// No value means the tools aren't installed, which a caller can tell from an empty string: a
// failed step or no keys heard. The two files have fixed names, so calls running at once need
// separate folders.
std::optional<std::string> dtmf_keys_by_multimon(const std::vector<s16> &mono, u32 sample_rate,
                                                 const std::string &folder) {
    if (std::system("command -v multimon-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0) {
        return std::nullopt;
    }
    const std::string wav = folder + "/dtmf.wav";
    const std::string raw = folder + "/dtmf.raw";
    if (!write_wav(wav, {sample_rate, 1, mono})) {
        return std::string();
    }
    // multimon-ng reads raw 16-bit samples at 22,050 Hz.
    const std::string cmd = "sox '" + wav + "' -t raw -r 22050 -e signed -b 16 -c 1 '" + raw +
                            "' && multimon-ng -q -a DTMF -t raw '" + raw + "' 2>/dev/null";
    std::FILE *pipe = popen(cmd.c_str(), "r");
    if (!pipe) {
        return std::string();
    }
    std::string keys;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        if (std::strncmp(line, "DTMF: ", 6) == 0) {
            // The key is the character right after the prefix, so "DTMF: 5" adds 5.
            keys += line[6];
        }
    }
    pclose(pipe);
    return keys;
}

// Picks one channel out of interleaved frames: channel 1 of the stereo samples a, b, c, d is b, d.
// A channel that doesn't exist gives an empty result.
std::vector<s16> channel_of(const std::vector<s16> &interleaved, u32 channels, u32 channel) {
    std::vector<s16> out;
    if (channels == 0 || channel >= channels) {
        return out;
    }
    out.reserve(interleaved.size() / channels);
    for (std::size_t i = channel; i < interleaved.size(); i += channels) {
        out.push_back(interleaved[i]);
    }
    return out;
}

// The stream enters itself in the driver's list and keeps a plain pointer to the driver, so the
// driver must outlive it.
test_output_stream::test_output_stream(test_audio_driver *owner, u32 sample_rate, u32 channels,
                                       audio_data_callback callback)
    : audio_output_stream(owner, sample_rate, channels)
    , owner_(owner)
    , callback_(std::move(callback)) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    owner_->outputs_.push_back(this);
}

test_output_stream::~test_output_stream() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    std::erase(owner_->outputs_, this);
    // Samples nobody has taken yet move to the driver, so take_all_heard still returns them once
    // the stream is gone.
    owner_->gone_heard_.insert(owner_->gone_heard_.end(), heard_.begin(), heard_.end());
}

bool test_output_stream::start() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    if (owner_->refuse_start) {
        return false;
    }
    // Leaving a pause keeps the position, a start from stopped sets it to zero, and a start while
    // already playing changes nothing.
    if (pausing_) {
        pausing_ = false;
    } else if (!playing_) {
        frames_played_ = 0;
    }
    playing_ = true;
    return true;
}

bool test_output_stream::stop() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    playing_ = false;
    pausing_ = false;
    return true;
}

// playing_ is left alone, so a paused stream reports both playing and pausing; pull_locked checks
// both flags.
void test_output_stream::pause() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    pausing_ = true;
}

bool test_output_stream::is_playing() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    return playing_;
}

bool test_output_stream::is_pausing() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    return pausing_;
}

// The volume is applied when samples are pulled, so what has already been heard doesn't change.
bool test_output_stream::set_volume(float volume) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    volume_ = volume;
    return true;
}

float test_output_stream::get_volume() const {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    return volume_;
}

// Counts the frames the callback supplied, not the silence added after a short answer or during
// suspension.
bool test_output_stream::current_frame_position(u64 *frames) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    *frames = frames_played_;
    return true;
}

std::vector<s16> test_output_stream::take_heard() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    return std::exchange(heard_, {});
}

// Advances the stream by frames; the caller holds the driver's lock. A stopped or paused stream
// records nothing at all, while a playing one adds exactly frames * channels samples to heard_,
// padded with silence where needed.
void test_output_stream::pull_locked(u64 frames) {
    if (!playing_ || pausing_ || frames == 0 || channels == 0) {
        return;
    }
    const std::size_t samples = static_cast<std::size_t>(frames * channels);
    const std::size_t base = heard_.size();
    // The room is made before the callback and filled after it, starting at base, so the callback
    // must not empty heard_ in between. While the driver is suspended the zeros stay, and neither
    // the callback nor the position moves.
    heard_.resize(base + samples, s16{0});
    if (owner_->suspended()) {
        return;
    }
    // Junk in the buffer shows a callback that leaves part of it unwritten.
    buffer_.assign(samples, s16{0x5A5A});
    u64 got = callback_ ? callback_(buffer_.data(), frames) : 0;
    owner_->callbacks_.fetch_add(1);
    // The callback's count is not allowed past the buffer. If it answers 60 of 100 stereo frames,
    // samples 120 to 199 are overwritten with silence.
    got = std::min(got, frames);
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(got * channels), buffer_.end(), s16{0});
    const float gain = volume_ * static_cast<float>(owner_->get_master_volume()) / 100.0f;
    // At full volume the samples are copied untouched, so tests can compare them exactly.
    // Otherwise they are rounded and clamped: 20000 at gain 2 becomes 32767 instead of wrapping.
    if (gain == 1.0f) {
        std::copy(buffer_.begin(), buffer_.end(), heard_.begin() + static_cast<std::ptrdiff_t>(base));
    } else {
        for (std::size_t i = 0; i < samples; ++i) {
            const float v = std::round(buffer_[i] * gain);
            heard_[base + i] = static_cast<s16>(std::clamp(v, -32768.0f, 32767.0f));
        }
    }
    frames_played_ += got;
    // A short answer means the source has run out. playing_ is cleared before the drained callback
    // is called, so a start() made from inside it begins at position zero and isn't undone here.
    if (got < frames) {
        playing_ = false;
        if (drained_callback) {
            drained_callback();
        }
    }
}

test_input_stream::test_input_stream(test_audio_driver *owner, u32 sample_rate, u32 channels,
                                     audio_data_callback callback)
    : audio_input_stream(owner, sample_rate, channels)
    , owner_(owner)
    , callback_(std::move(callback)) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    owner_->inputs_.push_back(this);
}

test_input_stream::~test_input_stream() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    std::erase(owner_->inputs_, this);
}

bool test_input_stream::start() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    if (owner_->refuse_start) {
        return false;
    }
    // Only the position starts again. The place in the input source is kept, so a restarted
    // recording goes on from where the last one stopped reading.
    if (!recording_) {
        frames_recorded_ = 0;
    }
    recording_ = true;
    return true;
}

bool test_input_stream::stop() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    recording_ = false;
    return true;
}

bool test_input_stream::is_recording() {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    return recording_;
}

bool test_input_stream::current_frame_position(u64 *frames) {
    const std::lock_guard<std::recursive_mutex> guard(owner_->lock_);
    *frames = frames_recorded_;
    return true;
}

// Hands the callback the next samples of the driver's source, with the lock held by the caller.
// Each stream has its own place in the source, so two recordings hear the same input. Once the
// source is used up the rest is silence: 5 samples left for 8 mono frames give 5 and then 3 zeros.
void test_input_stream::push_locked(u64 frames) {
    if (!recording_ || frames == 0 || channels == 0) {
        return;
    }
    const std::size_t samples = static_cast<std::size_t>(frames * channels);
    std::vector<s16> buffer(samples, s16{0});
    const std::vector<s16> &source = owner_->input_source_;
    for (std::size_t i = 0; i < samples && source_pos_ < source.size(); ++i) {
        buffer[i] = source[source_pos_++];
    }
    // The source has already moved on by here, so input that arrives during suspension is lost, as
    // it would be from a live microphone.
    if (owner_->suspended()) {
        return;
    }
    if (callback_) {
        callback_(buffer.data(), frames);
    }
    owner_->callbacks_.fetch_add(1);
    frames_recorded_ += frames;
}

test_audio_driver::test_audio_driver(u32 native_rate, u32 master_volume)
    : audio_driver(master_volume, player_type_tsf)
    , native_rate_(native_rate) {}

test_audio_driver::~test_audio_driver() {
    // The puller thread uses this object, so it has to be joined before anything else is taken
    // apart.
    stop_pulling();
    BAE_DriverDeactivated(this);
}

std::unique_ptr<audio_output_stream> test_audio_driver::new_output_stream(u32 sample_rate, u8 channels,
                                                                          audio_data_callback callback) {
    if (refuse_streams) {
        return nullptr;
    }
    // Refused requests aren't counted.
    output_streams_made_.fetch_add(1);
    return std::make_unique<test_output_stream>(this, sample_rate, channels, std::move(callback));
}

std::unique_ptr<audio_input_stream> test_audio_driver::new_input_stream(u32 sample_rate, u8 channels,
                                                                        audio_data_callback callback) {
    if (refuse_streams) {
        return nullptr;
    }
    return std::make_unique<test_input_stream>(this, sample_rate, channels, std::move(callback));
}

void test_audio_driver::pull(u64 frames) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    // By index: a callback may stop a stream or make another.
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        outputs_[i]->pull_locked(frames);
    }
}

void test_audio_driver::push_input(u64 frames) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    for (std::size_t i = 0; i < inputs_.size(); ++i) {
        inputs_[i]->push_locked(frames);
    }
}

void test_audio_driver::set_input_source(std::vector<s16> samples) {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    input_source_ = std::move(samples);
    // Live recordings go to the start of the new source; an old place would point into unrelated
    // samples.
    for (test_input_stream *s : inputs_) {
        s->source_pos_ = 0;
    }
}

// The file's rate and channel count are dropped and its samples are used as they are, so the file
// must match the format of the streams that record it.
bool test_audio_driver::set_input_source_from_wav(const std::string &path) {
    std::optional<wav_data> wav = read_wav(path);
    if (!wav) {
        return false;
    }
    set_input_source(std::move(wav->samples));
    return true;
}

// Pulls from a background thread in blocks of varying size with varying gaps. The same seed gives
// the same sequence of sizes and gaps, though not the same thread timing. A maximum below the
// minimum is raised to it.
void test_audio_driver::start_pulling(u64 min_frames, u64 max_frames, u32 max_gap_us, u32 seed) {
    // Any earlier puller is joined first, since assigning over a joinable thread ends the program.
    // Only then can the quit flag be cleared.
    stop_pulling();
    {
        const std::lock_guard<std::mutex> guard(puller_lock_);
        puller_quit_ = false;
    }
    puller_ = std::thread([this, min_frames, max_frames, max_gap_us, seed] {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<u64> frames(min_frames, std::max(min_frames, max_frames));
        std::uniform_int_distribution<u32> gap(0, max_gap_us);
        std::unique_lock<std::mutex> guard(puller_lock_);
        while (!puller_quit_) {
            // The puller's lock is let go during the pull, which takes the driver's lock and runs
            // callbacks. stop_pulling can then set the flag without waiting for them.
            guard.unlock();
            pull(frames(rng));
            guard.lock();
            // The gap ends early when the flag is set, so stopping doesn't wait out a long one.
            puller_wake_.wait_for(guard, std::chrono::microseconds(gap(rng)), [this] { return puller_quit_; });
        }
    });
}

// Harmless when no puller runs. The join waits for a pull in progress, which needs the driver's
// lock, so the caller must not hold that lock or be inside a stream callback.
void test_audio_driver::stop_pulling() {
    {
        const std::lock_guard<std::mutex> guard(puller_lock_);
        // Set under the lock, so the change can't fall between the puller's check of the flag and
        // its sleep.
        puller_quit_ = true;
        puller_wake_.notify_all();
    }
    if (puller_.joinable()) {
        puller_.join();
    }
}

// The newest stream still alive, as the list is in order of creation. The pointer is borrowed and
// ends with the stream.
test_output_stream *test_audio_driver::last_output() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    return outputs_.empty() ? nullptr : outputs_.back();
}

test_input_stream *test_audio_driver::last_input() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    return inputs_.empty() ? nullptr : inputs_.back();
}

std::size_t test_audio_driver::output_count() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    return outputs_.size();
}

// Joins the samples end to end and doesn't mix them: first those of destroyed streams in the order
// they went, then those of live streams in the order they were made. Everything returned is
// cleared, so the next call gives only what is new.
std::vector<s16> test_audio_driver::take_all_heard() {
    const std::lock_guard<std::recursive_mutex> guard(lock_);
    std::vector<s16> out = std::exchange(gone_heard_, {});
    for (test_output_stream *o : outputs_) {
        out.insert(out.end(), o->heard_.begin(), o->heard_.end());
        o->heard_.clear();
    }
    return out;
}

} // namespace tavrin::drivers::test
