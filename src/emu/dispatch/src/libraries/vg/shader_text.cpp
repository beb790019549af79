// Pure functions; any thread.

#include "libraries/vg/shader_text.h"
#include "libraries/vg/gauss.h"

namespace tavrin::gnuVG {

namespace {
// Assembles GLSL source line by line from the bits of a capability set. The vertex and fragment
// builders test the same bits, so that each input the fragment text declares has a matching output
// in the vertex text; a change to one side needs the same change on the other. In the fragment
// text the paint kind first produces a colour named c, and then image alpha, mask, colour
// transform and final image alpha are applied in that order. The uniform names must agree with the
// name table of the Shader class.
struct text {
    std::string s;
    void line(const char *l) {
        s += l;
        s += '\n';
    }
};

// The paint kind is a number and not a set of flags (pattern, 3, contains the bits of linear and
// radial), so it is compared after masking. 0x1003 needs coordinates because of its alpha bit,
// 0x0004 because its paint is an image.
bool uses_texture_coordinates(u32 c) {
    return (c & (caps::image_alpha_to_paint | caps::image_alpha_to_final)) != 0 ||
           (c & caps::paint_mask) == caps::image;
}
} // namespace

// Desktop GLSL 1.40 has no layout locations for vertex inputs of its own, so the extension is
// required there; ES 3.00 has them built in.
std::string shader_version_header(bool strict) {
    return strict ? "#version 300 es\n" : "#version 140\n#extension GL_ARB_explicit_attrib_location : require\n";
}

std::string build_vertex_shader_text(u32 c) {
    const u32 p = c & caps::paint_mask;
    text t;
    t.line("uniform mat4 modelview_projection;");
    t.line("layout (location = 0) in vec2 v_position;");
    if (c & caps::pre_translation) {
        t.line("uniform vec2 pre_translation;");
    }
    if (c & caps::mask) {
        t.line("out vec2 v_maskCoord;");
    }
    if (p == caps::pattern) {
        t.line("uniform mat4 p_projection;");
        t.line("out vec4 p_textureCoord;");
    }
    if (uses_texture_coordinates(c)) {
        t.line("layout (location = 1) in vec2 a_textureCoord;");
        t.line("uniform mat3 u_textureMatrix;");
        t.line("out vec2 v_textureCoord;");
    }
    // gradient_coord depends on the spread bits and not on the paint kind, yet the linear and
    // radial fragment code reads it. A gradient set must therefore carry a spread mode as well.
    if (c & caps::spread_mask) {
        t.line("uniform mat4 surf2paint;");
        t.line("out vec2 gradient_coord;");
    }
    t.line("void main() {");
    if (c & caps::pre_translation) {
        t.line("  gl_Position = modelview_projection * vec4(v_position + pre_translation, 0.0, 1.0);");
    } else {
        t.line("  gl_Position = modelview_projection * vec4(v_position, 0.0, 1.0);");
    }
    if (c & caps::mask) {
        // Maps clip space from -1..1 to 0..1, so x = -0.5 samples the mask at 0.25. There is no
        // division by w, which relies on the matrix leaving w at 1.
        t.line("  v_maskCoord = vec2(gl_Position.x * 0.5 + 0.5, gl_Position.y * 0.5 + 0.5);");
    }
    if (p == caps::pattern) {
        // The input is the projected position, so p_projection has to start from clip space and
        // not from path coordinates. The same holds for surf2paint below.
        t.line("  p_textureCoord = p_projection * vec4(gl_Position.xy, 0.0, 1.0);");
    }
    if (uses_texture_coordinates(c)) {
        t.line("  v_textureCoord = a_textureCoord;");
    }
    if (c & caps::spread_mask) {
        t.line("  vec4 gc_tmp = surf2paint * gl_Position;");
        t.line("  gradient_coord = vec2(gc_tmp.x, gc_tmp.y);");
    }
    t.line("}");
    return t.s;
}

std::string build_fragment_shader_text(u32 c) {
    const u32 p = c & caps::paint_mask;
    const bool gradient = p == caps::linear || p == caps::radial;
    const bool blur = (c & (caps::gauss_horizontal | caps::gauss_vertical)) != 0;
    text t;
    // ES fragment shaders have no default precision for float, so the text would not compile there
    // without this line.
    t.line("precision highp float;");
    t.line("out vec4 o_color;");
    if (c & caps::spread_mask) {
        t.line("in vec2 gradient_coord;");
    }
    if (c & caps::mask) {
        t.line("in vec2 v_maskCoord;");
        t.line("uniform sampler2D m_texture;");
    }
    if (c & caps::color_transform) {
        t.line("uniform vec4 ctransform_scale;");
        t.line("uniform vec4 ctransform_bias;");
    }
    if (gradient) {
        t.line("uniform vec4 stop_colors[32];");
        t.line("uniform float stop_invfactor[32];");
        t.line("uniform float stop_offsets[32];");
        t.line("uniform int nr_stops;");
        t.line("uniform int color_ramp_mode;");
        if (p == caps::linear) {
            t.line("uniform vec2 linear_normal;");
            t.line("uniform vec2 linear_start;");
            t.line("uniform float linear_length;");
        } else {
            t.line("uniform vec4 radial;");
            t.line("uniform float radius2;");
            t.line("uniform float radial_denom;");
        }
    } else if (p == caps::pattern) {
        t.line("in vec4 p_textureCoord;");
        t.line("uniform sampler2D p_texture;");
    } else {
        t.line("uniform vec4 v_color;");
    }
    if (uses_texture_coordinates(c)) {
        t.line("in vec2 v_textureCoord;");
        t.line("uniform sampler2D u_textureSampler;");
    }
    if (blur) {
        t.line("uniform vec4 pxl_n_half_pxl_size;");
        // The helper must stand before main, which calls it. Its kernel number comes from bits 16
        // to 23: 0x70403 is a horizontal blur of a pattern with kernel 7.
        t.s += GenerateGaussFunctionCode(static_cast<int>(caps::kernel_of(c)), true);
    }
    t.line("");
    t.line("void main() {");
    if (c & caps::mask) {
        t.line("  vec4 m = texture( m_texture, v_maskCoord );");
    }
    if (p == caps::flat) {
        t.line("  vec4 c = v_color;");
    } else if (p == caps::linear) {
        t.line("  vec2 BA = gradient_coord - linear_start;");
        // A cross product with the normal measures the way along the gradient. With start (0,0),
        // normal (0,1) and length 100, the point (25,7) gives (25*1 - 7*0) / 100 = 0.25.
        t.line("  float g = ((BA.x*linear_normal.y) - (BA.y*linear_normal.x)) / linear_length;");
    } else if (p == caps::radial) {
        t.line("  vec2 dxy = gradient_coord - radial.xy;");
        // With radial all zero, radius2 = 100 and radial_denom = 0.01, a point 5 units away gives
        // sqrt(100 * 25) * 0.01 = 0.5, half of the radius 10.
        t.line("  float g = dot(dxy, radial.zw);");
        t.line("  float h = dxy.x * radial.w - dxy.y * radial.z;");
        t.line("  g += sqrt(radius2 * dot(dxy, dxy) - h*h);");
        t.line("  g *= radial_denom;");
    }
    if (gradient) {
        switch (c & caps::spread_mask) {
        case caps::spread_pad:
            t.line("    g = clamp(g, 0.0, 1.0);");
            break;
        case caps::spread_repeat:
            t.line("    g = mod(g, 1.0);");
            break;
        case caps::spread_reflect:
            // Odd periods run backwards: which period it is comes from g
            // before it is wrapped.
            t.line("    float uneven;");
            // Adding 0.6 turns a half into 1 and zero into 0, with room for rounding. For g = 1.25
            // the floor is 1, uneven is 1 and 0.25 becomes 0.75; for g = 2.25 uneven is 0 and 0.25
            // stays.
            t.line("    uneven = floor(0.6 + mod(abs(floor(g))/2.0, 1.0));");
            t.line("    g = mod(g, 1.0);");
            t.line("    g = g * (1.0 - uneven) + (1.0 - g) * uneven;");
            break;
        default:
            break;
        }
        // The colour between the two stops around g; the first and the
        // last stop beyond them.
        t.line("  vec4 c = stop_colors[nr_stops - 1];");
        // The first stop at or above g ends the search, so offsets must ascend. With offsets 0,
        // 0.5 and 1, g = 0.75 stops at i = 2 and mixes both colours by 0.5. Two stops at the same
        // offset make a hard edge there.
        t.line("  if(g <= stop_offsets[0]) {");
        t.line("    c = stop_colors[0];");
        t.line("  } else {");
        t.line("    for(int i = 1; i < nr_stops; i++) {");
        t.line("      if(g <= stop_offsets[i]) {");
        t.line("        float span = stop_offsets[i] - stop_offsets[i - 1];");
        t.line("        float coef = span > 0.0 ? (g - stop_offsets[i - 1]) / span : 1.0;");
        t.line("        c = mix(stop_colors[i - 1], stop_colors[i], coef);");
        t.line("        break;");
        t.line("      }");
        t.line("    }");
        t.line("  }");
    }
    if (p == caps::pattern) {
        if (!blur) {
            t.line("  vec4 c = texture( p_texture, p_textureCoord.xy );");
        } else {
            // One draw blurs along one axis, and horizontal wins if both bits are set. The half
            // texel goes in first and the full texel second.
            const bool horizontal = (c & caps::gauss_horizontal) != 0;
            t.line("  vec4 c = GaussianBlur( p_texture, p_textureCoord.xy, ");
            t.s += std::string(20, ' ') + "vec2( " +
                   (horizontal ? "pxl_n_half_pxl_size.z, 0" : "0, pxl_n_half_pxl_size.w") + " ),\n";
            t.s += std::string(20, ' ') + "vec2( " +
                   (horizontal ? "pxl_n_half_pxl_size.x, 0" : "0, pxl_n_half_pxl_size.y") + " ) );\n";
        }
    } else if (p == caps::image) {
        t.line("  vec4 c = texture( u_textureSampler, v_textureCoord.xy );");
    }
    if (c & caps::image_alpha_to_paint) {
        t.line("  c.a *= texture(u_textureSampler, v_textureCoord).a;");
    }
    if (c & caps::mask) {
        // The mask scales all four channels, unlike the image alpha above, which touches c.a
        // alone.
        t.line("  c = m.a * c;");
    }
    if (c & caps::color_transform) {
        t.line("  o_color.r = c.r * ctransform_scale.r + ctransform_bias.r;");
        t.line("  o_color.g = c.g * ctransform_scale.g + ctransform_bias.g;");
        t.line("  o_color.b = c.b * ctransform_scale.b + ctransform_bias.b;");
        t.line("  o_color.a = c.a * ctransform_scale.a + ctransform_bias.a;");
    } else {
        t.line("  o_color = c;");
    }
    if (c & caps::image_alpha_to_final) {
        // The transform can push alpha past 1, so it is clamped before the multiplication: 1.6
        // with an image alpha of 0.5 gives 0.5 and not 0.8.
        t.line("  o_color.a = clamp(o_color.a, 0.0, 1.0) * texture(u_textureSampler, v_textureCoord).a;");
    }
    t.line("}");
    return t.s;
}

} // namespace tavrin::gnuVG
