// The drawing store (segments, the redraw collection's pruning and promotion,
// saved states) and its replay into recorded graphics-driver commands.

#include "fbs_world.h"
#include "window_world.h"

#include <services/fbs/font.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/store.h>

#include <drivers/graphics/cmd_builder.h>
#include <kernel/state_archive.h>

#include <gtest/gtest.h>

#include <climits>

#include <cstring>
#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::epoc;

namespace {

// --- segments and the collection -----------------------------------------

// Segment i of a collection covers (i * 10, 0, 10, 10): its x tells it apart.
gdi_store_command_collection make_collection(const std::string &types, u64 created = 0) {
    // Each character of `types` is the number of a segment type, in list order: "020" makes a
    // non-redraw, a redraw and another non-redraw segment. The digits have to follow the values of
    // the enum, as they are cast without a check.
    gdi_store_command_collection c;
    for (std::size_t i = 0; i < types.size(); ++i) {
        auto *seg = c.add_new_segment(rect(vec2(static_cast<s32>(i) * 10, 0), vec2(10, 10)),
            static_cast<gdi_store_command_segment_type>(types[i] - '0'));
        seg->creation_time = created;
    }
    // Every collection starts with no current segment, so a test that wants one has to point at it
    // itself; the cases with -1 rely on this.
    c.current_segment = nullptr;
    return c;
}

// Reads the ids back from what is left of each region. The division drops the remainder, so a
// segment trimmed at its left edge by less than 10 keeps its id: x = 25 still reads as 2. An empty
// region gives -1 and cannot be taken for segment 0.
std::vector<s32> segment_ids(const gdi_store_command_collection &c) {
    std::vector<s32> ids;
    for (const auto &s : c.segments) {
        ids.push_back(s->region.rects_.empty() ? -1 : s->region.rects_[0].top.x / 10);
    }
    return ids;
}

// Half open: range(0, 3) is 0, 1, 2, and range(0, 0) is empty.
std::vector<s32> range(s32 from, s32 to) {
    std::vector<s32> out;
    for (s32 i = from; i < to; ++i) {
        out.push_back(i);
    }
    return out;
}

// Two numbers are at work: more than 20 non-redraw segments start the pruning, and it then leaves
// the first 12 of them. With 21, indices 12 to 20 go and 12 segments stay. No merger is passed, so
// the marked segments are simply dropped and nothing takes their place.
TEST(window_store, non_redraw_segments_past_twenty_are_pruned_from_the_thirteenth) {
    struct prune_case {
        const char *what;
        std::string types;
        int current; // index, -1 none
        bool result;
        std::vector<s32> left;
    };
    // The current segment counts towards the 21 but not towards the 12 that stay. With index 0
    // current, the twelve others are 1 to 12, so 13 segments are left. In the case with a redraw
    // at index 3 the same list comes out, because the redraw is passed over in the same way.
    const std::vector<s32> with_current = range(0, 13);
    const prune_case cases[] = {
        {"20 stay", std::string(20, '0'), -1, false, range(0, 20)},
        {"21: the 13th and later go", std::string(21, '0'), -1, true, range(0, 12)},
        {"the current one is skipped and kept", std::string(21, '0'), 0, true, with_current},
        {"redraw segments among them", std::string(3, '0') + "2" + std::string(18, '0'), -1, true,
            {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const prune_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Created at 1000 and cleaned at 1000: every segment has age zero, so the age limits
        // cannot remove anything and only the count decides.
        gdi_store_command_collection col = make_collection(c.types, 1000);
        if (c.current >= 0) {
            col.current_segment = col.segments[static_cast<std::size_t>(c.current)].get();
        }
        EXPECT_EQ(col.clean_old_nonredraw_segments(nullptr, 1000), c.result);
        EXPECT_EQ(segment_ids(col), c.left);
        // The index is good again after the cleaning because the current segment sits at the
        // front, before everything that was removed.
        if (c.current >= 0) {
            EXPECT_EQ(col.current_segment, col.segments[static_cast<std::size_t>(c.current)].get());
        }
    }
}

// Covers the pruning by age, with four segments and so far below the count limit. Both limits are
// exclusive: a current segment aged exactly 1,000,000 stays open, and an older one aged exactly
// 2,000,000 survives.
TEST(window_store, a_current_segment_over_a_second_old_is_closed_and_older_ones_go) {
    const u64 now = 10'000'000;
    for (const u64 age : {u64{1'000'000}, u64{1'000'001}}) {
        SCOPED_TRACE(age);
        gdi_store_command_collection col = make_collection("0000");
        // Segment 0 is one past the limit of 2,000,000, segment 1 exactly on it, and segment 2
        // well past it. The ages are out of list order on purpose, so a cleaning that stopped at
        // the first young segment would leave segment 2 behind.
        col.segments[0]->creation_time = now - 2'000'001;
        col.segments[1]->creation_time = now - 2'000'000;
        col.segments[2]->creation_time = now - 3'000'000;
        col.segments[3]->creation_time = now - age;
        gdi_store_command_segment *current = col.segments[3].get();
        col.current_segment = current;
        const bool closed = age > 1'000'000;
        EXPECT_EQ(col.clean_old_nonredraw_segments(nullptr, now), closed);
        // Closing the current segment is what sets off the removal of the old ones. It keeps its
        // place in the list and gets `now` as its creation time, so its own age starts again. When
        // it is not closed, segments 0 and 2 stay although they are past their limit.
        if (closed) {
            EXPECT_EQ(segment_ids(col), (std::vector<s32>{1, 3}));
            EXPECT_EQ(col.current_segment, nullptr);
            EXPECT_EQ(current->creation_time, now);
        } else {
            EXPECT_EQ(segment_ids(col), (std::vector<s32>{0, 1, 2, 3}));
            EXPECT_EQ(col.current_segment, current);
        }
    }
}

// Without a merger only the marked segments go. With one, everything from the front to the last
// marked segment is handed over, including redraws and the current segment in between, and the
// single segment returned takes the place of them all.
TEST(window_store, a_merger_replaces_the_whole_prefix_up_to_the_last_marked_segment) {
    // 21 non-redraw segments with a redraw at 5, then two redraws after.
    const std::string types = std::string(5, '0') + "2" + std::string(16, '0') + "22";
    gdi_store_command_collection col = make_collection(types);
    col.current_segment = col.segments[3].get();
    std::size_t merged_count = 0;
    // The merger sees the collection's own array, from its first element, and not a copy. Its
    // result is given x = 990, which `segment_ids` reads as 99, an id that no segment made by
    // `make_collection` has here.
    auto merger = [&](const std::unique_ptr<gdi_store_command_segment> *first, std::size_t count) {
        merged_count = count;
        EXPECT_EQ(first, col.segments.data());
        auto seg = std::make_unique<gdi_store_command_segment>();
        seg->region.rects_.push_back(rect(vec2(990, 0), vec2(10, 10)));
        return seg;
    };
    // The types make 24 segments: non-redraws at 0 to 4 and 6 to 21, redraws at 5, 22 and 23. The
    // last one marked is 21, so the prefix is 0 to 21, 22 segments. The redraws at 22 and 23 lie
    // behind it and stay. The current segment, 3, was merged away, so the pointer to it has to be
    // cleared.
    EXPECT_TRUE(col.clean_old_nonredraw_segments(merger, 0));
    EXPECT_EQ(merged_count, 22u);
    EXPECT_EQ(segment_ids(col), (std::vector<s32>{99, 22, 23}));
    EXPECT_EQ(col.current_segment, nullptr);
}

// A 2 x 2 bitmap of 32 bits, hence 16 bytes. Its count is 1 when this returns, and the tests below
// measure against that: 2 means that one segment holds it too. Null when it could not be made, so
// callers check before use.
fbsbitmap *small_bitmap(fbs_test::fbs_world &w) {
    fbsbitmap *b = fbs_test::make_test_bitmap(*w.svr, 2, 2, 32, 16);
    if (b) {
        b->ref(); // the test's own reference keeps it alive
    }
    return b;
}

// The pointers are untyped because the flags say what they point to: a server bitmap by default,
// or a bitwise bitmap when the matching bitwise flag is set. A wrong flag would make the store
// count references on something that has no count.
gdi_store_command bitmap_command(void *source, void *mask, u32 flags) {
    gdi_store_command cmd;
    cmd.type = gdi_store_command_draw_bitmap;
    cmd.payload.draw_bitmap.source = source;
    cmd.payload.draw_bitmap.mask = mask;
    cmd.payload.draw_bitmap.flags = flags;
    return cmd;
}

// A segment takes one reference for each distinct bitmap, however many of its commands name it,
// and gives it back when it is destroyed. Counting by command would show as 3 for `a` here, from
// the test, c1 and c2.
TEST(window_store, segments_reference_their_server_bitmaps_once) {
    fbs_test::fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *a = small_bitmap(w);
    fbsbitmap *m = small_bitmap(w);
    ASSERT_TRUE(a && m);
    {
        gdi_store_command_segment seg;
        gdi_store_command c1 = bitmap_command(a, m, 0);
        gdi_store_command c2 = bitmap_command(a, nullptr, 0);
        // Snapshots are held by their command, not counted here.
        gdi_store_command c3 = bitmap_command(m, a, gdi_store_bitmap_source_bitwise | gdi_store_bitmap_mask_bitwise);
        seg.add_command(c1);
        seg.add_command(c2);
        seg.add_command(c3);
        EXPECT_EQ(seg.commands.size(), 3u);
        // First use decides the order: c1 names `a` as its source and `m` as its mask. c3 names
        // both again but as snapshots, so it changes neither the list nor the counts.
        EXPECT_EQ(seg.referenced_bitmaps, (std::vector<fbsbitmap *>{a, m}));
        EXPECT_EQ(a->count, 2);
        EXPECT_EQ(m->count, 2);
    }
    EXPECT_EQ(a->count, 1);
    EXPECT_EQ(m->count, 1);
    // Text lists and counts its font once.
    {
        // This font is a local object, so its count starts at 1 on behalf of the test. The segment
        // takes it to 2 and back to 1, and it never reaches zero while the segment lets go of it.
        fbsfont font(nullptr);
        font.count = 1;
        {
            gdi_store_command_segment seg;
            gdi_store_command t;
            t.type = gdi_store_command_draw_text;
            t.payload.draw_text.font = &font;
            gdi_store_command no_font;
            no_font.type = gdi_store_command_draw_text;
            seg.add_command(t);
            seg.add_command(t);
            // A text command with no font set is stored like the others but adds no entry to the
            // font list.
            seg.add_command(no_font);
            EXPECT_EQ(seg.referenced_fonts, (std::vector<fbsfont *>{&font}));
            EXPECT_EQ(seg.commands.size(), 3u);
            EXPECT_EQ(font.count, 2);
        }
        EXPECT_EQ(font.count, 1);
    }
    // Discarding keeps the references: they went with a copy of the data.
    auto seg = std::make_unique<gdi_store_command_segment>();
    gdi_store_command c = bitmap_command(a, nullptr, 0);
    seg->add_command(c);
    EXPECT_EQ(a->count, 2);
    // The opposite of destroying a segment: the object goes and the pointer becomes null, but the
    // count of `a` stays at 2. Calling this where nobody else took over the references would leak
    // them.
    gdi_store_command_segment::discard(seg);
    EXPECT_EQ(seg, nullptr);
    EXPECT_EQ(a->count, 2);
}

// Shows what happens to each kind of overlap when a finished redraw covering x from 0 to 25 is put
// over three older segments at 0 to 10, 20 to 30 and 40 to 50.
TEST(window_store, a_promoted_redraw_hides_older_drawing) {
    fbs_test::fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *b = small_bitmap(w);
    ASSERT_NE(b, nullptr);
    gdi_store_command_collection col;
    gdi_store_command_segment *hidden = col.add_new_segment(rect(vec2(0, 0), vec2(10, 10)),
        gdi_store_command_segment_non_redraw);
    gdi_store_command c = bitmap_command(b, nullptr, 0);
    hidden->add_command(c);
    col.add_new_segment(rect(vec2(20, 0), vec2(10, 10)), gdi_store_command_segment_redraw);
    col.add_new_segment(rect(vec2(40, 0), vec2(10, 10)), gdi_store_command_segment_non_redraw);
    gdi_store_command_segment *redraw = col.add_new_segment(rect(vec2(0, 0), vec2(25, 10)),
        gdi_store_command_segment_pending_redraw);
    EXPECT_EQ(b->count, 2);

    // From here `hidden` points to a destroyed segment and must not be used; its effect is read
    // through the bitmap's count instead. The second segment keeps only x from 25 to 30, and the
    // third is not touched.
    col.promote_last_segment();
    ASSERT_EQ(col.segments.size(), 3u);
    // Wholly covered: gone with its reference; partly covered: trimmed.
    EXPECT_EQ(b->count, 1);
    EXPECT_EQ(col.segments[0]->region.rects_, (std::vector<rect>{rect(vec2(25, 0), vec2(5, 10))}));
    EXPECT_EQ(col.segments[1]->region.rects_, (std::vector<rect>{rect(vec2(40, 0), vec2(10, 10))}));
    EXPECT_EQ(col.segments[2].get(), redraw);
    EXPECT_EQ(redraw->type, gdi_store_command_segment_redraw);
    EXPECT_EQ(redraw->region.rects_, (std::vector<rect>{rect(vec2(0, 0), vec2(25, 10))}));

    // A last segment that is not pending changes nothing.
    col.add_new_segment(rect(vec2(0, 0), vec2(100, 100)), gdi_store_command_segment_non_redraw);
    // The new segment covers all the others, so if it were promoted by mistake the list would
    // shrink. That the count is still 4 shows that promotion goes by the type of the last segment
    // and not by its area.
    col.promote_last_segment();
    EXPECT_EQ(col.segments.size(), 4u);
    EXPECT_EQ(col.segments.back()->type, gdi_store_command_segment_non_redraw);
}

// The state holds the bitmap pointers but takes no reference for them when it is loaded: the count
// belongs to the bitmap's own saved state. Referencing again on load would leave each bitmap one
// too high after every restore.
TEST(window_store, saved_states_bring_back_segments_and_the_current_index_without_new_references) {
    fbs_test::fbs_world w;
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *b = small_bitmap(w);
    ASSERT_NE(b, nullptr);
    for (const int current : {1, -1}) {
        SCOPED_TRACE(current);
        gdi_store_command_collection col = make_collection("020");
        gdi_store_command c = bitmap_command(b, nullptr, 0);
        col.segments[1]->add_command(c);
        // The current segment is saved as a position and turned back into a pointer on load, since
        // the segments are new objects by then. The second round, with -1, checks that having none
        // is kept as well.
        col.current_segment = current >= 0 ? col.segments[static_cast<std::size_t>(current)].get() : nullptr;
        EXPECT_EQ(b->count, 2);
        kernel::state_archive archive;
        col.snapshot_state(archive);

        // Drawing moves on, then the state comes back.
        col.segments.erase(col.segments.begin() + 1);
        col.add_new_segment(rect(vec2(500, 0), vec2(1, 1)), gdi_store_command_segment_non_redraw);
        // The erased segment gave its reference back, so only the test's is left.
        EXPECT_EQ(b->count, 1);
        b->ref(); // the restored bitmap objects bring their own counts
        archive.set_loading(true);
        archive.rewind();
        col.snapshot_state(archive);
        EXPECT_EQ(segment_ids(col), (std::vector<s32>{0, 1, 2}));
        EXPECT_EQ(col.segments[1]->type, gdi_store_command_segment_redraw);
        EXPECT_EQ(col.segments[1]->referenced_bitmaps, (std::vector<fbsbitmap *>{b}));
        // One from the test and one from the `ref` above that stands in for the restored count. A
        // 3 here would mean that loading had added its own.
        EXPECT_EQ(b->count, 2);
        EXPECT_EQ(col.current_segment,
            current >= 0 ? col.segments[static_cast<std::size_t>(current)].get() : nullptr);
        // The restored segment does release its bitmap when it goes, just as one that was filled
        // by drawing does, so the next round starts from a count of 1 again.
        col.segments.clear();
        EXPECT_EQ(b->count, 1);
    }
    // A single segment: an absent one stays absent.
    std::unique_ptr<gdi_store_command_segment> none;
    kernel::state_archive archive;
    // Writes a null pointer. The pointer is then given a real segment, so the null found after
    // loading must come from the archive and not from what was there before.
    gdi_store_command_segment::snapshot_state(archive, none);
    none = std::make_unique<gdi_store_command_segment>();
    archive.set_loading(true);
    gdi_store_command_segment::snapshot_state(archive, none);
    EXPECT_EQ(none, nullptr);
}

// What the collection says its segments cost is what their commands cost,
// after every change of its list: a stale count would let a window keep
// more than its share, or drop its drawing for good.
TEST(window_store, stored_bytes_follow_every_change_of_the_collection) {
    gdi_store_command_collection col;
    // Adds up the cost of every command from scratch, so it cannot share a mistake with the
    // running total that the collection keeps.
    const auto counted = [&col] {
        u64 sum = 0;
        for (const auto &seg : col.segments) {
            for (const gdi_store_command &cmd : seg->commands) {
                sum += stored_bytes_of(cmd);
            }
        }
        return sum;
    };
    // Gives a segment plain records and one with dynamic data, as the two cost different amounts:
    // a total that counted records alone would miss the points. With `points` at 0 the polygon has
    // no data at all, which the loop further down uses for its first segment.
    const auto draw_into = [](gdi_store_command_segment *seg, int rects, std::size_t points) {
        for (int i = 0; i < rects; ++i) {
            gdi_store_command r;
            r.type = gdi_store_command_draw_rect;
            seg->add_command(r);
        }
        gdi_store_command line;
        line.type = gdi_store_command_draw_polygon;
        line.allocate_dynamic_data(points * sizeof(vec2));
        seg->add_command(std::move(line));
    };
    draw_into(col.add_new_segment(rect(vec2(0, 0), vec2(10, 10)), gdi_store_command_segment_non_redraw), 3, 100);
    draw_into(col.add_new_segment(rect(vec2(20, 0), vec2(10, 10)), gdi_store_command_segment_redraw), 1, 7);
    EXPECT_EQ(col.stored_bytes(), counted());
    EXPECT_GT(col.stored_bytes(), 100 * sizeof(vec2));
    // Covers x from 0 to 15: all of the first segment, nothing of the second at 20. Promotion
    // therefore has to take the whole cost of the first one, 100 points included, out of the
    // total.
    draw_into(col.add_new_segment(rect(vec2(0, 0), vec2(15, 10)), gdi_store_command_segment_pending_redraw), 2, 5);
    EXPECT_EQ(col.stored_bytes(), counted());
    col.promote_last_segment(); // the first segment goes under it
    EXPECT_EQ(col.segments.size(), 2u);
    EXPECT_EQ(col.stored_bytes(), counted());
    col.redraw_done();
    EXPECT_EQ(col.stored_bytes(), counted());

    // Pruned by count, closed by age, restored from a saved state.
    for (int i = 0; i < 22; ++i) {
        auto *seg = col.add_new_segment(rect(vec2(100 + i, 0), vec2(1, 1)), gdi_store_command_segment_non_redraw);
        seg->creation_time = 0;
        draw_into(seg, 1, static_cast<std::size_t>(i));
    }
    // 22 non-redraw segments are over the limit of 20, and at 5,000,000 all of them are past the
    // age limits too, having been created at 0. The merger is empty, so what is removed leaves the
    // total without a replacement coming in.
    EXPECT_TRUE(col.clean_old_nonredraw_segments(gdi_store_segment_merger(), 5'000'000));
    EXPECT_EQ(col.stored_bytes(), counted());
    kernel::state_archive archive;
    col.snapshot_state(archive);
    // Noted before more is drawn, so that the total has moved on by the time the state is loaded.
    // A load that brought back the segments but not the total would still show the larger number.
    const u64 saved = col.stored_bytes();
    draw_into(col.add_new_segment(rect(vec2(0, 50), vec2(1, 1)), gdi_store_command_segment_non_redraw), 4, 40);
    archive.set_loading(true);
    archive.rewind();
    col.snapshot_state(archive);
    EXPECT_EQ(col.stored_bytes(), saved);
    EXPECT_EQ(col.stored_bytes(), counted());

    gdi_store_command_segment &seg = *col.segments.front();
    // Keeps the first command and drops the rest. The segment's own total must fall with them, to
    // exactly the cost of the one that is left.
    seg.truncate(1);
    EXPECT_EQ(seg.stored_bytes(), stored_bytes_of(seg.commands.front()));
}

TEST(window_store, record_buffers_are_zeroed_their_own_and_outlive_their_neighbours) {
    // Small buffers share blocks: each must still start zeroed, stay apart
    // from the next one and live as long as any copy of its record.
    std::vector<gdi_store_command> kept;
    {
        std::vector<gdi_store_command> records(40);
        for (std::size_t i = 0; i < records.size(); ++i) {
            // Gives lengths from 1, at i = 0, to 300, at i = 23, in an order that mixes short and
            // long ones, so that neighbours in a block differ in size.
            const std::size_t len = 1 + (i * 13) % 300; // past the block size too
            u8 *bytes = records[i].allocate_dynamic_data(len);
            ASSERT_NE(bytes, nullptr);
            for (std::size_t k = 0; k < len; ++k) {
                ASSERT_EQ(bytes[k], 0) << i << " " << k;
            }
            // Each record gets its own value from 1 to 40, never 0. A later buffer that overlapped
            // this one would therefore fail its check for zero bytes.
            std::memset(bytes, static_cast<int>(i + 1), len);
            if (i % 7 == 0) {
                kept.push_back(records[i]);
            }
        }
        // Needs a pass of its own after all the writes: only now would a record whose bytes were
        // overwritten by a later one be noticed.
        for (std::size_t i = 0; i < records.size(); ++i) {
            const u8 *bytes = records[i].dynamic_data();
            const std::size_t len = 1 + (i * 13) % 300;
            for (std::size_t k = 0; k < len; ++k) {
                ASSERT_EQ(bytes[k], static_cast<u8>(i + 1)) << i << " " << k;
            }
        }
    }
    // The other records are gone; the kept copies read their own bytes.
    for (std::size_t j = 0; j < kept.size(); ++j) {
        // Every seventh record was kept, so kept[j] came from index j * 7: kept[2] is record 14,
        // with 1 + 182 = 183 bytes of the value 15.
        const std::size_t i = j * 7;
        ASSERT_EQ(kept[j].dynamic_size(), 1 + (i * 13) % 300);
        EXPECT_EQ(kept[j].dynamic_data()[0], static_cast<u8>(i + 1));
        EXPECT_EQ(kept[j].dynamic_data()[kept[j].dynamic_size() - 1], static_cast<u8>(i + 1));
    }

    // A second size keeps what fits and zeroes the growth; none is null.
    gdi_store_command cmd;
    std::memset(cmd.allocate_dynamic_data(8), 0xAB, 8);
    // Bytes 0 to 7 carry over and 8 to 23 are zero. Use only the pointer from the latest call: the
    // buffer may be another one after it grew.
    const u8 *grown = cmd.allocate_dynamic_data(24);
    EXPECT_EQ(grown[7], 0xAB);
    EXPECT_EQ(grown[8], 0);
    EXPECT_EQ(grown[23], 0);
    EXPECT_EQ(cmd.allocate_dynamic_data(0), nullptr);
    EXPECT_EQ(cmd.dynamic_size(), 0u);
}

// --- replay ----------------------------------------------------------------

u64 pack(s32 a, s32 b) { return static_cast<u32>(a) | (static_cast<u64>(static_cast<u32>(b)) << 32); }

// Turns a list into text such as "19 23", so one comparison checks which commands were recorded,
// how many and in what order, and a failure prints both sequences. An empty list gives an empty
// string.
std::string opcodes(const drivers::command_list &list) {
    std::string out;
    for (u64 i = 0; i < list.size_; ++i) {
        out += (out.empty() ? "" : " ") + std::to_string(list.commands_[i].opcode_);
    }
    return out;
}

// Searches from the end, because a sequence can hold the same opcode more than once, and the last
// one is what is in force. The index is unsigned, so it is tested before it is lowered; an empty
// list gives null. The result points into `list` and is good only as long as that is.
const drivers::command *last_of(const drivers::command_list &list, u32 opcode) {
    for (u64 i = list.size_; i-- > 0;) {
        if (list.commands_[i].opcode_ == opcode) {
            return &list.commands_[i];
        }
    }
    return nullptr;
}

// Builds the region by adding one rectangle at a time; an empty list gives an empty region.
common::region region_of(std::initializer_list<rect> rects) {
    common::region r;
    for (const rect &x : rects) {
        r.add_rect(x);
    }
    return r;
}

// Replays without a graphics driver and without a kernel behind the cache, which is enough for
// commands that use neither server bitmaps nor glyphs. Bitmaps need `bitmap_replay_world` further
// down.
struct replay_world {
    epoc::bitmap_cache cache{nullptr};
    drivers::graphics_command_builder builder;
    drivers::command_list list;

    // Replays one command at origin (10, 20) into a clip of (0, 0, 100, 100).
    const drivers::command_list &replay(gdi_store_command &cmd, float scale = 1.0f,
        const common::region &clip = region_of({rect(vec2(0, 0), vec2(100, 100))}), bool premultiplied = false) {
        gdi_command_builder b(nullptr, builder, cache, drivers::filter_option::nearest, vec2(10, 20), scale, clip,
            premultiplied);
        b.build_single_command(cmd);
        // The list is kept in the world and returned by reference, so a pointer from `last_of`
        // stays good after the call. The next replay overwrites it: finish with one result before
        // asking for another. Taking the list leaves the builder empty, so nothing carries over
        // between replays.
        list = builder.take_command_list();
        return list;
    }
};

// `type` is a plain number so that all the fills that share this payload can be made here: the
// cases below use 1, 2 and 12.
gdi_store_command rect_command(u32 type, rect r, vec4 colour = vec4(1, 2, 3, 4)) {
    gdi_store_command cmd;
    cmd.type = type;
    cmd.payload.draw_rect.color = colour;
    cmd.payload.draw_rect.rect_ = r;
    return cmd;
}

// The payload is filled by position: colour, style, start, end, pen size. A change in the order of
// its fields has to be followed here.
gdi_store_command line_command(vec2 start, vec2 end, u8 style, vec2 pen) {
    gdi_store_command cmd;
    cmd.type = gdi_store_command_draw_line;
    cmd.payload.draw_line = {vec4(9, 9, 9, 255), style, start, end, pen};
    return cmd;
}

// Each case gives the full opcode sequence and, where `checked` is set, the first two data words
// of the last command with that opcode. A word made by `pack` holds x or width in its low half and
// y or height in its high half.
TEST(window_replay, each_store_kind_records_its_driver_commands) {
    struct kind_case {
        const char *what;
        gdi_store_command cmd;
        float scale;
        const char *ops;
        u32 checked; // opcode whose words are checked, 0 none
        u64 w0, w1;
    };
    gdi_store_command polygon;
    polygon.type = gdi_store_command_draw_polygon;
    // The payload keeps a bare pointer into the record's dynamic data. Copies of a record share
    // that data, so the pointer is still good in the table and in the copy that is replayed.
    vec2 *pts = reinterpret_cast<vec2 *>(polygon.allocate_dynamic_data(3 * sizeof(vec2)));
    pts[0] = vec2(0, 0);
    pts[1] = vec2(5, 0);
    pts[2] = vec2(0, 5);
    polygon.payload.draw_polygon = {.color = vec4(1, 1, 1, 1), .pen_style = 1, .count = 3, .points = pts};
    gdi_store_command text;
    text.type = gdi_store_command_draw_text;
    gdi_store_command clip_in;
    clip_in.type = gdi_store_command_set_clip_rect_single;
    clip_in.payload.clip_single.clip_rect = rect(vec2(1, 1), vec2(4, 4));
    gdi_store_command clip_out = clip_in;
    // Moved by the origin this lies at (510, 520), outside the drawing area of 100 x 100. The
    // expected clip is then of zero size; leaving the clip off instead would show what ought to be
    // hidden.
    clip_out.payload.clip_single.clip_rect = rect(vec2(500, 500), vec2(4, 4));
    gdi_store_command clip_many;
    clip_many.type = gdi_store_command_set_clip_rect_multiple;
    rect *rs = reinterpret_cast<rect *>(clip_many.allocate_dynamic_data(2 * sizeof(rect)));
    rs[0] = rect(vec2(0, 0), vec2(2, 2));
    rs[1] = rect(vec2(10, 10), vec2(2, 2));
    clip_many.payload.clip_multiple = {rs, 2};
    gdi_store_command no_clip;
    no_clip.type = gdi_store_command_disable_clip;
    gdi_store_command raw;
    raw.type = gdi_store_command_draw_raw_texture;
    raw.payload.draw_raw_texture = {0x77, rect(vec2(0, 0), vec2(3, 3)), 16};
    gdi_store_command unknown;
    unknown.type = 99;

    // The thick lines become rectangles around the line. At scale 2 the thin one starts at (20,
    // 40), moves back by half of its 2 pixels to (19, 39), and its length of 10 grows to 11. The
    // vertical one, 3 wide at scale 1, goes from (10, 20) to (9, 19) and from 6 to 8 long. A
    // dashed one stays a line whatever its thickness, since a rectangle could not show the dashes.
    const kind_case cases[] = {
        // Far edges are scaled: (1 + 10) * 2 = 22 to (1 + 3 + 10) * 2 = 28.
        {"fill", rect_command(1, rect(vec2(1, 2), vec2(3, 4))), 2.0f, "19 23", drivers::graphics_driver_draw_rectangle,
            pack(22, 44), pack(6, 8)},
        {"xor fill", rect_command(2, rect(vec2(0, 0), vec2(1, 1))), 1.0f, "19 2 5 23 2",
            drivers::graphics_driver_blend_formula, 0, pack(9, 7)},
        {"blended fill", rect_command(12, rect(vec2(0, 0), vec2(1, 1))), 1.0f, "19 2 5 23 2",
            drivers::graphics_driver_blend_formula, 0, pack(2, 3)},
        {"thin line at scale 1", line_command(vec2(0, 0), vec2(5, 0), 1, vec2(1, 1)), 1.0f, "19 27 24",
            drivers::graphics_driver_draw_line, pack(10, 20), pack(15, 20)},
        // A horizontal line at scale 2 keeps its pixel of thickness: 2 high.
        {"thin line at scale 2", line_command(vec2(0, 0), vec2(5, 0), 1, vec2(1, 1)), 2.0f, "19 23",
            drivers::graphics_driver_draw_rectangle, pack(19, 39), pack(11, 2)},
        {"thick vertical line", line_command(vec2(0, 0), vec2(0, 6), 1, vec2(3, 3)), 1.0f, "19 23",
            drivers::graphics_driver_draw_rectangle, pack(9, 19), pack(3, 8)},
        {"dashed thick line", line_command(vec2(0, 0), vec2(5, 0), 3, vec2(3, 3)), 2.0f, "19 27 24",
            drivers::graphics_driver_draw_line, pack(20, 40), pack(30, 40)},
        {"polygon", polygon, 2.0f, "19 27 25", drivers::graphics_driver_draw_polygon, 3, 0},
        {"text without a driver sets only its colour", text, 1.0f, "19", 0, 0, 0},
        {"clip inside", clip_in, 1.0f, "2 2 1", drivers::graphics_driver_clip_bitmap_rect, pack(11, 21), pack(4, 4)},
        {"clip outside hides all", clip_out, 1.0f, "2 2 1", drivers::graphics_driver_clip_bitmap_rect, 0, 0},
        {"several clip rects", clip_many, 1.0f, "30", 0, 0, 0},
        {"clip off", no_clip, 2.0f, "2 2 1", drivers::graphics_driver_clip_bitmap_rect, 0, pack(200, 200)},
        {"raw texture", raw, 1.0f, "2 5 38 38 22 2", drivers::graphics_driver_draw_bitmap, 0x77, 0},
        {"unknown kind", unknown, 1.0f, "", 0, 0, 0},
    };
    for (const kind_case &kc : cases) {
        SCOPED_TRACE(kc.what);
        replay_world w;
        // Replay takes the record by a reference it may write through, and the table is constant,
        // so each case works on a copy.
        gdi_store_command cmd = kc.cmd;
        const drivers::command_list &list = w.replay(cmd, kc.scale);
        EXPECT_EQ(opcodes(list), kc.ops);
        if (kc.checked) {
            const drivers::command *c = last_of(list, kc.checked);
            ASSERT_NE(c, nullptr);
            EXPECT_EQ(c->data_[0], kc.w0);
            // The second word of a polygon is the address of its points, which differs from run to
            // run.
            if (kc.checked != drivers::graphics_driver_draw_polygon) {
                EXPECT_EQ(c->data_[1], kc.w1);
            }
        }
    }
}

// The origin is added first and the scale applied after: (1 + 10) * 1.5 = 16.5 gives 16, and (2 +
// 20) * 1.5 = 33. For the second point, (-3 + 10) * 1.5 = 10.5 gives 10, and (4 + 20) * 1.5 = 36.
TEST(window_replay, polygon_points_are_moved_and_scaled) {
    replay_world w;
    gdi_store_command polygon;
    polygon.type = gdi_store_command_draw_polygon;
    vec2 *pts = reinterpret_cast<vec2 *>(polygon.allocate_dynamic_data(2 * sizeof(vec2)));
    pts[0] = vec2(1, 2);
    pts[1] = vec2(-3, 4);
    polygon.payload.draw_polygon = {.color = vec4(1, 1, 1, 1), .pen_style = 1, .count = 2, .points = pts};
    const drivers::command *c = last_of(w.replay(polygon, 1.5f), drivers::graphics_driver_draw_polygon);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->data_[0], 2u);
    const auto *out = reinterpret_cast<const vec2 *>(c->data_[1]);
    EXPECT_EQ(out[0], vec2(16, 33));
    EXPECT_EQ(out[1], vec2(10, 36));
    // The stored points are untouched.
    EXPECT_EQ(pts[0], vec2(1, 2));
}

TEST(window_replay, point_lists_inline_or_not_outlive_their_record_in_every_copy) {
    // Up to five points sit in the record itself, more in its dynamic data;
    // either way the copies a store keeps draw them after the record is gone.
    for (const u32 count : {1u, 5u, 6u, 40u}) {
        // The counts lie on both sides of the limit: 5 is the last that fits in the record and 6
        // the first that does not.
        gdi_store_command_segment seg;
        {
            gdi_store_command polygon;
            polygon.type = gdi_store_command_draw_polygon;
            vec2 *pts = polygon.allocate_polygon_points(count);
            for (u32 i = 0; i < count; ++i) {
                pts[i] = vec2(static_cast<s32>(i), static_cast<s32>(2 * i));
            }
            polygon.payload.draw_polygon.color = vec4(1, 1, 1, 1);
            seg.add_command(polygon);
            // One command is stored by copy and the next by move, as the two reach the segment in
            // different ways and both must end up with points of their own or a share in them.
            seg.add_command(std::move(polygon));
            // The emptied record is used again and written to. If a stored command still looked at
            // this record's points, its first one would now read (99, 99).
            polygon.allocate_polygon_points(3)[0] = vec2(99, 99);
        }
        const bool inline_points = count <= 5;
        for (gdi_store_command &kept : seg.commands) {
            EXPECT_EQ(kept.owned == nullptr, inline_points) << count;
            EXPECT_EQ(kept.dynamic_size(), inline_points ? 0 : count * sizeof(vec2)) << count;
        }
        replay_world w;
        // Takes the command that was moved in and then empties the segment, so this copy is the
        // last holder of the points when it is replayed.
        gdi_store_command copy = seg.commands[1];
        seg.truncate(0);
        const drivers::command *c = last_of(w.replay(copy), drivers::graphics_driver_draw_polygon);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->data_[0], count);
        const auto *out = reinterpret_cast<const vec2 *>(c->data_[1]);
        for (u32 i = 0; i < count; ++i) {
            ASSERT_EQ(out[i], vec2(10 + static_cast<s32>(i), 20 + static_cast<s32>(2 * i))) << count << " " << i;
        }
    }
    // An inline list longer than the record holds is read as no points.
    gdi_store_command bad;
    bad.type = gdi_store_command_draw_polygon;
    // Set by hand, since `allocate_polygon_points` would put 9 points in dynamic data. Replay must
    // check the count against the room in the record, or it would read past its end.
    bad.payload.draw_polygon.points_inline = 1;
    bad.payload.draw_polygon.count = 9;
    replay_world w;
    const drivers::command *c = last_of(w.replay(bad), drivers::graphics_driver_draw_polygon);
    ASSERT_TRUE(c == nullptr || c->data_[0] == 0);
}

// Copies share their data until one of them changes what it owns; the one that changes then gets
// its own. Without that, drawing into a copy would alter a record that is already in the store.
TEST(window_store, a_copy_that_changes_what_it_owns_leaves_the_original_whole) {
    gdi_store_command a;
    a.type = gdi_store_command_draw_text;
    std::memset(a.allocate_dynamic_data(8), 0x11, 8);
    auto first = std::make_shared<int>(1);
    a.keep_alive(first);
    const u8 *a_bytes = a.dynamic_data();

    gdi_store_command b = a;
    EXPECT_EQ(b.dynamic_data(), a_bytes);
    // Adds to b's list alone: b then keeps two objects and a still one. The new size on the next
    // line likewise gives b another buffer and leaves a's bytes where they were.
    b.keep_alive(std::make_shared<int>(2));
    std::memset(b.allocate_dynamic_data(16), 0x22, 16);

    EXPECT_EQ(a.kept_alive_count(), 1u);
    EXPECT_EQ(b.kept_alive_count(), 2u);
    ASSERT_EQ(a.dynamic_data(), a_bytes);
    EXPECT_EQ(a.dynamic_size(), 8u);
    EXPECT_EQ(a_bytes[0], 0x11);
    EXPECT_EQ(b.dynamic_size(), 16u);
    // Both hold the first object; it goes with the last of them.
    EXPECT_EQ(first.use_count(), 3);
    // Assigning an empty record lets go of everything the old one held, so the count falls from 3
    // to the test's own 1.
    a = gdi_store_command();
    b = gdi_store_command();
    EXPECT_EQ(first.use_count(), 1);
}

TEST(window_replay, coordinates_at_scale_one_go_through_single_precision) {
    // Past 2^24 a float no longer holds every integer: scale 1 rounds there
    // as every other scale does, and gives the rest back unchanged. The
    // world's origin (10, 20) is added before the rounding.
    struct point_case {
        s32 in, out;
    };
    // Between 2^24 and 2^25 a float holds only even integers, and a tie goes to the one with the
    // even mantissa: 16777217 falls to 16777216, while 16777219 rises to 16777220. The negative
    // values mirror this.
    const point_case cases[] = {{100, 100}, {-5, -5}, {16777216, 16777216}, {16777217, 16777216},
        {16777219, 16777220}, {-16777216, -16777216}, {-16777217, -16777216}, {-16777219, -16777220}};
    for (const point_case &pc : cases) {
        SCOPED_TRACE(pc.in);
        replay_world w;
        // Taking the origin off beforehand makes the sum come out as exactly `in` on both axes.
        // The size is zero, so the second word is 0 only if the near and far edges are rounded
        // alike.
        gdi_store_command cmd = rect_command(1, rect(vec2(pc.in - 10, pc.in - 20), vec2(0, 0)));
        const drivers::command *c = last_of(w.replay(cmd), drivers::graphics_driver_draw_rectangle);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->data_[0], pack(pc.out, pc.out));
        EXPECT_EQ(c->data_[1], 0u);
    }
}

