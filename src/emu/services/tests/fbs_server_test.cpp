// The font and bitmap server's chunks, sessions and dispatch, guest bitmap
// records and the accessor that guards every use of them.
#include "fbs_world.h"

#include <services/fbs/bitmap_convert.h>

#include <common/buffer.h>
#include <common/rle.h>
#include <kernel/state_archive.h>
#include <kernel/sync.h>

#include <gtest/gtest.h>

#include <common/path.h>

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

namespace tavrin::fbs_test {

namespace {

// What a server for one system version must show after its first connect. The tests that use other
// versions rely on the same thresholds and levels.
struct version_case {
    int version;
    const char *name;
    u64 shared_max;
    u64 large_max;
    u32 large_data_offset;
    int legacy_level;
    bool current_mode_support;
    bool dirty_support;
    bool glyph_block;
};

// The rows sit on both sides of each change: the name gains its "!" at 6, the shared chunk shrinks
// by 8, the glyph block is gone by 10, and the data offset in the large chunk appears at 13.
const version_case version_cases[] = {
    {2, "Fontbitmapserver", 0x600000, 0x6000000, 0, 5, false, false, true},
    {4, "Fontbitmapserver", 0x600000, 0x6000000, 0, 4, false, false, true},
    {5, "Fontbitmapserver", 0x600000, 0x6000000, 0, 3, true, false, true},
    {6, "!Fontbitmapserver", 0x600000, 0x6000000, 0, 3, true, false, true},
    {8, "!Fontbitmapserver", 0x200000, 0x6000000, 0, 3, true, false, true},
    {10, "!Fontbitmapserver", 0x200000, 0x6000000, 0, 2, true, false, false},
    {12, "!Fontbitmapserver", 0x200000, 0x6000000, 0, 0, true, true, false},
    {13, "!Fontbitmapserver", 0x200000, 0x8000000, 8, 0, true, true, false},
};

} // namespace

TEST(fbs_server, the_first_connect_makes_both_chunks_and_a_session_by_version) {
    for (const auto &c : version_cases) {
        SCOPED_TRACE(c.version);
        fbs_world w(c.version);
        EXPECT_EQ(w.svr->name(), c.name);
        // Building the server makes no chunks. The first connect does, so anything that reads the
        // chunks has to come after it.
        EXPECT_FALSE(w.svr->initialized());
        ASSERT_EQ(w.connect(), 0);
        ASSERT_TRUE(w.svr->initialized());
        EXPECT_EQ(w.svr->shared_chunk()->name(), "FbsSharedChunk");
        EXPECT_EQ(w.svr->large_chunk()->name(), "FbsLargeChunk");
        EXPECT_GE(w.svr->shared_chunk()->committed(), fbs_server::shared_chunk_committed);
        EXPECT_EQ(w.svr->shared_chunk()->max_size(), c.shared_max);
        EXPECT_EQ(w.svr->large_chunk()->max_size(), c.large_max);
        EXPECT_EQ(w.svr->large_data_offset(), c.large_data_offset);
        EXPECT_EQ(w.svr->legacy_level(), c.legacy_level);
        ASSERT_NE(w.svr->large_bitmap_access_mutex(), nullptr);
        EXPECT_EQ(w.svr->large_bitmap_access_mutex()->name(), "FbsLargeBitmapAccess");
        EXPECT_EQ(w.svr->palette, epoc::builtin_palette_256(c.version >= 13));
        // No palette library on the device: the built-in table stays.
        w.svr->initialize_palette();
        EXPECT_EQ(w.svr->palette, epoc::builtin_palette_256(c.version >= 13));
        fbscli *cli = w.session();
        ASSERT_NE(cli, nullptr);
        EXPECT_EQ(cli->support_current_display_mode, c.current_mode_support);
        EXPECT_EQ(cli->support_dirty_bitmap, c.dirty_support);
        EXPECT_EQ(cli->legacy_glyph_block != nullptr, c.glyph_block);
        if (cli->legacy_glyph_block) {
            // The glyph block is known by a host pointer and a guest address. Both must name the
            // same byte, so the guest address is the chunk's guest base plus the block's distance
            // from the host base.
            EXPECT_EQ(cli->legacy_glyph_block_address,
                w.svr->shared_chunk()->base(nullptr) +
                    static_cast<u32>(cli->legacy_glyph_block - w.svr->shared_base()));
        }
        // A second connect keeps the chunks.
        kernel::chunk *shared = w.svr->shared_chunk();
        // Making the chunks again would leave every guest address and host pointer into the first
        // ones stale, so the same chunk object has to remain.
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(w.svr->shared_chunk(), shared);
    }
}

TEST(fbs_server, heap_requests_before_initialisation_fail_with_a_log_line) {
    fbs_world w;
    // No connect has been made, so there are no heaps. Allocation answers null and freeing answers
    // false, and the log line names the cause.
    EXPECT_EQ(w.svr->allocate_general_data_impl(16), nullptr);
    EXPECT_EQ(w.svr->allocate_bitmap_pixels(16), nullptr);
    EXPECT_FALSE(w.svr->free_large_data(nullptr));
    EXPECT_TRUE(w.log.contains("FBS server hasn't initialized yet"));
}

TEST(fbs_server, a_loaded_state_gives_the_connection_ids_it_gave_after_its_save) {
    fbs_world w(12);
    ASSERT_EQ(w.connect(), 0);
    kernel::state_archive archive;
    w.svr->snapshot_state(archive);
    // These two connections come after the save and move the counter on by two. Without the
    // restore below, the last call would answer 0x1237.
    EXPECT_EQ(w.call(0, ipc_arg()), 0x1235);
    EXPECT_EQ(w.call(0, ipc_arg()), 0x1236);
    // The same snapshot_state both saves and loads, and the archive's direction decides which.
    // Rewinding is needed so that loading starts at the first value saved.
    archive.set_loading(true);
    archive.rewind();
    w.svr->snapshot_state(archive);
    EXPECT_EQ(w.call(0, ipc_arg()), 0x1235);
}

TEST(fbs_server, a_connect_without_a_version_makes_no_session_but_completes) {
    // Before epoc7 the version is a record in argument 1.
    fbs_world w(2);
    // Function -1 is the connect. It completes with 0 even though the version record is absent,
    // and the server is set up by then, but there is no session object to use afterwards.
    EXPECT_EQ(w.call(-1, ipc_arg()), 0);
    EXPECT_EQ(w.session(), nullptr);
    EXPECT_TRUE(w.svr->initialized());
}

TEST(fbs_server, session_initialisation_gives_connection_ids_or_the_session_handle) {
    {
        fbs_world w(12);
        ASSERT_EQ(w.connect(), 0);
        // From this version the answer is the connection id itself, taken from a running counter,
        // so a second call on the same session replaces its id with the next one.
        EXPECT_EQ(w.call(0, ipc_arg()), 0x1235);
        EXPECT_EQ(w.call(0, ipc_arg()), 0x1236);
        EXPECT_EQ(w.session()->connection_id, 0x1236u);
    }
    {
        fbs_world w(8);
        ASSERT_EQ(w.connect(), 0);
        // Here the answer is a plain 0, and the id becomes the session's handle, 0x4321 in this
        // world. The counter must stay at its first value, 0x1235, because no id was drawn from
        // it.
        EXPECT_EQ(w.call(0, ipc_arg()), 0);
        EXPECT_EQ(w.session()->connection_id, 0x4321u);
        EXPECT_EQ(w.svr->connection_counter().load(), 0x1235u);
    }
}

TEST(fbs_server, dispatch_answers_unknown_functions_and_handles) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    struct call_case {
        int function;
        s32 expected;
        const char *log;
    };
    // An unknown function completes with -5 and a log line holding its number in hex: 75 is 0x4B.
    // Rows with a null log compare the result code alone.
    const call_case cases[] = {
        {1, -5, "Unhandled FBScli opcode 0x1"},
        {75, -5, "Unhandled FBScli opcode 0x4B"},
        {59, -5, nullptr},
        // No font store entries: no typefaces.
        {4, 0, nullptr},
        // A creation request without its descriptor.
        {14, -6, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.function);
        w.log.clear();
        EXPECT_EQ(w.call(c.function, ipc_arg()), c.expected);
        if (c.log) {
            EXPECT_TRUE(w.log.contains(c.log)) << w.log.text();
        }
    }
    // Closing: an unknown handle, then a real one (its reference goes).
    EXPECT_EQ(w.call(2, ipc_arg(0x10001, arg_flags(0, type_value))), -8);
    fbsbitmap *b = make_test_bitmap(*w.svr, 4, 4, 32, 64);
    ASSERT_NE(b, nullptr);
    // A new bitmap starts with no references, and adding it to the session's handle table takes
    // the first one.
    const u32 handle = w.session()->objects().add(b);
    EXPECT_EQ(b->count, 1);
    // Closing the handle drops the last reference, and the container then destroys the bitmap. The
    // handle is gone too, so closing it a second time answers -8 like one never given out.
    EXPECT_EQ(w.call(2, ipc_arg(static_cast<s32>(handle), arg_flags(0, type_value))), 0);
    EXPECT_EQ(w.svr->object_container().live_count(), 0u);
    EXPECT_EQ(w.call(2, ipc_arg(static_cast<s32>(handle), arg_flags(0, type_value))), -8);
    // Twips: both integers, or -6.
    EXPECT_EQ(w.call(11, ipc_arg(120, 240, arg_flags(0, type_value) | arg_flags(1, type_value))), 0);
    // The two arguments keep their order: the first goes to index 0 and the second to index 1.
    EXPECT_EQ(w.svr->pixel_size_in_twips[0], 120);
    EXPECT_EQ(w.svr->pixel_size_in_twips[1], 240);
}

