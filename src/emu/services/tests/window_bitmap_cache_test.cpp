// The window server's bitmap cache over real server bitmaps, its uploads run
// through the recording driver.

#include "fbs_world.h"
#include "window_world.h"
#include "svg_reference.h"

#include "../../loader/tests/support/icon_scenes.h"

#include <services/fbs/svg_render.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/winuser.h>

#include <common/buffer.h>
#include <common/rle.h>
#include <drivers/graphics/cmd_builder.h>
#include <loader/nvg.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tavrin;

namespace {

// A bitmap server, a driver that records what it is told, and the cache between them. The cache is
// declared last and so goes first, while the driver and the kernel it was given still exist.
struct cache_world {
    fbs_test::fbs_world fbs;
    window_test::recording_driver driver;
    epoc::bitmap_cache cache{fbs.kern.get()};

    cache_world() { EXPECT_EQ(fbs.connect(), 0); }

    // Each call checks the record again, so a test that changed the record gets its current
    // layout. A refused record fails the test and gives an empty value.
    epoc::bitmap_memory memory(fbsbitmap *b) {
        auto m = fbs.svr->bitmap_memory(*b);
        EXPECT_TRUE(m);
        return m ? *m : epoc::bitmap_memory{};
    }
    // Asks for the bitmap and runs the uploads at once.
    u64 get(fbsbitmap *b) {
        // add_or_get makes the driver bitmap at once but leaves the pixels as a command in the
        // builder. They arrive when the list is submitted, so a test that looks at pixels must go
        // through here or submit a list itself.
        drivers::graphics_command_builder builder;
        const u64 h = cache.add_or_get(&driver, b, &builder);
        drivers::command_list list = builder.take_command_list();
        driver.submit_command_list(list);
        return h;
    }
    // Replaced textures wait in the cache, since commands already recorded may still name them.
    // The flush turns them into destroy commands, which take effect with the submit.
    void flush() {
        drivers::graphics_command_builder builder;
        cache.flush_retired(builder);
        drivers::command_list list = builder.take_command_list();
        driver.submit_command_list(list);
    }
};

// Pixel i gets pattern(i), written without regard to lines. That holds because 32-bit lines have
// no padding: 5 x 3 pixels are exactly 60 bytes. Returns null if the bitmap could not be made.
fbsbitmap *filled_32bpp(cache_world &w, u32 width, u32 height) {
    fbsbitmap *b = fbs_test::make_test_bitmap(*w.fbs.svr, width, height, 32, width * height * 4);
    if (b) {
        const epoc::bitmap_memory m = w.memory(b);
        for (u32 i = 0; i < width * height; ++i) {
            const u32 v = window_test::pattern(i);
            std::memcpy(m.data + i * 4, &v, 4);
        }
    }
    return b;
}

TEST(window_bitmap_cache, an_unchanged_bitmap_uploads_once_and_a_changed_pixel_reuploads_in_place) {
    cache_world w;
    fbsbitmap *b = filled_32bpp(w, 5, 3);
    ASSERT_NE(b, nullptr);
    const u64 h = w.get(b);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(w.get(b), h);
    ASSERT_EQ(w.driver.bitmaps.size(), 1u);
    // A reference to the driver's own entry, so the checks after the change see whether that same
    // bitmap was uploaded again.
    auto &db = w.driver.bitmaps.at(h);
    EXPECT_EQ(db.uploads, 1);
    EXPECT_EQ(db.bpp, 32u);
    EXPECT_EQ(db.pixels[7], window_test::pattern(7));

    // One guest pixel changes: same driver bitmap, uploaded again.
    const epoc::bitmap_memory m = w.memory(b);
    const u32 changed = 0x12345678;
    // Byte 28 is pixel 7, at (2, 1) in a bitmap 5 wide. The guest writes straight into memory and
    // tells nobody, so the cache has to notice the change by itself.
    std::memcpy(m.data + 7 * 4, &changed, 4);
    EXPECT_EQ(w.get(b), h);
    EXPECT_EQ(w.driver.bitmaps.size(), 1u);
    EXPECT_EQ(db.uploads, 2);
    EXPECT_EQ(db.pixels[7], changed);
    EXPECT_EQ(w.cache.retired_count(), 0u);
    EXPECT_TRUE(w.driver.errors.empty()) << w.driver.errors.front();
}

TEST(window_bitmap_cache, a_resize_in_place_makes_a_new_driver_bitmap_and_retires_the_old) {
    cache_world w;
    fbsbitmap *b = filled_32bpp(w, 4, 4);
    ASSERT_NE(b, nullptr);
    const u64 old_handle = w.get(b);
    ASSERT_NE(old_handle, 0u);
    // The record changes shape over the same 64 bytes.
    epoc::bitwise_bitmap *record = w.memory(b).object;
    record->header.width = 2;
    record->header.height = 8;
    // The line length has to follow the width: 2 pixels of 4 bytes. Pixel 15 is then (1, 7), at 7
    // * 8 + 4 = 60, still the last word of the data, so the pattern can be checked by the same
    // index.
    record->byte_width = 8;
    const u64 new_handle = w.get(b);
    ASSERT_NE(new_handle, 0u);
    EXPECT_NE(new_handle, old_handle);
    EXPECT_EQ(w.driver.bitmaps.at(new_handle).size, vec2(2, 8));
    EXPECT_EQ(w.driver.bitmaps.at(new_handle).pixels[15], window_test::pattern(15));
    // Retired, not destroyed, until the flush.
    EXPECT_TRUE(w.driver.bitmaps.contains(old_handle));
    EXPECT_EQ(w.cache.retired_count(), 1u);
    w.flush();
    EXPECT_FALSE(w.driver.bitmaps.contains(old_handle));
    EXPECT_EQ(w.cache.retired_count(), 0u);
    EXPECT_TRUE(w.driver.errors.empty());
}

u64 test_time = 0;
// Every reading is later than the one before, so no two uses tie and the oldest slot is always a
// definite one. The count runs on between tests, which is harmless as only the order matters.
u64 next_test_time() { return ++test_time; }

TEST(window_bitmap_cache, the_1025th_bitmap_takes_the_least_recently_used_slot) {
    cache_world w;
    w.cache.set_clock(&next_test_time);
    // Checked memory of host records: the cache keys slots by the record.
    std::vector<window_test::host_pixel_bitmap> bitmaps(epoc::bitmap_cache::max_slots + 1);
    // The vector has its full size from the start. Growing it would move the records, and the
    // cache would take them for other bitmaps.
    auto mem = [&](std::size_t i) {
        bitmaps[i].pixel = static_cast<u32>(i);
        return bitmaps[i].memory();
    };
    auto get = [&](std::size_t i) { return w.cache.add_or_get(&w.driver, mem(i), nullptr); };
    std::vector<u64> handles;
    for (std::size_t i = 0; i < epoc::bitmap_cache::max_slots; ++i) {
        handles.push_back(get(i));
        ASSERT_NE(handles.back(), 0u);
    }
    // Bitmap 0 is used again, so bitmap 1 is now the oldest.
    EXPECT_EQ(get(0), handles[0]);
    // Slots were filled in order, so slot 1 belongs to bitmap 1.
    EXPECT_EQ(w.cache.get_suitable_bitmap_index(), 1u);
    const u64 newest = get(epoc::bitmap_cache::max_slots);
    EXPECT_NE(newest, 0u);
    // The texture that lost its slot is retired but not yet destroyed, so the driver holds one
    // more than there are slots.
    EXPECT_EQ(w.driver.bitmaps.size(), epoc::bitmap_cache::max_slots + 1);
    EXPECT_EQ(w.cache.retired_count(), 1u);
    // The others keep their textures; bitmap 1 must be made again.
    EXPECT_EQ(get(0), handles[0]);
    EXPECT_EQ(get(2), handles[2]);
    EXPECT_EQ(get(epoc::bitmap_cache::max_slots), newest);
    // Bitmap 1 comes back as a stranger. Since 0, 2 and the newest were just used, it takes the
    // slot of bitmap 3, and with no flush so far the driver now holds two more than the slots.
    const u64 again = get(1);
    EXPECT_NE(again, handles[1]);
    EXPECT_EQ(w.driver.bitmaps.size(), epoc::bitmap_cache::max_slots + 2);
}

// The update_bitmap command a builder got, with its buffer.
const drivers::command *find_upload(const drivers::command_list &list) {
    // Gives the first upload, or null if there is none. The pointer goes into the list, so the
    // list must live as long as the result is used.
    for (u64 i = 0; i < list.size_; ++i) {
        if (list.commands_[i].opcode_ == drivers::graphics_driver_update_bitmap) {
            return &list.commands_[i];
        }
    }
    return nullptr;
}

TEST(window_bitmap_cache, nibble_bitmaps_upload_exactly_their_width) {
    struct nibble_case {
        epoc::display_mode mode;
        u32 width;
    };
    // Widths 1 and 7 end in the middle of a byte, whose high half is padding; width 2 fills its
    // byte.
    const nibble_case cases[] = {
        {epoc::display_mode_gray16, 1},
        {epoc::display_mode_gray16, 2},
        {epoc::display_mode_gray16, 7},
        {epoc::display_mode_color16, 1},
        {epoc::display_mode_color16, 2},
        {epoc::display_mode_color16, 7},
    };
    for (const nibble_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " width " << c.width);
        cache_world w;
        const u32 height = 3;
        const u32 stride = static_cast<u32>(epoc::get_byte_width(static_cast<int>(c.width), 4));
        fbsbitmap *b = fbs_test::make_test_bitmap(*w.fbs.svr, c.width, height, 4, stride * height);
        ASSERT_NE(b, nullptr);
        epoc::bitmap_memory m = w.memory(b);
        // Both modes have 4 bits a pixel, so the depth cannot tell grey from palette colour; the
        // record's settings have to.
        m.object->settings_.set_initial_display_mode(c.mode);
        m.object->settings_.set_current_display_mode(c.mode);
        // Every nibble differs, padding nibbles included.
        for (u32 i = 0; i < stride * height; ++i) {
            m.data[i] = static_cast<u8>((i * 37 + 11) & 0xFF);
        }
        drivers::graphics_command_builder builder;
        const u64 h = w.cache.add_or_get(&w.driver, b, &builder);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(w.driver.bitmaps.at(h).bpp, 24u);
        const drivers::command_list list = builder.take_command_list();
        const drivers::command *up = find_upload(list);
        ASSERT_NE(up, nullptr);
        // Uploaded lines have 3 bytes a pixel, rounded up to 4: widths 1, 2 and 7 give 4, 8 and 24
        // bytes.
        const u64 row = (c.width * 3 + 3) & ~3u;
        ASSERT_EQ(up->data_[2], row * height);
        // Width in the low half, height in the high half: 7 x 3 is 0x0000000300000007.
        EXPECT_EQ(up->data_[4], static_cast<u64>(c.width) | (static_cast<u64>(height) << 32));
        EXPECT_EQ(up->data_[5], 0u);
        // The list has not been submitted, so its buffer can still be read.
        const auto *out = reinterpret_cast<const u8 *>(up->data_[1]);
        for (u32 y = 0; y < height; ++y) {
            for (u32 x = 0; x < c.width; ++x) {
                // Two pixels share a byte, the even one in the low half. The first byte is 11, or
                // 0x0B, so pixel 0 is 11 and pixel 1 is 0.
                const u8 byte = m.data[y * stride + x / 2];
                const u8 nibble = (x & 1) ? byte >> 4 : byte & 0xF;
                u8 expect[3];
                if (c.mode == epoc::display_mode_gray16) {
                    // Times 17 spreads 0 to 15 evenly over 0 to 255: 11 becomes 187 and 15 becomes
                    // 255.
                    expect[0] = expect[1] = expect[2] = static_cast<u8>(nibble * 17);
                } else {
                    // The palette holds red in its lowest byte and the upload wants blue first, so
                    // the bytes are taken in reverse.
                    const u32 e = w.fbs.svr->palette[nibble];
                    expect[0] = static_cast<u8>(e >> 16);
                    expect[1] = static_cast<u8>(e >> 8);
                    expect[2] = static_cast<u8>(e);
                }
                for (int k = 0; k < 3; ++k) {
                    ASSERT_EQ(out[y * row + x * 3 + k], expect[k]) << "x " << x << " y " << y;
                }
            }
            // Nothing past the width: no extra pixel from the last byte's high nibble.
            for (u64 k = c.width * 3; k < row; ++k) {
                EXPECT_EQ(out[y * row + k], 0) << "row " << y << " byte " << k;
            }
        }
    }
}

