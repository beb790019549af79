// Backed-up windows and their guest bitmap, over a real font and bitmap
// server and a driver that really copies pixels: what the guest writes into
// the bitmap reaches the window's texture at a screen update, what is drawn
// reaches the bitmap at each update, and a bitmap whose record the guest
// broke is refused.

#include "fbs_world.h"
#include "window_pixel_driver.h"
#include "window_world.h"

#include <services/fbs/palette.h>
#include <services/window/classes/canvases.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <kernel/call_lock.h>
#include <kernel/ipc.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tavrin;
using window_test::command_buffer;

namespace {

constexpr u32 session_handle = 0;
// Both are offsets from fbs.base. put and word take them as they stand, while the request status
// and the message argument need fbs.base added. The region descriptor takes 20 bytes from 0x300,
// so it does not touch the status word at 0x200.
constexpr u32 status_at = 0x200;
constexpr u32 region_at = 0x300;

// An opcode has a meaning only together with the handle it is sent to: 1 sets the extent on a
// window, but activates a graphics context in activate_context.
enum op : u16 {
    op_create_window_group = 21,
    op_create_window_base = 22,
    win_set_extent = 1,
    win_activate = 14,
    backed_bitmap_handle = 56,
    backed_update_screen = 57,
    backed_update_screen_region = 58,
};

// The tests index pixels as y * win_w + x and use fixed rectangles, one ending at (7, 5) and one
// covering 8 x 6, so another size means going through those numbers too.
constexpr s32 win_w = 8;
constexpr s32 win_h = 6;

// One connected client with one active backed-up window, driven through command buffers as a guest
// would. fbs is declared first and so destroyed last, after the driver and the client. The message
// and the status word are shared by all runs, so commands go one at a time.
struct backed_world {
    fbs_test::fbs_world fbs;
    window_test::pixel_driver driver;
    // The window server asks for its driver through a lambda that reads this pointer at every
    // call. A test can therefore swap the driver under a living server, and the destructor can
    // take it away.
    drivers::graphics_driver *drv = &driver;
    window_server *ws = nullptr;
    std::unique_ptr<epoc::window_server_client> client;
    std::unique_ptr<ipc_msg> msg;
    u32 window = 0;

    // A window takes its screen's display mode: `mode`, when given.
    explicit backed_world(epoc::display_mode mode = epoc::display_mode_none) {
        EXPECT_EQ(fbs.connect(), 0);
        ws = fbs.kern->create<window_server>(nullptr, [this]() { return drv; });
        if (mode != epoc::display_mode_none) {
            ws->get_screens()->display_mode = mode;
        }
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, fbs.thr, epoc::version{1, 0, 152});
        msg = std::make_unique<ipc_msg>(fbs.thr);
        // Set once here: every later command is answered into this same guest word, from which run
        // takes its result.
        msg->request_sts = fbs.base + status_at;
        // Creation commands answer with the new object's handle, which is positive. The group must
        // come first, because the window names it as its parent.
        const s32 group = run(command_buffer().to(session_handle, op_create_window_group, command_buffer::words(7, 1)));
        EXPECT_GT(group, 0);
        const s32 win = run(command_buffer().to(session_handle, op_create_window_base,
                                                command_buffer::words(group, 0x51, epoc::window_type_backed_up, 0)));
        EXPECT_GT(win, 0);
        window = static_cast<u32>(win);
        EXPECT_EQ(run(command_buffer().to(window, win_set_extent, command_buffer::words(0, 0, win_w, win_h))), 0);
        EXPECT_EQ(run(command_buffer().to(window, win_activate)), 0);
    }
    // The server finds no driver once the world goes.
    ~backed_world() {
        // The client goes while the driver can still be reached, so its objects can let go of
        // their textures. Only then is drv cleared: the members are destroyed after this body, the
        // driver before fbs, and whatever goes with fbs must not find a dead driver.
        client.reset();
        drv = nullptr;
    }
    // The server's lambda holds the address of this object, so a copy would leave it reading the
    // drv of the first one.
    backed_world(const backed_world &) = delete;
    backed_world &operator=(const backed_world &) = delete;

