// `tavrin_guestkit inspect` over feature registration files against a decoder
// of this test's own (inspect_featreg_decode.py), field by field: the fixture
// folder's files and files the decoder writes, cut ones and ones whose counts
// overrun the bytes among them, which must be refused.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_featreg_decode.py");

using inspect_featreg = scratch_test;

TEST_F(inspect_featreg, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"featreg"});
}

TEST_F(inspect_featreg, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 9u));

    // Another magic is no kind of its own, and the reader refuses it when forced.
    const std::string other = (tmp / "forced" / "wrong_magic.cfg").string();
    EXPECT_EQ(inspect({other}).code, 2);
    const run_result forced = inspect({"--kind", "featreg", other});
    EXPECT_EQ(forced.code, 1) << forced.out;
    EXPECT_NE(forced.out.find("\"kind\": \"featreg\""), std::string::npos) << forced.out;
}

} // namespace
