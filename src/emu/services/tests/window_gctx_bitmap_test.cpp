// The graphics context's bitmap commands over real font-and-bitmap-server
// bitmaps and window-server bitmaps: each command's answer and the type-5
// record it stores, and what a stored record still draws once the guest has
// freed its bitmap.

#include "fbs_world.h"
#include "window_world.h"

#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/window/classes/bitmap.h>
#include <services/window/classes/gctx.h>
#include <services/window/classes/store.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/bitmap_cache.h>
#include <services/window/window.h>

#include <drivers/graphics/cmd_builder.h>

#include <gtest/gtest.h>

#include <common/host_memory_ledger.h>
#include <common/path.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace tavrin;

namespace {

// Numbering of build 152 and later.
enum op : u16 {
    op_active = 1,
    op_draw_bitmap = 30,
    op_draw_bitmap_2 = 31,
    op_draw_bitmap_3 = 32,
    op_draw_bitmap_masked = 33,
    op_ws_draw_bitmap_masked = 34,
    op_set_origin = 57,
    op_gdi_blt2 = 61,
    op_gdi_blt3 = 62,
    op_gdi_blt_masked = 63,
    op_gdi_ws_blt2 = 64,
    op_gdi_ws_blt3 = 65,
    op_gdi_ws_blt_masked = 66,
};

using window_test::command_buffer;

std::vector<u8> words(const std::vector<s32> &v) {
    std::vector<u8> d(v.size() * 4);
    std::memcpy(d.data(), v.data(), d.size());
    return d;
}

// A window-server session beside a connected font and bitmap server, a
// redraw window and a context on it; the driver is a drawing one unless the
// test takes it away. Each batch is one message whose status word is read
// back.
struct bitmap_world {
    static constexpr u32 status_at = 0x800;

    fbs_test::fbs_world env;
    window_test::drawing_driver drawing;
    drivers::graphics_driver *drv = nullptr;
    fbs_server *fbs = nullptr;
    window_server *ws = nullptr;
    std::unique_ptr<ipc_msg> msg;
    std::unique_ptr<epoc::window_server_client> client;
    epoc::canvas_base *win = nullptr;
    u32 win_handle = 0;
    u32 gc_handle = 0;

    explicit bitmap_world(bool with_driver = true) : drv(with_driver ? &drawing : nullptr) {
        EXPECT_EQ(env.connect(), 0);
        fbs = env.svr;
        ws = env.kern->create<window_server>(nullptr, [this]() { return drv; });
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, env.thr, epoc::version{1, 0, 152});
        msg = std::make_unique<ipc_msg>(env.thr);
        msg->request_sts = env.at(status_at);
        std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<epoc::canvas_base>(
            client.get(), nullptr, nullptr, epoc::window_type_redraw, epoc::display_mode_color16ma, 0x1234);
        win = static_cast<epoc::canvas_base *>(obj.get());
        win->set_extent(vec2(0, 0), vec2(40, 40));
        win_handle = client->add_object(obj);
        std::unique_ptr<epoc::window_client_obj> ctx = std::make_unique<epoc::graphic_context>(client.get());
        gc_handle = client->add_object(ctx);
        EXPECT_EQ(run(command_buffer().to(gc_handle, op_active, command_buffer::words(win_handle))), 0);
    }
    // The client goes first, and the server finds no driver after.
    ~bitmap_world() {
        client.reset();
        drv = nullptr;
    }
    bitmap_world(const bitmap_world &) = delete;
    bitmap_world &operator=(const bitmap_world &) = delete;

    s32 run(const command_buffer &buffer) {
        std::vector<u8> copy = buffer.bytes;
        std::vector<ws_cmd> cmds;
        EXPECT_TRUE(epoc::split_command_buffer(copy.data(), copy.size(), cmds));
        env.put(status_at, 0x7EADBEEF);
        service::ipc_context ctx(nullptr, msg.get());
        ctx.auto_release = false;
        client->execute_commands(ctx, cmds);
        return static_cast<s32>(env.word(status_at));
    }

    fbsbitmap *bitmap(u32 w, u32 h) {
        fbsbitmap *b = fbs_test::make_test_bitmap(*fbs, w, h, 32, w * h * 4);
        EXPECT_NE(b, nullptr);
        return b;
    }

