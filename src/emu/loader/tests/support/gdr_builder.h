// Writes GDR font stores for tests, in the inline-metrics form (format 40)
// and the metric-table form (format 42), from plain glyph rows. Each piece
// can be bent (offsets, indexes, counts, raw data) to write a broken store.
#pragma once

#include <common/types.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavrin::test::gdr {

using bytes = std::vector<u8>;

// Sizes in pixels, as signed bytes. The width is not stored but derived: advance 8 with left 1 and
// right 1 gives 6, and a negative left widens the glyph, so advance 6 with left -2 and right 0
// gives 8.
struct metric {
    s8 ascent = 0;
    s8 height = 0;
    s8 left = 0;
    s8 advance = 0;
    s8 right = 0;

    int width() const { return advance - left - right; }
};

// Pixel x of row y is bit n = y * width + x, kept in bit n % 32 of word n / 32. When absent is
// set, build writes no data and ignores everything but the offset and, in the inline form, the
// metric. When raw is set, it replaces the index and the encoded rows together.
struct glyph {
    bool absent = false;
    metric m;
    // Rows of width bits back to back, as the reader gives them.
    std::vector<u32> bits;
    // Metric-table form: write a 15-bit index even when 7 would do.
    bool wide_index = false;
    // Overrides: the entry's offset, the metric index, the whole data.
    std::optional<u16> offset;
    std::optional<u32> index;
    std::optional<bytes> raw;
};

// entry_count changes only the number written before the entries; build still writes one entry for
// each glyph.
struct section {
    u16 first = 0;
    u16 last = 0;
    std::vector<glyph> glyphs; // last - first + 1 of them
    std::optional<u32> entry_count;
};

struct bitmap {
    u32 uid = 0;
    u8 italic = 0;
    u8 bold = 0;
    u8 cell_height = 8;
    u8 ascent = 6;
    u8 max_width = 8;
    u8 max_normal_width = 6;
    // Metric-table form: entries written before the glyphs' own.
    std::vector<metric> padding_metrics;
    std::vector<section> sections;
};

struct typeface {
    std::string name; // ASCII, which compresses to itself
    u8 flags = 1;
    std::vector<u32> uids;
};

struct store {
    u32 format = 42;
    u32 check = 0x47393853;
    std::vector<std::string> strings;
    std::vector<bitmap> bitmaps;
    std::vector<typeface> typefaces;
};

// Fills each byte from its lowest bit up and writes values lowest bit first. Putting 1 in one bit
// and then 5 in four bits gives the byte 0x0B. Unused bits of the last byte stay zero.
class bit_writer {
public:
    bytes out;
    u64 bits = 0;

    void put(u32 value, u32 count) {
        for (u32 i = 0; i < count; i++, bits++) {
            if (out.size() * 8 <= bits) {
                out.push_back(0);
            }
            if ((value >> i) & 1) {
                out[bits / 8] |= static_cast<u8>(1u << (bits % 8));
            }
        }
    }
};

// Bits beyond the stored words read as 0, so a glyph with too few words gets blank pixels.
inline bool glyph_bit(const std::vector<u32> &g, u64 n) {
    return n / 32 < g.size() && ((g[n / 32] >> (n % 32)) & 1);
}

inline bool rows_equal(const std::vector<u32> &g, int w, int a, int b) {
    for (int x = 0; x < w; x++) {
        if (glyph_bit(g, static_cast<u64>(a) * w + x) != glyph_bit(g, static_cast<u64>(b) * w + x)) {
            return false;
        }
    }
    return true;
}

// Runs of equal rows as repeated groups, the rest as distinct groups, at
// most 15 rows each, so both group kinds and the largest count appear.
inline void encode_rows(bit_writer &w, const std::vector<u32> &g, int width, int height) {
    int r = 0;
    while (r < height) {
        int run = 1;
        // The count is written in 4 bits, hence the limit of 15. Rows A A B C C become a repeated
        // group of two, a distinct group of one and a repeated group of two.
        while (r + run < height && run < 15 && rows_equal(g, width, r, r + run)) {
            run++;
        }
        if (run > 1) {
            w.put(0, 1);
            w.put(static_cast<u32>(run), 4);
            // A repeated group holds the pixels of its first row only.
            for (int x = 0; x < width; x++) {
                w.put(glyph_bit(g, static_cast<u64>(r) * width + x), 1);
            }
            r += run;
            continue;
        }
        int count = 1;
        // Ends the distinct group just before two equal rows, so that those can start a repeated
        // group on the next turn.
        while (r + count < height && count < 15 &&
               !(r + count + 1 < height && rows_equal(g, width, r + count, r + count + 1))) {
            count++;
        }
        w.put(1, 1);
        w.put(static_cast<u32>(count), 4);
        for (int y = r; y < r + count; y++) {
            for (int x = 0; x < width; x++) {
                w.put(glyph_bit(g, static_cast<u64>(y) * width + x), 1);
            }
        }
        r += count;
    }
}

