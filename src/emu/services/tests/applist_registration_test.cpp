// The registration readers and the commit rule, over resources from the
// fixture builder and the real registration files of the fixture folder.
#include "applist_fixtures.h"

#include <services/applist/aif.h>
#include <services/applist/registration.h>

#include <common/buffer.h>
#include <common/cvt.h>
#include <loader/rsc.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace tavrin;
namespace fs = std::filesystem;
using applist_test::build_files;
using applist_test::have_python;
using applist_test::read_bytes;

namespace {

// Feeds the registration, localisable, caption and AIF readers with bytes held in memory and
// compares the record each one leaves behind, then drives the commit rule and its index with
// records made by hand. The bytes come from the Python builder, from literal lists, from the
// fixture folder or from the fuzz seeds; the builder writes into a folder named after the process,
// which is deleted when the test that made it ends. A stream reads the bytes in place, so the
// buffer has to outlive the stream and whatever reads through it. Tests that need the builder or
// the fixture folder skip themselves when it is absent, so a run without them covers less.
struct temp_dir {
    std::string path = ::testing::TempDir() + "applist_registration_" + std::to_string(::getpid());
    temp_dir() { fs::create_directories(path); }
    ~temp_dir() { fs::remove_all(path); }
};

// Gives one resource of a file as a vector of its own, so the caller can open a second stream on
// it whose offset 0 is the start of the resource. The file's bytes, the stream and the resource
// file all end with this call; the returned vector does not depend on them.
std::vector<u8> resource_of(const std::string &file, int id, bool signature = false) {
    auto bytes = read_bytes(file);
    common::ro_buf_stream s(bytes.data(), bytes.size());
    loader::rsc_file rsc(&s);
    // The localisable test asks for this step before it reads resource 0x1002; the registration
    // tests read resource 1 without it. It has to come before the read, since it acts on the
    // resource file that the read then uses.
    if (signature) {
        rsc.confirm_signature();
    }
    return rsc.read(id);
}

std::string utf8(const std::u16string &s) { return common::ucs2_to_utf8(s); }

} // namespace

TEST(applist_registration, the_executable_path_follows_attributes_drive_and_release) {
    struct row {
        std::u16string app_file;
        u32 attributes;
        drive_number drive;
        bool programs_folder;
        std::u16string expected;
    } rows[] = {
        {u"hello", 0, drive_c, true, u"C:\\system\\programs\\hello.exe"},
        {u"hello", 0, drive_c, false, u"C:\\hello.exe"},
        {u"\\sys\\bin\\game.exe", 0, drive_e, true, u"E:\\system\\programs\\game.exe.exe"},
        {u"c:\\apps\\game.jar", 4, drive_e, true, u"E:\\apps\\game.jar"},
        {u"old", 1, drive_z, false, u"Z:\\old.dll"},
    };
    for (const auto &r : rows) {
        EXPECT_EQ(utf8(registration_app_path(r.app_file, r.attributes, r.drive, r.programs_folder)), utf8(r.expected));
    }
}

