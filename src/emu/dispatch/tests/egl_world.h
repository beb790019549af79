#pragma once

// A system with every HLE server on a device of the test kit, the real
// dispatcher and its graphics driver on Mesa's llvmpipe, and one guest
// process whose thread is current. EGL and GL rows are called by number with
// their arguments in registers and on the guest stack; guest memory is a
// chunk of the process whose top pages are left unmapped. Guest bitmaps are
// made in the font and bitmap server's heaps as the server makes them.

#include "libraries/egl/egl_controller.h"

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
#include <kernel/snapshot.h>
#include <kernel/thread.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/init.h>
#include <services/window/window.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::dispatch::test {

// The rows the EGL tests call by number.
inline constexpr u32 choose_config = 0x1100;
inline constexpr u32 copy_buffers = 0x1101;
inline constexpr u32 create_context = 0x1102;
inline constexpr u32 create_pbuffer = 0x1103;
inline constexpr u32 create_pixmap = 0x1104;
inline constexpr u32 destroy_context = 0x1106;
inline constexpr u32 destroy_surface = 0x1107;
inline constexpr u32 get_config_attrib = 0x1108;
inline constexpr u32 get_configs = 0x1109;
inline constexpr u32 get_current_surface = 0x110C;
inline constexpr u32 get_proc_address = 0x110F;
inline constexpr u32 make_current = 0x1111;
inline constexpr u32 query_surface = 0x1114;
inline constexpr u32 swap_buffers = 0x1115;
inline constexpr u32 wait_gl = 0x1117;
inline constexpr u32 query_profiling = 0x1459;
inline constexpr u32 gl_clear = 0x111E;
inline constexpr u32 gl_clear_color = 0x111F;
inline constexpr u32 gl_gen_textures = 0x1142;
inline constexpr u32 gl_bind_texture = 0x111C;
inline constexpr u32 gl_delete_textures = 0x112E;
inline constexpr u32 gl_tex_image_2d = 0x117C;
inline constexpr u32 gl_is_texture = 0x11A0;
inline constexpr u32 gl_flush = 0x113A;

inline u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

inline constexpr u32 egl_data_size = 0x80000;       // mapped
inline constexpr u32 egl_chunk_reserve = 0x100000; // the rest is not

struct egl_world {
    drivers::test::ogl_driver_harness gl;
    system_test::world w{system_test::world_options{{"epoc94"}, true, false}};
    kernel_system *kern = nullptr;
    host_dispatcher *disp = nullptr;
    egl_controller *egl = nullptr;
    window_server *ws = nullptr;
    fbs_server *fbs = nullptr;
    kernel::process *pr = nullptr;
    kernel::chunk *chunk = nullptr;
    kernel::thread *thr = nullptr;
    address base = 0;
    u32 next = 0;

    egl_world()
        : gl(drivers::test::gl_flavour::desktop_33_core, 64, 64) {}

    drivers::graphics_driver *driver() { return gl.driver(); }
    tavrin::system *sys() { return w.sys.get(); }

    // False, with the reason in the test log, when the world cannot be made.
    bool start() {
        if (!gl.ready()) {
            ADD_FAILURE() << "no llvmpipe context";
            return false;
        }
        // The system's data folder became the resource root after the
        // harness set its own: the driver's built-in 2D programs (the window
        // publishing's copy among them) load their shaders from there.
        std::error_code copied;
        std::filesystem::copy(gl.resource_root() / "resources", std::filesystem::path(w.dir.path()) / "resources",
                              std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
                              copied);
        if (copied) {
            ADD_FAILURE() << "the driver's shaders could not be copied: " << copied.message();
            return false;
        }
        w.neighbours.make_dispatcher = [](kernel_system *k, ntimer *t) { return make_dispatcher(k, t); };
        w.neighbours.init_services = [](tavrin::system *s) { service::init_services(s); };
        w.sys->set_graphics_driver(driver());
        w.sys->startup();
        if (!w.sys->set_device(0)) {
            ADD_FAILURE() << "the kit's device did not reset";
            return false;
        }
        kern = w.kern();
        disp = get_host_dispatcher(w.sys.get());
        egl = disp ? disp->get_egl_controller() : nullptr;
        ws = disp ? disp->get_window_server() : nullptr;
        fbs = ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
        if (!kern || !egl || !ws || !fbs || !fbs->initialize_server()) {
            ADD_FAILURE() << "no dispatcher, window server or font and bitmap server";
            return false;
        }
        pr = kern->create<kernel::process>(kern->get_memory_system(), "egltest", u"", u"");
        chunk = kern->create<kernel::chunk>(kern->get_memory_system(), pr, "egldata", 0, egl_data_size,
                                            egl_chunk_reserve, prot::read_write, kernel::chunk_type::normal,
                                            kernel::chunk_access::local, kernel::chunk_attrib::none);
        base = chunk->base(pr);
        thr = make_thread("eglmain");
        auto *sched = kern->get_thread_scheduler();
        sched->switch_context(sched->current_thread(), thr);
        if (kern->crr_thread() != thr) {
            ADD_FAILURE() << "the guest thread is not current";
            return false;
        }
        return true;
    }

