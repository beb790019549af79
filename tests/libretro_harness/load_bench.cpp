// Load to first frame: the time from retro_load_game of the test kit's epoc94
// device's shortcut to the first frame the core presents with the guest's
// picture (the screen program's green, not a duplicate), through the built
// core as a frontend loads it. Each round is a whole cycle, retro_init to
// retro_deinit; the frontend calls retro_run back to back, without waiting
// for its own vertical blank. Best and median are given as a ratio to one
// 16.7 ms video frame; the aim is under a second.
#include <support/config_test_support.h>
#include "frontend.h"

#include <guestkit/device.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::harness;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr double frame_ms = 1000.0 / 60.0;
constexpr double aim_ms = 1000.0;
// A round that shows no picture by then has failed.
constexpr auto give_up_after = std::chrono::seconds(20);
const drivers::test::rgba green{0, 255, 0, 255};

struct round_result {
    bool shown = false;
    double init_ms = 0;          // retro_init, before the clock starts
    double started_ms = 0;       // retro_load_game and context_reset returned
    double first_present_ms = 0; // first frame that was not a duplicate
    double picture_ms = 0;       // first frame with the guest's picture
    std::size_t duplicates = 0;  // duplicate frames before the picture
};

double ms_between(clock_type::time_point a, clock_type::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

bool shows_picture(const video_frame &f) {
    return f.valid && !f.pixels.empty() &&
           drivers::test::pixel_at(f.pixels, static_cast<int>(f.width), static_cast<int>(f.width / 2),
                                   static_cast<int>(f.height / 2)) == green;
}

round_result run_round(frontend &fe, const std::string &content) {
    round_result r;
    const auto before_init = clock_type::now();
    fe.init();
    const auto t0 = clock_type::now();
    r.init_ms = ms_between(before_init, t0);
    if (!fe.load_game(content)) {
        return r;
    }
    fe.context_reset();
    r.started_ms = ms_between(t0, clock_type::now());

    std::size_t seen = fe.frames().size();
    std::size_t valid = fe.valid_frames();
    while (clock_type::now() - t0 < give_up_after) {
        fe.run_frames(1);
        const auto now = clock_type::now();
        if (fe.valid_frames() == valid) {
            ++r.duplicates;
            continue;
        }
        valid = fe.valid_frames();
        if (r.first_present_ms == 0) {
            r.first_present_ms = ms_between(t0, now);
        }
        const auto frames = fe.frames();
        const bool shown = std::any_of(frames.begin() + static_cast<std::ptrdiff_t>(seen), frames.end(), shows_picture);
        seen = frames.size();
        if (shown) {
            r.shown = true;
            r.picture_ms = ms_between(t0, now);
            break;
        }
    }
    fe.unload_game();
    fe.deinit();
    return r;
}

} // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const fs::path guests(TAVRIN_GUEST_DIR);
    if (!fs::exists(guests / "screen_v94.e32")) {
        std::printf("libretro_load_bench: the guest programs are not built (%s); skipped\n", guests.c_str());
        return 0;
    }
    test::data_dir dir;
    frontend fe(dir.path());
    if (!fe.ready()) {
        std::printf("libretro_load_bench: no EGL context (%s); skipped\n", fe.error().c_str());
        return 0;
    }
    std::string error;
    if (!fe.open(TAVRIN_CORE_PATH, error)) {
        std::fprintf(stderr, "libretro_load_bench: %s\n", error.c_str());
        return 1;
    }
    const fs::path data = fs::path(dir.path()) / "tavrin";
    try {
        guestkit::write_device(guestkit::device_preset("epoc94"), data.string(), guests.string());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "libretro_load_bench: the device cannot be written: %s\n", e.what());
        return 1;
    }
    const std::string content = (data / "content" / "syn-94.tavrin").string();

    std::printf("Load to first frame: retro_load_game of %s to the first frame with the guest's picture\n",
                fs::path(content).filename().c_str());
    std::printf("%6s %10s %12s %14s %12s %11s\n", "round", "init ms", "started ms", "1st present ms", "picture ms",
                "duplicates");
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const round_result r = run_round(fe, content);
        if (!r.shown) {
            std::fprintf(stderr, "libretro_load_bench: round %d showed no picture within %lld s\n%s", i + 1,
                         static_cast<long long>(give_up_after.count()), fe.log().c_str());
            return 1;
        }
        std::printf("%6d %10.1f %12.1f %14.1f %12.1f %11zu\n", i + 1, r.init_ms, r.started_ms, r.first_present_ms,
                    r.picture_ms, r.duplicates);
        times.push_back(r.picture_ms);
    }
    std::sort(times.begin(), times.end());
    const double best = times.front();
    const double median = times.size() % 2 ? times[times.size() / 2]
                                           : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
    std::printf("load to first frame, %d rounds: best %.1f ms = %.1fx a frame, median %.1f ms = %.1fx a frame\n",
                rounds, best, best / frame_ms, median, median / frame_ms);
    std::printf("aim under %.0f ms (%.0fx a frame): %s\n", aim_ms, aim_ms / frame_ms,
                median < aim_ms ? "met" : "not met");
    return 0;
}
