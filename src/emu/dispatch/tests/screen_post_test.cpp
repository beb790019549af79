// Screen posting against a driver that records what it is asked, and on
// the graphics driver's headless Mesa context for the pixels; refresh
// waits and the screen update's pacing on the kernel's frozen clock.

#include <dispatch/screen_post.h>

#include "support/harness.h"
#include "support/log_capture.h"
#include "support/model_kernel.h"
#include "support/ogl_driver_harness.h"
#include "window_world.h"
#include <graphics/backend/ogl/graphics_ogl.h>

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/immediate.h>
#include <kernel/chunk.h>
#include <services/window/screen.h>

#include <gtest/gtest.h>

#include <climits>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>
#include <vector>

namespace tavrin::dispatch {
namespace {

using kernel::test::kernel_harness;

// Keeps the commands of interest; answers texture creation with new handles.
class recording_driver : public drivers::graphics_driver {
public:
    struct created {
        u64 handle;
        vec2 size;
        u32 format;
        u32 type;
    };
    // bytes is the data size the command names, row padding included, so a test can tell how the
    // rows were laid out from it and the size.
    struct upload {
        u64 texture;
        u64 bytes;
        vec2 size;
    };
    struct draw {
        u64 texture;
        rect destination;
        rect source;
    };
    std::vector<created> textures;
    std::vector<upload> uploads;
    std::vector<draw> draws;
    std::vector<u64> destroyed;
    std::vector<std::array<u64, 2>> swizzles;
    std::vector<std::array<u64, 3>> filters; // texture, minification, option
    // A test lowers this before posting to make a frame exceed what the driver accepts.
    int largest = 2048;

    recording_driver() : graphics_driver(drivers::graphic_api::opengl) {}

    int max_texture_size() const override { return largest; }

    void submit_command_list(drivers::command_list &list) override {
        // The tests read the vectors straight after a post, so the whole list has to pass through
        // dispatch before this returns.
        drivers::run_immediately(*this, list);
    }

    void dispatch(drivers::command &cmd) override {
        // The low half is x and the high half is y. Going through s32 keeps negative coordinates
        // negative.
        const auto unpack = [](u64 w) { return vec2(static_cast<s32>(w & 0xFFFFFFFF), static_cast<s32>(w >> 32)); };
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_texture: {
            const u64 handle = next_handle_++;
            // Word 0 packs several 16-bit fields: the format is taken from bits 16 to 31 and the
            // data type from bits 48 to 63.
            textures.push_back({handle, unpack(cmd.data_[5]), static_cast<u32>((cmd.data_[0] >> 16) & 0xFFFF),
                                static_cast<u32>((cmd.data_[0] >> 48) & 0xFFFF)});
            auto *result = reinterpret_cast<u64 *>(cmd.data_[8]);
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            break;
        }
        case drivers::graphics_driver_update_texture:
            // The size straddles two words here: its width is the high half of word 5 and its
            // height the low half of word 6, so unpack does not fit.
            uploads.push_back({cmd.data_[0], cmd.data_[2],
                               vec2(static_cast<s32>(cmd.data_[5] >> 32), static_cast<s32>(cmd.data_[6] & 0xFFFFFFFF))});
            break;
        case drivers::graphics_driver_draw_bitmap:
            // Each rectangle is built from two words, first its corner and then its size, not its
            // opposite corner.
            draws.push_back({cmd.data_[0], rect(unpack(cmd.data_[2]), unpack(cmd.data_[3])),
                             rect(unpack(cmd.data_[4]), unpack(cmd.data_[5]))});
            break;
        case drivers::graphics_driver_destroy_object:
            destroyed.push_back(cmd.data_[0]);
            break;
        case drivers::graphics_driver_set_swizzle:
            // Each of the two words carries two channels: red low and green high in the first,
            // blue low and alpha high in the second.
            swizzles.push_back({cmd.data_[1], cmd.data_[2]});
            break;
        case drivers::graphics_driver_set_texture_filter:
            filters.push_back({cmd.data_[0], cmd.data_[1] & 0xFFFFFFFF, cmd.data_[1] >> 32});
            break;
        default:
            break;
        }
    }

    void run() override {}
    void abort() override {}
    void update_bitmap(u64, std::size_t, const vec2 &, const vec2 &, const void *, std::size_t) override {}
    void set_viewport(const rect &) override {}
    void update_surface(void *) override {}
    void update_surface_size(const vec2 &) override {}
    void set_upscale_shader(const std::string &) override {}
    std::string get_active_upscale_shader() const override { return {}; }
    bool support_extension(drivers::graphics_driver_extension) override { return false; }
    bool query_extension_value(drivers::graphics_driver_extension_query, void *) override { return false; }
    void bind_swapchain_framebuf() override {}

private:
    u64 next_handle_ = 0x100;
};

// SetUp maps 240 x 320 x 4 = 0x4B000 bytes from here, so the frame ends at 0x14B000 and 0x200000
// is free to serve as an unmapped address.
constexpr address frame_at = 0x100000;
constexpr address info_at = 0x0F0000;

class screen_post_test : public ::testing::Test {
protected:
    // The initialiser of the next member calls into h, so h has to be declared first.
    kernel_harness h;
    kernel::process *pr = h.make_process("poster");
    epoc::screen scr;
    screen_post_transferer transfer;

