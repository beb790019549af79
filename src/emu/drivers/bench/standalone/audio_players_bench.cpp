// The host players beside plain library loops over the same input, timed in
// one run: the FFmpeg clip player (decode, convert, supply) against a plain
// libavformat + libavcodec + libswresample loop, and the SoundFont MIDI
// player against libfluidsynth rendering the same file with the same bank.
#include <drivers/audio/dsp.h>
#include <drivers/audio/player.h>

#include "support/test_audio.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <fluidsynth.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tavrin;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int rounds = 5;
constexpr u64 pull_frames = 4096;
// Each timed body folds some of its result into this volatile, so the optimiser can't drop the
// decoding as unused work. The value itself is never printed.
volatile u64 sink = 0;

// Runs the body five times back to back and keeps the fastest run in seconds, since noise from the
// machine can only lengthen a run. The body must redo its whole job on each call.
template <typename F>
double best_seconds(F &&body) {
    double best = 1e30;
    for (int r = 0; r < rounds; r++) {
        const auto start = clock_type::now();
        body();
        best = std::min(best, std::chrono::duration<double>(clock_type::now() - start).count());
    }
    return best;
}

// The best of each side over rounds that take turns, so that a busy spell
// of a shared machine falls on both sides alike.
template <typename A, typename B>
std::pair<double, double> best_seconds_in_turns(A &&ours, B &&peer) {
    // Both sides start at 1e30 seconds, far above a real run, so the first round always replaces
    // it. The pair is ordered as the arguments are: ours first, peer second.
    std::pair<double, double> best{1e30, 1e30};
    const auto time = [](auto &body) {
        const auto start = clock_type::now();
        body();
        return std::chrono::duration<double>(clock_type::now() - start).count();
    };
    for (int r = 0; r < rounds; r++) {
        best.first = std::min(best.first, time(ours));
        best.second = std::min(best.second, time(peer));
    }
    return best;
}

// Plays the player to its end through the test driver; frames heard.
u64 play_to_end(drivers::test::test_audio_driver &driver, drivers::player &player, u64 limit) {
    bool done = false;
    // The callback writes to a local by reference, so the player must not fire it once this
    // function has returned. Both callers destroy their player straight after the call.
    player.notify_any_done([&done](u8 *) { done = true; }, nullptr, 0);
    player.play();
    u64 frames = 0;
    // The limit ends the loop should the end callback never come. Frames are counted in whole
    // pulls, so the result is a multiple of 4096: 60 s at 44.1 kHz is 2,646,000 frames, which
    // takes 646 pulls and counts as 2,646,016.
    while (!done && frames < limit) {
        driver.pull(pull_frames);
        frames += pull_frames;
        // Taking the heard samples after each pull empties the driver's record of them, and their
        // number goes into the sink.
        sink = sink + driver.last_output()->take_heard().size();
    }
    return frames;
}

// Decodes and converts the whole clip to 16-bit at the rate and channels;
// frames out.
u64 plain_decode(const std::string &path, int rate = 44100, int channels = 2) {
    // Returns 0 when the file can't be opened. Otherwise the steps follow FFmpeg's usual order:
    // probe the streams, open a decoder from the stream's parameters, then build the resampler
    // from the opened decoder's layout, format and rate.
    AVFormatContext *in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
        return 0;
    }
    avformat_find_stream_info(in, nullptr);
    const int index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    const AVCodec *decoder = avcodec_find_decoder(in->streams[index]->codecpar->codec_id);
    AVCodecContext *codec = avcodec_alloc_context3(decoder);
    avcodec_parameters_to_context(codec, in->streams[index]->codecpar);
    avcodec_open2(codec, decoder, nullptr);
    SwrContext *swr = nullptr;
    AVChannelLayout layout{};
    av_channel_layout_default(&layout, channels);
    // The destination layout, format and rate come before the source's in this call. The output is
    // interleaved 16-bit, so a single destination pointer is enough later on.
    swr_alloc_set_opts2(&swr, &layout, AV_SAMPLE_FMT_S16, rate, &codec->ch_layout, codec->sample_fmt,
                        codec->sample_rate, 0, nullptr);
    swr_init(swr);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<s16> out;
    u64 total = 0;
    // Empties the decoder of the frames it has ready. It stops at the first negative result, which
    // means either that more input is needed or that the stream has ended, so it fits both the
    // packet loop and the final drain.
    const auto take = [&] {
        while (avcodec_receive_frame(codec, frame) >= 0) {
            // This is an upper bound on the samples per channel that the call can give, so the
            // buffer is sized first and only the count that swr_convert returns is added to the
            // total.
            const int room = swr_get_out_samples(swr, frame->nb_samples);
            out.resize(static_cast<std::size_t>(room) * static_cast<std::size_t>(channels));
            u8 *dst = reinterpret_cast<u8 *>(out.data());
            const int got =
                swr_convert(swr, &dst, room, const_cast<const u8 **>(frame->extended_data), frame->nb_samples);
            total += static_cast<u64>(std::max(got, 0));
            sink = sink + (got > 0 ? static_cast<u64>(out[0]) : 0);
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(in, packet) >= 0) {
        // Packets of other streams, such as a cover picture, are skipped but still unreferenced
        // below, because av_read_frame hands over a new reference each time.
        if (packet->stream_index == index) {
            avcodec_send_packet(codec, packet);
            take();
        }
        av_packet_unref(packet);
    }
    // A null packet puts the decoder into draining mode, so the frames it still holds back come
    // out in one last take.
    avcodec_send_packet(codec, nullptr);
    take();
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&swr);
    avcodec_free_context(&codec);
    avformat_close_input(&in);
    return total;
}

