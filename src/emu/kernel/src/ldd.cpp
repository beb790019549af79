#include <kernel/ldd.h>

namespace tavrin::ldd {

factory::factory(kernel_system *kern, system *sys)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access), sys(sys) {
    obj_type = kernel::object_type::logical_device;
}

// Out of line, so the type's tables live here once.
factory::~factory() = default;

channel::channel(kernel_system *kern, system *sys, epoc::version ver)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access), sys(sys), ver(ver) {
    obj_type = kernel::object_type::logical_channel;
}

channel::~channel() = default;

void channel::set_owner(kernel::kernel_obj *new_owner) {
    if (new_owner == owner) {
        return;
    }
    // Counted up first: dropping the old owner may end it.
    if (new_owner) {
        new_owner->increase_access_count();
    }
    kernel::kernel_obj *old = owner;
    owner = new_owner;
    if (old) {
        old->decrease_access_count();
    }
}

} // namespace tavrin::ldd
