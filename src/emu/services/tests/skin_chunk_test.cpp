// The skin chunk's bytes: the area table after construction, imports
// against an independent Python model of the layout, full areas, hash
// buckets of negative sums, scalable graphics replacement, and guest
// scribbles over the header and the hash chains. The chunk sits between
// inaccessible pages, so any write outside it faults.
#include <services/ui/skin/chunk.h>
#include <services/ui/skin/skn.h>

#include <common/byte_reader.h>
#include <kernel/state_archive.h>

#include "skin_fixtures.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;
using tavrin::test::log_capture;

namespace {

// The importer gets this path as UTF-16 and the Python model gets the same path as a shell
// argument, so the two constants must change together or the filename slots compare unequal. The
// single quotes in the second keep the shell from eating the backslashes.
constexpr const char16_t *folder = u"c:\\resource\\skins\\101f84b9\\";
constexpr const char *folder_arg = "'c:\\resource\\skins\\101f84b9\\'";

// The memory is declared before the chunk so that it is destroyed after it: the maintainer works
// on a raw pointer into that memory. A reference counter passed in must outlive the whole world,
// because handles still stored are released when the chunk goes.
struct chunk_world {
    skin_test::guarded_memory memory{epoc::akn_skin_chunk_size};
    std::unique_ptr<epoc::akn_skin_chunk_maintainer> chunk;

    explicit chunk_world(u32 flags, epoc::skin_bitmap_references *refs = nullptr) {
        EXPECT_TRUE(memory.ok());
        chunk = std::make_unique<epoc::akn_skin_chunk_maintainer>(memory.data(), memory.size(),
            epoc::akn_skin_chunk_granularity, flags, refs);
    }
    // The argument is a byte offset from the start of the chunk, not a word index; word 4 of the
    // header is read with 16.
    u32 word(u64 at) const { return common::load_le<u32>(memory.data() + at); }
    s32 sword(u64 at) const { return static_cast<s32>(word(at)); }
};

// The first differing byte, or -1.
long first_difference(const std::vector<u8> &a, const std::vector<u8> &b) {
    // Only the common prefix is compared here. If it matches but the lengths differ, the shorter
    // length is the answer: {1, 2} against {1, 2, 3} gives 2.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); i++) {
        if (a[i] != b[i]) {
            return static_cast<long>(i);
        }
    }
    return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

// Each skin goes into its own JSON file, and the files are passed in import order, since a later
// skin overrides an earlier one. The scratch folder disappears on return, so the result is read
// into memory first. A failed run returns no bytes, which then fails the caller's size check.
std::vector<u8> model_bytes(u32 flags, const std::vector<std::string> &skins) {
    skin_test::scratch s;
    std::string cmd = "python3 " + skin_test::builders() + "skin_chunk.py " + (s.dir / "chunk.bin").string() + " " +
        std::to_string(flags) + " " + folder_arg;
    for (std::size_t i = 0; i < skins.size(); i++) {
        cmd += " " + s.write("skin" + std::to_string(i) + ".json", skins[i]).string();
    }
    if (std::system(cmd.c_str()) != 0) {
        ADD_FAILURE() << cmd;
        return {};
    }
    return skin_test::read_bytes(s.dir / "chunk.bin");
}

// Corner cases are packed in here: a file name nested inside a generic chunk, a bitmap naming file
// 9 that no chunk defines, a negative colour index, an empty effect parameter, and a queue that
// only refers to another one. Ids (130, -2) and (2, 0) add up to 128 and 2, so they fall into
// buckets 0 and 2.
const std::string skin_a = R"js({"chunks":[
    {"t":"filename","id":3,"name":"skin.mbm"},{"t":"filename","id":1,"name":"other.mbm"},
    {"t":"generic","major":2,"minor":9,"children":[{"t":"filename","id":7,"name":"later.mbm"}]},
    {"t":"class","defs":[
        {"t":"bitmap","id":[268457666,1],"file":3,"index":2,"attr":{"version":2,"flags":5,"align":1,"x":-3,"y":4,"w":20,"h":30,"extra":2}},
        {"t":"bitmap","id":[268457666,2],"file":1,"index":4,"mask":5},
        {"t":"bitmap","id":[130,-2],"file":9,"index":1},
        {"t":"bitmap","id":[2,0],"file":3,"index":1},
        {"t":"colors","id":[268458534,4],"entries":[[-1,16711680],[215,65280]]},
        {"t":"images","id":[268458534,5],"entries":[[1,2],[3,4],[5,6]]},
        {"t":"anim","id":[5,5],"frames":[{"id":[1,1]}]},
        {"t":"queue","id":[268457666,9],"layers":[1,2,3,4],"effects":[
            {"uid":270501208,"layers":[0,1,0,1,1,8],"params":[
                {"type":2,"data":"01006600000000000000000003000000"},{"type":0,"data":"0100670001"},{"type":1,"data":""}]},
            {"uid":270544605,"layers":[0,8,1,8,2,2],"params":[{"type":0,"data":"01006d0001000000"}]}]},
        {"t":"queue","id":[268457666,10],"ref":[270501049,1],"count":2}
    ]}]})js";

