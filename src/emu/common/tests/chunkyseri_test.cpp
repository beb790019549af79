/*
 * Checks the serializer in its three modes: measure counts bytes without a buffer, write fills a
 * buffer and read takes values back out of it. The same absorb calls serve all three, so the usual
 * sequence is to measure, allocate that many bytes, write and then read with a new object. size()
 * is the position reached so far, and many tests use it to show that a refused value consumed
 * nothing. Byte layouts are spelled out by hand, so a change of the stored format shows up here
 * and not only in round trips.
 */
#include <common/chunkyseri.h>
#include <common/log.h>
#include <common/path.h>

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include <spdlog/sinks/ostream_sink.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

using namespace tavrin;
using common::chunkyseri;
using common::seri_mode;

namespace {

using test::log_capture;


// Counts every allocation made through it.
inline std::size_t allocations = 0;
// Forwards to std::allocator and counts the calls, so a test can prove that no memory was
// requested. The counter is shared by all element types and has to be reset before use.
template <typename T>
struct counting_allocator {
    using value_type = T;
    // Has to be declared because the converting constructor below suppresses the implicit one.
    counting_allocator() = default;
    // Containers may rebind the allocator to another element type and convert between the two.
    template <typename U>
    counting_allocator(const counting_allocator<U> &) {
    }
    T *allocate(std::size_t n) {
        ++allocations;
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T *p, std::size_t n) {
        std::allocator<T>{}.deallocate(p, n);
    }
    // There are no members, so any two instances compare equal and one may free what the other
    // allocated.
    friend bool operator==(const counting_allocator &, const counting_allocator &) = default;
};

// Takes int so that character literals and values such as 0xFF can be mixed in one list without
// casts.
std::vector<u8> bytes(std::initializer_list<int> list) {
    std::vector<u8> out;
    for (int v : list) {
        out.push_back(static_cast<u8>(v));
    }
    return out;
}

// A nested type with a number, a string and two containers. With all of them empty it takes 26
// bytes: 8 for the section header, 4 for the id, 12 for three zero lengths and 2 for the marker.
struct record {
    u32 id = 0;
    std::string name;
    std::vector<u16> values;
    std::vector<std::u16string> labels;

    // One function measures, writes and reads, so the order of the calls is the stored layout and
    // both directions change together.
    void do_state(chunkyseri &s) {
        auto sec = s.section("Record", 1, 1);
        // A refused section has version -1. Going on would read the fields from the wrong
        // position.
        if (sec.version <= 0) {
            return;
        }
        s.absorb(id);
        s.absorb(name);
        s.absorb_container(values);
        s.absorb_container(labels);
        // The closing marker shows on reading whether the fields before it took as many bytes as
        // were written.
        s.do_marker("record end", 0xBEEF);
    }
    bool operator==(const record &) const = default;
};

} // namespace

TEST(chunkyseri, string_measure_and_write) {
    std::string abc = "abc";
    chunkyseri measure(nullptr, 0, seri_mode::measure);
    measure.absorb(abc);
    // Four bytes of length and three characters, with no terminator.
    EXPECT_EQ(measure.size(), 7u);

    std::u16string two = u"hi";
    chunkyseri measure16(nullptr, 0, seri_mode::measure);
    measure16.absorb(two);
    // The length counts UTF-16 units and not bytes: 4 + 2 * 2 = 8.
    EXPECT_EQ(measure16.size(), 8u);

    std::vector<u8> buf(7);
    chunkyseri write(buf.data(), buf.size(), seri_mode::write);
    write.absorb(abc);
    EXPECT_EQ(buf, bytes({3, 0, 0, 0, 0x61, 0x62, 0x63}));
    EXPECT_EQ(write.size(), 7u);

    // Starts with other text to show that reading replaces the content and does not append to it.
    std::string back = "zz";
    chunkyseri read(buf.data(), buf.size(), seri_mode::read);
    read.absorb(back);
    EXPECT_EQ(back, "abc");
}

