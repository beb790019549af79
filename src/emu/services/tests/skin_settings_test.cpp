// Skin settings over in-memory repositories, and the skin folders found on
// host-backed drives.
#include <services/centralrepo/repo.h>
#include <services/ui/skin/settings.h>

#include <common/cvt.h>
#include <common/epocver.h>
#include <vfs/vfs.h>

#include "skin_fixtures.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace tavrin;
using tavrin::test::log_capture;
namespace fs = std::filesystem;

namespace {

central_repo_entry_variant text_setting(const std::u16string &text) {
    std::string bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>(c >> 8));
    }
    return central_repo_entry_variant::string(bytes);
}

central_repo_entry entry_of(const central_repo_entry_variant &v) {
    central_repo_entry e;
    e.data = v;
    return e;
}

TEST(skin_settings, pid_text_both_ways) {
    EXPECT_EQ(epoc::pid_to_string({0x101F84B9, 0}), u"101f84b9");
    EXPECT_EQ(epoc::pid_to_string({0x101F84B9, 0x12345678}), u"101f84b912345678");
    EXPECT_EQ(epoc::pid_to_string({-1, 5}), u"ffffffff00000005");
    struct row {
        std::u16string text;
        int base;
        bool whole;
        epoc::skin_pid pid;
    };
    const row rows[] = {
        {u"101f84b912345678", 16, false, {0x101F84B9, 0x12345678}},
        {u"101f84b9", 16, false, {0x101F84B9, 0}},
        {u"270501049", 10, true, {0x101F84B9, 0}},
        {u"101f84b9", 10, true, {101, 0}}, // decimal parsing stops at the f
        {u"", 16, false, {0, 0}},
    };
    for (const auto &r : rows) {
        const auto entry = entry_of(text_setting(r.text));
        epoc::skin_pid pid{7, 7};
        EXPECT_TRUE(epoc::read_pid(&entry, pid, r.base, r.whole));
        EXPECT_EQ(pid, r.pid) << std::string(r.text.begin(), r.text.end());
    }
    log_capture capture;
    const auto integer = entry_of(central_repo_entry_variant::integer(5));
    epoc::skin_pid pid{7, 7};
    EXPECT_FALSE(epoc::read_pid(&integer, pid, 10, true));
    EXPECT_EQ(pid.second, 0);
    EXPECT_TRUE(capture.logged("error", "Data of entry PID is not buffer. Reading PID failed!"));
}

