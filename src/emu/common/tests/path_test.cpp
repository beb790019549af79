/*
 * Checks how guest and host paths compare, edit themselves, derive new paths and convert between
 * encodings. A guest path carries its text as given and a lookup key in which case is folded
 * through a table and forward slashes become backslashes; equality, ordering, hashing and
 * searching follow the key. Edits must therefore keep text and key in step, also when they throw.
 * A host path has no such key and compares its bytes, so case and trailing slashes count. Both
 * kinds refuse NUL, by an exception or, in the try_ forms, by an empty optional.
 */
#include <common/path.h>

#include "case_folding.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

using namespace tavrin;

namespace {

guest_path gp(const std::u16string &text) {
    return guest_path(text);
}

std::u16string key_of(const std::u16string &text) {
    return guest_path::make_lookup_key(text);
}

} // namespace

// Folding table

TEST(case_folding_table, has_the_unicode_5_simple_pairs) {
    const auto &table = common::simple_case_folding;
    // An assertion, not an expectation, because front() and back() below need a table that is not
    // empty.
    ASSERT_EQ(table.size(), 934u);
    EXPECT_EQ(table.front().from, 0x41u);
    EXPECT_EQ(table.back().from, 0x10427u);
    for (std::size_t i = 0; i < table.size(); i++) {
        if (i > 0) {
            // Strictly ascending also means that no code point is listed twice, and it makes the
            // first and last entries checked above the smallest and the largest.
            EXPECT_LT(table[i - 1].from, table[i].from) << "entry " << i;
        }
        // Same plane on both sides, so folding never changes UTF-16 length.
        EXPECT_EQ(table[i].from <= 0xFFFF, table[i].to <= 0xFFFF) << std::hex << table[i].from;
        // fold_code_point returns an unlisted code point unchanged, so a pair that maps to itself
        // would add nothing.
        EXPECT_NE(table[i].from, table[i].to);
    }

    // One sample from each of several blocks, among them the micro sign, the long s, a titlecase
    // digraph, the Kelvin sign and a letter beyond the 16-bit plane.
    const std::map<u32, u32> listed = {
        {0x0041, 0x0061}, {0x00B5, 0x03BC}, {0x017F, 0x0073}, {0x01C5, 0x01C6},
        {0x1E9B, 0x1E61}, {0x212A, 0x006B}, {0x2C00, 0x2C30}, {0x10400, 0x10428},
    };
    for (const auto &[from, to] : listed) {
        EXPECT_EQ(common::fold_code_point(from), to) << std::hex << from;
    }
    // No full or Turkic foldings, nothing newer than 5.0.
    for (const u32 absent : {0x0130u, 0x00DFu, 0x1E9Eu, 0x0131u, 0x13F8u, 0x104B0u}) {
        // An unlisted code point comes back as it went in, so a failed lookup needs no separate
        // signal.
        EXPECT_EQ(common::fold_code_point(absent), absent) << std::hex << absent;
    }
}

TEST(case_folding_table, lookup_key_folds_through_the_table) {
    struct key_case {
        std::u16string text;
        std::u16string key;
    };
    // The characters @ [ ` { are the direct neighbours of A-Z and a-z, so a range that is off by
    // one shows up there. In the last case the first U+D801 is followed by another high half and
    // stays; the second joins U+DC00 to form U+10400, which folds to U+10428.
    const std::vector<key_case> cases = {
        {u"C:/Sys/BIN", u"c:\\sys\\bin"},
        {u"\u017F\u212A", u"sk"},
        {u"\u00B5\u01C5", u"\u03BC\u01C6"},
        {u"\u0130\u00DF", u"\u0130\u00DF"},
        {u"\u0391\u03A9\u0416", u"\u03B1\u03C9\u0436"},
        {u"\U00010400x", u"\U00010428x"},
        {u"@[`{", u"@[`{"},
        {u"\xD801", u"\xD801"},           // a lone high surrogate stays
        {u"\xDC00Q", u"\xDC00q"},         // a lone low surrogate stays
        {u"\xD801\xD801\xDC00", u"\xD801\U00010428"},
    };
    for (const auto &c : cases) {
        const auto key = key_of(c.text);
        EXPECT_EQ(key, c.key);
        // With equal lengths, a position found in the key is also a position in the text.
        EXPECT_EQ(key.size(), c.text.size());
    }
    // Every pair of the table, through a path key, in both planes.
    for (const auto &pair : common::simple_case_folding) {
        std::u16string from;
        std::u16string to;
        // The second half of each pair is a pointer, so the pushes reach from and to although the
        // list holds copies of the pairs.
        for (auto [cp, out] : {std::pair{pair.from, &from}, std::pair{pair.to, &to}}) {
            if (cp <= 0xFFFF) {
                out->push_back(static_cast<char16_t>(cp));
            } else {
                // 0xD7C0 is 0xD800 less 0x40, which takes off the 0x10000 offset of UTF-16. For
                // 0x10400 the shift gives 0x41, hence 0xD801, and the low ten bits give 0xDC00.
                out->push_back(static_cast<char16_t>(0xD7C0 + (cp >> 10)));
                out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
            }
        }
        // The prefixes differ in case and separator too, so the table pair is compared as part of
        // a longer key.
        EXPECT_EQ(gp(u"a\\" + from), gp(u"A/" + to)) << std::hex << pair.from;
    }
}

