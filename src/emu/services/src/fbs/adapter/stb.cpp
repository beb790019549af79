// The stb_truetype adapter; this file also holds the one copy of the
// stb_truetype and stb_rect_pack implementations. Runs under the kernel lock.
#include <services/fbs/adapter/stb.h>

#include <common/log.h>

#define STB_RECT_PACK_IMPLEMENTATION
#include <stb_rect_pack.h>
#define STB_TRUETYPE_IMPLEMENTATION
// A broken font must not stop the program: past its checks stb_truetype
// then carries on with the bounded reads it makes anyway.
#define STBTT_assert(x) ((void)0)
#include <stb_truetype.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tavrin::epoc::adapter {

struct stb_face_info {
    stbtt_fontinfo info{};
};

namespace {

u16 be16(const u8 *p) {
    return static_cast<u16>((p[0] << 8) | p[1]);
}

u32 be32(const u8 *p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

struct table_span {
    u32 offset = 0;
    u32 length = 0;
};

// The first directory record of the face at font_offset with this tag; its
// bytes lie inside the data.
std::optional<table_span> find_table(const std::vector<u8> &data, s32 font_offset, u32 tag) {
    const u64 base = static_cast<u64>(font_offset);
    if (font_offset < 0 || base + 12 > data.size()) {
        return std::nullopt;
    }
    const u32 tables = be16(data.data() + base + 4);
    for (u32 i = 0; i < tables; i++) {
        const u64 record = base + 12 + 16 * static_cast<u64>(i);
        if (record + 16 > data.size()) {
            return std::nullopt;
        }
        if (be32(data.data() + record) != tag) {
            continue;
        }
        const table_span span{be32(data.data() + record + 8), be32(data.data() + record + 12)};
        if (span.offset == 0) {
            return std::nullopt;
        }
        return span;
    }
    return std::nullopt;
}

// A table that is at least min_length bytes long and lies inside the data.
const u8 *table_bytes(const std::vector<u8> &data, s32 font_offset, u32 tag, u32 min_length) {
    const auto span = find_table(data, font_offset, tag);
    if (!span || span->length < min_length || static_cast<u64>(span->offset) + min_length > data.size()) {
        return nullptr;
    }
    return data.data() + span->offset;
}

constexpr u32 tag_of(const char (&t)[5]) {
    return (u32{static_cast<u8>(t[0])} << 24) | (u32{static_cast<u8>(t[1])} << 16) |
           (u32{static_cast<u8>(t[2])} << 8) | u32{static_cast<u8>(t[3])};
}

float scale_of(const stbtt_fontinfo &info, u32 pixels) {
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    return static_cast<float>(pixels) / static_cast<float>(ascent - descent);
}

std::u16string name_string(const std::vector<u8> &data, const stbtt_fontinfo &info, int name_id) {
    // stb_truetype walks the name records unchecked: they lie in the data.
    const auto names = find_table(data, info.fontstart, tag_of("name"));
    if (!names || names->length < 6 || static_cast<u64>(names->offset) + names->length > data.size() ||
        6 + 12 * static_cast<u64>(be16(data.data() + names->offset + 2)) > names->length) {
        return {};
    }
    int length = 0;
    const char *text = stbtt_GetFontNameString(&info, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
        STBTT_MS_LANG_ENGLISH, name_id);
    const auto *bytes = reinterpret_cast<const u8 *>(text);
    // The name table's offsets come from the file: use only what lies in it.
    if (!bytes || length <= 0 || bytes < data.data() ||
        static_cast<u64>(bytes - data.data()) + static_cast<u64>(length) > data.size()) {
        return {};
    }
    std::u16string name;
    for (int i = 0; i + 1 < length; i += 2) {
        name.push_back(static_cast<char16_t>(be16(bytes + i)));
    }
    return name;
}

struct head_box {
    s16 x_min = 0;
    s16 y_min = 0;
    s16 x_max = 0;
    s16 y_max = 0;
};

std::optional<head_box> read_head_box(const std::vector<u8> &data, s32 font_offset) {
    const u8 *head = table_bytes(data, font_offset, tag_of("head"), 54);
    if (!head) {
        return std::nullopt;
    }
    return head_box{static_cast<s16>(be16(head + 36)), static_cast<s16>(be16(head + 38)),
        static_cast<s16>(be16(head + 40)), static_cast<s16>(be16(head + 42))};
}

// A byte range of the font data, checked reads inside it.
struct byte_range {
    const u8 *base = nullptr;
    u64 begin = 0;
    u64 end = 0;

    bool holds(u64 at, u64 length) const {
        return at >= begin && at <= end && length <= end - at;
    }
    u16 u16_at(u64 at) const {
        return be16(base + at);
    }
    u32 u32_at(u64 at) const {
        return be32(base + at);
    }
};

// The character map stb_truetype will use: the last record of the platforms
// it knows, as stbtt_InitFont picks it. Its lookups read the subtable
// unchecked, so every array a lookup can index lies inside the subtable, and
// every glyph it can answer is below the face's count (hmtx and loca are
// indexed with it).
bool character_map_fits(const byte_range &cmap, u64 glyphs) {
    const u32 encodings = cmap.u16_at(cmap.begin + 2);
    u64 chosen = 0;
    for (u32 i = 0; i < encodings; i++) {
        const u64 record = cmap.begin + 4 + 8 * static_cast<u64>(i);
        const u16 platform = cmap.u16_at(record);
        const u16 encoding = cmap.u16_at(record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            chosen = cmap.begin + cmap.u32_at(record + 4);
        }
    }
    if (chosen == 0) {
        return true; // stbtt_InitFont refuses a face without a map it knows
    }
    if (!cmap.holds(chosen, 4)) {
        return false;
    }
    const u16 format = cmap.u16_at(chosen);
    const auto inside = [&](u64 length) { return cmap.holds(chosen, length); };
    if (format == 0) {
        const u64 length = inside(4) ? cmap.u16_at(chosen + 2) : 0;
        if (length < 6 || !inside(length)) {
            return false;
        }
        for (u64 at = chosen + 6; at < chosen + length; at++) {
            if (cmap.base[at] >= glyphs) {
                return false;
            }
        }
        return true;
    }
    if (format == 6) {
        if (!inside(10)) {
            return false;
        }
        const u64 count = cmap.u16_at(chosen + 8);
        if (!inside(10 + 2 * count)) {
            return false;
        }
        for (u64 i = 0; i < count; i++) {
            if (cmap.u16_at(chosen + 10 + 2 * i) >= glyphs) {
                return false;
            }
        }
        return true;
    }
    if (format == 12 || format == 13) {
        if (!inside(16)) {
            return false;
        }
        const u64 groups = cmap.u32_at(chosen + 12);
        if (!inside(16 + 12 * groups)) {
            return false;
        }
        for (u64 i = 0; i < groups; i++) {
            const u64 group = chosen + 16 + 12 * i;
            const u64 first = cmap.u32_at(group);
            const u64 last = cmap.u32_at(group + 4);
            const u64 glyph = cmap.u32_at(group + 8);
            const u64 highest = format == 12 && last >= first ? glyph + (last - first) : glyph;
            if (highest >= glyphs) {
                return false;
            }
        }
        return true;
    }
    if (format != 4 || !inside(14)) {
        // Other formats stb_truetype does not read (it asserts on them).
        return false;
    }
    const u64 segments = cmap.u16_at(chosen + 6) >> 1;
    const u64 search_range = cmap.u16_at(chosen + 8) >> 1;
    const u32 entry_selector = cmap.u16_at(chosen + 10);
    const u64 range_shift = cmap.u16_at(chosen + 12) >> 1;
    // The four segment arrays and the pad word between the first two.
    if (segments == 0 || !inside(16 + 8 * segments)) {
        return false;
    }
    // The binary search walks by the header's own steps: the farthest
    // segment it can reach must be a segment.
    u64 reach = range_shift;
    for (u64 step = search_range, i = 0; i < entry_selector && step != 0; i++) {
        step >>= 1;
        reach += step;
    }
    if (reach >= segments) {
        return false;
    }
    const u64 ends = chosen + 14;
    const u64 starts = ends + 2 * segments + 2;
    const u64 deltas = starts + 2 * segments;
    const u64 range_offsets = deltas + 2 * segments;
    for (u64 i = 0; i < segments; i++) {
        const u64 last = cmap.u16_at(ends + 2 * i);
        const u64 first = cmap.u16_at(starts + 2 * i);
        if (first > last) {
            continue; // never looked into
        }
        const u64 offset = cmap.u16_at(range_offsets + 2 * i);
        if (offset == 0) {
            // Glyph = code + delta modulo 2^16, over a run of codes.
            const u64 low = (first + cmap.u16_at(deltas + 2 * i)) & 0xFFFF;
            if (low + (last - first) > 0xFFFF || low + (last - first) >= glyphs) {
                return false;
            }
            continue;
        }
        // stb_truetype answers the array's value itself, without the delta.
        const u64 array = range_offsets + 2 * i + offset;
        if (!cmap.holds(array, 2 * (last - first + 1))) {
            return false;
        }
        for (u64 code = first; code <= last; code++) {
            if (cmap.u16_at(array + 2 * (code - first)) >= glyphs) {
                return false;
            }
        }
    }
    return true;
}

// stb_truetype follows composite glyphs by recursion with no depth limit and
// multiplies their points: both are bounded here.
constexpr u32 max_component_depth = 8;
// The largest glyph bitmap handed out: the whole of the largest atlas.
constexpr s64 max_glyph_pixels = 2048 * 2048;
constexpr u64 max_outline_points = 1u << 18;

struct outline_walk {
    const byte_range &glyf;
    const std::vector<u64> &starts; // glyph g spans [starts[g], starts[g + 1])
    enum class state : u8 { unseen, open, done };
    std::vector<state> states;
    std::vector<u64> points; // points of a glyph with its components expanded
    std::vector<u32> depths;

    // The points a simple glyph's flags and coordinates describe, or nothing
    // when they leave the glyph. Mirrors stb_truetype's reading.
    std::optional<u64> simple_points(u64 at, u64 end, u64 contours) const {
        const byte_range g{glyf.base, at, end};
        if (!g.holds(at + 10, 2 * contours + 2)) {
            return std::nullopt;
        }
        u64 previous_end = 0;
        for (u64 c = 0; c < contours; c++) {
            const u64 last = g.u16_at(at + 10 + 2 * c);
            if (c != 0 && last <= previous_end) {
                return std::nullopt; // contours end in increasing order
            }
            previous_end = last;
        }
        const u64 count = previous_end + 1;
        // A last contour of one point off the curve makes stb_truetype read
        // the point after the last.
        const bool single_last =
            contours == 1 ? count == 1 : previous_end == u64{g.u16_at(at + 10 + 2 * (contours - 2))} + 1;
        const u64 instructions = g.u16_at(at + 10 + 2 * contours);
        u64 p = at + 12 + 2 * contours + instructions;
        std::vector<u8> flags(count);
        u8 flag = 0;
        u32 repeat = 0;
        for (u64 i = 0; i < count; i++) {
            if (repeat == 0) {
                if (!g.holds(p, 1)) {
                    return std::nullopt;
                }
                flag = glyf.base[p++];
                if (flag & 8) {
                    if (!g.holds(p, 1)) {
                        return std::nullopt;
                    }
                    repeat = glyf.base[p++];
                }
            } else {
                repeat--;
            }
            flags[i] = flag;
        }
        if (single_last && !(flags[count - 1] & 1)) {
            return std::nullopt;
        }
        u64 coordinates = 0;
        for (const u8 f : flags) {
            coordinates += (f & 2) ? 1 : ((f & 16) ? 0 : 2);
            coordinates += (f & 4) ? 1 : ((f & 32) ? 0 : 2);
        }
        if (!g.holds(p, coordinates)) {
            return std::nullopt;
        }
        return count;
    }

    // Checks glyph g and everything it names, g being level components deep;
    // false when any part is unsafe.
    bool check(u64 g, u32 level) {
        if (level > max_component_depth) {
            return false;
        }
        if (states[g] == state::done) {
            return true;
        }
        if (states[g] == state::open) {
            return false; // a component names a glyph that contains it
        }
        const u64 at = glyf.begin + starts[g];
        const u64 end = glyf.begin + starts[g + 1];
        if (at == end) {
            states[g] = state::done;
            return true;
        }
        if (end < at || !glyf.holds(at, 10) || end > glyf.end) {
            return false;
        }
        // stb_truetype sizes a glyph's bitmap from this box: an inverted one
        // would ask for a negative size.
        if (static_cast<s16>(glyf.u16_at(at + 2)) > static_cast<s16>(glyf.u16_at(at + 6)) ||
            static_cast<s16>(glyf.u16_at(at + 4)) > static_cast<s16>(glyf.u16_at(at + 8))) {
            return false;
        }
        const s16 contours = static_cast<s16>(glyf.u16_at(at));
        if (contours >= 0) {
            const auto count = contours == 0 ? std::optional<u64>{0} : simple_points(at, end, static_cast<u64>(contours));
            if (!count) {
                return false;
            }
            points[g] = *count;
            states[g] = state::done;
            return true;
        }
        states[g] = state::open;
        const byte_range glyph{glyf.base, at, end};
        u64 p = at + 10;
        u64 total = 0;
        u32 depth = 0;
        for (bool more = true; more;) {
            if (!glyph.holds(p, 4)) {
                return false;
            }
            const u16 flags = glyph.u16_at(p);
            const u64 component = glyph.u16_at(p + 2);
            // Anchored by matching points, which stb_truetype cannot place.
            if (!(flags & 2) || component >= states.size()) {
                return false;
            }
            u64 length = 4 + ((flags & 1) ? 4 : 2);
            length += (flags & 8) ? 2 : (flags & 64) ? 4 : (flags & 128) ? 8 : 0;
            if (!glyph.holds(p, length) || !check(component, level + 1)) {
                return false;
            }
            total += points[component];
            depth = std::max(depth, depths[component] + 1);
            if (total > max_outline_points || depth > max_component_depth) {
                return false;
            }
            p += length;
            more = (flags & 32) != 0;
        }
        points[g] = total;
        depths[g] = depth;
        states[g] = state::done;
        return true;
    }
};

bool outlines_fit(const byte_range &glyf, const std::vector<u64> &starts) {
    const u64 glyphs = starts.size() - 1;
    outline_walk walk{glyf, starts, std::vector<outline_walk::state>(glyphs, outline_walk::state::unseen),
        std::vector<u64>(glyphs, 0), std::vector<u32>(glyphs, 0)};
    for (u64 g = 0; g < glyphs; g++) {
        if (!walk.check(g, 0)) {
            return false;
        }
    }
    return true;
}

// stb_truetype reads a CFF table through a buffer it sizes at 512 MiB, not
// the table's own length, so its set-up can follow an offset or an index
// count out of the table. The same walk is made here over the table alone
// (header, the four leading indexes, the private data and its
// subroutines, the font dictionaries and the charstrings), and any step
// past the table's end refuses the face. Inside the table stb's own reads
// are bounded by the buffers this walk has measured.
class cff_walk {
public:
    cff_walk(const u8 *data, s64 size)
        : data_(data)
        , size_(size) {}

    bool over() const { return over_; }
    s64 cursor() const { return cursor_; }

    u32 get(int bytes) {
        u32 v = 0;
        for (int i = 0; i < bytes; i++) {
            if (cursor_ >= size_) {
                over_ = true;
                return 0;
            }
            v = (v << 8) | data_[cursor_++];
        }
        return v;
    }
    void seek(s64 at) {
        if (at < 0 || at > size_) {
            over_ = true;
            at = size_;
        }
        cursor_ = at;
    }
    // An index from the cursor on, as stb_truetype steps over it; its bytes
    // as an stb buffer inside the table.
    stbtt__buf index() {
        const s64 start = cursor_;
        const u32 count = get(2);
        if (count != 0) {
            const u32 offsize = get(1);
            if (offsize < 1 || offsize > 4) {
                over_ = true;
                return stbtt__new_buf(nullptr, 0);
            }
            seek(cursor_ + static_cast<s64>(offsize) * count);
            // The last offset, less one, as the signed step stb takes.
            const s32 step = static_cast<s32>(get(static_cast<int>(offsize)) - 1u);
            seek(cursor_ + step);
        }
        if (over_) {
            return stbtt__new_buf(nullptr, 0);
        }
        return stbtt__new_buf(data_ + start, static_cast<size_t>(cursor_ - start));
    }

private:
    const u8 *data_;
    s64 size_;
    s64 cursor_ = 0;
    bool over_ = false;
};

bool cff_fits(const u8 *cff, u64 length) {
    const s64 size = static_cast<s64>(std::min<u64>(length, 512u * 1024 * 1024));
    cff_walk b(cff, size);
    b.seek(2);
    b.seek(b.get(1));
    b.index(); // names
    stbtt__buf top_index = b.index();
    b.index(); // strings
    b.index(); // global subroutines
    if (b.over() || top_index.size < 3 || ((top_index.data[0] << 8) | top_index.data[1]) == 0) {
        return false;
    }
    stbtt__buf top = stbtt__cff_index_get(top_index, 0);
    stbtt_uint32 charstrings = 0, fdarray = 0, fdselect = 0, private_loc[2] = {0, 0};
    stbtt__dict_get_ints(&top, 17, 1, &charstrings);
    stbtt__dict_get_ints(&top, 0x100 | 36, 1, &fdarray);
    stbtt__dict_get_ints(&top, 0x100 | 37, 1, &fdselect);
    stbtt__dict_get_ints(&top, 18, 2, private_loc);
    // stb takes the private data as a range of signed offset and size.
    const s32 private_at = static_cast<s32>(private_loc[1]);
    const s32 private_size = static_cast<s32>(private_loc[0]);
    if (private_at > 0 && private_size > 0) {
        if (private_at > size || private_size > size - private_at) {
            return false;
        }
        stbtt__buf whole = stbtt__new_buf(cff, static_cast<size_t>(size));
        stbtt__buf pdict = stbtt__buf_range(&whole, private_at, private_size);
        stbtt_uint32 subrs = 0;
        stbtt__dict_get_ints(&pdict, 19, 1, &subrs);
        if (subrs != 0) {
            b.seek(static_cast<s32>(private_loc[1] + subrs));
            b.index();
        }
    }
    if (fdarray != 0) {
        b.seek(static_cast<s32>(fdarray));
        b.index();
        if (static_cast<s32>(fdselect) > size) {
            return false;
        }
    }
    if (charstrings != 0) {
        b.seek(static_cast<s32>(charstrings));
        b.index();
    }
    return !b.over();
}

// After set-up, what stb keeps of a CFF face reads only inside the table.
void bound_cff_buffers(stbtt_fontinfo &info, u64 length) {
    if (!info.cff.data) {
        return;
    }
    const u8 *end = info.cff.data + std::min<u64>(length, static_cast<u64>(info.cff.size));
    for (stbtt__buf *buf : {&info.cff, &info.charstrings, &info.gsubrs, &info.subrs, &info.fontdicts,
             &info.fdselect}) {
        if (!buf->data) {
            continue;
        }
        const u8 *at = buf->data;
        if (at >= end) {
            *buf = stbtt__new_buf(nullptr, 0);
        } else if (static_cast<u64>(buf->size) > static_cast<u64>(end - at)) {
            buf->size = static_cast<int>(end - at);
            buf->cursor = std::min(buf->cursor, buf->size);
        }
    }
}

// stb_truetype trusts the file's tables: before a face reaches it, the tables
// it reads and the counts that size them lie inside the data, the character
// map it will use answers only inside its subtable and below the glyph count,
// and every TrueType outline reads only inside its glyph. Answers why a face
// is refused, or null for a face that fits.
const char *table_fault(const std::vector<u8> &data, s32 font_offset) {
    // stb_truetype scans the whole directory for the tables it looks for.
    const u64 tables = be16(data.data() + font_offset + 4);
    if (static_cast<u64>(font_offset) + 12 + 16 * tables > data.size()) {
        return "the table directory runs past the data";
    }
    const auto span_of = [&](const char (&tag)[5], u32 min_length) -> std::optional<table_span> {
        const auto span = find_table(data, font_offset, tag_of(tag));
        if (!span || span->length < min_length || static_cast<u64>(span->offset) + span->length > data.size()) {
            return std::nullopt;
        }
        return span;
    };
    const auto cmap = span_of("cmap", 4);
    const auto head = span_of("head", 54);
    const auto hhea = span_of("hhea", 36);
    const auto maxp = span_of("maxp", 6);
    const auto hmtx = span_of("hmtx", 0);
    if (!cmap || !head || !hhea || !maxp || !hmtx) {
        return "a table it needs (cmap, head, hhea, maxp, hmtx) is missing, short or past the data";
    }
    const u8 *c = data.data() + cmap->offset;
    const u32 encodings = be16(c + 2);
    if (4 + 8 * static_cast<u64>(encodings) > cmap->length) {
        return "the character map's encoding records run past its table";
    }
    for (u32 i = 0; i < encodings; i++) {
        if (be32(c + 4 + 8 * i + 4) >= cmap->length) {
            return "a character map subtable starts past its table";
        }
    }
    // Every scale divides by the ascender's height over the descender.
    const s32 ascent = static_cast<s16>(be16(data.data() + hhea->offset + 4));
    const s32 descent = static_cast<s16>(be16(data.data() + hhea->offset + 6));
    if (ascent - descent <= 0) {
        return "the ascender is not above the descender";
    }
    const u64 glyphs = be16(data.data() + maxp->offset + 4);
    const u64 long_metrics = be16(data.data() + hhea->offset + 34);
    if (long_metrics == 0 || long_metrics > glyphs ||
        hmtx->length < 4 * long_metrics + 2 * (glyphs - long_metrics)) {
        return "the horizontal metrics do not cover the glyphs";
    }
    const byte_range cmap_bytes{data.data(), cmap->offset, static_cast<u64>(cmap->offset) + cmap->length};
    if (!character_map_fits(cmap_bytes, glyphs)) {
        return "the chosen character map reads past its subtable or names glyphs past the count";
    }
    if (const auto glyf = find_table(data, font_offset, tag_of("glyf"))) {
        const auto loca = span_of("loca", 0);
        if (!loca || static_cast<u64>(glyf->offset) + glyf->length > data.size()) {
            return "loca is missing or glyf runs past the data";
        }
        const u16 loca_format = be16(data.data() + head->offset + 50);
        if (loca_format > 1) {
            return nullptr; // stb_truetype then reads no outline at all
        }
        const u64 entry = loca_format == 1 ? 4 : 2;
        if (loca->length < (glyphs + 1) * entry) {
            return "loca is shorter than the glyph count";
        }
        const u8 *l = data.data() + loca->offset;
        std::vector<u64> starts(glyphs + 1);
        for (u64 g = 0; g <= glyphs; g++) {
            starts[g] = loca_format == 1 ? be32(l + 4 * g) : 2 * static_cast<u64>(be16(l + 2 * g));
            if (starts[g] > glyf->length) {
                return "loca points past glyf";
            }
        }
        const byte_range glyf_bytes{data.data(), glyf->offset, static_cast<u64>(glyf->offset) + glyf->length};
        if (!outlines_fit(glyf_bytes, starts)) {
            return "an outline reads outside its glyph, or its components nest too deep";
        }
        return nullptr;
    }
    if (const auto cff = find_table(data, font_offset, tag_of("CFF "))) {
        if (static_cast<u64>(cff->offset) + cff->length > data.size() ||
            !cff_fits(data.data() + cff->offset, cff->length)) {
            return "the CFF walk reads past its table";
        }
    }
    return nullptr;
}

// A character map can name glyphs past the face's count, which stb_truetype
// would look up in hmtx unchecked: such a glyph is the missing glyph.
int glyph_for(const stbtt_fontinfo &info, int code) {
    const int glyph = stbtt_FindGlyphIndex(&info, code);
    return glyph < info.numGlyphs ? glyph : 0;
}

} // namespace

stb_font_file_adapter::stb_font_file_adapter(const std::vector<u8> &data)
    : data_(data) {
    if (data_.size() >= 4 && stbtt__isfont(data_.data())) {
        face_count_ = 1;
    } else if (data_.size() >= 12 && std::memcmp(data_.data(), "ttcf", 4) == 0) {
        const u32 version = be32(data_.data() + 4);
        if (version == 0x00010000 || version == 0x00020000) {
            // Each face's offset is a word of the header: no more faces than
            // the data holds offsets for.
            const u64 count = be32(data_.data() + 8);
            face_count_ = static_cast<s32>(std::min<u64>(count, (data_.size() - 12) / 4));
        }
    }
    valid_ = face_count_ != 0;
}

stb_font_file_adapter::~stb_font_file_adapter() = default;

stb_face_info *stb_font_file_adapter::get_or_create_info(s32 face, s32 *font_offset) {
    if (face < 0 || face >= face_count_) {
        return nullptr;
    }
    const s32 offset = stbtt_GetFontOffsetForIndex(data_.data(), face);
    if (font_offset) {
        *font_offset = offset;
    }
    if (offset < 0 || static_cast<u64>(offset) + 12 > data_.size()) {
        return nullptr;
    }
    const auto found = faces_.find(offset);
    if (found != faces_.end()) {
        return found->second.get();
    }
    auto made = std::make_unique<stb_face_info>();
    const char *fault = table_fault(data_, offset);
    if (!fault && stbtt_InitFont(&made->info, data_.data(), offset) == 0) {
        fault = "stb_truetype refuses the face";
    }
    if (fault) {
        // Once per face: the refusal is remembered with it.
        LOG_WARN(service_fbs, "Font face {} at offset {} is not used: {}", face, offset, fault);
        refusals_[offset] = fault;
        made.reset();
    } else if (!find_table(data_, offset, tag_of("glyf"))) {
        if (const auto cff = find_table(data_, offset, tag_of("CFF "))) {
            bound_cff_buffers(made->info, cff->length);
        }
    }
    stb_face_info *result = made.get();
    faces_.emplace(offset, std::move(made));
    return result;
}

s32 stb_font_file_adapter::face_offset(u64 face) const {
    return face < count() ? stbtt_GetFontOffsetForIndex(data_.data(), static_cast<int>(face)) : -1;
}

std::string stb_font_file_adapter::refusal(u64 face) {
    s32 offset = -1;
    if (face >= count()) {
        return "no such face";
    }
    if (get_or_create_info(static_cast<s32>(face), &offset)) {
        return {};
    }
    const auto found = refusals_.find(offset);
    return found != refusals_.end() ? found->second : "the face starts past the data";
}

std::optional<stb_face_facts> stb_font_file_adapter::face_facts(u64 face) {
    s32 offset = 0;
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), &offset) : nullptr;
    if (!face_info) {
        return std::nullopt;
    }
    const stbtt_fontinfo &info = face_info->info;
    stb_face_facts facts;
    facts.glyphs = info.numGlyphs;
    // stb_truetype scales by the em of head, as read here.
    if (const u8 *head = table_bytes(data_, offset, tag_of("head"), 54)) {
        facts.units_per_em = be16(head + 18);
    }
    facts.cmap_offset = info.index_map;
    facts.cmap_format = be16(data_.data() + info.index_map);
    facts.cff = info.glyf == 0;
    return facts;
}

