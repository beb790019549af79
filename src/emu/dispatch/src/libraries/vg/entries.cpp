// The OpenVG entry functions of the context, matrices, paints, images and
// masks. Guest OS thread, in dispatch calls under the kernel lock.

#include "libraries/egl/egl_controller.h"
#include "libraries/egl/egl_entries.h"
#include "libraries/vg/entry_support.h"
#include "libraries/vg/image.h"
#include "libraries/vg/mask_layer.h"
#include "libraries/vg/paint.h"
#include "libraries/vg/path.h"
#include "libraries/vg/pixel_format.h"

#include <dispatch/dispatcher.h>
#include <dispatch/vg.h>
#include <kernel/kernel.h>
#include <kernel/thread.h>
#include <system/system.h>

#include <common/log.h>

#include <cmath>

namespace tavrin::dispatch {

using gnuVG::Context;
using gnuVG::GraphicState;
using gnuVG::range_mapped;
namespace vg = gnuVG::vg;

// Turns guest OpenVG calls into calls on the host-side gnuVG objects. A typical entry fetches the
// active context, resolves handles through it, copies guest arrays or pixels into host memory,
// then calls the context or object method; getters and readbacks copy the result out again.
// Entries that touch the driver also have a GraphicState filled by the same context lookup and
// pass it down. Without a context an entry does no gnuVG work and returns its fallback value.
// register_vg_functions ties the entries to their call numbers, and the declaration below adds the
// path entries to the same table.
void register_vg_path_functions(table_builder &rows);

namespace {
// A caller that needs the graphics state passes a pointer and uses the state only when the
// returned context is not null. Callers that only change or read context values leave the pointer
// out.
Context *active(system *sys, GraphicState *state = nullptr) { return gnuVG::get_active_context(sys, state); }

// The matrix views hold nine floats (36 bytes).
bool read_matrix(Context &c, const hle::guest_view<> &view, float m[9]) {
    // 36 is nine four-byte floats. The mapping is tested before the read, and either failure
    // leaves the error on the context and returns false, so callers never use a half-filled m.
    if (!range_mapped(view, 36) || !view.read_bytes(0, m, 36)) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    return true;
}
} // namespace

// Parameters, errors, flush.

void vg_setf_emu(system *sys, s32 name, float value) {
    // With no context there is nowhere to record an error, so a setter simply returns.
    if (Context *c = active(sys)) {
        c->vgSetf(name, value);
    }
}

// Unlike vgSetf, vgSeti takes the graphics state, so this entry asks active() for one and runs the
// call inside guarded with the context.
void vg_seti_emu(system *sys, s32 name, s32 value) {
    GraphicState state;
    if (Context *c = active(sys, &state)) {
        gnuVG::guarded(*c, [&] { c->vgSeti(state, name, value); });
    }
}

void vg_setfv_emu(system *sys, s32 name, s32 count, hle::guest_view<> values) {
    Context *c = active(sys);
    std::vector<float> v;
    // The null test must come first, because read_guest_array is handed the dereferenced context.
    if (c && gnuVG::read_guest_array(*c, values, count, v)) {
        // A negative count goes through unchanged so that vgSetfv sees what the guest asked for.
        // Otherwise the count is the size of v, which keeps the callee within the elements the
        // host holds.
        c->vgSetfv(name, count < 0 ? count : static_cast<s32>(v.size()), v.data());
    }
}

void vg_setiv_emu(system *sys, s32 name, s32 count, hle::guest_view<> values) {
    GraphicState state;
    Context *c = active(sys, &state);
    std::vector<s32> v;
    if (c && gnuVG::read_guest_array(*c, values, count, v)) {
        // The count given here is the size of the host copy, not the guest's own number, so it
        // matches the storage behind v.data().
        gnuVG::guarded(*c, [&] { c->vgSetiv(state, name, static_cast<s32>(v.size()), v.data()); });
    }
}

float vg_getf_emu(system *sys, s32 name) {
    Context *c = active(sys);
    // Zero stands in when there is no context; the integer getters below use -1 instead.
    return c ? c->vgGetf(name) : 0.0f;
}

s32 vg_geti_emu(system *sys, s32 name) {
    Context *c = active(sys);
    // The -1 here matches the extra template argument on this function's row in
    // register_vg_functions. Change both together.
    return c ? c->vgGeti(name) : -1;
}

s32 vg_get_vector_size_emu(system *sys, s32 name) {
    Context *c = active(sys);
    return c ? c->vgGetVectorSize(name) : -1;
}

void vg_getfv_emu(system *sys, s32 name, s32 count, hle::guest_view<> values) {
    Context *c = active(sys);
    std::vector<float> v;
    // Write access is requested because the same view receives the result. The array is still read
    // first, so an element that vgGetfv leaves alone goes back to the guest with the value it had.
    if (c && gnuVG::read_guest_array(*c, values, count, v, gnuVG::max_vector_elements, hle::guest_access::write)) {
        c->vgGetfv(name, count < 0 ? count : static_cast<s32>(v.size()), v.data());
        gnuVG::write_guest_array(values, v);
    }
}

void vg_getiv_emu(system *sys, s32, s32, hle::guest_view<>) { active(sys); }

void vg_flush_emu(system *sys) {
    GraphicState state;
    if (Context *c = active(sys, &state)) {
        c->flush_to_driver(state, false);
    }
}

// The order matters: the flush hands pending work to the driver before the wait starts, so the
// wait can cover that work. Without a context the flush does nothing and the EGL wait is still
// called.
void vg_finish_emu(system *sys) {
    vg_flush_emu(sys);
    egl_wait_gl_emu(sys);
}

s32 vg_get_error_emu(system *sys) {
    Context *c = active(sys);
    // A missing context is reported as an error value of its own, since there is no context whose
    // stored error could be read.
    return c ? static_cast<s32>(c->get_error()) : static_cast<s32>(vg::no_context_error);
}

// Answers 0x2200 for an accepted key and setting and 0x2201 otherwise. Having no context also
// gives 0x2201 but records no error, while a rejected pair sets an illegal argument error on the
// context.
s32 vg_hardware_query_emu(system *sys, s32 key, s32 setting) {
    Context *c = active(sys);
    if (!c) {
        return 0x2201;
    }
    // The cast turns a negative setting into a large unsigned number, so the upper bounds below
    // reject it as well.
    const u32 s = static_cast<u32>(setting);
    // Key 0x2101 takes settings 0 to 3. Key 0x2100 takes settings up to 255 whose low six bits are
    // below 15: 0x4E passes, since 0x4E & 0x3F is 14, while 0x4F gives 15 and is refused.
    if ((key == 0x2101 && s < 4) || (key == 0x2100 && s <= 255 && (s & 0x3F) < 15)) {
        return 0x2200;
    }
    c->set_error(vg::illegal_argument_error);
    return 0x2201;
}

u32 vg_get_string_emu(system *sys, u32 name) {
    Context *c = active(sys);
    if (!c) {
        return 0;
    }
    // Dropping the low two bits accepts exactly the four names 0x2300 to 0x2303, because 0x8C0
    // shifted left by two is 0x2300. Other names set an illegal argument error and return 0.
    if ((name >> 2) == 0x8C0) {
        host_dispatcher *disp = get_host_dispatcher(sys);
        // The string comes from the dispatcher, not the context, so a missing dispatcher also
        // yields 0.
        return disp ? disp->retrieve_static_string(name) : 0;
    }
    c->set_error(vg::illegal_argument_error);
    return 0;
}

// Object parameters.

void vg_set_parameterf_emu(system *sys, u32 handle, s32 name, float value) {
    Context *c = active(sys);
    // The handle is looked up without naming a type, so one entry serves whatever kind of object
    // it belongs to. The returned pointer is held in o for the length of the call.
    if (auto o = c ? c->get_by_handle(handle) : nullptr) {
        o->vgSetParameterf(name, value);
    }
}

void vg_set_parameteri_emu(system *sys, u32 handle, s32 name, s32 value) {
    Context *c = active(sys);
    if (auto o = c ? c->get_by_handle(handle) : nullptr) {
        o->vgSetParameteri(name, value);
    }
}

namespace {
// An object's vector parameter: the guest array read (and, for a getter,
// written back) through the view; `op` gets the count the host holds.
template <typename T, typename Op>
void object_vector(system *sys, u32 handle, s32 count, const hle::guest_view<> &values, bool write_back, Op &&op) {
    // Shared by the four vector entries below, which differ in element type, direction and the
    // method their lambda calls. The object is resolved before guest memory is touched, so a
    // handle that yields nothing causes no read or write.
    Context *c = active(sys);
    auto o = c ? c->get_by_handle(handle) : nullptr;
    std::vector<T> v;
    if (o && gnuVG::read_guest_array(*c, values, count, v, gnuVG::max_vector_elements,
                                     write_back ? hle::guest_access::write : hle::guest_access::read)) {
        // As in vg_setfv_emu, a negative count reaches the object as it came, and any other count
        // is replaced by the size of the host array.
        op(*o, count < 0 ? count : static_cast<s32>(v.size()), v.data());
        if (write_back) {
            gnuVG::write_guest_array(values, v);
        }
    }
}
} // namespace

void vg_set_parameterfv_emu(system *sys, u32 handle, s32 name, s32 count, hle::guest_view<> values) {
    // The lambda captures name by reference, which holds because object_vector calls it before
    // returning and does not store it.
    object_vector<float>(sys, handle, count, values, false,
                         [&](gnuVG::Object &o, s32 n, float *v) { o.vgSetParameterfv(name, n, v); });
}

void vg_set_parameteriv_emu(system *sys, u32 handle, s32 name, s32 count, hle::guest_view<> values) {
    object_vector<s32>(sys, handle, count, values, false,
                       [&](gnuVG::Object &o, s32 n, s32 *v) { o.vgSetParameteriv(name, n, v); });
}

float vg_get_parameterf_emu(system *sys, u32 handle, s32 name) {
    Context *c = active(sys);
    auto o = c ? c->get_by_handle(handle) : nullptr;
    return o ? o->vgGetParameterf(name) : 0.0f;
}

s32 vg_get_parameteri_emu(system *sys, u32 handle, s32 name) {
    Context *c = active(sys);
    // The two failures are kept apart: no context gives -1, while a handle that finds no object
    // gives 0.
    if (!c) {
        return -1;
    }
    auto o = c->get_by_handle(handle);
    return o ? o->vgGetParameteri(name) : 0;
}

s32 vg_get_paremeter_vector_size_emu(system *sys, u32 handle, s32 name) {
    Context *c = active(sys);
    if (!c) {
        return -1;
    }
    auto o = c->get_by_handle(handle);
    return o ? o->vgGetParameterVectorSize(name) : 0;
}

void vg_get_parameterfv_emu(system *sys, u32 handle, s32 name, s32 count, hle::guest_view<> values) {
    // Passing true asks for a writable view and copies the array back after the call. With false,
    // as in the setters, the object's changes to v would be lost.
    object_vector<float>(sys, handle, count, values, true,
                         [&](gnuVG::Object &o, s32 n, float *v) { o.vgGetParameterfv(name, n, v); });
}

void vg_get_parameteriv_emu(system *sys, u32 handle, s32 name, s32 count, hle::guest_view<> values) {
    object_vector<s32>(sys, handle, count, values, true,
                       [&](gnuVG::Object &o, s32 n, s32 *v) { o.vgGetParameteriv(name, n, v); });
}

// Matrices.

void vg_load_identity_emu(system *sys) {
    if (Context *c = active(sys)) {
        c->vgLoadIdentity();
    }
}

void vg_load_matrix_emu(system *sys, hle::guest_view<> m) {
    Context *c = active(sys);
    float v[9];
    if (c && read_matrix(*c, m, v)) {
        c->vgLoadMatrix(v);
    }
}

void vg_get_matrix_emu(system *sys, hle::guest_view<> m) {
    Context *c = active(sys);
    if (!c) {
        return;
    }
    // The target is checked for writing before the matrix is fetched, so a bad address sets the
    // error and nothing is written to the guest.
    if (!range_mapped(m, 36, hle::guest_access::write)) {
        c->set_error(vg::illegal_argument_error);
        return;
    }
    float v[9];
    c->vgGetMatrix(v);
    m.write_bytes(0, v, 36);
}

void vg_mult_matrix_emu(system *sys, hle::guest_view<> m) {
    Context *c = active(sys);
    float v[9];
    // v is uninitialised until read_matrix succeeds, so the multiply must stay behind this
    // condition.
    if (c && read_matrix(*c, m, v)) {
        c->vgMultMatrix(v);
    }
}

void vg_translate_emu(system *sys, float x, float y) {
    if (Context *c = active(sys)) {
        c->vgTranslate(x, y);
    }
}
void vg_scale_emu(system *sys, float x, float y) {
    if (Context *c = active(sys)) {
        c->vgScale(x, y);
    }
}
void vg_shear_emu(system *sys, float x, float y) {
    if (Context *c = active(sys)) {
        c->vgShear(x, y);
    }
}
void vg_rotate_emu(system *sys, float angle) {
    if (Context *c = active(sys)) {
        c->vgRotate(angle);
    }
}

void vg_clear_emu(system *sys, s32 x, s32 y, s32 w, s32 h) {
    GraphicState state;
    if (Context *c = active(sys, &state)) {
        // The rectangle is passed on unchecked; any limits on x, y, w and h are up to the
        // context's clear.
        gnuVG::guarded(*c, [&] { c->clear(state, x, y, w, h); });
    }
}

// Paints.

u32 vg_create_paint_emu(system *sys) {
    Context *c = active(sys);
    if (!c) {
        return 0;
    }
    // The guest gets only the handle, never the host pointer. The 0u passed to guarded is the same
    // value the branch above returns for no context.
    return gnuVG::guarded(*c, 0u, [&] { return c->create<gnuVG::Paint>()->get_handle(); });
}

// The template argument gives the type the handle should have, so the paint, image and mask layer
// entries share one destroy helper.
void vg_destroy_paint_emu(system *sys, u32 handle) { gnuVG::destroy_object<gnuVG::Paint>(sys, handle); }

void vg_set_paint_emu(system *sys, u32 handle, u32 modes) {
    Context *c = active(sys);
    if (!c) {
        return;
    }
    // Handle 0 skips the lookup and passes a null paint to vgSetPaint, so the guest can name no
    // paint on purpose. The modes go through as given.
    std::shared_ptr<gnuVG::Paint> paint = handle ? c->get<gnuVG::Paint>(handle) : nullptr;
    c->vgSetPaint(paint, modes);
}

u32 vg_get_paint_emu(system *sys, s32 mode) {
    Context *c = active(sys);
    if (!c) {
        return 0;
    }
    auto paint = c->vgGetPaint(static_cast<u32>(mode));
    // A mode with no paint set reads back as handle 0, the same value that vg_set_paint_emu takes
    // for no paint.
    return paint ? paint->get_handle() : 0;
}

void vg_set_color_emu(system *sys, u32 handle, u32 rgba) {
    Context *c = active(sys);
    if (auto paint = c ? c->get<gnuVG::Paint>(handle) : nullptr) {
        paint->vgSetColor(rgba);
    }
}

u32 vg_get_color_emu(system *sys, u32 handle) {
    Context *c = active(sys);
    auto paint = c ? c->get<gnuVG::Paint>(handle) : nullptr;
    return paint ? paint->vgGetColor() : 0;
}

void vg_paint_pattern_emu(system *sys, u32 paint_handle, u32 image_handle) {
    Context *c = active(sys);
    auto paint = c ? c->get<gnuVG::Paint>(paint_handle) : nullptr;
    if (!paint) {
        return;
    }
    // Image handle 0 passes a null pattern without a lookup. The paint is resolved first, so the
    // image is not looked up when there is no paint to change.
    paint->vgPaintPattern(image_handle ? c->get<gnuVG::Image>(image_handle) : nullptr);
}

// Images.

u32 vg_create_image_emu(system *sys, s32 format, s32 width, s32 height, u32 quality) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (!c) {
        LOG_ERROR(hle_dispatcher, "vgCreateImage() - No valid context available.\n");
        return 0;
    }
    // The constructor needs the graphics state because an image may prepare a framebuffer. The
    // exception type named here is the failure that goes with the message below.
    return gnuVG::create_or_log<gnuVG::Image, gnuVG::Image::FailedToCreateImageException>(
        *c, "vgCreateImage() - Failed to prepare framebuffer.\n", state, static_cast<u32>(format), width, height,
        quality);
}

