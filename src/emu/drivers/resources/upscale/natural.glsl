// Natural-vision colour: a little more contrast, then more saturation in
// YIQ, where hue stays put while the chroma grows.
const mat3 rgb_to_yiq = mat3(0.299, 0.596, 0.211, 0.587, -0.274, -0.523, 0.114, -0.322, 0.312);
const mat3 yiq_to_rgb = mat3(1.0, 1.0, 1.0, 0.956, -0.272, -1.106, 0.621, -0.647, 1.703);

void main() {
    vec4 c = source_at(r_texcoord);
    vec3 yiq = rgb_to_yiq * pow(c.rgb, vec3(1.15));
    yiq.yz *= 1.25;
    o_color = vec4(clamp(yiq_to_rgb * yiq, 0.0, 1.0), c.a);
}