// Guest paths as keys

TEST(guest_path, equal_ordered_and_hashed_by_key) {
    const guest_path a(u"C:\\SYS\\bin");
    const guest_path b(u"c:/sys/BIN");
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a < b);
    // Neither path sorts before the other, which is how std::map and std::set decide that two keys
    // are the same.
    EXPECT_FALSE(b < a);
    // Equal paths must hash alike, or the unordered map below would look for b in the wrong
    // bucket.
    EXPECT_EQ(std::hash<guest_path>{}(a), std::hash<guest_path>{}(b));
    EXPECT_EQ(a.text(), u"C:\\SYS\\bin");
    EXPECT_EQ(b.text(), u"c:/sys/BIN");

    std::map<guest_path, int> map;
    map[a] = 1;
    map[b] = 2;
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(b), 2);
    EXPECT_EQ(map.begin()->first.text(), u"C:\\SYS\\bin"); // the first key inserted is kept

    std::set<guest_path> set{a};
    EXPECT_TRUE(set.count(b));
    EXPECT_FALSE(set.insert(b).second);

    std::unordered_map<guest_path, int> hashed;
    hashed.emplace(a, 7);
    ASSERT_TRUE(hashed.count(b));
    EXPECT_EQ(hashed.at(b), 7);

    // Differs from a in the last letter alone, so a match on a shared beginning is not enough.
    const guest_path c(u"c:\\sys\\bio");
    EXPECT_NE(a, c);
    EXPECT_FALSE(set.count(c));
    EXPECT_FALSE(hashed.count(c));
}

TEST(guest_path, ordering_is_by_unsigned_units_of_the_key) {
    // Upper case sorts as lower case; a prefix sorts first; units above
    // U+7FFF sort after ASCII.
    const std::vector<std::u16string> sorted = {u"a", u"AB", u"ab\\c", u"B", u"z", u"\u00E9", u"\uFF21"};
    for (std::size_t i = 0; i + 1 < sorted.size(); i++) {
        // AB has the key ab, a prefix of ab\c, and both come before b. U+FF21 folds to U+FF41,
        // which would be negative as a signed 16-bit value and would then sort before a.
        EXPECT_LT(gp(sorted[i]), gp(sorted[i + 1])) << i;
        EXPECT_FALSE(gp(sorted[i + 1]) < gp(sorted[i])) << i;
    }
    EXPECT_TRUE(gp(u"\u00C9") == gp(u"\u00E9"));
}

TEST(guest_path, long_s_and_kelvin_fold_but_dotted_i_and_sharp_s_do_not) {
    EXPECT_EQ(gp(u"\u017F"), gp(u"s"));
    EXPECT_EQ(gp(u"\u212A"), gp(u"K"));
    EXPECT_NE(gp(u"\u0130"), gp(u"i"));
    // Turning sharp s into ss is a full folding; it would make the key longer than the text.
    EXPECT_NE(gp(u"\u00DF"), gp(u"ss"));
}

