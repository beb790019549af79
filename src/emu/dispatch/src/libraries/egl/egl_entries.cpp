// The guest's EGL calls. Guest OS thread, inside dispatch calls under the
// kernel lock; every state they touch lives in the EGL controller. Pointers
// arrive as guest views and are read and written through them only.

#include "libraries/egl/egl_entries.h"
#include "libraries/egl/egl_controller.h"
#include "libraries/egl/egl_enums.h"
#include "libraries/gles1/gles1_context.h"
#include "libraries/gles_shared/gl_enums.h"
#include "libraries/gles_shared/gles_context.h"
#include "libraries/gles_shared/gles_entry.h"
#include "libraries/gles_shared/gles_objects.h"
#include "libraries/gles_shared/gles_textures.h"
#include "libraries/vg/context.h"

#include <dispatch/dispatcher.h>

#include <bridge/guest_copy.h>
#include <bridge/guest_view.h>
#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/kernel.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <services/fbs/bitmap.h>
#include <services/fbs/fbs.h>
#include <services/window/bitmap_cache.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/surface.h>
#include <services/window/window.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin::dispatch {

namespace {

// A bitmap record is accepted only when its uid field holds this value; find_pixmap and
// check_pixmap both test it.
constexpr u32 bitmap_uid = 0x10000040;

// The controller and the calling thread, as every entry needs them.
struct egl_call {
    host_dispatcher *disp = nullptr;
    egl_controller *controller = nullptr;
    kernel_system *kern = nullptr;
    kernel::thread *thread = nullptr;
    kernel::process *process = nullptr;
    drivers::graphics_driver *driver = nullptr;

