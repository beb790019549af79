// `tavrin_guestkit inspect --kind wsini` over window server settings files,
// against a decoder of this test's own (inspect_wsini_decode.py), field by
// field on several devices: the fixture folder's files and files the decoder
// writes, one with an empty header among them, which must be refused.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_wsini_decode.py");

using inspect_wsini = scratch_test;

TEST_F(inspect_wsini, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"wsini"});
}

TEST_F(inspect_wsini, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 15u));

    const std::string phone = (tmp / "phone.ini").string();
    // A text with no magic is found by --kind only.
    EXPECT_EQ(inspect({phone}).code, 2);
    // A device the option cannot name is no default in disguise.
    for (const char *device : {"epoc99", "EPOC94", "epoc94:0x10", "epoc94:10x", "epoc94:10x10x"}) {
        const run_result r = inspect({"--kind", "wsini", "--device", device, phone});
        EXPECT_EQ(r.code, 2) << device << ": " << r.out;
    }
    const run_result refused = inspect({"--kind", "wsini", (tmp / "empty_header.ini").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Loading wsini file broke with code -2"), std::string::npos) << refused.out;
}

} // namespace
