#pragma once

#include <common/types.h>

#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace tavrin {
class kernel_system;
namespace kernel {
class process;
}
namespace arm {
class core;
}

namespace hle {
// The call behind a table entry: a plain function when one is given (a bridge
// made at compile time, a lambda without captures), else any callable. The
// executive calls go through the plain function: one indirect call, no
// std::function in between.
class import_call {
public:
    using direct_fn = void (*)(kernel_system *, kernel::process *, arm::core *);
    using general_fn = std::function<void(kernel_system *, kernel::process *, arm::core *)>;

    import_call() = default;
    import_call(std::nullptr_t) {}
    import_call(direct_fn fn)
        : direct_(fn) {}
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, import_call> &&
                 std::is_invocable_v<F &, kernel_system *, kernel::process *, arm::core *>)
    import_call(F fn) {
        if constexpr (std::is_convertible_v<F, direct_fn>) {
            direct_ = fn;
        } else {
            general_ = std::move(fn);
        }
    }

    void operator()(kernel_system *kern, kernel::process *pr, arm::core *core) const {
        if (direct_) {
            direct_(kern, pr, core);
        } else {
            general_(kern, pr, core);
        }
    }
    explicit operator bool() const { return direct_ != nullptr || static_cast<bool>(general_); }

private:
    direct_fn direct_ = nullptr;
    general_fn general_;
};

// One executive-call table entry: the argument bridge around a handler.
struct epoc_import_func {
    import_call func;
    std::string name;
};

using func_map = std::unordered_map<u32, epoc_import_func>;
} // namespace hle
} // namespace tavrin