// A path cut short keys as the same text made afresh, a pair cut in two
// included: its high half then folds alone.
TEST(guest_path, a_path_cut_short_keys_as_a_fresh_one) {
    const std::u16string pair = u"\xD801\xDC00"; // folds to U+10428
    const guest_path p(u"C:\\A" + pair + u"\\B" + pair);
    // If key and text were the same here, the loop could not tell a folded key from a plain copy
    // of the text.
    ASSERT_NE(p.key(), p.text());
    // The text has 10 units and n runs to 10 itself, where nothing is cut. At n = 5 and n = 9 the
    // cut falls inside a pair and leaves U+D801 as the last unit.
    for (std::size_t n = 0; n <= p.size(); n++) {
        guest_path cut = p;
        cut.erase(n);
        EXPECT_EQ(cut.text(), p.text().substr(0, n));
        EXPECT_EQ(cut.key(), guest_path::make_lookup_key(cut.text())) << n;
    }
    EXPECT_EQ(p.parent().key(), guest_path::make_lookup_key(u"C:\\A" + pair + u"\\"));
    // A parent keeps its trailing separator, so its own parent is the same path. A loop that
    // climbs with parent() alone would not get any higher.
    EXPECT_EQ(p.parent().parent().key(), p.parent().key());
}

TEST(guest_path, unpaired_surrogates_keep_paths_apart) {
    const guest_path lone_high(u"C:\\a\xD800.txt");
    const guest_path lone_low(u"C:\\a\xDC00.txt");
    const guest_path plain(u"C:\\a.txt");
    EXPECT_EQ(lone_high.text(), u"C:\\a\xD800.txt");
    EXPECT_EQ(lone_high.key(), u"c:\\a\xD800.txt");
    // Swapping each lone half for one replacement character would make these two names equal, and
    // two different files would share one key.
    EXPECT_NE(lone_high, lone_low);
    EXPECT_NE(lone_high, plain);
    std::set<guest_path> set{lone_high, lone_low, plain};
    EXPECT_EQ(set.size(), 3u);
    // They survive a trip through a host name.
    const auto host = host_path::from_utf16(lone_high.text());
    // The lone half has to be encoded on the way out and accepted again on the way in; an error or
    // a substitute in either direction would lose the file name.
    EXPECT_EQ(guest_path::from_utf8(host.string()).text(), lone_high.text());
    EXPECT_NE(host_path::from_utf16(lone_low.text()), host);
}

TEST(guest_path, compares_with_text) {
    // The plain text goes through the same folding as the path, and the operands may stand in
    // either order.
    EXPECT_TRUE(gp(u"C:\\A") == std::u16string_view(u"c:/a"));
    EXPECT_TRUE(std::u16string_view(u"c:/a") == gp(u"C:\\A"));
    EXPECT_FALSE(gp(u"C:\\A") == std::u16string_view(u"c:/b"));
}

TEST(guest_path, nul_is_refused) {
    // The length is passed because a constructor that takes only the pointer would stop at the NUL
    // and keep the four units before it.
    const std::u16string with_nul(u"C:\\a\0b", 6);
    // EXPECT_THROW checks only the type; catching by hand lets the message be compared as well.
    try {
        guest_path p(with_nul);
        FAIL() << "constructed " << p.utf8();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "a path cannot contain NUL");
    }
    EXPECT_THROW(guest_path::from_utf16(with_nul), std::invalid_argument);
    EXPECT_THROW(guest_path::from_utf8(std::string("a\0b", 3)), std::invalid_argument);
    EXPECT_THROW(gp(u"C:").join(std::u16string_view(with_nul)), std::invalid_argument);

    guest_path p(u"C:\\x");
    EXPECT_THROW(p += std::u16string(u"\0", 1), std::invalid_argument);
    EXPECT_THROW(p.replace(0, 1, std::u16string(u"\0", 1)), std::invalid_argument);
    // Both edits threw, so text and key must be as before. A half-made edit would leave a key that
    // no longer belongs to its text.
    EXPECT_EQ(p.text(), u"C:\\x");
    EXPECT_EQ(p.key(), u"c:\\x");

    // The non-throwing forms for guest text.
    EXPECT_FALSE(guest_path::try_from_utf16(with_nul).has_value());
    EXPECT_FALSE(guest_path::try_from_utf8(std::string("a\0b", 3)).has_value());
    // These two bytes are an overlong form of a slash, which is not valid UTF-8, so malformed
    // input gives an empty result as NUL does.
    EXPECT_FALSE(guest_path::try_from_utf8("\xC0\xAF").has_value());
    EXPECT_FALSE(host_path::try_from_utf16(with_nul).has_value());
    EXPECT_FALSE(host_path::try_from_utf8(std::string("a\0b", 3)).has_value());
    // A lone surrogate is accepted, unlike NUL: guest names may hold one.
    ASSERT_TRUE(guest_path::try_from_utf16(u"C:\\ok\xD800").has_value());
    EXPECT_EQ(guest_path::try_from_utf16(u"C:\\ok")->key(), u"c:\\ok");
    // The two bytes C3 89 are U+00C9. The text keeps the capital; only the key would fold it.
    EXPECT_EQ(guest_path::try_from_utf8("C:\\\xC3\x89")->text(), u"C:\\\u00C9");
    EXPECT_EQ(host_path::try_from_utf16(u"/x/\u00E9")->string(), "/x/\xC3\xA9");
    EXPECT_EQ(host_path::try_from_utf8("/x")->string(), "/x");
}

