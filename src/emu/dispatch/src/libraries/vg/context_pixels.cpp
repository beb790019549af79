// Guest OS thread only: pixels between host memory (the guest's bytes,
// copied in and out by the entry functions) and framebuffers. Read-backs
// flush the list and wait for the driver thread.

#include "libraries/vg/context.h"
#include "libraries/vg/pixel_format.h"
#include "libraries/vg/shader.h"
#include "libraries/vg/shader_text.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <common/log.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace tavrin::gnuVG {

namespace {
// Moves rectangles of pixels from framebuffer to memory, from memory to framebuffer and between
// framebuffers, clipping each to its region before anything is sized. The three transfers lean on
// one another: an upload to the surface or a scaled target fills an unscaled temporary and then
// copies that, while a framebuffer copy goes through memory, through a temporary, or as a textured
// quad. Uploads and draws are recorded in cmd_builder, but a read goes straight to the driver, so
// recorded work has to be flushed before it.
struct region {
    s32 x, y, width, height;
};

// A transfer's own unscaled framebuffer: its driver objects go back (the
// surface current again if it was bound) however the transfer ends.
class transfer_temporary {
public:
    transfer_temporary(Context &c, const GraphicState &state)
        : c_(c)
        , state_(state) {}
    // A second owner of the same handles would give them back to the pools twice.
    transfer_temporary(const transfer_temporary &) = delete;
    transfer_temporary &operator=(const transfer_temporary &) = delete;
    ~transfer_temporary() {
        // create_framebuffer fills the record only when it succeeds, so a failed creation leaves
        // no texture and nothing to give back.
        if (!fb.texture) {
            return;
        }
        // Deleting a bound framebuffer binds the surface, which records commands and may throw; an
        // exception leaving a destructor would end the process.
        try {
            c_.delete_framebuffer(state_, &fb);
        } catch (...) {
            // Only recording the surface's binding failed.
        }
    }

    Context::FrameBuffer fb;

private:
    Context &c_;
    // Held by reference and used by the destructor, so the state must outlive the temporary.
    const GraphicState &state_;
};

// A null subset, or one with a negative width, stands for the whole framebuffer. Sizes and offsets
// are in unscaled pixels, as in the record itself.
region region_of(const Context::FrameBuffer &fb, const Context::FrameBufferSubsetInfo *subset) {
    if (subset && subset->width >= 0) {
        return {subset->x, subset->y, subset->width, subset->height};
    }
    return {0, 0, fb.width, fb.height};
}

// Describes the layout of the incoming bytes, not how the texture stores them. The default covers
// the ARGB and XRGB formats too, which is right only because copy_memory_to_framebuffer has put
// their rows through repack_row before the upload.
void upload_format_of(u32 format, drivers::texture_format &upload, drivers::texture_data_type &type) {
    type = drivers::texture_data_type::ubyte;
    switch (format) {
    case vg::sRGB_565:
        upload = drivers::texture_format::rgb;
        type = drivers::texture_data_type::ushort_565;
        break;
    case vg::sRGBA_5551:
        upload = drivers::texture_format::rgba;
        type = drivers::texture_data_type::ushort_5551;
        break;
    case vg::A_8:
        upload = drivers::texture_format::r;
        break;
    case vg::sBGRA_8888:
        upload = drivers::texture_format::bgra;
        break;
    default:
        upload = drivers::texture_format::rgba;
        break;
    }
}
} // namespace

