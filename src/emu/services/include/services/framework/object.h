#pragma once

// Objects that host servers hand to their clients by handle (open files,
// fonts, bitmaps...), the container of a server that owns them, and the
// handle table of a session.
//
// A saved state lists the ids of the objects alive when it was taken; an
// object that dies while some saved state still lists it is retired to a
// side list rather than destroyed, so that restoring that state brings the
// very same object (and every pointer to it) back. The next id goes with the
// state too, raised past every id still alive or listed.
//
// Threads: the OS thread under the kernel lock. The container's recursive
// lock also guards its lists against a saved state taken from another
// thread; a handle table has no lock of its own.

#include <common/types.h>
#include <kernel/state_archive.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace tavrin::service {
class normal_object_container;
}

namespace tavrin::epoc {

class ref_count_object {
public:
    u32 id = 0;
    s32 count = 0;
    std::string name;
    service::normal_object_container *owner = nullptr;

    ref_count_object() = default;
    ref_count_object(const ref_count_object &) = delete;
    ref_count_object &operator=(const ref_count_object &) = delete;
    virtual ~ref_count_object() = default;

    virtual void ref() { ++count; }
    // At 0 the owner removes (destroys or retires) the object: touch nothing
    // of it after this returns.
    virtual void deref();
    virtual void snapshot_state(kernel::state_archive &) {}
    // Moved aside for a saved state that still lists it.
    virtual void on_retire() {}
    // Alive now but not in the state being restored.
    virtual void on_discard() {}
};

// Handles: bits 0-15 the slot number (index + 1; 0 is never a handle), bits
// 16-31 the instance counter when the handle was made. A slot keeps that
// instance, so a stale handle to a reused slot is not found.
class object_table {
public:
    struct slot {
        ref_count_object *object = nullptr;
        u16 instance = 0;
    };

    // The slot number has 16 bits.
    static constexpr std::size_t max_slots = 0xFFFF;

    object_table() = default;
    object_table(const object_table &) = delete;
    object_table &operator=(const object_table &) = delete;
    ~object_table();

    // Takes a reference; 0 when the table is full or the object is null.
    u32 add(ref_count_object *object);
    // Drops the handle's reference; false for a handle not found.
    bool remove(u32 handle);
    ref_count_object *get_raw(u32 handle) const;
    template <typename T>
    T *get(u32 handle) const {
        if constexpr (std::is_final_v<T>) {
            // Nothing derives from T: its exact type answers, without the
            // walk of a dynamic_cast on every message.
            ref_count_object *raw = get_raw(handle);
            return raw && typeid(*raw) == typeid(T) ? static_cast<T *>(raw) : nullptr;
        } else {
            return dynamic_cast<T *>(get_raw(handle));
        }
    }

    std::size_t slot_count() const { return slots.size(); }
    std::size_t live_count() const { return slots.size() - free_slots.size(); }

    // The instance counter, then the slots (their objects come back through
    // their container), as a session saves and restores them.
    void snapshot_state(kernel::state_archive &archive);

private:
    std::atomic<u32> instance{1};
    std::vector<slot> slots;
    // Indices of empty slots as a min-heap: the lowest one is reused first
    // without scanning a full table.
    std::vector<u32> free_slots;

    const slot *find(u32 handle) const;
    void rebuild_free_slots();
};

} // namespace tavrin::epoc

namespace tavrin::service {

class normal_object_container {
public:
    normal_object_container() = default;
    normal_object_container(const normal_object_container &) = delete;
    normal_object_container &operator=(const normal_object_container &) = delete;
    virtual ~normal_object_container();

    template <typename T, typename... Args>
    T *make_new(Args &&...args) {
        static_assert(std::is_base_of_v<epoc::ref_count_object, T>, "containers hold reference-counted objects");
        auto object = std::make_unique<T>(std::forward<Args>(args)...);
        T *raw = object.get();
        raw->id = next_id.fetch_add(1);
        raw->owner = this;
        const std::lock_guard<std::recursive_mutex> guard(lock);
        // Ids only grow, so appending keeps the list sorted.
        objects.push_back(std::move(object));
        return raw;
    }

    // The live object with that id, or null.
    epoc::ref_count_object *get_by_id(u32 id);
    // The first live object, in id order, for which the test holds; null
    // when none does.
    template <typename F>
    epoc::ref_count_object *find_if(F &&test) {
        const std::lock_guard<std::recursive_mutex> guard(lock);
        for (const auto &object : objects) {
            if (test(object.get())) {
                return object.get();
            }
        }
        return nullptr;
    }
    template <typename T>
    T *get(u32 id) {
        return dynamic_cast<T *>(get_by_id(id));
    }

    // Destroys the object, or retires it while a saved state lists it. False
    // when it is not a live object of this container.
    virtual bool remove(epoc::ref_count_object *object);
    // Destroys every object, retired ones included, and forgets the saved
    // states' lists.
    virtual void clear();

    bool held_by_snapshot(u32 id);
    // Forgets the lists of deleted saved states and destroys the retired
    // objects that no remaining list holds.
    void purge_retained();

    void snapshot_state(kernel::state_archive &archive);

    std::size_t live_count();
    std::size_t retained_count();

private:
    using id_list = std::shared_ptr<const std::vector<u32>>;

    std::vector<std::unique_ptr<epoc::ref_count_object>> objects; // ascending id
    std::recursive_mutex lock;
    std::atomic<u32> next_id{1};
    std::vector<std::weak_ptr<const std::vector<u32>>> snapshot_id_lists;
    std::vector<std::unique_ptr<epoc::ref_count_object>> retained;

    bool listed_by_live_snapshot(u32 id) const;
    // One past the highest id of a live or kept object or of a live saved
    // state's list.
    u32 first_free_id() const;
    void save_objects(kernel::state_archive &archive);
};

} // namespace tavrin::service
