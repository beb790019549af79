/*
 * Wraps OpenGL framebuffers, data buffers and vertex arrays behind the driver's object interfaces.
 * Framebuffers and buffers save the binding they replace in bind and put it back in unbind, so the
 * two calls belong in pairs around the GL work. A vertex layout stores attribute descriptions in
 * modify and sends them to its vertex array in activate, when the buffer names of the slots are
 * known. For a lost context, release_gl deletes the GL names while the C++ objects stay, and
 * restore_gl makes new names from what the objects kept.
 */
#include "fb_ogl.h"

#include <common/log.h>

#include <algorithm>

namespace tavrin::drivers {

namespace {
// Works on whatever is bound to GL_FRAMEBUFFER, so the caller binds its own framebuffer first. A
// null drawable detaches the point: attaching renderbuffer 0 removes what was there, a texture
// included.
void attach(drawable *d, GLenum point, int level) {
    if (!d) {
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, 0);
        return;
    }
    const auto name = static_cast<GLuint>(d->native_handle());
    if (d->drawable_kind() == drawable_kind_renderbuffer) {
        glFramebufferRenderbuffer(GL_FRAMEBUFFER, point, GL_RENDERBUFFER, name);
        return;
    }
    // The level picks a cube face; the attached mip level is always 0.
    const GLenum target = d->get_total_dimensions() < 4 ? GL_TEXTURE_2D
                                                         : GL_TEXTURE_CUBE_MAP_POSITIVE_X + static_cast<GLenum>(level);
    // For a cube map, level 2 gives GL_TEXTURE_CUBE_MAP_POSITIVE_X + 2, the positive Y face. For a
    // 2D texture the level has no effect.
    glFramebufferTexture2D(GL_FRAMEBUFFER, point, target, name, 0);
}

// GL keeps separate read and draw bindings; for read_draw the draw binding is the one saved.
GLenum binding_query_of(framebuffer_bind_type type) {
    return type == framebuffer_bind_type::read ? GL_READ_FRAMEBUFFER_BINDING : GL_DRAW_FRAMEBUFFER_BINDING;
}
} // namespace

// Binds the new framebuffer for the setup, since attach_all, the status check and the clear act on
// the bound one; the last unbind brings back the earlier binding. An incomplete framebuffer is
// logged and the object is still kept.
ogl_framebuffer::ogl_framebuffer(std::vector<drawable *> color_attachments, const std::vector<int> &levels,
    drawable *depth, drawable *stencil, int depth_level, int stencil_level)
    : depth_(depth)
    , stencil_(stencil) {
    color_buffers = std::move(color_attachments);
    color_levels_ = levels;
    // One level per colour buffer, so attach_all can index both lists with the same i. Missing
    // levels become 0 and surplus ones are dropped: three buffers with levels {1} give {1, 0, 0}.
    color_levels_.resize(color_buffers.size(), 0);
    depth_level_ = depth_level;
    stencil_level_ = stencil_level;
    glGenFramebuffers(1, &framebuffer_);
    bind(nullptr, framebuffer_bind_type::read_draw);
    glGetIntegerv(GL_MAX_COLOR_ATTACHMENTS, &max_color_attachments_);
    attach_all();
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        LOG_ERROR(driver_graphics, "Framebuffer not complete! Reason {}", status);
    }
    // Depth and stencil start cleared. The colour attachments are left as
    // they are: they may already hold uploaded pixels (a bitmap gets its
    // framebuffer only when first bound or read).
    glClearStencil(0);
    glClearDepth(0.0);
    // Collects the planes that were passed in; with neither depth nor stencil, glClear is not
    // called.
    GLbitfield bits = 0;
    if (depth) {
        bits |= GL_DEPTH_BUFFER_BIT;
    }
    if (stencil) {
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    if (bits) {
        glClear(bits);
    }
    unbind(nullptr);
}