// Hands the whole file to a DSP output stream of the format and pulls its
// decoded output until no more comes; frames out.
u64 dsp_decode(const std::vector<u8> &bytes, u32 format, u32 rate, u32 channels) {
    drivers::test::test_audio_driver driver;
    auto out = drivers::new_dsp_out_stream(&driver, drivers::dsp_stream_backend_ffmpeg);
    // A missing stream, an unsupported format or refused properties all give 0 frames. Format and
    // rate are set before the start.
    if (!out || !out->format(format) || !out->set_properties(rate, static_cast<u8>(channels))) {
        return 0;
    }
    std::size_t at = 0;
    u64 frames = 0;
    int idle = 0;
    out->start();
    // The stream has no end signal here, so the end is taken to be eight pulls in a row that play
    // nothing after all input has been accepted. A single empty pull isn't enough, as decoded data
    // may still be on its way.
    while (idle < 8) {
        while (at < bytes.size()) {
            const std::size_t n = std::min<std::size_t>(bytes.size() - at, 65536);
            // A refused block ends the feeding for this turn without moving the position, so the
            // same bytes are offered again after the next pull has made the stream play on.
            if (!out->write(bytes.data() + at, static_cast<u32>(n))) {
                break;
            }
            at += n;
        }
        // Read after the writes and just before the pull, so the difference is what this one pull
        // played. Dividing it by the channels turns samples into frames: 8192 stereo samples count
        // as 4096.
        const u64 before = out->samples_played();
        driver.pull(pull_frames);
        sink = sink + driver.last_output()->take_heard().size();
        const u64 played = out->samples_played() - before;
        frames += played / channels;
        // Anything played, or any input still unwritten, sets the count back to zero.
        idle = played == 0 && at >= bytes.size() ? idle + 1 : 0;
    }
    out->stop();
    return frames;
}

