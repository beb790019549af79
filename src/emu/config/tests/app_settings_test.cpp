/*
 * Runs config::app_settings against real YAML files in a scratch data directory. The tests cover
 * how file names become uids, how one folder is laid over another, and how a setting is saved and
 * read back. The constructor already loads the compat folders, so files written before it are in
 * the map, while later changes arrive only through update_setting or an explicit load. The working
 * directory and the log capture therefore have to be set up before the constructor in tests that
 * depend on them.
 */
#include <config/app_settings.h>
#include <config/config.h>

#include "support/config_test_support.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <string>

using namespace tavrin;
using config::app_setting;

namespace {

// Compares field by field so that a failure names the field that differs. The upscale factor is
// compared with a tolerance of a few units in the last place; a test that needs the exact value
// has to check it separately.
void expect_same(const app_setting &a, const app_setting &b) {
    EXPECT_EQ(a.fps, b.fps);
    EXPECT_EQ(a.time_delay, b.time_delay);
    EXPECT_EQ(a.screen_rotation, b.screen_rotation);
    EXPECT_EQ(a.screen_mode, b.screen_mode);
    EXPECT_FLOAT_EQ(a.screen_upscale, b.screen_upscale);
    EXPECT_EQ(a.screen_upscale_method, b.screen_upscale_method);
    EXPECT_EQ(a.filter_shader_path, b.filter_shader_path);
    EXPECT_EQ(a.should_child_inherit_setting, b.should_child_inherit_setting);
    EXPECT_EQ(a.t9_bypass_hack, b.t9_bypass_hack);
}

// What a file without any key reads as.
app_setting file_defaults() {
    app_setting setting;
    // Set explicitly, so the expectation for a file without this key does not depend on the
    // struct's own initialiser.
    setting.should_child_inherit_setting = true;
    return setting;
}

// Leaves out screen-mode on purpose: an overlay that sets only that key must then show its own
// value next to the base's fps of 30, rotation of 90 and so on.
const char *full_base = "fps: 30\ntime-delay: 2\nscreen-rotation: 90\nscreen-upscale: 2.5\n"
                        "screen-upscale-method: 1\nfilter-shader-path: crt\nt9-bypass-hack: true\n"
                        "should-child-inherit-setting: false\n";

class app_settings_files : public ::testing::Test {
protected:
    test::data_dir dir;
    // Each app_settings keeps a pointer to this record, so it has to outlive them. As a fixture
    // member it does.
    config::state conf;

    std::string compat(const std::string &name) const {
        return dir.file("compat/" + name);
    }
};

} // namespace

TEST_F(app_settings_files, overlay_changes_only_the_keys_it_holds) {
    // The two spellings of this name differ in case but give the same uid, so the user file lands
    // on the base entry. The stems are hexadecimal: 10.yml is uid 0x10, not ten.
    test::write_text(dir.file("base/2000ABCD.yml"), full_base);
    test::write_text(dir.file("user/2000abcd.yml"), "screen-mode: 1\n");
    test::write_text(dir.file("base/10.yml"), full_base);
    test::write_text(dir.file("user/10.yml"), "screen-upscale: big\n");
    test::write_text(dir.file("base/11.yml"), full_base);
    test::write_text(dir.file("user/11.yml"), "just a scalar\n");
    test::write_text(dir.file("base/12.yml"), full_base);
    test::write_text(dir.file("user/12.yml"), "");
    test::write_text(dir.file("user/13.yml"), "time-delay: 5\n");

    config::app_settings apps(&conf);
    // The base folder must be loaded first. The second call passes true and merges into the
    // entries it finds in the map, so in the other order there would be nothing to lay the user
    // keys over.
    ASSERT_TRUE(apps.load_settings_from_dir(host_path(dir.file("base")), false));
    // A copy, taken before the overlay changes the entry. One copy serves all the uids below,
    // because the four base files hold the same text.
    const app_setting base = *apps.get_setting(0x10);
    ASSERT_TRUE(apps.load_settings_from_dir(host_path(dir.file("user")), true));

    app_setting expected = base;
    expected.screen_mode = 1;
    ASSERT_NE(apps.get_setting(0x2000ABCD), nullptr);
    expect_same(*apps.get_setting(0x2000ABCD), expected);

    // A word where a number belongs takes the default, even over the base file.
    expected = base;
    // The base file's 2.5 is lost here: a key that is present but unreadable counts as set, and
    // takes the default of -1.
    expected.screen_upscale = -1.0f;
    expect_same(*apps.get_setting(0x10), expected);

    // A scalar document resets every field; an empty one changes nothing.
    expect_same(*apps.get_setting(0x11), file_defaults());
    expect_same(*apps.get_setting(0x12), base);

    // A user file with no base file starts from the defaults.
    expected = file_defaults();
    expected.time_delay = 5;
    expect_same(*apps.get_setting(0x13), expected);
    // A uid with no file in either folder yields null, not a default setting.
    EXPECT_EQ(apps.get_setting(0x14), nullptr);
}