// Stored coordinates are the guest's: at a display scale they may pass an
// int, and are clamped to it; sums past an int wrap as the guest's do.
TEST(window_replay, coordinates_past_an_int_clamp_at_a_scale_and_wrap_at_one) {
    {
        replay_world w;
        // In x, (2^30 + 10) * 4 is above the largest int. In y the origin cancels the 20, and
        // -2^30 * 4 is below the smallest. Both edges clamp to the same value, so the size stays
        // zero.
        gdi_store_command cmd = rect_command(1, rect(vec2(0x40000000, -0x40000000 - 20), vec2(0, 0)));
        const drivers::command *c = last_of(w.replay(cmd, 4.0f), drivers::graphics_driver_draw_rectangle);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->data_[0], pack(INT32_MAX, INT32_MIN));
        EXPECT_EQ(c->data_[1], pack(0, 0));
    }
    {
        replay_world w;
        // With the origin the near edge is 2^31 - 11, which a float rounds up to 2^31, one more
        // than an int holds. Converting that without a clamp would be undefined.
        gdi_store_command cmd = rect_command(1, rect(vec2(INT32_MAX - 20, 0), vec2(100, 5)));
        const drivers::command *c = last_of(w.replay(cmd, 1.0f), drivers::graphics_driver_draw_rectangle);
        ASSERT_NE(c, nullptr);
        // The far edge wraps past 2^31, as the guest's right edge does; the
        // near one, past 2^24, goes through a float and is clamped.
        EXPECT_EQ(static_cast<s32>(c->data_[0] & 0xFFFFFFFF), INT32_MAX);
    }
    {
        // A thick line whose pen passes an int at the scale.
        replay_world w;
        // The pen of 2^30 becomes 2^32 at scale 4. Only the low half of the size word, the width,
        // is checked, as that is where the pen goes on a vertical line.
        gdi_store_command cmd = line_command(vec2(0, 0), vec2(0, 6), 1, vec2(0x40000000, 0x40000000));
        const drivers::command *c = last_of(w.replay(cmd, 4.0f), drivers::graphics_driver_draw_rectangle);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(static_cast<s32>(c->data_[1] & 0xFFFFFFFF), INT32_MAX);
    }
}

