/*
 * Checks the parser for SIS packages: how a file's kind is recognised, that parsing gives back the
 * model a package was built from, and that damaged or oversized packages are refused with a
 * reason. Packages come from a builder driven by JSON models, whose "mutate" part asks for
 * deliberate damage; tests that need it are skipped when it is missing. Bytes usually go from
 * build_bytes to parse_bytes, and the parser's error text tells one refusal from another. The last
 * two tests read the fixture packages, if there are any, and use the recorded offsets to fetch
 * file data.
 */
#include <loader/sis_fields.h>
#include <loader/sis_old.h>

#include <common/buffer.h>
#include <common/path.h>

#include "support/sis_model.h"

#include <support/address_space_limit.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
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
        : tavrin::loader::test::temp_dir("tavrin_sis_") {}
};

using tavrin::loader::test::read_all;

// The stream is a temporary that closes at the end of the statement, so the text is on disk before
// anything reads the file back.
void write_all(const fs::path &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Set controller_only when the bytes are a bare controller and not a whole package. The parser
// writes its reason for a refusal to error, if one is given.
std::optional<sis_contents> parse_bytes(const std::vector<u8> &bytes, bool controller_only,
                                        std::string *error = nullptr) {
    return parse_sis(std::make_shared<common::ro_buf_stream>(bytes.data(), bytes.size()), controller_only, error);
}

// A refused model is recorded as a failure, but the caller goes on with an empty vector. Tests
// that expect the parse to fail must check for that first, because empty input fails to parse too.
// The package name is fixed, so another build in the same folder replaces the last one.
std::vector<u8> build_bytes(const temp_dir &dir, const std::string &model) {
    const fs::path out = dir / "pkg.sis";
    if (!test::build_sis(model, out)) {
        ADD_FAILURE() << "the builder refused " << model;
        return {};
    }
    return read_all(out);
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; it has to
// be the test body that ends.
#define SKIP_WITHOUT_BUILDER()                                        \
    if (const auto missing = test::sis_builder_missing()) {           \
        GTEST_SKIP() << *missing;                                     \
    }

// A package with a little of everything, for the failure tables.
const std::string small_package = R"({
  "controller_checksum": 7,
  "controller": {"names": ["Small"], "langs": [1, 2],
    "targets": [{"uid": 270495746, "from": [0, 0, 0], "to": [3, 0, 0], "names": ["S60"]}],
    "install_block": {"files": [{"target": "!:\\sys\\bin\\small.exe", "caps": "00000000", "hash": "aa"}],
      "ifs": [{"expr": {"op": 1, "left": {"op": 15, "int": 4096}, "right": {"op": 16, "int": 2}},
               "block": {"files": [{"target": "c:\\data\\a.txt", "idx": 1}]}}]}},
  "data": [[{"content": {"text": "MZ stub"}}, {"content": {"text": "text"}, "compress": false}]]
})";

} // namespace

// Words are little-endian. A first word of 13 means a controller and is decided before the second
// word is looked at; the v9 word also stands alone. The old kind is known by its second word,
// 0x1000006D or 0x10003A12, whatever the first holds. Seven bytes are less than two words, so even
// a v9 start gives no kind.
TEST(sis_identify, first_two_words_choose_the_kind) {
    struct row {
        const char *name;
        std::vector<u8> bytes;
        std::optional<sis_type> want;
    };
    const std::vector<row> rows = {
        {"controller even with an old second word", {13, 0, 0, 0, 0x12, 0x3A, 0, 0x10}, sis_type_controller},
        {"v9 whatever follows", {0x7A, 0x1A, 0x20, 0x10, 0xFF, 0xFF, 0xFF, 0xFF}, sis_type_v9},
        {"old layout 1", {0, 0, 0, 0x10, 0x6D, 0, 0, 0x10}, sis_type_old},
        {"old layout 2", {1, 2, 3, 4, 0x12, 0x3A, 0, 0x10}, sis_type_old},
        {"seven bytes", {0x7A, 0x1A, 0x20, 0x10, 0, 0, 0}, std::nullopt},
        {"unknown words", {1, 2, 3, 4, 5, 6, 7, 8}, std::nullopt},
    };
    for (const auto &r : rows) {
        common::ro_buf_stream s(r.bytes.data(), r.bytes.size());
        EXPECT_EQ(identify_sis_type(s), r.want) << r.name;
    }
    // A file that cannot be opened gives no kind, the same answer as unknown content.
    EXPECT_EQ(identify_sis_type(host_path("/nonexistent/tavrin.sis")), std::nullopt);
}

