/*
 * Tests how a keybind_profile is written to YAML and read back, with one scratch file per test.
 * Controller bindings carry a controller and a button, key and mouse bindings a key code, and
 * other kinds keep only their type and target. The reading tests separate three outcomes: a file
 * that cannot be read or parsed leaves the profile as it was, a parsed file replaces its bindings,
 * and a malformed element is dropped on its own.
 */
#include <config/keybind.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <string>

using namespace tavrin;
using config::keybind;

namespace {

// Leaves keycode at its initial value, which the round trip expects to find unchanged, as a
// controller binding does not store one.
keybind controller(s32 id, s32 button, u32 target) {
    keybind bind;
    bind.type = "controller";
    bind.controller_id = id;
    bind.button_id = button;
    bind.target = target;
    return bind;
}

keybind keyed(const char *type, u32 code, u32 target) {
    keybind bind;
    bind.type = type;
    bind.keycode = code;
    bind.target = target;
    return bind;
}

class keybind_file : public ::testing::Test {
protected:
    test::data_dir dir;
    // Initialised from dir, so it must stay declared after it: members are constructed in
    // declaration order.
    host_path path{dir.file("profile.yml")};
};

} // namespace

TEST_F(keybind_file, bindings_round_trip_in_order) {
    config::keybind_profile profile;
    // The negative ids and the largest 32-bit target show that signed and unsigned fields each
    // keep their full range in the file.
    profile.keybinds = {controller(0, 3, 165), keyed("key", 65, 16), keyed("mouse", 1, 167),
        controller(-2, -1, 4294967295u)};
    profile.serialize(path);

    // The written shape, element by element.
    const YAML::Node written = YAML::LoadFile(path.string());
    ASSERT_TRUE(written.IsSequence());
    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0]["source"]["type"].as<std::string>(), "controller");
    EXPECT_EQ(written[0]["source"]["data"]["button_id"].as<int>(), 3);
    EXPECT_EQ(written[1]["source"]["data"]["keycode"].as<unsigned>(), 65u);
    EXPECT_EQ(written[2]["target"].as<unsigned>(), 167u);

    config::keybind_profile back;
    back.deserialize(path);
    ASSERT_EQ(back.keybinds.size(), 4u);
    for (std::size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(back.keybinds[i].type, profile.keybinds[i].type);
        EXPECT_EQ(back.keybinds[i].target, profile.keybinds[i].target);
        EXPECT_EQ(back.keybinds[i].keycode, profile.keybinds[i].keycode);
        // Key and mouse bindings do not write a button, so there is nothing in the file to compare
        // for them.
        if (profile.keybinds[i].type == "controller") {
            EXPECT_EQ(back.keybinds[i].button_id, profile.keybinds[i].button_id);
        }
    }
}

TEST_F(keybind_file, other_kinds_write_no_data_and_read_back_without_it) {
    config::keybind_profile profile;
    profile.keybinds = {keyed("touch", 7, 9)};
    profile.serialize(path);
    // The data node holds a plain word here instead of a map, so the key code 7 is lost on purpose
    // and comes back as 0.
    EXPECT_EQ(YAML::LoadFile(path.string())[0]["source"]["data"].as<std::string>(), "error");

    config::keybind_profile back;
    back.deserialize(path);
    ASSERT_EQ(back.keybinds.size(), 1u);
    EXPECT_EQ(back.keybinds[0].type, "touch");
    EXPECT_EQ(back.keybinds[0].target, 9u);
    EXPECT_EQ(back.keybinds[0].keycode, 0u);
}

TEST_F(keybind_file, empty_profile_is_an_empty_sequence) {
    config::keybind_profile profile;
    profile.serialize(path);
    // An explicit empty sequence, not an empty file.
    EXPECT_EQ(test::read_text(path.string()), "[]\n");
    config::keybind_profile back;
    // Filled beforehand to show that a successful load replaces the bindings and does not append
    // to them.
    back.keybinds = {keyed("key", 1, 2)};
    back.deserialize(path);
    EXPECT_TRUE(back.keybinds.empty());
}

TEST_F(keybind_file, unreadable_files_leave_the_profile_alone) {
    config::keybind_profile profile;
    profile.keybinds = {keyed("key", 65, 16)};
    profile.deserialize(host_path(dir.file("missing.yml")));
    ASSERT_EQ(profile.keybinds.size(), 1u);

    // The file exists but does not parse. This has to count as unreadable, like the missing file
    // above, and not as a profile without bindings.
    test::write_text(path.string(), "- [unclosed\n");
    profile.deserialize(path);
    ASSERT_EQ(profile.keybinds.size(), 1u);
    EXPECT_EQ(profile.keybinds[0].keycode, 65u);
}

TEST_F(keybind_file, malformed_elements_are_skipped) {
    // Elements 2 to 6 lack a part or hold one of the wrong type; 1 and 7 load.
    test::write_text(path.string(), "- {source: {type: key, data: {keycode: 65}}, target: 16}\n"
                                    "- {source: {type: key, data: {keycode: 65}}}\n"
                                    "- {target: 5}\n"
                                    "- {source: {data: {keycode: 1}}, target: 5}\n"
                                    "- {source: {type: controller, data: {controller_id: x, button_id: 1}}, target: 5}\n"
                                    "- {source: {type: mouse, data: nothing}, target: 5}\n"
                                    "- {source: {type: mouse, data: {keycode: 2}}, target: 167}\n");
    config::keybind_profile profile;
    profile.deserialize(path);
    // The five skipped elements lack a target, a source and a type, hold a word as controller id,
    // and hold a word where the data map belongs. None of them stops the reading, so the seventh
    // still loads.
    ASSERT_EQ(profile.keybinds.size(), 2u);
    EXPECT_EQ(profile.keybinds[0].target, 16u);
    EXPECT_EQ(profile.keybinds[1].target, 167u);

    // A map or a scalar at the top holds no bindings.
    for (const char *text : {"source: {type: key}\ntarget: 3\n", "5\n", ""}) {
        SCOPED_TRACE(text);
        test::write_text(path.string(), text);
        // Refilled in each round, because the load before it emptied the list. The empty text
        // counts as a parsed document and clears the profile too, unlike a missing file.
        profile.keybinds = {keyed("key", 1, 2)};
        profile.deserialize(path);
        EXPECT_TRUE(profile.keybinds.empty());
    }
}