    u32 ws_bitmap(fbsbitmap *parent, address at = 0) {
        std::unique_ptr<epoc::window_client_obj> obj = std::make_unique<epoc::wsbitmap>(client.get(), at, parent);
        return client->add_object(obj);
    }

    s32 draw(u16 opcode, const std::vector<u8> &data) { return run(command_buffer().to(gc_handle, opcode, data)); }
};

std::string rect_text(const rect &r) {
    return std::to_string(r.top.x) + "," + std::to_string(r.top.y) + " " + std::to_string(r.size.x) + "x" +
           std::to_string(r.size.y);
}

// A stored bitmap names its copy of the guest record: the size tells which.
std::string bitmap_text(const void *p, bool bitwise) {
    if (!p) {
        return "-";
    }
    if (!bitwise) {
        return "server";
    }
    const auto *b = static_cast<const epoc::bitwise_bitmap *>(p);
    return std::to_string(b->header.width) + "x" + std::to_string(b->header.height);
}

std::string record_text(const epoc::gdi_store_command &c) {
    if (c.type != epoc::gdi_store_command_draw_bitmap) {
        return std::to_string(c.type);
    }
    const auto &d = c.payload.draw_bitmap;
    return "5 " + bitmap_text(d.source, d.flags & epoc::gdi_store_bitmap_source_bitwise) + "/" +
           bitmap_text(d.mask, d.flags & epoc::gdi_store_bitmap_mask_bitwise) + " " + rect_text(d.dest_rect) +
           " " + rect_text(d.source_rect) + " f" + std::to_string(d.flags);
}