u32 stb_font_file_adapter::glyph_index(u64 face, u32 code) {
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    return face_info ? static_cast<u32>(glyph_for(face_info->info, static_cast<int>(code))) : 0;
}

std::vector<sfnt_table_record> sfnt_table_directory(const std::vector<u8> &data, s32 font_offset) {
    std::vector<sfnt_table_record> records;
    const u64 base = static_cast<u64>(font_offset);
    if (font_offset < 0 || base + 12 > data.size()) {
        return records;
    }
    const u32 tables = be16(data.data() + base + 4);
    for (u32 i = 0; i < tables; i++) {
        const u64 record = base + 12 + 16 * static_cast<u64>(i);
        if (record + 16 > data.size()) {
            break;
        }
        records.push_back({be32(data.data() + record), be32(data.data() + record + 8),
            be32(data.data() + record + 12)});
    }
    return records;
}

bool stb_font_file_adapter::get_face_attrib(u64 face, open_font_face_attrib &attrib) {
    s32 offset = 0;
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), &offset) : nullptr;
    if (!face_info) {
        return false;
    }
    const stbtt_fontinfo &info = face_info->info;
    attrib.name.assign(name_string(data_, info, 4));
    attrib.family_name.assign(name_string(data_, info, 1));
    attrib.local_full_name = attrib.name;
    attrib.local_family_name = attrib.family_name;

    attrib.style = 0;
    attrib.min_size_in_pixels = 0;
    if (const u8 *head = table_bytes(data_, offset, tag_of("head"), 54)) {
        const u16 mac_style = be16(head + 44);
        if (mac_style & 1) {
            attrib.style |= open_font_style_bold;
        }
        if (mac_style & 2) {
            attrib.style |= open_font_style_italic;
        }
        attrib.min_size_in_pixels = be16(head + 46);
    }
    const int glyph_m = glyph_for(info, 'M');
    const int glyph_i = glyph_for(info, 'i');
    int mx0 = 0, my0 = 0, mx1 = 0, my1 = 0;
    int ix0 = 0, iy0 = 0, ix1 = 0, iy1 = 0;
    if (glyph_m == 0 || glyph_i == 0 || !stbtt_GetGlyphBox(&info, glyph_m, &mx0, &my0, &mx1, &my1) ||
        !stbtt_GetGlyphBox(&info, glyph_i, &ix0, &iy0, &ix1, &iy1)) {
        attrib.style |= open_font_style_symbol;
    } else if (std::abs(ix1 - ix0) == std::abs(mx1 - mx0)) {
        attrib.style |= open_font_style_mono_width;
    }
    if (const u8 *os2 = table_bytes(data_, offset, tag_of("OS/2"), 58)) {
        for (int i = 0; i < 4; i++) {
            attrib.coverage[i] = be32(os2 + 42 + 4 * i);
        }
    }
    if (attrib.min_size_in_pixels <= 0) {
        attrib.min_size_in_pixels = 1;
    }
    return true;
}

