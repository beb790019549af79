/*
 * Runs every submitted command list on the spot, answers its creation commands with made-up
 * handles and keeps copies of what the commands carried, for a test to inspect afterwards. A list
 * enters through submit_command_list, which snapshots each command, passes it to dispatch and then
 * frees its payload. Dispatch files the contents by kind and completes the status of synchronous
 * creations; the refuse flags make it answer some of them with handle 0. The query methods search
 * only the kept lists, and a lone synchronous command is not among those.
 */
#pragma once

// A graphics driver that runs each submitted list at once and keeps what
// the EGL controller, the contexts and the vertex data pusher ask of it:
// every list with its commands, the bytes of buffer uploads, the sources of
// shader modules, the input layouts, and new handles for the synchronous
// creations.

#include <drivers/graphics/commands.h>
#include <drivers/graphics/graphics.h>

#include <common/types.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin::dispatch::test {

class recording_graphics : public drivers::graphics_driver {
public:
    struct upload {
        u64 buffer;
        u64 offset;
        std::vector<u8> bytes;
    };
    // The words are raw copies. One that held a pointer into the payload dangles once that payload
    // is freed, so such a word must not be followed later. word0 repeats words[0].
    struct recorded {
        u32 opcode;
        u64 word0;
        std::array<u64, 10> words;
    };

    std::vector<std::vector<recorded>> lists; // asynchronous lists, in order
    std::vector<upload> uploads;
    std::vector<u64> buffers_made;
    struct bitmap {
        u64 handle;
        vec2 size;
        u32 depth_bits;
    };
    std::vector<bitmap> bitmaps_made;
    // A refused creation still completes with status 0 but yields handle 0, and it takes no number
    // from next_handle_.
    bool refuse_buffers = false;
    bool refuse_textures = false;
    bool refuse_layouts = false;
    std::vector<std::string> shader_sources; // one per module made
    std::vector<u64> textures_made;
    std::vector<std::vector<drivers::input_descriptor>> layouts; // every layout made or updated
    std::vector<u64> texture_bytes; // data size of every texture creation, synchronous or not
    u64 programs_made = 0;
    float point_range[2] = {1.0f, 64.0f};

    recording_graphics()
        : graphics_driver(drivers::graphic_api::opengl) {}

    void submit_command_list(drivers::command_list &list) override {
        drivers::command_list taken = std::move(list);
        // Only a list of exactly one command with a status to complete counts as synchronous. It
        // still goes through dispatch, so its effects show in the other vectors though not in
        // lists. An empty list is kept as an empty entry.
        const bool synchronous = taken.size_ == 1 && taken.commands_[0].status_ != nullptr;
        std::vector<recorded> kept;
        for (u64 i = 0; i < taken.size_; ++i) {
            drivers::command &cmd = taken.commands_[i];
            recorded r{cmd.opcode_, cmd.data_[0], {}};
            std::copy(std::begin(cmd.data_), std::end(cmd.data_), r.words.begin());
            kept.push_back(r);
            dispatch(cmd);
            drivers::free_command_payload(cmd);
        }
        if (!synchronous) {
            lists.push_back(std::move(kept));
        }
    }

