// The sound rows whose guest values size host memory an object keeps (a
// clip's copy, queued input buffers, a stream's ring and compressed queue, a
// tone program) charge it to the calling process's account: a guest that
// makes object after object is refused with -4 (or no handle, for a row that
// makes the object) at the budget, in a child capped at 4 GiB of address
// space, while its host memory stays near the budget; a small request still
// succeeds after the refusal, and destroying the objects gives the budget
// back, as do a new source or program in place of the old and a stop.

#include "host_memory_loop.h"
#include "support/address_space_limit.h"
#include "support/harness.h"
#include "support/test_audio.h"

#include <audio/dsp_stream.h>
#include <audio/player.h>
#include <audio/tone_player.h>
#include <video/video_player.h>

#include <common/host_memory_ledger.h>
#include <dispatch/dispatcher.h>
#include <kernel/kernel.h>
#include <kernel/process.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;
using host_memory_test::creation_row;
using host_memory_test::loop_until_refused;
using host_memory_test::resident_within;

constexpr u64 mib = 1ull << 20;
// Not a multiple of any object's charge: the refusal of an input buffer
// comes after its stream was made, and a small request fits after it.
constexpr u64 budget = 50 * mib + 512 * 1024;
// Beyond the budget: the world's own growth while the rows run (the host
// players' probes, the log).
constexpr u64 resident_margin = 96 * mib;

constexpr s32 no_memory = -4;
// What the loop takes for the answer of a creation row that made nothing.
constexpr s32 no_handle = 1;

constexpr address des_at = 0x10800;
constexpr address small_des_at = 0x10900;
constexpr address digits_at = 0x20000;
constexpr address block_at = 0x100000;
constexpr address clip_at = 0x400000;
constexpr address small_clip_at = 0x1000000;

constexpr u64 clip_bytes = 4 * mib;
constexpr u64 small_clip_bytes = 64 * 1024;
constexpr u32 block_bytes = 1024 * 1024;
// Two instructions a key: 65,536 instructions, a vector of that capacity.
constexpr u32 dtmf_keys = 32768;

// A 16-bit mono 8 kHz WAV clip of `total` bytes, a quiet ramp.
std::vector<u8> wav_clip(u64 total) {
    std::vector<u8> out(total);
    const auto put32 = [&](std::size_t at, u32 v) { std::memcpy(out.data() + at, &v, 4); };
    const auto put16 = [&](std::size_t at, u16 v) { std::memcpy(out.data() + at, &v, 2); };
    std::memcpy(out.data(), "RIFF", 4);
    put32(4, static_cast<u32>(total - 8));
    std::memcpy(out.data() + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, 1);
    put32(24, 8000);
    put32(28, 16000);
    put16(32, 2);
    put16(34, 16);
    std::memcpy(out.data() + 36, "data", 4);
    put32(40, static_cast<u32>(total - 44));
    for (std::size_t i = 44; i + 1 < total; i += 2) {
        put16(i, static_cast<u16>((i / 2) % 64));
    }
    return out;
}

