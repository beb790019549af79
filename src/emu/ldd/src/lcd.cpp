// The LCD driver: the screen buffer's address and the update queue through
// which a guest that draws into the buffer says what changed.
// Threads: the OS thread, under the kernel lock.

#include <ldd/hal.h>
#include <ldd/simple.h>

#include "guest_record.h"

#include <system/system.h>

#include <bridge/guest_copy.h>
#include <common/log.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace tavrin::ldd {

namespace {

constexpr u32 control_buffer_address = 0x1001;
constexpr u32 control_open_queue = 0x2001;
constexpr u32 control_flush_queue = 0x2003;
constexpr u32 control_rotation = 0x2008;
constexpr u32 control_0x200b = 0x200B;
// The count word follows directly after the last 16-byte entry.
constexpr u32 count_offset = lcd_driver_channel::queue_entries * 16;
constexpr std::size_t lcd_info_size = 32;
constexpr u32 screen_buffer_header = 32;

// Mirrors the entry as it lies in guest memory, so the order, with each size after its edge, must
// stay.
struct queue_entry {
    u32 left;
    u32 width;
    u32 top;
    u32 height;
};
static_assert(sizeof(queue_entry) == 16);

// An entry's rectangle on a screen of that size, its edges summed in 64 bits;
// none when an edge overflows or nothing is left after clipping.
std::optional<rect> clip_entry(const queue_entry &e, vec2 screen) {
    constexpr u64 limit = std::numeric_limits<s32>::max();
    const u64 right = u64{e.left} + e.width;
    const u64 bottom = u64{e.top} + e.height;
    // In 32 bits a left of 0xFFFFFFF0 plus a width of 0x20 would wrap to 0x10 and look valid; the
    // 64-bit sum exceeds the limit and is refused.
    if (right > limit || bottom > limit) {
        return std::nullopt;
    }
    // A negative screen size becomes 0 before the unsigned cast and so leaves nothing to draw. On
    // a 320-pixel-wide screen, left 300 and width 100 are clipped to a width of 20.
    const u64 r = std::min<u64>(right, static_cast<u64>(std::max(screen.x, 0)));
    const u64 b = std::min<u64>(bottom, static_cast<u64>(std::max(screen.y, 0)));
    if (e.left >= r || e.top >= b) {
        return std::nullopt;
    }
    return rect(vec2(static_cast<s32>(e.left), static_cast<s32>(e.top)),
                vec2(static_cast<s32>(r - e.left), static_cast<s32>(b - e.top)));
}

} // namespace

void lcd_driver_channel::destroy() {
    // Gives back the reference open_update_queue took. Clearing the pointer afterwards keeps a
    // second call from giving it back again.
    if (queue_ && !kern->is_wiping_out()) {
        queue_->decrease_access_count();
    }
    queue_ = nullptr;
    channel::destroy();
}

int lcd_driver_channel::do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) {
    epoc::screen_host *host = epoc::find_screen_host(sys);
    epoc::screen_facts facts;
    // The screen is needed before the opcode is looked at, so without one even an unknown opcode
    // gets not_ready.
    if (!host || !host->describe_screen(-1, facts)) {
        return error::not_ready;
    }
    kernel::process *pr = requester ? requester->owning_process() : nullptr;
    switch (number) {
    case control_buffer_address: {
        const u32 base = facts.buffer ? facts.buffer->base(pr) : 0;
        // The guest gets the address just past the header, whatever the system version, unlike the
        // HAL's answer.
        const int err = write_guest_word(pr, a1.ptr_address, base + screen_buffer_header);
        if (err == error::none) {
            host->map_screen_buffer(-1);
        }
        return err;
    }
    case control_open_queue:
        return open_update_queue(pr, a1.ptr_address, a2.ptr_address, facts);
    case control_flush_queue:
        return flush_update_queue(*host, facts);
    case control_rotation:
        // Degrees become quarter turns, so 270 gives 3.
        return write_guest_word(pr, a1.ptr_address, static_cast<u32>(facts.mode_rotation / 90));
    case control_0x200b:
        return write_guest_word(pr, a1.ptr_address, 1);
    default:
        LOG_TRACE(ldd_mmcif, "Unimplemented LCD driver control opcode {}", number);
        return error::not_supported;
    }
}

