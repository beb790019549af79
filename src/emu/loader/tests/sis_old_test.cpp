/*
 * Checks the old-format SIS parser with packages that an outside builder makes from JSON models:
 * well-formed ones must parse back to the same model, and malformed ones must be refused. Most
 * tests go through build_bytes, which writes a package into the test's own folder and reads it
 * back, and then parse_bytes, which parses from memory so that single bytes can be changed or cut
 * off first. Tests that need the builder skip when it is missing. The test of oversized names lays
 * out its bytes by hand and runs without the builder.
 */
#include <loader/sis_fields.h>
#include <loader/sis_old.h>

#include <common/buffer.h>
#include <common/path.h>

#include "support/sis_model.h"

#include <support/address_space_limit.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::loader;
namespace fs = std::filesystem;

namespace {

// Each test's own folder.
struct temp_dir : tavrin::loader::test::temp_dir {
    temp_dir()
        : tavrin::loader::test::temp_dir("tavrin_sis_old_") {}
};

using tavrin::loader::test::read_all;

// The stream ends at the vector's size, so a shortened vector stands for a shortened file.
std::optional<sis_old> parse_bytes(const std::vector<u8> &bytes) {
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    return parse_sis_old(stream);
}

// Every call in a folder writes the same old.sis, so the bytes are read back before the next build
// replaces them. A refused build records a failure but does not stop the caller, which gets an
// empty vector and has to check for it.
std::vector<u8> build_bytes(const temp_dir &dir, const std::string &model) {
    const fs::path out = dir / "old.sis";
    if (!test::build_sis_old(model, out)) {
        ADD_FAILURE() << "the builder refused " << model;
        return {};
    }
    return read_all(out);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on.
#define SKIP_WITHOUT_BUILDER()                              \
    if (const auto missing = test::sis_builder_missing()) { \
        GTEST_SKIP() << *missing;                           \
    }

} // namespace

// The builder writes the model it built as JSON beside the package, and the parser's result is
// turned into JSON too. The two files are compared, and an empty string means no difference.
TEST(sis_old, parse_equals_the_built_model) {
    SKIP_WITHOUT_BUILDER();
    struct row {
        const char *name;
        std::string model;
    };
    const std::vector<row> rows = {
        {"layout 1: lengths are the data lengths, no MIME types", R"({"layout": 1, "version": [2, 5, 9],
            "tree": [{"source": "a.app", "dest": "!:\\system\\apps\\a\\a.app", "content": {"text": "app"}},
                     {"source": "a.rsc", "dest": "c:\\system\\apps\\a\\a.rsc", "file_type": 0, "details": 3,
                      "content": {"pattern": 3000}}]})"},
        {"layout 2 with a per-language file and two names", R"({"langs": [1, 2], "names": ["Game", "Spiel"],
            "options": 8, "tree": [{"dest": "c:\\x.txt", "mime": "text/plain", "file_type": 1,
              "contents": [{"text": "english"}, {"text": "deutsch!"}]}]})"},
        {"if X then A else B", R"({"tree": [{"if": {"type": 0, "left": {"type": 13, "value": 1},
              "right": {"type": 14, "value": 2}},
            "then": [{"dest": "c:\\a", "content": {"text": "A"}}], "else": [{"dest": "c:\\b", "content": {"text": "B"}}]}]})"},
        {"if X, else-if Y, else, end-if", R"({"tree": [{"if": {"type": 14, "value": 1},
            "then": [{"dest": "c:\\x"}],
            "else_ifs": [{"if": {"type": 12, "text": "C:\\flag"}, "then": [{"dest": "c:\\y"}]}],
            "else": [{"dest": "c:\\z"}]}, {"dest": "c:\\after"}]})"},
        {"every expression type, nested ifs", R"({"tree": [
            {"if": {"type": 6, "left": {"type": 0, "left": {"type": 1, "left": {"type": 14}, "right": {"type": 14}},
                                       "right": {"type": 2, "left": {"type": 3, "left": {"type": 14}, "right": {"type": 14}},
                                                 "right": {"type": 4, "left": {"type": 14}, "right": {"type": 14}}}},
                     "right": {"type": 7, "left": {"type": 5, "left": {"type": 13, "value": 7}, "right": {"type": 14, "value": 9}},
                               "right": {"type": 10, "left": {"type": 8, "operand": {"type": 12, "text": "odd"}},
                                         "right": {"type": 9, "operand": {"type": 11, "operand": {"type": 14}}}}}},
             "then": [{"if": {"type": 14, "value": 0}, "then": [{"dest": "c:\\deep"}]}]}]})"},
    };
    temp_dir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path pkg = dir / "old.sis";
        const fs::path built = dir / "built.json";
        const fs::path parsed = dir / "parsed.json";
        // Stops the whole test, not just this row: without a package the later steps would look at
        // the files of the previous row.
        ASSERT_TRUE(test::build_sis_old(r.model, pkg, built));
        EXPECT_EQ(identify_sis_type(host_path(pkg.string())), sis_type_old);
        const auto result = parse_sis_old(host_path(pkg.string()));
        ASSERT_TRUE(result);
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the comparison opens it.
        std::ofstream(parsed, std::ios::binary) << test::sis_old_model_json(*result);
        EXPECT_EQ(test::compare_sis_models(built, parsed), "");
    }
}

