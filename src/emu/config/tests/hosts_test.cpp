/*
 * Tests how host names are normalised and validated, how a text is split into host and port, and
 * how a state record picks an override for a name. The table of target texts is shared: one test
 * parses each text, another feeds the same texts and the parsed hosts to Python's address parser
 * to compare verdicts. That comparison is skipped when Python cannot be run.
 */
#include <config/config.h>
#include <config/hosts.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using config::host_target;

namespace {

// Port 0 means that the text carried no port and clears the third field. No expected value needs a
// real port 0, since a target that spells one out is refused.
std::optional<host_target> target(const char *host, u16 port = 0) {
    return host_target{host, port, port != 0};
}

struct target_case {
    std::string text;
    std::optional<host_target> expected;
};

const std::vector<target_case> &target_cases() {
    // Brackets need a port after them, so "[::1]" alone is refused while "::1" is accepted. Text
    // made of digits and dots must be a complete IPv4 address: "1.2.3" does not pass as a name.
    // Ports run from 1 to 65535 and may have a leading zero, so "080" is 80. The entry with an
    // embedded NUL passes its length of 3, because a plain literal would end at the NUL.
    static const std::vector<target_case> cases = {
        {"10.0.0.1:8080", target("10.0.0.1", 8080)},
        {"[::1]:443", target("::1", 443)},
        {"[::1]", std::nullopt},
        {"::1", target("::1")},
        {"fe80::1:80", target("fe80::1:80")}, // a bare IPv6 literal never carries a port
        {"[example.com]:80", target("example.com", 80)},
        {"[1.2.3.4]:80", target("1.2.3.4", 80)},
        {"a.example:0", std::nullopt},
        {"a.example:65536", std::nullopt},
        {"a.example:123456", std::nullopt},
        {"a.example:", std::nullopt},
        {"[::1]:", std::nullopt},
        {"a.example:8a", std::nullopt},
        {"a.example:080", target("a.example", 80)},
        {"a.example:65535", target("a.example", 65535)},
        {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.2.3.4", target("1.2.3.4")},
        {"1.2.3.4:5", target("1.2.3.4", 5)},
        {"  Mixed.Case.Example.  ", target("mixed.case.example")},
        {"\tHost.Example:81\r\n", target("host.example", 81)},
        {"[]:80", std::nullopt},
        {"[::1]x", std::nullopt},
        {"[::1", std::nullopt},
        {"[fe80::1%eth0]:80", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"a b", std::nullopt},
        {"a.example:80:90", std::nullopt},
        {"example.com..", std::nullopt},
        {std::string("a\0b", 3), std::nullopt},
        {":80", std::nullopt},
    };
    return cases;
}

} // namespace

TEST(host_names, normalising_trims_one_dot_and_lowers_ascii) {
    // One trailing dot goes, not all of them: "a.." becomes "a.". Bytes outside ASCII stay as they
    // are. The last pair splits its literals because "\x84B" would be read as one longer
    // hexadecimal escape.
    const std::pair<std::string, std::string> cases[] = {
        {"\t Example.COM.\r\n", "example.com"},
        {"a..", "a."},
        {"\v a", "\v a"}, // vertical tab is not trimmed
        {" \t\r\n", ""},
        {"", ""},
        {"\xC3\x84" "B", "\xC3\x84" "b"},
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(config::normalize_host_name(text), expected) << text;
    }
}

TEST(host_names, names_and_patterns_are_checked_by_length_and_alphabet) {
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253, the longest
    // name accepted.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    // Adding "c" to the long name makes its last label 62, still within the label limit, so that
    // case fails on total length alone. A trailing dot is refused here, so a name must be
    // normalised before it is checked.
    const std::pair<std::string, bool> names[] = {
        {name253, true},
        {name253 + "c", false},
        {label63 + ".example", true},
        {label63 + "a.example", false},
        {"my_host-1.example", true},
        {"a..b", false},
        {".a", false},
        {"a.", false},
        {"a b", false},
        {"", false},
        {"a.*.com", false},
    };
    for (const auto &[name, valid] : names) {
        EXPECT_EQ(config::valid_host_name(name), valid) << name;
    }

    // The star has to be the whole first label, with a valid name after its dot. It cannot stand
    // inside a label, further along, or twice.
    const std::pair<std::string, bool> patterns[] = {
        {"*.example.com", true},
        {"example.com", true},
        {"*example.com", false},
        {"*.", false},
        {"*", false},
        {"a.*.com", false},
        {"*.*.com", false},
    };
    for (const auto &[pattern, valid] : patterns) {
        EXPECT_EQ(config::valid_host_pattern(pattern), valid) << pattern;
    }
}

TEST(host_names, targets_split_host_and_port) {
    for (const auto &c : target_cases()) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(config::parse_host_target(c.text), c.expected);
        // The validity check and the parser have to agree on each text, or a target could be
        // accepted when set and refused when used.
        EXPECT_EQ(config::valid_host_target(c.text), c.expected.has_value());
    }
}