    // Plays a whole command buffer through the client and returns the word left in the request
    // status: a handle, 0 or a negative error. The splitter takes writable bytes, so it gets a
    // copy, which lives until the commands have run.
    s32 run(const command_buffer &buffer) {
        std::vector<u8> copy = buffer.bytes;
        std::vector<ws_cmd> cmds;
        EXPECT_TRUE(epoc::split_command_buffer(copy.data(), copy.size(), cmds));
        // A value other than 0 is put there first, so an answer of 0 was really written by this
        // run and is not left from the one before.
        fbs.put(status_at, 0x7EADBEEF);
        service::ipc_context ctx(nullptr, msg.get());
        // The message belongs to the world and is used again by the next run, so the context must
        // not release it.
        ctx.auto_release = false;
        client->execute_commands(ctx, cmds);
        return static_cast<s32>(fbs.word(status_at));
    }
    s32 cmd(u16 opcode, const std::vector<u8> &data = {}) { return run(command_buffer().to(window, opcode, data)); }

    // Looked up anew at each call and owned by the client. The result is null when the handle
    // names no object or one of another class.
    epoc::bitmap_backed_canvas *canvas() {
        return dynamic_cast<epoc::bitmap_backed_canvas *>(client->get_object(window));
    }
    // The handle that backed_bitmap_handle answers with is one of the font and bitmap server, so
    // it is looked up in that server's container and not among the client's window objects.
    fbsbitmap *guest_bitmap(s32 handle) { return fbs.svr->object_container().get<fbsbitmap>(static_cast<u32>(handle)); }

    // Pixel (x, y) of the guest bitmap's data as a 32-bit word.
    static u32 &pixel(const epoc::bitmap_memory &m, s32 x, s32 y) {
        // Lines are byte_width apart, which may be more than the pixels need, while x steps by 4
        // bytes, so this fits 32-bit bitmaps alone. With 32-byte lines, pixel (2, 1) lies at 1 *
        // 32 + 2 * 4 = 40.
        return *reinterpret_cast<u32 *>(m.data + static_cast<std::size_t>(y) * m.fields.byte_width + x * 4);
    }
    // The salt shifts the whole pattern, so two writes can be told apart: pixel (2, 1) gets
    // pattern(10) with salt 0 and pattern(1010) with salt 1000. A failed ASSERT leaves this
    // function but not the test that called it.
    void write_pattern(fbsbitmap *bmp, u32 salt) {
        const auto m = fbs.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m && m->data);
        for (s32 y = 0; y < win_h; ++y) {
            for (s32 x = 0; x < win_w; ++x) {
                pixel(*m, x, y) = window_test::pattern(static_cast<u32>(y * win_w + x) + salt);
            }
        }
    }
    // The pixels as world's own driver holds them, row by row. A handle that this driver does not
    // know gives an empty vector, so a comparison fails instead of reading through null.
    std::vector<u32> texture() {
        const auto *b = driver.get(canvas()->backing_texture);
        return b ? b->pixels : std::vector<u32>{};
    }
    // Reads the first win_w x win_h pixels, leaving out any padding at the end of a line, so the
    // result compares directly with texture() of a window of that size. It is empty when the
    // server refuses the record.
    std::vector<u32> bitmap_pixels(fbsbitmap *bmp) {
        std::vector<u32> out;
        const auto m = fbs.svr->bitmap_memory(*bmp);
        for (s32 y = 0; m && y < win_h; ++y) {
            for (s32 x = 0; x < win_w; ++x) {
                out.push_back(pixel(*m, x, y));
            }
        }
        return out;
    }
    // One rectangle of region data in argument 2 (an 8-bit descriptor).
    void region_argument(const rect &r) {
        // The descriptor is a length word, 16, followed by four 32-bit edges: left, top, right,
        // bottom. The last two are exclusive, so a rectangle at (2, 1) of size 3 x 2 is sent as 2,
        // 1, 5, 3.
        fbs.put(region_at, 16);
        const s32 edges[4] = {r.top.x, r.top.y, r.top.x + r.size.x, r.top.y + r.size.y};
        std::memcpy(fbs.host + region_at + 4, edges, sizeof(edges));
        // The type bits of argument 2 begin at bit 6. They and the address stay in the shared
        // message for the runs that follow.
        msg->args.flags = 4u << 6;
        msg->args.args[2] = static_cast<s32>(fbs.base + region_at);
    }
};

// The texture's RGBA words as a 32-bit bitmap holds them: blue first.
std::vector<u32> as_bitmap_words(std::vector<u32> rgba) {
    // Swaps the lowest and the third byte and keeps green and alpha. Red 200 at full alpha,
    // 0xFF0000C8, becomes 0xFFC80000. Doing it twice gives the first value back.
    for (u32 &v : rgba) {
        v = (v & 0xFF00FF00u) | ((v & 0xFF) << 16) | ((v >> 16) & 0xFF);
    }
    return rgba;
}

