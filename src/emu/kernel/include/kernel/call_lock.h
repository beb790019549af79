#pragma once

// Which thread runs a system call, and so holds the kernel lock for it: a
// handler that must wait for another thread (the graphics driver's) lets
// the lock go meanwhile, so that input and timers go on. Elsewhere (a
// test's direct call, a timer callback) nothing is released. Audio threads
// only try it.

#include <mutex>

namespace tavrin::kernel {

namespace call_lock_detail {
inline thread_local std::mutex *held_for_call = nullptr;
}

// Set by the system-call entry around each call, with the lock taken.
class call_lock_scope {
public:
    explicit call_lock_scope(std::mutex &lock)
        : before_(call_lock_detail::held_for_call) {
        call_lock_detail::held_for_call = &lock;
    }
    ~call_lock_scope() { call_lock_detail::held_for_call = before_; }
    call_lock_scope(const call_lock_scope &) = delete;
    call_lock_scope &operator=(const call_lock_scope &) = delete;

private:
    std::mutex *before_;
};

// Runs fn with `lock`, which this thread holds, released: for a host call
// that may call back on another thread and take the lock (a host player
// joining its thread, a camera starting or stopping its feed). The lock is
// taken back however fn leaves; a null lock runs fn as it stands.
template <typename F>
void run_unlocked(std::mutex *lock, F &&fn) {
    if (!lock) {
        fn();
        return;
    }
    struct relock {
        std::mutex &lock;
        ~relock() { lock.lock(); }
    };
    lock->unlock();
    const relock back{*lock};
    fn();
}

// Runs fn with `lock` released when this thread holds it for a system
// call, else runs it as it stands. The caller must touch nothing that
// another thread may change under the lock until fn returns.
template <typename F>
void run_without_call_lock(std::mutex &lock, F &&fn) {
    if (call_lock_detail::held_for_call != &lock) {
        fn();
        return;
    }
    // Taken back however fn leaves: the system-call entry unlocks it after.
    struct relock {
        std::mutex &lock;
        ~relock() {
            lock.lock();
            call_lock_detail::held_for_call = &lock;
        }
    };
    call_lock_detail::held_for_call = nullptr;
    lock.unlock();
    const relock back{lock};
    fn();
}

// For a host thread that must never wait for the kernel (an audio callback):
// runs fn with `lock` when it is free at once and lets it go however fn
// leaves; false, fn not run, while another thread holds it.
template <typename F>
bool run_if_free(std::mutex &lock, F &&fn) {
    const std::unique_lock<std::mutex> guard(lock, std::try_to_lock);
    if (!guard.owns_lock()) {
        return false;
    }
    fn();
    return true;
}

} // namespace tavrin::kernel
