#pragma once

// Host vibration output. The host has none: the null vibrator keeps the
// vibration and haptics servers working and reports nothing. A test puts
// its own vibrator in through a maker.
//
// Threads: any; the maker is swapped and called under one mutex.

#include <common/types.h>

#include <functional>
#include <memory>

namespace tavrin::drivers::hwrm {

class vibrator {
public:
    virtual ~vibrator() = default;
    virtual void vibrate(u32 duration, s16 intensity) = 0;
    virtual void stop_vibrate() = 0;
};

class vibrator_null : public vibrator {
public:
    void vibrate(u32, s16) override {}
    void stop_vibrate() override {}
};

// A new vibrator for each caller: the installed maker's, else the null one.
std::unique_ptr<vibrator> make_suitable_vibrator();

using vibrator_maker = std::function<std::unique_ptr<vibrator>()>;
// Every later make_suitable_vibrator asks this maker (an empty one: the null
// vibrator again); the maker installed before.
vibrator_maker set_vibrator_maker(vibrator_maker maker);

} // namespace tavrin::drivers::hwrm