TEST(gctx_bitmaps, each_command_answers_and_records_as_its_table_says) {
    bitmap_world w;
    fbsbitmap *source = w.bitmap(4, 3);
    fbsbitmap *mask = w.bitmap(5, 2);
    ASSERT_TRUE(source && mask);
    const s32 s = static_cast<s32>(source->id);
    const s32 m = static_cast<s32>(mask->id);
    const s32 ws = static_cast<s32>(w.ws_bitmap(source));
    const s32 wm = static_cast<s32>(w.ws_bitmap(mask));
    // Named by an address no bitmap lives at: no object to draw.
    const s32 unmapped = static_cast<s32>(w.ws_bitmap(nullptr, 0x1000));
    const s32 window = static_cast<s32>(w.win_handle);
    const s32 unknown = 999;
    ASSERT_EQ(w.draw(op_set_origin, words({1, 2})), 0);

    struct row {
        u16 op;
        std::vector<s32> data;
        s32 code;
        const char *record; // null: nothing stored
    };
    // Server bitmaps are stored as snapshots (flags 2 and 4 set by the
    // store); destination positions carry the origin (1, 2).
    const row rows[] = {
        {op_draw_bitmap, {s, 3, 4}, 0, "5 4x3/- 4,6 0x0 0,0 0x0 f2"},
        {op_draw_bitmap, {unknown, 3, 4}, -6, nullptr},
        {op_draw_bitmap, {s, 3}, -6, nullptr}, // shorter than its point
        {op_draw_bitmap_2, {s, 0, 0, 10, 10}, 0, "5 4x3/- 1,2 10x10 0,0 0x0 f2"},
        {op_draw_bitmap_2, {s, 5, 5, 5, 5}, 0, nullptr},
        {op_draw_bitmap_2, {unknown, 0, 0, 10, 10}, -6, nullptr},
        {op_draw_bitmap_2, {s, 0, 0, 10}, -6, nullptr},
        {op_draw_bitmap_3, {s, 0, 0, 8, 8, 1, 1, 3, 2}, 0, "5 4x3/- 1,2 8x8 1,1 2x1 f2"},
        {op_draw_bitmap_3, {s, 0, 0, 8, 8, 1, 1, 1, 1}, 0, nullptr},
        {op_draw_bitmap_3, {s, 2, 2, 2, 2, 1, 1, 3, 2}, 0, nullptr},
        {op_draw_bitmap_3, {unknown, 0, 0, 8, 8, 1, 1, 3, 2}, -6, nullptr},
        {op_draw_bitmap_3, {s, 0, 0, 8, 8, 1, 1, 3}, -6, nullptr},
        {op_draw_bitmap_masked, {s, m, 0, 0, 4, 3, 0, 0, 4, 3, 1}, 0, "5 4x3/5x2 1,2 4x3 0,0 4x3 f7"},
        {op_draw_bitmap_masked, {s, m, 0, 0, 4, 3, 0, 0, 4, 3, 0}, 0, "5 4x3/5x2 1,2 4x3 0,0 4x3 f6"},
        {op_draw_bitmap_masked, {s, unknown, 0, 0, 4, 3, 0, 0, 4, 3, 0}, -8, nullptr},
        {op_draw_bitmap_masked, {unknown, m, 0, 0, 4, 3, 0, 0, 4, 3, 0}, -8, nullptr},
        {op_draw_bitmap_masked, {s, m, 0, 0, 0, 0, 0, 0, 4, 3, 0}, 0, nullptr},
        {op_draw_bitmap_masked, {s, m, 0, 0, 4, 3, 0, 0, 0, 0, 0}, 0, nullptr},
        {op_draw_bitmap_masked, {s, m, 0, 0, 4, 3, 0, 0, 4, 3}, -6, nullptr}, // no invert word
        // Window-server handles: no size checks.
        {op_ws_draw_bitmap_masked, {ws, wm, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, "5 4x3/5x2 1,2 0x0 0,0 0x0 f7"},
        {op_ws_draw_bitmap_masked, {ws, window, 0, 0, 4, 3, 0, 0, 4, 3, 0}, -8, nullptr},
        {op_ws_draw_bitmap_masked, {s, wm, 0, 0, 4, 3, 0, 0, 4, 3, 0}, -8, nullptr}, // a server handle
        {op_gdi_blt2, {s, 2, 2}, 0, "5 4x3/- 3,4 0x0 0,0 0x0 f10"},
        {op_gdi_blt2, {unknown, 2, 2}, -8, nullptr},
        {op_gdi_blt2, {s, 2}, -6, nullptr},
        {op_gdi_blt3, {s, 2, 2, 1, 1, 3, 3}, 0, "5 4x3/- 3,4 0x0 1,1 2x2 f10"},
        {op_gdi_blt3, {unknown, 2, 2, 1, 1, 1, 1}, 0, nullptr}, // empty source before the lookup
        {op_gdi_blt3, {unknown, 2, 2, 0, 0, 2, 2}, -8, nullptr},
        {op_gdi_blt3, {s, 2, 2, 1, 1, 3}, -6, nullptr},
        {op_gdi_blt_masked, {2, 2, s, 0, 0, 4, 3, m, 1}, 0, "5 4x3/5x2 3,4 0x0 0,0 4x3 f15"},
        {op_gdi_blt_masked, {2, 2, s, 0, 0, 0, 0, m, 0}, 0, "5 4x3/5x2 3,4 0x0 0,0 0x0 f14"},
        {op_gdi_blt_masked, {2, 2, s, 0, 0, 4, 3, unknown, 0}, -8, nullptr},
        {op_gdi_blt_masked, {2, 2, s, 0, 0, 4, 3, m}, -6, nullptr},
        {op_gdi_ws_blt2, {ws, 2, 2}, 0, "5 4x3/- 3,4 0x0 0,0 0x0 f10"},
        {op_gdi_ws_blt2, {unmapped, 2, 2}, -8, nullptr},
        {op_gdi_ws_blt2, {window, 2, 2}, -8, nullptr},
        {op_gdi_ws_blt3, {ws, 2, 2, 0, 0, 0, 0}, 0, nullptr},
        {op_gdi_ws_blt3, {ws, 2, 2, 0, 0, 2, 2}, 0, "5 4x3/- 3,4 0x0 0,0 2x2 f10"},
        {op_gdi_ws_blt3, {unknown, 2, 2, 0, 0, 2, 2}, -8, nullptr},
        {op_gdi_ws_blt_masked, {2, 2, ws, 0, 0, 4, 3, wm, 0}, 0, "5 4x3/5x2 3,4 0x0 0,0 4x3 f14"},
        {op_gdi_ws_blt_masked, {2, 2, ws, 0, 0, 4, 3, unmapped, 1}, -8, nullptr},
        {op_gdi_ws_blt_masked, {2, 2, ws, 0, 0, 4, 3}, -6, nullptr},
    };
    for (const row &r : rows) {
        const std::size_t before = w.win->pending_commands().size();
        EXPECT_EQ(w.draw(r.op, words(r.data)), r.code) << "op " << r.op << ", " << r.data.size() << " words";
        const auto &pending = w.win->pending_commands();
        if (!r.record) {
            EXPECT_EQ(pending.size(), before) << "op " << r.op;
            continue;
        }
        ASSERT_EQ(pending.size(), before + 1) << "op " << r.op;
        EXPECT_EQ(record_text(pending.back()), r.record) << "op " << r.op;
        // Every snapshot carries the texture made from its pixels.
        EXPECT_NE(pending.back().payload.draw_bitmap.source_texture, 0u) << "op " << r.op;
    }
    EXPECT_TRUE(w.drawing.errors.empty());
}

// A masked draw whose source or mask points its data outside the chunks is
// stored not at all: the source alone would paint what the mask hides.
TEST(gctx_bitmaps, a_masked_draw_whose_either_bitmap_fails_its_check_is_dropped) {
    for (const bool bad_mask : {true, false}) {
        SCOPED_TRACE(bad_mask ? "bad mask" : "bad source");
        bitmap_world w;
        fbsbitmap *source = w.bitmap(4, 3);
        fbsbitmap *mask = w.bitmap(4, 3);
        ASSERT_TRUE(source && mask);
        const s32 s = static_cast<s32>(source->id);
        const s32 m = static_cast<s32>(mask->id);
        const std::vector<s32> data = {s, m, 0, 0, 4, 3, 0, 0, 4, 3, 0};
        std::size_t before = w.win->pending_commands().size();
        ASSERT_EQ(w.draw(op_draw_bitmap_masked, words(data)), 0);
        ASSERT_EQ(w.win->pending_commands().size(), before + 1);

        const auto memory = w.fbs->bitmap_memory(bad_mask ? *mask : *source);
        ASSERT_TRUE(memory);
        memory->object->data_offset = 0x7FFFFF00;
        before = w.win->pending_commands().size();
        w.draw(op_draw_bitmap_masked, words(data));
        EXPECT_EQ(w.win->pending_commands().size(), before);
    }
}

// The texture a stored bitmap draw keeps is charged to the client once,
// however many records draw it; a bitmap the guest changes before each draw
// makes a new texture each time, and at the budget such a draw is dropped
// while draws of a texture already held still go in, and a small bitmap's
// too. The records' charges go with them.
TEST(gctx_bitmaps, the_textures_stored_draws_keep_are_charged_once_each_up_to_the_budget) {
    bitmap_world w;
    const std::shared_ptr<common::host_memory_account> account =
        w.env.kern->host_memory_account(w.env.thr->owning_process());
    // What the account holds besides the window's store and textures.
    const u64 others = account->held() - w.win->store_charge();
    constexpr u64 texture_bytes = 128 * 128 * 4;
    // Room for the records (at most 16 KiB) and ten and a half textures.
    const auto limits = w.env.kern->host_memory().limits();
    w.env.kern->host_memory().set_limits(
        {others + 16 * 1024 + 10 * texture_bytes + texture_bytes / 2, limits.total});
    fbsbitmap *b = w.bitmap(128, 128);
    fbsbitmap *kept = w.bitmap(128, 128);
    fbsbitmap *small = w.bitmap(4, 4);
    ASSERT_TRUE(b && kept && small);
    const auto at_origin = [](fbsbitmap *bmp) { return words({static_cast<s32>(bmp->id), 0, 0}); };
    const auto stored = [&] { return w.win->pending_commands().size(); };

    std::size_t before = stored();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(w.draw(op_draw_bitmap, at_origin(kept)), 0);
    }
    EXPECT_EQ(stored(), before + 50);
    EXPECT_EQ(account->held(), others + w.win->store_charge() + texture_bytes);

    int changed_draws = 0;
    for (u8 salt = 1; salt < 40; ++salt) {
        const auto mem = w.fbs->bitmap_memory(*b);
        ASSERT_TRUE(mem && mem->data);
        mem->data[0] = salt;
        before = stored();
        ASSERT_EQ(w.draw(op_draw_bitmap, at_origin(b)), 0) << "the guest's call is answered";
        if (stored() == before) {
            break;
        }
        ++changed_draws;
    }
    EXPECT_EQ(changed_draws, 9) << "ten textures in all";
    EXPECT_LE(account->held(), w.env.kern->host_memory().limits().per_process);
    EXPECT_TRUE(w.env.log.contains("budget has no room for a bitmap of 65536 bytes"));
    for (fbsbitmap *fits : {kept, small}) {
        before = stored();
        ASSERT_EQ(w.draw(op_draw_bitmap, at_origin(fits)), 0);
        EXPECT_EQ(stored(), before + 1);
    }

    w.win->pending_segment.reset();
    EXPECT_EQ(account->held(), others + w.win->store_charge());
    w.env.kern->host_memory().set_limits(limits);
}

