/*
 * Compiles and links GLSL through OpenGL and can do so again on a new context. A module takes its
 * text from memory or from a file and holds a shader name; a program links a vertex and a fragment
 * module and then answers lookups by name. Both keep the source text next to the GL name:
 * release_gl drops the name and restore_gl rebuilds it from the text. A name of 0 means there is
 * nothing usable, and linking and the lookups test for it.
 */
#include "shader_ogl.h"

#include "common_ogl.h"

#include <common/fileutils.h>
#include <common/log.h>

#include <cstdio>
#include <vector>

namespace tavrin::drivers {

namespace {
// Finds the size by seeking to the end. The opened flag tells a file that could not be opened from
// one that is empty, as both return an empty string.
std::string read_whole_file(const host_path &path, bool &opened) {
    opened = false;
    FILE *file = common::open_c_file(path, "rb");
    if (!file) {
        return {};
    }
    opened = true;
    std::string text;
    if (std::fseek(file, 0, SEEK_END) == 0) {
        const long size = std::ftell(file);
        if (size > 0 && std::fseek(file, 0, SEEK_SET) == 0) {
            text.resize(static_cast<std::size_t>(size));
            // Cuts the string to what was really read, so a short read leaves no zero bytes at its
            // end.
            text.resize(std::fread(text.data(), 1, text.size(), file));
        }
    }
    std::fclose(file);
    return text;
}
} // namespace

// The result of create is not passed on from a constructor; a failed compile shows as a
// shader_name() of 0.
ogl_shader_module::ogl_shader_module(const host_path &path, shader_module_type type, const std::string &header) {
    bool opened = false;
    std::string text = read_whole_file(path, opened);
    if (!opened) {
        LOG_ERROR(driver_graphics, "Shader file stream with path {} is invalid!", path.string());
    }
    // GLSL takes a #version line only ahead of other code, so when the header holds code such a
    // line belongs in the header and not in the file.
    text.insert(0, header);
    create(nullptr, text.c_str(), text.size(), type, nullptr);
}

ogl_shader_module::ogl_shader_module(const char *text, std::size_t size, shader_module_type type) {
    create(nullptr, text, size, type, nullptr);
}

ogl_shader_module::~ogl_shader_module() {
    if (shader_) {
        glDeleteShader(shader_);
    }
}

// May be called again on the same module: the earlier shader is deleted first, even if the new
// text then fails to compile. A null source counts as empty text.
bool ogl_shader_module::create(graphics_driver *driver, const char *source, std::size_t length,
    shader_module_type type, std::string *log) {
    if (shader_) {
        glDeleteShader(shader_);
        shader_ = 0;
    }
    // The text goes to GL NUL-terminated; a copy of the given length makes
    // sure nothing past it is read.
    const std::string text = source ? std::string(source, length) : std::string();
    // Stored before compiling, so text and type are kept for restore_gl even when this compile
    // fails.
    source_ = text;
    type_ = type;
    const char *pointer = text.c_str();
    shader_ = glCreateShader(shader_module_type_to_gl_enum(static_cast<u32>(type)));
    glShaderSource(shader_, 1, &pointer, nullptr);
    glCompileShader(shader_);

    GLint status = 0;
    GLint log_length = 0;
    glGetShaderiv(shader_, GL_COMPILE_STATUS, &status);
    glGetShaderiv(shader_, GL_INFO_LOG_LENGTH, &log_length);
    auto info_log = [&] {
        // The length GL reports includes the closing NUL, while written does not, so the second
        // resize drops it. A log length of 0 gives an empty string.
        std::string result(static_cast<std::size_t>(std::max(log_length, 0)), '\0');
        if (log_length > 0) {
            GLsizei written = 0;
            glGetShaderInfoLog(shader_, log_length, &written, result.data());
            result.resize(static_cast<std::size_t>(written));
        }
        return result;
    };
    // Filled on success too, since the log may hold warnings. A caller that passes no log gets
    // failures in the program's own log instead.
    if (log) {
        *log = info_log();
    }
    if (status == GL_TRUE) {
        return true;
    }
    if (!log) {
        LOG_ERROR(driver_graphics, "Error while compiling shader: {}, abort", info_log());
    }
    // The failed shader is not kept: shader_name() must be 0 for ogl_shader_program::create to
    // turn the module down.
    glDeleteShader(shader_);
    shader_ = 0;
    return false;
}

ogl_shader_program::~ogl_shader_program() {
    if (program_) {
        glDeleteProgram(program_);
    }
}

// Null modules and modules of another backend fail the casts and are refused, in which case a
// program linked earlier stays in use. Once the modules pass, that program is deleted, whether or
// not the new link succeeds.
bool ogl_shader_program::create(graphics_driver *driver, shader_module *vertex_module,
    shader_module *fragment_module, std::string *log) {
    auto *vertex = dynamic_cast<ogl_shader_module *>(vertex_module);
    auto *fragment = dynamic_cast<ogl_shader_module *>(fragment_module);
    // A module whose compile failed holds no shader: GL would link the other
    // stage alone.
    if (!vertex || !fragment || !vertex->shader_name() || !fragment->shader_name()) {
        return false;
    }
    if (program_) {
        glDeleteProgram(program_);
    }
    program_ = glCreateProgram();
    glAttachShader(program_, vertex->shader_name());
    glAttachShader(program_, fragment->shader_name());
    glLinkProgram(program_);

    GLint status = 0;
    GLint log_length = 0;
    glGetProgramiv(program_, GL_LINK_STATUS, &status);
    glGetProgramiv(program_, GL_INFO_LOG_LENGTH, &log_length);
    auto info_log = [&] {
        std::string result(static_cast<std::size_t>(std::max(log_length, 0)), '\0');
        if (log_length > 0) {
            GLsizei written = 0;
            glGetProgramInfoLog(program_, log_length, &written, result.data());
            result.resize(static_cast<std::size_t>(written));
        }
        return result;
    };
    if (log) {
        *log = info_log();
    }
    if (status == GL_TRUE) {
        // The program takes copies of the sources, so the modules may be destroyed after linking.
        // They change only on success, which leaves restore_gl with the last pair that linked.
        vertex_source_ = vertex->source();
        fragment_source_ = fragment->source();
        linked_ = true;
        return true;
    }
    if (!log) {
        LOG_ERROR(driver_graphics, "Error while linking shader program: {}", info_log());
    }
    glDeleteProgram(program_);
    program_ = 0;
    return false;
}

// Needs the old context to be current. The source stays, and the zeroed name keeps the destructor
// from deleting a name that belongs to another context.
void ogl_shader_module::release_gl() {
    if (shader_) {
        glDeleteShader(shader_);
        shader_ = 0;
    }
}

void ogl_shader_module::restore_gl() {
    if (!source_.empty()) {
        // A copy, because create assigns source_ while it works.
        const std::string text = source_;
        create(nullptr, text.c_str(), text.size(), type_, nullptr);
    }
}

// Leaves linked_ and the sources alone; restore_gl depends on them.
void ogl_shader_program::release_gl() {
    if (program_) {
        glDeleteProgram(program_);
        program_ = 0;
    }
}

// Compiles both stages in temporary modules that last until the link is done. The result is a new
// GL program, so locations looked up earlier have to be asked for again.
void ogl_shader_program::restore_gl() {
    if (!linked_) {
        return;
    }
    ogl_shader_module vertex(vertex_source_.c_str(), vertex_source_.size(), shader_module_type::vertex);
    ogl_shader_module fragment(fragment_source_.c_str(), fragment_source_.size(), shader_module_type::fragment);
    create(nullptr, &vertex, &fragment, nullptr);
}

void ogl_shader_program::use(graphics_driver *driver) {
    // After release_gl or a failed link the name is 0, which leaves GL with no program in use.
    glUseProgram(program_);
}

int ogl_shader_program::get_uniform_location(const std::string &name) {
    // GL silently ignores uniform writes to location -1, so a caller may use the result without
    // testing it.
    return find_uniform(name).value_or(-1);
}

int ogl_shader_program::get_attrib_location(const std::string &name) {
    return find_attribute(name).value_or(-1);
}

std::optional<int> ogl_shader_program::find_uniform(const std::string &name) {
    // GL reports an error when asked about program 0, so that case is answered here. A uniform
    // that the linker dropped as unused also counts as not found.
    const GLint location = program_ ? glGetUniformLocation(program_, name.c_str()) : -1;
    return location == -1 ? std::nullopt : std::optional<int>(location);
}

std::optional<int> ogl_shader_program::find_attribute(const std::string &name) {
    const GLint location = program_ ? glGetAttribLocation(program_, name.c_str()) : -1;
    return location == -1 ? std::nullopt : std::optional<int>(location);
}

// Lists what is active after linking; without a program the result stays empty.
shader_program_reflection ogl_shader_program::reflect() {
    shader_program_reflection result;
    if (!program_) {
        return result;
    }
    GLint attribute_count = 0;
    GLint uniform_count = 0;
    GLint attribute_max = 0;
    GLint uniform_max = 0;
    glGetProgramiv(program_, GL_ACTIVE_ATTRIBUTES, &attribute_count);
    glGetProgramiv(program_, GL_ACTIVE_UNIFORMS, &uniform_count);
    glGetProgramiv(program_, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH, &attribute_max);
    glGetProgramiv(program_, GL_ACTIVE_UNIFORM_MAX_LENGTH, &uniform_max);
    // These maxima count the closing NUL, unlike the lengths used for the names below.
    result.max_attribute_name_length = static_cast<u16>(attribute_max);
    result.max_uniform_name_length = static_cast<u16>(uniform_max);

    // Holds names of up to 255 characters and a NUL; GL cuts longer ones.
    char name[256];
    for (GLint i = 0; i < attribute_count; i++) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveAttrib(program_, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
        const std::string text(name, static_cast<std::size_t>(std::max(length, 0)));
        // The index in the active list is not the location, so the location is asked for by name.
        // Built-in inputs have none and give -1.
        result.attributes.push_back(
            { text, glGetAttribLocation(program_, text.c_str()), gl_type_to_shader_var_type(type), size });
    }
    for (GLint i = 0; i < uniform_count; i++) {
        GLsizei length = 0;
        GLint size = 0;
        GLenum type = 0;
        glGetActiveUniform(program_, static_cast<GLuint>(i), sizeof(name), &length, &size, &type, name);
        const std::string text(name, static_cast<std::size_t>(std::max(length, 0)));
        // A uniform inside a uniform block has location -1. The size is the number of array
        // elements, 1 for a plain uniform.
        result.uniforms.push_back(
            { text, glGetUniformLocation(program_, text.c_str()), gl_type_to_shader_var_type(type), size });
    }
    return result;
}

} // namespace tavrin::drivers
