#pragma once

#include <common/log.h>
#include <common/types.h>

extern "C" {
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

} // namespace tavrin::drivers
