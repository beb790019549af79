/*
 * Turns packed driver commands into work on textures, framebuffers, buffers and shaders obtained
 * from the backend's make_ functions. dispatch picks a handler by opcode; the handler unpacks
 * 64-bit words, resolves handles through two slot tables and checks upload sizes before touching
 * pixels. Creating new objects, reading and copying report through complete_status. A handle is a
 * slot number plus one, and a bitmap handle also carries bit 32, so both sorts fit in one word.
 * bound_bitmap, target_size, swapchain_size and ortho_projection outlive a command, so the order
 * of commands matters.
 */
#include "graphics_driver_shared.h"

#include <common/log.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace tavrin::drivers {

namespace {
// Bit 32 lies above the slot number, so the first bitmap gets handle 0x100000001 while the first
// other object gets 1.
constexpr u64 bitmap_handle_bit = 1ull << 32;

// The low half is x and the high half is y, both signed: 0x0000000200000005 gives (5, 2), and a
// half of 0xFFFFFFFF gives -1.
vec2 unpack_vec2(u64 word) {
    return vec2(static_cast<s32>(static_cast<u32>(word)), static_cast<s32>(static_cast<u32>(word >> 32)));
}

u32 lo32(u64 word) {
    return static_cast<u32>(word);
}

u32 hi32(u64 word) {
    return static_cast<u32>(word >> 32);
}

// The word carries an address from the caller, so the pointed-to memory must still be alive when
// the command is handled.
template <typename T>
T *word_ptr(u64 word) {
    return reinterpret_cast<T *>(word);
}

using swizzle = std::array<channel_swizzle, 4>;

struct upload_format {
    texture_format format;
    texture_data_type type;
};

// This must agree with the upload formats in instantiate_suit_color_bitmap_texture. An unknown
// depth yields format none, which uncompressed_upload_size answers with no size, and update_bitmap
// then refuses the data.
upload_format bitmap_upload_format(int bpp, bool stricted) {
    switch (bpp) {
    case 8:
        return { texture_format::r, texture_data_type::ubyte };
    case 12:
        return { texture_format::rgba, texture_data_type::ushort_4444 };
    case 16:
        return { texture_format::rgb, texture_data_type::ushort_565 };
    case 24:
        return { stricted ? texture_format::rgb : texture_format::bgr, texture_data_type::ubyte };
    case 32:
        return { texture_format::bgra, texture_data_type::ubyte };
    default:
        return { texture_format::none, texture_data_type::ubyte };
    }
}

// A result of 0 marks a format whose pixel size cannot be worked out here; it becomes an empty
// optional in uncompressed_upload_size.
int format_components(texture_format format) {
    switch (format) {
    case texture_format::r:
    case texture_format::r8:
    case texture_format::depth16:
    case texture_format::depth_component:
    case texture_format::stencil8:
        return 1;
    case texture_format::rg:
    case texture_format::rg8:
    case texture_format::depth_stencil:
        return 2;
    case texture_format::rgb:
    case texture_format::bgr:
    case texture_format::rgb565:
        return 3;
    case texture_format::bgra:
    case texture_format::rgba:
    case texture_format::rgba4:
    case texture_format::rgb5_a1:
        return 4;
    default:
        return 0;
    }
}

// The extent of a texture of a kind: 1 to 3 dimensions, 4 to 9 a cube face.
vec3 texture_extent(int kind, const vec3 &size) {
    // Unused dimensions must become 1, not stay 0: a one-dimensional texture passed as (64, 0, 0)
    // would otherwise count as needing no bytes, and create_texture's size check would accept any
    // buffer.
    switch (kind) {
    case 1:
        return vec3(size.x, 1, 1);
    case 3:
        return vec3(size.x, size.y, std::max(size.z, 1));
    default:
        return vec3(size.x, size.y, 1);
    }
}
} // namespace

// Gives the number of bytes an upload reads from its source. An empty result means the size is
// unknown, which differs from 0, meaning that no byte is read. The callers treat the two
// differently: update_bitmap refuses an unknown size, while update_texture and create_texture go
// on without the check.
std::optional<u64> uncompressed_upload_size(texture_format format, texture_data_type type, const vec3 &size,
    std::size_t pixels_per_line, u32 alignment) {
    u64 pixel_bytes = 0;
    switch (type) {
    case texture_data_type::ubyte:
        pixel_bytes = format_components(format);
        break;
    case texture_data_type::ushort:
        pixel_bytes = 2 * format_components(format);
        break;
    // Packed types hold a whole pixel in one 16-bit word, so the number of components does not
    // count.
    case texture_data_type::ushort_4444:
    case texture_data_type::ushort_565:
    case texture_data_type::ushort_5551:
        pixel_bytes = 2;
        break;
    case texture_data_type::uint_24_8:
        pixel_bytes = 4;
        break;
    default:
        break;
    }
    if (pixel_bytes == 0) {
        return std::nullopt;
    }
    if (size.x <= 0 || size.y <= 0 || size.z < 0) {
        return 0; // nothing is read
    }
    // An alignment GL refuses leaves an older one in force: assume the widest.
    const u64 align = (alignment == 1 || alignment == 2 || alignment == 4 || alignment == 8) ? alignment : 8;
    using wide = unsigned __int128;
    // A pixels_per_line of 0 means tightly packed rows as wide as the region. Otherwise the line
    // may be longer than the region, and the skipped pixels count towards the stride.
    const wide row_pixels = pixels_per_line ? pixels_per_line : static_cast<u64>(size.x);
    const wide row_bytes = row_pixels * pixel_bytes;
    const wide stride = (row_bytes + align - 1) / align * align;
    const wide depth = std::max(size.z, 1);
    // The last row counts only its own pixels, without padding. For 3x2 pixels of three bytes at
    // alignment 4, a row of 9 bytes has a stride of 12, so the total is 1 * 12 + 9 = 21 and not
    // 24.
    const wide total = (depth * size.y - 1) * stride + static_cast<wide>(size.x) * pixel_bytes;
    // A total that does not fit saturates instead of being cut to its low 64 bits, since a
    // wrapped, small number would let a short buffer pass the callers' comparison.
    if (total > std::numeric_limits<u64>::max()) {
        return std::numeric_limits<u64>::max();
    }
    return static_cast<u64>(total);
}

