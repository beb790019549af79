/*
 * Opens a clip on the caller's thread, then decodes it on a thread that lives from play to the
 * next stop. Opening leaves a demuxer plus a picture decoder, a sound decoder or both, and a null
 * decoder later means that half is skipped. The decode thread reads packets, passes pictures to
 * the frame callback and pushes sound into the ring that the audio callback empties. The contexts
 * carry no lock: play, set_position, close and the destructor stop and join the thread before they
 * touch them. The two sides share atomics for the stop flag, the position, the picture size and
 * the ring indexes.
 */
#include "video_player_ffmpeg.h"

#include <audio/backend/ffmpeg/custom_io.h>
#include <audio/backend/ffmpeg/swr_append.h>

#include <common/log.h>
#include <common/time.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

namespace tavrin::drivers {

namespace {

// Containers a phone's clip comes in; nothing that names other files
// (playlists, concat scripts, image sequences) or reads from a device.
constexpr const char *video_demuxers = "mov,avi,rm,flv,asf,matroska,mpegts";
// Enough to find every stream of a clip; more only slows a hostile file.
constexpr s64 max_probe_bytes = 2 << 20;
// The longest single nap of the decode thread while it idles or paces, so a stop request is
// noticed within about 5 ms.
constexpr u64 idle_wait_us = 5000;
// Bounds the pictures queued while the reader is still searching for sound, as in a clip whose
// streams are badly interleaved.
constexpr std::size_t max_video_packets = 64;
// Reading pauses at this many waiting sound packets, even if no picture packet is queued.
constexpr std::size_t max_audio_packets = 96;
// Counted in single samples, not frames: 8192 is 4096 stereo frames. With less room than this no
// further sound packet is decoded; whatever still overflows waits in converted_.
constexpr u64 min_free_ring_samples = 8192;

// Zero stands for "no usable rate", so callers can test it without dividing. 30000/1001 gives
// about 29.97, 0/0 gives 0.
double rate_of(AVRational r) {
    if (r.num <= 0 || r.den <= 0) {
        return 0.0;
    }
    return static_cast<double>(r.num) / static_cast<double>(r.den);
}

// Negative sizes are raised to 0 before the unsigned cast, which would otherwise turn them into
// huge values. The product is taken in 64 bits, as two large ints would overflow in 32.
bool picture_too_large(const AVCodecParameters *p) {
    return p->codec_type == AVMEDIA_TYPE_VIDEO &&
           static_cast<u64>(std::max(p->width, 0)) * static_cast<u64>(std::max(p->height, 0)) >
               max_video_picture_pixels;
}

// With a time base of 1/90000, a timestamp of 180000 becomes 2000000. An invalid base returns the
// timestamp unscaled, which keeps a zero denominator out of the rescale.
s64 to_us(s64 ts, AVRational time_base) {
    if (time_base.num <= 0 || time_base.den <= 0) {
        return ts;
    }
    return av_rescale_q(ts, time_base, AVRational{1, 1000000});
}

} // namespace

// 25 fps gives 40000 and 29.97 fps gives 33366, the fraction being cut off. Rates so low that the
// interval reaches 1e12 microseconds count as no rate, which also keeps the cast within range.
u64 video_frame_interval_us(double fps) {
    if (!std::isfinite(fps) || fps <= 0.0) {
        return 0;
    }
    const double us = 1000000.0 / fps;
    return us >= 1e12 ? 0 : static_cast<u64>(us);
}

u64 video_frame_interval_us(AVRational real_base_rate, AVRational average_rate) {
    // Zero means the rate could not be used, so 0/0 with an average of 25/1 gives 40000. A base
    // rate above a million pictures a second also truncates to 0 and falls through to the average.
    if (const u64 us = video_frame_interval_us(rate_of(real_base_rate))) {
        return us;
    }
    return video_frame_interval_us(rate_of(average_rate));
}

std::unique_ptr<video_player> new_best_video_player(audio_driver *driver) {
    return std::make_unique<video_player_ffmpeg>(driver);
}

video_player_ffmpeg::video_player_ffmpeg(audio_driver *driver)
    : driver_(driver) {}

// The thread must be joined before the contexts it decodes with are freed. The audio frame is
// released here because reset_contexts keeps it for the next clip.
video_player_ffmpeg::~video_player_ffmpeg() {
    stop();
    reset_contexts();
    av_frame_free(&audio_frame_);
}

bool video_player_ffmpeg::open_file(const host_path &path) {
    // A non-null input_ marks a clip as open; close has to be called before another can be opened.
    if (input_) {
        LOG_ERROR(driver_video, "Another video is still in play queue, can't open another one!");
        return false;
    }
    auto file = std::make_unique<common::ro_std_file_stream>(path);
    if (!file->valid()) {
        LOG_ERROR(driver_video, "Open new video input failed with code {}", AVERROR(ENOENT));
        return false;
    }
    // The demuxer reads through this object for as long as the clip is open, so the player owns it
    // rather than the local variable.
    file_ = std::move(file);
    if (!open_stream(file_.get())) {
        // Needed for the case where open_stream fails before it has an I/O context: that path
        // returns without reset_contexts, which would have released the file.
        file_.reset();
        return false;
    }
    return true;
}

// Only the address of the stream is kept, so the caller must keep it alive until close or the
// destruction of the player.
bool video_player_ffmpeg::open_custom_io(common::ro_stream &stream) {
    if (input_) {
        LOG_ERROR(driver_video, "Another video is still in play queue, can't open another one!");
        return false;
    }
    return open_stream(&stream);
}

// Rewinds first, so a stream the caller has already read from is probed from its beginning. Once
// the I/O context exists, a failure goes through reset_contexts and leaves the player ready for
// another open.
bool video_player_ffmpeg::open_stream(common::ro_stream *stream) {
    stream->seek(0, common::seek_where::beg);
    io_ = ffmpeg_io::make_stream_io(stream);
    if (!io_) {
        return false;
    }
    const int opened = ffmpeg_io::open_guarded_input(&input_, io_, video_demuxers, max_probe_bytes);
    if (opened < 0) {
        LOG_ERROR(driver_video, "Open new video input failed with code {}", opened);
        reset_contexts();
        return false;
    }
    if (!prepare_codecs()) {
        reset_contexts();
        return false;
    }
    return true;
}

// Succeeds if at least one of the two streams ends up with an open decoder. A stream that is too
// large, unknown or fails to open is logged and its decoder left null, and the other one plays
// alone.
bool video_player_ffmpeg::prepare_codecs() {
    // What the headers declare, before the search forgets a size its
    // decoders refused.
    std::vector<bool> declared_too_large(input_->nb_streams, false);
    for (unsigned i = 0; i < input_->nb_streams; i++) {
        declared_too_large[i] = picture_too_large(input_->streams[i]->codecpar);
    }
    // The decoders the search opens refuse pictures past the bound too.
    std::vector<AVDictionary *> options(input_->nb_streams, nullptr);
    // The search takes an array with one dictionary per stream. It leaves the options it did not
    // use in them, so they are freed afterwards whether or not it succeeded.
    for (AVDictionary *&o : options) {
        av_dict_set_int(&o, "max_pixels", static_cast<s64>(max_video_picture_pixels), 0);
    }
    const int found = avformat_find_stream_info(input_, options.empty() ? nullptr : options.data());
    for (AVDictionary *&o : options) {
        av_dict_free(&o);
    }
    if (found < 0) {
        LOG_ERROR(driver_video, "Find video stream info failed with code {}", found);
        return false;
    }
    video_stream_index_ = av_find_best_stream(input_, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video_stream_index_ < 0) {
        video_stream_index_ = -1;
        LOG_INFO(driver_video, "Video does not contain image stream, no image output will be displayed!");
    }
    audio_stream_index_ = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (audio_stream_index_ < 0) {
        audio_stream_index_ = -1;
        LOG_INFO(driver_audio, "Video does not contain audio stream, no audio will be ouputted");
    }
    if (video_stream_index_ < 0 && audio_stream_index_ < 0) {
        LOG_ERROR(driver_video, "Video does not have both image and audio. What do you gonna do? Show me? Grzz Bark bark");
        return false;
    }
    if (video_stream_index_ >= 0) {
        AVStream *stream = input_->streams[video_stream_index_];
        const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        // The search can add streams the header did not announce, so the chosen index may lie
        // beyond the array filled before it.
        const bool declared = static_cast<std::size_t>(video_stream_index_) < declared_too_large.size() &&
                              declared_too_large[static_cast<std::size_t>(video_stream_index_)];
        if (declared || picture_too_large(stream->codecpar)) {
            LOG_ERROR(driver_video, "Video pictures are larger than the player takes ({} pixels)!",
                      max_video_picture_pixels);
        } else if (!decoder) {
            LOG_ERROR(driver_video, "Can't find suitable decoder to decode video's image!");
        } else if (!(video_decoder_ = avcodec_alloc_context3(decoder))) {
            LOG_ERROR(driver_video, "Unable to allocate image decode context!");
        } else {
            stream_interval_us_ = video_frame_interval_us(stream->r_frame_rate, stream->avg_frame_rate);
            // A rate set through set_fps outlives the opening of a clip. Otherwise the real base
            // rate is reported, then the average, then 1.0.
            if (!fps_set_) {
                const double real = rate_of(stream->r_frame_rate);
                const double average = rate_of(stream->avg_frame_rate);
                frame_rate_ = static_cast<float>(real > 0.0 ? real : average > 0.0 ? average : 1.0);
            }
            const bool copied = avcodec_parameters_to_context(video_decoder_, stream->codecpar) >= 0;
            // A picture that grows past the bound midway is a decode error.
            video_decoder_->max_pixels = static_cast<s64>(max_video_picture_pixels);
            // Freeing also nulls the pointer, and the rest of the class takes a non-null decoder
            // to be an open one.
            if (!copied || avcodec_open2(video_decoder_, decoder, nullptr) < 0) {
                LOG_ERROR(driver_video, "Unable to open image decode context!");
                avcodec_free_context(&video_decoder_);
            } else {
                // Both dimensions share one atomic, so a reader on another thread cannot pair a
                // new width with an old height. For 640x480 the value is 480 << 32 | 640.
                opened_size_ = static_cast<u64>(static_cast<u32>(std::max(video_decoder_->width, 0))) |
                               (static_cast<u64>(static_cast<u32>(std::max(video_decoder_->height, 0))) << 32);
            }
        }
    }
    if (audio_stream_index_ >= 0) {
        AVStream *stream = input_->streams[audio_stream_index_];
        const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!decoder) {
            LOG_ERROR(driver_video, "Can't find suitable decoder to decode video's audio!");
        } else if (!(audio_decoder_ = avcodec_alloc_context3(decoder))) {
            LOG_ERROR(driver_video, "Unable to allocate audio decode context!");
        } else if (avcodec_parameters_to_context(audio_decoder_, stream->codecpar) < 0 ||
                   avcodec_open2(audio_decoder_, decoder, nullptr) < 0) {
            LOG_ERROR(driver_video, "Unable to open audio decode context!");
            avcodec_free_context(&audio_decoder_);
        }
        if (audio_decoder_) {
            // The mixer takes mono or stereo; the converter downmixes.
            out_rate_ = static_cast<u32>(std::max(audio_decoder_->sample_rate, 0));
            out_channels_ = static_cast<u32>(std::clamp(audio_decoder_->ch_layout.nb_channels, 1, 2));
            // A sample rate of 0 creates no output, and the decoder is then dropped below as for a
            // failed output.
            if (driver_ && out_rate_ > 0) {
                // The callback holds a raw this, so the output must be destroyed before the
                // player's ring goes away; reset_contexts releases it first.
                output_ = driver_->new_output_stream(out_rate_, static_cast<u8>(out_channels_),
                                                     [this](s16 *out, u64 frames) {
                                                         return video_audio_callback(out, frames);
                                                     });
            }
            if (output_) {
                output_->set_volume(static_cast<float>(volume_.load()) / 10.0f);
            } else {
                LOG_ERROR(driver_video, "Error while create audio output stream!");
                // Without an output nothing would drain the ring. Dropping the decoder keeps the
                // rule that audio_decoder_ and output_ are either both set or both null after
                // opening.
                avcodec_free_context(&audio_decoder_);
            }
        }
    }
    if (!video_decoder_ && !audio_decoder_) {
        LOG_ERROR(driver_video, "Can't establish decoders for both audio and video!");
        return false;
    }
    return true;
}

