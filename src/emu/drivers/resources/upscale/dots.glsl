// Dot-matrix looks: every source texel is a round dot on a dark ground.
//
// Variants set:
//   DOT_SPREAD   1: each pixel sums the glow of the nine nearest dots; 0
//                (the cheap form): only its own dot, with a hard rim
//   DOT_PSP      1: the colours of a PSP-style handheld screen

// A handheld LCD's narrower gamut, applied in linear light.
const mat3 psp_gamut = mat3(0.87, 0.08, 0.02, 0.11, 0.86, 0.08, 0.02, 0.06, 0.90);

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);
    vec2 inside = texels - cell - 0.5;
    vec4 source = source_at((cell + 0.5) * u_texelDelta);

    vec3 colour;
    if (DOT_SPREAD == 1) {
        colour = vec3(0.0);
        for (int j = -1; j <= 1; ++j) {
            for (int i = -1; i <= 1; ++i) {
                vec2 offset = vec2(float(i), float(j));
                float distance = length(inside - offset);
                colour += texel(cell, offset) * exp(-4.0 * distance * distance);
            }
        }
        colour *= 1.1;
    } else {
        float distance = length(inside);
        float dot_weight = 1.0 - smoothstep(0.35, 0.5, distance);
        colour = source.rgb * (0.3 + 0.7 * dot_weight) * 1.15;
    }
    if (DOT_PSP == 1) {
        colour = pow(psp_gamut * pow(clamp(colour, 0.0, 1.0), vec3(2.2)), vec3(1.0 / 2.2));
    }
    o_color = vec4(clamp(colour, 0.0, 1.0), source.a);
}
