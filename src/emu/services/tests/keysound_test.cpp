// Key sounds over IPC: sound records parsed from guest descriptors (never
// past them), contexts, and tones and tone sequences synthesised into the
// test audio driver.
#include "audio_world.h"
#include "support/address_space_limit.h"

#include <services/audio/keysound/keysound.h>

#include <kernel/snapshot.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::audio_test {
namespace {

struct bytes {
    std::vector<u8> v;
    bytes &u8_(u8 x) {
        v.push_back(x);
        return *this;
    }
    bytes &u16_(u16 x) { return u8_(static_cast<u8>(x)).u8_(static_cast<u8>(x >> 8)); }
    bytes &u32_(u32 x) { return u16_(static_cast<u16>(x)).u16_(static_cast<u16>(x >> 16)); }
    bytes &raw(const std::vector<u8> &more) {
        v.insert(v.end(), more.begin(), more.end());
        return *this;
    }
};

// One record: id, priority, preference, type.
bytes &record_head(bytes &b, u32 id, u8 type) { return b.u32_(id).u16_(3).u32_(4).u8_(type); }

struct ks_client {
    audio_world w;
    service::keysound_server *svr;
    service::session *ss;

    ks_client()
        : w(12) {
        svr = w.kern->create<service::keysound_server>(nullptr, [this] { return &w.audio; });
        ss = w.open(svr);
        EXPECT_EQ(w.connect(ss), 0);
    }
    service::keysound_session *session() { return svr->session<service::keysound_session>(ss->unique_id()); }

    s32 add_sids(const std::vector<u8> &data, u32 length) {
        const u32 des = w.des_const(data.data(), static_cast<u32>(data.size()));
        return w.call(ss, 3, ipc_arg(0, static_cast<s32>(length), static_cast<s32>(w.at(des)),
            arg_flags(0, type_value) | arg_flags(1, type_value) | arg_flags(2, type_des8)));
    }
    s32 play(u32 sid) { return w.call(ss, 2, ipc_arg(static_cast<s32>(sid), arg_flags(0, type_value))); }
};

std::vector<s16> slice(const std::vector<s16> &mono, double from_ms, double to_ms, u32 rate = 44100) {
    const auto a = static_cast<std::size_t>(from_ms * rate / 1000.0);
    const auto b = std::min(mono.size(), static_cast<std::size_t>(to_ms * rate / 1000.0));
    return a < b ? std::vector<s16>(mono.begin() + static_cast<std::ptrdiff_t>(a),
                                    mono.begin() + static_cast<std::ptrdiff_t>(b))
                 : std::vector<s16>{};
}

std::size_t last_sound(const std::vector<s16> &mono) {
    std::size_t last = 0;
    for (std::size_t i = 0; i < mono.size(); ++i) {
        if (mono[i] != 0) {
            last = i + 1;
        }
    }
    return last;
}

TEST(keysound, a_tone_sequence_and_a_tone_play_their_notes_for_their_lengths) {
    ks_client c;
    bytes b;
    b.u16_(2);
    // Unit 10 ms; note 98 for 20 units, note 101 for 20 units, end.
    const std::vector<u8> seq = {0x11, 10, 98, 20, 0x00, 0x05, 101, 20, 0x0B, 98, 50};
    record_head(b, 1, 2).u16_(static_cast<u16>(seq.size())).raw(seq).u8_(9);
    // 880 Hz for 150,000 microseconds.
    record_head(b, 2, 1).u16_(880).u32_(150000).u8_(9);
    ASSERT_EQ(c.add_sids(b.v, static_cast<u32>(b.v.size())), 0);
    ASSERT_EQ(c.svr->sounds().size(), 2u);

    ASSERT_EQ(c.play(1), 0);
    for (int pull = 0; pull < 40; ++pull) {
        c.w.audio.pull(1024);
    }
    const std::vector<s16> heard = c.w.audio.last_output()->take_heard();
    const std::vector<s16> left = drivers::test::channel_of(heard, 2, 0);
    EXPECT_EQ(left, drivers::test::channel_of(heard, 2, 1));
    EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 5, 195), 44100, 440.0), 0.9);
    EXPECT_GT(drivers::test::goertzel_ratio(slice(left, 205, 395), 44100, 523.0), 0.9);
    // 400 ms, then silence: the end code stops it, the note after it never plays.
    EXPECT_NEAR(static_cast<double>(last_sound(left)), 0.4 * 44100, 50.0);

    ASSERT_EQ(c.play(2), 0);
    for (int pull = 0; pull < 20; ++pull) {
        c.w.audio.pull(1024);
    }
    const std::vector<s16> tone = drivers::test::channel_of(c.w.audio.last_output()->take_heard(), 2, 0);
    EXPECT_GT(drivers::test::goertzel_ratio(slice(tone, 5, 145), 44100, 880.0), 0.9);
    EXPECT_NEAR(static_cast<double>(last_sound(tone)), 0.15 * 44100, 50.0);
    EXPECT_GE(tone.size(), 20u * 1024) << "silence after the tone, not a stopped stream";
}

