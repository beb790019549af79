// Data recognition, handler matching, the supported types and icon choice
// of the application list; the requests through the framework's fake client.
#include "applist_client.h"

#include <services/applist/applist.h>
#include <services/applist/icons.h>
#include <services/applist/recognize.h>

#include <common/buffer.h>
#include <common/chunkyseri.h>
#include <services/fbs/bitmap.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavrin::framework_test {
namespace {

// Guest addresses for the request descriptors. Output buffers at out_des have their data 8 bytes
// in, after the length and maximum length words; inputs at in_des have it 4 bytes in, after a
// single length word.
constexpr address out_des = 0x11000;
constexpr address in_des = 0x13000;
constexpr address rom_records = 0x18000; // bitmap records "in ROM", 0x100 apart

// Runs the recogniser on a byte string. A null name becomes an empty path, so the answer then
// rests on the bytes alone.
epoc::data_recognition_result recognise(const std::string &bytes, const char16_t *name) {
    common::ro_buf_stream s(reinterpret_cast<const u8 *>(bytes.data()), bytes.size());
    return recognize_data_impl(s, name ? guest_path(std::u16string(name)) : guest_path());
}

using applist_world = applist_client;

} // namespace

// The extension is stronger than the content: "ID3" is audio/mpeg without a name but text/xml as
// feed.xml, and letter case does not matter. The ringing tone needs both, as the same four bytes
// in tone.bin stay unknown. Strings with zero bytes are given explicit lengths so that they are
// not cut short.
TEST(applist_recognize, names_a_type_from_the_extension_and_the_first_bytes) {
    struct row {
        std::string bytes;
        const char16_t *name;
        const char *type;
        // WAV and AMR content gets the highest 32-bit value; the other rows get 100, even those
        // that fall back to application/octet-stream.
        s32 confidence;
    } rows[] = {
        {"RIFF....WAVE", u"C:\\a.HTML", "text/html", 100},
        {"", u"page.XHTML", "text/html", 100},
        {"ID3", u"feed.xml", "text/xml", 100},
        {std::string("CWS\x09"), nullptr, "application/x-shockwave-flash", 100},
        {"anything", u"movie.swf", "application/x-shockwave-flash", 100},
        {std::string("\xFF\xFB\x90\x00", 4), nullptr, "audio/mpeg", 100},
        {std::string("\xFF\xF1\x50\x80", 4), nullptr, "application/octet-stream", 100},
        {"ID3", nullptr, "audio/mpeg", 100},
        {std::string("RIFF\x24\x08\x00\x00" "WAVEfmt ", 16), nullptr, "audio/wav", 0x7FFFFFFF},
        {"#!AMR\n", nullptr, "audio/amr", 0x7FFFFFFF},
        {"#!AMR-WB\n", nullptr, "audio/amr-wb", 0x7FFFFFFF},
        {std::string("\x02\x4A\x3A\x51", 4), u"tone.rng", "application/vnd.nokia.ringing-tone", 100},
        {std::string("\x02\x4A\x3A\x51", 4), u"tone.bin", "application/octet-stream", 100},
        {std::string("\0\0\0\x18" "ftypmp42", 12), nullptr, "video/mp4", 100},
        {"", nullptr, "application/octet-stream", 100},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.type);
        const auto result = recognise(r.bytes, r.name);
        EXPECT_EQ(result.type.type(), r.type);
        EXPECT_EQ(result.confidence, r.confidence);
        // These two do not depend on the type found: the UID stays 0 and the maximum length is
        // 256, also for unknown data.
        EXPECT_EQ(result.type.uid, 0u);
        EXPECT_EQ(result.type.max_length, 256u);
    }
}

