#pragma once

// What the OpenVG entry functions share: guest arrays read and written
// through the row's checked view with sizes in 64 bits, and the guard that
// turns the drawing code's exceptions into a normal return. Guest OS
// thread, under the kernel lock.

#include "libraries/vg/context.h"

#include <bridge/guest_view.h>
#include <common/log.h>

#include <cstring>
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

// Runs the body; a NaN coordinate ends it quietly, id exhaustion records
// VG_OUT_OF_MEMORY_ERROR; both give `failure`.
template <typename R, typename F>
R guarded(Context &c, R failure, F &&body) {
    try {
        return body();
    } catch (const CoordinateIsNaN &) {
        return failure;
    } catch (const IDAllocator<u32>::NoIDAvailable &) {
        c.set_error(vg::out_of_memory_error);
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
            auto object = std::make_shared<T>(&c, std::forward<Args>(args)...);
            c.enter(object);
            return object->get_handle();
        } catch (const Failure &) {
            LOG_ERROR(hle_dispatcher, "{}", failure_line);
            return 0;
        }
    });
}

} // namespace tavrin::gnuVG