TEST(keysound, records_are_read_only_from_what_the_descriptor_holds) {
    ks_client c;
    // Two records promised, one there; the length claims far more than the
    // descriptor holds, whose guard bytes would read as another record.
    bytes b;
    b.u16_(2);
    record_head(b, 7, 1).u16_(440).u32_(1000).u8_(1);
    ASSERT_EQ(c.add_sids(b.v, 4096), 0);
    const auto &sounds = c.svr->sounds();
    ASSERT_EQ(sounds.size(), 1u) << "a record past the data is no record";
    EXPECT_EQ(sounds[0].id, 7u);
    EXPECT_EQ(sounds[0].kind, 2u);
    EXPECT_EQ(sounds[0].tone_frequency, 440u);
    // A length shorter than the data: only that much is read, and a record
    // cut by it is not added.
    bytes cut;
    cut.u16_(2);
    record_head(cut, 8, 1).u16_(440).u32_(1000).u8_(1);
    record_head(cut, 0x12345678, 1).u16_(440).u32_(1000).u8_(1);
    ASSERT_EQ(c.add_sids(cut.v, 2 + 18 + 4), 0);
    ASSERT_EQ(c.svr->sounds().size(), 2u);
    EXPECT_EQ(c.svr->sounds().back().id, 8u);
    // A tone after a sequence keeps nothing of it.
    bytes two;
    two.u16_(2);
    record_head(two, 9, 2).u16_(3).raw({98, 1, 0x0B}).u8_(0);
    record_head(two, 10, 1).u16_(440).u32_(1000).u8_(1);
    ASSERT_EQ(c.add_sids(two.v, static_cast<u32>(two.v.size())), 0);
    EXPECT_EQ(c.svr->get_sound(9)->sequence.size(), 3u);
    EXPECT_TRUE(c.svr->get_sound(10)->sequence.empty());
    // An id added twice plays its first record; an unknown id plays nothing.
    ASSERT_EQ(c.add_sids(b.v, static_cast<u32>(b.v.size())), 0);
    EXPECT_EQ(c.svr->get_sound(7), &c.svr->sounds()[0]);
    EXPECT_EQ(c.play(99), 0);
    EXPECT_FALSE(c.w.audio.last_output()->is_playing());
    EXPECT_TRUE(c.w.guards_intact());
}

// One record with a 64 KiB sequence and a count of 65,535: the records past
// it once copied the last one, 4.3 GB for one request. Under a 4 GiB address
// space the request answers, and the server goes on taking sounds.
TEST(keysound, a_count_past_the_data_costs_nothing_under_an_address_space_cap) {
    ks_client c;
    bytes b;
    b.u16_(0xFFFF);
    record_head(b, 1, 2).u16_(0xFFFF).raw(std::vector<u8>(0xFFFF, 98)).u8_(0);
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        if (c.add_sids(b.v, static_cast<u32>(b.v.size())) != 0 || c.svr->sounds().size() != 1) {
            return 1;
        }
        bytes next;
        next.u16_(1);
        record_head(next, 2, 1).u16_(440).u32_(1000).u8_(0);
        return c.add_sids(next.v, static_cast<u32>(next.v.size())) == 0 && c.svr->get_sound(2) ? 0 : 2;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
}

