// Font requests of a font and bitmap server session on the IPC harness:
// nearest fonts and their reuse, the guest records they build, the guest
// glyph caches of function 25 and the font files a guest adds.

#include "fbs_font_fakes.h"
#include "fbs_font_files.h"
#include "fbs_world.h"
#include "support/config_test_support.h"

#include <services/fbs/font.h>
#include <services/fbs/font_store.h>
#include <services/fs/fs.h>
#include <services/window/common.h>

#include <common/epocver.h>
#include <kernel/chunk.h>
#include <kernel/svc/call_support.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::fbs_test {

namespace {

namespace fe = epoc::error;
using framework_test::type_des16;
using framework_test::type_des8;

// Every size exists: the nearest answer is the size asked for, with the
// metrics of a small bitmap face (ascent 10, descent 3).
class sized_adapter : public font_test::fake_adapter {
public:
    // Tags that get_table_content answers for; empty at first, so a face has no tables until a
    // test adds some.
    std::set<u32> tables_present;

    // The metric index equals the size, so later calls that take an index show the size that was
    // chosen.
    std::optional<epoc::open_font_metrics> get_nearest_supported_metric(u64, u16 size, u32 *metric_index,
        bool) override {
        nearest_asked.push_back(size);
        if (metric_index) {
            *metric_index = size;
        }
        epoc::open_font_metrics m;
        m.design_height = static_cast<s16>(size);
        // One above the design height, so a test can tell which of the two a reply was built from:
        // size 12 gives 12 and 13.
        m.max_height = static_cast<s16>(size + 1);
        m.ascent = 10;
        m.descent = 3;
        return m;
    }
    // Without a destination only the size is reported, which lets a caller ask first and allocate
    // afterwards.
    bool get_table_content(u64, u32 tag, u8 *dest, u32 &size) override {
        if (!tables_present.count(tag)) {
            return false;
        }
        size = 8;
        if (dest) {
            // The low byte of the tag: 0x68656164 fills the table with 0x64.
            std::fill(dest, dest + 8, static_cast<u8>(tag));
        }
        return true;
    }
};

// Reply buffers of the requests below.
constexpr u32 request_at = 0x100;
// The payload starts 8 bytes further on, after the two length words of the descriptor, which is
// why reply() reads from reply_at + 8.
constexpr u32 reply_at = 0x200;
constexpr u32 selector_at = 0x300;

// A connected session whose store holds one scripted face. nearest() sends a font request and
// leaves its answer in the reply buffer; reply(), last_font(), font_argument() and rasterize() all
// work from that buffer, so they refer to the latest font request.
struct font_client : fbs_world {
    // Owned by the server's font store; this is only a view for setting answers and reading logs.
    sized_adapter *adapter = nullptr;

    // build below 95: a pointer session before epoc95.
    explicit font_client(int version = 12, u32 build = 100)
        : fbs_world(version) {
        EXPECT_EQ(connect(build), 0);
        EXPECT_GE(call(0, ipc_arg()), 0);
        auto fake = std::make_unique<sized_adapter>();
        fake->family = u"Fake Sans";
        // 577 is 65 + 512 and 1089 is 65 + 1024, so in a cache of 512 slots both fall on the slot
        // of 65.
        fake->codes = {32, 65, 577, 1089};
        // Taken before the move below, which leaves fake empty.
        adapter = fake.get();
        EXPECT_TRUE(svr->fonts->add_adapter(std::move(fake), false));
    }

    bool old_numbers() const { return kern->get_epoc_version() <= static_cast<int>(epocver::epoc81a); }
    // Translates a function number of the newer numbering for the older systems. There 33 and 35
    // become 12 and 13, and 12 to 32 move up by two to make room, so 25 becomes 27; 34 and 36 stay
    // the same.
    int number(int function) const {
        if (!old_numbers()) {
            return function;
        }
        if (function == 33) {
            return 12;
        }
        if (function == 35) {
            return 13;
        }
        return function >= 12 && function <= 32 ? function + 2 : function;
    }

    // Sends the request through ss unless another session is given. A maximum height adds a third
    // descriptor; without it that argument is zero and carries no descriptor flag.
    s32 nearest(int function, s32 height, u32 style = 0, std::optional<s32> max_height = std::nullopt,
        service::session *over = nullptr) {
        epoc::font_spec_v1 req;
        req.name.assign(u"Fake");
        req.height = height;
        req.style = style;
        put_buf_c(request_at, &req, sizeof(req));
        // Emptied before each request, so a refused one leaves length 0 instead of the previous
        // answer.
        put_buf(reply_at, nullptr, 0, 12);
        u32 flags = arg_flags(0, type_des8) | arg_flags(1, type_des8);
        if (max_height) {
            const s32 selector[3] = {*max_height, 0, 0};
            put_buf_c(selector_at, selector, sizeof(selector));
            flags |= arg_flags(2, type_des8);
        }
        return call_on(over ? over : ss, number(function), ipc_arg(static_cast<s32>(at(request_at)),
            static_cast<s32>(at(reply_at)), max_height ? static_cast<s32>(at(selector_at)) : 0, flags));
    }
    epoc::font_reply reply() const {
        epoc::font_reply r;
        std::memcpy(&r, host + reply_at + 8, sizeof(r));
        return r;
    }
    // Found by the server id of the latest reply, so another font request changes the answer; keep
    // the pointer if the first font is still needed.
    fbsfont *last_font() { return svr->get_font(reply().server_id); }
    // What a per-font request names the font by: the handle, or for old
    // clients the bitmap-font record's guest address.
    s32 font_argument() {
        // Version 12 with build 90 uses the address; build 100, or version 13 with build 90, uses
        // the handle.
        const auto r = reply();
        if (session()->get_client_version().build > 94 || kern->get_epoc_version() > 12) {
            return r.handle;
        }
        return static_cast<s32>(svr->shared_chunk()->base(nullptr) + r.address_offset);
    }
    template <typename T>
    T shared(u32 offset) const {
        // Copied, not cast, because some records sit at odd offsets, such as glyph data 37 bytes
        // into its entry.
        T v{};
        std::memcpy(&v, svr->shared_base() + offset, sizeof(T));
        return v;
    }
    // The inverse of adding the chunk's base: turns a guest address read from a record into an
    // offset for shared().
    u32 shared_offset(address a) const { return a - svr->shared_chunk()->base(nullptr); }
    // Returns what function 25 completed with: 1, 0 or an error for an offset session, a guest
    // address for a pointer session. With want_offsets, two offsets land at 0x408.
    s32 rasterize(u32 code, bool want_offsets = false) {
        put_buf(0x400, nullptr, 0, 8);
        return call(number(25), ipc_arg(font_argument(), static_cast<s32>(code),
            want_offsets ? static_cast<s32>(at(0x400)) : 0,
            arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_des8)));
    }
};

