/*
 * Checks how descriptors in guest memory are decoded, resized and streamed. The tests write header
 * words by hand, then ask des, desc or rw_des_stream about them and compare the answers with guest
 * words, host pointers and the captured log. Word 0 holds the kind in its top four bits and the
 * length below; what follows is a maximum, a pointer or the characters, depending on the kind. The
 * fixture makes a process and a logger that writes to a string before each test. The closing suite
 * repeats the pointer checks over real memory models.
 */
#include "support/harness.h"
#include "support/model_kernel.h"

#include <system/epoc/des.h>

#include <support/counting_new.h>

#include <common/log.h>

#include <kernel/chunk.h>
#include <kernel/process.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace tavrin::kernel {
namespace {

using epoc::des;
using epoc::des_type;
using epoc::desc;
using epoc::rw_des_stream;

// info(3, 7) gives 0x30000007. The length is not masked: 0x10000000 with kind 0 would come out as
// kind 1.
constexpr u32 info(u32 kind, u32 length) {
    return (kind << 28) | length;
}

// Flat guest memory: 0x10000-0x1FFFF mapped, 0x20000 and above not.
class des_test : public ::testing::Test {
protected:
    test::kernel_harness h;
    process *pr = nullptr;
    // The sink made in SetUp refers to this stream, so the global logger must be gone before the
    // fixture is destroyed; TearDown drops it.
    std::ostringstream log_out;

    // Last mapped word before the unmapped page.
    static constexpr address page_edge = 0x20000;

    void SetUp() override {
        pr = h.make_process("des");
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_out);
        // Message text alone, without time or level, so that tests can search for whole sentences.
        sink->set_pattern("%v");
        log::spd_logger = std::make_shared<spdlog::logger>("test", sink);
        log::spd_logger->set_level(spdlog::level::trace);
        log::filterings = std::make_unique<log_filterings>();
    }
    void TearDown() override {
        log::spd_logger.reset();
        log::filterings.reset();
    }

    void put(address at, u32 value) { h.mem.set_word(at, value); }
    u32 word(address at) { return h.mem.word(at); }
    // ASSERT_TRUE returns from this helper only: after a refused write the test counts as failed
    // but runs on.
    void put_bytes(address at, const void *data, u32 size) { ASSERT_TRUE(h.mem.write(at, data, size)); }
    u8 *host(address at) { return static_cast<u8 *>(h.mem.get_real_pointer(at, 0)); }
    std::string log_text() {
        log::spd_logger->flush();
        return log_out.str();
    }
};

template <typename T>
std::basic_string<T> hello() {
    // The branch not taken is discarded for each T. With a plain if, both literals would have to
    // convert to the same string type and the template would not compile.
    if constexpr (sizeof(T) == 1) {
        return "hello";
    } else {
        return u"hello";
    }
}

// Each kind with its characters placed where that kind keeps them.
template <typename T>
class des_kinds : public des_test {};

using char_types = ::testing::Types<char, char16_t>;
TYPED_TEST_SUITE(des_kinds, char_types);

// Runs once for char and once for char16_t. Fixture members need this-> because the base class
// depends on the type parameter.
TYPED_TEST(des_kinds, each_kind_finds_its_characters_and_maximum) {
    using T = TypeParam;
    const std::basic_string<T> text = hello<T>();
    struct row {
        u32 kind;
        u32 max; // word 1 where the kind has a maximum
        // Kinds 0 and 1 store no maximum, so get_max_length answers with their length, 5.
        u32 expect_max;
    };
    const row rows[] = {{0, 0, 5}, {1, 0, 5}, {2, 9, 9}, {3, 12, 12}, {4, 7, 7}};
    const address header = 0x11000, data = 0x14000, target = 0x15000;
    for (const row &r : rows) {
        SCOPED_TRACE(r.kind);
        address chars = 0;
        this->put(header, info(r.kind, 5));
        switch (r.kind) {
        case 0:
            chars = header + 4;
            break;
        case 1:
            this->put(header + 4, data);
            chars = data;
            break;
        case 2:
            this->put(header + 4, r.max);
            this->put(header + 8, data);
            chars = data;
            break;
        // The characters follow the maximum directly, at 0x11008, with no pointer between.
        case 3:
            this->put(header + 4, r.max);
            chars = header + 8;
            break;
        // Two hops: word 2 names a buffer that starts with a length word of its own, so the
        // characters begin one word further, at 0x15004.
        case 4:
            this->put(header + 4, r.max);
            this->put(header + 8, target);
            this->put(target, info(0, 5));
            chars = target + 4;
            break;
        }
        // The length in word 0 counts characters, not bytes: the same 5 covers 5 bytes for char
        // and 10 for char16_t.
        this->put_bytes(chars, text.data(), static_cast<u32>(text.size() * sizeof(T)));

        const desc<T> d{header};
        EXPECT_EQ(d.get_descriptor_type(this->pr), static_cast<des_type>(r.kind));
        EXPECT_EQ(d.get_length(this->pr), 5u);
        EXPECT_EQ(d.get_max_length(this->pr), r.expect_max);
        // The pointer leads into guest memory itself, so it has to equal the host address of the
        // first character.
        EXPECT_EQ(d.get_pointer_raw(this->pr), this->host(chars));
        EXPECT_EQ(d.to_std_string(this->pr), text);
    }
}