// The list lives as long as the server: past its bound, by count of sounds
// or by bytes of sequences, nothing more is added and a request answers -4.
TEST(keysound, the_server_wide_list_is_bounded) {
    struct row {
        const char *what;
        std::size_t sequence_bytes;
        std::size_t fit;
    };
    const row rows[] = {
        {"sounds", 0, service::keysound_server::max_sounds},
        {"bytes", 0xFFFF, service::keysound_server::max_sequence_bytes / 0xFFFF},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ks_client c;
        epoc::keysound::sound_info info;
        info.kind = epoc::keysound::sound_tone_sequence;
        info.sequence.assign(r.sequence_bytes, 98);
        std::size_t added = 0;
        while (added <= r.fit && c.svr->add_sound(info)) {
            ++added;
        }
        EXPECT_EQ(added, r.fit);
        // The same kind of record again, through a request.
        bytes b;
        b.u16_(1);
        if (r.sequence_bytes == 0) {
            record_head(b, 5, 1).u16_(440).u32_(1000).u8_(0);
        } else {
            record_head(b, 5, 2).u16_(static_cast<u16>(r.sequence_bytes)).raw(info.sequence).u8_(0);
        }
        EXPECT_EQ(c.add_sids(b.v, static_cast<u32>(b.v.size())), -4);
        EXPECT_EQ(c.svr->sounds().size(), r.fit);
        EXPECT_EQ(c.svr->get_sound(5), nullptr);
    }
}

TEST(keysound, contexts_take_no_more_items_than_their_descriptor_holds) {
    ks_client c;
    bytes items;
    items.u16_(1).u16_(30).u8_(0xA).u16_(2).u16_(10).u8_(0xB);
    const u32 des = c.w.des_const(items.v.data(), static_cast<u32>(items.v.size()));
    const u32 flags = arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_value) |
                      arg_flags(3, type_value);
    ASSERT_EQ(c.w.call(c.ss, 5, ipc_arg(100, static_cast<s32>(c.w.at(des)), 5, -6, flags)), 0);
    const auto &stack = c.session()->contexts();
    ASSERT_EQ(stack.size(), 1u);
    ASSERT_EQ(stack[0].items.size(), 2u);
    EXPECT_EQ(stack[0].items[0].second, 10u);
    EXPECT_EQ(stack[0].items[0].value, 0xBu);
    EXPECT_EQ(stack[0].items[1].first, 1u);
    EXPECT_EQ(stack[0].word, 5u);
    EXPECT_EQ(stack[0].value, -6);
    EXPECT_EQ(c.w.call(c.ss, 6, ipc_arg(0, 0)), 0);
    EXPECT_TRUE(c.session()->contexts().empty());
    EXPECT_EQ(c.w.call(c.ss, 6, ipc_arg(0, 0)), 0) << "popping an empty stack";
    EXPECT_TRUE(c.w.guards_intact());
}

// The context stack has no depth of its own: what its pushes hold is
// charged to the client's account, a push past the budget answers -4 and
// holds nothing more, and the pops give it back.
TEST(keysound, context_pushes_are_refused_at_the_budget_and_pops_give_it_back) {
    ks_client c;
    constexpr u64 budget = (4u << 20) + 100;
    c.w.kern->host_memory().set_limits({budget, 4 * budget});
    const auto held = [&] { return c.w.kern->host_memory_account(c.w.pr)->held(); };
    constexpr u32 items = 20480;
    const std::vector<u8> data(items * 5, 7);
    const u32 des = c.w.des_const(data.data(), static_cast<u32>(data.size()));
    const u32 flags = arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_value) |
                      arg_flags(3, type_value);
    const auto push = [&](u32 count) {
        return c.w.call(c.ss, 5, ipc_arg(static_cast<s32>(count), static_cast<s32>(c.w.at(des)), 5, -6, flags));
    };
    const u64 each = sizeof(epoc::keysound::context) + items * sizeof(epoc::keysound::sound_trigger_info);
    const u64 expected = budget / each;
    u64 pushed = 0;
    s32 answer = 0;
    while (pushed <= expected && (answer = push(items)) == 0) {
        ++pushed;
    }
    EXPECT_EQ(answer, -4);
    EXPECT_EQ(pushed, expected);
    EXPECT_EQ(c.session()->contexts().size(), expected);
    EXPECT_LE(held(), budget);
    EXPECT_EQ(push(1), 0) << "a small push still fits";
    while (!c.session()->contexts().empty()) {
        ASSERT_EQ(c.w.call(c.ss, 6, ipc_arg(0, 0)), 0);
    }
    EXPECT_EQ(held(), 0u);
    EXPECT_EQ(push(items), 0);
}

