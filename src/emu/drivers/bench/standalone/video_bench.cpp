// Video decoding and conversion to RGBA, pacing off: the FFmpeg video player
// over a clip beside a plain libavcodec and libswscale loop over the same
// clip, opened the same way each round. Prints the ratio of pictures per
// second (player / plain loop; aim: at least 0.9) as the median of rounds of
// one pass each, taken in turns: on a shared machine two benchmarks run one
// after the other meet different loads.

#include <video/backend/ffmpeg/video_player_ffmpeg.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tavrin;

namespace {

std::string clip_path;
constexpr int clip_pictures = 250;

// One pass over the clip: every picture decoded and converted; the count.
int plain_pass(const std::string &path) {
    AVFormatContext *input = nullptr;
    if (avformat_open_input(&input, path.c_str(), nullptr, nullptr) < 0) {
        return 0;
    }
    avformat_find_stream_info(input, nullptr);
    const int index = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec *codec = avcodec_find_decoder(input->streams[index]->codecpar->codec_id);
    AVCodecContext *decoder = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(decoder, input->streams[index]->codecpar);
    avcodec_open2(decoder, codec, nullptr);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    SwsContext *scaler = nullptr;
    std::vector<u8> rgba;
    u8 *planes[4] = {};
    int lines[4] = {};
    int pictures = 0;
    const auto take = [&] {
        while (avcodec_receive_frame(decoder, frame) >= 0) {
            scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                          frame->width, frame->height, AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr,
                                          nullptr);
            rgba.resize(static_cast<std::size_t>(av_image_get_buffer_size(AV_PIX_FMT_RGBA, frame->width, frame->height, 1)));
            av_image_fill_arrays(planes, lines, rgba.data(), AV_PIX_FMT_RGBA, frame->width, frame->height, 1);
            sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, lines);
            benchmark::DoNotOptimize(rgba.data());
            pictures++;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(input, packet) >= 0) {
        if (packet->stream_index == index) {
            avcodec_send_packet(decoder, packet);
            take();
        }
        av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    take();
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&input);
    return pictures;
}

// One pass of the player over the clip, pacing off: the count, -1 when it
// cannot open the clip.
int player_pass(const std::string &path) {
    auto player = std::make_unique<drivers::video_player_ffmpeg>(nullptr);
    player->set_pacing(false);
    struct seen {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        int pictures = 0;
    } s;
    player->frame_userdata = &s;
    player->frame_callback = [](void *self, const u8 *pixels, u64, vec2) {
        benchmark::DoNotOptimize(pixels);
        static_cast<seen *>(self)->pictures++;
    };
    player->done_userdata = &s;
    player->done_callback = [](void *self, s32) {
        auto *w = static_cast<seen *>(self);
        std::lock_guard guard(w->lock);
        w->finished = true;
        w->done.notify_all();
    };
    if (!player->open_file(host_path(path))) {
        return -1;
    }
    player->play(nullptr);
    {
        std::unique_lock guard(s.lock);
        s.done.wait(guard, [&] { return s.finished; });
    }
    player->stop();
    return s.pictures;
}

void bm_plain_loop(benchmark::State &state) {
    s64 pictures = 0;
    for (auto _ : state) {
        pictures += plain_pass(clip_path);
    }
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

void bm_video_player(benchmark::State &state) {
    s64 pictures = 0;
    for (auto _ : state) {
        const int got = player_pass(clip_path);
        if (got < 0) {
            state.SkipWithError("the player cannot open the clip");
            return;
        }
        pictures += got;
    }
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

struct paired_result {
    double ratio = 0;          // median of (plain pass time / player pass time)
    double player_rate = 0;    // median pictures per second of the player's passes
    double plain_rate = 0;     // the same for the plain loop's
};

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Rounds of one pass each, the order within a round swapped every other
// round. Both passes must see every picture, else the ratio is 0.
paired_result paired_passes(int rounds) {
    using clock = std::chrono::steady_clock;
    std::vector<double> ratios, player_rates, plain_rates;
    for (int i = 0; i < rounds; i++) {
        double plain_s = 0, player_s = 0;
        int plain_pictures = 0, player_pictures = 0;
        const auto time_plain = [&] {
            const auto t = clock::now();
            plain_pictures = plain_pass(clip_path);
            plain_s = std::chrono::duration<double>(clock::now() - t).count();
        };
        const auto time_player = [&] {
            const auto t = clock::now();
            player_pictures = player_pass(clip_path);
            player_s = std::chrono::duration<double>(clock::now() - t).count();
        };
        if (i & 1) {
            time_player();
            time_plain();
        } else {
            time_plain();
            time_player();
        }
        if (plain_pictures != clip_pictures || player_pictures != clip_pictures || player_s <= 0 || plain_s <= 0) {
            return {};
        }
        ratios.push_back(plain_s / player_s);
        player_rates.push_back(clip_pictures / player_s);
        plain_rates.push_back(clip_pictures / plain_s);
    }
    return {median(ratios), median(player_rates), median(plain_rates)};
}

} // namespace

int main(int argc, char **argv) {
    const std::string dir = (std::filesystem::temp_directory_path() / ("tavrin_video_bench_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir);
    clip_path = dir + "/clip.mp4";
    const std::string make = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v " +
                             std::to_string(clip_pictures) + " -c:v libx264 -pix_fmt yuv420p " + clip_path;
    if (std::system(make.c_str()) != 0) {
        std::printf("video bench: the ffmpeg tool (package ffmpeg) is needed to make the clip; nothing measured\n");
        std::filesystem::remove_all(dir);
        return 0;
    }
    benchmark::RegisterBenchmark("plain_decode_convert_250", bm_plain_loop)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("video_player_decode_convert_250", bm_video_player)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const paired_result r = paired_passes(31);
    if (r.ratio > 0) {
        std::printf("\nVideo decoding and conversion, pacing off (player / plain libavcodec+libswscale loop): %.3f, "
                    "median of 31 rounds taken in turns (aim: at least 0.9); %.0f vs %.0f pictures/s\n",
                    r.ratio, r.player_rate, r.plain_rate);
    } else {
        std::printf("\nVideo decoding and conversion: a pass did not see all %d pictures; no ratio\n", clip_pictures);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
