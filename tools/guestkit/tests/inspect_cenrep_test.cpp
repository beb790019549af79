// `tavrin_guestkit inspect` over central repository files, binary and text,
// against a decoder of this test's own (inspect_cenrep_decode.py), field by
// field: the fixture folder's files and files the decoder writes, cut and
// damaged ones among them, which must be refused.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_cenrep_decode.py");

using inspect_cenrep = scratch_test;

TEST_F(inspect_cenrep, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"cre", "cenrep-txt"});
}

TEST_F(inspect_cenrep, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 11u));

    // The reader's own words, with the file's name in place of the copy's.
    const run_result refused = inspect({(tmp / "nomain__5.txt").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Central repo INI nomain__5.txt has no main section"), std::string::npos)
        << refused.out;
    const run_result forced = inspect({"--kind", "cre", (tmp / "abc.txt").string()});
    EXPECT_EQ(forced.code, 1) << forced.out;
}

} // namespace