// One process with the test audio driver and the test budget.
struct media_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    // Before the dispatcher: its media go first.
    drivers::test::test_audio_driver audio{44100};
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);

    media_world() {
        h.mem.map(block_at, block_bytes);
        h.mem.map(digits_at, dtmf_keys * 2);
        put_clip(clip_at, des_at, clip_bytes);
        put_clip(small_clip_at, small_des_at, small_clip_bytes);
        const std::u16string digits(dtmf_keys, u'5');
        h.mem.write(digits_at, digits.data(), dtmf_keys * 2);
        h.mem.set_word(des_at + 0x40, (1u << 28) | dtmf_keys); // a TPtrC16 of the keys
        h.mem.set_word(des_at + 0x44, digits_at);
        h.run_as(asker);
        h.kern->host_memory().set_limits({budget, 4 * budget});
    }

    // The clip behind a TPtr8 at `des`.
    void put_clip(address at, address des, u64 bytes) {
        h.mem.map(at, static_cast<u32>(bytes));
        const std::vector<u8> clip = wav_clip(bytes);
        h.mem.write(at, clip.data(), static_cast<u32>(bytes));
        h.mem.set_word(des, (2u << 28) | static_cast<u32>(bytes));
        h.mem.set_word(des + 4, static_cast<u32>(bytes));
        h.mem.set_word(des + 8, at);
    }

    player_env penv() { return player_env{h.kern.get(), disp.get(), &audio, nullptr, h.kern->get_epoc_version()}; }
    dsp_env denv() { return dsp_env{h.kern.get(), disp.get(), &audio, h.kern->get_epoc_version()}; }
    u64 held() { return h.kern->host_memory_account(home)->held(); }

    template <typename F>
    auto call(F f) {
        std::lock_guard guard(h.kern->kern_lock);
        return f();
    }

    s32 new_player_with(address des) {
        return call([&]() -> s32 {
            const u32 handle = audio_player_create(penv());
            players.push_back(handle);
            return handle == 0 ? no_handle : audio_player_supply_buffer(penv(), handle, des, {});
        });
    }
    s32 queue_block(u32 handle, u32 bytes) {
        return call([&] { return dsp_stream_write(denv(), handle, hle::guest_view<>(home, block_at), bytes); });
    }
    u32 new_stream(bool input) {
        const u32 handle = call([&] { return dsp_stream_create(denv(), input); });
        if (handle != 0) {
            streams.push_back(handle);
        }
        return handle;
    }
    u32 new_tone() {
        const u32 handle = call([&] { return tone_player_create(penv()); });
        tones.push_back(handle);
        return handle;
    }
    s32 set_keys(u32 tone) { return call([&] { return tone_player_set_dtmf_string(penv(), tone, des_at + 0x40); }); }

    void destroy_all() {
        call([&] {
            for (const u32 handle : players) {
                audio_player_destroy(penv(), handle);
            }
            for (const u32 handle : streams) {
                dsp_stream_destroy(denv(), handle);
            }
            for (const u32 handle : tones) {
                tone_player_destroy(penv(), handle);
            }
            for (const u32 handle : videos) {
                video_player_destroy(venv(), handle);
            }
            return 0;
        });
        players.clear();
        streams.clear();
        tones.clear();
        videos.clear();
    }

    video_env venv() { return video_env{h.kern.get(), disp.get(), &audio, nullptr, nullptr}; }
    // Empty players, tone players and video players: 0 when made. The small
    // one gives the last back first, as nothing smaller can be made.
    s32 new_empty(int kind, bool small) {
        std::vector<u32> &made = kind == 0 ? players : kind == 1 ? tones : videos;
        if (small && !made.empty()) {
            call([&] { return destroy_one(kind, made.back()); });
            made.pop_back();
        }
        const u32 handle = call([&] {
            return kind == 0 ? audio_player_create(penv())
                   : kind == 1 ? tone_player_create(penv())
                               : video_player_inst(venv(), 1);
        });
        if (handle == 0) {
            return no_handle;
        }
        made.push_back(handle);
        return 0;
    }
    s32 destroy_one(int kind, u32 handle) {
        return kind == 0 ? audio_player_destroy(penv(), handle)
               : kind == 1 ? tone_player_destroy(penv(), handle)
                           : video_player_destroy(venv(), handle);
    }

    std::vector<u32> players;
    std::vector<u32> streams;
    std::vector<u32> tones;
    std::vector<u32> videos;
};

const u64 input_ring_bytes = drivers::dsp_stream_fixed_bytes(true);
const u64 output_stream_bytes = drivers::dsp_stream_fixed_bytes(false);

using media_row = creation_row<media_world>;

