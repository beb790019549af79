// OpenGL ES 1 state, errors and queries through the dispatch rows, on a
// driver that records what it is asked.

#include "gles_world.h"
#include "recording_graphics.h"

#include <drivers/graphics/commands.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::dispatch {
namespace {

using test::fbits;
using test::fx;
using test::gles_world;
using test::recording_graphics;

constexpr u32 gl_invalid_enum = 0x0500;
constexpr u32 gl_invalid_value = 0x0501;
constexpr u32 gl_invalid_operation = 0x0502;
constexpr u32 gl_stack_overflow = 0x0503;
constexpr u32 gl_stack_underflow = 0x0504;
constexpr u32 gl_out_of_memory = 0x0505;

class gles1_state_test : public ::testing::Test {
protected:
    // The driver is declared before the world because the world holds its address: members are
    // built in this order and destroyed in reverse, so the driver outlives its user.
    recording_graphics driver;
    gles_world w{&driver, vec2(240, 320)};

    // The three helpers ask for the same names through the integer, fixed-point and float rows and
    // read n values back from the world's output area. They don't look at the error, so one raised
    // by a query stays pending for the test's next w.error().
    std::vector<u32> ints(u32 pname, std::size_t n) {
        w.call(0x1144, {pname, gles_world::out_at});
        return w.out<u32>(n);
    }
    std::vector<s32> fixeds(u32 pname, std::size_t n) {
        w.call(0x1191, {pname, gles_world::out_at});
        return w.out<s32>(n);
    }
    std::vector<float> floats(u32 pname, std::size_t n) {
        w.call(0x1192, {pname, gles_world::out_at});
        return w.out<float>(n);
    }
};

TEST_F(gles1_state_test, a_new_context_reports_the_initial_state) {
    EXPECT_EQ(ints(0x0BA0, 1), std::vector<u32>{0x1700});
    EXPECT_EQ(ints(0x0BA3, 1), std::vector<u32>{1});
    // The float query gives an enumeration as its plain number: 0x0207 is 519.
    EXPECT_EQ(floats(0x0BC1, 1), std::vector<float>{519.0f});
    EXPECT_EQ(ints(0x84E2, 1), std::vector<u32>{3});
    EXPECT_EQ(floats(0x0B02, 3), (std::vector<float>{0, 0, 1}));
    EXPECT_EQ(ints(0x0B00, 4), (std::vector<u32>{255, 255, 255, 255}));
    EXPECT_EQ(floats(0x8129, 3), (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(ints(0x0BE1, 1), std::vector<u32>{1});
    EXPECT_EQ(ints(0x0BE0, 1), std::vector<u32>{0});
    // Fixed-point values have 16 fraction bits, so the far depth of 1.0 reads as 65536.
    EXPECT_EQ(fixeds(0x0B70, 2), (std::vector<s32>{0, 65536}));
    // Through the integer query the same range is stretched over the positive integers, and 1.0
    // reads as the largest one.
    EXPECT_EQ(ints(0x0B70, 2), (std::vector<u32>{0, 2147483647}));
    // This limit and the next come back from the fixed-point query as plain integers, while the
    // one after them is shifted: 15 * 65536 = 983040. The expectations hold this difference on
    // purpose of being exact, so a common conversion for all names would break one side.
    EXPECT_EQ(fixeds(0x0D31, 1), std::vector<s32>{8});
    EXPECT_EQ(fixeds(0x0D33, 1), std::vector<s32>{4096});
    EXPECT_EQ(fixeds(0x86A2, 1), std::vector<s32>{983040});
    const std::vector<s32> model_view = fixeds(0x0BA6, 16);
    for (int i = 0; i < 16; ++i) {
        // In a 4x4 matrix stored as 16 values the diagonal sits at 0, 5, 10 and 15, the multiples
        // of 5.
        EXPECT_EQ(model_view[i], i % 5 == 0 ? 65536 : 0) << i;
    }
    // The surface change left the viewport unset: it reads as the surface.
    EXPECT_EQ(ints(0x0BA2, 4), (std::vector<u32>{0, 0, 240, 320}));
    // A 32-bit surface with a 24-bit depth buffer.
    EXPECT_EQ(ints(0x0D57, 1), std::vector<u32>{8});
    EXPECT_EQ(ints(0x0D56, 1), std::vector<u32>{24});
    EXPECT_EQ(floats(0x8127, 1), std::vector<float>{64.0f}) << "the driver's largest point";
    EXPECT_EQ(w.error(), 0u);
}

TEST_F(gles1_state_test, queries_read_back_what_the_calls_set) {
    w.call(0x111F, {fbits(1.0f), fbits(0.5f), fbits(0.0f), fbits(1.0f)});
    // 0.5 * 255 is 127.5 and is cut to 127, not rounded to 128.
    EXPECT_EQ(ints(0x0C22, 4), (std::vector<u32>{255, 127, 0, 255}));
    w.call(0x1131, {fbits(0.25f), fbits(0.75f)});
    EXPECT_EQ(fixeds(0x0B70, 2), (std::vector<s32>{16384, 49152}));
    w.call(0x111D, {0x0302, 0x0303});
    EXPECT_EQ(ints(0x0BE1, 1), std::vector<u32>{0x0302});
    EXPECT_EQ(ints(0x0BE0, 1), std::vector<u32>{0x0303});
    w.call(0x1181, {fx(10), 0, 0});
    // The matrix is stored by columns, so the x translation is element 12. It stays in the
    // model-view matrix for the steps below.
    EXPECT_EQ(fixeds(0x0BA6, 16)[12], 10 * 65536);
    w.call(0x11A1, {0x8127, fbits(5.0f)});
    EXPECT_EQ(floats(0x8127, 1), std::vector<float>{5.0f});
    w.call(0x1178, {0x2300, 0x2201, 0}); // not a scalar pname
    // Reading the error also clears it, which lets the check at the end of the test expect none.
    EXPECT_EQ(w.error(), gl_invalid_enum);
    const address colour = w.put<float>(0, {1.0f, 0.5f, 0.0f, -1.0f});
    w.call(0x1179, {0x2300, 0x2201, colour});
    w.call(0x1199, {0x2300, 0x2201, gles_world::out_at});
    // Colours read as integers span the whole signed range: 0.5 gives 1073741824 and -1.0 the
    // least integer. That one is written as a subtraction because 2147483648 doesn't fit an int.
    EXPECT_EQ(w.out<s32>(4), (std::vector<s32>{2147483647, 1073741824, 0, -2147483647 - 1}));
    w.call(0x119A, {0x2300, 0x2201, gles_world::out_at});
    EXPECT_EQ(w.out<s32>(4), (std::vector<s32>{65536, 32768, 0, -65536}));
    w.call(0x117A, {0x2300, 0x8573, 131072});
    w.call(0x119A, {0x2300, 0x8573, gles_world::out_at});
    // The scale was given in fixed point, 131072 being 2.0, and reads back in the same form. The
    // environment mode below is an enumeration and is not shifted.
    EXPECT_EQ(w.out<s32>(1)[0], 131072);
    w.call(0x119A, {0x2300, 0x2200, gles_world::out_at});
    EXPECT_EQ(w.out<s32>(1)[0], 0x2100);
    // glLight position and clip planes in eye space at the time they are set.
    w.call(0x1151);
    w.call(0x1180, {fbits(10), 0, 0});
    const address position = w.put<float>(16, {1, 2, 3, 1});
    w.call(0x114C, {0x4000, 0x1203, position});
    EXPECT_EQ(std::vector<float>(w.ctx->lights[0].eye_position, w.ctx->lights[0].eye_position + 4),
              (std::vector<float>{11, 2, 3, 1}));
    w.call(0x1151);
    w.call(0x1180, {fbits(5), 0, 0});
    const address plane = w.put<float>(32, {1, 0, 0, 0});
    w.call(0x1188, {0x3000, plane});
    // A plane is carried to eye space by the inverse of the matrix. Moving x = 0 by 5 gives x - 5
    // = 0, hence the -5 in the last place.
    EXPECT_EQ(std::vector<float>(w.ctx->eye_clip_planes[0], w.ctx->eye_clip_planes[0] + 4),
              (std::vector<float>{1, 0, 0, -5}));
    // The texture-coordinate array queries follow the client-active unit.
    w.call(0x1124, {0x84C2});
    // The pointer is only stored and read back. Nothing is drawn, so 0x1234 needs no memory behind
    // it.
    w.call(0x1177, {2, 0x1406, 8, 0x1234});
    EXPECT_EQ(ints(0x8088, 1), std::vector<u32>{2});
    w.call(0x1197, {0x8092, gles_world::out_at});
    EXPECT_EQ(w.out<u32>(1)[0], 0x1234u);
    w.call(0x1137, {0x8840});
    EXPECT_EQ(w.call(0x119F, {0x8840}), 1u);
    EXPECT_EQ(w.error(), 0u);
}

TEST_F(gles1_state_test, matrix_stacks_overflow_at_their_depths_and_underflow_when_new) {
    w.call(0x1168);
    EXPECT_EQ(w.error(), gl_stack_underflow);
    // A new stack already holds one matrix, so 15 pushes fill its 16 places and the next push is
    // refused. The depth read after that is still 16.
    for (int i = 0; i < 15; ++i) {
        w.call(0x1169);
        ASSERT_EQ(w.error(), 0u) << i;
    }
    w.call(0x1169);
    EXPECT_EQ(w.error(), gl_stack_overflow);
    EXPECT_EQ(ints(0x0BA3, 1), std::vector<u32>{16});
    // The projection and texture stacks hold two matrices each: one push succeeds and the second
    // overflows.
    for (const u32 mode : {0x1701u, 0x1702u}) {
        w.call(0x1159, {mode});
        w.call(0x1169);
        EXPECT_EQ(w.error(), 0u);
        w.call(0x1169);
        EXPECT_EQ(w.error(), gl_stack_overflow) << mode;
    }
    w.call(0x1159, {0x8840});
    w.call(0x1169);
    EXPECT_EQ(w.error(), gl_invalid_operation);
    // Palette matrices are counted from 0, and 16 is the first number refused.
    w.call(0x11B4, {16});
    EXPECT_EQ(w.error(), gl_invalid_value);
    w.call(0x1159, {0x1703});
    EXPECT_EQ(w.error(), gl_invalid_enum);
    // The refused mode just above left the earlier one selected.
    EXPECT_EQ(ints(0x0BA0, 1), std::vector<u32>{0x8840});
}

// Errors belong to the guest thread and not to the context. Only one is kept, and a later one
// takes its place, unlike the common GL habit of holding the first until it is read. Reading it
// clears it.
TEST_F(gles1_state_test, one_error_is_pending_per_thread) {
    w.call(0x1159, {0x1703});
    w.call(0x1164, {fbits(0.0f)});
    kernel::thread *other = w.h.make_thread(w.pr, "other");
    w.h.run_as(other);
    EXPECT_EQ(w.error(), 0u) << "another thread has none";
    w.h.run_as(w.thr);
    EXPECT_EQ(w.error(), gl_invalid_value) << "the later error replaced the first";
    EXPECT_EQ(w.error(), 0u);
}

// One refused call: the row, its argument words and the error it must leave. The name only labels
// a failure.
struct error_case {
    const char *name;
    u32 row;
    std::vector<u32> args;
    u32 error;
};

TEST_F(gles1_state_test, refused_arguments_report_their_error_and_change_nothing) {
    // Several values sit just past a limit: width 4097 against 4096, clip plane 6, texture unit 3.
    // Counts of 0x80000000 are negative as signed numbers. The pixel store case has both a bad
    // name and a bad value, and its error shows that the value is checked first.
    const std::vector<error_case> cases = {
        {"cull face", 0x112D, {0x0406}, gl_invalid_enum},
        {"blend factor", 0x111D, {0x0302, 0x1234}, gl_invalid_enum},
        {"blend separate alpha", 0x11C7, {0x0302, 0x0303, 0x0302, 0x1234}, gl_invalid_enum},
        {"pixel store value first", 0x1163, {0x1234, 3}, gl_invalid_value},
        {"active texture 3", 0x1119, {0x84C3}, gl_invalid_enum},
        {"buffer usage", 0x1186, {0x8892, 4, 0, 0x88E0}, gl_invalid_operation},
        {"vertex size", 0x1182, {5, 0x1406, 0, 0}, gl_invalid_value},
        {"vertex type", 0x1182, {3, 0x1404, 0, 0}, gl_invalid_enum},
        {"colour size", 0x1128, {3, 0x1406, 0, 0}, gl_invalid_value},
        {"point attenuation scalar", 0x11A1, {0x8129, fbits(1.0f)}, gl_invalid_enum},
        {"point min negative", 0x11A1, {0x8126, fbits(-1.0f)}, gl_invalid_value},
        {"point size zero", 0x1164, {fbits(0.0f)}, gl_invalid_value},
        {"rgb scale 3", 0x11A6, {0x2300, 0x8573, 3}, gl_invalid_value},
        {"alpha operand colour", 0x11A6, {0x2300, 0x8598, 0x0300}, gl_invalid_enum},
        {"fog mode", 0x113B, {0x0B65, fbits(1234.0f)}, gl_invalid_enum},
        {"clip plane 6", 0x1188, {0x3006, gles_world::data_at}, gl_invalid_enum},
        {"tex coord unit 3", 0x115C, {0x84C3, 0, 0, 0}, gl_invalid_enum},
        {"material face", 0x1155, {0x0404, 0x1601, fbits(10)}, gl_invalid_enum},
        {"material range", 0x1155, {0x0408, 0x1601, fbits(129)}, gl_invalid_value},
        {"draw mode", 0x1135, {7, 0, 3}, gl_invalid_enum},
        {"draw count", 0x1135, {4, 0, 0x80000000u}, gl_invalid_value},
        {"elements type", 0x1136, {4, 3, 0x1405, gles_world::data_at}, gl_invalid_enum},
        {"elements count", 0x1136, {4, 0x80000000u, 0x1403, gles_world::data_at}, gl_invalid_value},
        {"get string", 0x1145, {0x1F04}, gl_invalid_enum},
        {"tex image level", 0x117C, {0x0DE1, 11, 0x1907, 4, 4, 0, 0x1907, 0x1401, 0}, gl_invalid_value},
        {"tex image width", 0x117C, {0x0DE1, 0, 0x1907, 4097, 4, 0, 0x1907, 0x1401, 0}, gl_invalid_value},
        {"tex image 565 rgba", 0x117C, {0x0DE1, 0, 0x1908, 4, 4, 0, 0x1908, 0x8363, 0}, gl_invalid_operation},
        {"tex image float", 0x117C, {0x0DE1, 0, 0x1907, 4, 4, 0, 0x1907, 0x1406, 0}, gl_invalid_enum},
    };
    // The context counts its state changes. The count is taken before the first case and compared
    // once after the last, so a refused call that changes any counted state shows up there.
    const u64 changes = w.ctx->state_changes;
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Argument lists of one to four words have their own case, and every other length goes to
        // the default, which reads nine. A new case must therefore have one to four words or nine.
        switch (c.args.size()) {
        case 1:
            w.call(c.row, {c.args[0]});
            break;
        case 2:
            w.call(c.row, {c.args[0], c.args[1]});
            break;
        case 3:
            w.call(c.row, {c.args[0], c.args[1], c.args[2]});
            break;
        case 4:
            w.call(c.row, {c.args[0], c.args[1], c.args[2], c.args[3]});
            break;
        default:
            w.call(c.row, {c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5], c.args[6], c.args[7],
                           c.args[8]});
            break;
        }
        EXPECT_EQ(w.error(), c.error);
    }
    EXPECT_EQ(w.ctx->state_changes, changes);
    // The counter would miss a write that doesn't raise it, so fields that the cases above tried
    // to change are also read directly. The blend cases, for example, offered 0x0302 as the source
    // factor, and it is still one.
    EXPECT_EQ(w.ctx->source_factor_rgb, drivers::blend_factor::one);
    EXPECT_EQ(w.ctx->vertex_attrib.size, 4);
    EXPECT_EQ(w.ctx->texture_units[0].rgb_scale, 1);
}

TEST_F(gles1_state_test, null_vector_pointers_report_invalid_value_and_touch_nothing) {
    // Setters and queries are mixed here, each with otherwise valid arguments and zero as its
    // pointer, so that the pointer is the only thing left to refuse.
    const std::vector<std::pair<u32, std::vector<u32>>> calls = {
        {0x1152, {0}},         {0x1153, {0}},         {0x115A, {0}},         {0x115B, {0}},
        {0x113C, {0x0B66, 0}}, {0x113E, {0x0B66, 0}}, {0x1148, {0x0B53, 0}}, {0x114A, {0x0B53, 0}},
        {0x114C, {0x4000, 0x1203, 0}}, {0x114E, {0x4000, 0x1203, 0}}, {0x1156, {0x0408, 0x1200, 0}},
        {0x1158, {0x0408, 0x1200, 0}}, {0x1179, {0x2300, 0x2201, 0}}, {0x117B, {0x2300, 0x2201, 0}},
        {0x11A7, {0x2300, 0x2201, 0}}, {0x1198, {0x2300, 0x2201, 0}}, {0x1199, {0x2300, 0x2201, 0}},
        {0x119A, {0x2300, 0x2201, 0}}, {0x11A2, {0x8129, 0}}, {0x11A4, {0x8129, 0}},
        {0x1188, {0x3000, 0}}, {0x1189, {0x3000, 0}}, {0x1197, {0x808E, 0}},
        {0x1144, {0x0BA2, 0}}, {0x1192, {0x0BA2, 0}}, {0x1191, {0x0BA2, 0}}, {0x118D, {0x0BA2, 0}},
    };
    for (const auto &[row, args] : calls) {
        SCOPED_TRACE(row);
        if (args.size() == 1) {
            w.call(row, {args[0]});
        } else if (args.size() == 2) {
            w.call(row, {args[0], args[1]});
        } else {
            w.call(row, {args[0], args[1], args[2]});
        }
        EXPECT_EQ(w.error(), gl_invalid_value);
    }
    // The matrix loads and multiplies and the point parameter calls were among those refused, so
    // the model-view matrix is still the identity and the attenuation still has its initial
    // values.
    EXPECT_EQ(ints(0x0BA6, 16)[0], 1u);
    EXPECT_EQ(floats(0x8129, 3), (std::vector<float>{1, 0, 0}));
}

// A query writes exactly its values, a last one with the bits of a fill
// pattern included, and nothing after them.
TEST_F(gles1_state_test, queries_write_exactly_their_values) {
    // As a float this word is a tiny negative number. As the clear colour's alpha it must come
    // back bit for bit, so a clamp to 0..1 on the way would be noticed.
    constexpr u32 pattern = 0xA5A5A5A5;
    struct query_case {
        const char *name;
        std::vector<u32> setup_row; // row, then its words
        u32 row;
        u32 pname;
        std::size_t bytes;
        // Its size is the size of one value, one byte for the colour mask and four for the others,
        // and it is compared with the end of the range that the query should fill.
        std::vector<u8> last; // the bytes of the last value
    };
    const query_case cases[] = {
        {"a buffer binding", {0x1185, 0x8892, pattern}, 0x1144, 0x8894, 4, {0xA5, 0xA5, 0xA5, 0xA5}},
        {"a clear colour", {0x111F, 0, 0, 0, pattern}, 0x1192, 0x0C22, 16, {0xA5, 0xA5, 0xA5, 0xA5}},
        {"a colour mask", {}, 0x118D, 0x0C23, 4, {1}},
        {"a matrix", {}, 0x1144, 0x0BA6, 64, {1, 0, 0, 0}},
    };
    for (const query_case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup_row.empty()) {
            w.call(c.setup_row[0], std::vector<u32>(c.setup_row.begin() + 1, c.setup_row.end()));
        }
        // The output area is filled with 0xCD first, so untouched bytes can be told from written
        // ones. This differs from the 0xA5 pattern, which is a value the queries must return.
        const std::vector<u8> fill(128, 0xCD);
        hle::write_guest(w.pr, gles_world::out_at, fill.data(), fill.size());
        w.call(c.row, {c.pname, gles_world::out_at});
        ASSERT_EQ(w.error(), 0u);
        // Four bytes more than the query should write are read back. For the matrix, bytes 60 to
        // 63 must hold the last 1, low byte first, and bytes 64 to 67 must still be 0xCD.
        const std::vector<u8> bytes = w.out<u8>(c.bytes + 4);
        EXPECT_EQ(std::vector<u8>(bytes.begin() + static_cast<std::ptrdiff_t>(c.bytes - c.last.size()),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(c.bytes)),
                  c.last);
        EXPECT_EQ(std::vector<u8>(bytes.end() - 4, bytes.end()), std::vector<u8>(4, 0xCD)) << "written past";
    }
}