// Needs this framebuffer bound. It reads the native handles afresh, so after a context loss the
// attachments must have their new names before this runs.
void ogl_framebuffer::attach_all() {
    for (std::size_t i = 0; i < color_buffers.size(); i++) {
        attach(color_buffers[i], GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(i), color_levels_[i]);
    }
    // One drawable that serves as both goes to the combined point in a single call, and the depth
    // level is the one used.
    if (depth_ && depth_ == stencil_) {
        attach(depth_, GL_DEPTH_STENCIL_ATTACHMENT, depth_level_);
    } else {
        if (depth_) {
            attach(depth_, GL_DEPTH_ATTACHMENT, depth_level_);
        }
        if (stencil_) {
            attach(stencil_, GL_STENCIL_ATTACHMENT, stencil_level_);
        }
    }
}

// The attachment pointers and levels stay, since restore_gl attaches from them again. A zero name
// also tells the destructor that there is nothing left to delete.
void ogl_framebuffer::release_gl() {
    if (framebuffer_) {
        glDeleteFramebuffers(1, &framebuffer_);
        framebuffer_ = 0;
    }
}

void ogl_framebuffer::restore_gl() {
    GLint previous = 0;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous);
    glGenFramebuffers(1, &framebuffer_);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    attach_all();
    glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(previous));
    // A binding saved before the loss named an object of the old context. Forgetting it makes
    // unbind do nothing until the next bind.
    previous_binding_ = -1;
}

ogl_framebuffer::~ogl_framebuffer() {
    if (framebuffer_) {
        glDeleteFramebuffers(1, &framebuffer_);
    }
}

// There is room for one saved binding: a second bind without an unbind in between overwrites it.
// The type is kept because unbind must restore the same target.
void ogl_framebuffer::bind(graphics_driver *driver, framebuffer_bind_type bind_type) {
    glGetIntegerv(binding_query_of(bind_type), &previous_binding_);
    glBindFramebuffer(framebuffer_bind_type_to_gl_enum(static_cast<u32>(bind_type)), framebuffer_);
    bind_type_ = bind_type;
}

void ogl_framebuffer::unbind(graphics_driver *driver) {
    // -1 marks that nothing is saved, so a repeated unbind has no effect. 0 could not serve for
    // this, as it names the default framebuffer.
    if (previous_binding_ == -1) {
        return;
    }
    glBindFramebuffer(framebuffer_bind_type_to_gl_enum(static_cast<u32>(bind_type_)),
        static_cast<GLuint>(previous_binding_));
    previous_binding_ = -1;
}

// Returns the index used, or -1. With attachment -1 it appends while the GL limit allows and
// otherwise takes the first null entry. The attach call acts on the bound framebuffer, so this one
// has to be bound before.
int ogl_framebuffer::set_color_buffer(drawable *color, int level, int attachment) {
    if (attachment == -1) {
        if (static_cast<int>(color_buffers.size()) < max_color_attachments_) {
            attachment = static_cast<int>(color_buffers.size());
        } else {
            const auto empty = std::find(color_buffers.begin(), color_buffers.end(), nullptr);
            if (empty == color_buffers.end()) {
                return -1;
            }
            attachment = static_cast<int>(empty - color_buffers.begin());
        }
    }
    // An index equal to the size appends; a larger one would leave a gap and is refused. With two
    // buffers, 0 to 2 are accepted and 3 gives -1.
    if (attachment < 0 || attachment > static_cast<int>(color_buffers.size())) {
        return -1;
    }
    if (attachment == static_cast<int>(color_buffers.size())) {
        color_buffers.push_back(color);
    } else {
        color_buffers[static_cast<std::size_t>(attachment)] = color;
    }
    // The level list follows the buffer list before it is indexed, as an append has just made the
    // latter longer.
    color_levels_.resize(color_buffers.size(), 0);
    color_levels_[static_cast<std::size_t>(attachment)] = level;
    attach(color, GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachment), level);
    return attachment;
}

// Needs this framebuffer bound. A null argument detaches its point; two nulls compare equal, so
// the combined point is emptied in one call. The result tells whether the framebuffer is complete
// with the new attachments.
bool ogl_framebuffer::set_depth_stencil_buffer(drawable *depth, drawable *stencil, int depth_level,
    int stencil_level) {
    depth_ = depth;
    stencil_ = stencil;
    depth_level_ = depth_level;
    stencil_level_ = stencil_level;
    if (depth == stencil) {
        attach(depth, GL_DEPTH_STENCIL_ATTACHMENT, depth_level);
    } else {
        attach(depth, GL_DEPTH_ATTACHMENT, depth_level);
        attach(stencil, GL_STENCIL_ATTACHMENT, stencil_level);
    }
    return glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
}

