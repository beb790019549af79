/*
 * Lets tests read the state of graphics objects directly and decide when queued commands run.
 * Textures, buffers and descriptors hold the data they were given, while texture and framebuffer
 * binds and program use go to the shared journal. A test installs the makers before the driver
 * creates its objects, submits lists, has run_once or an executor_thread execute them, then looks
 * at fields or journal lines. The journal and the id counters may be used from several threads;
 * the fakes' plain fields have no lock, so read them when the executing thread is done with them.
 */
#pragma once

// A backend of plain objects standing in for the host GL, and a driver that
// queues lists and executes them on a thread of the test's making.

#include <graphics/backend/graphics_driver_shared.h>
#include <graphics/object_makers.h>

#include <drivers/graphics/request_queue.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::drivers::test {

// What the fake objects were asked to do, one line per call.
class journal {
    // Guards lines_, which the executing thread appends to while the test thread may be taking.
    static std::mutex lock_;
    static std::vector<std::string> lines_;

public:
    static void add(std::string line);
    static std::vector<std::string> take();
};

// One update_data call as it came in. The bytes are the raw upload, data_size long, so any padding
// between lines is still in them.
struct texture_update {
    int level;
    vec3 offset;
    vec3 size;
    std::size_t pixels_per_line;
    texture_format format;
    texture_data_type type;
    std::vector<u8> bytes; // empty for null data
};

// Keeps the arguments of the last create and a list of the updates since construction. Creating
// again replaces the former and leaves the latter.
class fake_texture : public texture {
public:
    static std::atomic<u64> next_native;
    // Taken at construction, so two textures differ in handle even before create. copy_from may
    // replace it, so a test should read it again after a copy.
    u64 native = next_native++;
    int kind = 0;
    vec3 size;
    texture_format internal_format = texture_format::none;
    texture_format format = texture_format::none;
    texture_data_type data_type = texture_data_type::none;
    // Starts as the identity mapping, so a test can tell whether a swizzle was ever set to
    // something else.
    std::array<channel_swizzle, 4> swizzle{ channel_swizzle::red, channel_swizzle::green, channel_swizzle::blue,
        channel_swizzle::alpha };
    std::vector<texture_update> updates;
    std::vector<u8> created_bytes;

    void bind(graphics_driver *, int unit) override;
    void unbind(graphics_driver *) override {
    }
    // Drops the third component: a texture of 16x8x4 reports 16x8. The full size stays in the
    // field.
    vec2 get_size() const override {
        return vec2(size.x, size.y);
    }
    // Answers with the internal format, not with the upload format held in the field called
    // format.
    texture_format get_format() const override {
        return internal_format;
    }
    // The kind passed to create doubles as the number of dimensions, and is 0 until then.
    int get_total_dimensions() const override {
        return kind;
    }
    u64 native_handle() override {
        return native;
    }
    int drawable_kind() const override {
        return drawable_kind_texture;
    }
    bool create(graphics_driver *, int kind, int level, const vec3 &size, texture_format internal_format,
        texture_format format, texture_data_type data_type, const void *data, std::size_t data_size,
        std::size_t pixels_per_line, u32 alignment) override;
    void set_filter_minmag(bool minification, filter_option option) override;
    void set_addressing_mode(addressing_direction, addressing_option) override {
    }
    void set_channel_swizzle(std::array<channel_swizzle, 4> s) override {
        swizzle = s;
    }
    void generate_mips() override {
        // Recorded without a handle, so the line does not tell which texture was meant.
        journal::add("generate_mips");
    }
    void set_max_mip_level(u32) override {
    }
    void update_data(graphics_driver *, int mip_level, const vec3 &offset, const vec3 &size,
        std::size_t pixels_per_line, texture_format format, texture_data_type data_type, const void *data,
        std::size_t data_size, u32 alignment) override;
    texture_data_type get_data_type() const override {
        return data_type;
    }
    // A copy of another size makes a new host texture, as GL would.
    bool copy_from(graphics_driver *, texture &source) override;
};

// Holds a size and a format and no pixels. Unlike textures and framebuffers it writes nothing to
// the journal.
class fake_renderbuffer : public renderbuffer {
public:
    vec2 size;
    texture_format format = texture_format::none;

    void bind(graphics_driver *, int) override {
    }
    void unbind(graphics_driver *) override {
    }
    vec2 get_size() const override {
        return size;
    }
    texture_format get_format() const override {
        return format;
    }
    int get_total_dimensions() const override {
        return 2;
    }
    u64 native_handle() override {
        // The same for all renderbuffers, so they cannot be told apart by handle.
        return 0;
    }
    int drawable_kind() const override {
        return drawable_kind_renderbuffer;
    }
    void create(graphics_driver *, const vec2 &s, texture_format f) override {
        size = s;
        format = f;
    }
    bool copy_from(graphics_driver *, renderbuffer &source) override;
};

// Keeps the attachments as borrowed pointers: it never frees them, and they must outlive any use a
// test makes of them.
class fake_framebuffer : public framebuffer {
public:
    static std::atomic<int> next_id;
    // Names the framebuffer in journal lines. The count goes on through the whole process, so
    // compare with this field and not with a fixed number.
    int id = next_id++;
    drawable *depth = nullptr;
    drawable *stencil = nullptr;

    fake_framebuffer(const std::vector<drawable *> &colours, drawable *depth_buffer, drawable *stencil_buffer);

