/*
 * Records commands through the graphics command builder and compares the raw opcodes and 64-bit
 * data words with hand-worked values. The builder appends to a list, take_command_list hands that
 * list out and leaves the builder empty, and merge joins a handed-out list to another builder. A
 * data word may be a pointer to a heap copy that belongs to its list and must be freed once, on
 * discard or with the builder. Discarded arrays can come back through a shared pool, so the reuse
 * test drains it first. Several tests show their point only under a leak checker.
 */
#include <drivers/graphics/cmd_builder.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace tavrin;
using namespace tavrin::drivers;

namespace {
// Packs x into the low and y into the high 32 bits. Going through u32 keeps a negative x from
// spreading its sign over y; (15, 30) gives 15 | 30 << 32.
u64 vec2_word(s32 x, s32 y) {
    return static_cast<u32>(x) | (static_cast<u64>(static_cast<u32>(y)) << 32);
}

// Reads a data word as the pointer it holds. The result lives only as long as the list that owns
// the payload.
template <typename T>
const T *word_as(u64 word) {
    return reinterpret_cast<const T *>(word);
}

// Rectangles are used as filler because they carry no heap payload.
void record_n(graphics_command_builder &builder, u64 n) {
    for (u64 i = 0; i < n; i++) {
        builder.draw_rectangle(rect(vec2(1, 2), vec2(3, 4)));
    }
}
} // namespace

TEST(command_builder, capacity_doubles_to_the_limit_then_past_it) {
    graphics_command_builder builder;
    EXPECT_EQ(builder.capacity(), 0u);
    EXPECT_EQ(builder.list().limit_, 12800u);

    std::vector<u64> seen;
    for (u64 i = 0; i < 51200; i++) {
        builder.set_depth_mask(1);
        // Notes a capacity only when it changes, so seen ends up as the list of growth steps.
        if (seen.empty() || seen.back() != builder.capacity()) {
            seen.push_back(builder.capacity());
        }
    }
    // Doubling 8192 would give 16384, which is cut to the limit of 12800. With the limit reached,
    // growth doubles again from there, so recording never fails for lack of room.
    const std::vector<u64> expected{ 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 12800, 25600, 51200 };
    EXPECT_EQ(seen, expected);
}

TEST(command_builder, next_list_starts_at_the_last_handed_out_size) {
    struct step {
        u64 recorded;
        u64 next_initial;
    };
    // An empty hand-out reuses the size the last non-empty one remembered.
    const step steps[] = { { 5, 32 }, { 20000, 12800 }, { 0, 12800 }, { 100, 100 }, { 0, 100 } };
    graphics_command_builder builder;
    for (const step &s : steps) {
        record_n(builder, s.recorded);
        command_list list = builder.take_command_list();
        EXPECT_EQ(list.size_, s.recorded);
        EXPECT_EQ(builder.list().initial_capacity_, s.next_initial) << "after " << s.recorded;
        // Handing out leaves no array behind; the builder allocates again only when something is
        // recorded.
        EXPECT_EQ(builder.list().commands_, nullptr);
        EXPECT_EQ(builder.list().limit_, 12800u);
    }
    // The first append allocates exactly the initial capacity.
    record_n(builder, 1);
    EXPECT_EQ(builder.capacity(), 100u);
}

TEST(command_builder, pack_from_two_floats_round_trips) {
    // Negative zero equals zero by value and 1e-38f is below the smallest normal float, so the
    // checks compare bits, not values.
    const float pairs[][2] = { { 1.0f, -2.0f }, { 0.0f, -0.0f }, { 1e-38f, 3.4e38f }, { 0.5f, 255.0f } };
    for (const auto &p : pairs) {
        const u64 word = pack_from_two_floats(p[0], p[1]);
        u32 lo = 0;
        u32 hi = 0;
        std::memcpy(&lo, &p[0], 4);
        std::memcpy(&hi, &p[1], 4);
        // The first float takes the low half of the word, the second the high half.
        EXPECT_EQ(static_cast<u32>(word), lo);
        EXPECT_EQ(static_cast<u32>(word >> 32), hi);
        float a = 0;
        float b = 0;
        unpack_to_two_floats(word, a, b);
        EXPECT_EQ(std::memcmp(&a, &p[0], 4), 0);
        EXPECT_EQ(std::memcmp(&b, &p[1], 4), 0);
    }
}

