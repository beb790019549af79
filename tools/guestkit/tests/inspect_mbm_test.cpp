// `tavrin_guestkit inspect` over multi-bitmap files against a decoder of this
// test's own (inspect_mbm_decode.py), field by field: the fixture folder's
// files and files the decoder writes in both forms, with every codec, and
// cut and hostile ones, which must be refused or read without a crash.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_mbm_decode.py");

using inspect_mbm = scratch_test;

TEST_F(inspect_mbm, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"mbm"});
}

TEST_F(inspect_mbm, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 9u));

    // The reader's own words for a refusal; an MBM named by --kind alone.
    const run_result refused = inspect({(tmp / "count65536.mbm").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("MBM trailer claims 65536 bitmaps"), std::string::npos) << refused.out;
    const run_result detected = inspect({(tmp / "all_codecs_rom.mbm").string()});
    EXPECT_EQ(detected.code, 0) << detected.out;
    EXPECT_NE(detected.out.find("\"kind\": \"mbm\""), std::string::npos) << detected.out;
}

} // namespace
