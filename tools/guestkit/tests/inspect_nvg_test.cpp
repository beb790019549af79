// `tavrin_guestkit inspect` over NVG icons against a decoder of this test's
// own (inspect_nvg_decode.py), field by field: the fixture folder's icons
// and ones the decoder writes in both encodings, whole, fractional, cut and
// refused; and the picture --png writes through rsvg-convert.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tavrin::guestkit::shell::quote;
using tavrin::guestkit::shell::run;
using tavrin::guestkit::shell::run_result;

const std::string inspector_exe = TAVRIN_GUESTKIT_EXE;
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_nvg_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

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

class inspect_nvg : public tavrin::guestkit::decoder_check::python_test {
protected:
    fs::path tmp;

    void SetUp() override {
        python_test::SetUp();
        if (IsSkipped()) {
            return;
        }
        tmp = fs::temp_directory_path() / ("guestkit_inspect_nvg_" + std::to_string(::getpid()));
        fs::remove_all(tmp);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    void make() {
        const run_result made = run("python3 " + quote(decoder) + " make " + quote((tmp / "in").string()), true);
        ASSERT_EQ(made.code, 0) << made.out;
    }
};

TEST_F(inspect_nvg, fixture_files_match_the_decoder) {
    tavrin::guestkit::decoder_check::expect_fixture_folder_agrees(decoder, inspector_exe, "nvg");
}

TEST_F(inspect_nvg, generated_files_match_the_decoder) {
    make();
    const auto files = files_in(tmp / "in");
    EXPECT_EQ(files.size(), 14u);
    expect_decoder_agrees(files);

    // The converter's own words for a refusal; the kind found from the bytes.
    const run_result bad = run(quote(inspector_exe) + " inspect " + quote((tmp / "in" / "bad_encoding.nvg").string()));
    EXPECT_EQ(bad.code, 1);
    EXPECT_NE(bad.out.find("NVG error 8"), std::string::npos) << bad.out;
    const run_result tlv = run(quote(inspector_exe) + " inspect " + quote((tmp / "in" / "tlv_viewport.nvg").string()));
    EXPECT_EQ(tlv.code, 0);
    EXPECT_NE(tlv.out.find("\"encoding\": \"tlv\", \"width\": 24, \"height\": 16"), std::string::npos) << tlv.out;
}

TEST_F(inspect_nvg, png_is_the_rendered_picture) {
    if (std::system("command -v rsvg-convert >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "rsvg-convert is not installed";
    }
    make();
    struct row {
        const char *file;
        unsigned width, height;
    };
    for (const row &r : {row{"commands_v1.nvg", 32, 32}, row{"tlv_viewport.nvg", 24, 16}}) {
        const fs::path png = tmp / (std::string(r.file) + ".png");
        const run_result done =
            run(quote(inspector_exe) + " inspect " + quote((tmp / "in" / r.file).string()) + " --png " +
                quote(png.string()));
        EXPECT_EQ(done.code, 0) << r.file << ": " << done.out;
        EXPECT_EQ(png_size(png), std::make_pair(r.width, r.height)) << r.file;
    }
    // A refused icon writes nothing.
    const fs::path none = tmp / "refused.png";
    const run_result refused = run(quote(inspector_exe) + " inspect " +
                                   quote((tmp / "in" / "tlv_no_size.nvg").string()) + " --png " + quote(none.string()));
    EXPECT_EQ(refused.code, 1);
    EXPECT_FALSE(fs::exists(none));
}

} // namespace