TEST(applist_recognize, patterns_and_priorities_choose_the_handler) {
    struct pattern_row {
        const char *pattern, *subject;
        bool match;
    } patterns[] = {
        {"image/*", "image/png", true}, {"*", "", true}, {"image/?ng", "image/png", true},
        {"image/?", "image/png", false}, {"*/x-*", "application/x-flash", true}, {"a*b*c", "aXbYbZc", true},
        {"a*b", "aXbY", false}, {"text/plain", "text/plain2", false}, {"image/**", "image/", true},
    };
    for (const auto &p : patterns) {
        EXPECT_EQ(match_mime_pattern(p.pattern, p.subject), p.match) << p.pattern << " " << p.subject;
    }
    // Makes a registration with nothing but a UID and its declared types, each a priority and a
    // pattern, in the order they are to be tried.
    const auto reg = [](u32 uid, std::vector<data_type> types) {
        apa_app_registry r;
        r.uid = uid;
        r.data_types = std::move(types);
        return r;
    };
    struct row {
        const char *name;
        std::vector<apa_app_registry> regs;
        const char *mime;
        u32 expected;
    } rows[] = {
        // image/* at 5 is worth 4: an exact image/png at 4 with a higher UID ties and loses.
        {"a tie keeps the first", {reg(1, {{5, "image/*"}}), reg(2, {{4, "image/png"}})}, "image/png", 1},
        {"a higher priority wins", {reg(1, {{5, "image/*"}}), reg(2, {{5, "image/png"}})}, "image/png", 2},
        {"the asked type as the pattern", {reg(3, {{1, "text/plain"}})}, "text/*", 3},
        {"only the first matching type counts", {reg(1, {{0, "image/*"}, {90, "image/png"}}), reg(2, {{2, "image/png"}})},
            "image/png", 2},
        {"0xFFF9 keeps its value", {reg(1, {{0xFFF9, "audio/*"}}), reg(2, {{30000, "audio/wav"}})}, "audio/wav", 1},
        // -32768 less one wraps to 32767 as a 16-bit value.
        {"a wrapped priority rises", {reg(1, {{-32768, "audio/*"}}), reg(2, {{30000, "audio/wav"}})}, "audio/wav", 1},
        {"nobody: the default", {reg(1, {{5, "image/*"}})}, "video/mp4", 0x99},
        {"a winner with UID 0: the default", {reg(0, {{5, "video/*"}})}, "video/mp4", 0x99},
    };
    for (const auto &r : rows) {
        // 0x99 is the caller's default, chosen to differ from each UID in the table so that a
        // fallback cannot be mistaken for a winner.
        EXPECT_EQ(find_data_type_handler(r.regs, r.mime, 0x99), r.expected) << r.name;
    }
}

TEST(applist_recognize, supported_types_take_195_bytes_and_a_short_buffer_gets_9) {
    // Measuring needs no buffer: the same serialiser runs with a null pointer and only adds up the
    // size that the requests must report later.
    common::chunkyseri measure(nullptr, 0, common::seri_mode::measure);
    ASSERT_TRUE(serialize_supported_data_types(measure));
    EXPECT_EQ(measure.size(), 195u);

    // The request numbers depend on the release: 23 and 24 on version 5, 31 and 32 on version 12.
    for (const auto &[ver, size_op, data_op] : std::vector<std::tuple<int, int, int>>{{5, 23, 24}, {12, 31, 32}}) {
        SCOPED_TRACE(ver);
        applist_world a(ver);
        // Here the size is the request's result itself, with no descriptor involved.
        EXPECT_EQ(a.send(size_op, ipc_arg()), 195) << a.w.log.text();
        // One byte too few: the request fails with -9, and the length left at 0 shows that no
        // partial list was delivered.
        a.w.put_buf(out_des, 194);
        EXPECT_EQ(a.send(data_op, ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))), -9);
        // A descriptor's first word keeps its type in the top bits, so the mask leaves just the
        // length.
        EXPECT_EQ(a.w.word(out_des) & 0xFFFFFF, 0u);
        a.w.put_buf(out_des, 195);
        ASSERT_EQ(a.send(data_op, ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))), 0);
        std::vector<u8> got(195);
        ASSERT_TRUE(a.w.h.mem.read(out_des + 8, got.data(), 195));
        EXPECT_EQ(got[0], 26);                     // 13 as a compact count
        // The length byte is 4 * 9 + 2 = 38 for nine letters. It fills only one byte, so the text
        // starts at offset 2 and ends before offset 11.
        EXPECT_EQ(got[1], 4 * 9 + 2);              // "image/png"
        EXPECT_EQ(std::string(got.begin() + 2, got.begin() + 11), "image/png");
        common::chunkyseri reader(got.data(), got.size(), common::seri_mode::read);
        // The same function reads back what it wrote, so the bytes from guest memory must also
        // parse as a whole list.
        EXPECT_TRUE(serialize_supported_data_types(reader));
    }
    // On epoc6 the size goes into argument 0.
    applist_world old(3);
    old.w.put_buf(out_des, 4);
    // The result is now 0 for success, and the 195 lies in the buffer's data, 8 bytes past its
    // start.
    ASSERT_EQ(old.send(22, ipc_arg(static_cast<s32>(out_des), arg_flags(0, type_des8))), 0);
    EXPECT_EQ(old.w.word(out_des + 8), 195u);
}

