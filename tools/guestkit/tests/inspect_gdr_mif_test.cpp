// `tavrin_guestkit inspect` over GDR font stores and multi-icon files against
// decoders of this test's own (inspect_gdr_decode.py, inspect_mif_decode.py),
// field by field: the fixture folder's files and files the decoders write,
// with cut and hostile ones that must be refused or read without a crash.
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

std::string decoder(const std::string &kind) {
    return std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_" + kind + "_decode.py";
}

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::string &kind, const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder(kind), inspector_exe, files);
}

class inspect_fonts_icons : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        if (tavrin::guestkit::decoder_check::python_missing()) {
            GTEST_SKIP() << "python3 is not installed";
        }
    }
};

TEST_P(inspect_fonts_icons, fixture_files_match_the_decoder) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / GetParam();
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    expect_decoder_agrees(GetParam(), files_in(dir));
}

TEST_P(inspect_fonts_icons, generated_files_match_the_decoder) {
    const std::string kind = GetParam();
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder(kind);
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder(kind), tmp));
    const auto files = files_in(tmp);
    EXPECT_GE(files.size(), 4u);
    expect_decoder_agrees(kind, files);

    // Found from the bytes; a refusal in the reader's words.
    const std::string good = (tmp / (kind == "gdr" ? "format40.gdr" : "v3.mif")).string();
    const run_result detected = run(quote(inspector_exe) + " inspect " + quote(good));
    EXPECT_EQ(detected.code, 0) << detected.out;
    EXPECT_NE(detected.out.find("\"kind\": \"" + kind + "\""), std::string::npos) << detected.out;
    const std::string bad = (tmp / (kind == "gdr" ? "missing_uid.gdr" : "version4.mif")).string();
    const run_result refused = run(quote(inspector_exe) + " inspect " + quote(bad));
    EXPECT_EQ(refused.code, 1) << refused.out;
    EXPECT_NE(refused.out.find("reader refused"), std::string::npos) << refused.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

INSTANTIATE_TEST_SUITE_P(kinds, inspect_fonts_icons, ::testing::Values("gdr", "mif"));

} // namespace
