// Glyph rasterisation as a guest asks for it: function 25 of a font and
// bitmap server session puts each glyph of a DejaVu Sans nearest font into
// the session's glyph cache in the shared chunk. Beside it a bare
// FT_Load_Glyph / FT_Render_Glyph loop over the same font, sizes and codes.
// Each size is a font of its own, so every call rasterises. The ratio is
// the bare loop's time over the server's: 1 is as fast (aim: at least 0.5).
#include "fbs_world.h"

#include <services/fbs/adapter/adapter.h>
#include <services/fbs/font.h>
#include <services/fbs/font_store.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using namespace tavrin;
using namespace tavrin::fbs_test;

namespace {

constexpr const char *font_path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr s32 first_size = 10;
constexpr s32 sizes = 16;
constexpr u32 request_at = 0x100;
constexpr u32 reply_at = 0x200;
constexpr u32 offsets_at = 0x300;

} // namespace

int main() {
    if (!std::filesystem::exists(font_path)) {
        std::printf("glyph cache: skipped (%s absent: install fonts-dejavu-core)\n", font_path);
        return 0;
    }
    std::ifstream in(font_path, std::ios::binary);
    std::vector<u8> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<u32> codes;
    for (u32 c = 33; c < 127; c++) {
        codes.push_back(c);
    }

    fbs_world w;
    if (w.connect() != 0 || w.call(0, ipc_arg()) < 0 ||
        !w.svr->fonts->add_adapter(
            epoc::adapter::make_font_file_adapter(epoc::adapter::font_file_adapter_kind::freetype, bytes), false)) {
        std::printf("glyph cache: the server or the font did not start\n");
        return 1;
    }
    // One nearest font per size, made before timing.
    std::vector<s32> handles;
    for (s32 s = first_size; s < first_size + sizes; s++) {
        epoc::font_spec_v1 req;
        req.name.assign(u"DejaVu Sans");
        req.height = s;
        w.put_buf_c(request_at, &req, sizeof(req));
        w.put_buf(reply_at, nullptr, 0, 12);
        const s32 code = w.call(35, ipc_arg(static_cast<s32>(w.at(request_at)), static_cast<s32>(w.at(reply_at)),
            arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des8)));
        epoc::font_reply reply;
        std::memcpy(&reply, w.host + reply_at + 8, sizeof(reply));
        if (code != 0) {
            std::printf("glyph cache: no nearest font of %d pixels (%d)\n", s, code);
            return 1;
        }
        handles.push_back(reply.handle);
    }

    int failed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const s32 handle : handles) {
        for (const u32 c : codes) {
            w.put_buf(offsets_at, nullptr, 0, 8);
            failed += w.call(25, ipc_arg(handle, static_cast<s32>(c), static_cast<s32>(w.at(offsets_at)),
                                      arg_flags(0, type_value) | arg_flags(1, type_value) |
                                          arg_flags(2, framework_test::type_des8))) != 1;
        }
    }
    const double server = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&lib) != 0 ||
        FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) != 0) {
        std::printf("glyph cache: FreeType did not open the font\n");
        return 1;
    }
    volatile u32 sink = 0;
    const auto bare_start = std::chrono::steady_clock::now();
    for (s32 s = first_size; s < first_size + sizes; s++) {
        FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(s));
        for (const u32 c : codes) {
            FT_Load_Glyph(face, FT_Get_Char_Index(face, c), FT_LOAD_DEFAULT);
            FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL);
            sink = sink + face->glyph->bitmap.rows;
        }
    }
    const double bare = std::chrono::duration<double>(std::chrono::steady_clock::now() - bare_start).count();
    FT_Done_Face(face);
    FT_Done_FreeType(lib);

    const double glyphs = static_cast<double>(sizes) * static_cast<double>(codes.size());
    std::printf("glyph rasterisation through function 25 (%d to %d px): %.2f us per glyph, bare FreeType %.2f us, "
                "ratio %.2f (aim: at least 0.5)%s\n",
        first_size, first_size + sizes - 1, server * 1e6 / glyphs, bare * 1e6 / glyphs, bare / server,
        failed ? " (some glyphs were not cached)" : "");
    return failed ? 1 : 0;
}
