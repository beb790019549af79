// What every upscale filter starts from. The driver puts the version line
// in front (GLSL ES 3.00 on OpenGL ES, GLSL 1.40 on desktop GL), so the
// text must compile as both.
precision highp float;

in vec2 r_texcoord;
out vec4 o_color;

// The driver never sets the sampler: the source picture is on unit 0.
uniform sampler2D u_source;
// One source texel and one target pixel, in texture coordinates.
uniform vec2 u_texelDelta;
uniform vec2 u_pixelDelta;

// The picture's texture repeats (GL's default wrap): reads past its border
// are held to the border texels' centres, so that the far side never bleeds
// in, whatever the texture's filtering.
vec4 source_at(vec2 uv) {
    vec2 half_texel = 0.5 / vec2(textureSize(u_source, 0));
    return texture(u_source, clamp(uv, half_texel, vec2(1.0) - half_texel));
}

// The source texel `offset` texels away from `cell`, sampled at its centre
// so that the frontend's filtering setting does not blur it.
vec3 texel(vec2 cell, vec2 offset) {
    return source_at((cell + offset + 0.5) * u_texelDelta).rgb;
}

float luma(vec3 c) {
    return dot(c, vec3(0.299, 0.587, 0.114));
}

// Columns of the RGB to YUV matrix (BT.601).
const mat3 rgb_to_yuv = mat3(0.299, -0.169, 0.499, 0.587, -0.331, -0.418, 0.114, 0.499, -0.0813);