    // uid() and error() use the thread and the controller without a test of their own, so an entry
    // checks this before it calls either. The driver and the window server are not covered by it.
    explicit operator bool() const { return controller && thread; }
    u64 uid() const { return thread->unique_id(); }
    // The calling process's account of host memory; null without a kernel.
    std::shared_ptr<common::host_memory_account> memory_account() const {
        return kern ? kern->host_memory_account(process) : nullptr;
    }
    void error(u32 code) const { controller->push_egl_error(uid(), code); }
    egl_context *current() const { return controller->current_context(uid()); }
    window_server *winserv() const { return disp->get_window_server(); }
    // Display n is screen n - 1 (as eglGetDisplay answers); 0 and numbers
    // past the screens' name none.
    epoc::screen *screen_of(u32 display) const {
        window_server *ws = winserv();
        // Display 1 gives screen 0. Display 0 wraps round to 0xFFFFFFFF, and 0x80000001 gives
        // 0x80000000, which would turn negative as an int; the range test below refuses both
        // before the cast.
        const u32 number = display - 1;
        return ws && display != 0 && number <= static_cast<u32>(std::numeric_limits<int>::max())
                   ? ws->get_screen(static_cast<int>(number))
                   : nullptr;
    }
};

// Each step needs the one before it, so a missing dispatcher, controller or kernel leaves the
// later fields null instead of failing. Entries that need only the dispatcher, such as
// eglGetProcAddress, test `disp` alone and work without a current thread.
egl_call egl_env(system *sys) {
    egl_call call;
    call.disp = gles_host_dispatcher(sys);
    if (!call.disp) {
        return call;
    }
    call.controller = call.disp->get_egl_controller();
    call.kern = call.disp->get_kernel_system();
    call.thread = call.kern ? call.kern->crr_thread() : nullptr;
    call.process = call.kern ? call.kern->crr_process() : nullptr;
    call.driver = call.controller ? call.controller->graphics_driver() : nullptr;
    return call;
}

// The surface a handle names for the guest: none for a handle that resolves
// to nothing or to a surface the guest destroyed, which lives on only while
// a context still has it bound. EGL_BAD_SURFACE is stored for none.
egl_surface *guest_surface(const egl_call &call, u32 handle) {
    egl_surface *surface = call.controller->get_managed_surface(handle);
    if (!surface || surface->dead_pending) {
        call.error(egl_error::bad_surface);
        return nullptr;
    }
    return surface;
}

// Calls fn(attribute, value) for each pair before the first attribute of 0
// or EGL_NONE. False for a list that is unmapped, unterminated within the
// cap, or longer.
template <typename F>
bool for_each_attribute(const hle::guest_view<> &list, F &&fn) {
    for (u32 i = 0; i < egl_max_attribute_pairs; ++i) {
        u32 attribute = 0;
        // Pair i lies at byte i * 8 with its value 4 bytes on, so pair 2 is read at 16 and 20. The
        // attribute is read by itself, because a terminator may be the last mapped word and has no
        // value behind it.
        if (!list.read_bytes(u64{i} * 8, &attribute, 4)) {
            return false;
        }
        if (attribute == 0 || attribute == EGL_NONE) {
            return true;
        }
        u32 value = 0;
        if (!list.read_bytes(u64{i} * 8 + 4, &value, 4)) {
            return false;
        }
        // Called while the list is still being read: when a later pair fails, the earlier ones
        // were already delivered. Callers therefore collect into locals and drop them when the
        // result is false.
        fn(attribute, value);
    }
    return false;
}

// Only the first egl_config_count words of the list are configs. The words behind them are data
// for eglQueryProfilingDataNOK and must not pass as a config.
bool is_listed_config(u32 value) {
    return std::find(EGL_EMU_CONFIG_LIST_VALS.begin(), EGL_EMU_CONFIG_LIST_VALS.begin() + egl_config_count, value) !=
           EGL_EMU_CONFIG_LIST_VALS.begin() + egl_config_count;
}

// The EGL_RENDERABLE_TYPE bit of a config: 1 for OpenGL ES 1, 2 for OpenVG, 4 for OpenGL ES 2.
// eglChooseConfig tests it against the guest's mask, and eglGetConfigAttrib answers with it.
u32 renderable_bit(const egl_config &config) {
    switch (config.get_target_context_version()) {
    case egl_config::es1:
        return 1;
    case egl_config::vg:
        return 2;
    default:
        return 4;
    }
}

// Fractions are cut off: a side of 101 at a factor of 1.5 becomes 151. A window surface's bitmap
// is created and published with sizes from this one function, so both round alike.
vec2 scaled(vec2 size, float factor) {
    return vec2(static_cast<int>(factor * static_cast<float>(size.x)),
                static_cast<int>(factor * static_cast<float>(size.y)));
}

// Records one command into a local list and hands it over.
template <typename F>
void submit_one(drivers::graphics_driver *driver, F &&record) {
    // A list of its own reaches the driver ahead of anything still waiting in a context's builder.
    // Where the order matters, the caller flushes the context first, as upload_pixmap does.
    drivers::graphics_command_builder local;
    record(local);
    hand_over_commands(driver, local);
}

// Null without a window server, and also when the server it names is not of the expected class.
fbs_server *fbs_of(window_server *ws) {
    return ws ? dynamic_cast<fbs_server *>(ws->get_fbs_server()) : nullptr;
}

// A guest bitmap as a pixmap surface keeps it: where its record lives in
// the font and bitmap server's shared chunk and what it looked like when the
// surface was made. No host pointer is kept across calls.
struct pixmap_target {
    window_server *ws = nullptr;
    address record = 0; // shared-chunk guest address of the record
    // Size, mode and depth as seen at creation. check_pixmap compares the live record with them,
    // so a bitmap that was resized or converted since is left alone.
    vec2 size;
    epoc::display_mode mode = epoc::display_mode_none;
    u32 bits_per_pixel = 0;
};

// The bitmap's checked memory when its record and data still match the
// target; none otherwise.
std::optional<epoc::bitmap_memory> check_pixmap(const pixmap_target &target) {
    fbs_server *fbs = fbs_of(target.ws);
    if (!fbs) {
        return std::nullopt;
    }
    // The host pointer is worked out anew from the guest address on each call, since the guest can
    // free or replace the bitmap between two calls.
    const u8 *host = fbs->shared_host_pointer(target.record, sizeof(epoc::bitwise_bitmap));
    const bitmap_location where = fbs->locate_shared(host);
    if (!where.chunk) {
        return std::nullopt;
    }
    // A probe that owns nothing: without a server it frees nothing.
    const fbsbitmap probe(nullptr, where, false, false);
    std::optional<epoc::bitmap_memory> mem = fbs->bitmap_memory(probe);
    if (!mem || !mem->data) {
        return std::nullopt;
    }
    const epoc::bitwise_bitmap &f = mem->fields;
    const u64 width = f.header.width;
    const u64 height = f.header.height;
    // The row length is computed from width and depth and then compared with the one in the
    // record, so a record whose stride does not fit its own size is refused.
    const u64 byte_width = static_cast<u64>(
        epoc::get_byte_width(static_cast<int>(width), static_cast<int>(f.header.bit_per_pixels)));
    // The last two tests let callers copy whole rows without further checks: with rows of 400
    // bytes and a height of 50, 20000 bytes must lie within the bitmap's data and be readable from
    // its start. The products are 64-bit, so large header values cannot wrap into small ones.
    if (f.uid != bitmap_uid || width != static_cast<u64>(target.size.x) ||
        height != static_cast<u64>(target.size.y) || f.current_display_mode() != target.mode ||
        f.header.bit_per_pixels != target.bits_per_pixel || f.byte_width != byte_width ||
        f.compression_type() != 0 || f.compressed_in_ram != 0 || mem->data_size < byte_width * height ||
        fbs->readable_bytes_from(mem->data) < byte_width * height) {
        return std::nullopt;
    }
    return mem;
}

// The modes copy_egl_pixmap_pixels has a layout for: two bytes a pixel, three bytes, and four
// bytes without and with alpha. A mode added here needs a case there.
bool is_pixmap_mode(epoc::display_mode mode) {
    return mode == epoc::display_mode_color64k || mode == epoc::display_mode_color16m ||
           mode == epoc::display_mode_color16mu || mode == epoc::display_mode_color16ma;
}

// The target of a native pixmap object (its word at offset 8 is the
// record's address in the calling process), checked as creation checks it;
// none when it is not a usable guest bitmap. `match` tells a bitmap that
// exists but does not fit from one that is not there.
std::optional<pixmap_target> find_pixmap(const egl_call &call, const hle::guest_view<> &pixmap, bool &match) {
    // Set before the first return, so `match` is false only together with a returned target.
    // Callers test the target first and `match` second.
    match = true;
    fbs_server *fbs = fbs_of(call.winserv());
    u32 record = 0;
    if (!pixmap || !fbs || !pixmap.read_bytes(8, &record, 4) || record == 0) {
        return std::nullopt;
    }
    // The record's address is one of the calling process, so it is resolved through that process
    // and then looked up in the shared chunk. An address that is readable but lies outside the
    // chunk names no bitmap.
    const void *host = hle::get_raw_pointer(call.process, record, sizeof(epoc::bitwise_bitmap));
    const bitmap_location where = fbs->locate_shared(host);
    if (!where.chunk) {
        return std::nullopt;
    }
    const fbsbitmap probe(nullptr, where, false, false);
    const std::optional<epoc::bitmap_memory> mem = fbs->bitmap_memory(probe);
    if (!mem || !mem->data || mem->fields.uid != bitmap_uid || mem->fields.compression_type() != 0 ||
        mem->fields.compressed_in_ram != 0) {
        return std::nullopt;
    }
    const epoc::bitwise_bitmap &f = mem->fields;
    pixmap_target target;
    target.ws = call.winserv();
    // The shared-chunk address is kept instead of the process's own one, so check_pixmap can find
    // the record later without knowing which process runs.
    target.record = fbs->shared_guest_address(mem->object);
    // Clamped before the cast: a width of 0x80000000 would otherwise become negative. The clamped
    // value is still far above max_side and fails the size test below.
    target.size = vec2(static_cast<int>(std::min<u32>(f.header.width, 0x7FFFFFFF)),
                       static_cast<int>(std::min<u32>(f.header.height, 0x7FFFFFFF)));
    target.mode = f.current_display_mode();
    target.bits_per_pixel = f.header.bit_per_pixels;
    // A bitmap 2048 wide still fits and one of 2049 does not. The target is returned in both
    // cases, so the caller can answer with a mismatch instead of a missing bitmap.
    if (target.size.x < 1 || target.size.x > egl_surface::max_side || target.size.y < 1 ||
        target.size.y > egl_surface::max_side || !is_pixmap_mode(target.mode)) {
        match = false;
    }
    return target;
}

// Reads the surface's bitmap back and converts it into the guest bitmap.
void write_back_pixmap(egl_controller &controller, egl_surface &surface, const pixmap_target &target) {
    // Checked before any work, so a bitmap that is gone costs neither a flush nor a wait for the
    // driver.
    const std::optional<epoc::bitmap_memory> mem = check_pixmap(target);
    if (!mem) {
        return;
    }
    drivers::graphics_driver *driver = controller.graphics_driver();
    // Drawing still waiting in the context's list has to reach the driver before the read, or the
    // picture would lack it. It counts as the end of a frame, so the vertex data pushers rewind
    // too.
    if (surface.bound_context) {
        surface.bound_context->flush_to_driver(controller, driver, true);
    }
    // The read always delivers 4 bytes a pixel, whatever the guest's mode: 176 by 208 pixels take
    // 146432 bytes. The conversion to the guest's layout follows the second check.
    std::vector<u8> pixels(static_cast<std::size_t>(target.size.x) * target.size.y * 4);
    if (!drivers::read_bitmap(driver, surface.driver_bitmap, vec2(0, 0), target.size, 32, pixels.data())) {
        return;
    }
    // The read waited for the driver; the guest may have changed the
    // bitmap meanwhile, so it is checked again before the write.
    const std::optional<epoc::bitmap_memory> now = check_pixmap(target);
    if (!now) {
        return;
    }
    copy_egl_pixmap_pixels(pixels.data(), now->data, target.size, static_cast<int>(now->fields.byte_width),
                           target.mode);
}

// Uploads the guest bitmap's picture into the surface's bitmap.
void upload_pixmap(egl_controller &controller, egl_surface &surface, const pixmap_target &target) {
    // A first check spares the flush when the bitmap is gone. The memory itself is taken from the
    // second check, after the flush, so no pointer is held across it.
    if (!check_pixmap(target)) {
        return;
    }
    drivers::graphics_driver *driver = controller.graphics_driver();
    // What was drawn before the upload must also run before it, or old commands would paint over
    // the new picture. The frame goes on, hence no end of frame here.
    if (surface.bound_context) {
        surface.bound_context->flush_to_driver(controller, driver, false);
    }
    const std::optional<epoc::bitmap_memory> mem = check_pixmap(target);
    if (!mem) {
        return;
    }
    const std::size_t byte_width = mem->fields.byte_width;
    const std::size_t height = static_cast<std::size_t>(target.size.y);
    std::vector<char> rows(byte_width * height);
    for (std::size_t y = 0; y < height; ++y) {
        // Rows are turned upside down: with a height of 4, row 0 of the upload is row 3 of the
        // guest bitmap. The write-back flips them again, so a picture that makes the round trip
        // keeps its orientation.
        std::memcpy(rows.data() + y * byte_width, mem->data + (height - 1 - y) * byte_width, byte_width);
        // This mode has no alpha, and its fourth byte can hold anything; setting it to 0xFF makes
        // each pixel opaque for the driver.
        if (target.mode == epoc::display_mode_color16mu) {
            for (int x = 0; x < target.size.x; ++x) {
                rows[y * byte_width + static_cast<std::size_t>(x) * 4 + 3] = static_cast<char>(0xFF);
            }
        }
    }
    submit_one(driver, [&](drivers::graphics_command_builder &b) {
        b.update_bitmap(surface.driver_bitmap, rows.data(), rows.size(), vec2(0, 0), target.size, 0, true);
    });
}

// Does nothing without a surface, or for one that is not backed by a guest bitmap, as only those
// have the callable.
void run_copy_to_native(egl_surface *surface) {
    if (surface && surface->copy_to_native && *surface->copy_to_native) {
        (*surface->copy_to_native)();
    }
}

// Chooses the surfaces' driver bitmap; 0 when the driver has none.
u64 make_surface_bitmap(drivers::graphics_driver *driver, vec2 size, const egl_config &config) {
    return drivers::create_bitmap(driver, size, config.buffer_size(), config.depth_bits());
}

// Entries.

u32 egl_choose_config_emu(system *sys, u32, hle::guest_view<> attrib_list, hle::guest_view<> configs, s32 config_size,
                          hle::guest_view<> num_config) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    if (!attrib_list) {
        call.error(egl_error::bad_attribute);
        return egl_false;
    }
    if (!num_config) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    // -1 stands for "not asked for", which keeps it apart from a request of 0. Depth and stencil
    // need no such mark, as a minimum of 0 lets every config pass.
    s32 wanted_buffer = -1;
    s32 colour_sum = -1;
    s32 wanted_depth = 0;
    s32 wanted_stencil = 0;
    s32 surface_type = -1;
    // Without EGL_RENDERABLE_TYPE in the list the guest gets OpenGL ES 1 configs only.
    u32 renderable = 1;
    const bool read = for_each_attribute(attrib_list, [&](u32 attribute, u32 value) {
        const s32 v = static_cast<s32>(value);
        switch (attribute) {
        case EGL_BUFFER_SIZE:
            wanted_buffer = v;
            break;
        case EGL_ALPHA_SIZE:
        case EGL_BLUE_SIZE:
        case EGL_GREEN_SIZE:
        case EGL_RED_SIZE:
            // The channel sizes are added up and compared as one total: 5, 6 and 5 ask for 16
            // bits. The first one replaces the -1 instead of being added to it, which would make
            // the total one too small.
            colour_sum = colour_sum == -1 ? v : colour_sum + v;
            break;
        case EGL_DEPTH_SIZE:
            wanted_depth = v;
            break;
        case EGL_STENCIL_SIZE:
            wanted_stencil = v;
            break;
        case EGL_SURFACE_TYPE:
            surface_type = v;
            break;
        case EGL_RENDERABLE_TYPE:
            renderable = value;
            break;
        default:
            break;
        }
    });
    if (!read) {
        call.error(egl_error::bad_attribute);
        return egl_false;
    }
    u32 written = 0;
    // The bits of 7 are pbuffer, pixmap and window, and each config supports all three. A mask
    // with none of them is not an error: the call succeeds with a count of 0.
    if (surface_type == -1 || (surface_type & 7) != 0) {
        // An explicit buffer size wins over the sum of the channels. A list that names neither
        // gets 32, so a guest that asks for no colour depth is not offered 16-bit configs.
        const s32 minimum = wanted_buffer > 0 ? wanted_buffer : (colour_sum > 0 ? colour_sum : 32);
        // Without an output array the matches are only counted, so the room is unlimited. A
        // negative array size counts as no room, and the loop then ends before its first write.
        const u64 room = configs ? static_cast<u64>(std::max(config_size, 0)) : ~u64{0};
        for (std::size_t i = 0; i < egl_config_count && written < room; ++i) {
            const egl_config config{EGL_EMU_CONFIG_LIST_VALS[i]};
            if (static_cast<s32>(config.depth_bits()) < wanted_depth ||
                static_cast<s32>(config.stencil_bits()) < wanted_stencil || (renderable & renderable_bit(config)) == 0 ||
                static_cast<s32>(config.buffer_size()) < minimum) {
                continue;
            }
            // Matches are packed one behind the other in list order, so the third match goes to
            // byte 8 whatever its index in the list. A failed write ends the call before the count
            // is stored.
            if (configs && !configs.write_bytes(u64{written} * 4, &config.value, 4)) {
                call.error(egl_error::bad_parameter);
                return egl_false;
            }
            ++written;
        }
    }
    if (!num_config.write_bytes(0, &written, 4)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    return egl_true;
}

u32 egl_get_configs_emu(system *sys, u32, hle::guest_view<> configs, s32 config_size, hle::guest_view<> num_config) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    if (!num_config) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    // Without an array the answer is the number of configs there are; with one it is the number
    // written.
    u32 count = static_cast<u32>(egl_config_count);
    if (configs) {
        // A size of -3 gives 0 and a size above the list's gives the whole list, so the words
        // behind the configs are never handed out here.
        count = static_cast<u32>(std::clamp<s32>(config_size, 0, static_cast<s32>(egl_config_count)));
        if (!configs.write_bytes(0, EGL_EMU_CONFIG_LIST_VALS.data(), u64{count} * 4)) {
            call.error(egl_error::bad_parameter);
            return egl_false;
        }
    }
    if (!num_config.write_bytes(0, &count, 4)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    return egl_true;
}

u32 egl_get_config_attrib_emu(system *sys, u32, u32 config_value, u32 attribute, hle::guest_view<> value) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    if (!value) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    const egl_config config{config_value};
    // Stays empty for an attribute the switch does not know. A plain number could not tell that
    // case from the many attributes whose real answer is 0.
    std::optional<u32> answer;
    switch (attribute) {
    case EGL_BUFFER_SIZE:
        // The sum of all four channels, alpha included: 5, 6, 5 and 0 give 16.
        answer = config.red_bits() + config.green_bits() + config.blue_bits() + config.alpha_bits();
        break;
    case EGL_ALPHA_SIZE:
        answer = config.alpha_bits();
        break;
    case EGL_BLUE_SIZE:
        answer = config.blue_bits();
        break;
    case EGL_GREEN_SIZE:
        answer = config.green_bits();
        break;
    case EGL_RED_SIZE:
        answer = config.red_bits();
        break;
    case EGL_DEPTH_SIZE:
        answer = config.depth_bits();
        break;
    case EGL_STENCIL_SIZE:
        answer = config.stencil_bits();
        break;
    case EGL_CONFIG_CAVEAT:
    case EGL_NATIVE_VISUAL_TYPE:
    case EGL_TRANSPARENT_TYPE:
        answer = EGL_NONE;
        break;
    case EGL_CONFIG_ID:
        answer = config.value;
        break;
    case EGL_MAX_PBUFFER_HEIGHT:
    case EGL_MAX_PBUFFER_WIDTH:
        // The same limit as egl_surface::max_side, which eglCreatePbufferSurface enforces. The two
        // have to change together.
        answer = 2048;
        break;
    case EGL_MAX_PBUFFER_PIXELS:
        // 0x400000 is 4194304, the product of the largest width and height, 2048 by 2048.
        answer = 0x400000;
        break;
    case EGL_SURFACE_TYPE:
        // Pbuffer, pixmap and window bits together, the same mask eglChooseConfig tests against.
        answer = 7;
        break;
    case EGL_BIND_TO_TEXTURE_RGB:
    case EGL_BIND_TO_TEXTURE_RGBA:
    case EGL_MIN_SWAP_INTERVAL:
    case EGL_MAX_SWAP_INTERVAL:
        answer = 1;
        break;
    case EGL_COLOR_BUFFER_TYPE:
        answer = EGL_RGB_BUFFER;
        break;
    case EGL_RENDERABLE_TYPE:
    case EGL_CONFORMANT:
        answer = renderable_bit(config);
        break;
    case EGL_LEVEL:
    case EGL_NATIVE_RENDERABLE:
    case EGL_NATIVE_VISUAL_ID:
    case EGL_SAMPLES:
    case EGL_SAMPLE_BUFFERS:
    case EGL_TRANSPARENT_BLUE_VALUE:
    case EGL_TRANSPARENT_GREEN_VALUE:
    case EGL_TRANSPARENT_RED_VALUE:
    case EGL_LUMINANCE_SIZE:
    case EGL_ALPHA_MASK_SIZE:
        answer = 0;
        break;
    default:
        break;
    }
    if (!answer) {
        LOG_ERROR(hle_dispatcher, "Unhandled config attribute getter 0x{:X}", attribute);
        call.error(egl_error::bad_attribute);
        return egl_false;
    }
    if (!value.write_bytes(0, &*answer, 4)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    return egl_true;
}

// The version comes from the config unless the attribute list overrides it. Sharing is settled
// next, then the memory is charged, and only then is the context made and given to the controller,
// so a refusal at an early step leaves nothing to undo.
u32 egl_create_context_emu(system *sys, u32, u32 config_value, u32 share_handle, hle::guest_view<> attrib_list) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return 0;
    }
    egl_context *share = nullptr;
    if (share_handle != 0) {
        share = call.controller->get_context(share_handle);
        if (!share) {
            call.error(egl_error::bad_context);
            return 0;
        }
    }
    u32 version = egl_config{config_value}.get_target_context_version();
    if (attrib_list) {
        const bool read = for_each_attribute(attrib_list, [&](u32 attribute, u32 value) {
            if (attribute == EGL_CONTEXT_CLIENT_VERSION) {
                // Only a value of 2 selects OpenGL ES 2; any other one selects ES 1. This replaces
                // the config's own version, also when that was OpenVG.
                version = value == 2 ? egl_config::es2 : egl_config::es1;
            }
        });
        if (!read) {
            call.error(egl_error::bad_attribute);
            return 0;
        }
    }
    std::shared_ptr<gles_object_namespace> shared_names;
    if (share) {
        // The context type is compared as a number with egl_config's version constants, so both
        // sets must keep the same numbering.
        const u32 share_type = static_cast<u32>(share->context_type());
        const bool wants_vg = version == egl_config::vg;
        const bool share_vg = share_type == egl_config::vg;
        // An OpenVG context on one side and an OpenGL ES one on the other is a bad context; the
        // test after it answers bad match for two OpenVG contexts or two ES contexts of different
        // versions.
        if (wants_vg != share_vg) {
            call.error(egl_error::bad_context);
            return 0;
        }
        if (wants_vg || share_type != version) {
            LOG_ERROR(hle_dispatcher, "Sharing objects is only supported between OpenGL ES contexts of the same version");
            call.error(egl_error::bad_match);
            return 0;
        }
        // The cast holds because OpenVG was refused above, which leaves the two ES types. The new
        // context takes a share in the other's namespace, which therefore outlives whichever of
        // the two is destroyed first.
        shared_names = static_cast<egl_context_es_shared *>(share)->object_namespace;
    }
    common::host_memory_charge entry;
    // Charged before the context is made, so a process over its budget is refused without any
    // allocation.
    if (!entry.hold(call.memory_account(), egl_context::entry_host_bytes)) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    std::unique_ptr<egl_context> context;
    switch (version) {
    case egl_config::vg:
        context = std::make_unique<gnuVG::Context>();
        break;
    case egl_config::es2:
        // Without a registered maker the context stays null and the call ends in the bad config
        // answer below.
        if (const es2_context_maker maker = get_es2_context_maker()) {
            context = maker(std::move(shared_names));
        }
        break;
    case egl_config::es1:
        context = std::make_unique<egl_context_es1>(std::move(shared_names));
        break;
    default:
        break;
    }
    if (!context) {
        LOG_ERROR(hle_dispatcher, "Context other than ES 1.1 is not yet supported!");
        call.error(egl_error::bad_config);
        return 0;
    }
    // Account and charge are moved in before the add, which empties this pointer. From then on the
    // charge lasts as long as the context.
    context->memory_account = call.memory_account();
    context->entry_memory = std::move(entry);
    const u32 handle = call.controller->add_context(context);
    if (handle == 0) {
        LOG_ERROR(hle_dispatcher, "Fail to add GLES context to management!");
        call.error(egl_error::bad_config);
    }
    return handle;
}