TEST(command_builder, clip_bitmap_region_by_rectangle_count) {
    graphics_command_builder builder;
    // An empty region records nothing at all, so the clip state set earlier stays in force.
    builder.clip_bitmap_region(common::region{}, 1.5f);
    EXPECT_EQ(builder.size(), 0u);

    common::region one;
    one.add_rect(rect(vec2(10, 20), vec2(30, 40)));
    builder.clip_bitmap_region(one, 1.5f);
    // A single rectangle needs no stencil: clipping is switched on, the stencil test off, and the
    // rectangle itself is set.
    ASSERT_EQ(builder.size(), 3u);
    const command *c = builder.list().commands_;
    EXPECT_EQ(c[0].opcode_, 2u);
    EXPECT_EQ(c[0].data_[0], 2u | (1ull << 32)); // clipping on
    EXPECT_EQ(c[1].opcode_, 2u);
    EXPECT_EQ(c[1].data_[0], 1u); // stencil test off
    EXPECT_EQ(c[2].opcode_, 1u);
    // The scale is applied while recording here: (10, 20) and (30, 40) times 1.5 become (15, 30)
    // and (45, 60).
    EXPECT_EQ(c[2].data_[0], vec2_word(15, 30));
    EXPECT_EQ(c[2].data_[1], vec2_word(45, 60));

    common::region three;
    three.add_rect(rect(vec2(0, 0), vec2(5, 5)));
    three.add_rect(rect(vec2(10, 0), vec2(5, 5)));
    three.add_rect(rect(vec2(20, 0), vec2(5, 5)));
    builder.clip_bitmap_region(three, 2.0f);
    // Several rectangles make one command, on top of the 3 already there. It holds the count, a
    // pointer to a copy of the rectangles, and the scale as float bits for later use.
    ASSERT_EQ(builder.size(), 4u);
    const command &r = builder.list().commands_[3];
    EXPECT_EQ(r.opcode_, 30u);
    EXPECT_EQ(r.data_[0], 3u);
    const s32 *rects = word_as<s32>(r.data_[1]);
    const s32 expected[] = { 0, 0, 5, 5, 10, 0, 5, 5, 20, 0, 5, 5 }; // unscaled
    EXPECT_EQ(std::memcmp(rects, expected, sizeof(expected)), 0);
    EXPECT_EQ(r.data_[2], 0x40000000u); // 2.0f
}

TEST(command_builder, merge_appends_until_the_limit) {
    graphics_command_builder builder;
    record_n(builder, 12000);

    graphics_command_builder other;
    record_n(other, 800);
    command_list fits = other.take_command_list();
    // 12000 and 800 make exactly 12800, so the limit itself is still allowed.
    ASSERT_TRUE(builder.merge(fits));
    EXPECT_EQ(builder.size(), 12800u);
    EXPECT_LE(builder.capacity(), 12800u);
    // The commands now belong to the builder. The source is reset to an empty list, so its end
    // cannot free the same payloads a second time.
    EXPECT_EQ(fits.commands_, nullptr);
    EXPECT_EQ(fits.size_, 0u);
    EXPECT_EQ(fits.capacity_, 0u);
    EXPECT_EQ(fits.initial_capacity_, 32u);
    EXPECT_EQ(builder.list().commands_[12799].opcode_, static_cast<u32>(graphics_driver_draw_rectangle));

    // One more would pass 12800: refused, neither list changes.
    record_n(other, 1);
    command_list too_many = other.take_command_list();
    // Kept to show that a refused list still holds its own array and command, and so remains the
    // caller's to use or drop.
    command *before = too_many.commands_;
    EXPECT_FALSE(builder.merge(too_many));
    EXPECT_EQ(builder.size(), 12800u);
    EXPECT_EQ(too_many.commands_, before);
    EXPECT_EQ(too_many.size_, 1u);

    // An empty list is taken as it is.
    command_list nothing;
    EXPECT_TRUE(builder.merge(nothing));
    EXPECT_EQ(builder.size(), 12800u);
}

