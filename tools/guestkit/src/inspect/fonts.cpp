// TrueType and OpenType fonts.
#include "readers.h"

#include <services/fbs/adapter/freetype.h>
#include <services/fbs/adapter/stb.h>

namespace tavrin::guestkit::readers {

namespace {

// Font files are big-endian.
u32 be32_at(const std::vector<u8> &b, u64 at) { return common::byte_swap(le32(b, at)); }

std::string tag_text(u32 tag) {
    std::string t;
    for (int shift = 24; shift >= 0; shift -= 8) {
        t += static_cast<char>(tag >> shift);
    }
    return t;
}

// Codes whose glyphs the inspector lists: Latin, a Latin-1 accent, the euro
// sign, a CJK ideograph and one past the basic plane.
constexpr u32 ttf_sample_codes[] = {0x20, 'A', 'M', 'a', 'i', 0xE9, 0x20AC, 0x4E2D, 0x1F600};

// A collection can claim more faces than any real one holds; the list stops
// here and face_count says how many there are.
constexpr u64 ttf_face_limit = 256;

void write_stb_face(json_writer &j, epoc::adapter::stb_font_file_adapter &stb, u64 face) {
    const std::string refusal = stb.refusal(face);
    const auto facts = stb.face_facts(face);
    j.key("accepted").boolean(facts.has_value());
    if (!facts) {
        j.key("refusal").text(refusal);
        return;
    }
    epoc::open_font_face_attrib attrib;
    stb.get_face_attrib(face, attrib);
    j.key("name").text(common::ucs2_to_utf8(std::u16string(attrib.name.view())));
    j.key("family").text(common::ucs2_to_utf8(std::u16string(attrib.family_name.view())));
    j.key("bold").boolean((attrib.style & epoc::open_font_style_bold) != 0);
    j.key("italic").boolean((attrib.style & epoc::open_font_style_italic) != 0);
    j.key("units_per_em").number(facts->units_per_em).key("glyphs").number(facts->glyphs);
    j.key("cmap_offset").number(facts->cmap_offset).key("cmap_format").number(facts->cmap_format);
    j.key("outlines").text(facts->cff ? "cff" : "glyf");
    j.key("mappings").open('[');
    for (const u32 code : ttf_sample_codes) {
        j.open('{').key("code").number(code).key("glyph").number(stb.glyph_index(face, code)).close('}');
    }
    j.close(']');
}

void write_freetype_face(json_writer &j, const epoc::adapter::freetype_face_verdict &verdict) {
    j.key("accepted").boolean(verdict.index >= 0);
    if (verdict.index < 0) {
        j.key("refusal").text(verdict.refusal);
        return;
    }
    j.key("family").text(verdict.family).key("style").text(verdict.style);
    j.key("units_per_em").number(verdict.units_per_em).key("glyphs").number(verdict.glyphs);
}

} // namespace

// A face's version word, or a collection's tag, with a table count whose
// directory lies in the file.
bool looks_ttf(const std::vector<u8> &b) {
    const u32 version = be32_at(b, 0);
    if (version == 0x74746366) { // "ttcf"
        const u32 major = be32_at(b, 4);
        return (major == 0x00010000 || major == 0x00020000) && be32_at(b, 8) != 0 && b.size() >= 16;
    }
    const bool sfnt = version == 0x00010000 || version == 0x4F54544F || version == 0x74727565 ||
                      version == 0x74797031; // 1.0, "OTTO", "true", "typ1"
    const u64 tables = b.size() >= 6 ? (u32{b[4]} << 8) | b[5] : 0;
    return sfnt && tables != 0 && 12 + 16 * tables <= b.size();
}

// Both adapters the font store can put over the file, face by face: the
// directory, what stb_truetype reads and whether each one takes the face.
inspection inspect_ttf(const std::vector<u8> &bytes) {
    test::log_capture log;
    epoc::adapter::stb_font_file_adapter stb(bytes);
    epoc::adapter::freetype_font_adapter freetype(bytes);
    const auto &ft_faces = freetype.file_faces();
    bool stb_takes_one = false;
    for (u64 face = 0; face < stb.count() && !stb_takes_one; face++) {
        stb_takes_one = stb.face_facts(face).has_value();
    }
    if (!stb_takes_one && !freetype.is_valid()) {
        const std::string ft_error = !freetype.load_error().empty() ? freetype.load_error()
                                     : ft_faces.empty()             ? "no faces"
                                                                    : ft_faces.front().refusal;
        const std::string stb_error = stb.count() == 0 ? "not a TrueType or OpenType file" : stb.refusal(0);
        return refused("ttf", "stb_truetype: " + stb_error + "; FreeType: " + ft_error);
    }
    json_writer j;
    j.open('{').key("kind").text("ttf");
    j.key("collection").boolean(be32_at(bytes, 0) == 0x74746366);
    const u64 faces = std::max<u64>(stb.count(), ft_faces.size());
    j.key("face_count").number(static_cast<s64>(faces));
    if (freetype.load_error().empty()) {
        j.key("freetype_error").null();
    } else {
        j.key("freetype_error").text(freetype.load_error());
    }
    j.key("faces").open('[');
    for (u64 face = 0; face < faces && face < ttf_face_limit; face++) {
        const s32 offset = stb.face_offset(face);
        j.open('{').key("offset").number(offset).key("tables").open('[');
        for (const auto &t : epoc::adapter::sfnt_table_directory(bytes, offset)) {
            j.open('{').key("tag").latin1(tag_text(t.tag)).key("offset").number(t.offset);
            j.key("length").number(t.length).close('}');
        }
        j.close(']').key("stb");
        if (face < stb.count()) {
            j.open('{');
            write_stb_face(j, stb, face);
            j.close('}');
        } else {
            j.null();
        }
        j.key("freetype");
        if (face < ft_faces.size()) {
            j.open('{');
            write_freetype_face(j, ft_faces[face]);
            j.close('}');
        } else {
            j.null();
        }
        j.close('}');
    }
    j.close(']').close('}');
    return {0, j.str()};
}

} // namespace tavrin::guestkit::readers