    void SetUp() override {
        h.mem.map(frame_at, 240 * 320 * 4);
        h.mem.map(info_at, 0x1000);
        scr.number = 0;
        // Any nonzero number does for the recording driver, which never looks it up. It lies below
        // 0x100, where that driver's own handles start, so the two cannot be confused.
        scr.screen_texture = 0x77;
    }

    // The twelve numbers are three rectangles as left, top, right, bottom: the displayed one, the
    // area within it and the source in the frame. Whatever else posting_info holds stays zero.
    void set_posting_info(std::array<s32, 12> rects) {
        posting_info info{};
        std::memcpy(&info, rects.data(), sizeof(rects));
        ASSERT_TRUE(hle::write_guest_value(pr, info_at, info));
    }

    // The rectangles are read from info_at, so set_posting_info must have run first. They stay
    // there, and later posts use them again until they are replaced.
    void post(drivers::graphics_driver *driver, s32 w, s32 hgt, s32 format, bool nearest = true) {
        flexible_post_to(transfer, driver, &scr, nearest, 0, {pr, frame_at}, w, hgt, format, {pr, info_at});
    }
};

TEST_F(screen_post_test, one_texture_per_screen_is_made_and_reused_while_the_frame_fits) {
    recording_driver driver;
    set_posting_info({0, 0, 0, 0, 0, 0, 176, 208, 0, 0, 176, 208});
    post(&driver, 176, 208, posting_format_rgb565);
    ASSERT_EQ(driver.textures.size(), 1u);
    EXPECT_EQ(driver.textures[0].size, vec2(176, 208));
    EXPECT_EQ(driver.textures[0].format, static_cast<u32>(drivers::texture_format::rgb));
    EXPECT_EQ(driver.textures[0].type, static_cast<u32>(drivers::texture_data_type::ushort_565));
    ASSERT_EQ(driver.uploads.size(), 1u);
    // 176 pixels of 2 bytes make rows of 352 bytes, already a multiple of four, so there is no
    // padding.
    EXPECT_EQ(driver.uploads[0].bytes, 208u * 352u);
    EXPECT_EQ(driver.uploads[0].size, vec2(176, 208));

    // Smaller: the same texture takes it. 3 bytes a pixel pad rows to four.
    post(&driver, 160, 120, posting_format_rgb565);
    EXPECT_EQ(driver.textures.size(), 1u);
    ASSERT_EQ(driver.uploads.size(), 2u);
    EXPECT_EQ(driver.uploads[1].texture, driver.textures[0].handle);
    EXPECT_EQ(driver.uploads[1].bytes, 120u * 320u);

    // Larger: a new texture replaces the old one.
    post(&driver, 240, 320, posting_format_rgb565);
    // 240 by 320 exceeds the 176 by 208 texture. Both sides matter: the check on destroyed shows
    // the old one is released, and exactly once.
    ASSERT_EQ(driver.textures.size(), 2u);
    EXPECT_EQ(driver.destroyed, std::vector<u64>{driver.textures[0].handle});
    EXPECT_EQ(driver.uploads.back().texture, driver.textures[1].handle);

    // Another format: a new texture too, rows of 3 x 5 bytes padded to 16.
    post(&driver, 5, 2, posting_format_rgb888);
    // 5 by 2 would fit the 240 by 320 texture easily, so only the change of format can force this
    // one.
    ASSERT_EQ(driver.textures.size(), 3u);
    EXPECT_EQ(driver.uploads.back().bytes, 2u * 16u);
}

TEST_F(screen_post_test, the_destination_is_the_sum_of_two_offsets_at_the_screen_scale) {
    recording_driver driver;
    scr.display_scale_factor = 2.0f;
    // The corner is the sum of the two offsets times the scale, (10 + 5) x 2 = 30 and (20 + 5) x 2
    // = 50. The size is the area's, (105 - 5) x 2 = 200 and (85 - 5) x 2 = 160. The source is not
    // scaled: 101 - 1 = 100 by 82 - 2 = 80.
    set_posting_info({10, 20, 0, 0, 5, 5, 105, 85, 1, 2, 101, 82});
    post(&driver, 176, 208, posting_format_rgb565, false);
    ASSERT_EQ(driver.draws.size(), 1u);
    EXPECT_EQ(driver.draws[0].texture, driver.textures[0].handle);
    EXPECT_EQ(driver.draws[0].destination, rect(vec2(30, 50), vec2(200, 160)));
    EXPECT_EQ(driver.draws[0].source, rect(vec2(1, 2), vec2(100, 80)));
    // Linear filtering both ways when nearest is off.
    int linear_both = 0;
    // Adds one for each filter command on the posted texture whose option is 0. The order of the
    // commands does not matter, and setting a filter again does no harm.
    for (const auto &f : driver.filters) {
        linear_both += f[0] == driver.textures[0].handle && f[2] == 0;
    }
    EXPECT_GE(linear_both, 2);
}

TEST_F(screen_post_test, frames_are_capped_at_the_largest_texture_and_unknown_formats_make_none) {
    recording_driver driver;
    // Each side is capped on its own: 100 by 90 becomes 64 by 64, and the upload shrinks with it
    // to 64 x 64 x 4 = 16384 bytes.
    driver.largest = 64;
    set_posting_info({0, 0, 0, 0, 0, 0, 64, 64, 0, 0, 64, 64});
    post(&driver, 100, 90, posting_format_xrgb8888);
    ASSERT_EQ(driver.textures.size(), 1u);
    EXPECT_EQ(driver.textures[0].size, vec2(64, 64));
    EXPECT_EQ(driver.uploads[0].bytes, 64u * 64u * 4u);
    // Red from blue, green from green, blue from red, alpha one.
    ASSERT_EQ(driver.swizzles.size(), 1u);
    EXPECT_EQ(driver.swizzles[0], (std::array<u64, 2>{u64{1} << 32 | 2, u64{5} << 32 | 0}));

    test::log_capture log;
    // A fresh transferer holds no texture from the post above, so an empty list in the other
    // driver means that none was made, not that one was reused.
    screen_post_transferer fresh;
    recording_driver other;
    flexible_post_to(fresh, &other, &scr, true, 0, {pr, frame_at}, 16, 16, 0x1000003, {pr, info_at});
    EXPECT_TRUE(other.textures.empty());
    EXPECT_TRUE(log.contains("Unhandled format 0x1000003!")) << log.text();
    // A frame over an unmapped page uploads nothing.
    recording_driver third;
    // Only uploads are checked, because a texture may be made before the frame turns out to be
    // unreadable.
    flexible_post_to(fresh, &third, &scr, true, 0, {pr, 0x200000}, 16, 16, posting_format_rgb565, {pr, info_at});
    EXPECT_TRUE(third.uploads.empty());
}

TEST_F(screen_post_test, a_blue_first_frame_reads_back_opaque_with_red_and_blue_exchanged) {
    drivers::test::ogl_driver_harness gl;
    ASSERT_TRUE(gl.ready()) << "the driver did not come up";
    constexpr int w = 8;
    constexpr int hgt = 4;
    scr.screen_texture = drivers::create_bitmap(gl.driver(), vec2(w, hgt), 32, 0);
    ASSERT_NE(scr.screen_texture, 0u);

    std::vector<u8> frame;
    for (int i = 0; i < w * hgt; ++i) {
        // The colour bytes differ from pixel to pixel and stay in range up to i = 31, which gives
        // 217, 131 and 157. The fourth byte is 0, so an alpha of 255 on reading back cannot come
        // from the frame.
        frame.insert(frame.end(), {static_cast<u8>(i * 7), static_cast<u8>(100 + i), static_cast<u8>(250 - i * 3), 0});
    }
    ASSERT_TRUE(hle::write_guest(pr, frame_at, frame.data(), frame.size()));
    set_posting_info({0, 0, 0, 0, 0, 0, w, hgt, 0, 0, w, hgt});
    post(gl.driver(), w, hgt, posting_format_xrgb8888);

    std::vector<u8> back(w * hgt * 4);
    ASSERT_TRUE(drivers::read_bitmap(gl.driver(), scr.screen_texture, vec2(0, 0), vec2(w, hgt), 32, back.data()));
    for (int y = 0; y < hgt; ++y) {
        for (int x = 0; x < w; ++x) {
            // The screen bitmap reads back in the order the screen shows it.
            const u8 *got = &back[(y * w + x) * 4];
            const u8 *bgrx = &frame[(y * w + x) * 4];
            // Pixel 0 is stored as 0, 100, 250, 0 and must read back as 250, 100, 0, 255.
            const std::array<u8, 4> want{bgrx[2], bgrx[1], bgrx[0], 255};
            EXPECT_EQ((std::array<u8, 4>{got[0], got[1], got[2], got[3]}), want) << x << "," << y;
        }
    }
    // The transferer belongs to the fixture and outlives gl, a local of this test, so its textures
    // must be released while the driver still exists.
    transfer.destroy(gl.driver());
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(scr.screen_texture);
    gl.submit_and_wait(cleanup);
}

TEST_F(screen_post_test, an_update_puts_the_caller_to_sleep_until_the_next_tick) {
    kernel::thread *caller = h.make_thread(pr, "caller");
    // The update puts the current thread to sleep, so the caller has to be running first.
    h.run_as(caller);
    h.set_clock(1000000);
    scr.refresh_rate = 60;
    // At 60 Hz a period is 16666 microseconds. Ticks counted from 995000 put the next one at
    // 1011666, which is 11666 after the clock's 1000000; the checks below sit one microsecond
    // before it and right on it.
    ASSERT_EQ(scr.vsync_delay_us(995000), 0u); // the first call starts the ticks
    recording_driver driver;
    update_screen_now(&scr, &driver, h.kern.get(), scr.vsync_delay_us(1000000), {}, 0, 0);
    EXPECT_TRUE(caller->sleeping);
    h.set_clock(1000000 + 11665);
    h.run_due_events();
    EXPECT_TRUE(caller->sleeping);
    h.set_clock(1000000 + 11666);
    h.run_due_events();
    EXPECT_FALSE(caller->sleeping);
}

// Refresh waits on the frozen clock.
class vsync_wait_test : public screen_post_test {
protected:
    static constexpr address status_a = 0x30000;
    static constexpr address status_b = 0x30004;
    kernel::thread *waiter = h.make_thread(pr, "waiter");