    // Indexed by attachment; a slot can be null after a removal or where set_color_buffer skipped
    // over it.
    const std::vector<drawable *> &colours() const {
        return color_buffers;
    }

    void bind(graphics_driver *, framebuffer_bind_type bind_type) override;
    void unbind(graphics_driver *) override;
    bool set_draw_buffer(int) override {
        return true;
    }
    bool set_read_buffer(int) override {
        return true;
    }
    bool set_depth_stencil_buffer(drawable *d, drawable *s, int, int) override;
    int set_color_buffer(drawable *colour, int level, int attachment) override;
    bool blit(const rect &source, const rect &destination, u32 buffer_mask, filter_option filter) override;
    void remove_color_buffer(int attachment) override;
    // Fills the region with 0xAB bytes, four per pixel.
    bool read(texture_format format, texture_data_type data_type, const vec2 &position, const object_size &size,
        u8 *buffer) override;
};

// Its contents are real bytes, so a test can compare them after a series of updates. Creating with
// null data gives zeros of the asked size.
class fake_buffer : public buffer {
public:
    std::vector<u8> bytes;

    void bind(graphics_driver *) override {
    }
    void unbind(graphics_driver *) override {
    }
    bool create(graphics_driver *, const void *data, std::size_t size, buffer_upload_hint) override;
    void update_data(graphics_driver *, const void *data, std::size_t offset, std::size_t size) override;
    bool copy_from(graphics_driver *, buffer &source) override;
};

class fake_input_descriptors : public input_descriptors {
public:
    // Replaced as a whole by modify, not added to.
    std::vector<input_descriptor> descriptors;
    bool modify(graphics_driver *, input_descriptor *d, int count) override;
};

// Compiling fails for source text holding "error".
class fake_shader_module : public shader_module {
public:
    bool create(graphics_driver *, const char *source, std::size_t length, shader_module_type,
        std::string *log) override;
};

class fake_shader_program : public shader_program {
public:
    // What programs made from now on will report. Set it before the driver creates the program,
    // since each one copies it at construction and later changes do not reach it.
    static shader_program_reflection next_reflection;
    shader_program_reflection reflection = next_reflection;
    // Lets a test see how often reflection was really asked for, for instance whether the result
    // was cached.
    int reflect_calls = 0;

protected:
    shader_program_reflection reflect() override {
        reflect_calls++;
        return reflection;
    }

public:
    bool create(graphics_driver *, shader_module *vertex, shader_module *fragment, std::string *log) override;
    void use(graphics_driver *) override {
        journal::add("use_program");
    }
    int get_uniform_location(const std::string &) override {
        // The value GL itself gives for a name that is not found.
        return -1;
    }
    int get_attrib_location(const std::string &) override {
        return -1;
    }
};

// Makes the factories build the fake objects for OpenGL drivers.
void install_fake_backend();

// A driver that queues lists (128 at most) for run_once on another thread.
class queued_test_driver : public shared_graphics_driver {
    request_queue<command_list> list_queue{ 128 };
    // Atomic because the submitting and the executing thread both read it without a lock. Nothing
    // sets it back to false, so an aborted driver stays aborted.
    std::atomic<bool> driver_aborted{ false };

    void execute(command_list &list);

public:
    // Set by the test and returned by is_stricted; atomic since the executing thread may read it
    // meanwhile.
    std::atomic<bool> stricted{ false };
    // Counts the binds in place of doing them, as there is no swapchain here.
    std::atomic<int> swapchain_binds{ 0 };

    queued_test_driver();
    ~queued_test_driver() override;

    // The executing thread's view of the shared state.
    using shared_graphics_driver::bitmap_table;
    using shared_graphics_driver::bound_bitmap;
    using shared_graphics_driver::brush_rgba;
    using shared_graphics_driver::object_table;
    using shared_graphics_driver::ortho_projection;
    using shared_graphics_driver::swapchain_size;
    using shared_graphics_driver::target_size;

    // Lists waiting at this moment. One that is already being executed has left the queue and is
    // not counted.
    std::size_t queued() {
        return list_queue.size();
    }

    // Blocks its caller in a loop, where run_once handles one list at most and returns.
    void run() override;
    bool run_once(int timeout) override;
    void abort() override;
    bool aborted() const override {
        return driver_aborted.load();
    }
    void wait_for(int *status) override;
    bool is_stricted() const override {
        return stricted.load();
    }
    void update_surface(void *) override {
    }
    void update_surface_size(const vec2 &) override {
    }
    void submit_command_list(command_list &list) override;
    void set_upscale_shader(const std::string &) override {
    }
    std::string get_active_upscale_shader() const override {
        return "Default";
    }
    // With no extension on offer, callers have to take the path that does without.
    bool support_extension(graphics_driver_extension) override {
        return false;
    }
    bool query_extension_value(graphics_driver_extension_query, void *) override {
        return false;
    }
    void dispatch(command &cmd) override;
    void bind_swapchain_framebuf() override {
        swapchain_binds++;
    }
};

// Loops run_once(0) on its own thread until the driver is aborted.
class executor_thread {
    // Must stay above thread_: members are initialized in this order, and the thread uses the
    // reference as soon as it starts.
    graphics_driver &driver_;
    std::thread thread_;

public:
    explicit executor_thread(graphics_driver &driver);
    ~executor_thread(); // aborts the driver and joins
};

} // namespace tavrin::drivers::test
