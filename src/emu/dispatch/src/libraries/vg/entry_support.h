#pragma once

// What the OpenVG entry functions share: guest arrays read and written
// through the row's checked view with sizes in 64 bits, and the guard that
// turns whatever the drawing code throws into the API's answer and a normal
// return. Every row is registered through `add_row`, so no exception leaves
// a row. Guest OS thread, under the kernel lock.

#include "libraries/vg/context.h"

#include <bridge/guest_view.h>
#include <common/log.h>
#include <dispatch/table.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace tavrin::gnuVG {

// Elements a vector parameter can use at most; more are not read.
inline constexpr u64 max_vector_elements = 1024;

// Whether `bytes` from the view's start are all mapped, for writing when the
// entry writes them.
inline bool range_mapped(const hle::guest_view<> &view, u64 bytes,
                         hle::guest_access access = hle::guest_access::read) {
    return bytes == 0 || (view && view.mapped(bytes, access));
}

// Reads min(count, limit) elements of T after checking the whole range of
// count elements (for writing when they are written back); false with
// VG_ILLEGAL_ARGUMENT_ERROR when it fails.
template <typename T>
bool read_guest_array(Context &c, const hle::guest_view<> &view, s64 count, std::vector<T> &out,
                      u64 limit = max_vector_elements, hle::guest_access access = hle::guest_access::read) {
    out.clear();
    if (count <= 0) {
        return true;
    }
    const u64 wanted = static_cast<u64>(count);
    if (!range_mapped(view, wanted * sizeof(T), access)) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    out.resize(static_cast<std::size_t>(wanted < limit ? wanted : limit));
    return view.read_bytes(0, out.data(), out.size() * sizeof(T));
}

template <typename T>
bool write_guest_array(const hle::guest_view<> &view, const std::vector<T> &values) {
    return view.write_bytes(0, values.data(), values.size() * sizeof(T));
}

// Called only inside a catch block: answers the exception being handled on
// the context, when there is one. A NaN coordinate ends the drawing
// quietly; a failed allocation, exhausted ids and anything else a row lets
// out (logged) record VG_OUT_OF_MEMORY_ERROR, and a refusal of the budget
// keeps the VG_OUT_OF_MEMORY_ERROR it recorded. Never throws.
void answer_current_exception(Context *c) noexcept;

// Runs the body; what it throws is answered as above and gives `failure`.
template <typename R, typename F>
R guarded(Context &c, R failure, F &&body) {
    try {
        return body();
    } catch (...) {
        answer_current_exception(&c);
        return failure;
    }
}

template <typename F>
void guarded(Context &c, F &&body) {
    guarded(c, 0, [&] {
        body();
        return 0;
    });
}

// vgDestroy* of an object of kind T: a handle of another kind is a bad one.
template <typename T>
void destroy_object(system *sys, u32 handle) {
    GraphicState state;
    Context *c = get_active_context(sys, &state);
    if (c && c->get<T>(handle)) {
        c->dereference(state, handle);
    }
}

// Makes a T whose constructor throws Failure when its storage cannot be
// made; the handle, or 0 after the log line.
template <typename T, typename Failure, typename... Args>
u32 create_or_log(Context &c, const char *failure_line, Args &&...args) {
    return guarded(c, 0u, [&]() -> u32 {
        try {
            common::host_memory_charge entry = c.charge_entry();
            auto object = std::make_shared<T>(&c, std::forward<Args>(args)...);
            c.enter(object, std::move(entry));
            return object->get_handle();
        } catch (const Failure &) {
            LOG_ERROR(hle_dispatcher, "{}", failure_line);
            return 0;
        }
    });
}

// A row around the host function `Fn`: what it lets out is answered on the
// calling thread's context as `guarded` answers it, and the row returns
// `Failure` (converted to its result type).
template <auto Fn, auto Failure>
struct guarded_row;

template <typename R, typename... Args, R (*Fn)(system *, Args...), auto Failure>
struct guarded_row<Fn, Failure> {
    static R call(system *sys, Args... args) {
        try {
            return Fn(sys, args...);
        } catch (...) {
            answer_current_exception(find_current_context(sys));
            if constexpr (!std::is_void_v<R>) {
                return static_cast<R>(Failure);
            }
        }
    }
};

template <auto Fn, auto Failure = 0>
void add_row(dispatch::table_builder &rows, u32 number, const char *name) {
    rows.add(number, &guarded_row<Fn, Failure>::call, name);
}

} // namespace tavrin::gnuVG
