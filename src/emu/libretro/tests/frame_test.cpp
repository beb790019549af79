/*
 * Runs the libretro frame step against a real OpenGL context and checks what a frontend would
 * receive: the refresh calls, the geometry changes, the audio and the pixels. A test sets the
 * scale, uploads a known bitmap as the screen's texture, queues presents with draw_screen, then
 * calls frame(), which runs the step on the GL executor. Callbacks record into file-wide vectors,
 * which SetUp empties before each test. The tests also cover an oversized screen, a stopped
 * emulator, a lost context and redraws that block on another thread.
 */
#include <libretro/emulator.h>
#include <libretro/frame.h>

#include <common/path.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>
#include <services/window/window.h>
#include <support/gl_fixture.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::libretro;
using drivers::test::gl_executor;

namespace {

// The recording callbacks are plain functions with no pointer to the fixture, so their results
// live at file scope. They outlast a test, which is why SetUp must clear them before any count is
// compared.
std::vector<retro_game_geometry> geometries;
std::vector<const void *> refreshed;
std::vector<std::pair<unsigned, unsigned>> refreshed_sizes;

bool record_environment(unsigned cmd, void *data) {
    if (cmd == RETRO_ENVIRONMENT_SET_GEOMETRY) {
        // The struct is copied because the pointer belongs to the caller and need not stay valid
        // after the call.
        geometries.push_back(*static_cast<retro_game_geometry *>(data));
        return true;
    }
    // In libretro, false tells the core that the frontend does not handle this command.
    return false;
}

void record_refresh(const void *data, unsigned width, unsigned height, std::size_t) {
    // A null pointer here is libretro's duplicate frame, and RETRO_HW_FRAME_BUFFER_VALID means the
    // picture is in the hardware framebuffer. Both are kept as raw pointers and never read
    // through.
    refreshed.push_back(data);
    refreshed_sizes.emplace_back(width, height);
}

// Red equals blue in every pixel, so the bitmap's channel order does not
// matter; every pixel differs from its neighbours.
std::vector<u8> pattern(int w, int h) {
    std::vector<u8> px(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            u8 *p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
            // The sums wrap at 256: x = 40, y = 0 gives 280, stored as 24.
            p[0] = p[2] = static_cast<u8>(x * 7 + y * 3);
            p[1] = static_cast<u8>(x + y * 11);
            p[3] = 255;
        }
    }
    return px;
}

// The framebuffer a frontend should see, read back bottom row first: the
// bitmap turned clockwise by `rotation` and scaled to the frame.
std::vector<u8> expected_frame(const std::vector<u8> &bmp, int bw, int bh, int pw, int ph, int rotation, int fw,
                               int fh) {
    std::vector<u8> out(static_cast<std::size_t>(fw) * fh * 4);
    for (int row = 0; row < fh; ++row) {
        const int y = fh - 1 - row;
        for (int x = 0; x < fw; ++x) {
            // For each frame pixel, u and v are the point it came from in the unturned picture of
            // pw by ph. With rotation 90 and a 640x480 frame, the top left pixel (0, 0) gives u =
            // 0, v = 639, the bottom left of a 480x640 picture, which is where a clockwise turn
            // brings it from.
            int u = x;
            int v = y;
            switch (rotation) {
            case 90:
                u = y;
                v = fw - 1 - x;
                break;
            case 180:
                u = fw - 1 - x;
                v = fh - 1 - y;
                break;
            case 270:
                u = fh - 1 - y;
                v = x;
                break;
            default:
                break;
            }
            // Integer division picks the nearest lower texel, with no blending: for a bitmap 240
            // wide and pw 480, u = 5 reads column 2. When the bitmap is already pw by ph, this
            // changes nothing.
            const int sx = u * bw / pw;
            const int sy = v * bh / ph;
            std::copy_n(&bmp[(static_cast<std::size_t>(sy) * bw + sx) * 4], 4,
                        &out[(static_cast<std::size_t>(row) * fw + x) * 4]);
        }
    }
    return out;
}

class frame_test : public ::testing::Test {
protected:
    std::filesystem::path root;
    std::unique_ptr<gl_executor> gl;
    emulator emu;
    frontend_state state;
    std::vector<s16> audio = std::vector<s16>(audio_frame_samples);

