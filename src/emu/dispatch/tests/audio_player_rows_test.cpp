// The guest's clip player functions over the test audio driver: clips from a
// guest file and a guest buffer, sources that must never reach the host,
// the end request, recording into WAV, AMR and AAC clips (a full disk
// included), process exits and saved states.
#include "support/harness.h"
#include "support/test_audio.h"
#include "support/vfs_test_support.h"

#include <audio/player.h>

#include <dispatch/dispatcher.h>
#include <kernel/process.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;

// Guest addresses the tests share: the request's status word, the place for answers, and the
// three-word descriptor of a clip in guest memory. They lie apart so that one call's answer does
// not overwrite another's input.
constexpr address status_at = 0x10100;
constexpr address out_at = 0x10200;
constexpr address text_at = 0x10400;
constexpr address des_at = 0x10800;
constexpr address clip_at = 0x100000;
// The fixture writes this into the status word before each test, so a request that completed with
// 0 can be told from one that was not completed at all.
constexpr u32 still_pending = 0x80000001u;

// Two tones, one per channel, at the driver's rate.
drivers::test::wav_data two_tones(u32 frames, u32 rate = 44100) {
    // Samples are interleaved, so frame i sits at indices 2i and 2i + 1, and 22050 frames give
    // 44100 samples. The channels carry different tones, 440 Hz and 1000 Hz, so a swap or a
    // mixdown lowers the correlation. Frame 0 is zero in both channels, which matters wherever
    // leading silence is trimmed.
    drivers::test::wav_data w{rate, 2, {}};
    for (u32 i = 0; i < frames; ++i) {
        w.samples.push_back(static_cast<s16>(9000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate)));
        w.samples.push_back(static_cast<s16>(9000.0 * std::sin(2.0 * M_PI * 1000.0 * i / rate)));
    }
    return w;
}

// Reads the whole file in binary. A file that cannot be opened gives an empty vector and no error,
// so a caller that depends on the content has to check for that itself.
std::vector<u8> file_bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Normalised correlation at lag zero: 1 for the same signal at whatever volume, negative for an
// inverted one. One frame of lag between two_tones signals at 44100 Hz still gives (cos 0.063 +
// cos 0.142) / 2, about 0.994, while two frames give about 0.976. A limit of 0.99 therefore
// tolerates the zero first frame that trimming removes, but no larger shift.
double correlation(const std::vector<s16> &a, const std::vector<s16> &b) {
    // Only the common length is compared, so silence recorded after the clip's end does not count
    // against the match.
    const std::size_t n = std::min(a.size(), b.size());
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    // Silent or empty input answers 0 instead of dividing by zero, and so fails a lower limit such
    // as 0.99.
    return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0.0;
}

// One guest with its kernel, drives, test audio driver and dispatcher. Members are built in the
// order declared, so the process and thread come after the harness they are made from. The
// dispatcher is last, hence destroyed first, while the kernel, the timing, the drives and the
// audio driver it was used with still exist.
struct player_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    tavrin::test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "RM-1");
    drivers::test::test_audio_driver audio{44100};
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);

    explicit player_world(int epocver = 12)
        : h(epocver) {
        // The directories have to exist before they are mounted. E: is the writable drive, and Z:
        // is mounted write-protected, which the recording test relies on for its refusals. Files
        // placed in the tree's root lie on neither drive.
        tree.dir("e");
        tree.dir("z");
        io.add_filesystem(physical);
        EXPECT_TRUE(io.mount_physical_path(drive_e, drive_media::physical, 0, host_path(tree.path("e"))));
        EXPECT_TRUE(io.mount_physical_path(drive_z, drive_media::physical, drive_attr_write_protected | drive_attr_internal, host_path(tree.path("z"))));
        // Maps 1 MiB for clips handed over in guest memory. The largest one used here, a second of
        // 16-bit stereo at 44100 Hz, takes a little over 176,400 bytes.
        h.mem.map(clip_at, clip_at + 0x100000);
        h.mem.set_word(status_at, still_pending);
        // Makes the asker the running thread, so the completion signals counted and the sleep
        // caused by position queries show up on it.
        h.run_as(asker);
    }

    // Built afresh for each call from the fixture's parts. The version comes from the kernel, so a
    // world made with 6 also gets that version's answers.
    player_env env() { return player_env{h.kern.get(), disp.get(), &audio, &io, h.kern->get_epoc_version()}; }
    hle::guest_view<> view(address at) { return hle::guest_view<>(home, at); }

    u32 make() {
        std::lock_guard guard(h.kern->kern_lock);
        return audio_player_create(env());
    }

    // Opens a clip by guest path under the kernel lock. The duration lands at out_at as 64 bits of
    // microseconds, to be read back with word64 before another call reuses that address.
    s32 supply(u32 handle, const std::u16string &path) {
        std::lock_guard guard(h.kern->kern_lock);
        return audio_player_supply_url(env(), handle, path, view(out_at));
    }

    // The bytes as a guest 8-bit pointer descriptor.
    s32 supply_bytes(u32 handle, const std::vector<u8> &bytes) {
        // Each call overwrites the clip bytes and the descriptor of the one before. The bytes must
        // fit the 1 MiB mapped at clip_at.
        h.mem.write(clip_at, bytes.data(), static_cast<u32>(bytes.size()));
        // The top four bits hold the descriptor type, 2, and the low 28 the length: 17,684 bytes
        // give 0x20004514. The next word is the room, here equal to the length, and the third is
        // the address of the bytes.
        h.mem.set_word(des_at, (2u << 28) | static_cast<u32>(bytes.size()));
        h.mem.set_word(des_at + 4, static_cast<u32>(bytes.size()));
        h.mem.set_word(des_at + 8, clip_at);
        std::lock_guard guard(h.kern->kern_lock);
        return audio_player_supply_buffer(env(), handle, des_at, view(out_at));
    }

    // Runs f with the kernel lock held and hands back what it returns; a lambda without a result
    // works too. The lock is released on return, so steps that must happen without it, such as
    // pulling audio or flushing, go between calls.
    template <typename F>
    auto call(F f) {
        std::lock_guard guard(h.kern->kern_lock);
        return f(env());
    }

    // Pulls until the player's stream has run dry; what it played.
    std::vector<s16> play_out(u64 max_frames = 44100 * 4) {
        // The number of pulls depends only on max_frames, rounded up to whole blocks of 1024:
        // 44100 asks for 44 pulls, or 45,056 frames. Callers pass more than the clip's length, so
        // the end of the clip falls inside and silence follows it.
        std::vector<s16> heard;
        for (u64 pulled = 0; pulled < max_frames; pulled += 1024) {
            audio.pull(1024);
            // There is no output stream before the first play, so the pointer may be null. The
            // stream is looked up again after each pull, and what it heard is collected in blocks.
            if (auto *out = audio.last_output()) {
                std::vector<s16> got = out->take_heard();
                heard.insert(heard.end(), got.begin(), got.end());
            }
        }
        return heard;
    }

    // The guest stores 64-bit values with the low word first.
    u64 word64(address at) { return u64(h.mem.word(at)) | (u64(h.mem.word(at + 4)) << 32); }
};

