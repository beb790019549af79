#pragma once

// The Bluetooth manager as far as the device-selection notifier needs it: the
// server, found by name, owning a middleman; the Internet middleman serves
// peers found over the network. Only the placeholder exists here: discovery
// is off, so device selection answers "not found".

#include <services/framework.h>

#include <array>
#include <functional>
#include <memory>
#include <string>

namespace tavrin {
class system;
}

namespace tavrin::epoc::socket {
// A guest socket address, passed through untouched.
struct saddress {
    std::array<u8, 32> bytes{};
};
} // namespace tavrin::epoc::socket

namespace tavrin::epoc::bt {

// 6 address bytes carried in an 8-byte value.
struct device_address {
    u64 value = 0;
};

enum class discovery_mode : int {
    off = 0,
    friends_list = 1,
    local_network = 2,
    matching_server = 3,
};

class inet_stranger_call_observer {
public:
    virtual ~inet_stranger_call_observer() = default;
    virtual void on_stranger_call(epoc::socket::saddress &addr, u32 friend_index) = 0;
    // The search for new peers ended.
    virtual void on_no_more_strangers() = 0;
};

class midman {
public:
    virtual ~midman() = default;
    // 1 for the Internet middleman.
    virtual int type() const = 0;
};

constexpr int midman_type_inet = 1;

class midman_inet : public midman {
public:
    discovery_mode mode = discovery_mode::off;

    int type() const override { return midman_type_inet; }
    // The first friend with a known address; false when none is known.
    virtual bool get_first_friend_device_address(device_address &addr) {
        (void)addr;
        return false;
    }
    virtual void begin_hearing_stranger_call(inet_stranger_call_observer *observer) { (void)observer; }
    virtual void unregister_stranger_call_observer(inet_stranger_call_observer *observer) { (void)observer; }
    // Calls back at once: there is nobody to ask.
    virtual void refresh_friend_infos_async(std::function<void()> done) {
        if (done) {
            done();
        }
    }
};

} // namespace tavrin::epoc::bt

namespace tavrin {

std::string get_btman_server_name_by_epocver(int epocver);

// Placeholder: every request is refused with -5 after its log line.
class btman_server : public service::typical_server {
    std::unique_ptr<epoc::bt::midman> midman_;

public:
    // As the kernel makes it: kern->create<btman_server>(sys); discovery off.
    btman_server(kernel_system *kern, system *sys);
    void connect(service::ipc_context &ctx) override;

    epoc::bt::midman *get_midman() { return midman_.get(); }
    void set_midman(std::unique_ptr<epoc::bt::midman> m) { midman_ = std::move(m); }
};

} // namespace tavrin