// Row by row and with the same index as write_pattern, so it can be compared with texture() as a
// whole.
std::vector<u32> expected_pattern(u32 salt) {
    std::vector<u32> out;
    for (s32 i = 0; i < win_w * win_h; ++i) {
        out.push_back(window_test::pattern(static_cast<u32>(i) + salt));
    }
    return out;
}

TEST(window_backed_up, a_guest_bitmap_written_before_an_update_shows_in_the_window) {
    backed_world w;
    ASSERT_NE(w.canvas(), nullptr);
    const s32 handle = w.cmd(backed_bitmap_handle);
    ASSERT_GT(handle, 0);
    // A second request answers with the same handle: the window keeps one bitmap, and asking again
    // does not make another.
    EXPECT_EQ(w.cmd(backed_bitmap_handle), handle);
    fbsbitmap *bmp = w.guest_bitmap(handle);
    ASSERT_NE(bmp, nullptr);
    const auto m = w.fbs.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m);
    EXPECT_EQ(vec2(static_cast<s32>(m->fields.header.width), static_cast<s32>(m->fields.header.height)),
              vec2(win_w, win_h));
    // pixel() and write_pattern step by 4 bytes, so the rest of the test depends on this depth.
    EXPECT_EQ(m->fields.header.bit_per_pixels, 32u);

    w.write_pattern(bmp, 0);
    EXPECT_EQ(w.cmd(backed_update_screen), 0);
    ASSERT_NE(w.canvas()->backing_texture, 0u);
    EXPECT_EQ(w.texture(), expected_pattern(0));

    // Op 58 brings up only the region's part.
    w.write_pattern(bmp, 1000);
    const rect part(vec2(2, 1), vec2(3, 2));
    w.region_argument(part);
    // The 1 matches the single rectangle that region_argument put in argument 2.
    EXPECT_EQ(w.cmd(backed_update_screen_region, command_buffer::words(1)), 0);
    const std::vector<u32> shown = w.texture();
    const std::vector<u32> before = expected_pattern(0);
    const std::vector<u32> after = expected_pattern(1000);
    for (s32 y = 0; y < win_h; ++y) {
        for (s32 x = 0; x < win_w; ++x) {
            // The right and bottom edges are exclusive, so 6 of the 48 pixels change. Pixel (4,
            // 2), index 20, must now show pattern(1020), while (5, 2), index 21, still shows
            // pattern(21).
            const bool inside = x >= 2 && x < 5 && y >= 1 && y < 3;
            const std::size_t i = static_cast<std::size_t>(y * win_w + x);
            EXPECT_EQ(shown[i], inside ? after[i] : before[i]) << x << "," << y;
        }
    }
    EXPECT_TRUE(w.driver.errors.empty()) << w.driver.errors.front();
}

// The background fill under the backing texture: with padded scanlines
// (epoc95 and later) or without BLTOFFSCREENBITMAP, and only while the
// window clears.
TEST(window_backed_up, the_background_fill_follows_the_screen_and_the_clear_flag) {
    struct row {
        bool padded, blt_offscreen, clears;
        bool filled;
    };
    // The fill is expected when the window clears and the lines are padded or the offscreen blit
    // is missing. Row two has the blit without padding, so no fill; row three adds padding, which
    // is enough by itself; the last row would fill like the first but does not clear.
    const row rows[] = {
        {false, false, true, true}, {false, true, true, false}, {true, true, true, true},
        {true, false, true, true},  {false, false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.padded) + std::to_string(r.blt_offscreen) + std::to_string(r.clears));
        backed_world w;
        ASSERT_GT(w.cmd(backed_bitmap_handle), 0);
        // The update makes the backing texture, without which there would be nothing to lay the
        // fill under.
        ASSERT_EQ(w.cmd(backed_update_screen), 0);
        epoc::screen *scr = w.ws->get_screens();
        scr->flags = r.padded ? (scr->flags | epoc::screen::flag_buffer_lines_padded)
                              : (scr->flags & ~epoc::screen::flag_buffer_lines_padded);
        scr->config.blt_offscreen_bitmap = r.blt_offscreen;
        w.canvas()->clear_color_enable = r.clears;
        // draw is called directly here, so regions left stale by the creation and the resize are
        // worked out first.
        if (scr->flags & epoc::screen::flag_visible_regions_stale) {
            scr->recalculate_visible_regions(false);
        }
        drivers::graphics_command_builder builder;
        ASSERT_TRUE(w.canvas()->draw(builder));
        const drivers::command_list &list = builder.list();
        int rectangles = 0;
        // The list is counted and never submitted. The window's own picture does not go through
        // the rectangle opcode, so a rectangle here is the background fill.
        for (u64 i = 0; i < list.size_; ++i) {
            rectangles += list.commands_[i].opcode_ == drivers::graphics_driver_draw_rectangle;
        }
        EXPECT_EQ(rectangles, r.filled ? 1 : 0);
    }
}