// Makes an empty two-dimensional colour texture whose internal format depends on the bit depth and
// on is_stricted. Returns null when the backend makes no texture, so callers must test the result.
// Both the bitmap constructor and resize come through here, which keeps a resized bitmap in the
// same format.
std::unique_ptr<texture> instantiate_suit_color_bitmap_texture(graphics_driver *driver, const vec2 &size,
    int bits_per_pixel) {
    std::unique_ptr<texture> tex = make_texture(driver);
    if (!tex) {
        return nullptr;
    }
    const bool s = driver->is_stricted();
    texture_format internal_format = texture_format::rgba;
    upload_format upload{ texture_format::none, texture_data_type::ubyte };
    switch (bits_per_pixel) {
    case 8:
        internal_format = s ? texture_format::r8 : texture_format::rgba;
        upload = { texture_format::r, texture_data_type::ubyte };
        break;
    case 12:
        internal_format = texture_format::rgba4;
        upload = { texture_format::rgba, texture_data_type::ushort_4444 };
        break;
    case 16:
        internal_format = s ? texture_format::rgb : texture_format::rgba;
        upload = { texture_format::rgb, texture_data_type::ushort_565 };
        break;
    case 24:
        internal_format = s ? texture_format::rgb : texture_format::rgba;
        upload = { s ? texture_format::rgb : texture_format::bgr, texture_data_type::ubyte };
        break;
    case 32:
        internal_format = s ? texture_format::bgra : texture_format::rgba;
        upload = { texture_format::bgra, texture_data_type::ubyte };
        break;
    default:
        break;
    }
    tex->create(driver, 2, 0, vec3(size.x, size.y, 0), internal_format, upload.format, upload.type, nullptr, 0, 0, 4);
    // The pixels are 0x0RGB words but are described as RGBA4444, so each colour lands one channel
    // late. The word 0x0F80 is sampled as red 0, green F, blue 8, alpha 0; this swizzle turns it
    // into red F, green 8, blue 0 and opaque alpha.
    if (bits_per_pixel == 12) {
        tex->set_channel_swizzle(
            { channel_swizzle::green, channel_swizzle::blue, channel_swizzle::alpha, channel_swizzle::one });
    }
    tex->set_filter_minmag(true, filter_option::linear);
    tex->set_filter_minmag(false, filter_option::linear);
    return tex;
}

namespace {
// The format is the same whatever depth_stencil_bits says; that number only decides how
// make_bitmap_framebuffer attaches the texture. The result may be null.
std::unique_ptr<texture> make_depth_stencil_texture(graphics_driver *driver, const vec2 &size) {
    std::unique_ptr<texture> tex = make_texture(driver);
    if (tex) {
        tex->create(driver, 2, 0, vec3(size.x, size.y, 0), texture_format::depth24_stencil8,
            texture_format::depth_stencil, texture_data_type::uint_24_8, nullptr, 0, 0, 4);
    }
    return tex;
}

// One combined texture serves as both depth and stencil attachment. With 16 depth-stencil bits the
// stencil attachment is left null, so the bitmap has depth only.
std::unique_ptr<framebuffer> make_bitmap_framebuffer(graphics_driver *driver, texture *colour, texture *ds,
    u32 depth_stencil_bits) {
    return make_framebuffer(driver, { colour }, { 0 }, ds, 0, depth_stencil_bits == 16 ? nullptr : ds, 0);
}
} // namespace

// Only the colour texture is made here. The depth-stencil texture and the framebuffer wait for
// init_fb, so a bitmap that is merely uploaded to and sampled never gets them. A failed creation
// leaves colour_texture null, which the creator must check.
bitmap::bitmap(graphics_driver *driver, const vec2 &size, int bpp, u32 ds_bits)
    : colour_texture(instantiate_suit_color_bitmap_texture(driver, size, bpp))
    , bits_per_pixel(bpp)
    , depth_stencil_bits(ds_bits) {
}

// Without a colour texture nothing is made and fb stays as it was, so callers test fb afterwards.
// It follows that a bitmap with a framebuffer has a colour texture, which bind_bitmap relies on.
void bitmap::init_fb(graphics_driver *driver) {
    if (!colour_texture) {
        return;
    }
    depth_stencil_texture = make_depth_stencil_texture(driver, colour_texture->get_size());
    fb = make_bitmap_framebuffer(driver, colour_texture.get(), depth_stencil_texture.get(), depth_stencil_bits);
}

// Builds the replacement textures first and swaps them in at the end, so a failure to make the
// colour texture leaves the bitmap unchanged. The bitmap object itself stays in its slot, so its
// handle and pointers to it remain valid.
void bitmap::resize(graphics_driver *driver, const vec2 &new_size) {
    std::unique_ptr<texture> new_colour = instantiate_suit_color_bitmap_texture(driver, new_size, bits_per_pixel);
    std::unique_ptr<texture> new_ds = make_depth_stencil_texture(driver, new_size);
    if (!new_colour) {
        LOG_ERROR(driver_graphics, "Bitmap could not be resized to {}x{}", new_size.x, new_size.y);
        return;
    }
    // Old contents are carried over only when there is a framebuffer to blit from; otherwise the
    // new texture starts without them.
    if (fb) {
        std::unique_ptr<framebuffer> new_fb
            = make_bitmap_framebuffer(driver, new_colour.get(), new_ds.get(), depth_stencil_bits);
        if (new_fb) {
            const vec2 old_size = colour_texture ? colour_texture->get_size() : vec2(0, 0);
            fb->bind(driver, framebuffer_bind_type::read);
            new_fb->bind(driver, framebuffer_bind_type::draw);
            // The whole old area is stretched over the whole new one, not cropped: going from
            // 100x50 to 200x100 doubles every pixel, with linear filtering between them.
            new_fb->blit(rect(vec2(0, 0), old_size), rect(vec2(0, 0), new_size), clear_bit_color_buffer,
                filter_option::linear);
            fb->unbind(driver);
            new_fb->unbind(driver);
        }
        // The old framebuffer goes before the textures it refers to are replaced below. If no new
        // one could be made, fb becomes null, and bind_bitmap or read_bitmap will call init_fb
        // again.
        fb = std::move(new_fb);
    }
    colour_texture = std::move(new_colour);
    depth_stencil_texture = std::move(new_ds);
}

// Copies colour and, when both sides have it, depth-stencil. A false result does not mean the
// bitmap is untouched: the colour may already have been copied when the depth-stencil copy fails.
bool bitmap::copy_from(graphics_driver *driver, bitmap &source) {
    // A source with a framebuffer may have depth-stencil contents, so the destination needs its
    // own depth-stencil texture before the copy at the end can take them.
    if (source.fb && !fb) {
        init_fb(driver);
    }
    if (!colour_texture || !source.colour_texture) {
        return false;
    }
    // The handle is remembered because copy_from on the texture may replace the host texture
    // behind the same object. The framebuffer would then still refer to the old one.
    const u64 old_native = colour_texture->native_handle();
    if (!colour_texture->copy_from(driver, *source.colour_texture)) {
        return false;
    }
    if (fb && colour_texture->native_handle() != old_native) {
        // The copy made a new host texture: point attachment 0 at it.
        fb->bind(driver, framebuffer_bind_type::read_draw);
        fb->set_color_buffer(colour_texture.get(), 0, 0);
        fb->unbind(driver);
    }
    if (depth_stencil_texture && source.depth_stencil_texture) {
        return depth_stencil_texture->copy_from(driver, *source.depth_stencil_texture);
    }
    return true;
}

shared_graphics_driver::shared_graphics_driver(graphic_api api)
    : graphics_driver(api) {
}

