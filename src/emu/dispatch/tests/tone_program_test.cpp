// Tone programs from the two sequence formats and DTMF strings, their
// durations, and the generator's frames, lengths and fades.
#include "tone_bits.h"

#include <dispatch/tone.h>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace tavrin::dispatch::test {
namespace {

using ti = tone_instruction;
constexpr u64 endless = tone_endless;

// The second frequency comes last so that single tones can leave it at 0. A first frequency of 0
// is how the expected programs below write a rest.
ti tone(u32 f1, u64 us, u32 f2 = 0) { return {tone_kind_tone, f1, f2, us, 0}; }

TEST(tone_programs, nokia_sequences) {
    struct nokia_case {
        const char *what;
        std::vector<u8> bytes;
        bool ok;
        tone_program program;
    };
    // After the leading 0 come commands, some with an argument byte. In the first case 17 20 sets
    // the tick to 20 ms, so 98 50 is 440 Hz for 50 x 20 ms = 1,000,000 us, and 11 ends the
    // sequence. Without 17 the tick is 10 ms, which is why 98 1 lasts 10,000 us and the rest 64 10
    // lasts 100,000 us. The check after the loop picks cases[5] by position, so a row inserted
    // before the loop of a rest shifts it.
    const std::vector<nokia_case> cases = {
        {"tick 20 ms, 50 ticks of 440 Hz", {0, 17, 20, 98, 50, 11}, true, {tone(440, 1000000)}},
        {"an argument of 0 is endless", {0, 98, 0}, true, {tone(440, endless)}},
        {"the first byte must be 0", {1, 98, 10}, false, {}},
        {"a missing argument", {0, 98}, false, {}},
        {"an unknown command", {0, 200}, false, {}},
        {"a loop of a rest", {0, 5, 3, 64, 10, 6}, true,
         {{tone_kind_loop_start, 0, 0, 0, 3}, tone(0, 100000), {tone_kind_loop_end, 0, 0, 0, 0}}},
        {"the fixed notes and the lowest and highest", {0, 78, 1, 81, 1, 65, 1, 127, 1, 7}, true,
         {tone(425, 10000), tone(1800, 10000), tone(65, 10000), tone(2349, 10000), {tone_kind_restart, 0, 0, 0, 0}}},
        {"nothing after the end command is read", {0, 98, 1, 11, 200}, true, {tone(440, 10000)}},
        {"one byte is an empty program", {0}, true, {}},
        {"skipped commands", {0, 2, 9, 10, 9, 98, 1}, true, {tone(440, 10000)}},
    };
    for (const nokia_case &c : cases) {
        SCOPED_TRACE(c.what);
        // A marker tone goes in first: success has to replace it rather than append to it, and
        // failure has to leave it there.
        tone_program out = {tone(1, 1)};
        EXPECT_EQ(parse_nokia_tone_sequence(c.bytes.data(), c.bytes.size(), out), c.ok);
        EXPECT_EQ(out, c.ok ? c.program : tone_program{tone(1, 1)}) << "a failure leaves the program";
    }
    tone_program out;
    ASSERT_TRUE(parse_nokia_tone_sequence(cases[5].bytes.data(), cases[5].bytes.size(), out));
    // Three rounds of the 100,000 us rest: the loop count is the total number of plays, not the
    // extra ones.
    EXPECT_EQ(tone_program_duration_us(out, 0, 0), 300000u);
}

TEST(tone_programs, smart_messaging_ringing_tones) {
    tone_program out;
    // A quarter A at 160 beats per minute: 375,000 us, sounding 7/8 of it.
    std::vector<u8> quarter = smart_song(0, {{10, 2}});
    ASSERT_TRUE(parse_smart_messaging_ringtone(quarter.data(), quarter.size(), out));
    // 7/8 of 375,000 us is 328,125 us of tone, and the remaining 46,875 us follow as a rest, so
    // the note keeps its full length.
    EXPECT_EQ(out, (tone_program{tone(880, 328125), tone(0, 46875)}));
    const std::vector<u8> staccato = smart_song(0, {{1, 3}}, true, 2);
    ASSERT_TRUE(parse_smart_messaging_ringtone(staccato.data(), staccato.size(), out));
    // Style 2 splits the note in half: 93,750 us of tone and as much rest, together 187,500 us,
    // half of the quarter above.
    EXPECT_EQ(out, (tone_program{tone(523, 93750), tone(0, 93750)}));
    const std::vector<u8> continuous = smart_song(0, {{12, 0}}, true, 1);
    ASSERT_TRUE(parse_smart_messaging_ringtone(continuous.data(), continuous.size(), out));
    // Style 1 leaves no gap, so there is no rest instruction at all; the 1,500,000 us are four
    // quarters.
    EXPECT_EQ(out, (tone_program{tone(988, 1500000)}));

    // Loop value 15 is endless; 2 plays three times.
    const std::vector<u8> forever = smart_song(15, {{10, 2}});
    ASSERT_TRUE(parse_smart_messaging_ringtone(forever.data(), forever.size(), out));
    // The loop's start and end around the note's tone and rest. The start's count of 0 means
    // endless, which is also why the duration has no value.
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out.front(), (ti{tone_kind_loop_start, 0, 0, 0, 0}));
    EXPECT_EQ(tone_program_duration_us(out, 0, 0), std::nullopt);
    const std::vector<u8> thrice = smart_song(2, {{10, 2}});
    ASSERT_TRUE(parse_smart_messaging_ringtone(thrice.data(), thrice.size(), out));
    EXPECT_EQ(tone_program_duration_us(out, 0, 0), 3u * 375000u);

