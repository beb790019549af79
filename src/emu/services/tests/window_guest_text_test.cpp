// The test kit's text program on the epoc94 device, run by the whole system
// with the OpenGL driver on a headless context: the font records and glyph
// it reads in the font and bitmap server's chunk agree with python3-freetype,
// and the text it draws, read back from the screen, is inked only inside the
// glyph boxes python3-freetype gives at the display's size.
#include "applist_world.h"
#include "fbs_font_files.h"
#include "text_ink.h"
#include "window_world.h"

#include <services/fbs/fbs.h>
#include <services/fbs/font.h>

#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/log_capture.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

using namespace tavrin;
using applist_test::world;
namespace fs = std::filesystem;

namespace {

// "text NN: value" lines by step.
std::map<int, s64> text_reports(const std::string &log) {
    std::map<int, s64> out;
    const std::regex line("text (\\d\\d): (-?\\d+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
        out[std::stoi((*it)[1].str())] = std::stoll((*it)[2].str());
    }
    return out;
}

// Loops the system until `done` answers true or ten seconds have passed.
bool loop_until(world &w, const std::function<bool()> &done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
        w.sys->loop();
    }
    return done();
}

// python3-freetype's reference line fields: code, width, rows, left, top,
// ..., the advance in pixels at index 9.
constexpr std::size_t ref_width = 1, ref_rows = 2, ref_left = 3, ref_top = 4, ref_hadv = 5, ref_advance = 9;

const std::u16string drawn_text = u"Hxg";
// Where ws_text puts the window and the baseline, in screen pixels at scale 1.
const vec2 window_at(10, 10);
const vec2 window_size(200, 60);
const vec2 baseline_at(20, 50);