inline void put8(bytes &out, u32 v) {
    out.push_back(static_cast<u8>(v));
}
inline void put16(bytes &out, u32 v) {
    put8(out, v);
    put8(out, v >> 8);
}
// Low half first, and low byte first within each half: 0x10000037 is written as 37 00 00 10.
inline void put32(bytes &out, u32 v) {
    put16(out, v);
    put16(out, v >> 16);
}
inline void put_metric(bytes &out, const metric &m) {
    for (s8 v : {m.ascent, m.height, m.left, m.advance, m.right}) {
        put8(out, static_cast<u8>(v));
    }
}

// A descriptor count of 2 x length, then the ASCII bytes.
inline void put_string(bytes &out, const std::string &s) {
    const u32 count = static_cast<u32>(s.size()) * 2;
    // The lowest bit tells the forms apart. Four characters give count 8 and the single byte 0x10;
    // 64 characters give 128, too large for one byte, and the two bytes 01 02. The two-byte form
    // leaves 14 bits for the count, enough for 8,191 characters.
    if (count <= 127) {
        put8(out, count << 1);
    } else {
        put16(out, (count << 2) | 1);
    }
    out.insert(out.end(), s.begin(), s.end());
}

inline bool same_metric(const metric &a, const metric &b) {
    return a.ascent == b.ascent && a.height == b.height && a.left == b.left && a.advance == b.advance &&
           a.right == b.right;
}

// Writes the header, strings, bitmap descriptions and typefaces first, then the metrics and glyph
// data of each bitmap in the same bitmap order. Any format other than 40 is written in the
// metric-table form.
inline bytes build(const store &s) {
    const bool inline_form = s.format == 40;
    bytes out;
    for (u32 v : {0x10000037u, 0x10000039u, 0x10000050u, s.check, 0u, s.format, 0u, 0u, 0u}) {
        put32(out, v);
    }
    put32(out, static_cast<u32>(s.strings.size()));
    for (const auto &str : s.strings) {
        put_string(out, str);
    }
    put32(out, static_cast<u32>(s.bitmaps.size()));
    for (const bitmap &b : s.bitmaps) {
        put32(out, b.uid);
        for (u8 v : {b.italic, b.bold, u8{1}, b.cell_height, b.ascent, b.max_width, b.max_normal_width}) {
            put8(out, v);
        }
        put32(out, 0);
        if (!inline_form) {
            put32(out, 0);
            put32(out, 0);
        }
        put32(out, static_cast<u32>(b.sections.size()));
        for (const section &sec : b.sections) {
            put16(out, sec.first);
            put16(out, sec.last);
            put32(out, 0);
            put32(out, 0);
        }
    }
    put32(out, static_cast<u32>(s.typefaces.size()));
    for (const typeface &t : s.typefaces) {
        put_string(out, t.name);
        put8(out, t.flags);
        put32(out, static_cast<u32>(t.uids.size()));
        for (u32 uid : t.uids) {
            put32(out, uid);
            put16(out, 0);
        }
    }
    for (const bitmap &b : s.bitmaps) {
        // Starting with 128 or more different padding entries pushes the glyphs' own new metrics
        // past index 127, which forces 15-bit indexes.
        std::vector<metric> table = b.padding_metrics;
        // Glyphs with equal metrics share one entry; a new metric is appended to the table.
        auto index_of = [&](const metric &m) {
            for (std::size_t i = 0; i < table.size(); i++) {
                if (same_metric(table[i], m)) {
                    return static_cast<u32>(i);
                }
            }
            table.push_back(m);
            return static_cast<u32>(table.size() - 1);
        };
        // The sections are encoded into memory first because the metric table stands before them
        // in the output and is complete only after the last glyph has been seen.
        std::vector<bytes> section_data;
        std::vector<std::vector<u16>> section_offsets;
        std::vector<std::vector<u32>> indexes;
        for (const section &sec : b.sections) {
            bytes data;
            std::vector<u16> offsets;
            for (const glyph &g : sec.glyphs) {
                if (g.absent) {
                    // Absence is marked in the offset itself, with a different value in each form.
                    offsets.push_back(g.offset.value_or(inline_form ? 0xFFFF : 0x7FFF));
                    continue;
                }
                // Offsets count from the start of the section's data and keep 16 bits, so the data
                // before a glyph has to stay below 65,536 bytes.
                offsets.push_back(g.offset.value_or(static_cast<u16>(data.size())));
                if (g.raw) {
                    data.insert(data.end(), g.raw->begin(), g.raw->end());
                    continue;
                }
                // A new writer for each glyph makes its data start on a whole byte, as the byte
                // offsets require.
                bit_writer w;
                if (!inline_form) {
                    // index_of runs even when the index is overridden, so the glyph's metric still
                    // enters the table.
                    const u32 index = g.index.value_or(index_of(g.m));
                    // The first bit selects the index size. Index 5 gives the byte 0x0A in the
                    // short form, and 0x0B followed by 0x00 in the long one.
                    const bool wide = g.wide_index || index > 127;
                    w.put(wide ? 1 : 0, 1);
                    w.put(index, wide ? 15 : 7);
                }
                encode_rows(w, g.bits, g.m.width(), g.m.height);
                data.insert(data.end(), w.out.begin(), w.out.end());
            }
            section_data.push_back(std::move(data));
            section_offsets.push_back(std::move(offsets));
        }
        if (!inline_form) {
            put32(out, static_cast<u32>(table.size()));
            for (const metric &m : table) {
                put_metric(out, m);
            }
        }
        for (std::size_t i = 0; i < b.sections.size(); i++) {
            const section &sec = b.sections[i];
            put32(out, sec.entry_count.value_or(static_cast<u32>(sec.glyphs.size())));
            for (std::size_t c = 0; c < sec.glyphs.size(); c++) {
                put16(out, section_offsets[i][c]);
                // An inline entry takes eight bytes: the offset, five metric bytes and a zero.
                // Absent glyphs get theirs too, which keeps the entries evenly spaced.
                if (inline_form) {
                    put_metric(out, sec.glyphs[c].m);
                    put8(out, 0);
                }
            }
            put32(out, static_cast<u32>(section_data[i].size()));
            out.insert(out.end(), section_data[i].begin(), section_data[i].end());
        }
    }
    return out;
}