// The parser reads back exactly what the builder wrote, over the shapes
// whose optional and variable parts move the fields that follow.
TEST(sis_fields, parse_equals_the_built_model) {
    SKIP_WITHOUT_BUILDER();
    struct row {
        const char *name;
        std::string model;
    };
    // Where it matters the numbers show a misread: the checksum 4660 is 0x1234, so swapped bytes
    // would differ, and the uid 3758096386 does not fit in a signed 32-bit integer. Negative,
    // largest and missing values stand next to ordinary ones for the same reason.
    const std::vector<row> rows = {
        {"both checksums, deflated controller", R"({"controller_checksum": 4660, "data_checksum": 22136,
            "controller": {"install_block": {"files": [{"target": "c:\\a.txt"}]}},
            "data": [[{"content": {"text": "abc"}}]]})"},
        {"no checksums, stored controller", R"({"compress": false,
            "controller": {"options": ["First", "Second"]}, "data": [[{"content": {"text": "x"}, "compress": false}]]})"},
        {"logo", R"({"controller": {"logo": {"target": "c:\\logo.bmp", "mime": "image/bmp", "hash": "0102"}},
            "data": [[{"content": {"hex": "424d0000"}}]]})"},
        {"two signature chains", R"({"controller": {"sigs": [
            {"sigs": [{"algorithm": "1.2.840.113549.1.1.5", "data": "deadbeef"}], "certs": "3082"},
            {"sigs": [{"data": "01"}, {"algorithm": "1.2.840.10040.4.3", "data": "0203"}], "certs": ""}]}})"},
        {"long-form lengths", R"({"long_form": [1, 2, 3, 12, 13, 14, 24, 28, 29, 30, 31, 32, 37],
            "controller": {"names": ["Long"], "install_block": {"files": [{"target": "c:\\l.bin", "caps": "ff"}],
              "ifs": [{"expr": {"op": 9, "left": {"op": 14, "int": 1}}}]}},
            "data": [[{"content": {"pattern": 70000}}]]})"},
        {"version ranges with and without to-version", R"({"controller": {
            "targets": [{"uid": 270495746, "from": [3, 0, 0], "names": ["S60 3rd"]},
                        {"uid": 270495747, "from": [5, 0, 0], "to": [5, 9, 9], "names": []}],
            "dependencies": [{"uid": 1, "from": [1, 2, 3]}, {"uid": 2, "from": [0, 0, 0], "to": [9, 9, 9]},
                             {"uid": 3, "from": [1, 0, 0], "names": ["Lib"]}],
            "properties": [[1, -1], [2147483647, 0]], "langs": [1, 2, 3]}})"},
        {"every operator in if and else-if blocks", R"({"controller": {"install_block": {"ifs": [
            {"expr": {"op": 1, "left": {"op": 15, "int": 4096}, "right": {"op": 16, "int": 1}},
             "block": {"files": [{"target": "c:\\one.txt"}]},
             "else_ifs": [
              {"expr": {"op": 2, "left": {"op": 16, "int": 1}, "right": {"op": 16, "int": 2}}},
              {"expr": {"op": 3, "left": {"op": 16, "int": 3}, "right": {"op": 16, "int": 4}}},
              {"expr": {"op": 4, "left": {"op": 16, "int": -5}, "right": {"op": 16, "int": 6}}},
              {"expr": {"op": 5, "left": {"op": 14, "int": 1}, "right": {"op": 16, "int": 7}}},
              {"expr": {"op": 6, "left": {"op": 14, "int": 2}, "right": {"op": 16, "int": 8}}},
              {"expr": {"op": 7, "left": {"op": 10, "str": "c:\\sys\\bin\\x.exe"}, "right": {"op": 16, "int": 1}}},
              {"expr": {"op": 8, "left": {"op": 13, "str": "text"}, "right": {"op": 13, "str": "odd\"quote"}}},
              {"expr": {"op": 9, "left": {"op": 12, "left": {"op": 16, "int": 5}}}},
              {"expr": {"op": 11, "left": {"op": 16, "int": 270495746}, "right": {"op": 16, "int": 1}}},
              {"expr": {"op": 10, "str": "z:\\system\\data"}, "block": {"files": [{"target": "c:\\two.txt"}]}}]}]},
            "options": ["Opt"]}, "data": [[{"content": {"text": "1"}}]]})"},
        {"embedded controller", R"({"controller": {"install_block": {"embedded": [
            {"uid": 3758096386, "names": ["Inner"], "data_index": 1,
             "install_block": {"files": [{"target": "c:\\inner.txt"}]}}]}},
            "data": [[], [{"content": {"text": "inner"}}]]})"},
        {"bare controller", R"({"kind": "controller", "controller": {"uid": 271012722, "names": ["Stub"],
            "version": [2, 1, 7], "install_type": 3, "install_flags": 1}})"},
    };
    temp_dir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const fs::path pkg = dir / "pkg.sis";
        const fs::path built = dir / "built.json";
        const fs::path parsed = dir / "parsed.json";
        // The builder writes its own account of the package to built.json. The parsed contents are
        // turned into the same kind of JSON and the two are compared, with an empty string for no
        // difference.
        ASSERT_TRUE(test::build_sis(r.model, pkg, built));
        // Taken from the file itself, so that the bare controller can go through the same loop as
        // the whole packages.
        const bool controller_only = identify_sis_type(host_path(pkg.string())) == sis_type_controller;
        std::string error;
        const auto contents = parse_sis(host_path(pkg.string()), controller_only, &error);
        ASSERT_TRUE(contents) << error;
        write_all(parsed, test::sis_model_json(*contents, controller_only));
        EXPECT_EQ(test::compare_sis_models(built, parsed), "");
    }
}

