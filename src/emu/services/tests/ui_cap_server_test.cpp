// The UI capability app server on the bare kernel, with a window server
// whose screens come from a wsini.ini on a ROM drive Z:, and its state
// keepers: layout buffers, screen-group choices, the hardware-layout
// property, blanking, the faded flag, key blocking and the status pane.
// Every request a test sends must be answered before it ends.
#include "framework_world.h"
#include "pending_check.h"
#include "window_world.h"

#include <services/centralrepo/centralrepo.h>
#include <services/centralrepo/repo.h>
#include <services/ui/cap/oom_app.h>
#include <services/ui/cap/state.h>
#include <services/window/classes/wingroup.h>
#include <services/window/window.h>

#include <kernel/kernel.h>
#include <kernel/property.h>
#include <kernel/snapshot.h>
#include <support/config_test_support.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::framework_test;

namespace {

// The two guest addresses lie 0x800 bytes apart. The largest buffer used here, 256 bytes with its
// header and guard bytes, ends well below the record.
constexpr address buffer_at = 0x11000;
constexpr address record_at = 0x11800;
// The word that four 0xA5 filler bytes make. Reading it back shows that a handler left those bytes
// alone.
constexpr u32 guard = 0xA5A5A5A5;

// Two modes (portrait named "port", landscape rotated 90) and two hardware
// states on screen 0, the first switched to by a key; screen 1 has one
// square mode.
const char *two_mode_wsini =
    "[SCREEN0]\r\nNUMSCREENMODES 2\r\n"
    "SCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\nS60_SCR_STYLE_NAME1 port\r\n"
    "SCR_WIDTH2 320\r\nSCR_HEIGHT2 240\r\nSCR_ROTATION2 90\r\nS60_SCR_STYLE_NAME2 land\r\n"
    "S60_HWSTATE_KEYCODE0 0xF883\r\nS60_HWSTATE_SCREENMODE0 1\r\nS60_HWSTATE_ALT_SCREENMODE0 2\r\n"
    "S60_HWSTATE_SCREENMODE1 2\r\nS60_HWSTATE_ALT_SCREENMODE1 1\r\n"
    "[SCREEN1]\r\nNUMSCREENMODES 1\r\nSCR_WIDTH1 200\r\nSCR_HEIGHT1 200\r\n";

// Member order matters. w comes first and so is destroyed last, after the drives and the driver;
// pending refers to the memory inside w and has to come after it.
struct cap_world {
    world w;
    test::pending_check pending{w.h.mem};
    test::data_dir dir;
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::shared_ptr<abstract_file_system> rom;
    window_test::recording_driver driver;
    // Cleared first: the server looks for it while the kernel goes.
    drivers::graphics_driver *drv = &driver;
    // Stays null when the settings text is empty, so screen() may be called only in a world made
    // with settings.
    window_server *ws = nullptr;
    oom_ui_app_server *svr = nullptr;
    service::session *ss = nullptr;

    // With a window server over that settings file unless it is empty.
    explicit cap_world(int os, const std::string &wsini = two_mode_wsini)
        : w(os) {
        physical = create_physical_filesystem(static_cast<epocver>(os), "XY-01");
        io.add_filesystem(physical);
        rom = create_rom_filesystem(nullptr, nullptr, static_cast<epocver>(os), "XY-01");
        io.add_filesystem(rom);
        // A ROM drive's files lie below the product code's folder.
        test::write_text(dir.file("z/xy-01/system/data/wsini.ini"), wsini);
        EXPECT_TRUE(io.mount_physical_path(drive_z, drive_media::rom, drive_attr_internal | drive_attr_write_protected,
            host_path(dir.file("z"))));
        // The kernel needs the drives before the window server is created, because the server
        // takes its screens from the wsini.ini on Z:. An empty text still mounts Z:, only without
        // a window server.
        w.h.kern->set_io_system(&io);
        if (!wsini.empty()) {
            // The server gets a callback instead of the driver pointer, so it sees the current
            // value of drv each time it asks, including the null set during teardown.
            ws = w.h.kern->create<window_server>(nullptr, [this] { return drv; });
        }
        svr = w.h.kern->create<oom_ui_app_server>(nullptr);
        ss = w.open(svr);
        // Function -1 is the connect message. It has to complete with 0 before the session can be
        // used for the numbered requests of the tests.
        send(-1, ipc_arg(0, 0), "connect");
        EXPECT_EQ(w.status(), 0);
    }
    ~cap_world() { drv = nullptr; }
    // The window server's callback holds this, and drv points at the driver inside the same
    // object. A copy would still be tied to the first one.
    cap_world(const cap_world &) = delete;
    cap_world &operator=(const cap_world &) = delete;

