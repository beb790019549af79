// Bitmap requests of the font and bitmap server: creation in its three
// request forms, size checks, resizing, loading from test-written
// multi-bitmap files by name and sharing, and the dirty notification.
#include "fbs_world.h"
#include "rom_bitmaps.h"

#include "../../loader/tests/support/icon_scenes.h"
#include "../../loader/tests/support/mbm_builder.h"
#include "svg_reference.h"
#include "support/config_test_support.h"

#include <services/fbs/bitmap_convert.h>
#include <services/fs/fs.h>

#include <kernel/svc/call_support.h>

#include <common/buffer.h>
#include <loader/mbm.h>
#include <loader/nvg.h>
#include <common/epocver.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::fbs_test {

namespace {

// Request status words are set to this before a send, so a request that has not completed can be
// told from one that has.
constexpr u32 status_pending = pending;

// Descriptor kinds: 0 a constant buffer (data at +4), 3 a modifiable buffer
// (maximum at +4, data at +8).
constexpr u32 kind_buf_c = 0;
constexpr u32 kind_buf = 3;

// Sends requests to the bitmap server from one test session. Arguments are written through host at
// fixed offsets, and their guest addresses come from at(), so both name the same memory. The
// offsets are reused from call to call: a reply has to be read before the next request that writes
// to the same place.
struct client : fbs_world {
    // Connects at once, so a test can send requests straight away. A constructor cannot use
    // ASSERT, so a failed connect is recorded and the test goes on.
    explicit client(int version)
        : fbs_world(version) {
        EXPECT_EQ(connect(), 0);
    }

    bool old_numbers() const { return kern->get_epoc_version() <= static_cast<int>(epocver::epoc81a); }
    // The client's number for a function.
    int number(int function) const {
        // Tests name functions by their newer numbers. On old versions 12 to 32 move up by 2, so
        // 14 becomes 16 and 31 becomes 33, and 55 becomes 19; numbers such as 2, 43, 54 and 74
        // stay.
        if (!old_numbers()) {
            return function;
        }
        if (function == 55) {
            return 19;
        }
        return function >= 12 && function <= 32 ? function + 2 : function;
    }

    void put_bytes(u32 at, const void *bytes, u32 size) { std::memcpy(host + at, bytes, size); }
    // A modifiable buffer holding the bytes, with room for max.
    void put_buf(u32 at, const void *bytes, u32 size, u32 max) {
        put(at, framework_test::des_info(kind_buf, size));
        put(at + 4, max);
        // With size 0 the data area keeps its earlier bytes and bytes may be null. Reply buffers
        // are prepared this way, with a length of 0 and room for max.
        if (size) {
            put_bytes(at + 8, bytes, size);
        }
    }
    void put_buf_c(u32 at, const void *bytes, u32 size) {
        put(at, framework_test::des_info(kind_buf_c, size));
        put_bytes(at + 4, bytes, size);
    }
    void put_name(u32 at, const std::u16string &name) {
        // The length counts 16-bit characters while the copy counts bytes: a name of 15 characters
        // has length 15 and copies 30 bytes.
        put(at, framework_test::des_info(kind_buf_c, static_cast<u32>(name.size())));
        put_bytes(at + 4, name.data(), static_cast<u32>(name.size() * 2));
    }
    address at(u32 offset) const { return base + offset; }

    // Returns a copy of the record as it is now, so it has to be taken again after a request that
    // may change the record.
    epoc::bitwise_bitmap record(u32 offset) const {
        epoc::bitwise_bitmap r;
        std::memcpy(&r, svr->shared_base() + offset, sizeof(r));
        return r;
    }
    // Looks the handle up in the session's own table. A closed or replaced handle gives null,
    // which the tests use to see that it is gone.
    fbsbitmap *bitmap(u32 handle) { return session()->objects().get<fbsbitmap>(handle); }
    epoc::bitmap_handle_triple triple_at(u32 at) const {
        epoc::bitmap_handle_triple t;
        std::memcpy(&t, host + at, sizeof(t));
        return t;
    }

    // Function 14 with the 24-byte form; the six reply words at 0x108.
    s32 create_specs(s32 width, s32 height, u32 mode) {
        const u32 words[6] = {static_cast<u32>(width), static_cast<u32>(height), mode, 0, 0, 0};
        // The buffer is modifiable because the reply overwrites the request. The length of 24 is
        // what marks this form.
        put_buf(0x100, words, 24, 24);
        return call(number(14), ipc_arg(static_cast<s32>(at(0x100)), arg_flags(0, framework_test::type_des8)));
    }
    // The triple is the last three of the six reply words, at 0x108 + 12 = 0x114.
    epoc::bitmap_handle_triple specs_triple() const { return triple_at(0x108 + 12); }

    // Function 14 with the 28-byte form; the triple in a buffer at 0x408.
    s32 create_v2(s32 width, s32 height, u32 mode, u32 uid, u32 minimum) {
        // Here the mode is the fifth word, not the third, followed by the uid and the smallest
        // data size wanted (0 for none).
        const u32 words[7] = {static_cast<u32>(width), static_cast<u32>(height), 0, 0, mode, uid, minimum};
        // The request is a constant buffer that cannot take a reply, so the triple needs the
        // second argument.
        put_buf_c(0x100, words, 28);
        put_buf(0x400, nullptr, 0, 12);
        return call(number(14), ipc_arg(static_cast<s32>(at(0x100)), static_cast<s32>(at(0x400)),
            arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des8)));
    }

    // Function 14 with the 544-byte form; the triple at 0x108 + 532.
    s32 create_legacy(s32 width, s32 height, u32 mode) {
        // The filler 0xA5 covers what the server is not told about, so a test can check that those
        // bytes come back unchanged. The triple fills the last 12 bytes: 532 + 12 = 544.
        std::vector<u8> words(544, 0xA5);
        const u32 head[3] = {static_cast<u32>(width), static_cast<u32>(height), mode};
        std::memcpy(words.data(), head, 12);
        put_buf(0x100, words.data(), 544, 544);
        return call(number(14), ipc_arg(static_cast<s32>(at(0x100)), arg_flags(0, framework_test::type_des8)));
    }

    // Function 15; the successor's triple in a buffer at 0x408.
    s32 resize(u32 handle, s32 width, s32 height) {
        // The length is reset to 0 before the call, but an earlier triple stays in the data area;
        // check the result before reading 0x408.
        put_buf(0x400, nullptr, 0, 12);
        return call(number(15), ipc_arg(static_cast<s32>(handle), width, height, static_cast<s32>(at(0x400)),
            arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_value) |
                arg_flags(3, framework_test::type_des8)));
    }

    // Function 55 at legacy level 0: the name in argument 2, id and share in
    // argument 1, the triple into a buffer at 0x108.
    s32 load_fast(const std::u16string &name, u32 id, bool share) {
        // This argument layout belongs to the newest level. The older levels pass the name, id and
        // share differently and are built by hand in the test on legacy levels.
        put_buf(0x100, nullptr, 0, 12);
        const u32 uid_type[3] = {id, share ? 1u : 0u, 0};
        put_buf_c(0x200, uid_type, 12);
        put_name(0x300, name);
        return call(number(55), ipc_arg(static_cast<s32>(at(0x100)), static_cast<s32>(at(0x200)),
            static_cast<s32>(at(0x300)),
            arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des8) |
                arg_flags(2, framework_test::type_des16)));
    }
};

struct form_case {
    int version;
    const char *name;
    bool data_in_large_chunk; // for a 20 x 20 16-bpp bitmap
    u32 settings;             // the record's settings word
};