TEST(host_names, overrides_take_the_exact_entry_then_the_longest_pattern) {
    struct lookup {
        const char *name;
        std::optional<host_target> expected;
    };
    struct override_case {
        // A sorted map, which decides the tie between equally long patterns: 'A' sorts before 'a',
        // so "*.A.example" is met first and its address stays.
        std::map<std::string, std::string> hosts;
        std::vector<lookup> lookups;
    };
    // In the second case x.b.example.com fits both patterns and takes the longer, 192.0.2.2. The
    // name b.example.com fits only the shorter one, since a star needs at least one label in its
    // place. A star can also cover several labels, as in a.b.c.example.com, but xexample.com lacks
    // the dot before the suffix.
    const override_case cases[] = {
        {{{"Example.COM.", "10.0.0.1:8080"}},
            {{"example.com", target("10.0.0.1", 8080)}, {" EXAMPLE.com. ", target("10.0.0.1", 8080)},
                {"www.example.com", std::nullopt}}},
        {{{"*.example.com", "192.0.2.1"}, {"*.b.example.com", "192.0.2.2"}},
            {{"x.b.example.com", target("192.0.2.2")}, {"b.example.com", target("192.0.2.1")},
                {"a.b.c.example.com", target("192.0.2.1")}, {"example.com", std::nullopt},
                {"xexample.com", std::nullopt}}},
        // An exact entry wins even when its value is refused.
        {{{"a.example.com", "not valid"}, {"*.example.com", "192.0.2.1"}},
            {{"a.example.com", std::nullopt}, {"c.example.com", target("192.0.2.1")}}},
        // Equally long patterns: the first in key order stays.
        {{{"*.A.example", "192.0.2.1"}, {"*.a.example", "192.0.2.2"}}, {{"x.a.example", target("192.0.2.1")}}},
        // A refused pattern value gives nothing; a shorter one is not tried instead.
        {{{"*.example", "192.0.2.1"}, {"*.b.example", "[::1]"}}, {{"x.b.example", std::nullopt}}},
        {{}, {{"example.com", std::nullopt}}},
    };
    for (const auto &c : cases) {
        config::state record;
        // Keys go in exactly as written, capitals and trailing dot included, so matching
        // "example.com" to "Example.COM." relies on host_override normalising both sides.
        record.hosts = c.hosts;
        for (const auto &l : c.lookups) {
            SCOPED_TRACE(l.name);
            EXPECT_EQ(record.host_override(l.name), l.expected);
        }
    }
}

// The host's address parser, as the targets use it, against Python's.
TEST(host_names, numeric_addresses_agree_with_python_ipaddress) {
    std::vector<std::string> texts = {"1.2.3.4", "1.2.3", "256.1.1.1", "01.2.3.4", "1.2.3.4.5", "0.0.0.0",
        "255.255.255.255", " 1.2.3.4", "1.2.3.4 ", "0x7f.0.0.1", "127.1", "::", "::1", "fe80::1", "::ffff:1.2.3.4",
        "1::2::3", "::1.2.3", "2001:db8::", "2001:db8:0:0:0:0:0:1", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8:9",
        "[::1]", "example.com", "fe80::1%eth0", "12345::", "::fffff"};
    for (const auto &c : target_cases()) {
        // The list holds one text per line. A newline inside a text would shift each later verdict
        // by one, and a NUL is checked at the end instead.
        if (c.text.find('\n') == std::string::npos && c.text.find('\0') == std::string::npos) {
            texts.push_back(c.text);
        }
        if (c.expected) {
            // Adds the host that parsing produced, without brackets, port or padding, since this
            // is the form an address takes after the split.
            texts.push_back(c.expected->host);
        }
    }

    const test::data_dir dir;
    std::string list;
    for (const auto &text : texts) {
        list += text + "\n";
    }
    test::write_text(dir.file("literals.txt"), list);
    const auto output = test::run_python(TAVRIN_TEST_DATA_DIR "/ip_literal.py", {dir.file("literals.txt")});
    if (!output) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream verdicts(*output);
    std::size_t checked = 0;
    for (const auto &text : texts) {
        std::string verdict;
        // Stops the test at the first missing line; the texts after it would have no verdict to
        // compare with.
        ASSERT_TRUE(std::getline(verdicts, verdict)) << "python gave too few lines";
        EXPECT_EQ(config::numeric_host_address(text), verdict == "1") << "'" << text << "'";
        checked++;
    }
    EXPECT_EQ(checked, texts.size());
    // Eight bytes: the seven characters of a valid address and a NUL. Accepting it would mean that
    // the parser stopped at the NUL and ignored the true length.
    EXPECT_FALSE(config::numeric_host_address(std::string("1.2.3.4\0", 8)));
}
