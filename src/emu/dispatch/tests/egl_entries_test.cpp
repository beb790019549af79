// The guest's EGL calls through the dispatch table, in a system on the test
// kit's device with every HLE server, drawing on llvmpipe.

#include "egl_world.h"
#include "guest_window.h"

#include "libraries/egl/egl_entries.h"
#include "libraries/egl/egl_snapshot.h"
#include "libraries/gles1/gles1_context.h"
#include "libraries/gles_shared/gles_objects.h"
#include "libraries/vg/context.h"

#include <kernel/ipc.h>
#include <services/context.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/surface.h>

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

class egl_entries_test : public ::testing::Test {
protected:
    egl_world w;

    void SetUp() override {
        // A world that cannot be made fails the test: the reason is in its log.
        ASSERT_TRUE(w.start()) << "the world could not start";
    }

    // Runs the config choice on display 1 and returns the configs it wrote, in order. It expects
    // the call to succeed, so refused lists are tested with a direct call instead.
    std::vector<u32> choose(const std::vector<u32> &attribs, s32 room = 16) {
        const address list = w.put(attribs);
        // 64 bytes hold 16 words, which is the default room. A caller that passes a larger room
        // needs a larger buffer here.
        const address out = w.alloc(64);
        const address num = w.alloc(4);
        EXPECT_EQ(w.call(choose_config, {1, list, out, static_cast<u32>(room), num}), 1u);
        // Reads as many words as the call reported, not as many as there was room for. With room 0
        // the reported number must therefore be 0 too.
        return w.get<u32>(out, w.word_at(num));
    }

    // Creates an off-screen surface of the given size on display 1. On refusal it returns 0 and
    // leaves the error pending, so the caller can read it next.
    u32 pbuffer(u32 config, int width, int height) {
        const address list = w.put(std::vector<u32>{0x3057, static_cast<u32>(width), 0x3056, static_cast<u32>(height),
                                                    0x3038});
        return w.call(create_pbuffer, {1, config, list});
    }

    // Creates a context on display 1. A share of 0 means no sharing, and the default attribute
    // list holds nothing but its end mark. As with pbuffer, a refusal gives 0 and leaves the error
    // for the caller.
    u32 context(u32 config, u32 share = 0, std::vector<u32> attribs = {0x3038}) {
        return w.call(create_context, {1, config, share, w.put(attribs)});
    }

    // Clears the current context's draw surface to a colour.
    void clear(float r, float g, float b, float a) {
        // Guest calls carry 32-bit words, so a float is passed as its bit pattern and not
        // converted to an integer.
        w.call(gl_clear_color, {fbits(r), fbits(g), fbits(b), fbits(a)});
        w.call(gl_clear, {0x4000});
    }

    // Returns the surface's pixels as four bytes each, red first. Drawing may still wait in the
    // list of the context bound to the surface, so that context is flushed before the read. The
    // handle must name a living surface, and the size is in bitmap pixels: 8 x 8 gives 256 bytes.
    std::vector<u8> read_surface(u32 handle, vec2 size) {
        egl_surface *surface = w.egl->get_managed_surface(handle);
        EXPECT_NE(surface, nullptr);
        if (egl_context *bound = surface ? surface->bound_context : nullptr) {
            bound->flush_to_driver(*w.egl, w.driver(), false);
        }
        std::vector<u8> out(static_cast<std::size_t>(size.x) * size.y * 4);
        EXPECT_TRUE(drivers::read_bitmap(w.driver(), surface->driver_bitmap, vec2(0, 0), size, 32, out.data()));
        return out;
    }
};

TEST_F(egl_entries_test, choose_config_walks_the_list_in_its_order) {
    struct row {
        const char *what;
        std::vector<u32> attribs;
        std::vector<u32> expected;
    };
    // The expected lists are compared in order, and that order is not numeric. The colour sizes
    // act as minimums: the 5-6-5 request also returns deeper configs. Config 34, whose depth is 16
    // in the table test below, drops out once a depth of 24 is asked for.
    const std::vector<row> rows = {
        {"OpenGL ES bit alone", {0x3040, 1, 0x3038}, {38, 6}},
        {"5-6-5", {0x3024, 5, 0x3023, 6, 0x3022, 5, 0x3038}, {34, 2, 36, 4, 38, 6}},
        {"5-6-5 with depth 24", {0x3024, 5, 0x3023, 6, 0x3022, 5, 0x3025, 24, 0x3038}, {2, 4, 6}},
        {"ES 2 with buffer size 16", {0x3040, 4, 0x3020, 16, 0x3038}, {10, 12, 14}},
        {"OpenVG with stencil", {0x3040, 2, 0x3026, 8, 0x3020, 24, 0x3038}, {20, 22}},
        {"no surface type bit", {0x3033, 8, 0x3038}, {}},
        {"EGL_NONE at once", {0x3038}, {38, 6}},
    };
    for (const row &r : rows) {
        EXPECT_EQ(choose(r.attribs), r.expected) << r.what;
    }
    // With less room than matches, the call keeps the first ones in order: of 34, 2, 36, 4, 38, 6
    // it writes 34 and 2.
    EXPECT_EQ(choose({0x3024, 5, 0x3023, 6, 0x3022, 5, 0x3038}, 2), (std::vector<u32>{34, 2}));
    EXPECT_EQ(choose({0x3040, 1, 0x3038}, 0), std::vector<u32>{});
}