// These models mostly use "records", a flat list written in the given order, because a nested
// "tree" pairs each if with its end and could not express a stray else or an if left open.
// "mutate" bends the package further.
TEST(sis_old, malformed_packages_are_refused) {
    SKIP_WITHOUT_BUILDER();
    struct row {
        const char *name;
        std::string model;
        bool accepted;
    };
    // The accepted rows guard against a parser that refuses too much. 60 nested expressions must
    // parse and 100,000 must not, so any limit on expression depth has to lie between the two.
    const std::vector<row> rows = {
        {"else-if without if", R"({"records": [{"else_if": {"type": 14}}, {"end_if": 1}]})", false},
        {"else without if", R"({"records": [{"else": 1}]})", false},
        {"end-if without if", R"({"records": [{"end_if": 1}]})", false},
        {"second else", R"({"records": [{"if": {"type": 14}}, {"else": 1}, {"else": 1}, {"end_if": 1}]})", false},
        {"else-if after else", R"({"records": [{"if": {"type": 14}}, {"else": 1}, {"else_if": {"type": 14}},
            {"end_if": 1}]})", false},
        {"if left open", R"({"records": [{"if": {"type": 14}}, {"file": {"dest": "c:\\a"}}]})", false},
        {"condition size too large", R"({"records": [{"if": {"type": 14}}, {"end_if": 1}],
            "mutate": {"size_delta": 4}})", false},
        {"condition size too small", R"({"records": [{"if": {"type": 14}}, {"end_if": 1}],
            "mutate": {"size_delta": -4}})", false},
        {"unknown expression type", R"({"records": [{"if": {"type": 15}}, {"end_if": 1}]})", false},
        {"100,000 nested expressions", R"({"records": [{"if": {}}, {"end_if": 1}],
            "mutate": {"nest_expressions": 100000}})", false},
        {"60 nested expressions", R"({"records": [{"if": {}}, {"end_if": 1}], "mutate": {"nest_expressions": 60}})",
         true},
        {"record type 2 is skipped", R"({"records": [{"raw": 2}, {"file": {"dest": "c:\\a"}}]})", true},
        {"70 nested ifs", "{\"records\": [" + [] {
             // Every if here has its end-if, so the package is well formed apart from its depth
             // and the refusal has to come from the nesting.
             std::string s;
             for (int i = 0; i < 70; i++) {
                 s += R"({"if": {"type": 14}}, )";
             }
             for (int i = 0; i < 70; i++) {
                 // Each if above already ends in a comma, so the first end-if goes without one.
                 // With two levels the list would read if, if, end-if, end-if.
                 s += i ? R"(, {"end_if": 1})" : R"({"end_if": 1})";
             }
             return s;
         }() + "]}",
         false},
    };
    temp_dir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::vector<u8> bytes = build_bytes(dir, r.model);
        // Empty bytes mean that nothing was built, and a refusal of them would say nothing about
        // the row.
        ASSERT_FALSE(bytes.empty());
        EXPECT_EQ(parse_bytes(bytes).has_value(), r.accepted);
    }
}

TEST(sis_old, string_node_beyond_the_file_refuses_the_condition) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    std::vector<u8> bytes =
        build_bytes(dir, R"({"records": [{"if": {"type": 12, "text": "abcd"}}, {"end_if": 1}]})");
    // The untouched package has to parse, so that the refusal below can only come from the changed
    // offset.
    ASSERT_TRUE(parse_bytes(bytes));
    // The node's text offset is the last word of the condition record; the
    // records are stored last first, so the condition ends the record area.
    const u32 names_at = bytes[0x40] | (bytes[0x41] << 8) | (bytes[0x42] << 16) | (bytes[0x43] << 24);
    const std::size_t offset_word = names_at - 4;
    // Only the low half of the word is replaced. It becomes 0xFFF0, so the offset is at least
    // 65,520, far beyond this tiny package.
    bytes[offset_word] = 0xF0;
    bytes[offset_word + 1] = 0xFF;
    EXPECT_FALSE(parse_bytes(bytes));
}

