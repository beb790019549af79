/*
 * Hands out guest handles from a table of slots and turns them back into kernel objects. A handle
 * packs a slot index, an instance number and owner bits, so a lookup goes straight to its slot.
 * Adding an object takes a reference, which closing the handle or resetting the table gives back.
 * Both empty the slot first, then see whether a process that never ran has lost its last handle,
 * and then release. Two separate routines save the table: one for snapshots, one for the sectioned
 * state stream.
 */
#include <kernel/kernel.h>
#include <kernel/object_ix.h>
#include <kernel/process.h>
#include <kernel/thread.h>

#include <common/chunkyseri.h>

#include <algorithm>
#include <utility>

namespace tavrin::kernel {

// Splits a handle into its bit fields without looking at a table. 0x40030005, for example, is
// thread-owned, with instance 3 and slot 5. The thread test wants bit 31 clear and bit 30 set, so
// a special handle is not reported as thread-owned.
handle_inspect_info inspect_handle(u32 handle) {
    handle_inspect_info info;
    info.special = handle & 0x80000000;
    info.raw = handle;
    info.thread_owned = (handle >> 30) == 1;
    info.kernel_owned = handle & 0x20000000;
    info.no_close = handle & 0x8000;
    info.slot = handle & 0x7FFF;
    info.instance = (handle >> 16) & 0x1FFF;
    return info;
}

object_ix::object_ix(kernel_system *kern, handle_array_owner owner)
    : uid_(kern->next_uid()), owner_(owner), kern_(kern) {}

object_ix::~object_ix() = default;

// Where this is false, the slot index alone picks the record, so an old handle resolves to
// whatever its slot holds now.
bool object_ix::instance_checked() const { return !kern_->is_first_generation(); }

namespace {

// The table the handle left first: a duplicate most often lies there.
bool held_anywhere(kernel_system *kern, const object_ix &from, kernel_obj *obj) {
    if (from.has(obj) || (kern->kernel_handles() && kern->kernel_handles()->has(obj))) {
        return true;
    }
    for (const auto &p : kern->list(object_type::process)) {
        if (static_cast<process *>(p.get())->process_handles.has(obj)) {
            return true;
        }
    }
    for (const auto &t : kern->list(object_type::thread)) {
        if (static_cast<thread *>(t.get())->thread_handles.has(obj)) {
            return true;
        }
    }
    return false;
}

// A process made but never resumed ends with the last handle to it, as on
// the phone: no one could resume it any more, and it would hold its code,
// memory and threads until the device resets. Called with the closed
// handle's reference still counted, so the process outlives its kill here.
void handle_gone(kernel_system *kern, const object_ix &from, kernel_obj *obj) {
    // The type test has to come before the cast below.
    if (kern->is_wiping_out() || obj->get_object_type() != object_type::process) {
        return;
    }
    auto *pr = static_cast<process *>(obj);
    // The cheap tests stand first, as held_anywhere may walk the tables of every process and
    // thread. The closed slot is already free by now, so the search can't find the handle that is
    // going away.
    if (pr->exit_type != entity_exit_type::pending || !pr->primary_thread ||
        pr->primary_thread->state != thread_state::create || held_anywhere(kern, from, pr)) {
        return;
    }
    pr->kill(entity_exit_type::kill, u"Kill", 0);
}

} // namespace

// Index 5 with instance 3 gives 0x00030005 in a process table, 0x20030005 in the kernel's and
// 0x40030005 in a thread's. Bit 15 stays clear.
u32 object_ix::make_handle(std::size_t index) {
    u32 handle = ((next_instance_ << 16) & 0x1FFF0000) | (static_cast<u32>(index) & 0x7FFF);
    if (owner_ == handle_array_owner::kernel) {
        handle |= 0x20000000;
    } else if (owner_ == handle_array_owner::thread) {
        handle |= 0x40000000;
    }
    made_handles_.push_back(handle);
    return handle;
}

// Takes the lowest free slot and lengthens the table by one record when none is free. One object
// may sit in several slots, each with a reference of its own. A full table yields invalid_handle
// and takes no reference.
u32 object_ix::add_object(kernel_obj *object) {
    auto &slots = slots_;
    for (std::size_t i = 0; i < handle_slot_count; ++i) {
        if (i == slots.size()) {
            slots.emplace_back();
        }
        if (!slots[i].free) {
            continue;
        }
        // Instance 0 is skipped, so no handle is ever 0.
        next_instance_ = (next_instance_ + 1) & 0x1FFF;
        // The count runs from 1 to 0x1FFF and then wraps. A reused slot thus gets a handle unlike
        // its last one, until 8191 further adds bring the same instance round again.
        if (next_instance_ == 0) {
            next_instance_ = 1;
        }
        slots[i].object = object;
        slots[i].handle = make_handle(i);
        slots[i].free = false;
        object->increase_access_count();
        ++count_;
        return slots[i].handle;
    }
    return invalid_handle;
}

kernel_obj *object_ix::get_object(u32 handle) {
    if ((handle & 0x7FFF) >= slots_.size()) {
        return nullptr;
    }
    const auto &rec = slots_[handle & 0x7FFF];
    if (rec.free || !rec.object) {
        return nullptr;
    }
    // Bit 15 is masked out of the caller's handle since stored handles don't carry it. close
    // compares the whole handle, so with instance checks on, a handle with that bit set can be
    // used but not closed.
    if (instance_checked() && (handle & 0xFFFF7FFF) != rec.handle) {
        return nullptr;
    }
    return rec.object;
}

int object_ix::close(u32 handle) {
    if ((handle & 0x7FFF) >= slots_.size()) {
        return -1;
    }
    auto &rec = slots_[handle & 0x7FFF];
    if (rec.free || !rec.object) {
        return -1;
    }
    if (instance_checked() && handle != rec.handle) {
        return -1;
    }
    // Object and handle are copied out and the slot is freed before the release, so code reached
    // from there finds the table already consistent.
    kernel_obj *obj = rec.object;
    const u32 stored = rec.handle;
    rec.object = nullptr;
    rec.handle = 0;
    rec.free = true;
    --count_;
    auto it = std::find(made_handles_.begin(), made_handles_.end(), stored);
    // A miss is normal: last_handle may have taken this handle off the list already.
    if (it != made_handles_.end()) {
        made_handles_.erase(it);
    }
    handle_gone(kern_, *this, obj);
    return obj->decrease_access_count();
}

u32 object_ix::duplicate(u32 handle) {
    if (owner_ == handle_array_owner::process && !inspect_handle(handle).thread_owned) {
        return invalid_handle;
    }
    kernel_obj *obj = get_object(handle);
    if (!obj) {
        return invalid_handle;
    }
    // The copy gets its own slot, instance and reference, so closing one handle leaves the other
    // valid.
    return add_object(obj);
}

bool object_ix::has(kernel_obj *object) const {
    return std::any_of(slots_.begin(), slots_.end(),
                       [object](const object_ix_record &r) { return !r.free && r.object == object; });
}

u32 object_ix::count(kernel_obj *object) const {
    return static_cast<u32>(std::count_if(slots_.begin(), slots_.end(), [object](const object_ix_record &r) {
        return !r.free && r.object == object;
    }));
}

// Takes the newest handle off the list but leaves it open, so repeated calls step back through
// earlier ones. The result 0 for an empty list can't be mistaken for a handle.
u32 object_ix::last_handle() {
    if (made_handles_.empty()) {
        return 0;
    }
    const u32 h = made_handles_.back();
    made_handles_.pop_back();
    return h;
}

void object_ix::reset() {
    // By index: a release may reach this table again.
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        auto &rec = slots_[i];
        if (!rec.free) {
            kernel_obj *obj = rec.object;
            rec.object = nullptr;
            rec.handle = 0;
            rec.free = true;
            if (obj) {
                handle_gone(kern_, *this, obj);
                obj->decrease_access_count();
            }
        }
    }
    made_handles_.clear();
    count_ = 0;
}