TEST_F(des_test, kinds_five_to_fifteen_are_not_descriptors) {
    const address header = 0x11000, data = 0x14000;
    put_bytes(data, "abcdefgh", 8);
    for (u32 kind = 5; kind <= 15; ++kind) {
        SCOPED_TRACE(kind);
        put(header, info(kind, 3));
        // Words 1 and 2 are filled as kind 2 would have them. Code that let a wrong kind through
        // would then find readable characters instead of failing by chance.
        put(header + 4, 8);
        put(header + 8, data);
        des<char> d{header};
        EXPECT_FALSE(d.get_descriptor_type(pr));
        EXPECT_EQ(d.get_length(pr), 0u);
        EXPECT_EQ(d.get_max_length(pr), 0u);
        EXPECT_EQ(d.get_pointer_raw(pr), nullptr);
        EXPECT_TRUE(d.to_std_string(pr).empty());
        EXPECT_TRUE(desc<char16_t>{header}.to_std_string(pr).empty());
        EXPECT_FALSE(d.set_length(pr, 1));
        EXPECT_EQ(word(header), info(kind, 3));

        rw_des_stream s{&d, pr};
        char buf[8] = {};
        EXPECT_EQ(s.size(), 0u);
        EXPECT_FALSE(s.valid());
        EXPECT_EQ(s.read(buf, 8), 0u);
        EXPECT_EQ(s.write("zz", 2), 0u);
        // On a valid descriptor a seek to the end raises the length, so here it must leave word 0
        // alone as well.
        s.seek(0, common::seek_where::end);
        EXPECT_EQ(s.tell(), 0u);
        EXPECT_EQ(word(header), info(kind, 3));
    }

    // No descriptor at all: a null view or a header at address 0.
    rw_des_stream none{nullptr, pr};
    char buf[4];
    EXPECT_EQ(none.size(), 0u);
    EXPECT_EQ(none.read(buf, 4), 0u);
    EXPECT_FALSE(desc<char>{0}.get_descriptor_type(pr));
}

TEST_F(des_test, set_length_keeps_the_top_bits_and_follows_a_buffer_pointer) {
    // Bits 24-27 belong to nobody here and must survive.
    const address buf = 0x11000;
    // Word 0 starts as 0x3A000004 and must end as 0x3A000007: only the length part may change.
    put(buf, info(3, 4) | 0x0A000000);
    put(buf + 4, 10);
    des<char> d3{buf};
    EXPECT_TRUE(d3.set_length(pr, 7));
    EXPECT_EQ(word(buf), info(3, 7) | 0x0A000000);
    EXPECT_EQ(d3.get_length(pr), 7u);

    // Kind 4: both its own word 0 and the buffer's change.
    const address ptr_buf = 0x11100, target = 0x11200;
    put(ptr_buf, info(4, 2));
    put(ptr_buf + 4, 16);
    put(ptr_buf + 8, target);
    put(target, info(0, 2) | 0x05000000);
    des<char16_t> d4{ptr_buf};
    // Nine 16-bit units take 18 bytes, yet this is within the maximum of 16, which counts units
    // too.
    EXPECT_TRUE(d4.set_length(pr, 9));
    EXPECT_EQ(word(ptr_buf), info(4, 9));
    EXPECT_EQ(word(target), info(0, 9) | 0x05000000);
    EXPECT_TRUE(log_text().empty());

    // A length that does not fit 24 bits would come back as another number.
    EXPECT_FALSE(d3.set_length(pr, 0x01000000));
    // Word 0 still holds the 7 from the earlier call: the refusal comes before the store.
    EXPECT_EQ(word(buf), info(3, 7) | 0x0A000000);
}

