// The guest's tone player functions over the test audio driver and the
// manual timer: DTMF strings heard as their keys, the end request at the
// program's duration, stale events, sequences from guest files and buffers.
#include "support/address_space_limit.h"
#include "support/harness.h"
#include "support/test_audio.h"
#include "support/vfs_test_support.h"
#include "tone_bits.h"

#include <audio/tone_player.h>

#include <dispatch/dispatcher.h>
#include <vfs/vfs.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;

// Calls the guest's tone player functions under the kernel lock and looks at the results from
// three sides: the stored program, the samples pulled from the test audio driver and a request
// word in guest memory. Time moves only when a test sets the clock and runs the due events, so
// completions can be checked to the microsecond. A test creates a player, gives it a sequence,
// registers a request and then plays. Setting the request word back to pending between rounds is
// the test's own job.
constexpr address status_at = 0x10100;
constexpr address des_at = 0x10800;
// There is one descriptor and one text buffer, so each new descriptor overwrites the last and must
// be used before the next is made.
constexpr address chars_at = 0x10900;
// The word holds this value until a request completes, so any other value shows a completion.
constexpr u32 still_pending = 0x80000001u;

// Members are destroyed in reverse order, so the dispatcher, declared last, goes while the kernel,
// file system and audio driver it was used with still exist.
struct tone_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    tavrin::test::temp_tree tree;
    io_system io;
    std::shared_ptr<abstract_file_system> physical = create_physical_filesystem(epocver::epoc94, "RM-1");
    // At 8000 samples a second, a pull of 160 samples is 20 ms of sound.
    drivers::test::test_audio_driver audio{8000};
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);

    tone_world() {
        tree.dir("e");
        io.add_filesystem(physical);
        EXPECT_TRUE(io.mount_physical_path(drive_e, drive_media::physical, 0, host_path(tree.path("e"))));
        // The clock starts at 1000 and not at 0, so end times in the tests are 1000 plus a
        // duration.
        h.set_clock(1000);
        h.mem.set_word(status_at, still_pending);
        // The player functions are given no thread, so the current one decides for whom they act.
        h.run_as(asker);
    }

    player_env env() { return player_env{h.kern.get(), disp.get(), &audio, &io, h.kern->get_epoc_version()}; }

    template <typename F>
    auto call(F f) {
        // Held until f returns, so several player calls in one f run without the lock being
        // released between them.
        std::lock_guard guard(h.kern->kern_lock);
        return f(env());
    }

    // A guest TPtrC of the characters.
    template <typename C>
    address descriptor(const std::basic_string<C> &text) {
        // The copy is counted in bytes but the header in characters: six UTF-16 characters are 12
        // bytes with a length of 6.
        h.mem.write(chars_at, text.data(), static_cast<u32>(text.size() * sizeof(C)));
        h.mem.set_word(des_at, (1u << 28) | static_cast<u32>(text.size()));
        h.mem.set_word(des_at + 4, chars_at);
        return des_at;
    }

    // Takes an absolute time in microseconds. Setting the clock alone fires nothing; the due
    // events have to be run after it.
    void at(u64 us) {
        h.set_clock(us);
        h.run_due_events();
    }
};

// The key of each tone burst by the power at the DTMF frequencies.
std::string goertzel_keys(const std::vector<s16> &mono, u32 rate) {
    static constexpr u32 rows[4] = {697, 770, 852, 941};
    static constexpr u32 cols[4] = {1209, 1336, 1477, 1633};
    // Indexed by row and then column: 697 Hz with 1633 Hz is row 0, column 3, the key A.
    static constexpr char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
    std::string out;
    const std::size_t block = rate / 50; // 20 ms
    // Limits each burst to one key. Two equal keys in a row are told apart only if a quiet block
    // lies between them.
    bool in_tone = false;
    for (std::size_t at = 0; at + block <= mono.size(); at += block) {
        const std::vector<s16> piece(mono.begin() + static_cast<std::ptrdiff_t>(at),
                                     mono.begin() + static_cast<std::ptrdiff_t>(at + block));
        double energy = 0;
        for (s16 s : piece) {
            energy += double(s) * s;
        }
        // Compares the mean square of the block, so a level below about 316 RMS counts as silence.
        if (energy / static_cast<double>(block) < 1e5) {
            in_tone = false;
            continue;
        }
        if (in_tone) {
            continue;
        }
        // Row and column are chosen independently, each as the strongest of its four frequencies.
        int best_row = 0, best_col = 0;
        for (int i = 1; i < 4; ++i) {
            if (drivers::test::goertzel_ratio(piece, rate, rows[i]) >
                drivers::test::goertzel_ratio(piece, rate, rows[best_row])) {
                best_row = i;
            }
            if (drivers::test::goertzel_ratio(piece, rate, cols[i]) >
                drivers::test::goertzel_ratio(piece, rate, cols[best_col])) {
                best_col = i;
            }
        }
        const double share = drivers::test::goertzel_ratio(piece, rate, rows[best_row]) +
                             drivers::test::goertzel_ratio(piece, rate, cols[best_col]);
        // The two frequencies must carry over nine tenths of the power. A block that is partly
        // silence or a transition may miss this; in_tone then stays false and the next block is
        // tried.
        if (share > 0.9) {
            out += keys[best_row][best_col];
            in_tone = true;
        }
    }
    return out;
}

