/*
 * Checks the position, size and validity rules of the memory, window and file streams, which share
 * one interface for seeking, reading and writing. Sources are mostly filled with bytes equal to
 * their own offset, so a value read back tells where it came from. The memory tests compare whole
 * buffers, guard bytes included, while the file tests work in a temporary folder made for each
 * test and read results back with std::ifstream. One small class implements reading and writing in
 * a single object and shows both sides sharing a position.
 */
#include <common/buffer.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::common;

namespace {

// Values wrap after 255, so a byte equals its offset only up to a length of 256; the tests here
// stay at 250 or below.
std::vector<std::uint8_t> counting_bytes(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// What left() answers for an open file writer. It is a fixed figure that does not shrink as bytes
// are written, unlike that of a buffer writer.
constexpr u64 file_writer_left = 0xFFFFFFFFULL;

} // namespace

// Memory streams.

TEST(ro_buf_stream, reads_seeks_and_stops_at_the_end) {
    const auto data = counting_bytes(10);
    ro_buf_stream s(data.data(), data.size());
    std::array<std::uint8_t, 4> out{};

    EXPECT_TRUE(s.valid());
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(s.read(out.data(), 4), 4u);
    EXPECT_EQ(s.tell(), 4u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
    EXPECT_EQ(s.left(), 6u);

    s.seek(2, seek_where::cur);
    EXPECT_EQ(s.tell(), 6u);

    // The fill value shows how much of the buffer the short read touches: from position 10 - 2 = 8
    // two bytes arrive, and the other two stay 0xEE.
    out.fill(0xEE);
    s.seek(-2, seek_where::end);
    EXPECT_EQ(s.read(out.data(), 4), 2u);
    EXPECT_EQ(out, (std::array<std::uint8_t, 4>{8, 9, 0xEE, 0xEE}));
    EXPECT_EQ(s.tell(), 10u);
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.left(), 0u);
}

TEST(ro_buf_stream, positions_outside_the_buffer_transfer_nothing) {
    const auto data = counting_bytes(10);
    ro_buf_stream s(data.data(), data.size());
    std::uint8_t out[4] = {};

    struct case_t {
        s64 offset;
        seek_where where;
    };
    // With a size of 10 these land at 20, 10, 11, -1 and -1. Position 10 is the end itself: no
    // read has gone past it, yet the stream is already invalid.
    for (const case_t c : {case_t{20, seek_where::beg}, case_t{10, seek_where::beg}, case_t{1, seek_where::end},
             case_t{-1, seek_where::beg}, case_t{-11, seek_where::end}}) {
        SCOPED_TRACE(c.offset);
        s.seek(c.offset, c.where);
        EXPECT_EQ(s.left(), 0u);
        EXPECT_FALSE(s.valid());
        EXPECT_EQ(s.read(out, 4), 0u);
    }

    // No bounds check on the seek itself: the position stays as set.
    s.seek(20, seek_where::beg);
    EXPECT_EQ(s.tell(), 20u);
    // 20 - 15 = 5 works because the position past the end was kept. Had it been clamped to 10,
    // this relative seek would land before the start.
    s.seek(-15, seek_where::cur);
    EXPECT_EQ(s.tell(), 5u);
    EXPECT_EQ(s.read(out, 4), 4u);
    EXPECT_EQ(out[0], 5);
}

TEST(wo_buf_stream, writes_within_the_buffer_only) {
    // Guard bytes around the window the stream is given.
    std::array<std::uint8_t, 12> memory{};
    // The stream gets ten of the twelve bytes, starting one in, so the first and the last must
    // keep 0xAA.
    memory.fill(0xAA);
    wo_buf_stream s(memory.data() + 1, 10);
    const auto data = counting_bytes(16);

    EXPECT_EQ(s.write(data.data(), 4), 4u);
    EXPECT_EQ(s.tell(), 4u);
    EXPECT_EQ(s.left(), 6u);
    // Six bytes are left, so the write is shortened to six and says so in its count instead of
    // failing as a whole.
    EXPECT_EQ(s.write(data.data(), 16), 6u);
    EXPECT_EQ(s.tell(), 10u);
    EXPECT_EQ(s.write(data.data(), 1), 0u);
    EXPECT_FALSE(s.valid());

    const std::array<std::uint8_t, 12> expected{0xAA, 0, 1, 2, 3, 0, 1, 2, 3, 4, 5, 0xAA};
    EXPECT_EQ(memory, expected);

    // Positions before the start and past the end both refuse the write, and comparing the memory
    // again shows that nothing was touched.
    s.seek(-1, seek_where::beg);
    EXPECT_EQ(s.write(data.data(), 4), 0u);
    s.seek(100, seek_where::beg);
    EXPECT_EQ(s.write(data.data(), 4), 0u);
    EXPECT_EQ(memory, expected);
}

// Without a buffer the stream still keeps to its size: 30 bytes are counted, then 70 of the next
// 80, up to 100. Output can thus be measured with the same code that writes it.
TEST(wo_buf_stream, null_buffer_only_counts) {
    wo_buf_stream s(nullptr, 100);
    const auto data = counting_bytes(80);

    EXPECT_EQ(s.write(data.data(), 30), 30u);
    EXPECT_EQ(s.tell(), 30u);
    EXPECT_EQ(s.write(data.data(), 80), 70u);
    EXPECT_EQ(s.tell(), 100u);
    EXPECT_EQ(s.left(), 0u);
}

TEST(wo_stream, write_text_writes_the_bytes_and_answers_valid) {
    std::array<char, 8> memory{};
    wo_buf_stream s(reinterpret_cast<std::uint8_t *>(memory.data()), memory.size());

    // An empty text moves nothing and still answers true while there is room.
    EXPECT_TRUE(s.write_text(""));
    EXPECT_EQ(s.tell(), 0u);

    EXPECT_TRUE(s.write_text("abc"));
    EXPECT_EQ(s.tell(), 3u);
    EXPECT_EQ(std::string(memory.data(), 3), "abc");

    // Cut at the end; the stream is then no longer valid.
    EXPECT_FALSE(s.write_text("defghijk"));
    // Three bytes were in place and five more fit, so the second text is cut after its h.
    EXPECT_EQ(std::string(memory.data(), 8), "abcdefgh");
}

TEST(wo_growable_buf_stream, grows_overwrites_and_measures) {
    wo_growable_buf_stream s;
    EXPECT_EQ(s.size(), 0u);
    // A growing stream has no limit to report, so it answers the largest u64.
    EXPECT_EQ(s.left(), ~u64{0});

    EXPECT_EQ(s.write("hello world", 11), 11u);
    EXPECT_EQ(s.tell(), 11u);
    EXPECT_TRUE(s.write_text("!"));
    EXPECT_EQ(s.content(), "hello world!");

    // Writing in the middle replaces bytes and keeps what follows: W goes over the w at 6 and ?
    // over the final !. The position is then 12, and 12 - 7 = 5.
    s.seek(6, seek_where::beg);
    EXPECT_EQ(s.write("W", 1), 1u);
    s.seek(-1, seek_where::end);
    EXPECT_EQ(s.write("?", 1), 1u);
    s.seek(-7, seek_where::cur);
    EXPECT_EQ(s.tell(), 5u);

    // Measuring leaves the put position alone.
    EXPECT_EQ(s.size(), 12u);
    EXPECT_EQ(s.tell(), 5u);
    EXPECT_EQ(s.content(), "hello World?");
    EXPECT_TRUE(s.valid());

    // Binary data survives, NULs included.
    const char binary[3] = {'\0', '\x01', '\xFF'};
    s.seek(0, seek_where::end);
    EXPECT_EQ(s.write(binary, 3), 3u);
    // The length has to be given to std::string, because the first binary byte is a NUL and would
    // end a C string at once.
    EXPECT_EQ(s.content(), std::string("hello World?") + std::string(binary, 3));
}

// The memory reader keeps a position past its end; this writer treats such a seek as a failure.
// From then on tell() and size() answer all ones and writes are refused, but the text written
// before can still be fetched.
TEST(wo_growable_buf_stream, failed_seek_enters_the_fail_state) {
    wo_growable_buf_stream s;
    s.write("abc", 3);
    s.seek(10, seek_where::end);

    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.tell(), ~u64{0});
    EXPECT_EQ(s.size(), ~u64{0});
    EXPECT_EQ(s.write("x", 1), 0u);
    EXPECT_EQ(s.content(), "abc");
}

