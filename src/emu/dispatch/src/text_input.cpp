// The text-input view: one guest request paired with one host editing
// session. OS thread, kernel lock held, except a late host answer, which
// takes the kernel lock itself.

#include <dispatch/dispatcher.h>
#include <dispatch/table.h>
#include <dispatch/text_input.h>

#include <kernel/kernel.h>
#include <kernel/svc/call_support.h>
#include <system/epoc/des.h>
#include <system/neighbours.h>
#include <system/system.h>

#include <mutex>

namespace tavrin::dispatch {

namespace {
// The first OS version whose phones have touch screens.
constexpr int first_touch_epocver = 12;
} // namespace

// The link is a small block shared between the view and the answers it hands out: a lock and a
// pointer back to the view. Answers keep only a weak reference, so one that comes after the view
// is gone finds no link or a null pointer and does nothing.
ehui_input_view_controller::ehui_input_view_controller()
    : link_(std::make_shared<answer_link>()) {
    link_->view = this;
}

ehui_input_view_controller::~ehui_input_view_controller() {
    // Waits for an answer that is running against the view under this lock; one that takes the
    // lock later sees null.
    const std::lock_guard<std::mutex> guard(link_->lock);
    link_->view = nullptr;
}

// Builds the callback the host calls with the finished text. The session number is fixed at
// opening time, which lets on_input_view_complete drop an answer to a request since replaced or
// cancelled.
std::function<void(const std::u16string &)> ehui_input_view_controller::answer_for(kernel_system *kern, u64 session) {
    return [link = std::weak_ptr<answer_link>(link_), kern, session](const std::u16string &text) {
        const std::shared_ptr<answer_link> held = link.lock();
        if (!held) {
            return;
        }
        {
            // An answer from inside open_input_view runs under the lock the
            // executive call holds; one from elsewhere takes it.
            const std::lock_guard<std::mutex> guard(held->lock);
            if (!held->view) {
                return;
            }
            // A match means the host answered from within open(), whose caller already holds the
            // kernel lock. That lock is a plain std::mutex, so taking it again on this thread
            // would hang.
            if (held->view->opening_thread_.load() == std::this_thread::get_id()) {
                held->view->on_input_view_complete(kern, session, text);
                return;
            }
        }
        // The kernel lock comes first and the link's lock second, the same order as an answer from
        // inside open(); the reverse could deadlock. The link's lock was let go in between, so the
        // view is tested again.
        const std::lock_guard<std::mutex> kernel_guard(kern->kern_lock);
        const std::lock_guard<std::mutex> guard(held->lock);
        if (held->view) {
            held->view->on_input_view_complete(kern, session, text);
        }
    };
}

// Not a plain query: a request whose requesting thread no longer resolves is dropped here, so it
// neither blocks the next open nor gets completed.
bool ehui_input_view_controller::pending_alive() {
    if (pending_.sts == 0) {
        return false;
    }
    if (pending_.requester.resolve()) {
        return true;
    }
    pending_ = {};
    return false;
}

void ehui_input_view_controller::finish_pending(s32 code) {
    if (pending_alive()) {
        pending_.complete(code);
    }
    pending_ = {};
}

void ehui_input_view_controller::set_notify_info(const kernel::notify_info &info) {
    // Each new request and each cancel takes a new number. If session 4 is cancelled the number
    // becomes 5 and the next opening is 6, so a late answer carrying 4 matches nothing.
    ++session_id_;
    pending_ = info;
    stored_text_.clear();
}

bool ehui_input_view_controller::is_another_input_dialog_active(kernel_system *) {
    return pending_alive();
}

void ehui_input_view_controller::cancel(kernel_system *) {
    ++session_id_;
    finish_pending(epoc::error::cancelled);
    stored_text_.clear();
}

void ehui_input_view_controller::on_input_view_complete(kernel_system *, u64 session, const std::u16string &text) {
    // A second answer for the same session stops here too, since the first one cleared the
    // request.
    if (session != session_id_ || pending_.sts == 0) {
        return;
    }
    if (pending_alive()) {
        // Stored before completion, so the text is in place when the woken guest thread asks for
        // it.
        stored_text_ = text;
        pending_.complete(epoc::error::none);
    }
    pending_ = {};
}

s32 ehui_input_view_controller::open(kernel_system *kern, const std::u16string &initial_text, int max_length,
                                     address status) {
    if (is_another_input_dialog_active(kern)) {
        return epoc::error::in_use;
    }
    // The request is set up before the host is called, because the host may answer before
    // open_input_view returns.
    set_notify_info(kernel::notify_info(status, kern->crr_thread()));
    const u64 session = session_id_;

    opening_thread_ = std::this_thread::get_id();
    const bool opened = host && host->open_input_view &&
                        host->open_input_view(initial_text, max_length, answer_for(kern, session));
    // A default id matches no running thread, so later answers take the kernel lock, even on this
    // same thread.
    opening_thread_ = std::thread::id{};
    if (opened) {
        return epoc::error::none;
    }
    // With no host, or one that refuses, the request is withdrawn so that it does not block the
    // next opening.
    cancel(kern);
    return epoc::error::in_use;
}

s32 ehui_open_input_view_in(ehui_input_view_controller &view, kernel_system *kern, hle::guest_view<> initial_text,
                         s32 max_length, address status) {
    const std::u16string text = epoc::desc<char16_t>(initial_text.guest_address()).to_std_string(initial_text.process());
    return view.open(kern, text, max_length, status);
}

void ehui_get_stored_input_text_in(const ehui_input_view_controller &view, hle::guest_view<s32> length,
                                hle::guest_view<> buffer) {
    const std::u16string &text = view.stored_text();
    // Two uses: without a buffer the guest gets the length in 16-bit units, with one it gets the
    // characters and no terminator. A text of 5 characters gives length 5, then 10 bytes.
    if (!buffer) {
        if (length) {
            length.set(static_cast<s32>(text.size()));
        }
        return;
    }
    // Through the checked view: at worst into the guest's own mapped memory.
    buffer.write_bytes(0, text.data(), u64{text.size()} * sizeof(char16_t));
}

void ehui_close_input_view_in(ehui_input_view_controller &view, kernel_system *kern) {
    // Cancelled before the host closes its view, so an answer given while closing is already out
    // of date.
    view.cancel(kern);
    if (view.host && view.host->close_input_view) {
        view.host->close_input_view();
    }
}

bool ehui_is_keypad_based_in(kernel_system *kern) {
    // Version 11 counts as keypad based, version 12 does not.
    return kern->get_epoc_version() < first_touch_epocver;
}

bool ehui_is_manual_input(system *, u32) {
    return false;
}

void ehui_set_input_available(system *, u32, bool) {}

s32 ehui_open_input_view(system *sys, u32, hle::guest_view<> initial_text, s32 max_length, ptr<void> status) {
    host_dispatcher *disp = get_host_dispatcher(sys);
    if (!disp) {
        return epoc::error::not_ready;
    }
    disp->input_view.host = sys->get_neighbours();
    return ehui_open_input_view_in(disp->input_view, sys->get_kernel_system(), initial_text, max_length,
                                   status.ptr_address);
}

void ehui_get_stored_input_text(system *sys, u32, hle::guest_view<s32> length, hle::guest_view<> buffer) {
    if (host_dispatcher *disp = get_host_dispatcher(sys)) {
        ehui_get_stored_input_text_in(disp->input_view, length, buffer);
    }
}

void ehui_close_input_view(system *sys, u32) {
    if (host_dispatcher *disp = get_host_dispatcher(sys)) {
        disp->input_view.host = sys->get_neighbours();
        ehui_close_input_view_in(disp->input_view, sys->get_kernel_system());
    }
}

bool ehui_is_keypad_based(system *sys, u32) {
    return ehui_is_keypad_based_in(sys->get_kernel_system());
}

void register_text_input_functions(table_builder &rows) {
    rows.add(0x00A0, &ehui_open_input_view);
    rows.add(0x00A1, &ehui_get_stored_input_text);
    rows.add(0x00A2, &ehui_close_input_view);
    rows.add(0x00A3, &ehui_is_keypad_based);
    rows.add(0x00A4, &ehui_is_manual_input);
    rows.add(0x00A5, &ehui_set_input_available);
}

} // namespace tavrin::dispatch