    void SetUp() override {
        screen_post_test::SetUp();
        h.mem.map(0x30000, 0x1000);
        // The starting value differs from both 0, which a completed wait writes, and -3, which a
        // cancelled one writes. A word that still holds it was not completed.
        h.mem.set_word(status_a, 0x80000001);
        h.mem.set_word(status_b, 0x80000001);
        h.set_clock(0);
        // The transferer needs the clock and the kernel before a wait can be queued, so this comes
        // before any wait_vsync.
        transfer.construct(&h.timing, h.kern.get());
    }
    // No test of this fixture posts a frame, so there are no textures to release and no driver to
    // pass.
    void TearDown() override { transfer.destroy(nullptr); }
    s32 status(address at) { return static_cast<s32>(h.mem.word(at)); }
    // Setting the clock and running the due events belong together: the waits are checked after
    // both, with no real time passing.
    void tick(u64 at) {
        h.set_clock(at);
        h.run_due_events();
    }
};

TEST_F(vsync_wait_test, waits_complete_on_their_tick_and_a_cancel_takes_only_the_first_match) {
    // A delay of zero completes the wait within the call, without a tick.
    transfer.wait_vsync(0, kernel::notify_info(status_a, waiter));
    EXPECT_EQ(status(status_a), 0);

    h.mem.set_word(status_a, 0x80000001);
    transfer.wait_vsync(16666, kernel::notify_info(status_a, waiter));
    // The two waits share a thread and a due time and differ only in the address of their status
    // word, so the cancel below must tell them apart by that address.
    transfer.wait_vsync(16666, kernel::notify_info(status_b, waiter));
    transfer.cancel_wait_vsync(kernel::notify_info(status_a, waiter));
    EXPECT_EQ(status(status_a), -3);
    EXPECT_EQ(status(status_b), static_cast<s32>(0x80000001));
    // Cancelling what no longer waits does nothing.
    transfer.cancel_wait_vsync(kernel::notify_info(status_a, waiter));
    EXPECT_EQ(status(status_a), -3);

    tick(16665);
    EXPECT_EQ(status(status_b), static_cast<s32>(0x80000001));
    tick(16666);
    EXPECT_EQ(status(status_b), 0);
    // A wait that completed must also leave the list, or a later cancel could still find it.
    EXPECT_TRUE(transfer.vsync_notifies().empty());
}

TEST_F(vsync_wait_test, a_thread_or_process_gone_before_the_tick_is_never_completed) {
    kernel::thread *brief = h.make_thread(pr, "brief");
    transfer.wait_vsync(1000, kernel::notify_info(status_a, brief));
    // The thread goes while its wait is still queued. The tick at 2000 is past the due time of
    // 1000, so an unchanged word shows that the wait was dropped and not merely late.
    h.kern->destroy(brief);
    tick(2000);
    EXPECT_EQ(status(status_a), static_cast<s32>(0x80000001));

    // The kernel's process-exit callbacks take the process's waits away.
    kernel::process *other = h.make_process("other");
    h.mem.set_word(status_b + 4, 0x80000001);
    transfer.wait_vsync(1000, kernel::notify_info(status_b, waiter));
    // This wait belongs to another process and is the control: it must survive the exit of the
    // first process and complete normally.
    transfer.wait_vsync(1000, kernel::notify_info(status_b + 4, h.make_thread(other, "bystander")));
    // Only the exit callbacks run here; the process object itself stays, so its memory can still
    // be read below.
    h.kern->call_process_exit_callbacks(pr);
    // One entry left also means that the wait of the destroyed thread is gone from the list.
    ASSERT_EQ(transfer.vsync_notifies().size(), 1u);
    EXPECT_EQ(transfer.vsync_notifies().begin()->second.requester.process_id, other->unique_id());
    // The clock stood at 2000 when the waits of 1000 were queued, so they fall due at 3000.
    tick(4000);
    EXPECT_EQ(status(status_b), static_cast<s32>(0x80000001));
    EXPECT_EQ(status(status_b + 4), 0);
}

// Fast blit between two buffers of one process.
class fast_blit_test : public ::testing::Test {
protected:
    kernel_harness h;
    kernel::process *pr = h.make_process("blitter");
    static constexpr address record_at = 0x40000;
    static constexpr address src_at = 0x41000;
    static constexpr address dst_at = 0x48000;
    static constexpr u32 buffer_size = 0x3000; // each buffer: three pages, the next page unmapped
    std::vector<u8> src;