TEST(window_bitmap_cache, compressed_bitmaps_upload_decoded_rows) {
    // 16 x 2 pixels of 16 bits, compressed in RAM with the 16-bit coder.
    cache_world w;
    const u32 stride = static_cast<u32>(epoc::get_byte_width(16, 16));
    std::vector<u8> pixels(stride * 2);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        // Six equal bytes are three equal 16-bit pixels, which gives the coder real runs to pack.
        pixels[i] = static_cast<u8>(i / 6);
    }
    // Twice the raw size, which leaves room should the coded form come out longer than the pixels.
    std::vector<u8> packed(pixels.size() * 2);
    common::ro_buf_stream in(pixels.data(), pixels.size());
    common::wo_buf_stream out(packed.data(), packed.size());
    u64 size = 0;
    ASSERT_TRUE(common::compress_rle<16>(&in, &out, size));
    // The same packed bytes are marked in two ways: 3 is decoded into the raw rows, while 7 has no
    // decoder here and must upload zeros of the same size and log it.
    for (const u32 compression : {3u, 7u}) {
        SCOPED_TRACE(compression);
        fbsbitmap *b = fbs_test::make_test_bitmap(*w.fbs.svr, 16, 2, 16, static_cast<u32>(pixels.size()));
        ASSERT_NE(b, nullptr);
        epoc::bitmap_memory m = w.memory(b);
        std::memcpy(m.data, packed.data(), size);
        // The recorded size counts the 40-byte header as well as the packed data, so it has to be
        // set to the packed length and not left at the raw one.
        m.object->header.bitmap_size = static_cast<u32>(40 + size);
        m.object->header.compression = compression;
        m.object->compressed_in_ram = 1;
        w.fbs.log.clear();
        drivers::graphics_command_builder builder;
        ASSERT_NE(w.cache.add_or_get(&w.driver, b, &builder), 0u);
        const drivers::command_list list = builder.take_command_list();
        const drivers::command *up = find_upload(list);
        ASSERT_NE(up, nullptr);
        ASSERT_EQ(up->data_[2], pixels.size());
        EXPECT_EQ(up->data_[5], 16u);
        const auto *data = reinterpret_cast<const u8 *>(up->data_[1]);
        const std::vector<u8> got(data, data + pixels.size());
        if (compression == 3) {
            EXPECT_EQ(got, pixels);
        } else {
            EXPECT_EQ(got, std::vector<u8>(pixels.size(), 0));
            EXPECT_TRUE(w.fbs.log.contains("Unsupported bitmap format to decode 7"));
        }
    }
}

