#pragma once

#include <bridge/ptr.h>
#include <common/types.h>

namespace tavrin {
class kernel_system;
namespace kernel {
class timer;
}
} // namespace tavrin

namespace tavrin::epoc {

// A new local timer on the kernel's event timer, named "timer" and random
// digits; owned by the kernel's list, no handle opened yet.
kernel::timer *make_timer(kernel_system *kern);

// A new change notifier with a handle for the guest's owner value (0 the
// process's table, 1 the thread's). Another owner value gives -6 and makes
// nothing; -1 when no handle could be opened (nothing is left behind).
int make_change_notifier(kernel_system *kern, s32 guest_owner);

// Clocks.
void after(kernel_system *kern, int us, ptr<u32> status);
int time_now(kernel_system *kern, ptr<u64> time, ptr<s32> offset);
int utc_offset(kernel_system *kern);
int set_utc_time_and_offset(kernel_system *kern, ptr<u64> time, int offset, u32 mode, u32 changes);
u32 fast_counter(kernel_system *kern);
u32 ntick_count(kernel_system *kern);
u32 tick_count(kernel_system *kern);
u32 get_inactivity_time(kernel_system *kern);
void clear_inactivity_time(kernel_system *kern);

// Timers.
int timer_create(kernel_system *kern);
void timer_after(kernel_system *kern, u32 handle, ptr<u32> status, int us);
void timer_after_zuv1(kernel_system *kern, ptr<u32> status, int us, u32 handle);
void timer_after_high_res(kernel_system *kern, u32 handle, ptr<u32> status, int us);
void timer_after_ticks_zuv1(kernel_system *kern, ptr<u32> status, int ticks, u32 handle);
void timer_lock(kernel_system *kern, u32 handle, ptr<u32> status, u32 lock);
void timer_lock_zuv1(kernel_system *kern, ptr<u32> status, u32 lock, u32 handle);
void timer_at_utc(kernel_system *kern, u32 handle, ptr<u32> status, ptr<u64> time);
void timer_at_zuv1(kernel_system *kern, ptr<u32> status, ptr<u64> time, u32 handle);
void timer_cancel(kernel_system *kern, u32 handle);

// Change notifiers.
int change_notifier_create(kernel_system *kern, s32 owner);
int change_notifier_logon(kernel_system *kern, u32 handle, ptr<u32> status);
int change_notifier_logon_zuv1(kernel_system *kern, ptr<u32> status, u32 handle);
int change_notifier_logoff(kernel_system *kern, u32 handle);

} // namespace tavrin::epoc
