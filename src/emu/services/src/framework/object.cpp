/*
 * Holds reference-counted service objects and the handles that clients use for them. A handle
 * table takes a reference for each handle it gives out and drops it on removal; at zero the object
 * has its owner, such as the container here, remove it. The container keeps live objects sorted by
 * id, which its lookups depend on. An object removed while a live snapshot still lists its id is
 * set aside in a retained list, and loading that snapshot brings it back.
 */
#include <services/framework/object.h>

#include <algorithm>
#include <functional>

namespace tavrin::epoc {

// The owner may destroy the object inside remove, so nothing may touch the object after this call.
// Without an owner, reaching zero has no effect.
void ref_count_object::deref() {
    if (--count <= 0 && owner) {
        owner->remove(this);
    }
}

object_table::~object_table() {
    for (slot &s : slots) {
        if (s.object) {
            // Cleared first: a deref may reach code that looks at this table.
            ref_count_object *object = std::exchange(s.object, nullptr);
            object->deref();
        }
    }
}

// Gives a handle with the slot number, counted from 1, in the low 16 bits and an instance number
// in the high 16. The third slot with instance 5 gives 0x00050003. A result of 0 means a null
// object or a full table.
u32 object_table::add(ref_count_object *object) {
    if (!object) {
        return 0;
    }
    if (!free_slots.empty()) {
        // The free list is a min-heap, so the lowest free slot is used first; pop_heap moves that
        // index to the back, where it is read and dropped.
        std::pop_heap(free_slots.begin(), free_slots.end(), std::greater<>{});
        const u32 index = free_slots.back();
        free_slots.pop_back();
        // A reused slot gets a fresh instance number, which makes handles left over from its
        // former object fail in find. The mask wraps the number to 16 bits, as the slot and handle
        // can hold no more.
        const u32 now = (instance.load() + 1) & 0xFFFF;
        instance.store(now);
        slots[index] = {object, static_cast<u16>(now)};
        object->ref();
        return (index + 1) | (now << 16);
    }
    if (slots.size() >= max_slots) {
        return 0;
    }
    const u32 now = instance.fetch_add(1);
    slots.push_back({object, static_cast<u16>(now)});
    object->ref();
    return static_cast<u32>(slots.size()) | (now << 16);
}

// A handle is valid only if its slot number is in range, the slot is occupied and the instance
// numbers agree. Number 0 is refused first, since the index is the number minus one.
const object_table::slot *object_table::find(u32 handle) const {
    const u32 number = handle & 0xFFFF;
    if (number == 0 || number > slots.size()) {
        return nullptr;
    }
    const slot &s = slots[number - 1];
    if (!s.object || s.instance != (handle >> 16)) {
        return nullptr;
    }
    return &s;
}

bool object_table::remove(u32 handle) {
    if (!find(handle)) {
        return false;
    }
    const u32 index = (handle & 0xFFFF) - 1;
    // The slot is emptied and listed as free before the deref, because the deref may destroy the
    // object and run code that uses this table.
    ref_count_object *object = std::exchange(slots[index].object, nullptr);
    free_slots.push_back(index);
    std::push_heap(free_slots.begin(), free_slots.end(), std::greater<>{});
    object->deref();
    return true;
}

ref_count_object *object_table::get_raw(u32 handle) const {
    const slot *s = find(handle);
    return s ? s->object : nullptr;
}

// The free list is not saved, as it follows from which slots are empty. Slots 0 and 2 empty out of
// three gives a heap of 0 and 2.
void object_table::rebuild_free_slots() {
    free_slots.clear();
    for (u32 i = 0; i < slots.size(); ++i) {
        if (!slots[i].object) {
            free_slots.push_back(i);
        }
    }
    std::make_heap(free_slots.begin(), free_slots.end(), std::greater<>{});
}

void object_table::snapshot_state(kernel::state_archive &archive) {
    archive(instance);
    archive.visit(slots);
    if (archive.is_loading()) {
        rebuild_free_slots();
    }
}

} // namespace tavrin::epoc

namespace tavrin::service {

namespace {

bool contains(const std::vector<u32> &sorted, u32 id) { return std::binary_search(sorted.begin(), sorted.end(), id); }

// Finds the first object whose id is not below the one wanted, which may be a different object or
// the end, so callers must compare the id themselves.
auto find_id(std::vector<std::unique_ptr<epoc::ref_count_object>> &objects, u32 id) {
    return std::lower_bound(objects.begin(), objects.end(), id,
        [](const std::unique_ptr<epoc::ref_count_object> &o, u32 wanted) { return o->id < wanted; });
}

} // namespace

normal_object_container::~normal_object_container() { clear(); }

epoc::ref_count_object *normal_object_container::get_by_id(u32 id) {
    const std::lock_guard<std::recursive_mutex> guard(lock);
    auto it = find_id(objects, id);
    return (it != objects.end() && (*it)->id == id) ? it->get() : nullptr;
}

// The container holds the saved id lists weakly, so a list stops counting as soon as its snapshot
// is gone. Callers hold the lock.
bool normal_object_container::listed_by_live_snapshot(u32 id) const {
    for (const auto &weak : snapshot_id_lists) {
        if (const id_list list = weak.lock(); list && contains(*list, id)) {
            return true;
        }
    }
    return false;
}

bool normal_object_container::held_by_snapshot(u32 id) {
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return listed_by_live_snapshot(id);
}

// Takes the object out only if the very same object is listed under its id; another object with an
// equal id gives false.
bool normal_object_container::remove(epoc::ref_count_object *object) {
    if (!object) {
        return false;
    }
    // Destroyed once the lock is released: a bitmap's destructor takes the
    // server's heap lock, which is held around creation.
    std::unique_ptr<epoc::ref_count_object> taken;
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        auto it = find_id(objects, object->id);
        if (it == objects.end() || it->get() != object) {
            return false;
        }
        taken = std::move(*it);
        objects.erase(it);
        // Without snapshots the object is simply destroyed on return. Otherwise expired lists are
        // cleared first, and an object still listed by a live one is told of its retirement and
        // kept.
        if (!snapshot_id_lists.empty()) {
            purge_retained();
            if (listed_by_live_snapshot(taken->id)) {
                taken->on_retire();
                retained.push_back(std::move(taken));
            }
        }
    }
    return true;
}

