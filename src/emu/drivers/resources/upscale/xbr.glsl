// Edge-directed pixel-art scaling (the xBR rules). Each corner of a source
// texel E weighs the colour changes along the two diagonals of the 4x4
// neighbourhood at that corner. When the change across the anti-diagonal
// through the two side neighbours is the smaller one, an edge runs there:
// the corner of E beyond that edge line takes the colour of the nearer side
// neighbour. The second level also follows shallow and steep edges, which
// cut a longer wedge off the texel.
//
// Variants set:
//   XBR_LEVEL     1, or 2 for the shallow and steep edges
//   XBR_SOFTNESS  width of the blend across the edge line, in target pixels
//                 (a pixel on the line itself takes half of each colour)

// Colours are compared in YUV weighted by hq's thresholds (48, 7 and 6 steps
// of Y, U and V): `weighed` maps a texel there once, after which a distance
// is the sum of the differences.
vec3 weighed(vec3 rgb) {
    return vec3(48.0, 7.0, 6.0) * (rgb_to_yuv * rgb);
}

float colour_distance(vec3 a, vec3 b) {
    return dot(abs(a - b), vec3(1.0));
}

bool same(vec3 a, vec3 b) {
    return colour_distance(a, b) < 0.05;
}

// How much of the target pixel lies beyond the line where `value` is 0;
// `gradient` is how much `value` grows across one target pixel.
float coverage(float value, float gradient) {
    return clamp(value / (gradient * XBR_SOFTNESS) + 0.5, 0.0, 1.0);
}

// One corner of the texel E, `q` the pixel's place in the texel measured
// towards that corner (1 at the corner). The neighbours come weighed, named
// as for the bottom-right corner:
//      B  C
//   D  E  F  F4
//   G  H  I  I4
//      H5 I5
// and F and H also as they are (`f_colour`, `h_colour`). Blends `colour`
// with the corner's new colour where an edge cuts.
vec3 corner(vec3 e, vec3 f, vec3 h, vec3 i, vec3 b, vec3 dd, vec3 c, vec3 g, vec3 f4, vec3 i4, vec3 h5, vec3 i5,
    vec3 f_colour, vec3 h_colour, vec2 q, vec2 step_size, vec3 colour) {
    float across = colour_distance(e, c) + colour_distance(e, g) + colour_distance(i, f4) + colour_distance(i, h5) +
                   4.0 * colour_distance(h, f);
    float along = colour_distance(h, dd) + colour_distance(h, i5) + colour_distance(f, i4) +
                  colour_distance(f, b) + 4.0 * colour_distance(e, i);
    if (!(across < along) || same(e, f) || same(e, h)) {
        return colour;
    }
    vec3 replacement = colour_distance(e, f) <= colour_distance(e, h) ? f_colour : h_colour;

    // The diagonal edge line x + y = 1.5 cuts off the corner's triangle.
    float amount = coverage(q.x + q.y - 1.5, step_size.x + step_size.y);
    if (XBR_LEVEL >= 2) {
        // A shallow edge continues through G, a steep one through C.
        if (2.0 * colour_distance(f, g) <= colour_distance(h, c) && !same(e, g) && !same(dd, g)) {
            amount = max(amount, coverage(0.5 * q.x + q.y - 1.0, 0.5 * step_size.x + step_size.y));
        }
        if (2.0 * colour_distance(h, c) <= colour_distance(f, g) && !same(e, c) && !same(b, c)) {
            amount = max(amount, coverage(q.x + 0.5 * q.y - 1.0, step_size.x + 0.5 * step_size.y));
        }
    }
    return mix(colour, replacement, amount);
}

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);
    vec2 inside = texels - cell;
    // How far one target pixel moves inside the texel.
    vec2 step_size = u_pixelDelta / u_texelDelta;

    // The 5x5 texels around E without their corners: the 21 the four corner
    // rules read, each fetched and weighed once.
    vec4 source = source_at((cell + 0.5) * u_texelDelta);
    vec3 t_0_0 = weighed(source.rgb);
    vec3 t_m1_m2 = weighed(texel(cell, vec2(-1.0, -2.0)));
    vec3 t_0_m2 = weighed(texel(cell, vec2(0.0, -2.0)));
    vec3 t_1_m2 = weighed(texel(cell, vec2(1.0, -2.0)));
    vec3 t_m2_m1 = weighed(texel(cell, vec2(-2.0, -1.0)));
    vec3 t_m1_m1 = weighed(texel(cell, vec2(-1.0, -1.0)));
    vec3 c_0_m1 = texel(cell, vec2(0.0, -1.0));
    vec3 t_0_m1 = weighed(c_0_m1);
    vec3 t_1_m1 = weighed(texel(cell, vec2(1.0, -1.0)));
    vec3 t_2_m1 = weighed(texel(cell, vec2(2.0, -1.0)));
    vec3 t_m2_0 = weighed(texel(cell, vec2(-2.0, 0.0)));
    vec3 c_m1_0 = texel(cell, vec2(-1.0, 0.0));
    vec3 t_m1_0 = weighed(c_m1_0);
    vec3 c_1_0 = texel(cell, vec2(1.0, 0.0));
    vec3 t_1_0 = weighed(c_1_0);
    vec3 t_2_0 = weighed(texel(cell, vec2(2.0, 0.0)));
    vec3 t_m2_1 = weighed(texel(cell, vec2(-2.0, 1.0)));
    vec3 t_m1_1 = weighed(texel(cell, vec2(-1.0, 1.0)));
    vec3 c_0_1 = texel(cell, vec2(0.0, 1.0));
    vec3 t_0_1 = weighed(c_0_1);
    vec3 t_1_1 = weighed(texel(cell, vec2(1.0, 1.0)));
    vec3 t_2_1 = weighed(texel(cell, vec2(2.0, 1.0)));
    vec3 t_m1_2 = weighed(texel(cell, vec2(-1.0, 2.0)));
    vec3 t_0_2 = weighed(texel(cell, vec2(0.0, 2.0)));
    vec3 t_1_2 = weighed(texel(cell, vec2(1.0, 2.0)));
    vec3 colour = source.rgb;
    colour = corner(t_0_0, t_1_0, t_0_1, t_1_1, t_0_m1, t_m1_0,
        t_1_m1, t_m1_1, t_2_0, t_2_1, t_0_2, t_1_2,
        c_1_0, c_0_1, inside, step_size, colour);
    colour = corner(t_0_0, t_m1_0, t_0_1, t_m1_1, t_0_m1, t_1_0,
        t_m1_m1, t_1_1, t_m2_0, t_m2_1, t_0_2, t_m1_2,
        c_m1_0, c_0_1, vec2(1.0 - inside.x, inside.y), step_size, colour);
    colour = corner(t_0_0, t_1_0, t_0_m1, t_1_m1, t_0_1, t_m1_0,
        t_1_1, t_m1_m1, t_2_0, t_2_m1, t_0_m2, t_1_m2,
        c_1_0, c_0_m1, vec2(inside.x, 1.0 - inside.y), step_size, colour);
    colour = corner(t_0_0, t_m1_0, t_0_m1, t_m1_m1, t_0_1, t_1_0,
        t_m1_1, t_1_m1, t_m2_0, t_m2_m1, t_0_m2, t_m1_m2,
        c_m1_0, c_0_m1, vec2(1.0) - inside, step_size, colour);
    o_color = vec4(colour, source.a);
}
