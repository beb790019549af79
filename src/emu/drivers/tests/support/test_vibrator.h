#pragma once

// A vibrator that records what it is told. While a recorder lives, every
// vibrator the host hands out is a recording one writing into its list, so
// that a test sees what the servers asked of the host, in order.

#include <drivers/hwrm/vibration.h>

#include <memory>
#include <mutex>
#include <vector>

namespace tavrin::drivers::test {

struct vibration_call {
    // False: stop_vibrate.
    bool vibrate = false;
    u32 duration = 0;
    s16 intensity = 0;

    bool operator==(const vibration_call &) const = default;
};

inline vibration_call vibrated(u32 duration, s16 intensity) { return {true, duration, intensity}; }
inline vibration_call stopped() { return {}; }

struct vibration_log {
    std::mutex lock;
    std::vector<vibration_call> calls;
    std::size_t made = 0;
};

class recording_vibrator : public hwrm::vibrator {
    std::shared_ptr<vibration_log> log_;

public:
    explicit recording_vibrator(std::shared_ptr<vibration_log> log);
    void vibrate(u32 duration, s16 intensity) override;
    void stop_vibrate() override;
};

class vibrator_recorder {
    std::shared_ptr<vibration_log> log_ = std::make_shared<vibration_log>();
    hwrm::vibrator_maker before_;

public:
    vibrator_recorder();
    ~vibrator_recorder();
    vibrator_recorder(const vibrator_recorder &) = delete;
    vibrator_recorder &operator=(const vibrator_recorder &) = delete;

    // The calls since the last take, and forgets them.
    std::vector<vibration_call> take();
    // Vibrators handed out while recording.
    std::size_t made() const;
};

} // namespace tavrin::drivers::test
