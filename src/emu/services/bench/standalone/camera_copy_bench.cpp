// A camera frame delivered into a font and bitmap server bitmap, as the
// camera server's frame callback does it under the kernel lock: the same-size
// copy of a 640 x 480 16M-colour frame, the same at 160 x 120 4K colours,
// and a 1280 x 960 frame scaled into the 640 x 480 bitmap. Beside each a
// memcpy of the bitmap's bytes. The ratio is memcpy's time over the
// delivery's: 1 is as fast (aim: at least 0.8 same-size; the scaled copy
// goes pixel by pixel).
#include "fbs_world.h"
#include "paired_ratio.h"

#include <services/camera/camera.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using namespace tavrin;
using namespace tavrin::fbs_test;

namespace {

struct copy_case {
    const char *name;
    vec2 frame;
    vec2 bitmap;
    epoc::display_mode mode;
    int row_bits;
    s32 bytes_per_pixel;
};

} // namespace

int main() {
    fbs_world w;
    if (w.connect() != 0) {
        std::printf("camera frame copy: the font and bitmap server did not start\n");
        return 1;
    }
    const copy_case cases[] = {
        {"same-size 640x480 16M", {640, 480}, {640, 480}, epoc::display_mode_color16m, 24, 3},
        {"same-size 160x120 4K", {160, 120}, {160, 120}, epoc::display_mode_color4k, 12, 2},
        {"scaled 1280x960 to 640x480 16M", {1280, 960}, {640, 480}, epoc::display_mode_color16m, 24, 3},
    };
    int status = 0;
    for (const copy_case &c : cases) {
        fbsbitmap *bmp = nullptr;
        {
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            bool current = true;
            bool clean = true;
            epoc::query_fbs_feature_support(w.svr, current, clean);
            epoc::fbs_bitmap_data_info info(c.bitmap);
            info.dpm = c.mode;
            bmp = w.svr->create_bitmap(info, true, current, clean);
        }
        const auto mem = bmp ? w.svr->bitmap_memory(*bmp) : std::nullopt;
        if (!mem || !mem->data) {
            std::printf("camera frame copy: no bitmap for %s\n", c.name);
            return 1;
        }
        auto cap = std::make_shared<service::camera_session::capture_state>();
        cap->kern = w.kern.get();
        cap->bitmap_handle = bmp->id;
        cap->frame_size = c.frame;
        cap->bitmap_size = c.bitmap;
        cap->display_mode = c.mode;
        cap->frame_row_bytes = static_cast<u32>(epoc::get_byte_width(c.frame.x, c.row_bits));
        cap->bitmap_row_bytes = mem->fields.byte_width;
        cap->bytes_per_pixel = c.bytes_per_pixel;
        std::vector<u8> frame(static_cast<std::size_t>(cap->frame_row_bytes) * static_cast<std::size_t>(c.frame.y));
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<u8>(i * 13 + 1);
        }
        const std::size_t bitmap_bytes = static_cast<std::size_t>(cap->bitmap_row_bytes) * c.bitmap.y;
        std::vector<u8> peer(bitmap_bytes);
        const auto deliver = [&] {
            const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
            cap->completed = false;
            cap->request = kernel::notify_info(w.base, w.thr);
            service::camera_session::deliver_frame(cap, frame.data(), frame.size(), 0);
        };
        const auto copy = [&] { std::memcpy(peer.data(), frame.data(), bitmap_bytes); };
        deliver();
        if (static_cast<s32>(w.word(0)) != 0) {
            std::printf("camera frame copy: %s completed %d\n", c.name, static_cast<s32>(w.word(0)));
            status = 1;
            continue;
        }
        const double ratio = bench::paired_time_ratio(copy, deliver, 31);
        std::printf("camera frame copy, %s: memcpy / delivery = %.2f\n", c.name, ratio);
    }
    return status;
}
