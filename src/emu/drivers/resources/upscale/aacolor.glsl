// Anti-aliasing with a colour lift: each texel is blended with its
// neighbours along the direction in which the picture changes least (along
// an edge, never across it), as far as the local contrast calls for, then
// given a little more saturation.
const float blend_limit = 0.5;
const float saturation = 1.15;

void main() {
    vec2 cell = floor(r_texcoord / u_texelDelta);
    vec4 source = source_at((cell + 0.5) * u_texelDelta);
    vec3 c = source.rgb;
    vec3 n = texel(cell, vec2(0.0, -1.0));
    vec3 s = texel(cell, vec2(0.0, 1.0));
    vec3 w = texel(cell, vec2(-1.0, 0.0));
    vec3 e = texel(cell, vec2(1.0, 0.0));
    vec3 nw = texel(cell, vec2(-1.0, -1.0));
    vec3 se = texel(cell, vec2(1.0, 1.0));
    vec3 ne = texel(cell, vec2(1.0, -1.0));
    vec3 sw = texel(cell, vec2(-1.0, 1.0));

    // How much each direction changes across the texel.
    float horizontal = abs(luma(w) - luma(c)) + abs(luma(e) - luma(c));
    float vertical = abs(luma(n) - luma(c)) + abs(luma(s) - luma(c));
    float falling = abs(luma(nw) - luma(c)) + abs(luma(se) - luma(c));
    float rising = abs(luma(ne) - luma(c)) + abs(luma(sw) - luma(c));
    float least = min(min(horizontal, vertical), min(falling, rising));
    float most = max(max(horizontal, vertical), max(falling, rising));

    vec3 along = horizontal == least ? (w + e) * 0.5
               : vertical == least   ? (n + s) * 0.5
               : falling == least    ? (nw + se) * 0.5
                                     : (ne + sw) * 0.5;
    float amount = blend_limit * clamp((most - least) * 2.0, 0.0, 1.0);
    vec3 smoothed = mix(c, along, amount);

    float grey = luma(smoothed);
    o_color = vec4(clamp(mix(vec3(grey), smoothed, saturation), 0.0, 1.0), source.a);
}