// A random glyph up to 18 pixels wide, its rows often repeating so that
// both group kinds appear.
inline glyph random_glyph(std::mt19937 &rng, int max_height) {
    glyph g;
    const int width = static_cast<int>(rng() % 19);
    const int height = static_cast<int>(rng() % (max_height + 1));
    g.m.left = static_cast<s8>(static_cast<int>(rng() % 5) - 2);
    g.m.right = static_cast<s8>(rng() % 3);
    // Chosen so that width() gives back the drawn width. It lies between -2 and 22 and so fits a
    // signed byte.
    g.m.advance = static_cast<s8>(width + g.m.left + g.m.right);
    g.m.height = static_cast<s8>(height);
    g.m.ascent = static_cast<s8>(height - 2);
    // Rounds up to whole words: 18 x 3 pixels are 54 bits and take two words.
    g.bits.assign((static_cast<u64>(width) * height + 31) / 32, 0);
    std::vector<bool> row(width);
    for (int y = 0; y < height; y++) {
        // The first row is always drawn; each later one keeps the row above about one time in
        // three.
        if (y == 0 || rng() % 3 != 0) {
            for (int x = 0; x < width; x++) {
                row[x] = rng() % 2;
            }
        }
        for (int x = 0; x < width; x++) {
            if (row[x]) {
                const u64 n = static_cast<u64>(y) * width + x;
                g.bits[n / 32] |= 1u << (n % 32);
            }
        }
    }
    return g;
}

// Random glyphs for first..last, about one in seven absent and, with
// wide_indexes, one in four with a 15-bit metric index.
inline section random_section(std::mt19937 &rng, u16 first, u16 last, int max_height, bool wide_indexes = false) {
    section s{first, last, {}, {}};
    // The counter is wider than last, so a section ending at 0xFFFF still stops; a 16-bit counter
    // would wrap to 0.
    for (u32 c = first; c <= last; c++) {
        glyph g = random_glyph(rng, max_height);
        g.absent = rng() % 7 == 0;
        if (wide_indexes) {
            g.wide_index = rng() % 4 == 0;
        }
        s.glyphs.push_back(std::move(g));
    }
    return s;
}

} // namespace tavrin::test::gdr