    void SetUp() override {
        h.mem.map(record_at, 0x1000);
        h.mem.map(src_at, buffer_size);
        h.mem.map(dst_at, buffer_size);
        src.resize(buffer_size);
        // Bytes count up from 1 and wrap from 255 to 0, so a copy that starts at the wrong byte of
        // a row does not match.
        std::iota(src.begin(), src.end(), u8{1});
        ASSERT_TRUE(hle::write_guest(pr, src_at, src.data(), src.size()));
    }

    std::vector<u8> destination() {
        std::vector<u8> bytes(buffer_size);
        // A fatal assertion needs a function returning void, so this one only expects; a failed
        // read still returns a buffer of the right size.
        EXPECT_TRUE(hle::read_guest(pr, dst_at, bytes.data(), bytes.size()));
        return bytes;
    }

    void clear_destination() {
        const std::vector<u8> zero(buffer_size, 0);
        ASSERT_TRUE(hle::write_guest(pr, dst_at, zero.data(), zero.size()));
    }

    // The record goes through guest memory, because fast_blit takes its address and writes results
    // back into it. A test reads it again from record_at.
    void blit(fast_blit_info info) {
        ASSERT_TRUE(hle::write_guest_value(pr, record_at, info));
        fast_blit(nullptr, 2, {pr, record_at});
    }
};

TEST_F(fast_blit_test, copies_equal_a_reference_copy_and_rectangles_outside_the_buffers_copy_nothing) {
    struct blit_case {
        const char *name;
        s32 dst_x, dst_y, dst_stride, src_stride, src_width, left, top, right, bottom;
        bool copies;
    };
    // At a stride of 128 each buffer holds 0x3000 / 128 = 96 rows, so ten rows from row 90 run out
    // after row 95. With a stride of 0x7FFFFFFF, row 2 starts at 4294967294, which reads as -2 in
    // 32 bits and would seem to lie near the start.
    const blit_case cases[] = {
        {"whole rows as one block", 0, 3, 128, 128, 64, 0, 2, 64, 40, true},
        {"a rectangle row by row", 5, 7, 160, 128, 64, 3, 1, 40, 30, true},
        {"a negative left", 0, 0, 128, 128, 64, -1, 0, 10, 10, false},
        {"rows running past the source", 0, 0, 128, 128, 64, 0, 90, 64, 100, false},
        {"rows running past the destination", 0, 90, 128, 128, 32, 0, 0, 10, 10, false},
        {"a block running past the destination", 0, 90, 128, 128, 64, 0, 0, 64, 10, false},
        {"a stride that overflows 32 bits", 0, 0, 0x7FFFFFFF, 128, 64, 0, 0, 4, 3, false},
        {"an empty height", 0, 0, 128, 128, 64, 0, 5, 64, 5, false},
    };
    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Bytes left by the previous case would otherwise hide a missing copy or look like a
        // forbidden one.
        clear_destination();
        fast_blit_info info{dst_at, src_at, c.dst_x, c.dst_y, c.dst_stride, c.src_stride, c.src_width, 0,
                            c.left, c.top, c.right, c.bottom};
        blit(info);

        const auto back = hle::read_guest_value<fast_blit_info>(pr, record_at);
        // The blit replaces right and bottom with the width and height, also when it then copies
        // nothing: the negative left of -1 with a right of 10 gives 11.
        EXPECT_EQ(back->right, c.right - c.left);
        EXPECT_EQ(back->bottom, c.bottom - c.top);

        std::vector<u8> want(buffer_size, 0);
        if (c.copies) {
            // The pixel size is not in the record but follows from the source: a stride of 128
            // over 64 pixels means 2 bytes each, and the destination uses the same.
            const s32 bpp = c.src_stride / c.src_width;
            for (s32 i = 0; i < c.bottom - c.top; ++i) {
                // In the second case the first row goes from 1 x 128 + 3 x 2 = 134 to 7 x 160 + 5
                // x 2 = 1130 and is 37 x 2 = 74 bytes long. The reference works row by row even
                // where the blit may take whole rows as one block.
                std::memcpy(&want[(c.dst_y + i) * c.dst_stride + c.dst_x * bpp],
                            &src[(c.top + i) * c.src_stride + c.left * bpp], (c.right - c.left) * bpp);
            }
        }
        // Comparing the whole buffer also catches bytes written outside the rectangle.
        EXPECT_EQ(destination(), want);
    }
}

