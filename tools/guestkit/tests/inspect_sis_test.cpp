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

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_sis_decode.py");

using inspect_sis = scratch_test;

TEST_F(inspect_sis, fixture_files_match_the_decoder) {
    const auto files = fixture_files({"sis"});
    if (!files) {
        return;
    }
    expect_decoder_agrees(decoder, *files);
    // Every real package is accepted: none of them is refused by both sides.
    for (const auto &f : *files) {
        EXPECT_EQ(inspect({f}).code, 0) << f;
    }
}

TEST_F(inspect_sis, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 17u));

    // The reader's own words reach the refusal.
    const run_result nested = inspect({(tmp / "nested.sis").string()});
    EXPECT_EQ(nested.code, 1);
    EXPECT_NE(nested.out.find("nested deeper than 256"), std::string::npos) << nested.out;
    const run_result huge = inspect({(tmp / "huge.sis").string()});
    EXPECT_EQ(huge.code, 1);
    EXPECT_NE(huge.out.find("4294967296"), std::string::npos) << huge.out;
    // Forced onto another kind's file, the reader refuses it.
    const run_result forced = inspect({"--kind", "sis", decoder});
    EXPECT_EQ(forced.code, 1) << forced.out;
}

} // namespace