// The maximum itself is allowed: 8 of 8 is stored, while 9 of 8 is refused. A refused call has to
// leave the old length of 3 in place, in both words for kind 4.
TEST_F(des_test, set_length_past_the_maximum_is_logged_and_refused) {
    struct row {
        u32 kind;
        u32 length;
        bool stored;
    };
    // Maximum 8 for every modifiable kind; the kind-4 buffer keeps its own length.
    const row rows[] = {{2, 8, true}, {2, 12, false}, {3, 9, false}, {4, 12, false}, {4, 0, true}};
    const address ptr = 0x11000, target = 0x15000;
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " length " << r.length);
        // Empties the captured text, so that a message from an earlier row cannot satisfy this
        // one.
        log_out.str("");
        put(ptr, info(r.kind, 3));
        put(ptr + 4, 8);
        // For kind 3 this word is already the first four characters, so its value does not matter
        // there.
        put(ptr + 8, r.kind == 4 ? target : 0x14000);
        put(target, info(0, 3) | 0x05000000);
        des<char> d{ptr};
        EXPECT_EQ(d.set_length(pr, r.length), r.stored);
        const u32 expect = r.stored ? r.length : 3;
        EXPECT_EQ(word(ptr), info(r.kind, expect));
        if (r.kind == 4) {
            EXPECT_EQ(word(target), info(0, expect) | 0x05000000);
        }
        const std::string line =
            "Length being set greater than maximum (max 8 vs set " + std::to_string(r.length) + ")";
        // Checks both directions: the message appears for a refused length and stays away for a
        // stored one.
        EXPECT_EQ(log_text().find(line) != std::string::npos, !r.stored);
    }

    // Constant kinds have no maximum to pass.
    log_out.str("");
    const address cbuf = 0x11100;
    put(cbuf, info(0, 3));
    EXPECT_TRUE(des<char>{cbuf}.set_length(pr, 40));
    EXPECT_EQ(word(cbuf), info(0, 40));
    EXPECT_TRUE(log_text().empty());
}

// Kind 4 needs two stores, one here and one in the buffer at 0x30000, which is unmapped. The
// buffer has to be checked before the first store; otherwise word 0 would say 5 for a buffer that
// was never updated.
TEST_F(des_test, a_kind_four_whose_buffer_is_unmapped_changes_nothing) {
    const address ptr_buf = 0x11000;
    put(ptr_buf, info(4, 2));
    put(ptr_buf + 4, 16);
    put(ptr_buf + 8, 0x30000);
    des<char> d{ptr_buf};
    EXPECT_FALSE(d.set_length(pr, 5));
    EXPECT_EQ(word(ptr_buf), info(4, 2));
    EXPECT_EQ(d.get_pointer_raw(pr), nullptr);
    EXPECT_TRUE(d.to_std_string(pr).empty());
}

// Headers and characters that run into the unmapped page at 0x20000.
TEST_F(des_test, a_header_across_an_unmapped_page_is_refused) {
    struct row {
        const char *what;
        address header;
        u32 kind;
    };
    // Word 0 (and word 1 where shown) are mapped; the next word is not.
    const row rows[] = {
        {"kind 1, pointer word unmapped", page_edge - 4, 1},
        {"kind 2, pointer word unmapped", page_edge - 8, 2},
        {"kind 2, maximum word unmapped", page_edge - 4, 2},
        {"kind 3, maximum word unmapped", page_edge - 4, 3},
        {"kind 4, buffer word unmapped", page_edge - 8, 4},
        {"word 0 across the edge", page_edge - 2, 0},
        {"whole header unmapped", page_edge + 0x10, 0},
    };
    put_bytes(0x14000, "abcdefgh", 8);
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A word is written only if it ends at or before the edge. A header at 0x1FFFC gets word 0
        // alone, one at 0x1FFFE gets nothing.
        if (r.header + 4 <= page_edge) {
            put(r.header, info(r.kind, 3));
            if (r.header + 8 <= page_edge) {
                // At page_edge - 8 this second word still fits and takes a maximum of 8, above the
                // length of 3, which leaves the missing third word as the one reason to refuse.
                put(r.header + 4, r.kind == 1 ? 0x14000 : 8);
            }
        }
        des<char> d{r.header};
        EXPECT_FALSE(d.get_descriptor_type(pr));
        EXPECT_EQ(d.get_length(pr), 0u);
        EXPECT_EQ(d.get_max_length(pr), 0u);
        EXPECT_EQ(d.get_pointer_raw(pr), nullptr);
        EXPECT_TRUE(d.to_std_string(pr).empty());
        EXPECT_FALSE(d.set_length(pr, 1));
        if (r.header + 4 <= page_edge) {
            EXPECT_EQ(word(r.header), info(r.kind, 3));
        }
        rw_des_stream s{&d, pr};
        EXPECT_EQ(s.size(), 0u);
    }
}

