// The window-server settings file: each fixture is parsed for one OS
// version and its screen records are dumped as text, so a row shows every
// field the parse produced. Then the server's own screens, read from a ROM
// drive through the file system.

#include "window_world.h"

#include <services/window/config.h>
#include <services/window/window.h>

#include <common/ini.h>
#include <common/path.h>
#include <vfs/vfs.h>

#include "support/config_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavrin::window_test {
namespace {

namespace fs = std::filesystem;

// Checks how wsini settings text becomes screen, mode and hardware-state records, first through
// parse_wsini alone and then through a window_server that finds the text on its ROM drive. The
// parser tests write a fixture into a temporary directory, load it into an ini_file and compare
// the records, either flattened into text here or field by field. The server tests build a
// rom_drive_world, which has its settings in place before make_server is called, and then walk the
// linked list of screens that starts at get_screens. They also check the pixel buffer's size, or
// that there is none.
std::string dump(const epoc::config::wsini &parsed) {
    std::string out = "no_redraw_storing " + std::to_string(parsed.no_redraw_storing) + "\n";
    // Screens come out in section order and the list stops at the first missing number: a file
    // with SCREEN0 and SCREEN2 but no SCREEN1 dumps screen 0 alone.
    for (const auto &scr : parsed.screens) {
        out += "screen " + std::to_string(scr.screen_number) + " clear " + std::to_string(scr.auto_clear) +
               " flicker " + std::to_string(scr.flicker_free_redraw) + " blt " +
               std::to_string(scr.blt_offscreen_bitmap) + "\n";
        // Mode numbers start at 1, so the first mode of screen 0 prints as 0.1. "valid" marks a
        // mode the parse accepted as described or defaulted, "copy" one that was only announced
        // and took its fields from another. With NUMSCREENMODES 2 and a size for mode 2 alone, 0.1
        // is a copy of 0.2.
        for (const auto &m : scr.modes) {
            out += "  mode " + std::to_string(m.screen_number) + "." + std::to_string(m.mode_number) + " " +
                   std::to_string(m.size.x) + "x" + std::to_string(m.size.y) + " rot " + std::to_string(m.rotation) +
                   " style '" + m.style + "' dm " + std::to_string(m.display_mode) + " fb " +
                   std::to_string(m.fb_display_mode) + (m.valid ? " valid" : " copy") + "\n";
        }
        // A state needs just one of its two mode keys, and the other mode takes the same value:
        // S60_HWSTATE_SCREENMODE1 2 gives "hw 1 2 2". The list ends at the first state with
        // neither key, so a fixture that skips state 3 loses its state 4. On epoc91 a file without
        // states still gets state 0, pointing at the first described mode, which is mode 2 in that
        // fixture.
        for (const auto &h : scr.hardware_states) {
            out += "  hw " + std::to_string(h.state_number) + " " + std::to_string(h.screen_mode) + " " +
                   std::to_string(h.alt_screen_mode) + " key " + std::to_string(h.key_code) + "\n";
        }
    }
    return out;
}

struct wsini_case {
    const char *name;
    epocver ver;
    // Null and "" are different inputs: null leaves the ini_file as constructed, while "" still
    // writes and loads an empty file.
    const char *text; // null: no file at all
    // Compared as one whole string, so the indentation, the order of the records and the final
    // newline all count.
    const char *expected;
};

// Where a fixture gives no size or colour mode, the rows expect 176x208 and dm 12. In the numbers
// printed, 7 is color64k, 11 is color16mu and 12 is color16ma; fb differs from dm only in the
// epoc81a row, where it is 12 against 7. A mode needs both width and height for the list to go on:
// SCR_WIDTH1 320 without a height gives 320x208, and the complete mode 2 after it is dropped.
const wsini_case wsini_cases[] = {
    {"no file on S60", epocver::epoc94, nullptr,
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"three modes announced, one described", epocver::epoc94,
     "[SCREEN0]\nNUMSCREENMODES 3\nSCR_WIDTH1 240\nSCR_HEIGHT1 320\nSCR_ROTATION1 90\n"
     "S60_SCR_STYLE_NAME1 Portrait\nSCR_WINDOWMODE1 color64k\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 240x320 rot 90 style 'Portrait' dm 7 fb 7 valid\n"
     "  mode 0.2 240x320 rot 90 style 'Portrait' dm 7 fb 7 copy\n"
     "  mode 0.3 240x320 rot 90 style 'Portrait' dm 7 fb 7 copy\n"},
    {"a described mode after announced gaps is the one copied", epocver::epoc94,
     "[SCREEN0]\nNUMSCREENMODES 2\nSCR_WIDTH2 320\nSCR_HEIGHT2 240\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 320x240 rot 0 style '' dm 12 fb 12 copy\n"
     "  mode 0.2 320x240 rot 0 style '' dm 12 fb 12 valid\n"},
    {"SCREEN0 and SCREEN2 without SCREEN1", epocver::epoc94,
     "[SCREEN0]\nSCR_WIDTH1 352\nSCR_HEIGHT1 416\n[SCREEN2]\nSCR_WIDTH1 100\nSCR_HEIGHT1 100\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 352x416 rot 0 style '' dm 12 fb 12 valid\n"},
    {"two screens, root keys shared", epocver::epoc94,
     "AUTOCLEAR 0\nWINDOWMODE color64k\n[SCREEN0]\nSCR_WIDTH1 240\nSCR_HEIGHT1 320\n"
     "[SCREEN1]\nSCR_WIDTH1 128\nSCR_HEIGHT1 128\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 0 flicker 1 blt 1\n"
     "  mode 0.1 240x320 rot 0 style '' dm 7 fb 7 valid\n"
     "screen 1 clear 0 flicker 1 blt 1\n"
     "  mode 1.1 128x128 rot 0 style '' dm 7 fb 7 valid\n"},
    {"NUMSCREENMODES 300 counts as none", epocver::epoc94, "[SCREEN0]\nNUMSCREENMODES 300\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"epoc95 turns color16mu into color16ma", epocver::epoc95,
     "[SCREEN0]\nSCR_WIDTH1 360\nSCR_HEIGHT1 640\nSCR_WINDOWMODE1 color16mu\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 360x640 rot 0 style '' dm 12 fb 12 valid\n"},
    {"epoc94 keeps color16mu", epocver::epoc94,
     "[SCREEN0]\nSCR_WIDTH1 360\nSCR_HEIGHT1 640\nSCR_WINDOWMODE1 color16mu\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 360x640 rot 0 style '' dm 11 fb 11 valid\n"},
    {"epoc81a buffers color16ma as color64k", epocver::epoc81a,
     "[SCREEN0]\nSCR_WIDTH1 176\nSCR_HEIGHT1 208\nSCR_WINDOWMODE1 color16ma\n",
     "no_redraw_storing 1\n"
     "screen 0 clear 1 flicker 0 blt 0\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 7 valid\n"},
    {"epoc81b stores no redraws without the key", epocver::epoc81b, "",
     "no_redraw_storing 1\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"the key asks for it on epoc94", epocver::epoc94, "NOREDRAWSTORING\nFLICKERFREEREDRAW\n",
     "no_redraw_storing 1\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"root section as screen 0; zero size is the default", epocver::epoc94,
     "SCR_WIDTH1 0\nSCR_HEIGHT1 0\nSCR_WIDTH2 640\nSCR_HEIGHT2 360\nSCR_ROTATION2 270\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"
     "  mode 0.2 640x360 rot 270 style '' dm 12 fb 12 valid\n"},
    {"only a width: the default height, and the list ends", epocver::epoc94,
     "[SCREEN0]\nSCR_WIDTH1 320\nSCR_WIDTH2 400\nSCR_HEIGHT2 400\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 320x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"AUTOCLEAR with two values stays on", epocver::epoc94, "AUTOCLEAR 0 0\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
    {"hardware states; one key alone names both modes", epocver::epoc94,
     "[SCREEN0]\nSCR_WIDTH1 240\nSCR_HEIGHT1 320\nS60_HWSTATE_SCREENMODE0 1\nS60_HWSTATE_ALT_SCREENMODE0 2\n"
     "S60_HWSTATE_KEYCODE1 63619\nS60_HWSTATE_SCREENMODE1 2\nS60_HWSTATE_ALT_SCREENMODE2 3\nS60_HWSTATE_SCREENMODE4 9\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 240x320 rot 0 style '' dm 12 fb 12 valid\n"
     "  hw 0 1 2 key 0\n"
     "  hw 1 2 2 key 63619\n"
     "  hw 2 3 3 key 0\n"},
    {"epoc91 without hardware states gets one on its first mode", epocver::epoc91,
     "[SCREEN0]\nNUMSCREENMODES 2\nSCR_WIDTH2 240\nSCR_HEIGHT2 320\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 240x320 rot 0 style '' dm 12 fb 12 copy\n"
     "  mode 0.2 240x320 rot 0 style '' dm 12 fb 12 valid\n"
     "  hw 0 2 2 key 0\n"},
    {"a section named like a key is not a key", epocver::epoc94, "[NOREDRAWSTORING]\n",
     "no_redraw_storing 0\n"
     "screen 0 clear 1 flicker 1 blt 1\n"
     "  mode 0.1 176x208 rot 0 style '' dm 12 fb 12 valid\n"},
};

TEST(window_config, wsini_fixtures_give_their_screen_records) {
    test::data_dir dir;
    for (const auto &c : wsini_cases) {
        SCOPED_TRACE(c.name);
        // A new ini_file for each case, so that no key of an earlier fixture can reach the next
        // one, and the null case really starts empty.
        common::ini_file file;
        if (c.text) {
            const std::string path = dir.file("wsini.ini");
            // The stream is a temporary that closes at the end of this statement, so the text is
            // on disk before load reads it. The path is reused, and trunc removes a longer fixture
            // left by the case before.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
            ASSERT_EQ(file.load(host_path(path), true), 0);
        }
        // Only the version is set; the default size and the ROM display word keep the values the
        // device starts with.
        epoc::config::wsini_device dev;
        dev.ver = c.ver;
        EXPECT_EQ(dump(epoc::config::parse_wsini(file, dev)), c.expected);
    }
}

TEST(window_config, announced_counts_up_to_256_hold) {
    test::data_dir dir;
    // Each pair is the announced count and the number of modes expected. At 257 the count is
    // ignored, not cut down to 256, so only the one described mode remains; 0xFFFFFFFF shows that
    // a huge count does not lead to a huge list.
    for (const auto &[announced, modes] : {std::pair{256u, 256u}, std::pair{257u, 1u}, std::pair{0xFFFFFFFFu, 1u}}) {
        SCOPED_TRACE(announced);
        const std::string path = dir.file("wsini.ini");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            << "[SCREEN0]\nNUMSCREENMODES " << announced << "\nSCR_WIDTH1 8\nSCR_HEIGHT1 8\n";
        common::ini_file file;
        ASSERT_EQ(file.load(host_path(path), true), 0);
        const auto parsed = epoc::config::parse_wsini(file, epoc::config::wsini_device{});
        ASSERT_EQ(parsed.screens.at(0).modes.size(), modes);
        // Only mode 1 has a size in the file, so 8x8 in the last of 256 modes shows that the
        // copying reached the end of the list.
        EXPECT_EQ(parsed.screens[0].modes.back().size, vec2(8, 8));
        EXPECT_EQ(parsed.screens[0].modes.back().mode_number, static_cast<s32>(modes));
    }
}

TEST(window_config, device_defaults_and_the_first_generation_rom_word) {
    common::ini_file empty;
    epoc::config::wsini_device s80;
    // With no keys at all, the size can come only from the device, so this must replace the usual
    // 176x208.
    s80.default_size = vec2(640, 200);
    EXPECT_EQ(epoc::config::parse_wsini(empty, s80).screens.at(0).modes.at(0).size, vec2(640, 200));

    // epoc6 takes its mode from the ROM header, which WINDOWMODE cannot
    // replace; a word naming no mode leaves WINDOWMODE in charge.
    test::data_dir dir;
    const std::string path = dir.file("wsini.ini");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "WINDOWMODE color4k\n";
    common::ini_file file;
    ASSERT_EQ(file.load(host_path(path), true), 0);
    struct row {
        epocver ver;
        std::optional<u32> word;
        epoc::display_mode expected;
    };
    // Word 16 selects color64k on epoc6 over the file's color4k. Word 5 and an absent word both
    // fall back to the file, and epoc70 ignores the same word 16.
    const row rows[] = {
        {epocver::epoc6, 16u, epoc::display_mode_color64k},
        {epocver::epoc6, 5u, epoc::display_mode_color4k},
        {epocver::epoc6, std::nullopt, epoc::display_mode_color4k},
        {epocver::epoc70, 16u, epoc::display_mode_color4k},
    };
    for (const auto &r : rows) {
        // Packs version and word into one number for the failure message, with 99 standing for an
        // absent word.
        SCOPED_TRACE(static_cast<int>(r.ver) * 100 + static_cast<int>(r.word.value_or(99)));
        epoc::config::wsini_device dev;
        dev.ver = r.ver;
        dev.rom_display_word = r.word;
        EXPECT_EQ(epoc::config::parse_wsini(file, dev).screens.at(0).modes.at(0).display_mode, r.expected);
    }
}

// A server over a file system whose ROM drive holds the settings file.
struct rom_drive_world {
    window_world w;

    rom_drive_world(int ver, const char *wsini) : w(ver) {
        // Needs the kernel that w has already built. A null wsini gives a ROM drive without the
        // settings file.
        w.screens = std::make_unique<settings_io>(w.kern.get(), ver, wsini);
    }
};

TEST(window_config, the_server_makes_its_screens_from_the_rom_drive) {
    rom_drive_world rw(12, "NOREDRAWSTORING\n[SCREEN0]\nSCR_WIDTH1 352\nSCR_HEIGHT1 416\n"
                           "SCR_WIDTH2 416\nSCR_HEIGHT2 352\nSCR_ROTATION2 90\n"
                           "[SCREEN1]\nSCR_WIDTH1 128\nSCR_HEIGHT1 160\n");
    // The server gets the address of a null driver pointer, so the screens and their buffers have
    // to be made without any graphics driver.
    drivers::graphics_driver *none = nullptr;
    window_server *ws = rw.w.make_server(&none);
    ASSERT_NE(ws, nullptr);
    epoc::screen *first = ws->get_screens();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(ws->focus_screen, first);
    EXPECT_NE(ws->flags & window_server::flag_no_redraw_storing, 0u);
    ASSERT_EQ(ws->screen_configs.size(), 2u);
    EXPECT_EQ(first->total_screen_mode(), 2);
    // The current size is that of mode 1, although mode 2 is described as well.
    EXPECT_EQ(first->size(), vec2(352, 416));
    EXPECT_EQ(window_server_screen_size(ws, 0), std::make_pair(352, 416));
    ASSERT_NE(first->screen_buffer_chunk, nullptr);
    const u64 page = rw.w.mem->get_page_size();
    // The buffer holds (352 + 100) * 416 * 4 = 752,128 bytes, rounded up to whole pages: with
    // pages of 4,096 bytes that is 184 pages, or 753,664 bytes.
    EXPECT_EQ(first->screen_buffer_chunk->committed(), ((352 + 100) * 416 * 4 + page - 1) / page * page);
    epoc::screen *second = first->next;
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->number, 1);
    EXPECT_EQ(second->size(), vec2(128, 160));
    EXPECT_EQ(second->next, nullptr);
    // Lookup by number must return the same object as the list, not another screen with equal
    // fields.
    EXPECT_EQ(ws->get_screen(1), second);
}

// Without a ROM drive, or without the file on it, the server says so and
// makes one screen from the device's defaults.
TEST(window_config, without_a_settings_file_the_defaults_make_one_screen) {
    struct row {
        bool rom_drive;
        const char *said;
    };
    const row rows[] = {
        {false, "No ROM drive is mounted, app using window server will broken"},
        {true, "Loading wsini file broke with code"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.said);
        // Has to exist before the server is made, since the message is logged while the screens
        // are being set up.
        test::log_capture log;
        rom_drive_world rw(12, nullptr);
        if (!r.rom_drive) {
            // The kernel lets go of the file system before the object is destroyed, so it is not
            // left with a dangling pointer.
            rw.w.kern->set_io_system(nullptr);
            rw.w.screens.reset();
        }
        drivers::graphics_driver *none = nullptr;
        window_server *ws = rw.w.make_server(&none);
        epoc::screen *scr = ws->get_screens();
        ASSERT_NE(scr, nullptr);
        EXPECT_TRUE(log.contains(r.said));
        EXPECT_EQ(scr->next, nullptr);
        EXPECT_EQ(scr->size(), vec2(176, 208));
        EXPECT_EQ(scr->total_screen_mode(), 1);
        EXPECT_EQ(scr->display_mode, epoc::display_mode_color16ma);
        // (176 + 100) * 208 * 4 = 229,632 bytes of 0xFF, in whole pages.
        ASSERT_NE(scr->screen_buffer_chunk, nullptr);
        const u64 page = rw.w.mem->get_page_size();
        EXPECT_EQ(scr->screen_buffer_chunk->committed(), (229632 + page - 1) / page * page);
        const u8 *base = static_cast<const u8 *>(scr->screen_buffer_chunk->host_base());
        // Checks just the bytes the picture needs; the rest of the last page is not looked at.
        EXPECT_TRUE(std::all_of(base, base + 229632, [](u8 b) { return b == 0xFF; }));
    }
}

TEST(window_config, a_screen_too_large_for_any_chunk_gets_no_buffer) {
    // By the size rule of the earlier tests, width plus 100 no longer fits a signed 32-bit
    // integer, and the whole product comes to slightly more than 2^64, so it would wrap even in 64
    // bits. The screen must still be made, only without a chunk.
    rom_drive_world rw(12, "[SCREEN0]\nSCR_WIDTH1 0x7FFFFFFF\nSCR_HEIGHT1 0x7FFFFFFF\n");
    drivers::graphics_driver *none = nullptr;
    window_server *ws = rw.w.make_server(&none);
    epoc::screen *scr = ws->get_screens();
    ASSERT_NE(scr, nullptr);
    EXPECT_EQ(scr->screen_buffer_chunk, nullptr);
}

} // namespace
} // namespace tavrin::window_test
