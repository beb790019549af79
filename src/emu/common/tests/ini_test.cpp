/*
 * Checks the ini reader from text to tree, then the typed access to that tree. Most parsing tests
 * write bytes to a scratch file, load it and compare the nodes with a compact string built by
 * describe() and describe_list(), which call each other to follow nested nodes. The remaining
 * tests read and write values through sections and pairs, or drive the tokenizer directly. Loading
 * adds to an existing tree, so tests that need a clean result use a new ini_file.
 */
#include <common/ini.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::common;

namespace {

// The folder name holds only the process id, so tests of one process use the same path one after
// another; TearDown clears it between them.
class ini_test : public ::testing::Test {
protected:
    std::filesystem::path dir_;

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("tavrin_ini_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
    }

    // Binary mode keeps "\r\n" and UTF-16 bytes exactly as given. With the default name each call
    // overwrites the previous file, so load it before writing the next one.
    host_path write(const std::string &bytes, const std::string &name = "t.ini") {
        const auto p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return host_path(p.string());
    }
};

// Declared early because describe_list() needs it and describe() in turn calls describe_list() for
// values and children.
std::string describe(const ini_node &node);

std::string describe_list(const std::vector<ini_node_ptr> &nodes, const char *sep) {
    std::string out;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (i) {
            out += sep;
        }
        out += describe(*nodes[i]);
    }
    return out;
}

// value: <text>; pair: K(v|v); section: [name]{...}
std::string describe(const ini_node &node) {
    switch (node.get_node_type()) {
    case ini_node_type::value:
        return "<" + std::string(node.name()) + ">";
    case ini_node_type::pair:
        return std::string(node.name()) + "(" +
               describe_list(static_cast<const ini_pair &>(node).values(), "|") + ")";
    case ini_node_type::section:
    default:
        return "[" + std::string(node.name()) + "]{" +
               describe_list(static_cast<const ini_section &>(node).children(), " ") + "}";
    }
}

} // namespace

TEST_F(ini_test, worked_examples) {
    struct row {
        const char *line;
        const char *tree;
    };
    // What follows the key decides how the rest is read. After a blank, tokens become values one
    // by one, even a comma: "KEY red, blue" has three. After "=", commas separate the values and a
    // blank without a comma ends the list, so "A=1 B=2" gives two pairs and "KEY=red blue" keeps
    // only red. Comment marks count at the start of a line; later, as in "1 1 ; Replace all
    // exports", the mark is an ordinary value.
    const row rows[] = {
        {"[requirements]", "[requirements]{}"},
        {"uid2 0x10005e32", "uid2(<0x10005e32>)"},
        {"uid2=0x1000008d", "uid2(<0x1000008d>)"},
        {"inrom", "<inrom>"},
        {"source=avkonfep", "source(<avkonfep>)"},
        {"1 1 ; Replace all exports", "1(<1>|<;>|<Replace>|<all>|<exports>)"},
        {"A=1,2, 3", "A(<1>|<2>|<3>)"},
        {"A = 1 , 2", "A(<1>|<2>)"},
        {"KEY red, blue", "KEY(<red>|<,>|<blue>)"},
        {"A=1 B=2", "A(<1>) B(<2>)"},
        {"KEY=red blue", "KEY(<red>)"},
        {"KEY ", "KEY(<>)"},
        {"K=", "K(<>)"},
        {"NAME \"hello, world\" x", "NAME(<hello, world>|<x>)"},
        {"KEY a b=1", "KEY(<a>|b(<1>))"},
        {"K\t1\t2", "K(<1>|<2>)"},
        {"; text", ""},
        {"// text", ""},
        {"# text", ""},
        {"   ; indented comment", ""},
        {"[a b]", "[a b]{}"},
        {"=value", "=(<value>)"},
        {"KEY a b=1 c=2", "KEY(<a>|b(<1>)|<2>)"},
        {"K \"a=b\"", "K(<a=b>)"},
        {"K \"open", "K(<open>)"},
        {"K= \"x, y\",z", "K(<x, y>|<z>)"},
        {"K=\"x, y\",z", "K(<\"x>|<y\">|<z>)"}, // a quote only counts at a token's start
    };
    for (const auto &r : rows) {
        // A new object for each row, as nodes from earlier rows would otherwise stay in the tree.
        ini_file ini;
        EXPECT_EQ(ini.load(write(std::string(r.line) + "\n")), 0) << r.line;
        EXPECT_EQ(describe_list(ini.children(), " "), r.tree) << r.line;
    }
}