// One registration resource cut at several points: what is read before the
// cut stays, the rest keeps the fresh values, and only a cut inside the
// application name or the attributes fails.
TEST(applist_registration, registration_resources_read_as_far_as_they_go) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available for the fixture builder";
    }
    temp_dir dir;
    const std::string fields = "\"app_file\":\"game\",\"attributes\":2,\"localisable\":\"\\\\res\\\\game_loc\","
                               "\"localisable_id\":7,\"hidden\":-1,\"embeddability\":2,\"group\":\"Games\","
                               "\"screen\":3,\"data_types\":[[5,\"text/a\"],[6,\"text/b\"]]";
    // Offsets: the name's length at 8, a pad byte, 4 units; the attributes
    // at 18.
    struct row {
        // The expected values of a cut row are those of a fresh record wherever the reader did not
        // get that far: an empty path, localisable id 1, no data types and screen 0.
        const char *name;
        // Counted in bytes of the resource. The name's units fill 10 to 17 and the attributes 18
        // to 21, so 12 leaves one unit of the name, 20 leaves half of the attributes and 22 ends
        // just behind them. At 20 the name is complete, yet the path stays empty, because it is
        // built from the name and the attributes together.
        int cut; // -1: whole
        bool result;
        const char *app_path;
        u32 localisable_id;
        // The list of data types is taken whole or not at all: a cut in the second type gives 0
        // here, not 1, while the fields read earlier, id 7 and screen 3, stay.
        int types;
        u8 screen;
    } rows[] = {
        {"whole", -1, true, "C:\\system\\programs\\game.exe", 7, 2, 3},
        {"inside the name", 12, false, "", 1, 0, 0},
        {"inside the attributes", 20, false, "", 1, 0, 0},
        {"after the attributes", 22, true, "C:\\system\\programs\\game.exe", 1, 0, 0},
        {"inside the second data type", -4, true, "C:\\system\\programs\\game.exe", 7, 0, 3},
    };
    std::vector<std::string> items;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        std::string cut;
        if (rows[i].cut != -1) {
            cut = ",\"cut\":" + std::to_string(rows[i].cut);
        }
        items.push_back("{\"kind\":\"registration\",\"out\":\"r" + std::to_string(i) + ".rsc\",\"uid3\":1," + fields +
            cut + "}");
    }
    // Negative cuts count from the end: measure the whole resource first.
    build_files(dir.path, {items[0]});
    // Resource 1 is measured, not the file, because the builder's cut applies to the resource and
    // the file around it is longer.
    const std::size_t whole = resource_of(dir.path + "/r0.rsc", 1).size();
    // Item 4 is the row with cut -4, and 8 is the length of the text being replaced. A row put in
    // front of it moves the index, and another negative cut needs a replacement of its own, as the
    // builder is given counts from the start.
    items[4].replace(items[4].find("\"cut\":-4"), 8, "\"cut\":" + std::to_string(whole - 4));
    build_files(dir.path, items);
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto &r = rows[i];
        SCOPED_TRACE(r.name);
        auto res = resource_of(dir.path + "/r" + std::to_string(i) + ".rsc", 1);
        // An empty resource would make the failing rows pass for the wrong reason, so the build
        // and the extraction are checked before the reader runs.
        ASSERT_FALSE(res.empty());
        common::ro_buf_stream s(res.data(), res.size());
        apa_app_registry reg;
        EXPECT_EQ(read_registeration_info(s, reg, drive_c, true), r.result);
        EXPECT_EQ(common::ucs2_to_utf8(reg.full_name), r.app_path);
        EXPECT_EQ(reg.localised_info_rsc_id, r.localisable_id);
        EXPECT_EQ(reg.data_types.size(), static_cast<std::size_t>(r.types));
        EXPECT_EQ(reg.default_screen_number, r.screen);
        // Row 0 is the one with every field present, so the remaining fields are checked on it
        // alone. The hidden value comes back as the stored -1 and is not turned into 1, the
        // localisable path has no drive yet, and the data types keep the order of the resource.
        if (i == 0) {
            EXPECT_EQ(reg.caps.flags, 2u);
            EXPECT_EQ(reg.caps.is_hidden, -1);
            EXPECT_EQ(reg.caps.embeddability, 2);
            EXPECT_EQ(utf8(reg.caps.group_name), "Games");
            EXPECT_EQ(reg.localised_info_rsc_path, guest_path(std::u16string(u"\\res\\game_loc")));
            EXPECT_EQ(reg.data_types[1].type, "text/b");
            EXPECT_EQ(reg.data_types[1].priority, 6);
        }
    }
}