TEST(applist_recognize, requests_recognise_buffers_and_match_data_types) {
    applist_world a;
    apa_app_registry viewer;
    viewer.uid = 0x1234;
    viewer.full_name = u"C:\\sys\\bin\\viewer.exe";
    viewer.rsc_path = guest_path(std::u16string(u"C:\\private\\10003a3f\\apps\\viewer_reg.rsc"));
    // The only declared type, so that audio requests have a handler and image requests have none.
    viewer.data_types = {{5, "audio/*"}};
    ASSERT_TRUE(a.svr->add_registration(viewer));

    const std::string amr = "#!AMR\n";
    // An input descriptor is a length word followed directly by the text, hence the 4 between the
    // two writes.
    a.w.put(in_des, des_info(0, static_cast<u32>(amr.size())));
    a.w.put_bytes(in_des + 4, amr.data(), static_cast<u32>(amr.size()));
    a.w.put_buf(out_des, 272);
    ASSERT_EQ(a.send(10, ipc_arg(static_cast<s32>(out_des), 0, static_cast<s32>(in_des),
                             arg_flags(0, type_des8) | arg_flags(2, type_des8))),
        0);
    epoc::data_recognition_result result;
    // The answer is copied out as the raw bytes of data_recognition_result, so the structure's
    // layout is part of what the client sees.
    ASSERT_TRUE(a.w.h.mem.read(out_des + 8, &result, sizeof(result)));
    EXPECT_EQ(result.type.type(), "audio/amr");
    EXPECT_EQ(result.confidence, 0x7FFFFFFF);

    // The application for a data type: the record's own UID when nobody
    // declares it.
    const auto ask = [&](const char *mime, u32 own_uid) {
        epoc::applist_data_type t;
        t.assign(mime);
        t.uid = own_uid;
        a.w.put(in_des, des_info(0, sizeof(t)));
        a.w.put_bytes(in_des + 4, &t, sizeof(t));
        a.w.put_buf(out_des, 4);
        EXPECT_EQ(a.send(14, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                                 arg_flags(0, type_des8) | arg_flags(1, type_des8))),
            0);
        return a.w.word(out_des + 8);
    };
    EXPECT_EQ(ask("audio/wav", 7), 0x1234u);
    EXPECT_EQ(ask("image/png", 7), 7u);
    // A record of the wrong size is refused.
    a.w.put(in_des, des_info(0, 12));
    EXPECT_EQ(a.send(14, ipc_arg(static_cast<s32>(in_des), static_cast<s32>(out_des),
                             arg_flags(0, type_des8) | arg_flags(1, type_des8))),
        -6);
}

// An exact size wins, and the last of several does. Otherwise areas decide: 40 x 40 is 1600, so 48
// x 48 with 2304 is too large and 32 x 32 with 1024 is the nearest below. 24 x 24 and 16 x 36 both
// make 576, and the first stays. A missing picture is skipped but keeps its place, so the one
// after it is still index 1.
TEST(applist_icons, the_size_rule_takes_the_last_exact_match_or_the_nearest_smaller_area) {
    const auto sq = [](int s) { return std::optional<vec2>(vec2(s, s)); };
    struct row {
        const char *name;
        std::vector<std::optional<vec2>> icons;
        vec2 asked;
        int expected;
    } rows[] = {
        {"exact", {sq(16), sq(32), sq(48)}, vec2(32, 32), 1},
        {"nearest smaller area", {sq(16), sq(32), sq(48)}, vec2(40, 40), 1},
        {"all larger", {sq(16), sq(32), sq(48)}, vec2(8, 8), -1},
        {"the last exact match", {sq(32), sq(32)}, vec2(32, 32), 1},
        {"equal areas keep the first", {sq(24), vec2(16, 36)}, vec2(30, 30), 0},
        {"a missing picture is passed over", {std::nullopt, sq(16)}, vec2(20, 20), 1},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(choose_icon_by_size(r.icons, r.asked), r.expected) << r.name;
    }
}