// Fewer entries in the image table, a larger queue, one bitmap less.
const std::string skin_b = R"js({"chunks":[
    {"t":"filename","id":0,"name":"b.mbm"},
    {"t":"class","defs":[
        {"t":"bitmap","id":[268457666,1],"file":0,"index":9},
        {"t":"images","id":[268458534,5],"entries":[[9,9]]},
        {"t":"colors","id":[268458534,4],"entries":[[1,1],[2,2],[3,3]]},
        {"t":"queue","id":[268457666,9],"effects":[{"uid":1,"params":[{"type":0,"data":"0102030405060708090a"}]},
            {"uid":2},{"uid":3}]}
    ]}]})js";

// This runs the Python builder, so a test calling it has to check for python3 first.
epoc::skn_file read_skin(const std::string &skin) {
    return epoc::skn_file(skin_test::build_skn(skin), epoc::skn_server_platform, epoc::skn_any_language);
}

class skin_chunk : public ::testing::Test {
protected:
    log_capture capture_;
};

TEST_F(skin_chunk, construction_writes_the_area_table) {
    for (const u32 flags : {0u, 1u}) {
        chunk_world w(flags);
        // Five triples of offset, size and bytes used. The areas adjoin in memory but not in table
        // order: 8192 + 102400 = 110592, 110592 + 225280 = 335872, and 335872 + 24576 = 360448, so
        // the fourth triple lies before the third. The last area starts at 60, right behind the 15
        // header words, and ends at 8192.
        const u32 expected[15] = {8192, 102400, 0, 110592, 225280, 0, 360448, 24576, 0, 335872, 24576, 0, 60, 8132, 0};
        for (int i = 0; i < 15; i++) {
            EXPECT_EQ(w.word(4 * i), expected[i]) << "word " << i;
        }
        const auto bytes = w.memory.bytes();
        // Read as signed words these bytes are -1, the value that also ends a hash chain, so each
        // bucket starts out empty. The fill is the same with and without the hash flag.
        for (std::size_t i = 60; i < 8192; i++) {
            ASSERT_EQ(bytes[i], 0xFF) << i;
        }
        for (std::size_t i = 8192; i < bytes.size(); i++) {
            ASSERT_EQ(bytes[i], 0) << i;
        }
        // The four extra bytes per record are the link to the next record in the bucket, at offset
        // 20.
        EXPECT_EQ(w.chunk->definition_size(), flags ? 24u : 20u);
        EXPECT_EQ(w.chunk->maximum_filename(), 24);
        // With true the answer is 8192, not the 8132 that the table holds for this area.
        EXPECT_EQ(w.chunk->get_area_size(epoc::item_def_hash_base, true), 8192);
        // Areas are numbered by the first word of their triple: 0, 3, 6, 9, 12. The value 4 points
        // into the middle of one, so it has no size and cannot be added, and an area already
        // present cannot be added again.
        EXPECT_EQ(w.chunk->get_area_size(static_cast<epoc::akn_skin_chunk_area_base_offset>(4)), -1);
        EXPECT_FALSE(w.chunk->add_area(static_cast<epoc::akn_skin_chunk_area_base_offset>(4), 1));
        EXPECT_FALSE(w.chunk->add_area(epoc::data_area_base, 1));
    }
}

