/*
 * Checks the byte blob that describes a shader program's attributes and uniforms, from both sides:
 * build_shader_program_metadata packs a reflection into it, and shader_program_metadata reads it
 * back by name or by position. Expected blobs are put together by hand from small writers, so the
 * layout is pinned byte for byte. The lookup tests share a fixture whose view points into a blob
 * that the fixture owns. The last test is separate and checks which framebuffer colour slots count
 * as valid.
 */
#include <drivers/graphics/objects.h>

#include "support/fake_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
// Low byte first, whatever the byte order of the host.
void put16(std::vector<u8> &v, u16 x) {
    v.push_back(x & 0xFF);
    v.push_back(x >> 8);
}

void put32(std::vector<u8> &v, s32 x) {
    for (int i = 0; i < 4; i++) {
        // The cast to unsigned comes before the shift, so a negative value is written as its two's
        // complement bytes: -1 gives four times FF.
        v.push_back(static_cast<u8>(static_cast<u32>(x) >> (8 * i)));
    }
}

// One variable: a length byte, the name without a NUL, then three 32-bit values, 13 bytes plus the
// name. The length byte limits a name to 255 characters.
void put_record(std::vector<u8> &v, const std::string &name, s32 location, s32 type, s32 size) {
    v.push_back(static_cast<u8>(name.size()));
    v.insert(v.end(), name.begin(), name.end());
    put32(v, location);
    put32(v, type);
    put32(v, size);
}
} // namespace

TEST(shader_metadata, worked_example_byte_for_byte) {
    shader_program_reflection r;
    r.attributes.push_back({ "pos", 0, shader_var_type::real_vec4, 1 });
    r.uniforms.push_back({ "tex", 3, shader_var_type::sampler2d, 1 });
    r.max_attribute_name_length = 4; // GL counts the NUL
    r.max_uniform_name_length = 4;

    std::vector<u8> expected;
    // Eight 16-bit words: where the attribute and uniform parts begin (16 and 34), the two counts,
    // the two longest name lengths, the total size of 52 and a zero.
    for (u16 w : { 16, 34, 1, 1, 4, 4, 52, 0 }) {
        put16(expected, w);
    }
    // A three-letter name makes a record of 1 + 3 + 12 = 16 bytes, from 16 to 31, so its offset
    // table starts at 32. The stored types are the numeric values of the enum, here 6 and 14.
    put_record(expected, "pos", 0, 6, 1); // at 16
    put16(expected, 16); // attribute offsets at 32
    put_record(expected, "tex", 3, 14, 1); // at 34
    put16(expected, 34); // uniform offsets at 50
    ASSERT_EQ(expected.size(), 52u);

    EXPECT_EQ(build_shader_program_metadata(r), expected);
}

TEST(shader_metadata, program_without_variables_is_the_bare_header) {
    shader_program_reflection r;
    r.max_attribute_name_length = 0;
    r.max_uniform_name_length = 0;
    const std::vector<u8> blob = build_shader_program_metadata(r);
    std::vector<u8> expected;
    // With nothing to list, both parts start right behind the 16-byte header, and the total is the
    // header alone.
    for (u16 w : { 16, 16, 0, 0, 0, 0, 16, 0 }) {
        put16(expected, w);
    }
    EXPECT_EQ(blob, expected);
}

class shader_metadata_lookup : public ::testing::Test {
protected:
    // Has to stay alive and unchanged as long as view is used, because view is built on a pointer
    // into it.
    std::vector<u8> blob;
    shader_program_metadata view;

    void SetUp() override {
        shader_program_reflection r;
        r.attributes.push_back({ "in_position", 0, shader_var_type::real_vec2, 1 });
        r.attributes.push_back({ "v[0]", 1, shader_var_type::real_vec4, 3 });
        r.uniforms.push_back({ "u_proj", 5, shader_var_type::mat4, 1 });
        r.uniforms.push_back({ "lights[0]", 7, shader_var_type::real_vec3, 4 });
        // The lengths include the NUL: "in_position" has 11 characters and "lights[0]" has 9.
        r.max_attribute_name_length = 12;
        r.max_uniform_name_length = 10;
        blob = build_shader_program_metadata(r);
        view = shader_program_metadata(blob.data());
    }
};

TEST_F(shader_metadata_lookup, counts_and_lengths) {
    EXPECT_EQ(view.get_attribute_count(), 2);
    EXPECT_EQ(view.get_uniform_count(), 2);
    EXPECT_EQ(view.get_attribute_max_name_length(), 12);
    EXPECT_EQ(view.get_uniform_max_name_length(), 10);
}

TEST_F(shader_metadata_lookup, uniform_array_is_found_by_its_first_element_only) {
    struct row {
        const char *name;
        int location;
    };
    // A trailing [0] makes no difference for uniforms, even for u_proj, which is not an array.
    // Other indices, shortened names and the empty name must miss.
    const row rows[] = { { "lights", 7 }, { "lights[0]", 7 }, { "lights[1]", -1 }, { "light", -1 },
        { "u_proj", 5 }, { "u_proj[0]", 5 }, { "", -1 } };
    for (const row &r : rows) {
        EXPECT_EQ(view.get_uniform_binding(r.name), r.location) << r.name;
    }
    int location = 0;
    shader_var_type type = shader_var_type::none;
    int size = 0;
    ASSERT_TRUE(view.get_uniform_info("lights[0]", location, type, size));
    EXPECT_EQ(type, shader_var_type::real_vec3);
    EXPECT_EQ(size, 4);

    // A miss leaves type and size alone.
    EXPECT_FALSE(view.get_uniform_info("nothing", location, type, size));
    // Location, unlike type and size, is overwritten on a miss, so -1 is a reliable sign of one.
    EXPECT_EQ(location, -1);
    EXPECT_EQ(size, 4);
}

