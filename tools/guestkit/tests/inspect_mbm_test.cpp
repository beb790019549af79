// `tavrin_guestkit inspect` over multi-bitmap files against a decoder of this
// test's own (inspect_mbm_decode.py), field by field: the fixture folder's
// files and files the decoder writes in both forms, with every codec, and
// cut and hostile ones, which must be refused or read without a crash.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_mbm_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

using inspect_mbm = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_mbm, fixture_files_match_the_decoder) {
    tavrin::guestkit::decoder_check::expect_fixture_folder_agrees(decoder, inspector_exe, "mbm");
}

TEST_F(inspect_mbm, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("mbm");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 9u);
    expect_decoder_agrees(files);

    // The reader's own words for a refusal; an MBM named by --kind alone.
    const run_result refused = run(quote(inspector_exe) + " inspect " + quote((tmp / "count65536.mbm").string()));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("MBM trailer claims 65536 bitmaps"), std::string::npos) << refused.out;
    const run_result detected = run(quote(inspector_exe) + " inspect " + quote((tmp / "all_codecs_rom.mbm").string()));
    EXPECT_EQ(detected.code, 0) << detected.out;
    EXPECT_NE(detected.out.find("\"kind\": \"mbm\""), std::string::npos) << detected.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
