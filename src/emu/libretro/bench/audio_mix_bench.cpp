// Mixing one video frame (735 stereo frames at 44,100 Hz) of 1, 8 and 32
// streams at rates from 8 to 48 kHz, against libsamplerate's linear
// converter doing the same resampling and summing, with no allocation per
// call once the buffers have grown; and eight guest " P16" DSP streams at 8
// to 48 kHz fed and mixed per frame, against memcpy of the same samples and
// the 16.7 ms frame, with the allocations per frame counted.
#include <libretro/audio.h>

#include <drivers/audio/dsp.h>

#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;

namespace {
// Raised by the replaced operator new below, from any thread. It is only a tally, so relaxed
// increments are enough.
std::atomic<u64> allocations{0};
} // namespace

// Replaces the allocator for the whole program, libraries' C++ allocations included. The default
// array form calls this one and is counted too; direct malloc calls are not.
void *operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for running out of memory, so at least one
    // byte is asked for.
    if (void *p = std::malloc(n ? n : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
// Both forms have to use free, to match the malloc above.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

// One sixtieth of a second: 44100 / 60 = 735.
constexpr std::size_t frames = 735;
constexpr u32 rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};

// Goes round the seven rates, so stream 7 gets 8000 Hz again. The index must not be negative.
u32 rate_of(int i) { return rates[static_cast<std::size_t>(i) % std::size(rates)]; }

// An endless source: a short ramp repeated.
u64 fill(s16 *buffer, u64 n, u32 channels) {
    for (u64 i = 0; i < n * channels; ++i) {
        // The mask keeps samples within 0 to 16383, which fits s16. At i = 169 the product 16393
        // wraps to 9. Every call starts the ramp again from 0.
        buffer[i] = static_cast<s16>((i * 97) & 0x3FFF);
    }
    return n;
}

void bm_mix(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    // Declared before the streams, so they are destroyed while the driver still exists.
    libretro::audio_driver_libretro driver(80, drivers::player_type_tsf);
    std::vector<std::unique_ptr<drivers::audio_output_stream>> streams;
    for (int i = 0; i < count; ++i) {
        // The fill runs inside the timed mix. The peer below also fills its input within the timed
        // loop, which keeps the two comparable.
        auto s = driver.new_output_stream(rate_of(i), 2, [](s16 *b, u64 n) { return fill(b, n, 2); });
        s->set_volume(0.5f);
        s->start();
        streams.push_back(std::move(s));
    }
    std::vector<s16> out(frames * 2);
    for (auto _ : state) {
        driver.mix(out.data(), frames);
        benchmark::DoNotOptimize(out.data());
    }
}

void bm_libsamplerate_linear(benchmark::State &state) {
    const int count = static_cast<int>(state.range(0));
    struct converter {
        SRC_STATE *src;
        double ratio;
        std::vector<s16> in16;
        std::vector<float> in;
    };
    std::vector<converter> conv;
    for (int i = 0; i < count; ++i) {
        int error = 0;
        // The ratio is output over input, as libsamplerate wants it: 44100 / 8000 = 5.5125.
        converter c{src_new(SRC_LINEAR, 2, &error), 44100.0 / rate_of(i), {}, {}};
        // Input frames for one step, with two spare for the truncation: at 8000 Hz, 735 / 5.5125 =
        // 133.3, so 133 + 2 = 135.
        const std::size_t need = static_cast<std::size_t>(frames / c.ratio) + 2;
        c.in16.resize(need * 2);
        c.in.resize(need * 2);
        conv.push_back(std::move(c));
    }
    std::vector<float> part(frames * 2);
    std::vector<float> sum(frames * 2);
    std::vector<short> out(frames * 2);
    for (auto _ : state) {
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (auto &c : conv) {
            const auto n = static_cast<long>(c.in16.size() / 2);
            fill(c.in16.data(), static_cast<u64>(n), 2);
            // The length counts samples, not frames, hence n * 2 for stereo.
            src_short_to_float_array(c.in16.data(), c.in.data(), static_cast<int>(n * 2));
            // Zeroing leaves end_of_input at 0, so the converter treats each step as part of a
            // continuing stream.
            SRC_DATA d{};
            d.data_in = c.in.data();
            d.input_frames = n;
            d.data_out = part.data();
            d.output_frames = static_cast<long>(frames);
            d.src_ratio = c.ratio;
            src_process(c.src, &d);
            // Adds only the frames the converter really produced; past those, part may hold
            // samples of another stream.
            for (std::size_t k = 0; k < static_cast<std::size_t>(d.output_frames_gen) * 2; ++k) {
                sum[k] += part[k] * 0.4f;
            }
        }
        src_float_to_short_array(sum.data(), out.data(), static_cast<int>(frames * 2));
        benchmark::DoNotOptimize(out.data());
    }
    // The converter struct has no destructor, so its SRC_STATE is released by hand.
    for (auto &c : conv) {
        src_delete(c.src);
    }
}

constexpr int dsp_streams = 8;

// Samples a mono stream at rate r gives to one 735-frame step, rounded up.
std::size_t step_samples(u32 rate) { return (frames * rate + 44099) / 44100; }

void bm_mix_dsp_streams(benchmark::State &state) {
    libretro::audio_driver_libretro driver(80, drivers::player_type_tsf);
    std::vector<std::unique_ptr<drivers::dsp_output_stream>> streams;
    std::vector<std::vector<s16>> blocks;
    for (int i = 0; i < dsp_streams; ++i) {
        auto s = drivers::new_dsp_out_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
        s->set_properties(rate_of(i), 1);
        s->format(drivers::pcm16_fourcc);
        s->start();
        // Rounded up to whole samples: 11025 Hz needs 183.75 and gets 184, 8000 Hz needs 133.3 and
        // gets 134.
        std::vector<s16> block(step_samples(rate_of(i)));
        // Filled once and written again in every step, so making the samples is not part of the
        // measured time.
        fill(block.data(), block.size(), 1);
        blocks.push_back(std::move(block));
        streams.push_back(std::move(s));
    }
    std::vector<s16> out(frames * 2);
    // Warm up: every buffer grown.
    for (int i = 0; i < 8; ++i) {
        for (int k = 0; k < dsp_streams; ++k) {
            // write takes a length in bytes, two for each sample.
            streams[k]->write(reinterpret_cast<const u8 *>(blocks[k].data()), static_cast<u32>(blocks[k].size() * 2));
        }
        driver.mix(out.data(), frames);
    }
    // Read after the warm-up, so that the first growth of the buffers is not charged to the
    // measured steps.
    const u64 before = allocations.load();
    u64 steps = 0;
    for (auto _ : state) {
        for (int k = 0; k < dsp_streams; ++k) {
            streams[k]->write(reinterpret_cast<const u8 *>(blocks[k].data()), static_cast<u32>(blocks[k].size() * 2));
        }
        driver.mix(out.data(), frames);
        benchmark::DoNotOptimize(out.data());
        ++steps;
    }
    // An average over the timed steps. Allocations by any thread in that time count, and the test
    // on steps avoids dividing by zero.
    state.counters["allocs_per_step"] = steps ? static_cast<double>(allocations.load() - before) / steps : 0.0;
}

// The peer: the same samples copied once in and once out.
void bm_memcpy_dsp_samples(benchmark::State &state) {
    std::vector<std::vector<s16>> blocks;
    std::vector<std::vector<s16>> rings;
    for (int i = 0; i < dsp_streams; ++i) {
        blocks.emplace_back(step_samples(rate_of(i)), s16{7});
        rings.emplace_back(step_samples(rate_of(i)));
    }
    std::vector<s16> out(frames * 2);
    for (auto _ : state) {
        for (int k = 0; k < dsp_streams; ++k) {
            std::memcpy(rings[k].data(), blocks[k].data(), blocks[k].size() * 2);
            // out holds 1470 samples and the longest block, at 48000 Hz, is 800, so the whole ring
            // is copied; the minimum guards against a higher rate being added.
            std::memcpy(out.data(), rings[k].data(), std::min(out.size(), rings[k].size()) * 2);
            // Each stream overwrites out, so without this the compiler could drop copies whose
            // result is never read.
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(out.data());
    }
}

// Prints results as usual and also keeps each run's time by name, so that main can work out ratios
// after all benchmarks have finished.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            // A failed run is left out of the map, and main then skips the line that needs it.
            if (!r.error_occurred) {
                times[r.benchmark_name()] = r.GetAdjustedRealTime();
            }
        }
    }
};

} // namespace

