// The bitmap compression queue on its own host thread: compressing a plain
// bitmap in place, making a compressed successor for sessions that support
// clean bitmaps, refusing a write that differs from the measure, and ending
// the thread on abort. Runs under ThreadSanitizer in CI.
#include "fbs_world.h"

#include <services/fbs/compress_queue.h>

#include <kernel/svc/call_support.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace tavrin::fbs_test {
namespace {

constexpr u32 width = 64;
constexpr u32 height = 32;
constexpr u32 raw_size = width * height * 2;

struct queue_world : fbs_world {
    compress_queue *queue = nullptr;

    queue_world() {
        settings.fbs_enable_compression_queue = true;
        svr->initialize_server();
        queue = svr->compressor();
    }

    // A 16-bpp bitmap with its request status at `status` in the data chunk.
    fbsbitmap *bitmap(bool clean_support, bool one_colour, u32 status = 0) {
        fbsbitmap *bmp = make_test_bitmap(*svr, width, height, 16, raw_size);
        if (!bmp) {
            return nullptr;
        }
        bmp->support_dirty_bitmap = clean_support;
        const auto m = svr->bitmap_memory(*bmp);
        if (!m || !m->data) {
            return nullptr;
        }
        u32 seed = 12345;
        for (u32 i = 0; i < raw_size / 2; ++i) {
            seed = seed * 1103515245u + 12345u;
            const u16 v = one_colour ? 0x1234 : static_cast<u16>(seed >> 16);
            std::memcpy(m->data + i * 2, &v, 2);
        }
        put(status, pending);
        bmp->compress_done_nof = kernel::notify_info(base + status, thr);
        return bmp;
    }

    std::vector<u8> pixels(fbsbitmap &bmp) {
        std::vector<u8> out(raw_size, 0xEE);
        EXPECT_TRUE(svr->copy_bitmap_to(bmp, out.data(), out.size(), {width, height}));
        return out;
    }

    epoc::bitwise_bitmap object(fbsbitmap &bmp) {
        const auto m = svr->bitmap_memory(bmp);
        EXPECT_TRUE(m.has_value());
        return m ? m->fields : epoc::bitwise_bitmap{};
    }

    // The status word once the queue completed it; the wait is bounded so a
    // lost completion fails instead of hanging.
    u32 wait_status(u32 status) {
        for (int i = 0; i < 5000; ++i) {
            {
                const std::lock_guard<std::mutex> guard(kern->kern_lock);
                if (word(status) != pending) {
                    return word(status);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return pending;
    }
};

std::vector<u8> one_colour_pixels() {
    std::vector<u8> v(raw_size);
    for (u32 i = 0; i < raw_size; i += 2) {
        v[i] = 0x34;
        v[i + 1] = 0x12;
    }
    return v;
}

TEST(fbs_compress, the_setting_makes_the_queue_and_without_it_there_is_none) {
    fbs_world plain;
    ASSERT_TRUE(plain.svr->initialize_server());
    EXPECT_EQ(plain.svr->compressor(), nullptr);
    queue_world w;
    EXPECT_NE(w.queue, nullptr);
}

TEST(fbs_compress, a_one_colour_bitmap_is_compressed_in_place_on_the_thread) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    fbsbitmap *bmp = w.bitmap(false, true);
    ASSERT_NE(bmp, nullptr);
    // A dirty notification is completed by the compression too.
    w.put(0x20, pending);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.queue->notify(kernel::notify_info(w.base + 0x20, w.thr));
        w.queue->compress(bmp);
    }
    EXPECT_EQ(w.wait_status(0), 0u);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    EXPECT_EQ(w.word(0x20), 0u);
    const epoc::bitwise_bitmap r = w.object(*bmp);
    EXPECT_EQ(r.header.compression, 3u);
    EXPECT_EQ(r.compressed_in_ram, 1u);
    EXPECT_LT(r.header.bitmap_size, r.header.header_len + raw_size / 8);
    EXPECT_EQ(bmp->clean_bitmap, nullptr);
    EXPECT_EQ(w.pixels(*bmp), one_colour_pixels());
    EXPECT_TRUE(w.log.contains("compressed with ratio"));
}

TEST(fbs_compress, with_clean_support_the_old_bitmap_stays_and_a_compressed_successor_follows) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    fbsbitmap *bmp = w.bitmap(true, true);
    ASSERT_NE(bmp, nullptr);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        w.queue->compress(bmp);
    }
    EXPECT_EQ(w.wait_status(0), 0u);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    const epoc::bitwise_bitmap old = w.object(*bmp);
    EXPECT_EQ(old.header.compression, 0u);
    EXPECT_EQ(old.header.bitmap_size, old.header.header_len + raw_size);
    EXPECT_TRUE(old.settings_.word & (1u << 16)) << "dirty bit";
    EXPECT_EQ(w.pixels(*bmp), one_colour_pixels());
    ASSERT_NE(bmp->clean_bitmap, nullptr);
    EXPECT_EQ(bmp->final_clean(), bmp->clean_bitmap);
    const epoc::bitwise_bitmap fresh = w.object(*bmp->clean_bitmap);
    EXPECT_EQ(fresh.header.compression, 3u);
    EXPECT_EQ(fresh.compressed_in_ram, 1u);
    EXPECT_EQ(w.pixels(*bmp->clean_bitmap), one_colour_pixels());
    // The server's teardown destroys newer objects first, so the link is
    // dropped here while both are alive.
    bmp->set_clean_bitmap(nullptr);
}

