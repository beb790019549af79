// The dispatcher's hand-over points between threads: completions deferred by
// audio threads that found the kernel busy, media of exited processes, and
// saved states. Built under ThreadSanitizer as well.
#include "support/harness.h"
#include "support/log_capture.h"

#include <dispatch/dispatcher.h>
#include <video/video_player.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tavrin::dispatch::test {
namespace {

using kernel::test::kernel_harness;

// The guest address of the request status word the tests watch. Some tests use the word at
// status_at + 8 for a second request, so that one has to be mapped too.
constexpr address status_at = 0x10100;
// Written to a status word before a request is expected to complete. A completion in these tests
// leaves 0 there, so the word tells a completed request from an untouched one.
constexpr u32 still_pending = 0x80000001u;

// A medium that counts its retirements, from whichever thread.
class counted_medium : public dsp_medium {
public:
    std::atomic<int> retired{0};
    using dsp_medium::dsp_medium;
    void retire() override { retired.fetch_add(1); }
};

void nothing(system *) {}

// Members are built in this order and destroyed in reverse: the process, the thread and the
// dispatcher are made from the harness, so h stays first and outlives them.
struct dispatcher_world {
    kernel_harness h;
    kernel::process *home = h.make_process("Home");
    kernel::thread *asker = h.keep(h.make_thread(home, "Asker"));
    std::unique_ptr<host_dispatcher> disp = std::make_unique<host_dispatcher>(h.kern.get(), &h.timing);
    dispatch_table table;

    dispatcher_world() {
        table_builder rows;
        rows.add(0x1001, &nothing);
        table = rows.take();
        h.mem.set_word(status_at, still_pending);
        h.run_as(asker);
    }

    std::shared_ptr<counted_medium> add(dsp_medium_kind kind, kernel::process *owner, u32 *handle = nullptr) {
        // The test keeps a shared reference, so it can still read `retired` after the dispatcher
        // has let go of the medium.
        auto m = std::make_shared<counted_medium>(kind, owner->unique_id());
        const u32 got = disp->dsp.add(m);
        if (handle) {
            *handle = got;
        }
        return m;
    }

    // A dispatch call of any guest thread, with the kernel lock held.
    void guest_call() {
        std::lock_guard guard(h.kern->kern_lock);
        disp->resolve_in(table, nullptr, 0x1001);
    }
};

TEST(dispatcher_threads, a_busy_kernel_defers_a_player_twice_and_the_next_call_completes_it_once) {
    dispatcher_world w;
    u32 handle = 0;
    auto player = w.add(dsp_medium_kind::player, w.home, &handle);
    player->notify = kernel::notify_info(status_at, w.asker);
    const s32 signals = w.asker->request_count();

    std::atomic<bool> deferred{false};
    {
        // The OS thread sits in a long executive call meanwhile.
        std::lock_guard guard(w.h.kern->kern_lock);
        // It has to be another thread: this one holds the kernel lock, and try_lock there has to
        // find it taken. If it gets the lock after all, the thread returns early, `deferred` stays
        // false and the assertion below ends the test.
        std::thread audio([&] {
            for (int i = 0; i < 2; ++i) {
                if (w.h.kern->kern_lock.try_lock()) {
                    w.h.kern->kern_lock.unlock();
                    return;
                }
                w.disp->defer_player_notify(handle, *player);
            }
            deferred = true;
        });
        // Joined inside the block, so that the lock is held through both deferrals. After the
        // block the thread could find the lock free.
        audio.join();
    }
    ASSERT_TRUE(deferred) << "the audio thread took the kernel lock";
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "nothing completed while the kernel was busy";

    w.guest_call();
    EXPECT_EQ(w.h.mem.word(status_at), 0u);
    EXPECT_EQ(w.asker->request_count(), signals + 1) << "one completion for two deferrals";
    EXPECT_TRUE(player->notify.empty());

    // Nothing is left queued: a new request stays pending through later calls.
    w.h.mem.set_word(status_at, still_pending);
    player->notify = kernel::notify_info(status_at, w.asker);
    w.guest_call();
    // Both ways of draining the queue are tried, a dispatch call and the loop step, so an entry
    // left over would show in either.
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at), still_pending);
}

