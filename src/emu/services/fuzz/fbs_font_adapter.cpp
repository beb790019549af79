// Hands arbitrary bytes to the font adapter factory as a font file and asks
// every face what the font and bitmap server asks: names, sizes, glyphs in
// both guest forms, tables and atlas glyphs. Every read and write stays inside
// the adapter's copy and the caller's buffers.
#include <services/fbs/adapter/adapter.h>
#include <services/fbs/adapter/freetype.h>
#include <services/fbs/adapter/stb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

void ask_adapter(font_file_adapter_base &a) {
    // Hostile files can name many faces; a handful shows the paths.
    for (u64 face = 0; face < a.count() && face < 4; face++) {
        open_font_face_attrib attrib;
        a.get_face_attrib(face, attrib);
        u32 metric = 0;
        a.get_nearest_supported_metric(face, 14, &metric, false);
        a.get_nearest_supported_metric(face, 20, &metric, true);
        a.line_gap(face, 12);
        const u32 codes[] = {'A', 'g', 0x4E2D, 0x80000000u | 3, 0};
        for (const u32 code : codes) {
            a.get_glyph_advance(face, code, 12, false);
            a.does_glyph_exist(face, code, 12);
            for (const auto wanted : {glyph_bitmap_type::monochrome, glyph_bitmap_type::antialiased}) {
                s32 w = 0, h = 0;
                u32 size = 0;
                glyph_bitmap_type type = wanted;
                open_font_character_metric metrics;
                u8 *data = a.get_glyph_bitmap(face, code, 12, &w, &h, size, &type, metrics);
                if (data && size > 0) {
                    // Touch the whole block the adapter reported.
                    volatile u8 sum = 0;
                    for (u32 i = 0; i < size; i++) {
                        sum = static_cast<u8>(sum + data[i]);
                    }
                }
                a.free_glyph_bitmap(data);
            }
        }
        u32 size = 0;
        if (a.get_table_content(face, 0x68656164, nullptr, size) && size < (1u << 20)) {
            std::vector<u8> head(size);
            a.get_table_content(face, 0x68656164, head.data(), size);
        }
        const s32 atlas_codes[] = {'A', 'W', 0x3042};
        vec2 sizes[3];
        a.measure_atlas_glyphs(face, atlas_codes, 3, 12, sizes);
        const vec2 atlas_size{16, 16};
        std::vector<u8> atlas(4 * 16 * 16);
        const vec2 positions[] = {{0, 0}, {10, 10}, {-4, 3}};
        character_info infos[3];
        a.render_atlas_glyphs(face, atlas_codes, 3, 12, atlas.data(), atlas_size, positions, infos);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<u8> bytes(data, data + size);
    auto freetype = make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
    if (!freetype) {
        std::abort();
    }
    if (freetype->is_valid()) {
        ask_adapter(*freetype);
    }
    // What the inspector shows of each face.
    for (const auto &verdict : static_cast<freetype_font_adapter &>(*freetype).file_faces()) {
        volatile std::size_t seen = verdict.family.size() + verdict.style.size() + verdict.refusal.size();
        (void)seen;
    }
    // The stb adapter checks the maps and outlines stb_truetype reads before
    // a face reaches it, so it is asked everything too.
    auto stb = make_font_file_adapter(font_file_adapter_kind::stb, bytes);
    if (!stb) {
        std::abort();
    }
    if (stb->is_valid()) {
        ask_adapter(*stb);
    }
    auto &faces = static_cast<stb_font_file_adapter &>(*stb);
    for (u64 face = 0; face < faces.count() && face < 4; face++) {
        sfnt_table_directory(bytes, faces.face_offset(face));
        faces.refusal(face);
        if (faces.face_facts(face)) {
            faces.glyph_index(face, 'A');
            faces.glyph_index(face, 0x1F600);
        }
    }
    return 0;
}