TEST(command_builder, merge_into_an_empty_builder_takes_the_array) {
    graphics_command_builder producer;
    record_n(producer, 20000);
    command_list big = producer.take_command_list();
    command *array = big.commands_;
    const u64 capacity = big.capacity_;

    graphics_command_builder builder;
    ASSERT_TRUE(builder.merge(big)); // no limit check without an array of its own
    // The same pointer shows that the array changed hands without a copy. Only the builder's own
    // limit of 12800 stays, although 20000 commands are now in it.
    EXPECT_EQ(builder.list().commands_, array);
    EXPECT_EQ(builder.size(), 20000u);
    EXPECT_EQ(builder.capacity(), capacity);
    EXPECT_EQ(builder.list().limit_, 12800u);
    EXPECT_EQ(big.commands_, nullptr);
}

TEST(command_builder, merge_keeps_payload_owned_once) {
    // Under the leak checker: the polygon copy must be freed exactly once.
    const vec2 points[] = { { 1, 2 }, { 3, 4 } };
    graphics_command_builder other;
    other.draw_polygons(points, 2);
    command_list list = other.take_command_list();

    graphics_command_builder builder;
    // Gives the builder an array of its own, so that merge has to append the commands instead of
    // taking the whole array over.
    builder.set_depth_mask(0);
    ASSERT_TRUE(builder.merge(list));
    ASSERT_EQ(builder.size(), 2u);
    const command &poly = builder.list().commands_[1];
    EXPECT_EQ(std::memcmp(word_as<vec2>(poly.data_[1]), points, sizeof(points)), 0);
}