// A write that differs from the measure, and data that would not shrink:
// both leave the bitmap as it was and still complete the request with 0.
TEST(fbs_compress, a_failed_or_useless_compression_leaves_the_bitmap_as_it_was) {
    struct fail_case {
        const char *name;
        bool clean_support;
        bool one_colour;
        u32 shortfall;
        bool logs_failure;
    };
    const fail_case cases[] = {
        {"short write, in place", false, true, 1, true},
        {"short write, successor", true, true, 1, true},
        {"noise does not shrink", false, false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        queue_world w;
        ASSERT_NE(w.queue, nullptr);
        fbsbitmap *bmp = w.bitmap(c.clean_support, c.one_colour);
        ASSERT_NE(bmp, nullptr);
        w.queue->forced_write_shortfall = c.shortfall;
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        const std::vector<u8> before_pixels = w.pixels(*bmp);
        const epoc::bitwise_bitmap before = w.object(*bmp);
        const u32 objects = static_cast<u32>(w.svr->object_container().live_count());
        w.queue->actual_compress(bmp);
        EXPECT_EQ(w.word(0), 0u);
        const epoc::bitwise_bitmap after = w.object(*bmp);
        EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
        EXPECT_EQ(w.pixels(*bmp), before_pixels);
        EXPECT_EQ(bmp->clean_bitmap, nullptr);
        EXPECT_EQ(w.svr->object_container().live_count(), objects) << "a successor was left behind";
        EXPECT_EQ(w.log.contains("Unable to compress bitmap"), c.logs_failure);
    }
}

// Through the session: function 43 completes later from the thread, and so
// does the dirty notification it triggers; function 31 compresses at once.
TEST(fbs_compress, session_requests_reach_the_queue_and_complete_from_it) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    ASSERT_EQ(w.connect(), 0);
    fbsbitmap *bmp = w.bitmap(false, true);
    fbsbitmap *now = w.bitmap(false, true, 0x40);
    ASSERT_TRUE(bmp && now);
    const auto handle = w.session()->add_bitmap_handle(bmp);
    const auto now_handle = w.session()->add_bitmap_handle(now);
    ASSERT_TRUE(handle && now_handle);
    const auto send = [&](int function, const ipc_arg &args, u32 status) {
        w.put(status, pending);
        EXPECT_EQ(w.ss->send_receive(function, args, w.base + status), 0);
        w.svr->process_accepted_msg();
        return static_cast<s32>(w.word(status));
    };
    const u32 by_value = arg_flags(0, type_value);
    {
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        EXPECT_EQ(static_cast<u32>(send(56, ipc_arg(), 0x800)), pending);
        EXPECT_EQ(send(56, ipc_arg(), 0x810), epoc::error::in_use);
        EXPECT_EQ(static_cast<u32>(send(43, ipc_arg(static_cast<s32>(handle->handle), by_value), 0x10)), pending);
        EXPECT_EQ(send(43, ipc_arg(0x7777, by_value), 0x18), epoc::error::bad_handle);
    }
    EXPECT_EQ(w.wait_status(0x10), 0u);
    EXPECT_EQ(w.wait_status(0x800), 0u);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    EXPECT_EQ(w.object(*bmp).header.compression, 3u);
    // Completed, so a new notification registers; a cancel ends it with -3.
    EXPECT_EQ(static_cast<u32>(send(56, ipc_arg(), 0x820)), pending);
    EXPECT_EQ(send(57, ipc_arg(), 0x830), 0);
    EXPECT_EQ(static_cast<s32>(w.word(0x820)), epoc::error::cancelled);
    EXPECT_EQ(send(31, ipc_arg(static_cast<s32>(now_handle->handle), by_value), 0x40), 0);
    EXPECT_EQ(w.object(*now).header.compression, 3u);
}

