#pragma once

#include <drivers/graphics/objects.h>

#include <common/path.h>

#include <optional>
#include <string>

namespace tavrin::drivers {

class ogl_shader_module : public shader_module {
    u32 shader_ = 0;
    // Kept so that the module can be compiled again on a new context.
    std::string source_;
    shader_module_type type_ = shader_module_type::vertex;

public:
    ogl_shader_module() = default;
    // Reads the whole file and compiles it with the header in front; a file
    // that cannot be opened compiles the header alone.
    ogl_shader_module(const host_path &path, shader_module_type type, const std::string &header = "");
    ogl_shader_module(const char *text, std::size_t size, shader_module_type type);
    ~ogl_shader_module() override;

    bool create(graphics_driver *driver, const char *source, std::size_t length, shader_module_type type,
        std::string *log = nullptr) override;

    u32 shader_name() const {
        return shader_;
    }
    const std::string &source() const {
        return source_;
    }
    shader_module_type type() const {
        return type_;
    }

    void release_gl();
    void restore_gl();
};

class ogl_shader_program : public shader_program {
    u32 program_ = 0;
    // The sources it was linked from, to link it again on a new context.
    std::string vertex_source_;
    std::string fragment_source_;
    bool linked_ = false;

protected:
    shader_program_reflection reflect() override;

public:
    ogl_shader_program() = default;
    ~ogl_shader_program() override;

    bool create(graphics_driver *driver, shader_module *vertex_module, shader_module *fragment_module,
        std::string *log = nullptr) override;
    void use(graphics_driver *driver) override;
    int get_uniform_location(const std::string &name) override;
    int get_attrib_location(const std::string &name) override;

    // The same lookups, empty for a name the program does not have.
    std::optional<int> find_uniform(const std::string &name);
    std::optional<int> find_attribute(const std::string &name);

    u32 program_name() const {
        return program_;
    }

    void release_gl();
    void restore_gl();
};

} // namespace tavrin::drivers