TEST(fbs_server, old_clients_functions_are_renumbered_before_dispatch) {
    fbs_world w(6);
    ASSERT_EQ(w.connect(), 0);
    // Creation and fast load without their arguments answer -6; unrenumbered
    // they would reach duplication (-8) and nothing (-5).
    const std::tuple<int, s32, const char *> cases[] = {
        {16, -6, nullptr},             // create
        {19, -6, nullptr},             // load fast
        {12, -6, nullptr}, // nearest font, without its request
        {35, -6, nullptr}, // not rewritten
        {14, -6, nullptr}, // font by UID
    };
    // For this client 14 asks for a font by UID, while in the dispatch test above the same number
    // is a creation request. The number alone does not tell what is asked; the client's version
    // does.
    for (const auto &[function, code, line] : cases) {
        SCOPED_TRACE(function);
        w.log.clear();
        EXPECT_EQ(w.call(function, ipc_arg()), code);
        if (line) {
            EXPECT_TRUE(w.log.contains(line)) << w.log.text();
        }
    }
}

TEST(fbs_server, legacy_level_on_epoc94_follows_the_guest_opening_the_mutex) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    EXPECT_EQ(w.svr->legacy_level(), 0);
    // Raising the access count stands for the guest opening the mutex by its name. That alone
    // moves the level from 0 to 1, so the level must be asked for afresh and not kept from the
    // connect.
    w.svr->large_bitmap_access_mutex()->increase_access_count();
    EXPECT_EQ(w.svr->legacy_level(), 1);
    // Opening the mutex is not holding it, so the heap still counts as free to use.
    EXPECT_FALSE(w.svr->is_heap_busy());
}

