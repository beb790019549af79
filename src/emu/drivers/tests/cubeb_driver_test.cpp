#include <drivers/audio/audio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// ALSA keeps its parsed configuration for the life of the process; that
// cache is the library's own.
extern "C" const char *__lsan_default_suppressions() { return "leak:libasound.so\n"; }

namespace {

using namespace tavrin;
using namespace std::chrono_literals;

// The default ALSA device goes to a file over the null device, so that the
// test hears what cubeb played on a machine without a sound card. ALSA reads
// its configuration once per process: one folder serves every test.
class alsa_home : public ::testing::Environment {
public:
    static std::filesystem::path &folder() {
        static std::filesystem::path f =
            std::filesystem::temp_directory_path() / ("tavrin_cubeb_" + std::to_string(::getpid()));
        return f;
    }
    static std::filesystem::path capture() { return folder() / "out.raw"; }
    void SetUp() override {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \""
                                              << capture().string() << "\"\n  format \"raw\"\n}\n";
        ::setenv("HOME", folder().c_str(), 1);
        // Only ALSA reads the file above.
        ::setenv("PULSE_SERVER", "/nonexistent", 1);
    }
    void TearDown() override { std::filesystem::remove_all(folder()); }
};

const auto *const registered = ::testing::AddGlobalTestEnvironment(new alsa_home);

class CubebDriver : public ::testing::Test {
protected:
    std::filesystem::path capture = alsa_home::capture();
    std::unique_ptr<drivers::audio_driver> driver;

    void SetUp() override {
        driver = drivers::make_audio_driver(drivers::audio_driver_backend_cubeb, 100, drivers::player_type_tsf);
        ASSERT_NE(driver, nullptr);
    }
    void TearDown() override { driver.reset(); }

    // A started stream, or null when cubeb could not open or start one.
    std::unique_ptr<drivers::audio_output_stream> started(drivers::audio_data_callback callback) {
        auto s = driver->new_output_stream(44100, 2, std::move(callback));
        if (!s || !s->start()) {
            return nullptr;
        }
        return s;
    }
};

TEST_F(CubebDriver, MasterVolumeScalesWhatIsHeard) {
    driver->master_volume(50);
    auto s = started([](s16 *out, u64 frames) {
        std::fill(out, out + frames * 2, s16{8000});
        return frames;
    });
    // The test's own ALSA device is a file over the null device: every machine has it.
    ASSERT_NE(s, nullptr) << "cubeb opened no output stream on the test's ALSA file device";
    ASSERT_TRUE(s->set_volume(1.0f));
    std::this_thread::sleep_for(300ms);
    driver->master_volume(100);
    std::this_thread::sleep_for(300ms);
    s->stop();
    s.reset();
    std::ifstream in(capture, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<s16> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_GT(samples.size(), 1000u);
    const auto near = [](s16 v, int want) { return std::abs(v - want) <= 80; };
    const auto halves = std::count_if(samples.begin(), samples.end(), [&](s16 v) { return near(v, 4000); });
    const auto fulls = std::count_if(samples.begin(), samples.end(), [&](s16 v) { return near(v, 8000); });
    EXPECT_GT(halves, 100);
    EXPECT_GT(fulls, 100);
    // Half first, then full. A slow run (under a sanitizer) may see ALSA write
    // a period again after an underrun, so only the ends are compared.
    const auto first_half = std::find_if(samples.begin(), samples.end(), [&](s16 v) { return near(v, 4000); });
    const auto first_full = std::find_if(samples.begin(), samples.end(), [&](s16 v) { return near(v, 8000); });
    const auto last_half = std::find_if(samples.rbegin(), samples.rend(), [&](s16 v) { return near(v, 4000); });
    const auto last_full = std::find_if(samples.rbegin(), samples.rend(), [&](s16 v) { return near(v, 8000); });
    EXPECT_LT(first_half, first_full);
    EXPECT_LT(last_full, last_half);
}

TEST_F(CubebDriver, PauseKeepsThePositionAndSuspendSilences) {
    std::atomic<u64> calls{0};
    std::atomic<u64> given{0};
    auto s = started([&](s16 *out, u64 frames) {
        calls++;
        std::fill(out, out + frames * 2, s16{1000});
        given += frames;
        return frames;
    });
    // The test's own ALSA device is a file over the null device: every machine has it.
    ASSERT_NE(s, nullptr) << "cubeb opened no output stream on the test's ALSA file device";
    std::this_thread::sleep_for(200ms);
    s->pause();
    EXPECT_TRUE(s->is_pausing());
    std::this_thread::sleep_for(250ms);
    u64 after = 0;
    ASSERT_TRUE(s->current_frame_position(&after));
    // Idle frames do not count, nor a device's jump after an underrun (a
    // loaded machine has them): what has played is at most what the source
    // gave (read in this order, as the source counts a block before the
    // device can play it).
    EXPECT_LE(after, given.load());
    EXPECT_TRUE(s->start());
    EXPECT_FALSE(s->is_pausing());
    EXPECT_TRUE(s->stop());

    driver->suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    calls = 0;
    auto quiet = started([&](s16 *out, u64 frames) {
        calls++;
        std::fill(out, out + frames * 2, s16{1000});
        return frames;
    });
    ASSERT_NE(quiet, nullptr);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls.load(), 0u);
    quiet->stop();
    driver->resume(drivers::audio_suspend_reason_system_paused);
}

TEST_F(CubebDriver, ShortSourceDrainsOnce) {
    std::atomic<int> drained{0};
    std::atomic<u64> given{0};
    auto s = driver->new_output_stream(44100, 2, [&](s16 *out, u64 frames) {
        const u64 n = std::min<u64>(frames, 4410 - std::min<u64>(given.load(), 4410));
        std::fill(out, out + n * 2, s16{500});
        given += n;
        return n;
    });
    ASSERT_NE(s, nullptr) << "cubeb opened no output stream on the test's ALSA file device";
    s->drained_callback = [&] { drained++; };
    ASSERT_TRUE(s->start()) << "cubeb could not start a stream on the test's ALSA file device";
    for (int i = 0; i < 500 && drained.load() == 0; i++) {
        std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(given.load(), 4410u);
    EXPECT_EQ(drained.load(), 1);
    EXPECT_TRUE(s->stop());
}

} // namespace
