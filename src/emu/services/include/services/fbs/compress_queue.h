#pragma once

// Run-length compression of guest bitmaps, at once or on a host thread of
// its own, and the dirty notifications that a changed bitmap completes.
//
// Threads: `compress`, `wake`, `notify`, `cancel`, `finish_notify` and
// `actual_compress` run under the kernel lock (the OS thread, or the
// compressor thread, which takes it). The pending bitmaps are touched only
// under the kernel lock; the wake-up queue and the notification list have
// locks of their own.

#include <common/types.h>
#include <drivers/graphics/request_queue.h>
#include <kernel/thread.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace tavrin {

class fbs_server;
class fbsbitmap;

class compress_queue {
public:
    static constexpr int wake_capacity = 256;

    explicit compress_queue(fbs_server *serv);

    // Queues the bitmap, or completes its request at once when it is
    // already compressed. With 256 wake-ups waiting it compresses at once:
    // the caller holds the kernel lock the thread needs to drain them.
    void compress(fbsbitmap *bmp);
    // Drops a bitmap that goes away while it waits; under the kernel lock.
    void forget(fbsbitmap *bmp);
    // Whether the bitmap waits for the thread; under the kernel lock.
    bool waiting(const fbsbitmap *bmp) const;
    void wake();
    // The thread body; returns once the queue is aborted.
    void run();
    // Compresses one bitmap and completes its request with 0 whatever the
    // outcome; a failed or useless compression leaves it as it was.
    void actual_compress(fbsbitmap *bmp);

    void notify(const kernel::notify_info &info);
    // Whether a record of the same status and thread is listed.
    bool listed(const kernel::notify_info &info);
    // Removes the first record of the same status and thread and completes
    // the given one with -3; false when none was listed.
    bool cancel(kernel::notify_info &info);
    // The same without completing anything: the session that asked is gone.
    bool unlist(const kernel::notify_info &info);
    // Completes every listed record with 0.
    void finish_notify(s32 code);
    void abort();
    // The waiting bitmaps and the notification list; after a restore the
    // thread is woken once for each bitmap it has not been woken for.
    void snapshot_state(kernel::state_archive &archive);

    // Test seam: the write pass gets this many bytes less room than it
    // measured, so it writes a different size.
    std::atomic<u32> forced_write_shortfall{0};

private:
    fbs_server *serv_;
    std::deque<fbsbitmap *> pending_;
    request_queue<bool> wakeups_{wake_capacity};
    std::atomic<u64> pending_wakeups_{0};
    std::mutex notify_lock_;
    std::vector<kernel::notify_info> notifies_;
};

// Names the host thread and runs the queue.
void compressor_thread_func(compress_queue *queue);

} // namespace tavrin