// Popping from the back destroys the entries one at a time in a definite order, highest slot
// first. After destroy_all_tables both loops find nothing to do.
shared_graphics_driver::~shared_graphics_driver() {
    while (!object_table.empty()) {
        object_table.pop_back();
    }
    while (!bitmap_table.empty()) {
        bitmap_table.pop_back();
    }
}

void shared_graphics_driver::destroy_all_tables() {
    // bound_bitmap is a plain pointer into bitmap_table and owns nothing, so it must be cleared
    // before the entries are destroyed.
    bound_bitmap = nullptr;
    while (!bitmap_table.empty()) {
        bitmap_table.pop_back();
    }
    while (!object_table.empty()) {
        object_table.pop_back();
    }
}

// Returns null for a handle without bit 32, for a number out of range and for an emptied slot, so
// one null test covers all three. The pointer is still owned by the table.
bitmap *shared_graphics_driver::get_bitmap(u64 handle) {
    if (!(handle & bitmap_handle_bit)) {
        return nullptr;
    }
    // Only bit 32 is removed. Any higher bit that is set stays in n and makes it larger than the
    // table, so such a handle is refused.
    const u64 n = handle & ~bitmap_handle_bit;
    if (n < 1 || n > bitmap_table.size()) {
        return nullptr;
    }
    return bitmap_table[n - 1].get();
}

// A bitmap handle is refused here too, because bit 32 makes it larger than any table of ordinary
// size. Handle 0 names nothing, which lets commands use it for \"none\".
graphics_object *shared_graphics_driver::get_graphics_object(u64 handle) {
    if (handle < 1 || handle > object_table.size()) {
        return nullptr;
    }
    return object_table[handle - 1].get();
}

// Takes the object out of the caller's pointer, leaving it null, and returns its handle. The first
// empty slot is reused before the table grows: with slots 0 and 2 filled, the next object goes
// into slot 1 and gets handle 2. A destroyed handle can therefore come to name a new object, so it
// must not be kept.
u64 shared_graphics_driver::append_graphics_object(std::unique_ptr<graphics_object> &object) {
    auto slot = std::find(object_table.begin(), object_table.end(), nullptr);
    if (slot == object_table.end()) {
        object_table.push_back(std::move(object));
        return object_table.size();
    }
    *slot = std::move(object);
    return static_cast<u64>(slot - object_table.begin()) + 1;
}

// Follows the same slot reuse as append_graphics_object, in the separate bitmap table. The numbers
// in the two tables may coincide; bit 32, added on return, tells them apart.
u64 shared_graphics_driver::append_bitmap(std::unique_ptr<bitmap> bmp) {
    auto slot = std::find(bitmap_table.begin(), bitmap_table.end(), nullptr);
    u64 n = 0;
    if (slot == bitmap_table.end()) {
        bitmap_table.push_back(std::move(bmp));
        n = bitmap_table.size();
    } else {
        *slot = std::move(bmp);
        n = static_cast<u64>(slot - bitmap_table.begin()) + 1;
    }
    return n | bitmap_handle_bit;
}

bool shared_graphics_driver::delete_graphics_object(u64 handle) {
    if (handle < 1 || handle > object_table.size()) {
        return false;
    }
    // The slot is emptied but not erased, since erasing would shift the later entries and change
    // what their handles name. Deleting an already empty slot still returns true.
    object_table[handle - 1].reset();
    return true;
}

// Lets the texture commands accept either sort of handle: a bitmap stands for its colour texture.
// An object of another kind, an empty slot or a bad handle gives null, and the callers then ignore
// the command.
texture *shared_graphics_driver::get_texture_of(u64 handle) {
    if (handle & bitmap_handle_bit) {
        bitmap *bmp = get_bitmap(handle);
        return bmp ? bmp->colour_texture.get() : nullptr;
    }
    return dynamic_cast<texture *>(get_graphics_object(handle));
}

// Works like get_texture_of but also accepts other drawables, such as renderbuffers, so
// bind_texture can bind them.
drawable *shared_graphics_driver::get_drawable_of(u64 handle) {
    if (handle & bitmap_handle_bit) {
        bitmap *bmp = get_bitmap(handle);
        return bmp ? bmp->colour_texture.get() : nullptr;
    }
    return dynamic_cast<drawable *>(get_graphics_object(handle));
}

// Fills a column-major matrix that maps x from 0..width to -1..1. With y_down and a height of 200,
// y = 0 maps to 1 and y = 200 to -1; without it the two ends change places.
void shared_graphics_driver::build_projection(float width, float height, bool y_down) {
    const float h_signed = y_down ? -height : height;
    ortho_projection.fill(0.0f);
    ortho_projection[0] = 2.0f / width;
    ortho_projection[5] = 2.0f / h_signed;
    ortho_projection[10] = -1.0f;
    ortho_projection[12] = -1.0f;
    // The offset is 1 when h_signed is negative and -1 otherwise, which puts y = 0 at the top or
    // the bottom edge.
    ortho_projection[13] = -height / h_signed;
    ortho_projection[14] = -0.0f;
    ortho_projection[15] = 1.0f;
}

// Only the size of the viewport matters here, not its position. The y axis points up only when the
// swapchain is the target under OpenGL; bitmaps and other APIs use y down. bound_bitmap must
// therefore be up to date before this is called.
void shared_graphics_driver::set_viewport(const rect &viewport) {
    build_projection(static_cast<float>(viewport.size.x), static_cast<float>(viewport.size.y),
        bound_bitmap || get_current_api() != graphic_api::opengl);
}

void shared_graphics_driver::set_swapchain_size(command &cmd) {
    const vec2 size = unpack_vec2(cmd.data_[0]);
    // Kept even while a bitmap is bound, because bind_bitmap and destroy_bitmap take target_size
    // from it when they return to the swapchain.
    swapchain_size = size;
    if (!bound_bitmap) {
        target_size.y = size.y;
    }
    build_projection(static_cast<float>(size.x), static_cast<float>(size.y),
        bound_bitmap || get_current_api() != graphic_api::opengl);
}

void shared_graphics_driver::set_ortho_size(command &cmd) {
    const vec2 size = unpack_vec2(cmd.data_[0]);
    if (bound_bitmap || get_current_api() != graphic_api::opengl) {
        build_projection(static_cast<float>(size.x), static_cast<float>(size.y), true);
    } else {
        // The swapchain keeps its own height.
        build_projection(static_cast<float>(size.x), static_cast<float>(swapchain_size.y), false);
    }
}

// Words: 0 size, 1 bits per pixel, 2 where the handle goes, 3 depth-stencil bits. Status is 0 on
// success and -1 on failure, and a failure also stores handle 0. Results are written only inside
// the callback given to complete_status, as in the other creating commands, for the reason given
// in copy_objects.
void shared_graphics_driver::create_bitmap(command &cmd) {
    const vec2 size = unpack_vec2(cmd.data_[0]);
    u64 *result = word_ptr<u64>(cmd.data_[2]);
    auto bmp = std::make_unique<bitmap>(this, size, static_cast<int>(lo32(cmd.data_[1])), lo32(cmd.data_[3]));
    if (!bmp->colour_texture) {
        LOG_ERROR(driver_graphics, "Fail to create bitmap texture!");
        complete_status(cmd.status_, -1, [result] {
            if (result) {
                *result = 0;
            }
        });
        return;
    }
    const u64 handle = append_bitmap(std::move(bmp));
    complete_status(cmd.status_, 0, [result, handle] {
        if (result) {
            *result = handle;
        }
    });
}