TEST(fbs_font_requests, nearest_heights_are_clamped_and_twips_divided) {
    // Functions 33 and 34 take heights in twips, 35 and 36 in pixels, so the same pixel size is
    // sent multiplied for the first two.
    const int mul = epoc::get_approximate_pixel_to_twips_mul(epocver::epoc94);
    const struct {
        int function;
        s32 height;
        u16 asked;
    } cases[] = {
        {35, 1, 2},
        {35, 1000, 256},
        {36, 12, 12},
        {33, 12 * mul, 12},
        // Twips are divided before the clamp.
        {33, 1, 2},
    };
    // A new client for each case, so no font from an earlier case can be shared and the log holds
    // only this request.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.function << " " << c.height);
        font_client w;
        ASSERT_EQ(w.nearest(c.function, c.height), 0);
        ASSERT_FALSE(w.adapter->nearest_asked.empty());
        EXPECT_EQ(w.adapter->nearest_asked.back(), c.asked);
        EXPECT_NE(w.last_font(), nullptr);
    }
    // With a maximum height, functions 34 and 36 ask for it instead.
    font_client w;
    // The height of 12 stays in the request, and 40 is what must reach the adapter.
    ASSERT_EQ(w.nearest(36, 12, 0, 40), 0);
    EXPECT_EQ(w.adapter->nearest_asked.back(), 40);
    ASSERT_EQ(w.nearest(34, 12, 0, 20 * mul), 0);
    EXPECT_EQ(w.adapter->nearest_asked.back(), 20);
    // Without its request the request is refused.
    EXPECT_EQ(w.call(33, ipc_arg()), fe::argument);
    // Up to epoc81a the maximum height is not consulted.
    font_client old(6);
    ASSERT_EQ(old.nearest(36, 12, 0, 40), 0);
    EXPECT_EQ(old.adapter->nearest_asked.back(), 12);
}

// Design heights 12 and 13 differ by one and share a font; 14 is two away from the first and gets
// its own.
TEST(fbs_font_requests, close_design_heights_share_a_font_other_styles_do_not) {
    font_client w;
    // A second session of the same client.
    service::session *other = w.kern->create<service::session>(w.svr, 0);
    // The session was created directly on the kernel, so its access count and handle are set by
    // hand before it sends a message.
    other->increase_access_count();
    other->set_handle(0x4322);
    // The build number is in the upper half: 100, the same as the first session's, so both use the
    // same kind of references.
    const u32 version_word = 1 | (100u << 16);
    w.put(0x100, framework_test::des_info(0, 4));
    w.put(0x104, version_word);
    // Function -1 is the connect message; the server has no client object for the session until it
    // succeeds.
    ASSERT_EQ(w.call_on(other, -1, ipc_arg(static_cast<s32>(version_word), static_cast<s32>(w.at(0x100)),
                  arg_flags(0, type_value) | arg_flags(1, type_des8))),
        0);
    ASSERT_NE(w.svr->session<fbscli>(other->unique_id()), nullptr);

    ASSERT_EQ(w.nearest(35, 12), 0);
    const auto first = w.reply();
    ASSERT_EQ(w.nearest(35, 13, 0, std::nullopt, other), 0);
    EXPECT_EQ(w.reply().server_id, first.server_id);
    // The handle is looked up in the second session's own table and must lead to the very same
    // font object.
    EXPECT_EQ(w.svr->session<fbscli>(other->unique_id())->objects().get<fbsfont>(w.reply().handle),
        w.svr->get_font(first.server_id));
    ASSERT_EQ(w.nearest(35, 14), 0);
    const u32 fourteen = w.reply().server_id;
    EXPECT_NE(fourteen, first.server_id);
    // Same height, superscript: its own records.
    ASSERT_EQ(w.nearest(35, 12, epoc::font_style_superscript), 0);
    EXPECT_NE(w.reply().server_id, first.server_id);
    EXPECT_NE(w.reply().server_id, fourteen);
    // Heights 12 and 14, and 12 in superscript; the request for 13 added none.
    EXPECT_EQ(w.svr->font_obj_container.live_count(), 3u);
    // Each session's handle holds one reference.
    fbsfont *font = w.svr->get_font(first.server_id);
    ASSERT_NE(font, nullptr);
    // One for the first session's 12 and one for the second session's 13.
    EXPECT_EQ(font->count, 2);
}

// A version and client build, and whether a session of that pair reads guest addresses instead of
// offsets.
struct layout_case {
    int version;
    u32 build;
    bool pointers;
};

