// `tavrin_guestkit inspect --kind wsini` over window server settings files,
// against a decoder of this test's own (inspect_wsini_decode.py), field by
// field on several devices: the fixture folder's files and files the decoder
// writes, one with an empty header among them, which must be refused.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_wsini_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

using inspect_wsini = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_wsini, fixture_files_match_the_decoder) {
    tavrin::guestkit::decoder_check::expect_fixture_folder_agrees(decoder, inspector_exe, "wsini");
}

TEST_F(inspect_wsini, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("wsini");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 15u);
    expect_decoder_agrees(files);

    const std::string phone = quote((tmp / "phone.ini").string());
    // A text with no magic is found by --kind only.
    EXPECT_EQ(run(quote(inspector_exe) + " inspect " + phone).code, 2);
    // A device the option cannot name is no default in disguise.
    for (const char *device : {"epoc99", "EPOC94", "epoc94:0x10", "epoc94:10x", "epoc94:10x10x"}) {
        const run_result r = run(quote(inspector_exe) + " inspect --kind wsini --device " + quote(device) + " " + phone);
        EXPECT_EQ(r.code, 2) << device << ": " << r.out;
    }
    const run_result refused =
        run(quote(inspector_exe) + " inspect --kind wsini " + quote((tmp / "empty_header.ini").string()));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Loading wsini file broke with code -2"), std::string::npos) << refused.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