TEST(gctx_bitmaps, a_command_shorter_than_its_header_says_drops_the_batch) {
    bitmap_world w;
    fbsbitmap *source = w.bitmap(2, 2);
    ASSERT_NE(source, nullptr);
    const std::size_t before = w.win->pending_commands().size();
    // The header claims 12 bytes; only 8 follow.
    command_buffer b;
    b.header(op_draw_bitmap | 0x8000u | (12u << 16)).word(w.gc_handle).word(source->id).word(3);
    std::vector<ws_cmd> cmds;
    std::vector<u8> bytes = b.bytes;
    EXPECT_FALSE(epoc::split_command_buffer(bytes.data(), bytes.size(), cmds));
    EXPECT_EQ(w.win->pending_commands().size(), before);
}

TEST(gctx_bitmaps, a_bitmap_the_guest_frees_is_not_read_after) {
    // With a driver the record keeps a copy of the guest's record and the
    // texture made then: replay draws that after the bitmap is gone.
    bitmap_world w;
    fbsbitmap *source = w.bitmap(3, 2);
    ASSERT_NE(source, nullptr);
    source->ref(); // the guest's handle
    const u32 id = source->id;
    const std::size_t before = w.win->pending_commands().size(); // activation's clipping
    ASSERT_EQ(w.draw(op_draw_bitmap, words({static_cast<s32>(id), 5, 6})), 0);
    ASSERT_EQ(w.win->pending_commands().size(), before + 1);
    const u64 texture = w.win->pending_commands().back().payload.draw_bitmap.source_texture;
    ASSERT_NE(texture, 0u);
    const std::size_t uploads = w.drawing.raw_uploads.size();

    // The guest closes its last handle: the server frees the record and data.
    source->deref();
    EXPECT_EQ(w.fbs->object_container().get<fbsbitmap>(id), nullptr);
    EXPECT_EQ(w.draw(op_draw_bitmap, words({static_cast<s32>(id), 5, 6})), -6);
    // Its memory is taken again and scribbled over.
    fbsbitmap *other = w.bitmap(3, 2);
    ASSERT_NE(other, nullptr);
    const auto other_mem = w.fbs->bitmap_memory(*other);
    ASSERT_TRUE(other_mem);
    other_mem->object->data_offset = 0x7FFFFF00;

    epoc::gdi_store_command_segment seg;
    seg.commands = w.win->pending_commands();
    drivers::graphics_command_builder builder;
    epoc::gdi_command_builder replay(w.drv, builder, *w.ws->get_bitmap_cache(), drivers::filter_option::linear,
                                     vec2(0, 0), 1.0f, common::region(), false);
    replay.build_segment(seg);
    drivers::command_list list = builder.take_command_list();
    w.drawing.submit_command_list(list);
    ASSERT_EQ(w.drawing.draws.size(), 1u);
    EXPECT_EQ(w.drawing.draws[0].bitmap, texture);
    EXPECT_EQ(w.drawing.draws[0].destination, rect(vec2(5, 6), vec2(3, 2)));
    EXPECT_EQ(w.drawing.raw_uploads.size(), uploads);
    EXPECT_TRUE(w.drawing.errors.empty());
}