TEST(command_builder, payload_words) {
    graphics_command_builder b;
    // The calls below use values that differ from each other where possible, so that a swapped
    // field shows up in the words.
    b.set_stencil_pass_condition(rendering_face::front, condition_func::equal, -1, 0xFF);
    b.set_depth_bias(1.0f, 2.0f, 3.0f);
    b.update_texture(7, "abcd", 4, 3, texture_format::rgba, texture_data_type::ushort_565, vec3(1, 2, 3),
        vec3(4, 5, 6), 9, 2);
    b.recreate_texture(8, 2, 1, texture_format::rgba4, texture_format::rgba, texture_data_type::ushort_4444, "xy",
        2, vec3(16, 8, 1), 0, 4);
    b.bind_texture(5, -2);
    b.draw_indexed(graphics_primitive_mode::triangles, 6, data_format::ushort, 12, -3);
    b.draw_bitmap(1, 2, rect(vec2(3, 4), vec2(5, 6)), rect(vec2(7, 8), vec2(9, 10)), vec2(11, 12), 90.0f,
        bitmap_draw_flag_flip);
    int status = -100;
    b.present(&status);

    const command *c = b.list().commands_;
    EXPECT_EQ(c[0].opcode_, 8u);
    EXPECT_EQ(c[0].data_[0], 2u | (5ull << 32));
    // The reference -1 fills only its 32 bits; sign extension would have overwritten the mask 0xFF
    // in the high half.
    EXPECT_EQ(c[0].data_[1], 0xFFFFFFFFull | (0xFFull << 32));

    EXPECT_EQ(c[1].data_[0], pack_from_two_floats(1.0f, 3.0f)); // first and third
    // The second argument, 2.0f, stands alone as its bit pattern.
    EXPECT_EQ(c[1].data_[1], 0x40000000u);

    EXPECT_EQ(c[2].opcode_, 21u);
    EXPECT_EQ(std::memcmp(word_as<char>(c[2].data_[1]), "abcd", 4), 0);
    EXPECT_EQ(c[2].data_[2], 4u);
    // Three small fields share the word: the argument 3 from bit 0, the format from bit 8 and the
    // data type from bit 24.
    EXPECT_EQ(c[2].data_[3], 3u | (8ull << 8) | (4ull << 24));
    EXPECT_EQ(c[2].data_[4], vec2_word(1, 2));
    // The two vec3 values run on as six 32-bit numbers, so this word holds the z of the first and
    // the x of the second.
    EXPECT_EQ(c[2].data_[5], vec2_word(3, 4));
    EXPECT_EQ(c[2].data_[6], vec2_word(5, 6));
    EXPECT_EQ(c[2].data_[7], 9u);
    EXPECT_EQ(c[2].data_[8], 2u);

    EXPECT_EQ(c[3].opcode_, 35u);
    // Five fields in one word: 2 dimensions, 1 level, the internal format from bit 16, the format
    // from bit 32 and the data type from bit 48.
    EXPECT_EQ(c[3].data_[0], 2u | (1ull << 8) | (9ull << 16) | (8ull << 32) | (3ull << 48));
    EXPECT_EQ(c[3].data_[5], vec2_word(16, 8));
    EXPECT_EQ(c[3].data_[6], 1u);
    EXPECT_EQ(c[3].data_[7], 8u);
    EXPECT_EQ(c[3].data_[8], 0u); // no result pointer

    // The binding -2 fills the whole word as 0xFFFFFFFFFFFFFFFE, so it reads back as -2 at 64 bits
    // too.
    EXPECT_EQ(c[4].data_[1], ~0ull - 1); // sign-extended
    EXPECT_EQ(c[5].data_[0], 4u | (6ull << 32));
    EXPECT_EQ(c[5].data_[1], 2u | (12ull << 32));
    // The negative base vertex has a word to itself and keeps its sign, unlike the packed pair
    // above.
    EXPECT_EQ(c[5].data_[2], static_cast<u64>(-3ll));

    EXPECT_EQ(c[6].data_[2], vec2_word(3, 4));
    EXPECT_EQ(c[6].data_[5], vec2_word(9, 10));
    // 0x42B40000 is 90.0f as bits; the flip flag sits in the high half.
    EXPECT_EQ(c[6].data_[7], 0x42B40000ull | (4ull << 32));

    EXPECT_EQ(c[7].opcode_, 54u);
    EXPECT_EQ(c[7].status_, &status);
    // Only present was given a status to report to; the seven commands before it must hold null
    // there.
    for (u64 i = 0; i < 7; i++) {
        EXPECT_EQ(c[i].status_, nullptr);
    }
}

TEST(command_builder, update_bitmap_copies_or_passes_the_data) {
    graphics_command_builder b;
    // Null data is passed on as null even though the size says 16; nothing may be copied from it.
    b.update_bitmap(1, nullptr, 16, vec2(0, 0), vec2(2, 2), 0, true);
    EXPECT_EQ(b.list().commands_[0].data_[1], 0u);

    char source[4] = { 1, 2, 3, 4 };
    b.update_bitmap(1, source, 4, vec2(0, 0), vec2(1, 1), 0, true);
    // A different address means a copy was made, so the caller may reuse or drop source as soon as
    // the call returns.
    EXPECT_NE(b.list().commands_[1].data_[1], reinterpret_cast<u64>(source));

    // With the last argument false the list becomes the owner of the pointer, so it has to be a
    // heap array; a local one such as source must not be passed this way.
    u8 *handed = new u8[4]{ 5, 6, 7, 8 };
    b.update_bitmap(1, reinterpret_cast<const char *>(handed), 4, vec2(0, 0), vec2(1, 1), 0, false);
    EXPECT_EQ(b.list().commands_[2].data_[1], reinterpret_cast<u64>(handed)); // freed with the list
}

