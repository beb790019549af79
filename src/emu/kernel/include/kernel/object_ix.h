#pragma once

#include <kernel/state_archive.h>
#include <kernel/types.h>

#include <array>
#include <memory>
#include <vector>

namespace tavrin::common {
class chunkyseri;
}

namespace tavrin::kernel {

class kernel_obj;

constexpr u32 invalid_handle = 0xFFFFFFFF;
constexpr u32 current_thread_handle = 0xFFFF0001;
constexpr u32 current_process_handle = 0xFFFF0000;
constexpr std::size_t handle_slot_count = 32768;

struct handle_inspect_info {
    bool special = false;
    u32 raw = 0;
    bool thread_owned = false;
    bool kernel_owned = false;
    bool no_close = false;
    u32 slot = 0;
    u32 instance = 0;
};

handle_inspect_info inspect_handle(u32 handle);

struct object_ix_record {
    kernel_obj *object = nullptr;
    u32 handle = 0;
    bool free = true;
};

class object_ix {
    u64 uid_;
    u32 next_instance_ = 0;
    // The slots up to the highest one taken so far (since the last load);
    // those past the end are free. Grown on demand (at most
    // handle_slot_count), so that a thread's or process's table costs only
    // what it holds, to make and to save.
    std::vector<object_ix_record> slots_;
    std::vector<u32> made_handles_;
    handle_array_owner owner_;
    u64 count_ = 0;
    kernel_system *kern_;

    bool instance_checked() const;

public:
    object_ix(kernel_system *kern, handle_array_owner owner);
    ~object_ix();

    object_ix(const object_ix &) = delete;
    object_ix &operator=(const object_ix &) = delete;

    u32 make_handle(std::size_t index);
    u32 add_object(kernel_obj *object);
    kernel_obj *get_object(u32 handle);
    int close(u32 handle);
    u32 duplicate(u32 handle);
    bool has(kernel_obj *object) const;
    u32 count(kernel_obj *object) const;
    u32 last_handle();
    void reset();

    u64 unique_id() const { return uid_; }
    u64 object_count() const { return count_; }
    handle_array_owner owner() const { return owner_; }

    void snapshot_state(state_archive &archive);
    void do_state(common::chunkyseri &seri);
};

} // namespace tavrin::kernel
