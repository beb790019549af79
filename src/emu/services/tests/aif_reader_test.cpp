// The AIF readers over files built here in both forms, cut and hostile
// variants, and the real files of the fixture folder.
#include "fbs_world.h"

#include <services/applist/aif.h>
#include <services/applist/applist.h>
#include <services/fbs/bitmap.h>

#include <common/buffer.h>
#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tavrin {
namespace {

struct bytes_out {
    std::vector<u8> b;

    u32 at() const { return static_cast<u32>(b.size()); }
    void u8_(u8 v) { b.push_back(v); }
    void u16_(u16 v) {
        u8_(static_cast<u8>(v));
        u8_(static_cast<u8>(v >> 8));
    }
    void u32_(u32 v) {
        u16_(static_cast<u16>(v));
        u16_(static_cast<u16>(v >> 16));
    }
    void patch32(u32 where, u32 v) {
        for (int i = 0; i < 4; ++i) {
            b[where + i] = static_cast<u8>(v >> (8 * i));
        }
    }
    // A compact count of up to 16,383.
    void count(u32 n) {
        if (n <= 127) {
            u8_(static_cast<u8>(n << 1));
        } else {
            u16_(static_cast<u16>((n << 2) | 1));
        }
    }
    // ASCII text compresses to itself.
    void store_string(const std::string &s) {
        count(static_cast<u32>(s.size()) << 1);
        b.insert(b.end(), s.begin(), s.end());
    }
};

struct store_caption {
    std::string text;
    u16 language;
    bool bad_offset = false;
};

struct store_aif {
    u32 uid2 = 0x10003A38;
    u32 uid3 = 0x10203040;
    std::vector<store_caption> captions;
    u32 icons = 0;
    u32 cap_version = 4;
    std::string group = "Games";
    u32 flags = 6;
    // Absent when negative.
    s32 sections = 3;

