#pragma once

// Generated GLSL for the OpenGL ES 1 fixed-function states, with caches of
// the compiled modules and linked programs. One per EGL controller, used
// by OpenGL ES 1 draws on the guest OS thread; no lock. Module and program
// creation wait for the driver thread.

#include "libraries/gles1/gles1_context.h"

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrin::drivers {
class graphics_driver;
}

namespace tavrin::dispatch {

struct gles1_shader_variables_info {
    static constexpr std::size_t slot_count = 107;
    std::array<s32, slot_count> locations{};
};

// The whole masked fragment state: the word, the mask and the environment
// words of the active units, 12 to 36 bytes used.
struct gles1_fragment_key {
    u64 word = 0;
    u32 mask = 0;
    u32 env_count = 0;
    u64 env[3] = {};

    bool operator==(const gles1_fragment_key &o) const {
        return word == o.word && mask == o.mask && env_count == o.env_count && env[0] == o.env[0] &&
               env[1] == o.env[1] && env[2] == o.env[2];
    }
};

u64 gles1_vertex_shader_key(u64 vertex_state_flags, u32 active_texture_mask);
// Bits 1-3 cleared without the alpha test, 6-7 without fog.
u64 gles1_masked_fragment_word(u64 fragment_state_flags);
gles1_fragment_key gles1_make_fragment_key(u64 fragment_state_flags, u32 active_texture_mask,
                                           const gles_texture_env_info *env);

std::string generate_gl_vertex_shader(u64 vertex_state_flags, u32 active_texture_mask, bool is_es);
std::string generate_gl_fragment_shader(u64 fragment_state_flags, u32 active_texture_mask,
                                        const gles_texture_env_info *env, bool is_es);
std::string generate_tex_env_source(int unit, u32 source, u32 operand, bool is_rgb);
std::string generate_tex_env_combine_statement(const std::string &a0, const std::string &a1, const std::string &a2,
                                               bool is_rgb, u32 function);

class gles1_shaderman {
public:
    // The fragment cache's hash of a key; tests replace it to force
    // collisions.
    using fragment_hasher = std::function<u64(const gles1_fragment_key &)>;

    explicit gles1_shaderman(drivers::graphics_driver *driver);
    ~gles1_shaderman();
    gles1_shaderman(const gles1_shaderman &) = delete;
    gles1_shaderman &operator=(const gles1_shaderman &) = delete;

    void set_graphics_driver(drivers::graphics_driver *driver) { driver_ = driver; }

    // What the host driver keeps for one compiled module or linked program,
    // about: each one the cache makes is charged that to the account.
    static constexpr u64 entry_host_bytes = 128 * 1024;

    // The program of the state, or 0; `variables` is set on success (null
    // when the driver gave no metadata). A module or program the cache has
    // not made yet is charged to the account first.
    u64 retrieve_program(u64 vertex_state_flags, u64 fragment_state_flags, u32 active_texture_mask,
                         const gles_texture_env_info *env_of_three_units, gles1_shader_variables_info *&variables,
                         const std::shared_ptr<common::host_memory_account> &account = nullptr);
    // True when the last request that found no program was refused by the
    // account's budget.
    bool refused_by_budget() const { return refused_by_budget_; }

    // The XXH64 digest of a key, seeded as the cache wants.
    u64 digest(const gles1_fragment_key &key);
    void set_fragment_hasher_for_tests(fragment_hasher hasher) { hasher_override_ = std::move(hasher); }

    std::size_t vertex_module_count() const { return vertex_modules_.size(); }
    std::size_t fragment_module_count() const { return fragment_modules_.size(); }

private:
    struct key_hash {
        gles1_shaderman *owner;
        std::size_t operator()(const gles1_fragment_key &key) const;
    };
    struct program_entry {
        u64 program = 0;
        std::unique_ptr<gles1_shader_variables_info> variables;
    };

    // The last request that found its program: consecutive draws of one
    // state skip the maps.
    struct last_request {
        bool valid = false;
        u64 vertex_key = 0;
        gles1_fragment_key fragment_key;
        u64 program = 0;
        gles1_shader_variables_info *variables = nullptr;
    };

    drivers::graphics_driver *driver_;
    last_request last_;
    std::unordered_map<u64, u64> vertex_modules_;
    std::unordered_map<gles1_fragment_key, u64, key_hash> fragment_modules_;
    std::unordered_map<u64, std::unordered_map<u64, program_entry>> programs_;
    fragment_hasher hasher_override_;
    // One charge for each module and program made: the cache keeps them all.
    std::vector<common::host_memory_charge> charges_;
    bool refused_by_budget_ = false;
    // Holds an entry's charge on the account; false past its budget.
    bool charge_entry(const std::shared_ptr<common::host_memory_account> &account);
};

} // namespace tavrin::dispatch
