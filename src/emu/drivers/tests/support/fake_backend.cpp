/*
 * Records what a graphics driver asks of its host objects instead of drawing, so that tests can
 * check calls and data without a GPU. install_fake_backend gives the object factories a table of
 * makers for these fakes, which then keep their arguments in public fields or add text lines to
 * the journal. Command lists enter through submit_command_list, and run or run_once pops them and
 * dispatches their commands in order, on a thread that executor_thread can supply. The journal,
 * the id counters and next_reflection are static, so they carry over from one test to the next.
 */
#include "fake_backend.h"

#include <cstring>

namespace tavrin::drivers::test {

std::mutex journal::lock_;
std::vector<std::string> journal::lines_;
// Counting from 1 keeps 0 free, the handle that fake renderbuffers report.
std::atomic<u64> fake_texture::next_native{ 1 };
std::atomic<int> fake_framebuffer::next_id{ 1 };
shader_program_reflection fake_shader_program::next_reflection;

void journal::add(std::string line) {
    const std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(std::move(line));
}

// Swapping under the lock hands over the lines and empties the journal in one step, so no line
// added by another thread is lost or returned twice. A second take with no call in between gives
// an empty vector; call it once before the part under test to drop earlier lines.
std::vector<std::string> journal::take() {
    const std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
}

void fake_texture::bind(graphics_driver *, int unit) {
    journal::add("bind_texture " + std::to_string(native) + " unit " + std::to_string(unit));
}

// Stores the arguments and makes no new handle: native stays what it was at construction. The mip
// level, the line length and the alignment are not recorded.
bool fake_texture::create(graphics_driver *, int k, int level, const vec3 &s, texture_format internal,
    texture_format f, texture_data_type t, const void *data, std::size_t data_size, std::size_t, u32) {
    kind = k;
    size = s;
    internal_format = internal;
    format = f;
    data_type = t;
    // Cleared first, so that creating again with null data does not leave the bytes of the
    // previous create.
    created_bytes.clear();
    if (data) {
        created_bytes.assign(static_cast<const u8 *>(data), static_cast<const u8 *>(data) + data_size);
    }
    return true;
}

void fake_texture::set_filter_minmag(bool minification, filter_option option) {
    journal::add(std::string(minification ? "min" : "mag") + " filter "
        + std::to_string(static_cast<u32>(option)));
}

// Appends a record without touching size or created_bytes, so a test sees the separate uploads in
// call order and not a merged image. The bytes are copied, because the caller's memory may be gone
// by the time the test looks.
void fake_texture::update_data(graphics_driver *, int mip_level, const vec3 &offset, const vec3 &s,
    std::size_t pixels_per_line, texture_format f, texture_data_type t, const void *data, std::size_t data_size,
    u32) {
    texture_update update{ mip_level, offset, s, pixels_per_line, f, t, {} };
    if (data) {
        update.bytes.assign(static_cast<const u8 *>(data), static_cast<const u8 *>(data) + data_size);
    }
    updates.push_back(std::move(update));
}

bool fake_texture::copy_from(graphics_driver *, texture &source) {
    auto &from = static_cast<fake_texture &>(source);
    // Compared before size is overwritten below, or the two would always be equal. Copying a 64x64
    // source into a 32x32 texture takes a new handle; a second 64x64 copy then keeps it.
    if (!(from.size == size)) {
        native = next_native++;
    }
    kind = from.kind;
    size = from.size;
    internal_format = from.internal_format;
    format = from.format;
    data_type = from.data_type;
    return true;
}

bool fake_renderbuffer::copy_from(graphics_driver *, renderbuffer &source) {
    auto &from = static_cast<fake_renderbuffer &>(source);
    size = from.size;
    format = from.format;
    return true;
}

fake_framebuffer::fake_framebuffer(const std::vector<drawable *> &colours, drawable *depth_buffer,
    drawable *stencil_buffer)
    : depth(depth_buffer)
    , stencil(stencil_buffer) {
    // color_buffers belongs to the base class, so it is assigned here and cannot go in the
    // initializer list.
    color_buffers = colours;
}

void fake_framebuffer::bind(graphics_driver *, framebuffer_bind_type bind_type) {
    journal::add("bind fb " + std::to_string(id) + " mode " + std::to_string(static_cast<u32>(bind_type)));
}

void fake_framebuffer::unbind(graphics_driver *) {
    journal::add("unbind fb " + std::to_string(id));
}

bool fake_framebuffer::set_depth_stencil_buffer(drawable *d, drawable *s, int, int) {
    depth = d;
    stencil = s;
    journal::add("depth_stencil fb " + std::to_string(id));
    return true;
}

// Grows the list on demand and fills the gap with null: attachment 2 on a list of one gives three
// slots, with slot 1 null. Returns the attachment used, or -1 for a negative one, which changes
// nothing and leaves no journal line.
int fake_framebuffer::set_color_buffer(drawable *colour, int, int attachment) {
    if (attachment < 0) {
        return -1;
    }
    if (color_buffers.size() <= static_cast<std::size_t>(attachment)) {
        color_buffers.resize(attachment + 1, nullptr);
    }
    color_buffers[attachment] = colour;
    journal::add("color_buffer fb " + std::to_string(id) + " attachment " + std::to_string(attachment));
    return attachment;
}

// Only the two sizes and the mask reach the journal; the rectangles' positions and the filter do
// not.
bool fake_framebuffer::blit(const rect &source, const rect &destination, u32 buffer_mask, filter_option) {
    journal::add("blit fb " + std::to_string(id) + " " + std::to_string(source.size.x) + "x"
        + std::to_string(source.size.y) + " to " + std::to_string(destination.size.x) + "x"
        + std::to_string(destination.size.y) + " mask " + std::to_string(buffer_mask));
    return true;
}

// Sets the slot to null and keeps the list's length, so that later attachments keep their index.
// An index out of range is ignored.
void fake_framebuffer::remove_color_buffer(int attachment) {
    if (attachment >= 0 && static_cast<std::size_t>(attachment) < color_buffers.size()) {
        color_buffers[attachment] = nullptr;
    }
}

bool fake_framebuffer::read(texture_format format, texture_data_type, const vec2 &, const object_size &size,
    u8 *buffer) {
    journal::add("read fb " + std::to_string(id) + " format " + std::to_string(static_cast<u32>(format)));
    // The caller's buffer must hold width * height * 4 bytes whatever format is asked for: a 4x2
    // read writes 32.
    std::memset(buffer, 0xAB, static_cast<std::size_t>(size.x) * size.y * 4);
    return true;
}

bool fake_buffer::create(graphics_driver *, const void *data, std::size_t size, buffer_upload_hint) {
    bytes.assign(size, 0);
    if (data) {
        std::memcpy(bytes.data(), data, size);
    }
    return true;
}

void fake_buffer::update_data(graphics_driver *, const void *data, std::size_t offset, std::size_t size) {
    // Writing past the end grows the buffer: 4 bytes at offset 6 of an 8-byte buffer make it 10
    // bytes long. A write inside it leaves the length alone.
    if (bytes.size() < offset + size) {
        bytes.resize(offset + size, 0);
    }
    std::memcpy(bytes.data() + offset, data, size);
}

bool fake_buffer::copy_from(graphics_driver *, buffer &source) {
    bytes = static_cast<fake_buffer &>(source).bytes;
    return true;
}

bool fake_input_descriptors::modify(graphics_driver *, input_descriptor *d, int count) {
    descriptors.assign(d, d + count);
    return true;
}

bool fake_shader_module::create(graphics_driver *, const char *source, std::size_t length, shader_module_type,
    std::string *log) {
    const std::string text(source, length);
    // A plain search of the whole text, so the word inside a comment or a longer identifier fails
    // the compile too.
    if (text.find("error") != std::string::npos) {
        if (log) {
            *log = "0:1(1): error: syntax error";
        }
        return false;
    }
    return true;
}

bool fake_shader_program::create(graphics_driver *, shader_module *vertex, shader_module *fragment,
    std::string *log) {
    // Linking checks only that both stages are there; their sources play no part.
    if (!vertex || !fragment) {
        if (log) {
            *log = "link error: a stage is missing";
        }
        return false;
    }
    return true;
}

namespace {
// Kept at namespace scope because install_fake_backend passes its address on, so the table must
// outlive the call. Entries are matched by position and have to follow the member order of
// graphics_object_makers.
const graphics_object_makers fake_makers{
    [] { return std::unique_ptr<buffer>(std::make_unique<fake_buffer>()); },
    [] { return std::unique_ptr<texture>(std::make_unique<fake_texture>()); },
    [] { return std::unique_ptr<renderbuffer>(std::make_unique<fake_renderbuffer>()); },
    [] { return std::unique_ptr<shader_module>(std::make_unique<fake_shader_module>()); },
    [] { return std::unique_ptr<shader_program>(std::make_unique<fake_shader_program>()); },
    [] { return std::unique_ptr<input_descriptors>(std::make_unique<fake_input_descriptors>()); },
    [](const std::vector<drawable *> &colours, const std::vector<int> &, drawable *depth, int, drawable *stencil,
        int) { return std::unique_ptr<framebuffer>(std::make_unique<fake_framebuffer>(colours, depth, stencil)); },
};
} // namespace

void install_fake_backend() {
    override_opengl_object_makers(&fake_makers);
}

queued_test_driver::queued_test_driver()
    : shared_graphics_driver(graphic_api::opengl) {
}

// Emptied here, while this class's overrides still apply: once the base destructor runs, virtual
// calls no longer reach them.
queued_test_driver::~queued_test_driver() {
    destroy_all_tables();
}

void queued_test_driver::execute(command_list &list) {
    for (u64 i = 0; i < list.size_; i++) {
        dispatch(list.commands_[i]);
    }
}

// Ends at the first pop that yields no list, unlike executor_thread, which keeps asking until the
// driver is aborted.
void queued_test_driver::run() {
    while (!driver_aborted.load()) {
        std::optional<command_list> list = list_queue.pop(0);
        if (!list) {
            break;
        }
        execute(*list);
    }
}

// True means one whole list was executed. An abort that comes during the list does not cut it
// short, since the flag is read only before the pop.
bool queued_test_driver::run_once(int timeout) {
    if (driver_aborted.load()) {
        return false;
    }
    std::optional<command_list> list = list_queue.pop(timeout);
    if (!list) {
        return false;
    }
    execute(*list);
    return true;
}

// The flag changes under mut, so a thread that tests it while holding mut cannot fall asleep
// between the change and the notify.
void queued_test_driver::abort() {
    list_queue.abort();
    {
        const std::lock_guard<std::mutex> guard(mut);
        driver_aborted = true;
    }
    cond.notify_all();
}

void queued_test_driver::wait_for(int *status) {
    // After an abort no more lists are taken, so a wait for a status could last forever; it
    // returns with the status untouched.
    if (driver_aborted.load()) {
        return;
    }
    driver::wait_for(status);
}

void queued_test_driver::submit_command_list(command_list &list) {
    // Moved out first, so the list's contents leave the caller on both paths, queued or dropped.
    command_list taken(std::move(list));
    if (taken.empty() || driver_aborted.load()) {
        return; // freed here, unexecuted
    }
    list_queue.push(std::move(taken));
}

void queued_test_driver::dispatch(command &cmd) {
    // Present is handled here: the callback runs before the status completes, so a thread waiting
    // on that status finds the callback done. Other opcodes go to the shared driver.
    if (cmd.opcode_ == graphics_driver_present) {
        invoke_present_callback();
        complete_status(cmd.status_, 0);
        return;
    }
    shared_graphics_driver::dispatch(cmd);
}

executor_thread::executor_thread(graphics_driver &driver)
    : driver_(driver)
    , thread_([this] {
        // driver_ is declared before thread_ and so is already set when this loop starts.
        while (!driver_.aborted()) {
            driver_.run_once(0);
        }
    }) {
}

executor_thread::~executor_thread() {
    // Abort has to come before join, as the loop ends only when aborted() turns true. The driver
    // must still be alive here.
    driver_.abort();
    thread_.join();
}

} // namespace tavrin::drivers::test
