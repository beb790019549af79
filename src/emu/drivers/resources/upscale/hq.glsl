// An hq-style scaler: each quarter of a source texel looks at the three
// neighbours towards its corner. Where the two side neighbours agree with
// each other and both differ from the texel, an edge cuts the corner and
// the quarter blends towards them, more the nearer it lies to the corner; a
// lone diagonal neighbour that differs softens the corner a little. Colours
// "differ" by hq's YUV thresholds, so flat areas and gentle gradients stay
// as they are.
bool differs(vec3 a, vec3 b) {
    vec3 d = abs(rgb_to_yuv * (a - b));
    return d.x > 48.0 / 255.0 || d.y > 7.0 / 255.0 || d.z > 6.0 / 255.0;
}

// The quarter of the texel at `cell` towards `towards`, `q` the pixel's
// place in it (0.5 at the texel's middle, 1 at its corner).
vec3 quarter(vec2 cell, vec2 towards, vec2 q, vec3 e) {
    vec3 side = texel(cell, vec2(towards.x, 0.0));
    vec3 up = texel(cell, vec2(0.0, towards.y));
    vec3 diagonal = texel(cell, towards);
    if (differs(e, side) && differs(e, up) && !differs(side, up)) {
        float weight = clamp((q.x + q.y - 1.25) * 1.6, 0.0, 1.0) * 0.875;
        return mix(e, (side + up) * 0.5, weight);
    }
    if (differs(e, diagonal) && !differs(e, side) && !differs(e, up)) {
        float weight = clamp((q.x + q.y - 1.5) * 2.0, 0.0, 1.0) * 0.25;
        return mix(e, diagonal, weight);
    }
    return e;
}

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);
    vec2 inside = texels - cell;
    vec2 towards = vec2(inside.x < 0.5 ? -1.0 : 1.0, inside.y < 0.5 ? -1.0 : 1.0);
    vec2 q = abs(inside - 0.5) + 0.5;
    vec4 source = source_at((cell + 0.5) * u_texelDelta);
    vec3 e = source.rgb;

    // At odd scales a column or row of pixels lies on the texel's middle: it
    // belongs to both halves and takes the mean of them, so that an edge and
    // its mirror image come out alike.
    vec2 step_size = u_pixelDelta / u_texelDelta;
    bool middle_x = abs(inside.x - 0.5) < 0.25 * step_size.x;
    bool middle_y = abs(inside.y - 0.5) < 0.25 * step_size.y;
    vec3 result = quarter(cell, towards, q, e);
    float count = 1.0;
    if (middle_x) {
        result += quarter(cell, vec2(-towards.x, towards.y), q, e);
        count += 1.0;
    }
    if (middle_y) {
        result += quarter(cell, vec2(towards.x, -towards.y), q, e);
        count += 1.0;
    }
    if (middle_x && middle_y) {
        result += quarter(cell, -towards, q, e);
        count += 1.0;
    }
    o_color = vec4(result / count, source.a);
}
