/*
 * Saves the state of a paused kernel in memory and puts it back later. A capture holds the
 * objects' shapes, an archive of their fields and of the message slots, images of chunk memory and
 * the timer events. A restore first compares generation, shapes and ids and may refuse with
 * nothing changed; past that point it runs to the end. Semaphores, mutexes and timers may come and
 * go between the two, so retire_object() keeps those that a snapshot still needs. The kernel holds
 * its snapshots weakly, and drop_snapshots() makes them stale by changing the generation.
 */
#include <kernel/chunk.h>
#include <kernel/codedump_collector.h>
#include <kernel/kernel.h>
#include <kernel/ntimer.h>
#include <kernel/scheduler.h>
#include <kernel/server.h>
#include <kernel/snapshot.h>
#include <kernel/thread.h>

#include <common/log.h>
#include <common/sanitizers.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace tavrin::kernel {

const char *snapshot_error_to_string(snapshot_error error) {
    switch (error) {
    case snapshot_error::none:
        return "none";
    case snapshot_error::not_paused:
        return "not paused";
    case snapshot_error::busy:
        return "busy";
    case snapshot_error::stale:
        return "stale";
    case snapshot_error::objects_changed:
        return "objects changed";
    case snapshot_error::unsupported:
        return "unsupported";
    }
    return "unknown";
}

// The search needs held_ids sorted; capture_snapshot() sorts them once they are gathered.
bool snapshot::holds(u64 id) const { return std::binary_search(held_ids.begin(), held_ids.end(), id); }

u64 snapshot::memory_size() const {
    // Shapes, held ids and timer events are not counted.
    u64 total = archive.memory_size();
    for (const auto &img : images) {
        total += img.states.size() + img.runs.size() * sizeof(mem::page_run) + img.content.size() + img.fills.size();
    }
    return total;
}

void snapshot::release() {
    archive.clear();
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // With the cache pointer reset as well, the destructor has nothing to hand over.
    std::vector<chunk_image>().swap(images);
    cache.reset();
}

snapshot::~snapshot() {
    // The images go to the kernel's cache, where the next capture takes them up by chunk id and
    // passes them to capture_image().
    if (cache) {
        cache->keep(std::move(images));
    }
}

// The search needs images_ in rising id order. keep() does not sort, so the vector it is given
// must be in that order already; erasing an entry here leaves the rest in order. An id that is not
// found gives an empty image.
chunk_image image_cache::take(u64 id) {
    const std::lock_guard<std::mutex> guard(mutex_);
    const auto it = std::lower_bound(images_.begin(), images_.end(), id,
                                     [](const chunk_image &img, u64 key) { return img.id < key; });
    if (it == images_.end() || it->id != id) {
        return {};
    }
    chunk_image img = std::move(*it);
    images_.erase(it);
    return img;
}

void image_cache::keep(std::vector<chunk_image> images) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        // The newest set replaces the one before; the two are not merged.
        images_.swap(images);
    }
    // What was kept before is freed here, outside the lock.
}

void image_cache::clear() { keep({}); }

} // namespace tavrin::kernel

