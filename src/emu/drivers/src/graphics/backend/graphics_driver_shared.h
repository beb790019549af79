#pragma once

#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>

#include <common/vecx.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace tavrin::drivers {

// A driver bitmap: a colour texture with a framebuffer made on first use,
// the target of all 2D drawing.
struct bitmap {
    std::unique_ptr<framebuffer> fb; // null until first bound, read or copied into
    std::unique_ptr<texture> colour_texture; // null only when the backend made none
    std::unique_ptr<texture> depth_stencil_texture;
    int bits_per_pixel;
    // 16: the framebuffer gets no stencil attachment.
    u32 depth_stencil_bits;

    bitmap(graphics_driver *driver, const vec2 &size, int bpp, u32 ds_bits);
    virtual ~bitmap() = default;

    // Makes the depth-stencil texture and the framebuffer.
    void init_fb(graphics_driver *driver);
    // Keeps the content, stretched, when there is a framebuffer.
    void resize(graphics_driver *driver, const vec2 &new_size);
    bool copy_from(graphics_driver *driver, bitmap &source);
};

std::unique_ptr<texture> instantiate_suit_color_bitmap_texture(graphics_driver *driver, const vec2 &size,
    int bits_per_pixel);

// Bytes GL reads for an uncompressed upload of a region; nothing when the
// format and type pair is unknown here (compressed data among them).
std::optional<u64> uncompressed_upload_size(texture_format format, texture_data_type type, const vec3 &size,
    std::size_t pixels_per_line, u32 alignment);

// The device-independent half of the graphics driver: handle tables, driver
// bitmaps, the draw target and the opcodes that need no host call of their
// own. Every handler runs on the executing thread. Handlers only read the
// payload words: the list carrying a command frees what it owns.
class shared_graphics_driver : public graphics_driver {
protected:
    std::vector<std::unique_ptr<bitmap>> bitmap_table;
    std::vector<std::unique_ptr<graphics_object>> object_table;
    bitmap *bound_bitmap = nullptr; // null: the swapchain
    vec2 target_size;
    vec2 swapchain_size;
    std::array<float, 16> ortho_projection{};
    std::array<float, 4> brush_rgba{ 255.0f, 255.0f, 255.0f, 255.0f };

    void build_projection(float width, float height, bool y_down);

    // For the backend's destructor: bitmaps first, then objects, last slot first.
    void destroy_all_tables();

    texture *get_texture_of(u64 handle);
    drawable *get_drawable_of(u64 handle);

    void set_swapchain_size(command &cmd);
    void set_ortho_size(command &cmd);
    void create_bitmap(command &cmd);
    void destroy_bitmap(command &cmd);
    void bind_bitmap(command &cmd);
    void set_brush_color(command &cmd);
    void update_bitmap(command &cmd);
    void update_texture(command &cmd);
    void resize_bitmap(command &cmd);
    void read_bitmap(command &cmd);
    void create_module(command &cmd);
    void create_program(command &cmd);
    void create_renderbuffer(command &cmd);
    void create_framebuffer(command &cmd);
    void create_texture(command &cmd);
    void create_buffer(command &cmd);
    void destroy_object(command &cmd);
    void set_filter(command &cmd);
    void set_texture_wrap(command &cmd);
    void generate_mips(command &cmd);
    void set_max_mip_level(command &cmd);
    void use_program(command &cmd);
    void bind_texture(command &cmd);
    void update_buffer(command &cmd);
    void set_swizzle(command &cmd);
    void create_input_descriptors(command &cmd);
    void set_fb_color_buffer(command &cmd);
    void set_fb_depth_stencil_buffer(command &cmd);
    void copy_objects(command &cmd);
    bool copy_object(object_copy &entry);

public:
    explicit shared_graphics_driver(graphic_api api);
    ~shared_graphics_driver() override;

    bitmap *get_bitmap(u64 handle);
    graphics_object *get_graphics_object(u64 handle);
    u64 append_graphics_object(std::unique_ptr<graphics_object> &object);
    u64 append_bitmap(std::unique_ptr<bitmap> bmp);
    bool delete_graphics_object(u64 handle);

    bitmap *get_bound_bitmap() const {
        return bound_bitmap;
    }
    vec2 get_target_size() const {
        return target_size;
    }
    const std::array<float, 16> &get_ortho_projection() const {
        return ortho_projection;
    }
    const std::array<float, 4> &get_brush_color() const {
        return brush_rgba;
    }

    void update_bitmap(u64 handle, std::size_t size, const vec2 &offset, const vec2 &region_size, const void *data,
        std::size_t pixels_per_line) override;
    void set_viewport(const rect &viewport) override;
    void dispatch(command &cmd) override;
};

} // namespace tavrin::drivers