TEST(guest_path, derived_paths) {
    const guest_path p(u"C:\\dir.d\\file");
    // The dot belongs to the directory name, so it does not start an extension.
    EXPECT_TRUE(p.extension().empty());
    EXPECT_EQ(p.filename().text(), u"file");
    EXPECT_EQ(p.parent().text(), u"C:\\dir.d\\");
    EXPECT_EQ(p.root().text(), u"C:");
    EXPECT_EQ(p.root_path().text(), u"C:\\");
    EXPECT_EQ(p.root_directory().text(), u"\\");
    // What is left after root_path(), so the two joined end to end give back the whole text.
    EXPECT_EQ(p.relative().text(), u"dir.d\\file");

    EXPECT_TRUE(gp(u"A.SIS").has_extension(gp(u".sis")));
    EXPECT_TRUE(gp(u"A.SIS").has_extension(u".Sis"));
    // The extension must match as a whole: .sis is only the beginning of .sisx.
    EXPECT_FALSE(gp(u"A.SIS").has_extension(u".sisx"));

    EXPECT_EQ(gp(u"C:\\a\\b.dat").with_extension(u".txt").text(), u"C:\\a\\b.txt");
    EXPECT_EQ(gp(u"C:\\a\\b").with_extension(u".txt").text(), u"C:\\a\\b.txt");
    // An empty extension removes the old one together with its dot.
    EXPECT_EQ(gp(u"C:\\a\\b.dat").with_extension(u"").text(), u"C:\\a\\b");

    EXPECT_EQ(gp(u"C:\\a").join(u"b/c").text(), u"C:\\a\\b\\c");
    // A leading separator in the joined piece neither doubles nor restarts the path at its root,
    // and the slash of the left side becomes a backslash.
    EXPECT_EQ(gp(u"C:/a").join(gp(u"\\b")).text(), u"C:\\a\\b");
    // A path that starts at the root but names no drive takes just the drive from the base; the
    // base directory private is dropped. The plain name x further down is appended to its base
    // instead.
    EXPECT_EQ(gp(u"\\sys\\x.dll").absolute(gp(u"C:\\private\\")).text(), u"C:\\sys\\x.dll");
    EXPECT_EQ(add_path(gp(u"C:\\a"), u"b", true).text(), u"C:\\a\\b");
    EXPECT_EQ(add_path(gp(u"C:\\a"), std::u16string(u"b"), true).text(), u"C:\\a\\b");
    EXPECT_EQ(absolute_path(gp(u"x"), gp(u"D:\\y"), true).text(), u"D:\\y\\x");

    guest_path q(u"C:\\x");
    // Appends the units as they are and adds no separator, which is why the piece brings its own.
    // The key has to grow with the text for the comparison below to hold.
    q += u"\\Y";
    EXPECT_EQ(q.text(), u"C:\\x\\Y");
    EXPECT_EQ(q, gp(u"c:/X/y"));
}