std::vector<s16> trim_leading_silence(std::vector<s16> v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0) {
        ++i;
    }
    // The cut is rounded down to an even index so that left and right samples keep their places:
    // for 0, 0, 0, 5 the scan stops at 3, two samples go, and 0, 5 remains a whole frame. A wholly
    // silent stereo recording comes back empty.
    v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i & ~std::size_t{1}));
    return v;
}

TEST(audio_player_rows, a_guest_file_plays_through_the_host_player_and_its_end_completes_once) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(22050);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), clip));
    const u32 handle = w.make();
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(w.supply(handle, u"E:\\clip.wav"), 0);
    // 22050 frames at 44100 Hz last 500,000 us, and one frame lasts 22.7 us, hence the tolerance
    // of 23.
    EXPECT_NEAR(static_cast<double>(w.word64(out_at)), 500000.0, 23.0) << "the duration, within one frame";
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_notify_any_done(e, handle, status_at); }), 0);
    // Taken after the request is made and before the play, so the later difference counts
    // completions alone.
    const s32 signals = w.asker->request_count();
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    const std::vector<s16> heard = trim_leading_silence(w.play_out(44100));
    EXPECT_GE(correlation(heard, clip.samples), 0.99);
    // The end of a clip may be left for the dispatcher to deliver when the audio side cannot take
    // the kernel lock. Flushing first makes the check hold whichever way it went.
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_EQ(w.asker->request_count(), signals + 1) << "the end completes the request once";
    // Eight more blocks after the end show that a stream which has run dry does not signal the
    // thread a second time.
    w.play_out(8192);
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.asker->request_count(), signals + 1);
}

// Collects the command's standard output alone. The exit status is dropped, and a pipe that cannot
// be opened gives an empty string, so a failed command shows up later as missing data.
std::string shell_output(const std::string &cmd) {
    std::string out;
    if (std::FILE *pipe = popen(cmd.c_str(), "r")) {
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) {
            // Appended by count, not as a C string, because the raw PCM read through here contains
            // zero bytes.
            out.append(buf, n);
        }
        pclose(pipe);
    }
    return out;
}

TEST(audio_player_rows, clips_the_ffmpeg_tool_encodes_play_as_it_decodes_them) {
    if (std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "the ffmpeg tool is not installed";
    }
    player_world w;
    const std::string source = w.tree.path("source.wav");
    ASSERT_TRUE(drivers::test::write_wav(source, two_tones(44100)));
    struct clip {
        const char *name;
        const char *options;
        double frame_s; // one frame of the codec
    };
    // Each case names an encoder and the length of one codec frame, which is the tolerance for the
    // duration: 1152 / 44100 is 26.1 ms, 1024 / 22050 is 46.4 ms. The second MP3 is written
    // without the Xing header that would state its length, and the M4A and AMR clips have rates
    // other than the source's.
    for (const clip &c : std::vector<clip>{{"clip.mp3", "-c:a libmp3lame -b:a 192k", 1152.0 / 44100},
                                           {"plain.mp3", "-c:a libmp3lame -b:a 192k -write_xing 0", 1152.0 / 44100},
                                           {"clip.m4a", "-c:a aac -b:a 128k -ar 22050 -ac 2", 1024.0 / 22050},
                                           {"clip.amr", "-c:a libopencore_amrnb -ar 8000 -ac 1 -b:a 12.2k", 0.02},
                                           {"clip.wav", "-c:a pcm_s16le", 1.0 / 44100}}) {
        SCOPED_TRACE(c.name);
        const std::string target = w.tree.path(std::string("e/") + c.name);
        const std::string encode =
            "ffmpeg -v error -y -i '" + source + "' " + c.options + " '" + target + "' 2>/dev/null";
        // An encoder missing from the installed tool fails this case, and the loop goes on with
        // the other formats. No player has been made yet at this point, so there is nothing to
        // destroy.
        if (std::system(encode.c_str()) != 0) {
            ADD_FAILURE() << "the ffmpeg tool could not encode " << c.name;
            continue;
        }
        const u32 handle = w.make();
        const std::u16string path = u"E:\\" + std::u16string(c.name, c.name + std::strlen(c.name));
        ASSERT_EQ(w.supply(handle, path), 0);
        const double reported = static_cast<double>(w.word64(out_at)) / 1e6;
        ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
        // Two seconds are pulled for a one-second clip, which leaves room for padding the codec
        // adds.
        const std::vector<s16> heard = trim_leading_silence(w.play_out(44100 * 2));
        // The tool's decoding at the rate and channel count the player plays at.
        const auto *out = w.audio.last_output();
        // Decoding to the format of the stream the player made keeps the two sample sequences
        // comparable, without this test having to know which format the player picks for a given
        // clip.
        const std::string pcm = shell_output("ffmpeg -v error -i '" + target + "' -ar " +
                                             std::to_string(out->sample_rate) + " -ac " +
                                             std::to_string(out->channels) + " -f s16le -");
        // Two bytes make one sample. The bytes are copied over because a string's buffer need not
        // be aligned for 16-bit values.
        std::vector<s16> expected(pcm.size() / 2);
        std::memcpy(expected.data(), pcm.data(), expected.size() * 2);
        // Over lags of up to 2,400 frames either way, in the drivers' test
        // support (optimised: the search is long).
        EXPECT_GE(drivers::test::best_correlation(trim_leading_silence(expected), heard, out->channels, 2400), 0.99);
        // Within one frame of the codec of ffprobe's duration; where ffprobe
        // only estimates it from the bit rate (AMR, MP3 without its header),
        // of the length the tool decodes.
        const bool estimated = std::strcmp(c.name, "clip.amr") == 0 || std::strcmp(c.name, "plain.mp3") == 0;
        // Samples divided by channels and then by rate: 88,200 stereo samples at 44100 Hz are 1.0
        // s. The cast comes first, so none of the divisions is an integer one.
        const double decoded = static_cast<double>(expected.size()) / out->channels / out->sample_rate;
        const double probed = std::atof(
            shell_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + target + "'").c_str());
        EXPECT_NEAR(reported, estimated ? decoded : probed, c.frame_s);
        w.call([&](const player_env &e) { return audio_player_destroy(e, handle); });
    }
}

TEST(audio_player_rows, a_guest_buffer_plays_and_repeats_with_the_silence_asked_for) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(4410);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/short.wav"), clip));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply_bytes(handle, file_bytes(w.tree.path("e/short.wav"))), 0);
    EXPECT_NEAR(static_cast<double>(w.word64(out_at)), 100000.0, 23.0);
    // One repeat means two plays in all, with 500,000 us, or 22050 frames, of silence between
    // them.
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_repeats(e, handle, 1, 500000); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    const std::vector<s16> heard = trim_leading_silence(w.play_out(44100 * 2));
    // Two plays of 8820 samples and a gap of 44100 samples make 61,740. The check also keeps the
    // start of the second play, taken below at 8820 + 44100 = 52,920, inside the vector.
    ASSERT_GE(heard.size(), clip.samples.size() * 2 + 22050 * 2);
    EXPECT_GE(correlation(heard, clip.samples), 0.99);
    // Between the two plays: exactly half a second of silent frames.
    const std::vector<s16> second(heard.begin() + static_cast<std::ptrdiff_t>(clip.samples.size() + 22050 * 2),
                                  heard.end());
    EXPECT_GE(correlation(second, clip.samples), 0.99);
    std::size_t silent = 0;
    // Counts frames silent in both channels from where the first play ends. Trimming removed the
    // clip's zero first frame, so the count starts one frame into the gap, and it ends after the
    // second play's own zero frame. The two cancel out and 22050 is expected.
    for (std::size_t i = clip.samples.size(); i + 1 < heard.size() && heard[i] == 0 && heard[i + 1] == 0; i += 2) {
        ++silent;
    }
    EXPECT_NEAR(static_cast<double>(silent), 22050.0, 2.0);
}

