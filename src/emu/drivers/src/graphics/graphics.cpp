/*
 * Turns graphics calls into commands and waits for their answers. Each function packs its
 * arguments into the 64-bit words of a command, which send_sync_command submits as a list of one
 * before waiting on its status. Results come back through pointers carried in those words, often
 * to locals of the calling function, so the wait is what keeps them valid. complete_status is the
 * answering end: it writes the results, then the status, and wakes the waiters. The word positions
 * are a contract with the code that executes and frees commands.
 */
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>

#include <atomic>
#include <cstring>

namespace tavrin::drivers {

namespace {
// The first argument takes the low half: lo_hi(1, 2) is 0x200000001.
u64 lo_hi(u32 a, u32 b) {
    return static_cast<u64>(a) | (static_cast<u64>(b) << 32);
}

u64 pack_vec2(const vec2 &v) {
    // Going through u32 keeps a negative x from spreading its sign into the half of y: (-1, 2)
    // packs to 0x00000002FFFFFFFF.
    return lo_hi(static_cast<u32>(v.x), static_cast<u32>(v.y));
}

u64 ptr_word(const void *p) {
    return reinterpret_cast<u64>(p);
}

command make_command(u32 opcode) {
    command cmd{};
    cmd.opcode_ = opcode;
    return cmd;
}

// The handle when the command completed with 0; the status is taken first,
// the result word is only meaningful after it.
u64 handle_after(graphics_driver *driver, command &cmd, const u64 &result) {
    // The result comes in by reference because it is filled in during this call; a copy taken
    // beforehand would still be 0.
    const int status = send_sync_command(driver, cmd);
    return status == 0 ? result : 0;
}
} // namespace

// The callback runs with the mutex held, so it must not lock it again, for instance by completing
// another command. With a null status the results are still written, but no answer is flagged.
void graphics_driver::complete_status(int *status, int value, const std::function<void()> &write_results) {
    {
        const std::lock_guard<std::mutex> guard(mut);
        // A waiter gives up once the driver is aborted and its words may be
        // gone: write nothing then.
        if (aborted()) {
            return;
        }
        if (write_results) {
            write_results();
        }
        if (status) {
            // Release: a waiter that looks without the mutex sees the
            // results with the status.
            std::atomic_ref<int>(*status).store(value, std::memory_order_release);
            answered.store(true, std::memory_order_relaxed);
        }
    }
    // All waiters are woken because several threads may wait on the same condition, each for its
    // own status. Notifying after the unlock spares them from waking straight into a held mutex.
    cond.notify_all();
}

// Gives -1 for a null driver, which handle_after turns into handle 0.
int send_sync_command(graphics_driver *driver, command &cmd) {
    if (!driver) {
        return -1;
    }
    int status = graphics_status_pending;
    // Has to be set before the command is copied below, as the executor sees only the copy.
    cmd.status_ = &status;

    // On the heap because a command_list gives its array to release_commands, which may pool it or
    // delete[] it.
    command *one = allocate_commands(1);
    one[0] = cmd;
    command_list list(one, 1, 1, 1, 32);

    // Submitting may block on a full queue, and the executor needs the driver
    // mutex to complete us: submit first, take the mutex only to wait.
    driver->submit_command_list(list);
    // The status lives in this stack frame and the results usually in the caller's, so returning
    // before the wait ends would leave the executor writing to dead frames.
    driver->wait_for(&status);
    return status;
}

u64 create_bitmap(graphics_driver *driver, const vec2 &size, u32 bits_per_pixel, u32 depth_stencil_bits) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_bitmap);
    cmd.data_[0] = pack_vec2(size);
    cmd.data_[1] = bits_per_pixel;
    cmd.data_[2] = ptr_word(&result);
    cmd.data_[3] = depth_stencil_bits;
    return handle_after(driver, cmd, result);
}

u64 create_shader_module(graphics_driver *driver, const char *source, std::size_t length,
    shader_module_type module_type, std::string *log) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_shader_module);
    cmd.data_[0] = ptr_word(source);
    cmd.data_[1] = length;
    cmd.data_[2] = static_cast<u32>(module_type);
    cmd.data_[3] = ptr_word(&result);
    cmd.data_[4] = ptr_word(log);
    return handle_after(driver, cmd, result);
}

u64 create_shader_program(graphics_driver *driver, u64 vertex_module, u64 fragment_module,
    shader_program_metadata *metadata, std::string *log) {
    u64 result = 0;
    const u8 *blob = nullptr;
    command cmd = make_command(graphics_driver_create_shader_program);
    cmd.data_[0] = vertex_module;
    cmd.data_[1] = fragment_module;
    cmd.data_[2] = ptr_word(&blob);
    cmd.data_[3] = ptr_word(&result);
    cmd.data_[4] = ptr_word(log);
    // Calls the sender directly instead of handle_after, since the status also decides whether the
    // metadata may be read.
    const int status = send_sync_command(driver, cmd);
    if (status != 0) {
        return 0;
    }
    // When no blob came back, the caller's metadata keeps its old contents while the handle is
    // still returned.
    if (metadata && blob) {
        *metadata = shader_program_metadata(blob);
    }
    return result;
}

