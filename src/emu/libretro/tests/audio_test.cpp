// The front end's mixer: linear resampling to 44,100 Hz, stream and master
// volume, saturation, and the stream states around it.
#include <libretro/audio.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>

using namespace tavrin;
using tavrin::libretro::audio_driver_libretro;

namespace {

// One sixtieth of a second at 44,100 Hz (44,100 / 60 = 735). The output is interleaved stereo, so
// buffers hold twice as many samples.
constexpr std::size_t frame_count = 735;

// A source that hands out its samples once, then runs dry.
struct source {
    std::vector<s16> samples;
    u32 channels;
    // Counts samples, not frames: a stereo frame moves it by two.
    std::size_t at = 0;
    u64 calls = 0;

    // Returns the frames delivered, fewer than asked at the end and zero from then on. With 600
    // mono samples, a request for 735 frames gets 600 and the next gets 0. The channel count must
    // not be zero, as it divides.
    u64 operator()(s16 *buffer, u64 frames) {
        ++calls;
        const u64 left = (samples.size() - at) / channels;
        const u64 n = std::min(frames, left);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), n * channels, buffer);
        at += n * channels;
        return n;
    }
};

struct stream_case {
    u32 rate;
    u32 channels;
    float volume;
    std::vector<s16> samples;
};

// Mixes one buffer from fresh streams and a fresh driver, so no case sees another's state. The
// driver is declared before the streams and so outlives them, since locals are destroyed in
// reverse order.
std::vector<s16> mix_once(u32 master, const std::vector<stream_case> &cases) {
    audio_driver_libretro driver(master, drivers::player_type_tsf);
    std::vector<std::shared_ptr<source>> sources;
    std::vector<std::unique_ptr<drivers::audio_output_stream>> streams;
    for (const auto &c : cases) {
        // The callback shares ownership of the source, which therefore lives as long as the stream
        // may pull from it.
        auto src = std::make_shared<source>(source{c.samples, c.channels});
        sources.push_back(src);
        auto s = driver.new_output_stream(c.rate, static_cast<u8>(c.channels),
                                          [src](s16 *b, u64 n) { return (*src)(b, n); });
        s->set_volume(c.volume);
        s->start();
        streams.push_back(std::move(s));
    }
    std::vector<s16> out(frame_count * 2);
    driver.mix(out.data(), frame_count);
    return out;
}

// The second channel runs seven frames ahead of the first, so swapped or merged channels change
// the result. The amplitude has to stay within 32,767 to fit a sample; the callers go up to
// 30,000.
std::vector<s16> sine(std::size_t frames, u32 channels, double amplitude, double period) {
    std::vector<s16> s;
    for (std::size_t i = 0; i < frames; ++i) {
        for (u32 c = 0; c < channels; ++c) {
            s.push_back(static_cast<s16>(std::lround(amplitude * std::sin((i + 7.0 * c) * 2 * M_PI / period))));
        }
    }
    return s;
}

// The same mix as computed by the numpy reference; empty when it cannot run.
std::vector<s16> reference_mix(u32 master, const std::vector<stream_case> &cases, bool &skipped) {
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("tavrin_mix_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Arguments are the output file, master volume and frame count, then four for each stream:
    // rate, channels, volume and input file.
    std::string cmd = "/usr/bin/python3 " + std::string(TAVRIN_TEST_DATA_DIR) + "/audio_mix_reference.py " +
                      (dir / "out.raw").string() + " " + std::to_string(master) + " " + std::to_string(frame_count);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto raw = dir / ("in" + std::to_string(i) + ".raw");
        // The temporary stream closes at the end of this statement, so the samples are on disk
        // before the script starts.
        std::ofstream(raw, std::ios::binary)
            .write(reinterpret_cast<const char *>(cases[i].samples.data()),
                   static_cast<std::streamsize>(cases[i].samples.size() * 2));
        char volume[32];
        // Nine significant digits bring a float back exactly: 0.8f is written as 0.800000012.
        std::snprintf(volume, sizeof(volume), "%.9g", cases[i].volume);
        cmd += " " + std::to_string(cases[i].rate) + " " + std::to_string(cases[i].channels) + " " + volume + " " +
               raw.string();
    }
    const int status = std::system(cmd.c_str());
    std::vector<s16> out;
    // A shell reports 127 when it cannot find the command, and 77 is taken as the script declining
    // to run. Any other failure is not a skip: it leaves the result empty, which the caller's size
    // check turns into a test failure.
    skipped = !WIFEXITED(status) || WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 127;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        std::ifstream in(dir / "out.raw", std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.resize(bytes.size() / 2);
        std::memcpy(out.data(), bytes.data(), out.size() * 2);
    }
    std::filesystem::remove_all(dir);
    return out;
}