// A loopback listener that counts the connections it is offered.
struct listener {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    // Port 0 in the zeroed address lets the system choose a free port, which getsockname then
    // reports. The socket is bound to loopback alone, and listening is enough for the system to
    // complete connections that nobody accepts.
    listener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        listen(fd, 4);
    }
    ~listener() { close(fd); }
    // Polls without waiting. Connections are not accepted here, so one that arrived at whatever
    // point stays queued and still shows at a later check.
    bool offered() {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }
};

TEST(audio_player_rows, sources_outside_the_guest_drives_never_reach_the_host) {
    player_world w;
    listener net;
    // A valid WAV in the tree's root, beside the directory mounted as E:. Opening it would succeed
    // if a path got there, so a refusal is due to where the file is and not to its content.
    const std::string secret = w.tree.path("secret.wav");
    ASSERT_TRUE(drivers::test::write_wav(secret, two_tones(4410)));
    const std::string url = "http://127.0.0.1:" + std::to_string(net.port) + "/";
    // Guest files naming host files or other protocols.
    w.tree.file("e/list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\n" + url + "a.ts\n#EXTINF:1,\nfile:" +
                                   secret + "\n#EXT-X-ENDLIST\n");
    w.tree.file("e/list.ffconcat", "ffconcat version 1.0\nfile '" + secret + "'\nfile '" + url + "'\n");
    // The same kind of list under a .txt name: the refusal must follow from the content, not from
    // the extension.
    w.tree.file("e/list.txt", "ffconcat version 1.0\nfile 'file:" + secret + "'\n");
    const u32 handle = w.make();
    struct hostile {
        std::u16string text;
        s32 expected;
    };
    const std::u16string u16url(url.begin(), url.end());
    const std::u16string host_secret(secret.begin(), secret.end());
    // The answers fall in two groups. Text that is no guest drive path, and guest files that turn
    // out to be lists, give -5. Paths on E: that lead to no file there give -1, including one that
    // climbs out with two dots. The path with a zero character is built with its length, 12, since
    // the literal alone would end at the zero.
    for (const hostile &c : std::vector<hostile>{
             {host_secret, -5},
             {u"/etc/passwd", -5},
             {u"file:/etc/passwd", -5},
             {u"pipe:0", -5},
             {u"concat:a|b", -5},
             {u"subfile,,start,0,end,0,,:/etc/passwd", -5},
             {u16url, -5},
             {u"E:\\missing.wav", -1},
             {std::u16string(u"E:\\cl\0ip.wav", 12), -1},
             {u"E:\\list.m3u8", -5},
             {u"E:\\list.ffconcat", -5},
             {u"E:\\list.txt", -5},
             {u"E:\\..\\secret.wav", -1},
         }) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        EXPECT_EQ(w.supply(handle, c.text), c.expected);
    }
    EXPECT_FALSE(net.offered()) << "a guest source reached the network";
    // The same in a guest buffer.
    for (const char *name : {"e/list.m3u8", "e/list.ffconcat"}) {
        // A buffer has no name, so here the content is all the player has to judge by.
        EXPECT_EQ(w.supply_bytes(handle, file_bytes(w.tree.path(name))), -5) << name;
    }
    EXPECT_FALSE(net.offered());
    // After a run of refused sources the player holds no clip, neither a half-opened one nor one
    // left from an earlier entry.
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), -18)
        << "nothing was opened";
}

// The hostile sources again, in a child of this program under strace: no
// file outside the test drive is opened and nothing connects.
TEST(audio_player_rows, hostile_sources_open_nothing_outside_the_test_drive_under_strace) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "strace is not installed";
    }
    tavrin::test::temp_tree out;
    const std::string log = out.path("trace.txt");
    // Resolved in this process, because the same link read by the shell or by strace would name
    // that program instead of the test.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // LeakSanitizer cannot run under ptrace; the child's leaks are the
    // other tests' to find.
    const std::string cmd = "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq -e trace=open,openat,connect -o '" + log +
                            "' '" + self + "' --gtest_filter=audio_player_rows.sources_outside_the_guest_drives_never_"
                                           "reach_the_host >/dev/null 2>&1";
    // strace passes on the exit status of the program it traces, so a failed expectation in the
    // child also ends here. The child gets the caller's sanitizer options with leak detection
    // switched off at the end of the list.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the traced child failed";
    std::ifstream in(log);
    ASSERT_TRUE(in) << log;
    std::string line;
    // Counted so that an empty trace cannot pass: the checks in the loop look for lines that must
    // be absent and would hold for a log with nothing in it.
    int opens = 0;
    while (std::getline(in, line)) {
        if (line.find("open") != std::string::npos) {
            ++opens;
        }
        // The test itself writes the host file; only a read would be the player's.
        EXPECT_FALSE(line.find("secret.wav") != std::string::npos && line.find("O_RDONLY") != std::string::npos)
            << line;
        EXPECT_EQ(line.find("/etc/passwd"), std::string::npos) << line;
        // The child's listener only binds and listens, so it adds no connect call of its own to
        // the trace.
        EXPECT_EQ(line.find("connect("), std::string::npos) << line;
    }
    EXPECT_GT(opens, 0) << "the trace saw the child's own opens";
}

