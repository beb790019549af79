#pragma once

#include <drivers/audio/clip_writer.h>

#include <common/types.h>

#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace tavrin::drivers {

// One compressed clip format: its encoder, its muxer and what the guest may
// choose.
struct clip_codec {
    u32 four_cc;
    const char *encoder_name;
    const char *container_name;
    // Demuxers that may read an existing clip back.
    const char *demuxer_names;
    clip_record_format default_format;
    std::vector<u32> sample_rates;
    std::vector<u32> channel_counts;
    std::vector<u32> bit_rates;
    // Accepts the audio stream of an existing clip; may fill the format.
    bool (*check_parameters)(const AVCodecParameters *parameters, clip_record_format &format);
    // The bit rate one existing packet implies, 0 for unknown.
    u32 (*packet_bit_rate)(const AVPacket *packet);
};

const clip_codec &clip_codec_amr();
const clip_codec &clip_codec_aac_mp4();

// Encodes 16-bit PCM with an FFmpeg encoder into a container. An existing
// clip is read back and its packets written again before the new audio; the
// whole clip goes to a file beside it, which replaces the old one only when
// the recording ended without a fault.
class clip_writer_ffmpeg : public clip_writer {
public:
    struct stored_packet {
        std::vector<u8> data;
        s64 pts = 0;
        s64 duration = 0;
    };

private:
    const clip_codec &codec_;
    std::vector<stored_packet> stored_;
    AVFormatContext *output_ = nullptr;
    AVStream *stream_ = nullptr;
    AVCodecContext *encoder_ = nullptr;
    AVFrame *frame_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVIOContext *output_io_ = nullptr;
    std::FILE *temp_file_ = nullptr;
    std::string temp_path_;
    std::vector<s16> pending_;
    // Samples at the front of pending_ already encoded.
    std::size_t pending_at_ = 0;
    s64 next_frame_time_ = 0;
    s64 last_end_ = 0;
    // A write or an encode failed since begin: the clip is not replaced.
    bool failed_ = false;

    bool open_temp_output();
    void discard_temp_output();
    bool finish_temp_output();

public:
    clip_writer_ffmpeg(const host_path &path, const clip_codec &codec);
    ~clip_writer_ffmpeg() override;

    bool scan(bool keep);
    void release();
    bool write_packet(AVPacket *packet);
    bool encode_pending(u64 frames);
    bool drain();

    u32 codec_four_cc() const override { return codec_.four_cc; }
    std::vector<u32> supported_sample_rates() const override;
    std::vector<u32> supported_channel_counts() const override;
    std::vector<u32> supported_bit_rates() const override { return codec_.bit_rates; }
    bool begin() override;
    bool write(const s16 *samples, u64 frames) override;
    bool end() override;

    bool is_open() const { return output_ != nullptr; }
};

} // namespace tavrin::drivers
