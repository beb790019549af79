// The guest's video player functions over real windows of a window server,
// the FFmpeg player and the test audio driver: registration, the surface's
// attachment by screen kind, configuration, playback into the surface and
// the done request, and guest files read through the emulated drives.
#include "support/harness.h"
#include "support/rle_clip.h"
#include "support/strace_log.h"
#include "support/test_audio.h"
#include "window_canvas_world.h"

#include <support/address_space_limit.h>

#include <video/video_player.h>

#include <dispatch/dispatcher.h>
#include <kernel/session.h>
#include <kernel/state_archive.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

namespace fs = std::filesystem;

// Done requests complete into this word. It lies apart from the word the window commands complete
// at, so a command sent between arming a request and waiting for it cannot pass for the player's
// answer.
constexpr address status_at = 0x10180; // the window commands complete at 0x10100
// Scratch for the rectangles the rows read and the records they write. Calls share it, so a result
// has to be read before the next call fills it again.
constexpr address record_at = 0x10200;
constexpr address path_at = 0x10400;
// Read as a signed word this is -2147483647, which is none of the answers the tests expect (0, -2
// and -3), so a change of the word shows that a request was answered.
constexpr u32 still_pending = 0x80000001u;

// The shell's exit status is 0 when the tool is on the path. The name goes into the command
// unquoted, so pass a plain word.
bool have(const char *tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty vector rather than an error, so a caller has to
// compare the size before it trusts the content.
std::vector<u8> read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Owns everything a player row needs besides the window session it inherits, and hands it over
// through env(). The helpers inst, reg, open, play, done_notify, save, load and wait_status take
// the kernel lock themselves. That lock is a plain mutex, so do not call them while holding it; a
// test that has the lock calls the video_player_ rows directly.
struct video_world : window_test::canvas_session {
    drivers::test::test_audio_driver audio{44100};
    // Held by pointer so that the destructor can end it at a chosen moment, while the audio driver
    // and the windows still exist.
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);
    io_system io;
    fs::path drive_dir;
    // Has to stay declared after drive_dir: its initialiser asks the member that was just filled,
    // because the constructor's parameter has been moved from by then.
    bool own_drive = true;
    u32 session_handle = 0;
    // Borrowed. The window server's client map owns the client once the constructor is through,
    // and the inherited pointer is empty from then on, so the window helpers go through this one.
    epoc::window_server_client *live = nullptr;

    // The test drive is a folder of its own, or `drive` when given (kept).
    explicit video_world(fs::path drive = {})
        : drive_dir(std::move(drive))
        , own_drive(drive_dir.empty()) {
        // The client becomes the window server's, under a kernel session the
        // guest holds a handle of.
        auto *sess = h.kern->create<service::session>(ws, 0);
        // Registration takes this kernel handle to name the guest's session. With a handle that
        // was not opened, such as 0x1234 in the first test, it answers -8.
        session_handle = h.kern->open_handle_with_thread(thr, sess, kernel::owner_type::process);
        // Taken before the move on the next line, which leaves client empty.
        live = client.get();
        ws->clients.emplace(sess->unique_id(), std::move(client));
        h.mem.set_word(status_at, still_pending);

        // The process id and the test's name keep apart the folders of test programs that run at
        // the same time and of tests within one program.
        if (own_drive) {
            drive_dir = fs::temp_directory_path() /
                        ("tavrin_video_rows_" + std::to_string(::getpid()) + "_" +
                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        }
        // A folder that exists already is no error here, which the caller-given drive relies on.
        fs::create_directories(drive_dir);
        std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "XY-01");
        io.add_filesystem(physical);
        io.set_product_code("XY-01");
        // From here a guest path such as C:\clip.3gp names clip.3gp in drive_dir, so a test can
        // write a file on the host and open it as the guest.
        io.mount_physical_path(tavrin::drive_c, drive_media::physical, drive_attr_internal, host_path(drive_dir.string()));
    }
    // The order matters: players are destroyed under the lock, then the dispatcher goes, then the
    // audio thread stops pulling, and the folder is removed last, when no player can still have a
    // file of it open.
    ~video_world() {
        // Players stop before the windows and the driver go.
        {
            std::lock_guard guard(h.kern->kern_lock);
            // Handles count from 1, and the tests here stay well below 8. Destroying a handle
            // without a player just answers 0, so nobody has to record which ones a test left
            // behind.
            for (u32 i = 1; i <= 8; i++) {
                video_player_destroy(env(), i);
            }
        }
        disp.reset();
        audio.stop_pulling();
        if (own_drive) {
            // With an error code the removal does not throw on failure, which would end the
            // program if it happened in a destructor.
            std::error_code ec;
            fs::remove_all(drive_dir, ec);
        }
    }

    // Made anew for each call from borrowed pointers. It must not outlive this world.
    video_env env() { return video_env{h.kern.get(), disp.get(), &audio, &io, ws}; }

    // Sends a batch of a single command, so the batch's result is that command's own: a positive
    // handle for a creation, 0 for a move or a destruction that worked.
    s32 wcmd(u32 handle, u16 opcode, const std::vector<u8> &data = {}) {
        return window_test::run_batch(h, *live, *msg, window_test::command_buffer().to(handle, opcode, data).bytes);
    }
    u32 window(u32 client_handle, u32 type = epoc::window_type_redraw) {
        const s32 handle = wcmd(session_handle_for_commands, window_test::canvas_ops::op_create_window_base,
                                window_test::command_buffer::words(group, client_handle, type, 0));
        // An ASSERT cannot be used in a function that returns a value. After a failure here the
        // test goes on with a handle no window has.
        EXPECT_GT(handle, 0);
        return static_cast<u32>(handle);
    }
    // The target of commands meant for the window session itself, such as creating a window. It is
    // not session_handle, which is the kernel's handle of the same session.
    static constexpr u32 session_handle_for_commands = 0;
    // Null when the handle's object is not a canvas. The pointer is borrowed from the client and
    // is of no use after the window's destruction.
    epoc::canvas_base *canvas(u32 handle) { return dynamic_cast<epoc::canvas_base *>(live->get_object(handle)); }

    // Versions 1 and 2 give a player handle counted from 1; version 3 gives 0, meaning that
    // nothing was made.
    u32 inst(u32 version = 1) {
        std::lock_guard guard(h.kern->kern_lock);
        return video_player_inst(env(), version);
    }
    // Takes no lock, so it can be used with the kernel lock held. The shared pointer keeps the
    // player object alive even if its handle is destroyed meanwhile.
    std::shared_ptr<epoc_video_player> player(u32 handle) { return disp->video_players.get(handle); }
    // Answers the window's index in the player, counted from 1, so index 1 is targets()[0]; -8
    // means refused.
    s32 reg(u32 p, u32 win) {
        std::lock_guard guard(h.kern->kern_lock);
        return video_player_register_window(env(), p, session_handle, win);
    }
    // A view of the guest process's memory. A default-constructed view, as several calls pass, is
    // how a row sees an argument that was not given.
    hle::guest_view<> at(address a) { return hle::guest_view<>(pr, a); }
    // Takes corners, not a size: (10, 20, 110, 100) is a rectangle at (10, 20) that is 100 wide
    // and 80 high. Without an address it overwrites the rectangle written before it.
    hle::guest_view<> rect_at(s32 l, s32 t, s32 r, s32 b, address a = record_at) {
        const s32 words[4] = {l, t, r, b};
        h.mem.write(a, words, sizeof(words));
        return at(a);
    }

    // A guest path descriptor (a 16-bit constant descriptor) at path_at.
    hle::guest_view<> guest_name(const std::u16string &name) {
        // The length counts 16-bit units, and the text follows the header word at once without a
        // terminator. An empty name is thus a lone zero word.
        const u32 header = static_cast<u32>(name.size());
        h.mem.write(path_at, &header, 4);
        h.mem.write(path_at + 4, name.data(), static_cast<u32>(name.size() * 2));
        return at(path_at);
    }

    // Joins a moving 25 Hz test picture and a 1 kHz tone, cut off after the given seconds, so 0.6
    // s makes about 15 pictures. The extension of the name picks the container. The path goes to
    // the shell unquoted, so the name must not hold spaces.
    std::string clip(const std::string &name, double seconds, const std::string &codecs = "-c:v mpeg4 -c:a aac") {
        const std::string out = (drive_dir / name).string();
        const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 "
                                "-f lavfi -i sine=frequency=1000:sample_rate=22050 -t " +
                                std::to_string(seconds) + " " + codecs + " " + out;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }

    // 0 when the file opened, -1 when the path leads to no file of the drive, -5 when the file is
    // there but is not accepted as a clip.
    s32 open(u32 p, const std::u16string &name) {
        std::lock_guard guard(h.kern->kern_lock);
        return video_player_open_file(env(), p, guest_name(name));
    }

    // A clip of 16 x 16 RLE pictures in the test drive.
    void rle(const std::string &name, int pictures, vec2 size = vec2(16, 16), bool filled = true) {
        // Written without the ffmpeg tool, so the tests that use these clips need not be skipped
        // where it is missing. The ASSERT below leaves this function only; the test that called it
        // goes on.
        drivers::test::rle_clip clip;
        clip.size = size;
        clip.pictures = pictures;
        clip.filled = filled;
        ASSERT_TRUE(drivers::test::write_rle_avi((drive_dir / name).string(), clip));
    }
    s32 play(u32 p) {
        std::lock_guard guard(h.kern->kern_lock);
        return video_player_play(env(), p, hle::guest_view<>());
    }
    // A player holds one request at a time: a second one while the first is pending is answered
    // -14.
    s32 done_notify(u32 p) {
        std::lock_guard guard(h.kern->kern_lock);
        return video_player_set_done_notify(env(), p, status_at);
    }
    // A saved state of the window server and the dispatcher, and its load,
    // as the system makes them: under the kernel lock.
    struct saved {
        kernel::state_archive windows;
        host_state host;
    };
    // Both halves are taken under one hold of the lock, so no guest-side change can fall between
    // the windows and the players they belong to.
    void save(saved &s) {
        std::lock_guard guard(h.kern->kern_lock);
        ws->snapshot_state(s.windows);
        s.host = disp->save_host_state();
    }
    // Guest memory is not part of the saved state. A test that wants the status word as it was at
    // the save has to set it back itself.
    void load(saved &s) {
        std::lock_guard guard(h.kern->kern_lock);
        // With the flag set, the function that wrote the archive reads it back instead, from the
        // start after the rewind. The windows come back before the players, which have to find
        // them again to show their surfaces.
        s.windows.set_loading(true);
        s.windows.rewind();
        ws->snapshot_state(s.windows);
        s.windows.set_loading(false);
        disp->restore_host_state(s.host, &audio);
    }

    // True as soon as the word holds something other than not_this, whatever that is; the caller
    // checks the value. False when the limit runs out first, so a lost answer fails the test
    // instead of hanging it.
    bool wait_status(u32 not_this = still_pending, std::chrono::seconds limit = std::chrono::seconds(120)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            {
                // Held just for the look at the word and let go before the sleep, because the
                // playback's done callback needs the same lock to write the answer.
                std::lock_guard guard(h.kern->kern_lock);
                if (h.mem.word(status_at) != not_this) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

// Follows a player's window indices through registration, refusal, release and reuse, then the
// life of the player handles themselves.
TEST(video_rows, a_window_registers_once_and_its_index_is_reused_after_unregistering) {
    video_world w;
    const u32 p = w.inst();
    ASSERT_EQ(p, 1u);
    const u32 a = w.window(0x100), b = w.window(0x200), backed = w.window(0x300, epoc::window_type_backed_up);
    EXPECT_EQ(w.reg(p, a), 1);
    EXPECT_EQ(w.reg(p, a), -8) << "the same window twice";
    EXPECT_EQ(w.reg(p, b), 2);
    EXPECT_EQ(w.reg(p, backed), -8) << "a backed-up window takes no video";
    EXPECT_EQ(w.reg(p, 0x7777), -8) << "no such window";
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        EXPECT_EQ(video_player_register_window(w.env(), p, 0x1234, a), -8) << "no such session";
        EXPECT_EQ(video_player_register_window(w.env(), 9, w.session_handle, a), -8) << "no such player";
        // Both an index in use and one that never held a window answer 0, so the result does not
        // tell whether anything was released. The null canvas checked below does.
        EXPECT_EQ(video_player_unregister_window(w.env(), p, 1), 0);
        EXPECT_EQ(video_player_unregister_window(w.env(), p, 7), 0);
    }
    EXPECT_EQ(w.player(p)->targets()[0].canvas, nullptr);
    // Window b is still registered under index 2. The free slot 1 must not take it a second time.
    EXPECT_EQ(w.reg(p, b), -8);
    EXPECT_EQ(w.reg(p, a), 1) << "the freed index";

    // Handles: 0x98 with version 3 makes nothing; a destroyed handle is bad.
    EXPECT_EQ(w.inst(3), 0u);
    // The refused version 3 used up no handle: the next player is 2, right after 1.
    EXPECT_EQ(w.inst(2), 2u);
    std::lock_guard guard(w.h.kern->kern_lock);
    EXPECT_EQ(video_player_destroy(w.env(), 2), 1);
    EXPECT_EQ(video_player_destroy(w.env(), 2), 0);
    EXPECT_EQ(video_player_max_volume(w.env(), 2), -8);
    EXPECT_EQ(video_player_max_volume(w.env(), 0), -8);
    EXPECT_EQ(video_player_max_volume(w.env(), p), 10);
}

// Runs all four pairs of screen kind and player version. A padded screen gives the video the
// background, a plain one the overlay, and the version decides what the background holds after the
// close.
TEST(video_rows, the_screen_kind_picks_background_or_overlay_and_version_1_puts_the_old_background_back) {
    for (const bool padded : {false, true}) {
        for (const u32 version : {1u, 2u}) {
            SCOPED_TRACE(std::string(padded ? "padded" : "plain") + " version " + std::to_string(version));
            video_world w;
            if (padded) {
                // Set before any player exists, so that whatever the player asks of the screen
                // kind, it finds the same answer throughout.
                w.screen()->flags |= epoc::screen::flag_buffer_lines_padded;
            }
            const u32 win = w.window(0x100);
            epoc::canvas_base *c = w.canvas(win);
            auto old = std::make_shared<epoc::window_surface>();
            epoc::surface_configuration old_conf;
            // A rotation other than the default shows at the end whether the old configuration
            // came back with the surface, not the surface alone.
            old_conf.rotation = 180;
            c->attach_surface(old, old_conf, false);

            const u32 p = w.inst(version);
            ASSERT_EQ(w.reg(p, win), 1);
            EXPECT_EQ(c->overlay_attachment.surface, nullptr) << "nothing attached before the first play";
            {
                // No clip has been opened, yet play answers 0 and makes the surface. Attachment
                // can therefore be tested without any file.
                std::lock_guard guard(w.h.kern->kern_lock);
                ASSERT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
            }
            // This copy outlives the close below, after which the player has no surface any more,
            // so the streaming flag can still be read.
            const auto mine = w.player(p)->surface();
            ASSERT_NE(mine, nullptr);
            EXPECT_TRUE(mine->streaming.load());
            if (padded) {
                EXPECT_EQ(c->background_attachment.surface, mine);
                EXPECT_EQ(c->overlay_attachment.surface, nullptr);
            } else {
                EXPECT_EQ(c->overlay_attachment.surface, mine);
                EXPECT_EQ(c->background_attachment.surface, old);
            }
            // A second window registered while attached gets the surface at once.
            const u32 other = w.window(0x200);
            ASSERT_EQ(w.reg(p, other), 2);
            EXPECT_EQ(padded ? w.canvas(other)->background_attachment.surface
                             : w.canvas(other)->overlay_attachment.surface,
                      mine);
            {
                std::lock_guard guard(w.h.kern->kern_lock);
                ASSERT_EQ(video_player_close(w.env(), p), 0);
            }
            EXPECT_EQ(w.player(p)->surface(), nullptr);
            EXPECT_FALSE(mine->streaming.load());
            EXPECT_EQ(c->overlay_attachment.surface, nullptr);
            EXPECT_EQ(w.canvas(other)->overlay_attachment.surface, nullptr);
            EXPECT_EQ(w.canvas(other)->background_attachment.surface, nullptr) << "0x8E detaches every target";
            // On the padded screen the video took the background from the old surface. Version 1
            // puts it back with its 180 degrees, version 2 leaves the background empty. On the
            // plain screen the old surface was not displaced, so it is simply still there.
            if (padded && version == 1) {
                EXPECT_EQ(c->background_attachment.surface, old);
                EXPECT_EQ(c->background_attachment.config.rotation, 180);
            } else if (padded) {
                EXPECT_EQ(c->background_attachment.surface, nullptr);
            } else {
                EXPECT_EQ(c->background_attachment.surface, old);
            }
        }
    }
}

// Window 1 gets its own rectangle and window 2 its own rotation, while the crop goes to both,
// which shows what a row changes for one window and what for all.
TEST(video_rows, rectangles_crops_and_rotations_reach_every_window_configuration) {
    video_world w;
    const u32 a = w.window(0x100), b = w.window(0x200);
    const u32 p = w.inst();
    ASSERT_EQ(w.reg(p, a), 1);
    ASSERT_EQ(w.reg(p, b), 2);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
    }
    epoc::canvas_base *ca = w.canvas(a), *cb = w.canvas(b);
    // Held to the end of the test, so everything below calls the rows directly; w.player() and
    // w.canvas() take no lock.
    std::lock_guard guard(w.h.kern->kern_lock);
    const video_env e = w.env();

    // The calls run while the table is built, from top to bottom, as a braced list guarantees.
    // Each row has used its rectangle before the next rect_at overwrites it, and later rows act on
    // what earlier ones left. Moving a line can change the expectations below.
    const struct {
        const char *what;
        s32 result;
        s32 want;
    } cases[] = {
        {"0x82 sets extent and clip", video_player_set_display_rect(e, p, 1, w.rect_at(10, 20, 110, 100)), 0},
        {"0x82 on a missing index still answers 0", video_player_set_display_rect(e, p, 5, w.rect_at(0, 0, 1, 1)), 0},
        {"0x82 without a rectangle", video_player_set_display_rect(e, p, 1, hle::guest_view<>()), -6},
        {"0x97 with a negative size", video_player_set_geometry(e, p, 2, w.rect_at(10, 10, 0, 20)), -6},
        {"0x97 on a missing index", video_player_set_geometry(e, p, 4, w.rect_at(0, 0, 5, 5)), -8},
        {"0x99 with a negative corner", video_player_set_crop(e, p, w.rect_at(-1, 0, 10, 10)), -6},
        {"0x99 sets the crop", video_player_set_crop(e, p, w.rect_at(8, 8, 72, 56)), 0},
        {"0x9B outside 0..3", video_player_window_rotation(e, p, 1, 4), -6},
        {"0x9B on a missing index", video_player_window_rotation(e, p, 3, 1), -8},
        {"0x95 clamps", video_player_set_rotation(e, p, 7), 0},
        {"0x9B turns one window", video_player_window_rotation(e, p, 2, 1), 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.result, c.want) << c.what;
    }
    ASSERT_TRUE(ca->overlay_attachment.config.extent.has_value());
    // The corners (10, 20) and (110, 100) became a position and a size: 110 - 10 = 100 wide, 100 -
    // 20 = 80 high. 0x82 uses the one rectangle for extent and clip alike.
    EXPECT_EQ(*ca->overlay_attachment.config.extent, rect(vec2(10, 20), vec2(100, 80)));
    EXPECT_EQ(*ca->overlay_attachment.config.clip_area, rect(vec2(10, 20), vec2(100, 80)));
    // The rectangle meant for window 2 ran from x = 10 to x = 0, a width of -10. The refused call
    // must not leave a part of it behind.
    EXPECT_FALSE(cb->overlay_attachment.config.extent.has_value());
    for (epoc::canvas_base *c : {ca, cb}) {
        ASSERT_TRUE(c->overlay_attachment.config.source_area.has_value());
        // From (8, 8) to (72, 56): 64 wide and 48 high, on both windows, as the row names no
        // index.
        EXPECT_EQ(*c->overlay_attachment.config.source_area, rect(vec2(8, 8), vec2(64, 48)));
    }
    // 7 was clamped to 3 quarter turns, which is 270 degrees. The later 0x9B turned window 2 to 90
    // without changing the player's own value.
    EXPECT_EQ(w.player(p)->rotation(), 3);
    EXPECT_EQ(ca->overlay_attachment.config.rotation, 270);
    EXPECT_EQ(cb->overlay_attachment.config.rotation, 90);

    // A crop of zero width and height clears it on every window.
    EXPECT_EQ(video_player_set_crop(e, p, w.rect_at(5, 5, 5, 5)), 0);
    EXPECT_FALSE(ca->overlay_attachment.config.source_area.has_value());
    EXPECT_FALSE(cb->overlay_attachment.config.source_area.has_value());
}

// CVideoPlayerUtility (a version-1 player) gives its rectangles on the
// screen, CVideoPlayerUtility2 in the window. The composition places the
// picture where the window is at that time: a version-1 picture stays at its
// screen rectangle when the window moves, a version-2 one moves with it.
TEST(video_rows, a_version_1_picture_lands_at_its_screen_rectangle_wherever_the_window_is) {
    // Inside the window where it is first and where it moves to.
    const vec2 picture(48, 36);
    // Spans (45, 35) to (93, 71). The window covers (40, 30) to (140, 110) at first and (10, 12)
    // to (110, 92) after its move, so the rectangle read as screen coordinates is inside it both
    // times and no edge cuts the clip.
    const rect on_screen(vec2(45, 35), picture);
    for (const u32 version : {1u, 2u}) {
        for (const bool display_rect : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(version) + (display_rect ? " through 0x82" : " through 0x97"));
            video_world w;
            const u32 win = w.window(0x100);
            ASSERT_EQ(w.wcmd(win, window_test::canvas_ops::win_set_extent,
                             window_test::command_buffer::words(40, 30, 100, 80)),
                      0);
            epoc::canvas_base *c = w.canvas(win);
            ASSERT_EQ(c->abs_rect, rect(vec2(40, 30), vec2(100, 80)));
            const u32 p = w.inst(version);
            ASSERT_EQ(w.reg(p, win), 1);
            ASSERT_EQ(w.play(p), 0);
            {
                std::lock_guard guard(w.h.kern->kern_lock);
                const hle::guest_view<> r = w.rect_at(45, 35, 93, 71);
                if (display_rect) {
                    ASSERT_EQ(video_player_set_display_rect(w.env(), p, 1, r), 0);
                } else {
                    // For 0x97 the same rectangle is written once more right behind the first, 16
                    // bytes on, so that extent and clip are both known. 0x82 needs just one.
                    w.rect_at(45, 35, 93, 71, record_at + 16);
                    ASSERT_EQ(video_player_set_geometry(w.env(), p, 1, r), 0);
                }
            }
            // Where the composition draws the picture, and what of it shows.
            auto placed = [&] {
                // Worked out afresh at each call, since abs_rect changes when the window moves. It
                // uses the composition's own function, not a copy of its arithmetic.
                return epoc::place_surface(c->overlay_attachment.config, c->abs_rect, picture, 1.0f, 0);
            };
            // Version 1 stays at (45, 35). Version 2 counts from the window's corner, so its
            // picture starts at (40 + 45, 30 + 35) = (85, 65).
            const vec2 window_shift = version == 1 ? vec2(0, 0) : vec2(40, 30);
            epoc::surface_placement at = placed();
            EXPECT_EQ(at.destination, rect(on_screen.top + window_shift, picture));
            EXPECT_EQ(at.clip, rect(on_screen.top + window_shift, picture));

            // No player row is called after this move: the placement has to come out right from
            // the configuration that was set before it.
            ASSERT_EQ(w.wcmd(win, window_test::canvas_ops::win_set_pos, window_test::command_buffer::words(10, 12)), 0);
            ASSERT_EQ(c->abs_rect.top, vec2(10, 12));
            // Version 2 now starts at (10 + 45, 12 + 35) = (55, 47), while version 1 is still at
            // (45, 35).
            const vec2 moved_shift = version == 1 ? vec2(0, 0) : vec2(10, 12);
            at = placed();
            EXPECT_EQ(at.destination, rect(on_screen.top + moved_shift, picture)) << "after the window moved";
            EXPECT_EQ(at.clip, rect(on_screen.top + moved_shift, picture)) << "after the window moved";
        }
    }
}