TEST(command_builder, update_buffer_data_concatenates_chunks) {
    graphics_command_builder b;
    const char one[] = "ab";
    const char two[] = "cde";
    const void *chunks[] = { one, nullptr, two };
    // The sizes add up to 5 bytes. The null chunk is allowed because its size is 0, and the
    // terminating zeros of the strings are not counted.
    const u32 sizes[] = { 2, 0, 3 };
    b.update_buffer_data(4, 16, 3, chunks, sizes);
    const command &c = b.list().commands_[0];
    EXPECT_EQ(c.opcode_, 52u);
    EXPECT_EQ(c.data_[2], 16u);
    EXPECT_EQ(c.data_[3], 5u);
    EXPECT_EQ(std::memcmp(word_as<char>(c.data_[1]), "abcde", 5), 0);

    b.update_buffer_data(4, 0, 0, nullptr, nullptr);
    EXPECT_EQ(b.list().commands_[1].data_[3], 0u);
    // With no chunks the size is 0, yet the data word is still a real pointer.
    EXPECT_NE(b.list().commands_[1].data_[1], 0u);
}

TEST(command_builder, advance_draw_pos_around_origin) {
    struct row {
        int rotation;
        rect expected;
    };
    // Only the position moves, the size stays 100 by 50: 90 degrees adds the width to x, 180 adds
    // both, 270 adds the height to y. Other angles, such as 45, leave the rectangle as it is.
    const row rows[] = { { 0, rect(vec2(0, 0), vec2(100, 50)) }, { 45, rect(vec2(0, 0), vec2(100, 50)) },
        { 90, rect(vec2(100, 0), vec2(100, 50)) }, { 180, rect(vec2(100, 50), vec2(100, 50)) },
        { 270, rect(vec2(0, 50), vec2(100, 50)) } };
    for (const row &r : rows) {
        rect value(vec2(0, 0), vec2(100, 50));
        advance_draw_pos_around_origin(value, r.rotation);
        EXPECT_EQ(value, r.expected) << r.rotation;
    }
}

TEST(command_list, dropping_frees_what_each_opcode_owns) {
    // Run under the leak checker: every heap copy below goes with the list.
    graphics_command_builder b;
    const vec2 points[] = { { 0, 0 }, { 1, 1 } };
    const u64 handles[] = { 1, 2 };
    const float colour[] = { 1, 1, 1, 1 };
    const input_descriptor layout[] = { { 0, 0, 0x42, 8, 0 } };
    common::region two;
    two.add_rect(rect(vec2(0, 0), vec2(1, 1)));
    two.add_rect(rect(vec2(5, 5), vec2(1, 1)));

    b.update_bitmap(1ull << 32 | 1, "pixels", 6, vec2(0, 0), vec2(1, 1), 0, true);
    b.update_texture(1, "t", 1, 0, texture_format::r, texture_data_type::ubyte, vec3(0, 0, 0), vec3(1, 1, 1), 0, 1);
    b.draw_polygons(points, 2);
    b.clip_bitmap_region(two, 1.0f);
    b.set_dynamic_uniform(0, shader_var_type::real_vec4, colour, sizeof(colour)); // in the command
    // 256 floats are 1024 bytes, too many for the words of a command, while the 16 bytes of the
    // colour fit.
    const std::vector<float> palette(16 * 16, 1.0f);
    b.set_dynamic_uniform(0, shader_var_type::mat4, palette.data(), palette.size() * sizeof(float)); // a heap copy
    b.set_vertex_buffers(handles, 0, 2);
    b.recreate_texture(1, 2, 0, texture_format::rgba, texture_format::rgba, texture_data_type::ubyte, "abcd", 4,
        vec3(1, 1, 0), 0, 4);
    b.recreate_buffer(2, "data", 4, buffer_upload_static | buffer_upload_draw);
    b.update_input_descriptors(3, layout, 1);
    // Ownership of the new array passes to the list here, without a copy.
    b.update_buffer_data_no_copy(2, 0, new u8[4], 4);
    b.set_blend_colour(colour);
    // One command for each call, the clip of two rectangles included.
    EXPECT_EQ(b.size(), 12u);

    command_list dropped = b.take_command_list();
    dropped.discard();
    EXPECT_EQ(dropped.commands_, nullptr);
    dropped.discard(); // nothing left to free twice

    // A builder that goes away frees its list the same way.
    graphics_command_builder gone;
    gone.draw_polygons(points, 2);
}

