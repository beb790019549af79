// A touch handed to the window server on the input thread until its event is
// in the window's queue, against one mutex and condition-variable handoff
// from the same input thread to the OS thread. Prints both p99 latencies and
// their ratio.

#include <services/context.h>
#include <services/window/classes/wingroup.h>
#include <services/window/classes/winuser.h>
#include <services/window/client.h>
#include <services/window/screen.h>
#include <services/window/window.h>

#include <kernel/ipc.h>
#include <kernel/process.h>
#include <kernel/thread.h>
#include <support/harness.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace tavrin;

namespace {

constexpr int samples = 20000;
constexpr int warm_up = 1000;
// Guest address set as the message's request status; the constructor reads the new group's handle
// back from this word.
constexpr address status_address = 0x10100;

u64 now_ns() {
    return static_cast<u64>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Takes its own copy, so sorting leaves the caller's samples in arrival order. The vector must not
// be empty. With 20000 samples the index is 20000 * 99 / 100 = 19800, so 199 sorted samples lie
// after the one returned.
double p99_us(std::vector<u64> ns) {
    std::sort(ns.begin(), ns.end());
    return static_cast<double>(ns[ns.size() * 99 / 100]) / 1000.0;
}

// Members are destroyed last to first, so the harness, which supplies the kernel, process and
// thread, outlives everything built on it.
struct input_world {
    kernel::test::kernel_harness h;
    window_server *ws = nullptr;
    std::unique_ptr<ipc_msg> msg;
    std::unique_ptr<epoc::window_server_client> client;

    input_world() {
        ws = h.kern->create<window_server>(nullptr, []() -> drivers::graphics_driver * { return nullptr; });
        kernel::process *pr = h.make_process("Client");
        kernel::thread *thr = h.keep(h.make_thread(pr, "Main"));
        h.run_as(thr);
        msg = std::make_unique<ipc_msg>(thr);
        msg->request_sts = status_address;
        client = std::make_unique<epoc::window_server_client>(ws, nullptr, thr, epoc::version{1, 0, 152});
        epoc::screen *scr = ws->get_screens();

        // A focused group (short form of opcode 21) with one window over the screen.
        std::vector<u8> buffer;
        // The first word is 0x15 | 0x8000 | 0x80000 = 0x00088015; with the three after it the
        // buffer is 16 bytes, copied in host byte order.
        for (const u32 w : {21u | 0x8000u | (8u << 16), 0u, 7u, 1u}) {
            const u8 *p = reinterpret_cast<const u8 *>(&w);
            buffer.insert(buffer.end(), p, p + 4);
        }
        std::vector<ws_cmd> cmds;
        epoc::split_command_buffer(buffer.data(), buffer.size(), cmds);
        service::ipc_context ctx(nullptr, msg.get());
        ctx.auto_release = false;
        client->execute_commands(ctx, cmds);
        // The command's result is read as an object handle. If it names anything but a window
        // group the cast gives null and no window is added.
        auto *group = dynamic_cast<epoc::window_group *>(client->get_object(h.mem.word(status_address)));
        if (!group) {
            return;
        }
        auto canvas = std::make_unique<epoc::canvas_base>(client.get(), scr, group->top.get(),
                                                          epoc::window_type_redraw, epoc::display_mode_color16ma, 0x51);
        // The canvas spans 240 x 320, so every position the touch loop makes falls inside it.
        canvas->set_extent(vec2(0, 0), vec2(240, 320));
        canvas->flags |= epoc::canvas_base::flag_activated;
        std::unique_ptr<epoc::window_client_obj> obj = std::move(canvas);
        client->add_object(obj);
    }

    ~input_world() { client.reset(); }
};

} // namespace

int main() {
    input_world w;
    if (!w.ws->get_screens() || !w.ws->get_screens()->focus) {
        std::fprintf(stderr, "the window server has no focused group\n");
        return 1;
    }

    // Focus-gained was queued when the group was made.
    while (w.client->events.size() != 0) {
        // Leftover events would be counted as touches and break the exact delivery check below.
        w.client->events.get_event();
    }
    // The OS thread drains the queue between touches, as the guest would.
    std::atomic<int> queued{0};
    std::atomic<bool> stop{false};
    std::vector<u64> input_ns;
    input_ns.reserve(samples);
    // A plain int is enough: only the OS thread writes it, and main reads it after the join.
    int delivered = 0;
    {
        // The queued flag passes the event queue back and forth: this thread touches it only while
        // the flag is 1, main adds to it only after the flag is 0 again. The two therefore never
        // use the queue at once, and each timed call starts with it empty.
        std::thread os([&] {
            while (!stop.load(std::memory_order_acquire)) {
                if (queued.load(std::memory_order_acquire) != 0) {
                    while (w.client->events.size() != 0) {
                        w.client->events.get_event();
                        ++delivered;
                    }
                    queued.store(0, std::memory_order_release);
                }
            }
        });
        drivers::input_event touch;
        touch.type = drivers::input_event_type::touch;
        touch.mouse_.raw = true;
        for (int i = 0; i < warm_up + samples; ++i) {
            // Positions sweep along rows of 200: touch 199 is at (199, 0), touch 200 at (0, 1),
            // and the last, 20999, at (199, 104).
            touch.mouse_.pos_x = i % 200;
            touch.mouse_.pos_y = (i / 200) % 300;
            // Even touches press and odd ones release, so every press is followed by its release.
            touch.mouse_.action = (i & 1) ? drivers::mouse_action_release : drivers::mouse_action_press;
            const u64 start = now_ns();
            // Only this call lies between the two clock readings; draining and the flag traffic
            // stay outside the figure.
            w.ws->queue_input_from_driver(touch);
            const u64 took = now_ns() - start;
            if (i >= warm_up) {
                input_ns.push_back(took);
            }
            queued.store(1, std::memory_order_release);
            while (queued.load(std::memory_order_acquire) != 0) {
            }
        }
        // The last touch has been drained by now, since the loop above leaves only when queued is
        // 0, so stopping loses no event.
        stop.store(true, std::memory_order_release);
        os.join();
    }
    // Demands exactly one event per touch, 21000 with the warm-up; a lost or an extra event makes
    // the latencies meaningless and ends the run.
    if (delivered != warm_up + samples) {
        std::fprintf(stderr, "%d of %d touches reached the window\n", delivered, warm_up + samples);
        return 1;
    }

    std::vector<u64> handoff_ns;
    handoff_ns.reserve(samples);
    {
        std::mutex lock;
        std::condition_variable cv;
        bool ready = false;
        u64 sent = 0;
        std::atomic<bool> taken{false};
        std::thread os([&] {
            for (int i = 0; i < warm_up + samples; ++i) {
                std::unique_lock<std::mutex> guard(lock);
                // The predicate covers spurious wake-ups and a notification sent before this
                // thread began to wait; in that second case the wait returns at once.
                cv.wait(guard, [&] { return ready; });
                // Read with the lock held again, so the figure includes the wake-up and retaking
                // the mutex. The lock also makes main's write of sent visible here.
                const u64 took = now_ns() - sent;
                ready = false;
                guard.unlock();
                if (i >= warm_up) {
                    handoff_ns.push_back(took);
                }
                taken.store(true, std::memory_order_release);
            }
        });
        for (int i = 0; i < warm_up + samples; ++i) {
            {
                const std::lock_guard<std::mutex> guard(lock);
                sent = now_ns();
                ready = true;
            }
            cv.notify_one();
            // Waits for the round to be taken and clears the flag in the same step; a flag left
            // true would let the next round start before its handoff was received.
            while (!taken.exchange(false, std::memory_order_acq_rel)) {
            }
        }
        os.join();
    }

    const double input_p99 = p99_us(input_ns);
    const double handoff_p99 = p99_us(handoff_ns);
    // A handoff p99 of zero prints a ratio of 0.00 instead of dividing by it. The ratio is only
    // reported and does not affect the exit code.
    std::printf("queue_input_from_driver to queued event: p99 %.2f us; mutex and condition-variable handoff: "
                "p99 %.2f us; ratio %.2f\n",
                input_p99, handoff_p99, handoff_p99 > 0 ? input_p99 / handoff_p99 : 0.0);
    return 0;
}