TEST(skin_settings, repositories_read_and_written) {
    central_repo ui, skins, anim;
    ui.add_new_entry(epoc::ui_key_ah_mirroring, central_repo_entry_variant::integer(1));
    skins.add_new_entry(epoc::skin_key_default_uid, central_repo_entry_variant::integer(0x101F84B9));
    skins.add_new_entry(epoc::skin_key_active_id, text_setting(u"270501050"));
    skins.add_new_entry(epoc::skin_key_highlight_anim, central_repo_entry_variant::integer(0));
    anim.add_new_entry(epoc::anim_key_background, central_repo_entry_variant::integer(1));
    {
        log_capture capture;
        epoc::akn_ss_settings settings(&ui, &skins, &anim, nullptr, nullptr);
        EXPECT_EQ(settings.default_skin_pid(), (epoc::skin_pid{0x101F84B9, 0})); // from key 19
        EXPECT_EQ(settings.active_skin_pid(), (epoc::skin_pid{0x101F84BA, 0}));
        EXPECT_TRUE(settings.ah_mirroring_active());
        EXPECT_FALSE(settings.highlight_anim_enabled());
        EXPECT_EQ(anim.find_entry(epoc::anim_key_background)->data.int_value, epoc::anim_background_off);
        EXPECT_TRUE(capture.logged("info", "Default skin UID: 0x101F84B9, timestamp: 0"));
        EXPECT_TRUE(capture.logged("info", "Arabic/hebrew mirroring active: True"));

        // Both ids written survive a new settings object over the same repository.
        settings.active_skin_pid({0x20001234, 9});
        settings.default_skin_pid({0x10000001, 0x22});
    }
    epoc::akn_ss_settings again(&ui, &skins, &anim, nullptr, nullptr);
    EXPECT_EQ(again.active_skin_pid(), (epoc::skin_pid{0x20001234, 0}));
    EXPECT_EQ(again.default_skin_pid(), (epoc::skin_pid{0x10000001, 0x22}));
    EXPECT_EQ(skins.find_entry(epoc::skin_key_active_id)->data.type, central_repo_entry_type::string);

    // An integer active id is not taken; missing keys and repositories log.
    central_repo bare;
    bare.add_new_entry(epoc::skin_key_active_id, central_repo_entry_variant::integer(0x101F84B9));
    log_capture capture;
    epoc::akn_ss_settings odd(nullptr, &bare, nullptr, nullptr, nullptr);
    EXPECT_EQ(odd.active_skin_pid(), (epoc::skin_pid{0, 0}));
    EXPECT_TRUE(capture.logged("error", "Can't read default skin id!"));
    EXPECT_TRUE(capture.logged("error", "Data of entry PID is not buffer. Reading PID failed!"));
    EXPECT_FALSE(odd.ah_mirroring_active());
    epoc::akn_ss_settings none(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(capture.logged("error", "Skin repository failed to load!"));
    epoc::akn_ss_settings no_server(nullptr, static_cast<central_repo_server *>(nullptr));
    EXPECT_TRUE(capture.logged("warning", "Central repository server not provided. Configuration will be tough"));
}

class skin_drives : public ::testing::Test {
protected:
    skin_test::scratch dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");

    void SetUp() override {
        io.add_filesystem(physical);
        for (const auto &[drive, name] : {std::pair{drive_c, "c"}, {drive_e, "e"}, {drive_z, "z"}}) {
            fs::create_directories(dir.dir / name);
            ASSERT_TRUE(io.mount_physical_path(drive, drive_media::physical,
                drive_attr_internal, host_path((dir.dir / name).string() + "/")));
        }
    }
    void file(const std::string &relative) {
        fs::create_directories((dir.dir / relative).parent_path());
        std::ofstream(dir.dir / relative) << "x";
    }
};

TEST_F(skin_drives, skins_and_resources_found_in_drive_order) {
    EXPECT_FALSE(epoc::pick_first_skin(&io));
    file("c/private/10207114/import/101f84b/a.skn");          // 7 characters
    file("c/private/10207114/import/101g84b9/a.skn");         // not hexadecimal
    file("c/private/10207114/import/101f84b8/readme.txt");    // no skin file
    file("e/private/10207114/import/20000000/e.skn");
    EXPECT_EQ(epoc::pick_first_skin(&io), (epoc::skin_pid{0x20000000, 0}));
    file("c/private/10207114/import/101F84B912345678/c.skn");
    EXPECT_EQ(epoc::pick_first_skin(&io), (epoc::skin_pid{0x101F84B9, 0x12345678}));

    const auto found = epoc::find_skin_file(&io, {0x20000000, 0});
    ASSERT_TRUE(found);
    EXPECT_EQ(common::ucs2_to_utf8(found->text()), "E:\\private\\10207114\\import\\20000000\\e.skn");
    EXPECT_FALSE(epoc::find_skin_file(&io, {0x101F84B8, 0}));

    file("c/resource/skins/101f84b9/a.mbm");
    const auto on_c = epoc::get_resource_path_of_skin(&io, {0x101F84B9, 0});
    ASSERT_TRUE(on_c);
    EXPECT_EQ(std::tolower(on_c->text()[0]), 'c');
    file("z/resource/skins/101f84b9/a.mbm");
    const auto on_z = epoc::get_resource_path_of_skin(&io, {0x101F84B9, 0});
    ASSERT_TRUE(on_z);
    EXPECT_EQ(std::tolower(on_z->text()[0]), 'z');
    EXPECT_FALSE(epoc::get_resource_path_of_skin(&io, {1, 0}));
}

} // namespace