TEST(audio_player_rows, handles_volumes_and_stop_answers) {
    // The two versions lie on either side of 8, where the answer of a successful stop changes: 1
    // below it and 0 from it on.
    for (const int version : {6, 12}) {
        SCOPED_TRACE(version);
        player_world w(version);
        ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), two_tones(4410)));
        const u32 handle = w.make();
        w.call([&](const player_env &e) {
            // Zero, the number after the only handle made, and all ones. The handle is checked
            // before the other arguments, which is why even a URL with a null duration view
            // answers -8.
            for (const u32 bad : {0u, handle + 1, 0xFFFFFFFFu}) {
                EXPECT_EQ(audio_player_play(e, bad), -8);
                EXPECT_EQ(audio_player_set_volume(e, bad, 1), -8);
                EXPECT_EQ(audio_player_destroy(e, bad), -8);
                EXPECT_EQ(audio_player_supply_url(e, bad, u"http://x/", hle::guest_view<>()), -8);
            }
            // Without a source nothing but 0 fits, and nothing answers -18 but play.
            EXPECT_EQ(audio_player_set_volume(e, handle, 0), 0);
            EXPECT_EQ(audio_player_set_volume(e, handle, 1), -6);
            EXPECT_EQ(audio_player_play(e, handle), -18);
            EXPECT_EQ(audio_player_notify_any_done(e, handle, status_at), -18);
            EXPECT_EQ(audio_player_get_dest_sample_rate(e, handle), -18);
            EXPECT_EQ(audio_player_get_supported_dest_values(e, handle, 0, hle::guest_view<>(), 0), -18);
            EXPECT_EQ(audio_player_stop(e, handle), version < 8 ? 1 : 0);
            EXPECT_EQ(audio_player_supply_url(e, handle, u"E:\\clip.wav", hle::guest_view<>()), 0)
                << "a null duration address is only logged";
            EXPECT_EQ(audio_player_max_volume(e, handle), 10);
            // With a clip the range is 0 to 10. Values just outside it at both ends are refused
            // with -6 before 7 is set and read back.
            EXPECT_EQ(audio_player_set_volume(e, handle, 11), -6);
            EXPECT_EQ(audio_player_set_volume(e, handle, -1), -6);
            EXPECT_EQ(audio_player_set_volume(e, handle, 7), 0);
            EXPECT_EQ(audio_player_get_volume(e, handle), 7);
            // Unlike the duration at supply, the position is the whole point of this call, so a
            // null address is an error.
            EXPECT_EQ(audio_player_get_position(e, handle, hle::guest_view<>()), -6);
            EXPECT_EQ(audio_player_get_dest_encoding(e, handle, hle::guest_view<>(w.home, 0x30000)), -6);
            EXPECT_EQ(audio_player_stop(e, handle), version < 8 ? 1 : 0);
            EXPECT_EQ(audio_player_destroy(e, handle), 0);
            // A destroyed player's handle answers like one that was never given out.
            EXPECT_EQ(audio_player_play(e, handle), -8);
        });
    }
}

TEST(audio_player_rows, a_seek_before_play_starts_there_and_position_polls_are_paced) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(44100 * 3);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/long.wav"), clip));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply(handle, u"E:\\long.wav"), 0);
    // Set before there is a stream, so the position has to be kept until play begins.
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_position(e, handle, 2000000); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    w.audio.pull(441);
    const std::vector<s16> first = trim_leading_silence(w.audio.last_output()->take_heard());
    // Two seconds are 88,200 frames, or 176,400 samples into the interleaved clip. 441 frames are
    // pulled but only 400 are compared, which leaves 41 for the silence trimmed from the front.
    const std::vector<s16> expected(clip.samples.begin() + 2 * 88200, clip.samples.begin() + 2 * 88200 + 800);
    EXPECT_GE(correlation(first, expected), 0.99);
    // The clock is in microseconds. The first query is at 10,000 and the second at 10,500, inside
    // the 2 ms interval, so the second still answers 0 but puts the asking thread to sleep.
    w.h.set_clock(10000);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_get_position(e, handle, w.view(out_at)); }), 0);
    EXPECT_GE(w.word64(out_at), 2000000u);
    w.h.set_clock(10500);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_get_position(e, handle, w.view(out_at)); }), 0);
    EXPECT_TRUE(w.asker->sleeping) << "a second query 500 us later waits out the 2 ms";
}

TEST(audio_player_rows, recording_appends_to_a_wav_clip_and_refuses_read_only_drives) {
    player_world w;
    // One second of 500 Hz at 8000 Hz. The input is read on from recording to recording, which the
    // comparison at the end of the test relies on.
    std::vector<s16> sine(8000);
    for (std::size_t i = 0; i < sine.size(); ++i) {
        sine[i] = static_cast<s16>(8000.0 * std::sin(2.0 * M_PI * 500.0 * static_cast<double>(i) / 8000.0));
    }
    w.audio.set_input_source(sine);
    const u32 handle = w.make();
    w.call([&](const player_env &e) {
        // Without a path, and with no clip opened for recording before, there is nothing to record
        // into.
        EXPECT_EQ(audio_player_record(e, handle, std::nullopt), -6);
        EXPECT_EQ(audio_player_record(e, handle, u"Z:\\rec.wav"), -5) << "a write-protected drive";
        EXPECT_EQ(audio_player_open_record_clip(e, handle, u"Z:\\rec.wav"), -5);
        EXPECT_EQ(audio_player_open_record_clip(e, handle, u"Q:\\rec.wav"), -5) << "no such drive";
        EXPECT_EQ(audio_player_open_record_clip(e, handle, u"E:\\rec.wav"), 0);
        // The answer is the full count, 9, although the capacity of 2 limits what is written. The
        // word after the second stays 0, as checked below.
        EXPECT_EQ(audio_player_get_supported_dest_values(e, handle, 0, w.view(out_at), 2), 9);
        EXPECT_EQ(audio_player_get_supported_dest_values(e, handle, 0, hle::guest_view<>(), 2), -6);
        EXPECT_EQ(audio_player_get_supported_dest_values(e, handle, 9, w.view(out_at), 2), -6);
        EXPECT_EQ(audio_player_set_dest_encoding(e, handle, 0x36315020), 0);
        EXPECT_EQ(audio_player_set_dest_encoding(e, handle, 0x524D4120), -5);
    });
    EXPECT_NE(w.h.mem.word(out_at), 0u);
    EXPECT_NE(w.h.mem.word(out_at + 4), 0u);
    EXPECT_EQ(w.h.mem.word(out_at + 8), 0u) << "only the capacity is written";
    EXPECT_FALSE(std::filesystem::exists(w.tree.path("z/rec.wav")));

    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_record(e, handle, u"E:\\rec.wav"); }), 0);
    // A player that is already recording refuses a second start with -14, and the running
    // recording goes on.
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_record(e, handle, u"E:\\rec.wav"); }), -14);
    w.audio.push_input(400);
    w.disp->flush_pending_teardown(); // the loop step writes what was captured
    w.audio.push_input(400);
    // The last 400 frames have had no loop step, so the stop itself has to write them out.
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_stop(e, handle); }), 0);
    // A 44-byte header and 800 frames of two bytes: 44 + 1600 = 1644. After 200 more frames the
    // size is 44 + 2000 = 2044, so appending extends the data and adds no second header.
    EXPECT_EQ(std::filesystem::file_size(w.tree.path("e/rec.wav")), 1644u);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_record(e, handle, u"E:\\rec.wav"); }), 0);
    w.audio.push_input(200);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_get_position(e, handle, w.view(out_at)); }), 0);
    // 800 frames already in the clip and 200 just captured make 1000, and 1000 / 8000 s is 125,000
    // us. The new frames count although no loop step has written them yet.
    EXPECT_EQ(w.word64(out_at), 125000u) << "the clip's frames and the new ones";
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_stop(e, handle); }), 0);
    EXPECT_EQ(std::filesystem::file_size(w.tree.path("e/rec.wav")), 2044u);
    const auto wav = drivers::test::read_wav(w.tree.path("e/rec.wav"));
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->sample_rate, 8000u);
    ASSERT_EQ(wav->samples.size(), 1000u);
    // The clip equals one unbroken stretch of the input, so nothing was lost or doubled at the
    // loop step, at the stop or at the join of the two recordings.
    EXPECT_EQ(std::vector<s16>(wav->samples.begin(), wav->samples.end()),
              std::vector<s16>(sine.begin(), sine.begin() + 1000));
}