TEST(audio_mix, equals_the_numpy_reference) {
    struct mix_case {
        const char *what;
        u32 master;
        std::vector<stream_case> streams;
    };
    const std::vector<s16> full(2000 * 2, 32767);
    // At 48,000 Hz one mix uses 735 * 48,000 / 44,100 = 800 source frames, and at 8,000 Hz about
    // 133, so those sources last. The 300-frame source ends inside the mix.
    const std::vector<mix_case> cases = {
        {"mono 22,050 Hz on both channels at step 0.5", 100, {{22050, 1, 1.0f, sine(600, 1, 20000, 37)}}},
        {"two full-scale streams saturate", 100, {{44100, 2, 1.0f, full}, {44100, 2, 1.0f, full}}},
        {"master volume 50 over two rates", 50,
         {{48000, 2, 0.8f, sine(1000, 2, 30000, 51)}, {8000, 1, 1.0f, sine(200, 1, 12000, 11)}}},
        {"a source shorter than the frame", 100, {{44100, 2, 0.5f, sine(300, 2, 25000, 19)}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool skipped = false;
        const auto want = reference_mix(c.master, c.streams, skipped);
        if (skipped) {
            GTEST_SKIP() << "python3-numpy not installed";
        }
        ASSERT_EQ(want.size(), frame_count * 2);
        // Compared sample for sample with no tolerance, so rounding has to agree with the
        // reference too.
        EXPECT_EQ(mix_once(c.master, c.streams), want);
    }
}

TEST(audio_mix, saturates_instead_of_wrapping_and_scales_by_volume) {
    // Two frames more than one mix takes, so the last output frame does not fall on the end of the
    // source.
    const std::vector<s16> full(frame_count * 2 + 4, 32767);
    // The sum is 65,534, which would wrap to -2 in 16 bits; the negative pair below sums to
    // -65,536 and would wrap to 0.
    const auto loud = mix_once(100, {{44100, 2, 1.0f, full}, {44100, 2, 1.0f, full}});
    EXPECT_EQ(loud[0], 32767);
    EXPECT_EQ(loud[frame_count * 2 - 1], 32767);
    const std::vector<s16> low(frame_count * 2 + 4, -32768);
    EXPECT_EQ(mix_once(100, {{44100, 2, 1.0f, low}, {44100, 2, 1.0f, low}})[5], -32768);
    const std::vector<s16> half(frame_count * 2 + 4, 20000);
    EXPECT_EQ(mix_once(50, {{44100, 2, 1.0f, half}})[10], 10000);
    EXPECT_EQ(mix_once(100, {{44100, 2, 0.0f, half}, {44100, 2, 1.0f, half}})[10], 20000);
}

TEST(audio_mix, stream_states) {
    audio_driver_libretro driver(100, drivers::player_type_tsf);
    // Filled with ones so that the zeros expected below show the mixer wrote the buffer even
    // without streams.
    std::vector<s16> out(frame_count * 2, 1);
    driver.mix(out.data(), frame_count);
    EXPECT_EQ(out, std::vector<s16>(frame_count * 2, 0)) << "no streams: silence";

    // Runs dry at once: nothing played, the stream stops and says so.
    int drained = 0;
    auto dry = driver.new_output_stream(44100, 2, [](s16 *, u64) { return u64{0}; });
    dry->drained_callback = [&drained] { ++drained; };
    dry->start();
    driver.mix(out.data(), frame_count);
    EXPECT_FALSE(dry->is_playing());
    EXPECT_EQ(drained, 1);
    EXPECT_EQ(out, std::vector<s16>(frame_count * 2, 0));

    // Paused: skipped with its buffered frames kept; start resumes it.
    auto src = std::make_shared<source>(source{std::vector<s16>(frame_count * 8, 100), 2});
    // The source holds four mixes' worth of frames, so it does not run dry during the steps below.
    auto s = driver.new_output_stream(44100, 2, [src](s16 *b, u64 n) { return (*src)(b, n); });
    s->start();
    driver.mix(out.data(), frame_count);
    u64 played = 0;
    s->current_frame_position(&played);
    EXPECT_EQ(played, frame_count);
    // An unchanged call count shows that a paused stream is not even asked for samples, beyond
    // being silent.
    const u64 calls = src->calls;
    s->pause();
    driver.mix(out.data(), frame_count);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(src->calls, calls);
    EXPECT_TRUE(s->is_pausing());
    s->start();
    EXPECT_FALSE(s->is_pausing());
    s->current_frame_position(&played);
    EXPECT_EQ(played, frame_count) << "resuming keeps the position";
    driver.mix(out.data(), frame_count);
    EXPECT_EQ(out[0], 100);

    // Suspended: silence, no pull.
    driver.suspend_reasons.fetch_or(drivers::audio_suspend_reason_system_paused);
    const u64 before = src->calls;
    driver.mix(out.data(), frame_count);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(src->calls, before);
    driver.resume(drivers::audio_suspend_reason_system_paused);
    EXPECT_FALSE(driver.suspended());

    // A stream gone is gone from the mix.
    s.reset();
    // The driver is resumed and half of the source's frames are still unplayed, so the silence
    // comes from the stream's destruction.
    driver.mix(out.data(), frame_count);
    EXPECT_EQ(out[0], 0);

    // Asking for an input stream in a valid format gives an object, but starting it reports
    // failure.
    auto input = driver.new_input_stream(8000, 1, {});
    EXPECT_FALSE(input->start());
    EXPECT_EQ(driver.native_sample_rate(), 44100u);
}

// The mixer sizes a stream's buffer by its rate: a format no host stream
// takes (a guest once asked for 0xFFFFFFFF Hz and 255 channels, 36 GB a mix)
// makes no stream, and the others mix on.
TEST(audio_mix, formats_no_host_stream_takes_make_no_stream) {
    audio_driver_libretro driver(100, drivers::player_type_tsf);
    // Rates above the limit, a zero rate, and channel counts of 0, 3 and 255 are each refused.
    const std::pair<u32, u32> refused[] = {{0xFFFFFFFF, 255}, {0x7FFFFF00, 2}, {drivers::max_stream_sample_rate + 1, 1},
                                           {44100, 0}, {0, 2}, {44100, 3}};
    for (const auto &[rate, channels] : refused) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(driver.new_output_stream(rate, static_cast<u8>(channels), [](s16 *, u64 n) { return n; }), nullptr);
        EXPECT_EQ(driver.new_input_stream(rate, static_cast<u8>(channels), {}), nullptr);
    }
    // The limit itself is accepted. The constant signal makes interpolation between neighbours
    // give 300 again, whatever the step.
    auto top = driver.new_output_stream(drivers::max_stream_sample_rate, 2, [](s16 *b, u64 n) {
        std::fill_n(b, n * 2, s16{300});
        return n;
    });
    ASSERT_NE(top, nullptr);
    top->start();
    std::vector<s16> out(frame_count * 2);
    driver.mix(out.data(), frame_count);
    // Index 735 is the right channel of frame 367, the middle of the buffer.
    EXPECT_EQ(out[frame_count], 300);
}

TEST(audio_driver, master_volume_reaches_live_streams_and_callbacks_free_their_slots) {
    audio_driver_libretro driver(100, drivers::player_type_minibae);
    std::vector<std::pair<u32, u32>> changes;
    const auto id = driver.add_master_volume_change_callback([&](u32 o, u32 n) { changes.emplace_back(o, n); });
    auto s = driver.new_output_stream(44100, 2, {});
    driver.master_volume(40);
    // Setting the same volume again reports no change, so the list below holds a single pair.
    driver.master_volume(40);
    EXPECT_EQ(changes, (std::vector<std::pair<u32, u32>>{{100, 40}}));
    EXPECT_TRUE(driver.remove_master_volume_change_callback(id));
    // An id never handed out and zero are both refused with false.
    EXPECT_FALSE(driver.remove_master_volume_change_callback(id + 10));
    EXPECT_FALSE(driver.remove_master_volume_change_callback(0));
    s.reset();
    driver.master_volume(70); // the stream's callback went with it

    std::vector<drivers::midi_bank_type> banks;
    driver.add_bank_change_callback([&](drivers::midi_bank_type t, const host_path &) { banks.push_back(t); });
    driver.set_bank_path(drivers::midi_bank_type_sf2, host_path("resources/defaultbank.sf2"));
    // A bank type outside the known ones stores no path and calls no callback.
    driver.set_bank_path(static_cast<drivers::midi_bank_type>(5), host_path("x"));
    EXPECT_EQ(banks, std::vector<drivers::midi_bank_type>{drivers::midi_bank_type_sf2});
    EXPECT_EQ(driver.get_bank_path(drivers::midi_bank_type_sf2)->string(), "resources/defaultbank.sf2");
    EXPECT_FALSE(driver.get_bank_path(static_cast<drivers::midi_bank_type>(5)));

    driver.set_preferred_midi_backend(drivers::player_type_ffmpeg);
    // The refused choice leaves the backend given to the constructor in place.
    EXPECT_EQ(driver.get_preferred_midi_backend(), drivers::player_type_minibae);
}

} // namespace