void vg_destroy_image_emu(system *sys, u32 handle) { gnuVG::destroy_object<gnuVG::Image>(sys, handle); }

void vg_clear_image_emu(system *sys, u32 handle, s32 x, s32 y, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (auto image = c ? c->get<gnuVG::Image>(handle) : nullptr) {
        gnuVG::guarded(*c, [&] { image->vgClearImage(state, x, y, w, h); });
    }
}

namespace {
// The guest bytes of `height` rows `stride` apart (of either sign), each
// `row_bytes` long: the span's offset from the data pointer and its size.
bool pixel_span(s64 stride, s32 height, s64 row_bytes, s64 &begin, u64 &size) {
    // Rejecting empty rows and heights first keeps height - 1 from going negative and the size
    // above zero.
    if (height < 1 || row_bytes < 1) {
        return false;
    }
    // last is the offset of the final row from the first, in 64 bits so that a large stride times
    // height does not overflow. With 12-byte rows, height 3 and stride 16, last is 32, begin 0 and
    // the size 44. With stride -16, last is -32, begin -32, the end 12, and the size again 44.
    const s64 last = stride * static_cast<s64>(height - 1);
    begin = last < 0 ? last : 0;
    const s64 end = (last > 0 ? last : 0) + row_bytes;
    size = static_cast<u64>(end - begin);
    return true;
}

// Guest pixels in host memory for a transfer: the whole span the rows
// cover, read first so that a write-back leaves untouched bytes as they
// were. Null with VG_ILLEGAL_ARGUMENT_ERROR for a range that fails.
struct pixel_window {
    std::vector<u8> bytes;
    s64 begin = 0;
    hle::guest_view<> base;
    // Gives the host address that matches the guest's data pointer, so row i lies at data() + i *
    // stride for either sign of stride. begin is zero or negative: at -32 the result is 32 bytes
    // into the buffer, leaving room for the rows below it. The pointer is valid only after
    // open_pixels has sized bytes.
    u8 *data() { return bytes.data() - begin; }
};

// Checks a transfer and fills the window, in a fixed order: arguments, format, span, address,
// mapping, then the copy. The order decides which error the guest sees, so a bad size together
// with an unknown format reports an illegal argument.
bool open_pixels(Context &c, hle::guest_view<> view, s32 stride, s32 format, s32 width, s32 height,
                 pixel_window &w, hle::guest_access access = hle::guest_access::read) {
    if (!view || width < 1 || height < 1) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    // Zero bytes per pixel marks a format that transfers do not support, and it must be caught
    // here because the span below is built from this number.
    const u32 bpp = gnuVG::transfer_bytes_per_pixel(static_cast<u32>(format));
    if (bpp == 0) {
        c.set_error(vg::unsupported_image_format_error);
        return false;
    }
    u64 size = 0;
    // The width is widened before the multiplication, so a large width times the pixel size cannot
    // wrap around in 32 bits.
    if (!pixel_span(stride, height, static_cast<s64>(width) * bpp, w.begin, size)) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    // The start is worked out in 64 bits and tested before it is narrowed to a guest address. A
    // negative stride can put it below zero: data at 0x10 with begin -32 gives -16, which would
    // otherwise wrap to a high address.
    const s64 start = static_cast<s64>(view.guest_address()) + w.begin;
    if (start < 0 || start > 0xFFFFFFFFll) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    // The view is moved to the lowest byte of the span, so the read here and the write-back in the
    // callers both use offset 0.
    w.base = hle::guest_view<>(view.process(), static_cast<address>(start));
    if (!range_mapped(w.base, size, access)) {
        c.set_error(vg::illegal_argument_error);
        return false;
    }
    // The buffer is sized only after the range is known to be mapped, so a huge width or stride
    // cannot cause an allocation larger than the guest memory behind it.
    w.bytes.resize(size);
    return w.base.read_bytes(0, w.bytes.data(), size);
}
} // namespace