TEST(applist_registration, localisable_information_and_a_view_cut_short) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available for the fixture builder";
    }
    temp_dir dir;
    // Three views of falling completeness: the first has all its fields, the second a UID and a
    // caption, the third just a UID. The reader has to step over the absent fields correctly to
    // find UID 19 at the end.
    const std::string views = "\"views\":[{\"uid\":17,\"screen_mode\":1,\"caption\":\"First\",\"icon_count\":2,"
                              "\"icon_file\":\"\\\\v1.mif\"},{\"uid\":18,\"caption\":\"Second view\"},{\"uid\":19}]";
    const std::string base = "\"caption\":\"Long caption\",\"short_caption\":\"Short\",\"icon_count\":3,"
                             "\"icon_file\":\"\\\\resource\\\\apps\\\\game.mif\"," + views;
    build_files(dir.path, {"{\"kind\":\"localisable\",\"out\":\"whole.rsc\"," + base + "}"});
    const auto whole = resource_of(dir.path + "/whole.rsc", 0x1002, true);
    ASSERT_FALSE(whole.empty());
    {
        // A scope of its own lets the cut half below use the same names with a fresh stream and a
        // fresh record.
        common::ro_buf_stream s(whole.data(), whole.size());
        apa_app_registry reg;
        EXPECT_TRUE(read_localised_registration_info(s, reg, drive_c));
        EXPECT_EQ(utf8(reg.caption), "Long caption");
        EXPECT_EQ(utf8(reg.short_caption), "Short");
        EXPECT_EQ(reg.icon_count, 3);
        EXPECT_EQ(reg.icon_file_path, guest_path(std::u16string(u"\\resource\\apps\\game.mif")));
        // The size is asserted before the elements are used, because an index past the end would
        // crash the test program instead of failing this test.
        ASSERT_EQ(reg.view_datas.size(), 3u);
        EXPECT_EQ(reg.view_datas[0].uid, 17u);
        EXPECT_EQ(reg.view_datas[0].screen_mode, 1);
        EXPECT_EQ(reg.view_datas[0].icon_count, 2);
        EXPECT_EQ(reg.view_datas[0].icon_file_path, guest_path(std::u16string(u"\\v1.mif")));
        EXPECT_EQ(reg.view_datas[2].uid, 19u);
    }
    // Cut inside the second view's caption: the first view is whole, the
    // second has its UID, the third stays empty.
    std::vector<u8> cut(whole.begin(), whole.end() - 40);
    common::ro_buf_stream s(cut.data(), cut.size());
    apa_app_registry reg;
    // A cut gives false here, yet what was read before it stays in the record. A caller that gets
    // false therefore can't assume an untouched record.
    EXPECT_FALSE(read_localised_registration_info(s, reg, drive_c));
    // Three entries exist although reading stopped in the second: the list gets its size from the
    // stored count before the views are filled, so a trailing entry may hold nothing but fresh
    // values.
    ASSERT_EQ(reg.view_datas.size(), 3u);
    EXPECT_EQ(utf8(reg.view_datas[0].caption), "First");
    EXPECT_EQ(reg.view_datas[1].uid, 18u);
    // The units of the caption that were still there are not kept. A text is stored when it is
    // complete, the same rule the next test checks on single texts.
    EXPECT_TRUE(reg.view_datas[1].caption.empty());
    EXPECT_EQ(reg.view_datas[2].uid, 0u);
}

// A text is a length byte, a pad byte if the units would otherwise start at an odd offset, then
// two bytes a unit. With the length at offset 0 the units start at 2 after a pad; with the length
// at 1 they start at 2 directly. The parity is that of the position in the stream, so a text has
// to be read from a stream that starts where its resource starts.
TEST(applist_registration, texts_refuse_long_lengths_and_paths_refuse_nul) {
    struct row {
        const char *name;
        std::vector<u8> bytes;
        u32 skip; // bytes before the text
        bool text_ok;
        bool path_ok;
        // Expected text of the rows that succeed. The row with a NUL gives its length explicitly,
        // since a string made from the bare literal would end at the NUL and hold one unit instead
        // of two.
        std::u16string text;
    } rows[] = {
        {"even offset: a pad byte", {2, 0, 'a', 0, 'b', 0}, 0, true, true, u"ab"},
        {"odd offset: no pad byte", {0, 2, 'a', 0, 'b', 0}, 1, true, true, u"ab"},
        {"length 128", {0x80, 'a', 0}, 0, false, false, u"keep"},
        {"cut short", {3, 0, 'a', 0}, 0, false, false, u"keep"},
        {"a NUL unit", {2, 0, 'a', 0, 0, 0}, 0, true, false, std::u16string(u"a\0", 2)},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A value that no row's bytes contain shows whether a failed read leaves the destination
        // alone; an empty start could not tell an untouched string from a cleared one.
        std::u16string text = u"keep";
        common::ro_buf_stream s(r.bytes.data(), r.bytes.size());
        s.seek(r.skip, common::seek_where::beg);
        EXPECT_EQ(read_str16_aligned(s, text), r.text_ok);
        if (r.text_ok) {
            EXPECT_EQ(text, r.text);
        } else {
            EXPECT_EQ(text, u"keep");
        }
        guest_path path(std::u16string(u"\\old"));
        // The first stream has moved past the text, so the path reader gets a stream of its own,
        // set to the same offset. That offset must match, as it decides whether a pad byte is
        // expected.
        common::ro_buf_stream p(r.bytes.data(), r.bytes.size());
        p.seek(r.skip, common::seek_where::beg);
        EXPECT_EQ(read_path_aligned(p, path), r.path_ok);
        if (!r.path_ok) {
            EXPECT_EQ(path, guest_path(std::u16string(u"\\old")));
        }
    }
}

