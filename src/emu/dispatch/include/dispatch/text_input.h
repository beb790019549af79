#pragma once

// The guest's full-screen text editor, answered by the host's text-input
// view. One session system-wide; each opening gets a new number so that a
// late answer for a closed or replaced session is dropped.
//
// Threads: the dispatch functions run on the OS thread under the kernel
// lock. The host view may answer from inside open_input_view (same thread,
// lock already held) or later from a thread of its own, which then takes the
// kernel lock for the answer, so every member is under the kernel lock.

#include <bridge/guest_view.h>
#include <bridge/ptr.h>
#include <common/types.h>
#include <kernel/thread.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tavrin {
class kernel_system;
class system;
struct system_neighbours;
} // namespace tavrin

namespace tavrin::dispatch {

class table_builder;

class ehui_input_view_controller {
    std::u16string stored_text_;
    kernel::notify_info pending_;
    u64 session_id_ = 0;
    // The thread inside open_input_view: an answer on it already holds the kernel lock.
    std::atomic<std::thread::id> opening_thread_{};

    // What a late answer reaches the controller through; emptied when the
    // controller goes (with its dispatcher, at a reset). Kernel lock first.
    struct answer_link {
        std::mutex lock;
        ehui_input_view_controller *view = nullptr;
    };
    std::shared_ptr<answer_link> link_;

    // Drops a pending request whose thread is gone; true when one stays.
    bool pending_alive();
    void finish_pending(s32 code);

public:
    ehui_input_view_controller();
    ~ehui_input_view_controller();
    ehui_input_view_controller(const ehui_input_view_controller &) = delete;
    ehui_input_view_controller &operator=(const ehui_input_view_controller &) = delete;

    // The host view's answer for a session: on the opening thread it runs at
    // once, elsewhere under the kernel lock; once the controller is gone it
    // does nothing.
    std::function<void(const std::u16string &)> answer_for(kernel_system *kern, u64 session);

    // The front end's view, among the system's neighbours (which outlive
    // the system); none: every open is refused.
    const system_neighbours *host = nullptr;

    // 0 opened, -14 while another live session is open or when the host
    // view refuses (its request is then completed with -3).
    s32 open(kernel_system *kern, const std::u16string &initial_text, int max_length, address status);

    void set_notify_info(const kernel::notify_info &info);
    bool is_another_input_dialog_active(kernel_system *kern);
    void cancel(kernel_system *kern);
    void on_input_view_complete(kernel_system *kern, u64 session, const std::u16string &text);

    const std::u16string &stored_text() const { return stored_text_; }
    u64 session_id() const { return session_id_; }
};

// The dispatch functions over a given controller and kernel.
s32 ehui_open_input_view_in(ehui_input_view_controller &view, kernel_system *kern, hle::guest_view<> initial_text,
                         s32 max_length, address status);
void ehui_get_stored_input_text_in(const ehui_input_view_controller &view, hle::guest_view<s32> length,
                                hle::guest_view<> buffer);
void ehui_close_input_view_in(ehui_input_view_controller &view, kernel_system *kern);
// Keypads up to the ninth edition's second feature pack; touch screens after.
bool ehui_is_keypad_based_in(kernel_system *kern);

// The rows of the table, over the system dispatcher's controller.
s32 ehui_open_input_view(system *sys, u32 number, hle::guest_view<> initial_text, s32 max_length, ptr<void> status);
void ehui_get_stored_input_text(system *sys, u32 number, hle::guest_view<s32> length, hle::guest_view<> buffer);
void ehui_close_input_view(system *sys, u32 number);
bool ehui_is_keypad_based(system *sys, u32 number);
bool ehui_is_manual_input(system *sys, u32 number);
void ehui_set_input_available(system *sys, u32 number, bool available);

void register_text_input_functions(table_builder &rows);

} // namespace tavrin::dispatch
