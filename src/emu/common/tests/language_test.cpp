/*
 * Checks num_to_lang in two ways: a table pins the exact name of a dozen codes, and a sweep shows
 * that codes 0 to 100 give distinct names while codes outside that range give null.
 */
#include <common/language.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

using tavrin::common::num_to_lang;

TEST(language_names, known_codes) {
    struct row {
        int code;
        const char *name;
    };
    const row rows[] = {{0, "Test"},          {1, "English"},              {10, "American English"},
                        {17, "Hugarian"},     {31, "PRC Chinese"},         {50, "Farsi"},
                        {75, "Norwegian - Nynorsk"}, {83, "Latin American Spanish"}, {95, "Test2"},
                        {98, "ZULU"},         {99, "Azerbaijani"},         {100, "Any"}};
    for (const auto &r : rows) {
        ASSERT_NE(num_to_lang(r.code), nullptr) << r.code;
        EXPECT_STREQ(num_to_lang(r.code), r.name) << r.code;
    }
}

TEST(language_names, every_code_has_its_own_name_and_none_beyond) {
    std::set<std::string> seen;
    for (int code = 0; code <= 100; ++code) {
        const char *name = num_to_lang(code);
        // Null must stop the test here, since building the set's std::string from a null pointer
        // is undefined.
        ASSERT_NE(name, nullptr) << code;
        EXPECT_TRUE(seen.insert(name).second) << "duplicate " << name;
    }
    EXPECT_EQ(num_to_lang(101), nullptr);
    EXPECT_EQ(num_to_lang(-1), nullptr);
    // The smallest int, written as a difference because 2147483648 does not fit an int.
    EXPECT_EQ(num_to_lang(-2147483647 - 1), nullptr);
}