TEST(applist_registration, commit_keeps_one_record_per_file_and_per_uid) {
    // Sets just the fields the commit rule is tested on: UID, drive, file and time. The full name
    // stays empty, so it differs from the file's path, which is what tells such a record from a
    // bare executable.
    const auto rec = [](u32 uid, drive_number drive, const char16_t *path, u64 time) {
        apa_app_registry r;
        r.uid = uid;
        r.land_drive = drive;
        r.rsc_path = guest_path(std::u16string(path));
        r.last_rsc_modified = time;
        return r;
    };
    // An executable listed by itself: its record's file is the executable.
    const auto bare = [&](u32 uid, drive_number drive, const char16_t *path) {
        apa_app_registry r = rec(uid, drive, path, 1);
        r.full_name = path;
        return r;
    };
    // One commit and the answer expected from it: true if the record went into the list, false if
    // it was dropped.
    struct step {
        apa_app_registry reg;
        bool changed;
    };
    struct row {
        const char *name;
        std::vector<step> steps;
        // Order matters, because a record that replaces another goes to the end instead of taking
        // its place. In the first row A and B are listed, then A comes with time 6 instead of 5:
        // the old A is removed, B moves to the front and the new A follows it. The second commit
        // there, c:/A.RSC with time 5, is the same file by the path comparison and changes
        // nothing.
        std::vector<std::u16string> paths; // the list afterwards, in order
    } rows[] = {
        {"an unchanged file is dropped, a changed one replaces it",
            {{rec(1, drive_c, u"C:\\a.rsc", 5), true}, {rec(1, drive_c, u"c:/A.RSC", 5), false},
                {rec(2, drive_c, u"C:\\b.rsc", 1), true}, {rec(1, drive_c, u"C:\\a.rsc", 6), true}},
            {u"C:\\b.rsc", u"C:\\a.rsc"}},
        {"C: beats Z: whichever comes first",
            {{rec(3, drive_z, u"Z:\\g.rsc", 1), true}, {rec(3, drive_c, u"C:\\g.rsc", 1), true},
                {rec(3, drive_z, u"Z:\\g2.rsc", 1), false}},
            {u"C:\\g.rsc"}},
        {"C: beats E:, and on one drive the first stays",
            {{rec(4, drive_e, u"E:\\h.rsc", 1), true}, {rec(4, drive_c, u"C:\\h.rsc", 1), true},
                {rec(4, drive_e, u"E:\\h.rsc", 2), false}, {rec(4, drive_c, u"C:\\h2.rsc", 1), false}},
            {u"C:\\h.rsc"}},
        {"E: beats Z:", {{rec(5, drive_e, u"E:\\i.rsc", 1), true}, {rec(5, drive_z, u"Z:\\i.rsc", 1), false}},
            {u"E:\\i.rsc"}},
        {"a registration found after a bare executable of its UID replaces it",
            {{bare(6, drive_c, u"C:\\sys\\bin\\g.exe"), true}, {rec(6, drive_z, u"Z:\\g_reg.rsc", 1), true}},
            {u"Z:\\g_reg.rsc"}},
        {"a bare executable found after a registration of its UID is dropped",
            {{rec(7, drive_z, u"Z:\\k_reg.rsc", 1), true}, {bare(7, drive_c, u"C:\\sys\\bin\\k.exe"), false}},
            {u"Z:\\k_reg.rsc"}},
        {"two bare executables follow the drive order",
            {{bare(8, drive_z, u"Z:\\sys\\bin\\m.exe"), true}, {bare(8, drive_c, u"C:\\sys\\bin\\m.exe"), true}},
            {u"C:\\sys\\bin\\m.exe"}},
        {"UID 0 is never merged",
            {{rec(0, drive_c, u"C:\\x.rsc", 1), true}, {rec(0, drive_c, u"C:\\y.rsc", 1), true}},
            {u"C:\\x.rsc", u"C:\\y.rsc"}},
    };
    // Not const, because the records are moved out of the table as they are committed; a row can
    // be run once.
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Once with an index kept across the steps, as the server keeps it,
        // and once with none.
        std::vector<apa_app_registry> kept;
        registry_index index;
        std::vector<apa_app_registry> list;
        for (auto &s : r.steps) {
            // Both lists need the record, so the first commit gets a copy and the second takes the
            // original. Swapping the two without moving the copy would commit an emptied record.
            apa_app_registry copy = s.reg;
            EXPECT_EQ(commit_registry(kept, index, std::move(copy)), s.changed);
            EXPECT_EQ(commit_registry(list, std::move(s.reg)), s.changed);
        }
        ASSERT_EQ(list.size(), r.paths.size());
        ASSERT_EQ(kept.size(), r.paths.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].rsc_path, guest_path(r.paths[i]));
            EXPECT_EQ(kept[i].rsc_path, guest_path(r.paths[i]));
            // The kept index points at every record where it now is.
            EXPECT_EQ(index.find_path(guest_path(r.paths[i])), std::optional<std::size_t>(i));
            // Compared by UID and not by position: in the UID 0 row two records share the number,
            // and the look-up answers with one place for both.
            EXPECT_EQ(kept[*index.find_uid(kept, kept[i].uid)].uid, kept[i].uid);
        }
    }
    // Appended in commit order, then sorted as unsigned numbers.
    std::vector<apa_app_registry> list;
    for (u32 uid : {0x80000000u, 0x7FFFFFFFu, 1u}) {
        // The last three bits of the UID choose the letter: 0x80000000 gives a, 0x7FFFFFFF gives h
        // and 1 gives b. The paths must differ, or a later commit would count as a change of the
        // same file and replace the earlier record.
        commit_registry(list, rec(uid, drive_c, (u"C:\\" + std::u16string(1, u'a' + (uid & 7))).c_str(), 1));
    }
    EXPECT_EQ(list.back().uid, 1u);
    // Committing does not sort, so UID 1 is still last before this call. A signed comparison would
    // put 0x80000000 first, as the lowest negative number; here it has to end up last.
    sort_registry_list(list);
    EXPECT_EQ(list[0].uid, 1u);
    EXPECT_EQ(list[2].uid, 0x80000000u);
}

