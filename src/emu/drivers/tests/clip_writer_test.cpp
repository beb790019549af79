#include <drivers/audio/clip_writer.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace tavrin;

class ClipWriter : public ::testing::Test {
protected:
    std::filesystem::path dir;

    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("tavrin_clip_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    host_path at(const std::string &name) const { return host_path((dir / name).string()); }

    static std::vector<u8> bytes_of(const host_path &p) {
        std::ifstream in(p.string(), std::ios::binary);
        return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    static void put(const host_path &p, const std::vector<u8> &b) {
        std::ofstream(p.string(), std::ios::binary).write(reinterpret_cast<const char *>(b.data()),
                                                          static_cast<std::streamsize>(b.size()));
    }
};

u32 le32(const std::vector<u8> &b, std::size_t at) {
    u32 v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}

TEST_F(ClipWriter, AppendsToItsOwnClip) {
    const host_path path = at("rec.wav");
    auto w = drivers::new_clip_writer(path);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->codec_four_cc(), 0x36315020u);
    std::vector<s16> ramp(800);
    for (std::size_t i = 0; i < ramp.size(); i++) {
        ramp[i] = static_cast<s16>(i * 40 - 16000);
    }
    ASSERT_TRUE(w->begin());
    EXPECT_FALSE(w->begin());
    ASSERT_TRUE(w->write(ramp.data(), 800));
    ASSERT_TRUE(w->end());
    EXPECT_FALSE(w->end());
    auto b = bytes_of(path);
    EXPECT_EQ(b.size(), 1644u);
    EXPECT_EQ(le32(b, 40), 1600u);
    EXPECT_EQ(le32(b, 4), 1636u);

    ASSERT_TRUE(w->begin());
    ASSERT_TRUE(w->write(ramp.data(), 200));
    ASSERT_TRUE(w->end());
    b = bytes_of(path);
    EXPECT_EQ(b.size(), 2044u);
    EXPECT_EQ(le32(b, 40), 2000u);
    // Old samples first, then the new ones.
    EXPECT_EQ(0, std::memcmp(b.data() + 44, ramp.data(), 1600));
    EXPECT_EQ(0, std::memcmp(b.data() + 44 + 1600, ramp.data(), 400));
    if (std::system("command -v sox >/dev/null 2>&1") == 0) {
        FILE *p = ::popen(("sox --i -s " + path.string()).c_str(), "r");
        char line[64] = {};
        ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
        ::pclose(p);
        EXPECT_EQ(std::atoi(line), 1000);
    }

    // A new writer adopts the clip and keeps its format.
    auto again = drivers::new_clip_writer(path);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->has_existing_content());
    EXPECT_EQ(again->existing_length(), 1000u);

    // A file changed behind the writer's back is not appended to.
    b.push_back(0);
    put(path, b);
    EXPECT_FALSE(again->begin());
}

TEST_F(ClipWriter, FormatChoices) {
    auto w = drivers::new_clip_writer(at("new.wav"));
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->set_sample_rate(11025));
    EXPECT_EQ(w->format().bit_rate, 176400u);
    EXPECT_FALSE(w->set_sample_rate(11000));
    EXPECT_TRUE(w->set_channel_count(2));
    EXPECT_FALSE(w->set_channel_count(3));
    EXPECT_EQ(w->format().bit_rate, 352800u);

    // A 16 kHz stereo clip fixes both.
    auto maker = drivers::new_clip_writer(at("st.wav"));
    ASSERT_TRUE(maker->set_sample_rate(16000) && maker->set_channel_count(2));
    const std::vector<s16> two(4, 100);
    ASSERT_TRUE(maker->begin() && maker->write(two.data(), 2) && maker->end());
    auto adopted = drivers::new_clip_writer(at("st.wav"));
    ASSERT_NE(adopted, nullptr);
    EXPECT_FALSE(adopted->set_sample_rate(8000));
    EXPECT_TRUE(adopted->set_sample_rate(16000));
    EXPECT_EQ(adopted->supported_channel_counts(), std::vector<u32>{2});
}

TEST_F(ClipWriter, KindsByExtensionAndFilesItRefuses) {
    const struct {
        const char *name;
        bool writer;
    } kinds[] = {{"a.WAV", true}, {"a.raw", true}, {"noext", true}, {"dir.x/noext", true},
                 {"a.AMR", true}, {"a.m4a", true}, {"a.Mp4", true}};
    std::filesystem::create_directories(dir / "dir.x");
    for (const auto &k : kinds) {
        auto w = drivers::new_clip_writer(at(k.name));
        ASSERT_EQ(w != nullptr, k.writer) << k.name;
        const std::string name = k.name;
        const u32 four_cc = name.ends_with(".AMR")                           ? 0x524D4120
                            : name.ends_with("4a") || name.ends_with("p4") ? 0x43414120
                                                                           : 0x36315020;
        EXPECT_EQ(w->codec_four_cc(), four_cc) << k.name;
    }

    // A short file, and one with a chunk before its data: not ours, untouched.
    put(at("short.wav"), std::vector<u8>(20, 1));
    EXPECT_EQ(drivers::new_clip_writer(at("short.wav")), nullptr);
    auto w = drivers::new_clip_writer(at("ok.wav"));
    const std::vector<s16> s(10, 5);
    ASSERT_TRUE(w->begin() && w->write(s.data(), 10) && w->end());
    std::vector<u8> b = bytes_of(at("ok.wav"));
    std::vector<u8> extra(b.begin(), b.begin() + 36);
    const u8 list[] = {'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O'};
    extra.insert(extra.end(), list, list + sizeof list);
    extra.insert(extra.end(), b.begin() + 36, b.end());
    put(at("extra.wav"), extra);
    EXPECT_EQ(drivers::new_clip_writer(at("extra.wav")), nullptr);
    EXPECT_EQ(bytes_of(at("extra.wav")), extra);
}

} // namespace
