// Guest OS thread, inside dispatch calls under the kernel lock. Driver
// renderbuffers and framebuffers of deleted objects go to the context's
// pools and are reused; they are destroyed only with the context.

#include "libraries/gles2/gles2_framebuffers.h"
#include "libraries/gles2/gles2_context.h"
#include "libraries/gles2/gles2_programs.h"
#include "libraries/gles_shared/gl_enums.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>

#include <algorithm>

namespace tavrin::dispatch {

namespace {

// Gives guest renderbuffers and framebuffers driver objects scaled by the context's upscale
// factor. set_attachment only records links and raises changed flags; ready_for_draw later checks
// completeness, rescales the attachments, creates or refits the driver framebuffer and binds it.
// Links run both ways: a framebuffer points at its attachments, and each attachment is told which
// framebuffers use it, so whichever is destroyed first clears the other's pointer. On loading a
// state, snapshot_links looks attachments up by name, so the named objects must exist by then.
// Stored sizes are guest sizes; scaled() truncates, so 101 at 1.5 becomes 151.
vec2 scaled(const vec2 &size, float factor) {
    return vec2(static_cast<int>(static_cast<float>(size.x) * factor),
                static_cast<int>(static_cast<float>(size.y) * factor));
}

// Four bytes a pixel whatever the format: the driver may widen it.
u64 renderbuffer_host_bytes(const vec2 &host_size) {
    // Negative sides count as 0, and both sides are widened to 64 bits before multiplying, so a
    // large surface can't overflow an int. 1280 by 960 comes to 4,915,200 bytes.
    return static_cast<u64>(std::max(host_size.x, 0)) * static_cast<u64>(std::max(host_size.y, 0)) * 4;
}

// Internal format and guest size of an attached object.
std::pair<u32, vec2> format_and_size(const gles_driver_object *object) {
    // Whatever isn't a renderbuffer is read as a texture, so the cast below relies on
    // set_attachment and snapshot_links letting no other type become an attachment.
    if (object->object_type() == gles_object_type::renderbuffer) {
        const auto *rb = static_cast<const gles_renderbuffer_object *>(object);
        return {rb->internal_format, rb->storage_size};
    }
    const auto *tex = static_cast<const gles_driver_texture *>(object);
    return {tex->internal_format, tex->size};
}

} // namespace

std::optional<drivers::texture_format> renderbuffer_driver_format(u32 gl_format) {
    switch (gl_format) {
    case GL_RGBA4:
        return drivers::texture_format::rgba4;
    case GL_RGB5_A1:
        return drivers::texture_format::rgb5_a1;
    case GL_RGB565:
        return drivers::texture_format::rgb565;
    case GL_DEPTH_COMPONENT16:
        return drivers::texture_format::depth16;
    case GL_STENCIL_INDEX8:
        return drivers::texture_format::stencil8;
    case GL_DEPTH24_STENCIL8_OES:
        return drivers::texture_format::depth24_stencil8;
    default:
        return std::nullopt;
    }
}

// Renderbuffers

gles_renderbuffer_object::~gles_renderbuffer_object() {
    // force_detach ends in detach_from, which erases from attached_framebuffers, so the loop walks
    // a copy; iterating the member itself would use invalidated iterators.
    const std::vector<gles_framebuffer_object *> framebuffers = attached_framebuffers;
    for (gles_framebuffer_object *fb : framebuffers) {
        fb->force_detach(this);
    }
    attached_framebuffers.clear();
    if (driver_handle_ != 0) {
        if (egl_context_es2 *ctx = es2_context_of(*this)) {
            ctx->renderbuffer_handle_pool.push(driver_handle_);
        }
        driver_handle_ = 0;
    }
}

// The format and context checks and the memory hold come before any field is written, so a refused
// call leaves format, size and driver handle as they were. Memory is held for the scaled size,
// while storage_size keeps the guest's.
u32 gles_renderbuffer_object::make_storage(drivers::graphics_driver *driver, const vec2 &size, u32 format,
                                           const std::shared_ptr<common::host_memory_account> &account) {
    const std::optional<drivers::texture_format> driver_format = renderbuffer_driver_format(format);
    if (!driver_format) {
        return GL_INVALID_ENUM;
    }
    egl_context_es2 *ctx = es2_context_of(*this);
    if (!ctx) {
        return GL_INVALID_OPERATION;
    }
    const vec2 host_size = scaled(size, ctx->upscale_factor());
    if (!memory.hold(account, renderbuffer_host_bytes(host_size))) {
        return GL_OUT_OF_MEMORY;
    }
    internal_format = format;
    // Kept unscaled because completed() compares guest sizes and try_upscale scales from here each
    // time, so rounding doesn't build up over several factor changes.
    storage_size = size;
    upscale_factor = ctx->upscale_factor();
    if (driver_handle_ == 0) {
        // A pooled handle still has the size and format of its former owner, so it falls through
        // to the recreate below. A newly created one already fits and returns early.
        if (!ctx->renderbuffer_handle_pool.empty()) {
            driver_handle_ = ctx->renderbuffer_handle_pool.top();
            ctx->renderbuffer_handle_pool.pop();
        } else {
            driver_handle_ = drivers::create_renderbuffer(driver, host_size, *driver_format);
            if (driver_handle_ == 0) {
                // No storage was made: none is held.
                memory.release();
                return GL_INVALID_OPERATION;
            }
            return 0;
        }
    }
    ctx->cmd_builder.recreate_renderbuffer(driver_handle_, host_size, *driver_format);
    return 0;
}

void gles_renderbuffer_object::attach_to(gles_framebuffer_object *framebuffer) {
    if (std::find(attached_framebuffers.begin(), attached_framebuffers.end(), framebuffer) ==
        attached_framebuffers.end()) {
        attached_framebuffers.push_back(framebuffer);
    }
}

void gles_renderbuffer_object::detach_from(gles_framebuffer_object *framebuffer) {
    std::erase(attached_framebuffers, framebuffer);
}

void gles_renderbuffer_object::try_upscale() {
    egl_context_es2 *ctx = es2_context_of(*this);
    if (!ctx) {
        return;
    }
    const float factor = ctx->upscale_factor();
    if (driver_handle_ == 0) {
        upscale_factor = factor;
        return;
    }
    if (factor == upscale_factor) {
        return;
    }
    const std::optional<drivers::texture_format> format = renderbuffer_driver_format(internal_format);
    if (!format) {
        LOG_ERROR(hle_dispatcher, "Unrecognised renderbuffer format to recreate for upscaling!");
        return;
    }
    // Past the budget the storage keeps its size.
    const vec2 host_size = scaled(storage_size, factor);
    if (!memory.hold(ctx->memory_account, renderbuffer_host_bytes(host_size))) {
        return;
    }
    // Written only after the hold succeeds, so after a refusal the factors still differ and the
    // next ready_for_draw tries again.
    upscale_factor = factor;
    // The handle stays the same, so framebuffers using this renderbuffer see no change against
    // sent_handles_ and don't attach it again on this account.
    ctx->cmd_builder.recreate_renderbuffer(driver_handle_, host_size, *format);
}

// Framebuffers

gles_framebuffer_object::~gles_framebuffer_object() {
    // Attachments hold pointers back to this framebuffer; without this they would call into a
    // destroyed object when they go away themselves.
    drop_links();
    // The contexts bound to it fall back to their windows at its deletion.
    if (driver_handle_ != 0) {
        if (egl_context_es2 *ctx = es2_context_of(*this)) {
            ctx->framebuffer_handle_pool.push(driver_handle_);
        }
        driver_handle_ = 0;
    }
}

void gles_framebuffer_object::drop_links() {
    for (gles_driver_object *object : {color_attachment, depth_attachment, stencil_attachment}) {
        if (object) {
            release_link(object);
        }
    }
    color_attachment = depth_attachment = stencil_attachment = nullptr;
}

bool gles_framebuffer_object::holds(const gles_driver_object *object) const {
    return object && (color_attachment == object || depth_attachment == object || stencil_attachment == object);
}

void gles_framebuffer_object::release_link(gles_driver_object *object) {
    if (object->object_type() == gles_object_type::renderbuffer) {
        static_cast<gles_renderbuffer_object *>(object)->detach_from(this);
    } else if (object->object_type() == gles_object_type::texture) {
        static_cast<gles_driver_texture *>(object)->remove_texture_observer(this);
    }
}

void gles_framebuffer_object::add_link(gles_driver_object *object) {
    if (object->object_type() == gles_object_type::renderbuffer) {
        static_cast<gles_renderbuffer_object *>(object)->attach_to(this);
    } else if (object->object_type() == gles_object_type::texture) {
        static_cast<gles_driver_texture *>(object)->add_texture_observer(this);
    }
}

// Takes effect on the driver only at the next ready_for_draw. A null object empties the point, and
// the type check keeps out anything format_and_size couldn't cast.
u32 gles_framebuffer_object::set_attachment(gles_driver_object *object, u32 attachment, s32 level) {
    if (object && object->object_type() != gles_object_type::texture &&
        object->object_type() != gles_object_type::renderbuffer) {
        return GL_INVALID_OPERATION;
    }
    // Switches one attachment point over and raises its flag if the object or level differs;
    // setting the same pair again raises nothing.
    const auto place = [&](gles_driver_object *&point, s32 &point_level, bool &changed) {
        if (point != object) {
            gles_driver_object *previous = point;
            point = object;
            // The point already holds the new object here, so holds() asks about the other points.
            // With one renderbuffer at depth and stencil, replacing depth keeps the link because
            // stencil still uses it; replacing stencil next releases it.
            if (previous && !holds(previous)) {
                release_link(previous);
            }
            if (object) {
                add_link(object);
            }
            changed = true;
        }
        if (point_level != level) {
            point_level = level;
            changed = true;
        }
    };
    switch (attachment) {
    case GL_COLOR_ATTACHMENT0:
        place(color_attachment, color_level, color_changed);
        break;
    case GL_DEPTH_ATTACHMENT:
        place(depth_attachment, depth_level, depth_changed);
        break;
    case GL_STENCIL_ATTACHMENT:
        place(stencil_attachment, stencil_level, stencil_changed);
        break;
    case GL_DEPTH_STENCIL_OES:
        place(depth_attachment, depth_level, depth_changed);
        place(stencil_attachment, stencil_level, stencil_changed);
        break;
    default:
        break;
    }
    // The context sets the target up again before its next draw.
    if (egl_context_es2 *ctx = es2_context_of(*this); ctx && ctx->binded_framebuffer == object_name_) {
        ctx->framebuffer_changed = true;
    }
    return 0;
}

// Checks colour first, then that something is attached, then depth, stencil and sizes, and returns
// the first failure. A renderbuffer without storage still has format 0, and so counts as an
// incomplete attachment.
u32 gles_framebuffer_object::completed() const {
    std::vector<vec2> sizes;
    if (color_attachment) {
        const auto [format, size] = format_and_size(color_attachment);
        if (format != GL_RGB && format != GL_RGBA && format != GL_RGBA4 && format != GL_RGB5_A1 &&
            format != GL_RGB565) {
            return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
        }
        sizes.push_back(size);
    }
    if (!color_attachment && !depth_attachment && !stencil_attachment) {
        return GL_FRAMEBUFFER_INCOMPLETE_MISSING_ATTACHMENT;
    }
    if (depth_attachment) {
        const auto [format, size] = format_and_size(depth_attachment);
        // One object at both points must be packed depth-stencil; with separate objects, depth
        // must be the 16-bit format and stencil the 8-bit one.
        const u32 wanted = depth_attachment == stencil_attachment ? GL_DEPTH24_STENCIL8_OES : GL_DEPTH_COMPONENT16;
        if (format != wanted) {
            return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
        }
        sizes.push_back(size);
    }
    if (stencil_attachment && stencil_attachment != depth_attachment) {
        const auto [format, size] = format_and_size(stencil_attachment);
        if (format != GL_STENCIL_INDEX8) {
            return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
        }
        sizes.push_back(size);
    }
    for (const vec2 &s : sizes) {
        if (s.x != sizes.front().x || s.y != sizes.front().y) {
            return GL_FRAMEBUFFER_INCOMPLETE_DIMENSIONS;
        }
    }
    return GL_FRAMEBUFFER_COMPLETE;
}

void gles_framebuffer_object::try_upscale_attachment(gles_driver_object *object) {
    if (!object) {
        return;
    }
    if (object->object_type() == gles_object_type::renderbuffer) {
        static_cast<gles_renderbuffer_object *>(object)->try_upscale();
    } else if (object->object_type() == gles_object_type::texture) {
        static_cast<gles_driver_texture *>(object)->try_upscale();
    }
}

// Returns 0 once the driver framebuffer is up to date and bound, else a framebuffer status.
// Rescaling comes before the handles are compared, and the comparison before creation or
// refitting, as each step may change what the next one reads.
u32 gles_framebuffer_object::ready_for_draw(egl_controller &controller, drivers::graphics_driver *driver) {
    const u32 status = completed();
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        return status;
    }
    egl_context_es2 *ctx = es2_context_of(*this);
    if (!ctx) {
        return GL_FRAMEBUFFER_UNSUPPORTED;
    }
    try_upscale_attachment(color_attachment);
    try_upscale_attachment(depth_attachment);
    if (stencil_attachment != depth_attachment) {
        try_upscale_attachment(stencil_attachment);
    }
    // A texture attached before it had storage has a handle only now.
    const auto handle_of = [](gles_driver_object *o) { return o ? o->driver_handle() : u64{0}; };
    // A reused driver framebuffer still has its former owner's attachments, so all three flags are
    // raised to overwrite them, even for points that are empty here.
    if (driver_handle_ == 0 && !ctx->framebuffer_handle_pool.empty()) {
        driver_handle_ = ctx->framebuffer_handle_pool.top();
        ctx->framebuffer_handle_pool.pop();
        color_changed = depth_changed = stencil_changed = true;
    }
    // An attachment whose driver object came or changed since it was sent.
    if (handle_of(color_attachment) != sent_handles_[0]) {
        color_changed = true;
    }
    if (handle_of(depth_attachment) != sent_handles_[1]) {
        depth_changed = true;
    }
    if (handle_of(stencil_attachment) != sent_handles_[2]) {
        stencil_changed = true;
    }
    drivers::graphics_command_builder &builder = ctx->cmd_builder;
    if (driver_handle_ == 0) {
        const u64 colour = handle_of(color_attachment);
        const int level = color_level;
        // Creation already takes the current attachments, so the changed flags matter only on the
        // other branch. Without a colour attachment the count is 0 and the colour handle passed is
        // 0.
        driver_handle_ = drivers::create_framebuffer(driver, &colour, &level, color_attachment ? 1 : 0,
                                                     handle_of(depth_attachment), depth_level,
                                                     handle_of(stencil_attachment), stencil_level);
        if (driver_handle_ == 0) {
            LOG_ERROR(hle_dispatcher, "Unable to instantiate framebuffer object!");
            return GL_FRAMEBUFFER_UNSUPPORTED;
        }
    } else {
        if (color_changed) {
            builder.set_framebuffer_color_buffer(driver_handle_, handle_of(color_attachment), color_level, 0);
        }
        if (depth_changed || stencil_changed) {
            builder.set_framebuffer_depth_stencil_buffer(driver_handle_, handle_of(depth_attachment), depth_level,
                                                         handle_of(stencil_attachment), stencil_level);
        }
    }
    // Remembers what the driver now has, so a handle that appears or is replaced later is noticed
    // without anyone calling set_attachment.
    sent_handles_ = {handle_of(color_attachment), handle_of(depth_attachment), handle_of(stencil_attachment)};
    ctx->flush_to_driver(controller, driver, false);
    // Cleared only here, after creation can no longer fail, so an early return leaves the changes
    // marked for the next attempt.
    color_changed = depth_changed = stencil_changed = false;
    ctx->cmd_builder.bind_framebuffer(driver_handle_, drivers::framebuffer_bind_type::read_draw);
    return 0;
}