TEST_F(skin_chunk, imports_match_the_model) {
    if (!skin_test::have_python()) {
        GTEST_SKIP() << "python3 is not available for the skin builders";
    }
    // The two skins share four ids, so the mixed runs replace tables by longer and shorter ones:
    // the colour table goes from 2 entries to 3 in one order and from 3 to 2 in the other.
    // Importing the same skin twice covers a replacement of equal size.
    const std::vector<std::vector<std::string>> runs = {{skin_a}, {skin_a, skin_a}, {skin_a, skin_b}, {skin_b, skin_a}};
    for (const u32 flags : {0u, 1u}) {
        for (const auto &run : runs) {
            chunk_world w(flags);
            for (const auto &skin : run) {
                auto file = read_skin(skin);
                EXPECT_TRUE(w.chunk->import(file, folder));
            }
            const auto expected = model_bytes(flags, run);
            const auto got = w.memory.bytes();
            // Equal sizes must be established first, or the message below could index past the end
            // of the shorter vector.
            ASSERT_EQ(got.size(), expected.size());
            const long at = first_difference(got, expected);
            EXPECT_EQ(at, -1) << "flags " << flags << ", " << run.size() << " skins: byte " << at << " is "
                              << (at >= 0 ? int(got[at]) : 0) << ", the model has " << (at >= 0 ? int(expected[at]) : 0);
        }
    }
    EXPECT_TRUE(capture_.messages("error").empty());
}

TEST_F(skin_chunk, definitions_found_and_linked) {
    chunk_world w(epoc::akn_skin_chunk_flag_hashed);
    // 130 + -2 and 0 + 0 share bucket 0; -5 + -200 wraps to bucket 51.
    const epoc::skn_item_id ids[] = {{130, -2}, {0, 0}, {-5, -200}, {-2147483647, -2147483647}};
    for (const auto &id : ids) {
        epoc::skn_bitmap_info bmp;
        bmp.id = id;
        EXPECT_TRUE(w.chunk->import_bitmap(bmp));
    }
    // Records are numbered in the order of import, whatever bucket they hash to.
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(w.chunk->get_item_definition_index(ids[i]), i);
    }
    EXPECT_EQ(w.chunk->get_item_definition_index({1, 1}), -1);
    const u64 defs = 8192;
    EXPECT_EQ(w.sword(60 + 0 * 4), 1);          // the later one heads bucket 0
    EXPECT_EQ(w.sword(defs + 1 * 24 + 20), 0);  // and links to the earlier one
    EXPECT_EQ(w.sword(defs + 0 * 24 + 20), -1); // which ends the chain
    EXPECT_EQ(w.sword(60 + ((u32(-5) + u32(-200)) % 128) * 4), 2);
    // The sum is taken in unsigned 32-bit arithmetic: twice -2147483647 wraps to 2, so record 3
    // heads bucket 2.
    EXPECT_EQ(w.sword(60 + ((u32(-2147483647) * 2) % 128) * 4), 3);
}