// Walks from the guest's window object to the window server's canvas, then makes a driver bitmap
// at the screen's scale and wraps both in a surface.
u32 egl_create_window_surface_emu(system *sys, u32, u32 config_value, hle::guest_view<> native_window,
                                  hle::guest_view<>) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return 0;
    }
    const egl_config config{config_value};
    window_server *ws = call.winserv();
    u32 window_handle = 0;
    u32 session_holder = 0;
    epoc::canvas_base *canvas = nullptr;
    // The guest's window object holds the window handle in its first word and the address of its
    // session holder in the second.
    if (ws && native_window && native_window.read_bytes(0, &window_handle, 4) &&
        native_window.read_bytes(4, &session_holder, 4)) {
        // The holder's first word points to the session object, which has the kernel handle at
        // offset 8. Each read may fail and leaves an empty value that the next step passes on, so
        // a broken chain ends in a null canvas.
        const auto session_object = hle::read_guest_value<address>(call.process, session_holder);
        const auto session_handle =
            session_object ? hle::read_guest_value<u32>(call.process, *session_object + 8) : std::nullopt;
        kernel::kernel_obj *session =
            session_handle ? call.kern->get_kernel_obj_raw(*session_handle, call.thread) : nullptr;
        // The object behind the handle must really be a session before its id is used to look up a
        // client.
        epoc::window_server_client *client =
            session && session->get_object_type() == kernel::object_type::session ? ws->get_client(session->unique_id())
                                                                                  : nullptr;
        // The window handle is looked up among this client's objects only, and the cast refuses
        // objects that are not a canvas.
        canvas = client ? dynamic_cast<epoc::canvas_base *>(client->get_object(window_handle)) : nullptr;
    }
    if (!canvas) {
        call.error(egl_error::bad_native_window);
        return 0;
    }
    epoc::screen *screen = canvas->scr;
    const vec2 size = canvas->size_for_egl_surface();
    // The bitmap is sized from the window: no larger than a surface may be.
    if (size.x < 0 || size.y < 0 || size.x > egl_surface::max_side || size.y > egl_surface::max_side) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    // A canvas without a screen is not scaled. With a factor of 2, a window of 360 by 640 gets a
    // bitmap of 720 by 1280.
    const float factor = screen ? screen->display_scale_factor : 1.0f;
    common::host_memory_charge memory;
    const std::shared_ptr<common::host_memory_account> account = call.memory_account();
    // The charge is for the scaled size, the one the driver really allocates, and comes before the
    // allocation.
    if (!memory.hold(account, egl_surface::host_bytes(scaled(size, factor)))) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    const u64 bitmap = make_surface_bitmap(call.driver, scaled(size, factor), config);
    if (bitmap == 0) {
        call.error(egl_error::bad_config);
        return 0;
    }
    // The surface is given the unscaled size, since the guest is answered in its own pixels. Its
    // constructor attaches it to the window, so this waits until the bitmap exists.
    auto surface = std::make_unique<egl_surface>(canvas, screen, size, bitmap, config);
    surface->memory = std::move(memory);
    surface->memory_account = account;
    const u32 handle = call.controller->add_managed_surface(surface);
    if (handle == 0) {
        call.error(egl_error::bad_config);
    }
    return handle;
}