TEST(gctx_bitmaps, without_a_driver_the_store_holds_the_bitmap_until_it_drops_the_record) {
    bitmap_world w(false);
    fbsbitmap *source = w.bitmap(3, 2);
    ASSERT_NE(source, nullptr);
    source->ref(); // the guest's handle
    const u32 id = source->id;
    const s32 count = source->count;
    const std::size_t before = w.win->pending_commands().size();
    ASSERT_EQ(w.draw(op_gdi_blt2, words({static_cast<s32>(id), 0, 0})), 0);
    ASSERT_EQ(w.win->pending_commands().size(), before + 1);
    EXPECT_EQ(w.win->pending_commands().back().payload.draw_bitmap.source, source);
    EXPECT_EQ(w.win->pending_commands().back().payload.draw_bitmap.flags, u32{epoc::gdi_store_bitmap_blit});
    EXPECT_EQ(source->count, count + 1);
    // The guest's free leaves the store's reference: the object stays.
    source->deref();
    EXPECT_EQ(w.fbs->object_container().get<fbsbitmap>(id), source);
    EXPECT_EQ(source->count, count);
}

} // namespace

TEST(gctx_bitmaps, a_brush_pattern_is_held_and_fills_rectangles_tiled_from_the_brush_origin) {
    constexpr u16 op_set_pen_style = 10;
    constexpr u16 op_set_brush_style = 13;
    constexpr u16 op_set_brush_origin = 14;
    constexpr u16 op_use_brush_pattern = 15;
    constexpr u16 op_discard_brush_pattern = 16;
    constexpr u16 op_draw_rect = 59;
    bitmap_world w(false);
    fbsbitmap *pattern = w.bitmap(8, 8);
    ASSERT_NE(pattern, nullptr);
    const s32 count = pattern->count;

    EXPECT_EQ(w.draw(op_use_brush_pattern, words({999})), -8);
    EXPECT_EQ(w.draw(op_use_brush_pattern, {}), -6);
    EXPECT_EQ(pattern->count, count);
    ASSERT_EQ(w.draw(op_use_brush_pattern, words({static_cast<s32>(pattern->id)})), 0);
    EXPECT_EQ(pattern->count, count + 1);
    // A second use of the same bitmap keeps one reference.
    ASSERT_EQ(w.draw(op_use_brush_pattern, words({static_cast<s32>(pattern->id)})), 0);
    EXPECT_EQ(pattern->count, count + 1);

    ASSERT_EQ(w.draw(op_set_pen_style, words({0})), 0);
    ASSERT_EQ(w.draw(op_set_brush_style, words({2})), 0);
    ASSERT_EQ(w.draw(op_set_brush_origin, words({5, 5})), 0);
    const std::size_t before = w.win->pending_commands().size();
    ASSERT_EQ(w.draw(op_draw_rect, words({2, 2, 12, 10})), 0);
    ASSERT_EQ(w.win->pending_commands().size(), before + 1);
    const epoc::gdi_store_command &fill = w.win->pending_commands().back();
    ASSERT_EQ(fill.type, epoc::gdi_store_command_draw_bitmap);
    EXPECT_EQ(fill.payload.draw_bitmap.source, pattern);
    EXPECT_EQ(fill.payload.draw_bitmap.flags, u32{epoc::gdi_store_bitmap_tiled});
    EXPECT_EQ(fill.payload.draw_bitmap.dest_rect, rect(vec2(2, 2), vec2(10, 8)));
    // (2 - 5) mod 8, taken non-negative, on both axes.
    EXPECT_EQ(fill.payload.draw_bitmap.source_rect, rect(vec2(5, 5), vec2(10, 8)));

    ASSERT_EQ(w.draw(op_discard_brush_pattern, {}), 0);
    // The store's own reference on the bitmap of the record stays.
    EXPECT_EQ(pattern->count, count + 1);
    const std::size_t after = w.win->pending_commands().size();
    ASSERT_EQ(w.draw(op_draw_rect, words({2, 2, 12, 10})), 0);
    EXPECT_EQ(w.win->pending_commands().size(), after); // patterned with no pattern: no fill
}