// A list may hold two records of one UID (a loaded state keeps what it
// had): the index answers as a walk from the start would, and the UID's
// second record takes the contest once the first is replaced.
TEST(applist_registration, the_index_finds_what_a_walk_of_the_list_finds) {
    const auto rec = [](u32 uid, drive_number drive, const char16_t *path, u64 modified) {
        apa_app_registry r;
        r.uid = uid;
        r.land_drive = drive;
        r.rsc_path = guest_path(path);
        r.last_rsc_modified = modified;
        return r;
    };
    // Filled directly, because committing these records one by one would merge the two of UID 7
    // and leave nothing to test.
    std::vector<apa_app_registry> list = {rec(7, drive_d, u"D:\\a.rsc", 1), rec(8, drive_c, u"C:\\b.rsc", 1),
        rec(7, drive_c, u"C:\\c.rsc", 1)};
    registry_index index(list);
    EXPECT_EQ(index.find_uid(list, 7), std::optional<std::size_t>(0));
    // The third argument is the place to continue after: from 0 the next record of UID 7 is at 2.
    // UID 8 has no further record after its own place 1, so the next check gets nothing.
    EXPECT_EQ(index.find_uid(list, 7, 0), std::optional<std::size_t>(2));
    EXPECT_EQ(index.find_uid(list, 8, 1), std::nullopt);
    EXPECT_EQ(index.find_uid(list, 9), std::nullopt);
    EXPECT_EQ(index.find_path(guest_path(u"c:/B.RSC")), std::optional<std::size_t>(1));
    // D:\a.rsc changes on E:: its old record goes, and C:'s record of the
    // UID beats it.
    EXPECT_FALSE(commit_registry(list, index, rec(7, drive_e, u"D:\\a.rsc", 2)));
    // The false above speaks of the incoming record, which was not listed; the list still shrank
    // from three to two. What remains is B at 0 and C:'s record at 1, so the index had to move
    // both places down by one.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(index.find_path(guest_path(u"D:\\a.rsc")), std::nullopt);
    EXPECT_EQ(index.find_uid(list, 7), std::optional<std::size_t>(1));
    // After a sort the index is rebuilt and points at the new places.
    EXPECT_TRUE(commit_registry(list, index, rec(1, drive_c, u"C:\\z.rsc", 1)));
    sort_registry_list(list);
    // The index stores places in the list, and sorting moves records without telling it. Before
    // the sort the UIDs stand as 8, 7, 1 and afterwards as 1, 7, 8, so without a rebuild the
    // look-ups for 1 and 8 would name each other's record.
    index.rebuild(list);
    EXPECT_EQ(index.find_path(guest_path(u"C:\\z.rsc")), std::optional<std::size_t>(0));
    EXPECT_EQ(index.find_uid(list, 7), std::optional<std::size_t>(1));
    EXPECT_EQ(index.find_uid(list, 8), std::optional<std::size_t>(2));
}