// Requires that no decode thread is running. The order matters: the output goes before the ring
// indexes its callback uses, and the demuxer is closed before the I/O context it reads through,
// which in turn goes before the file behind it.
void video_player_ffmpeg::reset_contexts() {
    output_.reset();
    ring_read_ = 0;
    ring_write_ = 0;
    avformat_close_input(&input_);
    ffmpeg_io::free_stream_io(io_);
    file_.reset();
    avcodec_free_context(&audio_decoder_);
    avcodec_free_context(&video_decoder_);
    swr_free(&converter_);
    audio_stream_index_ = -1;
    video_stream_index_ = -1;
    stream_interval_us_ = 0;
    // A rate chosen by the user stays for the next clip; one taken from the stream does not.
    if (!fps_set_) {
        frame_rate_ = 1.0f;
    }
    position_ = 0;
    picture_size_ = 0;
    opened_size_ = 0;
    out_rate_ = 0;
    out_channels_ = 0;
}

void video_player_ffmpeg::close() {
    stop();
    reset_contexts();
}

// The range holds a start and an end in microseconds; null resumes from the stored position and
// runs to the end of the clip. Does nothing beyond stopping when no clip is open.
void video_player_ffmpeg::play(const u64 *range) {
    stop();
    if (!input_) {
        return;
    }
    constexpr u64 s64_max = static_cast<u64>(std::numeric_limits<s64>::max());
    if (range) {
        start_position_ = static_cast<s64>(std::min(range[0], s64_max));
        // An end_position_ of -1 means no end, and any value too large for a signed 64-bit number
        // is read that way. A range of 2000000 and 5000000 plays three seconds.
        end_position_ = range[1] >= s64_max ? -1 : static_cast<s64>(range[1]);
    } else {
        start_position_ = position_.load();
        end_position_ = -1;
    }
    // Stream index -1 makes the target a time in microseconds. The backward flag lands on a point
    // at or before it where decoding can begin; the decode loop discards the pictures between
    // there and the start.
    av_seek_frame(input_, -1, start_position_, AVSEEK_FLAG_BACKWARD);
    if (video_decoder_) {
        // Drops pictures from the old position and takes a decoder that was drained at the end of
        // the clip out of that state; without this it would accept no more packets.
        avcodec_flush_buffers(video_decoder_);
    }
    if (audio_decoder_) {
        avcodec_flush_buffers(audio_decoder_);
    }
    // The converter can hold back samples from before the seek. It is built anew from the next
    // decoded frame.
    swr_free(&converter_);
    converted_.clear();
    converted_written_ = 0;
    // The flag, the event and the ring are reset before the output and the thread start. A stop_
    // left true would end the loop at once, and stale indexes would play old sound.
    stop_ = false;
    wake_.reset();
    ring_read_ = 0;
    ring_write_ = 0;
    if (output_) {
        output_->start();
    }
    decode_thread_ = std::make_unique<std::thread>([this] { run_decode_thread(); });
}