std::optional<std::pair<u32, u32>> gles_framebuffer_object::get_pair_read_specs() const {
    if (!color_attachment) {
        return std::nullopt;
    }
    switch (format_and_size(color_attachment).first) {
    case GL_RGB:
        return std::pair<u32, u32>{GL_RGB, GL_UNSIGNED_BYTE};
    case GL_RGBA:
        return std::pair<u32, u32>{GL_RGBA, GL_UNSIGNED_BYTE};
    case GL_RGBA4:
        return std::pair<u32, u32>{GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4};
    case GL_RGB5_A1:
        return std::pair<u32, u32>{GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1};
    case GL_RGB565:
        return std::pair<u32, u32>{GL_RGB, GL_UNSIGNED_SHORT_5_6_5};
    default:
        return std::nullopt;
    }
}

// Returns 0 or a GL error. RGBA bytes pass before the attachment is looked at; otherwise the pair
// must match the storage exactly, so on GL_RGB565 storage GL_RGB with GL_UNSIGNED_BYTE gives
// GL_INVALID_OPERATION.
u32 gles_framebuffer_object::format_compatible_for_read(u32 format, u32 type) const {
    if (format == GL_RGBA && type == GL_UNSIGNED_BYTE) {
        return 0;
    }
    const auto pair = get_pair_read_specs();
    if (!pair) {
        return GL_FRAMEBUFFER_INCOMPLETE_ATTACHMENT;
    }
    return pair->first == format && pair->second == type ? 0 : GL_INVALID_OPERATION;
}

