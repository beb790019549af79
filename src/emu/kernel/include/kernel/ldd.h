#pragma once

#include <kernel/kernel.h>
#include <kernel/kernel_obj.h>
#include <kernel/thread.h>

#include <memory>

namespace tavrin {
class system;
}

namespace tavrin::epoc {
struct version {
    u8 major = 0;
    u8 minor = 0;
    u16 build = 0;
};
} // namespace tavrin::epoc

namespace tavrin::ldd {

class channel;

// A loaded logical device: it makes the channels that clients open.
class factory : public kernel::kernel_obj {
protected:
    system *sys;

public:
    factory(kernel_system *kern, system *sys);

    virtual void install() = 0;
    virtual std::unique_ptr<channel> make_channel(epoc::version ver) = 0;
};

// One client's open channel to a logical device.
class channel : public kernel::kernel_obj {
protected:
    system *sys;
    epoc::version ver;

public:
    channel(kernel_system *kern, system *sys, epoc::version ver);

    virtual s32 do_control(kernel::thread *caller, u32 function, address first, address second) = 0;
    virtual void do_request(kernel::notify_info request, u32 function, address first, address second,
                            bool is_supervisor) = 0;

    epoc::version get_version() const { return ver; }
};

} // namespace tavrin::ldd