void vg_image_sub_data_emu(system *sys, u32 handle, hle::guest_view<> data, s32 stride, s32 format, s32 x, s32 y,
                           s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto image = c ? c->get<gnuVG::Image>(handle) : nullptr;
    pixel_window window;
    // The image and its framebuffer are tested before the pixels are opened, so a failed lookup
    // costs no guest read. The transfer gets the image's framebuffer together with its subset, and
    // window.data() is paired with the guest's signed stride.
    if (image && image->framebuffer && open_pixels(*c, data, stride, format, w, h, window)) {
        c->copy_memory_to_framebuffer(state, image->framebuffer, image->subset_or_null(), window.data(), stride,
                                      static_cast<u32>(format), x, y, w, h);
    }
}

void vg_get_image_sub_data_emu(system *sys, u32 handle, hle::guest_view<> data, s32 stride, s32 format, s32 x,
                               s32 y, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto image = c ? c->get<gnuVG::Image>(handle) : nullptr;
    pixel_window window;
    // Write access is needed because the window is copied back below, even though open_pixels also
    // reads it.
    if (image && image->framebuffer && open_pixels(*c, data, stride, format, w, h, window, hle::guest_access::write)) {
        c->copy_framebuffer_to_memory(state, image->framebuffer, image->subset_or_null(), window.data(), stride,
                                      static_cast<u32>(format), x, y, w, h);
        // The full span goes back from its lowest byte, not from data(). With stride 16 and
        // 12-byte rows, the four bytes between rows return with the values read earlier.
        window.base.write_bytes(0, window.bytes.data(), window.bytes.size());
    }
}

