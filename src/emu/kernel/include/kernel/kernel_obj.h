/*
 * Gives kernel objects their shared name, owner, type tag and use count, and leaves type-specific
 * behaviour to virtual functions. kernel_system keeps the objects in one list per type, and the
 * owner pointer here is a plain link that frees nothing. Openings raise the count, and a drop may
 * destroy the object.
 */
#pragma once

#include <kernel/state_archive.h>
#include <kernel/types.h>

#include <string>
#include <vector>

namespace tavrin::common {
class chunkyseri;
}

namespace tavrin::kernel {

class process;

class kernel_obj {
protected:
    std::string obj_name;
    kernel_obj *owner;
    kernel_system *kern;
    access_type access;
    // The constructor of a derived class must set this: kernel_system::create reads it straight
    // afterwards to choose the owning list.
    object_type obj_type = object_type::unused_10;
    // Once a drop answers 1, the caller must not use its pointer again.
    s32 access_count = 0;
    u64 uid;

public:
    kernel_obj(kernel_system *kern, const std::string &name, kernel_obj *owner, access_type access);
    virtual ~kernel_obj() = default;

    kernel_obj(const kernel_obj &) = delete;
    kernel_obj &operator=(const kernel_obj &) = delete;

    virtual void destroy();
    virtual void open_to(process *) {}
    virtual std::string name() const { return obj_name; }
    virtual void increase_access_count() { ++access_count; }
    // 1 when this drop destroyed the object.
    virtual int decrease_access_count();
    virtual void rename(const std::string &new_name) { obj_name = new_name; }
    virtual void do_state(common::chunkyseri &seri);
    virtual void snapshot_state(state_archive &archive);
    virtual void snapshot_shape(std::vector<u64> &) {}

    void full_name(std::string &out) const;
    std::string full_name() const {
        std::string out;
        full_name(out);
        return out;
    }

    u64 unique_id() const { return uid; }
    object_type get_object_type() const { return obj_type; }
    access_type get_access_type() const { return access; }
    s32 get_access_count() const { return access_count; }
    kernel_obj *get_owner() const { return owner; }
    kernel_system *get_kernel() const { return kern; }
};

} // namespace tavrin::kernel