TEST(window_replay, an_empty_drawing_area_with_a_pending_clip_off_draws_nothing) {
    replay_world w;
    gdi_store_command_segment seg;
    gdi_store_command off;
    off.type = gdi_store_command_disable_clip;
    gdi_store_command fill = rect_command(1, rect(vec2(0, 0), vec2(50, 50)));
    seg.add_command(off);
    seg.add_command(fill);
    // The region is empty, so there is nothing to draw into. Switching the clip off must then set
    // a scissor of zero size; lifting the scissor would let the 50 x 50 fill through. This goes
    // through `build_segment`, so the two commands are replayed in one pass and share the clip
    // state.
    gdi_command_builder b(nullptr, w.builder, w.cache, drivers::filter_option::linear, vec2(0, 0), 1.0f,
        common::region{}, false);
    b.build_segment(seg);
    const drivers::command_list list = w.builder.take_command_list();
    // Stencil off, scissor on, a zero scissor, then the fill it swallows.
    ASSERT_EQ(opcodes(list), "2 2 1 19 23");
    EXPECT_EQ(list.commands_[0].data_[0], pack(1, 0));
    EXPECT_EQ(list.commands_[1].data_[0], pack(2, 1));
    EXPECT_EQ(list.commands_[2].data_[1], 0u);
}

