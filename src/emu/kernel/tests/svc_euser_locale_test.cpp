// Language and locale calls of the first-generation user library, answered
// from the two locale properties, here defined as fixtures.
#include "svc_euser_support.h"
#include "support/model_kernel.h"

#include <kernel/property.h>

#include <common/log.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstring>
#include <sstream>
#include <vector>

using namespace tavrin;
using namespace tavrin::kernel;
using tavrin::kernel::test::euser_world;

namespace {

// Lays texts, address tables and locale records out in guest memory, publishes the records as
// properties, then runs the calls and compares what they left in the output buffer or record.
// Output areas start with a known mark, a single dash or 0x5A bytes, so that an untouched result
// can be told from an answer. Besides the plain answers, the tests cover bad indexes, small
// buffers, unmapped addresses and records of the wrong size.
constexpr address tables_at = 0x14000;
constexpr address strings_at = 0x15000;
constexpr address out_at = 0x13000;
constexpr address record_at = 0x13800;
constexpr address unmapped = 0x900000;
constexpr u32 mapped_end = 0x20000;
constexpr u32 room = 32;

const std::vector<std::u16string> day_names = {u"Monday", u"Tuesday",  u"Wednesday", u"Thursday",
                                               u"Friday", u"Saturday", u"Sunday"};
const std::vector<std::u16string> day_abbs = {u"Mon", u"Tue", u"Wed", u"Thu", u"Fri", u"Sat", u"Sun"};
const std::vector<std::u16string> month_names = {u"January", u"February", u"March",     u"April",
                                                 u"May",     u"June",     u"July",      u"August",
                                                 u"September", u"October", u"November", u"December"};
const std::vector<std::u16string> month_abbs = {u"Jan", u"Feb", u"Mar", u"Apr", u"May", u"Jun",
                                                u"Jul", u"Aug", u"Sep", u"Oct", u"Nov", u"Dec"};
const std::vector<std::u16string> am_pm = {u"am", u"pm"};

// Entries are indexed from zero, so the suffix for the 22nd is entry 21. The 11th, 12th and 13th
// are entries 10 to 12 and keep the th that fills the vector.
std::vector<std::u16string> date_suffixes() {
    std::vector<std::u16string> s(31, u"th");
    s[0] = s[20] = s[30] = u"st";
    s[1] = s[21] = u"nd";
    s[2] = s[22] = u"rd";
    return s;
}

// The start-up values of the guest's locale record.
epoc::locale default_locale() {
    epoc::locale rec;
    // The negative value is stored as its 32-bit two's complement pattern; the refresh test casts
    // it back to s32.
    rec.words[1] = static_cast<u32>(-14400);
    rec.words[3] = 1;
    rec.words[epoc::locale::thousands_separator] = ',';
    rec.words[epoc::locale::decimal_separator] = '.';
    rec.words[epoc::locale::first_date_separator + 1] = '/';
    rec.words[epoc::locale::first_date_separator + 2] = '/';
    rec.words[epoc::locale::first_time_separator + 1] = ':';
    rec.words[epoc::locale::first_time_separator + 2] = ':';
    rec.words[25] = 1;
    return rec;
}

// Both cursors only move forward, so tables built later leave earlier ones intact. One English
// record uses 71 table entries, which is 284 of the 4096 bytes between tables_at and strings_at.
struct euser_locale : euser_world {
    address next_string = strings_at;
    address next_table = tables_at;

    // Writes the texts NUL-terminated and a table of their addresses.
    address put_table(const std::vector<std::u16string> &texts) {
        const address table = next_table;
        for (std::size_t i = 0; i < texts.size(); i++) {
            h.mem.write(next_string, texts[i].c_str(), (texts[i].size() + 1) * 2);
            h.mem.set_word(table + static_cast<u32>(i) * 4, next_string);
            // The byte count is even, so adding 2 and clearing the low two bits rounds it up to a
            // multiple of four: "am" with its NUL takes 6 bytes and moves the cursor by 8, "Mon"
            // takes 8 and also moves it by 8.
            next_string += static_cast<u32>((texts[i].size() + 1) * 2 + 2) & ~3u;
        }
        next_table += static_cast<u32>(texts.size()) * 4;
        return table;
    }

