#pragma once

#include <dispatch/table.h>

#include <common/log.h>
#include <kernel/svc/call_support.h>

#include <type_traits>

namespace tavrin::dispatch {

// A device-side function whose service comes later: the guest driver sees
// "not supported" (a null handle, false), and the log says which number.
template <u32 Number, typename R, typename... Args>
struct unserved {
    static R call(system *, Args...) {
        LOG_WARN(hle_dispatcher, "Dispatch function 0x{:X} is not supported yet", Number);
        if constexpr (std::is_same_v<R, s32>) {
            return epoc::error::not_supported;
        } else if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};

// A graphics entry function not built yet: does nothing, and gives 0.
template <typename R, typename... Args>
struct unbuilt {
    static R call(system *, Args...) {
        if constexpr (!std::is_void_v<R>) {
            return R{};
        }
    }
};

} // namespace tavrin::dispatch