    void dispatch(drivers::command &cmd) override {
        switch (cmd.opcode_) {
        case drivers::graphics_driver_create_buffer: {
            const u64 handle = refuse_buffers ? 0 : next_handle_++;
            if (handle) {
                buffers_made.push_back(handle);
            }
            auto *result = reinterpret_cast<u64 *>(cmd.data_[4]);
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            break;
        }
        case drivers::graphics_driver_create_bitmap: {
            const u64 handle = next_handle_++;
            // The width sits in the low half and the height in the high half: 240 by 320 arrives
            // as 0x00000140000000F0.
            const u64 packed = cmd.data_[0];
            bitmaps_made.push_back({handle,
                                    vec2(static_cast<s32>(packed & 0xFFFFFFFF), static_cast<s32>(packed >> 32)),
                                    static_cast<u32>(cmd.data_[3])});
            auto *result = reinterpret_cast<u64 *>(cmd.data_[2]);
            complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            break;
        }
        case drivers::graphics_driver_create_shader_module: {
            // Word 1 gives the length, so the source needs no terminator. The text is copied
            // because the payload is freed right after dispatch returns.
            shader_sources.emplace_back(reinterpret_cast<const char *>(cmd.data_[0]), cmd.data_[1]);
            answer(cmd, 3);
            break;
        }
        case drivers::graphics_driver_create_shader_program:
            ++programs_made;
            answer(cmd, 3);
            break;
        case drivers::graphics_driver_create_input_descriptor: {
            const auto *given = reinterpret_cast<const drivers::input_descriptor *>(cmd.data_[0]);
            // A null pointer gives an empty range whatever the count in word 1 says, so the layout
            // is still recorded, with no descriptors.
            layouts.emplace_back(given, given + (given ? cmd.data_[1] : 0));
            if (refuse_layouts) {
                auto *result = reinterpret_cast<u64 *>(cmd.data_[3]);
                complete_status(cmd.status_, 0, [result] { *result = 0; });
            } else {
                answer(cmd, 3);
            }
            break;
        }
        case drivers::graphics_driver_create_texture:
            // Recorded before the status is looked at, so a creation without one leaves its size
            // here but gets no handle and no entry in textures_made.
            texture_bytes.push_back(cmd.data_[2]);
            if (cmd.status_) {
                const u64 handle = refuse_textures ? 0 : next_handle_++;
                if (handle) {
                    textures_made.push_back(handle);
                }
                auto *result = reinterpret_cast<u64 *>(cmd.data_[8]);
                complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
            }
            break;
        case drivers::graphics_driver_update_buffer: {
            const auto *data = reinterpret_cast<const u8 *>(cmd.data_[1]);
            // Word 1 points at the data and word 3 is its length. The bytes must be copied now,
            // while the payload still exists.
            uploads.push_back({cmd.data_[0], cmd.data_[2], std::vector<u8>(data, data + cmd.data_[3])});
            break;
        }
        default:
            break;
        }
    }

    // A synchronous creation answered with a new handle at word `at`.
    void answer(drivers::command &cmd, int at) {
        // Without a status nobody waits for a result, so no handle is spent.
        if (!cmd.status_) {
            return;
        }
        const u64 handle = next_handle_++;
        auto *result = reinterpret_cast<u64 *>(cmd.data_[at]);
        complete_status(cmd.status_, 0, [result, handle] { *result = handle; });
    }

    // Every command of one opcode over every list, whole.
    std::vector<recorded> commands_of(u32 opcode) const {
        std::vector<recorded> out;
        for (const auto &list : lists) {
            for (const recorded &r : list) {
                if (r.opcode == opcode) {
                    out.push_back(r);
                }
            }
        }
        return out;
    }

    // Opcodes of the last list handed over.
    std::vector<u32> last_opcodes() const {
        // The result is empty both when no list was kept yet and when the last one had no
        // commands.
        std::vector<u32> out;
        if (!lists.empty()) {
            for (const recorded &r : lists.back()) {
                out.push_back(r.opcode);
            }
        }
        return out;
    }

    // Commands of one opcode over every list, with their first word.
    std::vector<u64> words_of(u32 opcode) const {
        std::vector<u64> out;
        for (const auto &list : lists) {
            for (const recorded &r : list) {
                if (r.opcode == opcode) {
                    out.push_back(r.word0);
                }
            }
        }
        return out;
    }

    void run() override {}
    void abort() override {}
    void update_bitmap(u64, std::size_t, const vec2 &, const vec2 &, const void *, std::size_t) override {}
    void set_viewport(const rect &) override {}
    void update_surface(void *) override {}
    void update_surface_size(const vec2 &) override {}
    void set_upscale_shader(const std::string &) override {}
    std::string get_active_upscale_shader() const override { return {}; }
    bool support_extension(drivers::graphics_driver_extension) override { return false; }
    bool query_extension_value(drivers::graphics_driver_extension_query query, void *data) override {
        // The caller's buffer must have room for two floats; other queries leave it untouched and
        // return false.
        if (query != drivers::graphics_driver_extension_query::point_size_range) {
            return false;
        }
        std::memcpy(data, point_range, sizeof(point_range));
        return true;
    }
    void bind_swapchain_framebuf() override {}

private:
    // One counter serves all kinds of object, so no two share a handle within a driver. It starts
    // above 0, which is left to mean a refused creation.
    u64 next_handle_ = 0x100;
};

} // namespace tavrin::dispatch::test