// Names come lowest first whichever are taken, and no more than a share
// group holds are made.
TEST_F(gles1_state_test, generated_names_come_lowest_first_and_no_more_than_a_group_holds) {
    constexpr u32 max_names = gles_object_namespace::max_names;
    const address names = gles_world::data_at; // room for max_names words
    // Returns the error of the call, so each use reads and clears it before the names in memory
    // are examined.
    const auto gen = [&](u32 row, u32 n) {
        w.call(row, {n, names});
        return w.error();
    };
    // Buffer names taken by binds leave their gaps to the next names.
    for (const u32 name : {1u, 2u, 4u}) {
        w.call(0x1185, {0x8892, name});
    }
    // With 1, 2 and 4 taken, the two lowest free names are 3 and 5.
    ASSERT_EQ(gen(0x118C, 2), 0u);
    EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names)), std::optional<u32>(3));
    EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names + 4)), std::optional<u32>(5));
    w.call(0x118B, {1, w.put<u32>(0x3F000, {2})});
    ASSERT_EQ(gen(0x118C, 1), 0u);
    EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names)), std::optional<u32>(2));
    // All five buffer names are given back, since the loop below expects the full run from 1 to
    // max_names.
    w.call(0x118B, {5, w.put<u32>(0x3F000, {1, 2, 3, 4, 5})});
    w.call(0x1185, {0x8892, 0});

    struct kind {
        const char *name;
        u32 gen_row;
        u32 delete_row;
    };
    // The textures still hold all their names when the buffers have their turn and get the full
    // run as well, so each kind is counted by itself.
    for (const kind &k : {kind{"textures", 0x1142, 0x112E}, kind{"buffers", 0x118C, 0x118B}}) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(gen(k.gen_row, max_names), 0u);
        std::vector<u32> made(max_names);
        hle::read_guest(w.pr, names, made.data(), made.size() * 4);
        for (u32 i = 0; i < max_names; ++i) {
            ASSERT_EQ(made[i], i + 1);
        }
        // The first word is cleared so that the refused call can be seen to write no name: it
        // would otherwise still hold the 1 from before.
        hle::write_guest_value<u32>(w.pr, names, 0);
        EXPECT_EQ(gen(k.gen_row, 1), gl_out_of_memory);
        EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names)), std::optional<u32>(0)) << "nothing made";
        // The two are deleted as 70 and then 3 but must come back as 3 and then 70: reuse goes by
        // the lowest number, not by the order of deletion.
        w.call(k.delete_row, {2, w.put<u32>(0x3F000, {70, 3})});
        ASSERT_EQ(gen(k.gen_row, 2), 0u);
        EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names)), std::optional<u32>(3));
        EXPECT_EQ((hle::read_guest_value<u32>(w.pr, names + 4)), std::optional<u32>(70));
    }
    // A new buffer name bound past the limit is refused too.
    w.call(0x1185, {0x8892, 0x7000000});
    EXPECT_EQ(w.error(), gl_out_of_memory);
    EXPECT_EQ(w.ctx->binded_array_buffer, 0u);
}