TEST_F(des_test, characters_across_an_unmapped_page_are_neither_read_nor_written) {
    // 0x1FFFC, so exactly four characters fit before the edge.
    const address chars = page_edge - 4;
    put_bytes(chars, "WXYZ", 4);

    // Kind 1, 8 bytes: 4 mapped, 4 not.
    const address c8 = 0x11000;
    put(c8, info(1, 8));
    put(c8 + 4, chars);
    EXPECT_EQ(desc<char>{c8}.get_pointer_raw(pr), nullptr);
    EXPECT_TRUE(desc<char>{c8}.to_std_string(pr).empty());

    // Kind 1, three 16-bit units: 6 bytes, the last 2 unmapped.
    const address c16 = 0x11100;
    put(c16, info(1, 3));
    put(c16 + 4, chars);
    EXPECT_EQ(desc<char16_t>{c16}.get_pointer_raw(pr), nullptr);
    EXPECT_TRUE(desc<char16_t>{c16}.to_std_string(pr).empty());

    // A length within the mapped part but a maximum beyond it: the pointer
    // would let a writer run past the page.
    const address m = 0x11200;
    put(m, info(2, 2));
    put(m + 4, 8);
    put(m + 8, chars);
    des<char> d{m};
    // The two answers differ because they need different ranges. A raw pointer has to cover the
    // maximum, 0x1FFFC to 0x20003, whereas the copy reads only the length, 0x1FFFC and 0x1FFFD.
    EXPECT_EQ(d.get_pointer_raw(pr), nullptr);
    EXPECT_EQ(d.to_std_string(pr), "WX");

    // The stream moves nothing across the edge, not even the mapped half.
    rw_des_stream s{&d, pr};
    // The dashes reveal a partial copy: had the mapped half been moved before the refusal, the
    // buffer would start with WXYZ.
    char buf[8] = {'-', '-', '-', '-', '-', '-', '-', '-'};
    EXPECT_EQ(s.read(buf, 8), 0u);
    EXPECT_EQ(std::string(buf, 8), "--------");
    EXPECT_EQ(s.write("abcdefgh", 8), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host(chars)), 4), "WXYZ");
    // A failed transfer must not advance the position, or the four-byte read below would start
    // past the mapped characters.
    EXPECT_EQ(s.tell(), 0u);
    // Within the mapped part it works.
    EXPECT_EQ(s.read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "WXYZ");

    // A kind-1 pointer to nothing at all.
    const address nowhere = 0x11300;
    put(nowhere, info(1, 1));
    put(nowhere + 4, 0x30000);
    EXPECT_EQ(desc<char>{nowhere}.get_pointer_raw(pr), nullptr);
}

// A length the guest writes must not size a host string before its
// characters are known to be there: 2^28 - 1 characters at the mapped
// memory's end allocate nothing.
TEST_F(des_test, a_length_past_the_mapped_memory_allocates_nothing) {
    // Kind 0 needs one header word, so the header is valid; its characters start at 0x1FFFC with
    // four bytes mapped behind them.
    const address header = page_edge - 8;
    put(header, info(0, 0x0FFFFFFF));
    ::tavrin::test::counting_new::allocations = 0;
    ::tavrin::test::counting_new::counting = true;
    // Just the two conversions run while counting is on. The checks wait until it is off, since
    // the test framework may allocate on its own account.
    const std::string narrow = desc<char>{header}.to_std_string(pr);
    const std::u16string wide = desc<char16_t>{header}.to_std_string(pr);
    ::tavrin::test::counting_new::counting = false;
    EXPECT_TRUE(narrow.empty());
    EXPECT_TRUE(wide.empty());
    EXPECT_EQ(::tavrin::test::counting_new::allocations.load(), 0);
}

