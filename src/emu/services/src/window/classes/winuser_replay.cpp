// Replay of stored drawing commands into graphics-driver commands (see
// store.h for threads).

#include <services/window/classes/store.h>

#include <services/fbs/bitmap.h>
#include <services/fbs/font.h>
#include <services/window/bitmap_cache.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace tavrin::epoc {

namespace {

using drivers::blend_factor;
using drivers::graphics_feature;

// Printable Latin-1, packed when a font's atlas is first used.
constexpr char16_t first_atlas_code = 0x20;
constexpr char16_t initial_atlas_count = 0xDF;

// The product is taken in float, so a large coordinate may round before it is scaled: 16777217 is
// read as 16777216 even at scale 1.
s32 trunc_scaled(s32 v, float scale) { return float_to_int(static_cast<float>(v) * scale); }

// v + 2^24 as a word is below 2^25 only when -2^24 <= v < 2^24, where a
// float holds v exactly: there trunc_scaled(v, 1.0f) is v itself.
constexpr u32 float_exact_span = 1u << 25;
// The bias moves the exact range to start at zero: -16777216 gives 0 and 16777215 gives 33554431,
// while 16777216 gives 33554432 and fails the test. Values below the range wrap to large words and
// fail too. The bound is a power of two, so the OR of several biased values is below it only when
// each one is, and callers test two or four coordinates with one compare.
u32 float_exact_bias(s32 v) { return static_cast<u32>(v) + (1u << 24); }

// Nearest integer, halves away from zero.
s32 round_scaled(float v) { return float_to_int(std::round(v)); }

// A bitmap as replay reads it: its checked fields and, for a server bitmap,
// the memory the cache uploads from.
struct replay_bitmap {
    // Set for a snapshot only, and borrowed from the record that is being replayed.
    const bitwise_bitmap *snapshot = nullptr;
    // Stays empty for a snapshot and when the cache's check refuses the bitmap; in the second case
    // fields() is null and the draw is dropped.
    std::optional<bitmap_memory> mem;
    // Zero means there is no texture to draw from.
    u64 texture = 0;

    // Read through here, not kept: the record copy moves with the struct.
    const bitwise_bitmap *fields() const { return mem ? &mem->fields : snapshot; }
};

} // namespace

// unit_scale_ is an exact compare made once here; a scale of 1.0001 takes the float path for every
// coordinate. Origin and clip are both in target units before scaling, so the scale is applied
// after the origin is added.
gdi_command_builder::gdi_command_builder(drivers::graphics_driver *driver, drivers::graphics_command_builder &builder,
    bitmap_cache &cache, drivers::filter_option filter, const vec2 &origin, float scale, const common::region &clip,
    bool premultiplied_layer)
    : driver_(driver)
    , builder_(builder)
    , cache_(cache)
    , filter_(filter)
    , origin_(origin)
    , scale_(scale)
    , unit_scale_(scale == 1.0f)
    , clip_(clip)
    , premultiplied_layer_(premultiplied_layer) {}

// At scale 1 the float round trip is skipped while every coordinate is one
// a float holds exactly; past 2^24 it must still round as a float does.
inline vec2 gdi_command_builder::target_point(const vec2 &p) const {
    // The origin goes in before the scale: with x 5, origin 10 and scale 2 the result is 30, not
    // 20. Coordinates come from recorded commands, so the sum wraps instead of overflowing a
    // signed int.
    const s32 x = wrap_add(p.x, origin_.x);
    const s32 y = wrap_add(p.y, origin_.y);
    if (unit_scale_ && (float_exact_bias(x) | float_exact_bias(y)) < float_exact_span) {
        return vec2(x, y);
    }
    return vec2(trunc_scaled(x, scale_), trunc_scaled(y, scale_));
}