TEST(guest_path, edits_and_positions) {
    guest_path p(u"C:\\ABC");
    p.replace(3, 1, u"x");
    EXPECT_EQ(p.text(), u"C:\\xBC");
    EXPECT_EQ(p.key(), u"c:\\xbc");
    // With one argument, erase cuts from that position to the end.
    p.erase(4);
    EXPECT_EQ(p.text(), u"C:\\x");
    EXPECT_EQ(p.key(), u"c:\\x");
    EXPECT_EQ(gp(u"C:\\sys\\bin").substr(3, 3).text(), u"sys");

    // The text is now 4 units long, so 4 is the last valid position and 5 throws, even where no
    // units are to be replaced.
    EXPECT_THROW(p.replace(5, 0, u"y"), std::out_of_range);
    EXPECT_THROW(p.erase(5), std::out_of_range);
    EXPECT_THROW(p.substr(5), std::out_of_range);
    EXPECT_EQ(p.text(), u"C:\\x");
    EXPECT_EQ(p.erase(4).text(), u"C:\\x"); // at the end is not beyond it

    const guest_path s(u"c:\\sys");
    EXPECT_EQ(s.find(u'S'), 3u);
    EXPECT_EQ(s.find(u"\\SYS"), 2u);
    // The searched text is folded like a key, so a slash finds the backslash at position 2.
    EXPECT_EQ(s.find(u"/SYS"), 2u);
    EXPECT_EQ(s.find(u'y', 5), guest_path::npos);
    EXPECT_EQ(s.find(u'q'), guest_path::npos);
    // An empty text is found where the search starts, as long as that lies within the path. A
    // start of 7 is beyond the 6 units here and gives npos, not an exception.
    EXPECT_EQ(s.find(u"", 4), 4u);
    EXPECT_EQ(s.find(u"s", 7), guest_path::npos);
    EXPECT_EQ(s.find(u"", 7), guest_path::npos);
    EXPECT_EQ(gp(u"a\\b\\c").rfind(u'/'), 3u);
    // The separators are at 1 and 3; a search backwards from 2 cannot see the one at 3.
    EXPECT_EQ(gp(u"a\\b\\c").rfind(u'/', 2), 1u);
    EXPECT_EQ(gp(u"a\\b\\c").rfind(u'x'), guest_path::npos);
    EXPECT_EQ(gp(u"\u0391\u0392").find(u'\u03B2'), 1u);
}

TEST(guest_path, copies_keep_the_key_and_formatting_gives_utf8) {
    const guest_path a(u"C:\\\u00C9t\u00E9");
    const guest_path b = a;
    EXPECT_EQ(b.key(), a.key());
    EXPECT_EQ(b.text(), a.text());
    // UTF-8 is made from the text and not from the key, so the capital U+00C9 keeps its case.
    EXPECT_EQ(a.utf8(), "C:\\\xC3\x89t\xC3\xA9");
    EXPECT_EQ(fmt::format("{}", gp(u"C:\\x")), "C:\\x");
    // Width and precision apply as for a string: the path has four characters, so a width of 6
    // adds two blanks, and a precision of 2 keeps C: alone.
    EXPECT_EQ(fmt::format("[{:>6}]", gp(u"C:\\x")), "[  C:\\x]");
    EXPECT_EQ(fmt::format("[{:.2}]", gp(u"C:\\x")), "[C:]");
}

// Host paths

TEST(host_path, keeps_its_text_and_compares_bytes) {
    // Neither the doubled slash nor the backslash is normalised on construction.
    const host_path p("/Home//u\\x");
    EXPECT_EQ(p.string(), "/Home//u\\x");
    EXPECT_NE(host_path("/a/B"), host_path("/a/b"));
    // B is byte 0x42 and b is 0x62, so the capital sorts first.
    EXPECT_LT(host_path("/a/B"), host_path("/a/b"));
    EXPECT_EQ(std::hash<host_path>{}(host_path("/q")), std::hash<std::string>{}("/q"));
    std::unordered_map<host_path, int> hashed{{host_path("/a"), 1}};
    EXPECT_TRUE(hashed.count(host_path("/a")));
    EXPECT_FALSE(hashed.count(host_path("/a/")));
    std::map<host_path, int> ordered{{host_path("/a"), 1}, {host_path("/a/"), 2}};
    EXPECT_EQ(ordered.size(), 2u);
}

