// The test kit's screen program on the JIT: it opens the screen buffer by
// name, paints it, and the window server's redraws show that colour.

#include "window_world.h"
#include "ws_draw_mbm.h"

#include <services/fbs/fbs.h>

#include <kernel/scheduler.h>
#include <kernel/thread.h>
#include <vfs/vfs.h>

#include <guestkit/built_programs.h>
#include <support/log_capture.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <unistd.h>

using namespace tavrin;
using namespace tavrin::window_test;
namespace fs = std::filesystem;

namespace {

std::vector<u8> read_guest_program(const std::string &name) {
    std::ifstream in(std::string(TAVRIN_GUEST_DIR) + "/" + name + ".e32", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct guest_world : window_world {
    io_system io;
    std::shared_ptr<abstract_file_system> physical;
    std::unique_ptr<settings_rom_drive> settings;
    fs::path root;

    guest_world() : window_world(12, true) {
        root = fs::temp_directory_path() / ("window_guest_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "c" / "sys" / "bin");
        physical = create_physical_filesystem(epocver::epoc94, "SYN-1");
        io.add_filesystem(physical);
        io.mount_physical_path(drive_c, drive_media::physical, 0, host_path((root / "c").string()));
        settings = std::make_unique<settings_rom_drive>(io, epocver::epoc94);
        kern->set_io_system(&io);
        kern->set_epoc_version(12);
    }

    ~guest_world() {
        timing.stop();
        kern.reset();
        fs::remove_all(root);
    }

    // The system loop in small: when no thread is ready the clock jumps to
    // the next timer event; ends once the process has gone, or once `done`
    // (checked between slices, with no lock held) answers true.
    void run_until_exit(kernel::process *pr, int max_steps = 5000, const std::function<bool()> &done = {}) {
        kern->kern_lock.lock();
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps && pr->exit_type == kernel::entity_exit_type::pending; ++step) {
            if (done) {
                kern->kern_lock.unlock();
                const bool finished = done();
                kern->kern_lock.lock();
                if (finished) {
                    break;
                }
            }
            kernel::thread *t = kern->crr_thread();
            if (!t) {
                kern->kern_lock.unlock();
                const auto [next, pending] = timing.advance();
                if (pending) {
                    advance(next);
                }
                kern->kern_lock.lock();
                if (!pending) {
                    break;
                }
                kern->get_thread_scheduler()->reschedule();
                continue;
            }
            kern->kern_lock.unlock();
            cpu->run(20000);
            kern->kern_lock.lock();
            t->add_ticks(static_cast<int>(cpu->get_num_instruction_executed()));
            kern->get_thread_scheduler()->reschedule();
        }
        kern->kern_lock.unlock();
    }
};

TEST(window_guest, screen_program_paints_the_buffer_that_the_redraw_shows) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"screen_v94.e32"});
    const auto image = read_guest_program("screen_v94");
    ASSERT_FALSE(image.empty()) << "cannot read guest program screen_v94";
    // The driver outlives the kernel, which hands the server's bitmaps back.
    drawing_driver driver;
    drivers::graphics_driver *current = &driver;
    guest_world w;
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    std::ofstream(w.root / "c" / "sys" / "bin" / "screen.exe", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

    auto *ws = w.kern->create<window_server>(nullptr, [&current]() { return current; });
    epoc::screen &scr = *ws->get_screens();
    compose_directly(ws);
    int redraws = 0;
    scr.add_screen_redraw_callback(&redraws, [](void *u, epoc::screen *, bool) { ++*static_cast<int *>(u); });

    kernel::process *pr =
        w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\screen.exe"), u"", 0, 0);
    ASSERT_TRUE(pr);
    pr->increase_access_count();
    pr->run();
    w.run_until_exit(pr);

    EXPECT_EQ(pr->exit_type, kernel::entity_exit_type::kill);
    EXPECT_EQ(pr->exit_reason, 0) << "the program's failing step";
    // Half a second of guest time: about 30 redraws, the later ones of the colour.
    EXPECT_GE(redraws, 20);
    // The program opened the buffer itself: the screen shows it.
    EXPECT_TRUE(scr.direct_mapped);
    recording_driver::bitmap *b = driver.get(scr.screen_texture);
    ASSERT_TRUE(b);
    EXPECT_TRUE(std::all_of(b->pixels.begin(), b->pixels.end(), [](u32 p) { return p == 0xFF00FF00u; }));
    // Only the pixels were written: the header and the spare area stay 0xFF.
    const auto *base = static_cast<const u8 *>(scr.screen_buffer_chunk->host_base());
    EXPECT_TRUE(std::all_of(base, base + 32, [](u8 v) { return v == 0xFF; }));
    EXPECT_EQ(base[32 + 240 * 320 * 4], 0xFF);
}

// The same program with the real OpenGL driver on a headless context: the
// screen's bitmap, read back, holds the colour at both display scales.
TEST(window_guest, screen_program_colour_reaches_the_gl_screen_bitmap_at_scales_1_and_2) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"screen_v94.e32"});
    const auto image = read_guest_program("screen_v94");
    ASSERT_FALSE(image.empty()) << "cannot read guest program screen_v94";
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        drivers::test::ogl_driver_harness gl;
        TAVRIN_REQUIRE_GL(gl.gl());
        ASSERT_TRUE(gl.ready());
        drivers::graphics_driver *current = gl.driver();
        guest_world w;
        ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
        std::ofstream(w.root / "c" / "sys" / "bin" / "screen.exe", std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

        auto *ws = w.kern->create<window_server>(nullptr, [&current]() { return current; });
        epoc::screen &scr = *ws->get_screens();
        compose_directly(ws);
        // Before the first redraw makes the bitmap: it is made at this scale.
        scr.set_native_scale_factor(nullptr, static_cast<float>(scale), static_cast<float>(scale));

        kernel::process *pr =
            w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\screen.exe"), u"", 0, 0);
        ASSERT_TRUE(pr);
        pr->increase_access_count();
        pr->run();
        w.run_until_exit(pr);
        EXPECT_EQ(pr->exit_reason, 0) << "the program's failing step";

        ASSERT_NE(scr.screen_texture, 0u);
        const vec2 size = scr.bitmap_size();
        ASSERT_EQ(size, vec2(240 * scale, 320 * scale));
        std::vector<u8> pixels(static_cast<std::size_t>(size.x) * size.y * 4);
        ASSERT_TRUE(drivers::read_bitmap(gl.driver(), scr.screen_texture, vec2(0, 0), size, 32, pixels.data()));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < pixels.size(); i += 4) {
            // Green whichever way round red and blue are stored.
            wrong += pixels[i] != 0 || pixels[i + 1] != 0xFF || pixels[i + 2] != 0;
        }
        EXPECT_EQ(wrong, 0u) << "first pixel " << int(pixels[0]) << " " << int(pixels[1]) << " " << int(pixels[2]);
    }
}

