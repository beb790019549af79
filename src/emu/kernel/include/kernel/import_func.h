#pragma once

#include <common/types.h>

#include <functional>
#include <string>
#include <unordered_map>

namespace tavrin {
class kernel_system;
namespace kernel {
class process;
}
namespace arm {
class core;
}

namespace hle {
// One executive-call table entry: the argument bridge around a handler.
struct epoc_import_func {
    std::function<void(kernel_system *, kernel::process *, arm::core *)> func;
    std::string name;
};

using func_map = std::unordered_map<u32, epoc_import_func>;
} // namespace hle
} // namespace tavrin