TEST_F(egl_entries_test, get_configs_and_config_attributes_answer_from_the_table) {
    const address out = w.alloc(64);
    const address num = w.alloc(4);
    EXPECT_EQ(w.call(get_configs, {1, out, 4, num}), 1u);
    EXPECT_EQ(w.get<u32>(out, w.word_at(num)), (std::vector<u32>{34, 2, 36, 4}));
    // With no output address the call reports how many configs there are, and the room of 4 no
    // longer limits the number.
    EXPECT_EQ(w.call(get_configs, {1, 0, 4, num}), 1u);
    EXPECT_EQ(w.word_at(num), 12u);

    struct row {
        u32 config, attribute, value;
    };
    const std::vector<row> rows = {
        {38, 0x3020, 32}, {34, 0x3025, 16}, {34, 0x3026, 0}, {6, 0x3026, 8},     {10, 0x3040, 4},
        {18, 0x3042, 2},  {2, 0x3024, 5},   {2, 0x3023, 6},  {38, 0x3021, 8},    {36, 0x3021, 0},
        {4, 0x3028, 4},   {4, 0x3033, 7},   {4, 0x302B, 0x400000}, {4, 0x303F, 0x308E}};
    const address value = w.alloc(4);
    for (const row &r : rows) {
        EXPECT_EQ(w.call(get_config_attrib, {1, r.config, r.attribute, value}), 1u) << std::hex << r.attribute;
        EXPECT_EQ(w.word_at(value), r.value) << std::hex << r.config << " " << r.attribute;
    }
    // The config is valid and the output address too, so the refusal comes from the attribute
    // alone.
    for (const u32 unhandled : {0x3030u, 0x3038u, 0x3041u, 0x3043u, 0x301Fu}) {
        EXPECT_EQ(w.call(get_config_attrib, {1, 4, unhandled, value}), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_attribute) << std::hex << unhandled;
    }
    // The same question as a good one, but with nowhere to write the answer: this counts as a bad
    // parameter, not a bad attribute.
    EXPECT_EQ(w.call(get_config_attrib, {1, 4, 0x3020, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
}

TEST_F(egl_entries_test, an_error_is_read_once_and_then_success) {
    // The first call has no attribute list at all, which is reported as a bad attribute. The
    // second error below comes from a good list without an address for the count, and is a bad
    // parameter.
    EXPECT_EQ(w.call(choose_config, {1, 0, 0, 0, w.alloc(4)}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    EXPECT_EQ(w.egl_error(), egl_error::success);
    // A later success does not clear a pending error.
    EXPECT_EQ(w.call(choose_config, {1, w.put(std::vector<u32>{0x3038}), 0, 0, 0}), 0u);
    // A successful call goes in between, after which the older error must still be there to read.
    choose({0x3038});
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
    EXPECT_EQ(w.egl_error(), egl_error::success);
}

TEST_F(egl_entries_test, attribute_lists_that_run_on_or_off_the_mapping_are_refused) {
    // A million pairs that never end.
    const address huge = w.alloc(0x40000);
    // 0x10000 words of four bytes fill the 0x40000 bytes exactly, so no end mark turns up inside
    // the block. The reader has to stop by a limit of its own.
    std::vector<u32> pairs(0x10000, 0x3025);
    EXPECT_TRUE(hle::write_guest(w.pr, huge, pairs.data(), pairs.size() * 4));
    const address num = w.alloc(4);
    EXPECT_EQ(w.call(choose_config, {1, huge, 0, 0, num}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    // Pairs up to the last mapped word, without an end.
    const address edge = w.unmapped() - 16;
    // 16 bytes are two whole pairs. The next word would be the first one of the unmapped page, so
    // looking for a third pair is what must fail cleanly with an error.
    EXPECT_TRUE(hle::write_guest(w.pr, edge, pairs.data(), 16));
    EXPECT_EQ(w.call(choose_config, {1, edge, 0, 0, num}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    EXPECT_EQ(w.call(create_context, {1, 6, 0, edge}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    EXPECT_EQ(w.call(create_pbuffer, {1, 6, huge}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    // Outputs into unmapped memory write nothing and fail.
    EXPECT_EQ(w.call(get_configs, {1, w.unmapped() - 8, 12, num}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
}

TEST_F(egl_entries_test, pbuffer_attributes_are_checked) {
    EXPECT_EQ(w.call(create_pbuffer, {1, 6, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
    // One past 2048 on a side is refused, and so is a side of 0 below. Both are faults of the
    // attribute's value, unlike the missing list above.
    EXPECT_EQ(pbuffer(6, 2049, 16), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    EXPECT_EQ(pbuffer(6, 16, 0), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    const address rgb_only = w.put(std::vector<u32>{0x3057, 8, 0x3056, 8, 0x3080, 0x305D, 0x3038});
    EXPECT_EQ(w.call(create_pbuffer, {1, 6, rgb_only}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_match);
    // The list is the one just refused as a bad match. With a display that does not exist as well,
    // the display error wins, so the display is checked first.
    EXPECT_EQ(w.call(create_pbuffer, {99, 6, rgb_only}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_display);

    const u32 surface = pbuffer(6, 40, 24);
    ASSERT_NE(surface, 0u);
    const address value = w.alloc(4);
    // The two queries return the sizes in the order they were given to pbuffer, 40 for the width
    // and 24 for the height. The different numbers make a swapped pair visible.
    EXPECT_EQ(w.call(query_surface, {1, surface, 0x3057, value}), 1u);
    EXPECT_EQ(w.word_at(value), 40u);
    EXPECT_EQ(w.call(query_surface, {1, surface, 0x3056, value}), 1u);
    EXPECT_EQ(w.word_at(value), 24u);
    EXPECT_EQ(w.call(query_surface, {1, surface, 0x3058, value}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    // A handle that was not given out. The attribute is a valid one, so the surface must be what
    // is refused.
    EXPECT_EQ(w.call(query_surface, {1, surface + 5, 0x3057, value}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_surface);
}

// Display n is screen n - 1: none, past the screens, or past the int range
// (0x80000000 once overflowed the screen number) is a bad display.
TEST_F(egl_entries_test, surfaces_on_displays_that_name_no_screen_are_bad_displays) {
    egl_world::guest_bitmap bmp = w.make_bitmap(vec2(4, 4), epoc::display_mode_color16mu);
    ASSERT_NE(bmp.record, nullptr);
    const address size = w.put(std::vector<u32>{0x3057, 8, 0x3056, 8, 0x3038});
    for (const u32 display : {0u, 99u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(display);
        EXPECT_EQ(w.call(create_pbuffer, {display, 6, size}), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_display);
        EXPECT_EQ(w.call(create_pixmap, {display, 6, bmp.pixmap, 0}), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_display);
    }
    // The same list and the same bitmap work on display 1, so nothing but the display was wrong in
    // the loop.
    EXPECT_NE(w.call(create_pbuffer, {1, 6, size}), 0u);
    EXPECT_NE(w.call(create_pixmap, {1, 6, bmp.pixmap, 0}), 0u);
}

TEST_F(egl_entries_test, contexts_are_made_for_their_api_and_share_only_within_one_version) {
    const u32 es1 = context(6);
    ASSERT_NE(es1, 0u);
    EXPECT_EQ(w.egl->get_context(es1)->context_type(), egl_context_type::es1);
    // An ES 2 config asked for version 1 gives an ES 1.1 context.
    const u32 asked_one = context(14, 0, {0x3098, 1, 0x3038});
    ASSERT_NE(asked_one, 0u);
    EXPECT_EQ(w.egl->get_context(asked_one)->context_type(), egl_context_type::es1);
    const u32 vg = context(22);
    ASSERT_NE(vg, 0u);
    EXPECT_EQ(w.egl->get_context(vg)->context_type(), egl_context_type::vg);

    // Four ways to share wrongly: an ES 1.1 context asked to share with version 2, an ES config
    // with an OpenVG context, OpenVG with OpenVG, and a handle that names nothing. The first and
    // third are mismatches; the other two are bad contexts.
    EXPECT_EQ(context(6, es1, {0x3098, 2, 0x3038}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_match);
    EXPECT_EQ(context(6, vg), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_context);
    EXPECT_EQ(context(22, vg), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_match);
    EXPECT_EQ(context(6, 77), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_context);

    // Sharing means that both contexts point to the same object namespace, so a name made in one
    // is known in the other. The two configs need not be equal: 4 joins a context made with 6.
    const u32 shared = context(4, es1);
    ASSERT_NE(shared, 0u);
    EXPECT_EQ(static_cast<egl_context_es_shared *>(w.egl->get_context(shared))->object_namespace,
              static_cast<egl_context_es_shared *>(w.egl->get_context(es1))->object_namespace);

    // Version 2 makes an OpenGL ES 2 context through the library's maker,
    // sharing only with another of its version.
    ASSERT_NE(get_es2_context_maker(), nullptr);
    const u32 es2 = context(14, 0, {0x3098, 2, 0x3038});
    ASSERT_NE(es2, 0u);
    EXPECT_EQ(w.egl->get_context(es2)->context_type(), egl_context_type::es2);
    const u32 es2_shared = context(14, es2, {0x3098, 2, 0x3038});
    ASSERT_NE(es2_shared, 0u);
    EXPECT_EQ(static_cast<egl_context_es_shared *>(w.egl->get_context(es2_shared))->object_namespace,
              static_cast<egl_context_es_shared *>(w.egl->get_context(es2))->object_namespace);
    // The config and the version are fine here. The refusal comes from the share context, which is
    // of the other version.
    EXPECT_EQ(context(14, es1, {0x3098, 2, 0x3038}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_match);
}

TEST_F(egl_entries_test, make_current_binds_draw_and_read_apart_and_renders_into_draw) {
    const u32 a = pbuffer(6, 16, 16);
    const u32 b = pbuffer(6, 16, 16);
    const u32 c = context(6);
    // A failed creation gives 0, so one zero among the three makes the product 0.
    ASSERT_NE(a * b * c, 0u);
    EXPECT_EQ(w.call(make_current, {1, a, b, c}), 1u);
    // The draw and read surfaces differ on purpose, so each selector has to answer with its own
    // handle. A selector that is neither answers 0 and sets an error.
    EXPECT_EQ(w.call(get_current_surface, {0x3059}), a);
    EXPECT_EQ(w.call(get_current_surface, {0x305A}), b);
    EXPECT_EQ(w.call(get_current_surface, {0x1234}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
    clear(1, 0, 0, 1);
    const std::vector<u8> drawn = read_surface(a, vec2(16, 16));
    EXPECT_EQ(drawn[0], 255);
    EXPECT_EQ(drawn[1], 0);
    const std::vector<u8> other = read_surface(b, vec2(16, 16));
    // The clear went to the draw surface alone. The test looks for the absence of red because
    // nothing has given this surface defined contents.
    EXPECT_NE(other[0], 255);

    // Released: no current surface, and destroying works at once.
    EXPECT_EQ(w.call(make_current, {1, 0, 0, 0}), 1u);
    EXPECT_EQ(w.call(get_current_surface, {0x3059}), 0u);
    // With the context released nothing holds the surface any more, so destroying it removes it
    // from the table at once.
    EXPECT_EQ(w.call(destroy_surface, {1, a}), 1u);
    EXPECT_EQ(w.egl->get_managed_surface(a), nullptr);
}

TEST_F(egl_entries_test, a_surface_and_context_destroyed_while_current_go_at_the_next_switch) {
    const u32 a = pbuffer(6, 8, 8);
    const u32 b = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, a, a, c}), 1u);
    EXPECT_EQ(w.call(destroy_surface, {1, a}), 1u);
    EXPECT_EQ(w.call(destroy_context, {1, c}), 1u);
    ASSERT_NE(w.egl->get_managed_surface(a), nullptr);
    // Drawing must still work while both objects wait to be freed, since the guest may keep
    // rendering until it switches.
    clear(0, 1, 0, 1);
    // The old context goes with its surface; the handles name nothing.
    EXPECT_EQ(w.call(make_current, {1, a, a, 0}), 1u);
    EXPECT_EQ(w.egl->get_managed_surface(a), nullptr);
    EXPECT_EQ(w.egl->get_context(c), nullptr);
    const u32 d = context(6);
    // Here a is a freed handle, and the call still succeeds with no read surface. A handle that is
    // destroyed but still waiting is treated differently: it is refused, as the next test shows.
    EXPECT_EQ(w.call(make_current, {1, b, a, d}), 1u);
    EXPECT_EQ(w.call(get_current_surface, {0x3059}), b);
    EXPECT_EQ(w.egl->get_context(d)->read_surface, nullptr);
}

// A surface destroyed while bound only waits for its context to let go of
// it: a call that would bind it again, in either role, with its context or
// another, is refused and changes nothing, and the surface is still drawn
// to until the context moves on.
TEST_F(egl_entries_test, a_destroyed_surface_waiting_for_its_context_is_bound_in_no_role) {
    const u32 s = pbuffer(6, 8, 8);
    const u32 x = pbuffer(6, 8, 8);
    const u32 a = context(6);
    const u32 b = context(6);
    ASSERT_NE(s * x * a * b, 0u);
    ASSERT_EQ(w.call(make_current, {1, s, s, a}), 1u);
    ASSERT_EQ(w.call(destroy_surface, {1, s}), 1u);
    egl_surface *waiting = w.egl->get_managed_surface(s);
    ASSERT_NE(waiting, nullptr);
    egl_context *current = w.egl->get_context(a);
    struct binding {
        u32 draw, read, context;
    };
    // Covers the waiting surface as draw alone, as read alone and as both, first with the context
    // that holds it and then with another one.
    for (const binding &named : {binding{s, x, a}, binding{x, s, a}, binding{s, s, a}, binding{s, x, b},
                                 binding{x, s, b}, binding{s, s, b}}) {
        SCOPED_TRACE(testing::Message() << "draw " << named.draw << " read " << named.read << " context "
                                        << named.context);
        // Stops at the first: a binding that went through has freed the surface.
        ASSERT_EQ(w.call(make_current, {1, named.draw, named.read, named.context}), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_surface);
        // After each refusal the old binding must be whole: same surface object, same current
        // context, both roles and the link back. A call that released first and checked later
        // would fail here.
        ASSERT_EQ(w.egl->get_managed_surface(s), waiting);
        EXPECT_EQ(w.egl->current_context(w.thr->unique_id()), current);
        EXPECT_EQ(current->draw_surface, waiting);
        EXPECT_EQ(current->read_surface, waiting);
        EXPECT_EQ(waiting->bound_context, current);
    }
    clear(0, 0, 1, 1);
    const std::vector<u8> drawn = read_surface(s, vec2(8, 8));
    EXPECT_EQ(drawn[2], 255);

    // Moving the same context to another surface is enough to let go of the old one; the context
    // itself need not be released.
    EXPECT_EQ(w.call(make_current, {1, x, x, a}), 1u);
    EXPECT_EQ(w.egl->get_managed_surface(s), nullptr) << "its context let go of it";
    EXPECT_EQ(current->draw_surface, w.egl->get_managed_surface(x));
    // Its freed handle names nothing: bound as no surface, as any such handle.
    EXPECT_EQ(w.call(make_current, {1, s, x, a}), 1u);
    EXPECT_EQ(current->draw_surface, nullptr);
    EXPECT_EQ(current->read_surface, w.egl->get_managed_surface(x));
    EXPECT_EQ(w.egl_error(), egl_error::success);
}

// The handle of a surface the guest destroyed while it was bound names no
// surface to the guest any more, though the surface lives on for its
// context: every call that takes a surface refuses it and leaves the
// surface as it was, bound and drawn to, until the context lets go of it.
TEST_F(egl_entries_test, a_destroyed_surface_waiting_for_its_context_is_refused_by_every_surface_call) {
    const address list = w.put(std::vector<u32>{0x3057, 8, 0x3056, 8, 0x3080, 0x305E, 0x3081, 0x305F, 0x3038});
    const u32 s = w.call(create_pbuffer, {1, 6, list});
    const u32 c = context(6);
    ASSERT_NE(s * c, 0u);
    ASSERT_EQ(w.call(make_current, {1, s, s, c}), 1u);
    const address texture = w.alloc(4);
    // A texture is bound so that eglBindTexImage has a target to define an image in. That it has
    // no image at the end shows the refused call did nothing.
    w.call(gl_gen_textures, {1, texture});
    w.call(gl_bind_texture, {0x0DE1, w.word_at(texture)});
    const egl_world::guest_bitmap bitmap = w.make_bitmap(vec2(8, 8), epoc::display_mode_color16ma);
    ASSERT_NE(bitmap.record, nullptr);
    ASSERT_EQ(w.call(destroy_surface, {1, s}), 1u);
    egl_surface *waiting = w.egl->get_managed_surface(s);
    ASSERT_NE(waiting, nullptr);
    // Kept to notice a call that refuses but has already replaced or dropped the surface's bitmap.
    const u64 bitmap_before = waiting->driver_bitmap;
    struct surface_call {
        const char *name;
        u32 row;
        std::vector<u32> words;
    };
    const address value = w.alloc(4);
    // All rows run one after another against the same waiting surface, so a row with a side effect
    // also spoils the ones after it. The last row destroys the surface a second time, which must
    // not free it early while its context still draws to it.
    for (const surface_call &named : {surface_call{"eglSwapBuffers", swap_buffers, {1, s}},
                                      surface_call{"eglQuerySurface", query_surface, {1, s, 0x3057, value}},
                                      surface_call{"eglBindTexImage", 0x11AC, {1, s, 0x3084}},
                                      surface_call{"eglReleaseTexImage", 0x11AD, {1, s, 0x3084}},
                                      surface_call{"eglSurfaceAttrib", 0x11AE, {1, s, 0x3093, 0x3094}},
                                      surface_call{"eglCopyBuffers", copy_buffers, {1, s, bitmap.pixmap}},
                                      surface_call{"eglDestroySurface again", destroy_surface, {1, s}}}) {
        SCOPED_TRACE(named.name);
        EXPECT_EQ(w.call(named.row, named.words), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_surface);
        ASSERT_EQ(w.egl->get_managed_surface(s), waiting);
        EXPECT_EQ(waiting->bound_context, w.egl->get_context(c));
        EXPECT_EQ(waiting->driver_bitmap, bitmap_before);
    }
    const gles_driver_texture *bound = static_cast<egl_context_es_shared *>(w.egl->get_context(c))->binded_texture();
    ASSERT_NE(bound, nullptr);
    EXPECT_EQ(bound->image(0x0DE1, 0), nullptr) << "no texture image was defined from it";
    clear(0, 0, 1, 1);
    EXPECT_EQ(read_surface(s, vec2(8, 8))[2], 255);
    EXPECT_EQ(w.call(make_current, {1, 0, 0, 0}), 1u);
    EXPECT_EQ(w.egl->get_managed_surface(s), nullptr) << "its context let go of it";
}

TEST(egl_pixmap_conversion, read_back_pixels_become_the_bitmap_mode_top_row_first) {
    // Two rows of two pixels, bottom row first: red, green / blue, white-ish.
    const std::vector<u8> source = {255, 0, 0, 10, 0, 255, 0, 20, 0, 0, 255, 30, 200, 100, 50, 40};
    struct row {
        epoc::display_mode mode;
        int stride;
        std::vector<u8> expected;
    };
    // The source's second row comes out first. In the 16-bit mode 200, 100, 50 shrinks to 25, 25,
    // 6, which packs to 0xCB26 and is stored low byte first as 0x26, 0xCB. The 24-bit and 32-bit
    // modes store blue first. A 0xEE marks padding, as a row of two pixels is shorter than its
    // stride in the first two modes.
    const std::vector<row> rows = {
        {epoc::display_mode_color64k, 6, {0x1F, 0x00, 0x26, 0xCB, 0xEE, 0xEE, 0x00, 0xF8, 0xE0, 0x07, 0xEE, 0xEE}},
        {epoc::display_mode_color16m, 8,
         {255, 0, 0, 50, 100, 200, 0xEE, 0xEE, 0, 0, 255, 0, 255, 0, 0xEE, 0xEE}},
        {epoc::display_mode_color16ma, 8, {255, 0, 0, 30, 50, 100, 200, 40, 0, 0, 255, 10, 0, 255, 0, 20}},
        {epoc::display_mode_color16mu, 8, {255, 0, 0, 255, 50, 100, 200, 255, 0, 0, 255, 255, 0, 255, 0, 255}},
    };
    for (const row &r : rows) {
        // Filled with 0xEE beforehand, so any write into the padding between rows shows up in the
        // comparison.
        std::vector<u8> out(r.expected.size(), 0xEE);
        copy_egl_pixmap_pixels(source.data(), out.data(), vec2(2, 2), r.stride, r.mode);
        EXPECT_EQ(out, r.expected) << r.mode;
    }
    std::vector<u8> untouched(8, 0xEE);
    // A width of zero must write nothing at all, although the stride and the height are valid.
    copy_egl_pixmap_pixels(source.data(), untouched.data(), vec2(0, 2), 8, epoc::display_mode_color16mu);
    EXPECT_EQ(untouched, std::vector<u8>(8, 0xEE));
}

TEST_F(egl_entries_test, pixmap_surfaces_write_their_rendering_back_in_the_bitmap_mode) {
    struct row {
        epoc::display_mode mode;
        u32 config;
        std::vector<u8> pixel; // red 255, green 128, blue 0, alpha 255 in the mode
    };
    // The expected bytes for one pixel in each mode. In the 16-bit one, red 255 becomes 31 and
    // green 128 becomes 32, which packs to 0xFC00 and is stored as 0x00, 0xFC. The others store
    // blue, green, red and, with four bytes, alpha.
    const std::vector<row> rows = {
        {epoc::display_mode_color64k, 2, {0x00, 0xFC}},
        {epoc::display_mode_color16m, 4, {0, 128, 255}},
        {epoc::display_mode_color16mu, 6, {0, 128, 255, 255}},
        {epoc::display_mode_color16ma, 6, {0, 128, 255, 255}},
    };
    const u32 c = context(6);
    for (const row &r : rows) {
        egl_world::guest_bitmap bmp = w.make_bitmap(vec2(5, 3), r.mode);
        ASSERT_NE(bmp.record, nullptr);
        const u32 surface = w.call(create_pixmap, {1, r.config, bmp.pixmap, 0});
        ASSERT_NE(surface, 0u) << r.mode << " error " << std::hex << w.egl_error();
        ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
        // 128 / 255 is used so that green comes back as exactly 128 and the expected bytes need no
        // tolerance.
        clear(1.0f, 128.0f / 255.0f, 0, 1);
        // A swap leaves the bitmap alone; eglWaitGL writes it.
        std::memset(bmp.data, 0x11, bmp.byte_width * 3);
        EXPECT_EQ(w.call(swap_buffers, {1, surface}), 1u);
        // The marker is still there after the swap, so what the loop below finds was written by
        // the wait.
        EXPECT_EQ(bmp.data[0], 0x11) << r.mode;
        EXPECT_EQ(w.call(wait_gl), 1u);
        // Every pixel is checked at the bitmap's own row width, so a copy that ignored the padding
        // of the rows would go wrong from the second row on.
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 5; ++x) {
                const u8 *at = bmp.data + y * bmp.byte_width + x * r.pixel.size();
                ASSERT_EQ(std::vector<u8>(at, at + r.pixel.size()), r.pixel) << r.mode << " at " << x << "," << y;
            }
        }
        // A second surface on the same bitmap is refused while the first lives.
        EXPECT_EQ(w.call(create_pixmap, {1, r.config, bmp.pixmap, 0}), 0u);
        EXPECT_EQ(w.egl_error(), egl_error::bad_alloc);
        // The surface has to be released before it is destroyed, or it would live on and go on
        // claiming the bitmap. After that the same bitmap takes a new surface.
        EXPECT_EQ(w.call(make_current, {1, 0, 0, 0}), 1u);
        EXPECT_EQ(w.call(destroy_surface, {1, surface}), 1u);
        const u32 again = w.call(create_pixmap, {1, r.config, bmp.pixmap, 0});
        EXPECT_NE(again, 0u);
        w.call(destroy_surface, {1, again});
    }
}

TEST_F(egl_entries_test, pixmap_creation_checks_the_bitmap_and_the_config) {
    egl_world::guest_bitmap bmp = w.make_bitmap(vec2(4, 4), epoc::display_mode_color16mu);
    ASSERT_NE(bmp.record, nullptr);
    EXPECT_EQ(w.call(create_pixmap, {1, 4, bmp.pixmap, 0}), 0u); // 24-bit config, 32-bit bitmap
    EXPECT_EQ(w.egl_error(), egl_error::bad_match);
    // The bitmap is the valid one, so it is config 7 that is refused.
    EXPECT_EQ(w.call(create_pixmap, {1, 7, bmp.pixmap, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_config);
    // A list with a real pair is refused for a pixmap, where the calls without a list pass this
    // check.
    EXPECT_EQ(w.call(create_pixmap, {1, 6, bmp.pixmap, w.put(std::vector<u32>{0x3057, 1, 0x3038})}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_attribute);
    // A pixmap built by hand instead of by make_bitmap, so its words lead to no bitmap record.
    EXPECT_EQ(w.call(create_pixmap, {1, 6, w.put(std::vector<u32>{0, 0, w.base, 0}), 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_native_pixmap);
    EXPECT_EQ(w.call(create_pixmap, {1, 6, 0, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_native_pixmap);
    // The record lies in guest memory, where a program can change it at any time. One field is
    // spoiled, the refusal is checked and the field is put back, so the next refusal has a single
    // cause.
    bmp.record->uid = 0x1234;
    EXPECT_EQ(w.call(create_pixmap, {1, 6, bmp.pixmap, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_native_pixmap);
    bmp.record->uid = 0x10000040;
    bmp.record->header.compression = 1;
    EXPECT_EQ(w.call(create_pixmap, {1, 6, bmp.pixmap, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_native_pixmap);
    bmp.record->header.compression = 0;
    // With both fields restored the same bitmap is accepted, which confirms that the two refusals
    // came from those fields.
    const u32 ok = w.call(create_pixmap, {1, 6, bmp.pixmap, 0});
    EXPECT_NE(ok, 0u);
    // A bitmap changed under the surface is no longer written.
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, ok, ok, c}), 1u);
    clear(1, 1, 1, 1);
    std::memset(bmp.data, 0x22, bmp.byte_width * 4);
    // The record now claims a width of 400 for a bitmap that was made 4 wide. The wait still
    // reports success, but the marker bytes must stay, as writing by the new width would run past
    // the real pixels.
    bmp.record->header.width = 400;
    EXPECT_EQ(w.call(wait_gl), 1u);
    EXPECT_EQ(bmp.data[0], 0x22);
    bmp.record->header.width = 4;
}

TEST_F(egl_entries_test, copy_buffers_fills_the_top_left_of_a_larger_bitmap_at_its_stride) {
    const u32 surface = pbuffer(6, 2, 2);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    clear(1, 0, 0, 1);
    egl_world::guest_bitmap bmp = w.make_bitmap(vec2(4, 3), epoc::display_mode_color16ma);
    ASSERT_NE(bmp.record, nullptr);
    // A marker in all three rows shows which bytes the copy leaves alone.
    std::memset(bmp.data, 0x33, bmp.byte_width * 3);
    EXPECT_EQ(w.call(copy_buffers, {1, surface, bmp.pixmap}), 1u);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            const u8 *at = bmp.data + y * bmp.byte_width + x * 4;
            const std::vector<u8> got(at, at + 4);
            // The surface is 2 x 2 and the bitmap 4 x 3, so four pixels turn red, stored as blue,
            // green, red, alpha, and the other eight keep the marker.
            if (x < 2 && y < 2) {
                EXPECT_EQ(got, (std::vector<u8>{0, 0, 255, 255})) << x << "," << y;
            } else {
                EXPECT_EQ(got, std::vector<u8>(4, 0x33)) << x << "," << y;
            }
        }
    }
    EXPECT_EQ(w.call(copy_buffers, {1, surface, 0}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_native_pixmap);
    EXPECT_EQ(w.call(copy_buffers, {1, surface + 9, bmp.pixmap}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_surface);
}

TEST_F(egl_entries_test, proc_addresses_and_profiling_data) {
    const address vg_clear = w.put(std::vector<char>{'v', 'g', 'C', 'l', 'e', 'a', 'r', 0});
    const address gl_clear_name = w.put(std::vector<char>{'g', 'l', 'C', 'l', 'e', 'a', 'r', 0});
    // An OpenVG name is not found, while a glClear asked for in the same way is. A null name gives
    // 0 as well.
    EXPECT_EQ(w.call(get_proc_address, {vg_clear}), 0u);
    EXPECT_NE(w.call(get_proc_address, {gl_clear_name}), 0u);
    EXPECT_EQ(w.call(get_proc_address, {0}), 0u);
    // A name that runs into the unmapped page.
    const address edge = w.unmapped() - 2;
    // Two letters and no terminator: the byte after them lies in the unmapped page, so the name
    // cannot be read to its end.
    EXPECT_TRUE(hle::write_guest(w.pr, edge, "gl", 2));
    EXPECT_EQ(w.call(get_proc_address, {edge}), 0u);

    const address data = w.alloc(16);
    const address count = w.alloc(4);
    // There is room for three words and four are needed. The call fails but still reports 4, so a
    // guest can ask again with enough room, as the next call does.
    EXPECT_EQ(w.call(query_profiling, {1, 0, data, 3, count}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
    EXPECT_EQ(w.word_at(count), 4u);
    EXPECT_EQ(w.call(query_profiling, {1, 0, data, 4, count}), 1u);
    EXPECT_EQ(w.get<u32>(data, 4), (std::vector<u32>{0x3070, 0x4000000, 0x3071, 0}));
    EXPECT_EQ(w.call(query_profiling, {1, 4, data, 4, count}), 0u);
    EXPECT_EQ(w.egl_error(), egl_error::bad_parameter);
}

TEST_F(egl_entries_test, an_openvg_context_draws_through_egl_and_finish_writes_a_pixmap_back) {
    egl_world::guest_bitmap bmp = w.make_bitmap(vec2(4, 4), epoc::display_mode_color16mu);
    ASSERT_NE(bmp.record, nullptr);
    const u32 surface = w.call(create_pixmap, {1, 22, bmp.pixmap, 0});
    ASSERT_NE(surface, 0u);
    const u32 vg = context(22);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, vg}), 1u);
    const address colour = w.put(std::vector<float>{0, 0, 1, 1});
    w.call(0x1403, {0x1121, 4, colour}); // vgSetfv(VG_CLEAR_COLOR)
    w.call(0x141B, {0, 0, 4, 4});        // vgClear
    // Wiped after the clear was issued, so the blue found below can only have been written by
    // vgFinish. It is stored blue first, hence 255, 0, 0, 255.
    std::memset(bmp.data, 0, bmp.byte_width * 4);
    w.call(0x145B); // vgFinish
    EXPECT_EQ((std::vector<u8>(bmp.data, bmp.data + 4)), (std::vector<u8>{255, 0, 0, 255}));
}

TEST_F(egl_entries_test, a_snapshot_brings_back_deleted_textures_and_refuses_another_shape) {
    const u32 surface = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    const address names = w.alloc(8);
    w.call(gl_gen_textures, {2, names});
    const std::vector<u32> made = w.get<u32>(names, 2);
    // Two names are made but just the first is bound and given an image; the second stays a
    // reserved name.
    w.call(gl_bind_texture, {0x0DE1, made[0]});
    const address pixels = w.put(std::vector<u8>(4 * 4 * 4, 0x80));
    w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, 4, 4, 0, 0x1908, 0x1401, pixels});
    clear(0, 0, 1, 1);
    const std::vector<u8> before = read_surface(surface, vec2(8, 8));

    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);
    ASSERT_TRUE(w.disp->can_restore(*saved));

    w.call(gl_delete_textures, {2, names});
    // The answer is a one-byte boolean, so the mask drops the rest of the returned word.
    EXPECT_EQ(w.call(gl_is_texture, {made[0]}) & 0xFF, 0u);
    clear(1, 1, 0, 1);
    // Makes sure that the picture really changed. Otherwise the comparison after the restore would
    // pass even if it did nothing.
    ASSERT_NE(read_surface(surface, vec2(8, 8)), before);

    EXPECT_TRUE(w.disp->restore_graphics(*saved));
    EXPECT_EQ(w.call(gl_is_texture, {made[0]}) & 0xFF, 1u);
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), before);
    // The same snapshot applies again to the same state.
    clear(1, 0, 1, 1);
    EXPECT_TRUE(w.disp->restore_graphics(*saved));
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), before);

    // Another context changes the shape: nothing is restored.
    const u32 other = context(6);
    ASSERT_NE(other, 0u);
    EXPECT_FALSE(w.disp->can_restore(*saved));
    clear(0, 1, 0, 1);
    const std::vector<u8> changed = read_surface(surface, vec2(8, 8));
    // Refused as a whole: the pixels stay as they were, so a restore does not stop halfway with
    // part of the state replaced.
    EXPECT_FALSE(w.disp->restore_graphics(*saved));
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), changed);
    // Destroyed, it leaves only an empty slot past the saved ones, which an
    // added context takes as it would have at the save; made again in that
    // slot it has a new id, and the snapshot is refused.
    w.call(destroy_context, {1, other});
    EXPECT_TRUE(w.disp->can_restore(*saved));
    // The context gets the same handle back, so comparing handles would not be enough. The
    // snapshot is refused because of the new id behind the handle.
    EXPECT_EQ(context(6), other);
    EXPECT_FALSE(w.disp->can_restore(*saved));
}

// The table of names comes back as it was saved, however far it grew
// before or since: an object high in it keeps its name and image, and the
// names handed out since are unknown again, so that binding one makes no
// texture, as at the save.
TEST_F(egl_entries_test, a_snapshot_brings_the_name_table_back_as_it_was_saved) {
    const u32 surface = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    // Saved before the first name is made, so that the table can later be shrunk to nothing and
    // grown again.
    const std::shared_ptr<egl_snapshot> empty = w.disp->save_graphics();
    ASSERT_NE(empty, nullptr);
    constexpr u32 count = 300;
    // Room for twice the count, as 600 names are written to the same address further down.
    const address names = w.alloc(count * 2 * 4);
    w.call(gl_gen_textures, {count, names});
    ASSERT_EQ(w.word_at(names + (count - 1) * 4), count);
    // The names from 1 to 299 go and 300 stays. The table therefore has a long free part below one
    // object in use.
    w.call(gl_delete_textures, {count - 1, names}); // all but the highest
    w.call(gl_bind_texture, {0x0DE1, count});
    const address pixels = w.put(std::vector<u8>(4 * 4 * 4, 0x80));
    w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, 4, 4, 0, 0x1908, 0x1401, pixels});
    w.call(gl_bind_texture, {0x0DE1, 0});
    const std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);
    // Taken once and read after each restore, which relies on a restore changing the contents of
    // the namespace and keeping the object itself.
    gles_object_namespace &ns = *static_cast<egl_context_es_shared *>(w.egl->get_context(c))->object_namespace;
    // Checks more than the name: the object must also have its image and its 4 x 4 size back.
    const auto saved_texture_is_back = [&] {
        EXPECT_EQ(w.call(gl_is_texture, {count}) & 0xFF, 1u);
        const gles_driver_texture *texture = ns.texture(count);
        ASSERT_NE(texture, nullptr);
        const gles_driver_texture::image_info *image = texture->image(0x0DE1, 0);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(texture->size, vec2(4, 4));
    };

    // Since the save: the highest goes and twice as many names are taken.
    w.call(gl_delete_textures, {1, w.put(std::vector<u32>{count})});
    // With 300 deleted as well, numbering starts at 1 again and runs to 600, past the size the
    // table had when it was saved.
    w.call(gl_gen_textures, {count * 2, names});
    ASSERT_EQ(w.word_at(names + (count * 2 - 1) * 4), count * 2);

    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    saved_texture_is_back();
    // Name 1 was deleted before the save and 301 was made after it. Neither may be a texture now.
    EXPECT_EQ(w.call(gl_is_texture, {1}) & 0xFF, 0u);
    EXPECT_EQ(w.call(gl_is_texture, {count + 1}) & 0xFF, 0u);
    w.call(gl_bind_texture, {0x0DE1, count + 50});
    EXPECT_EQ(w.call(gl_is_texture, {count + 50}) & 0xFF, 0u);
    w.call(gl_bind_texture, {0x0DE1, 0});
    // The free names at the bottom are given out first, as they would have been at the save, even
    // though 300 is in use above them.
    w.call(gl_gen_textures, {2, names});
    EXPECT_EQ(w.get<u32>(names, 2), (std::vector<u32>{1, 2}));

    // Down to the empty table and up again to the saved one.
    ASSERT_TRUE(w.disp->restore_graphics(*empty));
    EXPECT_EQ(w.call(gl_is_texture, {count}) & 0xFF, 0u);
    EXPECT_EQ(ns.objects.size(), 0u);
    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    saved_texture_is_back();
    // The table reaches up to the highest name in use, so it has 300 entries for a single object.
    EXPECT_EQ(ns.objects.size(), count);
    w.call(gl_gen_textures, {1, names});
    EXPECT_EQ(w.word_at(names), 1u);
}

TEST_F(egl_entries_test, objects_made_after_a_snapshot_go_so_that_it_restores_unless_one_it_keeps_is_bound_to_them) {
    const u32 surface = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    clear(0, 0, 1, 1);
    const std::vector<u8> before = read_surface(surface, vec2(8, 8));
    // The shape is taken at the same moment as the snapshot; what it does not list counts as made
    // later.
    const std::vector<u64> shape = w.egl->snapshot_shape();
    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);

    // A context and a surface made since, the context current here.
    const u32 later_surface = pbuffer(6, 4, 4);
    const u32 later = context(6);
    ASSERT_EQ(w.call(make_current, {1, later_surface, later_surface, later}), 1u);
    EXPECT_FALSE(w.disp->can_restore(*saved));
    // The later context is current on this thread, yet it goes together with its surface. The
    // snapshot can then be restored, which also makes the saved surface current again.
    EXPECT_TRUE(w.egl->drop_objects_outside(shape));
    EXPECT_EQ(w.egl->get_context(later), nullptr);
    EXPECT_EQ(w.egl->get_managed_surface(later_surface), nullptr);
    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    EXPECT_EQ(w.call(get_current_surface, {0x3059}), surface);
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), before);

    // The kept context drawing to a later surface: nothing goes.
    const u32 bound = pbuffer(6, 4, 4);
    ASSERT_EQ(w.call(make_current, {1, bound, bound, c}), 1u);
    // Dropping the later surface would leave a kept context without its target. The call says no
    // and removes nothing, not even the surface.
    EXPECT_FALSE(w.egl->drop_objects_outside(shape));
    EXPECT_NE(w.egl->get_managed_surface(bound), nullptr);
    EXPECT_NE(w.egl->get_context(c), nullptr);
    EXPECT_EQ(w.call(get_current_surface, {0x3059}), bound);
}

// A saved state may outlive its driver: the controller's shutdown takes its
// copies back while the driver is there, and nothing is left to destroy.
TEST_F(egl_entries_test, a_snapshot_gives_its_copies_back_when_the_controller_shuts_down) {
    const u32 surface = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    clear(0.2f, 0.4f, 0.6f, 1);
    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    // The concrete type is needed to get at the bitmap copies and to see that they exist before
    // the shutdown.
    auto *graphics = dynamic_cast<graphics_snapshot *>(saved.get());
    ASSERT_NE(graphics, nullptr);
    ASSERT_EQ(graphics->surfaces.size(), 1u);
    const u64 copy = graphics->surfaces[0].bitmap_copy;
    ASSERT_NE(copy, 0u);
    std::vector<u8> pixels(8 * 8 * 4);
    // Read once while the copy is alive, which gives the pixels the loop below compares with.
    ASSERT_TRUE(drivers::read_bitmap(w.driver(), copy, vec2(0, 0), vec2(8, 8), 32, pixels.data()));
    const std::vector<u8> copied = pixels;

    w.egl->clear_current(w.thr->unique_id());
    w.egl->shutdown();
    EXPECT_EQ(saved->driver, nullptr);
    // With the driver pointer and the handle cleared, deleting the snapshot later has nothing left
    // to send to a driver that may be gone.
    EXPECT_EQ(graphics->surfaces[0].bitmap_copy, 0u);
    // The copies go back in a handed-over command list, which the driver's
    // thread runs after a synchronous read may already have been answered.
    // The driver hands a freed handle to the next bitmap made, and the
    // window server's redraw tick makes the screen's bitmaps on the timer's
    // thread whenever it first runs: the copy is gone once its handle reads
    // nothing or other pixels.
    bool still_there = true;
    // Waits up to 1000 times 10 ms, about ten seconds, and stops as soon as the copy is gone.
    for (int i = 0; i < 1000 && still_there; i++) {
        still_there = drivers::read_bitmap(w.driver(), copy, vec2(0, 0), vec2(8, 8), 32, pixels.data()) &&
                      pixels == copied;
        if (still_there) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    EXPECT_FALSE(still_there);
    EXPECT_FALSE(w.disp->can_restore(*saved));
    // The snapshot is dropped after the shutdown on purpose, while it no longer has a driver to
    // return anything to.
    saved.reset();
}

TEST_F(egl_entries_test, a_snapshot_brings_back_openvg_paths_images_and_parameters) {
    constexpr u32 vg_create_path = 0x1436, vg_append_path_data = 0x143C, vg_create_image = 0x141C,
                  vg_image_sub_data = 0x141F, vg_get_image_sub_data = 0x1420, vg_setfv = 0x1403, vg_getfv = 0x1408,
                  vg_get_parameteri = 0x1410, vg_get_error = 0x145C, vg_clear = 0x141B;
    constexpr u32 clear_colour = 0x1121, transform_values = 0x1171, num_segments = 0x1604, bad_handle = 0x1000;
    const u32 surface = pbuffer(22, 8, 8);
    const u32 vg = context(22);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, vg}), 1u);

    // A float path of every capability with a closed square, a 4 x 4 sRGBA
    // image all red, a colour transform and a clear colour.
    const u32 path = w.call(vg_create_path, {0, 3, fbits(1.0f), fbits(0.0f), 0, 0, 0xFFF});
    ASSERT_NE(path, 0u);
    // Five segments share four pairs of coordinates, because the closing one takes none.
    const address square = w.put(std::vector<u8>{2, 4, 4, 4, 0});
    const address corners = w.put(std::vector<float>{0, 0, 4, 0, 4, 4, 0, 4});
    w.call(vg_append_path_data, {path, 5, square, corners});
    const u32 image = w.call(vg_create_image, {1, 4, 4, 1});
    ASSERT_NE(image, 0u);
    // The image is 4 texels wide at four bytes each, hence the row stride of 16 bytes.
    w.call(vg_image_sub_data, {image, w.put(std::vector<u32>(16, 0xFF0000FFu)), 16, 1, 0, 0, 4, 4});
    const std::vector<float> transform{0.5f, 1, 1, 1, 0, 0.25f, 0, 0};
    w.call(vg_setfv, {transform_values, 8, w.put(transform)});
    w.call(vg_setfv, {clear_colour, 4, w.put(std::vector<float>{0, 0, 1, 1})});
    // One read checks the whole setup, so a failed call above is not mistaken for a failed
    // restore.
    ASSERT_EQ(w.call(vg_get_error), 0u);

    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);

    // Changed after the save: a segment more, green texels, another
    // transform and clear colour, and a path of its own.
    const address line = w.put(std::vector<u8>{4});
    w.call(vg_append_path_data, {path, 1, line, w.put(std::vector<float>{2, 2})});
    w.call(vg_image_sub_data, {image, w.put(std::vector<u32>(16, 0x00FF00FFu)), 16, 1, 0, 0, 4, 4});
    w.call(vg_setfv, {transform_values, 8, w.put(std::vector<float>{1, 1, 1, 1, 0, 0, 0, 0})});
    w.call(vg_setfv, {clear_colour, 4, w.put(std::vector<float>{1, 1, 0, 1})});
    const u32 later = w.call(vg_create_path, {0, 3, fbits(1.0f), fbits(0.0f), 0, 0, 0xFFF});
    ASSERT_NE(later, 0u);
    // The five segments from before the save and the one just added. After the restore the number
    // must be 5 again.
    EXPECT_EQ(w.call(vg_get_parameteri, {path, num_segments}), 6u);

    ASSERT_TRUE(w.disp->can_restore(*saved));
    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    EXPECT_EQ(w.call(vg_get_parameteri, {path, num_segments}), 5u);
    const address texels = w.alloc(64);
    // The texels are read back through the guest's own call, in the format they were written in,
    // so red compares equal without a conversion.
    w.call(vg_get_image_sub_data, {image, texels, 16, 1, 0, 0, 4, 4});
    EXPECT_EQ(w.get<u32>(texels, 16), std::vector<u32>(16, 0xFF0000FFu));
    const address values = w.alloc(32);
    w.call(vg_getfv, {transform_values, 8, values});
    EXPECT_EQ(w.get<float>(values, 8), transform);
    // The path made after the save is gone with it.
    EXPECT_EQ(w.call(vg_get_error), 0u);
    w.call(vg_get_parameteri, {later, num_segments});
    EXPECT_EQ(w.call(vg_get_error), bad_handle);

    // The restored context draws on, with the clear colour of the save.
    w.call(vg_clear, {0, 0, 8, 8});
    const std::vector<u8> drawn = read_surface(surface, vec2(8, 8));
    EXPECT_EQ((std::vector<u8>(drawn.begin(), drawn.begin() + 4)), (std::vector<u8>{0, 0, 255, 255}));
}

TEST_F(egl_entries_test, the_system_saves_and_loads_the_graphics_with_its_state) {
    const u32 surface = pbuffer(6, 8, 8);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, surface, surface, c}), 1u);
    clear(0, 0, 1, 1);
    const std::vector<u8> before = read_surface(surface, vec2(8, 8));
    ASSERT_EQ(w.sys()->save_state(), kernel::snapshot_error::none);
    // The state just saved is the last in the list, and its id is what the load takes.
    const u64 id = w.sys()->list_states().back().id;

    clear(1, 1, 0, 1);
    ASSERT_NE(read_surface(surface, vec2(8, 8)), before);
    ASSERT_EQ(w.sys()->load_state(id), kernel::snapshot_error::none);
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), before);
    EXPECT_EQ(w.call(0x110A), c); // eglGetCurrentContext

    // A surface made since: the load is refused and nothing changes.
    clear(0, 1, 0, 1);
    const std::vector<u8> changed = read_surface(surface, vec2(8, 8));
    // The failed load must leave the picture green: the system refuses before it touches the
    // graphics.
    ASSERT_NE(pbuffer(6, 4, 4), 0u);
    EXPECT_NE(w.sys()->load_state(id), kernel::snapshot_error::none);
    EXPECT_EQ(read_surface(surface, vec2(8, 8)), changed);
}

// An OpenGL ES 2 scene for the saved-state round trips: a program whose
// attribute is routed to index 3 and whose fragment shader was recompiled
// after its link, its uniform, and a framebuffer over a renderbuffer.
struct es2_scene {
    // The scene works on the fixture's world and keeps just the names the guest calls returned, so
    // it stays usable across a restore that makes the objects again.
    egl_world &w;
    u32 surface = 0, context = 0, program = 0, vertex = 0, fragment = 0, framebuffer = 0, renderbuffer = 0;

    // The first attribute is multiplied by zero: it is used in the source but does not move the
    // picture. The position comes second, so its index depends on the explicit routing in build.
    static constexpr const char *vertex_source = "attribute vec4 unused;\n"
                                                 "attribute vec2 pos;\n"
                                                 "void main() { gl_Position = vec4(pos, 0.0, 1.0) + unused * 0.0; }\n";
    static constexpr const char *linked_fragment = "precision mediump float;\n"
                                                   "uniform vec4 colour;\n"
                                                   "void main() { gl_FragColor = colour; }\n";
    // Gives the opposite colour to the linked text. With green set, the linked shader draws green
    // and this one magenta, so a single pixel tells which of the two a program was linked with.
    static constexpr const char *later_fragment = "precision mediump float;\n"
                                                  "uniform vec4 colour;\n"
                                                  "void main() { gl_FragColor = vec4(1.0) - colour; }\n";

    address text(const std::string &t) { return w.put(std::vector<char>(t.c_str(), t.c_str() + t.size() + 1)); }
    // Sets a shader's text and compiles it. The guest passes an array of string addresses, here
    // with one entry, and no lengths, so the text must end in a zero byte, which text() adds.
    void source(u32 shader, const std::string &t) {
        w.call(0x11EF, {shader, 1, w.put(std::vector<u32>{text(t)}), 0});
        w.call(0x11C9, {shader});
    }
    // Serves any call that writes a number of new names to an address; the row picks the kind of
    // object.
    u32 gen(u32 row) {
        const address out = w.alloc(4);
        w.call(row, {1, out});
        return w.word_at(out);
    }
    // Looks the uniform up by name each time, since a program that was linked again may place it
    // elsewhere. The scene's program has to be the current one.
    void colour(float r, float g, float b) {
        w.call(0x11FF, {static_cast<u32>(w.call(0x1211, {program, text("colour")})), fbits(r), fbits(g), fbits(b),
                        fbits(1)});
    }
    // Covers the whole target with a strip of four corners. The positions are always fed to
    // attribute 3, so the picture is right only while the program reads pos from there.
    void draw() {
        const address quad = w.put(std::vector<float>{-1, -1, 1, -1, -1, 1, 1, 1});
        w.call(0x1210, {3, 2, 0x1406, 0, 0, quad});
        w.call(0x11D2, {3});
        w.call(0x1135, {5, 0, 4});
    }
    void bind_framebuffer(u32 name) { w.call(0x11C2, {0x8D40, name}); }
    // The middle pixel of the bound target.
    std::vector<u8> pixel() {
        const address out = w.alloc(4);
        w.call(0x116B, {4, 4, 1, 1, 0x1908, 0x1401, out});
        return w.get<u8>(out, 4);
    }
    std::string shader_source(u32 shader) {
        const address out = w.alloc(512);
        // The room is fixed at 512 bytes, and the string built below ends at the first zero byte.
        // A longer shader text would come back cut off.
        w.call(0x11E2, {shader, 512, 0, out});
        const std::vector<char> bytes = w.get<char>(out, 512);
        return std::string(bytes.data());
    }

    // The saved state: the window shows green through the linked shader,
    // the renderbuffer holds red.
    void build() {
        surface = w.call(0x1103, {1, 14, w.put(std::vector<u32>{0x3057, 8, 0x3056, 8, 0x3038})});
        ASSERT_NE(surface, 0u);
        context = w.call(0x1102, {1, 14, 0, w.put(std::vector<u32>{0x3098, 2, 0x3038})});
        ASSERT_NE(context, 0u);
        ASSERT_EQ(w.call(0x1111, {1, surface, surface, context}), 1u);
        program = w.call(0x11CA);
        vertex = w.call(0x11CB, {0x8B31});
        fragment = w.call(0x11CB, {0x8B30});
        source(vertex, vertex_source);
        source(fragment, linked_fragment);
        w.call(0x11C0, {program, vertex});
        w.call(0x11C0, {program, fragment});
        // The routing takes effect at the link, so it must come before it. The index read back
        // after the link proves that it did.
        w.call(0x11C1, {program, 3, text("pos")});
        w.call(0x11EB, {program});
        w.call(0x1206, {program});
        ASSERT_EQ(w.call(0x11DB, {program, text("pos")}), 3u);

        framebuffer = gen(0x11D5);
        renderbuffer = gen(0x11D6);
        w.call(0x11C3, {0x8D41, renderbuffer});
        w.call(0x11ED, {0x8D41, 0x8056, 8, 8});
        bind_framebuffer(framebuffer);
        w.call(0x11D3, {0x8D40, 0x8CE0, 0x8D41, renderbuffer});
        ASSERT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u);
        // The renderbuffer gets red and the window green. With two colours, a restore that mixed
        // up the targets would be caught.
        colour(1, 0, 0);
        draw();
        bind_framebuffer(0);
        colour(0, 1, 0);
        draw();
        // Recompiled, not relinked: the program keeps drawing the first text.
        source(fragment, later_fragment);
        draw();
        // Green and not magenta: compiling the shader again has not changed the linked program.
        ASSERT_EQ(pixel(), (std::vector<u8>{0, 255, 0, 255}));
        ASSERT_EQ(w.call(0x1143), 0u);
    }

    // Everything changed: the program relinked with the new text and a new
    // colour, then deleted with its shaders; the framebuffer and the
    // renderbuffer deleted; the window drawn over.
    void destroy_everything() {
        // Linking resets uniforms to zero, so this yellow is gone by the time of the draw. The new
        // text then computes 1 - 0, which is why white is expected below.
        colour(1, 1, 0);
        w.call(0x11EB, {program});
        draw();
        ASSERT_EQ(pixel(), (std::vector<u8>{255, 255, 255, 255}));
        w.call(0x11CC, {1, w.put(std::vector<u32>{framebuffer})});
        w.call(0x11CE, {1, w.put(std::vector<u32>{renderbuffer})});
        w.call(0x11CD, {program});
        // A program deleted while current lives on until it is no longer used. It has to be
        // released here, or the check below would still find it.
        w.call(0x1206, {0});
        w.call(0x11CF, {vertex});
        w.call(0x11CF, {fragment});
        ASSERT_EQ(w.call(0x11E8, {program}) & 0xFF, 0u);
        ASSERT_EQ(w.call(0x11E7, {framebuffer}) & 0xFF, 0u);
        ASSERT_EQ(w.call(0x11E9, {renderbuffer}) & 0xFF, 0u);
    }

    // Changed in place: the same objects survive with other contents.
    void change_in_place() {
        // Moves pos to index 5, which takes effect with the link on the next line. A restore that
        // kept this program as it is would then draw nothing useful from attribute 3.
        w.call(0x11C1, {program, 5, text("pos")});
        w.call(0x11EB, {program});
        colour(0, 0, 1);
        bind_framebuffer(framebuffer);
        w.call(0x11C3, {0x8D41, renderbuffer});
        // The storage shrinks from 8 x 8 to 4 x 4, so the restore must bring back the size as well
        // as the contents.
        w.call(0x11ED, {0x8D41, 0x8056, 4, 4});
        bind_framebuffer(0);
    }

    void expect_saved_state() {
        EXPECT_EQ(w.call(0x11E8, {program}) & 0xFF, 1u);
        EXPECT_EQ(w.call(0x11EA, {fragment}) & 0xFF, 1u);
        EXPECT_EQ(w.call(0x11E7, {framebuffer}) & 0xFF, 1u);
        EXPECT_EQ(w.call(0x11E9, {renderbuffer}) & 0xFF, 1u);
        EXPECT_EQ(w.call(0x11DB, {program, text("pos")}), 3u);
        // The shader has the later text while the program still draws by the earlier one. The
        // snapshot must keep the two apart; linking anew from the shader's present text would give
        // the wrong picture.
        EXPECT_EQ(shader_source(fragment), later_fragment);
        // The current program draws as linked, with the saved colour, from
        // attribute 3.
        w.call(0x111F, {0, 0, 0, 0});
        // The window is cleared first, so the green pixel below has to come from the draw and not
        // from restored contents.
        w.call(0x111E, {0x4000});
        draw();
        EXPECT_EQ(pixel(), (std::vector<u8>{0, 255, 0, 255}));
        // The renderbuffer's contents came back, and it draws on.
        bind_framebuffer(framebuffer);
        EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u);
        // Read before anything is drawn to it, so the red is the saved one.
        EXPECT_EQ(pixel(), (std::vector<u8>{255, 0, 0, 255}));
        colour(0, 0, 1);
        // Leaves the renderbuffer blue, so when these checks run a second time the red must have
        // been restored again.
        draw();
        EXPECT_EQ(pixel(), (std::vector<u8>{0, 0, 255, 255}));
        colour(0, 1, 0);
        bind_framebuffer(0);
        EXPECT_EQ(w.call(0x1143), 0u);
    }
};

TEST_F(egl_entries_test, a_snapshot_brings_back_es2_programs_shaders_and_framebuffers) {
    es2_scene scene{w};
    // A failed assertion inside a helper just returns from the helper. This wrapper ends the test
    // as well, so the later steps do not run on a half-built scene.
    ASSERT_NO_FATAL_FAILURE(scene.build());
    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);

    ASSERT_NO_FATAL_FAILURE(scene.destroy_everything());
    ASSERT_TRUE(w.disp->can_restore(*saved));
    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    {
        SCOPED_TRACE("made again");
        scene.expect_saved_state();
    }

    // The same snapshot again, over objects that still exist.
    scene.change_in_place();
    ASSERT_TRUE(w.disp->restore_graphics(*saved));
    {
        SCOPED_TRACE("kept");
        scene.expect_saved_state();
    }
}

TEST_F(egl_entries_test, the_system_saves_and_loads_es2_objects_with_its_state) {
    es2_scene scene{w};
    ASSERT_NO_FATAL_FAILURE(scene.build());
    ASSERT_EQ(w.sys()->save_state(), kernel::snapshot_error::none);
    const u64 id = w.sys()->list_states().back().id;
    // The load must make each object again under its old name, since the scene goes on using the
    // names it noted before the save.
    ASSERT_NO_FATAL_FAILURE(scene.destroy_everything());
    ASSERT_EQ(w.sys()->load_state(id), kernel::snapshot_error::none);
    scene.expect_saved_state();
}

// A saved state keeps a framebuffer's texture attachment (a texture name
// glGenTextures made); a load forgets a program made after the save even
// while it is current, and never reads it.
TEST_F(egl_entries_test, a_snapshot_keeps_texture_attachments_and_forgets_later_programs) {
    es2_scene scene{w};
    ASSERT_NO_FATAL_FAILURE(scene.build());
    const u32 texture = scene.gen(gl_gen_textures);
    w.call(gl_bind_texture, {0x0DE1, texture});
    // The texture gets its size but no pixels. Its red comes from the clear through the
    // framebuffer, so the snapshot has to read back what was drawn.
    w.call(gl_tex_image_2d, {0x0DE1, 0, 0x1908, 8, 8, 0, 0x1908, 0x1401, 0});
    const u32 framebuffer = scene.gen(0x11D5);
    scene.bind_framebuffer(framebuffer);
    w.call(0x11D4, {0x8D40, 0x8CE0, 0x0DE1, texture, 0});
    ASSERT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u);
    clear(1, 0, 0, 1);
    scene.bind_framebuffer(0);
    std::shared_ptr<egl_snapshot> saved = w.disp->save_graphics();
    ASSERT_NE(saved, nullptr);

    const u32 later = w.call(0x11CA);
    w.call(0x11C0, {later, scene.vertex});
    // Uses the scene's own shaders, so the later program shares objects with the saved state while
    // being unknown to it.
    w.call(0x11C0, {later, scene.fragment});
    w.call(0x11EB, {later});
    w.call(0x1206, {later});
    ASSERT_EQ(w.call(0x1143), 0u);
    // Unlike a later context or surface, a later program does not stop the restore: it is dropped,
    // although it is current.
    ASSERT_TRUE(w.disp->restore_graphics(*saved));

    EXPECT_EQ(w.call(0x11E8, {later}) & 0xFF, 0u) << "made after the save";
    const address current = w.alloc(4);
    w.call(0x1144, {0x8B8D, current});
    // The query must give the program that was current at the save, not the dropped one and not 0.
    EXPECT_EQ(w.word_at(current), scene.program);
    scene.bind_framebuffer(framebuffer);
    EXPECT_EQ(w.call(0x11C8, {0x8D40}), 0x8CD5u) << "the texture is attached again";
    // The attachment alone would make the framebuffer complete; the red pixel shows that the
    // texture's contents came back too.
    EXPECT_EQ(scene.pixel(), (std::vector<u8>{255, 0, 0, 255}));
    EXPECT_EQ(w.call(0x1143), 0u);
}

TEST_F(egl_entries_test, a_window_surface_publishes_at_swap_at_the_screen_scale_and_follows_a_resize) {
    window_client wc(w);
    epoc::canvas_base *canvas = wc.window(vec2(24, 16));
    ASSERT_NE(canvas, nullptr);
    ASSERT_NE(canvas->scr, nullptr);
    canvas->scr->display_scale_factor = 2.0f;
    const vec2 size = canvas->size_for_egl_surface();
    const vec2 pixels(size.x * 2, size.y * 2);
    // The surface is put together by hand, so the bitmap must already have the scaled size. The
    // surface takes its scale from the screen and would not make the bitmap anew at the first
    // swap.
    auto made = std::make_unique<egl_surface>(canvas, canvas->scr, size,
                                              drivers::create_bitmap(w.driver(), pixels, 32, 24), egl_config{6});
    egl_surface *surface = made.get();
    const u32 handle = w.egl->add_managed_surface(made);
    const u32 c = context(6);
    ASSERT_EQ(w.call(make_current, {1, handle, handle, c}), 1u);
    clear(0, 1, 0, 1);
    const u64 frames = surface->window_surface->frame_counter;
    canvas->flags &= ~epoc::canvas_base::flag_content_changed;
    EXPECT_EQ(w.call(swap_buffers, {1, handle}), 1u);
    // The counter is compared with its value before the swap, so any publishing done while the
    // window was set up does not count.
    EXPECT_GT(surface->window_surface->frame_counter.load(), frames);
    EXPECT_EQ(surface->window_surface->handle_size, pixels);
    ASSERT_NE(surface->window_surface->handle, 0u);
    std::vector<u8> drawn(static_cast<std::size_t>(pixels.x) * pixels.y * 4);
    ASSERT_TRUE(drivers::read_bitmap(w.driver(), surface->driver_bitmap, vec2(0, 0), pixels, 32, drawn.data()));
    EXPECT_EQ((std::vector<u8>(drawn.begin(), drawn.begin() + 4)), (std::vector<u8>{0, 255, 0, 255}));
    // The published bitmap the screen composes holds the same frame.
    std::vector<u8> published(drawn.size());
    ASSERT_TRUE(drivers::read_bitmap(w.driver(), surface->window_surface->handle, vec2(0, 0), pixels, 32,
                                     published.data()));
    EXPECT_EQ(published, drawn);

    // A resize takes effect at the next swap, at the new size times the scale.
    wc.resize(vec2(20, 12));
    const vec2 resized = canvas->size_for_egl_surface();
    // The size follows the window at once. The scale reads 2 again only after the swap, which is
    // when the bitmap has been made anew.
    EXPECT_EQ(surface->size, resized);
    clear(0, 0, 1, 1);
    EXPECT_EQ(w.call(swap_buffers, {1, handle}), 1u);
    EXPECT_EQ(surface->current_scale, 2.0f);
    EXPECT_EQ(surface->window_surface->handle_size, vec2(resized.x * 2, resized.y * 2));
    const address value = w.alloc(4);
    EXPECT_EQ(w.call(query_surface, {1, handle, 0x3057, value}), 1u);
    // The guest is told the size in window units, not the doubled size of the bitmap.
    EXPECT_EQ(w.word_at(value), static_cast<u32>(resized.x));
    EXPECT_EQ(w.call(make_current, {1, 0, 0, 0}), 1u);
    EXPECT_EQ(w.call(destroy_surface, {1, handle}), 1u);
}

TEST_F(egl_entries_test, an_empty_controller_snapshots_to_one_word) {
    // With no context and no surface the shape is not empty: it still holds one word with all bits
    // set.
    EXPECT_EQ(w.egl->snapshot_shape(), std::vector<u64>{~u64{0}});
    std::shared_ptr<graphics_snapshot> saved = w.egl->capture_snapshot();
    ASSERT_NE(saved, nullptr);
    EXPECT_TRUE(saved->contexts.empty());
    // A snapshot of nothing fits a controller that has nothing, so restoring it succeeds.
    EXPECT_TRUE(w.egl->restore_snapshot(*saved));
}

} // namespace
} // namespace tavrin::dispatch::test
