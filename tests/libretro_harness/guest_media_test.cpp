// Guest media through the whole core: the test kit's sound and OpenGL ES 2.0
// programs, started from the synthetic device's shortcut, heard and seen by
// the harness as a frontend would.
#include <support/config_test_support.h>
#include <support/test_audio.h>
#include "frontend.h"

#include <guestkit/built_programs.h>
#include <guestkit/device.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace tavrin;
using namespace tavrin::harness;

namespace fs = std::filesystem;

namespace {

class guest_media_test : public ::testing::Test {
protected:
    test::data_dir dir;
    std::unique_ptr<frontend> fe;

    void SetUp() override {
        fe = std::make_unique<frontend>(dir.path());
        TAVRIN_REQUIRE_GL(fe->gl());
        std::string error;
        ASSERT_TRUE(fe->open(TAVRIN_CORE_PATH, error)) << error;
    }

    fs::path data() const { return fs::path(dir.path()) / "tavrin"; }

    // The epoc94 device with `program` as `name` and its shortcut: the
    // shortcut's path.
    std::string install(const std::string &program, const std::string &name, u32 uid) {
        guestkit::device_spec plan = guestkit::device_preset("epoc94");
        plan.programs.push_back({program, "", name, uid});
        plan.shortcut_program = name;
        guestkit::write_device(plan, data().string(), TAVRIN_GUEST_DIR);
        return (data() / "content" / "syn-94.tavrin").string();
    }
};

bool have_tool(const char *name) { return std::system((std::string("command -v ") + name + " >/dev/null").c_str()) == 0; }

std::vector<std::uint8_t> read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The longest run of zero samples in [first, last].
std::size_t longest_zero_run(const std::vector<s16> &mono, std::size_t first, std::size_t last) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (std::size_t i = first; i <= last; ++i) {
        run = mono[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Frames at the pace of a 60 Hz display, as a frontend runs them, ten at a
// time, until `done` says so of the left channel heard so far or a minute
// has passed: the guest refills in real time, and a busy machine must not
// starve it faster than a frontend would.
template <typename Done>
std::vector<s16> run_paced_until(frontend &fe, Done done) {
    std::vector<s16> left;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto next = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 10; ++i) {
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
            fe.run_frames(1);
        }
        left = drivers::test::channel_of(fe.audio_samples(), 2, 0);
        if (done(left)) {
            break;
        }
    }
    return left;
}

std::size_t first_sound(const std::vector<s16> &mono) {
    return static_cast<std::size_t>(std::find_if(mono.begin(), mono.end(), [](s16 v) { return v != 0; }) -
                                    mono.begin());
}

} // namespace

// The kit's DSP program writes a sox-made 1 kHz sine at 8,000 Hz mono in
// blocks, each after a buffer-ready request; the frontend's 44.1 kHz
// batches carry the tone, as long as the file lasts, without a gap.
TEST_F(guest_media_test, a_dsp_stream_of_a_guest_plays_its_blocks_without_a_gap) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, {"dsp_sine_v94.e32", "screen_v94.e32"});
    if (!have_tool("sox")) {
        GTEST_SKIP() << "sox is not installed";
    }
    const fs::path sine = data() / "drives" / "c" / "Data" / "sine.raw";
    const std::string content = install("dsp_sine_v94.e32", "dsp_sine.exe", 0xE0001090);
    fs::create_directories(sine.parent_path());
    const std::string make = "sox -n -r 8000 -c 1 -b 16 -e signed-integer -t raw '" + sine.string() +
                             "' synth 1.5 sine 1000 vol 0.5";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    const std::size_t input_samples = read_file(sine).size() / 2;
    ASSERT_EQ(input_samples, 12000u);

    fe->init();
    ASSERT_TRUE(fe->load_game(content)) << fe->log();
    fe->context_reset();
    // Until a second of silence follows the tone.
    const std::size_t expected = input_samples * 44100 / 8000;
    std::size_t first = 0;
    std::size_t last = 0;
    bool heard = false;
    const std::vector<s16> left = run_paced_until(*fe, [&](const std::vector<s16> &heard_so_far) {
        first = first_sound(heard_so_far);
        if (first == heard_so_far.size()) {
            return false;
        }
        heard = true;
        const auto nonzero = [](s16 v) { return v != 0; };
        last = heard_so_far.size() - 1 -
               static_cast<std::size_t>(std::find_if(heard_so_far.rbegin(), heard_so_far.rend(), nonzero) -
                                        heard_so_far.rbegin());
        return heard_so_far.size() - last > 44100 && last - first > expected / 2;
    });
    const std::string log = fe->log();
    const std::vector<s16> right = drivers::test::channel_of(fe->audio_samples(), 2, 1);
    fe->unload_game();
    fe->deinit();
    ASSERT_TRUE(heard) << log;
    // Mono goes to both sides.
    EXPECT_TRUE(std::equal(left.begin(), left.end(), right.begin()));
    const std::size_t length = last - first + 1;
    EXPECT_NEAR(static_cast<double>(length), static_cast<double>(expected), expected * 0.005 + 64.0) << log;
    // A 1 kHz tone at this level crosses zero in one sample; an underrun
    // leaves a run of silence.
    EXPECT_LT(longest_zero_run(left, first, last), 8u);
    // A whole second from the middle: 1 kHz and nothing else.
    ASSERT_GT(length, 44100u);
    const std::size_t from = first + (length - 44100) / 2;
    const std::vector<s16> middle(left.begin() + static_cast<long>(from), left.begin() + static_cast<long>(from + 44100));
    EXPECT_GT(drivers::test::goertzel_ratio(middle, 44100, 1000.0), 0.95);
    EXPECT_LT(drivers::test::goertzel_ratio(middle, 44100, 1500.0), 0.01);
}

