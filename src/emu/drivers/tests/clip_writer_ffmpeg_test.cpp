/*
 * Runs clip writers for AMR and AAC files through recording, appending, failing and refusing, then
 * reads the results back with libavformat and ffprobe. A writer is made for a path and looks at
 * what is already there; the format is chosen next, and begin, write and end follow in that order.
 * The tests expect old packets to come first and unchanged in an extended clip, and a failed
 * recording to leave the earlier bytes and no extra file. The fixture gives each of its tests a
 * directory of its own.
 */
#include <audio/backend/ffmpeg/clip_writer_ffmpeg.h>
#include <audio/backend/ffmpeg/ffmpeg_compat.h>
#include <drivers/audio/clip_writer.h>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin;

struct packet_info {
    std::vector<u8> data;
    s64 pts;
    s64 duration;
};

// The clip's audio packets as libavformat reads them, times in samples.
std::vector<packet_info> read_packets(const std::string &path, int *rate = nullptr) {
    std::vector<packet_info> out;
    AVFormatContext *in = nullptr;
    // A file that cannot be opened gives an empty list, so callers check for that before they
    // compare packets.
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) {
        return out;
    }
    if (avformat_find_stream_info(in, nullptr) >= 0 && in->nb_streams > 0) {
        const AVStream *s = in->streams[0];
        // Rescaling from the stream's time base to 1 / sample rate lets packet times be compared
        // with frame counts; 20 ms at 8000 Hz become 160.
        const AVRational samples{1, s->codecpar->sample_rate};
        if (rate) {
            *rate = s->codecpar->sample_rate;
        }
        AVPacket *p = av_packet_alloc();
        while (av_read_frame(in, p) >= 0) {
            out.push_back({std::vector<u8>(p->data, p->data + p->size), av_rescale_q(p->pts, s->time_base, samples),
                           av_rescale_q(p->duration, s->time_base, samples)});
            // av_read_frame hands over a new reference each time, so it is released before the
            // packet is used again.
            av_packet_unref(p);
        }
        av_packet_free(&p);
    }
    avformat_close_input(&in);
    return out;
}

// Collects only the standard output. If the command cannot be started the result is empty, and its
// exit status is not looked at.
std::string run(const std::string &command) {
    std::string out;
    if (FILE *f = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, f)) {
            out += buf;
        }
        ::pclose(f);
    }
    return out;
}

bool have_ffprobe() { return std::system("ffprobe -version > /dev/null 2>&1") == 0; }

std::vector<s16> sine(u32 rate, u32 channels, u64 frames, double hz) {
    std::vector<s16> s(frames * channels);
    for (u64 i = 0; i < frames; i++) {
        for (u32 c = 0; c < channels; c++) {
            // Each channel gets its own multiple of hz, so the channels differ. The peak of 12000
            // stays well inside 16 bits.
            s[i * channels + c] = static_cast<s16>(12000 * std::sin(2 * M_PI * hz * (c + 1) * i / rate));
        }
    }
    return s;
}

