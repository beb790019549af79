// The glyph atlas. Runs where the window server replays drawing commands,
// under its locks (see font_atlas.h).
#include <services/fbs/font_atlas.h>
#include <services/window/common.h>

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <stb_rect_pack.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace tavrin::epoc {

// Draws strings through one glyph texture per atlas: glyphs are rendered into a pixel buffer in
// host memory, uploaded as a whole and then drawn as small source rectangles of the bitmap. The
// packer, the pixels, the glyph map and the bitmap describe one picture, so a change to one has to
// be carried into the others. Setting up only stores parameters; the first string drawn allocates
// the buffer and packs the initial range. Later strings add what is missing, or rebuild the
// picture when no room is left. Uploads travel in their own command list, submitted before drawing
// returns, while the draws go to the caller's builder.
struct font_atlas_packer {
    // The context points into this vector once packing has begun, so it must not be resized until
    // begin_packing makes a new packer.
    std::vector<stbrp_node> nodes;
    stbrp_context context{};
    int side = 0;
};

namespace {

// Around every glyph so that filtering never reaches a neighbour.
constexpr int glyph_margin = 5;

} // namespace

font_atlas::font_atlas() = default;

font_atlas::font_atlas(adapter::font_file_adapter_base *adapter, u64 face_index, char16_t first_code,
    char16_t initial_count, int font_size, u32 size_selector) {
    init(adapter, face_index, first_code, initial_count, font_size, size_selector);
}

// Defined here because destroying packer_ needs the complete packer type. The bitmap is not
// released by it: the owner calls destroy with a driver first.
font_atlas::~font_atlas() = default;

// Renders nothing. The empty pixels_ is what tells draw_text to build the atlas. A bitmap handle
// is only set to zero here, so a live one has to go through destroy beforehand.
void font_atlas::init(adapter::font_file_adapter_base *adapter, u64 face_index, char16_t first_code,
    char16_t initial_count, int font_size, u32 size_selector) {
    adapter_ = adapter;
    face_index_ = face_index;
    first_code_ = first_code;
    initial_count_ = initial_count;
    font_size_ = font_size;
    size_selector_ = size_selector;
    bitmap_ = 0;
    packer_.reset();
    pixels_.reset();
    pixel_bytes_ = 0;
}

// Without a driver the handle is dropped and no command is sent. The font parameters stay, so a
// later draw_text can build the atlas anew.
void font_atlas::destroy(drivers::graphics_driver *driver) {
    if (driver && bitmap_) {
        drivers::graphics_command_builder builder;
        builder.destroy_bitmap(bitmap_);
        drivers::command_list list = builder.take_command_list();
        driver->submit_command_list(list);
    }
    bitmap_ = 0;
    pixels_.reset();
    pixel_bytes_ = 0;
    packer_.reset();
    recent_codes_.clear();
    glyphs_.clear();
    advances_.clear();
}

int font_atlas::get_atlas_width() const {
    // Fifty times the font size, rounded up to a multiple of 1024: size 12 wants 600 and gets
    // 1024, size 21 wants 1050 and gets 2048. A size of zero or less gives 0, which draw_text
    // refuses. The 64-bit product and the cap keep the final cast within an int.
    const s64 wanted = 50 * static_cast<s64>(std::max(font_size_, 0));
    const s64 rounded = (wanted + 1023) / 1024 * 1024;
    return static_cast<int>(std::min<s64>(rounded, 1 << 30));
}

int font_atlas::side() const {
    return packer_ ? packer_->side : 0;
}

// Starts an empty square and leaves pixels_ alone, so the caller supplies cleared pixels.
// stb_rect_pack wants at least as many nodes as the target is wide, or it rounds widths up and
// wastes room.
void font_atlas::begin_packing(int side) {
    packer_ = std::make_unique<font_atlas_packer>();
    packer_->side = side;
    packer_->nodes.resize(static_cast<std::size_t>(std::max(side, 1)));
    stbrp_init_target(&packer_->context, side, side, packer_->nodes.data(), static_cast<int>(packer_->nodes.size()));
}

// Measures, places and renders the codes in that order; out needs room for one entry per code. A
// failed call may already have taken space in the packer, which is why draw_text then starts over
// with begin_packing or drops the packer.
bool font_atlas::pack_glyphs(const std::vector<int> &codes, adapter::character_info *out) {
    if (!packer_ || !adapter_ || !pixels_) {
        return false;
    }
    if (codes.empty()) {
        return true;
    }
    std::vector<vec2> sizes(codes.size());
    if (!adapter_->measure_atlas_glyphs(face_index_, codes.data(), codes.size(), size_selector_, sizes.data())) {
        return false;
    }
    std::vector<stbrp_rect> rects(codes.size());
    for (std::size_t i = 0; i < codes.size(); i++) {
        // The id carries the index of the code, so a position finds its glyph whatever order the
        // rectangles are in.
        rects[i].id = static_cast<int>(i);
        // The margin is added on both sides: a 12 by 16 glyph takes 22 by 26 pixels, and an empty
        // one still takes 10 by 10.
        rects[i].w = std::max(sizes[i].x, 0) + 2 * glyph_margin;
        rects[i].h = std::max(sizes[i].y, 0) + 2 * glyph_margin;
    }
    if (!stbrp_pack_rects(&packer_->context, rects.data(), static_cast<int>(rects.size()))) {
        return false;
    }
    std::vector<vec2> positions(codes.size());
    for (const stbrp_rect &r : rects) {
        // Steps over the margin to where the glyph itself is rendered: a rectangle packed at (22,
        // 0) gives (27, 5).
        positions[static_cast<std::size_t>(r.id)] = {r.x + glyph_margin, r.y + glyph_margin};
    }
    const int side = packer_->side;
    return adapter_->render_atlas_glyphs(face_index_, codes.data(), codes.size(), size_selector_, pixels_.get(),
        {side, side}, positions.data(), out);
}

void font_atlas::record_upload(drivers::graphics_command_builder &uploads, int side) const {
    uploads.update_bitmap(bitmap_, reinterpret_cast<const char *>(pixels_.get()), pixel_bytes_, {0, 0}, {side, side},
        0, true);
}

// With an advance_size the adapter's own advance is used, times advance_scale. Without one, or
// when the adapter has none, the advance stored with the atlas glyph is used, times the horizontal
// scale. A character found in neither place advances by 0.
float font_atlas::advance_of(char16_t c, const vecx<float, 2> &scale, u32 advance_size, float advance_scale) {
    if (advance_size != 0 && adapter_) {
        auto it = advances_.find(c);
        if (it == advances_.end()) {
            const u32 advance = adapter_->get_glyph_advance(face_index_, c, advance_size, false);
            it = advances_.emplace(c, static_cast<s32>(advance)).first;
        }
        // An advance of all one bits becomes -1 in the cache and means the adapter has none. It is
        // cached like any other, so the adapter is not asked again for that character.
        if (it->second != -1) {
            return advance_scale * static_cast<float>(it->second);
        }
    }
    const auto glyph = glyphs_.find(c);
    const float advance = glyph == glyphs_.end() ? 0.0f : glyph->second.advance;
    return advance * scale[0];
}

// Each return of false comes before the first command is recorded in builder, so a failed string
// leaves the caller's list unchanged.
bool font_atlas::draw_text(const std::u16string &text, const rect &box, text_alignment alignment,
    drivers::graphics_driver *driver, drivers::graphics_command_builder &builder, const vecx<float, 2> &scale,
    bool blend, u32 advance_size, float advance_scale) {
    if (!driver || !adapter_) {
        return false;
    }
    // Worked out anew for each string, while the buffer and the bitmap keep the side they were
    // made with. The font size and the driver's limit therefore have to stay the same between
    // calls.
    const int side = std::min({get_atlas_width(), driver->max_texture_size(), max_side});
    if (side <= 0) {
        return false;
    }
    const int bits_per_pixel = adapter_->get_atlas_bitmap_bits_per_pixel();
    drivers::graphics_command_builder uploads;
    const auto log_pack_failure = [&]() {
        if (!pack_failure_logged_) {
            pack_failure_logged_ = true;
            LOG_WARN(service_fbs, "Glyphs of a string do not fit the font's {}-pixel atlas; the string is not drawn",
                side);
        }
    };

    // True for the first string and again after a failed build, which drops the pixels but may
    // leave a bitmap to be reused below.
    if (!pixels_) {
        // A side of 1024 at 8 bits per pixel needs 1048576 bytes. The product is taken in size_t,
        // and make_unique zeroes the buffer.
        pixel_bytes_ = static_cast<std::size_t>(side) * side * static_cast<std::size_t>(bits_per_pixel) / 8;
        pixels_ = std::make_unique<u8[]>(pixel_bytes_);
        std::vector<int> initial;
        for (int i = 0; i < initial_count_; i++) {
            initial.push_back(first_code_ + i);
        }
        std::vector<adapter::character_info> infos(initial.size());
        begin_packing(side);
        if (!pack_glyphs(initial, infos.data())) {
            log_pack_failure();
            pixels_.reset();
            packer_.reset();
            return false;
        }
        for (std::size_t i = 0; i < initial.size(); i++) {
            recent_codes_.push_back(initial[i]);
            glyphs_[static_cast<char16_t>(initial[i])] = infos[i];
        }
        if (!bitmap_) {
            bitmap_ = drivers::create_bitmap(driver, {side, side}, static_cast<u32>(bits_per_pixel), 24);
        }
        record_upload(uploads, side);
        uploads.set_texture_filter(bitmap_, false, drivers::filter_option::nearest);
    }

    std::vector<int> missing;
    std::vector<char16_t> distinct;
    for (const char16_t c : text) {
        if (!glyphs_.contains(c)) {
            missing.push_back(c);
        }
        if (std::find(distinct.begin(), distinct.end(), c) == distinct.end()) {
            distinct.push_back(c);
        }
    }
    // unique only removes neighbours, so the sort has to come first: A, B, B, A becomes A, A, B, B
    // and then A, B. Without it a code would be packed twice.
    std::sort(missing.begin(), missing.end());
    missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
    // The front of the list is the newest. Drawing "ab" over x, y gives b, a, x, y, and the resize
    // below cuts two entries from the back, so the length stays the same.
    for (const char16_t c : distinct) {
        recent_codes_.insert(recent_codes_.begin(), c);
    }
    recent_codes_.resize(recent_codes_.size() - std::min(recent_codes_.size(), distinct.size()));

    if (!missing.empty()) {
        std::vector<adapter::character_info> infos(missing.size());
        // As long as there is room, new glyphs go beside the old ones, whose positions stay valid.
        if (pack_glyphs(missing, infos.data())) {
            for (std::size_t i = 0; i < missing.size(); i++) {
                glyphs_.emplace(static_cast<char16_t>(missing[i]), infos[i]);
            }
        } else {
            // Rebuild around the glyphs drawn most recently.
            const std::size_t n = std::min(recent_codes_.size(), glyphs_.size());
            std::vector<int> recent;
            for (std::size_t i = 0; i < n; i++) {
                // The missing codes were put in recent_codes_ just above but have no glyph yet.
                // They are skipped here because they are appended to keep later.
                if (glyphs_.contains(static_cast<char16_t>(recent_codes_[i]))) {
                    recent.push_back(recent_codes_[i]);
                }
            }
            // Gives up the five oldest entries to make room: 20 become 15, while a list of five or
            // fewer is kept whole.
            if (recent.size() > 5) {
                recent.resize(recent.size() - 5);
            }
            // A code drawn twice lately is packed once.
            std::vector<int> keep;
            for (const int c : recent) {
                if (std::find(keep.begin(), keep.end(), c) == keep.end()) {
                    keep.push_back(c);
                }
            }
            keep.insert(keep.end(), missing.begin(), missing.end());
            // Glyphs move in a rebuild, so old pixels would show inside new glyphs and their
            // margins.
            std::fill_n(pixels_.get(), pixel_bytes_, 0);
            begin_packing(side);
            infos.assign(keep.size(), {});
            if (!pack_glyphs(keep, infos.data())) {
                log_pack_failure();
                // The cleared pixels no longer hold the old glyphs: the next
                // string starts the atlas again from its initial range.
                glyphs_.clear();
                pixels_.reset();
                packer_.reset();
                return false;
            }
            // Every old position is void after the rebuild. A code left out of keep counts as
            // missing when it is next drawn.
            glyphs_.clear();
            for (std::size_t i = 0; i < keep.size(); i++) {
                glyphs_[static_cast<char16_t>(keep[i])] = infos[i];
            }
        }
        record_upload(uploads, side);
    }

    float width = 0;
    for (const char16_t c : text) {
        // Rounded per character, exactly as the pen moves below, so the measured width matches the
        // steps: three advances of 10.4 make 30, not 31.
        width += std::round(advance_of(c, scale, advance_size, advance_scale));
    }
    // The box is the guest's: positions in 64 bits, each glyph's clamped to
    // an int, and every float made an int by the defined conversion.
    s64 x = box.top.x;
    const s64 y = box.top.y;
    // For a box at x 10, 100 wide, and a text 40 wide, right alignment starts at 70 and centring
    // at 40.
    if (alignment == text_alignment::right) {
        x = float_to_int(static_cast<float>(s64(box.top.x) + box.size.x) - width);
    } else if (alignment != text_alignment::left) {
        x = s64(box.top.x) + float_to_int((static_cast<float>(box.size.x) - width) * 0.5f);
    }
    const auto clamped = [](s64 v) { return static_cast<s32>(std::clamp<s64>(v, INT32_MIN, INT32_MAX)); };

    builder.set_feature(drivers::graphics_feature::blend, true);
    // Colour is mixed by source alpha in both cases; blend only changes the resulting alpha. With
    // 0.5 drawn over 0.5, true gives 0.75 and false gives 1.
    builder.blend_formula(drivers::blend_equation::add, drivers::blend_equation::add, drivers::blend_factor::src_alpha,
        drivers::blend_factor::one_minus_src_alpha, drivers::blend_factor::one,
        blend ? drivers::blend_factor::one_minus_src_alpha : drivers::blend_factor::one);
    for (const char16_t c : text) {
        if (adapter::draws_no_glyph(c)) {
            continue;
        }
        // A code without a glyph gets an empty record, so the size test below draws nothing, yet
        // the pen still moves by its advance.
        const auto found = glyphs_.find(c);
        const adapter::character_info info = found == glyphs_.end() ? adapter::character_info{} : found->second;
        const rect source({info.left, info.top}, {info.right - info.left, info.bottom - info.top});
        const rect destination({clamped(x + float_to_int(info.x_offset * scale[0])),
                                   clamped(y + float_to_int(info.y_offset * scale[1]))},
            {float_to_int(scale[0] * (info.right_x_offset - info.x_offset)),
                float_to_int(scale[1] * (info.bottom_y_offset - info.y_offset))});
        if (destination.size.x != 0 && destination.size.y != 0 && source.size.x != 0 && source.size.y != 0) {
            builder.draw_bitmap(bitmap_, 0, destination, source, {0, 0}, 0.0f, drivers::bitmap_draw_flag_use_brush);
        }
        x += float_to_int(std::round(advance_of(c, scale, advance_size, advance_scale)));
    }
    builder.set_feature(drivers::graphics_feature::blend, false);

    // The upload is submitted now, while the draws still wait in builder, so the bitmap has the
    // new glyphs once the caller submits those draws afterwards.
    drivers::command_list list = uploads.take_command_list();
    driver->submit_command_list(list);
    return true;
}

} // namespace tavrin::epoc
