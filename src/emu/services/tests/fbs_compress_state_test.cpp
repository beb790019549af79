// The compression queue in a saved state: the bitmaps waiting for the
// thread and the notification list come back, and a queue read back wakes
// its thread for what waits, so the waiting bitmap still gets compressed.
#include "fbs_world.h"

#include <services/fbs/compress_queue.h>

#include <kernel/state_archive.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace tavrin::fbs_test {
namespace {

constexpr u32 width = 32;
constexpr u32 height = 8;
constexpr u32 status_at = 0x40;

TEST(fbs_compress_state, a_restored_queue_compresses_what_was_waiting) {
    fbs_world w;
    ASSERT_TRUE(w.svr->initialize_server());
    fbsbitmap *bmp = make_test_bitmap(*w.svr, width, height, 16, width * height * 2);
    ASSERT_NE(bmp, nullptr);
    const auto m = w.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(m && m->data);
    std::memset(m->data, 0x11, width * height * 2);
    w.put(status_at, pending);
    bmp->compress_done_nof = kernel::notify_info(w.base + status_at, w.thr);

    // Queued with no thread to take it; a dirty notification listed.
    compress_queue saved_queue(w.svr);
    saved_queue.compress(bmp);
    ASSERT_TRUE(saved_queue.waiting(bmp));
    const kernel::notify_info listed(w.base + 0x80, w.thr);
    saved_queue.notify(listed);
    kernel::state_archive archive;
    saved_queue.snapshot_state(archive);

    compress_queue restored(w.svr);
    ASSERT_FALSE(restored.waiting(bmp));
    archive.set_loading(true);
    archive.rewind();
    restored.snapshot_state(archive);
    EXPECT_TRUE(restored.waiting(bmp));
    EXPECT_TRUE(restored.listed(listed));

    // Nothing woke the restored queue but the read-back itself.
    std::thread worker([&] { restored.run(); });
    u32 status = pending;
    for (int i = 0; i < 5000 && status == pending; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::lock_guard<std::mutex> guard(w.kern->kern_lock);
        status = w.word(status_at);
    }
    restored.abort();
    worker.join();
    EXPECT_EQ(status, 0u);
    const auto after = w.svr->bitmap_memory(*bmp);
    ASSERT_TRUE(after);
    EXPECT_NE(after->fields.header.compression, 0u);
    saved_queue.forget(bmp);
}

} // namespace
} // namespace tavrin::fbs_test