constexpr u32 mode64k = epoc::display_mode_color64k;

// The settings word grows with the version: the mode alone on epoc6, the mode repeated in the
// second byte later, and on epoc80 also the width, 20, in the upper half.
const form_case form_cases[] = {
    {12, "epoc94", true, mode64k | (mode64k << 8)},
    {5, "epoc80", false, mode64k | (mode64k << 8) | (20u << 16)},
    {2, "epoc6", false, mode64k},
};

} // namespace

TEST(fbs_bitmap, the_three_creation_forms_give_the_record_the_handle_triple_and_reserve_rows) {
    for (const auto &c : form_cases) {
        for (int form = 0; form < 3; ++form) {
            SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(form));
            // A new client for each form gives an empty server, so the reuse check at the end does
            // not depend on bitmaps from earlier rounds.
            client w(c.version);
            s32 result = 0;
            epoc::bitmap_handle_triple t;
            if (form == 0) {
                result = w.create_specs(20, 20, mode64k);
                // Points into the shared memory, so the words have to be checked before another
                // request overwrites 0x108.
                const u32 *reply = reinterpret_cast<const u32 *>(w.host + 0x108);
                EXPECT_EQ(reply[0], 20u);
                EXPECT_EQ(reply[2], mode64k);
                t = w.specs_triple();
            } else if (form == 1) {
                result = w.create_v2(20, 20, mode64k, 0x9A2C, 0);
                // The top four bits of the word are the descriptor kind. The rest is the length,
                // which the server raised from 0 to 12.
                EXPECT_EQ(w.word(0x400) & 0xFFFFFFF, 12u);
                t = w.triple_at(0x408);
            } else {
                result = w.create_legacy(20, 20, mode64k);
                // The client's bytes come back around the triple.
                EXPECT_EQ(w.host[0x108 + 100], 0xA5);
                t = w.triple_at(0x108 + 532);
            }
            ASSERT_EQ(result, 0);
            fbsbitmap *bmp = w.bitmap(t.handle);
            ASSERT_NE(bmp, nullptr);
            // The triple carries the server's id for the bitmap and the record's offset in the
            // shared chunk. The handle means something only within this session.
            EXPECT_EQ(t.server_id, bmp->id);
            EXPECT_EQ(t.address_offset, bmp->location.offset);
            EXPECT_EQ(bmp->location.chunk, w.svr->shared_chunk());

            const epoc::bitwise_bitmap r = w.record(t.address_offset);
            EXPECT_EQ(r.uid, epoc::bitmap_uid);
            EXPECT_EQ(r.marker_first, epoc::bitmap_marker_first);
            EXPECT_EQ(r.marker_second, epoc::bitmap_marker_second);
            EXPECT_EQ(r.settings_.word, c.settings);
            // 20 pixels of 16 bits are 40 bytes, already whole words. Twenty such rows make 800
            // data bytes, and the header's size field adds its own 40.
            EXPECT_EQ(r.byte_width, 40u);
            EXPECT_EQ(r.header.bitmap_size, 40u + 800u);
            EXPECT_EQ(r.header.header_len, 40u);
            EXPECT_EQ(r.header.width, 20u);
            EXPECT_EQ(r.header.height, 20u);
            const auto ver = static_cast<epocver>(c.version);
            const u32 twips = static_cast<u32>(epoc::get_approximate_pixel_to_twips_mul(ver));
            EXPECT_EQ(r.header.twips_width, 20u * twips);
            EXPECT_EQ(r.header.bit_per_pixels, 16u);
            EXPECT_EQ(r.header.color, 1u);
            EXPECT_EQ(r.header.compression, 0u);
            EXPECT_EQ(r.spare, 0u);
            EXPECT_EQ(r.compressed_in_ram, 0u);
            EXPECT_NE(r.data_offset, 0);
            // The flag is the inverse of the large chunk: the same 800 bytes go to the large chunk
            // on epoc94 and to the shared heap on the two older versions.
            EXPECT_EQ(r.in_shared_heap, c.data_in_large_chunk ? 0 : 1);

            // No form gave a data size: 20 rows keep 3 reserve rows.
            const u32 reserve = 3;
            EXPECT_EQ(bmp->reserve_rows, reserve);
            const auto m = w.svr->bitmap_memory(*bmp);
            ASSERT_TRUE(m);
            EXPECT_EQ(m->in_large_chunk, c.data_in_large_chunk);
            // The reserve lies in front of the pixels in the same block: 3 rows of 40 bytes put
            // data 120 bytes after block.
            EXPECT_EQ(m->data - m->block, static_cast<std::ptrdiff_t>(reserve * 40));
            EXPECT_EQ(m->data_size, 800u);
            // New pixels start white while the reserve rows before them start as zero.
            EXPECT_TRUE(std::all_of(m->data, m->data + 800, [](u8 b) { return b == 0xFF; }));
            EXPECT_TRUE(std::all_of(m->block, m->data, [](u8 b) { return b == 0; }));

            // Closing the only handle frees record and data: the next bitmap
            // of the same size reuses both.
            const u8 *data = m->data;
            EXPECT_EQ(w.call(2, ipc_arg(static_cast<s32>(t.handle), arg_flags(0, type_value))), 0);
            // The second bitmap uses the 24-byte form whatever form is under test, since it is the
            // size that decides whether record and data fit the freed places.
            ASSERT_EQ(w.create_specs(20, 20, mode64k), 0);
            EXPECT_EQ(w.specs_triple().address_offset, t.address_offset);
            const auto again = w.svr->bitmap_memory(*w.bitmap(w.specs_triple().handle));
            ASSERT_TRUE(again);
            EXPECT_EQ(again->data, data);
        }
    }
}

TEST(fbs_bitmap, reserve_rows_grow_with_height_up_to_fifty) {
    client w(12);
    // The counts fit 15 percent of the height, rounded down and capped at 50: 6 gives 0, 20 gives
    // 3, and 400 would give 60.
    for (auto [height, rows] : {std::pair{20, 3u}, std::pair{400, 50u}, std::pair{1000, 50u}, std::pair{6, 0u}}) {
        SCOPED_TRACE(height);
        ASSERT_EQ(w.create_specs(4, height, epoc::display_mode_gray256), 0);
        fbsbitmap *bmp = w.bitmap(w.specs_triple().handle);
        ASSERT_NE(bmp, nullptr);
        EXPECT_EQ(bmp->reserve_rows, rows);
        const auto m = w.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m);
        // Four 8-bit pixels make a row of 4 bytes, so the reserve in bytes is the row count times
        // 4.
        EXPECT_EQ(m->data - m->block, static_cast<std::ptrdiff_t>(rows * 4));
    }
}

TEST(fbs_bitmap, data_of_4093_bytes_goes_to_the_large_chunk_on_epoc6_and_4092_does_not) {
    client w(2);
    // A 1 x 1 bitmap needs just 4 bytes, so it is the requested minimum that sets the data size
    // and picks the chunk.
    for (auto [size, large] : {std::pair{4093u, true}, std::pair{4092u, false}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(w.create_v2(1, 1, epoc::display_mode_gray256, 0x9A2C, size), 0);
        fbsbitmap *bmp = w.bitmap(w.triple_at(0x408).handle);
        ASSERT_NE(bmp, nullptr);
        const auto m = w.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->in_large_chunk, large);
        EXPECT_EQ(m->fields.in_shared_heap, large ? 0 : 1);
        EXPECT_EQ(m->data_size, size);
        if (large) {
            // Pixels in the large chunk must lie at or above its base.
            EXPECT_GE(m->data, w.svr->large_base());
        }
    }
}

