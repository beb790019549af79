/*
 * Lets a test script a font backend and check what reached it. The test fills the public fields,
 * the code under test calls the adapter through its base interface, and the test then reads the
 * logs of metrics, sizes, codes and freed blocks. Answers are derived from the metric index passed
 * in, so a wrong index shows up in the value. Glyph blocks stay owned by the fake until it is
 * destroyed. The decoder is a free function that shares no state with the adapter and turns
 * encoded bytes back into packed pixels for comparison.
 */
#pragma once

// Font adapters for the store and linked-adapter tests: each answers from a
// small table and records what it was asked, and a test-side decoder of the
// guest's monochrome group encoding that shares no code with the encoder.

#include <services/fbs/adapter/adapter.h>

#include <common/types.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::font_test {

namespace ad = epoc::adapter;

// Rows of width bits back to back from the group encoding; none when the
// groups run past the data or count wrongly.
inline std::optional<std::vector<u32>> decode_groups(const u8 *data, u64 size, int width, int height) {
    // Position in bits, not bytes; within a byte the lowest bit comes first.
    u64 at = 0;
    const u64 limit = size * 8;
    auto bit = [&]() -> int {
        const int b = (data[at / 8] >> (at % 8)) & 1;
        at++;
        return b;
    };
    auto bits = [&](int n) -> std::optional<u32> {
        // Tested before any bit is read, because bit() itself does not check the end of the data.
        if (at + n > limit) {
            return std::nullopt;
        }
        u32 v = 0;
        for (int i = 0; i < n; i++) {
            // The first bit read is the least significant: 1, 0, 1, 0 gives 5.
            v |= static_cast<u32>(bit()) << i;
        }
        return v;
    };
    // Rows are not padded to a word: 3 x 2 pixels are 6 bits, so (6 + 31) / 32 = 1 word.
    std::vector<u32> out((static_cast<u64>(width) * height + 31) / 32, 0);
    auto put = [&](int y, int x) {
        const u64 n = static_cast<u64>(y) * width + x;
        // With width 3, pixel x = 2 of row 1 is n = 5, bit 5 of word 0.
        out[n / 32] |= 1u << (n % 32);
    };
    int y = 0;
    while (y < height) {
        const auto distinct = bits(1);
        const auto count = bits(4);
        // A count of zero would leave y where it is and loop for ever; a count above the rows left
        // would make put() write past the end of out.
        if (!distinct || !count || *count == 0 || static_cast<int>(*count) > height - y) {
            return std::nullopt;
        }
        const int rows = static_cast<int>(*count);
        // Set, the group holds width bits for each row; clear, it holds one row that stands for
        // all of them. Five rows of width 8 take 5 + 40 bits in the first form and 5 + 8 in the
        // second.
        if (*distinct) {
            for (int r = 0; r < rows; r++, y++) {
                for (int x = 0; x < width; x++) {
                    const auto b = bits(1);
                    if (!b) {
                        return std::nullopt;
                    }
                    if (*b) {
                        put(y, x);
                    }
                }
            }
        } else {
            std::vector<int> row(width);
            for (int x = 0; x < width; x++) {
                const auto b = bits(1);
                if (!b) {
                    return std::nullopt;
                }
                row[x] = static_cast<int>(*b);
            }
            for (int r = 0; r < rows; r++, y++) {
                for (int x = 0; x < width; x++) {
                    if (row[x]) {
                        put(y, x);
                    }
                }
            }
        }
    }
    return out;
}

// One face; sizes are metric indexes with a design and maximum height.
class fake_adapter : public ad::font_file_adapter_base {
public:
    // The index reported to the caller, and the height that get_nearest_supported_metric compares
    // and returns.
    struct size_entry {
        u32 metric;
        s16 height;
    };

    std::u16string name = u"Fake";
    std::u16string family = u"Fake";
    u32 style = 0;
    u32 coverage[4] = {};
    s32 min_size = 0;
    bool scalable = false;
    bool valid = true;
    // Face indexes from this number up are refused by get_face_attrib; the other methods ignore
    // the face.
    u64 faces = 1;
    epoc::glyph_bitmap_type type = epoc::glyph_bitmap_type::monochrome;
    s32 bpp = 8;
    std::set<u32> codes;
    std::vector<size_entry> sizes;
    std::map<u32, u32> uids; // UID -> metric
    s32 gap = 0;
    // Glyphs are w x h with every byte (or bit) given by this pattern.
    s32 glyph_w = 3;
    s32 glyph_h = 2;
    // Handed out whole, and its length is the size reported, whatever glyph_w and glyph_h say. The
    // defaults agree: 3 x 2 = 6 bytes.
    std::vector<u8> glyph_bytes = {0x00, 0x7F, 0x80, 0xFF, 0x10, 0x90};

    // What was asked.
    std::vector<u32> metrics_asked;
    std::vector<u16> nearest_asked;
    // Pointers in the order they came back; a test compares the count with the glyphs it asked
    // for.
    std::vector<u8 *> freed;
    std::vector<std::vector<s32>> atlas_calls;
    std::vector<u8 *> handed;

    // The only place that deletes glyph blocks. free_glyph_bitmap merely records, so a block
    // returned twice is logged twice and still deleted once.
    ~fake_adapter() override {
        for (u8 *p : handed) {
            delete[] p;
        }
    }