u32 egl_create_pbuffer_surface_emu(system *sys, u32 display, u32 config_value, hle::guest_view<> attrib_list) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return 0;
    }
    if (!attrib_list) {
        call.error(egl_error::bad_parameter);
        return 0;
    }
    epoc::screen *screen = call.screen_of(display);
    if (!screen) {
        call.error(egl_error::bad_display);
        return 0;
    }
    // Both start at 0, which is below the smallest size allowed, so a list that leaves out the
    // width or the height is refused by the range test.
    s32 width = 0;
    s32 height = 0;
    u32 texture_format = EGL_NO_TEXTURE;
    u32 texture_target = EGL_NO_TEXTURE;
    const bool read = for_each_attribute(attrib_list, [&](u32 attribute, u32 value) {
        switch (attribute) {
        case EGL_WIDTH:
            width = static_cast<s32>(value);
            break;
        case EGL_HEIGHT:
            height = static_cast<s32>(value);
            break;
        case EGL_TEXTURE_FORMAT:
            texture_format = value;
            break;
        case EGL_TEXTURE_TARGET:
            texture_target = value;
            break;
        default:
            break;
        }
    });
    if (!read || width < 1 || width > egl_surface::max_side || height < 1 || height > egl_surface::max_side) {
        call.error(egl_error::bad_attribute);
        return 0;
    }
    // Format and target must be given together or both be left out: a format without a target is a
    // mismatch, and so is the reverse.
    if ((texture_format == EGL_NO_TEXTURE) != (texture_target == EGL_NO_TEXTURE)) {
        call.error(egl_error::bad_match);
        return 0;
    }
    const egl_config config{config_value};
    common::host_memory_charge memory;
    if (!memory.hold(call.memory_account(), egl_surface::host_bytes(vec2(width, height)))) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    const u64 bitmap = make_surface_bitmap(call.driver, vec2(width, height), config);
    if (bitmap == 0) {
        call.error(egl_error::bad_config);
        return 0;
    }
    // There is no canvas behind a pbuffer, so its bitmap has the guest's own size and its scale
    // stays at 1. Swaps do not resize it.
    auto surface = std::make_unique<egl_surface>(nullptr, screen, vec2(width, height), bitmap, config);
    surface->memory = std::move(memory);
    surface->current_scale = 1.0f;
    // Only surfaces with this mark can be bound as a texture, see texture_pbuffer.
    surface->is_pbuffer = true;
    surface->texture_format = texture_format;
    const u32 handle = call.controller->add_managed_surface(surface);
    if (handle == 0) {
        call.error(egl_error::bad_config);
    }
    return handle;
}

