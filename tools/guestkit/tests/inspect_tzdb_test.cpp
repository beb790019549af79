// `tavrin_guestkit inspect` over time zone databases against a decoder of
// this test's own (inspect_tzdb_decode.py), field by field: databases the
// decoder writes, with entries outside the bytes and cut ones among them,
// found from their tables or named with --kind.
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
const std::string decoder = std::string(TAVRIN_SOURCE_ROOT) + "tools/guestkit/tests/inspect_tzdb_decode.py";

using inspect_tzdb = tavrin::guestkit::decoder_check::python_test;

TEST_F(inspect_tzdb, fixture_files_match_the_decoder) {
    const fs::path dir = fs::path(TAVRIN_FIXTURES_DIR) / "tzdb";
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        GTEST_SKIP() << "fixture folder " << dir << " is absent";
    }
    tavrin::guestkit::decoder_check::expect_decoder_agrees(
        decoder, inspector_exe, tavrin::guestkit::decoder_check::files_in(dir));
}

TEST_F(inspect_tzdb, generated_files_match_the_decoder) {
    const fs::path tmp = tavrin::guestkit::decoder_check::scratch_folder("tzdb");
    ASSERT_NO_FATAL_FAILURE(tavrin::guestkit::decoder_check::make_files(decoder, tmp));
    const auto files = tavrin::guestkit::decoder_check::files_in(tmp);
    EXPECT_EQ(files.size(), 9u);
    tavrin::guestkit::decoder_check::expect_decoder_agrees(decoder, inspector_exe, files);

    // The reader's own words; with no magic, a short file is of no kind.
    const run_result refused =
        run(quote(inspector_exe) + " inspect --kind tzdb " + quote((tmp / "short.dbz").string()));
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("the zone database is shorter than its 52-byte header"), std::string::npos)
        << refused.out;
    EXPECT_EQ(run(quote(inspector_exe) + " inspect " + quote((tmp / "short.dbz").string())).code, 2);
    const run_result found = run(quote(inspector_exe) + " inspect " + quote((tmp / "full.dbz").string()));
    EXPECT_EQ(found.code, 0);
    EXPECT_NE(found.out.find("\"kind\": \"tzdb\""), std::string::npos) << found.out;
    std::error_code ec;
    fs::remove_all(tmp, ec);
}

} // namespace
