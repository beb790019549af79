/*
 * Pins down the mappings between version names and values, drive numbers and letters, and guest
 * and host page protections. Most tests walk a table of inputs with known answers, then add the
 * values just outside it, where the functions must fall back or refuse. Conversions that have an
 * inverse are also run there and back.
 */
#include <common/epocver.h>

#include <gtest/gtest.h>

#include <iterator>
#include <string>

using namespace tavrin;

TEST(epocver, names_round_trip_except_the_alias) {
    struct row {
        int value;
        const char *name;
    };
    // Value 7 has no name and is left out, as is "epoc93", which does not come back as the same
    // text.
    const row rows[] = {{1, "epocu6"},     {2, "epoc6"},      {3, "epoc70"},   {4, "epoc7"},  {5, "epoc80"},
                        {6, "epoc81a"},    {8, "epoc81b"},    {9, "epoc91"},   {10, "epoc93fp1"},
                        {11, "epoc93fp2"}, {12, "epoc94"},    {13, "epoc95"},  {14, "epoc100"}};
    for (const auto &r : rows) {
        const auto v = static_cast<epocver>(r.value);
        ASSERT_NE(epocver_to_string(v), nullptr) << r.value;
        EXPECT_STREQ(epocver_to_string(v), r.name);
        EXPECT_EQ(string_to_epocver(r.name), v) << r.name;
    }

    EXPECT_EQ(string_to_epocver("epoc93"), epocver::epoc93fp2);
    EXPECT_STREQ(epocver_to_string(string_to_epocver("epoc93")), "epoc93fp2");

    // Covers the gap at 7, both neighbours of the named range 1 to 14, and a negative value.
    for (const int unnamed : {0, 7, 15, -1}) {
        EXPECT_EQ(epocver_to_string(static_cast<epocver>(unnamed)), nullptr) << unnamed;
    }
}

TEST(epocver, unknown_names_mean_epoc94) {
    // Names must match exactly: other case, a cut-off name, a leading space and a null pointer all
    // get the same default.
    const char *const texts[] = {"EPOC6", "Epoc94", "epoc99", "", "epoc9", "epoc93fp", " epoc6", nullptr};
    for (const char *text : texts) {
        EXPECT_EQ(string_to_epocver(text), epocver::epoc94) << (text ? text : "(null)");
    }
}

TEST(epocver, ordering_follows_the_values) {
    EXPECT_LT(epocver::epocu6, epocver::epoc6);
    // 7 has no name but still sorts between its neighbours, so comparisons go by number alone.
    EXPECT_LT(epocver::epoc81a, static_cast<epocver>(7));
    EXPECT_LT(static_cast<epocver>(7), epocver::epoc81b);
    EXPECT_GT(epocver::epoc93fp2, epocver::epoc93fp1);
    EXPECT_GT(epocver::epoc100, epocver::epoc95);
}

TEST(drive_letters, both_directions) {
    EXPECT_EQ(drive_to_char16(drive_c), u'C');
    EXPECT_EQ(drive_to_char16(drive_a), u'A');
    EXPECT_EQ(drive_to_char16(drive_z), u'Z');
    // 'A' is 65, and 65 + 26 = 91 is '[', the character right after 'Z'.
    EXPECT_EQ(drive_to_char16(static_cast<drive_number>(26)), u'['); // no range check

    EXPECT_EQ(char16_to_drive(u'c'), drive_c);
    EXPECT_EQ(char16_to_drive(u'C'), drive_c);
    EXPECT_EQ(char16_to_drive(u'a'), drive_a);
    EXPECT_EQ(char16_to_drive(u'Z'), drive_z);
    EXPECT_EQ(char16_to_drive(u'z'), drive_z);

    // Not letters: outside 0..25, so no drive.
    for (const char16_t c : {u'0', u'9', u'@', u'[', u'{', u'\u00C4', u'\u0100', u':'}) {
        // '@' and '[' sit directly beside 'A' and 'Z', and '{' directly after 'z', so a range
        // check that is off by one shows up here.
        const auto d = static_cast<int>(char16_to_drive(c));
        EXPECT_TRUE(d < 0 || d > 25) << static_cast<int>(c);
    }
    // Digits come before 'A', so the result must be negative and not just too large.
    EXPECT_LT(static_cast<int>(char16_to_drive(u'5')), 0);

    for (int n = 0; n < drive_count; ++n) {
        EXPECT_EQ(char16_to_drive(drive_to_char16(static_cast<drive_number>(n))), n);
    }
}

TEST(page_protection, host_values) {
    // index = protection set; execute is dropped, write without read refused.
    const int expected[] = {0, 1, -1, 3, 0, 1, -1, 3, -1, -1, -1};
    // The index is a set of bits: 1 read, 2 write, 4 execute. So 5 (read and execute) becomes 1, 6
    // (write and execute without read) is refused with -1, and so are values from 8 up.
    for (unsigned p = 0; p < std::size(expected); ++p) {
        EXPECT_EQ(common::translate_protection(static_cast<prot>(p)), expected[p]) << p;
    }
    EXPECT_EQ(common::translate_protection(prot::read_exec), 1);
    EXPECT_EQ(common::translate_protection(static_cast<prot>(0xFFFFFFFFu)), -1);
}
