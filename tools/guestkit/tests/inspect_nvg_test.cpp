// `tavrin_guestkit inspect` over NVG icons against a decoder of this test's
// own (inspect_nvg_decode.py), field by field: the fixture folder's icons
// and ones the decoder writes in both encodings, whole, fractional, cut and
// refused; and the picture --png writes through rsvg-convert.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_nvg_decode.py");

// Width and height from a PNG's header chunk.
std::pair<unsigned, unsigned> png_size(const fs::path &png) {
    std::ifstream in(png, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char *>(head), sizeof head);
    if (in.gcount() != 24 || head[1] != 'P' || head[12] != 'I') {
        return {0, 0};
    }
    const auto be = [&](int at) {
        return (unsigned(head[at]) << 24) | (unsigned(head[at + 1]) << 16) | (unsigned(head[at + 2]) << 8) |
               head[at + 3];
    };
    return {be(16), be(20)};
}

using inspect_nvg = scratch_test;

TEST_F(inspect_nvg, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"nvg"});
}

TEST_F(inspect_nvg, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp / "in", 14u));

    // The converter's own words for a refusal; the kind found from the bytes.
    const run_result bad = inspect({(tmp / "in" / "bad_encoding.nvg").string()});
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("NVG error 8"), std::string::npos) << bad.out;
    const run_result tlv = inspect({(tmp / "in" / "tlv_viewport.nvg").string()});
    EXPECT_EQ(tlv.code, 0);
    EXPECT_NE(tlv.out.find("\"encoding\": \"tlv\", \"width\": 24, \"height\": 16"), std::string::npos) << tlv.out;
}

TEST_F(inspect_nvg, png_is_the_rendered_picture) {
    if (tool_missing("rsvg-convert")) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    ASSERT_NO_FATAL_FAILURE(make_files(decoder, tmp / "in"));
    struct row {
        const char *file;
        unsigned width, height;
    };
    for (const row &r : {row{"commands_v1.nvg", 32, 32}, row{"tlv_viewport.nvg", 24, 16}}) {
        const fs::path png = tmp / (std::string(r.file) + ".png");
        const run_result done = inspect({(tmp / "in" / r.file).string(), "--png", png.string()});
        EXPECT_EQ(done.code, 0) << r.file << ": " << done.out;
        EXPECT_EQ(png_size(png), std::make_pair(r.width, r.height)) << r.file;
    }
    // A refused icon writes nothing.
    const fs::path none = tmp / "refused.png";
    const run_result refused = inspect({(tmp / "in" / "tlv_no_size.nvg").string(), "--png", none.string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(fs::exists(none));
}

} // namespace