    void SetUp() override {
        geometries.clear();
        refreshed.clear();
        refreshed_sizes.clear();
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        root = std::filesystem::temp_directory_path() / ("tavrin-frame-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        emu.data_dir = root.string();
        emu.unpack_resources();
        set_runtime_resource_root(host_path(root.string()));

        gl = std::make_unique<gl_executor>(drivers::test::gl_flavour::desktop_33_core, 1024, 1024);
        TAVRIN_REQUIRE_GL(*gl);
        // The driver is created on the executor, where the context is current; TearDown destroys
        // it the same way.
        gl->run([&] {
            emu.graphics_driver = drivers::create_graphics_driver(drivers::graphic_api::opengl, {});
        });
        ASSERT_TRUE(emu.graphics_driver);
        emu.graphics_driver->set_present_callback([this] { emu.presented = true; });
        state.environment_cb = record_environment;
        state.video_refresh_cb = record_refresh;
        state.emulator_started = true;
    }

    void TearDown() override {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, so either pointer may
        // still be null here. The driver has to go before the executor, while its context still
        // exists.
        if (gl && emu.graphics_driver) {
            gl->loop_driver(nullptr);
            gl->run([&] { emu.graphics_driver.reset(); });
        }
        gl.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // A screen whose composed bitmap holds `pixels` at the display scale.
    u64 make_screen(epoc::screen &scr, vec2 mode, int rotation, std::vector<u8> &pixels, int &bw, int &bh) {
        scr.config.modes = {epoc::screen_mode{.size = mode, .valid = true}};
        scr.rotation = rotation;
        scr.set_native_scale_factor(emu.graphics_driver.get(), static_cast<float>(emu.scale.load()),
                                    static_cast<float>(emu.scale.load()));
        bw = static_cast<int>(scr.display_scale_factor * static_cast<float>(mode.x));
        bh = static_cast<int>(scr.display_scale_factor * static_cast<float>(mode.y));
        // The executor serves the driver's queue only for this upload, so that wait_for can
        // finish. It is detached again below, leaving later presents queued until a test calls
        // frame().
        gl->loop_driver(emu.graphics_driver.get());
        const u64 bmp = drivers::create_bitmap(emu.graphics_driver.get(), vec2{bw, bh}, 32, 0);
        pixels = pattern(bw, bh);
        drivers::graphics_command_builder b;
        b.update_bitmap(bmp, reinterpret_cast<const char *>(pixels.data()), pixels.size(), vec2{0, 0},
                        vec2{bw, bh}, static_cast<std::size_t>(bw));
        // The present writes its result to this local, so the function must not return before
        // wait_for does.
        int status = drivers::graphics_status_pending;
        b.present(&status);
        drivers::command_list list = b.take_command_list();
        emu.graphics_driver->submit_command_list(list);
        emu.graphics_driver->wait_for(&status);
        gl->loop_driver(nullptr);
        scr.screen_texture = bmp;
        return bmp;
    }

    void frame() {
        gl->run([&] { run_frame_step(emu, state, audio.data()); });
    }
};

// The mode is the size before turning and the frame is the size after: 240x320 at scale 2 is
// 480x640, and a turn of 90 makes it 640x480. A 176x208 frame expects no geometry change, as that
// is the size already reported before anything is drawn.
struct frame_case {
    vec2 mode;
    u32 scale;
    int rotation;
    vec2 frame;
    std::size_t geometry_changes;
};

class frame_sizes : public frame_test, public ::testing::WithParamInterface<frame_case> {};

} // namespace

TEST_P(frame_sizes, the_screen_is_drawn_turned_and_scaled_into_the_frontend_framebuffer) {
    const frame_case c = GetParam();
    emu.scale.store(c.scale);
    state.resolution_factor = c.scale;
    epoc::screen scr;
    std::vector<u8> pixels;
    int bw = 0;
    int bh = 0;
    make_screen(scr, c.mode, c.rotation, pixels, bw, bh);

    // Two redraws of the same size: the geometry changes at most once.
    for (int i = 0; i < 2; ++i) {
        emu.draw_screen(&scr);
        frame();
    }
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(refreshed[0], RETRO_HW_FRAME_BUFFER_VALID);
    EXPECT_EQ(refreshed[1], RETRO_HW_FRAME_BUFFER_VALID);
    EXPECT_EQ(refreshed_sizes[1], (std::pair<unsigned, unsigned>(c.frame.x, c.frame.y)));
    ASSERT_EQ(geometries.size(), c.geometry_changes);
    if (c.geometry_changes) {
        EXPECT_EQ(geometries[0].base_width, static_cast<unsigned>(c.frame.x));
        EXPECT_EQ(geometries[0].base_height, static_cast<unsigned>(c.frame.y));
        // Scale 1 gives 800 and is raised to 1280; scale 2 gives 1600 and scale 3 gives 2400.
        EXPECT_EQ(geometries[0].max_width, std::max(c.scale * 800, 1280u));
        EXPECT_FLOAT_EQ(geometries[0].aspect_ratio, static_cast<float>(c.frame.x) / static_cast<float>(c.frame.y));
    }

    const std::vector<u8> actual =
        gl->call([&] { return drivers::test::read_rgba(gl->frontend_fbo(), 0, 0, c.frame.x, c.frame.y); });
    const std::vector<u8> expected =
        expected_frame(pixels, bw, bh, static_cast<int>(c.scale) * c.mode.x, static_cast<int>(c.scale) * c.mode.y,
                       c.rotation, c.frame.x, c.frame.y);
    EXPECT_TRUE(drivers::test::images_match(actual, expected, c.frame.x, c.frame.y));
}

INSTANTIATE_TEST_SUITE_P(frames, frame_sizes,
                         ::testing::Values(frame_case{vec2{240, 320}, 2, 90, vec2{640, 480}, 1},
                                           frame_case{vec2{176, 208}, 1, 0, vec2{176, 208}, 0},
                                           frame_case{vec2{240, 320}, 1, 180, vec2{240, 320}, 1},
                                           frame_case{vec2{208, 176}, 3, 270, vec2{528, 624}, 1}));

TEST_F(frame_test, a_screen_beyond_the_limit_is_not_drawn) {
    drivers::test::captured_log log;
    emu.scale.store(1);
    epoc::screen scr;
    std::vector<u8> pixels;
    int bw = 0;
    int bh = 0;
    make_screen(scr, vec2{1360, 640}, 0, pixels, bw, bh);
    emu.draw_screen(&scr);
    EXPECT_TRUE(log.contains("A screen of 1360x640 cannot be shown")) << log.all();
    // Nothing was queued: the previous present stays done and the frame is a
    // duplicate after the frame budget.
    EXPECT_EQ(emu.last_present_status(), 0);
    frame();
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0], nullptr);
    EXPECT_EQ(refreshed_sizes[0], (std::pair<unsigned, unsigned>(176, 208)));
    EXPECT_TRUE(geometries.empty());
}

