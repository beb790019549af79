#pragma once

// A system with the real dispatcher on a device of the test kit, its
// graphics driver on Mesa's llvmpipe, and one guest process whose thread is
// current: OpenVG rows are called by number with their arguments in
// registers and on the guest stack, pointers into the process's own chunk
// (whose top pages are left unmapped), through an OpenVG context and a
// window-less surface made through the EGL controller as eglCreateContext
// and eglMakeCurrent will.

#include "libraries/egl/egl_controller.h"
#include "libraries/vg/context.h"

#include "support/ogl_driver_harness.h"
#include <graphics/backend/ogl/graphics_ogl.h>
#include "system_world.h"

#include <bridge/guest_copy.h>
#include <dispatch/dispatcher.h>
#include <drivers/graphics/graphics.h>
#include <kernel/chunk.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/scheduler.h>
#include <kernel/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <type_traits>
#include <vector>

namespace tavrin::gnuVG::test {

inline constexpr u32 data_size = 0x80000;   // mapped
inline constexpr u32 chunk_reserve = 0x100000; // the rest is not

struct vg_world {
    drivers::test::ogl_driver_harness gl;
    system_test::world w{system_test::world_options{{"epoc94"}, true, false}};
    kernel_system *kern = nullptr;
    dispatch::host_dispatcher *disp = nullptr;
    kernel::process *pr = nullptr;
    kernel::chunk *chunk = nullptr;
    kernel::thread *thr = nullptr;
    address base = 0;
    u32 next = 0;
    u32 context_handle = 0;
    u32 surface_handle = 0;
    Context *context = nullptr;
    dispatch::egl_surface *surface = nullptr;
    int size;
    float scale;

    explicit vg_world(float surface_scale = 1.0f, int side = 256,
                      drivers::test::gl_flavour flavour = drivers::test::gl_flavour::desktop_33_core)
        : gl(flavour, 64, 64)
        , size(side)
        , scale(surface_scale) {}

    drivers::graphics_driver *driver() { return gl.driver(); }

    // False, with the reason in the test log, when the world cannot be made.
    bool start() {
        if (!gl.ready()) {
            ADD_FAILURE() << "no llvmpipe context";
            return false;
        }
        w.neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return dispatch::make_dispatcher(k, t); };
        w.sys->set_graphics_driver(driver());
        w.sys->startup();
        if (!w.sys->set_device(0)) {
            ADD_FAILURE() << "the kit's device did not reset";
            return false;
        }
        kern = w.kern();
        disp = dispatch::get_host_dispatcher(w.sys.get());
        if (!kern || !disp || !disp->get_egl_controller()) {
            ADD_FAILURE() << "no dispatcher";
            return false;
        }
        pr = kern->create<kernel::process>(kern->get_memory_system(), "vgtest", u"", u"");
        chunk = kern->create<kernel::chunk>(kern->get_memory_system(), pr, "vgdata", 0, data_size, chunk_reserve,
                                            prot::read_write, kernel::chunk_type::normal, kernel::chunk_access::local,
                                            kernel::chunk_attrib::none);
        base = chunk->base(pr);
        thr = kern->create<kernel::thread>(kern->get_memory_system(), w.sys->get_ntimer(), pr,
                                           kernel::access_type::local_access, "vgmain", base, 0x1000, 0x1000,
                                           0x100000, false, 0, 0, kernel::thread_priority(0));
        auto *sched = kern->get_thread_scheduler();
        if (!thr->ready_linked) {
            thr->state = kernel::thread_state::wait;
            sched->dewait(thr);
        }
        sched->switch_context(sched->current_thread(), thr);
        if (kern->crr_thread() != thr) {
            ADD_FAILURE() << "the guest thread is not current";
            return false;
        }
        make_surface_and_context();
        return true;
    }

    void make_surface_and_context() {
        dispatch::egl_controller &egl = *disp->get_egl_controller();
        const vec2 pixels(static_cast<int>(size * scale), static_cast<int>(size * scale));
        const u64 bitmap = drivers::create_bitmap(driver(), pixels, 32, 24);
        auto s = std::make_unique<dispatch::egl_surface>(nullptr, nullptr, vec2(size, size), bitmap,
                                                         dispatch::egl_config{});
        s->current_scale = scale;
        surface = s.get();
        surface_handle = egl.add_managed_surface(s);
        std::unique_ptr<dispatch::egl_context> c = std::make_unique<Context>();
        context = static_cast<Context *>(c.get());
        context_handle = egl.add_context(c);
        egl.make_current(thr->unique_id(), context_handle);
        context->draw_surface = context->read_surface = surface;
        context->draw_surface_handle = context->read_surface_handle = surface_handle;
        surface->bound_context = context;
        context->on_surface_changed(driver(), nullptr, nullptr);
    }

    // Guest memory: a fresh block of the chunk.
    address alloc(u32 bytes) {
        const address a = base + 0x8000 + next;
        next += (bytes + 15) & ~15u;
        EXPECT_LE(next + 0x8000, data_size) << "the world's chunk is full";
        return a;
    }
    template <typename T>
    address put(const std::vector<T> &values) {
        const address a = alloc(static_cast<u32>(values.size() * sizeof(T)));
        EXPECT_TRUE(hle::write_guest(pr, a, values.data(), values.size() * sizeof(T)));
        return a;
    }
    template <typename T>
    std::vector<T> get(address a, std::size_t count) {
        std::vector<T> out(count);
        EXPECT_TRUE(hle::read_guest(pr, a, out.data(), count * sizeof(T)));
        return out;
    }
    // The first address past the mapped part of the chunk.
    address unmapped() const { return base + data_size; }

    static u32 word(u32 v) { return v; }
    static u32 word(s32 v) { return static_cast<u32>(v); }
    static u32 word(float v) {
        u32 w;
        std::memcpy(&w, &v, 4);
        return w;
    }
    static u32 word(bool v) { return v ? 1 : 0; }

    // Calls the row with the arguments, returning r0 as the guest sees it.
    template <typename... A>
    u32 call(u32 number, A... args) {
        const u32 words[] = {0, word(args)...};
        const std::size_t n = sizeof...(A);
        arm::core *cpu = w.sys->get_cpu();
        const address stack = base + 0x7000;
        for (std::size_t i = 0; i < n; ++i) {
            if (i < 4) {
                cpu->set_reg(static_cast<int>(i), words[i + 1]);
            } else {
                EXPECT_TRUE(hle::write_guest_value<u32>(pr, stack + 4 * static_cast<u32>(i - 4), words[i + 1]));
            }
        }
        cpu->set_reg(13, stack);
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        disp->resolve(w.sys.get(), number);
        return cpu->get_reg(0);
    }
    float call_float(u32 number, auto... args) {
        const u32 r = call(number, args...);
        float f;
        std::memcpy(&f, &r, 4);
        return f;
    }

    // Submits what the context recorded and reads the surface back: rows
    // from the bottom, 4 bytes a pixel.
    std::vector<u8> read_surface() {
        call(0x145A);
        const vec2 pixels(static_cast<int>(size * scale), static_cast<int>(size * scale));
        std::vector<u8> out(static_cast<std::size_t>(pixels.x) * pixels.y * 4);
        EXPECT_TRUE(drivers::read_bitmap(driver(), surface->driver_bitmap, vec2(0, 0), pixels, 32, out.data()));
        return out;
    }

    ~vg_world() {
        if (disp && disp->get_egl_controller()) {
            disp->get_egl_controller()->clear_current(thr ? thr->unique_id() : 0);
        }
        w.sys.reset();
    }
};

} // namespace tavrin::gnuVG::test
