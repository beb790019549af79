#pragma once

// A program of two shader sources for raw GL baselines and checks. Call on
// the GL thread.

#include <graphics/backend/ogl/graphics_ogl.h>

namespace tavrin::drivers::test {

// The linked program of the two sources, or 0.
inline GLuint gl_program(const char *vertex, const char *fragment) {
    const auto compile = [](GLenum type, const char *source) {
        const GLuint shader = glCreateShader(type);
        glShaderSource(shader, 1, &source, nullptr);
        glCompileShader(shader);
        return shader;
    };
    const GLuint v = compile(GL_VERTEX_SHADER, vertex);
    const GLuint f = compile(GL_FRAGMENT_SHADER, fragment);
    const GLuint program = glCreateProgram();
    glAttachShader(program, v);
    glAttachShader(program, f);
    glLinkProgram(program);
    glDeleteShader(v);
    glDeleteShader(f);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (!linked) {
        glDeleteProgram(program);
        return 0;
    }
    return program;
}

} // namespace tavrin::drivers::test