// An audio thread that finds the kernel busy just before the OS side goes
// idle (the guest's thread waiting on its request) defers its notice: the
// idle core wakes for the next loop step, which completes it, instead of
// sleeping on with the guest waiting for ever.
TEST(dispatcher_threads, a_notice_deferred_as_the_core_goes_idle_wakes_it_for_the_next_loop_step) {
    for (const dsp_medium_kind kind : {dsp_medium_kind::player, dsp_medium_kind::raw_stream}) {
        SCOPED_TRACE(static_cast<int>(kind));
        dispatcher_world w;
        // Idling from here on: with no thread to run, the OS side sleeps
        // until something wakes it.
        w.h.settings.cpu_load_save = true;
        u32 handle = 0;
        auto medium = w.add(kind, w.home, &handle);
        medium->notify = kernel::notify_info(status_at, w.asker);
        std::atomic<bool> woke{false};
        std::thread os([&] {
            std::lock_guard guard(w.h.kern->kern_lock);
            if (kind == dsp_medium_kind::player) {
                // Deferred before the switch and on the same thread, so the notice is there before
                // the core sleeps. The wake-up has to be remembered until then; one that reaches
                // only a core already asleep would be lost.
                w.disp->defer_player_notify(handle, *medium);
            } else {
                w.disp->defer_stream_buffer_notify(handle, *medium);
            }
            // The guest's thread waits: nothing to run, the core idles.
            auto *sched = w.h.kern->get_thread_scheduler();
            sched->switch_context(sched->current_thread(), nullptr);
            woke = true;
        });
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!woke && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Read before stop_cores_idling, which itself ends the idling: read later, the flag could
        // be true without the deferral having woken anything.
        const bool woken = woke;
        // Lets the OS thread out of its sleep if the deferral did not, so that the join does not
        // wait for ever. The assertion comes after the join, as leaving the test with a joinable
        // std::thread would end the program.
        w.h.kern->stop_cores_idling();
        os.join();
        ASSERT_TRUE(woken) << "the core slept on with the notice deferred";
        w.disp->flush_pending_teardown();
        EXPECT_EQ(w.h.mem.word(status_at), 0u);
    }
}

TEST(dispatcher_threads, deferred_completions_are_dropped_for_gone_threads_and_wrong_handles) {
    dispatcher_world w;
    kernel::process *far = w.h.make_process("Far");
    kernel::thread *gone = w.h.make_thread(far, "Gone");
    u32 player_handle = 0, stream_handle = 0;
    auto player = w.add(dsp_medium_kind::player, w.home, &player_handle);
    auto stream = w.add(dsp_medium_kind::raw_stream, w.home, &stream_handle);
    player->notify = kernel::notify_info(status_at, gone);
    stream->notify = kernel::notify_info(status_at + 8, w.asker);
    w.h.mem.set_word(status_at + 8, still_pending);

    // The id is read while the thread still exists. After the kill the pointer is not to be
    // followed any more, and the lookup by id tells whether the kernel has dropped the thread.
    const u64 id = gone->unique_id();
    gone->kill(kernel::entity_exit_type::kill, u"Kill", 0);
    ASSERT_EQ(w.h.kern->get_by_id<kernel::thread>(kernel::object_type::thread, id), nullptr);

    std::thread audio([&] {
        // Handles here are 1 for the player and 2 for the stream. Of the five deferrals only the
        // first names a slot of its own kind: 0 and 99 name no slot, and the last two name a
        // medium of the other kind.
        w.disp->defer_player_notify(player_handle, *player);
        w.disp->defer_player_notify(0, *player);
        w.disp->defer_player_notify(99, *player);
        w.disp->defer_player_notify(stream_handle, *player); // a stream is not a player
        w.disp->defer_stream_buffer_notify(player_handle, *stream); // nor the reverse
    });
    audio.join();
    // The loop step takes the kernel lock itself.
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "a gone thread's status word is not written";
    EXPECT_TRUE(player->notify.empty());
    EXPECT_EQ(w.h.mem.word(status_at + 8), still_pending) << "the stream was not asked for";

    w.disp->defer_stream_buffer_notify(stream_handle, *stream);
    w.disp->flush_pending_teardown();
    EXPECT_EQ(w.h.mem.word(status_at + 8), 0u);
}