// Reads the records as the guest would, by byte offset in the shared chunk, so a moved field fails
// here. The older layout has the later fields 8 bytes earlier: 73 against 81, 84 against 92.
TEST(fbs_font_requests, records_carry_the_request_and_the_chosen_size) {
    const layout_case cases[] = {
        {6, 100, false},
        {6, 90, true},
        {12, 100, false},
        {12, 90, true},
        {13, 90, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "version " << c.version << " build " << c.build);
        font_client w(c.version, c.build);
        const bool v1 = c.version <= 6;
        ASSERT_EQ(w.session()->uses_guest_pointers(), c.pointers);

        ASSERT_EQ(w.nearest(33, 12 * epoc::get_approximate_pixel_to_twips_mul(static_cast<epocver>(c.version))), 0);
        const u32 at = w.reply().address_offset;
        const address font_address = w.svr->shared_chunk()->base(nullptr) + at;
        // The design height at 15 twips a pixel, 12 x 15 = 180, whichever multiplier the request
        // was sent with.
        EXPECT_EQ(w.shared<s32>(at + 60), 180);
        // The glyph type occupies the upper half of this word, and the lower half is zero for a
        // plain style.
        EXPECT_EQ(w.shared<u32>(at + 64), static_cast<u32>(epoc::glyph_bitmap_type::monochrome) << 16);
        EXPECT_EQ(w.shared<u8>(at + (v1 ? 73 : 81)), 1);
        EXPECT_EQ(w.shared<u8>(at + (v1 ? 74 : 82)), 1);
        epoc::typeface_name name = w.shared<epoc::typeface_name>(at + 4);
        EXPECT_EQ(std::u16string(name.view()), u"Fake Sans");

        const u32 reference = w.shared<u32>(at + (v1 ? 84 : 92));
        // The lowest bit tells the two kinds of reference apart: set for an offset, clear for a
        // guest address.
        EXPECT_EQ((reference & 1) != 0, !c.pointers);
        // An offset counts from the bitmap-font record itself, not from the chunk, and its marker
        // bit must be cleared before adding.
        const address open = c.pointers ? reference : font_address + (reference & ~1u);
        const u32 o = w.shared_offset(open);
        EXPECT_EQ(w.shared<u64>(o), epoc::open_font_marker);
        EXPECT_EQ(w.shared<s16>(o + 8), 12);
        EXPECT_EQ(w.shared<u32>(o + (v1 ? 32 : 52)), 0u);
        const u32 cache_ref = w.shared<u32>(o + (v1 ? 40 : 60));
        const address link = w.svr->shared_guest_address(w.svr->session_cache_link());
        const address list = w.svr->shared_guest_address(w.svr->session_cache_list());
        // A pointer session gets the address of the list's head link; an offset session gets the
        // distance from its open-font record to the newer list. The subtraction is unsigned, so a
        // list below the record wraps, and adding it back wraps again to the right address.
        EXPECT_EQ(cache_ref, c.pointers ? link : list - open);
        if (v1) {
            EXPECT_NE(w.shared<u32>(o + 36), 0u);
        } else {
            EXPECT_EQ(w.shared<s32>(o + 32), 10);
            EXPECT_EQ(w.shared<s32>(o + 36), 3);
            EXPECT_EQ(w.shared<s32>(o + 40), 3);
            // Not vectorizable: ((10 + 3) x 12 + 5) / 10.
            EXPECT_EQ(w.shared<s32>(o + 44), 16);
        }
        // Older clients name a font by this address, so the server must find its own object from
        // it.
        EXPECT_EQ(w.svr->look_for_font_with_address(font_address), w.last_font());

        // At height 20 superscript is -(28 x 20) / 100, cut to -5. With both flags set the
        // superscript shift applies.
        const struct {
            u32 style;
            s32 baseline;
        } shifts[] = {
            {epoc::font_style_superscript, -5},
            {epoc::font_style_subscript, 2},
            {epoc::font_style_superscript | epoc::font_style_subscript, -5},
            {0, 0},
        };
        for (const auto &s : shifts) {
            SCOPED_TRACE(s.style);
            // Each style is asked at the same height, so a font wrongly shared between styles
            // would show the previous baseline.
            ASSERT_EQ(w.nearest(35, 20, s.style), 0);
            EXPECT_EQ(w.shared<s32>(w.reply().address_offset + (v1 ? 68 : 76)), s.baseline);
        }
    }
}

TEST(fbs_font_requests, a_retired_font_frees_its_records_once) {
    font_client w;
    ASSERT_EQ(w.nearest(35, 12), 0);
    fbsfont *font = w.last_font();
    ASSERT_NE(font, nullptr);
    // Twice: the second does nothing (the heap would refuse a double free).
    font->on_retire();
    font->on_retire();
    // A cleared server pointer marks the font as retired, and the second call stops on it.
    EXPECT_EQ(font->serv, nullptr);
    // The freed record's place serves the next font.
    ASSERT_EQ(w.call(2, ipc_arg(w.reply().handle, arg_flags(0, type_value))), 0);
    EXPECT_EQ(w.svr->font_obj_container.live_count(), 0u);
    ASSERT_EQ(w.nearest(35, 30), 0);
    EXPECT_NE(w.svr->get_font(w.reply().server_id), nullptr);
}

// With the session's handle table full a font request fails with -4: no
// reply naming handle 0, and no font left behind that nobody holds.
TEST(fbs_font_requests, a_full_handle_table_refuses_the_font) {
    // One font is made first, so both paths can be tried against a full table: creating a font and
    // sharing an existing one.
    font_client w;
    ASSERT_EQ(w.nearest(35, 12), 0);
    const u32 shared_id = w.reply().server_id;
    // A bitmap, so that filling the table leaves the count of live fonts alone.
    fbsbitmap *filler = make_test_bitmap(*w.svr, 1, 1, 32, 4);
    ASSERT_NE(filler, nullptr);
    epoc::object_table &table = w.session()->objects();
    // Adds the same object until the table answers 0, its sign that no handle is left.
    while (table.add(filler) != 0) {
    }
    ASSERT_EQ(w.svr->font_obj_container.live_count(), 1u);
    // A new font, and one the server would share.
    EXPECT_EQ(w.nearest(35, 30), fe::no_memory);
    EXPECT_EQ(w.word(reply_at) & 0xFFFFFF, 0u); // nothing written
    // The font built for height 30 was dropped again when no handle could be given for it.
    EXPECT_EQ(w.svr->font_obj_container.live_count(), 1u);
    EXPECT_EQ(w.nearest(35, 12), fe::no_memory);
    EXPECT_EQ(w.word(reply_at) & 0xFFFFFF, 0u);
    // The refused share must give back only its own reference; the first font is still held by its
    // handle.
    EXPECT_NE(w.svr->get_font(shared_id), nullptr);
}