// An allocation that fails inside a GL row, whatever the row, ends it with
// GL_OUT_OF_MEMORY; the next call works.
TEST_F(gles1_state_test, an_allocation_failure_inside_a_row_is_out_of_memory) {
    // The body throws straight away, standing for an allocation that fails anywhere within a row.
    // The exception must end in the wrapper and become an error of the calling thread.
    with_any_gles_context(nullptr, [](const shared_call &, egl_context_es_shared &) { throw std::bad_alloc(); });
    EXPECT_EQ(w.error(), gl_out_of_memory);
    with_any_gles_context(nullptr, [](const shared_call &, egl_context_es_shared &) {
        // A reserve beyond max_size throws std::length_error, not std::bad_alloc, so this covers
        // the second kind of exception a container can raise for an impossible size.
        std::vector<u8>().reserve(std::vector<u8>().max_size() + 1);
    });
    EXPECT_EQ(w.error(), gl_out_of_memory);
    w.call(0x1142, {1, gles_world::out_at});
    EXPECT_EQ(w.error(), 0u);
    // The first name is still 1, so the failed rows used none up.
    EXPECT_EQ(w.out<u32>(1)[0], 1u);
}

// The driver's rectangles are the guest's scaled to the surface: numbers
// that scale past the int range reach it at the range's ends.
TEST_F(gles1_state_test, viewport_and_scissor_past_the_int_range_reach_the_driver_at_its_ends) {
    constexpr s32 most = std::numeric_limits<s32>::max();
    constexpr s32 least = std::numeric_limits<s32>::min();
    w.call(0x1183, {0, 0, static_cast<u32>(most), static_cast<u32>(most)});
    w.call(0x1172, {static_cast<u32>(least), 5, static_cast<u32>(most), 0});
    // The rectangles reach the driver with the context's command list, so this call has to come
    // before the recorded commands are read.
    w.call(0x113A);
    const auto viewports = driver.commands_of(drivers::graphics_driver_set_viewport);
    const auto clips = driver.commands_of(drivers::graphics_driver_clip_rect);
    ASSERT_FALSE(viewports.empty());
    ASSERT_FALSE(clips.empty());
    // Packs two signed numbers into one command word, the first in the low half. Each goes through
    // u32, as a negative number widened directly would set the upper half too: pair(least, 5) is
    // 0x0000000580000000.
    const auto pair = [](s32 a, s32 b) { return u64{static_cast<u32>(a)} | (u64{static_cast<u32>(b)} << 32); };
    EXPECT_EQ(viewports.back().words[0], pair(0, 0));
    // The height is sent negated, so the greatest height arrives as the least integer.
    EXPECT_EQ(viewports.back().words[1], pair(most, least)) << "y counts from the bottom";
    EXPECT_EQ(clips.back().words[0], pair(least, 5));
    EXPECT_EQ(clips.back().words[1], pair(most, 0));
}

