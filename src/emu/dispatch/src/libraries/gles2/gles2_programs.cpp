// Guest OS thread, inside dispatch calls under the kernel lock. Modules and
// programs are made synchronously; handles no longer wanted wait in the
// active context's lists for a batched destroy.

#include "libraries/gles2/gles2_programs.h"
#include "libraries/gles2/gles2_context.h"

#include <drivers/graphics/cmd_builder.h>
#include <drivers/graphics/graphics.h>
#include <kernel/state_archive.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace tavrin::dispatch {

namespace {

// Turns guest shader text into driver modules and programs, and carries both through saved states.
// compile has the source rewritten for the driver's dialect and makes a module; link joins the two
// attached modules, and prepare_for_draw sends the uniforms written since the last draw. Change is
// tracked by counters: compile_serial tells link that a shader was recompiled, and link_serial
// tells the context which program is in use. Replaced handles are queued on the context. After a
// load, finish_restore must run once snapshot_links has resolved the shader names, as it rebuilds
// modules and program from saved sources.
bool is_ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Where the line after the last "#extension" directive starts; npos when
// there is none, text.size() when the directive ends the text unterminated.
std::size_t after_last_extension_line(const std::string &text) {
    std::size_t found = std::string::npos;
    std::size_t line = 0;
    while (line < text.size()) {
        const std::size_t end = text.find('\n', line);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        std::size_t i = line;
        while (i < stop && is_blank(text[i])) {
            ++i;
        }
        if (i < stop && text[i] == '#') {
            ++i;
            while (i < stop && is_blank(text[i])) {
                ++i;
            }
            constexpr std::string_view word = "extension";
            if (text.compare(i, word.size(), word) == 0 &&
                (i + word.size() >= stop || !is_ident_char(text[i + word.size()]))) {
                // For "#extension X : enable", a newline, then code, the newline is at 21 and the
                // result is 22. Later directives overwrite it, so the last one counts.
                found = end == std::string::npos ? text.size() : end + 1;
            }
        }
        if (end == std::string::npos) {
            break;
        }
        line = end + 1;
    }
    return found;
}

bool is_precision_word(std::string_view w) {
    return w == "highp" || w == "mediump" || w == "lowp";
}

// Drops precision statements and qualifiers, whole words only: an
// identifier holding "highp" keeps it. Comments pass through unchanged.
std::string strip_precision(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        // Comments are copied whole, so the word precision inside one can't swallow text up to the
        // next semicolon. An unclosed comment runs to the end.
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            const bool line = text[i + 1] == '/';
            const std::size_t end = line ? text.find('\n', i) : text.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? text.size() : (line ? end : end + 2);
            out.append(text, i, stop - i);
            i = stop;
            continue;
        }
        if (is_ident_char(c) && !std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            while (j < text.size() && is_ident_char(text[j])) {
                ++j;
            }
            const std::string_view word(text.data() + i, j - i);
            if (word == "precision") {
                // The whole statement, up to its semicolon.
                const std::size_t semi = text.find(';', j);
                if (semi != std::string::npos) {
                    i = semi + 1;
                    continue;
                }
            }
            if (!is_precision_word(word)) {
                out.append(word);
            }
            i = j;
            continue;
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

} // namespace

// Replaces the guest's version line with the one for the driver's dialect. es31_compatible matters
// only for the desktop dialect, where it leaves precision words in place. Gives nothing when the
// version line has no end, as there would be no shader after it.
std::optional<std::string> rewrite_guest_shader_source(const std::string &source, drivers::shader_module_type type,
                                                       bool es_dialect, bool es31_compatible) {
    std::string text = source;
    if (text.compare(0, 8, "#version") == 0) {
        const std::size_t feed = text.find('\n');
        if (feed == std::string::npos) {
            return std::nullopt;
        }
        text.erase(0, feed + 1);
    }
    if (es_dialect) {
        // GLSL ES 1.00 gives fragment shaders no default float precision, so one is supplied. A
        // precision statement of the guest's own stands later in the text and overrides it.
        std::string precision = type == drivers::shader_module_type::fragment ? "precision mediump float;\n"
                                                                              : "precision highp float;\n";
        // Extension directives have to precede ordinary statements, so the default goes after the
        // last one, or at the start if there is none. A directive ending the text without a
        // newline gets one first, or the statement would join its line.
        std::size_t at = after_last_extension_line(text);
        if (at == std::string::npos) {
            at = 0;
        } else if (at == text.size() && (text.empty() || text.back() != '\n')) {
            text.push_back('\n');
            at = text.size();
        }
        // The position was worked out on the text without a version line, so the precision goes in
        // before the version is put in front; the other way round it would land 13 characters
        // early.
        text.insert(at, precision);
        text.insert(0, "#version 100\n");
        return text;
    }
    if (!es31_compatible) {
        text = strip_precision(text);
    }
    text.insert(0, "#version 120\n");
    return text;
}

u64 create_shader_module_from_guest_source(drivers::graphics_driver *driver, const std::string &source,
                                           drivers::shader_module_type type, std::string *info_log) {
    if (!driver) {
        return 0;
    }
    // A driver for which is_stricted() holds, or one with ES2 compatibility, takes the ES dialect;
    // others get desktop GLSL. A result of 0 means no module, whether the driver is missing, the
    // rewrite gave nothing or creation failed.
    const bool es = driver->is_stricted() || driver->support_extension(drivers::graphics_driver_extension::es2_compatibility);
    const bool es31 = driver->support_extension(drivers::graphics_driver_extension::es31_compatibility);
    const std::optional<std::string> text = rewrite_guest_shader_source(source, type, es, es31);
    if (!text) {
        return 0;
    }
    return drivers::create_shader_module(driver, text->data(), text->size(), type, info_log);
}

egl_context_es2 *es2_context_of(const gles_driver_object &object) {
    egl_context_es_shared *ctx = object.context();
    return ctx && ctx->context_type() == egl_context_type::es2 ? static_cast<egl_context_es2 *>(ctx) : nullptr;
}

// Shaders

gles_shader_object::~gles_shader_object() {
    delete_pending = false;
    const std::vector<gles_program_object *> programs = attached_programs;
    for (gles_program_object *program : programs) {
        // Clears the program's slot directly instead of calling detach, which would come back into
        // this object through detach_from while it is being destroyed.
        gles_shader_object *&slot =
            module_type == drivers::shader_module_type::vertex ? program->vertex_shader : program->fragment_shader;
        if (slot == this) {
            slot = nullptr;
            program->attachments_changed = true;
        }
    }
    attached_programs.clear();
    cleanup_current_driver_module();
}

void gles_shader_object::set_source(const std::string &text) {
    // Equal text leaves source_dirty alone, so compiling the same source again costs nothing and
    // doesn't force programs to relink.
    if (text == source) {
        return;
    }
    source = text;
    source_dirty = true;
}

u64 gles_shader_object::text_bytes_with(const std::string &text) const {
    // Upper bound of the bytes held once this text is set and compiled: each of the other copies
    // counts at the larger of its present and new size. With 100 new bytes, 40 compiled and 300 in
    // module_source_, that is 100 + 100 + 300 = 500.
    const u64 size = text.size();
    return size + std::max<u64>(compiled_source.size(), size) + std::max<u64>(module_source_.size(), size);
}

void gles_shader_object::compile(drivers::graphics_driver *driver) {
    if (!source_dirty) {
        return;
    }
    if (source.compare(0, 8, "#version") == 0 && source.find('\n') == std::string::npos) {
        info_log = empty_content_message;
        compile_status = false;
        source_dirty = false;
        return;
    }
    cleanup_current_driver_module();
    info_log.clear();
    driver_handle_ = create_shader_module_from_guest_source(driver, source, module_type, &info_log);
    // Copied even when the compile fails. set_source may change source afterwards, while link and
    // finish_restore need the text that was last compiled.
    compiled_source = source;
    module_source_ = source;
    compile_status = driver_handle_ != 0;
    source_dirty = false;
    ++compile_serial;
}

void gles_shader_object::cleanup_current_driver_module() {
    if (driver_handle_ == 0) {
        return;
    }
    if (egl_context_es2 *ctx = es2_context_of(*this)) {
        ctx->shader_modules_to_destroy.push_back(driver_handle_);
    }
    driver_handle_ = 0;
    module_source_.clear();
}

void gles_shader_object::attach_to(gles_program_object *program) {
    if (std::find(attached_programs.begin(), attached_programs.end(), program) == attached_programs.end()) {
        attached_programs.push_back(program);
    }
}

void gles_shader_object::detach_from(gles_program_object *program) {
    std::erase(attached_programs, program);
    // The last detach carries out a deletion that delete_object put off. The flag is cleared first
    // and nothing here touches the shader after remove, which may end its life.
    if (attached_programs.empty() && delete_pending) {
        delete_pending = false;
        namespace_->objects.remove(object_name_);
    }
}

void gles_shader_object::delete_object() {
    if (!attached_programs.empty()) {
        delete_pending = true;
        return;
    }
    namespace_->objects.remove(object_name_);
}

// Programs

namespace {

// Starts at 1, which leaves 0 free to mean no program in last_used_program. Link and route serials
// draw from the same counter, so a number taken for one is not given to the other.
u64 next_link_serial() {
    // OS thread only, under the kernel lock.
    static u64 serial = 0;
    return ++serial;
}

} // namespace

gles_program_object::~gles_program_object() {
    cleanup_current_driver_program();
    gles_shader_object *vs = vertex_shader;
    gles_shader_object *fs = fragment_shader;
    // The slots are emptied before the detach_from calls, so that none is left pointing at a
    // shader that was waiting for deletion and is removed by its last detach.
    vertex_shader = nullptr;
    fragment_shader = nullptr;
    if (vs) {
        vs->detach_from(this);
    }
    if (fs) {
        fs->detach_from(this);
    }
}

bool gles_program_object::attach(gles_shader_object *shader) {
    if (!shader) {
        return false;
    }
    gles_shader_object *&slot =
        shader->module_type == drivers::shader_module_type::vertex ? vertex_shader : fragment_shader;
    if (slot) {
        return false;
    }
    slot = shader;
    attachments_changed = true;
    shader->attach_to(this);
    return true;
}

bool gles_program_object::detach(gles_shader_object *shader) {
    if (!shader) {
        return false;
    }
    gles_shader_object *&slot =
        shader->module_type == drivers::shader_module_type::vertex ? vertex_shader : fragment_shader;
    if (slot != shader) {
        return false;
    }
    slot = nullptr;
    attachments_changed = true;
    shader->detach_from(this);
    return true;
}

// Makes a new driver program only after an attach, a detach or a recompile. Otherwise a linked
// program just rebuilds its routes, so attribute bindings changed since then take effect, and an
// unlinked one returns.
void gles_program_object::link(drivers::graphics_driver *driver) {
    // A shader recompiled since the last link is linked again, as GL has it.
    const bool recompiled = vertex_shader && fragment_shader &&
                            (vertex_shader->compile_serial != linked_vertex_serial ||
                             fragment_shader->compile_serial != linked_fragment_serial);
    if (attachments_changed || recompiled) {
        cleanup_current_driver_program();
        linked = false;
        if (!vertex_shader || !fragment_shader) {
            attachments_changed = true;
            return;
        }
        info_log.clear();
        metadata = drivers::shader_program_metadata();
        driver_handle_ = drivers::create_shader_program(driver, vertex_shader->driver_handle(),
                                                        fragment_shader->driver_handle(), &metadata, &info_log);
        linked = driver_handle_ != 0;
        if (!linked) {
            metadata = drivers::shader_program_metadata();
        } else {
            link_serial = next_link_serial();
        }
        // Recorded after a failed link as well, so linking again without a change returns early.
        // finish_restore rebuilds from these two sources, which may be older than the attached
        // shaders' text.
        linked_vertex_source = vertex_shader->compiled_source;
        linked_fragment_source = fragment_shader->compiled_source;
        linked_vertex_serial = vertex_shader->compile_serial;
        linked_fragment_serial = fragment_shader->compile_serial;
        attachments_changed = false;
    } else if (!linked) {
        return;
    }
    rebuild_routes();
}

// Joins the guest's name-to-index bindings with the driver's name-to-location answers. The new
// routes_serial is taken even when nothing is linked, so that a holder of the old one can tell the
// routes were redone.
void gles_program_object::rebuild_routes() {
    routes_serial = next_link_serial();
    guest_to_host_attributes.clear();
    host_to_guest_attributes.clear();
    if (!linked) {
        return;
    }
    for (const auto &[name, index] : attribute_bindings) {
        const int host = metadata.get_attribute_binding(name.c_str());
        if (host < 0) {
            continue;
        }
        // The first entry wins on a clash. If two names are bound to guest index 3 and sit at host
        // 0 and 1, guest 3 leads to the first one's host, while both hosts lead back to 3.
        guest_to_host_attributes.try_emplace(index, host);
        host_to_guest_attributes.try_emplace(host, index);
    }
}

std::optional<int> gles_program_object::get_routed_attribute_num(int number, bool from_host) const {
    const std::map<int, int> &routes = from_host ? host_to_guest_attributes : guest_to_host_attributes;
    const auto it = routes.find(number);
    if (it == routes.end()) {
        return std::nullopt;
    }
    return it->second;
}

namespace {
// What the uniforms hold with one location's value replaced by `size` bytes.
u64 uniform_bytes_with(const std::map<int, gles_uniform_variable_data_info> &uniforms, int location,
                       std::size_t size) {
    // With 64 bytes at location 1 and 16 at location 2, writing 16 bytes to location 2 gives 16 +
    // 64 = 80: the old value isn't counted as well.
    u64 total = size;
    for (const auto &[at, info] : uniforms) {
        if (at != location) {
            total += info.data.size();
        }
    }
    return total;
}
} // namespace

// Stores the value on the guest side; the driver gets it in prepare_for_draw. Returns 0 or an
// error code, and each error leaves the stored value as it was.
u32 gles_program_object::set_uniform_data(int location, const u8 *data, std::size_t size, s32 count,
                                          drivers::shader_var_type var_type, u32 transpose,
                                          const std::shared_ptr<common::host_memory_account> &account) {
    if (!linked) {
        return 0x0502;
    }
    if (count < 1) {
        return 0x0501;
    }
    const auto charge = [&] { return uniform_memory.hold(account, uniform_bytes_with(uniforms, location, size)); };
    // A location written before skips the search through the driver's uniforms. Its first write
    // fixed var_type, and later writes must use the same.
    if (auto it = uniforms.find(location); it != uniforms.end()) {
        if (it->second.var_type != var_type) {
            return 0x0502;
        }
        if (!charge()) {
            return 0x0505;
        }
        it->second.data.assign(data, data + size);
        it->second.transpose = transpose;
        dirty_uniforms.insert(location);
        return 0;
    }
    const int total = metadata.get_uniform_count();
    for (int i = 0; i < total; ++i) {
        std::string name;
        int at = -1;
        drivers::shader_var_type type = drivers::shader_var_type::none;
        int array_size = 0;
        if (!metadata.get_uniform_info(i, name, at, type, array_size) || at != location) {
            continue;
        }
        if (count >= 2 && array_size == 1) {
            return 0x0502;
        }
        if (var_type != drivers::shader_var_type::integer &&
            (type == drivers::shader_var_type::sampler2d || type == drivers::shader_var_type::sampler_cube)) {
            return 0x0502;
        }
        if (!charge()) {
            return 0x0505;
        }
        uniforms[location] = {std::vector<u8>(data, data + size), var_type, transpose};
        dirty_uniforms.insert(location);
        return 0;
    }
    return 0x0502;
}

bool gles_program_object::prepare_for_draw(egl_context_es2 &context) {
    if (!linked) {
        return false;
    }
    drivers::graphics_command_builder &builder = context.cmd_builder;
    // Compares link serials, not handles, so a relinked program is bound again even if the driver
    // hands out the same handle number.
    if (context.last_used_program != link_serial) {
        builder.use_program(driver_handle_);
    }
    for (const int location : dirty_uniforms) {
        const auto it = uniforms.find(location);
        if (it == uniforms.end()) {
            continue;
        }
        const gles_uniform_variable_data_info &info = it->second;
        if (info.transpose == 0) {
            builder.set_dynamic_uniform(location, info.var_type, info.data.data(), info.data.size());
            continue;
        }
        // Each matrix of an array on its own, into a block of the full size.
        const std::size_t n = info.var_type == drivers::shader_var_type::mat2   ? 2
                              : info.var_type == drivers::shader_var_type::mat3 ? 3
                                                                                : 4;
        const std::size_t floats = info.data.size() / sizeof(float);
        transpose_scratch_.assign(floats, 0.0f);
        std::memcpy(transpose_scratch_.data(), info.data.data(), floats * sizeof(float));
        // Two mat3 values are 72 bytes, or 18 floats, so base takes 0 and 9. The bound keeps the
        // swaps from running past a block that isn't a whole number of matrices.
        for (std::size_t base = 0; base + n * n <= floats; base += n * n) {
            for (std::size_t r = 0; r < n; ++r) {
                // Swapping starts above the diagonal, so each pair is exchanged once: for mat2, 1
                // 2 3 4 becomes 1 3 2 4. From column 0 the swaps would undo themselves.
                for (std::size_t c = r + 1; c < n; ++c) {
                    std::swap(transpose_scratch_[base + r * n + c], transpose_scratch_[base + c * n + r]);
                }
            }
        }
        builder.set_dynamic_uniform(location, info.var_type, transpose_scratch_.data(), floats * sizeof(float));
    }
    dirty_uniforms.clear();
    return true;
}

void gles_program_object::cleanup_current_driver_program() {
    if (driver_handle_ != 0) {
        if (egl_context_es2 *ctx = es2_context_of(*this)) {
            ctx->programs_to_destroy.push_back(driver_handle_);
            if (ctx->last_used_program == link_serial) {
                ctx->last_used_program = 0;
            }
        }
        driver_handle_ = 0;
    }
    metadata = drivers::shader_program_metadata();
    dirty_uniforms.clear();
    uniforms.clear();
    uniform_memory.release();
}

// A program in use only gets marked; on_unbound finishes the deletion when use_count is back at 0.
// Whoever lowers the count must do so before calling on_unbound, or the test there fails.
void gles_program_object::delete_object() {
    if (use_count > 0) {
        delete_pending = true;
        return;
    }
    delete_from_object_store();
}

void gles_program_object::on_unbound() {
    if (delete_pending && use_count == 0) {
        delete_from_object_store();
    }
}

void gles_program_object::delete_from_object_store() {
    namespace_->objects.remove(object_name_);
}

// Saved states

void gles_shader_object::snapshot_state(kernel::state_archive &archive) {
    if (archive.is_loading()) {
        restore_pending_ = true;
    }
    archive.visit(source);
    archive.visit(info_log);
    archive.visit(compiled_source);
    archive(compile_status, delete_pending, source_dirty, compile_serial);
}

// Several programs can share a shader and each calls this, so the flag lets the work happen once.
bool gles_shader_object::finish_restore(drivers::graphics_driver *driver) {
    if (!restore_pending_) {
        return true;
    }
    restore_pending_ = false;
    if (compile_serial == 0) {
        cleanup_current_driver_module();
        return true;
    }
    if (driver_handle_ != 0 && module_source_ == compiled_source) {
        return true;
    }
    cleanup_current_driver_module();
    // compiled_source is used, not source, which the guest may have changed without compiling. No
    // log is asked for, so the saved info_log stays.
    driver_handle_ = create_shader_module_from_guest_source(driver, compiled_source, module_type, nullptr);
    if (driver_handle_ != 0) {
        module_source_ = compiled_source;
    }
    return driver_handle_ != 0 || !compile_status;
}

void gles_program_object::snapshot_state(kernel::state_archive &archive) {
    archive.visit(info_log);
    archive(linked, attachments_changed, delete_pending, use_count, linked_vertex_serial, linked_fragment_serial);
    archive.visit(uniforms);
    archive.visit(attribute_bindings);
    // Host locations come from the same sources on the same driver, so the
    // routes and uniform locations of the save hold for the relinked program.
    archive.visit(guest_to_host_attributes);
    archive.visit(host_to_guest_attributes);
    archive.visit(linked_vertex_source);
    archive.visit(linked_fragment_source);
}

// Stores the shaders as names, 0 for an empty slot. On loading, a name that is missing, isn't a
// shader or has the wrong type leaves the slot empty.
void gles_program_object::snapshot_links(kernel::state_archive &archive) {
    u32 vertex = vertex_shader ? vertex_shader->object_name() : 0;
    u32 fragment = fragment_shader ? fragment_shader->object_name() : 0;
    archive(vertex, fragment);
    if (!archive.is_loading()) {
        return;
    }
    const auto shader_named = [&](u32 name, drivers::shader_module_type type) -> gles_shader_object * {
        gles_driver_object *object = namespace_->object_named(name);
        if (!object || object->object_type() != gles_object_type::shader) {
            return nullptr;
        }
        auto *shader = static_cast<gles_shader_object *>(object);
        return shader->module_type == type ? shader : nullptr;
    };
    vertex_shader = shader_named(vertex, drivers::shader_module_type::vertex);
    fragment_shader = shader_named(fragment, drivers::shader_module_type::fragment);
    for (gles_shader_object *shader : {vertex_shader, fragment_shader}) {
        if (shader) {
            shader->attach_to(this);
        }
    }
}

// Unlike cleanup_current_driver_program it keeps uniforms and their memory, which finish_restore
// needs to send the restored values to the new program.
void gles_program_object::retire_driver_program() {
    if (driver_handle_ == 0) {
        return;
    }
    if (egl_context_es2 *ctx = es2_context_of(*this)) {
        ctx->programs_to_destroy.push_back(driver_handle_);
        if (ctx->last_used_program == link_serial) {
            ctx->last_used_program = 0;
        }
    }
    driver_handle_ = 0;
}

bool gles_program_object::finish_restore(drivers::graphics_driver *driver) {
    // The attached shaders' modules first, whatever their names' order.
    bool result = true;
    for (gles_shader_object *shader : {vertex_shader, fragment_shader}) {
        if (shader) {
            // The call stands left of && so that the second shader is restored even if the first
            // failed.
            result = shader->finish_restore(driver) && result;
        }
    }
    retire_driver_program();
    metadata = drivers::shader_program_metadata();
    dirty_uniforms.clear();
    if (!linked) {
        return result;
    }
    // The modules of the last link: the attached shader's when it still
    // holds that source, else one made for the link and destroyed after.
    std::vector<u64> made;
    const auto module_for = [&](gles_shader_object *shader, const std::string &text,
                                drivers::shader_module_type type) -> u64 {
        // After linking, a shader may have been recompiled or detached. The saved link then gets a
        // module of its own from the linked text, so the program matches the save, not the present
        // shader.
        if (shader && shader->driver_handle() != 0 && shader->compiled_source == text) {
            return shader->driver_handle();
        }
        const u64 handle = create_shader_module_from_guest_source(driver, text, type, nullptr);
        if (handle != 0) {
            made.push_back(handle);
        }
        return handle;
    };
    const u64 vs = module_for(vertex_shader, linked_vertex_source, drivers::shader_module_type::vertex);
    const u64 fs = module_for(fragment_shader, linked_fragment_source, drivers::shader_module_type::fragment);
    if (vs != 0 && fs != 0) {
        driver_handle_ = drivers::create_shader_program(driver, vs, fs, &metadata, nullptr);
    }
    if (!made.empty()) {
        drivers::graphics_command_builder builder;
        for (const u64 handle : made) {
            builder.destroy(handle);
        }
        hand_over_commands(driver, builder);
    }
    if (driver_handle_ == 0) {
        linked = false;
        metadata = drivers::shader_program_metadata();
        uniforms.clear();
        uniform_memory.release();
        guest_to_host_attributes.clear();
        host_to_guest_attributes.clear();
        return false;
    }
    link_serial = next_link_serial();
    routes_serial = next_link_serial();
    // A new driver program has none of the guest's values yet, so every stored uniform is marked
    // to be sent at the next draw.
    for (const auto &[location, info] : uniforms) {
        dirty_uniforms.insert(location);
    }
    return result;
}

} // namespace tavrin::dispatch