// The window and its base share one position: the window's is the base's minus 200, so moving one
// moves the other.
TEST(ro_window_ref_stream, maps_onto_its_window_of_the_base) {
    const auto data = counting_bytes(250);
    ro_buf_stream base(data.data(), data.size());
    base.seek(200, seek_where::beg);

    {
        ro_window_ref_stream window(&base, 200, 50);
        window.seek(0, seek_where::beg);
        EXPECT_EQ(base.tell(), 200u);
        EXPECT_EQ(window.tell(), 0u);
        EXPECT_EQ(window.size(), 50u);
        EXPECT_EQ(window.left(), 50u);
        EXPECT_TRUE(window.valid());

        window.seek(10, seek_where::cur);
        EXPECT_EQ(base.tell(), 210u);
        // 50 - 5 = 45 in the window is 245 in the base, which is also the value of the byte read
        // next.
        window.seek(-5, seek_where::end);
        EXPECT_EQ(window.tell(), 45u);
        EXPECT_EQ(window.left(), 5u);

        std::uint8_t byte = 0;
        EXPECT_EQ(window.read(&byte, 1), 1u);
        EXPECT_EQ(byte, 245);

        std::vector<std::uint8_t> out(60);
        window.seek(0, seek_where::beg);
        // Window and base both end at 250 here, so this count of 50 does not show that the window
        // limits reads.
        EXPECT_EQ(window.read(out.data(), 60), 50u);
        EXPECT_EQ(out[0], 200);
        EXPECT_EQ(out[49], 249);
        EXPECT_FALSE(window.valid());
        EXPECT_EQ(window.left(), 0u);
    }

    // The base is left where the window put it.
    EXPECT_EQ(base.tell(), 250u);
}