// The slot values of a session's newer cache, by slot.
std::vector<std::pair<int, u32>> v3_slots(font_client &w) {
    // Works on a copy of the list header, while the caches themselves are read in place through
    // offsets from the list's start.
    epoc::open_font_session_cache_list list;
    std::memcpy(&list, w.svr->session_cache_list(), sizeof(list));
    std::vector<std::pair<int, u32>> out;
    for (int k = 0; k < 256; k++) {
        // Keys and values run in parallel: the key is the connection id and the value the offset
        // of that session's cache from the list.
        if (list.keys[k] == static_cast<s32>(w.session()->connection_id)) {
            const u8 *cache = w.svr->session_cache_list() + list.values[k];
            const u8 *record = cache + 16;
            s32 ref = 0;
            std::memcpy(&ref, record, 4);
            // The word at 16 is an offset from its own position to the array of 512 entries, so
            // the cache can be read wherever the chunk is mapped.
            const u8 *entries = record + ref;
            for (int s = 0; s < 512; s++) {
                u32 v = 0;
                std::memcpy(&v, entries + s * 4, 4);
                // Zero marks an empty slot; other values are offsets to a glyph entry.
                if (v) {
                    out.emplace_back(s, v);
                }
            }
        }
    }
    return out;
}

TEST(fbs_glyph_cache, colliding_codes_share_a_slot_of_a_newer_cache) {
    font_client w;
    ASSERT_EQ(w.nearest(35, 12), 0);
    ASSERT_EQ(w.rasterize(65, true), 1);
    // The two offsets from rasterize: the glyph's metric first, then its data.
    u32 offsets[2] = {};
    std::memcpy(offsets, w.host + 0x408, 8);
    // The metric then the 6 data bytes, 37 bytes into the entry.
    EXPECT_EQ(offsets[1], offsets[0] - 8 + 37);
    // The second of the fake's pattern bytes, which shows that the data was copied in order.
    EXPECT_EQ(w.shared<u8>(offsets[1] + 1), 0x7F);
    EXPECT_EQ(w.shared<u16>(offsets[0] + 16), static_cast<u16>(epoc::glyph_bitmap_type::monochrome));
    // The adapter's block went back to it.
    EXPECT_EQ(w.adapter->freed.size(), 1u);

    // 577 mod 512 is 65, so this glyph takes the slot of the first and replaces it: one slot in
    // use, not two.
    ASSERT_EQ(w.rasterize(577), 1);
    const auto slots = v3_slots(w);
    ASSERT_EQ(slots.size(), 1u);
    EXPECT_EQ(slots[0].first, 65);
    // Entry offsets count from the glyph reference array, at the cache's 16.
    const u8 *list = w.svr->session_cache_list();
    epoc::open_font_session_cache_list table;
    std::memcpy(&table, list, sizeof(table));
    // This session was the first to cache a glyph, so its cache is at index 0 of the table.
    const u8 *entry = list + table.values[0] + 16 + slots[0].second;
    u32 code = 0;
    std::memcpy(&code, entry, 4);
    EXPECT_EQ(code, 577u);
    // Its open-font link is an offset from the entry.
    s32 open = 0;
    std::memcpy(&open, entry + 32, 4);
    // The offset is signed, since the record may lie on either side of the entry.
    EXPECT_EQ(w.svr->shared_guest_address(entry) + open,
        w.svr->shared_guest_address(w.last_font()->open_font_record()));

    // A code the face lacks caches nothing; an unknown font is refused.
    EXPECT_EQ(w.rasterize(66), 0);
    // The adapter has no code 66, so the answer is 0 and the glyph already cached stays.
    EXPECT_EQ(v3_slots(w).size(), 1u);
    EXPECT_EQ(w.call(25, ipc_arg(0x7777, 65, arg_flags(0, type_value) | arg_flags(1, type_value))), fe::argument);
}

// The table has room for 256 sessions, and a session without a key cannot get a cache.
TEST(fbs_glyph_cache, a_full_session_table_refuses_without_allocating) {
    font_client w;
    ASSERT_EQ(w.nearest(35, 12), 0);
    u8 *list = w.svr->session_cache_list();
    for (int k = 0; k < 256; k++) {
        // Any nonzero key counts as taken; these run from 0x7000 to 0x70FF. The keys are at the
        // start of the list, four bytes each.
        const s32 other = 0x7000 + k;
        std::memcpy(list + k * 4, &other, 4);
    }
    EXPECT_EQ(w.rasterize(65), fe::no_memory);
    // The glyph was rasterised before the refusal, and its block must go back to the adapter on
    // that path too.
    EXPECT_EQ(w.adapter->freed.size(), 1u);
    // A key set free again serves the session.
    std::memset(list + 17 * 4, 0, 4);
    EXPECT_EQ(w.rasterize(65), 1);
}

