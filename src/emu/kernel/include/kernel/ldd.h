#pragma once

#include <bridge/ptr.h>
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
static_assert(sizeof(version) == 4, "the guest's version block is one word");
} // namespace tavrin::epoc

namespace tavrin::ldd {

class channel;

// A loaded logical device: it makes the channels that clients open.
class factory : public kernel::kernel_obj {
protected:
    system *sys;

public:
    factory(kernel_system *kern, system *sys);
    ~factory() override;

    // Gives the device its name and prepares it; called once, after it is made.
    virtual void install() = 0;
    // Null when the device refuses the version.
    virtual std::unique_ptr<channel> make_channel(epoc::version ver) = 0;
};

// One client's open channel to a logical device.
class channel : public kernel::kernel_obj {
protected:
    system *sys;
    epoc::version ver;

public:
    channel(kernel_system *kern, system *sys, epoc::version ver);
    ~channel() override;

    virtual int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) = 0;
    // A request that finishes later completes through the record.
    virtual int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2,
                           bool supervisor) = 0;

    epoc::version get_version() const { return ver; }

    // The opening process becomes the owner; the previous one loses its count.
    void set_owner(kernel::kernel_obj *new_owner);
};

} // namespace tavrin::ldd
