// `tavrin_guestkit inspect` over binary SVG documents against a decoder of
// this test's own (inspect_svgb_decode.py), field by field: the fixture
// folder's documents and ones the decoder writes in every version, with
// sizes whole, fractional, in percent and absent, and hostile ones, which
// must be refused.
#include "inspect_support.h"

#include <gtest/gtest.h>


#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using tavrin::guestkit::shell::quote;
using tavrin::guestkit::shell::run;
using tavrin::guestkit::shell::run_result;

const std::string inspector_exe = TAVRIN_GUESTKIT_EXE;
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_svgb_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

using inspect_svgb = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_svgb, fixture_files_match_the_decoder) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / "svgb";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    expect_decoder_agrees(files_in(dir));
}

TEST_F(inspect_svgb, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("svgb");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 13u);
    expect_decoder_agrees(files);

    // The converter's own words for a refusal; the kind found from the bytes.
    const run_result stray = run(quote(inspector_exe) + " inspect " + quote((tmp / "stray_close.svgb").string()));
    EXPECT_EQ(stray.code, 1);
    EXPECT_NE(stray.out.find("SVGB error 8"), std::string::npos) << stray.out;
    const run_result percent = run(quote(inspector_exe) + " inspect " + quote((tmp / "percent_v0.svgb").string()));
    EXPECT_EQ(percent.code, 0) << percent.out;
    EXPECT_NE(percent.out.find("\"kind\": \"svgb\""), std::string::npos) << percent.out;
    EXPECT_NE(percent.out.find("\"100%\""), std::string::npos) << percent.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