    // Tests send through here and not through w.send, because only a tracked status word is
    // covered by the check for unanswered requests. Tests read the status right after the call, so
    // they expect the answer by the time it returns.
    void send(int function, const ipc_arg &args, const std::string &what, address status = client_status) {
        pending.track(status, what);
        w.send(ss, function, args, status);
    }

    // A modifiable 8-bit buffer of max bytes with guard words behind it.
    void put_buffer(u32 max) {
        // The buffer has its length and type word at +0, its maximum at +4 and its data from +8.
        // The filler covers the data area and eight bytes more: with max 4, twelve bytes of 0xA5,
        // so both a stray write into the data and one past the end can be seen.
        w.put_buf(buffer_at, max);
        std::vector<u8> fill(max + 8, 0xA5);
        w.put_bytes(buffer_at + 8, fill.data(), static_cast<u32>(fill.size()));
    }
    std::vector<u8> buffer() {
        // The low 28 bits of the first word are the length and the top four the descriptor type,
        // so 0x30000004 means four bytes. What comes back is what the server wrote, not the
        // maximum.
        std::vector<u8> out(w.word(buffer_at) & 0xFFFFFFF);
        EXPECT_TRUE(w.h.mem.read(buffer_at + 8, out.data(), static_cast<u32>(out.size())));
        return out;
    }

    epoc::screen *screen(int n) { return ws->get_screen(n); }
};

// Lays the values out as little-endian words, as the guest reads them: 0xF883 becomes 83 F8 00 00.
std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> out;
    for (const u32 v : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<u8>(v >> (8 * i)));
        }
    }
    return out;
}

std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A window group without a client, given focus on its screen for a test.
struct focused_group {
    // The screen holds a bare pointer to the group inside this object, so declare it after the
    // cap_world that owns the screen; it is then destroyed first and clears the pointer.
    epoc::screen *scr;
    epoc::window_group group;

    focused_group(epoc::screen *scr, u32 id)
        : scr(scr)
        , group(nullptr, scr, nullptr, 0) {
        group.id = id;
        // Setting the pointer runs no focus callbacks, so a mode change seen afterwards comes from
        // the request under test.
        scr->focus = &group;
    }
    // The focus goes back to null, not to whatever group had it before.
    ~focused_group() { scr->focus = nullptr; }
};

TEST(oom_ui_app_server, layout_buffer_byte_for_byte) {
    // Twips per pixel: 9 on both versions; orientation 1 for 90 degrees.
    // State number, key code, screen mode, alternative screen mode.
    const std::vector<u8> states = words({0, 0xF883, 1, 2}) + words({1, 0, 2, 1});
    // The header is two pairs of count and offset: two modes at 16, right after the header, and
    // two hardware states at 72, which is 16 plus two modes of seven words (28 bytes) each. In the
    // modes, 240 pixels give 240 * 9 = 2160 twips. The whole is 72 + 32 = 104 bytes.
    const std::vector<u8> epoc91 = words({2, 16, 2, 72}) + words({1, 240, 320, 2160, 2880, 0, 2}) +
                                   words({2, 320, 240, 2880, 2160, 1, 2}) + states;
    const u32 port = epoc::style_name_hash("port");
    const u32 land = epoc::style_name_hash("land");
    // Each mode has two more words here, the first being the hash of its style name. At 36 bytes a
    // mode the states move to 16 + 72 = 88, and the whole is 120 bytes.
    const std::vector<u8> epoc94 = words({2, 16, 2, 88}) + words({1, 240, 320, 2160, 2880, 0, 2, port, 12}) +
                                   words({2, 320, 240, 2880, 2160, 1, 2, land, 12}) + states;
    // "port" by hand: ((112 * 131 + 111) * 131 + 114) * 131 + 116.
    EXPECT_EQ(port, ((112u * 131 + 111) * 131 + 114) * 131 + 116);
    // Bytes above 0x7F count as negative.
    EXPECT_EQ(epoc::style_name_hash("\xFF"), 0xFFFFFFFFu);

    for (const auto &[ver, expected] : {std::pair{9, epoc91}, std::pair{12, epoc94}}) {
        SCOPED_TRACE(ver);
        cap_world f(ver);
        // Request 66 answers with one word, the size of the layout, so four bytes are just enough.
        f.put_buffer(4);
        f.send(66, ipc_arg(static_cast<s32>(buffer_at), arg_flags(0, type_des8)), "layout size");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.buffer(), words({static_cast<u32>(expected.size())}));

        // The buffer has exactly the size that request 66 gave, so the layout must fit without
        // slack and a single byte too many would hit the guard word checked below.
        f.put_buffer(static_cast<u32>(expected.size()));
        f.send(67, ipc_arg(static_cast<s32>(buffer_at), arg_flags(0, type_des8)), "layout");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.buffer(), expected);
        EXPECT_EQ(f.w.word(buffer_at + 8 + static_cast<u32>(expected.size())), guard);
        EXPECT_EQ(f.svr->last_layout_buf(), expected);
    }
}