void ogl_framebuffer::remove_color_buffer(int attachment) {
    if (is_attachment_id_valid(attachment)) {
        color_buffers[static_cast<std::size_t>(attachment)] = nullptr;
    }
}

// GL stores this choice in the framebuffer bound for drawing, so bind this one first. An invalid
// index returns false with GL unchanged.
bool ogl_framebuffer::set_draw_buffer(int attachment) {
    if (!is_attachment_id_valid(attachment)) {
        return false;
    }
    glDrawBuffer(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachment));
    return true;
}

// The counterpart for reading: the choice is stored in the framebuffer bound for reading.
bool ogl_framebuffer::set_read_buffer(int attachment) {
    if (!is_attachment_id_valid(attachment)) {
        return false;
    }
    glReadBuffer(GL_COLOR_ATTACHMENT0 + static_cast<GLenum>(attachment));
    return true;
}

bool ogl_framebuffer::blit(const rect &source, const rect &destination, u32 buffer_mask, filter_option filter) {
    // The scissor test also limits glBlitFramebuffer, so it is off during the copy and comes back
    // only if it was on.
    const bool scissor = glIsEnabled(GL_SCISSOR_TEST) == GL_TRUE;
    glDisable(GL_SCISSOR_TEST);
    GLbitfield mask = 0;
    if (buffer_mask & clear_bit_color_buffer) {
        mask |= GL_COLOR_BUFFER_BIT;
    }
    if (buffer_mask & clear_bit_depth_buffer) {
        mask |= GL_DEPTH_BUFFER_BIT;
    }
    if (buffer_mask & clear_bit_stencil_buffer) {
        mask |= GL_STENCIL_BUFFER_BIT;
    }
    // GL wants two corners, so the size is added to the top: 10 with size 30 runs from 10 to 40.
    // Pixels go from the bound read framebuffer to the bound draw framebuffer.
    glBlitFramebuffer(source.top.x, source.top.y, source.top.x + source.size.x, source.top.y + source.size.y,
        destination.top.x, destination.top.y, destination.top.x + destination.size.x,
        destination.top.y + destination.size.y, mask, to_filter_option(filter));
    if (scissor) {
        glEnable(GL_SCISSOR_TEST);
    }
    return true;
}