TEST(window_backed_up, a_bitmap_whose_data_leaves_the_chunk_is_refused) {
    backed_world w;
    const s32 handle = w.cmd(backed_bitmap_handle);
    fbsbitmap *bmp = w.guest_bitmap(handle);
    ASSERT_NE(bmp, nullptr);
    w.write_pattern(bmp, 0);
    ASSERT_EQ(w.cmd(backed_update_screen), 0);
    const std::vector<u32> shown = w.texture();
    ASSERT_EQ(shown, expected_pattern(0));

    const auto m = w.fbs.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m);
    // object points at the record in guest memory, so the server meets this offset the next time
    // it checks the bitmap. The m taken above still holds the data pointer worked out from the old
    // offset.
    m->object->data_offset = 0x7FFFFF00;
    w.fbs.log.clear();
    // The guest is still answered with 0. The refusal shows in the log, cleared just before, and
    // in a texture that keeps its old pixels.
    EXPECT_EQ(w.cmd(backed_update_screen), 0);
    EXPECT_EQ(w.texture(), shown);
    EXPECT_TRUE(w.fbs.log.contains("refused")) << w.fbs.log.text();

    // Nor does drawing read back into it.
    const int reads = w.driver.reads;
    w.canvas()->prepare_for_draw();
    epoc::gdi_store_command fill;
    fill.type = epoc::gdi_store_command_draw_rect;
    fill.payload.draw_rect.color = vec4(10, 20, 30, 255);
    fill.payload.draw_rect.rect_ = rect(vec2(0, 0), vec2(2, 2));
    w.canvas()->add_draw_command(fill);
    w.canvas()->try_update(w.fbs.thr);
    EXPECT_EQ(w.driver.reads, reads);
}

TEST(window_backed_up, drawing_reaches_the_guest_bitmap_at_each_update) {
    backed_world w;
    epoc::bitmap_backed_canvas *c = w.canvas();
    // One drawing as a graphics context does it: prepare the canvas, queue a filled rectangle,
    // then let try_update run the queue. The read back into the guest bitmap, if there is one, is
    // part of that update.
    auto draw = [&](const rect &r, const vec4 &colour) {
        c->prepare_for_draw();
        epoc::gdi_store_command fill;
        fill.type = epoc::gdi_store_command_draw_rect;
        fill.payload.draw_rect.color = colour;
        fill.payload.draw_rect.rect_ = r;
        c->add_draw_command(fill);
        c->try_update(w.fbs.thr);
    };
    // Drawn before the bitmap exists: a new bitmap starts from the texture.
    draw(rect(vec2(1, 1), vec2(2, 2)), vec4(200, 0, 0, 255));
    const std::vector<u32> first = w.texture();
    ASSERT_FALSE(first.empty());
    // Index 9 is pixel (1, 1), inside the rectangle, and index 0 lies outside. If they were equal,
    // the comparison with the new bitmap below would prove nothing.
    ASSERT_NE(first[1 * win_w + 1], first[0]);
    const s32 handle = w.cmd(backed_bitmap_handle);
    fbsbitmap *bmp = w.guest_bitmap(handle);
    ASSERT_NE(bmp, nullptr);
    EXPECT_EQ(w.bitmap_pixels(bmp), as_bitmap_words(first));

    draw(rect(vec2(4, 2), vec2(3, 3)), vec4(0, 0, 200, 255));
    EXPECT_NE(w.texture(), first);
    EXPECT_EQ(w.bitmap_pixels(bmp), as_bitmap_words(w.texture()));

    // A larger window keeps its bitmap: only the shared part is read back.
    w.fbs.log.clear();
    // The window grows to 16 x 12 while the bitmap stays 8 x 6, so the two no longer share a line
    // length.
    ASSERT_EQ(w.cmd(win_set_extent, command_buffer::words(0, 0, win_w * 2, win_h * 2)), 0);
    EXPECT_TRUE(w.fbs.log.contains("Backed up window size changed but FBS bitmap resize not yet supported!"));
    draw(rect(vec2(0, 0), vec2(1, 1)), vec4(0, 200, 0, 255));
    const auto m = w.fbs.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->fields.header.width, static_cast<u32>(win_w));
    // The corner is index 0 whatever the width. Other pixels could not be compared by one index,
    // since a texture line is now twice as long as a bitmap line.
    EXPECT_EQ(backed_world::pixel(*m, 0, 0), as_bitmap_words(w.texture())[0]);

    // A bitmap stored compressed is never written over.
    m->object->header.compression = 3;
    const std::vector<u32> kept = w.bitmap_pixels(bmp);
    w.fbs.log.clear();
    // This covers the whole bitmap, so a read back that went through would change the pixels kept
    // above.
    draw(rect(vec2(0, 0), vec2(8, 6)), vec4(9, 9, 9, 255));
    EXPECT_TRUE(w.fbs.log.contains("compression is required on the bitmap"));
    EXPECT_EQ(w.bitmap_pixels(bmp), kept);
}

