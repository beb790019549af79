#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace tavrin::drivers {

enum class codec_config {
    sample_format,
    sample_rate,
    channel_layout,
};

// What an encoder lists of one kind, the way avcodec_get_supported_config of
// newer FFmpeg answers: *values points at the list (AVSampleFormat, int or
// AVChannelLayout elements) and *count holds its length, or *values is null
// when the encoder accepts anything. Debian's FFmpeg 5.1 lacks that call, so
// the lists come from the AVCodec fields there. 0, or a negative AVERROR.
inline int codec_supported_config(const AVCodec *codec, codec_config kind, const void **values, int *count) {
    if (!codec || !values || !count) {
        return AVERROR(EINVAL);
    }
    *values = nullptr;
    *count = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const AVCodecConfig config = kind == codec_config::sample_format ? AV_CODEC_CONFIG_SAMPLE_FORMAT
                                 : kind == codec_config::sample_rate ? AV_CODEC_CONFIG_SAMPLE_RATE
                                                                     : AV_CODEC_CONFIG_CHANNEL_LAYOUT;
    return avcodec_get_supported_config(nullptr, codec, config, 0, values, count);
#else
    int n = 0;
    switch (kind) {
    case codec_config::sample_format:
        if (codec->sample_fmts) {
            while (codec->sample_fmts[n] != AV_SAMPLE_FMT_NONE) {
                n++;
            }
            *values = codec->sample_fmts;
        }
        break;
    case codec_config::sample_rate:
        if (codec->supported_samplerates) {
            while (codec->supported_samplerates[n] != 0) {
                n++;
            }
            *values = codec->supported_samplerates;
        }
        break;
    case codec_config::channel_layout:
        if (codec->ch_layouts) {
            while (codec->ch_layouts[n].nb_channels != 0) {
                n++;
            }
            *values = codec->ch_layouts;
        }
        break;
    default:
        return AVERROR(EINVAL);
    }
    *count = n;
    if (n == 0) {
        *values = nullptr;
    }
    return 0;
#endif
}

} // namespace tavrin::drivers