TEST(applist_registration, caption_files_take_only_usable_captions) {
    if (!have_python()) {
        GTEST_SKIP() << "python3 is not available for the fixture builder";
    }
    temp_dir dir;
    build_files(dir.path, {"{\"kind\":\"caption\",\"out\":\"a.rsc\",\"short_caption\":\"S\",\"caption\":\"Long\"}",
                              "{\"kind\":\"caption\",\"out\":\"b.rsc\",\"short_caption\":\"\\u0000x\","
                              "\"caption\":\"\"}"});
    struct row {
        const char *file;
        // In b.rsc the short caption starts with a NUL and the caption is empty. Neither is
        // usable, so both old texts stay, and the reader still answers true: a caption it refuses
        // is not a failed read.
        const char *short_caption;
        const char *caption;
    } rows[] = {{"a.rsc", "S", "Long"}, {"b.rsc", "old short", "old"}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.file);
        auto bytes = read_bytes(dir.path + "/" + r.file);
        // The old caption reader takes the whole file and not an extracted resource, unlike the
        // registration readers.
        common::ro_buf_stream s(bytes.data(), bytes.size());
        apa_app_registry reg;
        reg.caption = u"old";
        reg.short_caption = u"old short";
        EXPECT_TRUE(read_caption_data_oldarch(s, reg));
        EXPECT_EQ(utf8(reg.short_caption), r.short_caption);
        EXPECT_EQ(utf8(reg.caption), r.caption);
    }
}

