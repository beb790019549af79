/*
 * Builds a complete guest-side OpenGL ES 2 setup for a test and lets it call dispatch rows as
 * guest code would. The constructor maps a stack page, an input area and an output area, then
 * makes the dispatcher, the row table, a context and a surface, in that order. Tests place
 * arguments and data in guest memory with the put helpers, run a row through call, and read
 * results from r0 or from the output area. The shader, program, uniform and attrib helpers are
 * built from those same steps.
 */
#pragma once

// One guest thread with an OpenGL ES 2.0 context current on a surface, over
// the kernel harness's mock core: rows are called by number with their
// argument words, and guest data lives in mapped pages.

#include "libraries/egl/egl_controller.h"
#include "libraries/gles2/gles2_context.h"
#include "libraries/gles_shared/gles_entry.h"

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>

#include "support/harness.h"

#include <bridge/guest_copy.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::dispatch::test {

// The bits of a float as an argument word, since call passes only integers: 1.0f becomes
// 0x3F800000.
inline u32 f32(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

struct gles2_world {
    static constexpr address stack_top = 0x70000;
    static constexpr address data_at = 0x100000;
    static constexpr u32 data_size = 0x100000;
    static constexpr address out_at = 0x300000;
    static constexpr u32 out_size = 0x40000;

    kernel::test::kernel_harness h;
    kernel::process *pr = nullptr;
    kernel::thread *thr = nullptr;
    std::unique_ptr<host_dispatcher> disp;
    dispatch_table table;
    egl_controller *controller = nullptr;
    egl_context_es2 *ctx = nullptr;
    egl_surface *surface = nullptr;
    u32 context_handle = 0;
    // Only grows: nothing placed is freed or reused, so all data of one world must fit in
    // data_size.
    u32 used = 0; // bytes of data_at handed out

    explicit gles2_world(drivers::graphics_driver *driver, vec2 size = vec2(64, 64), u64 bitmap = 0x51,
                         u32 config = 3u << 1) {
        pr = h.make_process("gl2");
        thr = h.make_thread(pr, "render");
        h.run_as(thr);
        h.mem.map(stack_top - 0x1000, 0x1000);
        h.mem.map(data_at, data_size);
        h.mem.map(out_at, out_size);
        disp = std::make_unique<host_dispatcher>(h.kern.get(), nullptr);
        disp->set_graphics_driver(driver);
        set_gles_dispatcher_without_system(disp.get());
        table_builder rows;
        build_dispatch_table(rows);
        table = rows.take();
        controller = disp->get_egl_controller();
        context_handle = add_context();
        auto s = std::make_unique<egl_surface>(nullptr, nullptr, size, bitmap, egl_config{config});
        // Taken before s is passed on, as the controller may empty it.
        surface = s.get();
        controller->add_managed_surface(s);
        make_current(context_handle);
    }
    ~gles2_world() {
        // The entry points are detached first, and disp goes last because the controller was
        // obtained from it.
        set_gles_dispatcher_without_system(nullptr);
        controller->clear_current(thr->unique_id());
        controller->shutdown();
        disp.reset();
    }

    u32 add_context(std::shared_ptr<gles_object_namespace> ns = nullptr) {
        std::unique_ptr<egl_context> c = make_gles2_context(std::move(ns));
        return controller->add_context(c);
    }

    // Without t the world's own thread is used. ctx follows the handle in either case, so later
    // uses of ctx see this context. The old surfaces are read before they are overwritten, because
    // on_surface_changed needs them.
    void make_current(u32 handle, kernel::thread *t = nullptr) {
        controller->make_current((t ? t : thr)->unique_id(), handle);
        ctx = static_cast<egl_context_es2 *>(controller->get_context(handle));
        egl_surface *old_draw = ctx->draw_surface;
        egl_surface *old_read = ctx->read_surface;
        ctx->draw_surface = surface;
        ctx->read_surface = surface;
        surface->bound_context = ctx;
        ctx->on_surface_changed(controller->graphics_driver(), old_read, old_draw);
    }

    u32 call(u32 number, std::initializer_list<u32> words = {}) { return call(number, std::vector<u32>(words)); }
    // The first four words go to r0-r3 and the rest to the stack from sp up: of six words, the
    // fifth lands at sp and the sixth at sp + 4. Registers without a word keep what the previous
    // call left there.
    u32 call(u32 number, const std::vector<u32> &words) {
        const u32 sp = stack_top - 0x800;
        h.core.set_sp(sp);
        std::size_t i = 0;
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

    // Bytes placed in guest memory, 16-byte aligned; their address.
    address put_bytes(const void *data, std::size_t size) {
        const address at = data_at + used;
        hle::write_guest(pr, at, data, size);
        // Rounded up to 16: 20 bytes advance used by 32, while zero bytes leave it unchanged, so
        // the next put returns the same address.
        used += static_cast<u32>((size + 15) & ~std::size_t{15});
        return at;
    }
    template <typename T>
    address put(const std::vector<T> &values) {
        return put_bytes(values.data(), values.size() * sizeof(T));
    }
    address put_string(const std::string &text) { return put_bytes(text.c_str(), text.size() + 1); }

    template <typename T>
    std::vector<T> out(std::size_t count, u32 offset = 0) {
        std::vector<T> values(count);
        hle::read_guest(pr, out_at + offset, values.data(), count * sizeof(T));
        return values;
    }
    void clear_out() {
        // Filled with 0xCD, not zero, so that a test can tell bytes a row left alone from zeros it
        // wrote.
        std::vector<u8> zero(out_size, 0xCD);
        hle::write_guest(pr, out_at, zero.data(), zero.size());
    }

    // The usual call sequences.
    u32 shader(u32 type, const std::string &source) {
        const u32 s = call(0x11CB, {type});
        const address text = put_string(source);
        const address list = put<u32>({text});
        // One string with a null length array, so the source is read up to the terminator that
        // put_string includes.
        call(0x11EF, {s, 1, list, 0});
        call(0x11C9, {s});
        return s;
    }
    // The program comes back with both shaders attached but not linked; the caller links it before
    // asking for locations.
    u32 program(const std::string &vs, const std::string &fs) {
        const u32 p = call(0x11CA);
        call(0x11C0, {p, shader(0x8B31, vs)});
        call(0x11C0, {p, shader(0x8B30, fs)});
        return p;
    }
    // A name that is not active comes back as 0xFFFFFFFF in r0, which the cast turns into -1.
    s32 uniform(u32 p, const std::string &name) { return static_cast<s32>(call(0x1211, {p, put_string(name)})); }
    s32 attrib(u32 p, const std::string &name) { return static_cast<s32>(call(0x11DB, {p, put_string(name)})); }
};

} // namespace tavrin::dispatch::test