TEST(sis_fields, every_truncation_fails) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    const std::vector<u8> whole = build_bytes(dir, small_package);
    ASSERT_FALSE(whole.empty());
    // The whole package must parse first, or the failures below would prove nothing about the
    // cuts.
    ASSERT_TRUE(parse_bytes(whole, false));
    // Runs from no bytes at all to one byte short. The package has an expression, a nested block,
    // and both deflated and stored data, so the cuts fall inside many kinds of field.
    for (std::size_t cut = 0; cut < whole.size(); cut++) {
        const std::vector<u8> part(whole.begin(), whole.begin() + cut);
        EXPECT_FALSE(parse_bytes(part, false)) << "cut at " << cut;
    }
    // The same for the inflated controller read as a bare controller.
    const std::vector<u8> bare = build_bytes(dir, R"({"kind": "controller", "controller": {"names": ["B"],
        "install_block": {"ifs": [{"expr": {"op": 9, "left": {"op": 16}}}]}}})");
    ASSERT_TRUE(parse_bytes(bare, true));
    for (std::size_t cut = 0; cut < bare.size(); cut++) {
        EXPECT_FALSE(parse_bytes(std::vector<u8>(bare.begin(), bare.begin() + cut), true)) << "cut at " << cut;
    }
}

// Controllers embedded `depth` deep, the innermost with a vendor name of
// `units` UTF-16 units, so that every level's copy holds that name.
static std::string embedded_chain(int depth, int units) {
    std::string model = R"({"vendor": ")" + std::string(units, 'v') + "\"}";
    // Wraps from the inside out: the innermost controller carries the vendor name and each turn
    // puts it into the install block of a new one. A depth of 10 gives ten embedded controllers
    // below the outer one.
    for (int i = 0; i < depth; i++) {
        model = R"({"install_block": {"embedded": [)" + model + "]}}";
    }
    return R"({"controller": )" + model + "}";
}