// Whatever the bitmap's depth, the texture is read as RGBA and each pixel
// put in the bitmap's own layout, palette modes as indices into the
// server's palette: every pixel of the window is written (the bitmap starts
// with a pattern, so one left out shows), nothing past its data.
TEST(window_backed_up, drawing_reaches_a_bitmap_of_any_depth_in_its_own_layout) {
    struct row {
        epoc::display_mode mode;
        vec4 background; // fills the window first
        vec4 drawn;      // then (1, 1) to (3, 3)
        // Bytes in memory order, lowest address first. For depths below 8 bits there is one
        // element, the pixel's value.
        std::vector<u8> background_bytes;
        std::vector<u8> drawn_bytes;
    };
    const vec4 white(255, 255, 255, 255);
    const vec4 brick(200, 40, 10, 255);
    // Brick is red 200, green 40, blue 10. Gray256 gives (2 * 200 + 5 * 40 + 10) / 8 = 76. Color4k
    // keeps the top four bits of each, 0xC, 2 and 0, so 0x0C20. Color64k keeps 5, 6 and 5 bits,
    // 25, 10 and 1, so 0xC941. Both are stored low byte first, and the deeper modes put blue
    // first.
    std::vector<row> rows = {
        {epoc::display_mode_gray256, white, brick, {255}, {76}},
        {epoc::display_mode_color4k, white, brick, {0xFF, 0x0F}, {0x20, 0x0C}},
        {epoc::display_mode_color64k, white, brick, {0xFF, 0xFF}, {0x41, 0xC9}},
        {epoc::display_mode_color16m, white, brick, {255, 255, 255}, {10, 40, 200}},
        {epoc::display_mode_color16mu, white, brick, {255, 255, 255, 255}, {10, 40, 200, 255}},
    };
    // Colours of the palette go back to the first entry that holds them.
    {
        // A world of its own, made just to read the palette. The rows keep copies of the values,
        // so it can go at the end of the block.
        backed_world probe;
        const epoc::palette_256 &palette = probe.fbs.svr->palette;
        // Palette words hold red in the lowest byte, then green and blue.
        const auto colour = [&](u32 i) {
            return vec4(static_cast<s32>(palette[i] & 0xFF), static_cast<s32>((palette[i] >> 8) & 0xFF),
                        static_cast<s32>((palette[i] >> 16) & 0xFF), 255);
        };
        const auto first_of = [&](u32 i) {
            return static_cast<u8>(std::find(palette.begin(), palette.end(), palette[i]) - palette.begin());
        };
        rows.push_back({epoc::display_mode_color256, colour(30), colour(161), {first_of(30)}, {first_of(161)}});
        // The search covers all 256 entries, but the first match is never after the entry itself,
        // so the indices stay at or below 3 and 9 and fit in four bits.
        rows.push_back({epoc::display_mode_color16, colour(3), colour(9), {first_of(3)}, {first_of(9)}});
    }
    for (const row &r : rows) {
        SCOPED_TRACE(static_cast<int>(r.mode));
        backed_world w(r.mode);
        epoc::bitmap_backed_canvas *c = w.canvas();
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->display_mode(), r.mode);
        fbsbitmap *bmp = w.guest_bitmap(w.cmd(backed_bitmap_handle));
        ASSERT_NE(bmp, nullptr);
        auto m = w.fbs.svr->bitmap_memory(*bmp);
        ASSERT_TRUE(m && m->data);
        const int bpp = epoc::get_bpp_from_display_mode(r.mode);
        ASSERT_EQ(static_cast<int>(m->fields.header.bit_per_pixels), bpp);
        u8 *const data = m->data;
        const u64 size = m->data_size;
        std::memset(data, 0xA5, static_cast<std::size_t>(size));
        // The 64 bytes after the data, as they were.
        const u64 room = m->in_large_chunk
            ? w.fbs.svr->large_chunk()->committed() - static_cast<u64>(data - w.fbs.svr->large_base())
            : w.fbs.svr->shared_chunk()->committed() - static_cast<u64>(data - w.fbs.svr->shared_base());
        // The range stops at the end of the committed memory, so a bitmap close to that end is
        // checked over fewer bytes.
        const std::vector<u8> after_before(data + size, data + std::min<u64>(size + 64, room));

        // Both rectangles go into one update, in this order, so the small one lies over the
        // background when the texture is read back.
        c->prepare_for_draw();
        for (const auto &[area, colour] : {std::pair{rect(vec2(0, 0), vec2(win_w, win_h)), r.background},
                                           std::pair{rect(vec2(1, 1), vec2(2, 2)), r.drawn}}) {
            epoc::gdi_store_command fill;
            fill.type = epoc::gdi_store_command_draw_rect;
            fill.payload.draw_rect.color = colour;
            fill.payload.draw_rect.rect_ = area;
            c->add_draw_command(fill);
        }
        c->try_update(w.fbs.thr);

        m = w.fbs.svr->bitmap_memory(*bmp);
        // The checks below read through the pointer taken before drawing, so the data must not
        // have moved.
        ASSERT_TRUE(m && m->data == data);
        const u64 stride = m->fields.byte_width;
        // A pixel's bytes; below 8 bits, its value alone.
        const auto at = [&](s32 x, s32 y) {
            const u8 *line = data + static_cast<u64>(y) * stride;
            if (bpp < 8) {
                // Pixels fill a byte from its low bits up. At 4 bits, x = 3 starts at bit 12,
                // which is byte 1 shifted right by 4: the high half.
                const u64 bit = static_cast<u64>(x) * bpp;
                return std::vector<u8>{static_cast<u8>((line[bit / 8] >> (bit % 8)) & ((1u << bpp) - 1))};
            }
            // A 12-bit pixel takes a full 16-bit unit, so it steps by 2 bytes; the other depths
            // here are whole bytes already.
            const std::size_t unit = (bpp == 12 ? 16 : bpp) / 8;
            return std::vector<u8>(line + x * unit, line + (x + 1) * unit);
        };
        int wrong = 0;
        std::string first;
        for (s32 y = 0; y < win_h; ++y) {
            for (s32 x = 0; x < win_w; ++x) {
                const bool drawn = x >= 1 && x < 3 && y >= 1 && y < 3;
                // The counter moves only on a mismatch, because && stops before it otherwise, so
                // first keeps the earliest wrong pixel and a failure gives one line instead of 48.
                if (at(x, y) != (drawn ? r.drawn_bytes : r.background_bytes) && wrong++ == 0) {
                    first = std::to_string(x) + ", " + std::to_string(y);
                }
            }
        }
        EXPECT_EQ(wrong, 0) << "the first at " << first;
        EXPECT_TRUE(std::equal(after_before.begin(), after_before.end(), data + size));
    }
}