// Inlined: a rectangle returned from a call is read back as one vector from
// two word stores, which stalls store forwarding on every command. One
// check covers all four coordinates.
inline rect gdi_command_builder::target_rect(const rect &r) const {
    const s32 x0 = wrap_add(r.top.x, origin_.x);
    const s32 y0 = wrap_add(r.top.y, origin_.y);
    const s32 x1 = wrap_add(wrap_add(r.top.x, r.size.x), origin_.x);
    const s32 y1 = wrap_add(wrap_add(r.top.y, r.size.y), origin_.y);
    if (unit_scale_ && (float_exact_bias(x0) | float_exact_bias(y0) | float_exact_bias(x1) | float_exact_bias(y1)) <
            float_exact_span) {
        return rect(vec2(x0, y0), vec2(wrap_sub(x1, x0), wrap_sub(y1, y0)));
    }
    // Both corners are scaled and the size is taken from their difference, so that neighbours
    // still meet. At scale 1.5, x 1 width 1 becomes 1 to 3 and x 2 width 1 becomes 3 to 4; scaling
    // the widths alone would make each 1 wide and leave a gap at 2.
    const vec2 top(trunc_scaled(x0, scale_), trunc_scaled(y0, scale_));
    const vec2 far(trunc_scaled(x1, scale_), trunc_scaled(y1, scale_));
    return rect(top, vec2(wrap_sub(far.x, top.x), wrap_sub(far.y, top.y)));
}

// Blending stays on after this call. A method that wants it for one draw ends with
// set_blend(false), or the formula would leak into the next command.
void gdi_command_builder::blend(blend_factor src_rgb, blend_factor dst_rgb, blend_factor src_alpha,
    blend_factor dst_alpha) {
    builder_.set_feature(graphics_feature::blend, true);
    builder_.blend_formula(drivers::blend_equation::add, drivers::blend_equation::add, src_rgb, dst_rgb, src_alpha,
        dst_alpha);
}

void gdi_command_builder::set_blend(bool on) { builder_.set_feature(graphics_feature::blend, on); }

void gdi_command_builder::set_filter(u64 texture) {
    builder_.set_texture_filter(texture, true, filter_);
    builder_.set_texture_filter(texture, false, filter_);
}

// The region is in unscaled target coordinates, with the origin already added; the scale is handed
// to the builder along with it.
void gdi_command_builder::clip_to_region(const common::region &r) {
    if (!r.rects_.empty()) {
        builder_.clip_bitmap_region(r, scale_);
        return;
    }
    // No rectangles means nothing is visible. A zero-sized clip rectangle, with the stencil test
    // off, cuts away later draws until another clip command replaces it.
    builder_.set_feature(graphics_feature::stencil_test, false);
    builder_.set_feature(graphics_feature::clipping, true);
    builder_.clip_bitmap_rect(rect(vec2(0, 0), vec2(0, 0)));
}

// The rectangle and line bodies and the dispatch are inlined into the
// segment loop, which replays thousands of them a frame.
[[gnu::always_inline]] inline void gdi_command_builder::draw_rect(const gdi_store_command_draw_rect_data &data,
    bool xor_mode, bool blended) {
    builder_.set_brush_color_detail(data.color);
    // xor_mode wins if both flags are set. The colour becomes s(1 - d) + d(1 - s): a white brush
    // turns d into 1 - d, so a second pass restores it, and a black brush changes nothing. The
    // alpha factors keep the target's alpha as it was.
    if (xor_mode) {
        blend(blend_factor::one_minus_dst_colour, blend_factor::one_minus_src_colour, blend_factor::zero,
            blend_factor::one);
    } else if (blended) {
        // Colour is mixed by the brush's alpha, while alpha adds up as coverage: 0.5 drawn over
        // 0.5 gives 0.5 + 0.5 * 0.5 = 0.75.
        blend(blend_factor::src_alpha, blend_factor::one_minus_src_alpha, blend_factor::one,
            blend_factor::one_minus_src_alpha);
    }
    builder_.draw_rectangle(target_rect(data.rect_));
    // A plain fill leaves the blend state alone, because on a premultiplied layer build_one has
    // just set the one it needs.
    if (xor_mode || blended) {
        set_blend(false);
    }
}

[[gnu::always_inline]] inline void gdi_command_builder::draw_line(const gdi_store_command_draw_line_data &data) {
    const vec2 start = target_point(data.start);
    const vec2 end = target_point(data.end);
    builder_.set_brush_color_detail(data.color);
    // At any scale but 1 even a one-pixel pen counts as thick, since it has to grow or shrink with
    // the picture.
    const bool thick = !unit_scale_ || data.pen_size != vec2(1, 1);
    // The axis test uses the mapped points, so a slightly slanted line whose ends fall on one row
    // after scaling is filled as a rectangle. Slanted lines and other pen styles go to the
    // driver's line call.
    if (thick && data.pen_style == static_cast<u8>(drivers::pen_style::solid) &&
        (start.x == end.x || start.y == end.y)) [[unlikely]] {
        draw_thick_line(start, end, data.pen_size);
        return;
    }
    builder_.set_pen_style(static_cast<drivers::pen_style>(data.pen_style));
    builder_.draw_line(start, end);
}