// The driver draws into a bitmap of its own, and two callables keep it in step with the guest's
// bitmap: one writes the driver's picture back, the other uploads the guest's. Creation ends with
// a first upload.
u32 egl_create_pixmap_surface_emu(system *sys, u32 display, u32 config_value, hle::guest_view<> native_pixmap,
                                  hle::guest_view<> attrib_list) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return 0;
    }
    epoc::screen *screen = call.screen_of(display);
    if (!screen) {
        call.error(egl_error::bad_display);
        return 0;
    }
    if (!is_listed_config(config_value)) {
        call.error(egl_error::bad_config);
        return 0;
    }
    if (attrib_list) {
        u32 first = 0;
        // The list may be given but must be empty: its first word has to be EGL_NONE. Unlike in
        // the other entries, a 0 does not end it.
        if (!attrib_list.read_bytes(0, &first, 4) || first != EGL_NONE) {
            call.error(egl_error::bad_attribute);
            return 0;
        }
    }
    const egl_config config{config_value};
    bool match = true;
    const std::optional<pixmap_target> target = find_pixmap(call, native_pixmap, match);
    if (!target) {
        call.error(egl_error::bad_native_pixmap);
        return 0;
    }
    // A 16-bit bitmap needs a 16-bit config. A bitmap that is too large or in another mode arrives
    // here with `match` false and gets the same answer.
    if (!match || target->bits_per_pixel != config.buffer_size()) {
        call.error(egl_error::bad_match);
        return 0;
    }
    // Tests what find_pixmap does not, the row length and the readable size of the data, and
    // yields the record that the bitmap cache needs further down.
    const std::optional<epoc::bitmap_memory> mem = check_pixmap(*target);
    if (!mem) {
        call.error(egl_error::bad_native_pixmap);
        return 0;
    }
    common::host_memory_charge memory;
    if (!memory.hold(call.memory_account(), egl_surface::host_bytes(target->size))) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    const u64 bitmap = make_surface_bitmap(call.driver, target->size, config);
    if (bitmap == 0) {
        call.error(egl_error::bad_alloc);
        return 0;
    }
    auto surface = std::make_unique<egl_surface>(nullptr, screen, target->size, bitmap, config);
    surface->memory = std::move(memory);
    surface->current_scale = 1.0f;
    egl_controller *controller = call.controller;
    egl_surface *self = surface.get();
    // The callables run long after this call returned, so they capture a copy and not the local
    // target.
    const pixmap_target kept = *target;
    // The surface owns both callables; the bitmap cache holds the writer
    // weakly, so neither outlives the surface.
    surface->copy_to_native =
        std::make_shared<std::function<void()>>([controller, self, kept] { write_back_pixmap(*controller, *self, kept); });
    epoc::bitmap_cache *cache = call.winserv()->get_bitmap_cache();
    // The cache can then ask for the write-back when it needs the bitmap's pixels. When it
    // refuses, the driver bitmap is destroyed by hand, because the surface's destructor does not
    // free it.
    if (!cache || !cache->set_bitmap_writer(mem->object, surface->copy_to_native)) {
        submit_one(call.driver, [&](drivers::graphics_command_builder &b) { b.destroy_bitmap(bitmap); });
        call.error(egl_error::bad_alloc);
        return 0;
    }
    surface->copy_from_native = [controller, self, kept] { upload_pixmap(*controller, *self, kept); };
    // Brings the bitmap's present picture into the surface, so that drawing starts on top of it.
    surface->copy_from_native();
    // The add moves the owning pointer but not the surface itself, so the address captured above
    // stays valid.
    return call.controller->add_managed_surface(surface);
}

// Succeeds for any handle, also one that names nothing. A context still current on a thread lives
// on until the last of them releases it.
u32 egl_destroy_context_emu(system *sys, u32, u32 handle) {
    const egl_call call = egl_env(sys);
    if (call) {
        call.controller->remove_context(handle);
    }
    return egl_true;
}

// Any handle but one already destroyed succeeds: that one waits only for
// its context to let go of it.
u32 egl_destroy_surface_emu(system *sys, u32, u32 handle) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_true;
    }
    const egl_surface *surface = call.controller->get_managed_surface(handle);
    if (surface && surface->dead_pending) {
        call.error(egl_error::bad_surface);
        return egl_false;
    }
    call.controller->destroy_managed_surface(handle);
    return egl_true;
}

u32 egl_get_current_context_emu(system *sys) {
    const egl_call call = egl_env(sys);
    egl_context *context = call ? call.current() : nullptr;
    return context ? context->handle : 0;
}

u32 egl_get_current_display_emu(system *sys) {
    const egl_call call = egl_env(sys);
    egl_context *context = call ? call.current() : nullptr;
    if (!context || !context->draw_surface || !context->draw_surface->screen) {
        return 0;
    }
    // The reverse of screen_of: screen 0 is answered as display 1, which leaves 0 free for "no
    // display".
    return static_cast<u32>(context->draw_surface->screen->number) + 1;
}

u32 egl_get_current_surface_emu(system *sys, u32 readdraw) {
    const egl_call call = egl_env(sys);
    egl_context *context = call ? call.current() : nullptr;
    if (!context) {
        return 0;
    }
    // These are the handles as the guest passed them to eglMakeCurrent, kept in the context so
    // that no search through the surfaces is needed.
    if (readdraw == EGL_READ) {
        return context->read_surface_handle;
    }
    if (readdraw == EGL_DRAW) {
        return context->draw_surface_handle;
    }
    call.error(egl_error::bad_parameter);
    return 0;
}

u32 egl_get_display_emu(system *sys, s32 id) {
    const egl_call call = egl_env(sys);
    // Needs the window server only, so it also answers where there is no current thread.
    window_server *ws = call.disp ? call.winserv() : nullptr;
    if (!ws) {
        return 0;
    }
    // An id of 0 asks for the default display, which is the screen that has the focus. Any other
    // id is taken as a screen number, so id 1 is answered as display 2.
    if (id == 0) {
        const epoc::config::screen *focus = ws->get_current_focus_screen_config();
        return focus ? static_cast<u32>(focus->screen_number) + 1 : 0;
    }
    return id > 0 && ws->get_screen(id) ? static_cast<u32>(id) + 1 : 0;
}

s32 egl_get_error(system *sys) {
    const egl_call call = egl_env(sys);
    // Reading clears the thread's error, so a second call in a row answers success.
    return static_cast<s32>(call ? call.controller->pop_egl_error(call.uid()) : egl_error::success);
}

u32 egl_get_proc_address_emu(system *sys, hle::guest_view<> name) {
    const egl_call call = egl_env(sys);
    if (!call.disp || !name) {
        return 0;
    }
    // Names are short; a longer one names nothing in the table.
    char text[128] = {};
    std::size_t length = 0;
    // Read byte by byte, because the name may end just before unmapped memory and a block read
    // would then fail.
    for (; length < sizeof(text) - 1; ++length) {
        if (!name.read_bytes(length, &text[length], 1)) {
            return 0;
        }
        if (text[length] == 0) {
            break;
        }
    }
    // The loop ran to its end without a terminator. The longest name accepted has 126 characters,
    // as the terminator must be among the first 127 bytes.
    if (length == sizeof(text) - 1) {
        return 0;
    }
    // Only names that begin with egl or gl reach the dispatcher's lookup.
    if (std::strncmp(text, "egl", 3) != 0 && std::strncmp(text, "gl", 2) != 0) {
        return 0;
    }
    return call.disp->lookup_dispatcher_function_by_symbol(text);
}