TEST(window_bitmap_cache, swizzles_and_solid_icons_follow_the_display_mode) {
    cache_world w;
    // A colour16mu bitmap ignores its alpha byte.
    fbsbitmap *b = filled_32bpp(w, 2, 2);
    ASSERT_NE(b, nullptr);
    w.memory(b).object->settings_.set_current_display_mode(epoc::display_mode_color16mu);
    const u64 h = w.get(b);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(w.driver.bitmaps.at(h).swizzle[3], drivers::channel_swizzle::one);

    // A solid-colour vector icon fills with its colour; vector data stays zero.
    fbsbitmap *icon = fbs_test::make_test_bitmap(*w.fbs.svr, 2, 2, 32, 32);
    ASSERT_NE(icon, nullptr);
    epoc::bitmap_memory im = w.memory(icon);
    im.object->uid = epoc::vector_icon_bitmap_uid;
    im.object->settings_.set_current_display_mode(epoc::display_mode_color16ma);
    const u32 colour = 0x00AABBCC;
    std::memcpy(im.data + 16, &colour, 4);
    const u64 ih = w.get(icon);
    ASSERT_NE(ih, 0u);
    // The colour moves up by 8 bits and the low byte becomes 0xFF, so 0x00AABBCC fills the icon
    // with 0xAABBCCFF.
    EXPECT_EQ(w.driver.bitmaps.at(ih).pixels[3], (colour << 8) | 0xFF);
    EXPECT_EQ(w.driver.bitmaps.at(ih).swizzle[3], drivers::channel_swizzle::alpha);
    // This bit marks the data as vector commands instead of one colour. The bytes here are no
    // valid NVG, so the conversion fails and the same driver bitmap is uploaded again as zeros.
    im.data[11] |= 0x20;
    w.fbs.log.clear();
    EXPECT_EQ(w.get(icon), ih);
    EXPECT_EQ(w.driver.bitmaps.at(ih).pixels[3], 0u);
    EXPECT_TRUE(w.fbs.log.contains("Failed to convert NVG bitmap to SVG for rendering!"));
    EXPECT_TRUE(w.driver.errors.empty());
}