// The window goes first and the player has to hear of it: its slot is emptied, the index answers
// -8 like one that was not given out, and play and close still work with no window left.
TEST(video_rows, a_destroyed_window_frees_its_slot_without_anything_detached) {
    video_world w;
    const u32 a = w.window(0x100);
    const u32 p = w.inst();
    ASSERT_EQ(w.reg(p, a), 1);
    ASSERT_EQ(w.wcmd(a, window_test::canvas_ops::win_destroy), 0);
    EXPECT_EQ(w.player(p)->targets()[0].canvas, nullptr);
    std::lock_guard guard(w.h.kern->kern_lock);
    EXPECT_EQ(video_player_set_geometry(w.env(), p, 1, w.rect_at(0, 0, 5, 5)), -8);
    EXPECT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
    EXPECT_EQ(video_player_close(w.env(), p), 0);
}

// 0x88 leaves nothing to finish a pending done request: it answers it as
// cancelled. 0x94 takes the volume unsigned, as the host player clamps it.
TEST(video_rows, destroy_cancels_the_pending_done_request_and_volumes_are_clamped) {
    video_world w;
    const u32 p = w.inst();
    std::lock_guard guard(w.h.kern->kern_lock);
    struct volume_case {
        s32 volume;
        s32 kept;
    };
    // Taken unsigned, -1 is 4294967295 and ends at the maximum of 10, not at 0. The case of 0
    // shows that silence itself is kept.
    for (const volume_case c : {volume_case{5, 5}, volume_case{11, 10}, volume_case{-1, 10}, volume_case{0, 0}}) {
        SCOPED_TRACE(c.volume);
        EXPECT_EQ(video_player_set_volume(w.env(), p, c.volume), 0);
        EXPECT_EQ(video_player_current_volume(w.env(), p), c.kept);
    }
    ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
    EXPECT_EQ(video_player_destroy(w.env(), p), 1);
    // Read without waiting: destroy writes the cancellation before it returns.
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));
    EXPECT_EQ(video_player_destroy(w.env(), p), 0);
}