TEST_F(skin_chunk, full_areas_skip_and_stay_inside) {
    chunk_world w(epoc::akn_skin_chunk_flag_hashed);
    for (u32 id = 0; id < 25; id++) {
        // The area holds 24576 / 1024 = 24 slots, so the 25th new id is refused.
        EXPECT_EQ(w.chunk->update_filename(id, u"f.mbm", folder), id < 24) << id;
    }
    EXPECT_EQ(w.chunk->current_filename_count(), 24);
    // A slot is 1024 bytes with the id in its first word, so the name starts 4 bytes in. Slots are
    // handed out in order of arrival, which here equals the id.
    EXPECT_EQ(w.chunk->get_filename_offset_from_id(23), 23 * 1024 + 4);
    EXPECT_EQ(w.chunk->get_filename_offset_from_id(24), -1);
    EXPECT_TRUE(w.chunk->update_filename(3, u"again.mbm", u"")); // rewriting a slot needs no room
    // Behind the id there is room for 1020 bytes, or 510 UTF-16 units, shared by folder and name.
    // 511 is one too many, while 10 + 500 just fits and leaves no terminator in the slot. The word
    // after it is still the id of the next slot.
    EXPECT_FALSE(w.chunk->update_filename(1, std::u16string(511, u'a'), u""));
    EXPECT_TRUE(w.chunk->update_filename(1, std::u16string(500, u'a'), std::u16string(10, u'b')));
    EXPECT_EQ(w.word(360448 + 2044), 0x00610061u); // 510 characters end the slot exactly
    EXPECT_EQ(w.word(360448 + 2048), 2u);

    // Area 3 fills with 255-entry colour tables (2,076 bytes each).
    epoc::skn_color_table table;
    table.colors.resize(255, {1, 0x123456});
    int stored = 0;
    for (int i = 0; i < 200; i++) {
        table.id = {i, 0};
        stored += w.chunk->import_color_table(table) ? 1 : 0;
    }
    // 225280 / 2076 leaves room for 108 tables, 224208 bytes in all; the other 92 imports must be
    // refused rather than cut short.
    EXPECT_EQ(stored, 225280 / (255 * 8 + 36));
    EXPECT_LE(w.chunk->get_area_current_size(epoc::data_area_base), 225280);
    const auto bytes = w.memory.bytes();
    // This area begins where the data area ends, so a table written past the limit would show up
    // here.
    for (std::size_t i = 335872; i < 360448; i++) {
        ASSERT_EQ(bytes[i], 0) << "area 9 written at " << i;
    }
    // Area 0: 4,266 records of 24 bytes, then refusals.
    chunk_world d(epoc::akn_skin_chunk_flag_hashed);
    epoc::skn_effect_queue ref;
    // A queue that only refers to another takes 32 data bytes. 4266 of them need 136512 of the
    // 225280 bytes, so the definition area is sure to run out first.
    ref.ref_id = {1, 1};
    int defs = 0;
    for (int i = 0; i < 4300; i++) {
        ref.id = {i, 1};
        defs += d.chunk->import_effect_queue(ref) ? 1 : 0;
    }
    EXPECT_EQ(defs, 102400 / 24);
    EXPECT_EQ(d.chunk->get_area_current_size(epoc::item_def_area_base), 4266 * 24);
    // A refused definition must not leave data behind, hence exactly one 32-byte record per
    // accepted queue.
    EXPECT_EQ(d.chunk->get_area_current_size(epoc::data_area_base), 4266 * 32);
    EXPECT_TRUE(capture_.has("error", "Skin chunk holds no more file names, 0x18 skipped", "Service.UI"));
}

// A balance per handle: zero means that each reference taken was given back, and a release too
// many would show as a negative count.
class counting_references : public epoc::skin_bitmap_references {
public:
    std::map<u32, int> counts;
    void add_ref(u32 handle) override { counts[handle]++; }
    void release(u32 handle) override { counts[handle]--; }
};

TEST_F(skin_chunk, scalable_graphics_replace_the_oldest) {
    counting_references refs;
    {
        chunk_world w(0, &refs);
        u64 now = 1000;
        // Each reading is one later than the last, so no two entries tie for oldest. One reading
        // per store gives the 615th entry the stamp 1000 + 614 = 1614.
        w.chunk->clock = [&] { return now++; };
        const epoc::skn_layout_info layout{{1, 2, 3}};
        // 24576 / 40 gives 614 entries, so the last round has to evict one. Only the first entry
        // carries a mask, 7, to show that a mask is released along with its bitmap.
        for (u32 i = 0; i < 615; i++) {
            EXPECT_TRUE(w.chunk->store_scalable_gfx({s32(i), 0}, layout, 100 + i, i == 0 ? 7 : 0));
        }
        EXPECT_EQ(w.chunk->scalable_gfx_count(), 614);
        EXPECT_EQ(w.chunk->get_area_current_size(epoc::gfx_area_base), 614 * 40);
        const u64 gfx = 335872;
        EXPECT_EQ(w.sword(gfx), 614); // the oldest entry's slot holds the newest
        EXPECT_EQ(w.word(gfx + 8), 714u);
        // The newest entry has no mask, and the evicted entry's 7 must not linger in the reused
        // slot.
        EXPECT_EQ(w.word(gfx + 12), 0u);
        EXPECT_EQ(w.word(gfx + 16), 1u);
        EXPECT_EQ(w.word(gfx + 20), 0u);
        EXPECT_EQ(w.word(gfx + 24), 1614u);
        EXPECT_EQ(w.word(gfx + 32), 2u);
        EXPECT_EQ(w.word(gfx + 36), 3u);
        EXPECT_EQ(refs.counts[100], 0); // released with its entry
        EXPECT_EQ(refs.counts[7], 0);
        EXPECT_EQ(refs.counts[101], 1);

        // The same id and layout replace the entry and keep the count.
        EXPECT_TRUE(w.chunk->store_scalable_gfx({5, 0}, layout, 900, 0));
        EXPECT_EQ(w.chunk->scalable_gfx_count(), 614);
        EXPECT_EQ(w.word(gfx + 5 * 40 + 8), 900u);
        EXPECT_EQ(refs.counts[105], 0);
        EXPECT_EQ(refs.counts[900], 1);
        // A different layout is a different entry: it replaces the oldest, (1, 0).
        EXPECT_TRUE(w.chunk->store_scalable_gfx({5, 0}, {{9, 9, 9}}, 901, 0));
        // Slot 0 was refilled with stamp 1614, which leaves slot 1 with the lowest stamp, 1001.
        EXPECT_EQ(w.word(gfx + 1 * 40 + 8), 901u);
        EXPECT_EQ(w.word(gfx + 5 * 40 + 8), 900u);
    }
    for (const auto &[handle, count] : refs.counts) {
        EXPECT_EQ(count, 0) << handle; // the store's own references go with it
    }
}