// Answers version 1.4. There is no state to set up, so it needs neither controller nor thread, and
// each of the two pointers may be null.
u32 egl_initialize_emu(system *, u32, hle::guest_view<> major, hle::guest_view<> minor) {
    const u32 one = 1;
    const u32 four = 4;
    if (major) {
        major.write_bytes(0, &one, 4);
    }
    if (minor) {
        minor.write_bytes(0, &four, 4);
    }
    return egl_true;
}

// A surface dropped from a context: unbound unless another context still
// uses it, and destroyed when it waited for that. True when it was destroyed.
bool drop_surface(egl_call &call, egl_context &context, egl_surface *surface) {
    // The context's own builder is used, so the destruction of the bitmap runs after the drawing
    // already recorded into the same list.
    return call.controller->let_go_of_surface(&context, surface, context.cmd_builder);
}

// The order of the steps matters: refuse handles that are waiting to die, write a pixmap surface's
// picture back, switch the context, look the surfaces up, let go of the old ones and bind the new
// ones.
u32 egl_make_current_emu(system *sys, u32, u32 draw_handle, u32 read_handle, u32 context_handle) {
    egl_call call = egl_env(sys);
    if (!call) {
        return egl_true;
    }
    // A surface the guest destroyed while bound only waits for its contexts
    // to let go of it: its handle is no longer one to bind, in either role,
    // and this very call could be the one that frees it.
    if (call.controller->get_context(context_handle)) {
        // Tested only when a live context is being made current. A call that merely releases the
        // thread's context, with context handle 0, is not refused over its surface handles.
        for (const u32 handle : {draw_handle, read_handle}) {
            const egl_surface *named = call.controller->get_managed_surface(handle);
            if (named && named->dead_pending) {
                call.error(egl_error::bad_surface);
                return egl_false;
            }
        }
    }
    if (egl_context *old = call.current()) {
        // A pixmap surface that stops being the draw target has its picture written into the
        // guest's bitmap. This must come before the switch, which may destroy the surface.
        // Repeating the same context and draw surface skips the costly read.
        if (old->draw_surface && (old->handle != context_handle || old->draw_surface_handle != draw_handle)) {
            run_copy_to_native(old->draw_surface);
        }
    }
    // Resolved after the release: it may destroy surfaces that waited for it.
    call.controller->make_current(call.uid(), context_handle);
    egl_surface *draw = call.controller->get_managed_surface(draw_handle);
    egl_surface *read = call.controller->get_managed_surface(read_handle);
    egl_context *context = call.controller->get_context(context_handle);
    // The previous context was released by now, so for handle 0 or a stale one nothing is left to
    // do.
    if (!context) {
        return egl_true;
    }
    egl_surface *previous_read = context->read_surface;
    egl_surface *previous_draw = context->draw_surface;
    // Only surfaces that really change are dropped; the pointers are cleared when the drop freed
    // them. A surface that held both roles is freed once, so both pointers are cleared together.
    if (previous_read && previous_read != read && drop_surface(call, *context, previous_read)) {
        if (previous_draw == previous_read) {
            previous_draw = nullptr;
        }
        previous_read = nullptr;
    }
    // A draw surface that is also the old read surface was let go of (or
    // kept as the read surface) above.
    if (previous_draw && previous_draw != draw && previous_draw != previous_read &&
        drop_surface(call, *context, previous_draw)) {
        previous_draw = nullptr;
    }
    context->read_surface = read;
    context->draw_surface = draw;
    context->read_surface_handle = read_handle;
    context->draw_surface_handle = draw_handle;
    // Called after the context has its new surfaces. The previous ones are passed along for
    // comparison and are null where they were destroyed above.
    context->on_surface_changed(call.driver, previous_read, previous_draw);
    if (draw && read) {
        // A surface that moves from the read to the draw role was unbound by the drop above, so
        // the link is set again here. Swaps and read-backs find the context to flush through it.
        draw->bound_context = context;
        read->bound_context = context;
        // Recorded into the context's list and not sent at once, so it takes effect ahead of the
        // drawing recorded after it.
        context->cmd_builder.bind_bitmap(draw->driver_bitmap, read->driver_bitmap);
    }
    return egl_true;
}

u32 egl_query_string_emu(system *sys, u32, u32 name) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return 0;
    }
    // Only these four names are passed on to the dispatcher; any other one is answered as a bad
    // parameter without a lookup.
    const u32 found = name == EGL_VENDOR || name == EGL_VERSION || name == EGL_EXTENSIONS || name == EGL_CLIENT_APIS
                          ? call.disp->retrieve_static_string(name)
                          : 0;
    if (found == 0) {
        call.error(egl_error::bad_parameter);
    }
    return found;
}

u32 egl_query_surface_emu(system *sys, u32, u32 surface_handle, u32 attribute, hle::guest_view<> value) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    egl_surface *surface = guest_surface(call, surface_handle);
    if (!surface) {
        return egl_false;
    }
    if (!value) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    // The size is in guest pixels: a surface 360 wide answers 360 even when its bitmap is 720 wide
    // at a scale of 2.
    s32 answer = 0;
    if (attribute == EGL_HEIGHT) {
        answer = surface->size.y;
    } else if (attribute == EGL_WIDTH) {
        answer = surface->size.x;
    } else {
        LOG_ERROR(hle_dispatcher, "Unrecognised/unhandled attribute to query 0x{:X}", attribute);
        call.error(egl_error::bad_attribute);
        return egl_false;
    }
    if (!value.write_bytes(0, &answer, 4)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    return egl_true;
}

// Sizes the bitmap to the screen's scale, flushes the frame, publishes the bitmap to the window
// and paces the thread. A surface without a window ends after the flush.
u32 egl_swap_buffers_emu(system *sys, u32, u32 surface_handle) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    egl_surface *surface = guest_surface(call, surface_handle);
    if (!surface) {
        return egl_false;
    }
    // Swapping a pixmap surface has no effect. Its picture reaches the guest through
    // copy_to_native, on eglWaitGL or when the surface is switched away.
    if (surface->copy_to_native) {
        return egl_true;
    }
    egl_context *context = surface->bound_context;
    if (context) {
        // A bitmap the budget cannot take at the new size stays as it was:
        // the frame is not shown, though the thread is paced as ever.
        const bool sized = !surface->canvas || surface->scale(context, call.driver);
        // Runs whether or not the resize worked: the frame's commands must leave the list, and the
        // pushers must rewind for the next frame.
        context->flush_to_driver(*call.controller, call.driver, true);
        if (!sized) {
            if (surface->canvas) {
                // The canvas is tested because only a surface with one can fail to be sized.
                // try_update is still called, so a guest that loops on failing swaps does not run
                // unpaced.
                surface->canvas->try_update(call.thread);
            }
            call.error(egl_error::bad_alloc);
            return egl_false;
        }
    }
    epoc::canvas_base *canvas = surface->canvas;
    if (!canvas || !surface->window_surface) {
        return egl_true;
    }
    // Without a context nothing new was drawn, so nothing is published, but the thread is still
    // paced below.
    if (context) {
        // Starts without a mutex, since a surface may have no screen to lock. The window surface
        // is changed under the screen's mutex, and the end of this block gives it back before
        // try_update is called.
        std::unique_lock<std::mutex> guard;
        if (surface->screen) {
            guard = std::unique_lock<std::mutex>(surface->screen->screen_mutex);
        }
        // The size passed on is that of the driver bitmap, so it uses the scale the bitmap was
        // made with. The canvas is marked as changed only when the publishing reports success.
        if (surface->window_surface->publish_bitmap(call.driver, surface->driver_bitmap,
                                                    scaled(surface->size, surface->current_scale))) {
            canvas->flags |= epoc::canvas_base::flag_content_changed;
        }
    }
    canvas->try_update(call.thread);
    return egl_true;
}

// Contexts and surfaces stay as they are; they go when the guest destroys them or when the
// controller shuts down.
u32 egl_terminate_emu(system *, u32) {
    return egl_true;
}

