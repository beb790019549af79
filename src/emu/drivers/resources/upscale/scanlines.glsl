// Scan lines, and the CRT screens built on them. Each source line lights
// the upper half of its height fully and its lower half at SCAN_DARK, like
// the gap between a CRT's beam lines; a picture shown at about its own size
// alternates target rows instead. The CRT variants add a phosphor mask over
// the target's columns and a glow of the neighbourhood, which lights the
// gaps a little.
//
// Variants set:
//   SCAN_DARK     level of the dark half of each line (0 to 1)
//   SCAN_BEAM     1: bright pixels widen their beam into the gap
//   SCAN_SHARP    horizontal sharpness: 1 is a plain blend between texels
//   SCAN_MASK     0 none, 1 aperture grille, 2 slot mask
//   SCAN_GLOW     share of the neighbourhood's glow
//   SCAN_TV       1: a warmer, more saturated television picture

vec3 mask_at(vec2 pixel) {
    if (SCAN_MASK == 0) {
        return vec3(1.0);
    }
    float column = pixel.x;
    if (SCAN_MASK == 2) {
        // Slots: every other band of three rows shifts the triads by half.
        column += mod(floor(pixel.y / 3.0), 2.0) * 1.5;
    }
    float phase = mod(floor(column), 3.0);
    vec3 m = vec3(0.55);
    if (phase < 0.5) {
        m.r = 1.0;
    } else if (phase < 1.5) {
        m.g = 1.0;
    } else {
        m.b = 1.0;
    }
    // The mask's average brightness is made up again.
    return m * (3.0 / 2.1);
}

// How much of the lines' lower halves lies above `y` (in source texels).
float lower_halves_to(float y) {
    return floor(y) * 0.5 + max(fract(y) - 0.5, 0.0);
}

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);

    // Along the line: a blend between neighbouring texels, steepened by
    // SCAN_SHARP around the middle between them.
    float x = texels.x - 0.5;
    float left = floor(x);
    float t = clamp((x - left - 0.5) * SCAN_SHARP + 0.5, 0.0, 1.0);
    vec3 colour = mix(texel(vec2(left, cell.y), vec2(0.0)), texel(vec2(left, cell.y), vec2(1.0, 0.0)), t);

    float dark = SCAN_DARK;
    if (SCAN_BEAM == 1) {
        dark = mix(SCAN_DARK, 0.9, luma(colour));
    }
    // The share of the pixel's height that lies in lower halves of lines:
    // at odd scales the middle row straddles both halves.
    float dark_share;
    if (u_pixelDelta.y < 0.75 * u_texelDelta.y) {
        float height = u_pixelDelta.y / u_texelDelta.y;
        dark_share = (lower_halves_to(texels.y + 0.5 * height) - lower_halves_to(texels.y - 0.5 * height)) / height;
    } else {
        dark_share = mod(floor(gl_FragCoord.y), 2.0);
    }
    float line = mix(1.0, dark, dark_share);

    vec3 result = colour * line * mask_at(gl_FragCoord.xy);
    if (SCAN_GLOW > 0.0) {
        vec3 around = vec3(0.0);
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                around += texel(cell, vec2(float(i), float(j)));
            }
        }
        result = result * (1.0 - SCAN_GLOW) + around / 9.0 * SCAN_GLOW;
    }
    if (SCAN_TV == 1) {
        float grey = luma(result);
        result = mix(vec3(grey), result, 1.15) * vec3(1.04, 1.0, 0.93);
    }
    o_color = vec4(clamp(result, 0.0, 1.0), source_at((cell + 0.5) * u_texelDelta).a);
}
