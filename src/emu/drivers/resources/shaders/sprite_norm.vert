#version 140

in vec2 in_position;
in vec2 in_texcoord;

uniform mat4 u_proj;
uniform mat4 u_model;
uniform vec4 u_color;

out vec2 r_texcoord;
out vec4 r_color;

void main() {
    vec4 position = u_proj * u_model * vec4(in_position, 0.0, 1.0);
    // Targets keep their first row at the bottom of GL's space.
    position.y = -position.y;
    gl_Position = position;
    r_texcoord = in_texcoord;
    r_color = u_color;
}
