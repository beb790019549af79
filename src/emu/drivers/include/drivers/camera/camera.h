#pragma once

// The host's cameras. The host has none: the null collection counts 0 and
// makes none, so the camera server and dispatch report no camera. A host
// camera (or a test) puts its own collection in with install_collection.
//
// Threads: any for the collection; a camera calls its frame callbacks and
// its want-frame predicate from a thread of its own, never from inside
// take_image or start_feed on the caller's thread.

#include <common/types.h>
#include <common/vecx.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace tavrin::drivers::camera {

using frame_format = u32;

// Bitmap frames of 4096 and 16 million colours; viewfinder frames of 64K
// colours and of 32-bit colour.
inline constexpr frame_format frame_format_bitmap_4k = 0x40;
inline constexpr frame_format frame_format_bitmap_64k = 0x80;
inline constexpr frame_format frame_format_bitmap_16m = 0x100;
inline constexpr frame_format frame_format_bitmap_16mu = 0x10000;

inline constexpr u32 parameter_night_mode = 5;

// The camera's description, handed to the guest byte for byte. Only the set
// of still-image formats has a meaning here; the rest is the camera's.
struct info {
    u8 head[56] = {};
    // Bit set of the still-image frame formats the camera takes.
    u32 still_image_formats = 0;
    u8 tail[20] = {};
};
static_assert(sizeof(info) == 80, "the guest reads the record as 80 bytes");
static_assert(offsetof(info, still_image_formats) == 56, "the guest reads the still formats at byte 56");

// Frame bytes, their count and a status (negative: the camera failed).
using frame_callback = std::function<void(const u8 *data, std::size_t size, s32 status)>;
// Asked before each viewfinder frame: false drops it.
using want_frame_predicate = std::function<bool()>;

// One host camera.
class instance {
public:
    virtual ~instance() = default;
    // False when the parameter is not supported.
    virtual bool set_parameter(u32 id, u32 value) = 0;
    virtual bool get_parameter(u32 id, u32 &value) = 0;
    virtual std::vector<frame_format> supported_frame_formats() = 0;
    virtual std::vector<vec2> supported_still_image_sizes(frame_format format) = 0;
    // False while another user holds the camera.
    virtual bool reserve() = 0;
    virtual void release() = 0;
    virtual info get_info() = 0;
    // One still image, delivered later to the callback.
    virtual void take_image(int size_index, frame_format format, frame_callback done) = 0;
    // Frames until stop_feed, each one only when the predicate wants it.
    virtual bool start_feed(const vec2 &size, frame_format format, want_frame_predicate want, frame_callback frame) = 0;
    // Returns once no frame callback runs any more: the caller must not hold
    // a lock that the callback takes.
    virtual void stop_feed() = 0;
};

class collection {
public:
    virtual ~collection() = default;
    virtual u32 count() = 0;
    // Null for an index with no camera behind it.
    virtual std::unique_ptr<instance> make_camera(int index) = 0;
};

class collection_null : public collection {
public:
    u32 count() override { return 0; }
    std::unique_ptr<instance> make_camera(int) override { return nullptr; }
};

// The process-wide null collection, made on first request and kept until the
// library is unloaded.
struct collection_detail {
    static collection &get();
};

// The installed collection, else the null one; not owned by the caller.
collection *get_collection();
// Puts a collection in place of the null one (null: back to it). The
// caller keeps it alive while it is installed.
void install_collection(collection *cams);

// Degrees, kept in 0..359 (-90 is kept as 270).
void set_frame_rotation(int degrees);
int frame_rotation();

} // namespace tavrin::drivers::camera