std::vector<media_row> creation_rows() {
    const auto destroy_all = [](media_world &w) { w.destroy_all(); };
    return {
        {"player sources", clip_bytes + dsp_medium::entry_host_bytes, no_memory,
         [](media_world &w, bool small) { return w.new_player_with(small ? small_des_at : des_at); }, destroy_all},
        {"input streams with a queued buffer", input_ring_bytes + block_bytes, no_memory,
         [](media_world &w, bool small) -> s64 {
             // The small one goes to the stream made before the refusal.
             if (small) {
                 return w.queue_block(w.streams.back(), 4096);
             }
             const u32 handle = w.new_stream(true);
             return handle == 0 ? no_handle : w.queue_block(handle, block_bytes);
         },
         destroy_all},
        // The small one is an input stream: it holds its ring only.
        {"output streams", output_stream_bytes, no_handle,
         [](media_world &w, bool small) -> s64 { return w.new_stream(small) != 0 ? 0 : no_handle; }, destroy_all},
        {"tone programs", 2 * 2 * dtmf_keys * sizeof(tone_instruction) + dsp_medium::entry_host_bytes, no_memory,
         [](media_world &w, bool small) {
             const u32 tone = w.new_tone();
             return small ? w.call([&] { return tone_player_set_tone(w.penv(), tone, 440, 0, 100000, 0); })
                          : w.set_keys(tone);
         },
         destroy_all},
        {"empty players", dsp_medium::entry_host_bytes, no_handle,
         [](media_world &w, bool small) { return w.new_empty(0, small); }, destroy_all},
        {"empty tone players", dsp_medium::entry_host_bytes, no_handle,
         [](media_world &w, bool small) { return w.new_empty(1, small); }, destroy_all},
        {"video players", epoc_video_player::entry_host_bytes, no_handle,
         [](media_world &w, bool small) { return w.new_empty(2, small); }, destroy_all},
    };
}

TEST(media_host_memory, each_creation_is_refused_at_the_budget_and_destroying_gives_it_back) {
    for (const media_row &row : creation_rows()) {
        SCOPED_TRACE(row.name);
        const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
            media_world w;
            return loop_until_refused(w, row, budget, resident_margin);
        });
        EXPECT_EQ(outcome.result, 0) << host_memory_test::loop_results << outcome.signal;
    }
}

// 64 players handed the largest clip a buffer may hold, at the default
// budget: the first few copy it, the rest are refused with -4, and the host
// copies stay within the budget.
TEST(media_host_memory, sixty_four_largest_clips_stop_at_the_default_budget) {
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [] {
        media_world w;
        const u64 budget_bytes = common::host_memory_ledger::default_per_process_mib * mib;
        w.h.kern->host_memory().set_limits({budget_bytes, common::host_memory_ledger::default_total_mib * mib});
        constexpr address largest_at = 0x10000000;
        constexpr address largest_des_at = des_at + 0x80;
        w.put_clip(largest_at, largest_des_at, max_buffer_source_bytes);
        const u64 resident_before = address_cap::resident_bytes();
        const u64 held_before = w.held();
        int made = 0;
        int refused = 0;
        for (int i = 0; i < 64; ++i) {
            const s32 answer = w.new_player_with(largest_des_at);
            made += answer == 0;
            refused += answer == no_memory;
        }
        const u64 each = max_buffer_source_bytes + dsp_medium::entry_host_bytes;
        if (made != static_cast<int>((budget_bytes - held_before) / each) || made + refused != 64) {
            return 2;
        }
        return resident_within(resident_before, budget_bytes, resident_margin) ? 0 : 3;
    });
    EXPECT_EQ(outcome.result, 0) << "2: not refused at the budget, 3: resident past it; -1: signal "
                                 << outcome.signal;
}

