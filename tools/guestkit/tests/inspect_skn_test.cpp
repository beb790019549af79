// `tavrin_guestkit inspect` over compiled skin files against a decoder of
// this test's own (inspect_skn_decode.py), field by field: the fixture
// folder's skins and builder-made ones (duplicates, restrictions, dropped
// queues, zero sizes, huge counts, deep nesting), and cut files and a wrong
// master chunk through --kind, the short ones refused.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_skn_decode.py");

using inspect_skn = scratch_test;

TEST_F(inspect_skn, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"skn"});
}

TEST_F(inspect_skn, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 5u));

    const auto forced = files_in(tmp / "forced");
    ASSERT_EQ(forced.size(), 6u);
    expect_decoder_agrees(decoder, forced, "compare-forced");
    // A cut file is no skin by its bytes: its stated size is not its own.
    EXPECT_EQ(inspect({(tmp / "forced" / "cut_200.skn").string()}).code, 2);
}

} // namespace