TEST(window_replay, a_premultiplied_layer_writes_colours_times_alpha) {
    replay_world w;
    gdi_store_command fill = rect_command(1, rect(vec2(0, 0), vec2(1, 1)));
    // The same fill without the flag records only "19 23", so the two commands in front come from
    // the premultiplied layer. They have to come first, as the blending must be in force when the
    // rectangle is drawn.
    const drivers::command_list &list = w.replay(fill, 1.0f, region_of({rect(vec2(0, 0), vec2(9, 9))}), true);
    EXPECT_EQ(opcodes(list), "2 5 19 23");
    EXPECT_EQ(list.commands_[1].data_[1], pack(2, 1));
    EXPECT_EQ(list.commands_[1].data_[2], pack(0, 1));
}

TEST(window_replay, an_update_texture_hands_its_buffer_over_once) {
    replay_world w;
    gdi_store_command up;
    up.type = gdi_store_command_update_texture;
    u8 *pixels = new u8[16]();
    // The shared owner takes over the array; `u.buffer` below is only its address. Do not delete
    // `pixels` here as well. The 16 bytes are 2 x 2 pixels of 4 bytes.
    up.set_pixels(std::make_shared<gdi_store_pixel_buffer>(pixels));
    auto &u = up.payload.update_texture;
    u.handle = 0x41;
    u.handle_to_destroy = 0x40;
    u.buffer = pixels;
    u.buffer_size = 16;
    u.region_size = vec2(2, 2);
    u.pixels_per_line = 2;
    u.swizzle[0] = u.swizzle[1] = u.swizzle[2] = u.swizzle[3] = 3;
    u.apply_swizzle = 1;
    // A copy shares the buffer's owner: whichever replays first hands it over.
    gdi_store_command copy = up;
    // `first` refers to the list inside the world, so all checks on it have to come before the
    // next replay, which replaces that list.
    const drivers::command_list &first = w.replay(up);
    ASSERT_EQ(opcodes(first), "17 20 55");
    EXPECT_EQ(first.commands_[0].data_[0], 0x40u);
    EXPECT_EQ(first.commands_[1].data_[1], reinterpret_cast<u64>(pixels));
    EXPECT_EQ(first.commands_[1].data_[4], pack(2, 2));
    EXPECT_EQ(first.commands_[2].data_[1], pack(3, 3));
    // The address is cleared once the driver's command carries it. A second hand-over would give
    // the same memory away twice.
    EXPECT_EQ(up.payload.update_texture.buffer, nullptr);
    EXPECT_EQ(opcodes(w.replay(up)), "");
    // The copy was made before the replay and had its own payload with the address still in it. It
    // records nothing because the owner they share knows that the buffer is gone.
    EXPECT_EQ(opcodes(w.replay(copy)), "");
}

