#pragma once

// Decoding of JPEG, PNG, GIF (first frame) and BMP images that guest code
// hands over, into a pixel buffer of its own. Stateless; runs on the OS
// thread inside a dispatch call.

#include <bridge/guest_view.h>
#include <common/types.h>

#include <cstddef>

namespace tavrin {
class system;
}

namespace tavrin::dispatch {

class table_builder;

// What the guest reads back from an image-information query.
struct image_decode_info {
    u32 width;
    u32 height;
    u32 channels; // of the encoded image: 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
};
static_assert(sizeof(image_decode_info) == 12, "guest-visible record");

// Output layouts of eimage_decode.
enum class image_pixel_format : u32 {
    bgra = 0,
    rgba = 1,
    rgb = 2,
};

// Larger images are refused before any decode, so a tiny file cannot make
// the host allocate gigabytes.
constexpr u32 max_image_side = 16384;
constexpr u64 max_image_pixels = u64{64} << 20;

s32 eimage_decode_info(system *sys, u32 number, hle::guest_view<> data, u32 size,
                       hle::guest_view<image_decode_info> info);
s32 eimage_decode(system *sys, u32 number, hle::guest_view<> data, u32 size, hle::guest_view<> destination,
                  u32 destination_size, u32 stride, u32 format);

// Where the decoder's own memory comes from (the C heap by default). Tests
// count through it; only the OS thread decodes, so it is set between calls.
struct image_allocator {
    void *(*allocate)(std::size_t size);
    void *(*reallocate)(void *block, std::size_t size);
    void (*release)(void *block);
};
void set_image_allocator(const image_allocator *allocator);

void register_image_decode_functions(table_builder &rows);

} // namespace tavrin::dispatch