// Reads from the bound read framebuffer. Pixels come straight from GL when the host prefers
// exactly this format and type, and otherwise through an RGBA copy that is packed here. In the
// packed 16-bit case the buffer must hold rows padded to 4 bytes.
bool ogl_framebuffer::read(texture_format format, texture_data_type data_type, const vec2 &position,
    const object_size &size, u8 *buffer) {
    if (format != texture_format::rgb && format != texture_format::rgba && format != texture_format::rgba4) {
        LOG_ERROR(driver_graphics, "Framebuffer read only supports RGB/RGBA/RGBA4 (got format={})",
            static_cast<u32>(format));
        return false;
    }
    const bool rgb = format == texture_format::rgb;
    const bool rgba4 = format == texture_format::rgba4;
    // Both sides of each comparison must agree: rgb goes only with ushort_565 and rgba4 only with
    // ushort_4444. So rgba with ushort_565 is refused, and so is rgb with ubyte.
    if (rgb != (data_type == texture_data_type::ushort_565) || rgba4 != (data_type == texture_data_type::ushort_4444)) {
        LOG_ERROR(driver_graphics, "Conflicted read back type/format!");
        return false;
    }
    if (!buffer || size.x <= 0 || size.y <= 0) {
        return false;
    }
    const GLenum gl_format = texture_format_to_gl_enum(format);
    const GLenum gl_type = texture_data_type_to_gl_enum(data_type);
    GLint preferred_format = 0;
    GLint preferred_type = 0;
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_FORMAT, &preferred_format);
    glGetIntegerv(GL_IMPLEMENTATION_COLOR_READ_TYPE, &preferred_type);
    // 4-4-4-4 always goes through the conversion, so its layout is the same on
    // every host.
    if (!rgba4 && static_cast<GLenum>(preferred_format) == gl_format
        && static_cast<GLenum>(preferred_type) == gl_type) {
        glReadPixels(position.x, position.y, size.x, size.y, gl_format, gl_type, buffer);
        return true;
    }
    if (data_type != texture_data_type::ubyte && data_type != texture_data_type::ushort_4444
        && data_type != texture_data_type::ushort_565) {
        LOG_ERROR(driver_graphics, "Unsupported format for read conversion {}", static_cast<u32>(data_type));
        return false;
    }
    const std::size_t width = static_cast<std::size_t>(size.x);
    const std::size_t height = static_cast<std::size_t>(size.y);
    // Four bytes per pixel: GL_RGBA with GL_UNSIGNED_BYTE serves as the common source for the
    // conversions below.
    std::vector<u8> pixels(width * height * 4);
    GLint pack_alignment = 4;
    glGetIntegerv(GL_PACK_ALIGNMENT, &pack_alignment);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(position.x, position.y, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    glPixelStorei(GL_PACK_ALIGNMENT, pack_alignment);
    if (data_type == texture_data_type::ubyte) {
        std::copy(pixels.begin(), pixels.end(), buffer);
        return true;
    }
    // Rows are padded to 4 bytes, GL's default pack alignment: width 3 needs 6 bytes and takes 8,
    // width 4 takes 8 as well.
    const std::size_t row_bytes = (width * 2 + 3) / 4 * 4;
    for (std::size_t y = 0; y < height; y++) {
        auto *row = reinterpret_cast<u8 *>(buffer + y * row_bytes);
        for (std::size_t x = 0; x < width; x++) {
            const u8 *p = &pixels[(y * width + x) * 4];
            u16 value = 0;
            if (rgba4) {
                // Alpha lands in the top four bits, then red, green and blue. Dividing by 17 maps
                // 0 to 255 onto 0 to 15: red 255, green 136, blue 0 and alpha 255 give 0xFF80.
                value = static_cast<u16>(((p[3] / 17) << 12) | ((p[0] / 17) << 8) | ((p[1] / 17) << 4) | (p[2] / 17));
            } else {
                // Red 255, green 128 and blue 0 become 31, 32 and 0, which pack to 0xFC00.
                value = static_cast<u16>(((p[0] >> 3) << 11) | ((p[1] >> 2) << 5) | (p[2] >> 3));
            }
            // The low byte goes first, whatever the byte order of the host.
            row[x * 2] = static_cast<u8>(value);
            row[x * 2 + 1] = static_cast<u8>(value >> 8);
        }
    }
    return true;
}

ogl_buffer::~ogl_buffer() {
    if (buffer_) {
        glDeleteBuffers(1, &buffer_);
    }
}

// Saves the array buffer binding for unbind, one level deep.
void ogl_buffer::bind(graphics_driver *driver) {
    if (!buffer_) {
        return;
    }
    glGetIntegerv(GL_ARRAY_BUFFER_BINDING, &previous_binding_);
    glBindBuffer(GL_ARRAY_BUFFER, buffer_);
}

void ogl_buffer::unbind(graphics_driver *driver) {
    if (!buffer_) {
        return;
    }
    glBindBuffer(GL_ARRAY_BUFFER, static_cast<GLuint>(previous_binding_));
}

// Can be called again: the name is kept and the store replaced, so vertex arrays that refer to the
// name go on doing so. With null data GL reserves the bytes without defining their contents.
bool ogl_buffer::create(graphics_driver *driver, const void *data, std::size_t size, buffer_upload_hint hint) {
    usage_ = buffer_upload_hint_to_gl_enum(static_cast<u32>(hint));
    if (!buffer_) {
        glGenBuffers(1, &buffer_);
    }
    bind(driver);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(size), data, usage_);
    unbind(driver);
    size_ = size;
    return true;
}