// The synthetic device's tone program, from its own shortcut: a 1 kHz tone
// at 16,000 Hz through the phone's CMdaAudioOutputStream, which the core has
// patched to the built-in library it unpacked with its other files. The
// frontend's batches carry two seconds of the tone without a gap.
TEST_F(guest_media_test, a_phone_program_plays_a_tone_through_the_patched_stream_library) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, guestkit::device_program_files({"epoc94"}));
    guestkit::write_device(guestkit::device_preset("epoc94"), data().string(), TAVRIN_GUEST_DIR);
    const std::string content = (data() / "content" / "syn-94-tone.tavrin").string();
    ASSERT_TRUE(fs::exists(content));
    fe->init();
    ASSERT_TRUE(fe->load_game(content)) << fe->log();
    fe->context_reset();
    // A tenth of a second in, when the stream is surely under way, then two
    // seconds of it.
    const std::size_t lead = 4410;
    const std::size_t span = 2 * 44100;
    const std::vector<s16> left = run_paced_until(*fe, [&](const std::vector<s16> &heard) {
        return heard.size() - first_sound(heard) > lead + span;
    });
    const std::string log = fe->log();
    fe->unload_game();
    fe->deinit();
    const std::size_t first = first_sound(left);
    ASSERT_GT(left.size() - first, lead + span) << "the tone did not play for two seconds\n" << log;
    EXPECT_FALSE(log.find("Unpatched") != std::string::npos) << log;
    const std::vector<s16> tone(left.begin() + static_cast<long>(first + lead),
                                left.begin() + static_cast<long>(first + lead + span));
    EXPECT_LT(longest_zero_run(tone, 0, tone.size() - 1), 8u) << "a gap in the tone";
    EXPECT_GT(drivers::test::goertzel_ratio(tone, 44100, 1000.0), 0.95);
    EXPECT_LT(drivers::test::goertzel_ratio(tone, 44100, 1500.0), 0.01);
}

namespace {

// A pixel of a frame, counted from its top-left corner.
drivers::test::rgba pixel_from_top(const video_frame &f, int x, int y) {
    return drivers::test::pixel_at(f.pixels, static_cast<int>(f.width), x, static_cast<int>(f.height) - 1 - y);
}

const drivers::test::rgba yellow{255, 255, 0, 255};
const drivers::test::rgba dark_blue{0, 0, 128, 255};
const drivers::test::rgba black{0, 0, 0, 255};
const drivers::test::rgba red{255, 0, 0, 255};

} // namespace

