#pragma once

#include "../dsp_shared/dsp_shared.h"
#include "swr_append.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

namespace tavrin::drivers {

// An output stream that also takes AMR and MP3 blocks in any chunking, and
// decodes them on the audio thread into the shared ring.
class dsp_output_stream_ffmpeg : public dsp_output_stream_shared {
public:
    // Below this many queued bytes the demuxer could run into the end of the
    // data mid-frame; it is then only fed when the ring is starving.
    static constexpr std::size_t comfortable_bytes = 4096;

private:
    AVCodecContext *codec_ = nullptr;
    AVFormatContext *input_ = nullptr;
    AVIOContext *io_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *frame_ = nullptr;
    pcm_converter converter_;
    int stream_index_ = -1;
    int open_state_ = 0;
    // A packet the decoder answered EAGAIN to, sent again after draining.
    bool packet_waiting_ = false;
    // The input ran dry after the last write; cleared by the next write.
    std::atomic<bool> input_dry_{false};

    // Guards every FFmpeg object; the audio thread only tries it.
    std::mutex decoder_mutex_;

    std::mutex queue_mutex_;
    std::vector<u8> queue_;
    std::size_t queue_head_ = 0;
    // Zero chunks waiting for the audio thread to write them, in samples.
    std::atomic<u64> pending_silence_{0};

    static int read_packet(void *opaque, u8 *buffer, int size);
    void close_input();
    bool receive_frames(std::vector<u8> &out);
    bool starving() const;
    // Audio thread: takes up to `most` samples off the pending silence.
    u64 claim_silence(u64 most);

protected:
    bool queue_data_decode(const u8 *data, u64 size) override;
    bool decode_data(std::vector<u8> &out) override;
    bool internal_decode_running_out() override;
    void before_decode() override;

public:
    explicit dsp_output_stream_ffmpeg(audio_driver *driver);
    ~dsp_output_stream_ffmpeg() override;

    using dsp_output_stream_shared::format;
    bool format(u32 code) override;
    void get_supported_formats(std::vector<u32> &out) override;
    bool stop() override;

    int read_queued_data(u8 *buffer, int size);
    std::size_t queued_bytes();
    u64 pending_silence() const { return pending_silence_.load(); }
};

} // namespace tavrin::drivers
