#version 140

flat in vec2 r_reference;
in vec2 r_position;

uniform vec4 u_color;
uniform uint u_pattern;
uniform vec2 u_viewport;

out vec4 o_color;

void main() {
    float d = length((r_position - r_reference) * u_viewport);
    uint bit = uint(round(d)) % 16u;
    if (((u_pattern >> bit) & 1u) == 0u) {
        discard;
    }
    o_color = u_color / 255.0;
}
