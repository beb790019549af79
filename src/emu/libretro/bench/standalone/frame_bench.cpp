// The frame step of retro_run against a guest that redraws as fast as the
// frontend lets it: one 240 x 320 screen drawn at scale 1 and 2. The time per
// call is reported as a share of the 16.7 ms video frame.
#include <libretro/emulator.h>
#include <libretro/frame.h>

#include <common/path.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>
#include <services/window/window.h>
#include <support/gl_fixture.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

using namespace tavrin;
using namespace tavrin::libretro;

namespace {

// One step that takes 5 ms is a share of 0.3 of this.
constexpr double frame_seconds = 1.0 / 60.0;

// Answers true to every command but leaves data untouched, so an output structure keeps what its
// caller put there.
bool ignore_environment(unsigned, void *) { return true; }
void ignore_refresh(const void *, unsigned, unsigned, std::size_t) {}
std::size_t ignore_audio(const s16 *, std::size_t frames) { return frames; }

// The range argument is the scale. A second thread plays the guest, while everything that needs
// the GL context goes through gl.run.
void bm_frame_step(benchmark::State &st) {
    const u32 factor = static_cast<u32>(st.range(0));
    const auto root = std::filesystem::temp_directory_path() / "tavrin-frame-bench";
    std::filesystem::create_directories(root);
    drivers::test::gl_executor gl(drivers::test::gl_flavour::desktop_33_core, 1024, 1024);
    if (!gl.ready()) {
        st.SkipWithError(("no EGL context: " + gl.error()).c_str());
        return;
    }
    {
        // The block ends the emulator's life before its data directory is removed below.
        emulator emu;
        emu.data_dir = root.string();
        emu.unpack_resources();
        set_runtime_resource_root(host_path(root.string()));
        emu.scale.store(factor);
        gl.run([&] { emu.graphics_driver = drivers::create_graphics_driver(drivers::graphic_api::opengl, {}); });
        emu.graphics_driver->set_present_callback([&emu] { emu.presented = true; });

        epoc::screen scr;
        scr.config.modes = {epoc::screen_mode{.size = vec2{240, 320}, .valid = true}};
        scr.set_native_scale_factor(emu.graphics_driver.get(), static_cast<float>(factor),
                                    static_cast<float>(factor));
        const vec2 size{static_cast<s32>(240 * scr.display_scale_factor),
                        static_cast<s32>(320 * scr.display_scale_factor)};
        // The executor holds the driver only while the bitmap is made; it gets nullptr again
        // before run_frame_step, which executes the lists itself.
        gl.loop_driver(emu.graphics_driver.get());
        scr.screen_texture = drivers::create_bitmap(emu.graphics_driver.get(), size, 32, 0);
        gl.loop_driver(nullptr);

        frontend_state state;
        state.environment_cb = ignore_environment;
        state.video_refresh_cb = ignore_refresh;
        state.audio_batch_cb = ignore_audio;
        state.emulator_started = true;
        std::vector<s16> audio(audio_frame_samples);

        std::atomic<bool> done{false};
        // Redraws without a pause, so the frame step competes with a guest that is always drawing.
        std::thread guest([&] {
            while (!done.load()) {
                emu.draw_screen(&scr);
            }
        });
        std::size_t presented = 0;
        double total = 0;
        for (auto _ : st) {
            double seconds = 0;
            gl.run([&] {
                // The clock is read inside the GL job, which keeps the hand-over to the executor
                // out of the measured time.
                const auto t0 = std::chrono::steady_clock::now();
                run_frame_step(emu, state, audio.data());
                seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                presented += emu.presented ? 1 : 0;
            });
            st.SetIterationTime(seconds);
            total += seconds;
        }
        // kAvgIterations divides by the iteration count: 100 steps of 5 ms total 0.5 s, which is
        // 30 frames' worth, reported as 0.3.
        st.counters["share_of_frame"] =
            benchmark::Counter(total / frame_seconds, benchmark::Counter::kAvgIterations);
        st.counters["presented"] = benchmark::Counter(static_cast<double>(presented), benchmark::Counter::kAvgIterations);
        // The order matters: done ends the loop, stop and abort come before the join because a
        // draw may be waiting for a present, and the driver goes last, in a GL job, once no draw
        // can use it.
        done.store(true);
        emu.stop.store(true);
        emu.graphics_driver->abort();
        guest.join();
        gl.run([&] { emu.graphics_driver.reset(); });
    }
    // The error_code overload keeps a failed clean-up from throwing.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

} // namespace

// UseManualTime makes the benchmark count the seconds given to SetIterationTime instead of the
// whole loop body.
BENCHMARK(bm_frame_step)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