void shared_graphics_driver::destroy_bitmap(command &cmd) {
    // Bit 32 is masked off without being required, so a bare slot number works as well. Zero and
    // numbers beyond the table are refused, while an already empty slot passes and changes
    // nothing.
    const u64 n = cmd.data_[0] & ~bitmap_handle_bit;
    if (n < 1 || n > bitmap_table.size()) {
        LOG_ERROR(driver_graphics, "Invalid bitmap handle to destroy");
        return;
    }
    // The slot is tested for null first, because with no bitmap bound an empty slot would compare
    // equal to bound_bitmap.
    if (bitmap_table[n - 1] && bitmap_table[n - 1].get() == bound_bitmap) {
        // Never draw into a destroyed bitmap: fall back to the swapchain.
        bound_bitmap = nullptr;
        target_size = swapchain_size;
        bind_swapchain_framebuf();
    }
    bitmap_table[n - 1].reset();
}

// Word 0 names the bitmap to draw into, with 0 meaning the swapchain, and word 1 the one to read
// from. A bad draw handle or a missing framebuffer returns before anything is bound, so the
// previous target stays in force.
void shared_graphics_driver::bind_bitmap(command &cmd) {
    const u64 draw_handle = cmd.data_[0];
    const u64 read_handle = cmd.data_[1];
    if (draw_handle == 0) {
        target_size = swapchain_size;
        bound_bitmap = nullptr;
        bind_swapchain_framebuf();
        return;
    }
    bitmap *draw_bmp = get_bitmap(draw_handle);
    if (!draw_bmp) {
        LOG_ERROR(driver_graphics, "Bitmap handle invalid to be binded");
        return;
    }
    if (!draw_bmp->fb) {
        draw_bmp->init_fb(this);
    }
    if (!draw_bmp->fb) {
        LOG_ERROR(driver_graphics, "Bitmap has no framebuffer to be binded");
        return;
    }
    // One framebuffer serves both reading and drawing unless a different, usable read bitmap is
    // found. A bad read handle is not an error; reads then come from the draw bitmap.
    framebuffer_bind_type mode = framebuffer_bind_type::read_draw;
    bitmap *read_bmp = get_bitmap(read_handle);
    if (read_bmp && read_bmp != draw_bmp) {
        if (!read_bmp->fb) {
            read_bmp->init_fb(this);
        }
        if (read_bmp->fb) {
            read_bmp->fb->bind(this, framebuffer_bind_type::read);
            mode = framebuffer_bind_type::draw;
        }
    }
    draw_bmp->fb->bind(this, mode);
    // Must be set before set_viewport, which looks at it to choose the y direction.
    bound_bitmap = draw_bmp;
    target_size = draw_bmp->colour_texture->get_size();
    set_viewport(rect(vec2(0, 0), target_size));
}

// Each word holds two components, low half first, in the order red, green, blue, alpha. The
// integers are converted without scaling, so 255 is stored as 255.0.
void shared_graphics_driver::set_brush_color(command &cmd) {
    brush_rgba[0] = static_cast<float>(lo32(cmd.data_[0]));
    brush_rgba[1] = static_cast<float>(hi32(cmd.data_[0]));
    brush_rgba[2] = static_cast<float>(lo32(cmd.data_[1]));
    brush_rgba[3] = static_cast<float>(hi32(cmd.data_[1]));
}

// Uploads a region in the bitmap's own pixel format. An unknown handle is silently ignored, and
// data that is too short is refused with a log line before the texture is touched. The swizzle is
// set again after each upload, since it depends on how the pixels were just written.
void shared_graphics_driver::update_bitmap(u64 handle, std::size_t size, const vec2 &offset,
    const vec2 &region_size, const void *data, std::size_t pixels_per_line) {
    bitmap *bmp = get_bitmap(handle);
    if (!bmp || !bmp->colour_texture) {
        return;
    }
    texture *tex = bmp->colour_texture.get();
    const s32 width = region_size.x;
    const s32 height = region_size.y;

    if (data && bmp->bits_per_pixel == 12 && width >= 1 && height >= 1) {
        // 0x0RGB words to RGBA4444 with opaque alpha.
        const u64 line_pixels = pixels_per_line ? pixels_per_line : static_cast<u64>(width);
        // The largest line accepted makes 2 * line_pixels + 3 exactly the largest u64. One pixel
        // more would wrap the stride round to a small number and defeat the size check.
        bool refuse = line_pixels > 0x7FFFFFFFFFFFFFFEull;
        u64 stride = 0;
        unsigned __int128 needed = 0;
        if (!refuse) {
            // Source rows are padded to four bytes. For 3 pixels, 6 bytes become a stride of 8,
            // and two such rows need 8 + 6 = 14 bytes, as the last row needs no padding.
            stride = (2 * line_pixels + 3) & ~3ull;
            needed = static_cast<unsigned __int128>(height - 1) * stride + 2ull * width;
            // The size is always checked: a size of 0 says nothing of what is there.
            refuse = needed > std::numeric_limits<u64>::max() || size < static_cast<u64>(needed);
        }
        if (refuse) {
            LOG_ERROR(driver_graphics, "Invalid RGB444 bitmap upload");
            return;
        }
        // An even width makes each row of 16-bit pixels a multiple of four bytes, matching the
        // alignment of 4 passed below. A width of 3 gives rows of 4 pixels, and the extra one
        // stays 0.
        const u64 out_width = (static_cast<u64>(width) + 1) & ~1ull;
        std::vector<u16> converted(out_width * height, 0);
        const u8 *source = static_cast<const u8 *>(data);
        for (s32 r = 0; r < height; r++) {
            const u8 *row = source + r * stride;
            for (s32 c = 0; c < width; c++) {
                // Reading byte by byte means the source needs no 16-bit alignment and is taken as
                // little-endian whatever the host.
                const u32 byte0 = row[2 * c];
                const u32 byte1 = row[2 * c + 1];
                // The colours move up one nibble and alpha is filled in. The word 0x0F80 is stored
                // as 80 0F, giving 0x800 | 0xF000 | 0xF = 0xF80F. The cast drops the unused top
                // nibble of the source.
                converted[r * out_width + c] = static_cast<u16>((byte0 << 4) | (byte1 << 12) | 0xF);
            }
        }
        tex->update_data(this, 0, vec3(offset.x, offset.y, 0), vec3(width, height, 0), out_width,
            texture_format::rgba, texture_data_type::ushort_4444, converted.data(), converted.size() * 2, 4);
        // The converted pixels already have their colours in the right channels, so the shifted
        // swizzle set at creation has to be undone.
        tex->set_channel_swizzle(
            { channel_swizzle::red, channel_swizzle::green, channel_swizzle::blue, channel_swizzle::alpha });
        return;
    }

    // Reached by every depth except 12 bits with real data, and also when data is null. A null
    // pointer skips the size checks and is passed on to update_data as it is.
    const upload_format upload = bitmap_upload_format(bmp->bits_per_pixel, is_stricted());
    if (data) {
        if (width <= 0 || height <= 0) {
            return; // nothing to upload
        }
        const std::optional<u64> needed
            = uncompressed_upload_size(upload.format, upload.type, vec3(width, height, 1), pixels_per_line, 4);
        if (!needed) {
            LOG_ERROR(driver_graphics, "Bitmap of {} bits per pixel takes no pixel upload", bmp->bits_per_pixel);
            return;
        }
        // The comparison uses the padded stride: a 3x2 region at 16 bits per pixel needs 8 + 6 =
        // 14 bytes.
        if (size < *needed) {
            LOG_ERROR(driver_graphics, "Invalid bitmap upload: {} bytes for a {}x{} region that needs {}", size, width,
                height, *needed);
            return;
        }
    }
    tex->update_data(this, 0, vec3(offset.x, offset.y, 0), vec3(width, height, 0), pixels_per_line, upload.format,
        upload.type, data, size, 4);

    const bool stricted = is_stricted();
    if (bmp->bits_per_pixel == 12) {
        tex->set_channel_swizzle(
            { channel_swizzle::green, channel_swizzle::blue, channel_swizzle::alpha, channel_swizzle::one });
    } else if (stricted && bmp->bits_per_pixel == 24) {
        // In this mode the bytes are uploaded as RGB although they are stored as BGR, so red and
        // blue are exchanged when sampling.
        tex->set_channel_swizzle(
            { channel_swizzle::blue, channel_swizzle::green, channel_swizzle::red, channel_swizzle::one });
    } else if (bmp->bits_per_pixel == 16) {
        tex->set_channel_swizzle(
            { channel_swizzle::red, channel_swizzle::green, channel_swizzle::blue, channel_swizzle::one });
    } else if (bmp->bits_per_pixel == 8) {
        // The single channel is repeated into all four, so the value acts as grey and as alpha at
        // once.
        tex->set_channel_swizzle(
            { channel_swizzle::red, channel_swizzle::red, channel_swizzle::red, channel_swizzle::red });
    }
}