std::optional<open_font_metrics> stb_font_file_adapter::get_nearest_supported_metric(u64 face, u16 size,
    u32 *metric_index, bool) {
    s32 offset = 0;
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), &offset) : nullptr;
    if (!face_info) {
        return std::nullopt;
    }
    if (metric_index) {
        *metric_index = size;
    }
    const float s = scale_of(face_info->info, size);
    const head_box box = read_head_box(data_, offset).value_or(head_box{});
    open_font_metrics metrics;
    metrics.ascent = static_cast<s16>(s * box.y_max);
    metrics.descent = static_cast<s16>(s * -box.y_min);
    metrics.design_height = static_cast<s16>(s * (box.y_max - box.y_min));
    metrics.max_height = metrics.design_height;
    metrics.max_depth = metrics.descent;
    metrics.max_width = static_cast<s16>(s * (box.x_max - box.x_min));
    return metrics;
}

s32 stb_font_file_adapter::line_gap(u64 face, u32 metric) {
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    if (!face_info) {
        return 0;
    }
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&face_info->info, &ascent, &descent, &gap);
    return static_cast<s32>(scale_of(face_info->info, metric) * static_cast<float>(gap));
}

u32 stb_font_file_adapter::get_glyph_advance(u64 face, u32 code, u32 metric, bool) {
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    if (!face_info) {
        return 0xFFFFFFFF;
    }
    const int glyph = glyph_for(face_info->info, static_cast<int>(code));
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&face_info->info, glyph, &advance, &lsb);
    return static_cast<u32>(static_cast<s32>(scale_of(face_info->info, metric) * static_cast<float>(advance)));
}