    // Another thread of the world's process, ready to run.
    kernel::thread *make_thread(const char *name) {
        kernel::thread *made = kern->create<kernel::thread>(kern->get_memory_system(), w.sys->get_ntimer(), pr,
                                                            kernel::access_type::local_access, name, base, 0x1000,
                                                            0x1000, 0x100000, false, 0, 0, kernel::thread_priority(0));
        if (!made->ready_linked) {
            made->state = kernel::thread_state::wait;
            kern->get_thread_scheduler()->dewait(made);
        }
        return made;
    }

    ~egl_world() {
        if (egl && thr) {
            egl->clear_current(thr->unique_id());
        }
        w.sys.reset();
    }

    address alloc(u32 bytes) {
        const address a = base + 0x8000 + next;
        next += (bytes + 15) & ~15u;
        EXPECT_LE(next + 0x8000, egl_data_size) << "the world's chunk is full";
        return a;
    }
    template <typename T>
    address put(const std::vector<T> &values) {
        const address a = alloc(static_cast<u32>(std::max<std::size_t>(values.size(), 1) * sizeof(T)));
        EXPECT_TRUE(hle::write_guest(pr, a, values.data(), values.size() * sizeof(T)));
        return a;
    }
    template <typename T>
    std::vector<T> get(address a, std::size_t count) {
        std::vector<T> out(count);
        EXPECT_TRUE(hle::read_guest(pr, a, out.data(), count * sizeof(T)));
        return out;
    }
    u32 word_at(address a) { return get<u32>(a, 1)[0]; }
    address unmapped() const { return base + egl_data_size; }

    // Calls the row with 32-bit argument words, returning r0.
    u32 call(u32 number, const std::vector<u32> &words = {}) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        return call_locked(number, words);
    }
    // The same as the guest thread `as`, which is made current under the
    // kernel lock: host threads of a test may take turns as guest threads.
    u32 call_as(kernel::thread *as, u32 number, const std::vector<u32> &words = {}) {
        const std::lock_guard<std::mutex> guard(kern->kern_lock);
        auto *sched = kern->get_thread_scheduler();
        if (sched->current_thread() != as) {
            sched->switch_context(sched->current_thread(), as);
        }
        return call_locked(number, words);
    }
    u32 call_locked(u32 number, const std::vector<u32> &words) {
        arm::core *cpu = w.sys->get_cpu();
        const address stack = base + 0x7000;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i < 4) {
                cpu->set_reg(static_cast<int>(i), words[i]);
            } else {
                EXPECT_TRUE(hle::write_guest_value<u32>(pr, stack + 4 * static_cast<u32>(i - 4), words[i]));
            }
        }
        cpu->set_reg(13, stack);
        disp->resolve(w.sys.get(), number);
        return cpu->get_reg(0);
    }

    u32 egl_error() { return call(0x110E); }

    // A guest bitmap in the server's heaps with a native pixmap object in
    // the world's chunk (its word at offset 8 names the record).
    struct guest_bitmap {
        fbsbitmap *bitmap = nullptr;
        epoc::bitwise_bitmap *record = nullptr;
        u8 *data = nullptr;
        u32 byte_width = 0;
        address pixmap = 0;
    };
    guest_bitmap make_bitmap(vec2 size, epoc::display_mode mode) {
        guest_bitmap out;
        const int bpp = epoc::get_bpp_from_display_mode(mode);
        out.byte_width = static_cast<u32>(epoc::get_byte_width(size.x, bpp));
        const u32 data_size = out.byte_width * static_cast<u32>(size.y);
        const std::lock_guard<std::recursive_mutex> guard(fbs->heap_lock);
        auto *record = static_cast<epoc::bitwise_bitmap *>(fbs->allocate_general_data_impl(sizeof(epoc::bitwise_bitmap)));
        if (!record) {
            ADD_FAILURE() << "the server's heap refused a record";
            return out;
        }
        const loader::sbm_header h = loader::sbm_header::of_pixels(
            static_cast<u32>(size.x), static_cast<u32>(size.y), static_cast<u32>(bpp), data_size);
        const bool large = fbs->is_large_bitmap(data_size);
        u8 *block = static_cast<u8 *>(large ? fbs->allocate_bitmap_pixels(data_size)
                                            : fbs->allocate_general_data_impl(data_size));
        if (!block) {
            ADD_FAILURE() << "the server's heap refused the data";
            return out;
        }
        const void *home = large ? static_cast<const void *>(fbs->large_base()) : record;
        record->construct(h, mode, block, home, true, false, 0);
        record->data_offset =
            static_cast<s32>((block - static_cast<const u8 *>(home)) - (large ? fbs->large_data_offset() : 0));
        record->in_shared_heap = large ? 0 : 1;
        record->post_construct(fbs->legacy_level());
        out.record = record;
        out.data = block;
        out.bitmap = fbs->object_container().make_new<fbsbitmap>(fbs, fbs->locate_shared(record), false, false);
        const address guest_record = fbs->shared_guest_address(record);
        out.pixmap = put(std::vector<u32>{0, 0, guest_record, 0});
        return out;
    }
};

} // namespace tavrin::dispatch::test