namespace tavrin {

namespace {

using kernel::object_type;

// Every kernel in the host process draws its generations from here, so a
// snapshot can never pass for one of another kernel or of an earlier reset.
std::atomic<u32> generation_counter{0};

// Shapes and archive are written in this order and read back in it, so capture and restore must
// walk the same list.
constexpr object_type snapshot_order[] = {
    object_type::process,  object_type::thread,          object_type::chunk,          object_type::codeseg,
    object_type::library,  object_type::server,          object_type::session,        object_type::prop,
    object_type::prop_ref, object_type::mutex,           object_type::sema,           object_type::condvar,
    object_type::timer,    object_type::change_notifier, object_type::msg_queue,      object_type::logical_device,
    object_type::logical_channel, object_type::undertaker};

// Objects of these kinds are matched by id and may be made or deleted after a capture; the other
// kinds must match one for one. is_held_type() has to name the same types.
constexpr object_type held_types[] = {object_type::sema, object_type::mutex, object_type::timer};

bool is_held_type(object_type t) { return t == object_type::sema || t == object_type::mutex || t == object_type::timer; }

std::vector<kernel::object_shape> take_shapes(const kernel_system &kern) {
    std::vector<kernel::object_shape> shapes;
    for (object_type t : snapshot_order) {
        if (is_held_type(t)) {
            continue;
        }
        for (const auto &obj : kern.list(t)) {
            kernel::object_shape rec;
            rec.id = obj->unique_id();
            // The name serves the log line of a refused restore; ids and shapes do the comparing.
            rec.name = obj->name();
            obj->snapshot_shape(rec.shape);
            shapes.push_back(std::move(rec));
        }
    }
    return shapes;
}

// Where the objects now first differ from the shapes saved: the name of the
// object that does ("(none)" past the end of either), or nothing when all
// match. One shape buffer serves every object, and only a differing one's
// name is taken: a load compares every object each time.
std::optional<std::string> first_unlike_shape(const kernel_system &kern, const std::vector<kernel::object_shape> &saved,
                                              std::size_t &at) {
    std::vector<u64> shape;
    at = 0;
    for (object_type t : snapshot_order) {
        if (is_held_type(t)) {
            continue;
        }
        for (const auto &obj : kern.list(t)) {
            shape.clear();
            obj->snapshot_shape(shape);
            // Position counts as well as content: with ids 1, 2, 3 saved and 1, 3 present, the
            // walk stops at index 1 and names object 3.
            if (at >= saved.size() || saved[at].id != obj->unique_id() || saved[at].shape != shape) {
                return obj->name();
            }
            ++at;
        }
    }
    // Objects are missing at the end: with five saved and four matched, `at` is 4, the index of
    // the first saved one without a partner.
    if (at < saved.size()) {
        return std::string("(none)");
    }
    return std::nullopt;
}

// The order of the fields is the archive's layout. One call serves both writing and reading, so
// the two directions cannot drift apart.
void archive_msg(kernel::state_archive &ar, ipc_msg &m) {
    ar(m.own_thr, m.function, m.args, m.msg_session, m.session_ptr_cookie, m.request_sts, m.msg_status, m.id,
       m.thread_handle_low, m.ref_count, m.type, m.session_link, m.server_link, m.receiver);
}

// A slot that was free at capture: the message goes back to the pool.
void return_to_pool(ipc_msg &m) {
    m.own_thr = nullptr;
    m.msg_session = nullptr;
    m.msg_status = ipc_message_status::none;
    m.ref_count = 0;
    m.type = ipc_message_type::pool;
    // Cleared, not unlinked: the list heads and the links of the messages in use come from the
    // archive, so no neighbour needs mending.
    m.session_link.previous = m.session_link.next = nullptr;
    m.server_link.previous = m.server_link.next = nullptr;
    m.receiver = nullptr;
}

// What the object-state routine reaches of the kernel beyond its lists.
struct kernel_state_view {
    // References, because loading writes straight into the kernel's own members. The pointers may
    // be null and their part is then left out, so each must be null or set alike at capture and
    // restore.
    std::array<std::unique_ptr<ipc_msg>, 4096> &msgs;
    kernel::object_ix *handles;
    kernel::codedump_collector *collector;
    kernel::thread_scheduler *sched;
    u64 &last_activity;
    std::map<u32, std::pair<u32, u32>> &dll_global_map;
    u32 &dll_global_fill;
};

// The first slot from `i` on that holds a message, or held one at the
// capture when `loading`; the end when none does. Most slots never hold
// one.
TAVRIN_NO_COVERAGE std::size_t next_busy_slot(const std::array<std::unique_ptr<ipc_msg>, 4096> &msgs,
                           const std::array<u8, kernel::snapshot_msg_slot_count> &held, std::size_t i, bool loading) {
    static_assert(kernel::snapshot_msg_slot_count == 4096);
    for (; i < msgs.size(); ++i) {
        // A capture goes by the messages alone, since held is what it is filling in.
        if (msgs[i] || (loading && held[i])) {
            return i;
        }
    }
    return msgs.size();
}

// One routine for both directions: the archive's loading flag decides.
// Its own loops (every object, every message slot) are left out of the
// fuzzers' coverage; the objects' routines it calls are not.
TAVRIN_NO_COVERAGE void archive_object_states(const kernel_system &kern, const kernel_state_view &view, kernel::snapshot &snap) {
    kernel::state_archive &ar = snap.archive;
    const bool loading = ar.is_loading();
    // Loading needs the same objects in the same list order as at the capture; restore_snapshot()
    // checks and arranges that before it calls this.
    for (object_type t : snapshot_order) {
        for (const auto &obj : kern.list(t)) {
            obj->snapshot_state(ar);
        }
    }
    // The flags tell a later load which slots have a message in the archive; without them it could
    // not know where the messages end.
    if (!loading) {
        snap.msg_slots.fill(0);
    }
    for (std::size_t i = next_busy_slot(view.msgs, snap.msg_slots, 0, loading); i < view.msgs.size();
         i = next_busy_slot(view.msgs, snap.msg_slots, i + 1, loading)) {
        auto &slot = view.msgs[i];
        if (!loading) {
            snap.msg_slots[i] = 1;
            archive_msg(ar, *slot);
            continue;
        }
        // Nothing was archived for this slot, so nothing may be read for it, or the reads that
        // follow would be out of step.
        if (!snap.msg_slots[i]) {
            if (slot) {
                return_to_pool(*slot);
            }
            continue;
        }
        if (!slot) {
            // Pool messages stay until a wipe-out; should one have gone, a
            // new one takes its place so the sequence stays whole.
            slot = std::make_unique<ipc_msg>(nullptr);
        }
        archive_msg(ar, *slot);
    }
    if (view.handles) {
        view.handles->snapshot_state(ar);
    }
    if (view.collector) {
        view.collector->snapshot_state(ar);
    }
    if (view.sched) {
        view.sched->snapshot_state(ar);
    }
    ar(view.last_activity);
    ar.visit(view.dll_global_map);
    ar(view.dll_global_fill);
}

} // namespace

std::shared_ptr<kernel::snapshot> kernel_system::capture_snapshot(kernel::snapshot_error &error) {
    // With no timing object there is nothing to pause, and the time is saved as 0.
    if (timing_ && !timing_->is_paused()) {
        error = kernel::snapshot_error::not_paused;
        return nullptr;
    }
    if (pending_boot_server_ != 0) {
        error = kernel::snapshot_error::busy;
        return nullptr;
    }

    auto snap = std::make_shared<kernel::snapshot>();
    snap->generation = snapshot_generation_;
    snap->time = timing_ ? timing_->microseconds() : 0;
    snap->base_time = base_time_;

    // Saves the running context before the objects are archived; restore_snapshot() does the
    // reverse after loading.
    if (sched_) {
        sched_->save_current_context();
    }
    snap->shapes = take_shapes(*this);
    for (object_type t : held_types) {
        for (const auto &obj : objects_[static_cast<int>(t)]) {
            snap->held_ids.push_back(obj->unique_id());
        }
    }
    // Both holds() and the std::includes() test of a restore need these ids sorted.
    std::sort(snap->held_ids.begin(), snap->held_ids.end());

    snap->archive.set_loading(false);
    // The size of the last archive is the estimate for this one, which spares regrowing while the
    // objects are written.
    snap->archive.reserve(last_archive_bytes_);
    const kernel_state_view view{msgs_,  kernel_handles_.get(), codedump_collector_.get(), sched_.get(),
                                 last_activity_, dll_global_map_, dll_global_fill_};
    archive_object_states(*this, view, *snap);
    last_archive_bytes_ = snap->archive.byte_size();

    if (!image_cache_) {
        image_cache_ = std::make_shared<kernel::image_cache>();
    }
    for (const auto &obj : objects_[static_cast<int>(object_type::chunk)]) {
        auto *c = static_cast<kernel::chunk *>(obj.get());
        // These chunks get no image, so the image step of a restore passes them by.
        if (c == static_data_chunk_ || !c->imageable()) {
            continue;
        }
        // Continues with an earlier image of the same chunk if the cache kept one, else starts
        // from an empty image.
        kernel::chunk_image img = image_cache_->take(c->unique_id());
        c->capture_image(img);
        snap->images.push_back(std::move(img));
    }
    // The rest were images of chunks that are gone.
    image_cache_->clear();
    snap->cache = image_cache_;

    if (timing_) {
        snap->timer_events = timing_->snapshot_events();
    }
    std::erase_if(snapshots_, [](const std::weak_ptr<kernel::snapshot> &w) { return w.expired(); });
    // Held weakly, so the kernel does not keep the snapshot alive; its life is up to whoever holds
    // the returned pointer.
    snapshots_.push_back(snap);
    error = kernel::snapshot_error::none;
    return snap;
}

kernel::snapshot_error kernel_system::restore_snapshot(kernel::snapshot &snap) {
    if (timing_ && !timing_->is_paused()) {
        return kernel::snapshot_error::not_paused;
    }
    // drop_snapshots() has emptied the archive and images of such a snapshot, so it must be turned
    // away before anything is read.
    if (snap.generation != snapshot_generation_) {
        return kernel::snapshot_error::stale;
    }
    if (pending_boot_server_ != 0) {
        return kernel::snapshot_error::busy;
    }

    std::size_t diff = 0;
    if (const auto unlike = first_unlike_shape(*this, snap.shapes, diff)) {
        LOG_WARN(kernel, "Snapshot refused, objects differ from {} (saved {})", *unlike,
                 diff < snap.shapes.size() ? snap.shapes[diff].name : std::string("(none)"));
        return kernel::snapshot_error::objects_changed;
    }

    // Every semaphore, mutex and timer of the capture must still be at hand,
    // in a list or retired; otherwise the archive could not be read back.
    {
        std::vector<u64> present;
        for (object_type t : held_types) {
            for (const auto &obj : objects_[static_cast<int>(t)]) {
                present.push_back(obj->unique_id());
            }
        }
        for (const auto &obj : retired_objects_) {
            present.push_back(obj->unique_id());
        }
        std::sort(present.begin(), present.end());
        // With ids 4 and 9 held, 4, 7, 9 present will pass and 4, 7 will not: extra objects do no
        // harm, missing ones do.
        if (!std::includes(present.begin(), present.end(), snap.held_ids.begin(), snap.held_ids.end())) {
            LOG_WARN(kernel, "Snapshot refused, a semaphore, mutex or timer it holds is gone");
            return kernel::snapshot_error::objects_changed;
        }
    }

    // Held objects: back to their lists, kept for another snapshot, or set
    // aside to be deleted once nothing can reach them any more.
    std::vector<std::unique_ptr<kernel::kernel_obj>> pool = std::move(retired_objects_);
    // From here on the kernel's lists are being changed and there is no way back, so a new check
    // belongs above this step.
    retired_objects_.clear();
    for (object_type t : held_types) {
        auto &lst = objects_[static_cast<int>(t)];
        for (auto &obj : lst) {
            pool.push_back(std::move(obj));
        }
        lst.clear();
    }
    std::vector<std::unique_ptr<kernel::kernel_obj>> doomed;
    for (auto &obj : pool) {
        if (snap.holds(obj->unique_id())) {
            objects_[static_cast<int>(obj->get_object_type())].push_back(std::move(obj));
        } else if (held_by_snapshot(obj->unique_id())) {
            retired_objects_.push_back(std::move(obj));
        } else {
            doomed.push_back(std::move(obj));
        }
    }
    for (object_type t : held_types) {
        auto &lst = objects_[static_cast<int>(t)];
        // The archive is read in list order, but the pool has retired objects first: retired 20
        // and listed 10, 30 arrive as 20, 10, 30 and are sorted to 10, 20, 30.
        std::sort(lst.begin(), lst.end(), [](const auto &a, const auto &b) { return a->unique_id() < b->unique_id(); });
    }

    const auto &threads = objects_[static_cast<int>(object_type::thread)];
    // The slots are taken down before chunk memory is overwritten and made again once it is back,
    // ahead of loading the threads' archived fields.
    for (const auto &obj : threads) {
        static_cast<kernel::thread *>(obj.get())->destroy_tls_slots();
    }
    for (const auto &img : snap.images) {
        if (auto *c = get_by_id<kernel::chunk>(object_type::chunk, img.id)) {
            c->restore_image(img);
        }
    }
    for (const auto &obj : threads) {
        static_cast<kernel::thread *>(obj.get())->create_tls_slots();
    }

    snap.archive.set_loading(true);
    // Reading starts from the front each time, and the images are left as they are, so one
    // snapshot can be restored repeatedly.
    snap.archive.rewind();
    const kernel_state_view view{msgs_,  kernel_handles_.get(), codedump_collector_.get(), sched_.get(),
                                 last_activity_, dll_global_map_, dll_global_fill_};
    archive_object_states(*this, view, snap);
    snap.archive.set_loading(false);

    base_time_ = snap.base_time;
    if (timing_) {
        // Clock and pending events go back together, so the events fit the restored time.
        timing_->rewind(snap.time, snap.timer_events);
    }
    if (sched_) {
        sched_->reload_current_context();
    }
    // Servers are told last, when objects, memory and time are all back in place.
    for (const auto &obj : objects_[static_cast<int>(object_type::server)]) {
        static_cast<service::server *>(obj.get())->on_snapshot_restored();
    }
    // An object made after the capture is unknown to the restored state, so it can go now.
    doomed.clear();
    return kernel::snapshot_error::none;
}

void kernel_system::drop_snapshots() {
    // fetch_add() returns the old value, so the first generation handed out is 1.
    snapshot_generation_ = generation_counter.fetch_add(1) + 1;
    if (image_cache_) {
        image_cache_->clear();
    }
    for (auto &weak : snapshots_) {
        if (auto snap = weak.lock()) {
            // A holder may keep the snapshot beyond this call. Its archive and images are freed
            // here, and the new generation makes a later restore answer stale.
            snap->release();
        }
    }
    snapshots_.clear();
    retired_objects_.clear();
}

void kernel_system::retire_object(std::unique_ptr<kernel::kernel_obj> obj) {
    if (!obj) {
        return;
    }
    // Returning deletes obj. For a kind that is not held this means that a snapshot containing it
    // can no longer be restored, as its shape will be missing.
    if (snapshots_.empty() || !is_held_type(obj->get_object_type())) {
        return;
    }
    if (held_by_snapshot(obj->unique_id())) {
        retired_objects_.push_back(std::move(obj));
        return;
    }
    // No live snapshot needs obj, which is deleted on return. The occasion is used to sweep out
    // expired snapshots and the retired objects that were kept for them.
    std::erase_if(snapshots_, [](const std::weak_ptr<kernel::snapshot> &w) { return w.expired(); });
    std::erase_if(retired_objects_, [this](const std::unique_ptr<kernel::kernel_obj> &r) {
        return !held_by_snapshot(r->unique_id());
    });
}

bool kernel_system::held_by_snapshot(u64 id) const {
    for (const auto &weak : snapshots_) {
        // lock() keeps the snapshot alive while its ids are searched; an expired one counts as
        // holding nothing.
        if (auto snap = weak.lock(); snap && snap->holds(id)) {
            return true;
        }
    }
    return false;
}

} // namespace tavrin
