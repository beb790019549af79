// Any thread: each draws from an engine of its own, so no lock is taken.
#include <common/random.h>

#include <random>
#include <utility>

namespace tavrin {

u32 random_range(u32 min, u32 max) {
    // A reversed range is taken as the same range; the distribution has no
    // meaning for it otherwise.
    if (min > max) {
        std::swap(min, max);
    }
    if (min == max) {
        return min;
    }
    // One engine per thread, seeded once: seeding one for every draw cost
    // many times the draw (every named chunk, semaphore and timer takes one).
    thread_local std::mt19937 engine(std::random_device{}());
    std::uniform_int_distribution<u32> distribution(min, max);
    return distribution(engine);
}

u32 random() {
    return random_range(0, 0xFFFFFFFF);
}

} // namespace tavrin