TEST(sis_fields, hostile_sizes_and_nesting_fail) {
    SKIP_WITHOUT_BUILDER();
    struct row {
        const char *name;
        std::string mutate;
        std::string error; // part of the parser's reason
    };
    // The declared controller size has to match the inflated data exactly, so one byte more and
    // one byte less both fail. The last row has a name of 1,048,576 units, about 2 MB, which ten
    // nested copies bring to about 20 MB.
    const std::vector<row> rows = {
        {"controller declared 4 GiB", R"({"controller_size": 4294967296})", "above"},
        {"controller declared one byte more", R"({"controller_size_delta": 1})", "does not inflate"},
        {"controller declared one byte less", R"({"controller_size_delta": -1})", "does not inflate"},
        {"contents field of 4 GiB", R"({"field_length": {"type": 12, "length": 4294967296}})", "declares"},
        {"string longer than its info", R"({"field_length": {"type": 1, "length": 100000}})", "declares"},
        {"100,000 nested expressions", R"({"nest_expressions": 100000})", "nested deeper"},
        {"100 nested if blocks", R"({"nest_blocks": 100})", "nested deeper"},
        {"300 nested data units", R"({"nest_data_units": 300})", "nested deeper"},
        {"embedded controllers copying 20 MB", embedded_chain(10, 1 << 20), "embedded controllers hold more"},
    };
    temp_dir dir;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // embedded_chain returns a complete model, the other rows just the damage to wrap. The
        // closing quote is part of the prefix, so "controller_size" is not mistaken for
        // "controller".
        const std::vector<u8> bytes =
            build_bytes(dir, r.mutate.rfind("{\"controller\"", 0) == 0 ? r.mutate : R"({"mutate": )" + r.mutate + "}");
        ASSERT_FALSE(bytes.empty());
        std::string error;
        EXPECT_FALSE(parse_bytes(bytes, false, &error));
        // Failing is not enough: the reason must match, or a package broken in some other way
        // would pass as a working limit.
        EXPECT_NE(error.find(r.error), std::string::npos) << error;
    }
}

// The other side of the limits: 60 nested levels, and ten embedded copies of a 200,000-byte name,
// 2 MB in all, must still parse. Tightening a cap below these breaks the test.
TEST(sis_fields, nesting_below_the_cap_and_huge_file_lengths_parse) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    std::string error;
    EXPECT_TRUE(parse_bytes(build_bytes(dir, R"({"mutate": {"nest_expressions": 60}})"), false, &error)) << error;
    EXPECT_TRUE(parse_bytes(build_bytes(dir, embedded_chain(10, 100000)), false, &error)) << error;
    EXPECT_TRUE(parse_bytes(build_bytes(dir, R"({"mutate": {"nest_data_units": 60}})"), false, &error)) << error;
    // File lengths are the installer's to check: they are kept as read.
    const auto contents = parse_bytes(build_bytes(dir, R"({"controller": {"install_block": {"files": [
        {"target": "c:\\big.bin", "length": 4294967296, "uncompressed_length": 4294967297}]}}})"),
                                      false, &error);
    ASSERT_TRUE(contents) << error;
    const auto &files = contents->controller.install_block.files.fields;
    ASSERT_EQ(files.size(), 1u);
    // The array holds base pointers and the cast is unchecked; it relies on the files array
    // containing nothing but file descriptions.
    const auto &file = *static_cast<const sis_file_des *>(files[0].get());
    // Both lengths are above 32 bits. Cut to 32 bits they would read as 0 and 1, so this also
    // shows that the full width is kept.
    EXPECT_EQ(file.length, 4294967296ull);
    EXPECT_EQ(file.uncompressed_length, 4294967297ull);
}