class ClipWriterFfmpeg : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tavrin_clipff_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left, since an old clip
        // would change what a new writer finds.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    host_path at(const std::string &name) const { return host_path((dir / name).string()); }
    std::size_t files_in_dir() const {
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
    }
    // Files the writer left beside the clip.
    std::size_t leftovers(const std::string &clip) const {
        std::size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            // Counts names that begin with the clip's name and go on after it. The clip itself has
            // the same length and is left out.
            n += name.size() > clip.size() && name.starts_with(clip) ? 1 : 0;
        }
        return n;
    }

    static std::vector<u8> bytes_of(const host_path &p) {
        std::ifstream in(p.string(), std::ios::binary);
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void put(const host_path &p, const std::vector<u8> &b) {
        std::ofstream(p.string(), std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
    }

    // Records `frames` of a sine in blocks of 100 frames through a writer
    // made by extension.
    static bool record(const host_path &path, u32 rate, u32 channels, u64 frames, double hz) {
        auto w = drivers::new_clip_writer(path);
        // Rate and channels have to be accepted before begin; any refusal ends the recording with
        // false.
        if (!w || !w->set_sample_rate(rate) || !w->set_channel_count(channels) || !w->begin()) {
            return false;
        }
        const std::vector<s16> s = sine(rate, channels, frames, hz);
        for (u64 at = 0; at < frames; at += 100) {
            // The last block may be shorter: 5512 frames are 55 blocks of 100 and one of 12.
            if (!w->write(s.data() + at * channels, std::min<u64>(100, frames - at))) {
                return false;
            }
        }
        return w->end();
    }
};

// frame_size is the number of samples in one encoder frame. It and padding set how much longer
// than the input a clip may come out.
struct kind {
    const char *name;
    const char *codec;
    u32 four_cc;
    u32 rate;
    u32 channels;
    u32 frame_size;
    u32 padding;
};

const kind kinds[] = {
    {"rec.amr", "amr_nb", 0x524D4120, 8000, 1, 160, 0},
    {"rec.m4a", "aac", 0x43414120, 22050, 2, 1024, 1024},
};

TEST_F(ClipWriterFfmpeg, AppendsOldPacketsFirstAndLengthsAddUp) {
    if (!have_ffprobe()) {
        GTEST_SKIP() << "ffprobe is not installed";
    }
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const host_path path = at(k.name);
        // One second first, then half a second appended.
        const u64 first = k.rate, second = k.rate / 2;

        auto fresh = drivers::new_clip_writer(path);
        ASSERT_NE(fresh, nullptr);
        EXPECT_EQ(fresh->codec_four_cc(), k.four_cc);
        EXPECT_FALSE(fresh->has_existing_content());
        // This writer looked at the path while there was no clip, so it is dropped before another
        // one records there.
        fresh.reset();
        ASSERT_TRUE(record(path, k.rate, k.channels, first, 440));

        const std::string probe = run("ffprobe -v error -select_streams a:0 -show_entries "
                                      "stream=codec_name,sample_rate,channels -of default=nw=1 '" +
                                      path.string() + "'");
        EXPECT_NE(probe.find("codec_name=" + std::string(k.codec)), std::string::npos) << probe;
        EXPECT_NE(probe.find("sample_rate=" + std::to_string(k.rate)), std::string::npos) << probe;
        EXPECT_NE(probe.find("channels=" + std::to_string(k.channels)), std::string::npos) << probe;

        const std::vector<packet_info> old = read_packets(path.string());
        ASSERT_FALSE(old.empty());

        auto w = drivers::new_clip_writer(path);
        ASSERT_NE(w, nullptr);
        ASSERT_TRUE(w->has_existing_content());
        const u64 old_length = w->existing_length();
        EXPECT_GE(old_length, first);
        // Whole encoder frames round the length up: AMR may give 8000 to 8160 samples, AAC 22050
        // to 24098.
        EXPECT_LE(old_length, first + k.frame_size + k.padding);
        // The clip fixes rate and channels; every bit rate stays selectable.
        EXPECT_EQ(w->supported_sample_rates(), std::vector<u32>{k.rate});
        EXPECT_EQ(w->supported_channel_counts(), std::vector<u32>{k.channels});
        // Picks a rate that differs from the clip's own in both cases: 16000 for AMR, 8000 for
        // AAC.
        EXPECT_FALSE(w->set_sample_rate(k.rate == 8000 ? 16000 : 8000));
        EXPECT_GT(w->supported_bit_rates().size(), 1u);
        // Another bit rate is harmless to the old part, whose packets are compared byte for byte
        // below.
        EXPECT_TRUE(w->set_bit_rate(w->supported_bit_rates().front()));

        const std::vector<s16> more = sine(k.rate, k.channels, second, 880);
        ASSERT_TRUE(w->begin());
        // A recording under way refuses a second begin, and once ended it refuses a second end.
        EXPECT_FALSE(w->begin());
        ASSERT_TRUE(w->write(more.data(), second));
        ASSERT_TRUE(w->end());
        EXPECT_FALSE(w->end());
        // The writer brings its length up to date at end, so no new writer is needed to learn it.
        const u64 new_length = w->existing_length();
        EXPECT_GE(new_length, old_length + second);
        EXPECT_LE(new_length, old_length + second + k.frame_size + k.padding);

        const std::vector<packet_info> now = read_packets(path.string());
        ASSERT_GT(now.size(), old.size());
        for (std::size_t i = 0; i < old.size(); i++) {
            // Equal bytes and times mean the old packets were carried over and not decoded and
            // encoded again.
            ASSERT_EQ(now[i].data, old[i].data) << "packet " << i;
            ASSERT_EQ(now[i].pts, old[i].pts) << "packet " << i;
        }
        // Packet times run on without a gap or an overlap.
        for (std::size_t i = 1; i < now.size(); i++) {
            ASSERT_EQ(now[i].pts, now[i - 1].pts + now[i - 1].duration) << "packet " << i;
        }
        // The end of the last packet must agree with the length the writer reports.
        EXPECT_EQ(static_cast<u64>(now.back().pts + now.back().duration), new_length);
        // A single line of output shows that the clip still has just one stream.
        EXPECT_EQ(run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + path.string() + "'"),
                  std::string(k.codec) + "\n");
        EXPECT_EQ(leftovers(k.name), 0u);
    }
}