namespace {

constexpr u16 op_create_ws_bitmap = 30; // of the session
constexpr u16 op_free = 0;

s32 create_ws_bitmap(bitmap_world &w, u32 value) {
    return w.run(command_buffer().to(0, op_create_ws_bitmap, command_buffer::words(value)));
}

// A ws-bitmap made from a bitmap-server handle holds that bitmap, follows it
// to the successor a background compression made, and lets go when freed.
TEST(gctx_bitmaps, a_ws_bitmap_holds_and_follows_the_server_bitmap_it_names) {
    bitmap_world w;
    fbsbitmap *bmp = w.bitmap(4, 3);
    ASSERT_NE(bmp, nullptr);
    bmp->ref(); // the guest's handle
    const s32 held = bmp->count;
    EXPECT_EQ(create_ws_bitmap(w, 999), -8);
    const s32 handle = create_ws_bitmap(w, bmp->id);
    ASSERT_GT(handle, 0);
    epoc::wsbitmap *ws = epoc::find_wsbitmap(*w.client, static_cast<u32>(handle));
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->parent, bmp);
    EXPECT_EQ(bmp->count, held + 1);

    fbsbitmap *successor = w.bitmap(4, 3);
    ASSERT_NE(successor, nullptr);
    const s32 successor_held = successor->count;
    bmp->set_clean_bitmap(successor);
    EXPECT_EQ(ws->get_and_update_parent(), successor);
    EXPECT_EQ(bmp->count, held);
    EXPECT_EQ(successor->count, successor_held + 2);