u32 vg_child_image_emu(system *sys, u32 parent, s32 x, s32 y, s32 w, s32 h) {
    Context *c = active(sys);
    auto image = c ? c->get<gnuVG::Image>(parent) : nullptr;
    if (!image) {
        return 0;
    }
    // The child's handle comes from the parent image itself, and 0 is the result when the parent
    // handle finds no image.
    return gnuVG::guarded(*c, 0u, [&] { return image->vgChildImage(x, y, w, h); });
}

u32 vg_get_parent_emu(system *sys, u32 handle) {
    Context *c = active(sys);
    auto image = c ? c->get<gnuVG::Image>(handle) : nullptr;
    if (!image) {
        return 0;
    }
    // vgGetParent returns a plain pointer, which is used only for this test and its handle. When
    // there is no parent that can be named, the image's own handle is returned, as OpenVG does for
    // an image without an ancestor.
    gnuVG::Image *parent = image->vgGetParent();
    // A parent whose handle went, while the object lives on, is no parent
    // the guest can name.
    return parent && c->is_registered(*parent) ? parent->get_handle() : image->get_handle();
}

void vg_draw_image_emu(system *sys, u32 handle) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (auto image = c ? c->get<gnuVG::Image>(handle) : nullptr) {
        gnuVG::guarded(*c, [&] { image->vgDrawImage(state, false); });
    }
}