// Every field that holds an array can be made to hold a dependency whose
// names array holds the next: each such chain stops at the one bound, and a
// chain well below it still parses.
TEST(sis_fields, every_array_bounds_the_nesting_below_it) {
    SKIP_WITHOUT_BUILDER();
    // Names the arrays for the builder's mutation. A new array field in the format needs an entry
    // here, and a place in the controller below where the chain can go.
    const char *const roles[] = {"names",       "vendor_names", "options",   "langs",    "targets",
                                 "dependencies", "dependency_names", "properties", "files", "embedded",
                                 "ifs",         "else_ifs",     "sigs",      "data_units", "unit_files"};
    // Every array present once, so that each role has a place to go.
    const std::string controller = R"("controller": {"options": ["o"],
        "targets": [{"uid": 1, "names": ["t"]}], "dependencies": [{"uid": 2}], "properties": [[1, 2]],
        "install_block": {"files": [{"target": "c:\\a"}],
            "ifs": [{"expr": {"op": 16, "int": 1}, "else_ifs": [{"expr": {"op": 16}}]}]},
        "sigs": [{"sigs": [{"data": "00"}], "certs": "00"}]},
      "data": [[{"content": {"text": "x"}}]])";
    temp_dir dir;
    // Builds the common controller with a chain of the given depth planted in the array called
    // role.
    const auto build = [&](const std::string &role, int depth) {
        return build_bytes(dir, "{" + controller + R"(, "mutate": {"nest_dependencies": {"depth": )" +
                                    std::to_string(depth) + R"(, "in": ")" + role + R"("}}})");
    };
    for (const char *role : roles) {
        SCOPED_TRACE(role);
        // The arrays lie at different depths in the package. Going 20 past the bound makes the
        // chain too deep from any of them.
        const std::vector<u8> bytes = build(role, sis_max_nesting + 20);
        ASSERT_FALSE(bytes.empty());
        std::string error;
        EXPECT_FALSE(parse_bytes(bytes, false, &error));
        EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
    }
    std::string error;
    // A link in the chain is a dependency together with its names array, so the nesting can grow
    // faster than the depth given; a quarter of the bound leaves room for that.
    EXPECT_TRUE(parse_bytes(build("dependencies", sis_max_nesting / 4), false, &error)) << error;
}

// Files of a few MB whose every level holds the next would take the reader
// as many stack frames: each is refused at the nesting cap, within an
// address space of 4 GiB.
TEST(sis_fields, deep_nesting_is_refused_under_a_memory_cap) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    for (const char *mutate : {R"({"nest_data_units": 200000})", R"({"nest_dependencies": {"depth": 200000}})"}) {
        SCOPED_TRACE(mutate);
        // Built outside the limited run, so that just the parse has to live within the cap.
        const std::vector<u8> bytes = build_bytes(dir, std::string(R"({"mutate": )") + mutate + "}");
        ASSERT_FALSE(bytes.empty());
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            std::string error;
            // The result goes back as a number: 0 when the parse failed and nesting was the
            // reason, otherwise 1. A run that dies, for instance by overflowing its stack, shows
            // through the signal printed with the failure.
            const bool parsed = parse_bytes(bytes, false, &error).has_value();
            return !parsed && error.find("nested deeper") != std::string::npos ? 0 : 1;
        });
        EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
    }
}

// A controller of 8 MB that deflates to 8 KB, all of it empty strings of
// 4 bytes each, would hold some 220 MB of records: the parse is refused once
// its records take more than a few times the bytes it reads, and a package
// with many ordinary strings still parses.
TEST(sis_fields, records_take_host_memory_in_proportion_to_the_package) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    std::string names;
    // Two million strings of 4 bytes make the 8 MB. The comma goes in front of all but the first,
    // as JSON allows none after the last.
    for (int i = 0; i < 2000000; i++) {
        names += i ? ",\"\"" : "\"\"";
    }
    const std::vector<u8> bytes = build_bytes(dir, R"({"controller": {"names": [)" + names + "]}}");
    ASSERT_FALSE(bytes.empty());
    // Confirms that the input really is small, so the refusal cannot come from the size of the
    // package.
    ASSERT_LT(bytes.size(), 64u << 10);
    std::string error;
    EXPECT_FALSE(parse_bytes(bytes, false, &error));
    EXPECT_NE(error.find("host memory"), std::string::npos) << error;

    // Strings with real text take more bytes in the package for each record, so 20,000 of them
    // stay within the proportion. The count shows that none was dropped.
    names.clear();
    for (int i = 0; i < 20000; i++) {
        names += (i ? ",\"" : "\"") + std::string("Package name ") + std::to_string(i) + "\"";
    }
    const std::vector<u8> ordinary = build_bytes(dir, R"({"controller": {"names": [)" + names + "]}}");
    const auto parsed = parse_bytes(ordinary, false, &error);
    ASSERT_TRUE(parsed) << error;
    EXPECT_EQ(parsed->controller.info.names.fields.size(), 20000u);
}