TEST(window_guest_text, a_kit_program_draws_a_nearest_font_inked_inside_freetypes_glyph_boxes_at_scales_1_and_2) {
    REQUIRE_KIT("epoc94");
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"ws_text_v94.e32"});
    TAVRIN_SKIP_WITHOUT_FONT(test::dejavu_sans);
    TAVRIN_SKIP_WITHOUT_PYTHON_FREETYPE();

    // The size the server picks for design height 12, from the host's adapter
    // over the same file.
    std::vector<u8> bytes = test::read_font_bytes(test::dejavu_sans.path);
    auto adapter = epoc::adapter::make_font_file_adapter(epoc::adapter::font_file_adapter_kind::freetype, bytes);
    ASSERT_TRUE(adapter && adapter->is_valid());
    u32 metric_index = 0;
    const auto metrics = adapter->get_nearest_supported_metric(0, 12, &metric_index, true);
    ASSERT_TRUE(metrics);
    const int pixels_1 = static_cast<int>(metric_index);

    std::vector<u32> codes(drawn_text.begin(), drawn_text.end());
    const auto at_1 = test::reference_lines(test::dejavu_sans.path, 0, pixels_1, "aa", codes);
    ASSERT_EQ(at_1.size(), codes.size());
    const auto glyph_a = test::reference_lines(test::dejavu_sans.path, 0, pixels_1, "aa", {65});
    ASSERT_EQ(glyph_a.size(), 1u);

    int atlas_at_1 = 0;
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        // The driver outlives the world, whose timing thread composes on it.
        drivers::test::ogl_driver_harness gl;
        TAVRIN_REQUIRE_GL(gl.gl());
        ASSERT_TRUE(gl.ready());
        test::log_capture logs;
        // Both outlive the world, whose teardown may still call back.
        std::atomic<int> redraws = 0;
        std::optional<s32> failed;
        guestkit::device_spec plan = guestkit::device_preset("epoc94");
        plan.programs.push_back({"ws_text_v94.e32", "", "ws_text.exe", 0xE0001064});
        world w(plan, [&gl](const std::string &root) {
            // The data folder is the resource root the driver loads its shaders from.
            fs::copy(gl.resource_root() / "resources", fs::path(root) / "resources",
                fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            // A font the user installed on C:, read at the server's start (Z: is the ROM image).
            const fs::path fonts = fs::path(root) / "drives" / "c" / "resource" / "fonts";
            fs::create_directories(fonts);
            fs::copy_file(test::dejavu_sans.path, fonts / "DejaVuSans.ttf", fs::copy_options::overwrite_existing);
        });
        ASSERT_TRUE(w.ready) << logs.text();
        w.sys->initialize_user_parties();
        w.sys->set_graphics_driver(gl.driver());
        window_server *ws = w.start_screens();
        ASSERT_NE(ws, nullptr);
        epoc::screen &scr = *ws->get_screens();
        scr.set_native_scale_factor(nullptr, static_cast<float>(scale), static_cast<float>(scale));
        scr.add_screen_redraw_callback(&redraws,
            [](void *u, epoc::screen *, bool) { ++*static_cast<std::atomic<int> *>(u); });

        w.kern()->register_process_exit_callback([&](kernel::process *pr) {
            if (pr->name().find("ws_text") != std::string::npos) {
                failed = pr->exit_reason;
            }
        });
        {
            const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
            kernel::process *pr = w.kern()->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\ws_text.exe"),
                u"", 0, 0);
            ASSERT_NE(pr, nullptr) << "ws_text.exe does not spawn";
            pr->run();
        }
        ASSERT_TRUE(loop_until(w, [&] { return failed || logs.contains("text 99: 0"); }) && !failed)
            << "exit reason " << failed.value_or(0) << "\n" << logs.text();
        const int drawn_at = redraws;
        ASSERT_TRUE(loop_until(w, [&] { return redraws >= drawn_at + 3; })) << "the redraws stopped";

        // What the program read in place, against python3-freetype's glyph
        // and the host's adapter at the same size.
        const auto got = text_reports(logs.text());
        const auto &a = glyph_a[0];
        s64 coverage = 0;
        for (const u8 v : test::from_hex(a.back())) {
            coverage += v;
        }
        const std::map<int, s64> expected = {
            {6, 15 * metrics->design_height},
            {10, metrics->design_height},
            {11, metrics->ascent},
            {14, std::stoll(a[ref_width])},
            {15, std::stoll(a[ref_rows])},
            {16, std::stoll(a[ref_hadv])},
            {17, coverage},
            {18, 65},
        };
        for (const auto &[step, value] : expected) {
            SCOPED_TRACE(step);
            ASSERT_TRUE(got.count(step)) << logs.text();
            EXPECT_EQ(got.at(step), value);
        }
        ASSERT_TRUE(got.count(19));

        // The atlas of the font the program used, at the display's size.
        {
            const std::lock_guard<std::mutex> guard(w.kern()->kern_lock);
            auto *fbs = dynamic_cast<fbs_server *>(ws->get_fbs_server());
            ASSERT_NE(fbs, nullptr);
            fbsfont *font = fbs->get_font(static_cast<u32>(got.at(19)));
            ASSERT_NE(font, nullptr);
            EXPECT_EQ(font->atlas.font_size(), pixels_1 * scale);
            if (scale == 1) {
                atlas_at_1 = font->atlas.font_size();
            } else {
                EXPECT_EQ(font->atlas.font_size(), 2 * atlas_at_1) << "the atlas was not rebuilt at twice the height";
            }
        }

        // Boxes from python3-freetype at the scaled size; the pen moves by
        // the unscaled size's rounded advances times the scale.
        const auto at_scale =
            scale == 1 ? at_1 : test::reference_lines(test::dejavu_sans.path, 0, pixels_1 * scale, "aa", codes);
        ASSERT_EQ(at_scale.size(), codes.size());
        std::vector<rect> boxes;
        s32 pen = baseline_at.x * scale;
        for (std::size_t i = 0; i < codes.size(); ++i) {
            const auto &g = at_scale[i];
            boxes.emplace_back(vec2(pen + std::stoi(g[ref_left]), baseline_at.y * scale - std::stoi(g[ref_top])),
                vec2(std::stoi(g[ref_width]), std::stoi(g[ref_rows])));
            pen += std::stoi(at_1[i][ref_advance]) * scale;
        }

        const vec2 size = scr.bitmap_size();
        ASSERT_GE(size.x, (window_at.x + window_size.x) * scale);
        ASSERT_GE(size.y, (window_at.y + window_size.y) * scale);
        std::vector<u8> pixels(static_cast<std::size_t>(size.x) * size.y * 4);
        ASSERT_TRUE(drivers::read_bitmap(gl.driver(), scr.screen_texture, vec2(0, 0), size, 32, pixels.data()));
        // The window's fill, inside its corners and not beside them, places it.
        auto pixel = [&](s32 x, s32 y) {
            const u8 *p = &pixels[(static_cast<std::size_t>(y) * size.x + x) * 4];
            return std::array<u8, 3>{p[0], p[1], p[2]};
        };
        const std::array<u8, 3> fill{0x30, 0x30, 0x30}, none{0, 0, 0};
        const s32 left = window_at.x * scale, top = window_at.y * scale;
        const s32 right = left + window_size.x * scale - 1, bottom = top + window_size.y * scale - 1;
        EXPECT_EQ(pixel(left, top), fill);
        EXPECT_EQ(pixel(right, bottom), fill);
        EXPECT_EQ(pixel(left - 1, top), none);
        EXPECT_EQ(pixel(right + 1, bottom), none);
        EXPECT_EQ(pixel(right, bottom + 1), none);
        const test::text_ink ink =
            test::count_text_ink(pixels, size, boxes, rect(vec2(window_at.x * scale, window_at.y * scale),
                vec2(window_size.x * scale, window_size.y * scale)));
        EXPECT_EQ(ink.stray, 0);
        for (std::size_t i = 0; i < ink.in_box.size(); ++i) {
            EXPECT_GT(ink.in_box[i], 8 * scale * scale) << "glyph " << i;
        }
    }
}

} // namespace
