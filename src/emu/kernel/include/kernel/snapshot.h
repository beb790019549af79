#pragma once

#include <common/types.h>
#include <kernel/chunk.h>
#include <kernel/ntimer.h>
#include <kernel/state_archive.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin::kernel {

enum class snapshot_error : int { none = 0, not_paused = 1, busy = 2, stale = 3, objects_changed = 4, unsupported = 5 };

// "none", "not paused", "busy", "stale", "objects changed", "unsupported";
// "unknown" for anything else.
const char *snapshot_error_to_string(snapshot_error error);

// One kernel object as it must still be at restore: its id and the values
// its snapshot_shape gives. The name only serves the refusal message.
struct object_shape {
    u64 id = 0;
    std::string name;
    std::vector<u64> shape;
};

constexpr std::size_t snapshot_msg_slot_count = 4096;

// The chunk images of the snapshot released last, kept for the next capture
// of the same chunks: their buffers are backed by host pages already, which
// a new buffer the size of a guest's memory has to fault in one by one, at a
// far greater cost than the copy. It holds one snapshot's images at most, so
// a save needs no more memory at its peak than before. Shared by a kernel and
// its snapshots; a snapshot may be released on any thread, so one mutex
// guards the images.
class image_cache {
public:
    // The kept image of the chunk with this id, with its buffers' capacity,
    // or an empty one.
    chunk_image take(u64 id);
    // Keeps these images (ascending ids) in place of those kept before.
    void keep(std::vector<chunk_image> images);
    void clear();

private:
    std::mutex mutex_;
    std::vector<chunk_image> images_;
};

// An in-memory save state of the whole guest kernel. The kernel keeps only a
// weak reference; whoever asked for it owns it.
struct snapshot {
    u32 generation = 0;
    u64 time = 0;
    u64 base_time = 0;
    state_archive archive;
    std::vector<ntimer::event> timer_events;
    std::vector<object_shape> shapes;
    std::vector<chunk_image> images;
    // 1 where the message pool slot held a message object at capture.
    std::array<u8, snapshot_msg_slot_count> msg_slots{};
    // Every semaphore, mutex and timer that existed at capture, ascending.
    std::vector<u64> held_ids;
    // Where the images go when the snapshot is destroyed; none when released.
    std::shared_ptr<image_cache> cache;

    snapshot() = default;
    snapshot(const snapshot &) = delete;
    snapshot &operator=(const snapshot &) = delete;
    ~snapshot();

    bool holds(u64 id) const;
    // The archive's bytes plus every image's page states and content.
    u64 memory_size() const;
    // Empties the archive and the images (the kernel dropped its snapshots).
    void release();
};

} // namespace tavrin::kernel
