// `tavrin_guestkit inspect` over feature registration files against a decoder
// of this test's own (inspect_featreg_decode.py), field by field: the fixture
// folder's files and files the decoder writes, cut ones and ones whose counts
// overrun the bytes among them, which must be refused.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_featreg_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

using inspect_featreg = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_featreg, fixture_files_match_the_decoder) {
    tavrin::guestkit::decoder_check::expect_fixture_folder_agrees(decoder, inspector_exe, "featreg");
}

TEST_F(inspect_featreg, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("featreg");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 9u);
    expect_decoder_agrees(files);

    // Another magic is no kind of its own, and the reader refuses it when forced.
    const std::string other = quote((tmp / "forced" / "wrong_magic.cfg").string());
    EXPECT_EQ(run(quote(inspector_exe) + " inspect " + other).code, 2);
    const run_result forced = run(quote(inspector_exe) + " inspect --kind featreg " + other);
    EXPECT_EQ(forced.code, 1) << forced.out;
    EXPECT_NE(forced.out.find("\"kind\": \"featreg\""), std::string::npos) << forced.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