TEST(oom_ui_app_server, layout_without_a_focused_screen_answers_minus_1_and_writes_nothing) {
    // Empty settings mean no window server, and so no screen that could have the focus.
    cap_world f(12, "");
    for (const int op : {66, 67}) {
        SCOPED_TRACE(op);
        // With 256 bytes there is room for either answer, so the -1 cannot come from a buffer that
        // is too small.
        f.put_buffer(256);
        f.send(op, ipc_arg(static_cast<s32>(buffer_at), arg_flags(0, type_des8)), "layout");
        EXPECT_EQ(f.w.status(), -1);
        // The header still says type 3, length 0, as put_buffer left it: a refused request must
        // not touch the length either.
        EXPECT_EQ(f.w.word(buffer_at), des_info(3, 0));
        EXPECT_EQ(f.w.word(buffer_at + 8), guard);
    }
}

// Every handler that writes into the client: an unmapped descriptor, one
// too small and a plain value are refused, and nothing past the buffer moves.
TEST(oom_ui_app_server, hostile_descriptors_are_refused_without_writing_outside) {
    cap_world f(12);
    struct row {
        const char *what;
        s32 arg;
        u32 flags;
        u32 max;
        s32 code;
    };
    // Three bytes are too few for all three requests, since even the shortest answer is one word.
    // Each kind of bad argument has its own code, so a refusal for the wrong reason also fails.
    const row rows[] = {
        {"unmapped", static_cast<s32>(unmapped_page), arg_flags(0, type_des8), 0, -38},
        {"too small", static_cast<s32>(buffer_at), arg_flags(0, type_des8), 3, -2},
        {"a value", static_cast<s32>(buffer_at), arg_flags(0, type_value), 64, -1},
    };
    for (const int op : {64, 66, 67}) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::to_string(op) + " " + r.what);
            // The unmapped row has no maximum of its own, but a normal buffer is still set up so
            // that the checks below can show it was not written.
            f.put_buffer(r.max ? r.max : 4);
            if (r.max) {
                f.w.put(buffer_at + 4, r.max);
            }
            f.send(op, ipc_arg(r.arg, r.flags), r.what);
            EXPECT_EQ(f.w.status(), r.code);
            EXPECT_EQ(f.w.word(buffer_at), des_info(3, 0));
            EXPECT_EQ(f.w.word(buffer_at + 8), guard);
        }
    }
}

TEST(oom_ui_app_server, faded_flag_round_trip) {
    cap_world f(12);
    // The flag is stored as a truth value, not as the number sent: -7 reads back as 1.
    for (const auto &[value, faded] : {std::pair{1, 1u}, std::pair{0, 0u}, std::pair{-7, 1u}}) {
        SCOPED_TRACE(value);
        f.send(63, ipc_arg(value, arg_flags(0, type_value)), "set faded");
        EXPECT_EQ(f.w.status(), 0);
        f.put_buffer(4);
        f.send(64, ipc_arg(static_cast<s32>(buffer_at), arg_flags(0, type_des8)), "is faded");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.buffer(), words({faded}));
    }
}