TEST(fbs_bitmap, negative_and_oversized_requests_are_refused_with_nothing_allocated) {
    for (int version : {12, 5, 2}) {
        SCOPED_TRACE(version);
        client w(version);
        const std::size_t live = w.svr->object_container().live_count();
        // Notes which address a 76-byte block gets from the general heap. If the refused requests
        // leave nothing behind, the same request afterwards gets the same address.
        void *probe = w.svr->allocate_general_data_impl(76);
        w.svr->free_general_data_impl(probe);
        const u64 large_committed = w.svr->large_chunk()->committed();
        // Either a negative side or a byte count too large for the chunk. Two of the cases look
        // harmless once their product is cut to 32 bits.
        struct {
            s32 width, height;
            u32 mode;
        } const cases[] = {
            {-1, 10, mode64k},
            {10, -1, mode64k},
            {0x7FFFFFFF, 1, epoc::display_mode_color16mu},
            {0x7FFFFFFF, 0x7FFFFFFF, epoc::display_mode_gray2},
            // Byte width 0x40000 x 0x10000 rows: 2^34 bytes.
            {0x10000, 0x10000, epoc::display_mode_color16mu},
            // 2^32 + a row: wraps to a small size in 32 bits.
            {0x4000, 0x10001, epoc::display_mode_color16mu},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
            // The three forms unpack the size from different places, so the same sizes go through
            // each of them.
            EXPECT_EQ(w.create_specs(c.width, c.height, c.mode), epoc::error::argument);
            EXPECT_EQ(w.create_legacy(c.width, c.height, c.mode), epoc::error::argument);
            EXPECT_EQ(w.create_v2(c.width, c.height, c.mode, 0x9A2C, 0), epoc::error::argument);
        }
        // A minimum data size past the large chunk is refused too.
        EXPECT_EQ(w.create_v2(1, 1, epoc::display_mode_gray256, 0x9A2C, 0xFFFFFFF0u), epoc::error::argument);
        EXPECT_EQ(w.svr->object_container().live_count(), live);
        EXPECT_EQ(w.svr->large_chunk()->committed(), large_committed);
        void *again = w.svr->allocate_general_data_impl(76);
        EXPECT_EQ(again, probe);
        w.svr->free_general_data_impl(again);

        // The same sizes for a resize leave the bitmap as it was.
        ASSERT_EQ(w.create_specs(10, 10, mode64k), 0);
        const auto t = w.specs_triple();
        for (auto [width, height] : {std::pair{-1, 10}, std::pair{0x10000, 0x10000}}) {
            // A refused resize must come before any change: the record keeps its width and no
            // successor is linked.
            EXPECT_EQ(w.resize(t.handle, width, height), epoc::error::argument);
        }
        EXPECT_EQ(w.record(t.address_offset).header.width, 10u);
        EXPECT_EQ(w.bitmap(t.handle)->clean_bitmap, nullptr);
    }
}

namespace {

// Fills a 100 x 100 8-bpp bitmap with a pattern; returns its handle.
u32 patterned_bitmap(client &w) {
    // At 8 bits and width 100 a row is exactly 100 bytes, so pixel (x, y) is at y * 100 + x.
    EXPECT_EQ(w.create_specs(100, 100, epoc::display_mode_gray256), 0);
    const u32 handle = w.specs_triple().handle;
    const auto m = w.svr->bitmap_memory(*w.bitmap(handle));
    EXPECT_TRUE(m);
    // EXPECT_TRUE does not end the function, so the loop tests m again before writing through it.
    for (u32 y = 0; m && y < 100; ++y) {
        for (u32 x = 0; x < 100; ++x) {
            // The value wraps at 256: pixel (99, 99) is 297 + 693 = 990, stored as 222. Rows and
            // columns use different factors, so a wrong stride shows up in the check.
            m->data[y * 100 + x] = static_cast<u8>(x * 3 + y * 7);
        }
    }
    return handle;
}

void expect_resized_pixels(const epoc::bitmap_memory &m) {
    // A width of 50 is padded to 52 bytes, and 200 rows of that are 10400 bytes. The two padding
    // bytes of a row are not checked.
    ASSERT_EQ(m.fields.byte_width, 52u);
    ASSERT_EQ(m.data_size, 52u * 200);
    for (u32 y = 0; y < 200; ++y) {
        for (u32 x = 0; x < 50; ++x) {
            // The resize crops the right half of the old picture and adds 100 rows below it, which
            // are white in a successor.
            const u8 want = y < 100 ? static_cast<u8>(x * 3 + y * 7) : 0xFF;
            ASSERT_EQ(m.data[y * 52 + x], want) << x << ", " << y;
        }
    }
}

} // namespace

TEST(fbs_bitmap, a_resize_on_epoc94_makes_a_successor_with_the_old_pixels_and_thirty_reserve_rows) {
    client w(12);
    const u32 handle = patterned_bitmap(w);
    // Compared by address only: after the resize nothing in this test holds the old bitmap, so it
    // must not be read.
    fbsbitmap *old = w.bitmap(handle);
    ASSERT_EQ(w.resize(handle, 50, 200), 0);
    const auto t = w.triple_at(0x408);
    fbsbitmap *successor = w.bitmap(t.handle);
    ASSERT_NE(successor, nullptr);
    // On this version a resize makes a second object with its own server id, and the caller's
    // handle is replaced by the one in the reply.
    EXPECT_NE(successor, old);
    EXPECT_EQ(t.server_id, successor->id);
    // The old handle is closed; the old bitmap lives on as its successor's
    // predecessor only while something holds it.
    EXPECT_EQ(w.bitmap(handle), nullptr);
    // 200 rows give 30 reserve rows, placed before the pixels as at creation: 30 x 52 = 1560
    // bytes.
    EXPECT_EQ(successor->reserve_rows, 30u);
    const auto m = w.svr->bitmap_memory(*successor);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields.header.width, 50u);
    EXPECT_EQ(m->fields.header.height, 200u);
    EXPECT_EQ(m->data - m->block, 30 * 52);
    expect_resized_pixels(*m);
}