// The window covers base offsets 10 to 29. Position 15 is offset 25, and reading ten bytes goes on
// to offset 34, five past the window. A caller that must stay inside has to limit the size itself,
// for example by left().
TEST(ro_window_ref_stream, reads_are_not_cut_at_the_window_end) {
    const auto data = counting_bytes(100);
    ro_buf_stream base(data.data(), data.size());
    base.seek(10, seek_where::beg);
    ro_window_ref_stream window(&base, 10, 20);

    window.seek(15, seek_where::beg);
    std::uint8_t out[10] = {};
    EXPECT_EQ(window.read(out, 10), 10u);
    EXPECT_EQ(out[9], 34);
    EXPECT_FALSE(window.valid());
    // Past the window's end there is nothing left, not a wrapped count.
    EXPECT_EQ(window.left(), 0u);
}

// A reader-writer needs each basic operation once for both of its bases.
namespace {
// Keeps its bytes in a std::string with one position for both directions, so a write moves the
// place of the next read. Each override here answers calls made through the reader base as well as
// through the writer base.
class memory_rw_stream : public rw_stream {
    std::string bytes_;
    u64 pos_ = 0;

public:
    void seek(s64 offset, seek_where where) override {
        const u64 origin = where == seek_where::beg ? 0 : (where == seek_where::cur ? pos_ : bytes_.size());
        // A negative offset becomes a huge u64, and the sum wraps back to the right place: from 7,
        // an offset of -3 gives 4. A result before the start stays huge, so valid() and left()
        // treat it as past the end.
        pos_ = origin + static_cast<u64>(offset);
    }
    bool valid() override {
        return pos_ < bytes_.size();
    }
    u64 left() override {
        return pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    }
    u64 tell() override {
        return pos_;
    }
    u64 size() override {
        return bytes_.size();
    }
    u64 read(void *buffer, u64 size) override {
        const u64 n = std::min(size, left());
        bytes_.copy(static_cast<char *>(buffer), n, pos_);
        pos_ += n;
        return n;
    }
    u64 write(const void *data, u64 size) override {
        // std::string::replace throws for a position past the end, so that case is answered with 0
        // bytes written.
        if (pos_ > bytes_.size()) {
            return 0;
        }
        // Replaces the bytes that exist and appends the rest. With 7 bytes stored and the position
        // at 5, writing 4 replaces 2 and leaves a length of 9.
        bytes_.replace(pos_, std::min<u64>(size, bytes_.size() - pos_), static_cast<const char *>(data), size);
        pos_ += size;
        return size;
    }
};
} // namespace