u64 create_buffer(graphics_driver *driver, const void *data, std::size_t size, buffer_upload_hint hint) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_buffer);
    cmd.data_[0] = ptr_word(data);
    cmd.data_[1] = size;
    cmd.data_[2] = static_cast<u32>(hint);
    cmd.data_[3] = 0;
    // This word being nonzero is what stops free_command_payload from deleting the caller's data
    // when the list is discarded. The same test is made on word 3 for input descriptors and word 8
    // for textures, so the result pointers cannot move on their own.
    cmd.data_[4] = ptr_word(&result);
    return handle_after(driver, cmd, result);
}

u64 create_input_descriptors(graphics_driver *driver, input_descriptor *descriptors, u32 count) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_input_descriptor);
    cmd.data_[0] = ptr_word(descriptors);
    cmd.data_[1] = count;
    cmd.data_[2] = 0;
    cmd.data_[3] = ptr_word(&result);
    return handle_after(driver, cmd, result);
}

u64 create_texture(graphics_driver *driver, u8 kind, u8 level, texture_format internal_format,
    texture_format format, texture_data_type type, const void *data, std::size_t size, const vec3 &texture_size,
    std::size_t pixels_per_line, u32 alignment) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_texture);
    // Five fields share the word: kind in bits 0 to 7, level in 8 to 15, then internal format,
    // format and type with 16 bits each. Kind 2, level 1 and the values 5, 6 and 7 give
    // 0x0007000600050102. The masks keep a larger enum value from spilling into its neighbour, at
    // the cost of its upper bits.
    cmd.data_[0] = static_cast<u64>(kind) | (static_cast<u64>(level) << 8)
        | (static_cast<u64>(static_cast<u32>(internal_format) & 0xFFFF) << 16)
        | (static_cast<u64>(static_cast<u32>(format) & 0xFFFF) << 32)
        | (static_cast<u64>(static_cast<u32>(type) & 0xFFFF) << 48);
    cmd.data_[1] = ptr_word(data);
    cmd.data_[2] = size;
    cmd.data_[3] = pixels_per_line;
    cmd.data_[4] = alignment;
    cmd.data_[5] = lo_hi(static_cast<u32>(texture_size.x), static_cast<u32>(texture_size.y));
    cmd.data_[6] = static_cast<u32>(texture_size.z);
    cmd.data_[7] = 0;
    cmd.data_[8] = ptr_word(&result);
    return handle_after(driver, cmd, result);
}

u64 create_renderbuffer(graphics_driver *driver, const vec2 &size, texture_format format) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_renderbuffer);
    cmd.data_[0] = pack_vec2(size);
    cmd.data_[1] = static_cast<u32>(format);
    cmd.data_[2] = 0;
    cmd.data_[3] = ptr_word(&result);
    return handle_after(driver, cmd, result);
}

u64 create_framebuffer(graphics_driver *driver, const u64 *colour_handles, const int *levels, u32 count, u64 depth,
    int depth_level, u64 stencil, int stencil_level) {
    u64 result = 0;
    command cmd = make_command(graphics_driver_create_framebuffer);
    cmd.data_[0] = ptr_word(colour_handles);
    cmd.data_[1] = ptr_word(levels);
    cmd.data_[2] = count;
    cmd.data_[3] = depth;
    cmd.data_[4] = stencil;
    cmd.data_[5] = lo_hi(static_cast<u32>(depth_level), static_cast<u32>(stencil_level));
    cmd.data_[6] = ptr_word(&result);
    return handle_after(driver, cmd, result);
}

bool read_bitmap(graphics_driver *driver, u64 bitmap, const vec2 &position, const object_size &size,
    u32 bits_per_pixel, u8 *buffer) {
    command cmd = make_command(graphics_driver_read_bitmap);
    cmd.data_[0] = bitmap;
    cmd.data_[1] = pack_vec2(position);
    cmd.data_[2] = pack_vec2(size);
    cmd.data_[3] = bits_per_pixel;
    cmd.data_[4] = ptr_word(buffer);
    // Success is 1 here, unlike the create calls and copy_objects, where it is 0; the -1 for a
    // null driver also reads as false.
    return send_sync_command(driver, cmd) == 1;
}

int read_framebuffer(graphics_driver *driver, u64 framebuffer, vec2 position, vec2 size, texture_format format,
    texture_data_type type, void *buffer) {
    command cmd = make_command(graphics_driver_read_framebuffer);
    cmd.data_[0] = framebuffer;
    cmd.data_[1] = lo_hi(static_cast<u32>(format), static_cast<u32>(type));
    cmd.data_[2] = pack_vec2(position);
    cmd.data_[3] = pack_vec2(size);
    cmd.data_[4] = ptr_word(buffer);
    // The raw status is handed back, so the caller has to interpret it, including -1 for a null
    // driver.
    return send_sync_command(driver, cmd);
}

bool copy_objects(graphics_driver *driver, std::vector<object_copy> &copies) {
    // With nothing to copy the driver is not touched, so this succeeds even when it is null.
    if (copies.empty()) {
        return true;
    }
    command cmd = make_command(graphics_driver_copy_objects);
    // The executor works on the caller's own array, so the vector must not be resized until the
    // call returns.
    cmd.data_[0] = ptr_word(copies.data());
    cmd.data_[1] = copies.size();
    return send_sync_command(driver, cmd) == 0;
}

} // namespace tavrin::drivers
