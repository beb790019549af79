// The guest's event record, the scan-code and key-code tables and the
// display-mode names and conversions.

#include <services/window/common.h>

#include <common/time.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <cstddef>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

// The record is checked as plain byte offsets because the guest reads it by position. The key,
// modifier and pointer payloads are views of the same bytes: all three begin at 16, straight after
// the eight-byte time at 8, so one offset appears under several names. A member added, widened or
// reordered in any of them shifts what follows it, and the row that fails names the field.
TEST(window_events, event_record_matches_the_guest_layout) {
    struct field {
        std::size_t offset, expected;
        const char *name;
    };
    const field fields[] = {
        {offsetof(event, type), 0, "type"},
        {offsetof(event, handle), 4, "handle"},
        {offsetof(event, time), 8, "time"},
        {offsetof(event, key_evt) + offsetof(key_event, code), 16, "key code"},
        {offsetof(event, key_evt) + offsetof(key_event, scancode), 20, "scan code"},
        {offsetof(event, key_evt) + offsetof(key_event, modifiers), 24, "key modifiers"},
        {offsetof(event, key_evt) + offsetof(key_event, repeats), 28, "repeats"},
        {offsetof(event, mod_evt) + offsetof(modifiers_changed_event, changed), 16, "changed"},
        {offsetof(event, mod_evt) + offsetof(modifiers_changed_event, modifiers), 20, "modifier state"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, evtype), 16, "pointer type"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, modifier), 20, "pointer modifiers"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, pos_x), 24, "x"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, pos_y), 28, "y"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, parent_pos_x), 32, "parent x"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, parent_pos_y), 36, "parent y"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, extra), 40, "extra"},
        {offsetof(event, adv_pointer_evt) + offsetof(pointer_event, pointer_number), 44, "pointer number"},
    };
    for (const auto &f : fields) {
        EXPECT_EQ(f.offset, f.expected) << f.name;
    }

    // The constructor stamps the time itself, so no exact value can be expected. Reading the clock
    // on both sides brackets it, and the bounds are inclusive because two reads may fall in the
    // same microsecond.
    const u64 before = common::get_current_utc_time_in_microseconds_since_0ad();
    const event evt(0x1234, event_code_focus_gained);
    const u64 after = common::get_current_utc_time_in_microseconds_since_0ad();
    EXPECT_EQ(evt.type, 11u);
    EXPECT_EQ(evt.handle, 0x1234u);
    EXPECT_GE(evt.time, before);
    EXPECT_LE(evt.time, after);
    // The payload has to start zeroed, since the constructor is given only a handle and a type.
    for (u8 b : evt.data) {
        EXPECT_EQ(b, 0);
    }
}

TEST(window_events, scan_codes_map_to_key_codes) {
    // The rows sit on the edges of runs. Within a run the key code rises with the scan code: 14
    // gives 0xF807 and 28, fourteen further on, gives 0xF815. Codes 29 to 95 are pinned at both
    // ends as mapping to themselves. 120, 147 and 249 lie just outside mapped runs and give 0, as
    // does the largest 32-bit value.
    const std::pair<u32, u32> rows[] = {
        {0, 0},         {1, 8},         {2, 9},         {3, 13},        {4, 27},        {5, 32},
        {6, 0xF800},    {12, 0xF806},   {13, 127},      {14, 0xF807},   {28, 0xF815},   {29, 29},
        {65, 65},       {95, 95},       {96, 0xF816},   {119, 0xF82D},  {120, 0},       {147, 0},
        {148, 0xF836},  {149, 0xF831},  {152, 0xF82F},  {156, 0xF837},  {160, 0xF82E},  {161, 0xF83B},
        {162, 0xF840},  {164, 0xF842},  {248, 0xF896},  {249, 0},       {0xFFFFFFFF, 0},
    };
    for (const auto &[scan, key] : rows) {
        EXPECT_EQ(map_scancode_to_keycode(static_cast<std_scan_code>(scan)), key) << "scan code " << scan;
    }
}

TEST(window_events, arrow_keys_turn_with_the_screen) {
    const std_scan_code l = std_key_left_arrow, r = std_key_right_arrow, u = std_key_up_arrow,
                        d = std_key_down_arrow;
    struct row {
        int rotation;
        std_scan_code left, right, up, down;
    };
    // A quarter turn moves the arrows round a cycle: at 90, left becomes down, down becomes right,
    // right becomes up and up becomes left; 270 is the inverse. The last three rows cover angles
    // outside the usual four: 360 acts as 0, -90 acts as 270, and 45, no multiple of 90, changes
    // nothing.
    const row rows[] = {
        {0, l, r, u, d},   {90, d, u, l, r},  {180, r, l, d, u}, {270, u, d, r, l},
        {360, l, r, u, d}, {-90, u, d, r, l}, {45, l, r, u, d},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.rotation);
        EXPECT_EQ(post_processing_scancode(l, row.rotation), row.left);
        EXPECT_EQ(post_processing_scancode(r, row.rotation), row.right);
        EXPECT_EQ(post_processing_scancode(u, row.rotation), row.up);
        EXPECT_EQ(post_processing_scancode(d, row.rotation), row.down);
        // Keys other than arrows pass through at every rotation.
        EXPECT_EQ(post_processing_scancode(std_key_a, row.rotation), std_key_a);
        EXPECT_EQ(post_processing_scancode(std_key_left_shift, row.rotation), std_key_left_shift);
    }
}