// session_world has no bitmap server, so the handle request cannot make a bitmap and answers
// no_memory. The window itself stays usable, and an update without a bitmap succeeds and makes no
// texture.
TEST(window_backed_up, without_a_bitmap_server_the_handle_request_fails_and_updates_do_nothing) {
    window_test::session_world w;
    const s32 group = w.run(command_buffer().to(session_handle, op_create_window_group, command_buffer::words(7, 1)));
    const s32 win = w.run(command_buffer().to(session_handle, op_create_window_base,
                                              command_buffer::words(group, 0x51, epoc::window_type_backed_up, 0)));
    ASSERT_GT(win, 0);
    const auto handle = static_cast<u32>(win);
    EXPECT_EQ(w.run(command_buffer().to(handle, backed_bitmap_handle)), epoc::error::no_memory);
    // 81 is 0x51, the number the window was given when it was created.
    EXPECT_TRUE(w.logs.contains("Unable to create backed up FBS bitmap for window 81"));
    EXPECT_EQ(w.run(command_buffer().to(handle, backed_update_screen)), 0);
    auto *c = dynamic_cast<epoc::bitmap_backed_canvas *>(w.client->get_object(handle));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->guest_bitmap, nullptr);
    EXPECT_EQ(c->backing_texture, 0u);
}