// Words: 0 handle, 1 data, 2 size in bytes, 3 offset, 4 region size, 5 pixels per line.
void shared_graphics_driver::update_bitmap(command &cmd) {
    update_bitmap(cmd.data_[0], cmd.data_[2], unpack_vec2(cmd.data_[3]), unpack_vec2(cmd.data_[4]),
        word_ptr<const void>(cmd.data_[1]), cmd.data_[5]);
}

// Accepts only textures in the object table; a bitmap handle is ignored, because bitmaps go
// through update_bitmap with its conversion and swizzles.
void shared_graphics_driver::update_texture(command &cmd) {
    auto *tex = dynamic_cast<texture *>(get_graphics_object(cmd.data_[0]));
    if (!tex) {
        return;
    }
    // Word 3 packs the level in bits 0 to 7, the format in bits 8 to 23 and the type in bits 24 to
    // 39. Its low 32 bits at 0x00000502 would mean level 2 and format value 5.
    const int level = static_cast<int>(cmd.data_[3] & 0xFF);
    const auto format = static_cast<texture_format>((cmd.data_[3] >> 8) & 0xFFFF);
    const auto type = static_cast<texture_data_type>((cmd.data_[3] >> 24) & 0xFFFF);
    // Offset and size run on as six 32-bit values over words 4 to 6: the offset takes both halves
    // of word 4 and the low half of word 5, and the size takes the rest.
    const vec3 offset(static_cast<s32>(lo32(cmd.data_[4])), static_cast<s32>(hi32(cmd.data_[4])),
        static_cast<s32>(lo32(cmd.data_[5])));
    const vec3 size(static_cast<s32>(hi32(cmd.data_[5])), static_cast<s32>(lo32(cmd.data_[6])),
        static_cast<s32>(hi32(cmd.data_[6])));
    const void *data = word_ptr<const void>(cmd.data_[1]);
    const u64 data_size = cmd.data_[2];
    const u32 alignment = lo32(cmd.data_[8]);
    if (data) {
        const vec3 extent(size.x, size.y, std::max(size.z, 1));
        const std::optional<u64> needed = uncompressed_upload_size(format, type, extent, cmd.data_[7], alignment);
        // An unknown size is let through, unlike in update_bitmap, as the format may be one that
        // has no fixed size per pixel. Only a known shortage stops the upload.
        if (needed && data_size < *needed) {
            LOG_ERROR(driver_graphics, "Invalid texture upload: {} bytes for a {}x{}x{} region that needs {}",
                data_size, size.x, size.y, size.z, *needed);
            return;
        }
    }
    tex->update_data(this, level, offset, size, cmd.data_[7], format, type, data, data_size, alignment);
}

void shared_graphics_driver::resize_bitmap(command &cmd) {
    bitmap *bmp = get_bitmap(cmd.data_[0]);
    if (!bmp) {
        LOG_ERROR(driver_graphics, "Bitmap handle invalid to be binded");
        return;
    }
    bmp->resize(this, unpack_vec2(cmd.data_[1]));
}

// Here status 1 means that pixels were read and 0 that they were not, unlike the creating
// commands, where 0 is success. Each early return completes the status too, so a waiting caller is
// released.
void shared_graphics_driver::read_bitmap(command &cmd) {
    bitmap *bmp = get_bitmap(cmd.data_[0]);
    const u32 bpp = lo32(cmd.data_[3]);
    u8 *destination = word_ptr<u8>(cmd.data_[4]);
    if (!bmp) {
        complete_status(cmd.status_, 0);
        return;
    }
    upload_format read_format{ texture_format::rgba, texture_data_type::ubyte };
    // The depth comes from the command, not from the bitmap. For 8, 24 and 32 bits the read is
    // requested as RGBA bytes, so the destination must have room for four bytes per pixel.
    switch (bpp) {
    case 8:
    case 24:
    case 32:
        break;
    case 12:
        read_format = { texture_format::rgba4, texture_data_type::ushort_4444 };
        break;
    case 16:
        read_format = { texture_format::rgb, texture_data_type::ushort_565 };
        break;
    default:
        LOG_ERROR(driver_graphics, "Unsupported BPP type to read format from (value={})", bpp);
        complete_status(cmd.status_, 0);
        return;
    }
    if (!destination) {
        complete_status(cmd.status_, 0);
        return;
    }
    // Reading goes through a framebuffer, so a bitmap that was never bound gets one now.
    if (!bmp->fb) {
        bmp->init_fb(this);
    }
    if (!bmp->fb) {
        complete_status(cmd.status_, 0);
        return;
    }
    bmp->fb->bind(this, framebuffer_bind_type::read_draw);
    const bool read = bmp->fb->read(read_format.format, read_format.type, unpack_vec2(cmd.data_[1]),
        unpack_vec2(cmd.data_[2]), destination);
    bmp->fb->unbind(this);
    complete_status(cmd.status_, read ? 1 : 0);
}

