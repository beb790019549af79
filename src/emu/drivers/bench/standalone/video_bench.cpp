// Video decoding and conversion to RGBA, pacing off: the FFmpeg video player
// over a clip beside a plain libavcodec and libswscale loop over the same
// clip, opened the same way each round. Prints the ratio of pictures per
// second (player / plain loop; aim: at least 0.9).

#include <video/backend/ffmpeg/video_player_ffmpeg.h>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/imgutils.h>
}

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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
        drivers::video_player_ffmpeg player(nullptr);
        player.set_pacing(false);
        struct seen {
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
            s64 pictures = 0;
        } s;
        player.frame_userdata = &s;
        player.frame_callback = [](void *self, const u8 *pixels, u64, vec2) {
            benchmark::DoNotOptimize(pixels);
            static_cast<seen *>(self)->pictures++;
        };
        player.done_userdata = &s;
        player.done_callback = [](void *self, s32) {
            auto *w = static_cast<seen *>(self);
            std::lock_guard guard(w->lock);
            w->finished = true;
            w->done.notify_all();
        };
        if (!player.open_file(host_path(clip_path))) {
            state.SkipWithError("the player cannot open the clip");
            return;
        }
        player.play(nullptr);
        {
            std::unique_lock guard(s.lock);
            s.done.wait(guard, [&] { return s.finished; });
        }
        player.stop();
        pictures += s.pictures;
    }
    state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                seconds[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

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
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto s = reporter.seconds.find("video_player_decode_convert_250/real_time");
    const auto q = reporter.seconds.find("plain_decode_convert_250/real_time");
    if (s != reporter.seconds.end() && q != reporter.seconds.end() && s->second > 0) {
        std::printf("\nVideo decoding and conversion, pacing off (player / plain libavcodec+libswscale loop): %.3f"
                    "  (%.0f vs %.0f pictures/s)\n",
                    q->second / s->second, clip_pictures / s->second, clip_pictures / q->second);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