// A graphics context activated on the window, from a command buffer whose
// system call holds the kernel lock, as the guest's does.
s32 activate_context(backed_world &w) {
    constexpr u16 op_create_graphic_context = 23;
    constexpr u16 gc_active = 1;
    const s32 gc = w.run(command_buffer().to(session_handle, op_create_graphic_context));
    EXPECT_GT(gc, 0);
    // The mutex is taken first, then the scope records that this call holds it, so that code below
    // can give it up while it waits. The scope ends before the guard unlocks.
    const std::lock_guard<std::mutex> guard(w.fbs.kern->kern_lock);
    const kernel::call_lock_scope held(w.fbs.kern->kern_lock);
    const s32 answer = w.run(command_buffer().to(static_cast<u32>(gc), gc_active, command_buffer::words(w.window)));
    // The call holds the lock again when the command returns.
    bool taken = true;
    // The test has to come from another thread, since a std::mutex may not be tried by the thread
    // that owns it. try_lock does not block, and the join makes taken readable afterwards.
    std::thread([&] {
        taken = w.fbs.kern->kern_lock.try_lock();
        if (taken) {
            w.fbs.kern->kern_lock.unlock();
        }
    }).join();
    EXPECT_FALSE(taken);
    return answer;
}

// Making the texture waits for the driver's thread, which another thread
// needing the kernel lock (input, timers) must not wait behind.
TEST(window_backed_up, activation_makes_the_texture_with_the_kernel_lock_free) {
    // Looks at the kernel lock at the moment a texture is created, from a second thread that
    // stands for any other user of the lock, then passes the command on to the real pixel driver.
    // While kernel_lock is null nothing is counted.
    struct lock_probe_driver : window_test::pixel_driver {
        std::mutex *kernel_lock = nullptr;
        int creations = 0;
        int free_at_creation = 0;
        void dispatch(drivers::command &cmd) override {
            if (cmd.opcode_ == drivers::graphics_driver_create_bitmap && kernel_lock) {
                ++creations;
                std::thread other([this] {
                    if (kernel_lock->try_lock()) {
                        ++free_at_creation;
                        kernel_lock->unlock();
                    }
                });
                other.join();
            }
            pixel_driver::dispatch(cmd);
        }
    };
    // Declared before the world, so it outlives the server that is pointed at it.
    lock_probe_driver probe;
    backed_world w;
    w.drv = &probe;
    probe.kernel_lock = &w.fbs.kern->kern_lock;
    EXPECT_GE(activate_context(w), 0);
    EXPECT_NE(w.canvas()->backing_texture, 0u);
    EXPECT_EQ(probe.creations, 1);
    EXPECT_EQ(probe.free_at_creation, 1);
    // Cleared before the world's own driver comes back, so that teardown does not give that driver
    // a handle it never made.
    w.canvas()->backing_texture = 0; // the probe's, gone with it
    w.drv = &w.driver;
}

// What the guest wrote into the window's bitmap before a context draws
// there is the window's picture from the activation on.
TEST(window_backed_up, activation_brings_the_guest_bitmap_into_the_texture) {
    backed_world w;
    const s32 handle = w.cmd(backed_bitmap_handle);
    fbsbitmap *bmp = w.guest_bitmap(handle);
    ASSERT_NE(bmp, nullptr);
    w.write_pattern(bmp, 77);
    // Neither the handle request nor the guest's writing made a texture, so the pixels found below
    // came in with the activation.
    ASSERT_EQ(w.canvas()->backing_texture, 0u);
    EXPECT_GE(activate_context(w), 0);
    ASSERT_NE(w.canvas()->backing_texture, 0u);
    EXPECT_EQ(w.texture(), expected_pattern(77));
    EXPECT_TRUE(w.driver.errors.empty()) << w.driver.errors.front();
}

} // namespace