TEST_F(ini_test, without_skipping_blanks) {
    struct row {
        const char *line;
        const char *tree;
    };
    // Spaces now belong to the text, so "Model = X1" yields the key "Model " and the value " X1",
    // while tabs still separate. A key with nothing after its tab becomes a plain value here,
    // unlike "KEY " above, which is a pair with one empty value.
    const row rows[] = {
        {"Model=X1", "Model(<X1>)"},
        {"Model = X1", "Model (< X1>)"},
        {"  two words here", "<  two words here>"},
        {"K\t1\t2", "K(<1>|<2>)"},
        {"K\t\t2", "K(<2>)"}, // the empty token between the tabs is dropped by the peek
        {"K\t", "<K>"},
        {"\tK", ""},
        {"A=1, 2", "A(<1>|< 2>)"},
    };
    for (const auto &r : rows) {
        ini_file ini;
        EXPECT_EQ(ini.load(write(std::string(r.line) + "\n"), false), 0) << r.line;
        EXPECT_EQ(describe_list(ini.children(), " "), r.tree) << r.line;
    }
}

TEST_F(ini_test, sections_crlf_and_errors) {
    ini_file ini;
    // "[x" has no closing bracket: the load stops there with -2, so after=1 is not read, but what
    // was parsed before stays in the tree.
    EXPECT_EQ(ini.load(write("top=1\r\n[one]\r\nuid2 0x10\r\ninrom\r\n[two]\r\nx=y\r\n[one]\r\nlate 5\r\n[x\r\n"
                              "after=1\r\n")),
        -2);
    // The second [one] continues the first section, which is why late sits beside uid2 and not in
    // a new section after [two].
    EXPECT_EQ(describe_list(ini.children(), " "), "top(<1>) [one]{uid2(<0x10>) <inrom> late(<5>)} [two]{x(<y>)}");

    ini_file empty_header;
    // An empty header name ends the load in the same way: a is kept and b is not reached.
    EXPECT_EQ(empty_header.load(write("a=1\n[]\nb=2\n")), -2);
    EXPECT_EQ(describe_list(empty_header.children(), " "), "a(<1>)");

    // A header whose name is taken by a plain value still collects its lines.
    ini_file clash;
    EXPECT_EQ(clash.load(write("inrom\n[inrom]\nk=v\n")), 0);
    EXPECT_EQ(describe_list(clash.children(), " "), "<inrom> [inrom]{k(<v>)}");

    ini_file missing;
    // A node made beforehand shows that a file that cannot be opened gives -1 and leaves the tree
    // alone.
    missing.create_value("kept");
    EXPECT_EQ(missing.load(host_path((dir_ / "nope.ini").string())), -1);
    EXPECT_EQ(describe_list(missing.children(), " "), "<kept>");

    // Loading adds to the tree; a last line without a newline is read.
    EXPECT_EQ(missing.load(write("kept\nnew 1")), 0);
    EXPECT_EQ(describe_list(missing.children(), " "), "<kept> new(<1>)");
}