[[gnu::always_inline]] inline void gdi_command_builder::build_one(gdi_store_command &cmd) {
    // On a premultiplied layer a draw replaces the pixel with its colour times alpha: 200 at alpha
    // 128 of 255 is stored as about 100, with alpha 128. This is set again for each command
    // because masked bitmaps, raw textures and blended rectangles turn blending off when they
    // finish; those that need another formula set it after this.
    if (premultiplied_layer_) {
        blend(blend_factor::src_alpha, blend_factor::zero, blend_factor::one, blend_factor::zero);
    }
    // Plain fills and lines are most of a frame: two direct branches predict
    // better than the switch's indirect jump.
    if (cmd.type == gdi_store_command_draw_rect) [[likely]] {
        draw_rect(cmd.payload.draw_rect, false, false);
        return;
    }
    if (cmd.type == gdi_store_command_draw_line) [[likely]] {
        draw_line(cmd.payload.draw_line);
        return;
    }
    switch (cmd.type) {
    // The plain, xor and blended rectangles share one payload and differ only in the two flags.
    case gdi_store_command_draw_rect_xor:
        draw_rect(cmd.payload.draw_rect, true, false);
        break;
    case gdi_store_command_draw_rect_blended:
        draw_rect(cmd.payload.draw_rect, false, true);
        break;
    case gdi_store_command_draw_polygon:
        build_command_draw_polygon(cmd.payload.draw_polygon);
        break;
    case gdi_store_command_draw_bitmap:
        build_command_draw_bitmap(cmd.payload.draw_bitmap);
        break;
    case gdi_store_command_draw_text:
        build_command_draw_text(cmd.payload.draw_text);
        break;
    case gdi_store_command_set_clip_rect_single:
        build_command_set_clip_rect_single(cmd.payload.clip_single);
        break;
    case gdi_store_command_set_clip_rect_multiple:
        build_command_set_clip_rect_multiple(cmd.payload.clip_multiple);
        break;
    case gdi_store_command_disable_clip:
        build_command_disable_clip();
        break;
    case gdi_store_command_update_texture:
        build_command_update_texture(cmd);
        break;
    case gdi_store_command_draw_raw_texture:
        build_command_draw_raw_texture(cmd.payload.draw_raw_texture);
        break;
    // A record of a type not listed is passed over, and the rest of the segment still plays.
    default:
        break;
    }
}

// Records play in stored order, since a clip command governs the draws after it. The segment is
// not const: a texture update gives up its buffer as it plays.
void gdi_command_builder::build_segment(gdi_store_command_segment &seg) {
    for (gdi_store_command &cmd : seg.commands) {
        build_one(cmd);
    }
}

// Plays the uploads alone and draws nothing. It uses up the buffers, so a later build_segment over
// the same records passes the updates by.
void gdi_command_builder::build_texture_updates(gdi_store_command_segment &seg) {
    for (gdi_store_command &cmd : seg.commands) {
        if (cmd.type == gdi_store_command_update_texture) {
            build_command_update_texture(cmd);
        }
    }
}

void gdi_command_builder::build_single_command(gdi_store_command &cmd) { build_one(cmd); }

void gdi_command_builder::build_command_update_texture(gdi_store_command &cmd) {
    gdi_store_command_update_texture_data &u = cmd.payload.update_texture;
    // The buffer goes to the driver once; copies of the record share its owner.
    gdi_store_pixel_buffer *owner = cmd.pixels();
    u8 *buffer = owner ? owner->take() : u.buffer;
    // Cleared even when the owner supplied the bytes, so that this record cannot offer the same
    // raw pointer on a second replay.
    u.buffer = nullptr;
    if (!buffer) {
        return;
    }
    // Below the buffer check on purpose: the old handle is destroyed only by the replay that holds
    // the buffer, not again each time the record is played.
    if (u.handle_to_destroy) {
        builder_.destroy_bitmap(u.handle_to_destroy);
    }
    builder_.update_bitmap(u.handle, reinterpret_cast<const char *>(buffer), u.buffer_size, vec2(0, 0),
        u.region_size, u.pixels_per_line, false);
    if (u.apply_swizzle) {
        builder_.set_swizzle(u.handle, static_cast<drivers::channel_swizzle>(u.swizzle[0]),
            static_cast<drivers::channel_swizzle>(u.swizzle[1]), static_cast<drivers::channel_swizzle>(u.swizzle[2]),
            static_cast<drivers::channel_swizzle>(u.swizzle[3]));
    }
}

