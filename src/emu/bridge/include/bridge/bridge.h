#pragma once

#include <bridge/arg_layout.h>
#include <bridge/guest_copy.h>
#include <bridge/ptr.h>
#include <bridge/read_arg.h>
#include <bridge/return_value.h>

#include <cpu/arm.h>

#include <array>
#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tavrin::hle {

// The body of a bridge: reads every argument at its layout, in declaration
// order, and calls the handler with the context first. Inlined into each
// bridge, so that a bridge made at compile time calls its handler directly.
template <typename T, typename R, typename... Args, std::size_t... I>
    requires std::is_void_v<R>
[[gnu::always_inline]] inline void call(R (*fn)(T *, Args...),
                                        const std::array<arg_layout, sizeof...(Args)> &layouts,
                                        std::integer_sequence<std::size_t, I...>, arm::core *core,
                                        kernel::process *process, T *context) {
    static_cast<void>(core); // unused by handlers without arguments
    static_cast<void>(process);
    // Braced initialisation reads the arguments left to right.
    std::tuple<Args...> args{read<Args>(core, layouts[I], process)...};
    fn(context, std::get<I>(args)...);
}

// The same for a handler with a result, which goes to R0.
template <typename T, typename R, typename... Args, std::size_t... I>
    requires(!std::is_void_v<R>)
[[gnu::always_inline]] inline void call(R (*fn)(T *, Args...),
                                        const std::array<arg_layout, sizeof...(Args)> &layouts,
                                        std::integer_sequence<std::size_t, I...>, arm::core *core,
                                        kernel::process *process, T *context) {
    static_cast<void>(process);
    std::tuple<Args...> args{read<Args>(core, layouts[I], process)...};
    write_return_value<R>(core, fn(context, std::get<I>(args)...));
}

// The table callable around a handler R fn(T*, Args...). Its layouts are a
// constant of the signature and the callable holds only the function pointer,
// so a call allocates nothing.
template <typename T, typename R, typename... Args>
std::function<void(T *, kernel::process *, arm::core *)> bridge(R (*fn)(T *, Args...)) {
    static_assert((!std::is_reference_v<Args> && ...), "bridged arguments are passed by value");
    return [fn](T *context, kernel::process *process, arm::core *core) {
        call(fn, arg_layouts_v<Args...>, std::index_sequence_for<Args...>{}, core, process, context);
    };
}

namespace detail {

template <typename F>
struct bridged_handler;

template <typename T, typename R, typename... Args>
struct bridged_handler<R (*)(T *, Args...)> {
    template <R (*fn)(T *, Args...)>
    static void call_fn(T *context, kernel::process *process, arm::core *core) {
        call(fn, arg_layouts_v<Args...>, std::index_sequence_for<Args...>{}, core, process, context);
    }
};

} // namespace detail

// The same bridge as a plain function, for a handler known at compile time:
// its table entry calls it through one function pointer, with the handler
// and the argument reads folded into it.
template <auto fn>
constexpr auto bridge() {
    return &detail::bridged_handler<decltype(fn)>::template call_fn<fn>;
}

} // namespace tavrin::hle