void vg_copy_image_emu(system *sys, u32 dst, s32 dx, s32 dy, u32 src, s32 sx, s32 sy, s32 w, s32 h, bool) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto d = c ? c->get<gnuVG::Image>(dst) : nullptr;
    auto s = c ? c->get<gnuVG::Image>(src) : nullptr;
    if (d && s && d->framebuffer && s->framebuffer) {
        // The destination comes before the source in the framebuffers, the offsets and the subsets
        // alike. The other framebuffer copies in these entries follow the same order, so swapping
        // one pair would move pixels between the wrong places.
        c->copy_framebuffer_to_framebuffer(state, d->framebuffer, s->framebuffer, dx, dy, sx, sy, w, h,
                                           d->subset_or_null(), s->subset_or_null());
    }
}

void vg_set_pixels_emu(system *sys, s32 dx, s32 dy, u32 src, s32 sx, s32 sy, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto s = c ? c->get<gnuVG::Image>(src) : nullptr;
    if (s && s->framebuffer) {
        // The destination is the context's current target, which has no image subset, so null is
        // passed in that place.
        c->copy_framebuffer_to_framebuffer(state, c->get_internal_framebuffer(Context::current_target),
                                           s->framebuffer, dx, dy, sx, sy, w, h, nullptr, s->subset_or_null());
    }
}

