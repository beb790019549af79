// Glyph rasterisation through the FreeType adapter beside a bare
// FT_Load_Glyph / FT_Render_Glyph loop over the same font, size and codes,
// antialiased and monochrome (the adapter also encodes the guest's form).
// The ratio is the bare loop's time over the adapter's: 1 is as fast.
#include <services/fbs/adapter/adapter.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;
using namespace tavrin::epoc::adapter;

namespace {

constexpr const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr int rounds = 200;
constexpr u32 pixels = 16;

// Returns the total for all rounds. The caller divides by rounds times codes: 200 * 95 = 19,000
// glyphs.
template <typename F>
double seconds_of(F &&run) {
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; r++) {
        run();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main() {
    if (!std::filesystem::exists(font_path)) {
        std::printf("font adapter glyphs: skipped (%s absent: install fonts-dejavu-core)\n", font_path);
        return 0;
    }
    std::ifstream in(font_path, std::ios::binary);
    std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<u32> codes;
    for (u32 c = 32; c < 127; c++) {
        codes.push_back(c);
    }

    // The adapter and the bare face open the same bytes. FT_New_Memory_Face reads from the buffer
    // without copying it, so the vector must live until FT_Done_Face.
    auto adapter = make_font_file_adapter(font_file_adapter_kind::freetype, bytes);
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (!adapter || !adapter->is_valid() || FT_Init_FreeType(&lib) != 0 ||
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
        std::printf("font adapter glyphs: the font did not open\n");
        return 1;
    }
    // A width of 0 means the same as the height. One call serves both passes, as the size does not
    // change.
    FT_Set_Pixel_Sizes(face, 0, pixels);

    for (const bool mono : {false, true}) {
        // Being volatile, it forces each result to be used, so neither loop can be optimised away.
        volatile u32 sink = 0;
        const double ours = seconds_of([&] {
            for (const u32 c : codes) {
                s32 w = 0, h = 0;
                u32 size = 0;
                // Passed by address, so it is set afresh for each glyph.
                glyph_bitmap_type type = mono ? glyph_bitmap_type::monochrome : glyph_bitmap_type::antialiased;
                open_font_character_metric metrics;
                u8 *data = adapter->get_glyph_bitmap(0, c, pixels, &w, &h, size, &type, metrics);
                sink = sink + size;
                adapter->free_glyph_bitmap(data);
            }
        });
        // Monochrome needs both settings: the load target selects hinting for one-bit output, and
        // the render mode produces the one-bit bitmap.
        const FT_Int32 flags = mono ? FT_LOAD_TARGET_MONO : FT_LOAD_DEFAULT;
        const FT_Render_Mode mode = mono ? FT_RENDER_MODE_MONO : FT_RENDER_MODE_NORMAL;
        const double bare = seconds_of([&] {
            for (const u32 c : codes) {
                // The code is mapped to a glyph index inside the loop because the adapter is also
                // given character codes.
                FT_Load_Glyph(face, FT_Get_Char_Index(face, c), flags);
                FT_Render_Glyph(face->glyph, mode);
                sink = sink + face->glyph->bitmap.rows;
            }
        });
        const double glyphs = static_cast<double>(rounds) * codes.size();
        // At 4 us for the adapter and 2 us for the bare loop the ratio is 0.50.
        std::printf("font adapter glyphs %s %upx: %.2f us per glyph, bare FreeType %.2f us, ratio %.2f\n",
            mono ? "monochrome" : "antialiased", pixels, ours * 1e6 / glyphs, bare * 1e6 / glyphs, bare / ours);
    }
    // The face goes first, since FT_Done_FreeType also destroys the library's remaining faces and
    // would leave this pointer dangling.
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return 0;
}