TEST(tone_player_rows, a_dtmf_string_sounds_as_its_keys_in_order) {
    tone_world w;
    const u32 handle = w.call([](const player_env &e) { return tone_player_create(e); });
    ASSERT_NE(handle, 0u);
    ASSERT_EQ(w.call([&](const player_env &e) {
        return tone_player_set_dtmf_string(e, handle, w.descriptor(std::u16string(u"123A*#")));
    }), 0);
    ASSERT_EQ(w.call([&](const player_env &e) { return tone_player_play(e, handle); }), 0);
    // 300 pulls of 160 samples take six seconds of output, more than the six keys need.
    for (int i = 0; i < 300; ++i) {
        w.audio.pull(160);
    }
    const std::vector<s16> heard = w.audio.last_output()->take_heard();
    EXPECT_EQ(goertzel_keys(heard, 8000), "123A*#");

    // A second opinion from an external decoder. If its tools are missing the test is marked as
    // skipped, but the check above has already run.
    const std::optional<std::string> keys = drivers::test::dtmf_keys_by_multimon(heard, 8000, w.tree.root());
    if (!keys) {
        GTEST_SKIP() << "multimon-ng or sox is not installed: the DTMF decoder check is skipped";
    }
    EXPECT_EQ(*keys, "123A*#");
}

TEST(tone_player_rows, the_end_request_completes_at_the_programs_duration_and_stale_events_do_nothing) {
    tone_world w;
    const u32 handle = w.call([](const player_env &e) { return tone_player_create(e); });
    w.call([&](const player_env &e) {
        EXPECT_EQ(tone_player_set_tone(e, handle, 1000, 0, 500000, 0), 0);
        // One repeat means two plays, each followed by 100,000 us of silence: 2 * (500,000 +
        // 100,000) = 1,200,000 us.
        EXPECT_EQ(tone_player_set_repeats(e, handle, 1, 100000, 0), 0);
        EXPECT_EQ(tone_player_notify_any_done(e, handle, status_at), 0);
        EXPECT_EQ(tone_player_play(e, handle), 0);
        return 0;
    });
    // One microsecond before the end the request must still be open, which rules out an early
    // completion.
    w.at(1000 + 1199999);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    w.at(1000 + 1200000);
    EXPECT_EQ(w.h.mem.word(status_at), 0u) << "1,200,000 us after play";

    // A second play unschedules the first one's event; an event of the first
    // generation that fires anyway completes nothing.
    w.h.mem.set_word(status_at, still_pending);
    const int event = get_tone_done_event(w.disp.get());
    w.call([&](const player_env &e) {
        EXPECT_EQ(tone_player_notify_any_done(e, handle, status_at), 0);
        EXPECT_EQ(tone_player_play(e, handle), 0);
        // Each play raises the generation, so the event of the play just before carries the number
        // generation - 1.
        EXPECT_EQ(tone_player_play(e, handle), 0);
        return 0;
    });
    const u32 generation = std::static_pointer_cast<dsp_epoc_tone>(w.disp->dsp.get(handle))->play_generation;
    // The event's data holds the generation in the upper 32 bits and the handle in the lower 32.
    // This forged event names a live player but an older play.
    w.h.timing.schedule_event(0, event, (u64{generation - 1} << 32) | handle);
    w.at(1201000 + 10);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "a stale generation";
    // Playback began at 1,201,000, so the current event falls due at 2,401,000 and still completes
    // the request after the stale one was ignored.
    w.at(1201000 + 1200000);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);

    // Endless repeats: only stop completes it, with -3.
    w.h.mem.set_word(status_at, still_pending);
    w.call([&](const player_env &e) {
        // A count of -2 stands for repeating without end, so there is no end time to wait for.
        EXPECT_EQ(tone_player_set_repeats(e, handle, -2, 0, 0), 0);
        EXPECT_EQ(tone_player_notify_any_done(e, handle, status_at), 0);
        EXPECT_EQ(tone_player_play(e, handle), 0);
        return 0;
    });
    w.at(100000000);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    w.call([&](const player_env &e) { return tone_player_stop(e, handle); });
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));

    // A length near 2^63 is not a short one.
    w.h.mem.set_word(status_at, still_pending);
    w.call([&](const player_env &e) {
        EXPECT_EQ(tone_player_set_repeats(e, handle, 3, 0, 0), 0);
        // The duration comes in two 32-bit halves, low first, here 2^63 - 1 us. With three repeats
        // the total no longer fits in 64 bits; a sum that wrapped round would end the tone far too
        // early.
        EXPECT_EQ(tone_player_set_tone(e, handle, 1000, 0, 0xFFFFFFFF, 0x7FFFFFFF), 0);
        EXPECT_EQ(tone_player_notify_any_done(e, handle, status_at), 0);
        EXPECT_EQ(tone_player_play(e, handle), 0);
        return 0;
    });
    w.at(200000000);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
    // 800 samples are a tenth of a second; getting all of them shows that the huge duration did
    // not keep the tone from starting.
    w.audio.pull(800);
    EXPECT_EQ(w.audio.last_output()->take_heard().size(), 800u) << "it sounds";

    // An empty program completes at once.
    w.call([&](const player_env &e) {
        EXPECT_EQ(tone_player_set_fixed_sequence(e, handle), 0);
        EXPECT_EQ(tone_player_set_repeats(e, handle, 0, 0, 0), 0);
        EXPECT_EQ(tone_player_notify_any_done(e, handle, status_at), 0);
        EXPECT_EQ(tone_player_play(e, handle), 0);
        return 0;
    });
    // The completion arrives through an event, so the clock is moved by one microsecond to let it
    // run.
    w.at(200000001);
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
}

