// The time zone server against Debian's tzdata: transitions and conversions
// compared with zdump and date, a generated zone database, and the session's
// requests through the fake client.
#include "applist_world.h"
#include "framework_world.h"

#include <support/config_test_support.h>

#include <services/timezone/timezone.h>

#include <common/byte_reader.h>
#include <common/path.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

namespace tz = epoc::tz;

// Sets TZ for the scope; the host-time functions pick it up on each call.
class scoped_tz {
    std::string old;
    // Tells an unset TZ from an empty one. Both leave old empty, yet the C library treats them
    // differently, so the destructor must know which to bring back.
    bool had;

public:
    explicit scoped_tz(const std::string &zone) {
        const char *value = std::getenv("TZ");
        had = value != nullptr;
        // The value is copied before setenv runs, because setenv may invalidate the pointer that
        // getenv returned.
        old = value ? value : "";
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    // Puts back what the constructor found, so scopes can nest: an inner zone ends and the outer
    // one applies again.
    ~scoped_tz() {
        if (had) {
            setenv("TZ", old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
};

// Runs a shell command and returns its standard output. A pipe that cannot be opened gives an
// empty string, and the command's exit status is dropped, so callers have to check that the output
// has the size they expect.
std::string run(const std::string &command) {
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return out;
    }
    std::array<char, 4096> buf;
    std::size_t got;
    while ((got = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) {
        out.append(buf.data(), got);
    }
    pclose(pipe);
    return out;
}

// One zone file stands for the whole tzdata package here; the other zones used by the tests are
// not looked for.
bool have_tools() {
    return std::system("command -v zdump >/dev/null 2>&1") == 0 &&
           std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin");
}

// A macro rather than a function, because GTEST_SKIP returns from the function it stands in, which
// has to be the test body.
#define REQUIRE_TZDATA()                                                                   \
    if (!have_tools()) {                                                                   \
        GTEST_SKIP() << "zdump or tzdata is absent (apt-get install tzdata libc-bin)";    \
    }

struct zdump_transition {
    // Unix seconds of the first second under the new offset. The offsets below are in seconds east
    // of UTC, such as 3600 and 7200 for Berlin's change in spring.
    s64 at;
    s32 before;
    s32 after;
};

// "Zone  Sun Mar 26 01:00:00 2017 UT = ... gmtoff=7200": pairs of lines, the
// second second of each pair is the transition.
std::vector<zdump_transition> zdump_transitions(const std::string &zone, int from, int to) {
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The cut falls at the start of the year `to`, so 2017 and 2022 give the changes of 2017
    // through 2021.
    std::istringstream lines(run("zdump -v -c " + std::to_string(from) + "," + std::to_string(to) + " " + zone));
    std::vector<std::pair<s64, s32>> samples;
    std::string line;
    while (std::getline(lines, line)) {
        // Lines without a UT date carry no sample, and letting one through would shift the pairing
        // below.
        if (line.find(" UT = ") == std::string::npos) {
            continue;
        }
        std::istringstream fields(line);
        std::string name, weekday, month, clock;
        int day = 0, year = 0;
        fields >> name >> weekday >> month >> day >> clock >> year;
        std::tm when{};
        for (int m = 0; m < 12; m++) {
            if (month == months[m]) {
                // std::tm counts months from 0, so the position in the table is the value needed.
                when.tm_mon = m;
            }
        }
        when.tm_mday = day;
        when.tm_year = year - 1900;
        std::sscanf(clock.c_str(), "%d:%d:%d", &when.tm_hour, &when.tm_min, &when.tm_sec);
        const auto at = line.find("gmtoff=");
        // timegm reads the fields as UTC whatever TZ is set to. The 7 skips the text "gmtoff=",
        // and stoi stops at the end of the number.
        samples.emplace_back(timegm(&when), std::stoi(line.substr(at + 7)));
    }
    std::vector<zdump_transition> out;
    // Samples come in twos: 00:59:59 with 3600 and 01:00:00 with 7200 become one transition at
    // 01:00:00 from 3600 to 7200. The bound leaves out an unpaired last sample.
    for (std::size_t i = 0; i + 1 < samples.size(); i += 2) {
        // Fails when the two samples are not neighbouring seconds, which means the lines no longer
        // pair up.
        EXPECT_EQ(samples[i].first + 1, samples[i + 1].first) << zone;
        out.push_back({samples[i + 1].first, samples[i].second, samples[i + 1].second});
    }
    return out;
}

// The fields of one encoded change that the tests compare. Offsets are in minutes, month and day
// count from 0, and minute is the minute of the UTC day.
struct rules_record {
    s64 year_start, year_end;
    s16 before, after;
    s32 month;
    u8 day;
    u16 minute;
};

// Decodes the little-endian bytes of make_rules. The header has the start year at 0, the end year
// at 2, the first offset in minutes at 4 and the record count at 6; fixed-size records follow.
std::vector<rules_record> parse_records(const std::vector<u8> &rules) {
    std::vector<rules_record> out;
    const u16 count = common::load_le<u16>(rules, 6);
    // The size must match the count exactly, so neither a cut record nor trailing bytes pass.
    EXPECT_EQ(rules.size(), tz::rules_header_size + count * tz::rules_record_size);
    for (u64 i = 0; i < count; i++) {
        const u64 at = tz::rules_header_size + i * tz::rules_record_size;
        out.push_back({common::load_le<s64>(rules, at), common::load_le<s64>(rules, at + 12),
            common::load_le<s16>(rules, at + 24), common::load_le<s16>(rules, at + 26),
            common::load_le<s32>(rules, at + 28),
            rules[at + 36], common::load_le<u16>(rules, at + 42)});
        // These places between the fields must hold 0, which also catches a layout shifted by a
        // few bytes.
        EXPECT_EQ(common::load_le<s32>(rules, at + 8), 0);
        EXPECT_EQ(common::load_le<s32>(rules, at + 32), 0);
        EXPECT_EQ(rules[at + 37], 0);
    }
    return out;
}

// Uses gmtime_r, so TZ has no effect. Passing local seconds therefore prints the wall clock they
// stand for. An output over 63 characters would not fit the buffer; the formats used here give 19
// at most.
std::string format_utc(s64 seconds, const char *format) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&t, &parts);
    char text[64];
    std::strftime(text, sizeof(text), format, &parts);
    return text;
}

// One `date -f` run over many inputs; one output line per input line.
std::vector<std::string> date_lines(const std::string &zone, const std::vector<std::string> &inputs,
    const std::string &format) {
    // Each call writes the same file anew, so calls must follow one another and not overlap.
    const std::string path = ::testing::TempDir() + "tz_date_input.txt";
    {
        // The inner scope closes the stream, so the lines are on disk before date reads them.
        std::ofstream file(path);
        for (const auto &input : inputs) {
            file << input << "\n";
        }
    }
    // TZ is set for the child process only. It governs both how date reads an input without a zone
    // and how it prints the result.
    std::istringstream out(run("TZ=" + zone + " date -f " + path + " '" + format + "'"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(out, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Berlin lies north of the equator and the other two south, so the order of the changes within a
// year differs. Lord Howe shifts by 30 minutes, which would expose offsets rounded to whole hours.
const char *const zones[] = {"Europe/Berlin", "America/Sao_Paulo", "Australia/Lord_Howe"};

TEST(timezone_rules_test, transitions_of_2017_to_2021_match_zdump_in_three_zones) {
    REQUIRE_TZDATA();
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        const auto expected = zdump_transitions(zone, 2017, 2022);
        ASSERT_FALSE(expected.empty());
        scoped_tz in_zone(zone);
        // The end year is inclusive here, while zdump's was the year after the last.
        const std::vector<u8> rules = tz::make_rules(2017, 2021);
        EXPECT_EQ(common::load_le<s16>(rules, 0), 2017);
        EXPECT_EQ(common::load_le<s16>(rules, 2), 2021);
        // Each of the three is mid-period on 1 January, in the first change's "before" state.
        EXPECT_EQ(common::load_le<s16>(rules, 4), expected.front().before / 60);
        const auto records = parse_records(rules);
        // The loop indexes both lists with one counter, so a difference in length has to stop the
        // test.
        ASSERT_EQ(records.size(), expected.size());
        for (std::size_t i = 0; i < records.size(); i++) {
            const rules_record &r = records[i];
            const s64 at = expected[i].at;
            SCOPED_TRACE(format_utc(at, "%F %T"));
            // The year is taken in UTC, as the record's year bounds are.
            const int year = std::stoi(format_utc(at, "%Y"));
            EXPECT_EQ(r.year_start, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(year)));
            EXPECT_EQ(r.year_end, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(year + 1) - 1));
            std::tm last{};
            last.tm_year = year - 1900;
            last.tm_mon = 11;
            last.tm_mday = 31;
            last.tm_hour = 23;
            last.tm_min = 59;
            last.tm_sec = 59;
            // Builds 31 December 23:59:59 by a second route, so the check does not rest on
            // unix_seconds_of_year_start alone.
            EXPECT_EQ(r.year_end, tz::unix_seconds_to_symbian_time(timegm(&last)));
            EXPECT_EQ(r.before, expected[i].before / 60);
            EXPECT_EQ(r.after, expected[i].after / 60);
            EXPECT_EQ(r.month + 1, std::stoi(format_utc(at, "%m")));
            EXPECT_EQ(r.day + 1, std::stoi(format_utc(at, "%d")));
            // A change at 01:00 UTC gives 3600 / 60 = 60. Berlin's on 26 March 2017 is thus month
            // 2, day 25, minute 60.
            EXPECT_EQ(r.minute, (at % 86400) / 60);
            // The record has no field for seconds, so a change has to fall on a full minute to be
            // represented.
            EXPECT_EQ(at % 60, 0);
        }
    }
}

// UTC to local one second either side of each change, and a day either side;
// local to UTC for those local times that occur once.
TEST(timezone_rules_test, conversions_agree_with_date_around_each_transition) {
    REQUIRE_TZDATA();
    for (const char *zone : zones) {
        SCOPED_TRACE(zone);
        const auto changes = zdump_transitions(zone, 2017, 2022);
        ASSERT_FALSE(changes.empty());
        std::vector<s64> instants;
        for (const auto &c : changes) {
            // -1 and 0 are the last second under the old offset and the first under the new one.
            for (const s64 delta : {-86400, -1, 0, 86400}) {
                instants.push_back(c.at + delta);
            }
        }
        std::vector<std::string> utc_inputs;
        for (const s64 s : instants) {
            // The @ makes date read the number as Unix seconds instead of a calendar date.
            utc_inputs.push_back("@" + std::to_string(s));
        }
        const auto local_text = date_lines(zone, utc_inputs, "+%Y-%m-%d %H:%M:%S %z");
        // Results are matched to inputs by position, so a line that date rejected must end the
        // test here.
        ASSERT_EQ(local_text.size(), instants.size());

        scoped_tz in_zone(zone);
        std::vector<std::string> unique_locals;
        std::vector<s64> unique_utc;
        for (std::size_t i = 0; i < instants.size(); i++) {
            // Direction 0 turns UTC into local time. The result is wall-clock time on the same
            // scale, not a true instant.
            const s64 local =
                tz::symbian_time_to_unix_seconds(tz::convert_time(tz::unix_seconds_to_symbian_time(instants[i]), 0));
            const std::string text = format_utc(local, "%Y-%m-%d %H:%M:%S");
            // The first 19 characters are the date and time; the offset printed after them is cut
            // off.
            EXPECT_EQ(text, local_text[i].substr(0, 19)) << "UTC " << instants[i];
            // Fall-back changes repeat [at + after, at + before) of local time.
            bool repeated = false;
            for (const auto &c : changes) {
                // Berlin falls back at 01:00 UTC from 7200 to 3600, so local times from 02:00 up
                // to 03:00 occur twice. The instants at -1 (02:59:59) and 0 (02:00:00) are both
                // left out, and those a day away stay.
                repeated |= c.after < c.before && local >= c.at + c.after && local < c.at + c.before;
            }
            if (!repeated) {
                unique_locals.push_back(text);
                unique_utc.push_back(instants[i]);
            }
        }
        ASSERT_FALSE(unique_locals.empty());
        // Now date reads the local texts in the zone and prints Unix seconds, an independent
        // answer for the way back.
        const auto utc_text = date_lines(zone, unique_locals, "+%s");
        ASSERT_EQ(utc_text.size(), unique_locals.size());
        for (std::size_t i = 0; i < unique_locals.size(); i++) {
            SCOPED_TRACE(unique_locals[i]);
            EXPECT_EQ(std::stoll(utc_text[i]), unique_utc[i]);
            // Directions 1 and 2 must both lead from local time to UTC.
            for (const int direction : {1, 2}) {
                const s64 local = tz::symbian_time_to_unix_seconds(tz::convert_time(
                    tz::unix_seconds_to_symbian_time(unique_utc[i]), 0));
                // Sub-second parts are dropped on the way.
                const s64 utc = tz::convert_time(tz::unix_seconds_to_symbian_time(local) + 999'999, direction);
                EXPECT_EQ(utc, tz::unix_seconds_to_symbian_time(unique_utc[i]));
            }
        }
    }
}

TEST(timezone_rules_test, years_outside_the_scan_give_no_changes_and_the_scan_stops_at_2100) {
    REQUIRE_TZDATA();
    scoped_tz in_zone("Europe/Berlin");
    const std::vector<u8> early = tz::make_rules(1800, 1850);
    // Only the header comes back when no change is found, yet it still carries the years asked for
    // and the offset.
    ASSERT_EQ(early.size(), tz::rules_header_size);
    EXPECT_EQ(common::load_le<s16>(early, 0), 1800);
    EXPECT_EQ(common::load_le<s16>(early, 2), 1850);
    // Local mean time of Berlin before standard time: +0:53:28.
    EXPECT_EQ(common::load_le<s16>(early, 4), 53);
    EXPECT_EQ(common::load_le<u16>(early, 6), 0);

    const auto late = tz::make_rules(2090, 2200);
    // The header keeps the requested end year even though the scan stops earlier.
    EXPECT_EQ(common::load_le<s16>(late, 2), 2200);
    const auto records = parse_records(late);
    // Two changes a year from 2090 to 2100, none after.
    ASSERT_EQ(records.size(), 22u);
    EXPECT_EQ(records.back().year_start, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(2100)));

    // An end before the start is raised to it; years clamp to 9998.
    const auto single = tz::make_rules(2020, 1990);
    // The raised range is 2020 to 2020, whose two changes are counted next.
    EXPECT_EQ(common::load_le<s16>(single, 2), 2020);
    EXPECT_EQ(parse_records(single).size(), 2u);
    const auto far = tz::make_rules(12000, 12000);
    EXPECT_EQ(common::load_le<s16>(far, 0), 9998);
    EXPECT_EQ(far.size(), tz::rules_header_size);

    // This hides the Berlin setting for the rest of the test; UTC has no changes, so even the
    // widest scan gives a bare header.
    scoped_tz utc("UTC");
    EXPECT_EQ(tz::make_rules(1900, 2100).size(), tz::rules_header_size);
}

TEST(timezone_rules_test, calendar_helpers_round_toward_minus_infinity) {
    EXPECT_EQ(tz::unix_seconds_of_year_start(1970), 0);
    // 30 years with 7 leap days are 10957 days, times 86400.
    EXPECT_EQ(tz::unix_seconds_of_year_start(2000), 946'684'800);
    // One second before 1970 must belong to 1969; a division that rounds toward zero would give
    // 1970.
    EXPECT_EQ(tz::utc_year_of(-1), 1969);
    EXPECT_EQ(tz::utc_year_of(946'684'799), 1999);
    EXPECT_EQ(tz::utc_year_of(-62'167'219'200), 0);
    // The same rule at year 0: its first second gives 0 and the second before it gives -1.
    EXPECT_EQ(tz::utc_year_of(-62'167'219'201), -1);
    EXPECT_EQ(tz::unix_seconds_to_symbian_time(0), 0xDCDDB30F2F8000LL);
    // Toward zero: half a second before 1970 is second 0.
    EXPECT_EQ(tz::symbian_time_to_unix_seconds(tz::symbian_time_of_unix_epoch - 500'000), 0);
    // Guest times at the ends of the range convert without overflow.
    for (const s64 extreme : {std::numeric_limits<s64>::min(), std::numeric_limits<s64>::max()}) {
        for (const int direction : {0, 1}) {
            // The result is not compared; this call only has to get through the extreme input.
            tz::convert_time(extreme, direction);
        }
        // 2^63 microseconds are about 292,000 years, so both ends lie beyond 290,000 in their
        // direction.
        const int year = tz::utc_year_of(tz::symbian_time_to_unix_seconds(extreme));
        EXPECT_TRUE(extreme < 0 ? year < -290'000 : year > 290'000) << year;
    }
}

// A tzdb.dbz holding what the reader looks at: strings, zone records, the
// index list and the link table.
struct zone_db_builder {
    // Texts stored one after another, each behind a length byte, and referred to by byte offset.
    std::vector<u8> strings;
    // Records of three 16-bit values: the ID, then the offsets of the city and region texts.
    std::vector<u8> zones;
    // Byte offsets of the records within zones, not record numbers.
    std::vector<u16> index;
    std::vector<std::pair<u16, u16>> links;
    // Also a byte offset into zones, so 0 means the first record.
    u16 default_record = 0;

    // Returns the offset of the length byte. One byte holds the length, so a text may have at most
    // 255 characters.
    u16 add_string(const std::string &text) {
        const u16 at = static_cast<u16>(strings.size());
        strings.push_back(static_cast<u8>(text.size()));
        strings.insert(strings.end(), text.begin(), text.end());
        return at;
    }
    u16 add_zone(u16 id, const std::string &region, const std::string &city) {
        const u16 at = static_cast<u16>(zones.size());
        // A braced list is evaluated from left to right, so the city text is stored before the
        // region. Each record takes 6 bytes: three zones start at 0, 6 and 12.
        for (const u16 v : {id, add_string(city), add_string(region)}) {
            zones.push_back(static_cast<u8>(v));
            zones.push_back(static_cast<u8>(v >> 8));
        }
        index.push_back(at);
        return at;
    }
    void add_link(const std::string &alias, u16 record) { links.emplace_back(add_string(alias), record); }

    // Lays out a 64-byte header and then the four sections. The header holds the section offsets
    // at 8, 20, 24 and 28 and the default record at 48. For sample_db the sections start at 64,
    // 124, 142 and 150, and the whole is 160 bytes.
    std::vector<u8> bytes() const {
        std::vector<u8> out(64, 0);
        auto put32 = [&](std::size_t at, u32 v) {
            for (int i = 0; i < 4; i++) {
                out[at + i] = static_cast<u8>(v >> (8 * i));
            }
        };
        auto append16 = [&](u16 v) {
            out.push_back(static_cast<u8>(v));
            out.push_back(static_cast<u8>(v >> 8));
        };
        out[48] = static_cast<u8>(default_record);
        out[49] = static_cast<u8>(default_record >> 8);
        // Each offset is taken from the current size, so it must be stored just before its section
        // is appended.
        put32(8, static_cast<u32>(out.size()));
        out.insert(out.end(), strings.begin(), strings.end());
        put32(20, static_cast<u32>(out.size()));
        out.insert(out.end(), zones.begin(), zones.end());
        put32(24, static_cast<u32>(out.size()));
        // The index and the link table each start with a 16-bit count of their entries.
        append16(static_cast<u16>(index.size()));
        for (const u16 r : index) {
            append16(r);
        }
        put32(28, static_cast<u32>(out.size()));
        append16(static_cast<u16>(links.size()));
        for (const auto &[alias, record] : links) {
            append16(alias);
            append16(record);
        }
        return out;
    }
};

zone_db_builder sample_db() {
    zone_db_builder db;
    db.add_zone(1520, "Europe", "London");
    const u16 berlin = db.add_zone(1544, "Europe", "Berlin");
    // With an empty region the zone's full name is the city alone, without a slash.
    db.add_zone(2000, "", "UTC");
    db.add_link("Europe/Busingen", berlin);
    // The three records fill 18 bytes, so offset 0xFFF0 points far past them.
    db.add_link("Etc/Broken", 0xFFF0);
    db.default_record = 0;
    return db;
}

TEST(timezone_db_test, host_zones_resolve_by_index_by_link_and_by_default) {
    const std::vector<u8> db = sample_db().bytes();
    struct row {
        const char *host;
        u32 id;
        const char *name;
        bool matched;
    };
    const row rows[] = {
        {"Europe/Berlin", 1544, "Europe/Berlin", true},
        {"UTC", 2000, "UTC", true},
        {"Europe/Busingen", 1544, "Europe/Busingen", true},
        // A link naming a record past the end is not a match.
        {"Etc/Broken", 0, "Etc/Broken", false},
        {"Mars/Olympus", 0, "Mars/Olympus", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.host);
        const auto found = tz::find_guest_zone(db, r.host);
        EXPECT_EQ(found.id, r.id);
        // The name returned is the host's own, also for a link or a zone that was not found. The
        // default is filled in for every row, matched or not.
        EXPECT_EQ(found.name, r.name);
        EXPECT_EQ(found.matched, r.matched);
        EXPECT_EQ(found.default_id, 1520u);
        EXPECT_EQ(found.default_name, "Europe/London");
    }

    zone_db_builder no_default = sample_db();
    // A default record past the end gives ID 0 instead of a zone.
    no_default.default_record = 0xFFF0;
    const auto found = tz::find_guest_zone(no_default.bytes(), "Mars/Olympus");
    EXPECT_EQ(found.default_id, 0u);
}

TEST(timezone_db_test, every_truncation_of_a_database_reads_inside_it) {
    const std::vector<u8> db = sample_db().bytes();
    // Tries each length from nothing to the whole database. A cut may hide the zone, giving 0, but
    // must never produce some other ID.
    for (std::size_t size = 0; size <= db.size(); size++) {
        const std::vector<u8> cut(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(size));
        const auto found = tz::find_guest_zone(cut, "Europe/Busingen");
        EXPECT_TRUE(found.id == 0 || found.id == 1544) << size;
    }
    // Without this, a reader that finds nothing at any length would pass the loop.
    EXPECT_EQ(tz::find_guest_zone(db, "Europe/Busingen").id, 1544u);
}

// The server over a Z: drive on a temporary folder, with or without a database.
struct tz_world {
    world w;
    test::data_dir dir;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
    io_system io;
    timezone_server *svr = nullptr;
    service::session *ss = nullptr;

    // Writes the Z: folder, mounts it, creates the server, resolves the zone and connects a
    // session. The host zone is resolved in here, so a test must set its scoped_tz before building
    // this.
    explicit tz_world(bool with_database) {
        const std::string z = dir.file("z");
        std::filesystem::create_directories(z + "/private/1020383e");
        if (with_database) {
            const auto bytes = sample_db().bytes();
            // The stream is a temporary and closes at the end of the statement, so the file is
            // complete before the drive is mounted.
            std::ofstream(z + "/private/1020383e/tzdb.dbz", std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        io.add_filesystem(physical);
        io.mount_physical_path(drive_z, drive_media::physical, drive_attr_write_protected, host_path(z + "/"));
        svr = w.h.kern->create<timezone_server>(static_cast<tavrin::system *>(nullptr));
        // The server was created with a null system, so the file system to search is handed over
        // explicitly.
        svr->resolve_guest_zone(&io);
        ss = w.open(svr);
        w.send(ss, -1, ipc_arg(0x00010001, 0));
    }
    timezone_session *session() { return svr->session<timezone_session>(ss->unique_id()); }

    // A TBuf8 at `at` with room for max bytes and length bytes of data.
    void buf(address at, u32 max, const std::vector<u8> &data = {}) {
        // Type 3 with the current length comes first, then the maximum length, then the data at
        // offset 8.
        w.put(at, des_info(3, static_cast<u32>(data.size())));
        w.put(at + 4, max);
        if (!data.empty()) {
            w.put_bytes(at + 8, data.data(), static_cast<u32>(data.size()));
        }
    }
    template <typename T>
    void value(address at, T v) {
        // The maximum equals the size of T, so the choice of type also sets the argument's length:
        // a u16 makes a two-byte buffer.
        std::vector<u8> bytes(sizeof(T));
        std::memcpy(bytes.data(), &v, sizeof(T));
        buf(at, sizeof(T), bytes);
    }
    std::vector<u8> data(address at) {
        // The low 28 bits of the first word are the length; the top four hold the descriptor type.
        std::vector<u8> out(w.word(at) & 0x0FFFFFFF);
        if (!out.empty()) {
            EXPECT_TRUE(w.h.mem.read(at + 8, out.data(), static_cast<u32>(out.size())));
        }
        return out;
    }
    s64 data64(address at) {
        const auto bytes = data(at);
        // An answer of any length but 8 becomes -1, which no test expects as a time.
        return bytes.size() == 8 ? common::load_le<s64>(bytes.data()) : -1;
    }
};

// Marks all four arguments as 8-bit descriptors. Calls that pass fewer arguments use it too.
constexpr u32 des8x4 = arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8) |
                       arg_flags(3, type_des8);
constexpr address a0 = 0x11000, a1 = 0x11100, a2 = 0x11200, a3 = 0x11300;

TEST(timezone_server_test, the_local_id_names_the_resolved_zone_and_a_missing_database_gives_0) {
    REQUIRE_TZDATA();
    scoped_tz in_zone("Europe/Busingen");
    {
        tz_world t(true);
        EXPECT_EQ(t.svr->get_guest_zone_id(), 1544u);
        t.buf(a0, 64);
        t.w.send(t.ss, 0, ipc_arg(a0, des8x4));
        EXPECT_EQ(t.w.status(), 0);
        const auto record = t.data(a0);
        // The record is the ID, the name's length and the 15 characters of the name.
        ASSERT_EQ(record.size(), 8u + 15u);
        EXPECT_EQ(common::load_le<s32>(record.data()), 1544);
        EXPECT_EQ(common::load_le<s32>(record.data() + 4), 15);
        EXPECT_EQ(std::string(record.begin() + 8, record.end()), "Europe/Busingen");
        // Too small for the record.
        t.buf(a0, 10);
        // The record needs 23 bytes and the buffer takes 10.
        t.w.send(t.ss, 0, ipc_arg(a0, des8x4));
        EXPECT_EQ(t.w.status(), -38);
        // Busingen keeps Berlin's time: +60 in winter, +120 in summer.
        const std::string line = "Using host time zone 'Europe/Busingen' (guest ID 1544, current UTC offset ";
        EXPECT_TRUE(t.w.log.has("info", line + "+60 minutes)", "Service.Timezone") ||
                    t.w.log.has("info", line + "+120 minutes)", "Service.Timezone"));
    }
    {
        tz_world t(false);
        EXPECT_EQ(t.svr->get_guest_zone_id(), 0u);
        // Without a database there is no guest ID, but the host's name is still known.
        EXPECT_EQ(t.svr->get_zone_name(), "Europe/Busingen");
    }
    {
        // Covers the outer zone and must come before the world, whose constructor resolves it.
        // Paris is not in sample_db, so London, the default record, gives the ID.
        scoped_tz absent("Europe/Paris");
        tz_world t(true);
        EXPECT_EQ(t.svr->get_guest_zone_id(), 1520u);
        EXPECT_EQ(t.svr->get_zone_name(), "Europe/Paris");
        EXPECT_TRUE(t.w.log.has("warning",
            "Host time zone 'Europe/Paris' is absent from the guest database; "
            "using guest default 'Europe/London' (1520)",
            "Service.Timezone"));
    }
}

TEST(timezone_server_test, conversions_and_their_argument_errors) {
    REQUIRE_TZDATA();
    scoped_tz in_zone("Europe/Berlin");
    tz_world t(true);
    const s64 summer = tz::unix_seconds_to_symbian_time(1'593'561'600); // 2020-07-01 00:00 UTC
    struct row {
        const char *what;
        int function;
        s32 direction;
        s32 zone;
        s32 status;
        s64 result;
    };
    // Berlin is 120 minutes ahead in July, which is 7200 seconds or 7,200,000,000 microseconds.
    // The last row names a zone other than the resolved one and is refused with -5.
    const row rows[] = {
        {"UTC to local", 1, 0, 0, 0, summer + 7'200'000'000LL},
        {"local to UTC", 1, 1, 0, 0, summer - 7'200'000'000LL},
        {"direction 3", 1, 3, 0, -38, 0},
        {"foreign, resolved zone", 2, 2, 1544, 0, summer - 7'200'000'000LL},
        {"foreign, another zone", 2, 0, 5, -5, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        t.value<s64>(a0, summer);
        t.value<s32>(a1, r.direction);
        t.value<s32>(a2, r.zone);
        // Function 1 writes its result to the third argument and function 2 to the fourth, since
        // function 2 takes the zone in the third.
        const address out = r.function == 1 ? a2 : a3;
        // Empties the output after the inputs are set. For function 1 this replaces the zone just
        // written to a2, and in all rows it keeps an earlier result from being read as the new
        // one.
        t.buf(out, 8);
        t.w.send(t.ss, r.function, ipc_arg(a0, a1, a2, a3, des8x4));
        EXPECT_EQ(t.w.status(), r.status);
        if (r.status == 0) {
            EXPECT_EQ(t.data64(out), r.result);
        }
    }
    // A missing time and a short zone identity.
    t.w.send(t.ss, 1, ipc_arg(static_cast<s32>(unmapped_page), a1, a2, des8x4));
    EXPECT_EQ(t.w.status(), -38);
    t.value<s64>(a0, summer);
    t.value<s32>(a1, 0);
    // Two bytes hold the right ID but are too short for the four-byte identity.
    t.value<u16>(a2, 1544);
    t.w.send(t.ss, 2, ipc_arg(a0, a1, a2, a3, des8x4));
    EXPECT_EQ(t.w.status(), -38);
}

TEST(timezone_server_test, rules_are_sized_then_fetched_with_their_exact_size) {
    REQUIRE_TZDATA();
    scoped_tz in_zone("Europe/Berlin");
    tz_world t(true);
    t.value<s64>(a0, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(2020)));
    // One second before 2022 keeps the range within 2020 and 2021.
    t.value<s64>(a1, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(2022) - 1));
    t.value<s32>(a2, 0);
    t.buf(a3, 4);
    // Function 3 builds the rules, keeps them in the session and answers only their size. The
    // fetch that follows depends on this.
    t.w.send(t.ss, 3, ipc_arg(a0, a1, a2, a3, des8x4));
    EXPECT_EQ(t.w.status(), 0);
    const std::vector<u8> expected = tz::make_rules(2020, 2021);
    // Two changes a year over two years.
    EXPECT_EQ(common::load_le<u16>(expected, 6), 4);
    EXPECT_EQ(t.session()->cached_rules(), expected);
    EXPECT_EQ(common::load_le<u32>(t.data(a3), 0), expected.size());

    const s32 size = static_cast<s32>(expected.size());
    // The size asked for must equal the cached size; one byte less, zero and a negative size all
    // give -6.
    for (const s32 asked : {size - 1, 0, -1}) {
        t.value<s32>(a0, asked);
        t.buf(a1, 512);
        t.w.send(t.ss, 6, ipc_arg(a0, a1, des8x4));
        EXPECT_EQ(t.w.status(), -6) << asked;
    }
    // Both functions return the same bytes, and the first fetch leaves the cache in place for the
    // second.
    for (const int function : {6, 8}) {
        t.value<s32>(a0, size);
        t.buf(a1, 512);
        t.w.send(t.ss, function, ipc_arg(a0, a1, des8x4));
        EXPECT_EQ(t.w.status(), 0);
        EXPECT_EQ(t.data(a1), expected);
    }
    t.value<s32>(a0, size);
    // The size asked for is right this time, but the buffer is too small, which gives -38 instead
    // of -6.
    t.buf(a1, 100);
    t.w.send(t.ss, 6, ipc_arg(a0, a1, des8x4));
    EXPECT_EQ(t.w.status(), -38);

    // Foreign sizes: a 9-byte identity of the resolved zone, another zone, a short one.
    t.value<s64>(a0, tz::unix_seconds_to_symbian_time(tz::unix_seconds_of_year_start(2020)));
    struct row {
        std::vector<u8> identity;
        s32 status;
    };
    // 1544 is 0x0608.
    const row rows[] = {
        {{0x08, 0x06, 0, 0, 1, 2, 3, 4, 5}, 0}, {{5, 0, 0, 0, 1, 2, 3, 4, 5}, -5}, {{0x08, 0x06, 0, 0}, -38}};
    // Only the leading four bytes, low byte first, select the zone: 0x08, 0x06 make 0x0608. The
    // five after them may hold anything, but an identity of four bytes alone is too short.
    for (const row &r : rows) {
        t.buf(a2, 16, r.identity);
        t.buf(a3, 4);
        t.w.send(t.ss, 5, ipc_arg(a0, a1, a2, a3, des8x4));
        EXPECT_EQ(t.w.status(), r.status);
    }
    // A local rules request whose kind is out of range.
    t.value<s32>(a2, 3);
    t.w.send(t.ss, 3, ipc_arg(a0, a1, a2, a3, des8x4));
    EXPECT_EQ(t.w.status(), -38);
}

TEST(timezone_server_test, notifier_offsets_daylight_saving_and_unknown_opcodes) {
    REQUIRE_TZDATA();
    scoped_tz in_zone("Europe/Berlin");
    tz_world t(true);
    // Separate from client_status, so the held notifier's word survives the answers to later
    // requests.
    constexpr address first = 0x10200;
    t.w.send(t.ss, 10, ipc_arg(), first);
    EXPECT_EQ(t.w.status(first), static_cast<s32>(pending));
    t.w.send(t.ss, 10, ipc_arg());
    EXPECT_EQ(t.w.status(), -14);
    t.w.send(t.ss, 11, ipc_arg());
    EXPECT_EQ(t.w.status(), 0);
    // The cancel completes the held request with -3 and itself with 0, and a second cancel with
    // nothing held also gives 0.
    EXPECT_EQ(t.w.status(first), -3);
    EXPECT_FALSE(t.session()->holds_change_notifier());
    t.w.send(t.ss, 11, ipc_arg());
    EXPECT_EQ(t.w.status(), 0);

    // Closing the session cancels a pending notifier.
    t.w.send(t.ss, 10, ipc_arg(), first);
    t.w.send(t.ss, -2, ipc_arg());
    EXPECT_EQ(t.w.status(first), -3);
    // Connects again, since the remaining requests need an open session.
    t.w.send(t.ss, -1, ipc_arg(0x00010001, 0));

    // Offsets: the resolved zone gets the current offset, others 0; the length stays.
    const std::time_t clock = std::time(nullptr);
    std::tm local{};
    localtime_r(&clock, &local);
    const s32 now = static_cast<s32>(local.tm_gmtoff / 60);
    std::vector<u8> ids(16, 0);
    // A count of 2, two zone IDs and one word beyond the count. The reply overwrites the IDs in
    // place: 1544 becomes the current offset, 99 becomes 0, and 77 stays as it was.
    const s32 in[] = {2, 1544, 99, 77};
    std::memcpy(ids.data(), in, sizeof(in));
    t.buf(a1, 16, ids);
    t.w.send(t.ss, 14, ipc_arg(16, a1, arg_flags(1, type_des8)));
    EXPECT_EQ(t.w.status(), 0);
    const auto out = t.data(a1);
    ASSERT_EQ(out.size(), 16u);
    EXPECT_EQ(common::load_le<s32>(out.data() + 4), now);
    EXPECT_EQ(common::load_le<s32>(out.data() + 8), 0);
    EXPECT_EQ(common::load_le<s32>(out.data() + 12), 77);
    struct row {
        s32 byte_size;
        s32 count;
        s32 status;
    };
    // 3 bytes cannot hold the count and 20 exceed the 16-byte buffer. A count of 4 would need 4 +
    // 4 * 4 = 20 bytes, and a negative count is refused as well.
    for (const row &r : {row{3, 1, -38}, row{20, 1, -38}, row{16, 4, -6}, row{16, -1, -6}}) {
        std::memcpy(ids.data(), &r.count, 4);
        t.buf(a1, 16, ids);
        t.w.send(t.ss, 14, ipc_arg(r.byte_size, a1, arg_flags(1, type_des8)));
        EXPECT_EQ(t.w.status(), r.status) << r.byte_size << " " << r.count;
    }

    struct dst_row {
        s64 time;
        u32 expected;
    };
    const u32 dst_now = local.tm_isdst > 0 ? 1 : 0;
    // The first two times are 1 July and 1 January 2020, in and out of Berlin's summer time. A
    // time of 0 asks about the present, so its answer is taken from the host's clock.
    for (const dst_row &r : {dst_row{tz::unix_seconds_to_symbian_time(1'593'561'600), 1},
             dst_row{tz::unix_seconds_to_symbian_time(1'577'836'800), 0}, dst_row{0, dst_now}}) {
        t.value<s64>(a1, r.time);
        t.buf(a2, 4);
        t.w.send(t.ss, 15, ipc_arg(0, a1, a2, des8x4));
        EXPECT_EQ(t.w.status(), 0);
        EXPECT_EQ(common::load_le<u32>(t.data(a2), 0), r.expected) << r.time;
    }

    t.buf(a0, 4);
    t.w.send(t.ss, 16, ipc_arg(a0, des8x4));
    EXPECT_EQ(t.w.status(), 0);
    EXPECT_EQ(common::load_le<u32>(t.data(a0), 0), 1u);
    t.w.send(t.ss, 1001, ipc_arg());
    EXPECT_EQ(t.w.status(), 0);
    t.w.send(t.ss, 12, ipc_arg());
    EXPECT_EQ(t.w.status(), -5);
    EXPECT_TRUE(t.w.log.has("warning", "Unimplemented TZSERVER opcode 12", "Service.Timezone"));
}

// The server that a reset makes on an epoc95 device reads the database from
// the device's own Z: drive.
TEST(timezone_server_test, the_reset_server_reads_the_database_on_the_device_z_drive) {
    REQUIRE_TZDATA();
    REQUIRE_KIT("epoc94");
    scoped_tz in_zone("Europe/Berlin");
    guestkit::device_spec plan = guestkit::device_preset("epoc94");
    // The preset of epoc94 is kept and only the version and firmware code change. The firmware
    // code, in lower case, names the folder on the Z: drive that the database goes into.
    plan.platver = "epoc95";
    plan.firmware_code = "SYN-95";
    // The callback gets the root folder of the device's files and puts the database there before
    // the test uses the world.
    applist_test::world dw(plan, [](const std::string &root) {
        const std::string folder = root + "/drives/z/syn-95/private/1020383e";
        std::filesystem::create_directories(folder);
        const auto bytes = sample_db().bytes();
        std::ofstream(folder + "/tzdb.dbz", std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    });
    ASSERT_TRUE(dw.ready);
    auto *svr = dw.kern()->get_by_name_and_type<timezone_server>("!TzServer", kernel::object_type::server);
    ASSERT_NE(svr, nullptr);
    // The reset alone does not resolve the zone; the ID stays 0 until the call below.
    EXPECT_EQ(svr->get_guest_zone_id(), 0u);
    // No file system is passed here, unlike in tz_world, so the server has to find the device's
    // drive itself.
    svr->resolve_guest_zone();
    EXPECT_EQ(svr->get_guest_zone_id(), 1544u);
    EXPECT_EQ(svr->get_zone_name(), "Europe/Berlin");
}

} // namespace
} // namespace tavrin::framework_test
