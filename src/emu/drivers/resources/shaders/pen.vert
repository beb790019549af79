#version 140

in vec2 in_position;

uniform mat4 u_proj;
uniform mat4 u_model;
uniform float u_pointSize;

flat out vec2 r_reference;
out vec2 r_position;

void main() {
    vec4 position = u_proj * u_model * vec4(in_position, 0.0, 1.0);
    position.y = -position.y;
    gl_Position = position;
    gl_PointSize = u_pointSize;
    // The flat copy comes from the line's provoking end.
    r_reference = position.xy / position.w;
    r_position = position.xy / position.w;
}