// A negative width or height is GL_INVALID_VALUE: the rectangle keeps what
// it held, in the queries and at the driver.
TEST_F(gles1_state_test, viewport_and_scissor_refuse_negative_sizes) {
    struct size_case {
        s32 width, height;
    };
    // The same steps run for the viewport and the scissor, each with its own query name and driver
    // command.
    for (const u32 row : {0x1183u, 0x1172u}) {
        const u32 pname = row == 0x1183 ? 0x0BA2 : 0x0C10;
        const u32 opcode = row == 0x1183 ? drivers::graphics_driver_set_viewport : drivers::graphics_driver_clip_rect;
        // An accepted rectangle comes first, so that the refused ones have known numbers to leave
        // alone.
        w.call(row, {1, 2, 30, 40});
        ASSERT_EQ(w.error(), 0u);
        w.call(0x113A);
        const auto sent = driver.commands_of(opcode).back().words;
        // Each side is tried negative alone, then both. The least integer is included because its
        // negation overflows, so a check that negates the size would let it through.
        for (const size_case c : {size_case{-1, 40}, size_case{30, -1}, size_case{-1, -1},
                                  size_case{std::numeric_limits<s32>::min(), 0}}) {
            w.call(row, {5, 6, static_cast<u32>(c.width), static_cast<u32>(c.height)});
            EXPECT_EQ(w.error(), gl_invalid_value) << row << " " << c.width << "x" << c.height;
            EXPECT_EQ(ints(pname, 4), (std::vector<u32>{1, 2, 30, 40})) << row;
        }
        w.call(0x113A);
        // The last command is compared by its words, so the rectangle may be sent again after the
        // refused calls as long as it is the same one.
        EXPECT_EQ(driver.commands_of(opcode).back().words, sent) << row;
        w.call(row, {0, 0, 0, 0});
        EXPECT_EQ(w.error(), 0u) << "an empty rectangle is allowed";
    }
}