// Also serves as pause: the position is kept, so play with null continues from it. It joins the
// decode thread and so must be called from another thread. Calling it again when nothing runs is
// harmless.
void video_player_ffmpeg::stop() {
    stop_ = true;
    if (output_) {
        output_->stop();
    }
    if (decode_thread_) {
        // After playback ends by itself the thread is still parked on this event, so the join
        // would never return without setting it.
        wake_.set();
        decode_thread_->join();
        decode_thread_.reset();
    }
    // The thread is gone by now, and packets it queued but did not decode are freed here so that
    // the next play starts with an empty queue.
    while (true) {
        AVPacket *packet = nullptr;
        {
            const std::lock_guard<std::mutex> guard(audio_queue_lock_);
            if (audio_queue_.empty()) {
                break;
            }
            packet = audio_queue_.front();
            audio_queue_.pop_front();
        }
        av_packet_free(&packet);
    }
}

bool video_player_ffmpeg::set_volume(u32 volume) {
    // Values above 10 are cut to 10. The level is stored even with no clip open and applied when
    // an output is created.
    volume_ = std::min<u32>(volume, 10);
    if (output_) {
        output_->set_volume(static_cast<float>(volume_.load()) / 10.0f);
    }
    return true;
}

u64 video_player_ffmpeg::duration() const {
    // FFmpeg gives the duration in microseconds and uses a negative value when it is unknown; both
    // that and a closed clip return 0.
    return input_ && input_->duration > 0 ? static_cast<u64>(input_->duration) : 0;
}

