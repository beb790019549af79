// Image decoding over stb_image, built here with only the four readers the
// guest drivers ask for. OS thread only.

#include <dispatch/image_decode.h>
#include <dispatch/table.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tavrin::dispatch {
namespace {

// Serves two guest calls over stb_image: one reports an image's size and channel count, the other
// writes its pixels into guest memory. Both first copy the encoded bytes into a host buffer, so
// the decoder reads host memory only. The decoding call then goes through declared size, pixel
// decode, destination checks and a row-by-row conversion. The decoder's own blocks come from the
// allocator held here, or from the C heap while it is null. The allocator must not change while
// such a block is live, because a block has to go back to the heap it came from.
std::atomic<const image_allocator *> decoder_heap{nullptr};

void *heap_allocate(std::size_t size) {
    const image_allocator *a = decoder_heap.load(std::memory_order_relaxed);
    return a ? a->allocate(size) : std::malloc(size);
}

void *heap_reallocate(void *block, std::size_t size) {
    const image_allocator *a = decoder_heap.load(std::memory_order_relaxed);
    return a ? a->reallocate(block, size) : std::realloc(block, size);
}

void heap_release(void *block) {
    const image_allocator *a = decoder_heap.load(std::memory_order_relaxed);
    if (a) {
        a->release(block);
    } else {
        std::free(block);
    }
}

} // namespace
} // namespace tavrin::dispatch

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
// These must be defined before stb_image.h is included, or the library falls back to the C heap.
// The names are fully qualified because the library's code expands them at global scope, outside
// this namespace.
#define STBI_MALLOC(size) ::tavrin::dispatch::heap_allocate(size)
#define STBI_REALLOC(block, size) ::tavrin::dispatch::heap_reallocate(block, size)
#define STBI_FREE(block) ::tavrin::dispatch::heap_release(block)
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wuseless-cast"
#pragma GCC diagnostic ignored "-Wcast-qual"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace tavrin::dispatch {
namespace {

// Returned by eimage_decode when the header is unreadable, the image is too large or the pixel
// decode fails. eimage_decode_info answers not_supported for an unreadable header instead.
constexpr int corrupt = -20;

u32 bytes_per_pixel(image_pixel_format format) {
    return format == image_pixel_format::rgb ? 3 : 4;
}

// The encoded bytes, copied out of guest memory; empty when any of them is
// unmapped. The range is checked before the host buffer is made, so a
// guest-given size cannot make a large allocation over nothing.
std::vector<u8> read_encoded(const hle::guest_view<> &data, u32 size) {
    if (!data.mapped(size)) {
        return {};
    }
    std::vector<u8> bytes(size);
    if (!data.read_bytes(0, bytes.data(), size)) {
        return {};
    }
    return bytes;
}

// Owns one decoded block, so every return after the decode frees it. After a failed decode the
// pointer is null and still reaches heap_release, so an installed allocator's release has to
// accept null.
struct stb_pixels {
    stbi_uc *pixels = nullptr;
    ~stb_pixels() { stbi_image_free(pixels); }
};

} // namespace

void set_image_allocator(const image_allocator *allocator) {
    decoder_heap.store(allocator, std::memory_order_relaxed);
}

s32 eimage_decode_info(system *, u32, hle::guest_view<> data, u32 size, hle::guest_view<image_decode_info> info) {
    if (size == 0 || !data || !info) {
        return epoc::error::argument;
    }
    const std::vector<u8> bytes = read_encoded(data, size);
    // Size 0 was refused above, so an empty result can only mean that the guest bytes could not be
    // read.
    if (bytes.empty()) {
        return epoc::error::argument;
    }
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &width, &height, &channels)) {
        return epoc::error::not_supported;
    }
    // The channel count describes the encoded image, not the output of eimage_decode, whose pixel
    // size depends on the requested format alone.
    const image_decode_info record{static_cast<u32>(width), static_cast<u32>(height), static_cast<u32>(channels)};
    return info.set(record) ? epoc::error::none : epoc::error::argument;
}

