// Anti-aliasing with a colour lift. The luma gradient of the 3x3 texels
// around the pixel's texel gives the direction of an edge there; the pixel
// takes the mean of the picture along that direction, over two texels. A
// staircase so becomes a straight ramp, one texel wide, that moves with the
// pixel's place inside the texel, while an edge along the texel grid, whose
// texels along it agree, stays as sharp as they are. Flat areas have no
// gradient and keep their texel. Then the colour gets a little more
// saturation.
const float min_gradient = 0.04;
const int taps = 8;
const float saturation = 1.15;

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);
    vec4 source = source_at((cell + 0.5) * u_texelDelta);

    float nw = luma(texel(cell, vec2(-1.0, -1.0)));
    float n = luma(texel(cell, vec2(0.0, -1.0)));
    float ne = luma(texel(cell, vec2(1.0, -1.0)));
    float w = luma(texel(cell, vec2(-1.0, 0.0)));
    float e = luma(texel(cell, vec2(1.0, 0.0)));
    float sw = luma(texel(cell, vec2(-1.0, 1.0)));
    float s = luma(texel(cell, vec2(0.0, 1.0)));
    float se = luma(texel(cell, vec2(1.0, 1.0)));
    // Sobel: how the luma grows to the right and downwards.
    vec2 gradient = vec2((ne + 2.0 * e + se) - (nw + 2.0 * w + sw), (sw + 2.0 * s + se) - (nw + 2.0 * n + ne));
    float strength = length(gradient);

    vec3 colour = source.rgb;
    if (strength > min_gradient) {
        // Along the edge, scaled so that the larger step is one texel: the
        // taps then cross two whole texels in that axis.
        vec2 along = vec2(-gradient.y, gradient.x) / strength;
        along /= max(abs(along.x), abs(along.y));
        vec3 sum = vec3(0.0);
        for (int k = 0; k < taps; ++k) {
            float t = (float(k) + 0.5) / float(taps) * 2.0 - 1.0;
            sum += texel(floor(texels + t * along), vec2(0.0));
        }
        colour = sum / float(taps);
    }

    float grey = luma(colour);
    o_color = vec4(clamp(mix(vec3(grey), colour, saturation), 0.0, 1.0), source.a);
}