// On epoc93fp2 and older the guest numbers 68 and up one lower.
TEST(oom_ui_app_server, blank_and_unblank_with_the_negative_count_refused) {
    for (const auto &[ver, blank, unblank] : {std::tuple{11, 70, 71}, std::tuple{12, 71, 72}}) {
        SCOPED_TRACE(ver);
        cap_world f(ver);
        // The blank count is kept per session on the server side, so the test finds that object
        // through the id of the client's session.
        auto *session = f.svr->session<oom_ui_app_session>(f.ss->unique_id());
        ASSERT_NE(session, nullptr);
        const struct {
            // The count is signed and may drop below zero: unblanking at 0 still answers 0 and
            // leaves -1. The next blank is refused with -39 but resets the count to 0, so the
            // blank after it works and gives 1.
            int op;
            s32 code;
            s32 count;
        } steps[] = {{blank, 0, 1}, {blank, 0, 2}, {unblank, 0, 1}, {unblank, 0, 0}, {unblank, 0, -1},
            {blank, -39, 0}, {blank, 0, 1}};
        for (const auto &s : steps) {
            f.send(s.op, ipc_arg(), "blank");
            EXPECT_EQ(f.w.status(), s.code);
            EXPECT_EQ(session->get_blank_count(), s.count);
        }
        EXPECT_TRUE(f.w.log.contains("App session has blank count negative before called blank screen"));
    }
}

TEST(oom_ui_app_server, unknown_opcodes_and_84_complete_0) {
    // On version 11 the numbers from 68 up are raised by one before they are handled. So 83 acts
    // as 84, which completes without a log line, and 84 acts as 85 and is logged as 0x55. Number
    // 60 lies below the shift and is logged as it is.
    for (const auto &[ver, op, logged] : {std::tuple{12, 84, -1}, std::tuple{12, 60, 60}, std::tuple{11, 83, -1},
             std::tuple{11, 84, 85}}) {
        SCOPED_TRACE(std::to_string(ver) + " " + std::to_string(op));
        cap_world f(ver);
        f.send(op, ipc_arg(), "unknown");
        EXPECT_EQ(f.w.status(), 0);
        const std::string line = fmt::format("Unimplemented opcode for OOM AKNCAP server: 0x{:X}", logged);
        EXPECT_EQ(f.w.log.contains(line), logged >= 0) << line;
    }
}

TEST(oom_ui_app_server, key_block_mode_reaches_the_window_server) {
    cap_world f(12);
    // Zero blocks and any other value lifts the block. The mode goes back to blocked before -1 is
    // sent, so that -1 has something to change.
    for (const auto &[value, blocked] : {std::pair{0, true}, std::pair{1, false}, std::pair{0, true}, std::pair{-1, false}}) {
        SCOPED_TRACE(value);
        f.send(74, ipc_arg(value, arg_flags(0, type_value)), "key block");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(f.ws->key_block_mode, blocked);
        EXPECT_EQ(f.svr->get_eik_server()->key_block_mode(), blocked);
    }
}

TEST(oom_ui_app_server, key_block_before_the_window_server_is_kept_until_it_is_found) {
    cap_world f(12, "");
    // With no window server to pass it to, the keeper can only remember the choice. The request
    // must still succeed.
    f.send(74, ipc_arg(1, arg_flags(0, type_value)), "key block");
    EXPECT_EQ(f.w.status(), 0);
    epoc::cap::eik_server *eik = f.svr->get_eik_server();
    EXPECT_FALSE(eik->key_block_mode());
    EXPECT_EQ(eik->get_window_server(), nullptr);

    auto *ws = f.w.h.kern->create<window_server>(nullptr, [&f] { return f.drv; });
    // If the server started unblocked, the last check would pass even when the remembered choice
    // was never handed over.
    ASSERT_TRUE(ws->key_block_mode); // its own start value
    // Running init again finds the window server made in the meantime and gives it the kept value.
    eik->init(f.w.h.kern.get());
    EXPECT_EQ(eik->get_window_server(), ws);
    EXPECT_FALSE(ws->key_block_mode);
}