TEST(chunkyseri, string_length_that_cannot_fit_absorbs_nothing) {
    // Length 5, but only 3 bytes follow; a UTF-16 length 2 with 3 bytes left.
    struct row {
        std::vector<u8> data;
        bool wide;
    };
    // Each row claims more than the buffer holds. The wide length 2 needs four bytes where three
    // are left, and 0xFFFFFFFF covers sizes that could overflow when added to the position or
    // doubled.
    const row rows[] = {
        {bytes({5, 0, 0, 0, 'x', 'y', 'z'}), false},
        {bytes({2, 0, 0, 0, 'x', 0, 'y'}), true},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), false},
        {bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), true},
        {bytes({1, 0, 0}), false}, // the length itself does not fit
    };
    for (const auto &r : rows) {
        // The serializer takes a pointer to writable bytes even for reading, so the const row is
        // copied.
        auto data = r.data;
        chunkyseri s(data.data(), data.size(), seri_mode::read);
        if (r.wide) {
            std::u16string text = u"keep";
            s.absorb(text);
            EXPECT_EQ(text, u"keep");
        } else {
            std::string text = "keep";
            s.absorb(text);
            EXPECT_EQ(text, "keep");
        }
        // The length is not consumed either, so the position is back where the call began.
        EXPECT_EQ(s.size(), 0u);
    }
}