// The kit's OpenGL ES 2.0 program, started from the shortcut that the
// device writer makes for it, at internal resolution 1x and 2x, with frames
// run back to back, so that nothing but the guest's own 60 Hz pacing holds
// its swaps: the frames show its triangle at the scaled size. After its swaps on black it swaps the triangle on dark blue again,
// or on red when its own clock saw its swaps come faster than the 60 Hz
// ticks, and keeps its window surface: the core is unloaded with the surface
// alive.
TEST_F(guest_media_test, an_es2_triangle_shows_at_each_internal_resolution_swaps_at_60_hz_and_unloads_with_its_surface_alive) {
    TAVRIN_REQUIRE_GUEST_PROGRAMS(TAVRIN_GUEST_DIR, guestkit::device_program_files({"epoc94"}));
    for (const int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        fs::remove_all(data());
        guestkit::write_device(guestkit::device_preset("epoc94"), data().string(), TAVRIN_GUEST_DIR);
        const std::string content = (data() / "content" / "syn-94-gl.tavrin").string();
        ASSERT_TRUE(fs::exists(content));
        fe->variable_values["tavrin_internal_resolution"] = std::to_string(scale) + "x";
        // The harness keeps the frames of every run.
        const std::size_t start = fe->frame_count();
        fe->init();
        ASSERT_TRUE(fe->load_game(content)) << fe->log();
        fe->context_reset();

        // The index of the first drawn frame from `from` on with the
        // triangle in the middle and `background` in the corner. Only the
        // frames not looked at yet are copied: a copy of them all would
        // hold up the frames' pace.
        std::vector<video_frame> seen;
        const auto collect = [&] {
            for (video_frame &f : fe->frames_since(start + seen.size())) {
                seen.push_back(std::move(f));
            }
        };
        const auto first_showing = [&](const drivers::test::rgba &background, std::size_t from) -> std::ptrdiff_t {
            collect();
            for (std::size_t i = from - start; i < seen.size(); ++i) {
                const video_frame &f = seen[i];
                if (f.valid && !f.pixels.empty() &&
                    pixel_from_top(f, static_cast<int>(f.width / 2), static_cast<int>(f.height / 2)) == yellow &&
                    pixel_from_top(f, 2, 2) == background) {
                    return static_cast<std::ptrdiff_t>(start + i);
                }
            }
            return -1;
        };
        // A give-up only: a guest that never shows the three pictures fails
        // below whatever the time; the pace is judged by the guest itself.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::ptrdiff_t triangle = -1;
        std::ptrdiff_t done = -1;
        std::ptrdiff_t again = -1;
        std::ptrdiff_t too_fast = -1;
        while (again < 0 && too_fast < 0 && std::chrono::steady_clock::now() < until) {
            fe->run_frames(5);
            if (triangle < 0) {
                triangle = first_showing(dark_blue, start);
            }
            if (triangle >= 0 && done < 0) {
                done = first_showing(black, static_cast<std::size_t>(triangle));
            }
            if (done >= 0) {
                again = first_showing(dark_blue, static_cast<std::size_t>(done));
                too_fast = first_showing(red, static_cast<std::size_t>(done));
            }
        }
        const std::string log = fe->log();
        fe->unload_game();
        fe->deinit();
        collect();
        const std::vector<video_frame> &frames = seen;
        const auto last_drawn = [&] {
            for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
                if (it->valid && !it->pixels.empty()) {
                    const auto m = pixel_from_top(*it, static_cast<int>(it->width / 2), static_cast<int>(it->height / 2));
                    const auto c = pixel_from_top(*it, 2, 2);
                    return std::to_string(it->width) + "x" + std::to_string(it->height) + " middle " +
                           std::to_string(m.r) + "," + std::to_string(m.g) + "," + std::to_string(m.b) + " corner " +
                           std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
                }
            }
            return std::string("no frame drawn");
        };
        ASSERT_GE(triangle, 0) << last_drawn() << "\n" << log;
        ASSERT_GE(done, 0) << log;
        EXPECT_LT(too_fast, 0) << "the guest's clock saw its 119 swaps take less than 118 ticks of 60 Hz";
        EXPECT_GE(again, 0) << last_drawn() << "\n" << log;

        const video_frame &f = frames[static_cast<std::size_t>(triangle) - start];
        ASSERT_EQ(f.width, 240u * scale);
        ASSERT_EQ(f.height, 320u * scale);
        // The corners are the clear colour; the middle row of the screen
        // crosses the triangle from x 72 to 168 of the guest's 240.
        for (const auto &[x, y] : {std::pair{2, 2}, std::pair{237, 2}, std::pair{2, 317}, std::pair{237, 317}}) {
            EXPECT_EQ(pixel_from_top(f, x * scale, y * scale), dark_blue) << x << ", " << y;
        }
        int inside = 0;
        for (int x = 0; x < static_cast<int>(f.width); ++x) {
            inside += pixel_from_top(f, x, 160 * scale) == yellow ? 1 : 0;
        }
        EXPECT_NEAR(inside, 96 * scale, 2);
    }
}
