#pragma once

// The seven logical device drivers that answer from host state: the serial,
// keyboard, HAL, memory-card, old camera, video and LCD drivers. Most of
// what guests ask them is only logged.
//
// Threads: the OS thread, inside executive calls, under the kernel lock.

#include <system/neighbours.h>

#include <kernel/kernel.h>
#include <kernel/ldd.h>

#include <memory>
#include <string>

namespace tavrin::kernel {
class chunk;
}

namespace tavrin::ldd {

// A factory with no state of its own: its installed name is the channel's
// factory_name, and every channel is made without a check of the version.
template <typename Channel>
class simple_factory : public factory {
public:
    using factory::factory;

    void install() override { rename(Channel::factory_name); }
    std::unique_ptr<channel> make_channel(epoc::version ver) override {
        return std::make_unique<Channel>(kern, sys, ver);
    }
};

// A channel that logs every control and request and answers 0, leaving
// requests pending.
class logging_channel : public channel {
    const char *driver_word_;

public:
    // The word names the driver in the log lines ("ekeyb "), or is empty.
    logging_channel(kernel_system *kern, system *sys, epoc::version ver, const char *driver_word);
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;
};

constexpr const char *EKEYB_FACTORY_NAME = "EKeyB";
constexpr const char *VIDEO_DRIVER_FACTORY_NAME = "VideoDriver";

class ecomm_channel : public logging_channel {
public:
    static constexpr const char *factory_name = "EComm";
    ecomm_channel(kernel_system *kern, system *sys, epoc::version ver);
};

class ekeyb_channel : public logging_channel {
public:
    static constexpr const char *factory_name = EKEYB_FACTORY_NAME;
    ekeyb_channel(kernel_system *kern, system *sys, epoc::version ver);
};

class hal_channel : public logging_channel {
public:
    static constexpr const char *factory_name = "RHalDriver";
    hal_channel(kernel_system *kern, system *sys, epoc::version ver);
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
};

class mmcif_channel : public logging_channel {
public:
    static constexpr const char *factory_name = "MmcIf";
    mmcif_channel(kernel_system *kern, system *sys, epoc::version ver);
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
};

class old_camera_channel : public channel {
public:
    static constexpr const char *factory_name = "camera";
    using channel::channel;
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;
};

class video_driver_channel : public channel {
public:
    static constexpr const char *factory_name = VIDEO_DRIVER_FACTORY_NAME;
    using channel::channel;
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;
};

// Lets a guest draw straight into the screen buffer and say which parts
// changed through a queue it shares with the driver.
class lcd_driver_channel : public channel {
    kernel::chunk *queue_ = nullptr;

    int open_update_queue(kernel::process *pr, address info, address wanted_mode, const epoc::screen_facts &facts);
    int flush_update_queue(epoc::screen_host &host, const epoc::screen_facts &facts);

public:
    static constexpr const char *factory_name = "lcd";
    static constexpr u32 queue_entries = 416;
    static constexpr u32 queue_size = queue_entries * 16 + 4;

    using channel::channel;
    void destroy() override;
    int do_control(kernel::thread *requester, u32 number, ptr<void> a1, ptr<void> a2) override;
    int do_request(kernel::notify_info request, u32 number, ptr<void> a1, ptr<void> a2, bool supervisor) override;
};

using ecomm_factory = simple_factory<ecomm_channel>;
using ekeyb_factory = simple_factory<ekeyb_channel>;
using hal_factory = simple_factory<hal_channel>;
using mmcif_factory = simple_factory<mmcif_channel>;
using old_camera_factory = simple_factory<old_camera_channel>;
using video_driver_factory = simple_factory<video_driver_channel>;
using lcd_driver_factory = simple_factory<lcd_driver_channel>;

std::unique_ptr<factory> factory_create_ecomm_factory(system *sys);
std::unique_ptr<factory> factory_create_ekeyb_factory(system *sys);
std::unique_ptr<factory> factory_create_hal_factory(system *sys);
std::unique_ptr<factory> factory_create_mmcif_factory(system *sys);
std::unique_ptr<factory> factory_create_old_camera_factory(system *sys);
std::unique_ptr<factory> factory_create_video_driver_factory(system *sys);
std::unique_ptr<factory> factory_create_lcd_driver_factory(system *sys);

} // namespace tavrin::ldd
