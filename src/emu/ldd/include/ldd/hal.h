#pragma once

// The HAL groups: each is a table from function number to handler, filed
// with the system by category at every reset. Handlers are given guest
// addresses in the calling process (0 for a null or unmapped pointer).
//
// Threads: the OS thread, inside executive calls, under the kernel lock.

#include <system/neighbours.h>

#include <common/types.h>

#include <functional>
#include <unordered_map>

namespace tavrin {
class system;
namespace kernel {
class process;
}
} // namespace tavrin

namespace tavrin::epoc {

struct hal_call {
    kernel::process *pr = nullptr;
    address a1 = 0;
    address a2 = 0;
    u16 device = 0;
};

class hal_group : public hal {
public:
    using handler = std::function<int(const hal_call &call)>;

    explicit hal_group(system *sys)
        : sys(sys) {}

    // -1 when the group has no such function, else the handler's answer.
    int do_hal(u32 function, const hal_call &call);

protected:
    system *sys;

    void add(u32 function, handler h) { funcs_.emplace(function, std::move(h)); }

private:
    std::unordered_map<u32, handler> funcs_;
};

// Group 0.
class kern_hal : public hal_group {
public:
    explicit kern_hal(system *sys);
    int memory_info(const hal_call &call);
    int page_size(const hal_call &call);
    int tick_period(const hal_call &call);
    int hardware_floating_point(const hal_call &call);
};

// Group 1.
class variant_hal : public hal_group {
public:
    explicit variant_hal(system *sys);
    int get_variant_info(const hal_call &call);
};

// Group 4: the window server's screens.
class display_hal : public hal_group {
public:
    explicit display_hal(system *sys);
    int current_screen_info(const hal_call &call);
    int backlight_on(const hal_call &call);
    int mode(const hal_call &call);
    int color_count(const hal_call &call);
    int current_mode_info(const hal_call &call);
    int specified_mode_info(const hal_call &call);
    // The video record of a screen for a display mode into the descriptor at des.
    int video_info(kernel::process *pr, int screen, s32 mode, address des);
};

// Group 5.
class digitiser_hal : public hal_group {
public:
    explicit digitiser_hal(system *sys);
    int get_xy_info(const hal_call &call);
    int get_3d_info(const hal_call &call);
};

// Group 9.
class keyboard_hal : public hal_group {
public:
    explicit keyboard_hal(system *sys);
    int get_info(const hal_call &call);
};

// The window server's screens, found by the server's name for the kernel's
// OS version; null without a window server.
screen_host *find_screen_host(system *sys);

} // namespace tavrin::epoc
