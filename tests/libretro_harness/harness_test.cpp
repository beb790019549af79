#include <support/config_test_support.h>
#include "frontend.h"

#include <guestkit/device.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

using namespace tavrin;
using namespace tavrin::harness;

namespace fs = std::filesystem;

namespace {


// Thread ids and their names.
std::map<int, std::string> named_threads() {
    std::map<int, std::string> out;
    for (int id : process_threads()) {
        std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        std::getline(in, name);
        out[id] = name;
    }
    return out;
}

// The middle pixel of the last frame that was drawn.
drivers::test::rgba middle_of_last_drawn(const std::vector<video_frame> &frames) {
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
        if (it->valid && !it->pixels.empty()) {
            return drivers::test::pixel_at(it->pixels, static_cast<int>(it->width), static_cast<int>(it->width / 2),
                                           static_cast<int>(it->height / 2));
        }
    }
    return {};
}

const drivers::test::rgba green{0, 255, 0, 255};

// The thread count settles back within a second of deinit.
bool threads_back_to(std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    do {
        if (process_threads().size() <= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

class harness_test : public ::testing::Test {
protected:
    test::data_dir dir;
    std::unique_ptr<frontend> fe;
    std::string content;

    void SetUp() override {
        fe = std::make_unique<frontend>(dir.path());
        TAVRIN_REQUIRE_GL(fe->gl());
        std::string error;
        ASSERT_TRUE(fe->open(TAVRIN_CORE_PATH, error)) << error;
    }

    // The test kit's epoc94 device under <system>/tavrin as it comes, its
    // shortcut naming the program that fills the screen green; false when
    // the guest programs were not built.
    bool install_device() {
        const fs::path guests(TAVRIN_GUEST_DIR);
        if (!fs::exists(guests / "screen_v94.e32")) {
            return false;
        }
        const fs::path data = fs::path(dir.path()) / "tavrin";
        guestkit::write_device(guestkit::device_preset("epoc94"), data.string(), guests.string());
        content = (data / "content" / "syn-94.tavrin").string();
        return fs::exists(content);
    }

    std::string make_shortcut(const std::string &text) {
        const fs::path p = fs::path(dir.path()) / "app.tavrin";
        std::ofstream(p) << text;
        return p.string();
    }
};

} // namespace

TEST_F(harness_test, without_a_device_the_core_loads_but_does_not_start) {
    const std::size_t threads_before = process_threads().size();
    fe->init();
    EXPECT_TRUE(fe->log_contains("TAVRIN 0.1.0 libretro core\n"));
    EXPECT_TRUE(fe->log_contains("Data directory: " + (fs::path(dir.path()) / "tavrin").string() + "\n"));
    EXPECT_TRUE(fe->log_contains("Devices installed: 0\n"));
    EXPECT_TRUE(fe->log_contains("No device installed. Put a firmware dump in " + (fs::path(dir.path()) / "tavrin").string() +
                                 "/firmware and load content again.\n"));
    // No device: the options are never declared.
    EXPECT_TRUE(fe->declared_variables().empty());
    // The built-in shaders are unpacked.
    EXPECT_TRUE(fs::exists(fs::path(dir.path()) / "tavrin" / "resources" / "sprite_norm.vert"));

    ASSERT_TRUE(fe->load_game(make_shortcut("uid: 0xE0001001\n")));
    EXPECT_TRUE(fe->hw_render_requested());
    fe->context_reset();
    EXPECT_TRUE(fe->log_contains("Frontend GL context ready\n"));
    EXPECT_TRUE(fe->log_contains("No device installed - not starting the emulator.\n"));

    fe->run_frames(3);
    const auto frames = fe->frames();
    ASSERT_EQ(frames.size(), 3u);
    for (const auto &f : frames) {
        EXPECT_FALSE(f.valid);
        EXPECT_EQ(f.width, 176u);
        EXPECT_EQ(f.height, 208u);
    }
    EXPECT_EQ(fe->audio_frames(), 3u * 735u);
    EXPECT_EQ(fe->core().serialize_size(), 0u);
    EXPECT_FALSE(fe->core().serialize(nullptr, 0));

    fe->unload_game();
    fe->deinit();
    EXPECT_TRUE(threads_back_to(threads_before));
}

TEST_F(harness_test, two_full_cycles_join_every_thread) {
    if (!install_device()) {
        GTEST_SKIP() << "the guest programs are not built";
    }
    const std::size_t threads_before = process_threads().size();
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        fe->init();
        ASSERT_TRUE(fe->log_contains("Devices installed: 1\n")) << fe->log();
        EXPECT_TRUE(fe->log_contains("Device: Synthetic 9.4 (SYN-94)"));
        const auto options = fe->declared_variables();
        EXPECT_EQ(options.at("tavrin_device_choice"), "Device (Restart Required); Automatic|Synthetic 9.4 (SYN-94)");
        EXPECT_EQ(options.count("tavrin_internal_resolution"), 1u);

        ASSERT_TRUE(fe->load_game(content));
        fe->context_reset();
        // Keys, the pointer and the stick go in while it runs.
        std::vector<input_frame> script(4);
        script[1].joypad = {RETRO_DEVICE_ID_JOYPAD_A};
        script[2].keys = {'5'};
        script[3].pointer_pressed = true;
        script[3].pointer_x = -32767;
        script[3].analog_x = 20000;
        fe->run_frames(120, script);
        EXPECT_EQ(fe->core().serialize_size(), 0u);
        EXPECT_EQ(middle_of_last_drawn(fe->frames()), green) << fe->log();
        fe->unload_game();
        fe->deinit();
        EXPECT_TRUE(threads_back_to(threads_before)) << process_threads().size() << " threads, " << threads_before
                                                     << " before";
    }
    EXPECT_FALSE(fe->log_contains("Could not start")) << fe->log();
    EXPECT_GT(fe->valid_frames(), 0u) << fe->log();
    EXPECT_EQ(fe->audio_frames(), 2u * 120u * 735u);
}

TEST_F(harness_test, a_lost_context_is_replaced_without_restarting_threads) {
    if (!install_device()) {
        GTEST_SKIP() << "the guest programs are not built";
    }
    fe->init();
    ASSERT_TRUE(fe->load_game(content));
    fe->context_reset();
    fe->run_frames(60);
    const std::size_t valid_before = fe->valid_frames();
    ASSERT_GT(valid_before, 0u) << fe->log();
    const std::map<int, std::string> threads = named_threads();
    int os_thread = 0;
    for (const auto &[id, name] : threads) {
        if (name.rfind("TAVRIN Symbian", 0) == 0) {
            os_thread = id;
        }
    }
    ASSERT_NE(os_thread, 0) << "no OS thread";

    fe->context_destroy();
    // Frames without a context: duplicates and sound, and the core never
    // touches the frontend's framebuffer.
    const std::size_t frames_before = fe->frames().size();
    const std::size_t requests_before = fe->framebuffer_requests();
    fe->run_frames(20);
    const auto frames = fe->frames();
    ASSERT_EQ(frames.size(), frames_before + 20);
    for (std::size_t i = frames_before; i < frames.size(); ++i) {
        EXPECT_FALSE(frames[i].valid) << "frame " << i << " was drawn without a context";
    }
    EXPECT_EQ(fe->framebuffer_requests(), requests_before);
    EXPECT_EQ(fe->audio_frames(), (frames_before + 20) * 735u);

    ASSERT_TRUE(fe->recreate_context()) << fe->error();
    fe->context_reset();
    fe->run_frames(60);

    // Redraws are events of the guest's timer: frames after the new context
    // mean the unpaused clock goes on.
    EXPECT_GT(fe->valid_frames(), valid_before) << "frames did not resume";
    // The screen bitmap came back with the new context: still the program's colour.
    EXPECT_EQ(middle_of_last_drawn(fe->frames()), green);
    // Every thread of the core lives on; only Mesa's may come and go with
    // the context.
    const std::map<int, std::string> after = named_threads();
    for (const auto &[id, name] : threads) {
        if (name.rfind("llvmpipe", 0) == 0 || name.rfind("gallium", 0) == 0) {
            continue;
        }
        EXPECT_TRUE(after.count(id)) << "thread " << id << " (" << name << ") ended";
    }
    fe->unload_game();
    fe->deinit();
}
