#pragma once

// Built-in notifiers, found by UID by the notifier server. Each completes its
// request itself, at once or later from another thread.
//
// Threads: handle and cancel on the OS thread under the kernel lock; the
// device selection finishes on whatever thread its search ends on, taking
// the kernel lock before it reaches the Bluetooth manager.

#include <services/bt/btman.h>

#include <kernel/thread.h>
#include <system/epoc/des.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {
class kernel_system;
}

namespace tavrin::epoc::notifier {

class plugin_base {
public:
    virtual ~plugin_base() = default;
    virtual u32 unique_id() const = 0;
    // input is never null; response may be. Completes request exactly once.
    virtual void handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) = 0;
    virtual void cancel() = 0;
};

constexpr u32 keylock_uid = 0x100059B0;
constexpr u32 note_display_uid = 0x100059B1;
constexpr u32 bluetooth_device_selection_uid = 0x100069D1;

// Tag that starts a parameter block on newer versions.
constexpr u32 parameter_block_tag = 0x116BBA;

class keylock_plugin : public plugin_base {
    kernel_system *kern;
    bool locked = false;

public:
    explicit keylock_plugin(kernel_system *kern)
        : kern(kern) {}
    u32 unique_id() const override { return keylock_uid; }
    void handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) override;
    void cancel() override {}
    bool is_locked() const { return locked; }
};

class note_display_plugin : public plugin_base {
public:
    using display_callback = std::function<void(int type, const std::string &message, kernel::notify_info request)>;
    using dismiss_callback = std::function<void()>;

private:
    kernel_system *kern;
    display_callback on_display;
    dismiss_callback on_dismiss;
    bool busy = false;

public:
    explicit note_display_plugin(kernel_system *kern)
        : kern(kern) {}
    u32 unique_id() const override { return note_display_uid; }
    void handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) override;
    void cancel() override;
    // A hook for a host user interface; nothing in the system installs one.
    void set_callbacks(display_callback display, dismiss_callback dismiss) {
        on_display = std::move(display);
        on_dismiss = std::move(dismiss);
    }
};

// Size of the device-selection result written into the guest's response.
constexpr u32 device_selection_result_size = 544;

std::vector<u8> make_device_selection_result(int epocver, const epoc::bt::device_address &addr);

// Runs a task later on another thread (the network looper's).
using task_poster = std::function<void(std::function<void()>)>;

class bluetooth_device_selection_plugin : public plugin_base, public epoc::bt::inet_stranger_call_observer {
public:
    struct request_state {
        kernel_system *kern = nullptr;
        std::mutex lock;
        // The manager whose search runs, by id, found again under the kernel
        // lock whenever it is used: a reset may have taken it down.
        u64 btman_id = 0;
        // Kept as an address: translated again when the answer is written.
        address response = 0;
        kernel::notify_info request;
        std::atomic<u64> generation{0};
    };

private:
    kernel_system *kern;
    std::shared_ptr<request_state> state;
    task_poster post;

public:
    // Without a poster, tasks run on a thread of their own.
    explicit bluetooth_device_selection_plugin(kernel_system *kern, task_poster poster = {});
    ~bluetooth_device_selection_plugin() override;

    u32 unique_id() const override { return bluetooth_device_selection_uid; }
    void handle(epoc::desc<char> *input, epoc::des<char> *response, kernel::notify_info &request) override;
    void cancel() override;

    void on_stranger_call(epoc::socket::saddress &addr, u32 friend_index) override;
    void on_no_more_strangers() override;
};

void add_builtin_plugins(kernel_system *kern, std::vector<std::unique_ptr<plugin_base>> &plugins);

} // namespace tavrin::epoc::notifier
