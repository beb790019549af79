#pragma once

// One guest thread with an OpenGL ES 1 context current on a surface, over
// the kernel harness's mock core: rows of the dispatch table are called by
// number with their arguments in r0-r3 and the stack words, as guest code
// calls them, and guest arrays live in mapped pages.

#include "libraries/egl/egl_controller.h"
#include "libraries/gles1/gles1_context.h"
#include "libraries/gles_shared/gles_entry.h"

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>

#include "support/harness.h"

#include <bridge/guest_copy.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

namespace tavrin::dispatch::test {

inline u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline float as_float(u32 u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

inline u32 fx(double v) {
    return static_cast<u32>(static_cast<s32>(v * 65536.0));
}

struct gles_world {
    static constexpr address stack_top = 0x70000;
    static constexpr address data_at = 0x100000; // 64 pages for arrays
    static constexpr u32 data_size = 0x40000;
    static constexpr address out_at = 0x200000;

    kernel::test::kernel_harness h;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    std::unique_ptr<host_dispatcher> disp;
    dispatch_table table;
    egl_controller *controller = nullptr;
    egl_context_es1 *ctx = nullptr;
    egl_surface *surface = nullptr;
    u32 context_handle = 0;

    // A surface of that size with the given config word (colour class 3 is
    // 32-bit RGBA) and driver bitmap.
    explicit gles_world(drivers::graphics_driver *driver, vec2 size = vec2(64, 64), u64 bitmap = 0x51,
                        u32 config = 3u << 1) {
        pr = h.make_process("gl");
        thr = h.make_thread(pr, "render");
        h.run_as(thr);
        h.mem.map(stack_top - 0x1000, 0x1000);
        h.mem.map(data_at, data_size);
        h.mem.map(out_at, 0x1000);
        disp = std::make_unique<host_dispatcher>(h.kern.get(), nullptr);
        disp->set_graphics_driver(driver);
        set_gles_dispatcher_without_system(disp.get());
        table_builder rows;
        build_dispatch_table(rows);
        table = rows.take();
        controller = disp->get_egl_controller();
        context_handle = add_context();
        auto s = std::make_unique<egl_surface>(nullptr, nullptr, size, bitmap, egl_config{config});
        surface = s.get();
        controller->add_managed_surface(s);
        make_current(context_handle);
    }
    ~gles_world() {
        set_gles_dispatcher_without_system(nullptr);
        controller->clear_current(thr->unique_id());
        controller->shutdown();
        disp.reset();
    }

    u32 add_context(std::shared_ptr<gles_object_namespace> ns = nullptr) {
        std::unique_ptr<egl_context> c = std::make_unique<egl_context_es1>(std::move(ns));
        return controller->add_context(c);
    }

    // As eglMakeCurrent will: the context current with the surface bound.
    void make_current(u32 handle) {
        controller->make_current(thr->unique_id(), handle);
        ctx = static_cast<egl_context_es1 *>(controller->get_context(handle));
        egl_surface *old_draw = ctx->draw_surface;
        egl_surface *old_read = ctx->read_surface;
        ctx->draw_surface = surface;
        ctx->read_surface = surface;
        surface->bound_context = ctx;
        ctx->on_surface_changed(controller->graphics_driver(), old_read, old_draw);
    }

    // Calls a row with 32-bit argument words; the result in r0.
    u32 call(u32 number, std::initializer_list<u32> words = {}) { return call(number, std::vector<u32>(words)); }
    u32 call(u32 number, const std::vector<u32> &words) {
        std::size_t i = 0;
        const u32 sp = stack_top - 0x800;
        h.core.set_sp(sp);
        for (const u32 w : words) {
            if (i < 4) {
                h.core.set_reg(i, w);
            } else {
                h.mem.set_word(sp + static_cast<u32>((i - 4) * 4), w);
            }
            ++i;
        }
        table.at(number).func(nullptr, pr, &h.core);
        return h.core.get_reg(0);
    }

    u32 error() { return call(0x1143); }

    // Guest bytes at data_at + offset; the address.
    template <typename T>
    address put(u32 offset, const std::vector<T> &values) {
        hle::write_guest(pr, data_at + offset, values.data(), values.size() * sizeof(T));
        return data_at + offset;
    }
    template <typename T>
    std::vector<T> out(std::size_t count) {
        std::vector<T> values(count);
        hle::read_guest(pr, out_at, values.data(), count * sizeof(T));
        return values;
    }
};

} // namespace tavrin::dispatch::test