TEST_F(frame_test, before_the_start_every_frame_is_a_silent_duplicate) {
    state.emulator_started = false;
    // The buffer starts out non-zero, so the check passes only if the frame step itself writes the
    // silence.
    std::fill(audio.begin(), audio.end(), s16{123});
    // The callback captures nothing and reaches its results through statics. These survive a
    // repeated run, hence the reset below; a callback that never ran would leave batch_frames at 0
    // and fail the count.
    static std::size_t batch_frames = 0;
    static bool silent = false;
    batch_frames = 0;
    state.audio_batch_cb = [](const s16 *data, std::size_t frames) -> std::size_t {
        batch_frames = frames;
        // A frame is two samples, left and right, so 735 frames mean 1470 values to check.
        silent = std::all_of(data, data + frames * 2, [](s16 s) { return s == 0; });
        return frames;
    };
    frame();
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0], nullptr);
    EXPECT_EQ(batch_frames, 735u);
    EXPECT_TRUE(silent);
}

TEST_F(frame_test, a_redraw_late_for_a_lost_context_waits_for_the_new_one) {
    emu.scale.store(1);
    epoc::screen scr;
    std::vector<u8> pixels;
    int bw = 0;
    int bh = 0;
    make_screen(scr, vec2{176, 208}, 0, pixels, bw, bh);

    gl->run([&] { emu.suspend_graphics(); });
    // A redraw that was past its check when the context went submits once
    // more.
    emu.graphics_suspended.store(false);
    emu.draw_screen(&scr);
    emu.graphics_suspended.store(true);
    ASSERT_EQ(emu.last_present_status(), drivers::graphics_status_pending);

    // No context: the frame is a duplicate and the list stays queued.
    frame();
    ASSERT_EQ(refreshed.size(), 1u);
    EXPECT_EQ(refreshed[0], nullptr);
    EXPECT_EQ(emu.last_present_status(), drivers::graphics_status_pending);

    // The new context must exist before resume_graphics, which is given the function used to look
    // up GL entry points. No draw_screen follows, so the next picture can only come from the list
    // queued earlier.
    ASSERT_TRUE(gl->recreate_context()) << gl->error();
    gl->run([&] { emu.resume_graphics(drivers::test::egl_proc_address); });
    frame();
    ASSERT_EQ(refreshed.size(), 2u);
    EXPECT_EQ(refreshed[1], RETRO_HW_FRAME_BUFFER_VALID);
    EXPECT_EQ(emu.last_present_status(), 0);
    // The screen bitmap was kept over the loss.
    const std::vector<u8> actual =
        gl->call([&] { return drivers::test::read_rgba(gl->frontend_fbo(), 0, 0, 176, 208); });
    EXPECT_TRUE(drivers::test::images_match(actual, expected_frame(pixels, bw, bh, 176, 208, 0, 176, 208), 176, 208));
}

