/*
 * Checks arithmetic, equality and memory layout of the vector types, and emptiness and equality of
 * rect, on small values worked out by hand.
 */
#include <common/vecx.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace tavrin;

TEST(vecx, component_wise_arithmetic) {
    EXPECT_EQ(vec2(1, 2) + vec2(10, -20), vec2(11, -18));
    EXPECT_EQ(vec2(1, 2) - vec2(10, -20), vec2(-9, 22));
    EXPECT_EQ(vec3(1, 2, 3) + vec3(1, 1, 1), vec3(2, 3, 4));
    EXPECT_EQ(vec4(4, 3, 2, 1) - vec4(1, 1, 1, 1), vec4(3, 2, 1, 0));
    // The two differ only in the last component, so a comparison that stopped early would fail
    // here.
    EXPECT_FALSE(vec4(0, 0, 0, 1) == vec4(0, 0, 0, 0));

    vec2 p(5, 5);
    p += vec2(1, -1);
    p -= vec2(2, 2);
    EXPECT_EQ(p, vec2(4, 2));

    vecx<float, 6> clear;
    clear[0] = 0.5f;
    clear[5] = 1.0f;
    vecx<float, 6> more = clear + clear;
    EXPECT_FLOAT_EQ(more[0], 1.0f);
    EXPECT_FLOAT_EQ(more[5], 2.0f);
    // Index 3 was never written, so this relies on a new vecx starting at zero.
    EXPECT_FLOAT_EQ(more[3], 0.0f);
}

TEST(vecx, named_components_are_the_indexed_ones_and_laid_out_as_words) {
    vec4 colour(10, 20, 30, 40);
    EXPECT_EQ(colour[0], 10);
    EXPECT_EQ(colour[3], 40);
    colour[2] = 31;
    EXPECT_EQ(colour.z, 31);

    // As read from guest memory: consecutive 32-bit words.
    const std::int32_t words[3] = {7, 8, 9};
    vec3 size;
    // Copies 12 bytes, which holds only if vec3 is exactly three 32-bit words without padding.
    std::memcpy(&size, words, sizeof(size));
    EXPECT_EQ(size, vec3(7, 8, 9));
}

TEST(rect, empty_only_when_both_sides_are_zero) {
    EXPECT_TRUE(rect().empty());
    // The position plays no part in emptiness.
    EXPECT_TRUE(rect(vec2(5, 5), vec2(0, 0)).empty());
    EXPECT_FALSE(rect(vec2(0, 0), vec2(0, 3)).empty());
    EXPECT_FALSE(rect(vec2(0, 0), vec2(3, 0)).empty());
    EXPECT_EQ(rect(vec2(1, 2), vec2(3, 4)), rect(vec2(1, 2), vec2(3, 4)));
    EXPECT_FALSE(rect(vec2(1, 2), vec2(3, 4)) == rect(vec2(1, 2), vec2(4, 3)));
}