TEST(fbs_server, large_bitmap_rule_by_legacy_level) {
    struct size_case {
        int version;
        u32 size;
        bool large;
    };
    // The limits fit sizes rounded up to whole words: 0xFFFD becomes 0x10000 and 4093 becomes
    // 4096, and both are large, while 0xFFFC and 4092 stay just below. Version 12 counts even 4
    // bytes as large.
    const size_case cases[] = {
        {12, 4, true}, {12, 100, true},
        {5, 0xFFFC, false}, {5, 0xFFFD, true}, {5, 0x10000, true},
        {2, 4092, false}, {2, 4093, true}, {2, 4096, true},
        {4, 4092, false}, {4, 4093, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.size);
        fbs_world w(c.version);
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(w.svr->is_large_bitmap(c.size), c.large);
    }
}

TEST(fbs_bitmap, construct_writes_the_76_guest_bytes) {
    // The buffer holds the 76-byte record, 16 reserve bytes and 32 bytes for data. The 0xCC
    // filling shows which bytes construct leaves alone.
    std::vector<u8> mem(76 + 16 + 32, 0xCC);
    auto *b = reinterpret_cast<epoc::bitwise_bitmap *>(mem.data());
    loader::sbm_header h;
    // The bitmap size counts its own 40-byte header, so the data is 60 - 40 = 20 bytes long.
    h.bitmap_size = 40 + 20;
    h.header_len = 40;
    h.width = 5;
    h.height = 2;
    h.bit_per_pixels = 12;
    h.color = 1;
    h.compression = 0;
    u8 *data = mem.data() + 76 + 16;
    b->construct(h, epoc::display_mode_color4k, data, mem.data(), true, true, 16);
    const u8 *raw = mem.data();
    // Fields are read by byte offset and not by member name, because guest code finds them by
    // offset. A member added or moved in the struct fails here even if the host code still agrees
    // with itself.
    auto at = [&](u32 off) {
        u32 v = 0;
        std::memcpy(&v, raw + off, 4);
        return v;
    };
    EXPECT_EQ(at(0), 0x10000040u);
    EXPECT_EQ(at(4), 0x0A0Au); // initial and current mode 10
    EXPECT_EQ(at(8), 0xDEADFB88u);
    EXPECT_EQ(at(12), 0xDEADFB55u);
    // Each 12-bit pixel takes two bytes, so the row needs 10 bytes and is rounded up to 12.
    EXPECT_EQ(at(16), 12u); // 5 pixels of 12 bits in whole words
    EXPECT_EQ(at(20), 60u);
    EXPECT_EQ(at(28), 5u);
    EXPECT_EQ(at(44), 12u);
    EXPECT_EQ(at(60), 0u);
    // The data begins 92 bytes in, yet the stored offset is 76: it leaves out the 16 reserve bytes
    // and points at their start.
    EXPECT_EQ(static_cast<s32>(at(64)), 76);
    EXPECT_EQ(at(68), 0u);
    EXPECT_EQ(raw[72], 0);
    EXPECT_EQ(raw[73], 0);
    // The reserve bytes are zeroed, the data white in 4K units.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(raw[76 + i], 0) << i;
    }
    for (int i = 0; i < 20; i += 2) {
        // A white 4K pixel is 0x0FFF in a 16-bit unit, low byte first. An 0xFF in every byte would
        // also set the four unused bits.
        EXPECT_EQ(data[i], 0xFF);
        EXPECT_EQ(data[i + 1], 0x0F);
    }
    // The fill ends with the 20 data bytes given by the header, so the next byte still has its old
    // value.
    EXPECT_EQ(data[20], 0xCC);
    EXPECT_EQ(b->current_display_mode(), epoc::display_mode_color4k);
    // Old levels store compression types raised by 50, and compression_type takes the 50 off
    // again: 53 reads as 3.
    b->header.compression = 53;
    EXPECT_EQ(b->compression_type(), 3u);
}