u64 video_player_ffmpeg::position() const { return static_cast<u64>(std::max<s64>(position_.load(), 0)); }

// Leaves playback stopped; a following play with null starts from here. In a 10 second clip a
// request for 12 seconds is cut to 10.
void video_player_ffmpeg::set_position(u64 us) {
    stop();
    // A clip whose container gives no duration cannot be measured against.
    const u64 length = duration();
    position_ = static_cast<s64>(length > 0 ? std::min(length, us) : us);
}

vec2 video_player_ffmpeg::get_video_size() const {
    const u64 size = picture_size_.load();
    if (size != 0) {
        return vec2(static_cast<s32>(size & 0xFFFFFFFF), static_cast<s32>(size >> 32));
    }
    // The decode thread's decoder may be changing its own size meanwhile:
    // before the first picture, the size the clip was opened with.
    const u64 opened = opened_size_.load();
    return vec2(static_cast<s32>(opened & 0xFFFFFFFF), static_cast<s32>(opened >> 32));
}

// The decode loop works out its interval once when it starts, so a change made during playback
// takes effect at the next play. A rate that is not positive and finite makes the timestamps pace
// the pictures.
void video_player_ffmpeg::set_fps(float fps) {
    frame_rate_ = fps;
    fps_set_ = true;
}

