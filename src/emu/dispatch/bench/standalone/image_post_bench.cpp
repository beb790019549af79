// Decoding a 1024 x 768 JPEG and PNG from guest memory into guest memory,
// as ratios to libjpeg-turbo and libpng decoding the same files into host
// memory; posting 240 x 320 frames as a ratio to memcpy of their bytes.
#include <dispatch/image_decode.h>
#include <dispatch/screen_post.h>

#include "support/harness.h"

#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/immediate.h>
#include <services/window/screen.h>

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace tavrin;

namespace {

constexpr int width = 1024;
constexpr int height = 768;
// The input mapping runs from 0x100000 to 0x500000 and the output starts at 0x800000, so decoded
// pixels cannot land on the file being decoded.
constexpr address data_at = 0x100000;
constexpr address out_at = 0x800000;

// The best of a few rounds, in nanoseconds per call.
double best_ns(int calls, const std::function<void()> &fn) {
    // Above any real timing, so the first round replaces it.
    double best = 1e300;
    for (int round = 0; round < 5; ++round) {
        // The clock is read around a whole batch, which spreads its cost over the calls: 200 calls
        // in 5 rounds run fn 1,000 times for 10 clock reads.
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i) {
            fn();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        best = std::min(best, std::chrono::duration<double, std::nano>(took).count() / calls);
    }
    return best;
}

std::vector<u8> test_picture() {
    std::vector<u8> rgb(std::size_t{width} * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            u8 *p = &rgb[(std::size_t{y} * width + x) * 3];
            // The casts keep the low eight bits: x = 300, y = 5 gives 41, 137 and 23. Nothing is
            // random, so repeated runs encode the same picture.
            p[0] = static_cast<u8>(x ^ y);
            p[1] = static_cast<u8>(x * 3 + y);
            p[2] = static_cast<u8>((x * y) >> 6);
        }
    }
    return rgb;
}

std::vector<u8> encode_jpeg(const std::vector<u8> &rgb) {
    tjhandle tj = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // A null buffer with size 0 lets libjpeg-turbo allocate the output, and pitch 0 means rows
    // without padding. The buffer belongs to the library, so the bytes are copied out before
    // tjFree.
    tjCompress2(tj, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    std::vector<u8> bytes(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return bytes;
}

std::vector<u8> encode_png(const std::vector<u8> &rgb) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With no destination libpng only reports the size the file needs; the second call then writes
    // into a buffer of that size.
    png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr);
    std::vector<u8> bytes(size);
    png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr);
    bytes.resize(size);
    return bytes;
}

// Frees what it is given and draws nothing: the post's own cost remains.
class null_driver : public drivers::graphics_driver {
    // Starts at 1 so that no texture created here gets handle 0.
    u64 next_ = 1;

public:
    null_driver() : graphics_driver(drivers::graphic_api::opengl) {}
    void submit_command_list(drivers::command_list &list) override {
        drivers::run_immediately(*this, list);
    }
    void dispatch(drivers::command &cmd) override {
        // Only texture creation with a result pointer in data_[8] is answered, since its caller
        // wants a handle back; other commands fall through without effect.
        if (cmd.opcode_ == drivers::graphics_driver_create_texture && cmd.data_[8]) {
            auto *result = reinterpret_cast<u64 *>(cmd.data_[8]);
            const u64 handle = next_++;
            // The pointer and handle are captured by value, so the callback that stores the handle
            // does not depend on locals of this call.
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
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
};

} // namespace

int main() {
    kernel::test::kernel_harness h;
    kernel::process *pr = h.make_process("bench");
    h.mem.map(data_at, 0x400000);
    // 1024 * 768 * 4 = 3,145,728 bytes, exactly one decoded picture at four bytes a pixel and the
    // size passed to the decoder below.
    h.mem.map(out_at, width * height * 4);

    const std::vector<u8> picture = test_picture();
    const std::vector<u8> jpeg = encode_jpeg(picture);
    const std::vector<u8> png = encode_png(picture);
    std::vector<u8> host_out(std::size_t{width} * height * 4);

    const auto ours = [&](const std::vector<u8> &file) {
        // Copying the file into the guest stays outside the timing. Both files go to the same
        // address, so each must be measured before the next is written.
        hle::write_guest(pr, data_at, file.data(), file.size());
        return best_ns(5, [&] {
            dispatch::eimage_decode(nullptr, 0xB1, {pr, data_at}, static_cast<u32>(file.size()), {pr, out_at},
                                    width * height * 4, width * 4, 1);
        });
    };

    tjhandle tj = tjInitDecompress();
    const double jpeg_ours = ours(jpeg);
    const double jpeg_turbo = best_ns(5, [&] {
        tjDecompress2(tj, jpeg.data(), jpeg.size(), host_out.data(), width, 0, height, TJPF_RGBA, 0);
    });
    tjDestroy(tj);

    const double png_ours = ours(png);
    const double png_lib = best_ns(5, [&] {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        png_image_begin_read_from_memory(&image, png.data(), png.size());
        // Set after begin_read, which fills in the format from the file's header; the change asks
        // finish_read to convert to four bytes a pixel, as the guest decode outputs.
        image.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&image, nullptr, host_out.data(), 0, nullptr);
    });

    // Posting 240 x 320 frames of 32-bit pixels.
    null_driver driver;
    epoc::screen scr;
    // null_driver looks no handle up, so this one needs no real texture behind it.
    scr.screen_texture = 1;
    dispatch::screen_post_transferer transfer;
    const dispatch::posting_info info{{0, 0, 0, 0}, {0, 0, 240, 320}, {0, 0, 240, 320}, {}};
    hle::write_guest_value(pr, data_at, info);
    // Leaves 0x1000 bytes for the posting_info at the start of the region. The frame's 307,200
    // bytes (0x4B000) then end at 0x14C000, well inside the mapping.
    constexpr address frame_at = data_at + 0x1000;
    constexpr std::size_t frame_bytes = 240 * 320 * 4;
    const double post = best_ns(200, [&] {
        dispatch::flexible_post_to(transfer, &driver, &scr, true, 0, {pr, frame_at}, 240, 320,
                                   dispatch::posting_format_xrgb8888, {pr, data_at});
    });
    std::vector<u8> from(frame_bytes, 1);
    std::vector<u8> to(frame_bytes);
    const double copy = best_ns(200, [&] {
        std::memcpy(to.data(), from.data(), frame_bytes);
        // The empty asm makes the compiler assume the copied bytes are read, so it cannot drop the
        // memcpy.
        asm volatile("" ::"r"(to.data()) : "memory");
    });

    // Ratios are our time over the peer's, so 2.00 means twice as slow.
    std::printf("eimage_decode 1024x768 JPEG: %.0f ns, %.2f x libjpeg-turbo (%.0f ns)\n", jpeg_ours,
                jpeg_ours / jpeg_turbo, jpeg_turbo);
    std::printf("eimage_decode 1024x768 PNG: %.0f ns, %.2f x libpng (%.0f ns)\n", png_ours, png_ours / png_lib,
                png_lib);
    std::printf("flexible_post 240x320 frame: %.0f ns, %.2f x memcpy of its bytes (%.0f ns)\n", post, post / copy,
                copy);
    return 0;
}
