// `tavrin_guestkit inspect` over compiled skin files against a decoder of
// this test's own (inspect_skn_decode.py), field by field: the fixture
// folder's skins and builder-made ones (duplicates, restrictions, dropped
// queues, zero sizes, huge counts, deep nesting), and cut files and a wrong
// master chunk through --kind, the short ones refused.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_skn_decode.py";

using tavrin::guestkit::decoder_check::files_in;
using inspect_skn = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_skn, fixture_files_match_the_decoder) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / "skn";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files_in(dir));
}

TEST_F(inspect_skn, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("skn");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = files_in(tmp);
    EXPECT_EQ(files.size(), 5u);
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);

    const auto forced = files_in(tmp / "forced");
    ASSERT_EQ(forced.size(), 6u);
    std::string cmd = "python3 " + quote(decoder) + " compare-forced " + quote(inspector_exe);
    for (const auto &f : forced) {
        cmd += " " + quote(f);
    }
    const run_result compared = run(cmd, true);
    EXPECT_EQ(compared.code, 0) << compared.out;
    // A cut file is no skin by its bytes: its stated size is not its own.
    EXPECT_EQ(run(quote(inspector_exe) + " inspect " + quote((tmp / "forced" / "cut_200.skn").string())).code, 2);
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
