// Drawing records. The canvases live in canvas.cpp and the kinds' files.

#include <services/window/classes/winuser.h>

#include <algorithm>
#include <cstring>

namespace tavrin::epoc {

namespace {

// Small buffers are cut from shared blocks: an outline's points are one of
// thousands of buffers recorded a frame, and a block goes with its last
// record. Per thread, so no lock.
constexpr std::size_t block_bytes = 4096;
constexpr std::size_t largest_slice = 256;
constexpr std::size_t slice_alignment = 8;

struct slice_block {
    std::shared_ptr<u8[]> bytes;
    std::size_t used = block_bytes;
};

thread_local slice_block current_block;

// len zeroed bytes: a slice of the thread's block for a small buffer, a
// buffer of its own for a larger one.
std::shared_ptr<u8[]> zeroed_bytes(std::size_t len) {
    if (len > largest_slice) {
        return std::make_shared<u8[]>(len);
    }
    const std::size_t rounded = (len + slice_alignment - 1) & ~(slice_alignment - 1);
    slice_block &b = current_block;
    if (block_bytes - b.used < rounded) [[unlikely]] {
        b.bytes = std::make_shared<u8[]>(block_bytes);
        b.used = 0;
    }
    u8 *at = b.bytes.get() + b.used;
    b.used += rounded;
    return std::shared_ptr<u8[]>(b.bytes, at);
}

} // namespace

gdi_store_owned &gdi_store_command::own() {
    if (!owned) {
        owned = std::make_shared<gdi_store_owned>();
    } else if (owned.use_count() > 1) {
        owned = std::make_shared<gdi_store_owned>(*owned);
    }
    return *owned;
}

u8 *gdi_store_command::allocate_dynamic_data(std::size_t len) {
    if (owned && owned->dynamic_data && len == owned->dynamic_size) {
        return owned->dynamic_data.get();
    }
    if (len == 0) {
        if (owned && owned->dynamic_data) {
            gdi_store_owned &o = own();
            o.dynamic_data.reset();
            o.dynamic_size = 0;
        }
        return nullptr;
    }
    gdi_store_owned &o = own();
    std::shared_ptr<u8[]> sized = zeroed_bytes(len);
    if (o.dynamic_data) {
        std::memcpy(sized.get(), o.dynamic_data.get(), std::min(len, o.dynamic_size));
    }
    o.dynamic_data = std::move(sized);
    o.dynamic_size = len;
    return o.dynamic_data.get();
}

void gdi_store_command::keep_alive(std::shared_ptr<void> object) { own().keep_alive.push_back(std::move(object)); }

void gdi_store_command::set_pixels(std::shared_ptr<gdi_store_pixel_buffer> buffer) {
    if (buffer || pixels()) {
        own().pixels = std::move(buffer);
    }
}

} // namespace tavrin::epoc