// 65,535 names each as long as the file: every one fits the file, all of them
// together would ask for 64 GiB. The package is refused within 4 GiB of
// address space, whether the names are component names or file names.
TEST(sis_old, names_beyond_the_file_size_together_are_refused_under_a_memory_cap) {
    // The largest number a 16-bit count field can hold; it goes into the field at 0x12 or 0x14
    // below.
    constexpr u32 names = 65535;
    struct row {
        const char *name;
        bool file_records;
    };
    for (const row &r : {row{"component names", false}, row{"source names of file records", true}}) {
        SCOPED_TRACE(r.name);
        // The size has to leave room for the table at 0x100. File records take 48 x 65,535 =
        // 3,145,680 bytes, which needs the 4 MiB file; name lengths take 4 x 65,535 = 262,140
        // bytes and fit into 1 MiB.
        std::vector<u8> bytes(r.file_records ? 4u << 20 : 1u << 20, 0);
        const u32 size = static_cast<u32>(bytes.size());
        // Copies the value in the host's byte order, so the package comes out right on a
        // little-endian host. Neither helper checks that the position lies inside the buffer.
        auto put16 = [&](u32 at, u16 v) { std::memcpy(bytes.data() + at, &v, 2); };
        auto put32 = [&](u32 at, u32 v) { std::memcpy(bytes.data() + at, &v, 4); };
        put32(0x04, sis_old_uid2_layout2);
        put32(0x08, 0x10000419);
        put16(0x12, r.file_records ? 1 : static_cast<u16>(names));
        put16(0x14, r.file_records ? static_cast<u16>(names) : 0);
        put32(0x30, 0x44);
        const u32 table = 0x100;
        put32(0x34, table);
        // With file records the single component name is described at 0x80, where the bytes are
        // still zero, clear of the records that start at 0x100.
        put32(0x40, r.file_records ? 0x80 : table);
        if (r.file_records) {
            // Type 0 records of layout 2: twelve words each.
            for (u32 i = 0; i < names; i++) {
                // Twelve words are 48 bytes, so record 0 starts at 0x100 and record 1 at 0x130.
                // Words not written stay zero, which also gives the record its type 0.
                const u32 at = table + 48 * i;
                put32(at + 12, size); // source name length, at offset 0
            }
        } else {
            for (u32 i = 0; i < names; i++) {
                put32(table + 4 * i, size);
            }
        }
        // Turns the outcome into a number: 0 for a refusal, 1 for an accepted package.
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            return parse_bytes(bytes).has_value() ? 1 : 0;
        });
        EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
        // The key differs between the rows because a later RecordProperty with the same key would
        // replace the earlier value.
        RecordProperty(r.file_records ? "file_names_seconds" : "component_names_seconds",
                       std::to_string(outcome.seconds));
    }
}

TEST(sis_old, truncation_never_reads_past_the_file) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    const std::vector<u8> whole = build_bytes(dir, R"({"langs": [1, 2], "tree": [
        {"if": {"type": 0, "left": {"type": 12, "text": "X"}, "right": {"type": 14, "value": 3}},
         "then": [{"dest": "c:\\a", "contents": [{"text": "a"}, {"text": "b"}]}], "else": [{"dest": "c:\\b"}]}]})");
    ASSERT_TRUE(parse_bytes(whole));
    const u32 names_at = whole[0x40] | (whole[0x41] << 8) | (whole[0x42] << 16) | (whole[0x43] << 24);
    // Each cut gets a new vector of just that many bytes, so a read past the end leaves the buffer
    // instead of landing in the rest of the package. Cuts from names_at on carry no expectation
    // about the result; the parse only has to return.
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        const auto result = parse_bytes(std::vector<u8>(whole.begin(), whole.begin() + cut));
        // Up to the end of the records every cut is refused; later cuts only
        // lose names and texts, which read as zero.
        if (cut < names_at) {
            EXPECT_FALSE(result) << "cut at " << cut;
        }
    }
}
