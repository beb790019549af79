#pragma once

#include <condition_variable>
#include <mutex>

namespace tavrin::drivers {

// Base of the host drivers. Its mutex guards the status words of the driver's
// commands; completions and the abort wake every waiter of its condition.
class driver {
protected:
    std::mutex mut;
    std::condition_variable cond;

public:
    driver() = default;
    virtual ~driver() = default;

    driver(const driver &) = delete;
    driver &operator=(const driver &) = delete;

    virtual void run() = 0;
    virtual void abort() = 0;
    virtual bool aborted() const {
        return false;
    }

    // Blocks while *status is -100 and the driver is not aborted.
    virtual void wait_for(int *status);
    // *status as the executing thread last completed it, without waiting:
    // for a producer that looks again later instead of blocking. Once it is
    // no longer -100, what the command wrote before completing is visible.
    int status_now(const int *status);
};

} // namespace tavrin::drivers