// What replaces an object's storage gives back the old: a new source of a
// player, a new program of a tone player; a delivered buffer and a stop of
// an input stream give back theirs.
TEST(media_host_memory, a_replacement_or_a_stop_gives_back_what_it_replaces) {
    media_world w;
    const u64 before = w.held();

    ASSERT_EQ(w.new_player_with(des_at), 0);
    const u64 entry = dsp_medium::entry_host_bytes;
    EXPECT_EQ(w.held(), before + entry + clip_bytes);
    const u32 player = w.players.back();
    ASSERT_EQ(w.call([&] { return audio_player_supply_buffer(w.penv(), player, small_des_at, {}); }), 0);
    EXPECT_EQ(w.held(), before + entry + small_clip_bytes) << "the old clip's copy is given back once the new one opened";

    const u32 tone = w.new_tone();
    const u64 program_bytes = 2 * dtmf_keys * sizeof(tone_instruction);
    ASSERT_EQ(w.set_keys(tone), 0);
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes + 2 * program_bytes) << "the program and a play's copy";
    ASSERT_EQ(w.call([&] { return tone_player_play(w.penv(), tone); }), 0);
    ASSERT_EQ(w.call([&] { return tone_player_set_fixed_sequence(w.penv(), tone); }), 0);
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes + program_bytes) << "the playing generator keeps its copy";
    ASSERT_EQ(w.call([&] { return tone_player_stop(w.penv(), tone); }), 0);
    ASSERT_EQ(w.call([&] { return tone_player_set_fixed_sequence(w.penv(), tone); }), 0);
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes);

    const u32 stream = w.new_stream(true);
    ASSERT_NE(stream, 0u);
    ASSERT_EQ(w.call([&] { return dsp_stream_start(w.denv(), stream); }), 0);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(w.queue_block(stream, 8192), 0);
    }
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes + input_ring_bytes + 3 * 8192);
    w.audio.push_input(4096); // one buffer of 8 kHz mono samples recorded and delivered
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes + input_ring_bytes + 2 * 8192);
    w.call([&] { return dsp_stream_stop(w.denv(), stream); });
    EXPECT_EQ(w.held(), before + 2 * entry + small_clip_bytes + input_ring_bytes) << "a stop forgets the queued buffers";

    w.destroy_all();
    EXPECT_EQ(w.held(), before);
}

// A buffer too large for the queue, or one past its length, is refused as
// before and holds nothing.
TEST(media_host_memory, a_refused_input_buffer_holds_nothing) {
    media_world w;
    const u32 stream = w.new_stream(true);
    ASSERT_NE(stream, 0u);
    const u64 before = w.held();
    for (std::size_t i = 0; i < drivers::dsp_input_stream::max_requests; ++i) {
        ASSERT_EQ(w.queue_block(stream, 4096), 0);
    }
    EXPECT_EQ(w.queue_block(stream, 4096), -18) << "a full queue";
    EXPECT_EQ(w.held(), before + drivers::dsp_input_stream::max_requests * 4096);
}

// A load brings the media back as the save left them: the account then
// holds what they held at the save, whether their queues or programs grew
// or went in between, and even where the budget is full by then (the load
// cannot be refused; what filled it goes with the load).
TEST(media_host_memory, a_load_gives_the_account_what_the_media_held_at_the_save) {
    const auto input_with = [](media_world &w, int blocks) {
        const u32 stream = w.new_stream(true);
        ASSERT_NE(stream, 0u);
        ASSERT_EQ(w.call([&] { return dsp_stream_start(w.denv(), stream); }), 0);
        for (int i = 0; i < blocks; ++i) {
            ASSERT_EQ(w.queue_block(w.streams.back(), 8192), 0);
        }
    };
    const struct {
        const char *name;
        std::function<void(media_world &)> before_save, after_save;
    } cases[] = {
        {"input buffers queued", [&](media_world &w) { input_with(w, 1); },
         [](media_world &w) {
             ASSERT_EQ(w.queue_block(w.streams.back(), 8192), 0);
             ASSERT_EQ(w.queue_block(w.streams.back(), 8192), 0);
         }},
        {"an input buffer delivered", [&](media_world &w) { input_with(w, 3); },
         [](media_world &w) { w.audio.push_input(4096); }},
        {"a tone program replaced by a shorter one", [](media_world &w) { ASSERT_EQ(w.set_keys(w.new_tone()), 0); },
         [](media_world &w) {
             ASSERT_EQ(w.call([&] { return tone_player_set_tone(w.penv(), w.tones.back(), 440, 0, 100000, 0); }), 0);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        media_world w;
        c.before_save(w);
        const host_state saved = w.call([&] { return w.disp->save_host_state(); });
        const u64 at_save = w.held();
        c.after_save(w);
        ASSERT_NE(w.held(), at_save);
        common::host_memory_charge filler;
        ASSERT_TRUE(filler.hold(w.h.kern->host_memory_account(w.home), budget - w.held()));
        w.call([&] {
            w.disp->restore_host_state(saved, &w.audio);
            return 0;
        });
        EXPECT_EQ(w.held(), at_save + filler.bytes());
        filler.release();
        w.destroy_all();
    }
}

} // namespace
} // namespace tavrin::dispatch::test