TEST(dispatcher_threads, a_process_exit_empties_its_slots_at_once_and_the_next_loop_step_retires_them) {
    dispatcher_world w;
    kernel::process *other = w.h.make_process("Other");
    // The slots fill in order: a in 0, kept in 1, b in 2. A handle is the slot's index plus one,
    // so the first freed slot gives handle 1 again below.
    auto a = w.add(dsp_medium_kind::player, w.home);
    auto kept = w.add(dsp_medium_kind::player, other);
    auto b = w.add(dsp_medium_kind::tone_player, w.home);

    std::thread exiting([&] { w.h.kern->call_process_exit_callbacks(w.home); });
    exiting.join();
    {
        std::lock_guard guard(w.disp->dsp.lock);
        ASSERT_EQ(w.disp->dsp.objects.size(), 3u);
        EXPECT_EQ(w.disp->dsp.objects[0], nullptr);
        EXPECT_EQ(w.disp->dsp.objects[1], kept);
        EXPECT_EQ(w.disp->dsp.objects[2], nullptr);
    }
    EXPECT_EQ(a->retired + b->retired, 0) << "nothing retired during the exit";
    // A freed handle is taken by the next medium.
    EXPECT_EQ(w.disp->dsp.add(std::make_shared<counted_medium>(dsp_medium_kind::raw_stream, other->unique_id())), 1u);

    w.disp->flush_pending_teardown();
    EXPECT_EQ(a->retired, 1);
    EXPECT_EQ(b->retired, 1);
    EXPECT_EQ(kept->retired, 0);
    w.disp->flush_pending_teardown();
    EXPECT_EQ(a->retired, 1) << "retired once";
}

TEST(dispatcher_threads, a_restore_retires_what_the_state_lacks_and_puts_saved_requests_back) {
    dispatcher_world w;
    kernel::process *other = w.h.make_process("Other");
    auto saved = w.add(dsp_medium_kind::player, w.home);
    auto video = std::make_shared<epoc_video_player>(w.h.kern.get(), nullptr, nullptr, true);
    auto idle_video = std::make_shared<epoc_video_player>(w.h.kern.get(), nullptr, nullptr, true);
    video->notify = kernel::notify_info(status_at, w.asker);
    // Video players and media are numbered apart: both tables start at handle 1, and the saved
    // state is looked up by the player handles 1 and 2.
    ASSERT_EQ(w.disp->video_players.add(video), 1u);
    ASSERT_EQ(w.disp->video_players.add(idle_video), 2u);

    const host_state state = w.disp->save_host_state();
    ASSERT_EQ(state.media.size(), 1u);
    ASSERT_EQ(state.video_players.size(), 2u);
    EXPECT_EQ(state.video_players.at(1).notify.sts, status_at);
    EXPECT_TRUE(state.video_players.at(2).notify.empty());

    // After the save: a new medium, one waiting for teardown, the saved
    // request gone from its player and a new one on the other.
    auto later = w.add(dsp_medium_kind::raw_stream, w.home);
    // `dying` is out of the slots but not yet retired when the restore comes, while `later` still
    // has a slot. The restore has to find both, in two different places.
    auto dying = w.add(dsp_medium_kind::player, other);
    w.h.kern->call_process_exit_callbacks(other);
    video->notify = kernel::notify_info{};
    idle_video->notify = kernel::notify_info(status_at + 8, w.asker);
    const s32 signals = w.asker->request_count();

    w.disp->restore_host_state(state, nullptr);
    EXPECT_EQ(saved->retired, 0);
    EXPECT_EQ(later->retired, 1);
    EXPECT_EQ(dying->retired, 1);
    {
        std::lock_guard guard(w.disp->dsp.lock);
        EXPECT_EQ(w.disp->dsp.objects, state.media);
    }
    EXPECT_EQ(video->notify.sts, status_at) << "the saved request is pending in its player again";
    EXPECT_TRUE(idle_video->notify.empty());
    // The restore only arms the request again: putting it back in place must write no status word
    // and send no signal.
    EXPECT_EQ(w.h.mem.word(status_at), still_pending) << "never completed as if it had finished";
    EXPECT_EQ(w.asker->request_count(), signals);

    w.disp->flush_pending_teardown();
    EXPECT_EQ(dying->retired, 1) << "the teardown list was taken over by the restore";
}