s32 egl_wait_native_emu(system *sys, s32 engine) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return static_cast<s32>(egl_true);
    }
    if (engine != EGL_CORE_NATIVE_ENGINE) {
        call.error(egl_error::bad_parameter);
        return static_cast<s32>(egl_false);
    }
    egl_context *context = call.current();
    if (!context) {
        return static_cast<s32>(egl_true);
    }
    egl_surface *draw = context->draw_surface;
    egl_surface *read = context->read_surface;
    // Uploads what was drawn into the guest's bitmap by other means, so that later drawing starts
    // from it. Surfaces without a guest bitmap have no such callable.
    if (draw && draw->copy_from_native) {
        draw->copy_from_native();
    }
    // A surface in both roles is uploaded once.
    if (read && read != draw && read->copy_from_native) {
        read->copy_from_native();
    }
    return static_cast<s32>(egl_true);
}

// The interval itself is not used. The call only checks that the thread has a current context with
// a draw surface.
u32 egl_swap_interval_emu(system *sys, u32, s32) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    egl_context *context = call.current();
    if (!context) {
        call.error(egl_error::bad_context);
        return egl_false;
    }
    if (!context->draw_surface) {
        call.error(egl_error::bad_surface);
        return egl_false;
    }
    return egl_true;
}

// The pbuffer a texture binding names: its back buffer, made with a texture
// format. Null, with the error set, for anything else.
egl_surface *texture_pbuffer(const egl_call &call, u32 surface_handle, s32 buffer) {
    egl_surface *surface = guest_surface(call, surface_handle);
    if (!surface) {
        return nullptr;
    }
    // The order of the tests decides the error: a window surface with a wrong buffer is a bad
    // surface, not a bad parameter.
    if (!surface->is_pbuffer) {
        call.error(egl_error::bad_surface);
        return nullptr;
    }
    if (static_cast<u32>(buffer) != EGL_BACK_BUFFER) {
        call.error(egl_error::bad_parameter);
        return nullptr;
    }
    if (surface->texture_format == EGL_NO_TEXTURE) {
        call.error(egl_error::bad_match);
        return nullptr;
    }
    return surface;
}

u32 egl_bind_tex_image_emu(system *sys, u32, u32 surface_handle, s32 buffer) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    egl_surface *surface = texture_pbuffer(call, surface_handle, buffer);
    if (!surface) {
        return egl_false;
    }
    egl_context *current = call.current();
    // Without a current context, or with an OpenVG one, there is no texture to bind to, and the
    // call succeeds without doing anything.
    if (!current || current->context_type() == egl_context_type::vg) {
        return egl_true;
    }
    // OpenVG was ruled out above, so the context is one of the two ES types and the cast holds.
    auto *context = static_cast<egl_context_es_shared *>(current);
    if (!context->binded_texture()) {
        return egl_true;
    }
    const u32 format = surface->texture_format == EGL_TEXTURE_RGBA ? GL_RGBA : GL_RGB;
    // Gives the texture's level 0 the surface's size and format first, so that the copy below has
    // storage to go into.
    define_bound_texture_image(sys, GL_TEXTURE_2D, 0, static_cast<s32>(format), surface->size.x, surface->size.y,
                               format, GL_UNSIGNED_BYTE);
    // Asked for again, since the definition above may have changed what is bound. A driver handle
    // of 0 means there is nothing to copy into.
    gles_driver_texture *texture = context->binded_texture();
    if (!texture || texture->driver_handle() == 0) {
        return egl_true;
    }
    // An image the budget refused leaves the texture as it was: nothing is
    // copied into storage of another size.
    const gles_driver_texture::image_info *image = texture->image(GL_TEXTURE_2D, 0);
    if (!image || image->size.x != surface->size.x || image->size.y != surface->size.y) {
        call.error(egl_error::bad_alloc);
        return egl_false;
    }
    // Recorded into the context's list, so draws recorded later sample the new image and earlier
    // ones do not. The source area is in bitmap pixels and the target area in guest pixels; for a
    // pbuffer at scale 1 they are equal.
    context->cmd_builder.copy_framebuffer_to_texture(surface->driver_bitmap, texture->driver_handle(), 2, 0,
                                                     rect(vec2(0, 0), scaled(surface->size, surface->current_scale)),
                                                     rect(vec2(0, 0), surface->size), false);
    // The smaller levels are derived from level 0, so they are made after the copy and in the same
    // list.
    if (texture->auto_regen_mipmap) {
        context->cmd_builder.regenerate_mips(texture->driver_handle());
        texture->set_mipmap_generated(true);
    }
    return egl_true;
}

// Only checks its arguments. Binding copied the picture into the texture, so no link to the
// surface has to be undone.
u32 egl_release_tex_image_emu(system *sys, u32, u32 surface_handle, s32 buffer) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    egl_surface *surface = texture_pbuffer(call, surface_handle, buffer);
    if (!surface) {
        return egl_false;
    }
    return egl_true;
}

u32 egl_surface_attrib_emu(system *sys, u32, u32 surface_handle, s32 attribute, s32 value) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    if (!guest_surface(call, surface_handle)) {
        return egl_false;
    }
    // Other attributes are logged but still accepted, and no attribute's value is stored.
    if (static_cast<u32>(attribute) != EGL_SWAP_BEHAVIOR) {
        LOG_WARN(hle_dispatcher, "Unknown EGL attribute 0x{:X} to set (valueToSet=0x{:X})", static_cast<u32>(attribute),
                 static_cast<u32>(value));
    }
    // Replaces an error still pending on this thread, as there is one slot for each thread.
    call.error(egl_error::success);
    return egl_true;
}

// Accepts any API and stores nothing; the kind of context comes from the config and attributes
// given to eglCreateContext.
u32 egl_bind_api_emu(system *, u32) {
    return egl_true;
}

u32 egl_query_profiling_data_nok_emu(system *sys, u32, u32 flags, hle::guest_view<> data, s32 data_size,
                                     hle::guest_view<> data_count) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    const u32 four = 4;
    // The count is written before `data` is looked at, so a guest can pass a null array first to
    // learn how much room it needs.
    if (flags > 3 || !data_count || !data_count.write_bytes(0, &four, 4)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    if (!data) {
        return egl_true;
    }
    // Writes four words, 16 bytes, from the part of the list right behind the configs. The list
    // must therefore hold at least four entries more than egl_config_count.
    if (data_size < 4 || !data.write_bytes(0, EGL_EMU_CONFIG_LIST_VALS.data() + egl_config_count, 16)) {
        call.error(egl_error::bad_parameter);
        return egl_false;
    }
    return egl_true;
}

// eglCopyBuffers' read-back of 32-bit bitmaps keeps the alpha it read.
void copy_rows_flipped_swapped(const u8 *source, u8 *destination, vec2 area, std::size_t stride) {
    const std::size_t width = static_cast<std::size_t>(area.x);
    const std::size_t height = static_cast<std::size_t>(area.y);
    for (std::size_t y = 0; y < height; ++y) {
        // The source has no padding between its rows and starts with the bottom one, so with two
        // rows, destination row 0 comes from source row 1. Destination rows are `stride` bytes
        // apart, and bytes past the copied width keep what they held.
        const u8 *from = source + (height - 1 - y) * width * 4;
        u8 *to = destination + y * stride;
        for (std::size_t x = 0; x < width; ++x) {
            // Bytes 0 and 2 change places, which turns red-first pixels into the blue-first ones
            // of the guest.
            to[x * 4 + 0] = from[x * 4 + 2];
            to[x * 4 + 1] = from[x * 4 + 1];
            to[x * 4 + 2] = from[x * 4 + 0];
            to[x * 4 + 3] = from[x * 4 + 3];
        }
    }
}