TEST(fbs_bitmap, a_successor_marks_the_old_bitmap_dirty_and_old_handles_follow_it) {
    client w(12);
    const u32 handle = patterned_bitmap(w);
    // A second handle, made by duplicating, keeps the old bitmap alive.
    EXPECT_EQ(w.call(16, ipc_arg(0x7777, arg_flags(0, type_value))), epoc::error::bad_handle);
    w.put_buf(0x600, nullptr, 0, 12);
    // The id of the same bitmap yields a second handle to one object, so closing the first handle
    // in the resize does not free it.
    ASSERT_EQ(w.call(16, ipc_arg(static_cast<s32>(w.bitmap(handle)->id), static_cast<s32>(w.at(0x600)),
                  arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
        0);
    const auto dup = w.triple_at(0x608);
    // The pointer stays usable after the resize below because dup still holds the bitmap.
    fbsbitmap *old = w.bitmap(dup.handle);
    ASSERT_EQ(old, w.bitmap(handle));
    ASSERT_EQ(w.resize(handle, 50, 200), 0);
    const auto t = w.triple_at(0x408);
    // Two traces of the replacement: the server's object links to the successor, and a bit in the
    // shared record tells the client that its bitmap is out of date.
    EXPECT_EQ(old->clean_bitmap, w.bitmap(t.handle));
    EXPECT_TRUE(w.record(dup.address_offset).settings_.dirty_bitmap());
    // Function 54 moves the old handle to the newest bitmap.
    w.put_buf(0x700, nullptr, 0, 12);
    // The request gives a new handle to the successor and closes the one passed in, so a second
    // request with the old handle fails.
    ASSERT_EQ(w.call(54, ipc_arg(static_cast<s32>(dup.handle), static_cast<s32>(w.at(0x700)),
                  arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
        0);
    EXPECT_EQ(w.triple_at(0x708).server_id, t.server_id);
    EXPECT_EQ(w.bitmap(dup.handle), nullptr);
    EXPECT_EQ(w.call(54, ipc_arg(static_cast<s32>(dup.handle), static_cast<s32>(w.at(0x700)),
                  arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
        epoc::error::bad_handle);
}

TEST(fbs_bitmap, a_resize_on_epoc80_changes_the_bitmap_in_place) {
    client w(5);
    const u32 handle = patterned_bitmap(w);
    // The pointer can be used after the resize here, because this version keeps the object and its
    // handle.
    fbsbitmap *bmp = w.bitmap(handle);
    const u32 id = bmp->id;
    const u32 offset = bmp->location.offset;
    ASSERT_EQ(w.resize(handle, 50, 200), 0);
    // Handle, object, id and record offset stay the same, so other holders see the new size
    // without asking. Only the pixel data moves to a new block.
    EXPECT_EQ(w.bitmap(handle), bmp);
    EXPECT_EQ(bmp->id, id);
    EXPECT_EQ(bmp->location.offset, offset);
    EXPECT_EQ(bmp->clean_bitmap, nullptr);
    EXPECT_EQ(bmp->reserve_rows, 30u);
    const auto m = w.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields.header.bitmap_size, 40u + 52 * 200);
    // On this version the settings word holds the width too, so the resize has to update it along
    // with the header.
    EXPECT_EQ(m->fields.settings_.get_width(), 50u);
    EXPECT_EQ(m->data - m->block, 30 * 52);
    // 200 x 52 bytes stays below the epoc80 large threshold.
    EXPECT_EQ(m->fields.in_shared_heap, 1);
    // The new rows are the old pixels, the rest zero (no white fill in place).
    for (u32 y = 0; y < 200; ++y) {
        for (u32 x = 0; x < 50; ++x) {
            const u8 want = y < 100 ? static_cast<u8>(x * 3 + y * 7) : 0;
            ASSERT_EQ(m->data[y * 52 + x], want) << x << ", " << y;
        }
    }
}

TEST(fbs_bitmap, a_resize_to_width_zero_on_epoc6_leaves_no_data) {
    client w(2);
    ASSERT_EQ(w.create_specs(10, 10, mode64k), 0);
    const auto t = w.specs_triple();
    // A width of 0 is accepted and leaves the record without data: the offset is 0 and the size
    // field counts just the 40 header bytes.
    ASSERT_EQ(w.resize(t.handle, 0, 10), 0);
    const auto r = w.record(t.address_offset);
    EXPECT_EQ(r.data_offset, 0);
    EXPECT_EQ(r.header.bitmap_size, 40u);
    EXPECT_EQ(w.resize(0x7777, 10, 10), -19);
}

TEST(fbs_bitmap, twips_compression_and_dirty_notification_requests) {
    client w(12);
    ASSERT_EQ(w.create_specs(10, 10, mode64k), 0);
    const auto t = w.specs_triple();
    const u32 value3 = arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_value);
    // Function 74 stores the two values it is given; they are not derived from the pixel size.
    EXPECT_EQ(w.call(74, ipc_arg(static_cast<s32>(t.handle), 111, 222, value3)), 0);
    EXPECT_EQ(w.record(t.address_offset).header.twips_width, 111u);
    EXPECT_EQ(w.record(t.address_offset).header.twips_height, 222u);
    EXPECT_EQ(w.call(74, ipc_arg(0x7777, 1, 1, value3)), -19);
    // No compression queue: both requests complete at once, nothing changes.
    for (int f : {31, 43}) {
        EXPECT_EQ(w.call(f, ipc_arg(static_cast<s32>(t.handle), arg_flags(0, type_value))), 0);
        EXPECT_EQ(w.call(f, ipc_arg(0x7777, arg_flags(0, type_value))), epoc::error::bad_handle);
    }
    EXPECT_EQ(w.record(t.address_offset).header.compression, 0u);

    // The first notification waits; a second completes at once with -14; a
    // cancel completes the first with -3 and itself with 0.
    EXPECT_EQ(static_cast<u32>(w.call(56, ipc_arg())), status_pending);
    const address first = w.base;
    w.put(0x800, status_pending);
    ASSERT_EQ(w.ss->send_receive(56, ipc_arg(), w.base + 0x800), 0);
    w.svr->process_accepted_msg();
    EXPECT_EQ(static_cast<s32>(w.word(0x800)), epoc::error::in_use);
    w.put(0x900, status_pending);
    ASSERT_EQ(w.ss->send_receive(57, ipc_arg(), w.base + 0x900), 0);
    w.svr->process_accepted_msg();
    EXPECT_EQ(static_cast<s32>(w.word(0x900)), 0);
    // The cancel has to complete the waiting request as well as itself, otherwise its client would
    // wait on.
    EXPECT_EQ(static_cast<s32>(w.word(first - w.base)), epoc::error::cancelled);
    // Afterwards a new one can wait again.
    EXPECT_EQ(static_cast<u32>(w.call(56, ipc_arg())), status_pending);
}

// A bitmap made for a record in the ROM can be taken into any session by its
// server id. It is shared by every process: whatever a session asks, in
// place or by a successor, the ROM's bytes stay as they were and every
// holder keeps the same bitmap.
TEST(fbs_bitmap, a_rom_bitmap_taken_by_its_server_id_refuses_every_change) {
    const u32 value3 = arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_value);
    // A successor at epoc94, in place at epoc93fp1 and epoc80.
    for (const int version : {12, 10, 5}) {
        SCOPED_TRACE(version);
        client w(version);
        test::rom_bitmaps rom(w.kern.get(), {{vec2(6, 4), epoc::display_mode_color64k}});
        ASSERT_TRUE(rom.mapped());
        // The server makes a bitmap object for a record that already lies in mapped ROM, so its
        // pixels are the ROM bytes themselves.
        fbsbitmap *made = w.svr->get_rom_bitmap(rom.records().at(0));
        ASSERT_NE(made, nullptr);
        ASSERT_TRUE(w.svr->bitmap_memory(*made).has_value());
        w.put_buf(0x500, nullptr, 0, 12);
        // Taking the bitmap by id gives a handle to the server's one object, not a copy, so a
        // change through this handle would reach other holders.
        ASSERT_EQ(w.call(w.number(16), ipc_arg(static_cast<s32>(made->id), static_cast<s32>(w.at(0x500)),
                      arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
            0);
        u32 handle = w.triple_at(0x508).handle;
        ASSERT_EQ(w.bitmap(handle), made);

        EXPECT_EQ(w.resize(handle, 12, 9), epoc::error::access_denied);
        // Width 0 is tried as well because it takes a different course in an ordinary bitmap,
        // where it drops the data.
        EXPECT_EQ(w.resize(handle, 0, 9), epoc::error::access_denied);
        EXPECT_TRUE(rom.unchanged());
        ASSERT_EQ(w.bitmap(handle), made);
        EXPECT_EQ(w.call(w.number(74), ipc_arg(static_cast<s32>(handle), 111, 222, value3)), epoc::error::argument);
        for (const int f : {31, 43}) {
            // The compression requests report success as they do for an ordinary bitmap; the
            // comparison with the ROM at the end shows that they wrote nothing.
            EXPECT_EQ(w.call(w.number(f), ipc_arg(static_cast<s32>(handle), arg_flags(0, type_value))), 0);
        }
        w.put_buf(0x600, nullptr, 0, 12);
        ASSERT_EQ(w.call(w.number(54), ipc_arg(static_cast<s32>(handle), static_cast<s32>(w.at(0x600)),
                      arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
            0);
        // Function 54 replaces the handle even when there is no successor, so the new one has to
        // be used from here on.
        handle = w.triple_at(0x608).handle;
        EXPECT_EQ(w.bitmap(handle), made);
        EXPECT_EQ(made->clean_bitmap, nullptr);
        // With no successor the search for the newest bitmap ends at the bitmap itself.
        EXPECT_EQ(made->final_clean(), made);
        EXPECT_TRUE(rom.unchanged());
    }
}

// Loading from files on a mounted drive.

namespace {

// A client whose kernel also has a file system with drive C mounted on a temporary host folder, so
// loads by name go through real files.
struct drive_client : client {
    test::data_dir dir;
    std::unique_ptr<io_system> io;

    explicit drive_client(int version = 12)
        : client(version) {
        io = std::make_unique<io_system>();
        io->set_epoc_ver(static_cast<epocver>(version));
        std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(static_cast<epocver>(version), "");
        io->add_filesystem(physical);
        // The folder is made before it is mounted, so the drive has a root to point to.
        std::filesystem::create_directories(dir.file("c"));
        EXPECT_TRUE(io->mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.file("c"))));
        kern->set_io_system(io.get());
    }
    // The io system is a member here and goes before the base class with the kernel in it, so the
    // kernel has to let go of the pointer first.
    ~drive_client() { kern->set_io_system(nullptr); }

    void write(const std::string &relative, const test::mbm::bytes &content) {
        // Writes straight into the host folder behind the drive: data/one.mbm becomes
        // C:\data\one.mbm for the guest.
        const std::string path = dir.file("c/" + relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    }
};

// One picture to store in a test file. rle_bits is the unit size for packing and compression the
// number written in the header, so the two have to agree.
struct source_image {
    const char *name;
    u32 width, height, bpp, color;
    int rle_bits; // 0: stored raw
    u32 compression;
};

// The sizes differ from picture to picture, and most widths need row padding: 17 pixels of 24 bits
// take 51 bytes and are stored as 60.
const source_image source_images[] = {
    {"raw 24-bit", 17, 9, 24, 1, 0, 0},
    {"rle 8", 33, 12, 8, 1, 8, 1},
    {"rle 12", 21, 10, 12, 1, 12, 2},
    {"rle 16", 19, 14, 16, 1, 16, 3},
    {"rle 24", 15, 11, 24, 1, 24, 4},
    {"raw 32-bit", 8, 8, 32, 1, 0, 0},
};

// Converts the unpacked source with the same converter that later reads the loaded bitmap. A
// mismatch therefore points to the load, not to the pixel formats.
std::vector<u8> rgba_of_source(const fbs_server &svr, const test::mbm::bitmap &b, const test::mbm::bytes &pixels) {
    loader::sbm_header h;
    h.bitmap_size = static_cast<u32>(40 + pixels.size());
    h.header_len = 40;
    h.width = b.width;
    h.height = b.height;
    h.bit_per_pixels = b.bpp;
    h.color = b.color;
    common::ro_buf_stream in(const_cast<u8 *>(pixels.data()), pixels.size());
    common::wo_growable_buf_stream out;
    // Uses the server's palette, as the loaded bitmap's conversion may, so both sides turn an
    // index into the same colour.
    EXPECT_TRUE(epoc::convert_to_rgba8888(svr.palette, in, out, h, -1, 0, false));
    const std::string s = out.content();
    return {s.begin(), s.end()};
}

void expect_source_pixels(drive_client &w, u32 handle, const test::mbm::bitmap &b, const test::mbm::bytes &source) {
    fbsbitmap *bmp = w.bitmap(handle);
    ASSERT_NE(bmp, nullptr);
    const auto r = w.record(bmp->location.offset);
    // Loading unpacks: whatever the file's compression, the record describes plain rows with
    // neither compression field set.
    EXPECT_EQ(r.header.compression, 0u);
    EXPECT_EQ(r.compressed_in_ram, 0u);
    EXPECT_EQ(r.header.width, b.width);
    EXPECT_EQ(r.header.height, b.height);
    common::wo_growable_buf_stream out;
    ASSERT_TRUE(epoc::convert_to_rgba8888(*w.svr, *bmp, out, false));
    const std::string got = out.content();
    const std::vector<u8> want = rgba_of_source(*w.svr, b, source);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const u8 *>(got.data())));
}

} // namespace

TEST(fbs_bitmap, a_load_from_a_file_handle_reads_the_file_the_file_server_opened) {
    drive_client w;
    test::mbm::bitmap b;
    b.width = 23;
    b.height = 7;
    b.bpp = 16;
    b.compression = 3;
    // A row of 23 pixels of 16 bits takes 46 bytes, padded to 48, written here as 24 x 2.
    const test::mbm::bytes pixels = test::mbm::pattern(24u * 2 * 7, 5);
    b.stored = test::mbm::compress(16, pixels);
    // The file holds the same picture twice, so that an id other than 0 can be asked for.
    w.write("data/handle.mbm", test::mbm::file_form({b, b}));

    auto *fs = w.kern->create<fs_server>(w.io.get());
    ASSERT_NE(fs, nullptr);
    auto *fss = w.kern->create<service::session>(fs, 0);
    fss->increase_access_count();
    // Sends one request to the file server and handles it at once, with a status word apart from
    // the one used for bitmap requests.
    auto fs_call = [&](int function, const ipc_arg &args) {
        w.put(0xA00, status_pending);
        EXPECT_EQ(fss->send_receive(function, args, w.base + 0xA00), 0);
        fs->process_accepted_msg();
        return static_cast<s32>(w.word(0xA00));
    };
    // The session has to be connected before it can open a file.
    ASSERT_EQ(fs_call(-1, ipc_arg()), 0);
    w.put_name(0xB00, u"C:\\data\\handle.mbm");
    w.put_buf(0xC00, nullptr, 0, 4);
    ASSERT_EQ(fs_call(30, ipc_arg(static_cast<s32>(w.at(0xB00)), 2, 0, static_cast<s32>(w.at(0xC00)),
                          arg_flags(0, framework_test::type_des16) | arg_flags(1, type_value) |
                              arg_flags(3, framework_test::type_des8))),
        0);
    // The open writes the file's handle into the reply buffer; this is the number within the
    // session that the load passes on.
    const u32 file_handle = w.word(0xC08);
    // The client refers to its file session by a kernel handle, so one is opened for its thread as
    // a guest would hold it.
    const u32 fs_handle = w.kern->open_handle_with_thread(w.thr, fss, kernel::owner_type::thread);
    ASSERT_NE(fs_handle, 0u);
    // The bitmap server has to know the file server, as it looks the file up there instead of
    // opening a path.
    w.svr->file_server = fs;

    auto load = [&](u32 session_handle, u32 subsession, u32 id) {
        w.put_buf(0x100, nullptr, 0, 12);
        const u32 uid_type[3] = {id, 0, 0};
        w.put_buf_c(0x200, uid_type, 12);
        // Arguments 2 and 3 name the file by session handle and file handle. The id travels in the
        // same 12-byte block as in a load by name.
        return w.call(17, ipc_arg(static_cast<s32>(w.at(0x100)), static_cast<s32>(w.at(0x200)),
            static_cast<s32>(session_handle), static_cast<s32>(subsession),
            arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des8) |
                arg_flags(2, type_value) | arg_flags(3, type_value)));
    };
    ASSERT_EQ(load(fs_handle, file_handle, 1), 0);
    expect_source_pixels(w, w.triple_at(0x108).handle, b, pixels);
    // A handle that names no file server session, or no such file.
    EXPECT_EQ(load(0x12345, file_handle, 0), epoc::error::argument);
    EXPECT_EQ(load(fs_handle, file_handle + 0x100, 0), epoc::error::argument);
}

TEST(fbs_bitmap, bitmaps_load_by_name_and_convert_to_their_source_pixels) {
    drive_client w;
    std::vector<test::mbm::bitmap> bitmaps;
    std::vector<test::mbm::bytes> sources;
    for (const auto &s : source_images) {
        test::mbm::bitmap b;
        b.width = s.width;
        b.height = s.height;
        b.bpp = s.bpp;
        b.color = s.color;
        b.compression = s.compression;
        const u32 row = static_cast<u32>(epoc::get_byte_width(static_cast<int>(s.width), static_cast<int>(s.bpp)));
        // The pattern covers whole rows including padding, because the file stores rows at their
        // padded width.
        test::mbm::bytes pixels = test::mbm::pattern(static_cast<u64>(row) * s.height, s.width);
        b.stored = s.rle_bits ? test::mbm::compress(s.rle_bits, pixels) : pixels;
        bitmaps.push_back(b);
        sources.push_back(pixels);
    }
    const test::mbm::bytes file = test::mbm::file_form(bitmaps);
    w.write("data/pictures.mbm", file);
    // The same file behind a leading block of 5 bytes: data from offset 28.
    test::mbm::bytes prefixed;
    // Five words make 20 bytes, the last holding the block's length of 5. The block ends at 25,
    // and the file proper starts at the next multiple of 4, which is 28.
    test::mbm::put32(prefixed, 0x101FB032);
    for (int i = 0; i < 3; ++i) {
        test::mbm::put32(prefixed, 0);
    }
    test::mbm::put32(prefixed, 5);
    prefixed.resize(28, 0xEE);
    prefixed.insert(prefixed.end(), file.begin(), file.end());
    w.write("data/prefixed.mbm", prefixed);

    for (const char16_t *name : {u"C:\\data\\pictures.mbm", u"C:\\data\\prefixed.mbm"}) {
        for (u32 i = 0; i < bitmaps.size(); ++i) {
            // Characters 8 and 9 are the first two of the file name, and "pr" tells prefixed.mbm
            // from pictures.mbm.
            SCOPED_TRACE(std::string(source_images[i].name) + (name[8] == u'p' && name[9] == u'r' ? " prefixed" : ""));
            ASSERT_EQ(w.load_fast(name, i, false), 0);
            expect_source_pixels(w, w.triple_at(0x108).handle, bitmaps[i], sources[i]);
        }
    }
    // An id past the file's bitmaps, a missing file, a file that is no
    // multi-bitmap file.
    EXPECT_EQ(w.load_fast(u"C:\\data\\pictures.mbm", 6, false), epoc::error::not_found);
    EXPECT_EQ(w.load_fast(u"C:\\data\\none.mbm", 0, false), epoc::error::not_found);
    w.write("data/junk.mbm", test::mbm::bytes(7, 1));
    const std::size_t live = w.svr->object_container().live_count();
    EXPECT_EQ(w.load_fast(u"C:\\data\\junk.mbm", 0, false), -20);
    // The failed load must not leave a bitmap object behind.
    EXPECT_EQ(w.svr->object_container().live_count(), live);
}

TEST(fbs_bitmap, two_shared_loads_give_one_bitmap_and_unshared_loads_two) {
    drive_client w;
    test::mbm::bitmap b;
    b.width = 4;
    b.height = 4;
    b.stored = test::mbm::pattern(16, 3);
    w.write("data/one.mbm", test::mbm::file_form({b}));
    ASSERT_EQ(w.load_fast(u"C:\\data\\one.mbm", 0, true), 0);
    const auto first = w.triple_at(0x108);
    // The same file spelled with other case and an extra "." folder. Sharing has to compare the
    // resolved path, or this would load a second copy.
    ASSERT_EQ(w.load_fast(u"c:\\DATA\\.\\one.mbm", 0, true), 0);
    const auto second = w.triple_at(0x108);
    // Each load gives a handle of its own, and both handles lead to one object, so each has to be
    // closed.
    EXPECT_NE(first.handle, second.handle);
    EXPECT_EQ(first.server_id, second.server_id);
    EXPECT_EQ(first.address_offset, second.address_offset);
    EXPECT_EQ(w.bitmap(first.handle), w.bitmap(second.handle));
    EXPECT_TRUE(w.bitmap(first.handle)->shared);
    ASSERT_EQ(w.load_fast(u"C:\\data\\one.mbm", 0, false), 0);
    // A load without sharing makes its own bitmap even though a shared one of the same picture
    // exists.
    EXPECT_NE(w.triple_at(0x108).server_id, first.server_id);
    // The cache forgets a bitmap once its last handle goes.
    EXPECT_EQ(w.call(2, ipc_arg(static_cast<s32>(first.handle), arg_flags(0, type_value))), 0);
    EXPECT_EQ(w.call(2, ipc_arg(static_cast<s32>(second.handle), arg_flags(0, type_value))), 0);
    // The list of shared bitmaps must drop the entry with the bitmap, or a later load could find
    // an object that is gone.
    EXPECT_TRUE(w.svr->shared_bitmaps.empty());
}

TEST(fbs_bitmap, a_load_by_name_follows_the_file_servers_read_rule_and_stays_on_the_drives) {
    drive_client w;
    test::mbm::bitmap b;
    b.width = 2;
    b.height = 2;
    b.stored = test::mbm::pattern(8, 1);
    const test::mbm::bytes file = test::mbm::file_form({b});
    const std::string own = get_private_path_trim_uid(w.pr, epocver::epoc94).utf8();
    // Drops the leading backslash and turns the others round, giving a host path relative to the
    // drive's folder.
    std::string own_folder = own.substr(1);
    std::replace(own_folder.begin(), own_folder.end(), '\\', '/');
    w.write(own_folder + "mine.mbm", file);
    w.write("private/10203333/theirs.mbm", file);
    w.write("sys/bin/system.mbm", file);
    w.write("resource/apps/shared.mbm", file);
    // A file beside the drive's folder that no guest path may reach.
    {
        std::ofstream out(w.dir.file("outside.mbm"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    const std::u16string own16(own.begin(), own.end());
    // The client may read its own private folder and ordinary folders. The other spellings must be
    // resolved before the rule is applied: \resource\..\sys\bin is still \sys\bin.
    const struct {
        std::u16string name;
        s32 result;
    } cases[] = {
        {u"C:" + own16 + u"mine.mbm", 0},
        {u"C:\\resource\\apps\\shared.mbm", 0},
        {u"C:\\private\\10203333\\theirs.mbm", epoc::error::permission_denied},
        {u"C:\\sys\\bin\\system.mbm", epoc::error::permission_denied},
        {u"C:\\resource\\..\\sys\\bin\\system.mbm", epoc::error::permission_denied},
        {u"C:/private/./10203333/theirs.mbm", epoc::error::permission_denied},
        {u"C:\\..\\outside.mbm", epoc::error::not_found},
        {u"C:\\data\\..\\..\\..\\outside.mbm", epoc::error::not_found},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(w.load_fast(c.name, 0, false), c.result);
    }
}

TEST(fbs_bitmap, duplicating_a_solid_colour_vector_icon_turns_it_into_plain_pixels) {
    client w(12);
    // The client asks for 24 bytes, the size of its icon block, but gets room for full rows: 32 x
    // 32 x 4 = 4096 bytes. The plain pixels can later replace the icon block.
    ASSERT_EQ(w.create_v2(32, 32, epoc::display_mode_color16mu, epoc::vector_icon_bitmap_uid, 24), 0);
    const auto t = w.triple_at(0x408);
    fbsbitmap *bmp = w.bitmap(t.handle);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(w.record(t.address_offset).uid, epoc::vector_icon_bitmap_uid);
    {
        // Scoped so that these pointers are not used after the request below, which rewrites
        // record and pixels; the memory is fetched again afterwards.
        const auto m = w.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m);
        ASSERT_EQ(m->data_size, 32u * 32 * 4);
        // Past the client's 24 bytes the data starts zeroed.
        EXPECT_TRUE(std::all_of(m->data + 24, m->data + m->data_size, [](u8 b) { return b == 0; }));
        // An icon block: header length 20, no vector bit, colour 0x112233.
        m->data[3] = 20;
        m->data[11] = 0;
        const u32 colour = 0x112233;
        std::memcpy(m->data + 16, &colour, 4);
    }
    w.put_buf(0x600, nullptr, 0, 12);
    // Duplicating is the step that converts: the reply names the same server id, and the record
    // changes from a vector icon to a plain bitmap at the same offset.
    ASSERT_EQ(w.call(16, ipc_arg(static_cast<s32>(bmp->id), static_cast<s32>(w.at(0x600)),
                  arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
        0);
    EXPECT_EQ(w.triple_at(0x608).server_id, bmp->id);
    const auto r = w.record(t.address_offset);
    EXPECT_EQ(r.uid, epoc::bitmap_uid);
    EXPECT_EQ(r.header.bitmap_size, 40u + 32 * 32 * 4);
    const auto m = w.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m);
    for (u32 i = 0; i < 32 * 32; ++i) {
        // The colour 0x112233 is written blue first, so the bytes are 33 22 11, with an opaque
        // fourth byte.
        ASSERT_EQ(m->data[i * 4], 0x33) << i;
        ASSERT_EQ(m->data[i * 4 + 1], 0x22) << i;
        ASSERT_EQ(m->data[i * 4 + 2], 0x11) << i;
        ASSERT_EQ(m->data[i * 4 + 3], 0xFF) << i;
    }
}

TEST(fbs_bitmap, a_vector_icon_whose_nvg_does_not_convert_stays_as_it_is) {
    client w(12);
    ASSERT_EQ(w.create_v2(16, 16, epoc::display_mode_color16mu, epoc::vector_icon_bitmap_uid, 24), 0);
    fbsbitmap *bmp = w.bitmap(w.triple_at(0x408).handle);
    ASSERT_NE(bmp, nullptr);
    if (const auto m = w.svr->bitmap_memory(*bmp)) {
        // The vector bit is set, but the data after the 20-byte header is still zero, so there is
        // no drawing to convert.
        m->data[3] = 20;
        m->data[11] = 0x20;
    }
    EXPECT_FALSE(w.svr->rasterize_nvg_bitmap(bmp));
    EXPECT_TRUE(w.log.contains("Failed to convert NVG bitmap to SVG for rendering!"));
    // On failure the uid stays that of a vector icon, so the record does not claim pixels it
    // lacks.
    EXPECT_EQ(w.record(bmp->location.offset).uid, epoc::vector_icon_bitmap_uid);
}

// The record's width, height and byte width are the guest's: an icon whose
// rows do not fit their stride, or whose render would pass the SVG cap, is
// refused before any buffer is made, and nothing around its data changes.
TEST(fbs_bitmap, a_vector_icon_whose_record_the_guest_widened_is_refused) {
    struct row {
        const char *what;
        s32 made_width;
        s32 made_height;
        u32 width;
        u32 height;
        u32 byte_width;
    };
    // Four bytes per pixel: 33 pixels need 132 bytes against a stride of 128. The last row's
    // stride does fit, 8200 x 4 = 32800, so there the side length alone is at fault.
    const row rows[] = {
        {"one pixel more than the stride holds", 32, 32, 33, 32, 128},
        {"a megapixel row over a 128-byte stride", 32, 32, 0x100000, 32, 128},
        {"a zero stride", 32, 32, 32, 32, 0},
        {"a side past the render cap", 8200, 1, 8200, 1, 8200 * 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        client w(12);
        ASSERT_EQ(w.create_v2(r.made_width, r.made_height, epoc::display_mode_color16mu, epoc::vector_icon_bitmap_uid,
                      24),
            0);
        fbsbitmap *bmp = w.bitmap(w.triple_at(0x408).handle);
        ASSERT_NE(bmp, nullptr);
        auto m = w.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m && m->data);
        // The icon block is a valid solid colour, which needs no drawing, so a refusal has to come
        // from the changed sizes.
        const u32 colour = 0x112233;
        m->data[3] = 20;
        m->data[11] = 0;
        std::memcpy(m->data + 16, &colour, 4);
        u8 *const data = m->data;
        const u64 size = m->data_size;
        // The block's own bytes and 64 after it, as the guest left them.
        const u64 room = m->in_large_chunk
            ? w.svr->large_chunk()->committed() - static_cast<u64>(data - w.svr->large_base())
            : w.svr->shared_chunk()->committed() - static_cast<u64>(data - w.svr->shared_base());
        const u64 watched = std::min<u64>(size + 64, room);
        const std::vector<u8> before(data, data + watched);
        // Writes through object into the shared record itself, after the bitmap was made, as a
        // guest can at any time.
        m->object->header.width = r.width;
        m->object->header.height = r.height;
        m->object->byte_width = r.byte_width;
        EXPECT_FALSE(w.svr->rasterize_nvg_bitmap(bmp));
        // The bytes must match both inside the icon's data and just after it, so neither a partial
        // render nor an overrun goes unnoticed.
        EXPECT_TRUE(std::equal(before.begin(), before.end(), data));
        EXPECT_EQ(w.record(bmp->location.offset).uid, epoc::vector_icon_bitmap_uid);
    }
}

// Function 16 on a 32 x 32 icon holding the NVG of a scene: the plain pixels
// are rsvg-convert's render of the converted text, alpha kept only by the
// modes that have it.
TEST(fbs_bitmap, duplicating_a_vector_icon_renders_its_nvg_like_rsvg_convert) {
    if (!svg_test::have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    }
    const test::nvg::bytes nvg = test::icons::nvg_scenes()[0].commands;
    common::ro_buf_stream in(nvg.data(), nvg.size());
    common::wo_growable_buf_stream text;
    std::vector<loader::nvg_convert_error_description> errors;
    loader::nvg_options options{32, 32, 0};
    // The reference starts from the same SVG text that the project's converter makes, so the
    // comparison covers rendering and pixel storage but not the NVG conversion itself.
    ASSERT_TRUE(loader::convert_nvg_to_svg(in, text, errors, &options));
    const auto want = svg_test::rsvg_convert(text.content());
    ASSERT_TRUE(want);
    ASSERT_EQ(want->width, 32u);
    ASSERT_EQ(want->height, 32u);
    for (const u32 mode : {epoc::display_mode_color16ma, epoc::display_mode_color16mu}) {
        SCOPED_TRACE(mode);
        client w(12);
        const u32 header = 20;
        // The data has to hold the 20-byte header and the commands. It may come out larger, since
        // full rows of pixels are the lower limit.
        ASSERT_EQ(w.create_v2(32, 32, mode, epoc::vector_icon_bitmap_uid, header + static_cast<u32>(nvg.size())), 0);
        fbsbitmap *bmp = w.bitmap(w.triple_at(0x408).handle);
        ASSERT_NE(bmp, nullptr);
        {
            const auto m = w.svr->bitmap_memory(*bmp);
            ASSERT_TRUE(m);
            ASSERT_GE(m->data_size, header + nvg.size());
            m->data[3] = header;
            m->data[11] = 0x20;
            std::memcpy(m->data + header, nvg.data(), nvg.size());
        }
        w.put_buf(0x600, nullptr, 0, 12);
        ASSERT_EQ(w.call(16, ipc_arg(static_cast<s32>(bmp->id), static_cast<s32>(w.at(0x600)),
                      arg_flags(0, type_value) | arg_flags(1, framework_test::type_des8))),
            0);
        const auto m = w.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->fields.uid, epoc::bitmap_uid);
        ASSERT_EQ(m->fields.byte_width, 32u * 4);
        std::vector<u8> got(32 * 32 * 4);
        std::vector<u8> reference = want->bytes;
        for (u32 i = 0; i < 32 * 32; ++i) {
            // The bitmap stores blue first and the reference red first, so the first and third
            // bytes are swapped.
            got[i * 4] = m->data[i * 4 + 2];
            got[i * 4 + 1] = m->data[i * 4 + 1];
            got[i * 4 + 2] = m->data[i * 4];
            got[i * 4 + 3] = m->data[i * 4 + 3];
            // This mode stores no transparency, so its fourth byte is expected to be 0xFF wherever
            // the reference has alpha.
            if (mode == epoc::display_mode_color16mu) {
                reference[i * 4 + 3] = 0xFF;
            }
        }
        // Allows a difference of 1 per byte, as two renderers may round differently.
        EXPECT_LE(svg_test::max_difference(got, reference), 1);
    }
}

TEST(fbs_bitmap, a_load_by_name_reads_its_arguments_by_legacy_level) {
    test::mbm::bitmap b;
    b.width = 6;
    b.height = 3;
    b.bpp = 8;
    // Six 8-bit pixels are padded to a row of 8 bytes.
    const test::mbm::bytes pixels = test::mbm::pattern(8u * 3, 9);
    b.stored = test::mbm::compress(8, pixels);
    b.compression = 1;
    const test::mbm::bytes file = test::mbm::file_form({b, b});
    const std::u16string name = u"C:\\data\\levels.mbm";
    {
        SCOPED_TRACE("epoc80: the 532-byte record in argument 1");
        drive_client w(5);
        w.write("data/levels.mbm", file);
        // The record starts with the name's length, its maximum and room for 256 characters: 8 +
        // 512 = 520. The id and the share flag follow at 520 and 524.
        std::vector<u8> info(532, 0);
        const u32 length = static_cast<u32>(name.size());
        std::memcpy(info.data(), &length, 4);
        const u32 max = 256;
        std::memcpy(info.data() + 4, &max, 4);
        std::memcpy(info.data() + 8, name.data(), name.size() * 2);
        // Id 1 with sharing on; reading the fields in the wrong place would lose the share flag
        // checked below.
        const u32 id_share[2] = {1, 1};
        std::memcpy(info.data() + 520, id_share, 8);
        w.put_buf(0x100, nullptr, 0, 12);
        w.put_buf_c(0x200, info.data(), 532);
        ASSERT_EQ(w.call(w.number(55), ipc_arg(static_cast<s32>(w.at(0x100)), static_cast<s32>(w.at(0x200)),
                      arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des8))),
            0);
        expect_source_pixels(w, w.triple_at(0x108).handle, b, pixels);
        EXPECT_TRUE(w.bitmap(w.triple_at(0x108).handle)->shared);
    }
    {
        SCOPED_TRACE("epoc6: the name in argument 1, id and share as values");
        drive_client w(2);
        w.write("data/levels.mbm", file);
        w.put_buf(0x100, nullptr, 0, 12);
        w.put_name(0x300, name);
        // Id 1 and share 0 go straight into arguments 2 and 3, so there is no record to unpack on
        // this level.
        ASSERT_EQ(w.call(w.number(55), ipc_arg(static_cast<s32>(w.at(0x100)), static_cast<s32>(w.at(0x300)), 1, 0,
                      arg_flags(0, framework_test::type_des8) | arg_flags(1, framework_test::type_des16) |
                          arg_flags(2, type_value) | arg_flags(3, type_value))),
            0);
        expect_source_pixels(w, w.triple_at(0x108).handle, b, pixels);
        EXPECT_FALSE(w.bitmap(w.triple_at(0x108).handle)->shared);
        // Without its name the request is refused.
        EXPECT_EQ(w.call(w.number(55), ipc_arg(static_cast<s32>(w.at(0x100)), arg_flags(0, framework_test::type_des8))),
            epoc::error::argument);
    }
}

namespace {

// Data that decodes short of its rows (a cut run-length stream, raw data
// whose header claims less) still loads as height rows of the byte width, its
// tail zero; data that fills them loads as it is.
TEST(fbs_bitmap, loaded_data_holds_every_row_even_when_it_decodes_short) {
    struct row {
        const char *name;
        int rle_bits; // 0: raw
        u32 compression;
        u64 kept; // of the rows' bytes, how many the file holds
    };
    constexpr u32 width = 33, height = 12; // 8 bits per pixel: 36 bytes a row
    constexpr u64 rows = 36 * height;
    const row rows_table[] = {
        {"rle 8 cut to half", 8, 1, rows / 2},
        {"rle 8 whole", 8, 1, rows},
        {"raw with a header claiming 100 bytes", 0, 0, 100},
        {"raw whole", 0, 0, rows},
    };
    for (const auto &r : rows_table) {
        SCOPED_TRACE(r.name);
        client w(12);
        const test::mbm::bytes pixels = test::mbm::pattern(rows, 3);
        // The pixels are cut before packing, so the run-length stream is well formed and simply
        // ends early.
        const test::mbm::bytes kept(pixels.begin(), pixels.begin() + static_cast<std::ptrdiff_t>(r.kept));
        test::mbm::bitmap b;
        b.width = width;
        b.height = height;
        b.bpp = 8;
        b.compression = r.compression;
        b.stored = r.rle_bits ? test::mbm::compress(r.rle_bits, kept) : kept;
        test::mbm::bytes file = test::mbm::file_form({b});
        common::ro_buf_stream in(file.data(), file.size());
        loader::mbm_file mbm(&in);
        ASSERT_TRUE(mbm.do_read_headers());
        u64 size = 0;
        // Starts at a value outside the two accepted ones, so a load that sets no code fails the
        // check.
        int code = -1;
        u8 *data = w.svr->load_data_to_rom(mbm, 0, size, code);
        ASSERT_NE(data, nullptr);
        ASSERT_TRUE(code == 0 || code == 4) << code; // the large chunk or the shared heap
        // The size covers whole rows, 36 x 12 = 432 bytes, even when the file holds 216 or 100 of
        // them.
        EXPECT_EQ(size, rows);
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), data));
        // For the two whole cases this range is empty and passes; for the cut ones it shows that
        // no old heap contents reach the guest.
        EXPECT_TRUE(std::all_of(data + r.kept, data + rows, [](u8 v) { return v == 0; }));
        // The code says which allocator owns the block, and it has to go back to that one. For the
        // large chunk the pointer is first moved back by the large data offset.
        EXPECT_TRUE(code == 4 ? w.svr->free_general_data_impl(data)
                              : w.svr->free_large_data(data - w.svr->large_data_offset()));
    }
}

} // namespace

} // namespace tavrin::fbs_test