TEST(rw_stream, one_object_serves_as_reader_and_writer) {
    memory_rw_stream s;
    wo_stream &writer = s;
    ro_stream &reader = s;

    EXPECT_EQ(writer.write("payload", 7), 7u);
    EXPECT_EQ(reader.tell(), 7u);
    reader.seek(0, seek_where::beg);
    EXPECT_EQ(writer.tell(), 0u);

    // One byte more than is read, zeroed, so that EXPECT_STREQ finds the end of the string.
    char out[8] = {};
    EXPECT_EQ(reader.read(out, 7), 7u);
    EXPECT_STREQ(out, "payload");
}

// File streams, on a real temporary folder.

class file_stream : public ::testing::Test {
protected:
    // Set once the folder has been made; path_of and file_content build their paths on it.
    std::filesystem::path dir;

    void SetUp() override {
        // mkdtemp creates the folder and writes its unique name over the six X's, so it needs a
        // writable string that ends in them. If it fails, the fatal assertion keeps the test body
        // from running.
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-stream-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }

    void TearDown() override {
        // With an error code, a file system error during cleanup is not thrown out of TearDown.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    host_path path_of(const std::string &name) const {
        return host_path((dir / name).string());
    }

    // Reads with the standard library and not with the streams under test. The writer has to be
    // closed first, or bytes still in its buffer could be missing.
    std::string file_content(const std::string &name) const {
        std::ifstream in(dir / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(file_stream, writer_overwrites_in_place_and_measures_without_moving) {
    const auto data = counting_bytes(100);
    {
        // The inner scope closes the writer before the file is read back below.
        wo_std_file_stream s(path_of("out.bin"));
        ASSERT_TRUE(s.valid());
        EXPECT_EQ(s.left(), file_writer_left);
        EXPECT_EQ(s.write(data.data(), 100), 100u);
        EXPECT_EQ(s.left(), file_writer_left);

        s.seek(10, seek_where::beg);
        const std::uint8_t patch[5] = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4};
        EXPECT_EQ(s.write(patch, 5), 5u);
        EXPECT_EQ(s.tell(), 15u);
        // The patch lies inside the 100 bytes and adds nothing to the size. Asking for the size
        // must also leave the position at 15, where the next write would go.
        EXPECT_EQ(s.size(), 100u);
        EXPECT_EQ(s.tell(), 15u);

        s.seek(-10, seek_where::end);
        EXPECT_EQ(s.tell(), 90u);
        s.seek(-5, seek_where::cur);
        EXPECT_EQ(s.tell(), 85u);
        EXPECT_TRUE(s.write_text("xy"));
    }

    std::string expected(data.begin(), data.end());
    expected.replace(10, 5, "\xF0\xF1\xF2\xF3\xF4");
    expected.replace(85, 2, "xy");
    EXPECT_EQ(file_content("out.bin"), expected);
}

TEST_F(file_stream, writer_truncates_an_existing_file) {
    // The old text is longer than the new one, so any tail left by a missing truncation would show
    // in the comparison.
    std::ofstream(dir / "old.txt") << "a much longer earlier content";
    {
        wo_std_file_stream s(path_of("old.txt"));
        EXPECT_TRUE(s.write_text("new"));
    }
    EXPECT_EQ(file_content("old.txt"), "new");
}

TEST_F(file_stream, reader_reads_seeks_and_measures) {
    const auto data = counting_bytes(64);
    std::ofstream(dir / "in.bin", std::ios::binary).write(reinterpret_cast<const char *>(data.data()), 64);

    ro_std_file_stream s(path_of("in.bin"));
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.left(), 64u);

    std::uint8_t out[8] = {};
    EXPECT_EQ(s.read(out, 8), 8u);
    EXPECT_EQ(out[7], 7);
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.tell(), 8u);
    EXPECT_EQ(s.left(), 56u);

