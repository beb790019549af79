// The text form of repositories: one table of texts and what each gives,
// the three encodings read from files, and the fixture folder's files.
#include <services/centralrepo/ini.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

using namespace tavrin;
namespace fs = std::filesystem;

namespace {

// Given to each repository before parsing. The setting errors print it as 0xABC, and it is the
// owner expected when a text has no owner section, so changing it means changing the messages in
// the table.
constexpr u32 test_uid = 0xABC;

using variant = central_repo_entry_variant;

// One expected entry. Expected and parsed entries are compared index by index, so a row lists its
// settings in the order the repository holds them, which is the order of the text.
struct setting {
    u32 key;
    variant value;
    // The number after the value when there is one, else the default metadata that applies to the
    // key, else 0.
    u32 meta;
};

struct ini_case {
    const char *what;
    // Kept as 8-bit text and widened just before parsing, so a row can only hold ASCII.
    std::string text;
    // What the parser returns. A setting that is skipped with an error does not turn this false; a
    // bad header, version or metadata section does.
    bool accepted;
    // Compared for refused texts too: those rows list nothing, so a refusal must leave the
    // repository without entries.
    std::vector<setting> settings;
    // The one error line expected, exactly; empty for none.
    std::string message;
    // For what the entries don't show, such as version, owner, timestamp and metadata ranges. The
    // empty default lets a row leave it out.
    std::function<void(const central_repo &)> check = {};
};

// Puts the shortest accepted header before the lines, for rows that only test settings. No default
// metadata is declared, so settings without their own number are expected with 0.
std::string main_section(const std::string &lines) {
    return "cenrep\nversion 1\n[main]\n" + lines;
}

// Writes each 16-bit unit low byte first: U+4E2D becomes 2D 4E. It builds the bytes of a file and
// also the expected value of a 'string' setting, which is held as UTF-16 bytes, while 'string8'
// and 'binary' values are compared as single bytes.
std::string utf16le(const std::u16string &s) {
    std::string out;
    for (const char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// The name the parser is told the text came from. Errors about the text as a whole quote it;
// errors about one setting quote the repository's UID instead.
const std::string origin = "test.txt";

std::vector<ini_case> cases() {
    // For the integers row, where only '+5' is refused and keys 5 and 6 still follow. The others
    // show the limits: 0xFFFFFFFF wraps to -1, 4294967297 is 2^32 + 1 and keeps its low 32 bits,
    // 1, and -0x10 ends after its 0, so the 0x30 behind it is not taken as metadata and the
    // default 9 applies.
    const std::string invalid_int = "Setting 0x4 of repo 0xABC has an invalid int value, skipping it";
    return {
        {"comments, then the header in mixed case", "# a comment\n  # another\nCenRep\nVERSION 1\n[MAIN]\n1 int 2\n",
            true, {{1, variant::integer(2), 0}}, ""},
        {"a protected version 2", "cenrep\nversion 2 protected\n[main]\n", true, {}, "",
            [](const central_repo &r) {
                EXPECT_EQ(r.version, 2);
                EXPECT_EQ(r.is_protected, 1);
                // The text names no owner, so the repository's own UID stands in.
                EXPECT_EQ(r.owner_uid, test_uid);
            }},
        {"version 300 keeps its low 8 bits", "cenrep\nversion 300\n[main]\n", true, {}, "",
            [](const central_repo &r) { EXPECT_EQ(r.version, 44); EXPECT_EQ(r.is_protected, 0); }},
        {"no cenrep word", "version 1\n[main]\n1 int 1\n", false, {}, ""},
        {"no version", "cenrep\n[main]\n", false, {}, "Central repo INI test.txt declares no version"},
        {"an invalid version", "cenrep\nversion v1\n[main]\n", false, {},
            "Central repo INI test.txt declares an invalid version"},
        {"no main section", "cenrep\nversion 1\n1 int 1\n", false, {},
            "Central repo INI test.txt has no main section"},
        {"an owner and a timestamp", "cenrep\nversion 1\n[owner]\n# the owner\n0x1234\n[timestamp]\n12345\n[main]\n",
            true, {}, "",
            [](const central_repo &r) { EXPECT_EQ(r.owner_uid, 0x1234u); EXPECT_EQ(r.timestamp, 12345u); }},
        {"a timestamp that is not decimal", "cenrep\nversion 1\n[timestamp]\n123a\n[main]\n1 int 1\n", true,
            {{1, variant::integer(1), 0}}, "", [](const central_repo &r) { EXPECT_EQ(r.timestamp, 0u); }},
        {"an invalid owner is logged and parsing goes on", "cenrep\nversion 1\n[owner]\nnone\n[main]\n1 int 1\n",
            true, {{1, variant::integer(1), 0}}, "Central repo INI test.txt has an invalid owner UID"},
        {"platsec with content is skipped whole",
            "cenrep\nversion 1\n[platsec]\ncap_rd=AlwaysPass\n0x1 int 5\n[Main]\n2 int 3\n", true,
            {{2, variant::integer(3), 0}}, ""},
        {"default metadata by range and by mask",
            "cenrep\nversion 1\n[defaultmeta]\n0x5\n0x100 0x1FF 0x10\n0x1000 MASK = 0xF000 0x20\n[main]\n"
            "0x150 int 1\n0x1234 int 2\n0x7 int 3\n0x8 int 4 0x40\n",
            true,
            {{0x150, variant::integer(1), 0x10}, {0x1234, variant::integer(2), 0x20}, {7, variant::integer(3), 5},
                {8, variant::integer(4), 0x40}},
            "",
            [](const central_repo &r) {
                // The lone number 0x5 is the default for keys that no range takes, such as key 7.
                // Key 8 brings its own 0x40, which goes before it.
                EXPECT_EQ(r.default_meta, 5u);
                // The fields are low key, high key, mask and metadata; a range leaves the mask 0
                // and a mask leaves the high key 0. Key 0x150 lies within 0x100 to 0x1FF and gets
                // 0x10; 0x1234 & 0xF000 is 0x1000, so that key gets 0x20.
                EXPECT_EQ(r.meta_ranges, (std::vector<central_repo_default_meta>{{0x100, 0x1FF, 0, 0x10},
                                             {0x1000, 0, 0xF000, 0x20}}));
            }},
        {"a range with another word than mask", "cenrep\nversion 1\n[defaultmeta]\n0\n0x1000 other 0x20\n[main]\n",
            false, {}, "Missing 'mask' keyword in metadata section of test.txt"},
        {"mask without =", "cenrep\nversion 1\n[defaultmeta]\n0\n0x1000 mask 0xF000 0x20\n[main]\n", false, {},
            "Missing '=' after 'mask' in metadata section of test.txt"},
        {"mask without a number", "cenrep\nversion 1\n[defaultmeta]\n0\n0x1000 mask = x 0x20\n[main]\n", false, {},
            "Invalid metadata mask in test.txt"},
        {"an end key that is no number", "cenrep\nversion 1\n[defaultmeta]\n0\n0x1000 0xZ 0x20\n[main]\n", false,
            {}, "Invalid end of metadata range in test.txt"},
        {"a range without its metadata", "cenrep\nversion 1\n[defaultmeta]\n0\n0x100 0x1FF\n[main]\n", false, {},
            "Metadata range without a default value in test.txt"},
        {"integers", "cenrep\nversion 1\n[defaultmeta]\n0x9\n[main]\n1 int -5\n2 int 0xFFFFFFFF\n3 int -0x10 0x30\n"
                     "4 int +5\n5 int 7 0x30 and more words\n6 INT 4294967297\n",
            true,
            {{1, variant::integer(-5), 9}, {2, variant::integer(-1), 9}, {3, variant::integer(0), 9},
                {5, variant::integer(7), 0x30}, {6, variant::integer(1), 9}},
            invalid_int},
        {"strings", main_section("1 string 'a b\\tc'\n2 string\n3 string8 \"q\\\"\\n\\z\"\n4 string ''\n"), true,
            {{1, variant::string(utf16le(u"a b\tc")), 0}, {2, variant::string(""), 0},
                {3, variant::string("q\"\nz"), 0}, {4, variant::string(""), 0}},
            ""},
        {"a quoted string across lines", main_section("1 string8 'two\nlines' 0x7\n2 int 1\n"), true,
            {{1, variant::string("two\nlines"), 7}, {2, variant::integer(1), 0}}, ""},
        {"a quoted string that never ends", main_section("1 int 1\n2 string 'open\n"), true,
            {{1, variant::integer(1), 0}}, "Setting 0x2 of repo 0xABC has an invalid string value, skipping it"},
        {"binary values", main_section("1 binary -\n2 binary 0a0B\n3 binary abc\n"), true,
            {{1, variant::string(""), 0}, {2, variant::string("\x0a\x0b"), 0}},
            "Setting 0x3 of repo 0xABC has an invalid binary value, skipping it"},
        {"a binary pair beyond f", main_section("4 binary 0g\n"), true, {},
            "Setting 0x4 of repo 0xABC has an invalid binary value, skipping it"},
        {"reals", main_section("1 real 1.5e3\n2 real -0.25 0x2\n3 real x1\n"), true,
            {{1, variant::real(1500.0), 0}, {2, variant::real(-0.25), 2}},
            "Setting 0x3 of repo 0xABC has an invalid real value, skipping it"},
        {"the first of two equal keys wins", main_section("1 int 1 0x1\n1 string 'x' 0x2\n"), true,
            {{1, variant::integer(1), 1}}, ""},
        {"a section header ends the settings", main_section("1 int 1\n  [other]\n2 int 2\n"), true,
            {{1, variant::integer(1), 0}}, ""},
        {"an unknown type", main_section("1 Float 2\n2 int 2\n"), true, {{2, variant::integer(2), 0}},
            "Setting 0x1 of repo 0xABC has unknown type float, skipping it"},
        {"an invalid key", main_section("key int 1\n\n# note\n2 int 2\n"), true, {{2, variant::integer(2), 0}},
            "Setting of repo 0xABC has an invalid key, skipping it"},
    };
}

TEST(central_repo_ini, edge_cases) {
    for (const auto &c : cases()) {
        SCOPED_TRACE(c.what);
        // A new capture for each row, made before the parse, so that one row's errors can't count
        // for the next.
        test::log_capture log;
        central_repo repo;
        // Must come before the parse, which uses the UID in its messages and as the default owner.
        repo.uid = test_uid;
        // Copies byte by byte without decoding. That is right for ASCII only: where char is
        // signed, a byte above 0x7F would turn into 0xFFxx.
        std::u16string text(c.text.begin(), c.text.end());
        EXPECT_EQ(parse_centrep_ini_text(text, origin, repo), c.accepted);
        // Ends the whole test on a mismatch, since the loop below indexes both lists by the same
        // count.
        ASSERT_EQ(repo.entries.size(), c.settings.size());
        for (std::size_t i = 0; i < c.settings.size(); i++) {
            EXPECT_EQ(repo.entries[i].key, c.settings[i].key) << i;
            EXPECT_EQ(repo.entries[i].data, c.settings[i].value) << i;
            EXPECT_EQ(repo.entries[i].metadata, c.settings[i].meta) << i;
        }
        const auto errors = log.messages("error");
        if (c.message.empty()) {
            // Also holds for a text refused in silence: one without the cenrep word returns false
            // and logs no error.
            EXPECT_TRUE(errors.empty()) << log.text();
        } else {
            // Comparing the whole list demands exactly one error, so a second, unexpected one
            // fails the row as well.
            EXPECT_EQ(errors, std::vector<std::string>{c.message});
            EXPECT_TRUE(log.has("error", c.message, "Service.CenRep")) << log.text();
        }
        // Calling an empty std::function throws, so rows without a check are passed over.
        if (c.check) {
            c.check(repo);
        }
    }
}

// A German locale, whose decimal point is ','; made in a folder of the
// test's own when the host has none. Empty when none can be had.
std::string german_numbers(const fs::path &folder) {
    // A successful setlocale has already switched the process to that locale, so the caller only
    // needs to see that the name is not empty.
    for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_NUMERIC, name)) {
            return name;
        }
    }
    if (std::system("command -v localedef > /dev/null 2>&1") != 0) {
        return {};
    }
    fs::create_directories(folder);
    // The last part of the path is the locale's name, which setlocale looks up below LOCPATH.
    const std::string made = (folder / "de_DE.UTF-8").string();
    const std::string command = "localedef -i de_DE -f UTF-8 '" + made + "' > /dev/null 2>&1";
    // A nonzero exit alone is not taken as failure: if the output is there, it is tried.
    if (std::system(command.c_str()) != 0 && !fs::exists(made)) {
        return {};
    }
    // Set before the setlocale below, which searches this folder. It names the parent folder, not
    // the locale's own.
    setenv("LOCPATH", folder.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") ? "de_DE.UTF-8" : "";
}

// Puts the C locale and the locale path back, and removes the made locale.
struct numbers_restored {
    // Removed with all it holds, so it must be a folder that belongs to the test alone.
    fs::path folder;
    ~numbers_restored() {
        std::setlocale(LC_NUMERIC, "C");
        unsetenv("LOCPATH");
        std::error_code ec;
        // The error code keeps the destructor from throwing, and a folder that was never made, as
        // when the host has the locale, is no error.
        fs::remove_all(folder, ec);
    }
};

TEST(central_repo_ini, reals_read_the_same_in_a_german_locale) {
    // Made before the locale is touched, so the skip and every failed assertion below also restore
    // it. The process id keeps test processes running side by side out of each other's folder.
    const numbers_restored restore{fs::temp_directory_path() / ("tavrin_locale_" + std::to_string(::getpid()))};
    if (german_numbers(restore.folder).empty()) {
        GTEST_SKIP() << "no de_DE locale is installed and localedef cannot make one";
    }
    // Proves that the comma is in force; under a '.' locale the checks below would pass without
    // testing anything.
    ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
    central_repo repo;
    repo.uid = test_uid;
    const bool parsed = parse_centrep_ini_text(u"cenrep\nversion 1\n[main]\n1 real 1.5\n2 real -0.25e1\n3 real 2,5\n",
        origin, repo);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(repo.entries.size(), 3u);
    EXPECT_EQ(repo.entries[0].data, variant::real(1.5));
    EXPECT_EQ(repo.entries[1].data, variant::real(-2.5));
    // The comma is no point: the number ends before it.
    EXPECT_EQ(repo.entries[2].data, variant::real(2.0));
}

TEST(central_repo_ini, the_parser_adds_to_what_the_repository_holds) {
    central_repo repo;
    repo.uid = test_uid;
    // Differs from the text's key 1 in value, 9 against 2, so the last check can tell which one
    // stayed.
    repo.add_new_entry(1, variant::integer(9), 3);
    // A refused text first: the entry already held has to survive it.
    EXPECT_FALSE(parse_centrep_ini_text(u"cenrep\nversion 1\n[defaultmeta]\n0\n1 x\n", origin, repo));
    // Key 1 is taken, so its line is dropped without failing the parse; key 2 is new and is added,
    // which makes two entries.
    EXPECT_TRUE(parse_centrep_ini_text(u"cenrep\nversion 1\n[main]\n1 int 2\n2 int 3\n", origin, repo));
    ASSERT_EQ(repo.entries.size(), 2u);
    EXPECT_EQ(repo.entries[0].data.int_value, 9);
}

TEST(central_repo_ini, files_in_each_encoding) {
    test::data_dir dir;
    // Both UTF-16 files use CR LF line ends and the 8-bit file plain LF, so each kind of line end
    // is read too.
    const std::u16string body = u"cenrep\r\nversion 1\r\n[main]\r\n1 string '\u00e9\u4e2d'\r\n2 string8 '\u00e9'\r\n";
    // The bytes FF FE mark little-endian text and FE FF big-endian; the 8-bit file has no mark.
    std::string le = "\xFF\xFE" + utf16le(body);
    std::string be = "\xFE\xFF";
    // High byte first, the reverse of utf16le: U+00E9 becomes 00 E9.
    for (const char16_t c : body) {
        be.push_back(static_cast<char>(c >> 8));
        be.push_back(static_cast<char>(c & 0xFF));
    }
    // 8-bit text: each byte is the character of its value.
    const std::string narrow = "cenrep\nversion 1\n[main]\n1 string '\xE9'\n2 string8 '\xE9'\n";
    const struct {
        const char *name;
        std::string bytes;
        // The expected bytes of setting 1, little-endian whatever the file's byte order. The 8-bit
        // row gives its length, 2, because a plain literal would end at the zero byte.
        std::string first;
    } rows[] = {
        {"le.txt", le, utf16le(u"\u00e9\u4e2d")},
        {"be.txt", be, utf16le(u"\u00e9\u4e2d")},
        {"narrow.txt", narrow, std::string("\xE9\x00", 2)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        test::write_text(dir.file(row.name), row.bytes);
        central_repo repo;
        repo.uid = test_uid;
        ASSERT_TRUE(parse_new_centrep_ini(host_path(dir.file(row.name)), repo));
        ASSERT_EQ(repo.entries.size(), 2u);
        EXPECT_EQ(repo.entries[0].data.str_value, row.first);
        // A 'string8' value is held as UTF-8, so U+00E9 becomes C3 A9 from all three encodings.
        EXPECT_EQ(repo.entries[1].data.str_value, "\xC3\xA9");
    }
    central_repo repo;
    // A file that can't be opened is reported by the result, not by an exception.
    EXPECT_FALSE(parse_new_centrep_ini(host_path(dir.file("missing.txt")), repo));
}

TEST(central_repo_ini, every_fixture_is_read) {
    const fs::path folder = fs::path(TAVRIN_FIXTURES_DIR) / "cenrep-txt";
    std::error_code ec;
    // With the error code, a folder that can't be examined reads as absent and skips the test
    // instead of throwing.
    if (!fs::is_directory(folder, ec)) {
        GTEST_SKIP() << "fixture folder " << folder << " is absent";
    }
    std::size_t files = 0;
    std::size_t settings = 0;
    // The order of a directory listing is not specified, so the checks use each file's name and
    // the totals only.
    for (const auto &e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        files++;
        test::log_capture log;
        central_repo repo;
        repo.uid = test_uid;
        const bool accepted = parse_new_centrep_ini(host_path(e.path().string()), repo);
        // A test repository of its source that is broken on purpose: it has
        // no main section.
        if (name == "persistentdata__00000003.txt") {
            EXPECT_FALSE(accepted);
            EXPECT_TRUE(log.contains("has no main section"));
            // Leaves out the checks for accepted files; the file itself has already been counted.
            continue;
        }
        EXPECT_TRUE(accepted) << log.text();
        EXPECT_EQ(repo.version, 1);
        settings += repo.entries.size();
    }
    // An existing but empty folder would run no check in the loop, and the test would pass without
    // reading anything.
    EXPECT_GT(files, 0u);
    // One file comments its only setting out; the others hold some.
    EXPECT_GT(settings, files);
}

} // namespace