bool stb_font_file_adapter::has_character(u64 face, s32 code, u32) {
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    return face_info && glyph_for(face_info->info, code) != 0;
}

bool stb_font_file_adapter::does_glyph_exist(u64 face, u32 code, u32) {
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    if (!face_info) {
        return false;
    }
    if (code & 0x80000000) {
        return (code & 0x7FFFFFFF) < static_cast<u32>(face_info->info.numGlyphs);
    }
    return glyph_for(face_info->info, static_cast<int>(code)) != 0;
}

u8 *stb_font_file_adapter::get_glyph_bitmap(u64 face, u32 code, u32 metric, s32 *width, s32 *height, u32 &size,
    glyph_bitmap_type *type, open_font_character_metric &metrics) {
    s32 offset = 0;
    stb_face_info *face_info = face < count() ? get_or_create_info(static_cast<s32>(face), &offset) : nullptr;
    if (!face_info) {
        return nullptr;
    }
    const stbtt_fontinfo &info = face_info->info;
    u32 v = code & 0x7FFFFFFF;
    if (v == 0) {
        v = '?';
    }
    const int glyph = (code & 0x80000000) ? static_cast<int>(v) : glyph_for(info, static_cast<int>(v));
    if (glyph >= info.numGlyphs) {
        return nullptr;
    }
    const float s = scale_of(info, metric);
    // A box from the file can be far larger than any glyph drawn here.
    int bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
    stbtt_GetGlyphBitmapBoxSubpixel(&info, glyph, s, s, 0, 0, &bx0, &by0, &bx1, &by1);
    const s64 box_width = static_cast<s64>(bx1) - bx0;
    const s64 box_height = static_cast<s64>(by1) - by0;
    if (box_width < 0 || box_height < 0 || box_width * box_height > max_glyph_pixels) {
        return nullptr;
    }
    int w = 0, h = 0, xoff = 0, yoff = 0;
    u8 *bitmap = stbtt_GetGlyphBitmapSubpixel(&info, s, s, 0, 0, glyph, &w, &h, &xoff, &yoff);
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
    if (type) {
        *type = glyph_bitmap_type::antialiased;
    }
    if (bitmap) {
        size = static_cast<u32>(w) * static_cast<u32>(h);
    }
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!stbtt_GetGlyphBox(&info, glyph, &x0, &y0, &x1, &y1)) {
        const head_box box = read_head_box(data_, offset).value_or(head_box{});
        x0 = box.x_min;
        y0 = box.y_min;
        x1 = box.x_max;
        y1 = box.y_max;
    }
    int advance = 0, lsb = 0;
    stbtt_GetGlyphHMetrics(&info, glyph, &advance, &lsb);
    int ascent = 0, descent = 0, gap = 0;
    stbtt_GetFontVMetrics(&info, &ascent, &descent, &gap);
    metrics.width = static_cast<s16>(std::ceil(s * x1) - std::floor(s * x0));
    metrics.height = static_cast<s16>(std::ceil(-s * y0) - std::floor(-s * y1));
    metrics.horizontal_bearing_x = static_cast<s16>(s * lsb);
    metrics.horizontal_bearing_y = static_cast<s16>(std::ceil(-s * y0));
    metrics.horizontal_advance = static_cast<s16>(std::round(s * advance));
    metrics.vertical_bearing_x = 0;
    metrics.vertical_bearing_y = 0;
    metrics.vertical_advance = static_cast<s16>(static_cast<float>(gap) * s + metrics.height);
    return bitmap;
}

