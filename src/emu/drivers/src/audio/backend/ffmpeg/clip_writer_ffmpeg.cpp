/*
 * Records 16-bit PCM into an AMR or AAC clip, keeping the audio the clip already holds. The
 * factories run scan() to learn the clip's format and length; begin() scans again, refuses to
 * start if the result differs, and copies the old packets into a temporary file. write() cuts
 * samples into encoder frames, and end() drains the encoder, renames the temporary file over the
 * clip and scans what is there now. Times in stored_, last_end_ and next_frame_time_ count samples
 * per channel at format_.sample_rate; write_packet() converts them to the muxer's time base.
 */
#include "clip_writer_ffmpeg.h"
#include "custom_io.h"
#include "ffmpeg_compat.h"

#include <common/buffer.h>
#include <common/fileutils.h>
#include <common/log.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::drivers {

namespace {

constexpr s64 max_probe_bytes = 1 << 20;

#ifdef FF_PROFILE_AAC_LOW
// Newer FFmpeg headers carry this constant under the AV_ prefix, so the name is picked at compile
// time.
constexpr int aac_low_profile = FF_PROFILE_AAC_LOW;
#else
constexpr int aac_low_profile = AV_PROFILE_AAC_LOW;
#endif

// Leaves the format as it was: the sample rate and channels stay at the codec's defaults, and the
// bit rate comes from the packets.
bool check_amr(const AVCodecParameters *parameters, clip_record_format &) {
    return parameters->codec_id == AV_CODEC_ID_AMR_NB;
}

// The frame type sits in bits 3 to 6 of the packet's first byte. For 0x3C, 0x3C >> 3 is 7, which
// gives 12200. Types 8 to 15 have no speech rate and yield 0, which scan() takes as "keep the rate
// known so far".
u32 amr_packet_bit_rate(const AVPacket *packet) {
    static constexpr u32 rates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};
    if (!packet || packet->size <= 0 || !packet->data) {
        return 0;
    }
    const u32 type = (packet->data[0] >> 3) & 0x0F;
    return type < 8 ? rates[type] : 0;
}

// The top five bits of the first extradata byte are the AAC object type, and only type 2 (low
// complexity) passes: 0x12 & 0xF8 is 0x10 and is accepted, 0x2B & 0xF8 is 0x28 and is not. The
// format is written only after the checks pass; a stream that states no bit rate keeps the one
// already in it.
bool check_aac(const AVCodecParameters *parameters, clip_record_format &format) {
    if (parameters->codec_id != AV_CODEC_ID_AAC || parameters->extradata_size < 2 || !parameters->extradata ||
        (parameters->extradata[0] & 0xF8) != 0x10 || parameters->sample_rate < 1) {
        return false;
    }
    const int channels = parameters->ch_layout.nb_channels;
    if (channels != 1 && channels != 2) {
        return false;
    }
    format.sample_rate = static_cast<u32>(parameters->sample_rate);
    format.channels = static_cast<u32>(channels);
    if (parameters->bit_rate >= 1) {
        format.bit_rate = static_cast<u32>(std::min<s64>(parameters->bit_rate, std::numeric_limits<u32>::max()));
    }
    return true;
}

u32 no_packet_bit_rate(const AVPacket *) { return 0; }

// A short write counts as a failure, so a full disk reaches FFmpeg as an I/O error and shows up in
// the context's error field, which write() and end() test.
int write_file(void *opaque, u8 *buffer, int size) {
    auto *file = static_cast<std::FILE *>(opaque);
    if (size <= 0) {
        return 0;
    }
    const std::size_t done = std::fwrite(buffer, 1, static_cast<std::size_t>(size), file);
    return done == static_cast<std::size_t>(size) ? size : AVERROR(EIO);
}