// One player goes through all three outcomes in turn. The status word is set back to pending
// before each new request, otherwise the previous answer could pass for the next.
TEST(video_rows, the_done_request_completes_0_at_the_end_3_on_cancel_and_2_on_a_failed_playback) {
    if (!have("ffmpeg")) {
        GTEST_SKIP() << "the ffmpeg tool is needed (package ffmpeg)";
    }
    video_world w;
    w.clip("clip.3gp", 0.6);
    // The reference is the clip's last picture: the tool reverses the clip and writes the first
    // frame as raw RGBA, 176 x 144 x 4 = 101376 bytes.
    const std::string want_last = (w.drive_dir / "last.rgba").string();
    ASSERT_EQ(std::system(("ffmpeg -hide_banner -loglevel error -y -i " + (w.drive_dir / "clip.3gp").string() +
                           " -vf reverse -frames:v 1 -sws_flags bilinear -pix_fmt rgba -f rawvideo " + want_last)
                              .c_str()),
              0);
    const u32 win = w.window(0x100);
    const u32 p = w.inst();
    ASSERT_EQ(w.reg(p, win), 1);
    EXPECT_EQ(w.open(p, u"C:\\missing.3gp"), -1);
    EXPECT_EQ(w.open(p, u"C:\\clip.3gp"), 0);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        EXPECT_EQ(video_player_frame_size(w.env(), p, w.at(record_at)), 0);
        EXPECT_EQ(w.h.mem.word(record_at), 176u);
        EXPECT_EQ(w.h.mem.word(record_at + 4), 144u);
        EXPECT_EQ(video_player_duration(w.env(), p, w.at(record_at)), 0);
        // The duration is in microseconds: 0.6 s is 600000. The margin of 50000 leaves room for
        // the container rounding to whole pictures or sound packets.
        EXPECT_NEAR(static_cast<double>(w.h.mem.word(record_at)), 6e5, 5e4);
        EXPECT_EQ(video_player_surface_id(w.env(), p, w.at(record_at)), 0);
        // The surface's id is four words long. Looking it up in the window server must lead to the
        // very object the player publishes into.
        EXPECT_EQ(w.ws->surfaces.find({w.h.mem.word(record_at), w.h.mem.word(record_at + 4),
                                       w.h.mem.word(record_at + 8), w.h.mem.word(record_at + 12)}),
                  w.player(p)->surface());
        // Armed before play, so the end of the clip cannot come before there is a request to
        // answer.
        ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
        EXPECT_EQ(video_player_set_done_notify(w.env(), p, status_at), -14);
    }
    w.audio.start_pulling(256, 1024, 8000);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
    }
    ASSERT_TRUE(w.wait_status());
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_TRUE(w.player(p)->finished());
    EXPECT_FALSE(w.player(p)->surface()->streaming.load());
    // The last picture is what the surface holds.
    std::optional<epoc::window_surface::frame> shown = w.player(p)->surface()->take_pixels();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->size, vec2(176, 144));
    const std::vector<u8> want = read_all(want_last);
    ASSERT_EQ(shown->pixels.size(), want.size());
    double se = 0;
    for (std::size_t i = 0; i < want.size(); i++) {
        const double d = static_cast<double>(shown->pixels[i]) - want[i];
        se += d * d;
    }
    // This is the signal-to-noise ratio in decibels. 40 allows a mean squared error of 65025 /
    // 10000, about 6.5 per byte, which leaves room for rounding in the colour conversion but not
    // for a wrong picture. The lower bound of 1e-9 keeps identical pictures from dividing by zero.
    EXPECT_GE(10.0 * std::log10(255.0 * 255.0 / std::max(se / static_cast<double>(want.size()), 1e-9)), 40.0);

    // Cancelled: -3.
    w.h.mem.set_word(status_at, still_pending);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
        ASSERT_EQ(video_player_cancel_done_notify(w.env(), p), 0);
        EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));
        EXPECT_EQ(video_player_cancel_done_notify(w.env(), p), 0) << "nothing pending";
    }
    // A playback the host player ends with an error: -2.
    w.h.mem.set_word(status_at, still_pending);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
    }
    // The lock is free here because the done callback takes it itself. The callback runs on a
    // thread of its own, as at a real end of playback, and the join makes sure that the word is
    // written before it is read.
    drivers::video_player *host = w.player(p)->host();
    std::thread([host] { host->done_callback(host->done_userdata, -1); }).join();
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-2));
    EXPECT_FALSE(w.player(p)->finished());
}