// Copies the surface's picture into any fitting guest bitmap, without a lasting link between the
// two. The sizes may differ.
u32 egl_copy_buffers_emu(system *sys, u32, u32 surface_handle, hle::guest_view<> native_pixmap) {
    const egl_call call = egl_env(sys);
    if (!call) {
        return egl_false;
    }
    if (!native_pixmap) {
        call.error(egl_error::bad_native_pixmap);
        return egl_false;
    }
    egl_surface *surface = guest_surface(call, surface_handle);
    if (!surface) {
        return egl_false;
    }
    bool match = true;
    const std::optional<pixmap_target> target = find_pixmap(call, native_pixmap, match);
    // A bitmap of the wrong size or mode gets the same error as a missing one here, whereas
    // surface creation tells the two apart.
    if (!target || !match || !check_pixmap(*target)) {
        call.error(egl_error::bad_native_pixmap);
        return egl_false;
    }
    // Waiting commands go to the driver first, so the copy shows everything drawn so far.
    if (surface->bound_context) {
        surface->bound_context->flush_to_driver(*call.controller, call.driver, true);
    }
    // Only the part both have is copied: a surface of 320 by 240 and a bitmap of 176 by 208 give
    // 176 by 208. The rest of a larger bitmap stays untouched.
    const vec2 area(std::min(target->size.x, surface->size.x), std::min(target->size.y, surface->size.y));
    if (area.x < 1 || area.y < 1) {
        return egl_true;
    }
    std::vector<u8> pixels(static_cast<std::size_t>(area.x) * area.y * 4);
    if (!drivers::read_bitmap(call.driver, surface->driver_bitmap, vec2(0, 0), area, 32, pixels.data())) {
        LOG_ERROR(hle_dispatcher, "Failed to syncrhonize EGL bitmap data to guest bitmap!");
        return egl_false;
    }
    // The read waited on the driver: the bitmap is checked again before the write.
    const std::optional<epoc::bitmap_memory> mem = check_pixmap(*target);
    if (!mem) {
        call.error(egl_error::bad_native_pixmap);
        return egl_false;
    }
    // Taken from the second check's record, as the bitmap may be wider than the copied area and
    // its rows then lie further apart than the area's width.
    const std::size_t stride = mem->fields.byte_width;
    if (target->bits_per_pixel == 32) {
        copy_rows_flipped_swapped(pixels.data(), mem->data, area, stride);
    } else {
        copy_egl_pixmap_pixels(pixels.data(), mem->data, area, static_cast<int>(stride), target->mode);
    }
    return egl_true;
}

// The entry is a template argument, so each one gets its own egl_row adapter, whose static `call`
// is what the table stores.
template <auto Row>
void add_egl_row(table_builder &rows, u32 number, const char *name) {
    rows.add(number, &egl_row<Row>::call, name);
}

} // namespace

// Lets code outside these entries set the calling thread's EGL error. It does nothing where there
// is no controller or current thread.
void egl_push_error(system *sys, u32 code) {
    const egl_call call = egl_env(sys);
    if (call) {
        call.error(code);
    }
}

// Converts pixels of 4 bytes, red first and bottom row first, into the guest's layout with the top
// row first. The caller must have checked that `stride` times the height can be written at the
// destination.
void copy_egl_pixmap_pixels(const u8 *source, u8 *destination, const vec2 &size, int stride,
                            epoc::display_mode mode) {
    if (size.x < 1 || size.y < 1) {
        return;
    }
    const std::size_t width = static_cast<std::size_t>(size.x);
    const std::size_t height = static_cast<std::size_t>(size.y);
    for (std::size_t y = 0; y < height; ++y) {
        // Source rows are packed at 4 bytes a pixel while destination rows follow the guest's
        // stride. With a height of 4, destination row 0 is read from source row 3.
        const u8 *from = source + (height - 1 - y) * width * 4;
        u8 *to = destination + y * static_cast<std::size_t>(stride);
        for (std::size_t x = 0; x < width; ++x) {
            const u8 r = from[x * 4 + 0];
            const u8 g = from[x * 4 + 1];
            const u8 b = from[x * 4 + 2];
            const u8 a = from[x * 4 + 3];
            switch (mode) {
            case epoc::display_mode_color64k: {
                // Keeps the top 5, 6 and 5 bits of the channels: red 255, green 128 and blue 8
                // become 31, 32 and 1, which pack to 0xFC01.
                const u16 pixel = static_cast<u16>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3));
                // Copied as bytes, so the destination needs no alignment for a 16-bit store.
                std::memcpy(to + x * 2, &pixel, 2);
                break;
            }
            case epoc::display_mode_color16m:
                to[x * 3 + 0] = b;
                to[x * 3 + 1] = g;
                to[x * 3 + 2] = r;
                break;
            case epoc::display_mode_color16ma:
                to[x * 4 + 0] = b;
                to[x * 4 + 1] = g;
                to[x * 4 + 2] = r;
                to[x * 4 + 3] = a;
                break;
            // Serves the 4-byte mode without alpha and forces the last byte to 255. Modes that
            // is_pixmap_mode refuses would land here too, so callers filter them out beforehand.
            default:
                to[x * 4 + 0] = b;
                to[x * 4 + 1] = g;
                to[x * 4 + 2] = r;
                to[x * 4 + 3] = 255;
                break;
            }
        }
    }
}

// Writes the draw surface's picture into its guest bitmap, so that the guest can read what was
// drawn. For other surfaces, or without a context, it does nothing and still succeeds.
s32 egl_wait_gl_emu(system *sys) {
    const egl_call call = egl_env(sys);
    if (egl_context *context = call ? call.current() : nullptr) {
        run_copy_to_native(context->draw_surface);
    }
    return static_cast<s32>(egl_true);
}

// Ties each entry to its call number and its name. The numbers have gaps, 0x1112 for one, so a
// row's number does not follow from its position and has to be given for each.
void register_egl_functions(table_builder &rows) {
    add_egl_row<&egl_choose_config_emu>(rows, 0x1100, "eglChooseConfig");
    add_egl_row<&egl_copy_buffers_emu>(rows, 0x1101, "eglCopyBuffers");
    add_egl_row<&egl_create_context_emu>(rows, 0x1102, "eglCreateContext");
    add_egl_row<&egl_create_pbuffer_surface_emu>(rows, 0x1103, "eglCreatePbufferSurface");
    add_egl_row<&egl_create_pixmap_surface_emu>(rows, 0x1104, "eglCreatePixmapSurface");
    add_egl_row<&egl_create_window_surface_emu>(rows, 0x1105, "eglCreateWindowSurface");
    add_egl_row<&egl_destroy_context_emu>(rows, 0x1106, "eglDestroyContext");
    add_egl_row<&egl_destroy_surface_emu>(rows, 0x1107, "eglDestroySurface");
    add_egl_row<&egl_get_config_attrib_emu>(rows, 0x1108, "eglGetConfigAttrib");
    add_egl_row<&egl_get_configs_emu>(rows, 0x1109, "eglGetConfigs");
    add_egl_row<&egl_get_current_context_emu>(rows, 0x110A, "eglGetCurrentContext");
    add_egl_row<&egl_get_current_display_emu>(rows, 0x110B, "eglGetCurrentDisplay");
    add_egl_row<&egl_get_current_surface_emu>(rows, 0x110C, "eglGetCurrentSurface");
    add_egl_row<&egl_get_display_emu>(rows, 0x110D, "eglGetDisplay");
    add_egl_row<&egl_get_error>(rows, 0x110E, "eglGetError");
    add_egl_row<&egl_get_proc_address_emu>(rows, 0x110F, "eglGetProcAddress");
    add_egl_row<&egl_initialize_emu>(rows, 0x1110, "eglInitialize");
    add_egl_row<&egl_make_current_emu>(rows, 0x1111, "eglMakeCurrent");
    add_egl_row<&egl_query_string_emu>(rows, 0x1113, "eglQueryString");
    add_egl_row<&egl_query_surface_emu>(rows, 0x1114, "eglQuerySurface");
    add_egl_row<&egl_swap_buffers_emu>(rows, 0x1115, "eglSwapBuffers");
    add_egl_row<&egl_terminate_emu>(rows, 0x1116, "eglTerminate");
    add_egl_row<&egl_wait_gl_emu>(rows, 0x1117, "eglWaitGL");
    add_egl_row<&egl_wait_native_emu>(rows, 0x1118, "eglWaitNative");
    add_egl_row<&egl_swap_interval_emu>(rows, 0x1184, "eglSwapInterval");
    add_egl_row<&egl_bind_tex_image_emu>(rows, 0x11AC, "eglBindTexImage");
    add_egl_row<&egl_release_tex_image_emu>(rows, 0x11AD, "eglReleaseTexImage");
    add_egl_row<&egl_surface_attrib_emu>(rows, 0x11AE, "eglSurfaceAttrib");
    add_egl_row<&egl_bind_api_emu>(rows, 0x11AF, "eglBindAPI");
    add_egl_row<&egl_query_profiling_data_nok_emu>(rows, 0x1459, "eglQueryProfilingDataNOK");
}

} // namespace tavrin::dispatch