TEST_F(shader_metadata_lookup, attributes_keep_their_suffix) {
    EXPECT_EQ(view.get_attribute_binding("v[0]"), 1);
    // Attribute names are matched exactly, so leaving out the [0] misses here where it would hit
    // for a uniform.
    EXPECT_EQ(view.get_attribute_binding("v"), -1);
    EXPECT_EQ(view.get_attribute_binding("in_position"), 0);
    // The two lists are searched separately: an attribute is not found as a uniform.
    EXPECT_EQ(view.get_uniform_binding("in_position"), -1);
}

TEST_F(shader_metadata_lookup, access_by_position) {
    std::string name;
    int location = 0;
    shader_var_type type = shader_var_type::none;
    int size = 0;
    ASSERT_TRUE(view.get_uniform_info(1, name, location, type, size));
    // Stored without its suffix, although the reflection said "lights[0]"; the attribute below
    // keeps its own.
    EXPECT_EQ(name, "lights");
    EXPECT_EQ(location, 7);
    ASSERT_TRUE(view.get_attribute_info(1, name, location, type, size));
    EXPECT_EQ(name, "v[0]");
    EXPECT_EQ(size, 3);
    // The positions just outside the valid range of 0 and 1.
    for (int bad : { -1, 2 }) {
        location = 0;
        EXPECT_FALSE(view.get_uniform_info(bad, name, location, type, size));
        EXPECT_EQ(location, -1);
        // Reset so that the -1 expected below must come from the second call and not be left over
        // from the first.
        location = 0;
        EXPECT_FALSE(view.get_attribute_info(bad, name, location, type, size));
        EXPECT_EQ(location, -1);
    }
}

TEST(shader_metadata, blob_past_the_u16_range_is_refused) {
    shader_program_reflection r;
    // Most of these records take 32 bytes, so 5000 of them come to about 159,000, far past the
    // 65,535 that a 16-bit offset can reach.
    for (int i = 0; i < 5000; i++) {
        r.uniforms.push_back({ "uniform_number_" + std::to_string(i), i, shader_var_type::real, 1 });
    }
    EXPECT_TRUE(build_shader_program_metadata(r).empty());

    test::fake_shader_program program;
    program.reflection = r;
    // An empty blob is passed on as a null pointer, not as a pointer to nothing.
    EXPECT_EQ(program.get_metadata(), nullptr);
}

// A program the driver answered no blob for (too many variables, or a
// driver with no metadata) reads as one without variables.
TEST(shader_metadata, a_view_without_a_blob_has_no_variables) {
    const shader_program_metadata view;
    EXPECT_EQ(view.get_attribute_count(), 0);
    EXPECT_EQ(view.get_uniform_count(), 0);
    EXPECT_EQ(view.get_attribute_max_name_length(), 0);
    EXPECT_EQ(view.get_uniform_max_name_length(), 0);
    EXPECT_EQ(view.get_uniform_binding("tex"), -1);
    EXPECT_EQ(view.get_attribute_binding("pos"), -1);
    std::string name = "kept";
    int location = 0;
    shader_var_type type = shader_var_type::none;
    int size = 0;
    EXPECT_FALSE(view.get_uniform_info(0, name, location, type, size));
    EXPECT_EQ(location, -1);
    location = 0;
    EXPECT_FALSE(view.get_attribute_info(0, name, location, type, size));
    EXPECT_EQ(location, -1);
    // The name from the caller is left as it was on a miss; only location is written.
    EXPECT_EQ(name, "kept");
}

TEST(shader_metadata, long_names_are_cut_at_255) {
    shader_program_reflection r;
    r.uniforms.push_back({ std::string(300, 'x'), 1, shader_var_type::real, 1 });
    const std::vector<u8> blob = build_shader_program_metadata(r);
    shader_program_metadata view(blob.data());
    // The stored name is the first 255 of the 300 characters, the most that the length byte can
    // express, so a query with exactly that many finds it.
    EXPECT_EQ(view.get_uniform_binding(std::string(255, 'x').c_str()), 1);
}

TEST(shader_metadata, get_metadata_builds_once) {
    test::fake_shader_program program;
    program.reflection.uniforms.push_back({ "tex", 0, shader_var_type::sampler2d, 1 });
    const u8 *first = program.get_metadata();
    const u8 *second = program.get_metadata();
    ASSERT_NE(first, nullptr);
    // The same pointer and a single reflect call show that the blob is kept after the first
    // request. A reflection changed later would therefore not show up.
    EXPECT_EQ(first, second);
    EXPECT_EQ(program.reflect_calls, 1);
    EXPECT_EQ(shader_program_metadata(first).get_uniform_binding("tex"), 0);
}

TEST(framebuffer_attachments, validity_and_native_handles) {
    test::fake_texture colour;
    // Slot 0 has a texture, slot 1 exists but is empty, and 5 lies past the end. An empty slot and
    // one out of range are treated alike: not valid, with handle 0.
    test::fake_framebuffer fb({ &colour, nullptr }, nullptr, nullptr);
    EXPECT_TRUE(fb.is_attachment_id_valid(0));
    EXPECT_FALSE(fb.is_attachment_id_valid(1)); // empty
    EXPECT_FALSE(fb.is_attachment_id_valid(-1));
    EXPECT_FALSE(fb.is_attachment_id_valid(5));
    EXPECT_EQ(fb.color_attachment_handle(0), colour.native);
    EXPECT_EQ(fb.color_attachment_handle(1), 0u);
    EXPECT_EQ(fb.color_attachment_handle(5), 0u);
}
