/*
 * Decodes MP3 and AMR data that arrives in pieces into PCM for the shared output stream.
 * queue_data_decode() appends to queue_, FFmpeg pulls from it through read_queued_data(), and
 * decode_data() takes the result through demuxer, decoder and converter_. All-zero buffers skip
 * that path: they are only counted, and before_decode() writes them to the ring. decoder_mutex_
 * covers the decoder in format() and decode_data(), while queue_mutex_ covers the queue and may be
 * taken with the former held.
 */
#include "dsp_ffmpeg.h"
#include "custom_io.h"
#include "swr_append.h"

#include <common/log.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>

namespace tavrin::drivers {

namespace {

// Ties a four CC to its decoder and to the demuxer that is forced for it; sample_name is the file
// name FFmpeg is given for the input.
struct codec_row {
    u32 code;
    AVCodecID codec;
    const char *sample_name;
    const char *demuxer;
};

constexpr codec_row codec_table[] = {
    {amr_fourcc, AV_CODEC_ID_AMR_NB, "sample.amr", "amr"},
    {mp3_fourcc, AV_CODEC_ID_MP3, "sample.mp3", "mp3"},
};

const codec_row *find_codec(u32 code) {
    for (const codec_row &row : codec_table) {
        if (row.code == code) {
            return &row;
        }
    }
    return nullptr;
}

} // namespace

dsp_output_stream_ffmpeg::dsp_output_stream_ffmpeg(audio_driver *driver)
    : dsp_output_stream_shared(driver) {
    format_ = pcm16_fourcc;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
}

dsp_output_stream_ffmpeg::~dsp_output_stream_ffmpeg() {
    // No data callback may run while the decoder goes.
    shutdown_stream();
    avcodec_free_context(&codec_);
    // Must come before av_packet_free, as it still unreferences packet_.
    close_input();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

// Returns the demuxing side to its initial state, with open_state_ 0, so decode_data() opens a new
// input. The decoder and the queued bytes stay. io_ is freed after the input that reads through
// it.
void dsp_output_stream_ffmpeg::close_input() {
    if (input_) {
        avformat_close_input(&input_);
    }
    ffmpeg_io::free_stream_io(io_);
    open_state_ = 0;
    stream_index_ = -1;
    packet_waiting_ = false;
    if (packet_) {
        av_packet_unref(packet_);
    }
}

void dsp_output_stream_ffmpeg::get_supported_formats(std::vector<u32> &out) {
    out.push_back(mp3_fourcc);
    out.push_back(pcm16_fourcc);
    out.push_back(pcm8_fourcc);
    out.push_back(amr_fourcc);
}

// The PCM codes need no decoder: dropping codec_ is enough to make decode_data() return early. A
// compressed code gets a new reader and decoder, while the input itself is opened later, once data
// is queued.
bool dsp_output_stream_ffmpeg::format(u32 code) {
    const std::lock_guard<std::mutex> guard(decoder_mutex_);
    if (code == pcm16_fourcc || code == pcm8_fourcc) {
        avcodec_free_context(&codec_);
        format_ = code;
        return true;
    }
    const codec_row *row = find_codec(code);
    if (!row) {
        LOG_ERROR(driver_audio, "Four CC format not supported!");
        return false;
    }
    close_input();
    converter_.reset();
    auto *buffer = static_cast<u8 *>(av_malloc(ffmpeg_io::io_buffer_size));
    if (!buffer) {
        LOG_ERROR(driver_audio, "Can't allocate custom IO buffer!");
        return false;
    }
    // There is no seek callback, because bytes are dropped from the queue once they are read.
    io_ = avio_alloc_context(buffer, ffmpeg_io::io_buffer_size, 0, this, &dsp_output_stream_ffmpeg::read_packet,
                             nullptr, nullptr);
    if (!io_) {
        // Without our own reader FFmpeg would have nothing safe to read from.
        LOG_ERROR(driver_audio, "Can't initialize DSP custom IO!");
        av_free(buffer);
        return false;
    }
    const AVCodec *decoder = avcodec_find_decoder(row->codec);
    if (!decoder) {
        LOG_ERROR(driver_audio, "Decoder not supported by ffmpeg!");
        return false;
    }
    avcodec_free_context(&codec_);
    codec_ = avcodec_alloc_context3(decoder);
    if (!codec_) {
        LOG_ERROR(driver_audio, "Can't alloc decode context!");
        return false;
    }
    // A channel count of 0 is raised to 1, since a layout needs at least one channel.
    av_channel_layout_default(&codec_->ch_layout, static_cast<int>(std::max<u32>(channels_.load(), 1)));
    if (avcodec_open2(codec_, decoder, nullptr) < 0) {
        LOG_ERROR(driver_audio, "Can't open new context with codec");
        avcodec_free_context(&codec_);
        return false;
    }
    format_ = code;
    open_state_ = 0;
    input_dry_ = false;
    return true;
}

int dsp_output_stream_ffmpeg::read_packet(void *opaque, u8 *buffer, int size) {
    return static_cast<dsp_output_stream_ffmpeg *>(opaque)->read_queued_data(buffer, size);
}

// Runs inside FFmpeg calls made by decode_data(). An empty queue is answered as end of file, so
// the demuxer returns instead of waiting; decode_data() clears that mark before it tries again.
int dsp_output_stream_ffmpeg::read_queued_data(u8 *buffer, int size) {
    const std::lock_guard<std::mutex> guard(queue_mutex_);
    const std::size_t queued = queue_.size() - queue_head_;
    if (size <= 0 || queued == 0) {
        return AVERROR_EOF;
    }
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), queued);
    std::memcpy(buffer, queue_.data() + queue_head_, n);
    queue_head_ += n;
    // A fully read queue is reset without moving any bytes.
    if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
    } else if (queue_head_ >= 64 * 1024 && queue_head_ >= queue_.size() / 2) {
        // Only once the read part outweighs the rest: each byte moves at most
        // about once, where moving the whole queue every 64 KiB grew with
        // the square of what was queued.
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(queue_head_));
        queue_head_ = 0;
    }
    return static_cast<int>(n);
}

