#include <kernel/ldd.h>

namespace tavrin::ldd {

factory::factory(kernel_system *kern, system *sys)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access), sys(sys) {
    obj_type = kernel::object_type::logical_device;
}

channel::channel(kernel_system *kern, system *sys, epoc::version ver)
    : kernel::kernel_obj(kern, "", nullptr, kernel::access_type::global_access), sys(sys), ver(ver) {
    obj_type = kernel::object_type::logical_channel;
}

} // namespace tavrin::ldd