// The older cache is linked by guest addresses and keeps both colliding glyphs, where the newer
// one replaces the first.
TEST(fbs_glyph_cache, old_layout_caches_move_collisions_to_the_first_free_slot) {
    // Version 6 answers through a result record kept for the session; version 12 answers with the
    // address of the cache entry.
    const struct {
        int version;
        bool result_record;
    } cases[] = {{6, true}, {12, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.version);
        // Build 90 is below 95, which makes this a pointer session on both versions.
        font_client w(c.version, 90);
        ASSERT_TRUE(w.session()->uses_guest_pointers());
        ASSERT_EQ(w.nearest(35, 12), 0);
        const address first = static_cast<address>(w.rasterize(65));
        const address second = static_cast<address>(w.rasterize(577));
        ASSERT_NE(first, 0u);
        ASSERT_NE(second, 0u);
        if (c.result_record) {
            // Both answers are the session's glyph-result record, naming the
            // glyph just made.
            EXPECT_EQ(first, second);
            // The record is reused for each answer, so after the second call it holds 577 and no
            // longer 65.
            EXPECT_EQ(w.shared<u32>(w.shared_offset(second)), 577u);
        }
        // Walk the list from its head to the session's cache.
        const u8 *head = w.svr->session_cache_link();
        u32 next = 0;
        std::memcpy(&next, head, 4);
        // Zero in the head link means an empty list.
        ASSERT_NE(next, 0u);
        // The list node holds the cache's address in its second word. The cache then has the
        // connection id at 0, the entry array's address at 4 and the number of glyphs at 12.
        const u32 cache = w.shared<u32>(w.shared_offset(next) + 4);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(cache)), w.session()->connection_id);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(cache) + 12), 2u);
        const u32 entries = w.shared<u32>(w.shared_offset(cache) + 4);
        // 65 has its own slot. 577 also maps to 65, finds it taken and goes to slot 0, the first
        // one free.
        const u32 slot65 = w.shared<u32>(w.shared_offset(entries) + 65 * 4);
        const u32 slot0 = w.shared<u32>(w.shared_offset(entries));
        ASSERT_NE(slot65, 0u);
        ASSERT_NE(slot0, 0u);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(slot65)), 65u);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(slot0)), 577u);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(slot0) + 4), 0u);
        // Bytes before the glyph data in an entry, 41 or 45 by version. The word at 28 holds the
        // data's full address, and the sequence number sits 5 bytes before the data, at 36 or 40.
        const u32 header = c.version <= 6 ? 41 : 45;
        EXPECT_EQ(w.shared<u32>(w.shared_offset(slot0) + 28), slot0 + header);
        EXPECT_EQ(w.shared<u32>(w.shared_offset(slot0) + header - 5), 1u); // sequence
        if (!c.result_record) {
            EXPECT_EQ(second, slot0);
        }
    }
}

// Calls the clean-up directly instead of closing the session, so the client can still look at the
// list and ask for another glyph.
TEST(fbs_glyph_cache, a_session_that_ends_unlinks_and_frees_its_cache) {
    font_client w(12, 90);
    ASSERT_EQ(w.nearest(35, 12), 0);
    ASSERT_NE(w.rasterize(65), 0);
    u32 next = 0;
    std::memcpy(&next, w.svr->session_cache_link(), 4);
    ASSERT_NE(next, 0u);
    epoc::destroy_session_glyph_caches(w.session());
    std::memcpy(&next, w.svr->session_cache_link(), 4);
    // The only session's node was unlinked, so the head is back to zero and guests walking the
    // list meet no freed memory.
    EXPECT_EQ(next, 0u);
    // Asking again builds a fresh cache.
    EXPECT_NE(w.rasterize(65), 0);
}

// The slots and links of a session's glyph cache, and the open-font word of
// a font record, are the guest's to rewrite: pointed at another live block,
// they free nothing but what the server made for them.
TEST(fbs_glyph_cache, frees_follow_the_servers_records_not_the_guests_words) {
    font_client w;
    ASSERT_EQ(w.nearest(35, 12), 0);
    fbsfont *font = w.last_font();
    ASSERT_NE(font, nullptr);
    ASSERT_EQ(w.rasterize(65), 1);
    // A live block that belongs to no font or cache. If the server freed it by following a
    // rewritten word, the last check would fail.
    u8 *victim = nullptr;
    {
        // Direct heap calls need the heap lock. The inner scope releases it before the next
        // request is sent.
        const std::lock_guard<std::recursive_mutex> guard(w.svr->heap_lock);
        victim = static_cast<u8 *>(w.svr->allocate_general_data_impl(64));
    }
    ASSERT_NE(victim, nullptr);
    // Slot 65 of the session's cache now names the victim; 577 evicts it.
    const auto slots = v3_slots(w);
    ASSERT_EQ(slots.size(), 1u);
    epoc::open_font_session_cache_list table;
    std::memcpy(&table, w.svr->session_cache_list(), sizeof(table));
    // The same walk as in v3_slots: cache offset from the list, then 16 bytes to the word the slot
    // offsets count from.
    u8 *record = w.svr->session_cache_list() + table.values[0] + 16;
    s32 ref = 0;
    std::memcpy(&ref, record, 4);
    // Written in the form a real slot has, an offset from the reference array's word; the unsigned
    // difference wraps if the victim lies below it.
    const u32 to_victim = w.svr->shared_guest_address(victim) - w.svr->shared_guest_address(record);
    std::memcpy(record + ref + 65 * 4, &to_victim, 4);
    // 577 maps to slot 65 as well, so the server evicts whatever it believes is there.
    ASSERT_EQ(w.rasterize(577), 1);
    // And again, for the session's end.
    std::memcpy(record + ref + 65 * 4, &to_victim, 4);
    // The call above put a proper entry in the slot, so the word had to be rewritten before this
    // second way of freeing is tried.
    epoc::destroy_session_glyph_caches(w.session());
    // The server's own record of the blocks it allocated for this session; the frees go by this
    // list, so it ends empty.
    EXPECT_TRUE(w.session()->glyph_cache_blocks.empty());

    // The font's open-font word points at the victim when the font goes.
    u8 *bitmap_font = font->bitmap_font_record();
    ASSERT_NE(bitmap_font, nullptr);
    const u32 victim_address = w.svr->shared_guest_address(victim);
    // Only the guest-visible word changes; the server keeps its own knowledge of which open-font
    // record belongs to the font.
    std::memcpy(bitmap_font + offsetof(epoc::bitmapfont_v2, open_font), &victim_address, 4);
    // Closes the last handle, which destroys the font and with it the records made for it.
    ASSERT_EQ(w.call(2, ipc_arg(w.reply().handle, arg_flags(0, type_value))), 0);
    EXPECT_EQ(w.svr->font_obj_container.live_count(), 0u);

    // Still the victim's own: the heap frees it once, here.
    const std::lock_guard<std::recursive_mutex> guard(w.svr->heap_lock);
    EXPECT_TRUE(w.svr->free_general_data_impl(victim));
}