// The screen's redraws hold the kernel lock: one waits for the frontend's
// frame only when two presents are still queued, and a frame runs every
// present queued by then, so that the next redraw finds them done.
TEST_F(frame_test, a_redraw_waits_only_for_the_present_before_the_last_and_a_frame_runs_all_queued) {
    emu.scale.store(1);
    epoc::screen scr;
    std::vector<u8> pixels;
    int bw = 0;
    int bh = 0;
    make_screen(scr, vec2{176, 208}, 0, pixels, bw, bh);
    // The first present builds the driver's programs, which may take longer
    // than a frame's budget: the frames below each run within theirs.
    emu.draw_screen(&scr);
    frame();
    ASSERT_EQ(emu.last_present_status(), 0);
    // A redraw that blocks is freed by the frames that follow.
    const auto finish = [&](std::future<void> &redraws) {
        while (redraws.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            frame();
        }
        redraws.get();
    };

    // The redraws run on their own thread because draw_screen can block until a frame runs, and
    // frames are issued from this one.
    std::future<void> two = std::async(std::launch::async, [&] {
        emu.draw_screen(&scr);
        emu.draw_screen(&scr);
    });
    const bool without_a_frame = two.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // This comes before the assertion: a failed one returns at once, and the destructor of a
    // std::async future waits for its thread, which would hang if a redraw were still blocked.
    finish(two);
    ASSERT_TRUE(without_a_frame) << "the second redraw waited for the first present";
    EXPECT_EQ(emu.last_present_status(), drivers::graphics_status_pending);

    const std::size_t before = refreshed.size();
    frame();
    // Two presents were queued, yet one frame gives one refresh and leaves the last status done.
    ASSERT_EQ(refreshed.size(), before + 1);
    EXPECT_EQ(refreshed.back(), RETRO_HW_FRAME_BUFFER_VALID);
    EXPECT_EQ(emu.last_present_status(), 0);

    // Two more go at once; a third waits for the frontend.
    std::future<void> three = std::async(std::launch::async, [&] {
        emu.draw_screen(&scr);
        emu.draw_screen(&scr);
        emu.draw_screen(&scr);
    });
    // The third redraw has to wait for the first present, and no frame runs during these 300
    // milliseconds, so the future must still be unfinished.
    const bool waited = three.wait_for(std::chrono::milliseconds(300)) != std::future_status::ready;
    finish(three);
    EXPECT_TRUE(waited) << "three presents were queued at once";
    // Every redraw shows the same bitmap, so the image matches even if the third present is still
    // queued.
    const std::vector<u8> actual =
        gl->call([&] { return drivers::test::read_rgba(gl->frontend_fbo(), 0, 0, 176, 208); });
    EXPECT_TRUE(drivers::test::images_match(actual, expected_frame(pixels, bw, bh, 176, 208, 0, 176, 208), 176, 208));
}