// Runs on the decode thread, with 0 for a normal end and -1 for a failure. The handler must
// therefore not call stop or anything that does, since that would join the thread it runs on.
void video_player_ffmpeg::call_done(s32 code) {
    if (done_callback) {
        done_callback(done_userdata, code);
    }
}

// Sleeps in slices of at most idle_wait_us and rechecks stop_ between them, so a long gap between
// pictures does not delay a stop.
void video_player_ffmpeg::sleep_unless_stopped(u64 us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (!stop_.load()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return;
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                  std::chrono::microseconds(idle_wait_us)));
    }
}

u64 video_player_ffmpeg::video_audio_callback(s16 *out, u64 frames) {
    const u64 wanted = frames * out_channels_;
    // Silence goes in first, so when the ring holds too little the rest of the buffer is quiet
    // rather than left over data.
    std::fill(out, out + wanted, s16{0});
    const u64 read = ring_read_.load(std::memory_order_relaxed);
    // The indexes only grow during playback and are masked on access, so their difference is the
    // number of samples ready. The acquire pairs with the release in write_ring and makes the
    // samples visible before the index that covers them.
    const u64 fill = ring_write_.load(std::memory_order_acquire) - read;
    const u64 take = std::min(wanted, fill);
    const u64 at = read & ring_mask;
    // The copy splits at the end of the ring. With at = 131000 and 1024 samples to take, 72 come
    // from the end and 952 from the start.
    const u64 first = std::min(take, ring_samples - at);
    std::copy_n(ring_.data() + at, first, out);
    std::copy_n(ring_.data(), take - first, out + first);
    // Published after the copy: once the index moves, the decode thread may overwrite those slots.
    ring_read_.store(read + take, std::memory_order_release);
    return frames;
}

bool video_player_ffmpeg::write_ring() {
    if (!sound_waiting()) {
        return true;
    }
    // converted_ counts bytes while the ring counts 16-bit samples, hence the factor of 2 here and
    // in the copies below.
    const u64 samples = (converted_.size() - converted_written_) / 2;
    const u64 write = ring_write_.load(std::memory_order_relaxed);
    // The acquire pairs with the release in the audio callback, so freed slots are reused only
    // after the callback has finished copying them.
    const u64 free = ring_samples - (write - ring_read_.load(std::memory_order_acquire));
    const u64 put = std::min(samples, free);
    const u8 *src = converted_.data() + converted_written_;
    const u64 at = write & ring_mask;
    const u64 first = std::min(put, ring_samples - at);
    std::memcpy(ring_.data() + at, src, first * 2);
    std::memcpy(ring_.data(), src + first * 2, (put - first) * 2);
    ring_write_.store(write + put, std::memory_order_release);
    // With 5000 samples waiting and room for 3000, the offset moves on 6000 bytes and the result
    // is false; the other 2000 go in on a later call.
    converted_written_ += put * 2;
    return !sound_waiting();
}

// Expects a packet, or the null packet that starts draining, to have been sent already. Takes
// frames until the decoder has no more to give and appends their samples to the buffer.
void video_player_ffmpeg::decode_audio_frames(std::vector<u8> &converted) {
    if (!audio_frame_ && !(audio_frame_ = av_frame_alloc())) {
        return;
    }
    while (avcodec_receive_frame(audio_decoder_, audio_frame_) >= 0) {
        // Built from a decoded frame because the frame carries the actual layout, format and rate.
        // If setup fails, the pointer is nulled again and a later frame makes a new attempt.
        if (!converter_) {
            AVChannelLayout out_layout{};
            av_channel_layout_default(&out_layout, static_cast<int>(out_channels_));
            const int made = swr_alloc_set_opts2(&converter_, &out_layout, AV_SAMPLE_FMT_S16,
                                                 static_cast<int>(out_rate_), &audio_frame_->ch_layout,
                                                 static_cast<AVSampleFormat>(audio_frame_->format),
                                                 audio_frame_->sample_rate, 0, nullptr);
            av_channel_layout_uninit(&out_layout);
            if (made < 0 || swr_init(converter_) < 0) {
                LOG_ERROR(driver_audio, "Error initializing audio resample context!");
                swr_free(&converter_);
                av_frame_unref(audio_frame_);
                return;
            }
        }
        const bool ok = append_converted(converter_, audio_frame_, static_cast<int>(out_channels_), converted);
        av_frame_unref(audio_frame_);
        if (!ok) {
            LOG_ERROR(driver_video, "Unable to resample video audio to PCM16 format!");
            return;
        }
    }
}