// A callable form of the inlined body. Unlike build_one it does not set the premultiplied layer's
// blend first, so a direct caller starts from whatever blend state is in force.
void gdi_command_builder::build_command_draw_rect(const gdi_store_command_draw_rect_data &data, bool xor_mode,
    bool blended) {
    draw_rect(data, xor_mode, blended);
}

void gdi_command_builder::build_command_draw_line(const gdi_store_command_draw_line_data &data) { draw_line(data); }

// A solid line along an axis, wider than one pixel or scaled, fills a
// rectangle whose edges round as the pen does.
void gdi_command_builder::draw_thick_line(const vec2 &start, const vec2 &end, const vec2 &pen_size) {
    // The ends are already in target pixels, but the pen size is not and is scaled below. When
    // both flags are true the line is a single point.
    const bool vertical = start.x == end.x;
    const bool horizontal = start.y == end.y;
    const float pw = static_cast<float>(pen_size.x) * scale_;
    const float ph = static_cast<float>(pen_size.y) * scale_;
    // Pen sizes and ends are the guest's: sums in 64 bits, clamped to an int.
    const auto clamped = [](s64 v) { return static_cast<s32>(std::clamp<s64>(v, INT32_MIN, INT32_MAX)); };
    // The rectangle starts half a pen before the line's start on both axes, with the half cut to a
    // whole pixel: a pen 3 wide at scale 1 moves it back by 1.
    const vec2 top(clamped(s64(start.x) - float_to_int(pw * 0.5f)), clamped(s64(start.y) - float_to_int(ph * 0.5f)));
    vec2 size;
    if (vertical && horizontal) {
        // A point takes the size of the pen: a 2 by 2 pen at scale 1.5 fills 3 by 3.
        size = vec2(float_to_int(pw), float_to_int(ph));
    } else if (vertical) {
        // The length runs from the start to half a pen past the end. From (10, 20) to (10, 30)
        // with a 3 by 3 pen at scale 1, the top is (9, 19) and the size is 3 by 10 + 2 = 12.
        size = vec2(round_scaled(pw), clamped(s64(end.y) - start.y + round_scaled(ph * 0.5f)));
    } else {
        size = vec2(clamped(s64(end.x) - start.x + round_scaled(pw * 0.5f)), round_scaled(ph));
    }
    builder_.draw_rectangle(rect(top, size));
}

void gdi_command_builder::build_command_draw_polygon(const gdi_store_command_draw_polygon_data &data) {
    const vec2 *from = data.point_list();
    // A missing point list gives no points, whatever the count says. The mapped points go into a
    // local copy, so the record keeps its own coordinates and can be replayed at another origin or
    // scale.
    std::vector<vec2> points(from ? data.count : 0);
    for (std::size_t i = 0; i < points.size(); ++i) {
        points[i] = target_point(from[i]);
    }
    builder_.set_brush_color_detail(data.color);
    builder_.set_pen_style(static_cast<drivers::pen_style>(data.pen_style));
    builder_.draw_polygons(points.data(), points.size());
}

void gdi_command_builder::build_command_draw_text(const gdi_store_command_draw_text_data &data) {
    builder_.set_brush_color_detail(data.color);
    fbsfont *font = data.font;
    adapter::font_file_adapter_base *adapter = font ? font->face.adapter : nullptr;
    // The atlas makes its bitmap through the driver: without one there is
    // nothing to draw into.
    if (!adapter || !data.text || !driver_) {
        return;
    }
    font_atlas &atlas = font->atlas;
    // A scalable face is rasterised at the target's size, so a change of
    // display scale rebuilds its atlas; a fixed-size face is stretched.
    const bool scalable = adapter->vectorizable();
    // For a fixed-size face the atlas keeps the face's own height, and draw_text stretches it by
    // the display scale.
    s32 size = font->face.metrics.max_height;
    float atlas_scale = scale_;
    if (scalable) {
        // For a scalable face metric_index serves as the unscaled size: 12 at scale 1.5 asks for
        // glyphs of 18.
        size = float_to_int(scale_ * static_cast<float>(font->face.metric_index));
        if (atlas.bitmap_handle() && atlas.font_size() != size) {
            atlas.destroy(driver_);
        }
        // The glyphs already have the target's size, so stretching them as well would apply the
        // scale twice.
        atlas_scale = 1.0f;
    }
    // Reached on the font's first use and after the destroy above. The atlas belongs to the font,
    // so later text commands that name the same font find it ready.
    if (!atlas.bitmap_handle()) {
        const u32 selector = scalable ? static_cast<u32>(size) : font->face.metric_index;
        atlas.init(adapter, font->face.face_index, first_atlas_code, initial_atlas_count, size, selector);
    }
    atlas.draw_text(std::u16string(data.text), target_rect(data.text_box),
        static_cast<text_alignment>(data.alignment), driver_, builder_, vecx<float, 2>(atlas_scale, atlas_scale),
        premultiplied_layer_, scalable ? font->face.metric_index : 0, scale_);
}