TEST_F(gles1_state_test, calls_without_a_current_context_change_nothing_and_report_nothing) {
    w.controller->clear_current(w.thr->unique_id());
    // With a current context this mode gives GL_INVALID_ENUM, as the matrix stack test shows.
    // Without one there is nothing to check it against, and no error is left for the thread.
    w.call(0x1159, {0x1703});
    w.call(0x1135, {4, 0, 3});
    EXPECT_EQ(w.error(), 0u);
}

// The word stores small codes in place of GL enumerations: the mode 0x8570 becomes 5, the two dot
// products 6 and 7, the source 0x84C1 becomes 2 and the operand 0x0301 becomes 1. A query must
// turn each code back into its enumeration.
TEST_F(gles1_state_test, texture_environment_words_hold_the_codes_and_read_back_as_enums) {
    w.call(0x11A6, {0x2300, 0x2200, 0x8570});
    w.call(0x11A6, {0x2300, 0x8571, 0x86AE});
    w.call(0x11A6, {0x2300, 0x8572, 0x86AF});
    w.call(0x11A6, {0x2300, 0x8581, 0x84C1});
    w.call(0x11A6, {0x2300, 0x8591, 0x0301});
    EXPECT_EQ(w.error(), 0u);
    const gles_texture_env_info &env = w.ctx->texture_units[0].env_info;
    EXPECT_EQ(env.env_mode(), 5u);
    EXPECT_EQ(env.combine_rgb(), 6u);
    EXPECT_EQ(env.combine_a(), 7u);
    EXPECT_EQ(env.src_rgb(1), 2u);
    EXPECT_EQ(env.op_rgb(1), 1u);
    w.call(0x1199, {0x2300, 0x8581, gles_world::out_at});
    EXPECT_EQ(w.out<u32>(1)[0], 0x84C1u);
    // The initial word decodes as the OpenGL ES defaults.
    const gles_texture_env_info fresh;
    EXPECT_EQ(fresh.env_mode(), 1u);
    EXPECT_EQ(fresh.src_rgb(0), 0u);
    EXPECT_EQ(fresh.src_rgb(1), 6u);
    EXPECT_EQ(fresh.src_rgb(2), 4u);
    EXPECT_EQ(fresh.op_rgb(2), 2u);
    EXPECT_EQ(fresh.op_a(0), 2u);
    EXPECT_EQ(fresh.combine_rgb(), 1u);
}