    s.seek(-4, seek_where::end);
    // Four bytes are left from 60, so the read is short and runs into the end of the file.
    EXPECT_EQ(s.read(out, 8), 4u);
    EXPECT_EQ(out[0], 60);
    EXPECT_EQ(out[3], 63);

    // The position is 64 after that read, and 64 - 30 = 34. Hitting the end of the file must not
    // block later seeks.
    s.seek(-30, seek_where::cur);
    EXPECT_EQ(s.tell(), 34u);

    // Past the end: nothing left rather than a wrapped count.
    s.seek(100, seek_where::beg);
    EXPECT_EQ(s.left(), 0u);
    EXPECT_EQ(s.read(out, 8), 0u);
}

TEST_F(file_stream, unopened_streams_report_nothing) {
    ro_std_file_stream reader(path_of("missing.bin"));
    EXPECT_FALSE(reader.valid());
    // A seek on a stream that never opened has no effect: the position stays 0 and not 5.
    reader.seek(5, seek_where::beg);
    std::uint8_t out[4] = {};
    EXPECT_EQ(reader.tell(), 0u);
    EXPECT_EQ(reader.size(), 0u);
    EXPECT_EQ(reader.left(), 0u);
    EXPECT_EQ(reader.read(out, 4), 0u);

    // The parent folders do not exist, and the writer does not create them, so opening fails.
    wo_std_file_stream writer(path_of("no/such/folder/out.bin"));
    EXPECT_FALSE(writer.valid());
    writer.seek(5, seek_where::beg);
    EXPECT_EQ(writer.tell(), 0u);
    EXPECT_EQ(writer.size(), 0u);
    EXPECT_EQ(writer.write(out, 4), 0u);
    EXPECT_FALSE(writer.write_text("text"));
}

TEST_F(file_stream, window_over_a_file) {
    const auto data = counting_bytes(250);
    std::ofstream(dir / "image.bin", std::ios::binary).write(reinterpret_cast<const char *>(data.data()), 250);

    ro_std_file_stream base(path_of("image.bin"));
    ASSERT_TRUE(base.valid());
    base.seek(200, seek_where::beg);
    ro_window_ref_stream window(&base, 200, 50);

    std::vector<std::uint8_t> out(60);
    // No seek on the window comes before this read; the base was placed at 200 beforehand. The
    // file ends at 250, which leaves 50 of the 60 bytes asked for.
    EXPECT_EQ(window.read(out.data(), 60), 50u);
    EXPECT_EQ(out[0], 200);
    // Again a seek straight after a short read, this time through the window: 50 - 1 = 49 is file
    // offset 249.
    window.seek(-1, seek_where::end);
    EXPECT_EQ(window.tell(), 49u);
    EXPECT_EQ(window.read(out.data(), 1), 1u);
    EXPECT_EQ(out[0], 249);
}