TEST_F(ClipWriterFfmpeg, AFailureAfterBeginLeavesTheOldClipAsItWas) {
    // Writing past the file size limit raises this signal, which ends the process by default.
    // Ignored, it lets the write fail with an error the writer can report.
    std::signal(SIGXFSZ, SIG_IGN);
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const host_path path = at(k.name);
        ASSERT_TRUE(record(path, k.rate, k.channels, k.rate / 4, 440));
        const std::vector<u8> before = bytes_of(path);

        // The disk fills up while the clip is being written.
        auto w = drivers::new_clip_writer(path);
        ASSERT_NE(w, nullptr);
        const u64 length = w->existing_length();
        ASSERT_TRUE(w->begin());
        rlimit old_limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        rlimit small = old_limit;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
        // afterwards.
        small.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::vector<s16> s = sine(k.rate, k.channels, k.rate * 2, 660);
        bool all_written = true;
        for (u64 at = 0; at < k.rate * 2; at += 1000) {
            // write stands before && so that it is called for every block, also after one has
            // failed.
            all_written = w->write(s.data() + at * k.channels, 1000) && all_written;
        }
        const bool ended = w->end();
        ::setrlimit(RLIMIT_FSIZE, &old_limit);
        // Data may sit in buffers until the clip is closed, so the failure may show in a write or
        // only in end. What counts is that not both report success.
        EXPECT_FALSE(all_written && ended);
        EXPECT_EQ(bytes_of(path), before);
        EXPECT_EQ(w->existing_length(), length);
        EXPECT_EQ(leftovers(k.name), 0u);

        // The clip changed after the writer read it: nothing is appended.
        auto stale = drivers::new_clip_writer(path);
        ASSERT_NE(stale, nullptr);
        ASSERT_TRUE(record(path, k.rate, k.channels, 500, 220));
        const std::vector<u8> changed = bytes_of(path);
        // The clip was replaced after stale had read it. Going on would build on packets and a
        // length that are no longer true.
        EXPECT_FALSE(stale->begin());
        EXPECT_EQ(bytes_of(path), changed);

        // A writer dropped in the middle of a failed recording of a new clip
        // leaves no file at all.
        const host_path fresh = at(std::string("new_") + k.name);
        {
            auto n = drivers::new_clip_writer(fresh);
            ASSERT_NE(n, nullptr);
            ASSERT_TRUE(n->set_sample_rate(k.rate) && n->set_channel_count(k.channels) && n->begin());
            // Set only after begin has succeeded, so that the failure falls into the recording
            // itself.
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
            for (u64 at = 0; at < k.rate * 2; at += 1000) {
                n->write(s.data() + at * k.channels, 1000);
            }
            // Destroyed without end and with the limit still in force: cleaning up must not depend
            // on being able to write.
            n.reset();
            ::setrlimit(RLIMIT_FSIZE, &old_limit);
        }
        EXPECT_FALSE(std::filesystem::exists(fresh.string()));
        EXPECT_EQ(leftovers(std::string("new_") + k.name), 0u);
    }
}

TEST_F(ClipWriterFfmpeg, ShortRecordingsAndCallsOutOfOrder) {
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.name);
        const host_path path = at(k.name);
        auto w = drivers::new_clip_writer(path);
        ASSERT_NE(w, nullptr);
        const std::vector<s16> s = sine(k.rate, k.channels, 100, 440);
        // Without begin both write and end are refused, and neither creates the file.
        EXPECT_FALSE(w->write(s.data(), 100));
        EXPECT_FALSE(w->end());
        EXPECT_FALSE(std::filesystem::exists(path.string()));
        ASSERT_TRUE(w->set_sample_rate(k.rate) && w->set_channel_count(k.channels));
        // Fewer frames than one encoder frame still make a clip.
        ASSERT_TRUE(w->begin());
        ASSERT_TRUE(w->write(s.data(), 100));
        ASSERT_TRUE(w->end());
        EXPECT_TRUE(w->has_existing_content());
        // The AAC muxer trims a short last frame a little (ffmpeg's own tool
        // does the same), so only AMR rounds up to whole frames.
        EXPECT_GE(w->existing_length(), k.frame_size == 160 ? 160u : 64u);
        EXPECT_FALSE(read_packets(path.string()).empty());
    }
}

// Builds an AMR file by hand: the magic line, then for each frame its head byte and filler up to
// the given size. {0x3C, 32} becomes 0x3C and 31 bytes of 0x55.
std::vector<u8> amr_file(const std::vector<std::pair<u8, int>> &frames) {
    std::vector<u8> b = {'#', '!', 'A', 'M', 'R', '\n'};
    for (const auto &[head, size] : frames) {
        b.push_back(head);
        b.insert(b.end(), static_cast<std::size_t>(size - 1), 0x55);
    }
    return b;
}

