#pragma once

#include <drivers/graphics/common.h>
#include <drivers/graphics/graphics.h>

#include <common/vecx.h>

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::drivers {

// Base of every object kept in the driver's object table.
class graphics_object {
public:
    virtual ~graphics_object() = default;
    // A spare query; every object of the OpenGL backend answers 0.
    virtual u64 query() const {
        return 0;
    }
};

enum drawable_kind_value : int {
    drawable_kind_texture = 0,
    drawable_kind_renderbuffer = 1
};

// Something that can sit on a texture unit and on a framebuffer attachment.
class drawable : public graphics_object {
public:
    virtual void bind(graphics_driver *driver, int binding) = 0;
    virtual void unbind(graphics_driver *driver) = 0;
    virtual vec2 get_size() const = 0;
    virtual texture_format get_format() const = 0;
    virtual int get_total_dimensions() const = 0;
    // The backend's name of the object.
    virtual u64 native_handle() = 0;
    virtual int drawable_kind() const = 0;
};

class texture : public drawable {
public:
    // kind: the number of dimensions, or 4 to 9 for one face of a cube map.
    virtual bool create(graphics_driver *driver, int kind, int level, const vec3 &size,
        texture_format internal_format, texture_format format, texture_data_type data_type, const void *data,
        std::size_t data_size, std::size_t pixels_per_line = 0, u32 unpack_alignment = 4)
        = 0;
    virtual void set_filter_minmag(bool minification, filter_option option) = 0;
    virtual void set_addressing_mode(addressing_direction direction, addressing_option option) = 0;
    // Sources of red, green, blue and alpha.
    virtual void set_channel_swizzle(std::array<channel_swizzle, 4> swizzle) = 0;
    virtual void generate_mips() = 0;
    virtual void set_max_mip_level(u32 level) = 0;
    virtual void update_data(graphics_driver *driver, int mip_level, const vec3 &offset, const vec3 &size,
        std::size_t pixels_per_line, texture_format format, texture_data_type data_type, const void *data,
        std::size_t data_size, u32 unpack_alignment = 4)
        = 0;
    virtual texture_data_type get_data_type() const = 0;
    virtual bool copy_from(graphics_driver *driver, texture &source) = 0;
};

class renderbuffer : public drawable {
public:
    virtual void create(graphics_driver *driver, const vec2 &size, texture_format format) = 0;
    virtual bool copy_from(graphics_driver *driver, renderbuffer &source) = 0;
};

class framebuffer : public graphics_object {
protected:
    // By attachment number; null for an empty attachment. Not owned.
    std::vector<drawable *> color_buffers;

public:
    virtual void bind(graphics_driver *driver, framebuffer_bind_type bind_type) = 0;
    virtual void unbind(graphics_driver *driver) = 0;
    virtual bool set_draw_buffer(int attachment) = 0;
    virtual bool set_read_buffer(int attachment) = 0;
    virtual bool set_depth_stencil_buffer(drawable *depth, drawable *stencil, int depth_level, int stencil_level)
        = 0;
    // The attachment used, or -1.
    virtual int set_color_buffer(drawable *color, int level, int attachment) = 0;
    virtual bool blit(const rect &source, const rect &destination, u32 buffer_mask, filter_option filter) = 0;
    virtual void remove_color_buffer(int attachment) = 0;
    virtual bool read(texture_format format, texture_data_type data_type, const vec2 &position,
        const object_size &size, u8 *buffer)
        = 0;

    // The native handle of the drawable on that attachment, or 0.
    u64 color_attachment_handle(int attachment);
    bool is_attachment_id_valid(int attachment) const;
};

class buffer : public graphics_object {
public:
    virtual void bind(graphics_driver *driver) = 0;
    virtual void unbind(graphics_driver *driver) = 0;
    virtual bool create(graphics_driver *driver, const void *data, std::size_t size, buffer_upload_hint hint) = 0;
    virtual void update_data(graphics_driver *driver, const void *data, std::size_t offset, std::size_t size) = 0;
    virtual bool copy_from(graphics_driver *driver, buffer &source) = 0;
};

class input_descriptors : public graphics_object {
public:
    virtual bool modify(graphics_driver *driver, input_descriptor *descriptors, int count) = 0;
};

class shader_module : public graphics_object {
public:
    virtual bool create(graphics_driver *driver, const char *source, std::size_t length,
        shader_module_type module_type, std::string *log = nullptr)
        = 0;
};

// One active attribute or uniform as the host reports it.
struct shader_variable_info {
    std::string name;
    s32 location;
    shader_var_type var_type;
    s32 array_size;
};

// What a linked program reports about its active variables, in the host's
// order; the lengths are the host's (OpenGL counts the NUL).
struct shader_program_reflection {
    std::vector<shader_variable_info> attributes;
    std::vector<shader_variable_info> uniforms;
    u16 max_attribute_name_length = 0;
    u16 max_uniform_name_length = 0;
};

class shader_program : public graphics_object {
    std::vector<u8> metadata_;
    bool metadata_built_ = false;

protected:
    // Asked once, by the first get_metadata.
    virtual shader_program_reflection reflect() = 0;

public:
    virtual bool create(graphics_driver *driver, shader_module *vertex_module, shader_module *fragment_module,
        std::string *log = nullptr)
        = 0;
    virtual void use(graphics_driver *driver) = 0;
    virtual int get_uniform_location(const std::string &name) = 0;
    virtual int get_attrib_location(const std::string &name) = 0;
    // The metadata blob, built on the first call and owned by the program;
    // null when the program has more variables than the blob can describe.
    virtual const u8 *get_metadata();
};

// Lays out a metadata blob (little-endian, unaligned u16 offsets). Empty when
// the result would pass 65535 bytes; names are cut at 255 bytes.
std::vector<u8> build_shader_program_metadata(const shader_program_reflection &reflection);

// A view of a program's metadata blob; valid while the program lives.
class shader_program_metadata {
    const u8 *metadata_ = nullptr;

public:
    shader_program_metadata() = default;
    explicit shader_program_metadata(const u8 *metadata)
        : metadata_(metadata) {
    }

    const u8 *data() const {
        return metadata_;
    }

    int get_attribute_count() const;
    int get_uniform_count() const;
    int get_attribute_max_name_length() const;
    int get_uniform_max_name_length() const;

    bool get_attribute_info(const char *name, int &location, shader_var_type &var_type, int &array_size) const;
    bool get_uniform_info(const char *name, int &location, shader_var_type &var_type, int &array_size) const;
    bool get_attribute_info(int index, std::string &name, int &location, shader_var_type &var_type,
        int &array_size) const;
    bool get_uniform_info(int index, std::string &name, int &location, shader_var_type &var_type,
        int &array_size) const;

    int get_attribute_binding(const char *name) const;
    int get_uniform_binding(const char *name) const;
};

struct window_system_info;

// Each returns a new, empty object of the driver's backend (null when the
// backend makes none); its create or modify still has to be called.
std::unique_ptr<buffer> make_buffer(graphics_driver *driver);
std::unique_ptr<texture> make_texture(graphics_driver *driver);
std::unique_ptr<renderbuffer> make_renderbuffer(graphics_driver *driver);
std::unique_ptr<shader_module> make_shader_module(graphics_driver *driver);
std::unique_ptr<shader_program> make_shader_program(graphics_driver *driver);
std::unique_ptr<input_descriptors> make_input_descriptors(graphics_driver *driver);
std::unique_ptr<framebuffer> make_framebuffer(graphics_driver *driver, const std::vector<drawable *> &color_attachments,
    const std::vector<int> &color_levels, drawable *depth, int depth_level, drawable *stencil, int stencil_level);

std::unique_ptr<graphics_driver> create_graphics_driver(graphic_api api, const window_system_info &info);

} // namespace tavrin::drivers