TEST(fbs_bitmap, post_construct_by_legacy_level) {
    struct level_case {
        int level;
        u32 compression;
        u32 data_size;
        u8 in_shared_heap;
        u32 compression_after;
        u32 settings_high; // bits 16-31 after
    };
    // Levels 5 and 4 raise types 1 and 2 by 50, while 3 stays. Level 3 puts the width in the high
    // half. Levels 2 and 1 put a large-bitmap flag there: level 1 sets it for a record outside the
    // shared heap, level 2 for uncompressed data or for compressed data above 4092 bytes. Level 0
    // changes nothing.
    const level_case cases[] = {
        {5, 1, 100, 1, 51, 0}, {4, 2, 100, 1, 52, 0}, {4, 3, 100, 1, 3, 0},
        {1, 0, 100, 0, 0, 1}, {1, 0, 100, 1, 0, 0},
        {2, 1, 4093, 1, 1, 1}, {2, 1, 4092, 1, 1, 0}, {2, 0, 10, 1, 0, 1},
        {3, 0, 100, 1, 0, 300}, {0, 1, 100, 1, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.level << " " << c.compression << " " << c.data_size);
        epoc::bitwise_bitmap b;
        // post_construct has no size argument and can take the data size from the header alone, as
        // the bitmap size less the header's 40 bytes.
        b.header.bitmap_size = c.data_size + 40;
        b.header.header_len = 40;
        // An unusual width, so that the 300 expected at level 3 can have come from nowhere else.
        b.header.width = 300;
        b.header.compression = c.compression;
        b.in_shared_heap = c.in_shared_heap;
        b.post_construct(c.level);
        EXPECT_EQ(b.header.compression, c.compression_after);
        EXPECT_EQ(b.settings_.word >> 16, c.settings_high);
    }
}

TEST(fbs_bitmap, data_lies_where_the_version_rule_says) {
    struct place_case {
        int version;
        u32 width, height, bpp, data_size;
        bool large;
    };
    // The sizes are whole rows: 128 * 128 * 4 is 0x10000, the first large size for version 5, and
    // a row of 4093 one-byte pixels is padded to 4096, the first large size for version 2.
    const place_case cases[] = {
        {12, 10, 10, 32, 400, true},
        {13, 10, 10, 32, 400, true},
        {5, 10, 10, 32, 400, false},
        {5, 128, 128, 32, 0x10000, true},
        {2, 4092, 1, 8, 4092, false},
        {2, 4093, 1, 8, 4096, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.version << " " << c.data_size);
        fbs_world w(c.version);
        ASSERT_EQ(w.connect(), 0);
        fbsbitmap *b = make_test_bitmap(*w.svr, c.width, c.height, c.bpp, c.data_size);
        ASSERT_NE(b, nullptr);
        const auto m = w.svr->bitmap_memory(*b);
        ASSERT_TRUE(m);
        EXPECT_EQ(m->in_large_chunk, c.large);
        EXPECT_EQ(m->data_size, c.data_size);
        ASSERT_NE(m->data, nullptr);
        u8 *chunk_base = c.large ? w.svr->large_base() : w.svr->shared_base();
        kernel::chunk *chunk = c.large ? w.svr->large_chunk() : w.svr->shared_chunk();
        EXPECT_GE(m->data, chunk_base);
        // The whole block has to end within committed memory. Reserved pages past that point have
        // no storage behind them, and the memset below would fault there.
        EXPECT_LE(static_cast<u64>(m->data - chunk_base) + c.data_size, chunk->committed());
        // The data is writable where guest code finds it.
        std::memset(m->data, 0x5A, c.data_size);
    }
}

TEST(fbs_bitmap, a_record_without_markers_finds_its_data_beside_itself) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *b = make_test_bitmap(*w.svr, 100, 100, 32, 40000);
    ASSERT_NE(b, nullptr);
    auto *record = w.svr->bitmap_memory(*b)->object;
    // Clearing the first marker makes the accessor count data_offset from the record itself, so 76
    // means the byte right after it and not a place in the large chunk.
    record->marker_first = 0;
    record->data_offset = 76;
    record->header.bitmap_size = 40 + 64;
    // Rows of 4 bytes times 16 rows make 64 bytes, exactly the bitmap size less the header. The
    // accessor refuses rows that need more than the data holds, so the three values have to change
    // together.
    record->byte_width = 4;
    record->header.height = 16;
    const auto m = w.svr->bitmap_memory(*b);
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->in_large_chunk);
    EXPECT_EQ(m->data, reinterpret_cast<u8 *>(record) + 76);
}

