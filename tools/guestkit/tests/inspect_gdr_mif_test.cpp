// `tavrin_guestkit inspect` over GDR font stores and multi-icon files against
// decoders of this test's own (inspect_gdr_decode.py, inspect_mif_decode.py),
// field by field: the fixture folder's files and files the decoders write,
// with cut and hostile ones that must be refused or read without a crash.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

std::string decoder(const std::string &kind) {
    return source_file("tools/guestkit/tests/inspect_" + kind + "_decode.py");
}

class inspect_fonts_icons : public scratch_test, public ::testing::WithParamInterface<const char *> {};

TEST_P(inspect_fonts_icons, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder(GetParam()), {GetParam()});
}

TEST_P(inspect_fonts_icons, generated_files_match_the_decoder) {
    const std::string kind = GetParam();
    ASSERT_NO_FATAL_FAILURE(make_files(decoder(kind), tmp));
    const auto files = files_in(tmp);
    EXPECT_GE(files.size(), 4u);
    expect_decoder_agrees(decoder(kind), files);

    // Found from the bytes; a refusal in the reader's words.
    const std::string good = (tmp / (kind == "gdr" ? "format40.gdr" : "v3.mif")).string();
    const run_result detected = inspect({good});
    EXPECT_EQ(detected.code, 0) << detected.out;
    EXPECT_NE(detected.out.find("\"kind\": \"" + kind + "\""), std::string::npos) << detected.out;
    const std::string bad = (tmp / (kind == "gdr" ? "missing_uid.gdr" : "version4.mif")).string();
    const run_result refused = inspect({bad});
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("reader refused"), std::string::npos) << refused.out;
}

INSTANTIATE_TEST_SUITE_P(kinds, inspect_fonts_icons, ::testing::Values("gdr", "mif"));

} // namespace