void gdi_command_builder::build_command_draw_bitmap(const gdi_store_command_draw_bitmap_data &data) {
    // A snapshot (flags 2 and 4) is a host copy of the record whose texture
    // was made when it was stored; a server bitmap goes through the accessor.
    auto resolve = [&](void *pointer, bool bitwise, u64 stored) {
        replay_bitmap b;
        b.texture = stored;
        // A snapshot never reaches the cache; if its stored texture is zero, the draw is skipped.
        if (bitwise) {
            b.snapshot = static_cast<const bitwise_bitmap *>(pointer);
            return b;
        }
        fbsbitmap *bmp = static_cast<fbsbitmap *>(pointer)->final_clean();
        b.mem = cache_.check(bmp);
        if (!b.mem) {
            return b;
        }
        // A texture stored with the record is used as it is. Otherwise the cache finds or makes
        // one, and is given this builder for any commands that needs.
        if (!b.texture) {
            b.texture = cache_.add_or_get(driver_, *b.mem, &builder_);
        }
        return b;
    };
    if (!data.source) {
        return;
    }
    const replay_bitmap source = resolve(data.source, data.flags & gdi_store_bitmap_source_bitwise,
        data.source_texture);
    if (!source.fields() || !source.texture) {
        return;
    }
    replay_bitmap mask;
    if (data.mask) {
        mask = resolve(data.mask, data.flags & gdi_store_bitmap_mask_bitwise, data.mask_texture);
        // Drawing without the mask would paint what it hides.
        if (!mask.fields() || !mask.texture) {
            return;
        }
    }
    const vec2 bitmap_size(static_cast<s32>(source.fields()->header.width),
        static_cast<s32>(source.fields()->header.height));
    rect dest = data.dest_rect;
    rect src = data.source_rect;
    // A zero size means "not given" and is filled in for each axis by itself: the source's size
    // first, then the bitmap's. With both widths zero, a 64-wide bitmap is drawn 64 wide.
    if (dest.size.x == 0) {
        dest.size.x = src.size.x ? src.size.x : bitmap_size.x;
    }
    if (dest.size.y == 0) {
        dest.size.y = src.size.y ? src.size.y : bitmap_size.y;
    }
    rect target = target_rect(dest);
    // A blit that asks for more than the bitmap holds is cut to the bitmap. Without a mask the
    // full target is painted white first: for 100 columns from a 60-wide bitmap at scale 1, all
    // 100 turn white and the bitmap then covers the first 60. With a mask the rest of the target
    // is left untouched.
    if ((data.flags & gdi_store_bitmap_blit) && (src.size.x > bitmap_size.x || src.size.y > bitmap_size.y)) {
        if (!mask.texture) {
            builder_.set_brush_color_detail(vec4(255, 255, 255, 255));
            builder_.draw_rectangle(target);
        }
        src.size.x = std::min(src.size.x, bitmap_size.x);
        src.size.y = std::min(src.size.y, bitmap_size.y);
        // The target shrinks with the source, or the shorter source would be stretched over the
        // full area.
        target.size = vec2(trunc_scaled(src.size.x, scale_), trunc_scaled(src.size.y, scale_));
    }
    const bool invert = data.flags & gdi_store_bitmap_invert_mask;
    u32 driver_flags = 0;
    bool mask_swizzled = false;
    if (!mask.texture) {
        driver_flags = 8 | (invert ? 2 : 0);
        // The layer's formula from build_one would multiply the colours by alpha; for this mode
        // blending is off, so the pixels are stored as they are.
        if (premultiplied_layer_ && source.fields()->current_display_mode() == display_mode_color16map) {
            set_blend(false);
        }
    } else {
        // The mask's mode decides where its alpha is read from: these three modes use the
        // texture's alpha channel as it stands, the others need the swizzle below.
        const display_mode mask_mode = mask.fields()->current_display_mode();
        if (mask_mode == display_mode_gray256 || mask_mode == display_mode_color16ma ||
            mask_mode == display_mode_color16map) {
            blend(blend_factor::src_alpha, blend_factor::one_minus_src_alpha, blend_factor::one,
                blend_factor::one_minus_src_alpha);
        } else {
            // On a premultiplied layer the target's alpha is reduced by the source's before the
            // two are added, so it stays a coverage value; elsewhere it is added in full.
            blend(blend_factor::src_alpha, blend_factor::one_minus_src_alpha, blend_factor::one,
                premultiplied_layer_ ? blend_factor::one_minus_src_alpha : blend_factor::one);
            driver_flags = 8 | (invert ? 2 : 0);
            // Red is routed to alpha, so the mask's brightness decides how much of the source
            // shows.
            builder_.set_swizzle(mask.texture, drivers::channel_swizzle::red, drivers::channel_swizzle::green,
                drivers::channel_swizzle::blue, drivers::channel_swizzle::red);
            mask_swizzled = true;
        }
    }
    set_filter(source.texture);
    if (mask.texture) {
        set_filter(mask.texture);
    }
    const bool tiled = data.flags & gdi_store_bitmap_tiled;
    // Repeat lets a source rectangle larger than the bitmap wrap round. The mode belongs to the
    // texture, which later commands may draw from again, so it goes back to clamping after the
    // draw.
    if (tiled) {
        builder_.set_texture_addressing_mode(source.texture, drivers::addressing_direction::s,
            drivers::addressing_option::repeat);
        builder_.set_texture_addressing_mode(source.texture, drivers::addressing_direction::t,
            drivers::addressing_option::repeat);
    }
    builder_.draw_bitmap(source.texture, mask.texture, target, src, vec2(0, 0), 0.0f, driver_flags);
    if (tiled) {
        builder_.set_texture_addressing_mode(source.texture, drivers::addressing_direction::s,
            drivers::addressing_option::clamp_to_edge);
        builder_.set_texture_addressing_mode(source.texture, drivers::addressing_direction::t,
            drivers::addressing_option::clamp_to_edge);
    }
    // Undoes what the mask branch set. The swizzle is also kept on the texture, and left in place
    // it would give wrong alpha to a later draw of the same bitmap.
    if (mask.texture) {
        set_blend(false);
        if (mask_swizzled) {
            builder_.set_swizzle(mask.texture, drivers::channel_swizzle::red, drivers::channel_swizzle::green,
                drivers::channel_swizzle::blue, drivers::channel_swizzle::alpha);
        }
    }
}

