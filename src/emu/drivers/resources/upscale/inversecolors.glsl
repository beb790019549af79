void main() {
    vec4 c = source_at(r_texcoord);
    o_color = vec4(vec3(1.0) - c.rgb, c.a);
}