// A driver that filters anisotropically, up to 16.
struct anisotropic_graphics : recording_graphics {
    bool support_extension(drivers::graphics_driver_extension e) override {
        return e == drivers::graphics_driver_extension::anisotrophy_filtering;
    }
    bool query_extension_value(drivers::graphics_driver_extension_query query, void *data) override {
        if (query != drivers::graphics_driver_extension_query::max_anisotrophy) {
            return recording_graphics::query_extension_value(query, data);
        }
        // The answer is written as a float through an untyped pointer, so the caller must pass
        // room for one. Other queries go to the base class.
        const float limit = 16.0f;
        std::memcpy(data, &limit, sizeof(limit));
        return true;
    }
};

// The float, vector and fixed-point forms set what the integer form sets:
// an enumeration given as a float past the int range, or NaN, names none,
// and the anisotropy keeps its fraction whichever form gives it.
TEST(gles1_texture_parameters, every_form_sets_what_the_integer_form_sets) {
    anisotropic_graphics driver;
    gles_world w{&driver};
    // Parameters are set on the bound texture, so one is made and bound before any case runs.
    w.call(0x1142, {1, gles_world::out_at});
    w.call(0x111C, {0x0DE1, w.out<u32>(1)[0]});
    ASSERT_EQ(w.error(), 0u);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct parameter_case {
        const char *name;
        u32 row;
        u32 pname;
        u32 value; // a scalar form's word, or a vector form's first value
        u32 error;
    };
    // The cases run in order on one texture, and the reads at the end see the last accepted value
    // of each parameter. Converting a float past the int range, or NaN, to an int is undefined in
    // C++, so such a value must be refused before any conversion. Minus infinity is accepted for
    // mipmap generation because it is simply not zero.
    const parameter_case cases[] = {
        {"f min filter past the int range", 0x117D, 0x2801, fbits(1.71048e25f), gl_invalid_enum},
        {"fv wrap past the int range", 0x11A8, 0x2802, fbits(1.46602e13f), gl_invalid_enum},
        {"f mag filter NaN", 0x117D, 0x2800, fbits(nan), gl_invalid_enum},
        {"f mag filter nearest", 0x117D, 0x2800, fbits(9728.0f), 0},
        {"fv min filter linear", 0x11A8, 0x2801, fbits(9729.0f), 0},
        {"fv generate mipmap minus infinity", 0x11A8, 0x8191, fbits(-inf), 0},
        {"xv wrap t clamp", 0x11AB, 0x2803, 0x812F, 0},
        {"fv anisotropy 2.5", 0x11A8, 0x84FE, fbits(2.5f), 0},
        {"fv anisotropy below 1", 0x11A8, 0x84FE, fbits(0.5f), gl_invalid_value},
        {"xv anisotropy 3", 0x11AB, 0x84FE, fx(3.0), 0},
        {"xv anisotropy past the limit", 0x11AB, 0x84FE, fx(17.0), gl_invalid_value},
    };
    gles_driver_texture *texture = w.ctx->binded_texture();
    ASSERT_NE(texture, nullptr);
    for (const parameter_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The vector rows take the address of the value and the scalar rows the word itself. It is
        // written to memory in both cases, and the address goes unused for the scalar ones.
        const bool vector = c.row == 0x11A8 || c.row == 0x11AB;
        const address at = w.put<u32>(0, {c.value});
        w.call(c.row, {0x0DE1, c.pname, vector ? at : c.value});
        EXPECT_EQ(w.error(), c.error);
        if (c.pname == 0x84FE && !c.error) {
            // The anisotropy is read from the object itself, where the fraction can be seen. 3.0
            // in fixed point must arrive as 3.0f and not as 196608.
            EXPECT_EQ(texture->max_anisotropy, c.row == 0x11A8 ? 2.5f : 3.0f);
        }
    }
    const auto parameter = [&](u32 pname) {
        w.call(0x119C, {0x0DE1, pname, gles_world::out_at});
        return w.out<u32>(1)[0];
    };
    EXPECT_EQ(parameter(0x2800), 0x2600u);
    EXPECT_EQ(parameter(0x2801), 0x2601u);
    // The only wrap value offered for this direction was refused, so it still has the initial
    // repeat.
    EXPECT_EQ(parameter(0x2802), 0x2901u);
    EXPECT_EQ(parameter(0x2803), 0x812Fu);
    // The infinity given above is stored as a plain true.
    EXPECT_EQ(parameter(0x8191), 1u);
}

} // namespace
} // namespace tavrin::dispatch