// --- bitmaps through the cache ---------------------------------------------

struct bitmap_replay_world {
    // Must stay declared before `cache`: members are built in this order, and the cache is given
    // the kernel that this one creates.
    fbs_test::fbs_world fbs;
    window_test::recording_driver driver;
    epoc::bitmap_cache cache{fbs.kern.get()};
    drivers::graphics_command_builder builder;

    // A constructor cannot use ASSERT, which returns from the function it is in, so a failed
    // connection is only reported here and the test goes on.
    bitmap_replay_world() { EXPECT_EQ(fbs.connect(), 0); }

    // Makes a bitmap whose data is just large enough: the row length in bytes times the height.
    // Null when the server could not make it. With `display_mode_none` the mode is left as the
    // server set it; any other is written into the bitmap's own settings.
    fbsbitmap *bitmap(u32 w, u32 h, u32 bpp, display_mode mode = display_mode_none) {
        const u32 stride = static_cast<u32>(get_byte_width(static_cast<int>(w), static_cast<int>(bpp)));
        fbsbitmap *b = fbs_test::make_test_bitmap(*fbs.svr, w, h, bpp, stride * h);
        if (b && mode != display_mode_none) {
            fbs.svr->bitmap_memory(*b)->object->settings_.set_current_display_mode(mode);
        }
        return b;
    }
    // Returns the list by value, unlike `replay_world`. Keep it in a variable before taking a
    // pointer into it with `last_of`, or the pointer outlives the list.
    drivers::command_list replay(gdi_store_command &cmd, float scale = 1.0f) {
        gdi_command_builder b(&driver, builder, cache, drivers::filter_option::linear, vec2(0, 0), scale,
            region_of({rect(vec2(0, 0), vec2(100, 100))}), false);
        b.build_single_command(cmd);
        return builder.take_command_list();
    }
};

