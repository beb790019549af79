#pragma once

#include <common/path.h>
#include <common/types.h>
#include <common/vecx.h>

#include <functional>
#include <memory>

namespace tavrin::common {
class ro_stream;
}

namespace tavrin::drivers {

class audio_driver;

// The most pixels a picture may have: more than any phone's clip holds, and
// a bound on what a crafted one costs (64 MiB of RGBA a picture). Larger
// pictures are refused where they are decoded and where they are published.
inline constexpr u64 max_video_picture_pixels = 4096 * 4096;

// Called once when playback ends by itself: 0 at the natural end or at the
// end of the requested range, -1 on a read or decode error. A playback ended
// by stop calls nothing.
using video_done_callback = std::function<void(void *userdata, s32 code)>;
// Every picture as 32-bit RGBA (R, G, B, A bytes), rows of width x 4 bytes
// from the top; the buffer is reused for the next picture, so the callback
// copies what it keeps. The size is that picture's: it may change midway.
using video_frame_callback = std::function<void(void *userdata, const u8 *pixels, u64 size, vec2 picture_size)>;

// A host video player: demuxes and decodes on a thread of its own, hands
// pictures to the frame callback and plays the sound through the audio
// driver. Both callbacks run on that thread: stop joins it, so a caller of
// stop must not hold a lock either callback takes.
class video_player {
public:
    video_done_callback done_callback;
    void *done_userdata = nullptr;
    video_frame_callback frame_callback;
    void *frame_userdata = nullptr;

    video_player() = default;
    virtual ~video_player() = default;

    video_player(const video_player &) = delete;
    video_player &operator=(const video_player &) = delete;

    virtual bool open_file(const host_path &path) = 0;
    // Reads the clip through the stream, which must outlive the player's
    // use of it (until close or destruction); it must seek.
    virtual bool open_custom_io(common::ro_stream &stream) = 0;
    virtual void close() = 0;
    // range: start and end in microseconds (end 0xFFFFFFFFFFFFFFFF for
    // none); without one, from the current position to the end.
    virtual void play(const u64 *range) = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Between play and the end of that playback (by itself or by stop).
    virtual bool is_playing() const = 0;
    virtual u32 max_volume() const = 0;
    virtual u32 volume() const = 0;
    virtual bool set_volume(u32 volume) = 0;
    virtual u64 duration() const = 0;
    virtual u64 position() const = 0;
    virtual void set_position(u64 us) = 0;
    // The size of the last picture handed out, else the decoder's; {0, 0}
    // without video.
    virtual vec2 get_video_size() const = 0;
    virtual void set_fps(float fps) = 0;
    virtual float get_fps() const = 0;
    virtual u32 audio_bitrate() const { return 0; }
    virtual u32 video_bitrate() const { return 0; }
};

// The FFmpeg player, the only one there is.
std::unique_ptr<video_player> new_best_video_player(audio_driver *driver);

} // namespace tavrin::drivers
