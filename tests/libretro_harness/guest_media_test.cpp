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
    std::vector<s16> left;
    std::size_t first = 0;
    std::size_t last = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool heard = false;
    while (std::chrono::steady_clock::now() < until) {
        fe->run_frames(10);
        left = drivers::test::channel_of(fe->audio_samples(), 2, 0);
        const auto nonzero = [](s16 v) { return v != 0; };
        const auto f = std::find_if(left.begin(), left.end(), nonzero);
        if (f == left.end()) {
            continue;
        }
        heard = true;
        first = static_cast<std::size_t>(f - left.begin());
        last = left.size() - 1 - static_cast<std::size_t>(std::find_if(left.rbegin(), left.rend(), nonzero) - left.rbegin());
        if (left.size() - last > 44100 && last - first > expected / 2) {
            break;
        }
    }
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
