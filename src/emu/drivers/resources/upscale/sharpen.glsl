// Unsharp masking: the texel minus a share of its four neighbours, which
// steepens every edge and leaves flat areas as they are.
const float strength = 0.6;

void main() {
    vec4 c = source_at(r_texcoord);
    vec2 dx = vec2(u_texelDelta.x, 0.0);
    vec2 dy = vec2(0.0, u_texelDelta.y);
    vec3 around = source_at(r_texcoord - dx).rgb + source_at(r_texcoord + dx).rgb + source_at(r_texcoord - dy).rgb +
                  source_at(r_texcoord + dy).rgb;
    vec3 sharp = c.rgb + strength * (4.0 * c.rgb - around);
    o_color = vec4(clamp(sharp, 0.0, 1.0), c.a);
}