TEST(window_replay, bitmaps_upload_through_the_cache_and_draw_by_their_mask_kind) {
    struct bitmap_case {
        const char *what;
        u32 mask_bpp; // 0 no mask
        display_mode mask_mode;
        u32 flags;
        const char *ops;
        u32 driver_flags;
    };
    // Opcode 20 stands once for each bitmap uploaded, so a masked draw starts with two. The mask's
    // depth and mode pick the path: 8 bits with gray256 and 1 bit with gray2 record different
    // commands and different driver flags. Drawing with a mask also changes state that is put back
    // after the draw, and a tiled one does so for its own settings.
    const bitmap_case cases[] = {
        {"no mask", 0, display_mode_none, 0, "20 38 38 22", 8},
        {"no mask, inverted", 0, display_mode_none, gdi_store_bitmap_invert_mask, "20 38 38 22", 10},
        {"alpha mask", 8, display_mode_gray256, 0, "20 20 2 5 38 38 38 38 22 2", 0},
        {"flat mask", 1, display_mode_gray2, gdi_store_bitmap_invert_mask, "20 20 2 5 55 38 38 38 38 22 2 55", 10},
        {"tiled", 0, display_mode_none, gdi_store_bitmap_tiled, "20 38 38 39 39 22 39 39", 8},
    };
    for (const bitmap_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new world for each case starts with an empty cache; with a shared one the uploads
        // would be missing from the later sequences.
        bitmap_replay_world w;
        fbsbitmap *src = w.bitmap(4, 3, 32);
        ASSERT_NE(src, nullptr);
        fbsbitmap *mask = c.mask_bpp ? w.bitmap(4, 3, c.mask_bpp, c.mask_mode) : nullptr;
        gdi_store_command cmd = bitmap_command(src, mask, c.flags);
        // Only the position is given. The size has to come from the bitmap, 4 x 3.
        cmd.payload.draw_bitmap.dest_rect = rect(vec2(5, 6), vec2(0, 0));
        const drivers::command_list list = w.replay(cmd);
        EXPECT_EQ(opcodes(list), c.ops);
        const drivers::command *draw = last_of(list, drivers::graphics_driver_draw_bitmap);
        ASSERT_NE(draw, nullptr);
        EXPECT_NE(draw->data_[0], 0u);
        EXPECT_EQ(draw->data_[1] != 0, c.mask_bpp != 0);
        // A zero destination size takes the bitmap's.
        EXPECT_EQ(draw->data_[2], pack(5, 6));
        EXPECT_EQ(draw->data_[3], pack(4, 3));
        // The driver's flags sit in the upper half of this word.
        EXPECT_EQ(draw->data_[7] >> 32, c.driver_flags);
        EXPECT_EQ(w.driver.bitmaps.size(), c.mask_bpp ? 2u : 1u);
    }
}

