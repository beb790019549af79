#version 140

in vec2 r_texcoord;

uniform sampler2D u_tex;
uniform sampler2D u_mask;
uniform vec4 u_color;
uniform float u_invert;
uniform float u_flat;

out vec4 o_color;

void main() {
    vec4 m = texture(u_mask, r_texcoord);
    m = mix(m, vec4(1.0) - m, u_invert);
    vec4 colour = texture(u_tex, r_texcoord) * u_color / 255.0;
    // The mask's red channel is the alpha; a flat mask makes any coverage opaque.
    colour.a = mix(m.r, 1.0 - step(m.r, 0.0), step(1.0, u_flat));
    o_color = colour;
}
