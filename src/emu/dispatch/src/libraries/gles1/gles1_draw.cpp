// Turns the OpenGL ES 1 state into driver commands before each draw: the
// vertex input layout with its buffers, the bound textures, the generated
// program and every uniform. Guest OS thread, inside dispatch calls; the
// layout object and the shaders are made synchronously.

#include "libraries/egl/egl_controller.h"
#include "libraries/gles1/gles1_context.h"
#include "libraries/gles1/gles1_shaderman.h"
#include "libraries/gles_shared/gles_conversions.h"

#include <common/log.h>
#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>

#include <glm/gtc/type_ptr.hpp>

#include <cstring>
#include <vector>

namespace tavrin::dispatch {

namespace {

using drivers::shader_var_type;

// Packs an attribute's layout into one word: component count in the low 4 bits, data format from
// bit 4, normalised flag 0x1000. With fixed_as_int, GL_FIXED data (0x140C) goes in as plain signed
// integers, so upload_uniforms must supply the matching 1/65536 scale; a raw 98304 then becomes
// 1.5 in the shader. Passing true for an attribute that has no scale uniform would leave its
// values 65536 times too large.
u32 format_word(const gles_vertex_attrib &a, bool normalised, bool fixed_as_int) {
    drivers::data_format format = drivers::data_format::sfloat;
    gl_enum_to_drivers_data_format(a.data_type, format);
    if (fixed_as_int && a.data_type == 0x140C) {
        format = drivers::data_format::sint;
    }
    return (static_cast<u32>(a.size) & 0xF) | (static_cast<u32>(format) << 4) | (normalised ? 0x1000u : 0u);
}

// Lights are compared whole, byte for byte: no padding may take part.
static_assert(sizeof(gles1_light_info) == 31 * sizeof(float));

// The mask holds two bits per unit, 0 meaning no texture. With mask 13 (binary 001101), unit 0 has
// kind 1, unit 1 has kind 3 and unit 2 is inactive.
bool unit_active(u32 mask, int u) {
    return ((mask >> (2 * u)) & 3) != 0;
}

// Turns the scales 1, 2 and 4 into 0, 1 and 2, so that each fits a two-bit field of the
// environment word. Any other value falls back to 0, the code of scale 1.
u32 scale_code(u8 scale) {
    return scale == 4 ? 2 : scale == 2 ? 1 : 0;
}

} // namespace

// Runs the steps of a draw in order: point flag, vertex layout, state flush, texture binds, then
// program and uniforms. False means the draw must not be issued. A vertex failure always reports
// an error, GL_INVALID_OPERATION when none was recorded, while a program failure reports one only
// if draw_error_ was set.
bool egl_context_es1::prepare_for_draw(drivers::graphics_driver *driver, egl_controller &controller,
                                       kernel::process *process, s32 first, s32 count,
                                       drivers::graphics_primitive_mode mode) {
    draw_error_ = 0;
    const bool points = mode == drivers::graphics_primitive_mode::points;
    // The points bit decides whether the point size array joins the layout and which uniforms are
    // sent, so a switch between points and other primitives forces a layout rebuild. The XOR is
    // right because this branch runs only when the bit differs.
    if (points != ((vertex_state_flags & gles1_vertex::points) != 0)) {
        vertex_state_flags ^= gles1_vertex::points;
        attrib_changed = true;
    }
    u32 textured = 0;
    gles_driver_texture *textures[texture_unit_count] = {};
    for (u32 u = 0; u < texture_unit_count; ++u) {
        const gles1_texture_unit &unit = texture_units[u];
        if (unit.texturing && unit.binded_texture_name != 0) {
            textures[u] = object_namespace->texture(unit.binded_texture_name);
            // A unit counts as textured only when its name resolves to an object. An enabled unit
            // whose name has no object is drawn as if texturing were off, and its texture
            // coordinates stay out of the layout.
            textured |= textures[u] ? 1u << u : 0u;
        }
    }
    // The layout comes first because it can fail the draw: on failure the state flush, the texture
    // binds and the program lookup are all skipped.
    if (!prepare_vertex_buffer_and_descriptors(driver, process, first, count, textured)) {
        controller.push_error(this, draw_error_ ? draw_error_ : gl_error::invalid_operation);
        return false;
    }
    flush_state_changes();
    u32 mask = 0;
    for (u32 u = 0; u < texture_unit_count; ++u) {
        if (!(textured & (1u << u))) {
            continue;
        }
        gles_driver_texture *texture = textures[u];
        bind_unit_texture(texture->driver_handle(), static_cast<int>(u));
        // The kind tells the shader generator which channels the texture carries: 2 for alpha
        // only, 3 for colour without alpha, 1 for everything else. A format missing from the list
        // is therefore treated as having both colour and alpha.
        u32 kind = 1;
        switch (texture->internal_format) {
        case 0x1906:
            kind = 2;
            break;
        case 0x1907:
        case 0x1909:
        case 0x8B90:
        case 0x8B92:
        case 0x8B95:
        case 0x8B97:
        case 0x8C00:
        case 0x8C01:
        case 0x8D64:
            kind = 3;
            break;
        default:
            break;
        }
        // Two bits per unit: kind 1 on unit 0 and kind 3 on unit 1 give 1 | (3 << 2) = 13.
        // unit_active reads the same packing.
        mask |= kind << (2 * u);
    }
    if (!prepare_shader_program_for_draw(driver, controller, mask)) {
        if (draw_error_) {
            controller.push_error(this, draw_error_);
        }
        return false;
    }
    return true;
}

// Makes sure the bound input layout matches this draw, building a new one only when attributes,
// vertex range or client bytes have changed. On false, draw_error_ holds the GL error if there is
// one, and the caller must drop the draw.
bool egl_context_es1::prepare_vertex_buffer_and_descriptors(drivers::graphics_driver *driver,
                                                             kernel::process *process, s32 first, s32 count,
                                                             u32 textured) {
    // A layout checked for 100 vertices from vertex 0 also serves a draw of 60 from vertex 0. A
    // draw of 120, or one starting elsewhere, goes through the build again.
    const bool same_range = first == input_descs_first && count <= input_descs_vertex_count;
    if (!attrib_changed && same_range && layout_kept_for_arrays_ &&
        (vertex_state_flags != kept_vertex_flags_ || textured != kept_textured_ || !kept_arrays_unchanged(process))) {
        attrib_changed = true;
    }
    if (attrib_changed || !same_range) {
        // Until this build succeeds the layout is one to build again, as a
        // layout on client arrays always was.
        if (layout_kept_for_arrays_) {
            // The build below overwrites kept_arrays_, so the old record stops being valid here.
            // When only the range changed, attrib_changed is still clear; setting it keeps a
            // failed build from letting a later draw of the old range reuse the old layout.
            layout_kept_for_arrays_ = false;
            attrib_changed = true;
        }
        // Taken before any array is pushed and compared again after the build. If the pusher moved
        // to another epoch in between, the recorded slots and offsets cannot all be relied on, and
        // the layout is not kept.
        const u64 epoch = vertex_buffer_pusher.epoch();
        std::vector<drivers::input_descriptor> &descs = layout_descs_;
        std::vector<u64> &buffers = layout_buffers_;
        descs.clear();
        buffers.clear();
        bool pushed = false;
        // Client arrays of a guessed vertex count are read as far as mapped:
        // such a layout is not kept.
        bool keepable = first >= 0 && count > 0;
        kept_array_count_ = 0;
        // Resolves one attribute to a buffer slot and offset and appends its descriptor. An
        // optional attribute without a usable buffer is simply left out and the build goes on; a
        // required one, or any read error, returns false and fails the draw.
        const auto add = [&](s32 location, const gles_vertex_attrib &a, u32 format, bool required) {
            u32 slot = 0;
            s32 offset = 0;
            u32 error = 0;
            if (!retrieve_vertex_buffer_slot(buffers, driver, process, a, first, count, slot, offset, pushed, error)) {
                // A client array that cannot be read fails the draw whatever
                // it is: nothing is recorded.
                if (error) {
                    draw_error_ = error;
                    return false;
                }
                return !required;
            }
            // With no buffer object, a.offset is the guest address of the array. For offset
            // 0x1000, stride 12, first 10 and count 4, the record covers 48 bytes from 0x1078, the
            // range compared at the next draw.
            if (a.buffer_obj == 0 && keepable) {
                const u64 stride = get_gl_attrib_stride(a);
                const u64 size = stride * static_cast<u64>(count);
                // The nine entries match the most this build can add: position, colour, normal,
                // three texture coordinates, matrix index, weight and point size. A new attribute
                // needs a larger kept_arrays_, or layouts using all of them are never kept.
                if (size == 0 || kept_array_count_ == kept_arrays_.size()) {
                    keepable = false;
                } else {
                    kept_arrays_[kept_array_count_++] = {static_cast<u32>(a.offset + stride * static_cast<u64>(first)),
                                                         size, static_cast<u64>(offset), last_push_slot_};
                }
            }
            descs.push_back({location, offset, format, a.stride, static_cast<s32>(slot)});
            return true;
        };
        const u64 v = vertex_state_flags;
        // Positions are the only attribute needed for every primitive type. GL_FIXED positions
        // stay integers here and are scaled by uniform slot 4.
        if (!add(0, vertex_attrib, format_word(vertex_attrib, false, true), true)) {
            if (!draw_error_) {
                LOG_WARN(hle_dispatcher, "Vertex attribute not bound to a valid buffer, draw call skipping!");
            }
            return false;
        }
        if ((v & gles1_vertex::color_array) && !add(1, color_attrib, format_word(color_attrib, true, false), false)) {
            return false;
        }
        if ((v & gles1_vertex::normal_array) && !add(2, normal_attrib, format_word(normal_attrib, true, false), false)) {
            return false;
        }
        for (int u = 0; u < 3; ++u) {
            const gles_vertex_attrib &a = texture_units[u].texcoord_attrib;
            // Texture coordinates are read only for units that really have a texture, which is why
            // the textured mask is part of what a kept layout is checked against.
            if ((textured & (1u << u)) && (v & (gles1_vertex::texcoord_array0 << u)) &&
                !add(3 + u, a, format_word(a, false, false), false)) {
                return false;
            }
        }
        // Matrix indices and weights matter only while the matrix palette is on; otherwise their
        // arrays are not read, even if enabled.
        if ((v & gles1_vertex::matrix_palette) && (v & gles1_vertex::matrix_index_array)) {
            gles_vertex_attrib a = matrix_index_attrib;
            if (!add(6, a, format_word(a, false, false), false)) {
                return false;
            }
        }
        if ((v & gles1_vertex::matrix_palette) && (v & gles1_vertex::weight_array) &&
            !add(7, weight_attrib, format_word(weight_attrib, false, true), false)) {
            return false;
        }
        if ((v & gles1_vertex::points) && (v & gles1_vertex::point_size_array)) {
            gles_vertex_attrib a = point_size_attrib;
            // A point size is one component whatever the attribute says. Types other than GL_FIXED
            // are read as a single float, and GL_FIXED stays an integer that uniform slot 9
            // scales. Once enabled the array is required, so a missing buffer drops the draw.
            a.size = 1;
            u32 format = format_word(a, false, true);
            if (a.data_type != 0x140C) {
                format = 1 | (static_cast<u32>(drivers::data_format::sfloat) << 4);
            }
            if (!add(11, a, format, true)) {
                return false;
            }
        }
        // A layout the driver could not make fails the draw and is asked
        // for again at the next one.
        if (!send_input_layout(driver, input_descs, descs, buffers)) {
            return false;
        }
        // Client memory may change between draws: a layout on client arrays
        // is kept only while their bytes are seen unchanged.
        layout_kept_for_arrays_ = pushed && keepable && epoch == vertex_buffer_pusher.epoch();
        // The flag is not cleared for client arrays that cannot be compared later, so the next
        // draw stages them afresh.
        if (!pushed || layout_kept_for_arrays_) {
            attrib_changed = false;
        }
        // These values describe the layout just built; the test at the top of this method compares
        // the next draw with them. They are written only after success, so a failed build never
        // passes for a match.
        kept_epoch_ = epoch;
        kept_vertex_flags_ = vertex_state_flags;
        kept_textured_ = textured;
        input_descs_first = first;
        input_descs_vertex_count = count;
    }
    // The bind is recorded once per list for the same layout. forget_sent_state sets bound_layout_
    // to 0, which makes the next draw bind again.
    if (bound_layout_ != input_descs) {
        cmd_builder.bind_input_descriptors(input_descs);
        bound_layout_ = input_descs;
    }
    return true;
}

// Compares each recorded client array with its staged copy, which costs a read and a compare
// instead of a new upload and layout. The epoch is tested first, since slot and offset only have
// meaning within it. If either side cannot be obtained the answer is false, and the rebuild deals
// with the failure.
bool egl_context_es1::kept_arrays_unchanged(kernel::process *process) {
    if (kept_epoch_ != vertex_buffer_pusher.epoch()) {
        return false;
    }
    for (u32 i = 0; i < kept_array_count_; ++i) {
        const kept_client_array &k = kept_arrays_[i];
        const u8 *staged = vertex_buffer_pusher.staged(k.slot, k.offset, k.size);
        const u8 *bytes = staged ? read_client_bytes(process, k.address, k.size) : nullptr;
        if (!bytes || std::memcmp(staged, bytes, k.size) != 0) {
            return false;
        }
    }
    return true;
}

// Derives the shader key from the GL state plus this draw's own bits, selects the program and
// sends its uniforms. The extra bits go into local copies: vertex_state_flags is compared for kept
// layouts, so storing light forms there would rebuild a layout whenever a light changed form.
bool egl_context_es1::prepare_shader_program_for_draw(drivers::graphics_driver *driver, egl_controller &controller,
                                                      u32 mask) {
    u64 fragment = fragment_state_flags;
    if (needs_logic_op_emulation()) {
        // GL numbers the logic operations from 0x1500, so the subtraction leaves a small code:
        // GL_COPY, 0x1503, becomes 3 and is placed from bit 19.
        fragment |= gles1_fragment::logic_op | (u64{logic_op - 0x1500} << gles1_fragment::logic_op_shift);
    }
    // Coordinate replacement has an effect only for points with point sprites on. Leaving the bits
    // out otherwise keeps the unit's setting from changing the key of ordinary draws. Unit 1 sets
    // bit 15.
    if ((vertex_state_flags & gles1_vertex::points) && point_sprite_enabled) {
        for (int u = 0; u < 3; ++u) {
            if (texture_units[u].point_coord_replace) {
                fragment |= gles1_fragment::coord_replace0 << u;
            }
        }
        fragment |= gles1_fragment::point_sprite;
    }
    // The scales reach the combiner through the words' unused high bits.
    gles_texture_env_info env[3];
    for (int u = 0; u < 3; ++u) {
        env[u] = texture_units[u].env_info;
        // The named fields of the word end at bit 38, so the RGB scale takes bits 39 and 40 and
        // the alpha scale bits 41 and 42. RGB scale 4 with alpha scale 2 adds (2 << 39) | (1 <<
        // 41). In other modes the scales stay out, and changing them does not alter the word.
        if (env[u].env_mode() == 5) {
            env[u].word |= (u64{scale_code(texture_units[u].rgb_scale)} << 39) |
                           (u64{scale_code(texture_units[u].alpha_scale)} << 41);
        }
    }
    // The lights' forms pick the shader's light code, so that no vertex
    // runs the branches of a form its light does not have.
    u64 vertex = vertex_state_flags;
    if (vertex & gles1_vertex::lighting) {
        for (u32 i = 0; i < 8; ++i) {
            if (!(vertex & (gles1_vertex::light0 << i))) {
                continue;
            }
            // The directional test comes first, so a light with w 0 never gets the spot bit,
            // whatever its cutoff. A positional light with cutoff exactly 180 gets neither bit.
            // Light 2 uses bit 34 or bit 42.
            if (lights[i].eye_position[3] == 0.0f) {
                vertex |= u64{1} << (gles1_vertex::light_directional_shift + i);
            } else if (lights[i].spot_cutoff != 180.0f) {
                vertex |= u64{1} << (gles1_vertex::light_spot_shift + i);
            }
        }
    }
    gles1_shader_variables_info *vars = nullptr;
    gles1_shaderman &shaders = controller.es1_shaderman();
    const u64 program = shaders.retrieve_program(vertex, fragment, mask, env, vars, memory_account);
    // A refusal by the memory budget becomes GL_OUT_OF_MEMORY, which the caller pushes. Any other
    // failure is only logged, and the draw is dropped without a GL error.
    if (program == 0 && shaders.refused_by_budget()) {
        draw_error_ = gl_error::out_of_memory;
        return false;
    }
    if (program == 0) {
        LOG_ERROR(hle_dispatcher, "Problem while retrieveing GLES1 shader program!");
        return false;
    }
    // The program must be in use before its uniforms are recorded, as the uniform commands name
    // only a location. The shadow belongs to one program, so it is dropped here and looked up
    // again in upload_uniforms.
    if (program != current_program_) {
        cmd_builder.use_program(program);
        current_program_ = program;
        current_shadow_ = nullptr;
    }
    if (!vars) {
        LOG_WARN(hle_dispatcher, "Shader variables in buffer not yet supported!");
        return true;
    }
    upload_uniforms(driver, *vars, gles1_masked_fragment_word(fragment), mask);
    return true;
}

// Sends the uniforms the current state calls for, skipping values this list has already given the
// program. Slots index vars.locations and the shadow alike; the last light group starts at 99 and
// ends at 106, hence the 107 entries. current_program_ must already be set, because it selects the
// shadow.
void egl_context_es1::upload_uniforms(drivers::graphics_driver *driver, const gles1_shader_variables_info &vars,
                                      u64 fragment, u32 mask) {
    drivers::graphics_command_builder &b = cmd_builder;
    const auto &loc = vars.locations;
    const u64 v = vertex_state_flags;
    if (!current_shadow_) {
        std::unique_ptr<uniform_shadow> &held = uniform_shadows_[current_program_];
        if (!held) {
            held = std::make_unique<uniform_shadow>();
        }
        // The map owns the shadow and this pointer only borrows it, so clearing uniform_shadows_
        // must also reset the pointer, as on_list_restarted does.
        current_shadow_ = held.get();
    }
    uniform_shadow &shadow = *current_shadow_;
    // A uniform the program does not use (the compiler dropped it) is not
    // sent: GL ignores location -1 anyway.
    const auto put = [&](std::size_t slot, shader_var_type type, const void *data, std::size_t size) {
        if (loc[slot] == -1) {
            return;
        }
        // Slot 12 carries 16 matrices, 1024 bytes, far more than the 64 a normal slot holds, so it
        // is compared against the separate palette storage.
        u8 *given = slot == 12 ? reinterpret_cast<u8 *>(shadow.palette.data()) : shadow.values[slot].data();
        if (shadow.given[slot] && std::memcmp(given, data, size) == 0) {
            return;
        }
        std::memcpy(given, data, size);
        shadow.given[slot] = true;
        b.set_dynamic_uniform(loc[slot], type, data, size);
    };
    // The common sizes are known here, so their compare and copy are inlined.
    const auto put_sized = [&]<std::size_t size>(std::size_t slot, shader_var_type type, const void *data) {
        if (loc[slot] == -1) {
            return;
        }
        u8 *given = shadow.values[slot].data();
        // The compare is on bytes, not on float values: 0.0 and -0.0 count as different and are
        // sent again, while a NaN with the same bits is not.
        if (shadow.given[slot] && std::memcmp(given, data, size) == 0) {
            return;
        }
        std::memcpy(given, data, size);
        shadow.given[slot] = true;
        b.set_dynamic_uniform(loc[slot], type, data, size);
    };
    const auto put_float = [&](std::size_t slot, float value) {
        put_sized.template operator()<4>(slot, shader_var_type::real, &value);
    };
    const auto put_vec4 = [&](std::size_t slot, const float *value) {
        put_sized.template operator()<16>(slot, shader_var_type::real_vec4, value);
    };
    const auto put_vec3 = [&](std::size_t slot, const float *value) {
        put_sized.template operator()<12>(slot, shader_var_type::real_vec3, value);
    };
    const auto put_mat = [&](std::size_t slot, const glm::mat4 &m) {
        put_sized.template operator()<sizeof(glm::mat4)>(slot, shader_var_type::mat4, glm::value_ptr(m));
    };
    if (fragment & gles1_fragment::logic_op) {
        // Units 0 to 2 belong to the fixed-function textures, so the copy of the draw surface is
        // sampled from unit 3.
        const s32 unit = 3;
        put(0, shader_var_type::integer, &unit, 4);
        const egl_config config = draw_surface ? draw_surface->config : egl_config{};
        // Gives the largest integer an n-bit channel can hold: 5 bits give 31, 8 bits give 255,
        // and an absent channel gives 0.
        const auto bits = [](u32 n) { return n ? static_cast<float>((1u << n) - 1) : 0.0f; };
        const float logic_mask[4] = {bits(config.red_bits()), bits(config.green_bits()), bits(config.blue_bits()),
                                     bits(config.alpha_bits())};
        put_vec4(1, logic_mask);
    }
    // With the palette on, its matrices take the place of the model-view matrix, so only one of
    // the two is sent. Fixed-point weights get their 1/65536 scale here.
    if (v & gles1_vertex::matrix_palette) {
        put(12, shader_var_type::mat4, palette_mats.data(), sizeof(glm::mat4) * palette_mats.size());
        put_float(13, weight_attrib.data_type == 0x140C ? 1.0f / 65536.0f : 1.0f);
    } else {
        put_mat(2, model_view_mat_stack.top());
    }
    put_mat(3, projection_mat_stack.top());
    const float s = vertex_attrib.data_type == 0x140C ? 1.0f / 65536.0f : 1.0f;
    // An attribute with fewer than four components has its w filled in as 1 by the vertex fetch.
    // Scaling that by 1/65536 would ruin the position, so w is scaled only when the array supplies
    // it.
    const float position_scale[4] = {s, s, s, vertex_attrib.size == 4 ? s : 1.0f};
    put_vec4(4, position_scale);
    if (v & gles1_vertex::points) {
        put_float(7, point_size);
        put_float(8, draw_surface ? draw_surface->current_scale : 1.0f);
        put_float(9, ((v & gles1_vertex::point_size_array) && point_size_attrib.data_type == 0x140C) ? 1.0f / 65536.0f
                                                                                                     : 1.0f);
        put_vec3(10, point_dist_attenuation);
        const float range[2] = {point_min_size, point_size_max(driver)};
        put(11, shader_var_type::real_vec2, range, 8);
    }
    // The current colour, like the current normal below, stands in for a disabled array and is
    // sent only then.
    if (!(v & gles1_vertex::color_array)) {
        put_vec4(5, current_color);
    }
    if (!(v & gles1_vertex::normal_array)) {
        put_vec3(6, current_normal);
    }
    for (int u = 0; u < 3; ++u) {
        if (!unit_active(mask, u)) {
            continue;
        }
        const gles1_texture_unit &unit = texture_units[u];
        if (!(v & (gles1_vertex::texcoord_array0 << u))) {
            put_vec4(14 + u, unit.current_texcoord);
        }
        put_mat(23 + u, unit.texture_mat_stack.top());
        // A sampler's unit is a uniform too: given once per list.
        if (!(shadow.samplers_given & (1u << u))) {
            shadow.samplers_given |= 1u << u;
            b.set_texture_for_shader(u, loc[17 + u], drivers::shader_module_type::fragment);
        }
        put_vec4(20 + u, unit.env_color);
    }
    for (int i = 0; i < 6; ++i) {
        if (fragment & (gles1_fragment::clip_plane0 << i)) {
            put_vec4(26 + i, eye_clip_planes[i]);
        }
    }
    // Material values are offered at every draw, lit or not; the put helpers drop those the
    // program does not use or already has.
    put_vec4(32, material_ambient);
    put_vec4(33, material_diffuse);
    put_vec4(34, material_specular);
    put_vec4(35, material_emission);
    put_float(36, material_shininess);
    put_vec4(37, light_model_ambient);
    if (fragment & gles1_fragment::alpha_test) {
        put_float(38, alpha_test_ref);
    }
    if (fragment & gles1_fragment::fog) {
        put_vec4(39, fog_color);
        // Mode 0 is the linear form and needs start and end; the other modes need only the
        // density. The initial fragment word 0x4E gives (0x4E >> 6) & 3 = 1, so fog enabled
        // without choosing a mode uses the density.
        if (((fragment >> gles1_fragment::fog_mode_shift) & 3) != 0) {
            put_float(40, fog_density);
        } else {
            put_float(41, fog_start);
            put_float(42, fog_end);
        }
    }
    if (v & gles1_vertex::lighting) {
        for (int i = 0; i < 8; ++i) {
            if (!(v & (gles1_vertex::light0 << i))) {
                continue;
            }
            const gles1_light_info &light = lights[i];
            // The shadow is per program, so a light unchanged since another program's draw is
            // still sent to this one. A difference anywhere in the struct leads to all eight puts,
            // and each of them still skips a value that stayed the same.
            if ((shadow.lights_given & (1u << i)) &&
                std::memcmp(&shadow.lights[i], &light, sizeof(gles1_light_info)) == 0) {
                continue;
            }
            shadow.lights[i] = light;
            shadow.lights_given |= 1u << i;
            // Each property has eight consecutive slots, one per light: light 3 has its eye
            // position in slot 46 and its ambient colour in slot 54.
            put_vec4(43 + i, light.eye_position);
            put_vec4(51 + i, light.ambient);
            put_vec4(59 + i, light.diffuse);
            put_vec4(67 + i, light.specular);
            put_vec3(75 + i, light.eye_spot_direction);
            put_float(83 + i, light.spot_cutoff);
            put_float(91 + i, light.spot_exponent);
            put_vec3(99 + i, light.attenuation);
        }
    }
}

} // namespace tavrin::dispatch
