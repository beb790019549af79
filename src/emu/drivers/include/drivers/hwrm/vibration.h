#pragma once

// Host vibration output. The host has none: the null vibrator keeps the
// vibration and haptics servers working and reports nothing.

#include <common/types.h>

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

// A new vibrator for each caller.
std::unique_ptr<vibrator> make_suitable_vibrator();

} // namespace tavrin::drivers::hwrm