// Decodes packets until the queue is empty or the ring runs short of room. It stops early if
// write_ring could not place everything, which leaves the rest in converted_ for the next pass of
// the loop.
void video_player_ffmpeg::decode_pending_audio() {
    if (!audio_decoder_ || !output_) {
        return;
    }
    // Sound the ring had no room for goes first: none is dropped.
    while (write_ring() && ring_samples - (ring_write_.load() - ring_read_.load()) >= min_free_ring_samples) {
        AVPacket *packet = nullptr;
        {
            const std::lock_guard<std::mutex> guard(audio_queue_lock_);
            if (audio_queue_.empty()) {
                return;
            }
            packet = audio_queue_.front();
            audio_queue_.pop_front();
        }
        const int sent = avcodec_send_packet(audio_decoder_, packet);
        // The decoder holds its own reference to the data it accepted, so the packet can go right
        // away. A packet it refuses costs only that bit of sound; playback goes on.
        av_packet_free(&packet);
        if (sent < 0) {
            LOG_ERROR(driver_video, "Sending video's audio packet failed with code {}", sent);
            continue;
        }
        // Nothing is lost by clearing: the loop condition has just confirmed that the previous
        // sound is wholly in the ring.
        converted_.clear();
        converted_written_ = 0;
        decode_audio_frames(converted_);
    }
}

namespace {

// What one run of the decode loop holds, freed however the loop ends.
struct decode_run {
    // These allocations can yield null; the decode loop checks all three before use, and the free
    // calls below accept null.
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    AVFrame *rgba = av_frame_alloc();
    SwsContext *scaler = nullptr;
    std::deque<AVPacket *> video_queue;
    // Video packets sent to the decoder leave their shells here for the next.
    std::vector<AVPacket *> spare_packets;

    decode_run() = default;
    decode_run(const decode_run &) = delete;
    decode_run &operator=(const decode_run &) = delete;
    ~decode_run() {
        for (AVPacket *p : video_queue) {
            av_packet_free(&p);
        }
        for (AVPacket *p : spare_packets) {
            av_packet_free(&p);
        }
        sws_freeContext(scaler);
        av_frame_free(&rgba);
        av_frame_free(&frame);
        av_packet_free(&packet);
    }
};

} // namespace

void video_player_ffmpeg::run_decode_thread() {
    // An exception leaving the thread function would terminate the process, so it is turned into a
    // failed playback here. By then decode_run has already released its packets and frames.
    try {
        video_audio_decode_loop();
    } catch (const std::exception &e) {
        // Host memory the clip's values asked for, past every bound.
        LOG_ERROR(driver_video, "Video decoding stopped: {}", e.what());
        stop_ = true;
        call_done(-1);
    }
    // The thread ends only once stop asked for it.
    wake_.wait();
}