TEST(fbs_font_requests, per_font_questions_tables_and_shaping) {
    font_client w;
    // Only this tag exists, so the same font can be asked for a table it has and for one it lacks.
    w.adapter->tables_present = {0x68656164};
    ASSERT_EQ(w.nearest(35, 12), 0);
    // Taken once at the start: later steps clear and rewrite the reply buffer that font_argument()
    // reads.
    const s32 font = w.font_argument();
    const u32 both = arg_flags(0, type_value) | arg_flags(1, type_value);

    // Character questions and the default glyph type.
    EXPECT_EQ(w.call(27, ipc_arg(font, 65, both)), 1);
    EXPECT_EQ(w.call(27, ipc_arg(font, 66, both)), 0);
    EXPECT_EQ(w.call(27, ipc_arg(0x7777, 65, both)), fe::argument);
    // Function 28 stores a value and 29 returns it; -3 also shows that the sign survives.
    EXPECT_EQ(w.call(28, ipc_arg(-3, arg_flags(0, type_value))), 0);
    EXPECT_EQ(w.call(29, ipc_arg()), -3);

    // Face attributes: 1 with the record, 0 for no font.
    w.put_buf(0x500, nullptr, 0, sizeof(epoc::open_font_face_attrib));
    EXPECT_EQ(w.call(26, ipc_arg(font, static_cast<s32>(w.at(0x500)),
                  arg_flags(0, type_value) | arg_flags(1, type_des8))),
        1);
    epoc::open_font_face_attrib attrib;
    // The record starts at 0x508, after the descriptor's two length words.
    std::memcpy(&attrib, w.host + 0x508, sizeof(attrib));
    EXPECT_EQ(std::u16string(attrib.family_name.view()), u"Fake Sans");
    EXPECT_EQ(w.call(26, ipc_arg(0x7777, static_cast<s32>(w.at(0x500)),
                  arg_flags(0, type_value) | arg_flags(1, type_des8))),
        0);

    // Twips height: the maximum height (13) times 9 on epoc94.
    w.put_buf(0x500, nullptr, 0, 4);
    EXPECT_EQ(w.call(41, ipc_arg(font, static_cast<s32>(w.at(0x500)),
                  arg_flags(0, type_value) | arg_flags(1, type_des8))),
        0);
    // The maximum height is the size plus one here, 12 + 1 = 13, so the answer is 117; the design
    // height would have given 108.
    EXPECT_EQ(static_cast<s32>(w.word(0x508)), 13 * 9);
    EXPECT_EQ(w.call(41, ipc_arg(0x7777, static_cast<s32>(w.at(0x500)), both)), fe::not_found);

    // Duplication by id gives a new handle to the same font.
    const u32 id = w.reply().server_id;
    w.put_buf(reply_at, nullptr, 0, 12);
    EXPECT_EQ(w.call(13, ipc_arg(static_cast<s32>(id), static_cast<s32>(w.at(reply_at)),
                  arg_flags(0, type_value) | arg_flags(1, type_des8))),
        0);
    EXPECT_EQ(w.reply().server_id, id);
    EXPECT_EQ(w.call(13, ipc_arg(0x7777, static_cast<s32>(w.at(reply_at)), both)), fe::not_found);

    // Tables: an absent tag enters nothing; two gets and one release keep
    // the copy, the second release frees it.
    auto table = [&](int function, u32 tag) {
        // Function 62 gets a table and 63 releases it; the same arguments serve both. The reply of
        // 8 bytes lands at 0x608.
        w.put_buf(0x600, nullptr, 0, 8);
        return w.call(function, ipc_arg(font, static_cast<s32>(tag), static_cast<s32>(w.at(0x600)),
            both | arg_flags(2, type_des8)));
    };
    fbsfont *f = w.last_font();
    EXPECT_EQ(table(62, 0x6B65726E), fe::not_found);
    // A failed lookup must not leave an empty entry that a later release would count.
    EXPECT_TRUE(f->tables.empty());
    ASSERT_EQ(table(62, 0x68656164), 0);
    epoc::font_table_reply r;
    std::memcpy(&r, w.host + 0x608, sizeof(r));
    EXPECT_EQ(r.size, 8u);
    // The offset counts from the start of the shared chunk. Byte 7 is the last of the table and
    // holds the tag's low byte.
    EXPECT_EQ(w.shared<u8>(static_cast<u32>(r.offset) + 7), 0x64);
    ASSERT_EQ(table(62, 0x68656164), 0);
    EXPECT_EQ(table(63, 0x68656164), 0);
    // The second get raised the use count of the existing copy, so there is one entry for two
    // users and the first release leaves it in place.
    EXPECT_EQ(f->tables.size(), 1u);
    EXPECT_EQ(table(63, 0x68656164), 0);
    EXPECT_TRUE(f->tables.empty());
    // Releasing a table that is no longer held changes nothing and still answers 0.
    EXPECT_EQ(table(63, 0x68656164), 0);

    // Deleting a shaping result that names no block still completes 0.
    EXPECT_EQ(w.call(38, ipc_arg(font, 0x1234, both)), 0);
    EXPECT_EQ(w.call(38, ipc_arg(0x7777, 0x1234, both)), fe::argument);
}