TEST(fbs_bitmap, the_accessor_refuses_records_and_data_outside_committed_memory) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // Each spoil breaks one thing the accessor checks. Fields of the record lie in memory the
    // guest can write, while the location belongs to the host's own bitmap object.
    struct bad_case {
        const char *what;
        void (*spoil)(epoc::bitwise_bitmap &, fbsbitmap &, fbs_server &);
    };
    const bad_case cases[] = {
        {"offset past the large chunk",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &s) {
                // The offset equals the committed size, so it names the first byte past the end.
                r.data_offset = static_cast<s32>(s.large_chunk()->committed());
            }},
        {"negative offset",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &) { r.data_offset = -0x1000; }},
        {"size past the chunk",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &) { r.header.bitmap_size = 0x7FFFFFF0; }},
        {"header larger than the bitmap",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &) { r.header.header_len = r.header.bitmap_size + 1; }},
        {"rows larger than the data",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &) { r.byte_width = 0x10000; }},
        {"rows past 2^32 bytes",
            [](epoc::bitwise_bitmap &r, fbsbitmap &, fbs_server &) {
                // The rows would need 0x10000 * 0x10001 = 0x100010000 bytes, which does not fit in
                // 32 bits, so the product has to be made in 64.
                r.byte_width = 0x10000;
                r.header.height = 0x10001;
            }},
        {"record past the shared chunk",
            [](epoc::bitwise_bitmap &, fbsbitmap &b, fbs_server &s) {
                // Only 40 bytes are left before the committed end, too few for the 76-byte record.
                // The record's own range must be checked before any field in it is read.
                b.location.offset = static_cast<u32>(s.shared_chunk()->committed() - 40);
            }},
        {"a chunk not the server's",
            [](epoc::bitwise_bitmap &, fbsbitmap &b, fbs_server &) { b.location.chunk = nullptr; }},
        {"an address outside the ROM",
            [](epoc::bitwise_bitmap &, fbsbitmap &b, fbs_server &) {
                b.location.chunk = nullptr;
                b.location.rom_address = 0x80000000;
            }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fbsbitmap *b = make_test_bitmap(*w.svr, 8, 8, 32, 256);
        ASSERT_NE(b, nullptr);
        // The record's pointer is taken while the bitmap is still good, because the accessor gives
        // nothing back once it has been spoiled.
        auto *record = w.svr->bitmap_memory(*b)->object;
        const bitmap_location kept = b->location;
        w.log.clear();
        c.spoil(*record, *b, *w.svr);
        EXPECT_FALSE(w.svr->bitmap_memory(*b));
        EXPECT_TRUE(w.log.contains("refused")) << w.log.text();
        std::vector<u8> out(256);
        // Copying goes through the same accessor, so a refused record must not reach the output
        // buffer by this way either.
        EXPECT_FALSE(w.svr->copy_bitmap_to(*b, out.data(), out.size(), {8, 8}));
        // The location goes back so that the bitmap names its own record again when it is
        // destroyed. Changes made to the record itself stay.
        b->location = kept;
    }
}

TEST(fbs_bitmap, a_block_that_fails_the_check_is_not_freed) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *b = make_test_bitmap(*w.svr, 8, 8, 32, 256);
    ASSERT_NE(b, nullptr);
    const auto good = w.svr->bitmap_memory(*b);
    ASSERT_TRUE(good);
    // The block's address is kept from before the change, since afterwards there is no accepted
    // way to ask the bitmap for it.
    u8 *block = good->block;
    // The guest points the data at another block of the large heap.
    void *other = w.svr->allocate_large_data(256);
    ASSERT_NE(other, nullptr);
    // The offset now lies four bytes past the committed end, so the accessor refuses the record
    // when the bitmap is destroyed.
    good->object->data_offset = static_cast<s32>(w.svr->large_chunk()->committed() + 4);
    w.log.clear();
    // Destroying a bitmap normally frees its data. When the record fails the check, the block
    // stays allocated, because an offset the guest can write must not choose what is freed.
    ASSERT_TRUE(w.svr->object_container().remove(b));
    EXPECT_TRUE(w.log.contains("data block kept")) << w.log.text();
    // Still in use: freeing it now succeeds exactly once.
    EXPECT_TRUE(w.svr->free_large_data(block));
    EXPECT_TRUE(w.svr->free_large_data(other));
}

TEST(fbs_bitmap, release_frees_the_record_and_its_data_and_forgets_shared_loads) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *b = make_test_bitmap(*w.svr, 8, 8, 32, 256);
    ASSERT_NE(b, nullptr);
    const auto m = w.svr->bitmap_memory(*b);
    ASSERT_TRUE(m);
    u8 *block = m->block;
    auto *record = m->object;
    // Shared loads are found again by path and index. The map holds a plain pointer, so the entry
    // has to go with the bitmap, or a later load would return a destroyed one.
    w.svr->shared_bitmaps[{u"z:\\a.mbm", 1}] = b;
    b->ref();
    b->deref(); // the last reference: the container destroys it
    EXPECT_EQ(w.svr->object_container().live_count(), 0u);
    EXPECT_TRUE(w.svr->shared_bitmaps.empty());
    // Both heaps answer false for a block that is not in use, which shows that the release had
    // freed the data and the record already.
    EXPECT_FALSE(w.svr->free_large_data(block));
    EXPECT_FALSE(w.svr->free_general_data_impl(record));
}