    std::vector<u8> build() const {
        bytes_out o;
        o.u32_(0x10000037);
        o.u32_(uid2);
        o.u32_(uid3);
        o.u32_(0);
        o.u32_(0); // root, patched below
        std::vector<u32> offsets;
        for (const auto &c : captions) {
            offsets.push_back(c.bad_offset ? 0x7FFFFFF0 : o.at());
            o.store_string(c.text);
        }
        const u32 type_at = o.at();
        o.count(10 << 1);
        const std::string mime = "text/plain";
        o.b.insert(o.b.end(), mime.begin(), mime.end());
        const u32 view_at = o.at();
        o.u32_(0xABCD);
        o.u32_(static_cast<u32>(-1));
        o.count(2);
        o.store_string("View");
        o.u16_(2);
        o.store_string("Vue");
        o.u16_(1);
        o.count(3);
        const u32 owned_at = o.at();
        o.store_string("c:\\data.dat");

        o.patch32(16, o.at());
        o.count(static_cast<u32>(captions.size()));
        for (std::size_t i = 0; i < captions.size(); ++i) {
            o.u32_(offsets[i]);
            o.u16_(captions[i].language);
        }
        o.count(icons);
        for (u32 i = 0; i < icons; ++i) {
            o.u32_(0);
            o.u16_(static_cast<u16>(i));
        }
        o.u32_(cap_version);
        o.u32_(2);          // embeddability
        o.u32_(7);          // new-file support
        o.u32_(0);          // hidden
        o.u32_(1);          // launch in the background
        if (cap_version != 1 && cap_version != 2) {
            o.store_string(group);
            if (cap_version != 3) {
                o.u32_(flags);
            }
        }
        if (sections >= 0) {
            o.u32_(static_cast<u32>(sections));
            o.count(1);
            o.u32_(type_at);
            o.u16_(static_cast<u16>(-5));
            o.count(1);
            o.u32_(view_at);
            o.count(1);
            o.u32_(owned_at);
        }
        return o.b;
    }
};

bool read_aif(const std::vector<u8> &file, apa_app_registry &reg, language lang, aif_listing *listing = nullptr) {
    common::ro_buf_stream s(file.data(), file.size());
    return read_registeration_info_aif(s, reg, drive_e, lang, listing);
}

TEST(aif_reader, a_stream_store_aif_with_every_section) {
    store_aif a;
    a.captions = {{"Deux", 2}, {"One", 1}, {"Trois", 3, true}};
    a.icons = 2;
    const auto file = a.build();

    apa_app_registry reg;
    ASSERT_TRUE(read_aif(file, reg, 1));
    EXPECT_EQ(reg.uid, 0x10203040u);
    EXPECT_EQ(reg.caption, u"One");
    EXPECT_EQ(reg.short_caption, u"One");
    EXPECT_EQ(reg.icon_count, 0);
    EXPECT_EQ(reg.caps.embeddability, 2);
    EXPECT_EQ(reg.caps.supports_new_file, 1);
    EXPECT_EQ(reg.caps.is_hidden, 0);
    EXPECT_EQ(reg.caps.launch_in_background, 1);
    EXPECT_EQ(reg.caps.group_name, u"Games");
    EXPECT_EQ(reg.caps.flags, 6u);
    ASSERT_EQ(reg.data_types.size(), 1u);
    EXPECT_EQ(reg.data_types[0].type, "text/plain");
    EXPECT_EQ(reg.data_types[0].priority, -5);
    ASSERT_EQ(reg.view_datas.size(), 1u);
    EXPECT_EQ(reg.view_datas[0].uid, 0xABCDu);
    EXPECT_EQ(reg.view_datas[0].screen_mode, -1);
    EXPECT_EQ(reg.view_datas[0].caption, u"Vue"); // the one in the requested language
    EXPECT_EQ(reg.view_datas[0].icon_count, 3);
    ASSERT_EQ(reg.ownership_list.size(), 1u);
    EXPECT_EQ(reg.ownership_list[0], u"c:\\data.dat");

    // No caption in the language asked for: the first one. The broken third
    // entry is never read as long as the choice is made before it.
    apa_app_registry other;
    ASSERT_TRUE(read_aif(file, other, 9));
    EXPECT_EQ(other.caption, u"Deux");
    apa_app_registry third;
    EXPECT_FALSE(read_aif(file, third, 3));

    // A listing reads every entry, so the broken one fails it.
    aif_listing listing;
    apa_app_registry listed;
    EXPECT_FALSE(read_aif(file, listed, 1, &listing));
    a.captions[2].bad_offset = false;
    listing = {};
    ASSERT_TRUE(read_aif(a.build(), listed, 1, &listing));
    EXPECT_EQ(listed.caption, u"One");
    ASSERT_EQ(listing.captions.size(), 3u);
    EXPECT_EQ(listing.captions[2].language, 3);
    EXPECT_EQ(listing.captions[2].text, u"Trois");
    EXPECT_EQ(listing.icons, 2u);
}

TEST(aif_reader, capability_versions_and_missing_sections) {
    struct row {
        u32 version;
        s32 sections;
        std::u16string group;
        u32 flags;
    } rows[] = {
        // Versions 1 and 2 end before the group name; flags keep the DLL bit.
        {1, 0, u"", 1},
        {2, 0, u"", 1},
        {3, -1, u"Games", 1},
        // Version 4 replaces the flags with the stored word.
        {4, 0, u"Games", 6},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.version);
        store_aif a;
        a.captions = {{"Only", 1}};
        a.cap_version = r.version;
        a.sections = r.sections;
        apa_app_registry reg;
        ASSERT_TRUE(read_aif(a.build(), reg, 1));
        EXPECT_EQ(reg.caps.group_name, r.group);
        EXPECT_EQ(reg.caps.flags, r.flags);
        EXPECT_EQ(reg.caps.launch_in_background, r.version == 1 ? 0 : 1);
        EXPECT_TRUE(reg.data_types.empty());
        EXPECT_TRUE(reg.view_datas.empty());
    }
    // A group name longer than its descriptor is not taken.
    store_aif a;
    a.captions = {{"Only", 1}};
    a.group = std::string(17, 'g');
    apa_app_registry reg;
    ASSERT_TRUE(read_aif(a.build(), reg, 1));
    EXPECT_EQ(reg.caps.group_name, u"");
}