// Icons whose bitmap records lie in place at ROM addresses: their sizes come
// from those records and their handles are the addresses.
TEST(applist_icons, requests_answer_sizes_handles_and_the_icon_file) {
    applist_world a;
    apa_app_registry app;
    app.uid = 0x4321;
    app.rsc_path = guest_path(std::u16string(u"Z:\\system\\apps\\game\\game.aif"));
    app.icon_file_path = guest_path(std::u16string(u"Z:\\resource\\apps\\game.mif"));
    const int sides[] = {16, 32, 48};
    // Six bitmaps make three icons, each a picture followed by its mask of the same size. With i /
    // 2 as the icon number, icon n has its picture at rom_records + 0x200 * n and its mask 0x100
    // further on.
    for (int i = 0; i < 6; ++i) {
        epoc::bitwise_bitmap record;
        record.uid = 0x10000040;
        record.header.width = static_cast<u32>(sides[i / 2]);
        record.header.height = static_cast<u32>(sides[i / 2]);
        const address at = rom_records + 0x100 * i;
        a.w.put_bytes(at, &record, sizeof(record));
        app.app_icons.push_back({static_cast<u16>(i / 2), 0, at});
    }
    ASSERT_TRUE(a.svr->add_registration(app));
    constexpr u32 des8_2 = arg_flags(2, type_des8);

    a.w.put_buf(out_des, 100);
    // The list takes 4 bytes for the count and 8 for each of the six sizes, 52 in all. An offer of
    // 40 is answered with the size needed, and nothing is written.
    EXPECT_EQ(a.send(37, ipc_arg(0x4321, 40, static_cast<s32>(out_des), des8_2)), 52);
    EXPECT_EQ(a.w.word(out_des) & 0xFFFFFF, 0u);
    ASSERT_EQ(a.send(37, ipc_arg(0x4321, 52, static_cast<s32>(out_des), des8_2)), 0);
    EXPECT_EQ(a.w.word(out_des) & 0xFFFFFF, 52u);
    // The count covers bitmaps, not icons: masks are listed too, so each side length appears twice
    // in a row. Widths start at offset 12 and heights at 16, with 8 bytes from one entry to the
    // next.
    EXPECT_EQ(a.w.word(out_des + 8), 6u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(a.w.word(out_des + 12 + 8 * i), static_cast<u32>(sides[i / 2]));
        EXPECT_EQ(a.w.word(out_des + 16 + 8 * i), static_cast<u32>(sides[i / 2]));
    }

    // By size index: 32 x 32 is icon 1.
    a.w.put_buf(out_des, 8);
    ASSERT_EQ(a.send(25, ipc_arg(0x4321, 1, static_cast<s32>(out_des), des8_2)), 0);
    EXPECT_EQ(a.w.word(out_des + 8), rom_records + 0x200);
    EXPECT_EQ(a.w.word(out_des + 12), rom_records + 0x300);
    // Three icons have indexes 0 to 2, so 3 is the first one refused.
    EXPECT_EQ(a.send(25, ipc_arg(0x4321, 3, static_cast<s32>(out_des), des8_2)), -6);
    // Width and height given: icon 0 whatever they say.
    a.w.put_buf(out_des, 8);
    ASSERT_EQ(a.send(36, ipc_arg(0x4321, 48, 48, static_cast<s32>(out_des), arg_flags(3, type_des8))), 0);
    EXPECT_EQ(a.w.word(out_des + 8), rom_records);

    a.w.put_buf(out_des, 520);
    ASSERT_EQ(a.send(44, ipc_arg(0x4321, static_cast<s32>(out_des), arg_flags(1, type_des8))), 0);
    // The name is answered with its length in characters in front: Z:\resource\apps\game.mif has
    // 25. It is the separate icon file, not the registration's .aif path.
    EXPECT_EQ(a.w.word(out_des + 8), 25u);
    // An unknown UID gets -1, unlike the -6 for a bad icon index of a known application.
    EXPECT_EQ(a.send(44, ipc_arg(0x9999, static_cast<s32>(out_des), arg_flags(1, type_des8))), -1);
}

