// Runs on the thread that renders the owning context.

#include "libraries/gles_shared/buffer_pusher.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <cstring>

namespace tavrin::dispatch {

namespace {
constexpr drivers::buffer_upload_hint dynamic_draw = drivers::buffer_upload_dynamic | drivers::buffer_upload_draw;
} // namespace

void graphics_buffer_pusher::initialize(u64 size) {
    // An upload carries its length in 32 bits.
    if (size == 0 || size > max_buffer_size) {
        return;
    }
    buffer_size_ = size;
    add_buffer();
}

void graphics_buffer_pusher::add_buffer() {
    if (buffer_size_ == 0) {
        return;
    }
    // Its staging comes with its first push: every flush moves on to a new
    // slot, most of which never stage anything.
    buffers_.emplace_back();
}

std::optional<u64> graphics_buffer_pusher::push_buffer(drivers::graphics_driver *driver, const u8 *data, u64 size,
                                                       u64 &offset) {
    if (buffer_size_ == 0 || size > buffer_size_ || buffers_.empty()) {
        return std::nullopt;
    }
    if (buffers_[current_buffer_].used + size > buffer_size_) {
        if (current_buffer_ == max_slots - 1) {
            // Moving on would wrap to slot 0 while its data may still wait
            // for its upload: have the owner flush first.
            if (flush_request_) {
                flush_request_();
            }
            if (buffers_[current_buffer_].used + size > buffer_size_) {
                return std::nullopt;
            }
        } else {
            ++current_buffer_;
        }
    }
    if (current_buffer_ >= buffers_.size()) {
        add_buffer();
    }
    slot &s = buffers_[current_buffer_];
    if (s.handle == 0) {
        const u64 held_before = memory_.bytes();
        if (!memory_.hold(account_, held_before + buffer_size_)) {
            return std::nullopt;
        }
        s.handle = drivers::create_buffer(driver, nullptr, buffer_size_, dynamic_draw);
        if (s.handle == 0) {
            memory_.hold(account_, held_before);
        }
    }
    if (!s.data) {
        s.data = std::make_unique_for_overwrite<u8[]>(buffer_size_);
    }
    offset = s.used;
    if (size != 0) {
        std::memcpy(s.data.get() + s.used, data, size);
    }
    // The next block starts aligned; a slot's size may itself be unaligned.
    s.used = std::min<u64>(buffer_size_, (s.used + size + 3) & ~u64{3});
    return s.handle;
}

const u8 *graphics_buffer_pusher::staged(u8 slot, u64 offset, u64 size) const {
    if (slot >= buffers_.size() || !buffers_[slot].data || offset > buffers_[slot].used ||
        size > buffers_[slot].used - offset) {
        return nullptr;
    }
    return buffers_[slot].data.get() + offset;
}

void graphics_buffer_pusher::flush(drivers::graphics_command_builder &builder) {
    ++epoch_;
    for (std::size_t i = 0; i <= current_buffer_ && i < buffers_.size(); ++i) {
        slot &s = buffers_[i];
        if (s.used == 0) {
            continue;
        }
        // The block passes to the command; the driver frees it as an array.
        // The command's room comes first: a growth that fails leaves the
        // block, and its bytes, with the slot.
        builder.reserve(1);
        builder.update_buffer_data_no_copy(s.handle, 0, s.data.release(), static_cast<u32>(s.used));
        s.used = 0;
    }
    if (buffer_size_ == 0) {
        return;
    }
    ++current_buffer_;
    if (current_buffer_ >= buffers_.size()) {
        add_buffer();
    }
}

void graphics_buffer_pusher::destroy(drivers::graphics_command_builder &builder) {
    ++epoch_;
    for (slot &s : buffers_) {
        if (s.handle != 0) {
            builder.destroy(s.handle);
        }
        s.data.reset();
    }
    memory_.release();
}

} // namespace tavrin::dispatch