// A saved state holds which heap blocks were in use: a bitmap released after
// the save comes back with its record and data, and a bitmap made after the
// load lands elsewhere.
TEST(fbs_bitmap, a_loaded_state_keeps_the_heap_blocks_of_its_bitmaps) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // Records in the shared heap, data in the large one.
    const auto make = [&w](bool large) {
        return large ? make_test_bitmap(*w.svr, 512, 512, 32, 512 * 512 * 4) : make_test_bitmap(*w.svr, 8, 8, 32, 256);
    };
    std::vector<fbsbitmap *> kept;
    std::vector<epoc::bitmap_memory> kept_memory;
    for (const bool large : {false, true}) {
        fbsbitmap *b = make(large);
        ASSERT_NE(b, nullptr);
        const auto m = w.svr->bitmap_memory(*b);
        ASSERT_TRUE(m);
        // A reference keeps each bitmap alive through the save, and dropping it afterwards
        // destroys the bitmap, which frees its record and data in both heaps.
        b->ref();
        kept.push_back(b);
        // The addresses are copied while the bitmaps live, to compare later with what the heaps
        // hand out.
        kept_memory.push_back(*m);
    }
    const u32 first_id = kept[0]->id;
    kernel::state_archive archive;
    w.svr->snapshot_state(archive);

    for (fbsbitmap *b : kept) {
        b->deref();
    }
    ASSERT_EQ(w.svr->object_container().live_count(), 0u);
    archive.set_loading(true);
    archive.rewind();
    w.svr->snapshot_state(archive);
    // The load brings back the same host object under its old id, so pointers held elsewhere in
    // the server to that bitmap are right again.
    ASSERT_EQ(w.svr->object_container().get<fbsbitmap>(first_id), kept[0]);

    for (std::size_t i = 0; i < kept.size(); ++i) {
        SCOPED_TRACE(i);
        fbsbitmap *fresh = make(i == 1);
        ASSERT_NE(fresh, nullptr);
        const auto m = w.svr->bitmap_memory(*fresh);
        ASSERT_TRUE(m);
        // The kept blocks must count as in use after the load. If the heaps still held the state
        // from after the release, these allocations of the same sizes could be given the kept
        // blocks and overwrite them.
        EXPECT_NE(m->object, kept_memory[i].object);
        EXPECT_NE(m->block, kept_memory[i].block);
    }
}

TEST(fbs_bitmap, successors_are_followed_to_the_newest_and_held) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *a = make_test_bitmap(*w.svr, 4, 4, 32, 64);
    fbsbitmap *b = make_test_bitmap(*w.svr, 4, 4, 32, 64);
    fbsbitmap *c = make_test_bitmap(*w.svr, 4, 4, 32, 64);
    ASSERT_TRUE(a && b && c);
    // The reference on a is the only one taken by hand. b is held by a, and c by b, each through
    // set_clean_bitmap.
    a->ref();
    a->set_clean_bitmap(b);
    b->set_clean_bitmap(c);
    EXPECT_EQ(a->final_clean(), c);
    EXPECT_EQ(b->count, 1);
    // Destroying a releases b, whose last hold that was, and destroying b releases c in the same
    // way, so one deref empties the container.
    a->deref();
    EXPECT_EQ(w.svr->object_container().live_count(), 0u);
}

TEST(fbs_bitmap, copy_into_another_size_keeps_rows_and_fills_past_the_old_width) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // 1 bpp, 3 pixels wide: one word a row.
    fbsbitmap *b = make_test_bitmap(*w.svr, 3, 4, 1, 16);
    ASSERT_NE(b, nullptr);
    const auto m = w.svr->bitmap_memory(*b);
    ASSERT_TRUE(m);
    for (u32 y = 0; y < 4; ++y) {
        // The three pixels are the low three bits of the word. The rows hold 5, 6, 7 and 8, so a
        // row taken from the wrong place shows in the result.
        const u32 row = 0x5u + y;
        std::memcpy(m->data + y * 4, &row, 4);
    }
    // A row of 40 one-bit pixels needs 5 bytes and is padded to 8, so three rows take 24 bytes.
    std::vector<u8> out(8 * 3, 0);
    ASSERT_TRUE(w.svr->copy_bitmap_to(*b, out.data(), out.size(), {40, 3}));
    for (u32 y = 0; y < 3; ++y) {
        u32 first = 0;
        u32 second = 0;
        std::memcpy(&first, out.data() + y * 8, 4);
        std::memcpy(&second, out.data() + y * 8 + 4, 4);
        // Bits past the old width of 3 become ones: row 0 turns from 5 into 0xFFFFFFFD.
        EXPECT_EQ(first, (0x5u + y) | 0xFFFFFFF8u) << y;
        // The filling ends with the source row's own word. The second word keeps the zero the
        // buffer began with, so a caller must prepare the rest of a wider row itself.
        EXPECT_EQ(second, 0u) << y;
    }
    // A buffer too small for the rows is refused.
    EXPECT_FALSE(w.svr->copy_bitmap_to(*b, out.data(), 8, {40, 3}));
}

TEST(fbs_bitmap, copy_decodes_data_compressed_in_ram) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // 16 x 2 pixels of 8 bits; compression 5 holds 24-bit units too.
    struct comp_case {
        u32 compression;
        u32 bpp;
    };
    for (const auto &c : {comp_case{1, 8}, comp_case{3, 16}, comp_case{4, 24}, comp_case{5, 24}}) {
        SCOPED_TRACE(c.compression);
        const u32 stride = static_cast<u32>(epoc::get_byte_width(16, static_cast<int>(c.bpp)));
        std::vector<u8> pixels(stride * 2);
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            // Runs of seven equal bytes do not line up with units of two or three bytes, so the
            // packed data mixes repeated units with differing ones.
            pixels[i] = static_cast<u8>(i / 7);
        }
        // Twice the pixel size leaves room for data that packs badly, because units that do not
        // repeat carry extra control bytes.
        std::vector<u8> packed(pixels.size() * 2);
        common::ro_buf_stream in(pixels.data(), pixels.size());
        common::wo_buf_stream out(packed.data(), packed.size());
        u64 size = 0;
        const bool ok = c.bpp == 8 ? common::compress_rle<8>(&in, &out, size)
            : c.bpp == 16           ? common::compress_rle<16>(&in, &out, size)
                                    : common::compress_rle<24>(&in, &out, size);
        ASSERT_TRUE(ok);
        fbsbitmap *b = make_test_bitmap(*w.svr, 16, 2, c.bpp, static_cast<u32>(pixels.size()));
        ASSERT_NE(b, nullptr);
        auto m = w.svr->bitmap_memory(*b);
        ASSERT_TRUE(m);
        // The bitmap was made for the unpacked size, so the packed bytes have to be no longer than
        // that to fit its block.
        std::memcpy(m->data, packed.data(), size);
        // The header now gives the packed length. The decoder takes its input size from it, while
        // the size of the result follows from width, height and depth.
        m->object->header.bitmap_size = static_cast<u32>(40 + size);
        m->object->header.compression = c.compression;
        m->object->compressed_in_ram = 1;
        // The pixel values stay below 0xEE, so a byte the decoder fails to write cannot pass for a
        // right one.
        std::vector<u8> copy(pixels.size(), 0xEE);
        ASSERT_TRUE(w.svr->copy_bitmap_to(*b, copy.data(), copy.size(), {16, 2}));
        EXPECT_EQ(copy, pixels);
    }
}

} // namespace tavrin::fbs_test