std::size_t dsp_output_stream_ffmpeg::queued_bytes() {
    const std::lock_guard<std::mutex> guard(queue_mutex_);
    return queue_.size() - queue_head_;
}

// Takes a buffer whole or refuses it whole. An empty buffer passes the zero test and adds nothing.
bool dsp_output_stream_ffmpeg::queue_data_decode(const u8 *data, u64 size) {
    if (std::all_of(data, data + size, [](u8 b) { return b == 0; })) {
        // Silence is not decoded: the audio thread writes it as it is.
        pending_silence_.fetch_add((size + 1) / 2);
        return true;
    }
    const std::lock_guard<std::mutex> guard(queue_mutex_);
    // Compared by subtraction, so a huge size cannot overflow a sum. The queue stays within the
    // limit because each insert passes this test.
    if (size > max_queued_bytes - (queue_.size() - queue_head_)) {
        return false;
    }
    queue_.insert(queue_.end(), data, data + size);
    input_dry_ = false;
    return true;
}

// Takes up to `most` samples off the count in one atomic step. If the count changed meanwhile, the
// exchange fails, reloads `left` and the amount is worked out again, so it never drops below zero.
u64 dsp_output_stream_ffmpeg::claim_silence(u64 most) {
    u64 left = pending_silence_.load();
    u64 take = 0;
    do {
        take = std::min(left, most);
        if (take == 0) {
            return 0;
        }
    } while (!pending_silence_.compare_exchange_weak(left, left - take));
    return take;
}

void dsp_output_stream_ffmpeg::before_decode() {
    static const s16 zeros[1024] = {};
    // Claimed before it is written: a stop may empty the count meanwhile,
    // and a count taken down after that would wrap.
    for (;;) {
        // Given enough room, 3000 pending samples go out as 1024, 1024 and 952. A full ring gives
        // 0 and ends the loop, leaving the rest for the next call.
        const u64 n = claim_silence(std::min<u64>(ring_->free_space(), std::size(zeros)));
        if (n == 0) {
            break;
        }
        ring_->push(zeros, static_cast<std::size_t>(n));
    }
}

bool dsp_output_stream_ffmpeg::stop() {
    pending_silence_ = 0;
    return dsp_output_stream_shared::stop();
}

// With 0x4000 (16384) compressed bytes or fewer in the queue, it reports running out whatever the
// shared check would say; above that, and for PCM, the shared check decides.
bool dsp_output_stream_ffmpeg::internal_decode_running_out() {
    const u32 code = format_.load();
    if (code == pcm16_fourcc || code == pcm8_fourcc || queued_bytes() > 0x4000) {
        return dsp_output_stream_shared::internal_decode_running_out();
    }
    return true;
}

// True when the ring holds less than one average request. The ring counts samples over all
// channels, so 480 frames in stereo need 960.
bool dsp_output_stream_ffmpeg::starving() const {
    const u64 ch = std::max<u32>(channels_.load(), 1);
    return ring_->size() < average_request_.load(std::memory_order_relaxed) * ch;
}