void vg_get_pixels_emu(system *sys, u32 dst, s32 dx, s32 dy, s32 sx, s32 sy, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto d = c ? c->get<gnuVG::Image>(dst) : nullptr;
    if (d && d->framebuffer) {
        // The reverse of vg_set_pixels_emu: the current target is now the source, and the null
        // subset moves to the last argument.
        c->copy_framebuffer_to_framebuffer(state, d->framebuffer, c->get_internal_framebuffer(Context::current_target),
                                           dx, dy, sx, sy, w, h, d->subset_or_null(), nullptr);
    }
}

void vg_write_pixels_emu(system *sys, hle::guest_view<> data, s32 stride, s32 format, s32 dx, s32 dy, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    pixel_window window;
    if (c && open_pixels(*c, data, stride, format, w, h, window)) {
        // Works like vg_image_sub_data_emu, with the current target in place of an image's
        // framebuffer.
        c->copy_memory_to_framebuffer(state, c->get_internal_framebuffer(Context::current_target), nullptr,
                                      window.data(), stride, static_cast<u32>(format), dx, dy, w, h);
    }
}

void vg_read_pixels_emu(system *sys, hle::guest_view<> data, s32 stride, s32 format, s32 sx, s32 sy, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    pixel_window window;
    if (c && open_pixels(*c, data, stride, format, w, h, window, hle::guest_access::write)) {
        c->copy_framebuffer_to_memory(state, c->get_internal_framebuffer(Context::current_target), nullptr,
                                      window.data(), stride, static_cast<u32>(format), sx, sy, w, h);
        // The write-back must follow the framebuffer copy, as until then the window holds only the
        // guest's own old bytes.
        window.base.write_bytes(0, window.bytes.data(), window.bytes.size());
    }
}

void vg_copy_pixels_emu(system *, s32, s32, s32, s32, s32, s32) {
    LOG_ERROR(hle_dispatcher, "Unimplemented copy pixels!");
}

void vg_gaussian_blur_emu(system *sys, u32 dst, u32 src, float sdx, float sdy, s32) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (!c) {
        return;
    }
    auto destination = c->get<gnuVG::Image>(dst);
    auto source = c->get<gnuVG::Image>(src);
    // This test comes before the deviations are checked, so with no usable source the function
    // returns without setting the illegal argument error.
    if (!source || !source->framebuffer) {
        return;
    }
    // Both deviations must lie from 0 to max_std_deviation inclusive; NaN and infinity are
    // refused, which also keeps the integer conversion in kernel well defined.
    const auto valid = [](float s) { return std::isfinite(s) && s >= 0.0f && s <= vg::max_std_deviation; };
    // A blur cannot read the storage it writes.
    const bool overlapping = destination && destination->framebuffer == source->framebuffer;
    if (!valid(sdx) || !valid(sdy) || overlapping) {
        c->set_error(vg::illegal_argument_error);
        return;
    }
    // The save and the redirect here pair with the restore at the end. Both use the same
    // condition, so a framebuffer is restored only if one was saved.
    if (destination && destination->framebuffer) {
        c->save_current_framebuffer();
        c->render_to_framebuffer(state, destination->framebuffer);
    }
    // Turns a deviation into a whole kernel size of eight times its value plus one, cut down to an
    // integer: 0 gives 1, 0.3 gives 3 and 2.5 gives 21.
    const auto kernel = [](float s) {
        return static_cast<s32>(static_cast<float>(static_cast<double>(s) * 8.0 + 1.0));
    };
    gnuVG::guarded(*c, [&] {
        c->trivial_render_framebuffer(state, source->framebuffer, kernel(sdx), kernel(sdy), vg::tile_fill, nullptr,
                                      false, false);
    });
    if (destination && destination->framebuffer) {
        c->restore_current_framebuffer(state);
    }
}

// Masks.

u32 vg_create_mask_layer_emu(system *sys, s32 width, s32 height) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (!c) {
        return 0;
    }
    // Follows the image creation path, with the mask layer's own exception type and message.
    return gnuVG::create_or_log<gnuVG::MaskLayer, gnuVG::MaskLayer::FailedToCreateMaskLayerException>(
        *c, "vgCreateMaskLayer() - Failed to prepare framebuffer.\n", state, width, height);
}

void vg_destroy_mask_layer_emu(system *sys, u32 handle) { gnuVG::destroy_object<gnuVG::MaskLayer>(sys, handle); }

