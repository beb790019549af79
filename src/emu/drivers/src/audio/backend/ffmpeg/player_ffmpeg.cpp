/*
 * Opens a clip from a host file or a caller's stream, finds its audio stream and decodes it,
 * refill by refill, into 16-bit PCM for the shared player. Both open calls stop playback, take the
 * lock, clear the previous clip and go through open_source and make_backend_source to
 * open_ffmpeg_stream, which sets the destination format and the duration. After that get_more_data
 * moves packets from demuxer to decoder and receive_frames moves frames through the converter. The
 * waiting, draining and done flags carry the decoder's state between refills, and a seek clears
 * them. The destination setters depend on an encoder picked by set_dest_encoding.
 */
#include "player_ffmpeg.h"
#include "custom_io.h"
#include "swr_append.h"

#include <common/log.h>

extern "C" {
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::drivers {

namespace {

// Enough to tell any audio container apart; more only slows a hostile file.
constexpr s64 max_probe_bytes = 1 << 20;
// The demuxers a clip may use: nothing that names other files (playlists,
// concat scripts, image sequences) or reads from a device.
constexpr const char *audio_demuxers = "wav,w64,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,amr,amrnb,amrwb,ogg,flac,au,aiff,"
                                       "caf,asf,matroska,webm,ac3,eac3,wv,ape,tta,voc,mpc,mpc8,mp2";

AVCodecID encoder_for(u32 code) {
    switch (code) {
    case player_encoding_pcm16:
        return AV_CODEC_ID_PCM_S16LE;
    case player_encoding_pcm8:
        return AV_CODEC_ID_PCM_S8;
    case player_encoding_ima_adpcm:
        return AV_CODEC_ID_ADPCM_IMA_WAV;
    case player_encoding_ulaw:
        return AV_CODEC_ID_PCM_MULAW;
    default:
        return AV_CODEC_ID_NONE;
    }
}

} // namespace

// False means a null codec. An encoder without a list gives true and an empty vector, which the
// setters take as no restriction.
bool encoder_supported_rates(const AVCodec *codec, std::vector<int> &rates) {
    rates.clear();
    if (!codec) {
        return false;
    }
    for (const int *r = codec->supported_samplerates; r && *r != 0; r++) {
        rates.push_back(*r);
    }
    return true;
}

// The entries are plain struct copies, so the vector owns nothing and its layouts must not be
// uninitialised.
bool encoder_supported_layouts(const AVCodec *codec, std::vector<AVChannelLayout> &layouts) {
    layouts.clear();
    if (!codec) {
        return false;
    }
    for (const AVChannelLayout *l = codec->ch_layouts; l && l->nb_channels != 0; l++) {
        layouts.push_back(*l);
    }
    return true;
}

// A failed allocation is not reported here: without packet_ every open fails, and without frame_
// the first refill signals the end.
player_ffmpeg::player_ffmpeg(audio_driver *driver)
    : player_shared(driver)
    , packet_(av_packet_alloc())
    , frame_(av_frame_alloc()) {}

player_ffmpeg::~player_ffmpeg() {
    stop();
    // The stream first: its callback decodes with what follows.
    output_.reset();
    // This unreferences packet_ and frame_, so both are freed after it.
    deinit();
    av_packet_free(&packet_);
    av_frame_free(&frame_);
}

// The input is closed before the io_ context it reads through. source_ and file_ are kept, so a
// caller that wants another clip replaces them afterwards.
void player_ffmpeg::deinit() {
    avformat_close_input(&input_);
    ffmpeg_io::free_stream_io(io_);
    avcodec_free_context(&codec_);
    if (packet_) {
        av_packet_unref(packet_);
    }
    if (frame_) {
        av_frame_unref(frame_);
    }
    converter_.reset();
    duration_us_ = 0;
    stream_index_ = -1;
    packet_waiting_ = false;
    draining_ = false;
    source_done_ = false;
}

bool player_ffmpeg::open_source() {
    if (!source_) {
        return false;
    }
    // On a reopen the source stands wherever the last read left it, and probing has to begin at
    // the first byte.
    source_->seek(0, common::seek_where::beg);
    io_ = ffmpeg_io::make_stream_io(source_);
    // This return also ends the recursion: make_backend_source calls back here while io_ is null,
    // so it must be set before the call below.
    if (!io_) {
        return false;
    }
    return make_backend_source();
}

bool player_ffmpeg::open_url(const std::string &path) {
    if (!stop()) {
        return false;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    flags_ &= ~player_shared_flag_eos;
    // Runs before file_ is replaced, because the old io_ still refers to the old file.
    deinit();
    url_ = path;
    file_ = std::make_unique<common::ro_std_file_stream>(host_path(path));
    // An invalid file leaves source_ null, which makes this open and any later reopen fail.
    source_ = file_->valid() ? file_.get() : nullptr;
    return open_source();
}

bool player_ffmpeg::open_custom(common::rw_stream *stream) {
    if (!stop()) {
        return false;
    }
    const std::lock_guard<std::mutex> guard(lock_);
    flags_ &= ~player_shared_flag_eos;
    deinit();
    file_.reset();
    // Borrowed, not owned: the stream has to outlive its use here, including reopens by
    // reset_request.
    source_ = stream;
    return open_source();
}

// Reached from open_source with a fresh io_, or later with none, in which case it starts over from
// the kept source_.
bool player_ffmpeg::make_backend_source() {
    if (!io_ && source_) {
        // A reopen after a close: a new context over the same source.
        return open_source();
    }
    if (packet_ && io_) {
        const int opened = ffmpeg_io::open_guarded_input(&input_, io_, audio_demuxers, max_probe_bytes);
        if (opened < 0) {
            LOG_ERROR(driver_audio, "Error while opening AVFormat Input!");
        } else if (open_ffmpeg_stream()) {
            return true;
        }
    }
    // A failed open leaves no half-built state: input_ is null again, so is_ready_to_play answers
    // false, and with io_ gone the next attempt rebuilds everything from source_.
    avformat_close_input(&input_);
    ffmpeg_io::free_stream_io(io_);
    avcodec_free_context(&codec_);
    if (packet_) {
        av_packet_unref(packet_);
    }
    duration_us_ = 0;
    return false;
}

// On failure it returns with its objects still allocated; make_backend_source releases them.
bool player_ffmpeg::open_ffmpeg_stream() {
    if (avformat_find_stream_info(input_, nullptr) < 0) {
        LOG_ERROR(driver_audio, "Error while finding stream info of input {}", url_);
        return false;
    }
    const int index = av_find_best_stream(input_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
        LOG_ERROR(driver_audio, "Unable to retrieve best audio stream!");
        return false;
    }
    AVStream *stream = input_->streams[index];
    const AVCodec *decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder) {
        LOG_ERROR(driver_audio, "Unable to get stream codec!");
        return false;
    }
    if (!codec_) {
        codec_ = avcodec_alloc_context3(decoder);
    }
    if (!codec_ || avcodec_parameters_to_context(codec_, stream->codecpar) < 0) {
        LOG_ERROR(driver_audio, "Fail to set stream parameters to codec!");
        return false;
    }
    // With this flag the decoder does not cut the samples marked for skipping but reports them as
    // side data. receive_frames does not read that, so they stay in the output.
    if (decoder->id == AV_CODEC_ID_MP3) {
        codec_->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    }
    if (avcodec_open2(codec_, decoder, nullptr) < 0) {
        LOG_ERROR(driver_audio, "Unable to open codec of stream url {}", url_);
        return false;
    }
    if (codec_->sample_rate > static_cast<int>(max_stream_sample_rate)) {
        LOG_ERROR(driver_audio, "The sample rate {} of {} is above what a host stream plays", codec_->sample_rate,
                  url_);
        return false;
    }
    stream_index_ = index;
    // More channels than a host stream holds are mixed down to stereo.
    dest_channels_ = static_cast<u32>(std::clamp<int>(codec_->ch_layout.nb_channels, 0, max_stream_channels));
    dest_freq_ = static_cast<u32>(std::max(codec_->sample_rate, 0));

    s64 d = stream->duration;
    const bool estimated = input_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    // The container's duration is not used as it stands when it is missing, estimated from the
    // bitrate, or belongs to an MP3 that starts after zero. The packets' durations are then added
    // up instead.
    if (d < 1 || (decoder->id == AV_CODEC_ID_MP3 && stream->start_time > 0) || estimated) {
        d = std::max<s64>(d, 0);
        // Counting reads the whole clip, so it needs a source that can be rewound afterwards.
        if (input_->pb && (input_->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
            s64 sum = 0;
            int r = 0;
            while ((r = av_read_frame(input_, packet_)) >= 0) {
                if (packet_->stream_index == index && packet_->duration > 0) {
                    // A packet whose duration would overflow the sum is left out of it.
                    sum = sum > std::numeric_limits<s64>::max() - packet_->duration ? sum : sum + packet_->duration;
                }
                av_packet_unref(packet_);
            }
            // Goes back to the start, since the count has used up the demuxer's data.
            if (!set_position_for_custom_format(0)) {
                return false;
            }
            // A count cut short by a read error is discarded, and the container's figure, or 0,
            // stands.
            if (sum > 0 && r == AVERROR_EOF) {
                d = sum;
            }
        }
    }
    // Rounded up to whole microseconds: 1000 ticks of 1/44100 s are 22675.7 and become 22676.
    duration_us_ = av_rescale_q_rnd(d, stream->time_base, AVRational{1, 1000000},
                                    static_cast<AVRounding>(AV_ROUND_UP | AV_ROUND_PASS_MINMAX));
    return true;
}

bool player_ffmpeg::reset_request() {
    if (!input_ && !make_backend_source()) {
        return false;
    }
    // Also done after a fresh open, so both paths leave the decoder flags and the converter in the
    // same state.
    return set_position_for_custom_format(0);
}

bool player_ffmpeg::set_position_for_custom_format(u64 us) {
    if (!input_) {
        LOG_WARN(driver_audio, "No current format context is active! Set position will do nothing");
        return true;
    }
    avformat_flush(input_);
    // Clamped first, as a larger u64 would turn negative in the cast.
    const s64 target = static_cast<s64>(std::min<u64>(us, static_cast<u64>(std::numeric_limits<s64>::max())));
    // Stream -1 makes the timestamps microseconds, so the target needs no rescaling. The open
    // range on both sides lets the demuxer land before or after the target.
    if (avformat_seek_file(input_, -1, std::numeric_limits<s64>::min(), target, std::numeric_limits<s64>::max(), 0) <
        0) {
        LOG_ERROR(driver_audio, "Error seeking the stream!");
        return false;
    }
    if (codec_) {
        // Besides dropping old frames, this lets a decoder that was sent its end accept packets
        // again, which a repeat needs.
        avcodec_flush_buffers(codec_);
    }
    // Samples held in the converter belong to the old place.
    converter_.reset();
    av_packet_unref(packet_);
    packet_waiting_ = false;
    draining_ = false;
    source_done_ = false;
    return true;
}

// False also stands for a failed conversion, and get_more_data ends the clip on either. A decoding
// error answers true, so a damaged packet costs its own frames and the clip goes on.
bool player_ffmpeg::receive_frames(std::vector<u8> &out) {
    while (true) {
        const int r = avcodec_receive_frame(codec_, frame_);
        if (r == AVERROR(EAGAIN)) {
            return true;
        }
        if (r == AVERROR_EOF) {
            return false;
        }
        if (r < 0) {
            LOG_ERROR(driver_audio, "Error while decoding a frame err={}!", r);
            return true;
        }
        const pcm_conversion converted = converter_.convert(frame_, play_freq_, play_channels_, out);
        av_frame_unref(frame_);
        if (converted == pcm_conversion::failed) {
            return false;
        }
    }
}

void player_ffmpeg::get_more_data() {
    // source_done_ is set by the refill that delivered the last samples, and the end is signalled
    // here, one call later. If the final refill yields 1152 stereo frames, those 4608 bytes are
    // returned without the flag, and the next call raises it.
    if (!input_ || !codec_ || !packet_ || !frame_ || play_channels_ == 0 || source_done_) {
        flags_ |= player_shared_flag_eos;
        return;
    }
    // Decoded straight into the shared buffer, which keeps its capacity from
    // refill to refill. Its content has been read when this is called; after
    // a repeat the trailing silence's place is kept.
    const std::size_t at = append_ ? decoded_.size() : 0;
    decoded_.resize(at);
    read_offset_ = at;
    // A few packets at most per call: a packet may yield no frame yet.
    for (int tries = 0; tries < 16 && decoded_.size() == at; tries++) {
        if (!draining_) {
            if (!packet_waiting_) {
                av_packet_unref(packet_);
                if (av_read_frame(input_, packet_) < 0) {
                    // A null packet tells the decoder that no more input follows, so it releases
                    // the frames it held back.
                    avcodec_send_packet(codec_, nullptr);
                    draining_ = true;
                } else if (packet_->stream_index == stream_index_) {
                    packet_waiting_ = true;
                } else {
                    // Packets of other streams, such as cover art, use up one of the 16 tries too.
                    continue;
                }
            }
            if (packet_waiting_) {
                const int sent = avcodec_send_packet(codec_, packet_);
                // Refused for now: sent again once the frames are out.
                packet_waiting_ = sent == AVERROR(EAGAIN);
            }
        }
        // The decoder's end, a failed conversion, or a drained decoder
        // that gives nothing more: what the converter holds ends the clip.
        if (!receive_frames(decoded_) || draining_) {
            converter_.flush(decoded_);
            source_done_ = true;
            break;
        }
    }
    // Sixteen tries without a sample are not the end: the flag stays clear, append_ stays set, and
    // the next refill carries on from the same packet state.
    if (decoded_.size() == at) {
        if (source_done_) {
            flags_ |= player_shared_flag_eos;
        }
        return;
    }
    append_ = false;
}

bool player_ffmpeg::record() {
    LOG_ERROR(driver_audio, "Record audio operation unsupported in FFMPEG backend");
    return false;
}

bool player_ffmpeg::crop() {
    LOG_ERROR(driver_audio, "Crop audio operation unsupported in FFMPEG backend");
    return false;
}

// The encoder is looked up for its lists and not opened. Members change after the last check, so a
// refusal keeps the former settings.
bool player_ffmpeg::set_dest_encoding(u32 encoding) {
    const AVCodecID id = encoder_for(encoding);
    if (id == AV_CODEC_ID_NONE) {
        return false;
    }
    const AVCodec *encoder = avcodec_find_encoder(id);
    if (!encoder) {
        LOG_ERROR(driver_audio, "Unable to find new encoder for codec id {}", static_cast<int>(id));
        return false;
    }
    std::vector<int> rates;
    std::vector<AVChannelLayout> layouts;
    if (!encoder_supported_rates(encoder, rates) || !encoder_supported_layouts(encoder, layouts)) {
        return false;
    }
    // Rate and channel count fall back to the encoder's first entries, or to stereo at 44100, so
    // the other two setters have to be called after this one.
    dest_channels_ = layouts.empty() ? 2 : static_cast<u32>(layouts.front().nb_channels);
    dest_freq_ = rates.empty() ? 44100 : static_cast<u32>(rates.front());
    dest_encoding_ = encoding;
    encoder_ = encoder;
    return true;
}

bool player_ffmpeg::set_dest_freq(u32 freq) {
    if (!encoder_) {
        LOG_ERROR(driver_audio, "No encoder is initialized!");
        return false;
    }
    std::vector<int> rates;
    if (freq == 0 || freq > max_stream_sample_rate || !encoder_supported_rates(encoder_, rates)) {
        return false;
    }
    // The bound above keeps the cast to int in range. With a list of 8000 and 16000, 11025 is
    // refused; with an empty list it passes.
    if (!rates.empty() && std::find(rates.begin(), rates.end(), static_cast<int>(freq)) == rates.end()) {
        return false;
    }
    dest_freq_ = freq;
    return true;
}

bool player_ffmpeg::set_dest_channel_count(u32 count) {
    if (!encoder_) {
        LOG_ERROR(driver_audio, "No encoder is initialized!");
        return false;
    }
    std::vector<AVChannelLayout> layouts;
    // More than a host stream holds would not survive the stream's u8.
    if (count == 0 || count > max_stream_channels || !encoder_supported_layouts(encoder_, layouts)) {
        return false;
    }
    // Only the number of channels is compared, not which speakers a layout names.
    if (!layouts.empty() && std::none_of(layouts.begin(), layouts.end(), [count](const AVChannelLayout &l) {
            return static_cast<u32>(l.nb_channels) == count;
        })) {
        return false;
    }
    dest_channels_ = count;
    return true;
}

} // namespace tavrin::drivers