void stb_font_file_adapter::free_glyph_bitmap(u8 *data) {
    // stb_truetype allocates with malloc.
    std::free(data);
}

bool stb_font_file_adapter::get_table_content(u64 face, u32 tag, u8 *dest, u32 &size) {
    // Tables come from the directory alone: no need to parse the face.
    if (face >= count()) {
        return false;
    }
    const s32 offset = stbtt_GetFontOffsetForIndex(data_.data(), static_cast<int>(face));
    const auto span = find_table(data_, offset, tag);
    if (!span) {
        return false;
    }
    if (!dest) {
        size = span->length;
        return true;
    }
    const u32 n = std::min(span->length, size);
    size = n;
    // Only bytes inside the font data are copied.
    const u64 available = span->offset < data_.size() ? data_.size() - span->offset : 0;
    std::memcpy(dest, data_.data() + std::min<u64>(span->offset, data_.size()), std::min<u64>(n, available));
    return true;
}

namespace {

// One range over the codes, oversampled 2 x 2 as the atlas expects.
stbtt_pack_range range_of(const s32 *codes, u64 count, u32 metric, stbtt_packedchar *chars) {
    stbtt_pack_range range{};
    range.font_size = static_cast<float>(metric);
    range.first_unicode_codepoint_in_range = 0;
    range.array_of_unicode_codepoints = const_cast<int *>(codes);
    range.num_chars = static_cast<int>(count);
    range.chardata_for_range = chars;
    return range;
}

} // namespace