// The sounds a client adds are charged to its account: past its budget the
// request answers -4 with the sounds before it added, and a small sound
// still fits.
TEST(keysound, sounds_past_the_clients_budget_answer_no_memory) {
    ks_client c;
    constexpr u16 sequence = 60000;
    const u64 each = sizeof(epoc::keysound::sound_info) + sequence;
    constexpr u64 budget = 200 * 1024;
    c.w.kern->host_memory().set_limits({budget, 4 * budget});
    bytes b;
    b.u16_(1);
    record_head(b, 1, 2).u16_(sequence).raw(std::vector<u8>(sequence, 98)).u8_(0);
    u64 added = 0;
    s32 answer = 0;
    while (added <= budget / each && (answer = c.add_sids(b.v, static_cast<u32>(b.v.size()))) == 0) {
        ++added;
    }
    EXPECT_EQ(answer, -4);
    EXPECT_EQ(added, budget / each);
    EXPECT_EQ(c.svr->sounds().size(), added);
    EXPECT_EQ(c.w.kern->host_memory_account(c.w.pr)->held(), added * each);
    bytes tone;
    tone.u16_(1);
    record_head(tone, 2, 1).u16_(440).u32_(1000).u8_(0);
    EXPECT_EQ(c.add_sids(tone.v, static_cast<u32>(tone.v.size())), 0);
    EXPECT_NE(c.svr->get_sound(2), nullptr);
}

TEST(keysound, requests_answer_their_codes) {
    ks_client c;
    // Init writes the server's flag before setting it, for any session.
    const u32 first = c.w.des_buf(nullptr, 0, 4);
    ASSERT_EQ(c.w.call(c.ss, 0, ipc_arg(static_cast<s32>(c.w.at(first)), 3, arg_flags(0, type_des8) | arg_flags(1, type_value))), 0);
    EXPECT_EQ(c.w.read_buf<u32>(first), 0u);
    service::session *other = c.w.open(c.svr);
    ASSERT_EQ(c.w.connect(other), 0);
    const u32 second = c.w.des_buf(nullptr, 0, 4);
    ASSERT_EQ(c.w.call(other, 0, ipc_arg(static_cast<s32>(c.w.at(second)), 3, arg_flags(0, type_des8) | arg_flags(1, type_value))), 0);
    EXPECT_EQ(c.w.read_buf<u32>(second), 1u);

    struct row {
        int function;
        ipc_arg args;
        s32 answer;
    };
    const row rows[] = {
        {1, ipc_arg(0, 0), 0}, {7, ipc_arg(0, 0), 0}, {9, ipc_arg(0, 0), 0}, {10, ipc_arg(0, 0), 0},
        {4, ipc_arg(0, 0), -5}, {8, ipc_arg(0, 0), -5}, {11, ipc_arg(0, 0), -5},
        // Descriptors missing.
        {3, ipc_arg(0, 10, 0, arg_flags(0, type_value) | arg_flags(1, type_value)), -6},
        {5, ipc_arg(1, 0, 0, 0, arg_flags(0, type_value)), -6},
    };
    for (const row &r : rows) {
        EXPECT_EQ(c.w.call(c.ss, r.function, r.args), r.answer) << "function " << r.function;
    }
    EXPECT_TRUE(c.w.guards_intact());
}