TEST(tone_player_rows, sequences_from_files_and_buffers_and_the_argument_rules) {
    tone_world w;
    const u32 handle = w.call([](const player_env &e) { return tone_player_create(e); });
    w.tree.file("e/ring.nrt", std::vector<u8>{0, 17, 20, 98, 50, 11});
    w.tree.file("e/junk.bin", std::vector<u8>{9, 9, 9});
    // One byte over the accepted size, with the limit taken from the constant so that the two stay
    // in step.
    w.tree.file("e/big.bin", std::vector<u8>(max_tone_file_bytes + 1, 0));
    auto file_sequence = [&](const std::u16string &path) {
        return w.call([&](const player_env &e) { return tone_player_set_file_sequence(e, handle, w.descriptor(path)); });
    };
    // Holds the player object itself, so the tests can compare its program after each call; it
    // would also outlive the handle.
    auto dsp = std::static_pointer_cast<dsp_epoc_tone>(w.disp->dsp.get(handle));
    EXPECT_EQ(file_sequence(u"E:\\ring.nrt"), 0);
    EXPECT_EQ(dsp->program, make_tone_program(440, 0, 1000000));
    EXPECT_EQ(file_sequence(u"E:\\big.bin"), -20);
    // A refused file leaves the earlier program in place, unlike the junk file below, which is
    // accepted and empties it.
    EXPECT_EQ(dsp->program, make_tone_program(440, 0, 1000000));
    EXPECT_EQ(file_sequence(u"E:\\missing.nrt"), -1);
    // The length of 12 keeps the embedded zero and the characters after it in the path; without it
    // the string would stop at E:\ring.
    EXPECT_EQ(file_sequence(std::u16string(u"E:\\ring\0.nrt", 12)), -1);
    EXPECT_EQ(file_sequence(u"E:\\junk.bin"), 0) << "neither format plays as silence";
    EXPECT_TRUE(dsp->program.empty());

    w.call([&](const player_env &e) {
        // These bytes start with a zero, so without the length of 3 the string would be empty.
        EXPECT_EQ(tone_player_set_buffer_sequence(e, handle, w.descriptor(std::string("\0\x62\x0a", 3))), 0);
        EXPECT_EQ(dsp->program, make_tone_program(440, 0, 100000));
        EXPECT_EQ(tone_player_set_buffer_sequence(e, handle, 0), -6);
        EXPECT_EQ(tone_player_set_dtmf_string(e, handle, 0), -6);
        // One character that is no DTMF key refuses the whole string, and the program from before
        // stays.
        EXPECT_EQ(tone_player_set_dtmf_string(e, handle, w.descriptor(std::u16string(u"1X"))), -20);
        EXPECT_EQ(dsp->program, make_tone_program(440, 0, 100000));
        EXPECT_EQ(tone_player_set_dtmf_lengths(e, handle, -1, 50000, 250000), 0);
        EXPECT_EQ(tone_player_set_dtmf_string(e, handle, w.descriptor(std::u16string(u"12"))), 0);
        // A tone length of -1 makes the first key endless, so the program is just key 1, 697 Hz
        // with 1209 Hz, and key 2 is not reached.
        EXPECT_EQ(dsp->program, make_tone_program(697, 1209, tone_endless));
        // A high half of -1 makes the 64-bit duration negative. It and the negative frequency are
        // both taken as 0, and the call still succeeds.
        EXPECT_EQ(tone_player_set_tone(e, handle, -5, 0, 10, -1), 0);
        EXPECT_EQ(dsp->program, make_tone_program(0, 0, 0));
        // Volume is clamped to 0 to 10 and not refused: 15 becomes 10 and -3 becomes 0.
        EXPECT_EQ(tone_player_set_volume(e, handle, 15), 0);
        EXPECT_EQ(tone_player_get_volume(e, handle), 10);
        EXPECT_EQ(tone_player_set_volume(e, handle, -3), 0);
        EXPECT_EQ(tone_player_get_volume(e, handle), 0);
        // 0 and a number not yet handed out must both give -8, as the real handle does once it is
        // destroyed.
        for (const u32 bad : {0u, handle + 1}) {
            EXPECT_EQ(tone_player_play(e, bad), -8);
            EXPECT_EQ(tone_player_check(e, bad), -8);
            EXPECT_EQ(tone_player_destroy(e, bad), -8);
        }
        EXPECT_EQ(tone_player_destroy(e, handle), 0);
        EXPECT_EQ(tone_player_play(e, handle), -8);
        return 0;
    });
}