s32 eimage_decode(system *, u32, hle::guest_view<> data, u32 size, hle::guest_view<> destination,
                  u32 destination_size, u32 stride, u32 format) {
    if (destination_size == 0 || size == 0 || !data || !destination) {
        return epoc::error::argument;
    }
    // This bound relies on rgb being the highest enumerator; a format added after it would be
    // refused here until the bound moves. It also makes the later cast to the enum valid.
    if (format > static_cast<u32>(image_pixel_format::rgb)) {
        return epoc::error::not_supported;
    }
    const std::vector<u8> bytes = read_encoded(data, size);
    if (bytes.empty()) {
        return epoc::error::argument;
    }
    const int length = static_cast<int>(bytes.size());

    // The declared size first: nothing is decoded for an image too large.
    int width = 0;
    int height = 0;
    int channels = 0;
    if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) {
        LOG_ERROR(hle_dispatcher, "Unable to decode a {} byte image ({})", size, stbi_failure_reason());
        return corrupt;
    }
    // The signs are tested before the casts, since a negative side would turn into a huge unsigned
    // one. The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (width <= 0 || height <= 0 || static_cast<u32>(width) > max_image_side ||
        static_cast<u32>(height) > max_image_side || u64(width) * u64(height) > max_image_pixels) {
        LOG_ERROR(hle_dispatcher, "Unable to decode a {} byte image ({} x {} is too large)", size, width, height);
        return corrupt;
    }

    stb_pixels decoded;
    // The final 4 makes the library expand every image to RGBA, whatever channels says, so the row
    // loop can count on four bytes per source pixel.
    decoded.pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 4);
    if (!decoded.pixels) {
        LOG_ERROR(hle_dispatcher, "Unable to decode a {} byte image ({})", size, stbi_failure_reason());
        return corrupt;
    }

    const auto out = static_cast<image_pixel_format>(format);
    // Bytes of real pixels in one output row: a width of 100 gives 300 for rgb and 400 for the
    // other two formats. The stride may be larger but not smaller, or rows would overlap.
    const u64 row_bytes = u64(width) * bytes_per_pixel(out);
    if (stride < row_bytes) {
        return epoc::error::argument;
    }
    // The last row needs only its own bytes, not a whole stride.
    const u64 needed = u64(stride) * u64(height - 1) + row_bytes;
    // With rgba, width 100, height 10 and stride 512, needed is 512 * 9 + 400 = 5008, so a 5008
    // byte destination is accepted although ten full strides would take 5120.
    if (destination_size < needed) {
        return epoc::error::overflow;
    }
    // Checked for writing: a read-only destination is refused, not
    // answered 0 with nothing in it.
    if (!destination.mapped(needed, hle::guest_access::write)) {
        return epoc::error::argument;
    }

    // One host row is reused for the whole image. Only row_bytes of it are written per line, so
    // guest bytes in the gap up to the next stride keep their contents.
    std::vector<u8> row(row_bytes);
    for (int y = 0; y < height; ++y) {
        const u8 *from = decoded.pixels + u64(y) * u64(width) * 4;
        switch (out) {
        case image_pixel_format::bgra:
            for (int x = 0; x < width; ++x) {
                const u8 *p = from + x * 4;
                u8 *q = row.data() + x * 4;
                // Swaps red and blue: a source pixel 10, 20, 30, 255 is stored as 30, 20, 10, 255.
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = p[3];
            }
            break;
        case image_pixel_format::rgba:
            std::memcpy(row.data(), from, row_bytes);
            break;
        case image_pixel_format::rgb:
            for (int x = 0; x < width; ++x) {
                std::memcpy(row.data() + x * 3, from + x * 4, 3);
            }
            break;
        }
        // Mapped for writing as a whole above; a write cannot fail part-way.
        destination.write_bytes(u64(y) * stride, row.data(), row_bytes);
    }
    return epoc::error::none;
}

void register_image_decode_functions(table_builder &rows) {
    rows.add(0x00B0, &eimage_decode_info);
    rows.add(0x00B1, &eimage_decode);
}

} // namespace tavrin::dispatch