void vg_fill_mask_layer_emu(system *sys, u32 handle, s32 x, s32 y, s32 w, s32 h, float value) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (auto layer = c ? c->get<gnuVG::MaskLayer>(handle) : nullptr) {
        gnuVG::guarded(*c, [&] { layer->fill(state, x, y, w, h, value); });
    }
}

void vg_copy_mask_emu(system *sys, u32 handle, s32 dx, s32 dy, s32 sx, s32 sy, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    auto layer = c ? c->get<gnuVG::MaskLayer>(handle) : nullptr;
    // The mask buffers must exist before one of them is read, and a failure there ends the call
    // with no copy made.
    if (layer && c->ensure_mask_buffers(state)) {
        // Copies from the context's mask buffer into the layer. The layer holds its framebuffer as
        // a member, so its address is taken, where an image already holds a pointer.
        c->copy_framebuffer_to_framebuffer(state, &layer->framebuffer, c->get_internal_framebuffer(Context::mask_buffer),
                                           dx, dy, sx, sy, w, h, nullptr, nullptr);
    }
}

void vg_mask_emu(system *sys, u32, s32 operation, s32 x, s32 y, s32 w, s32 h) {
    GraphicState state;
    Context *c = active(sys, &state);
    if (!c) {
        LOG_ERROR(hle_dispatcher, "vgMask() called without proper gnuVG context.\n");
        return;
    }
    const u32 op = static_cast<u32>(operation);
    // The cast above makes a negative operation large, so one range test covers both ends. Empty
    // rectangles are refused too, before the mask buffers are prepared.
    if (op < vg::clear_mask || op > vg::subtract_mask || w < 1 || h < 1) {
        c->set_error(vg::illegal_argument_error);
        return;
    }
    if (!c->ensure_mask_buffers(state)) {
        return;
    }
    // Operations inside the valid range but other than clear and fill stop here with a log line
    // and a bad handle error. This comes after the buffers are ensured, so they can exist even
    // though nothing was drawn.
    if (op != vg::clear_mask && op != vg::fill_mask) {
        LOG_ERROR(hle_dispatcher, "vgMask() only supports VG_CLEAR_MASK and VG_FILL_MASK.\n");
        c->set_error(vg::bad_handle_error);
        return;
    }
    gnuVG::guarded(*c, [&] { gnuVG::mask_rectangle(*c, state, op, x, y, w, h); });
}

void vg_render_to_mask_emu(system *sys, u32 path, u32 modes, s32 operation) {
    GraphicState state;
    if (Context *c = active(sys, &state)) {
        // The path handle and the operation are passed on as given, so render_to_mask has to
        // resolve and check them.
        gnuVG::guarded(*c, [&] { gnuVG::render_to_mask(*c, state, path, modes, static_cast<u32>(operation)); });
    }
}