TEST_F(skin_chunk, guest_scribbles_stay_harmless) {
    if (!skin_test::have_python()) {
        GTEST_SKIP() << "python3 is not available for the skin builders";
    }
    for (const u32 flags : {0u, 1u}) {
        chunk_world w(flags);
        auto file = read_skin(skin_a);
        ASSERT_TRUE(w.chunk->import(file, folder));
        // The end of the data has to be taken before the second import, as it separates old
        // records from appended ones.
        const u64 old_data_end = 110592 + w.chunk->get_area_current_size(epoc::data_area_base);
        u8 *base = w.memory.data();
        // Header words, hash heads, links and data offsets rewritten by the guest.
        for (int i = 0; i < 15; i++) {
            // Read as an offset, 0x7F7F7F7F lies far past the end of the chunk.
            std::memset(base + 4 * i, 0x7F, 4);
        }
        std::memset(base + 60, 0x41, 512);
        for (u64 rec = 0; rec < 8; rec++) {
            const u64 at = 8192 + rec * w.chunk->definition_size();
            // Word 16 of a record is its offset into the data area. The scribbled value is far
            // larger than that area, so following it would leave the chunk.
            std::memset(base + at + 16, 0xEE, 4);
            if (flags) {
                // A walk along the links with no bound on its steps would never come back from
                // such a record.
                std::memcpy(base + at + 20, &rec, 4); // every record links to itself
            }
        }
        // Taken after the scribbling, so that a difference later on can only come from the calls
        // below.
        const auto before = w.memory.bytes();
        auto again = read_skin(skin_b);
        EXPECT_TRUE(w.chunk->import(again, folder));
        epoc::skn_bitmap_info bmp;
        // Neither skin defines this id, so no earlier record can match it. The result does not
        // matter here, only where bytes get written.
        bmp.id = {0x10004CC2, 1};
        w.chunk->import_bitmap(bmp);
        (void)w.chunk->get_item_definition_index({1, 2});
        const auto after = w.memory.bytes();
        // Only the header, the hash heads, area 0, the data appended to area 3
        // and the new filename slots may change.
        const auto *defs = w.chunk->get_area_info(epoc::item_def_area_base);
        const auto *data = w.chunk->get_area_info(epoc::data_area_base);
        const auto *names = w.chunk->get_area_info(epoc::filename_area_base);
        for (std::size_t i = 0; i < after.size(); i++) {
            const bool header = i < 60 || (i >= 60 && i < 60 + 512);
            const bool in_defs = i >= defs->offset && i < defs->offset + defs->current;
            // Data stored before the scribbling must keep its bytes even for ids that the second
            // skin defines again.
            const bool in_new_data = i >= old_data_end && i < data->offset + data->current;
            const bool in_names = i >= names->offset && i < names->offset + names->current;
            if (!header && !in_defs && !in_new_data && !in_names) {
                ASSERT_EQ(after[i], before[i]) << "flags " << flags << ": byte " << i << " changed";
            }
        }
        // The header is rewritten from the host's copies.
        EXPECT_EQ(w.word(0), 8192u); // areas that grew have their triple rewritten
        EXPECT_EQ(w.word(3 * 4 + 4), 225280u);
        EXPECT_LE(data->current, data->size);
    }
}