// Stores used slots together with their index, since the low bits of a handle name the slot and a
// record must return to the same place. A load rebuilds the table with free records in the gaps
// and drops indexes past the limit. It changes no reference counts.
void object_ix::snapshot_state(state_archive &archive) {
    std::vector<std::pair<u32, object_ix_record>> used;
    if (!archive.is_loading()) {
        for (u32 i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].free) {
                used.emplace_back(i, slots_[i]);
            }
        }
    }
    archive.visit(used);
    if (archive.is_loading()) {
        slots_.clear();
        for (const auto &[index, rec] : used) {
            if (index >= handle_slot_count) {
                continue;
            }
            if (index >= slots_.size()) {
                slots_.resize(index + 1);
            }
            slots_[index] = rec;
        }
    }
    u64 instance = next_instance_;
    archive(instance);
    next_instance_ = static_cast<u32>(instance);
    archive.visit(made_handles_);
    archive(count_);
}

void object_ix::do_state(common::chunkyseri &seri) {
    auto section = seri.section("ObjectIx", 1, 1);
    if (!section.data) {
        return;
    }
    u64 instance = next_instance_;
    seri.absorb(uid_);
    seri.absorb(instance);
    next_instance_ = static_cast<u32>(instance);
    seri.absorb(owner_);
    // The reader takes exactly this many slot entries, so count_ must equal the number of used
    // slots written below.
    u32 used = static_cast<u32>(count_);
    seri.absorb(used);
    if (seri.is_reading()) {
        for (u32 n = 0; n < used; ++n) {
            u32 index = 0, handle = 0;
            u64 obj_uid = 0;
            seri.absorb(index);
            seri.absorb(obj_uid);
            seri.absorb(handle);
            if ((index & 0x7FFF) >= slots_.size()) {
                slots_.resize((index & 0x7FFF) + 1);
            }
            auto &rec = slots_[index & 0x7FFF];
            rec.free = false;
            rec.handle = handle;
        }
        count_ = used;
    } else {
        // Going from the highest slot down lets the first entry read back size the table at once.
        // Testing before the decrement keeps the unsigned index from wrapping below 0.
        for (std::size_t i = slots_.size(); i-- > 0;) {
            auto &rec = slots_[i];
            if (rec.free) {
                continue;
            }
            u32 index = static_cast<u32>(i);
            u64 obj_uid = rec.object ? rec.object->unique_id() : 0;
            seri.absorb(index);
            seri.absorb(obj_uid);
            seri.absorb(rec.handle);
        }
    }
    u32 made = static_cast<u32>(made_handles_.size());
    seri.absorb(made);
    // On writing, the size is already right and this changes nothing.
    made_handles_.resize(made);
    for (auto &h : made_handles_) {
        seri.absorb(h);
    }
}

} // namespace tavrin::kernel