TEST(aif_reader, cut_hostile_and_foreign_files_are_refused) {
    store_aif a;
    a.captions = {{"Deux", 2}, {"One", 1}};
    const auto file = a.build();
    for (std::size_t cut = 0; cut < file.size(); ++cut) {
        apa_app_registry reg;
        reg.uid = 77;
        const std::vector<u8> part(file.begin(), file.begin() + cut);
        // The sections after the capability are optional; everything before
        // them is required.
        const bool ok = read_aif(part, reg, 1);
        if (cut < 16) {
            EXPECT_FALSE(ok) << cut;
            EXPECT_EQ(reg.uid, 77u) << cut;
        }
        if (ok) {
            EXPECT_EQ(reg.caption, u"One") << cut;
        }
    }

    // A caption count far beyond the file.
    std::vector<u8> hostile = file;
    const u32 root = hostile[16] | hostile[17] << 8;
    hostile.resize(root);
    for (const u8 v : {0xFB, 0xFF, 0xFF, 0x0F}) {
        hostile.push_back(v);
    }
    apa_app_registry reg;
    EXPECT_FALSE(read_aif(hostile, reg, 1));

    // The 8-bit stores and other files are not AIFs; the record is untouched.
    for (const auto &[uid1, uid2] : std::vector<std::pair<u32, u32>>{{0x10000037, 0x1000006A}, {0x10000041, 0}}) {
        std::vector<u8> foreign = file;
        for (int i = 0; i < 4; ++i) {
            foreign[i] = static_cast<u8>(uid1 >> (8 * i));
            foreign[4 + i] = static_cast<u8>(uid2 >> (8 * i));
        }
        apa_app_registry untouched;
        untouched.uid = 5;
        EXPECT_FALSE(read_aif(foreign, untouched, 1));
        EXPECT_EQ(untouched.uid, 5u);
        EXPECT_TRUE(untouched.caption.empty());
    }
}

// A resource file of the UID-headed layout holding one resource, raw.
std::vector<u8> rsc_one(const std::vector<u8> &resource) {
    bytes_out o;
    o.u32_(0x101F4A6B);
    o.u32_(0);
    o.u32_(0);
    o.u32_(0);
    o.u8_(0);
    o.u16_(static_cast<u16>(resource.size()));
    o.u8_(0); // no resource holds compressed Unicode
    const u32 data = o.at();
    o.b.insert(o.b.end(), resource.begin(), resource.end());
    const u32 index = o.at();
    o.u16_(static_cast<u16>(data));
    o.u16_(static_cast<u16>(index));
    return o.b;
}

// 16-bit resource text: length, a pad byte when then odd, the units.
void resource_text(bytes_out &o, const std::u16string &s) {
    o.u8_(static_cast<u8>(s.size()));
    if (s.empty()) {
        return;
    }
    if (o.at() & 1) {
        o.u8_(0);
    }
    for (const char16_t c : s) {
        o.u16_(c);
    }
}

std::vector<u8> resource_aif(const std::vector<std::pair<u16, std::u16string>> &captions, bool whole = true) {
    bytes_out r;
    r.u32_(0xE1234567);
    r.u16_(4); // icons
    r.u16_(static_cast<u16>(captions.size()));
    for (const auto &[lang, text] : captions) {
        r.u16_(lang);
        resource_text(r, text);
    }
    r.u8_(1); // hidden
    r.u8_(0xFF); // embeddability -1
    r.u8_(1);
    r.u8_(0);
    resource_text(r, u"Arcade");
    if (whole) {
        r.u16_(1);
        r.u16_(static_cast<u16>(-2));
        r.u8_(3);
        r.b.insert(r.b.end(), {'a', '/', 'b'});
        r.u16_(1); // one view with as many captions as the application
        r.u32_(0x51);
        r.u32_(2);
        r.u16_(0);
        for (const auto &[lang, text] : captions) {
            r.u16_(lang);
            resource_text(r, text + u"!");
        }
        r.u16_(1);
        resource_text(r, u"e:\\owned.txt");
    }
    const auto rsc = rsc_one(r.b);
    bytes_out o;
    o.u32_(0x101FB032);
    o.u32_(0);
    o.u32_(0x10AABBCC);
    o.u32_(0);
    o.u32_(static_cast<u32>(rsc.size()));
    o.b.insert(o.b.end(), rsc.begin(), rsc.end());
    return o.b;
}