// Screen 0 has 240 x 320 (number 1) and 320 x 240 (number 2); screen 1 only
// a square mode.
TEST(oom_ui_app_server, screen_group_parameters_choose_the_mode_of_the_focused_group) {
    // These are bits of the flags word. The landscape bit counts only together with the
    // orientation bit; alone it leaves the mode as it is.
    constexpr u32 fullscreen = 1, orientation = 4, landscape = 8;
    // start and expected are indices counted from 0, while mode is a number counted from 1 as in
    // the settings file. A mode of -1 leaves the choice to the flags.
    struct row {
        const char *what;
        int screen;
        u32 flags;
        s32 mode;
        int start;
        int expected;
    };
    // A mode is first looked up as a number and, if there is none, used as an index. So 2 finds
    // number 2 at index 1, 0 is no number and becomes index 0, and 5 is neither with two modes. In
    // the rows that should change the mode, start differs from expected.
    const row rows[] = {
        {"portrait", 0, orientation, -1, 1, 0},
        {"landscape", 0, orientation | landscape, -1, 0, 1},
        {"full screen alone keeps it", 0, fullscreen, -1, 1, 1},
        {"landscape bit without orientation keeps it", 0, landscape, -1, 0, 0},
        {"square modes never match", 1, orientation | landscape, -1, 0, 0},
        {"mode number 2 is index 1", 0, 0, 2, 0, 1},
        {"mode 5 used as an index changes nothing", 0, 0, 5, 1, 1},
        {"mode 0 absent is index 0", 0, 0, 0, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cap_world f(12);
        epoc::screen *scr = f.screen(r.screen);
        ASSERT_NE(scr, nullptr);
        scr->set_screen_mode(f.ws, &f.driver, r.start);
        focused_group focus(scr, 41);
        const epoc::sgc_params params{41, r.flags, 3, 4, r.mode};
        // This descriptor is of type 0: a length word with the data right behind it at +4. It has
        // no maximum word, unlike the type 3 buffers, whose data starts at +8.
        f.w.put(record_at, des_info(0, sizeof(params)));
        f.w.put_bytes(record_at + 4, &params, sizeof(params));
        f.send(59, ipc_arg(static_cast<s32>(record_at), arg_flags(0, type_des8)), "sgc params");
        EXPECT_EQ(f.w.status(), 0);
        EXPECT_EQ(scr->crr_mode, r.expected);
        // With false the lookup does not make a state for an unknown group, so a result that is
        // not null proves that the request stored one.
        const auto *state = f.svr->get_sgc_server()->get_wg_state(41, false);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->first_layout, 3);
        EXPECT_EQ(state->second_layout, 4);
        EXPECT_TRUE(state->understands_partial_foreground());
        EXPECT_EQ(state->is_fullscreen(), (r.flags & fullscreen) != 0);
    }
}

TEST(oom_ui_app_server, a_third_mode_number_selects_index_2) {
    cap_world f(12, "[SCREEN0]\r\nNUMSCREENMODES 3\r\nSCR_WIDTH1 240\r\nSCR_HEIGHT1 320\r\n"
                    "SCR_WIDTH2 320\r\nSCR_HEIGHT2 240\r\nSCR_WIDTH3 360\r\nSCR_HEIGHT3 640\r\n");
    epoc::screen *scr = f.screen(0);
    focused_group focus(scr, 9);
    // Goes straight to the state keeper, without a request. Number 3 would be out of range as an
    // index, so reaching index 2 shows that it was matched as a mode number.
    f.svr->get_sgc_server()->change_wg_param(9, 0, 0, 0, 3);
    EXPECT_EQ(scr->crr_mode, 2);
}

TEST(oom_ui_app_server, a_background_group_takes_effect_when_it_gains_focus) {
    cap_world f(12);
    epoc::screen *scr = f.screen(0);
    epoc::window_group background(nullptr, scr, nullptr, 0);
    background.id = 50;
    epoc::cap::sgc_server *sgc = f.svr->get_sgc_server();
    // The choice is stored for group 50, but the screen keeps its mode because that group does not
    // have the focus yet.
    sgc->change_wg_param(50, 4 | 8, 0, 0, -1);
    EXPECT_EQ(scr->crr_mode, 0);
    scr->focus = &background;
    // A rename of the focused group changes nothing; a focus change does.
    scr->fire_focus_change_callbacks(epoc::focus_change_name);
    EXPECT_EQ(scr->crr_mode, 0);
    scr->fire_focus_change_callbacks(epoc::focus_change_target);
    EXPECT_EQ(scr->crr_mode, 1);
    // The group is a local that goes before the screen does, so the screen must not keep pointing
    // at it.
    scr->focus = nullptr;
}

