/*
 * Tests the list of panics to block, which is read from compat/panicBlackList.json under the data
 * directory when a panic_blacklist is constructed. Each case writes a file, starts a log capture,
 * builds the list, then checks the number of logged errors and the answers of should_be_blocked.
 * The capture has to exist before the list, because the errors are logged during construction.
 */
#include <config/panic_blacklist.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// One question to the list and its expected answer. All four parts must match exactly, including
// letter case.
struct lookup {
    const char *process;
    const char *thread;
    const char *category;
    int code;
    bool blocked;
};

struct blacklist_case {
    const char *name;
    // An absent file and an empty one are different cases: the first logs an error, the second
    // reads as a list without entries and logs nothing.
    std::optional<std::string> file; // none: no file
    int errors;                      // error lines expected
    std::vector<lookup> lookups;
};

int error_lines(const test::log_capture &log) {
    int count = 0;
    for (const auto &line : log.lines()) {
        // Adds 1 for a line that starts with the error level and mentions the config category.
        // Errors from other categories do not count.
        count += line.rfind("error|", 0) == 0 && line.find("[Config]") != std::string::npos;
    }
    return count;
}

} // namespace

TEST(panic_blacklist, lookups_match_every_field_exactly) {
    // Reading stops at the first bad entry but keeps what came before it: with "second process
    // lacks a code", P stays blocked while Q's thread V, which follows the bad U, is never loaded.
    // A process whose value is a scalar is passed over without an error, and the next process
    // still loads. A top-level array is an error only when it has elements. Block-style YAML works
    // as well as JSON.
    const blacklist_case cases[] = {
        {"no file", std::nullopt, 1, {{"P", "T", "K", 3, false}}},
        {"one panic", R"({"P": {"T": {"category": "K", "code": 3}}})", 0,
            {{"P", "T", "K", 3, true}, {"P", "T", "K", 4, false}, {"P", "t", "K", 3, false},
                {"Q", "T", "K", 3, false}, {"P", "T", "k", 3, false}}},
        {"two threads of one process",
            "P:\n  T1: {category: K1, code: 1}\n  T2: {category: K2, code: -2}\nQ:\n  T1: {category: K1, code: 1}\n",
            0,
            {{"P", "T1", "K1", 1, true}, {"P", "T2", "K2", -2, true}, {"P", "T1", "K2", -2, false},
                {"P", "T2", "K1", 1, false}, {"Q", "T1", "K1", 1, true}}},
        {"second process lacks a code",
            R"({"P": {"T": {"category": "K", "code": 3}}, "Q": {"U": {"category": "K"}, "V": {"category": "K", "code": 1}}})",
            1, {{"P", "T", "K", 3, true}, {"Q", "V", "K", 1, false}}},
        {"code is a word", R"({"P": {"T": {"category": "K", "code": "three"}}})", 1, {{"P", "T", "K", 3, false}}},
        {"category is a map", R"({"P": {"T": {"category": {"a": 1}, "code": 3}}})", 1, {}},
        {"top-level array", R"([{"P": {"T": {"category": "K", "code": 3}}}])", 1, {{"P", "T", "K", 3, false}}},
        {"top-level number", "42", 0, {}},
        {"top-level string", R"("text")", 0, {}},
        {"empty file", "", 0, {}},
        {"empty array", "[]", 0, {}},
        {"process value is a scalar", R"({"P": 5, "Q": {"T": {"category": "K", "code": 3}}})", 0,
            {{"Q", "T", "K", 3, true}}},
        {"not valid JSON or YAML", R"({"P": {"T": )", 1, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, so no file from an earlier case can be found by one that
        // expects none.
        test::data_dir dir;
        if (c.file) {
            test::write_text(dir.file("compat/panicBlackList.json"), *c.file);
        }
        test::log_capture log;
        const config::panic_blacklist list;
        EXPECT_EQ(error_lines(log), c.errors) << log.text();
        for (const auto &l : c.lookups) {
            EXPECT_EQ(list.should_be_blocked(l.process, l.thread, l.category, l.code), l.blocked)
                << l.process << "/" << l.thread << "/" << l.category << "/" << l.code;
        }
    }
}

TEST(panic_blacklist, no_file_is_reported_once) {
    test::data_dir dir;
    // This file would block exactly the panic asked about below, so the false answer proves that
    // it was not read.
    test::write_text(dir.file("cwd/compat/panicBlackList.json"), R"({"P": {"T": {"category": "K", "code": 3}}})");
    test::log_capture log;
    {
        // Only the data directory's file counts, never one beside the process.
        test::scoped_current_directory cwd(dir.file("cwd"));
        const config::panic_blacklist list;
        EXPECT_FALSE(list.should_be_blocked("P", "T", "K", 3));
    }
    EXPECT_TRUE(log.has("error", "Failed to open thread panic blacklist file!", "Config")) << log.text();
}

// A kernel built before the front end names the data directory has nowhere
// to look: its list is empty and nothing is reported.
TEST(panic_blacklist, without_a_data_directory_the_list_is_empty_and_quiet) {
    test::log_capture log;
    // No data_dir is declared in this test, unlike the others, so the list is built without a
    // folder to read from. A lookup still works and blocks nothing.
    const config::panic_blacklist list;
    EXPECT_FALSE(list.should_be_blocked("P", "T", "K", 3));
    EXPECT_EQ(error_lines(log), 0) << log.text();
}