TEST(window_events, display_mode_kinds_names_and_depths) {
    for (int m = 0; m <= 14; ++m) {
        SCOPED_TRACE(m);
        const auto mode = static_cast<display_mode>(m);
        // Colour is a matter of the number alone, so 5, 9 and 14 count as colour although
        // display_mode_to_string answers "unk" for them.
        EXPECT_EQ(is_display_mode_color(mode), m > 4);
        EXPECT_EQ(is_display_mode_alpha(mode), m == 12 || m == 13);
    }
    struct bpp_row {
        int bpp;
        bool colour;
        display_mode mode;
    };
    // In these rows the colour flag decides only at 4 and 8 bits. One and two bits give a grey
    // mode even with the flag set, while 12, 16 and 32 give a colour mode without it. Depths with
    // no mode, such as 3 and 0, give display_mode_no_mode.
    const bpp_row bpps[] = {
        {1, true, display_mode_gray2},       {2, true, display_mode_gray4},     {4, false, display_mode_gray16},
        {4, true, display_mode_color16},     {8, false, display_mode_gray256},  {8, true, display_mode_color256},
        {12, false, display_mode_color4k},   {16, false, display_mode_color64k}, {24, true, display_mode_color16m},
        {32, false, display_mode_color16ma}, {3, true, display_mode_no_mode},   {0, false, display_mode_no_mode},
    };
    for (const auto &r : bpps) {
        EXPECT_EQ(get_display_mode_from_bpp(r.bpp, r.colour), r.mode) << r.bpp << " " << r.colour;
    }

    // Values without a name, in a gap like 9 or far out like 99, share the "unk" fallback.
    const std::pair<int, const char *> names[] = {
        {0, "unk"},       {1, "gray2"},      {2, "gray4"},      {3, "gray16"},    {4, "gray256"},
        {5, "unk"},       {6, "color256"},   {7, "color64k"},   {8, "color16m"},  {9, "unk"},
        {10, "color4k"},  {11, "color16mu"}, {12, "color16ma"}, {13, "color16map"}, {14, "unk"},
        {99, "unk"},
    };
    for (const auto &[m, name] : names) {
        EXPECT_STREQ(display_mode_to_string(static_cast<display_mode>(m)), name) << m;
    }
}

TEST(window_events, settings_read_only_five_mode_names) {
    test::log_capture logs;
    // Matching ignores case, and unmatched text falls back to color16ma. Names do not all survive
    // a round trip: mode 8 prints as "color16m", which reads back as color16ma.
    const std::pair<const char *, display_mode> rows[] = {
        {"color4k", display_mode_color4k},      {"COLOR64K", display_mode_color64k},
        {"Color16MA", display_mode_color16ma},  {"color16mu", display_mode_color16mu},
        {"color16map", display_mode_color16map}, {"color16m", display_mode_color16ma},
        {"", display_mode_color16ma},           {"gray2", display_mode_color16ma},
    };
    for (const auto &[text, mode] : rows) {
        EXPECT_EQ(string_to_display_mode(text), mode) << text;
    }
    // The fallback leaves a trace line quoting the text, while a name matched in another case
    // leaves none.
    EXPECT_TRUE(logs.logged("trace", "Unhandled string to convert to display mode: color16m"));
    EXPECT_FALSE(logs.contains("convert to display mode: COLOR64K"));
}

TEST(window_events, host_input_lookups_are_exact) {
    // A button is keyed by a pair of numbers and both must match: the two misses below, (2, 3) and
    // (0, 4), each differ from a stored pair in one part only. A miss is an empty optional, so it
    // can't be confused with an input code of 0.
    const button_map buttons = {{{0, 3}, 164}, {{1, 3}, 165}};
    EXPECT_EQ(map_button_to_inputcode(buttons, 0, 3), 164u);
    EXPECT_EQ(map_button_to_inputcode(buttons, 1, 3), 165u);
    EXPECT_FALSE(map_button_to_inputcode(buttons, 2, 3).has_value());
    EXPECT_FALSE(map_button_to_inputcode(buttons, 0, 4).has_value());
    const key_map keys = {{'a', 65}};
    EXPECT_EQ(map_key_to_inputcode(keys, 'a'), 65u);
    // Unlike the mode names, key lookups keep case apart.
    EXPECT_FALSE(map_key_to_inputcode(keys, 'A').has_value());
}

} // namespace