// Muxers may go back to patch sizes in what they have written, so the output must be seekable.
// AVSEEK_SIZE is a question, not a move: the position is saved, the end measured and the position
// put back.
s64 seek_file(void *opaque, s64 offset, int whence) {
    auto *file = static_cast<std::FILE *>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) {
        const long at = std::ftell(file);
        if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) {
            return -1;
        }
        const long size = std::ftell(file);
        std::fseek(file, at, SEEK_SET);
        return size;
    }
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
        return -1;
    }
    if (std::fseek(file, static_cast<long>(offset), whence) != 0) {
        return -1;
    }
    return std::ftell(file);
}

// An existing clip opened through our own reader: no protocol, no nested
// open, only the codec's demuxers.
struct clip_input {
    std::unique_ptr<common::ro_std_file_stream> file;
    AVIOContext *io = nullptr;
    AVFormatContext *format = nullptr;

    // The demuxer goes first because it still refers to io, and it does not free a custom context
    // itself. The file is a member, so it outlives both.
    ~clip_input() {
        avformat_close_input(&format);
        ffmpeg_io::free_stream_io(io);
    }

    bool open(const host_path &path, const char *demuxers) {
        file = std::make_unique<common::ro_std_file_stream>(path);
        io = ffmpeg_io::make_stream_io(file.get());
        return io && ffmpeg_io::open_guarded_input(&format, io, demuxers, max_probe_bytes) >= 0 &&
               avformat_find_stream_info(format, nullptr) >= 0;
    }
};

} // namespace

// Built on the first call and kept until exit, so writers can hold a reference to it. The values
// are positional and must follow the field order of clip_codec.
const clip_codec &clip_codec_amr() {
    static const clip_codec codec{0x524D4120,
                                  "libopencore_amrnb",
                                  "amr",
                                  "amr",
                                  {8000, 1, 12200},
                                  {8000},
                                  {1},
                                  {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200},
                                  check_amr,
                                  amr_packet_bit_rate};
    return codec;
}

const clip_codec &clip_codec_aac_mp4() {
    static const clip_codec codec{
        0x43414120,
        "aac",
        "mp4",
        "mov,mp4,m4a,3gp,3g2,mj2",
        {48000, 1, 64000},
        {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000},
        {1, 2},
        {16000, 24000, 32000, 48000, 64000, 96000, 128000, 160000, 192000, 256000},
        check_aac,
        no_packet_bit_rate};
    return codec;
}

// Keeps a reference to the codec, which must outlive the writer. The defaults hold until scan()
// finds a clip or the format is changed.
clip_writer_ffmpeg::clip_writer_ffmpeg(const host_path &path, const clip_codec &codec)
    : clip_writer(path)
    , codec_(codec) {
    format_ = codec.default_format;
}

// A recording still open is finished here and, if nothing failed, replaces the clip. Without one,
// end() returns at once.
clip_writer_ffmpeg::~clip_writer_ffmpeg() { end(); }

// Old packets are copied without being decoded, so new audio has to match their sample rate; the
// same holds for the channel count below.
std::vector<u32> clip_writer_ffmpeg::supported_sample_rates() const {
    if (existing_) {
        return {format_.sample_rate};
    }
    return codec_.sample_rates;
}

std::vector<u32> clip_writer_ffmpeg::supported_channel_counts() const {
    if (existing_) {
        return {format_.channels};
    }
    return codec_.channel_counts;
}