void Context::copy_framebuffer_to_memory(const GraphicState &state, FrameBuffer *source,
                                         const FrameBufferSubsetInfo *subset, u8 *data, s64 stride, u32 format,
                                         s32 sx, s32 sy, s32 width, s32 height) {
    if (!data || width < 1 || height < 1) {
        set_error(vg::illegal_argument_error);
        return;
    }
    // A positive scale means the texture may have more texels than width x height, so a rectangle
    // in guest pixels would not match what is read. Such sources are logged and skipped, without
    // setting an error for the guest.
    if (!source || source == &surface_fb_ || source->scale > 0) {
        LOG_ERROR(hle_dispatcher, "Reading back from the drawing surface is not supported!\n");
        return;
    }
    if (!is_transfer_format(format)) {
        set_error(vg::unsupported_image_format_error);
        return;
    }
    // A dummy texel asks whether the source format can be turned into channels at all, before any
    // linking or flushing is done for it.
    u8 probe[4] = {}, channels[4];
    if (!source_channels(source->format, probe, channels)) {
        return;
    }
    const region r = region_of(*source, subset);
    // The rectangle is cut to the region, with the ends summed in 64 bits so that a large start
    // plus width cannot wrap. With sx = -3, width = 10 and a region 100 wide, x0 = 0 and x1 = 7:
    // seven columns are read.
    const s32 x0 = std::max(sx, 0), y0 = std::max(sy, 0);
    const s32 x1 = static_cast<s32>(std::min<s64>(r.width, static_cast<s64>(sx) + width));
    const s32 y1 = static_cast<s32>(std::min<s64>(r.height, static_cast<s64>(sy) + height));
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    // Comes before the flush because linking may itself record commands, such as attaching the
    // texture to a pooled framebuffer handle, and the read needs those carried out.
    if (!link_buffers_for_framebuffer_and_scale(state, source)) {
        return;
    }
    // A list that holds only what the last flush opened it with has nothing
    // the read must wait for.
    if (has_unflushed_commands()) {
        flush_to_driver(state, false);
    }
    const s32 w = x1 - x0, h = y1 - y0;
    const u32 bpp = transfer_bytes_per_pixel(format);
    // Texels are read as four bytes each whatever the guest's format: 7 pixels of sRGB_565 take 28
    // bytes here but 14 in guest memory.
    const std::size_t row_bytes = static_cast<std::size_t>(w) * 4;
    // Skips the rows and pixels that clipping cut off, so the rest keeps its place: with sx = -3
    // the first texel lands three pixels into the row. Guest bytes outside the clipped part are
    // not written by the packing below.
    u8 *first = data + (y0 - sy) * stride + static_cast<s64>(x0 - sx) * bpp;
    // Texels that land as they are read, in rows that follow each other, are
    // read straight into place.
    if (stride == static_cast<s64>(row_bytes) && source_channels_as_read(source->format) &&
        (format == vg::sRGBA_8888 || format == vg::sRGBA_8888_PRE) &&
        vg::is_premultiplied(format) == vg::is_premultiplied(source->format)) {
        drivers::read_framebuffer(state.driver, source->framebuffer, vec2(r.x + x0, r.y + y0), vec2(w, h),
                                  drivers::texture_format::rgba, drivers::texture_data_type::ubyte, first);
        return;
    }
    const auto texels = std::make_unique_for_overwrite<u8[]>(row_bytes * h);
    // A nonzero result means the read failed; the guest's memory is then left as it was.
    if (drivers::read_framebuffer(state.driver, source->framebuffer, vec2(r.x + x0, r.y + y0), vec2(w, h),
                                  drivers::texture_format::rgba, drivers::texture_data_type::ubyte,
                                  texels.get()) != 0) {
        return;
    }
    // Each row is first rewritten in place as channels of the source format, then packed into the
    // guest's format. Stepping by the signed stride lets a negative one walk upwards through
    // memory.
    for (s32 y = 0; y < h; ++y) {
        u8 *row = texels.get() + row_bytes * static_cast<std::size_t>(y);
        source_row_channels(source->format, row, static_cast<u32>(w));
        pack_row(row, static_cast<u32>(w), source->format, format, first + y * stride);
    }
}