    EXPECT_EQ(w.run(command_buffer().to(static_cast<u32>(handle), op_free)), 0);
    EXPECT_EQ(w.client->get_object(static_cast<u32>(handle)), nullptr);
    EXPECT_EQ(successor->count, successor_held + 1);
}

// A ROM image in a temporary file: a bitmap record at 0x100, other bytes at
// 0x400.
struct rom_image {
    static constexpr address base = 0x80000000;
    static constexpr u32 size = 0x1000;
    std::filesystem::path path;
    kernel_system *kern;

    explicit rom_image(kernel_system *k) : kern(k) {
        path = std::filesystem::temp_directory_path() /
               ("gctx_bitmaps_rom_" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".bin");
        std::vector<u8> bytes(size, 0x11);
        epoc::bitwise_bitmap record{};
        record.uid = epoc::bitmap_uid;
        record.header.header_len = 40;
        record.header.bitmap_size = 40;
        std::memcpy(bytes.data() + 0x100, &record, sizeof(record));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    ~rom_image() {
        kern->unmap_rom();
        std::filesystem::remove(path);
    }
};

// A ROM address names the server's bitmap for that record, made once; an
// address with no record, or a record running past the ROM, names none.
TEST(gctx_bitmaps, a_rom_bitmap_is_made_once_for_its_address) {
    bitmap_world w;
    rom_image rom(w.env.kern.get());
    ASSERT_TRUE(w.env.kern->map_rom(rom_image::base, host_path(rom.path.string())));
    constexpr address at = rom_image::base + 0x100;

    const s32 first = create_ws_bitmap(w, at);
    const s32 second = create_ws_bitmap(w, at);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    epoc::wsbitmap *a = epoc::find_wsbitmap(*w.client, static_cast<u32>(first));
    epoc::wsbitmap *b = epoc::find_wsbitmap(*w.client, static_cast<u32>(second));
    ASSERT_TRUE(a && b);
    ASSERT_NE(a->parent, nullptr);
    EXPECT_EQ(a->parent, b->parent);
    EXPECT_EQ(a->parent->location.rom_address, at);
    EXPECT_EQ(a->parent->serv, nullptr);
    EXPECT_EQ(w.fbs->rom_bitmaps.size(), 1u);
    EXPECT_EQ(w.fbs->get_rom_bitmap(at), a->parent);
    // The map's reference and one for each ws-bitmap.
    EXPECT_EQ(a->parent->count, 3);

    EXPECT_EQ(w.fbs->get_rom_bitmap(rom_image::base + 0x400), nullptr);
    EXPECT_EQ(w.fbs->get_rom_bitmap(rom_image::base + rom_image::size - 40), nullptr);
    EXPECT_EQ(w.fbs->get_rom_bitmap(rom_image::base - 0x100), nullptr);
    EXPECT_EQ(w.fbs->rom_bitmaps.size(), 1u);
    w.client.reset();
}

} // namespace