// Every registration file of the fixture folder reads, with the third UID
// of its file; every AIF that is not an 8-bit store gives its icons.
TEST(applist_registration, the_fixture_registrations_and_aif_icons_read) {
    const fs::path root(TAVRIN_FIXTURES_DIR);
    if (!fs::is_directory(root / "rsc") || !fs::is_directory(root / "aif")) {
        GTEST_SKIP() << "fixture folder absent: " << root;
    }
    int registrations = 0;
    for (const auto &entry : fs::directory_iterator(root / "rsc")) {
        auto bytes = read_bytes(entry.path().string());
        common::ro_buf_stream s(bytes.data(), bytes.size());
        loader::rsc_file rsc(&s);
        // The folder holds other resource files too, and those are passed over by their third UID,
        // index 2 counting from 0.
        if (rsc.get_uid(2) != 0x101F8021) {
            continue;
        }
        SCOPED_TRACE(entry.path().filename().string());
        ++registrations;
        auto one = rsc.read(1);
        ASSERT_FALSE(one.empty());
        common::ro_buf_stream res(one.data(), one.size());
        apa_app_registry reg;
        EXPECT_TRUE(read_registeration_info(res, reg, drive_c, false));
        EXPECT_GT(reg.full_name.size(), 4u);
        EXPECT_EQ(reg.full_name.substr(0, 3), u"C:\\");
    }
    // The loop checks nothing if every file is passed over, so a lower bound on the count keeps
    // the test from succeeding on an emptied or wrong folder. The AIF loop below ends with the
    // same kind of check.
    EXPECT_GE(registrations, 6);
    int aifs = 0;
    for (const auto &entry : fs::directory_iterator(root / "aif")) {
        SCOPED_TRACE(entry.path().filename().string());
        auto bytes = read_bytes(entry.path().string());
        // The four bytes are put together lowest first, so 12 34 00 10 in hexadecimal would read
        // as 0x10003412. The size check comes first because bytes 4 to 7 must exist, and the cast
        // keeps a top byte of 0x80 or more from being shifted into the sign of an int.
        if (bytes.size() < 8 || (bytes[4] | bytes[5] << 8 | bytes[6] << 16 | u32(bytes[7]) << 24) == aif_uid_narrow_store) {
            continue;
        }
        ++aifs;
        common::ro_buf_stream s(bytes.data(), bytes.size());
        std::vector<apa_app_icon> icons;
        EXPECT_TRUE(read_icon_data_aif(s, nullptr, icons, 0));
        EXPECT_GE(icons.size(), 2u);
        // Each icon adds two entries, a bitmap and its mask, so an odd count would mean that one
        // half was lost.
        EXPECT_EQ(icons.size() % 2, 0u);
    }
    EXPECT_GE(aifs, 2);
}

// Every prefix of the fuzz seeds through every reader: a cut file fails or
// reads less, and nothing is read outside the bytes (the sanitizer build
// checks that).
TEST(applist_registration, every_cut_of_the_seed_files_stays_inside_its_bytes) {
    const fs::path seeds = fs::path(TAVRIN_SOURCE_ROOT) / "src/emu/services/fuzz/corpus/applist_registration";
    int files = 0;
    for (const auto &entry : fs::directory_iterator(seeds)) {
        ++files;
        const auto whole = read_bytes(entry.path().string());
        // Runs from the empty file up to and including the whole one; the checks on complete AIF
        // seeds need that last step.
        for (std::size_t cut = 0; cut <= whole.size(); ++cut) {
            // A copy of exactly `cut` bytes, so that a read past it is a
            // heap overflow rather than a read of the rest.
            std::vector<u8> bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            common::ro_buf_stream stream(bytes.data(), bytes.size());
            loader::rsc_file rsc(&stream);
            std::vector<u8> one = rsc.read(1);
            common::ro_buf_stream res(one.data(), one.size());
            // One record goes through all the readers in turn, so the later ones also meet fields
            // already filled by the earlier ones.
            apa_app_registry reg;
            read_registeration_info(res, reg, drive_e, true);
            common::ro_buf_stream loc(one.data(), one.size());
            read_localised_registration_info(loc, reg, drive_e);
            common::ro_buf_stream aif(bytes.data(), bytes.size());
            aif_listing listing;
            const bool read = read_registeration_info_aif(aif, reg, drive_c, 2, &listing);
            std::vector<apa_app_icon> icons;
            // Uses the stream the AIF record was just read from, while the fixture test above
            // starts on a fresh one; the icon reader has to work from either position.
            const bool icons_read = read_icon_data_aif(aif, nullptr, icons, 0);
            // Between 16 bytes and the full length either answer is accepted, since it depends on
            // where the cut falls. For seeds of other kinds the results are ignored and the run
            // itself is the test.
            if (entry.path().extension() == ".aif") {
                // No header, no record; the whole file reads with its icons.
                if (cut < 16) {
                    EXPECT_FALSE(read) << entry.path() << " cut at " << cut;
                } else if (cut == whole.size()) {
                    EXPECT_TRUE(read && icons_read) << entry.path();
                }
            }
            common::ro_buf_stream caption(bytes.data(), bytes.size());
            read_caption_data_oldarch(caption, reg);
        }
    }
    // An exact count: a seed added to or taken from the folder has to be matched here.
    EXPECT_EQ(files, 5);
}