TEST_F(des_test, characters_on_two_mapped_pages_are_copied_page_by_page) {
    // The flat view keeps each page in its own host block: the pages are
    // mapped but not one host run.
    h.mem.map(page_edge, 0x1000);
    // "abc" fills 0x1FFFD to 0x1FFFF and "def" starts the next page at 0x20000.
    put_bytes(page_edge - 3, "abcdef", 6);
    const address hd = 0x11000;
    put(hd, info(2, 6));
    put(hd + 4, 6);
    put(hd + 8, page_edge - 3);
    des<char> d{hd};
    // Null does not mean unreadable here: a single pointer cannot span two host blocks, so callers
    // have to copy instead.
    EXPECT_EQ(d.get_pointer_raw(pr), nullptr);
    EXPECT_EQ(d.to_std_string(pr), "abcdef");

    rw_des_stream s{&d, pr};
    char buf[6] = {};
    EXPECT_EQ(s.read(buf, 6), 6u);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    // Position 1 is 0x1FFFE, so the four characters written next land two on each side of the page
    // boundary.
    s.seek(1, common::seek_where::beg);
    EXPECT_EQ(s.write("1234", 4), 4u);
    EXPECT_EQ(d.to_std_string(pr), "a1234f");
}

// A kind-3 buffer with maximum 10 and length 4, and a sentinel after it.
class des_stream_test : public des_test {
protected:
    static constexpr address hd = 0x11000;
    // Built before SetUp has written the header. That works because it is given only the address
    // and the header is read again at each call.
    des<char> d{hd};

    void SetUp() override {
        des_test::SetUp();
        put(hd, info(3, 4));
        put(hd + 4, 10);
        // The # is the byte just after the maximum of 10 characters; a write that overruns the
        // buffer would replace it.
        put_bytes(hd + 8, "0123456789#", 11);
    }
};

// Room means the maximum, 10 here, as opposed to the length of 4. Reading past the length is
// allowed and does not change it.
TEST_F(des_stream_test, reads_cover_the_room_not_only_the_length) {
    rw_des_stream s{&d, pr};
    EXPECT_EQ(s.size(), 10u);
    EXPECT_EQ(s.tell(), 0u);
    EXPECT_EQ(s.left(), 10u);
    EXPECT_TRUE(s.valid());

    char buf[100] = {};
    EXPECT_EQ(s.read(buf, 3), 3u);
    EXPECT_EQ(s.left(), 7u);
    // Asks for 100 with 7 left and gets 7, which puts the position at the end, where valid turns
    // false.
    EXPECT_EQ(s.read(buf + 3, 100), 7u);
    EXPECT_EQ(std::string(buf), "0123456789");
    EXPECT_EQ(s.tell(), 10u);
    EXPECT_EQ(s.left(), 0u);
    EXPECT_FALSE(s.valid());
    EXPECT_EQ(s.read(buf, 1), 0u);
    EXPECT_EQ(d.get_length(pr), 4u);
}

TEST_F(des_stream_test, seeks_move_inside_the_room_and_grow_the_length) {
    using common::seek_where;
    struct row {
        s64 start; // reached from the beginning first (never past the length)
        s64 offset;
        seek_where where;
        u64 expect_pos;
        u32 expect_length;
    };
    // From the beginning or the current position a seek must land below 10; from the end it may
    // land on 10 itself. Starting at 3, an offset of 4 gives 7 and raises the length from 4 to 7,
    // while 7 gives 10 and is ignored. Adding INT64_MAX to 3 would overflow, so the range has to
    // be checked without that sum.
    const row rows[] = {
        {0, 7, seek_where::beg, 7, 7},
        {0, 2, seek_where::beg, 2, 4}, // never shrinks
        {0, 10, seek_where::beg, 0, 4}, // at the end: ignored
        {0, -1, seek_where::beg, 0, 4},
        {0, 0, seek_where::end, 10, 10},
        {0, -3, seek_where::end, 7, 7},
        {0, 1, seek_where::end, 0, 4},
        {0, -11, seek_where::end, 0, 4},
        {3, 4, seek_where::cur, 7, 7},
        {3, -3, seek_where::cur, 0, 4},
        {3, -4, seek_where::cur, 3, 4},
        {3, 7, seek_where::cur, 3, 4},
        {3, INT64_MAX, seek_where::cur, 3, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.start << " " << r.offset << " " << static_cast<int>(r.where));
        // Earlier rows may have raised the length, so every row starts again from 4.
        put(hd, info(3, 4));
        rw_des_stream s{&d, pr};
        s.seek(r.start, seek_where::beg);
        s.seek(r.offset, r.where);
        EXPECT_EQ(s.tell(), r.expect_pos);
        EXPECT_EQ(d.get_length(pr), r.expect_length);
    }
}