TEST(fbs_font_requests, shaping_results_live_in_the_shared_heap_until_deleted) {
    // The same request from an offset session and from a pointer session, which differ only in how
    // the result is named.
    const struct {
        int version;
        u32 build;
    } cases[] = {{12, 100}, {12, 90}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.build);
        font_client w(c.version, c.build);
        ASSERT_EQ(w.nearest(35, 12), 0);
        const s32 font = w.font_argument();
        const std::u16string text = u"AB";
        // The length counts UTF-16 units, 2, while the copy below takes 4 bytes.
        w.put(0x500, framework_test::des_info(0, 2));
        w.put_bytes(0x504, text.data(), 4);
        // The first two words are the range of characters to shape, from 0 up to but not including
        // 2.
        const u32 parameter[4] = {0, 2, 0, 0};
        w.put_buf_c(0x600, parameter, sizeof(parameter));
        const s32 value = w.call(37, ipc_arg(font, static_cast<s32>(w.at(0x500)), static_cast<s32>(w.at(0x600)),
            arg_flags(0, type_value) | arg_flags(1, type_des16) | arg_flags(2, type_des8)));
        fbsfont *f = w.last_font();
        ASSERT_EQ(f->shaping_blocks.size(), 1u);
        const u32 offset = static_cast<u32>(f->shaping_blocks[0] - w.svr->shared_base());
        // Build 90 receives a guest address, the chunk's base plus the offset; build 100 receives
        // the bare offset.
        EXPECT_EQ(static_cast<u32>(value), c.build < 95 ? w.svr->shared_chunk()->base(nullptr) + offset : offset);
        // Both characters are shaped: two glyphs of the two characters.
        EXPECT_EQ(w.shared<s32>(offset), 2);
        EXPECT_EQ(w.shared<s32>(offset + 4), 2);
        // The glyph array starts at 16, and its first glyph is the code of 'A'.
        EXPECT_EQ(w.shared<u32>(offset + 16), 65u);
        const u32 both = arg_flags(0, type_value) | arg_flags(1, type_value);
        // An address inside the block is not its name: the call completes with 0 but the block
        // stays until its exact value is given.
        EXPECT_EQ(w.call(38, ipc_arg(font, value + 4, both)), 0);
        EXPECT_EQ(f->shaping_blocks.size(), 1u);
        EXPECT_EQ(w.call(38, ipc_arg(font, value, both)), 0);
        EXPECT_TRUE(f->shaping_blocks.empty());
        // A reversed range is the adapter's refusal.
        const u32 reversed[4] = {2, 1, 0, 0};
        // Start 2 lies after end 1, so the range cannot be shaped.
        w.put_buf_c(0x600, reversed, sizeof(reversed));
        EXPECT_EQ(w.call(37, ipc_arg(font, static_cast<s32>(w.at(0x500)), static_cast<s32>(w.at(0x600)),
                      arg_flags(0, type_value) | arg_flags(1, type_des16) | arg_flags(2, type_des8))),
            fe::general);
    }
}

TEST(fbs_font_requests, a_font_by_uid_is_always_new_and_takes_the_styles_flags) {
    font_client w;
    // The fake derives the design height from the metric index, 7 + 1 = 8, which the checks below
    // rely on.
    w.adapter->uids = {{0x10005000, 7}};
    // The 2 is the height factor, so the baseline shift is worked out for 16 and not 8.
    const epoc::font_algorithmic_style style{0, epoc::font_style_superscript, 1, 2, 0};
    w.put_buf_c(0x500, &style, sizeof(style));
    // Here the reply buffer is the first argument and the style the second, the reverse of a
    // nearest-font request.
    auto by_uid = [&](u32 uid) {
        w.put_buf(reply_at, nullptr, 0, 12);
        return w.call(12, ipc_arg(static_cast<s32>(w.at(reply_at)), static_cast<s32>(w.at(0x500)),
            static_cast<s32>(uid), arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_value)));
    };
    ASSERT_EQ(by_uid(0x10005000), 0);
    const auto first = w.reply();
    fbsfont *f = w.svr->get_font(first.server_id);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->face.metric_index, 7u);
    EXPECT_EQ(f->face.metrics.design_height, 8);
    // Superscript of height 8 x 2: -(28 x 16) / 100.
    EXPECT_EQ(w.shared<s32>(first.address_offset + 76), -4);
    // The style flags are copied into the record as well as being used for the baseline.
    EXPECT_EQ(w.shared<u32>(first.address_offset + 56), static_cast<u32>(epoc::font_style_superscript));
    ASSERT_EQ(by_uid(0x10005000), 0);
    // Nearest-font requests would share here; by UID, the second request makes a separate font
    // although nothing differs.
    EXPECT_NE(w.reply().server_id, first.server_id);
    EXPECT_EQ(by_uid(0x10005001), fe::not_found);
}

TEST(fbs_font_requests, typefaces_are_counted_and_described_in_twips) {
    font_client w;
    EXPECT_EQ(w.call(4, ipc_arg()), static_cast<s32>(w.svr->fonts->typefaces().size()));
    // Stops the test before the checks below read typeface 0.
    ASSERT_GE(w.svr->fonts->typefaces().size(), 1u);
    w.put_buf(0x500, nullptr, 0, sizeof(epoc::typeface_support));
    const u32 flags = arg_flags(0, type_value) | arg_flags(1, type_des8);
    ASSERT_EQ(w.call(5, ipc_arg(0, static_cast<s32>(w.at(0x500)), flags)), 0);
    epoc::typeface_support t;
    std::memcpy(&t, w.host + 0x508, sizeof(t));
    // The store keeps pixels and the reply is in twips, at 9 a pixel on this version.
    EXPECT_EQ(t.min_height, w.svr->fonts->typefaces()[0].min_height * 9);
    EXPECT_EQ(std::u16string(t.name.view()), std::u16string(w.svr->fonts->typefaces()[0].name.view()));
    EXPECT_EQ(w.call(5, ipc_arg(99, static_cast<s32>(w.at(0x500)), flags)), fe::not_found);
    // A valid index without a buffer for the description is an argument error.
    EXPECT_EQ(w.call(5, ipc_arg(0, arg_flags(0, type_value))), fe::argument);
}

