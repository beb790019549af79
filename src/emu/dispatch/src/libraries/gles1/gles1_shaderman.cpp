// The caches of generated OpenGL ES 1 modules and programs. OS thread,
// inside OpenGL ES 1 draws; creation waits for the driver thread.

#include "libraries/gles1/gles1_shaderman.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <drivers/graphics/objects.h>

#include <xxhash.h>

#include <fmt/format.h>

#include <cstring>

namespace tavrin::dispatch {

namespace {

// Builds and caches the shader modules and linked programs that stand in for fixed-function state.
// A request turns its state flags into a vertex key and a fragment key, tries the last request,
// then the two module maps, then the program map, and generates source just for what is missing.
// New entries are charged to the account before the driver makes them, and nothing is evicted
// before the destructor. A new program also gets a table of uniform locations whose slot numbers
// are fixed here and filled according to the same state flags.
constexpr XXH64_hash_t fragment_seed = 0xD00D1E61E51ull;

// The mask holds two bits for each texture unit, and zero means the unit is off. With mask 0x11,
// unit 0 gives 1, unit 1 gives 0 and unit 2 gives 1, so units 0 and 2 are active.
bool unit_active(u32 mask, int u) {
    return ((mask >> (2 * u)) & 3) != 0;
}

// Looks up a uniform only when the state flags call for it. Skipped slots keep the 0 they were
// initialised with, which can also be a real location, so code that reads a slot has to test the
// same flags first.
void fill_locations(gles1_shader_variables_info &info, const drivers::shader_program_metadata &meta, u64 vertex,
                    u64 fragment, u32 mask) {
    auto &loc = info.locations;
    const auto look = [&](std::size_t slot, const std::string &name) { loc[slot] = meta.get_uniform_binding(name.c_str()); };
    if (fragment & gles1_fragment::logic_op) {
        look(0, "uLogicOpDestination");
        look(1, "uLogicOpMask");
    }
    if (!(vertex & gles1_vertex::matrix_palette)) {
        look(2, "uViewModelMat");
    }
    look(3, "uProjMat");
    look(4, "uPositionScale");
    if (!(vertex & gles1_vertex::color_array)) {
        look(5, "uColor");
    }
    if (!(vertex & gles1_vertex::normal_array)) {
        look(6, "uNormal");
    }
    look(7, "uPointSize");
    look(8, "uPointScale");
    look(9, "uPointSizeFactor");
    look(10, "uPointAttenuation");
    look(11, "uPointRange");
    if (vertex & gles1_vertex::matrix_palette) {
        look(12, "uPaletteMat");
        look(13, "uWeightScale");
    }
    for (int u = 0; u < 3; ++u) {
        if (!unit_active(mask, u)) {
            continue;
        }
        // A unit fed by a texture coordinate array takes its coordinates per vertex, so the
        // constant uniform is looked up only without one. Each per-unit uniform has three
        // consecutive slots: unit 2 uses 16, 19, 22 and 25.
        if (!(vertex & (gles1_vertex::texcoord_array0 << u))) {
            look(14 + u, fmt::format("uTexCoord{}", u));
        }
        look(17 + u, fmt::format("uTexture{}", u));
        look(20 + u, fmt::format("uTextureEnvColor{}", u));
        look(23 + u, fmt::format("uTextureMat{}", u));
    }
    for (int i = 0; i < 6; ++i) {
        if (fragment & (gles1_fragment::clip_plane0 << i)) {
            look(26 + i, fmt::format("uClipPlane{}", i));
        }
    }
    look(32, "uMaterialAmbient");
    look(33, "uMaterialDiffuse");
    look(34, "uMaterialSpecular");
    look(35, "uMaterialEmission");
    look(36, "uMaterialShininess");
    look(37, "uGlobalAmbient");
    if (fragment & gles1_fragment::alpha_test) {
        look(38, "uAlphaTestRef");
    }
    if (fragment & gles1_fragment::fog) {
        look(39, "uFogColor");
        // Fog mode 0 works from a start and an end; the other modes take a density instead.
        if (((fragment >> gles1_fragment::fog_mode_shift) & 3) != 0) {
            look(40, "uFogDensity");
        } else {
            look(41, "uFogStart");
            look(42, "uFogEnd");
        }
    }
    if (vertex & gles1_vertex::lighting) {
        constexpr const char *members[] = {"mDirOrPosition", "mAmbient",     "mDiffuse",      "mSpecular",
                                           "mSpotDir",       "mSpotCutoff",  "mSpotExponent", "mAttenuation"};
        for (int i = 0; i < 8; ++i) {
            if (!(vertex & (gles1_vertex::light0 << i))) {
                continue;
            }
            for (int m = 0; m < 8; ++m) {
                // Slots are grouped by member, then by light. The diffuse colour of light 2 has m
                // = 2 and i = 2, so it lands in 43 + 16 + 2 = 61. The last one, m = 7 and i = 7,
                // is 106, the end of the 107-slot table.
                look(43 + 8 * m + i, fmt::format("uLight{}.{}", i, members[m]));
            }
        }
    }
}

} // namespace

std::size_t gles1_shaderman::key_hash::operator()(const gles1_fragment_key &key) const {
    return static_cast<std::size_t>(owner->hasher_override_ ? owner->hasher_override_(key) : owner->digest(key));
}

// The map's hasher keeps a pointer to this object, which holds because the class cannot be copied.
// The hasher reads the override at each call, so replacing it while the map has entries would make
// those entries unreachable.
gles1_shaderman::gles1_shaderman(drivers::graphics_driver *driver)
    : driver_(driver)
    , fragment_modules_(16, key_hash{this}) {}

gles1_shaderman::~gles1_shaderman() {
    // With no driver or with empty caches there is nothing to submit. Otherwise all handles go out
    // in one command list.
    if (driver_ && (!vertex_modules_.empty() || !fragment_modules_.empty() || !programs_.empty())) {
        drivers::graphics_command_builder builder;
        for (const auto &[key, module] : vertex_modules_) {
            builder.destroy(module);
        }
        for (const auto &[key, module] : fragment_modules_) {
            builder.destroy(module);
        }
        for (const auto &[vertex, by_fragment] : programs_) {
            for (const auto &[fragment, entry] : by_fragment) {
                builder.destroy(entry.program);
            }
        }
        drivers::command_list list = builder.take_command_list();
        driver_->submit_command_list(list);
    }
}

// Needs env_count to be at most 3, which fills the buffer exactly: 12 + 3 * 8 = 36 bytes. With one
// active unit 20 bytes are hashed. The count is not hashed itself but shows in the length, and key
// equality settles collisions.
u64 gles1_shaderman::digest(const gles1_fragment_key &key) {
    // The word, the mask and the active units' words, one after another:
    // one pass over them gives the digest a streaming state would.
    u8 bytes[36];
    std::memcpy(bytes, &key.word, 8);
    std::memcpy(bytes + 8, &key.mask, 4);
    std::memcpy(bytes + 12, key.env, key.env_count * sizeof(u64));
    return XXH64(bytes, 12 + key.env_count * sizeof(u64), fragment_seed);
}

// The charge is appended last, so a caller whose creation then fails can give it back with
// pop_back.
bool gles1_shaderman::charge_entry(const std::shared_ptr<common::host_memory_account> &account) {
    common::host_memory_charge charge;
    if (!charge.hold(account, entry_host_bytes)) {
        refused_by_budget_ = true;
        return false;
    }
    charges_.push_back(std::move(charge));
    return true;
}

u64 gles1_shaderman::retrieve_program(u64 vertex_state_flags, u64 fragment_state_flags, u32 mask,
                                      const gles_texture_env_info *env, gles1_shader_variables_info *&variables,
                                      const std::shared_ptr<common::host_memory_account> &account) {
    refused_by_budget_ = false;
    const u64 masked = gles1_masked_fragment_word(fragment_state_flags);
    const u64 vertex_key = gles1_vertex_shader_key(vertex_state_flags, mask);
    const gles1_fragment_key fragment_key = gles1_make_fragment_key(masked, mask, env);
    // The cached pointer stays good because program entries are not removed while the cache lives.
    if (last_.valid && last_.vertex_key == vertex_key && last_.fragment_key == fragment_key) {
        variables = last_.variables;
        return last_.program;
    }
    // Asked just before a module is generated, so modules already cached are found without
    // consulting the driver.
    const auto refuse = [this] {
        if (!driver_ || driver_->get_current_api() != drivers::graphic_api::opengl) {
            LOG_ERROR(hle_dispatcher, "Current backend does not support GLES1 shadergen yet!");
            return true;
        }
        return false;
    };
    u64 vertex_module = 0;
    if (const auto it = vertex_modules_.find(vertex_key); it != vertex_modules_.end()) {
        vertex_module = it->second;
    } else {
        // The backend is tested before the charge, so an unsupported one costs the account
        // nothing.
        if (refuse() || !charge_entry(account)) {
            return 0;
        }
        const std::string text = generate_gl_vertex_shader(vertex_state_flags, mask, driver_->is_stricted());
        vertex_module = drivers::create_shader_module(driver_, text.data(), text.size(), drivers::shader_module_type::vertex);
        if (vertex_module == 0) {
            LOG_ERROR(hle_dispatcher, "Fail to create GLES1 vertex shader module!");
            // Drops the charge just taken. The failure is not remembered, so the next request with
            // this state tries again.
            charges_.pop_back();
            return 0;
        }
        vertex_modules_.emplace(vertex_key, vertex_module);
    }
    u64 fragment_module = 0;
    if (const auto it = fragment_modules_.find(fragment_key); it != fragment_modules_.end()) {
        fragment_module = it->second;
    } else {
        if (refuse() || !charge_entry(account)) {
            return 0;
        }
        const std::string text = generate_gl_fragment_shader(masked, mask, env, driver_->is_stricted());
        fragment_module =
            drivers::create_shader_module(driver_, text.data(), text.size(), drivers::shader_module_type::fragment);
        if (fragment_module == 0) {
            LOG_ERROR(hle_dispatcher, "Fail to create GLES1 fragment shader module!");
            charges_.pop_back();
            return 0;
        }
        fragment_modules_.emplace(fragment_key, fragment_module);
    }
    // Programs are keyed by module handles, vertex first, so a module shared by several states is
    // linked once per partner.
    auto &by_fragment = programs_[vertex_module];
    if (const auto it = by_fragment.find(fragment_module); it != by_fragment.end()) {
        variables = it->second.variables.get();
        last_ = {true, vertex_key, fragment_key, it->second.program, variables};
        return it->second.program;
    }
    if (!charge_entry(account)) {
        return 0;
    }
    drivers::shader_program_metadata metadata;
    const u64 program = drivers::create_shader_program(driver_, vertex_module, fragment_module, &metadata);
    if (program == 0) {
        LOG_ERROR(hle_dispatcher, "Fail to create GLES1 shader program!");
        charges_.pop_back();
        return 0;
    }
    program_entry entry;
    entry.program = program;
    // Without metadata the entry keeps a null table, and the program still counts as found.
    if (metadata.data()) {
        entry.variables = std::make_unique<gles1_shader_variables_info>();
        fill_locations(*entry.variables, metadata, vertex_state_flags, masked, mask);
    }
    // Taken before the entry is moved into the map. Moving a unique_ptr leaves the table at the
    // same address, so the pointer stays valid.
    variables = entry.variables.get();
    by_fragment.emplace(fragment_module, std::move(entry));
    last_ = {true, vertex_key, fragment_key, program, variables};
    return program;
}

} // namespace tavrin::dispatch