// Each row pairs an entry with its call number and its OpenVG name. The function is a template
// argument, so add_row knows its signature at compile time, and changing an entry's parameters
// changes what its row is built from. The numbers are what identify a call, so a new entry needs
// one that no other row uses.
void register_vg_functions(table_builder &rows) {
    gnuVG::add_row<&vg_gaussian_blur_emu>(rows, 0x1400, "vgGaussianBlur");
    gnuVG::add_row<&vg_setf_emu>(rows, 0x1401, "vgSetf");
    gnuVG::add_row<&vg_seti_emu>(rows, 0x1402, "vgSeti");
    gnuVG::add_row<&vg_setfv_emu>(rows, 0x1403, "vgSetfv");
    gnuVG::add_row<&vg_setiv_emu>(rows, 0x1404, "vgSetiv");
    gnuVG::add_row<&vg_getf_emu>(rows, 0x1405, "vgGetf");
    gnuVG::add_row<&vg_geti_emu, -1>(rows, 0x1406, "vgGeti");
    gnuVG::add_row<&vg_get_vector_size_emu, -1>(rows, 0x1407, "vgGetVectorSize");
    gnuVG::add_row<&vg_getfv_emu>(rows, 0x1408, "vgGetfv");
    gnuVG::add_row<&vg_getiv_emu>(rows, 0x1409, "vgGetiv");
    gnuVG::add_row<&vg_set_parameterf_emu>(rows, 0x140A, "vgSetParameterf");
    gnuVG::add_row<&vg_set_parameteri_emu>(rows, 0x140B, "vgSetParameteri");
    gnuVG::add_row<&vg_set_parameterfv_emu>(rows, 0x140C, "vgSetParameterfv");
    gnuVG::add_row<&vg_set_parameteriv_emu>(rows, 0x140E, "vgSetParameteriv");
    gnuVG::add_row<&vg_get_parameterf_emu>(rows, 0x140F, "vgGetParameterf");
    gnuVG::add_row<&vg_get_parameteri_emu>(rows, 0x1410, "vgGetParameteri");
    gnuVG::add_row<&vg_get_paremeter_vector_size_emu>(rows, 0x1411, "vgGetParameterVectorSize");
    gnuVG::add_row<&vg_get_parameterfv_emu>(rows, 0x1412, "vgGetParameterfv");
    gnuVG::add_row<&vg_get_parameteriv_emu>(rows, 0x1413, "vgGetParameteriv");
    gnuVG::add_row<&vg_load_matrix_emu>(rows, 0x1414, "vgLoadMatrix");
    gnuVG::add_row<&vg_get_matrix_emu>(rows, 0x1415, "vgGetMatrix");
    gnuVG::add_row<&vg_mult_matrix_emu>(rows, 0x1416, "vgMultMatrix");
    gnuVG::add_row<&vg_translate_emu>(rows, 0x1417, "vgTranslate");
    gnuVG::add_row<&vg_scale_emu>(rows, 0x1418, "vgScale");
    gnuVG::add_row<&vg_shear_emu>(rows, 0x1419, "vgShear");
    gnuVG::add_row<&vg_rotate_emu>(rows, 0x141A, "vgRotate");
    gnuVG::add_row<&vg_clear_emu>(rows, 0x141B, "vgClear");
    gnuVG::add_row<&vg_create_image_emu>(rows, 0x141C, "vgCreateImage");
    gnuVG::add_row<&vg_destroy_image_emu>(rows, 0x141D, "vgDestroyImage");
    gnuVG::add_row<&vg_clear_image_emu>(rows, 0x141E, "vgClearImage");
    gnuVG::add_row<&vg_image_sub_data_emu>(rows, 0x141F, "vgImageSubData");
    gnuVG::add_row<&vg_get_image_sub_data_emu>(rows, 0x1420, "vgGetImageSubData");
    gnuVG::add_row<&vg_child_image_emu>(rows, 0x1421, "vgChildImage");
    gnuVG::add_row<&vg_get_parent_emu>(rows, 0x1422, "vgGetParent");
    gnuVG::add_row<&vg_draw_image_emu>(rows, 0x1423, "vgDrawImage");
    gnuVG::add_row<&vg_copy_image_emu>(rows, 0x1424, "vgCopyImage");
    gnuVG::add_row<&vg_set_pixels_emu>(rows, 0x1425, "vgSetPixels");
    gnuVG::add_row<&vg_get_pixels_emu>(rows, 0x1426, "vgGetPixels");
    gnuVG::add_row<&vg_write_pixels_emu>(rows, 0x1427, "vgWritePixels");
    gnuVG::add_row<&vg_read_pixels_emu>(rows, 0x1428, "vgReadPixels");
    gnuVG::add_row<&vg_copy_pixels_emu>(rows, 0x1429, "vgCopyPixels");
    gnuVG::add_row<&vg_destroy_paint_emu>(rows, 0x142A, "vgDestroyPaint");
    gnuVG::add_row<&vg_set_paint_emu>(rows, 0x142B, "vgSetPaint");
    gnuVG::add_row<&vg_get_paint_emu>(rows, 0x142C, "vgGetPaint");
    gnuVG::add_row<&vg_set_color_emu>(rows, 0x142D, "vgSetColor");
    gnuVG::add_row<&vg_get_color_emu>(rows, 0x142E, "vgGetColor");
    gnuVG::add_row<&vg_paint_pattern_emu>(rows, 0x142F, "vgPaintPattern");
    gnuVG::add_row<&vg_create_mask_layer_emu>(rows, 0x1430, "vgCreateMaskLayer");
    gnuVG::add_row<&vg_destroy_mask_layer_emu>(rows, 0x1431, "vgDestroyMaskLayer");
    gnuVG::add_row<&vg_fill_mask_layer_emu>(rows, 0x1432, "vgFillMaskLayer");
    gnuVG::add_row<&vg_copy_mask_emu>(rows, 0x1433, "vgCopyMask");
    gnuVG::add_row<&vg_mask_emu>(rows, 0x1434, "vgMask");
    gnuVG::add_row<&vg_render_to_mask_emu>(rows, 0x1435, "vgRenderToMask");
    gnuVG::add_row<&vg_get_string_emu>(rows, 0x144C, "vgGetString");
    gnuVG::add_row<&vg_create_paint_emu>(rows, 0x1456, "vgCreatePaint");
    gnuVG::add_row<&vg_load_identity_emu>(rows, 0x1457, "vgLoadIdentity");
    gnuVG::add_row<&vg_flush_emu>(rows, 0x145A, "vgFlush");
    gnuVG::add_row<&vg_finish_emu>(rows, 0x145B, "vgFinish");
    gnuVG::add_row<&vg_get_error_emu>(rows, 0x145C, "vgGetError");
    // The extra argument is the value that vg_hardware_query_emu itself returns without a context,
    // as -1 is for the integer getters above.
    gnuVG::add_row<&vg_hardware_query_emu, 0x2201>(rows, 0x145D, "vgHardwareQuery");
    register_vg_path_functions(rows);
}

} // namespace tavrin::dispatch
