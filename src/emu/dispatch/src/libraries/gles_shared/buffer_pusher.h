#pragma once

// Staging of client-side vertex and index data into driver buffers. Owned
// by one rendering context and used on the thread that renders it (the
// guest OS thread, under the kernel lock); no lock of its own. Blocks handed
// over in upload commands belong to the driver from then on.

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
class graphics_command_builder;
} // namespace tavrin::drivers

namespace tavrin::dispatch {

class graphics_buffer_pusher {
public:
    struct slot {
        u64 handle = 0; // driver buffer, made at the slot's first push
        u64 used = 0;   // bytes appended since the last flush, a multiple of 4
        std::unique_ptr<u8[]> data;
    };

    // Asked when a push would move past the last slot index: the owner
    // flushes this pusher and submits its uploads before the draws already
    // recorded, so the slots can be reused.
    using flush_request = std::function<void()>;

    graphics_buffer_pusher() = default;
    graphics_buffer_pusher(const graphics_buffer_pusher &) = delete;
    graphics_buffer_pusher &operator=(const graphics_buffer_pusher &) = delete;

    // Sizes of 0 or past max_buffer_size leave it uninitialised.
    void initialize(u64 size);
    void add_buffer();

    // The driver buffer that will hold the bytes, with their offset in it;
    // 0 when the buffer could not be made (a later push retries). Empty when
    // refused: larger than one slot, not initialised, or no flush could make
    // room; nothing is written then, and the caller reports
    // GL_OUT_OF_MEMORY.
    std::optional<u64> push_buffer(drivers::graphics_driver *driver, const u8 *data, u64 size, u64 &offset);

    void flush(drivers::graphics_command_builder &builder);
    void done_frame() {
        current_buffer_ = 0;
        ++epoch_;
    }
    void destroy(drivers::graphics_command_builder &builder);

    void set_flush_request(flush_request request) { flush_request_ = std::move(request); }
    // Each slot's driver buffer is charged to the account before it is made,
    // and a push that would make one past the budget is refused; destroy
    // gives them back.
    void set_memory_account(std::shared_ptr<common::host_memory_account> account) { account_ = std::move(account); }
    u64 held_bytes() const { return memory_.bytes(); }

    u8 current_buffer() const { return current_buffer_; }
    // Changes at every flush, frame end and destroy: bytes staged in one
    // epoch keep their place in their driver buffer until it ends.
    u64 epoch() const { return epoch_; }
    // The staged bytes of this epoch at a slot's offset, or null when the
    // slot holds fewer.
    const u8 *staged(u8 slot, u64 offset, u64 size) const;
    u64 buffer_size() const { return buffer_size_; }
    const std::vector<slot> &buffers() const { return buffers_; }

    static constexpr std::size_t max_slots = 256;
    static constexpr u64 max_buffer_size = 0xFFFFFFFF;

private:
    std::vector<slot> buffers_;
    u8 current_buffer_ = 0;
    u64 buffer_size_ = 0;
    u64 epoch_ = 0;
    flush_request flush_request_;
    std::shared_ptr<common::host_memory_account> account_;
    common::host_memory_charge memory_;
};

} // namespace tavrin::dispatch