TEST(command_list, borrowed_words_are_not_freed) {
    // The synchronous forms borrow the caller's data and carry a result pointer.
    u64 result = 0;
    static const char data[4] = {};
    command cmd{};
    cmd.opcode_ = graphics_driver_create_texture;
    cmd.data_[1] = reinterpret_cast<u64>(data);
    // A result pointer in word 8 marks the texture data in word 1 as borrowed. The array is
    // static, so freeing it would be an error.
    cmd.data_[8] = reinterpret_cast<u64>(&result);
    free_command_payload(cmd);
    EXPECT_EQ(cmd.data_[1], reinterpret_cast<u64>(data));

    cmd.opcode_ = graphics_driver_create_buffer;
    cmd.data_[0] = reinterpret_cast<u64>(data);
    // For buffers the data is in word 0 and the result pointer in word 4; the words left over from
    // the texture form play no part.
    cmd.data_[4] = reinterpret_cast<u64>(&result);
    free_command_payload(cmd);
    EXPECT_EQ(cmd.data_[0], reinterpret_cast<u64>(data));
}

TEST(command_list, a_discarded_array_serves_the_next_list_without_its_old_payload) {
    // Empty the pool first (it has at most eight arrays), so the array given
    // back below is the only one there.
    std::vector<std::pair<command *, u64>> held;
    for (int i = 0; i < 8; i++) {
        u64 storage = 0;
        // Taking eight arrays without giving one back leaves the pool empty whatever earlier tests
        // put there. storage receives the room the array really has.
        command *c = acquire_commands(1, storage);
        held.emplace_back(c, storage);
    }
    const vec2 points[] = { { 1, 2 }, { 3, 4 } };
    graphics_command_builder first;
    for (int i = 0; i < 300; i++) {
        first.draw_polygons(points, 2); // each owns a heap copy
    }
    command_list gone = first.take_command_list();
    const command *array = gone.commands_;
    const u64 storage = gone.storage_;
    ASSERT_GE(storage, 300u);
    // Frees the 300 polygon copies and gives the array back to the pool with the old command words
    // still in it.
    gone.discard();

    // The next builder gets that array back, yet shows the capacity it
    // would have had with a fresh one; the stale polygons past its size
    // are neither seen nor freed again (the sanitizer run checks that).
    graphics_command_builder next;
    record_n(next, 3);
    EXPECT_EQ(next.list().commands_, array);
    // The shown capacity is kept apart from the real room: 3 commands show 32 although the array
    // holds at least 300.
    EXPECT_EQ(next.capacity(), 32u);
    record_n(next, 297);
    EXPECT_EQ(next.list().commands_, array) << "grown within the array's room";
    // Reaching 300 commands takes the shown capacity from 32 by doubling to 512, with no move to
    // another array.
    EXPECT_EQ(next.capacity(), 512u);
    for (u64 i = 0; i < next.size(); i++) {
        ASSERT_EQ(next.list().commands_[i].opcode_, static_cast<u32>(graphics_driver_draw_rectangle)) << i;
    }
    command_list done = next.take_command_list();
    done.discard();

    // Gives the drained arrays back, or they would be reported as leaks.
    for (const auto &[c, s] : held) {
        release_commands(c, s);
    }
}

TEST(command_list, arrays_not_from_the_pool_and_past_its_room_are_deleted) {
    // Under the leak checker: whatever the pool does not keep is freed.
    command_list own(allocate_commands(4), 1, 12800, 4, 32);
    own.commands_[0].opcode_ = graphics_driver_draw_rectangle;
    EXPECT_EQ(own.storage_, 0u);
    own.discard();
    std::vector<std::pair<command *, u64>> many;
    // Twelve arrays are more than the eight the pool holds at most, so some must take the deleting
    // path on release.
    for (int i = 0; i < 12; i++) {
        u64 storage = 0;
        command *c = acquire_commands(20000, storage);
        EXPECT_GE(storage, 20000u);
        many.emplace_back(c, storage);
    }
    for (const auto &[c, s] : many) {
        release_commands(c, s); // the pool keeps a few of 20000, deletes the rest
    }
}