void gdi_command_builder::build_command_draw_raw_texture(const gdi_store_command_draw_raw_texture_data &data) {
    // A source factor of one takes the texture's colours as already multiplied by their alpha.
    // Blending is switched off again after the draw.
    blend(blend_factor::one, blend_factor::one_minus_src_alpha, blend_factor::one, blend_factor::one_minus_src_alpha);
    set_filter(data.texture);
    builder_.draw_bitmap(data.texture, 0, target_rect(data.dest_rect), rect(), vec2(0, 0), 0.0f, data.draw_flags);
    set_blend(false);
}

void gdi_command_builder::build_command_set_clip_rect_single(const gdi_store_command_set_clip_rect_single_data &data) {
    common::region r;
    // The origin is added but not the scale, which clip_to_region passes on; scaling here would
    // apply it twice.
    r.rects_.push_back(rect(data.clip_rect.top + origin_, data.clip_rect.size));
    // Intersecting with clip_ lets a command narrow the drawing area but never widen it.
    clip_to_region(r.intersect(clip_));
}

void gdi_command_builder::build_command_set_clip_rect_multiple(
    const gdi_store_command_set_clip_rect_multiple_data &data) {
    common::region r;
    // A missing list leaves the region empty, which clips everything away instead of lifting the
    // clip.
    if (data.clipping_rects) {
        for (u32 i = 0; i < data.count; ++i) {
            r.add_rect(rect(data.clipping_rects[i].top + origin_, data.clipping_rects[i].size));
        }
    }
    clip_to_region(r.intersect(clip_));
}

// Dropping a command's clip still leaves clip_ in force, so drawing stays inside the area given to
// the constructor.
void gdi_command_builder::build_command_disable_clip() {
    // An empty drawing area draws nothing, rather than the whole target.
    clip_to_region(clip_);
}

} // namespace tavrin::epoc
