#pragma once

// A server font's glyph atlas: the font's glyphs packed into one square
// driver bitmap, rendered by the face's adapter, from which the window server
// draws each character of a string as one textured rectangle. Glyphs are
// packed on demand; a full atlas is rebuilt around the most recent ones.
//
// Threads: used while the window server replays drawing commands (the timing
// thread, under the kernel lock and the screen mutex); no lock of its own.

#include <services/fbs/adapter/adapter.h>

#include <common/vecx.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace tavrin::drivers

namespace tavrin::epoc {

// The guest's text alignment in a box.
enum class text_alignment : u32 {
    left = 0,
    centre = 1,
    right = 2,
};

struct font_atlas_packer;

class font_atlas {
public:
    // An atlas holds at most 2,048 x 2,048 pixels of 32 bits: 16 MiB.
    static constexpr int max_side = 2048;

    font_atlas();
    font_atlas(adapter::font_file_adapter_base *adapter, u64 face_index, char16_t first_code,
        char16_t initial_count, int font_size, u32 size_selector);
    ~font_atlas();
    font_atlas(const font_atlas &) = delete;
    font_atlas &operator=(const font_atlas &) = delete;

    // Keeps the glyph and advance maps: call after destroy.
    void init(adapter::font_file_adapter_base *adapter, u64 face_index, char16_t first_code, char16_t initial_count,
        int font_size, u32 size_selector);
    // Destroys the driver bitmap (when a driver is given) and empties the atlas.
    void destroy(drivers::graphics_driver *driver);

    // 50 x the font size rounded up to a multiple of 1,024.
    int get_atlas_width() const;
    void begin_packing(int side);
    // Packs and renders the codes into the free space; false when the
    // adapter cannot measure them or they do not all fit.
    bool pack_glyphs(const std::vector<int> &codes, adapter::character_info *out);

    // Draws text into the caller's builder after submitting any uploads to
    // the driver. False (nothing drawn) when its glyphs cannot be packed.
    bool draw_text(const std::u16string &text, const rect &box, text_alignment alignment,
        drivers::graphics_driver *driver, drivers::graphics_command_builder &builder, const vecx<float, 2> &scale,
        bool blend, u32 advance_size, float advance_scale);

    u64 bitmap_handle() const {
        return bitmap_;
    }
    int side() const;
    int font_size() const {
        return font_size_;
    }
    const std::map<char16_t, adapter::character_info> &glyphs() const {
        return glyphs_;
    }

private:
    float advance_of(char16_t c, const vecx<float, 2> &scale, u32 advance_size, float advance_scale);
    void record_upload(drivers::graphics_command_builder &uploads, int side) const;

    std::map<char16_t, adapter::character_info> glyphs_;
    std::map<char16_t, s32> advances_;
    u64 bitmap_ = 0;
    adapter::font_file_adapter_base *adapter_ = nullptr;
    u32 size_selector_ = 0;
    s32 font_size_ = 0;
    std::vector<int> recent_codes_;
    u16 first_code_ = 0;
    u16 initial_count_ = 0;
    std::unique_ptr<u8[]> pixels_;
    std::size_t pixel_bytes_ = 0;
    u64 face_index_ = 0;
    std::unique_ptr<font_atlas_packer> packer_;
    bool pack_failure_logged_ = false;
};

} // namespace tavrin::epoc