// What draw_reference.py makes of ws_draw's screen, blank windows drawn
// (no window-server settings file here): five bytes a pixel (red, green,
// blue, alpha, how sure); empty when the script fails.
std::vector<u8> draw_reference(int scale, bool blend) {
    const fs::path out = fs::temp_directory_path() / ("draw_reference_" + std::to_string(::getpid()) + ".bin");
    const std::string command = "/usr/bin/python3 " + std::string(TAVRIN_TEST_DATA_DIR) + "/draw_reference.py " +
                                std::to_string(scale) + (blend ? " 1 1 " : " 0 1 ") + out.string();
    std::vector<u8> bytes;
    if (std::system(command.c_str()) == 0) {
        std::ifstream in(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    fs::remove(out);
    return bytes;
}

// The kit's drawing program through command buffers into a redraw window,
// with a bitmap loaded by name drawn through its mask, beside it a blank
// window and a backed-up one whose bitmap it writes, composed on the OpenGL
// driver: the screen is the reference picture (opaque fills and the
// bitmap's drawn pixels exact, its masked-out ones what was under, the
// alpha fill within one level), a one-pixel line is as many rows high as
// the display scale, and frames with nothing dirty keep the picture.
TEST(window_guest, a_drawing_program_composes_the_reference_picture_at_scales_1_and_2) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"ws_draw_v94.e32"});
    if (!fs::exists("/usr/bin/python3") || std::system("/usr/bin/python3 -c 'import numpy' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 with numpy is absent: install python3-numpy";
    }
    const auto image = read_guest_program("ws_draw_v94");
    ASSERT_FALSE(image.empty()) << "cannot read guest program ws_draw_v94";
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        drivers::test::ogl_driver_harness gl;
        TAVRIN_REQUIRE_GL(gl.gl());
        ASSERT_TRUE(gl.ready());
        test::log_capture logs;
        // The window server asks for the driver until the world is gone.
        drivers::graphics_driver *current = gl.driver();
        guest_world w;
        ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
        std::ofstream(w.root / "c" / "sys" / "bin" / "ws_draw.exe", std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

        ASSERT_TRUE(test::ws_draw::write_masked_bitmaps(w.root / "c"));

        // The backed-up window's bitmap and the masked ones live in the font and bitmap server.
        ASSERT_NE(w.kern->create<fbs_server>(nullptr), nullptr);
        auto *ws = w.kern->create<window_server>(nullptr, [&current]() { return current; });
        epoc::screen &scr = *ws->get_screens();
        compose_directly(ws);
        scr.set_native_scale_factor(nullptr, static_cast<float>(scale), static_cast<float>(scale));
        int redraws = 0;
        scr.add_screen_redraw_callback(&redraws, [](void *u, epoc::screen *, bool) { ++*static_cast<int *>(u); });

        kernel::process *pr =
            w.kern->spawn_new_process(guest_path::from_utf8("C:\\sys\\bin\\ws_draw.exe"), u"", 0, 0);
        ASSERT_TRUE(pr);
        pr->increase_access_count();
        pr->run();
        w.run_until_exit(pr, 20000, [&] { return logs.contains("draw 99: 0"); });
        ASSERT_TRUE(logs.contains("draw 99: 0")) << "exit reason " << pr->exit_reason << "\n" << logs.text();
        const int drawn_at = redraws;
        w.run_until_exit(pr, 20000, [&] { return redraws >= drawn_at + 3; });
        ASSERT_GE(redraws, drawn_at + 3) << "the redraws stopped";

        const vec2 size = scr.bitmap_size();
        ASSERT_EQ(size, vec2(240 * scale, 320 * scale));
        auto read = [&] {
            std::vector<u8> px(static_cast<std::size_t>(size.x) * size.y * 4);
            EXPECT_TRUE(drivers::read_bitmap(gl.driver(), scr.screen_texture, vec2(0, 0), size, 32, px.data()));
            return px;
        };
        const std::vector<u8> pixels = read();
        const std::vector<u8> ref = draw_reference(scale, epoc::is_display_mode_alpha(scr.display_mode));
        ASSERT_EQ(ref.size(), pixels.size() / 4 * 5) << "the reference script failed";

        std::size_t wrong = 0;
        std::ostringstream first;
        for (std::size_t i = 0; i < pixels.size() / 4; ++i) {
            const u8 *got = &pixels[i * 4];
            const u8 *want = &ref[i * 5];
            const int slack = want[4] == 2 ? 0 : 1;
            bool ok = want[4] == 0;
            if (!ok) {
                ok = true;
                for (int c = 0; c < 3; ++c) {
                    ok = ok && std::abs(int(got[c]) - int(want[c])) <= slack;
                }
            }
            if (!ok && wrong++ < 5) {
                first << " (" << i % size.x << ", " << i / size.x << "): " << int(got[0]) << " " << int(got[1])
                      << " " << int(got[2]) << " for " << int(want[0]) << " " << int(want[1]) << " "
                      << int(want[2]) << ";";
            }
        }
        EXPECT_EQ(wrong, 0u) << first.str();

        // The white one-pixel line at window y 5 (screen y 15), x 5 to 100.
        for (int x = 20 * scale; x < 100 * scale; x += 7) {
            int rows = 0;
            for (int y = 13 * scale; y < 18 * scale; ++y) {
                const u8 *p = &pixels[(static_cast<std::size_t>(y) * size.x + x) * 4];
                rows += p[0] == 255 && p[1] == 255 && p[2] == 255;
            }
            EXPECT_EQ(rows, scale) << "column " << x;
        }

        // Nothing dirty: later frames keep the picture.
        const int kept_from = redraws;
        w.run_until_exit(pr, 20000, [&] { return redraws >= kept_from + 3; });
        EXPECT_GE(redraws, kept_from + 3);
        EXPECT_EQ(read(), pixels);
    }
}

} // namespace