// Words: 0 source, 1 its size, 2 module type, 3 where the handle goes, 4 a string handed to
// create. A module that fails to build is never put in the table; it is destroyed on return and
// the handle stored is 0.
void shared_graphics_driver::create_module(command &cmd) {
    u64 *result = word_ptr<u64>(cmd.data_[3]);
    std::unique_ptr<shader_module> module = make_shader_module(this);
    if (!module
        || !module->create(this, word_ptr<const char>(cmd.data_[0]), cmd.data_[1],
            static_cast<shader_module_type>(lo32(cmd.data_[2])), word_ptr<std::string>(cmd.data_[4]))) {
        LOG_ERROR(driver_graphics, "Fail to create shader module!");
        complete_status(cmd.status_, -1, [result] {
            if (result) {
                *result = 0;
            }
        });
        return;
    }
    std::unique_ptr<graphics_object> object = std::move(module);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] {
        if (result) {
            *result = handle;
        }
    });
}

// A handle that names no shader module arrives at create as a null pointer, and create's result
// decides what follows. On failure only the status changes; neither output is written.
void shared_graphics_driver::create_program(command &cmd) {
    auto *vertex = dynamic_cast<shader_module *>(get_graphics_object(cmd.data_[0]));
    auto *fragment = dynamic_cast<shader_module *>(get_graphics_object(cmd.data_[1]));
    auto **metadata_out = word_ptr<const u8 *>(cmd.data_[2]);
    u64 *result = word_ptr<u64>(cmd.data_[3]);

    std::unique_ptr<shader_program> program = make_shader_program(this);
    if (!program || !program->create(this, vertex, fragment, word_ptr<std::string>(cmd.data_[4]))) {
        LOG_ERROR(driver_graphics, "Fail to create shader program!");
        complete_status(cmd.status_, -1);
        return;
    }
    // Must be fetched before the next line, since the move leaves program null.
    const u8 *metadata = metadata_out ? program->get_metadata() : nullptr;
    std::unique_ptr<graphics_object> object = std::move(program);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [=] {
        if (metadata_out) {
            *metadata_out = metadata;
        }
        if (result) {
            *result = handle;
        }
    });
}

void shared_graphics_driver::create_renderbuffer(command &cmd) {
    const vec2 size = unpack_vec2(cmd.data_[0]);
    const auto format = static_cast<texture_format>(lo32(cmd.data_[1]));
    u64 *result = word_ptr<u64>(cmd.data_[3]);
    // A null result pointer selects re-creation of the object named by word 2, so its handle stays
    // valid. create_texture, create_buffer and create_input_descriptors choose between new and
    // existing in the same way.
    if (!result) {
        // Re-create in place; a handle that names nothing is ignored.
        if (auto *rb = dynamic_cast<renderbuffer *>(get_graphics_object(cmd.data_[2]))) {
            rb->create(this, size, format);
        }
        return;
    }
    std::unique_ptr<renderbuffer> rb = make_renderbuffer(this);
    if (!rb) {
        complete_status(cmd.status_, -1);
        return;
    }
    rb->create(this, size, format);
    std::unique_ptr<graphics_object> object = std::move(rb);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
}

// Words: 0 colour handles, 1 their levels, 2 how many, 3 depth, 4 stencil, 5 the depth and stencil
// levels in its two halves, 6 the result. One bad handle fails the whole command with status -1,
// so no partly attached framebuffer is made.
void shared_graphics_driver::create_framebuffer(command &cmd) {
    const u64 *colour_handles = word_ptr<const u64>(cmd.data_[0]);
    const int *levels = word_ptr<const int>(cmd.data_[1]);
    const u32 count = lo32(cmd.data_[2]);
    const u64 depth_handle = cmd.data_[3];
    const u64 stencil_handle = cmd.data_[4];
    u64 *result = word_ptr<u64>(cmd.data_[6]);

    // No colours at all is allowed, as for a depth-only framebuffer, and then the two arrays may
    // be null.
    bool valid = count == 0 || (colour_handles && levels);
    std::vector<drawable *> colours;
    std::vector<int> colour_levels;
    // Testing valid first ends the loop at the first bad handle, and it keeps null arrays from
    // being read. A colour handle of 0 counts as bad.
    for (u32 i = 0; valid && i < count; i++) {
        drawable *d = dynamic_cast<drawable *>(get_graphics_object(colour_handles[i]));
        valid = d != nullptr;
        colours.push_back(d);
        colour_levels.push_back(levels[i]);
    }
    drawable *depth = nullptr;
    drawable *stencil = nullptr;
    // Depth and stencil may be 0, which means no attachment. A nonzero handle must name a
    // drawable, otherwise the framebuffer is refused.
    if (valid && depth_handle) {
        depth = dynamic_cast<drawable *>(get_graphics_object(depth_handle));
        valid = depth != nullptr;
    }
    if (valid && stencil_handle) {
        stencil = dynamic_cast<drawable *>(get_graphics_object(stencil_handle));
        valid = stencil != nullptr;
    }
    std::unique_ptr<framebuffer> fb;
    if (valid) {
        fb = make_framebuffer(this, colours, colour_levels, depth, static_cast<int>(lo32(cmd.data_[5])), stencil,
            static_cast<int>(hi32(cmd.data_[5])));
    }
    if (!fb) {
        complete_status(cmd.status_, -1);
        return;
    }
    std::unique_ptr<graphics_object> object = std::move(fb);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] {
        if (result) {
            *result = handle;
        }
    });
}

void shared_graphics_driver::create_texture(command &cmd) {
    const u64 w0 = cmd.data_[0];
    // Word 0 packs five fields: kind in bits 0 to 7, level in 8 to 15, internal format in 16 to
    // 31, format in 32 to 47 and type in 48 to 63. With the low 16 bits at 0x0102, the kind is 2
    // and the level 1.
    const int kind = static_cast<int>(w0 & 0xFF);
    const int level = static_cast<int>((w0 >> 8) & 0xFF);
    const auto internal_format = static_cast<texture_format>((w0 >> 16) & 0xFFFF);
    const auto format = static_cast<texture_format>((w0 >> 32) & 0xFFFF);
    const auto type = static_cast<texture_data_type>((w0 >> 48) & 0xFFFF);
    const void *data = word_ptr<const void>(cmd.data_[1]);
    u64 data_size = cmd.data_[2];
    const u64 pixels_per_line = cmd.data_[3];
    const u32 alignment = lo32(cmd.data_[4]);
    const vec3 size(static_cast<s32>(lo32(cmd.data_[5])), static_cast<s32>(hi32(cmd.data_[5])),
        static_cast<s32>(lo32(cmd.data_[6])));
    u64 *result = word_ptr<u64>(cmd.data_[8]);

    if (data) {
        const std::optional<u64> needed
            = uncompressed_upload_size(format, type, texture_extent(kind, size), pixels_per_line, alignment);
        // Short data does not stop the creation: the caller still gets a valid texture, only
        // without initial pixels. The size is cleared along with the pointer so that the two
        // agree.
        if (needed && data_size < *needed) {
            LOG_ERROR(driver_graphics, "Texture data of {} bytes is short of the {} it needs; created without it",
                data_size, *needed);
            data = nullptr;
            data_size = 0;
        }
    }

    if (!result) {
        auto *tex = dynamic_cast<texture *>(get_graphics_object(cmd.data_[7]));
        if (!tex) {
            LOG_ERROR(driver_graphics, "Texture object with handle {} does not exist!", cmd.data_[7]);
            return;
        }
        tex->create(this, kind, level, size, internal_format, format, type, data, data_size, pixels_per_line,
            alignment);
        return;
    }
    std::unique_ptr<texture> tex = make_texture(this);
    if (!tex) {
        complete_status(cmd.status_, -1);
        return;
    }
    tex->create(this, kind, level, size, internal_format, format, type, data, data_size, pixels_per_line, alignment);
    std::unique_ptr<graphics_object> object = std::move(tex);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
}

