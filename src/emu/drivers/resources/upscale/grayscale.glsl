void main() {
    vec4 c = source_at(r_texcoord);
    o_color = vec4(vec3(luma(c.rgb)), c.a);
}