// Two kinds of refusal: -5 for a file that is found but is text or empty under a clip's name, -1
// for a path that climbs out of the drive or is empty.
TEST(video_rows, guest_files_that_are_no_clip_or_name_other_files_answer_5) {
    video_world w;
    const struct {
        const char *name;
        const char *content;
    } files[] = {
        {"playlist.3gp", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n"},
        {"concat.mp4", "ffconcat version 1.0\nfile '/etc/hostname'\n"},
        {"empty.mp4", ""},
    };
    const u32 p = w.inst();
    for (const auto &f : files) {
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the player opens it.
        std::ofstream(w.drive_dir / f.name, std::ios::binary) << f.content;
        const std::string name = std::string("C:\\") + f.name;
        EXPECT_EQ(w.open(p, std::u16string(name.begin(), name.end())), -5) << f.name;
    }
    EXPECT_EQ(w.open(p, u"C:\\..\\..\\etc\\passwd"), -1);
    EXPECT_EQ(w.open(p, u""), -1);
}

// Guest files of the strace check: scripts that name host files or sockets,
// and an MP4 whose data reference names a host file.
struct hostile_file {
    const char *name;
    bool may_play; // a real clip: it may open and play what it holds itself
};
// The child expects each of these in the drive, so the parent test has to write the same names.
// The scripts stand under more than one extension, so that a refusal does not hang on the file's
// name.
constexpr hostile_file hostile_files[] = {
    {"playlist.3gp", false}, {"playlist.mp4", false}, {"remote.3gp", false},
    {"concat.mp4", false},   {"concat.3gp", false},   {"dref.mp4", true},
};

// Run by the next test in a child under strace, over the drive folder it
// names: each file through 0x83 and, when it opens, played to its end. The
// child opens a marker before and after; only what lies between is checked.
TEST(video_rows, DISABLED_hostile_files_child) {
    const char *folder = std::getenv("TAVRIN_HOSTILE_DIR");
    ASSERT_NE(folder, nullptr);
    // A world over a given folder does not remove it at the end; the parent test owns it.
    video_world w{fs::path(folder)};
    const u32 p = w.inst();
    const u32 win = w.window(0x100);
    ASSERT_EQ(w.reg(p, win), 1);
    w.audio.start_pulling(256, 1024, 8000);
    // The file need not exist. The attempt to open it is what appears in the trace, and it marks
    // off everything the program opened while starting up.
    std::ifstream(w.drive_dir / "marker-begin").close();
    for (const hostile_file &f : hostile_files) {
        SCOPED_TRACE(f.name);
        const std::string name = std::string("C:\\") + f.name;
        const s32 opened = w.open(p, std::u16string(name.begin(), name.end()));
        if (!f.may_play) {
            EXPECT_EQ(opened, -5);
            continue;
        }
        // Either answer is fine for the real clip. What counts is which files were opened on the
        // way, and the parent reads that from the trace.
        ASSERT_TRUE(opened == 0 || opened == -5) << opened;
        if (opened != 0) {
            continue;
        }
        w.h.mem.set_word(status_at, still_pending);
        {
            std::lock_guard guard(w.h.kern->kern_lock);
            ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
            ASSERT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
        }
        // Playing to the end makes the player read all it wants of the clip, so an open that comes
        // late still falls between the markers.
        EXPECT_TRUE(w.wait_status());
        std::lock_guard guard(w.h.kern->kern_lock);
        EXPECT_EQ(video_player_close(w.env(), p), 0);
    }
    // Comes before the world is torn down, so that files touched by the clean-up are not counted.
    std::ifstream(w.drive_dir / "marker-end").close();
}

// Prepares the drive and the host files, runs the disabled test above in this same program under
// strace, and reads the log for opens and sockets that do not belong to the drive.
TEST(video_rows, hostile_files_at_0x83_open_nothing_outside_the_test_drive_under_strace) {
    if (!have("strace") || !have("ffmpeg") || !have("python3")) {
        GTEST_SKIP() << "strace, the ffmpeg tool and python3 are needed (packages strace, ffmpeg, python3)";
    }
    // The test drive's folder, and beside it host files that the scripts
    // name: real clips, which FFmpeg would read if it were let.
    const struct folders {
        // The two paths below are built from root, so it has to stay the first member. The
        // destructor clears the folder on an early return from an ASSERT as well.
        fs::path root = fs::temp_directory_path() / ("tavrin_video_hostile_" + std::to_string(::getpid()));
        fs::path drive = root / "drive";
        fs::path host = root / "host";
        folders() {
            fs::remove_all(root);
            fs::create_directories(drive);
            fs::create_directories(host);
        }
        ~folders() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } f;
    const fs::path &dir = f.drive;
    const std::string secret_ts = (f.host / "secret.ts").string();
    const std::string secret_mp4 = (f.host / "secret.mp4").string();
    const auto make = [](const std::string &codecs, const std::string &out) {
        return std::system(("ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi "
                            "-i sine=frequency=1000:sample_rate=22050 -t 0.5 " +
                            codecs + " " + out)
                               .c_str());
    };
    ASSERT_EQ(make("-c:v mpeg4 -c:a aac", secret_ts), 0);
    ASSERT_EQ(make("-c:v libx264 -pix_fmt yuv420p -c:a aac", secret_mp4), 0);
    const auto write = [&](const char *name, const std::string &text) {
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    // Names the host clip both as a file URL and as a bare path, since the two forms can take
    // different ways through the library.
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nfile:" + secret_ts + "\n#EXTINF:1,\n" +
                            secret_ts + "\n#EXTINF:1,\nfile:///etc/passwd\n#EXT-X-ENDLIST\n";
    write("playlist.3gp", hls);
    write("playlist.mp4", hls);
    // Local sockets: a loopback port and a Unix socket.
    write("remote.3gp", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\nhttp://127.0.0.1:9/a.ts\n#EXTINF:1,\n"
                        "unix:" + (f.host / "socket").string() + "\n#EXT-X-ENDLIST\n");
    const std::string concat = "ffconcat version 1.0\nfile '" + secret_ts + "'\nfile 'file:" + secret_mp4 + "'\n";
    write("concat.mp4", concat);
    write("concat.3gp", concat);
    const std::string script = std::string(TAVRIN_SOURCE_ROOT) + "src/emu/drivers/tests/data/make_dref_mp4.py";
    ASSERT_EQ(std::system(("python3 " + script + " " + secret_mp4 + " " + (dir / "dref.mp4").string() + " " + secret_mp4)
                              .c_str()),
              0);

    // The log and the child's output lie beside the drive, not in it, so the drive holds nothing
    // but the files under test.
    const std::string log = (f.root / "strace.log").string();
    // Resolved here because the command goes through a shell, where /proc/self/exe would name
    // another program.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // LeakSanitizer cannot run under ptrace; the child's leaks are the other
    // tests' to find.
    const std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 TAVRIN_HOSTILE_DIR=" +
                            dir.string() + " strace -f -qq -e trace=open,openat,connect,socket -o " + log + " " + self +
                            " --gtest_also_run_disabled_tests --gtest_filter=video_rows.DISABLED_hostile_files_child"
                            " >" + (f.root / "child.txt").string() + " 2>&1";
    // strace passes on the child's exit status, so a failed expectation in the child arrives here
    // too, and its output is copied into this test's log.
    if (std::system(cmd.c_str()) != 0) {
        const std::vector<u8> said = read_all((f.root / "child.txt").string());
        ADD_FAILURE() << "the traced child failed: " << cmd << "\n" << std::string(said.begin(), said.end());
    }

    ASSERT_TRUE(fs::exists(log)) << log;
    const drivers::test::traced_calls calls = drivers::test::calls_outside(log, dir.string());
    // Without both markers the list of outside calls could be empty merely because the child did
    // not get that far.
    EXPECT_TRUE(calls.began && calls.ended) << "the child did not run through";
    for (const std::string &l : calls.outside) {
        ADD_FAILURE() << "outside the test drive: " << l;
    }
}

// A crafted clip whose pictures claim 16000 x 16000 (a GiB of RGBA each)
// under a 4 GiB address space: 0x83 refuses it, and the next clip opens and
// plays.
TEST(video_rows, a_clip_of_pictures_past_the_bound_answers_5_and_the_next_one_plays) {
    // The body tells its result by a number, and each stopping point has its own, so the outcome
    // shows how far it came. A signal in the outcome means that it did not return at all.
    const address_cap::limited_outcome outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        video_world w;
        w.rle("huge.avi", 3, vec2(16000, 16000), false);
        w.rle("small.avi", 3);
        const u32 p = w.inst();
        // The refusal has to come from open, by the claimed size: one picture would take 16000 x
        // 16000 x 4 = 1024000000 bytes.
        if (w.open(p, u"C:\\huge.avi") != -5) {
            return 1;
        }
        // The same player is used again, which shows that the refused file left nothing behind
        // that would block the next one.
        if (w.open(p, u"C:\\small.avi") != 0 || w.done_notify(p) != 0 || w.play(p) != 0) {
            return 3;
        }
        if (!w.wait_status() || w.h.mem.word(status_at) != 0) {
            return 4;
        }
        const std::optional<epoc::window_surface::frame> shown = w.player(p)->surface()->take_pixels();
        if (!shown || shown->size != vec2(16, 16) || shown->pixels.size() != 16 * 16 * 4) {
            return 5;
        }
        // Palette entry 1 of the clip, opaque.
        const std::vector<u8> pixel{0x20, 0x90, 0xE0, 0xFF};
        // Compares the first pixel, four bytes in RGBA order.
        return std::equal(pixel.begin(), pixel.end(), shown->pixels.begin()) ? 0 : 6;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
}

// The windows' observer lists and the players' window lists after a load:
// a player destroyed since the save is not called by its old window, a window
// registered since tells its player when it goes and shows its surface again.
// The first player plays meanwhile: its decode thread publishes beside the
// save, the load and the restart of its playback.
TEST(video_rows, a_video_window_across_a_load_keeps_players_and_windows_in_step) {
    video_world w;
    w.rle("clip.avi", 50);
    const u32 a = w.window(0x100), b = w.window(0x200);
    const u32 playing = w.inst(), destroyed = w.inst();
    ASSERT_EQ(w.reg(playing, a), 1);
    // Two players share window a, each with its own index 1, so the window's observer list holds
    // both at the save.
    ASSERT_EQ(w.reg(destroyed, a), 1);
    ASSERT_EQ(w.open(playing, u"C:\\clip.avi"), 0);
    w.audio.start_pulling(256, 1024, 8000);
    ASSERT_EQ(w.play(playing), 0);
    // Gives the playback time to get going, so that the save meets a decode thread at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    video_world::saved state;
    w.save(state);

    ASSERT_EQ(w.reg(playing, b), 2);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_destroy(w.env(), destroyed), 1);
    }
    w.load(state);
    const std::shared_ptr<epoc_video_player> p = w.player(playing);
    ASSERT_TRUE(p);
    // The saved list named two observers. The pointer of the destroyed player must not come back,
    // as the window would call it later.
    EXPECT_EQ(w.canvas(a)->observers, std::vector<epoc::canvas_observer *>{p.get()});
    // This window had no observer at the save. The player still lists it, so the load has to enter
    // the player again.
    EXPECT_EQ(w.canvas(b)->observers, std::vector<epoc::canvas_observer *>{p.get()});
    EXPECT_EQ(w.canvas(b)->overlay_attachment.surface, p->surface()) << "the window shows the player again";
    EXPECT_TRUE(p->host()->is_playing()) << "playing at the save, playing after the load";
    std::this_thread::sleep_for(std::chrono::milliseconds(60));

    // Destroying the windows uses the observer lists just checked: each window has to reach the
    // living player, and the empty slots below show that it did.
    ASSERT_EQ(w.wcmd(a, window_test::canvas_ops::win_destroy), 0);
    ASSERT_EQ(w.wcmd(b, window_test::canvas_ops::win_destroy), 0);
    for (const epoc_video_posting_target &t : p->targets()) {
        EXPECT_EQ(t.canvas, nullptr);
    }
    std::lock_guard guard(w.h.kern->kern_lock);
    EXPECT_EQ(video_player_set_geometry(w.env(), playing, 2, w.rect_at(0, 0, 5, 5)), -8);
    EXPECT_EQ(video_player_close(w.env(), playing), 0);
}

