#pragma once

#include <drivers/driver.h>
#include <drivers/graphics/commands.h>
#include <drivers/graphics/common.h>

#include <common/vecx.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace tavrin::drivers {

class shader_program_metadata;

// Width and height of a pixel region.
using object_size = vec2;

// One request of copy_objects.
struct object_copy {
    s32 kind; // 0 texture, 1 renderbuffer, 3 driver bitmap, anything else a buffer
    u64 source;
    u64 destination; // 0: make one; its handle comes back here
};

constexpr int graphics_status_pending = -100;

// The host graphics driver as the rest of the system sees it.
class graphics_driver : public driver {
    graphic_api api_;
    std::function<void()> present_callback_;

protected:
    // Writes the value under the driver mutex and wakes every waiter; a null
    // status is left alone.
    // Under the driver mutex: runs write_results (the stores into the
    // caller's result words), writes the status and wakes every waiter.
    // Nothing is written once the driver is aborted, for the waiter may have
    // left; abort() must change that state under the driver mutex.
    void complete_status(int *status, int value, const std::function<void()> &write_results = {});
    // Set by complete_status when it wrote a status: a waiter was answered,
    // and its thread is likely to send the next command soon.
    std::atomic<bool> answered{ false };

    void invoke_present_callback() {
        if (present_callback_) {
            present_callback_();
        }
    }

public:
    explicit graphics_driver(graphic_api api)
        : api_(api) {
    }

    graphic_api get_current_api() const {
        return api_;
    }

    // Called each time a present executes. Install it before submitting lists.
    void set_present_callback(std::function<void()> callback) {
        present_callback_ = std::move(callback);
    }

    // True when the host context is OpenGL ES.
    virtual bool is_stricted() const {
        return false;
    }
    virtual int max_texture_size() const {
        return 2048;
    }
    // Runs at most one queued list; the timeout is in microseconds (0 waits
    // without limit, negative does not wait). True when a list ran.
    virtual bool run_once(int timeout) {
        return false;
    }
    virtual void update_bitmap(u64 handle, std::size_t size, const vec2 &offset, const vec2 &region_size,
        const void *data, std::size_t pixels_per_line)
        = 0;
    virtual void set_viewport(const rect &viewport) = 0;
    virtual void update_surface(void *surface) = 0;
    virtual void update_surface_size(const vec2 &size) = 0;
    // Takes the list (it is left empty) for execution in submission order.
    virtual void submit_command_list(command_list &list) = 0;
    virtual void set_upscale_shader(const std::string &name) = 0;
    virtual std::string get_active_upscale_shader() const = 0;
    virtual bool support_extension(graphics_driver_extension extension) = 0;
    virtual bool query_extension_value(graphics_driver_extension_query query, void *data) = 0;
    virtual void dispatch(command &cmd) = 0;
    virtual void bind_swapchain_framebuf() = 0;

    // For a frontend that loses its host context; both run on the executing
    // thread. release: with the old context still current, keep the contents
    // of every object and free the host objects; the handles stay valid and
    // no list runs until rebuild. rebuild: with the new context current, make
    // the host objects again from what was kept. A driver with no host
    // objects has nothing to do.
    virtual void release_gl_objects() {
    }
    virtual void rebuild_gl_objects() {
    }
};

// Each records one command, submits it alone and waits until the executing
// thread has completed it. Never call them on the executing thread.
u64 create_bitmap(graphics_driver *driver, const vec2 &size, u32 bits_per_pixel, u32 depth_stencil_bits);
u64 create_shader_module(graphics_driver *driver, const char *source, std::size_t length,
    shader_module_type module_type, std::string *log = nullptr);
u64 create_shader_program(graphics_driver *driver, u64 vertex_module, u64 fragment_module,
    shader_program_metadata *metadata = nullptr, std::string *log = nullptr);
u64 create_buffer(graphics_driver *driver, const void *data, std::size_t size, buffer_upload_hint hint);
u64 create_input_descriptors(graphics_driver *driver, input_descriptor *descriptors, u32 count);
u64 create_texture(graphics_driver *driver, u8 kind, u8 level, texture_format internal_format,
    texture_format format, texture_data_type type, const void *data, std::size_t size, const vec3 &texture_size,
    std::size_t pixels_per_line = 0, u32 alignment = 4);
u64 create_renderbuffer(graphics_driver *driver, const vec2 &size, texture_format format);
u64 create_framebuffer(graphics_driver *driver, const u64 *colour_handles, const int *levels, u32 count,
    u64 depth, int depth_level, u64 stencil, int stencil_level);
bool read_bitmap(graphics_driver *driver, u64 bitmap, const vec2 &position, const object_size &size,
    u32 bits_per_pixel, u8 *buffer);
// The final status: 0 read, -1 no such framebuffer, -100 aborted.
int read_framebuffer(graphics_driver *driver, u64 framebuffer, vec2 position, vec2 size, texture_format format,
    texture_data_type type, void *buffer);
bool copy_objects(graphics_driver *driver, std::vector<object_copy> &copies);

// Submits one command alone and returns its final status word (-1 without a
// driver, -100 when the driver was aborted before it ran).
int send_sync_command(graphics_driver *driver, command &cmd);

} // namespace tavrin::drivers