// An existing WAV clip names the format recording appends in: one no host
// input takes is refused (258 channels reached the input stream as 2, and
// the recording callback read 258 a frame from its buffer).
TEST(audio_player_rows, recording_refuses_to_append_in_a_format_no_host_input_takes) {
    player_world w;
    struct clip_case {
        const char *name;
        u16 channels;
        u32 rate;
    };
    // Each case has one field out of range and the other ordinary. 258 is 0x102, which becomes 2
    // when cut to eight bits, so a check made after such a cut would let it through.
    const clip_case cases[] = {{"e/wide.wav", 258, 8000}, {"e/fast.wav", 1, 0x7FFFFF00}};
    const u32 handle = w.make();
    for (const clip_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A single 16-bit frame of audio: 516 bytes for the 258 channels, 2 for the mono clip.
        const u32 data = 2u * c.channels;
        std::vector<u8> wav(44 + data, 0);
        const auto put32 = [&wav](std::size_t at, u32 v) { std::memcpy(wav.data() + at, &v, 4); };
        const auto put16 = [&wav](std::size_t at, u16 v) { std::memcpy(wav.data() + at, &v, 2); };
        std::memcpy(wav.data(), "RIFF", 4);
        // The RIFF size leaves out the first eight bytes, so it is the 44-byte header less 8, plus
        // the data. The header is consistent in itself, which leaves the channel count or the rate
        // as the reason for the refusal.
        put32(4, 36 + data);
        std::memcpy(wav.data() + 8, "WAVEfmt ", 8);
        put32(16, 16);
        put16(20, 1);
        put16(22, c.channels);
        put32(24, c.rate);
        put32(28, c.rate * 2u * c.channels);
        put16(32, static_cast<u16>(2 * c.channels));
        put16(34, 16);
        std::memcpy(wav.data() + 36, "data", 4);
        put32(40, data);
        w.tree.file(c.name, wav);
        // Skips the leading "e/" of the host name, turning e/wide.wav into E:\wide.wav.
        const std::string guest = std::string("E:\\") + (c.name + 2);
        EXPECT_EQ(w.call([&](const player_env &e) {
            return audio_player_record(e, handle, std::u16string(guest.begin(), guest.end()));
        }), -5);
        EXPECT_EQ(w.audio.last_input(), nullptr) << "no input stream was made";
    }
    // The refusals leave the player usable: a new clip, which brings no format of its own, records
    // with the same handle.
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_record(e, handle, u"E:\\new.wav"); }), 0);
    EXPECT_EQ(w.call([&](const player_env &e) { return audio_player_stop(e, handle); }), 0);
}

TEST(audio_player_rows, a_player_of_an_exited_process_is_retired_without_completing) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(44100);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), clip));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply_bytes(handle, file_bytes(w.tree.path("e/clip.wav"))), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_notify_any_done(e, handle, status_at); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    // The driver pulls on its own thread from here until after the flush, so the process exit
    // meets a player that is being mixed. Stopping the pulls earlier would leave that overlap
    // untested.
    w.audio.start_pulling(256, 1024, 200);
    w.disp->on_process_exit(w.home);
    w.disp->flush_pending_teardown();
    w.audio.stop_pulling();
    EXPECT_EQ(w.disp->dsp.get(handle), nullptr);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "a retired player completes nothing";
}

// The guest buffer is copied when it is supplied: the audio thread reads no
// guest memory, which the guest may free or reuse while the clip plays, and
// the player's seeks leave the descriptor's length alone.
TEST(audio_player_rows, a_guest_buffer_plays_as_it_was_supplied_whatever_the_guest_does_after) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(4410);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), clip));
    const std::vector<u8> bytes = file_bytes(w.tree.path("e/clip.wav"));
    // Length 0 in room for the clip: the player reads the room.
    w.h.mem.write(clip_at, bytes.data(), static_cast<u32>(bytes.size()));
    // The type bits alone, so the length is 0 while the next word gives the room. supply_bytes
    // would write the real length, which is why the descriptor is laid out by hand here.
    w.h.mem.set_word(des_at, 2u << 28);
    w.h.mem.set_word(des_at + 4, static_cast<u32>(bytes.size()));
    w.h.mem.set_word(des_at + 8, clip_at);
    const u32 handle = w.make();
    ASSERT_EQ(w.call([&](const player_env &e) {
        return audio_player_supply_buffer(e, handle, des_at, w.view(out_at));
    }), 0);
    const std::vector<u8> reused(bytes.size(), 0x5A);
    // Overwrites the clip in guest memory after the supply and before the play. If the player
    // still read from there, it would find 0x5A bytes instead of a WAV file.
    w.h.mem.write(clip_at, reused.data(), static_cast<u32>(reused.size()));
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    const std::vector<s16> heard = trim_leading_silence(w.play_out(44100));
    EXPECT_GE(correlation(heard, clip.samples), 0.99);
    EXPECT_EQ(w.h.mem.word(des_at), 2u << 28) << "the length is the guest's";
}

// A clip whose header claims a rate no host stream plays is refused at the
// open, before a stream of that rate could size the mixer's buffers.
TEST(audio_player_rows, a_clip_at_a_rate_near_2_to_the_31_is_refused) {
    player_world w;
    drivers::test::wav_data clip = two_tones(441);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/wild.wav"), clip));
    std::vector<u8> bytes = file_bytes(w.tree.path("e/wild.wav"));
    const u32 rate = 0x7FFFFF00;
    // Byte 24 of a WAV header is the sample rate. Only the copy in memory is changed, so the file
    // on the drive can serve as the good clip afterwards.
    std::memcpy(bytes.data() + 24, &rate, 4);
    const u32 handle = w.make();
    EXPECT_EQ(w.supply_bytes(handle, bytes), -5);
    EXPECT_EQ(w.audio.output_streams_made(), 0u);
    EXPECT_EQ(w.supply_bytes(handle, file_bytes(w.tree.path("e/wild.wav"))), 0) << "the next clip opens";
}

