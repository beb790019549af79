#pragma once

// Probe host functions over every row of the program's table: each records
// the bits of the arguments its bridge read and returns a chosen word.

#include "stand_in_rows.h"

#include <bit>
#include <type_traits>
#include <vector>

namespace tavrin::dispatch::test {

// What a probe host function received, each argument as its bits.
inline std::vector<std::vector<u64>> probe_calls;
inline u32 probe_result = 0;

template <typename A>
u64 bits(const A &a) {
    if constexpr (std::is_same_v<A, float>) {
        return std::bit_cast<u32>(a);
    } else if constexpr (std::is_same_v<A, bool>) {
        return a ? 1 : 0;
    } else if constexpr (hle::is_guest_view_v<A>) {
        return a.guest_address();
    } else if constexpr (hle::is_guest_ptr_v<A>) {
        return a.ptr_address;
    } else {
        return static_cast<u64>(static_cast<std::make_unsigned_t<A>>(a));
    }
}

template <typename R>
R probe_return() {
    if constexpr (std::is_same_v<R, float>) {
        return std::bit_cast<float>(probe_result);
    } else if constexpr (std::is_same_v<R, bool>) {
        return probe_result != 0;
    } else if constexpr (hle::is_guest_ptr_v<R>) {
        return R(probe_result);
    } else {
        return static_cast<R>(probe_result);
    }
}

template <typename R, typename... Args>
R record(Args... args) {
    probe_calls.push_back({bits(args)...});
    if constexpr (!std::is_void_v<R>) {
        return probe_return<R>();
    }
}

template <u32 Number, typename R, typename... Args>
struct device_probe {
    static R call(system *, Args... args) { return record<R>(args...); }
};
template <typename R, typename... Args>
struct graphics_probe {
    static R call(system *, Args... args) { return record<R>(args...); }
};

// The program's rows with probes in place of the stand-ins.
inline const dispatch_table &probe_table() {
    static const dispatch_table table = [] {
        table_builder rows;
        add_stand_in_rows<device_probe, graphics_probe>(rows);
        return rows.take();
    }();
    return table;
}

} // namespace tavrin::dispatch::test