TEST(command_list, opcodes_outside_the_owning_set_free_nothing) {
    // A list marked as owning nothing is discarded without the walk, so an
    // opcode that frees a word must be in the set.
    for (u32 op = 0; op < 128; op++) {
        if (opcode_may_own_payload(op)) {
            continue;
        }
        command cmd{};
        cmd.opcode_ = op;
        for (u64 &w : cmd.data_) {
            // Junk that is not null stands in every word. If an opcode took one for a pointer,
            // freeing it would most likely crash, and a word cleared afterwards would fail the
            // comparison; adding op makes the value differ for each opcode.
            w = 0xDEAD0000u + op;
        }
        free_command_payload(cmd);
        for (const u64 w : cmd.data_) {
            ASSERT_EQ(w, 0xDEAD0000u + op) << "opcode " << op;
        }
    }
}

TEST(command_builder, a_list_is_marked_owning_once_a_command_can_own_payload) {
    const vec2 points[] = { { 1, 2 }, { 3, 4 } };
    common::region two;
    two.add_rect(rect(vec2(0, 0), vec2(1, 1)));
    two.add_rect(rect(vec2(5, 5), vec2(1, 1)));
    struct step {
        const char *name;
        // A plain function pointer, so the lambdas in the table capture nothing and get the points
        // and the region as arguments.
        void (*record)(graphics_command_builder &, const vec2 *, const common::region &);
        bool owning;
    };
    const step steps[] = {
        { "rectangles and state", [](graphics_command_builder &b, const vec2 *, const common::region &) {
             b.set_feature(graphics_feature::blend, true);
             b.set_brush_color_detail(vec4(1, 2, 3, 4));
             b.draw_rectangle(rect(vec2(1, 2), vec2(3, 4)));
             b.draw_line(vec2(0, 0), vec2(5, 5));
         }, false },
        { "a polygon after a rectangle", [](graphics_command_builder &b, const vec2 *p, const common::region &) {
             b.draw_rectangle(rect(vec2(1, 2), vec2(3, 4)));
             b.draw_polygons(p, 2);
         }, true },
        { "a one-rectangle clip", [](graphics_command_builder &b, const vec2 *, const common::region &) {
             // One rectangle is recorded as plain words, with no copy of the region, so the list
             // stays unmarked.
             common::region one;
             one.add_rect(rect(vec2(0, 0), vec2(4, 4)));
             b.clip_bitmap_region(one, 1.0f);
         }, false },
        { "a clip of two rectangles", [](graphics_command_builder &b, const vec2 *, const common::region &r) {
             b.clip_bitmap_region(r, 1.0f);
         }, true },
        { "pixels passed over", [](graphics_command_builder &b, const vec2 *, const common::region &) {
             b.update_bitmap(1, reinterpret_cast<const char *>(new u8[4]), 4, vec2(0, 0), vec2(1, 1), 1, false);
         }, true },
    };
    graphics_command_builder b;
    // The same builder serves every step, so a mark left over from an owning list would fail the
    // one-rectangle clip that follows the polygon.
    for (const step &s : steps) {
        s.record(b, points, two);
        command_list list = b.take_command_list();
        EXPECT_EQ(list.may_own_payload_, s.owning) << s.name;
        // The same steps merged behind a list that owns nothing.
        graphics_command_builder joined;
        // This gives the builder an array and a mark of false, so merge must combine the two marks
        // instead of just taking over the list.
        joined.draw_rectangle(rect(vec2(0, 0), vec2(1, 1)));
        ASSERT_TRUE(joined.merge(list));
        EXPECT_EQ(joined.list().may_own_payload_, s.owning) << s.name << ", merged";
        EXPECT_TRUE(list.may_own_payload_) << "an emptied list is back to the safe default";
    }
    // Moving carries the mark; a list made by hand walks.
    b.draw_rectangle(rect(vec2(0, 0), vec2(1, 1)));
    command_list taken = b.take_command_list();
    command_list moved(std::move(taken));
    EXPECT_FALSE(moved.may_own_payload_);
    EXPECT_TRUE(command_list().may_own_payload_);
}
