/*
 * Declares the calls through which a guest uses semaphores, mutexes and condition variables, waits
 * for requests, and handles traps, leaves and exceptions. Kernel objects are named by u32 handles,
 * and memory is passed as guest pointers. Several operations have variants that differ in
 * parameter order or in taking a timeout, so each caller must match the exact signature.
 */
#pragma once

#include <bridge/ptr.h>
#include <common/types.h>

#include <system/epoc/des.h>

#include <cstddef>

namespace tavrin {
class kernel_system;
}

namespace tavrin::kernel {

// One first-generation trap frame as the kernel touches it; the other bytes
// belong to guest code.
struct trap {
    // Sixteen four-byte words fill offsets 0 to 63, which puts next_frame at 64; one more word at
    // 68 brings saved_trap_handler to 72. Widening or inserting a field moves those after it, and
    // the kernel would then touch the wrong guest words.
    u32 guest_words[16];
    u32 next_frame;         // offset 64
    u32 guest_word_17;      // offset 68
    u32 saved_trap_handler; // offset 72
};

static_assert(offsetof(trap, next_frame) == 64);
static_assert(offsetof(trap, saved_trap_handler) == 72);

} // namespace tavrin::kernel

namespace tavrin::epoc {

// Semaphores, mutexes and condition variables.
int semaphore_create(kernel_system *kern, ptr<desc<char>> name, int init_count, s32 owner);
int mutex_create(kernel_system *kern, ptr<desc<char>> name, s32 owner);
int condvar_create(kernel_system *kern, ptr<desc<char>> name, s32 owner);

int semaphore_wait(kernel_system *kern, u32 handle, int timeout);
void semaphore_signal(kernel_system *kern, u32 handle);
void semaphore_signal_n(kernel_system *kern, u32 handle, int count);
int semaphore_wait_zuv1(kernel_system *kern, u32 handle);
void semaphore_signal_zuv1(kernel_system *kern, u32 handle);
// Count first and handle last, the reverse of semaphore_signal_n. Both integers convert
// implicitly, so swapped arguments still compile.
void semaphore_signal_n_zuv1(kernel_system *kern, int count, u32 handle);
int semaphore_count_zuv1(kernel_system *kern, u32 handle);

int mutex_wait(kernel_system *kern, u32 handle);
int mutex_wait_ver2(kernel_system *kern, u32 handle, int timeout);
void mutex_signal(kernel_system *kern, u32 handle);
int mutex_is_held(kernel_system *kern, u32 handle);
int mutex_wait_zuv1(kernel_system *kern, u32 handle);
void mutex_signal_zuv1(kernel_system *kern, u32 handle);
int mutex_count_zuv1(kernel_system *kern, u32 handle);

// Both handles are plain u32 values, so the compiler can't catch an exchange of the two.
int condvar_wait(kernel_system *kern, u32 condvar_handle, u32 mutex_handle, int timeout);
void condvar_signal(kernel_system *kern, u32 handle);
void condvar_broadcast(kernel_system *kern, u32 handle);

void wait_for_any_request(kernel_system *kern);
void request_signal(kernel_system *kern, int count);

// Traps, leaves and exceptions.
ptr<void> trap_handler(kernel_system *kern);
ptr<void> set_trap_handler(kernel_system *kern, ptr<void> handler);
ptr<void> leave_start(kernel_system *kern);
void leave_end(kernel_system *kern);
u32 push_trap_frame(kernel_system *kern, ptr<kernel::trap> frame);
u32 pop_trap_frame(kernel_system *kern);

u32 exception_handler(kernel_system *kern, u32 handle);
int set_exception_handler(kernel_system *kern, u32 handle, u32 handler, u32 mask);
// The handle comes last here but first in set_exception_handler, among three u32 values in a row.
int set_exception_handler_zuv1(kernel_system *kern, u32 handler, u32 mask, u32 handle);
int is_exception_handled(kernel_system *kern, u32 handle, int type, bool aborted);
int is_exception_handled_zuv1(kernel_system *kern, int type, u32 handle);
int raise_exception_zuv1(kernel_system *kern, int type, u32 handle);
u32 exception_descriptor(kernel_system *kern, u32 addr);
void restore_thread_exception_state(kernel_system *kern);

} // namespace tavrin::epoc
