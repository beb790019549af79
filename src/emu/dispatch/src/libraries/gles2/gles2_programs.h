#pragma once

// OpenGL ES 2 shaders and programs of a share group: the guest's GLSL ES
// source rewritten for the host's compiler, the driver modules and programs
// made from it, attribute routes and uniform values sent when changed.
// Guest OS thread, inside dispatch calls under the kernel lock.

#include "libraries/gles_shared/gles_objects.h"

#include <drivers/graphics/common.h>
#include <drivers/graphics/objects.h>

#include <common/host_memory_ledger.h>
#include <common/types.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::dispatch {

class egl_context_es2;
class gles_program_object;

// The source as the host compiles it; empty when a version line has no end
// (nothing is left to compile). es_dialect: the host takes "#version 100".
std::optional<std::string> rewrite_guest_shader_source(const std::string &source, drivers::shader_module_type type,
                                                       bool es_dialect, bool es31_compatible);

// A driver module from the rewritten guest source, or 0.
u64 create_shader_module_from_guest_source(drivers::graphics_driver *driver, const std::string &source,
                                           drivers::shader_module_type type, std::string *info_log);

// The ES 2 context whose lists take an object's leftover driver handles;
// null when the share group has none active.
egl_context_es2 *es2_context_of(const gles_driver_object &object);

struct gles_uniform_variable_data_info {
    std::vector<u8> data;
    drivers::shader_var_type var_type = drivers::shader_var_type::none;
    u32 transpose = 0;
};

class gles_shader_object : public gles_driver_object {
public:
    static constexpr const char *empty_content_message = "ERROR: Shader has empty content!";

    std::string source;
    std::string info_log;
    drivers::shader_module_type module_type;
    bool compile_status = false;
    bool delete_pending = false;
    bool source_dirty = false;
    std::string compiled_source;
    // Rises with every compile that reached the driver, so that a program
    // sees a recompiled shader at its next link.
    u64 compile_serial = 0;
    std::vector<gles_program_object *> attached_programs;

    gles_shader_object(gles_object_namespace &ns, drivers::shader_module_type type)
        : gles_driver_object(ns)
        , module_type(type) {}
    ~gles_shader_object() override;

    gles_object_type object_type() const override { return gles_object_type::shader; }
    bool fragment_stage() const override { return module_type == drivers::shader_module_type::fragment; }
    void snapshot_state(kernel::state_archive &archive) override;
    void drop_links() override { attached_programs.clear(); }
    // A restored shader makes its module again from the source it last
    // compiled, unless the module it holds came from that same source.
    bool finish_restore(drivers::graphics_driver *driver) override;

    void set_source(const std::string &text);
    // What its texts may hold once `text` is its source and compiled: the
    // copies of the last compile stay until the next.
    u64 text_bytes_with(const std::string &text) const;
    // Its texts, on the account of the process that set the source: a
    // share group of shaders of the largest sources would hold gigabytes.
    common::host_memory_charge text_memory;
    common::host_memory_charge *memory_charge() override { return &text_memory; }
    void compile(drivers::graphics_driver *driver);
    void cleanup_current_driver_module();
    void attach_to(gles_program_object *program);
    void detach_from(gles_program_object *program);
    void delete_object();

private:
    // The source the held module came from, kept across a restore's load.
    std::string module_source_;
    bool restore_pending_ = false;
};

class gles_program_object : public gles_driver_object {
public:
    gles_shader_object *vertex_shader = nullptr;
    gles_shader_object *fragment_shader = nullptr;
    std::string info_log;
    bool linked = false;
    bool attachments_changed = false;
    bool delete_pending = false;
    drivers::shader_program_metadata metadata;
    std::map<int, gles_uniform_variable_data_info> uniforms;
    // The uniforms' values, on the account of the process that set them.
    common::host_memory_charge uniform_memory;
    std::set<int> dirty_uniforms;
    std::map<int, int> guest_to_host_attributes;
    std::map<int, int> host_to_guest_attributes;
    // glBindAttribLocation requests; they hold for every later link.
    std::map<std::string, int> attribute_bindings;
    std::string linked_vertex_source;
    std::string linked_fragment_source;
    u64 linked_vertex_serial = 0;
    u64 linked_fragment_serial = 0;
    // Unique over the process's life for each driver program made, so a
    // context never takes a new program for the one it last used.
    u64 link_serial = 0;
    // Unique in the same way, and new whenever the attribute routes are
    // built or restored: draws keep what they found from the routes by it.
    u64 routes_serial = 0;
    // Contexts that hold the program current: it lives while any does.
    u32 use_count = 0;

    explicit gles_program_object(gles_object_namespace &ns)
        : gles_driver_object(ns) {}
    ~gles_program_object() override;

    gles_object_type object_type() const override { return gles_object_type::program; }
    void snapshot_state(kernel::state_archive &archive) override;
    void drop_links() override {
        vertex_shader = nullptr;
        fragment_shader = nullptr;
    }
    void snapshot_links(kernel::state_archive &archive) override;
    // A restored program that was linked is linked again from the sources
    // of its last link, keeping its routes and uniform values.
    bool finish_restore(drivers::graphics_driver *driver) override;
    common::host_memory_charge *memory_charge() override { return &uniform_memory; }

    bool attach(gles_shader_object *shader);
    bool detach(gles_shader_object *shader);
    void link(drivers::graphics_driver *driver);
    void bind_attribute_to_index(const std::string &name, int index) { attribute_bindings[name] = index; }
    std::optional<int> get_routed_attribute_num(int number, bool from_host) const;
    // GL_OUT_OF_MEMORY, the value as it was, when the account refuses it.
    u32 set_uniform_data(int location, const u8 *data, std::size_t size, s32 count, drivers::shader_var_type var_type,
                         u32 transpose, const std::shared_ptr<common::host_memory_account> &account);
    bool prepare_for_draw(egl_context_es2 &context);
    void cleanup_current_driver_program();
    void delete_object();
    void on_unbound();
    void delete_from_object_store();

private:
    void rebuild_routes();
    // Hands the driver program to the active context's destroy list.
    void retire_driver_program();
    std::vector<float> transpose_scratch_;
};

} // namespace tavrin::dispatch
