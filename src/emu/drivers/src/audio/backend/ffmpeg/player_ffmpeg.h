#pragma once

#include "swr_append.h"

#include <drivers/audio/player.h>

#include <common/buffer.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <memory>

namespace tavrin::drivers {

// Symbian four-character codes of the destination encodings.
enum player_ffmpeg_encoding : u32 {
    player_encoding_pcm16 = 0x36315020,
    player_encoding_pcm8 = 0x38502020,
    player_encoding_ima_adpcm = 0x44414D49,
    player_encoding_ulaw = 0x57414C75,
};

// The general clip player: demuxes and decodes with FFmpeg into 16-bit
// interleaved PCM for the shared player. Every byte reaches FFmpeg through
// a read callback of ours: no protocol, no nested open, audio demuxers only.
class player_ffmpeg : public player_shared {
    AVCodecContext *codec_ = nullptr;
    AVFormatContext *input_ = nullptr;
    AVPacket *packet_ = nullptr;
    // One frame for every decode: a frame per packet cost an allocation each.
    AVFrame *frame_ = nullptr;
    const AVCodec *encoder_ = nullptr;
    AVIOContext *io_ = nullptr;
    // The file of open_url, read by us; the custom stream otherwise.
    std::unique_ptr<common::ro_std_file_stream> file_;
    common::ro_stream *source_ = nullptr;
    s64 duration_us_ = 0;
    int stream_index_ = -1;

    // To the play format; rebuilt when that changes at a play.
    pcm_converter converter_;
    // A packet the decoder answered EAGAIN to, sent again after draining.
    bool packet_waiting_ = false;
    // The demuxer ran dry and the decoder was sent its end.
    bool draining_ = false;
    // Everything is out: the next refill ends the stream.
    bool source_done_ = false;

    void deinit();
    bool open_source();
    bool open_ffmpeg_stream();
    // Takes every frame the decoder has; false once it reports its end.
    bool receive_frames(std::vector<u8> &out);

protected:
    bool is_ready_to_play() override { return input_ != nullptr; }
    bool make_backend_source() override;
    bool reset_request() override;
    void get_more_data() override;
    bool set_position_for_custom_format(u64 us) override;

public:
    explicit player_ffmpeg(audio_driver *driver);
    ~player_ffmpeg() override;

    bool record() override;
    bool crop() override;
    bool open_url(const std::string &path) override;
    bool open_custom(common::rw_stream *stream) override;
    u64 duration() override { return duration_us_ > 0 ? static_cast<u64>(duration_us_) : 0; }
    bool set_dest_freq(u32 freq) override;
    bool set_dest_channel_count(u32 count) override;
    bool set_dest_encoding(u32 encoding) override;
    player_type get_player_type() const override { return player_type_ffmpeg; }
};

// What an encoder lists; FFmpeg 5.1 has no avcodec_get_supported_config.
// Empty lists when the encoder gives none.
bool encoder_supported_rates(const AVCodec *codec, std::vector<int> &rates);
bool encoder_supported_layouts(const AVCodec *codec, std::vector<AVChannelLayout> &layouts);

} // namespace tavrin::drivers