TEST_F(skin_chunk, snapshot_restores_the_host_bounds) {
    chunk_world w(epoc::akn_skin_chunk_flag_hashed);
    EXPECT_TRUE(w.chunk->update_filename(1, u"a.mbm", u""));
    EXPECT_TRUE(w.chunk->store_scalable_gfx({1, 1}, {}, 5, 6));
    kernel::state_archive archive;
    // One function saves and loads; the archive's direction decides which. The state held here is
    // the host's own, so the chunk's bytes are copied aside separately.
    w.chunk->snapshot_state(archive);
    const auto saved = w.memory.bytes();

    epoc::skn_bitmap_info bmp;
    bmp.id = {9, 9};
    EXPECT_TRUE(w.chunk->import_bitmap(bmp));
    EXPECT_TRUE(w.chunk->update_filename(2, u"b.mbm", u""));
    EXPECT_TRUE(w.chunk->store_scalable_gfx({2, 2}, {}, 7, 0));
    // Both halves have to go back: host bounds without the old bytes would describe records that
    // no longer match.
    std::memcpy(w.memory.data(), saved.data(), saved.size()); // the chunk's bytes come back with the chunk
    archive.set_loading(true);
    archive.rewind();
    w.chunk->snapshot_state(archive);
    EXPECT_EQ(w.chunk->get_area_current_size(epoc::item_def_area_base), 0);
    EXPECT_EQ(w.chunk->current_filename_count(), 1);
    EXPECT_EQ(w.chunk->scalable_gfx_count(), 1);
    // Handle 7 was stored after the snapshot and must be gone, while the mask 6 counts as a stored
    // handle like the bitmap 5.
    EXPECT_EQ(w.chunk->bitmap_store().handles(), (std::vector<u32>{5, 6}));
    EXPECT_EQ(w.chunk->get_item_definition_index({9, 9}), -1);
}

TEST_F(skin_chunk, wallpaper_queue) {
    chunk_world w(epoc::akn_skin_chunk_flag_hashed);
    // This takes slot 0, so the wallpaper lands in slot 1 and its offset can be told from a zero
    // that was never filled in.
    EXPECT_TRUE(w.chunk->update_filename(5, u"x.mbm", u""));
    EXPECT_TRUE(w.chunk->set_wallpaper(u"wall.jpg", u"c:\\data\\"));
    const s64 index = w.chunk->get_item_definition_index({0x10005A26, 0x1180});
    ASSERT_EQ(index, 0);
    const u8 *def = w.chunk->item_definition_at(index);
    EXPECT_EQ(common::load_le<u32>(def + 8), epoc::akn_skin_def_type_effect_queue);
    const u64 rec = 110592 + common::load_le<u32>(def + 16);
    // A 32-byte head, then two effects of 76 and 52 bytes, 160 in all. Each effect has a 36-byte
    // head, and each of its parameters has 8 bytes before its data.
    EXPECT_EQ(w.word(rec), 32u + (36 + 8 + 16 + 8 + 8) + (36 + 8 + 8));
    EXPECT_EQ(w.word(rec + 20), 2u); // effect count
    const u64 effect = rec + 32;
    EXPECT_EQ(w.word(effect), 0x101F8748u);
    // The first effect really occupies 36 + 24 + 16 = 76 bytes, but its size word says 92, as it
    // counts 8 extra for each of the two parameters.
    EXPECT_EQ(w.word(effect + 32), 36u + (24 + 8) + (16 + 8)); // size word: 8 more per parameter
    // The filename parameter names the wallpaper's slot, unshifted: slot 1.
    EXPECT_EQ(w.word(effect + 36 + 8 + 12), 1024u + 4);
}

} // namespace
