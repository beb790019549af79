#include <loader/rofs.h>

#include "support/firmware_tools.h"
#include "support/log_capture.h"

#include <common/buffer.h>

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <filesystem>

using namespace tavrin;
using namespace tavrin::test;

namespace {

std::vector<u8> generate(const scratch &s, const std::vector<std::string> &options) {
    const std::string out = s.work("image.rofs");
    std::vector<std::string> args = {"rofs", out};
    args.insert(args.end(), options.begin(), options.end());
    return run_generator(args) ? read_file(out) : std::vector<u8>{};
}

bool dump(const std::vector<u8> &image, const std::string &folder, const common::tree_progress &progress = {},
    const common::tree_cancel &cancel = {}) {
    common::ro_buf_stream stream(image.data(), image.size());
    return loader::dump_rofs_system(stream, host_path(folder), progress, cancel);
}

// Both entry layouts (0x1FF pads names to 4 bytes, 0x200 carries 16 more
// bytes and no padding) and the three identifiers give the generator's
// tree, empty files included.
TEST(rofs_dump, both_entry_formats_equal_the_tree) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    struct row {
        const char *format;
        const char *identifier;
    };
    for (const row r : {row{"0x1ff", "ROFS"}, row{"0x200", "ROFS"}, row{"0x100", "ROLF"}, row{"0x200", "ROFx"}}) {
        SCOPED_TRACE(std::string(r.format) + " " + r.identifier);
        scratch s;
        ASSERT_TRUE(run_generator({"tree", s.work("tree")}));
        const auto image = generate(s, {"--format", r.format, "--identifier", r.identifier});
        ASSERT_FALSE(image.empty());
        log_capture log;
        std::vector<std::pair<u64, u64>> reports;
        ASSERT_TRUE(dump(image, s.target(), [&](u64 done, u64 total) { reports.emplace_back(done, total); }));
        EXPECT_EQ(read_tree(s.target()), read_tree(s.work("tree")));
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), std::make_pair(u64{1}, u64{1}));
        for (std::size_t i = 1; i + 1 < reports.size(); i++) {
            EXPECT_GE(reports[i].first, reports[i - 1].first);
            EXPECT_EQ(reports[i].second, image.size());
        }
        EXPECT_EQ(log.has("warning", "Untested ROFx variant, please contact developer if wronggoings", "Loader"),
            std::string(r.identifier) == "ROFx");
        EXPECT_TRUE(s.outside_unchanged());
    }
}

TEST(rofs_dump, unknown_identifier_and_short_header_write_nothing) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const auto image = generate(s, {"--identifier", "ROFZ"});
    ASSERT_FALSE(image.empty());
    EXPECT_FALSE(dump(image, s.target()));
    EXPECT_FALSE(dump(std::vector<u8>(image.begin(), image.begin() + 47), s.target()));
    EXPECT_FALSE(std::filesystem::exists(s.target()));
}

// Names that climb, a directory pointing at its parent, a file past the end
// of the image and an entry that would not move the walk on: each refused,
// nothing written outside the target, and a file past the end written only
// as far as the image goes.
TEST(rofs_dump, hostile_images_refused_and_confined) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    for (const char *format : {"0x1ff", "0x200"}) {
        for (const char *kind : {"dotdot-name", "dotdot-dir", "parent-loop", "past-end", "zero-entry"}) {
            SCOPED_TRACE(std::string(format) + " " + kind);
            scratch s;
            const auto image = generate(s, {"--format", format, "--hostile", kind});
            ASSERT_FALSE(image.empty());
            log_capture log;
            EXPECT_FALSE(dump(image, s.target()));
            EXPECT_TRUE(s.outside_unchanged());
            for (const auto &[path, bytes] : read_tree(s.target())) {
                EXPECT_EQ(path.find(".."), std::string::npos) << path;
                EXPECT_LE(bytes.size(), image.size()) << path;
            }
        }
    }
}

// 400 entries naming the bytes of one 1 MiB file would write 400 MiB from a
// 1 MiB image: the dump stops at four times the image plus 64 MiB.
TEST(rofs_dump, entries_sharing_an_address_stop_at_the_output_budget) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const auto image = generate(s, {"--hostile", "shared-address"});
    ASSERT_FALSE(image.empty());
    log_capture log;
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        return dump(image, s.target()) ? 1 : 0;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    EXPECT_LE(folder_bytes(s.target()), 4 * image.size() + (64ull << 20));
    EXPECT_GT(folder_bytes(s.target()), 0u);
}

// A cancel that starts answering true in the second of three files leaves
// that file partial, logs its name, writes no third file and fails.
TEST(rofs_dump, cancel_in_second_file) {
    if (const auto missing = missing_tools({"python3"}); !missing.empty()) {
        GTEST_SKIP() << missing;
    }
    scratch s;
    const auto image = generate(s, {});
    ASSERT_FALSE(image.empty());
    const std::string second = s.target() + "/sys/bin/Ab";
    log_capture log;
    EXPECT_FALSE(dump(image, s.target(), {}, [&] { return std::filesystem::exists(second); }));
    EXPECT_TRUE(log.has("error", "Fail to extract file with name: Ab", "Loader"));
    EXPECT_EQ(std::filesystem::file_size(s.target() + "/sys/bin/euser.dll"), 3000u);
    EXPECT_EQ(std::filesystem::file_size(second), 0u);
    EXPECT_FALSE(std::filesystem::exists(s.target() + "/sys/bin/abc.exe"));
}

} // namespace
