// GLSL text for the OpenGL ES 1 fixed-function states, in the desktop 1.40
// and the OpenGL ES 3.0 dialects. Pure functions; the OS thread calls them.

#include "libraries/gles1/gles1_shaderman.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavrin::dispatch {

namespace {

// Inverts by cofactors: b00 to b05 are the 2x2 minors of the first two columns, b06 to b11 those
// of the last two, and det combines the pairs. The result is divided by det, so the matrix must be
// invertible. The text joins the desktop vertex shader alone; the ES form calls the built-in
// inverse instead.
constexpr const char *inverse_function = R"(mat4 tavrinInverse(mat4 m) {
	float a00 = m[0][0], a01 = m[0][1], a02 = m[0][2], a03 = m[0][3];
	float a10 = m[1][0], a11 = m[1][1], a12 = m[1][2], a13 = m[1][3];
	float a20 = m[2][0], a21 = m[2][1], a22 = m[2][2], a23 = m[2][3];
	float a30 = m[3][0], a31 = m[3][1], a32 = m[3][2], a33 = m[3][3];
	float b00 = a00 * a11 - a01 * a10;
	float b01 = a00 * a12 - a02 * a10;
	float b02 = a00 * a13 - a03 * a10;
	float b03 = a01 * a12 - a02 * a11;
	float b04 = a01 * a13 - a03 * a11;
	float b05 = a02 * a13 - a03 * a12;
	float b06 = a20 * a31 - a21 * a30;
	float b07 = a20 * a32 - a22 * a30;
	float b08 = a20 * a33 - a23 * a30;
	float b09 = a21 * a32 - a22 * a31;
	float b10 = a21 * a33 - a23 * a31;
	float b11 = a22 * a33 - a23 * a32;
	float det = b00 * b11 - b01 * b10 + b02 * b09 + b03 * b08 - b04 * b07 + b05 * b06;
	return mat4(
		a11 * b11 - a12 * b10 + a13 * b09,
		a02 * b10 - a01 * b11 - a03 * b09,
		a31 * b05 - a32 * b04 + a33 * b03,
		a22 * b04 - a21 * b05 - a23 * b03,
		a12 * b08 - a10 * b11 - a13 * b07,
		a00 * b11 - a02 * b08 + a03 * b07,
		a32 * b02 - a30 * b05 - a33 * b01,
		a20 * b05 - a22 * b02 + a23 * b01,
		a10 * b10 - a11 * b08 + a13 * b06,
		a01 * b08 - a00 * b10 - a03 * b06,
		a30 * b04 - a31 * b02 + a33 * b00,
		a21 * b02 - a20 * b04 - a23 * b00,
		a11 * b07 - a10 * b09 - a12 * b06,
		a00 * b09 - a01 * b07 + a02 * b06,
		a31 * b01 - a30 * b03 - a32 * b00,
		a20 * b03 - a21 * b01 + a22 * b00) / det;
}
)";

// The light of one form: directional, positional, or a positional spot
// light. The form is known on the host, so no vertex runs another form's code.
enum class light_form { directional, positional, spot };

// The definition written by light_function and the calls written by generate_gl_vertex_shader both
// take the name from here, so the two cannot drift apart. The default label stands for spot.
const char *light_function_name(light_form form) {
    switch (form) {
    case light_form::directional:
        return "calculateDirectionalLight";
    case light_form::positional:
        return "calculatePositionalLight";
    default:
        return "calculateSpotLight";
    }
}