TEST(window_replay, bitmap_command_sequences) {
    // The exact order for a plain source: upload, its two filters, draw.
    bitmap_replay_world w;
    fbsbitmap *src = w.bitmap(4, 3, 32);
    ASSERT_NE(src, nullptr);
    gdi_store_command cmd = bitmap_command(src, nullptr, 0);
    EXPECT_EQ(opcodes(w.replay(cmd)), "20 38 38 22");
    // Uploaded once: the second replay only draws.
    EXPECT_EQ(opcodes(w.replay(cmd)), "38 38 22");

    // Unstretched: a source twice the bitmap is cut to it, the rest white.
    gdi_store_command blit = bitmap_command(src, nullptr, gdi_store_bitmap_blit);
    blit.payload.draw_bitmap.dest_rect = rect(vec2(1, 1), vec2(8, 6));
    blit.payload.draw_bitmap.source_rect = rect(vec2(0, 0), vec2(8, 6));
    // At scale 2 the whole destination of 8 x 6 is first filled with white, 16 x 12 pixels. The
    // bitmap has only 4 x 3 of the 8 x 6 asked for, so the draw is cut to 4 x 3 and covers 8 x 6
    // pixels from (2, 2). Stretching it over the full area would be wrong for a blit.
    const drivers::command_list list = w.replay(blit, 2.0f);
    EXPECT_EQ(opcodes(list), "19 23 38 38 22");
    EXPECT_EQ(list.commands_[0].data_[0], pack(255, 255));
    EXPECT_EQ(list.commands_[1].data_[1], pack(16, 12));
    const drivers::command *draw = last_of(list, drivers::graphics_driver_draw_bitmap);
    EXPECT_EQ(draw->data_[2], pack(2, 2));
    EXPECT_EQ(draw->data_[3], pack(8, 6));
    EXPECT_EQ(draw->data_[5], pack(4, 3));

    // A snapshot carries its texture: nothing goes through the cache.
    epoc::bitwise_bitmap copy = w.fbs.svr->bitmap_memory(*src)->fields;
    // The flag says that the source is a bitwise bitmap and not a server one. Its header still
    // gives the size of 4 x 3, while the pixels come from the texture set on the next line. `copy`
    // has to live until the replay is done, as the command only points to it.
    gdi_store_command snap = bitmap_command(&copy, nullptr, gdi_store_bitmap_source_bitwise);
    snap.payload.draw_bitmap.source_texture = 0x99;
    const drivers::command_list s = w.replay(snap);
    EXPECT_EQ(opcodes(s), "38 38 22");
    EXPECT_EQ(s.commands_[2].data_[0], 0x99u);
    EXPECT_EQ(s.commands_[2].data_[3], pack(4, 3));

    // A bitmap that fails the check draws nothing.
    w.fbs.svr->bitmap_memory(*src)->object->data_offset = 0x7FFFFF00;
    // The offset now points far outside the bitmap's data. This bitmap was already uploaded by the
    // replays above, so an empty sequence also shows that a cached texture does not get round the
    // check.
    EXPECT_EQ(opcodes(w.replay(cmd)), "");
    EXPECT_TRUE(w.driver.errors.empty());
}

} // namespace