TEST_F(ini_test, utf16_files) {
    const std::u16string text = u"[s]\r\nname=\u00e9t\u00e9\r\n";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    // Each unit is split into two bytes in either order: U+00E9 is E9 00 after the little-endian
    // mark and 00 E9 after the big-endian one. Both files must give the same UTF-8 text, where
    // that letter is C3 A9.
    for (char16_t c : text) {
        le.push_back(static_cast<char>(c & 0xFF));
        le.push_back(static_cast<char>(c >> 8));
        be.push_back(static_cast<char>(c >> 8));
        be.push_back(static_cast<char>(c & 0xFF));
    }
    for (const auto &bytes : {le, be}) {
        ini_file ini;
        EXPECT_EQ(ini.load(write(bytes)), 0);
        EXPECT_EQ(describe_list(ini.children(), " "), "[s]{name(<\xC3\xA9t\xC3\xA9>)}");
    }
}

TEST_F(ini_test, getters_and_setters) {
    ini_file ini;
    ASSERT_EQ(ini.load(write("[s]\nnums 0x1F 12abc abc -1 0x\nflags true false TRUE 1\ndup 1\ndup 2\nword\n"
                              "KEY a b=1\n")),
        0);
    auto *s = ini.find("s")->get_as<ini_section>();
    ASSERT_NE(s, nullptr);

    // Filled with 7 so that an element the getter does not write can be recognised.
    std::uint32_t nums[6] = {7, 7, 7, 7, 7, 7};
    int status = 5;
    // Five values are stored and counted, and the sixth element keeps its 7. Text without a usable
    // number gives 0 and not the default 99; "12abc" gives its leading 12, and "-1" wraps to the
    // largest 32-bit value.
    EXPECT_EQ(s->get("nums", nums, 6, 99, &status), 5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(nums[0], 31u);
    EXPECT_EQ(nums[1], 12u);
    EXPECT_EQ(nums[2], 0u);
    EXPECT_EQ(nums[3], 4294967295u);
    EXPECT_EQ(nums[4], 0u);
    EXPECT_EQ(nums[5], 7u);

    std::uint32_t one = 0;
    EXPECT_EQ(s->get("nums", &one, 1, 0), 1);
    EXPECT_EQ(one, 31u);
    EXPECT_EQ(s->find("nums")->get_as<ini_pair>()->get_value_count(), 5u);

    // The first two start as the opposite of the expected result, so a getter that wrote nothing
    // would be noticed. The return value counts the recognised words only.
    bool flags[4] = {false, true, true, false};
    EXPECT_EQ(s->get("flags", flags, 4, true), 2);
    EXPECT_TRUE(flags[0]);
    EXPECT_FALSE(flags[1]);
    EXPECT_TRUE(flags[2]);  // "TRUE" is not recognised: left alone
    EXPECT_FALSE(flags[3]); // so is "1"

    std::vector<std::string> strings(1);
    EXPECT_EQ(s->get("dup", strings, &status), 1);
    EXPECT_EQ(strings[0], "1"); // the first of two equal keys

    // The vector's size limits how many strings are stored, yet the result is the pair's full
    // count of 5. The number getter above differs: with room for one it returns 1.
    std::vector<std::string> longer(3, "x");
    EXPECT_EQ(s->get("nums", longer), 5);
    EXPECT_EQ(longer, (std::vector<std::string>{"0x1F", "12abc", "abc"}));

    // Missing names and names that are no pair report -1.
    for (const char *name : {"missing", "word"}) {
        // Reset before each call so that the -1 must come from this lookup and not from the one
        // before.
        status = 0;
        EXPECT_EQ(s->get(name, nums, 1, 0, &status), 0);
        EXPECT_EQ(status, -1);
    }

    // Nested pair entries are skipped by the value getters.
    std::uint32_t key_values[2] = {42, 42};
    // "a" is no number and is stored as 0, which counts as one value; the nested b=1 leaves the
    // second element at 42.
    EXPECT_EQ(s->get("KEY", key_values, 2, 0), 1);
    EXPECT_EQ(key_values[1], 42u);

    ini_pair *p = s->create_pair("out");
    // The second number does not fit a signed 32-bit integer, so a signed conversion would print
    // it as negative.
    const std::uint32_t in[] = {1, 4000000000u};
    EXPECT_TRUE(p->set(in, 2));
    EXPECT_EQ(describe(*p), "out(<1>|<4000000000>)");
    // An array with a count of zero is refused, whereas the empty vector below is accepted and
    // clears the pair. Each successful set replaces the earlier values.
    EXPECT_FALSE(p->set(in, 0));
    const bool bools[] = {true, false, true};
    EXPECT_TRUE(p->set(bools, 3));
    EXPECT_EQ(describe(*p), "out(<1>|<0>|<1>)");
    EXPECT_TRUE(p->set(std::vector<std::string>{"a"}));
    EXPECT_EQ(describe(*p), "out(<a>)");
    EXPECT_TRUE(p->set(std::vector<std::string>{}));
    EXPECT_EQ(p->get_value_count(), 0u);
}

TEST(ini, key_as_and_lookup) {
    struct row {
        const char *text;
        std::uint32_t value;
    };
    // Parsing stops at the first character that is no digit of the base: "0x1G" gives 1 and "0x"
    // gives 0. Keys and values must convert alike, so both are tried with each text.
    const row rows[] = {{"0x1F", 31}, {"0X1f", 31}, {"12abc", 12}, {"abc", 0}, {"0x", 0},
        {"-1", 4294967295u}, {"  42", 42}, {"0x1G", 1}, {"", 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(ini_pair(r.text).key_as<std::uint32_t>(), r.value) << r.text;
        EXPECT_EQ(ini_value(r.text).get_as_native<std::uint32_t>(), r.value) << r.text;
    }
    // A number too wide for the type keeps its low bits, here the last four hex digits.
    EXPECT_EQ(ini_pair("0x123456789").key_as<std::uint16_t>(), 0x6789);

    ini_section s("root");
    EXPECT_NE(s.create_section("Alpha"), nullptr);
    // Sections and values refuse a name already taken and return null. Pairs may repeat a name,
    // and the lookups then return the one created first.
    EXPECT_EQ(s.create_section("Alpha"), nullptr);
    EXPECT_EQ(s.create_value("Alpha"), nullptr);
    ini_pair *first = s.create_pair("k");
    EXPECT_NE(s.create_pair("k"), first);
    EXPECT_EQ(s.find("k").get(), first);
    EXPECT_EQ(s["k"].get(), first);
    EXPECT_EQ(s.find("alpha"), nullptr);
    // Only this lookup ignores case, and the node it returns keeps the spelling it was created
    // with.
    ASSERT_NE(s.find_ignore_case("aLPHA"), nullptr);
    EXPECT_STREQ(s.find_ignore_case("aLPHA")->name(), "Alpha");
    EXPECT_TRUE(s.node_exists("Alpha"));
    EXPECT_FALSE(s.node_exists("alpha"));
}

TEST(ini, linestream_tokens) {
    // Leading blanks, the tab and the final "\r" yield no tokens. The header token runs through
    // its closing bracket, and the bracket then follows as a token of its own.
    ini_linestream stream("  [sec],\"q\"\tk=v\r");
    struct want {
        const char *text;
        bool quoted;
    };
    const want wants[] = {{"[sec]", false}, {"]", false}, {",", false}, {"q", true}, {"k", false}, {"=", false},
        {"v", false}};
    for (const auto &w : wants) {
        ASSERT_TRUE(stream.has_more());
        auto t = stream.next_token();
        EXPECT_EQ(t.text, w.text);
        EXPECT_EQ(t.quoted, w.quoted);
    }
    EXPECT_FALSE(stream.has_more());
    // At the end next_token() returns empty text while peek_string() returns no value, so peeking
    // tells the end from a quoted empty string.
    EXPECT_EQ(stream.next_token().text, "");
    EXPECT_FALSE(stream.peek_string().has_value());

    ini_linestream peek("a \"\"");
    // Peeking does not consume: the next call returns the same "a".
    EXPECT_EQ(peek.peek_string(), "a");
    EXPECT_EQ(peek.next_token().text, "a");
    EXPECT_EQ(peek.peek_string(), ""); // quoted empty text is a token
    EXPECT_TRUE(peek.next_token().quoted);
}
