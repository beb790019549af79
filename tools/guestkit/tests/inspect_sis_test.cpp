// `tavrin_guestkit inspect` over SIS packages of both formats and bare
// controllers, against a decoder of this test's own (inspect_sis_decode.py),
// field by field: the fixture folder's packages and files the decoder makes
// with the fixture builders, cut, oversized and deeply nested ones among
// them, which must be refused.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_sis_decode.py";

using tavrin::guestkit::decoder_check::files_in;
using inspect_sis = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_sis, fixture_files_match_the_decoder) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / "sis";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    const auto files = files_in(dir);
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
    // Every real package is accepted: none of them is refused by both sides.
    for (const auto &f : files) {
        EXPECT_EQ(run(quote(inspector_exe) + " inspect " + quote(f)).code, 0) << f;
    }
}

TEST_F(inspect_sis, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("sis");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 16u);
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);

    // The reader's own words reach the refusal.
    const run_result nested = run(quote(inspector_exe) + " inspect " + quote((tmp / "nested.sis").string()));
    EXPECT_EQ(nested.code, 1);
    EXPECT_NE(nested.out.find("nested deeper than 64"), std::string::npos) << nested.out;
    const run_result huge = run(quote(inspector_exe) + " inspect " + quote((tmp / "huge.sis").string()));
    EXPECT_EQ(huge.code, 1);
    EXPECT_NE(huge.out.find("4294967296"), std::string::npos) << huge.out;
    // Forced onto another kind's file, the reader refuses it.
    const run_result forced = run(quote(inspector_exe) + " inspect --kind sis " + quote(decoder));
    EXPECT_EQ(forced.code, 1) << forced.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
