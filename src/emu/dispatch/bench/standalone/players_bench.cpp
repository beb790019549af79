// The tone generator against a plain sine loop writing the same samples,
// and the open of a 10-minute MP3 without a duration header through a
// guest clip player (its packet scan runs under the kernel lock) against
// one av_read_frame pass over the same bytes. Both sides of each ratio run
// here, on the same data, the same way.
#include "audio/player.h"

#include <dispatch/tone.h>
#include <kernel/process.h>
#include <vfs/vfs.h>

#include "support/harness.h"
#include "support/test_audio.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

constexpr u32 rate = 44100;
// One minute of samples: 44,100 * 60 = 2,646,000.
constexpr std::size_t frames = rate * 60;

double generator_frames_per_second() {
    std::vector<s16> out(4096);
    u64 sink = 0;
    // Taken before the generator is built, so compiling the tone program and the constructor count
    // towards its time.
    const auto start = clock_type::now();
    dispatch::tone_generator gen(dispatch::make_tone_program(1000, 0, dispatch::tone_endless), rate, 0, 0);
    // Whole blocks only: 646 blocks of 4,096 make 2,646,016 samples, 16 more than the rate is
    // computed from. The sine loop rounds the same way, so the ratio is unaffected.
    for (std::size_t done = 0; done < frames; done += out.size()) {
        gen.generate(out.data(), out.size());
        sink += static_cast<u16>(out[17]);
    }
    const double t = seconds_since(start);
    // Gives sink a visible use, so the compiler has to keep the samples that feed it.
    if (sink == 1) {
        std::printf(" ");
    }
    return static_cast<double>(frames) / t;
}

double sine_loop_frames_per_second() {
    std::vector<s16> out(4096);
    u64 sink = 0;
    const double two_pi = 2.0 * std::numbers::pi;
    // About 0.1425 radians a sample, or 44.1 samples a period, for the same 1,000 Hz the generator
    // is given.
    const double step = two_pi * 1000.0 / rate;
    double phase = 0;
    const auto start = clock_type::now();
    for (std::size_t done = 0; done < frames; done += out.size()) {
        for (s16 &s : out) {
            s = static_cast<s16>(std::sin(phase) * 16384.0);
            // Wrapping keeps the phase small over millions of additions, and fmod carries the
            // remainder over, so the pitch does not drift at a wrap.
            phase = std::fmod(phase + step, two_pi);
        }
        asm volatile("" : : "r"(out.data()) : "memory");
        sink += static_cast<u16>(out[17]);
    }
    const double t = seconds_since(start);
    if (sink == 1) {
        std::printf(" ");
    }
    return static_cast<double>(frames) / t;
}

// Borrows the vector, which must outlive the reader. `at` never passes the end because read_packet
// clamps its step.
struct memory_reader {
    const std::vector<u8> *bytes;
    std::size_t at = 0;
};

int read_packet(void *opaque, u8 *buf, int size) {
    auto *r = static_cast<memory_reader *>(opaque);
    // For 100,000 bytes read 32,768 at a time: three full reads, one of 1,696, then n is 0 and the
    // end is reported.
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), r->bytes->size() - r->at);
    if (n == 0) {
        // FFmpeg expects this code from a read callback at the end of the data, not a return of 0.
        return AVERROR_EOF;
    }
    std::memcpy(buf, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}

// One demuxing pass: open, then every packet.
double read_frame_pass_seconds(const std::vector<u8> &bytes) {
    const auto start = clock_type::now();
    memory_reader reader{&bytes};
    // The buffer must come from av_malloc because libavformat may free or replace it. No seek
    // callback is given, so the demuxer can only read forwards.
    AVIOContext *io = avio_alloc_context(static_cast<u8 *>(av_malloc(32768)), 32768, 0, &reader, read_packet, nullptr,
                                         nullptr);
    AVFormatContext *fmt = avformat_alloc_context();
    // Setting pb before the open makes libavformat read through the callback, and leaves freeing
    // the I/O context to this function.
    fmt->pb = io;
    if (avformat_open_input(&fmt, nullptr, nullptr, nullptr) < 0) {
        return -1;
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    // Freed through the context, since libavformat may have swapped the buffer allocated above for
    // another.
    av_freep(&io->buffer);
    avio_context_free(&io);
    return seconds_since(start);
}

double player_open_seconds(const std::string &folder, u64 &duration_us) {
    kernel::test::kernel_harness h;
    kernel::process *pr = h.make_process("Bench");
    h.run_as(h.make_thread(pr, "Bench"));
    io_system io;
    std::shared_ptr<abstract_file_system> fs = create_physical_filesystem(epocver::epoc94, "RM-1");
    io.add_filesystem(fs);
    // Makes the host folder drive E, so E:\long.mp3 below is the clip that main has just written.
    io.mount_physical_path(drive_e, drive_media::physical, 0, host_path(folder));
    drivers::test::test_audio_driver audio(44100);
    dispatch::host_dispatcher disp(h.kern.get(), &h.timing);
    const dispatch::player_env env{h.kern.get(), &disp, &audio, &io, 12};
    // Taken before the clock starts, so waiting for it is not timed. Declared after the harness,
    // it is released before the kernel that owns the mutex goes away.
    std::lock_guard guard(h.kern->kern_lock);
    const u32 handle = dispatch::audio_player_create(env);
    const auto start = clock_type::now();
    const s32 answer = dispatch::audio_player_supply_url(env, handle, u"E:\\long.mp3", hle::guest_view<>());
    const double t = seconds_since(start);
    auto p = std::static_pointer_cast<dispatch::dsp_epoc_player>(disp.dsp.get(handle));
    // In microseconds; stays 0 when the open failed or the player has no implementation behind it.
    duration_us = answer == 0 && p->impl ? p->impl->duration() : 0;
    return answer == 0 ? t : -1;
}

} // namespace

int main() {
    const double gen = generator_frames_per_second();
    const double plain = sine_loop_frames_per_second();
    std::printf("tone generator: %.1f Mframes/s, plain sine loop %.1f Mframes/s, ratio %.2f\n", gen / 1e6,
                plain / 1e6, gen / plain);

    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "tavrin_players_bench";
    std::filesystem::create_directories(folder);
    const std::string mp3 = (folder / "long.mp3").string();
    // `-write_xing 0` leaves out the header that would give the length, so it has to come from the
    // packets. At 128 kbit/s, 600 seconds are about 9.6 MB of audio.
    const std::string make = "ffmpeg -v error -y -f lavfi -i 'sine=frequency=440:duration=600' -ac 2 -ar 44100 "
                             "-c:a libmp3lame -b:a 128k -write_xing 0 '" + mp3 + "'";
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0 || std::system(make.c_str()) != 0) {
        std::printf("10-minute MP3 open: skipped, the ffmpeg tool could not make the clip\n");
        // A missing tool is a skip rather than a failure, hence exit code 0 once the folder is
        // removed.
        std::filesystem::remove_all(folder);
        return 0;
    }
    std::ifstream in(mp3, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double pass = read_frame_pass_seconds(bytes);
    u64 duration = 0;
    const double open = player_open_seconds(folder.string(), duration);
    std::printf("10-minute MP3 without a duration header: player open %.1f ms (duration %.1f s), one av_read_frame "
                "pass %.1f ms, ratio %.2f\n",
                open * 1e3, static_cast<double>(duration) / 1e6, pass * 1e3, open / pass);
    std::filesystem::remove_all(folder);
    return 0;
}
