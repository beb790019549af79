// Bitmap commands stored by a canvas over real server bitmaps: each is
// pinned to the record and pixels it had when drawn, through the server's
// checked accessor, its upload submitted at once.

#include "fbs_world.h"
#include "window_world.h"

#include <services/window/classes/canvases.h>
#include <services/window/client.h>
#include <services/window/window.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

using namespace tavrin;

namespace {

struct snapshot_world {
    fbs_test::fbs_world fbs;
    window_test::recording_driver driver;
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    std::unique_ptr<epoc::window_server_client> client;
    std::unique_ptr<epoc::redraw_msg_canvas> canvas;

    snapshot_world() {
        EXPECT_EQ(fbs.connect(), 0);
        ws = fbs.kern->create<window_server>(nullptr, [this]() { return drv; });
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, fbs.thr, epoc::version{1, 0, 152});
        canvas = std::make_unique<epoc::redraw_msg_canvas>(client.get(), nullptr, nullptr,
                                                           epoc::display_mode_color16ma, 0x51);
    }
    ~snapshot_world() {
        canvas.reset();
        client.reset();
        drv = nullptr;
    }

    fbsbitmap *bitmap(u32 w, u32 h) {
        fbsbitmap *b = fbs_test::make_test_bitmap(*fbs.svr, w, h, 32, w * h * 4);
        EXPECT_NE(b, nullptr);
        return b;
    }

    static epoc::gdi_store_command draw_of(fbsbitmap *source, fbsbitmap *mask = nullptr) {
        epoc::gdi_store_command cmd;
        cmd.type = epoc::gdi_store_command_draw_bitmap;
        cmd.payload.draw_bitmap.source = source;
        cmd.payload.draw_bitmap.mask = mask;
        cmd.payload.draw_bitmap.dest_rect = rect(vec2(0, 0), vec2(2, 2));
        cmd.payload.draw_bitmap.source_rect = rect(vec2(0, 0), vec2(2, 2));
        return cmd;
    }
};

TEST(window_canvas_bitmap, a_stored_draw_keeps_the_record_and_texture_it_had) {
    snapshot_world w;
    fbsbitmap *src = w.bitmap(2, 2);
    fbsbitmap *mask = w.bitmap(2, 2);
    ASSERT_TRUE(src && mask);
    const auto mem = w.fbs.svr->bitmap_memory(*src);
    ASSERT_TRUE(mem);
    epoc::gdi_store_command cmd = snapshot_world::draw_of(src, mask);
    w.canvas->add_draw_command(cmd);

    const auto &pending = w.canvas->pending_commands();
    ASSERT_EQ(pending.size(), 1u);
    const epoc::gdi_store_command_draw_bitmap_data &d = pending[0].payload.draw_bitmap;
    EXPECT_EQ(d.flags & (epoc::gdi_store_bitmap_source_bitwise | epoc::gdi_store_bitmap_mask_bitwise),
              epoc::gdi_store_bitmap_source_bitwise | epoc::gdi_store_bitmap_mask_bitwise);
    EXPECT_NE(d.source_texture, 0u);
    EXPECT_NE(d.mask_texture, 0u);
    EXPECT_NE(d.source_texture, d.mask_texture);
    // A copy of the record, not the guest's own.
    ASSERT_NE(d.source, static_cast<void *>(mem->object));
    const auto *copy = static_cast<const epoc::bitwise_bitmap *>(d.source);
    EXPECT_EQ(copy->uid, mem->fields.uid);
    EXPECT_EQ(copy->data_offset, mem->fields.data_offset);
    EXPECT_EQ(pending[0].kept_alive_count(), 2u);
    // Both uploads reached the driver at once, each once.
    ASSERT_EQ(w.driver.bitmaps.size(), 2u);
    for (const auto &[handle, b] : w.driver.bitmaps) {
        EXPECT_EQ(b.uploads, 1) << handle;
    }

    // The guest changes the record later: the stored copy does not move.
    mem->object->data_offset += 4;
    EXPECT_EQ(copy->data_offset, mem->fields.data_offset);

    // Drawing it again unchanged uploads nothing new (the list may move).
    const u64 first_texture = d.source_texture;
    mem->object->data_offset -= 4;
    epoc::gdi_store_command again = snapshot_world::draw_of(src);
    w.canvas->add_draw_command(again);
    EXPECT_EQ(w.canvas->pending_commands().back().payload.draw_bitmap.source_texture, first_texture);
    for (const auto &[handle, b] : w.driver.bitmaps) {
        EXPECT_EQ(b.uploads, 1) << handle;
    }
}

TEST(window_canvas_bitmap, a_bitmap_whose_data_leaves_the_chunks_is_not_stored) {
    snapshot_world w;
    fbsbitmap *src = w.bitmap(2, 2);
    fbsbitmap *mask = w.bitmap(2, 2);
    ASSERT_TRUE(src && mask);
    const auto mask_mem = w.fbs.svr->bitmap_memory(*mask);
    ASSERT_TRUE(mask_mem);
    mask_mem->object->data_offset = 0x7FFFFF00;
    // A bad mask drops the whole command: its source alone would paint what
    // the mask hides.
    epoc::gdi_store_command cmd = snapshot_world::draw_of(src, mask);
    w.canvas->add_draw_command(cmd);
    EXPECT_TRUE(w.canvas->pending_commands().empty());

    // So does a bad source; the good source alone is stored.
    epoc::gdi_store_command bad = snapshot_world::draw_of(mask);
    w.canvas->add_draw_command(bad);
    EXPECT_TRUE(w.canvas->pending_commands().empty());
    epoc::gdi_store_command good = snapshot_world::draw_of(src);
    w.canvas->add_draw_command(good);
    EXPECT_EQ(w.canvas->pending_commands().size(), 1u);
}

} // namespace