void Context::copy_memory_to_framebuffer(const GraphicState &state, FrameBuffer *target,
                                         const FrameBufferSubsetInfo *subset, const u8 *data, s64 stride, u32 format,
                                         s32 dx, s32 dy, s32 width, s32 height) {
    if (!data || width < 1 || height < 1) {
        set_error(vg::illegal_argument_error);
        return;
    }
    if (!is_transfer_format(format)) {
        set_error(vg::unsupported_image_format_error);
        return;
    }
    if (!target) {
        return;
    }
    // Clipped first: only the part that lands in the target is ever sized,
    // whatever width and height the guest gave.
    const region r = region_of(*target, subset);
    const s32 x0 = std::max(dx, 0), y0 = std::max(dy, 0);
    const s32 x1 = static_cast<s32>(std::min<s64>(r.width, static_cast<s64>(dx) + width));
    const s32 y1 = static_cast<s32>(std::min<s64>(r.height, static_cast<s64>(dy) + height));
    if (x1 <= x0 || y1 <= y0) {
        return;
    }
    const u32 bpp = transfer_bytes_per_pixel(format);
    const s32 w = x1 - x0, h = y1 - y0;
    // Same offset as for a read-back: the guest's pixels before x0 and y0 are stepped over, not
    // uploaded.
    const u8 *first = data + static_cast<s64>(y0 - dy) * stride + static_cast<s64>(x0 - dx) * bpp;
    if (target == &surface_fb_ || target->scale > 0) {
        // Through an unscaled temporary, drawn into the scaled target.
        transfer_temporary temporary(*this, state);
        // The temporary takes the data's own format and is unscaled, so the nested upload below
        // goes straight to its texture and cannot come back to this branch.
        if (!create_framebuffer(state, &temporary.fb, format, w, h, vg::image_quality_nonantialiased, true)) {
            return;
        }
        copy_memory_to_framebuffer(state, &temporary.fb, nullptr, first, stride, format, 0, 0, w, h);
        copy_framebuffer_to_framebuffer(state, target, &temporary.fb, x0, y0, 0, 0, w, h, subset, nullptr);
        return;
    }
    const bool target_pre = vg::is_premultiplied(target->format), data_pre = vg::is_premultiplied(format);
    // These formats keep alpha or X ahead of the colours, while upload_format_of sends them as
    // rgba, so their bytes must be put in order first.
    const bool reorder = format == vg::sXRGB_8888 || format == vg::sARGB_8888 || format == vg::sARGB_8888_PRE;
    std::vector<u8> packed;
    s64 row_stride = stride;
    // A stride below 1 cannot be given to the driver as a row length, so those rows are gathered
    // into a tight buffer as well. A difference in premultiplication matters for four-byte pixels
    // only; at most one of the two flags passed to repack_row is true.
    if (reorder || stride < 1 || (bpp == 4 && target_pre != data_pre)) {
        const std::size_t row_bytes = static_cast<std::size_t>(w) * bpp;
        packed.resize(row_bytes * h);
        for (s32 y = 0; y < h; ++y) {
            repack_row(first + y * stride, static_cast<u32>(w), format, target_pre && !data_pre, data_pre && !target_pre,
                       packed.data() + row_bytes * y);
        }
        first = packed.data();
        row_stride = static_cast<s64>(row_bytes);
    }
    // The row length is passed in whole pixels, so a remainder makes rows drift: a stride of 7
    // with 2-byte pixels becomes 3 pixels, or 6 bytes.
    if (row_stride % bpp != 0) {
        LOG_WARN(hle_dispatcher, "Stride byte count is odd compare to pixel size! VG Image may contains distortion!");
    }
    drivers::texture_format upload;
    drivers::texture_data_type type;
    upload_format_of(format, upload, type);
    // The last row counts only up to its last pixel, as the guest's memory may end there. For w =
    // 10, h = 4, four-byte pixels and a stride of 64, that is 64 * 3 + 40 = 232 bytes.
    const std::size_t bytes = static_cast<std::size_t>(row_stride * (h - 1) + static_cast<s64>(w) * bpp);
    cmd_builder.update_texture(target->texture, reinterpret_cast<const char *>(first), bytes, 0, upload, type,
                               vec3(r.x + x0, r.y + y0, 0), vec3(w, h, 0), static_cast<std::size_t>(row_stride / bpp),
                               1);
}