// A 32 x 32 icon holding the NVG of a scene uploads the render as
// premultiplied words, which straighten to rsvg-convert's PNG of the text.
TEST(window_bitmap_cache, a_vector_icon_uploads_the_render_of_its_nvg) {
    // The reference picture comes from an outside program, so without it the test is skipped and
    // not failed.
    if (!svg_test::have_rsvg_convert()) {
        GTEST_SKIP() << "rsvg-convert (librsvg2-bin) is not installed";
    }
    const test::nvg::bytes nvg = test::icons::nvg_scenes()[0].commands;
    common::ro_buf_stream in(nvg.data(), nvg.size());
    common::wo_growable_buf_stream text;
    std::vector<loader::nvg_convert_error_description> errors;
    // The size matches the icon below, so both renders cover the same 32 x 32 pixels and compare
    // byte by byte.
    loader::nvg_options options{32, 32, 0};
    ASSERT_TRUE(loader::convert_nvg_to_svg(in, text, errors, &options));
    const auto want = svg_test::rsvg_convert(text.content());
    ASSERT_TRUE(want);
    ASSERT_EQ(want->width, 32u);

    cache_world w;
    const u32 header = 20;
    // The 20-byte header and the scene's commands share these 4096 bytes.
    fbsbitmap *icon = fbs_test::make_test_bitmap(*w.fbs.svr, 32, 32, 32, 32 * 32 * 4);
    ASSERT_NE(icon, nullptr);
    epoc::bitmap_memory im = w.memory(icon);
    im.object->uid = epoc::vector_icon_bitmap_uid;
    im.object->settings_.set_current_display_mode(epoc::display_mode_color16ma);
    std::memset(im.data, 0, header);
    // Byte 3 gives the header's length, which is where the commands start.
    im.data[3] = header;
    im.data[11] = 0x20;
    std::memcpy(im.data + header, nvg.data(), nvg.size());
    const u64 h = w.get(icon);
    ASSERT_NE(h, 0u);
    const auto &up = w.driver.bitmaps.at(h);
    EXPECT_EQ(up.bpp, 32u);
    ASSERT_EQ(up.pixels.size(), 32u * 32);
    std::vector<u8> got(up.pixels.size() * 4);
    epoc::premultiplied_argb_to_rgba(up.pixels.data(), up.pixels.size(), got.data());
    // Going through premultiplied values and back rounds, so a channel may be off by one.
    EXPECT_LE(svg_test::max_difference(got, want->bytes), 1);
    EXPECT_EQ(up.swizzle[3], drivers::channel_swizzle::alpha);
    EXPECT_TRUE(w.driver.errors.empty());
}