// Font files a guest adds (function 8), on a mounted drive C.
struct drive_font_client : font_client {
    test::data_dir dir;
    // Owned here; the kernel is only given the raw pointer.
    std::unique_ptr<io_system> io;

    drive_font_client() {
        io = std::make_unique<io_system>();
        io->set_epoc_ver(epocver::epoc94);
        std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "");
        io->add_filesystem(physical);
        // The host folder "c" inside the temporary directory becomes drive C, so write("c/...")
        // puts a file on the drive and any other prefix puts it beside it.
        std::filesystem::create_directories(dir.file("c"));
        EXPECT_TRUE(io->mount_physical_path(drive_c, drive_media::physical, drive_attr_internal,
            host_path(dir.file("c"))));
        kern->set_io_system(io.get());
    }
    // Runs before io is destroyed and while the kernel in the base class still exists, so the
    // kernel never holds a dead pointer.
    ~drive_font_client() { kern->set_io_system(nullptr); }

    // Takes a path relative to the temporary directory, not to the drive, and makes the parent
    // folders.
    void write(const std::string &relative, const std::vector<u8> &content) {
        const std::string path = dir.file(relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    s32 add_font_file(const std::u16string &name) {
        put(0x700, framework_test::des_info(0, static_cast<u32>(name.size())));
        put_bytes(0x704, name.data(), static_cast<u32>(name.size() * 2));
        put_buf(0x900, nullptr, 0, 4);
        // Cleared so that a refused call leaves 0 here and the id of an earlier file cannot pass
        // for a new one.
        put(0x908, 0);
        return call(8, ipc_arg(static_cast<s32>(at(0x700)), 0, static_cast<s32>(at(0x900)),
            arg_flags(0, type_des16) | arg_flags(2, type_des8)));
    }
};

TEST(fbs_font_requests, a_guest_font_file_is_read_only_inside_the_drives_under_the_read_rule) {
    if (!std::filesystem::exists(test::dejavu_sans.path)) {
        GTEST_SKIP() << test::dejavu_sans.path << " is absent (package " << test::dejavu_sans.package
                     << ")";
    }
    drive_font_client w;
    const std::vector<u8> font = test::read_font_bytes(test::dejavu_sans.path);
    ASSERT_FALSE(font.empty());
    // The folder private to the calling process, with separators turned round for the host. It
    // begins and ends with one, so "c" and the file name can be joined on directly.
    std::string own = get_private_path_trim_uid(w.pr, epocver::epoc94).utf8();
    std::replace(own.begin(), own.end(), '\\', '/');
    w.write("c" + own + "mine.ttf", font);
    w.write("c/private/10203333/theirs.ttf", font);
    // Beside the drive's folder, where "C:\..\..\x" would land on the host.
    w.write("x", font);
    w.write("c/data/junk.ttf", std::vector<u8>(4096, 0x5A));
    {
        // Over the cap, without writing its bytes.
        const std::string big = w.dir.file("c/data/big.ttf");
        std::ofstream(big, std::ios::binary).write("x", 1);
        // One byte above the limit, the smallest size that must be refused.
        std::filesystem::resize_file(big, fbs_server::max_font_file_size + 1);
    }
    // The path is plain ASCII, so widening it character by character is enough.
    const std::u16string own16(own.begin(), own.end());
    std::u16string own_guest = own16;
    std::replace(own_guest.begin(), own_guest.end(), u'/', u'\\');
    // Two of the names reach the same foreign private folder, once directly and once through "."
    // and ".." parts; both must get the same refusal. The last name is the only one expected to
    // succeed.
    const struct {
        std::u16string name;
        s32 result;
    } cases[] = {
        {u"C:\\..\\..\\x", fe::general},
        {u"C:\\private\\10203333\\theirs.ttf", fe::permission_denied},
        {u"C:\\private\\.\\10203333\\..\\10203333\\theirs.ttf", fe::permission_denied},
        {u"C:\\data\\big.ttf", fe::general},
        {u"C:\\data\\junk.ttf", fe::general},
        {u"C:\\data\\none.ttf", fe::general},
        {u"C:" + own_guest + u"mine.ttf", fe::none},
    };
    const std::size_t before = w.svr->fonts->faces().size();
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        EXPECT_EQ(w.add_font_file(c.name), c.result);
        // An id is written only on success; after a refusal the cleared word is still 0.
        EXPECT_EQ(w.word(0x908), c.result == 0 ? 0x12345678u : 0u);
    }
    // One face in all from seven requests, so the refused files left nothing in the store.
    EXPECT_EQ(w.svr->fonts->faces().size(), before + 1);
    EXPECT_EQ(w.call(8, ipc_arg()), fe::argument);

    // The same file again, by another case of its name: the store keeps no
    // second copy of it and its typeface counts no more heights.
    const std::size_t adapters = w.svr->fonts->adapter_count();
    // Taken after the first successful add, so the comparison below sees only what the repeated
    // requests do.
    std::vector<s32> heights;
    for (const epoc::typeface_support &t : w.svr->fonts->typefaces()) {
        heights.push_back(t.num_heights);
    }
    // The second spelling differs from the first only in case, in the drive letter and the file
    // name, and must be recognised as the same file.
    for (const std::u16string &again : {u"C:" + own_guest + u"mine.ttf", u"c:" + own_guest + u"MINE.TTF"}) {
        EXPECT_EQ(w.add_font_file(again), fe::none);
        EXPECT_EQ(w.word(0x908), 0x12345678u);
    }
    EXPECT_EQ(w.svr->fonts->adapter_count(), adapters);
    std::vector<s32> heights_after;
    for (const epoc::typeface_support &t : w.svr->fonts->typefaces()) {
        heights_after.push_back(t.num_heights);
    }
    // Compares the whole list, so an added typeface would be noticed as well as a changed count.
    EXPECT_EQ(heights_after, heights);
}

} // namespace

} // namespace tavrin::fbs_test