TEST_F(app_settings_files, the_current_directory_folder_overlays_the_data_directory_folder) {
    // The zero and the word below probe two different rules: a number under the minimum is raised
    // to 1, while text that is no number gives the default of 60.
    test::write_text(compat("2000ABCD.yml"), "fps: 0\nscreen-rotation: 90\n");
    test::write_text(compat("2000ABCE.yml"), "fps: fast\n");
    test::write_text(dir.file("cwd/compat/2000abcd.yml"), "screen-mode: 1\n");
    test::write_text(dir.file("cwd/compat/2000ABCF.yml"), "fps: 20\n");
    // Has to come before the constructor, which looks for a compat folder relative to the current
    // directory.
    test::scoped_current_directory cwd(dir.file("cwd"));

    config::app_settings apps(&conf);
    EXPECT_EQ(apps.config, &conf);
    ASSERT_NE(apps.get_setting(0x2000ABCD), nullptr);
    EXPECT_EQ(apps.get_setting(0x2000ABCD)->fps, 1u);
    EXPECT_EQ(apps.get_setting(0x2000ABCD)->screen_rotation, 90);
    EXPECT_EQ(apps.get_setting(0x2000ABCD)->screen_mode, 1) << "the overlay's key";
    EXPECT_EQ(apps.get_setting(0x2000ABCE)->fps, 60u);
    ASSERT_NE(apps.get_setting(0x2000ABCF), nullptr);
    EXPECT_EQ(apps.get_setting(0x2000ABCF)->fps, 20u);
    EXPECT_TRUE(apps.get_setting(0x2000ABCF)->should_child_inherit_setting);
    // Four files but three entries, since both spellings of 2000ABCD share one uid.
    EXPECT_EQ(apps.settings.size(), 3u);
}

TEST_F(app_settings_files, a_current_directory_without_the_folder_gets_none) {
    test::write_text(compat("2000ABCD.yml"), "fps: 30\n");
    std::filesystem::create_directories(dir.file("cwd"));
    test::scoped_current_directory cwd(dir.file("cwd"));
    config::app_settings apps(&conf);
    // The absent overlay folder is not a failure: the load still reports success on the strength
    // of the data directory's folder.
    EXPECT_TRUE(apps.load_all_settings());
    EXPECT_EQ(apps.settings.size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.file("cwd/compat"))) << "nothing is made in the working directory";
    // The data directory itself as the working directory: its folder is read once, as the base.
    test::scoped_current_directory in_data(dir.path());
    config::app_settings again(&conf);
    EXPECT_EQ(again.get_setting(0x2000ABCD)->fps, 30u);
}

TEST_F(app_settings_files, missing_folder_is_created) {
    config::app_settings apps(&conf);
    EXPECT_TRUE(std::filesystem::is_directory(dir.file("compat")));
    EXPECT_TRUE(apps.settings.empty());
    EXPECT_TRUE(apps.load_all_settings());
    // A folder named explicitly is treated differently from the compat folder: when it does not
    // exist the call returns false.
    EXPECT_FALSE(apps.load_settings_from_dir(host_path(dir.file("nowhere")), false));
}

TEST_F(app_settings_files, names_that_are_no_uid_are_skipped_quietly) {
    // Each name breaks the rule in its own way: letters that are not hexadecimal, a uid of zero in
    // short and in full form, and nine digits where a 32-bit uid has at most eight.
    for (const char *name : {"notes.yml", "0.yml", "x12.yml", "123456789.yml", "00000000.yml"}) {
        test::write_text(compat(name), "fps: 30\n");
    }
    std::filesystem::create_directories(compat("ABC.yml")); // a folder, not a file
    // Neither the digits nor the extension depend on case, so this is uid 0xAB.
    test::write_text(compat("ab.YML"), "fps: 31\n");
    // The largest 32-bit value is an ordinary uid, not a reserved marker.
    test::write_text(compat("FFFFFFFF.yml"), "fps: 32\n");

    test::log_capture log;
    config::app_settings apps(&conf);
    EXPECT_EQ(apps.settings.size(), 2u);
    EXPECT_EQ(apps.get_setting(0xAB)->fps, 31u);
    EXPECT_EQ(apps.get_setting(0xFFFFFFFF)->fps, 32u);
    EXPECT_EQ(log.text(), "");
}

