// `tavrin_guestkit inspect` over time zone databases against a decoder of
// this test's own (inspect_tzdb_decode.py), field by field: databases the
// decoder writes, with entries outside the bytes and cut ones among them,
// found from their tables or named with --kind.
#include "inspect_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace tavrin::guestkit::decoder_check;

const std::string decoder = source_file("tools/guestkit/tests/inspect_tzdb_decode.py");

using inspect_tzdb = scratch_test;

TEST_F(inspect_tzdb, fixture_files_match_the_decoder) {
    expect_fixture_folders_agree(decoder, {"tzdb"});
}

TEST_F(inspect_tzdb, generated_files_match_the_decoder) {
    ASSERT_NO_FATAL_FAILURE(expect_made_files_agree(decoder, tmp, 9u));

    // The reader's own words; with no magic, a short file is of no kind.
    const run_result refused = inspect({"--kind", "tzdb", (tmp / "short.dbz").string()});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.out.find("the zone database is shorter than its 52-byte header"), std::string::npos)
        << refused.out;
    EXPECT_EQ(inspect({(tmp / "short.dbz").string()}).code, 2);
    const run_result found = inspect({(tmp / "full.dbz").string()});
    EXPECT_EQ(found.code, 0);
    EXPECT_NE(found.out.find("\"kind\": \"tzdb\""), std::string::npos) << found.out;
}

} // namespace