bool stb_font_file_adapter::measure_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, vec2 *sizes) {
    stb_face_info *face_info = face < this->count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    if (!face_info || count > 0x7FFFFFFF) {
        return false;
    }
    stbtt_pack_context pc{};
    u8 pixel = 0;
    if (!stbtt_PackBegin(&pc, &pixel, 1, 1, 1, 0, nullptr)) {
        return false;
    }
    stbtt_PackSetOversampling(&pc, 2, 2);
    stbtt_PackSetSkipMissingCodepoints(&pc, 0);
    std::vector<stbtt_packedchar> chars(count);
    std::vector<stbrp_rect> rects(count);
    stbtt_pack_range range = range_of(codes, count, metric, chars.data());
    const int gathered = stbtt_PackFontRangesGatherRects(&pc, &face_info->info, &range, 1, rects.data());
    stbtt_PackEnd(&pc);
    if (static_cast<u64>(gathered) != count) {
        return false;
    }
    for (u64 i = 0; i < count; i++) {
        sizes[i] = {rects[i].w, rects[i].h};
    }
    return true;
}

bool stb_font_file_adapter::render_atlas_glyphs(u64 face, const s32 *codes, u64 count, u32 metric, u8 *atlas,
    vec2 atlas_size, const vec2 *positions, character_info *infos) {
    stb_face_info *face_info = face < this->count() ? get_or_create_info(static_cast<s32>(face), nullptr) : nullptr;
    if (!face_info || count > 0x7FFFFFFF || atlas_size.x <= 0 || atlas_size.y <= 0) {
        return false;
    }
    stbtt_pack_context pc{};
    // Begun without pixels, which it would clear whole; the glyphs' own
    // rectangles are cleared below.
    if (!stbtt_PackBegin(&pc, nullptr, atlas_size.x, atlas_size.y, atlas_size.x, 0, nullptr)) {
        return false;
    }
    pc.pixels = atlas;
    stbtt_PackSetOversampling(&pc, 2, 2);
    stbtt_PackSetSkipMissingCodepoints(&pc, 0);
    std::vector<stbtt_packedchar> chars(count);
    std::vector<stbrp_rect> rects(count);
    stbtt_pack_range range = range_of(codes, count, metric, chars.data());
    const int gathered = stbtt_PackFontRangesGatherRects(&pc, &face_info->info, &range, 1, rects.data());
    if (static_cast<u64>(gathered) != count) {
        stbtt_PackEnd(&pc);
        return false;
    }
    for (u64 i = 0; i < count; i++) {
        stbrp_rect &r = rects[i];
        r.x = positions[i].x;
        r.y = positions[i].y;
        // A rectangle that does not fit the atlas is not drawn.
        const bool fits = r.x >= 0 && r.y >= 0 && static_cast<s64>(r.x) + r.w <= atlas_size.x &&
                          static_cast<s64>(r.y) + r.h <= atlas_size.y;
        r.was_packed = fits ? 1 : 0;
        if (!fits) {
            continue;
        }
        // Only the glyph's own rectangle is cleared: others keep their glyphs.
        for (int y = 0; y < r.h; y++) {
            std::memset(atlas + static_cast<std::size_t>(r.y + y) * static_cast<std::size_t>(atlas_size.x) + r.x, 0,
                static_cast<std::size_t>(r.w));
        }
    }
    const int rendered = stbtt_PackFontRangesRenderIntoRects(&pc, &face_info->info, &range, 1, rects.data());
    stbtt_PackEnd(&pc);
    static_assert(sizeof(stbtt_packedchar) == sizeof(character_info));
    for (u64 i = 0; i < count; i++) {
        if (rects[i].was_packed) {
            std::memcpy(static_cast<void *>(&infos[i]), &chars[i], sizeof(character_info));
        } else {
            infos[i] = {};
        }
    }
    return rendered != 0;
}

} // namespace tavrin::epoc::adapter