TEST(host_path, derived_paths) {
    // Joining, unlike construction, turns the backslash already in the base into a slash.
    EXPECT_EQ(host_path("/x\\y").join("z").string(), "/x/y/z");
    EXPECT_EQ(host_path("/x").join(host_path("/y")).string(), "/x/y");
    EXPECT_EQ(host_path("/a/b/").parent().string(), "/a/b/");
    EXPECT_EQ(host_path("/a/b").parent().string(), "/a/");
    // Without a separator there is no parent, and the result is empty rather than a dot.
    EXPECT_EQ(host_path("file").parent().string(), "");
    EXPECT_EQ(host_path("/a/b.tar.gz").filename().string(), "b.tar.gz");
    EXPECT_EQ(host_path("/a.d/b").extension().string(), "");
    EXPECT_EQ(host_path("/a/b.tar.gz").extension().string(), ".gz");
    EXPECT_EQ(host_path("/a/b.dat").with_extension(".txt").string(), "/a/b.txt");
    EXPECT_EQ(host_path("/a/b").with_extension(".txt").string(), "/a/b.txt");
    EXPECT_FALSE(host_path("A.SIS").has_extension(".sis"));
    EXPECT_TRUE(host_path("A.SIS").has_extension(".SIS"));
    EXPECT_EQ(host_path("//srv/share/x").root_name().string(), "//srv");
    EXPECT_EQ(host_path("//srv/share/x").root_directory().string(), "/");
    // For a name with a server the root path leaves out the slash, and relative() keeps it, so the
    // two still add up to the whole text.
    EXPECT_EQ(host_path("//srv/share/x").root_path().string(), "//srv");
    EXPECT_EQ(host_path("//srv/share/x").relative().string(), "/share/x");
    EXPECT_EQ(host_path("x").absolute(host_path("/home/u")).string(), "/home/u/x");
    EXPECT_EQ(add_path(host_path("/a"), "b", false).string(), "/a/b");
    EXPECT_EQ(add_path(host_path("/a"), host_path("b"), false).string(), "/a/b");
    EXPECT_EQ(absolute_path(host_path("b"), std::string("/a"), false).string(), "/a/b");

    host_path q("/x");
    q += "y\\z";
    // Appending neither inserts a separator nor converts the backslash; join is the call that does
    // both.
    EXPECT_EQ(q.string(), "/xy\\z");
    EXPECT_TRUE(host_path("content://media/1").is_content_uri());
    EXPECT_FALSE(host_path("/content").is_content_uri());
}

TEST(host_path, encodings_and_formatting) {
    // The last character is a surrogate pair in UTF-16 and must become one sequence of four bytes,
    // not two of three.
    EXPECT_EQ(host_path::from_utf16(u"/d\u00E9j\u00E0/\U0001F600").string(), "/d\xC3\xA9j\xC3\xA0/\xF0\x9F\x98\x80");
    EXPECT_EQ(host_path("/d\xC3\xA9").utf16(), u"/d\u00E9");
    EXPECT_EQ(host_path::from_utf8("/v").string(), "/v");
    EXPECT_EQ(fmt::format("<{:<4}>", host_path("/a")), "</a  >");
}

TEST(host_path, nul_is_refused) {
    try {
        host_path p(std::string("/a\0b", 4));
        FAIL() << "constructed " << p.string();
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "a path cannot contain NUL");
    }
    EXPECT_THROW(host_path::from_utf8(std::string_view("\0", 1)), std::invalid_argument);
    EXPECT_THROW(host_path::from_utf16(std::u16string_view(u"\0", 1)), std::invalid_argument);
    EXPECT_THROW(host_path("/a").join(std::string_view("b\0", 2)), std::invalid_argument);
    // A mere query refuses NUL too, instead of answering false.
    EXPECT_THROW(host_path("/a").has_extension(std::string_view(".\0", 2)), std::invalid_argument);
    host_path p("/a");
    EXPECT_THROW(p += std::string("\0", 1), std::invalid_argument);
    EXPECT_EQ(p.string(), "/a");
}