// Each argument becomes part of the run's name, such as bm_mix/8. main looks times up by these
// names, so a changed argument or function name must be changed there too.
BENCHMARK(bm_mix)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(bm_libsamplerate_linear)->Arg(1)->Arg(8)->Arg(32);
BENCHMARK(bm_mix_dsp_streams);
BENCHMARK(bm_memcpy_dsp_samples);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char *n : {"1", "8", "32"}) {
        const std::string mine = std::string("bm_mix/") + n;
        const std::string theirs = std::string("bm_libsamplerate_linear/") + n;
        // A filter on the command line can leave either side out. count() is asked first because
        // operator[] would insert a zero time, and the last test keeps the division valid.
        if (reporter.times.count(mine) && reporter.times.count(theirs) && reporter.times[theirs] > 0) {
            std::printf("mixing one frame of %s streams: %.1f ns, %.2f x libsamplerate's linear converter\n", n,
                        reporter.times[mine], reporter.times[mine] / reporter.times[theirs]);
        }
    }
    if (reporter.times.count("bm_mix_dsp_streams") && reporter.times.count("bm_memcpy_dsp_samples") &&
        reporter.times["bm_memcpy_dsp_samples"] > 0) {
        const double mine = reporter.times["bm_mix_dsp_streams"];
        // Times are in nanoseconds, the library's default unit, and 16666667 ns is one frame at 60
        // Hz. The aim of 0.05 is thus about 833,000 ns; a step of 500,000 ns prints 0.0300.
        std::printf("feeding and mixing 8 P16 DSP streams per frame: %.1f ns, %.2f x memcpy of the samples, "
                    "%.4f of the 16.7 ms frame (aim: under 0.05)\n",
                    mine, mine / reporter.times["bm_memcpy_dsp_samples"], mine / 16666667.0);
    }
    benchmark::Shutdown();
    return 0;
}