int lcd_driver_channel::do_request(kernel::notify_info request, u32, ptr<void>, ptr<void>, bool) {
    // Completed at once so that the guest does not wait on it; the refusal travels in the
    // completion, not in the return value.
    request.complete(error::not_supported);
    return error::none;
}

int lcd_driver_channel::open_update_queue(kernel::process *pr, address info, address wanted_mode,
                                          const epoc::screen_facts &facts) {
    if (queue_) {
        return error::already_exists;
    }
    const auto mode = read_guest_word(pr, wanted_mode);
    // The record is written once the queue is made: it must take a write.
    if (!pr || !hle::get_raw_pointer(pr, info, lcd_info_size, hle::guest_access::write) || !mode) {
        return error::argument;
    }
    // Only the mode the screen is in now is accepted; opening a queue does not switch modes.
    if (static_cast<s32>(*mode) != facts.display_mode) {
        return error::not_supported;
    }
    auto *queue = kern->create<kernel::chunk>(kern->get_memory_system(), nullptr, "LCDUpdateQueue", 0, queue_size,
                                              queue_size, prot::read_write, kernel::chunk_type::normal,
                                              kernel::chunk_access::io_mapping, kernel::chunk_attrib::none);
    if (!queue || !queue->host_base()) {
        if (queue) {
            kern->destroy(queue);
        }
        return error::no_memory;
    }
    // Zeroing also sets the count to 0, so a flush before the guest adds entries presents nothing.
    std::memset(queue->host_base(), 0, queue_size);

    // At 0 or 180 degrees the width's line size comes first; at 90 or 270 the two swap.
    const bool upright = facts.mode_rotation % 180 == 0;
    const u32 along = static_cast<u32>(upright ? facts.width_line_bytes : facts.height_line_bytes);
    const u32 across = static_cast<u32>(upright ? facts.height_line_bytes : facts.width_line_bytes);
    const u32 record[8] = {queue->base(pr), static_cast<u32>(facts.display_mode), 0, 0, along, across, along,
                           across};
    static_assert(sizeof(record) == lcd_info_size);
    // A queue the guest was not told of is no queue: it goes again.
    if (!hle::write_guest(pr, info, record, sizeof(record))) {
        kern->destroy(queue);
        return error::argument;
    }
    // The reference is taken last, when nothing can fail any more, so the error paths above
    // destroy the chunk without one to give back.
    queue->increase_access_count();
    queue_ = queue;
    return error::none;
}

int lcd_driver_channel::flush_update_queue(epoc::screen_host &host, const epoc::screen_facts &facts) {
    // The whole queue must be committed, because the count is read from behind the last entry.
    if (!queue_ || !queue_->host_base() || queue_->committed() < queue_size) {
        return error::not_supported;
    }
    u8 *base = static_cast<u8 *>(queue_->host_base());
    u32 count = 0;
    std::memcpy(&count, base + count_offset, sizeof(count));
    // The guest writes this count, so it is copied once and the copy checked; the loop then cannot
    // run past the entries.
    if (count > queue_entries) {
        return error::corrupt;
    }
    std::vector<rect> rects;
    for (u32 i = 0; i < count; ++i) {
        queue_entry e{};
        std::memcpy(&e, base + i * sizeof(queue_entry), sizeof(e));
        // Entries with nothing visible are skipped and do not fail the flush.
        if (const auto r = clip_entry(e, facts.mode_size)) {
            rects.push_back(*r);
        }
    }
    const u32 zero = 0;
    // The queue is emptied even when no rectangle survived clipping, so a later flush does not
    // present the same entries again.
    std::memcpy(base + count_offset, &zero, sizeof(zero));
    if (!rects.empty()) {
        host.present_screen_buffer(-1, rects.data(), rects.size());
    }
    return error::none;
}

} // namespace tavrin::ldd