void gles_framebuffer_object::on_texture_destruction(gles_driver_texture *texture) {
    // add_link registered this framebuffer as an observer, and this is the call that comes back
    // when the texture dies; the attachment pointers must not outlive it.
    force_detach(texture);
}

void gles_framebuffer_object::mark_changed_points(const gles_driver_object *object) {
    if (color_attachment == object) {
        color_changed = true;
    }
    if (depth_attachment == object) {
        depth_changed = true;
    }
    if (stencil_attachment == object) {
        stencil_changed = true;
    }
}

// The attachment's side of a removal, called as a renderbuffer or texture is destroyed. It clears
// every point holding the object, whereas set_attachment works on the named point.
void gles_framebuffer_object::force_detach(gles_driver_object *object) {
    if (object) {
        // Must come before the pointers are cleared: it finds the points by comparing them with
        // the object.
        mark_changed_points(object);
        if (color_attachment == object) {
            color_attachment = nullptr;
        }
        if (depth_attachment == object) {
            depth_attachment = nullptr;
        }
        if (stencil_attachment == object) {
            stencil_attachment = nullptr;
        }
        release_link(object);
    }
    if (egl_context_es2 *ctx = es2_context_of(*this); ctx && ctx->binded_framebuffer == object_name_) {
        ctx->framebuffer_changed = true;
    }
}

} // namespace tavrin::dispatch