TEST(keysound, a_load_gives_back_the_sounds_contexts_and_flag_of_the_save) {
    ks_client c;
    bytes one;
    one.u16_(1);
    record_head(one, 1, 1).u16_(440).u32_(1000).u8_(0);
    ASSERT_EQ(c.add_sids(one.v, static_cast<u32>(one.v.size())), 0);
    c.w.timing.set_paused(true);
    kernel::snapshot_error err = kernel::snapshot_error::unsupported;
    const std::shared_ptr<kernel::snapshot> saved = c.w.kern->capture_snapshot(err);
    ASSERT_EQ(err, kernel::snapshot_error::none);
    c.w.timing.set_paused(false);
    const std::size_t guards_at_save = c.w.guards.size();

    // After the save: another sound, the server initialised, a context.
    bytes two;
    two.u16_(1);
    record_head(two, 2, 1).u16_(880).u32_(1000).u8_(0);
    ASSERT_EQ(c.add_sids(two.v, static_cast<u32>(two.v.size())), 0);
    const u32 flag = c.w.des_buf(nullptr, 0, 4);
    const u32 init_flags = arg_flags(0, type_des8) | arg_flags(1, type_value);
    ASSERT_EQ(c.w.call(c.ss, 0, ipc_arg(static_cast<s32>(c.w.at(flag)), 3, init_flags)), 0);
    bytes items;
    items.u16_(1).u16_(30).u8_(0xA);
    const u32 des = c.w.des_const(items.v.data(), static_cast<u32>(items.v.size()));
    const u32 flags = arg_flags(0, type_value) | arg_flags(1, type_des8) | arg_flags(2, type_value) |
                      arg_flags(3, type_value);
    ASSERT_EQ(c.w.call(c.ss, 5, ipc_arg(1, static_cast<s32>(c.w.at(des)), 5, -6, flags)), 0);
    ASSERT_EQ(c.svr->sounds().size(), 2u);
    ASSERT_EQ(c.session()->contexts().size(), 1u);

    c.w.timing.set_paused(true);
    ASSERT_EQ(c.w.kern->restore_snapshot(*saved), kernel::snapshot_error::none);
    c.w.timing.set_paused(false);
    c.w.lay_guards_from(guards_at_save);
    ASSERT_EQ(c.svr->sounds().size(), 1u) << "a sound added after the save";
    EXPECT_EQ(c.svr->sounds()[0].id, 1u);
    EXPECT_EQ(c.svr->get_sound(2), nullptr);
    EXPECT_TRUE(c.session()->contexts().empty()) << "a context pushed after the save";
    // What the sounds and the context held before the load goes back: the
    // loaded list is held within the server's own bounds.
    EXPECT_EQ(c.w.kern->host_memory_account(c.w.pr)->held(), 0u);
    // Not initialised when saved: the first init after the load says so.
    const u32 again = c.w.des_buf(nullptr, 0, 4);
    ASSERT_EQ(c.w.call(c.ss, 0, ipc_arg(static_cast<s32>(c.w.at(again)), 3, init_flags)), 0);
    EXPECT_EQ(c.w.read_buf<u32>(again), 0u);
    EXPECT_TRUE(c.w.guards_intact());
}

TEST(keysound, play_sid_while_the_mixer_pulls_on_another_thread) {
    ks_client c;
    bytes b;
    b.u16_(1);
    const std::vector<u8> seq = {0x11, 1, 98, 3, 101, 3, 0x0B};
    record_head(b, 1, 2).u16_(static_cast<u16>(seq.size())).raw(seq).u8_(0);
    ASSERT_EQ(c.add_sids(b.v, static_cast<u32>(b.v.size())), 0);
    c.w.audio.start_pulling(64, 512, 200);
    for (int round = 0; round < 100 || c.w.audio.callbacks() < 20; ++round) {
        ASSERT_EQ(c.play(1), 0);
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        ASSERT_LT(round, 40000) << "the mixer never pulled"; // twelve seconds at least
    }
    c.w.audio.stop_pulling();
    EXPECT_GT(c.w.audio.callbacks(), 0u);
}

} // namespace
} // namespace tavrin::audio_test
