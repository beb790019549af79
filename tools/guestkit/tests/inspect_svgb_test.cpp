// `tavrin_guestkit inspect` over binary SVG documents against a decoder of
// this test's own (inspect_svgb_decode.py), field by field: the fixture
// folder's documents and ones the decoder writes in every version, with
// sizes whole, fractional, in percent and absent, and hostile ones, which
// must be refused.
#include "inspect_support.h"

#include "../../../src/emu/services/tests/svg_reference.h"
#include "support/icon_scenes.h"

#include <common/buffer.h>
#include <loader/svgb.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_svgb_decode.py");

using inspect_svgb = scratch_test;

TEST_F(inspect_svgb, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"svgb"});
}

TEST_F(inspect_svgb, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 13u));

    // The converter's own words for a refusal; the kind found from the bytes.
    const run_result stray = inspect({(tmp / "stray_close.svgb").string()});
    EXPECT_EQ(stray.code, 1);
    EXPECT_NE(stray.out.find("SVGB error 8"), std::string::npos) << stray.out;
    const run_result percent = inspect({(tmp / "percent_v0.svgb").string()});
    EXPECT_EQ(percent.code, 0) << percent.out;
    EXPECT_NE(percent.out.find("\"kind\": \"svgb\""), std::string::npos) << percent.out;
    EXPECT_NE(percent.out.find("\"100%\""), std::string::npos) << percent.out;
}

// It runs no decoder.
class inspect_svgb_png : public scratch_test {
protected:
    inspect_svgb_png() : scratch_test(std::vector<std::string>{}) {}
};

// --png draws the converted text through the emulator's render layer: the
// picture is rsvg-convert's of the same text; a document without a size or
// one the converter refuses writes nothing.
TEST_F(inspect_svgb_png, the_picture_is_the_render_of_the_converted_text) {
    namespace svg = tavrin::svg_test;
    if (!svg::have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    }
    const auto write = [&](const std::string &name, const tavrin::test::svgb::bytes &b) {
        std::ofstream(tmp / name, std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
            static_cast<std::streamsize>(b.size()));
        return tmp / name;
    };
    for (const auto &scene : tavrin::test::icons::svgb_scenes()) {
        SCOPED_TRACE(scene.name);
        tavrin::test::svgb::builder b(1);
        scene.write(b);
        const fs::path in = write(std::string(scene.name) + ".svgb", b.data());
        const fs::path png = tmp / (std::string(scene.name) + ".png");
        const run_result done = inspect({in.string(), "--png", png.string()});
        ASSERT_EQ(done.code, 0) << done.out;
        tavrin::common::ro_buf_stream stream(b.data().data(), b.data().size());
        tavrin::common::wo_growable_buf_stream text;
        std::vector<tavrin::loader::svgb_convert_error_description> errors;
        ASSERT_TRUE(tavrin::loader::convert_svgb_to_svg(stream, text, errors));
        const auto want = svg::rsvg_convert(text.content());
        const auto got = svg::read_png(png);
        ASSERT_TRUE(want);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->width, 64u);
        EXPECT_EQ(got->height, 64u);
        EXPECT_EQ(svg::max_difference(got->bytes, want->bytes), 0);
    }
    struct refusal {
        const char *name;
        tavrin::test::svgb::bytes data;
    };
    tavrin::test::svgb::builder no_size(0);
    no_size.element(0).end_attrs(false);
    no_size.close().end();
    tavrin::test::svgb::builder stray(0);
    stray.close().end();
    for (const refusal &r : {refusal{"no_size.svgb", no_size.data()}, refusal{"stray.svgb", stray.data()}}) {
        const fs::path png = tmp / (std::string(r.name) + ".png");
        const run_result done = inspect({write(r.name, r.data).string(), "--png", png.string()});
        EXPECT_EQ(done.code, 1) << r.name << ": " << done.out;
        EXPECT_FALSE(fs::exists(png)) << r.name;
    }
}

} // namespace