// The done request across a load: pending at the save, it comes back with
// the playback that answers it, though the clip ended since; a request made
// after the save is forgotten, never answered into the word the restored
// guest uses; one whose clip was closed since is answered -3.
TEST(video_rows, a_done_request_pending_at_the_save_comes_back_answerable) {
    video_world w;
    w.rle("clip.avi", 8);
    const u32 p = w.inst();
    ASSERT_EQ(w.open(p, u"C:\\clip.avi"), 0);
    w.audio.start_pulling(256, 1024, 8000);

    // Pending at the save, answered 0 since: the load plays the rest again.
    ASSERT_EQ(w.done_notify(p), 0);
    ASSERT_EQ(w.play(p), 0);
    video_world::saved playing;
    w.save(playing);
    ASSERT_TRUE(w.wait_status());
    ASSERT_EQ(w.h.mem.word(status_at), 0u);
    // Puts the word back to what the guest had in memory at the save, since the load does not do
    // it. Without this the old 0 would end the next wait at once.
    w.h.mem.set_word(status_at, still_pending);
    w.load(playing);
    ASSERT_TRUE(w.wait_status(still_pending, std::chrono::seconds(20)));
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_TRUE(w.player(p)->finished());

    // Made after the save: forgotten, and a new one is taken.
    video_world::saved idle;
    w.save(idle);
    // The saved state knows nothing of this request, so the load that follows has to drop it.
    ASSERT_EQ(w.done_notify(p), 0);
    w.load(idle);
    // Stands for data the guest now keeps at that address. Any late answer to the dropped request
    // would overwrite it.
    constexpr u32 reused = 0x5EED;
    w.h.mem.set_word(status_at, reused);
    ASSERT_EQ(w.play(p), 0);
    // Looks for up to about two seconds without the lock, so a done callback that wants the lock
    // can run and show itself. The stop afterwards ends the playback before the word is checked.
    for (int i = 0; i < 400 && w.player(p)->host()->is_playing(); i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_stop(w.env(), p), 0);
    }
    EXPECT_EQ(w.h.mem.word(status_at), reused);
    // A request that was still held would make this answer -14.
    ASSERT_EQ(w.done_notify(p), 0) << "nothing of the forgotten request stands in the way";
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_cancel_done_notify(w.env(), p), 0);
    }

    // Pending at the save, its clip closed since: -3 at the load.
    w.h.mem.set_word(status_at, still_pending);
    ASSERT_EQ(w.done_notify(p), 0);
    ASSERT_EQ(w.play(p), 0);
    video_world::saved closed;
    w.save(closed);
    {
        std::lock_guard guard(w.h.kern->kern_lock);
        ASSERT_EQ(video_player_cancel_done_notify(w.env(), p), 0);
        ASSERT_EQ(video_player_close(w.env(), p), 0);
    }
    // The cancel above wrote -3 itself. Setting the word back makes sure that the -3 found after
    // the load was written by the load.
    w.h.mem.set_word(status_at, still_pending);
    w.load(closed);
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));
    EXPECT_FALSE(w.player(p)->host()->is_playing());
}