void normal_object_container::purge_retained() {
    // The lock is recursive because remove and snapshot_state call this while already holding it.
    const std::lock_guard<std::recursive_mutex> guard(lock);
    std::erase_if(snapshot_id_lists, [](const auto &weak) { return weak.expired(); });
    std::vector<std::unique_ptr<epoc::ref_count_object>> keep;
    std::vector<std::unique_ptr<epoc::ref_count_object>> drop;
    for (auto &object : retained) {
        (listed_by_live_snapshot(object->id) ? keep : drop).push_back(std::move(object));
    }
    retained = std::move(keep);
    // Destroyed after the lists settle: a destructor may come back here.
    drop.clear();
}

// The lists are emptied under the lock and the objects destroyed after it is released, so a
// destructor that calls back finds an empty container. Live objects go one at a time from the
// highest id down.
void normal_object_container::clear() {
    std::vector<std::unique_ptr<epoc::ref_count_object>> live;
    std::vector<std::unique_ptr<epoc::ref_count_object>> old;
    {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        live = std::move(objects);
        old = std::move(retained);
        objects.clear();
        retained.clear();
        snapshot_id_lists.clear();
    }
    while (!live.empty()) {
        live.pop_back();
    }
    old.clear();
}

// Serves both directions, reading or writing as the archive dictates. No ids are stored beside the
// data, so the objects must be in the same order at load as at save.
void normal_object_container::save_objects(kernel::state_archive &archive) {
    for (auto &object : objects) {
        archive(object->count);
        archive.visit(object->name);
        object->snapshot_state(archive);
    }
}

// Saving records the live ids and each object's state. Loading sorts the existing objects by that
// list: if 1 and 2 were saved, 2 was then removed and 3 created, loading brings 2 back from the
// retained list and drops 3, unless another live snapshot lists it.
void normal_object_container::snapshot_state(kernel::state_archive &archive) {
    const std::lock_guard<std::recursive_mutex> guard(lock);
    if (!archive.is_loading()) {
        auto ids = std::make_shared<std::vector<u32>>();
        ids->reserve(objects.size());
        for (const auto &object : objects) {
            ids->push_back(object->id);
        }
        purge_retained();
        id_list list = std::move(ids);
        // Only a weak reference stays here; the archive's copy is what keeps the list alive, and
        // with it the retained objects.
        snapshot_id_lists.push_back(list);
        archive.visit(list);
        u32 next = next_id.load();
        archive(next);
        save_objects(archive);
        return;
    }

    id_list list;
    archive.visit(list);
    if (!list) {
        return;
    }
    u32 next = next_id.load();
    archive(next);
    std::vector<std::unique_ptr<epoc::ref_count_object>> candidates = std::move(objects);
    objects.clear();
    // Only objects that were live until now are told of the discard. Those in the retained list
    // were already told when they were retired, so they join the candidates afterwards.
    for (auto &object : candidates) {
        if (!contains(*list, object->id)) {
            object->on_discard();
        }
    }
    for (auto &object : retained) {
        candidates.push_back(std::move(object));
    }
    retained.clear();
    std::vector<std::unique_ptr<epoc::ref_count_object>> drop;
    for (auto &object : candidates) {
        if (contains(*list, object->id)) {
            objects.push_back(std::move(object));
        } else if (listed_by_live_snapshot(object->id)) {
            retained.push_back(std::move(object));
        } else {
            drop.push_back(std::move(object));
        }
    }
    // Retained objects were appended behind the live ones, so id order has to be restored before
    // lookups and before the states are read.
    std::sort(objects.begin(), objects.end(), [](const auto &a, const auto &b) { return a->id < b->id; });
    drop.clear();
    // The ids given after the save are given again, so that what runs after
    // a load gets the ids it got after the save; never one that an object
    // kept or a saved state still lists has.
    next_id.store(std::max(next, first_free_id()));
    save_objects(archive);
}

// Gives one more than the highest id among live objects, retained objects and live snapshot lists,
// or 1 when there are none. The last element of a list is its highest, since lists are made from
// objects in id order.
u32 normal_object_container::first_free_id() const {
    u32 highest = 0;
    for (const auto &object : objects) {
        highest = std::max(highest, object->id);
    }
    for (const auto &object : retained) {
        highest = std::max(highest, object->id);
    }
    for (const auto &weak : snapshot_id_lists) {
        if (const id_list list = weak.lock(); list && !list->empty()) {
            highest = std::max(highest, list->back());
        }
    }
    return highest + 1;
}

std::size_t normal_object_container::live_count() {
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return objects.size();
}

std::size_t normal_object_container::retained_count() {
    const std::lock_guard<std::recursive_mutex> guard(lock);
    return retained.size();
}

} // namespace tavrin::service
