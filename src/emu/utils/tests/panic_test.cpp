/*
 * Checks the panic descriptions and per-category actions that are loaded from panic.json in the
 * data directory. A load fills one table shared by the whole process, and the lookups by category
 * and reason read from it. That table outlives a single test, so tests that query it first write
 * their own file and load it.
 */
#include <utils/panic.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tavrin;
using test::write_text;

namespace {

// Besides plain text, the table holds a number and a nested object as descriptions, and one
// category for each of the two actions, "script" and "log".
const char *panic_table = R"({
  "Panic": {
    "USER": { "11": "Descriptor index out of range", "action": "script", "70": 42 },
    "KERN-EXEC": { "3": "Unhandled exception", "4": { "nested": "x" }, "action": "log" },
    "E32USER-CBase": { "46": "Stray signal" }
  }
})";

TEST(panic_descriptions, table_lookups) {
    // Must exist before the load, because constructing it is what points the data directory at
    // this folder.
    test::data_dir dir;
    write_text(dir.file("panic.json"), panic_table);
    ASSERT_TRUE(epoc::init_panic_descriptions());

    struct description_case {
        const char *category;
        int reason;
        std::optional<std::string> description;
    };
    // A number is returned as its text, so 42 becomes "42", while an object counts as no
    // description.
    const description_case descriptions[] = {
        {"USER", 11, "Descriptor index out of range"},
        {"USER", 12, std::nullopt},
        {"USER", 70, "42"},
        {"KERN-EXEC", 3, "Unhandled exception"},
        {"KERN-EXEC", 4, std::nullopt}, // not text
        {"E32USER-CBase", 46, "Stray signal"},
        {"e32user-cbase", 46, std::nullopt}, // categories are exact
        {"MISSING", 11, std::nullopt},
    };
    for (const auto &c : descriptions) {
        SCOPED_TRACE(std::string(c.category) + " " + std::to_string(c.reason));
        EXPECT_EQ(epoc::get_panic_description(c.category, c.reason), c.description);
    }

    struct action_case {
        const char *category;
        bool is_default;
    };
    // "log" counts as the default action, just like a category with no action or one that is not
    // in the table.
    for (const auto &c : {action_case{"USER", false}, action_case{"KERN-EXEC", true}, action_case{"E32USER-CBase", true},
             action_case{"MISSING", true}}) {
        EXPECT_EQ(epoc::is_panic_category_action_default(c.category), c.is_default) << c.category;
    }
}

TEST(panic_descriptions, a_file_that_does_not_load_keeps_the_previous_table) {
    test::data_dir dir;
    write_text(dir.file("panic.json"), panic_table);
    ASSERT_TRUE(epoc::init_panic_descriptions());

    // Three ways to fail: valid JSON without a "Panic" key, JSON cut off in the middle, and a root
    // that is an array.
    for (const char *text : {"{ \"Other\": {} }", "{ \"Panic\": { \"USER\": ", "[1, 2]"}) {
        SCOPED_TRACE(text);
        write_text(dir.file("panic.json"), text);
        EXPECT_FALSE(epoc::init_panic_descriptions());
        EXPECT_EQ(epoc::get_panic_description("USER", 11), "Descriptor index out of range");
        EXPECT_FALSE(epoc::is_panic_category_action_default("USER"));
    }

    // A successful load replaces the table instead of merging into it: reason 11 disappears, and
    // so does USER's "script" action.
    write_text(dir.file("panic.json"), R"({ "Panic": { "USER": { "12": "Replaced" } } })");
    ASSERT_TRUE(epoc::init_panic_descriptions());
    EXPECT_EQ(epoc::get_panic_description("USER", 11), std::nullopt);
    EXPECT_EQ(epoc::get_panic_description("USER", 12), "Replaced");
    EXPECT_TRUE(epoc::is_panic_category_action_default("USER"));
}

TEST(panic_descriptions, only_the_data_directory_is_searched) {
    // The file ends up reachable through the current directory alone, since the second `data_dir`
    // below takes over as the data directory.
    test::data_dir cwd_dir;
    write_text(cwd_dir.file("panic.json"), panic_table);
    test::scoped_current_directory in_cwd(cwd_dir.path());

    test::data_dir dir; // now the data directory, without panic.json
    EXPECT_FALSE(epoc::init_panic_descriptions());

    // With an empty root, a plain relative "panic.json" would resolve to the valid file in the
    // current directory. The load must still fail.
    set_runtime_resource_root(host_path());
    EXPECT_FALSE(epoc::init_panic_descriptions());
}

} // namespace