namespace tavrin::fbs_test {

TEST(fbs_bitmap, conversion_and_bmp_export_read_through_the_accessor) {
    fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    // 3 x 2 pixels of RGB565: red, green, blue; white, black, grey.
    fbsbitmap *b = make_test_bitmap(*w.svr, 3, 2, 16, 16);
    ASSERT_NE(b, nullptr);
    auto m = w.svr->bitmap_memory(*b);
    ASSERT_TRUE(m);
    // Three 16-bit pixels are 6 bytes and a row is padded to 8, so the fourth unit in each row is
    // padding and must not appear in the output.
    const u16 px[2][4] = {{0xF800, 0x07E0, 0x001F, 0}, {0xFFFF, 0x0000, 0x8410, 0}};
    std::memcpy(m->data, px, sizeof(px));
    // The narrow channels widen by repeating their high bits. In 0x8410 red and blue are 16 of 31,
    // which gives 132, and green is 32 of 63, which gives 130.
    const u8 want[6][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {132, 130, 132}};

    std::vector<u8> rgba(3 * 2 * 4);
    common::wo_buf_stream out(rgba.data(), rgba.size());
    ASSERT_TRUE(epoc::convert_to_rgba8888(*w.svr, *b, out, false));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rgba[i * 4], want[i][0]) << i;
        EXPECT_EQ(rgba[i * 4 + 1], want[i][1]) << i;
        EXPECT_EQ(rgba[i * 4 + 2], want[i][2]) << i;
    }

    const std::string file = testing::TempDir() + "fbs_export.bmp";
    ASSERT_TRUE(epoc::save_bwbmp_to_file(host_path(file), *w.svr, *b));
    std::ifstream in(file, std::ios::binary);
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The headers take 54 bytes, and a row of three 3-byte pixels is padded from 9 to 12.
    ASSERT_EQ(bytes.size(), 54u + 2 * 12);
    EXPECT_EQ(bytes[0], 'B');
    EXPECT_EQ(bytes[28], 24); // 16-bit data is written as 24-bit
    s32 height = 0;
    std::memcpy(&height, bytes.data() + 22, 4);
    // A negative height in a BMP means the rows run from top to bottom, which is why the loop
    // below reads them in the bitmap's own order.
    EXPECT_EQ(height, -2);
    for (int i = 0; i < 6; ++i) {
        const u8 *p = bytes.data() + 54 + (i / 3) * 12 + (i % 3) * 3;
        // BMP stores blue first, so the channels are compared in reverse.
        EXPECT_EQ(p[0], want[i][2]) << i;
        EXPECT_EQ(p[1], want[i][1]) << i;
        EXPECT_EQ(p[2], want[i][0]) << i;
    }
    std::remove(file.c_str());

    // A spoiled record converts and exports nothing.
    m->object->data_offset = static_cast<s32>(w.svr->large_chunk()->committed());
    common::wo_buf_stream again(rgba.data(), rgba.size());
    // The stream is new, since the first one has already been written to its end. The failure
    // therefore comes from the record and not from a full buffer.
    EXPECT_FALSE(epoc::convert_to_rgba8888(*w.svr, *b, again, false));
    EXPECT_FALSE(epoc::save_bwbmp_to_file(host_path(file), *w.svr, *b));
}

} // namespace tavrin::fbs_test