// Writes size bytes at offset. A GL store cannot grow in place, so when the end lies past size_
// glBufferData makes a larger one first.
void ogl_buffer::update_data(graphics_driver *driver, const void *data, std::size_t offset, std::size_t size) {
    bind(driver);
    const u64 end = static_cast<u64>(offset) + size;
    if (end > size_) {
        if (offset == 0) {
            // A write from 0 to beyond the old end covers all the old bytes, so nothing has to be
            // saved.
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(end), nullptr, usage_);
        } else {
            // Grow: a larger store under the same name (vertex slots hold
            // it), with the old contents copied over first.
            GLuint keep = 0;
            // With 16 bytes held, an update of 8 at offset 12 ends at 20: the 16 go to keep, the
            // store is remade with 20, the 16 come back, and bytes 12 to 19 are then overwritten.
            if (size_ > 0) {
                glGenBuffers(1, &keep);
                glBindBuffer(GL_COPY_WRITE_BUFFER, keep);
                glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(size_), nullptr, GL_STREAM_COPY);
                glBindBuffer(GL_COPY_READ_BUFFER, buffer_);
                glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, static_cast<GLsizeiptr>(size_));
            }
            glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(end), nullptr, usage_);
            if (keep) {
                glBindBuffer(GL_COPY_READ_BUFFER, keep);
                glBindBuffer(GL_COPY_WRITE_BUFFER, buffer_);
                glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, static_cast<GLsizeiptr>(size_));
                glBindBuffer(GL_COPY_READ_BUFFER, 0);
                glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
                glDeleteBuffers(1, &keep);
            }
        }
        size_ = end;
    }
    glBufferSubData(GL_ARRAY_BUFFER, static_cast<GLintptr>(offset), static_cast<GLsizeiptr>(size), data);
    unbind(driver);
}

// Copies inside GL through the copy targets, which leaves the array buffer binding alone. Copying
// onto itself returns early, because the glBufferData below would discard the data before it was
// copied.
bool ogl_buffer::copy_from(graphics_driver *driver, buffer &source_buffer) {
    if (&source_buffer == this) {
        return true;
    }
    auto *source = dynamic_cast<ogl_buffer *>(&source_buffer);
    if (!source || !source->buffer_) {
        return false;
    }
    if (!buffer_) {
        glGenBuffers(1, &buffer_);
    }
    usage_ = source->usage_;
    size_ = source->size_;
    glBindBuffer(GL_COPY_READ_BUFFER, source->buffer_);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer_);
    GLint real_size = 0;
    glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &real_size);
    glBufferData(GL_COPY_WRITE_BUFFER, real_size, nullptr, usage_);
    if (real_size != 0) {
        glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0, real_size);
    }
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    return true;
}

// Reads the store back before deleting it, so the old context must still be current. kept_ records
// that a GL buffer existed, even one of zero bytes; size_ and usage_ stay for the restore.
void ogl_buffer::release_gl() {
    kept_ = buffer_ != 0;
    kept_contents_.clear();
    if (!buffer_) {
        return;
    }
    GLint real_size = 0;
    glBindBuffer(GL_COPY_READ_BUFFER, buffer_);
    glGetBufferParameteriv(GL_COPY_READ_BUFFER, GL_BUFFER_SIZE, &real_size);
    if (real_size > 0) {
        const void *mapped = glMapBufferRange(GL_COPY_READ_BUFFER, 0, real_size, GL_MAP_READ_BIT);
        if (mapped) {
            const u8 *bytes = static_cast<const u8 *>(mapped);
            kept_contents_.assign(bytes, bytes + real_size);
            glUnmapBuffer(GL_COPY_READ_BUFFER);
        } else {
            // When the store cannot be mapped, zeros of the same length take its place, so the
            // restored buffer keeps its size.
            kept_contents_.assign(static_cast<std::size_t>(real_size), 0);
        }
    }
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
    glDeleteBuffers(1, &buffer_);
    buffer_ = 0;
}

