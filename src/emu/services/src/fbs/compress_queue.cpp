// The bitmap compression queue: one pass measures, a second writes, both
// from one copy of the pixels taken under the kernel lock, so a guest that
// writes its bitmap meanwhile cannot make the two passes disagree.
#include <services/fbs/compress_queue.h>
#include <services/fbs/fbs.h>

#include <common/buffer.h>
#include <common/log.h>
#include <common/rle.h>
#include <common/thread.h>
#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>

#include <algorithm>
#include <vector>

namespace tavrin {

namespace {

// A null out only measures: size then gets the byte count and nothing is stored. The input stream
// is built anew in each call, so both passes start at the first pixel.
bool run_rle(int bpp, const std::vector<u8> &pixels, common::wo_stream *out, u64 &size) {
    common::ro_buf_stream in(pixels.data(), pixels.size());
    switch (bpp) {
    case 8:
        return common::compress_rle<8>(&in, out, size);
    case 16:
        return common::compress_rle<16>(&in, out, size);
    case 24:
        return common::compress_rle<24>(&in, out, size);
    default:
        return common::compress_rle<32>(&in, out, size);
    }
}

// A successor that no bitmap has taken over is referenced and released once, so it goes through
// the ordinary release by count.
void release_new(fbsbitmap *successor) {
    if (successor) {
        successor->ref();
        successor->deref();
    }
}

} // namespace

compress_queue::compress_queue(fbs_server *serv) : serv_(serv) {}

void compress_queue::compress(fbsbitmap *bmp) {
    const auto m = serv_->bitmap_memory(*bmp);
    if (m && m->fields.header.compression != 0) {
        bmp->compress_done_nof.complete(epoc::error::none);
        return;
    }
    // A push to a full wake-up queue would block while the kernel lock is held, and run() needs
    // that lock to drain it; the work is done here instead.
    if (pending_wakeups_.load() >= wake_capacity) {
        actual_compress(bmp);
        return;
    }
    pending_.push_back(bmp);
    wake();
}

// Leaves the wake-up token behind; run() copes with a token that finds nothing pending.
void compress_queue::forget(fbsbitmap *bmp) {
    pending_.erase(std::remove(pending_.begin(), pending_.end(), bmp), pending_.end());
}

bool compress_queue::waiting(const fbsbitmap *bmp) const {
    return std::find(pending_.begin(), pending_.end(), bmp) != pending_.end();
}

void compress_queue::wake() {
    // Counted before the push, since run() may pop the token at once and decrement.
    ++pending_wakeups_;
    wakeups_.push(true);
}

void compress_queue::snapshot_state(kernel::state_archive &archive) {
    {
        const std::lock_guard<std::mutex> guard(notify_lock_);
        archive.visit(pending_);
        archive.visit(notifies_);
    }
    // The state holds the waiting bitmaps but not the tokens, so a load tops the tokens up: three
    // bitmaps and one token left give two more.
    if (!archive.is_loading()) {
        return;
    }
    // A full wake-up queue would block the kernel lock the thread needs.
    while (pending_wakeups_.load() < pending_.size() && pending_wakeups_.load() < wake_capacity) {
        wake();
    }
}

void compress_queue::run() {
    while (wakeups_.pop(0)) {
        // Taken only after a token arrives, so an idle compressor does not hold up the kernel.
        const std::lock_guard<std::mutex> guard(serv_->get_kernel()->kern_lock);
        --pending_wakeups_;
        if (!pending_.empty()) {
            fbsbitmap *bmp = pending_.front();
            pending_.pop_front();
            actual_compress(bmp);
        }
    }
}

// Each exit completes compress_done_nof with none, also when the bitmap stays uncompressed, so a
// waiting client is not left hanging. New data is written before old data is freed, so a failure
// leaves the bitmap as it was.
void compress_queue::actual_compress(fbsbitmap *bmp) {
    // Held to the end, so no other thread can release the blocks in use; the heap functions called
    // below take it again, which is why it is recursive.
    const std::lock_guard<std::recursive_mutex> guard(serv_->heap_lock);
    const auto m = serv_->bitmap_memory(*bmp);
    if (!m || m->in_rom || !m->data || m->fields.header.compression != 0) {
        bmp->compress_done_nof.complete(epoc::error::none);
        return;
    }
    const loader::sbm_header &h = m->fields.header;
    const int bpp = static_cast<int>(h.bit_per_pixels);
    u32 value = 0;
    switch (bpp) {
    case 8: value = 1; break;
    case 16: value = 3; break;
    case 24: value = 4; break;
    case 32: value = 6; break;
    default: break;
    }
    if (h.palette_size != 0 && value != 0) {
        value = 7;
    }
    const u64 raw = std::min<u64>(m->fields.data_size(), m->data_size);
    if (value == 0 || raw == 0) {
        bmp->compress_done_nof.complete(epoc::error::none);
        return;
    }
    // One copy feeds both passes.
    const std::vector<u8> pixels(m->data, m->data + raw);
    u64 measured = 0;
    // Compressed data that is not smaller is dropped: with raw 1000, a measured 1000 stops here
    // and 999 goes on.
    if (!run_rle(bpp, pixels, nullptr, measured) || measured >= raw) {
        bmp->compress_done_nof.complete(epoc::error::none);
        return;
    }

    fbsbitmap *successor = nullptr;
    // With dirty bitmap support the result goes into a new clean bitmap and the original keeps its
    // pixels; without it the bitmap itself is rewritten.
    if (bmp->support_dirty_bitmap) {
        epoc::fbs_bitmap_data_info info({static_cast<s32>(h.width), static_cast<s32>(h.height)});
        info.dpm = m->fields.settings_.current_display_mode();
        successor = serv_->create_bitmap(info, false, true, true);
    }
    const bool large = serv_->is_large_bitmap(static_cast<u32>(measured));
    u8 *block = nullptr;
    if (!bmp->support_dirty_bitmap || successor) {
        block = static_cast<u8 *>(large ? serv_->allocate_bitmap_pixels(measured)
                                        : serv_->allocate_general_data_impl(measured));
    }
    fbsbitmap *target = successor ? successor : bmp;
    const auto t = block ? serv_->bitmap_memory(*target) : std::nullopt;
    bool ok = t.has_value();
    if (ok) {
        // The shortfall shrinks the room: measured 100 and shortfall 8 leave 92, so the write
        // cannot reach 100 and the failure path runs. The inner min keeps the subtraction from
        // wrapping.
        const u64 room = measured - std::min<u64>(measured, forced_write_shortfall.load());
        common::wo_buf_stream out(block, room);
        u64 written = 0;
        ok = run_rle(bpp, pixels, &out, written) && out.tell() == measured;
    }
    if (!ok) {
        LOG_ERROR(service_fbs, "Unable to compress bitmap {}", bmp->id);
        if (block) {
            if (large) {
                serv_->free_large_data(block);
            } else {
                serv_->free_general_data_impl(block);
            }
        }
        release_new(successor);
        bmp->compress_done_nof.complete(epoc::error::none);
        return;
    }

    if (!successor && m->block) {
        const bool freed = m->fields.in_shared_heap ? (!m->in_large_chunk && serv_->free_general_data_impl(m->block))
                                                    : (m->in_large_chunk && serv_->free_large_data(m->block));
        if (!freed) {
            LOG_ERROR(service_fbs, "Bitmap {}: its old data block is not a heap block, kept", bmp->id);
        }
    }
    epoc::bitwise_bitmap &o = *t->object;
    // bitmap_memory subtracts these rows to find the block, and the new block has none in front.
    target->reserve_rows = 0;
    o.header.compression = value;
    o.compressed_in_ram = 1;
    if (large) {
        // The record stores the offset without the header: a block at 0x108 with an 8-byte header
        // is stored as 0x100.
        o.data_offset = static_cast<s32>(block - serv_->large_base() - serv_->large_data_offset());
        o.in_shared_heap = 0;
    } else {
        o.data_offset = static_cast<s32>(block - reinterpret_cast<u8 *>(&o));
        o.in_shared_heap = 1;
    }
    if (serv_->legacy_level() == 1) {
        o.settings_.set_large(large);
    }
    o.header.bitmap_size = static_cast<u32>(measured) + o.header.header_len;
    if (successor) {
        bmp->set_clean_bitmap(successor);
        // Set in the live record, as m->fields is only a copy.
        m->object->settings_.set_dirty_bitmap(true);
    }
    bmp->compress_done_nof.complete(epoc::error::none);
    finish_notify(0);
    LOG_TRACE(service_fbs, "Bitmap ID {} compressed with ratio {}%, clean bitmap ID {}", bmp->id,
        measured * 100 / raw, target->id);
}

void compress_queue::notify(const kernel::notify_info &info) {
    const std::lock_guard<std::mutex> guard(notify_lock_);
    notifies_.push_back(info);
}

bool compress_queue::listed(const kernel::notify_info &info) {
    if (info.empty()) {
        return false;
    }
    const std::lock_guard<std::mutex> guard(notify_lock_);
    return std::any_of(notifies_.begin(), notifies_.end(), [&](const kernel::notify_info &n) {
        return n.sts == info.sts && n.requester == info.requester;
    });
}

// Removes without completing, so that whoever took the entry off may complete it once.
bool compress_queue::unlist(const kernel::notify_info &info) {
    const std::lock_guard<std::mutex> guard(notify_lock_);
    const auto it = std::find_if(notifies_.begin(), notifies_.end(), [&](const kernel::notify_info &n) {
        return n.sts == info.sts && n.requester == info.requester;
    });
    if (it == notifies_.end()) {
        return false;
    }
    notifies_.erase(it);
    return true;
}

bool compress_queue::cancel(kernel::notify_info &info) {
    if (!unlist(info)) {
        return false;
    }
    info.complete(epoc::error::cancelled);
    return true;
}

// Completes and clears under one lock: a notification is used up once, and one added later waits
// for the next compression.
void compress_queue::finish_notify(s32) {
    const std::lock_guard<std::mutex> guard(notify_lock_);
    for (auto &n : notifies_) {
        n.complete(epoc::error::none);
    }
    notifies_.clear();
}

void compress_queue::abort() {
    wakeups_.abort();
}

void compressor_thread_func(compress_queue *queue) {
    common::set_thread_name("FBS Server compressor thread");
    queue->run();
}

} // namespace tavrin