// The host-side choice: an icon by index, by size, and the one a list
// shows (an AIF application's nearest to the list size, else icon 0).
TEST(applist_icons, an_icon_is_chosen_by_index_by_size_and_for_a_list) {
    applist_world a;
    // The areas are 2304, 800 and 256, and the middle icon is not square, which lets the rows
    // below tell an equal area from an equal size.
    const vec2 sides[] = {vec2(48, 48), vec2(40, 20), vec2(16, 16)};
    apa_app_registry app;
    app.uid = 0x5555;
    for (int i = 0; i < 6; ++i) {
        epoc::bitwise_bitmap record;
        record.uid = 0x10000040;
        record.header.width = static_cast<u32>(sides[i / 2].x);
        record.header.height = static_cast<u32>(sides[i / 2].y);
        const address at = rom_records + 0x100 * i;
        a.w.put_bytes(at, &record, sizeof(record));
        app.app_icons.push_back({static_cast<u16>(i / 2), 0, at});
    }
    kernel::process *pr = a.w.client_pr;
    const auto icon = a.svr->get_icon(app, 1, pr);
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->index, 1);
    EXPECT_EQ(icon->picture, rom_records + 0x200);
    EXPECT_EQ(icon->mask, rom_records + 0x300);
    EXPECT_EQ(icon->size, vec2(40, 20));
    // Indexes outside 0 to 2 give an empty answer, on both sides of the range.
    EXPECT_FALSE(a.svr->get_icon(app, 3, pr).has_value());
    EXPECT_FALSE(a.svr->get_icon(app, -1, pr).has_value());

    struct row {
        const char *name;
        const char16_t *file;
        vec2 asked;
        int by_size; // -1: none
        int listed;  // -1: none
    } rows[] = {
        // 48 x 48 is above 42 x 29's area; 40 x 20 is the largest below it.
        {"an AIF application", u"Z:\\system\\apps\\game\\game.AIF", vec2(16, 16), 2, 1},
        {"a registration file", u"Z:\\private\\10003a3f\\apps\\game_reg.rsc", vec2(20, 40), 1, 0},
        {"nothing small enough", u"Z:\\system\\apps\\game\\game.aif", vec2(8, 8), -1, 1},
    };
    // The icons stay the same for all rows; only the registration's path and the size asked for
    // change. 20 x 40 has the same area, 800, as icon 1 and takes it without being an exact match.
    // At 8 x 8 the choice by size finds nothing, while the list icon, which does not depend on the
    // asked size, is still 1.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The kind of application is judged by this path's extension, and ".AIF" in capitals
        // counts as well.
        app.rsc_path = guest_path(std::u16string(r.file));
        const auto sized = a.svr->get_icon_by_size(app, r.asked, pr);
        EXPECT_EQ(sized ? sized->index : -1, r.by_size);
        const auto listed = a.svr->get_list_icon(app, pr);
        EXPECT_EQ(listed ? listed->index : -1, r.listed);
    }

    // An AIF application whose icons are all larger than the list size
    // shows icon 0; one whose first picture cannot be found shows none.
    apa_app_registry big = app;
    big.rsc_path = guest_path(std::u16string(u"Z:\\system\\apps\\big\\big.aif"));
    // Keeps the first picture and mask only, the 48 x 48 icon, whose area of 2304 is above the
    // list size's 42 * 29 = 1218.
    big.app_icons.resize(2);
    const auto first = a.svr->get_list_icon(big, pr);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->index, 0);
    big.app_icons[0].bmp_rom_addr = 0xFFFF0000; // unmapped
    // The mask is still readable, but without the picture there is no icon to show, either for a
    // list or by index.
    EXPECT_FALSE(a.svr->get_list_icon(big, pr).has_value());
    EXPECT_FALSE(a.svr->get_icon(big, 0, pr).has_value());
    // A single bitmap remains, with no mask and still at the unmapped address, so asking for its
    // former size finds nothing.
    big.app_icons.resize(1);
    EXPECT_FALSE(a.svr->get_icon_by_size(big, vec2(48, 48), pr).has_value());
}

} // namespace tavrin::framework_test
