#include <drivers/graphics/commands.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include <common/sanitizers.h>
#if defined(TAVRIN_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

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
    case graphics_driver_update_buffer:
        free_word(cmd, 1);
        break;

    case graphics_driver_set_uniform:
        if (!uniform_is_inline(cmd)) {
            free_word(cmd, 1);
        }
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

namespace {
// A few arrays of one frame's size: enough for the lists in flight between
// the producers and the executing thread, bounded so little sits idle.
constexpr std::size_t pool_slots = 8;
constexpr u64 pool_commands = 65536; // 6 MiB over all slots
// Fresh arrays get at least this much room, so small lists recycle too.
constexpr u64 least_storage = 256;

struct command_pool {
    struct slot {
        command *commands;
        u64 storage;
    };
    std::mutex lock;
    std::vector<slot> slots;
    u64 held = 0;
};

// Never destroyed: lists may still go away while statics are torn down,
// and the core's threads may still return lists while it is unloaded. Leak
// checkers are told it is meant to stay, as an unloaded core's statics no
// longer point at it.
command_pool &pool() {
    static command_pool *const p = [] {
        auto *made = new command_pool;
        made->slots.reserve(pool_slots);
#if defined(TAVRIN_ASAN)
        __lsan_ignore_object(made);
        __lsan_ignore_object(made->slots.data());
#endif
        return made;
    }();
    return *p;
}
} // namespace

command *acquire_commands(u64 n, u64 &storage) {
    command_pool &p = pool();
    {
        const std::lock_guard<std::mutex> guard(p.lock);
        auto best = p.slots.end();
        for (auto it = p.slots.begin(); it != p.slots.end(); ++it) {
            if (it->storage >= n && (best == p.slots.end() || it->storage < best->storage)) {
                best = it;
            }
        }
        if (best != p.slots.end()) {
            command *found = best->commands;
            storage = best->storage;
            p.held -= best->storage;
            *best = p.slots.back();
            p.slots.pop_back();
            return found;
        }
    }
    storage = std::max(n, least_storage);
    return allocate_commands(storage);
}

void release_commands(command *commands, u64 storage) {
    if (!commands) {
        return;
    }
    if (storage != 0) {
        command_pool &p = pool();
        const std::lock_guard<std::mutex> guard(p.lock);
        if (p.slots.size() < pool_slots && p.held + storage <= pool_commands) {
            p.slots.push_back({commands, storage});
            p.held += storage;
            return;
        }
    }
    delete[] commands;
}

command_list::command_list(command_list &&other) noexcept
    : commands_(std::exchange(other.commands_, nullptr))
    , size_(std::exchange(other.size_, 0))
    , limit_(other.limit_)
    , capacity_(std::exchange(other.capacity_, 0))
    , initial_capacity_(std::exchange(other.initial_capacity_, 32))
    , storage_(std::exchange(other.storage_, 0))
    , may_own_payload_(std::exchange(other.may_own_payload_, true)) {
}

command_list &command_list::operator=(command_list &&other) noexcept {
    if (this != &other) {
        discard();
        commands_ = std::exchange(other.commands_, nullptr);
        size_ = std::exchange(other.size_, 0);
        limit_ = other.limit_;
        capacity_ = std::exchange(other.capacity_, 0);
        initial_capacity_ = std::exchange(other.initial_capacity_, 32);
        storage_ = std::exchange(other.storage_, 0);
        may_own_payload_ = std::exchange(other.may_own_payload_, true);
    }
    return *this;
}

void command_list::discard() {
    if (commands_) {
        if (may_own_payload_) {
            for (u64 i = 0; i < size_; i++) {
                free_command_payload(commands_[i]);
            }
        }
        release_commands(commands_, storage_);
    }
    commands_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    storage_ = 0;
    may_own_payload_ = true;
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
