// A stop from another thread while a run is under way. A stop that comes
// before the run is dropped, so the stopper waits for the run's first
// instruction, an SVC whose handler runs inside it, rather than for a guess
// of the time the run takes to start; then the guest's endless loop ends
// only by the stop, long before any instruction budget could.
#pragma once

#include "flat_memory.h"

#include <cpu/arm.h>

#include <atomic>
#include <thread>

namespace tavrin::arm::test {

class run_stopper {
public:
    // Takes over `mem`'s SVC handler; the stop is sent at the first SVC.
    run_stopper(flat_memory &mem, core &cpu) {
        mem.on_svc = [this](core &, u32) { running_.store(true, std::memory_order_release); };
        thread_ = std::thread([this, &cpu] {
            while (!running_.load(std::memory_order_acquire)) {
                std::this_thread::yield();
            }
            cpu.stop();
        });
    }
    run_stopper(const run_stopper &) = delete;
    run_stopper &operator=(const run_stopper &) = delete;
    ~run_stopper() { join(); }

    // Waits for the stop; a run that never reached its SVC sends none.
    void join() {
        if (!thread_.joinable()) {
            return;
        }
        running_.store(true, std::memory_order_release);
        thread_.join();
    }

private:
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace tavrin::arm::test
