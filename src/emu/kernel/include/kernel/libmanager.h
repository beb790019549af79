#pragma once

#include <kernel/import_func.h>

#include <common/types.h>

namespace tavrin {
class io_system;
class memory_system;
class kernel_system;

namespace hle {
// The kernel's loader and executive-call entry.
class lib_manager {
    kernel_system *kern_;
    io_system *io_;
    memory_system *mem_;
    func_map svc_funcs_;

public:
    lib_manager(kernel_system *kern, io_system *io, memory_system *mem);

    bool call_svc(u32 number);
    func_map &get_svc_table() { return svc_funcs_; }
};
} // namespace hle
} // namespace tavrin