    // A sound before programming, a cut song, no song at all: failures.
    out = {tone(1, 1)};
    // The marker is set once and compared after all three failures, so a write by any of them
    // shows up in the last check.
    const std::vector<u8> early = smart_song(0, {{10, 2}}, false);
    EXPECT_FALSE(parse_smart_messaging_ringtone(early.data(), early.size(), out));
    std::vector<u8> cut = quarter;
    cut.resize(cut.size() - 3);
    EXPECT_FALSE(parse_smart_messaging_ringtone(cut.data(), cut.size(), out));
    const u8 only_programming[] = {1, 37 << 1, 0};
    EXPECT_FALSE(parse_smart_messaging_ringtone(only_programming, sizeof only_programming, out));
    EXPECT_EQ(out, tone_program{tone(1, 1)});
}

TEST(tone_programs, dtmf_strings) {
    tone_program out;
    ASSERT_TRUE(make_dtmf_tone_program(u"1,2", 250000, 50000, 250000, out));
    // Each digit gives a tone of its two frequencies and then the gap of 50,000 us. The comma
    // gives just its pause of 250,000 us, with no gap after it, so three characters make five
    // instructions.
    EXPECT_EQ(out, (tone_program{tone(697, 250000, 1209), tone(0, 50000), tone(0, 250000), tone(697, 250000, 1336),
                                 tone(0, 50000)}));
    ASSERT_TRUE(make_dtmf_tone_program(u" d\te f", 1000, 0, 0, out));
    // Spaces and tabs are skipped and lower case is accepted; e and f give the frequency pairs of
    // the star and hash keys. A gap of length 0 still takes up an instruction.
    EXPECT_EQ(out, (tone_program{tone(941, 1000, 1633), tone(0, 0), tone(941, 1000, 1209), tone(0, 0),
                                 tone(941, 1000, 1477), tone(0, 0)}));
    ASSERT_TRUE(make_dtmf_tone_program(u"12", -1, 50000, 250000, out));
    // A tone length of -1 is endless. Nothing could be heard after it, so the program ends at the
    // first digit, without its gap and without the 2.
    EXPECT_EQ(out, (tone_program{tone(697, endless, 1209)}));
    EXPECT_FALSE(make_dtmf_tone_program(u"1X", 250000, 50000, 250000, out));
    // The 1 before the bad X was valid, yet none of it reaches out, which still holds the previous
    // program.
    EXPECT_EQ(out, (tone_program{tone(697, endless, 1209)}));
    ASSERT_TRUE(make_dtmf_tone_program(u"", 250000, 50000, 250000, out));
    EXPECT_TRUE(out.empty());
}