// Words: 0 data, 1 size, 2 upload hint, 3 the existing buffer when re-creating, 4 where a new
// handle goes.
void shared_graphics_driver::create_buffer(command &cmd) {
    const void *data = word_ptr<const void>(cmd.data_[0]);
    const u64 size = cmd.data_[1];
    const auto hint = static_cast<buffer_upload_hint>(cmd.data_[2] & 0xFFFF);
    u64 *result = word_ptr<u64>(cmd.data_[4]);
    if (!result) {
        if (auto *buf = dynamic_cast<buffer *>(get_graphics_object(cmd.data_[3]))) {
            buf->create(this, data, size, hint);
        }
        return;
    }
    std::unique_ptr<buffer> buf = make_buffer(this);
    if (!buf) {
        complete_status(cmd.status_, -1);
        return;
    }
    buf->create(this, data, size, hint);
    std::unique_ptr<graphics_object> object = std::move(buf);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
}

void shared_graphics_driver::create_input_descriptors(command &cmd) {
    auto *descriptors = word_ptr<input_descriptor>(cmd.data_[0]);
    const int count = static_cast<int>(lo32(cmd.data_[1]));
    u64 *result = word_ptr<u64>(cmd.data_[3]);
    if (!result) {
        if (auto *layout = dynamic_cast<input_descriptors *>(get_graphics_object(cmd.data_[2]))) {
            layout->modify(this, descriptors, count);
        }
        return;
    }
    std::unique_ptr<input_descriptors> layout = make_input_descriptors(this);
    if (!layout) {
        complete_status(cmd.status_, -1);
        return;
    }
    // A new layout is filled by the same modify call that changes an existing one, and it is
    // filled before it gets a handle.
    layout->modify(this, descriptors, count);
    std::unique_ptr<graphics_object> object = std::move(layout);
    const u64 handle = append_graphics_object(object);
    complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
}

// Handles only the object table: a bitmap handle is out of range there and has no effect. Bitmaps
// need destroy_bitmap, which also releases the current target.
void shared_graphics_driver::destroy_object(command &cmd) {
    delete_graphics_object(cmd.data_[0]);
}

void shared_graphics_driver::set_filter(command &cmd) {
    if (texture *tex = get_texture_of(cmd.data_[0])) {
        // A nonzero low half of word 1 selects the same filter as passing true does for new bitmap
        // textures; the high half holds the option.
        tex->set_filter_minmag(lo32(cmd.data_[1]) != 0,
            static_cast<filter_option>((cmd.data_[1] >> 32) & 0xFFFF));
    }
}

void shared_graphics_driver::set_texture_wrap(command &cmd) {
    if (texture *tex = get_texture_of(cmd.data_[0])) {
        tex->set_addressing_mode(static_cast<addressing_direction>(cmd.data_[1] & 0xFFFF),
            static_cast<addressing_option>((cmd.data_[1] >> 32) & 0xFFFF));
    }
}

void shared_graphics_driver::generate_mips(command &cmd) {
    if (texture *tex = get_texture_of(cmd.data_[0])) {
        tex->generate_mips();
    }
}

void shared_graphics_driver::set_max_mip_level(command &cmd) {
    if (texture *tex = get_texture_of(cmd.data_[0])) {
        tex->set_max_mip_level(lo32(cmd.data_[1]));
    }
}

void shared_graphics_driver::use_program(command &cmd) {
    if (auto *program = dynamic_cast<shader_program *>(get_graphics_object(cmd.data_[0]))) {
        program->use(this);
    }
}

void shared_graphics_driver::bind_texture(command &cmd) {
    if (drawable *d = get_drawable_of(cmd.data_[0])) {
        d->bind(this, static_cast<int>(lo32(cmd.data_[1])));
    }
}

void shared_graphics_driver::update_buffer(command &cmd) {
    if (auto *buf = dynamic_cast<buffer *>(get_graphics_object(cmd.data_[0]))) {
        buf->update_data(this, word_ptr<const void>(cmd.data_[1]), cmd.data_[2], cmd.data_[3]);
    }
}

void shared_graphics_driver::set_swizzle(command &cmd) {
    if (texture *tex = get_texture_of(cmd.data_[0])) {
        // The four channels sit in the low 16 bits of each 32-bit half: red and green sources in
        // word 1, blue and alpha in word 2.
        tex->set_channel_swizzle({ static_cast<channel_swizzle>(cmd.data_[1] & 0xFFFF),
            static_cast<channel_swizzle>((cmd.data_[1] >> 32) & 0xFFFF),
            static_cast<channel_swizzle>(cmd.data_[2] & 0xFFFF),
            static_cast<channel_swizzle>((cmd.data_[2] >> 32) & 0xFFFF) });
    }
}

void shared_graphics_driver::set_fb_color_buffer(command &cmd) {
    auto *fb = dynamic_cast<framebuffer *>(get_graphics_object(cmd.data_[0]));
    if (!fb) {
        return;
    }
    drawable *colour = nullptr;
    // Handle 0 passes a null colour buffer on, whereas a nonzero handle that names no drawable
    // leaves the framebuffer as it was.
    if (cmd.data_[1]) {
        colour = dynamic_cast<drawable *>(get_graphics_object(cmd.data_[1]));
        if (!colour) {
            return;
        }
    }
    fb->bind(this, framebuffer_bind_type::read_draw);
    fb->set_color_buffer(colour, static_cast<int>(lo32(cmd.data_[2])), static_cast<int>(lo32(cmd.data_[3])));
    fb->unbind(this);
}