// Rows 0x33, 0x35 and 0x36 while the clip plays on the test driver's thread:
// the playing stream keeps the format it was made with (the next mix once
// wrote a guest-chosen count of channels into its buffer), the next play
// takes the new one, and counts no host stream holds are refused.
TEST(audio_player_rows, a_destination_format_set_during_playback_takes_effect_at_the_next_play) {
    player_world w;
    const drivers::test::wav_data clip = two_tones(44100 * 2);
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), clip));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply(handle, u"E:\\clip.wav"), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_dest_encoding(e, handle, 0x36315020); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    // Kept so that what this stream plays can be examined after the format has been changed. The
    // next play makes another stream, and last_output then gives that one.
    drivers::test::test_output_stream *playing = w.audio.last_output();
    ASSERT_NE(playing, nullptr);
    ASSERT_EQ(playing->channels, 2u);
    const u64 callbacks = w.audio.callbacks();
    w.audio.start_pulling(64, 512, 300, 3);
    // Runs at least 300 rounds and then on until 40 callbacks have passed, so the format changes
    // overlap with mixing even when the driver's thread starts slowly.
    for (int round = 0; round < 300 || w.audio.callbacks() < callbacks + 40; ++round) {
        w.call([&](const player_env &e) {
            // The count alternates between 1 and 2, and the rate is 22050 every third round and
            // 8000 otherwise. Both differ from the playing stream's 44100 Hz for most of the time
            // it is being mixed.
            EXPECT_EQ(audio_player_set_dest_channel_count(e, handle, 1 + round % 2), 0);
            EXPECT_EQ(audio_player_set_dest_sample_rate(e, handle, round % 3 ? 8000 : 22050), 0);
            EXPECT_EQ(audio_player_set_dest_channel_count(e, handle, 258), -6) << "not 2 through a u8";
            EXPECT_EQ(audio_player_set_dest_channel_count(e, handle, 255), -6);
            EXPECT_EQ(audio_player_set_dest_sample_rate(e, handle, 0x7FFFFFFF), -6);
            EXPECT_EQ(audio_player_set_dest_encoding(e, handle, 0x36315020), 0);
        });
    }
    w.audio.stop_pulling();
    const std::vector<s16> heard = trim_leading_silence(playing->take_heard());
    ASSERT_GE(heard.size(), 4096u);
    EXPECT_GE(correlation(heard, clip.samples), 0.99) << "the stream plays on in its own format";

    // The loop may stop after whichever round came last, so the format is set once more to known
    // values before the next play picks it up.
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_dest_channel_count(e, handle, 1); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_dest_sample_rate(e, handle, 22050); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    drivers::test::test_output_stream *next = w.audio.last_output();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->channels, 1u);
    EXPECT_EQ(next->sample_rate, 22050u);
    w.audio.pull(2205);
    const std::vector<s16> mono = trim_leading_silence(next->take_heard());
    // The first 1000 samples, about 45 ms, are measured for each tone. Either tone alone would
    // hold only about half of the signal, so the sum passes 0.8 only if both channels reached the
    // mono stream.
    EXPECT_GT(drivers::test::goertzel_ratio(std::vector<s16>(mono.begin(), mono.begin() + 1000), 22050, 440.0) +
                  drivers::test::goertzel_ratio(std::vector<s16>(mono.begin(), mono.begin() + 1000), 22050, 1000.0),
              0.8)
        << "both tones, mixed down and resampled";
}

TEST(audio_player_rows, a_busy_kernel_defers_the_end_to_the_next_dispatch_call) {
    player_world w;
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/clip.wav"), two_tones(2205)));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply(handle, u"E:\\clip.wav"), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_notify_any_done(e, handle, status_at); }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    {
        // This thread holds the kernel lock while another pulls 16,384 frames, far past the clip's
        // 2205. The end is reached there but cannot be delivered, and the join returns only
        // because the audio side does not wait for the lock.
        std::lock_guard guard(w.h.kern->kern_lock);
        std::thread audio([&] { w.play_out(16384); });
        audio.join();
        EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    }
    // The lock was released with the block above, so the flush can now complete the request that
    // was put off.
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
}

TEST(audio_player_rows, a_restore_of_the_same_source_seeks_and_of_another_reopens_it) {
    player_world w;
    const drivers::test::wav_data a = two_tones(44100 * 2);
    drivers::test::wav_data b = two_tones(44100);
    for (auto &s : b.samples) {
        // The second clip is the first one inverted at half volume. If it were still the open one
        // after the restore, the correlation would come out negative rather than merely low.
        s = static_cast<s16>(-s / 2);
    }
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/a.wav"), a));
    ASSERT_TRUE(drivers::test::write_wav(w.tree.path("e/b.wav"), b));
    const u32 handle = w.make();
    ASSERT_EQ(w.supply(handle, u"E:\\a.wav"), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_set_position(e, handle, 1000000); }), 0);
    const host_state saved = w.call([&](const player_env &) { return w.disp->save_host_state(); });
    // Replaces the source after the save, so seeking alone cannot bring the saved sound back: the
    // restore has to open the first clip again.
    ASSERT_EQ(w.supply(handle, u"E:\\b.wav"), 0);
    w.call([&](const player_env &) {
        w.disp->restore_host_state(saved, &w.audio);
        return 0;
    });
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_play(e, handle); }), 0);
    w.audio.pull(441);
    const std::vector<s16> heard = trim_leading_silence(w.audio.last_output()->take_heard());
    // The saved position, 1,000,000 us, is frame 44100 and so sample 88,200. The second clip is
    // just that long and would have nothing to play from there.
    const std::vector<s16> expected(a.samples.begin() + 88200, a.samples.begin() + 88200 + 800);
    EXPECT_GE(correlation(heard, expected), 0.99) << "the saved clip, from where it was";
}

bool have_recording_tools() {
    return std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1 && "
                       "command -v sox >/dev/null 2>&1") == 0;
}

// A sox sine of `seconds`, channel c at (c + 1) x hz, as the test driver's
// input from now on.
void input_sine(player_world &w, u32 rate, u32 channels, double seconds, double hz) {
    const std::string wav = w.tree.path("input.wav");
    std::string cmd = "sox -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) + " -b 16 '" + wav +
                      "' synth " + std::to_string(seconds);
    for (u32 c = 0; c < channels; ++c) {
        cmd += " sine " + std::to_string(hz * (c + 1));
    }
    cmd += " vol 0.3";
    // A fatal failure here leaves only this helper. Callers wrap it in ASSERT_NO_FATAL_FAILURE so
    // that the test does not go on recording from an earlier input.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    ASSERT_TRUE(w.audio.set_input_source_from_wav(wav));
}

// One recording format through the rows.
struct record_case {
    const char *name;  // the clip on E:
    const char *codec; // ffprobe's name for it
    u32 rate;
    u32 channels;
    bool chosen; // rate and channels set through the rows, else the writer's own
    u32 frame;   // frames in one codec frame
    u32 priming; // the encoder's initial padding, before the audio of each recording
};

// The AMR and MP4 rows leave the format to the writer and state what it picks: 8000 Hz mono and
// 48000 Hz mono. The M4A row sets another rate and two channels, so it fails if the chosen format
// is ignored.
const record_case record_cases[] = {
    {"rec.amr", "amr_nb", 8000, 1, false, 160, 50},
    {"rec.m4a", "aac", 22050, 2, true, 1024, 1024},
    {"rec.mp4", "aac", 48000, 1, false, 1024, 1024},
};

// A clip's audio packets as ffprobe lists them: times in the stream's time
// base and a hash of the bytes.
struct probed_packet {
    s64 pts = 0;
    s64 duration = 0;
    std::string hash;
    // Compares times as well as content, so matching packets prove that old audio was neither
    // encoded again nor moved.
    bool operator==(const probed_packet &) const = default;
};