TEST_F(des_stream_test, writes_are_cut_to_the_room_and_leave_the_length) {
    rw_des_stream s{&d, pr};
    // The seek raises the length from 4 to 8. The write after it has 10 - 8 = 2 characters of room
    // and stores "ab" without touching the length.
    s.seek(8, common::seek_where::beg);
    EXPECT_EQ(d.get_length(pr), 8u);
    EXPECT_EQ(s.write("abcdef", 6), 2u);
    EXPECT_EQ(s.tell(), 10u);
    EXPECT_EQ(s.write("x", 1), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host(hd + 8)), 11), "01234567ab#");
    EXPECT_EQ(d.get_length(pr), 8u);

    s.seek(0, common::seek_where::beg);
    EXPECT_TRUE(s.write_text("hi"));
    EXPECT_EQ(s.tell(), 2u);
    // The old 2 and 3 behind the text show that write_text adds no terminator and stores no length
    // in front.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host(hd + 8)), 4), "hi23");
}

TEST_F(des_test, stream_over_a_buffer_pointer_grows_both_lengths) {
    const address ptr_buf = 0x11000, target = 0x11200;
    put(ptr_buf, info(4, 0));
    put(ptr_buf + 4, 6);
    put(ptr_buf + 8, target);
    put(target, info(0, 0));
    des<char> d{ptr_buf};
    rw_des_stream s{&d, pr};
    // A length of 0 does not limit the write, since the maximum of 6 does.
    EXPECT_EQ(s.write("abc", 3), 3u);
    s.seek(0, common::seek_where::end);
    // The seek to the end sets the length to the maximum of 6, not to the 3 characters written.
    EXPECT_EQ(word(ptr_buf), info(4, 6));
    EXPECT_EQ(word(target), info(0, 6));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(host(target + 4)), 3), "abc");
}

// Over a real memory model: a chunk's committed pages are one host run.
class des_model_test : public ::testing::TestWithParam<mem::mem_model_type> {};

TEST_P(des_model_test, committed_pages_give_one_pointer_and_the_uncommitted_end_none) {
    test::model_kernel k{GetParam()};
    process *p = k.make_process("p");
    chunk *c = k.make_chunk(p, chunk_type::normal, chunk_access::local, 0, 0x2000, 0x10000);
    ASSERT_TRUE(c && c->host_base());
    const address base = c->base(p);
    auto *host = static_cast<u8 *>(c->host_base());

    // Characters across the first two (committed) pages.
    std::memcpy(host + 0xFF8, "0123456789abcdef", 16);
    // Sixteen characters from offset 0xFF8 end at 0x1007, eight on each page. Unlike the flat
    // memory above, the chunk has both pages in one host run, so a single pointer can cover them.
    const u32 across[] = {info(2, 16), 16, base + 0xFF8};
    std::memcpy(host, across, sizeof(across));
    des<char> d{base};
    EXPECT_EQ(d.get_pointer_raw(p), host + 0xFF8);
    EXPECT_EQ(d.to_std_string(p), "0123456789abcdef");

    // Characters running into the uncommitted third page.
    const u32 past[] = {info(1, 16), base + 0x1FF8};
    std::memcpy(host + 0x100, past, sizeof(past));
    desc<char> e{base + 0x100};
    EXPECT_EQ(e.get_pointer_raw(p), nullptr);
    EXPECT_TRUE(e.to_std_string(p).empty());

    // A header whose last word lies on the uncommitted page.
    const u32 edge[] = {info(2, 1), 1};
    std::memcpy(host + 0x1FF8, edge, sizeof(edge));
    EXPECT_FALSE(desc<char>{base + 0x1FF8}.get_descriptor_type(p));
}

INSTANTIATE_TEST_SUITE_P(models, des_model_test,
                         ::testing::Values(mem::mem_model_type_multiple, mem::mem_model_type_flexible),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, hence a
                             // plain word for each model.
                             return std::string(info.param == mem::mem_model_type_multiple ? "multiple" : "flexible");
                         });

} // namespace
} // namespace tavrin::kernel