// Edges, strides and positions whose arithmetic passes an int, or 64 bits:
// refused, with the record and the destination as they were.
TEST_F(fast_blit_test, sizes_and_offsets_past_their_arithmetic_are_refused) {
    struct blit_case {
        const char *name;
        s32 dst_x, dst_y, dst_stride, src_stride, src_width, left, top, right, bottom;
    };
    // INT32_MAX - INT32_MIN is 4294967295, twice what an int holds. In the last case both strides
    // are 0, so a pixel has 0 bytes and a row loop would turn 2147483647 times without copying
    // anything.
    const blit_case cases[] = {
        {"a width past an int", 0, 0, 128, 128, 64, INT32_MIN, 0, INT32_MAX, 4},
        {"a height past an int", 0, 0, 128, 128, 64, 0, INT32_MIN, 4, INT32_MAX},
        {"a source offset past 64 bits", 0, 0, 128, 0x7FFFFFFF, 1, 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF},
        {"a destination offset past 64 bits", 0x7FFFFFFE, 0x7FFFFFFE, 0x7FFFFFFF, 0x7FFFFFFF, 1, 0, 0, 1, 1},
        {"two billion rows of nothing", 0, 0, 0, 0, 1, 0, 0, 1, 0x7FFFFFFF},
    };
    for (const blit_case &c : cases) {
        SCOPED_TRACE(c.name);
        clear_destination();
        const fast_blit_info info{dst_at, src_at, c.dst_x, c.dst_y, c.dst_stride, c.src_stride, c.src_width, 0,
                                  c.left, c.top, c.right, c.bottom};
        blit(info);
        const auto back = hle::read_guest_value<fast_blit_info>(pr, record_at);
        ASSERT_TRUE(back);
        // The subtraction is widened first, since in plain int it would itself overflow. Where a
        // span does not fit, there is no width or height to write back, so the record must keep
        // its edges.
        if (s64{c.right} - c.left > INT32_MAX || s64{c.bottom} - c.top > INT32_MAX) {
            EXPECT_EQ(back->right, c.right);
            EXPECT_EQ(back->bottom, c.bottom);
        }
        EXPECT_EQ(destination(), std::vector<u8>(buffer_size, 0));
    }
}