// A done callback waiting for the kernel lock while the guest stops or
// destroys the player under it: the row lets the lock go around the join.
TEST(video_rows, stop_and_destroy_during_the_done_callback_neither_deadlock_nor_race) {
    if (!have("ffmpeg")) {
        GTEST_SKIP() << "the ffmpeg tool is needed (package ffmpeg)";
    }
    video_world w;
    // Without sound, so the clip plays to its end though nothing pulls audio in this test.
    w.clip("short.3gp", 0.2, "-c:v mpeg4 -an");
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "0x88" : "0x87");
        const u32 p = w.inst();
        ASSERT_EQ(w.open(p, u"C:\\short.3gp"), 0);
        w.h.mem.set_word(status_at, still_pending);
        std::shared_ptr<epoc::window_surface> s;
        {
            std::lock_guard guard(w.h.kern->kern_lock);
            ASSERT_EQ(video_player_set_done_notify(w.env(), p, status_at), 0);
            ASSERT_EQ(video_player_play(w.env(), p, hle::guest_view<>()), 0);
            // Kept by the test so that the streaming flag can be watched, also once the player is
            // gone.
            s = w.player(p)->surface();
            // The clip ends while the guest holds the lock: the done callback
            // clears the streaming flag, then waits for the lock.
            for (int i = 0; i < 20000 && s->streaming.load(); i++) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            ASSERT_FALSE(s->streaming.load());
            // The callback cannot have written yet, because this thread still holds the lock it is
            // waiting for.
            EXPECT_EQ(w.h.mem.word(status_at), still_pending);
            // Both rows wait for the playback thread, which is itself waiting for the lock. They
            // get through because they release it for that time, and the callback writes its
            // answer then.
            if (destroy) {
                EXPECT_EQ(video_player_destroy(w.env(), p), 1);
            } else {
                EXPECT_EQ(video_player_stop(w.env(), p), 0);
            }
        }
        // The clip had reached its end before the row was called, so the answer is 0 and not the
        // -3 of a cancelled request.
        EXPECT_EQ(w.h.mem.word(status_at), 0u);
    }
}

} // namespace
} // namespace tavrin::dispatch::test
