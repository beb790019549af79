// From a guest's write into an 8 kHz " P16" DSP stream to the first mixed
// sample that carries it, through the front end's driver: the output frames
// in between as a share of one 735-frame step, and the time from the write
// to the step that plays it against one step of the same stream alone.
#include <libretro/audio.h>

#include <drivers/audio/dsp.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

constexpr std::size_t step = 735;
// One 60 Hz step of the 8 kHz stream, rounded up.
constexpr std::size_t block_samples = (step * 8000 + 44099) / 44100;

struct playing {
    libretro::audio_driver_libretro driver{80, drivers::player_type_tsf};
    std::unique_ptr<drivers::dsp_output_stream> stream;
    std::vector<s16> out = std::vector<s16>(step * 2);

    playing() {
        stream = drivers::new_dsp_out_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
        stream->set_properties(8000, 1);
        stream->format(drivers::pcm16_fourcc);
        stream->start();
        // Every buffer grown, the ring run dry.
        for (int i = 0; i < 8; ++i) {
            driver.mix(out.data(), step);
        }
    }
};

// A full-scale square wave: no sample of it is zero.
std::vector<s16> block() {
    std::vector<s16> b(block_samples);
    for (std::size_t i = 0; i < b.size(); ++i) {
        b[i] = (i / 4) % 2 ? s16{12000} : s16{-12000};
    }
    return b;
}

void bm_write_to_first_mixed_sample(benchmark::State &state) {
    playing p;
    const std::vector<s16> data = block();
    double frames_total = 0;
    u64 rounds = 0;
    for (auto _ : state) {
        p.stream->write(reinterpret_cast<const u8 *>(data.data()), static_cast<u32>(data.size() * 2));
        std::size_t before = 0;
        for (int steps = 0; steps < 16; ++steps) {
            p.driver.mix(p.out.data(), step);
            const auto heard = std::find_if(p.out.begin(), p.out.end(), [](s16 v) { return v != 0; });
            if (heard != p.out.end()) {
                before += static_cast<std::size_t>(heard - p.out.begin()) / 2;
                break;
            }
            before += step;
        }
        frames_total += static_cast<double>(before);
        ++rounds;
        // The block plays out, so that the next write meets a dry ring again.
        state.PauseTiming();
        for (int i = 0; i < 4; ++i) {
            p.driver.mix(p.out.data(), step);
        }
        state.ResumeTiming();
    }
    state.counters["frames_before_first_sample"] = rounds ? frames_total / static_cast<double>(rounds) : 0.0;
}

// The peer: one step of the same stream, fed.
void bm_one_step(benchmark::State &state) {
    playing p;
    const std::vector<s16> data = block();
    for (auto _ : state) {
        p.stream->write(reinterpret_cast<const u8 *>(data.data()), static_cast<u32>(data.size() * 2));
        p.driver.mix(p.out.data(), step);
        benchmark::DoNotOptimize(p.out.data());
    }
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> times;
    double frames_before = -1;

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto &r : runs) {
            if (r.error_occurred) {
                continue;
            }
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
            if (const auto c = r.counters.find("frames_before_first_sample"); c != r.counters.end()) {
                frames_before = c->second;
            }
        }
    }
};

} // namespace

BENCHMARK(bm_write_to_first_mixed_sample);
BENCHMARK(bm_one_step);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.frames_before >= 0) {
        std::printf("8 kHz DSP write to its first mixed sample: %.1f output frames, %.3f of one 735-frame step\n",
                    reporter.frames_before, reporter.frames_before / static_cast<double>(step));
    }
    const auto mine = reporter.times.find("bm_write_to_first_mixed_sample");
    const auto peer = reporter.times.find("bm_one_step");
    if (mine != reporter.times.end() && peer != reporter.times.end() && peer->second > 0) {
        std::printf("  time from the write to the step that plays it: %.1f ns, %.2f x one step\n", mine->second,
                    mine->second / peer->second);
    }
    benchmark::Shutdown();
    return 0;
}