// A destination the guest may only read (code, a read-only mapping, the
// ROM: mapped read-only on the host too) is never written, by the one-block
// path or row by row; a read-only source is still read.
TEST(fast_blit_pages, a_destination_the_guest_may_only_read_is_never_written) {
    kernel::test::model_kernel k{mem::mem_model_type_multiple};
    kernel::process *p = k.make_process("blitter");
    kernel::chunk *rw = k.committed_chunk(p, 0x4000);
    kernel::chunk *ro = k.committed_chunk(p, 0x4000, prot::read);
    ASSERT_TRUE(rw && ro);
    // The record takes the first page of the writable chunk and the blit buffer starts on the
    // second, so the 0x2000 bytes of fill cannot overwrite the record.
    const address record = rw->base(p), writable = rw->base(p) + 0x1000, read_only = ro->base(p);
    const auto *ro_host = static_cast<const u8 *>(ro->host_base());
    // A copy taken through the host address before any blit. Comparing against it after each row
    // finds a write to the read-only pages however it was made.
    const std::vector<u8> held(ro_host, ro_host + 0x4000);
    struct row {
        const char *name;
        bool to_read_only;
        s32 left; // 0: whole rows as one block
    };
    for (const row &r : {row{"one block into read-only pages", true, 0}, row{"rows into read-only pages", true, 2},
             row{"one block from read-only pages", false, 0}, row{"rows from read-only pages", false, 2}}) {
        SCOPED_TRACE(r.name);
        // Refilled for each row, so bytes copied by an earlier row cannot pass for the result of
        // this one.
        std::vector<u8> fill(0x2000, 0xAB);
        ASSERT_TRUE(hle::write_guest(p, writable, fill.data(), fill.size()));
        const address to = r.to_read_only ? read_only : writable;
        const address from = r.to_read_only ? writable : read_only;
        // With left at 0 the rectangle spans all 64 pixels, which is the full stride of 128 bytes,
        // and the rows join into one block. With left at 2 each row starts at byte 4, and the rows
        // have to be copied one at a time.
        const fast_blit_info info{to, from, r.left, 0, 128, 128, 64, 0, r.left, 0, 64, 16};
        ASSERT_TRUE(hle::write_guest_value(p, record, info));
        fast_blit(nullptr, 2, {p, record});
        EXPECT_TRUE(std::equal(held.begin(), held.end(), ro_host));
        std::vector<u8> back(0x2000);
        ASSERT_TRUE(hle::read_guest(p, writable, back.data(), back.size()));
        if (r.to_read_only) {
            EXPECT_EQ(back, fill);
        } else {
            // The read-only source's bytes over the blitted rectangle.
            EXPECT_EQ(back[2 * r.left], held[2 * r.left]);
            // Byte 126 of row 15 starts the last pixel copied. Row 16, checked next, is the first
            // row below the rectangle and must still hold the fill.
            EXPECT_EQ(back[15 * 128 + 126], held[15 * 128 + 126]);
            EXPECT_EQ(back[16 * 128], 0xAB);
        }
    }
}

