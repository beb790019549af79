/*
 * Drives ipc_context from the inside: a test lays descriptors in guest memory, sends a message
 * from a client session to a probe server, and makes its calls in the lambda the server runs as
 * its handler. Return values are checked inside the lambda, while effects on guest memory, the
 * request status, the signal count and the log are mostly checked once the send is over. The
 * lambdas capture test locals by reference, so a message has to be served before the test goes on.
 * Tests on the first-generation kernel build their own world, because there descriptor writes and
 * completion follow other rules.
 */
#include "framework_world.h"

#include <system/epoc/security.h>

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

namespace tavrin::framework_test {
namespace {

using service::ipc_context;

// Members initialise in declaration order, and each needs the one before: the server is created in
// the world's kernel, and the session is opened on that server. Reordering them would use a member
// before it exists.
struct ipc_context_test : public ::testing::Test {
    world w;
    probe_server *svr = w.h.kern->create<probe_server>();
    service::session *ss = w.open(svr);

    // Runs the handler on one message of function 1.
    void handle(const ipc_arg &args, std::function<void(ipc_context &)> fn) {
        // Has to be set before the send below, which is what makes the server run it.
        svr->on_call = std::move(fn);
        w.send(ss, 1, args);
    }

    // Pointer descriptors at 0x11000, 0x11100 and 0x11200 whose characters
    // start at 0x18000: one past `near_end`, the largest length a header
    // holds, and `near_end`.
    void lay_texts_to_the_unmapped_page(u32 near_end) {
        // The order is part of the contract: callers pass the three headers in turn and expect the
        // first two to be refused and the third to be read. Lengths count characters, so a 16-bit
        // caller halves the byte distance to the page first.
        const u32 lengths[] = {near_end + 1, 0xFFFFFF, near_end};
        for (u32 i = 0; i < 3; ++i) {
            w.put(0x11000 + 0x100 * i, des_info(1, lengths[i]));
            w.put(0x11004 + 0x100 * i, 0x18000);
        }
    }
};

// 1.5 as a double; its high half goes into the flags word.
constexpr u64 one_and_a_half = 0x3FF8000000000000ull;

// A value read takes the raw argument word and reinterprets or narrows it. A double spans two
// neighbouring words, and for argument 3 the second of them is the flags word.
TEST_F(ipc_context_test, value_arguments_read_the_words_without_their_types) {
    const u32 flags = static_cast<u32>(one_and_a_half >> 32) | arg_flags(0, type_des8);
    handle(ipc_arg(0x11000, 0x3F800000, 0xABCD, 0, flags), [&](ipc_context &ctx) {
        EXPECT_EQ(ctx.flag(), flags);
        EXPECT_EQ(ctx.get_argument_value<u8>(2), u8{0xCD});
        // Narrowing keeps the low byte: 0xCD is 205, and 205 - 256 = -51.
        EXPECT_EQ(ctx.get_argument_value<s8>(2), s8{-51});
        EXPECT_EQ(ctx.get_argument_value<u16>(2), u16{0xABCD});
        EXPECT_EQ(ctx.get_argument_value<s16>(2), static_cast<s16>(0xABCD));
        // A descriptor argument read as a value is its guest address.
        EXPECT_EQ(ctx.get_argument_value<u32>(0), u32{0x11000});
        // 0x3F800000 is the bit pattern of 1.0f, so the word is reinterpreted, not converted from
        // an integer.
        EXPECT_EQ(ctx.get_argument_value<float>(1), 1.0f);
        // The flags word is the high half, type bits and all.
        EXPECT_EQ(ctx.get_argument_value<double>(3), std::bit_cast<double>(u64{flags} << 32));
        // Shows that the type bits stayed in the low half of the flags and left the top of the
        // double as it was.
        EXPECT_EQ(flags >> 16, 0x3FF8u);
        // Argument 1 low, argument 2 high.
        EXPECT_EQ(ctx.get_argument_value<double>(1), std::bit_cast<double>(u64{0xABCD} << 32 | 0x3F800000));
        // Arguments run from 0 to 3, so an index on either side gives an empty result. A double
        // may start at 3 but not at 4.
        EXPECT_FALSE(ctx.get_argument_value<u8>(4));
        EXPECT_FALSE(ctx.get_argument_value<u32>(-1));
        EXPECT_FALSE(ctx.get_argument_value<double>(4));
        ctx.complete(0);
    });
    EXPECT_EQ(w.status(), 0);
}

TEST_F(ipc_context_test, string_and_path_arguments_follow_the_types_and_refuse_a_nul) {
    const std::u16string path = u"C:\\data\\a.txt";
    // In kind 0 the characters follow the header word directly. The header counts characters and
    // the copy counts bytes: 13 characters, 26 bytes.
    w.put(0x11000, des_info(0, static_cast<u32>(path.size())));
    w.put_bytes(0x11004, path.data(), static_cast<u32>(path.size() * 2));
    // Kind 3 has its maximum between header and text, so the characters start at +8 and not at +4.
    w.put(0x11100, des_info(3, 3));
    w.put(0x11104, 16);
    w.put_bytes(0x11108, "abc", 3);
    // The explicit count of 6 keeps the NUL and the 'b' after it; without it the string would end
    // at the NUL.
    const std::u16string with_nul(u"C:\\a\0b", 6);
    w.put(0x11200, des_info(0, 6));
    w.put_bytes(0x11204, with_nul.data(), 12);
    // Four characters from two bytes before the unmapped page.
    w.put(0x11300, des_info(1, 4));
    // The text needs 8 bytes and only 2 are mapped, so both the string read and the pointer lookup
    // below must fail.
    w.put(0x11304, unmapped_page - 2);

    const u32 flags =
        arg_flags(0, type_des16) | arg_flags(1, type_des8) | arg_flags(2, type_des16) | arg_flags(3, type_des16);
    handle(ipc_arg(0x11000, 0x11100, 0x11200, 0x11300, flags), [&](ipc_context &ctx) {
        EXPECT_EQ(ctx.get_argument_value<std::u16string>(0), path);
        EXPECT_EQ(ctx.get_path_argument(0).value().text(), path);
        EXPECT_EQ(ctx.get_argument_value<std::string>(1), "abc");
        // The width must match the type on this kernel.
        EXPECT_FALSE(ctx.get_argument_value<std::string>(0));
        EXPECT_FALSE(ctx.get_argument_value<std::u16string>(1));
        // A NUL is legal in plain text, so all six characters come back. Only the path getter,
        // asked for the same argument next, turns it down.
        EXPECT_EQ(ctx.get_argument_value<std::u16string>(2), with_nul);
        EXPECT_FALSE(ctx.get_path_argument(2));
        EXPECT_FALSE(ctx.get_argument_value<std::u16string>(3));
        EXPECT_EQ(ctx.get_descriptor_argument_ptr(3), nullptr);
        EXPECT_FALSE(ctx.get_path_argument(4));
    });
}

// Text is read in pieces: one longer than a piece comes whole, and one that
// runs into unmapped memory (up to the largest length a header holds) is
// refused however far the mapped part reaches.
TEST_F(ipc_context_test, long_text_arguments_come_whole_or_not_at_all) {
    std::u16string long_text(5000, u'\0');
    for (std::size_t i = 0; i < long_text.size(); ++i) {
        // Letters repeat every 26 characters, and each block of 2048 adds 0x100, so a piece that
        // is repeated, lost or swapped changes the text. Index 20 gives 0x75, index 2048 gives
        // 0x61 + 20 + 0x100 = 0x175.
        long_text[i] = static_cast<char16_t>(u'a' + i % 26 + (i / 2048) * 0x100);
    }
    w.put_des16(0x12000, long_text);
    // Both end at the unmapped page, one byte pair short of their length.
    const u32 near_end = (unmapped_page - 0x18000) / 2;
    lay_texts_to_the_unmapped_page(near_end);
    const u32 flags = arg_flags(0, type_des16) | arg_flags(1, type_des16) | arg_flags(2, type_des16) |
                      arg_flags(3, type_des16);
    handle(ipc_arg(0x12000, 0x11000, 0x11100, 0x11200, flags), [&](ipc_context &ctx) {
        EXPECT_EQ(ctx.get_argument_value<std::u16string>(0), long_text);
        EXPECT_FALSE(ctx.get_argument_value<std::u16string>(1));
        EXPECT_FALSE(ctx.get_argument_value<std::u16string>(2));
        const auto to_the_end = ctx.get_argument_value<std::u16string>(3);
        // A failed ASSERT returns from the lambda only: the test records the failure, skips the
        // dereference below and goes on after the send.
        ASSERT_TRUE(to_the_end);
        EXPECT_EQ(to_the_end->size(), near_end);
        ctx.complete(0);
    });
}

// Eight-bit text is placed in host memory only once the client's pages hold
// all of it: a header claiming more than is mapped takes no room at all.
TEST_F(ipc_context_test, eight_bit_text_past_the_mapped_pages_takes_no_host_memory) {
    // One byte a character here, so the distance to the page is the length itself.
    const u32 near_end = unmapped_page - 0x18000;
    lay_texts_to_the_unmapped_page(near_end);
    const u32 flags = arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8);
    handle(ipc_arg(0x11000, 0x11100, 0x11200, 0, flags), [&](ipc_context &ctx) {
        for (int index : {0, 1}) {
            std::vector<u8> buffer;
            EXPECT_FALSE(ctx.read_argument8(index, buffer)) << index;
            // Capacity, not size, is the evidence: a buffer that was grown and then cleared would
            // have size 0 but still hold its memory. The vector is new in each pass for the same
            // reason.
            EXPECT_EQ(buffer.capacity(), 0u) << index;
            EXPECT_FALSE(ctx.get_argument_value<std::string>(index)) << index;
        }
        std::vector<u8> buffer;
        EXPECT_EQ(ctx.read_argument8(2, buffer), std::optional<u32>(near_end));
        const auto to_the_end = ctx.get_argument_value<std::string>(2);
        ASSERT_TRUE(to_the_end);
        EXPECT_EQ(to_the_end->size(), near_end);
        ctx.complete(0);
    });
}

TEST_F(ipc_context_test, data_sizes_count_bytes_by_width) {
    struct row {
        u32 kind;
        u32 type;
        u32 length;
        u32 max;
        std::size_t size;
        std::size_t max_size;
    };
    // Kinds 0 and 1 carry no maximum, so both sizes follow the length. With a maximum, 16-bit rows
    // double both numbers: length 3 of 10 gives 6 and 20. The last row has a valid header in
    // memory but is typed as a value, so it answers 4, the size of the argument word.
    const row rows[] = {
        {0, type_des16, 3, 0, 6, 6},  {1, type_des8, 7, 0, 7, 7},   {2, type_des8, 5, 8, 5, 8},
        {3, type_des16, 3, 10, 6, 20}, {4, type_des16, 2, 9, 4, 18}, {3, type_value, 3, 10, 4, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "kind " << r.kind << " type " << r.type);
        w.put(0x11000, des_info(r.kind, r.length));
        // The word at +4 is the character address for kind 1 and the maximum for kinds 2 to 4. For
        // kind 0 it is already text, which these sizes do not depend on.
        w.put(0x11004, r.kind == 1 ? 0x14000 : r.max);
        // Kind 4 points at another descriptor, laid at 0x15000 with the same length, instead of at
        // characters.
        w.put(0x11008, r.kind == 4 ? 0x15000 : 0x14000);
        w.put(0x15000, des_info(0, r.length));
        handle(ipc_arg(0x11000, static_cast<s32>(unmapped_page), arg_flags(0, r.type) | arg_flags(1, type_des8)),
            [&](ipc_context &ctx) {
                EXPECT_EQ(ctx.get_argument_data_size(0), r.size);
                EXPECT_EQ(ctx.get_argument_max_data_size(0), r.max_size);
                EXPECT_EQ(ctx.get_argument_data_size(1), 0u);
                EXPECT_EQ(ctx.get_argument_data_size(4), 0u);
                EXPECT_EQ(ctx.get_argument_max_data_size(4), 0u);
            });
    }
}

TEST_F(ipc_context_test, descriptor_writes_fit_shrink_or_fail_with_their_codes) {
    // The non-zero bytes are the first 20, exactly the room of ten 16-bit characters, so the
    // shrunk write is compared over distinct values.
    const u8 data[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    struct row {
        const char *what;
        u32 type;
        address header;
        // In bytes, while length_after is in characters: 6 bytes become length 3. 30 bytes are 15
        // characters, past the maximum of 10, so they are refused, or cut to 20 bytes when
        // shrinking is allowed.
        u32 size;
        bool shrink;
        bool ok;
        int error; // 99: untouched
        u32 length_after;
        int index = 0;
    };
    // 0x11000: a 16-bit buffer of maximum 10 and length 1. 0x11100: an 8-bit
    // pointer of maximum 8 whose characters start 4 bytes before the
    // unmapped page.
    const row rows[] = {
        {"shrunk to the maximum", type_des16, 0x11000, 30, true, true, 99, 10},
        {"too big", type_des16, 0x11000, 30, false, false, -2, 1},
        {"fits", type_des16, 0x11000, 6, false, true, 99, 3},
        {"empty", type_des16, 0x11000, 0, false, true, 99, 0},
        {"a value argument", type_value, 0x11000, 2, false, false, -1, 1},
        {"an unmapped header", type_des8, unmapped_page, 2, false, false, -38, 1},
        {"characters across the unmapped page", type_des8, 0x11100, 8, false, false, -38, 1},
        {"index 4", type_des8, 0x11000, 2, false, false, 99, 1, 4},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Laid again for every row, since a successful write changes both the length and the text.
        w.put(0x11000, des_info(3, 1));
        w.put(0x11004, 10);
        std::memset(w.h.mem.get_real_pointer(0x11008, 0), 0xEE, 20);
        w.put(0x11100, des_info(2, 1));
        w.put(0x11104, 8);
        w.put(0x11108, unmapped_page - 4);
        // An 8-byte write would fit the maximum but finds only these 4 bytes mapped. The marker
        // shows whether a partial copy took place before the failure.
        w.put(unmapped_page - 4, 0xEEEEEEEE);
        handle(ipc_arg(static_cast<s32>(r.header), arg_flags(0, r.type)), [&](ipc_context &ctx) {
            int error = 99;
            EXPECT_EQ(ctx.write_data_to_descriptor_argument(r.index, data, r.size, &error, r.shrink), r.ok);
            EXPECT_EQ(error, r.error);
        });
        if (r.header == 0x11000) {
            EXPECT_EQ(w.word(0x11000), des_info(3, r.length_after));
            const u8 *chars = static_cast<const u8 *>(w.h.mem.get_real_pointer(0x11008, 0));
            // A refused write must leave all 20 fill bytes, so nothing is compared and the loop
            // starts at 0. For the row that fits, 3 * 2 = 6 bytes must match and bytes 6 to 19
            // must still be 0xEE.
            const u32 written = r.ok ? r.length_after * 2 : 0;
            EXPECT_EQ(std::memcmp(chars, data, written), 0);
            for (u32 i = written; i < 20; ++i) {
                ASSERT_EQ(chars[i], 0xEE) << i;
            }
        } else if (r.header == 0x11100) {
            // Nothing reached the mapped half.
            EXPECT_EQ(w.word(unmapped_page - 4), 0xEEEEEEEEu);
            EXPECT_EQ(w.word(0x11100), des_info(2, 1));
        }
    }
}

TEST(ipc_context_first_generation, writes_bytes_whatever_the_types_say) {
    // Built by hand, as the fixture's world is made without an argument.
    world w(5);
    auto *svr = w.h.kern->create<probe_server>();
    auto *ss = w.open(svr);
    const u8 data[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // Both types must give the same result: six bytes make length 6, where the other kernel would
    // count three characters for type_des16.
    for (const u32 type : {type_des16, type_value}) {
        SCOPED_TRACE(type);
        w.put(0x11000, des_info(3, 0));
        w.put(0x11004, 8);
        svr->on_call = [&](ipc_context &ctx) {
            EXPECT_TRUE(ctx.write_data_to_descriptor_argument(0, data, 6));
            EXPECT_EQ(ctx.get_argument_data_size(0), 6u);
            // Types mean nothing here, so a value argument may be replaced too.
            EXPECT_TRUE(ctx.write_arg(1, u32{7}));
            ctx.complete(0);
        };
        w.send(ss, 1, ipc_arg(0x11000, 0, arg_flags(0, type)));
        EXPECT_EQ(w.word(0x11000), des_info(3, 6));
        char out[6];
        w.h.mem.read(0x11008, out, 6);
        // The array has no terminator, so the length is passed.
        EXPECT_EQ(std::string(out, 6), "abcdef");
    }
}

TEST_F(ipc_context_test, text_and_value_writes) {
    w.put(0x11000, des_info(3, 0));
    w.put(0x11004, 5);
    w.put(0x11100, des_info(0, 2));
    handle(ipc_arg(0x11000, 0x11100, 5, 6, arg_flags(0, type_des16) | arg_flags(1, type_des16) |
                                               arg_flags(2, type_value) | arg_flags(3, type_des8)),
        [&](ipc_context &ctx) {
            // Seven characters against a maximum of 5: the text is refused whole, not cut, and the
            // length stays 0. "hello" then fills the room exactly.
            EXPECT_FALSE(ctx.write_arg(0, std::u16string(u"toolong")));
            EXPECT_EQ(w.word(0x11000), des_info(3, 0));
            EXPECT_TRUE(ctx.write_arg(0, std::u16string(u"hello")));
            // A constant descriptor has no room past its length.
            EXPECT_FALSE(ctx.write_arg(1, std::u16string(u"abc")));
            EXPECT_FALSE(ctx.write_arg(2, std::u16string(u"a")));
            EXPECT_FALSE(ctx.write_arg(4, std::u16string(u"a")));

            // This replaces the argument word in the message itself, as the read after it shows.
            // Argument 3 is typed as a descriptor, so the same write is refused there.
            EXPECT_TRUE(ctx.write_arg(2, u32{0x1234}));
            EXPECT_EQ(ctx.get_argument_value<u32>(2), u32{0x1234});
            EXPECT_FALSE(ctx.write_arg(3, u32{1}));
            EXPECT_FALSE(ctx.write_arg(4, u32{1}));

            // Any length up to the maximum of 5 is accepted; 6 is refused and leaves the error the
            // log check looks for at the end.
            EXPECT_TRUE(ctx.set_descriptor_argument_length(0, 2));
            EXPECT_FALSE(ctx.set_descriptor_argument_length(0, 6));
            EXPECT_FALSE(ctx.set_descriptor_argument_length(2, 1));
        });
    EXPECT_EQ(w.word(0x11000), des_info(3, 2));
    std::u16string back(5, u'\0');
    w.h.mem.read(0x11008, back.data(), 10);
    // Setting the length rewrites only the header: it now says 2, yet all five characters are
    // still in memory.
    EXPECT_EQ(back, u"hello");
    EXPECT_TRUE(w.log.has("error", "Length being set greater than maximum (max 5 vs set 6)", "Utils"));
}

// An 8-bit descriptor's room is bytes: text, two bytes a character, is not
// written into it, whatever its room in characters would allow.
TEST_F(ipc_context_test, text_is_refused_by_an_eight_bit_descriptor_and_its_guard_bytes_stay) {
    for (const u32 type : {type_des8, type_des16}) {
        SCOPED_TRACE(type);
        // A buffer of maximum 8 with guard bytes right after its room.
        w.put(0x11000, des_info(3, 1));
        // Eight is bytes for type_des8 and characters for type_des16. "hello" is 5 characters but
        // 10 bytes, so comparing characters with the 8-bit maximum would let it run 2 bytes past
        // the room.
        w.put(0x11004, 8);
        std::memset(w.h.mem.get_real_pointer(0x11008, 0), 0xEE, 32);
        bool written = false;
        handle(ipc_arg(0x11000, arg_flags(0, type)), [&](ipc_context &ctx) {
            written = ctx.write_arg(0, std::u16string(u"hello"));
        });
        const u8 *bytes = static_cast<const u8 *>(w.h.mem.get_real_pointer(0x11008, 0));
        if (type == type_des8) {
            EXPECT_FALSE(written);
            EXPECT_EQ(w.word(0x11000), des_info(3, 1));
            for (u32 i = 0; i < 32; ++i) {
                ASSERT_EQ(bytes[i], 0xEE) << i;
            }
        } else {
            // Eight characters of room: five are written, the rest stays.
            EXPECT_TRUE(written);
            EXPECT_EQ(w.word(0x11000), des_info(3, 5));
            EXPECT_EQ(std::memcmp(bytes, u"hello", 10), 0);
            for (u32 i = 10; i < 32; ++i) {
                ASSERT_EQ(bytes[i], 0xEE) << i;
            }
        }
    }
}

TEST_F(ipc_context_test, records_are_zero_filled_cut_and_the_mismatch_logged) {
    struct record {
        u32 a;
        u32 b;
    };
    // Three sources for an 8-byte record: an empty one, one of 12 bytes, and one of the right size
    // with only its first 4 bytes mapped.
    w.put(0x11000, des_info(0, 0));
    w.put(0x11100, des_info(0, 12));
    w.put(0x11104, 0x11111111);
    w.put(0x11108, 0x22222222);
    w.put(0x1110C, 0x33333333);
    w.put(0x11200, des_info(1, 8));
    w.put(0x11204, unmapped_page - 4);
    const u32 flags = arg_flags(0, type_des8) | arg_flags(1, type_des8) | arg_flags(2, type_des8);
    handle(ipc_arg(0x11000, 0x11100, 0x11200, 0, flags), [&](ipc_context &ctx) {
        const auto empty = ctx.get_argument_data_from_descriptor<record>(0, true);
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->a, 0u);
        EXPECT_EQ(empty->b, 0u);
        // Must come before the next read, which logs a warning of its own.
        EXPECT_TRUE(w.log.messages("warning").empty());

        const auto cut = ctx.get_argument_data_from_descriptor<record>(1);
        ASSERT_TRUE(cut);
        EXPECT_EQ(cut->a, 0x11111111u);
        EXPECT_EQ(cut->b, 0x22222222u);
        EXPECT_TRUE(w.log.has("warning",
            "Getting packed struct with mismatch size (12 vs 8), size to get will be automatically clamped",
            "Service.Track"));

        // Passing true gives a zeroed record for an empty descriptor, but it does not rescue one
        // whose bytes can't be read, nor an argument that is no descriptor.
        EXPECT_FALSE(ctx.get_argument_data_from_descriptor<record>(2, true));
        EXPECT_FALSE(ctx.get_argument_data_from_descriptor<record>(3, true));
    });
}

TEST_F(ipc_context_test, completion_writes_every_time_and_signals_once) {
    const s32 before = w.signals();
    w.put(client_status + 4, 4);
    // Sending and serving are separate steps here, so that the flags word can be set between them.
    svr->on_call = [&](ipc_context &ctx) {
        ctx.complete(static_cast<s32>(pending));
        // Completing with the pending code adds bit 2 to the flags word, 4 | 2 = 6. Completing
        // with 5 clears it again, which is why the word reads 4 at the end.
        EXPECT_EQ(w.word(client_status + 4), 6u);
        ctx.complete(5);
        EXPECT_TRUE(ctx.signalled);
    };
    ASSERT_EQ(ss->send_receive(1, ipc_arg(), client_status), 0);
    // Written again after the send, so the handler starts from 4 whatever the send did to the
    // word.
    w.put(client_status + 4, 4);
    svr->process_accepted_msg();
    EXPECT_EQ(w.status(), 5);
    EXPECT_EQ(w.word(client_status + 4), 4u);
    // Two completions, one signal: the second replaced the status code but did not signal again.
    EXPECT_EQ(w.signals(), before + 1);

    // A client that passed no status is neither written nor signalled.
    svr->on_call = [](ipc_context &ctx) { ctx.complete(3); };
    w.send(ss, 1, ipc_arg(), 0);
    EXPECT_EQ(w.signals(), before + 1);
}

TEST(ipc_context_first_generation, completion_leaves_the_flags_word) {
    world w(5);
    auto *svr = w.h.kern->create<probe_server>();
    auto *ss = w.open(svr);
    svr->on_call = [](ipc_context &ctx) { ctx.complete(static_cast<s32>(pending)); };
    w.send(ss, 1, ipc_arg());
    EXPECT_EQ(static_cast<u32>(w.status()), pending);
    // The pending code is the one that changes the flags word on the other kernel, so it is the
    // case that shows the word left alone here.
    EXPECT_EQ(w.word(client_status + 4), 0u);
}

TEST_F(ipc_context_test, satisfy_checks_the_client_process) {
    w.client_pr->sec_info = epoc::security_info({epoc::capability::read_user_data});
    const epoc::security_policy policy({epoc::capability::read_user_data, epoc::capability::write_user_data});
    handle(ipc_arg(), [&](ipc_context &ctx) {
        epoc::security_info missing;
        EXPECT_FALSE(ctx.satisfy(policy, &missing));
        // Only the capability the client lacks is reported, as one bit of the mask;
        // read_user_data, which it holds, is not in it.
        EXPECT_EQ(missing.caps, u64{1} << 16);
        // An empty policy asks for nothing, so it passes, and the second argument may be left out.
        EXPECT_TRUE(ctx.satisfy(epoc::security_policy()));
    });
}

} // namespace
} // namespace tavrin::framework_test