TEST(oom_ui_app_server, legacy_parameters_come_as_values_on_epoc91) {
    cap_world f(9);
    epoc::screen *scr = f.screen(0);
    focused_group focus(scr, 12);
    // The older form passes group id, flags and both layouts as four plain values instead of a
    // record. It has no place for a mode, so the stored mode is -1 and the flags 4 | 8 choose
    // landscape, index 1.
    f.send(59, ipc_arg(12, 4 | 8, 5, 6, arg_flags(0, type_value)), "legacy sgc");
    EXPECT_EQ(f.w.status(), 0);
    EXPECT_EQ(scr->crr_mode, 1);
    const auto *state = f.svr->get_sgc_server()->get_wg_state(12, false);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->screen_mode, -1);
    EXPECT_EQ(state->first_layout, 5);

    // Outside the legacy form a value is refused.
    cap_world g(12);
    g.send(59, ipc_arg(12, 4 | 8, 5, 6, arg_flags(0, type_value)), "sgc value");
    EXPECT_EQ(g.w.status(), -6);
}

TEST(oom_ui_app_server, hardware_layout_state_follows_screen_0_modes) {
    cap_world f(12);
    epoc::cap::sgc_server *sgc = f.svr->get_sgc_server();
    service::property *layout = sgc->hardware_layout_state_property();
    ASSERT_NE(layout, nullptr);
    // The keeper's property must be the one that others find by category and key, not a private
    // one.
    EXPECT_EQ(layout, service::get_prop(f.w.h.kern.get(), 0x101F8773, 8));
    // Mode number 1 is state 0's.
    EXPECT_EQ(layout->get_int(), 0);
    // Index 1 is mode number 2, which the settings give to hardware state 1.
    f.screen(0)->set_screen_mode(f.ws, &f.driver, 1);
    EXPECT_EQ(layout->get_int(), 1);
    // Screen 1 never moves it.
    layout->set_int(7);
    // Screen 1 has a single mode, so its callbacks are fired by hand. The 7 set before is no state
    // number, so any update would overwrite it visibly.
    f.screen(1)->fire_screen_mode_change_callbacks(0);
    EXPECT_EQ(layout->get_int(), 7);
    f.screen(0)->set_screen_mode(f.ws, &f.driver, 0);
    EXPECT_EQ(layout->get_int(), 0);
}

TEST(oom_ui_app_server, initialisation_syncs_the_current_mode_and_callbacks_outlive_the_keeper) {
    cap_world f(12);
    epoc::screen *scr = f.screen(0);
    scr->set_screen_mode(f.ws, &f.driver, 1);
    // A keeper of the test's own, so that it can be destroyed on its own. The test does not call
    // get_sgc_server, because the server's keeper follows screen 0 too and would move the property
    // in the last step.
    auto sgc = std::make_unique<epoc::cap::sgc_server>();
    ASSERT_TRUE(sgc->init(f.w.h.kern.get(), &f.driver));
    service::property *layout = sgc->hardware_layout_state_property();
    EXPECT_EQ(layout->get_int(), 1);
    // The window server keeps the callbacks; they find nothing to run.
    sgc.reset();
    // A living keeper would set the property to 0 for this mode; it has to stay 1.
    scr->set_screen_mode(f.ws, &f.driver, 0);
    EXPECT_EQ(layout->get_int(), 1);
}

