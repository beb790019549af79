#pragma once

#include <common/log.h>
#include <common/types.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

#include <cstddef>
#include <vector>

namespace tavrin::drivers {

// Appends what the converter makes of one decoded frame (with no frame: of
// what it still holds) to out, as interleaved 16-bit samples of `channels`
// channels. Answers false when the converter fails; out is then as it was.
inline bool append_converted(SwrContext *converter, const AVFrame *frame, int channels, std::vector<u8> &out) {
    const int in_count = frame ? frame->nb_samples : 0;
    const int capacity = swr_get_out_samples(converter, in_count);
    if (capacity < 0) {
        return false;
    }
    if (!frame && capacity == 0) {
        return true;
    }
    const std::size_t at = out.size();
    const std::size_t frame_bytes = static_cast<std::size_t>(channels) * 2;
    out.resize(at + static_cast<std::size_t>(capacity) * frame_bytes);
    u8 *dest = out.data() + at;
    const int got = swr_convert(converter, &dest, capacity,
                                frame ? const_cast<const u8 **>(frame->extended_data) : nullptr, in_count);
    if (got < 0) {
        if (frame) {
            LOG_ERROR(driver_audio, "Error resample audio data!");
        }
        out.resize(at);
        return false;
    }
    out.resize(at + static_cast<std::size_t>(got) * frame_bytes);
    return true;
}

enum class pcm_conversion {
    // The frame's samples (or the first of them, a converter keeps some back)
    // were appended.
    appended,
    // No converter could be made for the frame: it is dropped (logged).
    dropped,
    // The converter failed on the frame (logged).
    failed,
};

// Decoded frames to interleaved 16-bit samples at one rate and channel count,
// for the players and the decoding DSP stream: a frame that already is that
// is copied as it stands, the rest goes through one converter, made again
// only when the frames' format or the output changes. One thread at a time.
class pcm_converter {
    SwrContext *swr_ = nullptr;
    AVChannelLayout in_layout_{};
    int in_format_ = -1;
    int in_rate_ = 0;
    u32 out_rate_ = 0;
    u32 out_channels_ = 0;

public:
    pcm_converter() = default;
    pcm_converter(const pcm_converter &) = delete;
    pcm_converter &operator=(const pcm_converter &) = delete;
    ~pcm_converter() { reset(); }

    pcm_conversion convert(const AVFrame *frame, u32 rate, u32 channels, std::vector<u8> &out) {
        if (!swr_ && frame->format == AV_SAMPLE_FMT_S16 && frame->ch_layout.nb_channels == static_cast<int>(channels) &&
            frame->sample_rate == static_cast<int>(rate)) {
            const std::size_t bytes = static_cast<std::size_t>(frame->nb_samples) * channels * 2;
            out.insert(out.end(), frame->data[0], frame->data[0] + bytes);
            return pcm_conversion::appended;
        }
        if (!swr_ || in_format_ != frame->format || in_rate_ != frame->sample_rate ||
            av_channel_layout_compare(&in_layout_, &frame->ch_layout) != 0 || out_rate_ != rate ||
            out_channels_ != channels) {
            // What the old converter holds comes first.
            flush(out);
            reset();
            AVChannelLayout out_layout{};
            av_channel_layout_default(&out_layout, static_cast<int>(channels));
            const int made = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, static_cast<int>(rate),
                                                 const_cast<AVChannelLayout *>(&frame->ch_layout),
                                                 static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                                 nullptr);
            av_channel_layout_uninit(&out_layout);
            if (made < 0 || swr_init(swr_) < 0) {
                LOG_ERROR(driver_audio, "Error initializing SWR context");
                reset();
                return pcm_conversion::dropped;
            }
            av_channel_layout_copy(&in_layout_, &frame->ch_layout);
            in_format_ = frame->format;
            in_rate_ = frame->sample_rate;
            out_rate_ = rate;
            out_channels_ = channels;
        }
        return append_converted(swr_, frame, static_cast<int>(channels), out) ? pcm_conversion::appended
                                                                               : pcm_conversion::failed;
    }

    // Appends what the converter still holds back.
    void flush(std::vector<u8> &out) {
        if (swr_) {
            append_converted(swr_, nullptr, static_cast<int>(out_channels_), out);
        }
    }

    // Forgets the converter and what it holds (a seek, a new source).
    void reset() {
        swr_free(&swr_);
        av_channel_layout_uninit(&in_layout_);
        in_format_ = -1;
        in_rate_ = 0;
        out_rate_ = 0;
        out_channels_ = 0;
    }
};

} // namespace tavrin::drivers
