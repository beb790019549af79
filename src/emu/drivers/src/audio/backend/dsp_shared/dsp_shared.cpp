/*
 * Moves 16-bit samples between a host audio stream and a ring buffer, and tells the registered
 * callbacks when more data is wanted or a recorded buffer is full. For output, write() or the
 * decoder fills the ring and data_callback() drains it on the host's audio thread. For input,
 * record_data_callback() fills the oldest queued request and keeps the surplus in the ring until
 * another request comes. Rate, channel count and the output flags are atomics because both threads
 * read them, while callbacks are copied under a mutex and called after it is released. A format
 * change has to tear down the host stream before new values are stored.
 */
#include "dsp_shared.h"

#include <common/log.h>

#include <algorithm>
#include <cstring>

namespace tavrin::drivers {

// Turns the played sample count into microseconds. Dividing by the channels first gives frames:
// 16000 stereo samples at 8000 Hz are 8000 frames, so 1000000. A rate of zero gives 0 instead of a
// division by zero.
u64 dsp_stream::position() {
    const u32 rate = sample_rate_.load();
    if (rate == 0) {
        return 0;
    }
    const u64 ch = std::max<u32>(channels_.load(), 1);
    return samples_played_.load() / ch * 1000000 / rate;
}

void dsp_stream::register_callback(dsp_stream_notification_type type, dsp_stream_notify_callback callback,
                                   void *userdata) {
    dsp_stream_notify_callback old;
    {
        // Callable and userdata change under one lock, so callback_copy() can't pair a new
        // function with the old pointer.
        const std::lock_guard<std::mutex> guard(stream_mutex_);
        switch (type) {
        case dsp_stream_notification_buffer_ready:
            old = std::exchange(buffer_ready_callback_, std::move(callback));
            buffer_ready_userdata_ = userdata;
            break;
        case dsp_stream_notification_stream_stopped:
            old = std::exchange(stream_stopped_callback_, std::move(callback));
            stream_stopped_userdata_ = userdata;
            break;
        default:
            LOG_ERROR(driver_audio, "Unsupport notification type!");
            break;
        }
    }
    // The old callable goes outside the lock: what it holds may take it.
}

void *dsp_stream::get_userdata(dsp_stream_notification_type type) {
    const std::lock_guard<std::mutex> guard(stream_mutex_);
    switch (type) {
    case dsp_stream_notification_buffer_ready:
        return buffer_ready_userdata_;
    case dsp_stream_notification_stream_stopped:
        return stream_stopped_userdata_;
    default:
        return nullptr;
    }
}

// Returns a copy so that the caller can invoke it with the mutex free. A callback that registers
// another one, or calls stop(), takes this same non-recursive mutex and would deadlock otherwise.
// A type other than buffer-ready gets the stream-stopped pair.
std::pair<dsp_stream_notify_callback, void *> dsp_stream::callback_copy(dsp_stream_notification_type type) {
    const std::lock_guard<std::mutex> guard(stream_mutex_);
    if (type == dsp_stream_notification_buffer_ready) {
        return {buffer_ready_callback_, buffer_ready_userdata_};
    }
    return {stream_stopped_callback_, stream_stopped_userdata_};
}

// Output

dsp_output_stream_shared::dsp_output_stream_shared(audio_driver *driver)
    : driver_(driver)
    , ring_(std::make_unique<dsp_ring>()) {
    decoded_.reserve(64 * 1024);
}

// By this point a derived class's overrides are gone, yet data_callback() calls virtual methods. A
// derived class must therefore call shutdown_stream() in its own destructor; the call here then
// finds no host and does nothing.
dsp_output_stream_shared::~dsp_output_stream_shared() { shutdown_stream(); }

void dsp_output_stream_shared::shutdown_stream() {
    if (host_) {
        host_->stop();
        host_.reset();
    }
}

bool dsp_output_stream_shared::make_host_stream() {
    if (!driver_) {
        return false;
    }
    // The lambda holds a bare `this`, so the host stream must not outlive this object.
    host_ = driver_->new_output_stream(sample_rate_.load(), static_cast<u8>(channels_.load()),
                                       [this](s16 *out, u64 frames) { return data_callback(out, frames); });
    return host_ != nullptr;
}

// A zero rate or channel count, or the format already set, counts as nothing to change and returns
// true without touching the host stream.
bool dsp_output_stream_shared::set_properties(u32 sample_rate, u8 channels) {
    if (sample_rate == 0 || channels == 0 || (sample_rate == sample_rate_.load() && channels == channels_.load())) {
        return true;
    }
    if (!stream_format_allowed(sample_rate, channels)) {
        return false;
    }
    // Read before the teardown, so that a stream that was playing resumes on the new host stream
    // and a stopped one stays stopped.
    const bool playing = !stopped_.load();
    // The old host stream must be gone before channels_ changes, since data_callback() sizes its
    // output by it. A mono buffer of 256 frames holds 256 samples; with channels_ already at 2 the
    // callback would write 512.
    shutdown_stream();
    sample_rate_ = sample_rate;
    channels_ = channels;
    if (!make_host_stream()) {
        return true;
    }
    // The new host stream knows nothing of the earlier volume, so it is applied again, scaled by
    // ten: 5 becomes 0.5.
    host_->set_volume(static_cast<float>(volume_) / 10.0f);
    if (playing) {
        host_->start();
    }
    return true;
}

bool dsp_output_stream_shared::start() {
    // With no host stream yet, the format is put to 8000 Hz mono, whatever was stored before.
    if (!host_) {
        sample_rate_ = 8000;
        channels_ = 1;
        if (!make_host_stream()) {
            return false;
        }
        stopped_ = true;
    }
    // Zero marks the average as unset, so the next data callback takes its own frame count as the
    // first value.
    average_request_ = 0;
    if (!stopped_.load()) {
        return true;
    }
    // stopped_ is cleared only after the host has started, so a failed start leaves the stream
    // marked as stopped.
    if (!host_->start()) {
        return false;
    }
    stopped_ = false;
    return true;
}

// Leaves the host stream running: data_callback() sees stopped_ and delivers silence. The stopped
// callback runs first, while is_playing() still returns true.
bool dsp_output_stream_shared::stop() {
    if (!host_) {
        return true;
    }
    auto [callback, userdata] = callback_copy(dsp_stream_notification_stream_stopped);
    if (callback) {
        callback(userdata);
    }
    stopped_ = true;
    // Forgets the last request and write size, so the next run may ask for data at once and its
    // low-water mark doesn't rest on an old block.
    notified_ = false;
    last_write_size_ = 0;
    // The audio thread drops what is queued at its next callback, so the read
    // counter keeps its one writer.
    ring_->discard();
    return true;
}

void dsp_output_stream_shared::volume(u32 v) {
    volume_ = v;
    if (host_) {
        host_->set_volume(static_cast<float>(v) / 10.0f);
    }
}

bool dsp_output_stream_shared::write(const u8 *data, u32 size) {
    // Counts an odd last byte as one sample, so 5 bytes are 3 samples. Widening before the
    // addition keeps the largest u32 size from wrapping to zero.
    const u64 samples = (static_cast<u64>(size) + 1) / 2;
    const u32 code = format_.load();
    if (code == pcm16_fourcc) {
        // Whole samples straight from the block, then the odd last byte
        // padded with zero: nothing past the block is read.
        const std::size_t whole = size / 2;
        s16 chunk[512];
        std::size_t done = 0;
        while (done < whole) {
            const std::size_t n = std::min<std::size_t>(whole - done, std::size(chunk));
            std::memcpy(chunk, data + done * 2, n * 2);
            // A short push means the ring had no room for the rest; the loop ends there and the
            // remainder of the block isn't queued.
            const std::size_t stored = ring_->push(chunk, n);
            done += n;
            if (stored < n) {
                done = whole;
                break;
            }
        }
        if (size & 1) {
            const s16 last = static_cast<s16>(data[size - 1]);
            ring_->push(&last, 1);
        }
    } else if (code == pcm8_fourcc) {
        s16 chunk[512];
        std::size_t done = 0;
        while (done < size) {
            const std::size_t n = std::min<std::size_t>(size - done, std::size(chunk));
            for (std::size_t i = 0; i < n; ++i) {
                // Signed 8-bit samples are scaled to the 16-bit range: -128 becomes -32768 and 127
                // becomes 32512.
                chunk[i] = static_cast<s16>(static_cast<s8>(data[done + i]) * 256);
            }
            if (ring_->push(chunk, n) < n) {
                break;
            }
            done += n;
        }
    } else if (!queue_data_decode(data, size)) {
        return false;
    }
    last_write_size_ = samples;
    // Re-arms the request for data. It comes after the samples are queued and the size is stored,
    // so whoever sees the flag cleared also sees the new low-water mark.
    notified_.store(false, std::memory_order_release);
    return true;
}

// The fill level, in samples, at which more data is requested: the last write, capped at half a
// second, but at least four average callbacks. At 8000 Hz mono with a last write of 6000 samples
// and an average of 256 frames, that is max(min(6000, 4000), 1024) = 4000.
u64 dsp_output_stream_shared::low_water_mark() const {
    const u64 ch = channels_.load();
    const u64 half_second = static_cast<u64>(sample_rate_.load()) * std::max<u64>(ch, 1) / 2;
    return std::max(std::min(last_write_size_.load(), half_second), average_request_.load() * ch * 4);
}

bool dsp_output_stream_shared::internal_decode_running_out() {
    const u32 code = format_.load();
    if (code != pcm16_fourcc && code != pcm8_fourcc) {
        return false;
    }
    return ring_->size() <= low_water_mark();
}

// Lets a caller other than the audio thread make the request for data. The exchange gives it to
// one side only: if data_callback() has already set notified_, this returns false until the flag
// is cleared.
bool dsp_output_stream_shared::claim_more_buffer_request() {
    const u32 code = format_.load();
    if (code != pcm16_fourcc && code != pcm8_fourcc) {
        return false;
    }
    if (ring_->size() > low_water_mark()) {
        return false;
    }
    return !notified_.exchange(true);
}

u64 dsp_output_stream_shared::data_callback(s16 *out, u64 frames) {
    const u64 ch = std::max<u32>(channels_.load(), 1);
    const u64 avg = average_request_.load(std::memory_order_relaxed);
    // A running average that leans to recent callbacks: 512 frames followed by 256 gives 384.
    average_request_.store(avg == 0 ? frames : (avg + frames) / 2, std::memory_order_relaxed);
    // A stopped stream plays silence: what the guest writes before its next
    // start waits in the ring, and no more data is asked for.
    if (stopped_.load(std::memory_order_acquire)) {
        std::fill(out, out + frames * ch, s16{0});
        return frames;
    }
    const u32 code = format_.load();
    if (code != pcm16_fourcc && code != pcm8_fourcc) {
        before_decode();
        // Decoding stops once the ring holds more than four average callbacks, for example 2048
        // samples at 256 stereo frames.
        const u64 enough = average_request_.load(std::memory_order_relaxed) * ch * 4;
        // A few packets at most, so that one callback never decodes for long.
        for (int round = 0; round < 16 && ring_->size() <= enough; ++round) {
            const bool ok = decode_data(decoded_);
            // An empty result with success may just mean a packet that gave no sound yet, so
            // another round follows; empty with failure ends the decoding for this callback.
            if (decoded_.empty()) {
                if (!ok) {
                    break;
                }
                continue;
            }
            ring_->push(reinterpret_cast<const s16 *>(decoded_.data()), decoded_.size() / 2);
        }
    }
    const std::size_t n = ring_->pop(out, static_cast<std::size_t>(frames * ch));
    // Only whole frames count as played. A leftover part of a frame is overwritten by the silence
    // below, so the channels stay in step.
    const u64 whole = n / ch;
    samples_copied_.fetch_add(whole * ch);
    // The level is tested first, so notified_ is set only when data is really running low.
    if (internal_decode_running_out() && !notified_.exchange(true)) {
        // Called outside the stream mutex: the callback may stop this stream.
        auto [callback, userdata] = callback_copy(dsp_stream_notification_buffer_ready);
        if (callback && !callback(userdata)) {
            // The callback refused, so the flag is cleared and the next data callback asks again.
            notified_ = false;
        }
    }
    // Raised after the callback has run, so during it samples_copied_ already includes this block
    // and samples_played_ doesn't. Silence is not counted, so position() stands still through an
    // underrun.
    samples_played_.fetch_add(whole * ch);
    std::fill(out + whole * ch, out + frames * ch, s16{0});
    return frames;
}

// Input

dsp_input_stream_shared::dsp_input_stream_shared(audio_driver *driver)
    : driver_(driver)
    , ring_(std::make_unique<dsp_ring>())
    , scratch_(8 * 1024) {}

// Stops the host before dropping the requests its callback fills, then releases it while the ring
// and scratch buffer still exist.
dsp_input_stream_shared::~dsp_input_stream_shared() {
    if (host_) {
        host_->stop();
    }
    clear_requests();
    host_.reset();
}

bool dsp_input_stream_shared::make_host_stream() {
    if (driver_) {
        host_ = driver_->new_input_stream(sample_rate_.load(), static_cast<u8>(channels_.load()),
                                          [this](s16 *in, u64 frames) { return record_data_callback(in, frames); });
    }
    return host_ != nullptr;
}

bool dsp_input_stream_shared::set_properties(u32 sample_rate, u8 channels) {
    if (sample_rate == 0 || channels == 0 || (sample_rate == sample_rate_.load() && channels == channels_.load())) {
        return true;
    }
    if (!stream_format_allowed(sample_rate, channels)) {
        return false;
    }
    // Noted before the host is released, so that a running recording goes on in the new format.
    const bool recording = host_ && host_->is_recording();
    if (host_) {
        host_->stop();
        host_.reset();
    }
    sample_rate_ = sample_rate;
    channels_ = channels;
    if (make_host_stream() && recording) {
        host_->start();
    }
    return true;
}

bool dsp_input_stream_shared::start() {
    if (!host_) {
        sample_rate_ = 8000;
        channels_ = 1;
        if (!make_host_stream()) {
            return false;
        }
    }
    // Starting twice is a failure here, whereas the output stream's start() returns true when
    // already playing.
    if (host_->is_recording()) {
        return false;
    }
    return host_->start();
}

bool dsp_input_stream_shared::stop() {
    const bool recording = host_ && host_->is_recording();
    const bool result = recording && host_->stop();
    // The recording has ended: no later one may land in a buffer handed over
    // for it, nor start with what it left unread. Also when the host stream
    // had already stopped by itself.
    clear_requests();
    ring_->discard();
    if (!recording) {
        return false;
    }
    auto [callback, userdata] = callback_copy(dsp_stream_notification_stream_stopped);
    if (callback) {
        callback(userdata);
    }
    return result;
}

bool dsp_input_stream_shared::is_recording() const { return host_ && host_->is_recording(); }

u64 dsp_input_stream_shared::real_time_position() {
    u64 frames = 0;
    const u32 rate = sample_rate_.load();
    if (!host_ || rate == 0 || !host_->current_frame_position(&frames)) {
        LOG_ERROR(driver_audio, "Fail to retrieve streamed sample count!");
        return 0;
    }
    return frames * channels_.load() * 1000000 / rate;
}

bool dsp_input_stream_shared::read(u32 size, dsp_input_target target) {
    // pending_requests() locks request_mutex_ itself, so this check has to come before the guard
    // below.
    if (size > max_request_bytes || pending_requests() >= max_requests) {
        return false;
    }
    // Sized here, outside the lock the audio thread takes: it only copies.
    // Only this thread queues, so the room checked above is still there.
    std::vector<u8> bytes(size);
    const std::lock_guard<std::mutex> guard(request_mutex_);
    requests_.push_back({target, std::move(bytes), next_request_id_++});
    return true;
}

// Hands over the oldest request once it is full, otherwise nothing. filled_ belongs to the front
// request, so it returns to zero for the next one. A request of zero bytes counts as full at once.
std::optional<dsp_filled_buffer> dsp_input_stream_shared::take_filled() {
    const std::lock_guard<std::mutex> guard(request_mutex_);
    if (requests_.empty() || filled_ < requests_.front().bytes.size()) {
        return std::nullopt;
    }
    dsp_filled_buffer out{requests_.front().target, std::move(requests_.front().bytes)};
    requests_.pop_front();
    filled_ = 0;
    return out;
}

void dsp_input_stream_shared::clear_requests() {
    // Declared before the guard, so the buffers are freed after the mutex is released and the
    // audio thread doesn't wait for it.
    std::deque<request> gone;
    const std::lock_guard<std::mutex> guard(request_mutex_);
    gone.swap(requests_);
    filled_ = 0;
}

std::vector<dsp_queued_read> dsp_input_stream_shared::queued_reads() {
    const std::lock_guard<std::mutex> guard(request_mutex_);
    std::vector<dsp_queued_read> out;
    out.reserve(requests_.size());
    for (const request &r : requests_) {
        out.push_back({r.target, static_cast<u32>(r.bytes.size())});
    }
    return out;
}

std::size_t dsp_input_stream_shared::pending_requests() {
    const std::lock_guard<std::mutex> guard(request_mutex_);
    return requests_.size();
}

// Fills at most one request per callback. With a 1000-byte request and 320 mono samples a time,
// the first callback copies 640 bytes; the second needs 360 bytes, so it uses 180 samples and puts
// 140 into the ring.
u64 dsp_input_stream_shared::record_data_callback(const s16 *in, u64 frames) {
    const u64 ch = std::max<u32>(channels_.load(), 1);
    const std::size_t total = static_cast<std::size_t>(frames * ch);
    std::unique_lock<std::mutex> guard(request_mutex_);
    samples_played_.fetch_add(total);
    std::size_t used = 0;
    if (!requests_.empty()) {
        std::vector<u8> &bytes = requests_.front().bytes;
        const std::size_t size = bytes.size();
        // What the ring kept from before the request came, then the new samples.
        while (filled_ < size && ring_->size() > 0) {
            // Rounded up for an odd number of bytes: 5 bytes left take 3 samples, and the byte
            // count below cuts the copy to 5.
            const std::size_t want = std::min((size - filled_ + 1) / 2, scratch_.size());
            const std::size_t got = ring_->pop(scratch_.data(), want);
            const std::size_t n = std::min(got * 2, size - filled_);
            std::memcpy(bytes.data() + filled_, scratch_.data(), n);
            filled_ += static_cast<u32>(n);
            if (got < want) {
                break;
            }
        }
        if (filled_ < size && total > 0) {
            const std::size_t n = std::min(total * 2, size - filled_);
            std::memcpy(bytes.data() + filled_, in, n);
            filled_ += static_cast<u32>(n);
            used = (n + 1) / 2;
        }
    }
    // When the ring alone completed the request, `used` is still zero and the whole block is
    // queued behind what the ring holds, which keeps the samples in order.
    if (used < total) {
        ring_->push(in + used, total - used);
    }
    if (requests_.empty() || filled_ < requests_.front().bytes.size()) {
        return frames;
    }
    const u64 done_id = requests_.front().id;
    // Released before the callback, which may call take_filled() or read(); both take this mutex.
    guard.unlock();
    auto [callback, userdata] = callback_copy(dsp_stream_notification_buffer_ready);
    // The callback takes the buffer when it can deliver it; one it answers
    // for without taking is dropped, one it refuses stays for the next round.
    if (!callback || callback(userdata)) {
        guard.lock();
        // The callback may have taken the buffer, leaving a newer request in front. Comparing ids
        // keeps that one from being dropped.
        if (!requests_.empty() && requests_.front().id == done_id) {
            requests_.pop_front();
            filled_ = 0;
        }
    }
    return frames;
}

} // namespace tavrin::drivers