TEST(fbs_compress, a_cancel_removes_the_listed_notification_and_completes_it_with_minus_3) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    w.put(0x20, pending);
    w.put(0x30, pending);
    kernel::notify_info first(w.base + 0x20, w.thr);
    kernel::notify_info second(w.base + 0x30, w.thr);
    w.queue->notify(first);
    w.queue->notify(second);
    EXPECT_TRUE(w.queue->listed(first));
    EXPECT_TRUE(w.queue->cancel(first));
    EXPECT_EQ(static_cast<s32>(w.word(0x20)), epoc::error::cancelled);
    EXPECT_FALSE(w.queue->listed(kernel::notify_info(w.base + 0x20, w.thr)));
    kernel::notify_info again(w.base + 0x20, w.thr);
    EXPECT_FALSE(w.queue->cancel(again));
    w.queue->finish_notify(0);
    EXPECT_EQ(w.word(0x30), 0u);
    EXPECT_FALSE(w.queue->listed(kernel::notify_info(w.base + 0x30, w.thr)));
}

// A session that goes with its dirty notification waiting takes the
// queue's copy along: the next change completes nothing into its thread.
TEST(fbs_compress, a_closed_session_leaves_no_notification_in_the_queue) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    ASSERT_EQ(w.connect(), 0);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    w.put(0x800, pending);
    ASSERT_EQ(w.ss->send_receive(56, ipc_arg(), w.base + 0x800), 0);
    w.svr->process_accepted_msg();
    ASSERT_EQ(w.word(0x800), pending);
    const kernel::notify_info listed(w.base + 0x800, w.thr);
    ASSERT_TRUE(w.queue->listed(listed));

    ASSERT_TRUE(w.svr->remove_session(w.ss->unique_id()));
    EXPECT_FALSE(w.queue->listed(listed));
    w.queue->finish_notify(0);
    EXPECT_EQ(w.word(0x800), pending);
}

TEST(fbs_compress, aborting_ends_the_thread_and_later_requests_compress_nothing) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    fbsbitmap *bmp = w.bitmap(false, true);
    ASSERT_NE(bmp, nullptr);
    // The thread is waiting; the join returns only once it has ended.
    w.svr->stop_compressor();
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    w.queue->compress(bmp);
    EXPECT_EQ(w.word(0), pending);
    EXPECT_EQ(w.object(*bmp).header.compression, 0u);
}

// A bitmap freed while it waits leaves the queue, so the thread never
// reaches it; with every wake-up slot taken a request compresses at once
// instead of waiting on the thread that needs the caller's kernel lock.
TEST(fbs_compress, a_freed_bitmap_leaves_the_queue_and_a_full_queue_compresses_at_once) {
    queue_world w;
    ASSERT_NE(w.queue, nullptr);
    w.svr->stop_compressor();
    fbsbitmap *gone = w.bitmap(false, true);
    ASSERT_NE(gone, nullptr);
    const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
    w.queue->compress(gone);
    ASSERT_TRUE(w.queue->waiting(gone));
    ASSERT_TRUE(w.svr->object_container().remove(gone));
    EXPECT_FALSE(w.queue->waiting(gone));

    for (int i = 0; i < compress_queue::wake_capacity; ++i) {
        w.queue->wake();
    }
    fbsbitmap *bmp = w.bitmap(false, true, 0x40);
    ASSERT_NE(bmp, nullptr);
    w.queue->compress(bmp);
    EXPECT_FALSE(w.queue->waiting(bmp));
    EXPECT_EQ(w.word(0x40), 0u);
    EXPECT_EQ(w.object(*bmp).header.compression, 3u);
}

} // namespace
} // namespace tavrin::fbs_test