// Every real package parses with the reader its first words choose.
TEST(sis_fields, real_packages_parse) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "sis";
    if (!fs::is_directory(folder)) {
        GTEST_SKIP() << "no fixture folder " << folder;
    }
    int count = 0;
    for (const auto &entry : fs::directory_iterator(folder)) {
        SCOPED_TRACE(entry.path().filename().string());
        const host_path path(entry.path().string());
        const auto kind = identify_sis_type(path);
        ASSERT_TRUE(kind);
        // Old packages have a parser of their own, which reports no reason; the other two kinds
        // share parse_sis and differ in the flag.
        if (*kind == sis_type_old) {
            EXPECT_TRUE(parse_sis_old(path));
        } else {
            std::string error;
            EXPECT_TRUE(parse_sis(path, *kind == sis_type_controller, &error)) << error;
        }
        count++;
    }
    // Keeps an empty folder from counting as a pass.
    EXPECT_GT(count, 0);
}

// The recorded offsets and sizes are where the installer finds each file.
TEST(sis_fields, file_data_offsets_locate_the_bytes) {
    SKIP_WITHOUT_BUILDER();
    temp_dir dir;
    const std::vector<u8> bytes = build_bytes(dir, R"({"data": [[{"content": {"text": "deflated text"}},
        {"content": {"text": "stored text!"}, "compress": false}], [{"content": {"text": "second unit"}}]]})");
    std::string error;
    const auto contents = parse_bytes(bytes, false, &error);
    ASSERT_TRUE(contents) << error;
    // Grouped as in the model, by data unit and then by file, because the parser must keep both
    // orders.
    const std::vector<std::vector<std::string>> want = {{"deflated text", "stored text!"}, {"second unit"}};
    const auto &units = contents->data.data_units.fields;
    ASSERT_EQ(units.size(), want.size());
    for (std::size_t u = 0; u < units.size(); u++) {
        const auto &files = static_cast<const sis_data_unit *>(units[u].get())->data_unit.fields;
        ASSERT_EQ(files.size(), want[u].size());
        for (std::size_t i = 0; i < files.size(); i++) {
            const sis_compressed &c = static_cast<const sis_file_data *>(files[i].get())->raw_data;
            // The parser records where the data lies and does not load it, so the buffer stays
            // empty and the bytes have to be fetched through offset and len.
            EXPECT_TRUE(c.uncompressed_data.empty());
            // The offset counts from the start of the package, and len is 12 more than the bytes
            // stored there: the 12 letters of "stored text!" give a len of 24. The check must come
            // before the copy, which would otherwise run past the end of the vector.
            ASSERT_LE(c.offset + c.len - 12, bytes.size());
            std::vector<u8> stored(bytes.begin() + c.offset, bytes.begin() + c.offset + c.len - 12);
            std::vector<u8> out(c.uncompressed_size);
            if (c.algorithm == 1) {
                // Goes in as the room available and comes back as the bytes written. Resizing to
                // it makes a wrong uncompressed_size show up in the comparison instead of being
                // hidden by trailing zeros.
                uLongf size = out.size();
                ASSERT_EQ(uncompress(out.data(), &size, stored.data(), stored.size()), Z_OK);
                out.resize(size);
            } else {
                out = stored;
            }
            EXPECT_EQ(std::string(out.begin(), out.end()), want[u][i]);
        }
    }
}