namespace tavrin::dispatch {

// Saved states. The renderbuffer's contents come back through the driver
// copy; a framebuffer sends every attachment again before its next draw.

void gles_renderbuffer_object::snapshot_state(kernel::state_archive &archive) {
    // Saving and loading run this same line, so field order is the stored layout. The driver
    // handle and attached_framebuffers are left out; snapshot_links of the framebuffers fills the
    // list again.
    archive(internal_format, storage_size, upscale_factor);
}

void gles_framebuffer_object::snapshot_state(kernel::state_archive &archive) {
    archive(color_level, depth_level, stencil_level);
    if (archive.is_loading()) {
        color_changed = depth_changed = stencil_changed = true;
        // Zeroed so that a non-zero attachment handle counts as changed, since the driver
        // framebuffer may still hold what was attached before the load.
        sent_handles_ = {};
    }
}

// Pointers are stored as object names, with 0 for an empty point. The lookup needs the namespace
// filled first, so it can't be part of snapshot_state.
void gles_framebuffer_object::snapshot_links(kernel::state_archive &archive) {
    const auto name_of = [](const gles_driver_object *object) { return object ? object->object_name() : u32{0}; };
    u32 color = name_of(color_attachment);
    u32 depth = name_of(depth_attachment);
    u32 stencil = name_of(stencil_attachment);
    archive(color, depth, stencil);
    if (!archive.is_loading()) {
        return;
    }
    const auto attachable = [&](u32 name) -> gles_driver_object * {
        gles_driver_object *object = namespace_->object_named(name);
        if (!object || (object->object_type() != gles_object_type::texture &&
                        object->object_type() != gles_object_type::renderbuffer)) {
            return nullptr;
        }
        return object;
    };
    drop_links();
    color_attachment = attachable(color);
    depth_attachment = attachable(depth);
    stencil_attachment = attachable(stencil);
    for (gles_driver_object *object : {color_attachment, depth_attachment, stencil_attachment}) {
        if (object) {
            add_link(object);
        }
    }
}

} // namespace tavrin::dispatch