// Writes one GLSL function that returns a light's whole contribution at the current vertex.
// Besides its parameters it reads mMyPos, uMaterialShininess and uMaterialSpecular as globals, so
// main must have set mMyPos before the call. The normal is used at the length it arrives with;
// unit length depends on the normalize and rescale steps in main.
std::string light_function(light_form form) {
    std::string text = fmt::format("vec4 {}(TLightInfo info, vec3 normal, vec4 explicitAmbient, vec4 explicitDiffuse) "
                                   "{{\n\tvec3 lightDir;\n\tfloat attenuation = 1.0;\n",
                                   light_function_name(form));
    // A directional light has no distance, so attenuation stays at its initial 1.0 and the xyz of
    // mDirOrPosition is itself the direction towards the light.
    if (form == light_form::directional) {
        text += "\tlightDir = normalize(info.mDirOrPosition.xyz);\n";
    } else {
        // Positional and spot lights share this part. lightDir runs from the vertex to the light
        // in eye space, and attenuation is 1 / (x + y*d + z*d*d): with (1, 0, 0.25) at distance 2
        // it is 1 / (1 + 0 + 1) = 0.5.
        text += R"(	vec3 toLight = info.mDirOrPosition.xyz - mMyPos.xyz;
	float dist = length(toLight);
	lightDir = normalize(toLight);
	attenuation = 1.0 / (info.mAttenuation.x + dist * info.mAttenuation.y + dist * dist * info.mAttenuation.z);
)";
    }
    // The half vector uses a fixed viewer direction of (0, 0, 1) instead of the direction to the
    // eye. The power is written as exp(s * log(x)), which needs x above zero, hence the test; x =
    // 0.5 with shininess 2 gives 0.25. A vertex facing away from the light gets no highlight, even
    // where the half vector would give one.
    text += R"(	float diffuseFactor = max(dot(normal, lightDir), 0.0);
	float specularFactor = max(dot(normal, normalize(lightDir + vec3(0.0, 0.0, 1.0))), 0.0);
	if (diffuseFactor > 0.0 && specularFactor > 0.0) {
		specularFactor = exp(uMaterialShininess * log(specularFactor));
	} else {
		specularFactor = 0.0;
	}
	vec4 ambient = info.mAmbient * explicitAmbient;
	vec4 diffuse = info.mDiffuse * diffuseFactor * explicitDiffuse;
	vec4 specular = info.mSpecular * specularFactor * uMaterialSpecular;
	float spotFactor = 1.0;
)";
    // lightDir points towards the light, so the dot product is 1 on the axis only when mSpotDir
    // points that way too. The cutoff is in degrees: with 60 the limit is cos 60 = 0.5, so a
    // vertex 70 degrees off axis (0.34) gets nothing, while one at 45 degrees (0.71) gets 0.71
    // raised to the exponent.
    if (form == light_form::spot) {
        text += R"(	float spotAngle = dot(lightDir, normalize(info.mSpotDir));
	if (spotAngle < cos(radians(info.mSpotCutoff))) {
		spotFactor = 0.0;
	} else {
		spotFactor = pow(spotAngle, info.mSpotExponent);
	}
)";
    }
    // Attenuation and the spot factor scale the ambient term as well, so a vertex outside the cone
    // gets no ambient from this light either. The alpha summed here does not survive: main
    // overwrites it after the last light.
    text += "\treturn attenuation * spotFactor * (ambient + diffuse + specular);\n}\n";
    return text;
}

// Light i has one bit in each of two eight-bit groups. The directional bit is tested first, so it
// wins if the spot bit is set as well; neither bit means positional.
light_form form_of_light(u64 flags, int i) {
    if (flags & (u64{1} << (gles1_vertex::light_directional_shift + i))) {
        return light_form::directional;
    }
    return (flags & (u64{1} << (gles1_vertex::light_spot_shift + i))) ? light_form::spot : light_form::positional;
}

// The mask holds two bits per unit, unit 0 lowest, and zero means the unit takes no part. Mask 9
// (binary 001001) has unit 0 at 1, unit 1 at 2 and unit 2 inactive. The fragment generator gives
// the values 1 to 3 their meaning.
bool unit_active(u32 mask, int u) {
    return ((mask >> (2 * u)) & 3) != 0;
}

// Environment words carry the scales above bit 38 (see the draw
// preparation): 0, 1 or 2 for a scale of 1, 2 or 4.
u32 rgb_scale_code(u64 word) {
    return static_cast<u32>((word >> 39) & 3);
}
u32 alpha_scale_code(u64 word) {
    return static_cast<u32>((word >> 41) & 3);
}