TEST(dispatcher_threads, the_kernel_hooks_lead_to_the_newest_dispatcher) {
    dispatcher_world w;
    auto next = std::make_unique<host_dispatcher>(w.h.kern.get(), &w.h.timing);
    // The old dispatcher's destructor runs while the hooks belong to the new one. If it cleared
    // them without looking, the kernel would be left with none although a dispatcher lives.
    w.disp.reset(); // the previous one goes after the next one is made
    EXPECT_TRUE(w.h.kern->neighbours().dispatcher_do_resolve);
    EXPECT_TRUE(w.h.kern->neighbours().dispatcher_do_event_add);
    next.reset();
    EXPECT_FALSE(w.h.kern->neighbours().dispatcher_do_resolve);
    EXPECT_FALSE(w.h.kern->neighbours().dispatcher_do_event_add);
}

TEST(dispatcher_threads, a_thread_that_exits_during_a_refresh_wait_is_never_completed) {
    dispatcher_world w;
    kernel::process *far = w.h.make_process("Far");
    kernel::thread *leaving = w.h.make_thread(far, "Leaving");
    // Both waits are made at clock 0 with 1000, and the clock is later set to 2000, past the point
    // where they fall due, so one run of events meets them both.
    w.h.set_clock(0);
    w.h.mem.set_word(status_at + 8, still_pending);
    w.disp->screen_post.wait_vsync(1000, kernel::notify_info(status_at, w.asker));
    w.disp->screen_post.wait_vsync(1000, kernel::notify_info(status_at + 8, leaving));
    ASSERT_EQ(w.disp->screen_post.vsync_notifies().size(), 2u);

    const u64 id = leaving->unique_id();
    leaving->kill(kernel::entity_exit_type::kill, u"Kill", 0);
    ASSERT_EQ(w.h.kern->get_by_id<kernel::thread>(kernel::object_type::thread, id), nullptr);

    // The refresh tick comes on the timing thread.
    w.h.set_clock(2000);
    std::thread timing([&] { w.h.run_due_events(); });
    timing.join();
    EXPECT_EQ(w.h.mem.word(status_at), 0u) << "the living waiter is completed";
    EXPECT_EQ(w.h.mem.word(status_at + 8), still_pending) << "the gone one is not";
    EXPECT_TRUE(w.disp->screen_post.vsync_notifies().empty());
}

TEST(dispatcher_threads, raw_events_refresh_the_screens_on_type_5_only) {
    // Declared before the world, so it outlives the world and takes in what the dispatcher logs
    // from start to end.
    tavrin::test::log_capture logs;
    dispatcher_world w;
    int refreshed = 0;
    w.disp->refresh_screens = [&](system *) { ++refreshed; };
    auto &add = w.h.kern->neighbours().dispatcher_do_event_add;
    ASSERT_TRUE(add);
    for (u8 type : {u8{5}, u8{6}, u8{7}}) {
        // Only the first byte is given and the rest are 0: it is the type the hook goes by. Types
        // 5, 6 and 7 pass without a log line, 5 alone refreshes, and 9 below is logged as
        // unhandled.
        const u8 event[8] = {type};
        add(event, sizeof(event));
    }
    EXPECT_EQ(refreshed, 1);
    EXPECT_FALSE(logs.contains("Unhandled raw event"));
    const u8 other[8] = {9};
    add(other, sizeof(other));
    EXPECT_EQ(refreshed, 1);
    EXPECT_TRUE(logs.contains("Unhandled raw event 9")) << logs.text();
}

TEST(dispatcher_threads, the_dispatcher_the_system_makes_answers_a_raw_screen_event_with_the_screen_refresh) {
    kernel_harness h;
    std::unique_ptr<dispatcher> made = make_dispatcher(h.kern.get(), &h.timing);
    auto *disp = dynamic_cast<host_dispatcher *>(made.get());
    ASSERT_NE(disp, nullptr);
    // std::function::target gives a pointer only when the stored callable has exactly this type. A
    // lambda wrapping the same function would give null here, so refresh_screens has to hold the
    // plain function.
    const auto refresh = disp->refresh_screens.target<void (*)(system *)>();
    ASSERT_NE(refresh, nullptr) << "a type-5 event would refresh nothing";
    EXPECT_EQ(*refresh, &update_all_raw_screens);
}

} // namespace
} // namespace tavrin::dispatch::test