// A state load brings the keepers' choices back with their properties; one
// saved before the keepers were made is refused once they are.
TEST(oom_ui_app_server, a_state_load_brings_back_the_state_keepers) {
    cap_world f(12);
    kernel_system *kern = f.w.h.kern.get();
    f.w.h.timing.set_paused(true);
    // Starts as an error so that a capture which never sets it does not pass for a success.
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    const auto before_keepers = kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);

    // Asking for the keepers makes them, together with the kernel objects they use. That is why
    // the snapshot taken above no longer fits at the end.
    epoc::cap::sgc_server *sgc = f.svr->get_sgc_server();
    epoc::cap::eik_server *eik = f.svr->get_eik_server();
    sgc->change_wg_param(41, 4, 3, 4, -1);
    f.send(74, ipc_arg(0, arg_flags(0, type_value)), "key block");
    ASSERT_EQ(f.w.status(), 0);
    const auto snap = kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);

    // Now everything the snapshot holds is changed: group 41 gets other values, group 42 is new,
    // the block is lifted and the signal drops to 2. The load has to undo each of these.
    sgc->change_wg_param(41, 4 | 8, 5, 6, -1);
    sgc->change_wg_param(42, 0, 1, 1, -1);
    f.send(74, ipc_arg(1, arg_flags(0, type_value)), "key unblock");
    ASSERT_EQ(f.w.status(), 0);
    ASSERT_FALSE(eik->key_block_mode());
    ASSERT_TRUE(eik->status_pane().set_signal_level(2));
    service::property *pane = eik->status_pane().status_pane_property();
    ASSERT_NE(pane, nullptr);

    ASSERT_EQ(kern->restore_snapshot(*snap), kernel::snapshot_error::none);
    const auto *state = sgc->get_wg_state(41, false);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->first_layout, 3);
    EXPECT_FALSE(state->orientation_landscape());
    EXPECT_EQ(sgc->get_wg_state(42, false), nullptr);
    EXPECT_TRUE(eik->key_block_mode());
    EXPECT_TRUE(f.ws->key_block_mode);
    EXPECT_EQ(eik->status_pane().get_signal_level(), 7);
    epoc::cap::akn_status_pane_data published;
    // The level in the keeper and the bytes in the property are separate copies, so both are
    // checked after the load.
    const std::vector<u8> bytes = pane->get_bin();
    ASSERT_EQ(bytes.size(), sizeof(published));
    std::memcpy(&published, bytes.data(), sizeof(published));
    EXPECT_EQ(published.signal.strength, 7);

    EXPECT_EQ(kern->restore_snapshot(*before_keepers), kernel::snapshot_error::objects_changed);
    // A refused load must leave the present state alone, so group 41 is still known.
    EXPECT_NE(sgc->get_wg_state(41, false), nullptr);
}

TEST(ui_cap_state, status_pane_record_and_battery_properties) {
    world w;
    kernel_system *kern = w.h.kern.get();
    // The battery property has to exist with a value before the maintainer is made, since the
    // first published record must already show the 3.
    auto *strength = kern->create<service::property>();
    strength->first = static_cast<s32>(epoc::cap::battery_category);
    strength->second = epoc::cap::battery_strength_key;
    strength->define(service::property_type::int_data, 4);
    strength->set_int(3);

    auto pane = std::make_unique<epoc::cap::eik_status_pane_maintainer>(kern);
    service::property *prop = service::get_prop(kern, 0x10207218, 0x10000000);
    ASSERT_EQ(prop, pane->status_pane_property());
    // Reads the property anew on each call, so every check sees the latest published record. The
    // copy takes the smaller size, so a wrong size fails the check without reading past the bytes.
    auto published = [&] {
        epoc::cap::akn_status_pane_data d;
        const std::vector<u8> bytes = prop->get_bin();
        EXPECT_EQ(bytes.size(), sizeof(d));
        std::memcpy(&d, bytes.data(), std::min(bytes.size(), sizeof(d)));
        return d;
    };
    EXPECT_EQ(published().battery.strength, 3);
    EXPECT_EQ(published().signal.strength, 7);
    EXPECT_EQ(published().signal.icon, 4);

    // Nothing calls the maintainer here: the change of the property alone must lead to a new
    // record. The 8 that follows is out of range and leaves the published 6 in place.
    strength->set_int(6);
    EXPECT_EQ(published().battery.strength, 6);
    strength->set_int(8);
    EXPECT_EQ(published().battery.strength, 6);
    EXPECT_FALSE(pane->set_battery_level(-1));
    EXPECT_FALSE(pane->set_signal_level(8));
    // Zero is a valid level, unlike the -1 and 8 refused above.
    EXPECT_TRUE(pane->set_signal_level(0));
    EXPECT_EQ(published().signal.strength, 0);

    // The property keeps its callback; the maintainer gone, it does nothing.
    pane.reset();
    // 2 is a valid level and would be published if the maintainer still listened, so the 6 that
    // stays shows that the callback did nothing.
    strength->set_int(2);
    EXPECT_EQ(published().battery.strength, 6);
}