TEST(tone_player_rows, a_saved_state_brings_the_program_back_without_restarting_playback) {
    tone_world w;
    const u32 handle = w.call([](const player_env &e) { return tone_player_create(e); });
    w.call([&](const player_env &e) {
        tone_player_set_tone(e, handle, 1000, 500, 300000, 0);
        tone_player_set_repeats(e, handle, 2, 1000, 0);
        return 0;
    });
    const host_state saved = w.call([&](const player_env &) { return w.disp->save_host_state(); });
    // Changes both the sequence and the playback after the save, so the restore has something to
    // undo in each.
    w.call([&](const player_env &e) {
        tone_player_set_fixed_sequence(e, handle);
        tone_player_play(e, handle);
        return 0;
    });
    w.call([&](const player_env &) {
        w.disp->restore_host_state(saved, &w.audio);
        return 0;
    });
    auto dsp = std::static_pointer_cast<dsp_epoc_tone>(w.disp->dsp.get(handle));
    EXPECT_EQ(dsp->program, make_tone_program(1000, 500, 300000));
    EXPECT_EQ(dsp->repeat_count, 2);
    // The silence is also passed as low and high halves; 1000 and 0 make 1000 us.
    EXPECT_EQ(dsp->trailing_silence_us, 1000u);
    EXPECT_EQ(dsp->output, nullptr) << "the playback after the save is not the saved one";
}