TEST(aif_reader, resource_form_captions_and_records) {
    struct row {
        std::vector<std::pair<u16, std::u16string>> captions;
        language lang;
        std::u16string expected;
    } rows[] = {
        {{{1, u"A"}, {2, u"B"}}, 2, u"B"},
        {{{1, u"A"}, {2, u"B"}}, 3, u"A"},
        {{{1, u""}, {2, u"B"}}, 3, u"B"},
        {{}, 1, u""},
    };
    for (const auto &r : rows) {
        apa_app_registry reg;
        ASSERT_TRUE(read_aif(resource_aif(r.captions), reg, r.lang));
        EXPECT_EQ(reg.caption, r.expected);
        EXPECT_EQ(reg.short_caption, r.expected);
    }

    apa_app_registry reg;
    ASSERT_TRUE(read_aif(resource_aif({{1, u"Game"}, {2, u"Jeu"}}), reg, 2));
    // The resource's own UID replaces the header's.
    EXPECT_EQ(reg.uid, 0xE1234567u);
    EXPECT_EQ(reg.icon_count, 4);
    EXPECT_EQ(reg.caps.is_hidden, 1);
    EXPECT_EQ(reg.caps.embeddability, -1);
    EXPECT_EQ(reg.caps.supports_new_file, 1);
    EXPECT_EQ(reg.caps.group_name, u"Arcade");
    EXPECT_EQ(reg.caps.flags, 1u);
    ASSERT_EQ(reg.data_types.size(), 1u);
    EXPECT_EQ(reg.data_types[0].priority, -2);
    EXPECT_EQ(reg.data_types[0].type, "a/b");
    ASSERT_EQ(reg.view_datas.size(), 1u);
    EXPECT_EQ(reg.view_datas[0].caption, u"Jeu!");
    ASSERT_EQ(reg.ownership_list.size(), 1u);
    EXPECT_EQ(reg.ownership_list[0], u"e:\\owned.txt");

    // Ending after the group name, the data type count is missing.
    apa_app_registry cut;
    EXPECT_FALSE(read_aif(resource_aif({{1, u"Game"}}, false), cut, 1));
    EXPECT_EQ(cut.caption, u"Game");
}

TEST(aif_reader, the_fixture_files_read_with_their_third_uid) {
    const std::filesystem::path root = std::filesystem::path(TAVRIN_FIXTURES_DIR) / "aif";
    if (!std::filesystem::is_directory(root)) {
        GTEST_SKIP() << "fixture folder absent: " << root;
    }
    int read = 0;
    for (const auto &entry : std::filesystem::directory_iterator(root)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<u8> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), 16u);
        const u32 uid2 = file[4] | file[5] << 8 | file[6] << 16 | static_cast<u32>(file[7]) << 24;
        const u32 uid3 = file[8] | file[9] << 8 | file[10] << 16 | static_cast<u32>(file[11]) << 24;
        apa_app_registry reg;
        aif_listing listing;
        const bool ok = read_aif(file, reg, 1, &listing);
        if (uid2 == aif_uid_narrow_store) {
            EXPECT_FALSE(ok); // 8-bit stores are not read
            continue;
        }
        ASSERT_TRUE(ok);
        EXPECT_EQ(reg.uid, uid3);
        EXPECT_FALSE(listing.captions.empty());
        EXPECT_FALSE(reg.caption.empty());
        read++;
    }
    EXPECT_GT(read, 0);
}

} // namespace
// Icon bitmaps made from an AIF carry the reader's reference: a guest that
// duplicates one and closes its handle frees nothing the application list
// still names, and the bitmap goes when that reference is given back.
TEST(aif_icons, bitmaps_outlive_a_guest_duplicate_and_close) {
    fbs_test::fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // A stream store with one icon: a 4 x 4 bitmap of 8 bits, and its mask.
    store_aif a;
    a.icons = 1;
    std::vector<u8> bytes = a.build();
    const u32 icon_at = static_cast<u32>(bytes.size());
    bytes_out sbm;
    for (int i = 0; i < 2; ++i) {
        for (const u32 word : {40u + 16u, 40u, 4u, 4u, 0u, 0u, 8u, 0u, 0u, 0u}) {
            sbm.u32_(word);
        }
        for (int p = 0; p < 16; ++p) {
            sbm.u8_(static_cast<u8>(p));
        }
    }
    bytes.insert(bytes.end(), sbm.b.begin(), sbm.b.end());
    // The icon entry is the word after the caption and icon counts.
    u32 root = 0;
    std::memcpy(&root, bytes.data() + 16, 4);
    std::memcpy(bytes.data() + root + 2, &icon_at, 4);
    common::ro_buf_stream stream(bytes.data(), bytes.size());
    std::vector<apa_app_icon> icons;
    ASSERT_TRUE(read_icon_data_aif(stream, w.svr, icons, 0));
    std::vector<u32> ids;
    for (const apa_app_icon &icon : icons) {
        ASSERT_NE(icon.bmp_id, 0u) << "icon " << ids.size();
        ids.push_back(icon.bmp_id);
    }
    ASSERT_FALSE(ids.empty());
    const u32 flags = fbs_test::arg_flags(0, fbs_test::type_value) | fbs_test::arg_flags(1, framework_test::type_des8);
    w.put_buf(0x600, nullptr, 0, 12);
    ASSERT_EQ(w.call(16, ipc_arg(static_cast<s32>(ids[0]), static_cast<s32>(w.at(0x600)), flags)), 0);
    const u32 handle = w.word(0x608);
    ASSERT_EQ(w.call(2, ipc_arg(static_cast<s32>(handle), fbs_test::arg_flags(0, fbs_test::type_value))), 0);
    EXPECT_NE(w.svr->object_container().get<fbsbitmap>(ids[0]), nullptr);

    release_icon_bitmaps(w.svr, ids);
    for (const u32 id : ids) {
        EXPECT_EQ(w.svr->object_container().get<fbsbitmap>(id), nullptr);
    }
}