    epoc::locale_language english() {
        epoc::locale_language lang;
        lang.language = 1;
        lang.date_suffix_table = put_table(date_suffixes());
        lang.day_table = put_table(day_names);
        lang.day_abb_table = put_table(day_abbs);
        lang.month_table = put_table(month_names);
        lang.month_abb_table = put_table(month_abbs);
        lang.am_pm_table = put_table(am_pm);
        return lang;
    }

    // The size is passed apart from the value so that a test can publish a cut-off record. The
    // returned property lets a test replace the value later.
    service::property *define(u32 key, const void *value, u32 size) {
        auto *prop = h.kern->create<service::property>();
        prop->first = static_cast<s32>(epoc::locale_property_category);
        prop->second = static_cast<s32>(key);
        prop->define(service::property_type::bin_data, size);
        prop->set(static_cast<const u8 *>(value), size);
        return prop;
    }
    service::property *define_language(const epoc::locale_language &lang) {
        return define(epoc::locale_language_property_key, &lang, sizeof(lang));
    }

    // Runs a name call into a fresh buffer of the given room; the text it holds after.
    std::u16string name(const std::string &call_name, int index, u32 max = room) {
        // A call that refuses leaves the dash in place, one that answers replaces it. The room
        // counts UTF-16 units.
        put_buf(out_at, std::u16string(u"-"), max);
        call(call_name, static_cast<u32>(index), out_at);
        return buf16(out_at);
    }
};

TEST_F(euser_locale, names_come_from_the_locale_language_property) {
    define_language(english());
    struct row {
        const char *call;
        int index;
        std::u16string text;
    };
    const row rows[] = {
        {"locale_day_name_zuv1", 0, u"Monday"},         {"locale_day_name_zuv1", 6, u"Sunday"},
        {"locale_day_name_abb_zuv1", 2, u"Wed"},        {"locale_month_name_zuv1", 0, u"January"},
        {"locale_month_name_zuv1", 11, u"December"},    {"locale_month_name_abb_zuv1", 8, u"Sep"},
        {"locale_date_suffix_zuv1", 0, u"st"},          {"locale_date_suffix_zuv1", 21, u"nd"},
        {"locale_date_suffix_zuv1", 30, u"st"},         {"locale_am_pm_zuv1", 0, u"am"},
        {"locale_am_pm_zuv1", 1, u"pm"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(name(r.call, r.index), r.text) << r.call << " " << r.index;
    }
    EXPECT_EQ(thr->exit_type, entity_exit_type::pending);
}

TEST_F(euser_locale, each_call_reads_the_property_afresh) {
    auto *prop = define_language(english());
    EXPECT_EQ(name("locale_day_name_zuv1", 0), u"Monday");
    epoc::locale_language other = english();
    // The new table gets its own addresses and the old one stays in guest memory, so a call that
    // kept the earlier record would still answer Monday.
    other.day_table = put_table({u"Lundi", u"Mardi", u"Mercredi", u"Jeudi", u"Vendredi", u"Samedi", u"Dimanche"});
    prop->set(reinterpret_cast<const u8 *>(&other), sizeof(other));
    EXPECT_EQ(name("locale_day_name_zuv1", 0), u"Lundi");
}

TEST_F(euser_locale, an_index_out_of_range_panics_the_caller) {
    define_language(english());
    struct row {
        const char *call;
        int index;
        int reason;
    };
    // Day and month names panic with 184, date suffixes and am/pm texts with 69. The indexes that
    // are too large are one past the last entry, and a negative one reaches the call as a large
    // unsigned word: -1 is 0xFFFFFFFF.
    const row rows[] = {
        {"locale_day_name_zuv1", 7, 184},       {"locale_day_name_zuv1", -1, 184},
        {"locale_day_name_abb_zuv1", 7, 184},   {"locale_month_name_zuv1", 12, 184},
        {"locale_month_name_abb_zuv1", -5, 184}, {"locale_date_suffix_zuv1", 31, 69},
        {"locale_am_pm_zuv1", 2, 69},           {"locale_am_pm_zuv1", -1, 69},
    };
    for (const auto &r : rows) {
        // A panic ends the calling thread, so each row runs in a new process and thread. They must
        // be current before the call, because the current process is handed to the handler.
        process *caller = h.make_process("C");
        thread *t = h.keep(h.make_thread(caller, "T"));
        h.run_as(t);
        put_buf(out_at, std::u16string(u"-"), room);
        call(r.call, static_cast<u32>(r.index), out_at);
        EXPECT_EQ(t->exit_type, entity_exit_type::panic) << r.call << " " << r.index;
        EXPECT_EQ(t->exit_category, u"USER");
        EXPECT_EQ(t->exit_reason, r.reason) << r.call << " " << r.index;
        EXPECT_EQ(buf16(out_at), u"-");
    }
}

TEST_F(euser_locale, nothing_is_written_when_the_text_cannot_be_placed) {
    auto lang = english();
    // No property yet.
    EXPECT_EQ(name("locale_day_name_zuv1", 0), u"-");
    define_language(lang);
    // Too long for the room: content and length stay.
    EXPECT_EQ(name("locale_day_name_zuv1", 2, 8), u"-");
    // Wednesday has nine units, so a room of 8 refuses it and a room of 9 takes it whole: the
    // terminating NUL needs no room.
    EXPECT_EQ(name("locale_day_name_zuv1", 2, 9), u"Wednesday");
    // A constant descriptor has no room.
    put_const(out_at, std::u16string(u"abcdefgh"));
    call("locale_day_name_zuv1", 0, out_at);
    EXPECT_EQ(h.mem.word(out_at), 8u);
    // Output unmapped or null: no fault.
    call("locale_day_name_zuv1", 0, unmapped);
    call("locale_day_name_zuv1", 0, 0);
    EXPECT_EQ(thr->exit_type, entity_exit_type::pending);
}

TEST_F(euser_locale, an_empty_name_sets_the_length_to_zero) {
    auto lang = english();
    lang.am_pm_table = put_table({u"", u"pm"});
    define_language(lang);
    EXPECT_EQ(name("locale_am_pm_zuv1", 0), u"");
    EXPECT_EQ(name("locale_am_pm_zuv1", 1), u"pm");
}

TEST_F(euser_locale, hostile_tables_and_texts_are_read_within_their_mapping) {
    auto lang = english();
    // A text with no NUL before its mapping ends; one whose NUL is the last
    // mapped unit; a table entry 0; a table past the top of the address space.
    const std::u16string tail(7, u'x');
    // Seven units take 14 bytes, so the text starts at 0x1FFF2 and its last unit ends exactly at
    // 0x20000, with no NUL mapped behind it.
    h.mem.write(mapped_end - tail.size() * 2, tail.data(), tail.size() * 2);
    constexpr u32 second_end = 0x41000;
    h.mem.map(second_end - 0x1000, 0x1000);
    const std::u16string fits(6, u'y');
    // Six units and the NUL also make 14 bytes, but here the NUL sits at 0x40FFE, inside the
    // mapping, so this text must be accepted.
    h.mem.write(second_end - 14, fits.c_str(), 14);
    // The table starts out valid and its first five entries are then replaced; entry 5 shows that
    // bad neighbours do not spoil a good text.
    const address table = put_table({u"a", u"b", u"c", u"d", u"e", u"f", u"g"});
    h.mem.set_word(table, mapped_end - static_cast<u32>(tail.size()) * 2);
    h.mem.set_word(table + 4, second_end - 14);
    h.mem.set_word(table + 8, 0);
    h.mem.set_word(table + 12, unmapped);
    h.mem.set_word(table + 16, mapped_end - 1);
    lang.day_table = table;
    // Entry 6 lies 24 bytes further, and 0xFFFFFFFC plus 24 wraps to 0x14 in 32 bits.
    lang.day_abb_table = 0xFFFFFFFC;
    lang.month_table = unmapped;
    define_language(lang);
    EXPECT_EQ(name("locale_day_name_zuv1", 0, 0x7FFFFFFF), u"-");
    EXPECT_EQ(name("locale_day_name_zuv1", 0, 0xFFFFFFFF), u"-");
    EXPECT_EQ(name("locale_day_name_zuv1", 1), u"yyyyyy");
    EXPECT_EQ(name("locale_day_name_zuv1", 2), u"-");
    EXPECT_EQ(name("locale_day_name_zuv1", 3), u"-");
    EXPECT_EQ(name("locale_day_name_zuv1", 4), u"-");
    EXPECT_EQ(name("locale_day_name_zuv1", 5), u"f");
    EXPECT_EQ(name("locale_day_name_abb_zuv1", 6), u"-");
    EXPECT_EQ(name("locale_month_name_zuv1", 3), u"-");
}

TEST_F(euser_locale, a_language_value_of_another_size_is_ignored) {
    auto lang = english();
    // The 28 bytes are the start of a usable record, so the size is the one thing wrong with this
    // property.
    define(epoc::locale_language_property_key, &lang, 28);
    EXPECT_EQ(name("locale_day_name_zuv1", 0), u"-");
}

// Replaces the global logger with one that writes bare messages into a string. Keep the object in
// a narrow scope: its destructor leaves the logger and the filter empty and does not bring back
// earlier ones.
struct captured_log {
    std::ostringstream out;
    captured_log() {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("euser", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    // The sink writes through a reference to out, so the logger is released here, while out still
    // exists.
    ~captured_log() {
        log::spd_logger.reset();
        log::filterings.reset();
    }
    std::string text() {
        log::spd_logger->flush();
        return out.str();
    }
};

TEST_F(euser_locale, refresh_copies_the_locale_property_unchanged) {
    const epoc::locale start = default_locale();
    define(epoc::locale_property_key, &start, sizeof(start));
    // Eight bytes more than the record are filled, so that a copy running past its end would
    // change the word checked behind it.
    std::vector<u8> junk(sizeof(epoc::locale) + 8, 0x5A);
    h.mem.write(record_at, junk.data(), junk.size());
    call("locale_refresh", record_at);
    epoc::locale got;
    h.mem.read(record_at, &got, sizeof(got));
    EXPECT_EQ(std::memcmp(&got, &start, sizeof(got)), 0);
    EXPECT_EQ(static_cast<s32>(got.words[1]), -14400);
    EXPECT_EQ(got.words[epoc::locale::decimal_separator], static_cast<u32>('.'));
    // The record is exactly 208 bytes: what follows it stays.
    EXPECT_EQ(h.mem.word(record_at + sizeof(epoc::locale)), 0x5A5A5A5Au);
    // A record that is unmapped, null or runs off the mapping is left alone.
    call("locale_refresh", unmapped);
    call("locale_refresh", 0);
    // The start is mapped here, but only 100 of the 208 bytes are, so checking the first address
    // alone is not enough.
    call("locale_refresh", mapped_end - 100);
    EXPECT_EQ(thr->exit_type, entity_exit_type::pending);
}

TEST_F(euser_locale, refresh_logs_a_missing_or_short_property) {
    std::vector<u8> junk(sizeof(epoc::locale), 0x5A);
    h.mem.write(record_at, junk.data(), junk.size());
    {
        captured_log log;
        call("locale_refresh", record_at);
        EXPECT_NE(log.text().find("Locale property not available (not found)!"), std::string::npos);
    }
    const epoc::locale start = default_locale();
    define(epoc::locale_property_key, &start, 200);
    {
        captured_log log;
        call("locale_refresh", record_at);
        EXPECT_NE(log.text().find("Locale property not available (data get failed)!"), std::string::npos);
    }
    // A copy of the 200 bytes that were there would show in the first word; offset 204 is the
    // record's last word.
    EXPECT_EQ(h.mem.word(record_at), 0x5A5A5A5Au);
    EXPECT_EQ(h.mem.word(record_at + 204), 0x5A5A5A5Au);
}

// No locale property is defined here, so the answer cannot come from one. The second value shows
// that an earlier answer is not kept.
TEST_F(euser_locale, user_language_is_the_kernels_current_language) {
    h.kern->set_current_language(2);
    EXPECT_EQ(call("user_language"), 2u);
    h.kern->set_current_language(31);
    EXPECT_EQ(call("user_language"), 31u);
}

TEST(euser_char_set, the_record_address_stays_and_holds_the_char_set_layout) {
    kernel::test::model_kernel k{mem::mem_model_type_multiple, kernel::test::euser_epocver};
    epoc::svc::handler_map calls;
    epoc::svc::add_user_library_handlers(calls);
    auto run = [&] {
        calls.at("get_locale_char_set").func(k.kern.get(), nullptr, &k.core);
        return k.core.get_reg(0);
    };
    const u32 base = run();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(run(), base);
    u32 words[8];
    ASSERT_TRUE(k.mem->read(base, words, sizeof(words)));
    EXPECT_EQ(words[0], 0u);
    // The second and third words are guest pointers into the same record: base plus 8 is the
    // address of words[2], and base plus 16 is that of words[4].
    EXPECT_EQ(words[1], base + 8);
    EXPECT_EQ(words[2], base + 16);
    EXPECT_EQ(words[3], 1u);
}

} // namespace
