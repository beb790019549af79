// `tavrin_guestkit inspect --kind nokia_tone|smart_tone` against a decoder of
// this test's own (inspect_tone_decode.py), field by field, over the files it
// writes (cut and malformed ones among them, which must be refused) and the
// fixture folder's ringing tones.
#include "inspect_support.h"

#include <gtest/gtest.h>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_tone_decode.py");

using inspect_tone = scratch_test;

TEST_F(inspect_tone, generated_sequences_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 19u));
}

TEST_F(inspect_tone, a_sequence_has_no_kind_of_its_own) {
    ASSERT_NO_FATAL_FAILURE(make_files(decoder, tmp));
    const run_result r = inspect({(tmp / "tick.nrt").string()});
    EXPECT_EQ(r.code, 2) << r.out;
}

TEST_F(inspect_tone, fixture_sequences_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"tones"});
}

} // namespace