// The icons the application list holds go with the state: after a load the
// restored record's icon is given back when the record goes (the bitmap's
// count came back with the font and bitmap server), and an icon held only
// since the save is not given back again.
TEST(aif_icons, a_state_load_holds_the_restored_records_icons_again) {
    fbs_test::fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    applist_server *list = w.kern->create<applist_server>(nullptr);
    ASSERT_NE(list, nullptr);
    const auto icon = [&] {
        const u8 pixels[16] = {};
        epoc::fbs_bitmap_data_info info(vec2(4, 4));
        info.dpm = epoc::display_mode_gray256;
        info.data = pixels;
        info.data_size = sizeof(pixels);
        fbsbitmap *bmp = w.svr->create_bitmap(info, true, false, false);
        EXPECT_NE(bmp, nullptr);
        // The reader's reference, as an icon read from an AIF has.
        bmp->ref();
        return bmp ? bmp->id : 0u;
    };
    // One UID and file time on Z: and then on C:, which replaces it: the
    // list's shape is the same before and after.
    const auto record = [&](const char16_t *path, drive_number drive, u32 bitmap) {
        apa_app_registry reg;
        reg.uid = 0x10001234;
        reg.rsc_path = guest_path(std::u16string(path));
        reg.land_drive = drive;
        reg.last_rsc_modified = 1000;
        reg.app_icons.push_back({0, bitmap, 0});
        return reg;
    };
    const u32 first = icon();
    ASSERT_TRUE(list->add_registration(record(u"Z:\\private\\10003a3f\\apps\\a_reg.rsc", drive_z, first)));
    w.timing.set_paused(true);
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    const auto snap = w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    const u32 second = icon();
    ASSERT_TRUE(list->add_registration(record(u"C:\\private\\10003a3f\\apps\\a_reg.rsc", drive_c, second)));
    EXPECT_EQ(w.svr->object_container().get<fbsbitmap>(first), nullptr) << "given back with its record";
    ASSERT_EQ(w.kern->restore_snapshot(*snap), kernel::snapshot_error::none);
    ASSERT_NE(w.svr->object_container().get<fbsbitmap>(first), nullptr) << "back with the state";
    ASSERT_TRUE(list->delete_registry(guest_path(std::u16string(u"Z:\\private\\10003a3f\\apps\\a_reg.rsc"))));
    EXPECT_EQ(w.svr->object_container().get<fbsbitmap>(first), nullptr) << "given back again";
}

} // namespace tavrin