// Posting rectangles whose sums or scaled sizes pass an int draw nothing.
TEST_F(screen_post_test, rectangles_past_an_int_draw_nothing) {
    struct post_case {
        const char *name;
        std::array<s32, 12> rects;
        float scale;
    };
    // The first case adds 10 to a left offset of INT32_MAX. In the last one the area itself fits,
    // but 0x50000000 x 2 is 2684354560, above the 2147483647 an int can hold.
    const post_case cases[] = {
        {"the displayed and area offsets", {INT32_MAX, 0, INT32_MAX, 10, 10, 0, 20, 10, 0, 0, 10, 10}, 1.0f},
        {"an area wider than an int", {0, 0, 0, 0, INT32_MIN, 0, INT32_MAX, 10, 0, 0, 10, 10}, 1.0f},
        {"a source taller than an int", {0, 0, 0, 0, 0, 0, 10, 10, 0, INT32_MIN, 10, INT32_MAX}, 1.0f},
        {"an area the scale takes past an int", {0, 0, 0, 0, 0, 0, 0x50000000, 10, 0, 0, 10, 10}, 2.0f},
    };
    for (const post_case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new driver for each case keeps its draws apart from those of the others.
        recording_driver driver;
        scr.display_scale_factor = c.scale;
        set_posting_info(c.rects);
        // The frame is an ordinary 16 by 16 in a known format, so only the rectangles can keep it
        // from being drawn.
        post(&driver, 16, 16, posting_format_rgb565);
        EXPECT_TRUE(driver.draws.empty());
    }
}

// The guest's screen update names its rectangles as (x, y, width, height):
// on the headless Mesa context, only that square of the buffer reaches the
// screen's bitmap.
TEST(screen_update_gl, a_rectangle_of_x_y_width_height_presents_that_square) {
    drivers::test::ogl_driver_harness gl;
    TAVRIN_REQUIRE_GL(gl.gl());
    ASSERT_TRUE(gl.ready());
    window_test::window_world w;
    epoc::config::screen conf;
    epoc::config::screen_mode mode;
    mode.mode_number = 1;
    mode.size = vec2(240, 320);
    mode.display_mode = epoc::display_mode_color16mu;
    mode.fb_display_mode = epoc::display_mode_color16mu;
    mode.valid = true;
    conf.modes.push_back(mode);
    epoc::screen scr(0, conf);
    // More than the 240 x 320 x 4 bytes of visible pixels, which leaves room for rows with a wider
    // stride.
    const u32 bytes = 340 * 320 * 4;
    scr.screen_buffer_chunk = w.kern->create<kernel::chunk>(w.kern->get_memory_system(), nullptr, "ScreenBuffer0", 0,
        bytes, bytes, prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::io_mapping,
        kernel::chunk_attrib::none, 0xFF);
    ASSERT_NE(scr.screen_buffer_chunk, nullptr);
    scr.reset_framebuffer_tracking();
    // Rows are placed by the stride the screen reports. Taking 240 x 4 instead would shift every
    // row after the first if the stride is wider.
    const int stride = scr.screen_buffer_byte_width(scr.fb_mode);
    // Green has the same value with red and blue exchanged, so this test depends on position alone
    // and not on channel order.
    constexpr u32 green = 0xFF00FF00u;
    for (int y = 0; y < 320; ++y) {
        for (int x = 0; x < 240; ++x) {
            std::memcpy(scr.screen_buffer_ptr() + static_cast<std::size_t>(y) * stride + x * 4, &green, 4);
        }
    }
    const vec2 size = scr.bitmap_size();
    scr.use_bitmap(gl.driver(), drivers::create_bitmap(gl.driver(), size, 32, 24), size);
    ASSERT_NE(scr.screen_texture, 0u);
    {
        // A clear screen bitmap first, composed as the redraw tick does.
        scr.flags |= epoc::screen::flag_dirty;
        drivers::graphics_command_builder builder;
        scr.redraw(builder, true);
        gl.submit_and_wait(builder);
    }

    kernel::test::kernel_harness h;
    kernel::process *pr = h.make_process("updater");
    h.mem.map(info_at, 0x1000);
    // Read as left, top, right, bottom, these numbers would give a width of 20 - 100 = -80, so a
    // mix-up of the two forms cannot pass.
    const std::array<s32, 4> square{100, 100, 20, 20};
    ASSERT_TRUE(hle::write_guest(pr, info_at, square.data(), sizeof(square)));
    // There is no kernel and the delay is 0, as no thread is to be put to sleep here. The 1 is the
    // number of rectangles at info_at.
    update_screen_now(&scr, gl.driver(), nullptr, 0, {pr, info_at}, 1, 0);

    std::vector<u8> back(static_cast<std::size_t>(size.x) * size.y * 4);
    ASSERT_TRUE(drivers::read_bitmap(gl.driver(), scr.screen_texture, vec2(0, 0), size, 32, back.data()));
    std::size_t wrong = 0;
    std::size_t shown = 0;
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            const u8 *p = &back[(static_cast<std::size_t>(y) * size.x + x) * 4];
            const bool inside = x >= 100 && x < 120 && y >= 100 && y < 120;
            const bool is_green = p[0] == 0 && p[1] == 255 && p[2] == 0;
            shown += is_green;
            // Counts mismatches both ways: green outside the square and anything else inside it.
            // The edges are half-open, so columns and rows 100 to 119 are inside and shown must be
            // 20 x 20 = 400.
            wrong += inside != is_green;
        }
    }
    EXPECT_EQ(shown, 400u);
    EXPECT_EQ(wrong, 0u);
    drivers::graphics_command_builder cleanup;
    cleanup.destroy_bitmap(scr.screen_texture);
    // The screen may have no such bitmap, so it is destroyed only when there is a handle.
    if (scr.dsa_bitmap) {
        cleanup.destroy_bitmap(scr.dsa_bitmap);
    }
    gl.submit_and_wait(cleanup);
}