    // Metric 7 gives 17 across and 107 down; a code not in the table gives 0xFFFFFFFF. The metric
    // is logged even then.
    u32 get_glyph_advance(u64, u32 code, u32 metric, bool vertical) override {
        metrics_asked.push_back(metric);
        // The top bit is dropped before the lookup, so 0x80000041 finds code 65.
        if (!codes.count(code & 0x7FFFFFFF)) {
            return 0xFFFFFFFF;
        }
        return vertical ? 100 + metric : 10 + metric;
    }
    bool is_valid() const override { return valid; }
    bool vectorizable() const override { return scalable; }
    s32 line_gap(u64, u32 metric) override { return gap + static_cast<s32>(metric); }
    bool get_face_attrib(u64 face, epoc::open_font_face_attrib &attrib) override {
        if (face >= faces) {
            return false;
        }
        // Face 0 keeps the plain name and face 2 becomes "Fake 2". A single character is added to
        // '0', so only faces 1 to 9 give a digit.
        const std::u16string suffix = face ? u" " + std::u16string(1, static_cast<char16_t>(u'0' + face)) : u"";
        attrib.name.assign(name + suffix);
        attrib.family_name.assign(family);
        attrib.local_full_name.assign(name + suffix);
        attrib.local_family_name.assign(family);
        attrib.style = style;
        std::copy(std::begin(coverage), std::end(coverage), std::begin(attrib.coverage));
        attrib.min_size_in_pixels = min_size;
        return true;
    }
    // The width and height are written even for a missing code; size, type and metric are left
    // untouched then.
    u8 *get_glyph_bitmap(u64, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
        epoc::glyph_bitmap_type *t, epoc::open_font_character_metric &m) override {
        metrics_asked.push_back(metric);
        if (width) {
            *width = glyph_w;
        }
        if (height) {
            *height = glyph_h;
        }
        if (!codes.count(code & 0x7FFFFFFF)) {
            return nullptr;
        }
        // A fresh block for each call, so pointers in handed and freed tell one glyph from
        // another.
        u8 *block = new u8[glyph_bytes.size()];
        std::copy(glyph_bytes.begin(), glyph_bytes.end(), block);
        handed.push_back(block);
        size = static_cast<u32>(glyph_bytes.size());
        if (t) {
            *t = type;
        }
        m.bitmap_type = type;
        // The same value as the horizontal answer of get_glyph_advance.
        m.horizontal_advance = static_cast<s16>(10 + metric);
        return block;
    }
    void free_glyph_bitmap(u8 *data) override { freed.push_back(data); }
    epoc::glyph_bitmap_type get_output_bitmap_type() const override { return type; }
    bool does_glyph_exist(u64, u32 code, u32 metric) override {
        metrics_asked.push_back(metric);
        return codes.count(code & 0x7FFFFFFF) != 0;
    }
    bool measure_atlas_glyphs(u64, const s32 *c, u64 n, u32 metric, vec2 *out) override {
        atlas_calls.emplace_back(c, c + n);
        for (u64 i = 0; i < n; i++) {
            // Echoes the code and the metric as the measure, so the caller's result shows which
            // arguments arrived.
            out[i] = {c[i], static_cast<s32>(metric)};
        }
        return true;
    }
    // Draws nothing: the destination is ignored and the inputs come back in the info fields, the
    // code as advance, the metric as x_offset and bpp as right_x_offset.
    bool render_atlas_glyphs(u64, const s32 *c, u64 n, u32 metric, u8 *, vec2, const vec2 *positions,
        ad::character_info *infos) override {
        atlas_calls.emplace_back(c, c + n);
        for (u64 i = 0; i < n; i++) {
            infos[i] = {};
            infos[i].left = static_cast<u16>(positions[i].x);
            infos[i].advance = static_cast<float>(c[i]);
            infos[i].x_offset = static_cast<float>(metric);
            infos[i].right_x_offset = static_cast<float>(bpp);
        }
        return true;
    }
    u64 count() const override { return faces; }
    std::optional<epoc::open_font_metrics> get_metric_with_uid(u64, u32 uid, u32 *metric_index) override {
        const auto it = uids.find(uid);
        if (it == uids.end()) {
            return std::nullopt;
        }
        if (metric_index) {
            *metric_index = it->second;
        }
        epoc::open_font_metrics m;
        // One more than the metric index, so the two cannot be mixed up: metric 7 has height 8.
        m.design_height = static_cast<s16>(it->second + 1);
        return m;
    }
    // Unlike the glyph methods, this looks the code up whole, top bit included.
    bool has_character(u64, s32 code, u32 metric) override {
        metrics_asked.push_back(metric);
        return codes.count(static_cast<u32>(code)) != 0;
    }
    bool get_table_content(u64, u32 tag, u8 *, u32 &size) override {
        // The tag comes back as the size, and the buffer is never written.
        size = tag;
        return true;
    }
    // The entry whose height is closest; none without sizes.
    std::optional<epoc::open_font_metrics> get_nearest_supported_metric(u64, u16 size, u32 *metric_index,
        bool) override {
        // Logged before the table is looked at, so a request that finds no size is recorded too.
        nearest_asked.push_back(size);
        if (sizes.empty()) {
            return std::nullopt;
        }
        const size_entry *best = &sizes[0];
        for (const auto &s : sizes) {
            // Strictly closer, so the earlier entry wins a tie: with heights 10 and 14 in that
            // order, 12 gets 10.
            if (std::abs(s.height - size) < std::abs(best->height - size)) {
                best = &s;
            }
        }
        if (metric_index) {
            *metric_index = best->metric;
        }
        epoc::open_font_metrics m;
        m.design_height = best->height;
        m.max_height = best->height;
        return m;
    }
    s32 get_atlas_bitmap_bits_per_pixel() const override { return bpp; }
};

} // namespace tavrin::font_test