TEST(chunkyseri, huge_stored_length_allocates_nothing) {
    auto data = bytes({0xFF, 0xFF, 0xFF, 0xFF, 'a', 'b'});
    using counted_string = std::basic_string<char, std::char_traits<char>, counting_allocator<char>>;
    using counted_vector = std::vector<u32, counting_allocator<u32>>;

    // The counter is global, so it starts from zero here.
    allocations = 0;
    {
        counted_string text;
        chunkyseri s(data.data(), data.size(), seri_mode::read);
        s.absorb(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(s.size(), 0u);
    }
    {
        counted_vector items;
        chunkyseri s(data.data(), data.size(), seri_mode::read);
        s.absorb_container(items);
        EXPECT_TRUE(items.empty());
        EXPECT_EQ(s.size(), 0u);
    }
    // The stored length has to be compared with the two remaining bytes before any resize, or this
    // count would not be zero.
    EXPECT_EQ(allocations, 0u);

    // A count of records that take at least one byte each is bounded too.
    std::vector<record> records;
    chunkyseri s(data.data(), data.size(), seri_mode::read);
    s.absorb_container(records);
    EXPECT_TRUE(records.empty());
}

TEST(chunkyseri, container_count_is_checked_against_element_size) {
    // Two u32 elements need 8 bytes; 7 are there.
    auto data = bytes({2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0});
    // The 9 is there to show that a refused read leaves the old elements in place.
    std::vector<u32> items{9};
    chunkyseri s(data.data(), data.size(), seri_mode::read);
    s.absorb_container(items);
    EXPECT_EQ(items, std::vector<u32>{9});

    // Adds the missing eighth byte. The vector may move its memory here, so a new serializer is
    // built from the current pointer.
    data.push_back(0);
    chunkyseri ok(data.data(), data.size(), seri_mode::read);
    ok.absorb_container(items);
    EXPECT_EQ(items, (std::vector<u32>{1, 2}));
    EXPECT_EQ(ok.size(), 12u);
}

TEST(chunkyseri, section_header) {
    log_capture cap;
    // Twelve letters of the name and a two-byte version make 14 bytes, with no length or
    // terminator.
    std::vector<u8> buf(14);
    chunkyseri w(buf.data(), buf.size(), seri_mode::write);
    auto ws = w.section("KernelObject", 1, 1);
    EXPECT_EQ(ws.version, 1);
    const std::string name = "KernelObject";
    // The explicit length keeps the zero byte, at which a plain C string would end.
    std::string header = name + std::string("\x01\x00", 2);
    const std::vector<u8> expected(header.begin(), header.end());
    EXPECT_EQ(buf, expected);

    chunkyseri m(nullptr, 0, seri_mode::measure);
    // Outside reading, the section takes the highest version of the range, here 3.
    EXPECT_EQ(m.section("KernelObject", 1, 3).version, 3);
    EXPECT_EQ(m.size(), 14u);

    chunkyseri r(buf.data(), buf.size(), seri_mode::read);
    auto rs = r.section("KernelObject", 1, 1);
    EXPECT_EQ(rs.version, 1);
    // The section's data pointer refers to the first byte after the header.
    EXPECT_EQ(rs.data, buf.data() + 14);
    EXPECT_EQ(rs.name, "KernelObject");

    chunkyseri r2(buf.data(), buf.size(), seri_mode::read);
    // The stored version is 1 and only 2 to 3 are accepted.
    auto bad = r2.section("KernelObject", 2, 3);
    EXPECT_EQ(bad.version, -1);
    EXPECT_EQ(bad.data, nullptr);
    EXPECT_NE(cap.text().find("error|src/emu/common/src/chunkyseri.cpp:"), std::string::npos);
    EXPECT_NE(cap.text().find("[Common]: Chunk section KernelObject has version that is not in range (2-3)"),
        std::string::npos)
        << cap.text();

    chunkyseri r3(buf.data(), buf.size(), seri_mode::read);
    // This name has the same length and differs in the last letter only, so the whole name has to
    // be compared. The position stays at the start after the mismatch.
    auto other = r3.section("KernelObjecX", 1, 1);
    EXPECT_EQ(other.version, -1);
    EXPECT_EQ(r3.size(), 0u);

    // A header that does not fit is neither read nor written.
    chunkyseri short_read(buf.data(), 13, seri_mode::read);
    EXPECT_EQ(short_read.section("KernelObject", 1, 1).version, -1);
    EXPECT_EQ(short_read.size(), 0u);
    // Filled with 0xAA so that a partly written header would show. 13 bytes is one too few.
    std::vector<u8> small(13, 0xAA);
    chunkyseri short_write(small.data(), small.size(), seri_mode::write);
    short_write.section("KernelObject", 1, 1);
    EXPECT_EQ(small, std::vector<u8>(13, 0xAA));
}

TEST(chunkyseri, marker) {
    log_capture cap;
    std::vector<u8> buf(2);
    chunkyseri w(buf.data(), buf.size(), seri_mode::write);
    EXPECT_TRUE(w.do_marker("State", 0x1234));
    EXPECT_EQ(buf, bytes({0x34, 0x12}));

    chunkyseri good(buf.data(), buf.size(), seri_mode::read);
    EXPECT_TRUE(good.do_marker("State", 0x1234));

    chunkyseri r(buf.data(), buf.size(), seri_mode::read);
    // The log gives the expected value first: 0x1235 is 4661 and the stored 0x1234 is 4660.
    EXPECT_FALSE(r.do_marker("State", 0x1235));
    EXPECT_NE(cap.text().find("[Common]: Marker failed for State (4661 vs 4660)"), std::string::npos)
        << cap.text();

    chunkyseri none(buf.data(), 1, seri_mode::read);
    // With one byte left the marker is not read and the position stays, yet the result is true.
    // Only a marker that was read and differs gives false, so true alone does not prove that one
    // was there.
    EXPECT_TRUE(none.do_marker("State", 0x1235));
    EXPECT_EQ(none.size(), 0u);

    chunkyseri m(nullptr, 0, seri_mode::measure);
    m.do_marker("State", 1);
    EXPECT_EQ(m.size(), 2u);
}

TEST(chunkyseri, absorb_impl_and_expect_never_pass_the_end) {
    auto data = bytes({1, 2, 3});
    u32 target = 0xAABBCCDD;
    chunkyseri r(data.data(), data.size(), seri_mode::read);
    // A u32 needs four bytes and three are there, so neither the target nor the position changes.
    r.absorb(target);
    EXPECT_EQ(target, 0xAABBCCDDu);
    EXPECT_EQ(r.size(), 0u);

    const u8 want[] = {1, 2};
    const u8 wrong[] = {1, 3};
    // A mismatch does not move the position, so the next call can compare the same two bytes
    // again.
    EXPECT_FALSE(r.expect(wrong, 2));
    EXPECT_EQ(r.size(), 0u);
    EXPECT_TRUE(r.expect(want, 2));
    EXPECT_EQ(r.size(), 2u);
    // One byte is left now, so even a matching pattern of two cannot succeed.
    EXPECT_FALSE(r.expect(want, 2));

    std::vector<u8> out(3, 0);
    chunkyseri w(out.data(), out.size(), seri_mode::write);
    const u8 four[] = {9, 9, 9, 9};
    EXPECT_FALSE(w.expect(four, 4));
    w.absorb(target);
    // Neither refused write left a partial value behind.
    EXPECT_EQ(out, bytes({0, 0, 0}));
    w.absorb_impl(nullptr, 2); // a null source only skips
    EXPECT_EQ(w.size(), 2u);
}

TEST(chunkyseri, nested_record_round_trip) {
    std::vector<record> in{
        {7, "first", {1, 2, 3}, {u"a", u"\u00e9t\u00e9"}},
        {0xFFFFFFFF, "", {}, {}},
    };
    chunkyseri m(nullptr, 0, seri_mode::measure);
    m.absorb_container(in);
    // The measured size is used as it is, so a difference between measuring and writing shows in
    // the check of w.size() below.
    std::vector<u8> buf(m.size());
    chunkyseri w(buf.data(), buf.size(), seri_mode::write);
    w.absorb_container(in);
    EXPECT_EQ(w.size(), buf.size());

    std::vector<record> out;
    chunkyseri r(buf.data(), buf.size(), seri_mode::read);
    r.absorb_container(out);
    EXPECT_EQ(r.size(), buf.size());
    EXPECT_EQ(out, in);

    // Cut short, the read stops without passing the end or failing loudly.
    for (std::size_t cut = 0; cut < buf.size(); ++cut) {
        std::vector<u8> part(buf.begin(), buf.begin() + cut);
        std::vector<record> partial;
        chunkyseri pr(part.data(), part.size(), seri_mode::read);
        pr.absorb_container(partial);
        // How many records survive a cut is left open; only the position is bounded. The loop
        // starts with an empty buffer.
        EXPECT_LE(pr.size(), cut);
    }
}

TEST(chunkyseri, guest_path_is_stored_as_utf16) {
    guest_path path(u"C:\\System\\Apps\\GAME.app");
    chunkyseri m(nullptr, 0, seri_mode::measure);
    m.absorb(path);
    EXPECT_EQ(m.size(), 4u + 2u * path.size());

    std::vector<u8> buf(m.size());
    chunkyseri w(buf.data(), buf.size(), seri_mode::write);
    w.absorb(path);
    // The path has 23 units, so the low byte of the stored length holds all of it, and the whole
    // takes 4 + 2 * 23 = 50 bytes.
    EXPECT_EQ(buf[0], path.size());
    EXPECT_EQ(buf[4], 'C');
    EXPECT_EQ(buf[5], 0);

    guest_path back;
    chunkyseri r(buf.data(), buf.size(), seri_mode::read);
    r.absorb(back);
    EXPECT_EQ(back.text(), path.text());
    // The other spelling differs in letter case and separators and still has to give the same key.
    EXPECT_EQ(back.key(), guest_path(u"c:/system/apps/game.APP").key()); // the key is made again

    // A stored NUL cannot make a path: the old one stays and nothing throws.
    auto with_nul = bytes({2, 0, 0, 0, 'a', 0, 0, 0});
    guest_path kept(u"kept");
    chunkyseri nul(with_nul.data(), with_nul.size(), seri_mode::read);
    nul.absorb(kept);
    EXPECT_EQ(kept.text(), u"kept");
    // The text itself fitted, so its eight bytes are consumed although the path is refused. Values
    // stored after it can still be read.
    EXPECT_EQ(nul.size(), with_nul.size());
}