// Returns true for a readable clip and also when there is nothing to read, with existing_ telling
// the two apart. With keep set, the packets are stored for begin() to write again; without it,
// only format and length are taken.
bool clip_writer_ffmpeg::scan(bool keep) {
    stored_.clear();
    existing_ = false;
    existing_length_ = 0;
    last_end_ = 0;

    {
        std::FILE *probe = common::open_c_file(path_, "rb");
        if (!probe) {
            return true;
        }
        const bool empty = std::fseek(probe, 0, SEEK_END) == 0 && std::ftell(probe) == 0;
        std::fclose(probe);
        if (empty) {
            return true;
        }
    }

    clip_input input;
    if (!input.open(path_, codec_.demuxer_names)) {
        return false;
    }
    const int index = av_find_best_stream(input.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        return false;
    }
    const AVStream *stream = input.format->streams[index];
    // Filled in a copy, so a clip that is turned down leaves format_ unchanged.
    clip_record_format found = format_;
    if (!codec_.check_parameters(stream->codecpar, found)) {
        return false;
    }
    format_ = found;
    if (format_.sample_rate == 0) {
        return false;
    }
    // One tick per sample: at 8000 Hz, a packet at 20 in a 1/1000 time base lands at 160. The rate
    // was checked first because it is the denominator here.
    const AVRational samples{1, static_cast<int>(format_.sample_rate)};

    AVPacket *packet = av_packet_alloc();
    if (!packet) {
        return false;
    }
    int r = 0;
    while ((r = av_read_frame(input.format, packet)) >= 0) {
        if (packet->stream_index == index) {
            // A packet without a timestamp is placed right after the audio seen so far.
            const s64 pts =
                packet->pts == AV_NOPTS_VALUE ? last_end_ : av_rescale_q(packet->pts, stream->time_base, samples);
            const s64 duration = av_rescale_q(packet->duration, stream->time_base, samples);
            const u32 rate = codec_.packet_bit_rate(packet);
            if (rate != 0) {
                format_.bit_rate = rate;
            }
            last_end_ = std::max(last_end_, pts + duration);
            if (keep) {
                stored_.push_back({std::vector<u8>(packet->data, packet->data + packet->size), pts, duration});
            }
        }
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    // Only the end of the file is a good finish. After a read error the packets are dropped, since
    // writing back part of them would shorten the clip.
    if (r != AVERROR_EOF) {
        stored_.clear();
        return false;
    }
    existing_ = true;
    existing_length_ = static_cast<u64>(std::max<s64>(0, last_end_));
    return true;
}

// Frees what begin() set up but neither flushes nor touches the temporary file. output_io_ points
// at temp_file_, so this runs before finish_temp_output() or discard_temp_output() closes it.
// stream_ belongs to output_ and is only cleared.
void clip_writer_ffmpeg::release() {
    stored_.clear();
    stored_.shrink_to_fit();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
    avcodec_free_context(&encoder_);
    if (output_) {
        output_->pb = nullptr;
        avformat_free_context(output_);
        output_ = nullptr;
    }
    ffmpeg_io::free_stream_io(output_io_);
    stream_ = nullptr;
}

bool clip_writer_ffmpeg::open_temp_output() {
    // Beside the clip, so that the rename stays on one file system.
    std::string name = path_.string() + ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        return false;
    }
    // mkstemp creates a file only its owner can use, and the rename carries that mode along. The
    // old clip's mode is therefore copied, or 0644 set for a new clip.
    struct stat old {};
    ::fchmod(fd, ::stat(path_.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644);
    temp_file_ = ::fdopen(fd, "w+b");
    if (!temp_file_) {
        ::close(fd);
        ::unlink(name.c_str());
        return false;
    }
    temp_path_ = name;
    u8 *buffer = static_cast<u8 *>(av_malloc(ffmpeg_io::io_buffer_size));
    if (buffer) {
        output_io_ =
            avio_alloc_context(buffer, ffmpeg_io::io_buffer_size, 1, temp_file_, nullptr, write_file, seek_file);
        if (!output_io_) {
            // On success the context owns the buffer; on failure it is still ours to free. The
            // open temporary file is left to the caller, which calls discard_temp_output().
            av_free(buffer);
        }
    }
    return output_io_ != nullptr;
}

void clip_writer_ffmpeg::discard_temp_output() {
    if (temp_file_) {
        std::fclose(temp_file_);
        temp_file_ = nullptr;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

bool clip_writer_ffmpeg::finish_temp_output() {
    if (!temp_file_) {
        return false;
    }
    // The data is forced to disk before the rename, so the clip's name does not come to stand for
    // content that was not yet stored.
    bool ok = std::fflush(temp_file_) == 0 && ::fsync(::fileno(temp_file_)) == 0;
    // fclose stands first in the condition so that the file is closed even when the flush failed.
    ok = std::fclose(temp_file_) == 0 && ok;
    temp_file_ = nullptr;
    if (ok && std::rename(temp_path_.c_str(), path_.c_str()) == 0) {
        temp_path_.clear();
        return true;
    }
    discard_temp_output();
    return false;
}

bool clip_writer_ffmpeg::begin() {
    if (output_) {
        return false;
    }
    const bool had_content = existing_;
    const u64 had_length = existing_length_;
    const u32 chosen_bit_rate = format_.bit_rate;
    // The format offered to the caller came from the previous scan. If a clip has appeared,
    // vanished or changed length since then, that choice may no longer fit it.
    if (!scan(true) || existing_ != had_content || existing_length_ != had_length) {
        stored_.clear();
        return false;
    }
    // The scan replaced the bit rate with that of the old packets; the new audio uses the one
    // chosen before.
    format_.bit_rate = chosen_bit_rate;

    const AVCodec *encoder = avcodec_find_encoder_by_name(codec_.encoder_name);
    if (!encoder || avformat_alloc_output_context2(&output_, nullptr, codec_.container_name, path_.c_str()) < 0 ||
        !output_) {
        LOG_ERROR(driver_audio, "Unable to set up {} recording into {}", codec_.encoder_name, path_.string());
        output_ = nullptr;
        stored_.clear();
        return false;
    }
    encoder_ = avcodec_alloc_context3(encoder);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    stream_ = avformat_new_stream(output_, nullptr);
    if (!encoder_ || !frame_ || !packet_ || !stream_) {
        release();
        return false;
    }

    const void *formats = nullptr;
    int format_count = 0;
    if (codec_supported_config(encoder, codec_config::sample_format, &formats, &format_count) < 0 || !formats ||
        format_count == 0) {
        release();
        return false;
    }
    const AVSampleFormat sample_format = static_cast<const AVSampleFormat *>(formats)[0];
    // encode_pending() fills just these two layouts: interleaved 16-bit and planar float.
    if (sample_format != AV_SAMPLE_FMT_S16 && sample_format != AV_SAMPLE_FMT_FLTP) {
        release();
        return false;
    }

    encoder_->sample_fmt = sample_format;
    encoder_->sample_rate = static_cast<int>(format_.sample_rate);
    encoder_->bit_rate = format_.bit_rate;
    encoder_->time_base = AVRational{1, static_cast<int>(format_.sample_rate)};
    av_channel_layout_default(&encoder_->ch_layout, static_cast<int>(format_.channels));
    if (encoder->id == AV_CODEC_ID_AAC) {
        encoder_->profile = aac_low_profile;
    }
    // Such containers keep the codec's setup data in their header, so the flag must be set before
    // the encoder is opened. The stream parameters are copied after that, once the data exists.
    if (output_->oformat->flags & AVFMT_GLOBALHEADER) {
        encoder_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    }
    if (avcodec_open2(encoder_, encoder, nullptr) < 0 ||
        avcodec_parameters_from_context(stream_->codecpar, encoder_) < 0) {
        LOG_ERROR(driver_audio, "Unable to open the {} encoder at {} Hz, {} channels, {} bps", codec_.encoder_name,
                  format_.sample_rate, format_.channels, format_.bit_rate);
        release();
        return false;
    }
    stream_->time_base = encoder_->time_base;

    if (!open_temp_output()) {
        LOG_ERROR(driver_audio, "Unable to write the {} header of {}", codec_.container_name, path_.string());
        release();
        discard_temp_output();
        return false;
    }
    output_->pb = output_io_;
    if (avformat_write_header(output_, nullptr) < 0) {
        LOG_ERROR(driver_audio, "Unable to write the {} header of {}", codec_.container_name, path_.string());
        release();
        discard_temp_output();
        return false;
    }

    const bool had_packets = !stored_.empty();
    std::vector<stored_packet> old = std::move(stored_);
    stored_.clear();
    // The old audio goes through the muxer as it was, without a second lossy encode. Decode and
    // presentation times are equal, as these packets are not reordered.
    for (stored_packet &p : old) {
        av_packet_unref(packet_);
        if (av_new_packet(packet_, static_cast<int>(p.data.size())) < 0) {
            release();
            discard_temp_output();
            return false;
        }
        std::memcpy(packet_->data, p.data.data(), p.data.size());
        packet_->pts = packet_->dts = p.pts;
        packet_->duration = p.duration;
        packet_->flags |= AV_PKT_FLAG_KEY;
        if (!write_packet(packet_)) {
            release();
            discard_temp_output();
            return false;
        }
    }
    // The encoder stamps its first packet initial_padding samples before the first frame's time.
    // With last_end_ at 48000 and a padding of 1024, the first frame is given 49024 and its packet
    // lands at 48000, not on top of the old audio.
    next_frame_time_ = had_packets ? last_end_ + encoder_->initial_padding : 0;
    pending_.clear();
    pending_at_ = 0;
    failed_ = false;
    return true;
}

// Expects times in samples, so last_end_ is updated before the packet is rescaled in place. The
// rescale is needed because avformat_write_header may change the stream's time base. The muxer
// takes over the packet's data and leaves packet_ blank for the next use.
bool clip_writer_ffmpeg::write_packet(AVPacket *packet) {
    last_end_ = std::max(last_end_, packet->pts + packet->duration);
    packet->stream_index = stream_->index;
    av_packet_rescale_ts(packet, AVRational{1, static_cast<int>(format_.sample_rate)}, stream_->time_base);
    return av_interleaved_write_frame(output_, packet) >= 0;
}

// EAGAIN means the encoder wants another frame, and EOF that it has been flushed; both are normal
// ends of the loop.
bool clip_writer_ffmpeg::drain() {
    while (true) {
        const int r = avcodec_receive_packet(encoder_, packet_);
        if (r < 0) {
            return r == AVERROR(EAGAIN) || r == AVERROR_EOF;
        }
        if (!write_packet(packet_)) {
            av_packet_unref(packet_);
            return false;
        }
    }
}

// Encodes one frame from the front of pending_ and advances pending_at_; write() or end() removes
// the used samples later.
bool clip_writer_ffmpeg::encode_pending(u64 frames) {
    const u64 channels = format_.channels;
    frames = std::min<u64>(frames, (pending_.size() - pending_at_) / channels);
    // An encoder that takes no short frame gets the last one padded with
    // silence.
    u64 frame_frames = frames;
    // With a frame_size of 160 and 100 left, such an encoder gets 160 samples per channel, the
    // last 60 of them zero.
    if (encoder_->frame_size > 0 && frames < static_cast<u64>(encoder_->frame_size) &&
        !(encoder_->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME | AV_CODEC_CAP_VARIABLE_FRAME_SIZE))) {
        frame_frames = static_cast<u64>(encoder_->frame_size);
    }
    frame_->nb_samples = static_cast<int>(frame_frames);
    frame_->format = encoder_->sample_fmt;
    frame_->sample_rate = encoder_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &encoder_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
        av_frame_unref(frame_);
        return false;
    }
    const s16 *from = pending_.data() + pending_at_;
    if (encoder_->sample_fmt == AV_SAMPLE_FMT_S16) {
        auto *to = reinterpret_cast<s16 *>(frame_->data[0]);
        std::memcpy(to, from, frames * channels * sizeof(s16));
        std::fill(to + frames * channels, to + frame_frames * channels, s16{0});
    } else {
        for (u64 c = 0; c < channels; c++) {
            auto *plane = reinterpret_cast<float *>(frame_->extended_data[c]);
            for (u64 i = 0; i < frames; i++) {
                // Scales to the range from -1.0 up to just under 1.0: -32768 becomes -1.0 and
                // 16384 becomes 0.5.
                plane[i] = static_cast<float>(from[i * channels + c]) / 32768.0f;
            }
            std::fill(plane + frames, plane + frame_frames, 0.0f);
        }
    }
    pending_at_ += frames * channels;
    frame_->pts = next_frame_time_;
    // Padding counts as time too, so the timestamps keep matching what the encoder received.
    next_frame_time_ += static_cast<s64>(frame_frames);
    const int sent = avcodec_send_frame(encoder_, frame_);
    av_frame_unref(frame_);
    return sent >= 0 && drain();
}

bool clip_writer_ffmpeg::write(const s16 *samples, u64 frames) {
    if (!output_ || failed_) {
        return false;
    }
    const u64 channels = format_.channels;
    if (frames > 0 && !samples) {
        return false;
    }
    // Keeps frames * channels below 2^63, so the multiplication and the pointer arithmetic after
    // it cannot wrap.
    if (frames > (std::numeric_limits<u64>::max() / 2) / channels) {
        failed_ = true;
        return false;
    }
    pending_.insert(pending_.end(), samples, samples + frames * channels);
    frames_written_ += frames;
    const u64 frame_size = encoder_->frame_size > 0 ? static_cast<u64>(encoder_->frame_size) : 1024;
    bool ok = true;
    // Only whole frames are encoded. With 1024 per frame, 2500 new frames give two encodes, and
    // 452 wait for the next call or for end().
    while (ok && pending_.size() - pending_at_ >= frame_size * channels) {
        ok = encode_pending(frame_size);
    }
    // Erased once after the loop, so the remainder is moved a single time however many frames were
    // encoded.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
    pending_at_ = 0;
    if (!ok) {
        failed_ = true;
        return false;
    }
    // Pushes the muxed bytes through write_file() now, so a write error is reported by this call
    // and not first by end().
    avio_flush(output_->pb);
    if (output_->pb->error < 0) {
        failed_ = true;
        return false;
    }
    return true;
}

bool clip_writer_ffmpeg::end() {
    if (!output_) {
        return false;
    }
    bool ok = !failed_;
    if (ok && pending_.size() > pending_at_) {
        ok = encode_pending((pending_.size() - pending_at_) / format_.channels);
    }
    if (ok) {
        // A null frame puts the encoder into flush mode, and drain() then collects the packets it
        // was holding back.
        ok = avcodec_send_frame(encoder_, nullptr) >= 0 && drain();
    }
    // Written after a failure as well, since it also lets the muxer finish. An open output_ means
    // the header was written, because begin() releases it on failure.
    const bool trailer = av_write_trailer(output_) >= 0;
    if (output_->pb) {
        avio_flush(output_->pb);
        ok = ok && output_->pb->error >= 0;
    }
    release();
    frames_written_ = 0;
    pending_.clear();
    pending_at_ = 0;
    failed_ = false;
    // The clip is replaced only by a recording that ended cleanly; any fault
    // leaves the old one as it was.
    bool committed = false;
    if (ok && trailer) {
        committed = finish_temp_output();
    } else {
        discard_temp_output();
    }
    // Reloads the state from the file now in place, so that a later begin() compares against it
    // and can append.
    const bool scanned = scan(false);
    return ok && trailer && committed && scanned;
}

// The scan comes first so that the supported formats already reflect an existing clip. A file that
// cannot be read as this codec gives null.
std::unique_ptr<clip_writer> new_clip_writer_amr(const host_path &path) {
    auto writer = std::make_unique<clip_writer_ffmpeg>(path, clip_codec_amr());
    if (!writer->scan(false)) {
        return nullptr;
    }
    return writer;
}

std::unique_ptr<clip_writer> new_clip_writer_aac_mp4(const host_path &path) {
    auto writer = std::make_unique<clip_writer_ffmpeg>(path, clip_codec_aac_mp4());
    if (!writer->scan(false)) {
        return nullptr;
    }
    return writer;
}

} // namespace tavrin::drivers