std::vector<probed_packet> probe_packets(const std::string &path) {
    // One key a line: a packet's side data would break a CSV line.
    std::istringstream lines(shell_output("ffprobe -v error -select_streams a:0 -show_entries "
                                          "packet=pts,duration,data_hash -show_data_hash MD5 -of default '" +
                                          path + "'"));
    std::vector<probed_packet> out;
    for (std::string line; std::getline(lines, line);) {
        if (line == "[PACKET]") {
            out.emplace_back();
        } else if (out.empty()) {
            // Skips whatever comes before the first packet, when there is no entry to fill yet.
            continue;
        } else if (line.starts_with("pts=")) {
            // The offsets here and below are the lengths of the keys, 4, 9 and 10. A time that
            // ffprobe prints as N/A reads as 0.
            out.back().pts = std::strtoll(line.c_str() + 4, nullptr, 10);
        } else if (line.starts_with("duration=")) {
            out.back().duration = std::strtoll(line.c_str() + 9, nullptr, 10);
        } else if (line.starts_with("data_hash=")) {
            out.back().hash = line.substr(10);
        }
    }
    return out;
}

// Frames the packets cover.
s64 packet_span(const std::vector<probed_packet> &packets) {
    // From the start of the first packet to the end of the last, so padding before time 0 is
    // included. The result counts frames only while the stream's time base is one over its rate,
    // which the append test checks.
    return packets.empty() ? 0 : packets.back().pts + packets.back().duration - packets.front().pts;
}

// Files the writer left beside the clip.
std::size_t leftovers_beside(const std::string &dir, const std::string &clip) {
    std::size_t n = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Counts names that extend the clip's own, such as rec.m4a followed by a further suffix.
        // The clip itself has the same length as the name and is not counted.
        n += name.size() > clip.size() && name.starts_with(clip) ? 1 : 0;
    }
    return n;
}

std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Records `frames` of the driver's input through the rows, writing it out at
// a loop step every tenth of a second; `recording` runs before the stop.
// The answer is the stop's, or 1 when the record row refused.
s32 record_through_rows(player_world &w, u32 handle, const std::u16string &path, u32 rate, u64 frames,
                        const std::function<void()> &recording = {}) {
    if (w.call([&](const player_env &e) { return audio_player_record(e, handle, path); }) != 0) {
        // 1 can stand for a refusal because the worlds used here run version 12, where a stop
        // answers 0 or a negative error. Below version 8 it would look like a successful stop.
        return 1;
    }
    for (u64 done = 0; done < frames;) {
        // A tenth of a second a step, with the rest in the last one: 8000 frames at 8000 Hz take
        // ten steps of 800. The rate must be at least 10, or the step would be 0 and the loop
        // would not end.
        const u64 n = std::min<u64>(rate / 10, frames - done);
        w.audio.push_input(n);
        w.disp->flush_pending_teardown();
        done += n;
    }
    if (recording) {
        recording();
    }
    return w.call([&](const player_env &e) { return audio_player_stop(e, handle); });
}

TEST(audio_player_rows, recording_appends_to_amr_and_aac_clips_old_packets_first) {
    if (!have_recording_tools()) {
        GTEST_SKIP() << "ffmpeg, ffprobe or sox is not installed";
    }
    for (const record_case &c : record_cases) {
        SCOPED_TRACE(c.name);
        player_world w;
        const std::string clip = w.tree.path(std::string("e/") + c.name);
        const std::u16string guest = u"E:\\" + u16(c.name);
        const u32 handle = w.make();
        w.call([&](const player_env &e) {
            // The clip is opened for recording first; the format set and read back afterwards
            // belongs to it.
            EXPECT_EQ(audio_player_open_record_clip(e, handle, guest), 0);
            if (c.chosen) {
                EXPECT_EQ(audio_player_set_dest_sample_rate(e, handle, static_cast<s32>(c.rate)), 0);
                EXPECT_EQ(audio_player_set_dest_channel_count(e, handle, static_cast<s32>(c.channels)), 0);
            }
            EXPECT_EQ(audio_player_get_dest_sample_rate(e, handle), static_cast<s32>(c.rate));
            EXPECT_EQ(audio_player_get_dest_channel_count(e, handle), static_cast<s32>(c.channels));
        });

        // First recording: a new clip.
        const u64 first = c.rate, second = c.rate / 2;
        ASSERT_NO_FATAL_FAILURE(input_sine(w, c.rate, c.channels, 1.0, 440));
        ASSERT_EQ(record_through_rows(w, handle, guest, c.rate, first, [&] {
                      ASSERT_NE(w.audio.last_input(), nullptr);
                      EXPECT_EQ(w.audio.last_input()->sample_rate, c.rate) << "the input records at the clip's rate";
                      EXPECT_EQ(w.audio.last_input()->channels, c.channels);
                  }),
                  0);

        const std::string stream = "ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,time_base "
                                   "-of default=nw=1 '" + clip + "'";
        const std::string expected_stream = "codec_name=" + std::string(c.codec) + "\nsample_rate=" +
                                            std::to_string(c.rate) + "\nchannels=" + std::to_string(c.channels) +
                                            "\ntime_base=1/" + std::to_string(c.rate) + "\n";
        EXPECT_EQ(shell_output(stream), expected_stream);
        const std::vector<probed_packet> old = probe_packets(clip);
        ASSERT_FALSE(old.empty());
        // The recording and the encoder's padding, within a codec frame.
        const s64 old_span = packet_span(old);
        // Whole packets are written, so the span overshoots by less than one. For AMR, 8000 + 50 =
        // 8050 frames need 51 packets of 160, which is 8160, or 110 more.
        EXPECT_LT(std::abs(old_span - static_cast<s64>(first + c.priming)), static_cast<s64>(c.frame)) << old_span;

        // Second recording into the same path: appended after the old packets.
        ASSERT_NO_FATAL_FAILURE(input_sine(w, c.rate, c.channels, 0.5, 880));
        ASSERT_EQ(record_through_rows(w, handle, guest, c.rate, second, [&] {
                      ASSERT_EQ(w.call([&](const player_env &e) {
                          return audio_player_get_position(e, handle, w.view(out_at));
                      }),
                                0);
                      // The old clip counts up to the end of its last packet, padding included,
                      // and the new frames are added at the clip's rate. The sum is turned into
                      // microseconds before the division, so the expected value is rounded down
                      // once.
                      EXPECT_EQ(w.word64(out_at),
                                static_cast<u64>(old.back().pts + old.back().duration + static_cast<s64>(second)) *
                                    1000000 / c.rate)
                          << "the clip's frames and the new ones";
                  }),
                  0);

        EXPECT_EQ(shell_output(stream), expected_stream);
        const std::vector<probed_packet> now = probe_packets(clip);
        // Checked fatally before the comparison, which walks the old list's length through the new
        // one and would run past the end of a shorter list.
        ASSERT_GT(now.size(), old.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin())) << "the old packets come first, unchanged";
        // The new audio adds its own frames and the new encoder's padding at
        // the join, within a codec frame.
        const s64 added = packet_span(now) - old_span;
        EXPECT_LT(std::abs(added - static_cast<s64>(second + c.priming)), static_cast<s64>(c.frame)) << added;
        EXPECT_EQ(leftovers_beside(w.tree.path("e"), c.name), 0u);

        // Decoded, the clip holds the first tone and then the second, each
        // channel its own.
        const std::string pcm = shell_output("ffmpeg -v error -i '" + clip + "' -f s16le -");
        std::vector<s16> decoded(pcm.size() / 2);
        std::memcpy(decoded.data(), pcm.data(), decoded.size() * 2);
        const std::size_t frames = decoded.size() / c.channels;
        ASSERT_GE(frames, first + second);
        for (u32 ch = 0; ch < c.channels; ++ch) {
            SCOPED_TRACE(ch);
            const std::vector<s16> mono = drivers::test::channel_of(decoded, c.channels, ch);
            const auto part = [&](std::size_t from, std::size_t count) {
                return std::vector<s16>(mono.begin() + static_cast<std::ptrdiff_t>(from),
                                        mono.begin() + static_cast<std::ptrdiff_t>(from + count));
            };
            // Starts 0.2 s in and lasts half a second, well inside the first recording's one
            // second and clear of the encoder's start.
            EXPECT_GT(drivers::test::goertzel_ratio(part(c.rate / 5, c.rate / 2), c.rate, 440.0 * (ch + 1)), 0.8);
            // Counted from the end, because padding at the join shifts the second tone. The slice
            // runs from 0.4 s to 0.15 s before the end, inside the second recording's half second.
            EXPECT_GT(drivers::test::goertzel_ratio(part(frames - c.rate * 2 / 5, c.rate / 4), c.rate,
                                                    880.0 * (ch + 1)),
                      0.8);
        }
    }
}