// A format 0 file of `bars` bars of three-note chords on three channels
// and a drum beat, 120 bpm, 96 ticks per quarter.
std::vector<u8> busy_midi(int bars) {
    std::vector<u8> body;
    // Appends one track event: the delta time as a MIDI variable-length number, then the raw
    // bytes. The groups of seven bits are gathered lowest first and pushed in reverse, with the
    // top bit set on all but the last byte. A delta of 200 becomes 0x81 0x48, and 48 stays a
    // single byte.
    const auto event = [&body](u32 delta, std::initializer_list<u8> bytes) {
        u8 v[4];
        int n = 0;
        v[n++] = delta & 0x7F;
        while (delta >>= 7) {
            v[n++] = 0x80 | (delta & 0x7F);
        }
        while (n) {
            body.push_back(v[--n]);
        }
        body.insert(body.end(), bytes);
    };
    event(0, {0xC0, 0});
    event(0, {0xC1, 48});
    event(0, {0xC2, 33});
    const u8 roots[] = {60, 65, 67, 57};
    // Each beat advances 48 + 48 = 96 ticks, one quarter. With no tempo event the MIDI default of
    // 120 bpm holds, so 16 bars are 64 beats or 32 s, and the end-of-track event adds half a
    // second.
    for (int b = 0; b < bars; b++) {
        const u8 r = roots[b % 4];
        for (int beat = 0; beat < 4; beat++) {
            event(0, {0x90, r, 90});
            event(0, {0x91, static_cast<u8>(r + 4), 80});
            event(0, {0x92, static_cast<u8>(r - 24), 100});
            event(0, {0x99, 36, 110});
            event(48, {0x99, 42, 90});
            // Only this first note-off carries the delta. The others follow at zero, so all five
            // notes end together on the next beat's tick, before its notes begin.
            event(48, {0x80, r, 0});
            event(0, {0x81, static_cast<u8>(r + 4), 0});
            event(0, {0x82, static_cast<u8>(r - 24), 0});
            event(0, {0x89, 36, 0});
            event(0, {0x89, 42, 0});
        }
    }
    event(96, {0xFF, 0x2F, 0});
    // The header chunk has a length of 6, then format 0, one track and 96 ticks per quarter, each
    // as a big-endian 16-bit number. The track chunk's tag follows.
    std::vector<u8> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k'};
    // The track length can only be written once the body is complete. For 16 bars it is 9 bytes of
    // program changes, 64 beats of 40 bytes and 4 bytes of end of track: 2573, stored as 00 00 0A
    // 0D.
    const u32 size = static_cast<u32>(body.size());
    out.insert(out.end(), {static_cast<u8>(size >> 24), static_cast<u8>(size >> 16), static_cast<u8>(size >> 8),
                           static_cast<u8>(size)});
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Renders the file as fast as the synth can go and returns the frames in whole blocks of 4096, or
// 0 when the bank doesn't load. The settings are filled in before the synth is created from them.
u64 fluidsynth_render(const std::string &bank, const std::string &midi) {
    fluid_settings_t *settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", 44100.0);
    // Ours has neither: the same work on both sides.
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t *synth = new_fluid_synth(settings);
    u64 frames = 0;
    if (fluid_synth_sfload(synth, bank.c_str(), 1) != FLUID_FAILED) {
        fluid_player_t *player = new_fluid_player(synth);
        fluid_player_add(player, midi.c_str());
        fluid_player_play(player);
        std::vector<s16> out(pull_frames * 2);
        while (fluid_player_get_status(player) == FLUID_PLAYER_PLAYING) {
            // Left and right go to the same buffer at offsets 0 and 1 with a step of 2, which
            // interleaves them. Rendering is also what moves the player through the file, so the
            // status changes only because of this call.
            fluid_synth_write_s16(synth, static_cast<int>(pull_frames), out.data(), 0, 2, out.data(), 1, 2);
            frames += pull_frames;
            sink = sink + static_cast<u64>(out[0]);
        }
        // The player uses the synth and the synth uses the settings, so they are deleted in the
        // reverse order of their creation.
        delete_fluid_player(player);
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    return frames;
}

} // namespace

int main() {
    // The process id in the name keeps two runs at the same time from overwriting each other's
    // clips.
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin_audio_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    av_log_set_level(AV_LOG_ERROR);

    const std::string clip = (dir / "clip.mp3").string();
    const std::string make = "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:duration=60:sample_rate=44100' "
                             "-ac 2 -c:a libmp3lame -b:a 128k '" + clip + "'";
    if (std::system(make.c_str()) != 0) {
        std::printf("ffmpeg player: skipped, the ffmpeg tool could not make the clip\n");
    } else {
        drivers::test::test_audio_driver driver;
        u64 player_frames = 0, plain_frames = 0;
        double open_s = 1e30;
        const auto [player_s, plain_s] = best_seconds_in_turns(
            [&] {
                // Opening is timed on its own but also lies inside the player's round, so the
                // player's total includes it. A new player each round means that no round starts
                // from an already opened clip.
                const auto start = clock_type::now();
                auto player = drivers::new_audio_player(&driver, drivers::player_type_ffmpeg);
                player->open_url(clip);
                open_s = std::min(open_s, std::chrono::duration<double>(clock_type::now() - start).count());
                // Full volume: the loop's samples are not scaled either, and
                // the test driver's scaling is no part of the player.
                player->set_volume(player->max_volume());
                // The limit of 120 s is twice the clip's length, so it doesn't cut a normal run
                // short.
                player_frames = play_to_end(driver, *player, 44100ull * 120);
            },
            [&] { plain_frames = plain_decode(clip); });
        // The player's open also reads the whole clip once for its duration
        // (a LAME clip starts after its encoder delay), which the loop skips.
        std::printf("ffmpeg player, 60 s MP3 to 44.1 kHz stereo: %.1f ms (%.0fx real time; opening with its duration "
                    "scan %.1f ms), plain libavcodec loop %.1f ms; speed ratio %.2f (aim: at least 0.8)\n",
                    player_s * 1e3, player_frames / 44100.0 / player_s, open_s * 1e3, plain_s * 1e3,
                    plain_s / player_s);
        static_cast<void>(plain_frames);
    }

    // DSP stream blocks: AMR at 8 kHz mono and the MP3 clip, against the
    // plain loop over the same file.
    const std::string amr = (dir / "clip.amr").string();
    const std::string make_amr = "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:duration=60:sample_rate=8000' "
                                 "-ac 1 -c:a libopencore_amrnb -b:a 12.2k '" + amr + "'";
    // The MP3 clip is checked for as well, because the section above may have failed to make it
    // and both kinds are needed here.
    if (std::system(make_amr.c_str()) != 0 || !std::filesystem::exists(clip)) {
        std::printf("dsp stream blocks: skipped, the ffmpeg tool could not make the clips\n");
    } else {
        const struct {
            const char *name;
            const std::string &path;
            u32 format, rate, channels;
        } kinds[] = {{"AMR", amr, 0x524D4120, 8000, 1}, {"MP3", clip, 0x33504D20, 44100, 2}};
        for (const auto &k : kinds) {
            std::ifstream in(k.path, std::ios::binary);
            // The file is read before the clock starts, so the stream side works from memory while
            // the plain loop opens and reads the file itself. The extra parentheses keep this from
            // being parsed as a function declaration.
            const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            u64 dsp_frames = 0;
            const auto [dsp_s, plain_s] = best_seconds_in_turns(
                [&] { dsp_frames = dsp_decode(bytes, k.format, k.rate, k.channels); },
                [&] { plain_decode(k.path, static_cast<int>(k.rate), static_cast<int>(k.channels)); });
            std::printf("dsp stream %s blocks, 60 s: %.1f ms for %.1f s decoded, plain libavcodec loop %.1f ms; "
                        "speed ratio %.2f (aim: at least 0.8)\n",
                        k.name, dsp_s * 1e3, dsp_frames / static_cast<double>(k.rate), plain_s * 1e3,
                        plain_s / dsp_s);
        }
    }

    const std::string bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    const std::string midi = (dir / "busy.mid").string();
    {
        const std::vector<u8> bytes = busy_midi(16);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before either player opens it.
        std::ofstream(midi, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    if (!std::filesystem::exists(bank)) {
        std::printf("soundfont player: skipped, %s is absent (timgm6mb-soundfont)\n", bank.c_str());
    } else {
        drivers::test::test_audio_driver driver;
        driver.set_bank_path(drivers::midi_bank_type_sf2, host_path(bank));
        u64 tsf_frames = 0, fluid_frames = 0;
        const double tsf_s = best_seconds([&] {
            auto player = drivers::new_audio_player(&driver, drivers::player_type_tsf);
            player->open_url(midi);
            tsf_frames = play_to_end(driver, *player, 44100ull * 120);
        });
        const double fluid_s = best_seconds([&] { fluid_frames = fluidsynth_render(bank, midi); });
        // The two sides may render different lengths, so the ratio compares time per frame. If
        // libfluidsynth took 200 ms for 40 s and ours 100 ms for 32 s, that is 5 against 3.125 ms
        // per second, or 1.60. The floor of one frame avoids a division by zero when a side
        // rendered nothing.
        std::printf("soundfont player, %.1f s of chords and drums (TimGM6mb): %.1f ms, libfluidsynth %.1f ms "
                    "(%.1f s); speed ratio %.2f\n",
                    tsf_frames / 44100.0, tsf_s * 1e3, fluid_s * 1e3, fluid_frames / 44100.0,
                    (fluid_s / static_cast<double>(std::max<u64>(fluid_frames, 1))) /
                        (tsf_s / static_cast<double>(std::max<u64>(tsf_frames, 1))));
    }
    // Reached after skipped sections too, so the clips and the MIDI file go away in either case.
    std::filesystem::remove_all(dir);
    return 0;
}
