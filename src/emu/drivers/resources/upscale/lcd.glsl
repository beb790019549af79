// An LCD's grid: each source texel is a cell with a darker gap along its
// right and lower edges, as between a handheld screen's pixels. The gap is
// at least one target pixel wide, so it shows at every scale.
//
// Variants set:
//   LCD_CHEAP    1: hard gaps and no adaptation (for slow GPUs); 0: soft
//                gaps that bright cells bleed into

const float gap = 0.15;
const float gap_dark = 0.55;

void main() {
    vec2 texels = r_texcoord / u_texelDelta;
    vec2 cell = floor(texels);
    vec2 inside = texels - cell;
    vec4 source = source_at((cell + 0.5) * u_texelDelta);
    vec3 colour = source.rgb;
    vec2 width = max(vec2(gap), 0.99 * u_pixelDelta / u_texelDelta);

    float grid;
    if (LCD_CHEAP == 1) {
        vec2 open = step(inside, vec2(1.0) - width);
        grid = mix(gap_dark, 1.0, open.x * open.y);
        colour *= grid * 1.1;
    } else {
        vec2 open = vec2(1.0) - smoothstep(vec2(1.0) - 1.5 * width, vec2(1.0) - 0.5 * width, inside);
        grid = mix(gap_dark, 1.0, open.x * open.y);
        // Bright cells light their gaps more.
        grid = mix(grid, 1.0, 0.3 * luma(colour));
        colour *= grid * 1.15;
    }
    o_color = vec4(clamp(colour, 0.0, 1.0), source.a);
}