// Whether a combiner of this unit reads the texture of a unit that takes
// no part in the draw.
bool reads_inactive_unit(const gles_texture_env_info &env, u32 mask) {
    // Counts the arguments the function really uses: replace (0) takes one, interpolate (4) three,
    // the others two. Sources in unused slots must not count, since they never reach the shader
    // text.
    u32 used_rgb = env.combine_rgb() == 0 ? 1 : env.combine_rgb() == 4 ? 3 : 2;
    const u32 used_a = env.combine_a() == 0 ? 1 : env.combine_a() == 4 ? 3 : 2;
    // A dot product as the alpha function reads the first two colour
    // arguments, whatever the colour function takes.
    if (env.combine_a() >= 6 && env.combine_rgb() != 7) {
        // With a colour replace and a dot product for alpha, used_rgb would be 1 although the dot
        // product also reads the second colour argument.
        used_rgb = std::max<u32>(used_rgb, 2);
    }
    for (u32 i = 0; i < 3; ++i) {
        // An unused slot is replaced by source 0, the unit's own texture, which cannot trip the
        // test below.
        for (const u32 source : {i < used_rgb ? env.src_rgb(static_cast<int>(i)) : 0u,
                                 i < used_a ? env.src_a(static_cast<int>(i)) : 0u}) {
            // Sources 1 to 3 name the textures of units 0 to 2. With mask 1, source 2 means unit
            // 1, which is inactive: its pixelTex1 is never declared, and a shader that used it
            // would not compile.
            if (source >= 1 && source <= 3 && !unit_active(mask, static_cast<int>(source - 1))) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

// Reduces the state to what changes the vertex shader text, so that draws differing only in
// ignored state share a key. Two states with different text must keep different keys: whenever
// generate_gl_vertex_shader starts to read another flag, check that this function does not clear
// it. The mask goes in from bit 54, its three two-bit fields filling bits 54 to 59.
u64 gles1_vertex_shader_key(u64 flags, u32 mask) {
    u64 key = (flags & ~(gles1_vertex::matrix_index_array | gles1_vertex::weight_array)) | (u64{mask} << 54);
    if (!(key & gles1_vertex::points)) {
        // The generator looks at the point size array only when drawing points.
        key &= ~gles1_vertex::point_size_array;
    }
    if (!(key & gles1_vertex::matrix_palette)) {
        // The number of vertex units matters only inside the matrix palette branch.
        key &= ~(u64{3} << gles1_vertex::vertex_units_shift);
    }
    if (!(key & gles1_vertex::lighting)) {
        key &= ~(u64{0x1FF} << 20);
    }
    // A light's form counts only while the light is on.
    static_assert(gles1_vertex::light_spot_shift == gles1_vertex::light_directional_shift + 8);
    // Dividing by the single bit light0 shifts the eight light switches down to bits 0 to 7.
    const u64 on = (key / gles1_vertex::light0) & 0xFF;
    // The directional and spot groups are adjacent, as asserted above, so one 16-bit mask covers
    // both. With lights 0 and 2 on, on is 0x05 and the mask 0x0505: the form bits of those two
    // lights stay and the other twelve are cleared.
    key &= ~(u64{0xFFFF} << gles1_vertex::light_directional_shift) |
           ((on | (on << 8)) << gles1_vertex::light_directional_shift);
    if (mask != 0) {
        for (int u = 0; u < 3; ++u) {
            if (!unit_active(mask, u)) {
                // No coordinate is written for an inactive unit, so whether it would come from an
                // array or a uniform makes no difference to the text.
                key &= ~(gles1_vertex::texcoord_array0 << u);
            }
        }
    }
    return key;
}

// Clears the comparison while the alpha test is off and the fog mode while fog is off, because the
// fragment generator reads those fields only under their switches. Stale values would otherwise
// split one shader over several keys.
u64 gles1_masked_fragment_word(u64 word) {
    if (!(word & gles1_fragment::alpha_test)) {
        word &= ~(u64{7} << gles1_fragment::alpha_func_shift);
    }
    if (!(word & gles1_fragment::fog)) {
        word &= ~(u64{3} << gles1_fragment::fog_mode_shift);
    }
    return word;
}

// Packs the words of the active units without gaps, and the mask kept in the key tells which unit
// each belongs to. With mask 0x11, units 0 and 2 are active, so their words land in key.env[0] and
// key.env[1] and env_count ends at 2. Entries of env for inactive units are not read.
gles1_fragment_key gles1_make_fragment_key(u64 fragment_state_flags, u32 mask, const gles_texture_env_info *env) {
    gles1_fragment_key key;
    key.word = gles1_masked_fragment_word(fragment_state_flags);
    key.mask = mask;
    for (int u = 0; u < 3; ++u) {
        if (unit_active(mask, u)) {
            key.env[key.env_count++] = env[u].word;
        }
    }
    return key;
}

// Collects the text in five strings, so a feature can add its declarations and its statements in
// one place, and joins them at the end. The order of the additions to main is the execution order
// in the shader: eye position, colour, normal, texture coordinates, then lighting, which uses the
// first three.
std::string generate_gl_vertex_shader(u64 flags, u32 mask, bool is_es) {
    std::string inputs, uniforms, outputs, functions, main;
    if (is_es) {
        inputs += "#version 300 es\nprecision highp float;\n";
    } else {
        // The version line must open the shader, so it goes into inputs, the first string joined.
        // GLSL 1.40 does not accept layout locations on vertex inputs by itself and needs the
        // extension; ES 3.0 has them built in.
        inputs += "#version 140\n#extension GL_ARB_explicit_attrib_location : require\n";
        functions += inverse_function;
    }
    inputs += "layout (location = 0) in vec4 inPosition;\n";
    if (flags & gles1_vertex::matrix_palette) {
        uniforms += "uniform mat4 uPaletteMat[16];\n";
    } else {
        uniforms += "uniform mat4 uViewModelMat;\n";
    }
    uniforms += "uniform mat4 uProjMat;\nuniform vec4 uPositionScale;\n";
    outputs += "out vec4 mMyPos;\n";
    main += "void main() {\n";
    if (flags & gles1_vertex::matrix_palette) {
        inputs += "layout (location = 6) in vec4 inMatrixIndices;\n";
        inputs += "layout (location = 7) in vec4 inWeights;\n";
        uniforms += "uniform float uWeightScale;\n";
        // The blended matrix is a local variable with the name of the uniform it replaces, so the
        // position and normal code below works unchanged in both cases.
        main += "\tmat4 uViewModelMat = mat4(0.0);\n";
        // The field stores the number of units less one: a stored 2 gives three terms, reading
        // components 0 to 2 of the indices and weights. The indices must stay within the 16
        // declared matrices.
        const u32 units = static_cast<u32>((flags >> gles1_vertex::vertex_units_shift) & 3) + 1;
        for (u32 j = 0; j < units; ++j) {
            main += fmt::format(
                "\tuViewModelMat += (inWeights[{0}] * uWeightScale) * uPaletteMat[int(inMatrixIndices[{0}])];\n", j);
        }
    }
    // The eye position first: the clip position is one matrix away from it,
    // where a product of the two matrices would be made for every vertex.
    main += "\tvec4 position = inPosition * uPositionScale;\n\tmMyPos = uViewModelMat * position;\n"
            "\tgl_Position = uProjMat * mMyPos;\n";
    if (flags & gles1_vertex::points) {
        uniforms += "uniform float uPointScale;\nuniform float uPointSizeFactor;\nuniform vec3 uPointAttenuation;\n"
                    "uniform vec2 uPointRange;\n";
        if (flags & gles1_vertex::point_size_array) {
            inputs += "layout (location = 11) in float inPointSize;\n";
            main += "\tfloat pointSize = inPointSize * uPointSizeFactor;\n";
        } else {
            uniforms += "uniform float uPointSize;\n";
            main += "\tfloat pointSize = uPointSize;\n";
        }
        // The size is divided by sqrt(a + b*d + c*d*d), with d the distance from the eye. With (0,
        // 0, 1), a size of 10 at distance 2 becomes 5. The clamp comes before uPointScale, so
        // uPointRange is in unscaled units.
        main += "\tfloat pointDistance = length(mMyPos.xyz);\n\tpointSize *= inversesqrt(dot(uPointAttenuation, "
                "vec3(1.0, pointDistance, pointDistance * pointDistance)));\n\tgl_PointSize = clamp(pointSize, "
                "uPointRange.x, uPointRange.y) * uPointScale;\n";
    }
    if (flags & gles1_vertex::color_array) {
        inputs += "layout (location = 1) in vec4 inColor;\n";
        main += "\tmFrontColor = mBackColor = inColor;\n";
    } else {
        uniforms += "uniform vec4 uColor;\n";
        main += "\tmFrontColor = mBackColor = uColor;\n";
    }
    outputs += "out vec4 mFrontColor;\nout vec4 mBackColor;\n";
    main += "\tvec3 mNormal;\n";
    if (flags & gles1_vertex::normal_array) {
        inputs += "layout (location = 2) in vec3 inNormal;\n";
        main += "\tmNormal = inNormal;\n";
    } else {
        inputs += "uniform vec3 uNormal;\n";
        main += "\tmNormal = uNormal;\n";
    }
    // Normals need the inverse transpose to stay perpendicular under uneven scaling. The cut to
    // mat3 comes after the inversion; for an affine matrix that leaves the translation out of the
    // result.
    main += fmt::format("\tmat3 modelViewTrInv = mat3({}(transpose(uViewModelMat)));\n",
                        is_es ? "inverse" : "tavrinInverse");
    main += "\tmNormal = modelViewTrInv * mNormal;\n";
    if (flags & gles1_vertex::rescale_normal) {
        // Column 2 of the inverse transpose has length 1/s under a uniform scale s. A scale of 2
        // shrinks normals to 0.5, lenRescale is 0.5, and the factor 2 restores them. A zero length
        // leaves the normal alone instead of dividing by it.
        main += "\tfloat lenRescale = length(vec3(modelViewTrInv[2]));\n\tfloat rescale = 1.0;\n\tif (lenRescale > "
                "0.0) rescale = 1.0 / lenRescale;\n\tmNormal *= rescale;\n";
    }
    if (flags & gles1_vertex::normalize) {
        main += "\tmNormal = normalize(mNormal);\n";
    }
    for (int u = 0; u < 3; ++u) {
        // The output and the matrix are declared for all three units, but only active units get a
        // value. The fragment shader in turn declares an input only for active units that it
        // samples through mTexCoord.
        outputs += fmt::format("out vec4 mTexCoord{};\n", u);
        uniforms += fmt::format("uniform mat4 uTextureMat{};\n", u);
        if (!unit_active(mask, u)) {
            continue;
        }
        if (flags & (gles1_vertex::texcoord_array0 << u)) {
            // Units 0 to 2 take locations 3 to 5, between the normal at 2 and the matrix indices
            // at 6.
            inputs += fmt::format("layout (location = {}) in vec4 inTexCoord{};\n", 3 + u, u);
            main += fmt::format("\tmTexCoord{0} = uTextureMat{0} * inTexCoord{0};\n", u);
        } else {
            uniforms += fmt::format("uniform vec4 uTexCoord{};\n", u);
            main += fmt::format("\tmTexCoord{0} = uTextureMat{0} * uTexCoord{0};\n", u);
        }
    }
    uniforms += "uniform vec4 uMaterialAmbient;\nuniform vec4 uMaterialDiffuse;\nuniform vec4 uMaterialSpecular;\n"
                "uniform vec4 uMaterialEmission;\nuniform float uMaterialShininess;\nuniform vec4 uGlobalAmbient;\n";
    if (flags & gles1_vertex::lighting) {
        uniforms += "struct TLightInfo {\n\tvec4 mDirOrPosition;\n\tvec4 mAmbient;\n\tvec4 mDiffuse;\n\tvec4 "
                    "mSpecular;\n\tvec3 mSpotDir;\n\tfloat mSpotCutoff;\n\tfloat mSpotExponent;\n\tvec3 "
                    "mAttenuation;\n};\n";
        // Several lights can share a form, but GLSL rejects a second definition of the same
        // function, so each form is written once. The array is indexed by the values of light_form
        // and must grow with it.
        bool emitted[3] = {};
        for (int i = 0; i < 8; ++i) {
            const light_form form = form_of_light(flags, i);
            if ((flags & (gles1_vertex::light0 << i)) && !emitted[static_cast<int>(form)]) {
                emitted[static_cast<int>(form)] = true;
                functions += light_function(form);
            }
        }
        main += "\tvec4 gActualMaterialAmbient;\n\tvec4 gActualMaterialDiffuse;\n";
        if (flags & gles1_vertex::color_material) {
            // This copies the vertex colour, so it has to run before mFrontColor is overwritten
            // with the emission and global ambient below.
            main += "\tgActualMaterialAmbient = mFrontColor;\n\tgActualMaterialDiffuse = mFrontColor;\n";
        } else {
            main += "\tgActualMaterialAmbient = uMaterialAmbient;\n\tgActualMaterialDiffuse = uMaterialDiffuse;\n";
        }
        main += "\t// Clear color to make way for lighting\n\tmFrontColor = mBackColor = uMaterialEmission + "
                "uGlobalAmbient * gActualMaterialAmbient;\n";
        for (int i = 0; i < 8; ++i) {
            if (!(flags & (gles1_vertex::light0 << i))) {
                continue;
            }
            uniforms += fmt::format("uniform TLightInfo uLight{};\n", i);
            const char *calculate = light_function_name(form_of_light(flags, i));
            main += fmt::format(
                "\tmFrontColor += {}(uLight{}, mNormal, gActualMaterialAmbient, gActualMaterialDiffuse);\n", calculate,
                i);
            if (flags & gles1_vertex::two_side) {
                main += fmt::format(
                    "\tmBackColor += {}(uLight{}, -mNormal, gActualMaterialAmbient, gActualMaterialDiffuse);\n",
                    calculate, i);
            }
        }
        // Without two-sided lighting the back faces take the front result, so the fragment shader
        // can choose by gl_FrontFacing in either case.
        if (!(flags & gles1_vertex::two_side)) {
            main += "\tmBackColor = mFrontColor;\n";
        }
        // The lit colours are clamped per fragment, after interpolation, as
        // Mesa's OpenGL ES 1.1 does.
        main += "\t// The lit alpha is the diffuse material's alpha\n"
                "\tmFrontColor.a = mBackColor.a = gActualMaterialDiffuse.a;\n";
    }
    main += "}";
    // The light function reads uniforms and the eye position, so it follows
    // their declarations.
    return inputs + uniforms + outputs + functions + main;
}

// Returns the GLSL expression for one combiner argument. Unit 1 with source 0 and operand 3 gives
// "vec3((1.0 - pixelTex1.a))" for colour and "(1.0 - pixelTex1.a)" for alpha. Operands 0 and 1
// yield a vec3 whatever is_rgb says, so an alpha argument needs operand 2 or 3.
std::string generate_tex_env_source(int unit, u32 source, u32 operand, bool is_rgb) {
    std::string s;
    switch (source) {
    case 0:
        s = fmt::format("pixelTex{}", unit);
        break;
    case 1:
    case 2:
    case 3:
        s = fmt::format("pixelTex{}", source - 1);
        break;
    case 4:
        s = fmt::format("uTextureEnvColor{}", unit);
        break;
    case 5:
        s = "primColor";
        break;
    default:
        // The result of the units before this one. The caller renames it to a saved copy, so the
        // spelling must stay in step with the search there.
        s = "oColor";
        break;
    }
    switch (operand) {
    case 0:
        return s + ".rgb";
    case 1:
        return "(vec3(1.0) - " + s + ".rgb)";
    case 2:
        return is_rgb ? "vec3(" + s + ".a)" : s + ".a";
    default:
        return is_rgb ? "vec3((1.0 - " + s + ".a))" : "(1.0 - " + s + ".a)";
    }
}

std::string generate_tex_env_combine_statement(const std::string &a0, const std::string &a1, const std::string &a2,
                                               bool is_rgb, u32 function) {
    const std::string prefix = is_rgb ? "\toColor.rgb = " : "\toColor.a = ";
    const std::string h = is_rgb ? "vec3(0.5)" : "0.5";
    const std::string o = is_rgb ? "vec3(1.0)" : "1.0";
    // Maps each channel from 0..1 to -0.5..0.5 and scales by 4, so two equal unit vectors give 1:
    // (1, 0.5, 0.5) with itself is 4 * 0.25. The assignment must remain one line of its own, as
    // the caller cuts it out at the first line break.
    const auto dot = [&] {
        return fmt::format("\ttempResult = 4.0 * (({0}.r - 0.5) * ({1}.r - 0.5) + ({0}.g - 0.5) * ({1}.g - 0.5) + "
                           "({0}.b - 0.5) * ({1}.b - 0.5));\n",
                           a0, a1);
    };
    switch (function) {
    case 0:
        return prefix + a0 + ";\n";
    case 1:
        return prefix + a0 + " * " + a1 + ";\n";
    case 2:
        return prefix + a0 + " + " + a1 + ";\n";
    case 3:
        return prefix + a0 + " + " + a1 + " - " + h + ";\n";
    case 4:
        return prefix + a0 + " * " + a2 + " + " + a1 + " * (" + o + " - " + a2 + ");\n";
    // a2 is the weight of a0: with 0.8, 0.2 and 0.25 the result is 0.2 + 0.15 = 0.35.
    case 5:
        return prefix + a0 + " - " + a1 + ";\n";
    // Functions 6 and 7 ignore is_rgb and pick single channels, so they must be given colour
    // arguments.
    case 6:
        return dot() + "\toColor.rgb = vec3(tempResult);\n";
    default:
        return dot() + "\toColor.rgba = vec4(tempResult);\n";
    }
}

std::string generate_gl_fragment_shader(u64 word, u32 mask, const gles_texture_env_info *env, bool is_es) {
    std::string inputs, uniforms, main;
    inputs += is_es ? "#version 300 es\nprecision highp float;\n" : "#version 140\n";
    inputs += "in vec4 mFrontColor;\nin vec4 mBackColor;\nin vec4 mMyPos;\n";
    // The starting colour is also kept as primColor, because a later combiner may ask for it after
    // earlier units have changed oColor.
    main += "void main() {\n\toColor = clamp(gl_FrontFacing ? mFrontColor : mBackColor, 0.0, 1.0);\n\tvec4 primColor = oColor;\n"
            "\tfloat tempResult = 0.0;\n";
    for (int i = 0; i < 6; ++i) {
        if (word & (gles1_fragment::clip_plane0 << i)) {
            uniforms += fmt::format("uniform vec4 uClipPlane{};\n", i);
            // The test uses the eye position, so the planes must be given in eye space. A fragment
            // exactly on the plane (result 0) is kept.
            main += fmt::format("\tfloat uClipDistResult{0} = dot(mMyPos, uClipPlane{0});\n\tif (uClipDistResult{0} < "
                                "0.0) discard;\n",
                                i);
        }
    }
    if (mask != 0) {
        // All active units are sampled before any environment runs, since a combiner on unit 0 may
        // read the texture of unit 2.
        for (int u = 0; u < 3; ++u) {
            if (!unit_active(mask, u)) {
                continue;
            }
            uniforms += fmt::format("uniform sampler2D uTexture{0};\nuniform vec4 uTextureEnvColor{0};\n", u);
            std::string coord;
            if (word & (gles1_fragment::coord_replace0 << u)) {
                coord = "gl_PointCoord";
            } else {
                inputs += fmt::format("in vec4 mTexCoord{};\n", u);
                // Always divided by q, as a projective texture lookup.
                coord = fmt::format("mTexCoord{0}.xy / mTexCoord{0}.w", u);
            }
            main += fmt::format("\tvec4 pixelTex{0} = texture(uTexture{0}, {1});\n", u, coord);
        }
        for (int u = 0; u < 3; ++u) {
            if (!unit_active(mask, u)) {
                continue;
            }
            const gles_texture_env_info &e = env[u];
            const u32 c = (mask >> (2 * u)) & 3;
            // The unit's two mask bits tell which channels its texture supplies: 2 is alpha only,
            // 3 is colour only, 1 is both. Modulate on unit 1 with value 3 becomes "oColor.rgb *=
            // pixelTex1.rgb", leaving alpha untouched.
            const char *s = c == 2 ? ".a" : c == 3 ? ".rgb" : "";
            switch (e.env_mode()) {
            case 0:
                if (c != 2) {
                    main += fmt::format("\toColor.rgb += pixelTex{}.rgb;\n", u);
                }
                if (c != 3) {
                    main += fmt::format("\toColor.a *= pixelTex{}.a;\n", u);
                }
                break;
            case 1:
                main += fmt::format("\toColor{0} *= pixelTex{1}{0};\n", s, u);
                break;
            case 2:
                // The fragment's alpha stays.
                if (c != 2) {
                    main += fmt::format("\toColor.rgb = oColor.rgb * (vec3(1.0) - pixelTex{0}.a) + pixelTex{0}.rgb * "
                                        "pixelTex{0}.a;\n",
                                        u);
                }
                break;
            case 3:
                if (c != 2) {
                    main += fmt::format("\toColor.rgb = oColor.rgb * (vec3(1.0) - pixelTex{0}.rgb) + "
                                        "uTextureEnvColor{0}.rgb * pixelTex{0}.rgb;\n",
                                        u);
                }
                if (c != 3) {
                    main += fmt::format("\toColor.a *= pixelTex{}.a;\n", u);
                }
                break;
            case 4:
                main += fmt::format("\toColor{0} = pixelTex{1}{0};\n", s, u);
                break;
            case 5: {
                // The whole unit is left out and oColor passes on unchanged, because the statement
                // would name a texture variable that was never declared.
                if (reads_inactive_unit(e, mask)) {
                    break;
                }
                const u32 rgb_fn = e.combine_rgb();
                std::string a[3], b[3];
                for (int k = 0; k < 3; ++k) {
                    a[k] = generate_tex_env_source(u, e.src_rgb(k), e.op_rgb(k), true);
                    b[k] = generate_tex_env_source(u, e.src_a(k), e.op_a(k), false);
                }
                // The alpha arguments read the colour before this unit's
                // colour statement changes it.
                main += "\tvec4 previous" + std::to_string(u) + " = oColor;\n";
                for (int k = 0; k < 3; ++k) {
                    const auto replace_previous = [&](std::string &text) {
                        std::size_t at = 0;
                        // No other name an argument can hold contains "oColor" (primColor has an m
                        // before Color), so only the running result is renamed. The step of 8
                        // skips the word "previous", and the unit number keeps the saved copies
                        // distinct.
                        while ((at = text.find("oColor", at)) != std::string::npos) {
                            text.replace(at, 6, "previous" + std::to_string(u));
                            at += 8;
                        }
                    };
                    replace_previous(a[k]);
                    replace_previous(b[k]);
                }
                main += generate_tex_env_combine_statement(a[0], a[1], a[2], true, rgb_fn);
                // Function 7 has already written alpha along with the colour, so the unit's alpha
                // function is not used.
                if (rgb_fn != 7) {
                    if (e.combine_a() >= 6) {
                        // A dot product as the alpha function takes the
                        // colour arguments (scalar ones have no channels).
                        const std::string dot = generate_tex_env_combine_statement(a[0], a[1], a[2], true, 6);
                        // Keeps the first line, which computes tempResult, and drops the second,
                        // which would overwrite the colour just written.
                        main += dot.substr(0, dot.find('\n') + 1) + "\toColor.a = tempResult;\n";
                    } else {
                        main += generate_tex_env_combine_statement(b[0], b[1], b[2], false, e.combine_a());
                    }
                }
                const u32 rs = rgb_scale_code(e.word);
                // When function 7 sets all four channels, the colour scale applies to alpha as
                // well.
                const u32 as = rgb_fn == 7 ? rs : alpha_scale_code(e.word);
                if (rs) {
                    main += fmt::format("\toColor.rgb *= {:.1f};\n", static_cast<float>(1u << rs));
                }
                if (as) {
                    main += fmt::format("\toColor.a *= {:.1f};\n", static_cast<float>(1u << as));
                }
                // Clamping after the scale hands the next unit values within 0 to 1.
                main += "\toColor = clamp(oColor, 0.0, 1.0);\n";
                break;
            }
            default:
                break;
            }
        }
    }
    if (word & gles1_fragment::fog) {
        uniforms += "uniform vec4 uFogColor;\n";
        // Eye space looks down negative z, so -mMyPos.z serves as the distance, and a factor of 1
        // means no fog. In the linear case, start 10 and end 50 at z = -30 give (50 - 30) / 40 =
        // 0.5. The exponential form needs no minus sign, as z is already negative.
        switch ((word >> gles1_fragment::fog_mode_shift) & 3) {
        case 2:
            uniforms += "uniform float uFogDensity;\n";
            main += "\tfloat fogF = exp(-(uFogDensity * uFogDensity * mMyPos.z * mMyPos.z));\n";
            break;
        case 1:
            uniforms += "uniform float uFogDensity;\n";
            main += "\tfloat fogF = exp(uFogDensity * mMyPos.z);\n";
            break;
        default:
            uniforms += "uniform float uFogStart;\nuniform float uFogEnd;\n";
            main += "\tfloat fogF = (uFogEnd + mMyPos.z) / (uFogEnd - uFogStart);\n";
            break;
        }
        main += "\tfogF = clamp(fogF, 0.0, 1.0);\n\toColor.rgb = mix(uFogColor.rgb, oColor.rgb, fogF);\n";
    }
    if (word & gles1_fragment::alpha_test) {
        uniforms += "uniform float uAlphaTestRef;\n";
        // Each entry is the condition for discarding, the opposite of the comparison that passes:
        // index 1 passes on less, so it discards on greater or equal. Index 0 discards every
        // fragment and index 7 none.
        constexpr const char *tests[] = {"\tdiscard;\n",
                                         "\tif (oColor.a >= uAlphaTestRef) discard;\n",
                                         "\tif (oColor.a != uAlphaTestRef) discard;\n",
                                         "\tif (oColor.a > uAlphaTestRef) discard;\n",
                                         "\tif (oColor.a <= uAlphaTestRef) discard;\n",
                                         "\tif (oColor.a == uAlphaTestRef) discard;\n",
                                         "\tif (oColor.a < uAlphaTestRef) discard;\n",
                                         ""};
        main += tests[(word >> gles1_fragment::alpha_func_shift) & 7];
    }
    if (word & gles1_fragment::logic_op) {
        uniforms += "uniform sampler2D uLogicOpDestination;\nuniform vec4 uLogicOpMask;\n";
        // uLogicOpMask holds the largest integer of each channel, and adding 0.5 rounds to the
        // nearest value. With 31, a colour of 0.5 becomes 15.5 + 0.5 = 16. The destination is
        // fetched at the fragment's own pixel.
        main += "\tuvec4 s = uvec4(clamp(oColor, 0.0, 1.0) * uLogicOpMask + 0.5);\n\tuvec4 d = "
                "uvec4(texelFetch(uLogicOpDestination, ivec2(gl_FragCoord.xy), 0) * uLogicOpMask + 0.5);\n\tuvec4 r "
                "= uvec4(0u);\n";
        // Any of the sixteen bitwise operations is an OR of these four terms, one state bit for
        // each. Exclusive or, for example, sets bits 1 and 2: (s & ~d) | (~s & d).
        constexpr const char *terms[] = {"s & d", "s & ~d", "~s & d", "~s & ~d"};
        for (int i = 0; i < 4; ++i) {
            if (word & (u64{1} << (gles1_fragment::logic_op_shift + i))) {
                main += fmt::format("\tr |= {};\n", terms[i]);
            }
        }
        // The complement sets bits beyond the channel's width, so the mask removes them before
        // scaling back. The max avoids dividing by zero for a channel with mask 0, and an alpha
        // channel with mask 0 reads as opaque.
        main += "\toColor = vec4(r & uvec4(uLogicOpMask)) / max(uLogicOpMask, vec4(1.0));\n\tif (uLogicOpMask.a == "
                "0.0) oColor.a = 1.0;\n";
    }
    main += "}";
    return inputs + uniforms + "out vec4 oColor;\n" + main;
}

} // namespace tavrin::dispatch
