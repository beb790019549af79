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
    std::random_device device;
    std::mt19937 engine(device());
    std::uniform_int_distribution<u32> distribution(min, max);
    return distribution(engine);
}

u32 random() {
    return random_range(0, 0xFFFFFFFF);
}

} // namespace tavrin