TEST_F(ClipWriterFfmpeg, ExistingClipsItAdoptsOrRefuses) {
    // Frame types 0, 4 and 7 are speech at 4,750, 7,400 and 12,200 bit/s;
    // type 8 (comfort noise) says nothing about the rate.
    const struct {
        std::vector<std::pair<u8, int>> frames;
        u32 bit_rate;
    } amr[] = {
        {{{0x3C, 32}, {0x3C, 32}}, 12200},
        {{{0x24, 20}, {0x24, 20}, {0x24, 20}}, 7400},
        {{{0x04, 13}, {0x04, 13}, {0x44, 6}}, 4750},
    };
    for (const auto &c : amr) {
        const host_path path = at("made.amr");
        put(path, amr_file(c.frames));
        auto w = drivers::new_clip_writer(path);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->has_existing_content());
        EXPECT_EQ(w->format().bit_rate, c.bit_rate);
        // Every frame stands for 160 samples, comfort noise included, so three frames give 480.
        EXPECT_EQ(w->existing_length(), 160u * c.frames.size());
    }

    // A fresh name or an empty file takes any listed format.
    put(at("empty.m4a"), {});
    auto empty = drivers::new_clip_writer(at("empty.m4a"));
    ASSERT_NE(empty, nullptr);
    EXPECT_FALSE(empty->has_existing_content());
    EXPECT_EQ(empty->supported_sample_rates().size(), 9u);
    EXPECT_TRUE(empty->set_sample_rate(44100) && empty->set_channel_count(2));
    // A refused value comes back as false here as well, even with no clip to fix the format.
    EXPECT_FALSE(empty->set_channel_count(3));

    // Files that are not clips of the writer's kind are refused and kept.
    ASSERT_TRUE(record(at("speech.amr"), 8000, 1, 800, 300));
    // The second case is a proper AMR recording under an .m4a name: the content has to match the
    // kind that the extension asks for.
    const struct {
        const char *name;
        std::vector<u8> bytes;
    } refused[] = {
        {"text.amr", std::vector<u8>(300, 'x')},
        {"amr_as.m4a", bytes_of(at("speech.amr"))},
        {"riff.amr", {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '}},
    };
    for (const auto &r : refused) {
        put(at(r.name), r.bytes);
        EXPECT_EQ(drivers::new_clip_writer(at(r.name)), nullptr) << r.name;
        // Refusing must not touch the file, which may be something the user still needs.
        EXPECT_EQ(bytes_of(at(r.name)), r.bytes) << r.name;
    }
}

TEST(FfmpegCompat, SupportedConfigListsWhatTheEncoderDeclares) {
    const AVCodec *aac = avcodec_find_encoder_by_name("aac");
    const AVCodec *amr = avcodec_find_encoder_by_name("libopencore_amrnb");
    const AVCodec *pcm = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
    // The lookups depend on how ffmpeg was built; without the AMR encoder the test stops here.
    ASSERT_TRUE(aac && amr && pcm);
    const void *values = nullptr;
    int count = -1;

    ASSERT_EQ(drivers::codec_supported_config(aac, drivers::codec_config::sample_format, &values, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(static_cast<const AVSampleFormat *>(values)[0], AV_SAMPLE_FMT_FLTP);
    ASSERT_EQ(drivers::codec_supported_config(amr, drivers::codec_config::sample_format, &values, &count), 0);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(static_cast<const AVSampleFormat *>(values)[0], AV_SAMPLE_FMT_S16);
    ASSERT_EQ(drivers::codec_supported_config(aac, drivers::codec_config::sample_rate, &values, &count), 0);
    // The list is taken by its count, not by looking for an end marker.
    const std::vector<int> rates(static_cast<const int *>(values), static_cast<const int *>(values) + count);
    EXPECT_NE(std::find(rates.begin(), rates.end(), 22050), rates.end());
    EXPECT_NE(std::find(rates.begin(), rates.end(), 48000), rates.end());
    EXPECT_EQ(std::find(rates.begin(), rates.end(), 22000), rates.end());
    const AVCodec *ac3 = avcodec_find_encoder(AV_CODEC_ID_AC3);
    ASSERT_NE(ac3, nullptr);
    ASSERT_EQ(drivers::codec_supported_config(ac3, drivers::codec_config::channel_layout, &values, &count), 0);
    ASSERT_GE(count, 2);
    const auto *layouts = static_cast<const AVChannelLayout *>(values);
    EXPECT_TRUE(std::any_of(layouts, layouts + count, [](const AVChannelLayout &l) { return l.nb_channels == 2; }));
    // Nothing listed: anything goes.
    ASSERT_EQ(drivers::codec_supported_config(pcm, drivers::codec_config::sample_rate, &values, &count), 0);
    // values still pointed at the AC-3 layouts before this call, so null here shows that the call
    // itself wrote it.
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0);
    // A null codec is reported as a negative error code, unlike the empty list above, which counts
    // as success.
    EXPECT_LT(drivers::codec_supported_config(nullptr, drivers::codec_config::sample_rate, &values, &count), 0);
}

} // namespace