TEST(audio_player_rows, at_most_ten_seconds_of_recording_wait_for_the_loop_step) {
    if (!have_recording_tools()) {
        GTEST_SKIP() << "ffmpeg, ffprobe or sox is not installed";
    }
    // Stereo: the hold counts frames of both channels.
    const record_case &c = record_cases[1];
    player_world w;
    const std::u16string guest = u"E:\\" + u16(c.name);
    // Twelve seconds of input cover all the pushes below: eleven in the loop and one more after
    // it.
    ASSERT_NO_FATAL_FAILURE(input_sine(w, c.rate, c.channels, 12.0, 440));
    const u32 handle = w.make();
    w.call([&](const player_env &e) {
        EXPECT_EQ(audio_player_open_record_clip(e, handle, guest), 0);
        EXPECT_EQ(audio_player_set_dest_sample_rate(e, handle, static_cast<s32>(c.rate)), 0);
        EXPECT_EQ(audio_player_set_dest_channel_count(e, handle, static_cast<s32>(c.channels)), 0);
        EXPECT_EQ(audio_player_record(e, handle, guest), 0);
    });
    // Eleven seconds with no loop step between: the eleventh is dropped.
    for (int second = 0; second < 11; ++second) {
        w.audio.push_input(c.rate);
    }
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_get_position(e, handle, w.view(out_at)); }), 0);
    EXPECT_EQ(w.word64(out_at), 10000000u);
    // Written out, the hold takes more again.
    w.audio.push_input(c.rate);
    ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_stop(e, handle); }), 0);
    const s64 span = packet_span(probe_packets(w.tree.path(std::string("e/") + c.name)));
    // Ten seconds held and the last push make eleven. Only the position query lies between them,
    // so it must have written the hold out; otherwise the last second would have been dropped too.
    EXPECT_LT(std::abs(span - static_cast<s64>(11 * c.rate + c.priming)), static_cast<s64>(c.frame)) << span;
}

// Lowers the file size limit, as a full disk would, until destroyed; writes
// past it fail instead of raising SIGXFSZ.
struct full_disk {
    rlimit old_limit{};
    // Member initialisers run before the constructor's body, so the signal is already ignored when
    // the limit drops. In the other order a write in between could end the process.
    void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    full_disk() {
        EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        // Only the soft limit is lowered. The hard one stays as it was, so the destructor may
        // raise the soft limit again without special rights. The limit holds for the whole
        // process, which is why the object lives in a narrow scope.
        small.rlim_cur = 64;
        EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    ~full_disk() {
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // Restored after the limit, so no write can exceed the small limit while the old handler
        // is back in place.
        std::signal(SIGXFSZ, old_handler);
    }
};

TEST(audio_player_rows, a_full_disk_after_the_record_starts_fails_the_stop_and_keeps_the_old_clip) {
    if (!have_recording_tools()) {
        GTEST_SKIP() << "ffmpeg, ffprobe or sox is not installed";
    }
    struct failing {
        const char *name;
        u32 rate;
        // A WAV clip is appended in place: only the answer is checked.
        bool kept;
    };
    for (const failing &c : {failing{"rec.amr", 8000, true}, failing{"rec.m4a", 48000, true},
                             failing{"rec.wav", 8000, false}}) {
        SCOPED_TRACE(c.name);
        player_world w;
        const std::string clip = w.tree.path(std::string("e/") + c.name);
        const std::u16string guest = u"E:\\" + u16(c.name);
        // Three seconds cover the whole case: half a second for the old clip, one second into the
        // full disk and half a second afterwards.
        ASSERT_NO_FATAL_FAILURE(input_sine(w, c.rate, 1, 3.0, 440));
        const u32 handle = w.make();
        ASSERT_EQ(record_through_rows(w, handle, guest, c.rate, c.rate / 2), 0);
        const std::vector<u8> before = file_bytes(clip);
        ASSERT_FALSE(before.empty());

        // The writer has begun (old packets copied out) when the disk fills.
        ASSERT_EQ(w.call([&](const player_env &e) { return audio_player_record(e, handle, guest); }), 0);
        // Declared outside the block so that the answer can be checked once the limit is lifted.
        // The files are read back only then as well.
        s32 stopped = 0;
        {
            full_disk full;
            // Ten steps of a tenth of a second, each flushed, so the writes fail before the stop.
            // The stop has to report an error that happened earlier, with no captured audio left
            // to write.
            for (int step = 0; step < 10; ++step) {
                w.audio.push_input(c.rate / 10);
                w.disp->flush_pending_teardown();
            }
            // Everything captured was written out at a loop step, and failed there.
            stopped = w.call([&](const player_env &e) { return audio_player_stop(e, handle); });
        }
        EXPECT_LT(stopped, 0) << "a recording that lost its audio reports a failure";
        if (!c.kept) {
            continue;
        }
        // Compared inside EXPECT_TRUE so that a failure does not print two whole clips.
        EXPECT_TRUE(file_bytes(clip) == before) << "the old clip as it was";
        EXPECT_EQ(leftovers_beside(w.tree.path("e"), c.name), 0u) << "no temporary file beside it";

        // With room again, the next recording appends to the old clip.
        const std::vector<probed_packet> old = probe_packets(clip);
        // Uses the same handle, so this also shows that the failed recording left the player able
        // to start another.
        ASSERT_EQ(record_through_rows(w, handle, guest, c.rate, c.rate / 2), 0);
        const std::vector<probed_packet> now = probe_packets(clip);
        ASSERT_GT(now.size(), old.size());
        EXPECT_TRUE(std::equal(old.begin(), old.end(), now.begin()));
    }
}

} // namespace
} // namespace tavrin::dispatch::test
