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

using tavrin::guestkit::shell::quote;
using tavrin::guestkit::shell::run;
using tavrin::guestkit::shell::run_result;

const std::string inspector_exe = TAVRIN_GUESTKIT_EXE;
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_cenrep_decode.py";

using tavrin::guestkit::decoder_check::files_in;

void expect_decoder_agrees(const std::vector<std::string> &files) {
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);
}

using inspect_cenrep = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_cenrep, fixture_files_match_the_decoder) {
    std::vector<std::string> files;
    for (const char *folder : {"cre", "cenrep-txt"}) {
        const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / folder;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            GTEST_SKIP() << "fixture folder " << dir << " is absent";
        }
        const auto found = files_in(dir);
        files.insert(files.end(), found.begin(), found.end());
    }
    expect_decoder_agrees(files);
}

TEST_F(inspect_cenrep, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("cenrep");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 11u);
    expect_decoder_agrees(files);

    // The reader's own words, with the file's name in place of the copy's.
    const run_result refused = run(quote(inspector_exe) + " inspect " + quote((tmp / "nomain__5.txt").string()));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("Central repo INI nomain__5.txt has no main section"), std::string::npos)
        << refused.out;
    const run_result forced = run(quote(inspector_exe) + " inspect --kind cre " + quote((tmp / "abc.txt").string()));
    EXPECT_EQ(forced.code, 1) << forced.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