void shared_graphics_driver::set_fb_depth_stencil_buffer(command &cmd) {
    auto *fb = dynamic_cast<framebuffer *>(get_graphics_object(cmd.data_[0]));
    if (!fb) {
        return;
    }
    drawable *depth = nullptr;
    drawable *stencil = nullptr;
    // Both handles are resolved before the framebuffer is bound, so one bad handle changes neither
    // attachment. Zero again stands for null.
    if (cmd.data_[1]) {
        depth = dynamic_cast<drawable *>(get_graphics_object(cmd.data_[1]));
        if (!depth) {
            return;
        }
    }
    if (cmd.data_[2]) {
        stencil = dynamic_cast<drawable *>(get_graphics_object(cmd.data_[2]));
        if (!stencil) {
            return;
        }
    }
    fb->bind(this, framebuffer_bind_type::read_draw);
    fb->set_depth_stencil_buffer(depth, stencil, static_cast<int>(lo32(cmd.data_[3])),
        static_cast<int>(hi32(cmd.data_[3])));
}

// Copies one entry, where kind 0 is a texture, 1 a renderbuffer, 3 a bitmap and any other value a
// buffer. A destination of 0 asks for a new object, whose handle is stored in the entry. That
// handle stays there even if the copy then fails, so the new object can still be found and
// destroyed.
bool shared_graphics_driver::copy_object(object_copy &entry) {
    if (entry.kind == 3) {
        bitmap *source = get_bitmap(entry.source);
        if (!source || !source->colour_texture) {
            return false;
        }
        if (entry.destination == 0) {
            auto made = std::make_unique<bitmap>(this, source->colour_texture->get_size(), source->bits_per_pixel,
                source->depth_stencil_bits);
            if (!made->colour_texture) {
                return false;
            }
            entry.destination = append_bitmap(std::move(made));
        }
        bitmap *destination = get_bitmap(entry.destination);
        return destination && destination->copy_from(this, *source);
    }

    graphics_object *source = get_graphics_object(entry.source);
    if (!source) {
        return false;
    }
    // An entry whose objects are of another kind than it says fails.
    auto make_destination = [&]() -> std::unique_ptr<graphics_object> {
        switch (entry.kind) {
        case 0:
            return make_texture(this);
        case 1:
            return make_renderbuffer(this);
        default:
            return make_buffer(this);
        }
    };
    const bool source_fits = entry.kind == 0 ? dynamic_cast<texture *>(source) != nullptr
        : entry.kind == 1                    ? dynamic_cast<renderbuffer *>(source) != nullptr
                                             : dynamic_cast<buffer *>(source) != nullptr;
    // Checked before a destination is made, so a wrong kind leaves no new object behind. The
    // dereferenced casts further down also depend on it.
    if (!source_fits) {
        return false;
    }
    if (entry.destination == 0) {
        std::unique_ptr<graphics_object> made = make_destination();
        if (!made) {
            return false;
        }
        entry.destination = append_graphics_object(made);
    }
    // Looked up again because append took ownership of the new object. source stays valid even if
    // the table grew, since the table holds pointers and the objects themselves do not move.
    graphics_object *destination = get_graphics_object(entry.destination);
    switch (entry.kind) {
    case 0: {
        auto *to = dynamic_cast<texture *>(destination);
        return to && to->copy_from(this, *dynamic_cast<texture *>(source));
    }
    case 1: {
        auto *to = dynamic_cast<renderbuffer *>(destination);
        return to && to->copy_from(this, *dynamic_cast<renderbuffer *>(source));
    }
    default: {
        auto *to = dynamic_cast<buffer *>(destination);
        return to && to->copy_from(this, *dynamic_cast<buffer *>(source));
    }
    }
}

void shared_graphics_driver::copy_objects(command &cmd) {
    auto *entries = word_ptr<object_copy>(cmd.data_[0]);
    const u64 count = cmd.data_[1];
    if (count == 0 || !entries) {
        complete_status(cmd.status_, 0);
        return;
    }
    // Work on a copy; the caller's entries are written back only while it
    // still waits.
    std::vector<object_copy> work(entries, entries + count);
    bool all = true;
    for (object_copy &entry : work) {
        // The call stands to the left of && so that it runs for every entry, even after an earlier
        // failure. Written the other way round, the first failure would skip the remaining copies.
        all = copy_object(entry) && all;
    }
    // One failed entry makes the status -1, yet the callback writes back all entries, including
    // the handles of objects made for those that worked.
    complete_status(cmd.status_, all ? 0 : -1, [&] { std::copy(work.begin(), work.end(), entries); });
}

// Each opcode leads to one handler, which must read the words in the layout its sender packed. An
// unknown opcode is only logged.
void shared_graphics_driver::dispatch(command &cmd) {
    switch (cmd.opcode_) {
    case graphics_driver_set_swapchain_size:
        set_swapchain_size(cmd);
        break;
    case graphics_driver_set_ortho_size:
        set_ortho_size(cmd);
        break;
    case graphics_driver_create_bitmap:
        create_bitmap(cmd);
        break;
    case graphics_driver_destroy_bitmap:
        destroy_bitmap(cmd);
        break;
    case graphics_driver_bind_bitmap:
        bind_bitmap(cmd);
        break;
    case graphics_driver_set_brush_color:
        set_brush_color(cmd);
        break;
    case graphics_driver_update_bitmap:
        update_bitmap(cmd);
        break;
    case graphics_driver_update_texture:
        update_texture(cmd);
        break;
    case graphics_driver_resize_bitmap:
        resize_bitmap(cmd);
        break;
    case graphics_driver_read_bitmap:
        read_bitmap(cmd);
        break;
    case graphics_driver_create_shader_module:
        create_module(cmd);
        break;
    case graphics_driver_create_shader_program:
        create_program(cmd);
        break;
    case graphics_driver_create_renderbuffer:
        create_renderbuffer(cmd);
        break;
    case graphics_driver_create_framebuffer:
        create_framebuffer(cmd);
        break;
    case graphics_driver_create_texture:
        create_texture(cmd);
        break;
    case graphics_driver_create_buffer:
        create_buffer(cmd);
        break;
    case graphics_driver_destroy_object:
        destroy_object(cmd);
        break;
    case graphics_driver_set_texture_filter:
        set_filter(cmd);
        break;
    case graphics_driver_set_texture_wrap:
        set_texture_wrap(cmd);
        break;
    case graphics_driver_generate_mips:
        generate_mips(cmd);
        break;
    case graphics_driver_set_max_mip_level:
        set_max_mip_level(cmd);
        break;
    case graphics_driver_use_program:
        use_program(cmd);
        break;
    case graphics_driver_bind_texture:
        bind_texture(cmd);
        break;
    case graphics_driver_update_buffer:
        update_buffer(cmd);
        break;
    case graphics_driver_set_swizzle:
        set_swizzle(cmd);
        break;
    case graphics_driver_create_input_descriptor:
        create_input_descriptors(cmd);
        break;
    case graphics_driver_set_framebuffer_color_buffer:
        set_fb_color_buffer(cmd);
        break;
    case graphics_driver_set_framebuffer_depth_stencil_buffer:
        set_fb_depth_stencil_buffer(cmd);
        break;
    case graphics_driver_copy_objects:
        copy_objects(cmd);
        break;
    default:
        LOG_ERROR(driver_graphics, "Unimplemented opcode {} for graphics driver", cmd.opcode_);
        break;
    }
}

} // namespace tavrin::drivers
