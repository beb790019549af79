// The test kit's screen program on the JIT: it opens the screen buffer by
// name, paints it, and the window server's redraws show that colour.

#include "window_world.h"

#include <kernel/scheduler.h>
#include <kernel/thread.h>
#include <vfs/vfs.h>

#include <guestkit/built_programs.h>
#include <graphics/backend/ogl/graphics_ogl.h>
#include <support/ogl_driver_harness.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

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
    fs::path root;

    guest_world() : window_world(12, true) {
        root = fs::temp_directory_path() / ("window_guest_" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "c" / "sys" / "bin");
        physical = create_physical_filesystem(epocver::epoc94, "SYN-1");
        io.add_filesystem(physical);
        io.mount_physical_path(drive_c, drive_media::physical, 0, host_path((root / "c").string()));
        kern->set_io_system(&io);
        kern->set_epoc_version(12);
    }

    ~guest_world() {
        timing.stop();
        kern.reset();
        fs::remove_all(root);
    }

    // The system loop in small: when no thread is ready the clock jumps to
    // the next timer event; ends once the process has gone.
    void run_until_exit(kernel::process *pr, int max_steps = 5000) {
        kern->kern_lock.lock();
        kern->get_thread_scheduler()->reschedule();
        for (int step = 0; step < max_steps && pr->exit_type == kernel::entity_exit_type::pending; ++step) {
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
    guest_world w;
    ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
    std::ofstream(w.root / "c" / "sys" / "bin" / "screen.exe", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

    drawing_driver driver;
    drivers::graphics_driver *current = &driver;
    auto *ws = w.kern->create<window_server>(nullptr, [&current]() { return current; });
    epoc::screen &scr = *ws->get_screens();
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
        guest_world w;
        ASSERT_NE(w.cpu, nullptr) << "the Dynarmic backend could not be made";
        std::ofstream(w.root / "c" / "sys" / "bin" / "screen.exe", std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));

        drivers::graphics_driver *current = gl.driver();
        auto *ws = w.kern->create<window_server>(nullptr, [&current]() { return current; });
        epoc::screen &scr = *ws->get_screens();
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

} // namespace