// The handle of a tone player whose process exits is free at once; the end
// event of its playback must not complete the request of the tone player
// that takes the handle next.
TEST(tone_player_rows, the_end_event_of_an_exited_process_completes_no_later_player_of_its_handle) {
    tone_world w;
    kernel::process *gone = w.h.make_process("Gone");
    // The first player has to belong to the process that will exit, so its thread is made current
    // before the create.
    w.h.run_as(w.h.keep(w.h.make_thread(gone, "Main")));
    const u32 first = w.call([](const player_env &e) { return tone_player_create(e); });
    w.call([&](const player_env &e) {
        // Without repeats this playback ends at 1000 + 500,000 = 501,000 us, after its process has
        // gone.
        EXPECT_EQ(tone_player_set_tone(e, first, 1000, 0, 500000, 0), 0);
        return tone_player_play(e, first);
    });
    w.h.run_as(w.asker);
    w.call([&](const player_env &) {
        w.disp->on_process_exit(gone);
        return 0;
    });
    // Finishes the teardown that the exit may have put off, before the second player is made.
    w.disp->flush_pending_teardown();

    const u32 second = w.call([](const player_env &e) { return tone_player_create(e); });
    // The whole test rests on the handle being reused; with another number the old event could not
    // reach the new player anyway.
    ASSERT_EQ(second, first);
    w.call([&](const player_env &e) {
        EXPECT_EQ(tone_player_set_tone(e, second, 1000, 0, 500000, 0), 0);
        // The second tone is endless, so a completion before the stop could come only from the
        // first player's event.
        EXPECT_EQ(tone_player_set_repeats(e, second, -2, 0, 0), 0);
        EXPECT_EQ(tone_player_notify_any_done(e, second, status_at), 0);
        return tone_player_play(e, second);
    });
    // 601,000 us lies well past 501,000, the time at which the first playback would have ended.
    w.at(1000 + 600000);
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "an endless tone never ends by itself";
    w.call([&](const player_env &e) { return tone_player_stop(e, second); });
    EXPECT_EQ(w.h.mem.word(status_at), static_cast<u32>(-3));
}

// A Smart Messaging tone whose patterns play their store again (1 MiB of it
// once asked for 8 GB) and a DTMF string of 16 M characters (once 1 GB of
// program): under a 4 GiB address space each answers within a second, and
// the next sequence of the same player is taken.
TEST(tone_player_rows, hostile_sequences_answer_at_once_under_an_address_space_cap) {
    tone_world w;
    constexpr address big_at = 0x1000000;
    constexpr u32 dtmf_chars = 0xFFFFFF;
    // Two bytes for each of the 16,777,215 characters, just under 32 MiB; the Smart Messaging data
    // uses the same area before them.
    w.h.mem.map(big_at, dtmf_chars * 2);
    // The builder checks the size between sound commands and can run past it by part of a command,
    // so 1024 bytes are left as a margin below 1 MiB.
    const std::vector<u8> smart = smart_repeating_song((1 << 20) - 1024);
    ASSERT_LE(smart.size(), max_tone_file_bytes);
    const u32 handle = w.call([](const player_env &e) { return tone_player_create(e); });
    auto dsp = std::static_pointer_cast<dsp_epoc_tone>(w.disp->dsp.get(handle));
    // TPtrC descriptors of the big data.
    auto big_descriptor = [&](const void *bytes, u32 size, u32 length) {
        w.h.mem.write(big_at, bytes, size);
        w.h.mem.set_word(des_at, (1u << 28) | length);
        w.h.mem.set_word(des_at + 4, big_at);
        return des_at;
    };
    // Built before the limit applies, so the cap measures the player's own memory use on top of
    // the inputs.
    const std::u16string keys(dtmf_chars, u'1');
    // The steps answer by number: 1 for the Smart Messaging data, 2 for the DTMF string and 3 for
    // the sequences after them, with 0 when all went as expected.
    const auto outcome = address_cap::run_with_address_space_limit(address_cap::four_gib, [&] {
        const address smart_des = big_descriptor(smart.data(), static_cast<u32>(smart.size()),
                                                 static_cast<u32>(smart.size()));
        // The repeating song is accepted with an empty program, so it plays as silence, while the
        // overlong DTMF string below is refused with -20.
        if (w.call([&](const player_env &e) { return tone_player_set_buffer_sequence(e, handle, smart_des); }) != 0 ||
            !dsp->program.empty()) {
            return 1;
        }
        const address dtmf_des = big_descriptor(keys.data(), dtmf_chars * 2, dtmf_chars);
        if (w.call([&](const player_env &e) { return tone_player_set_dtmf_string(e, handle, dtmf_des); }) != -20) {
            return 2;
        }
        const address nokia = w.descriptor(std::string("\0\x11\x14\x62\x32\x0b", 6));
        const bool taken = w.call([&](const player_env &e) {
            // The order matters: the first program has to be compared before the DTMF string
            // replaces it. Its two keys then make a program of four entries.
            return tone_player_set_buffer_sequence(e, handle, nokia) == 0 &&
                   dsp->program == make_tone_program(440, 0, 1000000) &&
                   tone_player_set_dtmf_string(e, handle, w.descriptor(std::u16string(u"12"))) == 0 &&
                   dsp->program.size() == 4;
        });
        return taken ? 0 : 3;
    });
    EXPECT_EQ(outcome.result, 0) << "signal " << outcome.signal;
}

} // namespace
} // namespace tavrin::dispatch::test