// Which pixels of the screen the draws of a present took from the buffer,
// each counted as often as it was drawn.
std::vector<int> drawn_pixels(const window_test::drawing_driver &driver, vec2 size) {
    std::vector<int> drawn(static_cast<std::size_t>(size.x) * size.y, 0);
    for (const auto &d : driver.draws) {
        // The source is cut to the screen before indexing, as a draw that reaches past an edge
        // would otherwise write outside the vector. The lower and right edges are not included.
        for (s32 y = std::max(d.source.top.y, 0); y < std::min(d.source.top.y + d.source.size.y, size.y); ++y) {
            for (s32 x = std::max(d.source.top.x, 0); x < std::min(d.source.top.x + d.source.size.x, size.x); ++x) {
                ++drawn[static_cast<std::size_t>(y) * size.x + x];
            }
        }
    }
    return drawn;
}

// A guest naming 200,000 rectangles of (x, y, width, height), one a column
// in turn: only the first 65,536 are read, and their union is drawn once.
TEST(screen_update, an_update_of_200000_rectangles_takes_the_first_65536) {
    window_test::window_world w;
    window_test::drawing_driver driver;
    window_test::buffer_screen b(w, window_test::one_mode({240, 320}, epoc::display_mode_color16ma,
                                                          epoc::display_mode_color16ma));
    b.compose_into(driver);
    kernel_harness h;
    kernel::process *pr = h.make_process("updater");
    constexpr u32 count = 200000;
    std::vector<rect> given;
    given.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        // Columns 0 to 119 over and over: rectangles after the cap would take
        // the right half of the screen.
        const s32 x = i < epoc::screen::max_update_rects ? static_cast<s32>(i % 120) : 120 + static_cast<s32>(i % 120);
        // Tops run from 0 to 6 and each rectangle is 300 rows high, so the union ends at row 305.
        // Since 120 leaves 1 when divided by 7, a column meets every top within seven rounds, and
        // 65536 rectangles give over 546 rounds.
        given.emplace_back(vec2(x, static_cast<s32>(i % 7)), vec2(1, 300));
    }
    h.mem.map(frame_at, count * sizeof(rect));
    ASSERT_TRUE(hle::write_guest(pr, frame_at, given.data(), count * sizeof(rect)));
    update_screen_now(&b.scr, &driver, nullptr, 0, {pr, frame_at}, count, 0);
    const std::vector<int> drawn = drawn_pixels(driver, vec2(240, 320));
    for (s32 y = 0; y < 320; ++y) {
        for (s32 x = 0; x < 240; ++x) {
            // Exactly 1 rules out two errors at once: a count of 0 means part of the union was
            // missed, and a higher one that overlapping rectangles were drawn separately.
            ASSERT_EQ(drawn[static_cast<std::size_t>(y) * 240 + x], (x < 120 && y < 306) ? 1 : 0) << x << ", " << y;
        }
    }
}

// A raw screen event refreshes every screen with the whole screen's
// rectangle: on a direct-mapped buffer the rows the guest left alone since
// the last present are drawn again too, not only the changed ones.
TEST(screen_update, a_raw_refresh_shows_a_direct_mapped_buffer_whole) {
    window_test::window_world w;
    window_test::drawing_driver driver;
    window_test::buffer_screen b(w, window_test::one_mode({240, 320}, epoc::display_mode_color16ma,
                                                          epoc::display_mode_color16ma));
    b.compose_into(driver);
    b.scr.mark_direct_framebuffer_mapped();
    // Only row 5 changes, so a refresh that draws just the changed rows would leave the other 319
    // at zero.
    std::memset(b.row(5), 0x40, 240 * 4);
    b.scr.update_direct_framebuffer(epoc::framebuffer_update_source_refresh);
    // Checks the setup: unless row 5 is marked as changed, row tracking is not at work and a whole
    // draw would prove nothing.
    ASSERT_TRUE(b.scr.observer.dirty_rows.at(5));
    refresh_whole_screens(&b.scr, &driver, nullptr);
    const std::vector<int> drawn = drawn_pixels(driver, vec2(240, 320));
    // Each pixel must be drawn once, so drawing the changed row a second time on top of the whole
    // screen fails as well.
    EXPECT_TRUE(std::all_of(drawn.begin(), drawn.end(), [](int n) { return n == 1; }))
        << std::count(drawn.begin(), drawn.end(), 0) << " pixels not drawn";
}

} // namespace
} // namespace tavrin::dispatch