namespace tavrin::fbs_test {

// A resized bitmap holds its successor, which the container made later and
// destroys first at the server's end: the older one must not release it again
// (a read of freed memory that AddressSanitizer reports).
TEST(fbs_server, shutting_down_with_a_resized_bitmap_frees_each_bitmap_once) {
    // The two rounds reach the same pair of bitmaps by different ends: the first leaves both to
    // the server's destruction, the second releases the older one while the server still runs.
    for (const bool shut_down : {true, false}) {
        SCOPED_TRACE(shut_down ? "server shut down" : "older bitmap released first");
        fbs_world w(12);
        ASSERT_EQ(w.connect(), 0);
        fbsbitmap *older = make_test_bitmap(*w.svr, 16, 16, 32, 16 * 16 * 4);
        fbsbitmap *newer = make_test_bitmap(*w.svr, 8, 32, 32, 8 * 32 * 4);
        ASSERT_TRUE(older && newer);
        older->ref();
        newer->ref();
        older->set_clean_bitmap(newer);
        // One hold is the reference taken above and the other belongs to the older bitmap, which
        // keeps its successor alive.
        EXPECT_EQ(newer->count, 2);
        EXPECT_EQ(older->final_clean(), newer);
        if (!shut_down) {
            // Outside the shutdown the older bitmap gives its hold back.
            older->deref();
            // The older bitmap is destroyed and returns its hold exactly once, so the newer one is
            // left with the reference taken by hand.
            EXPECT_EQ(newer->count, 1);
            EXPECT_EQ(w.svr->object_container().live_count(), 1u);
        }
        // The world's end destroys the server with whatever is left.
    }
}

// Bytes readable behind a host pointer: to the end of the committed part of
// the chunk whose reserved range holds it, to the end of the ROM image, or
// none. The second ROM base is not chunk-aligned, so the kernel maps a copy
// that starts below the ROM's first byte.
TEST(fbs_server, readable_bytes_stop_at_committed_memory_and_the_rom_end) {
    constexpr u32 rom_size = 0x1000;
    // The address of a local goes into the file name, which makes a clash with another run's file
    // unlikely.
    const auto path = std::filesystem::temp_directory_path() /
                      ("fbs_readable_rom_" + std::to_string(reinterpret_cast<std::uintptr_t>(&rom_size)) + ".bin");
    std::vector<u8> image(rom_size);
    for (u32 i = 0; i < rom_size; ++i) {
        // Seven has no common factor with 256, so all 256 byte values come before the pattern
        // repeats, and a copy shifted by a small amount fails the comparison below.
        image[i] = static_cast<u8>(i * 7 + 1);
    }
    // The stream is a temporary that closes at the end of this statement, so the whole image is in
    // the file before map_rom reads it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(image.data()), rom_size);
    for (const address rom_base : {0x80000000u, 0x80000100u}) {
        SCOPED_TRACE(rom_base);
        fbs_world w;
        ASSERT_EQ(w.connect(), 0);
        EXPECT_EQ(w.svr->readable_bytes_from(w.svr->shared_base()), w.svr->shared_chunk()->committed())
            << "before the ROM is mapped";
        ASSERT_TRUE(w.kern->map_rom(rom_base, host_path(path.string())));
        const auto *rom = static_cast<const u8 *>(w.kern->get_memory_system()->get_real_pointer(rom_base, -1));
        ASSERT_NE(rom, nullptr);
        ASSERT_EQ(std::memcmp(rom, image.data(), rom_size), 0);
        // The host image has to begin at the ROM's first byte, even where the mapped copy starts
        // lower, because the readable range is measured from here.
        ASSERT_EQ(w.kern->rom_host_image().data(), rom);
        // Data that the large chunk must grow for.
        ASSERT_NE(make_test_bitmap(*w.svr, 64, 64, 32, 64 * 64 * 4), nullptr);
        const u8 *shared = w.svr->shared_base();
        const u64 shared_committed = w.svr->shared_chunk()->committed();
        const u8 *large = w.svr->large_base();
        const u64 large_committed = w.svr->large_chunk()->committed();
        ASSERT_GT(large_committed, 0x10u);
        // Both chunks must have reserved but uncommitted room left. Otherwise the cases past the
        // committed end would point outside the chunk and no longer test that limit.
        ASSERT_LT(shared_committed, w.svr->shared_chunk()->max_size());
        ASSERT_LT(large_committed, w.svr->large_chunk()->max_size());
        int local = 0;
        struct where_case {
            const char *what;
            const void *pointer;
            u64 readable;
        };
        // The pointers are compared and not read through, so the rows may name uncommitted or
        // foreign memory. A pointer the server cannot place gets 0, and the byte just below the
        // ROM does too, even in the round where the mapped copy reaches that low.
        const where_case cases[] = {
            {"shared chunk start", shared, shared_committed},
            {"last committed shared byte", shared + shared_committed - 1, 1},
            {"shared, at the committed end", shared + shared_committed, 0},
            {"shared, reserved past committed", shared + shared_committed + 0x1000, 0},
            {"large chunk start", large, large_committed},
            {"inside the large chunk", large + 0x10, large_committed - 0x10},
            {"large, at the committed end", large + large_committed, 0},
            {"ROM start", rom, rom_size},
            {"last ROM byte", rom + rom_size - 1, 1},
            {"at the ROM end", rom + rom_size, 0},
            {"past the ROM end", rom + rom_size + 0x40, 0},
            {"below the ROM", rom - 1, 0},
            {"the client's own chunk", w.host, 0},
            {"a host stack variable", &local, 0},
            {"null", nullptr, 0},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(w.svr->readable_bytes_from(c.pointer), c.readable);
        }
        // After this `rom` is a stale pointer and serves as a number only. The server must forget
        // the range, or it would report bytes as readable that are no longer mapped.
        w.kern->unmap_rom();
        EXPECT_TRUE(w.kern->rom_host_image().empty());
        EXPECT_EQ(w.svr->readable_bytes_from(rom), 0u) << "after the ROM is gone";
    }
    std::filesystem::remove(path);
}

} // namespace tavrin::fbs_test