TEST_F(app_settings_files, a_broken_file_is_logged_and_the_rest_load) {
    // The bracket is never closed, so the parser fails on the whole file and the uid gets no entry
    // at all, not even one with defaults.
    test::write_text(compat("AB.yml"), "fps: [30\n");
    test::write_text(compat("AC.yml"), "fps: 30\n");
    test::log_capture log;
    config::app_settings apps(&conf);
    EXPECT_EQ(apps.get_setting(0xAB), nullptr);
    EXPECT_EQ(apps.get_setting(0xAC)->fps, 30u);
    EXPECT_NE(log.text().find("error|"), std::string::npos);
    EXPECT_NE(log.text().find("Encountering error while loading app setting AB. Error message: "), std::string::npos)
        << log.text();
}

TEST_F(app_settings_files, saved_settings_read_back_equal) {
    config::app_settings apps(&conf);
    app_setting setting;
    setting.fps = 25;
    setting.time_delay = 3;
    setting.should_child_inherit_setting = false;
    setting.screen_rotation = -90;
    setting.screen_mode = 2;
    // 1.1 has no exact binary form. If the save wrote too few digits, the value read back would be
    // a neighbouring float.
    setting.screen_upscale = 1.1f;
    setting.screen_upscale_method = 4;
    // The colon, space and quotes have meaning in YAML, so the path survives only if the writer
    // quotes it correctly.
    setting.filter_shader_path = "shaders/crt: \"x\"";
    setting.t9_bypass_hack = true;
    EXPECT_TRUE(apps.add_or_replace_setting(0x2000ABCD, setting));

    // Reads the file with the YAML library directly, so the key names and their order are checked
    // without help from the class under test.
    const YAML::Node written = YAML::LoadFile(compat("2000ABCD.yml"));
    std::vector<std::string> keys;
    for (const auto &entry : written) {
        keys.push_back(entry.first.as<std::string>());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"fps", "time-delay", "should-child-inherit-setting",
                        "screen-rotation", "screen-mode", "screen-upscale", "screen-upscale-method",
                        "filter-shader-path", "t9-bypass-hack"}));

    // Emptying the map forces update_setting to take the values from disk; otherwise the entry
    // stored by the save could satisfy the checks.
    apps.settings.clear();
    apps.update_setting(0x2000ABCD);
    ASSERT_NE(apps.get_setting(0x2000ABCD), nullptr);
    expect_same(*apps.get_setting(0x2000ABCD), setting);
    EXPECT_EQ(apps.get_setting(0x2000ABCD)->screen_upscale, 1.1f); // exactly, not only nearly

    // No file: the map stays as it is.
    apps.update_setting(0x1234);
    EXPECT_EQ(apps.get_setting(0x1234), nullptr);
}

TEST_F(app_settings_files, update_of_a_broken_file_gives_the_defaults) {
    test::write_text(compat("AB.yml"), "fps: 30\n");
    config::app_settings apps(&conf);
    test::write_text(compat("AB.yml"), "fps: [30\n");
    test::log_capture log;
    apps.update_setting(0xAB);
    // Differs from the folder load, where a broken file leaves no entry: here the earlier entry
    // with fps 30 is replaced by the defaults.
    expect_same(*apps.get_setting(0xAB), file_defaults());
    EXPECT_NE(log.text().find("Encountering error while loading app setting"), std::string::npos);
}

TEST_F(app_settings_files, failed_save_keeps_the_old_file_and_is_logged) {
    config::app_settings apps(&conf);
    test::write_text(compat("AB.yml/keep"), "fps: 30\n"); // the file's name is taken by a folder
    test::log_capture log;
    apps.add_or_replace_setting(0xAB, app_setting{});
    EXPECT_EQ(test::read_text(compat("AB.yml/keep")), "fps: 30\n");
    // The folder is the sole name left, so the failed save left no temporary file beside it.
    EXPECT_EQ(test::list_names(dir.file("compat")), std::vector<std::string>{"AB.yml"});
    EXPECT_NE(log.text().find("Failed to write"), std::string::npos) << log.text();
}