// Each producer stops at the longest program; what would grow past it fails
// and leaves the program as it was. A Smart Messaging tone that plays its
// pattern again from 17 bits each made 8 GB of program from 1 MiB.
TEST(tone_programs, no_producer_grows_a_program_past_its_bound) {
    const std::size_t most = max_tone_program_instructions;
    std::vector<u8> nokia_at_bound = {0};
    // Each pair of bytes is one tone, so the loop produces exactly the largest permitted number of
    // instructions, and one more pair goes past it.
    for (std::size_t i = 0; i < most; ++i) {
        nokia_at_bound.insert(nokia_at_bound.end(), {98, 1});
    }
    std::vector<u8> nokia_past = nokia_at_bound;
    nokia_past.insert(nokia_past.end(), {98, 1});
    // A digit costs two instructions, tone and gap, so half the bound in digits fills it exactly,
    // provided the bound is even. The comma costs one, the smallest step past it.
    const std::u16string dtmf_at_bound(most / 2, u'1');
    const std::u16string dtmf_past = dtmf_at_bound + u",";
    const std::vector<u8> smart = smart_repeating_song(1 << 20);
    const auto nokia = [](const std::vector<u8> &bytes, tone_program &out) {
        return parse_nokia_tone_sequence(bytes.data(), bytes.size(), out);
    };
    struct bound_case {
        const char *what;
        std::function<bool(tone_program &)> make;
        bool ok;
    };
    const bound_case cases[] = {
        {"nokia at the bound", [&](tone_program &out) { return nokia(nokia_at_bound, out); }, true},
        {"nokia past it", [&](tone_program &out) { return nokia(nokia_past, out); }, false},
        {"dtmf at the bound", [&](tone_program &out) { return make_dtmf_tone_program(dtmf_at_bound, 1, 1, 1, out); },
         true},
        {"dtmf past it", [&](tone_program &out) { return make_dtmf_tone_program(dtmf_past, 1, 1, 1, out); }, false},
        {"a 1 MiB smart messaging tone",
         [&](tone_program &out) { return parse_smart_messaging_ringtone(smart.data(), smart.size(), out); }, false},
    };
    for (const bound_case &c : cases) {
        SCOPED_TRACE(c.what);
        tone_program out = {tone(1, 1)};
        EXPECT_EQ(c.make(out), c.ok);
        EXPECT_EQ(out.size(), c.ok ? most : 1u);
    }
}

TEST(tone_programs, durations_saturate_instead_of_wrapping) {
    // The 1 has to be a u64 before the shift, because 63 places do not fit in an int.
    const u64 big = u64{1} << 63;
    struct duration_case {
        const char *what;
        tone_program program;
        s32 repeats;
        u64 silence;
        std::optional<u64> expected;
    };
    // The columns after the program are repeats, silence and the expected length, where nullopt
    // stands for endless or too long to count. Silence counts once per pass: 2 repeats make 3
    // passes, 3 x 1,000,000 + 3 x 500,000 = 4,500,000 us. Repeats of -2 are endless, but an empty
    // program stays at 0. Two tones of 2^63 us add up to 2^64, which would wrap to 0. A loop
    // without its end counts its body once, 5 + 7 = 12, despite the count of 2.
    const std::vector<duration_case> cases = {
        {"repeats and silence", {tone(1000, 1000000)}, 2, 500000, 4500000},
        {"endless repeats", {tone(1000, 1000000)}, -2, 0, std::nullopt},
        {"an empty program", {}, -2, 0, 0},
        {"other negative repeats count as none", {tone(1, 10)}, -5, 0, 10},
        {"an endless tone", {tone(1, endless)}, 0, 0, std::nullopt},
        {"two tones near 2^63", {tone(1, big), tone(1, big)}, 0, 0, std::nullopt},
        {"one near 2^63 played twice", {tone(1, big)}, 1, 0, std::nullopt},
        {"a silence near 2^64", {tone(1, 1)}, 0, ~u64{0} - 1, std::nullopt},
        {"a loop product past 2^64",
         {{tone_kind_loop_start, 0, 0, 0, 0xFFFFFFFF}, tone(1, big), {tone_kind_loop_end, 0, 0, 0, 0}}, 0, 0,
         std::nullopt},
        {"an endless loop of nothing", {{tone_kind_loop_start, 0, 0, 0, 0}, {tone_kind_loop_end, 0, 0, 0, 0}}, 0, 0,
         0},
        {"a restart after sound", {tone(1, 5), {tone_kind_restart, 0, 0, 0, 0}}, 0, 0, std::nullopt},
        {"a loop left open", {tone(1, 5), {tone_kind_loop_start, 0, 0, 0, 2}, tone(1, 7)}, 0, 0, 12},
    };
    for (const duration_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tone_program_duration_us(c.program, c.repeats, c.silence), c.expected);
    }
}