// The buffer gets a new name, so whoever stored the old one must ask buffer_name again.
void ogl_buffer::restore_gl() {
    if (!kept_) {
        return;
    }
    glGenBuffers(1, &buffer_);
    glBindBuffer(GL_COPY_WRITE_BUFFER, buffer_);
    glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(kept_contents_.size()),
        kept_contents_.empty() ? nullptr : kept_contents_.data(), usage_);
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    kept_contents_.clear();
    kept_contents_.shrink_to_fit();
    kept_ = false;
}

void input_descriptors_ogl::release_gl() {
    if (vertex_array_) {
        glDeleteVertexArrays(1, &vertex_array_);
        vertex_array_ = 0;
    }
}

// A new vertex array holds no attributes. Marking the descriptors as unapplied makes the next
// activate specify them all.
void input_descriptors_ogl::restore_gl() {
    glGenVertexArrays(1, &vertex_array_);
    for (source &s : descriptors_) {
        s.applied = false;
    }
    applied_slots_.fill(0);
}

input_descriptors_ogl::~input_descriptors_ogl() {
    if (vertex_array_) {
        glDeleteVertexArrays(1, &vertex_array_);
    }
}

// Replaces the layout; activate sends it to GL later. The first descriptor with a slot outside 0
// to 9 ends the call with false. Null descriptors or a count of 0 leave an empty layout.
bool input_descriptors_ogl::modify(graphics_driver *driver, input_descriptor *descriptors, int count) {
    if (vertex_array_) {
        GLint previous = 0;
        glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
        glBindVertexArray(vertex_array_);
        for (const source &old : descriptors_) {
            bool kept = false;
            for (int i = 0; descriptors && i < count; i++) {
                kept = kept || descriptors[i].location == old.descriptor.location;
            }
            // Enabled attributes are part of the vertex array, so a location missing from the new
            // layout would otherwise stay enabled and be fetched from its old buffer.
            if (!kept) {
                glDisableVertexAttribArray(static_cast<GLuint>(old.descriptor.location));
            }
        }
        glBindVertexArray(static_cast<GLuint>(previous));
    }
    descriptors_.clear();
    for (int i = 0; descriptors && i < count; i++) {
        if (descriptors[i].buffer_slot < 0 || descriptors[i].buffer_slot >= max_vertex_buffer_slots) {
            return false;
        }
        descriptors_.push_back({ descriptors[i], false });
    }
    applied_slots_.fill(0);
    if (!vertex_array_) {
        glGenVertexArrays(1, &vertex_array_);
    }
    return true;
}

// slots must point to max_vertex_buffer_slots buffer names. The vertex array stays bound for the
// draw that follows.
void input_descriptors_ogl::activate(const u32 *slots) {
    glBindVertexArray(vertex_array_);
    bool changed = false;
    for (source &s : descriptors_) {
        const auto slot = static_cast<std::size_t>(s.descriptor.buffer_slot);
        // glVertexAttribPointer records the array buffer bound at that moment, so an attribute is
        // sent again when its slot names another buffer. Otherwise the vertex array already holds
        // it.
        if (s.applied && slots[slot] == applied_slots_[slot]) {
            continue;
        }
        const input_descriptor &d = s.descriptor;
        glBindBuffer(GL_ARRAY_BUFFER, slots[slot]);
        glEnableVertexAttribArray(static_cast<GLuint>(d.location));
        glVertexAttribPointer(static_cast<GLuint>(d.location), d.get_component_count(),
            data_format_to_gl_enum(d.get_format()), d.is_normalized() ? GL_TRUE : GL_FALSE, d.stride,
            reinterpret_cast<const void *>(static_cast<std::uintptr_t>(d.offset)));
        // Divisor 1 advances the attribute once per instance, 0 once per vertex.
        glVertexAttribDivisor(static_cast<GLuint>(d.location), d.is_per_instance() ? 1 : 0);
        s.applied = true;
        changed = true;
    }
    // Recorded after the loop because attributes can share a slot: recording inside it would make
    // the second one look current and leave it on the old buffer.
    if (changed) {
        std::copy(slots, slots + max_vertex_buffer_slots, applied_slots_.begin());
    }
}

} // namespace tavrin::drivers
