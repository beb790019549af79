#include <drivers/graphics/commands.h>

#include <utility>

namespace tavrin::drivers {

namespace {
void free_word(command &cmd, int word) {
    delete[] reinterpret_cast<u8 *>(cmd.data_[word]);
    cmd.data_[word] = 0;
}
} // namespace

void free_command_payload(command &cmd) {
    switch (cmd.opcode_) {
    case graphics_driver_update_bitmap: // heap copy, or the buffer handed over
    case graphics_driver_update_texture:
    case graphics_driver_draw_polygon:
    case graphics_driver_clip_bitmap_region:
    case graphics_driver_set_uniform:
    case graphics_driver_update_buffer:
        free_word(cmd, 1);
        break;

    case graphics_driver_attach_vertex_buffers:
        free_word(cmd, 0);
        break;

    // The re-create forms carry a heap copy and no result pointer; the
    // synchronous forms only borrow the caller's data.
    case graphics_driver_create_texture:
        if (cmd.data_[8] == 0) {
            free_word(cmd, 1);
        }
        break;
    case graphics_driver_create_buffer:
        if (cmd.data_[4] == 0) {
            free_word(cmd, 0);
        }
        break;
    case graphics_driver_create_input_descriptor:
        if (cmd.data_[3] == 0) {
            free_word(cmd, 0);
        }
        break;

    default:
        break;
    }
}

command *allocate_commands(u64 n) {
    return new command[n]();
}

command_list::command_list(command_list &&other) noexcept
    : commands_(std::exchange(other.commands_, nullptr))
    , size_(std::exchange(other.size_, 0))
    , limit_(other.limit_)
    , capacity_(std::exchange(other.capacity_, 0))
    , initial_capacity_(std::exchange(other.initial_capacity_, 32)) {
}

command_list &command_list::operator=(command_list &&other) noexcept {
    if (this != &other) {
        discard();
        commands_ = std::exchange(other.commands_, nullptr);
        size_ = std::exchange(other.size_, 0);
        limit_ = other.limit_;
        capacity_ = std::exchange(other.capacity_, 0);
        initial_capacity_ = std::exchange(other.initial_capacity_, 32);
    }
    return *this;
}

void command_list::discard() {
    if (commands_) {
        for (u64 i = 0; i < size_; i++) {
            free_command_payload(commands_[i]);
        }
        delete[] commands_;
    }
    commands_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void advance_draw_pos_around_origin(rect &r, int rotation) {
    switch (rotation) {
    case 90:
        r.top.x += r.size.x;
        break;
    case 180:
        r.top.x += r.size.x;
        r.top.y += r.size.y;
        break;
    case 270:
        r.top.y += r.size.y;
        break;
    default:
        break;
    }
}

} // namespace tavrin::drivers