// Makes a single generate call and shrinks the buffer to the frames it returned. Anything longer
// than max is cut without notice; the default of 1,048,576 frames is about 23.8 s at 44.1 kHz.
std::vector<s16> render(const tone_program &p, u32 rate, s32 repeats, u64 silence, std::size_t max = 1 << 20) {
    tone_generator g(p, rate, repeats, silence);
    std::vector<s16> out(max);
    out.resize(g.generate(out.data(), out.size()));
    return out;
}

TEST(tone_generator, lengths_fades_and_passes) {
    EXPECT_EQ(render({tone(1000, 1000)}, 8000, 0, 0).size(), 8u);
    EXPECT_EQ(render({tone(1000, 100), tone(1000, 1000)}, 8000, 0, 0).size(), 8u) << "0.8 frame is skipped";
    // 500 ms, once more after 100 ms of silence: 1.2 s.
    EXPECT_EQ(render({tone(1000, 500000)}, 44100, 1, 100000).size(), 52920u);
    const std::vector<s16> one = render({tone(1000, 100000)}, 44100, 0, 0);
    ASSERT_EQ(one.size(), 4410u);
    EXPECT_EQ(one[0], 0) << "a tone starts from silence";
    int peak = 0;
    for (s16 s : one) {
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    }
    // Full amplitude is 16384. The lower bound is looser because a 1000 Hz wave has 44.1 frames
    // per period, so a sample need not land exactly on the crest.
    EXPECT_LE(peak, 16384);
    EXPECT_GE(peak, 16300);
    // The 4 ms ramp: the first 176 frames stay below the full amplitude's envelope.
    for (std::size_t i = 0; i < 176; ++i) {
        EXPECT_LE(std::abs(one[i]), static_cast<int>(16384.0 * static_cast<double>(i) / 176.0) + 1) << i;
    }
    EXPECT_LE(std::abs(one.back()), 100) << "it fades out";
    // Lengths near 2^63 and 2^64 at 44.1 kHz do not wrap into short tones.
    tone_generator huge({tone(440, (u64{1} << 63) + 12345)}, 44100, 0, 0);
    std::vector<s16> buf(44100);
    EXPECT_EQ(huge.generate(buf.data(), buf.size()), buf.size());
    // The program is empty here, so the frames come from the silence alone.
    tone_generator long_silence({}, 44100, 0, ~u64{0} - 1);
    EXPECT_EQ(long_silence.generate(buf.data(), buf.size()), buf.size());
}

// These programs could loop forever without making a frame, so a regression here may show as a
// hang rather than a failed check.
TEST(tone_generator, a_program_without_sound_gives_up) {
    tone_generator spin({{tone_kind_loop_start, 0, 0, 0, 0}, {tone_kind_loop_end, 0, 0, 0, 0}}, 8000, 0, 0);
    EXPECT_FALSE(spin.next_tone());
    tone_generator restart({{tone_kind_restart, 0, 0, 0, 0}}, 8000, -2, 0);
    s16 out[16];
    EXPECT_EQ(restart.generate(out, 16), 0u);
    tone_generator empty({}, 8000, -2, 0);
    EXPECT_EQ(empty.generate(out, 16), 0u);
}

} // namespace
} // namespace tavrin::dispatch::test
