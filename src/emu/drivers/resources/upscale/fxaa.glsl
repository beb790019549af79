// Fast approximate anti-aliasing: the luma of the four diagonal neighbours
// gives the direction across an edge; two blends along the edge are taken,
// and the wider one is kept unless it reaches outside the neighbourhood's
// luma range (then it crossed another edge). A flat picture has no
// direction and comes out unchanged.
const float span_max = 8.0;
const float reduce_scale = 1.0 / 8.0;
const float reduce_min = 1.0 / 128.0;

void main() {
    vec2 t = u_texelDelta;
    vec4 centre = source_at(r_texcoord);
    float nw = luma(source_at(r_texcoord + vec2(-t.x, -t.y)).rgb);
    float ne = luma(source_at(r_texcoord + vec2(t.x, -t.y)).rgb);
    float sw = luma(source_at(r_texcoord + vec2(-t.x, t.y)).rgb);
    float se = luma(source_at(r_texcoord + vec2(t.x, t.y)).rgb);
    float m = luma(centre.rgb);
    float lowest = min(m, min(min(nw, ne), min(sw, se)));
    float highest = max(m, max(max(nw, ne), max(sw, se)));

    vec2 dir = vec2(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
    float reduce = max((nw + ne + sw + se) * 0.25 * reduce_scale, reduce_min);
    float scale = 1.0 / (min(abs(dir.x), abs(dir.y)) + reduce);
    dir = clamp(dir * scale, vec2(-span_max), vec2(span_max)) * t;

    vec3 near = 0.5 * (source_at(r_texcoord + dir * (1.0 / 3.0 - 0.5)).rgb +
                       source_at(r_texcoord + dir * (2.0 / 3.0 - 0.5)).rgb);
    vec3 wide = 0.5 * near + 0.25 * (source_at(r_texcoord - dir * 0.5).rgb + source_at(r_texcoord + dir * 0.5).rgb);
    float wide_luma = luma(wide);
    vec3 result = (wide_luma < lowest || wide_luma > highest) ? near : wide;
    o_color = vec4(result, centre.a);
}