bool dsp_output_stream_ffmpeg::receive_frames(std::vector<u8> &out) {
    bool ok = true;
    for (;;) {
        const int got = avcodec_receive_frame(codec_, frame_);
        if (got < 0) {
            break;
        }
        const u32 rate = sample_rate_.load();
        const u32 ch = std::max<u32>(channels_.load(), 1);
        // convert() stands first so that it runs for each frame, even after an earlier one failed.
        ok = converter_.convert(frame_, rate, ch, out) == pcm_conversion::appended && ok;
        av_frame_unref(frame_);
    }
    return ok;
}

// Produces at most a small portion per call and resumes where the last one stopped: open_state_ is
// 0 with no input, 1 once it is open and 2 once its audio stream is known. A false return means
// nothing could be done now. The lock is only tried, so the caller does not wait while format()
// rebuilds the decoder.
bool dsp_output_stream_ffmpeg::decode_data(std::vector<u8> &out) {
    out.clear();
    std::unique_lock<std::mutex> guard(decoder_mutex_, std::try_to_lock);
    if (!guard.owns_lock() || !codec_ || !io_) {
        return false;
    }
    const std::size_t queued = queued_bytes();
    if (input_dry_.load() && queued == 0) {
        return false;
    }
    // Short of data the demuxer would meet its end mid-frame; wait for more
    // unless nothing else is left to play.
    if (queued < comfortable_bytes && !starving()) {
        return false;
    }
    const codec_row *row = find_codec(format_.load());
    if (!row) {
        return false;
    }
    // The reader answered end of data before; there may be more now.
    io_->eof_reached = 0;
    if (open_state_ == 0) {
        if (queued == 0) {
            return false;
        }
        // The demuxer is forced, so the format is not guessed from the data. The 32768-byte probe
        // and half a second of analysis limit how much is examined before the first sound.
        const ffmpeg_io::guarded_input_options options{"amr,mp3", 32768, av_find_input_format(row->demuxer),
                                                       row->sample_name, 500000};
        const int opened = ffmpeg_io::open_guarded_input(&input_, io_, options);
        if (opened == AVERROR(ENOMEM) && !input_) {
            LOG_ERROR(driver_audio, "Can't initialize FFMPEG DSP format context!");
            return false;
        }
        if (opened < 0) {
            LOG_ERROR(driver_audio, "This attempt fail to open FFMPEG DSP input, retry later");
            input_ = nullptr;
            return false;
        }
        open_state_ = 1;
    }
    if (open_state_ == 1) {
        // Opening may have emptied the queue and set the mark again, and data may have arrived
        // since.
        io_->eof_reached = 0;
        if (avformat_find_stream_info(input_, nullptr) < 0) {
            LOG_ERROR(driver_audio, "This attempt fail to find FFMPEG DSP input info, retry later");
            return false;
        }
        stream_index_ = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream_index_ < 0) {
            return false;
        }
        open_state_ = 2;
    }
    // Frames of the last packet first, then the packet the decoder could not
    // take yet, then a new one.
    bool ok = receive_frames(out);
    if (!out.empty()) {
        return ok;
    }
    if (!packet_waiting_) {
        io_->eof_reached = 0;
        int read = 0;
        while ((read = av_read_frame(input_, packet_)) >= 0 && packet_->stream_index != stream_index_) {
            av_packet_unref(packet_);
        }
        if (read < 0) {
            if (queued_bytes() == 0) {
                // Stops further attempts until queue_data_decode() brings more. The converter's
                // held-back samples are flushed so that the tail is heard.
                input_dry_ = true;
                converter_.flush(out);
            }
            return !out.empty();
        }
    }
    const int sent = avcodec_send_packet(codec_, packet_);
    if (sent == AVERROR(EAGAIN)) {
        // The decoder must hand out frames before it accepts more. The packet is kept, and the
        // next call sends it again instead of reading a new one.
        packet_waiting_ = true;
        ok = receive_frames(out);
        return ok || !out.empty();
    }
    packet_waiting_ = false;
    av_packet_unref(packet_);
    // A packet the decoder rejects is dropped and the call still succeeds, so decoding goes on
    // with the next one.
    if (sent < 0) {
        return true;
    }
    ok = receive_frames(out);
    return ok || !out.empty();
}

std::unique_ptr<dsp_output_stream> new_dsp_out_stream(audio_driver *driver, dsp_stream_backend backend) {
    if (backend != dsp_stream_backend_ffmpeg) {
        return nullptr;
    }
    return std::make_unique<dsp_output_stream_ffmpeg>(driver);
}

// Recording needs nothing from FFmpeg here; the shared input stream is used as it is.
std::unique_ptr<dsp_input_stream> new_dsp_in_stream(audio_driver *driver, dsp_stream_backend backend) {
    if (backend != dsp_stream_backend_ffmpeg) {
        return nullptr;
    }
    return std::make_unique<dsp_input_stream_shared>(driver);
}

} // namespace tavrin::drivers