TEST(window_bitmap_cache, a_bitmap_whose_data_leaves_the_chunks_is_dropped) {
    cache_world w;
    fbsbitmap *b = filled_32bpp(w, 4, 4);
    ASSERT_NE(b, nullptr);
    w.memory(b).object->data_offset = 0x7FFFFF00;
    w.fbs.log.clear();
    drivers::graphics_command_builder builder;
    // A handle of 0 tells the caller there is nothing to draw. The record is refused before
    // anything is made, so the builder and the driver both stay empty.
    EXPECT_EQ(w.cache.add_or_get(&w.driver, b, &builder), 0u);
    EXPECT_EQ(builder.size(), 0u);
    EXPECT_TRUE(w.driver.bitmaps.empty());
    EXPECT_TRUE(w.fbs.log.contains("points its pixel data outside the bitmap chunks, dropping it"));
}

TEST(window_bitmap_cache, a_retained_texture_outlives_its_slot_and_retires_when_let_go) {
    cache_world w;
    fbsbitmap *b = filled_32bpp(w, 2, 2);
    ASSERT_NE(b, nullptr);
    std::shared_ptr<u64> held;
    epoc::gdi_store_command update;
    // With no builder, the upload is handed back as a store command that carries its own pixels, 2
    // x 2 x 4 = 16 bytes. held becomes a share in the texture, which the cache must respect from
    // here on.
    const u64 h = w.cache.add_or_get(&w.driver, b, nullptr, &update, &held);
    ASSERT_NE(h, 0u);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, h);
    EXPECT_EQ(update.type, epoc::gdi_store_command_update_texture);
    EXPECT_EQ(update.payload.update_texture.handle, h);
    ASSERT_NE(update.pixels(), nullptr);
    EXPECT_EQ(update.payload.update_texture.buffer_size, 16u);
    // A change while the texture is held elsewhere makes a new one.
    const u32 v = 1;
    std::memcpy(w.memory(b).data, &v, 4);
    drivers::graphics_command_builder builder;
    const u64 h2 = w.cache.add_or_get(&w.driver, b, &builder);
    EXPECT_NE(h2, h);
    // The old texture has lost its slot but is still held, so it may not be retired yet. Letting
    // go of the last share is what retires it.
    EXPECT_EQ(w.cache.retired_count(), 0u);
    held.reset();
    EXPECT_EQ(w.cache.retired_count(), 1u);
    // Destroys what is retired and what still sits in a slot, so neither h nor h2 is left in the
    // driver.
    w.cache.clean(&w.driver);
    EXPECT_TRUE(w.driver.bitmaps.empty());
}

} // namespace