// Each pass waits out a suspended driver, tops up the packet queues, moves sound to the ring and
// sends one picture packet. After the last packet it drains the picture decoder, then the sound
// decoder, waits for the ring to play out and reports the end.
void video_player_ffmpeg::video_audio_decode_loop() {
    decode_run run;
    AVPacket *const packet = run.packet;
    AVFrame *const frame = run.frame;
    AVFrame *const rgba = run.rgba;
    // A reference, so that whichever scaler is current at the end is the one decode_run frees.
    SwsContext *&scaler = run.scaler;
    std::deque<AVPacket *> &video_queue = run.video_queue;
    std::vector<AVPacket *> &spare_packets = run.spare_packets;
    std::vector<u8> pixels;
    vec2 scaled_size(0, 0);
    last_frame_time_ = 0;
    // The minimum value stands for "no timestamp yet", as 0 is a valid time.
    s64 last_picture_us = std::numeric_limits<s64>::min();
    const bool video_on = video_decoder_ && frame_callback && video_stream_index_ >= 0;
    const bool audio_on = audio_decoder_ && output_;
    // About half a second of sound, capped at half the ring. 44100 Hz stereo gives 44100 samples;
    // 96000 Hz stereo would give 96000 and is cut to 65536.
    const u64 audio_target = audio_on ? std::min<u64>(65536, static_cast<u64>(out_rate_) * out_channels_ / 2) : 0;
    const u64 interval_us = fps_set_ ? video_frame_interval_us(frame_rate_.load()) : stream_interval_us_;
    AVRational video_time_base{0, 1};
    if (video_on) {
        video_time_base = input_->streams[video_stream_index_]->time_base;
    }
    // The read packet's data goes to the queue without a copy.
    const auto take_packet = [&](std::vector<AVPacket *> *spares) -> AVPacket * {
        AVPacket *held = nullptr;
        if (spares && !spares->empty()) {
            held = spares->back();
            spares->pop_back();
        } else if (!(held = av_packet_alloc())) {
            return nullptr;
        }
        // A packet may point at data the demuxer still owns. It must have its own reference before
        // it can wait in a queue while further packets are read.
        if (av_packet_make_refcounted(packet) < 0) {
            av_packet_free(&held);
            return nullptr;
        }
        av_packet_move_ref(held, packet);
        return held;
    };
    bool end_of_input = false;
    bool end_reached = false;
    bool video_drained = false;
    bool audio_drained = false;
    bool failed = !packet || !frame || !rgba;
    if (failed) {
        // Keeps the main loop from running at all, so the failure is reported just once.
        stop_ = true;
        call_done(-1);
    }

    // False when the decoder gave a picture at or past the range's end.
    const auto take_pictures = [&]() {
        while (!stop_.load() && avcodec_receive_frame(video_decoder_, frame) >= 0) {
            // Pictures without a timestamp skip the range checks and leave the position as it was.
            if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
                const s64 us = to_us(frame->best_effort_timestamp, video_time_base);
                // The seek may land early: for a start at 5 s and a landing at 4 s, that second is
                // decoded because later pictures depend on it, but not shown.
                if (us < start_position_) {
                    av_frame_unref(frame);
                    continue;
                }
                // The end is exclusive. The position is pinned to it, and the report waits until
                // the loop has ended.
                if (end_position_ >= 0 && us >= end_position_) {
                    position_ = end_position_;
                    end_reached = true;
                    stop_ = true;
                    av_frame_unref(frame);
                    return;
                }
                position_ = std::max<s64>(us, 0);
            }
            const int w = frame->width;
            const int h = frame->height;
            if (w <= 0 || h <= 0 || frame->format < 0 ||
                static_cast<u64>(w) * static_cast<u64>(h) > max_video_picture_pixels) {
                av_frame_unref(frame);
                continue;
            }
            // The scaler and the buffer follow the picture's size.
            scaler = sws_getCachedContext(scaler, w, h, static_cast<AVPixelFormat>(frame->format), w, h,
                                          AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
            if (!scaler) {
                av_frame_unref(frame);
                continue;
            }
            // The plane pointers in rgba point into pixels, so they are filled again after a
            // resize, which may move the storage.
            if (scaled_size != vec2(w, h)) {
                const int bytes = av_image_get_buffer_size(AV_PIX_FMT_RGBA, w, h, 1);
                if (bytes <= 0) {
                    av_frame_unref(frame);
                    continue;
                }
                pixels.resize(static_cast<std::size_t>(bytes));
                av_image_fill_arrays(rgba->data, rgba->linesize, pixels.data(), AV_PIX_FMT_RGBA, w, h, 1);
                scaled_size = vec2(w, h);
            }
            sws_scale(scaler, frame->data, frame->linesize, 0, h, rgba->data, rgba->linesize);
            const s64 picture_us =
                frame->best_effort_timestamp != AV_NOPTS_VALUE ? position_.load() : std::numeric_limits<s64>::min();
            av_frame_unref(frame);
            picture_size_ = static_cast<u64>(static_cast<u32>(w)) | (static_cast<u64>(static_cast<u32>(h)) << 32);
            // The buffer is reused for the next picture, so the receiver can rely on its contents
            // only during the call.
            frame_callback(frame_userdata, pixels.data(), static_cast<u64>(w) * static_cast<u64>(h) * 4, vec2(w, h));
            if (pacing_) {
                // With no fixed rate the wait is the gap between two timestamps, at most one
                // second so that a jump in them cannot freeze the picture.
                u64 wait = interval_us;
                if (wait == 0 && picture_us != std::numeric_limits<s64>::min() &&
                    last_picture_us != std::numeric_limits<s64>::min() && picture_us > last_picture_us) {
                    wait = std::min<u64>(static_cast<u64>(picture_us - last_picture_us), 1000000);
                }
                const u64 now = common::get_current_utc_time_in_microseconds_since_epoch();
                // Time already spent counts toward the wait: at 40000 per picture with 15000
                // elapsed, it sleeps 25000. The test on now covers a wall clock set back, and the
                // first picture does not wait.
                if (last_frame_time_ != 0 && now >= last_frame_time_ && now - last_frame_time_ < wait) {
                    sleep_unless_stopped(wait - (now - last_frame_time_));
                }
                last_frame_time_ = common::get_current_utc_time_in_microseconds_since_epoch();
            }
            last_picture_us = picture_us;
        }
    };

    while (!stop_.load()) {
        while (driver_ && driver_->suspended() && !stop_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(idle_wait_us));
        }
        if (stop_.load()) {
            break;
        }
        if (!end_of_input) {
            while (!stop_.load() && video_queue.size() < max_video_packets) {
                std::size_t audio_queued = 0;
                {
                    const std::lock_guard<std::mutex> guard(audio_queue_lock_);
                    audio_queued = audio_queue_.size();
                }
                // Reading goes on while the ring is below its target or no picture packet is
                // queued. When both are satisfied the loop turns to decoding, so the clip is not
                // pulled into memory ahead of time.
                const bool want_audio = audio_on && ring_write_.load() - ring_read_.load() < audio_target;
                const bool want_video = video_on && video_queue.empty();
                if (audio_queued >= max_audio_packets || !(want_audio || want_video)) {
                    break;
                }
                const int r = av_read_frame(input_, packet);
                if (r == AVERROR_EOF) {
                    end_of_input = true;
                    break;
                }
                if (r == AVERROR(EAGAIN)) {
                    continue;
                }
                if (r < 0) {
                    stop_ = true;
                    failed = true;
                    LOG_ERROR(driver_video, "Unable to read the current video frame!");
                    call_done(-1);
                    break;
                }
                if (video_on && packet->stream_index == video_stream_index_) {
                    if (AVPacket *held = take_packet(&spare_packets)) {
                        video_queue.push_back(held);
                    }
                } else if (audio_on && packet->stream_index == audio_stream_index_) {
                    const AVRational tb = input_->streams[audio_stream_index_]->time_base;
                    // Sound without a timestamp is taken to lie at the start of the range and is
                    // therefore kept.
                    const s64 us = packet->pts == AV_NOPTS_VALUE ? start_position_ : to_us(packet->pts, tb);
                    if (us >= start_position_ && (end_position_ < 0 || us < end_position_)) {
                        if (AVPacket *held = take_packet(nullptr)) {
                            const std::lock_guard<std::mutex> guard(audio_queue_lock_);
                            audio_queue_.push_back(held);
                        }
                    }
                }
                // A packet that was queued has been moved out and is blank by now, so this
                // releases just the ones nobody took.
                av_packet_unref(packet);
            }
            if (failed) {
                break;
            }
        }
        decode_pending_audio();
        if (!video_queue.empty()) {
            AVPacket *front = video_queue.front();
            video_queue.pop_front();
            const int sent = avcodec_send_packet(video_decoder_, front);
            // The data is released but the shell goes to the spares, which saves an allocation for
            // a later packet.
            av_packet_unref(front);
            spare_packets.push_back(front);
            if (sent < 0 && sent != AVERROR(EAGAIN)) {
                LOG_ERROR(driver_video, "Error while sending video frame packet to decoder!");
                stop_ = true;
                failed = true;
                call_done(-1);
                break;
            }
            take_pictures();
            continue;
        }
        if (!end_of_input) {
            // Nothing to decode but input remains: the sound is buffered far enough, so wait for
            // the ring to drain.
            std::this_thread::sleep_for(std::chrono::microseconds(idle_wait_us));
            continue;
        }
        // The end of the input: what the decoders still hold comes out once.
        if (video_on && !video_drained) {
            video_drained = true;
            // A null packet switches the decoder to draining, after which it gives out the
            // pictures it held back for reordering.
            avcodec_send_packet(video_decoder_, nullptr);
            take_pictures();
            continue;
        }
        std::size_t audio_queued = 0;
        {
            const std::lock_guard<std::mutex> guard(audio_queue_lock_);
            audio_queued = audio_queue_.size();
        }
        // Requires an empty queue and no waiting sound, because the step clears converted_ and the
        // decoder takes no packets once draining.
        if (audio_on && audio_queued == 0 && !audio_drained && !sound_waiting()) {
            audio_drained = true;
            converted_.clear();
            converted_written_ = 0;
            avcodec_send_packet(audio_decoder_, nullptr);
            decode_audio_frames(converted_);
            if (converter_) {
                append_converted(converter_, nullptr, static_cast<int>(out_channels_), converted_);
            }
            write_ring();
        }
        // Holds back the end report until the buffered sound has been heard. An output that is not
        // playing would never empty the ring, so it is not waited for.
        if (audio_on && output_->is_playing() &&
            (audio_queued > 0 || sound_waiting() || ring_write_.load() != ring_read_.load())) {
            std::this_thread::sleep_for(std::chrono::microseconds(idle_wait_us));
            continue;
        }
        // Set before the report, so is_playing is already false when the handler runs.
        stop_ = true;
        call_done(0);
        break;
    }

    // Reaching the end of the range leaves the loop through stop_ and bypasses the report above,
    // so the end is reported once here.
    if (end_reached) {
        call_done(0);
    }
}

} // namespace tavrin::drivers
