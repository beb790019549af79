/*
 * Base behaviour of kernel objects: naming, saved state and lifetime by access count. An object
 * holds one count on its owner from construction until its destroy call, and an object whose own
 * count reaches zero is handed to the kernel to be destroyed.
 */
#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>

#include <common/chunkyseri.h>
#include <common/log.h>

namespace tavrin::kernel {

kernel_obj::kernel_obj(kernel_system *kern, const std::string &name, kernel_obj *owner, access_type access)
    : obj_name(name), owner(owner), kern(kern), access(access), uid(kern->next_uid()) {
    // Drops one trailing zero character, which would otherwise be part of the name in comparisons.
    if (!obj_name.empty() && obj_name.back() == '\0') {
        obj_name.pop_back();
    }
    if (owner) {
        owner->increase_access_count();
    }
}

void kernel_obj::destroy() {
    if (owner) {
        owner->decrease_access_count();
    }
}

// Returns 1 if this call had the object destroyed, and 0 otherwise. After a 1 the caller must not
// touch the object again.
int kernel_obj::decrease_access_count() {
    // While the kernel is being wiped out, counts are left alone, so no object is destroyed from
    // here.
    if (kern->is_wiping_out()) {
        return 0;
    }
    if (access_count <= 0) {
        // A count dropped twice: the object may be gone already for whoever
        // still holds it, so the fault is reported rather than hidden.
        LOG_ERROR(kernel, "Access count of {} (id {}) would drop below zero", obj_name, uid);
        return 0;
    }
    if (access_count-- == 1) {
        kern->destroy(this);
        return 1;
    }
    return 0;
}

// Appends to out without clearing it. A local object "Lock" owned by "App" gives "App::Lock";
// other access types give the bare name.
void kernel_obj::full_name(std::string &out) const {
    if (owner && access == access_type::local_access) {
        owner->full_name(out);
        out += "::";
    }
    out += name();
}

void kernel_obj::do_state(common::chunkyseri &seri) {
    auto section = seri.section("KernelObject", 1, 1);
    if (!section.data) {
        return;
    }
    seri.absorb(obj_name);
    seri.absorb(uid);
    seri.absorb(obj_type);
    seri.absorb(access);
    seri.absorb(access_count);
}

void kernel_obj::snapshot_state(state_archive &archive) {
    archive.visit(obj_name);
    archive(owner, access, access_count);
}

} // namespace tavrin::kernel