TEST(ui_cap_state, input_language_fills_only_a_zero_of_the_input_method_repository) {
    struct row {
        const char *what;
        u32 uid;
        central_repo_entry_variant value;
        u32 language;
        central_repo_entry_variant expected;
    };
    using v = central_repo_entry_variant;
    // Only an integer 0 under key 5 of repository 0x101F876D is filled. The string "0" is not such
    // a zero and stays a string.
    const row rows[] = {
        {"zero takes the language", 0x101F876D, v::integer(0), 2, v::integer(2)},
        {"language 10 is stored as 1", 0x101F876D, v::integer(0), 10, v::integer(1)},
        {"a set language is kept", 0x101F876D, v::integer(3), 2, v::integer(3)},
        {"a string is kept", 0x101F876D, v::string("0"), 2, v::string("0")},
        {"another repository is left", 0x10272618, v::integer(0), 2, v::integer(0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        central_repo repo;
        repo.uid = r.uid;
        repo.add_new_entry(5, r.value);
        epoc::initialize_input_language(repo, r.language);
        EXPECT_EQ(repo.find_entry(5)->data, r.expected);
    }
    // A repository that lacks the entry does not get one.
    central_repo without;
    without.uid = 0x101F876D;
    epoc::initialize_input_language(without, 2);
    EXPECT_TRUE(without.entries.empty());
}

TEST(ui_cap_state, default_fep_without_its_repository_writes_nothing) {
    epoc::coe_data_storage none(nullptr, nullptr, nullptr);
    none.default_fep(u"FEP");
    none.serialize();
    EXPECT_EQ(none.fep_repo(), nullptr);
    EXPECT_EQ(none.default_fep(), std::nullopt);
}

// The FEP repository from the ROM: a string key 0x1001 is replaced, a
// missing one added, one of another type kept with a warning.
TEST(ui_cap_state, default_fep_in_its_repository) {
    struct row {
        const char *what;
        const char *setting;
        std::optional<std::u16string> before;
        std::optional<std::u16string> after;
        bool warned;
    };
    // The getter returns strings only, so an integer under 0x1001 reads as absent both before and
    // after the call, while the log shows that the entry was in the way.
    const row rows[] = {
        {"replaced", "0x1001 string 'old' 0\n", u"old", u"Fep2", false},
        {"added", "1 int 5 0\n", std::nullopt, u"Fep2", false},
        {"another type kept", "0x1001 int 5 0\n", std::nullopt, std::nullopt, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        cap_world f(12, "");
        // The drive is already mounted, but the file must be there before the repository server
        // below is made and asked for it. Z: exists in this world even without a window server.
        test::write_text(f.dir.file("z/xy-01/private/10202be9/10272618.txt"),
            std::string("cenrep\nversion 1\n[main]\n") + r.setting);
        auto *repos = f.w.h.kern->create<central_repo_server>(&f.io, nullptr, central_repo_server::repo_loaded_hook{});
        epoc::coe_data_storage coe(repos, &f.io, nullptr);
        ASSERT_NE(coe.fep_repo(), nullptr);
        EXPECT_EQ(coe.default_fep(), r.before);
        coe.default_fep(u"Fep2");
        EXPECT_EQ(coe.default_fep(), r.after);
        EXPECT_EQ(f.w.log.contains("Unable to add default fepid entry to cenrep"), r.warned);
    }
}

TEST(ui_cap_state, running_applications_from_window_group_names) {
    cap_world f(12);
    epoc::screen *scr = f.screen(0);
    struct row {
        std::u16string name;
        bool listed;
        u32 uid;
        u16 flags;
    };
    // Parts joined by NULs; empty parts do not count.
    const auto joined = [](std::initializer_list<std::u16string> parts) {
        std::u16string out;
        for (const std::u16string &p : parts) {
            out += p;
            out += u'\0';
        }
        return out;
    };
    // The parts that count are flags, uid and caption, the first two in hexadecimal: "12" gives
    // 0x12, and with 0x100 added the flags are 0x112. A uid of 0 or a missing caption means that
    // the group is not listed.
    const row rows[] = {
        {joined({u"12", u"101f4cd5", u"Browser"}), true, 0x101F4CD5, 0x12 + 0x100},
        {joined({u"", u"12", u"", u"abc", u"Caption"}), true, 0xABC, 0x12 + 0x100},
        {joined({u"12", u"0", u"Zero uid"}), false, 0, 0},
        {joined({u"12", u"abc"}), false, 0, 0},
    };
    for (const row &r : rows) {
        focused_group focus(scr, 3);
        focus.group.name = r.name;
        const auto info = get_akn_app_info_from_window_group(&focus.group);
        ASSERT_EQ(info.has_value(), r.listed);
        if (info) {
            EXPECT_EQ(info->app_uid, r.uid);
            EXPECT_EQ(info->flags, r.flags);
            EXPECT_EQ(info->screen_number, 0);
        }
    }
}

} // namespace