void Context::copy_framebuffer_to_framebuffer(const GraphicState &state, FrameBuffer *destination,
                                              FrameBuffer *source, s32 dx, s32 dy, s32 sx, s32 sy, s32 width,
                                              s32 height, const FrameBufferSubsetInfo *destination_subset,
                                              const FrameBufferSubsetInfo *source_subset) {
    if (!source || !destination) {
        return;
    }
    if (source == &surface_fb_) {
        LOG_ERROR(hle_dispatcher, "Copying from the drawing surface is not supported!\n");
        return;
    }
    const region d = region_of(*destination, destination_subset);
    const region s = region_of(*source, source_subset);
    // Source and destination must move together, so the start that lies further below zero sets
    // the shift for both. With sx = -2, dx = -5 and width = 20 the shift is 5: the copy reads from
    // 3, writes at 0 and is at most 15 wide.
    const s64 shift_x = std::max<s64>(0, -std::min<s64>(sx, dx));
    const s64 shift_y = std::max<s64>(0, -std::min<s64>(sy, dy));
    const s64 w = std::min({static_cast<s64>(s.width) - sx - shift_x, static_cast<s64>(width) - shift_x,
                            static_cast<s64>(d.width) - dx - shift_x});
    const s64 h = std::min({static_cast<s64>(s.height) - sy - shift_y, static_cast<s64>(height) - shift_y,
                            static_cast<s64>(d.height) - dy - shift_y});
    if (w < 1 || h < 1) {
        return;
    }
    // The subset offsets are added here, so the nested calls below pass null subsets; giving them
    // the subsets again would count the offsets twice.
    const s32 Dx = static_cast<s32>(dx + d.x + shift_x), Dy = static_cast<s32>(dy + d.y + shift_y);
    const s32 Sx = static_cast<s32>(sx + s.x + shift_x), Sy = static_cast<s32>(sy + s.y + shift_y);
    const s32 W = static_cast<s32>(w), H = static_cast<s32>(h);
    const bool one_pre = vg::is_premultiplied(destination->format) != vg::is_premultiplied(source->format);
    // A_8 keeps its alpha in the texture's red channel, and a change of premultiplication needs
    // arithmetic on the pixels, so both go through memory. The buffer is already in the
    // destination's format, which leaves the upload nothing to convert. Both sides must be
    // unscaled because copy_framebuffer_to_memory refuses a scaled source.
    if (destination != &surface_fb_ && (destination->format == vg::A_8 || one_pre) && destination->scale <= 0 &&
        source->scale <= 0) {
        const s64 row = calculate_image_data_stride(destination->format, W);
        std::vector<u8> buffer(static_cast<std::size_t>(row * H), 0);
        copy_framebuffer_to_memory(state, source, nullptr, buffer.data(), row, destination->format, Sx, Sy, W, H);
        copy_memory_to_framebuffer(state, destination, nullptr, buffer.data(), row, destination->format, Dx, Dy, W, H);
        return;
    }
    // A texture cannot be reliably sampled while it is being drawn to. Textures are compared
    // rather than records, since a child image has its own record but shares its parent's texture.
    // Each nested copy then has two different textures, so this branch is not entered again.
    if (source->texture == destination->texture) {
        transfer_temporary temporary(*this, state);
        if (!create_framebuffer(state, &temporary.fb, source->format, W, H, vg::image_quality_nonantialiased,
                                true)) {
            return;
        }
        copy_framebuffer_to_framebuffer(state, &temporary.fb, source, 0, 0, Sx, Sy, W, H, nullptr, nullptr);
        copy_framebuffer_to_framebuffer(state, destination, &temporary.fb, Dx, Dy, 0, 0, W, H, nullptr, nullptr);
        return;
    }
    if (!state.shaders) {
        return;
    }
    // From here on, each way out must call restore_current_framebuffer, or the stack keeps an
    // extra entry.
    save_current_framebuffer();
    apply_state_changes(state);
    // A failed bind has already moved current_fb_ to the destination, so the earlier target must
    // be restored in that case too.
    if (!render_to_framebuffer(state, destination == &surface_fb_ ? nullptr : destination)) {
        restore_current_framebuffer(state);
        return;
    }
    // render_to_framebuffer may have turned the stencil test on for the scissor rectangles. They
    // must not cut a copy into an image; a copy to the surface keeps them.
    if (destination != &surface_fb_) {
        cmd_builder.set_feature(drivers::graphics_feature::stencil_test, false);
    }
    current_shader_ = state.shaders->get_shader(state.driver, caps::image);
    Shader *shader = current_shader_;
    shader->set_builder(&cmd_builder);
    shader->use_shader();
    // The corners are mapped by surface_ before they are handed over, so the shader must not
    // transform them again.
    float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    shader->set_matrix(identity);
    // The copy has to replace the destination's pixels, alpha included, whatever blend mode the
    // guest has set.
    const u32 saved_blend = blending_;
    const bool blend_changed = saved_blend != blend_src;
    if (blend_changed) {
        blending_ = blend_src;
        sync_blend_mode();
    }
    cmd_builder.set_texture_addressing_mode(source->texture, drivers::addressing_direction::s,
                                            drivers::addressing_option::clamp_to_edge);
    cmd_builder.set_texture_addressing_mode(source->texture, drivers::addressing_direction::t,
                                            drivers::addressing_option::clamp_to_edge);
    shader->set_texture(source->texture);
    float quad[8];
    const Point corners[4] = {Point(static_cast<float>(Dx), static_cast<float>(Dy)),
                              Point(static_cast<float>(Dx + W), static_cast<float>(Dy)),
                              Point(static_cast<float>(Dx + W), static_cast<float>(Dy + H)),
                              Point(static_cast<float>(Dx), static_cast<float>(Dy + H))};
    for (int i = 0; i < 4; ++i) {
        const Point p = surface_.map_point(corners[i]);
        quad[2 * i] = p.x;
        quad[2 * i + 1] = p.y;
    }
    // Dividing by the unscaled size gives fractions that hold at any texture scale: Sx = 16 and W
    // = 32 in a source 64 wide give 0.25 to 0.75.
    const float sw = static_cast<float>(source->width), sh = static_cast<float>(source->height);
    const float u0 = static_cast<float>(Sx) / sw, v0 = static_cast<float>(Sy) / sh;
    const float u1 = static_cast<float>(Sx + W) / sw, v1 = static_cast<float>(Sy + H) / sh;
    const float texcoords[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
    // Two triangles sharing the diagonal from corner 0 to corner 2.
    const u32 indices[6] = {0, 1, 2, 0, 2, 3};
    setup_buffers_and_descriptors(state.driver, quad, 32, 0, texcoords, 32, 0);
    render_elements(state, indices, 6);
    // The guest's mode is put back at once, and the changed flag is cleared because the mode has
    // just been synced.
    if (blend_changed) {
        blending_ = saved_blend;
        sync_blend_mode();
        state_flags_ &= ~state_blend_changed;
    }
    restore_current_framebuffer(state);
}

} // namespace tavrin::gnuVG
