// `tavrin_guestkit inspect` over TrueType and OpenType fonts against a decoder
// of this test's own (inspect_ttf_decode.py), field by field: the fixture
// folder's fonts, fonts the font packages install and faces the decoder
// writes, among them ones whose character map, loca or CFF indexes reach
// outside their tables; cut and corrupted copies must never crash it.
#include "inspect_support.h"

#include <guestkit/inspect.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_ttf_decode.py");

std::vector<tavrin::u8> read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using inspect_ttf = scratch_test;

TEST_F(inspect_ttf, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"ttf"});
}

// Outside data of another kind: a TrueType face of each outline form, bold
// and italic styles, and a collection of CFF faces.
TEST_F(inspect_ttf, installed_fonts_match_the_decoder) {
    const char *candidates[] = {
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSerif-Italic.ttf",
        "/usr/share/fonts/opentype/freefont/FreeSerif.otf",
        "/usr/share/fonts/opentype/freefont/FreeMonoBoldOblique.otf",
        "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    };
    std::vector<std::string> present;
    for (const char *path : candidates) {
        std::error_code ec;
        if (fs::is_regular_file(path, ec)) {
            present.push_back(path);
        }
    }
    if (present.empty()) {
        GTEST_SKIP() << "none of the font packages' files are installed";
    }
    expect_decoder_agrees(decoder, present);
}

class inspect_ttf_generated : public inspect_ttf {
protected:
    void SetUp() override {
        inspect_ttf::SetUp();
        if (IsSkipped()) {
            return;
        }
        ASSERT_NO_FATAL_FAILURE(make_files(decoder, tmp));
    }
};

TEST_F(inspect_ttf_generated, files_match_the_decoder) {
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 8u);
    expect_decoder_agrees(decoder, files);
}

// Stated here as well as in the decoder: a decoder that shared a blind spot
// with the adapter would agree with it on taking a hostile face.
TEST_F(inspect_ttf_generated, hostile_faces_are_refused_by_stb_for_their_own_reason) {
    struct case_row {
        const char *file;
        const char *reason;
    };
    const case_row rows[] = {
        {"cmap_past_table.ttf", "the chosen character map reads past its subtable"},
        {"loca_past_glyf.ttf", "loca points past glyf"},
        {"cff_charstrings_past.otf", "the CFF walk reads past its table"},
    };
    // FreeType takes the first two, so the file is read; it refuses the
    // third too, so the file is refused, in the stb adapter's words.
    for (const auto &row : rows) {
        const run_result r = inspect({(tmp / row.file).string()});
        EXPECT_LE(r.code, 1) << row.file << ": " << r.out;
        EXPECT_NE(r.out.find(row.reason), std::string::npos) << row.file << ": " << r.out;
        EXPECT_EQ(r.out.find("\"stb\": {\"accepted\": true"), std::string::npos) << row.file << ": " << r.out;
    }
    // The collection's second face is the broken one; its first is read.
    const run_result both = inspect({(tmp / "two_faces.ttc").string()});
    EXPECT_EQ(both.code, 0) << both.out;
    EXPECT_NE(both.out.find("\"collection\": true"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\"stb\": {\"accepted\": true"), std::string::npos) << both.out;
    EXPECT_NE(both.out.find("\"stb\": {\"accepted\": false"), std::string::npos) << both.out;

    // A face neither adapter can start from is refused as a whole.
    const run_result none = inspect({(tmp / "no_tables.ttf").string()});
    EXPECT_EQ(none.code, 1) << none.out;
    EXPECT_NE(none.out.find("\"kind\": \"ttf\", \"error\": \"stb_truetype: a table it needs"), std::string::npos)
        << none.out;
}

// Every cut of each good file and seeded corruptions of them: answered with
// a verdict, never a crash (the sanitizer build watches the reads).
TEST_F(inspect_ttf_generated, cut_and_corrupted_faces_get_a_verdict) {
    std::mt19937 rng(93);
    for (const char *name : {"good.ttf", "good.otf", "two_faces.ttc"}) {
        const std::vector<tavrin::u8> good = read_file(tmp / name);
        ASSERT_FALSE(good.empty()) << name;
        const auto expect_verdict = [&](const std::vector<tavrin::u8> &bytes, const std::string &what) {
            const auto r = tavrin::guestkit::inspect_bytes(bytes, "ttf");
            EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << name << " " << what << ": " << r.json;
            EXPECT_EQ(r.json.rfind("{\"kind\": \"ttf\"", 0), 0u) << name << " " << what << ": " << r.json;
        };
        for (std::size_t n = 0; n < good.size(); n += 3) {
            expect_verdict(std::vector<tavrin::u8>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n)),
                "cut at " + std::to_string(n));
        }
        for (int round = 0; round < 300; round++) {
            std::vector<tavrin::u8> bytes = good;
            for (int k = 0; k < 4; k++) {
                bytes[rng() % bytes.size()] = static_cast<tavrin::u8>(rng());
            }
            expect_verdict(bytes, "corruption " + std::to_string(round));
        }
    }
}

} // namespace
